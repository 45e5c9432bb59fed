#include "baselibrary/tcpsocket.h"

#include "baselibrary/trace.h"

namespace Quarn {

namespace {

char const* const ERROR_TEXTS[] = {
    "eTCPErrorNone",          "eTCPErrorClosed",          "eTCPErrorWouldBlock",     "eTCPErrorConnectionRefused",
    "eTCPErrorInterrupted",   "eTCPErrorInvalidArgument", "eTCPErrorAlreadyBound",   "eTCPErrorNotBound",
    "eTCPErrorSocketInvalid", "eTCPErrorNotAllowed",      "eTCPErrorUnknown",        "eTCPErrorUnavailable",
    "eTCPErrorInternal",      "eTCPErrorResource",        "eTCPErrorTimeout",        "eTCPErrorConnected",
    "eTCPErrorUnreachable",   "eTCPErrorLocalAddressInUse", "eTCPErrorNoBuffers",    "eTCPErrorTooManyFiles",
    "eTCPErrorDisabled",      "eTCPErrorSecure"};

} // namespace

char const* tcpErrorText(TCPError error)
{
    unsigned const index = static_cast<unsigned>(error);
    return index < sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0] ? ERROR_TEXTS[index] : "eTCPError?";
}

Trace& operator<<(Trace& trace, TCPError error)
{
    return trace << tcpErrorText(error);
}

TCPSocket::TCPSocket() : TCPSocket(QStringLiteral("Unknown"))
{
}

TCPSocket::TCPSocket(QString const& name)
    : msName(name), miHandle(INVALID_SOCKET), meLastError(eTCPErrorSocketInvalid), mbValid(false)
{
}

TCPSocket::TCPSocket(QString const& name, NetAddress const& local)
    : msName(name), miHandle(INVALID_SOCKET), meLastError(eTCPErrorNone), mbValid(false)
{
    create(local, eBindExclusive);
}

TCPSocket::TCPSocket(QString const& name, NetAddress const& local, BindOptionE option)
    : msName(name), miHandle(INVALID_SOCKET), meLastError(eTCPErrorNone), mbValid(false)
{
    create(local, option);
}

TCPSocket::TCPSocket(QString const& name, SocketHandle& handle)
    : msName(name), miHandle(handle), meLastError(eTCPErrorNone), mbValid(false)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocket" << name << handle);
    handle = INVALID_SOCKET;
    configure();
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocket" << *this);
}

TCPSocket::~TCPSocket()
{
    close();
}

// IPv6 sockets are created but have no socket-address form to bind to, so they
// end invalid with eTCPErrorInvalidArgument.
void TCPSocket::create(NetAddress const& local, BindOptionE option)
{
    QTRACE_IN(eTraceTcpSocket, << "TCPSocket" << msName << local);
    unsigned error = 0;
    QAbstractSocket::NetworkLayerProtocol const protocol = local.protocol();
    if (protocol == QAbstractSocket::IPv4Protocol || protocol == QAbstractSocket::IPv6Protocol) {
        miHandle = Platform::createStreamSocket(protocol == QAbstractSocket::IPv6Protocol, error);
        if (miHandle == INVALID_SOCKET) {
            meLastError = Platform::addressError(error);
            QTRACE(eTraceTcpSocket, TraceDebug, << "Failed to create socket" << msName << TraceErrorCode(error));
        }
    } else {
        meLastError = eTCPErrorInvalidArgument;
    }

    if (miHandle != INVALID_SOCKET) {
        if (option == eBindReuseAddress && !Platform::setReuseAddress(miHandle, error))
            QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set address reuse" << *this << TraceErrorCode(error));
        if (!local.hasSocketAddress()) {
            meLastError = eTCPErrorInvalidArgument;
            QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to bind socket" << *this << local << "not IPv4");
            close();
        } else if (!Platform::bindSocket(miHandle, local, error)) {
            meLastError = Platform::bindError(error);
            QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to bind socket" << *this << local << TraceErrorCode(error));
            close();
        }
    }
    configure();
    QTRACE_OUT(eTraceTcpSocket, << "TCPSocket" << *this << meLastError);
}

void TCPSocket::configure()
{
    if (miHandle == INVALID_SOCKET) {
        if (meLastError == eTCPErrorNone)
            meLastError = eTCPErrorSocketInvalid;
        return;
    }
    unsigned error = 0;
    if (!Platform::setNonBlocking(miHandle, error))
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set socket non-blocking" << *this << TraceErrorCode(error));
    if (!Platform::setAbortiveClose(miHandle, error))
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set no linger for socket" << *this << TraceErrorCode(error));

    if (Platform::localAddress(miHandle, moLocalAddress, error)) {
        mbValid = true;
    } else {
        meLastError = Platform::addressError(error);
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to get local socket address" << *this << TraceErrorCode(error));
    }

    if (!Platform::setNoDelay(miHandle, true, error)) {
        meLastError = Platform::optionError(error);
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set TCP_NODELAY" << *this << TraceErrorCode(error));
    } else {
        bool on = false;
        if (Platform::getNoDelay(miHandle, on, error))
            QTRACE(eTraceTcpSocket, TraceDebug, << "TCP_NODELAY" << *this << on);
        else
            QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to get TCP_NODELAY value" << *this << TraceErrorCode(error));
    }
}

void TCPSocket::refreshLocalAddress()
{
    unsigned error = 0;
    NetAddress address;
    if (miHandle != INVALID_SOCKET && Platform::localAddress(miHandle, address, error))
        moLocalAddress = address;
}

void TCPSocket::close()
{
    if (miHandle == INVALID_SOCKET)
        return;
    QTRACE(eTraceTcpSocket, TraceTesting, << "==================== CLOSE SOCKET" << msName << miHandle);
    Platform::closeSocket(miHandle);
    miHandle = INVALID_SOCKET;
    mbValid = false;
}

SocketHandle TCPSocket::release()
{
    SocketHandle const handle = miHandle;
    miHandle = INVALID_SOCKET;
    mbValid = false;
    return handle;
}

void TCPSocket::disable(TCPError error)
{
    if (!mbValid)
        return;
    QTRACE(eTraceTcpSocket, TraceNormal, << "Disable socket" << *this << error);
    mbValid = false;
    meLastError = error;
}

TCPError TCPSocket::socketError() const
{
    if (!mbValid)
        return eTCPErrorDisabled;
    unsigned pending = 0;
    unsigned error = 0;
    if (!Platform::pendingError(miHandle, pending, error))
        pending = error;
    if (pending == 0)
        return eTCPErrorNone;
    TCPError const mapped = Platform::addressError(pending);
    QTRACE(eTraceTcpSocket, TraceAlways, << "Socket has error" << *this << mapped << TraceErrorCode(pending));
    return mapped;
}

Trace& operator<<(Trace& trace, TCPSocket const& socket)
{
    return trace << "(" << socket.name() << socket.socket() << (socket.isValid() ? "valid" : "invalid") << ")";
}

} // namespace Quarn
