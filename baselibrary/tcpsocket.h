#ifndef QUARN_TCPSOCKET_H
#define QUARN_TCPSOCKET_H

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketerror.h"
#include "platform/socketapi.h"

#include <QString>

namespace Quarn {

class Trace;

using SocketHandle = Platform::SocketHandle;
inline constexpr SocketHandle INVALID_SOCKET = Platform::INVALID_SOCKET_HANDLE;

// One stream socket, configured as every socket of the suite is: non-blocking,
// closed abortively (a close resets the connection and drops unsent data) and
// with Nagle's algorithm off. Nothing here blocks; waits go through
// TCPSocketSelect and TCPSocketPoll.
//
// The object owns its handle and closes it when destroyed. It is valid once it
// is configured and its local address is known, and never again after close()
// or disable(); a disabled socket keeps its handle, and its first error, until
// it is closed. The last error keeps the last failure and is not reset by
// successes except where an operation says so. Used by one thread at a time.
class TCPSocket {
public:
    TCPSocket();
    explicit TCPSocket(QString const& name);
    // A socket bound to `local` (port 0: the system chooses).
    TCPSocket(QString const& name, NetAddress const& local);
    // Takes over an open handle; the caller's variable becomes INVALID_SOCKET.
    TCPSocket(QString const& name, SocketHandle& handle);
    ~TCPSocket();

    void close();
    // Gives the handle up without closing it, for a new owner (a secure layer
    // taking over an accepted connection); the object is invalid after.
    SocketHandle release();
    void disable(TCPError error);
    TCPError lastError() const { return meLastError; }
    // The socket's pending error (reading it clears it in the system);
    // eTCPErrorDisabled for an invalid socket. The last error is not changed.
    TCPError socketError() const;
    NetAddress const& localAddress() const { return moLocalAddress; }
    SocketHandle socket() const { return miHandle; }
    QString const& name() const { return msName; }

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

protected:
    enum BindOptionE { eBindExclusive = 0, eBindReuseAddress = 1 };

    TCPSocket(QString const& name, NetAddress const& local, BindOptionE option);

    void setLastError(TCPError error) { meLastError = error; }
    // Reads the local address again (it becomes definite once connected).
    void refreshLocalAddress();

private:
    friend class TCPSocketListen;

    TCPSocket(TCPSocket const&);
    TCPSocket& operator=(TCPSocket const&);

    void create(NetAddress const& local, BindOptionE option);
    void configure();

    QString msName;
    SocketHandle miHandle;
    TCPError meLastError;
    bool mbValid;
    NetAddress moLocalAddress;
};

Trace& operator<<(Trace& trace, TCPSocket const& socket);

} // namespace Quarn

#endif
