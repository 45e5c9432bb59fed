#ifndef REPLICATION_DISTRIBUTOR_LOGCOLLECTOR_H
#define REPLICATION_DISTRIBUTOR_LOGCOLLECTOR_H

#include "replication/distributor/fileloglist.h"
#include "replication/distributor/journalreader.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The thread that follows the capture daemon's journal files: the files of
// one directory in name order, from the journal list's resume point, the
// newest one while the daemon still appends to it. Every capture record
// becomes an entry of the FileLogList (the controller is woken with
// "CollectorGotLogs" when the list had nothing unread); consecutive files
// must join up (the continuation ids of the rollover records); starts of
// sync and async capture go to the controller. Wherever journal data may
// have been lost (a torn file, a discontinuity, a full journal, a memory
// failure of the daemon, a changed directory, a collection that ends for
// any reason but a stop) the controller is asked for a resynchronisation
// ("InternalResyncNeeded") and the system log says why; a full journal also
// asks the daemon for a new file, so that capture goes on.
//
// One thread runs the collector; the owner may read lossCount() and
// systemLogEntries() from another. It shares only the FileLogList (under the
// list's lock) with the controller; entries read back to back are added as
// one run (one lock, one wake-up). It stops when collectorsStopping is set,
// which every wait re-checks at least once a second. At the end of the
// newest file it looks for more every few milliseconds, so that a record the
// daemon appends is on its way at once.
class LogCollector {
public:
    enum LogReadResultE { eCompleted = 0, eContinue = 1, eSkip = 2, eShutdown = 3, eError = 4, eBadEndOfFile = 5 };

    static constexpr unsigned READ_BUFFER_SIZE = 131072;
    static constexpr unsigned POLL_MILLISECONDS = 1000;
    // Entries read back to back reach the list together, up to these.
    static constexpr qsizetype RUN_ENTRIES = 1024;
    static constexpr std::uint64_t RUN_BYTES = 1048576;
    // Spare record buffers taken from the pool at once, and how many of
    // them are tried for one record.
    static constexpr unsigned SPARE_BUFFERS = 256;
    static constexpr std::size_t SPARE_TRIES = 8;

    LogCollector(Quarn::ThreadComms const& comms, QString const& logDirectory, std::shared_ptr<FileLogList> list);
    LogCollector(LogCollector const&) = delete;
    LogCollector& operator=(LogCollector const&) = delete;

    // Asks the daemon for a new journal file; called on the collector's
    // thread after a full journal. Without one, nothing is asked.
    void setNewJournalRequest(std::function<bool()> request) { moNewJournalRequest = std::move(request); }

    // The body of the collector's thread, with its own context.
    void threadMain();
    void run();

    // Records the daemon dropped (full journal, memory failure) that were
    // counted so far, one per announcement.
    std::uint64_t lossCount() const { return mulLossCount.load(); }
    QStringList systemLogEntries() const;
    static char const* resultName(LogReadResultE result);

private:
    void runCollection();
    bool catalogLogs();
    void removeOldLogFiles();
    LogReadResultE readLogFile();
    LogReadResultE processLogMessage(DisLogEntryPtr const& entry, std::uint64_t position);
    bool chooseNextFile();
    void readFromStart(QString const& why);

    bool listDirectory();
    QString absolutePath(QString const& name) const;
    bool newerFileExists() const;
    static int readFunction(void* collector, void* destination, unsigned int count);
    int read(void* destination, unsigned int count);
    // Reads the rest of `count` bytes of which `done` are already there.
    int waitingRead(void* destination, unsigned int count, unsigned done);

    void lendSpareBuffer(LogEntry& entry);
    void addEntry(LogListEntry&& entry);
    void addRun();

    // Tells the controller that the destinations need a resynchronisation;
    // `newJournal` asks it to have the daemon begin a new journal file too.
    void resyncNeeded(QString const& reason, bool newJournal = false);
    void systemLog(int level, QString const& text);
    // A text of the capture daemon's (it may name files) at level 3.
    void captureNotice(QString const& text);
    bool pause();
    // Waits until the current file holds bytes past the read position, for
    // at most a pause; false on a stop.
    bool waitForData();

    Quarn::ThreadComms moComms;
    QString msLogDirectory;
    QString msCurrentFile;
    std::uint64_t mulPosition;
    std::shared_ptr<FileLogList> mpLogList;
    Quarn::Msg moGotLogsMsg;
    QString msContinuationId;
    Quarn::MachineName moLocalMachine;
    bool mbOnLastFile;

    // Entries read but not yet in the list: they are handed over before the
    // collector waits, sends anything or leaves a file, so the list and the
    // controller see every record in journal order and none is held back
    // while the journal has nothing more.
    QList<LogListEntry> mqRun;
    std::uint64_t mulRunBytes;
    // Buffers of gone entries (from the pool) for the records read next.
    std::vector<Quarn::Buffer> mvSpare;
    QStringList mqPending;
    JournalReader moFile;
    bool mbFileAbandoned;
    std::function<bool()> moNewJournalRequest;
    std::atomic<std::uint64_t> mulLossCount;
    mutable std::mutex moLogLock;
    QStringList mqSystemLog;
};

#endif
