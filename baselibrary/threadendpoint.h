#ifndef QUARN_THREADENDPOINT_H
#define QUARN_THREADENDPOINT_H

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Messaging;

// The calling thread's context id and messaging endpoint, as the messaging
// classes see them: those of the thread's process context when it has one;
// otherwise those of a binding made by whoever owns the thread's messaging
// without a context (tests, tools that drive an endpoint directly). A thread
// with neither has context id 0 and gets a fresh null endpoint, on which every
// operation fails.
//
// The binding is thread-local: nothing is shared and nothing is locked.
class ThreadEndpoint {
public:
    static void bind(unsigned int contextId, boost::shared_ptr<Messaging> const& endpoint);
    static void clear();

    static unsigned int contextId();
    // The bound endpoint, or a new null endpoint when there is none.
    static boost::shared_ptr<Messaging> endpoint();
    // The thread is bound (its context is in place).
    static bool isValid();

    // Milliseconds on a monotonic clock, for deadlines and durations.
    static long long now();
};

} // namespace Quarn

#endif
