#ifndef QUARN_LUCENEWAIT_H
#define QUARN_LUCENEWAIT_H

namespace Quarn {

class TCPSocketSelect;

// What a search-server connection needs of the calling thread while it waits
// on the server: whether the caller's condition has ended the wait, whether
// the process may talk to its server at all, and the thread's messaging, whose
// sockets join the connection's select set so that messages keep being
// handled during the wait.
//
// The base class stands for a thread without messaging whose condition is
// never done: it adds no sockets, has nothing pending and handles nothing.
// A caller with messaging derives from it and binds its condition and its
// thread's pending messages. Used by one thread at a time.
class LuceneWait {
public:
    LuceneWait() = default;
    virtual ~LuceneWait();

    // True once the caller's condition is met: every wait ends early.
    virtual bool done();
    // True when the process is a context attached to a hub, the only kind
    // that talks to a search server.
    virtual bool attached() const;
    // Adds the thread's messaging sockets to the set; false when the
    // messaging has gone.
    virtual bool select(TCPSocketSelect& set);
    // After a wait on the set: whether messages are waiting for the thread.
    virtual bool pending(TCPSocketSelect const& set);
    // Handles the waiting messages; false when that fails.
    virtual bool handle();
};

} // namespace Quarn

#endif
