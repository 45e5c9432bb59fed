#ifndef FILTERTOOLS_TESTS_CAPTURELOGSAMPLES_H
#define FILTERTOOLS_TESTS_CAPTURELOGSAMPLES_H

// Capture logs for the text form and the capture-log tools' tests: one
// record of every kind with readable values (Linux paths, a security
// descriptor of a file of uid 1000 and gid 100), and a journal as the
// capture daemon begins one, all packed with the record library's writer.

#include "filtertools/logrecord.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace CaptureLogSamples {

using Bytes = std::vector<unsigned char>;

// A kind outside the table that readers still take (header only).
constexpr std::uint32_t UNKNOWN_KIND = 77;

// S-1-22-1-1000, S-1-22-2-100 and S-1-1-0 in binary form.
inline Bytes userSid()
{
    return {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0};
}
inline Bytes groupSid()
{
    return {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 100, 0, 0, 0};
}
inline Bytes everyoneSid()
{
    return {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
}

inline void put16(Bytes& bytes, unsigned value)
{
    bytes.push_back(static_cast<unsigned char>(value));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

inline void put32(Bytes& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct Ace {
    unsigned char type;
    unsigned char flags;
    std::uint32_t mask;
    Bytes sid;
};

// A self-relative descriptor: owner, group and a DACL of the given entries.
inline Bytes descriptor(Bytes const& owner, Bytes const& group, std::vector<Ace> const& aces, unsigned control = 0x8004)
{
    Bytes bytes{1, 0};
    put16(bytes, control);
    std::uint32_t const ownerOffset = owner.empty() ? 0 : 20;
    std::uint32_t const groupOffset = group.empty() ? 0 : static_cast<std::uint32_t>(20 + owner.size());
    std::uint32_t const daclOffset = static_cast<std::uint32_t>(20 + owner.size() + group.size());
    put32(bytes, ownerOffset);
    put32(bytes, groupOffset);
    put32(bytes, 0);
    put32(bytes, daclOffset);
    bytes.insert(bytes.end(), owner.begin(), owner.end());
    bytes.insert(bytes.end(), group.begin(), group.end());
    unsigned aclSize = 8;
    for (Ace const& ace : aces)
        aclSize += 8 + static_cast<unsigned>(ace.sid.size());
    bytes.push_back(2);
    bytes.push_back(0);
    put16(bytes, aclSize);
    put16(bytes, static_cast<unsigned>(aces.size()));
    put16(bytes, 0);
    for (Ace const& ace : aces) {
        bytes.push_back(ace.type);
        bytes.push_back(ace.flags);
        put16(bytes, 8 + static_cast<unsigned>(ace.sid.size()));
        put32(bytes, ace.mask);
        bytes.insert(bytes.end(), ace.sid.begin(), ace.sid.end());
    }
    return bytes;
}

// The descriptor of a file of uid 1000, gid 100, mode 0644: 128 bytes,
// "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FR;;;S-1-22-2-100)(A;;FR;;;WD)(A;;FA;;;S-1-22-1-1000)".
inline Bytes fileDescriptor()
{
    return descriptor(userSid(), groupSid(),
                      {{0, 0, 0x120089, groupSid()}, {0, 0, 0x120089, everyoneSid()}, {0, 0, 0x1F01FF, userSid()}});
}

// The packed bytes of a view; empty when packing fails.
inline Bytes pack(LogRecord const& record)
{
    LogSegments segments;
    LogRecord copy = record;
    copy.textWanted = 0;
    if (logRecordConvert(eLogConvertPack, &copy, &segments) != eLogRecordOk)
        return {};
    Bytes bytes;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        LogBuffer const& segment = segments.segment[i];
        bytes.insert(bytes.end(), segment.data, segment.data + segment.length);
    }
    return bytes;
}

// Builds views whose strings and buffers it keeps alive.
class RecordBuilder {
public:
    char* text(std::string const& value)
    {
        mtTexts.push_back(value);
        return mtTexts.back().data();
    }
    LogBuffer buffer(Bytes const& value)
    {
        mtBuffers.push_back(value);
        return LogBuffer{static_cast<std::uint32_t>(value.size()), 0,
                         value.empty() ? nullptr : reinterpret_cast<char*>(mtBuffers.back().data())};
    }
    LogBuffer buffer(std::string const& value) { return buffer(Bytes(value.begin(), value.end())); }
    // A path with its parent-name and file-name offsets; no second path.
    LogPath path(std::string const& value)
    {
        std::uint32_t const fileName = static_cast<std::uint32_t>(value.rfind('/') + 1);
        std::uint32_t const parent = static_cast<std::uint32_t>(value.rfind('/', fileName - 2) + 1);
        return LogPath{1, text(value), parent, fileName, nullptr, 0};
    }

    // A view with the common header fields; the caller fills the item.
    LogRecord header(std::uint32_t packetType, unsigned index)
    {
        static std::uint32_t const rules[2] = {1, 23};
        static char const* const processes[4] = {nullptr, "cp", "rsync", "vi"};
        LogRecord view;
        std::memset(&view, 0, sizeof view);
        view.packetType = packetType;
        view.flags = 0x14300001;
        view.sequence = (std::uint64_t(1) << 32) + index;
        view.time = 1700000000u + 61u * index;
        view.ruleSet = 3;
        unsigned const ruleCount = index % 3;
        view.rules = LogBuffer{4 * ruleCount, 0,
                               ruleCount > 0 ? reinterpret_cast<char*>(const_cast<std::uint32_t*>(rules)) : nullptr};
        view.processName = const_cast<char*>(processes[index % 4]);
        view.shc = packetType;
        return view;
    }

private:
    // Elements of a deque stay where they are as it grows.
    std::deque<std::string> mtTexts;
    std::deque<Bytes> mtBuffers;
};

// The view of kind `packetType` (any kind of the table, or UNKNOWN_KIND) as
// the every-kind log holds it at `index`.
inline LogRecord kindRecord(RecordBuilder& b, std::uint32_t packetType, unsigned index)
{
    LogRecord r = b.header(packetType, index);
    LogItem& i = r.item;
    std::string const file = "/data/docs/b.txt";
    std::string const report = "/data/docs/report.txt";
    switch (packetType) {
    case ePacketLogHeader:
        i.header = {1, 0, b.text("Replication Log")};
        break;
    case ePacketLogMsg:
        i.msg = {BINARY_LOG_TYPE_STARTUP, 1, b.text("1700000000"), b.buffer(std::string("abc"))};
        break;
    case ePacketPolicyEvent:
        i.policyEvent = {7, 12, b.text("Nightly"), b.text("backup"), b.text("schedule"), b.text("t1")};
        break;
    case ePacketClose:
    case ePacketUnlinkWin:
    case ePacketGetQuotaWin:
    case ePacketReOpenPosix:
        i.fileId.fileId = packetType == ePacketReOpenPosix ? 42 : (packetType == ePacketClose ? 41 : 51);
        break;
    case ePacketRead:
        i.read = {41, 4096, 512};
        break;
    case ePacketWrite:
        i.write = {41, 8192, 5, b.buffer(std::string("hello"))};
        break;
    case ePacketCreatePosix:
        i.createPosix = {42, b.text("/data/docs/a.txt"), 0100644, 1000, 100};
        break;
    case ePacketOpenPosix:
        i.openPosix = {42, b.text("/data/docs/a.txt"), 1700000123};
        break;
    case ePacketMkdirPosix:
        i.mkdirPosix = {b.text("/data/docs/new"), 040755, 1000, 100};
        break;
    case ePacketMknodPosix:
        i.mknodPosix = {b.text("/data/docs/fifo"), 010644, 5, 7, 2049};
        break;
    case ePacketRenamePosix:
        i.renamePosix = {b.text("/data/docs/a.txt"), b.text(file), 2};
        break;
    case ePacketSymlinkPosix:
        i.symlinkPosix = {b.text("/data/docs/link"), b.text("b.txt"), 1000, 100};
        break;
    case ePacketRmdirPosix:
        i.filePosix.file = b.text("/data/docs/old");
        break;
    case ePacketSetEaPosix:
        i.eaPosix = {b.text(file), b.text("user.Comment"), 1, b.buffer(std::string("note"))};
        break;
    case ePacketGetEaPosix:
        i.eaPosix = {b.text(file), b.text("user.Comment"), 0, LogBuffer{0, 0, nullptr}};
        break;
    case ePacketRemoveEaPosix:
        i.removeEaPosix = {b.text(file), b.text("user.Comment")};
        break;
    case ePacketSetAttrPosix:
        i.setAttrPosix = {b.text(file), 0100755, 1000, 100, 1700000001, 1700000002, 1700000003, 7};
        break;
    case ePacketGetAttrPosix:
        i.getAttrPosix = {b.text(file), 3};
        break;
    case ePacketLinkPosix:
        i.linkPosix = {b.text(file), b.text("/data/docs/c.txt")};
        break;
    case ePacketUnlinkPosix:
        i.filePosix.file = b.text("/data/docs/c.txt");
        break;
    case ePacketWritePathPosix:
        i.writePathPosix = {b.text(file), 0, 3, b.buffer(std::string("abc"))};
        break;
    case ePacketTruncatePosix:
        i.truncatePosix = {42, b.text(file), 100, 0};
        break;
    case ePacketResyncReqdPosix:
        i.resyncReqdPosix = {42, b.text(file)};
        break;
    case ePacketCreateWin: {
        LogItemCreateWin& c = i.createWin;
        c.fileId = 51;
        c.path = b.path(report);
        c.origTime = 1700000000;
        c.exists = 0;
        c.security = b.buffer(fileDescriptor());
        c.desiredAccess = 0x12019F;
        c.attributes = 0x80;
        c.options = 0x02000040;
        c.shareAccess = 3;
        c.userSid = b.buffer(userSid());
        c.secondSid = b.buffer(userSid());
        break;
    }
    case ePacketRenameWin: {
        LogItemRenameWin& c = i.renameWin;
        c.fileId = 51;
        c.path = b.path("/data/docs/final.txt");
        c.path.state = 0;
        c.path.altPath = b.text(report);
        c.path.altFileNameOffset = 11;
        c.thirdName = b.text("final.txt");
        c.targetRules = 1;
        break;
    }
    case ePacketSymlinkWin:
        i.symlinkWin = {52, b.path("/data/docs/latest"), b.buffer(std::string("report.txt"))};
        break;
    case ePacketSetEaWin:
        i.bufferWin = {51, 0, b.buffer(Bytes(12, 0x41))};
        break;
    case ePacketGetEaWin:
        i.bufferWin = {51, 0, LogBuffer{0, 0, nullptr}};
        break;
    case ePacketSetAttrWin:
        i.setAttrWin = {51, 0100644, 1700000001, 1700000002, 1700000003, 1700000004, 32, 15};
        break;
    case ePacketGetAttrWin:
        i.wordWin = {51, 1};
        break;
    case ePacketLinkWin:
        i.linkWin = {51, b.path("/data/docs/hard.txt")};
        break;
    case ePacketSetQuotaWin:
        i.bufferWin = {51, 0, b.buffer(Bytes(8, 1))};
        break;
    case ePacketSetSecurityWin:
        i.setSecurityWin = {51, 7, b.buffer(fileDescriptor()), LogBuffer{0, 0, nullptr}};
        break;
    case ePacketGetSecurityWin:
        i.wordWin = {51, 7};
        break;
    case ePacketSetVolumeInfoWin:
        i.bufferWin = {51, 4, b.buffer(Bytes(4, 2))};
        break;
    case ePacketGetVolumeInfoWin:
        i.wordWin = {51, 5};
        break;
    case ePacketSetFsctlWin:
        i.bufferWin = {51, 0x900A4, LogBuffer{0, 0, nullptr}};
        break;
    case ePacketGetFsctlWin:
        i.wordWin = {51, 0x900A8};
        break;
    case ePacketWritePathWin:
        i.writePathWin = {b.path(report), 4096, 6, b.buffer(std::string("abcdef"))};
        break;
    case ePacketTruncateWin:
        i.truncateWin = {51, b.path(report), 0, 0};
        break;
    case ePacketResyncReqdWin:
        i.resyncReqdWin = {51, b.path(report), 0xC0000022};
        break;
    case ePacketReOpenWin:
        i.reOpenWin.fileId = 51;
        i.reOpenWin.path = b.path(report);
        i.reOpenWin.options = 0x01000040;
        i.reOpenWin.userSid = b.buffer(userSid());
        break;
    case ePacketSetValidLengthWin:
        i.setValidLengthWin = {51, 65536, 0};
        break;
    case ePacketCreateObjectExch:
        i.exchange.firstName = b.text("Inbox");
        i.exchange.secondName = b.text("/Mail/Inbox/1");
        break;
    case ePacketCreateStreamExch:
        i.exchange.firstName = b.text("Inbox");
        i.exchange.secondName = b.text("body");
        break;
    case ePacketWriteStreamExch:
        i.exchange.firstName = b.text("Inbox");
        i.exchange.secondName = b.text("body");
        i.exchange.offset = 512;
        i.exchange.data = b.buffer(std::string("xyz"));
        break;
    case ePacketCloseObjectExch:
        i.exchange.firstName = b.text("Inbox");
        break;
    case ePacketDeleteObjectExch:
        i.exchange.secondName = b.text("/Mail/Inbox/1");
        break;
    case ePacketResyncReqdExch:
        i.exchange.firstName = b.text("/Mail/Inbox");
        break;
    default:
        break;
    }
    return r;
}

// Every kind of the table in kind order, then UNKNOWN_KIND.
inline std::vector<std::uint32_t> everyKind()
{
    unsigned count = 0;
    LogKind const* rows = logRecordKinds(&count);
    std::vector<std::uint32_t> kinds;
    for (unsigned i = 0; i < count; ++i)
        kinds.push_back(rows[i].packetType);
    kinds.push_back(UNKNOWN_KIND);
    return kinds;
}

// The packed records of the every-kind log, one per kind, in kind order.
inline std::vector<Bytes> everyKindRecords()
{
    RecordBuilder builder;
    std::vector<Bytes> records;
    unsigned index = 0;
    for (std::uint32_t kind : everyKind())
        records.push_back(pack(kindRecord(builder, kind, index++)));
    return records;
}

// A journal as the capture daemon writes one: its HEADER record, the start
// message, a file created, written twice and closed, its security changed.
inline std::vector<Bytes> journalRecords()
{
    RecordBuilder b;
    std::vector<Bytes> records;
    std::uint64_t sequence = 1;
    auto add = [&records, &sequence](LogRecord view) {
        view.sequence = sequence++;
        view.rules = LogBuffer{0, 0, nullptr};
        records.push_back(pack(view));
    };
    LogRecord r = b.header(ePacketLogHeader, 0);
    r.item.header = {1, 0, b.text("Replication Log")};
    add(r);
    r = b.header(ePacketLogMsg, 0);
    r.item.msg = {BINARY_LOG_TYPE_STARTUP, 1, b.text("1700000000"), LogBuffer{0, 0, nullptr}};
    add(r);
    r = b.header(ePacketLogMsg, 0);
    r.item.msg = {BINARY_LOG_TYPE_START_SYNC, 1, b.text("Start sync"), LogBuffer{0, 0, nullptr}};
    add(r);
    add(kindRecord(b, ePacketCreateWin, 1));
    for (unsigned k = 0; k < 2; ++k) {
        r = kindRecord(b, ePacketWritePathWin, 2);
        r.item.writePathWin.offset = 4096 * k;
        add(r);
    }
    add(kindRecord(b, ePacketSetSecurityWin, 3));
    add(kindRecord(b, ePacketClose, 4));
    return records;
}

// The log the statistics and browser tests analyse: files created, written
// through their ids and through their paths, closed and changed; a write
// through an id no creation named; an id created twice; a write of 0 bytes;
// paths that differ only in case and a path with an ampersand.
inline std::vector<Bytes> statisticsRecords()
{
    RecordBuilder b;
    std::vector<Bytes> records;
    unsigned index = 0;
    auto create = [&](std::uint32_t fileId, std::string const& path) {
        LogRecord r = kindRecord(b, ePacketCreateWin, index++);
        r.item.createWin.fileId = fileId;
        r.item.createWin.path = b.path(path);
        records.push_back(pack(r));
    };
    auto write = [&](std::uint32_t fileId, std::uint64_t length) {
        LogRecord r = kindRecord(b, ePacketWrite, index++);
        r.item.write = {fileId, 0, length, b.buffer(Bytes(static_cast<std::size_t>(length), 0x61))};
        records.push_back(pack(r));
    };
    auto writePath = [&](std::string const& path, std::uint64_t length) {
        LogRecord r = kindRecord(b, ePacketWritePathWin, index++);
        r.item.writePathWin = {b.path(path), 0, length, b.buffer(Bytes(static_cast<std::size_t>(length), 0x62))};
        records.push_back(pack(r));
    };
    auto byId = [&](std::uint32_t kind, std::uint32_t fileId) {
        LogRecord r = kindRecord(b, kind, index++);
        r.item.fileId.fileId = fileId;
        records.push_back(pack(r));
    };
    records.push_back(pack(kindRecord(b, ePacketLogHeader, index++)));
    create(1, "/data/docs/report.txt");
    create(2, "/data/docs/Report.txt");
    create(3, "/data/R&D/plan.txt");
    create(1, "/data/docs/other.txt");
    write(1, 1000);
    write(1, 24);
    write(2, 0);
    write(3, 4096);
    write(9, 777);
    writePath("/data/docs/report.txt", 3000);
    writePath("/data/logs/app.log", 2048);
    byId(ePacketClose, 1);
    byId(ePacketSetSecurityWin, 2);
    byId(ePacketTruncateWin, 3);
    byId(ePacketSetValidLengthWin, 3);
    byId(ePacketClose, 9);
    records.push_back(pack(kindRecord(b, ePacketRenamePosix, index++)));
    return records;
}

inline Bytes join(std::vector<Bytes> const& records)
{
    Bytes bytes;
    for (Bytes const& record : records)
        bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

inline bool writeFile(std::string const& path, Bytes const& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool const written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

} // namespace CaptureLogSamples

#endif
