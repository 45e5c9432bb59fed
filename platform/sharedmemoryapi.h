#ifndef QUARN_PLATFORM_SHAREDMEMORYAPI_H
#define QUARN_PLATFORM_SHAREDMEMORYAPI_H

#include <QString>

namespace Quarn::Platform {

// Shared-memory segments are POSIX shared-memory objects. Segment names hold
// neither "\" nor blanks nor "/": sharedMemoryName turns a name part into that
// form, and every segment of the suite begins with sharedMemoryPrefix so the
// hub can sweep segments left by crashed processes.
QString sharedMemoryPrefix();
QString sharedMemoryName(QString const& part);

enum SharedMemoryCreateE { eSharedMemoryCreated = 0, eSharedMemoryExists = 1, eSharedMemoryFailed = 2 };

// Creates a new segment of size zero-filled bytes with the permission bits
// mode (0600 when 0); never opens an existing one. On eSharedMemoryCreated
// handle is an open descriptor; on failure error holds errno.
SharedMemoryCreateE createSharedMemory(QString const& name, unsigned size, unsigned mode, int& handle,
                                       unsigned& error);
// Closes a creator's descriptor and removes the name (views already mapped
// stay valid until unmapped).
void releaseSharedMemory(QString const& name, int handle);

// Opens an existing segment read/write; fails (EINVAL) when it holds fewer
// than size bytes, so a mapping never reaches past its end. -1 on failure.
int openSharedMemory(QString const& name, unsigned size, unsigned& error);
// Maps size bytes of an open segment; null on failure.
unsigned char* mapSharedMemory(int handle, unsigned size, unsigned& error);
void unmapSharedMemory(unsigned char* base, unsigned size);
void closeSharedMemory(int handle);

// Keeps a mapped range in physical memory.
bool lockMemory(unsigned char* base, unsigned size, unsigned& error);
bool unlockMemory(unsigned char* base, unsigned size, unsigned& error);

// Removes every segment of the suite; returns how many. For the hub's start.
unsigned sweepSharedMemory();

} // namespace Quarn::Platform

#endif
