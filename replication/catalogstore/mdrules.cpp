#include "replication/catalogstore/mdrules.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <boost/make_shared.hpp>

#include <algorithm>

#define MDRULES_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

std::size_t qHash(MdCloudKey const& key, std::size_t seed)
{
    return qHashMulti(seed, key.muiReplayId, key.moLocation);
}

// ---- MdRules::CloudInfo ----------------------------------------------------

MdRules::CloudInfo::CloudInfo(CloudDestination const& entry, DisRulesPtr const& rules)
    : msCloud(entry.msProvider), msStoreName(entry.msCloudStore), mbValid(false)
{
    // The cloud item may hold account settings: its texts show as lengths.
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::CloudInfo::CloudInfo" << "CloudStorage:" << entry.moDetails);
    Quarn::XmlList address;
    if (!entry.moDetails.get(address, QStringLiteral("Address"))) {
        MDRULES_TRACE(TraceAlways, << "Failed to get cloud address information");
        return;
    }
    if (!address.get(msApplication, QStringLiteral("Application"))) {
        MDRULES_TRACE(TraceAlways, << "Failed to get cloud application name");
        return;
    }
    loadDataOps(entry.mtPolicies, mtRules, mtSnapshots, rules);
    mbValid = !entry.mtPolicies.isEmpty();
}

// ---- MdRules -----------------------------------------------------------------

MdRules::MdRules() : muiRuleSetId(0), mbLoaded(true), mbResetNeeded(false)
{
}

MdRules::MdRules(unsigned ruleSetId) : MdRules()
{
    bool newRules = false;
    mbLoaded = loadRules(ruleSetId, newRules);
}

MdRules::~MdRules() = default;

QList<PolicySelection> const& MdRules::mdsPolicies(ReplayStreamPtr const& stream) const
{
    return stream->mdsPolicies();
}

bool MdRules::loadRules(unsigned ruleSetId, bool& newRules)
{
    MDRULES_TRACE(TraceDebug, << "loadRules, ruleset: " << ruleSetId);
    if (ruleSetId == 0) {
        MDRULES_TRACE(TraceAlways, << "Invalid ruleset id: " << ruleSetId);
        return false;
    }
    if (mbResetNeeded) {
        reset(ruleSetId);
    } else if (ruleSetId == muiRuleSetId && mpoRules) {
        MDRULES_TRACE(TraceDebug, << "Current ruleset matches");
        return true;
    } else if (mtRuleSets.contains(ruleSetId)) {
        MDRULES_TRACE(TraceVerbose, << "Already have ruleset " << ruleSetId);
        muiRuleSetId = ruleSetId;
        mpoRules = mtRuleSets.value(ruleSetId);
        if (mpoRules)
            return true;
        MDRULES_TRACE(TraceAlways, << "Invalid rules stored for ruleset " << ruleSetId);
        reset(ruleSetId);
    }
    MDRULES_TRACE(TraceTesting, << "Got previously unseen rules");
    DisRulesPtr const rules = boost::make_shared<DisRules>(ruleSetId);
    if (!rules->isValid()) {
        MDRULES_TRACE(TraceAlways, << "Failed to create rules for ruleset: " << ruleSetId);
        return false;
    }
    muiRuleSetId = ruleSetId;
    mpoRules = rules;
    mtRuleSets.insert(ruleSetId, rules);
    newRules = true;
    mbLoaded = true;
    return true;
}

void MdRules::reset(unsigned ruleSetId)
{
    MDRULES_TRACE(TraceAlways, << "IN:" << "MdRules::reset" << "forcibly reset to ruleset" << ruleSetId);
    muiRuleSetId = ruleSetId;
    mpoRules.reset();
    mtRuleSets.clear();
    mtRuleTable.clear();
    mtLoadedReplays.clear();
    mtLoadedReplayRulesets.clear();
    mtSnapshotTable.clear();
    mtCloudTable.clear();
    mtLocations.clear();
    mtCloudRules.clear();
    mbLoaded = false;
    mbResetNeeded = false;
}

bool MdRules::loadMachine(unsigned replayId, bool forceReload)
{
    MDRULES_TRACE(TraceDebug, << "loadMachine for replay id:" << replayId << "force reload: " << forceReload);
    if (muiRuleSetId == 0 || !mpoRules) {
        MDRULES_TRACE(TraceAlways, << "Unable to load machine rules for replay id" << replayId
                                   << ", invalid ruleset id");
        return false;
    }
    if (!forceReload && mtLoadedReplayRulesets.contains(replayId, muiRuleSetId)) {
        MDRULES_TRACE(TraceVerbose, << "machine rules already loaded, replay id:" << replayId << "ruleset"
                                    << muiRuleSetId);
        return true;
    }
    ReplayStreamPtr const stream = mpoRules->replayStream(replayId);
    if (!stream) {
        MDRULES_TRACE(TraceAlways, << "Failed to get replay stream in loadRules, replayId" << replayId << "ruleSet"
                                   << muiRuleSetId);
        return false;
    }
    if (stream->type() != DisStream::eRepository) {
        MDRULES_TRACE(TraceAlways, << "Expected a repository replay stream, replay id " << replayId << "ruleSet"
                                   << muiRuleSetId);
        return false;
    }
    loadDataOps(mdsPolicies(stream), mtRuleTable, mtSnapshotTable, mpoRules);
    QString const machine = stream->sourceMachine().fullName();
    MDRULES_TRACE(TraceDebug, << "Mapped data ops for replay id " << replayId << "machine name, " << machine);
    mtLoadedReplays.insert(replayId, machine);
    mtLoadedReplayRulesets.insert(replayId, muiRuleSetId);
    MDRULES_TRACE(TraceDebug, << "LoadedReplays, added" << "replay id:" << replayId << "source machine:" << machine
                              << ", now has" << static_cast<unsigned>(mtLoadedReplays.size()) << "entries");
    MDRULES_TRACE(TraceDebug, << "LoadedReplayRulesets, added" << "replay id:" << replayId << "ruleset:"
                              << muiRuleSetId);
    return loadClouds(stream, replayId);
}

void MdRules::loadDataOps(QList<PolicySelection> const& policies, MdRuleTable& ruleTable,
                          MdSnapshotTable& snapshotTable, DisRulesPtr const& rules)
{
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::loadDataOps" << "Policy->dataOps list length:"
                              << static_cast<unsigned>(policies.size()));
    if (!rules)
        return;
    for (PolicySelection const& entry : policies) {
        MDRULES_TRACE(TraceDebug, << "Policy" << entry.msPolicy);
        DisPolicyInfoPtr const policy = rules->policy(entry.msPolicy);
        // Names of the catalogue and cloud lists are not checked when the
        // rules are read: an unknown one maps nothing.
        if (!policy) {
            MDRULES_TRACE(TraceAlways, << "Unknown policy" << entry.msPolicy);
            continue;
        }
        unsigned const first = policy->firstRule();
        unsigned const last = policy->lastRule();
        if (!entry.mtDataOps.isEmpty()) {
            for (unsigned rule = first; rule <= last && rule >= first; ++rule) {
                MDRULES_TRACE(TraceDebug, << "Delete rule" << rule << "from rule id hash");
                ruleTable.remove(rule);
            }
        }
        for (unsigned const operationId : entry.mtDataOps) {
            DisDataOpPtr const operation = policy->dataOp(operationId);
            if (!operation)
                continue;
            char const* mapping = nullptr;
            switch (operation->type()) {
            case DisDataOp::eInvalid:
                MDRULES_TRACE(TraceDebug, << "eInvalid data op");
                break;
            case DisDataOp::eReplicate:
                MDRULES_TRACE(TraceDebug, << "eReplicate data op");
                mapping = "replicate";
                break;
            case DisDataOp::eVersion:
                MDRULES_TRACE(TraceDebug, << "eVersion data op");
                mapping = "version";
                break;
            case DisDataOp::eIndex:
                MDRULES_TRACE(TraceDebug, << "eIndex data op");
                mapping = "index";
                break;
            case DisDataOp::eClassificationTag:
                MDRULES_TRACE(TraceDebug, << "eClassificationTag data op");
                mapping = "classify";
                break;
            case DisDataOp::eCdp:
            case DisDataOp::eBackup:
                MDRULES_TRACE(TraceDebug, << (operation->type() == DisDataOp::eCdp ? "eCdp data op, "
                                                                                    : "eBackup data op, ")
                                          << "Policy" << policy->id()
                                          << (operation->type() == DisDataOp::eCdp ? "Cdp DataOp" : "Backup DataOp")
                                          << operationId);
                snapshotTable[policy->id()].insert(operationId, operation);
                break;
            case DisDataOp::eBlock:
                MDRULES_TRACE(TraceDebug, << "eBlock data op - not handled in mdstore");
                break;
            case DisDataOp::eTrack:
                MDRULES_TRACE(TraceDebug, << "eTrack data op - not handled in mdstore");
                break;
            case DisDataOp::eShred:
                MDRULES_TRACE(TraceDebug, << "eShred data op");
                break;
            default:
                MDRULES_TRACE(TraceDebug, << "unknown data op: " << operation->type());
                break;
            }
            if (mapping == nullptr)
                continue;
            for (unsigned rule = first; rule <= last && rule >= first; ++rule) {
                MDRULES_TRACE(TraceDebug, << "Rule " << rule << " maps to " << mapping);
                ruleTable.insert(rule, operation);
            }
        }
    }
}

bool MdRules::loadClouds(ReplayStreamPtr const& stream, unsigned replayId)
{
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::loadClouds" << "replay id:" << replayId);
    mtCloudTable.remove(replayId);
    mtLocations.remove(replayId);
    QList<CloudDestination> const& entries = stream->clouds();
    if (entries.isEmpty()) {
        MDRULES_TRACE(TraceDebug, << "No clouds");
        return true;
    }
    MDRULES_TRACE(TraceDebug, << "Replay id:" << replayId << "Forwarding events to"
                              << static_cast<unsigned>(entries.size()) << "clouds");
    for (CloudDestination const& entry : entries) {
        CloudInfo const info(entry, mpoRules);
        if (info.isValid())
            mtCloudRules.remove(MdCloudKey{replayId, info.location()});
        else
            MDRULES_TRACE(TraceAlways, << "Faled to create cloud information for" << "cloud" << entry.msProvider
                                       << "store" << entry.msCloudStore);
    }
    bool loaded = false;
    for (CloudDestination const& entry : entries) {
        CloudInfo const info(entry, mpoRules);
        if (!info.isValid()) {
            MDRULES_TRACE(TraceAlways, << "Faled to create cloud information for" << "cloud" << entry.msProvider
                                       << "store" << entry.msCloudStore);
            continue;
        }
        CloudLocation const location = info.location();
        mtCloudTable.insert(replayId, info);
        QList<CloudLocation>& locations = mtLocations[replayId];
        if (!locations.contains(location))
            locations.append(location);
        MdRuleTable& table = mtCloudRules[MdCloudKey{replayId, location}];
        table.unite(info.ruleTable());
        loaded = true;
    }
    return loaded;
}

bool MdRules::ruleToDataOps(DisDataOpList& out, unsigned ruleId) const
{
    if (!mtRuleTable.contains(ruleId)) {
        MDRULES_TRACE(TraceAlways, << "No entry for rule id " << ruleId);
        return false;
    }
    out = mtRuleTable.values(ruleId);
    // The multi-hash gives the latest first: the policy's order is kept.
    std::reverse(out.begin(), out.end());
    return true;
}

bool MdRules::policyNameForRule(QString& name, unsigned ruleId)
{
    if (!mtRuleTable.contains(ruleId) || !mpoRules) {
        MDRULES_TRACE(TraceAlways, << "No entry for rule id " << ruleId);
        mbResetNeeded = true;
        return false;
    }
    unsigned const policyId = mpoRules->lookupPolicy(ruleId);
    DisPolicyInfoPtr const policy = mpoRules->policyById(policyId);
    if (!policy)
        return false;
    name = policy->name();
    MDRULES_TRACE(TraceDebug, << "Got policy name " << name << "from policy id" << policyId << "rule id" << ruleId);
    return true;
}

bool MdRules::policyName(QString& name, unsigned policyId) const
{
    if (policyId != 0 && mpoRules) {
        DisPolicyInfoPtr const policy = mpoRules->policyById(policyId);
        name = policy ? policy->name() : QString();
    }
    MDRULES_TRACE(TraceDebug, << "Got policy name " << name << "from policy id" << policyId);
    return !name.isEmpty();
}

bool MdRules::snapshotDataOp(DisDataOpPtr& out, int& kind, unsigned policyId, unsigned operationId)
{
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::snapshotDataOp" << "policy id " << policyId << "op id "
                              << operationId);
    auto const policy = mtSnapshotTable.constFind(policyId);
    if (policy == mtSnapshotTable.constEnd()) {
        MDRULES_TRACE(TraceAlways, << "No backup data op pointer for policy id" << policyId);
        mbResetNeeded = true;
        return false;
    }
    auto const operation = policy->constFind(operationId);
    if (operation == policy->constEnd() || !*operation) {
        MDRULES_TRACE(TraceAlways, << "No data op pointer for op id " << operationId);
        mbResetNeeded = true;
        return false;
    }
    out = *operation;
    kind = out->type();
    return true;
}

int MdRules::snapshotDataOpType(unsigned policyId, unsigned operationId)
{
    DisDataOpPtr operation;
    int kind = DisDataOp::eInvalid;
    if (!snapshotDataOp(operation, kind, policyId, operationId)) {
        MDRULES_TRACE(TraceAlways, << "Failed to get snapshot data op, " << "policy id " << policyId << " op id "
                                   << operationId);
        return DisDataOp::eInvalid;
    }
    return kind;
}

QString MdRules::sourceMachine(unsigned replayId) const
{
    return mtLoadedReplays.value(replayId);
}

ReplayStreamPtr MdRules::repositoryStream(unsigned replayId) const
{
    if (!mpoRules)
        return ReplayStreamPtr();
    ReplayStreamPtr const stream = mpoRules->replayStream(replayId);
    if (!stream || stream->type() != DisStream::eRepository)
        return ReplayStreamPtr();
    return stream;
}

QString MdRules::storeName(unsigned replayId) const
{
    ReplayStreamPtr const stream = repositoryStream(replayId);
    QString const name = stream ? stream->storeName() : QString();
    MDRULES_TRACE(TraceDebug, << "Store name" << name);
    return name;
}

unsigned MdRules::osType(unsigned replayId) const
{
    ReplayStreamPtr const stream = repositoryStream(replayId);
    unsigned const type = stream ? stream->sourceOsType() : 0;
    MDRULES_TRACE(TraceDebug, << "os type" << type);
    return type;
}

unsigned MdRules::filterType(unsigned replayId) const
{
    ReplayStreamPtr const stream = repositoryStream(replayId);
    return stream ? static_cast<unsigned>(stream->filterType()) : 0;
}

void MdRules::replayToPolicies(QList<unsigned>& out, unsigned replayId) const
{
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::replayToPolicies" << "replay:" << replayId);
    ReplayStreamPtr const stream = repositoryStream(replayId);
    unsigned count = 0;
    if (stream) {
        for (PolicySelection const& entry : mdsPolicies(stream)) {
            DisPolicyInfoPtr const policy = mpoRules->policy(entry.msPolicy);
            if (!policy)
                continue;
            out.append(policy->id());
            ++count;
        }
    }
    MDRULES_TRACE(TraceDebug, << "OUT:" << "MdRules::replayToPolicies" << count << "policies in replay id"
                              << replayId);
}

QList<CloudLocation> MdRules::cloudLocations(unsigned replayId) const
{
    MDRULES_TRACE(TraceDebug, << "IN:" << "MdRules::cloudLocations");
    return mtLocations.value(replayId);
}

QList<MdRules::CloudInfo> MdRules::clouds(unsigned replayId) const
{
    QList<CloudInfo> targets = mtCloudTable.values(replayId);
    std::reverse(targets.begin(), targets.end());
    return targets;
}

bool MdRules::cloudRuleToDataOps(DisDataOpList& out, unsigned ruleId, unsigned replayId,
                                 CloudLocation const& location)
{
    auto const entry = mtCloudRules.constFind(MdCloudKey{replayId, location});
    if (entry == mtCloudRules.constEnd() || entry->isEmpty()) {
        MDRULES_TRACE(TraceAlways, << "No rule to data op hash for replay id" << replayId << "cloud key"
                                   << location.key());
        mbResetNeeded = true;
        return false;
    }
    out = entry->values(ruleId);
    std::reverse(out.begin(), out.end());
    return true;
}
