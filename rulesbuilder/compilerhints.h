#ifndef QUARN_RULESBUILDER_COMPILERHINTS_H
#define QUARN_RULESBUILDER_COMPILERHINTS_H

#include <QString>

// What to change in the work files for the numbered messages an
// administrator meets when writing them by hand: for each such message a
// line that names the file, the element or field and the fix, in the words
// of docs/workfiles.md. The compiler reports it, indented, right after the
// message, which stays as it is.
class CompilerHints {
public:
    // The hint for a numbered message ("Error 10171: ..."); empty when the
    // message has none.
    static QString forMessage(QString const& message);
};

#endif
