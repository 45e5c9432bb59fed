#ifndef REPLICATION_REPOSITORY_REPOSITORYTRACE_H
#define REPLICATION_REPOSITORY_REPOSITORYTRACE_H

#include "baselibrary/trace.h"

// Everything of the repository program traces under the application module.
#define REPOSITORY_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)
#define REPOSITORY_TRACE_IN(operands) QTRACE_IN(Quarn::eTraceApplication, operands)
#define REPOSITORY_TRACE_OUT(operands) QTRACE_OUT(Quarn::eTraceApplication, operands)

#endif
