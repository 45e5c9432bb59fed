// The node manager's part in rules sets: it passes distribution requests to
// the master's rules manager, answers which rules sets this machine keeps,
// refuses rules offers from any machine but its master and activates a
// received set through the distributor.

#include "nodewarden/nodewarden.h"

#include "nodewarden/listtext.h"
#include "nodewarden/rulesdir.h"
#include "nodewarden/rulesreceiver.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

XmlList newList()
{
    XmlList list;
    list.clear();
    return list;
}

// The filter rules of the last rule set put in force on this node, beside
// the rule sets (never a set's folder); rules files may hold credentials.
QString const LAST_GOOD_FILTER_RULES = QStringLiteral("/lastgood-filterrules.cfg");
// The leading slash is needed because the name is appended directly to the folder path from
// FixedPath::rules.
QString const FILTER_RULES = QStringLiteral("/filterrules.cfg");
// Octal mode: the owner may read and write, group and others get nothing.
unsigned const LAST_GOOD_MODE = 0600;
// No filter rules file is larger: the capture daemon refuses more.
qint64 const FILTER_RULES_LIMIT = 131072;

// Sends the negative answer for each way in which handleDistributeRulesRequest can fail. A request
// that was passed on gets no answer from that handler.
void refuseDistribution(Msg const& message, QString const& text)
{
    XmlList body = newList();
    body.set(QStringLiteral("Result"), false, XmlList::eSetModify);
    body.set(QStringLiteral("String"), text, XmlList::eSetModify);
    message.reply(QStringLiteral("DistributeRulesReply"), body);
}

} // namespace

// These four handlers go into a list of their own, which enableRulesHandlers does not touch. They
// therefore stay in place when it removes the others.
void NodeWarden::registerRulesHandlers()
{
    moRulesHandlers.add(QStringLiteral("DistributeRulesRequest"), handler(&NodeWarden::handleDistributeRulesRequest));
    moRulesHandlers.add(QStringLiteral("LatestDistributionRequest"), handler(&NodeWarden::handleLatestDistributionRequest));
    moRulesHandlers.add(QStringLiteral("NodeMgrGetRulesIdRequest"), handler(&NodeWarden::handleGetRulesIdRequest));
    moRulesHandlers.add(QStringLiteral("DistribNewRulesReply"), handler(&NodeWarden::handleDistribNewRulesReply));
}

// The handlers for receiving and activating rules sit in a separate list, so one removeAll
// withdraws them together. Anything added to that list goes with them when the argument is false.
void NodeWarden::enableRulesHandlers(bool enable)
{
    if (!enable) {
        moRulesAuthorizedHandlers.removeAll();
        return;
    }
    moRulesAuthorizedHandlers.add(QStringLiteral("RulesUpdate"), handler(&NodeWarden::handleRulesUpdate));
    moRulesAuthorizedHandlers.add(QStringLiteral("RulesFileReceived"), handler(&NodeWarden::handleRulesFileReceived));
    moRulesAuthorizedHandlers.add(QStringLiteral("ActivateRulesRequest"), handler(&NodeWarden::handleActivateRulesRequest));
}

// A local request is passed on to the rules manager thread as a new message. A remote sender, a
// missing manager or a failed send is answered with a refusal here.
MsgResult NodeWarden::handleDistributeRulesRequest(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a distribute rules message");
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Received 'distribute rules' from remote node"
                                                       << message.source().machine().fullName());
        refuseDistribution(message, QStringLiteral("Illegal request to initiate rules manager"));
        return Quarn::eMsgResultHandled;
    }
    // The pointer is set only while this node runs a rules manager; without one the node counts as
    // not being the master.
    if (!mpoRulesManager) {
        refuseDistribution(message, QStringLiteral("Cannot initiate rules manager; node is not the master"));
        return Quarn::eMsgResultHandled;
    }
    XmlList body = newList();
    // The manager receives a new message, not the one received here, so the requester's address
    // has to travel in the body.
    body.set(QStringLiteral("Origin"), message.source().toXml(), XmlList::eSetModify);
    if (!Msg(mpoRulesManager->address(), QStringLiteral("StartDistributor"), body).send(false))
        refuseDistribution(message, QStringLiteral("Failed to initiate rules manager"));
    return Quarn::eMsgResultHandled;
}

// Takes the same path as handleDistributeRulesRequest, but without refusals: a remote sender, a
// missing manager or a failed send leaves the requester without an answer from here.
MsgResult NodeWarden::handleLatestDistributionRequest(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a get latest distribution message");
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Received 'get latest distribution' from remote node"
                                                       << message.source().machine().fullName());
        return Quarn::eMsgResultHandled;
    }
    if (!mpoRulesManager)
        return Quarn::eMsgResultHandled;
    XmlList body = newList();
    body.set(QStringLiteral("Origin"), message.source().toXml(), XmlList::eSetModify);
    Msg(mpoRulesManager->address(), QStringLiteral("LatestDistribution"), body).send(false);
    return Quarn::eMsgResultHandled;
}

// Without the test, an empty base would yield "/lastgood-filterrules.cfg", a file in the root
// directory. Callers get an empty path instead and must be ready for it.
QString NodeWarden::lastGoodFilterRules()
{
    QString const base = Quarn::FixedPath::rulesBase();
    return base.isEmpty() ? QString() : base + LAST_GOOD_FILTER_RULES;
}

// Copies the filter rules of set id over the last good ones. It must be called only with a set
// that is in force, as both callers do: one passes the active id, the other an id whose activation
// has just succeeded.
void NodeWarden::keepFilterRules(unsigned id)
{
    QString const target = lastGoodFilterRules();
    // Id 0 means that no set is active, so there is nothing to copy.
    if (id == 0 || target.isEmpty())
        return;
    QByteArray rules;
    unsigned error = 0;
    Quarn::Platform::ReadFileResultE const read =
        Quarn::Platform::readFile(Quarn::FixedPath::rules(id) + FILTER_RULES, FILTER_RULES_LIMIT, rules, error);
    // A set without filter rules (or with rules the daemon would refuse)
    // leaves the last good ones as they are.
    if (read != Quarn::Platform::eReadFileOk)
        return;
    QByteArray kept;
    // This runs on each rules id request, so an unchanged file is not written again. If the kept
    // file cannot be read, for instance because it does not exist yet, control goes on to the
    // write.
    if (Quarn::Platform::readFile(target, FILTER_RULES_LIMIT, kept, error) == Quarn::Platform::eReadFileOk &&
        kept == rules)
        return;
    // A failed write is only traced. The callers carry on, since neither the rules id reply nor
    // the activation depends on the copy.
    if (Quarn::Platform::replaceFile(target, rules, LAST_GOOD_MODE, error))
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Kept the filter rules of rules set" << id << "as the last good ones");
    else
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to keep the filter rules of rules set" << id << error);
}

// Finds the sets by the names of their folders and keeps the ids below the active one. With active
// 12 and folders 3, 9, 010, 12 and tmp, the result holds 9 and 3. With active 0 it is empty, as no
// unsigned id is smaller.
QList<unsigned> NodeWarden::previousRulesIds(unsigned active)
{
    QList<unsigned> ids;
    // QDir takes an empty path as the current directory, whose folders have nothing to do with
    // rules sets.
    if (Quarn::FixedPath::rulesBase().isEmpty())
        return ids;
    QStringList names = QDir(Quarn::FixedPath::rulesBase()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    names.sort();
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        bool ok = false;
        unsigned const id = names.at(i).toUInt(&ok, 10);
        // Turning the number back into text rejects names that parse but are not written plainly:
        // "010" gives 10, which reads "10" and does not match.
        if (ok && id != 0 && QString::number(id) == names.at(i) && id < active)
            ids.append(id);
    }
    return ids;
}

// Besides answering, this is the point where an activation that was never confirmed is sent again.
// The reply must go out first, because the restart request is meant to arrive behind it.
MsgResult NodeWarden::handleGetRulesIdRequest(Msg const& message)
{
    unsigned const active = moNodeList.activeRulesRef(moLocalName);
    XmlList previous = newList();
    // Several ids go in under the same key, hence eSetCreate here, where the single fields use
    // eSetModify.
    for (unsigned id : previousRulesIds(active))
        previous.set(QStringLiteral("RulesId"), id, XmlList::eSetCreate);
    XmlList body = newList();
    body.set(QStringLiteral("ActiveRulesId"), active, XmlList::eSetModify);
    body.set(QStringLiteral("PreviousRules"), previous, XmlList::eSetModify);
    // The set in force, whole, is the last good one.
    keepFilterRules(active);
    // The test follows keepFilterRules, so a file written just now is already reported. The field
    // is left out if there is no such file or no rules base.
    if (QFileInfo::exists(lastGoodFilterRules()))
        body.set(QStringLiteral("LastGoodFilterRules"), lastGoodFilterRules(), XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "GetRulesIdReply:\n" << listText(body));
    message.reply(QStringLiteral("NodeMgrGetRulesIdReply"), body);
    // A distributor that starts after an activation it never answered takes
    // that activation now, behind the reply it starts with.
    MsgAddress const& source = message.source();
    // The machine is settled by fromThisMachine; name and group then have to match the
    // distributor's address.
    bool const fromDistributor = fromThisMachine(message) && source.name() == distributorAddress().name() &&
                                 source.group() == distributorAddress().group();
    // With activation 7 pending and set 5 active, the reply names 5 and a restart for 7 follows.
    // If 7 is already active, nothing is sent. The pending id stays until
    // handleDistribNewRulesReply clears it.
    if (fromDistributor && moPendingActivation && *moPendingActivation != active) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "The distributor starts: activate rules set"
                                                       << *moPendingActivation << "again");
        sendRestartRequest(*moPendingActivation);
    }
    return Quarn::eMsgResultHandled;
}

// Replaces a running receiver with a new one for the given set. Only a refusal is answered here;
// the receiver gets the sender's address and the id, and its result comes back through
// handleRulesFileReceived.
MsgResult NodeWarden::handleRulesUpdate(Msg const& message)
{
    unsigned const id = message.get(QStringLiteral("RulesId"), 0u);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a rules update message - start a receiver thread" << id);
    // The hub's link authentication has proved the sending machine; only
    // this node's own master (on the master: this machine) may give it rules.
    if (!fromMasterMachine(message) || id == 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Request to start receiver from non-master"
                                                       << message.source().machine().fullName());
        XmlList body = newList();
        body.set(QStringLiteral("RulesUpdateResult"), false, XmlList::eSetModify);
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        message.reply(QStringLiteral("RulesUpdateReply"), body);
        return Quarn::eMsgResultHandled;
    }
    if (mpoRulesReceiver) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Stop the running rules receiver");
        // The local copy keeps the old thread object alive for shutdown and waiting. The member is
        // cleared first, so handleRulesFileReceived no longer accepts a post from the old
        // receiver.
        ChildPointer const old = mpoRulesReceiver;
        mpoRulesReceiver.reset();
        old->shutdown();
        waitForExit(old);
    }
    boost::shared_ptr<RulesReceiver> const receiver(
        new RulesReceiver(RulesReceiver::THREAD_NAME, message.source(), id));
    // If the start fails the member stays empty, and handleRulesFileReceived ignores any post
    // until a later update starts a receiver.
    mpoRulesReceiver = WardenThread::start(*this, receiver, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
    if (!mpoRulesReceiver)
        wardenLog(eLogLevelFailure, QCoreApplication::translate("NodeWarden", "Failed to start the rules receiver thread"));
    return Quarn::eMsgResultHandled;
}

// Takes the receiver's final result: a failed set is deleted, a complete one may become the
// latest. Activating it is a separate step, started by handleActivateRulesRequest.
MsgResult NodeWarden::handleRulesFileReceived(Msg const& message)
{
    // Only the receiver running now may report. A post from one that has been replaced carries
    // another address and is dropped.
    if (!mpoRulesReceiver || message.source() != mpoRulesReceiver->address()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Rules Received Post received from unexpected process");
        return Quarn::eMsgResultHandled;
    }
    unsigned const id = message.get(QStringLiteral("RulesId"), 0u);
    QString const directory = Quarn::FixedPath::rules(id);
    // This has to come before the result is looked at, because the failure branch deletes the
    // directory: id 0, an empty path or a missing folder must not get that far.
    if (id == 0 || directory.isEmpty() || !QDir(directory).exists()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Rules Received post received for non-existant rules" << id);
        return Quarn::eMsgResultHandled;
    }
    if (!message.get(QStringLiteral("RulesUpdateResult"), false)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Rules received failed. Delete" << directory);
        // A folder left behind would count as a kept set: previousRulesIds lists folders by name
        // alone, and an activation asks only whether the folder exists.
        RulesDir::remove(directory);
        return Quarn::eMsgResultHandled;
    }
    // The latest id only goes up. With latest 12, receiving 13 sets 13, while receiving 10 again
    // leaves 12.
    if (id > moNodeList.latestRulesRef(moLocalName)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules received successfully. Set 'latest rules'" << id);
        moNodeList.setLatestRulesRef(moLocalName, id);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules re-received successfully:" << id);
    }
    return Quarn::eMsgResultHandled;
}

// Starts an activation but does not finish it: the id is noted as pending and a restart request
// goes out. The result arrives in handleDistribNewRulesReply, which answers the requester
// remembered here.
MsgResult NodeWarden::handleActivateRulesRequest(Msg const& message)
{
    unsigned const id = message.get(QStringLiteral("RulesId"), 0u);
    unsigned const files = message.get(QStringLiteral("FileCount"), 0u);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got an Activate Rules message: Rules Ref" << id << "Files" << files
                                                    << "Current rules" << moNodeList.activeRulesRef(moLocalName));
    if (!fromThisMachine(message) && message.source().machine() != moMasterName) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore rules activation from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    // There is room for one requester, so a later request takes the place of an earlier one. It is
    // stored only after the sender check, so an ignored request cannot redirect the answer.
    moActivationRequester = message.source();
    if (id == 0) {
        wardenLog(eLogLevelInformation, QCoreApplication::translate("NodeWarden", "Deactivating rules"));
        // A deactivation is not sent again to a distributor that starts later:
        // the rules manager deactivates at its own start while the network
        // has no rules, and the node's active set in its list stays in force.
        moPendingActivation.reset();
        sendRestartRequest(0);
        return Quarn::eMsgResultHandled;
    }
    QString const directory = Quarn::FixedPath::rules(id);
    // A set that is not on this machine is refused at once, and moPendingActivation keeps its
    // former value.
    if (directory.isEmpty() || !QDir(directory).exists()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot activate. no rules dir" << id);
        wardenLog(eLogLevelFailure,
                  QCoreApplication::translate("NodeWarden", "Failed to activate rules set %1i. No rules available"), id);
        XmlList body = newList();
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        body.set(QStringLiteral("Status"), false, XmlList::eSetModify);
        message.reply(QStringLiteral("ActivateRulesReply"), body);
        return Quarn::eMsgResultHandled;
    }
    // Nodes other than the master first load the contacts stored for this set, then apply the
    // update list that came with the request. The order matters, as the update has to follow the
    // load.
    if (!mbIsMaster) {
        moNodeList.loadContacts(id);
        XmlList contacts = newList();
        if (message.body().get(contacts, QStringLiteral("ContactsUpdateList"))) {
            // The list is wrapped as a post from the same sender and handed to the handler
            // directly, so it is applied before the restart request goes out.
            Msg update(Quarn::Authorization(), message.source(), Quarn::Context::address(),
                       QStringLiteral("NodeMgrContactUpdatePost"), contacts);
            handleContactUpdatePost(update);
        }
    }
    wardenLog(eLogLevelInformation, QCoreApplication::translate("NodeWarden", "Activating rules set %1i"), id);
    // Noted before the request is sent, so a distributor that starts without having answered can
    // be given this id again by handleGetRulesIdRequest.
    moPendingActivation = id;
    sendRestartRequest(id);
    return Quarn::eMsgResultHandled;
}

// Ends an activation: the active id moves on success only, and the requester hears the result
// either way.
MsgResult NodeWarden::handleDistribNewRulesReply(Msg const& message)
{
    bool const result = message.get(QStringLiteral("DistribNewRulesResult"), false);
    unsigned const id = message.get(QStringLiteral("RulesSetId"), 0u);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a DISTRIB_NEW_RULES_REPLY, success" << result << "rules id" << id);
    if (!fromThisMachine(message))
        return Quarn::eMsgResultHandled;
    // A failure clears the pending id too, since it is an answer and the activation must not be
    // repeated. An answer for another set leaves it alone: with 8 pending, a reply for 7 keeps 8
    // waiting.
    if (moPendingActivation && *moPendingActivation == id)
        moPendingActivation.reset();
    if (result) {
        if (!mbIsMaster)
            moNodeList.deleteOldContacts(id);
        // From here on handleGetRulesIdRequest reports this id as active, and its filter rules
        // become the last good ones. After a failure the former id stays active.
        moNodeList.setActiveRulesRef(moLocalName, id);
        keepFilterRules(id);
    }
    // The address is not valid until some activation request has been accepted, so a reply that
    // nobody asked for goes no further.
    if (moActivationRequester.isValid()) {
        XmlList body = newList();
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        body.set(QStringLiteral("Status"), result, XmlList::eSetModify);
        Msg(moActivationRequester, QStringLiteral("ActivateRulesReply"), body).send(true);
    }
    return Quarn::eMsgResultHandled;
}
