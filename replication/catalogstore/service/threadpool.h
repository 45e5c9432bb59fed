#ifndef REPLICATION_CATALOGSTORE_SERVICE_THREADPOOL_H
#define REPLICATION_CATALOGSTORE_SERVICE_THREADPOOL_H

#include "replication/catalogstore/service/servicerechash.h"
#include "replication/catalogstore/service/writer.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/timer.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#define THREADPOOL_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

// The pool thread of a queued service. Told that items may be waiting, it
// walks the keys whose queues hold an item and hands each runnable head item
// to a writer thread: a writer works on one key at a time, a key on at most
// one writer, and one key's items go out one after the other in queue order.
// A writer's answer removes the item (success) or gives it back (failure);
// a key that failed is held back for a pause that doubles with each failure
// in a row (from the first pause up to the longest), so the error limit
// counts failures spread over time. A key past the error limit is skipped;
// when every key with items is skipped the pool, and with it the service,
// ends.
//
// Everything but the record table belongs to the pool thread (writer
// entries, pass flags, pauses, error counts): no lock. mbReady/mbMissed turn
// a notification that arrives while a pass waits for a new writer into one
// more walk of that pass, never a nested one.
template <typename K, typename Rec, typename W>
class ThreadPool : public Quarn::ChildManager {
public:
    static inline QString const EVENT_POST = QStringLiteral("EventArrivedPost");
    static inline QString const RETRY_TIMER = QStringLiteral("ThreadPoolRetryTimer");
    static inline QString const LOG_CATEGORY = QStringLiteral("Catalogstore");
    static constexpr unsigned int FIRST_PAUSE_MS = 1000;
    static constexpr unsigned int LONGEST_PAUSE_MS = 300000;

    // One writer thread: the key it works on (0 without an item) and
    // whether it is free.
    template <typename KK>
    class PoolThreadInfo : public Quarn::ChildManager::Child {
    public:
        PoolThreadInfo(boost::shared_ptr<boost::thread> const& thread, QString const& name)
            : Child(thread, name, Child::eFreeze, Child::eDoNotShutdownOnExit), mKey(KK()), mbAvailable(true)
        {
        }
        bool available() const { return mbAvailable; }

        KK mKey;
        bool mbAvailable;
    };
    typedef PoolThreadInfo<K> Info;
    typedef boost::shared_ptr<Info> InfoPtr;
    typedef boost::shared_ptr<Rec> RecPtr;

    ThreadPool(QString const& name, boost::shared_ptr<ServiceRecHash<K, Rec>> const& recs, unsigned int maxThreads,
               unsigned int maxErrors)
        : msName(name), moComms(name), mpoServiceRecs(recs), muiMaxThreads(maxThreads), muiMaxErrors(maxErrors),
          mbReady(true), mbMissed(false), muiFirstPauseMs(FIRST_PAUSE_MS), muiLongestPauseMs(LONGEST_PAUSE_MS)
    {
    }
    ~ThreadPool() override {}

    // The pauses of a failed key: the first, doubled per failure up to the
    // longest. Set before the thread starts.
    void setPauses(unsigned int firstMs, unsigned int longestMs)
    {
        muiFirstPauseMs = std::max(1u, firstMs);
        muiLongestPauseMs = std::max(muiFirstPauseMs, longestMs);
    }
    QString const& name() const { return msName; }
    Quarn::ThreadComms const& comms() const { return moComms; }

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        ChildManager::checkState(changed, result, msg);
        simpleFreezeCheckState(changed, result, msg);
    }

    // The thread's entry: a context of its own, then the pool's body.
    void thread()
    {
        bool const ran = Quarn::Context::run([this] { body(); }, Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay |
                                                 Quarn::Context::eWaitForDisconnect,
                                             moComms.name(), QString(), QString());
        if (!ran)
            moComms.failed();
    }

    Quarn::MsgResult handleNewEvent(Quarn::Msg const&)
    {
        if (state() == CMStopping) {
            THREADPOOL_TRACE(TraceDebug, << "Shuting down");
            return Quarn::eMsgResultHandled;
        }
        if (!mbReady) {
            mbMissed = true;
            THREADPOOL_TRACE(TraceDebug, << "Setting 'missed handler' flag");
            return Quarn::eMsgResultHandled;
        }
        mbReady = false;
        for (;;) {
            QList<RecPtr> records = mpoServiceRecs->pendingRecords();
            bool allocating = true;
            unsigned int waiting = 0;
            unsigned int disabled = 0;
            auto const now = std::chrono::steady_clock::now();
            for (RecPtr& rec : records) {
                if (muiMaxErrors < rec->errorCount()) {
                    THREADPOOL_TRACE(TraceDebug, << "Service id" << keyString(rec->key())
                                                 << "disabled, too many errors in" << msName);
                    ++disabled;
                    continue;
                }
                bool const inProgress = isKeyInProgress(rec->key());
                if (!inProgress && pausedUntil(rec->key(), now))
                    continue;
                if (!eventRunnable(rec, inProgress))
                    continue;
                if (allocating) {
                    allocating = allocateThread(rec);
                    if (!allocating)
                        ++waiting;
                } else {
                    ++waiting;
                }
            }
            if (disabled > 0 && disabled == static_cast<unsigned int>(records.size())) {
                THREADPOOL_TRACE(TraceAlways, << "All current service queues have excessive errors");
                sendLog(QStringLiteral("All current service queues have excessive errors in threadpool %1s"),
                        [this](Quarn::Log& log) { log << msName; });
                mbReady = true;
                shutdown();
                return Quarn::eMsgResultHandled;
            }
            THREADPOOL_TRACE(TraceDebug, << "Have" << waiting << "candidate events ready to process");
            if (mbMissed) {
                mbMissed = false;
                continue;
            }
            mbReady = true;
            armRetryTimer(now);
            return Quarn::eMsgResultHandled;
        }
    }

    Quarn::MsgResult handleThreadFinished(Quarn::Msg const& msg)
    {
        THREADPOOL_TRACE(TraceDebug, << "Writer thread finished");
        InfoPtr const info = boost::dynamic_pointer_cast<Info>(child(msg.source()));
        if (!info)
            return Quarn::eMsgResultHandled;
        Quarn::XmlList const& body = msg.body();
        // A writer that could not read its item may not name the key: the
        // key is the one handed to that writer.
        K k = key(body);
        if (k == K() && !info->mbAvailable)
            k = info->mKey;
        unsigned long long seq = 0;
        if (!body.get(seq, QStringLiteral("seq")))
            seq = 0;
        bool result = false;
        if (!body.get(result, QStringLiteral("result")))
            result = false;
        QString const text = keyString(k);
        bool stop = false;
        RecPtr rec = mpoServiceRecs->record(k, false);
        if (!rec) {
            THREADPOOL_TRACE(TraceAlways, << "Failed to find store record for completed event");
            sendLog(QStringLiteral("Failed to find store record for completed event, key %1s, instance %2l"),
                    [&](Quarn::Log& log) { log << text << seq; });
        } else {
            std::uint64_t const current = rec->sequence();
            if (result && current != seq) {
                THREADPOOL_TRACE(TraceAlways, << "Service current event does not match finished event");
                sendLog(QStringLiteral("Failed to process event, eventstore and serviceare out of sync, exiting, key "
                                       "%1s, instance %2l, servicerecord instance %3l"),
                        [&](Quarn::Log& log) { log << text << seq << static_cast<unsigned long long>(current); });
                shutdown();
                return Quarn::eMsgResultHandled;
            }
            if (result) {
                THREADPOOL_TRACE(TraceDebug, << "Processed event successfully found,");
            } else {
                THREADPOOL_TRACE(TraceAlways, << "Failed to process event");
                sendLog(QStringLiteral("Failed to process event, key %1s, instance %2l"),
                        [&](Quarn::Log& log) { log << text << seq; });
            }
            if (!removeEvent(rec, body)) {
                THREADPOOL_TRACE(TraceAlways, << "Failed to remove completed event");
                sendLog(QStringLiteral("Failed to remove completed event from queue, key %1s, Service exiting"),
                        [&](Quarn::Log& log) { log << text; });
                stop = true;
            } else if (result) {
                moPauses.remove(k);
            } else {
                holdBack(k);
            }
        }
        if (stop) {
            shutdown();
            return Quarn::eMsgResultHandled;
        }
        info->mbAvailable = true;
        info->mKey = K();
        Quarn::Msg(moSelf, EVENT_POST, Quarn::XmlList(), Quarn::eMsgDoNotCompress).send(false);
        return Quarn::eMsgResultHandled;
    }

    bool allocateThread(RecPtr& rec)
    {
        InfoPtr chosen;
        unsigned int count = 0;
        for (ChildPointer const& entry : childList()) {
            InfoPtr const info = boost::dynamic_pointer_cast<Info>(entry);
            if (!info)
                continue;
            ++count;
            if (!chosen && info->mbAvailable)
                chosen = info;
        }
        if (!chosen) {
            if (count < muiMaxThreads) {
                chosen = createThread(rec->key());
                if (!chosen)
                    THREADPOOL_TRACE(TraceAlways, << "Failed to start writer thread");
            } else {
                THREADPOOL_TRACE(TraceAlways, << "Reached maximum writer thread capacity, wait");
            }
            if (!chosen) {
                THREADPOOL_TRACE(TraceDebug, << "Unable to allocate writer thread");
                return false;
            }
        }
        rec->receiver();
        Quarn::Extent data;
        if (!rec->receiveEvent(data)) {
            THREADPOOL_TRACE(TraceAlways, << "Failed to get event data, key" << keyString(rec->key()));
            return false;
        }
        Quarn::Msg post(chosen->address(), W::DATA_POST, Quarn::XmlList(), Quarn::eMsgDoNotCompress);
        post.rawData(boost::make_shared<Quarn::Buffer>(data));
        bool const sent = post.send(false);
        if (sent) {
            chosen->mKey = rec->key();
            chosen->mbAvailable = false;
        }
        return sent;
    }

    InfoPtr createThread(K)
    {
        QString const name = threadName() + ChildManager::nextId();
        boost::shared_ptr<W> const writer = boost::make_shared<W>(name);
        auto const thread = boost::make_shared<boost::thread>([writer] { writer->thread(); });
        InfoPtr const info = boost::make_shared<Info>(thread, name);
        if (!addChild(info))
            return InfoPtr();
        if (!waitForReady(info)) {
            THREADPOOL_TRACE(TraceAlways, << "Failed to create thread");
            return InfoPtr();
        }
        THREADPOOL_TRACE(TraceDebug, << "Started writer thread name:" << name);
        return info;
    }

    bool isKeyInProgress(K k) const
    {
        for (ChildPointer const& entry : childList()) {
            InfoPtr const info = boost::dynamic_pointer_cast<Info>(entry);
            if (info && !info->mbAvailable && info->mKey == k) {
                THREADPOOL_TRACE(TraceDebug, << "event in progress");
                return true;
            }
        }
        return false;
    }

protected:
    virtual bool addHandlers()
    {
        addMsgHandler(W::FINISHED_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                            [this](Quarn::Msg const& msg) { return handleThreadFinished(msg); })));
        addMsgHandler(RETRY_TIMER, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                       [this](Quarn::Msg const& msg) { return handleNewEvent(msg); })));
        return addMsgHandler(EVENT_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                             [this](Quarn::Msg const& msg) { return handleNewEvent(msg); })));
    }
    virtual K key(Quarn::XmlList const& body) = 0;
    virtual QString keyString(K const& k) = 0;
    virtual bool eventRunnable(RecPtr& rec, bool inProgress) = 0;
    virtual bool removeEvent(RecPtr& rec, Quarn::XmlList const& body)
    {
        bool result = false;
        if (!body.get(result, QStringLiteral("result")))
            result = false;
        if (result) {
            bool const released = rec->release();
            rec->setErrorCount(0);
            return released;
        }
        THREADPOOL_TRACE(TraceDebug, << "Not removing snapshot event");
        bool const given = rec->relinquish();
        rec->setErrorCount(rec->errorCount() + 1);
        return given;
    }
    virtual QString threadName() = 0;

    // The pool's body on its own thread.
    virtual void body()
    {
        THREADPOOL_TRACE(TraceDebug, << "Starting writer pool");
        if (!moComms.connect(Quarn::Log::eProxyThroughParent))
            return;
        moSelf = Quarn::Context::address();
        initialize(CMStarting, eDoNotHonorHubShutdown);
        addHandlers();
        contextReady();
        handleNewEvent(Quarn::Msg(moSelf, EVENT_POST, Quarn::XmlList(), Quarn::eMsgDoNotCompress));
        ConditionDone done(*this);
        Quarn::Msg::wait(done, -1);
        Quarn::Timer::cancel(RETRY_TIMER);
        release();
        moComms.disconnect();
    }

    QString msName;
    Quarn::ThreadComms moComms;
    boost::shared_ptr<ServiceRecHash<K, Rec>> mpoServiceRecs;
    unsigned int muiMaxThreads;
    unsigned int muiMaxErrors;
    bool mbReady;
    bool mbMissed;

private:
    typedef std::chrono::steady_clock::time_point TimePoint;
    struct Pause {
        unsigned int muiFailures;
        TimePoint moUntil;
    };

    // True while a key that failed waits out its pause.
    bool pausedUntil(K k, TimePoint now) const
    {
        typename QHash<K, Pause>::const_iterator const found = moPauses.constFind(k);
        return found != moPauses.constEnd() && now < found.value().moUntil;
    }

    void holdBack(K k)
    {
        Pause& pause = moPauses[k];
        ++pause.muiFailures;
        unsigned long long ms = muiFirstPauseMs;
        for (unsigned int i = 1; i < pause.muiFailures && ms < muiLongestPauseMs; ++i)
            ms *= 2;
        ms = std::min<unsigned long long>(ms, muiLongestPauseMs);
        pause.moUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        THREADPOOL_TRACE(TraceDebug, << "Key" << keyString(k) << "held back for" << ms << "ms");
    }

    // One timer for the earliest pause still running at `now`, the time the
    // pass judged the pauses by: a key it skipped as paused gets a timer even
    // when its pause has ended since. The timer ends at the earliest a
    // millisecond after the pause, as it counts in whole milliseconds; one
    // that still ends early finds the key paused and is armed again.
    void armRetryTimer(TimePoint now)
    {
        bool any = false;
        TimePoint earliest = now;
        for (typename QHash<K, Pause>::const_iterator it = moPauses.constBegin(); it != moPauses.constEnd(); ++it) {
            if (now < it.value().moUntil && (!any || it.value().moUntil < earliest)) {
                earliest = it.value().moUntil;
                any = true;
            }
        }
        if (!any)
            return;
        long long const ms = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count() + 1;
        Quarn::Timer::set(RETRY_TIMER, static_cast<unsigned int>(ms), QString());
    }

    template <typename Fill>
    void sendLog(QString const& text, Fill fill) const
    {
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging == nullptr)
            return;
        logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
        fill(*logging);
        logging->sendMessage();
    }

    Quarn::MsgAddress moSelf;
    unsigned int muiFirstPauseMs;
    unsigned int muiLongestPauseMs;
    QHash<K, Pause> moPauses;
};

#endif
