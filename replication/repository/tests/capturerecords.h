/*
 * Builds the log records that tests feed to a sink, one static builder for each kind of change,
 * and numbers them as one run. A builder fills a zeroed LogRecord view through a temporary
 * CaptureRecord, whose text, buffer and path helpers keep the bytes the view points at. entry()
 * then packs the view into a LogEntry, and a null pointer comes back if packing fails. Records
 * leave a builder with sequence 1, so a test that needs distinct, rising numbers passes each entry
 * through one NumberedRecords object, which repacks it under a new number and rule set.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_CAPTURERECORDS_H
#define REPLICATION_REPOSITORY_TESTS_CAPTURERECORDS_H

#include "replication/common/logentry.h"

#include "filtertools/logrecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <deque>

// Builds capture records the way the capture daemon and the other filters
// write them, packed into log entries as a sink receives them. A record
// owns copies of every text and buffer its view points at until entry() has
// packed it.
class CaptureRecord {
public:
    // Stands in the handle field of records that name their file by path alone, as resyncWin() and
    // truncatePosix() do.
    static constexpr std::uint32_t NO_HANDLE = 0xFFFFFFFFu;

    explicit CaptureRecord(std::uint32_t type, std::uint32_t time = 1000)
    {
        // Zeroing the whole view, item included, gives every field a builder leaves alone a
        // defined value: null pointers, zero lengths, rule set 0.
        std::memset(&moView, 0, sizeof moView);
        moView.packetType = type;
        moView.time = time;
        // Must not be 0: the journal reader of the tests takes sequence 0 for the end-of-run
        // message and drops the entry.
        moView.sequence = 1;
        moView.flags = LOG_FLAG_ALLOCATED;
    }

    // Both accessors return references into this object, so they are good only while the record
    // lives; what is written through them reaches the entry only if it is set before entry().
    LogRecord& view() { return moView; }
    LogItem& item() { return moView.item; }

    // Adds flag bits to those every record of the capture daemon has.
    CaptureRecord& flags(std::uint32_t value)
    {
        // Or-ing keeps LOG_FLAG_ALLOCATED from the constructor, and passing 0 changes nothing.
        moView.flags |= value;
        return *this;
    }
    CaptureRecord& rules(QList<std::uint32_t> const& ids, std::uint32_t ruleSet = 1)
    {
        // The ids are laid end to end, 4 bytes each in the host's byte order, so {1, 2} becomes a
        // buffer of 8 bytes. The buffer's size counts bytes, not ids, and an empty list gives a
        // null buffer.
        QByteArray bytes;
        for (std::uint32_t id : ids)
            bytes.append(reinterpret_cast<char const*>(&id), 4);
        moView.rules = buffer(bytes);
        moView.ruleSet = ruleSet;
        return *this;
    }
    CaptureRecord& process(QByteArray const& name)
    {
        moView.processName = text(name);
        return *this;
    }

    // A copy that lives as long as the record.
    char* text(QByteArray const& value)
    {
        // The terminator is appended to the kept copy before its pointer is taken, since appending
        // may reallocate. A null or empty value still yields a valid pointer to an empty string; a
        // caller that needs a null pointer has to set it itself, as exchange() does.
        mtKept.push_back(value);
        mtKept.back().append('\0');
        return mtKept.back().data();
    }
    LogBuffer buffer(QByteArray const& value)
    {
        // Null and empty input give the same result, size 0 with a null pointer, so a builder
        // cannot express a buffer that is present but empty.
        if (value.isEmpty())
            return LogBuffer{0, 0, nullptr};
        mtKept.push_back(value);
        // The non-const data() detaches the kept array from the caller's shared one, so the
        // pointer refers to bytes that only this record owns.
        return LogBuffer{static_cast<std::uint32_t>(value.size()), 0, mtKept.back().data()};
    }
    // The path block of a name as the capture daemon fills it on Linux:
    // names keep their case, so there is no second form of the last name.
    // A "name:stream" suffix is kept out of the base name's length.
    LogPath path(QByteArray const& full, bool caseSensitive = true, QByteArray const& typed = QByteArray(),
                 std::uint32_t typedStreamOffset = 0)
    {
        // Value-initialised, so members not set below are zero.
        LogPath path{};
        path.state = caseSensitive ? 1 : 0;
        path.path = text(full);
        // Either separator counts, and the later one wins. With none, both searches give -1 and
        // the last name starts at offset 0.
        int const last = std::max(full.lastIndexOf('/'), full.lastIndexOf('\\'));
        path.parentNameOffset = static_cast<std::uint32_t>(last + 1);
        // Searching from the last name on keeps a drive colon out: in "C:\dir\f" the search starts
        // at 7 and finds nothing, so the name ends at 8, the full size. For "/a/b.txt:s" the last
        // name starts at 3 and the colon is at 8, which becomes fileNameOffset.
        int const colon = full.indexOf(':', last + 1);
        path.fileNameOffset = static_cast<std::uint32_t>(colon < 0 ? full.size() : colon);
        path.altPath = text(typed);
        path.altFileNameOffset = typedStreamOffset;
        return path;
    }

    LogEntryPtr entry()
    {
        LogEntryPtr entry = boost::make_shared<LogEntry>();
        // Packing works on a copy, which leaves the view as the builder filled it.
        LogRecord copy = moView;
        if (!entry->repack(copy))
            return LogEntryPtr();
        return entry;
    }

    // ---- Windows-form records (the Linux capture daemon writes these too)

    static LogEntryPtr createWin(std::uint32_t handle, QByteArray const& full, bool exists, std::uint32_t disposition,
                                 bool directory = false, QByteArray const& security = QByteArray(),
                                 QList<std::uint32_t> const& ruleIds = {1})
    {
        CaptureRecord record(ePacketCreateWin);
        record.flags(directory ? LOG_FLAG_DIRECTORY : 0).rules(ruleIds).process("writer");
        LogItemCreateWin& fields = record.item().createWin;
        fields.fileId = handle;
        fields.path = record.path(full);
        fields.exists = exists ? 1 : 0;
        fields.security = record.buffer(security);
        // The Windows attribute bits for a directory and for a normal file.
        fields.attributes = directory ? 0x10 : 0x80;
        // The disposition sits in the top byte of the options, so 2 becomes 0x02000000; the low 24
        // bits, the create options proper, stay 0.
        fields.options = disposition << 24;
        fields.ownerName = record.buffer("\\\\host\\owner");
        fields.userName = record.buffer("\\\\host\\user");
        return record.entry();
    }

    // The all-ones default for length means "as long as the data": three bytes of data give length
    // 3. An explicit length is stored as it is, so a record can state 10 bytes while carrying
    // three.
    static LogEntryPtr write(std::uint32_t handle, std::uint64_t offset, QByteArray const& data,
                             std::uint64_t length = ~std::uint64_t(0))
    {
        CaptureRecord record(ePacketWrite);
        record.rules({1});
        LogItemWrite& fields = record.item().write;
        fields.fileId = handle;
        fields.offset = offset;
        fields.length = length == ~std::uint64_t(0) ? static_cast<std::uint64_t>(data.size()) : length;
        fields.data = record.buffer(data);
        return record.entry();
    }

    // For record types whose item is just a handle. No rules are set, so the rule buffer stays
    // null and the rule set 0 until NumberedRecords stamps one.
    static LogEntryPtr fileId(std::uint32_t type, std::uint32_t handle)
    {
        CaptureRecord record(type);
        record.item().fileId.fileId = handle;
        return record.entry();
    }
    static LogEntryPtr close(std::uint32_t handle) { return fileId(ePacketClose, handle); }
    static LogEntryPtr unlinkWin(std::uint32_t handle) { return fileId(ePacketUnlinkWin, handle); }

    // The record holds a single path; the file it applies to is identified by the handle alone.
    static LogEntryPtr renameWin(std::uint32_t handle, QByteArray const& full, std::uint32_t targetRules,
                                 QList<std::uint32_t> const& ruleIds = {1})
    {
        CaptureRecord record(ePacketRenameWin);
        record.rules(ruleIds);
        LogItemRenameWin& fields = record.item().renameWin;
        fields.fileId = handle;
        fields.path = record.path(full);
        fields.targetRules = targetRules;
        return record.entry();
    }

    static LogEntryPtr linkWin(std::uint32_t handle, QByteArray const& full)
    {
        CaptureRecord record(ePacketLinkWin);
        record.rules({1});
        record.item().linkWin.fileId = handle;
        record.item().linkWin.path = record.path(full);
        return record.entry();
    }

    static LogEntryPtr reOpenWin(std::uint32_t handle, QByteArray const& full)
    {
        CaptureRecord record(ePacketReOpenWin);
        record.rules({1});
        record.item().reOpenWin.fileId = handle;
        record.item().reOpenWin.path = record.path(full);
        record.item().reOpenWin.userName = record.buffer("\\\\host\\user");
        return record.entry();
    }

    // Carries no handle: the path identifies the file. The length default works as in write().
    static LogEntryPtr writePathWin(QByteArray const& full, std::uint64_t offset, QByteArray const& data,
                                    std::uint64_t length = ~std::uint64_t(0))
    {
        CaptureRecord record(ePacketWritePathWin);
        record.rules({1});
        LogItemWritePathWin& fields = record.item().writePathWin;
        fields.path = record.path(full);
        fields.offset = offset;
        fields.length = length == ~std::uint64_t(0) ? static_cast<std::uint64_t>(data.size()) : length;
        fields.data = record.buffer(data);
        return record.entry();
    }

    static LogEntryPtr truncateWin(std::uint32_t handle, QByteArray const& full, std::uint64_t size)
    {
        CaptureRecord record(ePacketTruncateWin);
        record.rules({1});
        LogItemTruncateWin& fields = record.item().truncateWin;
        fields.fileId = handle;
        fields.path = record.path(full);
        fields.size = size;
        return record.entry();
    }

    // The flags here go into the item and are separate from the record's own flag bits, which
    // flags() sets.
    static LogEntryPtr setAttrWin(std::uint32_t handle, std::uint32_t flags, std::uint32_t mtime,
                                  std::uint32_t ctime, std::uint32_t attributes)
    {
        CaptureRecord record(ePacketSetAttrWin);
        LogItemSetAttrWin& fields = record.item().setAttrWin;
        fields.fileId = handle;
        fields.flags = flags;
        fields.mtime = mtime;
        fields.ctime = ctime;
        fields.winAttributes = attributes;
        return record.entry();
    }

    static LogEntryPtr setSecurityWin(std::uint32_t handle, QByteArray const& descriptor)
    {
        CaptureRecord record(ePacketSetSecurityWin);
        record.item().setSecurityWin.fileId = handle;
        record.item().setSecurityWin.information = 7;
        record.item().setSecurityWin.security = record.buffer(descriptor);
        return record.entry();
    }

    // SETEA, SETFSCTL, SETQUOTA, SETVOLUMEINFO.
    static LogEntryPtr bufferWin(std::uint32_t type, std::uint32_t handle, std::uint32_t word,
                                 QByteArray const& bytes)
    {
        // One item layout serves several types, so the word and the bytes are stored unchanged and
        // their meaning depends on the type passed in.
        CaptureRecord record(type);
        record.item().bufferWin.fileId = handle;
        record.item().bufferWin.word = word;
        record.item().bufferWin.buffer = record.buffer(bytes);
        return record.entry();
    }

    static LogEntryPtr symlinkWin(std::uint32_t handle, QByteArray const& full, QByteArray const& target)
    {
        CaptureRecord record(ePacketSymlinkWin);
        record.item().symlinkWin.fileId = handle;
        record.item().symlinkWin.path = record.path(full);
        // The target bytes go in as given, with no reparse header put around them.
        record.item().symlinkWin.reparse = record.buffer(target);
        return record.entry();
    }

    static LogEntryPtr resyncWin(QByteArray const& full, std::uint32_t status)
    {
        CaptureRecord record(ePacketResyncReqdWin);
        record.item().resyncReqdWin.fileId = NO_HANDLE;
        record.item().resyncReqdWin.path = record.path(full);
        record.item().resyncReqdWin.status = status;
        return record.entry();
    }

    static LogEntryPtr setValidLengthWin(std::uint32_t handle)
    {
        CaptureRecord record(ePacketSetValidLengthWin);
        record.item().setValidLengthWin.fileId = handle;
        return record.entry();
    }

    // One FILE_FULL_EA_INFORMATION entry, unpadded; chain() joins them.
    static QByteArray eaEntry(QByteArray const& name, QByteArray const& value, std::uint8_t flags = 0)
    {
        // The header is a 4-byte offset to the next entry, a flags byte, a name length byte and a
        // 2-byte value length, low byte first. The offset stays 0, which marks a last entry, until
        // eaChain() fills it in. Name "user" with value "ab" gives 8 + 4 + 1 + 2 = 15 bytes.
        QByteArray entry(8, '\0');
        entry[4] = static_cast<char>(flags);
        // The length leaves out the terminating zero added below. One byte holds it, so a name can
        // have at most 255 bytes, and a value at most 65535.
        entry[5] = static_cast<char>(name.size());
        entry[6] = static_cast<char>(value.size() & 0xFF);
        entry[7] = static_cast<char>(value.size() >> 8);
        entry += name;
        entry += '\0';
        entry += value;
        return entry;
    }
    static QByteArray eaChain(QList<QByteArray> const& entries)
    {
        QByteArray chain;
        for (int i = 0; i < entries.size(); ++i) {
            QByteArray entry = entries[i];
            // Every entry but the last is padded to a multiple of 4, so that the next one starts
            // aligned, and its offset is taken after padding. Two 15-byte entries give a first one
            // of 16 bytes with offset 16 and a chain of 31 bytes. An empty list gives an empty
            // chain.
            if (i + 1 < entries.size()) {
                while (entry.size() % 4 != 0)
                    entry += '\0';
                std::uint32_t const next = static_cast<std::uint32_t>(entry.size());
                std::memcpy(entry.data(), &next, 4);
            }
            chain += entry;
        }
        return chain;
    }

    // ---- Posix records

    static LogEntryPtr posixFile(std::uint32_t type, QByteArray const& file)
    {
        CaptureRecord record(type);
        record.rules({1}).process("posix");
        record.item().filePosix.file = record.text(file);
        return record.entry();
    }

    static LogEntryPtr createPosix(std::uint32_t handle, QByteArray const& file, std::uint32_t mode, std::uint32_t uid)
    {
        CaptureRecord record(ePacketCreatePosix);
        record.rules({1}).process("posix");
        LogItemCreatePosix& fields = record.item().createPosix;
        fields.fileId = handle;
        fields.file = record.text(file);
        fields.mode = mode;
        fields.uid = uid;
        return record.entry();
    }

    static LogEntryPtr openPosix(std::uint32_t handle, QByteArray const& file)
    {
        CaptureRecord record(ePacketOpenPosix);
        record.rules({1});
        record.item().openPosix.fileId = handle;
        record.item().openPosix.file = record.text(file);
        return record.entry();
    }

    // MKDIR and MKNOD share their first fields.
    static LogEntryPtr mkdirPosix(std::uint32_t type, QByteArray const& file, std::uint32_t mode, std::uint32_t uid)
    {
        CaptureRecord record(type);
        record.rules({1});
        record.item().mkdirPosix.file = record.text(file);
        record.item().mkdirPosix.mode = mode;
        record.item().mkdirPosix.uid = uid;
        return record.entry();
    }

    static LogEntryPtr symlinkPosix(QByteArray const& from, QByteArray const& to, std::uint32_t uid)
    {
        CaptureRecord record(ePacketSymlinkPosix);
        record.rules({1});
        record.item().symlinkPosix.from = record.text(from);
        record.item().symlinkPosix.to = record.text(to);
        record.item().symlinkPosix.uid = uid;
        return record.entry();
    }

    // RENAME and LINK.
    static LogEntryPtr fromTo(std::uint32_t type, QByteArray const& from, QByteArray const& to)
    {
        CaptureRecord record(type);
        record.rules({1});
        // The renamePosix member is filled for a LINK as well, which relies on both items having
        // the same layout for the two names.
        record.item().renamePosix.from = record.text(from);
        record.item().renamePosix.to = record.text(to);
        return record.entry();
    }

    static LogEntryPtr writePathPosix(QByteArray const& file, std::uint64_t offset, QByteArray const& data,
                                      std::uint64_t length = ~std::uint64_t(0))
    {
        CaptureRecord record(ePacketWritePathPosix);
        record.rules({1});
        LogItemWritePathPosix& fields = record.item().writePathPosix;
        fields.file = record.text(file);
        fields.offset = offset;
        fields.length = length == ~std::uint64_t(0) ? static_cast<std::uint64_t>(data.size()) : length;
        fields.data = record.buffer(data);
        return record.entry();
    }

    static LogEntryPtr truncatePosix(QByteArray const& file, std::uint64_t size)
    {
        CaptureRecord record(ePacketTruncatePosix);
        record.rules({1});
        // The path names the file here, so the handle field says explicitly that there is none;
        // left zeroed, it would read as handle 0.
        record.item().truncatePosix.fileId = NO_HANDLE;
        record.item().truncatePosix.file = record.text(file);
        record.item().truncatePosix.size = size;
        return record.entry();
    }

    static LogEntryPtr setEaPosix(QByteArray const& file, QByteArray const& name, QByteArray const& value,
                                  std::uint32_t flags = 0)
    {
        CaptureRecord record(ePacketSetEaPosix);
        record.item().eaPosix.file = record.text(file);
        record.item().eaPosix.name = record.text(name);
        record.item().eaPosix.flags = flags;
        // An attribute with an empty value is recorded as size 0 with a null pointer.
        record.item().eaPosix.value = record.buffer(value);
        return record.entry();
    }

    static LogEntryPtr removeEaPosix(QByteArray const& file, QByteArray const& name)
    {
        CaptureRecord record(ePacketRemoveEaPosix);
        record.item().removeEaPosix.file = record.text(file);
        record.item().removeEaPosix.name = record.text(name);
        return record.entry();
    }

    static LogEntryPtr setAttrPosix(QByteArray const& file, std::uint32_t mode, std::uint32_t uid, std::uint32_t flags)
    {
        CaptureRecord record(ePacketSetAttrPosix);
        record.rules({1});
        record.item().setAttrPosix.file = record.text(file);
        record.item().setAttrPosix.mode = mode;
        record.item().setAttrPosix.uid = uid;
        record.item().setAttrPosix.flags = flags;
        return record.entry();
    }

    // ---- Exchange records: the sequence in the first name, the path or
    // stream name in the second.

    static LogEntryPtr exchange(std::uint32_t type, QByteArray const& first, QByteArray const& second,
                                std::uint32_t offset = 0, QByteArray const& data = QByteArray())
    {
        CaptureRecord record(type);
        record.rules({1});
        LogItemExchange& fields = record.item().exchange;
        // Null and empty differ here: QByteArray() leaves the name pointer null, while
        // QByteArray("") gives a pointer to an empty string.
        fields.firstName = first.isNull() ? nullptr : record.text(first);
        fields.secondName = second.isNull() ? nullptr : record.text(second);
        fields.offset = offset;
        fields.data = record.buffer(data);
        return record.entry();
    }

private:
    // Holds raw pointers into mtKept, so the two belong together until entry() has packed the
    // view.
    LogRecord moView;
    // A deque, because adding at its end leaves the elements already there in place; nothing is
    // removed while the record lives.
    std::deque<QByteArray> mtKept;
};

// Numbers entries as the capture daemon of one run does (the run in the high
// word), stamping every record with its rule set and, when given, a time.
class NumberedRecords {
public:
    // Run 2 starts the counter at 0x200000000, so its first entry gets 0x200000001. Only the low
    // 32 bits of the run survive the shift.
    explicit NumberedRecords(std::uint64_t run, std::uint32_t ruleSet = 1) : mulNext(run << 32), muiRuleSet(ruleSet) {}

    // Returns a new entry and leaves the one passed in unchanged. A null entry, such as a
    // builder's failed packing, gives null back and uses up no number; a failed repack here does
    // use one.
    LogEntryPtr operator()(LogEntryPtr const& entry, std::uint32_t time = 0)
    {
        if (!entry || entry->record() == nullptr)
            return LogEntryPtr();
        // A shallow copy: its pointers still lead to the source entry's data, which has to stay
        // alive until repack() is done.
        LogRecord copy = *entry->record();
        copy.sequence = ++mulNext;
        // Replaces the rule set given through rules(), while the rule ids stay as they were.
        copy.ruleSet = muiRuleSet;
        // Zero means "keep the entry's own time", so a time of 0 cannot be stamped.
        if (time != 0)
            copy.time = time;
        LogEntryPtr const numbered = boost::make_shared<LogEntry>();
        return numbered->repack(copy) ? numbered : LogEntryPtr();
    }

    // The number given out last. Before the first call it is the run shifted up with a low word of
    // 0, which no entry carries.
    std::uint64_t last() const { return mulNext; }

private:
    // Incremented before use, so between calls it holds the last number handed out, not the one to
    // come.
    std::uint64_t mulNext;
    std::uint32_t muiRuleSet;
};

#endif
