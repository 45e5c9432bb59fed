#include "replication/repository/dedup.h"

#include "replication/repository/repositorytrace.h"

#include <QtEndian>

using Quarn::PagedQueue;

namespace {

constexpr unsigned KIND_OFFSET = 0;
constexpr unsigned STORE_ID_OFFSET = 8;
constexpr unsigned ARGUMENT_OFFSET = 16;

PagedQueue::Result send(PagedQueue& queue, std::uint32_t kind, std::uint64_t storeId, std::uint64_t argument)
{
    char record[Dedup::RECORD_SIZE] = {};
    qToLittleEndian<quint32>(kind, record + KIND_OFFSET);
    qToLittleEndian<quint64>(storeId, record + STORE_ID_OFFSET);
    qToLittleEndian<quint64>(argument, record + ARGUMENT_OFFSET);
    return queue.send(record, Dedup::RECORD_SIZE);
}

} // namespace

PagedQueue::Result Dedup::dedupSnapshot(PagedQueue& queue, std::uint64_t storeId, std::uint32_t instance)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DedupSnapshot" << Quarn::hex << storeId << instance);
    return send(queue, eKindDedupSnapshot, storeId, instance);
}

PagedQueue::Result Dedup::deleteSnapshot(PagedQueue& queue, std::uint64_t storeId, std::uint32_t instance)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DeleteSnapshot" << Quarn::hex << storeId << instance);
    return send(queue, eKindDeleteSnapshot, storeId, instance);
}

PagedQueue::Result Dedup::dedupVersion(PagedQueue& queue, std::uint64_t storeId, std::uint64_t version)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DedupVersion" << Quarn::hex << storeId << version);
    return send(queue, eKindDedupVersion, storeId, version);
}

bool Dedup::read(Quarn::Extent const& record, DedupRecord& request)
{
    request = DedupRecord();
    if (record.size() != RECORD_SIZE || record.data() == nullptr)
        return false;
    char const* const bytes = record.data();
    request.muiKind = qFromLittleEndian<quint32>(bytes + KIND_OFFSET);
    request.muiStoreId = qFromLittleEndian<quint64>(bytes + STORE_ID_OFFSET);
    request.muiVersion = qFromLittleEndian<quint64>(bytes + ARGUMENT_OFFSET);
    request.muiInstance = qFromLittleEndian<quint32>(bytes + ARGUMENT_OFFSET);
    return true;
}
