/*
 * Turns one bound socket into a source of accepted connections. The constructor binds and listens,
 * accept() runs the wait loop, and acceptOne() makes a single system call and sorts its outcome
 * into a connection, nothing pending, a rest or a lasting failure. The two share mlRestEnd, which
 * keeps a shortage of descriptors or memory from turning the loop into a busy spin. A lasting
 * failure disables the socket, and later accept() calls return empty at once.
 */
#include "baselibrary/tcpsocketlisten.h"

#include "baselibrary/trace.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Quarn {

namespace {

// The steady clock never steps back, so deadlines and rests hold when the wall clock is changed.
long long monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Once a rest is over, or with mlRestEnd still 0, the difference is negative and is raised to 0.
long long TCPSocketListen::restLeft() const
{
    return std::max(0LL, mlRestEnd - monotonicMs());
}

TCPSocketListen::TCPSocketListen(QString const& name, NetAddress const& local, unsigned int backlog)
    : moSocket(name, local, TCPSocket::eBindReuseAddress)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocketListen" << name << local << backlog);
    unsigned error = 0;
    if (moSocket.isValid() && !Platform::listenSocket(moSocket.socket(), backlog, error)) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to listen on socket" << moSocket << TraceErrorCode(error));
        moSocket.disable(Platform::listenError(error));
    }
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocketListen" << moSocket << moSocket.lastError());
}

TCPSocketListen::~TCPSocketListen()
{
    // The watch drops its copy of the handle before the handle is closed.
    moPoll.clear();
    moSocket.close();
}

bool TCPSocketListen::acceptOne(QString const& name, boost::shared_ptr<TCPSocketData>& result)
{
    unsigned error = 0;
    SocketHandle handle = Platform::acceptSocket(moSocket.socket(), error);
    if (handle != INVALID_SOCKET) {
        QTRACE(eTraceTcpSocket, TraceNormal, << "Accept succeeded" << moSocket << handle);
        // The constructor takes the handle over and resets the variable, so the trace that shows
        // it has to come first.
        boost::shared_ptr<TCPSocketData> accepted(new TCPSocketData(name, handle));
        if (accepted->isValid())
            result = accepted;
        return true;
    }
    TCPError const mapped = Platform::acceptError(error);
    if (mapped == eTCPErrorWouldBlock) {
        QTRACE(eTraceTcpSocket, TraceVerbose, << "accept returned" << moSocket << TraceErrorCode(error));
        return false;
    }
    if (Platform::acceptOutOfResources(error)) {
        // Passing: the connection waits in the queue until there is room.
        if (restLeft() == 0)
            QTRACE(eTraceTcpSocket, TraceAlways, << "accept returned" << moSocket << TraceErrorCode(error)
                                                 << "rest" << REST_MS << "ms");
        mlRestEnd = monotonicMs() + REST_MS;
        moSocket.setLastError(mapped == eTCPErrorTooManyFiles ? mapped : eTCPErrorResource);
        return true;
    }
    QTRACE(eTraceTcpSocket, TraceAlways, << "accept returned" << moSocket << TraceErrorCode(error));
    moSocket.disable(mapped);
    return true;
}

boost::shared_ptr<TCPSocketData> TCPSocketListen::accept(QString const& name, long long timeoutMs)
{
    QTRACE_IN(eTraceTcpSocket, << "accept" << moSocket << name << timeoutMs);
    boost::shared_ptr<TCPSocketData> result;
    if (!moSocket.isValid()) {
        QTRACE_OUT(eTraceTcpSocket, << "accept invalid listener");
        return result;
    }

    if (timeoutMs == 0) {
        if (restLeft() == 0)
            acceptOne(name, result);
    } else {
        long long const deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
        moPoll.set(moSocket, TCPSocketPoll::ePollAccept);
        for (;;) {
            long long const left = deadline < 0 ? -1 : deadline - monotonicMs();
            if (deadline >= 0 && left <= 0) {
                moSocket.setLastError(eTCPErrorTimeout);
                QTRACE(eTraceTcpSocket, TraceAlways, << "wait failed" << moSocket << eTCPErrorTimeout);
                break;
            }
            // A rest is slept out: the queue stays ready all the while.
            long long const rest = restLeft();
            if (rest > 0) {
                // Sleeps no longer than the caller's time-out: with 30 ms left and 100 ms of rest
                // it sleeps 30, and the next pass reports the time-out.
                std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 ? rest : std::min(rest, left)));
                continue;
            }
            TCPError const waited = moPoll.wait(left);
            moSocket.setLastError(waited);
            if (waited == eTCPErrorNone) {
                // After a shortage a rest has just begun, so restLeft() is above 0 and the loop
                // goes on. A lasting failure starts no rest and ends the loop with an empty
                // result. False means nothing was pending after all, and the wait starts over.
                if (acceptOne(name, result) && (result || restLeft() == 0))
                    break;
            } else if (waited != eTCPErrorTimeout) {
                QTRACE(eTraceTcpSocket, TraceAlways, << "wait failed" << moSocket << waited);
                break;
            }
        }
        moPoll.clear();
    }
    QTRACE_OUT(eTraceTcpSocket, << "accept" << (result ? "connection" : "none") << moSocket.lastError());
    return result;
}

} // namespace Quarn
