#ifndef REPLICATION_COMMON_DURABLEPACER_H
#define REPLICATION_COMMON_DURABLEPACER_H

#include <chrono>

// When a sink's next durable point is due while entries keep coming: no
// sooner after the last one ended than `spacing` times what that one cost,
// and never later than `longest` after it. The syncs then take at most
// about 1/(spacing + 1) of the sink's time, and an entry waits at most
// `longest` for its acknowledgement; before the first point, and after a
// quiet spell at least that long, one is due at once.
//
// Belongs to the sink's thread; no lock.
class DurablePacer {
public:
    using Clock = std::chrono::steady_clock;

    DurablePacer(unsigned spacing, Clock::duration longest) : muiSpacing(spacing), mdLongest(longest) {}

    // A durable point ran from `start` to `end`.
    void made(Clock::time_point start, Clock::time_point end)
    {
        mtLast = end;
        mdCost = end - start;
        mbMade = true;
    }

    // How long after `now` the next point is due; zero when it is due now.
    Clock::duration wait(Clock::time_point now) const;

private:
    unsigned muiSpacing;
    Clock::duration mdLongest;
    Clock::time_point mtLast;
    Clock::duration mdCost{};
    bool mbMade = false;
};

#endif
