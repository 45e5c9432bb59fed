// The node list's side of the hub's multiplexer: start-up, the requests that
// keep the multiplexer's machine table in step, its replies and machine-state
// posts, messages held until a link is up, and address changes passed on to
// the nodes that need them.

#include "nodewarden/nodelist.h"

#include "nodewarden/listtext.h"
#include "cli/configset/networkaddress.h"
#include "nodewarden/postproof.h"
#include "nodewarden/profile.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>

#include <algorithm>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::MsgRoute;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NAME = QStringLiteral("Name");
QString const ADDRESS = QStringLiteral("Address");
QString const PREFERRED = QStringLiteral("Preferred");
QString const CONNECT_ALLOWED = QStringLiteral("ConnectAllowed");
QString const MACHINE = QStringLiteral("Machine");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const CONTACTS_FILE = QStringLiteral("contacts.cfg");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

bool isAddressItem(QString const& name)
{
    return name == ADDRESS || name == PREFERRED;
}

// One remote address while the list is sorted.
struct AddressEntry {
    NetworkAddress moAddress;
    bool mbPreferred;
    unsigned muiWeight;
    int miIndex;
};

QStringList itemValues(XmlList const& list, QString const& name)
{
    QStringList values;
    for (XmlListIterator it = list.first(name); !it.isNull(); it.next(name))
        values.append(it.getString());
    return values;
}

MsgAddress nodeWardenOn(MachineName const& machine)
{
    return MsgAddress(machine, NODE_WARDEN, NODE_WARDEN);
}

Quarn::Config contactsFile(QString const& activeRulesDir, MachineName const& node)
{
    return Quarn::Config(activeRulesDir + QLatin1Char('/') + node.fullName() + QLatin1Char('/') + CONTACTS_FILE,
                         QString());
}

} // namespace

// ------------------------------------------------------------ start and stop

void NodeList::addHandler(char const* name, MsgResult (NodeList::*handler)(Msg const&))
{
    Quarn::MsgHandlerPointer const pointer(
        new Quarn::MsgHandlerFunction([this, handler](Msg const& message) { return (this->*handler)(message); }));
    moHandlers.add(QString::fromLatin1(name), pointer);
}

void NodeList::start()
{
    std::lock_guard<std::mutex> lock(moMutex);
    addHandler("HubMpxAddNodeReply", &NodeList::handleAddNodeReply);
    addHandler("HubMpxUpdateNodeReply", &NodeList::handleUpdateNodeReply);
    addHandler("HubMpxRemoveNodeReply", &NodeList::handleRemoveNodeReply);
    addHandler("HubMpxMachineStatePost", &NodeList::handleMachineStatePost);
    addHandler("HubRtrProcessExitedPost", &NodeList::handleProcessExitedPost);
    addHandler("NodeMgrRegisterNotifyMasterStatePost", &NodeList::handleRegisterMasterState);
    addHandler("NodeMgrUnregisterNotifyMasterStatePost", &NodeList::handleUnregisterMasterState);
    addHandler("NodeMgrRegisterNotifyRulesIdPost", &NodeList::handleRegisterRulesId);
    addHandler("NodeMgrUnregisterNotifyRulesIdPost", &NodeList::handleUnregisterRulesId);
    advertiseNodes(eAdvertiseAdd);
    if (mbIsMaster) {
        addHandler("NodeInfoRequest", &NodeList::handleNodeInfoRequest);
        addHandler("NodeMgrRegisterNotifyNodeInfoPost", &NodeList::handleRegisterNodeInfo);
        addHandler("NodeMgrUnregisterNotifyNodeInfoPost", &NodeList::handleUnregisterNodeInfo);
        addHandler("NodeMgrRegisterNotifyNetworkRulesIdPost", &NodeList::handleRegisterNetworkRulesId);
        addHandler("NodeMgrUnregisterNotifyNetworkRulesIdPost", &NodeList::handleUnregisterNetworkRulesId);
    }
    mbHubAdvertised = true;
}

void NodeList::stop()
{
    if (Quarn::Context::isValid())
        moHandlers.removeAll();
}

// ----------------------------------------------------------------- sorting

bool NodeList::sameNetDetails(XmlList const& first, XmlList const& second)
{
    return itemValues(first, ADDRESS) == itemValues(second, ADDRESS) &&
           itemValues(first, PREFERRED) == itemValues(second, PREFERRED);
}

XmlList NodeList::withConnectAllowed(XmlList const& details, bool allowed)
{
    XmlList copy = details.clone();
    copy.remove(CONNECT_ALLOWED);
    copy.set(CONNECT_ALLOWED, allowed, XmlList::eSetCreate);
    return copy;
}

XmlList NodeList::sortRemoteAddresses(XmlList const& remote)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return sortRemoteAddressesLocked(remote);
}

XmlList NodeList::sortRemoteAddressesLocked(XmlList const& remote) const
{
    XmlList const own = mrProfile.netDetails();
    QList<std::pair<NetworkAddress, bool>> ownAddresses;
    for (XmlListIterator it = own.first(); !it.isNull(); it.next()) {
        if (isAddressItem(it.name()))
            ownAddresses.append({NetworkAddress(it.getString()), it.name() == PREFERRED});
    }
    QList<AddressEntry> entries;
    for (XmlListIterator it = remote.first(); !it.isNull(); it.next()) {
        if (!isAddressItem(it.name())) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore unexpected item" << it.name()
                                                            << "in remote node address list");
            continue;
        }
        AddressEntry entry{NetworkAddress(it.getString()), it.name() == PREFERRED, 0,
                           static_cast<int>(entries.size())};
        for (auto const& mine : ownAddresses) {
            unsigned const m = static_cast<unsigned>(entry.moAddress.matchingOctets(mine.first));
            unsigned score = m;
            if (entry.mbPreferred)
                score += m > 0 ? 8 : 4;
            if (mine.second && m > 0)
                score += 4;
            entry.muiWeight = std::max(entry.muiWeight, score);
        }
        entries.append(entry);
    }
    std::stable_sort(entries.begin(), entries.end(), [](AddressEntry const& a, AddressEntry const& b) {
        return a.muiWeight > b.muiWeight;
    });
    XmlList data = emptyList();
    for (AddressEntry const& entry : std::as_const(entries))
        data.set(ADDRESS, entry.moAddress.toAddressText(), XmlList::eSetCreate);
    bool allowed = false;
    XmlListIterator const flag = remote.first(CONNECT_ALLOWED);
    if (!flag.isNull() && flag.type() == XmlList::eTypeBool)
        allowed = flag.getBool();
    else
        allowed = mbIsMaster || mbLocalAuthorized;
    data.set(CONNECT_ALLOWED, allowed, XmlList::eSetCreate);
    return data;
}

// ------------------------------------------------------- requests to the hub

void NodeList::sendToMultiplexer(QString const& name, MachineName const& machine, XmlList const& details)
{
    XmlList body = emptyList();
    body.set(NAME, machine.fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("Data"), sortRemoteAddressesLocked(details), XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << (name == QLatin1String("HubMpxAddNodeRequest") ? "HubMpxAddNode" : "HubMpxUpdateNode") << listText(body));
    Msg(MsgAddress(MsgAddress::Multiplexer), name, body).send(false);
}

void NodeList::advertiseNodes(int mode)
{
    for (MachineState& state : mtMachines) {
        if (state.isLocal() || state.kind() == MachineState::eKindAgentless)
            continue;
        XmlList const details =
            withConnectAllowed(state.netDetails(), mbIsMaster ? state.authorized() : mbLocalAuthorized);
        switch (mode) {
        case eAdvertiseAdd:
            sendToMultiplexer(QStringLiteral("HubMpxAddNodeRequest"), state.name(), details);
            break;
        case eAdvertiseUpdate:
            sendToMultiplexer(QStringLiteral("HubMpxUpdateNodeRequest"), state.name(), details);
            break;
        case eAdvertiseRemoveAndAdd: {
            XmlList body = emptyList();
            body.set(NAME, state.name().fullName(), XmlList::eSetModify);
            body.set(QStringLiteral("Data"), sortRemoteAddressesLocked(details), XmlList::eSetModify);
            state.addPendingMessage(QStringLiteral("HubMpxRemoveNodeReply"),
                                    Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxAddNodeRequest"), body),
                                    true);
            XmlList remove = emptyList();
            remove.set(NAME, state.name().fullName(), XmlList::eSetModify);
            Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRemoveNodeRequest"), remove).send(false);
            break;
        }
        default:
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "advertiseNodes: invalid parameter");
            break;
        }
    }
}

// ------------------------------------------------------ replies and states

bool NodeList::isLocalSource(Msg const& message) const
{
    MachineName const& machine = message.source().machine();
    return machine.fullName().isEmpty() || machine == moLocalName;
}

bool NodeList::isFromLocalHub(Msg const& message, char const* what) const
{
    if (isLocalSource(message))
        return true;
    // Only this machine's hub speaks for its multiplexer and router.
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore" << what << "from" << message.source());
    return false;
}

void NodeList::actOnHubReply(MachineName const& name, QString const& replyName, bool success)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Action on reply for unknown node" << name.fullName()
                                                        << replyName);
        return;
    }
    it->checkMsgsOnHubResponse(replyName, success);
}

MsgResult NodeList::handleAddNodeReply(Msg const& message)
{
    if (!isFromLocalHub(message, "HubMpxAddNodeReply"))
        return Quarn::eMsgResultHandled;
    bool const success = message.get(QStringLiteral("Success"), false);
    MachineName const name(message.get(NAME, QString()));
    if (success)
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub added" << name.fullName());
    else
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub refused to add machine:" << name.fullName());
    actOnHubReply(name, QStringLiteral("HubMpxAddNodeReply"), success);
    if (success && !name.fullName().isEmpty()) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Route"), MsgRoute(name).toXml(), XmlList::eSetModify);
        Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRegisterNotifyMachineStatePost"), body)
            .send(false);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleUpdateNodeReply(Msg const& message)
{
    if (!isFromLocalHub(message, "HubMpxUpdateNodeReply"))
        return Quarn::eMsgResultHandled;
    bool const success = message.get(QStringLiteral("Success"), false);
    MachineName const name(message.get(NAME, QString()));
    if (success)
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub updated machine successfully:" << name.fullName());
    else
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub refused to update machine:" << name.fullName());
    actOnHubReply(name, QStringLiteral("HubMpxUpdateNodeReply"), success);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleRemoveNodeReply(Msg const& message)
{
    if (!isFromLocalHub(message, "HubMpxRemoveNodeReply"))
        return Quarn::eMsgResultHandled;
    bool const success = message.get(QStringLiteral("Success"), false);
    MachineName const name(message.get(NAME, QString()));
    if (success)
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub removed machine:" << name.fullName());
    else
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Hub refused to remove machine:" << name.fullName());
    actOnHubReply(name, QStringLiteral("HubMpxRemoveNodeReply"), success);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeList::handleMachineStatePost(Msg const& message)
{
    std::lock_guard<std::mutex> lock(moMutex);
    MsgRoute const route(message.get(QStringLiteral("Route"), XmlList()));
    QString const state = message.get(QStringLiteral("State"), QString());
    if (!isLocalSource(message)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received 'HubmpxNodeState' from remote node"
                                                        << message.source().machine().fullName());
        return Quarn::eMsgResultHandled;
    }
    if (!route.isValid() || route.length() == 0)
        return Quarn::eMsgResultHandled;
    MachineName const machine = route.hopName(route.length());
    Machines::iterator const it = mtMachines.find(machine.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node state post received for unknown node"
                                                        << machine.fullName() << state);
        return Quarn::eMsgResultHandled;
    }
    if (state == QLatin1String("Connecting") || state == QLatin1String("Disconnecting"))
        return Quarn::eMsgResultHandled;
    bool const wasReachable = it->isReachable();
    if (!Profile::isUnnamedMaster(machine)) {
        if (state == MachineState::CONNECTED && it->hubState() != MachineState::CONNECTED) {
            wardenLog(eLogLevelInformation, QCoreApplication::translate("NodeList", "Connection established to %1m"),
                      machine);
        } else if (state != MachineState::CONNECTED && it->hubState() == MachineState::CONNECTED) {
            wardenLog(eLogLevelInformation, QCoreApplication::translate("NodeList", "Connection lost to %1m"), machine);
            if (machine == moMasterName)
                deleteTempContacts();
            else if (it->kind() == MachineState::eKindTemporary)
                removeMachine(machine, false);
        }
    }
    // deleteTempContacts may have changed the table: find the entry again.
    Machines::iterator const entry = mtMachines.find(machine.fullName());
    if (entry == mtMachines.end())
        return Quarn::eMsgResultHandled;
    if (mbIsMaster && state != entry->hubState()) {
        entry->setHubState(state);
        notifyNodeInfo(machine.fullName());
    }
    if (!mbIsMaster && machine == moMasterName) {
        bool const visible = state == MachineState::AUTHORIZED || state == MachineState::UNAUTHORIZED ||
                             state == MachineState::CONNECTED;
        if (visible && !wasReachable && Profile::isUnnamedMaster(machine)) {
            // A master known by its address alone cannot be named in the
            // post's proof, and would refuse it: its discovery probe names
            // it, and this node answers that.
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master known by its address only is visible:"
                                                            << "its probe will ask for this node's details");
        } else if (visible && !wasReachable) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master" << machine.fullName()
                                                            << "now visible. Request authorization state");
            Machines::const_iterator const local = mtMachines.constFind(moLocalName.fullName());
            if (local == mtMachines.constEnd()) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to find local node in node list");
            } else {
                XmlList body = emptyList();
                body.set(QStringLiteral("Destination"), machine.fullName(), XmlList::eSetModify);
                if (local->authorized()) {
                    body.set(QStringLiteral("InstallSenderName"), moLocalName.fullName(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderOsDetails"), mrProfile.osDetails(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderNetDetails"), mrProfile.netDetails(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderAuthorized"), true, XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderActiveRules"), local->activeRules(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderLatestRules"), local->latestRules(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderVersion"), mrProfile.version(), XmlList::eSetModify);
                    body.set(QStringLiteral("InstallSenderCapabilities"), mrProfile.capabilities(),
                             XmlList::eSetModify);
                } else {
                    body.set(QStringLiteral("InstallSenderProfile"), mrProfile.content(), XmlList::eSetModify);
                }
                body.set(QStringLiteral("InstallSenderFilterAvailable"), local->filterAvailable(), XmlList::eSetModify);
                if (PostProof().sign(body, QStringLiteral("HubMpxInstallPost"), moLocalName.fullName(),
                                     machine.fullName()))
                    Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxInstallPost"), body).send(false);
            }
        }
        if (state != msMasterState) {
            msMasterState = state;
            notifyMasterState();
        }
    }
    entry->setHubState(state);
    entry->checkMsgsOnHubResponse(QStringLiteral("HubMpxMachineStatePost"), entry->isReachable());
    return Quarn::eMsgResultHandled;
}

bool NodeList::sendMsgWhenNodeConnected(MachineName const& name, Msg const& message)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "sendMsgWhenNodeConnected forcing immediate send:"
                                                        << name.fullName() << "not found.");
        return message.send(false);
    }
    if (it->isReachable()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "sendMsgWhenNodeConnected(" << name.fullName()
                                                        << ") Sending message immediately");
        return message.send(false);
    }
    it->addPendingMessage(QStringLiteral("HubMpxMachineStatePost"), message, true);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "sendMsgWhenNodeConnected(" << name.fullName()
                                                    << ") queueing message while waiting");
    return true;
}

// --------------------------------------------------------- address changes

void NodeList::disseminateAddressChange(MachineName const& name, XmlList const& details)
{
    MachineName const master = masterName();
    Quarn::Config const contacts = contactsFile(msActiveRulesDir, name);
    for (XmlListIterator it = contacts.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = it.getXmlList();
        QString contact;
        if (!entry.get(contact, NAME)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "disseminateAddressChange:"
                                                            << "Failed to read machine name from machine entry");
            continue;
        }
        if (MachineName(contact) == master) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No need to disseminate changes to master");
            continue;
        }
        XmlList change = emptyList();
        change.set(NAME, name.fullName(), XmlList::eSetModify);
        change.set(QStringLiteral("Details"), details, XmlList::eSetModify);
        XmlList body = emptyList();
        body.set(MACHINE, change, XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Disseminate change to" << contact);
        Msg(nodeWardenOn(MachineName(contact)), QStringLiteral("NodeMgrContactUpdatePost"), body).send(false);
    }
}

XmlList NodeList::contactChanges(MachineName const& node)
{
    XmlList result = emptyList();
    Quarn::Config const contacts = contactsFile(msActiveRulesDir, node);
    for (XmlListIterator it = contacts.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = it.getXmlList();
        QString contact;
        if (!entry.get(contact, NAME)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read machine name from machine entry");
            continue;
        }
        XmlList fileDetails = emptyList();
        if (!entry.get(fileDetails, QStringLiteral("NetDetails"))) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read net address from machine entry");
            continue;
        }
        XmlList const current = netDetails(MachineName(contact));
        if (sameNetDetails(current, fileDetails))
            continue;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Tell" << node.fullName() << "that" << contact
                                                        << "address has changed");
        XmlList change = emptyList();
        change.set(NAME, contact, XmlList::eSetModify);
        change.set(QStringLiteral("Details"), current, XmlList::eSetModify);
        result.set(MACHINE, change, XmlList::eSetCreate);
    }
    return result;
}

void NodeList::sendContactChanges(MachineName const& node)
{
    XmlList const changes = contactChanges(node);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "sendContactChanges for" << node.fullName());
    if (changes.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No Changes");
        return;
    }
    Msg(nodeWardenOn(node), QStringLiteral("NodeMgrContactUpdatePost"), changes).send(false);
}
