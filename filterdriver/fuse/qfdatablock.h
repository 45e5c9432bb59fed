#ifndef FILTERDRIVER_FUSE_QFDATABLOCK_H
#define FILTERDRIVER_FUSE_QFDATABLOCK_H

#include <cstddef>
#include <cstdint>
#include <memory>

// A block of bytes that holds an operation's data until its record has been
// written. Blocks come from a pool and go back to it, so that a stream of
// large writes reuses memory that is already mapped instead of taking (and
// zeroing) fresh pages for every write; their bytes are never cleared. The
// pool keeps a bounded number of blocks and is guarded by its own lock; a
// block itself is used by one thread at a time.
class QfDataBlock {
public:
    QfDataBlock() = default;
    ~QfDataBlock() { release(); }
    QfDataBlock(QfDataBlock&& other) noexcept;
    QfDataBlock& operator=(QfDataBlock&& other) noexcept;
    QfDataBlock(QfDataBlock const&) = delete;
    QfDataBlock& operator=(QfDataBlock const&) = delete;

    // Room for length bytes (their content undefined); false when memory
    // failed, the block then being empty.
    bool take(std::size_t length);
    // Gives the memory back to the pool; the block is empty afterwards.
    void release();
    std::uint8_t* data() const { return mpoBytes.get(); }
    std::size_t size() const { return muiSize; }
    bool empty() const { return mpoBytes == nullptr; }

private:
    std::unique_ptr<std::uint8_t[]> mpoBytes;
    std::size_t muiCapacity = 0;
    std::size_t muiSize = 0;
};

// Data at least this long are held in pooled blocks; shorter data are
// copied into the record's own vector.
constexpr std::size_t QF_POOLED_DATA_MINIMUM = 64 * 1024;

// The largest write request a mount takes, and the room a serving thread
// reads one request into: the data and a page of header, with a page to
// spare.
constexpr std::uint32_t QF_LARGEST_WRITE = 1u << 20;
constexpr std::size_t QF_RECEIVE_SIZE = QF_LARGEST_WRITE + 2 * 4096;

// The block the calling serving thread reads requests into (null in other
// threads). A write whose data must be kept takes the block over, with the
// request's bytes in it, instead of copying them; the thread then reads its
// next request into a block of its own again.
QfDataBlock* QfReceiveBlock();
void QfSetReceiveBlock(QfDataBlock* block);

#endif
