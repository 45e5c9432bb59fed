#ifndef QUARN_RESTARTSCHEDULE_H
#define QUARN_RESTARTSCHEDULE_H

#include <chrono>
#include <optional>

namespace Quarn {

// When a service that ended is started again, by whoever keeps it running (the
// hub for its start-of-day services, a service for the programs it started).
// A service that ran for the whole restart interval since it was last
// started again (or was never started again) is started again at once. One
// that ends sooner waits, from that last start, the interval, doubled for
// each further such end in a row; the fifth such end in a row gives it up.
// An end while a start is already due changes nothing.
//
// The interval is the suite's one setting ("Service Restart Seconds" of
// hub.cfg, a minute unless set), so every service kept running follows the
// same rules. Not locked: each owner keeps its schedules on one thread.
class RestartSchedule {
public:
    using Clock = std::chrono::steady_clock;

    enum DecisionE {
        eStartNow = 0,   // start it again now
        eStartLater = 1, // start it again at due()
        eAlreadyDue = 2, // a start is due already; nothing changes
        eGiveUp = 3      // too many quick ends in a row: not started again
    };

    static constexpr unsigned DEFAULT_SECONDS = 60;
    static constexpr unsigned QUICK_ENDS_TO_GIVE_UP = 5;

    explicit RestartSchedule(std::chrono::seconds interval = std::chrono::seconds(DEFAULT_SECONDS));

    // The suite's restart interval, read from hub.cfg.
    static std::chrono::seconds configuredInterval();

    std::chrono::seconds interval() const { return mtInterval; }
    void interval(std::chrono::seconds interval);

    // The service ended at `now`: what to do. After eStartNow and
    // eStartLater the start is due (at `now`, or later); after eGiveUp the
    // schedule starts afresh, as if the service had never been started again.
    DecisionE ended(Clock::time_point now);
    // The service was started (again) at `now`: no start is due.
    void started(Clock::time_point now);
    // When the next start is due; none while no start waits.
    std::optional<Clock::time_point> due() const { return mtDue; }
    // The seconds from `now` until the start that is due, rounded up.
    unsigned secondsUntilDue(Clock::time_point now) const;
    // The ends in a row that came within the interval of their start.
    unsigned quickEnds() const { return muiQuickEnds; }

private:
    std::chrono::seconds mtInterval;
    std::optional<Clock::time_point> mtStarted;
    std::optional<Clock::time_point> mtDue;
    unsigned muiQuickEnds = 0;
};

} // namespace Quarn

#endif
