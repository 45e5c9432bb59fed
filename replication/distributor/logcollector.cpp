/*
 * Follows a directory of journal files in name order and turns their records into entries of a
 * shared list. runCollection picks the starting file, then alternates between reading one file to
 * its end and choosing the next. Records gather in a run, which is handed to the list before a
 * wait, a control message or a change of file, so that the controller hears of things in the order
 * they were written. Where data is lost or unreadable the controller is asked for a
 * resynchronisation, and reading goes on if it can. The shared stop flag is polled in every loop
 * that waits.
 */
#include "replication/distributor/logcollector.h"

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/entryblockpool.h"
#include "replication/distributor/recordbufferpool.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "platform/filenames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <utility>

#define COLLECTOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const CATEGORY = QStringLiteral("Replication");
QString const RESYNC_NEEDED = QStringLiteral("InternalResyncNeeded");
// The short form is the reason sent to the controller; the longer one below is for the system log.
QString const DISCONTINUITY = QStringLiteral("Filter log discontinuity");
QString const DISCONTINUITY_TEXT = QStringLiteral("Replication data may be missing, filter log discontinuity");
// A message of the capture daemon's for the administrator; at level 3 or
// above it goes to the system log.
constexpr std::uint32_t CAPTURE_NOTICE = 3;
// A sleep is cut into slices so that a stop is seen soon.
constexpr unsigned SLEEP_SLICE_MILLISECONDS = 100;
// How often the end of the file being read is looked at for more.
constexpr unsigned DATA_SLICE_MILLISECONDS = 10;

// "/a//b/" becomes "/a/b". catalogLogs compares this directory as text with the one taken from the
// stored file path, so a stray slash would look like a changed directory and set off a
// resynchronisation.
QString cleanDirectory(QString const& directory)
{
    return directory.isEmpty() ? directory : QDir::cleanPath(directory);
}

} // namespace

LogCollector::LogCollector(Quarn::ThreadComms const& comms, QString const& logDirectory,
                           std::shared_ptr<FileLogList> list)
    : moComms(comms), msLogDirectory(cleanDirectory(logDirectory)), mulPosition(0), mpLogList(std::move(list)),
      moLocalMachine(Quarn::Context::address().machine()), mbOnLastFile(false), mulRunBytes(0),
      moFile(READ_BUFFER_SIZE), mbFileAbandoned(false), mulLossCount(0)
{
    // Taken only into an empty list of spares: it never grows (growing
    // would copy every buffer).
    mvSpare.reserve(SPARE_BUFFERS);
    if (msLogDirectory.isEmpty())
        COLLECTOR_TRACE(TraceAlways, << "LogCollector invalid Log Dir");
    else
        COLLECTOR_TRACE(TraceNormal, << "LogCollector Log Dir set to" << msLogDirectory);
}

char const* LogCollector::resultName(LogReadResultE result)
{
    switch (result) {
    case eCompleted:
        return "eCompleted";
    case eContinue:
        return "eContinue";
    case eSkip:
        return "eSkip";
    case eShutdown:
        return "eShutdown";
    case eError:
        return "eError";
    case eBadEndOfFile:
        return "eBadEndOfFile";
    }
    return "";
}

// Answers a copy made under the lock, so a caller on another thread can walk it while collection
// goes on adding lines.
QStringList LogCollector::systemLogEntries() const
{
    std::lock_guard<std::mutex> lock(moLogLock);
    return mqSystemLog;
}

// Keeps the line as the level's number, a space and the text, then sends the text to the context's
// log if there is one. The lock is let go before that, so readers of the kept lines do not wait
// for the sending.
void LogCollector::systemLog(int level, QString const& text)
{
    COLLECTOR_TRACE(TraceAlways, << text);
    {
        std::lock_guard<std::mutex> lock(moLogLock);
        mqSystemLog.append(QString::number(level) + QLatin1Char(' ') + text);
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(CATEGORY, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

// Differs from systemLog in that the kept line holds the name in its form for people, while the
// log message is given the text as it came. The level is a warning whatever level the daemon gave.
void LogCollector::captureNotice(QString const& text)
{
    COLLECTOR_TRACE(TraceNormal, << "Capture notice" << text);
    {
        std::lock_guard<std::mutex> lock(moLogLock);
        mqSystemLog.append(QString::number(eLogLevelWarning) + QLatin1Char(' ') +
                           Quarn::Platform::fileNameForPeople(text));
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(CATEGORY, eLogLevelWarning, Quarn::Log::Attributes()) << QStringLiteral("%1s") << text;
    log->sendMessage();
}

// Tells the controller that its copy can no longer be brought up to date from the journal alone.
// The new-journal key is set only when wanted; otherwise the message does not carry it at all.
void LogCollector::resyncNeeded(QString const& reason, bool newJournal)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("InternalResyncNeededLocal"), true, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("InternalResyncNeededReason"), reason, Quarn::XmlList::eSetModify);
    if (newJournal)
        body.set(QStringLiteral("InternalResyncNeededNewJournal"), true, Quarn::XmlList::eSetModify);
    Quarn::Msg(moComms.address(), RESYNC_NEEDED, body).send();
}

// Sleeps one poll interval in slices and answers false once a stop has been asked for, which is
// noticed within about one slice.
bool LogCollector::pause()
{
    for (unsigned slept = 0; slept < POLL_MILLISECONDS; slept += SLEEP_SLICE_MILLISECONDS) {
        if (collectorsStopping.load())
            return false;
        Quarn::Context::sleep(SLEEP_SLICE_MILLISECONDS);
    }
    return !collectorsStopping.load();
}

// Like pause, but ends early once the open file is longer than the position read to. True means
// only that no stop was asked for: the time may have run out without new data, so the caller has
// to read again to find out.
bool LogCollector::waitForData()
{
    for (unsigned slept = 0; slept < POLL_MILLISECONDS; slept += DATA_SLICE_MILLISECONDS) {
        if (collectorsStopping.load())
            return false;
        Quarn::Context::sleep(DATA_SLICE_MILLISECONDS);
        if (moFile.size() > moFile.position())
            break;
    }
    return !collectorsStopping.load();
}

// ---- Thread -----------------------------------------------------------------

void LogCollector::threadMain()
{
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    run();
}

void LogCollector::run()
{
    // The taker is registered around the whole of runCollection, which has several ways out, so
    // that each of them reaches removeTaker.
    RecordBufferPool::instance().addTaker();
    runCollection();
    RecordBufferPool::instance().removeTaker();
    mvSpare.clear();
}

void LogCollector::runCollection()
{
    if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
        systemLog(eLogLevelFailure, QStringLiteral("Filter log collection could not start, need resynchronization"));
        return;
    }
    // The entries name this machine as their source: the machine of the
    // creator's address, which a collector built on a thread without a
    // context (and this thread's standalone context) cannot tell.
    if (!moComms.address().machine().fullName().isEmpty())
        moLocalMachine = moComms.address().machine();
    // Built once, after connecting and before any reading, because addRun sends this same message
    // for each run the list asks it to announce.
    moGotLogsMsg = Quarn::Msg(moComms.address(), QStringLiteral("CollectorGotLogs"), Quarn::XmlList());
    COLLECTOR_TRACE(TraceNormal, << "Log Collector is up");
    COLLECTOR_TRACE(TraceNormal, << "LogCollector Log Dir set to" << msLogDirectory);
    // False comes back only when a stop was seen while waiting for a first file, so no
    // resynchronisation is asked for here.
    if (!catalogLogs()) {
        COLLECTOR_TRACE(TraceNormal, << "Failed to start");
        moComms.disconnect();
        return;
    }
    for (;;) {
        LogReadResultE const result = readLogFile();
        bool ended = false;
        switch (result) {
        case eCompleted:
        // A bad end is treated like a proper one: readLogFile has already asked for the
        // resynchronisation, and the files after it can still be read.
        case eBadEndOfFile:
            ended = !chooseNextFile();
            break;
        case eShutdown:
            COLLECTOR_TRACE(TraceNormal, << "Log Collector thread shuting down");
            ended = true;
            break;
        case eError:
            COLLECTOR_TRACE(TraceAlways, << "Error reading log file");
            ended = true;
            break;
        default:
            COLLECTOR_TRACE(TraceAlways, << "Should not get here");
            ended = true;
            break;
        }
        if (ended) {
            // Only a stop ends collection quietly: whatever else ends it
            // leaves later journal data unread.
            if (result != eShutdown && !collectorsStopping.load()) {
                systemLog(eLogLevelFailure, QStringLiteral("Filter log collection stopped at %1, need resynchronization")
                                                .arg(msCurrentFile));
                resyncNeeded(QStringLiteral("Filter log collection stopped"));
            }
            break;
        }
        if (collectorsStopping.load()) {
            COLLECTOR_TRACE(TraceNormal, << "Time to shutdown");
            break;
        }
    }
    moComms.disconnect();
}

// ---- Files --------------------------------------------------------------------

bool LogCollector::listDirectory()
{
    QDir const directory(msLogDirectory);
    mqPending = directory.entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::NoSort);
    // Name order is taken for writing order here and in newerFileExists. The comparison is by
    // character, so "10.log" would come before "9.log": names have to sort as text in the order
    // they are written.
    std::sort(mqPending.begin(), mqPending.end());
    return !mqPending.isEmpty();
}

QString LogCollector::absolutePath(QString const& name) const
{
    return msLogDirectory + QLatin1Char('/') + name;
}

// Lists the directory afresh and leaves mqPending alone, so it can be asked in the middle of a
// file. Both paths start with the same directory, which leaves the file names to decide the
// comparison.
bool LogCollector::newerFileExists() const
{
    QStringList const names =
        QDir(msLogDirectory).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::NoSort);
    for (QString const& name : names) {
        if (absolutePath(name) > msCurrentFile)
            return true;
    }
    return false;
}

// Clearing the file name also drops the stored position's meaning: catalogLogs then goes on as if
// nothing had been read and takes the first file listed.
void LogCollector::readFromStart(QString const& why)
{
    COLLECTOR_TRACE(TraceNormal, << why);
    msCurrentFile.clear();
    mulPosition = 0;
}

// Settles where reading starts. If the file in the stored state is still present in the same
// directory, reading resumes at its stored position. If it is gone or the directory has changed, a
// resynchronisation is asked for and all files present are read from their start. Without stored
// state the same is done with no complaint, waiting for a file if there is none.
bool LogCollector::catalogLogs()
{
    COLLECTOR_TRACE(TraceDebug, << "IN::catalogLogs");
    listDirectory();
    FileLogState const state = mpLogList->state();
    msCurrentFile = state.msCurrentFile;
    if (!msCurrentFile.isEmpty()) {
        COLLECTOR_TRACE(TraceNormal, << "Current log file is" << msCurrentFile);
        QString const oldDirectory = QFileInfo(msCurrentFile).absolutePath();
        if (oldDirectory != msLogDirectory) {
            COLLECTOR_TRACE(TraceNormal, << "Changed filter log path from" << oldDirectory << "to" << msLogDirectory);
            systemLog(eLogLevelWarning,
                      QStringLiteral("Filter log directory changed to '%1', need resynchronization").arg(msLogDirectory));
            resyncNeeded(QStringLiteral("Filter log directory changed"));
            // Nothing of the new directory has been read: all of it is.
            readFromStart(QStringLiteral("Read the new filter log directory from its first file"));
        } else if (!mqPending.contains(QFileInfo(msCurrentFile).fileName())) {
            systemLog(eLogLevelWarning, DISCONTINUITY_TEXT);
            resyncNeeded(DISCONTINUITY);
            // No file is known to have been read: none is deleted.
            readFromStart(QStringLiteral("Current log file is gone, read the log files present from their start"));
        } else {
            // The only branch that deletes files. With a, b and c listed and b current, a is
            // removed, b is taken off the list and c stays pending. Had c been current the list
            // would end up empty, which makes it the last file.
            mulPosition = state.mulCurrentPosition;
            removeOldLogFiles();
            if (mqPending.isEmpty()) {
                mbOnLastFile = true;
                COLLECTOR_TRACE(TraceNormal, << "On last log file");
            }
            return true;
        }
    }
    COLLECTOR_TRACE(TraceNormal, << "have no context, so read all log files");
    mulPosition = 0;
    // The filter is asked once per call. Whether or not that worked, the directory is listed again
    // at once, and after that only polled.
    bool asked = false;
    for (;;) {
        if (collectorsStopping.load()) {
            COLLECTOR_TRACE(TraceNormal, << "Shutdown while waiting for log files");
            return false;
        }
        // With every journal file gone the filter goes on writing into one
        // no longer in the directory: a new one is asked for, so that what
        // it captures from now on can be read.
        if (mqPending.isEmpty() && !asked && moNewJournalRequest) {
            asked = true;
            COLLECTOR_TRACE(TraceNormal, << "No log files, ask the filter for a new log file");
            if (!moNewJournalRequest())
                COLLECTOR_TRACE(TraceAlways, << "Failed to ask the filter for a new log file");
            listDirectory();
            continue;
        }
        if (mqPending.isEmpty()) {
            COLLECTOR_TRACE(TraceVerbose, << "No log files to read");
            // The answer can be ignored, since the top of the loop looks at the stop flag again.
            pause();
            listDirectory();
            continue;
        }
        msCurrentFile = absolutePath(mqPending.takeFirst());
        COLLECTOR_TRACE(TraceNormal, << "Current log file set too" << msCurrentFile);
        if (mqPending.isEmpty()) {
            // Nothing is pending after this file, so the daemon may still be writing to it: from
            // now on read waits at the end of the data instead of failing.
            mbOnLastFile = true;
            COLLECTOR_TRACE(TraceNormal, << "On last log file");
        }
        return true;
    }
}

// Takes names off the front of mqPending up to and including the current file. The current file
// has to be in the list in exactly this form: with no match the loop would go through every file,
// the unread ones too. catalogLogs therefore looks for its name first.
void LogCollector::removeOldLogFiles()
{
    COLLECTOR_TRACE(TraceDebug, << "IN::RemoveOldLogFiles");
    while (!mqPending.isEmpty()) {
        QString const path = absolutePath(mqPending.takeFirst());
        COLLECTOR_TRACE(TraceVerbose, << "Look at file" << path);
        if (path == msCurrentFile) {
            COLLECTOR_TRACE(TraceVerbose, << "File is the current file, stop deleting");
            return;
        }
        // A kept file still leaves the list, so it is not read a second time.
        if (mpLogList->keepFilterLogs()) {
            COLLECTOR_TRACE(TraceNormal, << "Don't Remove old log file" << path);
            continue;
        }
        COLLECTOR_TRACE(TraceNormal, << "Remove old log file" << path);
        // A file that cannot be removed is reported and passed over; the remaining old ones are
        // still tried.
        if (!QFile::remove(path)) {
            COLLECTOR_TRACE(TraceAlways, << "Failed to remove old filter log file" << path);
            systemLog(eLogLevelFailure, QStringLiteral("Failed to remove old filter log file %1").arg(path));
        }
    }
}

// Moves on to the next file at position 0. Names left from the last listing are used up first;
// after that the directory is polled until a name greater than the current one appears. False
// means a stop.
bool LogCollector::chooseNextFile()
{
    if (!mqPending.isEmpty()) {
        msCurrentFile = absolutePath(mqPending.takeFirst());
        mulPosition = 0;
        if (mqPending.isEmpty()) {
            mbOnLastFile = true;
            COLLECTOR_TRACE(TraceNormal, << "On last log file");
        } else {
            COLLECTOR_TRACE(TraceNormal, << "still in catchup - use log file" << msCurrentFile);
        }
        return true;
    }
    // The daemon names its next file as it ends this one: it is looked for
    // soon, then less and less often while none comes.
    unsigned wait = DATA_SLICE_MILLISECONDS;
    for (;;) {
        if (collectorsStopping.load()) {
            COLLECTOR_TRACE(TraceNormal, << "Time to shutdown");
            return false;
        }
        listDirectory();
        // The list is sorted, so its last name is the newest: if that is the current file, there
        // is nothing to move to.
        if (!mqPending.isEmpty() && absolutePath(mqPending.last()) != msCurrentFile) {
            while (!mqPending.isEmpty()) {
                QString const path = absolutePath(mqPending.takeFirst());
                // Files already read may still be in the directory. The first name past the
                // current one is taken, not the newest, so none in between is skipped; later names
                // stay pending for the next call.
                if (path <= msCurrentFile) {
                    COLLECTOR_TRACE(TraceVerbose, << "Log file" << path << "is an old file");
                    continue;
                }
                COLLECTOR_TRACE(TraceNormal, << "Found new log file" << path);
                msCurrentFile = path;
                mulPosition = 0;
                COLLECTOR_TRACE(TraceNormal, << "move onto log file" << msCurrentFile);
                return true;
            }
            COLLECTOR_TRACE(TraceAlways, << "Should not get here...");
        }
        COLLECTOR_TRACE(TraceVerbose, << "No new log files, wait...");
        Quarn::Context::sleep(wait);
        // The waits run 10, 20, 40, 80 and then 100 milliseconds, where they stay.
        wait = std::min(wait * 2, SLEEP_SLICE_MILLISECONDS);
    }
}

// ---- Reading --------------------------------------------------------------------

void LogCollector::lendSpareBuffer(LogEntry& entry)
{
    // The record's size as the record library lays it out (the view, the
    // rule-id room, then the packed record: its table, scalars and
    // segments), from the table when the file already holds it. A wrong
    // guess only costs the reuse: the entry then makes a buffer of its own.
    std::uint32_t table[1 + LOG_SEGMENTS_MAX];
    // Peeking leaves the position where it is, so that receive later reads these same bytes as the
    // start of the record.
    unsigned const got = moFile.peek(table, sizeof table);
    if (got < 4)
        return;
    std::uint32_t const count = table[0];
    // Bounds the count before it is used as an index and makes sure that every length was really
    // read: a count of 5 needs 4 + 4 × 5 = 24 bytes. Near the end of a growing file they may not
    // be there yet.
    if (count < LOG_SEGMENTS_MIN || count > LOG_SEGMENTS_MAX || got < 4 + 4 * count)
        return;
    // The third length is counted twice, once for the rule-id room and once among the segments.
    // Lengths of 100, 40, 16 and 300 give LOG_RECORD_SIZE + 16 + 456. The sum is kept in 64 bits
    // so that large 32-bit lengths from the file do not wrap round to a small size.
    std::uint64_t size = LOG_RECORD_SIZE + (count > 2 ? table[3] : 0);
    for (std::uint32_t i = 0; i < count; ++i)
        size += table[1 + i];
    if (size > RecordBufferPool::MAX_BUFFER_BYTES)
        return;
    // If no spare fits in the first round, those tried are dropped; the second tries the next
    // ones, or a fresh batch from the pool when none are left. Two rounds limit the work spent on
    // one record.
    for (int round = 0; round < 2; ++round) {
        if (mvSpare.empty())
            RecordBufferPool::instance().take(mvSpare, SPARE_BUFFERS);
        // The newest few spares: one that holds the record without much to
        // spare.
        std::size_t const tries = std::min<std::size_t>(mvSpare.size(), SPARE_TRIES);
        // Counts from one past the index down, so the unsigned index never goes below zero; with
        // no spares the loop does not run.
        for (std::size_t i = mvSpare.size(); i > mvSpare.size() - tries; --i) {
            Quarn::Buffer& spare = mvSpare[i - 1];
            // For a size of 1000 the slack allowed is 1000 / 4 + 256 = 506, so a room of 1000 to
            // 1506 is taken. The first test also keeps the subtraction in the second from
            // wrapping.
            unsigned const room = spare.reserved();
            if (room < size || room - size > size / 4 + 256)
                continue;
            // After this the spare holds what storage the entry had before. It is swapped to the
            // back and dropped there, which avoids shifting the other spares.
            entry.swapStorage(spare);
            spare.swap(mvSpare.back());
            mvSpare.pop_back();
            return;
        }
        // None of them fits records like this one: they go.
        mvSpare.resize(mvSpare.size() - tries);
    }
}

void LogCollector::addEntry(LogListEntry&& entry)
{
    // Has to come before the move, which leaves the entry without its pointer.
    mulRunBytes += entry.mpoDisLogEntry->size();
    mqRun.append(std::move(entry));
    if (mqRun.size() >= RUN_ENTRIES || mulRunBytes >= RUN_BYTES)
        addRun();
}

// Hands the gathered records to the list in one call, which costs less than one call for each
// record, and resets the run and its byte count together. The message goes out after the entries
// are in the list, so a controller that wakes up on it finds them there.
void LogCollector::addRun()
{
    if (mqRun.isEmpty())
        return;
    if (mpLogList->add(mqRun))
        moGotLogsMsg.sendOnce();
    mqRun.clear();
    mulRunBytes = 0;
}

// The plain function the record library calls for bytes; the collector comes back through the
// untyped pointer that readLogFile put into the LogIoRead.
int LogCollector::readFunction(void* collector, void* destination, unsigned int count)
{
    if (collector == nullptr)
        return -1;
    return static_cast<LogCollector*>(collector)->read(destination, count);
}

// Answers the full count or -1, never a part. A file before the last is already complete, so
// running short there is a failure at once; on the last file it may only mean that the daemon has
// not written the rest yet, and waitingRead takes over.
int LogCollector::read(void* destination, unsigned int count)
{
    if (!mbOnLastFile)
        return moFile.read(destination, count) == count ? static_cast<int>(count) : -1;
    // Even on the newest file most reads find all their bytes at once.
    unsigned done = 0;
    if (!collectorsStopping.load()) {
        std::int64_t const got = moFile.read(destination, count);
        if (got == count)
            return static_cast<int>(count);
        // A failed read counts as no bytes: waitingRead tries again, and reports the error if it
        // comes back.
        done = got > 0 ? static_cast<unsigned>(got) : 0;
    }
    return waitingRead(destination, count, done);
}

// Gathers the rest of a read that the file could not yet fill, starting after the done bytes
// already in place. It gives up on a stop, on a read error or when the file is found abandoned,
// and then answers -1 even if some bytes had arrived.
int LogCollector::waitingRead(void* destination, unsigned int count, unsigned done)
{
    char* const into = static_cast<char*>(destination);
    bool newerSeen = false;
    while (done < count) {
        if (collectorsStopping.load())
            break;
        std::int64_t const got = moFile.read(into + done, count - done);
        COLLECTOR_TRACE(TraceDebug, << "Read" << got);
        if (got > 0) {
            done += static_cast<unsigned>(got);
            // The file has grown, so it is still being written: a newer file has to be seen afresh
            // before this one is given up.
            newerSeen = false;
            continue;
        }
        if (got < 0) {
            COLLECTOR_TRACE(TraceAlways, << "Failed to read from log file" << Quarn::TraceErrorCode(moFile.lastError()));
            break;
        }
        // The daemon writes only to its newest file: once a newer one has
        // been there for a whole pause without this one growing, this one
        // has ended without its end record (the daemon died over it).
        if (newerFileExists()) {
            // The first empty read with a newer file present only sets the flag and waits. If the
            // next read is empty too and the newer file is still there, this file is abandoned.
            if (newerSeen) {
                COLLECTOR_TRACE(TraceAlways, << "Log file" << msCurrentFile << "ends without its end record");
                mbFileAbandoned = true;
                break;
            }
            newerSeen = true;
        }
        // Nothing more is there yet: what was read goes to the controller
        // before the wait. Only this file's growth ends the wait early, so
        // that a newer file must stand for a whole pause before this one is
        // taken for abandoned.
        addRun();
        waitForData();
    }
    int const result = done == count ? static_cast<int>(count) : -1;
    COLLECTOR_TRACE(TraceDebug, << "LogIoRead returning" << result << "At position" << moFile.position()
                                << "File size" << moFile.size());
    return result;
}

LogCollector::LogReadResultE LogCollector::readLogFile()
{
    COLLECTOR_TRACE(TraceNormal, << "Open log file" << msCurrentFile);
    moFile.close();
    if (!moFile.open(msCurrentFile)) {
        COLLECTOR_TRACE(TraceAlways, << "Unable to open log file" << msCurrentFile);
        return eError;
    }
    // The list is told the file and starting position before any entry from it is added, since the
    // entries carry only a position.
    mpLogList->nextFile(msCurrentFile, mulPosition);
    COLLECTOR_TRACE(TraceNormal, << "seek to" << static_cast<unsigned long long>(mulPosition));
    moFile.setPosition(mulPosition);
    mbFileAbandoned = false;
    std::uint64_t recordPosition = mulPosition;
    LogReadResultE result = eContinue;
    for (;;) {
        // Each record gets an entry of its own, because the list goes on holding it after this
        // loop has moved to the next one.
        DisLogEntryPtr const entry =
            boost::allocate_shared<DisLogEntry>(EntryBlockAllocator<DisLogEntry>(), moLocalMachine);
        // Has to come before receive, which fills the entry's storage.
        lendSpareBuffer(entry->logEntry());
        COLLECTOR_TRACE(TraceVerbose, << "read file at" << static_cast<unsigned long long>(recordPosition));
        LogIoRead const reader{&LogCollector::readFunction, this};
        if (entry->logEntry().receive(reader, nullptr, nullptr)) {
            // The position just past this record, where the next one starts. It goes with the
            // entry, and if the next read fails it tells where the unreadable record begins.
            recordPosition = moFile.position();
            LogReadResultE const processed = processLogMessage(entry, recordPosition);
            // eSkip and eContinue both mean read on; they differ only in whether the record was
            // queued.
            if (processed == eCompleted || processed == eError) {
                result = processed;
                break;
            }
        } else {
            // Whatever a failed read sets off comes after the records before
            // it.
            addRun();
            // A stop also makes read answer -1, so the flag is checked before the failure is taken
            // for damage.
            if (!collectorsStopping.load()) {
                COLLECTOR_TRACE(TraceAlways, << "Failed to read log message from file" << msCurrentFile
                                             << static_cast<unsigned long long>(recordPosition));
                // The answer depends on whether the daemon may still be writing here. If so, a new
                // journal is asked for with the resynchronisation; an older or abandoned file will
                // not grow, so a plain discontinuity is enough.
                if (mbOnLastFile && !mbFileAbandoned) {
                    systemLog(eLogLevelFailure,
                              QStringLiteral("Error reading from current filter log file, need resynchronization"));
                    // The daemon goes on writing into the file whose records
                    // stopped being whole: nothing more of it can be read,
                    // and a resynchronisation's window would start in it.
                    resyncNeeded(QStringLiteral("Error reading filter log"), true);
                } else {
                    systemLog(eLogLevelWarning, DISCONTINUITY_TEXT);
                    resyncNeeded(DISCONTINUITY);
                }
                result = eBadEndOfFile;
            } else {
                COLLECTOR_TRACE(TraceNormal, << "Shutdown interupted log reading");
                result = eShutdown;
            }
            break;
        }
        if (collectorsStopping.load()) {
            COLLECTOR_TRACE(TraceNormal, << "Time to shutdown");
            result = eShutdown;
            break;
        }
    }
    // Hands over this file's last records before the next call names another file to the list.
    addRun();
    moFile.close();
    COLLECTOR_TRACE(TraceNormal, << "OUT:readLogFile" << resultName(result));
    return result;
}

// Decides what a whole record means. Headers are skipped, control messages are acted on, and other
// types are queued as data. eContinue queues the record, eSkip passes over it, eCompleted ends the
// file and eError ends collection. The position is the one just past the record.
LogCollector::LogReadResultE LogCollector::processLogMessage(DisLogEntryPtr const& entry, std::uint64_t position)
{
    LogReadResultE result = eContinue;
    unsigned const type = entry->packetType();
    // What a header or message sets off comes after every earlier record.
    if (type == ePacketLogHeader || type == ePacketLogMsg)
        addRun();
    if (type == ePacketLogHeader) {
        result = eSkip;
    } else if (type == ePacketLogMsg) {
        COLLECTOR_TRACE(TraceDebug, << "Deserialize the packet");
        LogRecord const* const record = entry->logEntry().record();
        if (record == nullptr) {
            COLLECTOR_TRACE(TraceAlways, << "Failed to deserialize a log message");
            systemLog(eLogLevelFailure, QStringLiteral("Unable to interpret replication data, terminal error"));
            return eError;
        }
        std::uint32_t const code = record->item.msg.type;
        // A message without text gives an empty string, which then matches an empty continuation
        // id.
        QString const text = record->item.msg.text != nullptr ? QString::fromUtf8(record->item.msg.text) : QString();
        COLLECTOR_TRACE(TraceVerbose, << "Process log type" << code);
        switch (code) {
        case CAPTURE_NOTICE:
            // What the capture daemon tells the administrator (a special
            // file that is not protected, a tree held when it was mounted).
            if (record->item.msg.level >= eLogLevelWarning)
                captureNotice(Quarn::Platform::fileNameFromCString(record->item.msg.text));
            // The result is still eContinue, so the notice is also queued for the list, whether or
            // not it was important enough to be logged.
            break;
        // Nothing is done for these here, but they are queued like data, as is the ping below.
        case BINARY_LOG_TYPE_STARTUP:
        case BINARY_LOG_TYPE_RULES_LOADED:
        case BINARY_LOG_TYPE_SNAPSHOT_START:
        case BINARY_LOG_TYPE_SNAPSHOT_END:
            break;
        case BINARY_LOG_TYPE_PING_TEST:
            COLLECTOR_TRACE(TraceNormal, << "Got BINARY_LOG_TYPE_PING_TEST");
            break;
        case BINARY_LOG_TYPE_SHUTDOWN:
            // A shutdown names no successor, so the next journal is expected to start with an
            // empty continuation id.
            msContinuationId.clear();
            COLLECTOR_TRACE(TraceNormal, << "Got to the end of log file" << msCurrentFile);
            result = eCompleted;
            break;
        case BINARY_LOG_TYPE_NEXT_JOURNAL:
            // Kept across files for the next journal's start message. If this file ends with "A",
            // a next one starting with "A" follows on; one starting with "B" means that a file
            // between them is missing.
            msContinuationId = text;
            COLLECTOR_TRACE(TraceNormal, << "Got to the end of log file" << msCurrentFile << "Continuation id" << text);
            result = eCompleted;
            break;
        case BINARY_LOG_TYPE_JOURNAL_STARTED:
            if (text != msContinuationId) {
                COLLECTOR_TRACE(TraceAlways, << "Log file continuation is invalid expect" << msContinuationId << "got"
                                             << text);
                systemLog(eLogLevelFailure, DISCONTINUITY_TEXT);
                resyncNeeded(DISCONTINUITY);
            } else {
                COLLECTOR_TRACE(TraceNormal, << "Log file continuation is valid expect" << msContinuationId << "got"
                                             << text);
            }
            // An id is good for one comparison: left in place, it would be held against a later
            // journal it does not belong to.
            msContinuationId.clear();
            result = eSkip;
            break;
        case BINARY_LOG_TYPE_START_SYNC:
            COLLECTOR_TRACE(TraceNormal, << "Read start sync log, send to controller");
            Quarn::Msg(moComms.address(), QStringLiteral("CollectorGotStartSync"), Quarn::XmlList()).send();
            result = eSkip;
            break;
        case BINARY_LOG_TYPE_START_ASYNC:
            COLLECTOR_TRACE(TraceNormal, << "Read start async log, send to controller");
            Quarn::Msg(moComms.address(), QStringLiteral("CollectorGotStartAsync"), Quarn::XmlList()).send();
            result = eSkip;
            break;
        // Passed over without telling the controller, unlike the two start messages.
        case BINARY_LOG_TYPE_STOP_SYNC:
        case BINARY_LOG_TYPE_STOP_ASYNC:
            result = eSkip;
            break;
        case BINARY_LOG_TYPE_LOG_FILE_FULL:
        case BINARY_LOG_TYPE_MEMORY_FAILURE: {
            // The daemon drops records from here on (until its next journal
            // file, or its next snapshot after a memory failure) and goes on
            // running: count the loss, have it resynchronised, read on.
            ++mulLossCount;
            bool const full = code == BINARY_LOG_TYPE_LOG_FILE_FULL;
            systemLog(eLogLevelWarning, full ? QStringLiteral("Filter log file %1 full, replication data dropped, "
                                                              "need resynchronization")
                                                   .arg(msCurrentFile)
                                             : QStringLiteral("Filter out of memory, replication data dropped, "
                                                              "need resynchronization"));
            resyncNeeded(full ? QStringLiteral("Filter log full") : QStringLiteral("Filter memory failure"));
            // Only a newest file stays full until the daemon is asked for
            // another.
            if (full && mbOnLastFile && !newerFileExists() && moNewJournalRequest) {
                COLLECTOR_TRACE(TraceNormal, << "Ask the filter for a new log file");
                // A refusal is only traced: the resynchronisation has already been asked for, and
                // reading goes on either way.
                if (!moNewJournalRequest())
                    COLLECTOR_TRACE(TraceAlways, << "Failed to ask the filter for a new log file");
            }
            result = eSkip;
            break;
        }
        default:
            COLLECTOR_TRACE(TraceAlways, << "Unknown log message type" << code);
            // An unknown type is not skipped: it ends collection, and runCollection then asks for
            // a resynchronisation.
            result = eError;
            break;
        }
    }
    // Only records that no branch above has dealt with fully reach the list, each with the
    // position after it.
    if (result == eContinue) {
        COLLECTOR_TRACE(TraceVerbose, << "Add log entry for source" << entry->source().fullName());
        addEntry(LogListEntry{entry, position});
    }
    COLLECTOR_TRACE(TraceDebug, << "OUT:processLogMessage" << resultName(result));
    return result;
}
