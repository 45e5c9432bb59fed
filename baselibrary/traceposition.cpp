#include "baselibrary/traceposition.h"

namespace Quarn {

TracePosition::TracePosition(bool current) : muiInstance(0), muiSequence(0)
{
    if (!current)
        return;
    if (Trace* trace = Trace::current()) {
        muiInstance = trace->getInstance();
        muiSequence = trace->getSequence();
    }
}

Trace& operator<<(Trace& trace, TracePosition const& position)
{
    if (position.getInstance() == 0)
        return trace << "(Unknown)";
    return trace << "(" << pack << position.getInstance() << pack << "," << pack << position.getSequence() << pack
                 << ")";
}

} // namespace Quarn
