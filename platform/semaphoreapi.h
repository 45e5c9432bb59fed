#ifndef QUARN_PLATFORM_SEMAPHOREAPI_H
#define QUARN_PLATFORM_SEMAPHOREAPI_H

#include <QString>
#include <QStringList>

#include <cstdint>

namespace Quarn::Platform {

// Cross-process counting semaphores are named POSIX semaphores. A semaphore
// is named by the process that creates it (its owner) and a random 64-bit
// key drawn at its creation, so that no other user can take the name first;
// the peer opens the same name from the two numbers, so the numbers are what
// travels between processes. Every name begins with the suite's prefix and
// the owner's process id, so that names left by a process that has died can
// be swept.
struct SemaphoreS;
using SemaphoreHandle = SemaphoreS*;

enum SemaphoreWaitE { eSemaphoreSignalled = 0, eSemaphoreTimeout = 1, eSemaphoreFailed = 2 };

// Creates a semaphore of owner under a new random key with the initial
// count, mode 0600; a name that exists already is never opened nor removed,
// another key is drawn. Null on failure, error = errno.
SemaphoreHandle createSemaphore(std::uint64_t owner, unsigned initial, unsigned& error);
// The key that names the semaphore to the peer (0 for null).
std::uint64_t semaphoreKey(SemaphoreHandle handle);
// Opens the semaphore of (owner, key) that another process created.
SemaphoreHandle openSemaphore(std::uint64_t owner, std::uint64_t key, unsigned& error);
// Closes the handle; the creator's close also removes the name.
void closeSemaphore(SemaphoreHandle handle);
// Adds one count, refused (EOVERFLOW) when the count is already maximum.
bool postSemaphore(SemaphoreHandle handle, unsigned maximum, unsigned& error);
// Takes one count: milliseconds 0 tries without waiting, negative waits
// without limit; measured on the monotonic clock.
SemaphoreWaitE waitSemaphore(SemaphoreHandle handle, long long milliseconds, unsigned& error);
// The current count, or -1.
int semaphoreValue(SemaphoreHandle handle);
// Removes the semaphores whose owner process has ended; returns how many.
unsigned sweepSemaphores();
// Removes the suite's shared-memory segments named after a process (the
// segment prefix, the process id, "_", a counter, "_", the random part)
// whose process has ended.
unsigned sweepSegmentsOfEndedProcesses();
// The names of the suite's segments and semaphores named after a process.
QStringList sharedObjectsOfProcess(unsigned pid);

} // namespace Quarn::Platform

#endif
