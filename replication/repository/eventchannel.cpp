/*
 * Carries change records to a peer process in two stages: send and sendBatch put them on a paged
 * queue, and a thread of the channel's own copies them from there into data channel buffers. That
 * thread keeps to one order: connect, receive, deliver, then release the record; a failed delivery
 * gives the record back, closes the channel and pauses before a new set-up. The raising side and
 * the sender share the queue, some atomics and the sender's message address, which has a lock of
 * its own. Stopping sets a flag, signals, posts a wake and joins the thread.
 */
#include "replication/repository/eventchannel.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/storelog.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

#include <boost/make_shared.hpp>

namespace {

QString const PROCESS_EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const DETAILS = QStringLiteral("Details");
QString const ADDRESS = QStringLiteral("Address");

// Met by a stop, or by what the sender waits for.
class Until : public Quarn::MsgCondition {
public:
    explicit Until(std::function<bool()> met) : mtMet(std::move(met)) {}
    bool done() override
    {
        // The outcome is latched: once the predicate has held it is not asked again, so done()
        // stays true even if the state behind it changes back.
        if (!mbDone && mtMet()) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

private:
    std::function<bool()> mtMet;
};

// A handler for the life of a scope.
class ScopedHandler {
public:
    // The same name and pointer go to addHandler and removeHandler, so the pointer is kept for the
    // destructor. Copying is deleted because two copies would remove one handler twice.
    ScopedHandler(QString const& name, Quarn::MsgHandlerFunction const& function)
        : msName(name), mpoHandler(new Quarn::MsgHandlerFunction(function))
    {
        Quarn::Msg::addHandler(msName, mpoHandler);
    }
    ~ScopedHandler() { Quarn::Msg::removeHandler(msName, mpoHandler); }
    ScopedHandler(ScopedHandler const&) = delete;
    ScopedHandler& operator=(ScopedHandler const&) = delete;

private:
    QString msName;
    Quarn::MsgHandlerPointer mpoHandler;
};

} // namespace

// The sender thread: everything here runs on it, in a context of its own.
class EventChannel::Sender {
public:
    explicit Sender(EventChannel& channel)
        : moChannel(channel), mpoReply(nullptr), mbPeerExited(false), mbNotified(false), mbLoggedSetup(false)
    {
    }

    // Order matters here: the context comes first, then the address is published, then the
    // handlers are added. Locals are destroyed in reverse, so the handlers are removed while the
    // context still exists. Without a context it returns before any address is published, and
    // raised records stay on the queue.
    void run()
    {
        Quarn::CrashDump::Guard guard;
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                               QStringLiteral("Repository Events"));
        if (!context) {
            REPOSITORY_TRACE(TraceAlways, << "No context for the event channel; events stay queued");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(moChannel.moAddressLock);
            moChannel.moSenderAddress = Quarn::Context::address();
        }
        ScopedHandler exited(PROCESS_EXITED_POST, [this](Quarn::Msg const& msg) {
            Quarn::MsgAddress const address(msg.getXmlList(nullptr, ADDRESS));
            REPOSITORY_TRACE(TraceAlways, << address << "has exited");
            if (address == moChannel.moPeer) {
                // Only flags are set here, because the handler runs inside a wait; loop closes the
                // channel between two records. Clearing mbNotified makes the next set-up register
                // for the exit notice again.
                mbPeerExited = true;
                mbNotified = false;
            }
            return Quarn::eMsgResultNotHandled;
        });
        // The post carries nothing and does nothing itself; its arrival gives the wait in idle or
        // pause a reason to look at its condition again.
        ScopedHandler wake(WAKE_POST, [](Quarn::Msg const&) { return Quarn::eMsgResultHandled; });
        // Taken only from the catalogue store, and only while a set-up waits
        // for it.
        ScopedHandler replied(REPLY, [this](Quarn::Msg const& msg) {
            if (!fromPeer(msg)) {
                REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
                return Quarn::eMsgResultHandled;
            }
            if (mpoReply != nullptr)
                *mpoReply = msg;
            return Quarn::eMsgResultHandled;
        });
        loop();
        close();
        std::lock_guard<std::mutex> lock(moChannel.moAddressLock);
        // From here on stop and wakeSender find an invalid address and post nothing to a context
        // that is about to go.
        moChannel.moSenderAddress = Quarn::MsgAddress();
    }

private:
    bool stopping() const { return moChannel.mbStop.load(); }

    // The catalogue store answers from the thread that will receive the
    // events: a context of its group on this machine, answering this
    // set-up's cookie.
    bool fromPeer(Quarn::Msg const& msg) const
    {
        Quarn::MsgAddress const& source = msg.source();
        if (source == moChannel.moPeer)
            return true;
        // The test for an empty cookie comes first: before the first set-up msCookie is empty, and
        // a message without a cookie would otherwise match it.
        return !msCookie.isEmpty() && msg.getCookie() == msCookie && source.type() == Quarn::eAddressAttached &&
               source.machine() == Quarn::Context::machineName() && source.group() == moChannel.moPeer.group();
    }

    void loop()
    {
        while (!stopping()) {
            ++moChannel.mulTurns;
            if (mbPeerExited) {
                mbPeerExited = false;
                close();
            }
            // Without a connection nothing is received, so records wait on the queue in their
            // order. A failed set-up costs a pause before the next try.
            if (!moChannel.mbConnected.load() && !setUp()) {
                pause();
                continue;
            }
            Quarn::Extent record;
            // A received record stays the queue's until it is settled: release after a delivery,
            // relinquish after a failed one. Leaving out either would break the rule that a record
            // goes only once the channel has it.
            Quarn::PagedQueue::Result const received = moChannel.moQueue.receive(record);
            if (received == Quarn::PagedQueue::eEndOfData) {
                idle();
                continue;
            }
            if (received != Quarn::PagedQueue::eOk) {
                REPOSITORY_TRACE(TraceAlways, << "Event queue failed" << received);
                pause();
                continue;
            }
            if (!deliver(record)) {
                // The record is given back before the channel is closed, so the next receive after
                // a new set-up starts with this same record and the order holds.
                moChannel.moQueue.relinquish();
                close();
                pause();
                continue;
            }
            moChannel.moQueue.release();
        }
    }

    // Waits a little, handling messages; a wake or a stop ends it early.
    void idle()
    {
        refreshBacklog();
        // The idle flag is raised before the queue is looked at again below. A record queued
        // before that look is found by it; one queued after it sees the flag and posts a wake. The
        // other way round, a record could slip in between and get no wake.
        moChannel.mbIdle.store(true);
        std::uint64_t waiting = 0;
        Until woken([this] {
            std::uint64_t count = 0;
            return stopping() || mbPeerExited ||
                   moChannel.moQueue.available(count) == Quarn::PagedQueue::eOk;
        });
        // The time limit also covers records raised on a thread without a context, for which
        // wakeSender posts nothing: they are found when this wait of one second ends.
        if (moChannel.moQueue.available(waiting) != Quarn::PagedQueue::eOk)
            waitFor(woken, RETRY_SECONDS);
        moChannel.mbIdle.store(false);
    }

    void pause()
    {
        // Unlike idle, this does not end for queued records. They are usually there after a
        // failure, and ending for them would turn the retry into a busy loop.
        Until stopped([this] { return stopping(); });
        waitFor(stopped, RETRY_SECONDS);
    }

    // Handles messages until `until` is met or the time is up. Once the
    // context has lost its messaging a wait returns at once, and the thread
    // rests on the stop signal instead of turning round without a pause.
    void waitFor(Until& until, int seconds)
    {
        Quarn::MsgResult const result = Quarn::Msg::wait(until, seconds);
        if (result != Quarn::eMsgResultTimeout && !until.done())
            moChannel.restUntilStop(seconds);
    }

    // The local end is made first, since the request must carry its details; the reply then brings
    // the peer's details to connect to. Failures after that point close the local end again, so
    // the next attempt starts from nothing.
    bool setUp()
    {
        QString const name = moChannel.msPath;
        if (!moChannel.moPeer.isValid())
            return false;
        Quarn::XmlList const details = Quarn::Datachannel::sendDetails(name, CHANNEL_SIZE, BUFFER_SIZE);
        moData = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
        if (!moData.isValid()) {
            failed("Failed to setup event channel to Metadata Store", "Failed to setup event channel");
            moData.close();
            return false;
        }
        // Told when the catalogue store exits, so that the channel is set up
        // again with its next run.
        if (!mbNotified) {
            Quarn::XmlList notify;
            notify.set(ADDRESS, moChannel.moPeer.toXml(), Quarn::XmlList::eSetModify);
            // Holds the result of the send, so a registration that failed is tried again with the
            // next set-up.
            mbNotified = Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), NOTIFY_EXIT_POST, notify).send(true);
        }

        Quarn::XmlList body;
        body.clear();
        body.set(DETAILS, details, Quarn::XmlList::eSetModify);
        REPOSITORY_TRACE(TraceDebug, << "Message" << body.isValid());
        Quarn::Msg reply;
        mpoReply = &reply;
        // The cookie is new for each attempt: events-1, then events-2. A late answer to the first
        // attempt that is known by its cookie alone is refused during the second.
        msCookie = QStringLiteral("events-%1").arg(++muiSetUps);
        Quarn::Msg request(moChannel.moPeer, REQUEST, body);
        request.setCookie(msCookie);
        if (!request.send(true)) {
            failed("Failed to get connect details for event channel to Metadata Store",
                   "Failed to send the event channel request");
            moData.close();
            return false;
        }
        Until answered([this, &reply] { return stopping() || mbPeerExited || reply.isValid(); });
        Quarn::MsgResult const result = Quarn::Msg::wait(answered, REPLY_WAIT_SECONDS);
        mpoReply = nullptr;
        if (!reply.isValid()) {
            if (mbPeerExited)
                REPOSITORY_TRACE(TraceAlways, << "Peer has exited");
            // With no reply the local end is closed just below, so loop has no exit left to act
            // on. When a reply did arrive the flag stays set, and loop closes the new channel on
            // its next turn.
            mbPeerExited = false;
            failed("Failed to get connect details for event channel to Metadata Store",
                   "Failed to get connect details for event channel", result);
            moData.close();
            return false;
        }
        if (moData.connect(reply.getXmlList(nullptr, DETAILS)) != Quarn::Datachannel::eOk) {
            failed("Failed to connect event channel to Metadata Store", "Failed to connect event channel");
            moData.close();
            return false;
        }
        REPOSITORY_TRACE(TraceNormal, << "Event channel connected to" << moChannel.moPeer);
        // Ends the outage, so that the next failure is written to the store log again.
        mbLoggedSetup = false;
        moChannel.mbConnected.store(true);
        return true;
    }

    // One log entry per outage; every attempt is traced.
    void failed(char const* log, char const* trace, Quarn::MsgResult result = Quarn::eMsgResultOk)
    {
        REPOSITORY_TRACE(TraceAlways, << trace << result);
        if (!mbLoggedSetup)
            storeLog(eLogLevelFailure, QString::fromLatin1(log));
        mbLoggedSetup = true;
    }

    bool deliver(Quarn::Extent const& record)
    {
        void* buffer = nullptr;
        unsigned size = 0;
        if (moData.getSendBuffer(buffer, size) != Quarn::Datachannel::eOk) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to get send buffer");
            return false;
        }
        if (record.size() > size) {
            // Refused when raised; a smaller buffer than asked for would
            // never take it.
            REPOSITORY_TRACE(TraceAlways, << "Event too large, maximum" << size << "event" << record.size());
            return false;
        }
        // One record fills one channel buffer, and the length handed to sendBuffer is the record's
        // own, so no framing is added.
        std::memcpy(buffer, record.data(), record.size());
        if (moData.sendBuffer(record.size()) != Quarn::Datachannel::eOk) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to send event");
            return false;
        }
        refreshBacklog();
        return true;
    }

    // What the catalogue store has not yet taken from the channel.
    void refreshBacklog()
    {
        quint64 backlog = 0;
        // While the channel is down the last known backlog is kept, so unprocessedEvents goes on
        // counting what the channel had taken and the peer had not yet read.
        if (moChannel.mbConnected.load() && moData.availableBufferCount(backlog) == Quarn::Datachannel::eOk)
            moChannel.mulChannelBacklog.store(backlog);
    }

    void close()
    {
        // The exchange traces the closing once per connection, while moData is closed in either
        // case, as it may hold a local end that never connected.
        if (moChannel.mbConnected.exchange(false))
            REPOSITORY_TRACE(TraceNormal, << "Event channel closed");
        moData.close();
    }

    EventChannel& moChannel;
    Quarn::Datachannel moData;
    // Where a set-up that waits wants the reply.
    Quarn::Msg* mpoReply;
    bool mbPeerExited;
    // Registered with the router for the peer's exit notice.
    bool mbNotified;
    bool mbLoggedSetup;
    // The cookie of the set-up that waits, and the set-ups made so far.
    QString msCookie;
    unsigned muiSetUps = 0;
};

// Without a queue sendBatch goes through the virtual send for each record, and the destructor
// finds no thread to join.
EventChannel::EventChannel()
    : mbStop(false), mbConnected(false), mbIdle(false), mulChannelBacklog(0)
{
}

EventChannel::EventChannel(Quarn::ChildManager&, QString const& path, Quarn::MsgAddress const& peer,
                           QString const& queueBase)
    : msPath(path), moPeer(peer), mbStop(false), mbConnected(false), mbIdle(false), mulChannelBacklog(0)
{
    QString const base =
        queueBase.isEmpty() ? QDir(Quarn::FixedPath::repositoryStreams()).filePath(QUEUE) : queueBase;
    // absolutePath gives the parent directory, so for a base of /a/b/eventqueue the directory /a/b
    // is made before the queue is opened there.
    QDir().mkpath(QFileInfo(base).absolutePath());
    QDir().mkpath(QFileInfo(path).absolutePath());
    moQueue = Quarn::PagedQueue(base, QUEUE_PAGE_SIZE, 0);
    REPOSITORY_TRACE(TraceDebug, << "Event channel" << path << "to" << peer << "queue" << base);
    if (!moQueue) {
        storeLog(eLogLevelFailure, QStringLiteral("Failed to setup event channel to Metadata Store"));
        REPOSITORY_TRACE(TraceAlways, << "Failed to setup event channel");
        return;
    }
    // Comes last, because the thread reads the peer, the path and the queue as soon as it runs. If
    // the queue did not open, no thread is started and isValid stays false.
    start();
}

EventChannel::~EventChannel()
{
    // The sender refers back to this object, so its thread must have ended before the members are
    // destroyed.
    stop();
}

Quarn::MsgAddress EventChannel::senderAddress()
{
    std::lock_guard<std::mutex> lock(moAddressLock);
    return moSenderAddress;
}

void EventChannel::start()
{
    // The Sender lives on the thread's own stack, so its data channel is created and destroyed on
    // the thread that uses it.
    moThread = std::thread([this] {
        Sender sender(*this);
        sender.run();
    });
}

void EventChannel::stop()
{
    {
        std::lock_guard<std::mutex> lock(moStopLock);
        // Set under the lock that restUntilStop waits with. Otherwise the flag and the signal
        // could both fall between its test and its sleep, and it would sleep out its full time.
        mbStop.store(true);
    }
    moStopSignal.notify_all();
    Quarn::MsgAddress sender;
    {
        std::lock_guard<std::mutex> lock(moAddressLock);
        // Copied out so that the lock is free during the send and the join: run takes the same
        // lock on its way out, and holding it here would deadlock.
        sender = moSenderAddress;
    }
    // Posting needs a context on the calling thread. Without one the sender notices the flag once
    // its current wait ends, which the time limits bound.
    if (sender.isValid() && Quarn::Context::current() != nullptr)
        Quarn::Msg(sender, WAKE_POST, Quarn::XmlList()).send(true);
    // Not joinable when the thread was never started or has already been joined, so a second stop
    // in turn does no harm.
    if (moThread.joinable())
        moThread.join();
}

void EventChannel::restUntilStop(int seconds)
{
    std::unique_lock<std::mutex> lock(moStopLock);
    moStopSignal.wait_for(lock, std::chrono::seconds(seconds), [this] { return mbStop.load(); });
}

bool EventChannel::acceptable(Quarn::Extent const& record)
{
    // The limit is inclusive: 32768 bytes pass and 32769 are refused and logged. An empty record
    // is refused too, but without a log entry.
    if (record.size() > BUFFER_SIZE) {
        REPOSITORY_TRACE(TraceAlways, << "Event too large, maximum" << BUFFER_SIZE << "event" << record.size());
        storeLog(eLogLevelFailure, QStringLiteral("An event of %1 bytes was refused: the largest is %2 bytes")
                                       .arg(record.size())
                                       .arg(BUFFER_SIZE));
        return false;
    }
    return record.size() != 0;
}

bool EventChannel::send(Quarn::Extent const& record)
{
    // Held over the queueing and the wake. The mutex is not recursive, which is why sendBatch
    // calls send before taking it.
    std::lock_guard<std::mutex> lock(moLock);
    if (!acceptable(record) || !moQueue)
        return false;
    if (moQueue.send(record) != Quarn::PagedQueue::eOk) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to queue event of" << record.size() << "bytes");
        return false;
    }
    wakeSender();
    return true;
}

bool EventChannel::sendBatch(QList<QByteArray> const& records)
{
    if (!moQueue) {
        bool all = true;
        // send stands to the left of the &&, so the records after a refused one are still offered.
        for (QByteArray const& record : records)
            all = send(Quarn::Extent(record.constData(), static_cast<unsigned>(record.size()))) && all;
        return all;
    }
    std::lock_guard<std::mutex> lock(moLock);
    // Refused records are left out and the others still go. Of three records with one too long,
    // two are queued and the result is false.
    QList<QByteArray> taken;
    taken.reserve(records.size());
    for (QByteArray const& record : records) {
        if (acceptable(Quarn::Extent(record.constData(), static_cast<unsigned>(record.size()))))
            taken.append(record);
    }
    if (moQueue.send(taken) != Quarn::PagedQueue::eOk) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to queue" << static_cast<unsigned>(taken.size()) << "events");
        return false;
    }
    wakeSender();
    return taken.size() == records.size();
}

void EventChannel::wakeSender()
{
    // A sender that is not idle comes back to the queue by itself, so a post is spent only on one
    // that waits. The address lock is taken inside moLock, never the other way round in this
    // class.
    if (mbIdle.load() && Quarn::Context::current() != nullptr) {
        Quarn::MsgAddress sender;
        {
            std::lock_guard<std::mutex> address(moAddressLock);
            sender = moSenderAddress;
        }
        if (sender.isValid())
            Quarn::Msg(sender, WAKE_POST, Quarn::XmlList()).send(false);
    }
}

bool EventChannel::unprocessedEvents(std::uint64_t& count) const
{
    count = 0;
    std::uint64_t queued = 0;
    Quarn::PagedQueue::Result const result = moQueue.available(queued);
    // An empty queue is a known state and counts as 0; other results mean the number is unknown,
    // and count stays 0. With 3 records queued and a backlog of 2 the count is 5.
    if (result != Quarn::PagedQueue::eOk && result != Quarn::PagedQueue::eEndOfData)
        return false;
    count = queued + mulChannelBacklog.load();
    return count != 0;
}
