#include "replication/common/disstream.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::MsgRoute;
using Quarn::XmlList;
using Quarn::XmlListIterator;

#define DISSTREAM_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

// The machine this process runs on, as its context's address names it.
MachineName const& thisMachine() { return Quarn::Context::address().machine(); }

// A list item of the stanza, or false when it is missing or not a list.
bool getList(XmlList const& stanza, char const* key, XmlList& out)
{
    out = XmlList();
    return stanza.get(out, QLatin1String(key));
}

// The size of a stanza's text form: stanzas may hold credentials, so their
// content is never traced.
int tracedSize(XmlList const& stanza) { return static_cast<int>(stanza.toBinary().size()); }

} // namespace

// ---- DisStream ----------------------------------------------------------------

DisStream::DisStream(unsigned ruleSetId)
    : mbValid(true), meCommsMode(eCommsAny), muiRuleSetId(ruleSetId), muiNodeId(0), meDispatchKind(eDispatchNone),
      meFilterType(eFilterInvalid)
{
}

DisStream::~DisStream() = default;

QString DisStream::name() const
{
    DISSTREAM_TRACE(TraceDebug, << "Stream has no name");
    return QString();
}

QString const& DisStream::target() const
{
    static QString const none;
    return none;
}

QString const& DisStream::sourceKey() const { return target(); }

QString const& DisStream::storeName() const { return target(); }

Quarn::Trace& operator<<(Quarn::Trace& trace, DisStream::TypeE type)
{
    static char const* const names[] = {"eInvalid", "eReplication", "eForward", "eMirror",
                                        "eRepository", "eBackup", "eLogging", "eCloudStorage"};
    unsigned const index = static_cast<unsigned>(type);
    return trace << (index < sizeof names / sizeof names[0] ? names[index] : "");
}

bool DisStream::addPolicy(DisPolicyTable const& policies, QString const& name, bool exempt)
{
    DisPolicyInfoPtr const policy = policies.value(name);
    if (!policy)
        return true;
    if (!exempt && mtPolicyIds.isEmpty())
        meCommsMode = policy->commsMode();
    bool filterClash = false;
    if (meFilterType == eFilterInvalid) {
        meFilterType = policy->filterType();
    } else if (meFilterType != policy->filterType()) {
        DISSTREAM_TRACE(TraceAlways, << "Stream must only contain one filter type");
        filterClash = true;
    }
    if (meDispatchKind != eDispatchBatch && !exempt && meCommsMode != policy->commsMode()) {
        DISSTREAM_TRACE(TraceAlways, << "mismatching comms modes in the same stream");
        return false;
    }
    if (filterClash)
        return false;
    if (!mtPolicyIds.contains(policy->id())) {
        mtPolicyIds.append(policy->id());
        mtRuleRanges.append(RuleRange(policy->firstRule(), policy->lastRule()));
    }
    return true;
}

bool DisStream::loadPolicyNames(DisPolicyTable const& policies, XmlList const& list, bool exempt)
{
    unsigned added = 0;
    for (XmlListIterator item = list.first(); !item.isNull(); item.next()) {
        QString const itemName = item.name();
        if (itemName != QLatin1String("Policy")) {
            DISSTREAM_TRACE(TraceNormal, << "Ignore unexpected policy item" << itemName);
            continue;
        }
        if (item.type() != XmlList::eTypeString) {
            DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid node item type" << static_cast<int>(item.type())
                                         << ", expected string");
            return false;
        }
        QString name;
        if (!list.get(name, item) || name.isEmpty()) {
            DISSTREAM_TRACE(TraceAlways, << "No or invalid policy name supplied");
            return false;
        }
        if (addPolicy(policies, name, exempt)) {
            DISSTREAM_TRACE(TraceDebug, << "Added policy" << name);
            ++added;
        } else {
            DISSTREAM_TRACE(TraceAlways, << "Failed to add policy" << name);
            mbValid = false;
        }
    }
    if (added == 0) {
        DISSTREAM_TRACE(TraceAlways, << "No policies supplied");
        mbValid = false;
    }
    return true;
}

bool DisStream::loadRoute(XmlList const& list, MsgRoute& route)
{
    for (XmlListIterator item = list.first(); !item.isNull(); item.next()) {
        QString const itemName = item.name();
        if (itemName != QLatin1String("Name")) {
            DISSTREAM_TRACE(TraceNormal, << "Ignore unexpected route item" << itemName);
            continue;
        }
        if (item.type() != XmlList::eTypeString) {
            DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid node item type" << static_cast<int>(item.type())
                                         << ", expected string");
            return false;
        }
        QString hop;
        if (!list.get(hop, item) || !route.append(MachineName(hop))) {
            DISSTREAM_TRACE(TraceAlways, << "No or invalid route machine name supplied");
            return false;
        }
    }
    return true;
}

// ---- ReplicationStream ----------------------------------------------------

ReplicationStream::ReplicationStream(unsigned ruleSetId, DisPolicyTable const& policies, XmlList const& stanza)
    : DisStream(ruleSetId), mbNetworkCompression(false)
{
    unsigned nodeId = 0;
    if (stanza.get(nodeId, QStringLiteral("NodeId")) && nodeId != 0) {
        muiNodeId = nodeId;
    } else {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid interface node id supplied");
        mbValid = false;
    }
    if (!stanza.get(mbNetworkCompression, QStringLiteral("NetworkCompression"))) {
        DISSTREAM_TRACE(TraceAlways, << "No compression flag supplied");
        mbValid = false;
    }
    XmlList names;
    if (!getList(stanza, "Policies", names)) {
        DISSTREAM_TRACE(TraceAlways, << "No policy list supplied");
        mbValid = false;
    } else if (!loadPolicyNames(policies, names, true)) {
        mbValid = false;
    }
    if (!mbValid)
        return;
    stanza.get(msScheduleFile, QStringLiteral("ScheduleFile"));
    bool batch = false;
    stanza.get(batch, QStringLiteral("BatchMode"));
    meDispatchKind = batch ? eDispatchBatch : eDispatchContinuous;
    if (!batch)
        return;
    XmlList targets;
    if (!getList(stanza, "TargetMachines", targets)) {
        DISSTREAM_TRACE(TraceAlways, << "No target data supplied for batch dispatcher stream");
        mbValid = false;
    } else if (!loadBatchTarget(targets)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid route supplied for batch dispatcher stream");
        mbValid = false;
    }
}

bool ReplicationStream::loadBatchTarget(XmlList const& targets)
{
    bool seen = false;
    XmlList route;
    bool hasRoute = false;
    for (XmlListIterator item = targets.first(); !item.isNull(); item.next()) {
        if (seen) {
            DISSTREAM_TRACE(TraceAlways, << "Multiple targets no permitted for batch dispatcher stream");
            return false;
        }
        seen = true;
        if (item.name() != QLatin1String("Machine") || item.type() != XmlList::eTypeList) {
            DISSTREAM_TRACE(TraceAlways, << "Invalid target in target list of batch dispatcher stream");
            return false;
        }
        XmlList machine;
        if (!targets.get(machine, item)) {
            DISSTREAM_TRACE(TraceAlways, << "No or invalid target data in batch dispatcher stream");
            return false;
        }
        QString name;
        if (!machine.get(name, QStringLiteral("Name"))) {
            DISSTREAM_TRACE(TraceAlways, << "No target node name in batch dispatcher stream");
            return false;
        }
        hasRoute = getList(machine, "Route", route);
        if (!hasRoute && MachineName(name) != thisMachine()) {
            DISSTREAM_TRACE(TraceAlways, << "No route to target in batch dispatcher stream");
            return false;
        }
    }
    return !hasRoute || loadRoute(route, moBatchRoute);
}

// ---- ForwardStream --------------------------------------------------------

ForwardStream::ForwardStream(unsigned ruleSetId, DisPolicyTable const& policies, MachineName const& target,
                             XmlList const& stanza)
    : DisStream(ruleSetId), moTarget(target), mbNetworkCompression(false)
{
    if (!stanza.get(mbNetworkCompression, QStringLiteral("NetworkCompression"))) {
        DISSTREAM_TRACE(TraceAlways, << "No compression flag supplied");
        mbValid = false;
    }
    XmlList names;
    if (!getList(stanza, "Policies", names)) {
        DISSTREAM_TRACE(TraceAlways, << "No policy list supplied");
        mbValid = false;
    } else if (!loadPolicyNames(policies, names, false)) {
        mbValid = false;
    }
    if (!mbValid)
        return;
    stanza.get(msScheduleFile, QStringLiteral("ScheduleFile"));
    meDispatchKind = eDispatchContinuous;
}

// ---- LoggingStream --------------------------------------------------------

LoggingStream::LoggingStream(unsigned ruleSetId, DisPolicyTable const& policies, XmlList const& stanza)
    : DisStream(ruleSetId)
{
    struct Logged {
        char const* key;
        char const* note;
        QList<unsigned> operations;
    };
    static QList<Logged> const logged = {
        {"LogBlocked", "log blocked ops", {999}},   {"LogCreate", "log create", {200, 300}},
        {"LogWrite", "log write", {102, 214, 317}}, {"LogRead", "log read", {101, 314}},
        {"LogDelete", "log delete", {213, 308}},    {"LogMove", "log move", {204, 301}},
    };
    for (Logged const& entry : logged) {
        bool on = false;
        if (stanza.get(on, QLatin1String(entry.key)) && on) {
            DISSTREAM_TRACE(TraceDebug, << entry.note);
            for (unsigned operation : entry.operations)
                mtLoggedOperations.insert(operation);
        }
    }
    if (mtLoggedOperations.isEmpty())
        return;
    XmlList names;
    if (!getList(stanza, "Policies", names)) {
        DISSTREAM_TRACE(TraceAlways, << "No policies supplied");
        mbValid = false;
        return;
    }
    if (!loadPolicyNames(policies, names, false)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid policies supplied");
        mbValid = false;
        return;
    }
    for (RuleRange const& range : mtRuleRanges) {
        // Counted in 64 bits, so that a range ending at the last rule id ends.
        for (quint64 rule = range.first; rule <= range.second; ++rule) {
            DISSTREAM_TRACE(TraceDebug, << "Add rule" << static_cast<unsigned>(rule) << " to logging hash");
            mtLoggedRules.insert(static_cast<unsigned>(rule));
        }
    }
}

// ---- ReplayStream ---------------------------------------------------------

ReplayStream::ReplayStream(unsigned ruleSetId, DisPolicyTable const& policies, XmlList const& stanza)
    : DisStream(ruleSetId), muiReplayId(0), muiSourceOsType(0), mbResyncRequired(false), mbBatchMode(false),
      mbOptimizeNetXfer(false), mbFastResync(true)
{
    unsigned replayId = 0;
    if (stanza.get(replayId, QStringLiteral("ReplayId")) && replayId != 0) {
        muiReplayId = replayId;
    } else {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid replay id supplied");
        mbValid = false;
    }
    if (stanza.get(mbResyncRequired, QStringLiteral("ResyncRequired")))
        DISSTREAM_TRACE(TraceVerbose, << "Need Resync set to" << mbResyncRequired);
    if (stanza.get(mbBatchMode, QStringLiteral("BatchMode")))
        DISSTREAM_TRACE(TraceVerbose, << "Batch Mode set to" << mbBatchMode);
    unsigned nodeId = 0;
    if (stanza.get(nodeId, QStringLiteral("NodeId")) && nodeId != 0) {
        muiNodeId = nodeId;
    } else {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid node dataflow id supplied");
        mbValid = false;
    }
    if (!loadSourceMachine(stanza)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid source machine supplied");
        mbValid = false;
    }
    if (!loadReplayRoute(stanza)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid route supplied");
        mbValid = false;
    }
    XmlList list;
    if (!getList(stanza, "Policies", list)) {
        DISSTREAM_TRACE(TraceAlways, << "No policies supplied");
        mbValid = false;
    } else if (!loadPolicies(policies, list, mtPolicies)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid policies supplied");
        mbValid = false;
    }
    XmlList mds;
    if (!getList(stanza, "MDS", mds)) {
        mtMdsPolicies = mtPolicies;
    } else if (getList(mds, "Policies", list)) {
        QList<PolicySelection> selections;
        if (loadPolicies(policies, list, selections))
            mtMdsPolicies = selections;
        else
            DISSTREAM_TRACE(TraceAlways, << "Invalid MDS policies supplied");
    }
    if (!loadClouds(policies, stanza)) {
        DISSTREAM_TRACE(TraceAlways, << "Invalid Cloud data supplied");
        mbValid = false;
    }
    if (mbValid)
        meDispatchKind = mbBatchMode ? eDispatchBatch : eDispatchContinuous;
}

bool ReplayStream::loadSourceMachine(XmlList const& stanza)
{
    XmlList machine;
    if (!getList(stanza, "SourceMachine", machine)) {
        DISSTREAM_TRACE(TraceAlways, << "No source machine supplied");
        return false;
    }
    QString name;
    if (!machine.get(name, QStringLiteral("Name")) || name.isEmpty()) {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid machine name supplied");
        return false;
    }
    unsigned osType = 0;
    if (!machine.get(osType, QStringLiteral("OsType"))) {
        DISSTREAM_TRACE(TraceAlways, << "No machine name supplied");
        return false;
    }
    if (mbValid) {
        DISSTREAM_TRACE(TraceVerbose, << "Stream uses node" << name << "OS type" << osType);
        moSourceMachine = MachineName(name);
        muiSourceOsType = osType;
    }
    return true;
}

bool ReplayStream::loadReplayRoute(XmlList const& stanza)
{
    XmlList hops;
    if (!getList(stanza, "Route", hops)) {
        DISSTREAM_TRACE(TraceAlways, << "No route supplied");
        return false;
    }
    if (!loadRoute(hops, moRoute))
        return false;
    // A route without a hop leads nowhere.
    if (!moRoute.isValid())
        return false;
    if (moRoute.destination() != thisMachine()) {
        DISSTREAM_TRACE(TraceAlways, << "destination" << moRoute.destination().fullName() << "does not match"
                                     << thisMachine().fullName());
        return false;
    }
    moSourceDistributor = Quarn::MsgAddress(moRoute.returnRoute(moSourceMachine, 0), QStringLiteral("Distributor"),
                                            QStringLiteral("Distributor"));
    return true;
}

bool ReplayStream::loadPolicies(DisPolicyTable const& policies, XmlList const& list, QList<PolicySelection>& out)
{
    DISSTREAM_TRACE(TraceDebug, << "IN:loadPolicies" << tracedSize(list));
    QStringList seen;
    for (XmlListIterator item = list.first(); !item.isNull(); item.next()) {
        QString const name = item.name();
        DISSTREAM_TRACE(TraceDebug, << "Check policy" << name);
        if (item.type() != XmlList::eTypeList) {
            DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid policy node item type" << static_cast<int>(item.type())
                                         << ", expected list");
            return false;
        }
        if (seen.contains(name)) {
            DISSTREAM_TRACE(TraceAlways, << "policy" << name << "included more that once");
            return false;
        }
        if (&out == &mtPolicies && !addPolicy(policies, name, false)) {
            DISSTREAM_TRACE(TraceAlways, << "Unknown policy" << name);
            return false;
        }
        XmlList operations;
        if (!list.get(operations, item)) {
            DISSTREAM_TRACE(TraceAlways, << "Invalid operation list" << name);
            return false;
        }
        seen.append(name);
        out.append(PolicySelection{name, {}});
        PolicySelection& selection = out.last();
        for (XmlListIterator operation = operations.first(); !operation.isNull(); operation.next()) {
            QString const operationName = operation.name();
            if (operationName == QLatin1String("FirstRule")) {
                DISSTREAM_TRACE(TraceDebug, << "Ignore" << operationName);
                continue;
            }
            if (operationName != QLatin1String("DataOp")) {
                DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid operation node item name" << operationName
                                             << ", expected" << "DataOp");
                return false;
            }
            if (operation.type() != XmlList::eTypeUint32) {
                DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid operation node item type"
                                             << static_cast<int>(operation.type()) << ", expected uint32");
                return false;
            }
            unsigned id = 0;
            if (!operations.get(id, operation)) {
                DISSTREAM_TRACE(TraceAlways, << "policy" << name << "includes invalid data operation value");
                continue;
            }
            if (id == 0) {
                DISSTREAM_TRACE(TraceDebug, << "Ignore zero ids");
                continue;
            }
            DISSTREAM_TRACE(TraceDebug, << "Add dataop" << id);
            if (!addDataOp(policies, selection, id))
                return false;
        }
    }
    return true;
}

bool ReplayStream::addDataOp(DisPolicyTable const& policies, PolicySelection& selection, unsigned operationId)
{
    if (selection.mtDataOps.contains(operationId)) {
        DISSTREAM_TRACE(TraceAlways, << "Data operation" << operationId << "include more than once");
        return false;
    }
    DisPolicyInfoPtr const policy = policies.value(selection.msPolicy);
    if (!policy) {
        DISSTREAM_TRACE(TraceAlways, << "Unknown policy" << selection.msPolicy);
        return false;
    }
    if (!policy->dataOp(operationId)) {
        DISSTREAM_TRACE(TraceAlways, << "Unknown data operation" << operationId);
        return false;
    }
    selection.mtDataOps.append(operationId);
    return true;
}

bool ReplayStream::loadClouds(DisPolicyTable const& policies, XmlList const& stanza)
{
    DISSTREAM_TRACE(TraceDebug, << "IN:loadClouds" << tracedSize(stanza));
    QList<CloudDestination> clouds;
    QStringList stores;
    bool result = true;
    for (XmlListIterator item = stanza.first(QStringLiteral("Cloud")); result && !item.isNull();
         item.next(QStringLiteral("Cloud"))) {
        if (item.type() != XmlList::eTypeList) {
            DISSTREAM_TRACE(TraceAlways, << "Unexpected/invalid cloud node item type" << static_cast<int>(item.type())
                                         << ", expected list");
            result = false;
            break;
        }
        XmlList cloud;
        if (!stanza.get(cloud, item)) {
            DISSTREAM_TRACE(TraceAlways, << "Invalid cloud list" << item.name());
            result = false;
            break;
        }
        QString store;
        if (!cloud.get(store, QStringLiteral("CloudStore")) || store.isEmpty()) {
            DISSTREAM_TRACE(TraceAlways, << "No or invalid store name supplied");
            result = false;
            break;
        }
        if (stores.contains(store)) {
            DISSTREAM_TRACE(TraceAlways, << "cloud" << store << "included more that once");
            result = false;
            break;
        }
        DISSTREAM_TRACE(TraceDebug, << "Check cloud store" << store);
        QString provider;
        if (!cloud.get(provider, QStringLiteral("Provider"))) {
            DISSTREAM_TRACE(TraceAlways, << "No cloud storage provider supplied");
            result = false;
            break;
        }
        XmlList list;
        if (!getList(cloud, "Policies", list))
            continue;
        QList<PolicySelection> selections;
        if (!loadPolicies(policies, list, selections)) {
            DISSTREAM_TRACE(TraceAlways, << "Invalid cloud policies supplied");
            result = false;
            break;
        }
        clouds.append(CloudDestination{store, provider, selections, cloud.clone()});
        stores.append(store);
    }
    if (result)
        mtClouds = clouds;
    DISSTREAM_TRACE(TraceDebug, << "OUT:loadClouds ," << result);
    return result;
}

QString ReplayStream::streamName(char const* prefix) const
{
    return QLatin1String(prefix) + moSourceMachine.nodeName() + QLatin1Char('-') +
           QStringLiteral("%1").arg(muiReplayId, 10, 10, QLatin1Char('0'));
}

void ReplayStream::loadDestinationFlags(XmlList const& destination)
{
    if (destination.get(mbOptimizeNetXfer, QStringLiteral("OptimizeNetXfer")))
        DISSTREAM_TRACE(TraceVerbose, << "Optimize Network transfer set to" << mbOptimizeNetXfer);
    if (destination.get(mbFastResync, QStringLiteral("FastResync")))
        DISSTREAM_TRACE(TraceVerbose, << "Fast Resync set to" << mbFastResync);
}

// ---- MirrorStream ---------------------------------------------------------

MirrorStream::MirrorStream(unsigned ruleSetId, DisPolicyTable const& policies, XmlList const& stanza)
    : ReplayStream(ruleSetId, policies, stanza), mbAppendSourceMachine(false), mbSyncKeepDestFiles(false),
      mbSyncToLatest(false), mbSecurityOverride(false), muiSecurityUMask(0)
{
    DISSTREAM_TRACE(TraceDebug, << "Constructor" << tracedSize(stanza));
    XmlList mirror;
    if (!getList(stanza, "Mirror", mirror)) {
        DISSTREAM_TRACE(TraceAlways, << "No mirror stream supplied");
        mbValid = false;
        return;
    }
    loadDestinationFlags(mirror);
    if (!mirror.get(msStoreName, QStringLiteral("StoreName")) || msStoreName.isEmpty()) {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid store name supplied");
        mbValid = false;
    }
    if (!mirror.get(msSource, QStringLiteral("Source"))) {
        DISSTREAM_TRACE(TraceAlways, << "No source supplied");
        mbValid = false;
    }
    if (!mirror.get(msTarget, QStringLiteral("Target"))) {
        DISSTREAM_TRACE(TraceAlways, << "No target supplied");
        mbValid = false;
    }
    if (!mirror.get(mbAppendSourceMachine, QStringLiteral("AppendSourceMachine"))) {
        DISSTREAM_TRACE(TraceAlways, << "No append source node name flag supplied");
        mbValid = false;
    }
    if (!mirror.get(mbSyncKeepDestFiles, QStringLiteral("SyncKeepDestFiles"))) {
        DISSTREAM_TRACE(TraceAlways, << "No keep destination files flag supplied");
        mbValid = false;
    }
    if (!mirror.get(mbSyncToLatest, QStringLiteral("SyncToLatest"))) {
        DISSTREAM_TRACE(TraceAlways, << "No keep newest file flag supplied");
        mbValid = false;
    }
    mirror.get(mbSecurityOverride, QStringLiteral("SecurityOverride"));
    if (mbSecurityOverride) {
        mirror.get(msSecurityUser, QStringLiteral("SecurityUser"));
        mirror.get(msSecurityGroup, QStringLiteral("SecurityGroup"));
        mirror.get(muiSecurityUMask, QStringLiteral("SecurityUMask"));
    }
    if (mbValid)
        msSourceKey = msSource.toLower();
}

QString MirrorStream::name() const { return streamName("mirror-"); }

// ---- RepositoryStream -----------------------------------------------------

RepositoryStream::RepositoryStream(unsigned ruleSetId, DisPolicyTable const& policies, XmlList const& stanza)
    : ReplayStream(ruleSetId, policies, stanza), mbIndexSnapshots(true), mbDedupSnapshots(true),
      mbDedupVersions(true)
{
    DISSTREAM_TRACE(TraceDebug, << "Constructor" << tracedSize(stanza));
    XmlList repository;
    if (!getList(stanza, "Repository", repository)) {
        DISSTREAM_TRACE(TraceAlways, << "No repository stream supplied");
        mbValid = false;
        return;
    }
    loadDestinationFlags(repository);
    if (repository.get(mbIndexSnapshots, QStringLiteral("IndexSnapshots")))
        DISSTREAM_TRACE(TraceVerbose, << "Index Snapshots set to" << mbIndexSnapshots);
    if (repository.get(mbDedupSnapshots, QStringLiteral("DedupSnapshots")))
        DISSTREAM_TRACE(TraceVerbose, << "Dedup Snapshots set to" << mbDedupSnapshots);
    if (repository.get(mbDedupVersions, QStringLiteral("DedupVersions")))
        DISSTREAM_TRACE(TraceVerbose, << "Dedup Versions set to" << mbDedupVersions);
    XmlList excludes;
    if (getList(repository, "DedupExcludeList", excludes)) {
        for (XmlListIterator item = excludes.first(QStringLiteral("DedupExcludeFile")); !item.isNull();
             item.next(QStringLiteral("DedupExcludeFile"))) {
            QString file;
            if (excludes.get(file, item) && !file.isEmpty())
                mtDedupExcludeFiles.append(file);
        }
    }
    if (!repository.get(msStoreName, QStringLiteral("StoreName")) || msStoreName.isEmpty()) {
        DISSTREAM_TRACE(TraceAlways, << "No or invalid store name supplied");
        mbValid = false;
    }
    if (!repository.get(msTarget, QStringLiteral("Target"))) {
        DISSTREAM_TRACE(TraceAlways, << "No target supplied");
        mbValid = false;
    }
    if (mbValid)
        msSourceKey = msSource;
}

QString RepositoryStream::name() const { return streamName("repository-"); }
