#ifndef QUARN_PLATFORM_CRASHHANDLER_H
#define QUARN_PLATFORM_CRASHHANDLER_H

#include <cstddef>

namespace Quarn::Platform {

// Called on the crashing thread, on its alternate signal stack, with the
// signal number. It may use only async-signal-safe calls (the crash* services
// below, plain memory reads and writes).
using CrashWriterF = void (*)(int signalNumber);

// Installs the handler of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT once per
// process; a writer that is not null becomes the one it calls. After the writer returns, the handler
// puts back the action that was there before and raises the signal again, so
// the process ends as it would have without the handler.
void installCrashHandler(CrashWriterF writer);

// Gives the calling thread an alternate signal stack, so that a stack
// overflow can still be reported; once per thread, freed when the thread ends.
// A thread that already has one keeps it.
void installAlternateStack();

// Async-signal-safe services for the writer.
// Creates path as a new file (mode 0640, never through a link); -1 on failure.
int crashCreateFile(char const* path);
void crashWrite(int handle, char const* data, std::size_t length);
void crashClose(int handle);
// Creates the directory and its missing parents.
void crashMakeDirectory(char const* path);
// The calling thread's call stack, one frame a line.
void crashWriteBacktrace(int handle);
unsigned crashProcessId();
unsigned crashThreadId();

struct CrashTimeS {
    int miYear;
    int miMonth;
    int miDay;
    int miHour;
    int miMinute;
    int miSecond;
};
// The local time now, from the clock and the time-zone offset read when the
// handler was installed (no lock, no allocation).
CrashTimeS crashLocalTime();

} // namespace Quarn::Platform

#endif
