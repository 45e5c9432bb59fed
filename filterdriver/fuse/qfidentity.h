#ifndef FILTERDRIVER_FUSE_QFIDENTITY_H
#define FILTERDRIVER_FUSE_QFIDENTITY_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// Security identifiers of Linux accounts in binary form, as rules and
// records carry them: revision 1, authority 22, then 1 and the uid for a
// user (S-1-22-1-uid), 2 and the gid for a group (S-1-22-2-gid), the
// sub-authorities little-endian.

using QfSidBuffer = std::vector<std::uint8_t>;

QfSidBuffer QfUserSid(uid_t uid);
QfSidBuffer QfGroupSid(gid_t gid);

// The length of the identifier that begins at offset of buffer: 8 bytes
// plus 4 per sub-authority; 0 when no valid identifier (revision 1, at most
// 15 sub-authorities, wholly inside the buffer) begins there.
std::size_t QfSidLength(std::uint8_t const* buffer, std::size_t size, std::size_t offset);

// "S-1-22-1-1000"; empty when the bytes are no valid identifier.
std::string QfSidText(std::uint8_t const* sid, std::size_t size);

#endif
