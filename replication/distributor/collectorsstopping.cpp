/*
 * Defines the atomic stop flag, which starts out clear.
 */
#include "replication/distributor/collectorsstopping.h"

std::atomic<bool> collectorsStopping{false};
