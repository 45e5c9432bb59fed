#include "replication/common/durablepacer.h"

#include <algorithm>

DurablePacer::Clock::duration DurablePacer::wait(Clock::time_point now) const
{
    if (!mbMade)
        return Clock::duration::zero();
    Clock::time_point const due = mtLast + std::min<Clock::duration>(mdCost * muiSpacing, mdLongest);
    return now >= due ? Clock::duration::zero() : due - now;
}
