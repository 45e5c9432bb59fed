#ifndef REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDPOOL_H
#define REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDPOOL_H

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/service/cloud/cloudrec.h"
#include "replication/catalogstore/service/cloud/cloudwriter.h"
#include "replication/catalogstore/service/threadpool.h"

#include <QSet>
#include <QString>

// The pool of the cloud service: hands each cloud location's batches to a
// cloud writer, one batch of a location at a time. A batch that failed goes
// back to the head of its location's queue (the location's error count is
// never raised, so no location is disabled) and waits out the pool's pause;
// a connection failure also suspends the location for "SuspendMins" with a
// timer of its own, so the timers of different locations never replace one
// another. Everything belongs to the pool thread.
class CloudPool : public ThreadPool<unsigned int, CloudRec, CloudWriter> {
public:
    static inline QString const SUSPEND_TIMER = QStringLiteral("suspendtimerpost");

    CloudPool(QString const& name, boost::shared_ptr<ServiceRecHash<unsigned int, CloudRec>> const& recs,
              unsigned int maxThreads, unsigned int maxErrors);
    ~CloudPool() override;

    // "SuspendMins" of cloud.cfg in ms (300000 when absent).
    static unsigned int suspendMs();

    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);

protected:
    unsigned int key(Quarn::XmlList const& body) override;
    QString keyString(unsigned int const& k) override { return QString::number(k); }
    bool eventRunnable(RecPtr& rec, bool inProgress) override;
    bool removeEvent(RecPtr& rec, Quarn::XmlList const& body) override;
    QString threadName() override { return QStringLiteral("mds-cloud-writer-"); }

private:
    void setSuspendTimer(unsigned int key, unsigned int ms);

    CloudLocationHash moCloudLocations;
    QSet<QString> mtTimerNames;
};

#endif
