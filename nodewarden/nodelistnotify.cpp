// Registrations of local processes for the node list's notices: the master's
// state, node information, this machine's rules set and the network's rules
// set. Each registration is answered at once with the current value, the
// registrant hears of every change, and it is forgotten when it unregisters
// or exits (the hub's router tells of the exit).

#include "nodewarden/nodelist.h"

#include "nodewarden/listtext.h"
#include "nodewarden/profile.h"

#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

char const* const REMOTE_TRACE[] = {
    "Received 'NodemgrRegisterNotifyMachineStatePost' from remote node",
    "Received 'NodemgrRegisterNotifyNodeInfoPost' from remote node",
    "Received 'NodemgrRegisterNotifyRuleSetPost' from remote node",
    "Received 'NodemgrRegisterNotifyNetworkRuleSetPost' from remote node",
};

char const* const UNREGISTER_TRACE[] = {
    "Remove from notify machine state changes list",
    "Remove from notify node changes list",
    "Remove from notify rule set changes list",
    "Remove from notify rule set changes list",
};

char const* const EXIT_TRACE[] = {
    "Process died: Remove from notify state changes list",
    "Process died: Remove from notify node changes list",
    "Process died: Remove from notify rules changes list",
    "Process died: Remove from notify network rules changes list",
};

qsizetype indexOf(QList<Msg> const& list, MsgAddress const& address)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].source() == address)
            return i;
    }
    return -1;
}

void sendToRouter(QString const& name, MsgAddress const& address)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), name, body).send(false);
}

} // namespace

QList<Msg>& NodeList::watchers(WatchE kind)
{
    switch (kind) {
    case eWatchNodeInfo:
        return mtNodeInfoWatchers;
    case eWatchRulesId:
        return mtRulesIdWatchers;
    case eWatchNetworkRulesId:
        return mtNetworkRulesIdWatchers;
    case eWatchMasterState:
    default:
        return mtMasterStateWatchers;
    }
}

QList<int> NodeList::watcherCounts()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return {static_cast<int>(mtMasterStateWatchers.size()), static_cast<int>(mtNodeInfoWatchers.size()),
            static_cast<int>(mtRulesIdWatchers.size()), static_cast<int>(mtNetworkRulesIdWatchers.size())};
}

XmlList NodeList::masterStateBody(bool blankUnnamed) const
{
    XmlList body = emptyList();
    bool const unnamed = Profile::isUnnamedMaster(moMasterName);
    body.set(QStringLiteral("Master"), blankUnnamed && unnamed ? QString() : moMasterName.fullName(),
             XmlList::eSetModify);
    body.set(QStringLiteral("Authorized"), mbLocalAuthorized, XmlList::eSetModify);
    body.set(QStringLiteral("State"), msMasterState, XmlList::eSetModify);
    return body;
}

void NodeList::registerWatcher(Msg const& message, WatchE kind)
{
    MsgAddress const& source = message.source();
    if (!isLocalSource(message)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << REMOTE_TRACE[kind] << source.machine().fullName());
        return;
    }
    std::lock_guard<std::mutex> lock(moMutex);
    QList<Msg>& list = watchers(kind);
    qsizetype const found = indexOf(list, source);
    if (found < 0)
        sendToRouter(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), source);
    else
        list.removeAt(found);
    switch (kind) {
    case eWatchMasterState:
        message.reply(QStringLiteral("NodeMgrMasterStatePost"), masterStateBody(true));
        break;
    case eWatchNodeInfo:
        message.reply(QStringLiteral("NodeMgrNotifyNodeInfoPost"), getNodeInfoLocked(message.body(), QString()));
        break;
    case eWatchRulesId: {
        XmlList body = emptyList();
        Machines::const_iterator const local = mtMachines.constFind(moLocalName.fullName());
        body.set(QStringLiteral("RulesId"), local == mtMachines.constEnd() ? 0u : local->activeRules(),
                 XmlList::eSetModify);
        message.reply(QStringLiteral("NodeMgrNotifyRulesIdPost"), body);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent machine rules set notify message to"
                                                        << source.machine().fullName() << ":" << listText(body));
        break;
    }
    case eWatchNetworkRulesId: {
        XmlList body = emptyList();
        body.set(QStringLiteral("RulesId"), muiNetworkRules, XmlList::eSetModify);
        message.reply(QStringLiteral("NodeMgrNotifyNetworkRulesIdPost"), body);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent network rules set notify message to"
                                                        << source.machine().fullName() << listText(body));
        break;
    }
    }
    list.append(message);
}

void NodeList::unregisterWatcher(Msg const& message, WatchE kind)
{
    std::lock_guard<std::mutex> lock(moMutex);
    QList<Msg>& list = watchers(kind);
    qsizetype const found = indexOf(list, message.source());
    if (found < 0)
        return;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Process unregistering:" << UNREGISTER_TRACE[kind]);
    list.removeAt(found);
    // The exit watch was made for this registration; it goes with it.
    sendToRouter(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), message.source());
}

MsgResult NodeList::handleProcessExitedPost(Msg const& message)
{
    if (!isLocalSource(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore exit notice from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    MsgAddress const address(message.get(QStringLiteral("Address"), XmlList()));
    if (!address.isValid())
        return Quarn::eMsgResultNotHandled;
    std::lock_guard<std::mutex> lock(moMutex);
    bool found = false;
    for (WatchE kind : {eWatchMasterState, eWatchNodeInfo, eWatchRulesId, eWatchNetworkRulesId}) {
        QList<Msg>& list = watchers(kind);
        qsizetype const at = indexOf(list, address);
        if (at < 0)
            continue;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << EXIT_TRACE[kind]);
        list.removeAt(at);
        found = true;
    }
    return found ? Quarn::eMsgResultHandled : Quarn::eMsgResultNotHandled;
}

MsgResult NodeList::handleRegisterMasterState(Msg const& message)
{
    registerWatcher(message, eWatchMasterState);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleUnregisterMasterState(Msg const& message)
{
    unregisterWatcher(message, eWatchMasterState);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleRegisterRulesId(Msg const& message)
{
    registerWatcher(message, eWatchRulesId);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleUnregisterRulesId(Msg const& message)
{
    unregisterWatcher(message, eWatchRulesId);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleRegisterNodeInfo(Msg const& message)
{
    registerWatcher(message, eWatchNodeInfo);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleUnregisterNodeInfo(Msg const& message)
{
    unregisterWatcher(message, eWatchNodeInfo);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleRegisterNetworkRulesId(Msg const& message)
{
    registerWatcher(message, eWatchNetworkRulesId);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleUnregisterNetworkRulesId(Msg const& message)
{
    unregisterWatcher(message, eWatchNetworkRulesId);
    return Quarn::eMsgResultHandled;
}

void NodeList::notifyMasterState()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Inform" << static_cast<int>(mtMasterStateWatchers.size())
                                                    << "processes of master state change");
    XmlList const body = masterStateBody(false);
    for (Msg const& registration : std::as_const(mtMasterStateWatchers)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send master state change message to" << registration.source()
                                                        << ":" << listText(body));
        registration.reply(QStringLiteral("NodeMgrMasterStatePost"), body.clone());
    }
}

void NodeList::notifyNodeInfo(QString const& name)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Debug: building update for" << name);
    for (Msg const& registration : std::as_const(mtNodeInfoWatchers)) {
        QStringList include;
        QStringList exclude;
        readMachinesFilter(registration.body(), include, exclude);
        bool const wanted = name.isEmpty() || ((include.isEmpty() || include.contains(name)) &&
                                               (exclude.isEmpty() || !exclude.contains(name)));
        if (wanted)
            registration.reply(QStringLiteral("NodeMgrNotifyNodeInfoPost"), getNodeInfoLocked(registration.body(), name));
    }
}

void NodeList::notifyRulesId(unsigned id)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Inform" << static_cast<int>(mtRulesIdWatchers.size())
                                                    << "processes of rule set change");
    for (Msg const& registration : std::as_const(mtRulesIdWatchers)) {
        XmlList body = emptyList();
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send machine rules set change notify message to"
                                                        << registration.source().machine().fullName() << ":"
                                                        << listText(body));
        Msg(registration.source(), QStringLiteral("NodeMgrNotifyRulesIdPost"), body).send(false);
    }
}

void NodeList::notifyNetworkRulesId(unsigned id)
{
    if (!mbIsMaster)
        return;
    for (Msg const& registration : std::as_const(mtNetworkRulesIdWatchers)) {
        XmlList body = emptyList();
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send network rules set change notify message to"
                                                        << registration.source().machine().fullName() << ":"
                                                        << listText(body));
        Msg(registration.source(), QStringLiteral("NodeMgrNotifyNetworkRulesIdPost"), body).send(false);
    }
}
