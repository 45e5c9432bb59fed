#ifndef QUARN_XMLLISTTRACE_H
#define QUARN_XMLLISTTRACE_H

#include <QString>

namespace Quarn {

class Trace;
class XmlList;

// The trace form of a typed list such as a message body: its items in order,
// "name=value" with single blanks between them, a nested list in braces.
// Numbers and flags show their values; a string shows only its length
// ("(12 characters)") and a data item its size ("(16 bytes)"), so nothing a
// sender wrote into a body - a password, a key, a path - reaches a trace, at
// any level. For example {Program=(8 characters) Instance=7 Id={Size=4096}}.
// A form longer than TRACE_FORM_LIMIT characters is cut there and ends in
// "...".
constexpr int TRACE_FORM_LIMIT = 4096;

QString traceForm(XmlList const& list);

// Traces a list in its trace form.
Trace& operator<<(Trace& trace, XmlList const& list);

} // namespace Quarn

#endif
