// Cost of trace statements: one below its module's level (only the level test
// runs) and one recorded into the private buffer without a trace file.

#include "baselibrary/trace.h"

#include <chrono>
#include <cstdio>

namespace {

template <typename F>
double nanosecondsPerCall(unsigned count, F&& statement)
{
    auto const start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i)
        statement(i);
    std::chrono::duration<double, std::nano> const elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / count;
}

} // namespace

int main()
{
    Quarn::Trace trace;
    unsigned constexpr count = 10'000'000;
    double const skipped = nanosecondsPerCall(count, [](unsigned i) {
        QTRACE(Quarn::eTraceConfig, TraceDebug, << "skipped" << i);
    });
    unsigned constexpr recordedCount = 1'000'000;
    double const recorded = nanosecondsPerCall(recordedCount, [](unsigned i) {
        QTRACE(Quarn::eTraceConfig, TraceAlways, << "recorded" << i << "of" << recordedCount);
    });
    std::printf("statement below its level: %.2f ns\n", skipped);
    std::printf("statement recorded:        %.2f ns\n", recorded);
    return 0;
}
