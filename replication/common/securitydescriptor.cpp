#include "replication/common/securitydescriptor.h"

#include "platform/accounts.h"
#include "replication/common/securitywindows.h"

namespace {

constexpr int HEADER_SIZE = 20;
constexpr int ACL_HEADER_SIZE = 8;
constexpr int ACE_HEADER_SIZE = 8;
constexpr int ACL_SIZE_LIMIT = 0xFFFF;

void putU16(QByteArray& bytes, int offset, unsigned value)
{
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void putU32(QByteArray& bytes, int offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool isSid(QByteArray const& sid)
{
    Quarn::Platform::SecurityId parsed;
    int used = 0;
    return sidFromBinary(sid.constData(), static_cast<int>(sid.size()), parsed, used) && used == sid.size();
}

// The rights of rwx bits for the owner (who may also change permissions
// and ownership) or for any other holder.
std::uint32_t rights(unsigned permissions, bool owner)
{
    AccessMasksS const masks = modeToAccessMasks(permissions & 7u);
    if (!owner)
        return masks.muiEveryone;
    return modeToAccessMasks((permissions & 7u) << 6).muiOwner;
}

} // namespace

SecurityDescriptor::SecurityDescriptor()
{
}

void SecurityDescriptor::addAllowed(QByteArray const& sid, std::uint32_t mask, std::uint8_t flags)
{
    mtAces.append(AceS{sid, mask, flags});
}

bool SecurityDescriptor::selfRelative(QByteArray& out) const
{
    out.clear();
    if ((!mqOwner.isEmpty() && !isSid(mqOwner)) || (!mqGroup.isEmpty() && !isSid(mqGroup)))
        return false;
    int used = ACL_HEADER_SIZE;
    for (AceS const& ace : mtAces) {
        if (!isSid(ace.mqSid))
            return false;
        used += ACE_HEADER_SIZE + static_cast<int>(ace.mqSid.size());
    }
    int const aclSize = used;
    if (aclSize > ACL_SIZE_LIMIT)
        return false;

    int const ownerOffset = mqOwner.isEmpty() ? 0 : HEADER_SIZE;
    int const groupOffset = mqGroup.isEmpty() ? 0 : HEADER_SIZE + static_cast<int>(mqOwner.size());
    int const daclOffset = HEADER_SIZE + static_cast<int>(mqOwner.size() + mqGroup.size());
    QByteArray bytes(daclOffset + aclSize, '\0');
    bytes[0] = 1;
    bytes[1] = static_cast<char>(muiSpecialBits);
    putU16(bytes, 2,
           CONTROL_DACL_PRESENT | CONTROL_SELF_RELATIVE | (muiSpecialBits != 0 ? CONTROL_RM_CONTROL_VALID : 0u));
    putU32(bytes, 4, static_cast<std::uint32_t>(ownerOffset));
    putU32(bytes, 8, static_cast<std::uint32_t>(groupOffset));
    putU32(bytes, 12, 0);
    putU32(bytes, 16, static_cast<std::uint32_t>(daclOffset));
    bytes.replace(HEADER_SIZE, mqOwner.size(), mqOwner);
    bytes.replace(HEADER_SIZE + mqOwner.size(), mqGroup.size(), mqGroup);

    bytes[daclOffset] = static_cast<char>(ACL_REVISION);
    putU16(bytes, daclOffset + 2, static_cast<unsigned>(aclSize));
    putU16(bytes, daclOffset + 4, static_cast<unsigned>(mtAces.size()));
    int position = daclOffset + ACL_HEADER_SIZE;
    for (AceS const& ace : mtAces) {
        int const aceSize = ACE_HEADER_SIZE + static_cast<int>(ace.mqSid.size());
        bytes[position] = static_cast<char>(ACCESS_ALLOWED_ACE_TYPE);
        bytes[position + 1] = static_cast<char>(ace.muiFlags);
        putU16(bytes, position + 2, static_cast<unsigned>(aceSize));
        putU32(bytes, position + 4, ace.muiMask);
        bytes.replace(position + ACE_HEADER_SIZE, ace.mqSid.size(), ace.mqSid);
        position += aceSize;
    }
    out = bytes;
    return true;
}

bool SecurityDescriptor::fromOwnership(unsigned uid, unsigned gid, unsigned mode, QList<PosixAclEntryS> const& acl,
                                       QByteArray& out)
{
    unsigned ownerPermissions = (mode >> 6) & 7u;
    unsigned groupPermissions = (mode >> 3) & 7u;
    unsigned otherPermissions = mode & 7u;
    unsigned mask = 7u;
    QList<PosixAclEntryS> users;
    QList<PosixAclEntryS> groups;
    for (PosixAclEntryS const& entry : acl) {
        switch (entry.meTag) {
        case PosixAclEntryS::eUserObj:
            ownerPermissions = entry.muiPermissions & 7u;
            break;
        case PosixAclEntryS::eGroupObj:
            groupPermissions = entry.muiPermissions & 7u;
            break;
        case PosixAclEntryS::eOther:
            otherPermissions = entry.muiPermissions & 7u;
            break;
        case PosixAclEntryS::eMask:
            mask = entry.muiPermissions & 7u;
            break;
        case PosixAclEntryS::eUser:
            users.append(entry);
            break;
        case PosixAclEntryS::eGroup:
            groups.append(entry);
            break;
        }
    }

    SecurityDescriptor builder;
    QByteArray const owner = sidToBinary(Quarn::Platform::sidForUser(uid));
    QByteArray const group = sidToBinary(Quarn::Platform::sidForGroup(gid));
    builder.setOwner(owner);
    builder.setGroup(group);
    builder.setSpecialModeBits(mode);
    builder.addAllowed(group, rights(groupPermissions & mask, false));
    for (PosixAclEntryS const& entry : groups)
        builder.addAllowed(sidToBinary(Quarn::Platform::sidForGroup(entry.muiId)), rights(entry.muiPermissions & mask, false));
    builder.addAllowed(sidToBinary(Quarn::Platform::sidEveryone()), rights(otherPermissions, false));
    for (PosixAclEntryS const& entry : users)
        builder.addAllowed(sidToBinary(Quarn::Platform::sidForUser(entry.muiId)), rights(entry.muiPermissions & mask, false));
    builder.addAllowed(owner, rights(ownerPermissions, true));
    return builder.selfRelative(out);
}

bool SecurityDescriptor::ownerOf(void const* descriptor, std::uint32_t length, QByteArray& owner)
{
    owner.clear();
    constexpr std::uint32_t HEADER = 20;
    if (descriptor == nullptr || length < HEADER)
        return false;
    auto const* bytes = static_cast<unsigned char const*>(descriptor);
    auto le16 = [bytes](std::uint32_t at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    auto le32 = [bytes](std::uint32_t at) {
        return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    if (bytes[0] != 1 || (le16(2) & CONTROL_SELF_RELATIVE) == 0)
        return false;
    std::uint32_t const offset = le32(4);
    // An identifier: revision, count, 6-byte authority, then count words.
    if (offset < HEADER || offset > length || length - offset < 8)
        return false;
    std::uint32_t const count = bytes[offset + 1];
    std::uint32_t const size = 8 + 4 * count;
    if (bytes[offset] != 1 || count > 15 || length - offset < size)
        return false;
    owner = QByteArray(reinterpret_cast<char const*>(bytes + offset), static_cast<int>(size));
    return true;
}
