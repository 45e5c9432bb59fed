#ifndef FILTERDRIVER_FUSE_QFDRIVER_H
#define FILTERDRIVER_FUSE_QFDRIVER_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>

// The daemon's start-up and unload, each in a fixed order. The port
// directory is set before the start (QfSetPortDirectory). A start that fails
// part-way unloads what it made and returns the failing step's status.
QfStatus QfDriverEntry();
// Stops everything the start made, in order, tolerating what was never made.
QfStatus QfFilterUnload();

// The last journal id recorded in the registry ("LogFile"), 0 when it cannot
// be read.
std::uint32_t QfgGetLastLogFileId();
// The first journal id of a run started at now (seconds since 1970).
std::uint32_t QfFirstLogId(std::uint32_t lastLogId, std::uint32_t now);

#endif
