/*
 * Builds self-relative security descriptors from file ownership and reads them back as an owner
 * identifier or as descriptor text. For writing, fromOwnership() turns mode bits and POSIX ACL
 * entries into allow entries on a builder, and selfRelative() checks and lays them out as bytes.
 * For reading, ownerOf() and sddl() work directly on a caller's buffer and check lengths before
 * they follow an offset. Multi-byte numbers are put together byte by byte as little-endian, so
 * neither direction depends on the host's byte order or on alignment.
 */
#include "replication/common/securitydescriptor.h"

#include "platform/accounts.h"
#include "replication/common/securitywindows.h"

#include <utility>

namespace {

constexpr int HEADER_SIZE = 20;
constexpr int ACL_HEADER_SIZE = 8;
// Covers the type, the flags, the 16-bit size and the 32-bit mask; the trustee's identifier
// follows directly.
constexpr int ACE_HEADER_SIZE = 8;
constexpr int ACL_SIZE_LIMIT = 0xFFFF;

// Writes the low 16 bits only, low byte first: 0x8004 becomes 04 80. The caller must have sized
// the array and made sure that the value fits.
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

// The identifier must fill the array exactly. selfRelative() computes offsets and entry sizes from
// the array's length, so trailing bytes would end up inside the descriptor.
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
    // The three bits are handed over as the "others" digit of a mode, so 6 is passed as 0006 and
    // the mask for everyone is read back.
    AccessMasksS const masks = modeToAccessMasks(permissions & 7u);
    if (!owner)
        return masks.muiEveryone;
    // Here the bits go in as the owner digit, so 6 is passed as 0600, and the owner's mask is
    // taken.
    return modeToAccessMasks((permissions & 7u) << 6).muiOwner;
}

// Reads the parts of a self-relative descriptor; every offset and size is
// checked against the bytes before it is used.
class DescriptorBytes {
public:
    // A null pointer counts as length zero, so has() refuses any read of one byte or more.
    DescriptorBytes(void const* data, std::uint32_t length)
        : mpBytes(static_cast<unsigned char const*>(data)), muiLength(data == nullptr ? 0 : length)
    {
    }

    // Compares by subtraction, after at is known to lie within the length, because at + size could
    // wrap: 0xFFFFFFFC + 8 is 4 in 32 bits and would pass. With 100 bytes, 8 at offset 96 are
    // refused since only 4 remain.
    bool has(std::uint32_t at, std::uint32_t size) const { return at <= muiLength && muiLength - at >= size; }
    // This and the two readers below do not check bounds themselves; call has() for the range
    // first.
    std::uint16_t le16(std::uint32_t at) const
    {
        return static_cast<std::uint16_t>(mpBytes[at] | (mpBytes[at + 1] << 8));
    }
    std::uint32_t le32(std::uint32_t at) const
    {
        // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into
        // the sign bit of an int.
        return static_cast<std::uint32_t>(mpBytes[at]) | (static_cast<std::uint32_t>(mpBytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(mpBytes[at + 2]) << 16) |
               (static_cast<std::uint32_t>(mpBytes[at + 3]) << 24);
    }
    std::uint8_t byte(std::uint32_t at) const { return mpBytes[at]; }

    // The text of the identifier at `at`, which must end within `end`.
    bool sid(std::uint32_t at, std::uint32_t end, QString& text) const
    {
        // Both bounds are checked before end - at is computed, as these are unsigned values. The
        // identifier may be shorter than the range, so used is not compared with it: for an owner
        // or group the range runs to the end of the whole descriptor.
        if (end > muiLength || at > end)
            return false;
        Quarn::Platform::SecurityId parsed;
        int used = 0;
        if (!sidFromBinary(mpBytes + at, static_cast<int>(end - at), parsed, used))
            return false;
        text = sidAlias(Quarn::Platform::sidToText(parsed));
        return true;
    }

private:
    static QString sidAlias(QString const& text)
    {
        static std::pair<char const*, char const*> const ALIASES[] = {
            {"S-1-1-0", "WD"},      {"S-1-3-0", "CO"},      {"S-1-3-1", "CG"},      {"S-1-5-11", "AU"},
            {"S-1-5-18", "SY"},     {"S-1-5-19", "LS"},     {"S-1-5-20", "NS"},     {"S-1-5-32-544", "BA"},
            {"S-1-5-32-545", "BU"}, {"S-1-5-32-546", "BG"}, {"S-1-5-32-547", "PU"},
        };
        // The whole text must match; an identifier that is not in the table keeps its numeric
        // form.
        for (auto const& alias : ALIASES) {
            if (text == QLatin1String(alias.first))
                return QString::fromLatin1(alias.second);
        }
        return text;
    }

    unsigned char const* mpBytes;
    std::uint32_t muiLength;
};

QString aceRights(std::uint32_t mask)
{
    static std::pair<std::uint32_t, char const*> const NAMES[] = {
        {0x001F01FF, "FA"}, {0x00120089, "FR"}, {0x00120116, "FW"}, {0x001200A0, "FX"},
        {0x10000000, "GA"}, {0x80000000, "GR"}, {0x40000000, "GW"}, {0x20000000, "GX"},
    };
    // A name is given only for an exact match. Read and write together, 0x0012019F, equals no
    // single entry and becomes "0x12019f".
    for (auto const& name : NAMES) {
        if (mask == name.first)
            return QString::fromLatin1(name.second);
    }
    return QStringLiteral("0x") + QString::number(mask, 16);
}

QString aceFlags(std::uint8_t flags)
{
    static std::pair<std::uint8_t, char const*> const NAMES[] = {
        {0x01, "OI"}, {0x02, "CI"}, {0x04, "NP"}, {0x08, "IO"}, {0x10, "ID"}, {0x40, "SA"}, {0x80, "FA"},
    };
    QString text;
    // Names are joined in table order without a delimiter, so 0x03 gives "OICI" and 0x13 gives
    // "OICIID".
    for (auto const& name : NAMES) {
        if ((flags & name.first) != 0)
            text += QLatin1String(name.second);
    }
    return text;
}

// The "D:" or "S:" part: the control's flags for that list, then its
// entries. Entries of a kind without a text form make the whole fail.
bool aclText(DescriptorBytes const& bytes, std::uint32_t offset, std::uint16_t control, bool dacl, QString& text)
{
    constexpr std::uint16_t DACL_AUTO_INHERIT_REQ = 0x0100, SACL_AUTO_INHERIT_REQ = 0x0200;
    constexpr std::uint16_t DACL_AUTO_INHERITED = 0x0400, SACL_AUTO_INHERITED = 0x0800;
    constexpr std::uint16_t DACL_PROTECTED = 0x1000, SACL_PROTECTED = 0x2000;
    // Assigning here drops what the caller's string held, which lets sddl() reuse one string for
    // each part. After a failure it may hold half a list. A control of 0x1400 gives "D:PAI" for
    // the DACL.
    text = QLatin1String(dacl ? "D:" : "S:");
    if ((control & (dacl ? DACL_PROTECTED : SACL_PROTECTED)) != 0)
        text += QLatin1Char('P');
    if ((control & (dacl ? DACL_AUTO_INHERIT_REQ : SACL_AUTO_INHERIT_REQ)) != 0)
        text += QLatin1String("AR");
    if ((control & (dacl ? DACL_AUTO_INHERITED : SACL_AUTO_INHERITED)) != 0)
        text += QLatin1String("AI");
    if (offset == 0) {
        // A list present but null: no access control at all.
        text += QLatin1String("NO_ACCESS_CONTROL");
        return true;
    }
    if (!bytes.has(offset, ACL_HEADER_SIZE))
        return false;
    // The size includes the 8-byte list header. Once has() accepts offset and size, their sum is
    // within the descriptor and cannot wrap.
    std::uint32_t const size = bytes.le16(offset + 2);
    std::uint32_t const count = bytes.le16(offset + 4);
    if (size < ACL_HEADER_SIZE || !bytes.has(offset, size))
        return false;
    std::uint32_t const end = offset + size;
    std::uint32_t position = offset + ACL_HEADER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i) {
        // position never passes end, because each step is an entry size already checked against
        // what remains, so the unsigned difference is valid. The count alone is not relied on: a
        // count larger than the entries that fit fails here.
        if (end - position < ACE_HEADER_SIZE)
            return false;
        std::uint8_t const type = bytes.byte(position);
        std::uint32_t const aceSize = bytes.le16(position + 2);
        // Refusing sizes below the entry header also keeps position moving forward.
        if (aceSize < ACE_HEADER_SIZE || end - position < aceSize)
            return false;
        char const* kind = nullptr;
        switch (type) {
        case 0:
            kind = "A";
            break;
        case 1:
            kind = "D";
            break;
        case 2:
            kind = "AU";
            break;
        case 3:
            kind = "AL";
            break;
        default:
            return false;
        }
        QString trustee;
        // The identifier is bounded by its own entry, not by the list, so it cannot run into the
        // next entry.
        if (!bytes.sid(position + ACE_HEADER_SIZE, position + aceSize, trustee))
            return false;
        // The two empty fields between the rights and the trustee are those for object types,
        // which the accepted entry kinds do not have. Type 0 with flags 0x03, mask 0x001F01FF and
        // S-1-1-0 gives "(A;OICI;FA;;;WD)".
        text += QLatin1Char('(') + QLatin1String(kind) + QLatin1Char(';') + aceFlags(bytes.byte(position + 1)) +
                QLatin1Char(';') + aceRights(bytes.le32(position + 4)) + QLatin1String(";;;") + trustee +
                QLatin1Char(')');
        position += aceSize;
    }
    return true;
}

} // namespace

SecurityDescriptor::SecurityDescriptor()
{
}

// The identifier is not checked here; a bad one makes selfRelative() fail later for the whole
// descriptor.
void SecurityDescriptor::addAllowed(QByteArray const& sid, std::uint32_t mask, std::uint8_t flags)
{
    mtAces.append(AceS{sid, mask, flags});
}

// Works in two passes: the first checks the identifiers and adds up the sizes, the second writes
// into a buffer of exactly that size. An owner or group that was not set is allowed, but an entry
// must have a valid identifier. out is filled only at the end, so it stays empty on failure.
bool SecurityDescriptor::selfRelative(QByteArray& out) const
{
    out.clear();
    if ((!mqOwner.isEmpty() && !isSid(mqOwner)) || (!mqGroup.isEmpty() && !isSid(mqGroup)))
        return false;
    int used = ACL_HEADER_SIZE;
    for (AceS const& ace : mtAces) {
        if (!isSid(ace.mqSid))
            return false;
        // One entry with a 12-byte identifier makes the list 8 + 8 + 12 = 28 bytes.
        used += ACE_HEADER_SIZE + static_cast<int>(ace.mqSid.size());
    }
    int const aclSize = used;
    // A larger size would be cut to 16 bits by putU16(). The limit also keeps each entry's size
    // and the entry count within their 16-bit fields.
    if (aclSize > ACL_SIZE_LIMIT)
        return false;

    // Offset 0 means absent, while the DACL is written even with no entries. With a 16-byte owner
    // and a 16-byte group, the owner is at 20, the group at 36 and the DACL at 52; without the
    // group, the DACL moves to 36.
    int const ownerOffset = mqOwner.isEmpty() ? 0 : HEADER_SIZE;
    int const groupOffset = mqGroup.isEmpty() ? 0 : HEADER_SIZE + static_cast<int>(mqOwner.size());
    int const daclOffset = HEADER_SIZE + static_cast<int>(mqOwner.size() + mqGroup.size());
    // Zero filling also sets the reserved bytes of the list header, which are not written below.
    QByteArray bytes(daclOffset + aclSize, '\0');
    bytes[0] = 1;
    bytes[1] = static_cast<char>(muiSpecialBits);
    // For mode 04755 the special bits are 4 and the control is 0xC004; without special bits it is
    // 0x8004.
    putU16(bytes, 2,
           CONTROL_DACL_PRESENT | CONTROL_SELF_RELATIVE | (muiSpecialBits != 0 ? CONTROL_RM_CONTROL_VALID : 0u));
    putU32(bytes, 4, static_cast<std::uint32_t>(ownerOffset));
    putU32(bytes, 8, static_cast<std::uint32_t>(groupOffset));
    putU32(bytes, 12, 0);
    putU32(bytes, 16, static_cast<std::uint32_t>(daclOffset));
    // Replaces as many bytes as it inserts, so the array keeps its length and the computed offsets
    // stay right. An empty owner or group replaces nothing.
    bytes.replace(HEADER_SIZE, mqOwner.size(), mqOwner);
    bytes.replace(HEADER_SIZE + mqOwner.size(), mqGroup.size(), mqGroup);

    bytes[daclOffset] = static_cast<char>(ACL_REVISION);
    putU16(bytes, daclOffset + 2, static_cast<unsigned>(aclSize));
    putU16(bytes, daclOffset + 4, static_cast<unsigned>(mtAces.size()));
    int position = daclOffset + ACL_HEADER_SIZE;
    for (AceS const& ace : mtAces) {
        // Must stay the same sum as in the sizing pass, or the entries would no longer fill the
        // declared list exactly.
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

// The mode gives the starting permissions and ACL entries override them. This matters for the
// owning group: on a file with an ACL mask, the group digit of the mode shows the mask, and the
// group's real permissions are in its own entry.
bool SecurityDescriptor::fromOwnership(unsigned uid, unsigned gid, unsigned mode, QList<PosixAclEntryS> const& acl,
                                       QByteArray& out)
{
    unsigned ownerPermissions = (mode >> 6) & 7u;
    unsigned groupPermissions = (mode >> 3) & 7u;
    unsigned otherPermissions = mode & 7u;
    // All bits set means no limit when the ACL has no mask entry.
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
    // The mask limits the owning group, named groups and named users, but not the owner or
    // everyone: group permissions 7 under mask 5 grant 5.
    builder.addAllowed(group, rights(groupPermissions & mask, false));
    for (PosixAclEntryS const& entry : groups)
        builder.addAllowed(sidToBinary(Quarn::Platform::sidForGroup(entry.muiId)), rights(entry.muiPermissions & mask, false));
    builder.addAllowed(sidToBinary(Quarn::Platform::sidEveryone()), rights(otherPermissions, false));
    for (PosixAclEntryS const& entry : users)
        builder.addAllowed(sidToBinary(Quarn::Platform::sidForUser(entry.muiId)), rights(entry.muiPermissions & mask, false));
    builder.addAllowed(owner, rights(ownerPermissions, true));
    // One identifier that is not valid fails the whole conversion and leaves out empty, rather
    // than giving a descriptor that lacks an entry.
    return builder.selfRelative(out);
}

// Gives the identifier's bytes as a copy, so owner outlives the descriptor buffer. It is cleared
// first and stays empty when the result is false.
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
    // Five count words give 8 + 20 = 28 bytes. The count comes from a single byte, so this cannot
    // overflow even before the limit of 15 is applied.
    std::uint32_t const size = 8 + 4 * count;
    if (bytes[offset] != 1 || count > 15 || length - offset < size)
        return false;
    owner = QByteArray(reinterpret_cast<char const*>(bytes + offset), static_cast<int>(size));
    return true;
}

// The text is collected in a local string and handed over only once all parts have been read, so a
// fault in the last part leaves text empty rather than partly filled.
bool SecurityDescriptor::sddl(void const* descriptor, std::uint32_t length, QString& text)
{
    text.clear();
    constexpr std::uint16_t CONTROL_SACL_PRESENT = 0x0010;
    DescriptorBytes const bytes(descriptor, length);
    if (!bytes.has(0, HEADER_SIZE) || bytes.byte(0) != 1 || (bytes.le16(2) & CONTROL_SELF_RELATIVE) == 0)
        return false;
    std::uint16_t const control = bytes.le16(2);
    QString out;
    QString part;
    std::uint32_t const owner = bytes.le32(4);
    std::uint32_t const group = bytes.le32(8);
    // Zero means the part is absent and is left out; any other offset below 20 would point into
    // the header and is refused.
    if (owner != 0) {
        if (owner < HEADER_SIZE || !bytes.sid(owner, length, part))
            return false;
        out += QLatin1String("O:") + part;
    }
    if (group != 0) {
        if (group < HEADER_SIZE || !bytes.sid(group, length, part))
            return false;
        out += QLatin1String("G:") + part;
    }
    // The control bit decides whether the part appears at all. With the bit set and offset 0 the
    // list is null, which aclText() writes out, and that differs from leaving the part away.
    if ((control & CONTROL_DACL_PRESENT) != 0) {
        std::uint32_t const dacl = bytes.le32(16);
        if ((dacl != 0 && dacl < HEADER_SIZE) || !aclText(bytes, dacl, control, true, part))
            return false;
        out += part;
    }
    // The SACL's offset comes before the DACL's in the header, at 12 against 16, but its text
    // comes last.
    if ((control & CONTROL_SACL_PRESENT) != 0) {
        std::uint32_t const sacl = bytes.le32(12);
        if ((sacl != 0 && sacl < HEADER_SIZE) || !aclText(bytes, sacl, control, false, part))
            return false;
        out += part;
    }
    text = out;
    return true;
}
