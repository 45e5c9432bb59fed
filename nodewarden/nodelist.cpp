#include "nodewarden/nodelist.h"

#include "nodewarden/credentials.h"
#include "nodewarden/listtext.h"
#include "nodewarden/profile.h"
#include "nodewarden/rulesdir.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const MACHINE = QStringLiteral("Machine");
QString const NAME = QStringLiteral("Name");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");

QString tr(char const* text)
{
    return QCoreApplication::translate("NodeList", text);
}

// This machine as its hub named it; a context without a hub (tests) takes
// the profile's name.
MachineName ownName(Profile const& profile)
{
    MachineName const fromHub = Quarn::Context::machineName();
    return fromHub.fullName().isEmpty() ? profile.localName() : fromHub;
}

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList withoutName(XmlList const& details)
{
    XmlList copy = details.clone();
    while (!copy.first(NAME).isNull())
        copy.remove(NAME);
    return copy;
}

} // namespace

QString const NodeList::FILE_NAME = QStringLiteral("nodewarden.cfg");

NodeList::NodeList(Profile& profile)
    : mrProfile(profile), moLocalName(ownName(profile)), mbIsMaster(profile.isMaster()),
      moMasterName(profile.masterName()),
      msMasterState(mbIsMaster ? MachineState::CONNECTED : MachineState::UNKNOWN),
      mbLocalAuthorized(profile.authorized()), muiNetworkRules(0), muiNetworkLatest(0),
      msActiveRulesDir(Quarn::FixedPath::masterRulesActive()), msLatestRulesDir(Quarn::FixedPath::masterRulesLatest()),
      mbHubAdvertised(false)
{
    std::lock_guard<std::mutex> lock(moMutex);
    loadNodeList();
}

NodeList::~NodeList()
{
    stop();
}

// ------------------------------------------------------------------ the file

bool NodeList::loadNodeList()
{
    QString const path = Quarn::FixedPath::config() + QLatin1Char('/') + FILE_NAME;
    if (Quarn::FixedPath::config().isEmpty() || !QFileInfo(path).isFile()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open nodewarden.cfg");
        return false;
    }
    Quarn::Config const file(path, QString());
    if (!file.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open nodewarden.cfg");
        return false;
    }
    bool secretsMoved = false;
    for (XmlListIterator it = file.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
        if (it.type() != XmlList::eTypeList)
            continue;
        MachineState state(it.getXmlList(), mbIsMaster, this);
        if (!state.isValid())
            continue;
        if (state.kind() == MachineState::eKindAgentless &&
            AgentlessCredentials::holdsSecrets(state.agentlessDetails())) {
            // Credentials written into the list by hand move to their own file.
            XmlList stored;
            if (AgentlessCredentials::separate(state.name().fullName(), state.agentlessDetails(), stored)) {
                state.setAgentlessDetails(stored);
                secretsMoved = true;
            }
        }
        mtMachines.insert(state.name().fullName(), state);
        if (mbIsMaster && state.isLocal()) {
            muiNetworkRules = state.networkRules();
            muiNetworkLatest = state.networkLatest();
        }
    }
    Machines::const_iterator const local = mtMachines.constFind(moLocalName.fullName());
    mbLocalAuthorized = local != mtMachines.constEnd() && local->authorized();
    if (secretsMoved)
        saveNodeList();
    return true;
}

bool NodeList::saveNodeList()
{
    Quarn::ConfigLocal file(FILE_NAME);
    file.clear();
    // By name, so that an unchanged list is written the same way every time.
    QStringList names = mtMachines.keys();
    names.sort();
    for (QString const& key : std::as_const(names)) {
        MachineState const& state = *mtMachines.constFind(key);
        QString const name = state.name().fullName();
        if (Profile::isUnnamedMaster(name)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "saveNodeList - ignore unnamed master");
            continue;
        }
        if (state.kind() == MachineState::eKindTemporary) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "saveNodeList - ignore temp node" << name);
            continue;
        }
        bool const agentless = state.kind() == MachineState::eKindAgentless;
        XmlList item = emptyList();
        item.set(NAME, name, XmlList::eSetModify);
        if (!state.isLocal() && agentless)
            item.set(QStringLiteral("AgentlessDetails"), state.agentlessDetails(), XmlList::eSetModify);
        if (!state.isLocal() && !agentless)
            item.set(QStringLiteral("NetDetails"), state.netDetails(), XmlList::eSetModify);
        if (mbIsMaster)
            item.set(QStringLiteral("Authorized"), state.authorized(), XmlList::eSetModify);
        if (mbIsMaster && !agentless)
            item.set(QStringLiteral("FilterAvailable"), state.filterAvailable(), XmlList::eSetModify);
        if ((mbIsMaster && !agentless) || (!mbIsMaster && state.isLocal())) {
            item.set(QStringLiteral("ActiveRules"), state.activeRules(), XmlList::eSetModify);
            item.set(QStringLiteral("LatestRules"), state.latestRules(), XmlList::eSetModify);
        }
        if (mbIsMaster && state.isLocal()) {
            item.set(QStringLiteral("NetworkRules"), muiNetworkRules, XmlList::eSetModify);
            item.set(QStringLiteral("NetworkLatest"), muiNetworkLatest, XmlList::eSetModify);
        }
        if (!mbIsMaster && !state.isLocal())
            item.set(QStringLiteral("ReqdByRules"), state.reqdByRules(), XmlList::eSetModify);
        file.set(MACHINE, item, XmlList::eSetCreate);
    }
    bool const saved = file.save();
    if (!saved) {
        wardenLog(eLogLevelFailure, tr("Failed to save updated node list"));
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to update nodewarden.cfg");
    }
    return saved;
}

// ---------------------------------------------------------- adding machines

bool NodeList::addMachine(MachineName const& name, XmlList const& netDetails, unsigned reqdByRules, bool temporary,
                          Msg const& pending)
{
    std::unique_lock<std::mutex> lock(moMutex);
    return addMachineLocked(name, netDetails, reqdByRules, temporary, pending, lock);
}

bool NodeList::addMachineLocked(MachineName const& name, XmlList const& netDetails, unsigned reqdByRules,
                                bool temporary, Msg const& pending, std::unique_lock<std::mutex>& lock)
{
    if (mtMachines.contains(name.fullName())) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Attempt to re-add machine" << name.fullName());
        lock.unlock();
        return updateNetDetails(name, netDetails, reqdByRules);
    }
    XmlList const details = withoutName(netDetails);
    MachineState state(name, details, temporary ? MachineState::eKindTemporary : MachineState::eKindNode, reqdByRules,
                       mbIsMaster, this);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Created machine entry" << name.fullName() << listText(details));
    if (mbIsMaster && name != moMasterName)
        wardenLog(eLogLevelInformation, tr("Discovered node: %1m"), name);
    if (!state.isLocal()) {
        if (pending.isValid())
            state.addPendingMessage(QStringLiteral("HubMpxAddNodeReply"), pending, true);
        if (mbHubAdvertised)
            sendToMultiplexer(QStringLiteral("HubMpxAddNodeRequest"), name,
                              withConnectAllowed(details, mbIsMaster ? false : mbLocalAuthorized));
    }
    mtMachines.insert(name.fullName(), state);
    bool const result = temporary ? true : saveNodeList();
    notifyNodeInfo(name.fullName());
    return result;
}

bool NodeList::addAgentlessNode(MachineName const& name, XmlList const& agentlessDetails)
{
    std::unique_lock<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        XmlList stored;
        if (!AgentlessCredentials::separate(name.fullName(), agentlessDetails, stored)) {
            wardenLog(eLogLevelFailure, tr("Failed to add agentless node %1m: its credentials cannot be stored"), name);
            return false;
        }
        mtMachines.insert(name.fullName(),
                          MachineState(name, stored, MachineState::eKindAgentless, 0, mbIsMaster, this));
        bool const saved = saveNodeList();
        if (saved)
            wardenLog(eLogLevelInformation, tr("Added agentless node: %1m"), name);
        notifyNodeInfo(name.fullName());
        return saved;
    }
    if (it->kind() == MachineState::eKindAgentless) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Attempt to re-add agentless node" << name.fullName());
        lock.unlock();
        return updateAgentlessDetails(name, agentlessDetails);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Attempt to add agentless node" << name.fullName()
                                                    << "with same name as Keldram node");
    return false;
}

bool NodeList::updateNetDetails(MachineName const& name, XmlList const& netDetails, unsigned reqdByRules)
{
    std::unique_lock<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot update net details for " + name.fullName() +
                                                              ". Machine not found - add instead...");
        return addMachineLocked(name, netDetails, reqdByRules, false, Msg(), lock);
    }
    if (it->kind() == MachineState::eKindAgentless) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot update details of agentless node" << name.fullName()
                                                        << "with Keldram node details");
        return false;
    }
    it->setNetDetails(netDetails);
    if (reqdByRules != 0 && !it->isLocal())
        it->setReqdByRules(reqdByRules);
    bool const result = saveNodeList();
    if (!it->isLocal() && mbHubAdvertised)
        sendToMultiplexer(QStringLiteral("HubMpxUpdateNodeRequest"), name,
                          withConnectAllowed(it->netDetails(), mbIsMaster ? it->authorized() : mbLocalAuthorized));
    notifyNodeInfo(name.fullName());
    return result;
}

bool NodeList::updateAgentlessDetails(MachineName const& name, XmlList const& agentlessDetails)
{
    std::unique_lock<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot update details for " + name.fullName() +
                                                              ". Node not found - add instead...");
        lock.unlock();
        return addAgentlessNode(name, agentlessDetails);
    }
    if (it->kind() != MachineState::eKindAgentless) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot update details of Keldram node" << name.fullName()
                                                        << "with agentless node details");
        return false;
    }
    XmlList stored;
    if (!AgentlessCredentials::separate(name.fullName(), agentlessDetails, stored)) {
        wardenLog(eLogLevelFailure, tr("Failed to update agentless node %1m: its credentials cannot be stored"), name);
        return false;
    }
    it->setAgentlessDetails(stored);
    bool const saved = saveNodeList();
    if (saved)
        notifyNodeInfo(name.fullName());
    return saved;
}

bool NodeList::validateNetDetails(MachineName const& name, XmlList const& netDetails)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    if (it == mtMachines.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot validate net details for " + name.fullName() +
                                                              ". Machine not found.");
        return false;
    }
    if (sameNetDetails(it->netDetails(), netDetails)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine address validated for" << name.fullName());
        return true;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine address validate failed" << name.fullName()
                                                    << listText(it->netDetails()) << listText(netDetails));
    return false;
}

XmlList NodeList::netDetails(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return netDetailsLocked(name);
}

XmlList NodeList::netDetailsLocked(MachineName const& name) const
{
    if (name == moLocalName)
        return mrProfile.netDetails();
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    if (it == mtMachines.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot get net details for " + name.fullName() +
                                                              ". Machine not found");
        return emptyList();
    }
    return it->netDetails().clone();
}

XmlList NodeList::agentlessDetails(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    if (it == mtMachines.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot get details for agentless node " + name.fullName() +
                                                              ". Machine not found");
        return emptyList();
    }
    return it->agentlessDetails().clone();
}

// ----------------------------------------------------------------- removing

void NodeList::removeMachine(MachineName const& name, bool agentless)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Remove machine" << name.fullName());
    if (agentless) {
        AgentlessCredentials::forget(name.fullName());
        wardenLog(eLogLevelInformation, tr("Removed agentless node %1m"), name);
        return;
    }
    if (mbHubAdvertised) {
        XmlList body = emptyList();
        body.set(NAME, name.fullName(), XmlList::eSetModify);
        Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRemoveNodeRequest"), body).send(false);
    }
    if (mbIsMaster) {
        RulesDir::remove(msActiveRulesDir, name.fullName());
        RulesDir::remove(msLatestRulesDir, name.fullName());
        QFile::remove(Quarn::FixedPath::masterProfile(name.fullName()));
        wardenLog(eLogLevelInformation, tr("Removed node %1m"), name);
    }
}

bool NodeList::deleteMachine(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine" << name.fullName()
                                                        << "cannot be deleted. Machine not found");
        return false;
    }
    if (mbIsMaster && name == moLocalName) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master attemnpted to delete itself!");
        return false;
    }
    removeMachine(name, it->kind() == MachineState::eKindAgentless);
    mtMachines.erase(it);
    bool const result = saveNodeList();
    notifyNodeInfo(name.fullName());
    return result;
}

void NodeList::removeRemoteMachines()
{
    std::lock_guard<std::mutex> lock(moMutex);
    removeRemoteMachinesLocked();
}

void NodeList::removeRemoteMachinesLocked()
{
    for (Machines::iterator it = mtMachines.begin(); it != mtMachines.end();) {
        if (it->isLocal() || it->name() == moMasterName) {
            ++it;
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Remove machine" << it->name().fullName());
        if (it->kind() != MachineState::eKindAgentless) {
            if (mbHubAdvertised) {
                XmlList body = emptyList();
                body.set(NAME, it->name().fullName(), XmlList::eSetModify);
                Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRemoveNodeRequest"), body).send(false);
            }
            if (mbIsMaster) {
                RulesDir::remove(msActiveRulesDir, it->name().fullName());
                RulesDir::remove(msLatestRulesDir, it->name().fullName());
            }
        }
        it = mtMachines.erase(it);
    }
    saveNodeList();
    notifyNodeInfo(QString());
}

void NodeList::deleteTempContacts()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "deleteTempContacts - in");
    if (mbIsMaster) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Not deleteing contacts - This is the master");
        return;
    }
    for (Machines::iterator it = mtMachines.begin(); it != mtMachines.end();) {
        if (it->isLocal() || it->name() == moMasterName || it->kind() != MachineState::eKindTemporary) {
            ++it;
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Delete temp node" << it->name().fullName());
        removeMachine(it->name(), false);
        it = mtMachines.erase(it);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "deleteTempContacts - done");
}

void NodeList::removeRulesDirectories()
{
    QString const base = Quarn::FixedPath::rulesBase();
    if (base.isEmpty())
        return;
    for (QString const& name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        unsigned const id = name.toUInt(&number);
        if (number && QString::number(id) == name)
            RulesDir::remove(base, name);
    }
}

bool NodeList::removeActiveRulesDir(MachineName const& name)
{
    return RulesDir::remove(msActiveRulesDir, name.fullName());
}

bool NodeList::removeLatestRulesDir(MachineName const& name)
{
    return RulesDir::remove(msLatestRulesDir, name.fullName());
}

// ------------------------------------------------------ admission and master

bool NodeList::setAuthorized(MachineName const& name, bool authorized)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end()) {
        wardenLog(eLogLevelFailure, tr("Failed to de-authorize node %1m: Machine not found"), name);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine" << name.fullName()
                                                        << "cannot be [de]authorized. Machine not found");
        return false;
    }
    if (authorized) {
        it->setAuthorized(true, mbIsMaster);
        if (it->isLocal()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Local machine authorized");
            mbLocalAuthorized = true;
            msMasterState = hubStateLocked(moMasterName);
            if (!mbIsMaster)
                advertiseNodes(eAdvertiseUpdate);
            notifyMasterState();
        } else {
            if (mbIsMaster)
                wardenLog(eLogLevelInformation, tr("Authorized node %1m"), name);
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Permit connections to newly authorised machine"
                                                            << name.fullName());
            if (mbHubAdvertised && it->kind() != MachineState::eKindAgentless)
                sendToMultiplexer(QStringLiteral("HubMpxUpdateNodeRequest"), name,
                                  withConnectAllowed(it->netDetails(), true));
        }
        bool const result = saveNodeList();
        notifyNodeInfo(name.fullName());
        return result;
    }
    if (mbIsMaster && name == moLocalName) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master attemnpted to de-authorize itself!");
        return false;
    }
    it->setAuthorized(false, mbIsMaster);
    bool const local = it->isLocal();
    bool const agentless = it->kind() == MachineState::eKindAgentless;
    XmlList const details = it->netDetails().clone();
    bool const result = saveNodeList();
    if (mbIsMaster) {
        wardenLog(eLogLevelInformation, tr("Deauthorized node %1m"), name);
        RulesDir::remove(msActiveRulesDir, name.fullName());
        RulesDir::remove(msLatestRulesDir, name.fullName());
    }
    notifyNodeInfo(name.fullName());
    if (local) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Local machine de-authorized");
        mbLocalAuthorized = false;
        msMasterState = MachineState::UNKNOWN;
        removeRemoteMachinesLocked();
        removeRulesDirectories();
        notifyMasterState();
    } else if (mbHubAdvertised && !agentless) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Disallow connections to de-authorised machine"
                                                        << name.fullName());
        sendToMultiplexer(QStringLiteral("HubMpxUpdateNodeRequest"), name, withConnectAllowed(details, false));
    }
    return result;
}

bool NodeList::setMaster(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (name == moMasterName)
        return true;
    if (mbIsMaster) {
        if (name != moLocalName) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node cannot be demoted from master while active");
            return false;
        }
    } else if (name == moLocalName) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node cannot be promoted to be master while active");
        return false;
    }
    moMasterName = name;
    msMasterState = hubStateLocked(name);
    notifyMasterState();
    return true;
}

// ------------------------------------------------------------------ queries

MachineName NodeList::findMachine(QString const& text)
{
    std::lock_guard<std::mutex> lock(moMutex);
    for (MachineState const& state : std::as_const(mtMachines)) {
        if (state.name().nodeName().compare(text, Qt::CaseInsensitive) == 0 ||
            state.name().fullName().compare(text, Qt::CaseInsensitive) == 0)
            return state.name();
    }
    return MachineName();
}

bool NodeList::contains(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return containsLocked(name);
}

bool NodeList::containsLocked(MachineName const& name) const
{
    return mtMachines.contains(name.fullName());
}

bool NodeList::isAgentless(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->kind() == MachineState::eKindAgentless;
}

bool NodeList::isTemporary(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->kind() == MachineState::eKindTemporary;
}

bool NodeList::isAuthorized(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return isAuthorizedLocked(name);
}

bool NodeList::isAuthorizedLocked(MachineName const& name) const
{
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->authorized();
}

bool NodeList::isVisible(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->isVisible();
}

bool NodeList::isAuthorizedAndVisible(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->authorized() && it->isVisible();
}

QString NodeList::hubState(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return hubStateLocked(name);
}

QString NodeList::hubStateLocked(MachineName const& name) const
{
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it == mtMachines.constEnd() ? QString() : it->hubState();
}

bool NodeList::machineState(MachineName const& name, bool& authorized, bool& hasRules, bool& upToDate,
                            bool& latestPending)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    if (it == mtMachines.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine" << name.fullName()
                                                        << "has no state. Machine not found");
        return false;
    }
    authorized = it->authorized();
    hasRules = it->hasRules();
    upToDate = it->activeRules() == muiNetworkRules || (it->activeRules() == 0 && !it->hasRules());
    latestPending = RulesDir::hasFiles(msLatestRulesDir + QLatin1Char('/') + name.fullName());
    return true;
}

void NodeList::setFilterState(MachineName const& name, bool available)
{
    std::lock_guard<std::mutex> lock(moMutex);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setFilterState for" << name.fullName() << "to" << available);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end() || it->filterAvailable() == available)
        return;
    if (!mbIsMaster && mbLocalAuthorized) {
        XmlList body = emptyList();
        body.set(QStringLiteral("FilterAvailable"), available, XmlList::eSetModify);
        Msg(MsgAddress(moMasterName, NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeMgrFilterStatePost"), body)
            .send(false);
    }
    it->setFilterAvailable(available);
    saveNodeList();
    notifyMasterState();
}

bool NodeList::filterState(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it != mtMachines.constEnd() && it->filterAvailable();
}

void NodeList::refreshCapabilities(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end())
        return;
    it->setCapabilities();
    notifyNodeInfo(name.fullName());
}

unsigned NodeList::activeRulesRef(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it == mtMachines.constEnd() ? 0 : it->activeRules();
}

unsigned NodeList::latestRulesRef(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it == mtMachines.constEnd() ? 0 : it->latestRules();
}

MachineName NodeList::masterName()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return moMasterName;
}

QString NodeList::masterState()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return msMasterState;
}

bool NodeList::localAuthorized()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return mbLocalAuthorized;
}

unsigned NodeList::networkRules()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return muiNetworkRules;
}

unsigned NodeList::networkLatest()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return muiNetworkLatest;
}

bool NodeList::hubAdvertised()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return mbHubAdvertised;
}

MachineState NodeList::entry(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return mtMachines.value(name.fullName());
}
