// Node information: the list of machines, with their state, system,
// capabilities and what their rules make them do, that consoles and tools ask
// the master for, filtered by the request.

#include "nodewarden/nodelist.h"

#include "nodewarden/listtext.h"
#include "nodewarden/profile.h"
#include "nodewarden/rulesdir.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/systeminfo.h"
#include "baselibrary/trace.h"

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::SystemInfo;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    list.get(out, name);
    return out;
}

unsigned uintOf(XmlList const& list, char const* name)
{
    unsigned value = 0;
    list.get(value, QString::fromLatin1(name));
    return value;
}

// The filter value of that name when the request holds one.
template <typename T> bool filterValue(XmlList const& part, char const* name, T& value)
{
    return part.get(value, QString::fromLatin1(name));
}

template <typename T> bool differs(XmlList const& part, char const* name, T const& actual)
{
    T wanted{};
    return filterValue(part, name, wanted) && wanted != actual;
}

XmlList withNames(XmlList const& osDetails)
{
    XmlList details = osDetails.clone();
    unsigned const type = uintOf(details, "Type");
    unsigned const version = uintOf(details, "Version");
    details.set(QStringLiteral("OsName"), SystemInfo::osName(type, version), XmlList::eSetModify);
    details.set(QStringLiteral("EditionName"), SystemInfo::editionName(type, version, uintOf(details, "Edition")),
                XmlList::eSetModify);
    details.set(QStringLiteral("OsLevel"), SystemInfo::systemLevelName(uintOf(details, "Level")), XmlList::eSetModify);
    details.set(QStringLiteral("ChassisName"), SystemInfo::chassisName(uintOf(details, "Chassis")),
                XmlList::eSetModify);
    return details;
}

} // namespace

void NodeList::readMachinesFilter(XmlList const& filter, QStringList& include, QStringList& exclude)
{
    XmlList const machines = listOf(filter, QStringLiteral("Machines"));
    for (XmlListIterator it = machines.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeBool)
            continue;
        if (it.getBool()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Include list += " << it.name());
            include.append(it.name());
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Exclude list += " << it.name());
            exclude.append(it.name());
        }
    }
}

bool NodeList::upToDate(MachineState const& state) const
{
    if (state.activeRules() == muiNetworkLatest)
        return true;
    if (state.activeRules() != 0)
        return false;
    return !RulesDir::hasFiles(msLatestRulesDir + QLatin1Char('/') + state.name().fullName());
}

XmlList NodeList::nodeInfoItem(MachineState const& state) const
{
    bool const agentless = state.kind() == MachineState::eKindAgentless;
    bool const own = state.name() == moMasterName;
    XmlList item = emptyList();
    item.set(QStringLiteral("Name"), state.name().fullName(), XmlList::eSetModify);
    XmlList osDetails = emptyList();
    QString version;
    if (!agentless) {
        if (own) {
            osDetails = mrProfile.osDetails();
            version = mrProfile.version();
        } else {
            Profile const copy(Quarn::FixedPath::masterProfile(state.name().fullName()));
            osDetails = copy.osDetails();
            version = copy.version();
        }
    }
    item.set(QStringLiteral("OsDetails"), withNames(osDetails), XmlList::eSetModify);
    if (agentless) {
        item.set(QStringLiteral("AgentlessDetails"), state.agentlessDetails(), XmlList::eSetModify);
        XmlList states = emptyList();
        states.set(QStringLiteral("Authorized"), state.authorized(), XmlList::eSetModify);
        item.set(QStringLiteral("States"), states, XmlList::eSetModify);
    } else {
        item.set(QStringLiteral("Details"), own ? mrProfile.netDetails() : state.netDetails(), XmlList::eSetModify);
        XmlList states = emptyList();
        states.set(QStringLiteral("Authorized"), state.authorized(), XmlList::eSetModify);
        states.set(QStringLiteral("HasRules"), state.hasRules(), XmlList::eSetModify);
        states.set(QStringLiteral("UpToDate"), upToDate(state), XmlList::eSetModify);
        states.set(QStringLiteral("HubState"), state.hubState(), XmlList::eSetModify);
        states.set(QStringLiteral("ActiveRules"), state.activeRules(), XmlList::eSetModify);
        states.set(QStringLiteral("LatestRules"), state.latestRules(), XmlList::eSetModify);
        if (own)
            states.set(QStringLiteral("NetworkRules"), muiNetworkRules, XmlList::eSetModify);
        item.set(QStringLiteral("States"), states, XmlList::eSetModify);
        item.set(QStringLiteral("Version"), version, XmlList::eSetModify);
    }
    XmlList capabilities = emptyList();
    capabilities.set(QStringLiteral("Filter"), state.canFilter(), XmlList::eSetModify);
    capabilities.set(QStringLiteral("FilterAvailable"), state.filterAvailable(), XmlList::eSetModify);
    capabilities.set(QStringLiteral("Mirror"), state.canMirror(), XmlList::eSetModify);
    capabilities.set(QStringLiteral("Repository"), state.canRepository(), XmlList::eSetModify);
    capabilities.set(QStringLiteral("Backup"), state.canBackup(), XmlList::eSetModify);
    capabilities.set(QStringLiteral("DisasterRecovery"), state.canDisasterRecovery(), XmlList::eSetModify);
    item.set(QStringLiteral("Capabilities"), capabilities, XmlList::eSetModify);
    XmlList actualities = emptyList();
    actualities.set(QStringLiteral("Filter"), state.filterRules() || state.batchRules(), XmlList::eSetModify);
    actualities.set(QStringLiteral("FilterAvailable"), state.filterAvailable() && state.filterRules(),
                    XmlList::eSetModify);
    actualities.set(QStringLiteral("Batch"), state.batchRules(), XmlList::eSetModify);
    actualities.set(QStringLiteral("Mirror"), state.mirrorRules(), XmlList::eSetModify);
    actualities.set(QStringLiteral("Repository"), state.repositoryRules(), XmlList::eSetModify);
    actualities.set(QStringLiteral("Backup"), state.backupRules(), XmlList::eSetModify);
    actualities.set(QStringLiteral("Forward"), state.forwardRules(), XmlList::eSetModify);
    item.set(QStringLiteral("Actualities"), actualities, XmlList::eSetModify);
    return item;
}

XmlList NodeList::getNodeInfo(XmlList const& filter, QString const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    return getNodeInfoLocked(filter, name);
}

XmlList NodeList::getNodeInfoLocked(XmlList const& filter, QString const& name) const
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debug: roParams" << listText(filter));
    QStringList include;
    QStringList exclude;
    XmlList const states = listOf(filter, QStringLiteral("States"));
    XmlList const capabilities = listOf(filter, QStringLiteral("Capabilities"));
    XmlList const actualities = listOf(filter, QStringLiteral("Actualities"));
    if (name.isEmpty())
        readMachinesFilter(filter, include, exclude);
    XmlList result = emptyList();
    for (MachineState const& state : mtMachines) {
        QString const machine = state.name().fullName();
        if (Profile::isUnnamedMaster(machine))
            continue;
        if (!name.isEmpty()) {
            if (state.name() != Quarn::MachineName(name))
                continue;
        } else {
            bool const skip =
                differs(states, "Authorized", state.authorized()) || differs(states, "HasRules", state.hasRules()) ||
                differs(states, "UpToDate", upToDate(state)) || differs(states, "HubState", state.hubState()) ||
                differs(states, "ActiveRules", state.activeRules()) ||
                differs(states, "LatestRules", state.latestRules()) ||
                differs(states, "Agentless", state.kind() == MachineState::eKindAgentless) ||
                state.kind() == MachineState::eKindTemporary || (!include.isEmpty() && !include.contains(machine)) ||
                (!exclude.isEmpty() && exclude.contains(machine)) ||
                differs(capabilities, "Filter", state.canFilter()) ||
                differs(capabilities, "Mirror", state.canMirror()) ||
                differs(capabilities, "Repository", state.canRepository()) ||
                differs(capabilities, "Backup", state.canBackup()) ||
                differs(capabilities, "DisasterRecovery", state.canDisasterRecovery()) ||
                differs(actualities, "Filter", state.filterRules()) ||
                differs(actualities, "Batch", state.batchRules()) ||
                differs(actualities, "Mirror", state.mirrorRules()) ||
                differs(actualities, "Repository", state.repositoryRules()) ||
                differs(actualities, "Backup", state.backupRules()) ||
                differs(actualities, "Forward", state.forwardRules());
            if (skip)
                continue;
        }
        result.set(QStringLiteral("Machine"), nodeInfoItem(state), XmlList::eSetCreate);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "GetNodeInfo: " << listText(result));
    return result;
}

MsgResult NodeList::handleNodeInfoRequest(Msg const& message)
{
    if (!isLocalSource(message)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received 'Get Node Info' from remote node"
                                                        << message.source().machine().fullName());
        message.reply(QStringLiteral("NodeInfoReply"), emptyList());
        return Quarn::eMsgResultHandled;
    }
    message.reply(QStringLiteral("NodeInfoReply"), getNodeInfo(message.body(), QString()));
    return Quarn::eMsgResultHandled;
}
