#ifndef QUARN_PLATFORM_SOCKETAPI_H
#define QUARN_PLATFORM_SOCKETAPI_H

#include "baselibrary/tcpsocketerror.h"

#include <QtGlobal>

#include <memory>

struct sockaddr;

namespace Quarn {
class NetAddress;
}

namespace Quarn::Platform {

// A socket as the system knows it (a file descriptor).
using SocketHandle = int;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// Socket library start-up and clean-up. The system needs neither: start-up
// always succeeds and clean-up does nothing.
bool socketStartup();
void socketCleanup();

// The open-file limit of the process: raises the soft limit to the hard limit
// and returns the soft limit now in force (0 when it cannot be read).
unsigned raiseOpenFileLimit();

// Socket addresses. The IPv4 form is the 16-byte sockaddr_in.
void makeInet4Address(sockaddr& address, quint32 hostOrderAddress, quint16 port);
// The port of an IPv4 or IPv6 socket address in host order; false (and port 0)
// for any other family.
bool socketAddressPort(sockaddr const& address, unsigned& port);

// Single system calls. Each returns success; on failure `error` holds the
// system error number (errno), which the mapping functions below translate.
// Every new handle is non-blocking and closed on exec.
SocketHandle createStreamSocket(bool ipv6, unsigned& error);
void closeSocket(SocketHandle handle);
bool setReuseAddress(SocketHandle handle, unsigned& error);
// Binding and connecting need the address's IPv4 form (EAFNOSUPPORT without).
bool bindSocket(SocketHandle handle, NetAddress const& address, unsigned& error);
bool setNonBlocking(SocketHandle handle, unsigned& error);
// Linger on with a zero time-out: closing resets the connection at once.
bool setAbortiveClose(SocketHandle handle, unsigned& error);
bool setNoDelay(SocketHandle handle, bool on, unsigned& error);
bool getNoDelay(SocketHandle handle, bool& on, unsigned& error);
bool localAddress(SocketHandle handle, NetAddress& address, unsigned& error);
bool peerAddress(SocketHandle handle, NetAddress& address, unsigned& error);
// The socket's pending error (SO_ERROR), which reading clears.
bool pendingError(SocketHandle handle, unsigned& pending, unsigned& error);
bool getBufferSize(SocketHandle handle, bool sendBuffer, unsigned& size, unsigned& error);
bool setBufferSize(SocketHandle handle, bool sendBuffer, unsigned size, unsigned& error);
// TCP sends what the other end has not acknowledged again after pauses that
// double up to ceilingMs (at least one second) instead of the system's two
// minutes; fails with the system's error where it has no such setting. The
// connection is then given up sooner as well: TCP counts its fifteen tries
// at the lower pauses (about 72 s in all for 6 s).
bool setRetransmitCeiling(SocketHandle handle, unsigned ceilingMs, unsigned& error);
bool connectSocket(SocketHandle handle, NetAddress const& address, unsigned& error);
bool listenSocket(SocketHandle handle, unsigned backlog, unsigned& error);
// INVALID_SOCKET_HANDLE on failure.
SocketHandle acceptSocket(SocketHandle handle, unsigned& error);
// A socket listening on 127.0.0.1 and port (address reuse on) for a program
// this process starts and hands it to as a standard descriptor: its calls
// block, as a program's own listener's do, and it is closed on exec here.
// INVALID_SOCKET_HANDLE on failure, with taken set when another socket
// holds the port.
SocketHandle listenLoopbackForChild(unsigned port, unsigned backlog, bool& taken, unsigned& error);
// Bytes sent or received, or -1 on failure. Sending never raises SIGPIPE.
long long sendSocket(SocketHandle handle, void const* data, unsigned length, unsigned& error);
long long recvSocket(SocketHandle handle, void* buffer, unsigned size, unsigned& error);
// As recvSocket, leaving the bytes to be received again.
long long peekSocket(SocketHandle handle, void* buffer, unsigned size, unsigned& error);
bool shutdownSocket(SocketHandle handle, bool receive, bool send, unsigned& error);

// Byte order of 32-bit values on the wire.
quint32 networkToHost32(quint32 value);
quint32 hostToNetwork32(quint32 value);

// System error numbers mapped to socket results, one table per operation.
// A non-blocking connect that goes on in the background.
bool connectInProgress(unsigned error);
// An accept that failed because the process or the system has no descriptor
// or memory left for the connection: trying again at once cannot succeed.
bool acceptOutOfResources(unsigned error);
TCPError bindError(unsigned error);
// Reading the local address, and a socket's pending error.
TCPError addressError(unsigned error);
TCPError peerAddressError(unsigned error);
// TCP_NODELAY and the buffer sizes.
TCPError optionError(unsigned error);
TCPError connectError(unsigned error);
// eTCPErrorInterrupted, eTCPErrorWouldBlock and eTCPErrorNoBuffers are transient.
TCPError sendError(unsigned error);
// eTCPErrorInterrupted, eTCPErrorWouldBlock, eTCPErrorClosed and
// eTCPErrorNoBuffers are transient.
TCPError recvError(unsigned error);
TCPError shutdownError(unsigned error);
TCPError listenError(unsigned error);
// eTCPErrorWouldBlock means nothing could be accepted now: try again. That
// includes a connection that was aborted while it waited to be accepted.
TCPError acceptError(unsigned error);

// Readiness events of one socket.
enum SocketEventE : unsigned {
    eSocketNoEvent = 0,
    eSocketReadable = 1,
    eSocketWritable = 2,
    eSocketException = 4
};

// How a wait on sockets ended.
enum SocketWaitE {
    eSocketWaitReady = 0,
    eSocketWaitTimeout = 1,
    eSocketWaitInterrupted = 2,
    // A bad argument or address reached the system; worth a pause and a retry.
    eSocketWaitBadArgument = 3,
    // Anything else, including a handle that is no longer open.
    eSocketWaitFailed = 4
};

// Waits on many sockets at once (poll), with no limit on descriptor numbers.
// The caller lists each socket's wanted events, waits, then asks what each
// socket signalled. A socket in error or hung up signals every event it was
// watched for, so that its owner notices it whichever way it waits. The
// storage is kept from one wait to the next, so a steady set of sockets
// allocates nothing per wait.
class SocketPoller {
public:
    SocketPoller();
    ~SocketPoller();
    SocketPoller(SocketPoller const&) = delete;
    SocketPoller& operator=(SocketPoller const&) = delete;

    // Forgets every socket.
    void reset();
    // Adds events to watch for a socket (a socket listed twice is merged).
    void watch(SocketHandle handle, unsigned events);
    // Negative time-out: no limit. On eSocketWaitFailed or
    // eSocketWaitBadArgument `error` holds the system error.
    SocketWaitE wait(long long timeoutMs, unsigned& error);
    // The events that the last successful wait signalled for a socket.
    unsigned signalled(SocketHandle handle) const;

private:
    struct Impl;
    std::unique_ptr<Impl> mpoImpl;
};

// Waits on one socket for the given events; `signalled` receives those seen.
SocketWaitE waitSocket(SocketHandle handle, unsigned events, long long timeoutMs, unsigned& signalled,
                       unsigned& error);

} // namespace Quarn::Platform

#endif
