#ifndef QUARN_PLATFORM_LOCALCLOCK_H
#define QUARN_PLATFORM_LOCALCLOCK_H

namespace Quarn::Platform {

// The local wall-clock time, broken down; cheap enough to take for every trace
// statement (the time zone is read once per process).
struct LocalTimeS {
    int miDay;         // 1..31
    int miHour;        // 0..23
    int miMinute;      // 0..59
    int miSecond;      // 0..60
    int miMillisecond; // 0..999
};

LocalTimeS localTimeNow();

} // namespace Quarn::Platform

#endif
