#include "replication/distributor/rules.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFileInfo>

#include <boost/pointer_cast.hpp>

#define RULES_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// Keyword set of the filter-rules files the driver reads.
int const FILTER_KEYWORD_SET = 3;

Quarn::MachineName thisMachine()
{
    return Quarn::Context::address().machine();
}

char const* filterTypeName(int filterType)
{
    switch (filterType) {
    case eFilterFilesystem:
        return "Filesystem";
    case eFilterExchange:
        return "Exchange";
    default:
        return "Invalid";
    }
}

void appendOnce(QList<int>& list, QList<unsigned> const& values)
{
    for (unsigned const value : values) {
        if (!list.contains(static_cast<int>(value)))
            list.append(static_cast<int>(value));
    }
}

bool listsPolicy(DisStreamPtr const& stream, int policyId)
{
    return policyId >= 0 && stream->policyIds().lastIndexOf(static_cast<unsigned>(policyId)) >= 0;
}

} // namespace

Rules::Rules() : moFilterRules(QLatin1Char('/')) {}

Rules::Rules(int ruleSetId) : DisRules(static_cast<unsigned>(ruleSetId)), moFilterRules(QLatin1Char('/'))
{
    findSourcesAndTargets();
    loadFilterRules(ruleSetId);
}

void Rules::findSourcesAndTargets()
{
    RULES_TRACE(TraceNormal, << "Get source and target nodes");
    Quarn::MachineName const self = thisMachine();
    for (Quarn::MachineName const& node : machineList()) {
        for (DisStreamPtr const& stream : streamList(node)) {
            switch (stream->type()) {
            case DisStream::eReplication: {
                auto const replication = boost::dynamic_pointer_cast<ReplicationStream>(stream);
                if (replication && node != self)
                    addDestination(node, stream, replication->networkCompression(), replication->scheduleFile());
                break;
            }
            case DisStream::eForward: {
                auto const forward = boost::dynamic_pointer_cast<ForwardStream>(stream);
                if (forward && forward->targetNode() != self)
                    addDestination(forward->targetNode(), stream, forward->networkCompression(),
                                   forward->scheduleFile());
                break;
            }
            case DisStream::eMirror:
                addReplayPolicies(node, stream, true);
                break;
            case DisStream::eRepository:
                addReplayPolicies(node, stream, false);
                break;
            default:
                break;
            }
        }
    }
    RULES_TRACE(TraceNormal, << "Destination Routes ..." << static_cast<int>(mtDestinations.size()));
    for (Destination const& destination : mtDestinations) {
        RULES_TRACE(TraceNormal, << "  " << destination.moNode.fullName() << filterTypeName(destination.miFilterType)
                                 << "schedule" << destination.msSchedule << "compression"
                                 << destination.mbCompression << "policies"
                                 << static_cast<int>(destination.mtPolicies.size()));
    }
    RULES_TRACE(TraceNormal, << "Sources for replay ..." << static_cast<int>(mtReplaySources.size()));
    for (ReplaySource const& source : mtReplaySources) {
        RULES_TRACE(TraceNormal, << "  " << source.moSource.fullName() << filterTypeName(source.miFilterType)
                                 << "mirror policies" << static_cast<int>(source.mtMirrorPolicies.size())
                                 << "repository policies" << static_cast<int>(source.mtRepositoryPolicies.size()));
    }
}

void Rules::addDestination(Quarn::MachineName const& node, DisStreamPtr const& stream, bool compression,
                           QString const& schedule)
{
    int const filterType = static_cast<int>(stream->filterType());
    Destination* found = nullptr;
    for (Destination& destination : mtDestinations) {
        if (destination.moNode == node && destination.msSchedule == schedule &&
            destination.miFilterType == filterType) {
            found = &destination;
            break;
        }
    }
    if (found == nullptr) {
        RULES_TRACE(TraceNormal, << "add" << node.fullName() << filterTypeName(filterType) << schedule
                                 << "to destination list");
        mtDestinations.append(Destination{node, filterType, compression, schedule, QList<int>()});
        found = &mtDestinations.last();
    }
    appendOnce(found->mtPolicies, stream->policyIds());
}

void Rules::addReplayPolicies(Quarn::MachineName const& source, DisStreamPtr const& stream, bool mirror)
{
    int const filterType = static_cast<int>(stream->filterType());
    ReplaySource* found = nullptr;
    for (ReplaySource& replay : mtReplaySources) {
        if (replay.moSource == source && replay.miFilterType == filterType) {
            found = &replay;
            break;
        }
    }
    if (found == nullptr) {
        mtReplaySources.append(ReplaySource{source, filterType, QList<int>(), QList<int>()});
        found = &mtReplaySources.last();
    }
    for (unsigned const policy : stream->policyIds()) {
        RULES_TRACE(TraceVerbose, << (mirror ? "Add mirror policy" : "Add repository policy") << policy
                                  << "to existing node" << source.fullName() << "in replay source node list");
    }
    appendOnce(mirror ? found->mtMirrorPolicies : found->mtRepositoryPolicies, stream->policyIds());
}

void Rules::loadFilterRules(int ruleSetId)
{
    if (!hasFilesystemStreams())
        return;
    QString const path = Quarn::FixedPath::rules(static_cast<unsigned>(ruleSetId)) + QStringLiteral("/filterrules.cfg");
    RULES_TRACE(TraceNormal, << "Read filter rules from" << path);
    QSet<int> const actions{eActionLogChangedAndData};
    if (!moFilterRules.load(QSet<int>(), QSet<int>(), actions, path, FILTER_KEYWORD_SET)) {
        RULES_TRACE(TraceAlways, << "Failed to load filter rules" << path);
        mbFilterRulesMissing = !QFileInfo::exists(path);
    }
}

int Rules::findDispatcher(int kind, int filterType, Quarn::MachineName const& node, QString const& schedule,
                          DispatcherRecords const& dispatchers) const
{
    for (DispatcherRecord const& record : dispatchers) {
        RULES_TRACE(TraceDebug, << "Dispatcher" << record.miId << "type" << record.miKind << "filter type"
                                << record.miFilterType << "source" << record.moSource.fullName() << "destination"
                                << record.moDestination.fullName() << "schedule" << record.msSchedule);
        if (record.miKind != kind || record.miFilterType != filterType)
            continue;
        if (kind == DisStream::eReplication) {
            if (record.moDestination == node && record.msSchedule == schedule)
                return record.miId;
        } else if (record.moSource == node) {
            return record.miId;
        }
    }
    return 0;
}

void Rules::addRoute(Quarn::MachineName const& node, QList<unsigned> const& policies, int id)
{
    auto routes = mtRoutes.find(node);
    if (routes == mtRoutes.end()) {
        RULES_TRACE(TraceVerbose, << "Adding new hash for node" << node.fullName());
        routes = mtRoutes.insert(node, PolicyHash());
    }
    for (unsigned const value : policies) {
        int const policy = static_cast<int>(value);
        auto set = routes->find(policy);
        if (set == routes->end()) {
            RULES_TRACE(TraceVerbose, << "Policy" << policy << "not in sub hash");
            set = routes->insert(policy, QSet<int>());
        }
        RULES_TRACE(TraceVerbose, << "Add dispatcher" << id << "to set");
        set->insert(id);
    }
}

bool Rules::createRoutes(DispatcherRecords const& dispatchers)
{
    RULES_TRACE(TraceNormal, << "Add routes for ruleset" << ruleSetId());
    Quarn::MachineName const self = thisMachine();
    for (Quarn::MachineName const& node : machineList()) {
        for (DisStreamPtr const& stream : streamList(node)) {
            int const filterType = static_cast<int>(stream->filterType());
            switch (stream->type()) {
            case DisStream::eReplication: {
                auto const replication = boost::dynamic_pointer_cast<ReplicationStream>(stream);
                if (!replication || node == self)
                    break;
                RULES_TRACE(TraceVerbose, << "Look for dispatcher for" << node.fullName());
                int const id = findDispatcher(DisStream::eReplication, filterType, node, replication->scheduleFile(),
                                              dispatchers);
                if (id != 0)
                    addRoute(self, stream->policyIds(), id);
                else
                    RULES_TRACE(TraceAlways, << "Error, failed to find a dispatcher for route" << node.fullName());
                break;
            }
            case DisStream::eForward: {
                auto const forward = boost::dynamic_pointer_cast<ForwardStream>(stream);
                if (!forward || forward->targetNode() == self)
                    break;
                int const id = findDispatcher(DisStream::eReplication, filterType, forward->targetNode(),
                                              forward->scheduleFile(), dispatchers);
                if (id != 0)
                    addRoute(node, stream->policyIds(), id);
                break;
            }
            case DisStream::eMirror:
            case DisStream::eRepository: {
                int const id = findDispatcher(stream->type(), filterType, node, QString(), dispatchers);
                if (id != 0)
                    addRoute(node, stream->policyIds(), id);
                else
                    RULES_TRACE(TraceAlways, << "Error, failed to find a dispatcher for route" << node.fullName());
                break;
            }
            default:
                break;
            }
        }
    }
    traceRoutes(dispatchers);
    if (mtRoutes.isEmpty())
        RULES_TRACE(TraceNormal, << "Failed to create any routes");
    return true;
}

void Rules::traceRoutes(DispatcherRecords const& dispatchers) const
{
    RULES_TRACE(TraceVerbose, << "+++ Trace Routing Table Start +++");
    for (auto node = mtRoutes.cbegin(); node != mtRoutes.cend(); ++node) {
        RULES_TRACE(TraceVerbose, << "Routes for source node" << node.key().fullName());
        for (auto policy = node->cbegin(); policy != node->cend(); ++policy) {
            RULES_TRACE(TraceVerbose, << "Rule ID" << policy.key() << "Routes to::");
            for (int const id : policy.value()) {
                for (DispatcherRecord const& record : dispatchers) {
                    if (record.miId != id)
                        continue;
                    switch (record.miKind) {
                    case DisStream::eReplication:
                        RULES_TRACE(TraceVerbose, << "    Remote node" << record.moDestination.fullName()
                                                  << filterTypeName(record.miFilterType));
                        break;
                    case DisStream::eMirror:
                        RULES_TRACE(TraceVerbose, << "    Local mirror, source node" << record.moSource.fullName()
                                                  << filterTypeName(record.miFilterType));
                        break;
                    case DisStream::eRepository:
                        RULES_TRACE(TraceVerbose, << "    Local repository, source node"
                                                  << record.moSource.fullName()
                                                  << filterTypeName(record.miFilterType));
                        break;
                    default:
                        RULES_TRACE(TraceVerbose, << "    Unexpected dispatcher type" << record.miKind);
                        break;
                    }
                }
            }
        }
    }
    RULES_TRACE(TraceVerbose, << "+++ Trace Routing Table End +++");
}

Rules::PolicyHash Rules::dispatcherHash(Quarn::MachineName const& source) const
{
    auto const found = mtRoutes.constFind(source);
    if (found == mtRoutes.cend())
        return PolicyHash();
    RULES_TRACE(TraceDebug, << "Found Dispatcher hash" << source.fullName());
    return found.value();
}

QList<int> Rules::getNodeIds(int policyId, Quarn::MachineName const& node) const
{
    QList<int> ids;
    for (Quarn::MachineName const& walked : machineList()) {
        for (DisStreamPtr const& stream : streamList(walked)) {
            if (stream->type() != DisStream::eReplication || !listsPolicy(stream, policyId))
                continue;
            if (walked == node)
                return QList<int>{static_cast<int>(stream->nodeId())};
            ids.append(static_cast<int>(stream->nodeId()));
        }
    }
    return ids;
}

template <typename Visit>
void Rules::walkStreams(bool replay, int dispatchMode, Quarn::MachineName const* source, int policyId,
                        Visit const& visit) const
{
    for (Quarn::MachineName const& node : machineList()) {
        if (source != nullptr && node != *source)
            continue;
        for (DisStreamPtr const& stream : streamList(node)) {
            DisStream::TypeE const type = stream->type();
            bool const wanted = replay ? (type == DisStream::eMirror || type == DisStream::eRepository)
                                       : type == DisStream::eReplication;
            if (!wanted || static_cast<int>(stream->dispatchKind()) != dispatchMode || !listsPolicy(stream, policyId))
                continue;
            if (!visit(stream))
                return;
        }
    }
}

bool Rules::hasReplicationPolicy(int dispatchMode, int policyId) const
{
    bool found = false;
    walkStreams(false, dispatchMode, nullptr, policyId, [&found](DisStreamPtr const&) { return !(found = true); });
    return found;
}

bool Rules::hasReplayPolicy(int dispatchMode, Quarn::MachineName const& source, int policyId) const
{
    bool found = false;
    walkStreams(true, dispatchMode, &source, policyId, [&found](DisStreamPtr const&) { return !(found = true); });
    return found;
}

QList<DisStreamPtr> Rules::replicationStreams(int dispatchMode, int policyId) const
{
    QList<DisStreamPtr> out;
    walkStreams(false, dispatchMode, nullptr, policyId, [&out](DisStreamPtr const& stream) {
        out.append(stream);
        return true;
    });
    return out;
}

QList<DisStreamPtr> Rules::replayStreams(int dispatchMode, Quarn::MachineName const& source, int policyId) const
{
    QList<DisStreamPtr> out;
    walkStreams(true, dispatchMode, &source, policyId, [&out](DisStreamPtr const& stream) {
        out.append(stream);
        return true;
    });
    return out;
}
