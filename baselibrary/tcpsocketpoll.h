#ifndef QUARN_TCPSOCKETPOLL_H
#define QUARN_TCPSOCKETPOLL_H

#include "baselibrary/tcpsocket.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Trace;

// Waits for one event on one socket: a connection to accept on a listener, or
// the end of a connect (writable, or an exception when it failed).
//
// The state lives in a shared object: copies are handles on the same watch, and
// the state goes with the last of them. One thread waits on it at a time.
class TCPSocketPoll {
public:
    enum TypeE : int { ePollAccept = 0, ePollConnect = 1, ePollInvalid = 2 };

    TCPSocketPoll();

    // Watches the socket for the type's event, forgetting earlier signals; true
    // for ePollAccept and ePollConnect. A socket without handle changes nothing.
    bool set(TCPSocket const& socket, TypeE type);
    bool set(boost::shared_ptr<TCPSocket> const& socket, TypeE type);
    void clear();
    // Whether the last wait signalled the wanted event.
    bool set() const;
    // Negative time-out: no limit. eTCPErrorInvalidArgument without a socket,
    // eTCPErrorInternal without a wanted event or when the system refuses the
    // wait (for example, the handle was closed).
    TCPError wait(long long timeoutMs);

    bool isValid() const;
    explicit operator bool() const { return isValid(); }

private:
    struct State;
    boost::shared_ptr<State> mpoState;
};

Trace& operator<<(Trace& trace, TCPSocketPoll::TypeE type);

} // namespace Quarn

#endif
