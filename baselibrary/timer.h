#ifndef QUARN_TIMER_H
#define QUARN_TIMER_H

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

namespace Quarn {

class Messaging;
class MsgAddress;
class XmlList;

// Named one-shot timers that arrive as messages. Timer::set asks the
// process's timer thread to send the calling context a message of the
// timer's own name, with an empty body and the given cookie, once the delay
// has passed; a timer set again under the same name by the same context
// replaces the earlier one.
//
// The class has only static state, one set per process, all of it guarded by
// moMutex; every post to the timer thread is made while moMutex is held. The
// timer thread is started by the first set and publishes its endpoint in
// mpoThreadMessaging while it runs (null before it is ready and after it has
// stopped); its list of pending timers is touched by that thread alone.
class Timer {
public:
    static bool set(QString const& name, unsigned int milliseconds, QString const& cookie);
    static bool cancel(QString const& name);
    // Stops the timer thread (pending timers are delivered at once) and waits
    // for it to end. No timer can be set afterwards.
    static void shutdown();

    Timer& operator=(Timer const&) { return *this; }

private:
    friend class TimerThread;

    static void initialize();
    static void connect();
    // Posts `name` with `body` to the timer thread; moMutex must be held.
    static bool post(QString const& name, XmlList const& body);
    // The timer thread's loop.
    static void run();
    static void notify(Messaging& endpoint, MsgAddress const& address, QString const& name, QString const& cookie);

    static bool mbInitialized;
    static std::once_flag moOnce;
    static std::set<unsigned int> moConnectedSet;
    static std::mutex moMutex;
    static boost::shared_ptr<Messaging> mpoThreadMessaging;
    static boost::thread_group moThreadGroup;
    static std::condition_variable moCondition;
};

// The body of the timer thread: a standalone context that keeps the pending
// timers in due order and sends each as its message when it is due.
class TimerThread {
public:
    void operator()() const;
};

} // namespace Quarn

#endif
