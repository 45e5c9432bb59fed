#ifndef REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDSERVICE_H
#define REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDSERVICE_H

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/service/cloud/cloudpool.h"
#include "replication/catalogstore/service/cloud/cloudrec.h"
#include "replication/catalogstore/service/queuedservice.h"

#include <QHash>
#include <QString>

#include <boost/shared_ptr.hpp>

// The cloud copy service (catcloudsvc): it files the version events of every
// store whose rules send it to cloud locations into the event file of each
// location (keyed by the location's index in the location map), closes a
// location's file into a batch at "BatchSize" events or when the location's
// own batch timer ("BatchIntervalMins") ends, and queues the batch for the
// cloud pool. A batch that cannot be queued stays in the cloud events
// directory and is queued at the next start. Everything but the pool runs
// on the service thread.
class CloudService : public QueuedService<unsigned int, CloudRec, CloudPool> {
public:
    static inline QString const BATCH_TIMER = QStringLiteral("timerPost");

    CloudService();
    ~CloudService() override;

    bool commitAll() override { return true; }
    void checkFreeze() override {}
    bool setup() override;
    using QueuedService::processEvent;
    bool processEvent(MdEvent& roEvent, boost::shared_ptr<CloudRec>& rpoServiceRec,
                      Quarn::Buffer& extraData) override;
    bool eventKey(QList<unsigned int>& rqtKeys, MdEvent const& roEvent) override;
    bool loadEventFiles() override;
    unsigned int maxThreads() override { return 10; }
    QString poolName() override { return QStringLiteral("mds-cloud-pool-"); }

    unsigned int cloudIndex(CloudLocation const& location);
    bool queueVersionBatch(boost::shared_ptr<CloudRec>& rec);
    // Queues every location's partial batch (the service never calls it).
    bool queueVersionBatch();
    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);

    unsigned int batchSize() const { return muiBatchSize; }
    // "BatchIntervalMins" of cloud.cfg in ms (300000 when absent, 0 as 1);
    // "BatchIntervalSecs", when present, in its place.
    static unsigned int batchIntervalMs();

protected:
    void configurePool(CloudPool& pool) override;

private:
    void setBatchTimer(boost::shared_ptr<CloudRec>& rec);
    // Adds a closed batch to the location's queue; a batch the queue
    // refuses is marked by its name and queued again later.
    bool addBatch(boost::shared_ptr<CloudRec>& rec, QString const& name, CloudLocation const& location);
    void queueRefusedBatches(boost::shared_ptr<CloudRec>& rec);

    unsigned int muiBatchSize;
    CloudLocationHash moCloudLocations;
    // The handler of each location's batch timer, by timer name.
    QHash<QString, Quarn::MsgHandlerPointer> mtTimerHandlers;
};

#endif
