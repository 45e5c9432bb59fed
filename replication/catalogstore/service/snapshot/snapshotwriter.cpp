/*
 * Runs the thread that takes posted snapshot items and brings the snapshot and retention indexes
 * up to date with them. handleDataPost decodes an item, loads its rules and opens the event file
 * it names; processSnapshotRecords then reads the sorted events in batches, fetches metadata from
 * the repository reader over ReaderLink and writes the records. A file's current state is a "born"
 * record; when a snapshot changes or deletes the file, a "life" record closes the old state and
 * the old born record is deleted. An interrupted item resumes from a position file, which relies
 * on this order: save the position, write, commit, and only then delete the event file. Progress
 * through an item is held in members, so one item must end before the next begins.
 */
#include "replication/catalogstore/service/snapshot/snapshotwriter.h"

#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/retention.h"
#include "replication/catalogstore/service/snapshot/storerecord.h"
#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSet>

#include <boost/make_shared.hpp>

// The operands start with their own "<<". A comma outside parentheses or quotes would be taken as
// a third macro argument and fail to compile.
#define WRITER_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_CATEGORY = QStringLiteral("Catalogstore");
// Cookies pair a reader's answer with its request. Two are needed because a name or path may be
// asked for while the metadata answer for the next batch is still outstanding.
QString const METADATA_COOKIE = QStringLiteral("metadata");
QString const NAME_COOKIE = QStringLiteral("name");
QString const RETIREMENT_NAME = QStringLiteral("Metadata Store Retirement");
QString const STORE_GROUP = QStringLiteral("CatalogStore");
// How long an item waits for the reader connection before it is reported
// not done.
int const READER_WAIT_MS = 30000;

Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// The machine part of "node@id", all of it without "@".
QString machineOnly(QString const& machine)
{
    qsizetype const at = machine.indexOf(QLatin1Char('@'));
    return at < 0 ? machine : machine.left(at);
}

} // namespace

// The writer's connection to the local repository reader: a peer that asks
// the reader to connect whenever it runs. Connected only between the
// reader's accepting reply and the peer's next change of state.
class ReaderLink {
public:
    class Peer : public Quarn::ChildManager::Child {
    public:
        // The three flags keep the two processes apart: the reader is not waited for on exit, not
        // frozen with this writer and not shut down when it exits.
        Peer()
            : Child(RepBrowser::READER_NAME, Quarn::MsgAddress(RepBrowser::READER_NAME, RepBrowser::READER_GROUP),
                    eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit)
        {
        }
        using Child::state;
        void state(Quarn::ChildManager::State state) override
        {
            // The base class takes the new state first. Every change then clears the flag, even
            // one to running, because a restarted reader knows nothing of an earlier connection
            // until it accepts the new request.
            Child::state(state);
            mbConnected = false;
            if (state == Quarn::ChildManager::CMRunning)
                send(RepBrowser::CONNECT_REQUEST, emptyList(), QString());
        }
        // Set to true only by handleConnectReply; sending the request does not count as being
        // connected.
        bool mbConnected = false;
    };

    ReaderLink(Quarn::ChildManager& owner, RepBrowser& reader)
        : moOwner(owner), moReader(reader), mpoPeer(boost::make_shared<Peer>())
    {
        mpoHandler = boost::make_shared<Quarn::MsgHandlerFunction>(
            [this](Quarn::Msg const& msg) { return handleConnectReply(msg); });
        // The handler is in place before the peer is added, so that the reply to a request sent on
        // the peer's first running state finds it.
        Quarn::Msg::addHandler(RepBrowser::CONNECT_REPLY, mpoHandler);
        moOwner.addPeer(mpoPeer, false);
    }
    // Undoes the constructor. The reader is told first, while the peer still belongs to the owner,
    // and only if it had accepted the connection. The handler captures this object, so it has to
    // be removed before the object goes.
    ~ReaderLink()
    {
        if (mpoPeer->mbConnected)
            mpoPeer->send(RepBrowser::DISCONNECT_POST, emptyList(), QString());
        Quarn::Msg::removeHandler(RepBrowser::CONNECT_REPLY, mpoHandler);
        moOwner.removePeer(mpoPeer);
    }

    bool connected() const { return mpoPeer->mbConnected; }

    // Waits, at most `ms`, until the reader accepted the connection.
    bool waitConnected(int ms)
    {
        // A reader that exited took the peer out of the owner's list: watched
        // again, the peer sees the reader once it is back and asks it to
        // connect.
        if (mpoPeer->state() == Quarn::ChildManager::CMStopped) {
            WRITER_TRACE(TraceNormal, << "Watching for the reader again");
            moOwner.addPeer(mpoPeer, false);
        }
        QDeadlineTimer const deadline(ms);
        // The condition passed to the wait watches the owner, not the connected flag, so each wait
        // is kept short and the flag, the owner's state and the deadline are tested again between
        // waits. An owner that is stopping ends the loop early, and the result is then whatever
        // the flag says.
        while (!connected() && moOwner.state() != Quarn::ChildManager::CMStopping && !deadline.hasExpired()) {
            Quarn::ChildManager::ConditionDone done(moOwner);
            Quarn::Msg::wait(done, 1);
        }
        return connected();
    }

private:
    Quarn::MsgResult handleConnectReply(Quarn::Msg const& msg)
    {
        // A reply is ignored only if both its address and its name differ from the reader's; a
        // matching name from another address is enough to go on.
        if (msg.source() != mpoPeer->address() && msg.source().name() != RepBrowser::READER_NAME)
            return Quarn::eMsgResultHandled;
        // A reply that arrives after the peer has left the running state must not mark it
        // connected. In that case moReader.connected() is not called at all, since the state is
        // tested first.
        mpoPeer->mbConnected = mpoPeer->state() == Quarn::ChildManager::CMRunning && moReader.connected(msg);
        WRITER_TRACE(TraceDebug, << "Reader connection" << mpoPeer->mbConnected);
        return Quarn::eMsgResultHandled;
    }

    // Both references are kept for the link's whole life, so the writer and its reader object must
    // outlive it. The peer is shared with the owner's list, and the handler is kept so that the
    // destructor can remove the same one.
    Quarn::ChildManager& moOwner;
    RepBrowser& moReader;
    boost::shared_ptr<Peer> mpoPeer;
    Quarn::MsgHandlerPointer mpoHandler;
};

// The two batch lists are allocated once and from then on only cleared and swapped, so neither
// pointer is ever null.
SnapshotWriter::SnapshotWriter(QString const& name)
    : Writer(name), mpoBuildBatch(boost::make_shared<QList<WriteEvent>>()),
      mpoWriteBatch(boost::make_shared<QList<WriteEvent>>()), mulPosition(0), mbRestartLifeWritten(false),
      mbEndOfEvents(false), mbNotRecordedLogged(false)
{
}

SnapshotWriter::~SnapshotWriter() = default;

// Fills the numbered places in the text in the order of the values: with '%1s' and '%2s', the
// first value goes to the first place. Without a logging object the entry is dropped silently, so
// no caller may depend on it being recorded.
void SnapshotWriter::logEntry(unsigned level, QString const& text, QList<QString> const& values)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_CATEGORY, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    for (QString const& value : values)
        *logging << value;
    logging->sendMessage();
}

// The counterpart of logEntry for texts with a "%1i" place, which takes an integer rather than a
// string. Its level is fixed to failure.
void SnapshotWriter::logNumber(QString const& text, unsigned number)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
        << text << static_cast<int>(number);
    logging->sendMessage();
}

// Opens the three index connections together or not at all. Old connections are dropped first and
// a failure part way drops those already opened, so a later indexesValid() cannot be satisfied by
// a mix of old and new ones.
bool SnapshotWriter::connectIndexes()
{
    disconnectIndexes();
    mpoCondition = boost::make_shared<ConditionDone>(*this);
    MdDbIndexConfig const config;
    if (!moSnapshotDb.indexAndPort(mpoCondition, config, eSnapshotDb)) {
        WRITER_TRACE(TraceAlways, << "Failed to connect to snapshot database");
        disconnectIndexes();
        return false;
    }
    if (!moSlowSnapshotDb.indexAndPort(mpoCondition, config, eMultiSnapshotDb)) {
        WRITER_TRACE(TraceAlways, << "Failed to connect to slow snapshot database");
        disconnectIndexes();
        return false;
    }
    // Only a starting value tied to the new connection; getBornRecord builds the query again for
    // each file it looks up.
    moBornQuery = moSlowSnapshotDb.command();
    if (!moRetentionDb.indexAndPort(mpoCondition, config, eFastRetentionDb)) {
        WRITER_TRACE(TraceAlways, << "Failed to connect to retention database");
        disconnectIndexes();
        return false;
    }
    return true;
}

// Closes in the reverse order of connectIndexes, which also calls it before anything is open and
// after a partial failure.
void SnapshotWriter::disconnectIndexes()
{
    moRetentionDb.disconnect();
    moSlowSnapshotDb.disconnect();
    moSnapshotDb.disconnect();
}

bool SnapshotWriter::indexesValid() const
{
    return moSnapshotDb.isValid() && moSlowSnapshotDb.isValid() && moRetentionDb.isValid();
}

// Separates a failure worth a retry from a lasting one: after a failed attempt, a lost index or
// reader means the item is kept, while intact connections mean that another attempt would meet the
// same records again.
bool SnapshotWriter::connectionLost() const
{
    return !indexesValid() || !mpoBrowser || !mpoBrowser->connected();
}

// The thread's main routine. Message transport comes up first and goes down last, because the
// index connections, the reader link and the final commit run in between.
void SnapshotWriter::body()
{
    WRITER_TRACE(TraceDebug, << "Starting snapshot writer");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMStarting, eDoNotHonorHubShutdown);
    addMsgHandler(DATA_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                 [this](Quarn::Msg const& msg) { return handleDataPost(msg); })));
    // The results of this call and of waitConnected are ignored on purpose: handleDataPost checks
    // both connections for each item and makes them again, so a server that starts late does not
    // stop the thread.
    connectIndexes();
    mpoBrowser = boost::make_shared<ReaderLink>(*this, moReader);
    mpoBrowser->waitConnected(READER_WAIT_MS);
    contextReady();
    WRITER_TRACE(TraceDebug, << "Wait for messages");
    ConditionDone done(*this);
    // Waits without a time limit; data posts are handled from inside this wait until the writer is
    // told to stop.
    Quarn::Msg::wait(done, -1);
    WRITER_TRACE(TraceDebug, << "Snapshot writer thread exiting");
    // Commits what was queued before the connections close. The reader link is dropped while the
    // transport is still connected, because its destructor may send a disconnect message.
    commitAll();
    mpoBrowser.reset();
    disconnectIndexes();
    release();
    moComms.disconnect();
}

// Commits the snapshot index first and the retention index only if that worked, so that retention
// records are not committed ahead of snapshot records that were lost. An index that is not
// connected is skipped, so with neither connected the result is true.
bool SnapshotWriter::commitAll()
{
    WRITER_TRACE(TraceDebug, << "IN:commitAll");
    processingLucene(true);
    bool result = true;
    bool lost = false;
    if (moSnapshotDb.isConnected()) {
        moSnapshotDb.commit();
        // Success is judged by whether the connection is still valid after the commit, since a
        // refused commit leaves it lost.
        result = moSnapshotDb.isValid();
        lost = !result;
    }
    if (!lost && moRetentionDb.isConnected()) {
        moRetentionDb.commit();
        result = moRetentionDb.isValid();
    }
    processingLucene(false);
    WRITER_TRACE(TraceDebug, << "OUT:commitAll ," << result);
    return result;
}

// Commits queued writes before reporting the writer frozen, then blocks until the thaw. It is
// called between batches and at the end of an item, where no batch is half written.
void SnapshotWriter::checkFreeze()
{
    if (state() == CMFreezing) {
        commitAll();
        frozen();
        waitForThaw();
    }
}

// Clears the progress of the previous item. A leftover mbEndOfEvents would make the next event
// file look empty, and a leftover mbRestartLifeWritten would suppress a life record that is
// needed.
void SnapshotWriter::resetBatches()
{
    mpoBuildBatch->clear();
    mpoWriteBatch->clear();
    mulPosition = 0;
    mbRestartLifeWritten = false;
    mbEndOfEvents = false;
    mbNotRecordedLogged = false;
}

Quarn::MsgResult SnapshotWriter::handleDataPost(Quarn::Msg const& msg)
{
    // A post taken by deferred() returns before any member is touched, so the item it would have
    // replaced keeps its state.
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // True means that the item is finished with, not that it was indexed: items that cannot be
    // decoded or lack usable rules are logged and dropped with true, as a retry would fail the
    // same way. False asks for the item to be kept.
    bool result = true;
    Quarn::XmlList reply = emptyList();
    resetBatches();
    mpoEventList.reset();
    mpoPosFile.reset();
    mpoSnapshotEvent.reset();

    AlignedPackBuffer item;
    QByteArray raw;
    if (msg.rawData())
        raw = QByteArray(msg.rawData()->data(), static_cast<qsizetype>(msg.rawData()->size()));
    item.fromRawData(raw);
    bool ok = false;
    // The item is packed as the event bytes followed, for ordinary snapshots, by the event file's
    // name. Values are taken in that order, so the name can only be read after this block.
    Quarn::Extent const block = item.takeExtent(&ok);
    // The bytes go into a member because the event objects are built over them and used by other
    // methods. If the extent could not be taken, the member still holds the previous item's bytes,
    // so ok has to be tested along with the size.
    if (ok)
        mqSnapshotData = QByteArray(block.data(), static_cast<qsizetype>(block.size()));
    // The body is a lambda called at once, so that each early return leaves only this block and
    // still reaches the code below it that reports the item as finished.
    [&] {
        if (!ok || mqSnapshotData.size() < static_cast<qsizetype>(MdEvent::HEADER_SIZE)) {
            WRITER_TRACE(TraceAlways, << "Failed to extract snapshot event data");
            logEntry(eLogLevelFailure, QStringLiteral("Invalid event data, snapshot processing failed"));
            return;
        }
        MdEvent const event(mqSnapshotData.constData(), static_cast<unsigned>(mqSnapshotData.size()));
        // The identifiers are set before the event is checked, so that even the reply for an
        // invalid event says which item it answers. Data too short for a header leaves them out,
        // and seq is then reported as 0.
        reply.set(QStringLiteral("Id"), static_cast<unsigned>(event.storeId()), Quarn::XmlList::eSetModify);
        reply.set(QStringLiteral("seq"), static_cast<unsigned long long>(event.sequence()),
                  Quarn::XmlList::eSetModify);
        if (!event.isValid()) {
            WRITER_TRACE(TraceAlways, << "Failed to extract snapshot event data");
            logEntry(eLogLevelFailure, QStringLiteral("Invalid event data, snapshot processing failed"));
            return;
        }
        // A delete request needs no rules, index or event file here. Its result is whether the
        // request could be sent on, so a failed send keeps the item.
        if (event.eventType() == MdEvent::eDeleteSnapshot) {
            result = deleteSnapshot(DeleteSnapshotEvent(mqSnapshotData.constData(),
                                                        static_cast<unsigned>(mqSnapshotData.size())));
            return;
        }
        mpoSnapshotEvent = boost::make_shared<SnapshotEvent>(mqSnapshotData.constData(),
                                                             static_cast<unsigned>(mqSnapshotData.size()));
        SnapshotEvent const& snapshot = *mpoSnapshotEvent;
        unsigned const replayId = snapshot.storeId();
        if (!snapshot.isValid()) {
            WRITER_TRACE(TraceAlways, << "Failed to extract snapshot event data");
            logEntry(eLogLevelFailure, QStringLiteral("Invalid event data, snapshot processing failed"));
            return;
        }
        if (snapshot.ruleSet() == 0) {
            WRITER_TRACE(TraceAlways, << "Snapshot event for replay id " << replayId << "instance"
                                      << snapshot.instance() << "has no ruleset id, discarding");
            logNumber(QStringLiteral("Snapshot event for replay id %1i has no ruleset id"), replayId);
            return;
        }
        bool reload = false;
        if (!moRules.loadRules(snapshot.ruleSet(), reload)) {
            QString const text = QStringLiteral("Snapshot service failed to load ruleset ") +
                                 QString::number(snapshot.ruleSet());
            WRITER_TRACE(TraceAlways, << text);
            logEntry(eLogLevelFailure, text);
            return;
        }
        if (!moRules.loadMachine(replayId, reload)) {
            QString const text =
                QStringLiteral("Snapshot service failed to load machine rules for replay id ") + QString::number(replayId);
            WRITER_TRACE(TraceAlways, << text);
            logEntry(eLogLevelFailure, text);
            return;
        }
        // Both conditions are needed: the policy's operation type counts only for an ordinary
        // snapshot event. A CDP or user snapshot has no event file to index, but it still gets its
        // retention record and its outcome entry below.
        bool const isCdp = snapshot.eventType() == MdEvent::eSnapshot &&
                           moRules.snapshotDataOpType(snapshot.policyId(), snapshot.opId()) == DisDataOp::eCdp;
        // A user snapshot's item names no event file (one queued by an
        // earlier build may still name one, which is not read).
        bool const isUser = snapshot.eventType() == MdEvent::eSnapshotUser;
        QString name;
        if (!isCdp && !isUser) {
            name = item.takeQString(&ok);
            if (!ok) {
                WRITER_TRACE(TraceAlways, << "Failed to extract snapshot event file name");
                logNumber(QStringLiteral("Invalid event file name, snapshot processing failed, replay id %1i"), replayId);
                checkFreeze();
                return;
            }
        }
        // Kept in members because the record writers and the log texts use them for the rest of
        // this item.
        msSourceMachine = moRules.sourceMachine(replayId);
        msStoreName = moRules.storeName(replayId);
        msSnapshotId = MdEvent::handleText(snapshot.objectHandle());
        // Connections lost before (a stopped server) are made anew.
        if (!indexesValid() && !connectIndexes()) {
            WRITER_TRACE(TraceAlways, << "No index connection, snapshot kept for a retry" << msSnapshotId);
            result = false;
            return;
        }
        if (!isCdp && !isUser) {
            // Only the last part of an absolute path is used, so the file is always looked for in
            // the current snapshot directory: "/old/place/ev12" becomes "ev12" under
            // catalogStoreSnap().
            if (QFileInfo(name).isAbsolute()) {
                WRITER_TRACE(TraceDebug, << "Got absolute path");
                name = QFileInfo(name).fileName();
            }
            QString const path = Quarn::FixedPath::catalogStoreSnap() + QLatin1Char('/') + name;
            mpoEventList = boost::make_shared<Quarn::PagedList>(compareEventRecords, equalEventRecords,
                                                                LIST_PAGE_SIZE, LIST_MEMORY, path, false);
            mpoEventList->setPositionStart();
            // Kept next to the event list for the same path. Whether it already held a position
            // tells a resumed item from a new one.
            mpoPosFile = boost::make_shared<PosFile>(positionPath(path));
            WRITER_TRACE(TraceNormal, << (mpoPosFile->hadPosition() ? "Re-starting" : "Starting")
                                      << "snapshot, replay id" << replayId << snapshot.instance());
        }
        mbProcessing = true;
        // Set when a connection went away and the item will be tried again. It suppresses the
        // retention record and the outcome entry, which belong to the attempt that ends the item.
        bool lost = false;
        if (isCdp) {
            WRITER_TRACE(TraceDebug, << "No event files indexed for Cdp snapshot");
        } else if (snapshot.eventType() == MdEvent::eSnapshotUser) {
            WRITER_TRACE(TraceDebug, << "No event files for indexed for user snapshot");
        } else if (state() == CMStopping) {
            WRITER_TRACE(TraceAlways, << "Got shutdown after writing snapshot record");
            result = false;
        } else if (!mpoBrowser->connected() && !mpoBrowser->waitConnected(READER_WAIT_MS)) {
            WRITER_TRACE(TraceAlways, << "No reader connection, snapshot kept for a retry" << msSnapshotId);
            result = false;
            lost = true;
        } else if (processSnapshotRecords() && commitSnapshotRecords()) {
            // Only now, with the records committed, can the event file go: a
            // server lost before its commit takes the uncommitted records
            // with it, and the retry rebuilds them from this file.
            WRITER_TRACE(TraceDebug, << "Deleting event files" << mpoEventList->path());
            // Marked first, then closed by dropping the pointer, which removes the event file now.
            // The position file is only marked here and goes when its pointer is reset at the end
            // of the item.
            mpoEventList->deleteOnClose();
            mpoEventList.reset();
            mpoPosFile->deleteOnClose();
            WRITER_TRACE(TraceNormal, << "Successfully processed snapshot records," << "snapshot id " << msSnapshotId);
        } else if (state() != CMStopping && connectionLost()) {
            // Given up, the snapshot's objects would never be searchable: the
            // item goes back to the pool and the next attempt restarts from
            // the position file.
            WRITER_TRACE(TraceAlways, << "Lost index or reader connection, snapshot kept for a retry"
                                      << msSnapshotId);
            // Losing the snapshot index also loses its uncommitted records, so the next attempt
            // must check from the start. If only the reader or the retention index went, those
            // records are still there and the saved position holds.
            if (!moSnapshotDb.isValid())
                mpoPosFile->set(0);
            result = false;
            lost = true;
        } else {
            // Reached on shutdown, or on a failure with the connections intact. On shutdown result
            // becomes false and the item is kept; otherwise it stays true, and the item ends with
            // this log entry in place of a retry.
            WRITER_TRACE(TraceAlways, << "Failed to process snapshot records, snapshot id " << msSnapshotId);
            logEntry(eLogLevelFailure,
                     QStringLiteral("Snapshot service failed to process snapshot records. Snapshot id %1s will not "
                                    "be fully searchable or restoreable."),
                     {msSnapshotId});
            if (state() != CMStopping)
                WRITER_TRACE(TraceAlways, << "Error: `eCMStopping == state()' failed.");
            else
                result = false;
        }
        // Also runs when the records failed for good, so that the snapshot can still be retired in
        // time.
        if (!lost && state() != CMStopping) {
            if (!writeSnapshotRecordRetention(!isCdp)) {
                WRITER_TRACE(TraceAlways, << "Failed to write retention record, snapshot id" << msSnapshotId
                                          << replayId);
                // A lost retention connection is worth a retry. With the connection intact the
                // failure is only reported, and the item still ends.
                if (!moRetentionDb.isValid()) {
                    result = false;
                } else {
                    logNumber(QStringLiteral("Failed to write snapshot retention records for store %1i, snapshot will "
                                             "not be retired, manual deletion may be required."),
                              replayId);
                }
            }
        }
        if (!lost) {
            QString const outcome = result ? QStringLiteral("completed") : QStringLiteral("failed");
            QString const machine = machineOnly(msSourceMachine);
            if (snapshot.eventType() == MdEvent::eSnapshotUser) {
                logEntry(eLogLevelNotice, QStringLiteral("User Backup event: Label '%1s' %2s, machine %3s"),
                         {snapshot.label(), outcome, machine});
            } else {
                QString policy;
                moRules.policyName(policy, snapshot.policyId());
                // The five values fill the places in order, giving for example: Backup event:
                // Policy 'Daily', operation 'Backup' completed, machine web01.
                logEntry(eLogLevelNotice, QStringLiteral("%1s: Policy '%2s', operation '%3s' %4s, machine %5s"),
                         {snapshot.eventType() == MdEvent::eSnapshotResync ? QStringLiteral("Resync backup event")
                                                                           : QStringLiteral("Backup event"),
                          policy, isCdp ? QStringLiteral("CDP") : QStringLiteral("Backup"), outcome, machine});
            }
        }
        mbProcessing = false;
        mpoEventList.reset();
        mpoPosFile.reset();
        checkFreeze();
    }();

    // The one case left unanswered is a failed item during shutdown, so that the event is still
    // there for the next run. While the writer is running a failure is reported with result false.
    if (state() != CMStopping || result) {
        unsigned long long seq = 0;
        reply.get(seq, QStringLiteral("seq"));
        finished(seq, result, reply);
    } else {
        WRITER_TRACE(TraceAlways, << "Shutting down, snapshot failed, keep snap event");
    }
    // The exit result ends the wait in body(), which then commits and disconnects.
    return state() == CMStopping ? Quarn::eMsgResultExit : Quarn::eMsgResultHandled;
}

// Works as a two-stage pipeline, so that metadata is fetched while earlier records are written.
// Pass 1 builds batch A, asks for its metadata and waits; pass 2 builds B, asks for B's, writes A,
// then waits for B's; and so on until a pass builds nothing. Returns true only when that empty
// pass is reached, so a stop or error part way returns false.
bool SnapshotWriter::processSnapshotRecords()
{
    WRITER_TRACE(TraceDebug, << "Writing snapshot object records");
    if (!mpoEventList->setPositionStart()) {
        WRITER_TRACE(TraceAlways, << "Failed to rewind renamed files list");
        return false;
    }
    // Later steps group events by comparing neighbours only, so they rely on the sort to bring one
    // file's events together. Saved positions refer to the sorted order, which is why the sort
    // comes before any position is restored.
    if (!mpoEventList->sort()) {
        WRITER_TRACE(TraceAlways, << "Failed to sort renamed files list");
        return false;
    }
    if (!mpoEventList->setPositionStart()) {
        WRITER_TRACE(TraceAlways, << "Failed to rewind renamed files list(2)");
        return false;
    }
    // Any earlier attempt searches, even from the start: an attempt that
    // lost its index connection leaves position 0, since what it wrote
    // since the server's last commit is gone with the server.
    if (mpoPosFile->hadPosition()) {
        mpoEventList->setPosition(mpoPosFile->position());
        WRITER_TRACE(TraceNormal, << "Snapshot processing restarted at position " << mpoPosFile->position());
        // What the last attempt queued becomes searchable before the search
        // decides what is missing; a refused commit also shows a server that
        // would refuse the records.
        if (!commitSnapshotRecords())
            return false;
        if (!findRestartPosition()) {
            WRITER_TRACE(TraceAlways, << "Error finding restart position");
            if (!connectionLost())
                logEntry(eLogLevelFailure,
                         QStringLiteral("Snapshot service failed to find correct restart position. for snapshot %1s. "
                                        "Snapshot will not be indexed"),
                         {msSnapshotId});
            return false;
        }
    }
    // Primes the one-event read-ahead that the batching needs. An empty list, or one whose events
    // were all written by an earlier attempt, sets mbEndOfEvents here, and the loop below then
    // ends at once with success.
    if (!readEvent(mulPosition, mpoCurrentEvent)) {
        WRITER_TRACE(TraceAlways, << "Failed to read first event");
        return false;
    }
    QList<RepBrowser::DescribedS> metadata;
    bool result = false;
    // Created before the first request, so that an answer arriving while the previous batch is
    // being written is not missed. It must be reset after each answer, or the next pass would take
    // the old one for its own.
    ConditionMsgWithCookie answer(*this, RepBrowser::OP_REPLY, METADATA_COOKIE);
    while (state() != CMStopping) {
        // The batch built in the last pass becomes the one to write, together with the metadata
        // that arrived for it. On the first pass both lists are empty and nothing is written.
        std::swap(mpoBuildBatch, mpoWriteBatch);
        if (!batchSnapshotObjectRecords(BATCH_SIZE)) {
            WRITER_TRACE(TraceAlways, << "Failed to process snapshot events");
            break;
        }
        int count = 0;
        if (!requestBulkMetadata(count)) {
            WRITER_TRACE(TraceAlways, << "Failed to request bulk metadata");
            break;
        }
        if (!writeBulkSnapshotRecords(metadata)) {
            WRITER_TRACE(TraceAlways, << "Failed to bulk write snapshot records");
            break;
        }
        // The answers used up by the write are dropped before the next ones are read in, because
        // the writer matches them to its batch from index 0.
        metadata.clear();
        if (count > 0) {
            WRITER_TRACE(TraceDebug, << "Requested" << count << "piece(s) of metadata");
            if (!answer.done()) {
                WRITER_TRACE(TraceDebug, << "Wait for metadata");
                // Losing the reader ends the wait as well. The message is then not valid, the
                // method fails, and the caller sees the lost connection and keeps the item.
                while (!answer.done() && state() != CMStopping && mpoBrowser->connected())
                    Quarn::Msg::wait(answer, 1);
                WRITER_TRACE(TraceDebug, << "Waited for metadata");
            }
            Quarn::Msg const reply = answer.message();
            if (!reply.isValid()) {
                WRITER_TRACE(TraceAlways, << "Failed to get metadata from the repostitory");
                break;
            }
            // At least one handle was asked for, so an empty list is treated as a failure.
            if (!moReader.metadataList(metadata, reply) || metadata.isEmpty()) {
                WRITER_TRACE(TraceAlways, << "Failed to get metadata from message");
                answer.reset();
                break;
            }
            answer.reset();
        } else if (mpoBuildBatch->isEmpty()) {
            WRITER_TRACE(TraceDebug, << "No more records");
            result = true;
            break;
        } else {
            // A batch made up only of deletions needs no metadata. It is written in the next pass
            // with an empty list.
            WRITER_TRACE(TraceDebug, << "Only delete records");
        }
        checkFreeze();
    }
    return result;
}

bool SnapshotWriter::commitSnapshotRecords()
{
    if (moSnapshotDb.commit())
        return true;
    WRITER_TRACE(TraceAlways, << "Commit of the snapshot records failed, snapshot id " << msSnapshotId);
    // A commit the server refused leaves the connection lost (MdDb), as one
    // that failed does: the item goes back for a retry on a new connection.
    return false;
}

// Hands back the position from before the read, so that setPosition() with it reads the same event
// again. The end of the list counts as success: it sets mbEndOfEvents and leaves the event as it
// was, so callers must test that flag before using the event.
bool SnapshotWriter::readEvent(std::uint64_t& position, boost::shared_ptr<FileEvent>& event)
{
    position = mpoEventList->getPosition();
    QByteArray record;
    if (!mpoEventList->read(record)) {
        if (mpoEventList->lastError() == Quarn::PagedList::eErrorEnd) {
            WRITER_TRACE(TraceDebug, << "At end of event file");
            mbEndOfEvents = true;
            return true;
        }
        WRITER_TRACE(TraceAlways, << "Error reading event records");
        return false;
    }
    FileEvent const decoded(record.constData(), static_cast<unsigned>(record.size()));
    if (!decoded.isValid()) {
        WRITER_TRACE(TraceAlways, << "Bad event in snapshot event file");
        return false;
    }
    // The copy owns its bytes; the record goes with this call.
    event = boost::make_shared<FileEvent>(decoded);
    WRITER_TRACE(TraceDebug, << "### readEvent " << event->objId() << event->secondId() << event->fullPath()
                             << event->eventType() << event->sequence());
    return true;
}

// Turns each run of events with the same second handle into at most one entry, built from the
// run's first event. At most max files are gathered, however many events they have. On entry
// mpoCurrentEvent is the first event of a run and mulPosition its position, and both are left so
// for the next call.
bool SnapshotWriter::batchSnapshotObjectRecords(int max)
{
    mpoBuildBatch->clear();
    bool error = false;
    while (!mbEndOfEvents && !error && mpoBuildBatch->size() < max) {
        bool const isDelete = mpoCurrentEvent->eventType() == MdEvent::eDeleteFile;
        bool isNew = false;
        QString location;
        QString name;
        std::uint64_t next = 0;
        // Reads on until the handle changes or the list ends. The first new or rename event that
        // follows supplies location and name, and later ones do not replace them; a new event
        // anywhere in the run marks the file as new.
        for (;;) {
            if (!readEvent(next, mpoNextEvent)) {
                error = true;
                break;
            }
            if (mbEndOfEvents || mpoNextEvent->secondHandle() != mpoCurrentEvent->secondHandle())
                break;
            int const type = mpoNextEvent->eventType();
            if (type == MdEvent::eNewFile) {
                isNew = true;
                if (location.isEmpty() && name.isEmpty()) {
                    location = mpoNextEvent->location();
                    name = mpoNextEvent->fileName();
                }
            } else if (type == MdEvent::eRenameFile && location.isEmpty() && name.isEmpty()) {
                location = mpoNextEvent->location();
                name = mpoNextEvent->fileName();
            }
        }
        if (error)
            break;
        if (mpoCurrentEvent->eventType() == MdEvent::eNewFile)
            isNew = true;
        // A file both created and deleted within this snapshot was in neither the previous one nor
        // this one, so it gets no record. A run of delete then new is therefore skipped, while a
        // lone delete is kept.
        if (isDelete && isNew) {
            WRITER_TRACE(TraceDebug, << "### skipping file, id:" << mpoCurrentEvent->objId()
                                     << mpoCurrentEvent->fullPath() << mpoCurrentEvent->eventType()
                                     << mpoCurrentEvent->sequence());
        } else {
            // The stored position is that of the run's first event, so a restart always begins at
            // a file boundary and sees the whole run.
            mpoBuildBatch->append(WriteEvent(*mpoCurrentEvent, location, name, mulPosition, isNew));
        }
        if (!mbEndOfEvents) {
            // The event that ended the run belongs to the next file and has already been read, so
            // it is carried over rather than lost. This also holds when the batch is full.
            mpoCurrentEvent = mpoNextEvent;
            mulPosition = next;
        }
    }
    WRITER_TRACE(TraceDebug, << "Have" << mpoBuildBatch->size() << "events"
                             << "success: " << !error << "finished:" << mbEndOfEvents);
    return !error;
}

// Asks for the metadata of the whole batch in one message. The count tells the caller whether an
// answer will come: with 0 nothing was sent, and waiting would never be satisfied.
bool SnapshotWriter::requestBulkMetadata(int& count)
{
    count = 0;
    if (mpoBuildBatch->isEmpty()) {
        WRITER_TRACE(TraceDebug, << "No events, be happy");
        return true;
    }
    QList<FileHandle> handles;
    // Deleted files have nothing to describe in this snapshot and are left out. The handles keep
    // the batch order, which writeBulkSnapshotRecords relies on when it matches the answers.
    for (WriteEvent const& entry : *mpoBuildBatch)
        if (entry.moEvent.eventType() != MdEvent::eDeleteFile)
            handles.append(FileHandle::fromBytes(entry.moEvent.objectHandle()));
    count = static_cast<int>(handles.size());
    if (count == 0)
        return true;
    Quarn::Msg request = moReader.metadataListRequest(handles, FileHandle::fromBytes(mpoSnapshotEvent->objectHandle()));
    request.setCookie(METADATA_COOKIE);
    return request.send(true);
}

// Writes one batch without waiting for each command, then reads replies up to a marker. Errors for
// single files are logged and do not fail the batch; a mismatch with the metadata or a lost
// connection does.
bool SnapshotWriter::writeBulkSnapshotRecords(QList<RepBrowser::DescribedS>& metadata)
{
    if (mpoWriteBatch->isEmpty())
        return true;
    bool failed = false;
    WRITER_TRACE(TraceDebug, << "restart position is" << mpoWriteBatch->first().mulPosition);
    // Saved before anything of this batch is written, so a break during the batch resumes at or
    // before its first missing file, and findRestartPosition skips what did get through. A failed
    // save is only traced; a restart then has more files to check.
    if (!mpoPosFile->set(mpoWriteBatch->first().mulPosition))
        WRITER_TRACE(TraceAlways, << "Failed to write restart position");
    // Advances only for entries that have metadata. For a batch of modify A, delete B, new C the
    // list holds A and C: A takes index 0, B leaves the cursor at 1, and C takes index 1.
    qsizetype cursor = 0;
    for (WriteEvent& entry : *mpoWriteBatch) {
        if (entry.moEvent.eventType() == MdEvent::eDeleteFile) {
            writeCurrentSnapshotRecord(entry, RepMetadata());
            continue;
        }
        // Comparing handles keeps one file's metadata from being written to another's record. Once
        // the two lists disagree no later pair can be relied on, so the batch stops here.
        if (cursor >= metadata.size() || metadata[cursor].moHandle.toBytes() != entry.moEvent.objectHandle()) {
            WRITER_TRACE(TraceAlways, << "Event and metadata lists are out of sync, exiting");
            logEntry(eLogLevelFailure, QStringLiteral("Internal error, object metadata"));
            failed = true;
            break;
        }
        writeCurrentSnapshotRecord(entry, metadata[cursor].moMetadata);
        ++cursor;
    }
    std::uint64_t target = 0;
    // The no-op comes after all of the batch's commands, so a reply with its sequence number means
    // that each of them has been answered.
    if (!failed && !moSnapshotDb.noop(target)) {
        WRITER_TRACE(TraceAlways, << "Failed to send MdDb::no-op, we're probably hanging");
        failed = true;
    }
    if (!failed) {
        WRITER_TRACE(TraceDebug, << "Waiting for reply");
        for (;;) {
            Quarn::LuceneComm::Reply reply;
            // No reply means that the loop cannot go on; the validity check after it decides
            // whether the connection was lost.
            if (!moSnapshotDb.reply(reply))
                break;
            WRITER_TRACE(TraceDebug, << "Got" << reply.sequence());
            if (reply.status() != Quarn::LuceneComm::eStatusSuccess) {
                for (WriteEvent const& entry : *mpoWriteBatch) {
                    // Each entry holds the number of its last command, so the first one at or
                    // above the failed number is the file concerned. With entries at 12, 14 and
                    // 17, a failed 13 belongs to the entry at 14.
                    if (entry.mulRequestSequence >= reply.sequence()) {
                        logEntry(eLogLevelFailure,
                                 QStringLiteral("Error writing to snapshot database, file %1s.Some files in this "
                                                "snapshot will not be searchable"),
                                 {entry.msName.isEmpty() ? entry.moEvent.fullPath() : entry.msName});
                        break;
                    }
                }
            }
            if (reply.sequence() >= target)
                break;
        }
        failed = !moSnapshotDb.isValid();
    }
    mpoWriteBatch->clear();
    return !failed;
}

// Replaces a file's old state by its new one. A file born in instance 3 and changed in instance 7
// gets a life record from 3 to 7 and a new born record for 7, and the born record for 3 is
// deleted. A new file gets only the born record, a deleted one only the life record and the
// deletion.
bool SnapshotWriter::writeCurrentSnapshotRecord(WriteEvent& entry, RepMetadata const& metadata)
{
    FileEvent& event = entry.moEvent;
    int const type = event.eventType();
    unsigned const instance = mpoSnapshotEvent->instance();
    bool const isNew = type == MdEvent::eNewFile || entry.mbNew;
    QString name;
    QString location;
    bool found = false;
    Quarn::LuceneComm::Reply born;
    if (!isNew) {
        // Besides the old name and location, this leaves moBornQuery set to match the old born
        // record. The deletions below use that query and so must run only when found is true.
        found = getBornRecord(born, name, location, entry);
        if (!found) {
            WRITER_TRACE(TraceDebug, << "Failed to get previous 'born' record");
            name = QStringLiteral("file_name_not_recorded");
            location = QStringLiteral("/file_path_not_recorded");
            if (!mbNotRecordedLogged) {
                logEntry(eLogLevelFailure,
                         QStringLiteral("Some previous snapshot object records were not found in the Metadata Store. "
                                        "Some files may have name 'file_name_not_recorded' in a Metadata Store "
                                        "search. Machine '%1s'"),
                         {machineOnly(msSourceMachine)});
                mbNotRecordedLogged = true;
            }
            // A copied file may have no earlier record of its own, so the reader is asked for its
            // name. What it cannot supply keeps the placeholder set above.
            if (type == MdEvent::eCopyFile)
                getRepositoryFilename(event, name, location);
        }
    }
    // The event's own path comes first, then the name taken from a later event of the same run,
    // then the old record's name or the placeholder. The leading slash is dropped: "/home/docs"
    // and "a.txt" give "home/docs/a.txt".
    if (event.fileName().isEmpty() || event.pathElements().isEmpty()) {
        if (entry.msLocation.isEmpty() || entry.msName.isEmpty()) {
            if (!isNew)
                event.setPath(location.mid(1) + QLatin1Char('/') + name);
        } else {
            event.setPath(entry.msLocation.mid(1) + QLatin1Char('/') + entry.msName);
        }
    }
    auto const failedFile = [&] {
        WRITER_TRACE(TraceAlways, << "### write failed, skipping file, id:" << event.objId() << event.fullPath() << type
                                  << event.sequence());
        logEntry(eLogLevelFailure,
                 QStringLiteral("Snapshot service failed to process a snapshot record. File %1s will not be "
                                "searchable in snapshot %2s"),
                 {event.fullPath(), msSnapshotId});
        // Returns true although the file failed, because one lost file is reported and the rest of
        // the snapshot still goes on.
        return true;
    };
    // After a restart the first file written may already have its life record from the broken
    // attempt. The flag skips exactly one and is cleared here, so that later files get theirs.
    if (mbRestartLifeWritten) {
        mbRestartLifeWritten = false;
    } else if (!isNew && found) {
        Quarn::LuceneComm::Command life = moSnapshotDb.command();
        FileLifeRecord::compose(life, born, instance);
        std::uint64_t sequence = 0;
        if (!moSnapshotDb.addCommand(sequence, life)) {
            WRITER_TRACE(TraceAlways, << "Failed to add snapshot life record, object id:" << event.objId());
            logEntry(eLogLevelFailure, QStringLiteral("Failed to process a snapshot file event. Some files in this "
                                                      "snapshot may not be searchable"));
        }
    }
    std::uint64_t sequence = 0;
    if (type == MdEvent::eDeleteFile) {
        // Without an old born record there is nothing to delete, no command is sent, and the
        // sequence stays 0.
        if (found && !moSnapshotDb.deleteCommand(sequence, moBornQuery)) {
            WRITER_TRACE(TraceAlways, << "Failed to delete previous born command");
            return failedFile();
        }
        entry.mulRequestSequence = sequence;
        return true;
    }
    Quarn::LuceneComm::Command command = moSnapshotDb.command();
    // The record works on the command passed to it: compose() fills in the fields before the
    // command is queued.
    FileDbRecord record(command, event, moRules, metadata, instance, 0, msSourceMachine, msStoreName,
                        MdDbFields::eFileBorn);
    record.compose();
    WRITER_TRACE(TraceDebug, << "writeCurrentSnapshotRecord - command " << command.toString());
    if (!moSnapshotDb.addCommand(sequence, command)) {
        WRITER_TRACE(TraceAlways, << "Failed to add snapshot born record, object id:" << event.objId());
        logEntry(eLogLevelFailure, QStringLiteral("Failed to process a snapshot file event. Some files in this "
                                                  "snapshot may not be searchable"));
        return failedFile();
    }
    // The old born record is deleted only after the new one is queued, so a break in between
    // leaves two born records and not none. deleteOlderBorn removes the extra one on restart. The
    // sequence now holds the later command's number, which the reply matching needs.
    if (found && !moSnapshotDb.deleteCommand(sequence, moBornQuery)) {
        WRITER_TRACE(TraceAlways, << "Failed to delete previous born command");
        return failedFile();
    }
    entry.mulRequestSequence = sequence;
    return true;
}

// Finds the file's current born record through moSlowSnapshotDb and hands back its fields. When it
// returns true, moBornQuery has been rebuilt on moSnapshotDb, ready for the caller to delete that
// record; when it returns false the query must not be used.
bool SnapshotWriter::getBornRecord(Quarn::LuceneComm::Reply& reply, QString& name, QString& location,
                                   WriteEvent const& entry)
{
    QString const fileId = MdEvent::handleText(entry.moEvent.secondHandle());
    moBornQuery = moSlowSnapshotDb.command();
    moBornQuery.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
    moBornQuery.addField(QStringLiteral("FileId"), fileId, QString());
    moBornQuery.resultsPerPage(1);
    moBornQuery.maximumResults(100);
    moBornQuery.addReturn();
    Quarn::LuceneComm::Reply search;
    if (!moSlowSnapshotDb.searchCommand(search, moBornQuery, true)) {
        WRITER_TRACE(TraceAlways, << "Search failed finding previous born record for object inode" << fileId);
        return false;
    }
    // The index is closed here and again after the results are read, so that a successful search
    // does not leave it open.
    if (search.matches() == 0) {
        WRITER_TRACE(TraceDebug, << "Failed to find previous object record for object inode" << fileId);
        moSlowSnapshotDb.closeIndex();
        return false;
    }
    if (search.matches() > 1)
        WRITER_TRACE(TraceAlways, << "Got " << search.matches() << "born records");
    QList<Quarn::LuceneComm::Reply> results;
    bool const listed = moSlowSnapshotDb.searchResultList(results, search, false) && !results.isEmpty();
    moSlowSnapshotDb.closeIndex();
    if (!listed)
        return false;
    reply = results.first();
    bool haveInstance = true;
    bool haveName = true;
    bool haveLocation = true;
    unsigned const instance = reply.field(&haveInstance, QStringLiteral("BornInstance")).toUInt();
    name = reply.field(&haveName, QStringLiteral("FileName"));
    location = reply.field(&haveLocation, QStringLiteral("FileLocation"));
    if (!haveInstance || !haveName || !haveLocation) {
        WRITER_TRACE(TraceAlways, << "Failed to get born record file name and location");
        return false;
    }
    // The instance is added so that the deletion matches only the old record. By file id alone it
    // would also match the new born record, which is queued before the deletion runs.
    moBornQuery = moSnapshotDb.command();
    moBornQuery.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
    moBornQuery.addField(QStringLiteral("FileId"), fileId, QString());
    moBornQuery.addField(QStringLiteral("BornInstance"), instance, QString());
    // An instance of 0, which toUInt() also gives for text that is not a number, is treated as no
    // usable record.
    return instance != 0;
}

// Sends one request and waits for its answer. The condition is set up before the send, so a quick
// answer is not missed. A failed send, a stopping writer or a lost reader gives a message that is
// not valid, which callers must test.
Quarn::Msg SnapshotWriter::askReader(Quarn::Msg request, QString const& cookie)
{
    request.setCookie(cookie);
    ConditionMsgWithCookie answer(*this, RepBrowser::OP_REPLY, cookie);
    if (!request.send(true))
        return Quarn::Msg();
    while (!answer.done() && state() != CMStopping && mpoBrowser->connected())
        Quarn::Msg::wait(answer, 1);
    return answer.message();
}

// Replaces name and location separately and only when the reader supplies them, so a failed lookup
// leaves the caller's placeholder in place.
void SnapshotWriter::getRepositoryFilename(FileEvent const& event, QString& name, QString& location)
{
    QByteArray const directory = event.directoryHandle();
    if (directory == QByteArray(MdEvent::HANDLE_SIZE, '\0')) {
        WRITER_TRACE(TraceAlways, << "Unable to look up copy event filename," << "invalid directory handle");
        return;
    }
    FileHandle const snapshot = FileHandle::fromBytes(mpoSnapshotEvent->objectHandle());
    FileHandle const folder = FileHandle::fromBytes(directory);
    Quarn::Msg const named =
        askReader(moReader.objectNameRequest(snapshot, folder, FileHandle::fromBytes(event.secondHandle())), NAME_COOKIE);
    if (!named.isValid()) {
        WRITER_TRACE(TraceAlways, << "Failed to get previous file name RepBrowser message");
        return;
    }
    QString found;
    if (moReader.objectName(found, named))
        name = found;
    else
        WRITER_TRACE(TraceAlways, << "Failed to get previous file name from repbrowser");
    QString const key = MdEvent::handleText(directory);
    // Paths are kept by directory handle, so many files copied into one folder cost one path
    // request. The name is asked for each time, since it belongs to the single file.
    auto const cached = mtDirectoryPaths.constFind(key);
    if (cached != mtDirectoryPaths.constEnd()) {
        location = cached.value();
        return;
    }
    Quarn::Msg const pathReply = askReader(moReader.directoryPathRequest(snapshot, folder), NAME_COOKIE);
    if (!pathReply.isValid()) {
        WRITER_TRACE(TraceAlways, << "Failed to get directory path reply");
        return;
    }
    QString path;
    if (!moReader.directoryPath(path, pathReply)) {
        WRITER_TRACE(TraceAlways, << "Failed to get directory path from" << "RepBrowser message");
        return;
    }
    // The caller drops the first character of the location, so a path without a leading slash
    // would lose a letter: "home/docs" is stored as "/home/docs".
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    mtDirectoryPaths.insert(key, path);
    location = path;
}

// Returns -1 when the search itself failed, so that callers can tell an error from no match.
// Reading an error as 0 would make a finished file look unwritten.
int SnapshotWriter::countHits(Quarn::LuceneComm::Command const& query)
{
    Quarn::LuceneComm::Reply reply;
    if (!moSlowSnapshotDb.searchCommand(reply, query, true))
        return -1;
    int const hits = static_cast<int>(reply.matches());
    moSlowSnapshotDb.closeIndex();
    return hits;
}

// Walks the files from the saved position to the first one whose records for this snapshot are
// incomplete, and leaves the list there. It relies on the commit made just before it, because
// uncommitted records would not be found and their files would be written twice.
bool SnapshotWriter::findRestartPosition()
{
    if (!readEvent(mulPosition, mpoCurrentEvent) || mbEndOfEvents) {
        WRITER_TRACE(TraceAlways, << "Failed to read first event in findRestartPosition");
        // Nothing left to read means that an earlier attempt wrote everything, which is a success;
        // a read error is not.
        return !mbEndOfEvents ? false : true;
    }
    unsigned const instance = mpoSnapshotEvent->instance();
    unsigned const replayId = mpoSnapshotEvent->storeId();
    bool error = false;
    bool restart = false;
    while (!error && !mbEndOfEvents && !restart) {
        // Noted before reading ahead, because finding the end of this run moves the list into the
        // next file.
        std::uint64_t const groupPosition = mulPosition;
        bool hasNew = mpoCurrentEvent->eventType() == MdEvent::eNewFile;
        std::uint64_t next = 0;
        for (;;) {
            if (!readEvent(next, mpoNextEvent))
                return false;
            if (mbEndOfEvents || mpoNextEvent->secondHandle() != mpoCurrentEvent->secondHandle())
                break;
            if (mpoNextEvent->eventType() == MdEvent::eNewFile)
                hasNew = true;
        }
        QString const fileId = mpoCurrentEvent->secondId();
        if (mpoCurrentEvent->eventType() == MdEvent::eDeleteFile) {
            // Skipped just as in batchSnapshotObjectRecords: the file never got a record, so there
            // is nothing to check.
            if (hasNew) {
                WRITER_TRACE(TraceDebug, << "### Restart: skipping file, id:" << mpoCurrentEvent->objId());
            } else {
                Quarn::LuceneComm::Command query = moSlowSnapshotDb.command();
                query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
                query.addField(QStringLiteral("FileId"), fileId, QString());
                int const hits = countHits(query);
                if (hits < 0) {
                    WRITER_TRACE(TraceAlways, << "Search failed on restart");
                    error = true;
                } else if (hits > 0) {
                    restart = true;
                }
            }
        } else {
            // A life record carries the previous born record's object id and
            // sequence, never this event's: it is found by the object and
            // the instance it ends at, of which there is one.
            Quarn::LuceneComm::Command lifeQuery = moSlowSnapshotDb.command();
            lifeQuery.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileLife), QString());
            lifeQuery.addField(QStringLiteral("FileId"), fileId, QString());
            lifeQuery.addField(QStringLiteral("StoreId"), replayId, QString());
            lifeQuery.addField(QStringLiteral("EndInstance"), instance, QString());
            Quarn::LuceneComm::Command bornQuery = moSlowSnapshotDb.command();
            bornQuery.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
            bornQuery.addField(QStringLiteral("ObjId"), mpoCurrentEvent->objId(), QString());
            bornQuery.addField(QStringLiteral("EventSeqNum"),
                               static_cast<unsigned long long>(mpoCurrentEvent->sequence()), QString());
            bornQuery.addField(QStringLiteral("FileId"), fileId, QString());
            bornQuery.addField(QStringLiteral("StoreId"), replayId, QString());
            bornQuery.addField(QStringLiteral("BornInstance"), instance, QString());
            int const life = countHits(lifeQuery);
            // A failed first search is passed on as -1 without running the second, so the one test
            // below covers both.
            int const born = life < 0 ? -1 : countHits(bornQuery);
            if (born < 0) {
                WRITER_TRACE(TraceAlways, << "Search failed on restart");
                error = true;
            } else if (born == 0) {
                // The born record decides. Life 1 and born 0 means that the attempt broke between
                // the two writes: resume here without a second life record. Life 0 and born 0
                // writes both as usual, and born 1 means that the file is written.
                mbRestartLifeWritten = life > 0;
                restart = true;
                WRITER_TRACE(TraceNormal, << "### Restart with file, id:" << mpoCurrentEvent->objId());
            } else if (!deleteOlderBorn(fileId, instance)) {
                WRITER_TRACE(TraceAlways, << "Search failed on restart");
                error = true;
            }
        }
        if (restart) {
            // Goes back to the start of the run so that the caller reads this file again from its
            // first event. The end flag may have been set while reading past the last file and has
            // to be cleared, or that file would be dropped.
            mpoEventList->setPosition(groupPosition);
            mbEndOfEvents = false;
            break;
        }
        if (!error && !mbEndOfEvents) {
            mpoCurrentEvent = mpoNextEvent;
            mulPosition = next;
        }
    }
    return !error;
}

// Deletes a file's born records from instances other than the given one, so that a single current
// state remains. With a search giving 3, 3 and 7 for instance 7, one deletion is queued for 3.
bool SnapshotWriter::deleteOlderBorn(QString const& fileId, unsigned instance)
{
    unsigned const replayId = mpoSnapshotEvent->storeId();
    Quarn::LuceneComm::Command query = moSlowSnapshotDb.command();
    query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
    query.addField(QStringLiteral("FileId"), fileId, QString());
    query.addField(QStringLiteral("StoreId"), replayId, QString());
    query.resultsPerPage(100);
    query.maximumResults(100);
    query.addReturn();
    Quarn::LuceneComm::Reply search;
    if (!moSlowSnapshotDb.searchCommand(search, query, true))
        return false;
    // One match at most means that there is nothing older to remove, which is the usual case.
    if (search.matches() <= 1) {
        moSlowSnapshotDb.closeIndex();
        return true;
    }
    QList<Quarn::LuceneComm::Reply> results;
    bool const listed = moSlowSnapshotDb.searchResultList(results, search, false);
    moSlowSnapshotDb.closeIndex();
    if (!listed)
        return false;
    // A set, so that several records of the same instance lead to one deletion; that query matches
    // them all.
    QSet<unsigned> older;
    for (Quarn::LuceneComm::Reply const& result : results) {
        bool ok = true;
        unsigned const born = result.field(&ok, QStringLiteral("BornInstance")).toUInt();
        if (ok && born != instance)
            older.insert(born);
    }
    for (unsigned const born : older) {
        WRITER_TRACE(TraceNormal, << "### Restart: deleting the born record of instance" << born << "of file, id:"
                                  << fileId);
        // Searching was done on moSlowSnapshotDb, but the deletion is queued on moSnapshotDb with
        // the other writes and takes effect with their commit.
        Quarn::LuceneComm::Command stale = moSnapshotDb.command();
        stale.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
        stale.addField(QStringLiteral("FileId"), fileId, QString());
        stale.addField(QStringLiteral("StoreId"), replayId, QString());
        stale.addField(QStringLiteral("BornInstance"), born, QString());
        std::uint64_t sequence = 0;
        if (!moSnapshotDb.deleteCommand(sequence, stale))
            return false;
    }
    return true;
}

// Returns false if the record could not be written; the caller then looks at the retention
// connection to choose between a retry and giving up.
bool SnapshotWriter::writeSnapshotRecordRetention(bool hasEventFile)
{
    SnapshotEvent const& snapshot = *mpoSnapshotEvent;
    if (snapshot.eventType() == MdEvent::eSnapshotUser) {
        QString label = snapshot.label();
        // A user snapshot is not retired by a policy: it gets a manual record under its label with
        // a fixed period of 99 years. The hasEventFile argument plays no part in this case.
        return Retention::writeManualRecord(this, label, msSnapshotId, snapshot.storeId(),
                                            MdDbFields::eSnapshotRetention, Retention::eYears, 99, moRetentionDb);
    }
    if (!Retention(this, &snapshot, &moRules, &moRetentionDb, hasEventFile).writeRecords()) {
        WRITER_TRACE(TraceAlways, << "Failed to write snapshot retention record");
        return false;
    }
    return true;
}

// Deletes nothing itself but passes the store id and the snapshot handle to the retirement service
// on this machine. The result says only that the message was sent, not that the snapshot is gone.
bool SnapshotWriter::deleteSnapshot(DeleteSnapshotEvent const& event)
{
    QString const handle = MdEvent::handleText(event.objectHandle());
    WRITER_TRACE(TraceDebug, << "send deleteSnapshot to terminator, replayId" << event.storeId() << handle);
    Quarn::XmlList body = emptyList();
    body.set(QStringLiteral("replay"), static_cast<unsigned>(event.storeId()), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("handle"), handle, Quarn::XmlList::eSetModify);
    return Quarn::Msg(Quarn::MsgAddress(Quarn::Context::machineName(), RETIREMENT_NAME, STORE_GROUP),
                      QStringLiteral("MdsDeleteSnapshotPost"), body)
        .send(true);
}
