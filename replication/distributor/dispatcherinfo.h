#ifndef REPLICATION_DISTRIBUTOR_DISPATCHERINFO_H
#define REPLICATION_DISTRIBUTOR_DISPATCHERINFO_H

// What the controller and a dispatcher share of one destination: its
// DispatcherInfo (queue, disk cache and settings) and the disk-cache threads
// that serve it.

#include "replication/distributor/diskcache.h"
#include "replication/distributor/diskcachereader.h"
#include "replication/distributor/diskcachewriter.h"

#include <boost/shared_ptr.hpp>

using DispatcherInfoPtr = boost::shared_ptr<DispatcherInfo>;

#endif
