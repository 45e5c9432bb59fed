#ifndef FILTERDRIVER_FUSE_TESTS_QFMIRRORCLIENT_H
#define FILTERDRIVER_FUSE_TESTS_QFMIRRORCLIENT_H

#include "filtertools/logrecord.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// What a mirror service sends to the mirror port, built the way it builds
// it: a record of the record library is packed, read back into a record
// buffer and turned into its self-relative form with 8 spare bytes, which
// take the mirror handle.

namespace mirrorclient {

struct Cursor {
    std::string const* mpoBytes;
    std::size_t muiAt;
};

inline int readBytes(void* context, void* destination, unsigned int count)
{
    auto* cursor = static_cast<Cursor*>(context);
    std::size_t const left = cursor->mpoBytes->size() - cursor->muiAt;
    std::size_t const take = count < left ? count : left;
    std::memcpy(destination, cursor->mpoBytes->data() + cursor->muiAt, take);
    cursor->muiAt += take;
    return static_cast<int>(take);
}

} // namespace mirrorclient

// The message for record and handle; empty when the library refuses the
// record.
inline std::string mirrorMessage(LogRecord const& record, std::uint64_t handle)
{
    using namespace mirrorclient;
    LogRecord copy = record;
    LogSegments segments;
    if (logRecordConvert(eLogConvertPack, &copy, &segments) != eLogRecordOk)
        return std::string();
    std::string packed;
    for (std::uint32_t i = 0; i < segments.count; ++i)
        packed.append(segments.segment[i].data, segments.segment[i].length);
    Cursor cursor{&packed, 0};
    LogRecordReader const reader{readBytes, &cursor};
    LogSegments received;
    unsigned int size = 0;
    if (logRecordReadHeader(&size, &reader, &received) != eLogRecordOk)
        return std::string();
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    if (logRecordReceive(nullptr, &reader, &received, buffer.data(), nullptr, nullptr) != eLogRecordOk)
        return std::string();
    int const needed = logRecordUnpack(nullptr, buffer.data(), 8);
    if (needed <= 0)
        return std::string();
    std::vector<std::uint64_t> target((static_cast<std::size_t>(needed) + 7) / 8);
    if (logRecordUnpack(target.data(), buffer.data(), 8) != eLogRecordOk)
        return std::string();
    std::string message(reinterpret_cast<char const*>(target.data()), static_cast<std::size_t>(needed));
    std::memcpy(&message[message.size() - 8], &handle, 8);
    return message;
}

inline LogRecord mirrorRecord(std::uint32_t type, std::uint64_t sequence, std::uint32_t fileId)
{
    LogRecord record;
    std::memset(&record, 0, sizeof record);
    record.packetType = type;
    record.sequence = sequence;
    record.flags = LOG_FLAG_ALLOCATED;
    record.item.fileId.fileId = fileId;
    return record;
}

// Dispositions and options of a create.
constexpr std::uint32_t MIRROR_OPEN = 1;
constexpr std::uint32_t MIRROR_CREATE = 2;
constexpr std::uint32_t MIRROR_OPEN_IF = 3;
constexpr std::uint32_t MIRROR_OVERWRITE_IF = 5;
constexpr std::uint32_t MIRROR_DIRECTORY = 0x1;

// path must outlive the record.
inline LogRecord mirrorCreate(std::uint64_t sequence, std::uint32_t fileId, char const* path, std::uint32_t exists,
                              std::uint32_t disposition, std::uint32_t options = 0)
{
    LogRecord record = mirrorRecord(ePacketCreateWin, sequence, fileId);
    LogItemCreateWin& fields = record.item.createWin;
    fields.path.path = const_cast<char*>(path);
    fields.path.state = 1;
    fields.exists = exists;
    fields.desiredAccess = 0x40000000;
    fields.attributes = (options & MIRROR_DIRECTORY) != 0 ? 0x10 : 0x80;
    fields.options = disposition << 24 | options;
    fields.shareAccess = 7;
    return record;
}

// data must outlive the record.
inline LogRecord mirrorWrite(std::uint64_t sequence, std::uint32_t fileId, std::uint64_t offset,
                             std::string const& data)
{
    LogRecord record = mirrorRecord(ePacketWrite, sequence, fileId);
    record.item.write.offset = offset;
    record.item.write.length = data.size();
    record.item.write.data = LogBuffer{static_cast<std::uint32_t>(data.size()), 0, const_cast<char*>(data.data())};
    return record;
}

inline LogRecord mirrorSetTimes(std::uint64_t sequence, std::uint32_t fileId, std::uint32_t accessTime,
                                std::uint32_t writeTime, std::uint32_t flags)
{
    LogRecord record = mirrorRecord(ePacketSetAttrWin, sequence, fileId);
    record.item.setAttrWin.atime = accessTime;
    record.item.setAttrWin.mtime = writeTime;
    record.item.setAttrWin.flags = flags;
    return record;
}

inline std::uint32_t replyStatus(std::string const& reply)
{
    std::uint32_t status = 0;
    if (reply.size() >= 4)
        std::memcpy(&status, reply.data(), 4);
    return status;
}

inline std::uint64_t replyHandle(std::string const& reply)
{
    std::uint64_t handle = 0;
    if (reply.size() >= 16)
        std::memcpy(&handle, reply.data() + 8, 8);
    return handle;
}

#endif
