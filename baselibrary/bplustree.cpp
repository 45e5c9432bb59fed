/*
 * Keeps variable-length records in a B+ tree of file blocks, ordered by a 32-bit hash and then by
 * a sequence number that tells records of equal hash apart. A Node is a view of one block; shared
 * references to it, gathered in File's node map during an operation, decide when the block goes
 * back. insert() and remove() descend recursively and hand a split or merge up to the caller's
 * level, and the outermost call deals with the root. Both, like update(), run inside a journal
 * batch that ends after finish() has given the blocks back, so the commit sees all changes.
 */
#include "baselibrary/bplustree.h"

#include "baselibrary/trace.h"

#include <QFileInfo>
#include <QtEndian>

#include <cstring>
#include <unordered_set>

// A failed internal check: traced, and the operation goes on.
#define BPLUSTREE_CHECK(condition, text)                                                                   \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            QTRACE(::Quarn::eTraceBPlusTree, TraceAlways,                                                  \
                   << "Error: `" << ::Quarn::pack << (text) << ::Quarn::pack << "' failed.");              \
    } while (0)

// Entry and exit of find, update, insert and remove.
#define BPLUSTREE_IN(operands) QTRACE_INDENT(::Quarn::eTraceBPlusTree, TraceVerbose, 1, << "IN:" operands)
#define BPLUSTREE_OUT(operands) QTRACE_INDENT(::Quarn::eTraceBPlusTree, TraceVerbose, -1, << "OUT:" operands)

namespace Quarn {

namespace {

// Kept in the first four bytes of each node. A node without FLAG_LEAF is an internal one, and
// wellFormed() rejects any further bit.
constexpr std::uint32_t FLAG_ROOT = 1;
constexpr std::uint32_t FLAG_LEAF = 2;
constexpr unsigned ENTRY_SIZE = 16;
// The eight bytes before it are flags and count. Entry 0 holds the leftmost child and is left out
// of the count, so a node with count n has n + 1 children.
constexpr unsigned INTERNAL_BASE = 8; // first internal entry
constexpr unsigned LEAF_BASE = 16;    // leaf entry 0 (the sentinel)
// Entry 1 of the table starts at byte 32 too. The table grows up from there while the records grow
// down from the block's end, so both draw on the same dataSize bytes.
constexpr unsigned KEY_BASE = 32;     // leaf key bytes start at 32 + offset
// No tree of 64-bit block numbers is deeper; a deeper descent means a damaged
// file whose child pointers loop.
constexpr unsigned MAXIMUM_DEPTH = 64;

// 13 becomes 16. The top seven values of an unsigned would wrap to 0, so lengths read from a block
// are bounded before they get here.
unsigned round8(unsigned n)
{
    return (n + 7u) & ~7u;
}

std::uint32_t get32(char const* p)
{
    return qFromLittleEndian<quint32>(p);
}

std::uint64_t get64(char const* p)
{
    return qFromLittleEndian<quint64>(p);
}

void put32(char* p, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, p);
}

void put64(char* p, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, p);
}

} // namespace

// One node of the tree over its block, held while the node object lives. The
// block goes back to the block file when the last reference goes: freed when
// the node was deleted, else returned with the node's dirty flag.
class BPlusTree::Node {
public:
    // One record on its way into a leaf: bytes to copy, or a key to save.
    struct LeafItem {
        KeyHash key;
        char const* bytes;
        unsigned size;
        // Set for the key being inserted, whose bytes field is then null. For other items bytes
        // points into a node's block, which must not be overwritten until the new leaf has been
        // built.
        Key* record;
    };

    // Takes over the block obtained from getBlock() or newBlock(). From here on the destructor
    // gives it back, so the caller must not.
    Node(Blocks& blocks, Layout const& layout, std::uint64_t id, char* bytes)
        : mpoBlocks(&blocks), mtLayout(layout), mulId(id), mpcBytes(bytes), mbDirty(false), mbDeleted(false)
    {
    }

    ~Node()
    {
        if (mbDeleted)
            mpoBlocks->freeBlock(mpcBytes);
        else
            mpoBlocks->returnBlock(mpcBytes, mbDirty);
    }

    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;

    std::uint64_t id() const { return mulId; }
    char* bytes() const { return mpcBytes; }
    Layout const& layout() const { return mtLayout; }
    std::uint32_t flags() const { return get32(mpcBytes); }
    bool isLeaf() const { return (flags() & FLAG_LEAF) != 0; }
    bool isRoot() const { return (flags() & FLAG_ROOT) != 0; }
    unsigned count() const { return get32(mpcBytes + 4); }
    bool dirty() const { return mbDirty; }
    void setDirty() { mbDirty = true; }
    void clearDirty() { mbDirty = false; }
    bool deleted() const { return mbDeleted; }
    void setDeleted() { mbDeleted = true; }

    void setRootFlag(bool root)
    {
        put32(mpcBytes, root ? (flags() | FLAG_ROOT) : (flags() & ~FLAG_ROOT));
        mbDirty = true;
    }

    // A fresh (zero-filled) block becomes an empty node of the given kind.
    void initialise(bool leaf)
    {
        std::memset(mpcBytes, 0, mtLayout.blockSize);
        if (leaf) {
            put32(mpcBytes, FLAG_LEAF);
            // The sentinel's offset marks the end of the data area. Sizes are differences between
            // neighbouring offsets, so without it the first record would have no upper bound and
            // an empty leaf no free space.
            put32(leafEntry(0) + 8, mtLayout.dataSize);
        }
        mbDirty = true;
    }

    // Leaf fields.
    std::uint64_t next() const { return get64(mpcBytes + 8); }
    void setNext(std::uint64_t next)
    {
        put64(mpcBytes + 8, next);
        mbDirty = true;
    }
    char* leafEntry(unsigned e) const { return mpcBytes + LEAF_BASE + ENTRY_SIZE * e; }
    unsigned offset(unsigned e) const { return get32(leafEntry(e) + 8); }
    unsigned length(unsigned e) const { return get32(leafEntry(e) + 12); }
    KeyData getData(unsigned e) const { return KeyData{mpcBytes + KEY_BASE + offset(e), length(e)}; }
    // The room left if the leaf held just its first n entries. With a data area of 4064 bytes and
    // three 40-byte records, offset(3) is 3944 and 3944 - 48 leaves 3896.
    unsigned freeSpace(unsigned n) const { return offset(n) - ENTRY_SIZE * n; }
    // The full cost of an entry, rounded record plus table slot: 13 bytes cost 32. The sentinel
    // costs nothing.
    unsigned keySize(unsigned e) const { return e == 0 ? 0 : offset(e - 1) - offset(e) + ENTRY_SIZE; }
    // Complements freeSpace(count()): the two add up to the size of the data area.
    unsigned spaceUsed() const { return offset(0) - offset(count()) + ENTRY_SIZE * count(); }

    // Internal fields.
    char* internalEntry(unsigned e) const { return mpcBytes + INTERNAL_BASE + ENTRY_SIZE * e; }
    std::uint64_t child(unsigned e) const { return get64(internalEntry(e) + 8); }
    InternalEntry entry(unsigned e) const { return InternalEntry{keyAt(e), child(e)}; }
    void setEntry(unsigned e, InternalEntry const& entry)
    {
        char* p = internalEntry(e);
        put32(p, entry.key.hash);
        put32(p + 4, entry.key.sequence);
        put64(p + 8, entry.child);
        mbDirty = true;
    }
    void setInternalKey(unsigned e, KeyHash const& key)
    {
        char* p = internalEntry(e);
        put32(p, key.hash);
        put32(p + 4, key.sequence);
        mbDirty = true;
    }

    // The KeyHash of entry e of either kind.
    KeyHash keyAt(unsigned e) const
    {
        char const* p = isLeaf() ? leafEntry(e) : internalEntry(e);
        return KeyHash{get32(p), get32(p + 4)};
    }

    // The last entry whose key is at most k (0 if none); cmp is 0 exactly when
    // that key equals k.
    unsigned findKey(KeyHash const& k, int& cmp) const
    {
        // Starts at 1, so the key of entry 0 is not compared, and an empty node gives 0 with cmp
        // at 1. With keys 10, 20 and 30 and k at 25, the probes are 2 and then 3; the last is too
        // large, so the answer is 2.
        unsigned low = 1;
        unsigned high = count();
        unsigned mid = 0;
        cmp = 1;
        while (low <= high) {
            mid = (low + high) / 2;
            KeyHash key = keyAt(mid);
            if (k < key) {
                high = mid - 1;
                cmp = -1;
            } else if (key < k) {
                low = mid + 1;
                cmp = 1;
            } else {
                cmp = 0;
                break;
            }
        }
        return cmp < 0 ? mid - 1 : mid;
    }

    // keyBytes matters for leaves alone. An empty leaf does not count as full, since a split would
    // have no stored records to divide.
    bool isFull(unsigned keyBytes) const
    {
        if (isLeaf())
            return count() != 0 && freeSpace(count()) < round8(keyBytes) + ENTRY_SIZE;
        return count() >= mtLayout.maximumEntries;
    }

    // Tells whether the node can lose this entry without help from a neighbour. A leaf must keep a
    // record and end with no more than splitSize bytes free, an internal node must keep at least
    // factor - 1 entries, and a root must keep one.
    bool canShrink(unsigned slot) const
    {
        if (isRoot())
            return count() > 1;
        if (isLeaf()) {
            unsigned n = count();
            // The first comparison with splitSize also protects the subtraction at the end from
            // wrapping.
            return n > 1 && freeSpace(n) < mtLayout.splitSize && slot >= 1 && slot <= n &&
                   keySize(slot) <= mtLayout.splitSize - freeSpace(n);
        }
        return count() >= mtLayout.factor;
    }

    // The same question for a node cut down to its first i entries and about to lose the last of
    // them, as shiftFromLeft() asks while it walks back through its neighbour.
    bool canShrinkAt(unsigned i) const
    {
        if (isRoot())
            return i > 1;
        if (isLeaf())
            return i > 1 && freeSpace(i) < mtLayout.splitSize && keySize(i) <= mtLayout.splitSize - freeSpace(i);
        return i >= mtLayout.factor;
    }

    // Inserts the key's record as leaf entry slot.
    void addEntry(unsigned slot, Key& key)
    {
        // The caller has checked isFull(); without room the records would slide over the entry
        // table. Example: offsets 4064, 4024 and 3984 and a new 24-byte record at slot 2. The old
        // second record moves down to 3960 and the new one lands at 4000.
        unsigned n = count();
        unsigned space = round8(key.size());
        unsigned top = offset(slot - 1);
        unsigned bottom = offset(n);
        char* base = mpcBytes + KEY_BASE;
        std::memmove(base + bottom - space, base + bottom, top - bottom);
        std::memmove(leafEntry(slot + 1), leafEntry(slot), ENTRY_SIZE * (n + 1 - slot));
        // These entries have just moved up by one and still hold their old offsets, while their
        // records already lie lower by space bytes.
        for (unsigned e = slot + 1; e <= n + 1; ++e)
            put32(leafEntry(e) + 8, offset(e) - space);
        char* p = leafEntry(slot);
        KeyHash const& hash = key.hash();
        put32(p, hash.hash);
        put32(p + 4, hash.sequence);
        put32(p + 8, top - space);
        put32(p + 12, key.size());
        put32(mpcBytes + 4, n + 1);
        mbDirty = true;
        // Comes last because getData() reads the offset and length written above.
        key.save(getData(slot));
    }

    // Inserts an internal entry at slot.
    void addEntry(unsigned slot, InternalEntry const& entry)
    {
        // The caller has checked isFull(0). The block is marked dirty by setEntry().
        unsigned n = count();
        std::memmove(internalEntry(slot + 1), internalEntry(slot), ENTRY_SIZE * (n + 1 - slot));
        setEntry(slot, entry);
        put32(mpcBytes + 4, n + 1);
    }

    // Does nothing for an empty node, a slot past the end or a leaf's sentinel. In an internal
    // node slot 0 may go: entry 1 then becomes entry 0, and its key no longer takes part in
    // searches.
    void removeEntry(unsigned slot)
    {
        unsigned n = count();
        if (n == 0 || slot > n)
            return;
        if (isLeaf()) {
            if (slot == 0)
                return;
            unsigned space = offset(slot - 1) - offset(slot);
            unsigned bottom = offset(n);
            char* base = mpcBytes + KEY_BASE;
            // The reverse of addEntry(): later records slide up over the gap, their entries move
            // down by one, and the loop then raises their offsets by the same space.
            std::memmove(base + bottom + space, base + bottom, offset(slot) - bottom);
            std::memmove(leafEntry(slot), leafEntry(slot + 1), ENTRY_SIZE * (n - slot));
            for (unsigned e = slot; e < n; ++e)
                put32(leafEntry(e) + 8, offset(e) + space);
            std::memset(leafEntry(n), 0, ENTRY_SIZE);
        } else {
            std::memmove(internalEntry(slot), internalEntry(slot + 1), ENTRY_SIZE * (n - slot));
            std::memset(internalEntry(n), 0, ENTRY_SIZE);
        }
        put32(mpcBytes + 4, n - 1);
        mbDirty = true;
    }

    // Both ends are included and a range such as 1 to 0 adds nothing, which covers a key that goes
    // in first or last. The items point into this block rather than copy it.
    void collect(unsigned from, unsigned to, std::vector<LeafItem>& items) const
    {
        for (unsigned e = from; e <= to; ++e) {
            KeyData data = getData(e);
            items.push_back(LeafItem{keyAt(e), data.data, data.size, nullptr});
        }
    }

    void collect(unsigned from, unsigned to, std::vector<InternalEntry>& entries) const
    {
        for (unsigned e = from; e <= to; ++e)
            entries.push_back(entry(e));
    }

    // Writes a leaf with this node's flags and next and the given records
    // into out (a block-size buffer).
    void buildLeaf(char* out, LeafItem const* items, std::size_t n) const
    {
        // out is wiped first, so it must not be a block that any item points into.
        std::memset(out, 0, mtLayout.blockSize);
        put32(out, flags());
        put32(out + 4, static_cast<std::uint32_t>(n));
        put64(out + 8, next());
        unsigned at = mtLayout.dataSize;
        put32(out + LEAF_BASE + 8, at);
        for (std::size_t i = 0; i < n; ++i) {
            LeafItem const& item = items[i];
            // Records are packed downward from the end: sizes 40 and 13 in a data area of 4064 get
            // offsets 4024 and 4008.
            at -= round8(item.size);
            char* p = out + LEAF_BASE + ENTRY_SIZE * (i + 1);
            put32(p, item.key.hash);
            put32(p + 4, item.key.sequence);
            put32(p + 8, at);
            put32(p + 12, item.size);
            if (item.record != nullptr)
                item.record->save(KeyData{out + KEY_BASE + at, item.size});
            else
                std::memcpy(out + KEY_BASE + at, item.bytes, item.size);
        }
    }

    // Writes the internal entries (entry 0 first) over this node.
    void buildInternal(InternalEntry const* entries, std::size_t n)
    {
        // The flags are saved across the wipe, so a root stays a root. n counts entry 0 and has to
        // be at least 1, because n - 1 is stored as the count.
        std::uint32_t keep = flags();
        std::memset(mpcBytes, 0, mtLayout.blockSize);
        put32(mpcBytes, keep);
        put32(mpcBytes + 4, static_cast<std::uint32_t>(n - 1));
        for (std::size_t i = 0; i < n; ++i)
            setEntry(static_cast<unsigned>(i), entries[i]);
        mbDirty = true;
    }

    // Whether the block holds a well-formed node, so that no offset or count
    // read from it can lead outside the block.
    bool wellFormed() const
    {
        std::uint32_t f = flags();
        if ((f & ~(FLAG_ROOT | FLAG_LEAF)) != 0)
            return false;
        unsigned n = count();
        // Internal entries have a fixed size, so the count is all that needs a limit here. The
        // child numbers are not examined; readNode() and the depth limit deal with bad ones.
        if (!(f & FLAG_LEAF))
            return n <= mtLayout.maximumEntries;
        // Bounds the count before the loop, so that the table entries it reads lie inside the
        // block.
        if (n > mtLayout.dataSize / ENTRY_SIZE || offset(0) != mtLayout.dataSize)
            return false;
        for (unsigned e = 1; e <= n; ++e) {
            unsigned space = round8(length(e));
            // The length test comes first: a length near the top of the range would have been
            // rounded to 0 above and would pass the other two tests.
            if (length(e) > mtLayout.dataSize || offset(e - 1) < space || offset(e) != offset(e - 1) - space)
                return false;
        }
        // The entry table and the lowest record must not overlap. This also keeps freeSpace() from
        // wrapping.
        return offset(n) >= ENTRY_SIZE * n;
    }

private:
    Blocks* mpoBlocks;
    Layout mtLayout;
    std::uint64_t mulId;
    char* mpcBytes;
    bool mbDirty;
    bool mbDeleted;
};

// What copies of a tree share: the block file, the header and root, the
// layout and the node cache of the operation in progress.
struct BPlusTree::File {
    explicit File(unsigned cacheSize) : moBlocks(cacheSize), mtLayout{}, mpcHeader(nullptr) {}

    // Nodes reach the block file through a plain pointer and return their blocks when they die, so
    // they have to go while moBlocks still exists. The header block is held outside any Node and
    // needs its own return.
    ~File()
    {
        if (mpcHeader != nullptr && moBlocks)
            moBlocks.updateBlock(mpcHeader);
        moNodes.clear();
        mpoRoot.reset();
        if (mpcHeader != nullptr)
            moBlocks.returnBlock(mpcHeader, false);
    }

    Blocks moBlocks;
    // The journal the block file is a member of: the tree's own (this is its
    // only reference) or one its caller shares; null for none.
    std::shared_ptr<BlocksJournal> mpoJournal;
    Layout mtLayout;
    // The header block, held for as long as the tree is open; null means closed. Its first eight
    // bytes are the root's block number.
    char* mpcHeader;
    // Held between operations, so its block is not returned after each one. Changes to it are
    // handed over by updateBlock() in setRoot() and finish().
    NodePtr mpoRoot;
    // Gives each block one Node object per operation. Two objects over the same block would each
    // return it, with separate dirty and deleted marks.
    std::unordered_map<std::uint64_t, NodePtr> moNodes;
    // Blocks already found well formed since the tree was opened; from then
    // on only this tree writes them.
    std::unordered_set<std::uint64_t> moCheckedNodes;
};

namespace {

// Lays out first (and second) anew from items: first takes items[0, split),
// second the rest. Both are built before either is written, so the items may
// point into either node.
template <typename NodeT, typename ItemT>
void relayLeaves(NodeT& first, NodeT* second, std::vector<ItemT> const& items, std::size_t split)
{
    unsigned size = first.layout().blockSize;
    std::vector<char> scratch(second != nullptr ? 2 * size : size);
    // buildLeaf() copies flags and the next link from the node as it stands, so callers set a new
    // link before they call this.
    first.buildLeaf(scratch.data(), items.data(), split);
    if (second != nullptr)
        second->buildLeaf(scratch.data() + size, items.data() + split, items.size() - split);
    std::memcpy(first.bytes(), scratch.data(), size);
    first.setDirty();
    if (second != nullptr) {
        std::memcpy(second->bytes(), scratch.data() + size, size);
        second->setDirty();
    }
}

// Needs no scratch block, because the entries are copies of keys and child numbers rather than
// pointers into a node. The entry at split becomes entry 0 of the second node.
template <typename NodeT, typename EntryT>
void relayInternal(NodeT& first, NodeT* second, std::vector<EntryT> const& entries, std::size_t split)
{
    first.buildInternal(entries.data(), split);
    if (second != nullptr)
        second->buildInternal(entries.data() + split, entries.size() - split);
}

} // namespace

void BPlusTree::Key::display(KeyData const&) const {}

Trace& operator<<(Trace& trace, BPlusTree::KeyHash const& hash)
{
    return trace << hash.hash << hash.sequence;
}

// 0 stands for no anchor, in keeping with readNode(), where block number 0 means no node.
std::uint64_t BPlusTree::Anchor::id() const
{
    return mpoNode ? mpoNode->id() : 0;
}

BPlusTree::BPlusTree(unsigned cacheSize)
    : mpoFile(std::make_shared<File>(cacheSize)), meLastError(eResultOk), mulOrigin(0), mtPending{}, muiSlot(0),
      muiDepth(0)
{
}

BPlusTree::~BPlusTree()
{
    mpoNode.reset();
    dropReserve();
}

// For 4096-byte blocks: factor 127, 253 entries besides entry 0, a data area of 4064 and a
// splitSize of 2032. Callers turn down blocks below MINIMUM_BLOCK_SIZE first, as the subtractions
// would wrap for tiny ones.
BPlusTree::Layout BPlusTree::layoutFor(unsigned blockSize)
{
    Layout layout{};
    layout.blockSize = blockSize;
    layout.factor = (blockSize - 8) / 32;
    layout.maximumEntries = 2 * layout.factor - 1;
    layout.dataSize = blockSize - 32;
    layout.splitSize = ((layout.dataSize / 2 - 16) & ~7u) + 16;
    return layout;
}

bool BPlusTree::isOpen() const
{
    return mpoFile->mpcHeader != nullptr;
}

// Asked before a batch is begun, so nothing in the tree changes when the journal could not commit
// it. A tree without a journal passes.
bool BPlusTree::writable()
{
    std::shared_ptr<BlocksJournal> const& journal = mpoFile->mpoJournal;
    if (journal && !*journal) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Journal failed" << journal->path());
        meLastError = eResultWriteFailed;
        return false;
    }
    return true;
}

std::shared_ptr<BlocksJournal> BPlusTree::journal() const
{
    return mpoFile->mpoJournal;
}

BPlusTree::operator bool() const
{
    return isOpen();
}

// With its 16-byte table entry the longest record costs splitSize, at most half the data area.
// splitLeaf() depends on this limit.
unsigned BPlusTree::maximumKeySize() const
{
    return isOpen() ? mpoFile->mtLayout.splitSize - 16 : 0;
}

BPlusTree::Result BPlusTree::lastError() const
{
    QTRACE(eTraceBPlusTree, TraceVerbose, << "lastError" << static_cast<unsigned>(meLastError));
    return meLastError;
}

std::uint64_t BPlusTree::cacheHits() const
{
    return mpoFile->moBlocks.cacheHits();
}

std::uint64_t BPlusTree::cacheMisses() const
{
    return mpoFile->moBlocks.cacheMisses();
}

unsigned BPlusTree::cacheSize() const
{
    return mpoFile->moBlocks.cacheSize();
}

// Looks in the node map, then at the held root, and then reads the block. Null stands both for
// number 0 and for a failed read, so callers that follow a next link test for 0 themselves when
// they need to tell the two apart.
BPlusTree::NodePtr BPlusTree::readNode(std::uint64_t number)
{
    if (number == 0)
        return NodePtr();
    File& file = *mpoFile;
    auto found = file.moNodes.find(number);
    if (found != file.moNodes.end())
        return found->second;
    if (file.mpoRoot && file.mpoRoot->id() == number) {
        file.moNodes.emplace(number, file.mpoRoot);
        return file.mpoRoot;
    }
    char* bytes = static_cast<char*>(file.moBlocks.getBlock(number));
    if (bytes == nullptr) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Failed to read node" << number);
        return NodePtr();
    }
    NodePtr node = std::make_shared<Node>(file.moBlocks, file.mtLayout, number, bytes);
    if (file.moCheckedNodes.count(number) == 0) {
        if (!node->wellFormed()) {
            QTRACE(eTraceBPlusTree, TraceAlways, << "Damaged node" << number);
            // The local node is the last reference here, so leaving returns the damaged block
            // unchanged.
            return NodePtr();
        }
        file.moCheckedNodes.insert(number);
    }
    if (!node->isRoot())
        BPLUSTREE_CHECK(node->count(), "entryCount()");
    file.moNodes.emplace(number, node);
    return node;
}

// Uses reserved blocks first. After a successful reserve() the splits that follow cannot run out
// of blocks halfway. Reserved nodes are in the node map already, which is why just the other path
// adds one.
BPlusTree::NodePtr BPlusTree::newNode(bool leaf)
{
    NodePtr node;
    if (!mtReserve.empty()) {
        node = mtReserve.front();
        mtReserve.erase(mtReserve.begin());
    } else {
        File& file = *mpoFile;
        std::uint64_t number = 0;
        char* bytes = static_cast<char*>(file.moBlocks.newBlock(number));
        if (bytes == nullptr) {
            QTRACE(eTraceBPlusTree, TraceAlways, << "Failed to get a new node");
            return NodePtr();
        }
        node = std::make_shared<Node>(file.moBlocks, file.mtLayout, number, bytes);
        file.moNodes.emplace(number, node);
    }
    node->initialise(leaf);
    return node;
}

// Gets all the blocks or none. On failure the nodes obtained so far are marked deleted, and their
// blocks are freed when finish() drops the map's references.
bool BPlusTree::reserve(unsigned count)
{
    std::vector<NodePtr> reserved;
    File& file = *mpoFile;
    for (unsigned i = 0; i < count; ++i) {
        std::uint64_t number = 0;
        char* bytes = static_cast<char*>(file.moBlocks.newBlock(number));
        if (bytes == nullptr) {
            QTRACE(eTraceBPlusTree, TraceAlways, << "Failed to reserve nodes" << count);
            for (NodePtr const& node : reserved)
                node->setDeleted();
            return false;
        }
        NodePtr node = std::make_shared<Node>(file.moBlocks, file.mtLayout, number, bytes);
        file.moNodes.emplace(number, node);
        reserved.push_back(node);
    }
    mtReserve.insert(mtReserve.end(), reserved.begin(), reserved.end());
    return true;
}

// Blocks still unused are freed rather than returned, since nothing in the tree points to them.
void BPlusTree::dropReserve()
{
    for (NodePtr const& node : mtReserve)
        node->setDeleted();
    mtReserve.clear();
}

// Marks the Node that others may share. The block is freed when the last reference goes, so its
// contents can still be read until then.
void BPlusTree::deleteNode(std::uint64_t number)
{
    NodePtr node = readNode(number);
    if (node)
        node->setDeleted();
}

// The old root loses its flag first, because canShrink() and rebalance() treat a flagged node by
// the root's rules. It stays alive while a caller holds it, and its block goes back when that
// reference is dropped.
bool BPlusTree::setRoot(NodePtr const& node)
{
    File& file = *mpoFile;
    if (file.mpoRoot && file.mpoRoot != node)
        file.mpoRoot->setRootFlag(false);
    node->setRootFlag(true);
    // The root is held between operations, so waiting for its destructor would keep the change out
    // of the current batch.
    if (node->dirty() && file.moBlocks.updateBlock(node->bytes()))
        node->clearDirty();
    put64(file.mpcHeader, node->id());
    file.mpoRoot = node;
    QTRACE(eTraceBPlusTree, TraceDebug, << "Root is" << node->id());
    return file.moBlocks.updateBlock(file.mpcHeader);
}

// Drops every reference the operation gathered, which sends the blocks back. Afterwards the tree
// itself holds just the root and the header. Operations that change the tree pass true and call
// this before they end their batch.
void BPlusTree::finish(bool writeRoot)
{
    mpoNode.reset();
    mtPath.clear();
    dropReserve();
    File& file = *mpoFile;
    file.moNodes.clear();
    if (writeRoot && file.mpoRoot && file.mpoRoot->dirty() && file.moBlocks.updateBlock(file.mpoRoot->bytes()))
        file.mpoRoot->clearDirty();
}

bool BPlusTree::create(QString const& path, unsigned blockSize)
{
    if (isOpen())
        close();
    // Tested before the journal is opened, so a refused size leaves no journal file behind.
    if (blockSize < MINIMUM_BLOCK_SIZE) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Block size too small" << blockSize);
        return false;
    }
    auto journal = std::make_shared<BlocksJournal>();
    if (!journal->open(path + QStringLiteral(".journal")))
        return false;
    return create(path, blockSize, journal);
}

bool BPlusTree::create(QString const& path, unsigned blockSize, std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBPlusTree, << "create" << path << blockSize);
    if (isOpen())
        close();
    File& file = *mpoFile;
    if (blockSize < MINIMUM_BLOCK_SIZE) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Block size too small" << blockSize);
        return false;
    }
    if (!file.moBlocks.create(path, blockSize, 0, 0, RawFile::eReadWrite, journal))
        return false;
    // The header and the empty root are one batch.
    BlocksJournal::Batch batch(journal);
    std::uint64_t number = 0;
    char* header = static_cast<char*>(file.moBlocks.newBlock(number));
    // open() looks for the header at firstBlock(), so it has to be the first block handed out.
    if (header == nullptr || number != file.moBlocks.firstBlock()) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Header is not the first block" << number);
        if (header != nullptr)
            file.moBlocks.returnBlock(header, false);
        file.moBlocks.close();
        return false;
    }
    // Must be set before newNode(), because each Node takes a copy of the layout. The header
    // pointer is likewise needed by setRoot().
    file.mtLayout = layoutFor(file.moBlocks.blockSize());
    file.mpcHeader = header;
    NodePtr root = newNode(true);
    if (!root) {
        file.mpcHeader = nullptr;
        file.moBlocks.returnBlock(header, false);
        file.moBlocks.close();
        return false;
    }
    bool result = setRoot(root);
    finish(true);
    // batch.end() stands on the left so that it runs even when setRoot() has failed.
    result = batch.end() && result;
    file.mpoJournal = journal;
    if (!result)
        close();
    QTRACE_OUT(eTraceBPlusTree, << "create" << result);
    return result;
}

bool BPlusTree::open(QString const& path)
{
    if (isOpen())
        close();
    // No journal is made for a tree that is not there.
    if (!QFileInfo(path).isFile()) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "No tree file" << path);
        return false;
    }
    auto journal = std::make_shared<BlocksJournal>();
    if (!journal->open(path + QStringLiteral(".journal")))
        return false;
    return open(path, journal);
}

bool BPlusTree::open(QString const& path, std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBPlusTree, << "open" << path);
    if (isOpen())
        close();
    File& file = *mpoFile;
    if (!file.moBlocks.open(path, 0, RawFile::eReadWrite, journal))
        return false;
    if (file.moBlocks.blockSize() < MINIMUM_BLOCK_SIZE) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Block size too small" << file.moBlocks.blockSize());
        file.moBlocks.close();
        return false;
    }
    char* header = static_cast<char*>(file.moBlocks.getBlock(file.moBlocks.firstBlock()));
    if (header == nullptr) {
        file.moBlocks.close();
        return false;
    }
    file.mtLayout = layoutFor(file.moBlocks.blockSize());
    file.moCheckedNodes.clear();
    std::uint64_t rootNumber = get64(header);
    // A root number of 0 or a damaged root block both give null and end the opening.
    NodePtr root = readNode(rootNumber);
    file.moNodes.clear();
    if (!root) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "No root in" << path << rootNumber);
        file.moBlocks.returnBlock(header, false);
        file.moBlocks.close();
        return false;
    }
    // Set after all checks have passed, so isOpen() stays false for a tree that failed to open.
    file.mpcHeader = header;
    file.mpoRoot = root;
    file.mpoJournal = journal;
    QTRACE(eTraceBPlusTree, TraceDebug, << "Root is" << rootNumber);
    QTRACE_OUT(eTraceBPlusTree, << "open" << true);
    return true;
}

// Nodes, root and header give their blocks back before the block file closes, and the journal
// reference goes last. The header is returned unchanged because setRoot() has already handed its
// update over.
bool BPlusTree::close()
{
    QTRACE_IN(eTraceBPlusTree, << "close");
    finish(false);
    File& file = *mpoFile;
    file.mpoRoot.reset();
    if (file.mpcHeader != nullptr) {
        file.moBlocks.returnBlock(file.mpcHeader, false);
        file.mpcHeader = nullptr;
    }
    file.moCheckedNodes.clear();
    bool result = file.moBlocks.close();
    file.mpoJournal.reset();
    QTRACE_OUT(eTraceBPlusTree, << "close" << result);
    return result;
}

bool BPlusTree::doFind(Key const& key)
{
    KeyHash const& k = key.hash();
    // Stored sequences start at 1, so 0 means the key has not been given its place in a tree.
    if (k.sequence == 0)
        return false;
    NodePtr node = mpoFile->mpoRoot;
    int cmp = 0;
    unsigned slot = node->findKey(k, cmp);
    for (unsigned depth = 0; !node->isLeaf(); ++depth) {
        node = depth < MAXIMUM_DEPTH ? readNode(node->child(slot)) : NodePtr();
        if (!node) {
            meLastError = eResultNoBlock;
            return false;
        }
        slot = node->findKey(k, cmp);
    }
    // An absent key leaves meLastError as it was, which is why update() sets eResultNotFound
    // beforehand. On success mpoNode and muiSlot mark the record until finish().
    if (cmp != 0)
        return false;
    BPLUSTREE_CHECK(key.equal(node->getData(slot)), "roKey.equal(mpoNode->getData(muiSlot))");
    mpoNode = node;
    muiSlot = slot;
    return true;
}

bool BPlusTree::find(Key const& key)
{
    BPLUSTREE_IN(<< "find" << key.hash());
    if (!isOpen()) {
        meLastError = eResultNotOpen;
        return false;
    }
    bool result = doFind(key);
    finish(false);
    BPLUSTREE_OUT(<< "find" << result);
    return result;
}

bool BPlusTree::find(Key& key)
{
    BPLUSTREE_IN(<< "find by identity" << key.hash().hash);
    if (!isOpen()) {
        meLastError = eResultNotOpen;
        return false;
    }
    // Sequence 0 sorts before the stored ones, so the descent ends just in front of the first
    // record with this hash. If the hash has records 1 and 2, the walk starts at the entry before
    // record 1.
    KeyHash k{key.hash().hash, 0};
    NodePtr node = mpoFile->mpoRoot;
    int cmp = 0;
    unsigned slot = node->findKey(k, cmp);
    bool result = false;
    for (unsigned depth = 0; node && !node->isLeaf(); ++depth) {
        node = depth < MAXIMUM_DEPTH ? readNode(node->child(slot)) : NodePtr();
        if (node)
            slot = node->findKey(k, cmp);
    }
    while (node) {
        // The slot is raised before it is used, so a walk that moves on with slot 0 reads entry 1
        // of the next leaf.
        if (++slot > node->count()) {
            std::uint64_t next = node->next();
            if (next == 0)
                break;
            node = readNode(next);
            slot = 0;
            continue;
        }
        if (node->keyAt(slot).hash != k.hash)
            break;
        KeyData data = node->getData(slot);
        if (key.equal(data)) {
            result = key.restore(data);
            mpoNode = node;
            muiSlot = slot;
            break;
        }
    }
    // The walk leaves node set when it ends without a match; null means a block could not be read.
    if (!node)
        meLastError = eResultNoBlock;
    finish(false);
    BPLUSTREE_OUT(<< "find by identity" << result);
    return result;
}

bool BPlusTree::update(Key const& key)
{
    BPLUSTREE_IN(<< "update" << key.hash());
    if (!isOpen()) {
        meLastError = eResultNotOpen;
        return false;
    }
    if (!writable())
        return false;
    BlocksJournal::Batch batch(mpoFile->mpoJournal);
    meLastError = eResultNotFound;
    if (doFind(key)) {
        // The record is written over in place, and the neighbouring offsets leave no room for
        // another length.
        if (key.size() == mpoNode->length(muiSlot)) {
            mpoNode->setDirty();
            const_cast<Key&>(key).save(mpoNode->getData(muiSlot));
            meLastError = eResultOk;
        } else {
            meLastError = eResultSizeMismatch;
        }
    }
    finish(true);
    // Comes after finish(), so the changed leaf is back in the block file and belongs to this
    // batch.
    if (!batch.end())
        meLastError = eResultWriteFailed;
    BPLUSTREE_OUT(<< "update" << static_cast<unsigned>(meLastError));
    return meLastError == eResultOk;
}

bool BPlusTree::insert(Key& key)
{
    BPLUSTREE_IN(<< "insert" << key.hash().hash << key.size());
    if (!isOpen()) {
        meLastError = eResultNotOpen;
        return false;
    }
    if (key.size() > maximumKeySize()) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "Key too long" << key.size() << maximumKeySize());
        meLastError = eResultKeyTooLong;
        return false;
    }
    if (!writable())
        return false;
    BlocksJournal::Batch batch(mpoFile->mpoJournal);
    // The working copy has sequence 0, which asks insertKey() to choose one. The caller's key gets
    // its new hash once the blocks are secured, so a duplicate leaves it unchanged.
    KeyHash k{key.hash().hash, 0};
    NodePtr root = mpoFile->mpoRoot;
    InsertResult r = insertKey(key, root, k);
    // The first pass chose a sequence whose place may lie in another leaf. The second descends
    // with the complete key and skips the choice, so it does not ask for a retry.
    if (r == eInsertRetry) {
        r = insertKey(key, root, k);
        if (r == eInsertRetry) {
            QTRACE(eTraceBPlusTree, TraceAlways, << "Should never get a retry from a retry");
            r = eInsertFailed;
        }
    }
    bool result = false;
    if (r == eInsertSplit) {
        // The root split: the tree grows one level.
        NodePtr top = newNode(false);
        // Entry 0 does not count, so the new root ends with a count of 1 and two children: the old
        // root and its new right sibling. newNode() draws on the block that insertKey() reserved
        // for this case.
        top->setEntry(0, InternalEntry{KeyHash{0, 0}, root->id()});
        top->addEntry(1, mtPending);
        result = setRoot(top);
    } else if (r == eInsertDone) {
        result = true;
    } else {
        QTRACE(eTraceBPlusTree, TraceDebug, << "Insert failed" << static_cast<unsigned>(meLastError));
    }
    finish(true);
    root.reset(); // an old root gives its block back inside the batch
    if (!batch.end()) {
        meLastError = eResultWriteFailed;
        result = false;
    }
    BPLUSTREE_OUT(<< "insert" << result << key.hash());
    return result;
}

// Returns eInsertSplit with mtPending naming the new right sibling, which the caller one level up
// has to enter. k is shared by all levels, so a sequence chosen in the leaf reaches insert().
BPlusTree::InsertResult BPlusTree::insertKey(Key& key, NodePtr const& node, KeyHash& k)
{
    int cmp = 0;
    unsigned slot = node->findKey(k, cmp);
    if (!node->isLeaf()) {
        NodePtr child = mtPath.size() < MAXIMUM_DEPTH ? readNode(node->child(slot)) : NodePtr();
        if (!child) {
            meLastError = eResultNoBlock;
            return eInsertFailed;
        }
        // The path lets the leaf count the full ancestors before anything changes. Its length also
        // limits the depth of the descent.
        mtPath.push_back(node);
        InsertResult r = insertKey(key, child, k);
        mtPath.pop_back();
        if (r != eInsertSplit)
            return r;
        if (node->isFull(0)) {
            // mtPending is both the entry that came from below and, after the split, the one
            // passed further up.
            splitInternal(*node, mtPending, slot + 1);
            return eInsertSplit;
        }
        node->addEntry(slot + 1, mtPending);
        return eInsertDone;
    }

    BPLUSTREE_CHECK(cmp != 0, "iFindResult");
    unsigned at = slot + 1;
    if (k.sequence == 0) {
        // Give the record the smallest sequence that no record with its hash
        // uses, walking them all so that a duplicate is seen wherever it is.
        k.sequence = 1;
        // hole says that a free sequence was found, and crossed that the walk left this leaf
        // before finding one. With stored sequences 1, 2 and 4, k rises to 3 and the entry holding
        // 4 shows the hole, so the record goes in front of it.
        bool hole = false;
        bool crossed = false;
        NodePtr leaf = node;
        unsigned e = slot;
        for (;;) {
            if (++e > leaf->count()) {
                std::uint64_t next = leaf->next();
                if (next == 0)
                    break;
                QTRACE(eTraceBPlusTree, TraceDebug, << "Time for the next node" << next);
                leaf = readNode(next);
                if (!leaf) {
                    meLastError = eResultNoBlock;
                    return eInsertFailed;
                }
                // Once the place is known, moving to later leaves serves the search for duplicates
                // alone and at stays valid.
                if (!hole)
                    crossed = true;
                e = 0;
                continue;
            }
            KeyHash stored = leaf->keyAt(e);
            if (stored.hash != k.hash)
                break;
            // Equality is decided by the key itself, as different records may share a hash.
            // Nothing has been changed yet, so a duplicate can simply return.
            if (key.equal(leaf->getData(e))) {
                meLastError = eResultDuplicate;
                return eInsertDuplicate;
            }
            if (!hole) {
                if (stored.sequence == k.sequence) {
                    ++k.sequence;
                } else {
                    hole = true;
                    QTRACE(eTraceBPlusTree, TraceDebug, << "Found hole at" << e << k);
                    if (!crossed)
                        at = e;
                }
            }
        }
        // The position may lie beyond this leaf, and inserting there from here would bypass the
        // ancestors that lead to it.
        if (crossed) {
            QTRACE(eTraceBPlusTree, TraceDebug, << "#### will need to retry ####" << k);
            return eInsertRetry;
        }
        if (!hole)
            at = e; // where the walk ended, in this leaf
    }

    if (node->isFull(key.size())) {
        // Every full ancestor splits in turn, and a new root comes on top when
        // they all do: get all the blocks before changing anything.
        unsigned fullAncestors = 0;
        // Counts upward and stops at the first ancestor with room. On a path of three with the
        // lower two full, 3 blocks are needed; with all three full it is 5, the last for a new
        // root.
        for (auto it = mtPath.rbegin(); it != mtPath.rend() && (*it)->isFull(0); ++it)
            ++fullAncestors;
        unsigned needed = 1 + fullAncestors + (fullAncestors == mtPath.size() ? 1 : 0);
        if (!reserve(needed)) {
            meLastError = eResultNoBlock;
            return eInsertFailed;
        }
        // Has to precede the split, which reads the hash from the key for the new entry.
        key.setHash(k);
        splitLeaf(*node, key, at);
        return eInsertSplit;
    }
    key.setHash(k);
    node->addEntry(at, key);
    return eInsertDone;
}

// Puts the key in at position a, moves the upper part into a new right sibling and leaves that
// sibling's first key and number in mtPending.
bool BPlusTree::splitLeaf(Node& node, Key& key, unsigned a)
{
    NodePtr right = newNode(true);
    if (!right)
        return false;
    Layout const& layout = mpoFile->mtLayout;
    // The new leaf takes over the old link before the left one is pointed at it. Both must be done
    // before relayLeaves(), which carries the links into the rebuilt blocks.
    right->setNext(node.next());
    node.setNext(right->id());

    // How many of the records (the key among them, at a) stay on the left.
    unsigned count = node.count();
    std::size_t keep = 0;
    unsigned used = 0;
    for (unsigned i = 1;; ++i) {
        // With splitSize 2032, ten records of cost 400 and a key of the same cost at 3, the sum is
        // 1200 with the key, then 1600 and 2000. So keep is 5: records 1, 2, the key, 3 and 4. For
        // a key at 8, the sum passes the limit at record 6, and the key goes right.
        if (i >= a) {
            unsigned d = used + round8(key.size()) + ENTRY_SIZE;
            unsigned j = a;
            // Stopping before the last record leaves at least that one for the right leaf, so
            // keyAt(1) below is a real key. A key behind all records does not get here, because a
            // full leaf uses more than splitSize.
            while (d < layout.splitSize && j < count) {
                d += node.keySize(j);
                if (d >= layout.splitSize)
                    break;
                ++j;
            }
            keep = j; // entries 1 .. j - 1 and the key
            break;
        }
        used += node.keySize(i);
        if (used >= layout.splitSize) {
            QTRACE(eTraceBPlusTree, TraceDebug, << "Put key in right sibling");
            keep = i;
            break;
        }
    }
    std::vector<Node::LeafItem> items;
    items.reserve(count + 1);
    node.collect(1, a - 1, items);
    items.push_back(Node::LeafItem{key.hash(), nullptr, key.size(), &key});
    node.collect(a, count, items);
    relayLeaves(node, right.get(), items, keep);
    mtPending = InternalEntry{right->keyAt(1), right->id()};
    return true;
}

// A full node, its entry 0 and the new entry make 2 * factor + 1 entries. With factor 127 that is
// 255: the left node keeps 128 and the right one gets 127.
bool BPlusTree::splitInternal(Node& node, InternalEntry const& entry, unsigned b)
{
    NodePtr right = newNode(false);
    if (!right)
        return false;
    unsigned factor = mpoFile->mtLayout.factor;
    std::vector<InternalEntry> entries;
    entries.reserve(node.count() + 2);
    node.collect(0, b - 1, entries);
    // entry refers to mtPending when called from insertKey(), so it is copied here before
    // mtPending gets its new value below.
    entries.push_back(entry);
    node.collect(b, node.count(), entries);
    relayInternal(node, right.get(), entries, factor + 1);
    mtPending = InternalEntry{right->keyAt(0), right->id()};
    return true;
}

bool BPlusTree::remove(Key const& key)
{
    BPLUSTREE_IN(<< "remove" << key.hash());
    if (!isOpen()) {
        meLastError = eResultNotOpen;
        return false;
    }
    if (!writable())
        return false;
    BlocksJournal::Batch batch(mpoFile->mpoJournal);
    meLastError = eResultOk;
    // mulOrigin and muiDepth are working state of one removal, and whatever the previous one left
    // must not steer this one.
    mulOrigin = 0;
    muiDepth = 0;
    NodePtr root = mpoFile->mpoRoot;
    DeleteResult r = deleteKey(key, root, 0, 0, 0, Anchor{}, Anchor{});
    if (r != eDeleteDone) {
        // The root's last two children merged: the survivor becomes the root.
        unsigned survivor = r == eDeleteMergedLeft ? 1 : 0;
        NodePtr child = readNode(root->child(survivor));
        if (child) {
            deleteNode(root->child(1 - survivor));
            root->setDeleted();
            setRoot(child);
        } else {
            meLastError = eResultNoBlock;
        }
    }
    finish(true);
    root.reset(); // a collapsed root frees its block inside the batch
    if (!batch.end())
        meLastError = eResultWriteFailed;
    BPLUSTREE_OUT(<< "remove" << static_cast<unsigned>(meLastError));
    return meLastError == eResultOk;
}

// left and right are the neighbours on the same level, 0 at the edge of the tree. Each anchor
// names the node and entry above that hold the key separating this node from that neighbour. The
// anchor lies in a higher ancestor when the two have different parents.
BPlusTree::DeleteResult BPlusTree::deleteKey(Key const& key, NodePtr const& node, std::uint64_t parent,
                                             std::uint64_t left, std::uint64_t right, Anchor const& leftAnchor,
                                             Anchor const& rightAnchor)
{
    int cmp = 0;
    unsigned slot = node->findKey(key.hash(), cmp);
    // mulOrigin is the topmost node of the unbroken run, ending here, of nodes that cannot lose an
    // entry, or 0 when this one can. Merges may climb as far as that node; its parent can spare an
    // entry.
    if (node->canShrink(slot))
        mulOrigin = 0;
    else if (mulOrigin == 0)
        mulOrigin = node->id();

    if (node->isLeaf()) {
        if (cmp != 0) {
            QTRACE(eTraceBPlusTree, TraceDebug, << "Entry not found" << key.hash());
            meLastError = eResultNotFound;
            mulOrigin = 0;
            return eDeleteDone;
        }
        BPLUSTREE_CHECK(key.equal(node->getData(slot)), "roKey.equal(roNode.getData(uiSlot))");
        if (mulOrigin != 0) {
            QTRACE(eTraceBPlusTree, TraceDebug, << "Rebalance" << node->id() << slot);
            return rebalance(node, slot, parent, left, right, leftAnchor, rightAnchor);
        }
        QTRACE(eTraceBPlusTree, TraceDebug, << "Remove Entry" << node->id() << slot);
        node->removeEntry(slot);
        return eDeleteDone;
    }

    unsigned count = node->count();
    std::uint64_t childLeft = 0;
    std::uint64_t childRight = 0;
    Anchor childLeftAnchor;
    Anchor childRightAnchor;
    // The left neighbour of the child is the entry before it, separated by the key at slot. For
    // the first child it is the last child of this node's own left neighbour, and the separator is
    // the one inherited from above.
    if (slot > 0) {
        childLeft = node->child(slot - 1);
        childLeftAnchor = Anchor{node, slot};
    } else {
        childLeftAnchor = leftAnchor;
        if (NodePtr neighbour = readNode(left))
            childLeft = neighbour->child(neighbour->count());
    }
    if (slot < count) {
        childRight = node->child(slot + 1);
        childRightAnchor = Anchor{node, slot + 1};
    } else {
        childRightAnchor = rightAnchor;
        if (NodePtr neighbour = readNode(right))
            childRight = neighbour->child(0);
    }
    NodePtr child = muiDepth < MAXIMUM_DEPTH ? readNode(node->child(slot)) : NodePtr();
    if (!child) {
        meLastError = eResultNoBlock;
        mulOrigin = 0;
        return eDeleteDone;
    }
    ++muiDepth;
    DeleteResult r =
        deleteKey(key, child, node->id(), childLeft, childRight, childLeftAnchor, childRightAnchor);
    --muiDepth;
    unsigned s = 0;
    // A child merged into its left neighbour loses its own entry, while one that absorbed its
    // right neighbour makes the next entry go. rebalance() merges under a common parent, so that
    // entry is in this node.
    if (r == eDeleteMergedLeft)
        s = slot;
    else if (r == eDeleteMergedRight)
        s = slot + 1;
    else
        return eDeleteDone;
    // Done while the entry still holds the block number.
    deleteNode(node->child(s));
    // Still set when this node cannot spare the entry either, so the loss is handled one level
    // higher in the same way.
    if (mulOrigin != 0)
        return rebalance(node, s, parent, left, right, leftAnchor, rightAnchor);
    node->removeEntry(s);
    return eDeleteDone;
}

// Takes the entry at slot out of a node that cannot spare it, then borrows from a neighbour or
// merges with one. A merge result tells the caller which of its own entries has to go.
BPlusTree::DeleteResult BPlusTree::rebalance(NodePtr const& node, unsigned slot, std::uint64_t parent,
                                             std::uint64_t left, std::uint64_t right, Anchor const& leftAnchor,
                                             Anchor const& rightAnchor)
{
    if (node->isRoot()) {
        if (node->isLeaf()) {
            node->removeEntry(slot);
            return eDeleteDone;
        }
        // An internal root has no neighbours. This happens when it has two children left, and
        // remove() turns the result into a new root.
        return slot == 0 ? eDeleteMergedLeft : eDeleteMergedRight;
    }
    NodePtr leftNode = readNode(left);
    NodePtr rightNode = readNode(right);
    // A left neighbour would give up its last entry and a right one its first, so those are the
    // entries tested.
    bool leftCan = leftNode && leftNode->canShrink(leftNode->count());
    bool rightCan = rightNode && rightNode->canShrink(1);
    bool isOrigin = node->id() == mulOrigin;

    enum { eShiftLeft, eShiftRight, eMergeLeft, eMergeRight } action;
    // Both can give and share the same anchor node, so the fuller one is chosen: less free space
    // among leaves, more entries among internal nodes.
    if (leftCan && rightCan && leftAnchor.id() == rightAnchor.id()) {
        bool fromLeft = node->isLeaf()
                            ? leftNode->freeSpace(leftNode->count()) < rightNode->freeSpace(rightNode->count())
                            : leftNode->count() > rightNode->count();
        action = fromLeft ? eShiftLeft : eShiftRight;
    } else if (leftCan) {
        // Only the origin's parent can lose an entry without further work, so a merge is preferred
        // there when the other neighbour cannot give. Lower down a shift is taken, because it ends
        // the chain at once.
        action = isOrigin && rightNode && !rightCan && rightAnchor.id() == parent ? eMergeRight : eShiftLeft;
    } else if (rightCan) {
        action = isOrigin && leftNode && leftAnchor.id() == parent ? eMergeLeft : eShiftRight;
    } else {
        action = leftAnchor.id() == parent ? eMergeLeft : eMergeRight;
    }

    // A neighbour that could not be read, or a merge partner under another
    // parent (only in a damaged tree): the node just loses the entry.
    bool usable = true;
    switch (action) {
    case eShiftLeft:
        usable = static_cast<bool>(leftNode);
        break;
    case eShiftRight:
        usable = static_cast<bool>(rightNode);
        break;
    case eMergeLeft:
        usable = leftNode && leftAnchor.id() == parent;
        break;
    case eMergeRight:
        usable = rightNode && rightAnchor.id() == parent;
        break;
    }
    if (!usable) {
        QTRACE(eTraceBPlusTree, TraceAlways, << "No neighbour to rebalance" << node->id() << left << right);
        node->removeEntry(slot);
        mulOrigin = 0;
        return eDeleteDone;
    }

    DeleteResult r = eDeleteDone;
    switch (action) {
    case eShiftLeft:
        shiftFromLeft(*node, slot, *leftNode, leftAnchor);
        // A shift keeps both nodes, so no entry above has to go and the removal is complete.
        mulOrigin = 0;
        return eDeleteDone;
    case eShiftRight:
        shiftFromRight(*node, slot, *rightNode, rightAnchor);
        mulOrigin = 0;
        return eDeleteDone;
    case eMergeLeft:
        r = mergeWithLeft(*node, slot, *leftNode, leftAnchor);
        break;
    case eMergeRight:
        r = mergeWithRight(*node, slot, *rightNode, rightAnchor);
        break;
    }
    // eDeleteDone means that the leaves did not fit together and just the record was removed.
    // After a merge at the origin, the parent can drop its entry directly.
    if (r == eDeleteDone || isOrigin)
        mulOrigin = 0;
    return r;
}

// Searches ignore the key of entry 0, so it may be out of date. Before that entry moves behind
// others, where its key does count, it gets the separator from the anchor.
bool BPlusTree::takeAnchorKey(Node& node, unsigned entry, Anchor const& anchor)
{
    bool bGotAnchorKey = static_cast<bool>(anchor.mpoNode);
    BPLUSTREE_CHECK(bGotAnchorKey, "bGotAnchorKey");
    if (!bGotAnchorKey)
        return false;
    KeyHash key = anchor.mpoNode->keyAt(anchor.muiSlot);
    node.setInternalKey(entry, key);
    QTRACE(eTraceBPlusTree, TraceDebug, << "Slot zero set to" << key);
    return true;
}

void BPlusTree::setKey(Anchor const& anchor, KeyHash const& key)
{
    if (anchor.mpoNode)
        anchor.mpoNode->setInternalKey(anchor.muiSlot, key);
}

// Moves what remains of node into left; deleteKey() then frees the emptied block through the
// parent's entry. Leaves that do not fit together stay separate, and node simply loses its record.
BPlusTree::DeleteResult BPlusTree::mergeWithLeft(Node& node, unsigned slot, Node& left, Anchor const& leftAnchor)
{
    QTRACE(eTraceBPlusTree, TraceDebug, << "IN:mergeWithLeft" << node.id() << slot << left.id());
    unsigned count = node.count();
    if (node.isLeaf()) {
        unsigned need = node.spaceUsed() - node.keySize(slot);
        if (left.freeSpace(left.count()) < need) {
            node.removeEntry(slot);
            return eDeleteDone;
        }
        left.setNext(node.next());
        std::vector<Node::LeafItem> items;
        left.collect(1, left.count(), items);
        node.collect(1, slot - 1, items);
        node.collect(slot + 1, count, items);
        relayLeaves(left, static_cast<Node*>(nullptr), items, items.size());
        return eDeleteMergedLeft;
    }
    std::vector<InternalEntry> entries;
    left.collect(0, left.count(), entries);
    // When slot is 0, entry 0 is the one removed and entry 1 leads the appended part with a valid
    // key of its own, so no separator is needed.
    if (slot > 0) {
        takeAnchorKey(node, 0, leftAnchor);
        node.collect(0, slot - 1, entries);
    }
    node.collect(slot + 1, count, entries);
    relayInternal(left, static_cast<Node*>(nullptr), entries, entries.size());
    return eDeleteMergedLeft;
}

BPlusTree::DeleteResult BPlusTree::mergeWithRight(Node& node, unsigned slot, Node& right,
                                                  Anchor const& rightAnchor)
{
    QTRACE(eTraceBPlusTree, TraceDebug, << "mergeWithRight" << node.id() << slot << right.id());
    // The entry goes first, so a leaf that turns out not to fit with its neighbour needs nothing
    // more.
    node.removeEntry(slot);
    if (node.isLeaf()) {
        if (node.freeSpace(node.count()) < right.spaceUsed())
            return eDeleteDone;
        node.setNext(right.next());
        std::vector<Node::LeafItem> items;
        node.collect(1, node.count(), items);
        right.collect(1, right.count(), items);
        relayLeaves(node, static_cast<Node*>(nullptr), items, items.size());
        return eDeleteMergedRight;
    }
    // The right node's entry 0 lands in the middle of the joined node, where searches compare its
    // key.
    takeAnchorKey(right, 0, rightAnchor);
    std::vector<InternalEntry> entries;
    node.collect(0, node.count(), entries);
    right.collect(0, right.count(), entries);
    relayInternal(node, static_cast<Node*>(nullptr), entries, entries.size());
    return eDeleteMergedRight;
}

// Removes the entry at slot and evens the two nodes out by moving entries from the end of left to
// the front of node. The separator in the anchor is then renewed, since node starts with a
// different key.
void BPlusTree::shiftFromLeft(Node& node, unsigned slot, Node& left, Anchor const& leftAnchor)
{
    QTRACE(eTraceBPlusTree, TraceDebug, << "IN:shitftFromLeft" << node.id() << slot << left.id());
    unsigned count = node.count();
    unsigned leftCount = left.count();
    if (node.isLeaf()) {
        unsigned deleted = node.keySize(slot);
        unsigned space = node.freeSpace(count) + deleted;
        unsigned spaceLeft = left.freeSpace(leftCount);
        unsigned i = leftCount;
        if (left.canShrinkAt(i)) {
            // Moves one record at a time until node is no longer the emptier one. With 2600 bytes
            // free here, 1400 in left and records of cost 304, two records move and leave 1992 and
            // 2008.
            for (;;) {
                if (!(space > spaceLeft))
                    break;
                unsigned t = left.keySize(i);
                if (t > space)
                    break;
                spaceLeft += t;
                space -= t;
                --i;
                if (!left.canShrinkAt(i))
                    break;
            }
        }
        QTRACE(eTraceBPlusTree, TraceDebug, << "DeletedKeySize" << deleted << "FreeSpace" << space << "FreeSpaceLeft"
                                            << spaceLeft << "SplitSource" << i << "ShiftCount" << leftCount - i);
        if (i < leftCount) {
            std::vector<Node::LeafItem> items;
            left.collect(1, leftCount, items);
            node.collect(1, slot - 1, items);
            node.collect(slot + 1, count, items);
            relayLeaves(left, &node, items, i);
        } else {
            node.removeEntry(slot);
        }
        if (node.count() > 0)
            setKey(leftAnchor, node.keyAt(1));
        return;
    }
    // left can spare an entry and node cannot, so leftCount is the larger. With 136 against 126
    // the shift is 5: left keeps 132 entries with entry 0, and node ends with 131.
    unsigned shift = leftCount > count ? (leftCount - count + 1) / 2 : 0;
    if (shift > 0) {
        if (slot > 0)
            takeAnchorKey(node, 0, leftAnchor);
        std::vector<InternalEntry> entries;
        left.collect(0, leftCount, entries);
        if (slot > 0)
            node.collect(0, slot - 1, entries);
        node.collect(slot + 1, count, entries);
        QTRACE(eTraceBPlusTree, TraceDebug, << "iTransferSize" << shift);
        relayInternal(left, &node, entries, leftCount - shift + 1);
    } else {
        node.removeEntry(slot);
    }
    setKey(leftAnchor, node.keyAt(0));
}

// The mirror of shiftFromLeft(), but the entry is removed before anything is measured, so count
// and free space already leave it out.
void BPlusTree::shiftFromRight(Node& node, unsigned slot, Node& right, Anchor const& rightAnchor)
{
    QTRACE(eTraceBPlusTree, TraceDebug, << "shiftFromRight" << node.id() << slot << right.id());
    node.removeEntry(slot);
    unsigned count = node.count();
    unsigned rightCount = right.count();
    Layout const& layout = mpoFile->mtLayout;
    if (node.isLeaf()) {
        unsigned space = node.freeSpace(count);
        unsigned spaceRight = right.freeSpace(rightCount);
        unsigned o = 1;
        if (spaceRight < layout.splitSize) {
            // o is the first record that stays on the right. The loop stops when the right leaf is
            // no longer the fuller one, when the next record does not fit, or when the right leaf
            // has reached splitSize bytes of free space.
            for (;;) {
                if (!(spaceRight < space))
                    break;
                unsigned t = right.keySize(o);
                if (t > space)
                    break;
                ++o;
                spaceRight += t;
                space -= t;
                if (spaceRight >= layout.splitSize)
                    break;
            }
        }
        if (o > 1) {
            std::vector<Node::LeafItem> items;
            node.collect(1, count, items);
            right.collect(1, rightCount, items);
            // The left leaf gets its own count records plus the o - 1 taken over: 5 records and o
            // at 3 make 7.
            relayLeaves(node, &right, items, count + o - 1);
        }
        setKey(rightAnchor, right.keyAt(1));
        return;
    }
    if (rightCount > count + 1) {
        takeAnchorKey(right, 0, rightAnchor);
        // With 125 entries left here and 136 on the right, 5 move over: node gets 131 entries with
        // entry 0, and right keeps 132.
        unsigned shift = (rightCount - count) / 2;
        std::vector<InternalEntry> entries;
        node.collect(0, count, entries);
        right.collect(0, rightCount, entries);
        relayInternal(node, &right, entries, count + 1 + shift);
    }
    // After the relay, entry 0 of right carries the key it had in the middle of the row, which is
    // the new lower bound for the anchor.
    setKey(rightAnchor, right.keyAt(0));
}

void BPlusTree::display()
{
    QTRACE(eTraceBPlusTree, TraceDebug, << "################ DISPLAY TREE ###############");
    if (!isOpen())
        return;
    for (unsigned level = 0; level < MAXIMUM_DEPTH && displayLevel(level); ++level) {
    }
    finish(false);
}

// Walks down from the root again for each level and returns false once a level has no nodes.
// Clearing the node map on the way lets go of blocks already visited.
bool BPlusTree::displayLevel(unsigned level)
{
    // Block numbers of the level, found from the root down.
    std::vector<std::uint64_t> nodes{mpoFile->mpoRoot->id()};
    for (unsigned depth = 0; depth < level; ++depth) {
        std::vector<std::uint64_t> below;
        for (std::uint64_t number : nodes) {
            NodePtr node = readNode(number);
            if (!node || node->isLeaf())
                continue;
            for (unsigned e = 0; e <= node->count(); ++e)
                below.push_back(node->child(e));
        }
        mpoFile->moNodes.clear();
        nodes.swap(below);
    }
    if (nodes.empty())
        return false;
    for (std::uint64_t number : nodes) {
        NodePtr node = readNode(number);
        if (!node)
            continue;
        QTRACE(eTraceBPlusTree, TraceDebug, << "Node" << number << "Level" << level << "holds" << node->count()
                                            << "entries");
        for (unsigned e = 0; e <= node->count(); ++e) {
            if (node->isLeaf())
                QTRACE(eTraceBPlusTree, TraceDebug, << e << node->keyAt(e) << node->length(e) << node->offset(e));
            else
                QTRACE(eTraceBPlusTree, TraceDebug, << e << node->keyAt(e) << node->child(e));
        }
        mpoFile->moNodes.clear();
    }
    return true;
}

// Goes down to the leftmost leaf and follows the next links, so records come in order of hash and
// sequence. False means not open or a failed read, after which some records may already have been
// passed on. The data points into the block and should not be kept after the call.
bool BPlusTree::forEachRecord(std::function<void(KeyData const&)> const& each)
{
    if (!isOpen())
        return false;
    NodePtr node = mpoFile->mpoRoot;
    bool whole = true;
    for (unsigned depth = 0; node && !node->isLeaf(); ++depth) {
        node = depth < MAXIMUM_DEPTH ? readNode(node->child(0)) : NodePtr();
        whole = node != nullptr;
    }
    while (node) {
        for (unsigned e = 1; e <= node->count(); ++e)
            each(node->getData(e));
        std::uint64_t const next = node->next();
        // Released before the next leaf is read, so a long walk does not collect blocks.
        node.reset();
        mpoFile->moNodes.clear();
        if (next == 0)
            break;
        node = readNode(next);
        whole = node != nullptr;
    }
    finish(false);
    return whole;
}

void BPlusTree::displayKeys(Key const& key)
{
    if (!isOpen())
        return;
    NodePtr node = mpoFile->mpoRoot;
    for (unsigned depth = 0; node && !node->isLeaf(); ++depth)
        node = depth < MAXIMUM_DEPTH ? readNode(node->child(0)) : NodePtr();
    while (node) {
        for (unsigned e = 1; e <= node->count(); ++e)
            key.display(node->getData(e));
        std::uint64_t next = node->next();
        node.reset();
        mpoFile->moNodes.clear();
        // A next link of 0 gives null and ends the walk, and so does a leaf that cannot be read.
        node = readNode(next);
    }
    finish(false);
}

} // namespace Quarn
