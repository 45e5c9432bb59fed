#ifndef QUARN_PLATFORM_HELPERAPI_H
#define QUARN_PLATFORM_HELPERAPI_H

#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace Quarn::Platform {

// The few system calls of the small helper programs (the snapshot and writer
// helpers) and of the library that talks to them over pipes. Every descriptor
// opened here is closed on exec.

// Descriptors of the process's standard streams.
int standardInput();
int standardOutput();

// The descriptor under a stream (-1 for none).
int streamDescriptor(FILE* stream);

// A write to a pipe whose reader has gone fails with EPIPE instead of ending
// the process, from now on for the whole process (helper programs call it
// first thing).
void ignoreBrokenPipe();

// Writes all n bytes to a pipe; a reader that has gone gives false with EPIPE
// and never raises SIGPIPE in the calling process (for libraries, which may not
// change the process's signal handling). Interrupted writes are restarted.
bool writePipe(int descriptor, char const* data, qsizetype n, unsigned& error);

// The calling thread's system id.
unsigned currentThreadId();

// A trace file for writing: created with mode 0640 and never through a
// symbolic link; an existing regular file of that name is truncated. -1 on
// failure with error = errno.
int openTraceFile(QString const& path, unsigned& error);

// A file named by a user for output: created (mode 0640) or truncated. -1 on
// failure with error = errno.
int createOutputFile(QString const& path, unsigned& error);

// The start time of a process (clock ticks since boot), which tells a process
// from a later one given the same id; false when it has ended.
bool processStartTime(unsigned pid, quint64& ticks);

// Makes directory (and missing parents) with mode 0750 and checks that it is a
// directory owned by the effective user and writable by nobody else; false
// with error = errno (EPERM for a directory that fails the check).
bool makePrivateDirectory(QString const& directory, unsigned& error);

// Whether the file is owned by root or the effective user and writable by
// nobody else (a file others can change is not trusted as configuration).
bool isTrustedFile(QString const& path);

} // namespace Quarn::Platform

#endif
