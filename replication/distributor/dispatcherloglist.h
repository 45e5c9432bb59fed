#ifndef REPLICATION_DISTRIBUTOR_DISPATCHERLOGLIST_H
#define REPLICATION_DISTRIBUTOR_DISPATCHERLOGLIST_H

#include "replication/distributor/diskcacheacklist.h"
#include "replication/distributor/loglistitem.h"
#include "replication/distributor/memoryacklist.h"

#include "replication/common/logheader.h"

#include "baselibrary/xmllist.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>

namespace Quarn {
class RawFile;
}

// The queue of one dispatcher. In memory mode entries go from the unsent
// queue to the sender and wait in the memory ack list for their
// acknowledgements; once the bytes held pass the memory limit the dispatcher
// moves to disk-cache mode, where the cache writer takes the unsent entries
// into cache files (tracked by the disk-cache ack list), the reader reads them
// back into the reader queue and the sender takes from there, until the
// reader has caught up and the unsent bytes are at or below the leave mark.
// Every byte count and limit is 64-bit: caches of 4 GiB and more must not
// wrap.
//
// moLockA guards the ack lists, the moment the memory ack list last moved,
// the reader queue, the reader file name and the unread and cache-size
// counters; moLockB the unsent queue, its byte count and the memory-mode
// flag. A is taken before B, and neither is held while a caller waits. The three mode flags are used only by callers that
// hold their DispatcherInfo's mutex (or the cache writer alone at start of
// day).
class DispatcherLogList {
public:
    using Clock = std::chrono::steady_clock;
    enum NextE { eNextNone = 0, eNextSkip = 1, eNextSend = 2 };
    enum LeaveE { eLeaveNo = 0, eLeaveAfterAcks = 1, eLeaveNow = 2 };

    DispatcherLogList(std::uint64_t memoryLimit, std::uint64_t leaveMark, unsigned readerSlots);
    DispatcherLogList(DispatcherLogList const&) = delete;
    DispatcherLogList& operator=(DispatcherLogList const&) = delete;

    bool add(bool& tooBig, DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    // A record found in a cache file at start of day.
    void add(LogHeader const& header);
    NextE nextSend(LogListItem& item, boost::condition_variable& readerCondition);
    void sent();
    // An item handed out to be written still holds its input
    // acknowledgements: the writer releases them once the record is synced.
    NextE nextFile(LogListItem& item);
    void sentToFile(std::uint64_t bytes, boost::condition_variable& readerCondition);
    MemoryAckList::AckE ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule);
    void ackAll();
    std::uint64_t totalBytes(bool& inDiskCache);
    bool startDiskCache();
    // In memory mode, whether what awaits acknowledgement has moved within
    // `pace` of `now` (nothing awaiting moves nothing, and keeps pace).
    bool keepsPace(Clock::time_point now, Clock::duration pace);
    // In memory mode, whether what it holds, sent or not, has reached the
    // memory limit.
    bool atMemoryLimit();
    void startMoveToFile();
    void leaveDiskCache();
    void abandonDiskCache();
    // Both moves append each entry they write (or try to) to `written`,
    // whose input acknowledgements the caller releases once the file is
    // synced.
    bool moveAckPendingToFile(std::uint64_t& expected, Quarn::RawFile& file, QList<LogListItem>& written);
    bool moveUnsentToFile(std::uint64_t& expected, Quarn::RawFile& file, QList<LogListItem>& written);
    // Releases the input acknowledgements of written entries.
    static void releaseWritten(QList<LogListItem>& written);
    void writerFileName(QString const& path);
    void writerFileSize(std::uint64_t size);
    void readerFileName(QString const& path);
    unsigned fileCount();
    bool fileAllAcked(QString& path);
    QString firstFile();
    bool addToReaderQueue(DisLogEntryPtr const& entry, LogHeader const& header);
    bool readerDataAvailable();
    LeaveE canLeaveDiskCache();
    Quarn::XmlList errorBody();
    void display();

    bool inDiskCache() const { return mbInDiskCache; }
    bool writePending() const { return mbWritePending; }
    bool sendInFlight() const { return mbSendInFlight; }
    std::uint64_t unreadBytes();
    std::uint64_t diskCacheSize();
    std::uint64_t unsentBytes();

private:
    using Lock = boost::unique_lock<boost::mutex>;

    void leave(bool clearMemoryAcks);
    // Checks and advances the expected sequence.
    static void checkSequence(std::uint64_t sequence, std::uint64_t& expected);
    // Writes one entry record; adds its length to the cache size. Lock A held.
    bool writeEntry(LogListItem const& item, Quarn::RawFile& file);
    void subtractUnsent(std::uint64_t bytes);

    std::uint64_t const mulMemoryLimit;
    std::uint64_t const mulLeaveMark;
    unsigned const muiReaderSlots;
    bool mbInDiskCache;
    bool mbWritePending;
    bool mbSendInFlight;

    boost::mutex moLockA;
    std::uint64_t mulUnreadBytes;
    std::uint64_t mulDiskCacheSize;
    MemoryAckList moMemoryAcks;
    // When the memory ack list last moved: an acknowledgement took entries
    // off it, or an entry was passed on while none awaited one.
    Clock::time_point mtMemoryAcksMoved;
    DiskCacheAckList moDiskCacheAcks;
    QList<LogListItem> mtReaderQueue;
    LogHeader moCacheHeader;
    QString msReaderFile;

    boost::mutex moLockB;
    QList<LogListItem> mtUnsent;
    std::uint64_t mulUnsentBytes;
    bool mbMemoryMode;
};

#endif
