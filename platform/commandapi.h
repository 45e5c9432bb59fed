#ifndef QUARN_PLATFORM_COMMANDAPI_H
#define QUARN_PLATFORM_COMMANDAPI_H

#include <QStringList>

namespace Quarn::Platform {

// A command a user named on a command line, run as a child that shares the
// caller's standard streams and environment (a hook runs it for the user).

// Starts the command (program and arguments); a program name without a "/"
// is looked up in PATH. False with error = errno when it could not start.
bool startCommand(QStringList const& command, unsigned& pid, unsigned& error);

// Waits for the child to end: its exit code, or 128 plus the number of the
// signal that ended it. False with error = errno.
bool waitForCommand(unsigned pid, int& exitCode, unsigned& error);

} // namespace Quarn::Platform

#endif
