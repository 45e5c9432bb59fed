/*
 * Runs a dispatcher's disk cache from the writer's side, as a state machine that moves queued log
 * entries into cache files and later winds the cache down. The thread body links up and enters
 * runWriter, which holds moMutex and acts on miWriterState in a loop, while changeWriterStateHeld
 * checks and makes the moves between states. The writer also steers the reader through
 * miReaderState: it starts the reader after the first file is synced and takes the cache down
 * after the reader has stopped. Entries written but not yet released sit in mtWritten, which
 * syncWritten empties in batches.
 */
#include "replication/distributor/diskcachewriter.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <algorithm>

#define WRITER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

DiskCacheWriter::DiskCacheWriter(Quarn::ThreadComms const& dispatcherComms, QString const& name,
                                 boost::shared_ptr<DispatcherInfo> const& info)
    : moControllerComms(dispatcherComms), moComms(name), mpInfo(info)
{
    // The copied link is renamed after the writer, and run puts that name into its release notice
    // as the cookie.
    moControllerComms.name(name);
}

void DiskCacheWriter::operator()()
{
    Quarn::Context context(Quarn::Context::eContextMonitored, 1, moComms.name());
    if (!context) {
        // Failure is reported on the writer's own link, since the dispatcher is waiting in
        // startCacheThreads for this thread to become ready.
        moComms.failed();
        return;
    }
    run();
}

void DiskCacheWriter::run()
{
    WRITER_TRACE(TraceNormal, << "Connect back to controller for acks");
    if (moControllerComms.connect(Quarn::Log::eProxyThroughParent)) {
        // The notice is built from the controller link and stored before runWriter starts, because
        // release sends it when written entries are let go.
        Quarn::Msg released(moControllerComms.address(), QStringLiteral("CollectorGotLogs"), Quarn::XmlList());
        released.setCookie(moControllerComms.name());
        mpInfo->setReleaseNotifyMessage(released);
        mpInfo->initCache();
        WRITER_TRACE(TraceNormal, << "Connect back to parent now we are up");
        if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
            mpInfo->runWriter();
            moComms.disconnect();
        }
        moControllerComms.disconnect();
    }
    WRITER_TRACE(TraceNormal, << "Disk cache writer process exiting");
}

QString DispatcherInfo::stateName(int state)
{
    switch (state) {
    case eStopped:
        return QStringLiteral("eStopped");
    case eStarting:
        return QStringLiteral("eStarting");
    case eRunning:
        return QStringLiteral("eRunning");
    case eStopping:
        return QStringLiteral("eStopping");
    case eAborting:
        return QStringLiteral("eAborting");
    default:
        // An unknown value is shown as its number, so that a trace of a bad state still tells what
        // was found.
        return QString::number(state);
    }
}

void DispatcherInfo::changeWriterState(int request)
{
    Lock lock(moMutex);
    changeWriterStateHeld(request);
}

void DispatcherInfo::changeWriterStateHeld(int request)
{
    // After shut-down the state stays as it is; waiters are woken so that runWriter sees
    // mbShutdown and leaves its loop.
    if (mbShutdown) {
        moWriterCondition.notify_all();
        return;
    }
    int const state = miWriterState;
    auto wrong = [state] { WRITER_TRACE(TraceAlways, << "Should not get here" << stateName(state)); };
    switch (request) {
    case eStopped:
        // Only a wind-down can end in eStopped; from other states the request is ignored without a
        // trace.
        if (state != eStopping && state != eAborting)
            return;
        WRITER_TRACE(TraceNormal, << "Stopping disk cache at" << Quarn::hex << mulWriterExpectedSequence);
        mulWriterExpectedSequence = 0;
        // A cache that failed to start is not bounced straight back: the
        // stopped writer tries again after its pause.
        if (!mbWriterStartFailed && (mbPaused || moList.startDiskCache())) {
            WRITER_TRACE(TraceNormal, << "Bouncing disk cache, dispatcher paused");
            moList.startMoveToFile();
            miWriterState = eStarting;
        } else {
            miWriterState = eStopped;
        }
        // Sent on a bounce too, so the dispatcher hears that this cache has ended even when
        // miWriterState is already eStarting for the next one.
        sendHeld(QStringLiteral("DiskCacheStopping"), Quarn::XmlList());
        return;
    case eStarting:
        if (state != eStopped) {
            wrong();
            return;
        }
        moList.startMoveToFile();
        miWriterState = eStarting;
        moWriterCondition.notify_all();
        return;
    case eRunning:
        // Asking again for the running state does nothing, so DiskCacheStarting goes out once per
        // start.
        if (state == eRunning)
            return;
        if (state != eStarting) {
            wrong();
            return;
        }
        miWriterState = eRunning;
        moWriterCondition.notify_all();
        sendHeld(QStringLiteral("DiskCacheStarting"), Quarn::XmlList());
        return;
    case eStopping:
        if (state != eRunning && state != eStopping) {
            wrong();
            return;
        }
        miWriterState = eStopping;
        // A leave that is still counting down is void once the wind-down begins.
        mbLeaving = false;
        moWriterCondition.notify_all();
        return;
    case eAborting:
        if (state == eStopped)
            return;
        miWriterState = eAborting;
        mbLeaving = false;
        moWriterCondition.notify_all();
        return;
    default:
        wrong();
    }
}

void DispatcherInfo::runWriter()
{
    // The mutex is held for the whole loop and given up only in the condition waits and where a
    // step unlocks it, so miWriterState may have changed after such a call.
    Lock lock(moMutex);
    if (mbStartOfDayError) {
        mbStartOfDayError = false;
        sendHeld(QStringLiteral("DiskCacheError"), moStartOfDayError);
    }
    while (!mbShutdown) {
        switch (miWriterState) {
        case eStopped:
            // After a failed start the pause is one second, or less if the condition is notified.
            // Clearing the flag lets the next round start the cache if mbPaused is still set.
            if (mbPaused && mbWriterStartFailed) {
                moWriterCondition.timed_wait(lock, boost::posix_time::seconds(1));
                mbWriterStartFailed = false;
            } else if (mbPaused) {
                changeWriterStateHeld(eStarting);
            } else {
                moWriterCondition.wait(lock);
            }
            break;
        case eStarting:
            writerStarting(lock);
            break;
        case eRunning:
            writerRunning(lock);
            break;
        case eStopping:
            writerLeaving(false);
            // writerLeaving may already have moved the state on; the wait is only for a reader
            // that is still winding down.
            if (miWriterState == eStopping && !mbShutdown && miReaderState >= eStopping)
                moWriterCondition.wait(lock);
            break;
        case eAborting:
            writerLeaving(true);
            if (miWriterState == eAborting && !mbShutdown && miReaderState >= eStopping)
                moWriterCondition.wait(lock);
            break;
        default:
            moWriterCondition.wait(lock);
        }
    }
    // What was written stays for the next run: synced before its inputs go.
    if (!mtWritten.isEmpty())
        syncWritten(lock);
    closeWriterFile();
}

void DispatcherInfo::writerStarting(Lock& lock)
{
    // A start takes several rounds: with the reader stopped the first file is made and filled,
    // then the reader is asked to start, and later rounds wait until it runs before the writer
    // does.
    switch (miReaderState) {
    case eStopped: {
        bool ok = true;
        deleteCacheFiles();
        if (!openNextCacheFile()) {
            WRITER_TRACE(TraceAlways, << "Failed to do create initial cache file");
            ok = false;
        }
        // mtWritten collects the entries that these moves write, so a failure part of the way
        // through can still release them.
        if (ok && !moList.moveAckPendingToFile(mulWriterExpectedSequence, moWriterFile, mtWritten)) {
            WRITER_TRACE(TraceAlways, << "Failed to do initial move of logs to file");
            ok = false;
        }
        if (ok) {
            // The reader starts after the entries that only wait for acks.
            mulFirstPosition = moWriterFile.size();
            msFirstFile = moWriterFile.path();
            WRITER_TRACE(TraceNormal, << "Have read all entries that only need acking");
            if (!moList.moveUnsentToFile(mulWriterExpectedSequence, moWriterFile, mtWritten)) {
                WRITER_TRACE(TraceAlways, << "Failed to move unsent logs to file");
                ok = false;
            }
        }
        // The first moves are synced before their inputs are released.
        ok = ok && syncWritten(lock);
        // syncWritten gives up the mutex, so the state may have moved on meanwhile; then the
        // reader is not started and runWriter acts on the new state.
        if (ok && miWriterState == eStarting) {
            setReaderStateHeld(eStarting);
        } else if (!ok) {
            reportCacheErrorHeld();
            releaseWritten();
            mbWriterStartFailed = true;
            changeWriterStateHeld(eAborting);
        }
        break;
    }
    case eStarting:
        moWriterCondition.wait(lock);
        break;
    case eRunning:
        changeWriterStateHeld(eRunning);
        break;
    default:
        changeWriterStateHeld(eAborting);
    }
}

void DispatcherInfo::writerRunning(Lock& lock)
{
    if (mbLeaving) {
        // The deadline is on the monotonic clock: a change of the system
        // time neither cuts the wait short nor stretches it.
        Clock::time_point const now = Clock::now();
        if (now < moLeaveDeadline) {
            // The cast rounds down, so 1 is added: 0.4 ms left would give a wait of 0 and spin,
            // and gives 1 instead. The cap of LEAVE_CHECK_MILLISECONDS makes the test below come
            // round regularly.
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(moLeaveDeadline - now).count() + 1;
            moWriterCondition.timed_wait(
                lock, boost::posix_time::milliseconds(std::min<long long>(left, LEAVE_CHECK_MILLISECONDS)));
        }
        // Nothing is written or sent while a leave waits for acknowledgements,
        // so once the entries queued meanwhile pass the leave mark the cache
        // cannot be left before the deadline: the attempt ends then, rather
        // than holding the whole stream back for the rest of it.
        bool const hopeless = moList.canLeaveDiskCache() == DispatcherLogList::eLeaveNo;
        // State and flag are asked again because the wait gave up the mutex. Clearing mbLeaving
        // makes the next round write again.
        if ((hopeless || Clock::now() >= moLeaveDeadline) && miWriterState == eRunning && mbLeaving) {
            WRITER_TRACE(TraceNormal, << "Failed to leave disk cache mode");
            mbLeaving = false;
        }
        return;
    }
    LogListItem item;
    switch (moList.nextFile(item)) {
    case DispatcherLogList::eNextNone:
        // Nothing more to write now: what was written is synced first.
        if (!mtWritten.isEmpty()) {
            // The sync gives up the mutex, and a notify sent meanwhile would be missed. So the
            // round ends here, and nextFile is asked again before the writer sleeps.
            if (!syncWritten(lock)) {
                reportCacheErrorHeld();
                changeWriterStateHeld(eAborting);
            }
        } else {
            moWriterCondition.wait(lock);
        }
        return;
    case DispatcherLogList::eNextSkip:
        // Giving up the mutex for a moment lets other threads in during a long run of skipped
        // entries.
        lock.unlock();
        lock.lock();
        return;
    case DispatcherLogList::eNextSend:
        break;
    }
    // Listed before the write, so that an entry whose write fails is still released by
    // releaseWritten.
    mtWritten.append(item);
    mulWrittenBytes += item.mpoEntry->size();
    lock.unlock();
    // A gap is traced but the entry is written all the same: after sequence 0x10 the writer
    // expects 0x11, and on getting 0x14 it notes the gap and expects 0x15 next.
    if (item.mpoEntry->sequence() != mulWriterExpectedSequence)
        WRITER_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << item.mpoEntry->sequence() << "expected"
                                  << Quarn::hex << mulWriterExpectedSequence);
    mulWriterExpectedSequence = item.mpoEntry->sequence() + 1;
    moCacheHeader.setType(LogHeader::eLogTypeEntry);
    moCacheHeader.setPolicyIds(item.mtRules);
    moCacheHeader.setSourceMachine(Quarn::HashedString(item.mpoEntry->source().fullName()));
    bool const written = moWriterFile && item.mpoEntry->logEntry().writeToFile(moWriterFile, moCacheHeader);
    lock.lock();
    if (!written) {
        WRITER_TRACE(TraceAlways, << "Failed to write log entry to file" << moWriterFile.path());
        reportCacheErrorHeld();
        releaseWritten();
        changeWriterStateHeld(eAborting);
        return;
    }
    // The state may have changed during the unlocked write. The entry is then not counted as sent
    // to file, and the wind-down releases it from mtWritten.
    if (miWriterState != eRunning)
        return;
    moList.sentToFile(moCacheHeader.totalSize(), moReaderCondition);
    // A batch is closed by its count or its bytes, whichever limit is reached first. On failure
    // releaseWritten is not needed, since syncWritten has released the batch itself.
    if (mtWritten.size() >= SYNC_BATCH_ENTRIES || mulWrittenBytes >= SYNC_BATCH_BYTES) {
        if (!syncWritten(lock)) {
            reportCacheErrorHeld();
            changeWriterStateHeld(eAborting);
            return;
        }
    }
    // Tested after the write, so a file can end past mulMaxFileSize. The state is asked again
    // because a batch sync may have given up the mutex.
    if (moWriterFile.size() <= mulMaxFileSize || miWriterState != eRunning)
        return;
    WRITER_TRACE(TraceNormal, << "Current cache file" << moWriterFile.path() << "reached max size");
    if (moList.fileCount() < MAX_CACHE_FILES) {
        // Records before a continuation are synced with it.
        if (!syncWritten(lock) || !openNextCacheFile()) {
            WRITER_TRACE(TraceAlways, << "Failed to get next write cache file");
            reportCacheErrorHeld();
            releaseWritten();
            changeWriterStateHeld(eAborting);
        }
        return;
    }
    WRITER_TRACE(TraceAlways, << "Cache reached max size, abort");
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(QStringLiteral("Replication"), eLogLevelFailure, Quarn::Log::Attributes())
            << "Disk Cache overflow from node %1m to node %2m" << item.mpoEntry->source() << moNode;
        log->sendMessage();
    }
    reportCacheErrorHeld();
    releaseWritten();
    changeWriterStateHeld(eAborting);
}

bool DispatcherInfo::syncWritten(Lock& lock)
{
    // Needs the mutex held and returns with it held, but gives it up during the sync so that a
    // slow disk does not block other threads. The batch is swapped out first and is released even
    // if the sync failed; writerStarting and writerRunning treat false as a cache error.
    QList<LogListItem> batch;
    batch.swap(mtWritten);
    mulWrittenBytes = 0;
    lock.unlock();
    bool const synced = moWriterFile && moWriterFile.sync();
    if (!synced)
        WRITER_TRACE(TraceAlways, << "Failed to sync cache file" << moWriterFile.path()
                                  << Quarn::TraceErrorCode(moWriterFile.lastError()));
    lock.lock();
    release(batch);
    return synced;
}

void DispatcherInfo::releaseWritten()
{
    release(mtWritten);
    mulWrittenBytes = 0;
}

void DispatcherInfo::release(QList<LogListItem>& written)
{
    if (written.isEmpty())
        return;
    DispatcherLogList::releaseWritten(written);
    // The controller is told after the release, so that the pass it is woken for finds the entries
    // already let go.
    if (moReleaseNotifyMessage.isValid())
        moReleaseNotifyMessage.sendOnce();
}

void DispatcherInfo::setReleaseNotifyMessage(Quarn::Msg const& message)
{
    Lock lock(moMutex);
    moReleaseNotifyMessage = message;
}

void DispatcherInfo::writerLeaving(bool abort)
{
    // Leaving: every cached entry was acknowledged; aborting: they are
    // dropped and reported. Either way their inputs are released.
    releaseWritten();
    // The cache can be taken down only once the reader has stopped. Until then the reader is asked
    // to wind down, and runWriter calls this again after a wait.
    switch (miReaderState) {
    case eStopped:
        closeWriterFile();
        deleteCacheFiles();
        if (abort)
            moList.abandonDiskCache();
        else
            moList.leaveDiskCache();
        changeWriterStateHeld(eStopped);
        break;
    case eStarting:
        if (mbShutdown)
            return;
        setReaderStateHeld(eAborting);
        break;
    case eRunning:
        if (mbShutdown)
            return;
        setReaderStateHeld(abort ? eAborting : eStopping);
        break;
    default:
        break;
    }
}
