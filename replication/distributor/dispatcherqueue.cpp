// The operations of DispatcherInfo that the controller and the dispatcher
// thread call: queueing, the send loop, acknowledgements, pausing, leaving
// the disk cache, the messages to the dispatcher and the shared settings.

#include "replication/distributor/diskcache.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/samplecollector.h"
#include "baselibrary/trace.h"
#include "platform/fileapi.h"

#define QUEUE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

// The stream type of a dispatcher to another node's distributor.
constexpr int REMOTE_STREAM = 1;

} // namespace

void DispatcherInfo::setDispatcherAddress() { setDispatcherAddress(Quarn::Context::address()); }

void DispatcherInfo::setDispatcherAddress(Quarn::MsgAddress const& address)
{
    Lock lock(moMutex);
    moDispatcherAddress = address;
}

void DispatcherInfo::prepareWakeMessage()
{
    Lock lock(moMutex);
    QUEUE_TRACE(TraceNormal, << "The dispatcher address is" << moDispatcherAddress);
    moWakeMessage = Quarn::Msg(moDispatcherAddress, QStringLiteral("ControllerGotLogs"), Quarn::XmlList());
}

void DispatcherInfo::sendHeld(QString const& name, Quarn::XmlList const& body)
{
    Quarn::Msg(moDispatcherAddress, name, body).send();
}

void DispatcherInfo::send(QString const& name) { send(name, Quarn::XmlList()); }

void DispatcherInfo::send(QString const& name, Quarn::XmlList const& body)
{
    Quarn::MsgAddress address;
    {
        Lock lock(moMutex);
        address = moDispatcherAddress;
    }
    Quarn::Msg(address, name, body).send();
}

void DispatcherInfo::forward(Quarn::Msg const& message) { send(message.name(), message.body()); }

bool DispatcherInfo::isFromDispatcher(Quarn::Msg const& message)
{
    Lock lock(moMutex);
    return message.source() == moDispatcherAddress;
}

void DispatcherInfo::add(DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    bool tooBig = false;
    bool const first = moList.add(tooBig, entry, rules);
    if (tooBig) {
        QUEUE_TRACE(TraceNormal, << "add with too big memory cache at" << Quarn::hex << entry->sequence());
        startDiskCache();
        return;
    }
    if (!first)
        return;
    Lock lock(moMutex);
    QUEUE_TRACE(TraceVerbose, << "added first entry to multi list");
    if (miWriterState == eStopped) {
        QUEUE_TRACE(TraceVerbose, << "send controller got logs");
        if (moWakeMessage.isValid())
            moWakeMessage.sendOnce();
    } else if (miWriterState == eRunning) {
        moWriterCondition.notify_all();
    }
}

void DispatcherInfo::wakeup()
{
    QUEUE_TRACE(TraceDebug, << "In:wakeup");
    Lock lock(moMutex);
    if (miWriterState == eStopped) {
        if (moWakeMessage.isValid())
            moWakeMessage.sendOnce();
    } else if (miWriterState == eRunning) {
        moWriterCondition.notify_all();
    }
}

void DispatcherInfo::startDiskCache()
{
    Lock lock(moMutex);
    if (miWriterState != eStopped)
        return;
    QUEUE_TRACE(TraceNormal, << "Start disk cache");
    changeWriterStateHeld(eStarting);
}

bool DispatcherInfo::keepsPaceHeld()
{
    return miStreamType != REMOTE_STREAM && miWriterState == eStopped && !mbPaused && !mbShutdown &&
           moList.keepsPace(Clock::now(), mdPace);
}

bool DispatcherInfo::keepsPace()
{
    Lock lock(moMutex);
    return keepsPaceHeld();
}

bool DispatcherInfo::holdsJournal()
{
    // The controller asks before each journal entry: a queue below its
    // limit, the common case, answers under the queue's own locks alone,
    // without waiting for a send loop that holds the mutex.
    if (!moList.atMemoryLimit())
        return false;
    Lock lock(moMutex);
    return keepsPaceHeld() && moList.atMemoryLimit();
}

void DispatcherInfo::setPace(Clock::duration pace)
{
    Lock lock(moMutex);
    mdPace = pace;
}

bool DispatcherInfo::sendEntries(Quarn::Datachannel& channel)
{
    {
        Lock lock(moMutex);
        if (mbShutdown)
            return false;
        if (mbInSendLoop) {
            QUEUE_TRACE(TraceNormal, << "Already processing logs");
            return true;
        }
        mbInSendLoop = true;
    }
    bool failed = false;
    Lock lock(moMutex);
    while (!mbShutdown && mbInSendLoop && !mbPaused) {
        LogListItem item;
        DispatcherLogList::NextE next = moList.nextSend(item, moReaderCondition);
        if (next == DispatcherLogList::eNextNone) {
            lock.unlock();
            channel.flushPolled();
            lock.lock();
            next = moList.nextSend(item, moReaderCondition);
        }
        if (next == DispatcherLogList::eNextNone) {
            mbInSendLoop = false;
            break;
        }
        if (next == DispatcherLogList::eNextSkip)
            continue;
        int const streamType = miStreamType;
        lock.unlock();
        std::uint64_t const sequence = item.mpoEntry->sequence();
        if (sequence != mulSendExpectedSequence)
            QUEUE_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << sequence << "expected" << Quarn::hex
                                     << mulSendExpectedSequence);
        mulSendExpectedSequence = sequence + 1;
        LogRecord const* record = item.mpoEntry->logEntry().record();
        QUEUE_TRACE(TraceVerbose, << "Send entry for source" << item.mpoEntry->source().fullName()
                                  << (record != nullptr ? record->ruleSet : 0u));
        moSendHeader.setType(LogHeader::eLogTypeEntry);
        moSendHeader.setPolicyIds(item.mtRules);
        moSendHeader.setSourceMachine(streamType == REMOTE_STREAM
                                          ? Quarn::HashedString(item.mpoEntry->source().fullName())
                                          : Quarn::HashedString());
        bool const sent = item.mpoEntry->logEntry().send(channel, moSendHeader);
        lock.lock();
        if (!sent) {
            QUEUE_TRACE(TraceAlways, << "Failed to send log entry");
            mbInSendLoop = false;
            failed = true;
            break;
        }
        moList.sent();
        mpoSampleCollector->addSample(static_cast<qint64>(item.mpoEntry->size()) * 8);
    }
    mbInSendLoop = false;
    return !failed && !mbShutdown;
}

void DispatcherInfo::setPaused(bool paused)
{
    Lock lock(moMutex);
    mbPaused = paused;
    if (paused)
        moWriterCondition.notify_all();
}

bool DispatcherInfo::isPaused()
{
    Lock lock(moMutex);
    return mbPaused;
}

void DispatcherInfo::forceDiskCache()
{
    Lock lock(moMutex);
    mbReaderReset = true;
    mbPaused = true;
    if (miWriterState == eStopped)
        changeWriterStateHeld(eStarting);
    else
        moReaderCondition.notify_all();
}

MemoryAckList::AckE DispatcherInfo::ack(unsigned policy, Quarn::MachineName const& source, std::uint64_t sequence)
{
    MemoryAckList::AckE done = MemoryAckList::eAckNone;
    {
        Lock lock(moMutex);
        done = moList.ack(sequence, source, policy);
    }
    QString path;
    while (nextDeletableCacheFile(path)) {
        QUEUE_TRACE(TraceNormal, << "Delete cache file" << path);
        unsigned error = 0;
        if (!Quarn::Platform::deleteFile(path, error))
            QUEUE_TRACE(TraceAlways, << "Failed to remove cache file" << path << Quarn::TraceErrorCode(error));
    }
    return done;
}

void DispatcherInfo::ackAll()
{
    {
        Lock lock(moMutex);
        moList.ackAll();
    }
    QString path;
    while (nextDeletableCacheFile(path)) {
        QUEUE_TRACE(TraceNormal, << "Delete cache file" << path);
        unsigned error = 0;
        if (!Quarn::Platform::deleteFile(path, error))
            QUEUE_TRACE(TraceAlways, << "Failed to remove cache file" << path << Quarn::TraceErrorCode(error));
    }
}

bool DispatcherInfo::nextDeletableCacheFile(QString& path)
{
    Lock lock(moMutex);
    if (miWriterState != eRunning)
        return false;
    if (!mbReaderReset && moList.fileAllAcked(path))
        return true;
    if (!mbPaused)
        tryLeaveDiskCache();
    return false;
}

void DispatcherInfo::tryLeaveDiskCache()
{
    DispatcherLogList::LeaveE const leave = moList.canLeaveDiskCache();
    if (mbLeaving) {
        if (leave == DispatcherLogList::eLeaveNow) {
            QUEUE_TRACE(TraceNormal, << "Leaving disk cache mode");
            changeWriterStateHeld(eStopping);
        }
        return;
    }
    switch (leave) {
    case DispatcherLogList::eLeaveAfterAcks:
        QUEUE_TRACE(TraceNormal, << "Try to come out of disk cache mode");
        moLeaveDeadline = Clock::now() + std::chrono::seconds(LEAVE_WAIT_SECONDS);
        mbLeaving = true;
        moReaderCondition.notify_all();
        moWriterCondition.notify_all();
        break;
    case DispatcherLogList::eLeaveNow:
        QUEUE_TRACE(TraceNormal, << "Leaving disk cache mode");
        changeWriterStateHeld(eStopping);
        break;
    case DispatcherLogList::eLeaveNo:
        break;
    }
}

void DispatcherInfo::checkLeaveDiskCache()
{
    Lock lock(moMutex);
    if (miWriterState == eRunning)
        tryLeaveDiskCache();
}

int DispatcherInfo::compression()
{
    Lock lock(moMutex);
    return miCompression;
}

void DispatcherInfo::setCompression(int compression)
{
    Lock lock(moMutex);
    miCompression = compression;
}

int DispatcherInfo::bandwidth()
{
    Lock lock(moMutex);
    return miBandwidth;
}

void DispatcherInfo::setBandwidth(int bandwidth)
{
    Lock lock(moMutex);
    miBandwidth = bandwidth;
}

boost::thread* DispatcherInfo::thread()
{
    Lock lock(moMutex);
    return mpoThread;
}

void DispatcherInfo::setThread(boost::thread* thread)
{
    Lock lock(moMutex);
    mpoThread = thread;
}

QString DispatcherInfo::schedule()
{
    Lock lock(moMutex);
    return msSchedule;
}

void DispatcherInfo::setSchedule(QString const& schedule)
{
    Lock lock(moMutex);
    msSchedule = schedule;
}

int DispatcherInfo::ruleSet()
{
    Lock lock(moMutex);
    return miRuleSet;
}

void DispatcherInfo::setRuleSet(int ruleSet)
{
    Lock lock(moMutex);
    miRuleSet = ruleSet;
}

std::uint64_t DispatcherInfo::queuedBytes(bool& inDiskCache)
{
    Lock lock(moMutex);
    return moList.totalBytes(inDiskCache);
}

boost::shared_ptr<Quarn::SampleCollector> DispatcherInfo::sampleCollector()
{
    Lock lock(moMutex);
    return mpoSampleCollector;
}

void DispatcherInfo::display()
{
    Lock lock(moMutex);
    moList.display();
}
