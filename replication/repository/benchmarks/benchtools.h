#ifndef REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H
#define REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H

// What the repository's benchmarks share: their clock and how they read a
// count from the command line.

#include <chrono>
#include <cstdlib>

namespace BenchTools {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A positive whole number, or 0 for anything else.
inline unsigned long long count(char const* text)
{
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-' ? value : 0;
}

} // namespace BenchTools

#endif
