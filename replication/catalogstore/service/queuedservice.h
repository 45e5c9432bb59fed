#ifndef REPLICATION_CATALOGSTORE_SERVICE_QUEUEDSERVICE_H
#define REPLICATION_CATALOGSTORE_SERVICE_QUEUEDSERVICE_H

#include "replication/catalogstore/service/service.h"
#include "replication/catalogstore/service/servicerechash.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QList>
#include <QString>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

// A metadata service that does not finish its events on the service thread:
// each event is filed under its keys in per-key records with persistent
// queues, and a pool thread (Pool) hands the queued items to writer threads.
// The record table is the one object the service thread and the pool share;
// the service thread's only signal to the pool is moEventArrivedMsg, which
// is empty until the pool thread is ready. The pool is a child that shuts
// the service down when it ends.
template <typename K, typename Rec, typename Pool>
class QueuedService : public Service {
public:
    QueuedService(unsigned int softwareVersion, QString const& queueDirectory, unsigned int dbKind)
        : Service(softwareVersion, dbKind), mpoServiceRecs(boost::make_shared<ServiceRecHash<K, Rec>>()),
          msQueueDirectory(queueDirectory)
    {
    }
    ~QueuedService() override {}

    bool setup() override
    {
        if (!createQueueDirectory())
            return false;
        loadEventFiles();
        return startThreadPool();
    }

    // Files the event under each of its keys; true only when every key took
    // it. An event without a key is dropped, not failed.
    bool processEvent(MdEvent& roEvent, Quarn::Buffer& extraData) override
    {
        QList<K> keys;
        if (!eventKey(keys, roEvent)) {
            // Most often an event of a store this service does not serve;
            // a service whose keys should have been found says so itself.
            SERVICEREC_TRACE(TraceVerbose, << "Failed to get service record key processing event");
            return true;
        }
        bool all = true;
        for (K const& key : keys) {
            boost::shared_ptr<Rec> rec = mpoServiceRecs->record(key, true);
            if (rec && rec->valid()) {
                if (!processEvent(roEvent, rec, extraData))
                    all = false;
            } else {
                SERVICEREC_TRACE(TraceAlways, << "Unable to load a service record");
                all = false;
            }
        }
        return all;
    }

    virtual bool processEvent(MdEvent& roEvent, boost::shared_ptr<Rec>& rpoServiceRec, Quarn::Buffer& extraData) = 0;
    virtual bool eventKey(QList<K>& rqtKeys, MdEvent const& roEvent) = 0;
    virtual bool loadEventFiles() = 0;
    virtual unsigned int maxThreads() = 0;
    virtual unsigned int maxErrors() { return 3; }
    virtual QString poolName() = 0;

    virtual bool startThreadPool()
    {
        QString const name = poolName() + Quarn::ChildManager::nextId();
        boost::shared_ptr<Pool> const pool = boost::make_shared<Pool>(name, mpoServiceRecs, maxThreads(), maxErrors());
        configurePool(*pool);
        auto const thread = boost::make_shared<boost::thread>([pool] { pool->thread(); });
        auto const child = boost::make_shared<Child>(thread, name, Child::eFreeze, Child::eShutdownOnExit);
        if (!addChild(child))
            return false;
        SERVICEREC_TRACE(TraceDebug, << "Started pool thread");
        if (waitForReady(child))
            moEventArrivedMsg = Quarn::Msg(child->address(), QStringLiteral("EventArrivedPost"), Quarn::XmlList(),
                                           Quarn::eMsgDoNotCompress);
        return moEventArrivedMsg.isValid();
    }

    bool createQueueDirectory()
    {
        if (QDir(msQueueDirectory).exists())
            return true;
        SERVICEREC_TRACE(TraceAlways, << "Queue directory does not exist, creating");
        if (QDir().mkpath(msQueueDirectory)) {
            SERVICEREC_TRACE(TraceAlways, << "Created queue event directory " << msQueueDirectory);
            return true;
        }
        SERVICEREC_TRACE(TraceAlways, << "Failed to create queue event directory " << msQueueDirectory);
        return false;
    }

    // Tells the pool that an item was queued; a lost notice only delays the
    // item until the pool's next pass.
    bool notifyPool()
    {
        if (moEventArrivedMsg.isValid() && moEventArrivedMsg.send(false))
            return true;
        SERVICEREC_TRACE(TraceAlways, << "Failed to send event arrived post");
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging != nullptr) {
            logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("Failed to send new event advice, service processing may be delayed");
            logging->sendMessage();
        }
        return false;
    }

    boost::shared_ptr<ServiceRecHash<K, Rec>> const& serviceRecs() const { return mpoServiceRecs; }
    QString const& queueDirectory() const { return msQueueDirectory; }

protected:
    // Settings a derived service gives its pool before the thread starts.
    virtual void configurePool(Pool&) {}

    boost::shared_ptr<ServiceRecHash<K, Rec>> mpoServiceRecs;
    QString msQueueDirectory;
    Quarn::Msg moEventArrivedMsg;
};

#endif
