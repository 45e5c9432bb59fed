#ifndef TEST_SUPPORT_TESTGUARD_H
#define TEST_SUPPORT_TESTGUARD_H

// What a test starts ends with the test, however the test program ends: a
// folder named here (a suite's home, a capture daemon's root) is cleared by a
// guard process once this program has ended (test/support/testguard_helper.cpp):
// every process whose environment, executable or working directory lies in
// it is ended and the mounts in it are detached. A program that ends without
// its own clean-up (killed, crashed, ended by _exit) also has the folder
// removed; one that returns from main or calls exit() removed what it meant
// to, and what it kept stays. The guard starts with the first folder named;
// a program that names none starts none. Thread-safe.

#include <string>

namespace testguard {

// Has `folder` (absolute, and not a top-level folder) cleared once this
// program has ended. False when no guard could be started.
bool clearAtEnd(std::string const& folder);

// Leaves `folder` as it is at this program's end, however it ends: the test
// keeps it.
void keep(std::string const& folder);

} // namespace testguard

#endif
