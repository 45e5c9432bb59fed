/*
 * Reads a rule set's files into lookup tables and answers queries from them. reload runs loadFile
 * over the file list; loadFile passes stanzas by name to the load functions, which build policies
 * or streams, and addRules then expands the policies' ranges into single rule ids. The steps share
 * mbValid: a step that meets a defect sets it to false, the reading stops, and reload empties the
 * policy, rule and machine-stream tables. Policies have to be loaded before the streams that refer
 * to them, because streams are built from and registered in mtPolicies.
 */
#include "replication/common/disrules.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFile>

using Quarn::MachineName;
using Quarn::XmlList;
using Quarn::XmlListIterator;

#define DISRULES_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

char const* filterName(FilterTypeE filter)
{
    switch (filter) {
    case eFilterInvalid:
        return "eFilterInvalid";
    case eFilterFilesystem:
        return "eFilterFilesystem";
    case eFilterExchange:
        return "eFilterExchange";
    }
    // Reached only by a value outside the enumerators above; the result is an empty text, so
    // callers can print it without a null test.
    return "";
}

} // namespace

DisRules::DisRules()
    : muiRuleSetId(0), mbValid(false), mbFilesystemStreams(false), mbExchangeStreams(false), mbLoggingStreams(false)
{
}

DisRules::DisRules(unsigned ruleSetId) : DisRules()
{
    // The files are read in this order, with the policy rules first so that mtPolicies is filled
    // before stream stanzas are built against it. Both lists must be set before reload, which
    // reads them.
    mtFiles = QStringList{POLICY_RULES, DISPATCHER_RULES, FORWARD_RULES, REPLAY_RULES};
    // Item names that loadFile accepts. A name missing here is skipped even if loadFile has a
    // branch for it.
    mtItemNames = QStringList{QStringLiteral("ReplayStream"),   QStringLiteral("ForwardStream"),
                              QStringLiteral("ReplicationStream"), QStringLiteral("LoggingStream"),
                              QStringLiteral("SnapshotStream"), QStringLiteral("BackupStream"),
                              QStringLiteral("Policy")};
    reload(ruleSetId);
}

bool DisRules::reload(unsigned ruleSetId)
{
    DISRULES_TRACE(TraceDebug, << "IN:reload" << ruleSetId);
    mtPolicies.clear();
    mtRulePolicies.clear();
    mtMachineStreams.clear();
    muiRuleSetId = ruleSetId;
    // Starts out true and is only ever lowered by the loading steps, so one defect anywhere
    // decides the result.
    mbValid = true;
    for (QString const& file : mtFiles) {
        if (!mbValid)
            break;
        loadFile(file);
    }
    // Needs the complete policy table, so it runs after the last file. After a defect its entries
    // are dropped again just below.
    addRules();
    if (!mbValid) {
        mtPolicies.clear();
        mtRulePolicies.clear();
        mtMachineStreams.clear();
    }
    DISRULES_TRACE(TraceDebug, << "OUT:reload" << ruleSetId << "," << mbValid);
    return mbValid;
}

void DisRules::loadFile(QString const& fileName)
{
    QString const path = Quarn::FixedPath::rules(muiRuleSetId) + QLatin1Char('/') + fileName;
    // A missing file would load as an empty list: every file must be there.
    Quarn::Config config;
    // The directory is tested by itself because an empty one would turn the path into
    // "/policyrules.cfg", at the root of the file system, and the existence test would look there.
    if (Quarn::FixedPath::rules(muiRuleSetId).isEmpty() || !QFile::exists(path) || !config.load(path, QString())) {
        DISRULES_TRACE(TraceAlways, << "Rules file" << fileName << "is not valid. RuleSetId" << muiRuleSetId);
        mbValid = false;
        return;
    }
    DISRULES_TRACE(TraceDebug, << "Parse" << config.size() << "entry rules file");
    for (XmlListIterator item = config.first(); mbValid && !item.isNull(); item.next()) {
        QString const name = item.name();
        DISRULES_TRACE(TraceDebug, << "Check" << name);
        XmlList stanza;
        // The order of the tests matters: an unknown name is ignored whatever its type, while a
        // known name that is not a readable list fails the rule set. "SnapshotStream" and
        // "BackupStream" get this type check but match no branch below, so they load nothing.
        if (!mtItemNames.contains(name)) {
            DISRULES_TRACE(TraceNormal, << "Ignore unexpected config item" << name);
        } else if (item.type() != XmlList::eTypeList || !config.get(stanza, item)) {
            DISRULES_TRACE(TraceAlways, << "Unexpected/invalid config item type" << static_cast<int>(item.type())
                                        << ", expected list entry");
            mbValid = false;
        } else if (name == QLatin1String("Policy")) {
            loadPolicyStream(stanza);
        } else if (name == QLatin1String("ReplicationStream")) {
            loadReplicationStream(stanza);
        } else if (name == QLatin1String("LoggingStream")) {
            loadLoggingStream(stanza);
        } else if (name == QLatin1String("ForwardStream")) {
            loadForwardStream(stanza);
        } else if (name == QLatin1String("ReplayStream")) {
            loadReplayStream(stanza);
        }
        DISRULES_TRACE(TraceDebug, << "mbValid" << mbValid);
    }
}

void DisRules::loadPolicyStream(XmlList const& stanza)
{
    DISRULES_TRACE(TraceDebug, << "IN:loadPolicyStream" << mbValid);
    DisPolicy const policy(stanza);
    // The empty name is how the DisPolicy constructor reports a defect. A stanza without a
    // "Policy" item ends up here as well.
    if (policy.name().isEmpty()) {
        DISRULES_TRACE(TraceAlways, << "Invalid Policy stream data");
        mbValid = false;
    } else {
        addPolicy(policy);
    }
    DISRULES_TRACE(TraceDebug, << "OUT:loadPolicyStream ," << mbValid);
}

// Enters a policy under its name after checking that neither the name nor a rule id is taken.
// Since ranges in the table never overlap, their first rules differ too, which makes the policy id
// unique; registerStream and policyById rely on that when they stop at the first match.
void DisRules::addPolicy(DisPolicy const& policy)
{
    if (mtPolicies.contains(policy.name())) {
        DISRULES_TRACE(TraceAlways, << "Policy" << policy.name() << "has already been added");
        mbValid = false;
        return;
    }
    DISRULES_TRACE(TraceDebug, << "Check for rules clash");
    for (DisPolicyInfoPtr const& other : std::as_const(mtPolicies)) {
        if (!mbValid)
            break;
        // Two inclusive ranges overlap when each ends at or after the start of the other. 100-104
        // and 104-110 clash, as 104 >= 104 and 110 >= 100; 100-104 and 105-110 do not, as 104 >=
        // 105 is false.
        if (policy.lastRule() >= other->firstRule() && other->lastRule() >= policy.firstRule()) {
            DISRULES_TRACE(TraceAlways, << "Rules" << policy.firstRule() << "-" << policy.lastRule() << "for policy"
                                        << policy.name() << "conflict with Rules" << other->firstRule() << "-"
                                        << other->lastRule() << "for policy" << other->name());
            mbValid = false;
        }
    }
    if (mbValid)
        mtPolicies.insert(policy.name(), DisPolicyInfoPtr(new DisPolicyInfo(policy)));
}

// Appends the "Machine" entries of the list stored under key to nodes and notes their OS types.
// Failure is reported both by the result and through mbValid; nodes may then hold the entries read
// before the defect, so callers must not use it.
bool DisRules::getNodes(QString const& key, XmlList const& stanza, QList<Node>& nodes)
{
    XmlList list;
    if (!stanza.get(list, key)) {
        DISRULES_TRACE(TraceAlways, << "Failed to get nodes list");
        mbValid = false;
        return false;
    }
    for (XmlListIterator item = list.first(); mbValid && !item.isNull(); item.next()) {
        if (item.name() != QLatin1String("Machine")) {
            DISRULES_TRACE(TraceNormal, << "Ignore unexpected machime item" << item.name());
            continue;
        }
        if (item.type() != XmlList::eTypeList) {
            DISRULES_TRACE(TraceAlways, << "Unexpected/invalid node item type" << static_cast<int>(item.type())
                                        << ", expected list");
            mbValid = false;
            break;
        }
        XmlList entry;
        if (!list.get(entry, item)) {
            DISRULES_TRACE(TraceAlways, << "Failed to get node entry");
            mbValid = false;
            break;
        }
        QString name;
        unsigned osType = 0;
        entry.get(name, QStringLiteral("Name"));
        entry.get(osType, QStringLiteral("OsType"));
        DISRULES_TRACE(TraceVerbose, << "Stream uses node" << name << "OS type" << osType);
        MachineName const machine(name);
        // The first mention of a machine fixes its OS type for later node lists as well, because
        // the table outlives this call. If one stanza gives a machine type 1 and another gives it
        // type 2, the second one fails the rule set.
        auto const known = mtMachineOsTypes.constFind(machine);
        if (known == mtMachineOsTypes.constEnd()) {
            mtMachineOsTypes.insert(machine, osType);
        } else if (*known != osType) {
            DISRULES_TRACE(TraceAlways, << "Conflicting OS types for" << name);
            mbValid = false;
            break;
        }
        nodes.append(Node{machine, osType});
    }
    // A list holding nothing but ignored items counts as empty, and a stream without machines is a
    // defect.
    if (mbValid && nodes.isEmpty()) {
        DISRULES_TRACE(TraceAlways, << "No node names supplied");
        mbValid = false;
    }
    return mbValid;
}

// Tells the policies which streams carry them, which sets the flags that localPolicyList later
// tests. A policy id without an entry in mtPolicies is passed over silently.
void DisRules::registerStream(DisStreamPtr const& stream)
{
    for (unsigned policyId : stream->policyIds()) {
        for (DisPolicyInfoPtr const& policy : std::as_const(mtPolicies)) {
            if (policy->id() == policyId) {
                policy->addStream(stream);
                break;
            }
        }
    }
}

// Builds one replication stream and files it under its target machines. The node list is read
// first, so a bad list ends the work before a stream is created or registered.
void DisRules::loadReplicationStream(XmlList const& stanza)
{
    QList<Node> targets;
    if (!getNodes(QStringLiteral("TargetMachines"), stanza, targets))
        return;
    DisStreamPtr const stream(new ReplicationStream(muiRuleSetId, mtPolicies, stanza));
    if (!stream->isValid()) {
        DISRULES_TRACE(TraceAlways, << "Invalid replication stream data");
        mbValid = false;
        return;
    }
    registerStream(stream);
    if (mbValid)
        DISRULES_TRACE(TraceDebug, << "Validated Replication Stream");
    // Streams with another dispatch kind are still registered and indexed, but do not affect the
    // two flags. A filter type other than eFilterFilesystem counts as exchange.
    if (stream->dispatchKind() == eDispatchContinuous) {
        if (stream->filterType() == eFilterFilesystem)
            mbFilesystemStreams = true;
        else
            mbExchangeStreams = true;
    }
    // operator[] creates an empty list for a machine seen for the first time. The targets share
    // one stream object through the pointer.
    for (Node const& node : std::as_const(targets))
        mtMachineStreams[node.moMachine].append(stream);
}

// Works like loadReplicationStream, except that the stream is not registered with its policies and
// sets the filter flags whatever its dispatch kind.
void DisRules::loadLoggingStream(XmlList const& stanza)
{
    DISRULES_TRACE(TraceDebug, << "IN:loadLoggingStream");
    QList<Node> targets;
    if (!getNodes(QStringLiteral("TargetMachines"), stanza, targets))
        return;
    DisStreamPtr const stream(new LoggingStream(muiRuleSetId, mtPolicies, stanza));
    if (!stream->isValid()) {
        DISRULES_TRACE(TraceAlways, << "Invalid logging stream data");
        mbValid = false;
        return;
    }
    if (stream->filterType() == eFilterFilesystem)
        mbFilesystemStreams = true;
    else
        mbExchangeStreams = true;
    for (Node const& node : std::as_const(targets))
        mtMachineStreams[node.moMachine].append(stream);
    mbLoggingStreams = true;
}

// Files the stream under its source machines, while the single target goes into the stream itself.
// Asking streamList for the target therefore does not find this stream.
void DisRules::loadForwardStream(XmlList const& stanza)
{
    QList<Node> sources;
    if (!getNodes(QStringLiteral("SourceMachines"), stanza, sources))
        return;
    QList<Node> targets;
    if (!getNodes(QStringLiteral("TargetMachines"), stanza, targets))
        return;
    // A different number of targets skips the stanza but leaves the rule set valid, unlike the
    // other early exits here, where getNodes or the stream check has lowered mbValid.
    if (targets.size() != 1) {
        DISRULES_TRACE(TraceNormal, << "Must have single target node");
        return;
    }
    DisStreamPtr const stream(new ForwardStream(muiRuleSetId, mtPolicies, targets.first().moMachine, stanza));
    if (!stream->isValid()) {
        DISRULES_TRACE(TraceAlways, << "Invalid forward stream data");
        mbValid = false;
        return;
    }
    DISRULES_TRACE(TraceDebug, << "Validated Forward Stream");
    for (Node const& node : std::as_const(sources))
        mtMachineStreams[node.moMachine].append(stream);
}

// Looks for the first list item named "Mirror" or "Repository" to choose the kind of stream, then
// passes on the whole stanza rather than that item. If both are present, the earlier one wins and
// the other is not loaded.
void DisRules::loadReplayStream(XmlList const& stanza)
{
    for (XmlListIterator item = stanza.first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        if (item.name() == QLatin1String("Mirror")) {
            loadMirrorStream(stanza);
            return;
        }
        if (item.name() == QLatin1String("Repository")) {
            loadRepositoryStream(stanza);
            return;
        }
    }
    DISRULES_TRACE(TraceAlways, << "No Mirror or Repository stream supplied");
    mbValid = false;
}

void DisRules::loadMirrorStream(XmlList const& stanza)
{
    DISRULES_TRACE(TraceDebug, << "IN:loadMirrorStream");
    ReplayStreamPtr const stream(new MirrorStream(muiRuleSetId, mtPolicies, stanza));
    if (!stream->isValid()) {
        DISRULES_TRACE(TraceAlways, << "Invalid mirror stream data");
        mbValid = false;
    } else {
        // The policies learn of the stream here, which marks them as mirrored and replayed.
        registerStream(stream);
        // Must come before the append below: the check walks the machine's existing streams and
        // would otherwise meet the new one and warn about its own target.
        if (validateReplayStream(stream)) {
            DISRULES_TRACE(TraceDebug, << "Validated Mirror Stream");
            QList<DisStreamPtr>& streams = mtMachineStreams[stream->sourceMachine()];
            streams.append(stream);
            DISRULES_TRACE(TraceDebug, << stream->sourceMachine().fullName() << "now has" << streams.size()
                                       << "streams");
        }
    }
    DISRULES_TRACE(TraceDebug, << "OUT:loadMirrorStream ," << mbValid);
}

// Follows the same steps as loadMirrorStream with a RepositoryStream; in the policies this sets
// the replayed flag but not the mirrored one.
void DisRules::loadRepositoryStream(XmlList const& stanza)
{
    DISRULES_TRACE(TraceDebug, << "IN:loadRepositoryStream");
    ReplayStreamPtr const stream(new RepositoryStream(muiRuleSetId, mtPolicies, stanza));
    if (!stream->isValid()) {
        DISRULES_TRACE(TraceAlways, << "Invalid Repository stream data");
        mbValid = false;
    } else {
        registerStream(stream);
        if (validateReplayStream(stream)) {
            DISRULES_TRACE(TraceDebug, << "Validated Repository Stream");
            DISRULES_TRACE(TraceDebug, << "Add stream for" << stream->sourceMachine().fullName());
            QList<DisStreamPtr>& streams = mtMachineStreams[stream->sourceMachine()];
            streams.append(stream);
            DISRULES_TRACE(TraceDebug, << stream->sourceMachine().fullName() << "now has" << streams.size()
                                       << "streams");
        }
    }
    DISRULES_TRACE(TraceDebug, << "OUT:loadRepositoryStream ," << mbValid);
}

// Compares a new replay stream with those of the same type on its source machine, then enters it
// by replay id. A shared target only causes a warning; the result is just the current mbValid. A
// stream with a replay id already in the table replaces the earlier one there.
bool DisRules::validateReplayStream(ReplayStreamPtr const& stream)
{
    MachineName const& machine = stream->sourceMachine();
    DISRULES_TRACE(TraceDebug, << "Check" << machine.fullName());
    // value() returns a copy and, unlike operator[], adds no empty entry for a machine without
    // streams, which would otherwise show up in machineList.
    for (DisStreamPtr const& existing : mtMachineStreams.value(machine)) {
        if (existing->type() != stream->type())
            continue;
        DISRULES_TRACE(TraceDebug, << "Check" << stream->target());
        if (existing->target() == stream->target())
            DISRULES_TRACE(TraceAlways, << "Warning: Store" << stream->storeName() << "and store"
                                        << existing->storeName() << "have the same target" << stream->target()
                                        << "on node" << machine.fullName());
    }
    DISRULES_TRACE(TraceDebug, << "Checked existing streams");
    if (mbValid)
        mtReplayStreams.insert(stream->replayId(), stream);
    DISRULES_TRACE(TraceDebug, << "OUT:validateReplayStream" << mbValid);
    return mbValid;
}

// Gives each rule id its own entry, so that lookupPolicy needs no range search. A policy with
// rules 100-104 has id 100 and yields five entries, all mapping to 100. As ranges do not overlap,
// no insert replaces another policy's entry.
void DisRules::addRules()
{
    for (DisPolicyInfoPtr const& policy : std::as_const(mtPolicies)) {
        DISRULES_TRACE(TraceVerbose, << "Add rules for policy" << policy->name() << "id" << policy->id());
        // Counted in 64 bits, so that a range ending at the last rule id ends.
        for (quint64 rule = policy->firstRule(); rule <= policy->lastRule(); ++rule) {
            DISRULES_TRACE(TraceDebug, << "Rule" << static_cast<unsigned>(rule) << "has policy id" << policy->id());
            mtRulePolicies.insert(static_cast<unsigned>(rule), policy->id());
        }
    }
}

// Gives an empty list for a machine without streams. The caller gets its own list, but the stream
// objects in it are shared.
QList<DisStreamPtr> DisRules::streamList(MachineName const& machine) const
{
    DISRULES_TRACE(TraceDebug, << "IN:streamList" << machine.fullName());
    QList<DisStreamPtr> const streams = mtMachineStreams.value(machine);
    DISRULES_TRACE(TraceDebug, << "Found" << streams.size() << "streams for" << machine.fullName());
    DISRULES_TRACE(TraceDebug, << "OUT:streamList" << machine.fullName() << "," << streams.size());
    return streams;
}

// Lists machines in no particular order: the targets of replication and logging streams and the
// sources of forward and replay streams.
QList<MachineName> DisRules::machineList() const { return mtMachineStreams.keys(); }

// The pointer is null for an unknown replay id.
ReplayStreamPtr DisRules::replayStream(unsigned replayId) const { return mtReplayStreams.value(replayId); }

// Finds this rule set's counterpart of a stream, which may come from elsewhere, by source machine,
// type and replay id. Null means there is none.
ReplayStreamPtr DisRules::findReplayStream(ReplayStream const& stream) const
{
    for (DisStreamPtr const& candidate : mtMachineStreams.value(stream.sourceMachine())) {
        if (candidate->type() != stream.type())
            continue;
        // The machine table holds base pointers, so the cast is needed to reach replayId; it gives
        // null for an object of another class.
        ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(candidate);
        if (replay && replay->replayId() == stream.replayId())
            return replay;
    }
    return ReplayStreamPtr();
}

DisPolicyInfoPtr DisRules::policy(QString const& name) const { return mtPolicies.value(name); }

// The table is keyed by name, so an id takes a linear search. Null means no such policy.
DisPolicyInfoPtr DisRules::policyById(unsigned policyId) const
{
    for (DisPolicyInfoPtr const& policy : mtPolicies) {
        if (policy->id() == policyId)
            return policy;
    }
    return DisPolicyInfoPtr();
}

unsigned DisRules::lookupPolicy(unsigned ruleId) const
{
    // 0 can stand for "no policy" because a first rule of 0 is refused when the stanza is parsed,
    // so no policy has that id.
    unsigned const policyId = mtRulePolicies.value(ruleId, 0);
    DISRULES_TRACE(TraceDebug, << "lookupPolicy" << ruleId << "returns" << policyId);
    return policyId;
}

// An unknown policy id gives eCommsJournaled, the same mode a policy has when its stanza names
// none. The result alone does not tell the two cases apart.
CommsModeE DisRules::policyCommsMode(unsigned policyId) const
{
    DisPolicyInfoPtr const policy = policyById(policyId);
    CommsModeE const mode = policy ? policy->commsMode() : eCommsJournaled;
    if (policy)
        DISRULES_TRACE(TraceDebug, << "policyCommsMode found policy" << policyId);
    else
        DISRULES_TRACE(TraceAlways, << "Failed to find policy" << policyId);
    DISRULES_TRACE(TraceDebug, << "OUT:policyCommsMode" << policyId << static_cast<int>(mode) << bool(policy));
    return mode;
}

// Lists the ids of policies that have a replication stream and match both filters. eCommsAny and
// eFilterInvalid act as wildcards: eCommsSync with eFilterInvalid gives the replicated sync
// policies of both filter types. The order follows the hash and is not sorted.
QList<unsigned> DisRules::localPolicyList(CommsModeE mode, FilterTypeE filter) const
{
    DISRULES_TRACE(TraceDebug, << "IN::localPolicyList" << static_cast<int>(mode) << filterName(filter));
    QList<unsigned> ids;
    for (DisPolicyInfoPtr const& policy : mtPolicies) {
        DISRULES_TRACE(TraceDebug, << "Consider policy id" << policy->id() << "comms mode"
                                   << static_cast<int>(policy->commsMode()) << "replicated" << policy->replicated());
        if (!policy->replicated())
            continue;
        if (mode != eCommsAny && policy->commsMode() != mode)
            continue;
        if (filter != eFilterInvalid && policy->filterType() != filter)
            continue;
        DISRULES_TRACE(TraceDebug, << "add policy" << policy->id());
        ids.append(policy->id());
    }
    return ids;
}

// Unlike localPolicyList, this also includes policies without a replication stream.
QList<unsigned> DisRules::policyList(CommsModeE mode) const
{
    QList<unsigned> ids;
    for (DisPolicyInfoPtr const& policy : mtPolicies) {
        if (mode == eCommsAny || policy->commsMode() == mode)
            ids.append(policy->id());
    }
    return ids;
}

// 0 is the answer for a machine that no node list has named.
unsigned DisRules::osType(MachineName const& machine) const { return mtMachineOsTypes.value(machine, 0); }
