/*
 * Runs the sending side of one replication session, from the first exchange with the Distributor
 * to the final status post. run() settles rule set, request and data channels, brackets a snapshot
 * with markers in the Distributor's log, then works through a fixed conversation with the
 * receiver: summaries out, update requests in, replies out, requested data out, first for
 * directories and then for files. Outgoing records are built in one shared buffer, moRecord, and
 * numbered in sequence, so a record has to be sent before the next is started. Incoming messages
 * are handled while the session waits and between records; they can pause it, or end it through
 * abort(), which throws to the handlers in run(). endSession() follows success and failure alike
 * and reports muiStatus.
 */
#include "replication/resync/sender/resyncemitter.h"

#include "replication/resync/resynctrace.h"

#include "replication/common/logentry.h"
#include "replication/common/logioread.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/convertabledatasize.h"
#include "baselibrary/datasize.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/timer.h"
#include "baselibrary/xmllisttrace.h"

#include <QDeadlineTimer>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const TICK = QStringLiteral("ResyncInternalTickPost");
QString const BANDWIDTH = QStringLiteral("ResyncBandwidthPost");
QString const UNDELIVERABLE = QStringLiteral("HubRtrUndeliverableDataPost");
QString const MONITOR = QStringLiteral("MonitorStatRequest");
QString const DISTRIBUTOR = QStringLiteral("Distributor");
// The two markers open each record header, ahead of the record number. put32 writes the low byte
// first, so they go out as the bytes EF BE ED DA EB FE AD DE.
quint32 const MARKER_LOW = 0xDAEDBEEFu;
quint32 const MARKER_HIGH = 0xDEADFEEBu;
// A header with this id announces one block of the sparse stream before it, not a stream of its
// own. The walks below therefore neither count it as a stream nor add it to the stream list.
unsigned const STREAM_SPARSE_BLOCK = 9;
// A bit in a stream header's muiAttributes. A stream with it set has its content described by the
// sparse block headers that follow.
unsigned const SPARSE_ATTRIBUTE = 8;
// Below this many bytes chunkSize() returns 0, and the stream gets no chunk checksums.
quint64 const CHUNK_THRESHOLD = 131072;
// The smallest send buffer that still holds 16 bytes of framing and one 4096-byte unit of payload:
// 0x1010 is 4112, and (4112 - 16) / 4096 is 1. One byte less would make muiMaxPayload 0, and
// sendStreamBuffers would then loop without moving forward.
unsigned const MIN_CHANNEL_BUFFER = 0x1010;

// Writes the low byte first whatever the byte order of the machine, so both ends agree on the
// layout. The caller provides four writable bytes; 300 becomes 2C 01 00 00.
void put32(char* at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put64(char* at, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The inverse of put64: it starts at the highest byte and shifts down to the lowest. The cast to
// unsigned char matters where char is signed, since a byte such as 0x80 would otherwise be widened
// with ones and overwrite the bytes already gathered.
quint64 get64(char const* at)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// Spool lists order by parent number, then own number.
Quarn::PagedList::CompareResult entryOrder(Quarn::Extent const& first, Quarn::Extent const& second)
{
    // A spool entry has to start with two 8-byte numbers to be compared by key. Anything shorter
    // is ordered by length alone, so that the reads below stay inside the data.
    if (first.size() < 16 || second.size() < 16)
        return first.size() < second.size() ? Quarn::PagedList::eCompareLess : Quarn::PagedList::eCompareGreater;
    // The numbers are decoded before they are compared, because they are stored low byte first.
    // Comparing raw bytes would put 256 (00 01 ...) ahead of 1 (01 00 ...).
    for (unsigned at : {0u, 8u}) {
        quint64 const a = get64(first.data() + at);
        quint64 const b = get64(second.data() + at);
        if (a != b)
            return a < b ? Quarn::PagedList::eCompareLess : Quarn::PagedList::eCompareGreater;
    }
    return Quarn::PagedList::eCompareEqual;
}

// Built on entryOrder so that equality and sort order rest on the same two numbers; the paged
// lists are given both functions.
bool entryEqual(Quarn::Extent const& first, Quarn::Extent const& second)
{
    return entryOrder(first, second) == Quarn::PagedList::eCompareEqual;
}

// A QSet has no fixed order, so the ids are sorted before they are joined: {7, 3, 5} gives
// "3,5,7". An empty set gives an empty string.
QString ruleRangeText(QSet<unsigned> const& ids)
{
    QList<unsigned> sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    QStringList out;
    for (unsigned id : sorted)
        out << QString::number(id);
    return out.join(QLatin1Char(','));
}

// A wait for one message of a name from the party allowed to send it; the
// same message from anyone else is traced and dropped.
class SenderCondition : public Quarn::MsgCondition {
public:
    SenderCondition(Quarn::ChildManager& manager, QString const& name,
                    std::function<bool(Msg const&)> const& accept)
        : moManager(manager), msName(name), moAccept(accept),
          moHandler(new Quarn::MsgHandlerFunction([this](Msg const& msg) { return handler(msg); }))
    {
        Msg::addHandler(msName, moHandler);
    }
    ~SenderCondition() override { Msg::removeHandler(msName, moHandler); }

    bool done() override
    {
        // The result is latched in mbDone: once the wait has been met, a later change of the
        // manager's state does not alter the answer.
        if (!mbDone && (moMessage.isValid() || moManager.state() == Quarn::ChildManager::CMStopping))
            mbDone = true;
        return mbDone;
    }
    Msg const& message() const { return moMessage; }

private:
    MsgResult handler(Msg const& msg)
    {
        // One message is enough. A second one that arrives before the object is destroyed is
        // handed back as not handled and does not replace the first.
        if (moMessage.isValid())
            return Quarn::eMsgResultNotHandled;
        if (!moAccept(msg)) {
            RESYNC_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultHandled;
        }
        moMessage = msg;
        return Quarn::eMsgResultHandled;
    }

    Quarn::ChildManager& moManager;
    QString msName;
    std::function<bool(Msg const&)> moAccept;
    Msg moMessage;
    Quarn::MsgHandlerPointer moHandler;
};

// Met when the test says so, or when the session is being stopped.
class FlagCondition : public Quarn::MsgCondition {
public:
    FlagCondition(Quarn::ChildManager& manager, std::function<bool()> const& test) : moManager(manager), moTest(test) {}

    bool done() override
    {
        if (!mbDone && (moTest() || moManager.state() == Quarn::ChildManager::CMStopping))
            mbDone = true;
        return mbDone;
    }

private:
    Quarn::ChildManager& moManager;
    std::function<bool()> moTest;
};

} // namespace

// ------------------------------------------------------------------ session

ResyncEmitter::ResyncEmitter(FileIOPtr const& fileIO)
    : moDestinationMachine(Quarn::Context::parentAddress().machine()),
      moSourceMachine(Quarn::Context::address().machine()), muiMaxPayload(0), mbValidate(false), muiRuleSetId(0),
      mbBatchMode(false), msLogTag(QStringLiteral("Resynchronization")), muiBytesSinceTick(0),
      muiBytesTransferred(0), mpoFileIO(fileIO), mbSendChunks(false), mbChecksumSparse(false),
      muiStatus(eResultCompleted), mbAborted(false),
      moStatsAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")), muiProgressCount(0),
      muiProgressTotal(0), muiStatPhase(0), mbReportNetworkOut(false), mbCheckStateArmed(false), muiFirstRule(0),
      muiRecordNumber(0), mbPaused(false), muiVersion(0), muiUiNodeId(0), muiCachedParent(0), mbCachedParent(false)
{
    // One blank entry, with no name and no extents, stands in for a request that lists no streams.
    // sendFileData() takes an entry without extents to mean the whole stream.
    mtDefaultEntries.append(UpdateRequest::Entry());
    mpoFileIO->setRole(FileIO::eRoleSender);
}

ResyncEmitter::~ResyncEmitter()
{
    moSendChannel.close();
    moReceiveChannel.close();
}

// Wraps a member function in the callable form that message handlers need. The callable captures
// this, so it must not be called after the object is gone.
void ResyncEmitter::addHandler(QString const& name, MsgResult (ResyncEmitter::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

// The parent process is also the receiver: mpoReceiver is created on the same address. This test
// therefore guards the messages that steer the session from the far end.
bool ResyncEmitter::fromParent(Msg const& message) const
{
    return message.source() == Quarn::Context::parentAddress();
}

// Accepts the exact address once the peer's address is valid and has a non-zero id. Failing that,
// it accepts the Distributor's name and group on this machine, which covers the time before the id
// is known. A Distributor on another machine fails both tests.
bool ResyncEmitter::fromDistributor(Msg const& message) const
{
    Quarn::MsgAddress const& source = message.source();
    if (mpoDistributor && mpoDistributor->address().isValid() && mpoDistributor->address().id() != 0 &&
        source == mpoDistributor->address())
        return true;
    return source.name() == DISTRIBUTOR && source.group() == DISTRIBUTOR && source.machine() == moSourceMachine;
}

// The router may appear with or without a machine in its address, so both forms are compared.
bool ResyncEmitter::fromRouter(Msg const& message) const
{
    Quarn::MsgAddress const& source = message.source();
    return source == Quarn::MsgAddress(Quarn::MsgAddress::Router) ||
           source == Quarn::MsgAddress(moSourceMachine, Quarn::MsgAddress::Router);
}

// Messages for other handlers are still served during the wait, so a shutdown can throw out of it
// through checkState(). If the wait ends without an accepted message, the message returned is not
// valid, and callers must check that before reading fields from it.
Msg ResyncEmitter::waitFor(QString const& name, std::function<bool(Msg const&)> const& accept)
{
    SenderCondition condition(*this, name, accept);
    Msg::wait(condition, -1);
    return condition.message();
}

// An unknown type leaves msOperation empty, and logOperation() then writes nothing. That is why
// run() reports an unsupported type with logPlain(). The method runs a second time when a partial
// session is upgraded to a full one; mbValidate is set here and not cleared.
void ResyncEmitter::setOperation(QString const& type)
{
    if (type == QStringLiteral("Full")) {
        msOperation = QStringLiteral("resynchronization");
        msOperationArticle = QStringLiteral("a resynchronization");
    } else if (type == QStringLiteral("Partial")) {
        msOperation = QStringLiteral("partial resynchronization");
        msOperationArticle = QStringLiteral("a partial resynchronization");
    } else if (type == QStringLiteral("Validate")) {
        mbValidate = true;
        msOperation = QStringLiteral("validation");
        msOperationArticle = QStringLiteral("a validation");
        msLogTag = QStringLiteral("Validate");
    }
}

// Begins a log entry but does not send it: the caller streams the values for the numbered
// placeholders and then calls sendMessage(). With no log keeper it returns null, so callers test
// the pointer before streaming.
Quarn::Log* ResyncEmitter::startLog(LogLevelE level, QString const& text)
{
    // Every entry is traced too, so that what the session said can be read
    // where no log keeper runs.
    RESYNC_TRACE(TraceAlways, << "Log" << static_cast<unsigned>(level) << msLogTag << text);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return nullptr;
    log->initialiseMessage(msLogTag, level, Quarn::Log::Attributes()) << text;
    return log;
}

void ResyncEmitter::logPlain(LogLevelE level, QString const& text)
{
    if (Quarn::Log* const log = startLog(level, text))
        log->sendMessage();
}

// Supplies three values in a fixed order: the operation with its article, the source and the
// destination. A text passed here must number them %1s, %2m and %3m.
void ResyncEmitter::logOperation(LogLevelE level, QString const& text)
{
    if (msOperation.isEmpty())
        return;
    if (Quarn::Log* const log = startLog(level, text)) {
        *log << msOperationArticle << moSourceMachine << moDestinationMachine;
        log->sendMessage();
    }
}

// The extra value goes first, which moves the other three up by one. "Found %1l directories,
// performing %2s of %3m to %4m" with 12 takes 12 as %1, the operation as %2 and the machines as %3
// and %4. Messages with two extra values, or with the extra value last, build their entry through
// startLog() instead.
template <typename T>
void ResyncEmitter::logOperation(LogLevelE level, QString const& text, T const& first)
{
    if (msOperation.isEmpty())
        return;
    if (Quarn::Log* const log = startLog(level, text)) {
        *log << first << msOperationArticle << moSourceMachine << moDestinationMachine;
        log->sendMessage();
    }
}

// Does not return. The exception is caught in run(), so a call made from a message handler also
// unwinds whatever wait was running. Handlers that may run outside the try block check
// mbCheckStateArmed before calling it.
void ResyncEmitter::abort(QString const& text)
{
    throw ResyncAbort(text);
}

// The order of the steps is a protocol with two peers, and most steps use what an earlier one
// stored: the rule set, the request, the operation name, the channels, the search tree, the
// snapshot and the spool lists. Moving a step means checking both its inputs and what the receiver
// is waiting for at that point.
void ResyncEmitter::run()
{
    QLocale::setDefault(QLocale::system());
    initialize(CMStarting, eHonorHubShutdown);
    mpoDone.reset(new ConditionDone(*this));
    // The receiver is this process's parent, wrapped as a child object so that its exit can be
    // waited for in endSession(). The Distributor is created with eDoNotWaitForExit because it
    // serves more than this session.
    mpoReceiver.reset(new Child(QStringLiteral("Receiver"), Quarn::Context::parentAddress(), Child::eWaitForExit,
                                Child::eDoNotFreeze, Child::eShutdownOnExit));
    addPeer(mpoReceiver, true);
    mpoDistributor.reset(new Child(DISTRIBUTOR, Quarn::MsgAddress(DISTRIBUTOR, DISTRIBUTOR), Child::eDoNotWaitForExit,
                                   Child::eDoNotFreeze, Child::eShutdownOnExit));
    addPeer(mpoDistributor, false);
    // From here until endSession() clears it, checkState() and the undeliverable handler may
    // throw. It is set directly before the try block, so such a throw has a catch to land in.
    mbCheckStateArmed = true;

    try {
        if (!waitForReady(mpoDistributor)) {
            if (Quarn::Log* const log =
                    startLog(eLogLevelFailure,
                             QStringLiteral("Distributor failed to go ready, for operation between %1m to %2m"))) {
                *log << moSourceMachine << moDestinationMachine;
                log->sendMessage();
            }
            abort(QStringLiteral("Distributor failed to go ready"));
        }
        addHandler(TICK, &ResyncEmitter::handleTick);
        addHandler(BANDWIDTH, &ResyncEmitter::handleBandwidthPost);
        addHandler(UNDELIVERABLE, &ResyncEmitter::handleUndeliverableData);
        addHandler(MONITOR, &ResyncEmitter::handleMonitorRequest);
        contextReady();

        getActiveRuleSet();
        readRequest();
        setupDatachannels();

        // The checks on the request come after the channels are set up, so the receiver already
        // has its ResyncPrivateReply when a request is refused. It learns of the refusal from the
        // status sent by endSession().
        if (muiVersion < VERSION) {
            logPlain(eLogLevelFailure, QStringLiteral("Obsolete version of receiver"));
            abort(QStringLiteral("Obsolete version of receiver"));
        }
        if (msType != QStringLiteral("Full") && msType != QStringLiteral("Partial") &&
            msType != QStringLiteral("Validate")) {
            logPlain(eLogLevelFailure, QStringLiteral("Request did not contain a supported request type"));
            abort(QStringLiteral("Unknown resync type"));
        }
        if (moRuleIdSet.isEmpty()) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Request did not contain any rule ids, performing %1s of %2m to %3m"));
            abort(QStringLiteral("Unknown resync type"));
        }
        if (msCookie.isEmpty()) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Request did not contain a valid cookie, performing %1s of %2m to %3m"));
            abort(QStringLiteral("Failed to get valid cookie for resync"));
        }

        QString rulesFile;
        // The scan kind selects the rules file here, and later whether the Distributor is asked
        // for a log position and how the snapshot is taken. Kind 1 also has a separate rules file
        // for batch mode; any kind but 1 and 2 ends the session.
        unsigned const kind = mpoFileIO->scanKind();
        if (kind == 1) {
            rulesFile = Quarn::FixedPath::rules(muiRuleSetId) +
                        (mbBatchMode ? QStringLiteral("/batchrules.cfg") : QStringLiteral("/filterrules.cfg"));
        } else if (kind == 2) {
            rulesFile = Quarn::FixedPath::rules(muiRuleSetId) + QStringLiteral("/exchangerules.cfg");
        } else {
            if (Quarn::Log* const log = startLog(
                    eLogLevelFailure,
                    QStringLiteral("Unknown Filter found while starting sender, for operation between %1m to %2m"))) {
                *log << moSourceMachine << moDestinationMachine;
                log->sendMessage();
            }
            abort(QStringLiteral("Unknow Filter type"));
        }

        // beginSnapshot() has to come before takeSnapshot(): its reply names the log file and
        // offset at which the scan starts looking for this session's start marker. The tree is
        // built in between, so a bad rules file or an empty volume list ends the session before a
        // snapshot is made.
        waitForDistributor();
        beginSnapshot(muiFirstRule, muiUiNodeId);
        initialiseSearchTree(rulesFile);
        checkForData();
        takeSnapshot();

        muiStatPhase = 2;
        sendStatFeed();
        // The receiver's answer is awaited only after takeSnapshot() has sent
        // ResyncSnapshotCompletePost. For a partial session this is also where the paths to scan
        // arrive.
        atSnapshot();

        // Renames seen in the log are reported only if they fall under a requested partial path;
        // the break keeps a path that lies under two of them from being listed twice. A full
        // session has no partial paths and so gives no warning here.
        if (!mbValidate) {
            QStringList renamed;
            for (QString const& path : std::as_const(mtRenamedPaths)) {
                for (QString const& partial : std::as_const(mtPartialPaths)) {
                    if (mpoFileIO->isUnder(path, partial)) {
                        renamed << path;
                        break;
                    }
                }
            }
            std::sort(renamed.begin(), renamed.end());
            if (!renamed.isEmpty()) {
                QString joined;
                for (QString const& path : std::as_const(renamed))
                    joined += path + QLatin1Char('\n');
                RESYNC_TRACE(TraceAlways, << "Renamed under the partial paths" << renamed.join(QLatin1Char(' ')));
                logOperation(eLogLevelWarning,
                             QStringLiteral("%1p Filesystem was in flux during snapshot, performing %2s of %3m to %4m"),
                             Quarn::PlainText(joined));
            }
            // Read again here so that a partial session gets the setting too; setupDatachannels()
            // reads it for full ones. A validation skips this block, so its mbSendChunks stays
            // false and its streams are described without chunk checksums.
            mbSendChunks = moRequest.get(QStringLiteral("SendChunks"), false);
            mbChecksumSparse = moRequest.get(QStringLiteral("ChecksumSparse"), false);
        }

        // Until this point a failure was reported as eResultUnable, the value left by
        // readRequest(). Now that data is about to flow, a failure counts as eResultError. Success
        // is recorded only after finishSnapshot().
        muiStatus = eResultError;
        sendInFlux();
        logOperation(eLogLevelInformation,
                     QStringLiteral("Scanning for files and directories, performing %1s of %2m to %3m"));
        Msg::flush();
        // The first tick is called by hand: it sends the feed and sets the timer, and each later
        // tick sets the next one.
        handleTick(Msg());

        // The scan writes described entries into these two lists. They are sorted once, in
        // processDirectoryData() and processFileData(), and the later steps depend on that order
        // remaining unchanged.
        PagedListPtr directories(new Quarn::PagedList(entryOrder, entryEqual, 16777216, 16777216));
        PagedListPtr files(new Quarn::PagedList(entryOrder, entryEqual, 16777216, 16777216));
        moLinkData.reset(new LinkData(mpoFileIO->caseSensitivity()));
        moSearchTree.scanVolumeList(moLinkData, directories, files, mtPartialPaths, mbValidate, mbBatchMode);

        quint64 const dirs = mpoFileIO->directoriesDescribed();
        if (dirs == 1)
            logOperation(eLogLevelInformation,
                         QStringLiteral("Found one directory, performing %1s of %2m to %3m"));
        else if (dirs > 1)
            logOperation(eLogLevelInformation,
                         QStringLiteral("Found %1l directories, performing %2s of %3m to %4m"),
                         static_cast<unsigned long long>(dirs));
        quint64 const fileCount = mpoFileIO->filesDescribed();
        if (fileCount == 1)
            logOperation(eLogLevelInformation, QStringLiteral("Found one file, performing %1s of %2m to %3m"));
        else if (fileCount > 1)
            logOperation(eLogLevelInformation,
                         QStringLiteral("Found %1l files, performing %2s of %3m to %4m"),
                         static_cast<unsigned long long>(fileCount));

        // Each call is one leg of a lockstep exchange, so none may be left out or reordered on
        // this side alone. The directories are finished, requested data included, before the first
        // file summary goes out.
        processPartialPathList();
        processDirectoryData(*directories);
        processDirectories(*directories);
        processRequestedDirectories(*directories);
        processFileData(*files);
        processFiles(*files);
        processRequestedFiles(*files);

        // The total covers everything put on the channel, record headers and buffer framing
        // included, not just file content.
        if (!mbValidate && muiBytesTransferred != 0)
            logOperation(eLogLevelInformation, QStringLiteral("Transfer of %1c, performing %2s of %3m to %4m"),
                         Quarn::DataSize(muiBytesTransferred));
        mpoFileIO->finishSnapshot(msLogTag, mpoDone.get());
        muiStatus = eResultCompleted;
        sendEndOfData();
    } catch (ResyncAbort const& error) {
        RESYNC_TRACE(TraceAlways, << "ResyncAbort" << error.message());
        if (mbAborted)
            logOperation(eLogLevelFailure, QStringLiteral("Aborted %1s of %2m to %3m"));
        else if (muiStatus != eResultSourceShutdown)
            logOperation(eLogLevelFailure, QStringLiteral("Error performing %1s of %2m to %3m"));
    } catch (FileIOError const& error) {
        RESYNC_TRACE(TraceAlways, << "FileIOError" << error.message());
        logOperation(eLogLevelFailure, QStringLiteral("File IO error, performing %1s of %2m to %3m"));
    }
    endSession();
}

// Copies the request into members; it relies on getActiveRuleSet() having stored a valid
// moRequest. setOperation() must run before the test of mbValidate below it, since that is where
// the flag is set.
void ResyncEmitter::readRequest()
{
    RESYNC_TRACE(TraceVerbose, << "Request" << moRequest.body());
    // Only lowers: a trace level above normal for these two modules is brought down to normal, and
    // a lower one is left alone.
    for (unsigned module : {3u, 16u}) {
        if (Quarn::Trace::getLevel(module) > TraceNormal)
            Quarn::Trace::setLevel(TraceNormal, module);
    }
    msType = moRequest.get(QStringLiteral("Type"), QString());
    msCookie = moRequest.get(QStringLiteral("Cookie"), QString());
    mpoFileIO->setMungeSecurity(moRequest.get(QStringLiteral("MungeSecurity"), false));
    muiVersion = moRequest.get(QStringLiteral("Version"), 0u);
    setOperation(msType);
    if (mbValidate)
        mbChecksumSparse = moRequest.get(QStringLiteral("ChecksumSparse"), false);
    moRuleRanges = moRequest.get(QStringLiteral("RuleRangeList"), XmlList());
    muiUiNodeId = moRequest.get(QStringLiteral("UiNodeId"), 0u);
    mbBatchMode = moRequest.get(QStringLiteral("BatchMode"), false);

    // Merges the ranges into one set, so overlaps do no harm: 5 to 7 and 7 to 9 give the ids 5, 6,
    // 7, 8 and 9. A range that cannot be read, or that has a zero at either end, is skipped; run()
    // refuses the session if nothing remains.
    for (Quarn::XmlListIterator it = moRuleRanges.first(); !it.isNull(); it.next()) {
        if (it.name() != QStringLiteral("RuleRange"))
            continue;
        XmlList range;
        if (!moRuleRanges.get(range, it))
            continue;
        unsigned first = 0;
        unsigned last = 0;
        if (!range.get(first, QStringLiteral("FirstRule")) || !range.get(last, QStringLiteral("LastRule")) ||
            first == 0 || last == 0)
            continue;
        // The first usable range gives the number reported as the policy. The loop below counts in
        // 64 bits because a range may end at 4294967295: a 32-bit counter would wrap to 0 there
        // and bring in ids outside the range. The limit on the set's size also bounds the time a
        // very wide range can take.
        if (muiFirstRule == 0)
            muiFirstRule = first;
        // A range is bounded by the ids a rules file can hold.
        for (quint64 id = first; id <= last && moRuleIdSet.size() < 1000000; ++id)
            moRuleIdSet.insert(static_cast<unsigned>(id));
    }
    RESYNC_TRACE(TraceVerbose, << "Rule ids" << ruleRangeText(moRuleIdSet));
    muiStatus = eResultUnable;
    // The byte rate is reported only when file data crosses between machines; a validation, or a
    // session within one machine, sends no such post.
    mbReportNetworkOut = !mbValidate && moSourceMachine != moDestinationMachine;
}

// Only partial and validating sessions wait here; a full one returns at once. For a validation the
// arrival of the post is all that matters, and its content is not used beyond the trace.
void ResyncEmitter::atSnapshot()
{
    if (msType != QStringLiteral("Partial") && msType != QStringLiteral("Validate"))
        return;
    Msg const post = waitFor(QStringLiteral("ResyncAtSnapshotPost"), [this](Msg const& m) { return fromParent(m); });
    if (!post.isValid()) {
        logOperation(eLogLevelFailure, QStringLiteral("Failed to get syncronization message from receiver, "
                                                             "performing %1s of %2m to %3m"));
        abort(QStringLiteral("Failed to get RESYNC_AT_SNAPSHOT_POST"));
    }
    RESYNC_TRACE(TraceVerbose, << "At snapshot" << post.body());
    if (msType != QStringLiteral("Partial"))
        return;
    // The receiver may turn a partial session into a full one. No paths are then stored, and an
    // empty list is just what a full session passes to the scan.
    if (post.get(QStringLiteral("Full"), false)) {
        logOperation(eLogLevelInformation,
                     QStringLiteral("Upgraded to a full resynchronization, performing %1s of %2m to %3m"));
        msType = QStringLiteral("Full");
        setOperation(msType);
        return;
    }
    XmlList const body = post.body();
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.name() != QStringLiteral("PartialPath"))
            continue;
        QString path;
        if (body.get(path, it) && !path.isEmpty())
            mtPartialPaths.append(path);
    }
    // An empty list must not go on as a partial session, because the scan is given the same empty
    // list for a full one and could not tell the two apart.
    if (mtPartialPaths.isEmpty()) {
        logOperation(eLogLevelFailure, QStringLiteral("No paths supplied, performing %1s of %2m to %3m"));
        abort(QStringLiteral("No Paths supplied for partial resync"));
    }
    // Only the copy for the log is sorted. mtPartialPaths keeps the order received, which is the
    // order in which processPartialPathList() sends it.
    QStringList sorted = mtPartialPaths;
    std::sort(sorted.begin(), sorted.end());
    QString joined;
    for (QString const& path : std::as_const(sorted))
        joined += path + QLatin1Char('\n');
    if (!msOperation.isEmpty()) {
        if (Quarn::Log* const log =
                startLog(eLogLevelNotice, QStringLiteral("Partial path list, performing %1s of %2m to %3m %4p"))) {
            *log << msOperationArticle << moSourceMachine << moDestinationMachine << Quarn::PlainText(joined);
            log->sendMessage();
        }
    }
}

// Reached from run() on every outcome. It gives the receiver its status first and waits for it to
// exit, and only then tells the Distributor the total and that the session is complete.
void ResyncEmitter::endSession()
{
    // The try block in run() has been left by now, so a throw from a message handler would no
    // longer meet its catch clauses. With the flag down, checkState() still notes an abort or
    // shutdown but does not throw.
    mbCheckStateArmed = false;
    RESYNC_TRACE(TraceVerbose, << "All data sent" << muiStatus);
    try {
        muiStatPhase = 14;
        sendStatFeed();
        XmlList status;
        status.set(QStringLiteral("Status"), muiStatus, XmlList::eSetModify);
        // The wait for the receiver's exit depends on the status having been sent. Without it the
        // receiver might have no reason to exit, and the wait would hold up the session.
        if (mpoReceiver && mpoReceiver->sendFlushed(QStringLiteral("ResyncStatusPost"), status, QString())) {
            RESYNC_TRACE(TraceVerbose, << "Wait for receiver process to exit");
            waitForExit(mpoReceiver);
        }
        muiStatPhase = 15;
        sendStatFeed();
        // The count is zeroed so that the last network post reports no traffic. handleTick() sets
        // the timer again, so the cancel has to come after it, not before.
        muiBytesSinceTick = 0;
        handleTick(Msg());
        Quarn::Timer::cancel(TICK);
        XmlList total;
        total.set(QStringLiteral("Policy"), muiFirstRule, XmlList::eSetModify);
        total.set(QStringLiteral("Value"), static_cast<unsigned long long>(muiBytesTransferred), XmlList::eSetModify);
        mpoDistributor->send(QStringLiteral("TotalSend"), total, QString());
        XmlList complete;
        complete.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
        mpoDistributor->send(QStringLiteral("ResyncCompletePost"), complete, QString());
    } catch (std::exception const& error) {
        RESYNC_TRACE(TraceAlways, << "Error at the end of the session" << error.what());
    }
    RESYNC_TRACE(TraceVerbose, << "Resync complete");
    Msg::flush();
    release();
}

// Runs for incoming messages and turns those that end the session into an abort. The base class
// goes first, because its stateChanged answer separates events that it has acted on from those
// that only this class cares about.
void ResyncEmitter::checkState(bool& stateChanged, MsgResult& result, Msg const& message)
{
    ChildManager::checkState(stateChanged, result, message);
    if (!message.isValid())
        return;
    QString const& name = message.name();
    // While armed, the branches below may throw. When not armed they only log and set the status,
    // and three of them do so only if it still says completed, so a failure already recorded is
    // not overwritten.
    bool const armed = mbCheckStateArmed;
    if (stateChanged && name == QStringLiteral("HubRtrShutdownPost")) {
        if (armed || muiStatus == eResultCompleted) {
            logOperation(eLogLevelInformation,
                         QStringLiteral("Service shutdown requested, performing %1s of %2m to %3m"));
            muiStatus = eResultSourceShutdown;
            if (armed)
                abort(QStringLiteral("Quarn hub is shutting down"));
        }
    } else if (name == QStringLiteral("ChildMgrShutdownPost") && fromDistributor(message)) {
        // The base class takes shutdowns only from the parent and the hub;
        // the distributor's is its abort of the session.
        if (armed || muiStatus == eResultCompleted) {
            // The flag makes run() log an abort rather than an error, and selects the aborted
            // screen in the last feed. The receiver is told to shut down here because the request
            // came from the Distributor; in the branch where the receiver itself asks, it needs no
            // telling.
            mbAborted = true;
            if (mpoReceiver)
                mpoReceiver->shutdown();
            logOperation(eLogLevelInformation, QStringLiteral("Abort requested, performing %1s of %2m to %3m"));
            muiStatus = eResultAborted;
            if (armed)
                abort(QStringLiteral("Aborted by distributor"));
        }
    } else if (stateChanged && name == QStringLiteral("ChildMgrShutdownPost") && fromParent(message)) {
        if (armed || muiStatus == eResultCompleted) {
            mbAborted = true;
            logOperation(eLogLevelInformation,
                         QStringLiteral("Abort requested by the receiver, performing %1s of %2m to %3m"));
            muiStatus = eResultAborted;
            if (armed)
                abort(QStringLiteral("Aborted by receiver"));
        }
    } else if (stateChanged && name == QStringLiteral("HubRtrProcessExitedPost")) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Receiver has exited unexpectedly, performing %1s of %2m to %3m"));
        if (armed)
            abort(QStringLiteral("Receiver proicess has exited unexpectedly"));
    } else if (!stateChanged && name == QStringLiteral("HubRtrProcessExitedPost") && mpoDistributor &&
               Quarn::MsgAddress(message.get(QStringLiteral("Address"), XmlList())) == mpoDistributor->address()) {
        if (shutdown()) {
            logOperation(eLogLevelFailure, QStringLiteral("Distributor has exited, performing %1s of %2m to %3m"));
            if (armed)
                abort(QStringLiteral("Distributor has exited"));
        }
    }
}

// Only the router's word is taken for this. Once the session is ending, the post is handed back as
// not handled instead of being turned into an exception.
MsgResult ResyncEmitter::handleUndeliverableData(Msg const& message)
{
    if (!fromRouter(message)) {
        RESYNC_TRACE(TraceAlways, << "Ignored" << message.name() << "from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    RESYNC_TRACE(TraceAlways, << "Data undeliverable, exit");
    if (!mbCheckStateArmed)
        return Quarn::eMsgResultNotHandled;
    abort(QStringLiteral("Undeliverable data"));
}

// ------------------------------------------------------------------ set-up

void ResyncEmitter::getActiveRuleSet()
{
    RESYNC_TRACE(TraceVerbose, << "Request current rule set from the Distributor");
    XmlList empty;
    empty.clear();
    mpoDistributor->send(QStringLiteral("DistribGetRuleSetRequest"), empty, QString());
    Msg const reply =
        waitFor(QStringLiteral("DistribGetRuleSetReply"), [this](Msg const& m) { return fromDistributor(m); });
    if (!reply.isValid()) {
        logPlain(eLogLevelFailure, QStringLiteral("Failed to get active rule set id from the Distributor"));
        abort(QStringLiteral("Failed to get current rule set id"));
    }
    muiRuleSetId = reply.get(QStringLiteral("Value"), 0u);
    mpoFileIO->setRuleSet(muiRuleSetId);
    // These log calls and the next ones use logPlain(), because the operation's name is not known
    // until readRequest() has run.
    XmlList post;
    post.set(QStringLiteral("RuleSetId"), muiRuleSetId, XmlList::eSetModify);
    post.set(QStringLiteral("Version"), VERSION, XmlList::eSetModify);
    mpoReceiver->sendFlushed(QStringLiteral("ResyncPrivateActiveRuleSetPost"), post, QString());
    moRequest = waitFor(QStringLiteral("ResyncPrivateRequest"), [this](Msg const& m) { return fromParent(m); });
    if (!moRequest.isValid()) {
        logPlain(eLogLevelFailure, QStringLiteral("Failed to get synchronization request"));
        abort(QStringLiteral("Failed to get synchronization request"));
    }
}

// The Distributor was ready when run() began, but the exchange with the receiver has taken time
// since then. It is checked again just before it is asked to open the snapshot window.
void ResyncEmitter::waitForDistributor()
{
    if (!waitForReady(mpoDistributor)) {
        logOperation(eLogLevelFailure, QStringLiteral("Distributor failed to go ready in a timely manner, "
                                                             "performing %1s of %2m to %3m"));
        abort(QStringLiteral("Source failed to go ready"));
    }
}

void ResyncEmitter::beginSnapshot(unsigned policy, unsigned uiNodeId)
{
    XmlList body;
    body.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
    body.set(QStringLiteral("RuleSet"), muiRuleSetId, XmlList::eSetModify);
    body.set(QStringLiteral("Policy"), policy, XmlList::eSetModify);
    body.set(QStringLiteral("UiNodeId"), uiNodeId, XmlList::eSetModify);
    body.set(QStringLiteral("Type"), msType, XmlList::eSetModify);
    body.set(QStringLiteral("Destination"), mpoReceiver->address().toXml(), XmlList::eSetModify);
    // FileIO gets a clone of the details in either case. For a scan kind other than 1 the method
    // ends here without asking the Distributor, so moSnapshotBeginReply stays invalid.
    mpoFileIO->details() = body.clone();
    if (mpoFileIO->scanKind() != 1)
        return;
    logOperation(eLogLevelInformation,
                 QStringLiteral("Request a snapshot log from the Distributor, performing %1s of %2m to %3m"));
    mpoDistributor->send(QStringLiteral("ResyncSnapshotBeginRequest"), body, QString());
    Msg const reply =
        waitFor(QStringLiteral("ResyncSnapshotBeginReply"), [this](Msg const& m) { return fromDistributor(m); });
    if (!reply.isValid()) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Failed to receive snapshot message from the Distributor, performing %1s of %2m "
                                    "to %3m"));
        abort(QStringLiteral("Failed to receive snapshot begin reply"));
    }
    // Kept because scanFilterLog() later takes the log's location, file and offset from it.
    moSnapshotBeginReply = reply;
    RESYNC_TRACE(TraceVerbose, << "Got RESYNC_SNAPSHOT_BEGIN_REPLY" << reply.body());
    if (reply.get(QStringLiteral("Result"), false))
        return;
    // A refusal that names a rule set is a mismatch between the session's rules and the
    // Distributor's; one without it is a plain refusal. They are logged at different levels, but
    // both end the session.
    if (reply.get(QStringLiteral("Ruleset"), 0u) != 0) {
        logOperation(eLogLevelWarning,
                     QStringLiteral("Ruleset mismatch unable create snapshot, performing %1s of %2m to %3m"));
        abort(QStringLiteral("Ruleset mismatch"));
    }
    logOperation(eLogLevelFailure, QStringLiteral("Not allowed to create snapshot, performing %1s of %2m to %3m"));
    abort(QStringLiteral("Not allowed to create snapshot"));
}

void ResyncEmitter::initialiseSearchTree(QString const& rulesFile)
{
    RESYNC_TRACE(TraceVerbose, << "Read filter rules from" << rulesFile);
    if (!moSearchTree.build(moRuleIdSet, rulesFile, mpoFileIO)) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Failed to initialize search tree, performing %1s of %2m to %3m"));
        abort(QStringLiteral("Failed to initialize search tree"));
    }
    // The in-flux list is passed to the tree here and to filterLogRecord() during the log scan.
    // sendInFlux() later sends the list in one go, whichever step a path came from.
    moSearchTree.ruleZeroPaths(mtInFluxPaths);
    moReadBuffer.size(READ_BUFFER_SIZE);
}

// findVolumes() has to come before checkVolumes(), whose -1 means that there is nothing to work
// on. Stopping here spares the cost of a snapshot that would hold no data of interest.
void ResyncEmitter::checkForData()
{
    moSearchTree.dumpTree();
    moSearchTree.findVolumes();
    moSearchTree.dumpVolumes();
    if (moSearchTree.checkVolumes() == -1) {
        logOperation(eLogLevelFailure, QStringLiteral("No data to synchronize, performing %1s of %2m to %3m"));
        abort(QStringLiteral("No data to resynchronize"));
    }
}

// Creates the snapshot, closes the window that beginSnapshot() opened, scans the log between the
// two markers and reports the resulting times to the receiver. For scan kind 2 just the snapshot
// set is created; there is no end post and no log scan.
void ResyncEmitter::takeSnapshot()
{
    XmlList complete;
    if (mpoFileIO->scanKind() == 2) {
        if (!mpoFileIO->createSnapshotSet(msLogTag, mpoDone.get())) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Failed to log start snapshot message for %1s of %2m to %3m"));
            abort(QStringLiteral("Failed to create filter interface"));
        }
    } else {
        bool snapshotEndSent = false;
        if (mpoFileIO->wantsSnapshot(mbBatchMode)) {
            logOperation(eLogLevelInformation, QStringLiteral("Create snapshot for %1s of %2m to %3m"));
            // Pending messages, among them the log line just written, are pushed out first,
            // because creating a snapshot can keep this process busy for a while.
            Msg::flush();
            if (!mpoFileIO->createSnapshotSet(msLogTag, mpoDone.get())) {
                logOperation(eLogLevelFailure, QStringLiteral("Failed to create snapshot for %1s of %2m to %3m"));
                abort(QStringLiteral("Failed to create snapshot"));
            }
            logOperation(eLogLevelInformation, QStringLiteral("Created snapshot for %1s of %2m to %3m"));
        } else {
            // Live volumes only: there is nothing to wait for, and the window
            // is closed at once so that the capture-log scan finds its end.
            RESYNC_TRACE(TraceVerbose, << "No snapshot wanted, end the snapshot window now");
            mpoFileIO->createSnapshotSet(msLogTag, mpoDone.get());
        }
        // The end post must go out before scanFilterLog() is called. The scan finishes at an end
        // marker carrying this session's cookie, and at the end of the file it keeps waiting for
        // more, so a window left open would leave it waiting.
        if (moSnapshotBeginReply.isValid() || mpoFileIO->wantsSnapshot(mbBatchMode)) {
            XmlList end;
            end.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
            if (!mpoDistributor->send(QStringLiteral("ResyncSnapshotEndPost"), end, QString())) {
                logOperation(eLogLevelFailure, QStringLiteral("Failed to send snapshot end for %1s of %2m to %3m"));
                abort(QStringLiteral("Failed to send end snapshot"));
            }
            snapshotEndSent = true;
        }
        Msg::flush();
        RESYNC_TRACE(TraceDebug, << "Snapshot end sent" << snapshotEndSent);
        // The details are cloned, and writerNotToSnapshot() is given the clone rather than the
        // list that NotToBackup holds.
        XmlList details = Quarn::NotToBackup::details().clone();
        mpoFileIO->writerNotToSnapshot(details);
        complete.set(QStringLiteral("NotToBackupDetails"), details, XmlList::eSetModify);
        scanFilterLog(moSnapshotBeginReply);
    }
    // The times and sequence numbers are read only now because the log scan sets them as it meets
    // the start and end markers. Reading them before the scan would send stale values.
    complete.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    complete.set(QStringLiteral("StartSnapshotTimeStamp"), mpoFileIO->startSnapshotTime(), XmlList::eSetModify);
    complete.set(QStringLiteral("StartSnapshotSequence"),
                 static_cast<unsigned long long>(mpoFileIO->startSnapshotSequence()), XmlList::eSetModify);
    complete.set(QStringLiteral("EndSnapshotTimeStamp"), mpoFileIO->endSnapshotTime(), XmlList::eSetModify);
    complete.set(QStringLiteral("EndSnapshotSequence"),
                 static_cast<unsigned long long>(mpoFileIO->endSnapshotSequence()), XmlList::eSetModify);
    mpoReceiver->sendFlushed(QStringLiteral("ResyncSnapshotCompletePost"), complete, QString());
}

// Reads the log from the offset the Distributor gave until this session's end marker, and collects
// the paths that changed or were renamed while the snapshot was being made. Any outcome other than
// finding the end marker aborts the session, because what changed would then not be fully known.
void ResyncEmitter::scanFilterLog(Msg const& reply)
{
    if (!reply.isValid()) {
        RESYNC_TRACE(TraceVerbose, << "No filter log - do not check logfile");
        // Without a log there is no end marker to take the time from, so the current system time,
        // divided by 1000, stands in for it.
        mpoFileIO->setEndSnapshotTime(static_cast<unsigned>(Quarn::Context::systemTime() / 1000));
        return;
    }
    QString const location = reply.get(QStringLiteral("Location"), QString());
    QString const path = location + reply.get(QStringLiteral("File"), QString());
    unsigned long long const offset = reply.get(QStringLiteral("Offset"), 0ull);
    bool success = false;
    if (!moLogFile.open(path, Quarn::RawFile::eReadOnly)) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Failed to open filter log '%1s', performing %2s of %3m to %4m"), path);
    } else {
        moLogFile.setPosition(static_cast<std::int64_t>(offset), Quarn::RawFile::eStart);
        // LogEntry pulls its bytes through this function and context pair. The reads go to
        // whatever moLogFile is open, so a change of file inside handleFilterLogMessage() is
        // picked up by the next entry.
        LogIoRead const reader{&ResyncEmitter::readFilterLogFunction, this};
        bool started = false;
        bool failed = false;
        while (!success && !failed) {
            LogEntry entry;
            if (!entry.receive(reader, nullptr, nullptr)) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to read message from filter log '%1s', performing %2s of %3m to %4m"),
                             moLogFile.path());
                failed = true;
                break;
            }
            LogRecord const* const record = entry.record();
            // A higher rule set number means that new rules came into force during the window. The
            // search tree was built from the old ones, so the session cannot go on. The check
            // applies to every record, headers included.
            if (record->ruleSet > muiRuleSetId) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Rules redistributed while creating snapshot, performing %1s of %2m to %3m"));
                failed = true;
                break;
            }
            // The codes are shared with handleFilterLogMessage(): 1 means read on, 2 the end
            // marker was found, 3 the scan has failed, and 5 the start marker was found. A log
            // header takes the empty branch and keeps 1.
            unsigned result = 1;
            if (record->packetType == ePacketLogHeader) {
            } else if (record->packetType == ePacketLogMsg) {
                result = handleFilterLogMessage(location, entry);
                if (result == 5)
                    started = true;
            } else if (!started) {
                // Records ahead of the start marker belong to a time before the window and are
                // covered by the snapshot itself. Control messages are examined earlier in the
                // chain, or the start marker could not be recognised.
                RESYNC_TRACE(TraceDebug, << "Ignore log - waiting for start snapshot");
            } else if ((record->flags & LOG_FLAG_BLOCKED) != 0) {
                RESYNC_TRACE(TraceDebug, << "Ignore log");
            } else {
                // A record can name several rules, and one that this session covers is enough for
                // it to count. Records for other rules only are passed over.
                QList<unsigned> const rules = entry.rules();
                bool const ours =
                    std::any_of(rules.cbegin(), rules.cend(), [this](unsigned id) { return moRuleIdSet.contains(id); });
                if (ours) {
                    RESYNC_TRACE(TraceDebug, << "Found" << entry.sequence());
                    result = mpoFileIO->filterLogRecord(entry, mtInFluxPaths, mtRenamedPaths);
                } else {
                    RESYNC_TRACE(TraceDebug, << "Ignore log");
                }
            }
            if (result == 2) {
                success = true;
            } else if (result == 3) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Unexpected message from filter log, performing %1s of %2m to %3m"));
                failed = true;
            }
        }
        moLogFile.close();
        // The Distributor is told that the end was found only on success, and after the file is
        // closed.
        if (success) {
            XmlList found;
            found.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
            mpoDistributor->send(QStringLiteral("ResyncSnapshotEndFoundPost"), found, QString());
        }
    }
    if (!success) {
        RESYNC_TRACE(TraceAlways, << "### Failed to validate log");
        abort(QStringLiteral("Failed to validate log"));
    }
}

// Tries up to JOURNAL_ATTEMPTS times, with a pause of JOURNAL_PAUSE_MS after each failure. A
// request to stop ends it early with false, so the caller cannot tell a stop from a missing file
// and treats both as a failure to open.
bool ResyncEmitter::openJournal(QString const& path)
{
    // The driver may make its next file a moment after it names it: the
    // attempts are spaced, and messages are handled between them.
    for (int attempt = 0; attempt < JOURNAL_ATTEMPTS; ++attempt) {
        if (moLogFile.open(path, Quarn::RawFile::eReadOnly))
            return true;
        QDeadlineTimer const pause(JOURNAL_PAUSE_MS);
        while (!pause.hasExpired()) {
            Msg::wait(*mpoDone, 0);
            if (mpoDone->done())
                return false;
            // Sleeps for at most 10 ms at a time, and for no longer than what is left of the
            // pause, so that messages and a stop are noticed soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(pause.remainingTime(), 10)));
        }
    }
    return false;
}

// Interprets the log's own control messages and answers with the codes used by scanFilterLog().
// Unknown types are passed over with 1.
unsigned ResyncEmitter::handleFilterLogMessage(QString const& location, LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    unsigned const type = record->item.msg.type;
    // The text may be null, and an empty string is used then. It is a file name for type 5 and a
    // cookie for types 10 and 11.
    QString const text = record->item.msg.text != nullptr ? QString::fromUtf8(record->item.msg.text) : QString();
    switch (type) {
    case 2:
        RESYNC_TRACE(TraceAlways, << "Cannot cope with log type");
        return 3;
    case 5: {
        // The log goes on in another file whose name is in the message: with location "/logs/" and
        // text "0002" the next file is "/logs/0002.log". The old file is closed first because
        // moLogFile is used for both, and the new one is read from its start, with no offset
        // applied.
        QString const next = location + text + QStringLiteral(".log");
        RESYNC_TRACE(TraceVerbose, << "Change log file to" << next);
        moLogFile.close();
        if (!openJournal(next)) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Failed to open filter log '%1s', performing %2s of %3m to %4m"), next);
            RESYNC_TRACE(TraceAlways, << "Failed to open logfile");
            return 3;
        }
        return 1;
    }
    case 9:
        RESYNC_TRACE(TraceVerbose, << "Ignore RULES_LOADED log message");
        return 1;
    case 10:
        // Other sessions can leave their markers in the same log. Only a marker with this
        // session's cookie opens the window here, or closes it below.
        if (text != msCookie)
            return 1;
        RESYNC_TRACE(TraceVerbose, << "Found start snapshot log");
        mpoFileIO->setStartSnapshotTime(record->time);
        mpoFileIO->setStartSnapshotSequence(record->sequence);
        return 5;
    case 11:
        if (text != msCookie)
            return 1;
        mpoFileIO->setEndSnapshotTime(record->time);
        mpoFileIO->setEndSnapshotSequence(record->sequence);
        RESYNC_TRACE(TraceVerbose, << "Reached end of snapshot logs successfully");
        return 2;
    default:
        return 1;
    }
}

// The reader structure takes a plain function and a pointer, so this static function turns the
// pointer back into the object. The pointer must be the ResyncEmitter that filled in the
// structure.
int ResyncEmitter::readFilterLogFunction(void* self, void* buffer, unsigned count)
{
    return static_cast<ResyncEmitter*>(self)->readFilterLog(buffer, count);
}

// Returns either the full count or -1, so a caller has no short read to deal with. If 100 bytes
// are wanted and only 60 have been written so far, the 60 are kept, the method waits, and the
// other 40 are read into the place after them.
int ResyncEmitter::readFilterLog(void* buffer, unsigned count)
{
    char* at = static_cast<char*>(buffer);
    unsigned remaining = count;
    while (remaining > 0) {
        unsigned const got = moLogFile.read(at, remaining);
        RESYNC_TRACE(TraceDebug, << "Read" << got);
        if (got > 0) {
            at += got;
            remaining -= got;
            continue;
        }
        // A read that returns nothing is a real failure only if the file reports an error.
        // Otherwise the end of the file was reached, which is normal while the log is still being
        // written.
        if (moLogFile.lastError() != 0) {
            RESYNC_TRACE(TraceAlways, << "Failed to read from log file" << moLogFile.lastError());
            return -1;
        }
        // The end of what the driver has written so far.
        mpoDone->reset();
        // A timeout is the expected answer here: nobody asked for a stop, so the read is tried
        // again. Any other result ends the scan. The condition is reset before each wait so that
        // the outcome of an earlier one does not count.
        MsgResult const result = Msg::wait(*mpoDone, 1);
        if (result != Quarn::eMsgResultTimeout) {
            RESYNC_TRACE(TraceVerbose, << "LogIoRead returning" << -1 << "At position" << moLogFile.getPosition()
                                       << "File size" << moLogFile.size());
            return -1;
        }
    }
    return static_cast<int>(count);
}

// ------------------------------------------------------------------ channels and records

void ResyncEmitter::setupDatachannels()
{
    XmlList const sendDetails = moRequest.get(QStringLiteral("SendChannelDetails"), XmlList());
    moReceiveChannel = Quarn::Datachannel(mpoDone, sendDetails, Quarn::Authorization());
    XmlList reply;
    reply.set(QStringLiteral("SendChannelDetails"),
              Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, moRequest.source(),
                                              Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                              Quarn::Datachannel::eCompressionDefault),
              XmlList::eSetModify);
    // A receive channel that failed is simply left out of the reply. The exchange is still carried
    // through, and the failure is reported once, at the end.
    if (moReceiveChannel.isValid())
        reply.set(QStringLiteral("ReceiveChannelDetails"), moReceiveChannel.receiveDetails(), XmlList::eSetModify);
    mpoReceiver->sendFlushed(QStringLiteral("ResyncPrivateReply"), reply, QString());
    Msg const post =
        waitFor(QStringLiteral("ResyncPrivateReceiveChannelPost"), [this](Msg const& m) { return fromParent(m); });
    if (post.isValid()) {
        moSendChannel =
            Quarn::Datachannel(mpoDone, post.get(QStringLiteral("Details"), XmlList()), Quarn::Authorization());
        if (msType == QStringLiteral("Full"))
            mbSendChunks = moRequest.get(QStringLiteral("SendChunks"), false);
    }
    if (moSendChannel.isValid()) {
        unsigned const size = moSendChannel.bufferSize();
        if (size < MIN_CHANNEL_BUFFER) {
            RESYNC_TRACE(TraceAlways, << "Cannot cope with" << size << "byte send datachannel");
            moSendChannel.close();
        } else {
            // Room is kept for the 16 bytes that sendStreamBuffers() puts in front of each piece,
            // and the rest is rounded down to whole 4096-byte units. A buffer of 65536 bytes gives
            // 65520 / 4096 = 15 units, a payload of 61440.
            muiMaxPayload = ((size - 16) / 4096) * 4096;
        }
    }
    if (!moSendChannel.isValid() || !moReceiveChannel.isValid()) {
        logOperation(eLogLevelFailure, QStringLiteral("Failed to setup datachannels, performing %1s of %2m to %3m"));
        abort(QStringLiteral("Failed to setup datachannels"));
    }
}

// The common way out for records and small extents. A pause takes effect here, before the bytes
// are handed to the channel, and the counters grow only after a successful send. It returns only
// if the channel took the data; otherwise it aborts.
void ResyncEmitter::sendData(void const* data, unsigned length)
{
    if (length == 0)
        return;
    waitWhilePaused();
    Quarn::Datachannel::Result const result = moSendChannel.sendPolled(data, length);
    if (result != Quarn::Datachannel::eOk) {
        logOperation(eLogLevelFailure, QStringLiteral("Failed to send data to receiver, performing %1s of %2m to %3m"));
        RESYNC_TRACE(TraceAlways, << "### Failed to send data" << static_cast<int>(result));
        abort(QStringLiteral("Failed to send data"));
    }
    muiBytesSinceTick += length;
    muiBytesTransferred += length;
}

// Sends what moRecord holds, without copying it first. The buffer must therefore stay unchanged
// until the call returns, also while a pause is waited out inside sendData().
void ResyncEmitter::sendPacked()
{
    Quarn::Extent const bytes = moRecord.extent();
    sendData(bytes.data(), bytes.size());
}

// Returns with the whole length read, or aborts. It does not wait out a pause, because a pause
// holds back sending only.
void ResyncEmitter::receiveData(void* data, unsigned length)
{
    if (length == 0)
        return;
    Quarn::Datachannel::Result const result = moReceiveChannel.receivePolled(data, length);
    if (result != Quarn::Datachannel::eOk) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Failed to receive data from the receiver, performing %1s of %2m to %3m"));
        RESYNC_TRACE(TraceAlways, << "### Failed to receive data" << static_cast<int>(result));
        abort(QStringLiteral("Failed to receive data"));
    }
}

void ResyncEmitter::flushData()
{
    waitWhilePaused();
    Quarn::Datachannel::Result const result = moSendChannel.flushPolled();
    if (result != Quarn::Datachannel::eOk) {
        logOperation(eLogLevelFailure,
                     QStringLiteral("Failed to flush data to the receiver, performing %1s of %2m to %3m"));
        RESYNC_TRACE(TraceAlways, << "### Failed to flush data" << static_cast<int>(result));
        abort(QStringLiteral("Failed to flush datachannel"));
    }
}

// The number is raised before use, so the first record is number 1. The header is 4 + 4 bytes of
// markers and 8 bytes of number, 16 in all, and the numbers run on across every list in the
// session.
void ResyncEmitter::sendRecordHeader()
{
    ++muiRecordNumber;
    RESYNC_TRACE(TraceDebug, << "Send record" << muiRecordNumber);
    char header[16];
    put32(header, MARKER_LOW);
    put32(header + 4, MARKER_HIGH);
    put64(header + 8, muiRecordNumber);
    sendData(header, sizeof header);
}

// Clears the one shared record buffer, so anything packed but not yet sent is lost. Returning the
// buffer lets a caller append the first field in the same statement.
Quarn::PackBuffer& ResyncEmitter::startRecord(unsigned type)
{
    moRecord.reset();
    moRecord.append(type);
    return moRecord;
}

// The header goes directly ahead of the body, so nothing else may be sent between the two calls. A
// flush is asked for where the receiver needs the record before more data follows.
void ResyncEmitter::sendRecord(bool flush)
{
    sendRecordHeader();
    sendPacked();
    if (flush)
        flushData();
}

// A record with a type and no body. These open a list, and with eEnd close it, which is how the
// receiver learns its length, as no count is sent ahead of the entries.
void ResyncEmitter::sendTypeRecord(unsigned type, bool flush)
{
    startRecord(type);
    sendRecord(flush);
}

// The last record of a successful session. The end time and sequence are packed before the start
// pair, and the receiver must read them in that order. It is flushed because no later record would
// push it out.
void ResyncEmitter::sendEndOfData()
{
    startRecord(ResyncRecord::eEndOfData);
    moRecord.append(mpoFileIO->endSnapshotTime());
    moRecord.append(static_cast<unsigned long long>(mpoFileIO->endSnapshotSequence()));
    moRecord.append(mpoFileIO->startSnapshotTime());
    moRecord.append(static_cast<unsigned long long>(mpoFileIO->startSnapshotSequence()));
    sendRecord(true);
}

// Sent in every session that gets this far. If it is not a partial one the list is empty, and the
// receiver sees the opening record followed at once by eEnd.
void ResyncEmitter::processPartialPathList()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processPartialPathList");
    sendTypeRecord(ResyncRecord::ePartialPathList, true);
    RESYNC_TRACE(TraceVerbose, << mtPartialPaths.size() << "partial paths");
    for (QString const& path : std::as_const(mtPartialPaths)) {
        startRecord(ResyncRecord::ePartialPath).append(path);
        sendRecord();
    }
    RESYNC_TRACE(TraceVerbose, << "All partial paths sent");
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// Sends a long extent straight from the channel's own buffers, which saves a copy. The receiver
// has been promised length bytes, so that many are sent even if reading fails: the missing part
// goes as zeros and the result is false. With readable false nothing is read at all.
bool ResyncEmitter::sendStreamBuffers(quint64 length, bool checksum, bool readable)
{
    bool allRead = readable;
    bool read = checksum;
    quint64 offset = 0;
    quint64 remaining = length;
    while (remaining > 0) {
        quint64 const chunk = std::min<quint64>(remaining, READ_BUFFER_SIZE);
        waitWhilePaused();
        void* data = nullptr;
        unsigned size = 0;
        // The size is checked against the framing before 16 is taken from it, since the
        // subtraction is unsigned and would wrap to a huge number.
        if (moSendChannel.getSendBufferPolled(data, size) != Quarn::Datachannel::eOk || size < 16) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Error send data to other process, performing %1s of %2m to %3m"));
            RESYNC_TRACE(TraceAlways, << "### Failed to send data to other process");
            abort(QStringLiteral("Failed to send data to the other process"));
        }
        // A piece is limited by the read size, the rounded payload and the room in this very
        // buffer. With 61440 as the smallest of the three, 100000 bytes go as 61440 at offset 0
        // and 38560 at offset 61440.
        unsigned const n = static_cast<unsigned>(std::min<quint64>({chunk, muiMaxPayload, size - 16u}));
        char* const buffer = static_cast<char*>(data);
        // The framing is 8 bytes of offset within the extent, 4 of length and 4 of read status,
        // followed by the data. The status starts as 0 and is overwritten after a read.
        put64(buffer, offset);
        put32(buffer + 8, n);
        put32(buffer + 12, 0);
        if (allRead) {
            Quarn::Extent extent(buffer + 16, n);
            unsigned status = 0;
            // A stream read comes in pieces; a piece that brings nothing is
            // a short read.
            while (extent.available() > 0) {
                unsigned const before = extent.offset();
                mpoFileIO->readFile(extent, status, moStreamDigest, read);
                if (extent.offset() == before)
                    break;
            }
            put32(buffer + 12, status);
            // After the first short read the file position can no longer be relied on. The rest of
            // this piece is zeroed, later pieces are sent as zeros without reading, and nothing
            // more goes into the digest.
            if (extent.available() > 0) {
                RESYNC_TRACE(TraceAlways, << "Could not read all the data");
                std::memset(buffer + 16 + extent.offset(), 0, extent.available());
                allRead = false;
                read = false;
            }
        } else {
            // What a failed read could not give goes as zero bytes.
            std::memset(buffer + 16, 0, n);
        }
        if (moSendChannel.sendBufferPolled(n + 16) != Quarn::Datachannel::eOk) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Error send data to other process, performing %1s of %2m to %3m"));
            RESYNC_TRACE(TraceAlways, << "### Failed to send data to other process");
            abort(QStringLiteral("Failed to send data to the other process"));
        }
        // The framing is counted along with the data, as sendData() counts record headers, so the
        // rate and the total reflect what was sent.
        muiBytesSinceTick += n + 16;
        muiBytesTransferred += n + 16;
        remaining -= n;
        offset += n;
    }
    return allRead;
}

// Unlike the partial path list, an empty list sends nothing at all, not even the opening record.
// The paths are dropped once sent, since no later step uses them.
void ResyncEmitter::sendInFlux()
{
    if (mtInFluxPaths.isEmpty())
        return;
    RESYNC_TRACE(TraceVerbose, << mtInFluxPaths.size() << "files in flux");
    sendTypeRecord(ResyncRecord::eInFluxFiles, true);
    for (QString const& path : std::as_const(mtInFluxPaths)) {
        RESYNC_TRACE(TraceDebug, << path);
        startRecord(ResyncRecord::eInFluxPath).append(path);
        sendRecord();
    }
    mtInFluxPaths.clear();
    sendTypeRecord(ResyncRecord::eEnd, true);
    RESYNC_TRACE(TraceVerbose, << "All influx data sent");
}

// Reads one batch: an 8-byte count, then a 4-byte length and a body for each request, then the
// count again. The raw bodies go into the list in order of arrival, and the sum of the data sizes
// asked for is returned. muiProgressTotal keeps the count, which later bounds the loops over
// requested entries.
quint64 ResyncEmitter::readUpdateRequests(Quarn::PagedList& list)
{
    char word[8];
    receiveData(word, 8);
    quint64 const count = get64(word);
    RESYNC_TRACE(TraceDebug, << "Sent count set to zero");
    muiProgressCount = 0;
    muiProgressTotal = count;
    RESYNC_TRACE(TraceVerbose, << "Get the" << count << "Update request(s)");
    unsigned const cap = ResyncRecordReader::configuredLengthCap();
    quint64 total = 0;
    for (quint64 i = 0; i < count; ++i) {
        receiveData(word, 4);
        // The length comes low byte first, so 2C 01 00 00 is 300. The top byte is widened to
        // unsigned before the shift by 24, because as an int it could run into the sign bit.
        unsigned const n = static_cast<unsigned char>(word[0]) | (static_cast<unsigned char>(word[1]) << 8) |
                           (static_cast<unsigned char>(word[2]) << 16) |
                           (static_cast<unsigned>(static_cast<unsigned char>(word[3])) << 24);
        // A length from the peer is checked before anything is sized by it.
        if (n > cap) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Error in requested data, performing %1s of %2m to %3m"));
            RESYNC_TRACE(TraceAlways, << "### Update request of" << n << "bytes above" << cap);
            abort(QStringLiteral("Invalid update request"));
        }
        moReadBuffer.size(n);
        receiveData(moReadBuffer.data(), n);
        RESYNC_TRACE(TraceDebug, << "Got" << n << "byte record");
        Quarn::UnpackBuffer in;
        in.fromRawData(Quarn::Extent(moReadBuffer.data(), n));
        // Each request is decoded once here to reject a malformed one and to add up its size,
        // although only the raw bytes are stored. The later steps decode them again when they need
        // the request itself.
        UpdateRequest const request(in, mpoFileIO->caseSensitivity());
        if (!request.isValid()) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Error in requested data, performing %1s of %2m to %3m"));
            abort(QStringLiteral("Invalid update request"));
        }
        total += request.dataSize();
        if (!list.write(moReadBuffer.data(), n)) {
            RESYNC_TRACE(TraceAlways, << "### Failed tp write update record");
            abort(QStringLiteral("Failed to write update record"));
        }
    }
    RESYNC_TRACE(TraceVerbose, << "Got the" << count << "Update request(s)");
    receiveData(word, 8);
    // The repeated count shows that both sides still agree on where the batch ends. A difference
    // means the stream is out of step, and nothing read after it could be relied on.
    quint64 const check = get64(word);
    if (check != count) {
        logOperation(eLogLevelFailure, QStringLiteral("Error in requested data, performing %1s of %2m to %3m"));
        RESYNC_TRACE(TraceAlways, << "### Check value" << check << "not equal to" << count);
        abort(QStringLiteral("Invalid check value"));
    }
    // The list is rewound, so the caller can read from the first request.
    list.setPositionStart();
    RESYNC_TRACE(TraceVerbose, << "Read" << count << "entries");
    return total;
}

// ------------------------------------------------------------------ directory and file details

void ResyncEmitter::checkPending(bool always)
{
    if ((always || muiProgressCount % 1000 == 0) && moPending) {
        if (!moPending.handle() && moPending.lastError() != Quarn::eMsgResultTimeout)
            abort(QStringLiteral("Failed to handle message"));
    }
}

// Leaves a finished summary in moRecord for the caller to send. The text is passed in because a
// directory needs its full path, while a file needs just its name.
void ResyncEmitter::packSummary(ResyncRecord const& record, QString const& text)
{
    startRecord(record.fields().muiType);
    record.packEntryFields(moRecord);
    moRecord.append(text);
}

// Remembers the last parent found. Files are sorted by parent, so a run of files in one directory
// costs a single lookup. The pointer leads to the remembered copy, so the next call for another
// parent changes what it points to; use it before calling again. Null means the id is unknown.
SearchTree::VolumePath const* ResyncEmitter::parentOf(quint64 parentId)
{
    if (mbCachedParent && muiCachedParent == parentId)
        return &moCachedParent;
    auto const found = moSearchTree.directoryHash().constFind(parentId);
    if (found == moSearchTree.directoryHash().cend())
        return nullptr;
    muiCachedParent = parentId;
    moCachedParent = found.value();
    mbCachedParent = true;
    return &moCachedParent;
}

QString ResyncEmitter::entryPath(ResyncRecord const& record)
{
    // A volume's record already names its root; a directory's is relative
    // to it.
    ResyncRecord::Fields const f = record.fields();
    if (f.muiType == ResyncRecord::eVolume)
        return record.name();
    return mpoFileIO->volumeRootPath(f.muiVolumeIndex, record.name());
}

// The form FileIO wants next to a volume index. The root of a volume is the empty path; anything
// else already has a name relative to it.
QString ResyncEmitter::relativePath(ResyncRecord const& record)
{
    return record.fields().muiType == ResyncRecord::eVolume ? QString() : record.name();
}

// Sends the directory table and then the summaries. The table comes first because later records
// name directories by id, and it is the table that ties an id to its full path.
void ResyncEmitter::processDirectoryData(Quarn::PagedList& list)
{
    muiProgressCount = 0;
    muiStatPhase = 3;
    sendStatFeed();
    quint64 const described = mpoFileIO->directoriesDescribed();
    if (described == 1)
        logOperation(eLogLevelInformation,
                     QStringLiteral("Send details of one directory, performing %1s of %2m to %3m"));
    else if (described > 1)
        logOperation(eLogLevelInformation,
                     QStringLiteral("Send details of %1l directories, performing %2s of %3m to %4m"),
                     static_cast<unsigned long long>(described));
    Msg::flush();
    sendTypeRecord(ResyncRecord::eDirectoryHashList, true);
    SearchTree::DirectoryHash const& hash = moSearchTree.directoryHash();
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
        startRecord(ResyncRecord::eDirectoryHashEntry);
        moRecord.append(static_cast<unsigned long long>(it.key()));
        moRecord.append(mpoFileIO->volumeRootPath(it.value().muiVolumeIndex, it.value().msPath));
        sendRecord();
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
    // This sort fixes the order for the rest of the session: the receiver answers in the order of
    // the summaries, and processDirectories() pairs answers with entries by position.
    list.sort();
    list.setPositionStart();
    sendTypeRecord(ResyncRecord::eDirectorySummaries, true);
    Quarn::Extent bytes;
    while (list.read(bytes)) {
        ResyncRecord record;
        if (!record.assign(bytes))
            abort(QStringLiteral("Failed to read spool record"));
        checkPending(false);
        ResyncRecord::Fields const f = record.fields();
        QString text;
        // These two types carry their own name as the text and are left out of the progress count,
        // since they are not entries of the source's volumes being described.
        if (f.muiType == ResyncRecord::eNewDirectory || f.muiType == ResyncRecord::eNewDirectoryFileList) {
            text = record.name();
        } else {
            ++muiProgressCount;
            text = entryPath(record);
        }
        packSummary(record, text);
        sendRecord();
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// Sends the groups of linked files and then the file summaries. The spool list is sorted here, and
// the file steps that follow rely on that order.
void ResyncEmitter::processFileData(Quarn::PagedList& list)
{
    quint64 linked = 0;
    muiStatPhase = 9;
    sendStatFeed();
    muiProgressCount = 0;
    quint64 const described = mpoFileIO->filesDescribed();
    if (described == 1)
        logOperation(eLogLevelInformation, QStringLiteral("Send details of one file, performing %1s of %2m to %3m"));
    else if (described > 1)
        logOperation(eLogLevelInformation,
                     QStringLiteral("Send details of %1l files, performing %2s of %3m to %4m"),
                     static_cast<unsigned long long>(described));
    Msg::flush();
    sendTypeRecord(ResyncRecord::eLinkDataList, true);
    unsigned groups = 0;
    unsigned incomplete = 0;
    for (auto it = moLinkData->groups().cbegin(); it != moLinkData->groups().cend(); ++it) {
        // A group without paths has nothing to tell the receiver and is skipped. A group is
        // incomplete if its link count differs from the paths found: a file with 3 links, of which
        // 2 were scanned, counts as incomplete. That number goes only to the trace.
        if (it.value().mtPaths.isEmpty())
            continue;
        startRecord(ResyncRecord::eLinkData);
        LinkData::write(moRecord, it.value());
        sendRecord();
        ++groups;
        if (it.value().moInfo.muiLinkCount != static_cast<unsigned>(it.value().mtPaths.size()))
            ++incomplete;
    }
    RESYNC_TRACE(TraceAlways, << groups << "link groups," << incomplete << "incomplete");
    sendTypeRecord(ResyncRecord::eEnd, true);
    list.sort();
    list.setPositionStart();
    // The remembered parent is forgotten before each pass over the files, so every pass starts
    // from the table itself.
    mbCachedParent = false;
    sendTypeRecord(ResyncRecord::eFileSummaries, true);
    Quarn::Extent bytes;
    while (list.read(bytes)) {
        ResyncRecord record;
        if (!record.assign(bytes))
            abort(QStringLiteral("Failed to read spool record"));
        checkPending(false);
        ResyncRecord::Fields const f = record.fields();
        // The parent's path is not needed for a summary, which carries only the file's name. It is
        // looked up so that a file without a known directory stops the session now, before the
        // receiver has acted on it.
        if (parentOf(f.muiParentId) == nullptr) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Failed to find parent directory for file, performing %1s of %2m to %3m"));
            abort(QStringLiteral("Failed to find directory path"));
        }
        packSummary(record, record.name());
        sendRecord();
        if (f.muiLinkCount > 1)
            ++linked;
        if (f.muiType != ResyncRecord::eNewDirectory && f.muiType != ResyncRecord::eNewDirectoryFileList)
            ++muiProgressCount;
    }
    if (linked != 0)
        RESYNC_TRACE(TraceAlways, << linked << "linked files");
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// ------------------------------------------------------------------ update requests and requested data

void ResyncEmitter::packReplyHead(ResyncRecord const& record, unsigned action)
{
    startRecord(record.fields().muiType);
    record.packEntryFields(moRecord);
    moRecord.append(action);
    QList<unsigned> const rules = record.ruleIds();
    ResyncRecordWriter::packRules(moRecord, rules);
}

// Reads the whole batch of requests, then walks it in step with the spool list. There must be one
// request for each summary sent, in the same order. The reply tells the receiver what the entry's
// streams look like; file data itself comes later.
void ResyncEmitter::processDirectories(Quarn::PagedList& list)
{
    // Made without compare functions: the requests have to stay in the order received, and the
    // list is never sorted.
    Quarn::PagedList requests(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 16777216,
                              16777216);
    muiStatPhase = 4;
    sendStatFeed();
    readUpdateRequests(requests);
    muiStatPhase = 5;
    sendStatFeed();
    muiProgressCount = 0;
    Msg::flush();
    list.setPositionStart();
    requests.setPositionStart();
    sendTypeRecord(ResyncRecord::eDirectoryReplies, true);
    Quarn::Extent bytes;
    while (list.read(bytes)) {
        ResyncRecord record;
        if (!record.assign(bytes))
            abort(QStringLiteral("Failed to read spool record"));
        checkPending(true);
        QByteArray raw;
        if (!requests.read(raw)) {
            RESYNC_TRACE(TraceAlways, << "Failed to read request record");
            abort(QStringLiteral("Lost synchronization processing directory requests"));
        }
        Quarn::UnpackBuffer in;
        in.fromRawData(raw);
        UpdateRequest const request(in, mpoFileIO->caseSensitivity());
        ResyncRecord::Fields const f = record.fields();
        // The position alone is not trusted to match. A request whose id differs shows that the
        // two sides have lost step, and every later pair would be wrong too.
        if (request.id() != f.muiId) {
            RESYNC_TRACE(TraceAlways, << "Expected" << f.muiId << "got" << request.id());
            abort(QStringLiteral("Lost synchronization processing directory requests"));
        }
        packReplyHead(record, request.action());
        if (f.muiType == ResyncRecord::eNewDirectory || f.muiType == ResyncRecord::eNewDirectoryFileList) {
            moRecord.append(record.name());
        } else {
            // The fields after the head depend on the type: a new-directory entry ends with its
            // name, while others add path, owner and group. getFileDataInfo() then appends the
            // stream list to the same record.
            moRecord.append(entryPath(record));
            moRecord.append(record.owner());
            moRecord.append(record.group());
            getFileDataInfo(f.muiVolumeIndex, relativePath(record), f.muiType, request.action());
        }
        sendRecord();
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// The counterpart of processDirectories() for files, with the same one-to-one pairing. A file's
// spool record holds just its name, so the path to open is built from its parent's path.
void ResyncEmitter::processFiles(Quarn::PagedList& list)
{
    Quarn::PagedList requests(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 16777216,
                              16777216);
    muiStatPhase = 10;
    sendStatFeed();
    readUpdateRequests(requests);
    muiStatPhase = 11;
    sendStatFeed();
    muiProgressCount = 0;
    Msg::flush();
    list.setPositionStart();
    requests.setPositionStart();
    mbCachedParent = false;
    sendTypeRecord(ResyncRecord::eFileReplies, true);
    Quarn::Extent bytes;
    while (list.read(bytes)) {
        ResyncRecord record;
        if (!record.assign(bytes))
            abort(QStringLiteral("Failed to read spool record"));
        checkPending(true);
        QByteArray raw;
        if (!requests.read(raw)) {
            RESYNC_TRACE(TraceAlways, << "Failed to read request record");
            abort(QStringLiteral("Lost synchronization processing file requests"));
        }
        Quarn::UnpackBuffer in;
        in.fromRawData(raw);
        UpdateRequest const request(in, mpoFileIO->caseSensitivity());
        ResyncRecord::Fields const f = record.fields();
        if (request.id() != f.muiId) {
            RESYNC_TRACE(TraceAlways, << "Expected" << f.muiId << "got" << request.id());
            abort(QStringLiteral("Lost synchronization processing file requests"));
        }
        bool const newDirectory =
            f.muiType == ResyncRecord::eNewDirectory || f.muiType == ResyncRecord::eNewDirectoryFileList;
        // The new-directory types have no parent in the table and skip the lookup. For the others
        // the pointer is used below before parentOf() can be called again.
        SearchTree::VolumePath const* parent = nullptr;
        if (!newDirectory) {
            parent = parentOf(f.muiParentId);
            if (parent == nullptr) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to find parent directory for file, performing %1s of %2m to %3m"));
                abort(QStringLiteral("Failed to find directory path"));
            }
        }
        packReplyHead(record, request.action());
        moRecord.append(record.name());
        if (!newDirectory) {
            QString const path = mpoFileIO->withSeparator(mpoFileIO->appendName(parent->msPath, record.name()), false);
            moRecord.append(record.owner());
            moRecord.append(record.group());
            getFileDataInfo(f.muiVolumeIndex, path, f.muiType, request.action());
        }
        sendRecord();
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// Sends the content the receiver asked for after seeing the replies. Here only the wanted entries
// have a request, so the batch may be shorter than the spool list. A validation compares without
// transferring, so it has no such step.
void ResyncEmitter::processRequestedDirectories(Quarn::PagedList& list)
{
    if (mbValidate)
        return;
    Quarn::PagedList requests(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 16777216,
                              16777216);
    muiStatPhase = 6;
    sendStatFeed();
    quint64 const size = readUpdateRequests(requests);
    muiStatPhase = 7;
    sendStatFeed();
    if (muiProgressTotal == 1)
        logOperation(eLogLevelInformation,
                     QStringLiteral("Send %1c of file data for one requested directory, performing %2s of %3m to %4m"),
                     Quarn::DataSize(size));
    else if (muiProgressTotal > 1) {
        if (!msOperation.isEmpty()) {
            // Two values come before the usual three here, which logOperation() does not provide
            // for, so the entry is put together by hand.
            if (Quarn::Log* const log = startLog(eLogLevelInformation,
                                                 QStringLiteral("Send %1c of file data for %2l requested directories, "
                                                                "performing %3s of %4m to %5m"))) {
                *log << Quarn::DataSize(size) << static_cast<unsigned long long>(muiProgressTotal) << msOperationArticle
                     << moSourceMachine << moDestinationMachine;
                log->sendMessage();
            }
        }
    } else
        logOperation(eLogLevelInformation,
                     QStringLiteral("No directory data requested, performing %1s of %2m to %3m"));
    Msg::flush();
    sendTypeRecord(ResyncRecord::eRequestedDirectories, false);
    if (muiProgressTotal != 0) {
        list.setPositionStart();
        requests.setPositionStart();
        QByteArray raw;
        quint64 read = 0;
        while (read < muiProgressTotal && requests.read(raw)) {
            ++read;
            Quarn::UnpackBuffer in;
            in.fromRawData(raw);
            UpdateRequest const request(in, mpoFileIO->caseSensitivity());
            ResyncRecord record;
            bool found = false;
            Quarn::Extent bytes;
            // The list is not rewound between requests, so the requests must follow its order.
            // With ids 4, 7, 9 and 12 in the list and requests for 7 and 12, the first search
            // passes 4 and stops at 7, and the second goes on from 9 to 12. A request for an id
            // already passed runs to the end and aborts.
            while (list.read(bytes)) {
                if (record.assign(bytes) && record.fields().muiId == request.id()) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to find requested directory, performing %1s of %2m to %3m"));
                abort(QStringLiteral("Failed to find requested directory"));
            }
            checkPending(true);
            sendRequestedDirectory(record, request);
            ++muiProgressCount;
        }
        // The loop also ends when the stored requests run out. Fewer than the announced number
        // would leave the receiver waiting for entries, so the session stops.
        if (read < muiProgressTotal) {
            logOperation(eLogLevelFailure,
                         QStringLiteral("Failed to read all directory update requests, performing %1s of %2m to %3m"));
            abort(QStringLiteral("Failed to process all the requested directories"));
        }
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// Works like processRequestedDirectories(), with the same single forward search, so here too the
// requests must follow the order of the spool list. In addition it needs the parent's path,
// because a file is opened by a path made from the parent and the name.
void ResyncEmitter::processRequestedFiles(Quarn::PagedList& list)
{
    if (mbValidate)
        return;
    Quarn::PagedList requests(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 16777216,
                              16777216);
    muiStatPhase = 12;
    sendStatFeed();
    quint64 const size = readUpdateRequests(requests);
    muiStatPhase = 13;
    sendStatFeed();
    if (muiProgressTotal == 1)
        logOperation(eLogLevelInformation,
                     QStringLiteral("Send %1c of data for one requested file, performing %2s of %3m to %4m"),
                     Quarn::DataSize(size));
    else if (muiProgressTotal > 1) {
        if (!msOperation.isEmpty()) {
            if (Quarn::Log* const log = startLog(
                    eLogLevelInformation,
                    QStringLiteral("Send %1c of data for %2l requested files, performing %3s of %4m to %5m"))) {
                *log << Quarn::DataSize(size) << static_cast<unsigned long long>(muiProgressTotal) << msOperationArticle
                     << moSourceMachine << moDestinationMachine;
                log->sendMessage();
            }
        }
    } else
        logOperation(eLogLevelInformation, QStringLiteral("No file data requested, performing %1s of %2m to %3m"));
    Msg::flush();
    sendTypeRecord(ResyncRecord::eRequestedFiles, false);
    if (muiProgressTotal != 0) {
        list.setPositionStart();
        requests.setPositionStart();
        mbCachedParent = false;
        QByteArray raw;
        quint64 read = 0;
        while (read < muiProgressTotal && requests.read(raw)) {
            ++read;
            Quarn::UnpackBuffer in;
            in.fromRawData(raw);
            UpdateRequest const request(in, mpoFileIO->caseSensitivity());
            ResyncRecord record;
            bool found = false;
            Quarn::Extent bytes;
            while (list.read(bytes)) {
                if (record.assign(bytes) && record.fields().muiId == request.id()) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to find requested file, performing %1s of %2m to %3m"));
                abort(QStringLiteral("Failed to find requested file"));
            }
            // The id in the request identified the record; the record's own parent id then gives
            // the directory. The path is used straight away, while the remembered parent is still
            // this one.
            SearchTree::VolumePath const* const parent = parentOf(record.fields().muiParentId);
            if (parent == nullptr) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to find directory entry for a requested file, performing %1s of "
                                            "%2m to %3m"));
                abort(QStringLiteral("Failed to find parent directory entry"));
            }
            checkPending(true);
            sendRequestedFile(parent->msPath, record, request);
            ++muiProgressCount;
        }
        if (read < muiProgressTotal)
            abort(QStringLiteral("Failed to process all requested files"));
    }
    sendTypeRecord(ResyncRecord::eEnd, true);
}

// Sends the entry's details and then its streams. Each requested entry finishes with one
// eEntryDataEnd, also in the early return, so the receiver can count on that record as the end of
// the entry.
void ResyncEmitter::sendRequestedDirectory(ResyncRecord const& record, UpdateRequest const& request)
{
    ResyncRecord::Fields const f = record.fields();
    QString const full = entryPath(record);
    if (full.isEmpty()) {
        startRecord(ResyncRecord::eEntryDataEnd);
        moRecord.append(false);
        moRecord.append(false);
        sendRecord();
        return;
    }
    // The fields are packed in the order in which the receiver reads them, with no tags. A change
    // here has to be made on both sides together.
    startRecord(ResyncRecord::eDirectoryDetails);
    moRecord.append(mpoFileIO->objectType(f.muiAttributes));
    moRecord.append(static_cast<unsigned long long>(f.muiId));
    moRecord.append(f.muiAttributes);
    moRecord.append(f.muiCreationTime);
    moRecord.append(f.muiWriteTime);
    moRecord.append(request.action());
    ResyncRecordWriter::packRules(moRecord, record.ruleIds());
    moRecord.append(full);
    moRecord.append(record.owner());
    moRecord.append(record.group());
    sendRecord();
    sendFileData(record, relativePath(record), request);
}

// The file counterpart of sendRequestedDirectory(). It adds the parent id, the volume serial, the
// file index and the link count, and sends the bare name, since the receiver has the directory
// table.
void ResyncEmitter::sendRequestedFile(QString const& parentPath, ResyncRecord const& record,
                                      UpdateRequest const& request)
{
    ResyncRecord::Fields const f = record.fields();
    if (record.name().isEmpty()) {
        startRecord(ResyncRecord::eEntryDataEnd);
        moRecord.append(false);
        moRecord.append(false);
        sendRecord();
        return;
    }
    startRecord(ResyncRecord::eFileDetails);
    moRecord.append(mpoFileIO->objectType(f.muiAttributes));
    moRecord.append(static_cast<unsigned long long>(f.muiParentId));
    moRecord.append(static_cast<unsigned long long>(f.muiVolumeSerial));
    moRecord.append(static_cast<unsigned long long>(f.muiFileIndex));
    moRecord.append(f.muiAttributes);
    moRecord.append(f.muiLinkCount);
    moRecord.append(f.muiCreationTime);
    moRecord.append(f.muiWriteTime);
    moRecord.append(request.action());
    ResyncRecordWriter::packRules(moRecord, record.ruleIds());
    moRecord.append(record.name());
    moRecord.append(record.owner());
    moRecord.append(record.group());
    sendRecord();
    QString const path = mpoFileIO->withSeparator(mpoFileIO->appendName(parentPath, record.name()), false);
    sendFileData(record, path, request);
}

// ------------------------------------------------------------------ file data

void ResyncEmitter::sendFileData(ResyncRecord const& record, QString const& path, UpdateRequest const& request)
{
    ResyncRecord::Fields const f = record.fields();
    bool unavailable = false;
    bool inFlux = false;
    // An eRoot record has no streams to open, so both flags go out as false without touching the
    // file system.
    if (f.muiType == ResyncRecord::eRoot) {
        startRecord(ResyncRecord::eEntryDataEnd);
        moRecord.append(false);
        moRecord.append(false);
        sendRecord();
        return;
    }
    if (!mpoFileIO->openFileRead(f.muiVolumeIndex, path, f.muiType)) {
        RESYNC_TRACE(TraceVerbose, << "File no longer exists" << path);
        unavailable = true;
    } else {
        // A volume's root is the top of what is read, which nothing can have
        // taken the place of; its record carries the volume's serial number
        // (that of its mount point, not of a snapshot) and no file index.
        if (f.muiType != ResyncRecord::eVolume && !mpoFileIO->isSameFile(record)) {
            RESYNC_TRACE(TraceVerbose, << "Not the same file" << path);
            unavailable = true;
        } else {
            QList<UpdateRequest::Entry> const& entries =
                request.entries().isEmpty() ? mtDefaultEntries : request.entries();
            bool const anyEntries = !request.entries().isEmpty();
            if (!anyEntries)
                RESYNC_TRACE(TraceDebug, << "Empty entry list send all streams");
            else
                RESYNC_TRACE(TraceDebug, << "Send data for" << entries.size() << "streams");
            int streamsSent = 0;
            while (mpoFileIO->readStreamHeader(moHeader)) {
                // An id of 0 marks a header that could not be read, as opposed to the normal end,
                // where readStreamHeader() returns false.
                if (moHeader.muiId == 0) {
                    RESYNC_TRACE(TraceAlways, << "Failed to read streams");
                    inFlux = true;
                    break;
                }
                // With no stream list in the request, the blank default entry matches every
                // stream. With one, a stream is matched by name through FileIO's comparison, and
                // unmatched streams are passed over.
                UpdateRequest::Entry const* entry = nullptr;
                if (!anyEntries) {
                    entry = &entries.first();
                } else {
                    for (UpdateRequest::Entry const& candidate : entries) {
                        if (mpoFileIO->streamCompare(moHeader.msLogicalName, candidate.msName) == 0) {
                            entry = &candidate;
                            break;
                        }
                    }
                }
                if (entry != nullptr) {
                    // Sparse blocks are parts of a stream that has already been counted. Counting
                    // them would upset the comparison with the number of requested entries after
                    // the loop.
                    if (moHeader.muiId != STREAM_SPARSE_BLOCK)
                        ++streamsSent;
                    startRecord(ResyncRecord::eStreamHeader);
                    moHeader.pack(moRecord);
                    sendRecord();
                    QList<UpdateRequest::Extent> extents;
                    // No extents means the whole stream, or the whole block, written as one extent
                    // from 0 to its size.
                    if (entry->mtExtents.isEmpty()) {
                        extents.append({0, moHeader.muiSize});
                    } else {
                        // Requested extents are offsets in the whole stream, while reading is
                        // relative to this header's own piece, so each is cut to the piece and
                        // shifted. For a block at 8192 of 4096 bytes, a request for 6144 bytes at
                        // 4096 ends at 10240, so 2048 bytes at relative offset 0 are sent.
                        quint64 const start = moHeader.muiOffset;
                        quint64 const end = moHeader.muiOffset + moHeader.muiSize;
                        for (UpdateRequest::Extent const& extent : entry->mtExtents) {
                            // Leaving the loop at the first extent beyond the piece relies on the
                            // extents being in ascending order.
                            if (extent.muiOffset >= end) {
                                RESYNC_TRACE(TraceDebug, << "Extent out of range");
                                break;
                            }
                            quint64 const last = std::min(extent.muiOffset + extent.muiLength, end);
                            if (last <= start)
                                continue;
                            quint64 const from = std::max(extent.muiOffset, start);
                            extents.append({from - start, last - from});
                        }
                    }
                    // The stream header has already gone out, but neither data nor eStreamEnd
                    // follows when no requested extent touches this piece.
                    if (extents.isEmpty()) {
                        RESYNC_TRACE(TraceDebug, << "Skip stream");
                    } else {
                        bool stop = false;
                        // A digest of the whole stream makes sense only if the whole stream is
                        // sent in one go from its start. Sparse streams, and sessions without
                        // chunks, get none.
                        bool const digest = (moHeader.muiAttributes & SPARSE_ATTRIBUTE) == 0 && mbSendChunks &&
                                            extents.size() == 1 && extents.first().muiOffset == 0 &&
                                            extents.first().muiLength == moHeader.muiSize;
                        if (digest)
                            moStreamDigest.reset();
                        for (UpdateRequest::Extent const& extent : std::as_const(extents)) {
                            if (stop)
                                break;
                            // An extent the stream cannot be positioned at
                            // would carry another range's bytes: it goes as
                            // zeros and the entry is in flux.
                            bool const positioned = mpoFileIO->seekFileRead(extent.muiOffset);
                            startRecord(ResyncRecord::eStreamData);
                            moRecord.append(static_cast<unsigned long long>(extent.muiOffset));
                            moRecord.append(static_cast<unsigned long long>(extent.muiLength));
                            sendRecord();
                            // An empty extent still has its eStreamData record, but there are no
                            // bytes to read or send after it.
                            if (extent.muiLength == 0)
                                continue;
                            // An extent up to READ_BUFFER_SIZE goes as bare bytes through
                            // sendData(); a longer one goes in framed buffers. The receiver has
                            // nothing but the length in eStreamData to tell which form follows, so
                            // both sides must use the same limit.
                            if (extent.muiLength <= READ_BUFFER_SIZE) {
                                unsigned const n = static_cast<unsigned>(extent.muiLength);
                                moReadBuffer.size(n);
                                Quarn::Extent into(moReadBuffer.data(), n);
                                if (positioned) {
                                    while (into.available() > 0) {
                                        unsigned const before = into.offset();
                                        mpoFileIO->readFile(into);
                                        if (into.offset() == before)
                                            break;
                                    }
                                }
                                // The length has already been announced, so the missing part is
                                // filled with zeros to keep the channel in step. stop then ends
                                // this stream's extents, and inFlux tells the receiver that the
                                // content is not good.
                                if (into.available() > 0) {
                                    RESYNC_TRACE(TraceAlways, << "Failed to read all the required data");
                                    std::memset(moReadBuffer.data() + into.offset(), 0, into.available());
                                    stop = true;
                                    inFlux = true;
                                } else if (digest) {
                                    moStreamDigest.addData(moReadBuffer.data(), n);
                                }
                                sendData(moReadBuffer.data(), n);
                            } else {
                                // Flushed so that the records queued so far leave before
                                // sendStreamBuffers() begins to hand over whole channel buffers.
                                flushData();
                                if (!positioned) {
                                    stop = true;
                                    inFlux = true;
                                    sendStreamBuffers(extent.muiLength, false, false);
                                } else if (!sendStreamBuffers(extent.muiLength, digest)) {
                                    stop = true;
                                    inFlux = true;
                                }
                            }
                        }
                        // Tells the receiver whether the stream was cut short, followed by a
                        // checksum list. The list is always packed, and it is blank if there was
                        // no digest or reading failed, so the record's layout stays the same.
                        startRecord(ResyncRecord::eStreamEnd);
                        moRecord.append(stop);
                        ChecksumList checksum;
                        if (digest && !stop) {
                            checksum.moWhole.muiOffset = 0;
                            checksum.moWhole.muiLength = moHeader.muiSize;
                            checksum.moWhole.setDigest(moStreamDigest.result());
                        }
                        checksum.pack(moRecord);
                        sendRecord();
                    }
                } else {
                    RESYNC_TRACE(TraceDebug, << "Ignore this stream");
                }
                // Moves to the end of this stream, whether it was sent, partly sent or ignored, so
                // that the next header is read from the right place.
                if (!mpoFileIO->seekFileRead(moHeader.muiSize)) {
                    // The stream cannot be passed: what follows would be read
                    // out of place.
                    inFlux = true;
                    break;
                }
            }
            // Each requested entry should have met one stream. If three were asked for and two
            // were sent, a stream has gone since the entry was described, and the entry is in
            // flux.
            if (anyEntries && streamsSent != entries.size()) {
                RESYNC_TRACE(TraceVerbose, << "Streams sent" << streamsSent << "entries" << entries.size());
                inFlux = true;
            }
        }
        RESYNC_TRACE(TraceDebug, << "Finished with file");
        mpoFileIO->closeFileRead();
    }
    startRecord(ResyncRecord::eEntryDataEnd);
    moRecord.append(unavailable);
    moRecord.append(inFlux);
    sendRecord();
}

// ------------------------------------------------------------------ stream descriptions and checksums

quint64 ResyncEmitter::chunkSize(quint64 size, bool sendChunks)
{
    if (!sendChunks || size < CHUNK_THRESHOLD)
        return 0;
    quint64 chunk = 4096;
    while ((size + 1 + chunk) / chunk > 1024)
        chunk *= 2;
    return chunk;
}

// Appends two flags, the number of streams and their details to the record the caller has begun.
// What is gathered depends on the action: for eResyncSendAll only names and sizes, for the two
// checksum actions digests as well, which means reading all the content. Other actions give an
// empty list.
void ResyncEmitter::getFileDataInfo(unsigned volumeIndex, QString const& path, unsigned recordType, unsigned action)
{
    bool unavailable = false;
    bool inFlux = false;
    QList<StreamDetails> streams;
    if (recordType == ResyncRecord::eDirectory || recordType == ResyncRecord::eFile ||
        recordType == ResyncRecord::eVolume) {
        bool const walkA = action == eResyncSendAll;
        bool const walkB = action == eResyncChecksum || action == eResyncSendAllAndChecksum;
        if (action == eResyncUnavailable) {
            unavailable = true;
        } else if (action == eResyncInFlux) {
            inFlux = true;
        } else if (walkA || walkB) {
            if (!mpoFileIO->openFileRead(volumeIndex, path, recordType)) {
                unavailable = true;
            } else {
                // sparseEnd is the stream offset just after the last sparse block seen, and
                // segments holds the blocks of the sparse stream now open. Both start afresh when
                // a new sparse stream begins.
                quint64 sparseEnd = 0;
                QList<ChecksumList> segments;
                while (mpoFileIO->readStreamHeader(moHeader)) {
                    if (moHeader.muiId == 0) {
                        inFlux = true;
                        break;
                    }
                    mtChunkList.clear();
                    if (moHeader.muiId == STREAM_SPARSE_BLOCK) {
                        if (walkA) {
                            RESYNC_TRACE(TraceDebug, << "Hole" << sparseEnd << moHeader.muiOffset);
                            sparseEnd = moHeader.muiOffset + moHeader.muiSize;
                            if (!mpoFileIO->seekFileRead(moHeader.muiSize)) {
                                inFlux = true;
                                break;
                            }
                            ChecksumList segment;
                            segment.moWhole.muiOffset = moHeader.muiOffset;
                            segment.moWhole.muiLength = moHeader.muiSize;
                            segments.append(segment);
                        } else {
                            // The gap before this block is fed to the sparse digest as zeros, so
                            // the digest covers the stream as a reader would see it. With blocks
                            // at 0 to 4096 and 12288 to 16384, 8192 zero bytes go in between them.
                            // This uses moReadBuffer, which checksumStream() then resizes for its
                            // own reads.
                            if (mbChecksumSparse && moHeader.muiOffset > sparseEnd) {
                                quint64 hole = moHeader.muiOffset - sparseEnd;
                                moReadBuffer.size(READ_BUFFER_SIZE);
                                std::memset(moReadBuffer.data(), 0, READ_BUFFER_SIZE);
                                while (hole > 0) {
                                    unsigned const n = static_cast<unsigned>(std::min<quint64>(hole, READ_BUFFER_SIZE));
                                    moSparseDigest.addData(moReadBuffer.data(), n);
                                    hole -= n;
                                }
                            }
                            sparseEnd = moHeader.muiOffset + moHeader.muiSize;
                            if (!checksumStream()) {
                                inFlux = true;
                                break;
                            }
                            // Each block keeps its own offset, length, digest and chunk list,
                            // whether or not the sparse stream as a whole is given a digest.
                            ChecksumList segment;
                            segment.moWhole.muiOffset = moHeader.muiOffset;
                            segment.moWhole.muiLength = moHeader.muiSize;
                            segment.moWhole.setDigest(moStreamDigest.result());
                            segment.mtChunks = mtChunkList;
                            segments.append(segment);
                            mtChunkList.clear();
                        }
                        continue;
                    }
                    // A header that is not a block ends any sparse stream before it. This has to
                    // happen before the new stream is appended, because closeSparseStream() works
                    // on the last entry of the list.
                    closeSparseStream(streams, segments, sparseEnd, action);
                    StreamDetails details;
                    details.msName = moHeader.msLogicalName;
                    details.muiAttributes = moHeader.muiAttributes;
                    RESYNC_TRACE(TraceDebug, << "Add Stream" << details.msName);
                    bool const sparse = (moHeader.muiAttributes & SPARSE_ATTRIBUTE) != 0;
                    // Nothing is read for a sparse stream at its own header; its content arrives
                    // with the block headers that follow. Here the state for gathering them is
                    // just reset.
                    if (sparse) {
                        sparseEnd = 0;
                        segments.clear();
                        if (walkB && mbChecksumSparse)
                            moSparseDigest.reset();
                    } else if (walkA) {
                        if (!mpoFileIO->seekFileRead(moHeader.muiSize)) {
                            streams.append(details);
                            inFlux = true;
                            break;
                        }
                        details.moChecksum.moWhole.muiLength = moHeader.muiSize;
                    } else {
                        if (!checksumStream()) {
                            streams.append(details);
                            inFlux = true;
                            break;
                        }
                        details.moChecksum.moWhole.muiLength = moHeader.muiSize;
                        details.moChecksum.moWhole.setDigest(moStreamDigest.result());
                        details.moChecksum.mtChunks = mtChunkList;
                        mtChunkList.clear();
                    }
                    streams.append(details);
                }
                // The last stream has no following header to close it, so a sparse one is
                // completed here.
                closeSparseStream(streams, segments, sparseEnd, action);
                RESYNC_TRACE(TraceDebug, << "Finished with file");
                mpoFileIO->closeFileRead();
            }
        }
        ++muiProgressCount;
        // A description that was only partly gathered could mislead the receiver, so an entry in
        // flux goes with no streams and a count of 0.
        if (inFlux) {
            RESYNC_TRACE(TraceVerbose, << mpoFileIO->volumeRootPath(volumeIndex, path) << "is in flux");
            streams.clear();
        }
    } else if (recordType < ResyncRecord::eNewDirectory || recordType > ResyncRecord::eVolume) {
        RESYNC_TRACE(TraceAlways, << "Unexpected record type" << recordType);
        abort(QStringLiteral("Unexpected record type"));
    }
    moRecord.append(unavailable);
    moRecord.append(inFlux);
    moRecord.append(static_cast<unsigned>(streams.size()));
    for (StreamDetails const& details : std::as_const(streams))
        details.pack(moRecord);
}

// Completes the last stream in the list with the blocks gathered for it, and does nothing if that
// stream is not sparse, so it can be called at every header. The length reported is the end of the
// last block. A digest over the whole is added only for a checksum action with mbChecksumSparse
// set.
void ResyncEmitter::closeSparseStream(QList<StreamDetails>& streams, QList<ChecksumList>& segments, quint64 sparseEnd,
                                      unsigned action)
{
    if (streams.isEmpty() || (streams.last().muiAttributes & SPARSE_ATTRIBUTE) == 0)
        return;
    StreamDetails& last = streams.last();
    last.mtSparse = segments;
    RESYNC_TRACE(TraceDebug, << "Sparse blocks" << segments.size());
    if (action != eResyncChecksum && action != eResyncSendAllAndChecksum) {
        last.moChecksum = ChecksumList();
        last.moChecksum.moWhole.muiLength = sparseEnd;
    } else if (mbChecksumSparse) {
        last.moChecksum = ChecksumList();
        last.moChecksum.moWhole.muiLength = sparseEnd;
        last.moChecksum.moWhole.setDigest(moSparseDigest.result());
    }
    segments.clear();
}

// Reads the current stream once and feeds up to three digests from the same bytes: the whole
// stream, the running sparse digest and the current chunk. The results are left in moStreamDigest
// and mtChunkList, and the caller collects them before the next stream. False means that the data
// ended early or could not be read.
bool ResyncEmitter::checksumStream()
{
    quint64 const size = moHeader.muiSize;
    RESYNC_TRACE(TraceDebug, << "Checksum" << size << moHeader.muiId);
    moStreamDigest.reset();
    quint64 const chunk = chunkSize(size, mbSendChunks);
    // Chunk offsets count from the piece's place in the whole stream, so the chunks of a sparse
    // block at 8192 start at 8192 and not at 0.
    quint64 chunkOffset = moHeader.muiOffset;
    quint64 inChunk = 0;
    if (chunk != 0) {
        RESYNC_TRACE(TraceDebug, << "Use" << (size + chunk - 1) / chunk << chunk << "byte chunks");
        moChunkDigest.reset();
    }
    // The sparse digest is not reset here: it runs on over all blocks of the stream and was reset
    // at the stream's header.
    bool const sparseBlock = moHeader.muiId == STREAM_SPARSE_BLOCK && mbChecksumSparse;
    quint64 remaining = size;
    while (remaining > 0) {
        // Messages are handled here while the caller's record is only half built in moRecord. A
        // message handler must therefore not start or send a record.
        checkPending(true);
        unsigned const n = static_cast<unsigned>(std::min<quint64>(remaining, READ_BUFFER_SIZE));
        moReadBuffer.size(n);
        Quarn::Extent into(moReadBuffer.data(), n);
        while (into.available() > 0) {
            unsigned const before = into.offset();
            // One call may deliver less than asked for, so reading goes on until the buffer is
            // full or a call adds nothing.
            mpoFileIO->readFile(into);
            if (into.offset() == before)
                break;
        }
        if (into.available() > 0)
            return false;
        char const* data = moReadBuffer.data();
        moStreamDigest.addData(data, n);
        if (sparseBlock)
            moSparseDigest.addData(data, n);
        if (chunk != 0) {
            // Chunks and reads need not line up: one read may finish several chunks, and one chunk
            // may span several reads. inChunk carries the partial amount over from one read to the
            // next.
            unsigned left = n;
            while (left > 0) {
                unsigned const take = static_cast<unsigned>(std::min<quint64>(left, chunk - inChunk));
                moChunkDigest.addData(data, take);
                data += take;
                left -= take;
                inChunk += take;
                if (inChunk == chunk) {
                    Checksum sum;
                    sum.muiOffset = chunkOffset;
                    sum.muiLength = chunk;
                    sum.setDigest(moChunkDigest.result());
                    mtChunkList.append(sum);
                    moChunkDigest.reset();
                    chunkOffset += chunk;
                    inChunk = 0;
                }
            }
        }
        remaining -= n;
    }
    // What is left after the last full chunk gets a shorter one. A stream of 133000 bytes in
    // 4096-byte chunks gives 32 full chunks, 131072 bytes, and a last one of 1928.
    if (chunk != 0 && inChunk != 0) {
        RESYNC_TRACE(TraceDebug, << "Last Chunk");
        Checksum sum;
        sum.muiOffset = chunkOffset;
        sum.muiLength = inChunk;
        sum.setDigest(moChunkDigest.result());
        mtChunkList.append(sum);
    }
    RESYNC_TRACE(TraceDebug, << "OUT:checksumStream");
    return true;
}

// ------------------------------------------------------------------ bandwidth, tick and feed

MsgResult ResyncEmitter::handleBandwidthPost(Msg const& message)
{
    if (!fromDistributor(message)) {
        RESYNC_TRACE(TraceAlways, << "Ignored" << message.name() << "from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    bool found = true;
    unsigned const value = message.getUint32(&found, QStringLiteral("ResyncBandwidthValue"));
    if (found) {
        RESYNC_TRACE(TraceVerbose, << "Set send data channel throttle to" << value);
        if (moSendChannel.isValid())
            moSendChannel.throttle(value);
        if (mbPaused) {
            mbPaused = false;
            logOperation(eLogLevelInformation, QStringLiteral("%1s of %2m to %3m, resumed"));
        }
        return Quarn::eMsgResultHandled;
    }
    // The session stops at its next send until a post with a value comes
    // (waitWhilePaused); the handler itself never blocks.
    RESYNC_TRACE(TraceVerbose, << "Pause resync, wait for another bandwidth change");
    // Repeated pause posts are logged once, at the change into the paused state; the resume above
    // is treated the same way.
    if (!mbPaused)
        logOperation(eLogLevelInformation, QStringLiteral("%1s of %2m to %3m, paused"));
    mbPaused = true;
    return Quarn::eMsgResultHandled;
}

// While it waits, messages are still handled, which is how handleBandwidthPost() gets to clear
// mbPaused. The flag is tested again afterwards because the wait also ends when the session is
// being stopped, and sending must not go on then.
void ResyncEmitter::waitWhilePaused()
{
    if (!mbPaused)
        return;
    FlagCondition resumed(*this, [this] { return !mbPaused; });
    Msg::wait(resumed, -1);
    if (mbPaused) {
        RESYNC_TRACE(TraceAlways, << "Failed to wait for another bandwidth change");
        abort(QStringLiteral("Failed to wait for another bandwidth change"));
    }
}

// Runs from the timer and is also called directly, with an invalid message, at the start and end
// of the transfer. Each run sets the timer for the next, so the ticking stops only with the cancel
// in endSession().
MsgResult ResyncEmitter::handleTick(Msg const&)
{
    if (mbReportNetworkOut) {
        XmlList body;
        body.set(QStringLiteral("ResncNwValue"), static_cast<unsigned long long>(muiBytesSinceTick),
                 XmlList::eSetModify);
        if (mpoDistributor)
            mpoDistributor->send(QStringLiteral("ResncNwOutPost"), body, QString());
        // The count starts again after each post, so each post covers the bytes since the one
        // before it. muiBytesTransferred keeps the total.
        muiBytesSinceTick = 0;
    }
    sendStatFeed();
    Quarn::Timer::set(TICK, 1000, QString());
    return Quarn::eMsgResultHandled;
}

MsgResult ResyncEmitter::handleMonitorRequest(Msg const& message)
{
    if (!fromDistributor(message)) {
        RESYNC_TRACE(TraceAlways, << "Ignored" << message.name() << "from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    QString const id = message.get(QStringLiteral("MonitorStatRequestIdItem"), QString());
    RESYNC_TRACE(TraceVerbose, << "IN:handleMonitorRequest" << id);
    // The number of monitors is limited because each one adds a message to every feed. An id that
    // is already known passes even when the set is full, and gets a fresh feed at once.
    if (!mtMonitorIds.contains(id) && mtMonitorIds.size() >= MONITOR_IDS_MAX) {
        RESYNC_TRACE(TraceAlways, << "Too many monitors, refused" << id);
        return Quarn::eMsgResultHandled;
    }
    mtMonitorIds.insert(id);
    sendStatFeed();
    return Quarn::eMsgResultHandled;
}

// Builds one feed line from its arguments alone. With id "m1", machine "HOST", phase 3, no
// validation and one value CURFLS of 7, it gives "m1%HOST%SCRN:RS2.ui|CURFLS:7|". An empty id or
// machine gives an empty string.
QString ResyncEmitter::feedText(QString const& id, QString const& machine, unsigned phase, bool validate,
                                bool aborted, unsigned status, QList<QPair<QString, QString>> const& values)
{
    if (id.isEmpty() || machine.isEmpty())
        return QString();
    QString text = id + QLatin1Char('%') + machine + QLatin1Char(';');
    auto const add = [&text](QString const& key, QString const& value) {
        // The text ends in a semicolon only until the first field is added, and the semicolon then
        // becomes a percent sign. A feed without fields, for a phase above 15, therefore keeps its
        // semicolon.
        if (text.endsWith(QLatin1Char(';')))
            text.replace(QLatin1Char(';'), QLatin1Char('%'));
        text += key + QLatin1Char(':') + value + QLatin1Char('|');
    };
    // Indexed by phase 0 to 14, with the second column for validations. The phases are the values
    // given to muiStatPhase in the steps above, so a new phase needs its row in the same place.
    static char const* const SCREENS[15][2] = {
        {"RSS.ui", "VLSS.ui"}, {"VLSR.ui", "VLSR.ui"}, {"RS1.ui", "VL1.ui"},   {"RS2.ui", "VL2.ui"},
        {"RS3.ui", "VLw.ui"},  {"RS2a.ui", "VL2a.ui"}, {"RS3a.ui", "RS3a.ui"}, {"RS4.ui", "RS4.ui"},
        {"RS5a.ui", "VL3a.ui"}, {"RS5.ui", "VL3.ui"},  {"RS6.ui", "VLwa.ui"},  {"RS5a.ui", "VL3a.ui"},
        {"RS6a.ui", "RS6a.ui"}, {"RS7.ui", "RS7.ui"},  {"RS8.ui", "VL4.ui"}};
    if (phase < 15) {
        add(QStringLiteral("SCRN"), QString::fromLatin1(SCREENS[phase][validate ? 1 : 0]));
    } else if (phase == 15) {
        char const* screen = aborted ? (validate ? "VLA.ui" : "RSA.ui")
                                     : status != 0 ? (validate ? "VLF.ui" : "RSF.ui") : (validate ? "VL5.ui" : "RS9.ui");
        add(QStringLiteral("SCRN"), QString::fromLatin1(screen));
    }
    if (phase <= 15) {
        for (auto const& value : values)
            add(value.first, value.second);
    }
    return text;
}

// Sends the current progress to the statistics address, one message for each monitor that asked.
// With no monitors it does no work, so it can be called freely at each change of phase.
void ResyncEmitter::sendStatFeed()
{
    if (mtMonitorIds.isEmpty())
        return;
    QString const number = QStringLiteral("%1");
    // Whole units of 1024 bytes, rounded down: 5000000 bytes are shown as 4882, and anything under
    // 1024 as 0.
    auto const kib = [](quint64 bytes) { return Quarn::ConvertableDataSize::addDelimiters(bytes / 1024); };
    QList<QPair<QString, QString>> values;
    // The counters mean different things in different phases: the maximum is the number of
    // directories, of files or of requested entries, depending on the step. Phases not listed send
    // the screen name without any figures.
    switch (muiStatPhase) {
    case 2:
        values = {{QStringLiteral("CURDIR"), number.arg(mpoFileIO->directoriesDescribed())},
                  {QStringLiteral("CURFLS"), number.arg(mpoFileIO->filesDescribed())},
                  {QStringLiteral("CURDATA"), kib(mpoFileIO->bytesDescribed())}};
        break;
    case 3:
    case 5:
        values = {{QStringLiteral("CURFLS"), number.arg(muiProgressCount)},
                  {QStringLiteral("MAXFLS"), number.arg(mpoFileIO->directoriesDescribed())},
                  {QStringLiteral("CURDATA"), kib(muiBytesTransferred)}};
        break;
    case 7:
    case 13:
        values = {{QStringLiteral("CURFLS"), number.arg(muiProgressCount)},
                  {QStringLiteral("MAXFLS"), number.arg(muiProgressTotal)},
                  {QStringLiteral("CURDATA"), kib(muiBytesTransferred)}};
        break;
    case 8:
    case 9:
    case 11:
        values = {{QStringLiteral("CURFLS"), number.arg(muiProgressCount)},
                  {QStringLiteral("MAXFLS"), number.arg(mpoFileIO->filesDescribed())},
                  {QStringLiteral("CURDATA"), kib(muiBytesTransferred)}};
        break;
    default:
        break;
    }
    QString const machine = Quarn::Context::address().machine().nodeName();
    for (QString const& id : std::as_const(mtMonitorIds)) {
        QString const text = feedText(id, machine, muiStatPhase, mbValidate, mbAborted, muiStatus, values);
        RESYNC_TRACE(TraceDebug, << "Send Stat feed" << text);
        XmlList body;
        body.set(QStringLiteral("StatFeedValue"), text, XmlList::eSetModify);
        Msg(moStatsAddress, QStringLiteral("StatFeed"), body).send();
    }
}
