#ifndef FILTERDRIVER_FUSE_QFDEBUG_H
#define FILTERDRIVER_FUSE_QFDEBUG_H

#include "filterdriver/fuse/qfstatus.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Trace levels; a message is shown when its level is at least the threshold.
constexpr unsigned QF_VERBOSE = 2;
constexpr unsigned QF_INFORM = 4;
constexpr unsigned QF_NORMAL = 6;
constexpr unsigned QF_DEBUG = 8;
constexpr unsigned QF_NONE = 10;

// The trace threshold: 0 until the daemon starts, 6 while it reads its
// settings, then the configured level.
extern std::atomic<unsigned> gQfTraceThreshold;

// The one trace call of the daemon: level, then a printf format and its
// arguments; the routine name and source line are added.
#define QF_TRACE(level, ...)                                                                   \
    do {                                                                                       \
        if (static_cast<unsigned>(level) >= gQfTraceThreshold.load(std::memory_order_relaxed)) \
            QfTraceWrite((level), __func__, __LINE__, __VA_ARGS__);                            \
    } while (0)

// One traced message waiting for the trace file or the debug-port reader.
struct QfDebugEntry {
    std::uint64_t muiTime = 0;  // 100-ns units since 1601-01-01 UTC
    std::string msRoutine;
    std::string msText;
    unsigned muiLine = 0;
};

class QfClientPort;

// Formats the message (at most 255 characters, else it is dropped), writes
// the debugger line to standard error and queues an entry for the trace file
// or the debug-port reader.
void QfTraceWrite(unsigned level, char const* routine, unsigned line, char const* format, ...)
    __attribute__((format(printf, 4, 5)));

// The current time in 100-ns units since 1601-01-01 UTC.
std::uint64_t QfSystemTime();
// "DDHHMMSS.mmm CAPTUREFILTER:" for a time of QfSystemTime().
std::string QfTimePrefix(std::uint64_t time);

// Accepts exactly "VERBOSE", "INFORM", "NORMAL", "DEBUG" and "NONE".
bool QfParseDebugLevel(std::string const& text, unsigned& level);

// Creates the debug port and starts the debug thread; neither failure stops
// the daemon.
QfStatus QFilterDebugStart();
// Ends the debug thread, closes the debug port and drops queued entries.
void QfDebugStop();
// Turns tracing to file on or off (commands 13 and 14 of the command and
// debug ports); false when nothing changed.
bool QfDebugToFileOn();
bool QfDebugToFileOff();

// Debug-port callbacks.
QfStatus QfDebugPortConnect(QfClientPort* client, void** connectionCookie);
void QfDebugPortDisconnect(void* connectionCookie);
QfStatus QfDebugPortMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                            std::vector<std::uint8_t>& output);

// Reads the next debug entry as a text line into buffer (at most capacity
// bytes are written), waiting up to waitMilliseconds (0: without limit).
// length receives the line's length, or the length needed with
// STATUS_INSUFFICIENT_RESOURCES when capacity is too small (the entry stays
// first). abandoned is asked now and then during a wait: when it answers
// true the read ends with STATUS_UNSUCCESSFUL.
QfStatus QfLogCopyDebugMsg(std::vector<std::uint8_t>& buffer, std::size_t capacity, std::uint32_t& length,
                           std::uint32_t waitMilliseconds, std::function<bool()> const& abandoned);

#endif
