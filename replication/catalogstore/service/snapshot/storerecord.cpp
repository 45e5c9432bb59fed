/*
 * Compares raw event records by the identity and sequence at fixed offsets in their headers, and
 * builds the two paths under which a store's queue and event file are kept. The StoreRec
 * constructor hands the paths and both comparison functions to its FileServiceRec base. Order and
 * equality must therefore keep reading the same two fields.
 */
#include "replication/catalogstore/service/snapshot/storerecord.h"

#include "baselibrary/fixedpath.h"

#include <QtEndian>

#include <cstring>

namespace {

unsigned const PREVIOUS_ID_OFFSET = 48;
unsigned const SEQUENCE_OFFSET = 8;
unsigned const ID_SIZE = 32;

bool hasHeader(Quarn::Extent const& record)
{
    // Requires 80 bytes, the end of the identity; that also covers the sequence at bytes 8 to 15,
    // so one check guards both reads.
    return record.size() >= PREVIOUS_ID_OFFSET + ID_SIZE;
}

quint64 sequenceOf(Quarn::Extent const& record)
{
    return qFromLittleEndian<quint64>(record.data() + SEQUENCE_OFFSET);
}

} // namespace

Quarn::PagedList::CompareResult compareEventRecords(Quarn::Extent const& a, Quarn::Extent const& b)
{
    // A record too short to carry a header sorts first; two such are equal.
    if (!hasHeader(a) || !hasHeader(b)) {
        if (hasHeader(a) == hasHeader(b))
            return Quarn::PagedList::eCompareEqual;
        return hasHeader(a) ? Quarn::PagedList::eCompareGreater : Quarn::PagedList::eCompareLess;
    }
    int const order = std::memcmp(a.data() + PREVIOUS_ID_OFFSET, b.data() + PREVIOUS_ID_OFFSET, ID_SIZE);
    if (order != 0)
        return order > 0 ? Quarn::PagedList::eCompareGreater : Quarn::PagedList::eCompareLess;
    quint64 const first = sequenceOf(a);
    quint64 const second = sequenceOf(b);
    if (first == second)
        return Quarn::PagedList::eCompareEqual;
    // Reversed on purpose: the higher sequence counts as less, so of sequences 4 and 7 of one
    // object, 7 comes first.
    return first > second ? Quarn::PagedList::eCompareLess : Quarn::PagedList::eCompareGreater;
}

bool equalEventRecords(Quarn::Extent const& a, Quarn::Extent const& b)
{
    // The length checks run first so that memcmp stays within both records; a short record matches
    // nothing.
    return hasHeader(a) && hasHeader(b) &&
           std::memcmp(a.data() + PREVIOUS_ID_OFFSET, b.data() + PREVIOUS_ID_OFFSET, ID_SIZE) == 0 &&
           sequenceOf(a) == sequenceOf(b);
}

QString StoreRec::queuePath(unsigned int key)
{
    return Quarn::FixedPath::catalogStoreSnap() + QStringLiteral("/queued_snaps_") + QString::number(key);
}

QString StoreRec::eventPath(unsigned int key)
{
    return Quarn::FixedPath::catalogStoreSnap() + QStringLiteral("/snapevent_") + QString::number(key);
}

StoreRec::StoreRec(unsigned int key)
    : FileServiceRec<unsigned int>(queuePath(key), eventPath(key), key, compareEventRecords, equalEventRecords)
{
    SERVICEREC_TRACE(TraceDebug, << "IN:" << "StoreRec::StoreRec" << key);
}
