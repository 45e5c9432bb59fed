#ifndef REPLICATION_COMMON_DURABLEPACER_H
#define REPLICATION_COMMON_DURABLEPACER_H

#include <chrono>
#include <cstdint>

// When a sink's next durable point is due. While entries keep coming, one
// comes no sooner after the last one ended than `spacing` times what that one
// cost, and never later than `longest` after it, nor once `mostBytes` of
// entries wait; once entries stop coming, one comes `quiet` after the last
// entry at the latest. The syncs then take at most about 1/(spacing + 1) of
// the sink's time while entries keep coming, an entry of a steady flow waits
// at most `longest` for its acknowledgement and the last of a run at most
// `quiet`; before the first point, and once the spacing has passed since the
// last, one is due at once.
//
// Belongs to the sink's thread; no lock.
class DurablePacer {
public:
    using Clock = std::chrono::steady_clock;

    DurablePacer(unsigned spacing, Clock::duration quiet, Clock::duration longest, std::uint64_t mostBytes)
        : muiSpacing(spacing), mdQuiet(quiet), mdLongest(longest), mulMostBytes(mostBytes)
    {
    }

    // A durable point ran from `start` to `end`: it made every entry taken
    // before `start` durable.
    void made(Clock::time_point start, Clock::time_point end)
    {
        mtLast = end;
        mdCost = end - start;
        mbMade = true;
        mulBytes = 0;
    }

    // An entry of `bytes` was taken at `now`, to be made durable.
    void taken(Clock::time_point now, std::uint64_t bytes)
    {
        mtLastEntry = now;
        mulBytes += bytes;
    }

    // How long after `now` the next point is due; zero when it is due now.
    Clock::duration wait(Clock::time_point now) const;

private:
    unsigned muiSpacing;
    Clock::duration mdQuiet;
    Clock::duration mdLongest;
    std::uint64_t mulMostBytes;
    Clock::time_point mtLast;
    Clock::time_point mtLastEntry;
    Clock::duration mdCost{};
    std::uint64_t mulBytes = 0;
    bool mbMade = false;
};

#endif
