#ifndef REPLICATION_DISTRIBUTOR_COLLECTORSSTOPPING_H
#define REPLICATION_DISTRIBUTOR_COLLECTORSSTOPPING_H

#include <atomic>

// The distributor's one process-wide stop flag for everything that collects
// captured changes: cleared by the controller before it starts its
// collectors, set at shut-down. The port readers, the channel collectors and
// the journal collectors poll it and end their loops once it is set.
extern std::atomic<bool> collectorsStopping;

#endif
