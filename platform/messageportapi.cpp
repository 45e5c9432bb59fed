/*
 * Carries whole messages over Unix-domain SOCK_SEQPACKET sockets, where each send is one message
 * and each receive takes one. Connecting yields a plain descriptor that the caller passes to the
 * other functions and finally closes. No state is kept here besides that descriptor, and the
 * message limit is read back from the socket itself.
 */
#include "platform/messageportapi.h"

#include "platform/socketpath.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// What the kernel keeps of a socket's send buffer for itself on each
// message: a message longer than the buffer less this is refused
// (EMSGSIZE).
constexpr std::size_t SEND_BUFFER_OVERHEAD = 64;

// Raises the send buffer of port to carry largest bytes in one message:
// beyond the system's limit where the process holds the right to, else as
// far as the limit goes.
void raiseSendBuffer(int port, std::size_t largest)
{
    if (largest == 0 || portMessageLimit(port) >= largest)
        return;
    // The kernel doubles the size it is given, so the cap keeps the doubled value within an int. A
    // largest of 300000 asks for 300064 and is stored as 600128.
    std::size_t const wanted = std::min<std::size_t>(largest + SEND_BUFFER_OVERHEAD, 0x3FFFFFFF);
    int const size = static_cast<int>(wanted);
    // A failure of both calls is not reported: the port stays usable with the smaller buffer.
    if (::setsockopt(port, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(port, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

} // namespace

std::size_t portMessageLimit(int port)
{
    int size = 0;
    socklen_t length = sizeof size;
    // Sizes up to the overhead give 0, as the unsigned subtraction below would wrap.
    if (::getsockopt(port, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 ||
        static_cast<std::size_t>(size) <= SEND_BUFFER_OVERHEAD)
        return 0;
    return static_cast<std::size_t>(size) - SEND_BUFFER_OVERHEAD;
}

int connectMessagePort(QString const& path, unsigned& error, std::size_t largestMessage)
{
    SocketPath const address(QFile::encodeName(path));
    if (!address.valid()) {
        error = address.error();
        return -1;
    }
    int const port = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (port < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    while (::connect(port, address.address(), address.length()) != 0) {
        if (errno == EINTR)
            continue;
        error = static_cast<unsigned>(errno);
        ::close(port);
        return -1;
    }
    raiseSendBuffer(port, largestMessage);
    return port;
}

bool sendPortMessage(int port, void const* data, std::size_t length, unsigned& error)
{
    for (;;) {
        if (::send(port, data, length, MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR) {
            error = static_cast<unsigned>(errno);
            return false;
        }
    }
}

PortReceiveE receivePortMessage(int port, void* buffer, std::size_t capacity, long long timeoutMs,
                                std::size_t& length, bool& truncated, unsigned& error)
{
    length = 0;
    truncated = false;
    for (;;) {
        pollfd entry = {port, POLLIN, 0};
        int const ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : static_cast<int>(std::min(timeoutMs, 0x7FFFFFFFLL)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = static_cast<unsigned>(errno);
            return ePortFailed;
        }
        if (ready == 0)
            return ePortTimedOut;
        // MSG_TRUNC returns the message's real length even when it exceeds capacity. MSG_DONTWAIT
        // turns a readiness that has passed into EAGAIN and another poll, where a blocking call
        // could outlast the timeout.
        ssize_t const received = ::recv(port, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = static_cast<unsigned>(errno);
            return errno == ECONNRESET ? ePortClosed : ePortFailed;
        }
        // Zero bytes alone may be an empty message, which counts as received with length 0; only a
        // hangup or error seen by poll makes it the end.
        if (received == 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) {
            error = ECONNRESET;
            return ePortClosed;
        }
        length = static_cast<std::size_t>(received);
        // With capacity 100, a message of 150 gives length 100 and truncated; the other 50 bytes
        // are lost.
        if (length > capacity) {
            truncated = true;
            length = capacity;
        }
        return ePortReceived;
    }
}

void closeMessagePort(int port)
{
    if (port >= 0)
        ::close(port);
}

} // namespace Quarn::Platform
