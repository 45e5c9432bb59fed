#ifndef REPLICATION_MIRROR_MIRRORCOLLECTOR_H
#define REPLICATION_MIRROR_MIRRORCOLLECTOR_H

#include "replication/common/collector.h"
#include "replication/common/resynctree.h"

#include "baselibrary/msg.h"

#include <QList>
#include <QString>

// The mirror's collector of one source machine: the replication collector
// with the mirror streams of the source, one Mirror sink per stream whose
// mirror point lies on a volume of this machine. Everything runs on the
// collector's thread (the program's main thread).
class MirrorCollector : public Collector {
public:
    explicit MirrorCollector(Quarn::Msg const& sourceData);
    ~MirrorCollector() override;

    // The collector's run, answering the inventory of mirror points (the
    // command line's "MirrorEnumerateMirrorPointsRequest") while it lasts.
    void run() override;

    DataSinkPtr createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& logList) override;
    QList<DisStreamPtr> streams() override;

    // The resynchronisation include tree of a stream from a source of that
    // OS type and source path: Windows (1) and Linux (3) sources only, else
    // null.
    static ResyncTreePtr resyncTreeFor(unsigned osType, QString const& source);

    // "ReplayEnumerateMirrorPointsReply": the source machine and, per
    // running sink, its mirror point (the stream's source path) with the
    // sink's address, which takes the point's validation requests.
    Quarn::XmlList mirrorPoints() const;

private:
    Quarn::MsgResult handleEnumerate(Quarn::Msg const& msg);
};

#endif
