#ifndef REPLICATION_REPOSITORY_REPOSITORYCOLLECTOR_H
#define REPLICATION_REPOSITORY_REPOSITORYCOLLECTOR_H

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

class Manager;

// The repository's collector of one source machine, run by its collector
// thread. It serves no stream yet: it runs until it is told to stop (by the
// manager or the hub), takes part in freeze and thaw, and answers a
// user-snapshot request for any replay id as a collector that does not
// serve it. Everything belongs to the collector thread; it holds the manager
// while it lives.
class RepositoryCollector : public Quarn::ChildManager {
public:
    RepositoryCollector(boost::weak_ptr<Manager> const& manager, Quarn::Msg const& message);
    ~RepositoryCollector() override;

    void run();
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    QString const& source() const { return msSource; }

private:
    Quarn::MsgResult handleUserSnapshotRequest(Quarn::Msg const& msg);

    boost::shared_ptr<Manager> mpoManager;
    Quarn::Msg moMessage;
    QString msSource;
};

#endif
