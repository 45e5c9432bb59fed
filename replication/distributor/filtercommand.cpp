#include "replication/distributor/filtercommand.h"

namespace {

void putU32(QByteArray& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t getU32(char const* p)
{
    return std::uint32_t(static_cast<unsigned char>(p[0])) | std::uint32_t(static_cast<unsigned char>(p[1])) << 8 |
           std::uint32_t(static_cast<unsigned char>(p[2])) << 16 | std::uint32_t(static_cast<unsigned char>(p[3])) << 24;
}

} // namespace

QByteArray FilterCommand::request(QByteArray const& data) const
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(HEADER_SIZE) + data.size());
    putU32(bytes, static_cast<std::uint32_t>(muiSequence));
    putU32(bytes, static_cast<std::uint32_t>(muiSequence >> 32));
    putU32(bytes, muiCommand);
    putU32(bytes, muiStatus);
    putU32(bytes, static_cast<std::uint32_t>(data.size()));
    putU32(bytes, muiReplySize);
    bytes.append(data);
    return bytes;
}

bool FilterCommand::readHeader(char const* bytes, std::size_t size, FilterCommand& header)
{
    if (bytes == nullptr || size < HEADER_SIZE)
        return false;
    header.muiSequence = std::uint64_t(getU32(bytes)) | std::uint64_t(getU32(bytes + 4)) << 32;
    header.muiCommand = getU32(bytes + 8);
    header.muiStatus = getU32(bytes + 12);
    header.muiLength = getU32(bytes + 16);
    header.muiReplySize = getU32(bytes + 20);
    return true;
}

FilterCommand::ReadReplyE FilterCommand::interpretReadReply(char const* bytes, std::size_t size, std::uint32_t command,
                                                            char const*& data, std::uint32_t& length,
                                                            std::uint32_t& status)
{
    data = nullptr;
    length = 0;
    status = eFailure;
    FilterCommand header;
    if (!readHeader(bytes, size, header) || header.muiCommand != command)
        return eReadFailed;
    status = header.muiStatus;
    switch (header.muiStatus) {
    case eNoData:
        return eReadRetry;
    case eBufferTooSmall:
        // A needed length that is no larger than what already fits, or
        // beyond any record, cannot be right.
        if (header.muiLength == 0 || header.muiLength > MAXIMUM_REPLY_DATA)
            return eReadFailed;
        length = header.muiLength;
        return eReadGrow;
    case eSuccess:
        if (header.muiLength > size - HEADER_SIZE || header.muiLength > MAXIMUM_REPLY_DATA)
            return eReadFailed;
        data = bytes + HEADER_SIZE;
        length = header.muiLength;
        return eReadData;
    default:
        return eReadFailed;
    }
}
