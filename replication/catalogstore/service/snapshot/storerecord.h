#ifndef REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_STORERECORD_H
#define REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_STORERECORD_H

#include "replication/catalogstore/service/fileservicerec.h"

#include "baselibrary/extent.h"
#include "baselibrary/pagedlist.h"

#include <QString>

// The order of a snapshot event file: events grouped by the object's lasting
// identity (the 32 bytes at offset 48, compared as unsigned bytes), the
// events of one object newest first (higher sequence first).
Quarn::PagedList::CompareResult compareEventRecords(Quarn::Extent const& a, Quarn::Extent const& b);
// Same object and same sequence.
bool equalEventRecords(Quarn::Extent const& a, Quarn::Extent const& b);

// One store (replay id) of the snapshot service: its queue of snapshots
// ("queued_snaps_<id>") and its open event file ("snapevent_<id>"), both in
// the catalogue store's snapshot directory. The service thread appends file
// events to the open file and churns it at each snapshot; writers read only
// churned files.
class StoreRec : public FileServiceRec<unsigned int> {
public:
    explicit StoreRec(unsigned int key);

    QString keyString() const override { return QString::number(key()); }
    QString fileKeyString() const override { return QString::number(key()); }

    static QString queuePath(unsigned int key);
    static QString eventPath(unsigned int key);
};

#endif
