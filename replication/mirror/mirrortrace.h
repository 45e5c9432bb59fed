#ifndef REPLICATION_MIRROR_MIRRORTRACE_H
#define REPLICATION_MIRROR_MIRRORTRACE_H

#include "baselibrary/trace.h"

// Everything of the mirror program traces under the application module.
#define MIRROR_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

#endif
