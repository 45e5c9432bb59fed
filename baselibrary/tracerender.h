#ifndef QUARN_TRACERENDER_H
#define QUARN_TRACERENDER_H

#include "baselibrary/trace.h"

#include <QTextStream>

#include <type_traits>

namespace Quarn {

// Writes one integer operand by the integer rule of a trace line. A signed value
// shows signed only without a hex, octal or left flag; with one it shows as the
// unsigned number of its own width. Live lines and the dump reader share this.
template <typename T>
void renderTraceInteger(QTextStream& stream, unsigned format, T value)
{
    Trace::setStreamFormat(stream, eTraceFormatInteger, format);
    if constexpr (std::is_signed_v<T>) {
        if ((format & (TRACE_FORMAT_HEX | TRACE_FORMAT_OCT | TRACE_FORMAT_LEFT)) == 0)
            stream << static_cast<qint64>(value);
        else
            stream << static_cast<quint64>(static_cast<std::make_unsigned_t<T>>(value));
    } else {
        stream << static_cast<quint64>(value);
    }
    stream.reset();
}

} // namespace Quarn

#endif
