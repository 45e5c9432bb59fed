#ifndef HUB_HUBWAKEUPPAIR_H
#define HUB_HUBWAKEUPPAIR_H

#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"

#include <boost/shared_ptr.hpp>

#include <mutex>

// The loopback connection through which any hub thread makes a select thread
// return from its wait: the select thread keeps the accepted end in its read
// set, others write one byte to the sending end. The router and multiplexer
// contexts each own one; they differ only in the names and trace texts below.
//
// moLock guards the sender and the closed flag; it is taken after the owning
// context's lock. Closing is final: a later set-up is refused.
class HubWakeupPair {
public:
    struct Texts {
        char const* senderName;
        char const* receiverName;
        // The well-known id of the select thread that never needs waking.
        unsigned selectThreadId;
        char const* noNeed;
        char const* refused;
        char const* timedOut;
        char const* acceptFailed;
    };

    static long long const SETUP_MS = 5000;

    explicit HubWakeupPair(Texts const& texts);

    // Run by the select thread under the owning context's lock; setupFailed
    // is the context's flag, true unless the pair came up. The accepted
    // receiving end, empty on failure.
    boost::shared_ptr<Quarn::TCPSocketData> setup(Quarn::TCPSocketListen& listener, bool& setupFailed);
    // True when woken, or when the caller is the select thread itself.
    bool wakeup();
    void close();

private:
    HubWakeupPair(HubWakeupPair const&) = delete;
    HubWakeupPair& operator=(HubWakeupPair const&) = delete;

    Texts moTexts;
    std::mutex moLock;
    boost::shared_ptr<Quarn::TCPSocketData> mpoSender;
    bool mbClosed;
};

#endif
