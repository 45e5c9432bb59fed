#ifndef QUARN_TCPSOCKETSELECT_H
#define QUARN_TCPSOCKETSELECT_H

#include "baselibrary/tcpsocket.h"
#include "baselibrary/trace.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

// Waits on many sockets at once in three sets: readable, writable and
// exception (a failed connect, urgent data), up to 4096 sockets per set. The
// caller fills the sets, waits, then asks isSet for each of its sockets. There
// is no wake-up of its own: a thread that must be woken keeps a connected
// loopback socket in the read set and makes it readable. A socket in error or
// hung up counts as ready in every set it is in, so that its owner notices.
//
// Each set holds a handle at most once, in insertion order. After a successful
// wait the sets hold only the ready sockets; after any other outcome they are
// empty, so the caller fills them again before the next wait. Descriptor
// numbers have no limit.
//
// The state lives in a shared object: copies are handles on the same sets, and
// the state goes with the last of them. One thread uses it at a time.
class TCPSocketSelect {
public:
    enum TypeE : int {
        eSelectAll = 0,
        eSelectRead = 1,
        eSelectWrite = 2,
        eSelectException = 3,
        eSelectReadOnly = 4,
        eSelectWriteOnly = 5,
        eSelectReadWrite = 6
    };

    static constexpr unsigned int SET_CAPACITY = 4096;

    TCPSocketSelect();

    // True when a set changed (an addition to a full set, which is not kept,
    // still counts); false for a socket without handle or an unknown type.
    bool set(TCPSocket const& socket, TypeE type);
    bool set(boost::shared_ptr<TCPSocket> const& socket, TypeE type);
    // True when the socket was in one of the sets the type names.
    bool clear(TCPSocket const& socket, TypeE type);
    bool clear(boost::shared_ptr<TCPSocket> const& socket, TypeE type);
    bool isSet(TCPSocket const& socket, TypeE type) const;
    bool isSet(boost::shared_ptr<TCPSocket> const& socket, TypeE type) const;
    void zero(TypeE type);

    // Negative time-out: no limit. eTCPErrorNone when sockets are ready,
    // eTCPErrorTimeout, eTCPErrorInterrupted (also for a transient failure,
    // after a 100 ms pause), or eTCPErrorInternal (no sockets, a closed handle
    // in a set, or a failure of the system).
    TCPError wait(long long timeoutMs);
    TCPError nap(unsigned int ms);

    // Copies the three sets into other's (the failure count stays).
    void clone(TCPSocketSelect& other) const;
    void display() const;
    // Traces each set and whether the system accepts each of its sockets.
    void debug(TraceLevelE level, QString const& label) const;

private:
    struct State;

    bool set(SocketHandle handle, TypeE type);
    bool clear(SocketHandle handle, TypeE type);
    bool isSet(SocketHandle handle, TypeE type) const;
    void zeroAll();

    boost::shared_ptr<State> mpoState;
};

Trace& operator<<(Trace& trace, TCPSocketSelect::TypeE type);

} // namespace Quarn

#endif
