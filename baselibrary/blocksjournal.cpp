/*
 * Collects the pending images of several block caches into one checksummed batch, and writes that
 * batch out again when a journal that still holds it is opened. touch() queues a cache, begin()
 * and end() count nesting, and commit() builds the batch in memory, writes and syncs it, lets each
 * queued cache write its pieces in place and then empties the journal. open() runs replay() while
 * no member is attached; there parseBatch() reads the layout that commit() emits, so the two have
 * to change together. Once mbFailed is set, commit() refuses all work until the next open().
 */
#include "baselibrary/blocksjournal.h"

#include "baselibrary/blockcache.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace Quarn {

namespace {

constexpr std::uint32_t BATCH_MAGIC = 0x4C4E524A;
constexpr std::uint32_t TRAILER_MAGIC = 0x5443494D;
// Version 1 batches hold whole blocks (and control data) only; version 2
// ones may hold pieces of blocks, each at its offset in its block.
constexpr std::uint32_t VERSION_WHOLE = 1;
constexpr std::uint32_t VERSION_PIECES = 2;
// The header, record head and trailer sizes are multiples of 8. commit() can therefore pad the
// whole buffer, while parseBatch() pads each entry's own span, and both arrive at the same
// positions.
constexpr unsigned HEADER_SIZE = 32;
constexpr unsigned FILE_ENTRY_SIZE = 8;
constexpr unsigned RECORD_HEAD_SIZE = 24;
constexpr unsigned TRAILER_SIZE = 16;
// An emptied journal up to this size keeps its blocks.
constexpr std::uint64_t KEEP_SIZE = 16u << 20;

// One hook serves all journals of the process, because writeAt() is static.
std::atomic<BlocksJournal::WriteHookT> gWriteHook{nullptr};

// Rounds up to a multiple of 8: 29 gives 32, and 32 stays 32. The top seven 64-bit values would
// wrap to 0, which the 32-bit sizes read from a batch cannot reach.
std::uint64_t pad8(std::uint64_t n)
{
    return (n + 7u) & ~std::uint64_t(7);
}

void append32(std::vector<char>& out, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    out.insert(out.end(), bytes, bytes + 4);
}

void append64(std::vector<char>& out, std::uint64_t value)
{
    char bytes[8];
    qToLittleEndian<quint64>(value, bytes);
    out.insert(out.end(), bytes, bytes + 8);
}

// Padding after a name is covered by the trailer's checksum, since commit() sums the file table
// whole. Padding after a record's bytes is covered by no checksum.
void appendPadding(std::vector<char>& out)
{
    out.resize(pad8(out.size()), '\0');
}

// Continues a running CRC, so summing two pieces in turn gives the CRC of both joined, and n of 0
// returns crc unchanged. zlib takes its length as a uInt, hence the chunks.
std::uint32_t crcOf(std::uint32_t crc, char const* data, std::size_t n)
{
    uLong value = crc;
    while (n > 0) {
        uInt const chunk = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
        value = ::crc32(value, reinterpret_cast<Bytef const*>(data), chunk);
        data += chunk;
        n -= chunk;
    }
    return static_cast<std::uint32_t>(value);
}

// A member's name as a batch holds it: a clean relative path that stays
// inside the journal's directory.
bool validName(QString const& name)
{
    // Comparing with cleanPath() rejects "a//b", "./a" and "a/../b". A leading ".." survives
    // cleaning, so it has its own tests. Replay opens files by these names, so a looser test would
    // let a batch write outside the directory.
    return !name.isEmpty() && !name.contains(QChar(0)) && !name.startsWith(QLatin1Char('/')) &&
           QDir::cleanPath(name) == name && name != QLatin1String("..") && !name.startsWith(QLatin1String("../")) &&
           name != QLatin1String(".");
}

// One record of a batch read back: where its bytes go and the bytes.
struct ReplayRecord {
    unsigned muiFile;
    std::uint64_t mulOffset;
    // Points into the buffer given to parseBatch(), which must stay alive and keep its size until
    // the record is written.
    char const* mpcData;
    unsigned muiSize;
};

struct ReplayFile {
    unsigned muiBlockSize;
    QString msName;
};

// Parses a whole batch; false when anything in it is out of place.
bool parseBatch(std::vector<char> const& bytes, std::vector<ReplayFile>& files, std::vector<ReplayRecord>& records)
{
    char const* const base = bytes.data();
    std::uint64_t const size = bytes.size();
    // Makes the fixed reads of header and trailer fall inside the buffer, and keeps size -
    // TRAILER_SIZE from wrapping.
    if (size < HEADER_SIZE + TRAILER_SIZE)
        return false;
    std::uint32_t const version = qFromLittleEndian<quint32>(base + 4);
    if (qFromLittleEndian<quint32>(base) != BATCH_MAGIC || (version != VERSION_WHOLE && version != VERSION_PIECES) ||
        qFromLittleEndian<quint64>(base + 8) != size)
        return false;
    char const* const trailer = base + size - TRAILER_SIZE;
    if (qFromLittleEndian<quint32>(trailer) != TRAILER_MAGIC || qFromLittleEndian<quint64>(trailer + 8) != size)
        return false;
    std::uint32_t const fileCount = qFromLittleEndian<quint32>(base + 16);
    std::uint32_t const recordCount = qFromLittleEndian<quint32>(base + 20);
    std::uint64_t const end = size - TRAILER_SIZE;
    // Runs over the same bytes in the same order as in commit(): header, padded file table, then
    // each record's head. Record bytes enter through the checksum held in their head.
    std::uint32_t crc = crcOf(0, base, HEADER_SIZE);
    std::uint64_t at = HEADER_SIZE;
    for (std::uint32_t f = 0; f < fileCount; ++f) {
        // at never passes end, so end - at cannot wrap. Adding a size read from the file to at and
        // comparing the sum would lose that guarantee.
        if (end - at < FILE_ENTRY_SIZE)
            return false;
        unsigned const blockSize = qFromLittleEndian<quint32>(base + at);
        std::uint32_t const nameSize = qFromLittleEndian<quint32>(base + at + 4);
        // A zero block size would divide by zero in the range test of the records below.
        if (blockSize == 0 || nameSize > end - at - FILE_ENTRY_SIZE)
            return false;
        std::uint64_t const entry = pad8(FILE_ENTRY_SIZE + std::uint64_t(nameSize));
        if (entry > end - at)
            return false;
        QString const name = QString::fromUtf8(base + at + FILE_ENTRY_SIZE, static_cast<qsizetype>(nameSize));
        if (!validName(name))
            return false;
        crc = crcOf(crc, base + at, entry);
        files.push_back(ReplayFile{blockSize, name});
        at += entry;
    }
    for (std::uint32_t r = 0; r < recordCount; ++r) {
        if (end - at < RECORD_HEAD_SIZE)
            return false;
        char const* const head = base + at;
        std::uint32_t const file = qFromLittleEndian<quint32>(head);
        std::uint32_t const count = qFromLittleEndian<quint32>(head + 4);
        std::uint64_t const block = qFromLittleEndian<quint64>(head + 8);
        std::uint32_t const offset = qFromLittleEndian<quint32>(head + 20);
        // count is bounded by the block size first, so the last subtraction cannot wrap. With
        // 4096-byte blocks and 100 bytes, the offset may be at most 3996.
        if (file >= files.size() || count == 0 || count > files[file].muiBlockSize ||
            count > end - at - RECORD_HEAD_SIZE || (version == VERSION_WHOLE && offset != 0) ||
            offset > files[file].muiBlockSize - count)
            return false;
        std::uint64_t const blockSize = files[file].muiBlockSize;
        // Keeps the end of the block, (block + 1) * blockSize, within a signed 64-bit position,
        // which is what writeAt() casts its offset to.
        if (block > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / blockSize - 1)
            return false;
        std::uint64_t const span = pad8(RECORD_HEAD_SIZE + std::uint64_t(count));
        if (span > end - at)
            return false;
        // The record's own checksum skips bytes 16 to 23 of the head: the checksum itself and the
        // offset. The offset is covered by the trailer's checksum, which takes in all 24 bytes.
        std::uint32_t const own = crcOf(crcOf(0, head, 16), head + RECORD_HEAD_SIZE, count);
        if (own != qFromLittleEndian<quint32>(head + 16))
            return false;
        crc = crcOf(crc, head, RECORD_HEAD_SIZE);
        // Block 3 of 4096-byte blocks with offset 512 goes to file position 12800.
        records.push_back(ReplayRecord{file, block * blockSize + offset, head + RECORD_HEAD_SIZE, count});
        at += span;
    }
    // Entries must end exactly at the trailer; a gap makes the batch invalid even when the
    // checksums match.
    return at == end && crc == qFromLittleEndian<quint32>(trailer + 4);
}

} // namespace

// Keeps a plain pointer even when built from a shared one, so something else has to keep the
// journal alive until the batch ends.
BlocksJournal::Batch::Batch(BlocksJournal* journal) : mpoJournal(journal)
{
    if (mpoJournal != nullptr)
        mpoJournal->begin();
}

BlocksJournal::Batch::~Batch()
{
    end();
}

// The pointer is cleared before the journal is called, so the destructor does not count the same
// batch down twice. For the same reason a second end() returns true whatever the first one
// returned.
bool BlocksJournal::Batch::end()
{
    if (mpoJournal == nullptr)
        return true;
    BlocksJournal* journal = mpoJournal;
    mpoJournal = nullptr;
    return journal->end();
}

BlocksJournal::BlocksJournal() : muiDepth(0), muiMembers(0), mbFailed(false), mulCommits(0) {}

BlocksJournal::~BlocksJournal()
{
    close();
}

void BlocksJournal::setWriteHook(WriteHookT hook)
{
    gWriteHook.store(hook);
}

// The hook is loaded once, so the calls before and after the write reach the same function. Its
// answer is capped at n, and a shortened write is reported as failed even though its bytes went
// out, as when a crash cuts a write.
bool BlocksJournal::writeAt(RawFile& file, std::uint64_t offset, char const* data, unsigned n, WriteE kind)
{
    WriteHookT const hook = gWriteHook.load();
    unsigned const count = hook != nullptr ? std::min(hook(kind, n, false), n) : n;
    bool written = file.setPosition(static_cast<std::int64_t>(offset), RawFile::eStart);
    if (written) {
        Extent const out(data, count);
        written = file.write(out) && out.available() == 0;
    }
    if (hook != nullptr)
        hook(kind, count, true);
    if (!written || count != n) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to write" << n << "bytes at" << offset << "of" << file.path()
                                          << TraceErrorCode(file.lastError()));
        return false;
    }
    return true;
}

bool BlocksJournal::open(QString const& path)
{
    QTRACE_IN(eTraceBlocks, << "BlocksJournal::open" << path);
    if (muiMembers != 0) {
        QTRACE(eTraceBlocks, TraceAlways, << "Journal still has members" << moFile.path() << muiMembers);
        return false;
    }
    close();
    // Has to be asked before create(), which makes the file.
    bool const existed = QFileInfo::exists(path);
    if (!moFile.create(path, RawFile::eReadWrite)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to open journal" << path << TraceErrorCode(moFile.lastError()));
        return false;
    }
    unsigned error = 0;
    // Syncing a new file does not by itself make its directory entry durable. Without this step a
    // crash could lose the journal's name together with a batch already synced into it.
    if (!existed && !Platform::syncDirectoryOf(path, error)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to sync the directory of" << path << TraceErrorCode(error));
        moFile.close();
        return false;
    }
    msDirectory = QFileInfo(path).absolutePath();
    // No other step clears a failure, so a failed journal has to be opened again before it
    // commits.
    mbFailed = false;
    muiDepth = 0;
    mulCommits = 0;
    if (!replay()) {
        moFile.close();
        return false;
    }
    QTRACE_OUT(eTraceBlocks, << "BlocksJournal::open" << true);
    return true;
}

bool BlocksJournal::close()
{
    if (!moFile)
        return false;
    if (muiMembers != 0) {
        QTRACE(eTraceBlocks, TraceAlways, << "Journal still has members" << moFile.path() << muiMembers);
        return false;
    }
    mtTouched.clear();
    mtBatch.clear();
    mtBatch.shrink_to_fit();
    muiDepth = 0;
    return moFile.close();
}

// For a journal in /data, the path /data/a/t becomes "a/t", while /other/t becomes "../other/t"
// and is refused. A successful call raises the member count, which blocks open() and close() until
// detach() lowers it.
bool BlocksJournal::attach(QString const& path, QString& name)
{
    if (!moFile) {
        QTRACE(eTraceBlocks, TraceAlways, << "Journal not open for" << path);
        return false;
    }
    name = QDir(msDirectory).relativeFilePath(QFileInfo(path).absoluteFilePath());
    if (!validName(name)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Not in the journal's directory" << path << moFile.path());
        return false;
    }
    ++muiMembers;
    return true;
}

// Takes the member off the list without writing its images, so a member that wants them kept has
// to flush() first. Leaving it listed would make commit() follow a pointer to a cache that may be
// gone.
void BlocksJournal::detach(BlockCache& member)
{
    auto found = std::find(mtTouched.begin(), mtTouched.end(), &member);
    if (found != mtTouched.end())
        mtTouched.erase(found);
    member.mbTouched = false;
    if (muiMembers != 0)
        --muiMembers;
}

// mbTouched mirrors membership of mtTouched. It saves a search and keeps a member from getting two
// file entries; the position in the list becomes its file index in the batch.
void BlocksJournal::touch(BlockCache& member)
{
    if (!member.mbTouched) {
        member.mbTouched = true;
        mtTouched.push_back(&member);
    }
}

void BlocksJournal::begin()
{
    ++muiDepth;
}

// With two batches open, the first end() just reports whether the journal has failed and the
// second one commits. An end() without a begin() commits nothing.
bool BlocksJournal::end()
{
    if (muiDepth == 0)
        return !mbFailed;
    if (--muiDepth != 0)
        return !mbFailed;
    return commit();
}

bool BlocksJournal::flush()
{
    return commit();
}

bool BlocksJournal::empty(bool sync)
{
    // A small journal keeps its blocks and only loses its header, so that the
    // next batch overwrites it without growing the file; a large one is cut.
    std::uint64_t const size = moFile.size();
    bool result = true;
    if (size > KEEP_SIZE) {
        WriteHookT const hook = gWriteHook.load();
        if (hook != nullptr)
            hook(eWriteEmpty, 0, false);
        result = moFile.truncate(0, false);
        if (hook != nullptr)
            hook(eWriteEmpty, 0, true);
    } else if (size != 0) {
        // A file shorter than the header gets no more zeros than it has bytes, so emptying does
        // not grow it. Zeros over the magic are what replay() takes for an emptied journal.
        char const zeros[HEADER_SIZE] = {};
        result = writeAt(moFile, 0, zeros, static_cast<unsigned>(std::min<std::uint64_t>(size, HEADER_SIZE)),
                         eWriteEmpty);
    }
    if (result && sync)
        result = moFile.sync();
    if (!result)
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to empty journal" << moFile.path()
                                          << TraceErrorCode(moFile.lastError()));
    return result;
}

bool BlocksJournal::commit()
{
    if (mbFailed || !moFile)
        return false;
    if (mtTouched.empty())
        return true;

    // The batch: header, file table, one record per piece of a pending
    // image, trailer. Its size and record count are known before it is
    // built, so that the trailer's checksum runs along as it grows.
    std::vector<char>& out = mtBatch;
    out.clear();
    std::uint64_t length = HEADER_SIZE + TRAILER_SIZE;
    std::uint32_t records = 0;
    bool whole = true;
    for (BlockCache* member : mtTouched) {
        // Has to come first: the lengths summed here and the records appended below are both read
        // from mtPieces, and they must agree for the batch length to be right.
        member->preparePieces();
        length += pad8(FILE_ENTRY_SIZE + std::uint64_t(member->msJournalName.toUtf8().size()));
        if (!member->mtPendingHead.empty()) {
            length += pad8(RECORD_HEAD_SIZE + member->mtPendingHead.size());
            ++records;
        }
        for (BlockCache::PieceS const& piece : member->mtPieces) {
            // A piece of 100 bytes takes 24 + 100 = 124 bytes, padded to 128.
            length += pad8(RECORD_HEAD_SIZE + std::uint64_t(piece.muiLength));
            // A piece as long as its block can only start at offset 0, which is what version 1
            // demands. Control bytes also have offset 0, so they do not force version 2.
            whole = whole && piece.muiLength == member->muiBlockSize;
        }
        records += static_cast<std::uint32_t>(member->mtPieces.size());
    }
    if (records == 0) {
        // Every image is what its file holds already.
        for (BlockCache* member : mtTouched) {
            member->clearPending();
            member->mbTouched = false;
        }
        mtTouched.clear();
        ++mulCommits;
        return true;
    }
    // writeAt() takes its count as an unsigned, so a longer batch would be cut by the cast below.
    if (length > std::numeric_limits<unsigned>::max()) {
        QTRACE(eTraceBlocks, TraceAlways, << "Batch too large" << moFile.path() << length);
        mbFailed = true;
        return false;
    }
    out.reserve(length);
    append32(out, BATCH_MAGIC);
    append32(out, whole ? VERSION_WHOLE : VERSION_PIECES);
    append64(out, length);
    append32(out, static_cast<std::uint32_t>(mtTouched.size()));
    append32(out, records);
    append64(out, 0);
    for (BlockCache const* member : mtTouched) {
        QByteArray const name = member->msJournalName.toUtf8();
        append32(out, member->muiBlockSize);
        append32(out, static_cast<std::uint32_t>(name.size()));
        out.insert(out.end(), name.constData(), name.constData() + name.size());
        appendPadding(out);
    }
    std::uint32_t crc = crcOf(0, out.data(), out.size());
    auto appendRecord = [&](std::uint32_t file, std::uint64_t block, unsigned offset, char const* data,
                            unsigned count) {
        // An index rather than a pointer, because appending may move the buffer.
        std::size_t const head = out.size();
        append32(out, file);
        append32(out, count);
        append64(out, block);
        // Evaluated while just the first 16 bytes of the head are in the buffer, the same range
        // that parseBatch() sums.
        append32(out, crcOf(crcOf(0, out.data() + head, 16), data, count));
        append32(out, offset);
        crc = crcOf(crc, out.data() + head, RECORD_HEAD_SIZE);
        out.insert(out.end(), data, data + count);
        appendPadding(out);
    };
    for (std::uint32_t file = 0; file < mtTouched.size(); ++file) {
        BlockCache const& member = *mtTouched[file];
        if (!member.mtPendingHead.empty())
            appendRecord(file, 0, 0, member.mtPendingHead.data(),
                         static_cast<unsigned>(member.mtPendingHead.size()));
        for (BlockCache::PieceS const& piece : member.mtPieces)
            appendRecord(file, piece.mulBlock, piece.muiOffset, piece.mpcBytes, piece.muiLength);
    }
    append32(out, TRAILER_MAGIC);
    append32(out, crc);
    append64(out, length);

    // No member file is touched before this sync succeeds, so a failure here leaves them all as
    // the previous batch left them.
    if (!writeAt(moFile, 0, out.data(), static_cast<unsigned>(out.size()), eWriteJournal) || !moFile.sync()) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to write journal" << moFile.path());
        mbFailed = true;
        return false;
    }
    for (BlockCache* member : mtTouched) {
        if (!member->writePending()) {
            // The journal keeps the batch; the next opening writes it again.
            QTRACE(eTraceBlocks, TraceAlways, << "Failed to write batch in place" << moFile.path());
            mbFailed = true;
            return false;
        }
    }
    // Needs neither a sync nor a check. If the old header survives, replay writes bytes the files
    // already hold, and the next batch replaces it before commit() changes those files again.
    empty(false);
    for (BlockCache* member : mtTouched) {
        member->clearPending();
        member->mbTouched = false;
    }
    mtTouched.clear();
    // The buffer is kept for the next commit up to 4 MiB. It is cleared first because shrinking
    // goes down to the current size.
    if (out.capacity() > (4u << 20)) {
        out.clear();
        out.shrink_to_fit();
    }
    ++mulCommits;
    return true;
}

// Returns true for an empty or emptied journal, for a dropped batch and for a replayed one. False
// means that reading, writing or syncing failed; open() then closes the journal and attach()
// refuses members.
bool BlocksJournal::replay()
{
    std::uint64_t const size = moFile.size();
    if (size == 0)
        return true;
    std::vector<char> bytes;
    bool complete = false;
    std::vector<ReplayFile> files;
    std::vector<ReplayRecord> records;
    unsigned char header[HEADER_SIZE] = {};
    if (size >= HEADER_SIZE) {
        Extent in(header, HEADER_SIZE);
        if (!moFile.setPosition(0, RawFile::eStart) || !moFile.read(in) || in.available() != 0) {
            QTRACE(eTraceBlocks, TraceAlways, << "Failed to read journal" << moFile.path()
                                              << TraceErrorCode(moFile.lastError()));
            return false;
        }
    }
    if (size >= HEADER_SIZE && qFromLittleEndian<quint32>(header) == BATCH_MAGIC) {
        std::uint64_t const length = qFromLittleEndian<quint64>(header + 8);
        // The length is checked against the file size before memory is taken for it. It may well
        // be smaller, since a journal keeps its blocks after a longer batch.
        if (length >= HEADER_SIZE + TRAILER_SIZE && length <= size &&
            length <= static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max())) {
            bytes.resize(length);
            std::uint64_t done = 0;
            bool read = moFile.setPosition(0, RawFile::eStart);
            while (read && done < length) {
                unsigned const chunk = static_cast<unsigned>(std::min<std::uint64_t>(length - done, 1u << 30));
                Extent part(bytes.data() + done, chunk);
                read = moFile.read(part) && part.available() == 0;
                done += chunk;
            }
            if (!read) {
                QTRACE(eTraceBlocks, TraceAlways, << "Failed to read journal" << moFile.path()
                                                  << TraceErrorCode(moFile.lastError()));
                return false;
            }
            complete = parseBatch(bytes, files, records);
        }
    }
    if (!complete) {
        // An emptied journal starts with a zero header.
        if (size >= HEADER_SIZE && qFromLittleEndian<quint32>(header) == 0)
            return true;
        QTRACE(eTraceBlocks, TraceAlways, << "Dropped a torn batch from" << moFile.path() << size);
        return empty(true);
    }
    QTRACE(eTraceBlocks, TraceAlways, << "Replaying" << records.size() << "blocks from" << moFile.path());
    // Going file by file opens and syncs each one once, while its records keep their order in the
    // batch.
    for (unsigned f = 0; f < files.size(); ++f) {
        QString const path = QDir(msDirectory).filePath(files[f].msName);
        RawFile file;
        if (!file.open(path, RawFile::eReadWrite)) {
            QTRACE(eTraceBlocks, TraceAlways, << "No file to replay into" << path);
            continue;
        }
        for (ReplayRecord const& record : records) {
            if (record.muiFile == f &&
                !writeAt(file, record.mulOffset, record.mpcData, record.muiSize, eWriteReplay))
                return false;
        }
        if (!file.sync())
            return false;
    }
    // Reached after the replayed files are synced. Stopping any earlier leaves the batch in the
    // journal, and the next opening starts the replay over.
    return empty(true);
}

} // namespace Quarn
