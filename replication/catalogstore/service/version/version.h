#ifndef REPLICATION_CATALOGSTORE_SERVICE_VERSION_VERSION_H
#define REPLICATION_CATALOGSTORE_SERVICE_VERSION_VERSION_H

#include "replication/catalogstore/service/service.h"
#include "replication/catalogstore/versionmanager.h"

// The version service: the metadata service that records each version event
// of the repository in the version index, with its retention records, and
// retires the versions a count-based retention no longer keeps, all through
// its one version manager. Everything else (arguments, configuration,
// channel, deleted stores, event loop) is the base's. One thread.
//
// It writes in batches: the records of its version events are queued to
// the servers and committed once per batch, and the base keeps each such
// event in its journal until that commit is confirmed (Service).
class Version : public Service {
public:
    Version();
    ~Version() override;

    bool commitAll() override;
    void checkFreeze() override;
    bool setup() override;
    void hook() override;
    bool databaseLost() const override;
    bool reconnectDatabase() override;
    bool processEvent(MdEvent& event, Quarn::Buffer& extraData) override;
    bool journals(MdEvent const& event) const override;
    void replaying(bool replay) override;
    QList<QByteArray> takeRefusedEvents() override;

    bool createVersion(unsigned long long& familyId, bool& retire, VersionEvent& event);

private:
    VersionManager moManager;
};

#endif
