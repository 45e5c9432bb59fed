#ifndef REPLICATION_DISTRIBUTOR_DISKCACHEREADER_H
#define REPLICATION_DISTRIBUTOR_DISKCACHEREADER_H

#include "replication/distributor/diskcache.h"

#include "baselibrary/threadcomms.h"

#include <QString>

#include <boost/shared_ptr.hpp>

// The body of a dispatcher's disk-cache reader thread: it links to the
// dispatcher, points the reader's notices at it and runs the reader loop of
// the dispatcher's DispatcherInfo until shut-down. Copied onto its thread.
class DiskCacheReader {
public:
    DiskCacheReader(QString const& name, boost::shared_ptr<DispatcherInfo> const& info);

    void operator()();

private:
    void run();

    Quarn::ThreadComms moComms;
    boost::shared_ptr<DispatcherInfo> mpInfo;
};

#endif
