#include "replication/distributor/inputwatermarks.h"

#include <limits>

InputWatermarks InputWatermarks::fromMemoryCache(std::uint64_t maxMemoryCache)
{
    // cache + cache / 10 is the truncated product exactly, with no rounding
    // of large values; a product past the range stays at the largest value.
    std::uint64_t const tenth = maxMemoryCache / 10;
    std::uint64_t const high = maxMemoryCache > std::numeric_limits<std::uint64_t>::max() - tenth
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : maxMemoryCache + tenth;
    return InputWatermarks{high, high / 2};
}

std::uint64_t diskCacheLeaveMark(std::uint64_t maxMemoryCache)
{
    return 3 * (maxMemoryCache / 4);
}
