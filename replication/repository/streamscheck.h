#ifndef REPLICATION_REPOSITORY_STREAMSCHECK_H
#define REPLICATION_REPOSITORY_STREAMSCHECK_H

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// A read-only check of a stream store's files, for a store that no process
// has open. It recomputes every block's references from the stream nodes and
// from the tree records waiting on the clean-up queue, and compares them with
// the counts, the free lists, the dedup keys and the header's counters. A
// batch that a journal still holds is read as if it had been written in
// place, as the next opening does; the clean-up queue is read from a copy.
//
// Problems: a count below the references found (an under-count), a referenced
// block on a free list, a reference to a block that has no count (a dangling
// id), a dedup key whose count or record disagrees with the streams indexed
// under it, counters that disagree, damaged files, and data the store knows
// it lacks: a stream that records more bytes than its tree can hold, and a
// tree (of a stream or a store's node record) that names a data block past
// the end of the data file on disk, whose bytes never got there. Leaks (counts above the
// references, allocated blocks and nodes nothing uses) are listed apart: a
// crash may leave them and they harm nothing.
//
// Given the directories of stores, it also walks each store's node records
// ("files"): their extension trees count as references to the blocks they
// name, each stream's users must be at least the node records that list it
// (after a stop that was not clean, users below them are listed apart, see
// mtUserShortfall),
// and every entry of the node pointer file ("files.ptrs.blocks") must name a
// live record. A stream with more users than records that list it is a leak.
// Each entry of a store's snapshot files (snapshot/snapshotNNNNNNNNNN) must be
// whole, name an instance before its snapshot's and within the store's, and
// lead through the node pointers, at exactly that instance, to a live record;
// and the store's control block must not name an instance past its last
// snapshot file.
class StreamsCheck {
public:
    // A block counted above the references found: its number as counted
    // (reuse count included) and by how much.
    struct ExcessS {
        std::uint64_t mulBlock = 0;
        std::uint32_t muiExcess = 0;
    };

    struct ReportS {
        QStringList mtProblems;
        QStringList mtLeaks;
        QStringList mtNotes;
        std::uint64_t mulStreams = 0;
        std::uint64_t mulDataBlocks = 0;
        std::uint64_t mulIndirectBlocks = 0;
        std::uint64_t mulKeys = 0;
        std::uint64_t mulQueuedRecords = 0;
        std::uint64_t mulStores = 0;
        std::uint64_t mulFileNodes = 0;
        std::uint64_t mulSnapshots = 0;
        std::uint64_t mulSnapshotEntries = 0;
        // Data blocks whose count is 2 or more.
        std::uint64_t mulSharedDataBlocks = 0;
        // What a store marked as not stopped cleanly knows it may have lost:
        // each node record that was kept only for a handle open at the stop.
        // The stream store's counts are not the matter: ok() leaves them out.
        QStringList mtUnclean;
        std::vector<ExcessS> mtDataExcess;
        std::vector<ExcessS> mtIndirectExcess;
        // Streams with more users than the node records that list them (a
        // kill between making a stream and writing the record that names
        // it): the stream id in mulBlock and the users above the records.
        // Found only when every store's records were read whole.
        std::vector<ExcessS> mtUserExcess;
        // Streams with fewer users than the node records that list them,
        // when the stream store was not closed cleanly (a kill between a
        // copy of a record and the checkpoint that writes its users): the
        // stream id in mulBlock and the users missing. The open after the
        // stop raises them; in a store closed cleanly they are problems.
        std::vector<ExcessS> mtUserShortfall;
        // Positions of the data file that are neither free nor counted (a
        // kill between the file's growth and the checkpoint that lists the
        // new blocks as free).
        std::vector<std::uint64_t> mtDataUnlisted;
        bool ok() const { return mtProblems.isEmpty(); }
    };

    StreamsCheck(QString const& streamsDirectory, QString const& dataDirectory,
                 QStringList const& storeDirectories = QStringList());

    // False when the files could not be read at all (the reason is the first
    // problem of the report).
    bool run(ReportS& report);

private:
    QString msStreams;
    QString msData;
    QStringList mtStores;
};

#endif
