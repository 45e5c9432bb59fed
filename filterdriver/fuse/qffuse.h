#ifndef FILTERDRIVER_FUSE_QFFUSE_H
#define FILTERDRIVER_FUSE_QFFUSE_H

// The one place that includes libfuse, at the interface version the daemon
// is written against.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#endif
