#include "filterdriver/fuse/qfidentity.h"

namespace {

constexpr std::uint8_t UNIX_AUTHORITY = 22;
constexpr std::uint32_t UNIX_USERS = 1;
constexpr std::uint32_t UNIX_GROUPS = 2;
constexpr std::size_t MAXIMUM_SUB_AUTHORITIES = 15;

QfSidBuffer unixSid(std::uint32_t kind, std::uint32_t id)
{
    QfSidBuffer sid = {1, 2, 0, 0, 0, 0, 0, UNIX_AUTHORITY};
    for (std::uint32_t value : {kind, id}) {
        for (int shift = 0; shift < 32; shift += 8)
            sid.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return sid;
}

} // namespace

QfSidBuffer QfUserSid(uid_t uid)
{
    return unixSid(UNIX_USERS, uid);
}

QfSidBuffer QfGroupSid(gid_t gid)
{
    return unixSid(UNIX_GROUPS, gid);
}

std::size_t QfSidLength(std::uint8_t const* buffer, std::size_t size, std::size_t offset)
{
    if (buffer == nullptr || offset >= size || size - offset < 8)
        return 0;
    std::uint8_t const revision = buffer[offset];
    std::size_t const count = buffer[offset + 1];
    std::size_t const length = 8 + 4 * count;
    if (revision != 1 || count > MAXIMUM_SUB_AUTHORITIES || length > size - offset)
        return 0;
    return length;
}

std::string QfSidText(std::uint8_t const* sid, std::size_t size)
{
    std::size_t const length = QfSidLength(sid, size, 0);
    if (length == 0 || length != size)
        return std::string();
    std::uint64_t authority = 0;
    for (std::size_t i = 2; i < 8; ++i)
        authority = authority << 8 | sid[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (std::size_t at = 8; at < length; at += 4) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t(sid[at + i]) << (8 * i);
        text += "-" + std::to_string(value);
    }
    return text;
}
