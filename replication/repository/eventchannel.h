#ifndef REPLICATION_REPOSITORY_EVENTCHANNEL_H
#define REPLICATION_REPOSITORY_EVENTCHANNEL_H

#include "baselibrary/extent.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/pagedqueue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Quarn {
class ChildManager;
}

// The channel that carries the stores' change events to the catalogue store,
// made once by the manager at start-up and shared with every store.
//
// A raised record is first put on a persistent queue ("eventqueue" beside the
// stream store's queues), so it survives a stop or a crash before it leaves.
// A sender thread of its own ("Repository Events") sets the data channel up
// with the catalogue store (request "CatalogStoreChannelReq", reply
// "CatalogStoreChannelReply" taken only from the catalogue store or, for its
// cookie, from a context of the store's group on this machine; every wait
// bounded), hands the queued records to the channel in order and lets a
// record leave the queue only once the channel has taken it. When the
// catalogue store exits, or a send fails, it sets the channel up again; the
// records wait meanwhile. The channel is a file channel, so what it has taken
// survives a restart of either side.
//
// moLock serialises raising; the queue serialises its senders; the data
// channel belongs to the sender thread alone. moStopLock guards the stop
// signal that a sender whose context has lost its messaging waits on.
class EventChannel {
public:
    // The channel's directory name under the repository directory.
    static inline QString const NAME = QStringLiteral("repository-events");
    static inline QString const QUEUE = QStringLiteral("eventqueue");
    static inline QString const REQUEST = QStringLiteral("CatalogStoreChannelReq");
    static inline QString const REPLY = QStringLiteral("CatalogStoreChannelReply");
    static inline QString const WAKE_POST = QStringLiteral("RepositoryEventsWakePost");
    static constexpr std::uint64_t CHANNEL_SIZE = 104857600;
    static constexpr unsigned BUFFER_SIZE = 32768;
    static constexpr std::uint64_t QUEUE_PAGE_SIZE = 1048576;
    // Seconds the set-up waits for a reply, and between two set-ups.
    // The store answers once its metadata services have started.
    static constexpr int REPLY_WAIT_SECONDS = 60;
    static constexpr int RETRY_SECONDS = 1;

    // queueBase: the persistent queue's base path; empty for the one beside
    // the stream store's queues.
    EventChannel(Quarn::ChildManager& owner, QString const& path, Quarn::MsgAddress const& peer,
                 QString const& queueBase = QString());
    EventChannel(EventChannel const&) = delete;
    EventChannel& operator=(EventChannel const&) = delete;
    virtual ~EventChannel();

    // Usable once its queue is open; the channel to the peer may come later.
    bool isValid() const { return static_cast<bool>(moQueue); }
    explicit operator bool() const { return isValid(); }

    QString const& path() const { return msPath; }
    Quarn::MsgAddress const& peer() const { return moPeer; }
    bool connected() const { return mbConnected.load(); }
    // The sender thread's address while it runs (invalid otherwise).
    Quarn::MsgAddress senderAddress();

    // True when the record is queued for the catalogue store; a record
    // longer than one channel buffer is refused (and logged).
    virtual bool send(Quarn::Extent const& record);
    // The records queued in their order with one sync for them all; true
    // when every one is. A channel that keeps its records elsewhere takes
    // them one by one.
    bool sendBatch(QList<QByteArray> const& records);
    // Whether send would take the record by its size; a record that is too
    // long is logged.
    bool acceptable(Quarn::Extent const& record);
    // The events raised and not yet taken by the catalogue store; true only
    // when that is known and not 0.
    bool unprocessedEvents(std::uint64_t& count) const;
    // How many times the sender has gone round its loop: each turn sends a
    // record, or waits for one, for a reply or for the next set-up.
    std::uint64_t turns() const { return mulTurns.load(); }

protected:
    // For channels that keep their records elsewhere (tests): no queue and
    // no sender thread.
    EventChannel();

private:
    class Sender;
    friend class Sender;

    void start();
    void stop();
    // Wakes an idle sender for what was queued (lock held).
    void wakeSender();
    // Waits up to `seconds` for a stop, without messaging.
    void restUntilStop(int seconds);

    std::mutex moLock;
    QString const msPath;
    Quarn::MsgAddress const moPeer;
    mutable Quarn::PagedQueue moQueue;
    std::atomic<bool> mbStop;
    std::mutex moStopLock;
    std::condition_variable moStopSignal;
    std::atomic<bool> mbConnected;
    std::atomic<bool> mbIdle;
    std::atomic<std::uint64_t> mulChannelBacklog;
    std::atomic<std::uint64_t> mulTurns{0};
    std::mutex moAddressLock;
    Quarn::MsgAddress moSenderAddress;
    std::thread moThread;
};

#endif
