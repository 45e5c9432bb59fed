/*
 * Turns the bytes of a journal into plain values that own their strings, so a test can keep and
 * compare them after the read buffer is gone. readJournal loads a file and hands its content to
 * readJournalBytes, which takes one record per pass: header, body, index, then a copy into a
 * JournalRecord. A Cursor shared with the read callback carries the position, and the loop looks
 * at it to know whether the input is used up. Reading ends exactly at the last byte, with mbWhole
 * set, or at the first record the library rejects, with its result in miFailure and the earlier
 * records kept.
 */
#ifndef FILTERDRIVER_FUSE_TESTS_QFJOURNAL_H
#define FILTERDRIVER_FUSE_TESTS_QFJOURNAL_H

#include "filtertools/logrecord.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Reads a journal file back through the record library, record by record,
// as the user side does, into plain values the tests compare.

struct JournalRecord {
    // One flat shape serves all kinds of record: a field that the kind in muiType does not fill
    // keeps its default. A test has to look at muiType before it reads meaning into a zero or an
    // empty string.
    std::uint64_t muiSequence = 0;
    std::uint32_t muiType = 0;
    std::uint32_t muiFlags = 0;
    std::uint32_t muiRuleSet = 0;
    std::vector<std::uint32_t> mtRules;
    std::string msProcess;
    std::uint64_t muiShc = 0;
    std::uint32_t muiFileId = 0;
    std::string msPath;
    std::uint64_t muiOffset = 0;
    // The record's own length field, kept apart from msData.size() so that a test can compare the
    // two. A truncate record puts the new size here.
    std::uint64_t muiLength = 0;
    std::string msData;
    std::uint32_t muiMessageType = 0;
    std::string msText;
    std::uint32_t muiExists = 0;
    // Holds the one 32-bit value particular to the kind: message level, create or re-open options,
    // security information, attribute flags or resync status.
    std::uint32_t muiWord = 0;
    std::string msSecurity;  // security descriptor of a create or set-security record
    std::uint32_t muiTimes[2] = {0, 0};  // last access, last write of a set-attributes record
};

struct Journal {
    std::vector<JournalRecord> mtRecords;
    // An empty input counts as whole too, with no records in it.
    bool mbWhole = false;  // read to its very end
    int miFailure = 0;     // the record library's result where reading stopped
};

namespace journaldetail {

struct Cursor {
    std::string const* mpoBytes;
    std::size_t muiAt;
};

// The callback gives back at most what is left and returns that number: with 3 bytes left and a
// count of 8 it copies 3 and returns 3. Since the position never passes the end, the subtraction
// for left cannot wrap around.
inline int readBytes(void* context, void* destination, unsigned int count)
{
    auto* cursor = static_cast<Cursor*>(context);
    std::size_t const left = cursor->mpoBytes->size() - cursor->muiAt;
    std::size_t const take = count < left ? count : left;
    std::memcpy(destination, cursor->mpoBytes->data() + cursor->muiAt, take);
    cursor->muiAt += take;
    return static_cast<int>(take);
}

// A std::string must not be built from a null pointer, so null becomes the empty string; a test
// cannot tell the two apart.
inline std::string text(char const* value)
{
    return value != nullptr ? std::string(value) : std::string();
}

// The length is passed explicitly because the data may contain zero bytes.
inline std::string bufferBytes(LogBuffer const& buffer)
{
    return buffer.data != nullptr ? std::string(buffer.data, buffer.length) : std::string();
}

} // namespace journaldetail

inline Journal readJournalBytes(std::string const& bytes)
{
    using namespace journaldetail;
    Journal journal;
    Cursor cursor{&bytes, 0};
    LogRecordReader const reader{readBytes, &cursor};
    for (;;) {
        // The only place where reading can end well is between two records. Bytes left over after
        // the last full record go on to the header read and are judged there.
        if (cursor.muiAt == bytes.size()) {
            journal.mbWhole = true;
            return journal;
        }
        LogSegments segments;
        unsigned int size = 0;
        int result = logRecordReadHeader(&size, &reader, &segments);
        if (result != eLogRecordOk) {
            journal.miFailure = result;
            return journal;
        }
        // The size is rounded up to whole 8-byte words, so 20 bytes take 3 words. The element type
        // also gives the storage the alignment that the LogRecord view below relies on.
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        result = logRecordReceive(nullptr, &reader, &segments, buffer.data(), nullptr, nullptr);
        if (result == eLogRecordOk)
            result = logRecordIndex(buffer.data(), nullptr, nullptr);
        if (result != eLogRecordOk) {
            journal.miFailure = result;
            return journal;
        }
        // The view lies over buffer, which is freed at the end of this pass. Whatever the record
        // keeps has to be copied out of it.
        LogRecord const& view = *reinterpret_cast<LogRecord const*>(buffer.data());
        JournalRecord record;
        record.muiSequence = view.sequence;
        record.muiType = view.packetType;
        record.muiFlags = view.flags;
        record.muiRuleSet = view.ruleSet;
        // Rule ids lie packed, 4 bytes each; a length of 10 gives the ids at 0 and 4 and ignores
        // the last 2 bytes. The memcpy makes no demand on their alignment.
        for (std::uint32_t i = 0; i + 4 <= view.rules.length; i += 4) {
            std::uint32_t id = 0;
            std::memcpy(&id, view.rules.data + i, 4);
            record.mtRules.push_back(id);
        }
        record.msProcess = text(view.processName);
        record.muiShc = view.shc;
        LogItem const& item = view.item;
        switch (view.packetType) {
        case ePacketLogMsg:
            record.muiMessageType = item.msg.type;
            record.muiWord = item.msg.level;
            record.msText = text(item.msg.text);
            record.msData = bufferBytes(item.msg.data);
            break;
        case ePacketLogHeader:
            record.msText = text(item.header.title);
            break;
        // These records carry a file id and no path. A test finds the name through the create or
        // re-open record with the same id.
        case ePacketClose:
        case ePacketUnlinkWin:
            record.muiFileId = item.fileId.fileId;
            break;
        case ePacketRead:
            record.muiFileId = item.read.fileId;
            record.muiOffset = item.read.offset;
            record.muiLength = item.read.length;
            break;
        case ePacketWrite:
            record.muiFileId = item.write.fileId;
            record.muiOffset = item.write.offset;
            record.muiLength = item.write.length;
            record.msData = bufferBytes(item.write.data);
            break;
        case ePacketCreateWin:
            record.muiFileId = item.createWin.fileId;
            record.msPath = text(item.createWin.path.path);
            record.muiExists = item.createWin.exists;
            record.muiWord = item.createWin.options;
            record.msSecurity = bufferBytes(item.createWin.security);
            break;
        case ePacketReOpenWin:
            record.muiFileId = item.reOpenWin.fileId;
            record.msPath = text(item.reOpenWin.path.path);
            record.muiWord = item.reOpenWin.options;
            break;
        case ePacketSetSecurityWin:
            record.muiFileId = item.setSecurityWin.fileId;
            record.muiWord = item.setSecurityWin.information;
            record.msSecurity = bufferBytes(item.setSecurityWin.security);
            break;
        case ePacketSetAttrWin:
            record.muiFileId = item.setAttrWin.fileId;
            record.muiWord = item.setAttrWin.flags;
            record.muiTimes[0] = item.setAttrWin.atime;
            record.muiTimes[1] = item.setAttrWin.mtime;
            break;
        case ePacketRenameWin:
            record.muiFileId = item.renameWin.fileId;
            record.msPath = text(item.renameWin.path.path);
            break;
        case ePacketLinkWin:
            record.muiFileId = item.linkWin.fileId;
            record.msPath = text(item.linkWin.path.path);
            break;
        case ePacketSymlinkWin:
            record.muiFileId = item.symlinkWin.fileId;
            record.msPath = text(item.symlinkWin.path.path);
            record.msData = bufferBytes(item.symlinkWin.reparse);
            break;
        case ePacketSetEaWin:
            record.muiFileId = item.bufferWin.fileId;
            record.msData = bufferBytes(item.bufferWin.buffer);
            break;
        case ePacketWritePathWin:
            record.msPath = text(item.writePathWin.path.path);
            record.muiOffset = item.writePathWin.offset;
            record.muiLength = item.writePathWin.length;
            record.msData = bufferBytes(item.writePathWin.data);
            break;
        case ePacketTruncateWin:
            record.muiFileId = item.truncateWin.fileId;
            record.msPath = text(item.truncateWin.path.path);
            record.muiLength = item.truncateWin.size;
            break;
        case ePacketResyncReqdWin:
            record.muiFileId = item.resyncReqdWin.fileId;
            record.msPath = text(item.resyncReqdWin.path.path);
            record.muiWord = item.resyncReqdWin.status;
            break;
        // A kind without a case still becomes a record with the common fields, so positions in
        // mtRecords match positions in the journal.
        default:
            break;
        }
        journal.mtRecords.push_back(std::move(record));
    }
}

// A file that cannot be opened gives empty content, and so a whole journal without records.
// Callers that expect records check for them.
inline Journal readJournal(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return readJournalBytes(content.str());
}

#endif
