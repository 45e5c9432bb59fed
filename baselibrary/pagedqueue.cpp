#include "baselibrary/pagedqueue.h"

#include "baselibrary/buffer.h"
#include "baselibrary/bufferedfile.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"
#include "platform/fileapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Quarn {

namespace {

constexpr unsigned STATE_SIZE = 48;
constexpr unsigned WRITE_STATE_OFFSET = 0;
constexpr unsigned READ_STATE_OFFSET = 24;
constexpr unsigned SIZE_WORD = 4;
constexpr unsigned DATA_HEADER = 8;  // after the size word: type, length
constexpr unsigned NEXT_HEADER = 12; // after the size word: type, page
constexpr unsigned TYPE_DATA = 1;
constexpr unsigned TYPE_NEXT_PAGE = 2;

using Clock = std::chrono::steady_clock;

std::atomic<PagedQueue::StepHookT> gStepHook{nullptr};

// The longest a syncing sender waits for the senders of the last group.
constexpr Clock::duration MAXIMUM_GATHER = std::chrono::milliseconds(2);

void step(PagedQueue::StepE at)
{
    PagedQueue::StepHookT const hook = gStepHook.load();
    if (hook != nullptr)
        hook(at);
}

} // namespace

// The queue's state and files, shared by the handles.
//
// A send writes its record under the send lock and then waits, without it,
// until a sync covers the record (group commit). A group passes two stages,
// each taken by one sender at a time: the sync of the write page for every
// record written before the sync began, then the write and sync of the write
// state of the records whose bytes are on disk. While one group's state is
// synced the next group's page sync may run, but a state is written only
// after the page sync that covers its records has ended. So the state file
// never points past data that is not on disk, a send returns only once its
// record and the state that names it are on disk, and senders that arrive
// together share the syncs. A sender starting a page sync first waits
// briefly for as many records as its predecessor's group held, so that
// senders sending in a loop, which were woken by that group, join the next
// one instead of the one after. A page is
// synced and its successor created (and the directory synced) under the send
// lock before any state names the new page. The receiver sees only records
// whose state is on disk, and syncs its read state before it deletes a page
// it has passed.
//
// The send lock guards the staged write state, the written count and the
// write page file (a shared handle, so that a sync in progress keeps a page
// that a sender has moved past). The sync lock guards the group-commit
// counters, the state of the page-synced records and the syncing and
// gathering flags. The receive lock guards the committed
// write state, the read state, the read page file, the held records and the
// receiver. No lock is taken while another is held, except the receive and
// sync locks taken briefly under the send lock when a send fails. Senders and
// the receiver write their halves of the state file through handles of their
// own.
class PagedQueueImpl {
public:
    struct StateS {
        std::uint64_t muiPage;
        std::uint64_t muiOffset;
        std::uint32_t muiCount;
    };

    PagedQueueImpl();
    PagedQueueImpl(QString const& base, std::uint64_t pageSize, std::uint64_t pollInterval);
    ~PagedQueueImpl();

    PagedQueue::Result send(void const* data, unsigned n);
    PagedQueue::Result send(QList<QByteArray> const& records);
    PagedQueue::Result receive(void*& data, unsigned& n);
    PagedQueue::Result receiveFurther(void*& data, unsigned& n);
    PagedQueue::Result receivePolled(void*& data, unsigned& n);
    PagedQueue::Result release();
    PagedQueue::Result relinquish();
    PagedQueue::Result available(std::uint64_t& count);
    PagedQueue::Result receiver();
    MsgResult pollResult();

    bool isOpen() const { return mbOpen.load(); }

    static QString statePath(QString const& base) { return base + QStringLiteral(".state"); }
    static QString temporaryStatePath(QString const& base) { return base + QStringLiteral(".state.new"); }
    static QString pagePath(QString const& base, std::uint64_t page)
    {
        return base + QStringLiteral(".%1").arg(page, 16, 16, QLatin1Char('0'));
    }
    static void encode(StateS const& state, char* at);
    static StateS decode(char const* at);

private:
    void open(QString const& base);
    // Makes the files of a new queue: page 1, then the state file under a
    // temporary name, synced and renamed.
    bool createFiles(QString const& base);
    // Waits until the write state covering record ticket is on disk, taking
    // its turn at syncing.
    PagedQueue::Result waitDurable(std::uint64_t ticket);
    // Writes one record after those written so far (send lock held); its
    // ticket, to wait for its sync with.
    PagedQueue::Result writeRecord(void const* data, unsigned n, std::uint64_t& ticket);
    // The two stages of a group, each entered with the sync lock held and
    // left with it held again: the page sync of every record written so far,
    // and the write and sync of the state of the records whose bytes are on
    // disk. False when the disk failed.
    bool syncData(std::unique_lock<std::mutex>& sync);
    bool syncState(std::unique_lock<std::mutex>& sync);
    bool recordWaiting() const
    {
        return mtRead.muiPage != mtCommitted.muiPage || mtRead.muiOffset != mtCommitted.muiOffset;
    }
    // The next record; further reads past the records already held and
    // stops before a next-page mark.
    PagedQueue::Result getRecord(std::unique_lock<std::mutex>& lock, bool further = false);
    PagedQueue::Result sendFailed();
    PagedQueue::Result receiveFailed();
    bool writeState(RawFile& file, unsigned offset, StateS const& state);
    bool readExactly(void* data, unsigned n);

    std::atomic<bool> mbOpen;
    std::shared_ptr<MsgPending> mpoReceiver;
    std::uint64_t muiPollInterval;
    PackBuffer moPack;
    UnpackBuffer moUnpack;
    Buffer moRecord;
    QString msBase;
    std::uint64_t muiPageSize;
    StateS mtStaged;
    StateS mtCommitted;
    StateS mtRead;
    RawFile moWriteStateFile;
    RawFile moReadStateFile;
    std::shared_ptr<RawFile> mpoWriteFile;
    BufferedFile moReadFile;
    bool mbHeld;
    // Records held since the last release (all on the read page).
    std::uint32_t muiHeld = 0;
    std::mutex moSendLock;
    mutable std::mutex moReceiveLock;
    std::condition_variable moCondition;
    Clock::time_point mtDeadline;
    // Group commit: records written (send lock); under the sync lock, the
    // records whose senders are waiting, the records whose bytes are on disk
    // with the state that covers them, the records on disk with their state,
    // the size and page-sync time of the last group, and whether a sender is
    // syncing a page or the state.
    std::uint64_t mulWritten;
    std::uint64_t mulArrived;
    std::uint64_t mulDataDurable;
    StateS mtDataState;
    std::uint64_t mulDurable;
    std::uint64_t mulLastGroup;
    Clock::duration mtLastSync;
    bool mbSyncingData;
    bool mbSyncingState;
    bool mbGathering;
    std::mutex moSyncLock;
    // Signalled when a stage ends (and on failure); moArrived when a record
    // arrives while a sender gathers a group.
    std::condition_variable moSynced;
    std::condition_variable moArrived;
};

PagedQueueImpl::PagedQueueImpl()
    : mbOpen(false), muiPollInterval(0), muiPageSize(0), mtStaged{1, 0, 0}, mtCommitted{1, 0, 0},
      mtRead{1, 0, 0}, mpoWriteFile(std::make_shared<RawFile>()), moReadFile(32768), mbHeld(false),
      mtDeadline(Clock::now()), mulWritten(0), mulArrived(0), mulDataDurable(0),
      mtDataState{1, 0, 0}, mulDurable(0), mulLastGroup(0), mtLastSync(Clock::duration::zero()),
      mbSyncingData(false), mbSyncingState(false), mbGathering(false)
{
}

PagedQueueImpl::PagedQueueImpl(QString const& base, std::uint64_t pageSize, std::uint64_t pollInterval)
    : mbOpen(false), muiPollInterval(pollInterval), msBase(base), muiPageSize(pageSize), mtStaged{1, 0, 0},
      mtCommitted{1, 0, 0}, mtRead{1, 0, 0}, mpoWriteFile(std::make_shared<RawFile>()), moReadFile(65536),
      mbHeld(false), mulWritten(0), mulArrived(0), mulDataDurable(0),
      mtDataState{1, 0, 0}, mulDurable(0), mulLastGroup(0), mtLastSync(Clock::duration::zero()),
      mbSyncingData(false), mbSyncingState(false), mbGathering(false)
{
    QTRACE_IN(eTracePagedQueue, << base << pageSize << pollInterval);
    open(base);
    mtDeadline = Clock::now();
    QTRACE_OUT(eTracePagedQueue, << isOpen());
}

PagedQueueImpl::~PagedQueueImpl() = default;

void PagedQueueImpl::encode(StateS const& state, char* at)
{
    qToLittleEndian<quint64>(state.muiPage, at);
    qToLittleEndian<quint64>(state.muiOffset, at + 8);
    qToLittleEndian<quint32>(state.muiCount, at + 16);
    qToLittleEndian<quint32>(0, at + 20);
}

PagedQueueImpl::StateS PagedQueueImpl::decode(char const* at)
{
    return StateS{qFromLittleEndian<quint64>(at), qFromLittleEndian<quint64>(at + 8),
                  qFromLittleEndian<quint32>(at + 16)};
}

bool PagedQueueImpl::writeState(RawFile& file, unsigned offset, StateS const& state)
{
    char bytes[24];
    encode(state, bytes);
    Extent const out(bytes, sizeof bytes);
    return file.setPosition(offset, RawFile::eStart) && file.write(out);
}

bool PagedQueueImpl::createFiles(QString const& base)
{
    QString const state = statePath(base);
    QString const temporary = temporaryStatePath(base);
    QString const page = pagePath(base, 1);
    unsigned error = 0;
    if (QFileInfo::exists(temporary) && !Platform::deleteFile(temporary, error)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to delete" << temporary << TraceErrorCode(error));
        return false;
    }
    step(PagedQueue::eStepCreatePage);
    RawFile pageFile;
    if (!pageFile.create(page, RawFile::eReadWrite)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to create data file" << page
                                             << TraceErrorCode(pageFile.lastError()));
        return false;
    }
    if (!pageFile.truncate(0, false) || !Platform::syncDirectoryOf(page, error)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to truncate write file" << page);
        return false;
    }
    step(PagedQueue::eStepCreateState);
    RawFile stateFile;
    if (!stateFile.create(temporary, RawFile::eReadWrite) || !stateFile.truncate(0, false)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to initialize state file" << temporary
                                             << TraceErrorCode(stateFile.lastError()));
        return false;
    }
    step(PagedQueue::eStepWriteState);
    char bytes[STATE_SIZE];
    StateS const first{1, 0, 0};
    encode(first, bytes + WRITE_STATE_OFFSET);
    encode(first, bytes + READ_STATE_OFFSET);
    Extent const out(bytes, STATE_SIZE);
    if (!stateFile.write(out) || out.available() != 0) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to initialize state file" << temporary
                                             << TraceErrorCode(stateFile.lastError()));
        return false;
    }
    step(PagedQueue::eStepSyncState);
    if (!stateFile.sync() || !stateFile.close()) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to initialize state file" << temporary);
        return false;
    }
    step(PagedQueue::eStepRenameState);
    if (!QFile::rename(temporary, state)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to initialize state file" << state);
        return false;
    }
    step(PagedQueue::eStepSyncDirectory);
    if (!Platform::syncDirectoryOf(state, error)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to initialize state file" << state << TraceErrorCode(error));
        return false;
    }
    return true;
}

void PagedQueueImpl::open(QString const& base)
{
    QString const state = statePath(base);
    bool fresh = !QFileInfo::exists(state);
    if (!fresh) {
        if (!moWriteStateFile.open(state, RawFile::eReadWrite)) {
            QTRACE(eTracePagedQueue, TraceDebug, << "Failed to open state file" << state
                                                << TraceErrorCode(moWriteStateFile.lastError()));
            return;
        }
        if (moWriteStateFile.size() < STATE_SIZE) {
            // A state file cut short while the queue was first made, beside
            // an empty first page: no record was ever sent, so the queue is
            // made anew.
            QFileInfo const first(pagePath(base, 1));
            if ((!first.exists() || first.size() == 0) && !QFileInfo::exists(pagePath(base, 2))) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Short state file of an unused queue, made anew" << state);
                moWriteStateFile.close();
                unsigned error = 0;
                if (!Platform::deleteFile(state, error)) {
                    QTRACE(eTracePagedQueue, TraceAlways, << "Failed to delete" << state << TraceErrorCode(error));
                    return;
                }
                fresh = true;
            } else {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read file states" << state);
                return;
            }
        }
    }
    if (fresh) {
        QTRACE(eTracePagedQueue, TraceDebug, << "Opening new file channel" << base);
        if (!createFiles(base))
            return;
        if (!moWriteStateFile.open(state, RawFile::eReadWrite)) {
            QTRACE(eTracePagedQueue, TraceDebug, << "Failed to open state file" << state
                                                << TraceErrorCode(moWriteStateFile.lastError()));
            return;
        }
    } else {
        QTRACE(eTracePagedQueue, TraceDebug, << "Opening existing file channel" << base);
    }
    char bytes[STATE_SIZE];
    Extent in(bytes, STATE_SIZE);
    if (!moWriteStateFile.read(in) || in.available() != 0) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read file states" << state);
        return;
    }
    mtCommitted = decode(bytes + WRITE_STATE_OFFSET);
    mtRead = decode(bytes + READ_STATE_OFFSET);
    if (mtRead.muiPage > mtCommitted.muiPage
        || (mtRead.muiPage == mtCommitted.muiPage && mtRead.muiOffset > mtCommitted.muiOffset)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read file states" << state << "read beyond write");
        return;
    }
    RawFile& writeFile = *mpoWriteFile;
    QString const page = pagePath(base, mtCommitted.muiPage);
    if (!writeFile.open(page, RawFile::eReadWrite)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to open write file" << page
                                             << TraceErrorCode(writeFile.lastError()));
        return;
    }
    if (!writeFile.setPosition(static_cast<std::int64_t>(mtCommitted.muiOffset), RawFile::eStart)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to position write file" << page);
        return;
    }
    // Whatever a sender wrote after its last committed state goes.
    if (!writeFile.truncate(mtCommitted.muiOffset, false)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to truncate write file" << page);
        return;
    }
    mtStaged = mtCommitted;
    if (!moReadStateFile.open(state, RawFile::eReadWrite)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to open state file" << state
                                             << TraceErrorCode(moReadStateFile.lastError()));
        return;
    }
    QString const readPage = pagePath(base, mtRead.muiPage);
    if (!moReadFile.open(readPage, RawFile::eReadOnly)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to open receive data file" << readPage
                                             << TraceErrorCode(moReadFile.lastError()));
        return;
    }
    if (!moReadFile.setPosition(static_cast<std::int64_t>(mtRead.muiOffset), RawFile::eStart)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to position receive data file" << readPage);
        return;
    }
    mbOpen = true;
}

PagedQueue::Result PagedQueueImpl::sendFailed()
{
    mbOpen = false;
    {
        std::lock_guard<std::mutex> guard(moReceiveLock);
        moCondition.notify_all();
    }
    std::lock_guard<std::mutex> guard(moSyncLock);
    moSynced.notify_all();
    moArrived.notify_all();
    return PagedQueue::eSendError;
}

PagedQueue::Result PagedQueueImpl::send(void const* data, unsigned n)
{
    if (!isOpen())
        return PagedQueue::eDown;
    if (n == 0) {
        // The receiver could never take it back.
        QTRACE(eTracePagedQueue, TraceAlways, << "Refused zero length record" << msBase);
        return PagedQueue::eInvalidArgument;
    }
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> sendGuard(moSendLock);
        if (!isOpen())
            return PagedQueue::eDown;
        PagedQueue::Result const written = writeRecord(data, n, ticket);
        if (written != PagedQueue::eOk)
            return written;
    }
    return waitDurable(ticket);
}

PagedQueue::Result PagedQueueImpl::send(QList<QByteArray> const& records)
{
    if (!isOpen())
        return PagedQueue::eDown;
    for (QByteArray const& record : records) {
        if (record.isEmpty()) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Refused a list with a zero length record" << msBase);
            return PagedQueue::eInvalidArgument;
        }
    }
    if (records.isEmpty())
        return PagedQueue::eOk;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> sendGuard(moSendLock);
        if (!isOpen())
            return PagedQueue::eDown;
        for (QByteArray const& record : records) {
            PagedQueue::Result const written =
                writeRecord(record.constData(), static_cast<unsigned>(record.size()), ticket);
            if (written != PagedQueue::eOk)
                return written;
        }
    }
    return waitDurable(ticket);
}

PagedQueue::Result PagedQueueImpl::writeRecord(void const* data, unsigned n, std::uint64_t& ticket)
{
    {
        RawFile& file = *mpoWriteFile;
        moPack.reset();
        moPack.append(TYPE_DATA);
        moPack.append(n);
        Extent const headerOut = moPack.extent();
        step(PagedQueue::eStepSendHeader);
        if (!file.write(headerOut)) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Failed to write record size" << file.path()
                                                 << TraceErrorCode(file.lastError()));
            return sendFailed();
        }
        step(PagedQueue::eStepSendData);
        Extent const dataOut(data, n);
        if (!file.write(dataOut)) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Failed to write" << n << "byte record" << file.path()
                                                 << TraceErrorCode(file.lastError()));
            return sendFailed();
        }
        StateS staged = mtStaged;
        staged.muiCount += 1;
        staged.muiOffset += headerOut.size() + std::uint64_t(n);
        if (staged.muiOffset >= muiPageSize) {
            moPack.reset();
            moPack.append(TYPE_NEXT_PAGE);
            moPack.append(static_cast<unsigned long long>(staged.muiPage + 1));
            Extent const nextOut = moPack.extent();
            step(PagedQueue::eStepSendNextPage);
            if (!file.write(nextOut)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to write next file record" << file.path()
                                                     << TraceErrorCode(file.lastError()));
                return sendFailed();
            }
            // The page is whole on disk before any state names its successor.
            step(PagedQueue::eStepSyncData);
            if (!file.sync())
                return sendFailed();
            QString const page = pagePath(msBase, staged.muiPage + 1);
            step(PagedQueue::eStepSendNewPage);
            auto next = std::make_shared<RawFile>();
            if (!next->create(page, RawFile::eReadWrite)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to open next file" << page
                                                     << TraceErrorCode(next->lastError()));
                return sendFailed();
            }
            unsigned error = 0;
            if (!next->truncate(0, false) || !Platform::syncDirectoryOf(page, error)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to truncate new data file" << page);
                return sendFailed();
            }
            mpoWriteFile = next;
            staged = StateS{staged.muiPage + 1, 0, staged.muiCount};
        }
        mtStaged = staged;
        ticket = ++mulWritten;
    }
    return PagedQueue::eOk;
}

PagedQueue::Result PagedQueueImpl::waitDurable(std::uint64_t ticket)
{
    std::unique_lock<std::mutex> sync(moSyncLock);
    if (ticket > mulArrived) {
        mulArrived = ticket;
        // Only a sender gathering a group waits for arrivals; the senders
        // waiting for their syncs sleep on.
        if (mbGathering)
            moArrived.notify_one();
    }
    for (;;) {
        if (mulDurable >= ticket)
            return PagedQueue::eOk;
        if (!isOpen())
            return PagedQueue::eSendError;
        bool done = true;
        if (mulDataDurable >= ticket) {
            if (mbSyncingState) {
                moSynced.wait(sync);
                continue;
            }
            done = syncState(sync);
        } else {
            if (mbSyncingData) {
                moSynced.wait(sync);
                continue;
            }
            done = syncData(sync);
        }
        if (!done) {
            sync.unlock();
            return sendFailed();
        }
    }
}

bool PagedQueueImpl::syncData(std::unique_lock<std::mutex>& sync)
{
    // The senders of the last group, which are writing their next records
    // now, get a moment to join this one: a fraction of the last sync's
    // time, never long.
    mbSyncingData = true;
    mbGathering = true;
    if (mulLastGroup > 1) {
        Clock::time_point const until = Clock::now() + std::min<Clock::duration>(mtLastSync / 4, MAXIMUM_GATHER);
        moArrived.wait_until(sync, until, [this] { return mulArrived - mulDataDurable >= mulLastGroup || !isOpen(); });
    }
    mbGathering = false;
    sync.unlock();
    Clock::time_point const began = Clock::now();
    std::uint64_t target = 0;
    StateS state{};
    std::shared_ptr<RawFile> page;
    {
        std::lock_guard<std::mutex> sendGuard(moSendLock);
        target = mulWritten;
        state = mtStaged;
        page = mpoWriteFile;
    }
    // The records' bytes reach the disk before the state that names them.
    step(PagedQueue::eStepSyncData);
    bool const synced = page->sync();
    if (!synced)
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to sync write page" << page->path()
                                             << TraceErrorCode(page->lastError()));
    page.reset();
    sync.lock();
    mbSyncingData = false;
    if (synced && target > mulDataDurable) {
        mulLastGroup = target - mulDataDurable;
        mulDataDurable = target;
        mtDataState = state;
        mtLastSync = Clock::now() - began;
    }
    moSynced.notify_all();
    return synced;
}

bool PagedQueueImpl::syncState(std::unique_lock<std::mutex>& sync)
{
    mbSyncingState = true;
    std::uint64_t const target = mulDataDurable;
    StateS const state = mtDataState;
    sync.unlock();
    step(PagedQueue::eStepSendState);
    bool written = writeState(moWriteStateFile, WRITE_STATE_OFFSET, state);
    if (written) {
        step(PagedQueue::eStepSyncWriteState);
        written = moWriteStateFile.sync();
    }
    if (!written) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to update write state" << msBase
                                             << TraceErrorCode(moWriteStateFile.lastError()));
    } else {
        std::lock_guard<std::mutex> receiveGuard(moReceiveLock);
        bool const wake = state.muiPage != mtCommitted.muiPage || !recordWaiting();
        mtCommitted = state;
        if (wake)
            moCondition.notify_all();
    }
    sync.lock();
    mbSyncingState = false;
    if (written)
        mulDurable = target;
    moSynced.notify_all();
    return written;
}

PagedQueue::Result PagedQueueImpl::receiveFailed()
{
    mbOpen = false;
    return PagedQueue::eReceiveError;
}

bool PagedQueueImpl::readExactly(void* data, unsigned n)
{
    Extent in(data, n);
    return moReadFile.read(in) && in.available() == 0;
}

PagedQueue::Result PagedQueueImpl::getRecord(std::unique_lock<std::mutex>& lock, bool further)
{
    for (;;) {
        if (!isOpen())
            return PagedQueue::eDown;
        if (further) {
            // The held records all lie on the read page, before the position.
            bool const waiting = mtRead.muiPage != mtCommitted.muiPage ||
                                 moReadFile.getPosition() != mtCommitted.muiOffset;
            if (!waiting)
                return PagedQueue::eEndOfData;
        } else if (muiPollInterval != 0) {
            moCondition.wait_until(lock, mtDeadline, [this] { return recordWaiting() || !isOpen(); });
            if (!isOpen())
                return PagedQueue::eDown;
            if (!recordWaiting()) {
                if (Clock::now() < mtDeadline)
                    continue;
                mtDeadline = Clock::now() + std::chrono::milliseconds(muiPollInterval);
                if (mpoReceiver && static_cast<bool>(*mpoReceiver))
                    return PagedQueue::eMessagePending;
                continue;
            }
        } else if (!recordWaiting()) {
            QTRACE(eTracePagedQueue, TraceDebug, << "Not polling and at end of data");
            return PagedQueue::eEndOfData;
        }

        std::uint64_t const start = moReadFile.getPosition();
        char sizeWord[SIZE_WORD];
        if (!readExactly(sizeWord, SIZE_WORD)) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read record size" << moReadFile.path());
            return receiveFailed();
        }
        std::uint32_t const headerSize = qFromLittleEndian<quint32>(sizeWord);
        if (headerSize != DATA_HEADER && headerSize != NEXT_HEADER) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Invalid record size" << headerSize << moReadFile.path());
            return receiveFailed();
        }
        char header[NEXT_HEADER];
        if (!readExactly(header, headerSize)) {
            QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read record header" << moReadFile.path());
            return receiveFailed();
        }
        moUnpack.fromRawData(Extent(header, headerSize));
        std::uint32_t const type = moUnpack.takeUint32();
        if (type == TYPE_DATA && headerSize == DATA_HEADER) {
            std::uint32_t const length = moUnpack.takeUint32();
            if (length == 0) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Invalid zero length record" << moReadFile.path());
                return receiveFailed();
            }
            // The record must lie within what senders committed.
            std::uint64_t const end = moReadFile.getPosition() + length;
            bool const fits = mtRead.muiPage == mtCommitted.muiPage ? end <= mtCommitted.muiOffset
                                                                     : end <= moReadFile.size();
            if (!fits) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Invalid record length" << length << moReadFile.path());
                return receiveFailed();
            }
            moRecord.size(length);
            if (!readExactly(moRecord.data(), length)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to read" << length << "byte record"
                                                     << moReadFile.path());
                return receiveFailed();
            }
            mbHeld = true;
            ++muiHeld;
            return PagedQueue::eOk;
        }
        if (type == TYPE_NEXT_PAGE && headerSize == NEXT_HEADER && further) {
            // Passing the mark would let the held records' page go.
            if (!moReadFile.setPosition(static_cast<std::int64_t>(start), RawFile::eStart))
                return receiveFailed();
            return PagedQueue::eTryAgain;
        }
        if (type == TYPE_NEXT_PAGE && headerSize == NEXT_HEADER) {
            std::uint64_t const next = moUnpack.takeUint64();
            if (next != mtRead.muiPage + 1 || next > mtCommitted.muiPage) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Invalid next page" << next << moReadFile.path());
                return receiveFailed();
            }
            QString const finished = moReadFile.path();
            QString const page = pagePath(msBase, next);
            if (!moReadFile.open(page, RawFile::eReadOnly)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to open next file" << page << "for reading"
                                                     << TraceErrorCode(moReadFile.lastError()));
                return receiveFailed();
            }
            if (!moReadFile.setPosition(0, RawFile::eStart)) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to position next file" << page << "for reading");
                return receiveFailed();
            }
            StateS const read{next, 0, mtRead.muiCount};
            // The state that no longer names the page is on disk before the
            // page goes.
            if (!writeState(moReadStateFile, READ_STATE_OFFSET, read) || !moReadStateFile.sync()) {
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to update read position" << msBase
                                                     << TraceErrorCode(moReadStateFile.lastError()));
                return receiveFailed();
            }
            mtRead = read;
            step(PagedQueue::eStepDeletePage);
            unsigned error = 0;
            if (!Platform::deleteFile(finished, error))
                QTRACE(eTracePagedQueue, TraceAlways, << "Failed to delete" << finished << TraceErrorCode(error));
            continue;
        }
        QTRACE(eTracePagedQueue, TraceAlways, << "Invalid record type" << type << moReadFile.path());
        return receiveFailed();
    }
}

PagedQueue::Result PagedQueueImpl::receive(void*& data, unsigned& n)
{
    if (!isOpen())
        return PagedQueue::eDown;
    std::unique_lock<std::mutex> lock(moReceiveLock);
    if (mbHeld)
        return PagedQueue::eInvalidRequest;
    PagedQueue::Result const result = getRecord(lock);
    if (result == PagedQueue::eOk) {
        data = moRecord.data();
        n = moRecord.size();
    }
    return result;
}

PagedQueue::Result PagedQueueImpl::receiveFurther(void*& data, unsigned& n)
{
    if (!isOpen())
        return PagedQueue::eDown;
    std::unique_lock<std::mutex> lock(moReceiveLock);
    if (!mbHeld)
        return PagedQueue::eInvalidRequest;
    PagedQueue::Result const result = getRecord(lock, true);
    if (result == PagedQueue::eOk) {
        data = moRecord.data();
        n = moRecord.size();
    }
    return result;
}

PagedQueue::Result PagedQueueImpl::receivePolled(void*& data, unsigned& n)
{
    if (!isOpen())
        return PagedQueue::eDown;
    for (;;) {
        PagedQueue::Result const result = receive(data, n);
        if (result == PagedQueue::eOk)
            return result;
        if (result == PagedQueue::eEndOfData)
            continue;
        if (result == PagedQueue::eMessagePending) {
            std::shared_ptr<MsgPending> handler;
            {
                std::lock_guard<std::mutex> guard(moReceiveLock);
                handler = mpoReceiver;
            }
            if (handler && handler->handle())
                continue;
            QTRACE(eTracePagedQueue, TraceAlways, << "handleMessage returned error"
                                                 << (handler ? handler->lastError() : eMsgResultUnknown));
            return result;
        }
        QTRACE(eTracePagedQueue, TraceAlways, << "receive returned error" << result);
        return result;
    }
}

PagedQueue::Result PagedQueueImpl::release()
{
    if (!isOpen())
        return PagedQueue::eDown;
    std::lock_guard<std::mutex> guard(moReceiveLock);
    if (!mbHeld)
        return PagedQueue::eInvalidRequest;
    StateS const read{mtRead.muiPage, moReadFile.getPosition(), mtRead.muiCount + muiHeld};
    if (!writeState(moReadStateFile, READ_STATE_OFFSET, read)) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed to update read position" << msBase
                                             << TraceErrorCode(moReadStateFile.lastError()));
        return receiveFailed();
    }
    mtRead = read;
    mbHeld = false;
    muiHeld = 0;
    moRecord.size(0);
    return PagedQueue::eOk;
}

PagedQueue::Result PagedQueueImpl::relinquish()
{
    if (!isOpen())
        return PagedQueue::eDown;
    std::lock_guard<std::mutex> guard(moReceiveLock);
    if (!mbHeld)
        return PagedQueue::eInvalidRequest;
    mbHeld = false;
    muiHeld = 0;
    moReadFile.setPosition(static_cast<std::int64_t>(mtRead.muiOffset), RawFile::eStart);
    moRecord.size(0);
    return PagedQueue::eOk;
}

PagedQueue::Result PagedQueueImpl::available(std::uint64_t& count)
{
    if (!isOpen())
        return PagedQueue::eDown;
    std::lock_guard<std::mutex> guard(moReceiveLock);
    count = static_cast<std::uint32_t>(mtCommitted.muiCount - mtRead.muiCount);
    return recordWaiting() ? PagedQueue::eOk : PagedQueue::eEndOfData;
}

PagedQueue::Result PagedQueueImpl::receiver()
{
    std::lock_guard<std::mutex> guard(moReceiveLock);
    if (mpoReceiver)
        return PagedQueue::eInvalidRequest;
    // Binds to the messaging of the thread that first waits with it.
    mpoReceiver = std::make_shared<MsgPending>();
    return PagedQueue::eOk;
}

MsgResult PagedQueueImpl::pollResult()
{
    std::lock_guard<std::mutex> guard(moReceiveLock);
    return mpoReceiver ? mpoReceiver->lastError() : eMsgResultUnknown;
}

// ---------------------------------------------------------------------------

PagedQueue::PagedQueue() : mpoImpl(std::make_shared<PagedQueueImpl>()) {}

PagedQueue::PagedQueue(QString const& base, std::uint64_t pageSize, std::uint64_t pollInterval)
    : mpoImpl(std::make_shared<PagedQueueImpl>(base, pageSize, pollInterval))
{
}

PagedQueue::PagedQueue(PagedQueue const& other) = default;
PagedQueue& PagedQueue::operator=(PagedQueue const& other) = default;
PagedQueue::~PagedQueue() = default;

PagedQueue::operator bool() const
{
    return mpoImpl->isOpen();
}

PagedQueue::Result PagedQueue::send(Extent const& record)
{
    Result const result = mpoImpl->send(record.data(), record.size());
    if (result == eOk)
        record.available(0);
    return result;
}

PagedQueue::Result PagedQueue::send(void const* data, unsigned n)
{
    return mpoImpl->send(data, n);
}

PagedQueue::Result PagedQueue::send(QList<QByteArray> const& records)
{
    return mpoImpl->send(records);
}

PagedQueue::Result PagedQueue::receive(Extent& record)
{
    void* data = nullptr;
    unsigned n = 0;
    Result const result = mpoImpl->receive(data, n);
    if (result == eOk)
        record = Extent(data, n);
    return result;
}

PagedQueue::Result PagedQueue::receive(void*& data, unsigned& n)
{
    return mpoImpl->receive(data, n);
}

PagedQueue::Result PagedQueue::receivePolled(Extent& record)
{
    void* data = nullptr;
    unsigned n = 0;
    Result const result = mpoImpl->receivePolled(data, n);
    if (result == eOk)
        record = Extent(data, n);
    return result;
}

PagedQueue::Result PagedQueue::receivePolled(void*& data, unsigned& n)
{
    return mpoImpl->receivePolled(data, n);
}

PagedQueue::Result PagedQueue::receiveFurther(void*& data, unsigned& n)
{
    return mpoImpl->receiveFurther(data, n);
}

PagedQueue::Result PagedQueue::release()
{
    return mpoImpl->release();
}

PagedQueue::Result PagedQueue::relinquish()
{
    return mpoImpl->relinquish();
}

PagedQueue::Result PagedQueue::available(std::uint64_t& count) const
{
    return mpoImpl->available(count);
}

PagedQueue::Result PagedQueue::receiver()
{
    return mpoImpl->receiver();
}

MsgResult PagedQueue::pollResult() const
{
    return mpoImpl->pollResult();
}

void PagedQueue::setStepHook(StepHookT hook)
{
    gStepHook.store(hook);
}

void PagedQueue::discard(QString const& base)
{
    if (base.isEmpty())
        return;
    QString const temporary = PagedQueueImpl::temporaryStatePath(base);
    unsigned error = 0;
    if (QFileInfo::exists(temporary))
        Platform::deleteFile(temporary, error);
    QString const state = PagedQueueImpl::statePath(base);
    RawFile stateFile;
    if (!stateFile.open(state, RawFile::eReadWrite))
        return;
    stateFile.deleteOnClose();
    char bytes[STATE_SIZE];
    Extent in(bytes, STATE_SIZE);
    if (!stateFile.read(in) || in.available() != 0) {
        QTRACE(eTracePagedQueue, TraceAlways, << "Failed get to write state" << state);
        return;
    }
    PagedQueueImpl::StateS const write = PagedQueueImpl::decode(bytes + WRITE_STATE_OFFSET);
    PagedQueueImpl::StateS const read = PagedQueueImpl::decode(bytes + READ_STATE_OFFSET);
    // The page files are found by listing, so a damaged state cannot make
    // this loop over numbers that name no file.
    QFileInfo const info(base);
    QString const prefix = info.fileName() + QLatin1Char('.');
    QDir const directory = info.absoluteDir();
    for (QString const& name : directory.entryList({prefix + QLatin1Char('*')}, QDir::Files)) {
        QString const suffix = name.mid(prefix.size());
        bool ok = false;
        std::uint64_t const page = suffix.size() == 16 ? suffix.toULongLong(&ok, 16) : 0;
        if (!ok || page < read.muiPage || page > write.muiPage)
            continue;
        QString const path = directory.filePath(name);
        RawFile pageFile;
        if (pageFile.open(path, RawFile::eReadWrite)) {
            pageFile.deleteOnClose();
            pageFile.close();
        }
    }
}

Trace& operator<<(Trace& trace, PagedQueue::Result result)
{
    static char const* const names[] = {"eOk",           "eSendError",       "eReceiveError", "eInvalidArgument",
                                        "eMessagePending", "eDown",          "eInvalidRequest", "eInternalError",
                                        "eTryAgain",     "eEndOfData"};
    unsigned const index = static_cast<unsigned>(result);
    if (index < sizeof names / sizeof names[0])
        trace << names[index];
    return trace;
}

} // namespace Quarn
