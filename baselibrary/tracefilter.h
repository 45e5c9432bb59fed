#ifndef QUARN_TRACEFILTER_H
#define QUARN_TRACEFILTER_H

#include "baselibrary/trace.h"

#include <memory>

namespace Quarn {

// A trace level for each module id 1..1024, packed one nibble per module as in
// a trace buffer's level table. Copies share one table: a level set through any
// copy is seen through all of them. No lock: a filter is used by one thread at
// a time.
class TraceFilter {
public:
    TraceFilter(TraceLevelE level = TraceNormal);
    TraceFilter(TraceFilter const& other) = default;
    TraceFilter& operator=(TraceFilter const& other) = default;

    // Stores the low 4 bits of level; module 0 sets every module, a module
    // above 1024 changes nothing.
    void setLevel(TraceLevelE level, unsigned module);
    // The stored level when it is 1..4, otherwise 0 (also for module 0 and
    // modules above 1024).
    TraceLevelE getLevel(unsigned module) const;

    struct Impl;

private:
    std::shared_ptr<Impl> mpoImpl;
};

} // namespace Quarn

#endif
