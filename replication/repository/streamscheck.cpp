/*
 * Recounts, from the files on disk, what refers to each block and stream, and holds the result
 * against the stored counts, free lists, dedup keys and counters. Checker::run lays whole journal
 * batches over the files in memory, gathers references by walking the trees of streams, queued
 * clean-up records and store nodes, and then compares. Findings go into one report, damage as
 * problems and counts above their references as leaks with excess lists. The reference maps must
 * be full before compare runs, so the order of the steps in run matters.
 */
#include "replication/repository/streamscheck.h"

#include "replication/repository/filenode.h"
#include "replication/repository/info.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/nodepointer.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/store.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include "baselibrary/pagedqueue.h"
#include "baselibrary/referencecount.h"
#include "baselibrary/sha1.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint32_t BATCH_MAGIC = 0x4C4E524A;
constexpr std::uint32_t TRAILER_MAGIC = 0x5443494D;
// The batch header as loadJournal reads it: magic at 0, version at 4, length of the whole batch at
// 8, number of member files at 16 and number of records at 20.
constexpr unsigned JOURNAL_HEADER = 32;
// The trailer closes the batch: magic at 0, CRC at 4 and the batch length again at 8, which must
// agree with the length in the header.
constexpr unsigned JOURNAL_TRAILER = 16;
// Before each record's bytes: member index at 0, byte count at 4, block number at 8, the record's
// own CRC at 16 and the offset within the block at 20.
constexpr unsigned JOURNAL_RECORD_HEAD = 24;
// The control record at the start of a block file: number of blocks at 0, block size at 8, number
// mask at 16.
constexpr unsigned BLOCKS_CONTROL = 24;
constexpr unsigned LIST_BLOCK = 4096;
// Block 0 of a free list file holds the number of entries and the entries start in block 1, 512 of
// 8 bytes to a block, so entry 600 is the 88th of block 2, counting from 0.
constexpr unsigned LIST_ENTRIES = LIST_BLOCK / 8;
// A count entry is the block's full number at 0 and its count at 8. The entry's place in the file
// is the block's position.
constexpr unsigned COUNT_ENTRY = 16;
constexpr unsigned TREE_FLAG_LEAF = 2;
constexpr unsigned TREE_MAXIMUM_DEPTH = 64;
// Where a snapshot file's header keeps the offset of its first entry.
constexpr unsigned SNAPSHOT_ENTRIES_AT = 168;
// Files are read in pieces of this size.
constexpr unsigned CHUNK = 1u << 20;

std::uint32_t get32(char const* at)
{
    return qFromLittleEndian<quint32>(at);
}

std::uint64_t get64(char const* at)
{
    return qFromLittleEndian<quint64>(at);
}

// Rounds up to the next multiple of 8: 13 gives 16, and 16 stays 16. Member entries and records in
// a batch are padded this way, so the reader has to step by the padded size to land on the next
// one.
std::uint64_t pad8(std::uint64_t n)
{
    return (n + 7u) & ~std::uint64_t(7);
}

// Carries on from the CRC passed in, so a call on one piece and then on the next gives the CRC of
// both together. Start a new one with 0.
std::uint32_t crcOf(std::uint32_t crc, char const* data, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<Bytef const*>(data), static_cast<uInt>(n)));
}

QString hexOf(std::uint64_t value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// What the batch a journal still holds will write over its members, by the
// member's name relative to the journal's directory and byte offset.
using Overlay = std::map<QString, std::map<std::uint64_t, QByteArray>>;

// Reads the batch of one journal into the overlay and leaves the journal as it is. A journal that
// is missing, short or without the magic holds no batch and is passed over silently; a batch that
// fails a check is noted and adds nothing. The overlay is filled at the very end, so a batch
// counts as a whole or not at all.
void loadJournal(QString const& path, Overlay& overlay, StreamsCheck::ReportS& report)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    if (file.size() < JOURNAL_HEADER)
        return;
    QByteArray const head = file.read(JOURNAL_HEADER);
    if (head.size() != JOURNAL_HEADER || get32(head.constData()) != BATCH_MAGIC)
        return;
    std::uint64_t const length = get64(head.constData() + 8);
    // The length comes from the file, so it is bounded before it sizes the read: room for header
    // and trailer at least, and no more than the file holds or 4 GiB. The subtractions that follow
    // rely on the lower bound.
    if (length < JOURNAL_HEADER + JOURNAL_TRAILER || length > static_cast<std::uint64_t>(file.size()) ||
        length > (1ull << 32)) {
        report.mtNotes << QStringLiteral("%1 holds a torn batch, which the next opening drops").arg(path);
        return;
    }
    file.seek(0);
    QByteArray const batch = file.read(static_cast<qint64>(length));
    if (static_cast<std::uint64_t>(batch.size()) != length)
        return;
    char const* const base = batch.constData();
    char const* const trailer = base + length - JOURNAL_TRAILER;
    std::uint64_t const end = length - JOURNAL_TRAILER;
    // Version 1 holds whole blocks only; version 2 may hold pieces of them.
    std::uint32_t const version = get32(base + 4);
    bool whole = get32(trailer) == TRAILER_MAGIC && get64(trailer + 8) == length && (version == 1 || version == 2);
    // This CRC runs over the header, the padded member entries and the record heads. The records'
    // bytes are not in it; they are covered by the CRC in each head, which is itself part of what
    // is summed here.
    std::uint32_t crc = crcOf(0, base, JOURNAL_HEADER);
    std::uint64_t at = JOURNAL_HEADER;
    struct MemberS {
        unsigned muiBlockSize;
        QString msName;
    };
    std::vector<MemberS> members;
    std::uint32_t const fileCount = get32(base + 16);
    std::uint32_t const recordCount = get32(base + 20);
    for (std::uint32_t f = 0; whole && f < fileCount; ++f) {
        if (end - at < 8) {
            whole = false;
            break;
        }
        unsigned const blockSize = get32(base + at);
        std::uint32_t const nameSize = get32(base + at + 4);
        // Block size, name length and name, padded: a 5-byte name takes 8 + 5 = 13 bytes and the
        // next entry starts 16 further on. The sum is made in 64 bits so that a huge name length
        // cannot wrap past the check below.
        std::uint64_t const entry = pad8(8 + std::uint64_t(nameSize));
        if (blockSize == 0 || entry > end - at) {
            whole = false;
            break;
        }
        members.push_back(MemberS{blockSize, QString::fromUtf8(base + at + 8, static_cast<qsizetype>(nameSize))});
        crc = crcOf(crc, base + at, entry);
        at += entry;
    }
    struct RecordS {
        std::uint32_t muiFile;
        std::uint64_t mulOffset;
        QByteArray mqBytes;
    };
    std::vector<RecordS> records;
    for (std::uint32_t r = 0; whole && r < recordCount; ++r) {
        if (end - at < JOURNAL_RECORD_HEAD) {
            whole = false;
            break;
        }
        char const* const record = base + at;
        std::uint32_t const index = get32(record);
        std::uint32_t const count = get32(record + 4);
        std::uint64_t const block = get64(record + 8);
        std::uint32_t const within = get32(record + 20);
        std::uint64_t const span = pad8(JOURNAL_RECORD_HEAD + std::uint64_t(count));
        // The checks run from left to right and lean on each other: the index is proved before
        // members[index] is used, count is known to be no larger than the block before it is
        // subtracted from the block size, and span is known to fit before the CRC reads the bytes.
        if (index >= members.size() || count == 0 || count > members[index].muiBlockSize || span > end - at ||
            (version == 1 && within != 0) || within > members[index].muiBlockSize - count ||
            crcOf(crcOf(0, record, 16), record + JOURNAL_RECORD_HEAD, count) != get32(record + 16)) {
            whole = false;
            break;
        }
        crc = crcOf(crc, record, JOURNAL_RECORD_HEAD);
        // The place is kept as a byte offset in the member file: block 3 of 4096 bytes with 100 as
        // the offset within it gives 12388.
        records.push_back(RecordS{index, block * members[index].muiBlockSize + within,
                                  QByteArray(record + JOURNAL_RECORD_HEAD, static_cast<qsizetype>(count))});
        at += span;
    }
    // The records must end exactly where the trailer starts. Bytes left over mean that the counts
    // in the header do not describe this batch, even when each record passed on its own.
    if (!whole || at != end || crc != get32(trailer + 4)) {
        report.mtNotes << QStringLiteral("%1 holds a torn batch, which the next opening drops").arg(path);
        return;
    }
    // Records are laid down in journal order, so of two for the same offset of a member the later
    // one stands.
    for (RecordS const& record : records)
        overlay[members[record.muiFile].msName][record.mulOffset] = record.mqBytes;
    report.mtNotes << QStringLiteral("%1 holds a batch of %2 blocks, read as written").arg(path).arg(records.size());
}

// One file as its next opening will see it: its bytes with the journal's
// batch laid over them; bytes past its end read as zeros.
class FileView {
public:
    // Keeps a pointer to the overlay, not a copy, so the map must outlive every read of this view
    // and must not change meanwhile, since the longest piece is measured here once. A null overlay
    // shows the file as it is on disk.
    bool open(QString const& path, std::map<std::uint64_t, QByteArray> const* overlay)
    {
        moFile.setFileName(path);
        mpoOverlay = overlay;
        muiLongest = 0;
        if (mpoOverlay != nullptr) {
            for (auto const& entry : *mpoOverlay)
                muiLongest = std::max<std::uint64_t>(muiLongest, static_cast<std::uint64_t>(entry.second.size()));
        }
        return moFile.open(QIODevice::ReadOnly);
    }

    // A batch may reach past the file's present end. With 8192 bytes on disk and a last piece of
    // 4096 bytes at 12288 the size is 16384. Free lists and counts are bounded by this value, so
    // the disk size alone would cut off entries that the batch adds.
    std::uint64_t size() const
    {
        std::uint64_t result = static_cast<std::uint64_t>(moFile.size());
        if (mpoOverlay != nullptr && !mpoOverlay->empty()) {
            auto const& last = *mpoOverlay->rbegin();
            result = std::max<std::uint64_t>(result, last.first + static_cast<std::uint64_t>(last.second.size()));
        }
        return result;
    }

    // Reads n bytes with the batch applied. The buffer is zeroed first, so a read that crosses the
    // end of the file, or starts past it, succeeds and gives zeros there; false means that the
    // seek or the read itself failed. Callers that care about the end must ask size.
    bool read(std::uint64_t offset, char* out, unsigned n)
    {
        std::memset(out, 0, n);
        if (offset < static_cast<std::uint64_t>(moFile.size())) {
            if (!moFile.seek(static_cast<qint64>(offset)))
                return false;
            qint64 const done = moFile.read(out, n);
            if (done < 0)
                return false;
        }
        if (mpoOverlay == nullptr || mpoOverlay->empty())
            return true;
        std::uint64_t const end = offset + n;
        // A piece that starts before the offset may still reach into the range, so the search
        // begins the longest piece's length earlier. With a longest piece of 4096 and a read at
        // 10000 it begins at 5904; pieces that end too early give from >= to and copy nothing.
        auto it = mpoOverlay->lower_bound(offset >= muiLongest ? offset - muiLongest : 0);
        for (; it != mpoOverlay->end() && it->first < end; ++it) {
            std::uint64_t const from = std::max(offset, it->first);
            std::uint64_t const to = std::min(end, it->first + static_cast<std::uint64_t>(it->second.size()));
            if (from < to)
                std::memcpy(out + (from - offset), it->second.constData() + (from - it->first), to - from);
        }
        return true;
    }

private:
    QFile moFile;
    std::map<std::uint64_t, QByteArray> const* mpoOverlay = nullptr;
    std::uint64_t muiLongest = 0;
};

struct BlockFileS {
    std::uint64_t mulTotal = 0;
    unsigned muiBlockSize = 0;
    std::uint64_t mulMask = 0;
};

// The full number is kept beside the position it is filed under, because compare must tell a block
// from another one whose number has the same position but different bits above the mask.
struct CountS {
    std::uint64_t mulId;
    std::uint32_t muiCount;
};

// The state of one recount. The walks fill the reference maps and mtNamed, and the comparisons
// read them afterwards. None of it is reset, so a Checker serves for a single run, and the report
// it was given must outlive it.
class Checker {
public:
    Checker(QString const& streams, QString const& data, QStringList const& stores, StreamsCheck::ReportS& report)
        : moStreams(streams), moData(data), mtStores(stores), mtReport(report)
    {
    }

    bool run();

private:
    // Records the text and returns false, so that a caller that cannot go on can return its result
    // directly. Callers that can go on ignore the value, which is how one run gathers many
    // problems.
    bool problem(QString const& text)
    {
        mtReport.mtProblems << text;
        return false;
    }
    void leak(QString const& text) { mtReport.mtLeaks << text; }

    bool openView(FileView& view, QDir const& directory, QString const& name, Overlay const& overlay);
    bool readBlocksControl(FileView& view, QString const& name, BlockFileS& control);
    bool readFreeList(FileView& view, QString const& name, std::uint64_t mask, std::vector<std::uint64_t>& values);
    bool readCounts(FileView& view, QString const& name, std::uint64_t mask, std::uint64_t limit,
                    std::unordered_map<std::uint64_t, CountS>& counts);
    void walk(std::uint64_t entry, unsigned height, QString const& owner);
    void compare(QString const& what, std::unordered_map<std::uint64_t, std::uint64_t> const& references,
                 std::unordered_map<std::uint64_t, CountS> const& counts, std::vector<std::uint64_t> const& free,
                 std::uint64_t mask, std::uint64_t total, std::vector<StreamsCheck::ExcessS>& excess,
                 std::vector<std::uint64_t>* unlisted = nullptr);
    bool readQueue();
    void checkKeys(std::vector<QByteArray> const& indexedNodes, char const* header);
    void walkTree(std::uint64_t number, unsigned depth, std::vector<QByteArray>& keys,
                  std::unordered_set<std::uint64_t>& visited);
    // One store's node records and pointers; the streams its node infos
    // name are counted in mtNamed.
    void checkStore(QDir const& store);
    void checkPointers(QDir const& store, std::unordered_map<std::uint64_t, std::uint64_t> const& live,
                       std::uint64_t mask);
    // Every entry of the store's snapshot files: readable, of an instance
    // the store has had, and leading through the pointers to a live record.
    void checkSnapshots(QDir const& store, FileView& files,
                        std::unordered_map<std::uint64_t, std::uint64_t> const& live, std::uint64_t mask);
    void checkUsers(std::unordered_map<std::uint64_t, std::uint32_t> const& users);

    QDir moStreams;
    QDir moData;
    QStringList mtStores;
    // Stream id to the number of node info entries that name it, summed over the stores.
    std::unordered_map<std::uint64_t, std::uint64_t> mtNamed;
    // Goes false when a node info could not be read here. The numbers in mtNamed are then lower
    // bounds: enough to prove that a stream has too few users, not that it has too many.
    bool mbNamesComplete = true;
    StreamsCheck::ReportS& mtReport;
    FileView moIndirect;
    BlockFileS mtIndirect;
    FileView moTree;
    BlockFileS mtTree;
    // References found by the walks, by full block number. Numbers that share a position stay
    // apart here, so a stale one shows up as dangling in compare.
    std::unordered_map<std::uint64_t, std::uint64_t> mtDataRefs;
    std::unordered_map<std::uint64_t, std::uint64_t> mtIndirectRefs;
    // Indirect blocks whose entries were counted already. A shared block holds one reference to
    // each of its children, however many trees share it.
    std::unordered_set<std::uint64_t> mtWalked;
    std::vector<QByteArray> mtQueue;
    // The data file's bytes on disk and its number mask: a tree that names a
    // block past them holds bytes that never reached the disk. Trees waiting
    // to be released are not looked at for it.
    std::uint64_t mulDataEnd = ~std::uint64_t(0);
    std::uint64_t mulDataMask = ~std::uint64_t(0);
    bool mbReleasing = false;
    // Owners already reported for data past the end of the file, so that a long tree cut short
    // gives one problem and not one for each lost block.
    std::unordered_set<QString> mtShortOwners;
};

// The overlay is looked up by the same relative name that the journal gives its members. A file
// that the batch does not touch gets no overlay and is read straight from disk.
bool Checker::openView(FileView& view, QDir const& directory, QString const& name, Overlay const& overlay)
{
    auto const found = overlay.find(name);
    if (!view.open(directory.filePath(name), found != overlay.end() ? &found->second : nullptr))
        return problem(QStringLiteral("Missing or unreadable file %1").arg(directory.filePath(name)));
    return true;
}

bool Checker::readBlocksControl(FileView& view, QString const& name, BlockFileS& control)
{
    char bytes[BLOCKS_CONTROL];
    if (!view.read(0, bytes, BLOCKS_CONTROL))
        return problem(QStringLiteral("Cannot read %1").arg(name));
    control.mulTotal = get64(bytes);
    control.muiBlockSize = get32(bytes + 8);
    control.mulMask = get64(bytes + 16);
    // A mask must be an unbroken run of low one bits, which is what makes mask & (mask + 1) zero:
    // 0xFFFF & 0x10000 is 0, while 0xFF0F & 0xFF10 leaves 0xFF00. The smallest and largest block
    // sizes are 24 bytes and 64 MiB; later reads size their buffers by this value.
    if (control.muiBlockSize < BLOCKS_CONTROL || control.muiBlockSize > (1u << 26) || control.mulTotal == 0 ||
        control.mulMask == 0 || (control.mulMask & (control.mulMask + 1)) != 0)
        return problem(QStringLiteral("Damaged control record of %1").arg(name));
    return true;
}

// Appends the list's entries to values as they are stored, with the bits above the mask. A block
// listed twice is reported and reading goes on; false is kept for a list that cannot be read or
// counts more than its file holds.
bool Checker::readFreeList(FileView& view, QString const& name, std::uint64_t mask,
                           std::vector<std::uint64_t>& values)
{
    char bytes[8];
    if (!view.read(0, bytes, 8))
        return problem(QStringLiteral("Cannot read %1").arg(name));
    std::uint64_t const count = get64(bytes);
    std::uint64_t const blocks = view.size() / LIST_BLOCK;
    // Checked before the count sizes the memory reserved below. A file of 3 blocks can hold 2 *
    // 512 = 1024 entries; one with nothing beyond the first block can hold none.
    if (count > (blocks > 1 ? (blocks - 1) * LIST_ENTRIES : 0))
        return problem(QStringLiteral("Free list %1 counts %2 entries beyond its file").arg(name).arg(count));
    std::vector<char> block(LIST_BLOCK);
    values.reserve(count);
    for (std::uint64_t k = 0; k < count; k += LIST_ENTRIES) {
        if (!view.read((k / LIST_ENTRIES + 1) * LIST_BLOCK, block.data(), LIST_BLOCK))
            return problem(QStringLiteral("Cannot read %1").arg(name));
        for (std::uint64_t i = k; i < count && i < k + LIST_ENTRIES; ++i)
            values.push_back(get64(block.data() + 8 * (i % LIST_ENTRIES)));
    }
    std::unordered_set<std::uint64_t> positions;
    for (std::uint64_t const value : values) {
        if (!positions.insert(value & mask).second)
            problem(QStringLiteral("Free list %1 names block %2 twice").arg(name, hexOf(value & mask)));
    }
    return true;
}

// Fills counts by position from a file of fixed entries, reading no further than the number of
// blocks in the block file. An entry with number 0 is unused and skipped. One that lies at the
// wrong position is reported and left out, so a block that is referenced under it is then found
// dangling as well.
bool Checker::readCounts(FileView& view, QString const& name, std::uint64_t mask, std::uint64_t limit,
                         std::unordered_map<std::uint64_t, CountS>& counts)
{
    std::uint64_t const entries = std::min(view.size() / COUNT_ENTRY, limit);
    std::vector<char> chunk(CHUNK);
    // The entry size divides the piece size, so a piece holds 65536 whole entries and none is
    // split between two reads.
    for (std::uint64_t first = 0; first < entries; first += CHUNK / COUNT_ENTRY) {
        std::uint64_t const n = std::min<std::uint64_t>(CHUNK / COUNT_ENTRY, entries - first);
        if (!view.read(first * COUNT_ENTRY, chunk.data(), static_cast<unsigned>(n * COUNT_ENTRY)))
            return problem(QStringLiteral("Cannot read %1").arg(name));
        for (std::uint64_t i = 0; i < n; ++i) {
            char const* entry = chunk.data() + i * COUNT_ENTRY;
            std::uint64_t const id = get64(entry);
            if (id == 0)
                continue;
            std::uint64_t const position = first + i;
            if ((id & mask) != position) {
                problem(QStringLiteral("Count of %1 in %2 lies at %3").arg(hexOf(id), name, hexOf(position)));
                continue;
            }
            counts[position] = CountS{id, get32(entry + 8)};
        }
    }
    return true;
}

// Counts one reference to entry and, for an indirect block met for the first time, one to each of
// its children. Height is the number of indirect levels at and below the entry: 0 is a data block,
// and a tree of depth 1 has root entries that name data directly. An entry of 0 is a hole and
// counts nothing. Callers bound the depth first, which bounds the recursion.
void Checker::walk(std::uint64_t entry, unsigned height, QString const& owner)
{
    if (entry == 0)
        return;
    if (height == 0) {
        ++mtDataRefs[entry];
        // The test compares whole blocks on disk with the position. With 10 blocks in the file,
        // position 9 passes (10 > 10 is false) and position 10 does not.
        std::uint64_t const position = entry & mulDataMask;
        if (!mbReleasing && position + 1 > mulDataEnd / StreamInfo::BLOCK_SIZE && mtShortOwners.insert(owner).second)
            problem(QStringLiteral("The data of %1 is shorter than its tree: data block %2 lies past the end of the "
                                   "data file, its bytes never reached the disk")
                        .arg(owner, hexOf(entry)));
        return;
    }
    // Counted before the early return: each tree that names the block holds a reference to it,
    // while its children are counted on the first visit alone. Going on into a shared block again
    // would count the children once per tree and report them as under-counted.
    ++mtIndirectRefs[entry];
    if (!mtWalked.insert(entry).second)
        return;
    // The reference is counted already, so a number outside the file is left for compare, which
    // reports it as dangling. Here it must just not be read.
    std::uint64_t const position = entry & mtIndirect.mulMask;
    if (position == 0 || position >= mtIndirect.mulTotal)
        return;
    std::vector<char> block(StreamInfo::BLOCK_SIZE);
    if (!moIndirect.read(position * mtIndirect.muiBlockSize, block.data(), StreamInfo::BLOCK_SIZE)) {
        problem(QStringLiteral("Cannot read indirect block %1 of %2").arg(hexOf(entry), owner));
        return;
    }
    for (unsigned i = 0; i < StreamInfo::ENTRIES_PER_BLOCK; ++i)
        walk(get64(block.data() + 8 * i), height - 1, owner);
}

// Sets the references found against the counts stored for one block file. A count below its
// references is a problem, because the block would be freed while still in use; one above them is
// a leak and goes to excess with the difference. The maps of references must be complete: a tree
// not yet walked would make its blocks look leaked.
void Checker::compare(QString const& what, std::unordered_map<std::uint64_t, std::uint64_t> const& references,
                      std::unordered_map<std::uint64_t, CountS> const& counts,
                      std::vector<std::uint64_t> const& free, std::uint64_t mask, std::uint64_t total,
                      std::vector<StreamsCheck::ExcessS>& excess, std::vector<std::uint64_t>* unlisted)
{
    std::unordered_set<std::uint64_t> freePositions;
    for (std::uint64_t const value : free) {
        std::uint64_t const position = value & mask;
        freePositions.insert(position);
        if (position == 0 || position >= total)
            problem(QStringLiteral("The %1 free list names %2, outside the file").arg(what, hexOf(value)));
        else if (counts.count(position) != 0)
            problem(QStringLiteral("Free %1 block %2 has a count").arg(what, hexOf(value)));
    }
    std::unordered_set<std::uint64_t> referenced;
    for (auto const& [id, n] : references) {
        std::uint64_t const position = id & mask;
        referenced.insert(position);
        auto const found = counts.find(position);
        // The number must match in full. A count at the same position under another number means
        // that the block was given up and taken again, and the old reference leads to foreign
        // content.
        if (position == 0 || position >= total || found == counts.end() || found->second.mulId != id) {
            problem(QStringLiteral("Dangling %1 block %2: referenced %3 times, not allocated").arg(what, hexOf(id)).arg(n));
        } else if (found->second.muiCount < n) {
            // For example count 2 with 3 references: the second release would free a block that
            // one tree still names.
            problem(QStringLiteral("Under-count of %1 block %2: count %3, referenced %4 times")
                        .arg(what, hexOf(id))
                        .arg(found->second.muiCount)
                        .arg(n));
        } else if (found->second.muiCount > n && found->second.muiCount != Quarn::ReferenceCount::SATURATED) {
            // A count of 5 with 3 references goes to excess as 2. A saturated count has stopped
            // following its references, so it is neither called a leak nor given back.
            leak(QStringLiteral("%1 block %2: count %3, referenced %4 times")
                     .arg(what, hexOf(id))
                     .arg(found->second.muiCount)
                     .arg(n));
            excess.push_back({id, static_cast<std::uint32_t>(found->second.muiCount - n)});
        }
        if (freePositions.count(position) != 0)
            problem(QStringLiteral("Referenced %1 block %2 is on the free list").arg(what, hexOf(id)));
    }
    std::uint64_t unaccounted = 0;
    for (auto const& [position, count] : counts) {
        if (referenced.count(position) == 0) {
            // With no reference at all the whole count is excess. A count of 0, or a saturated
            // one, is still reported but has nothing that could be subtracted.
            leak(QStringLiteral("%1 block %2: count %3, not referenced").arg(what, hexOf(count.mulId)).arg(count.muiCount));
            if (count.muiCount != 0 && count.muiCount != Quarn::ReferenceCount::SATURATED)
                excess.push_back({count.mulId, count.muiCount});
        }
    }
    // Position 0 is the control block and belongs to neither list. Positions without a count that
    // are missing from the free list are collected for the caller, except referenced ones: those
    // were reported as dangling above and must not be handed out as free.
    for (std::uint64_t position = 1; position < total; ++position) {
        if (counts.count(position) == 0 && freePositions.count(position) == 0) {
            ++unaccounted;
            if (unlisted != nullptr && referenced.count(position) == 0)
                unlisted->push_back(position);
        }
    }
    if (unaccounted != 0)
        leak(QStringLiteral("%1 %2 blocks are neither free nor counted").arg(unaccounted).arg(what));
}

// Reads the clean-up records in queue order into mtQueue. Receiving and releasing moves the
// queue's state on, so this is done on a copy in a temporary directory and the store's own queue
// files stay as they are.
bool Checker::readQueue()
{
    QTemporaryDir copy;
    if (!copy.isValid())
        return problem(QStringLiteral("No temporary directory to read the clean-up queue in"));
    QString const prefix = Streams::CLEANUP_QUEUE + QLatin1Char('.');
    QStringList const names = moStreams.entryList({prefix + QLatin1Char('*')}, QDir::Files);
    if (!names.contains(prefix + QStringLiteral("state")))
        return problem(QStringLiteral("Missing clean-up queue in %1").arg(moStreams.path()));
    for (QString const& name : names) {
        if (name.endsWith(QStringLiteral(".new")))
            continue;
        if (!QFile::copy(moStreams.filePath(name), QDir(copy.path()).filePath(name)))
            return problem(QStringLiteral("Cannot copy %1").arg(moStreams.filePath(name)));
    }
    Quarn::PagedQueue queue(QDir(copy.path()).filePath(Streams::CLEANUP_QUEUE), Streams::CLEANUP_PAGE_SIZE, 0);
    if (!queue)
        return problem(QStringLiteral("Cannot read the clean-up queue in %1").arg(moStreams.path()));
    for (;;) {
        Quarn::Extent record;
        Quarn::PagedQueue::Result const result = queue.receive(record);
        if (result == Quarn::PagedQueue::eEndOfData)
            break;
        if (result != Quarn::PagedQueue::eOk)
            return problem(QStringLiteral("Damaged clean-up queue in %1").arg(moStreams.path()));
        // The bytes are copied before release, after which the queue no longer has to keep the
        // record. The order of the records matters later, since the clean-up mark names records
        // from the head.
        mtQueue.push_back(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
        queue.release();
    }
    mtReport.mulQueuedRecords = mtQueue.size();
    return true;
}

// Appends the keys of the leaves below a node as raw bytes. A node number outside the file, met
// twice or deeper than the limit is reported and not followed, so damage that links nodes into a
// ring still ends.
void Checker::walkTree(std::uint64_t number, unsigned depth, std::vector<QByteArray>& keys,
                       std::unordered_set<std::uint64_t>& visited)
{
    std::uint64_t const position = number & mtTree.mulMask;
    if (depth > TREE_MAXIMUM_DEPTH || position == 0 || position >= mtTree.mulTotal || !visited.insert(number).second) {
        problem(QStringLiteral("Damaged dedup tree at node %1").arg(hexOf(number)));
        return;
    }
    unsigned const size = mtTree.muiBlockSize;
    std::vector<char> block(size);
    if (!moTree.read(position * size, block.data(), size)) {
        problem(QStringLiteral("Cannot read dedup tree node %1").arg(hexOf(number)));
        return;
    }
    char const* const bytes = block.data();
    std::uint32_t const flags = get32(bytes);
    std::uint32_t const count = get32(bytes + 4);
    if ((flags & TREE_FLAG_LEAF) != 0) {
        // Entry 0 of a leaf carries no key, so count entries need room for count + 1 slots. With
        // 4096-byte nodes the largest count that passes is 254: 16 + 16 * 255 = 4096.
        if (16 + 16 * (std::uint64_t(count) + 1) > size) {
            problem(QStringLiteral("Damaged dedup tree leaf %1").arg(hexOf(number)));
            return;
        }
        for (std::uint32_t e = 1; e <= count; ++e) {
            char const* entry = bytes + 16 + 16 * e;
            std::uint32_t const offset = get32(entry + 8);
            std::uint32_t const length = get32(entry + 12);
            // A key's offset counts from byte 32 of the node. The sum is made in 64 bits, so
            // offsets and lengths near the 32-bit limit are refused and do not wrap round to a
            // small value.
            if (std::uint64_t(32) + offset + length > size) {
                problem(QStringLiteral("Damaged dedup tree leaf %1").arg(hexOf(number)));
                return;
            }
            keys.push_back(QByteArray(bytes + 32 + offset, static_cast<qsizetype>(length)));
        }
        return;
    }
    if (8 + 16 * (std::uint64_t(count) + 1) > size) {
        problem(QStringLiteral("Damaged dedup tree node %1").arg(hexOf(number)));
        return;
    }
    // An inner node with count entries has count + 1 children, entry 0 included, each in the
    // second half of its 16-byte slot.
    for (std::uint32_t e = 0; e <= count; ++e)
        walkTree(get64(bytes + 8 + 16 * e + 8), depth + 1, keys, visited);
}

// Checks three things against each other: the keys in the tree, the stream nodes marked as indexed
// and the counters in the store header. Three indexed streams of 1000 bytes with one content must
// give one key that counts 3, and counters of 3 streams and 3000 bytes indexed, 1 stream and 1000
// bytes unique.
void Checker::checkKeys(std::vector<QByteArray> const& indexedNodes, char const* header)
{
    char control[8];
    std::vector<QByteArray> keys;
    if (!moTree.read(mtTree.muiBlockSize, control, 8)) {
        problem(QStringLiteral("Cannot read the dedup tree's header"));
        return;
    }
    std::uint64_t const root = get64(control);
    // A root of 0 is an empty tree. Indexed nodes, if there are some, are then each reported as
    // having no key.
    if (root != 0) {
        std::unordered_set<std::uint64_t> visited;
        walkTree(root, 0, keys, visited);
    }
    mtReport.mulKeys = keys.size();
    // Streams indexed under one content, by the key's identity.
    std::map<QByteArray, std::vector<QByteArray const*>> byContent;
    std::uint64_t indexedData = 0;
    for (QByteArray const& node : indexedNodes) {
        char const* record = node.constData() + StreamHandle::NODE_RECORD;
        // The identity is built through DedupKey itself, so that a node and a stored key are
        // compared in exactly the layout the tree uses: length, digest kind and digest in the
        // first 48 bytes.
        Streams::DedupKey const key(StreamInfo::length(record), StreamHandle::nodeDigestKind(node.constData()),
                                    reinterpret_cast<unsigned char const*>(node.constData() + StreamHandle::NODE_DIGEST));
        byContent[QByteArray(reinterpret_cast<char const*>(key.bytes()), Streams::DedupKey::IDENTITY_SIZE)]
            .push_back(&node);
        indexedData += StreamInfo::length(record);
    }
    std::uint64_t uniqueData = 0;
    std::set<QByteArray> seen;
    for (QByteArray const& stored : keys) {
        if (stored.size() != Streams::DedupKey::SIZE) {
            problem(QStringLiteral("Dedup key of %1 bytes").arg(stored.size()));
            continue;
        }
        Streams::DedupKey const key(Quarn::BPlusTree::KeyData{const_cast<char*>(stored.constData()),
                                                              static_cast<unsigned>(stored.size())});
        QByteArray const identity = stored.left(Streams::DedupKey::IDENTITY_SIZE);
        QString const name = QStringLiteral("length %1 digest %2")
                                 .arg(key.length())
                                 .arg(QString::fromLatin1(stored.mid(12, StreamHandle::SHA1_SIZE).toHex()));
        uniqueData += key.length();
        if (!seen.insert(identity).second)
            problem(QStringLiteral("Two dedup keys for %1").arg(name));
        // The digest starts at byte 12, after the 8 bytes of length and 4 of kind. A stored hash
        // that differs from the computed one would send a lookup of this content elsewhere in the
        // tree.
        if (key.hash().hash != Streams::DedupKey::hashOf(key.length(), key.bytes() + 12))
            problem(QStringLiteral("Dedup key for %1 has a wrong hash").arg(name));
        auto const found = byContent.find(identity);
        std::size_t const streams = found == byContent.end() ? 0 : found->second.size();
        if (key.count() != streams)
            problem(QStringLiteral("Dedup key for %1 counts %2 streams, %3 are indexed under it")
                        .arg(name)
                        .arg(key.count())
                        .arg(streams));
        if (found == byContent.end())
            continue;
        // Streams with one content share one tree of blocks, so the record in each node must be
        // the key's record byte for byte. Equal content under a different root is a problem here
        // too.
        for (QByteArray const* node : found->second) {
            if (std::memcmp(node->constData() + StreamHandle::NODE_RECORD, key.record(), StreamHandle::RECORD_SIZE) != 0)
                problem(QStringLiteral("Stream %1 differs from its dedup key's record")
                            .arg(hexOf(StreamHandle::nodeStreamId(node->constData()))));
        }
    }
    // The other direction: the loop above starts from the keys and cannot see an indexed stream
    // whose content has none.
    for (auto const& [identity, nodes] : byContent) {
        if (seen.count(identity) == 0) {
            for (QByteArray const* node : nodes)
                problem(QStringLiteral("Indexed stream %1 has no dedup key")
                            .arg(hexOf(StreamHandle::nodeStreamId(node->constData()))));
        }
    }
    auto counter = [this, header](char const* label, unsigned offset, std::uint64_t expected) {
        std::uint64_t const value = get64(header + offset);
        if (value != expected)
            problem(QStringLiteral("Counter %1 is %2, the streams give %3").arg(QString::fromLatin1(label)).arg(value).arg(expected));
    };
    counter("indexed streams", Streams::HEADER_INDEXED_STREAMS, indexedNodes.size());
    counter("unique streams", Streams::HEADER_UNIQUE_STREAMS, keys.size());
    counter("indexed data", Streams::HEADER_INDEXED_DATA, indexedData);
    counter("unique data", Streams::HEADER_UNIQUE_DATA, uniqueData);
}

// False when the recount could not be carried through; true says that it reached the end, not that
// it found nothing wrong. Control records come first because the masks and totals in them are
// needed to read everything else, then lists and counts, then the walks over nodes, queue and
// stores, and the comparisons last.
bool Checker::run()
{
    Overlay dataOverlay;
    Overlay streamsOverlay;
    // The two journals have separate overlays because member names are relative to their own
    // directories.
    loadJournal(moData.filePath(Streams::DATA + QStringLiteral(".journal")), dataOverlay, mtReport);
    loadJournal(moStreams.filePath(Streams::JOURNAL), streamsOverlay, mtReport);

    FileView dataBlocks;
    FileView dataRefs;
    FileView dataFree;
    FileView indirectFree;
    FileView indirectRefs;
    FileView nodes;
    FileView nodesFree;
    Overlay const none;
    QString const indirect = Streams::INDIRECT_DATA;
    // The chain stops at the first file that will not open, so one missing file gives one problem.
    // The data blocks are opened without an overlay: their size is later taken as what really
    // reached the disk.
    bool const opened = openView(dataBlocks, moData, Streams::DATA + QStringLiteral(".blocks"), none) &&
                        openView(dataRefs, moData, Streams::DATA + QStringLiteral(".refs"), dataOverlay) &&
                        openView(dataFree, moData, Streams::DATA + QStringLiteral(".free"), dataOverlay) &&
                        openView(moIndirect, moStreams, indirect + QStringLiteral(".blocks"), streamsOverlay) &&
                        openView(indirectFree, moStreams, indirect + QStringLiteral(".blocks.free"), streamsOverlay) &&
                        openView(indirectRefs, moStreams, indirect + QStringLiteral(".refs"), streamsOverlay) &&
                        openView(nodes, moStreams, Streams::NODES, streamsOverlay) &&
                        openView(nodesFree, moStreams, Streams::NODES + QStringLiteral(".free"), streamsOverlay) &&
                        openView(moTree, moStreams, Streams::DEDUP_TREE, streamsOverlay);
    if (!opened)
        return false;

    // The data file's own control block: blocks, zero, mask, block size.
    char control[RawRefCountedBlocks::CONTROL_SIZE];
    if (!dataBlocks.read(0, control, sizeof control))
        return problem(QStringLiteral("Cannot read the data file's control block"));
    BlockFileS data;
    // The fields lie differently from those readBlocksControl expects: the mask is at 16 in both,
    // but the block size is at 24 here and not at 8.
    data.mulTotal = get64(control);
    data.mulMask = get64(control + 16);
    data.muiBlockSize = get32(control + 24);
    if (data.muiBlockSize != StreamInfo::BLOCK_SIZE || data.mulTotal == 0 || data.mulMask == 0 ||
        (data.mulMask & (data.mulMask + 1)) != 0)
        return problem(QStringLiteral("Damaged control block of the data file"));
    mulDataEnd = dataBlocks.size();
    mulDataMask = data.mulMask;
    BlockFileS nodeFile;
    if (!readBlocksControl(moIndirect, indirect, mtIndirect) || !readBlocksControl(nodes, Streams::NODES, nodeFile) ||
        !readBlocksControl(moTree, Streams::DEDUP_TREE, mtTree))
        return false;
    if (mtIndirect.muiBlockSize != StreamInfo::BLOCK_SIZE || nodeFile.muiBlockSize != StreamHandle::NODE_SIZE)
        return problem(QStringLiteral("Unexpected block sizes of the indirect or node file"));

    std::vector<std::uint64_t> dataFreeList;
    std::vector<std::uint64_t> indirectFreeList;
    std::vector<std::uint64_t> nodeFreeList;
    std::unordered_map<std::uint64_t, CountS> dataCounts;
    std::unordered_map<std::uint64_t, CountS> indirectCounts;
    if (!readFreeList(dataFree, QStringLiteral("data.free"), data.mulMask, dataFreeList) ||
        !readFreeList(indirectFree, QStringLiteral("indirectdata.blocks.free"), mtIndirect.mulMask,
                      indirectFreeList) ||
        !readFreeList(nodesFree, QStringLiteral("nodes.free"), nodeFile.mulMask, nodeFreeList) ||
        !readCounts(dataRefs, QStringLiteral("data.refs"), data.mulMask, data.mulTotal, dataCounts) ||
        !readCounts(indirectRefs, QStringLiteral("indirectdata.refs"), mtIndirect.mulMask, mtIndirect.mulTotal,
                    indirectCounts))
        return false;
    if (!readQueue())
        return false;

    char header[StreamHandle::NODE_SIZE];
    // Block 0 of the node file is its control record and block 1 the store header, so a usable
    // file has at least 2 blocks and streams start at position 2.
    if (nodeFile.mulTotal < 2 || !nodes.read(StreamHandle::NODE_SIZE, header, StreamHandle::NODE_SIZE))
        return problem(QStringLiteral("No store header in the node file"));

    // Stream nodes and their trees.
    std::unordered_set<std::uint64_t> freeNodes;
    for (std::uint64_t const value : nodeFreeList)
        freeNodes.insert(value & nodeFile.mulMask);
    std::vector<QByteArray> indexed;
    std::unordered_map<std::uint64_t, std::uint32_t> users;
    std::uint64_t emptyNodes = 0;
    for (std::uint64_t position = 2; position < nodeFile.mulTotal; ++position) {
        QByteArray node(StreamHandle::NODE_SIZE, '\0');
        if (!nodes.read(position * StreamHandle::NODE_SIZE, node.data(), StreamHandle::NODE_SIZE))
            return problem(QStringLiteral("Cannot read node %1").arg(hexOf(position)));
        std::uint64_t const id = StreamHandle::nodeStreamId(node.constData());
        bool const zero = node.count('\0') == node.size();
        // A free node must be all zeros. A node of zeros that is not on the free list is lost
        // space, counted as a leak, while content on the free list is a problem, because the node
        // could be handed out over a stream.
        if (freeNodes.count(position) != 0) {
            if (!zero)
                problem(QStringLiteral("Node %1 on the free list is not empty").arg(hexOf(position)));
            continue;
        }
        if (zero) {
            ++emptyNodes;
            continue;
        }
        if ((id & nodeFile.mulMask) != position) {
            problem(QStringLiteral("Damaged node %1 (stream id %2)").arg(hexOf(position), hexOf(id)));
            continue;
        }
        ++mtReport.mulStreams;
        // Noted before the depth is checked, so that a stream with a damaged tree is not reported
        // a second time by checkUsers as not being a stream.
        users[id] = StreamHandle::nodeUsers(node.constData());
        char const* record = node.constData() + StreamHandle::NODE_RECORD;
        unsigned const depth = StreamInfo::depth(record);
        if (depth > StreamInfo::MAXIMUM_DEPTH) {
            problem(QStringLiteral("Stream %1 has depth %2").arg(hexOf(id)).arg(depth));
            continue;
        }
        if (StreamHandle::nodeIndexed(node.constData())) {
            if (!StreamHandle::nodeSealed(node.constData()))
                problem(QStringLiteral("Indexed stream %1 is not sealed").arg(hexOf(id)));
            indexed.push_back(node);
        }
        // A length past what the tree's depth can hold: the bytes beyond it
        // were never stored.
        std::uint64_t const length = StreamInfo::length(record);
        unsigned const rootEntries = StreamInfo::rootEntriesFor(StreamHandle::RECORD_SIZE);
        // With R root entries, depth 0 holds R * 8 bytes in the record itself, depth 1 holds R
        // blocks and depth 2 holds R * ENTRIES_PER_BLOCK blocks. At the maximum depth the length
        // is not held against this product.
        std::uint64_t holds = std::uint64_t(rootEntries) * (depth == 0 ? 8 : StreamInfo::BLOCK_SIZE);
        for (unsigned d = 1; d < depth; ++d)
            holds *= StreamInfo::ENTRIES_PER_BLOCK;
        if (depth < StreamInfo::MAXIMUM_DEPTH && length > holds)
            problem(QStringLiteral("Stream %1 is shorter than its recorded size: it records %2 bytes, its tree of "
                                   "depth %3 holds %4")
                        .arg(hexOf(id))
                        .arg(length)
                        .arg(depth)
                        .arg(holds));
        if (depth > 0) {
            for (unsigned i = 0; i < rootEntries; ++i)
                walk(StreamInfo::rootEntry(record, i), depth - 1, QStringLiteral("stream %1").arg(hexOf(id)));
        }
    }
    if (emptyNodes != 0)
        leak(QStringLiteral("%1 nodes are neither free nor streams").arg(emptyNodes));

    // Trees waiting on the clean-up queue hold their references until the
    // clean-up thread releases them; the first ones may have been released
    // already when the mark names them.
    qsizetype released = 0;
    // A stop after the mark was written but before the records left the queue keeps records whose
    // blocks are already given back. Counting those trees would make blocks look dangling or
    // under-counted. A count of 0 in the mark stands for 1.
    if (get32(header + Streams::HEADER_MARK_KIND) == 2) {
        qsizetype const marked = std::max<qsizetype>(1, get32(header + Streams::HEADER_MARK_COUNT));
        QList<QByteArray> trees;
        // The mark can cover stream data records at the very head alone, so collecting stops at
        // the first record of another kind. Too few records then mean that the mark does not speak
        // of this queue's head.
        for (QByteArray const& record : mtQueue) {
            if (trees.size() == marked || record.size() < StreamInfo::CLEANUP_HEADER_SIZE ||
                get32(record.constData()) != StreamInfo::CLEANUP_STREAM_DATA)
                break;
            trees.append(record.mid(StreamInfo::CLEANUP_HEADER_SIZE));
        }
        // The digest over the same number of records has to match as well. A mark left from
        // records that have since gone from the queue fails here, and the whole queue is walked.
        if (trees.size() == marked &&
            Streams::releaseDigest(trees, marked) == QByteArray(header + Streams::HEADER_MARK_DIGEST, StreamHandle::SHA1_SIZE)) {
            mtReport.mtNotes << QStringLiteral("The first %1 clean-up records were released before the stop").arg(marked);
            released = marked;
        }
    }
    for (std::size_t r = static_cast<std::size_t>(released); r < mtQueue.size(); ++r) {
        QByteArray const& record = mtQueue[r];
        if (record.size() < StreamInfo::CLEANUP_HEADER_SIZE)
            continue;
        std::uint32_t const kind = get32(record.constData());
        if (kind != StreamInfo::CLEANUP_STREAM_DATA)
            continue;
        QByteArray const tree = record.mid(StreamInfo::CLEANUP_HEADER_SIZE);
        unsigned const rootEntries = StreamInfo::rootEntriesFor(static_cast<unsigned>(tree.size()));
        // The record must be exactly a tree header and its root entries, with a depth the walk can
        // take; otherwise it adds no references. Depth 0 keeps its content in the record and names
        // no blocks.
        if (rootEntries == 0 || tree.size() != static_cast<qsizetype>(rootEntries * 8 + StreamInfo::RECORD_HEADER_SIZE) ||
            StreamInfo::depth(tree.constData()) > StreamInfo::MAXIMUM_DEPTH)
            continue;
        unsigned const depth = StreamInfo::depth(tree.constData());
        if (depth == 0)
            continue;
        mbReleasing = true;
        for (unsigned i = 0; i < rootEntries; ++i)
            walk(StreamInfo::rootEntry(tree.constData(), i), depth - 1, QStringLiteral("a queued record"));
        mbReleasing = false;
    }

    // The stores' node extension trees use the same blocks as the streams, so they are walked
    // before compare. A store that is not in the list has its blocks reported as leaks.
    for (QString const& store : mtStores)
        checkStore(QDir(store));
    // Without stores no record names a stream, and each user of each stream would look like one
    // too many, so users are left unchecked.
    if (!mtStores.isEmpty())
        checkUsers(users);

    mtReport.mulDataBlocks = dataCounts.size();
    for (auto const& [position, count] : dataCounts)
        if (count.muiCount >= 2)
            ++mtReport.mulSharedDataBlocks;
    mtReport.mulIndirectBlocks = indirectCounts.size();
    compare(QStringLiteral("data"), mtDataRefs, dataCounts, dataFreeList, data.mulMask, data.mulTotal,
            mtReport.mtDataExcess, &mtReport.mtDataUnlisted);
    compare(QStringLiteral("indirect"), mtIndirectRefs, indirectCounts, indirectFreeList, mtIndirect.mulMask,
            mtIndirect.mulTotal, mtReport.mtIndirectExcess);
    checkKeys(indexed, header);
    return true;
}

// Walks the node extension trees of one store, counts the streams its node infos name and collects
// its live records. Pointers and snapshots are checked afterwards, because both are judged by
// whether they lead to a record in live.
void Checker::checkStore(QDir const& store)
{
    ++mtReport.mulStores;
    QString const name = store.dirName();
    FileView files;
    FileView free;
    Overlay const none;
    if (!openView(files, store, Store::FILES, none) ||
        !openView(free, store, Store::FILES + QStringLiteral(".free"), none))
        return;
    BlockFileS control;
    std::vector<std::uint64_t> freeList;
    if (!readBlocksControl(files, Store::FILES, control) ||
        !readFreeList(free, Store::FILES + QStringLiteral(".free"), control.mulMask, freeList))
        return;
    if (control.muiBlockSize != FileNode::RECORD_SIZE) {
        problem(QStringLiteral("Store %1: unexpected block size %2").arg(name).arg(control.muiBlockSize));
        return;
    }
    std::unordered_set<std::uint64_t> freePositions;
    for (std::uint64_t const value : freeList)
        freePositions.insert(value & control.mulMask);
    // The store's control block (block 1): whether it was left in use.
    bool inUse = false;
    {
        std::vector<char> block(FileNode::RECORD_SIZE);
        Store::ControlS stored;
        if (control.mulTotal > 1 && files.read(FileNode::RECORD_SIZE, block.data(), FileNode::RECORD_SIZE) &&
            stored.decode(block.data()) != Store::ControlS::eInvalid)
            inUse = stored.mbInUse;
    }
    std::unordered_map<std::uint64_t, std::uint64_t> live;
    QByteArray record(FileNode::RECORD_SIZE, '\0');
    unsigned const rootEntries = StreamInfo::rootEntriesFor(FileNode::EXTENSION_SIZE);
    for (std::uint64_t position = 2; position < control.mulTotal; ++position) {
        if (freePositions.count(position) != 0)
            continue;
        if (!files.read(position * FileNode::RECORD_SIZE, record.data(), FileNode::RECORD_SIZE)) {
            problem(QStringLiteral("Store %1: cannot read node %2").arg(name, hexOf(position)));
            return;
        }
        std::uint64_t const number = FileNode::nodeNumber(record.constData());
        if (record.count('\0') == record.size())
            continue;
        if ((number & control.mulMask) != position) {
            problem(QStringLiteral("Store %1: damaged node %2 (number %3)").arg(name, hexOf(position), hexOf(number)));
            continue;
        }
        if (FileNode::word(record.constData(), FileNode::REFERENCE_COUNT) == 0 &&
            FileNode::word(record.constData(), FileNode::VERSION_COUNT) == 0) {
            // Kept for an open handle across a stop, or left by a crash.
            if (inUse)
                mtReport.mtUnclean << QStringLiteral("Store %1: node %2 was open when the store stopped without a "
                                                     "clean stop: what was written through it since its last clean "
                                                     "stop may be lost until the store is resynchronised")
                                          .arg(name, hexOf(number));
            else
                mtReport.mtNotes << QStringLiteral("Store %1: node %2 has no references").arg(name, hexOf(number));
        }
        // Position to full node number. A pointer is good when both agree, so one that names an
        // earlier node at the same position is found out. Nodes without references are entered
        // too, since their records and trees still exist.
        live[position] = number;
        ++mtReport.mulFileNodes;
        char const* root = record.constData() + FileNode::EXTENSION;
        unsigned const depth = StreamInfo::depth(root);
        std::uint64_t const length = StreamInfo::length(root);
        QString const owner = QStringLiteral("node %1 of store %2").arg(hexOf(number), name);
        // At depth 0 the node info lies in the record, so its length is bounded by the extension's
        // space before an extent of that length is made below. A longer one would run past the
        // record.
        if (depth > StreamInfo::MAXIMUM_DEPTH ||
            (depth == 0 && length > FileNode::EXTENSION_SIZE - StreamInfo::RECORD_HEADER_SIZE)) {
            problem(QStringLiteral("Damaged extension of %1").arg(owner));
            mbNamesComplete = false;
            continue;
        }
        if (depth > 0) {
            for (unsigned i = 0; i < rootEntries; ++i)
                walk(StreamInfo::rootEntry(root, i), depth - 1, owner);
            // The node info lies in data blocks: its streams are not read.
            mtReport.mtNotes << QStringLiteral("The node info of %1 lies in blocks").arg(owner);
            mbNamesComplete = false;
            continue;
        }
        NodeInfo const info(NodeInfo::eCaseSensitive,
                            Quarn::Extent(root + StreamInfo::RECORD_HEADER_SIZE, static_cast<unsigned>(length)));
        if (length != 0 && info.type() == NodeInfo::eNodeInfoInvalid) {
            problem(QStringLiteral("Unreadable node info of %1").arg(owner));
            mbNamesComplete = false;
            continue;
        }
        for (NodeInfo::StreamEntry const& entry : info.streams())
            ++mtNamed[entry.muiId];
    }
    checkPointers(store, live, control.mulMask);
    checkSnapshots(store, files, live, control.mulMask);
}

// Checks that each pointer in use names a live record. Slots on the free chain are gathered first,
// because a free slot's fields serve the chain and would otherwise be taken for a pointer.
void Checker::checkPointers(QDir const& store, std::unordered_map<std::uint64_t, std::uint64_t> const& live,
                            std::uint64_t mask)
{
    QString const name = store.dirName();
    QString const file = Store::FILES + QStringLiteral(".ptrs.blocks");
    FileView pointers;
    Overlay const none;
    if (!openView(pointers, store, file, none))
        return;
    BlockFileS control;
    if (!readBlocksControl(pointers, file, control))
        return;
    if (control.muiBlockSize != NodePointer::BLOCK_SIZE || control.mulTotal < 2) {
        problem(QStringLiteral("Store %1: damaged node pointer file").arg(name));
        return;
    }
    std::uint64_t const slots = control.mulTotal * NodePointer::ENTRIES_PER_BLOCK;
    auto entryAt = [&](std::uint64_t slot, NodePointer::EntryS& entry) {
        char bytes[NodePointer::ENTRY_SIZE];
        if (!pointers.read(slot * NodePointer::ENTRY_SIZE, bytes, NodePointer::ENTRY_SIZE))
            return false;
        entry = NodePointer::decode(bytes);
        return true;
    };
    // The free chain, walked at most once round every slot.
    char head[8];
    if (!pointers.read(NodePointer::BLOCK_SIZE + NodePointer::FREE_HEAD, head, 8)) {
        problem(QStringLiteral("Store %1: cannot read the node pointer control block").arg(name));
        return;
    }
    std::unordered_set<std::uint64_t> freeSlots;
    for (std::uint64_t id = get64(head); id != 0;) {
        // The low 32 bits of an id are the slot; the bits above are not part of its place in the
        // file.
        std::uint64_t const slot = static_cast<std::uint32_t>(id);
        NodePointer::EntryS entry;
        // The insert fails on a slot seen before, which ends a chain that runs in a ring. The
        // range is tested first, so no slot outside the file is read or remembered.
        if (slot >= slots || !freeSlots.insert(slot).second || !entryAt(slot, entry)) {
            problem(QStringLiteral("Store %1: damaged free chain at %2").arg(name, hexOf(id)));
            break;
        }
        id = entry.mulPrevious;
    }
    static char const EMPTY[NodePointer::ENTRY_SIZE] = {};
    auto check = [&](std::uint64_t slot, char const* bytes) {
        // Most of a grown file is slots never used.
        if (std::memcmp(bytes, EMPTY, NodePointer::ENTRY_SIZE) == 0)
            return;
        NodePointer::EntryS const entry = NodePointer::decode(bytes);
        if (entry.mulNode == 0 || freeSlots.count(slot) != 0)
            return;
        auto const found = live.find(entry.mulNode & mask);
        if (found == live.end() || found->second != entry.mulNode)
            problem(QStringLiteral("Store %1: pointer %2 (instance %3) names node %4, which is not a live record")
                        .arg(name, hexOf(slot))
                        .arg(entry.muiInstance)
                        .arg(hexOf(entry.mulNode)));
    };
    std::vector<char> block(NodePointer::BLOCK_SIZE);
    for (std::uint64_t number = 1; number < control.mulTotal; ++number) {
        if (!pointers.read(number * NodePointer::BLOCK_SIZE, block.data(), NodePointer::BLOCK_SIZE)) {
            problem(QStringLiteral("Store %1: cannot read node pointer block %2").arg(name, hexOf(number)));
            return;
        }
        // The control block holds the root entry alone.
        unsigned const first = number == 1 ? 1 : 0;
        unsigned const last = number == 1 ? 2 : NodePointer::ENTRIES_PER_BLOCK;
        for (unsigned i = first; i < last; ++i)
            check(number * NodePointer::ENTRIES_PER_BLOCK + i, block.data() + i * NodePointer::ENTRY_SIZE);
    }
}

// Needs live from the full pass over the node records. Each snapshot entry is an instance and a
// file id; the id is followed through the pointer chain to the node of that instance, which must
// be in live under its full number.
void Checker::checkSnapshots(QDir const& store, FileView& files,
                             std::unordered_map<std::uint64_t, std::uint64_t> const& live, std::uint64_t mask)
{
    QDir const directory(store.filePath(Store::SNAPSHOT));
    if (!directory.exists())
        return;
    QString const name = store.dirName();
    char block[Store::FILES_BLOCK_SIZE];
    Store::ControlS control;
    if (!files.read(Store::FILES_BLOCK_SIZE, block, Store::FILES_BLOCK_SIZE) ||
        control.decode(block) == Store::ControlS::eInvalid) {
        problem(QStringLiteral("Store %1: unreadable control block").arg(name));
        return;
    }
    std::uint32_t const current = control.muiInstance;

    QString const pointerName = Store::FILES + QStringLiteral(".ptrs.blocks");
    FileView pointers;
    Overlay const none;
    BlockFileS pointerFile;
    if (!openView(pointers, store, pointerName, none) || !readBlocksControl(pointers, pointerName, pointerFile))
        return;
    // The node of exactly that instance on the chain of a file id, walked as
    // the store walks it: strictly falling instances, live entries only.
    auto nodeAt = [&](std::uint64_t id, std::uint32_t instance) -> std::uint64_t {
        std::uint64_t at = id;
        bool first = true;
        std::uint32_t last = 0;
        while (at != 0) {
            std::uint32_t const slot = static_cast<std::uint32_t>(at);
            std::uint64_t const number = slot / NodePointer::ENTRIES_PER_BLOCK;
            if (number < 1 || number >= pointerFile.mulTotal ||
                (number == 1 && slot != NodePointer::ENTRIES_PER_BLOCK + 1))
                return 0;
            char bytes[NodePointer::ENTRY_SIZE];
            if (!pointers.read(std::uint64_t(slot) * NodePointer::ENTRY_SIZE, bytes, NodePointer::ENTRY_SIZE))
                return 0;
            NodePointer::EntryS const entry = NodePointer::decode(bytes);
            // The high 32 bits of an id must match the slot's generation, or the slot has been
            // reused. Falling instances make the walk end. On a chain with 9, 6 and 3, asking for
            // 6 gives the second node, while asking for 5 stops at 3 and gives 0.
            if (entry.muiGeneration != static_cast<std::uint32_t>(at >> 32) ||
                (!first && entry.muiInstance >= last) || entry.muiInstance < instance)
                return 0;
            if (entry.muiInstance == instance)
                return entry.mulNode;
            first = false;
            last = entry.muiInstance;
            at = entry.mulPrevious;
        }
        return 0;
    };

    QString const prefix = Store::SNAPSHOT;
    std::uint32_t lastFile = 0;
    for (QString const& entryName : directory.entryList(QDir::Files, QDir::Name)) {
        // A snapshot file is the prefix and ten characters that read as a number from 1 to
        // 4294967295, the largest 32-bit instance: 0000000042 is instance 42. Other files in the
        // directory are passed over.
        if (entryName.size() != prefix.size() + 10 || !entryName.startsWith(prefix))
            continue;
        bool numeric = false;
        qulonglong const value = entryName.mid(prefix.size()).toULongLong(&numeric);
        if (!numeric || value == 0 || value > 0xFFFFFFFFull)
            continue;
        std::uint32_t const instance = static_cast<std::uint32_t>(value);
        QString const snapshot = QStringLiteral("Store %1: snapshot %2").arg(name).arg(instance);
        ++mtReport.mulSnapshots;
        // Counted before the file is looked into, so a damaged snapshot still shows how far the
        // files go.
        lastFile = std::max(lastFile, instance);
        if (instance > current)
            mtReport.mtNotes << QStringLiteral("%1 lies beyond the store's instance %2").arg(snapshot).arg(current);
        FileView file;
        if (!openView(file, directory, entryName, none))
            continue;
        char header[SnapshotFile::OLD_HEADER];
        std::uint64_t const size = file.size();
        if (size < SnapshotFile::OLD_HEADER || !file.read(0, header, SnapshotFile::OLD_HEADER)) {
            problem(QStringLiteral("%1 has no header").arg(snapshot));
            continue;
        }
        // An old file without an offset keeps its entries after its header.
        std::uint64_t const stored = get64(header + SNAPSHOT_ENTRIES_AT);
        std::uint64_t const first = stored == 0 ? SnapshotFile::OLD_HEADER : stored;
        if (first < SnapshotFile::LABEL || first > size) {
            problem(QStringLiteral("%1 has its entries at %2, outside its %3 bytes").arg(snapshot, hexOf(first)).arg(size));
            continue;
        }
        if ((size - first) % SnapshotFile::ENTRY_SIZE != 0)
            problem(QStringLiteral("%1 ends in a torn entry at %2")
                        .arg(snapshot, hexOf(size - (size - first) % SnapshotFile::ENTRY_SIZE)));
        // The versions it lists were born before it was taken.
        std::uint32_t const newest = std::min(instance - 1, current);
        std::vector<char> chunk(CHUNK);
        // A torn entry at the end is left out, and the whole entries before it are still checked.
        std::uint64_t const end = size - (size - first) % SnapshotFile::ENTRY_SIZE;
        for (std::uint64_t at = first; at < end; at += CHUNK) {
            unsigned const n = static_cast<unsigned>(std::min<std::uint64_t>(CHUNK, end - at));
            if (!file.read(at, chunk.data(), n)) {
                problem(QStringLiteral("%1 cannot be read at %2").arg(snapshot, hexOf(at)));
                break;
            }
            // Pieces start at whole multiples of CHUNK after the first entry, so the entry size
            // has to divide CHUNK. A size that does not would split an entry between two pieces.
            for (unsigned i = 0; i < n; i += SnapshotFile::ENTRY_SIZE) {
                ++mtReport.mulSnapshotEntries;
                char const* bytes = chunk.data() + i;
                std::uint32_t const birth = get32(bytes + 4);
                std::uint64_t const id = get64(bytes + 8);
                QString const what = QStringLiteral("%1: entry at %2 (instance %3, file id %4)")
                                         .arg(snapshot, hexOf(at + i))
                                         .arg(birth)
                                         .arg(hexOf(id));
                if (get32(bytes) != 0) {
                    problem(QStringLiteral("%1 is damaged").arg(what));
                    continue;
                }
                // With the store at instance 10, snapshot 7 may list instances 1 to 6, and
                // snapshot 12, which lies beyond the store, 1 to 10. Snapshot 1 allows none.
                // Instance numbers of 0 are ruled out above, so the subtraction cannot wrap.
                if (birth == 0 || birth > newest) {
                    problem(QStringLiteral("%1 names an instance outside 1 to %2").arg(what).arg(newest));
                    continue;
                }
                std::uint64_t const node = nodeAt(id, birth);
                if (node == 0) {
                    problem(QStringLiteral("%1 leads to no node").arg(what));
                    continue;
                }
                auto const found = live.find(node & mask);
                if (found == live.end() || found->second != node)
                    problem(QStringLiteral("%1 leads to node %2, which is not a live record").arg(what, hexOf(node)));
            }
        }
    }
    // The control block ran ahead of the files: the instances it counts past
    // the last file were recorded, but their snapshot never reached the disk
    // (the next opening goes on from the last file).
    if (lastFile != 0 && lastFile < current)
        problem(QStringLiteral("Store %1: the control block names snapshot %2, but the last snapshot file is %3: "
                               "the snapshots after it never reached the disk")
                    .arg(name)
                    .arg(current)
                    .arg(lastFile));
}

// Holds the users stored in the stream nodes against the names found in the stores' records. Too
// few users would let a stream be deleted under a record, too many keep it for ever, so the first
// is damage or a shortfall to raise and the second a leak.
void Checker::checkUsers(std::unordered_map<std::uint64_t, std::uint32_t> const& users)
{
    // Users below the records are what a kill between a copy of a record and
    // its checkpoint leaves; after a clean close they are damage.
    bool const leftOpen = moStreams.exists(Streams::OPEN_MARK);
    for (auto const& [id, named] : mtNamed) {
        auto const found = users.find(id);
        if (found == users.end()) {
            problem(QStringLiteral("Stream %1 is named by %2 node records and is not a stream").arg(hexOf(id)).arg(named));
            continue;
        }
        if (found->second >= named)
            continue;
        QString const text =
            QStringLiteral("Stream %1 has %2 users, %3 node records name it").arg(hexOf(id)).arg(found->second).arg(named);
        if (!leftOpen) {
            problem(text);
            continue;
        }
        // Goes to the notes and not to the problems, with the difference kept apart: 1 user and 3
        // names give a shortfall of 2.
        mtReport.mtNotes << text + QStringLiteral(": the users a kill left unwritten, raised when the repository opens");
        mtReport.mtUserShortfall.push_back({id, static_cast<std::uint32_t>(named - found->second)});
    }
    // The pass above holds with names missing, since more names could just widen the gap. The one
    // below does not: a name that was not read would make a user that is needed look like one too
    // many.
    if (!mbNamesComplete)
        return;
    for (auto const& [id, count] : users) {
        auto const found = mtNamed.find(id);
        std::uint64_t const named = found == mtNamed.end() ? 0 : found->second;
        if (count > named) {
            leak(QStringLiteral("Stream %1 has %2 users, %3 node records name it").arg(hexOf(id)).arg(count).arg(named));
            mtReport.mtUserExcess.push_back({id, static_cast<std::uint32_t>(count - named)});
        }
    }
}

} // namespace

StreamsCheck::StreamsCheck(QString const& streamsDirectory, QString const& dataDirectory,
                           QStringList const& storeDirectories)
    : msStreams(streamsDirectory), msData(dataDirectory), mtStores(storeDirectories)
{
}

// Clears the report first, so nothing from an earlier run stays in it, and uses a new Checker each
// time. The result says whether the recount could be completed; what it found has to be read from
// the report even when this is true.
bool StreamsCheck::run(ReportS& report)
{
    report = ReportS();
    Checker checker(msStreams, msData, mtStores, report);
    return checker.run();
}
