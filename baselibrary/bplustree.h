#ifndef QUARN_BPLUSTREE_H
#define QUARN_BPLUSTREE_H

#include "baselibrary/blocks.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Quarn {

class Trace;

// A persistent B+ tree of variable-size records in a block file, one node per
// block. Records are ordered by an 8-byte KeyHash: a 32-bit hash that the
// record's key class computes from its identity and a 32-bit sequence that
// the tree assigns on insertion, so that records with one hash get distinct,
// ordered places. Internal nodes hold 16-byte (KeyHash, child) entries; leaves
// hold the records, packed from the end of the block downward, and are chained
// left to right. Whether a stored record is a given key is the key class's
// business (Key::equal), never the tree's.
//
// File: the first block of the block file is the header (root block number,
// u64 little-endian; 0 means no tree). Node blocks: flags u32 (bit 0 root,
// bit 1 leaf), count u32; an internal node then has count + 1 entries of
// (hash u32, sequence u32, child u64); a leaf has next u64 and count + 1
// entries of (hash u32, sequence u32, offset u32, size u32), entry 0 being a
// sentinel whose offset is the end of the block; record e's bytes start at
// byte 32 + offset(e) and offset(e) = offset(e - 1) - size(e) rounded up to 8.
//
// Invariants: child e of an internal node holds the KeyHashes from its entry
// e's key (which only has to be at most the subtree's first key) up to below
// entry e + 1's key; entry 0's key takes no part in searches. Every node but
// the root keeps about half a block: a leaf at most the split size free, an
// internal node at least Factor - 1 keys. A record longer than
// maximumKeySize() is refused, and an operation that cannot have a block it
// needs fails before changing the tree (insert reserves the blocks of all its
// splits first).
//
// Each insert, update and remove is one batch of the tree's journal (see
// BlocksJournal) unless the caller holds a wider one, so a crash leaves the
// tree as it was after some whole operation (or batch of operations). By
// default a tree keeps its own journal beside its file ("<file>.journal");
// a store may give one journal to all the files it changes together, or none
// (then writes go straight to the file and a crash in the middle of an
// operation may damage the tree).
//
// Copies share the block file, the node cache, the header and the root; the
// search position, the pending separator and the rebalance origin are each
// object's own. No lock: a tree and its copies are used by one thread at a
// time. Each public operation ends with an empty node cache, so between
// operations only the header and the root are held.
class BPlusTree {
public:
    struct KeyHash {
        std::uint32_t hash;
        std::uint32_t sequence;

        friend bool operator==(KeyHash const& a, KeyHash const& b)
        {
            return a.hash == b.hash && a.sequence == b.sequence;
        }
        friend bool operator<(KeyHash const& a, KeyHash const& b)
        {
            return a.hash != b.hash ? a.hash < b.hash : a.sequence < b.sequence;
        }
    };

    // One stored record as the tree hands it to the key class: its bytes
    // inside a node and their count.
    struct KeyData {
        char* data;
        unsigned size;
    };

    // What a record's class provides. A record may carry a payload besides its
    // identity: equal() compares the identity only, restore() reads the
    // payload back and save() writes the whole record, which may include the
    // KeyHash itself (find(Key&) relies on restore() to give the key its
    // sequence back).
    class Key {
    public:
        Key() = default;
        Key(Key const&) {}
        Key& operator=(Key const&) { return *this; }
        virtual ~Key() = default;

        virtual void setHash(KeyHash const& hash) = 0;
        virtual KeyHash const& hash() const = 0;
        virtual unsigned size() const = 0;
        virtual bool save(KeyData const& data) = 0;
        virtual bool restore(KeyData const& data) = 0;
        virtual bool equal(KeyData const& data) const = 0;
        virtual void display(KeyData const& data) const;
    };

    enum Result {
        eResultOk = 0,
        eResultDuplicate = 1,
        eResultNotFound = 2,
        eResultNotOpen = 3,
        eResultSizeMismatch = 4,
        eResultKeyTooLong = 5,  // the record is longer than maximumKeySize()
        eResultNoBlock = 6,     // a block the operation needed could not be had
        eResultWriteFailed = 7  // the journal could not write the change; reopen the tree
    };

    explicit BPlusTree(unsigned cacheSize = 1024);
    BPlusTree(BPlusTree const& other) = default;
    BPlusTree& operator=(BPlusTree const& other) = default;
    ~BPlusTree();

    // With the tree's own journal, path + ".journal".
    bool create(QString const& path, unsigned blockSize);
    bool open(QString const& path);
    // With the given journal, which must be open; null for none.
    bool create(QString const& path, unsigned blockSize, std::shared_ptr<BlocksJournal> const& journal);
    bool open(QString const& path, std::shared_ptr<BlocksJournal> const& journal);
    bool close();

    // The journal the tree writes through, for callers that hold a batch over
    // several operations; null without one.
    std::shared_ptr<BlocksJournal> journal() const;

    // By the key's full KeyHash.
    bool find(Key const& key);
    // By identity: the first record with the key's hash that equal() accepts;
    // the key is filled through restore().
    bool find(Key& key);
    bool update(Key const& key);
    // Stores the record and gives the key its KeyHash (setHash).
    bool insert(Key& key);
    // By the key's full KeyHash.
    bool remove(Key const& key);
    // Every record in key order, along the chain of leaves; false when a node
    // could not be read (the records before it were given). `each` must not
    // change the tree.
    bool forEachRecord(std::function<void(KeyData const&)> const& each);

    Result lastError() const;
    unsigned maximumKeySize() const;
    std::uint64_t cacheHits() const;
    std::uint64_t cacheMisses() const;
    unsigned cacheSize() const;

    explicit operator bool() const;

    // Diagnostic dumps to the trace.
    void display();
    void displayKeys(Key const& key);

    // The smallest block size a tree accepts.
    static constexpr unsigned MINIMUM_BLOCK_SIZE = 128;

private:
    class Node;
    struct File;
    using NodePtr = std::shared_ptr<Node>;

    struct Layout {
        unsigned blockSize;
        unsigned factor;         // (B - 8) / 32
        unsigned maximumEntries; // keys of a full internal node
        unsigned dataSize;       // B - 32
        unsigned splitSize;      // the most a leaf keeps on the left of a split
    };

    struct InternalEntry {
        KeyHash key;
        std::uint64_t child;
    };

    // The separator of an ancestor: key of internal entry muiSlot of the node.
    struct Anchor {
        NodePtr mpoNode;
        unsigned muiSlot;
        std::uint64_t id() const;
    };

    enum InsertResult { eInsertDone = 0, eInsertSplit = 1, eInsertRetry = 2, eInsertDuplicate = 3, eInsertFailed = 4 };
    enum DeleteResult { eDeleteDone = 0, eDeleteMergedLeft = 1, eDeleteMergedRight = 2 };

    static Layout layoutFor(unsigned blockSize);

    bool isOpen() const;
    bool openJournal(QString const& path, std::shared_ptr<BlocksJournal> const& journal, bool own);
    // False (eResultWriteFailed) when the tree's journal has failed.
    bool writable();
    NodePtr newNode(bool leaf);
    NodePtr readNode(std::uint64_t number);
    void deleteNode(std::uint64_t number);
    bool setRoot(NodePtr const& node);
    void finish(bool writeRoot);
    // Gets count new blocks for the splits of one insertion; false (and no
    // block kept) when they cannot all be had.
    bool reserve(unsigned count);
    void dropReserve();

    bool doFind(Key const& key);
    InsertResult insertKey(Key& key, NodePtr const& node, KeyHash& hash);
    bool splitLeaf(Node& node, Key& key, unsigned slot);
    bool splitInternal(Node& node, InternalEntry const& entry, unsigned slot);

    DeleteResult deleteKey(Key const& key, NodePtr const& node, std::uint64_t parent, std::uint64_t left,
                           std::uint64_t right, Anchor const& leftAnchor, Anchor const& rightAnchor);
    DeleteResult rebalance(NodePtr const& node, unsigned slot, std::uint64_t parent, std::uint64_t left,
                           std::uint64_t right, Anchor const& leftAnchor, Anchor const& rightAnchor);
    DeleteResult mergeWithLeft(Node& node, unsigned slot, Node& left, Anchor const& leftAnchor);
    DeleteResult mergeWithRight(Node& node, unsigned slot, Node& right, Anchor const& rightAnchor);
    void shiftFromLeft(Node& node, unsigned slot, Node& left, Anchor const& leftAnchor);
    void shiftFromRight(Node& node, unsigned slot, Node& right, Anchor const& rightAnchor);
    static bool takeAnchorKey(Node& node, unsigned entry, Anchor const& anchor);
    static void setKey(Anchor const& anchor, KeyHash const& key);

    bool displayLevel(unsigned level);

    std::shared_ptr<File> mpoFile;
    Result meLastError;
    std::uint64_t mulOrigin;
    InternalEntry mtPending;
    NodePtr mpoNode;
    unsigned muiSlot;
    unsigned muiDepth; // of the node deleteKey works on
    std::vector<NodePtr> mtPath;    // ancestors of the node insertKey works on
    std::vector<NodePtr> mtReserve; // new blocks for the splits of one insertion
};

Trace& operator<<(Trace& trace, BPlusTree::KeyHash const& hash);

} // namespace Quarn

#endif
