#ifndef REPLICATION_REPOSITORY_RETRYPAUSE_H
#define REPLICATION_REPOSITORY_RETRYPAUSE_H

#include "baselibrary/childmanager.h"

#include <QString>

// Holds a queue-draining thread for `milliseconds` before it tries a failed
// record again: a one-shot timer posts `timerPost` to the calling thread's
// context. True when the timer ended the wait with `manager` still running;
// false when the manager is stopping (or freezing to a stop) or the timer
// could not be set, so the caller leaves its record for the next start.
bool pauseForRetry(Quarn::ChildManager& manager, QString const& timerPost, unsigned milliseconds);

#endif
