#ifndef REPLICATION_REPOSITORY_REPOSITORYCOLLECTOR_H
#define REPLICATION_REPOSITORY_REPOSITORYCOLLECTOR_H

#include "replication/common/collector.h"

#include "baselibrary/msg.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

class Manager;

// The repository's collector of one source machine, run by its collector
// thread: the base collector with the repository's streams of the source,
// one repository sink per stream on a store the manager opens or creates,
// and the relay of user-snapshot requests between the manager and the sink
// serving the requested replay id. Everything belongs to the collector
// thread; it holds the manager while it lives.
class RepositoryCollector : public Collector {
public:
    RepositoryCollector(boost::weak_ptr<Manager> const& manager, Quarn::Msg const& message);
    ~RepositoryCollector() override;

    void run() override;
    DataSinkPtr createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& logList) override;
    QList<DisStreamPtr> streams() override;

    QString const& sourceName() const { return msSource; }

private:
    Quarn::MsgResult handleUserSnapshotRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleUserSnapshotReply(Quarn::Msg const& msg);

    boost::shared_ptr<Manager> mpoManager;
    QString msSource;
    QList<Quarn::Msg> mtForwarded;
};

#endif
