// Temporary connections: a process on the master asks for two nodes to know
// each other for a while; the master has each node add (or remove) the other
// as a temporary contact, one after the other, and answers once both have.

#include "nodewarden/nodewarden.h"

#include "nodewarden/listtext.h"

#include "baselibrary/trace.h"

#include <QDateTime>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// Serves as both name and group in the address of a node's warden. The handlers below compare the
// two with it to recognise a peer.
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const ENABLE = QStringLiteral("NodeMgrEnableTempConnectionRequest");
QString const TEMP_NODE_A = QStringLiteral("TempNodeA");
QString const TEMP_NODE_B = QStringLiteral("TempNodeB");
QString const TEMP_COOKIE = QStringLiteral("TempCookie");
QString const NET_DETAILS = QStringLiteral("NetDetails");
// Seconds, used when a request has no Timeout or gives 0.
unsigned const DEFAULT_TIMEOUT = 30;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// One handler serves both kinds of request and tells them apart by name alone: anything but the
// enable name counts as a request to disable.
bool enabling(Msg const& request)
{
    return request.name() == ENABLE;
}

QString replyName(Msg const& request)
{
    return enabling(request) ? QStringLiteral("NodeMgrEnableTempConnectionReply")
                             : QStringLiteral("NodeMgrDisableTempConnectionReply");
}

char const* action(bool add)
{
    return add ? "add" : "remove";
}

char const* done(bool add)
{
    return add ? "added" : "removed";
}

} // namespace

// The nodes and the cookie are read back from the request itself, so the requester can match the
// answer. This works equally for an immediate refusal, for the final result and after a timeout.
void NodeWarden::replyTempConnection(Msg const& request, bool result)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    body.set(TEMP_NODE_A, request.get(TEMP_NODE_A, QString()), XmlList::eSetModify);
    body.set(TEMP_NODE_B, request.get(TEMP_NODE_B, QString()), XmlList::eSetModify);
    body.set(TEMP_COOKIE, request.get(TEMP_COOKIE, 0u), XmlList::eSetModify);
    request.reply(replyName(request), body);
}

// Asks the warden on node "to" to add or remove node "other". The cookie goes along because
// handleTempContactReply finds the pending entry by it.
void NodeWarden::sendTempContactRequest(Msg const& request, QString const& to, QString const& other, bool add)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), other, XmlList::eSetModify);
    // NetDetails does more than inform: its presence is what makes handleTempContactRequest add
    // the node. Without it, the same message means remove.
    if (add)
        body.set(NET_DETAILS, moNodeList.netDetails(MachineName(other)), XmlList::eSetModify);
    body.set(QStringLiteral("Cookie"), request.get(TEMP_COOKIE, 0u), XmlList::eSetModify);
    // The result of the send is not looked at. If no answer comes, expireTempConnections ends the
    // request.
    Msg(MsgAddress(MachineName(to), NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeMgrTempContactRequest"), body)
        .send(false);
}

// Checks the request, queues it and asks the first node only. The second is asked from
// handleTempContactReply once the first has succeeded, so a request is normally answered there or
// by the timeout.
MsgResult NodeWarden::handleEnableTempConnection(Msg const& message)
{
    bool const enable = enabling(message);
    QString const nodeA = message.get(TEMP_NODE_A, QString());
    QString const nodeB = message.get(TEMP_NODE_B, QString());
    unsigned const timeout = message.get(QStringLiteral("Timeout"), 0u);
    MachineName const machineA(nodeA);
    MachineName const machineB(nodeB);
    bool ok = true;
    if (!mbIsMaster || !fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleTempConnectionRequest - from invalid source"
                                                       << message.source().machine().fullName());
        ok = false;
    } else if (nodeA.isEmpty() || nodeB.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleTempConnectionRequest - nodes not specified");
        // Both nodes must be in the node list with net details, as an adding node is sent the
        // details of the other.
        ok = false;
    } else if (!moNodeList.contains(machineA) || moNodeList.netDetails(machineA).isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleEnableTempConnection - no details available for A:"
                                                       << nodeA);
        ok = false;
    } else if (!moNodeList.contains(machineB) || moNodeList.netDetails(machineB).isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleEnableTempConnection - no details available for B:"
                                                       << nodeB);
        ok = false;
    }
    bool const availableA = ok && moNodeList.isAuthorizedAndVisible(machineA);
    bool const availableB = ok && moNodeList.isAuthorizedAndVisible(machineB);
    // Enabling needs both nodes, disabling only one. With A away and B present, a request to
    // enable is refused, while one to disable goes on with B alone.
    if (ok && enable && !(availableA && availableB)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleEnableTempConnection - required node unavailable"
                                                       << nodeA << availableA << nodeB << availableB);
        ok = false;
    }
    // Matters for disabling only, since enabling with a node missing has already failed above.
    if (ok && !availableA && !availableB) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Temp connection request failed. Both nodes u/a");
        ok = false;
    }
    if (!ok) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Temp connection request failed. Send" << replyName(message));
        replyTempConnection(message, false);
        return Quarn::eMsgResultHandled;
    }
    unsigned const now = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    // The copy of the message is what the later answer is built from. The expiry is an absolute
    // time: at now 1000, Timeout 90 gives 1090 and Timeout 0 gives 1030.
    mtPendingTempConnections.append(PendingTempConnection{message, now + (timeout == 0 ? DEFAULT_TIMEOUT : timeout)});
    // A goes first whenever it is available, and its answer then leads on to B.
    if (availableA) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send NodemgrTempContactRequest to" << nodeA << "to"
                                                        << action(enable) << nodeB);
        sendTempContactRequest(message, nodeA, nodeB, enable);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send NodemgrTempContactRequest to" << nodeB << "to remove"
                                                        << nodeA);
        // Here add is plainly false: without A, only a request to disable gets this far. B's
        // answer names A, which handleTempContactReply takes as the last step.
        sendTempContactRequest(message, nodeB, nodeA, false);
    }
    return Quarn::eMsgResultHandled;
}

// Runs on the node that was asked. Result is false only when the sender or the name is refused; a
// contact that is left alone, because it is already there or is not a temporary one, still counts
// as success.
MsgResult NodeWarden::handleTempContactRequest(Msg const& message)
{
    // The answer starts as a copy of the request, so Name and Cookie go back unchanged. The master
    // needs both to find its pending entry.
    XmlList answer = message.body().clone();
    if (!answer.isValid())
        answer = emptyList();
    MsgAddress const& source = message.source();
    QString const name = message.get(QStringLiteral("Name"), QString());
    XmlListIterator const details = message.body().first(NET_DETAILS);
    // Only a NetDetails field that is itself a list means add. A missing field, or one of another
    // type, means remove.
    bool const add = !details.isNull() && details.type() == XmlList::eTypeList;
    MachineName const machine(name);
    bool result = true;
    bool sendNow = true;
    if (!fromMasterMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleTempContactRequest got request from non-master"
                                                       << source.machine().fullName());
        result = false;
    } else if (source.name() != NODE_WARDEN || source.group() != NODE_WARDEN) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleTempContactRequest got request from non-nodemgr"
                                                       << source.name() << source.group());
        result = false;
    } else if (name.isEmpty() || !isPlainName(name)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "handleAddTempContact: No node name");
        result = false;
    } else if (!add) {
        if (!moNodeList.contains(machine)) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Attempt denied tto delete temp node" << name);
        } else if (moNodeList.isTemporary(machine)) {
            // Only contacts marked as temporary are deleted. A regular member of the node list
            // must survive the end of a temporary connection.
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Successfully removing temporary contact" << name);
            moNodeList.deleteMachine(machine);
        } else {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Attemp denied to delete temp node" << name);
        }
    } else {
        XmlList netDetails = emptyList();
        message.body().get(netDetails, NET_DETAILS);
        // A known node is never altered, even if the details sent differ from those in the list.
        // The comparison only decides which trace is written.
        if (moNodeList.contains(machine)) {
            if (!NodeList::sameNetDetails(moNodeList.netDetails(machine), netDetails))
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Attempt denied to modify" << name
                                                              << "for temp connections");
            else
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Attempt denied to add temp node" << name
                                                              << "(Node already present)");
        } else {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding" << name << "for temp connections");
            // Result has to be set before the answer is handed to the node list, because the
            // common code at the end is skipped here.
            answer.set(QStringLiteral("Result"), true, XmlList::eSetModify);
            // The node list sends the answer once the hub has taken the node.
            Msg const pending(source, QStringLiteral("NodeMgrTempContactReply"), answer);
            moNodeList.addMachine(machine, netDetails, 0, true, pending);
            // Without this the master would get a second answer, sent before the node has been
            // taken.
            sendNow = false;
        }
    }
    if (sendNow) {
        answer.set(QStringLiteral("Result"), result, XmlList::eSetModify);
        Msg(source, QStringLiteral("NodeMgrTempContactReply"), answer).send(false);
    }
    return Quarn::eMsgResultHandled;
}

// Moves a pending request on by one step. With nodes alpha and beta, alpha answers with Name beta
// and beta is asked next; beta then answers with Name alpha and the requester gets its reply.
MsgResult NodeWarden::handleTempContactReply(Msg const& message)
{
    unsigned const cookie = message.get(QStringLiteral("Cookie"), 0u);
    bool const result = message.get(QStringLiteral("Result"), false);
    QString const name = message.get(QStringLiteral("Name"), QString());
    if (mtPendingTempConnections.isEmpty())
        return Quarn::eMsgResultHandled;
    for (auto it = mtPendingTempConnections.begin(); it != mtPendingTempConnections.end(); ++it) {
        Msg const request = it->moRequest;
        QString const nodeA = request.get(TEMP_NODE_A, QString());
        QString const nodeB = request.get(TEMP_NODE_B, QString());
        // Name is the node that was added or removed, not the one answering, so it must be one of
        // the pair in addition to the cookie matching.
        if (request.get(TEMP_COOKIE, 0u) != cookie || (name != nodeA && name != nodeB))
            continue;
        // The answer must come from the node that was asked: the one that
        // handled the other node.
        QString const answering = name == nodeB ? nodeA : nodeB;
        // An answer from the wrong machine or process leaves the entry in the list, where it waits
        // for the right answer or its expiry.
        if (message.source().machine() != MachineName(answering) || message.source().name() != NODE_WARDEN ||
            message.source().group() != NODE_WARDEN) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Ignore temp contact reply from" << message.source());
            return Quarn::eMsgResultHandled;
        }
        bool const enable = enabling(request);
        bool finished = true;
        bool success = false;
        // A failure at either step ends the whole request: finished stays true and success false,
        // so the second node is not asked.
        if (!result) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to" << action(enable) << name
                                                           << "for temp connection" << cookie);
        } else if (name == nodeB && nodeA != nodeB) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node" << nodeA << done(enable) << nodeB
                                                            << "for temp connection" << cookie << "Now add" << nodeA
                                                            << "to" << nodeB);
            // The first step is done, and the entry stays queued for the second answer. The test
            // that A and B differ keeps a request naming one node twice from being sent to it over
            // and over.
            sendTempContactRequest(request, nodeB, nodeA, enable);
            finished = false;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Nodes" << nodeA << "And" << nodeB << done(enable)
                                                            << "for temp connection" << cookie);
            // Reached when Name is A, so B has handled its part, or when both names are the same.
            success = true;
        }
        if (finished) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send temp connection" << done(enable) << success
                                                            << "connection" << cookie);
            replyTempConnection(request, success);
            // The iterator is no longer valid after this, so the loop must not go on; the return
            // below sees to that.
            mtPendingTempConnections.erase(it);
        }
        return Quarn::eMsgResultHandled;
    }
    return Quarn::eMsgResultHandled;
}

// Answers overdue requests with a failure and forgets them. A contact reply that arrives later
// finds no entry for its cookie and has no effect.
void NodeWarden::expireTempConnections(unsigned now)
{
    for (auto it = mtPendingTempConnections.begin(); it != mtPendingTempConnections.end();) {
        // The second of expiry itself still counts as in time: an entry with expiry 1030 stays at
        // now 1030 and goes at 1031.
        if (it->muiExpiry >= now) {
            ++it;
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Temp connection request timed out"
                                                       << it->moRequest.get(TEMP_COOKIE, 0u));
        replyTempConnection(it->moRequest, false);
        // Erasing yields the next entry, so the loop steps forward itself only for entries it
        // keeps; a step in both cases would skip one.
        it = mtPendingTempConnections.erase(it);
    }
}
