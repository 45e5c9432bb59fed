/*
 * Converts log records between a decoded LogRecord view, whose fields point at strings and
 * buffers, and a packed run of segments: a length table, the scalars, the rule ids, the process
 * name and then the item's parts. One constant table of kinds tells both packing and decoding
 * which view offsets hold scalars and parts, so the two directions share one field order. A reader
 * first calls logRecordReadHeader to learn the buffer size, then logRecordReceive to fill that
 * buffer, and then logRecordIndex to decode the item. The filled buffer holds the view, a second
 * copy of the rule ids and the packed record, and the functions that take such a buffer find the
 * table through the view's rules length. Views and segments borrow their memory, so what they
 * point into must outlive them.
 */
#include "filtertools/logrecord.h"

#include <bit>
#include <cstring>
#include <initializer_list>

// The load and store helpers copy bytes without swapping them, so packed numbers are little-endian
// and a big-endian build would read them wrongly.
static_assert(std::endian::native == std::endian::little, "records are read and written in host order");

namespace {

// ---- The kind table ---------------------------------------------------------

constexpr LogField u32(unsigned offset) { return LogField{eLogFieldU32, static_cast<std::uint8_t>(offset), 0, {0, 0}}; }
constexpr LogField u64(unsigned offset) { return LogField{eLogFieldU64, static_cast<std::uint8_t>(offset), 0, {0, 0}}; }
// Offsets count from the start of LogRecord and are narrowed to one byte, so a field has to start
// below 256. index1 and index2 name the view offsets of 32-bit positions inside this string, and 0
// means that there is none.
constexpr LogField str(unsigned offset, bool relative, unsigned index1 = 0, unsigned index2 = 0)
{
    return LogField{eLogFieldString, static_cast<std::uint8_t>(offset), relative,
                    {static_cast<std::uint8_t>(index1), static_cast<std::uint8_t>(index2)}};
}
constexpr LogField buf(unsigned offset, bool relative)
{
    return LogField{eLogFieldBuffer, static_cast<std::uint8_t>(offset), relative, {0, 0}};
}

// A LogPath at `at`: its four words travel with the scalars, its two strings
// as parts; the offsets into each string are checked against it.
#define LOG_PATH_SCALARS(at) u32(at), u32((at) + 16), u32((at) + 20), u32((at) + 32)
// For a path at 88, the scalars sit at 88, 104, 108 and 120 and the string pointers at 96 and 112.
// The words at 104 and 108 index the first string, and the word at 120 indexes the second.
#define LOG_PATH_PARTS(at, relPath, relAlt) \
    str((at) + 8, relPath, (at) + 16, (at) + 20), str((at) + 24, relAlt, (at) + 32)

// Builds one row at compile time. The order of the lists is the packed order: scalars follow the
// header scalars one after another, and part i is segment LOG_FIRST_ITEM_SEGMENT + i. Changing
// that order changes the record format. A list longer than its array fails to compile, since the
// row must be a constant expression.
constexpr LogKind kind(std::uint32_t type, char const* symbol, char const* textName,
                       std::initializer_list<LogField> scalars, std::initializer_list<LogField> parts)
{
    LogKind row{type, symbol, textName, static_cast<std::uint8_t>(scalars.size()),
                static_cast<std::uint8_t>(parts.size()), {}, {}};
    unsigned i = 0;
    for (LogField const& field : scalars)
        row.scalars[i++] = field;
    i = 0;
    for (LogField const& field : parts)
        row.parts[i++] = field;
    return row;
}

// T and F fill a part's relative flag, which logRecordUnpack reads: T turns the pointer slot into
// an offset, F clears it.
constexpr bool T = true;
constexpr bool F = false;

// Rows must ascend by packet type, because logRecordKind searches them by halving. Each offset
// must match the item structure that belongs to the kind; the assertions after the table check a
// number of them at build time.
constexpr LogKind KINDS[] = {
    kind(ePacketLogHeader, "LogHeader", "HEADER", {u32(80), u32(84)}, {str(88, T)}),
    kind(ePacketLogMsg, "LogMsg", "LOGMSG", {u32(80), u32(84)}, {str(88, T), buf(96, F)}),
    kind(ePacketFilterRequest, "FilterRequest", "", {}, {}),
    kind(ePacketPolicyEvent, "PolicyEvent", "POLICYEVENT", {u32(80), u32(84)},
         {str(88, T), str(96, T), str(104, F), str(112, F)}),
    kind(ePacketClose, "Close", "CLOSE", {u32(80)}, {}),
    kind(ePacketRead, "Read", "READ", {u32(80), u64(88), u64(96)}, {}),
    kind(ePacketWrite, "Write", "WRITE", {u32(80), u64(88), u64(96)}, {buf(104, T)}),
    kind(ePacketCreatePosix, "CreatePosix", "POSIX CREATE", {u32(80), u32(96), u32(100), u32(104)}, {str(88, T)}),
    kind(ePacketOpenPosix, "OpenPosix", "POSIX OPEN", {u32(80), u32(96)}, {str(88, T)}),
    kind(ePacketMkdirPosix, "MkdirPosix", "POSIX MKDIR", {u32(88), u32(92), u32(96)}, {str(80, T)}),
    kind(ePacketMknodPosix, "MknodPosix", "POSIX MKNOD", {u32(88), u32(92), u32(96), u64(104)}, {str(80, T)}),
    kind(ePacketRenamePosix, "RenamePosix", "POSIX RENAME", {u32(96)}, {str(80, T), str(88, T)}),
    kind(ePacketSymlinkPosix, "SymlinkPosix", "POSIX SYMLINK", {u32(96), u32(100)}, {str(80, T), str(88, T)}),
    kind(ePacketRmdirPosix, "RmdirPosix", "POSIX RMDIR", {}, {str(80, T)}),
    kind(ePacketSetEaPosix, "SetEaPosix", "SETEA", {u32(96)}, {str(80, T), str(88, T), buf(104, T)}),
    kind(ePacketGetEaPosix, "GetEaPosix", "GETEA", {u32(96)}, {str(80, T), str(88, T), buf(104, T)}),
    kind(ePacketRemoveEaPosix, "RemoveEaPosix", "POSIX REMOVEEA", {}, {str(80, T), str(88, T)}),
    kind(ePacketSetAttrPosix, "SetAttrPosix", "POSIX SETATTR",
         {u32(88), u32(92), u32(96), u32(100), u32(104), u32(108), u32(112)}, {str(80, T)}),
    kind(ePacketGetAttrPosix, "GetAttrPosix", "POSIX GETATTR", {u32(88)}, {str(80, T)}),
    kind(ePacketLinkPosix, "LinkPosix", "LINK", {}, {str(80, T), str(88, T)}),
    kind(ePacketUnlinkPosix, "UnlinkPosix", "POSIX UNLINK", {}, {str(80, T)}),
    kind(ePacketWritePathPosix, "WritePathPosix", "POSIX WRITEPATH", {u64(88), u64(96)}, {str(80, T), buf(104, T)}),
    kind(ePacketTruncatePosix, "TruncatePosix", "POSIX TRUNCATE", {u32(80), u64(96), u32(104)}, {str(88, T)}),
    kind(ePacketResyncReqdPosix, "ResyncReqdPosix", "POSIX RESYNC", {u32(80)}, {str(88, T)}),
    kind(ePacketReOpenPosix, "ReOpenPosix", "REOPEN", {u32(80)}, {}),
    kind(ePacketCreateWin, "CreateWin", "WIN CREATE",
         {u32(80), LOG_PATH_SCALARS(88), u32(136), u32(140), u32(160), u32(164), u32(168), u32(172)},
         {LOG_PATH_PARTS(88, T, T), str(128, T), buf(144, T), buf(176, F), buf(192, F), buf(208, F), buf(224, F)}),
    kind(ePacketRenameWin, "RenameWin", "WIN RENAME", {u32(80), LOG_PATH_SCALARS(88), u32(136)},
         {LOG_PATH_PARTS(88, T, T), str(128, T)}),
    kind(ePacketSymlinkWin, "SymlinkWin", "WIN SYMLINK", {u32(80), LOG_PATH_SCALARS(88)},
         {LOG_PATH_PARTS(88, T, T), buf(128, T)}),
    kind(ePacketSetEaWin, "SetEaWin", "SETEA", {u32(80), u32(84)}, {buf(88, T)}),
    kind(ePacketGetEaWin, "GetEaWin", "GETEA", {u32(80), u32(84)}, {buf(88, T)}),
    kind(ePacketSetAttrWin, "SetAttrWin", "WIN SETATTR",
         {u32(80), u32(84), u32(88), u32(92), u32(96), u32(100), u32(104), u32(108)}, {}),
    kind(ePacketGetAttrWin, "GetAttrWin", "WIN GETATTR", {u32(80), u32(84)}, {}),
    kind(ePacketLinkWin, "LinkWin", "LINK", {u32(80), LOG_PATH_SCALARS(88)}, {LOG_PATH_PARTS(88, T, T)}),
    kind(ePacketUnlinkWin, "UnlinkWin", "WIN UNLINK", {u32(80)}, {}),
    kind(ePacketSetQuotaWin, "SetQuotaWin", "WIN SETQUOTA", {u32(80)}, {buf(88, T)}),
    kind(ePacketGetQuotaWin, "GetQuotaWin", "WIN GETQUOTA", {u32(80)}, {}),
    kind(ePacketSetSecurityWin, "SetSecurityWin", "WIN SETSECURITY", {u32(80), u32(84)}, {buf(88, T), buf(104, F)}),
    kind(ePacketGetSecurityWin, "GetSecurityWin", "WIN GETSECURITY", {u32(80), u32(84)}, {}),
    kind(ePacketSetVolumeInfoWin, "SetVolumeInfoWin", "WIN SETVOLUMEINFO", {u32(80), u32(84)}, {buf(88, T)}),
    kind(ePacketGetVolumeInfoWin, "GetVolumeInfoWin", "WIN GETVOLUMEINFO", {u32(80), u32(84)}, {}),
    kind(ePacketSetFsctlWin, "SetFsctlWin", "WIN SETFSCTL", {u32(80), u32(84)}, {buf(88, T)}),
    kind(ePacketGetFsctlWin, "GetFsctlWin", "WIN GETFSCTL", {u32(80), u32(84)}, {}),
    kind(ePacketWritePathWin, "WritePathWin", "WIN WRITEPATH", {LOG_PATH_SCALARS(80), u64(120), u64(128)},
         {LOG_PATH_PARTS(80, T, F), buf(136, T)}),
    kind(ePacketTruncateWin, "TruncateWin", "WIN TRUNCATE", {u32(80), LOG_PATH_SCALARS(88), u64(128), u32(136)},
         {LOG_PATH_PARTS(88, T, T)}),
    kind(ePacketResyncReqdWin, "ResyncReqdWin", "WIN RESYNC", {u32(80), LOG_PATH_SCALARS(88), u32(128)},
         {LOG_PATH_PARTS(88, T, T)}),
    kind(ePacketReOpenWin, "ReOpenWin", "REOPEN",
         {u32(80), LOG_PATH_SCALARS(88), u32(128), u32(132), u32(136), u32(140)},
         {LOG_PATH_PARTS(88, T, T), buf(144, F), buf(160, F), buf(176, F)}),
    kind(ePacketSetValidLengthWin, "SetValidLengthWin", "WIN SETVALIDLEN", {u32(80), u64(88), u32(96)}, {}),
    // The Exchange strings of the slots at 80 and 84 are kept at 112 and 120.
    kind(ePacketCreateObjectExch, "CreateObjectExch", "EXCHANGEOBJECT", {}, {str(112, F), str(120, F)}),
    kind(ePacketCreateStreamExch, "CreateStreamExch", "EXCHANGESTREAM", {}, {str(112, F), str(120, F)}),
    kind(ePacketWriteStreamExch, "WriteStreamExch", "EXCHANGESTREAM", {u32(88)}, {str(112, F), str(120, F), buf(96, F)}),
    kind(ePacketCloseObjectExch, "CloseObjectExch", "EXCHANGEOBJECT", {}, {str(112, F)}),
    kind(ePacketDeleteObjectExch, "DeleteObjectExch", "EXCHANGEOBJECT", {}, {str(120, F)}),
    kind(ePacketResyncReqdExch, "ResyncReqdExch", "EXCHANGEOBJECT", {}, {str(112, F)}),
    kind(ePacketBlocked, "Blocked", "", {}, {}),
};

#undef LOG_PATH_SCALARS
#undef LOG_PATH_PARTS

constexpr unsigned KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

// The table agrees with the item structures that writers fill.
static_assert(offsetof(LogRecord, item) + offsetof(LogItemWrite, data) == 104);
// The path at 88 and the second name at 128 leave 40 bytes for the path, which is what the
// LOG_PATH macros assume: its last word sits at 88 + 32 = 120.
static_assert(offsetof(LogRecord, item) + offsetof(LogItemCreateWin, path) == 88);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemCreateWin, secondName) == 128);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemCreateWin, security) == 144);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemCreateWin, desiredAccess) == 160);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemCreateWin, userName) == 224);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemRenameWin, targetRules) == 136);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemSymlinkWin, reparse) == 128);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemBufferWin, buffer) == 88);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemSetAttrWin, flags) == 108);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemSetSecurityWin, ownerName) == 104);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemWritePathWin, offset) == 120);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemWritePathWin, data) == 136);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemTruncateWin, flags) == 136);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemResyncReqdWin, status) == 128);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemReOpenWin, userName) == 176);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemSetValidLengthWin, flags) == 96);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemMknodPosix, dev) == 104);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemEaPosix, value) == 104);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemSetAttrPosix, flags) == 112);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemWritePathPosix, data) == 104);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemTruncatePosix, flags) == 104);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemPolicyEvent, tag) == 112);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemMsg, data) == 96);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemExchange, data) == 96);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemExchange, firstName) == 112);
static_assert(offsetof(LogRecord, item) + offsetof(LogItemExchange, secondName) == 120);

// ---- Bytes ------------------------------------------------------------------

char const EMPTY_STRING[1] = {0};

// The copy avoids any demand on alignment. Packed fields have no padding: in a Write record the
// first 64-bit scalar follows a 32-bit one, at byte 36 of the scalars, where a direct 64-bit
// access would be misaligned.
inline std::uint32_t load32(void const* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

inline std::uint64_t load64(void const* at)
{
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

inline void store32(void* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
inline void store64(void* at, std::uint64_t value) { std::memcpy(at, &value, 8); }

inline char* loadPointer(void const* at)
{
    char* value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline void storePointer(void* at, void const* value) { std::memcpy(at, &value, sizeof value); }

inline unsigned char* bytesOf(LogRecord* record) { return reinterpret_cast<unsigned char*>(record); }
inline unsigned char const* bytesOf(LogRecord const* record) { return reinterpret_cast<unsigned char const*>(record); }

// Gives 16 for 13, leaves 16 as it is and keeps 0 at 0.
constexpr unsigned roundUp8(unsigned n) { return (n + 7u) & ~7u; }

// Reads exactly count bytes, asking again after short deliveries.
bool readAll(LogRecordReader const* reader, void* destination, unsigned count)
{
    unsigned char* at = static_cast<unsigned char*>(destination);
    while (count > 0) {
        int const got = reader->read(reader->context, at, count);
        // A delivery larger than the request is refused too, as subtracting it would wrap count
        // and keep the loop writing beyond the destination.
        if (got <= 0 || static_cast<unsigned>(got) > count)
            return false;
        at += got;
        count -= static_cast<unsigned>(got);
    }
    return true;
}

// ---- Checks -----------------------------------------------------------------

// A table of `count` lengths: the bounds every reader holds a record to.
int checkTable(std::uint32_t count, std::uint32_t const* lengths, std::uint64_t* total)
{
    if (count < LOG_SEGMENTS_MIN || count > LOG_SEGMENTS_MAX)
        return eLogRecordBadTable;
    // Segment 0 is the table itself: one word for the count and one for each length. Five segments
    // need 4 + 4 * 5 = 24 bytes.
    if (lengths[0] != 4 + 4 * count)
        return eLogRecordBadTable;
    if (lengths[1] < LOG_HEADER_SCALARS_SIZE || lengths[1] > LOG_SCALARS_MAX)
        return eLogRecordBadScalars;
    // The sum is 64 bits wide, so adding up 32-bit lengths cannot wrap before the limit is tested.
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (lengths[i] > LOG_SEGMENT_LENGTH_MAX)
            return eLogRecordBadTable;
        sum += lengths[i];
    }
    // The rule ids count twice, because a record buffer holds them once after the view and once as
    // segment 2. The sizes that other functions narrow to 32 bits rest on this limit.
    std::uint64_t const room = count > 2 ? lengths[2] : 0;
    if (LOG_RECORD_SIZE + sum + room > LOG_RECORD_BUFFER_MAX)
        return eLogRecordBadTable;
    *total = sum;
    return eLogRecordOk;
}

// The view's header from segments 1 to 3; absent segments give empty values.
int decodeHeader(LogRecord& view, LogSegments const& segments)
{
    if (segments.count < LOG_SEGMENTS_MIN || segments.count > LOG_SEGMENTS_MAX)
        return eLogRecordBadTable;
    LogBuffer const& scalars = segments.segment[1];
    if (scalars.data == nullptr || scalars.length < LOG_HEADER_SCALARS_SIZE || scalars.length > LOG_SCALARS_MAX)
        return eLogRecordBadScalars;
    for (unsigned i = 2; i < segments.count; ++i) {
        // A length without data is refused. That is the state in which logRecordReadHeader leaves
        // the segments from 2 on, so a record with non-empty ones must be received before it is
        // decoded. The index is added to the error code, so a caller can tell which segment
        // failed.
        if (segments.segment[i].length > LOG_SEGMENT_LENGTH_MAX ||
            (segments.segment[i].length > 0 && segments.segment[i].data == nullptr))
            return eLogRecordBadSegment + static_cast<int>(i);
    }
    // These offsets mirror the order in which pack writes the header scalars: 4, 4, 8, 4, 4 and 8
    // bytes, 32 in all.
    unsigned char const* at = reinterpret_cast<unsigned char const*>(scalars.data);
    view.packetType = load32(at);
    view.flags = load32(at + 4);
    view.sequence = load64(at + 8);
    view.time = load32(at + 16);
    view.ruleSet = load32(at + 20);
    view.shc = load64(at + 24);
    view.rules = LogBuffer{0, 0, nullptr};
    if (segments.count > 2 && segments.segment[2].length > 0) {
        // Rule ids are 32 bits each, so a length such as 10 would end inside an id.
        if (segments.segment[2].length % 4 != 0)
            return eLogRecordBadSegment + 2;
        view.rules = LogBuffer{segments.segment[2].length, 0, segments.segment[2].data};
    }
    view.processName = nullptr;
    if (segments.count > 3 && segments.segment[3].length > 0) {
        LogBuffer const& name = segments.segment[3];
        // The length was found to be above 0 first, so length - 1 cannot wrap. The closing zero
        // keeps strlen on the name inside the segment.
        if (name.data[name.length - 1] != 0)
            return eLogRecordBadSegment + 3;
        view.processName = name.data;
    }
    return eLogRecordOk;
}

// The view's item from the scalars after the header and segments 4 onwards.
// A kind outside the table has no item fields.
int decodeItem(LogRecord& view, LogSegments const& segments)
{
    LogKind const* row = logRecordKind(view.packetType);
    if (row == nullptr)
        return eLogRecordOk;
    LogBuffer const& scalars = segments.segment[1];
    // Checked again here because an item can be decoded without a call to decodeHeader just before
    // it.
    if (scalars.data == nullptr || scalars.length < LOG_HEADER_SCALARS_SIZE || scalars.length > LOG_SCALARS_MAX)
        return eLogRecordBadScalars;
    unsigned char* view8 = bytesOf(&view);
    unsigned char const* scalar = reinterpret_cast<unsigned char const*>(scalars.data);
    unsigned position = LOG_HEADER_SCALARS_SIZE;
    // Scalars go in before the parts, because the string checks below read their indexes back from
    // the view. A Write record takes 4 + 8 + 8 = 20 bytes after the header scalars, and a shorter
    // segment fails.
    for (unsigned i = 0; i < row->scalarCount; ++i) {
        LogField const& field = row->scalars[i];
        unsigned const width = field.type == eLogFieldU64 ? 8 : 4;
        if (position + width > scalars.length)
            return eLogRecordBadScalars;
        std::memcpy(view8 + field.offset, scalar + position, width);
        position += width;
    }
    for (unsigned i = 0; i < row->partCount; ++i) {
        unsigned const index = LOG_FIRST_ITEM_SEGMENT + i;
        int const failed = eLogRecordBadSegment + static_cast<int>(index);
        // A part may be empty but its segment must exist, or later parts would be matched to the
        // wrong fields.
        if (index >= segments.count)
            return failed;
        LogField const& field = row->parts[i];
        LogBuffer const& part = segments.segment[index];
        if (part.length > LOG_SEGMENT_LENGTH_MAX || (part.length > 0 && part.data == nullptr))
            return failed;
        switch (field.type) {
        case eLogFieldString: {
            // A final zero byte means that strlen stops inside the segment from whatever accepted
            // index it starts.
            if (part.length > 0 && part.data[part.length - 1] != 0)
                return failed;
            for (std::uint8_t const indexOffset : field.indexOffsets) {
                // In a segment of 10 bytes, index 9 is accepted and points at the closing zero,
                // while 10 is refused. An empty segment counts as length 1, so its index has to be
                // 0; its pointer becomes null, and users must test for that before adding the
                // index.
                if (indexOffset != 0 && load32(view8 + indexOffset) >= (part.length == 0 ? 1u : part.length))
                    return failed;
            }
            storePointer(view8 + field.offset, part.length > 0 ? part.data : nullptr);
            break;
        }
        case eLogFieldBuffer: {
            LogBuffer const value{part.length, 0, part.length > 0 ? part.data : nullptr};
            std::memcpy(view8 + field.offset, &value, sizeof value);
            break;
        }
        default:
            return failed;
        }
    }
    return eLogRecordOk;
}

// Decodes into a copy, so that a record that fails leaves the view unchanged.
int decode(LogRecord* record, LogSegments const& segments, bool header, bool item)
{
    LogRecord view;
    std::memcpy(&view, record, sizeof view);
    if (header) {
        int const result = decodeHeader(view, segments);
        if (result != eLogRecordOk)
            return result;
    }
    if (item) {
        int const result = decodeItem(view, segments);
        if (result != eLogRecordOk)
            return result;
    }
    std::memcpy(record, &view, sizeof view);
    // Called after the copy back, so it gets the finished record, and a record that failed to
    // decode never reaches it.
    logRecordWriteText(record, header && !item);
    return eLogRecordOk;
}

// ---- Packing ----------------------------------------------------------------

struct Packer {
    LogSegments& segments;
    unsigned position;
    int failure;

    void scalar(void const* from, unsigned width)
    {
        if (position + width > LOG_SCALARS_MAX) {
            failure = eLogRecordBadScalars;
            return;
        }
        std::memcpy(segments.scalars + position, from, width);
        position += width;
    }

    void part(char const* data, std::uint64_t length)
    {
        unsigned const index = segments.count;
        if (index >= LOG_SEGMENTS_MAX) {
            failure = eLogRecordBadTable;
            return;
        }
        // The length is tested at 64 bits, before it is narrowed below, so an oversized string
        // cannot pass as a short one.
        if (length > LOG_SEGMENT_LENGTH_MAX || (length > 0 && data == nullptr)) {
            failure = eLogRecordBadSegment + static_cast<int>(index);
            return;
        }
        // The segment borrows the caller's bytes. The const_cast is there because LogBuffer holds
        // a plain pointer; packing does not write through it.
        segments.segment[index] = LogBuffer{static_cast<std::uint32_t>(length), 0, const_cast<char*>(data)};
        segments.count = index + 1;
    }

    void string(char const* text)
    {
        if (text == nullptr)
            part(EMPTY_STRING, 1);
        else
            part(text, static_cast<std::uint64_t>(std::strlen(text)) + 1);
    }
};

// Describes the record as segments ready to be written, without copying its strings or buffers.
// Segments 0 and 1 point into the LogSegments object and the others mostly into the record's data,
// so both must stay alive and unmoved until the segments have been used.
int pack(LogRecord const* record, LogSegments* segments)
{
    std::memset(segments->segment, 0, sizeof segments->segment);
    segments->segment[0].data = reinterpret_cast<char*>(segments->table);
    segments->segment[1].data = reinterpret_cast<char*>(segments->scalars);
    // Slots 0 and 1 are reserved now and get their lengths at the end, when the number of segments
    // and scalar bytes is known.
    segments->count = 2;
    segments->next = 0;
    Packer packer{*segments, 0, eLogRecordOk};

    packer.scalar(&record->packetType, 4);
    packer.scalar(&record->flags, 4);
    packer.scalar(&record->sequence, 8);
    packer.scalar(&record->time, 4);
    packer.scalar(&record->ruleSet, 4);
    if (record->rules.length % 4 != 0)
        packer.failure = eLogRecordBadSegment + 2;
    // Empty rule ids still take up segment 2, which keeps the process name at 3 and the first item
    // part right after it.
    packer.part(record->rules.data, record->rules.length);
    packer.string(record->processName);
    // Scalars and parts go to separate places, so only the order among the scalars counts: this
    // one has to come after ruleSet and before the item's scalars, where decodeHeader reads it.
    packer.scalar(&record->shc, 8);

    if (LogKind const* row = logRecordKind(record->packetType)) {
        unsigned char const* view8 = bytesOf(record);
        for (unsigned i = 0; i < row->scalarCount; ++i) {
            LogField const& field = row->scalars[i];
            packer.scalar(view8 + field.offset, field.type == eLogFieldU64 ? 8 : 4);
        }
        for (unsigned i = 0; i < row->partCount; ++i) {
            LogField const& field = row->parts[i];
            switch (field.type) {
            case eLogFieldString:
                packer.string(loadPointer(view8 + field.offset));
                break;
            default: {
                LogBuffer value;
                std::memcpy(&value, view8 + field.offset, sizeof value);
                packer.part(value.data, value.length);
                break;
            }
            }
        }
    }
    if (packer.failure != eLogRecordOk) {
        // A failed pack reports no segments, so a half-built list is not taken for a record.
        segments->count = 0;
        return packer.failure;
    }

    std::uint32_t const count = segments->count;
    // Set before the loop, so that the table also lists its own length. A Close record without
    // rule ids or process name has 4 segments of 20, 36, 0 and 1 bytes: the table reads 4, 20, 36,
    // 0, 1 and the total is 57.
    segments->segment[0].length = 4 + 4 * count;
    segments->segment[1].length = packer.position;
    segments->table[0] = count;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        segments->table[1 + i] = segments->segment[i].length;
        total += segments->segment[i].length;
    }
    if (LOG_RECORD_SIZE + total + segments->segment[2].length > LOG_RECORD_BUFFER_MAX) {
        segments->count = 0;
        return eLogRecordBadTable;
    }
    segments->next = count;
    logRecordWriteText(record, 0);
    return eLogRecordOk;
}

// ---- Record buffers ---------------------------------------------------------

// Points `segments` at the packed record inside a record buffer whose header
// is decoded, after checking its table.
int parseBuffer(void const* record, LogSegments& segments, std::uint64_t* total)
{
    LogRecord const* view = static_cast<LogRecord const*>(record);
    std::uint32_t const room = view->rules.length;
    if (room > LOG_SEGMENT_LENGTH_MAX)
        return eLogRecordBadTable;
    char const* table = static_cast<char const*>(record) + LOG_RECORD_SIZE + room;
    std::uint32_t const count = load32(table);
    // The count must be in range before the lengths are copied, as the local array has
    // LOG_SEGMENTS_MAX entries.
    if (count < LOG_SEGMENTS_MIN || count > LOG_SEGMENTS_MAX)
        return eLogRecordBadTable;
    std::uint32_t lengths[LOG_SEGMENTS_MAX];
    std::memcpy(lengths, table + 4, 4 * count);
    int const result = checkTable(count, lengths, total);
    if (result != eLogRecordOk)
        return result;
    // The room after the view and segment 2 hold the same ids. Different lengths mean that the
    // table was sought at the wrong place or that the view does not belong to this record.
    if ((count > 2 ? lengths[2] : 0) != room)
        return eLogRecordBadTable;
    // Clearing lets callers read segment 2 as empty when a record has only two segments.
    std::memset(segments.segment, 0, sizeof segments.segment);
    segments.count = count;
    segments.next = count;
    char* at = const_cast<char*>(table);
    for (std::uint32_t i = 0; i < count; ++i) {
        segments.segment[i] = LogBuffer{lengths[i], 0, at};
        at += lengths[i];
    }
    return eLogRecordOk;
}

} // namespace

// Finds the first row whose type is not below the wanted one and then compares. For a type above
// the last row, low ends at KIND_COUNT, so that test must stand before the row is read. The result
// points into the constant table and must not be freed.
LogKind const* logRecordKind(std::uint32_t packetType)
{
    unsigned low = 0;
    unsigned high = KIND_COUNT;
    while (low < high) {
        unsigned const middle = (low + high) / 2;
        if (KINDS[middle].packetType < packetType)
            low = middle + 1;
        else
            high = middle;
    }
    return low < KIND_COUNT && KINDS[low].packetType == packetType ? &KINDS[low] : nullptr;
}

LogKind const* logRecordKinds(unsigned int* count)
{
    if (count != nullptr)
        *count = KIND_COUNT;
    return KINDS;
}

int logRecordConvert(int mode, LogRecord* record, LogSegments* segments)
{
    if (record == nullptr || segments == nullptr)
        return eLogRecordNoOutput;
    switch (mode) {
    case eLogConvertPack:
        return pack(record, segments);
    case eLogConvertDecode:
        return decode(record, *segments, true, true);
    case eLogConvertHeader:
        return decode(record, *segments, true, false);
    case eLogConvertItem:
        // decodeItem does not check the range of the count, while decodeHeader does it for the
        // other decoding modes.
        if (segments->count < LOG_SEGMENTS_MIN || segments->count > LOG_SEGMENTS_MAX)
            return eLogRecordBadTable;
        return decode(record, *segments, false, true);
    default:
        return eLogRecordNoOutput;
    }
}

// Reads the table and scalars and leaves the remaining segments in the stream, so logRecordReceive
// must follow with the same reader and segments before another header is read. The size it reports
// is what the buffer for that call must hold.
int logRecordReadHeader(unsigned int* size, LogRecordReader const* reader, LogSegments* segments)
{
    if (size == nullptr || segments == nullptr)
        return eLogRecordNoOutput;
    if (reader == nullptr || reader->read == nullptr)
        return eLogRecordNoCount;
    std::uint32_t count = 0;
    // An ended log and a count cut short both give eLogRecordNoCount.
    if (!readAll(reader, &count, 4))
        return eLogRecordNoCount;
    if (count < LOG_SEGMENTS_MIN || count > LOG_SEGMENTS_MAX)
        return eLogRecordBadTable;
    if (!readAll(reader, segments->table + 1, 4 * count))
        return eLogRecordBadTable;
    segments->table[0] = count;
    std::uint64_t total = 0;
    int const result = checkTable(count, segments->table + 1, &total);
    if (result != eLogRecordOk)
        return result;
    // table[2] is the length of segment 1. checkTable has capped it at LOG_SCALARS_MAX, so the
    // read fits the scalars array.
    if (!readAll(reader, segments->scalars, segments->table[2]))
        return eLogRecordBadScalars;
    std::memset(segments->segment, 0, sizeof segments->segment);
    segments->count = count;
    // The table and scalars are already in hand, so segment 2 is the next to be read.
    segments->next = 2;
    segments->segment[0] = LogBuffer{segments->table[1], 0, reinterpret_cast<char*>(segments->table)};
    segments->segment[1] = LogBuffer{segments->table[2], 0, reinterpret_cast<char*>(segments->scalars)};
    for (std::uint32_t i = 2; i < count; ++i)
        segments->segment[i].length = segments->table[1 + i];
    // With two rule ids, segment 2 takes 8 bytes in the total and another 8 here for the copy
    // after the view.
    std::uint64_t const room = count > 2 ? segments->table[3] : 0;
    *size = static_cast<unsigned int>(LOG_RECORD_SIZE + total + room);
    return eLogRecordOk;
}

// Fills a buffer of the size that logRecordReadHeader reported. On success the segments point into
// that buffer, and the view has its header decoded but not its item; logRecordIndex does that
// later. A failure while reading leaves the stream inside the record.
int logRecordReceive(unsigned int* tableOffset, LogRecordReader const* reader, LogSegments* segments,
                     void* record, char* itemText, char* headerText)
{
    if (segments == nullptr || record == nullptr)
        return eLogRecordNoOutput;
    if (reader == nullptr || reader->read == nullptr)
        return eLogRecordNoCount;
    std::uint32_t const count = segments->table[0];
    if (count < LOG_SEGMENTS_MIN || count > LOG_SEGMENTS_MAX)
        return eLogRecordBadTable;
    std::uint32_t const* lengths = segments->table + 1;
    std::uint64_t total = 0;
    // The segments were in the caller's hands since the header was read, so the lengths are
    // checked again before they steer the copies.
    int result = checkTable(count, lengths, &total);
    if (result != eLogRecordOk)
        return result;

    // The view, the rule-id room, then the packed record.
    char* const base = static_cast<char*>(record);
    std::uint32_t const room = count > 2 ? lengths[2] : 0;
    unsigned const offset = LOG_RECORD_SIZE + room;
    char* at = base + offset;
    std::memcpy(at, segments->table, lengths[0]);
    segments->segment[0] = LogBuffer{lengths[0], 0, at};
    at += lengths[0];
    std::memcpy(at, segments->scalars, lengths[1]);
    segments->segment[1] = LogBuffer{lengths[1], 0, at};
    at += lengths[1];
    for (std::uint32_t i = 2; i < count; ++i) {
        if (lengths[i] > 0 && !readAll(reader, at, lengths[i]))
            return eLogRecordBadSegment + static_cast<int>(i);
        segments->segment[i] = LogBuffer{lengths[i], 0, at};
        at += lengths[i];
    }
    segments->count = count;
    segments->next = count;

    // The whole record must hold what its kind needs before any of it is used.
    LogRecord check;
    // Zeroed, so no text is wanted for this trial decode and nothing in the record itself is
    // touched by it.
    std::memset(&check, 0, sizeof check);
    result = decode(&check, *segments, true, true);
    if (result != eLogRecordOk)
        return result;

    LogRecord* view = static_cast<LogRecord*>(record);
    // The buffer may come uninitialised, and decode copies the whole view, so it is cleared before
    // the text settings go in.
    std::memset(view, 0, sizeof *view);
    if (itemText != nullptr && headerText != nullptr) {
        view->textWanted = 1;
        view->itemText = itemText;
        view->headerText = headerText;
    }
    result = decode(view, *segments, true, false);
    if (result != eLogRecordOk)
        return result;
    if (room > 0) {
        std::memcpy(base + LOG_RECORD_SIZE, segments->segment[2].data, room);
        // decodeHeader pointed the rule ids at segment 2; they now point at the copy next to the
        // view. logRecordIndex leaves this pointer alone, as it decodes only the item.
        view->rules.data = base + LOG_RECORD_SIZE;
    }
    if (tableOffset != nullptr)
        *tableOffset = offset;
    return eLogRecordOk;
}

// Needs a buffer whose header is decoded. The item pointers are built anew from the buffer, but
// rules.data and processName stay as they were, so a buffer copied elsewhere would still refer to
// the old one through them.
int logRecordIndex(void* record, char* itemText, char* headerText)
{
    if (record == nullptr)
        return eLogRecordNoOutput;
    LogSegments segments;
    std::uint64_t total = 0;
    int const result = parseBuffer(record, segments, &total);
    if (result != eLogRecordOk)
        return result;
    LogRecord* view = static_cast<LogRecord*>(record);
    // Text is produced only when both buffers are given. Otherwise the old pointers are cleared,
    // as they may refer to buffers of an earlier call.
    if (itemText != nullptr && headerText != nullptr) {
        view->textWanted = 1;
        view->itemText = itemText;
        view->headerText = headerText;
    } else {
        view->textWanted = 0;
        view->itemText = nullptr;
        view->headerText = nullptr;
    }
    return decode(view, segments, false, true);
}

// Returns the same sum as logRecordReadHeader, worked out from the buffer itself, or 0 when the
// record is null or its table does not hold up.
int logRecordBufferSize(void const* record)
{
    if (record == nullptr)
        return 0;
    LogSegments segments;
    std::uint64_t total = 0;
    if (parseBuffer(record, segments, &total) != eLogRecordOk)
        return 0;
    return static_cast<int>(LOG_RECORD_SIZE + total + segments.segment[2].length);
}

// With a null target the result is the size needed, or 0 on failure; with a target it is a status
// code. The source is still read after writing to the target has begun, so the two buffers must
// not overlap.
int logRecordAddRules(unsigned int* tableOffset, void const* source, void* target, std::uint32_t const* ruleIds,
                      unsigned int count)
{
    if (source == nullptr || (count > 0 && ruleIds == nullptr))
        return target == nullptr ? 0 : eLogRecordNoOutput;
    LogSegments segments;
    std::uint64_t total = 0;
    int const result = parseBuffer(source, segments, &total);
    if (result != eLogRecordOk || segments.count < LOG_FIRST_ITEM_SEGMENT)
        return target == nullptr ? 0 : (result != eLogRecordOk ? result : eLogRecordBadTable);
    std::uint64_t const oldRules = segments.segment[2].length;
    std::uint64_t const newRules = oldRules + 4ull * count;
    // The total already holds the old ids once. Adding 3 ids to 2 gives oldRules 8 and newRules
    // 20, so the size is the view plus the total plus 12 for the longer segment plus 20 for the
    // room. The 4ull keeps a large count from wrapping.
    std::uint64_t const size = LOG_RECORD_SIZE + total + 4ull * count + newRules;
    if (newRules > LOG_SEGMENT_LENGTH_MAX || size > LOG_RECORD_BUFFER_MAX)
        return target == nullptr ? 0 : eLogRecordBadTable;
    if (target == nullptr)
        return static_cast<int>(size);

    char* const base = static_cast<char*>(target);
    std::memcpy(base, source, LOG_RECORD_SIZE);
    // The rule ids twice: in the room after the view, and as segment 2.
    char* at = base + LOG_RECORD_SIZE;
    std::memcpy(at, segments.segment[2].data, oldRules);
    if (count > 0)
        std::memcpy(at + oldRules, ruleIds, 4ull * count);
    at += newRules;
    unsigned const offset = static_cast<unsigned>(at - base);
    std::uint32_t const segmentCount = segments.count;
    store32(at, segmentCount);
    // Entry 2 alone changes. The number of segments stays the same, so the table keeps its length.
    for (std::uint32_t i = 0; i < segmentCount; ++i)
        store32(at + 4 + 4 * i, i == 2 ? static_cast<std::uint32_t>(newRules) : segments.segment[i].length);
    at += segments.segment[0].length;
    std::memcpy(at, segments.segment[1].data, segments.segment[1].length);
    at += segments.segment[1].length;
    std::memcpy(at, segments.segment[2].data, oldRules);
    if (count > 0)
        std::memcpy(at + oldRules, ruleIds, 4ull * count);
    at += newRules;
    for (std::uint32_t i = 3; i < segmentCount; ++i) {
        std::memcpy(at, segments.segment[i].data, segments.segment[i].length);
        at += segments.segment[i].length;
    }

    LogRecord* view = static_cast<LogRecord*>(target);
    // Must be set before parseBuffer, which finds the new table through it; the copied view still
    // has the old length.
    view->rules.length = static_cast<std::uint32_t>(newRules);
    // The copied text pointers belong to the source record, and decoding the target must not write
    // through them.
    view->textWanted = 0;
    view->itemText = nullptr;
    view->headerText = nullptr;
    LogSegments copied;
    std::uint64_t copiedTotal = 0;
    int decoded = parseBuffer(target, copied, &copiedTotal);
    if (decoded == eLogRecordOk)
        decoded = decode(view, copied, true, true);
    // Decoding both halves replaces the pointers copied from the source with pointers into the
    // target.
    if (decoded != eLogRecordOk)
        return decoded;
    view->rules.data = newRules > 0 ? base + LOG_RECORD_SIZE : nullptr;
    if (tableOffset != nullptr)
        *tableOffset = offset;
    return eLogRecordOk;
}

// Lays out the view followed by the item's parts and then spare zero bytes, without the table or
// the packed scalars. The result can therefore not go back to functions that take a record buffer.
// A null target asks for the size, with 0 for failure.
int logRecordUnpack(void* target, void const* source, unsigned int spare)
{
    if (source == nullptr)
        return target == nullptr ? 0 : eLogRecordNoOutput;
    LogSegments segments;
    std::uint64_t total = 0;
    int result = parseBuffer(source, segments, &total);
    if (result != eLogRecordOk)
        return target == nullptr ? 0 : result;
    std::uint64_t size = LOG_RECORD_SIZE + static_cast<std::uint64_t>(spare);
    for (std::uint32_t i = LOG_FIRST_ITEM_SEGMENT; i < segments.count; ++i)
        size += roundUp8(segments.segment[i].length);
    if (size > LOG_RECORD_BUFFER_MAX)
        return target == nullptr ? 0 : eLogRecordBadTable;
    if (target == nullptr)
        return static_cast<int>(size);

    // The item's parts, each from an 8-byte boundary; rule ids and process
    // name stay out.
    char* const base = static_cast<char*>(target);
    // The copy keeps segments 0 and 1 pointing into the source, so decode reads the scalars from
    // there while the parts come from the target. With segments 2 and 3 empty, the view gets no
    // rule ids and a null process name.
    LogSegments parts = segments;
    parts.segment[2] = LogBuffer{0, 0, nullptr};
    if (parts.count > 3)
        parts.segment[3] = LogBuffer{0, 0, nullptr};
    char* at = base + LOG_RECORD_SIZE;
    for (std::uint32_t i = LOG_FIRST_ITEM_SEGMENT; i < segments.count; ++i) {
        std::uint32_t const length = segments.segment[i].length;
        std::memcpy(at, segments.segment[i].data, length);
        // The padding is zeroed so that no old bytes of the target remain between parts.
        std::memset(at + length, 0, roundUp8(length) - length);
        parts.segment[i] = LogBuffer{length, 0, at};
        at += roundUp8(length);
    }
    std::memset(at, 0, spare);

    LogRecord* view = static_cast<LogRecord*>(target);
    std::memset(view, 0, sizeof *view);
    result = decode(view, parts, true, true);
    if (result != eLogRecordOk)
        return result;

    // Pointer slots marked relative become offsets from the record's start;
    // every other slot is cleared, as no reader may use it.
    unsigned char* view8 = bytesOf(view);
    if (LogKind const* row = logRecordKind(view->packetType)) {
        for (unsigned i = 0; i < row->partCount; ++i) {
            LogField const& field = row->parts[i];
            // A LogBuffer keeps its pointer 8 bytes after its start, behind the length, while a
            // string field is the pointer itself. The length of a buffer stays in place even when
            // its slot is cleared.
            unsigned const slot = field.type == eLogFieldBuffer ? field.offset + 8u : field.offset;
            char const* pointer = loadPointer(view8 + slot);
            // The first part lies at LOG_RECORD_SIZE from the start, so a real offset is never 0
            // and 0 can stand for an absent part. Indexes into strings count from the string and
            // need no change.
            std::uint64_t const relative =
                field.relative != 0 && pointer != nullptr ? static_cast<std::uint64_t>(pointer - base) : 0;
            store64(view8 + slot, relative);
        }
    }
    return eLogRecordOk;
}
