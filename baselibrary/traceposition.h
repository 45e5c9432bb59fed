#ifndef QUARN_TRACEPOSITION_H
#define QUARN_TRACEPOSITION_H

#include "baselibrary/trace.h"

namespace Quarn {

// A point in a trace buffer's history: the buffer initialisation it belongs to
// (instance; 0 = unknown) and a record's sequence number.
class TracePosition {
public:
    // (0, 0); or, when current is true and the calling thread has a trace
    // object, that object's instance and the sequence of its next record.
    explicit TracePosition(bool current = true);

    unsigned getInstance() const { return muiInstance; }
    unsigned getSequence() const { return muiSequence; }
    unsigned setInstance(unsigned instance) { return muiInstance = instance; }
    unsigned setSequence(unsigned sequence) { return muiSequence = sequence; }

private:
    unsigned muiInstance;
    unsigned muiSequence;
};

// Traces "(instance,sequence)", or "(Unknown)" when the instance is 0.
Trace& operator<<(Trace& trace, TracePosition const& position);

} // namespace Quarn

#endif
