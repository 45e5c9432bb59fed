#ifndef REPLICATION_REPOSITORY_STORELOG_H
#define REPLICATION_REPOSITORY_STORELOG_H

#include "baselibrary/log.h"

#include <QString>

// A system-log entry of the store layer, under the repository's tag. Safe on
// threads without a logging context (nothing is sent then).
void storeLog(LogLevelE level, QString const& text);

// The one entry every layer sends for a stream the stream store no longer
// knows, after tracing "Lost stream" with its id.
void reportLostStream(unsigned long long streamId);

#endif
