#include "replication/distributor/syncackcontroller.h"

#include "replication/distributor/channelcollector.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <boost/make_shared.hpp>

#include <utility>

#define SYNCACK_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const LOG_CATEGORY = QStringLiteral("Replication");

QString hex(std::uint64_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

} // namespace

SyncAckController::SyncAckController() : SyncAckController(Hooks()) {}

SyncAckController::SyncAckController(Hooks hooks) : moHooks(std::move(hooks))
{
    SYNCACK_TRACE(TraceVerbose, << "SyncAckController constructor");
    mpoHeartbeatHandler = boost::make_shared<Quarn::MsgHandlerFunction>(
        [this](Quarn::Msg const& message) { return onHeartbeat(message); });
    Quarn::Msg::addHandler(HEARTBEAT, mpoHeartbeatHandler);
}

SyncAckController::~SyncAckController()
{
    Quarn::Msg::removeHandler(HEARTBEAT, mpoHeartbeatHandler);
}

void SyncAckController::setup(ChannelCollector* collector, std::uint32_t maxDelay)
{
    SYNCACK_TRACE(TraceNormal, << "In:setup" << maxDelay);
    mpCollector = collector;
    muiMaxDelay = maxDelay;
    // A delay below 2 ms would give a period of 0, a timer that fires
    // without pause: tick every millisecond instead.
    miTimerPeriod = static_cast<int>(maxDelay / 2u);
    if (miTimerPeriod < 1)
        miTimerPeriod = 1;
}

void SyncAckController::add(std::uint64_t sequence)
{
    SYNCACK_TRACE(TraceVerbose, << "In:add" << hex(sequence));
    AckRecord record;
    record.mulAdded = now();

    if (muiSampleTimeouts > FALL_BACK_TIMEOUTS) {
        if (!mbGoneAsync) {
            mbGoneAsync = true;
            SYNCACK_TRACE(TraceNormal, << "fallback to async");
            report(true);
        }
        sendToDriver(sequence, record);
    } else if (muiSampleTimeouts >= RETURN_TIMEOUTS) {
        if (mbGoneAsync)
            sendToDriver(sequence, record);
    } else if (mbGoneAsync) {
        mbGoneAsync = false;
        SYNCACK_TRACE(TraceNormal, << "go back to sync");
        report(false);
    }

    SYNCACK_TRACE(TraceVerbose, << "Add" << hex(sequence) << "to map");
    auto const existing = mqAckMap.find(sequence);
    if (existing != mqAckMap.end()) {
        // The replaced record leaves the sample: so do its counts.
        if (existing->mbTimedOut)
            --muiSampleTimeouts;
        if (existing->mulAcked == 0)
            --muiExpectedAcks;
    }
    mqAckMap.insert(sequence, record);
    ++muiExpectedAcks;
    SYNCACK_TRACE(TraceVerbose, << "expected acks now" << muiExpectedAcks);

    if (!mbTimerRunning)
        armTimer();

    SYNCACK_TRACE(TraceVerbose, << "mqAckMap size" << static_cast<long long>(mqAckMap.size()) << "muiSampleTimeouts"
                                << muiSampleTimeouts << "muiExpectedAcks" << muiExpectedAcks);
    prune();
}

void SyncAckController::ack(std::uint64_t sequence)
{
    SYNCACK_TRACE(TraceVerbose, << "In:ack" << hex(sequence));
    auto const found = mqAckMap.find(sequence);
    if (found == mqAckMap.end()) {
        SYNCACK_TRACE(TraceAlways, << "Got an unexpected sync ack" << hex(sequence));
        return;
    }
    AckRecord& record = *found;
    if (record.mulAcked != 0) {
        SYNCACK_TRACE(TraceVerbose, << "have already got an ack for this");
        return;
    }
    if (!record.mbSent)
        sendToDriver(sequence, record);
    record.mulAcked = now();
    // A clock at 0 must not make the record look unacknowledged.
    if (record.mulAcked == 0)
        record.mulAcked = 1;
    --muiExpectedAcks;
    SYNCACK_TRACE(TraceVerbose, << "expected acks now" << muiExpectedAcks);
}

void SyncAckController::heartbeat()
{
    if (muiExpectedAcks <= 0) {
        mbTimerRunning = false;
        return;
    }
    std::uint64_t const current = now();
    int seen = 0;
    for (auto it = mqAckMap.end(); it != mqAckMap.begin() && seen < muiExpectedAcks;) {
        --it;
        AckRecord& record = *it;
        if (record.mulAcked != 0)
            continue;
        ++seen;
        if (current < record.mulAdded || current - record.mulAdded <= muiMaxDelay)
            continue;
        if (!record.mbSent) {
            SYNCACK_TRACE(TraceAlways, << "Sync log" << hex(it.key()) << "timed out" << current << record.mulAdded);
            sendToDriver(it.key(), record);
        }
        if (!record.mbTimedOut) {
            record.mbTimedOut = true;
            ++muiSampleTimeouts;
            SYNCACK_TRACE(TraceVerbose, << "Have" << muiSampleTimeouts << "timeouts in map");
        }
    }
    armTimer();
}

Quarn::MsgResult SyncAckController::onHeartbeat(Quarn::Msg const&)
{
    heartbeat();
    return Quarn::eMsgResultHandled;
}

std::uint64_t SyncAckController::now() const
{
    return moHooks.now ? moHooks.now() : Quarn::Context::systemTime();
}

void SyncAckController::armTimer()
{
    // Before setup the period is still 0: never arm a timer without pause.
    unsigned int const period = miTimerPeriod > 0 ? static_cast<unsigned int>(miTimerPeriod) : 1u;
    if (moHooks.armTimer)
        moHooks.armTimer(period);
    else
        Quarn::Timer::set(HEARTBEAT, period, QString());
    mbTimerRunning = true;
}

void SyncAckController::sendToDriver(std::uint64_t sequence, AckRecord& record)
{
    // A failed acknowledgement is reported by the port's reader; the record
    // counts as sent either way.
    if (moHooks.sendAck)
        moHooks.sendAck(sequence);
    else if (mpCollector != nullptr)
        mpCollector->sendAck(sequence);
    else
        SYNCACK_TRACE(TraceAlways, << "No synchronous collector for the ack of" << hex(sequence));
    record.mbSent = true;
}

void SyncAckController::report(bool goneAsync)
{
    QString const& text = goneAsync ? FALL_BACK_TEXT : RETURN_TEXT;
    if (moHooks.systemLog) {
        moHooks.systemLog(text);
    } else if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(LOG_CATEGORY, eLogLevelWarning, Quarn::Log::Attributes()) << text;
        log->sendMessage();
    }
    if (moHooks.reportGoneAsync) {
        moHooks.reportGoneAsync(goneAsync);
    } else {
        Quarn::Msg message(Quarn::MsgAddress(STATISTICS_CONTEXT, STATISTICS_GROUP), GONE_ASYNC, Quarn::XmlList());
        message.set(GONE_ASYNC_VALUE, goneAsync, Quarn::XmlList::eSetCreate);
        // Flushed at once: a long run of log processing may keep the
        // controller from its message loop.
        if (!message.send(true))
            SYNCACK_TRACE(TraceNormal, << "Failed to send" << GONE_ASYNC << "to" << STATISTICS_CONTEXT);
    }
}

void SyncAckController::prune()
{
    while (mqAckMap.size() > SAMPLE_SIZE) {
        auto const oldest = mqAckMap.begin();
        AckRecord const& record = *oldest;
        // A record still waiting for its destinations leaves the sample only
        // once it has timed out (and so has reached the driver): the sample
        // stays bounded by what arrives within one delay, and a lost
        // destination acknowledgement cannot hold it open for ever.
        if (record.mulAcked == 0 && !record.mbTimedOut) {
            SYNCACK_TRACE(TraceVerbose, << "Still waiting for sync log" << hex(oldest.key())
                                        << "to be acked, can't remove from sample");
            return;
        }
        if (record.mbTimedOut) {
            --muiSampleTimeouts;
            SYNCACK_TRACE(TraceVerbose, << "Have" << muiSampleTimeouts << "timeouts in map");
        }
        if (record.mulAcked == 0) {
            --muiExpectedAcks;
            SYNCACK_TRACE(TraceNormal, << "Sync log" << hex(oldest.key()) << "leaves the sample unacked, expected acks now"
                                       << muiExpectedAcks);
        }
        SYNCACK_TRACE(TraceVerbose, << "Remove" << hex(oldest.key()) << "from map");
        mqAckMap.erase(oldest);
    }
}
