#ifndef QUARN_UI_UITRACE_H
#define QUARN_UI_UITRACE_H

#include "baselibrary/trace.h"

// A failed internal check of the console's classes: the line "Error: `text'
// failed." at TraceAlways under the application module, and the operation
// goes on.
#define QUARN_UI_CHECK(condition, text)                                                                    \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            QTRACE(::Quarn::eTraceApplication, TraceAlways,                                                \
                   << "Error: `" << ::Quarn::pack << (text) << ::Quarn::pack << "' failed.");              \
    } while (0)

#endif
