/*
 * Turns a decoded record into two lines of text, and security identifiers and descriptors into
 * their standard strings. logRecordWriteText drives the record side: it builds the header line
 * first, because the item line that follows copies it in from the record's own buffer. Create and
 * set-security items call the two public security functions on the way; these check the bytes as
 * they walk them and leave an empty text on failure. Output goes through put for a line formatted
 * in one go, or through TextOut for text built piece by piece. There is no shared state, so calls
 * with different records and buffers do not disturb each other.
 */
#include "filtertools/logrecord.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The text form of a record: a header line and an item line per kind, and
// the text forms of the security data that records carry (identifiers in
// their standard form, descriptors in the security descriptor definition
// language). Everything is written into the caller's fixed buffers and cut
// at their bounds; nothing here allocates.

namespace {

// ---- Bounded text -----------------------------------------------------------

// Appends to a fixed buffer, always NUL-terminated; what does not fit is cut.
struct TextOut {
    // The buffer belongs to the caller and must outlive this object.
    char* text;
    unsigned size;
    // Characters written so far, without the NUL. With a non-zero size it stays at or below size -
    // 1, which the subtraction in append relies on. Creating a TextOut writes nothing, so whoever
    // makes one over a fresh buffer sets the first byte to 0 if it may be read before an append.
    unsigned used;

    void append(char const* value, unsigned length)
    {
        // With size 0 the subtraction below would wrap to a huge room and the copy would run past
        // the buffer.
        if (size == 0)
            return;
        // One byte is kept back for the NUL. With size 8 and used 5 the room is 2, so appending
        // "abcd" stores "ab", and from then on the room is 0 and further appends change nothing.
        unsigned const room = size - 1 - used;
        unsigned const n = length < room ? length : room;
        std::memcpy(text + used, value, n);
        used += n;
        text[used] = 0;
    }

    void append(char const* value) { append(value, static_cast<unsigned>(std::strlen(value))); }

    // The attribute counts the hidden object pointer as argument 1, so the pattern is argument 2
    // and the values start at 3. The compiler then checks every call's values against its pattern.
    __attribute__((format(printf, 2, 3))) void format(char const* pattern, ...)
    {
        // Each call may produce at most 63 characters; a longer piece is cut even when the target
        // has room. The longest fixed form used here is a GUID with 36 characters. Strings of
        // unknown length belong in append instead.
        char piece[64];
        va_list arguments;
        va_start(arguments, pattern);
        int const n = std::vsnprintf(piece, sizeof piece, pattern, arguments);
        va_end(arguments);
        // vsnprintf answers the length it wanted to write, which can exceed what piece holds, so
        // the count is clamped before it is used as a copy length. A negative answer means a
        // formatting error and adds nothing.
        if (n > 0)
            append(piece, static_cast<unsigned>(n) < sizeof piece ? static_cast<unsigned>(n) : sizeof piece - 1);
    }
};

// Writes a line into a buffer of `size` bytes; a longer line is cut there.
__attribute__((format(printf, 3, 4))) int put(char* out, unsigned size, char const* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    // The result is the length of the uncut line and can be larger than size. A caller that wants
    // to continue the line must clamp it first, as the Windows symlink case does.
    int const n = std::vsnprintf(out, size, pattern, arguments);
    va_end(arguments);
    return n;
}

inline std::uint32_t load32(unsigned char const* at)
{
    std::uint32_t value;
    // Copying allows any alignment, which matters because identifiers and entries can start at any
    // byte of a record. The bytes are taken in the machine's own order, so the little-endian
    // fields read correctly on a little-endian machine.
    std::memcpy(&value, at, 4);
    return value;
}

// Puts the low byte first whatever the machine's order: the bytes 34 12 (hex) give 0x1234.
inline unsigned load16(unsigned char const* at) { return static_cast<unsigned>(at[0]) | (unsigned(at[1]) << 8); }

// ---- Security identifiers ---------------------------------------------------

constexpr unsigned SID_HEADER_SIZE = 8;
// With 15 sub-authorities an identifier is at its longest: 8 + 4 * 15 = 68 bytes.
constexpr unsigned SID_SUB_AUTHORITIES_MAX = 15;

// The length of the identifier at the start of `bytes`, or 0 when none fits.
unsigned sidLength(unsigned char const* bytes, std::uint64_t available)
{
    // The size test comes first so that the revision in byte 0 and the count in byte 1 are read
    // only when they are there. Revision 1 is the only one accepted.
    if (available < SID_HEADER_SIZE || bytes[0] != 1 || bytes[1] > SID_SUB_AUTHORITIES_MAX)
        return 0;
    // The count in byte 1 decides the length. S-1-22-1-1000 has two sub-authorities, 1 and 1000,
    // so it takes 8 + 4 * 2 = 16 bytes. Bytes beyond that are left to the caller.
    unsigned const length = SID_HEADER_SIZE + 4u * bytes[1];
    return length <= available ? length : 0;
}

// Does no checks of its own: it reads as many sub-authorities as byte 1 claims, so the bytes must
// have passed sidLength first.
void writeSid(TextOut& out, unsigned char const* sid)
{
    std::uint64_t authority = 0;
    // The authority is six bytes with the highest first, unlike the little-endian sub-authorities
    // after it. The bytes 0 0 0 0 0 22 give 22.
    for (unsigned i = 2; i < SID_HEADER_SIZE; ++i)
        authority = (authority << 8) | sid[i];
    // An authority that fits 32 bits is written in decimal, a larger one as twelve hex digits. 2
    // to the power of 32 becomes "S-1-0x000100000000".
    if (authority >> 32 != 0)
        out.format("S-%u-0x%012llX", sid[0], static_cast<unsigned long long>(authority));
    else
        out.format("S-%u-%llu", sid[0], static_cast<unsigned long long>(authority));
    for (unsigned i = 0; i < sid[1]; ++i)
        out.format("-%u", load32(sid + SID_HEADER_SIZE + 4 * i));
}

// The two-letter names of well-known identifiers, as the definition language
// writes them instead of the number.
struct SidAlias {
    // Must be spelled exactly as writeSid writes the identifier, since the lookup compares text
    // and not bytes.
    char const* text;
    char const* alias;
};

constexpr SidAlias SID_ALIASES[] = {
    {"S-1-1-0", "WD"},          {"S-1-3-0", "CO"},          {"S-1-3-1", "CG"},          {"S-1-3-4", "OW"},
    {"S-1-5-2", "NU"},          {"S-1-5-4", "IU"},          {"S-1-5-6", "SU"},          {"S-1-5-7", "AN"},
    {"S-1-5-9", "ED"},          {"S-1-5-10", "PS"},         {"S-1-5-11", "AU"},         {"S-1-5-12", "RC"},
    {"S-1-5-18", "SY"},         {"S-1-5-19", "LS"},         {"S-1-5-20", "NS"},         {"S-1-5-32-544", "BA"},
    {"S-1-5-32-545", "BU"},     {"S-1-5-32-546", "BG"},     {"S-1-5-32-547", "PU"},     {"S-1-5-32-548", "AO"},
    {"S-1-5-32-549", "SO"},     {"S-1-5-32-550", "PO"},     {"S-1-5-32-551", "BO"},     {"S-1-5-32-552", "RE"},
    {"S-1-5-32-554", "RU"},     {"S-1-5-32-555", "RD"},     {"S-1-5-32-556", "NO"},     {"S-1-16-4096", "LW"},
    {"S-1-16-8192", "ME"},      {"S-1-16-12288", "HI"},     {"S-1-16-16384", "SI"},
};

// An identifier inside a descriptor: its alias when it has one.
void writeSidOrAlias(TextOut& out, unsigned char const* sid)
{
    // Large enough for any identifier that passed sidLength: at most 18 characters up to the
    // authority, plus 15 sub-authorities of at most 11 characters with their dash, makes 183. The
    // text compared below is therefore never a cut one.
    char buffer[256];
    TextOut text{buffer, sizeof buffer, 0};
    buffer[0] = 0;
    writeSid(text, sid);
    // The whole text must match, so S-1-5-32-544 becomes "BA", while S-1-5-32-5440 matches nothing
    // and is written in full.
    for (SidAlias const& alias : SID_ALIASES) {
        if (std::strcmp(alias.text, buffer) == 0) {
            out.append(alias.alias);
            return;
        }
    }
    out.append(buffer, text.used);
}

// ---- Security descriptors ---------------------------------------------------

constexpr unsigned DESCRIPTOR_HEADER_SIZE = 20;
// The access list header holds the revision in byte 0, the list's whole size at byte 2 and the
// number of entries at byte 4; the entries follow directly.
constexpr unsigned ACL_HEADER_SIZE = 8;
// These are bits of the 16-bit control word at byte 2 of the descriptor. The present bits decide
// whether a list is written at all, and the others only add letters in front of its entries.
constexpr unsigned CONTROL_DACL_PRESENT = 0x0004;
constexpr unsigned CONTROL_SACL_PRESENT = 0x0010;
constexpr unsigned CONTROL_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr unsigned CONTROL_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr unsigned CONTROL_DACL_AUTO_INHERITED = 0x0400;
constexpr unsigned CONTROL_SACL_AUTO_INHERITED = 0x0800;
constexpr unsigned CONTROL_DACL_PROTECTED = 0x1000;
constexpr unsigned CONTROL_SACL_PROTECTED = 0x2000;
constexpr unsigned CONTROL_SELF_RELATIVE = 0x8000;

// Pairs a number with its letters. Entry types and whole rights are looked up by equality, flags
// and single rights by bit, and for those two the order of the table is the order of the letters
// in the text.
struct Name {
    std::uint32_t value;
    char const* text;
};

// Entry types with the layout mask, identifier; and the object forms with a
// flags word and up to two GUIDs before the identifier.
constexpr Name ACE_TYPES[] = {
    {0x00, "A"}, {0x01, "D"}, {0x02, "AU"}, {0x03, "AL"}, {0x05, "OA"}, {0x06, "OD"}, {0x07, "OU"}, {0x08, "OL"},
    {0x11, "ML"},
};

// The letters are run together without a separator: flags 0x03 give "OICI".
constexpr Name ACE_FLAGS[] = {
    {0x01, "OI"}, {0x02, "CI"}, {0x04, "NP"}, {0x08, "IO"}, {0x10, "ID"}, {0x40, "SA"}, {0x80, "FA"},
};

// Masks that have a name of their own, then the single rights, lowest first.
constexpr Name WHOLE_RIGHTS[] = {
    {0x1F01FF, "FA"}, {0x120089, "FR"}, {0x120116, "FW"}, {0x1200A0, "FX"},
    {0xF003F, "KA"},  {0x20019, "KR"},  {0x20006, "KW"},
};

constexpr Name SINGLE_RIGHTS[] = {
    {0x1, "CC"},        {0x2, "DC"},        {0x4, "LC"},        {0x8, "SW"},        {0x10, "RP"},
    {0x20, "WP"},       {0x40, "DT"},       {0x80, "LO"},       {0x100, "CR"},      {0x10000, "SD"},
    {0x20000, "RC"},    {0x40000, "WD"},    {0x80000, "WO"},    {0x10000000, "GA"}, {0x20000000, "GX"},
    {0x40000000, "GW"}, {0x80000000, "GR"},
};

constexpr unsigned ACE_OBJECT_TYPE_PRESENT = 0x1;
constexpr unsigned ACE_INHERITED_OBJECT_TYPE_PRESENT = 0x2;
constexpr unsigned GUID_SIZE = 16;

// Tries three forms in turn: one name for the complete mask, a run of letter pairs when each set
// bit has a name, and otherwise the mask as one hex number.
void writeRights(TextOut& out, std::uint32_t mask)
{
    // The complete names have to be tried first. 0x1F01FF is "FA", but it contains the bit
    // 0x100000, which has no letters of its own, so it would otherwise end up as a hex number.
    for (Name const& name : WHOLE_RIGHTS) {
        if (name.value == mask) {
            out.append(name.text);
            return;
        }
    }
    std::uint32_t named = 0;
    for (Name const& name : SINGLE_RIGHTS)
        named |= name.value;
    // Letters and hex are not mixed. 0x30000 becomes "SDRC", while 0x1F01FE, which has no complete
    // name and an unnamed bit, becomes "0x1f01fe".
    if ((mask & ~named) != 0) {
        out.format("0x%x", mask);
        return;
    }
    for (Name const& name : SINGLE_RIGHTS) {
        if ((mask & name.value) != 0)
            out.append(name.text);
    }
}

void writeGuid(TextOut& out, unsigned char const* guid)
{
    // The first three fields are little-endian numbers and the last eight bytes are written in the
    // order they are stored. A GUID that begins with the bytes 33 22 11 00 (hex) therefore starts
    // with "00112233".
    out.format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", load32(guid), load16(guid + 4), load16(guid + 6),
               guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

// One entry; false when it is not one this language can write.
bool writeAce(TextOut& out, unsigned char const* ace, unsigned size)
{
    char const* type = nullptr;
    // Byte 0 can be read without a size test because writeAcl only passes entries of at least 4
    // bytes that lie inside the list.
    for (Name const& name : ACE_TYPES) {
        if (name.value == ace[0])
            type = name.text;
    }
    // Eight bytes are the entry header (type, flags, size) and the access mask, which each type in
    // the table has.
    if (type == nullptr || size < 8)
        return false;
    // Types 0x05 to 0x08 are the object forms. In the other accepted types the identifier follows
    // the mask directly.
    bool const object = ace[0] >= 0x05 && ace[0] <= 0x08;
    std::uint32_t const mask = load32(ace + 4);
    // Runs along the optional parts until it stands at the identifier. In an object entry that is
    // byte 12 without GUIDs, 28 with one and 44 with both.
    unsigned position = 8;
    unsigned char const* objectType = nullptr;
    unsigned char const* inheritedType = nullptr;
    if (object) {
        if (size < position + 4)
            return false;
        std::uint32_t const flags = load32(ace + position);
        position += 4;
        if ((flags & ACE_OBJECT_TYPE_PRESENT) != 0) {
            if (size < position + GUID_SIZE)
                return false;
            objectType = ace + position;
            position += GUID_SIZE;
        }
        // When the first GUID is absent the second one takes its place, so its position depends on
        // the step before and the two tests cannot change places.
        if ((flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) {
            if (size < position + GUID_SIZE)
                return false;
            inheritedType = ace + position;
            position += GUID_SIZE;
        }
    }
    unsigned char const* sid = ace + position;
    // The size tests above keep position at or below size, so the subtraction cannot wrap. The
    // identifier has to end within its own entry, not merely within the list.
    if (sidLength(sid, size - position) == 0)
        return false;

    // Nothing of the entry is written until all its parts have been checked. The six fields are
    // type, flags, rights, object GUID, inherited object GUID and identifier. An absent GUID still
    // leaves its semicolon, which is why a plain entry reads "(A;;FA;;;WD)".
    out.append("(");
    out.append(type);
    out.append(";");
    for (Name const& flag : ACE_FLAGS) {
        if ((ace[1] & flag.value) != 0)
            out.append(flag.text);
    }
    out.append(";");
    writeRights(out, mask);
    out.append(";");
    if (objectType != nullptr)
        writeGuid(out, objectType);
    out.append(";");
    if (inheritedType != nullptr)
        writeGuid(out, inheritedType);
    out.append(";");
    writeSidOrAlias(out, sid);
    out.append(")");
    return true;
}

// An access list at `offset` of the descriptor; false when it does not fit
// the descriptor or holds an entry that cannot be written.
bool writeAcl(TextOut& out, unsigned char const* descriptor, std::uint64_t length, std::uint32_t offset)
{
    // The sum is made in 64 bits because offset comes from the record: 0xFFFFFFFC + 8 would wrap
    // to 4 in 32 bits and pass the test. An offset below 20 would point into the descriptor's own
    // header.
    if (offset < DESCRIPTOR_HEADER_SIZE || std::uint64_t(offset) + ACL_HEADER_SIZE > length)
        return false;
    unsigned char const* acl = descriptor + offset;
    unsigned const revision = acl[0];
    unsigned const aclSize = load16(acl + 2);
    unsigned const count = load16(acl + 4);
    // Entries are then checked against aclSize alone, which is enough because the list itself is
    // shown here to end within the descriptor.
    if ((revision != 2 && revision != 4) || aclSize < ACL_HEADER_SIZE || std::uint64_t(offset) + aclSize > length)
        return false;
    unsigned position = ACL_HEADER_SIZE;
    // The entry count is not trusted to match the size; each round checks that another entry fits.
    // A count of 0 writes no entries and succeeds, so an empty list leaves just its prefix, such
    // as "D:".
    for (unsigned i = 0; i < count; ++i) {
        if (position + 4 > aclSize)
            return false;
        unsigned const aceSize = load16(acl + position + 2);
        // The size includes the 4 header bytes that hold it. A size of 0 would leave position
        // where it is and read the same entry again.
        if (aceSize < 4 || position + aceSize > aclSize)
            return false;
        if (!writeAce(out, acl + position, aceSize))
            return false;
        position += aceSize;
    }
    return true;
}

// An owner or group identifier at `offset`; 0 means none.
bool sidAt(unsigned char const* descriptor, std::uint64_t length, std::uint32_t offset, unsigned char const** sid)
{
    *sid = nullptr;
    // No owner or group is a valid state: the call succeeds with a null pointer, and the caller
    // leaves out the "O:" or "G:" part.
    if (offset == 0)
        return true;
    // The test against length also keeps the subtraction below from wrapping.
    if (offset < DESCRIPTOR_HEADER_SIZE || offset >= length)
        return false;
    if (sidLength(descriptor + offset, length - offset) == 0)
        return false;
    *sid = descriptor + offset;
    return true;
}

bool writeDescriptor(TextOut& out, unsigned char const* descriptor, std::uint64_t length)
{
    if (length < DESCRIPTOR_HEADER_SIZE || descriptor[0] != 1)
        return false;
    unsigned const control = load16(descriptor + 2);
    // Only in the self-relative form are the four header words offsets from the descriptor's
    // start, which is how they are used from here on.
    if ((control & CONTROL_SELF_RELATIVE) == 0)
        return false;
    unsigned char const* owner = nullptr;
    unsigned char const* group = nullptr;
    // Both identifiers are checked before any text is written. The access lists are checked while
    // they are written, so a failure there leaves a part of the text in out for the caller to
    // discard.
    if (!sidAt(descriptor, length, load32(descriptor + 4), &owner) ||
        !sidAt(descriptor, length, load32(descriptor + 8), &group))
        return false;
    // The system list's offset is stored before the discretionary one's, although the text names
    // them the other way round, "D:" before "S:".
    std::uint32_t const saclOffset = load32(descriptor + 12);
    std::uint32_t const daclOffset = load32(descriptor + 16);
    if (owner != nullptr) {
        out.append("O:");
        writeSidOrAlias(out, owner);
    }
    if (group != nullptr) {
        out.append("G:");
        writeSidOrAlias(out, group);
    }
    // Without this bit the part is left out and the offset is not looked at.
    if ((control & CONTROL_DACL_PRESENT) != 0) {
        out.append("D:");
        if ((control & CONTROL_DACL_PROTECTED) != 0)
            out.append("P");
        if ((control & CONTROL_DACL_AUTO_INHERIT_REQ) != 0)
            out.append("AR");
        if ((control & CONTROL_DACL_AUTO_INHERITED) != 0)
            out.append("AI");
        // A list that is marked present but has no offset is a null list, which grants everyone
        // access. An empty list grants nobody access, so the two need different texts:
        // "D:NO_ACCESS_CONTROL" and "D:".
        if (daclOffset == 0)
            out.append("NO_ACCESS_CONTROL");
        else if (!writeAcl(out, descriptor, length, daclOffset))
            return false;
    }
    if ((control & CONTROL_SACL_PRESENT) != 0) {
        out.append("S:");
        if ((control & CONTROL_SACL_PROTECTED) != 0)
            out.append("P");
        if ((control & CONTROL_SACL_AUTO_INHERIT_REQ) != 0)
            out.append("AR");
        if ((control & CONTROL_SACL_AUTO_INHERITED) != 0)
            out.append("AI");
        if (saclOffset == 0)
            out.append("NO_ACCESS_CONTROL");
        else if (!writeAcl(out, descriptor, length, saclOffset))
            return false;
    }
    return true;
}

// ---- Record lines -----------------------------------------------------------

inline char const* text(char const* value) { return value != nullptr ? value : ""; }
// Gives the signed reading that %d expects: 0xFFFFFFFF is shown as -1.
inline int asInt(std::uint32_t value) { return static_cast<int>(value); }
inline long long asLong(std::uint64_t value) { return static_cast<long long>(value); }
// The three helpers split seconds into a time of day and drop the date. 90061 is one day, one
// hour, one minute and one second and shows as 01:01:01.
inline int hourOf(std::uint32_t time) { return static_cast<int>(time / 3600 % 24); }
inline int minuteOf(std::uint32_t time) { return static_cast<int>(time / 60 % 60); }
inline int secondOf(std::uint32_t time) { return static_cast<int>(time % 60); }

void writeHeaderLine(LogRecord const& record)
{
    char rules[512];
    TextOut list{rules, sizeof rules, 0};
    rules[0] = 0;
    // Rule ids are 4 bytes each and length counts bytes. A missing array counts as no rules,
    // whatever the length says.
    unsigned const count = record.rules.data != nullptr ? record.rules.length / 4 : 0;
    if (count == 0)
        list.append("None");
    // Stops as soon as the list is full, so a record with a very large number of ids costs no more
    // than the 511 characters that fit. Ids 7 and 12 give "0007, 0012".
    for (unsigned i = 0; i < count && list.used < sizeof rules - 1; ++i)
        list.format("%s%04d", i == 0 ? "" : ", ",
                    asInt(load32(reinterpret_cast<unsigned char const*>(record.rules.data) + 4 * i)));
    // The line holds 255 characters, fewer than the rule list can, so a long list pushes the later
    // fields out. The 64-bit sequence is printed as two halves of eight hex digits each.
    put(record.headerText, LOG_HEADER_TEXT_SIZE,
                  "SEQ:0x%08x%08x RULESET:%d RULES=%s PKT:%2d FLAGS:0x%04x PROC:'%-9s' TIME:%02d:%02d:%02d",
                  static_cast<unsigned>(record.sequence >> 32), static_cast<unsigned>(record.sequence),
                  asInt(record.ruleSet), rules, asInt(record.packetType), record.flags, text(record.processName),
                  hourOf(record.time), minuteOf(record.time), secondOf(record.time));
}

// The reparse data of a symbolic link: up to its first 16 bytes, each as a
// signed byte, in groups of four; only the bytes the buffer holds.
void writeLinkBytes(TextOut& out, LogBuffer const& buffer)
{
    // A missing buffer or a length of 0 leaves only the closing newline.
    unsigned const count = buffer.data == nullptr ? 0 : (buffer.length < 16 ? buffer.length : 16);
    for (unsigned i = 0; i < count; ++i) {
        // Two spaces stand before bytes 4 and 12 and three before byte 8, which splits the sixteen
        // bytes into two halves of two groups each.
        char const* separator = i == 0 ? "" : (i == 8 ? "   " : (i % 4 == 0 ? "  " : " "));
        // The sign is extended to 32 bits before printing: the byte 7f shows as "7f", but 80 shows
        // as "ffffff80".
        out.format("%s%x", separator, static_cast<unsigned>(static_cast<int>(static_cast<signed char>(buffer.data[i]))));
    }
    out.append("\n");
}

// Expects the header line to be finished and both buffers to be attached. The item is a union, so
// each case must read the member that belongs to its packetType; another member would take numbers
// for string addresses. Strings go through text() because a slot may be null.
void writeItemLine(LogRecord const& record)
{
    char* const line = record.itemText;
    unsigned const size = LOG_ITEM_TEXT_SIZE;
    char const* const h = record.headerText;
    long long const shc = asLong(record.shc);
    LogItem const& item = record.item;
    // The %-8s at the start of each line pads short names and does not cut long ones: "CLOSE" gets
    // three spaces before the colons, "POSIX CREATE" gets none.
    switch (record.packetType) {
    case ePacketLogHeader:
        put(line, size, "%-8s:: %s SHC:%lld %d.%d  '%s'", "HEADER", h, shc, asInt(item.header.major),
                      asInt(item.header.minor), text(item.header.title));
        break;
    // The message's data buffer is not shown, only its text.
    case ePacketLogMsg:
        put(line, size, "%-8s:: %s SHC:%lld TYPE:%d LEVEL:%d MSG:'%s'", "LOGMSG", h, shc,
                      asInt(item.msg.type), asInt(item.msg.level), text(item.msg.text));
        break;
    case ePacketPolicyEvent: {
        LogItemPolicyEvent const& e = item.policyEvent;
        put(line, size, "%-8s:: %s SHC:%lld POLICY: '%s' RULE:%d OP: '%s' OPID:'%d' TRIG: '%s' TAG: '%s'",
                      "POLICYEVENT", h, shc, text(e.policy), asInt(e.rule), text(e.operation), asInt(e.operationId),
                      text(e.trigger), text(e.tag));
        break;
    }
    case ePacketClose:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d", "CLOSE", h, shc, asInt(item.fileId.fileId));
        break;
    case ePacketRead:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d OFFSET:%lld dLEN:%lld", "READ", h, shc,
                      asInt(item.read.fileId), asLong(item.read.offset), asLong(item.read.length));
        break;
    // LEN is the length recorded for the operation and BUFFLEN the number of data bytes the record
    // carries; they are separate fields.
    case ePacketWrite:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d OFFSET:%lld LEN:%lld BUFFLEN:%d", "WRITE", h, shc,
                      asInt(item.write.fileId), asLong(item.write.offset), asLong(item.write.length),
                      asInt(item.write.data.length));
        break;
    case ePacketCreatePosix: {
        LogItemCreatePosix const& e = item.createPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' MODE:%08x UID:%u GID:%u", "POSIX CREATE",
                      h, shc, asInt(e.fileId), text(e.file), e.mode, e.uid, e.gid);
        break;
    }
    case ePacketOpenPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' RAWTIME:%d", "POSIX OPEN", h, shc,
                      asInt(item.openPosix.fileId), text(item.openPosix.file), asInt(item.openPosix.rawTime));
        break;
    case ePacketMkdirPosix: {
        LogItemMkdirPosix const& e = item.mkdirPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' MODE:%08x UID:%u GID:%u", "POSIX MKDIR", h, shc,
                      text(e.file), e.mode, e.uid, e.gid);
        break;
    }
    case ePacketMknodPosix: {
        LogItemMknodPosix const& e = item.mknodPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' MODE:%08x UID:%03d GID:%03d DEV:%lld",
                      "POSIX MKNOD", h, shc, text(e.file), e.mode, asInt(e.uid), asInt(e.gid), asLong(e.dev));
        break;
    }
    case ePacketRenamePosix:
        put(line, size, "%-8s:: %s SHC:%lld FROM:'%s' TO:'%s' %d Target Rules", "POSIX RENAME", h, shc,
                      text(item.renamePosix.from), text(item.renamePosix.to), asInt(item.renamePosix.targetRules));
        break;
    case ePacketSymlinkPosix: {
        LogItemSymlinkPosix const& e = item.symlinkPosix;
        put(line, size, "%-8s:: %s SHC:%lld FROM:'%s' TO:'%s' UID:%u GUID:%u\n", "POSIX SYMLINK", h, shc,
                      text(e.from), text(e.to), e.uid, e.gid);
        break;
    }
    case ePacketRmdirPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s'", "POSIX RMDIR", h, shc, text(item.filePosix.file));
        break;
    case ePacketSetEaPosix: {
        LogItemEaPosix const& e = item.eaPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' EANAME:'%s' FLAGS:%d BUFLEN:%d", "SETEA", h, shc,
                      text(e.file), text(e.name), asInt(e.flags), asInt(e.value.length));
        break;
    }
    case ePacketGetEaPosix: {
        LogItemEaPosix const& e = item.eaPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' EANAME:'%s' BUFFLEN:%d", "GETEA", h, shc,
                      text(e.file), text(e.name), asInt(e.value.length));
        break;
    }
    case ePacketRemoveEaPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' EANAME'%s'", "POSIX REMOVEEA", h, shc,
                      text(item.removeEaPosix.file), text(item.removeEaPosix.name));
        break;
    case ePacketSetAttrPosix: {
        LogItemSetAttrPosix const& e = item.setAttrPosix;
        put(line, size,
                      "%-8s:: %s SHC:%lld FILE:'%s' MODE:%08x UID:%03d GID::%03d ATIME:%d MTIME:%d CTIME:%d FLAGS:%u",
                      "POSIX SETATTR", h, shc, text(e.file), e.mode, asInt(e.uid), asInt(e.gid), asInt(e.atime),
                      asInt(e.mtime), asInt(e.ctime), e.flags);
        break;
    }
    case ePacketGetAttrPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s' FLAGS:%d", "POSIX GETATTR", h, shc,
                      text(item.getAttrPosix.file), asInt(item.getAttrPosix.flags));
        break;
    case ePacketLinkPosix:
        put(line, size, "%-8s:: %s SHC:%lld FROM:'%s' TO:'%s'", "LINK", h, shc, text(item.linkPosix.from),
                      text(item.linkPosix.to));
        break;
    case ePacketUnlinkPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILE:'%s'", "POSIX UNLINK", h, shc, text(item.filePosix.file));
        break;
    case ePacketWritePathPosix: {
        LogItemWritePathPosix const& e = item.writePathPosix;
        put(line, size, "%-8s:: %s SHC:%lld FILE:%s OFFSET:%lld LEN:%lld BUFFLEN:%d", "POSIX WRITEPATH", h,
                      shc, text(e.file), asLong(e.offset), asLong(e.length), asInt(e.data.length));
        break;
    }
    case ePacketTruncatePosix: {
        LogItemTruncatePosix const& e = item.truncatePosix;
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' SIZE:%lld FLAGS:%d", "POSIX TRUNCATE", h,
                      shc, asInt(e.fileId), text(e.file), asLong(e.size), asInt(e.flags));
        break;
    }
    case ePacketResyncReqdPosix:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s'", "POSIX RESYNC", h, shc,
                      asInt(item.resyncReqdPosix.fileId), text(item.resyncReqdPosix.file));
        break;
    case ePacketReOpenPosix:
        // This kind carries no path: the FILE field stays empty.
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s'", "REOPEN", h, shc,
                      asInt(item.fileId.fileId), "");
        break;
    case ePacketCreateWin: {
        LogItemCreateWin const& e = item.createWin;
        // The security texts only for a file the operation created.
        char user[256];
        // Sized like the whole item line, so the line's own bound is what cuts a long descriptor
        // in the output.
        char security[LOG_ITEM_TEXT_SIZE];
        user[0] = 0;
        security[0] = 0;
        // An identifier or descriptor that cannot be written leaves its text empty, and the line
        // is still produced with empty quotes.
        if (e.exists == 0) {
            if (e.userSid.length > 0)
                logRecordSidText(user, sizeof user, e.userSid.data, e.userSid.length);
            if (e.security.length > 0)
                logRecordSecurityText(security, sizeof security, e.security.data, e.security.length);
        }
        // The security text stands almost last because it can be long; if it fills the line, only
        // ORIGTIME after it is lost.
        put(line, size,
                      "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' (%s) EXISTS:%u ATTR:0x%x OPT:0x%x SECLEN:%d USER:'%s' "
                      "SEC:'%s' ORIGTIME:%02d:%02d:%02d",
                      "WIN CREATE", h, shc, asInt(e.fileId), text(e.path.path), text(e.secondName), e.exists,
                      e.attributes, e.options, asInt(e.security.length), user, security, hourOf(e.origTime),
                      minuteOf(e.origTime), secondOf(e.origTime));
        break;
    }
    // The second path may be absent from the record; a null altPath shows as empty quotes.
    case ePacketRenameWin: {
        LogItemRenameWin const& e = item.renameWin;
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d TO:'%s' '%s' (%s), Target Rules: %d", "WIN RENAME", h,
                      shc, asInt(e.fileId), text(e.path.path), text(e.path.altPath), text(e.thirdName),
                      asInt(e.targetRules));
        break;
    }
    case ePacketSymlinkWin: {
        LogItemSymlinkWin const& e = item.symlinkWin;
        // The length is kept because the reparse bytes go on a second line in the same buffer,
        // right behind this newline.
        int const n = put(line, size, "%-8s:: %s SHC:%lld FILEID:%d TO:'%s' FSDATA: %d\n", "WIN SYMLINK",
                                    h, shc, asInt(e.fileId), text(e.path.path), asInt(e.reparse.length));
        // Starts at the NUL that put wrote. A wanted length of 100 continues at 100; one of 5000
        // was cut to 4095, so used becomes 4095 and the bytes that follow find no room.
        TextOut out{line, size, n < 0 ? 0u : (static_cast<unsigned>(n) < size ? static_cast<unsigned>(n) : size - 1)};
        writeLinkBytes(out, e.reparse);
        break;
    }
    case ePacketSetEaWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FLAGS:%d BUFLEN:%d", "SETEA", h, shc,
                      asInt(item.bufferWin.fileId), asInt(item.bufferWin.word), asInt(item.bufferWin.buffer.length));
        break;
    // Reads the same item layout as SETEA but leaves out its extra word. The quota line below does
    // the same.
    case ePacketGetEaWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d BUFFLEN:%d", "GETEA", h, shc,
                      asInt(item.bufferWin.fileId), asInt(item.bufferWin.buffer.length));
        break;
    case ePacketSetAttrWin: {
        LogItemSetAttrWin const& e = item.setAttrWin;
        put(line, size,
                      "%-8s:: %s SHC:%lld FILEID:%d MODE:%08x ATIME:%d MTIME:%d CTIME:%d WCTIME:%d WINATTRS:%d FLAGS:%d",
                      "WIN SETATTR", h, shc, asInt(e.fileId), e.mode, asInt(e.atime), asInt(e.mtime), asInt(e.ctime),
                      asInt(e.wcTime), asInt(e.winAttributes), asInt(e.flags));
        break;
    }
    case ePacketGetAttrWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FLAGS:%d", "WIN GETATTR", h, shc,
                      asInt(item.wordWin.fileId), asInt(item.wordWin.word));
        break;
    case ePacketLinkWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d TO:'%s'", "LINK", h, shc, asInt(item.linkWin.fileId),
                      text(item.linkWin.path.path));
        break;
    case ePacketUnlinkWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d", "WIN UNLINK", h, shc, asInt(item.fileId.fileId));
        break;
    case ePacketSetQuotaWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d BUFLEN:%d", "WIN SETQUOTA", h, shc,
                      asInt(item.bufferWin.fileId), asInt(item.bufferWin.buffer.length));
        break;
    case ePacketGetQuotaWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d", "WIN GETQUOTA", h, shc, asInt(item.fileId.fileId));
        break;
    case ePacketSetSecurityWin: {
        LogItemSetSecurityWin const& e = item.setSecurityWin;
        char security[LOG_ITEM_TEXT_SIZE];
        security[0] = 0;
        // A descriptor that cannot be written leaves SEC empty, while BUFLEN still tells how many
        // bytes the record carried.
        if (e.security.length > 0)
            logRecordSecurityText(security, sizeof security, e.security.data, e.security.length);
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d INFO:%d BUFLEN:%d SEC:%s", "WIN SETSECURITY", h, shc,
                      asInt(e.fileId), asInt(e.information), asInt(e.security.length), security);
        break;
    }
    case ePacketGetSecurityWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d INFO:%d", "WIN GETSECURITY", h, shc,
                      asInt(item.wordWin.fileId), asInt(item.wordWin.word));
        break;
    case ePacketSetVolumeInfoWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d INFO:%d BUFLEN:%d", "WIN SETVOLUMEINFO", h, shc,
                      asInt(item.bufferWin.fileId), asInt(item.bufferWin.word), asInt(item.bufferWin.buffer.length));
        break;
    case ePacketGetVolumeInfoWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d INFO:%d", "WIN GETVOLUMEINFO", h, shc,
                      asInt(item.wordWin.fileId), asInt(item.wordWin.word));
        break;
    case ePacketSetFsctlWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d CTLCODE:%d BUFLEN:%d", "WIN SETFSCTL", h, shc,
                      asInt(item.bufferWin.fileId), asInt(item.bufferWin.word), asInt(item.bufferWin.buffer.length));
        break;
    case ePacketGetFsctlWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d CTLCODE:%d", "WIN GETFSCTL", h, shc,
                      asInt(item.wordWin.fileId), asInt(item.wordWin.word));
        break;
    case ePacketWritePathWin: {
        LogItemWritePathWin const& e = item.writePathWin;
        put(line, size, "%-8s:: %s SHC:%lld FILE:%s OFFSET:%lld LEN:%lld BUFFLEN:%d", "WIN WRITEPATH", h,
                      shc, text(e.path.path), asLong(e.offset), asLong(e.length), asInt(e.data.length));
        break;
    }
    case ePacketTruncateWin: {
        LogItemTruncateWin const& e = item.truncateWin;
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' SIZE:%lld FLAGS:%d", "WIN TRUNCATE", h, shc,
                      asInt(e.fileId), text(e.path.path), asLong(e.size), asInt(e.flags));
        break;
    }
    case ePacketResyncReqdWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s' STATUS: 0x%x", "WIN RESYNC", h, shc,
                      asInt(item.resyncReqdWin.fileId), text(item.resyncReqdWin.path.path), item.resyncReqdWin.status);
        break;
    case ePacketReOpenWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d FILE:'%s'", "REOPEN", h, shc,
                      asInt(item.reOpenWin.fileId), text(item.reOpenWin.path.path));
        break;
    case ePacketSetValidLengthWin:
        put(line, size, "%-8s:: %s SHC:%lld FILEID:%d SIZE:%lld FLAGS:%d", "WIN SETVALIDLEN", h, shc,
                      asInt(item.setValidLengthWin.fileId), asLong(item.setValidLengthWin.size),
                      asInt(item.setValidLengthWin.flags));
        break;
    // The Exchange cases take their strings from the full pointers firstName and secondName, not
    // from the 4-byte slots, which stay 0 in this view.
    case ePacketCreateObjectExch:
        put(line, size, "%-8s:: %s SHC:%lld SQUE: '%s', PATH: '%s'", "EXCHANGEOBJECT", h, shc,
                      text(item.exchange.firstName), text(item.exchange.secondName));
        break;
    case ePacketCreateStreamExch:
        put(line, size, "%-8s:: %s SHC:%lld SQUE: '%s', STREAM: '%s'", "EXCHANGESTREAM", h, shc,
                      text(item.exchange.firstName), text(item.exchange.secondName));
        break;
    case ePacketWriteStreamExch:
        put(line, size, "%-8s:: %s SHC:%lld SQUE: '%s', STREAM: '%s', OFFSET: '%i'", "EXCHANGESTREAM", h,
                      shc, text(item.exchange.firstName), text(item.exchange.secondName), asInt(item.exchange.offset));
        break;
    case ePacketCloseObjectExch:
        put(line, size, "%-8s:: %s SHC:%lld SQUE: '%s'", "EXCHANGEOBJECT", h, shc,
                      text(item.exchange.firstName));
        break;
    case ePacketDeleteObjectExch:
        put(line, size, "%-8s:: %s SHC:%lld PATH: '%s'", "EXCHANGEOBJECT", h, shc,
                      text(item.exchange.secondName));
        break;
    case ePacketResyncReqdExch:
        put(line, size, "%-8s:: %s SHC:%lld PATH: '%s'", "EXCHANGEOBJECT", h, shc,
                      text(item.exchange.firstName));
        break;
    default:
        // Kinds without an item line leave it empty.
        break;
    }
}

} // namespace

int logRecordSidText(char* text, unsigned int size, void const* sid, unsigned int length)
{
    if (text == nullptr || size == 0)
        return -1;
    // Emptied before any check on the identifier, so each failure after this point leaves an empty
    // text. A null buffer or a size of 0 fails earlier with nothing written.
    text[0] = 0;
    unsigned char const* bytes = static_cast<unsigned char const*>(sid);
    // writeSid relies on this check for the count it loops over. Bytes after the identifier are
    // accepted and ignored.
    if (bytes == nullptr || sidLength(bytes, length) == 0)
        return -1;
    TextOut out{text, size, 0};
    writeSid(out, bytes);
    return 0;
}

int logRecordSecurityText(char* text, unsigned int size, void const* descriptor, unsigned int length)
{
    if (text == nullptr || size == 0)
        return -1;
    text[0] = 0;
    if (descriptor == nullptr)
        return -1;
    TextOut out{text, size, 0};
    // Success says that the descriptor could be written, not that all of it fitted: a text longer
    // than size - 1 characters is cut and the answer is still 0.
    if (!writeDescriptor(out, static_cast<unsigned char const*>(descriptor), length)) {
        // Removes what was written before the failure. If the last entry of a list is refused, the
        // owner, the group and the earlier entries are already in the buffer, and half a
        // descriptor would read like a complete one.
        text[0] = 0;
        return -1;
    }
    return 0;
}

void logRecordWriteText(LogRecord const* record, int headerOnly)
{
    // Returns without touching the buffers unless text is wanted and both are attached. Their
    // sizes are not passed in, so they must hold the full 256 and 4096 bytes.
    if (record == nullptr || record->textWanted == 0 || record->headerText == nullptr || record->itemText == nullptr)
        return;
    // Both are emptied first because a kind without an item line writes nothing there, and a
    // reused buffer would go on showing the previous record's line.
    record->headerText[0] = 0;
    record->itemText[0] = 0;
    // Has to come before either item line, since both copy headerText into themselves.
    writeHeaderLine(*record);
    // Used when only the header is decoded: it reads none of the item's fields and gives the kind
    // as a number.
    if (headerOnly != 0)
        put(record->itemText, LOG_ITEM_TEXT_SIZE, "%-8s:: %s SHC:%lld MESSAGE:%d", "HEADER ONLY",
                      record->headerText, asLong(record->shc), asInt(record->packetType));
    else
        writeItemLine(*record);
}
