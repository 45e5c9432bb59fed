#ifndef REPLICATION_DISTRIBUTOR_INPUTWATERMARKS_H
#define REPLICATION_DISTRIBUTOR_INPUTWATERMARKS_H

#include <cstdint>

// The byte limits the distributor derives from its memory cache setting,
// all in 64 bits so that caches of 4 GiB and more keep their size: the input
// lists' watermarks when none are configured (high = cache × 1.1, truncated;
// low = high / 2) and a dispatcher's disk-cache leave mark (3 × (cache / 4)).
struct InputWatermarks {
    std::uint64_t mulHigh;
    std::uint64_t mulLow;

    static InputWatermarks fromMemoryCache(std::uint64_t maxMemoryCache);
};

std::uint64_t diskCacheLeaveMark(std::uint64_t maxMemoryCache);

#endif
