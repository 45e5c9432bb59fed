#ifndef REPLICATION_DISTRIBUTOR_DISKCACHEWRITER_H
#define REPLICATION_DISTRIBUTOR_DISKCACHEWRITER_H

#include "replication/distributor/diskcache.h"

#include "baselibrary/threadcomms.h"

#include <QString>

#include <boost/shared_ptr.hpp>

// The body of a dispatcher's disk-cache writer thread: it links to the
// controller, takes stock of the cache left by the last run, links to the
// dispatcher (which counts it ready only then) and runs the writer loop of
// the dispatcher's DispatcherInfo until shut-down. Copied onto its thread.
class DiskCacheWriter {
public:
    DiskCacheWriter(Quarn::ThreadComms const& dispatcherComms, QString const& name,
                    boost::shared_ptr<DispatcherInfo> const& info);

    void operator()();

private:
    void run();

    Quarn::ThreadComms moControllerComms;
    Quarn::ThreadComms moComms;
    boost::shared_ptr<DispatcherInfo> mpInfo;
};

#endif
