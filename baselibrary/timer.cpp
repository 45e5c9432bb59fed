/*
 * Runs all timers on one background thread, which the first valid call to set starts. set and
 * cancel turn into posts to that thread, which keeps the pending timers sorted by due time, naps
 * until the next one and sends a message back to the address that asked. The static endpoint, the
 * set of linked contexts and the start flag are shared between threads under moMutex. shutdown
 * posts the end and waits, and timers still pending are then delivered early.
 */
#include "baselibrary/timer.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QList>

#include <chrono>

namespace Quarn {

namespace {

// Due times count on the monotonic clock, so that a wall clock moved back or
// forward neither holds a timer back nor fires it early.
quint64 monotonicMilliseconds()
{
    return static_cast<quint64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

QString const SET_POST = QStringLiteral("TimerSetPost");
QString const CANCEL_POST = QStringLiteral("TimerCancelPost");
QString const SHUTDOWN_POST = QStringLiteral("TimerShutdownPost");
QString const SIGNAL_POST = QStringLiteral("TimerSignalPost");
QString const CONNECTED_POST = QStringLiteral("MsgConnectedPost");
QString const KEY_NAME = QStringLiteral("Name");
QString const KEY_WHEN = QStringLiteral("When");
QString const KEY_COOKIE = QStringLiteral("Cookie");

// These three are in milliseconds and steer how long the timer thread naps before it looks at its
// queue again.
quint64 const LONG_NAP_LIMIT = 600000;
unsigned int const LONG_NAP = 30000;
quint64 const HALVING_LIMIT = 2000;

// One pending timer of the timer thread.
struct TimerEntry {
    // Taken from the source of the set post, and the place where the expiry message goes.
    MsgAddress moAddress;
    QString msName;
    QString msCookie;
    // An absolute time on the monotonic clock, not a delay.
    quint64 muiDue;
};

// Address and name together identify a timer, while the cookie plays no part. Stopping at the
// first match is enough, because every insertion is preceded by a removal.
void removeEntry(QList<TimerEntry>& entries, MsgAddress const& address, QString const& name)
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).moAddress == address && entries.at(i).msName == name) {
            entries.removeAt(i);
            return;
        }
    }
}

void insertEntry(QList<TimerEntry>& entries, TimerEntry const& entry)
{
    int position = 0;
    // Equal due times keep the order in which they were set: with 100, 200 and 300 pending, a new
    // 200 goes in at position 2, behind the older one.
    while (position < entries.size() && entries.at(position).muiDue <= entry.muiDue)
        ++position;
    entries.insert(position, entry);
}

} // namespace

// Says that the timer thread has reported back, not that it works: it is also set when the
// thread's context could not be made.
bool Timer::mbInitialized = false;
std::once_flag Timer::moOnce;
std::set<unsigned int> Timer::moConnectedSet;
std::mutex Timer::moMutex;
// Null until the thread is ready and again once it ends, and post refuses while it is null.
boost::shared_ptr<Messaging> Timer::mpoThreadMessaging;
boost::thread_group Timer::moThreadGroup;
std::condition_variable Timer::moCondition;

// Setting a name again from the same context replaces the earlier timer. True means that the post
// was sent.
bool Timer::set(QString const& name, unsigned int milliseconds, QString const& cookie)
{
    QTRACE(eTraceTimer, TraceDebug, << "IN:set" << name << milliseconds << cookie);
    if (name.isEmpty())
        return false;
    XmlList body;
    {
        // Busy timers would flood the list module's trace.
        TraceQuiet const quiet(eTraceXmlList, TraceTesting);
        body.set(KEY_NAME, name, XmlList::eSetModify);
        // The due time is fixed before the thread is started or the lock awaited, so neither delay
        // is added to the timer. The sum is made in 64 bits.
        body.set(KEY_WHEN, static_cast<unsigned long long>(monotonicMilliseconds() + milliseconds),
                 XmlList::eSetModify);
        body.set(KEY_COOKIE, cookie, XmlList::eSetModify);
    }
    // Must stay outside moMutex, which initialize locks itself. Other callers wait here until the
    // first has finished.
    std::call_once(moOnce, &Timer::initialize);
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(moMutex);
        result = post(SET_POST, body);
    }
    QTRACE(eTraceTimer, TraceDebug, << "OUT:set" << name << milliseconds << cookie << "," << result);
    return result;
}

// Does not start the thread, so without one it returns false. True does not say that such a timer
// existed, and an expiry message already sent is not taken back.
bool Timer::cancel(QString const& name)
{
    XmlList body;
    body.set(KEY_NAME, name, XmlList::eSetModify);
    std::lock_guard<std::mutex> lock(moMutex);
    return post(CANCEL_POST, body);
}

void Timer::shutdown()
{
    {
        // The lock has to be released before the join, because the timer thread takes it once more
        // on its way out.
        std::lock_guard<std::mutex> lock(moMutex);
        post(SHUTDOWN_POST, XmlList());
    }
    // The timer thread's own context never waits for itself.
    if (!moThreadGroup.is_this_thread_in())
        moThreadGroup.join_all();
}

// The caller holds moMutex, which keeps the endpoint from being reset between the test and the
// send.
bool Timer::post(QString const& name, XmlList const& body)
{
    if (!mpoThreadMessaging)
        return false;
    connect();
    Msg const message(mpoThreadMessaging->address(), name, body, eMsgDoNotCompress);
    return Context::messaging()->send(message, false);
}

void Timer::connect()
{
    unsigned int const id = Context::id();
    // Each context links once, on its first post. The set is protected by the lock the caller of
    // post holds.
    if (moConnectedSet.count(id) != 0)
        return;
    Context::messaging()->connect(mpoThreadMessaging, QStringLiteral("Hello"), Messaging::eLogProxyTimer);
    moConnectedSet.insert(id);
}

void Timer::initialize()
{
    boost::shared_ptr<Messaging> const endpoint = Context::messaging();
    if (!endpoint || !endpoint->valid())
        return;
    if (!endpoint->haveStandaloneContexts()) {
        QTRACE(eTraceTimer, TraceAlways, << "Will be unable to connect to timer thread");
        return;
    }
    boost::thread* thread = nullptr;
    try {
        thread = moThreadGroup.create_thread(TimerThread());
    } catch (boost::thread_resource_error const&) {
        thread = nullptr;
    }
    if (thread == nullptr) {
        QTRACE(eTraceTimer, TraceAlways, << "Failed to create timer thread");
        return;
    }
    QTRACE(eTraceTimer, TraceDebug, << "Wait for thread to setup");
    std::unique_lock<std::mutex> lock(moMutex);
    // The loop copes with spurious wakeups, and if the thread reported before the lock was taken,
    // the flag is already true and there is no wait.
    while (!mbInitialized) {
        QTRACE(eTraceTimer, TraceDebug, << "Wait for thead to start");
        moCondition.wait(lock);
    }
    QTRACE(eTraceTimer, TraceDebug, << "Thread has setup");
}

// The timer's name becomes the message name and the body is empty, so the cookie is all the
// receiver gets back from its call to set.
void Timer::notify(Messaging& endpoint, MsgAddress const& address, QString const& name, QString const& cookie)
{
    Msg expiry(address, name, XmlList(), eMsgDoNotCompress);
    expiry.setCookie(cookie);
    endpoint.send(expiry, false);
}

void TimerThread::operator()() const
{
    Timer::run();
}

void Timer::run()
{
    Context context(Context::eContextStandalone, 0, Context::baseName() + QStringLiteral("Timer"));
    if (!context) {
        std::lock_guard<std::mutex> lock(moMutex);
        // The flag is set on failure too, or initialize would wait forever. The shared endpoint
        // stays null, so posts are refused.
        mbInitialized = true;
        moCondition.notify_all();
        return;
    }
    boost::shared_ptr<Messaging> const endpoint = Context::messaging();
    QTRACE(eTraceTimer, TraceDebug, << "Ready");
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mpoThreadMessaging = endpoint;
        mbInitialized = true;
        moCondition.notify_all();
    }

    QList<TimerEntry> entries;
    bool running = true;
    while (running) {
        // One reading serves the whole pass, so the test for due timers and the nap length agree.
        quint64 const now = monotonicMilliseconds();
        IpcResult result = eIpcResultOk;
        Msg message;
        bool waitForWork = entries.isEmpty();
        if (!waitForWork) {
            QTRACE(eTraceTimer, TraceDebug, << entries.size() << "events pending at" << now);
            TimerEntry const& first = entries.first();
            if (first.muiDue > now) {
                QTRACE(eTraceTimer, TraceDebug, << "First Notify" << first.moAddress << "Message" << first.msName
                                                << "Cookie" << first.msCookie << "in" << (first.muiDue - now)
                                                << "msec");
            } else {
                while (!entries.isEmpty() && entries.first().muiDue <= now) {
                    TimerEntry const entry = entries.takeFirst();
                    QTRACE(eTraceTimer, TraceDebug, << "Notify" << entry.moAddress << "Message" << entry.msName
                                                    << "Cookie" << entry.msCookie << (now - entry.muiDue)
                                                    << "msec late");
                    notify(*endpoint, entry.moAddress, entry.msName, entry.msCookie);
                }
                // Firing may have emptied the list, and the nap branch below needs a first entry.
                waitForWork = entries.isEmpty();
            }
        }
        if (waitForWork) {
            QTRACE(eTraceTimer, TraceDebug, << "Wait for some work");
            message = endpoint->receive(result, -1);
        } else {
            // Cannot wrap below zero: this branch is reached only with a first entry that is later
            // than now.
            quint64 const remaining = entries.first().muiDue - now;
            unsigned int nap = 0;
            // Long waits are approached in steps. With 10000 left the naps are 5000, 2500 and
            // 1250, and then the remaining 1250 in one go; above 600000 each nap is 30000.
            if (remaining > LONG_NAP_LIMIT)
                nap = LONG_NAP;
            else if (remaining > HALVING_LIMIT)
                nap = static_cast<unsigned int>(remaining / 2);
            else
                nap = static_cast<unsigned int>(remaining);
            QTRACE(eTraceTimer, TraceDebug, << "Wait" << nap << "msecs");
            endpoint->nap(nap);
            message = endpoint->receive(result, 0);
        }
        if (!message.isValid()) {
            // No message after a nap is the normal case, and the next pass fires what has come
            // due. Other results leave the loop but still reach the cleanup at the end.
            if (result == eIpcResultTimeout)
                continue;
            QTRACE(eTraceTimer, TraceAlways, << "Error receiving messages" << result);
            break;
        }

        QString const& name = message.name();
        MsgAddress const& source = message.source();
        if (name == SET_POST) {
            QString const timerName = message.get(KEY_NAME, QString());
            if (timerName.isEmpty()) {
                QTRACE(eTraceTimer, TraceNormal, << "Ignored set post from" << source << "No message name supplied");
            } else {
                // The address is the sender's own, so a context sets and cancels only its own
                // timers. A post without a due time gets 0 and fires on the next pass.
                TimerEntry entry{source, timerName, message.get(KEY_COOKIE, QString()),
                                 message.get(KEY_WHEN, 0ULL)};
                QTRACE(eTraceTimer, TraceVerbose, << "Add event for" << source << "Message" << entry.msName
                                                 << "Cookie" << entry.msCookie << "When" << entry.muiDue);
                removeEntry(entries, source, timerName);
                insertEntry(entries, entry);
            }
        } else if (name == CANCEL_POST) {
            QString const timerName = message.get(KEY_NAME, QString());
            QTRACE(eTraceTimer, TraceVerbose, << "Cancel post from" << source << "for" << timerName);
            removeEntry(entries, source, timerName);
        } else if (name == SHUTDOWN_POST) {
            QTRACE(eTraceTimer, TraceNormal, << "Shutdown post from" << source);
            running = false;
        } else if (name == CONNECTED_POST) {
            QTRACE(eTraceTimer, TraceNormal, << source << "has connected");
        } else if (name == SIGNAL_POST) {
            // Nothing in the suite sends it; it is taken off the queue only.
        } else {
            QTRACE(eTraceTimer, TraceNormal, << "Ignore message" << name << "from" << source);
        }
    }

    std::lock_guard<std::mutex> lock(moMutex);
    // Timers still pending are sent now, in due order, rather than dropped. The endpoint is
    // withdrawn under the same lock, so a later set or cancel returns false.
    for (TimerEntry const& entry : entries)
        notify(*endpoint, entry.moAddress, entry.msName, entry.msCookie);
    mpoThreadMessaging.reset();
}

} // namespace Quarn
