/*
 * Keeps one node's badge values per icon id and turns them into the text records consoles read.
 * Setters go through entry(), which creates a missing icon, while getters go through find(), which
 * never does, so reading cannot lengthen the id list. Both kinds of record are built by
 * badgeRecord(), from an icon's values or from the node's own summary, with the node-wide state,
 * rules and log flags added.
 */
#include "monitor/centraldirector/nodestatus.h"

#include "monitor/common/statreply.h"

#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

void NodeStatus::addId(unsigned id)
{
    entry(id);
}

NodeStatus::NodeIdStatusT& NodeStatus::entry(unsigned id)
{
    // The hash and the id list grow together here, so each id is listed once and in order of first
    // use, which the hash alone would not keep.
    auto found = mqIdStatusHash.find(id);
    if (found == mqIdStatusHash.end()) {
        found = mqIdStatusHash.insert(id, boost::make_shared<NodeIdStatusT>());
        mtIds.append(id);
    }
    return *found.value();
}

// The badge text only labels the trace. The returned pointer is still owned by the hash; null
// means the icon was never added, and the getters turn that into 0 or false.
NodeStatus::NodeIdStatusT const* NodeStatus::find(unsigned id, char const* badge) const
{
    auto const found = mqIdStatusHash.constFind(id);
    if (found == mqIdStatusHash.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to get" << badge << "badge value for node" << id);
        return nullptr;
    }
    return found.value().get();
}

// The result speaks of the value, not of the icon: setting false on an unknown id adds the icon
// yet returns false, as a new entry already holds false.
bool NodeStatus::setResync(unsigned id, std::int32_t value) { return change(entry(id).miResync, value); }
bool NodeStatus::setResyncReq(unsigned id, bool value) { return change(entry(id).mbResyncReq, value); }
bool NodeStatus::setStopped(unsigned id, bool value) { return change(entry(id).mbStopped, value); }
bool NodeStatus::setPaused(unsigned id, bool value) { return change(entry(id).mbPaused, value); }
bool NodeStatus::setRestore(unsigned id, bool value) { return change(entry(id).mbRestore, value); }
bool NodeStatus::setAsync(unsigned id, bool value) { return change(entry(id).mbAsync, value); }

std::int32_t NodeStatus::resync(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "syncing");
    return found ? found->miResync : 0;
}

bool NodeStatus::resyncReq(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "syncing");
    return found && found->mbResyncReq;
}

bool NodeStatus::stopped(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "syncing");
    return found && found->mbStopped;
}

bool NodeStatus::paused(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "syncing");
    return found && found->mbPaused;
}

bool NodeStatus::restore(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "restore");
    return found && found->mbRestore;
}

bool NodeStatus::async(unsigned id) const
{
    NodeIdStatusT const* const found = find(id, "syncing");
    return found && found->mbAsync;
}

bool NodeStatus::setSummary(NodeIdStatusT const& summary)
{
    // The first summary counts as changed even when all its values are zero. Fields are compared
    // one by one, so a field added to the struct must be added here too.
    bool const changed = !mbHasSummary || summary.miResync != moSummary.miResync ||
                         summary.mbResyncReq != moSummary.mbResyncReq || summary.mbStopped != moSummary.mbStopped ||
                         summary.mbPaused != moSummary.mbPaused || summary.mbRestore != moSummary.mbRestore ||
                         summary.mbAsync != moSummary.mbAsync;
    moSummary = summary;
    mbHasSummary = true;
    return changed;
}

namespace {

QString badgeRecord(QString const& requestId, QString const& node, bool up, NodeStatus::NodeIdStatusT const& values,
                    bool rules, bool log, unsigned id)
{
    QString text = startReply(requestId, node);
    appendReplyValue(text, QStringLiteral("State"), boolText(up), false);
    appendReplyValue(text, QStringLiteral("Resync"), QString::number(values.miResync), false);
    appendReplyValue(text, QStringLiteral("ResyncReq"), boolText(values.mbResyncReq), false);
    appendReplyValue(text, QStringLiteral("Stopped"), boolText(values.mbStopped), false);
    appendReplyValue(text, QStringLiteral("Paused"), boolText(values.mbPaused), false);
    appendReplyValue(text, QStringLiteral("Restore"), boolText(values.mbRestore), false);
    appendReplyValue(text, QStringLiteral("Async"), boolText(values.mbAsync), false);
    appendReplyValue(text, QStringLiteral("Rules"), boolText(rules), false);
    appendReplyValue(text, QStringLiteral("Log"), boolText(log), false);
    // The true flag marks the last value, which ends the record with ";" where the others end with
    // "|", as in "Rules:0|Log:0|Id:12;".
    appendReplyValue(text, QStringLiteral("Id"), QString::number(id), true);
    return text;
}

} // namespace

QString NodeStatus::record(QString const& requestId, QString const& node, unsigned id) const
{
    // An id never added yields a record of zeros under that id, with a trace line from each
    // getter.
    NodeIdStatusT values;
    values.miResync = resync(id);
    values.mbResyncReq = resyncReq(id);
    values.mbStopped = stopped(id);
    values.mbPaused = paused(id);
    values.mbRestore = restore(id);
    values.mbAsync = async(id);
    return badgeRecord(requestId, node, up(), values, mbRules, mbLog, id);
}

QString NodeStatus::summaryRecord(QString const& requestId, QString const& node) const
{
    // The id is the first icon's even when the values come from the summary: icons 12 and 14 give
    // "Id:12", no icons give "Id:0".
    unsigned const id = mtIds.isEmpty() ? 0u : mtIds.first();
    if (!mbHasSummary)
        return record(requestId, node, id);
    return badgeRecord(requestId, node, up(), moSummary, mbRules, mbLog, id);
}
