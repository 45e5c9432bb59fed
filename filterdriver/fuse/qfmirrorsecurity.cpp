/*
 * Translates a self-relative security descriptor into POSIX owner, group, mode and access ACL.
 * QfMirrorReadSecurity checks the bytes and fills a QfMirrorSecurity, touching no file;
 * QfMirrorApplySecurity puts that result on an open file. Flags for owner, group and DACL carry
 * over what was stated, and a part without its flag is left as the file has it. Entries for the
 * descriptor's own owner and group and for everyone become mode bits, other users and groups
 * become named ACL entries.
 */
#include "filterdriver/fuse/qfmirrorsecurity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t HEADER_SIZE = 20;
constexpr std::uint16_t CONTROL_DACL_PRESENT = 0x0004;
constexpr std::uint16_t CONTROL_RM_CONTROL_VALID = 0x4000;
constexpr std::uint16_t CONTROL_SELF_RELATIVE = 0x8000;
// These three bits end up above the nine permission bits: 4 shifted left by nine is 04000, the
// set-user-id bit.
constexpr std::uint8_t SPECIAL_MODE_BITS = 07;
constexpr std::uint8_t ACCESS_ALLOWED = 0;
constexpr std::uint8_t INHERIT_ONLY = 0x08;
constexpr unsigned SID_SUB_AUTHORITIES_MAX = 15;

// Access bits that carry read, write and execute.
constexpr std::uint32_t READ_BITS = 0x00000001 | 0x80000000 | 0x10000000;
constexpr std::uint32_t WRITE_BITS = 0x00000002 | 0x40000000 | 0x10000000;
constexpr std::uint32_t EXECUTE_BITS = 0x00000020 | 0x20000000 | 0x10000000;

// POSIX access ACL entry tags and the extended attribute that holds them.
constexpr std::uint16_t ACL_USER_OBJ = 0x01;
constexpr std::uint16_t ACL_USER = 0x02;
constexpr std::uint16_t ACL_GROUP_OBJ = 0x04;
constexpr std::uint16_t ACL_GROUP = 0x08;
constexpr std::uint16_t ACL_MASK = 0x10;
constexpr std::uint16_t ACL_OTHER = 0x20;
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::uint32_t ACL_NO_ID = 0xFFFFFFFF;
char const ACL_ATTRIBUTE[] = "system.posix_acl_access";

std::uint16_t load16(std::uint8_t const* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

std::uint32_t load32(std::uint8_t const* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// An identifier as its authority and sub-authorities.
struct Sid {
    std::uint64_t muiAuthority = 0;
    unsigned muiCount = 0;
    std::uint32_t mtSub[SID_SUB_AUTHORITIES_MAX] = {};

    // Only the sub-authorities in use are compared; what lies behind muiCount does not matter.
    bool operator==(Sid const& other) const
    {
        return muiAuthority == other.muiAuthority && muiCount == other.muiCount &&
               std::equal(mtSub, mtSub + muiCount, other.mtSub);
    }
};

// Reads an identifier at offset, inside end bytes.
bool readSid(std::uint8_t const* bytes, std::uint32_t offset, std::uint32_t end, Sid& sid)
{
    // The first test keeps end - offset from wrapping, and the second makes sure of the 8 fixed
    // bytes before any is read.
    if (offset >= end || end - offset < 8 || bytes[offset] != 1)
        return false;
    sid.muiCount = bytes[offset + 1];
    // The limit of 15 also guards the write into mtSub. A count of 2 needs 8 + 4 * 2 = 16 bytes in
    // all.
    if (sid.muiCount > SID_SUB_AUTHORITIES_MAX || end - offset - 8 < 4 * sid.muiCount)
        return false;
    sid.muiAuthority = 0;
    // The authority is stored with its high byte first, unlike the sub-authorities: 0, 0, 0, 0, 0,
    // 22 gives 22.
    for (unsigned i = 0; i < 6; ++i)
        sid.muiAuthority = sid.muiAuthority << 8 | bytes[offset + 2 + i];
    for (unsigned i = 0; i < sid.muiCount; ++i)
        sid.mtSub[i] = load32(bytes + offset + 8 + 4 * i);
    return true;
}

enum SidKindE { eOtherSid, eUserSid, eGroupSid, eEveryoneSid };

// What an identifier stands for here, and its account number.
SidKindE kindOf(Sid const& sid, std::uint32_t& id)
{
    // S-1-22-1-1000 is Unix user 1000 and S-1-22-2-1000 is Unix group 1000. For everyone and for
    // unknown identifiers id is left untouched.
    if (sid.muiAuthority == 22 && sid.muiCount == 2 && (sid.mtSub[0] == 1 || sid.mtSub[0] == 2)) {
        id = sid.mtSub[1];
        return sid.mtSub[0] == 1 ? eUserSid : eGroupSid;
    }
    // S-1-5-18, the local system account, is taken as root.
    if (sid.muiAuthority == 5 && sid.muiCount == 1 && sid.mtSub[0] == 18) {
        id = 0;
        return eUserSid;
    }
    if (sid.muiAuthority == 1 && sid.muiCount == 1 && sid.mtSub[0] == 0)
        return eEveryoneSid;
    return eOtherSid;
}

// The bit 0x10000000 is in all three sets, so alone it gives 7. One bit of a set is enough for its
// permission.
unsigned permissionsOf(std::uint32_t mask)
{
    return ((mask & READ_BITS) != 0 ? 4u : 0u) | ((mask & WRITE_BITS) != 0 ? 2u : 0u) |
           ((mask & EXECUTE_BITS) != 0 ? 1u : 0u);
}

// Keeps one entry for each tag and id by joining permissions: 4 followed by 1 for the same user
// gives 5.
void addNamed(QfMirrorSecurity& security, std::uint16_t tag, std::uint32_t id, unsigned permissions)
{
    for (QfMirrorSecurity::EntryS& entry : security.mtNamed) {
        if (entry.muiTag == tag && entry.muiId == id) {
            entry.muiPermissions |= permissions;
            return;
        }
    }
    security.mtNamed.push_back(QfMirrorSecurity::EntryS{tag, id, permissions});
}

} // namespace

// On a failure the result must not be used, as owner, group or some named entries may be filled in
// before a later part is refused.
QfStatus QfMirrorReadSecurity(std::uint8_t const* descriptor, std::uint32_t length, std::uint32_t information,
                              QfMirrorSecurity& security)
{
    security = QfMirrorSecurity();
    if (descriptor == nullptr || length < HEADER_SIZE || descriptor[0] != 1)
        return STATUS_INVALID_PARAMETER;
    std::uint16_t const control = load16(descriptor + 2);
    if ((control & CONTROL_SELF_RELATIVE) == 0)
        return STATUS_INVALID_PARAMETER;
    std::uint32_t const ownerOffset = load32(descriptor + 4);
    std::uint32_t const groupOffset = load32(descriptor + 8);
    std::uint32_t const daclOffset = load32(descriptor + 16);

    Sid owner;
    Sid group;
    bool const hasOwner = ownerOffset != 0;
    bool const hasGroup = groupOffset != 0;
    // Both are checked even if information does not ask for them, because the ACL entries are
    // compared with them below.
    if ((hasOwner && !readSid(descriptor, ownerOffset, length, owner)) ||
        (hasGroup && !readSid(descriptor, groupOffset, length, group)))
        return STATUS_INVALID_PARAMETER;
    if ((information & QF_SECURITY_OWNER) != 0 && hasOwner) {
        if (kindOf(owner, security.muiUid) != eUserSid)
            return STATUS_INVALID_SID;
        security.mbOwner = true;
    }
    if ((information & QF_SECURITY_GROUP) != 0 && hasGroup) {
        if (kindOf(group, security.muiGid) != eGroupSid)
            return STATUS_INVALID_SID;
        security.mbGroup = true;
    }
    // Without a list to apply, mbDacl stays false, so the file's mode and ACL are not touched.
    if ((information & QF_SECURITY_DACL) == 0 || (control & CONTROL_DACL_PRESENT) == 0 || daclOffset == 0)
        return STATUS_SUCCESS;

    if (daclOffset >= length || length - daclOffset < 8)
        return STATUS_INVALID_PARAMETER;
    std::uint8_t const* acl = descriptor + daclOffset;
    std::uint32_t const aclSize = load16(acl + 2);
    std::uint32_t const count = load16(acl + 4);
    // The list's own size, once known to fit the descriptor, bounds the walk over the entries.
    if (aclSize < 8 || aclSize > length - daclOffset)
        return STATUS_INVALID_PARAMETER;
    unsigned mode = 0;
    std::uint32_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (aclSize - at < 8)
            return STATUS_INVALID_PARAMETER;
        std::uint8_t const type = acl[at];
        std::uint8_t const flags = acl[at + 1];
        std::uint32_t const size = load16(acl + at + 2);
        std::uint32_t const mask = load32(acl + at + 4);
        // Sixteen is the smallest entry: 4 bytes of header, 4 of mask and 8 for an identifier
        // without sub-authorities.
        if (size < 16 || size > aclSize - at)
            return STATUS_INVALID_PARAMETER;
        Sid sid;
        if (!readSid(acl, at + 8, at + size, sid))
            return STATUS_INVALID_PARAMETER;
        // Advances before the skip below, or continue would read the same entry again.
        at += size;
        // Only entries that grant access to the object itself count; an inherit-only entry
        // concerns its children. Skipped entries must still be well formed.
        if (type != ACCESS_ALLOWED || (flags & INHERIT_ONLY) != 0)
            continue;
        unsigned const permissions = permissionsOf(mask);
        std::uint32_t id = 0;
        SidKindE const kind = kindOf(sid, id);
        // Owner and group come first so that they reach the mode and not the named list. Read and
        // write for the owner gives 6 << 6, read for the group 4 << 3 and read for everyone 4,
        // together 0644. An unknown identifier adds nothing.
        if (hasOwner && sid == owner)
            mode |= permissions << 6;
        else if (hasGroup && sid == group)
            mode |= permissions << 3;
        else if (kind == eEveryoneSid)
            mode |= permissions;
        else if (kind == eUserSid)
            addNamed(security, ACL_USER, id, permissions);
        else if (kind == eGroupSid)
            addNamed(security, ACL_GROUP, id, permissions);
    }
    // The set-id and sticky bits, when the descriptor has them, are its
    // resource-manager control byte; without it there are none.
    if ((control & CONTROL_RM_CONTROL_VALID) != 0)
        mode |= static_cast<unsigned>(descriptor[1] & SPECIAL_MODE_BITS) << 9;
    security.mbDacl = true;
    security.muiMode = mode;
    return STATUS_SUCCESS;
}

QfStatus QfMirrorApplySecurity(int file, QfMirrorSecurity const& security)
{
    if (security.mbOwner || security.mbGroup) {
        // An id of -1 tells fchown to leave that one unchanged.
        uid_t const uid = security.mbOwner ? static_cast<uid_t>(security.muiUid) : static_cast<uid_t>(-1);
        gid_t const gid = security.mbGroup ? static_cast<gid_t>(security.muiGid) : static_cast<gid_t>(-1);
        if (fchown(file, uid, gid) != 0)
            return QfStatusFromErrno(errno);
    }
    if (!security.mbDacl)
        return STATUS_SUCCESS;
    // After the owner, so that a change of owner cannot clear set-id bits
    // the descriptor states.
    if (fchmod(file, security.muiMode & 07777) != 0)
        return QfStatusFromErrno(errno);
    if (security.mtNamed.empty()) {
        // An ACL left from before would go on granting access to its named entries. Having none,
        // or a file system without ACLs, is no failure here.
        if (fremovexattr(file, ACL_ATTRIBUTE) != 0 && errno != ENODATA && errno != ENOTSUP)
            return QfStatusFromErrno(errno);
        return STATUS_SUCCESS;
    }
    std::vector<QfMirrorSecurity::EntryS> entries = security.mtNamed;
    // The mask caps the named entries and the owning group, so it has to be the union of them:
    // group 4 and a named user with 6 give 6. A smaller mask would take permissions away.
    unsigned mask = (security.muiMode >> 3) & 7u;
    for (QfMirrorSecurity::EntryS const& entry : entries)
        mask |= entry.muiPermissions;
    // The four entries without an id are required as soon as there are named ones.
    entries.push_back({ACL_USER_OBJ, ACL_NO_ID, (security.muiMode >> 6) & 7u});
    entries.push_back({ACL_GROUP_OBJ, ACL_NO_ID, (security.muiMode >> 3) & 7u});
    entries.push_back({ACL_MASK, ACL_NO_ID, mask});
    entries.push_back({ACL_OTHER, ACL_NO_ID, security.muiMode & 7u});
    // The kernel expects the order owner, named users, group, named groups, mask, other, which is
    // the rising order of the tag values.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) {
        return a.muiTag != b.muiTag ? a.muiTag < b.muiTag : a.muiId < b.muiId;
    });
    // A 4-byte version and 8 bytes for each entry: one named user makes five entries and 44 bytes.
    std::vector<std::uint8_t> value(4 + 8 * entries.size());
    std::memcpy(value.data(), &ACL_VERSION, 4);
    std::size_t at = 4;
    for (QfMirrorSecurity::EntryS const& entry : entries) {
        std::uint16_t const permissions = static_cast<std::uint16_t>(entry.muiPermissions);
        std::memcpy(value.data() + at, &entry.muiTag, 2);
        std::memcpy(value.data() + at + 2, &permissions, 2);
        std::memcpy(value.data() + at + 4, &entry.muiId, 4);
        at += 8;
    }
    if (fsetxattr(file, ACL_ATTRIBUTE, value.data(), value.size(), 0) != 0)
        return QfStatusFromErrno(errno);
    return STATUS_SUCCESS;
}
