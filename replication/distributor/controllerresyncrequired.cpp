// The resync-required badge of the node statistics: the last report of every
// (source node, replay id) store, and for each report whether the node needs
// a resynchronisation for any of its stores; with it, the run each store has
// under way, and for the node the run shown (a validation outranks a
// resynchronisation, none shows once every store's run has ended). A new rule
// set forgets the nodes and stores it no longer names, and a node whose
// state changes by that is told so.

#include "replication/distributor/controller.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QSet>

#include <algorithm>
#include <iterator>

// Reports come in per store and are kept in two hashes, node id to replay id to value: one for the
// need, one for the run. What is sent for a node is worked out from all its stores, not from the
// single report. A report updates its store first and then sends; a purge notes the old state,
// erases, and sends only what changed. mqNodeRunShown remembers the last run sent for each node,
// so that an unchanged one is not repeated.
#define RESYNCSTATE_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const RESYNC_REQUIRED = QStringLiteral("ResyncRequired");
QString const VALUE = QStringLiteral("ResyncRequiredValue");
QString const NODE_ID = QStringLiteral("NodeID");
QString const REPLAY_ID = QStringLiteral("ReplayID");
QString const RUNNING = QStringLiteral("ResyncRunning");
QString const RESYNCRONIZING = QStringLiteral("Resyncronizing");

// One store in need is enough for the node: {1: false, 2: true} gives true. An empty hash gives
// false, which is how a purged node comes to show no need.
bool anyRequired(QHash<unsigned, bool> const& stores)
{
    for (auto it = stores.cbegin(); it != stores.cend(); ++it)
        if (it.value())
            return true;
    return false;
}

// The highest value wins, so the run values must be numbered by rank, with 0 for none: {1: 1, 2:
// 2} shows 2, and 1 once store 2 has reported 0. An empty hash shows 0.
unsigned runShown(QHash<unsigned, unsigned> const& stores)
{
    unsigned shown = 0;
    for (auto it = stores.cbegin(); it != stores.cend(); ++it)
        shown = std::max(shown, it.value());
    return shown;
}

} // namespace

// The value is that of the whole node, although the replay id of one store goes with it.
// purgeNodeResyncHash passes 0 as the id, since its change belongs to no single report.
void Controller::sendNodeResyncState(unsigned nodeId, unsigned replayId, bool required)
{
    Quarn::XmlList body;
    body.clear();
    body.set(VALUE, required, Quarn::XmlList::eSetModify);
    body.set(NODE_ID, nodeId, Quarn::XmlList::eSetModify);
    body.set(REPLAY_ID, replayId, Quarn::XmlList::eSetModify);
    if (!Quarn::Msg(moNodeMetricsAddress, RESYNC_REQUIRED, body).send(true))
        RESYNCSTATE_TRACE(TraceNormal, << "Failed to send" << RESYNC_REQUIRED << "to the node statistics");
}

void Controller::sendNodeRunState(unsigned nodeId)
{
    // value() returns an empty hash for a node that was purged, without creating an entry, so such
    // a node comes out as 0 and its run is cleared from the display.
    unsigned const shown = runShown(mqNodeRunningHash.value(nodeId));
    auto const last = mqNodeRunShown.constFind(nodeId);
    // A node without an entry has not been told anything yet, so its first state is sent even when
    // it is 0. Afterwards a second store starting the same kind of run sends nothing.
    if (last != mqNodeRunShown.cend() && last.value() == shown)
        return;
    mqNodeRunShown.insert(nodeId, shown);
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("ResyncronizingValue"), static_cast<int>(shown), Quarn::XmlList::eSetModify);
    body.set(NODE_ID, nodeId, Quarn::XmlList::eSetModify);
    if (!Quarn::Msg(moNodeMetricsAddress, RESYNCRONIZING, body).send(true))
        RESYNCSTATE_TRACE(TraceNormal, << "Failed to send" << RESYNCRONIZING << "to the node statistics");
}

Quarn::MsgResult Controller::handleNodeMetricsResyncRequired(Quarn::Msg const& message)
{
    bool const value = message.get(VALUE, false);
    unsigned const nodeId = message.get(NODE_ID, 0u);
    unsigned const replayId = message.get(REPLAY_ID, 0u);
    auto node = mqNodeResyncHash.find(nodeId);
    if (node == mqNodeResyncHash.end()) {
        RESYNCSTATE_TRACE(TraceNormal, << "Add Node" << nodeId);
        node = mqNodeResyncHash.insert(nodeId, QHash<unsigned, bool>());
    }
    if (!node->contains(replayId))
        RESYNCSTATE_TRACE(TraceNormal, << "Add Replay Id" << replayId);
    // Stored before anyRequired is asked, so the report counts in its own answer. If store 1 still
    // needs a resync and store 2 now reports false, the node goes on showing true.
    node->insert(replayId, value);
    sendNodeResyncState(nodeId, replayId, anyRequired(*node));
    unsigned running = 0;
    // The run is optional in the message. A report without it leaves the store's last known run as
    // it was, where a default of 0 would wrongly end it.
    if (message.body().get(running, RUNNING)) {
        mqNodeRunningHash[nodeId].insert(replayId, running);
        sendNodeRunState(nodeId);
    }
    return Quarn::eMsgResultHandled;
}

void Controller::purgeNodeResyncHash()
{
    // The running hash needs no test of its own: a report enters its node in mqNodeResyncHash
    // before it can add a run for it.
    if (mqNodeResyncHash.isEmpty()) {
        RESYNCSTATE_TRACE(TraceNormal, << "Hash empty, do nothing");
        return;
    }
    // What each node shows before the purge: a node that showed a need or a
    // run only through what goes is told it shows none.
    QHash<unsigned, bool> const requiredBefore = [this] {
        QHash<unsigned, bool> before;
        for (auto it = mqNodeResyncHash.cbegin(); it != mqNodeResyncHash.cend(); ++it)
            before.insert(it.key(), anyRequired(it.value()));
        return before;
    }();
    // To be called after the erasing is done. A purge only removes stores, so a need can go from
    // true to false but not the other way. If node 7 showed true and is erased, it is sent false;
    // if it showed false, nothing is sent.
    auto const tellChanged = [this, &requiredBefore] {
        for (auto it = requiredBefore.cbegin(); it != requiredBefore.cend(); ++it) {
            bool const now = anyRequired(mqNodeResyncHash.value(it.key()));
            if (now != it.value())
                sendNodeResyncState(it.key(), 0, now);
        }
        // keys() returns a copy of the ids, which matters because sendNodeRunState inserts into
        // mqNodeRunShown while this loop runs.
        for (unsigned const nodeId : mqNodeRunShown.keys())
            sendNodeRunState(nodeId);
    };
    if (currentRuleSetId() == 0) {
        RESYNCSTATE_TRACE(TraceNormal, << "Current rules 0 so just clear the hash");
        mqNodeResyncHash.clear();
        mqNodeRunningHash.clear();
        tellChanged();
        return;
    }
    // Every stream of the current rules keeps its node, but only mirror and repository streams
    // contribute replay ids. The replay ids form one set for all nodes, so a store stays as long
    // as any stream names its id.
    QSet<unsigned> nodes;
    QSet<unsigned> replays;
    for (Quarn::MachineName const& machine : mpRules->machineList()) {
        for (DisStreamPtr const& stream : mpRules->streamList(machine)) {
            if (!stream)
                continue;
            nodes.insert(stream->nodeId());
            if (stream->type() == DisStream::eMirror || stream->type() == DisStream::eRepository) {
                auto const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
                if (replay)
                    replays.insert(replay->replayId());
            }
        }
    }
    for (auto node = mqNodeResyncHash.begin(); node != mqNodeResyncHash.end();) {
        if (!nodes.contains(node.key())) {
            RESYNCSTATE_TRACE(TraceNormal, << "Purge ui node id" << node.key());
            // erase returns the next entry, so the iterator must not be advanced as well. Doing
            // both would skip a node, or step past the end after the last one.
            node = mqNodeResyncHash.erase(node);
            continue;
        }
        RESYNCSTATE_TRACE(TraceNormal, << "keep ui node id" << node.key());
        for (auto replay = node->begin(); replay != node->end();) {
            if (!replays.contains(replay.key())) {
                RESYNCSTATE_TRACE(TraceNormal, << "Purge replay id" << replay.key());
                replay = node->erase(replay);
            } else {
                RESYNCSTATE_TRACE(TraceNormal, << "keep replay id " << replay.key());
                ++replay;
            }
        }
        ++node;
    }
    // The same purge for the runs, with the same two sets, so that both hashes keep to the same
    // nodes and stores. A run left behind would go on showing for a store that no longer reports.
    for (auto node = mqNodeRunningHash.begin(); node != mqNodeRunningHash.end();) {
        if (!nodes.contains(node.key())) {
            node = mqNodeRunningHash.erase(node);
            continue;
        }
        for (auto replay = node->begin(); replay != node->end();)
            replay = replays.contains(replay.key()) ? std::next(replay) : node->erase(replay);
        ++node;
    }
    tellChanged();
}
