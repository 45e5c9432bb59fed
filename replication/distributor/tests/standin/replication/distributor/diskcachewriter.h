#ifndef REPLICATION_DISTRIBUTOR_DISKCACHEWRITER_H
#define REPLICATION_DISTRIBUTOR_DISKCACHEWRITER_H

// Test-only stand-in (see diskcache.h): a writer thread that links to the
// dispatcher and waits for the shut-down.

#include "replication/distributor/diskcache.h"

#include "baselibrary/threadcomms.h"

#include <boost/shared_ptr.hpp>

class DiskCacheWriter {
public:
    DiskCacheWriter(Quarn::ThreadComms const& dispatcherComms, QString const& name,
                    boost::shared_ptr<DispatcherInfo> const& info);
    void operator()();

private:
    Quarn::ThreadComms moComms;
    boost::shared_ptr<DispatcherInfo> mpInfo;
};

#endif
