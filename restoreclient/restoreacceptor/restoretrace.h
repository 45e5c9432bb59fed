/*
 * Fixes the trace category, so users of RESTORE_TRACE give only level and operands.
 */
#ifndef RESTORECLIENT_RESTOREACCEPTOR_RESTORETRACE_H
#define RESTORECLIENT_RESTOREACCEPTOR_RESTORETRACE_H

#include "baselibrary/trace.h"

#define RESTORE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

#endif
