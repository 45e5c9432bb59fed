#ifndef REPLICATION_REPOSITORY_NODEPOINTER_H
#define REPLICATION_REPOSITORY_NODEPOINTER_H

#include "baselibrary/blocks.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <mutex>

// The table that leads from a file id to the file node each instance of a
// store sees: a block file (path + ".blocks") of 4096-byte blocks of 32-byte
// entries (little-endian: generation u32, instance u32, node u64, previous
// u64, next u64). An id is a slot (low 32 bits) with the generation the slot
// must have (high 32 bits); slot s is entry s % 128 of block s / 128.
//
// A file id names the head of its chain, the entry of the newest instance;
// older entries hang off it through previous with strictly decreasing
// instances, and next points back toward the head. The head's slot never
// moves while the file lives. Free entries are chained through previous from
// FreeHead; freeing a slot raises its generation, so an old id is stale.
//
// The first block is the control block: 16 zero bytes, FreeHead u64 at 16,
// zero u64, then the root entry at 32 (slot 129, the root directory's id);
// its other slots are never used. It stays held in the cache while open.
//
// Walks follow previous only while the next entry is live, of a lower
// instance and not yet seen, so a damaged chain ends a walk instead of
// looping. The mutex guards every lookup and change; create, open, close and
// setRoot run before or after other threads use the table.
class NodePointer {
public:
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned ENTRY_SIZE = 32;
    static constexpr unsigned ENTRIES_PER_BLOCK = BLOCK_SIZE / ENTRY_SIZE;
    static constexpr unsigned FREE_HEAD = 16;
    static constexpr unsigned ROOT_ENTRY = 32;
    static constexpr unsigned DEFAULT_CACHE_ENTRIES = 131072;

    // One entry as stored.
    struct EntryS {
        std::uint32_t muiGeneration = 0;
        std::uint32_t muiInstance = 0;
        std::uint64_t mulNode = 0;
        std::uint64_t mulPrevious = 0;
        std::uint64_t mulNext = 0;
    };

    explicit NodePointer(unsigned cacheEntries = DEFAULT_CACHE_ENTRIES);
    ~NodePointer();

    bool create(QString const& path);
    bool open(QString const& path);
    bool close();
    bool isOpen() const { return mbOpen; }

    std::uint64_t rootId() const { return ENTRIES_PER_BLOCK + 1; }
    bool setRoot(std::uint64_t node, std::uint32_t instance);
    std::uint64_t newId(std::uint64_t node, std::uint32_t instance);
    std::uint32_t newInstance(std::uint64_t id, std::uint64_t node, std::uint32_t instance);
    std::uint64_t getNode(std::uint64_t id);
    std::uint32_t currentInstance(std::uint64_t id);
    std::uint64_t getInstance(std::uint64_t id, std::uint32_t instance);
    bool instanceList(QList<std::uint32_t>& list, std::uint64_t id);
    // Takes the entry of exactly that instance out of the chain.
    bool freeInstanceNode(std::uint64_t& node, std::uint64_t id, std::uint32_t instance);
    bool freeInstanceLast(std::uint32_t& lastInstance, std::uint64_t id, std::uint32_t instance);
    bool freeId(std::uint64_t id);

    std::uint64_t cacheHits();
    std::uint64_t cacheMisses();
    unsigned cacheSize();
    bool flush();

    // The entry in an entry's bytes, and back.
    static EntryS decode(char const* bytes);
    static void encode(EntryS const& entry, char* bytes);

private:
    NodePointer(NodePointer const&) = delete;
    NodePointer& operator=(NodePointer const&) = delete;

    bool getControl();
    bool setControl();
    // Writes bytes [offset, offset + length) of the control block.
    bool updateControl(unsigned offset, unsigned length);
    std::uint64_t freeHead() const;
    void setFreeHead(std::uint64_t id);

    // The entry's bytes when its generation matches the id (block held;
    // hand it back with returnEntry), else null (block handed back).
    char* getEntry(std::uint64_t id);
    void returnEntry(std::uint64_t id, char* entry, bool dirty);
    std::uint64_t allocate();
    bool removeEntry(std::uint64_t id);
    void freeSlot(std::uint64_t id);
    // Reads one entry and hands its block back at once.
    bool readEntry(std::uint64_t id, EntryS& entry);
    bool writeEntry(std::uint64_t id, EntryS const& entry);
    // The id of the entry of exactly that instance, 0 when the walk from
    // the head does not meet it; lastBelow is the first lower instance met.
    std::uint64_t findInstance(std::uint64_t id, std::uint32_t instance, std::uint32_t& lastBelow);

    std::mutex moLock;
    Quarn::Blocks moBlocks;
    char* mpcControl;
    bool mbOpen;
};

#endif
