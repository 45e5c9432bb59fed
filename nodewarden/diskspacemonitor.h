#ifndef NODEWARDEN_DISKSPACEMONITOR_H
#define NODEWARDEN_DISKSPACEMONITOR_H

#include "nodewarden/wardenthread.h"

// The node manager's disk-space watch, a worker thread of its own for the
// life of the node manager.
class DiskSpaceMonitor : public WardenThread {
public:
    static QString const THREAD_NAME;

    explicit DiskSpaceMonitor(QString const& name);
};

#endif
