/*
 * Compares the directory pages of stores with their directory index and reports the differences,
 * opening the files read-only. The stream store's block files are opened once; then each store has
 * its control block and node pointers opened and its index loaded into a hash of keys. A
 * breadth-first walk from the root directory reads the pages out of the stream store, marks the
 * key of each entry found and checks the files named. Keys left unmarked and totals that differ
 * from the control block are reported last. The index must be loaded before the walk, since
 * entries are looked up in it.
 */
#include "replication/repository/directorycheck.h"

#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/filenode.h"
#include "replication/repository/info.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/nodepointer.h"
#include "replication/repository/store.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace {

// Smallest block size accepted: the total, the block size and the mask read from a control record
// end at byte 24.
constexpr unsigned BLOCKS_CONTROL = 24;
constexpr unsigned TREE_FLAG_LEAF = 2;
// Bounds the recursion of walkIndex when damaged child numbers form a long chain.
constexpr unsigned TREE_MAXIMUM_DEPTH = 64;
constexpr unsigned PAGE = DirectoryPages::PAGE_SIZE;
// A directory of more bytes than this is taken for damaged.
constexpr std::uint64_t MAXIMUM_DIRECTORY = std::uint64_t(1) << 32;

std::uint32_t get32(char const* at)
{
    return qFromLittleEndian<quint32>(at);
}

std::uint64_t get64(char const* at)
{
    return qFromLittleEndian<quint64>(at);
}

QString hexOf(std::uint64_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// A file read at offsets; bytes past its end read as zeros.
class Reader {
public:
    bool open(QString const& path)
    {
        moFile.close();
        moFile.setFileName(path);
        return moFile.open(QIODevice::ReadOnly);
    }
    // The buffer is cleared first, so a read that starts or runs past the end still succeeds, with
    // zeros for what is absent. False means that the seek or the read itself failed. Callers
    // therefore can't take success as proof that a record exists and compare the id stored in it.
    bool read(std::uint64_t offset, char* out, unsigned n)
    {
        std::memset(out, 0, n);
        if (offset >= static_cast<std::uint64_t>(moFile.size()))
            return true;
        return moFile.seek(static_cast<qint64>(offset)) && moFile.read(out, n) >= 0;
    }

private:
    QFile moFile;
};

// A block file's control record: total blocks, block size, id mask.
struct BlockFileS {
    Reader moReader;
    std::uint64_t mulTotal = 0;
    unsigned muiBlockSize = 0;
    std::uint64_t mulMask = 0;

    // The stream store's data file keeps its block size at 24 instead.
    bool open(QString const& path, bool dataFile = false)
    {
        char bytes[RawRefCountedBlocks::CONTROL_SIZE];
        if (!moReader.open(path) || !moReader.read(0, bytes, sizeof bytes))
            return false;
        mulTotal = get64(bytes);
        muiBlockSize = get32(bytes + (dataFile ? 24 : 8));
        mulMask = get64(bytes + 16);
        // The size limits keep a damaged record from causing huge buffers. The last test accepts
        // only a mask of unbroken low ones: 0xFFFF & 0x10000 is 0, while 0xFFFE & 0xFFFF is not.
        return muiBlockSize >= BLOCKS_CONTROL && muiBlockSize <= (1u << 26) && mulTotal != 0 && mulMask != 0 &&
               (mulMask & (mulMask + 1)) == 0;
    }
    // Block number's bytes (size given); false outside the file.
    bool block(std::uint64_t number, char* out, unsigned size)
    {
        // Only the masked low bits give the place in the file: with mask 0xFFFF, number 0x30005 is
        // read at block 5. The bits above are ignored here, so a stale number reads whatever now
        // lies there, and callers must compare the number stored in the block. Position 0 is
        // refused because the control record lies there.
        std::uint64_t const position = number & mulMask;
        return position != 0 && position < mulTotal && moReader.read(position * muiBlockSize, out, size);
    }
};

// One named entry of a directory.
struct EntryS {
    std::uint64_t mulFileId = 0;
    std::uint32_t muiLink = 0;
    std::uint32_t muiType = 0;
    bool mbLiveOnly = false;
    std::uint64_t mulPosition = 0;
    // Set once a directory entry has matched this key. Finding it set again means two entries fold
    // to one name; finding it clear at the end means the key has no entry.
    bool mbKeyed = false;
};

// Holds the stream store's files for the whole run and one store's state at a time: checkStore
// clears the keys and counts and reopens the store's files. The report is held by reference and
// must outlive the checker.
class Checker {
public:
    Checker(QString const& streams, QString const& data, DirectoryCheck::ReportS& report)
        : moStreams(streams), moData(data), mtReport(report)
    {
    }

    bool openStreams()
    {
        // The data file's block size must equal the constant because readTree copies whole blocks
        // of that size and derives stream offsets from it.
        return moNodes.open(moStreams.filePath(Streams::NODES)) &&
               moIndirect.open(moStreams.filePath(Streams::INDIRECT_DATA + QStringLiteral(".blocks"))) &&
               moDataBlocks.open(moData.filePath(Streams::DATA + QStringLiteral(".blocks")), true) &&
               moDataBlocks.muiBlockSize == StreamInfo::BLOCK_SIZE;
    }

    void checkStore(QDir const& store);

private:
    // Both values go into one arg call, so a "%1" inside the text, from a file name for example,
    // is not replaced.
    void problem(QString const& text) { mtReport.mtProblems << QStringLiteral("Store %1: %2").arg(msStore, text); }
    void note(QString const& text) { mtReport.mtNotes << QStringLiteral("Store %1: %2").arg(msStore, text); }

    // The live node of a file id through the node pointers; 0 when none.
    std::uint64_t liveNode(std::uint64_t id);
    // The stream id of a directory's Data stream; 0 when it has none, and
    // ok false when the node cannot be read.
    std::uint64_t dataStream(std::uint64_t id, bool& ok);
    bool readStream(std::uint64_t streamId, QByteArray& bytes);
    bool readTree(char const* table, unsigned entries, unsigned height, std::uint64_t base, QByteArray& bytes,
                  unsigned depth);
    void walkIndex(std::uint64_t number, unsigned depth, QSet<std::uint64_t>& visited);
    void scanDirectory(std::uint64_t id, std::deque<std::uint64_t>& queue, QSet<std::uint64_t>& seen);
    // A file entry's node: a live record whose streams the stream store
    // holds.
    void checkFile(std::uint64_t id, QString const& where);

    QDir moStreams;
    QDir moData;
    DirectoryCheck::ReportS& mtReport;
    BlockFileS moNodes;
    BlockFileS moIndirect;
    BlockFileS moDataBlocks;

    QString msStore;
    bool mbCaseSensitive = false;
    BlockFileS moFiles;
    Reader moPointers;
    BlockFileS moTree;
    // Keys by (directory id, folded name).
    QHash<QPair<std::uint64_t, QString>, EntryS> mtKeys;
    // Counted from entries, without the live-only ones, for the comparison with the control block.
    // The report's own directory count differs: it grows with each directory scanned, the root
    // included.
    std::uint64_t mulDirectories = 0;
    std::uint64_t mulFiles = 0;
};

std::uint64_t Checker::liveNode(std::uint64_t id)
{
    // A file id is a slot in the low half and a generation in the high half: 0x0000000300001234 is
    // slot 0x1234, generation 3. Slots that would fall among the first block's entries are
    // refused.
    std::uint64_t const slot = id & 0xFFFFFFFFu;
    char bytes[NodePointer::ENTRY_SIZE];
    if (slot < NodePointer::ENTRIES_PER_BLOCK || !moPointers.read(slot * NodePointer::ENTRY_SIZE, bytes, sizeof bytes))
        return 0;
    NodePointer::EntryS const entry = NodePointer::decode(bytes);
    // A different generation means that the slot has been given to another file id, so this id has
    // no live node.
    if (entry.muiGeneration != static_cast<std::uint32_t>(id >> 32))
        return 0;
    return entry.mulNode;
}

std::uint64_t Checker::dataStream(std::uint64_t id, bool& ok)
{
    ok = false;
    std::uint64_t const node = liveNode(id);
    QByteArray record(FileNode::RECORD_SIZE, '\0');
    // The block number is masked when read, so the number kept in the record must match as well.
    if (node == 0 || !moFiles.block(node, record.data(), FileNode::RECORD_SIZE) ||
        FileNode::nodeNumber(record.constData()) != node) {
        problem(QStringLiteral("directory %1 has no live node record").arg(hexOf(id)));
        return 0;
    }
    if ((FileNode::word(record.constData(), FileNode::TYPE_WORD) & FileNode::TYPE_MASK) != FileNode::DIRECTORY) {
        problem(QStringLiteral("%1 is named as a directory but its node is not one").arg(hexOf(id)));
        return 0;
    }
    char const* root = record.constData() + FileNode::EXTENSION;
    std::uint64_t const length = StreamInfo::length(root);
    // Only node info held inside the record is parsed. Depth 0 says it lies inline, and the length
    // must fit the extension after its header, or the parse would run past the record.
    if (StreamInfo::depth(root) != 0 || length > FileNode::EXTENSION_SIZE - StreamInfo::RECORD_HEADER_SIZE) {
        note(QStringLiteral("the node info of directory %1 lies in blocks: not checked").arg(hexOf(id)));
        // Ok with a stream id of 0 makes scanDirectory leave the directory without reporting a
        // problem.
        ok = true;
        return 0;
    }
    NodeInfo const info(mbCaseSensitive ? NodeInfo::eCaseSensitive : NodeInfo::eCaseInsensitive,
                        Quarn::Extent(root + StreamInfo::RECORD_HEADER_SIZE, static_cast<unsigned>(length)));
    ok = true;
    for (NodeInfo::StreamEntry const& entry : info.streams())
        if (entry.msName == NodeInfo::DATA)
            return entry.muiId;
    return 0;
}

void Checker::checkFile(std::uint64_t id, QString const& where)
{
    std::uint64_t const node = liveNode(id);
    QByteArray record(FileNode::RECORD_SIZE, '\0');
    if (node == 0 || !moFiles.block(node, record.data(), FileNode::RECORD_SIZE) ||
        FileNode::nodeNumber(record.constData()) != node) {
        problem(where + QStringLiteral(" names file id %1, which has no live node record").arg(hexOf(id)));
        return;
    }
    char const* root = record.constData() + FileNode::EXTENSION;
    std::uint64_t const length = StreamInfo::length(root);
    // Node info kept in blocks is passed over here without a note, so the streams of such a file
    // are not compared.
    if (StreamInfo::depth(root) != 0 || length > FileNode::EXTENSION_SIZE - StreamInfo::RECORD_HEADER_SIZE)
        return;
    NodeInfo const info(mbCaseSensitive ? NodeInfo::eCaseSensitive : NodeInfo::eCaseInsensitive,
                        Quarn::Extent(root + StreamInfo::RECORD_HEADER_SIZE, static_cast<unsigned>(length)));
    std::vector<char> stream(StreamHandle::NODE_SIZE);
    for (NodeInfo::StreamEntry const& entry : info.streams()) {
        if (entry.muiId == 0)
            continue;
        // A stream id doubles as its node's block number. A successful read is not enough, since
        // the number is masked and absent bytes read as zeros, so the id in the node is compared
        // too.
        if (!moNodes.block(entry.muiId, stream.data(), StreamHandle::NODE_SIZE) ||
            StreamHandle::nodeStreamId(stream.data()) != entry.muiId)
            problem(where + QStringLiteral(" lists its %1 stream %2, which the stream store does not hold")
                                .arg(entry.msName, hexOf(entry.muiId)));
    }
}

// Fills bytes, already sized and zeroed by readStream, from a table of block numbers. At height 0
// the entries name data blocks; above that they name further tables, read by recursion. The base
// is the stream offset that the table's first entry covers.
bool Checker::readTree(char const* table, unsigned entries, unsigned height, std::uint64_t base, QByteArray& bytes,
                       unsigned depth)
{
    // Bytes covered by one entry: one block at height 0, multiplied by the entries per block for
    // each level. At height 1, entry 2 therefore starts at base plus twice the product of block
    // size and entries per block.
    std::uint64_t cover = StreamInfo::BLOCK_SIZE;
    for (unsigned h = 0; h < height; ++h)
        cover *= StreamInfo::ENTRIES_PER_BLOCK;
    std::vector<char> block(StreamInfo::BLOCK_SIZE);
    for (unsigned i = 0; i < entries; ++i) {
        std::uint64_t const start = base + i * cover;
        if (start >= static_cast<std::uint64_t>(bytes.size()))
            break;
        std::uint64_t const entry = get64(table + 8 * i);
        // A hole: its range stays zero in the prepared buffer.
        if (entry == 0)
            continue;
        if (height == 0) {
            if (!moDataBlocks.block(entry, block.data(), StreamInfo::BLOCK_SIZE))
                return false;
            // The last block may reach past the stream's length; only the part inside is copied.
            std::uint64_t const n = std::min<std::uint64_t>(StreamInfo::BLOCK_SIZE, bytes.size() - start);
            std::memcpy(bytes.data() + start, block.data(), n);
            continue;
        }
        if (depth > StreamInfo::MAXIMUM_DEPTH || !moIndirect.block(entry, block.data(), StreamInfo::BLOCK_SIZE))
            return false;
        std::vector<char> inner(block);
        if (!readTree(inner.data(), StreamInfo::ENTRIES_PER_BLOCK, height - 1, start, bytes, depth + 1))
            return false;
    }
    return true;
}

bool Checker::readStream(std::uint64_t streamId, QByteArray& bytes)
{
    std::vector<char> node(StreamHandle::NODE_SIZE);
    if (!moNodes.block(streamId, node.data(), StreamHandle::NODE_SIZE) ||
        StreamHandle::nodeStreamId(node.data()) != streamId)
        return false;
    char const* record = node.data() + StreamHandle::NODE_RECORD;
    std::uint64_t const length = StreamInfo::length(record);
    unsigned const depth = StreamInfo::depth(record);
    // Checked before the buffer is allocated, as a damaged length would otherwise decide its size.
    if (length > MAXIMUM_DIRECTORY || depth > StreamInfo::MAXIMUM_DEPTH)
        return false;
    bytes = QByteArray(static_cast<qsizetype>(length), '\0');
    unsigned const rootEntries = StreamInfo::rootEntriesFor(StreamHandle::RECORD_SIZE);
    // At depth 0 the space of the root entries holds the stream's bytes themselves, so the length
    // is limited to 8 bytes per root entry.
    if (depth == 0) {
        if (length > rootEntries * 8)
            return false;
        std::memcpy(bytes.data(), record + StreamInfo::RECORD_HEADER_SIZE, length);
        return true;
    }
    // The root table lies in the node record, so depth 1 means its entries name data blocks
    // directly: height 0.
    return readTree(record + StreamInfo::RECORD_HEADER_SIZE, rootEntries, depth - 1, 0, bytes, 1);
}

void Checker::walkIndex(std::uint64_t number, unsigned depth, QSet<std::uint64_t>& visited)
{
    unsigned const size = moTree.muiBlockSize;
    std::vector<char> block(size);
    // The visited set stops cycles and also catches a node reached from two parents, whose keys
    // would otherwise be loaded twice.
    if (depth > TREE_MAXIMUM_DEPTH || visited.contains(number) || !moTree.block(number, block.data(), size)) {
        problem(QStringLiteral("damaged directory index at node %1").arg(hexOf(number)));
        return;
    }
    visited.insert(number);
    char const* const bytes = block.data();
    std::uint32_t const flags = get32(bytes);
    std::uint32_t const count = get32(bytes + 4);
    if ((flags & TREE_FLAG_LEAF) != 0) {
        // A 16-byte header is followed by count + 1 slots of 16 bytes, of which slot 0 is skipped.
        // With a count of 3 the slots end at byte 80. The sum is taken in 64 bits so that a
        // damaged count can't wrap it.
        if (16 + 16 * (std::uint64_t(count) + 1) > size) {
            problem(QStringLiteral("damaged directory index leaf %1").arg(hexOf(number)));
            return;
        }
        for (std::uint32_t e = 1; e <= count; ++e) {
            char const* entry = bytes + 16 + 16 * e;
            std::uint32_t const offset = get32(entry + 8);
            std::uint32_t const length = get32(entry + 12);
            // Key offsets are relative to byte 32. The key must end inside the block and be long
            // enough for the fixed fields and the two bytes counted after the name, because the
            // reads below rely on both.
            if (std::uint64_t(32) + offset + length > size || length < DirKey::NAME + 2) {
                problem(QStringLiteral("damaged directory index leaf %1").arg(hexOf(number)));
                return;
            }
            char const* key = bytes + 32 + offset;
            std::uint32_t const nameLength = get32(key + DirKey::NAME_LENGTH);
            // The name is counted in 16-bit units, so a name of 3 takes 6 bytes, plus 2 after it.
            // Since the length was bounded above, equality also keeps the name inside the block. A
            // mismatch drops this key only, and the rest of the leaf is still read.
            if (std::uint64_t(DirKey::NAME) + 2 * std::uint64_t(nameLength) + 2 != length) {
                problem(QStringLiteral("directory index key of %1 bytes in leaf %2").arg(length).arg(hexOf(number)));
                continue;
            }
            QString name(static_cast<qsizetype>(nameLength), Qt::Uninitialized);
            for (std::uint32_t i = 0; i < nameLength; ++i)
                name[i] = QChar(qFromLittleEndian<quint16>(key + DirKey::NAME + 2 * i));
            EntryS value;
            value.mulPosition = get64(key + DirKey::POSITION);
            value.mulFileId = get64(key + DirKey::FILE_ID);
            std::uint32_t const link = get32(key + DirKey::LINK_ID);
            value.muiLink = link == 0 ? 1 : link;
            std::uint32_t const type = get32(key + DirKey::TYPE);
            value.muiType = type & DirKey::TYPE_MASK;
            value.mbLiveOnly = (type & DirKey::LIVE_ONLY) != 0;
            QPair<std::uint64_t, QString> const identity(get64(key + DirKey::DIRECTORY_ID), name);
            if (mtKeys.contains(identity))
                problem(QStringLiteral("two keys for %1 in directory %2").arg(name, hexOf(identity.first)));
            // A repeated identity replaces the earlier key, so entries are compared with the one
            // read last.
            mtKeys.insert(identity, value);
            ++mtReport.mulKeys;
        }
        return;
    }
    // An inner node has an 8-byte header and count + 1 slots of 16 bytes, with the child number in
    // the second half of each. With a count of 2 the slots end at 56 and the last child is read at
    // 48.
    if (8 + 16 * (std::uint64_t(count) + 1) > size) {
        problem(QStringLiteral("damaged directory index node %1").arg(hexOf(number)));
        return;
    }
    // Slot 0 counts here, unlike in a leaf: a node with count separators has count + 1 children.
    for (std::uint32_t e = 0; e <= count; ++e)
        walkIndex(get64(bytes + 8 + 16 * e + 8), depth + 1, visited);
}

void Checker::scanDirectory(std::uint64_t id, std::deque<std::uint64_t>& queue, QSet<std::uint64_t>& seen)
{
    ++mtReport.mulDirectories;
    bool ok = false;
    std::uint64_t const streamId = dataStream(id, ok);
    if (!ok || streamId == 0)
        return;
    QByteArray bytes;
    if (!readStream(streamId, bytes)) {
        problem(QStringLiteral("the pages of directory %1 cannot be read").arg(hexOf(id)));
        return;
    }
    // Rounded up and padded with zeros, so that a stream ending inside a page can be examined as
    // whole pages: PAGE + 1 bytes make two. An empty stream has no pages.
    std::uint64_t const pages = (static_cast<std::uint64_t>(bytes.size()) + PAGE - 1) / PAGE;
    bytes.append(QByteArray(static_cast<qsizetype>(pages * PAGE) - bytes.size(), '\0'));
    for (std::uint64_t p = 0; p < pages; ++p) {
        char const* page = bytes.constData() + p * PAGE;
        for (unsigned offset = 0; offset < PAGE; offset += get32(page + offset + DirectoryPages::ENTRY_LENGTH)) {
            // Must come before the entry's length is used as the step to the next one. After an
            // invalid entry the rest of the page can't be located, so the scan goes on with the
            // next page.
            if (!DirectoryPages::validEntry(page, offset)) {
                problem(QStringLiteral("directory %1 page %2: invalid entry at offset %3")
                            .arg(hexOf(id))
                            .arg(p)
                            .arg(offset));
                break;
            }
            char const* entry = page + offset;
            std::uint64_t const fileId = get64(entry + DirectoryPages::ENTRY_FILE_ID);
            std::uint32_t const nameLength = get32(entry + DirectoryPages::ENTRY_NAME_LENGTH);
            // An entry without a file id or name is stepped over by its length and needs no key.
            if (fileId == 0 || nameLength == 0)
                continue;
            ++mtReport.mulEntries;
            QString name(static_cast<qsizetype>(nameLength), Qt::Uninitialized);
            for (std::uint32_t i = 0; i < nameLength; ++i)
                name[i] = QChar(qFromLittleEndian<quint16>(entry + DirectoryPages::ENTRY_NAME + 2 * i));
            std::uint32_t const link = get32(entry + DirectoryPages::ENTRY_LINK_ID);
            std::uint32_t const typeWord = get32(entry + DirectoryPages::ENTRY_TYPE);
            std::uint32_t const type = typeWord & DirKey::TYPE_MASK;
            bool const liveOnly = (typeWord & DirKey::LIVE_ONLY) != 0;
            // The byte offset in the directory's stream, which is what the key records: page 2,
            // offset 40 gives 2 * PAGE + 40.
            std::uint64_t const position = p * PAGE + offset;
            if (!liveOnly)
                ++(type == DirKey::DIRECTORY ? mulDirectories : mulFiles);
            QString const where =
                QStringLiteral("entry \"%1\" of directory %2 at %3").arg(name, hexOf(id)).arg(position);
            // The page holds the name as given and the index holds it folded, so it is folded by
            // the store's case rule before the lookup.
            auto found = mtKeys.find(qMakePair(id, DirKey::fold(name, mbCaseSensitive)));
            if (found == mtKeys.end()) {
                problem(where + QStringLiteral(" has no key"));
            } else {
                EntryS& key = found.value();
                if (key.mbKeyed)
                    problem(where + QStringLiteral(" shares its key with another entry"));
                key.mbKeyed = true;
                if (key.mulFileId != fileId || key.muiLink != (link == 0 ? 1 : link) || key.muiType != type ||
                    key.mulPosition != position || key.mbLiveOnly != liveOnly)
                    problem(where + QStringLiteral(" (file id %1, link %2, type %3) disagrees with its key (file id "
                                                   "%4, link %5, type %6, position %7)")
                                        .arg(hexOf(fileId))
                                        .arg(link == 0 ? 1 : link)
                                        .arg(type)
                                        .arg(hexOf(key.mulFileId))
                                        .arg(key.muiLink)
                                        .arg(key.muiType)
                                        .arg(key.mulPosition));
            }
            // A directory is marked as seen when queued, not when scanned, so one named by several
            // entries is scanned once and a loop of directories ends.
            if (type == DirKey::DIRECTORY && !seen.contains(fileId)) {
                seen.insert(fileId);
                queue.push_back(fileId);
            } else if (type != DirKey::DIRECTORY) {
                checkFile(fileId, where);
            }
        }
    }
}

void Checker::checkStore(QDir const& store)
{
    msStore = store.dirName();
    mtKeys.clear();
    mulDirectories = mulFiles = 0;
    // A store without an index gets a note, not a problem, and is left out of the count of stores.
    if (!store.exists(Store::TREE)) {
        note(QStringLiteral("no directory index: directories not checked"));
        return;
    }
    ++mtReport.mulStores;
    std::vector<char> controlBlock(Store::FILES_BLOCK_SIZE);
    Store::ControlS control;
    // The block size is compared before block 1, the control block, is read, because the buffers
    // for this file are sized by the constant.
    if (!moFiles.open(store.filePath(Store::FILES)) || moFiles.muiBlockSize != Store::FILES_BLOCK_SIZE ||
        !moFiles.block(1, controlBlock.data(), Store::FILES_BLOCK_SIZE) ||
        control.decode(controlBlock.data()) == Store::ControlS::eInvalid) {
        problem(QStringLiteral("cannot read the control block"));
        return;
    }
    mbCaseSensitive = control.mbCaseSensitive;
    // Reported, but the check continues, so differences listed after it may come from the unclean
    // stop.
    if (control.mbInUse)
        problem(QStringLiteral("the store was not stopped cleanly: the files it had open and the changes it took "
                               "since its last clean stop may be incomplete until it is resynchronised"));
    if (!moPointers.open(store.filePath(Store::FILES + QStringLiteral(".ptrs.blocks")))) {
        problem(QStringLiteral("cannot read the node pointers"));
        return;
    }
    if (!moTree.open(store.filePath(Store::TREE))) {
        problem(QStringLiteral("cannot read the directory index"));
        return;
    }
    std::vector<char> header(moTree.muiBlockSize);
    // The index's header is its block 1, hence the offset of one block size. It starts with the
    // root's number, where 0 means an empty index.
    if (!moTree.moReader.read(moTree.muiBlockSize, header.data(), moTree.muiBlockSize)) {
        problem(QStringLiteral("cannot read the directory index's header"));
        return;
    }
    std::uint64_t const treeRoot = get64(header.data());
    if (treeRoot != 0) {
        QSet<std::uint64_t> visited;
        walkIndex(treeRoot, 0, visited);
    }
    // The root directory has a fixed id: the second slot after the refused ones, with generation
    // 0.
    std::uint64_t const root = NodePointer::ENTRIES_PER_BLOCK + 1;
    if (liveNode(root) == 0) {
        note(QStringLiteral("no root directory: directories not checked"));
        return;
    }
    std::deque<std::uint64_t> queue{root};
    QSet<std::uint64_t> seen{root};
    while (!queue.empty()) {
        std::uint64_t const id = queue.front();
        queue.pop_front();
        scanDirectory(id, queue, seen);
    }
    // Runs after the whole walk, as only then is an unmarked key known to have no entry. Keys of a
    // directory whose pages could not be read are unmarked too and appear here.
    for (auto it = mtKeys.constBegin(); it != mtKeys.constEnd(); ++it) {
        if (!it.value().mbKeyed)
            problem(QStringLiteral("key \"%1\" of directory %2 (file id %3) names no entry")
                        .arg(it.key().second, hexOf(it.key().first), hexOf(it.value().mulFileId)));
    }
    if (control.matStatistics[0] != mulDirectories || control.matStatistics[1] != mulFiles)
        problem(QStringLiteral("the control block counts %1 directories and %2 files, the tree holds %3 and %4")
                    .arg(control.matStatistics[0])
                    .arg(control.matStatistics[1])
                    .arg(mulDirectories)
                    .arg(mulFiles));
}

} // namespace

DirectoryCheck::DirectoryCheck(QString const& streamsDirectory, QString const& dataDirectory,
                               QStringList const& stores)
    : msStreams(streamsDirectory), msData(dataDirectory), mtStores(stores)
{
}

// Adds to the report it is given. Without the stream store no directory page can be read, so a
// failure there ends the run before the first store.
void DirectoryCheck::run(ReportS& report)
{
    Checker checker(msStreams, msData, report);
    if (!checker.openStreams()) {
        report.mtProblems << QStringLiteral("Cannot read the stream store for the directory check");
        return;
    }
    for (QString const& store : mtStores)
        checker.checkStore(QDir(store));
}
