#include "baselibrary/tcpsocketdata.h"

#include "baselibrary/tcpsocketpoll.h"
#include "baselibrary/trace.h"

namespace Quarn {

namespace {

constexpr unsigned int MIN_BUFFER_SIZE = 1024;

bool transientSendError(TCPError error)
{
    return error == eTCPErrorInterrupted || error == eTCPErrorWouldBlock || error == eTCPErrorNoBuffers;
}

bool transientRecvError(TCPError error)
{
    return error == eTCPErrorInterrupted || error == eTCPErrorClosed || error == eTCPErrorNoBuffers;
}

} // namespace

TCPSocketData::TCPSocketData() : TCPSocketData(QStringLiteral("Unknown"))
{
}

TCPSocketData::TCPSocketData(QString const& name)
    : TCPSocket(name), mbConnected(false), meConnectFailure(eTCPErrorNone)
{
}

TCPSocketData::TCPSocketData(QString const& name, NetAddress const& remote)
    : TCPSocket(name, NetAddress(QHostAddress::AnyIPv4, 0)), moRemoteAddress(remote), mbConnected(false),
      meConnectFailure(eTCPErrorNone)
{
    connect();
}

TCPSocketData::TCPSocketData(QString const& name, NetAddress const& remote, NetAddress const& local)
    : TCPSocket(name, local), moRemoteAddress(remote), mbConnected(false), meConnectFailure(eTCPErrorNone)
{
    connect();
}

TCPSocketData::TCPSocketData(QString const& name, SocketHandle& handle)
    : TCPSocket(name, handle), mbConnected(false), meConnectFailure(eTCPErrorNone)
{
    if (!isValid())
        return;
    unsigned error = 0;
    if (Platform::peerAddress(socket(), moRemoteAddress, error)) {
        mbConnected = true;
    } else {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to get remote socket address" << *this << TraceErrorCode(error));
        disable(Platform::peerAddressError(error));
    }
}

TCPSocketData::~TCPSocketData()
{
}

void TCPSocketData::connect()
{
    QTRACE_IN(eTraceTcpSocket, << "connect" << *this << moRemoteAddress);
    if (!isValid()) {
        QTRACE_OUT(eTraceTcpSocket, << "connect invalid socket");
        return;
    }
    if (!moRemoteAddress.hasSocketAddress()) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Invalid address for data socket" << *this << moRemoteAddress);
        disable(eTCPErrorInvalidArgument);
        QTRACE_OUT(eTraceTcpSocket, << "connect" << lastError());
        return;
    }
    unsigned error = 0;
    if (Platform::connectSocket(socket(), moRemoteAddress, error)) {
        mbConnected = true;
        setLastError(eTCPErrorNone);
        refreshLocalAddress();
        QTRACE(eTraceTcpSocket, TraceNormal, << "Connect to" << moRemoteAddress << "succeeded" << *this);
    } else if (Platform::connectInProgress(error)) {
        setLastError(eTCPErrorWouldBlock);
    } else {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to connect" << *this << moRemoteAddress << TraceErrorCode(error));
        disable(Platform::connectError(error));
    }
    QTRACE_OUT(eTraceTcpSocket, << "connect" << lastError());
}

bool TCPSocketData::complete(long long timeoutMs)
{
    QTRACE_IN(eTraceTcpSocket, << "complete" << *this << timeoutMs);
    if (!isValid()) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Invalid socket" << *this);
        return false;
    }
    if (mbConnected) {
        QTRACE_OUT(eTraceTcpSocket, << "complete already connected");
        return true;
    }

    TCPSocketPoll poll;
    poll.set(*this, TCPSocketPoll::ePollConnect);
    TCPError const waited = poll.wait(timeoutMs);
    poll.clear();
    if (waited != eTCPErrorNone) {
        if (waited == eTCPErrorInterrupted)
            QTRACE(eTraceTcpSocket, TraceAlways, << "Interrupted while completing connection" << *this);
        else if (waited == eTCPErrorTimeout)
            QTRACE(eTraceTcpSocket, TraceAlways, << "Timeout while completing connection" << *this);
        else
            QTRACE(eTraceTcpSocket, TraceAlways, << "Unexpected error while completing connection" << *this << waited);
        setLastError(waited);
        return false;
    }

    TCPError const pending = socketError();
    if (pending != eTCPErrorNone) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Completion of connection failed" << *this << pending);
        meConnectFailure = pending;
        setLastError(pending);
        return false;
    }
    // The pending error is cleared once read: a socket whose connect failed
    // earlier looks ready and clean, but has no peer.
    unsigned error = 0;
    NetAddress peer;
    if (!Platform::peerAddress(socket(), peer, error)) {
        TCPError const failure = meConnectFailure != eTCPErrorNone ? meConnectFailure : Platform::addressError(error);
        QTRACE(eTraceTcpSocket, TraceAlways, << "Completion of connection failed" << *this << failure);
        setLastError(failure);
        return false;
    }
    mbConnected = true;
    refreshLocalAddress();
    QTRACE_OUT(eTraceTcpSocket, << "complete connected" << *this << moRemoteAddress);
    return true;
}

unsigned int TCPSocketData::send(void const* data, unsigned int length)
{
    if (!isValid())
        return 0;
    unsigned error = 0;
    long long const sent = Platform::sendSocket(socket(), data, length, error);
    if (sent > 0)
        return static_cast<unsigned int>(sent);
    if (sent == 0) {
        setLastError(eTCPErrorClosed);
        return 0;
    }
    TCPError const mapped = Platform::sendError(error);
    if (transientSendError(mapped)) {
        QTRACE(eTraceTcpSocket, TraceVerbose, << "Error sending data over socket" << *this << TraceErrorCode(error));
        setLastError(mapped);
    } else {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Error sending data over socket" << *this << TraceErrorCode(error));
        disable(mapped);
    }
    return 0;
}

unsigned int TCPSocketData::recv(void* buffer, unsigned int size)
{
    return receive(buffer, size, false);
}

unsigned int TCPSocketData::peek(void* buffer, unsigned int size)
{
    return receive(buffer, size, true);
}

unsigned int TCPSocketData::receive(void* buffer, unsigned int size, bool peek)
{
    if (!isValid())
        return 0;
    unsigned error = 0;
    long long const received = peek ? Platform::peekSocket(socket(), buffer, size, error)
                                    : Platform::recvSocket(socket(), buffer, size, error);
    if (received > 0)
        return static_cast<unsigned int>(received);
    if (received == 0) {
        setLastError(eTCPErrorClosed);
        return 0;
    }
    TCPError const mapped = Platform::recvError(error);
    if (mapped == eTCPErrorWouldBlock) {
        QTRACE(eTraceTcpSocket, TraceVerbose, << "Would block" << *this);
        setLastError(mapped);
    } else if (transientRecvError(mapped)) {
        QTRACE(eTraceTcpSocket, TraceVerbose, << "Error receiving data over socket" << *this << TraceErrorCode(error));
        setLastError(mapped);
    } else {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Error receiving data over socket" << *this << TraceErrorCode(error));
        disable(mapped);
    }
    return 0;
}

bool TCPSocketData::shutdown(TCPShutdownType type)
{
    if (!isValid())
        return false;
    bool receive = false;
    bool send = false;
    switch (type) {
    case eTCPShutdownReceive:
        receive = true;
        break;
    case eTCPShutdownSend:
        send = true;
        break;
    case eTCPShutdownBoth:
        receive = send = true;
        break;
    default:
        return true;
    }
    unsigned error = 0;
    if (Platform::shutdownSocket(socket(), receive, send, error))
        return true;
    QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to shutdown socket" << *this << TraceErrorCode(error));
    disable(Platform::shutdownError(error));
    return false;
}

bool TCPSocketData::usableForOption()
{
    if (socket() == INVALID_SOCKET) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "The socket is closed" << *this);
        setLastError(eTCPErrorSocketInvalid);
        return false;
    }
    return true;
}

unsigned int TCPSocketData::getBufferSize(bool sendBuffer)
{
    if (!isValid() || !usableForOption())
        return 0;
    unsigned size = 0;
    unsigned error = 0;
    if (Platform::getBufferSize(socket(), sendBuffer, size, error))
        return size;
    setLastError(Platform::optionError(error));
    QTRACE(eTraceTcpSocket, TraceAlways,
           << (sendBuffer ? "Failed to get send buffer size" : "Failed to get receive buffer size") << *this
           << TraceErrorCode(error));
    return 0;
}

bool TCPSocketData::setBufferSize(bool sendBuffer, unsigned int size)
{
    if (!isValid())
        return false;
    if (size < MIN_BUFFER_SIZE) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "Invalid argument, mst be at least 1024" << *this << size);
        setLastError(eTCPErrorInvalidArgument);
        return false;
    }
    if (!usableForOption())
        return false;
    unsigned error = 0;
    if (Platform::setBufferSize(socket(), sendBuffer, size, error))
        return true;
    setLastError(Platform::optionError(error));
    QTRACE(eTraceTcpSocket, TraceAlways,
           << (sendBuffer ? "Failed to set send buffer size" : "Failed to set receive buffer size") << *this
           << TraceErrorCode(error));
    return false;
}

bool TCPSocketData::setRetransmitCeiling(unsigned ceilingMs)
{
    if (!isValid() || !usableForOption())
        return false;
    unsigned error = 0;
    if (Platform::setRetransmitCeiling(socket(), ceilingMs, error))
        return true;
    setLastError(Platform::optionError(error));
    QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set the retransmission ceiling" << *this << TraceErrorCode(error));
    return false;
}

unsigned int TCPSocketData::getSendBufferSize()
{
    return getBufferSize(true);
}

unsigned int TCPSocketData::getRecvBufferSize()
{
    return getBufferSize(false);
}

bool TCPSocketData::setSendBufferSize(unsigned int size)
{
    return setBufferSize(true, size);
}

bool TCPSocketData::setRecvBufferSize(unsigned int size)
{
    return setBufferSize(false, size);
}

unsigned int TCPSocketData::toHostUint32(unsigned int value)
{
    return Platform::networkToHost32(value);
}

unsigned int TCPSocketData::fromHostUint32(unsigned int value)
{
    return Platform::hostToNetwork32(value);
}

} // namespace Quarn
