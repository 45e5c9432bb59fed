#ifndef REPLICATION_DISTRIBUTOR_DISKCACHEREADER_H
#define REPLICATION_DISTRIBUTOR_DISKCACHEREADER_H

// Test-only stand-in (see diskcache.h): a reader thread that links to the
// dispatcher and waits for the shut-down.

#include "replication/distributor/diskcache.h"

#include "baselibrary/threadcomms.h"

#include <boost/shared_ptr.hpp>

class DiskCacheReader {
public:
    DiskCacheReader(QString const& name, boost::shared_ptr<DispatcherInfo> const& info);
    void operator()();

private:
    Quarn::ThreadComms moComms;
    boost::shared_ptr<DispatcherInfo> mpInfo;
};

#endif
