#ifndef QUARN_UI_STORES_H
#define QUARN_UI_STORES_H

// One destination store as a distributor lists it in its answer to
// "DistribListStores": the monitor's resynchronise and validate dialog and
// the node administration tool build one record per reply item. A plain
// value; every field is empty or false until the reader assigns it.

#include "baselibrary/xmllist.h"

#include <QString>

struct Stores {
    Stores() : needsResync(false), resyncing(false), validating(false) {}

    QString sourceNode;
    QString sourceName;
    QString storeName;
    QString storeType;
    bool needsResync;
    bool resyncing;
    bool validating;
};

// Fills a record from one item of the reply; keys the item lacks leave
// their fields as they are.
inline void readStores(Stores& record, Quarn::XmlList const& item)
{
    item.get(record.sourceNode, QStringLiteral("SourceNode"));
    item.get(record.sourceName, QStringLiteral("SourceName"));
    item.get(record.storeName, QStringLiteral("StoreName"));
    item.get(record.storeType, QStringLiteral("StoreType"));
    item.get(record.needsResync, QStringLiteral("StoreNeedsResync"));
    item.get(record.resyncing, QStringLiteral("StoreResycing"));
    item.get(record.validating, QStringLiteral("StoreValidating"));
}

#endif
