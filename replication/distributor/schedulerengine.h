#ifndef REPLICATION_DISTRIBUTOR_SCHEDULERENGINE_H
#define REPLICATION_DISTRIBUTOR_SCHEDULERENGINE_H

// A remote dispatcher's bandwidth schedule thread runs the bandwidth scheduler
// engine.
#include "microscheduler/schedulerengine.h"

#endif
