#ifndef FILTERTOOLS_LOGRECORD_H
#define FILTERTOOLS_LOGRECORD_H

// Capture records: one captured file operation, or one event of the capture
// daemon, the distributor or the Exchange filter, in the form the daemon
// writes to its journals and ports and every reader takes apart.
//
// A packed record is a run of N segments written back to back: segment 0 the
// table (u32 N, then the N u32 lengths, its own first), segment 1 the
// scalars (the 32 header bytes, then the item's numbers in kind-table order,
// at most 256 bytes), segment 2 the rule ids, segment 3 the process name, and
// from segment 4 on the item's strings (each ending in NUL) and buffers in
// kind-table order. All numbers are little-endian.
//
// A LogRecord is the 240-byte decoded view; its pointer slots point into the
// caller's strings and buffers (packing) or into a record buffer (reading). A
// record buffer is the view, then room for the rule ids (which the decoded
// `rules` points at), then the packed record itself.
//
// This is a library of plain functions over plain structures: no classes, no
// tracing, no allocation, no state, nothing else of the suite. Any number of
// threads may work on different records at once. Every length and offset a
// reader takes from the bytes is checked before it is used: a record that
// breaks a rule is refused with a result code and nothing past it is read.

#include <cstddef>
#include <cstdint>

// Sizes and bounds of the format.
constexpr unsigned int LOG_RECORD_SIZE = 240;
constexpr unsigned int LOG_ITEM_OFFSET = 80;
constexpr unsigned int LOG_HEADER_SCALARS_SIZE = 32;
constexpr unsigned int LOG_SCALARS_MAX = 256;
constexpr unsigned int LOG_TABLE_BUFFER_SIZE = 256;
constexpr unsigned int LOG_SEGMENTS_MAX = 20;
constexpr unsigned int LOG_SEGMENTS_MIN = 2;
constexpr unsigned int LOG_FIRST_ITEM_SEGMENT = 4;
constexpr unsigned int LOG_ITEM_TEXT_SIZE = 4096;
constexpr unsigned int LOG_HEADER_TEXT_SIZE = 256;
// No single segment is longer, and no record buffer larger, than these.
constexpr unsigned int LOG_SEGMENT_LENGTH_MAX = 32u * 1024 * 1024;
constexpr unsigned int LOG_RECORD_BUFFER_MAX = 64u * 1024 * 1024;

// Record kinds, the record's packetType.
enum LogPacketTypeE : std::uint32_t {
    ePacketLogHeader = 2,
    ePacketLogMsg = 3,
    ePacketFilterRequest = 4,
    ePacketPolicyEvent = 5,
    ePacketClose = 100,
    ePacketRead = 101,
    ePacketWrite = 102,
    ePacketCreatePosix = 200,
    ePacketOpenPosix = 201,
    ePacketMkdirPosix = 202,
    ePacketMknodPosix = 203,
    ePacketRenamePosix = 204,
    ePacketSymlinkPosix = 205,
    ePacketRmdirPosix = 206,
    ePacketSetEaPosix = 207,
    ePacketGetEaPosix = 208,
    ePacketRemoveEaPosix = 209,
    ePacketSetAttrPosix = 210,
    ePacketGetAttrPosix = 211,
    ePacketLinkPosix = 212,
    ePacketUnlinkPosix = 213,
    ePacketWritePathPosix = 214,
    ePacketTruncatePosix = 215,
    ePacketResyncReqdPosix = 216,
    ePacketReOpenPosix = 217,
    ePacketCreateWin = 300,
    ePacketRenameWin = 301,
    ePacketSymlinkWin = 302,
    ePacketSetEaWin = 303,
    ePacketGetEaWin = 304,
    ePacketSetAttrWin = 305,
    ePacketGetAttrWin = 306,
    ePacketLinkWin = 307,
    ePacketUnlinkWin = 308,
    ePacketSetQuotaWin = 309,
    ePacketGetQuotaWin = 310,
    ePacketSetSecurityWin = 311,
    ePacketGetSecurityWin = 312,
    ePacketSetVolumeInfoWin = 313,
    ePacketGetVolumeInfoWin = 314,
    ePacketSetFsctlWin = 315,
    ePacketGetFsctlWin = 316,
    ePacketWritePathWin = 317,
    ePacketTruncateWin = 318,
    ePacketResyncReqdWin = 319,
    ePacketReOpenWin = 320,
    ePacketSetValidLengthWin = 321,
    ePacketCreateObjectExch = 400,
    ePacketCreateStreamExch = 401,
    ePacketWriteStreamExch = 402,
    ePacketCloseObjectExch = 403,
    ePacketDeleteObjectExch = 404,
    ePacketResyncReqdExch = 405,
    ePacketBlocked = 999
};

// Message codes of a LOGMSG record (its `type`).
constexpr std::uint32_t BINARY_LOG_TYPE_STARTUP = 1;
constexpr std::uint32_t BINARY_LOG_TYPE_SHUTDOWN = 2;
constexpr std::uint32_t BINARY_LOG_TYPE_NEXT_JOURNAL = 5;
constexpr std::uint32_t BINARY_LOG_TYPE_JOURNAL_STARTED = 6;
constexpr std::uint32_t BINARY_LOG_TYPE_START_SYNC = 7;
constexpr std::uint32_t BINARY_LOG_TYPE_STOP_SYNC = 8;
constexpr std::uint32_t BINARY_LOG_TYPE_RULES_LOADED = 9;
constexpr std::uint32_t BINARY_LOG_TYPE_SNAPSHOT_START = 10;
constexpr std::uint32_t BINARY_LOG_TYPE_SNAPSHOT_END = 11;
constexpr std::uint32_t BINARY_LOG_TYPE_START_ASYNC = 13;
constexpr std::uint32_t BINARY_LOG_TYPE_STOP_ASYNC = 14;
constexpr std::uint32_t BINARY_LOG_TYPE_LOG_FILE_FULL = 15;
constexpr std::uint32_t BINARY_LOG_TYPE_PING_TEST = 16;
constexpr std::uint32_t BINARY_LOG_TYPE_MEMORY_FAILURE = 99;

// Bits of a record's `flags`.
constexpr std::uint32_t LOG_FLAG_COMMS_MODE_MASK = 0x3;
constexpr std::uint32_t LOG_FLAG_BLOCKED = 0x4;
constexpr std::uint32_t LOG_FLAG_DATA = 0x8;
constexpr std::uint32_t LOG_FLAG_DIRECTORY = 0x10;
constexpr std::uint32_t LOG_FLAG_BY_FILE_ID = 0x20;
constexpr std::uint32_t LOG_FLAG_ALLOCATED = 0x14300000;

// Result codes. A reader gives up the record on any code but eLogRecordOk;
// eLogRecordBadSegment + i names segment i.
enum LogRecordResultE : int {
    eLogRecordOk = 0,
    eLogRecordNoCount = 1,
    eLogRecordBadTable = 2,
    eLogRecordBadScalars = 3,
    eLogRecordNoOutput = 4,
    eLogRecordBadSegment = 5
};

// Modes of logRecordConvert.
enum LogConvertModeE : int {
    eLogConvertPack = 1,
    eLogConvertDecode = 2,
    eLogConvertHeader = 3,
    eLogConvertItem = 4
};

// A length and its bytes; `position` is a working cursor, 0 when decoded.
struct LogBuffer {
    std::uint32_t length;
    std::uint32_t position;
    char* data;
};

// A path of a Windows-form item. The offsets are byte offsets into `path`
// (and `altPath`); a non-zero `state` means the record carries no second path.
struct LogPath {
    std::uint32_t state;
    char* path;
    std::uint32_t parentNameOffset;
    std::uint32_t fileNameOffset;
    char* altPath;
    std::uint32_t altFileNameOffset;
};

// The item areas, one per kind, each starting at byte 80 of the record.
struct LogItemHeader {
    std::uint32_t major;
    std::uint32_t minor;
    char* title;
};
struct LogItemMsg {
    std::uint32_t type;
    std::uint32_t level;
    char* text;
    LogBuffer data;
};
struct LogItemPolicyEvent {
    std::uint32_t rule;
    std::uint32_t operationId;
    char* policy;
    char* operation;
    char* trigger;
    char* tag;
};
struct LogItemFileId {
    std::uint32_t fileId;
};
struct LogItemRead {
    std::uint32_t fileId;
    std::uint64_t offset;
    std::uint64_t length;
};
struct LogItemWrite {
    std::uint32_t fileId;
    std::uint64_t offset;
    std::uint64_t length;
    LogBuffer data;
};
struct LogItemCreatePosix {
    std::uint32_t fileId;
    char* file;
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
};
struct LogItemOpenPosix {
    std::uint32_t fileId;
    char* file;
    std::uint32_t rawTime;
};
struct LogItemMkdirPosix {
    char* file;
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
};
struct LogItemMknodPosix {
    char* file;
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint64_t dev;
};
struct LogItemRenamePosix {
    char* from;
    char* to;
    std::uint32_t targetRules;
};
struct LogItemSymlinkPosix {
    char* from;
    char* to;
    std::uint32_t uid;
    std::uint32_t gid;
};
struct LogItemFilePosix {
    char* file;
};
struct LogItemEaPosix {
    char* file;
    char* name;
    std::uint32_t flags;
    LogBuffer value;
};
struct LogItemRemoveEaPosix {
    char* file;
    char* name;
};
struct LogItemSetAttrPosix {
    char* file;
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t atime;
    std::uint32_t mtime;
    std::uint32_t ctime;
    std::uint32_t flags;
};
struct LogItemGetAttrPosix {
    char* file;
    std::uint32_t flags;
};
struct LogItemLinkPosix {
    char* from;
    char* to;
};
struct LogItemWritePathPosix {
    char* file;
    std::uint64_t offset;
    std::uint64_t length;
    LogBuffer data;
};
struct LogItemTruncatePosix {
    std::uint32_t fileId;
    char* file;
    std::uint64_t size;
    std::uint32_t flags;
};
struct LogItemResyncReqdPosix {
    std::uint32_t fileId;
    char* file;
};
struct LogItemCreateWin {
    std::uint32_t fileId;
    LogPath path;
    char* secondName;
    std::uint32_t origTime;
    std::uint32_t exists;
    LogBuffer security;
    std::uint32_t desiredAccess;
    std::uint32_t attributes;
    std::uint32_t options;
    std::uint32_t shareAccess;
    LogBuffer userSid;
    LogBuffer secondSid;
    LogBuffer ownerName;
    LogBuffer userName;
};
struct LogItemRenameWin {
    std::uint32_t fileId;
    LogPath path;
    char* thirdName;
    std::uint32_t targetRules;
};
struct LogItemSymlinkWin {
    std::uint32_t fileId;
    LogPath path;
    LogBuffer reparse;
};
// SETEA, GETEA, SETQUOTA, SETVOLUMEINFO and SETFSCTL (Windows): a file id,
// one word (flags, request, information class or control code) and a buffer.
struct LogItemBufferWin {
    std::uint32_t fileId;
    std::uint32_t word;
    LogBuffer buffer;
};
struct LogItemSetAttrWin {
    std::uint32_t fileId;
    std::uint32_t mode;
    std::uint32_t atime;
    std::uint32_t mtime;
    std::uint32_t ctime;
    std::uint32_t wcTime;
    std::uint32_t winAttributes;
    std::uint32_t flags;
};
// GETATTR, GETSECURITY, GETVOLUMEINFO and GETFSCTL (Windows).
struct LogItemWordWin {
    std::uint32_t fileId;
    std::uint32_t word;
};
struct LogItemLinkWin {
    std::uint32_t fileId;
    LogPath path;
};
struct LogItemSetSecurityWin {
    std::uint32_t fileId;
    std::uint32_t information;
    LogBuffer security;
    LogBuffer ownerName;
};
struct LogItemWritePathWin {
    LogPath path;
    std::uint64_t offset;
    std::uint64_t length;
    LogBuffer data;
};
struct LogItemTruncateWin {
    std::uint32_t fileId;
    LogPath path;
    std::uint64_t size;
    std::uint32_t flags;
};
struct LogItemResyncReqdWin {
    std::uint32_t fileId;
    LogPath path;
    std::uint32_t status;
};
struct LogItemReOpenWin {
    std::uint32_t fileId;
    LogPath path;
    std::uint32_t desiredAccess;
    std::uint32_t attributes;
    std::uint32_t options;
    std::uint32_t shareAccess;
    LogBuffer userSid;
    LogBuffer secondSid;
    LogBuffer userName;
};
struct LogItemSetValidLengthWin {
    std::uint32_t fileId;
    std::uint64_t size;
    std::uint32_t flags;
};
// The Exchange kinds keep their two strings in 4-byte slots (80 and 84) on
// the filter that writes them; an address does not fit there, so this view
// keeps the slot at 80 as the pointer `firstName` at 112 and the slot at 84
// as `secondName` at 120, and the 4-byte slots stay 0.
struct LogItemExchange {
    std::uint32_t firstSlot;
    std::uint32_t secondSlot;
    std::uint32_t offset;
    LogBuffer data;
    char* firstName;
    char* secondName;
};

union LogItem {
    LogItemHeader header;
    LogItemMsg msg;
    LogItemPolicyEvent policyEvent;
    LogItemFileId fileId;
    LogItemRead read;
    LogItemWrite write;
    LogItemCreatePosix createPosix;
    LogItemOpenPosix openPosix;
    LogItemMkdirPosix mkdirPosix;
    LogItemMknodPosix mknodPosix;
    LogItemRenamePosix renamePosix;
    LogItemSymlinkPosix symlinkPosix;
    LogItemFilePosix filePosix;
    LogItemEaPosix eaPosix;
    LogItemRemoveEaPosix removeEaPosix;
    LogItemSetAttrPosix setAttrPosix;
    LogItemGetAttrPosix getAttrPosix;
    LogItemLinkPosix linkPosix;
    LogItemWritePathPosix writePathPosix;
    LogItemTruncatePosix truncatePosix;
    LogItemResyncReqdPosix resyncReqdPosix;
    LogItemCreateWin createWin;
    LogItemRenameWin renameWin;
    LogItemSymlinkWin symlinkWin;
    LogItemBufferWin bufferWin;
    LogItemSetAttrWin setAttrWin;
    LogItemWordWin wordWin;
    LogItemLinkWin linkWin;
    LogItemSetSecurityWin setSecurityWin;
    LogItemWritePathWin writePathWin;
    LogItemTruncateWin truncateWin;
    LogItemResyncReqdWin resyncReqdWin;
    LogItemReOpenWin reOpenWin;
    LogItemSetValidLengthWin setValidLengthWin;
    LogItemExchange exchange;
    unsigned char bytes[LOG_RECORD_SIZE - LOG_ITEM_OFFSET];
};

// The decoded view of one record. `textWanted`, `itemText` and `headerText`
// are never packed: when `textWanted` is set, decoding writes the record's
// text lines into the two buffers (4096 and 256 bytes).
struct LogRecord {
    std::uint64_t sequence;
    std::uint32_t packetType;
    std::uint32_t flags;
    std::uint32_t time;
    std::uint32_t ruleSet;
    LogBuffer rules;
    char* processName;
    std::uint64_t shc;
    std::uint32_t textWanted;
    char* itemText;
    char* headerText;
    LogItem item;
};

static_assert(sizeof(LogBuffer) == 16, "a LogBuffer is 16 bytes");
static_assert(sizeof(LogPath) == 40, "a LogPath is 40 bytes");
static_assert(sizeof(LogRecord) == LOG_RECORD_SIZE, "a LogRecord is 240 bytes");
static_assert(offsetof(LogRecord, rules) == 24 && offsetof(LogRecord, processName) == 40 &&
                  offsetof(LogRecord, shc) == 48 && offsetof(LogRecord, textWanted) == 56 &&
                  offsetof(LogRecord, headerText) == 72 && offsetof(LogRecord, item) == LOG_ITEM_OFFSET,
              "the header fields sit where every reader expects them");

// The working area of one pack or decode: the table (count and lengths), the
// scalars, and one entry per segment. Entry 0 describes the table, entry 1
// the scalars, entries 2 onwards the segments after them.
struct LogSegments {
    std::uint32_t table[LOG_TABLE_BUFFER_SIZE / 4];
    unsigned char scalars[LOG_SCALARS_MAX + 8];
    std::uint32_t count;
    std::uint32_t next;
    LogBuffer segment[LOG_SEGMENTS_MAX];
};

// Delivers up to `count` bytes into `destination` and answers how many it
// delivered; 0 or less means failure or the end of the input. The record
// library asks again for what a short delivery left.
typedef int (*LogRecordReadFunction)(void* context, void* destination, unsigned int count);

struct LogRecordReader {
    LogRecordReadFunction read;
    void* context;
};

// One field of the kind table: where it sits in the view and how it travels.
enum LogFieldTypeE : std::uint8_t {
    eLogFieldU32 = 1,
    eLogFieldU64 = 2,
    // A string segment; the view holds its address.
    eLogFieldString = 3,
    // A buffer segment; the view holds a LogBuffer.
    eLogFieldBuffer = 4
};

struct LogField {
    std::uint8_t type;
    std::uint8_t offset;
    // The pointer slot becomes an offset in the self-relative form.
    std::uint8_t relative;
    // For a string: the view offsets of the u32 words that index into it.
    std::uint8_t indexOffsets[2];
};

constexpr unsigned int LOG_KIND_SCALARS_MAX = 12;
constexpr unsigned int LOG_KIND_PARTS_MAX = 8;

// One row of the kind table: the kind, its symbol and text name, its scalars
// and its parts (segments 4 onwards), each in wire order.
struct LogKind {
    std::uint32_t packetType;
    char const* symbol;
    char const* textName;
    std::uint8_t scalarCount;
    std::uint8_t partCount;
    LogField scalars[LOG_KIND_SCALARS_MAX];
    LogField parts[LOG_KIND_PARTS_MAX];
};

// The kind table's row of a packet type; null for a kind it does not hold.
LogKind const* logRecordKind(std::uint32_t packetType);
// The rows in kind order, and how many there are.
LogKind const* logRecordKinds(unsigned int* count);

// Packs (eLogConvertPack) a view into `segments`, or decodes a record whose
// segment entries 0 ... N-1 are set into the view (eLogConvertDecode whole,
// eLogConvertHeader the header, eLogConvertItem the item of a record whose
// header is decoded). Returns eLogRecordOk or a result code; a decode that
// fails leaves the view as it was, a pack that fails leaves nothing to send.
int logRecordConvert(int mode, LogRecord* record, LogSegments* segments);

// Reads a record's table and scalars through `reader` into `segments` and
// gives the size of the record buffer that will hold it.
int logRecordReadHeader(unsigned int* size, LogRecordReader const* reader, LogSegments* segments);

// After logRecordReadHeader: lays out `record` (a buffer of the size it gave,
// 8-byte aligned), reads segments 2 onwards into it, checks the whole record
// against its kind and decodes its header. `tableOffset`, when given, gets
// where the packed record starts inside the buffer. The text buffers are
// optional, both or none.
int logRecordReceive(unsigned int* tableOffset, LogRecordReader const* reader, LogSegments* segments,
                     void* record, char* itemText, char* headerText);

// Decodes the item of a record buffer whose header is decoded, from its own
// table; attaches both text buffers, or detaches them when they are not both
// given.
int logRecordIndex(void* record, char* itemText, char* headerText);

// The size of a record buffer as its own table tells it, or 0 when the table
// is not sound; a holder checks it against the bytes it has before indexing.
int logRecordBufferSize(void const* record);

// Without `target`: the size of the record buffer with `count` rule ids
// added, or 0 when the source is not a sound record or would grow too large.
// With `target`: writes that record (source's rule ids, then the new ones)
// and decodes it without text; eLogRecordOk and the table's offset, or a
// result code. Source and target must not overlap.
int logRecordAddRules(unsigned int* tableOffset, void const* source, void* target, std::uint32_t const* ruleIds,
                      unsigned int count);

// Without `target`: the size of the self-relative form of a record buffer
// with `spare` bytes after it, or 0 when the source is not a sound record.
// With `target` (8-byte aligned): writes that form and returns eLogRecordOk,
// or a result code.
int logRecordUnpack(void* target, void const* source, unsigned int spare);

// Text form. The header line shows sequence, rule set, rule ids, kind, flags,
// process and time of day (UTC); the item line per kind names the kind, holds
// the header line and the item's fields. Both are cut at their buffers'
// bounds. Kinds without an item line leave it empty.

// Writes both lines of a record whose text is wanted (`textWanted` set and
// both buffers attached); with `headerOnly`, the item line only names the
// kind ("HEADER ONLY"). Conversions call it; a holder of a decoded record may
// call it again after attaching buffers.
void logRecordWriteText(LogRecord const* record, int headerOnly);

// An identifier in its standard text form ("S-1-22-1-1000") into `text` of
// `size` bytes: 0, or -1 with an empty text when the bytes hold no identifier.
int logRecordSidText(char* text, unsigned int size, void const* sid, unsigned int length);

// A self-relative security descriptor in the security descriptor definition
// language, revision 1: owner, group, discretionary and system access lists
// ("O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FA;;;S-1-22-1-1000)"), well-known
// identifiers by their two-letter names. 0, or -1 with an empty text when the
// bytes are no descriptor or hold an entry the language cannot write.
int logRecordSecurityText(char* text, unsigned int size, void const* descriptor, unsigned int length);

#endif
