/*
 * Decides from a stored security descriptor whether one identity may read or search an object. The
 * constructor resolves the identity's text once into two flags, a user id and a group list;
 * mayRead() and maySearch() then hand one mask bit to allows(), which parses the descriptor by
 * hand and weighs its allow entries. The checks change no state and do not repeat the account
 * lookup, so one instance serves many descriptors. An unknown identity is refused and an
 * administrator passes before the descriptor is looked at; for others, an access list that does
 * not fit inside its descriptor means refusal.
 */
#include "replication/repository/restoreaccess.h"

#include "replication/repository/repositorytrace.h"

#include "replication/common/securitywindows.h"

#include "platform/accounts.h"
#include "platform/registry.h"

#include <cstdint>

namespace {

// Unix user and group identifiers: S-1-22-1-U and S-1-22-2-G.
constexpr quint64 UNIX_AUTHORITY = 22;
// The read-data (list-directory) and execute (traverse) bits of an allow
// entry's mask.
constexpr std::uint32_t READ_DATA = 0x1;
constexpr std::uint32_t TRAVERSE = 0x20;
constexpr int HEADER_SIZE = 20;
constexpr int ACL_HEADER_SIZE = 8;
// The fixed part of an entry: type at byte 0, size at byte 2, access mask at byte 4; the
// identifier starts at byte 8.
constexpr int ACE_HEADER_SIZE = 8;
constexpr std::uint16_t SELF_RELATIVE = 0x8000;
constexpr std::uint16_t DACL_PRESENT = 0x0004;

std::uint16_t le16(unsigned char const* bytes, int at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24 as a signed
// int, would not fit.
std::uint32_t le32(unsigned char const* bytes, int at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The identifier at offset of the descriptor; false when it does not fit.
bool sidAt(QByteArray const& descriptor, std::uint32_t offset, Quarn::Platform::SecurityId& sid)
{
    // Offset 0 stands for an absent identifier. The upper bound leaves at least one byte, so the
    // length passed on is positive.
    if (offset == 0 || offset >= static_cast<std::uint32_t>(descriptor.size()))
        return false;
    int used = 0;
    return sidFromBinary(descriptor.constData() + offset, descriptor.size() - static_cast<int>(offset), sid, used);
}

// The Unix id of an S-1-22-kind-N identifier.
bool unixId(Quarn::Platform::SecurityId const& sid, quint32 kind, unsigned& id)
{
    // The id is written only on a match: S-1-22-1-1000 gives 1000 for kind 1, but false for kind
    // 2.
    if (sid.muiAuthority != UNIX_AUTHORITY || sid.mtSubAuthorities.size() != 2 || sid.mtSubAuthorities[0] != kind)
        return false;
    id = sid.mtSubAuthorities[1];
    return true;
}

bool adminGroup(QList<unsigned> const& groups)
{
    QString name;
    Quarn::Platform::Registry const registry;
    if (registry.readString(QStringLiteral("SOFTWARE\\Quarn Software"), QStringLiteral("AdminGroup"), name)
            != Quarn::Platform::Registry::eRegistryOk ||
        name.trimmed().isEmpty())
        return false;
    unsigned gid = 0;
    unsigned error = 0;
    return Quarn::Platform::groupIdByName(name.trimmed(), gid, error) && groups.contains(gid);
}

} // namespace

RestoreAccess::RestoreAccess(QString const& identity) : msIdentity(identity)
{
    Quarn::Platform::SecurityId sid;
    if (!Quarn::Platform::sidFromText(identity.trimmed(), sid))
        return;
    // These two pass without a Unix account. muiUid stays 0, but allows() returns before comparing
    // it.
    if (sid == Quarn::Platform::sidLocalSystem() || sid == Quarn::Platform::sidAdministrators()) {
        mbKnown = true;
        mbAdministrator = true;
        return;
    }
    unsigned uid = 0;
    if (!unixId(sid, 1, uid))
        return;
    muiUid = uid;
    unsigned error = 0;
    // A failed group lookup leaves the identity known: owner, named user and everyone entries
    // still count, only group entries can no longer match.
    if (!Quarn::Platform::userGroupIds(uid, mtGroups, error)) {
        REPOSITORY_TRACE(TraceNormal, << "No groups for restore identity" << identity << Quarn::TraceErrorCode(error));
        mtGroups.clear();
    }
    mbKnown = true;
    mbAdministrator = uid == 0 || adminGroup(mtGroups);
}

bool RestoreAccess::mayRead(QByteArray const& descriptor) const
{
    return allows(descriptor, READ_DATA);
}

bool RestoreAccess::maySearch(QByteArray const& descriptor) const
{
    return allows(descriptor, TRAVERSE);
}

bool RestoreAccess::allows(QByteArray const& descriptor, std::uint32_t right) const
{
    if (!mbKnown)
        return false;
    if (mbAdministrator)
        return true;
    auto const* bytes = reinterpret_cast<unsigned char const*>(descriptor.constData());
    int const size = descriptor.size();
    if (size < HEADER_SIZE || bytes[0] != 1)
        return false;
    std::uint16_t const control = le16(bytes, 2);
    if ((control & SELF_RELATIVE) == 0 || (control & DACL_PRESENT) == 0)
        return false;
    Quarn::Platform::SecurityId owner;
    bool const hasOwner = sidAt(descriptor, le32(bytes, 4), owner);
    std::uint32_t const daclOffset = le32(bytes, 16);
    // A present but null DACL grants everything.
    if (daclOffset == 0)
        return true;
    // The size is at least 20 here, so the subtraction cannot wrap; adding 8 to a huge offset
    // could.
    if (daclOffset > static_cast<std::uint32_t>(size) - ACL_HEADER_SIZE)
        return false;
    int const acl = static_cast<int>(daclOffset);
    int const aclSize = le16(bytes, acl + 2);
    int const count = le16(bytes, acl + 4);
    if (aclSize < ACL_HEADER_SIZE || aclSize > size - acl)
        return false;

    unsigned ownerUid = 0;
    bool const isOwner = hasOwner && unixId(owner, 1, ownerUid) && ownerUid == muiUid;
    bool ownerRead = false;
    bool userEntry = false;
    bool userRead = false;
    bool groupMatched = false;
    bool groupRead = false;
    bool everyoneRead = false;
    int position = acl + ACL_HEADER_SIZE;
    for (int i = 0; i < count; ++i) {
        // Room for the entry header is checked before its size is read. As an accepted entry has
        // at least 8 bytes, the position moves forward on every pass.
        if (position > acl + aclSize - ACE_HEADER_SIZE)
            return false;
        int const aceSize = le16(bytes, position + 2);
        if (aceSize < ACE_HEADER_SIZE || aceSize > acl + aclSize - position)
            return false;
        // Only allow entries are written; anything else grants nothing.
        if (bytes[position] == 0) {
            bool const read = (le32(bytes, position + 4) & right) != 0;
            Quarn::Platform::SecurityId sid;
            int used = 0;
            if (sidFromBinary(bytes + position + ACE_HEADER_SIZE, aceSize - ACE_HEADER_SIZE, sid, used)) {
                unsigned id = 0;
                // The owner is tested first, so an entry for the owner's uid is not also taken for
                // a named user's entry.
                if (hasOwner && sid == owner) {
                    ownerRead = ownerRead || read;
                } else if (unixId(sid, 1, id)) {
                    if (id == muiUid) {
                        // Set even when the entry lacks the bit: a named user with mask 0x20 is
                        // refused a read although everyone has 0x1.
                        userEntry = true;
                        userRead = userRead || read;
                    }
                } else if (unixId(sid, 2, id)) {
                    if (mtGroups.contains(id)) {
                        groupMatched = true;
                        groupRead = groupRead || read;
                    }
                } else if (sid == Quarn::Platform::sidEveryone()) {
                    everyoneRead = everyoneRead || read;
                }
            }
        }
        position += aceSize;
    }
    // The first class that applies decides alone, as in a POSIX access check: an owner whose entry
    // lacks the bit is refused even if everyone has it. Among several matching groups one grant is
    // enough.
    if (isOwner)
        return ownerRead;
    if (userEntry)
        return userRead;
    if (groupMatched)
        return groupRead;
    return everyoneRead;
}
