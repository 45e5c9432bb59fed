#include "platform/socketapi.h"

#include "baselibrary/netaddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Quarn::Platform {

namespace {

unsigned lastErrno()
{
    return static_cast<unsigned>(errno);
}

int pollTimeout(long long timeoutMs)
{
    if (timeoutMs < 0)
        return -1;
    return timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
}

short pollEvents(unsigned events)
{
    short wanted = 0;
    if (events & eSocketReadable)
        wanted |= POLLIN;
    if (events & eSocketWritable)
        wanted |= POLLOUT;
    if (events & eSocketException)
        wanted |= POLLPRI;
    return wanted;
}

// An error or hang-up is news for whoever watches the socket, whatever for.
unsigned socketEvents(short revents, short wanted)
{
    unsigned events = eSocketNoEvent;
    if (revents & POLLIN)
        events |= eSocketReadable;
    if (revents & POLLOUT)
        events |= eSocketWritable;
    if (revents & POLLPRI)
        events |= eSocketException;
    if (revents & (POLLERR | POLLHUP))
        events |= eSocketReadable | eSocketWritable | eSocketException;
    unsigned watched = eSocketNoEvent;
    if (wanted & POLLIN)
        watched |= eSocketReadable;
    if (wanted & POLLOUT)
        watched |= eSocketWritable;
    if (wanted & POLLPRI)
        watched |= eSocketException;
    return events & watched;
}

SocketWaitE pollFailure(unsigned error)
{
    if (error == EINTR)
        return eSocketWaitInterrupted;
    if (error == EFAULT || error == EINVAL)
        return eSocketWaitBadArgument;
    return eSocketWaitFailed;
}

bool isNotSocket(unsigned error)
{
    return error == ENOTSOCK || error == EBADF;
}

bool isOutOfMemory(unsigned error)
{
    return error == ENOBUFS || error == ENOMEM;
}

bool getIntOption(SocketHandle handle, int level, int option, int& value, unsigned& error)
{
    socklen_t length = sizeof value;
    if (::getsockopt(handle, level, option, &value, &length) == 0)
        return true;
    error = lastErrno();
    return false;
}

bool setIntOption(SocketHandle handle, int level, int option, int value, unsigned& error)
{
    if (::setsockopt(handle, level, option, &value, sizeof value) == 0)
        return true;
    error = lastErrno();
    return false;
}

} // namespace

bool socketStartup()
{
    return true;
}

void socketCleanup()
{
}

unsigned raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur > UINT_MAX ? UINT_MAX : static_cast<unsigned>(limit.rlim_cur);
}

void makeInet4Address(sockaddr& address, quint32 hostOrderAddress, quint16 port)
{
    static_assert(sizeof(sockaddr_in) == sizeof(sockaddr));
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    inet.sin_port = htons(port);
    inet.sin_addr.s_addr = htonl(hostOrderAddress);
    std::memcpy(&address, &inet, sizeof inet);
}

bool socketAddressPort(sockaddr const& address, unsigned& port)
{
    port = 0;
    if (address.sa_family == AF_INET) {
        sockaddr_in inet;
        std::memcpy(&inet, &address, sizeof inet);
        port = ntohs(inet.sin_port);
        return true;
    }
    if (address.sa_family == AF_INET6) {
        // The port lies where it lies in the IPv4 form.
        in_port_t networkPort;
        std::memcpy(&networkPort, reinterpret_cast<char const*>(&address) + offsetof(sockaddr_in6, sin6_port),
                    sizeof networkPort);
        port = ntohs(networkPort);
        return true;
    }
    return false;
}

SocketHandle createStreamSocket(bool ipv6, unsigned& error)
{
    int const handle = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0)
        error = lastErrno();
    return handle < 0 ? INVALID_SOCKET_HANDLE : handle;
}

void closeSocket(SocketHandle handle)
{
    if (handle >= 0)
        ::close(handle);
}

bool setReuseAddress(SocketHandle handle, unsigned& error)
{
    return setIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1, error);
}

bool bindSocket(SocketHandle handle, NetAddress const& address, unsigned& error)
{
    sockaddr inet{};
    if (!address.getAddress(inet)) {
        error = EAFNOSUPPORT;
        return false;
    }
    if (::bind(handle, &inet, sizeof(sockaddr_in)) == 0)
        return true;
    error = lastErrno();
    return false;
}

bool setNonBlocking(SocketHandle handle, unsigned& error)
{
    int const flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0))
        return true;
    error = lastErrno();
    return false;
}

bool setAbortiveClose(SocketHandle handle, unsigned& error)
{
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    if (::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0)
        return true;
    error = lastErrno();
    return false;
}

bool setNoDelay(SocketHandle handle, bool on, unsigned& error)
{
    return setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, error);
}

bool getNoDelay(SocketHandle handle, bool& on, unsigned& error)
{
    int value = 0;
    if (!getIntOption(handle, IPPROTO_TCP, TCP_NODELAY, value, error))
        return false;
    on = value != 0;
    return true;
}

namespace {

// One end's address of a socket, by getsockname or getpeername.
bool socketEndAddress(int (*query)(int, sockaddr*, socklen_t*), SocketHandle handle, NetAddress& address,
                      unsigned& error)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (query(handle, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        error = lastErrno();
        return false;
    }
    address.setAddress(*reinterpret_cast<sockaddr const*>(&storage));
    return true;
}

} // namespace

bool localAddress(SocketHandle handle, NetAddress& address, unsigned& error)
{
    return socketEndAddress(::getsockname, handle, address, error);
}

bool peerAddress(SocketHandle handle, NetAddress& address, unsigned& error)
{
    return socketEndAddress(::getpeername, handle, address, error);
}

bool pendingError(SocketHandle handle, unsigned& pending, unsigned& error)
{
    int value = 0;
    if (!getIntOption(handle, SOL_SOCKET, SO_ERROR, value, error))
        return false;
    pending = static_cast<unsigned>(value);
    return true;
}

bool getBufferSize(SocketHandle handle, bool sendBuffer, unsigned& size, unsigned& error)
{
    int value = 0;
    if (!getIntOption(handle, SOL_SOCKET, sendBuffer ? SO_SNDBUF : SO_RCVBUF, value, error))
        return false;
    size = value < 0 ? 0 : static_cast<unsigned>(value);
    return true;
}

bool setBufferSize(SocketHandle handle, bool sendBuffer, unsigned size, unsigned& error)
{
    int const value = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return setIntOption(handle, SOL_SOCKET, sendBuffer ? SO_SNDBUF : SO_RCVBUF, value, error);
}

bool setRetransmitCeiling(SocketHandle handle, unsigned ceilingMs, unsigned& error)
{
    // The per-socket ceiling of Linux 6.15 (TCP_RTO_MAX_MS), which older
    // headers do not name.
    int const RETRANSMIT_CEILING_OPTION = 44;
    return setIntOption(handle, IPPROTO_TCP, RETRANSMIT_CEILING_OPTION,
                        ceilingMs > INT_MAX ? INT_MAX : static_cast<int>(ceilingMs), error);
}

bool connectSocket(SocketHandle handle, NetAddress const& address, unsigned& error)
{
    sockaddr inet{};
    if (!address.getAddress(inet)) {
        error = EAFNOSUPPORT;
        return false;
    }
    if (::connect(handle, &inet, sizeof(sockaddr_in)) == 0)
        return true;
    error = lastErrno();
    return false;
}

bool listenSocket(SocketHandle handle, unsigned backlog, unsigned& error)
{
    if (::listen(handle, backlog > INT_MAX ? INT_MAX : static_cast<int>(backlog)) == 0)
        return true;
    error = lastErrno();
    return false;
}

SocketHandle listenLoopbackForChild(unsigned port, unsigned backlog, bool& taken, unsigned& error)
{
    taken = false;
    int const handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0) {
        error = lastErrno();
        return INVALID_SOCKET_HANDLE;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = setReuseAddress(handle, error);
    if (bound && ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = lastErrno();
        bound = false;
    }
    if (!bound || !listenSocket(handle, backlog, error)) {
        taken = error == EADDRINUSE;
        ::close(handle);
        return INVALID_SOCKET_HANDLE;
    }
    return handle;
}

SocketHandle acceptSocket(SocketHandle handle, unsigned& error)
{
    int const accepted = ::accept4(handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        error = lastErrno();
        return INVALID_SOCKET_HANDLE;
    }
    return accepted;
}

long long sendSocket(SocketHandle handle, void const* data, unsigned length, unsigned& error)
{
    ssize_t const sent = ::send(handle, data, length, MSG_NOSIGNAL);
    if (sent < 0)
        error = lastErrno();
    return sent;
}

long long recvSocket(SocketHandle handle, void* buffer, unsigned size, unsigned& error)
{
    ssize_t const received = ::recv(handle, buffer, size, 0);
    if (received < 0)
        error = lastErrno();
    return received;
}

long long peekSocket(SocketHandle handle, void* buffer, unsigned size, unsigned& error)
{
    ssize_t const received = ::recv(handle, buffer, size, MSG_PEEK);
    if (received < 0)
        error = lastErrno();
    return received;
}

bool shutdownSocket(SocketHandle handle, bool receive, bool send, unsigned& error)
{
    int const how = receive && send ? SHUT_RDWR : receive ? SHUT_RD : SHUT_WR;
    if (::shutdown(handle, how) == 0)
        return true;
    error = lastErrno();
    return false;
}

quint32 networkToHost32(quint32 value)
{
    return ntohl(value);
}

quint32 hostToNetwork32(quint32 value)
{
    return htonl(value);
}

bool acceptOutOfResources(unsigned error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool connectInProgress(unsigned error)
{
    // An interrupted non-blocking connect carries on in the background.
    return error == EINPROGRESS || error == EINTR;
}

TCPError bindError(unsigned error)
{
    if (error == EACCES || error == EPERM)
        return eTCPErrorNotAllowed;
    if (error == EINVAL)
        return eTCPErrorAlreadyBound;
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    return eTCPErrorUnknown;
}

TCPError addressError(unsigned error)
{
    switch (error) {
    case EFAULT:
        return eTCPErrorInternal;
    case EALREADY:
    case EISCONN:
        return eTCPErrorConnected;
    case EADDRINUSE:
        return eTCPErrorLocalAddressInUse;
    case EADDRNOTAVAIL:
        return eTCPErrorUnreachable;
    case ECONNREFUSED:
        return eTCPErrorConnectionRefused;
    default:
        break;
    }
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    if (isOutOfMemory(error))
        return eTCPErrorResource;
    return eTCPErrorUnknown;
}

TCPError peerAddressError(unsigned error)
{
    if (error == EFAULT)
        return eTCPErrorInternal;
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    if (isOutOfMemory(error))
        return eTCPErrorResource;
    return eTCPErrorUnknown;
}

TCPError optionError(unsigned error)
{
    if (error == EFAULT)
        return eTCPErrorInternal;
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    if (error == ENOPROTOOPT)
        return eTCPErrorUnavailable;
    return eTCPErrorUnknown;
}

TCPError connectError(unsigned error)
{
    switch (error) {
    case EFAULT:
        return eTCPErrorInternal;
    case EALREADY:
    case EISCONN:
        return eTCPErrorConnected;
    case EAFNOSUPPORT:
        return eTCPErrorInvalidArgument;
    case EADDRINUSE:
        return eTCPErrorLocalAddressInUse;
    case EADDRNOTAVAIL:
        return eTCPErrorUnreachable;
    case EAGAIN:
        // No local port or routing entry was free: a shortage, not a connect
        // in progress.
        return eTCPErrorResource;
    case ETIMEDOUT:
        return eTCPErrorTimeout;
    case ECONNREFUSED:
        return eTCPErrorConnectionRefused;
    default:
        break;
    }
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    if (isOutOfMemory(error))
        return eTCPErrorResource;
    return eTCPErrorUnknown;
}

TCPError sendError(unsigned error)
{
    switch (error) {
    case EINTR:
        return eTCPErrorInterrupted;
    case EAGAIN:
        return eTCPErrorWouldBlock;
    case EFAULT:
        return eTCPErrorInternal;
    case ENOTCONN:
        return eTCPErrorSocketInvalid;
    case ECONNRESET:
    case EPIPE:
        return eTCPErrorClosed;
    default:
        break;
    }
    if (isOutOfMemory(error))
        return eTCPErrorNoBuffers;
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    return eTCPErrorUnknown;
}

TCPError recvError(unsigned error)
{
    switch (error) {
    case EINTR:
        return eTCPErrorInterrupted;
    case EAGAIN:
        return eTCPErrorWouldBlock;
    case ECONNRESET:
        return eTCPErrorClosed;
    case ENOTCONN:
        return eTCPErrorSocketInvalid;
    default:
        break;
    }
    if (isOutOfMemory(error))
        return eTCPErrorNoBuffers;
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    return eTCPErrorInternal;
}

TCPError shutdownError(unsigned error)
{
    if (isNotSocket(error) || error == ENOTCONN)
        return eTCPErrorSocketInvalid;
    return eTCPErrorUnknown;
}

TCPError listenError(unsigned error)
{
    if (isNotSocket(error) || error == EOPNOTSUPP)
        return eTCPErrorSocketInvalid;
    if (error == EADDRINUSE)
        return eTCPErrorLocalAddressInUse;
    return eTCPErrorUnknown;
}

TCPError acceptError(unsigned error)
{
    switch (error) {
    case EAGAIN:
    // A connection that failed before it was taken, and the network errors that
    // the system passes up from such a connection: the listener is sound.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
        return eTCPErrorWouldBlock;
    case EINTR:
        return eTCPErrorInterrupted;
    case EFAULT:
        return eTCPErrorInternal;
    case EINVAL:
        return eTCPErrorSocketInvalid;
    case EMFILE:
    case ENFILE:
        return eTCPErrorTooManyFiles;
    case EADDRNOTAVAIL:
        return eTCPErrorUnreachable;
    default:
        break;
    }
    if (isNotSocket(error))
        return eTCPErrorSocketInvalid;
    if (isOutOfMemory(error))
        return eTCPErrorResource;
    return eTCPErrorUnknown;
}

// Entries hold the sockets in the order they were first watched; the index
// maps a descriptor to its entry (plus one, 0 for none) and is cleared entry
// by entry, so that it never needs to be scanned.
struct SocketPoller::Impl {
    std::vector<pollfd> mtEntries;
    std::vector<unsigned> mtIndex;
};

SocketPoller::SocketPoller() : mpoImpl(new Impl)
{
}

SocketPoller::~SocketPoller() = default;

void SocketPoller::reset()
{
    for (pollfd const& entry : mpoImpl->mtEntries)
        mpoImpl->mtIndex[static_cast<unsigned>(entry.fd)] = 0;
    mpoImpl->mtEntries.clear();
}

void SocketPoller::watch(SocketHandle handle, unsigned events)
{
    if (handle < 0)
        return;
    unsigned const slot = static_cast<unsigned>(handle);
    if (slot >= mpoImpl->mtIndex.size())
        mpoImpl->mtIndex.resize(slot + 1, 0);
    unsigned& index = mpoImpl->mtIndex[slot];
    if (index == 0) {
        mpoImpl->mtEntries.push_back(pollfd{handle, pollEvents(events), 0});
        index = static_cast<unsigned>(mpoImpl->mtEntries.size());
    } else {
        mpoImpl->mtEntries[index - 1].events |= pollEvents(events);
    }
}

SocketWaitE SocketPoller::wait(long long timeoutMs, unsigned& error)
{
    for (pollfd& entry : mpoImpl->mtEntries)
        entry.revents = 0;
    int const ready = ::poll(mpoImpl->mtEntries.data(), mpoImpl->mtEntries.size(), pollTimeout(timeoutMs));
    if (ready < 0) {
        error = lastErrno();
        return pollFailure(error);
    }
    if (ready == 0)
        return eSocketWaitTimeout;
    for (pollfd const& entry : mpoImpl->mtEntries) {
        if (entry.revents & POLLNVAL) {
            error = EBADF;
            return eSocketWaitFailed;
        }
    }
    return eSocketWaitReady;
}

unsigned SocketPoller::signalled(SocketHandle handle) const
{
    if (handle < 0 || static_cast<unsigned>(handle) >= mpoImpl->mtIndex.size())
        return eSocketNoEvent;
    unsigned const index = mpoImpl->mtIndex[static_cast<unsigned>(handle)];
    if (index == 0)
        return eSocketNoEvent;
    pollfd const& entry = mpoImpl->mtEntries[index - 1];
    return socketEvents(entry.revents, entry.events);
}

SocketWaitE waitSocket(SocketHandle handle, unsigned events, long long timeoutMs, unsigned& signalled,
                       unsigned& error)
{
    signalled = eSocketNoEvent;
    pollfd entry{handle, pollEvents(events), 0};
    int const ready = ::poll(&entry, 1, pollTimeout(timeoutMs));
    if (ready < 0) {
        error = lastErrno();
        return pollFailure(error);
    }
    if (ready == 0)
        return eSocketWaitTimeout;
    if (entry.revents & POLLNVAL) {
        error = EBADF;
        return eSocketWaitFailed;
    }
    signalled = socketEvents(entry.revents, entry.events);
    return eSocketWaitReady;
}

} // namespace Quarn::Platform
