#ifndef QUARN_BLOCKSJOURNAL_H
#define QUARN_BLOCKSJOURNAL_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Quarn {

class BlockCache;

// A redo journal shared by the block caches that one owner changes together:
// a block file and its free list, a tree's file, reference-count and indirect
// tables. A B+ tree keeps its own journal in "<tree file>.journal"; a store
// may give one journal (any name, beside its files) to all of its files.
//
// Writes of member caches are collected in a batch instead of reaching their
// files: the last image of every block written and the control bytes at the
// start of each file. Committing the batch appends to the journal, with their
// file, block number and checksum, the pieces of the images that differ from
// what the files hold (a block beyond what its file held at its last sync
// goes whole)
// and syncs it; only then are the same pieces written in place, the member
// files synced and the journal
// emptied (its header zeroed, so that the next batch overwrites it without
// growing the file; a journal above 16 MiB is cut to nothing). Opening the
// journal replays a complete batch it still holds (the
// process stopped after the journal sync), writing it in place again, which
// changes nothing when it had already been written; a batch whose length or a
// checksum is wrong was torn by a crash while it was written and is dropped:
// that batch never happened. So the member files always show the state after
// some whole batch.
//
// Journal file: empty, emptied (its first 32 bytes zero, whatever follows), or
// one batch (little-endian):
//   header, 32 bytes: magic 0x4C4E524A u32, version u32 (1 when every record
//     holds a whole block or control data, else 2), batch length u64
//     (header to trailer inclusive), file count u32, record count u32, zero u64;
//   the file table: per member, block size u32, name length u32, the name
//     (UTF-8, the member's path relative to the journal's directory), zero
//     padding to a multiple of 8;
//   records: file index u32, byte count u32, block number u64, CRC-32 u32 of
//     the record's first 16 bytes followed by its bytes, offset u32 (zero in
//     version 1; the bytes go to block number x block size + offset of the
//     file, and end inside that block), the bytes, zero padding to a multiple
//     of 8;
//   trailer, 16 bytes: magic 0x5443494D u32, CRC-32 u32 of the header, the file
//     table and every record's 24-byte head in order, batch length u64.
// A record of block 0 holding fewer bytes than a block is a file's control
// data.
//
// Batches nest: begin() and end() count, and only the outermost end() commits,
// so a caller may hold one batch over many operations of its members, each of
// which opens one of its own; a member that closes inside a batch commits
// what the batch holds so far. Members must lie in the journal's directory or
// below it. A failed commit leaves the journal failed: the member files keep
// the state after the last whole batch (or after the one the journal still
// holds, which the next opening replays); every later end() fails, and the
// owner reopens its files. No lock: the journal and its members are used by
// one thread at a time.
class BlocksJournal {
public:
    enum WriteE { eWriteJournal = 0, eWriteInPlace = 1, eWriteEmpty = 2, eWriteReplay = 3 };

    // For tests: called before every write the journal makes (the batch into
    // the journal, each image in place, emptying the journal, each image a
    // replay writes) with the byte count, which the hook may lower to tear the
    // write; and again after it with written set (the answer is then ignored).
    using WriteHookT = unsigned (*)(WriteE kind, unsigned bytes, bool written);

    // A batch held for a scope; a null journal makes it a no-op.
    class Batch {
    public:
        explicit Batch(BlocksJournal* journal);
        explicit Batch(std::shared_ptr<BlocksJournal> const& journal) : Batch(journal.get()) {}
        ~Batch();
        // Ends the batch now; false when the journal has failed.
        bool end();

    private:
        Batch(Batch const&) = delete;
        Batch& operator=(Batch const&) = delete;

        BlocksJournal* mpoJournal;
    };

    BlocksJournal();
    ~BlocksJournal();

    // Opens the journal at path, creating it when absent; a batch it holds is
    // replayed (or, torn, dropped) and the journal emptied. Fails while
    // members are attached.
    bool open(QString const& path);
    bool close();

    void begin();
    // Commits the batch when this ends the outermost one.
    bool end();
    // Commits what the batch collected so far, however deeply nested.
    bool flush();

    bool inBatch() const { return muiDepth != 0; }
    bool failed() const { return mbFailed; }
    QString const& path() const { return moFile.path(); }
    // Batches committed since the journal was opened.
    std::uint64_t commits() const { return mulCommits; }

    // Open and not failed.
    explicit operator bool() const { return static_cast<bool>(moFile) && !mbFailed; }

    static void setWriteHook(WriteHookT hook);

private:
    friend class BlockCache;

    BlocksJournal(BlocksJournal const&) = delete;
    BlocksJournal& operator=(BlocksJournal const&) = delete;

    // Member registration: the member's name in the batches (its path
    // relative to the journal's directory); false for a path outside it.
    bool attach(QString const& path, QString& name);
    void detach(BlockCache& member);
    void touch(BlockCache& member);

    bool commit();
    bool replay();
    bool empty(bool sync);

    // One write of n bytes at offset through the test hook.
    static bool writeAt(RawFile& file, std::uint64_t offset, char const* data, unsigned n, WriteE kind);

    RawFile moFile;
    QString msDirectory;
    unsigned muiDepth;
    unsigned muiMembers;
    bool mbFailed;
    std::uint64_t mulCommits;
    std::vector<BlockCache*> mtTouched;
    std::vector<char> mtBatch;
};

} // namespace Quarn

#endif
