#ifndef FILTERDRIVER_FUSE_QFQUIESCE_H
#define FILTERDRIVER_FUSE_QFQUIESCE_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>

struct QfVolumeContext;

// Holding the writes of one volume for the instant of its snapshot: a
// quiesce names the volume by its letter and the longest time the hold may
// last; new writes to that volume wait until it is released or that time
// has passed, whichever comes first. Writes already under way finish.

// The longest hold a quiesce may ask for.
constexpr std::uint32_t QF_MAXIMUM_QUIESCE_MILLISECONDS = 60000;

// Holds new writes on the attached volume of letter for at most
// milliseconds (1 ... QF_MAXIMUM_QUIESCE_MILLISECONDS); a second quiesce of
// the same volume sets a new limit. STATUS_INVALID_PARAMETER for a bad
// limit, STATUS_OBJECT_NAME_NOT_FOUND for a letter no attached volume has.
QfStatus QfQuiesceVolume(char letter, std::uint32_t milliseconds);
// Lets the writes of the volume go on; STATUS_INVALID_PARAMETER when it was
// not quiesced (or its hold has already run out).
QfStatus QfReleaseVolume(char letter);
// Called by a write before its backing call: waits while its volume is
// held.
void QfQuiesceWait(QfVolumeContext const& volume);
// Releases every hold (at unload).
void QfReleaseAllVolumes();

#endif
