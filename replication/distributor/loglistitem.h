#ifndef REPLICATION_DISTRIBUTOR_LOGLISTITEM_H
#define REPLICATION_DISTRIBUTOR_LOGLISTITEM_H

#include "replication/distributor/dislogentry.h"

#include <QList>

// The element of the connection and dispatcher queues: the shared entry and
// the rules it is routed for on that queue.
struct LogListItem {
    DisLogEntryPtr mpoEntry;
    QList<unsigned> mtRules;
};

#endif
