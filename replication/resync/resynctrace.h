#ifndef REPLICATION_RESYNC_RESYNCTRACE_H
#define REPLICATION_RESYNC_RESYNCTRACE_H

#include "baselibrary/trace.h"

// Both ends of a resynchronisation trace under the application module.
#define RESYNC_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

#endif
