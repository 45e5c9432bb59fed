/*
 * Ties a location's index to its two files and supplies the order in which its event file keeps
 * records. The comparisons read little-endian fields at fixed byte offsets through one
 * bounds-checked helper.
 */
#include "replication/catalogstore/service/cloud/cloudrec.h"

#include "baselibrary/fixedpath.h"

#include <QtEndian>

namespace {

QString queuePath(unsigned int key)
{
    return Quarn::FixedPath::catalogStoreCloudEvents() + QStringLiteral("/queued_cloud_events_") +
           QString::number(key);
}

QString eventPath(unsigned int key)
{
    return Quarn::FixedPath::catalogStoreCloudEvents() + QStringLiteral("/cloudevent_") + QString::number(key);
}

// A record too short for the field reads as 0 instead of past its end: a quint64 at offset 8 needs
// 16 bytes.
template <typename T>
T field(Quarn::Extent const& record, unsigned offset)
{
    if (record.size() < offset + sizeof(T))
        return 0;
    return qFromLittleEndian<T>(record.data() + offset);
}

} // namespace

CloudRec::CloudRec(unsigned int key)
    : FileServiceRec<unsigned int>(::queuePath(key), ::eventPath(key), key, &CloudRec::compare, &CloudRec::equal),
      mbTimer(false), mbSuspended(false)
{
}

CloudRec::~CloudRec() = default;

void CloudRec::timer(bool set)
{
    SERVICEREC_TRACE(TraceDebug, << "IN:" << "CloudRec::timer" << set);
    mbTimer = set;
}

void CloudRec::suspend(bool suspended)
{
    SERVICEREC_TRACE(TraceDebug, << "IN:" << "CloudRec::suspend" << "suspend =" << suspended);
    mbSuspended = suspended;
    // Only the start of a suspension counts; lifting one leaves the counter alone.
    if (suspended)
        ++muiSuspensions;
}

Quarn::PagedList::CompareResult CloudRec::compare(Quarn::Extent const& first, Quarn::Extent const& second)
{
    quint32 const a = field<quint32>(first, 4);
    quint32 const b = field<quint32>(second, 4);
    if (a > b)
        return Quarn::PagedList::eCompareGreater;
    if (a < b)
        return Quarn::PagedList::eCompareLess;
    quint64 const c = field<quint64>(first, 8);
    quint64 const d = field<quint64>(second, 8);
    // Reversed on purpose: with equal values at byte 4, a record with 100 at byte 8 sorts before
    // one with 90.
    if (c > d)
        return Quarn::PagedList::eCompareLess;
    if (c < d)
        return Quarn::PagedList::eCompareGreater;
    return Quarn::PagedList::eCompareEqual;
}

// The uint32s at 8 and 12 are the two halves of the uint64 that compare reads, so for records of
// 16 bytes or more both functions agree on equality.
bool CloudRec::equal(Quarn::Extent const& first, Quarn::Extent const& second)
{
    return field<quint32>(first, 4) == field<quint32>(second, 4) &&
           field<quint32>(first, 8) == field<quint32>(second, 8) &&
           field<quint32>(first, 12) == field<quint32>(second, 12);
}
