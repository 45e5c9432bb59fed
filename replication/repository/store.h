#ifndef REPLICATION_REPOSITORY_STORE_H
#define REPLICATION_REPOSITORY_STORE_H

#include "replication/repository/directoryroom.h"
#include "replication/repository/event.h"
#include "replication/repository/info.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/nodepointer.h"

#include "replication/common/filehandle.h"

#include "baselibrary/blocks.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/buffer.h"
#include "baselibrary/machinename.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QPair>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Quarn {
class BlocksJournal;
class BPlusTree;
class ChildManager;
class PagedList;
} // namespace Quarn

class ActiveHandle;
class ActiveStream;
class DedupFile;
class DirKey;
class EventChannel;
class FileNode;
class ReplayStream;
class SinkHandle;
class SnapshotFile;
class StreamHandle;
class Streams;

// One store of the repository: the files, versions and snapshots of one
// replicated source stream, named by a 64-bit store id (its directory under
// the stores directory). Stores live in a process-wide registry and are held
// by counted references; the last reference closes the store.
//
// Registry (storeregistry.cpp): the registry's lock (moHashLock) guards the
// registry, the two shared objects given at start-up and the whole of making,
// opening and removing a store; a store's count is guarded by its own lock.
// The registry's own reference is not counted, so the last outside reference
// removes the store. Hash lock before any lock of a store.
//
// Files (storefiles.cpp): the store directory holds "files" (its first block
// is the control block, ControlS), "files.ptrs", "files.tree" (the directory
// index), the "snapshot" directory (not for store id 0) and, from a clean
// stop until the next start, the "state" file. The control block is read and
// written under the block-file lock; its in-use flag is set while the store
// is open, so an open that finds it set knows the last stop was not clean.
//
// Nodes (storenodes.cpp): the store's "files" block file of 1024-byte node
// records, its node pointer file ("files.ptrs.blocks") and the file-node
// cache. The block-file lock (moFilesLock) serialises every access to "files"
// and to the node extension trees; the Passive lock (moPassiveLock) guards the
// cache, which holds weak pointers only, so an entry lives exactly as long as
// its FileNode. The block-file lock also guards the held records: file
// records whose change waits for the stream store's next checkpoint, written
// by their next change or write after it, or by flush, a snapshot, freeze,
// close, erase or shutdown. Passive before files; a FileNode's lock before
// both.
class Store {
public:
    enum PurposeE { NotForDeletion = 0, ForDeletion = 1 };
    enum ExistenceE { NeedNotExist = 0, MustExist = 1 };

    static inline QString const FILES = QStringLiteral("files");
    static constexpr unsigned FILES_BLOCK_SIZE = 1024;
    static constexpr unsigned FILES_ID_BITS = 24;

    using Pointer = boost::intrusive_ptr<Store>;

    // ---- Files and state
    static inline QString const TREE = QStringLiteral("files.tree");
    static inline QString const SNAPSHOT = QStringLiteral("snapshot");
    static inline QString const STATE = QStringLiteral("state");
    static constexpr unsigned TREE_NODE_SIZE = 4096;
    static constexpr unsigned EXTENSION_RECORD_SIZE = 960;
    enum FilterTypeE : std::uint32_t { eFilterInvalid = 0, eFilterFilesystem = 1, eFilterExchange = 2 };

    // The control block: the first 264 bytes of the first block of "files"
    // (little-endian, the rest of the block zero). Form 3 is written; forms 0
    // to 2 are upgraded when read.
    struct ControlS {
        static constexpr unsigned SIZE = 264;
        static constexpr std::uint32_t VERSION = 3;
        static constexpr unsigned STATISTICS = 48;
        static constexpr unsigned STATISTICS_SIZE = 64;
        static constexpr unsigned OLD_SIZE = 112;
        enum ReadE { eCurrent = 0, eUpgraded = 1, eInvalid = 2 };

        std::uint32_t muiVersion = VERSION;
        std::uint32_t muiInstance = 1;
        std::uint32_t muiValidateInstance = 0;
        std::uint32_t muiDeleteValidateInstance = 0;
        std::uint32_t muiLastInstance = 0;
        std::uint32_t muiDeleteLastInstance = 0;
        std::uint64_t mulStoreId = 0;
        std::uint32_t muiReplayId = 0;
        std::uint32_t muiSequence = 1;
        bool mbCaseSensitive = false;
        // DirectoryCount, FileCount, DirtyFileCount and five further words.
        std::uint64_t matStatistics[8] = {};
        std::uint32_t muiFilterType = eFilterFilesystem;
        std::uint32_t muiGeneration = 0;
        std::uint32_t muiLastSequence = 0;
        bool mbActive = true;
        bool mbMarkedForDeletion = false;
        bool mbDeletionSent = false;
        bool mbInUse = false;
        bool mbBatch = false;

        // Writes the 264 bytes.
        void encode(char* bytes) const;
        // Reads a 1024-byte block; an old form is taken as upgraded (its
        // version then says 3), a form above 3 is refused and leaves this as
        // it was.
        ReadE decode(char const* block);
        void display(TraceLevelE level) const;
    };

    // The "StoreConfiguration" settings read by initialize.
    struct ConfigurationS {
        unsigned muiDirectoryCacheSize = 1024;
        unsigned muiFileNodeCacheSize = 1024;
        std::uint64_t mulFileNodeGrowSize = 0;
        bool mbFileNodeRandomAccess = false;
        unsigned muiFilePointerCacheSize = 131072;
    };
    static ConfigurationS configuration();

    // What a store takes from the repository stream that feeds it.
    struct StreamS {
        std::uint32_t muiReplayId = 0;
        Quarn::MachineName moSourceMachine;
        QString msName;
        std::uint32_t muiFilterType = eFilterFilesystem;
        bool mbBatch = false;
        bool mbIndexSnapshots = true;
        bool mbDedupSnapshots = true;
        bool mbDedupVersions = true;
    };
    // What the stream gives a store (the option flags only a repository
    // stream has; other streams leave them set).
    static StreamS streamOf(ReplayStream const& stream);

    // Keeps the stream store and the event channel for all stores and reads
    // the "StoreConfiguration" group. Called once, before any store is opened.
    static void initialize(Quarn::XmlList const& configuration, boost::shared_ptr<Streams> const& streams,
                           boost::shared_ptr<EventChannel> const& eventChannel);
    // Right after initialize, before any store is opened: when the stream
    // store was not closed cleanly, gives back the blocks counted above their
    // references in it and in every store's node records, and the users of
    // streams above the records that list them (Streams::reclaimLeaks). The
    // number of blocks and streams given back, -1 when they could not be.
    static int reclaimLeakedBlocks();
    // The directories of the stores under the repository's stores directory
    // (those that hold a node file).
    static QStringList directories();
    // The store of that id, from the registry or from its directory; empty
    // when there is none (or it can serve only a deletion and `purpose` is
    // NotForDeletion).
    static Pointer open(std::uint64_t storeId, PurposeE purpose);
    // A new store of that id for a replicated stream, case-sensitive when
    // asked (stores of Linux sources); empty when it cannot be made or the
    // id is in use.
    static Pointer create(std::uint64_t storeId, StreamS const& stream, bool caseSensitive);
    // The store of that id when it serves the stream's replay id; its batch
    // flag follows the stream.
    static Pointer open(std::uint64_t storeId, StreamS const& stream);
    // Counted references to every store in the registry.
    static QList<Pointer> storeList();
    // End of the process: traces the stores still referenced and drops the
    // shared objects.
    static void shutdown();
    // The directory of a store: 16 lowercase hexadecimal digits under the
    // stores directory.
    static QString directory(std::uint64_t storeId);

    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;

    std::uint64_t storeId() const { return muiStoreId; }
    std::uint32_t replayId() const;
    Quarn::MachineName const& sourceMachine() const { return moSourceMachine; }
    QString const& name() const { return msName; }
    std::uint32_t type() const;
    QString filterName() const;
    static char const* filterTypeName(std::uint32_t type);
    // Set once every file of the store is open.
    bool isOpen() const { return mbOpen; }
    bool isActive() const;
    bool isMarkedForDeletion() const;
    bool isDeletionSent() const;

    void setActive(bool active);
    bool markForDeletion();
    bool erase();
    void freeze();
    void thaw();

    // ---- Files and state
    // Closes every file; true when all closed.
    bool close();
    // The control block as it stands in memory (default when not held).
    ControlS control() const;
    bool hasControl() const { return mbControl; }
    bool caseSensitive() const { return meCaseSensitivity == NodeInfo::eCaseSensitive; }
    QString caseName(QString const& name) const;
    QString const& snapshotDirectory() const { return msSnapshotDirectory; }
    QString const& statePath() const { return msStatePath; }
    FileHandle const& rootHandle() const { return moRootHandle; }
    // The store's event object; the version code sends through it.
    Event* event() const { return mpoEvent.get(); }
    bool stopping() const { return mbStop.load(); }
    // Set when the store was opened after a stop that was not clean: its
    // sink must not take its state for whole. The mark stays on the store's
    // files, even across clean closes, until the sink has taken it
    // (uncleanStopTaken), so that opening and closing the store first (the
    // manager's start-up scan) does not lose it.
    bool stoppedUncleanly() const { return mbUncleanStop.load(); }
    void uncleanStopTaken() { mbUncleanStop.store(false); }
    // The store lost changes it had taken (its files could not be written):
    // it stays marked as not stopped cleanly, so that the next open asks for
    // a resynchronisation.
    void markUnclean();
    // Node records that could not be allocated since the store was opened
    // (the node file could not grow): a change the store was asked to take
    // and did not.
    std::uint64_t nodeFailures() const { return mulNodeFailures.load(); }
    // Writes out the node records and node pointers still held in memory
    // (a store over its node files alone has only node records to write)
    // and queues the file events that wait (see Event); false when they
    // could not be written, or the directory index could not write its
    // changes.
    bool flush();
    // Queues the file events that wait, and any deduplication of the
    // versions they announce that waits.
    void commitEvents();
    bool indexSnapshots() const { return mbIndexSnapshots; }
    bool dedupSnapshots() const { return mbDedupSnapshots; }
    bool dedupVersions() const { return mbDedupVersions; }
    std::uint32_t optionWord() const { return muiOptionWord; }
    bool upgraded() const { return mbUpgraded; }
    void setOptions(StreamS const& stream);
    void addObjectCount(bool noCount, std::uint32_t type);
    void removeObjectCount(bool noCount, std::uint32_t type);

    // Writes the state of a stopping store to a new state file and hands it
    // back, positioned after the store's records, for the caller's records;
    // empty on failure. Nothing replaces the old state file until
    // commitState. The retired versions written stay held until then: when
    // the save or the commit fails they are announced at once.
    std::shared_ptr<Quarn::PagedList> saveState();
    // Closes the list saveState gave, syncs it and puts it in place of the
    // state file. On failure the retired versions saveState took are
    // announced.
    bool commitState(std::shared_ptr<Quarn::PagedList>& state);
    // The state file of the last clean stop, positioned after the store's
    // records; empty when there is none or it cannot be read. The file stays
    // until releaseState.
    std::shared_ptr<Quarn::PagedList> loadState();
    // The caller has its records back: closes the list and removes the file.
    bool releaseState(std::shared_ptr<Quarn::PagedList>& state);
    bool deleteSnapshotById(QString& reason, std::uint32_t instance);

    // ---- Nodes
    // A store outside the registry over the node files of a directory (made
    // there when create), for tools and tests of the node layer; the stream
    // store is the one given to initialize. Empty when the files cannot be
    // had.
    static Pointer openNodes(std::uint64_t storeId, QString const& directory, NodeInfo::CaseSensitivityE sensitivity,
                             std::uint32_t instance, bool create);
    bool createNodeFiles();
    bool openNodeFiles();
    void closeNodeFiles();
    QString const& storeDirectory() const { return msDirectory; }
    NodeInfo::CaseSensitivityE caseSensitivity() const { return meCaseSensitivity; }
    Streams* streams() const { return mpoStreams.get(); }
    NodePointer& nodePointer() { return moNodePointer; }
    std::uint64_t rootId() const { return moNodePointer.rootId(); }
    std::uint32_t currentInstance() const { return muiCurrentInstance.load(); }
    void setCurrentInstance(std::uint32_t instance) { muiCurrentInstance.store(instance); }
    std::uint64_t dirtyFileCount() const { return mulDirtyFileCount.load(); }
    void addDirtyFile() { mulDirtyFileCount.fetch_add(1); }

    std::shared_ptr<FileNode> passiveHandle(std::uint64_t node, ExistenceE existence);
    std::shared_ptr<FileNode> passiveHandle(std::uint64_t fileId, std::uint32_t instance, ExistenceE existence);
    std::shared_ptr<FileNode> passiveHandle(FileHandle const& handle);
    // The node a reader sees of the file: instance 0 is the live tree (the
    // file's newest node), any other a snapshot instance; empty when none.
    std::shared_ptr<FileNode> readerNode(std::uint64_t fileId, std::uint32_t instance);
    std::uint64_t fileNode(std::uint64_t fileId, std::uint32_t instance);
    // A new zero-filled record, pinned, with its number, the current instance
    // and next link 2. Nothing of it is on disk: its caller writes it whole,
    // with its first extension, before anything names it (or frees it).
    char* newNode();
    // The pinned record and its extension data; null when the block is not
    // the record asked for.
    char* getNode(std::uint64_t node, bool acceptMaskedId, Quarn::Buffer& extension);
    // May a change of a node record wait in memory for the stream store's
    // next checkpoint instead of forcing one before it is written? With
    // eAheadOfUsers it is written at once, without one, when every stream it
    // names is on disk already and only its user there is missing (a copy of
    // a record): a kill before the checkpoint leaves the stream with fewer
    // users than records, which the open after it raises (reclaimLeaks).
    enum HoldE { eWriteNow = 0, eMayHold = 1, eAheadOfUsers = 2 };
    using StreamUsers = QList<std::shared_ptr<StreamHandle>>;
    // Writes the packed node info into the record's extension tree. With
    // eMayHold a record whose new tree needs a checkpoint first is held (see
    // changeExtension); dropped (when given) lists streams that lose a user
    // once the record stopped naming them, and is emptied.
    bool updateNodeInfo(char* record, NodeInfo const& info, HoldE hold = eWriteNow,
                        StreamUsers* dropped = nullptr);
    // Writes the record's fields (the bytes before its extension), which is
    // the whole change: the extension changes only through updateNodeInfo and
    // the other changes of its tree, which write it. A held one goes whole
    // once its checkpoint is done; before that, its fields go beside the
    // extension the disk has.
    bool updateBlock(char* record);
    // Writes every held record, after a checkpoint when one of them still
    // waits for it; false when one could not be written.
    bool writeHeldRecords();
    // Node records held in memory for a checkpoint.
    std::size_t heldRecords();
    void releaseFileNode(char* record, bool keep);
    std::shared_ptr<FileNode> takeCopy(char* record, NodeInfo const& info);
    std::shared_ptr<FileNode> restoreFileNode(std::uint64_t node);

    FileHandle fileHandle(std::uint64_t id, std::uint32_t instance, std::uint32_t kind);
    std::uint32_t mungeFh(FileHandle& handle, FileHandle const& snapshot);
    static QString traceHandleType(FileHandle const& handle);

    // What a file node asks of the rest of the store.
    void askDedupLater(std::uint64_t streamId);
    bool dedupExists(std::uint64_t length, std::uint32_t kind, unsigned char const* digest);
    bool dedupStream(Quarn::ChildManager& thread, std::uint64_t streamId, Quarn::Buffer& buffer);

    // ---- Active handles, versions and retirement
    // (activehandle.cpp, storeversions.cpp). All of it belongs to the thread
    // that applies changes to the store (the sink's store thread): the
    // active-handle cache, the restored versions, the retire list and retired
    // set, the time stamp and the ping fields have no lock. Releases and
    // version deduplication come from other threads and go through passive
    // handles only.
    enum VersionE { DoNotVersion = 0, Version = 1 };
    enum DedupE { DoNotDedup = 0, Dedup = 1 };
    enum RemoveE { DoNotForceRemove = 0, ForceRemove = 1 };

    static constexpr std::uint32_t RETIRE_DELAY = 5;
    static constexpr std::uint32_t CLOCK_JUMP = 120;
    static constexpr std::uint64_t PING_RETRY_MS = 5000;
    // A ping handed out and not answered within this long is taken as lost.
    static constexpr std::uint64_t PING_ANSWER_MS = 10000;

    // One version waiting on the retire list for the source's clock to pass
    // its expiry. Keyed by (directory, name); the name is folded the way the
    // store compares names. No node for a DoNotVersion retirement.
    struct RetiredVersion {
        std::uint64_t mulDirectory = 0;
        QString msName;
        std::uint32_t muiHash = 0;
        Event::Version moEvent;
        std::shared_ptr<FileNode> mpoNode;
        std::uint32_t muiExpire = 0;

        static std::uint32_t hashOf(std::uint64_t directory, QString const& name);
        // The retired-list record of the state file: name, node number (0
        // without node), expiry, the event. Releases the node reference once
        // the record is written.
        bool save(AlignedPackBuffer& buffer);
        void trace(TraceLevelE level) const;
    };
    using RetiredList = std::list<std::shared_ptr<RetiredVersion>>;

    std::shared_ptr<ActiveHandle> activeHandle(std::uint64_t fileId, ExistenceE existence);
    // The restoring form: the handle on that node with its saved pending
    // version, if any.
    std::shared_ptr<ActiveHandle> activeHandle(std::uint64_t fileId, std::uint64_t node);
    std::shared_ptr<ActiveHandle> openActiveHandle(DirKey const& key, ExistenceE existence);
    // Opens the entry and, for mode 0 or 1 (clear) or 2 (set), brings its
    // live-only state in line; mode -1 leaves it.
    std::shared_ptr<ActiveHandle> activeHandle(int mode, DirKey& key, ExistenceE existence);
    // Makes a new node and its entry in the key's directory (or the root's
    // node when the key names the root); mode 2 makes it live-only.
    std::shared_ptr<ActiveHandle> activeHandle(int mode, DirKey& key, QStringList const& path, std::uint32_t time,
                                               NodeInfo const& info);
    void releaseActiveHandle(std::uint64_t fileId);
    bool unlinkFileId(std::uint64_t fileId, std::uint32_t linkId, bool liveOnly, bool retire);
    std::shared_ptr<ActiveStream> activeStream(std::uint64_t streamId);
    bool restoreVersion(std::uint32_t format, AlignedUnpackBuffer& buffer);
    void clearRestoredVersions();

    // Directory changes through active handles.
    bool insert(int operationType, ActiveHandle& directory, DirKey& key, QString const& name);
    bool insertInParent(int operationType, DirKey const& parentKey, DirKey& key, QString const& name);
    bool remove(DirKey& key, RemoveE force);
    bool removeEntry(DirKey& key);
    bool liveOnly(DirKey& key);
    bool setParent(ActiveHandle& directory, std::uint64_t parentId);
    std::uint64_t parentId(ActiveHandle& directory);
    bool emptyDirectory(DirKey const& key);
    // The key of a name, filled from the directory index; false when the
    // name has no entry.
    bool findKey(DirKey& key);

    std::uint32_t timeStamp() const { return muiTimeStamp; }
    void timeStamp(std::uint32_t time);
    // Sets the clock back to a time it showed before: what was taken since
    // is not kept and comes again with its own times.
    void rewindClock(std::uint32_t time);
    bool retirePingDue();
    void retirePing(std::uint32_t time);
    void retirePingFailed();
    std::uint64_t nextPing() const { return mulNextPing; }

    // One operation a sink applies, for as long as it lives: the objects the
    // store creates, writes or truncates on its behalf take the operation's
    // own source time (its record's), not the clock. The clock only moves
    // forward, and a ping or a resynchronisation's start moves it to the
    // source's present time, past the times of the operations a late
    // delivery still holds; retirement and snapshots go on by the clock.
    // A time of 0, or no operation, leaves the clock's time. Scopes nest;
    // a null store is allowed. On the thread that changes the store.
    class Applying {
    public:
        Applying(Store* store, std::uint32_t time);
        ~Applying();
        Applying(Applying const&) = delete;
        Applying& operator=(Applying const&) = delete;

    private:
        Store* mpoStore;
        std::uint32_t muiOuter;
    };
    // The source time a change made now records: the applied operation's,
    // else the clock's.
    std::uint32_t changeTime() const { return muiOperationTime != 0 ? muiOperationTime : muiTimeStamp; }
    void retiredVersion(Event::Version& event, std::shared_ptr<FileNode> const& node, VersionE version);
    void retiredWeakVersion(Event::Version& event, std::shared_ptr<FileNode> const& node);
    bool previousFileNode(Event::Version& event);
    void updateFileId(std::uint64_t parent, std::uint64_t fileId, std::uint32_t flag,
                      std::shared_ptr<FileNode> const& oldNode, std::shared_ptr<FileNode> const& newNode);
    bool releaseFileNode(std::uint64_t node, VersionE version);
    bool dedupVersion(Quarn::ChildManager& thread, std::uint64_t node, Quarn::Buffer& buffer);
    void traceRetired() const;
    RetiredList const& retireList() const { return mtRetireList; }

    // Set while a resynchronisation runs; versions are then announced at
    // once.
    void setResync(bool resync) { mbResync = resync; }
    bool resync() const { return mbResync; }

    // What the state file keeps of the above. Saving: the clock, the open
    // handles in cache order, then takeRetired() (which empties the list and
    // set; an entry that cannot be written is handed to announceRetired).
    // Loading: restoreTimeStamp, restoreVersion per handle record, and
    // restoreRetired per retired record.
    void setNoParking(bool noParking) { mbNoParking = noParking; }
    void restoreTimeStamp(std::uint32_t time) { muiTimeStamp = time; }
    QList<std::shared_ptr<ActiveHandle>> activeHandles() const;
    RetiredList takeRetired();
    void announceRetired(RetiredVersion& retired);
    // One retired-list record: false when it cannot be read or its node
    // cannot be restored; a record without node is skipped (true).
    bool restoreRetired(std::uint32_t format, AlignedUnpackBuffer& buffer);

    // What versions use of the store's files. Store::create and Store::open
    // set them to the store's own event object, option flags, directory
    // index, current snapshot file, dedup file and control-block counts
    // (type, +1 or -1); a store over its node files alone (openNodes) is
    // given them by its user. Empty ones are skipped.
    void setEventSender(std::shared_ptr<Event> const& sender) { mpoEvent = sender; }
    void setVersionOptions(bool indexSnapshots, bool dedupSnapshots, bool dedupVersions);
    void setDirectoryIndex(Quarn::BPlusTree* index) { mpoDirectoryIndex = index; }
    Quarn::BPlusTree* directoryIndex() const { return mpoDirectoryIndex; }
    void setSnapshotFiles(SnapshotFile* current, DedupFile* dedup);
    void setEntryCounter(std::function<void(std::uint32_t, int)> counter) { mtEntryCounter = std::move(counter); }

    // Namespace and by-path operations (storenamespace.cpp, storepaths.cpp).
    // A path is a list of names from the store's root (the empty list is the
    // root); names compare the way the store compares them. Like the other
    // changes of the live tree they run on the thread that applies the
    // store's changes, and take no lock of their own.
    enum BuildE { DoNotBuildPath = 0, BuildPath = 1 };
    using KeyPointer = std::shared_ptr<DirKey>;
    using SinkHandlePointer = boost::shared_ptr<SinkHandle>;

    // Who makes a change and the versioning rules that apply to it.
    struct VersioningS {
        QString msUser;
        QString msProcess;
        std::uint32_t muiRuleSet = 0;
        QList<std::uint32_t> mtRules;
    };

    // The root directory's key.
    KeyPointer rootKey() const;
    // The key of the path's last element, empty when not found; parent (when
    // given) receives the key of the directory that holds or would hold it.
    // BuildPath creates missing intermediate directories.
    KeyPointer locate(KeyPointer* parent, QStringList const& path, BuildE build);
    // 0 when not found. Instance 0 is the live tree.
    std::uint64_t pathFileId(QStringList const& path, std::uint32_t instance);
    std::uint32_t pathType(QStringList const& path, std::uint32_t instance);
    bool makeDirectory(QStringList const& path);
    bool link(int operationType, DirKey const& source, QStringList const& destination);
    bool link(int operationType, SinkHandle* handle, QStringList const& destination);
    bool unlink(SinkHandle* handle);
    bool rename(int operationType, SinkHandle* handle, QStringList const& destination, std::uint32_t ruleSet,
                QList<std::uint32_t> const& rules, Quarn::NotToBackup const* neverProtect);
    // Moves one entry from source to destination (an entry there is
    // replaced); the source keeps its entry when the move fails.
    bool rename(int operationType, ActiveHandle& handle, QString const& name, DirKey& source, DirKey& destination);
    // Brings the entries of a moved directory tree in line with the
    // never-protect list.
    void checkOperations(Quarn::NotToBackup const& neverProtect, ActiveHandle& directory, QStringList const& path);
    void raiseNameEvent(ActiveHandle& handle, QStringList const& path, std::uint32_t link, bool liveOnlyNow,
                        bool liveOnlyBefore);

    SinkHandlePointer openSinkHandle(int operationType, QStringList const& path, QString const& stream,
                                     VersioningS const& versioning, DedupE dedup);
    SinkHandlePointer openOverwrite(int operationType, QStringList const& path, VersioningS const& versioning,
                                    DedupE dedup);
    SinkHandlePointer createSinkStream(int operationType, QStringList const& path, QString const& stream,
                                       VersioningS const& versioning, DedupE dedup);
    SinkHandlePointer createStream(int operationType, QStringList const& path, QString const& stream,
                                   NodeInfo const& info, std::uint32_t type, Quarn::Extent const& security,
                                   VersioningS const& versioning, DedupE dedup);
    bool createObject(int operationType, QStringList const& path, NodeInfo const& info, std::uint32_t type);
    std::shared_ptr<ActiveHandle> openFileRestore(int operationType, std::uint32_t time, QStringList const& path,
                                                  NodeInfo const& info, std::uint32_t type,
                                                  VersioningS const& versioning);
    std::shared_ptr<ActiveHandle> openFileWrite(std::uint32_t& link, int operationType, QStringList const& path,
                                                VersioningS const& versioning);
    // True also when the path does not exist (nothing is written); missing,
    // when given, then says so, so that the caller can have the path
    // synchronised again.
    bool writePath(int operationType, QStringList const& path, QString const& stream, std::uint64_t offset,
                   void const* data, unsigned length, bool withinLength, VersioningS const& versioning,
                   DedupE dedup, bool* missing = nullptr);
    bool setStreamPath(std::uint32_t time, QStringList const& path, QString const& stream, void const* data,
                       unsigned length, std::uint32_t ruleSet, QList<std::uint32_t> const& rules, DedupE dedup);
    // As writePath for a path that does not exist.
    bool truncatePath(int operationType, std::uint32_t time, QStringList const& path, QString const& stream,
                      std::uint64_t size, std::uint32_t options, bool flag, VersioningS const& versioning,
                      DedupE dedup, bool* missing = nullptr);
    bool deletePath(QStringList const& path);
    bool unlinkPath(QStringList const& path, QString const& stream, QString const& user, QString const& process,
                    DedupE dedup);
    bool linkPath(int operationType, QStringList const& source, QStringList const& destination);
    bool linkPathHandle(QStringList const& source, QStringList const& destination, VersioningS const& versioning,
                        DedupE dedup);
    bool renamePath(QStringList const& source, QStringList const& destination, VersioningS const& versioning,
                    DedupE dedup);
    bool setEa(SinkHandle* handle, void const* data, unsigned length);
    bool setReparse(SinkHandle* handle, void const* data, unsigned length);
    // Pass a sink handle's request on: false without handle, true without
    // effect for a handle that is not an open file of the store.
    bool write(SinkHandle* handle, std::uint64_t offset, void const* data, unsigned length, bool withinLength);
    bool security(SinkHandle* handle, void const* data, unsigned length);
    bool truncate(SinkHandle* handle, std::uint64_t size, std::uint32_t options, bool flag);
    bool dirty(SinkHandle* handle);
    bool attributes(SinkHandle* handle, bool setAttributes, std::uint32_t attributes, bool setCreated,
                    std::uint32_t created, bool setModified, std::uint32_t modified);
    bool zeroData(SinkHandle* handle, std::uint64_t start, std::uint64_t end);
    // ---- Streams of a sink handle (storesinkstreams.cpp)
    // The file's extended attributes as the "Ea" stream holds them; empty
    // when it has none or the handle is not an open file of the store. A
    // missing stream is not made.
    Quarn::Buffer readEas(SinkHandle* handle);
    // Renames the handle's open stream: false without handle, true without
    // effect for a handle that is not an open file of the store.
    bool renameStream(SinkHandle* handle, QString const& newName);

    // Reads into the free room of buffer from offset and sets "EOF" in the
    // reply; an NFSv4 status.
    std::uint32_t read(Quarn::XmlList& reply, Quarn::Extent& buffer, StreamHandle& stream, std::uint64_t offset);
    // The file-information record (52 bytes): u32 1, u32 0, u64 file id,
    // then the file node's part.
    bool fileInfo(QByteArray& record, QStringList const& path, std::uint32_t instance);

    // ---- Snapshots (storesnapshots.cpp)
    // Instances number the store's snapshots from 1; the snapshot list holds
    // one SnapshotFile per snapshot still kept, in ascending instance order,
    // the last being the current one (open for appending the versions that
    // stop being current). moSnapshotLock guards the list and mpoSnapshot;
    // it is taken before the block-file lock, never inside it. A store of id
    // 0 has no snapshots: its snapshot calls do nothing.
    bool snapshot(std::uint8_t needResync, bool indexed, std::uint32_t policy, std::uint32_t opId,
                  std::uint32_t ruleSet, QList<std::uint32_t> const& ruleIds, QString const& label);
    bool userSnapshot(std::uint32_t needResync, std::uint32_t ruleSet, QString const& label);
    void resyncSnapshot(std::uint32_t ruleSet, QString const& label);
    // The instance of the new validation snapshot; 0 when none was taken.
    std::uint32_t validateSnapshot();
    void deleteValidateSnapshot();
    // A user's delete: false with the reason when refused.
    bool requestDeleteSnapshot(QString& reason, std::uint32_t instance);
    // The metadata store's instruction to retire a snapshot.
    bool deleteSnapshot(std::uint32_t instance);
    bool updateSnapshot(std::uint32_t instance, std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet,
                        std::uint8_t indexed, QString const& label);
    // The deduplication thread's jobs; false when the job must be retried.
    bool freeSnapshot(std::uint32_t instance);
    bool dedupSnapshot(Quarn::ChildManager& thread, std::uint32_t instance, Quarn::Buffer& buffer);
    void snapshotAnalyzed(std::uint32_t instance, std::uint64_t logicalSize, std::uint64_t directoryCount,
                          std::uint64_t fileCount);
    bool isSnapshotAnalyzed(std::uint64_t& logicalSize, std::uint64_t& directoryCount, std::uint64_t& fileCount,
                            std::uint32_t instance) const;
    // True also when the instance is not in the list.
    bool isSnapshotRetiring(std::uint32_t instance) const;
    QList<std::uint32_t> snapshotInstances() const;
    std::shared_ptr<SnapshotFile> snapshotFile(std::uint32_t instance) const;

    // ---- Directory reading, listing and statistics
    // (storereading.cpp, storestatistics.cpp). The reader's operations answer
    // NFSv4 status numbers; the live forms belong to the store's sink thread,
    // the snapshot forms read frozen file nodes through passive handles.
    enum NfsStatusE : std::uint32_t {
        eNfsOk = 0,
        eNfsNotDir = 20,
        eNfsStale = 70,
        eNfsBadHandle = 10001,
        eNfsBadCookie = 10003,
        eNfsServerFault = 10006,
        eNfsFhExpired = 10014,
        eNfsBadXdr = 10036
    };
    // Each listing record is packed alone in a packer of this capacity.
    static constexpr unsigned LISTING_RECORD_CAPACITY = 1024;

    // The file id of the name in that instance of the directory; 0 when not
    // found or the instance is 0 or above the current one.
    std::uint64_t findName(std::uint64_t directoryId, std::uint32_t instance, QString const& name);
    // The same for a reader, for whom instance 0 is the live tree: the
    // directory's newest node is scanned, the index is not used.
    std::uint64_t readerFindName(std::uint64_t directoryId, std::uint32_t instance, QString const& name);
    // The live form: the key names the directory and the folded name; on a
    // match its file id, link id, live-only bit, type and position are set.
    bool findName(DirKey& key);
    // The file id reached from the root by findName at each step of the path
    // in a snapshot instance; 0 when a step fails.
    std::uint64_t pathFileIdInSnapshot(QStringList const& path, std::uint32_t instance);
    bool lookup(FileHandle& out, FileHandle const& directory, QString const& name);
    std::uint32_t lookupParent(FileHandle& out, FileHandle const& handle);
    std::uint32_t objectName(QString& name, FileHandle const& snapshot, FileHandle const& directory,
                             FileHandle const& object);
    // One step up: finds the object (with its link) in the directory and
    // moves directory, object and link to the directory's parent entry.
    std::uint32_t objectName(QString& name, std::uint64_t& directory, std::uint64_t& object, std::uint32_t& link,
                             std::uint32_t instance);
    std::uint32_t directoryPath(QString& path, FileHandle const& snapshot, FileHandle const& directory);
    // Appends listing records at the buffer's cursor, as many as fit in its
    // room and the count (0: no limit), then cuts the buffer to what it holds.
    // Record: u64 cookie of the next entry, u32 type, the name as text, with
    // handles the entry's passive handle as a 32-byte blob (u32 length, the
    // bytes at the next multiple of 8), with metadata the entry's RepMetadata,
    // then zeros to a multiple of 8.
    std::uint32_t readDir(Quarn::XmlList& reply, Quarn::Buffer& buffer, FileHandle const& directory,
                          std::uint64_t cookie, std::uint32_t count, bool withMetadata, bool withHandles);
    std::uint32_t dirRead(bool& end, Quarn::Buffer& buffer, FileNode& directory, std::uint64_t directoryId,
                          std::uint32_t instance, std::uint64_t cookie, std::uint32_t count, bool withMetadata,
                          bool withHandles);
    std::uint32_t metadata(AlignedPackBuffer& packer, FileHandle const& handle, std::uint32_t selector,
                           bool addSource);
    // One scan record per named entry (live-only ones too): u32 type, u32
    // link id, u64 file id, the UTF-16LE name and a zero unit. The path form
    // answers the scanned directory's file id, 0 on failure.
    std::uint64_t dirscan(std::uint64_t& counter, Quarn::PagedList& list, QStringList const& path,
                          std::uint32_t instance);
    bool dirscan(std::uint64_t& counter, Quarn::PagedList& list, ActiveHandle& directory);
    bool dirscan(std::uint64_t& counter, Quarn::PagedList& list, FileNode& directory, std::uint64_t directoryId,
                 std::uint32_t instance);
    // True when the live tree holds no named entry.
    bool isEmpty();
    // Deletes every entry below the directory, depth first.
    bool discardDirectory(ActiveHandle& directory);
    // Live: every page readable, every entry valid and matched by its key.
    bool validDirectory(ActiveHandle& directory);
    bool validDirectory(FileNode& directory, std::uint64_t directoryId, std::uint32_t instance);

    // The figures the three statistics forms report.
    struct FiguresS {
        std::uint64_t mulStoreId = 0;
        std::uint32_t muiReplayId = 0;
        bool mbActive = false;
        bool mbMarkedForDeletion = false;
        std::uint64_t mulDirectories = 0;
        std::uint64_t mulFiles = 0;
        std::uint64_t mulDirtyFiles = 0;
        std::uint32_t muiOpenFiles = 0;
        std::uint64_t mulDirectoryHits = 0;
        std::uint64_t mulDirectoryMisses = 0;
        std::uint32_t muiDirectorySize = 0;
        std::uint64_t mulTotalNodeData = 0;
        std::uint64_t mulUsedNodeData = 0;
        std::uint64_t mulNodeHits = 0;
        std::uint64_t mulNodeMisses = 0;
        std::uint32_t muiNodeSize = 0;
        std::uint64_t mulPointerHits = 0;
        std::uint64_t mulPointerMisses = 0;
        std::uint32_t muiPointerSize = 0;
    };
    FiguresS figures();
    // The HTML rows of the statistics page.
    void statistics(QStringList& html);
    // The binary statistics reply's store item.
    void statistics(Quarn::XmlList& list);
    // The repository statistics records: one "Instance", then one "Snapshot"
    // per listed snapshot whose source time lies in from..to (both 0: any).
    void statistics(QList<QPair<QString, Quarn::XmlList>>& items, std::uint32_t from, std::uint32_t to);

private:
    friend void intrusive_ptr_add_ref(Store* store);
    friend void intrusive_ptr_release(Store* store);

    explicit Store(std::uint64_t storeId);
    ~Store();

    static std::mutex moHashLock;
    static QHash<std::uint64_t, Store*> mtRegistry;
    static boost::shared_ptr<Streams> mpoStreams;
    static boost::shared_ptr<EventChannel> mpoEventChannel;

    std::mutex moReferenceLock;
    unsigned muiReferences;
    std::uint64_t const muiStoreId;
    Quarn::MachineName moSourceMachine;
    QString msName;
    bool mbOpen;

    // ---- Registry
    // Under the hash lock: takes the store out of the registry and destroys
    // it, unless an open took a new reference meanwhile.
    static void removeStore(Store* store);
    bool decrementReference();
    // The last reference went: raises the delete-store event when due.
    void closed();
    bool markedForDeletionLocked() const;

    // ---- Files and state
    static ConfigurationS mtConfiguration;
    static Quarn::RawFile::Mode filesMode();

    bool createFiles(StreamS const& stream, bool caseSensitive);
    bool openFiles();
    // Points the version code at the store's own files.
    void attachFiles();
    bool createRoot();
    bool openRoot();
    // Under the block-file lock.
    bool writeControlLocked();
    bool writeControl();
    void changeCount(bool noCount, std::uint32_t type, bool add);
    // Counts the directories and files of the live tree into the control
    // block, first bringing the directory index in step with each page
    // walked; false when the tree could not be walked whole.
    bool recountObjects();
    // Gives a file that has no Data stream an empty one.
    void giveDataStream(std::uint64_t fileId);
    // After an unclean stop, before the recount: removes the keys of the
    // directory index whose entry the directory's pages lost.
    void dropKeysWithoutEntries();
    void makeEvent();
    bool loadSnapshots();
    std::uint32_t nextSnapshotInstance() const;

    QString msSnapshotDirectory;
    QString msStatePath;
    bool mbControl;
    ControlS moControl;
    // The object counts changed since the control block was last written
    // (block-file lock).
    bool mbCountsWaiting = false;
    bool mbUpgraded;
    std::atomic<bool> mbUncleanStop;
    std::atomic<std::uint64_t> mulNodeFailures{0};
    bool mbStateLoaded;
    std::atomic<bool> mbStop;
    std::uint32_t muiTimeStamp;
    std::uint32_t muiOptionWord;
    bool mbIndexSnapshots;
    bool mbDedupSnapshots;
    bool mbDedupVersions;
    // The versions announced whose deduplication is not yet queued: those
    // that expire together outside an entry go as one batch (one sync).
    // moDedupLock guards the list.
    std::mutex moDedupLock;
    QList<std::uint64_t> mtDedupPending;
    // Set while expireRetired gathers such a batch (the sink's thread).
    bool mbBatchingExpiry = false;
    Quarn::BPlusTree moDirectoryIndex;
    bool mbIndexOpen;
    // The changes of a store's directory index wait in one batch of the
    // index's journal, and so share its syncs, until the sink's next durable
    // point (flush), a freeze or close, or until INDEX_BATCH_CHANGES of them
    // wait. A kill before then leaves the index behind the pages, which the
    // open after an unclean stop puts back in step (recountObjects), and so
    // does one after they could not be written; a freeze marks the store
    // clean, so it writes them first. Held and written by the
    // thread that changes the store; a store without id (which that open does
    // not repair) writes each change at once.
    static constexpr unsigned INDEX_BATCH_CHANGES = 4096;
    void holdIndexChanges();
    bool writeIndexChanges();
    void indexNotWritten();
    std::shared_ptr<Quarn::BlocksJournal> mpoHeldIndexJournal;
    unsigned muiHeldIndexChanges = 0;
    FileHandle moRootHandle;
    std::shared_ptr<Event> mpoEvent;
    std::shared_ptr<SnapshotFile> mpoSnapshot;
    QList<std::shared_ptr<SnapshotFile>> mtSnapshots;
    std::unique_ptr<DedupFile> mpoDedup;

    // The state file's handle and retired records. saveActiveHandles writes
    // the handle count and one record per open active handle; saveRetired
    // empties the retire list into the state (null when an earlier record
    // failed) and keeps the entries in mtSavedRetired until the state is
    // committed; announceSaved announces and drops them.
    bool saveActiveHandles(Quarn::PagedList& state);
    bool saveRetired(Quarn::PagedList* state);
    void announceSaved();
    RetiredList mtSavedRetired;

    // Nodes.
    // Changes a record's extension tree in the stream store's crash order
    // (block-file lock held): counts on disk before the record names them,
    // releases after the record stopped naming them. named lists the streams
    // the changed record names; fresh ones reach the disk before it.
    //
    // With eWriteNow the record is written at once, after the checkpoint it
    // needs. With eMayHold a record that needs one (its tree gained blocks,
    // it names a fresh stream, or an earlier change of it still waits) is
    // held instead: see HeldS. With eAheadOfUsers one whose fresh streams
    // only gained users is written at once, without that checkpoint. dropped
    // lists streams that lose a user once the record is written (leaked when
    // it cannot be); it is emptied.
    bool changeExtension(char* record, bool (*change)(StreamInfo&, void*), void* argument,
                         QList<std::uint64_t> const& named = {}, HoldE hold = eWriteNow,
                         StreamUsers* dropped = nullptr);

    // A node record changed in memory and not yet written, because what its
    // new tree names reaches the disk only with the stream store's
    // checkpoint after number mulAfter. The hold pins the record in the
    // node file's cache, so it outlives its file node and readers see the
    // new form; the disk keeps the old one (mqDisk, its extension as last
    // written). Writes of the record meanwhile put its fields on disk beside
    // that old extension. What its changes released and the stream users
    // they dropped wait for the write (a failed one leaks them). All of it
    // under the block-file lock.
    struct HeldS {
        char* mpcRecord = nullptr;
        std::uint64_t mulAfter = 0;
        StreamInfo::PendingS mtPending;
        unsigned muiChanges = 0;
        StreamUsers mtDropped;
        QByteArray mqDisk;
    };
    using HeldMap = std::unordered_map<std::uint64_t, HeldS>;
    // Ends a hold whose record was written (or could not be), and unpins it.
    void endHoldLocked(HeldMap::iterator held, bool written);
    // writeHeldRecords with the lock held. closing: a record that cannot be
    // written gets back the extension on disk and is let go.
    bool writeHeldLocked(bool closing);
    std::shared_ptr<FileNode> cachedFileNode(std::uint64_t node, ExistenceE existence, bool locked);

    QString msDirectory;
    NodeInfo::CaseSensitivityE meCaseSensitivity;
    std::atomic<std::uint32_t> muiCurrentInstance;
    std::atomic<std::uint64_t> mulDirtyFileCount;
    std::mutex moFilesLock;
    std::mutex moPassiveLock;
    Quarn::Blocks moFiles;
    NodePointer moNodePointer;
    StreamInfo::Context mtExtension;
    std::unordered_map<std::uint64_t, std::weak_ptr<FileNode>> mtFileNodes;
    HeldMap mtHeld;
    bool mbNodesOpen;

    // Active handles, versions and retirement.
    friend class StoreDirectories;
    struct RetiredKey {
        std::uint64_t mulDirectory;
        QString msName;
        std::uint32_t muiHash;
        bool operator==(RetiredKey const& other) const
        {
            return mulDirectory == other.mulDirectory && msName == other.msName;
        }
        friend size_t qHash(RetiredKey const& key, size_t seed = 0) noexcept { return key.muiHash ^ seed; }
    };
    QString foldName(QString const& name) const;
    // Lets go of the retired versions' nodes; before the node files close.
    void dropVersions();
    void expireRetired();
    void announce(Event::Version const& event, std::shared_ptr<FileNode> const& node, bool resync);
    // Queues the deduplication of the versions announced so far.
    void sendPendingDedup();
    void addRetired(Event::Version const& event, std::shared_ptr<FileNode> const& node, VersionE version);
    void schedulePing();
    void countEntry(std::uint32_t type, int change);
    void recordExpired(std::uint64_t fileId, std::uint32_t instance);

    // The clock, the option flags and the event object are the store's own
    // (above); the pointers below are set by attachFiles or the user of a
    // store over its node files, and own nothing.
    std::unordered_map<std::uint64_t, std::weak_ptr<ActiveHandle>> mtActiveHandles;
    QHash<std::uint64_t, Event::Version> mtRestoredVersions;
    RetiredList mtRetireList;
    QHash<RetiredKey, std::shared_ptr<RetiredVersion>> mtRetiredSet;
    // Read and set by the collector's thread too (retirePingDue).
    std::atomic<std::uint64_t> mulNextPing{0};
    std::atomic<bool> mbPingInProgress{false};
    std::atomic<std::uint64_t> mulPingSent{0};
    // The time of the operation being applied (Applying), 0 when none.
    std::uint32_t muiOperationTime = 0;
    bool mbNoParking = false;
    bool mbResync = false;
    Quarn::BPlusTree* mpoDirectoryIndex = nullptr;
    // The room of the directories' pages as the inserts last saw it
    // (DirectoryRoom); forgotten for a directory whose pages change
    // elsewhere, and whole when the index is attached or closed.
    DirectoryRoom moDirectoryRoom;
    SnapshotFile* mpoCurrentSnapshot = nullptr;
    DedupFile* mpoDedupFile = nullptr;
    std::function<void(std::uint32_t, int)> mtEntryCounter;

    // Namespace and by-path operations.
    // Walks one page of a directory whose path changed; false ends the walk
    // of that directory. Subdirectories still to be walked are appended to
    // pending, so that deep trees never deepen the stack.
    bool checkOperationsPage(Quarn::NotToBackup const& neverProtect,
                             Quarn::NotToBackup::Expressions const& expressions, ActiveHandle& directory,
                             ActiveStream& stream, char* page, std::uint64_t position, QStringList const& path,
                             QList<QPair<std::uint64_t, QStringList>>& pending);
    bool setNamedStream(SinkHandle* handle, QString const& name, void const* data, unsigned length);

    // Snapshots.
    // Starts the next instance and its snapshot file of `type` (a
    // SnapshotFile::TypeE); the new file, null when it could not be made.
    std::shared_ptr<SnapshotFile> newInstance(std::uint32_t type);
    // Under moSnapshotLock: the index of the instance in the list, -1 when
    // absent; earlierOnly skips the current snapshot.
    int findSnapshotLocked(std::uint32_t instance, bool earlierOnly) const;
    void queueDeleteLocked(SnapshotFile& file);
    mutable std::mutex moSnapshotLock;

    // Directory reading, listing and statistics.
    // A snapshot handle of this store for the live tree (instance 0) or an
    // instance up to the current one, and file-id handles of this store.
    bool handleArguments(FileHandle const& snapshot, std::initializer_list<FileHandle const*> handles) const;
    // The key of a path's last element through the directory index; the
    // root's key for an empty path.
    bool findPathKey(DirKey& key, QStringList const& path);
    QByteArray snapshotHandleBytes();
};

void intrusive_ptr_add_ref(Store* store);
void intrusive_ptr_release(Store* store);

#endif
