#include "baselibrary/tcpsocketlisten.h"

#include "baselibrary/trace.h"

#include <chrono>

namespace Quarn {

namespace {

long long monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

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
    moPoll.clear();
    moSocket.close();
}

bool TCPSocketListen::acceptOne(QString const& name, boost::shared_ptr<TCPSocketData>& result)
{
    unsigned error = 0;
    SocketHandle handle = Platform::acceptSocket(moSocket.socket(), error);
    if (handle != INVALID_SOCKET) {
        QTRACE(eTraceTcpSocket, TraceNormal, << "Accept succeeded" << moSocket << handle);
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

    if (timeoutMs < 0) {
        moPoll.set(moSocket, TCPSocketPoll::ePollAccept);
        TCPError const waited = moPoll.wait(-1);
        moSocket.setLastError(waited);
        if (waited == eTCPErrorNone)
            acceptOne(name, result);
        else
            QTRACE(eTraceTcpSocket, TraceAlways, << "wait failed" << moSocket << waited);
        moPoll.clear();
    } else if (timeoutMs == 0) {
        acceptOne(name, result);
    } else {
        long long const deadline = monotonicMs() + timeoutMs;
        moPoll.set(moSocket, TCPSocketPoll::ePollAccept);
        for (;;) {
            long long const left = deadline - monotonicMs();
            if (left <= 0) {
                moSocket.setLastError(eTCPErrorTimeout);
                QTRACE(eTraceTcpSocket, TraceAlways, << "wait failed" << moSocket << eTCPErrorTimeout);
                break;
            }
            TCPError const waited = moPoll.wait(left);
            moSocket.setLastError(waited);
            if (waited == eTCPErrorNone) {
                if (acceptOne(name, result))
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
