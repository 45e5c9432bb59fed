#ifndef REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDREC_H
#define REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDREC_H

#include "replication/catalogstore/service/fileservicerec.h"

#include "baselibrary/extent.h"
#include "baselibrary/pagedlist.h"

#include <QString>

#include <atomic>

// The record of one cloud location (keyed by its index in the location
// map): its queue of closed batches ("queued_cloud_events_<key>") and the
// event file of the batch being collected ("cloudevent_<key>"), both in the
// cloud events directory. mbTimer belongs to the service thread (a batch
// timer runs), mbSuspended to the pool thread (the location waits out a
// connection failure); neither is locked. The status of the last failed
// batch and the count of suspensions are kept for the pool's traces and for
// whoever watches the location; they may be read from any thread.
class CloudRec : public FileServiceRec<unsigned int> {
public:
    explicit CloudRec(unsigned int key);
    ~CloudRec() override;

    QString keyString() const override { return QString::number(mKey); }
    QString fileKeyString() const override { return keyString(); }

    void timer(bool set);
    bool timerSet() const { return mbTimer; }
    void suspend(bool suspended);
    bool suspended() const { return mbSuspended; }
    unsigned int suspensions() const { return muiSuspensions; }
    void failed(unsigned int status) { muiLastFailure = status; }
    // The receiver's status bits of the last batch that failed (0 before
    // any has).
    unsigned int lastFailure() const { return muiLastFailure; }

    // The event file's order: the uint32 at byte 4 ascending, then the
    // uint64 at byte 8 descending; equal when the uint32s at 4, 8 and 12
    // agree.
    static Quarn::PagedList::CompareResult compare(Quarn::Extent const& first, Quarn::Extent const& second);
    static bool equal(Quarn::Extent const& first, Quarn::Extent const& second);

private:
    bool mbTimer;
    bool mbSuspended;
    std::atomic<unsigned int> muiSuspensions{0};
    std::atomic<unsigned int> muiLastFailure{0};
};

#endif
