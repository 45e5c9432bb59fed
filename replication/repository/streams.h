#ifndef REPLICATION_REPOSITORY_STREAMS_H
#define REPLICATION_REPOSITORY_STREAMS_H

#include "replication/repository/info.h"
#include "replication/repository/rawrefcountedblocks.h"
#include "replication/repository/refcountedblocks.h"
#include "replication/repository/streamhandle.h"

#include "baselibrary/blocks.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Quarn {
class ChildManager;
}

// The repository's one stream store: the contents of every store's files, kept
// once. A stream is a node of the node file (its block number is the stream
// id) whose record roots a tree of counted blocks (StreamInfo); streams are
// copied by sharing blocks, identical streams share one tree through the
// dedup tree, and streams nobody uses are deleted by the clean-up thread
// through the clean-up queue, never inline.
//
// Files: "data" (.blocks, .refs, .free, .journal) in the stream-data
// directory; "indirectdata" (.blocks, .blocks.free, .refs), "nodes" (and
// .free), "dedup.tree", one journal "streams.journal" for all of them, and the
// queues "cleanupqueue" and "dedupqueue" in the streams directory. They are
// created together on a first start, when none of them is there; a directory
// that holds only some of them is refused and left as it is.
//
// Node 1 is the store header (little-endian): instance u32, 12 zero bytes,
// indexed streams u64, unique streams u64, indexed data u64, unique data u64,
// then the clean-up mark: kind u32 (2 once stream data records were taken on,
// else 0), the number of records taken on together u32 (0, as stores written
// before records were taken together hold, means 1), the SHA-1 of those
// records one after the other (20 bytes), and zeros to 256.
//
// Crash order. Changes of the node file, the indirect blocks and the dedup
// tree collect in one batch of the streams journal, and count changes of the
// data file in a batch of its own journal. A checkpoint, with every operation
// held off, writes out the data file's batch and then the streams batch; only
// after that are the blocks that operations stopped using released and the
// clean-up records they asked for queued. So counts always reach the disk
// before the entries that need them, and releases after the records that
// stopped naming them: a crash can leak blocks, never free one still in use.
// A checkpoint runs every CHECKPOINT_CHANGES changes, every second of work, on
// flush, freeze and close. "Every second of work" is checked when an
// operation ends, and by the idle look (a thread of the store's own that the
// clean-up thread runs while it runs), which calls checkpointWhenIdle each
// second: a store that sees no further operation still writes out, within
// about two seconds, what its last ones left for after a checkpoint (the
// clean-up records and block releases). A frozen store runs none until it
// is thawed but those it is asked for (flush, settle).
//
// Leaks after a stop that was not clean. The file "streams.open" in the
// streams directory is there from a successful open to a clean close; found
// at an open, the last run ended otherwise, and the leaks that order allows
// (counts written out before a checkpoint whose trees were lost, releases
// after one that did not reach the disk, users of a stream whose record was
// never written) may be there, and so may users that copies went ahead of.
// reclaimLeaks, given every store's directory before any store is opened,
// counts the references and the users again, raises the users counted below
// the records and gives back what is counted above them.
//
// A checkpoint that fails stops the store. Its close then leaves the files
// of the streams journal open, their batch unended, until the process ends:
// closing one would commit that batch, whose trees may name blocks whose
// counts the failed checkpoint could not write. The next opening finds the
// files as the last whole checkpoint left them, and the open mark with them.
//
// Node records of the stores live in files of their own. A stream that is
// made or gains a user between two checkpoints is "fresh": a record that
// names it is written only after a checkpoint that puts it on disk (one that
// settle runs, or a later one the store waits for, keeping the record in
// memory until then), so a crash never leaves a record naming a stream the
// stream store lost, or naming it more often than its users count. The one
// exception is a copy of a record (Store::takeCopy), whose streams are on disk
// and only gained its user: it goes ahead of that user, so a crash may leave
// a stream with fewer users than the records that name it, and reclaimLeaks
// raises them before anything can drop one. A user is dropped only after the
// record that stopped naming the stream is written.
//
// Locks, outermost first: the checkpoint gate (held shared by every
// operation), a stream handle's lock, the dedup tree lock, the open-stream
// table lock, the node lock, and innermost the block files' own locks (the
// streams journal's lock guards the indirect blocks, the node file and the
// dedup tree). The table and node locks are held together only inside handle,
// releaseHandle and deleteStream (table first).
class Streams {
public:
    static inline QString const DATA = QStringLiteral("data");
    static inline QString const INDIRECT_DATA = QStringLiteral("indirectdata");
    static inline QString const NODES = QStringLiteral("nodes");
    static inline QString const DEDUP_TREE = QStringLiteral("dedup.tree");
    static inline QString const JOURNAL = QStringLiteral("streams.journal");
    static inline QString const INSTANCE = QStringLiteral("instance");
    static inline QString const CLEANUP_QUEUE = QStringLiteral("cleanupqueue");
    static inline QString const DEDUP_QUEUE = QStringLiteral("dedupqueue");
    static inline QString const OPEN_MARK = QStringLiteral("streams.open");
    static constexpr std::uint64_t CLEANUP_PAGE_SIZE = 10485760;
    static constexpr std::uint64_t CLEANUP_POLL_INTERVAL = 100;
    // Stream data records of the clean-up queue released together at most.
    static constexpr qsizetype CLEANUP_BATCH_RECORDS = 256;
    static constexpr std::uint64_t DEDUP_PAGE_SIZE = 1048576;
    static constexpr std::uint64_t DEDUP_POLL_INTERVAL = 1000;
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned BLOCK_BITS = 16;
    static constexpr unsigned NODE_BITS = 24;
    static constexpr unsigned DEDUP_NODE_SIZE = 4096;

    // Store header fields.
    static constexpr unsigned HEADER_INSTANCE = 0;
    static constexpr unsigned HEADER_INDEXED_STREAMS = 16;
    static constexpr unsigned HEADER_UNIQUE_STREAMS = 24;
    static constexpr unsigned HEADER_INDEXED_DATA = 32;
    static constexpr unsigned HEADER_UNIQUE_DATA = 40;
    static constexpr unsigned HEADER_MARK_KIND = 48;
    static constexpr unsigned HEADER_MARK_COUNT = 52;
    static constexpr unsigned HEADER_MARK_DIGEST = 56;

    // Changes and seconds between checkpoints.
    static constexpr unsigned CHECKPOINT_CHANGES = 32768;
    static constexpr std::chrono::milliseconds CHECKPOINT_INTERVAL{1000};

    // The settings of the "StreamsConfiguration" group of the repository's
    // configuration; a key that is missing keeps its default.
    struct ConfigurationS {
        unsigned long long muiDataGrowSize = 0;
        bool mbDataRandomAccess = false;
        unsigned muiNodeCacheSize = 1024;
        unsigned long long muiNodeGrowSize = 0;
        bool mbNodeRandomAccess = false;
        unsigned muiDedupCacheSize = 1024;
        unsigned muiReferenceCountCacheSize = 1024;
        unsigned muiReferenceIndirectBlockCacheSize = 1024;
    };

    // A dedup tree record: length u64, digest kind u32, digest 32 bytes, zero
    // u32, key hash u32, hash sequence u32, count u32, zero u32, then the
    // shared stream record (264 bytes, little-endian). Keys are equal when
    // their first 48 bytes are.
    class DedupKey : public Quarn::BPlusTree::Key {
    public:
        static constexpr unsigned SIZE = 264;
        static constexpr unsigned IDENTITY_SIZE = 48;
        static constexpr unsigned HASH = 48;
        static constexpr unsigned COUNT = 56;
        static constexpr unsigned RECORD = 64;

        DedupKey();
        explicit DedupKey(Quarn::BPlusTree::KeyData const& stored);
        DedupKey(std::uint64_t length, std::uint32_t kind, unsigned char const* digest);

        void setHash(Quarn::BPlusTree::KeyHash const& hash) override;
        Quarn::BPlusTree::KeyHash const& hash() const override { return mtHash; }
        unsigned size() const override { return SIZE; }
        bool save(Quarn::BPlusTree::KeyData const& data) override;
        bool restore(Quarn::BPlusTree::KeyData const& data) override;
        bool equal(Quarn::BPlusTree::KeyData const& data) const override;
        void display(Quarn::BPlusTree::KeyData const& data) const override;

        std::uint64_t length() const;
        std::uint32_t count() const;
        void setCount(std::uint32_t count);
        char* record() { return reinterpret_cast<char*>(macBytes) + RECORD; }
        char const* record() const { return reinterpret_cast<char const*>(macBytes) + RECORD; }
        unsigned char const* bytes() const { return macBytes; }

        // The tree's hash of a content: its length folded with the digest's.
        static std::uint32_t hashOf(std::uint64_t length, unsigned char const* digest);

    private:
        unsigned char macBytes[SIZE];
        Quarn::BPlusTree::KeyHash mtHash;
    };

    static void configuration(Quarn::XmlList const& repositoryConfiguration);
    // The same, under the name the repository process calls it by.
    static void configure(Quarn::XmlList const& repositoryConfiguration) { configuration(repositoryConfiguration); }
    static ConfigurationS const& settings() { return mtSettings; }

    // Opens, or on a first start creates, the files under the repository's
    // streams and stream-data directories.
    Streams();
    Streams(QString const& streamsDirectory, QString const& dataDirectory);
    Streams(Streams const&) = delete;
    Streams& operator=(Streams const&) = delete;
    virtual ~Streams();

    bool isValid() const { return mbValid && !mbFailed.load(); }
    // Why the files could not be opened; empty when they were.
    QString const& openFailure() const { return msOpenFailure; }
    explicit operator bool() const { return isValid(); }

    // Every thread that reads or writes stream data brackets its work with
    // these.
    void beginThread();
    void endThread();

    // A new stream with one user; 0 when no node can be had.
    std::uint64_t newStream();
    // An empty stream with one user that the disk holds already: made ahead,
    // before the last checkpoint, for a record that must be written at once
    // (a directory's pages), which then needs no checkpoint of its own. Its
    // user passes to the caller. 0 when none is ready; another is made in
    // the place of each one taken, and MADE_AHEAD of them when none was
    // ready, ready after the next checkpoint. Those left go at close; a kill
    // leaves them as users no record accounts for, which reclaimLeaks drops.
    std::uint64_t takeMadeAhead();
    static constexpr std::size_t MADE_AHEAD = 32;
    // The one handle of a stream; empty for an id that names no stream.
    std::shared_ptr<StreamHandle> handle(std::uint64_t streamId, bool invalidOk);
    void keep(std::uint64_t streamId);

    void shutdown();
    void setShuttingDown() { shutdown(); }
    bool isShuttingDown() const { return mbShuttingDown.load(); }
    // Freezing writes everything out first.
    void freeze(bool frozen);
    void setFreezing(bool frozen) { freeze(frozen); }
    bool isFrozen() const { return mbFrozen.load(); }
    // Writes everything out and syncs it.
    bool flush();

    void statistics(QStringList& html);
    void statistics(Quarn::XmlList& body);
    void repositoryStatistics(QList<Quarn::XmlList>& lists);

    // Deduplication. dedupStream is false only while shutting down; virtual
    // so that tests can hold the deduplication thread inside a job.
    virtual bool dedupStream(Quarn::ChildManager& thread, std::uint64_t streamId, DedupStatisticsS& statistics,
                             Quarn::Buffer& buffer);
    bool dedupKeyExists(std::uint64_t length, std::uint32_t kind, unsigned char const* digest);

    // The clean-up thread's work: false while shutting down (the record stays
    // queued); true when done, also for a stream or data that is gone.
    bool deleteStream(std::uint64_t streamId);
    // Streams whose deletions were taken from the head of the clean-up
    // queue together: their nodes go, and their trees are released after
    // one checkpoint, which the clean-up thread would otherwise run for each.
    virtual bool deleteStreams(QList<std::uint64_t> const& streamIds);
    virtual bool releaseStreamData(Quarn::Extent const& record);
    bool deleteInfo(Quarn::Extent const& record) { return releaseStreamData(record); }
    // Stream data records taken from the head of the clean-up queue together
    // (each without its clean-up header), in their order: all released after
    // one checkpoint, which the clean-up thread would otherwise run for each.
    // The first call after a start skips those of them that the mark names
    // as released before the stop.
    virtual bool releaseStreamData(QList<QByteArray> const& records);
    // The SHA-1 of the first count records, one after the other: what the
    // clean-up mark holds for the records it names.
    static QByteArray releaseDigest(QList<QByteArray> const& records, qsizetype count);

    Quarn::PagedQueue cleanupQueue() const { return mpoCleanupQueue ? *mpoCleanupQueue : Quarn::PagedQueue(); }
    Quarn::PagedQueue dedupQueue() const { return mpoDedupQueue ? *mpoDedupQueue : Quarn::PagedQueue(); }
    std::uint32_t instance() const { return muiInstance; }
    StreamInfo::Context const& context() const { return mtContext; }
    QString const& streamsDirectory() const { return msStreams; }
    QString const& dataDirectory() const { return msData; }

    // Writes out what operations changed and then does what they left for
    // after that; false when the files could not be written (the store is
    // then unusable).
    bool checkpoint();
    // Block writes and growths of the data file that failed since it was
    // opened (a full disk): data a caller was told could not be written.
    std::uint64_t dataWriteFailures() const { return mpoData ? mpoData->writeFailures() : 0; }
    // Stream nodes and indirect blocks that could not be allocated since the
    // store was opened (their files could not grow).
    std::uint64_t allocationFailures() const
    {
        return mulAllocationFailures.load() + (mpoIndirect ? mpoIndirect->newFailures() : 0);
    }
    // Whether the files were left open by a run that did not close them.
    bool leftOpen() const { return mbLeftOpen.load(); }
    // After a stop that was not clean, before any store is opened: recounts
    // the references from the stream store's files and those of the stores
    // in the directories given, and drops every count above them, users of
    // streams included (a stream left with none is deleted). First it
    // raises the users of streams that records name more often than their
    // users count, whatever else the recount finds: copies go ahead of their
    // users (see above), and a stream left short would lose its blocks under
    // a record at a later drop. Does nothing when the files were closed
    // cleanly, and gives nothing back when the recount finds a problem (a
    // count below its references, a damaged file), which it logs. The number
    // of blocks and streams given back or raised; -1 when the recount could
    // not be used.
    int reclaimLeaks(QStringList const& storeDirectories);

    // For a thread that waits while the store may be idle: runs the
    // checkpoint that work done since the last one has made due. Nothing
    // while frozen or inside an operation of the calling thread.
    void checkpointWhenIdle();
    // Starts and stops the idle look: a thread that calls checkpointWhenIdle
    // once every CHECKPOINT_INTERVAL. Starting it again while it runs does
    // nothing; close stops it.
    void startIdleCheckpoints();
    void stopIdleCheckpoints();

    // Called before a node record naming these streams is written, outside
    // any operation: runs a checkpoint when one of them is fresh. False when
    // it could not be written.
    bool settle(QList<std::uint64_t> const& streamIds);
    // Whether one of these streams is fresh: a record naming it waits for
    // the next checkpoint.
    bool anyFresh(QList<std::uint64_t> const& streamIds);
    // Whether one of these streams was made since the last checkpoint: the
    // disk does not hold it yet (its id may name nothing there, or an older
    // stream's node). A fresh stream that was not made only gained users.
    bool anyMade(QList<std::uint64_t> const& streamIds);
    // The checkpoints completed since the store was opened. Raised only
    // while every operation is held off, so that a change whose operation
    // ended when the count was n is on disk once the count exceeds n.
    std::uint64_t checkpoints() const { return mulCheckpoints.load(); }

private:
    friend class StreamHandle;
    // The stores keep their node extension trees on the stream store's blocks
    // and change them inside its operations, in its crash order.
    friend class Store;

    // Holds the checkpoint gate for one operation; nested operations of a
    // thread share the outermost one's hold. A checkpoint that became due
    // runs when the outermost one ends.
    class Operation {
    public:
        explicit Operation(Streams& streams);
        ~Operation();
        Operation(Operation const&) = delete;
        Operation& operator=(Operation const&) = delete;

    private:
        Streams& moStreams;
        Streams* mpoOuter;
        bool mbNested;
    };

    static ConfigurationS mtSettings;

    void open();
    void close();
    char* getNode(std::uint64_t streamId);
    bool writeNode(char* node);
    bool writeHeader();
    void returnNode(char* node);
    bool freeNode(char* node);
    void releaseHandle(StreamHandle* handle);
    // A new stream sharing the source's blocks; the source loses its user
    // here unless keepSourceUser (the caller then drops it later).
    std::shared_ptr<StreamHandle> copyStream(char* sourceNode, bool keepSourceUser = false);
    // Hands over what an operation left for after its changes are written.
    void defer(StreamInfo::PendingS& pending, unsigned changes);
    void noteChanges(unsigned changes);
    // Inside an operation: the stream was made or gained a user.
    void noteFresh(std::uint64_t streamId, bool made = false);
    bool checkpointDue() const;
    // A checkpoint when one is due and none is under way (checkpoint lock
    // not held by the caller).
    void checkpointIfDue();
    // The checkpoint itself, with the checkpoint lock held.
    bool checkpointLocked();
    bool commit();
    void apply(StreamInfo::PendingS& work);
    void addToDedupTree(char* node, DedupStatisticsS& statistics, StreamInfo::PendingS& pending);
    bool replaceByDedup(char* node, std::uint64_t length, DigestInfoS const& information,
                        StreamInfo::PendingS& pending);
    // Takes a stream out of its dedup key (dedup lock held); adjusts the
    // counters in the header.
    void leaveDedupKey(char const* node);
    // Frees the node of a stream no longer used (inside an operation),
    // adding its tree to releases; a stream opened again, gone, or with
    // users stays as it is.
    void freeStreamNode(std::uint64_t streamId, std::vector<StreamInfo::ReleaseS>& releases);
    void addCounters(std::uint64_t indexedStreams, std::uint64_t uniqueStreams, std::uint64_t indexedData,
                     std::uint64_t uniqueData, bool add);
    bool findKey(DedupKey& key);
    bool treeUpdate(DedupKey const& key);
    bool treeInsert(DedupKey& key);
    bool treeRemove(DedupKey const& key);
    std::uint64_t headerCounter(unsigned offset) const;

    QString msStreams;
    QString msData;
    QString msOpenFailure;
    bool mbValid;
    std::atomic<bool> mbLeftOpen;
    std::atomic<bool> mbFailed;
    std::atomic<bool> mbShuttingDown;
    std::atomic<bool> mbFrozen;
    std::shared_ptr<Quarn::PagedQueue> mpoCleanupQueue;
    std::shared_ptr<Quarn::PagedQueue> mpoDedupQueue;
    std::uint32_t muiInstance;
    std::shared_ptr<SharedJournal> mpoJournal;
    std::shared_ptr<RawRefCountedBlocks> mpoData;
    std::shared_ptr<RefCountedBlocks> mpoIndirect;
    StreamInfo::Context mtContext;

    // Node lock: the node file, the header node, the keep set, the pending
    // list and the clean-up mark.
    std::mutex moNodeLock;
    // Held apart from the object, so that a store whose checkpoint failed
    // can leave the file open when it closes.
    std::unique_ptr<Quarn::Blocks> mpoNodeFile;
    Quarn::Blocks& moNodes;
    std::atomic<std::uint64_t> mulAllocationFailures{0};
    char* mpcHeader;
    std::vector<std::uint64_t> mtPendingDeletes;
    std::set<std::uint64_t> mtKeep;
    bool mbCleanupStarted;

    std::mutex moTableLock;
    std::unordered_map<std::uint64_t, std::weak_ptr<StreamHandle>> mtOpenStreams;

    std::mutex moDedupLock;
    Quarn::BPlusTree moDedupTree;

    // The checkpoint gate and the work left for after the next checkpoint.
    std::mutex moGateLock;
    std::condition_variable moGateChanged;
    unsigned muiActive;
    bool mbClosing;
    std::mutex moCheckpointLock;
    std::mutex moPendingLock;
    StreamInfo::PendingS mtPending;
    std::atomic<unsigned> muiChanges;
    std::atomic<std::int64_t> mlLastCheckpoint; // steady clock, nanoseconds
    std::atomic<std::uint64_t> mulCheckpoints{0};
    std::atomic<bool> mbWork;
    // Fresh streams: changed inside operations since the last checkpoint;
    // emptied only once a checkpoint has written them. mtMade holds those of
    // them that were made since then. moFreshLock guards both.
    std::mutex moFreshLock;
    std::unordered_set<std::uint64_t> mtFresh;
    std::unordered_set<std::uint64_t> mtMade;
    // The streams made ahead, oldest first, each with the checkpoints
    // completed when it was made: it is on disk once the count is above
    // that. moAheadLock guards the list and is taken alone.
    std::mutex moAheadLock;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> mtMadeAhead;
    // The idle look; the lock guards the stop flag and the thread object.
    std::mutex moIdleLock;
    std::condition_variable moIdleChanged;
    bool mbIdleStop;
    std::thread moIdleThread;
};

#endif
