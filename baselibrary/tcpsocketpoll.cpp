/*
 * Keeps one handle with the events wanted from it, and passes both to the platform's single-socket
 * wait. A type given to set() becomes an event mask, wait() records whether that mask was
 * signalled and maps the outcome to a TCPError, and the const set() reads the record back. The
 * watch stays in place after a wait, so a loop can wait again without setting it anew.
 */
#include "baselibrary/tcpsocketpoll.h"

#include "baselibrary/trace.h"

namespace Quarn {

// Holds the bare handle and not the socket object, so the watch neither owns the socket nor
// notices when it is closed; clear() belongs before the close.
struct TCPSocketPoll::State {
    SocketHandle miHandle = INVALID_SOCKET;
    unsigned muiWanted = Platform::eSocketNoEvent;
    unsigned muiSignalled = Platform::eSocketNoEvent;
};

TCPSocketPoll::TCPSocketPoll() : mpoState(new State)
{
}

bool TCPSocketPoll::set(TCPSocket const& socket, TypeE type)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocketPoll::set" << socket << type);
    if (socket.socket() == INVALID_SOCKET) {
        QTRACE_OUT(eTraceTcpSocket, << "TCPSocketPoll::set" << false);
        return false;
    }
    mpoState->miHandle = socket.socket();
    mpoState->muiSignalled = Platform::eSocketNoEvent;
    switch (type) {
    case ePollAccept:
        mpoState->muiWanted = Platform::eSocketReadable;
        break;
    case ePollConnect:
        // Windows reports a failed connect as an exception and not as writable, so waiting for
        // writable alone could miss the failure.
        mpoState->muiWanted = Platform::eSocketWritable | Platform::eSocketException;
        break;
    default:
        mpoState->muiWanted = Platform::eSocketNoEvent;
        break;
    }
    // An unknown type still stores the handle but wants nothing: isValid() is then true, while
    // wait() answers eTCPErrorInternal.
    bool const known = mpoState->muiWanted != Platform::eSocketNoEvent;
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocketPoll::set" << known);
    return known;
}

bool TCPSocketPoll::set(boost::shared_ptr<TCPSocket> const& socket, TypeE type)
{
    return socket ? set(*socket, type) : false;
}

void TCPSocketPoll::clear()
{
    mpoState->miHandle = INVALID_SOCKET;
    mpoState->muiWanted = Platform::eSocketNoEvent;
    mpoState->muiSignalled = Platform::eSocketNoEvent;
}

bool TCPSocketPoll::set() const
{
    // Without the first test a cleared watch would count as signalled, since both masks are then
    // eSocketNoEvent.
    return mpoState->muiWanted != Platform::eSocketNoEvent && mpoState->muiSignalled == mpoState->muiWanted;
}

bool TCPSocketPoll::isValid() const
{
    return mpoState->miHandle != INVALID_SOCKET;
}

TCPError TCPSocketPoll::wait(long long timeoutMs)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocketPoll::wait" << timeoutMs);
    State& state = *mpoState;
    if (state.miHandle == INVALID_SOCKET) {
        QTRACE_OUT(eTraceTcpSocket, << "TCPSocketPoll::wait no socket");
        return eTCPErrorInvalidArgument;
    }
    // Cleared before each wait, so a time-out or failure leaves the const set() false.
    state.muiSignalled = Platform::eSocketNoEvent;
    if (state.muiWanted == Platform::eSocketNoEvent) {
        QTRACE_OUT(eTraceTcpSocket, << "TCPSocketPoll::wait nothing wanted");
        return eTCPErrorInternal;
    }

    unsigned signalled = Platform::eSocketNoEvent;
    unsigned error = 0;
    TCPError result = eTCPErrorInternal;
    switch (Platform::waitSocket(state.miHandle, state.muiWanted, timeoutMs, signalled, error)) {
    case Platform::eSocketWaitReady:
        // One event is enough to store the whole mask: a connect that turns only writable is
        // recorded as writable and exception, which is what the const set() compares with.
        if (signalled != Platform::eSocketNoEvent)
            state.muiSignalled = state.muiWanted;
        result = eTCPErrorNone;
        break;
    case Platform::eSocketWaitTimeout:
        result = eTCPErrorTimeout;
        break;
    case Platform::eSocketWaitInterrupted:
        result = eTCPErrorInterrupted;
        break;
    case Platform::eSocketWaitBadArgument:
    case Platform::eSocketWaitFailed:
        QTRACE(eTraceTcpSocket, TraceVerbose, << "poll returned with" << TraceErrorCode(error));
        result = eTCPErrorInternal;
        break;
    }
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocketPoll::wait" << result);
    return result;
}

Trace& operator<<(Trace& trace, TCPSocketPoll::TypeE type)
{
    switch (type) {
    case TCPSocketPoll::ePollAccept:
        return trace << "Accept";
    case TCPSocketPoll::ePollConnect:
        return trace << "Connect";
    case TCPSocketPoll::ePollInvalid:
        return trace << "Invalid";
    }
    return trace << static_cast<int>(type);
}

} // namespace Quarn
