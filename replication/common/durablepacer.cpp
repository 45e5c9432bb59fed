/*
 * Turns a sink's recorded times, cost and waiting bytes into the delay before its next durable
 * point.
 */
#include "replication/common/durablepacer.h"

#include <algorithm>

DurablePacer::Clock::duration DurablePacer::wait(Clock::time_point now) const
{
    if (!mbMade || mulBytes >= mulMostBytes)
        return Clock::duration::zero();
    Clock::time_point const spaced = mtLast + std::min<Clock::duration>(mdCost * muiSpacing, mdLongest);
    // With no entry since the last point, quiet counts from that point's end.
    Clock::time_point const quiet = std::max(mtLastEntry, mtLast) + mdQuiet;
    Clock::time_point const due = std::min(spaced, quiet);
    return now >= due ? Clock::duration::zero() : due - now;
}
