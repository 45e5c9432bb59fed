/*
 * Runs a restore job as a message-driven thread: threadMain() offers the receiver a data channel
 * and then waits, while the handlers set up that channel, work through batches and react to a
 * stop. A batch passes from handleBatchRequest() through processBatch() to processItem(), which
 * picks the store, checks the item and calls restoreItem() until the object is done. The channel
 * must be set up before a batch can write records. Two flags steer interruption: mbFinished tells
 * whether a batch's finished record has been reached, mbAborted that the job was stopped or its
 * receiver is gone. Faults in a single item become error records; graver ones are thrown and end
 * the thread.
 */
#include "replication/repository/restoreagent.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"

#include <boost/make_shared.hpp>

#include <exception>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const CHANNEL_REQ = QStringLiteral("MdsRestoreChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("MdsRestoreChannelReply");
QString const BATCH_REQ = QStringLiteral("MetaDataRestoreBatchReq");
// Sent only when a batch is refused as a whole; the outcome of an accepted batch travels over the
// data channel.
QString const BATCH_REPLY = QStringLiteral("MetaDataRestoreBatchReply");
QString const STOP = QStringLiteral("MetaDataRestoreStop");
QString const RESTORE_REPLY = QStringLiteral("MetaDataRestoreReply");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");

QString const DEFAULT_SEPARATOR = QStringLiteral("/");

// The separator of the items' paths, set by each batch; one agent per thread.
thread_local QString tSeparator = DEFAULT_SEPARATOR;

} // namespace

// ------------------------------------------------------------------ AgentItem

RestoreAgent::AgentItem::AgentItem(XmlList const& item)
{
    // The path is split with the thread's separator, so delimiter() has to run before items are
    // built, as processBatch() does.
    item.get(muiType, QStringLiteral("ItemType"));
    QString objectId;
    if (item.get(objectId, QStringLiteral("obj_id"))) {
        FileHandle const handle = FileHandle::fromString(objectId);
        mulObjectId = handle.ulId;
        mulStoreId = handle.ulStore;
    }
    QString path;
    // Empty parts are dropped, so the leading separator is lost: "/home/a" becomes "home" and "a",
    // and path() returns "home/a".
    if (item.get(path, QStringLiteral("restore_file_path")))
        mtPath = path.split(tSeparator, Qt::SkipEmptyParts);
    item.get(msRestoreIdentifier, QStringLiteral("restoreIdentifier"));
}

// The store id stays 0, since an item of this type takes its store from the snapshot's handle.
RestoreAgent::AgentItem::AgentItem(std::uint32_t objectType, std::uint64_t objectId, QStringList const& path)
    : muiType(eSnapshotObject), muiObjectType(objectType), mulObjectId(objectId), mtPath(path)
{
}

// An empty separator is replaced by the default, because splitting on an empty string would cut a
// path into single characters.
void RestoreAgent::AgentItem::delimiter(QString const& separator)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN/OUT::delimiter" << separator);
    tSeparator = separator.isEmpty() ? DEFAULT_SEPARATOR : separator;
}

QString const& RestoreAgent::AgentItem::separator() { return tSeparator; }

QString RestoreAgent::AgentItem::path() const
{
    return mtPath.join(tSeparator);
}

QString RestoreAgent::AgentItem::toString() const
{
    if (muiType == eInvalid)
        return QStringLiteral("Invalid");
    if (muiType == eVersion || muiType == eSnapshotObject)
        return path();
    return QString();
}

// ------------------------------------------------------------------ agent

RestoreAgent::RestoreAgent(boost::shared_ptr<Manager> const& manager, QString const& name, Msg const& request)
    : Manager::Thread(manager, name, Quarn::Context::eContextAttached, CONTEXT_FLAGS, QString(), QString()),
      moRequest(request), mbMaster(request.get(QStringLiteral("Master"), false)),
      moPathRecords(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 10485760, 16777216),
      muiPendingPathRecords(0), mulPathReadPosition(0), muiJobId(0), mbAborted(false), muiRestoreId(0),
      muiErrorCount(0), moWriter(moChannel), mbFinished(false), muiStatus(0), mulObjectSequence(0),
      mulDirectoryOffset(0), muiPagesLeft(0), muiBytesLeft(0), macPage(), muiEntryPosition(0), mulLinkedSequence(0)
{
}

RestoreAgent::~RestoreAgent() = default;

void RestoreAgent::log(LogLevelE level, QString const& text) const
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(Manager::NAME, level, Quarn::Log::Attributes()) << text;
    logging->sendMessage();
}

// The handler captures this, so it must not be called once the agent is gone.
void RestoreAgent::addHandler(QString const& name, MsgResult (RestoreAgent::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void RestoreAgent::threadMain()
{
    XmlList data;
    moRequest.body().get(data, QStringLiteral("Data"));
    XmlList address;
    data.get(address, QStringLiteral("rec_address"));
    moReceiver = MsgAddress(address);
    unsigned version = 0;
    data.get(version, QStringLiteral("version"));
    REPOSITORY_TRACE(TraceNormal, << "Got receiver version:" << version);

    // Handlers and the receiver's peer entry are in place before the reply below goes out, so that
    // the receiver's answer or its exit does not find the agent unprepared.
    initialize(CMRunning, eDoNotHonorHubShutdown);
    addHandler(CHANNEL_REQ, &RestoreAgent::handleRestoreChannel);
    addHandler(BATCH_REQ, &RestoreAgent::handleBatchRequest);
    addHandler(STOP, &RestoreAgent::handleStopRestore);
    addPeer(boost::make_shared<Child>(QStringLiteral("Client"), moReceiver, Child::eDoNotWaitForExit,
                                      Child::eDoNotFreeze, Child::eShutdownOnExit),
            true);

    try {
        REPOSITORY_TRACE(TraceNormal, << "Starting restore agent");
        XmlList reply;
        reply.set(QStringLiteral("status"), 0, XmlList::eSetModify);
        reply.set(QStringLiteral("Details"),
                  Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, moReceiver,
                                                  Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                  Quarn::Datachannel::eCompressionNone),
                  XmlList::eSetModify);
        Msg(moReceiver, RESTORE_REPLY, reply).send(true);
        // Handlers run while this waits, so what they throw arrives in the catch blocks below and
        // ends the thread.
        ConditionDone done(*this);
        Msg::wait(done, -1);
    } catch (AgentError const& error) {
        REPOSITORY_TRACE(TraceAlways, << "Agent Error:" << error.what());
        log(eLogLevelFailure, QStringLiteral("Restore agent encountered an error"));
        muiStatus = STATUS_FAILED;
    } catch (ChannelError const& error) {
        // After an abort a broken channel is the expected result, so it is neither logged nor
        // turned into a failure.
        if (!mbAborted) {
            REPOSITORY_TRACE(TraceAlways, << "Channel Error:" << error.what());
            log(eLogLevelFailure, QStringLiteral("Error sending data to client"));
            muiStatus = STATUS_FAILED;
        }
    } catch (...) {
        log(eLogLevelFailure, QStringLiteral("Unexpected error performing restore"));
        muiStatus = STATUS_FAILED;
    }
    REPOSITORY_TRACE(TraceNormal, << "Restore agent thread shutting down");
    Msg::flush();
    // Repeated here because an aborted batch rethrows without releasing anything. The node and
    // directory go before the store they were opened from.
    releaseObject();
    mpoStore.reset();
    moChannel.close();
    release();
}

// Handlers return "handled" when this is false, so a message from a stranger is dropped with a
// trace and has no effect on the job.
bool RestoreAgent::fromReceiver(Msg const& msg) const
{
    if (msg.source() == moReceiver)
        return true;
    REPOSITORY_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
    return false;
}

void RestoreAgent::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << static_cast<int>(result) << msg.name() << state()
                                 << childCount());
    // The base class sees the message first, so its own record of children and peers is updated
    // before this method may throw.
    ChildManager::checkState(changed, result, msg);
    // The receiver is a peer whose exit shuts the agent down; the stop
    // itself comes as a message of its own, after this one.
    if (msg.isValid() && msg.name() == PROCESS_EXITED &&
        MsgAddress(msg.getXmlList(nullptr, QStringLiteral("Address"))) == moReceiver && !mbAborted) {
        // Set before the throw: handleBatchRequest() reads the flag and then does not try to send
        // a finished record to a process that is gone. It also keeps a second exit message from
        // passing the test above.
        mbAborted = true;
        moWriter.setAborted(true);
        REPOSITORY_TRACE(TraceVerbose, << "Restore client exited");
        log(eLogLevelInformation, QStringLiteral("Restore client has exited"));
        // An unfinished batch may be deep in its tree walk, and the exception unwinds it at once.
        // With the batch finished there is nothing to unwind and an ordinary shutdown is enough.
        if (!mbFinished)
            throw AgentError(QStringLiteral("The client has exited"));
        shutdown();
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << static_cast<int>(result) << msg.name() << state()
                                 << childCount());
}

MsgResult RestoreAgent::handleRestoreChannel(Msg const& msg)
{
    if (!fromReceiver(msg))
        return Quarn::eMsgResultHandled;
    XmlList details;
    msg.body().get(details, QStringLiteral("Details"));
    // The condition belongs to this agent, which lets a wait on the channel also see the agent's
    // own messages. The writer is set up only after the new channel has proved valid.
    moChannel = Quarn::Datachannel(boost::make_shared<ConditionDone>(*this), details, Quarn::Authorization());
    if (!moChannel.isValid()) {
        log(eLogLevelFailure, QStringLiteral("Restore agent failed to setup datachannel to client"));
        throw ChannelError("Failed to setup datachannel");
    }
    moWriter.setUp();
    XmlList reply;
    reply.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    Msg(moReceiver, CHANNEL_REPLY, reply).send(true);
    REPOSITORY_TRACE(TraceDebug, << "Data header" << moWriter.headerSize() << "bytes");
    return Quarn::eMsgResultHandled;
}

MsgResult RestoreAgent::handleBatchRequest(Msg const& msg)
{
    if (!fromReceiver(msg))
        return Quarn::eMsgResultHandled;
    try {
        if (!msg.isValid()) {
            log(eLogLevelFailure, QStringLiteral("Restore agent failed to get batch from client"));
            muiStatus = STATUS_FAILED;
        } else {
            // Marks the batch as running, so that a stop or the receiver's exit from here on
            // counts as an interruption.
            mbFinished = false;
            processBatch(msg);
        }
    } catch (...) {
        if (!mbAborted) {
            // The first fault is kept and rethrown after the clean-up. A further failure while
            // sending the finished record is swallowed, so it cannot take the place of the real
            // cause.
            std::exception_ptr const fault = std::current_exception();
            try {
                sendRestoreFinished();
            } catch (...) {
            }
            releaseObject();
            mpoStore.reset();
            std::rethrow_exception(fault);
        }
        throw;
    }
    sendRestoreFinished();
    releaseObject();
    // The store is let go after each batch, so it is not held while the agent waits for the next
    // one.
    mpoStore.reset();
    Msg::flush();
    return Quarn::eMsgResultHandled;
}

void RestoreAgent::processBatch(Msg const& msg)
{
    // One flag for the three required keys: a missing key clears it.
    bool ok = true;
    muiJobId = msg.getUint32(&ok, QStringLiteral("restore_job_id"));
    moFileList = msg.getXmlList(&ok, QStringLiteral("restore_file_list"));
    msUserId = msg.getString(&ok, QStringLiteral("restore_user_id"));
    // The delimiter has its own flag because it is optional: its absence selects the default and
    // does not make the request invalid.
    bool found = true;
    QString const delimiter = msg.getString(&found, QStringLiteral("delimiter"));
    AgentItem::delimiter(found ? delimiter : DEFAULT_SEPARATOR);
    moWriter.setJob(muiJobId);
    QString const error = ok ? QString() : QStringLiteral("Invalid request");

    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr) {
        Quarn::Log::Attributes tags;
        if (mbMaster) {
            Quarn::Log::addTagToList(tags, QStringLiteral("Immutable"), QString());
            QStringList paths;
            for (Quarn::XmlListIterator it = moFileList.first(); !it.isNull(); it.next())
                paths << it.getString(QStringLiteral("restore_file_path"));
            logging->initialiseMessage(Manager::NAME, eLogLevelInformation, tags)
                << "Restore request received from main ui, %1p" << Quarn::PlainText(paths.join(QStringLiteral(", ")));
        } else {
            logging->initialiseMessage(Manager::NAME, eLogLevelInformation, tags) << "Restore request received";
        }
        logging->sendMessage();
    }

    // A refused batch ends the agent as well, because shutdown() is called before the return.
    if (!error.isEmpty()) {
        XmlList reply;
        reply.set(QStringLiteral("Error"), error, XmlList::eSetModify);
        reply.set(QStringLiteral("Success"), false, XmlList::eSetModify);
        Msg(moReceiver, BATCH_REPLY, reply).send(true);
        shutdown();
        return;
    }
    if (moFileList.isEmpty()) {
        XmlList reply;
        reply.set(QStringLiteral("Error"), true, XmlList::eSetModify);
        reply.set(QStringLiteral("Success"), false, XmlList::eSetModify);
        Msg(moReceiver, BATCH_REPLY, reply).send(true);
        shutdown();
        return;
    }
    // The identity is resolved again only when the user id changes or could not be resolved
    // before. A known user therefore keeps the groups found at the first lookup, while an unknown
    // one is tried again with each batch.
    if (moAccess.identity() != msUserId || !moAccess.known())
        moAccess = RestoreAccess(msUserId);
    REPOSITORY_TRACE(TraceDebug, << "Restore files - " << moFileList.size() << "item(s)");
    for (Quarn::XmlListIterator it = moFileList.first(); !it.isNull(); it.next())
        processItem(it.getXmlList());
    moWriter.flush();
}

// Consecutive items of one store share the open store: store ids 5, 5, 7 lead to two opens when
// both succeed. A failed open that leaves no store is tried again for the next item.
bool RestoreAgent::openStore(std::uint64_t storeId)
{
    if (!mpoStore || mpoStore->storeId() != storeId)
        mpoStore = RestoreSource::open(storeId);
    return mpoStore && mpoStore->valid();
}

void RestoreAgent::processItem(XmlList const& item)
{
    // Remembers the last snapshot whose id was kept, so a run of items from one snapshot is
    // checked for retirement once. It must happen before the id is reset below.
    if (moSnapshotId.uiType == FileHandle::eSnapshot)
        msPreviousSnapshot = msSnapshotText;
    moSnapshotId.uiType = FileHandle::eInvalid;
    REPOSITORY_TRACE(TraceDebug, << "Got restore item info - " << item.size() << "key(s)");
    unsigned restoreId = 0;
    // An item without a "RestoreId" keeps the id of the item before it.
    if (item.get(restoreId, QStringLiteral("RestoreId")))
        muiRestoreId = restoreId;
    moWriter.setRestoreId(muiRestoreId);
    moItem = AgentItem(item);

    if (moItem.type() == AgentItem::eInvalid) {
        REPOSITORY_TRACE(TraceAlways, << "bad restore item information");
        sendError(QStringLiteral("bad restore item information"), false);
        // Thrown, not returned: the remaining items are given up and the agent ends, whereas the
        // plain returns further down skip just this item.
        throw AgentError(QStringLiteral("bad restore information"));
    }
    bool storeOpen = false;
    // A version names its store in its own object handle, a snapshot object in the handle of its
    // snapshot.
    if (moItem.type() != AgentItem::eSnapshotObject) {
        storeOpen = openStore(moItem.storeId());
    } else {
        msSnapshotText.clear();
        if (item.get(msSnapshotText, QStringLiteral("snap_id")))
            moSnapshotId = FileHandle::fromString(msSnapshotText);
        if (moSnapshotId.uiType != FileHandle::eSnapshot) {
            QString text = QStringLiteral("Attempt to restore without valid snapshot id ");
            if (!moItem.pathList().isEmpty())
                text += QStringLiteral(", path: ") + moItem.path();
            REPOSITORY_TRACE(TraceAlways, << text);
            sendError(text, false);
            throw AgentError(text);
        }
        storeOpen = openStore(moSnapshotId.ulStore);
        // The previous text starts empty, so the first snapshot is checked. If A passes and B is
        // being retired, the id is reset and A stays the previous one, so the next item of B
        // differs again and is checked again.
        if (storeOpen && msSnapshotText != msPreviousSnapshot) {
            REPOSITORY_TRACE(TraceDebug, << "IN:validSnapshot");
            if (!validSnapshot()) {
                // Checked again for the next item of this snapshot.
                moSnapshotId.uiType = FileHandle::eInvalid;
                return;
            }
        }
    }
    if (!storeOpen) {
        sendError(QStringLiteral("Attempt to restore from a retired store"), false);
        return;
    }
    // A receiver on this machine has a local address, without a machine.
    Quarn::MachineName receiverMachine = moReceiver.machine();
    if (receiverMachine.fullName().isEmpty())
        receiverMachine = Quarn::Context::machineName();
    // A master job may restore objects of any machine; other jobs get only what came from the
    // receiver's own machine.
    if (!mbMaster && mpoStore->sourceMachine() != receiverMachine) {
        sendError(QStringLiteral("Unable to restore object: ") + moItem.toString() +
                      QStringLiteral(", file did not originate on restore client"),
                  false);
        return;
    }
    resetWalk();
    // Each call of restoreItem() does one step and returns true while there is more, hence the
    // empty loop body. If a step throws, the release below is skipped and left to the callers that
    // catch the fault.
    if (openObject()) {
        while (restoreItem()) {
        }
    }
    releaseObject();
}

// The refusal is counted as an error and costs only the current item; the batch goes on.
bool RestoreAgent::validSnapshot()
{
    if (!mpoStore->isSnapshotRetiring(moSnapshotId.uiInstance))
        return true;
    REPOSITORY_TRACE(TraceNormal, << "Snapshot" << moSnapshotId.uiInstance << "is being retired");
    sendError(QStringLiteral("The snapshot is being retired"), true);
    return false;
}

// May be called repeatedly, also with nothing open. The directory's stream is closed while the
// pointer still holds it.
void RestoreAgent::releaseObject()
{
    if (mpoDirectory)
        mpoDirectory->closeStream();
    mpoDirectory.reset();
    mpoNode.reset();
}

void RestoreAgent::sendError(QString const& error, bool counted)
{
    // Counted before the abort test, so the total includes errors that are no longer sent.
    // Uncounted errors still reach the receiver but do not change the final status.
    if (counted)
        ++muiErrorCount;
    if (mbAborted)
        return;
    // The receiver shows the record's first text: the error and the path.
    QString text = error;
    QString const path = moItem.pathList().isEmpty() ? QString() : moItem.path();
    // The path is added only if the text lacks it: the invalid snapshot message already carries
    // it, while the retired store message becomes "...: home/a".
    if (!path.isEmpty() && !text.contains(path))
        text += QStringLiteral(": ") + path;
    REPOSITORY_TRACE(TraceAlways, << "Sending error: " << text << ", restore job id: " << muiJobId);
    log(eLogLevelFailure, text);
    moWriter.setSequence(mulObjectSequence);
    moWriter.sendError(0, text, moItem.restoreIdentifier());
}

void RestoreAgent::sendRestoreFinished()
{
    // Set before anything is written, so that a receiver exit noticed during the send leads to a
    // shutdown and not to an exception.
    mbFinished = true;
    // Status 0 with two counted errors goes out as 1, and so does a cancelled job; a failed one
    // stays at 8. The status is kept, so a later batch starts from it.
    if (muiStatus == STATUS_CANCELLED || (muiStatus != STATUS_FAILED && muiErrorCount > 0))
        muiStatus = STATUS_ERRORS;
    moWriter.setSequence(mulObjectSequence);
    moWriter.sendFinished(muiStatus, muiErrorCount);
}

MsgResult RestoreAgent::handleStopRestore(Msg const& msg)
{
    if (!fromReceiver(msg))
        return Quarn::eMsgResultHandled;
    REPOSITORY_TRACE(TraceVerbose, << "handleStopRestore");
    // A stop without the "exit" key ends the agent; with a false value it only cancels.
    bool const exit = msg.get(QStringLiteral("exit"), true);
    // This can run inside a batch that is waiting on its channel. It sets flags and does not
    // throw, leaving the batch to notice the abort through the writer. After the finished record a
    // stop no longer counts as a cancellation.
    if (!mbFinished) {
        log(eLogLevelInformation, QStringLiteral("Restore cancelled"));
        muiStatus = STATUS_CANCELLED;
        mbAborted = true;
        moWriter.setAborted(true);
    }
    if (exit)
        shutdown();
    return Quarn::eMsgResultHandled;
}
