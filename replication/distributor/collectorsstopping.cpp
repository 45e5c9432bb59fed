#include "replication/distributor/collectorsstopping.h"

std::atomic<bool>& collectorsStopping()
{
    static std::atomic<bool> stopping{false};
    return stopping;
}
