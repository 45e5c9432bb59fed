/*
 * Waits on many sockets at once with three handle sets, for reading, writing and exceptions, that
 * serve as both request and answer. Callers fill them through set(), wait() hands them to the
 * poller, and afterwards they hold just the handles that signalled, which isSet() then looks up.
 * Since each wait rewrites the sets, they have to be filled again before the next one, or kept in
 * one object and copied with clone() into the one that waits. Repeated bad-argument failures are
 * slowed down and reported as interruptions until a limit is reached.
 */
#include "baselibrary/tcpsocketselect.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace Quarn {

namespace {

// Consecutive transient failures turned into a pause before the wait fails.
constexpr unsigned int BACKOFF_LIMIT = 100;
// With a limit of 100, the first 99 failures in a row each cost one pause, about 9.9 seconds in
// all, before the hundredth is reported as an internal error.
constexpr std::chrono::milliseconds BACKOFF_PAUSE(100);

// Up to SET_CAPACITY handles, each at most once, in insertion order. Only
// the first size() slots are ever read, so neither making nor copying a set
// touches the rest: a wait loop that clones its sets on every pass costs a
// copy of the handles it holds, not of the whole capacity.
class HandleSet {
public:
    // Leaves the array uninitialised; muiCount is what marks slots as filled, so no code may read
    // at or beyond it.
    HandleSet() = default;
    // Written by hand because the generated copy would take the whole array, including slots that
    // were never filled.
    HandleSet(HandleSet const& other) : muiCount(other.muiCount)
    {
        std::copy_n(other.matHandles.begin(), muiCount, matHandles.begin());
    }
    HandleSet& operator=(HandleSet const& other)
    {
        // std::copy_n must not be given a destination that starts inside its own source range, so
        // self-assignment is left out.
        if (this != &other) {
            muiCount = other.muiCount;
            std::copy_n(other.matHandles.begin(), muiCount, matHandles.begin());
        }
        return *this;
    }

    unsigned int size() const { return muiCount; }
    SocketHandle operator[](unsigned int i) const { return matHandles[i]; }

    bool contains(SocketHandle handle) const
    {
        for (unsigned int i = 0; i < muiCount; ++i)
            if (matHandles[i] == handle)
                return true;
        return false;
    }

    // True unless the handle was there; a full set does not keep it.
    bool add(SocketHandle handle)
    {
        if (contains(handle))
            return false;
        if (muiCount < TCPSocketSelect::SET_CAPACITY)
            matHandles[muiCount++] = handle;
        return true;
    }

    bool remove(SocketHandle handle)
    {
        for (unsigned int i = 0; i < muiCount; ++i) {
            if (matHandles[i] == handle) {
                // Closes the gap by shifting instead of moving the last handle in, which keeps
                // insertion order: removing 7 from 5, 7, 9 leaves 5, 9.
                for (unsigned int j = i + 1; j < muiCount; ++j)
                    matHandles[j - 1] = matHandles[j];
                --muiCount;
                return true;
            }
        }
        return false;
    }

    // Keeps the handles that the poller saw signal the event, in order.
    void keepSignalled(Platform::SocketPoller const& poller, unsigned event)
    {
        // Compacts in place. kept never runs ahead of i, so no handle is overwritten before it has
        // been tested: if only the second and third of 5, 7, 9 signalled, slot 0 gets 7, slot 1
        // gets 9 and the count becomes 2.
        unsigned int kept = 0;
        for (unsigned int i = 0; i < muiCount; ++i)
            if (poller.signalled(matHandles[i]) & event)
                matHandles[kept++] = matHandles[i];
        muiCount = kept;
    }

    void clear() { muiCount = 0; }

private:
    std::array<SocketHandle, TCPSocketSelect::SET_CAPACITY> matHandles;
    unsigned int muiCount = 0;
};

// The cast turns a negative value into a large unsigned one, so a single comparison rejects values
// on both sides of the range.
bool knownType(TCPSocketSelect::TypeE type)
{
    return static_cast<unsigned>(type) <= TCPSocketSelect::eSelectReadWrite;
}

} // namespace

// The three sets are independent: one handle may be in several of them, and each set is later
// checked against its own event. muiErrorCount outlives a single wait, because it counts
// bad-argument failures in a row.
struct TCPSocketSelect::State {
    HandleSet moRead;
    HandleSet moWrite;
    HandleSet moException;
    unsigned int muiErrorCount = 0;
    Platform::SocketPoller moPoller;
};

// Without parentheses after State the handle arrays stay untouched; value-initialising it would
// zero them first.
TCPSocketSelect::TCPSocketSelect() : mpoState(new State)
{
}

bool TCPSocketSelect::set(TCPSocket const& socket, TypeE type)
{
    return set(socket.socket(), type);
}

bool TCPSocketSelect::set(boost::shared_ptr<TCPSocket> const& socket, TypeE type)
{
    // An empty pointer answers false and changes no set, as an invalid handle does.
    return socket ? set(socket->socket(), type) : false;
}

bool TCPSocketSelect::clear(TCPSocket const& socket, TypeE type)
{
    return clear(socket.socket(), type);
}

bool TCPSocketSelect::clear(boost::shared_ptr<TCPSocket> const& socket, TypeE type)
{
    return socket ? clear(socket->socket(), type) : false;
}

bool TCPSocketSelect::isSet(TCPSocket const& socket, TypeE type) const
{
    return isSet(socket.socket(), type);
}

bool TCPSocketSelect::isSet(boost::shared_ptr<TCPSocket> const& socket, TypeE type) const
{
    return socket ? isSet(socket->socket(), type) : false;
}

// Applies a type to the three sets and tells whether any of them reported a change. The plain
// types only add to their set, while the combined ones also take the handle out of the sets they
// exclude, so they replace an earlier choice for that handle.
bool TCPSocketSelect::set(SocketHandle handle, TypeE type)
{
    if (handle == INVALID_SOCKET || !knownType(type))
        return false;
    State& state = *mpoState;
    bool changed = false;
    switch (type) {
    case eSelectAll:
        // The |= operator evaluates its right side even when changed is already true, so every set
        // is updated; a short-circuiting || would stop at the first change.
        changed |= state.moRead.add(handle);
        changed |= state.moWrite.add(handle);
        changed |= state.moException.add(handle);
        break;
    case eSelectRead:
        changed = state.moRead.add(handle);
        break;
    case eSelectWrite:
        changed = state.moWrite.add(handle);
        break;
    case eSelectException:
        changed = state.moException.add(handle);
        break;
    case eSelectReadOnly:
        changed |= state.moRead.add(handle);
        changed |= state.moWrite.remove(handle);
        changed |= state.moException.remove(handle);
        break;
    // Write-only includes the exception set, so a failed connect is noticed too. A handle that was
    // only in the read set moves to the other two, and the result is true.
    case eSelectWriteOnly:
        changed |= state.moWrite.add(handle);
        changed |= state.moException.add(handle);
        changed |= state.moRead.remove(handle);
        break;
    case eSelectReadWrite:
        changed |= state.moRead.add(handle);
        changed |= state.moWrite.add(handle);
        changed |= state.moException.remove(handle);
        break;
    }
    return changed;
}

// Takes the handle out of the sets that set() would add it to for the same type; sets that the
// type excludes are left as they are. Clearing eSelectReadWrite, for example, keeps an exception
// entry.
bool TCPSocketSelect::clear(SocketHandle handle, TypeE type)
{
    if (handle == INVALID_SOCKET || !knownType(type))
        return false;
    State& state = *mpoState;
    bool removed = false;
    switch (type) {
    case eSelectAll:
        removed |= state.moRead.remove(handle);
        removed |= state.moWrite.remove(handle);
        removed |= state.moException.remove(handle);
        break;
    case eSelectRead:
    case eSelectReadOnly:
        removed = state.moRead.remove(handle);
        break;
    case eSelectWrite:
        removed = state.moWrite.remove(handle);
        break;
    case eSelectException:
        removed = state.moException.remove(handle);
        break;
    case eSelectWriteOnly:
        removed |= state.moWrite.remove(handle);
        removed |= state.moException.remove(handle);
        break;
    case eSelectReadWrite:
        removed |= state.moRead.remove(handle);
        removed |= state.moWrite.remove(handle);
        break;
    }
    return removed;
}

// For a combined type one matching set is enough: a handle that is only in the write set answers
// true for eSelectReadWrite. Before a wait this tells what was asked for, after it what was
// signalled.
bool TCPSocketSelect::isSet(SocketHandle handle, TypeE type) const
{
    if (handle == INVALID_SOCKET || !knownType(type))
        return false;
    State const& state = *mpoState;
    switch (type) {
    case eSelectAll:
        return state.moRead.contains(handle) || state.moWrite.contains(handle) ||
               state.moException.contains(handle);
    case eSelectRead:
    case eSelectReadOnly:
        return state.moRead.contains(handle);
    case eSelectWrite:
        return state.moWrite.contains(handle);
    case eSelectException:
        return state.moException.contains(handle);
    case eSelectWriteOnly:
        return state.moWrite.contains(handle) || state.moException.contains(handle);
    case eSelectReadWrite:
        return state.moRead.contains(handle) || state.moWrite.contains(handle);
    }
    return false;
}

// Empties whole sets for every handle, with the same grouping of types as clear(). An unknown type
// matches no case and changes nothing.
void TCPSocketSelect::zero(TypeE type)
{
    State& state = *mpoState;
    switch (type) {
    case eSelectAll:
        zeroAll();
        break;
    case eSelectRead:
    case eSelectReadOnly:
        state.moRead.clear();
        break;
    case eSelectWrite:
        state.moWrite.clear();
        break;
    case eSelectException:
        state.moException.clear();
        break;
    case eSelectWriteOnly:
        state.moWrite.clear();
        state.moException.clear();
        break;
    case eSelectReadWrite:
        state.moRead.clear();
        state.moWrite.clear();
        break;
    }
}

void TCPSocketSelect::zeroAll()
{
    mpoState->moRead.clear();
    mpoState->moWrite.clear();
    mpoState->moException.clear();
}

// A wait like any other: it needs a selected socket, ends early when one is ready, and rewrites
// the sets.
TCPError TCPSocketSelect::nap(unsigned int ms)
{
    return wait(ms);
}

TCPError TCPSocketSelect::wait(long long timeoutMs)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocketSelect::wait" << timeoutMs);
    State& state = *mpoState;
    // Refused at once, whatever the time-out: with no handle to signal, a wait without limit could
    // not end through a socket.
    if (state.moRead.size() == 0 && state.moWrite.size() == 0 && state.moException.size() == 0) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Select has no sockets");
        QTRACE(eTraceTcpSocket, TraceAlways, << "ASSERT: at least one socket selected");
        state.muiErrorCount = 0;
        QTRACE_OUT(eTraceTcpSocket, << "TCPSocketSelect::wait" << eTCPErrorInternal);
        return eTCPErrorInternal;
    }

    Platform::SocketPoller& poller = state.moPoller;
    // The poller is kept between calls, so watches from the previous wait have to go before the
    // current sets are entered.
    poller.reset();
    for (unsigned int i = 0; i < state.moRead.size(); ++i)
        poller.watch(state.moRead[i], Platform::eSocketReadable);
    for (unsigned int i = 0; i < state.moWrite.size(); ++i)
        poller.watch(state.moWrite[i], Platform::eSocketWritable);
    for (unsigned int i = 0; i < state.moException.size(); ++i)
        poller.watch(state.moException[i], Platform::eSocketException);

    unsigned error = 0;
    TCPError result = eTCPErrorInternal;
    switch (poller.wait(timeoutMs, error)) {
    case Platform::eSocketWaitReady:
        state.muiErrorCount = 0;
        // Each set is filtered by its own event, so a socket watched for both directions that is
        // only writable stays in the write set and leaves the read set.
        state.moRead.keepSignalled(poller, Platform::eSocketReadable);
        state.moWrite.keepSignalled(poller, Platform::eSocketWritable);
        state.moException.keepSignalled(poller, Platform::eSocketException);
        result = eTCPErrorNone;
        break;
    case Platform::eSocketWaitTimeout:
        state.muiErrorCount = 0;
        // Nothing signalled, so the sets are emptied; otherwise isSet() would present the
        // requested handles as ready.
        zeroAll();
        result = eTCPErrorTimeout;
        break;
    case Platform::eSocketWaitInterrupted:
        state.muiErrorCount = 0;
        zeroAll();
        result = eTCPErrorInterrupted;
        break;
    case Platform::eSocketWaitBadArgument:
        QTRACE(eTraceTcpSocket, TraceAlways, << "Select failed with" << state.moRead.size() << "read,"
                                              << state.moWrite.size() << "write and" << state.moException.size()
                                              << "exception socket(s)");
        // Shown as seconds and microseconds: 1500 ms gives 1 and 500000. A negative time-out has
        // no such parts and is not shown.
        if (timeoutMs >= 0)
            QTRACE(eTraceTcpSocket, TraceAlways, << "Timeout" << timeoutMs / 1000 << (timeoutMs % 1000) * 1000);
        debug(TraceAlways, QStringLiteral("Select error"));
        // Reporting an interruption lets the caller fill its sets and try again, while the pause
        // keeps such a loop from spinning. Any other outcome of a wait resets the count, so only
        // consecutive failures reach the limit.
        if (++state.muiErrorCount < BACKOFF_LIMIT) {
            QTRACE(eTraceTcpSocket, TraceTesting, << "Resource error, backup for 100ms");
            std::this_thread::sleep_for(BACKOFF_PAUSE);
            result = eTCPErrorInterrupted;
        } else {
            QTRACE(eTraceTcpSocket, TraceAlways, << "Select returned with" << TraceErrorCode(error));
            state.muiErrorCount = 0;
            result = eTCPErrorInternal;
        }
        // Comes last because the traces above and debug() still need the handles that took part in
        // the failed wait.
        zeroAll();
        break;
    case Platform::eSocketWaitFailed:
        QTRACE(eTraceTcpSocket, TraceAlways, << "Select returned with" << TraceErrorCode(error));
        state.muiErrorCount = 0;
        zeroAll();
        result = eTCPErrorInternal;
        break;
    }
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocketSelect::wait" << result);
    return result;
}

// Copies the handles into the other object, replacing its sets. Its failure count and poller stay
// its own, so an object refilled by clone() before each wait still counts consecutive failures.
void TCPSocketSelect::clone(TCPSocketSelect& other) const
{
    // Both objects use the same state, so there is nothing to copy.
    if (other.mpoState == mpoState)
        return;
    other.mpoState->moRead = mpoState->moRead;
    other.mpoState->moWrite = mpoState->moWrite;
    other.mpoState->moException = mpoState->moException;
}

void TCPSocketSelect::display() const
{
    // Leaves before any formatting when this trace level is off.
    if (Trace::trace(eTraceTcpSocket, TraceDebug) == nullptr)
        return;
    struct Named {
        HandleSet const& set;
        char const* text;
    };
    Named const sets[] = {{mpoState->moRead, "read socket(s) selected"},
                          {mpoState->moWrite, "write socket(s) selected"},
                          {mpoState->moException, "exception socket(s) selected"}};
    for (Named const& named : sets) {
        QTRACE(eTraceTcpSocket, TraceDebug, << named.set.size() << named.text);
        for (unsigned int i = 0; i < named.set.size(); ++i)
            QTRACE(eTraceTcpSocket, TraceDebug, << named.set[i]);
    }
}

// Lists the sets like display(), but also probes each handle on its own, which shows which one
// made a common wait fail.
void TCPSocketSelect::debug(TraceLevelE level, QString const& label) const
{
    if (Trace::trace(eTraceTcpSocket, level) == nullptr)
        return;
    struct Named {
        HandleSet const& set;
        unsigned event;
        char const* text;
    };
    Named const sets[] = {{mpoState->moRead, Platform::eSocketReadable, "read socket(s) selected"},
                          {mpoState->moWrite, Platform::eSocketWritable, "write socket(s) selected"},
                          {mpoState->moException, Platform::eSocketException, "exception socket(s) selected"}};
    QTRACE(eTraceTcpSocket, level, << "Begin" << label);
    for (Named const& named : sets) {
        QTRACE(eTraceTcpSocket, level, << named.set.size() << named.text);
        for (unsigned int i = 0; i < named.set.size(); ++i) {
            unsigned signalled = 0;
            unsigned error = 0;
            // A time-out of 0 makes the probe return without waiting. An idle socket gives a
            // time-out and still counts as good; only a failed wait or a bad argument marks the
            // handle as bad.
            Platform::SocketWaitE const outcome = Platform::waitSocket(named.set[i], named.event, 0, signalled, error);
            bool const bad = outcome == Platform::eSocketWaitFailed || outcome == Platform::eSocketWaitBadArgument;
            QTRACE(eTraceTcpSocket, level, << (bad ? "Bad Socket" : "Good Socket") << named.set[i]);
        }
    }
    QTRACE(eTraceTcpSocket, level, << "End" << label);
}

Trace& operator<<(Trace& trace, TCPSocketSelect::TypeE type)
{
    // Indexed by the enumerator's value, so the order of the texts has to follow the enumeration;
    // a value past the end is printed as a number.
    static char const* const texts[] = {"All", "Read", "Write", "Exception", "ReadOnly", "WriteOnly", "ReadWrite"};
    unsigned const index = static_cast<unsigned>(type);
    if (index < sizeof texts / sizeof texts[0])
        return trace << texts[index];
    return trace << static_cast<int>(type);
}

} // namespace Quarn
