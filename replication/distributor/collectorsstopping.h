#ifndef REPLICATION_DISTRIBUTOR_COLLECTORSSTOPPING_H
#define REPLICATION_DISTRIBUTOR_COLLECTORSSTOPPING_H

#include <atomic>

// Set by the distributor's controller when its collectors are to stop;
// read by the threads that feed them.
std::atomic<bool>& collectorsStopping();

#endif
