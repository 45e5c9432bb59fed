// The resync-required badge of the node statistics: the last report of every
// (source node, replay id) store, and for each report whether the node needs
// a resynchronisation for any of its stores. A new rule set forgets the nodes
// and stores it no longer names.

#include "replication/distributor/controller.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QSet>

#define RESYNCSTATE_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const RESYNC_REQUIRED = QStringLiteral("ResyncRequired");
QString const VALUE = QStringLiteral("ResyncRequiredValue");
QString const NODE_ID = QStringLiteral("NodeID");
QString const REPLAY_ID = QStringLiteral("ReplayID");

} // namespace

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
    node->insert(replayId, value);
    bool state = false;
    for (auto it = node->cbegin(); it != node->cend() && !state; ++it)
        state = it.value();

    Quarn::XmlList body;
    body.clear();
    body.set(VALUE, state, Quarn::XmlList::eSetModify);
    body.set(NODE_ID, nodeId, Quarn::XmlList::eSetModify);
    body.set(REPLAY_ID, replayId, Quarn::XmlList::eSetModify);
    if (!Quarn::Msg(moNodeMetricsAddress, RESYNC_REQUIRED, body).send(true))
        RESYNCSTATE_TRACE(TraceNormal, << "Failed to send" << RESYNC_REQUIRED << "to the node statistics");
    return Quarn::eMsgResultHandled;
}

void Controller::purgeNodeResyncHash()
{
    if (mqNodeResyncHash.isEmpty()) {
        RESYNCSTATE_TRACE(TraceNormal, << "Hash empty, do nothing");
        return;
    }
    if (currentRuleSetId() == 0) {
        RESYNCSTATE_TRACE(TraceNormal, << "Current rules 0 so just clear the hash");
        mqNodeResyncHash.clear();
        return;
    }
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
}
