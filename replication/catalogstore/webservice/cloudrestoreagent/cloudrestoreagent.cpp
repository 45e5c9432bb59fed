/*
 * Runs one restore job on its own thread: body() answers the starting request with a status and
 * channel details, then waits while messages from the client drive the handlers. The channel
 * request sets up the channel and writer; a batch request then passes item by item through
 * processBatch(), processFile(), restoreFile() and restoreStreams(), with CloudStream pulling
 * bytes from the cloud session as the writer asks for them. The handlers share muiStatus,
 * muiFailedCount, mbFinished and mbClientGone, which settle what the finished record reports and
 * whether errors are still sent. A version that cannot be read is counted and the batch goes on,
 * while a malformed item or a channel fault is thrown and ends the wait in body().
 */
#include "replication/catalogstore/webservice/cloudrestoreagent/cloudrestoreagent.h"

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"
#include "replication/catalogstore/webservice/session.h"

#include "replication/repository/restoresource.h"

#include "replication/resync/fileio.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <exception>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const CloudRestoreAgent::THREAD_PREFIX = QStringLiteral("mds-restoreagent-");

namespace {

#define AGENT_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

QString const CHANNEL_REQ = QStringLiteral("MdsRestoreChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("MdsRestoreChannelReply");
QString const BATCH_REQ = QStringLiteral("MetaDataRestoreBatchReq");
QString const BATCH_REPLY = QStringLiteral("MetaDataRestoreBatchReply");
QString const STOP = QStringLiteral("MetaDataRestoreStop");
QString const RESTORE_REPLY = QStringLiteral("MetaDataRestoreReply");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const LOG_TAG = QStringLiteral("Repository");
QString const DEFAULT_DELIMITER = QStringLiteral("/");
QString const SECURITY = QStringLiteral("Security");
QString const DATA = QStringLiteral("Data");
QString const DATA_SUFFIX = QStringLiteral("_data");

// This many bytes make 44 characters of padded Base64. versionPath() takes the store number from
// bytes 8 to 15 of an id, and the snapshot check in processFile() takes the kind from bytes 16 to
// 19.
int const OBJECT_ID_BYTES = 32;
std::uint32_t const SNAPSHOT_KIND = 3;
// Keeps the low 24 bits of a location id as the index to look up: 0x02000005 gives 5.
std::uint32_t const LOCATION_INDEX_MASK = 0xFFFFFF;
// A security descriptor larger than this is not one the sinks store.
std::uint64_t const SECURITY_LIMIT = 65536;
unsigned const DRAIN_BYTES = 65536;

// One stream object of a version, read through the session as the writer
// asks for it. Only the bytes the cloud delivered are handed out; after a
// failed read nothing more is read, so the writer fills the rest with zeros.
// What the metadata does not announce is read and dropped at close, so that
// the session is idle for the next download.
class CloudStream : public RestoreSource::Node {
public:
    // The session is held by reference and must outlive the stream; restoreStreams() keeps the
    // stream local to one call for that reason.
    CloudStream(Session& session, QString const& folder) : moSession(session), msFolder(folder) {}

    // Has to be called before openStream(), which compares this size with the one the cloud
    // reports.
    void expect(std::uint64_t size) { mulExpected = size; }
    bool failed() const { return mbFailed; }

    // Metadata and the stream list reach the writer from restoreStreams(), so the overrides from
    // here to metadata() give fixed or empty answers.
    std::uint64_t nodeNumber() const override { return 0; }
    std::uint32_t type() const override { return 1; }
    std::uint32_t linkCount() override { return 1; }
    bool placeHolder() const override { return false; }
    QList<RestoreSource::StreamS> streamList() override { return {}; }
    std::uint64_t streamSize(QString const&) override { return 0; }
    bool metadata(RepMetadata&) override { return false; }

    // Downloads the object named after the stream, so "Data" is fetched as "Data_data" from the
    // version's folder. An earlier stream is closed first, because its unread bytes have to leave
    // the session before another download begins.
    bool openStream(QString const& name) override
    {
        closeStream();
        msObject = name + DATA_SUFFIX;
        mbFailed = false;
        quint64 size = 0;
        unsigned const result = moSession.download(size, msObject, msFolder);
        if (result != CloudCodes::eNoError) {
            AGENT_TRACE(TraceAlways, << "Failed to read data from cloud file" << msObject << result);
            mbFailed = true;
            return false;
        }
        // A difference is traced but is no failure, and reading goes by the cloud's size. With
        // 1000 bytes announced and 800 on the cloud, read() gives 0 after 800; with 1200 on the
        // cloud, the bytes nobody asks for are drained in closeStream().
        if (size != mulExpected)
            AGENT_TRACE(TraceAlways, << "metadata stream size does not match length"
                                     << "of data on cloud, restoring data length from cloud" << mulExpected << size);
        mulLeft = size;
        mbOpen = true;
        return true;
    }

    // The first argument is not used: bytes come in the order the session gives them, so a stream
    // can only be read from front to back. The result is 0 both at the end of the object and after
    // a failure.
    unsigned read(std::uint64_t, void* buffer, unsigned length) override
    {
        if (!mbOpen || mbFailed)
            return 0;
        // The minimum is taken in 64 bits before the cast, so a large remainder is not cut off:
        // with length 65536 and 5 GiB left, want is 65536.
        unsigned const want = static_cast<unsigned>(std::min<std::uint64_t>(length, mulLeft));
        if (want == 0)
            return 0;
        int got = 0;
        unsigned const result = moSession.readFile(got, static_cast<char*>(buffer), want, mulLeft);
        // A successful call that gives no bytes is a failure too, since want is above zero here
        // and the object should still have data.
        if (result != CloudCodes::eNoError || got <= 0) {
            AGENT_TRACE(TraceAlways, << "Failed to read data from cloud file" << msObject << result);
            mbFailed = true;
            mulLeft = 0;
            return 0;
        }
        // The cap at want keeps mulLeft from wrapping below zero, because want is never more than
        // mulLeft.
        unsigned const count = std::min(static_cast<unsigned>(got), want);
        mulLeft -= count;
        return count;
    }

    void closeStream() override
    {
        if (!mbOpen)
            return;
        // Cleared before anything else, so a second close does nothing and openStream() can call
        // this whether or not a stream is open.
        mbOpen = false;
        if (mbFailed || mulLeft == 0 || moSession.mode() != Session::eModeDownload)
            return;
        QByteArray scratch(static_cast<qsizetype>(DRAIN_BYTES), Qt::Uninitialized);
        // Reads the rest in pieces of at most DRAIN_BYTES: 150000 bytes left take reads of 65536,
        // 65536 and 18928 when each one is filled.
        while (mulLeft != 0) {
            unsigned const want = static_cast<unsigned>(std::min<std::uint64_t>(DRAIN_BYTES, mulLeft));
            int got = 0;
            // A read without progress ends the loop, which would otherwise never finish.
            if (moSession.readFile(got, scratch.data(), want, mulLeft) != CloudCodes::eNoError || got <= 0)
                break;
            mulLeft -= std::min(static_cast<unsigned>(got), want);
        }
        mulLeft = 0;
    }

private:
    Session& moSession;
    QString msFolder;
    QString msObject;
    std::uint64_t mulExpected = 0;
    std::uint64_t mulLeft = 0;
    bool mbOpen = false;
    bool mbFailed = false;
};

} // namespace

// moWriter is built on moChannel, so moChannel must stay declared before it in the class. The
// channel is only given its connection later, in handleRestoreChannelReq(). "Master" is false when
// the request lacks it, and it affects nothing but the log entry for a batch.
CloudRestoreAgent::CloudRestoreAgent(QString const& name, Msg const& request)
    : moParent(name), moRequest(request), mbMaster(request.get(QStringLiteral("Master"), false)), muiJobId(0),
      msDelimiter(DEFAULT_DELIMITER), muiFailedCount(0), moWriter(moChannel), muiStatus(STATUS_READY),
      mbFinished(false), mbClientGone(false), mulFileNumber(0)
{
}

CloudRestoreAgent::~CloudRestoreAgent() = default;

boost::shared_ptr<boost::thread> CloudRestoreAgent::start(boost::shared_ptr<CloudRestoreAgent> const& agent)
{
    // The lambda holds its own copy of the shared pointer, so the agent lives at least as long as
    // its thread even when the caller drops its pointer.
    return boost::shared_ptr<boost::thread>(new boost::thread([agent] { (*agent)(); }));
}

QByteArray CloudRestoreAgent::decodeId(QString const& text)
{
    // Decoding stops at the first invalid character instead of skipping it, so damaged text gives
    // an empty id and never a different one that happens to have the right length.
    QByteArray::FromBase64Result const decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != OBJECT_ID_BYTES)
        return QByteArray();
    return decoded.decoded;
}

QString CloudRestoreAgent::versionPath(QByteArray const& id, std::uint64_t sequence, std::uint32_t filterType)
{
    if (id.size() != OBJECT_ID_BYTES)
        return QString();
    // Read as little-endian whatever the host's byte order is: the bytes 07 00 00 00 00 00 00 00
    // give store 7.
    std::uint64_t const store = qFromLittleEndian<quint64>(id.constData() + 8);
    // The copy service leaves out the empty components a '/' of the Base64
    // text makes, so the folder is asked for as it was written.
    QString const text =
        QString::fromLatin1(id.toBase64()).split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
    // Store 7, filter type 2, sequence 15 and an id text of "ab//cd" before the clean-up give
    // "7/2/version/15/ab/cd".
    return QStringLiteral("%1/%2/version/%3/%4")
        .arg(QString::number(store), QString::number(filterType), QString::number(sequence), text);
}

void CloudRestoreAgent::log(LogLevelE level, QString const& text, Quarn::Log::Attributes const& tags) const
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_TAG, level, tags) << text;
    logging->sendMessage();
}

// The stored function keeps a plain this pointer, so each handler added here has to be removed
// before the agent goes away; body() does that by name.
void CloudRestoreAgent::addHandler(QString const& name, MsgResult (CloudRestoreAgent::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void CloudRestoreAgent::operator()()
{
    // A crash writes the process's dump and ends the process.
    Quarn::CrashDump::Guard guard;
    bool ran = false;
    {
        Quarn::Context context(Quarn::Context::eContextAttached, CONTEXT_FLAGS, moParent.name(), QString(),
                               QString());
        if (context)
            ran = body();
    }
    // body() returns true even for a job that failed, so this is reached only when no context
    // could be attached. The context has left its block by then.
    if (!ran)
        moParent.failed();
}

// Sets up the agent, waits for the job to end and takes everything down again. The client's
// address is read before the handlers are added, since they compare each sender with it, and the
// handlers are in place before the reply that gives the client its channel details.
bool CloudRestoreAgent::body()
{
    bool const connected = moParent.connect(Quarn::Log::eProxyThroughParent);
    // The job goes on without the parent connection; the flag is kept so that disconnect() is
    // called only after a connect() that worked.
    if (!connected)
        AGENT_TRACE(TraceAlways, << "moParent.connect()" << "failed");
    initialize(CMRunning, eDoNotHonorHubShutdown);
    mpoDone = std::make_shared<ConditionDone>(*this);
    moClient = MsgAddress(moRequest.getXmlList(nullptr, QStringLiteral("rec_address")));
    addHandler(CHANNEL_REQ, &CloudRestoreAgent::handleRestoreChannelReq);
    addHandler(BATCH_REQ, &CloudRestoreAgent::handleRestoreBatchReq);
    addHandler(STOP, &CloudRestoreAgent::handleStopRestore);
    addPeer(boost::make_shared<Child>(QStringLiteral("Client"), moClient, Child::eDoNotWaitForExit,
                                      Child::eDoNotFreeze, Child::eShutdownOnExit),
            true);

    // Has to start as true, because the getter clears the flag for a missing key.
    bool found = true;
    unsigned const locationId = moRequest.getUint32(&found, QStringLiteral("locationId"));
    if (!found) {
        AGENT_TRACE(TraceAlways, << "Invalid cloud location id");
        muiStatus = STATUS_FAILED;
    } else {
        unsigned const index = locationId & LOCATION_INDEX_MASK;
        CloudLocationHash locations(CLOUD_LOCATION_MAP);
        CloudLocation location;
        if (locations.location(location, index)) {
            msCloudName = location.cloud();
            msApplicationName = location.application();
        } else {
            AGENT_TRACE(TraceAlways, << "Failed to get cloud details from location id" << index);
            muiStatus = STATUS_FAILED;
        }
    }
    XmlList reply;
    // The reply goes out on failure too, with status 8 and no "Details", so the client learns that
    // no channel will follow. The wait is then skipped and only the clean-up runs.
    reply.set(QStringLiteral("status"), static_cast<int>(muiStatus), XmlList::eSetModify);
    if (muiStatus == STATUS_READY)
        reply.set(QStringLiteral("Details"),
                  Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, moClient,
                                                  Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                  Quarn::Datachannel::eCompressionNone),
                  XmlList::eSetModify);
    Msg(moClient, RESTORE_REPLY, reply).send(true);

    if (muiStatus == STATUS_READY) {
        // The handlers and checkState() run inside this wait, so what they throw arrives in the
        // catch blocks below.
        try {
            AGENT_TRACE(TraceNormal, << "Starting cloud restore agent" << msCloudName << msApplicationName);
            Msg::wait(*mpoDone, -1);
        } catch (AgentError const& error) {
            AGENT_TRACE(TraceAlways, << "Agent Error:" << error.what());
            log(eLogLevelFailure, QStringLiteral("Restore agent encountered an error"));
            muiStatus = STATUS_FAILED;
        } catch (ChannelError const& error) {
            // Once the client has left or stopped the restore, a broken channel is expected and is
            // not reported as a failure.
            if (!mbClientGone) {
                AGENT_TRACE(TraceAlways, << "Channel Error:" << error.what());
                log(eLogLevelFailure, QStringLiteral("Error sending data to client"));
                muiStatus = STATUS_FAILED;
            }
        } catch (...) {
            log(eLogLevelFailure, QStringLiteral("Unexpected error performing restore"));
            muiStatus = STATUS_FAILED;
        }
        // A client exit noticed from here on makes checkState() shut down instead of throwing, as
        // no try block surrounds the clean-up.
        mbFinished = true;
        AGENT_TRACE(TraceNormal, << "Restore agent thread shutting down");
    }
    Msg::flush();
    // The handlers go first, because they use the channel and the cloud objects released below.
    removeMsgHandler(CHANNEL_REQ);
    removeMsgHandler(BATCH_REQ);
    removeMsgHandler(STOP);
    moChannel.close();
    // Released in the reverse order of connectToCloud(): the file access uses the session, and the
    // session uses the cloud and mpoDone.
    mpoFileIO.reset();
    mpoSession.reset();
    mpoCloud.reset();
    mpoDone.reset();
    release();
    if (connected)
        moParent.disconnect();
    return true;
}

bool CloudRestoreAgent::fromClient(Msg const& msg) const
{
    if (msg.source() == moClient)
        return true;
    AGENT_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
    return false;
}

// Lets the base class act first, then looks for the exit of the client's process. While mbFinished
// is false, which includes the time before the first batch, the exit is thrown as an AgentError to
// break off the work; afterwards it is an ordinary shutdown. The exit is ignored if mbClientGone
// is already set, as after a stop request.
void CloudRestoreAgent::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    if (msg.isValid() && msg.name() == PROCESS_EXITED &&
        MsgAddress(msg.getXmlList(nullptr, QStringLiteral("Address"))) == moClient && !mbClientGone) {
        // Set before the throw, so that handleRestoreBatchReq() does not try to send a finished
        // record to a client that has left.
        mbClientGone = true;
        moWriter.setAborted(true);
        AGENT_TRACE(TraceVerbose, << "Restore client exited");
        log(eLogLevelInformation, QStringLiteral("Restore client has exited"));
        if (!mbFinished)
            throw AgentError(QStringLiteral("The client has exited"));
        shutdown();
    }
}

MsgResult CloudRestoreAgent::handleRestoreChannelReq(Msg const& msg)
{
    if (!fromClient(msg))
        return Quarn::eMsgResultHandled;
    XmlList const details = msg.getXmlList(nullptr, QStringLiteral("Details"));
    // The new channel goes into the same member the writer was constructed with, and setUp() has
    // to follow it. An invalid channel gets no reply: the ChannelError ends the wait in body().
    moChannel = Quarn::Datachannel(boost::make_shared<ConditionDone>(*this), details, Quarn::Authorization());
    if (!moChannel.isValid()) {
        log(eLogLevelFailure, QStringLiteral("Restore agent failed to setup datachannel to client"));
        throw ChannelError("Failed to setup datachannel");
    }
    moWriter.setUp();
    AGENT_TRACE(TraceDebug, << "Data header" << moWriter.headerSize() << "bytes, buffer" << moWriter.bufferSize());
    XmlList reply;
    reply.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    Msg(moClient, CHANNEL_REPLY, reply).send(true);
    return Quarn::eMsgResultHandled;
}

MsgResult CloudRestoreAgent::handleRestoreBatchReq(Msg const& msg)
{
    if (!fromClient(msg))
        return Quarn::eMsgResultHandled;
    // Opens the batch: until sendRestoreFinished() sets the flag again, a client exit is an error
    // and a stop request is a cancellation.
    mbFinished = false;
    try {
        if (!msg.isValid()) {
            log(eLogLevelFailure, QStringLiteral("Restore agent failed to get batch from client"));
            muiStatus = STATUS_FAILED;
        } else {
            processBatch(msg);
        }
    } catch (...) {
        if (!mbClientGone) {
            // The first exception is kept while the finished record is attempted, so that a second
            // failure during sending is dropped and body() still sees the real cause.
            std::exception_ptr const fault = std::current_exception();
            try {
                sendRestoreFinished();
            } catch (...) {
            }
            std::rethrow_exception(fault);
        }
        throw;
    }
    sendRestoreFinished();
    Msg::flush();
    return Quarn::eMsgResultHandled;
}

void CloudRestoreAgent::processBatch(Msg const& msg)
{
    // One flag for the three required keys: a missing key clears it.
    bool ok = true;
    muiJobId = msg.getUint32(&ok, QStringLiteral("restore_job_id"));
    moItemList = msg.getXmlList(&ok, QStringLiteral("restore_file_list"));
    msUserId = msg.getString(&ok, QStringLiteral("restore_user_id"));
    // The delimiter is optional and has a flag of its own, so leaving it out does not make the
    // request invalid. It is set anew for each batch and does not carry over from the last one.
    bool found = true;
    QString const delimiter = msg.getString(&found, QStringLiteral("delimiter"));
    msDelimiter = found && !delimiter.isEmpty() ? delimiter : DEFAULT_DELIMITER;
    moWriter.setJob(muiJobId);

    if (mbMaster) {
        Quarn::Log::Attributes tags;
        Quarn::Log::addTagToList(tags, QStringLiteral("Immutable"), QString());
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging != nullptr) {
            QStringList paths;
            for (Quarn::XmlListIterator it = moItemList.first(); !it.isNull(); it.next())
                paths << it.getString(QStringLiteral("restore_file_path"));
            logging->initialiseMessage(LOG_TAG, eLogLevelInformation, tags)
                << "Restore request received from main ui, %1p" << Quarn::PlainText(paths.join(QStringLiteral(", ")));
            logging->sendMessage();
        }
    } else {
        log(eLogLevelInformation, QStringLiteral("Restore request received"));
    }

    // "Error" is a text when a required key is missing and the value true when the list is empty.
    // The job ends in both cases, and handleRestoreBatchReq() still sends the finished record
    // after this return.
    if (!ok || moItemList.isEmpty()) {
        XmlList reply;
        if (!ok)
            reply.set(QStringLiteral("Error"), QStringLiteral("Invalid request"), XmlList::eSetModify);
        else
            reply.set(QStringLiteral("Error"), true, XmlList::eSetModify);
        reply.set(QStringLiteral("Success"), false, XmlList::eSetModify);
        Msg(moClient, BATCH_REPLY, reply).send(true);
        shutdown();
        return;
    }
    // The access object is kept from batch to batch for the same user, and is built again when the
    // user changes or known() is false.
    if (moAccess.identity() != msUserId || !moAccess.known())
        moAccess = RestoreAccess(msUserId);
    AGENT_TRACE(TraceDebug, << "Restore files -" << moItemList.size() << "item(s)");
    for (Quarn::XmlListIterator it = moItemList.first(); !it.isNull(); it.next()) {
        // An entry that is not a list is passed over without being counted as failed.
        if (it.type() == XmlList::eTypeList)
            processFile(it.getXmlList());
    }
    moWriter.flush();
}

// A missing key leaves the default in ItemS, and the later steps decide what that means: type 0 is
// rejected in processFile(), and an empty object id gives an empty path in restoreFile().
CloudRestoreAgent::ItemS CloudRestoreAgent::readItem(XmlList const& entry) const
{
    ItemS item;
    entry.get(item.muiType, QStringLiteral("ItemType"));
    entry.get(item.muiRestoreId, QStringLiteral("RestoreId"));
    if (entry.get(item.msObjectText, QStringLiteral("obj_id")))
        item.mqObjectId = decodeId(item.msObjectText);
    else
        AGENT_TRACE(TraceAlways, << "Failed to get object id from restore item");
    unsigned long long sequence = 0;
    if (entry.get(sequence, QStringLiteral("sequence")))
        item.mulSequence = sequence;
    else
        AGENT_TRACE(TraceAlways, << "Failed to get object sequence from restore item");
    if (!entry.get(item.muiFilterType, QStringLiteral("filterType")))
        AGENT_TRACE(TraceAlways, << "Failed to get filter type from restore item");
    if (item.muiType == 2 && !entry.get(item.msSnapshotText, QStringLiteral("snap_id")))
        AGENT_TRACE(TraceAlways, << "Failed to get snapshot id from restore item");
    QString path;
    // With the delimiter "/", "/vol//docs/a.txt" is split into vol, docs and a.txt. itemPath()
    // joins them as "vol/docs/a.txt", without the leading and doubled delimiters.
    if (entry.get(path, QStringLiteral("restore_file_path")))
        item.mtPath = path.split(msDelimiter, Qt::SkipEmptyParts);
    entry.get(item.msRestoreIdentifier, QStringLiteral("restoreIdentifier"));
    return item;
}

QString CloudRestoreAgent::itemPath() const { return moItem.mtPath.join(msDelimiter); }

void CloudRestoreAgent::processFile(XmlList const& entry)
{
    // Stored in the member before any check, because sendError() takes the path and restore
    // identifier from it.
    moItem = readItem(entry);
    moWriter.setRestoreId(moItem.muiRestoreId);
    if (moItem.muiType == 0) {
        AGENT_TRACE(TraceAlways, << "bad restore item information" << entry.size() << "key(s)");
        // Not counted as a failed item, since the throw gives up the whole batch.
        sendError(QStringLiteral("bad restore item information: ") + Quarn::traceForm(entry), false);
        throw AgentError(QStringLiteral("bad restore information"));
    }
    if (moItem.muiType == 2) {
        QByteArray const snapshot = decodeId(moItem.msSnapshotText);
        // The size is tested first, so the four kind bytes are never read from an empty array.
        if (snapshot.size() != OBJECT_ID_BYTES || qFromLittleEndian<quint32>(snapshot.constData() + 16) != SNAPSHOT_KIND) {
            QString text = QStringLiteral("Attempt to restore without valid snapshot id ");
            if (!moItem.mtPath.isEmpty())
                text += QStringLiteral(", path: ") + itemPath();
            AGENT_TRACE(TraceAlways, << text);
            sendError(text, false);
            throw AgentError(text);
        }
    }
    // Connects for the first item that gets this far and reuses the connection after that. A
    // failed login leaves mpoFileIO empty, so the next item tries again.
    if (!mpoFileIO && !connectToCloud())
        AGENT_TRACE(TraceAlways, << "No cloud connection for the item");
    if (!mpoFileIO) {
        // Counted: a batch of items that could not be read is not a success.
        sendError(QStringLiteral("Attempt to restore from a retired store"), true);
        return;
    }
    restoreFile();
}

// mpoFileIO is created only after a successful login, which lets processFile() take it as the sign
// of a working connection. The old session is dropped before the cloud object it was built on is
// replaced.
bool CloudRestoreAgent::connectToCloud()
{
    mpoFileIO.reset();
    mpoSession.reset();
    mpoCloud = std::make_shared<Cloud>(msCloudName, msApplicationName);
    mpoSession = std::make_shared<Session>(mpoDone, *mpoCloud, msApplicationName);
    if (!mpoCloud->isValid() || !mpoSession->isValid() || mpoSession->login() != CloudCodes::eNoError) {
        AGENT_TRACE(TraceAlways, << "Failed to login to cloud" << "cloud:" << msCloudName << "app:"
                                 << msApplicationName);
        return false;
    }
    mpoFileIO = std::make_shared<FileIOCloud>(mpoSession);
    AGENT_TRACE(TraceNormal, << "Connected to cloud");
    return true;
}

// Only type 1 is restored. Other types, including a type 2 item whose snapshot id passed the check
// in processFile(), end in a counted error.
void CloudRestoreAgent::restoreFile()
{
    if (moItem.muiType == 1) {
        QString const path = versionPath(moItem.mqObjectId, moItem.mulSequence, moItem.muiFilterType);
        bool opened = false;
        if (path.isEmpty()) {
            AGENT_TRACE(TraceAlways, << "Object id of" << moItem.msObjectText.size() << "characters is not 32 bytes");
        } else {
            QString const folder = mpoFileIO->withSeparator(path, false);
            AGENT_TRACE(TraceVerbose, << "Opening cloud version file" << folder);
            try {
                opened = mpoFileIO->openFileRead(folder, true);
                if (!opened)
                    AGENT_TRACE(TraceAlways, << "Failed to open file:" << folder);
            } catch (FileIOError const& error) {
                AGENT_TRACE(TraceAlways, << "Failed to open file:" << folder << error.message());
            }
            // Once the version is open, its streams report their own faults.
            if (opened)
                restoreStreams();
            mpoFileIO->closeFileRead();
        }
        // Here opened means that restoreStreams() has dealt with the version, even if access was
        // denied or data was short, so a second error would count the item twice.
        if (opened)
            return;
        sendError(QStringLiteral("Failed to open version file: ") + itemPath(), true);
        return;
    }
    AGENT_TRACE(TraceNormal, << "Snapshots not supported");
    sendError(moItem.mtPath.isEmpty() ? QStringLiteral("Failed to snapshot")
                                      : QStringLiteral("Failed to snapshot file: ") + itemPath(),
              true);
}

// An administrator is let through without a download. For others the first "Security" stream
// settles the matter; if it is missing, empty, too large or cannot be fetched, moAccess judges an
// empty descriptor.
bool CloudRestoreAgent::mayRead(RepMetadata const& metadata)
{
    if (moAccess.administrator())
        return true;
    QByteArray descriptor;
    for (RepMetadata::Stream const& stream : metadata.streams()) {
        if (stream.msName != SECURITY)
            continue;
        if (stream.mulSize == 0 || stream.mulSize > SECURITY_LIMIT)
            break;
        quint64 size = 0;
        std::shared_ptr<QByteArray> bytes;
        // Fetches the whole descriptor into memory for the check only; restoreStreams() downloads
        // the same object again to send it.
        if (mpoSession->download(size, bytes, SECURITY + DATA_SUFFIX, mpoFileIO->basePath()) == CloudCodes::eNoError &&
            bytes)
            descriptor = *bytes;
        break;
    }
    return moAccess.mayRead(descriptor);
}

void CloudRestoreAgent::restoreStreams()
{
    // Raised before the access check, so a denied version has a number of its own. An item that
    // never opens does not raise it: its error carries the number of the last opened version, or 0
    // if there was none.
    ++mulFileNumber;
    moWriter.setSequence(mulFileNumber);
    moMetadata = mpoFileIO->metadata();
    if (!mayRead(moMetadata)) {
        sendError(QStringLiteral("Access denied"), true);
        return;
    }
    moWriter.sendMetadata(moMetadata, false, false, QString(), moItem.msRestoreIdentifier);
    QList<RepMetadata::Stream> const streams = moMetadata.streams();
    CloudStream reader(*mpoSession, mpoFileIO->basePath());
    bool complete = true;
    // The header announces the size from the metadata, and the same size goes to the reader and to
    // sendStreamData(), so all three agree on the length of the record.
    auto send = [&](RepMetadata::Stream const& stream) {
        moWriter.sendStreamHeader(stream.msName, stream.mulSize);
        reader.expect(stream.mulSize);
        // The call stands to the left of && so that it runs even after an earlier stream fell
        // short. The other way round, a header would go out with no data behind it.
        complete = moWriter.sendStreamData(reader, stream.msName, stream.mulSize) && complete;
    };
    // Security first, so that the receiver knows the owner before the data;
    // then the data; then everything else in list order.
    for (RepMetadata::Stream const& stream : streams)
        if (stream.msName == SECURITY)
            send(stream);
    for (RepMetadata::Stream const& stream : streams)
        if (stream.msName == DATA)
            send(stream);
    for (RepMetadata::Stream const& stream : streams)
        if (stream.msName != SECURITY && stream.msName != DATA)
            send(stream);
    // One error covers the version however many of its streams fell short, so the failed count
    // rises by one.
    if (!complete)
        sendError(QStringLiteral("Not all data could be read"), true);
}

void CloudRestoreAgent::sendError(QString const& error, bool counted)
{
    // Counted before the check for a missing client, so the total holds even when no record can be
    // sent.
    if (counted)
        ++muiFailedCount;
    if (mbClientGone)
        return;
    // The receiver shows the record's first text: the error and the path.
    QString text = error;
    QString const path = itemPath();
    // The path is added only where the text lacks it: "Access denied" becomes "Access denied:
    // vol/docs/a.txt", while "Failed to open version file: vol/docs/a.txt" stays as it is.
    if (!path.isEmpty() && !text.contains(path))
        text += QStringLiteral(": ") + path;
    AGENT_TRACE(TraceAlways, << "Sending error: " << text << ", restore job id: " << muiJobId);
    log(eLogLevelFailure, text);
    moWriter.setSequence(mulFileNumber);
    moWriter.sendError(0, text, moItem.msRestoreIdentifier);
}

// Ends a batch with the status and the failed count. Neither is reset between batches, so after
// one failed item later batches report errors as well.
void CloudRestoreAgent::sendRestoreFinished()
{
    mbFinished = true;
    // STATUS_FAILED is kept and a cancellation is reported as STATUS_ERRORS. With STATUS_READY and
    // two failed items the status becomes 1; with none it stays 0.
    if (muiStatus == STATUS_CANCELLED || (muiStatus != STATUS_FAILED && muiFailedCount > 0))
        muiStatus = STATUS_ERRORS;
    moWriter.setSequence(mulFileNumber);
    moWriter.sendFinished(muiStatus, muiFailedCount);
}

// A stop after the batch has finished only shuts the agent down. During a batch, or before the
// first one, it also marks the job as cancelled and aborts the writer.
MsgResult CloudRestoreAgent::handleStopRestore(Msg const& msg)
{
    if (!fromClient(msg))
        return Quarn::eMsgResultHandled;
    AGENT_TRACE(TraceVerbose, << "handleStopRestore");
    if (!mbFinished) {
        log(eLogLevelInformation, QStringLiteral("Restore cancelled"));
        muiStatus = STATUS_CANCELLED;
        // The client may still be running; the flag is set so that sendError() sends nothing more
        // and body() does not report the channel error that can follow.
        mbClientGone = true;
        moWriter.setAborted(true);
    }
    shutdown();
    return Quarn::eMsgResultHandled;
}
