/*
 * Runs a dispatcher's cache reader thread, which turns records in the cache files back into queue
 * entries. The thread links to its parent, then stays in runReader, a state machine over
 * miReaderState that does one step per pass and sleeps on moReaderCondition when there is nothing
 * to do. While running, each pass reads one record and queues it, or moves to the file a
 * continuation record names. Errors lead through eAborting, which draws the writer into aborting
 * as well, and end in eStopped. moMutex is held throughout except while waiting and during file
 * reads in readerReadNext.
 */
#include "replication/distributor/diskcachereader.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QFileInfo>

#include <boost/make_shared.hpp>

#define READER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

DiskCacheReader::DiskCacheReader(QString const& name, boost::shared_ptr<DispatcherInfo> const& info)
    : moComms(name), mpInfo(info)
{
}

// Without a context the thread ends here, and the reader loop never starts.
void DiskCacheReader::operator()()
{
    Quarn::Context context(Quarn::Context::eContextMonitored, 1, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    run();
}

void DiskCacheReader::run()
{
    READER_TRACE(TraceNormal, << "Connect back to parent now we are up");
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        // Set before the loop starts, so that the first entries queued can already be announced to
        // the dispatcher. The link is dropped only once runReader has returned at shut-down.
        mpInfo->setReaderNotifyAddress(moComms.address());
        mpInfo->runReader();
        moComms.disconnect();
    }
    READER_TRACE(TraceNormal, << "Disk cache reader process exiting");
}

void DispatcherInfo::setReaderState(int state)
{
    Lock lock(moMutex);
    setReaderStateHeld(state);
}

// For callers that already hold moMutex; boost::mutex is not recursive, so they cannot go through
// setReaderState.
void DispatcherInfo::setReaderStateHeld(int state)
{
    // The state is frozen once shut-down has begun, so a step that finishes late cannot change it
    // any more.
    if (mbShutdown)
        return;
    miReaderState = state;
    moReaderCondition.notify_all();
}

// Every step is entered with the mutex held and returns with it held. A state set by one step,
// such as eAborting after a failed open, is acted on in the next pass.
void DispatcherInfo::runReader()
{
    Lock lock(moMutex);
    for (;;) {
        // Only two situations sleep: stopped, or running with neither a reset nor data pending.
        // The other states have work to do at once. The condition is tested again after every
        // wake-up, since notifications may be spurious or meant for another change.
        while (!mbShutdown &&
               (miReaderState == eStopped ||
                (miReaderState == eRunning && !mbReaderReset && !moList.readerDataAvailable())))
            moReaderCondition.wait(lock);
        if (mbShutdown)
            break;
        switch (miReaderState) {
        case eStarting:
            readerOpenFirst();
            break;
        case eRunning:
            if (mbReaderReset)
                readerReset();
            else
                readerReadNext(lock);
            break;
        case eStopping:
            readerStop();
            break;
        case eAborting:
            readerAbort();
            break;
        default:
            break;
        }
    }
    // Shut-down leaves the loop without passing through readerStop, so a file may still be open.
    if (moReaderFile)
        moReaderFile.close();
}

void DispatcherInfo::readerOpenFirst()
{
    // Names the file to the queue before opening it, because a file the reader is in is exempt
    // from deletion.
    moList.readerFileName(msFirstFile);
    if (moReaderFile)
        moReaderFile.close();
    // Reading starts at mulFirstPosition and not necessarily at the beginning, so a failed seek
    // counts as a failure just like a failed open.
    if (moReaderFile.open(msFirstFile, Quarn::RawFile::eReadOnlySequential) &&
        moReaderFile.setPosition(static_cast<std::int64_t>(mulFirstPosition), Quarn::RawFile::eStart)) {
        READER_TRACE(TraceNormal, << "Start reading" << msFirstFile << "from" << mulFirstPosition);
        setReaderStateHeld(eRunning);
    } else {
        READER_TRACE(TraceAlways, << "Failed to open first cache file" << msFirstFile);
        reportCacheErrorHeld();
        setReaderStateHeld(eAborting);
    }
    // Woken on success and failure alike, as the reader's state has changed either way.
    moWriterCondition.notify_all();
}

// Starts over at the beginning of the queue's first file; unlike readerOpenFirst it does not seek.
// The reader state stays eRunning unless the open fails.
void DispatcherInfo::readerReset()
{
    // Cleared first, otherwise the loop would choose the reset again in each pass and never read a
    // record.
    mbReaderReset = false;
    if (moReaderFile)
        moReaderFile.close();
    QString const path = moList.firstFile();
    READER_TRACE(TraceNormal, << "Reset the reader cache file" << path);
    if (!moReaderFile.open(path, Quarn::RawFile::eReadOnlySequential)) {
        READER_TRACE(TraceAlways, << "Failed to open first cache file" << path);
        readerError();
    }
}

// Has three outcomes: false for an unreadable record, true with continued and next set at the end
// of a file, or true with entry filled. It runs with moMutex released, so it must not touch the
// queue or the shared states.
bool DispatcherInfo::readRecord(DisLogEntryPtr& entry, bool& continued, QString& next)
{
    continued = false;
    if (!moReaderHeader.receive(moReaderFile)) {
        READER_TRACE(TraceAlways, << "Failed to read log header from cache");
        return false;
    }
    if (moReaderHeader.type() == LogHeader::eLogTypeContinuation) {
        continued = true;
        // The file named, in this cache's own directory: a cache taken over
        // from a directory of another name holds the names it was written
        // under, and a reader never leaves its directory.
        next = moDirectory.absoluteFilePath(QFileInfo(moReaderHeader.nextFile()).fileName());
        return true;
    }
    // The body is sized only once the file is known to hold all of it.
    std::uint64_t const position = moReaderFile.getPosition();
    // Asked anew for every record, since the writer may still be appending to this file.
    std::uint64_t const size = moReaderFile.size();
    unsigned const bodySize = moReaderHeader.bodySize();
    // The order matters with unsigned values: position is compared first so that size - position
    // cannot wrap. With a size of 1000 and a position of 980, a body of 20 bytes passes and one of
    // 21 is refused.
    if (position > size || bodySize > size - position) {
        READER_TRACE(TraceAlways, << "Failed to make log from message: a body of" << bodySize << "bytes at"
                                  << static_cast<unsigned long long>(position) << "passes the end of"
                                  << moReaderFile.path());
        return false;
    }
    Quarn::Buffer body(bodySize);
    if (bodySize > 0 && moReaderFile.read(body.data(), bodySize) != bodySize) {
        READER_TRACE(TraceAlways, << "Failed to make log from message");
        return false;
    }
    entry = boost::make_shared<DisLogEntry>(Quarn::MachineName(moReaderHeader.sourceMachine().string()));
    Quarn::Extent cursor(body.data(), bodySize);
    // Emptied so that no text of the previous record remains if this one fills in none.
    mszRecordText[0] = 0;
    mszRecordDetails[0] = 0;
    // The body must be used up exactly; bytes left over count as a damaged record just like a
    // failed decode.
    bool const made = entry->logEntry().receive(cursor, mszRecordText, mszRecordDetails) && cursor.available() == 0;
    // The record lets go of the text buffers, which the next read reuses.
    if (made)
        entry->logEntry().reindex(nullptr, nullptr);
    if (!made) {
        READER_TRACE(TraceAlways, << "Failed to make log from message");
        entry.reset();
        return false;
    }
    // Traced from the buffer, because the entry no longer refers to its text after reindex.
    READER_TRACE(TraceVerbose, << "Process Cached Log Message:" << mszRecordText);
    return true;
}

// Reads without the mutex so that the dispatcher and writer are not held up by the disk. Whatever
// was true before the unlock must therefore be checked again afterwards.
void DispatcherInfo::readerReadNext(Lock& lock)
{
    DisLogEntryPtr entry;
    bool continued = false;
    QString next;
    lock.unlock();
    bool ok = readRecord(entry, continued, next);
    if (ok && continued) {
        READER_TRACE(TraceNormal, << "Change to next cache file" << next);
        // Closed before the queue learns the new name, since from then on the old file no longer
        // counts as the reader's and may be deleted. The new name is given before the open, so the
        // next file is already protected.
        moReaderFile.close();
        lock.lock();
        moList.readerFileName(next);
        lock.unlock();
        if (!moReaderFile.open(next, Quarn::RawFile::eReadOnlySequential)) {
            READER_TRACE(TraceAlways, << "Failed to open continuation cache file" << next);
            ok = false;
        }
    }
    lock.lock();
    if (!ok) {
        readerError();
        return;
    }
    // A change of file yields no entry. The loop then decides afresh whether data is available
    // before reading from the new file.
    if (!entry)
        return;
    // The reader may have been stopped, or the writer may have begun to leave or abort, during the
    // read; the entry is then dropped instead of being queued.
    if (miReaderState != eRunning || (miWriterState != eStarting && miWriterState != eRunning)) {
        READER_TRACE(TraceNormal, << "Can't add to reader queue in reader state" << stateName(miReaderState)
                                  << "or writer state" << stateName(miWriterState));
        return;
    }
    // A gap is only traced and the expectation follows what was read: expecting 41 and getting 45
    // queues the entry and expects 46 next.
    if (entry->sequence() != mulReaderExpectedSequence)
        READER_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << entry->sequence() << "expected"
                                  << Quarn::hex << mulReaderExpectedSequence);
    mulReaderExpectedSequence = entry->sequence() + 1;
    // The entry is queued first in any case; the notice goes out only if the queue asks for it and
    // a notify message has been set up.
    if (moList.addToReaderQueue(entry, moReaderHeader) && moReaderNotifyMessage.isValid())
        moReaderNotifyMessage.sendOnce();
}

void DispatcherInfo::readerStop()
{
    READER_TRACE(TraceNormal, << "Stopping reader at" << Quarn::hex << mulReaderExpectedSequence);
    mulReaderExpectedSequence = 0;
    if (moReaderFile)
        moReaderFile.close();
    setReaderStateHeld(eStopped);
    moWriterCondition.notify_all();
}

// Leaves the file open and the writer alone; the loop's next pass runs readerAbort, which deals
// with both.
void DispatcherInfo::readerError()
{
    reportCacheErrorHeld();
    setReaderStateHeld(eAborting);
    moReaderCondition.notify_all();
}

void DispatcherInfo::readerAbort()
{
    READER_TRACE(TraceNormal, << "Writer in state" << stateName(miWriterState) << "change to"
                              << "eAborting");
    if (mbShutdown) {
        moWriterCondition.notify_all();
        return;
    }
    // Relies on the numeric order of the states: 2 to 5 become eAborting, while eStopped is left
    // alone, as such a writer has no cache to abandon. Clearing mbLeaving cancels a leave still in
    // progress.
    if (miWriterState >= eStarting && miWriterState <= eAborting) {
        mbLeaving = false;
        miWriterState = eAborting;
        moWriterCondition.notify_all();
    }
    // Ends the abort in the same pass: the file is closed and the reader goes to eStopped, where
    // the loop sleeps until it is started again.
    readerStop();
}
