#ifndef REPLICATION_DISTRIBUTOR_DISKCACHE_H
#define REPLICATION_DISTRIBUTOR_DISKCACHE_H

#include "replication/distributor/dispatcherloglist.h"

#include "replication/common/logheader.h"

#include "filtertools/logrecord.h"

#include "baselibrary/bufferedfile.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdint>

namespace Quarn {
class Datachannel;
class SampleCollector;
} // namespace Quarn

// The states of a dispatcher's disk-cache writer and reader.
enum DiskCacheStateE : int { eStopped = 1, eStarting = 2, eRunning = 3, eStopping = 4, eAborting = 5 };

// Everything one dispatcher shares with the controller and its two disk-cache
// threads: the dispatcher's queue, the cache files it spills that queue to,
// the writer and reader state machines that drive those files, and the
// dispatcher's small shared settings.
//
// A dispatcher's cache lives in a directory of its own under the cache path;
// cache files are named by a 16-digit hexadecimal counter and hold entry
// records, each file with a successor ending in a continuation record naming
// it. At most ten files exist at a time; passing that abandons the cache.
//
// moMutex guards the states, flags, counters, files, messages and settings;
// it is taken before the queue's own mutexes, which are taken before an
// entry's. The writer appends and the reader reads with moMutex released; the
// send loop never holds it while it sends and files are deleted outside it.
// An entry's input acknowledgements are released only once the record that
// holds it is written and its file synced (in batches), so a crash never
// loses an entry that its input already counts as delivered.
class DispatcherInfo {
public:
    using Lock = boost::unique_lock<boost::mutex>;
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned MAX_CACHE_FILES = 10;
    static constexpr unsigned READER_SLOTS = 20;
    static constexpr unsigned READER_BUFFER_SIZE = 66560;
    // A batch of written records is synced once it holds this many entries
    // or bytes, or when nothing more waits to be written.
    static constexpr int SYNC_BATCH_ENTRIES = 256;
    static constexpr std::uint64_t SYNC_BATCH_BYTES = 8u << 20;
    static constexpr int LEAVE_WAIT_SECONDS = 10;
    // How long a destination on this node may leave what it was sent
    // unacknowledged and still be taken to keep pace.
    static constexpr int PACE_SECONDS = 10;
    // While a leave waits, the writer looks this often whether the entries
    // queued meanwhile have made the leave impossible.
    static constexpr int LEAVE_CHECK_MILLISECONDS = 50;

    DispatcherInfo(Quarn::MachineName const& node, Quarn::MachineName const& source, QList<unsigned> const& policies,
                   int streamType, std::uint64_t maxMemoryCache, std::uint64_t maxDiskCache, int ruleSet,
                   QString const& schedule, int filterType, QString const& diskCachePath);
    ~DispatcherInfo();
    DispatcherInfo(DispatcherInfo const&) = delete;
    DispatcherInfo& operator=(DispatcherInfo const&) = delete;

    // The cache directory's last component for a destination.
    static QString cacheDirectoryName(Quarn::MachineName const& node, Quarn::MachineName const& source,
                                      int streamType, QString const& schedule, int filterType);
    // Whether `name`, a directory beside the remote dispatchers' caches, can
    // be the cache of a connection to `node` with the filter type given
    // (whatever its schedule); `length` is how much of the name the node
    // takes, so that the longest node name can be preferred.
    static bool remoteCacheOf(QString const& name, Quarn::MachineName const& node, int filterType,
                              qsizetype& length);
    // The folder under which the dispatchers' caches lie.
    static QString cacheRoot(QString const& diskCachePath);
    static QString stateName(int state);
    // The name of the cache file with that number.
    static QString cacheFileName(std::uint64_t number);

    // Disk cache and its files.
    bool initCache();
    void runWriter();
    void runReader();
    void setReaderNotifyAddress(Quarn::MsgAddress const& address);
    // The writer thread, linked to the controller: the message that wakes
    // the controller once synced cache records have let their entries go,
    // so that it prunes the inputs that hold them at once.
    void setReleaseNotifyMessage(Quarn::Msg const& message);
    void changeWriterState(int request);
    void setReaderState(int state);
    bool openNextCacheFile();
    void deleteCacheFiles();
    void reportCacheError();
    void shutdown();

    // Messages to the dispatcher.
    void setDispatcherAddress();
    void setDispatcherAddress(Quarn::MsgAddress const& address);
    void prepareWakeMessage();
    void send(QString const& name);
    void send(QString const& name, Quarn::XmlList const& body);
    void forward(Quarn::Msg const& message);
    bool isFromDispatcher(Quarn::Msg const& message);

    // Queueing, for the controller.
    void add(DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    void wakeup();
    void startDiskCache();
    // Whether the destination keeps pace with what it is sent: it is on
    // this node, connected, the queue is in memory, and what awaits its
    // acknowledgement has moved within PACE_SECONDS. For such a dispatcher a
    // stalled input holds the capture back instead of spilling to the disk
    // cache: the capture journal already holds on disk what the cache would
    // write again.
    bool keepsPace();
    // Whether the controller leaves the journal's next entries where they
    // are until acknowledgements make room: the dispatcher keeps pace and
    // its queue has reached the memory limit.
    bool holdsJournal();
    // Another pace than PACE_SECONDS (tests).
    void setPace(Clock::duration pace);

    // Sending and acknowledgements, for the dispatcher.
    bool sendEntries(Quarn::Datachannel& channel);
    void setPaused(bool paused);
    bool isPaused();
    void forceDiskCache();
    // Whether entries are now fully acknowledged (their input list can let
    // them go) and one of them was captured synchronously (the controller
    // passes that on to the driver).
    MemoryAckList::AckE ack(unsigned policy, Quarn::MachineName const& source, std::uint64_t sequence);
    void ackAll();
    bool nextDeletableCacheFile(QString& path);
    void checkLeaveDiskCache();

    // Shared settings.
    int compression();
    void setCompression(int compression);
    int bandwidth();
    void setBandwidth(int bandwidth);
    boost::thread* thread();
    void setThread(boost::thread* thread);
    int ruleSet();
    void setRuleSet(int ruleSet);
    // The bandwidth schedule file, relative to the rule set's folder. A
    // connection kept across rule sets takes its new destination's; the
    // cache stays in the directory it was opened in.
    QString schedule();
    void setSchedule(QString const& schedule);
    std::uint64_t queuedBytes(bool& inDiskCache);
    boost::shared_ptr<Quarn::SampleCollector> sampleCollector();
    void display();

    // Fixed at construction.
    int id() const { return miId; }
    Quarn::MachineName const& node() const { return moNode; }
    Quarn::MachineName const& source() const { return moSource; }
    int streamType() const { return miStreamType; }
    int filterType() const { return miFilterType; }
    std::uint64_t maxDiskCache() const { return mulMaxDiskCache; }
    std::uint64_t maxFileSize() const { return mulMaxFileSize; }
    QDir const& directory() const { return moDirectory; }
    // Before the dispatcher's thread starts: the cache goes into another
    // directory (another connection to the node has this one).
    void relocateCache(QString const& directory);
    QList<unsigned> const& policies() const { return mtPolicies; }
    DispatcherLogList& list() { return moList; }

    // Under the mutex, for the dispatcher's traces and for tests.
    int writerState();
    int readerState();
    std::uint64_t fileCounter();

private:
    void changeWriterStateHeld(int request);
    void setReaderStateHeld(int state);
    void reportCacheErrorHeld();
    void tryLeaveDiskCache();
    void sendHeld(QString const& name, Quarn::XmlList const& body);
    bool keepsPaceHeld();

    // Writer passes, each with the mutex held.
    void writerStarting(Lock& lock);
    void writerRunning(Lock& lock);
    void writerLeaving(bool abort);
    // Syncs the writer file (mutex released meanwhile) and releases the
    // input acknowledgements of the records written before; false when the
    // sync failed (the acknowledgements are released all the same, the
    // cache being abandoned and its loss reported).
    bool syncWritten(Lock& lock);
    void releaseWritten();
    // Lets the entries of written records go at their inputs and wakes the
    // controller for them.
    void release(QList<LogListItem>& written);
    void closeWriterFile();

    // Reader steps, each with the mutex held.
    void readerOpenFirst();
    void readerReset();
    void readerReadNext(Lock& lock);
    void readerStop();
    void readerError();
    void readerAbort();
    bool readRecord(DisLogEntryPtr& entry, bool& continued, QString& next);

    // Start of day.
    bool inventoryFile(QString const& path, bool last, std::uint64_t& keep);
    void abandonAtStartOfDay(QString const& reason);

    int const miId;
    Quarn::MachineName const moNode;
    Quarn::MachineName const moSource;
    int const miStreamType;
    int const miFilterType;
    std::uint64_t const mulMaxDiskCache;
    std::uint64_t const mulMaxFileSize;
    QString msSchedule;
    QDir moDirectory;
    QList<unsigned> const mtPolicies;
    Quarn::MsgAddress moControllerAddress;
    Quarn::MsgAddress moDispatcherAddress;
    DispatcherLogList moList;
    Quarn::Msg moWakeMessage;
    LogHeader moSendHeader;
    bool mbInSendLoop;
    LogHeader moCacheHeader;
    Quarn::RawFile moWriterFile;
    Quarn::Msg moReaderNotifyMessage;
    Quarn::Msg moReleaseNotifyMessage;
    char mszRecordText[LOG_ITEM_TEXT_SIZE];
    char mszRecordDetails[LOG_HEADER_TEXT_SIZE];
    LogHeader moReaderHeader;
    Quarn::BufferedFile moReaderFile;

    boost::mutex moMutex;
    int miRuleSet;
    int miCompression;
    boost::thread* mpoThread;
    boost::shared_ptr<Quarn::SampleCollector> mpoSampleCollector;
    bool mbLeaving;
    Clock::time_point moLeaveDeadline;
    bool mbPaused;
    std::uint64_t mulFileCounter;
    bool mbShutdown;
    bool mbReaderReset;
    int miReaderState;
    int miWriterState;
    boost::condition_variable moReaderCondition;
    boost::condition_variable moWriterCondition;
    QString msFirstFile;
    std::uint64_t mulFirstPosition;
    int miBandwidth;
    Clock::duration mdPace;
    std::uint64_t mulSendExpectedSequence;
    std::uint64_t mulWriterExpectedSequence;
    std::uint64_t mulReaderExpectedSequence;
    // Entries written to the cache whose input acknowledgements wait for the
    // writer file to be synced.
    QList<LogListItem> mtWritten;
    std::uint64_t mulWrittenBytes;
    // A start-of-day error, sent when the writer loop starts: the writer is
    // linked to its dispatcher only after taking stock of the cache.
    bool mbStartOfDayError;
    // The writer could not start a cache: it tries again a second later, with
    // the mutex released meanwhile, rather than at once.
    bool mbWriterStartFailed = false;
    Quarn::XmlList moStartOfDayError;
};

#endif
