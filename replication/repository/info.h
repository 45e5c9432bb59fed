#ifndef REPLICATION_REPOSITORY_INFO_H
#define REPLICATION_REPOSITORY_INFO_H

#include "replication/repository/rawrefcountedblocks.h"
#include "replication/repository/refcountedblocks.h"

#include "baselibrary/pagedqueue.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

// The bytes of one stream mapped onto blocks. The root is a stream record
// (little-endian: length u64, depth u32, zero u32, then rootEntries u64
// entries, or at depth 0 the stream's own bytes); below it hang indirect
// blocks of 512 entries and, at the last level, data blocks of 4096 bytes. An
// entry of 0 is a range of zeros that has no block. A block whose count is
// above 1 is shared with other trees and is copied before it changes, and so
// is one that the last checkpoint's trees may name; bytes of the last block
// past the length are zero.
//
// A StreamInfo is a cursor over one record for one thread at a time (its
// owner serialises the operations on a stream). Operations change the record
// in place and set changed(); the owner writes the record back. Blocks a tree
// stops using are not released at once: an operation leaves them in
// pending(), with the copies of whole trees to hand to the clean-up queue, and
// the owner passes them on only once the record that no longer names them is
// on disk, so that a crash can leak blocks but never free one still in use.
// Counts go the other way: every count a new or copied entry needs is raised
// before the entry is written.
class StreamInfo {
public:
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned ENTRIES_PER_BLOCK = 512;
    static constexpr unsigned MAXIMUM_DEPTH = 4;
    static constexpr unsigned RECORD_HEADER_SIZE = 16;
    static constexpr std::uint32_t CLEANUP_DELETE_STREAM = 1;
    static constexpr std::uint32_t CLEANUP_STREAM_DATA = 2;
    static constexpr unsigned CLEANUP_HEADER_SIZE = 8;

    // A block to release with what lies below it: height 0 is a data block,
    // height h an indirect block whose entries have height h - 1.
    struct ReleaseS {
        std::uint64_t mulBlock;
        unsigned muiHeight;
    };

    // What an operation leaves for after its record is on disk.
    struct PendingS {
        std::vector<ReleaseS> mtBlocks;
        std::vector<QByteArray> mtRecords; // trees for the clean-up queue

        bool empty() const { return mtBlocks.empty() && mtRecords.empty(); }
        void clear()
        {
            mtBlocks.clear();
            mtRecords.clear();
        }
        void append(PendingS&& other);
    };

    // The files and geometry shared by every tree of one record size.
    struct Context {
        std::shared_ptr<Quarn::PagedQueue> mpoCleanupQueue;
        std::shared_ptr<RawRefCountedBlocks> mpoData;
        std::shared_ptr<RefCountedBlocks> mpoIndirect;
        unsigned muiRecordSize = 0;
        unsigned muiRootEntries = 0;
        std::uint64_t matMaxSize[MAXIMUM_DEPTH + 1] = {};
        std::uint64_t matOffsetMask[MAXIMUM_DEPTH + 1] = {};
    };

    static bool initialise(Context& context, std::shared_ptr<Quarn::PagedQueue> const& cleanupQueue,
                           std::shared_ptr<RawRefCountedBlocks> const& data,
                           std::shared_ptr<RefCountedBlocks> const& indirect, unsigned recordSize);
    // The root entries a record of this many bytes holds (0 for none).
    static unsigned rootEntriesFor(unsigned recordSize);

    StreamInfo(Context const* context, char* record);
    void attach(char* record);

    // An offset of all ones appends at the length; with withinLength nothing
    // is written past the length. False when a block could not be had or
    // moved, or the end lies past the largest stream.
    bool write(std::uint64_t offset, void const* buffer, unsigned length, bool withinLength);
    // The bytes delivered: up to the length at most, fewer after a failure.
    unsigned read(std::uint64_t offset, void* buffer, unsigned length);
    bool truncate(std::uint64_t newLength);
    // Makes [from, to) read as zeros, extending the stream when to lies past
    // its length.
    bool zeroData(std::uint64_t from, std::uint64_t to);

    // Target becomes a second stream sharing every block of source.
    static bool takeCopy(Context const& context, char* target, char const* source);
    static bool incrementEntry(Context const& context, char const* record);
    // Queues a copy of the record on the clean-up queue now.
    static bool decrementEntry(Context const& context, char const* record);
    // Releases what the bound record holds now.
    bool releaseTree();
    // Releases one entry and, at its last reference, what lies below it.
    static void release(Context const& context, std::uint64_t entry, unsigned height);
    // The clean-up record that hands a tree to the clean-up thread.
    static QByteArray streamDataRecord(char const* record, unsigned size);

    bool changed() const { return mbChanged; }
    void resetChanged() { mbChanged = false; }
    // For a change made to the bound record from outside the cursor.
    void setChanged() { mbChanged = true; }
    PendingS& pending() { return mtPending; }
    Context const& context() const { return *mpoContext; }
    char* record() const { return mpcRecord; }

    static std::uint64_t length(char const* record);
    static unsigned depth(char const* record);
    static std::uint64_t rootEntry(char const* record, unsigned index);
    std::uint64_t length() const { return length(mpcRecord); }
    unsigned depth() const { return depth(mpcRecord); }

private:
    std::uint64_t span(unsigned height) const { return mpoContext->matOffsetMask[height] + 1; }
    char* root() const { return mpcRecord + RECORD_HEADER_SIZE; }
    void setLength(std::uint64_t length);
    void setDepth(unsigned depth);
    void clearRoot();

    bool increaseDepth();
    bool grow(std::uint64_t end);
    bool decreaseDepth();
    // A private indirect block for the entry (copied when shared, new when
    // sparse); fresh tells whether it is not the block the entry named.
    char* makeWritable(std::uint64_t& entry, unsigned height, bool& fresh);
    bool writeSlots(char* table, unsigned height, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                    char const* source, bool& changed);
    bool writeLeaves(char* table, std::uint64_t base, std::uint64_t from, std::uint64_t to, char const* source,
                     bool& changed);
    std::uint64_t readSlots(char const* table, unsigned height, std::uint64_t base, std::uint64_t from,
                            std::uint64_t to, char* target);
    bool zeroSlots(char* table, unsigned height, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                   bool& changed);
    bool zeroPartOfBlock(char* table, unsigned slot, unsigned offset, unsigned length, bool& changed);
    static bool countEntries(Context const& context, char const* entries, unsigned count, bool data);

    Context const* mpoContext;
    char* mpcRecord;
    bool mbChanged;
    PendingS mtPending;
    std::unique_ptr<char[]> mpcWork;
};

#endif
