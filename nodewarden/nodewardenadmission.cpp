// Admission on the master: authorizing and deauthorizing nodes (with the
// node's confirmation, or its verifier's or the catalogue store's, when the
// requester waits for it), the waiting requests and their time-out, and the
// removal of nodes that are not authorized.

#include "nodewarden/nodewarden.h"

#include "nodewarden/credentials.h"
#include "nodewarden/listtext.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDateTime>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NAME_ITEM = QStringLiteral("Name");
QString const AUTHORIZED = QStringLiteral("Authorized");
QString const DESIRED_STATE = QStringLiteral("DesiredState");
QString const REPLY_ADDRESS = QStringLiteral("ReplyAddress");
QString const REPLY_COOKIE = QStringLiteral("ReplyCookie");
QString const TIMESTAMP = QStringLiteral("Timestamp");
QString const AGENTLESS_DETAILS = QStringLiteral("AgentlessDetails");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const CATALOG_STORE = QStringLiteral("CatalogStore");
unsigned const WAIT_SECONDS = 300;

QString tr(char const* text)
{
    return QCoreApplication::translate("NodeWarden", text);
}

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    XmlListIterator const it = list.first(name);
    if (!it.isNull() && it.type() == XmlList::eTypeList)
        list.get(out, name);
    return out;
}

unsigned secondsNow()
{
    return static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
}

// The details of an agentless node as its checker gets them: with its
// account, and with the node's own name, by which the checker's answer is
// matched to the waiting request. Details stored without the name (a request
// to add the node may leave it out) would otherwise wait for the time-out.
XmlList checkedDetails(QString const& name, XmlList const& details)
{
    XmlList out = AgentlessCredentials::withSecrets(name, details);
    out.set(NAME_ITEM, name, XmlList::eSetModify);
    return out;
}

XmlList authorizeReply(QString const& name, bool state, bool result, QString const& text)
{
    XmlList body = emptyList();
    body.set(NAME_ITEM, name, XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    body.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    body.set(QStringLiteral("String"), text, XmlList::eSetModify);
    return body;
}

} // namespace

void NodeWarden::replyAuthorize(Msg const& request, QString const& name, bool state, bool result, QString const& text)
{
    request.reply(QStringLiteral("NodeAuthorizeReply"), authorizeReply(name, state, result, text));
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received:" << (state ? "authorized" : "deauthorized") << "for"
                                                   << name << ":" << text);
}

bool NodeWarden::isAuthorizationPending(QString const& name) const
{
    for (XmlList const& record : mtPendingAuthorizations) {
        QString recorded;
        if (record.isValid() && record.get(recorded, NAME_ITEM) && recorded == name)
            return true;
    }
    return false;
}

MsgResult NodeWarden::handleAuthorizeRequest(Msg const& message)
{
    QString const name = message.get(NAME_ITEM, QString());
    bool const state = message.get(QStringLiteral("State"), false);
    bool const await = message.get(QStringLiteral("AwaitValidation"), true);
    MachineName const machine(name);
    QString const desired = state ? QStringLiteral("authorized") : QStringLiteral("deauthorized");
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Authorize node request for" << name << state);

    QString reason;
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Authorize Node' from remote node"
                                                       << message.source().machine().fullName());
        reason = QStringLiteral("Illegal request to authorize node");
    } else if (state) {
        if (!moNodeList.contains(machine)) {
            reason = QStringLiteral("Attempt to authorize unknown node");
        } else if (moNodeList.isAuthorized(machine)) {
            reason = QStringLiteral("Attempt to authorize authorized node");
        } else {
            bool const visible = moNodeList.isVisible(machine);
            bool const agentless = moNodeList.isAgentless(machine);
            if (!visible && !agentless && await) {
                QTRACE(Quarn::eTraceApplication, TraceNormal, << "Accessible" << visible << "Agentless" << agentless
                                                               << "Await validation" << await);
                reason = QStringLiteral("Attempt to authorize unavailable node");
            }
        }
    } else {
        bool authorized = false;
        bool hasRules = false;
        bool upToDate = false;
        bool latestPending = false;
        if (machine == moLocalName)
            reason = QStringLiteral("Attempt to deauthorize master node");
        else if (!moNodeList.machineState(machine, authorized, hasRules, upToDate, latestPending))
            reason = QStringLiteral("Attempt to deauthorize unknown node");
        else if (!authorized)
            reason = QStringLiteral("Attempt to deauthorize unauthorized node");
        else if (hasRules && upToDate)
            reason = QStringLiteral("Attempt to deauthorize node with latest active rules");
        else if (latestPending)
            reason = QStringLiteral("Attempt to deauthorize node with rules in latest distribution");
    }
    if (!reason.isEmpty()) {
        replyAuthorize(message, name, state, false, reason);
        return Quarn::eMsgResultHandled;
    }

    bool wait = false;
    if (moNodeList.isAgentless(machine)) {
        if (!state || !await) {
            moNodeList.setAuthorized(machine, state);
            replyAuthorize(message, name, state, true, QString());
            return Quarn::eMsgResultHandled;
        }
        XmlList const details = moNodeList.agentlessDetails(machine);
        QString type;
        details.get(type, QStringLiteral("Type"));
        if (type == QLatin1String("AmazonS3") || type == QLatin1String("Nirvanix")) {
            // The catalogue store of this machine logs in with the account.
            XmlList body = emptyList();
            body.set(AGENTLESS_DETAILS, checkedDetails(name, details), XmlList::eSetModify);
            Msg(MsgAddress(CATALOG_STORE, CATALOG_STORE), QStringLiteral("MdsCloudAuthMsg"), body).send(false);
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent cloud node authentication request:" << listText(body));
            wait = true;
        } else if (type == QLatin1String("RemoteFileSystem")) {
            QString proxyName;
            listOf(details, AgentlessCredentials::CONFIGURATION).get(proxyName, QStringLiteral("proxyName"));
            MachineName const proxy = proxyName.isEmpty() ? MachineName() : moNodeList.findMachine(proxyName);
            if (proxyName.isEmpty()) {
                reason = QStringLiteral("A proxy must be defined for the node");
            } else if (proxy.fullName().isEmpty() || !moNodeList.isAuthorized(proxy) || moNodeList.isAgentless(proxy)) {
                reason = QStringLiteral("Proxy node is unknown or unauthorized");
            } else if (!moNodeList.isAuthorizedAndVisible(proxy)) {
                reason = QStringLiteral("Proxy system is currently unavailable");
            } else {
                // The proxy's verifier logs in with the account; the link
                // between the hubs carries it encrypted.
                XmlList body = emptyList();
                body.set(AGENTLESS_DETAILS, checkedDetails(name, details), XmlList::eSetModify);
                Msg(MsgAddress(proxy, NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeMgrVerifyNodeRequest"), body)
                    .send(false);
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent node authentication request:" << listText(body));
                wait = true;
            }
            if (!reason.isEmpty()) {
                replyAuthorize(message, name, state, false, reason);
                return Quarn::eMsgResultHandled;
            }
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "TODO: authenticate" << type << "nodes");
            moNodeList.setAuthorized(machine, state);
            replyAuthorize(message, name, state, true, QString());
            return Quarn::eMsgResultHandled;
        }
    } else {
        Profile copy(Quarn::FixedPath::masterProfile(name));
        if (!isPlainName(name) || !copy.isLoaded()) {
            replyAuthorize(message, name, state, false, QStringLiteral("No profile exists for given node"));
            return Quarn::eMsgResultHandled;
        }
        bool const wasAuthorized = copy.authorized();
        bool const probe = state || moNodeList.isVisible(machine);
        // The copy takes the change first; the node list follows only when
        // it could.
        bool const saved = probe ? copy.setAdmission(moMasterName, moNodeList.netDetails(moMasterName), state)
                                 : copy.setAuthorized(state);
        if (!saved) {
            replyAuthorize(message, name, state, false, QStringLiteral("Unable to update the node's profile"));
            return Quarn::eMsgResultHandled;
        }
        if (probe) {
            XmlList extra = emptyList();
            extra.set(QStringLiteral("ProbeNewProfile"), copy.content(), XmlList::eSetModify);
            extra.set(QStringLiteral("ProbeMasterName"), moMasterName.fullName(), XmlList::eSetModify);
            extra.set(QStringLiteral("ProbeMasterDetails"), moNodeList.netDetails(moMasterName), XmlList::eSetModify);
            extra.set(QStringLiteral("ProbeAuthRequest"), true, XmlList::eSetModify);
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send probe:" << listText(extra));
            if (!sendProbe(name, moNodeList.netDetails(machine), extra)) {
                copy.setAuthorized(wasAuthorized);
                replyAuthorize(message, name, state, false, QStringLiteral("Unable to send the probe to the node"));
                return Quarn::eMsgResultHandled;
            }
            wait = await;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Dont send probe - deauthorirized inaccessible node"
                                                            << name);
        }
        if (!(state && await))
            moNodeList.setAuthorized(machine, state);
    }

    if (!wait) {
        replyAuthorize(message, name, state, true, QString());
        return Quarn::eMsgResultHandled;
    }
    XmlList record = emptyList();
    record.set(NAME_ITEM, name, XmlList::eSetModify);
    record.set(AUTHORIZED, state, XmlList::eSetModify);
    record.set(DESIRED_STATE, desired, XmlList::eSetModify);
    record.set(REPLY_ADDRESS, message.source().toXml(), XmlList::eSetModify);
    record.set(REPLY_COOKIE, message.getCookie(), XmlList::eSetModify);
    record.set(TIMESTAMP, secondsNow() + WAIT_SECONDS, XmlList::eSetModify);
    mtPendingAuthorizations.append(record);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Authorize" << name << "Wait for response");
    return Quarn::eMsgResultHandled;
}

namespace {

// The late answer to a waiting request.
void sendLateReply(XmlList const& record, XmlList const& body)
{
    XmlList address = emptyList();
    record.get(address, REPLY_ADDRESS);
    Msg reply(MsgAddress(address), QStringLiteral("NodeAuthorizeReply"), body);
    QString cookie;
    record.get(cookie, REPLY_COOKIE);
    reply.setCookie(cookie);
    reply.send(false);
}

} // namespace

void NodeWarden::expireAuthorizations(unsigned now)
{
    for (auto it = mtPendingAuthorizations.begin(); it != mtPendingAuthorizations.end();) {
        XmlList const record = *it;
        unsigned expiry = 0;
        QString name;
        if (!record.isValid() || !record.get(name, NAME_ITEM) || !record.get(expiry, TIMESTAMP)) {
            it = mtPendingAuthorizations.erase(it);
            continue;
        }
        if (expiry >= now) {
            ++it;
            continue;
        }
        it = mtPendingAuthorizations.erase(it);
        bool authorized = false;
        record.get(authorized, AUTHORIZED);
        if (!authorized)
            continue;
        MachineName const machine(name);
        wardenLog(eLogLevelFailure, tr("Timed out to authorizing node %1m"), machine);
        // The node never took its admission: its profile copy goes back to
        // what the node list says.
        if (!moNodeList.isAgentless(machine) && !moNodeList.isAuthorized(machine) && isPlainName(name)) {
            Profile copy(Quarn::FixedPath::masterProfile(name));
            if (copy.isLoaded())
                copy.setAuthorized(false);
        }
        sendLateReply(record,
                      authorizeReply(name, true, false, QStringLiteral("Timed out waiting for authorization response")));
    }
}

bool NodeWarden::checkWaitingAuthorizationRequests(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "checkWaitingAuthorizationRequests"
                                                    << message.source().machine().fullName());
    if (mtPendingAuthorizations.isEmpty())
        return false;
    XmlList const body = message.body();
    QString machineText;
    MachineName master;
    bool reached = false;
    bool agentless = false;
    QString text;
    if (message.name() == QLatin1String("HubMpxInstallPost")) {
        XmlList const profile = listOf(body, QStringLiteral("InstallSenderProfile"));
        listOf(profile, QStringLiteral("Machine")).get(machineText, NAME_ITEM);
        XmlList const stanza = listOf(profile, QStringLiteral("Quarn"));
        QString masterText;
        stanza.get(masterText, QStringLiteral("Master"));
        master = MachineName(masterText);
        if (master == moLocalName)
            stanza.get(reached, AUTHORIZED);
    } else if (message.name() == QLatin1String("MdsCloudAuthReply")) {
        agentless = true;
        listOf(body, AGENTLESS_DETAILS).get(machineText, NAME_ITEM);
        master = moLocalName;
        if (message.get(QStringLiteral("success"), false)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Successfully authenticated cloud node");
            reached = true;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to authenticate cloud node");
            text = QStringLiteral("Authentication failure");
        }
    } else if (message.name() == QLatin1String("NodeMgrVerifyNodeReply")) {
        agentless = true;
        listOf(body, AGENTLESS_DETAILS).get(machineText, NAME_ITEM);
        master = moLocalName;
        if (message.get(QStringLiteral("Verified"), false)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Successfully authenticated agentless node");
            reached = true;
        } else {
            text = message.get(QStringLiteral("Result"), QString());
            if (text.isEmpty())
                text = QStringLiteral("Authentication failure");
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to authenticate agentless node" << machineText
                                                            << text);
        }
    } else {
        return false;
    }
    MachineName const machine(machineText);
    for (auto it = mtPendingAuthorizations.begin(); it != mtPendingAuthorizations.end(); ++it) {
        XmlList const record = *it;
        QString name;
        if (!record.isValid() || !record.get(name, NAME_ITEM) || name != machineText)
            continue;
        bool asked = false;
        record.get(asked, AUTHORIZED);
        QString desired;
        record.get(desired, DESIRED_STATE);
        bool result = asked == reached;
        if (result) {
            text = QStringLiteral("Node ") + desired;
        } else {
            wardenLog(eLogLevelFailure, asked ? tr("Failed to authorize node %1m") : tr("Failed to de-authorize node %1m"),
                      machine);
            if (text.isEmpty())
                text = master == moLocalName ? QStringLiteral("Failed to set node state to ") + desired
                                             : QStringLiteral("Node has a different master. State cannot be altered");
        }
        if (moNodeList.isAuthorized(machine) != reached) {
            bool copied = true;
            if (!agentless) {
                // The copy first: the node list follows only when it took it.
                Profile copy(Quarn::FixedPath::masterProfile(machineText));
                copied = isPlainName(machineText) && copy.isLoaded() && copy.setAuthorized(reached);
            }
            if (copied) {
                moNodeList.setAuthorized(machine, reached);
            } else {
                result = false;
                text = QStringLiteral("Unable to update the node's profile");
            }
        }
        sendLateReply(record, authorizeReply(machineText, asked, result, text));
        mtPendingAuthorizations.erase(it);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Replied to request to authorize" << machineText
                                                        << "Success:" << result);
        return true;
    }
    return false;
}

MsgResult NodeWarden::handleCloudAuthReply(Msg const& message)
{
    // Only this machine's catalogue store answers a cloud log-in.
    MsgAddress const& source = message.source();
    if (!fromThisMachine(message) || source.name() != CATALOG_STORE || source.group() != CATALOG_STORE) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore cloud authentication reply from" << source);
        return Quarn::eMsgResultHandled;
    }
    checkWaitingAuthorizationRequests(message);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeWarden::handleVerifyNodeReply(Msg const& message)
{
    // Only the proxy of the node answers for it.
    QString name;
    listOf(message.body(), AGENTLESS_DETAILS).get(name, NAME_ITEM);
    QString proxyName;
    XmlList const configuration =
        listOf(moNodeList.agentlessDetails(MachineName(name)), AgentlessCredentials::CONFIGURATION);
    configuration.get(proxyName, QStringLiteral("proxyName"));
    MachineName const proxy = proxyName.isEmpty() ? MachineName() : moNodeList.findMachine(proxyName);
    if (proxy.fullName().isEmpty() || message.source().machine() != proxy) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore verification reply for" << name << "from"
                                                       << message.source());
        return Quarn::eMsgResultHandled;
    }
    checkWaitingAuthorizationRequests(message);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeWarden::handleNodeRemoveRequest(Msg const& message)
{
    QString const name = message.get(NAME_ITEM, QString());
    MachineName const machine(name);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Remove node request for" << name);
    bool result = false;
    QString text;
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Remove Node' from remote node"
                                                       << message.source().machine().fullName());
        text = QStringLiteral("Illegal request to remove node");
    } else if (!moNodeList.contains(machine)) {
        text = QStringLiteral("Attempt to remove unknown node");
    } else if (moNodeList.isAuthorized(machine)) {
        text = QStringLiteral("Attempt to remove authorized node");
    } else if (moNodeList.deleteMachine(machine)) {
        result = true;
    } else {
        text = QStringLiteral("Unable to remove node");
    }
    XmlList body = emptyList();
    body.set(NAME_ITEM, name, XmlList::eSetModify);
    body.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    body.set(QStringLiteral("String"), text, XmlList::eSetModify);
    message.reply(QStringLiteral("NodeMgrNodeRemoveReply"), body);
    return Quarn::eMsgResultHandled;
}
