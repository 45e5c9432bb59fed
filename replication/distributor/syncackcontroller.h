#ifndef REPLICATION_DISTRIBUTOR_SYNCACKCONTROLLER_H
#define REPLICATION_DISTRIBUTOR_SYNCACKCONTROLLER_H

#include "baselibrary/msg.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>

class ChannelCollector;

// Decides when a synchronous record is acknowledged to the capture driver:
// once its destinations have acknowledged it, at the latest at the first
// "SyncHaertbeat" tick after it is older than the maximum delay, or at once
// while the controller has fallen back to asynchronous acknowledgement.
//
// mqAckMap is the sample of the latest records announced, by sequence number.
// Kept true between calls: muiExpectedAcks is the number of records in the
// sample whose destinations have not acknowledged them, and muiSampleTimeouts
// the number of records in the sample marked timed out; both change only
// with the records in the sample. The mode falls back once more than
// FALL_BACK_TIMEOUTS time-outs are in the sample and returns once fewer than
// RETURN_TIMEOUTS remain. The sample is pruned to SAMPLE_SIZE records from
// its oldest end, over every record acknowledged or timed out; a record
// neither acknowledged nor yet timed out stops the pruning.
//
// Everything runs on the thread that built it (the controller's): no lock.
// What it reaches outside itself (clock, timer, driver acknowledgement,
// system log, node statistics) goes through Hooks, whose empty members take
// the process's own services.
class SyncAckController {
public:
    static constexpr int SAMPLE_SIZE = 1000;
    static constexpr std::uint32_t FALL_BACK_TIMEOUTS = 50;
    static constexpr std::uint32_t RETURN_TIMEOUTS = 25;
    static inline QString const HEARTBEAT = QStringLiteral("SyncHaertbeat");
    static inline QString const GONE_ASYNC = QStringLiteral("SyncGoneAsync");
    static inline QString const GONE_ASYNC_VALUE = QStringLiteral("SyncGoneAsyncValue");
    static inline QString const STATISTICS_CONTEXT = QStringLiteral("NodeMetrics");
    static inline QString const STATISTICS_GROUP = QStringLiteral("Stats");
    static inline QString const FALL_BACK_TEXT =
        QStringLiteral("Unable to synchronously replicate, falling back to asynchronous");
    static inline QString const RETURN_TEXT = QStringLiteral("Moving back to synchronous replication");

    struct Hooks {
        // Milliseconds; Quarn::Context::systemTime by default.
        std::function<std::uint64_t()> now;
        // Arms the heartbeat for the period; Quarn::Timer by default.
        std::function<void(unsigned int)> armTimer;
        // Acknowledges a record to the driver; the collector's by default.
        std::function<void(std::uint64_t)> sendAck;
        // A system-log entry (category "Replication", warning level).
        std::function<void(QString const&)> systemLog;
        // "SyncGoneAsync" to the node statistics.
        std::function<void(bool)> reportGoneAsync;
    };

    SyncAckController();
    explicit SyncAckController(Hooks hooks);
    ~SyncAckController();
    SyncAckController(SyncAckController const&) = delete;
    SyncAckController& operator=(SyncAckController const&) = delete;

    // Called once the synchronous collector is ready, before the first
    // acknowledgement to the driver.
    void setup(ChannelCollector* collector, std::uint32_t maxDelay);
    // A record of the synchronous list is about to be processed.
    void add(std::uint64_t sequence);
    // The record's destinations have acknowledged it, or it needs none.
    void ack(std::uint64_t sequence);
    // The time-out check of one heartbeat tick.
    void heartbeat();

    bool goneAsync() const { return mbGoneAsync; }
    bool timerRunning() const { return mbTimerRunning; }
    int timerPeriod() const { return miTimerPeriod; }
    std::uint32_t maxDelay() const { return muiMaxDelay; }
    std::uint32_t sampleTimeouts() const { return muiSampleTimeouts; }
    int expectedAcks() const { return muiExpectedAcks; }
    int sampleSize() const { return static_cast<int>(mqAckMap.size()); }

private:
    struct AckRecord {
        std::uint64_t mulAdded = 0;
        // 0 until the destinations acknowledge.
        std::uint64_t mulAcked = 0;
        bool mbTimedOut = false;
        bool mbSent = false;
    };

    Quarn::MsgResult onHeartbeat(Quarn::Msg const& message);
    std::uint64_t now() const;
    void armTimer();
    void sendToDriver(std::uint64_t sequence, AckRecord& record);
    void report(bool goneAsync);
    void prune();

    QMap<std::uint64_t, AckRecord> mqAckMap;
    ChannelCollector* mpCollector = nullptr;
    int muiExpectedAcks = 0;
    std::uint32_t muiMaxDelay = 0;
    int miTimerPeriod = 0;
    std::uint32_t muiSampleTimeouts = 0;
    bool mbGoneAsync = false;
    bool mbTimerRunning = false;
    Hooks moHooks;
    Quarn::MsgHandlerPointer mpoHeartbeatHandler;
};

#endif
