/*
 * Takes one reading of the real-time clock and splits it into local fields, cutting nanoseconds
 * down to whole milliseconds.
 */
#include "platform/localclock.h"

#include <ctime>

namespace Quarn::Platform {

LocalTimeS localTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm broken{};
    localtime_r(&now.tv_sec, &broken);
    return LocalTimeS{broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec,
                      static_cast<int>(now.tv_nsec / 1000000)};
}

} // namespace Quarn::Platform
