#ifndef QUARN_HANDLE_H
#define QUARN_HANDLE_H

#include <mutex>

namespace Quarn {

// Owns one system descriptor and closes it when the object goes, unless it was
// released to another owner first; -1 is the invalid value and is never
// closed. Held through shared pointers, so the last holder closes it. A
// process handle (the descriptor of a started child) also answers for the
// child's exit: the first query that finds the child ended collects it and
// keeps its exit code, which later queries return. The mutex
// guards the descriptor and that kept state, so holders on several threads
// may ask.
class Handle {
public:
    static constexpr int INVALID = -1;
    enum KindE { eFile = 0, eProcess = 1 };

    explicit Handle(int descriptor = INVALID, KindE kind = eFile);
    ~Handle();

    bool isValid() const;
    KindE kind() const { return meKind; }
    int descriptor() const;
    // Gives the descriptor away: the handle becomes invalid and closes nothing.
    // Returns INVALID when it was already given away.
    int release();

    // For a process handle: the exit code of the child, or STILL_ACTIVE (259)
    // while it runs; false for another kind or when it cannot be read.
    static constexpr unsigned STILL_ACTIVE = 259;
    bool exitCode(unsigned& code) const;
    // Waits up to timeoutMilliseconds (negative: without limit) for the child
    // to end; true when it has ended.
    bool waitForExit(int timeoutMilliseconds) const;

private:
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;

    KindE const meKind;
    mutable std::mutex moMutex;
    int miDescriptor;
    mutable bool mbExited;
    mutable unsigned muiExitCode;
};

} // namespace Quarn

#endif
