#ifndef QUARN_TCPSOCKETLISTEN_H
#define QUARN_TCPSOCKETLISTEN_H

#include "baselibrary/tcpsocket.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketpoll.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

// Listens on a local address and hands each accepted connection out as a new
// TCPSocketData. The caller chooses the address: listeners that only local
// programs use bind the loopback address. The address may be reused at once
// after an earlier listener on it went (SO_REUSEADDR), but never while another
// socket listens on it.
//
// Usable from the start until listening or accepting fails; after such a
// failure it takes no more connections, and its owner makes a new one in its
// place. An accept that finds the process or the system out of descriptors or
// memory is no such failure: the connection stays queued and the listener
// rests for REST_MS, during which accept takes nothing (a wait sleeps the rest
// out) and an owner that waits on the socket itself leaves it out of its
// readiness set, which would otherwise report it ready at once. Not copyable;
// used by one thread at a time.
class TCPSocketListen {
public:
    static constexpr long long REST_MS = 100;

    TCPSocketListen(QString const& name, NetAddress const& local, unsigned int backlog);
    ~TCPSocketListen();

    // The next connection, valid and named `name`, or an empty pointer: at
    // once for timeoutMs 0, after waiting up to timeoutMs, or without limit
    // for a negative time-out. The reason for an empty pointer is in
    // lastError() (eTCPErrorTimeout when nobody came in time).
    boost::shared_ptr<TCPSocketData> accept(QString const& name, long long timeoutMs);

    TCPError lastError() const { return moSocket.lastError(); }
    // The bound address, with the port the system chose for port 0.
    NetAddress const& localAddress() const { return moSocket.localAddress(); }
    // The listening socket, for readiness sets (readable: a connection waits).
    TCPSocket const& socket() const { return moSocket; }

    // Milliseconds of the rest left; 0 when the listener does not rest.
    long long restLeft() const;

    bool isValid() const { return moSocket.isValid(); }
    explicit operator bool() const { return isValid(); }

private:
    TCPSocketListen(TCPSocketListen const&);
    TCPSocketListen& operator=(TCPSocketListen const&);

    // One accept call; false when nothing was pending (try again).
    bool acceptOne(QString const& name, boost::shared_ptr<TCPSocketData>& result);

    TCPSocket moSocket;
    TCPSocketPoll moPoll;
    // The monotonic time (ms) at which a rest ends; 0 when none was taken.
    long long mlRestEnd = 0;
};

} // namespace Quarn

#endif
