#ifndef REPLICATION_REPOSITORY_STORE_H
#define REPLICATION_REPOSITORY_STORE_H

#include "replication/repository/event.h"
#include "replication/repository/info.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/nodepointer.h"

#include "replication/common/filehandle.h"

#include "baselibrary/blocks.h"
#include "baselibrary/buffer.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Quarn {
class BPlusTree;
class ChildManager;
} // namespace Quarn

class ActiveHandle;
class ActiveStream;
class DedupFile;
class DirKey;
class EventChannel;
class SnapshotFile;
class FileNode;
class Streams;

// One store of the repository: the files, versions and snapshots of one
// replicated source stream, named by a 64-bit store id (its directory under
// the stores directory). Stores live in a process-wide registry and are held
// by counted references; the last reference closes the store.
//
// The store layer here keeps no stores yet: nothing opens, the registry stays
// empty and store lists are empty. The registry's lock (moHashLock) guards the
// registry and the two shared objects given at start-up; a store's count is
// guarded by its own lock.
//
// Nodes (storenodes.cpp): the store's "files" block file of 1024-byte node
// records, its node pointer file ("files.ptrs.blocks") and the file-node
// cache. The block-file lock (moFilesLock) serialises every access to "files"
// and to the node extension trees; the Passive lock (moPassiveLock) guards the
// cache, which holds weak pointers only, so an entry lives exactly as long as
// its FileNode. Passive before files; a FileNode's lock before both.
class Store {
public:
    enum PurposeE { NotForDeletion = 0, ForDeletion = 1 };
    enum ExistenceE { NeedNotExist = 0, MustExist = 1 };

    static inline QString const FILES = QStringLiteral("files");
    static constexpr unsigned FILES_BLOCK_SIZE = 1024;
    static constexpr unsigned FILES_ID_BITS = 24;

    using Pointer = boost::intrusive_ptr<Store>;

    // Keeps the stream store and the event channel for all stores and reads
    // the "StoreConfiguration" group. Called once, before any store is opened.
    static void initialize(Quarn::XmlList const& configuration, boost::shared_ptr<Streams> const& streams,
                           boost::shared_ptr<EventChannel> const& eventChannel);
    // The store of that id, from the registry or from its directory; empty
    // when there is none (or it can serve only a deletion and `purpose` is
    // NotForDeletion).
    static Pointer open(std::uint64_t storeId, PurposeE purpose);
    // A new store of that id for a replicated stream, case-sensitive when
    // `posix`; empty when it cannot be made. The store layer here makes none.
    static Pointer create(std::uint64_t storeId, std::uint32_t replayId, Quarn::MachineName const& source,
                          bool posix);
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
    std::uint32_t replayId() const { return muiReplayId; }
    Quarn::MachineName const& sourceMachine() const { return moSourceMachine; }
    QString const& name() const { return msName; }
    QString filterName() const;
    // Set once every file of the store is open.
    bool isOpen() const { return mbOpen; }
    bool isActive() const { return mbActive; }
    bool isMarkedForDeletion() const { return mbMarkedForDeletion; }

    void setActive(bool active);
    bool markForDeletion();
    bool erase();
    void freeze();
    void thaw();
    bool deleteSnapshotById(QString& reason, std::uint32_t instance);

    void statistics(QStringList& html) const;
    void statistics(Quarn::XmlList& list) const;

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
    std::uint64_t fileNode(std::uint64_t fileId, std::uint32_t instance);
    // A new zero-filled record, pinned, with its number, the current instance
    // and next link 2.
    char* newNode();
    // The pinned record and its extension data; null when the block is not
    // the record asked for.
    char* getNode(std::uint64_t node, bool acceptMaskedId, Quarn::Buffer& extension);
    bool updateNodeInfo(char* record, NodeInfo const& info);
    bool updateBlock(char* record);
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
    bool retirePingDue();
    void retirePing(std::uint32_t time);
    void retirePingFailed();
    std::uint64_t nextPing() const { return mulNextPing; }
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

    // What versions use of the store's files, set when the store opens: the
    // event sender and option flags, the directory index, the current
    // snapshot file and dedup file, and the control block's entry counts
    // (type, +1 or -1). Empty ones are skipped.
    void setEventSender(std::shared_ptr<Event> const& sender) { mpoEventSender = sender; }
    Event* eventSender() const { return mpoEventSender.get(); }
    void setVersionOptions(bool indexSnapshots, bool dedupSnapshots, bool dedupVersions);
    void setDirectoryIndex(Quarn::BPlusTree* index) { mpoDirectoryIndex = index; }
    Quarn::BPlusTree* directoryIndex() const { return mpoDirectoryIndex; }
    void setSnapshotFiles(SnapshotFile* current, DedupFile* dedup);
    void setEntryCounter(std::function<void(std::uint32_t, int)> counter) { mtEntryCounter = std::move(counter); }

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
    std::uint32_t muiReplayId;
    Quarn::MachineName moSourceMachine;
    QString msName;
    unsigned muiFilterType;
    bool mbBatch;
    bool mbOpen;
    bool mbActive;
    bool mbMarkedForDeletion;

    // Nodes.
    // Changes a record's extension tree in the stream store's crash order
    // (block-file lock held): counts on disk before the record names them,
    // releases after the record stopped naming them.
    bool changeExtension(char* record, bool (*change)(StreamInfo&, void*), void* argument);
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
    void addRetired(Event::Version const& event, std::shared_ptr<FileNode> const& node, VersionE version);
    void schedulePing();
    void countEntry(std::uint32_t type, int change);
    void recordExpired(std::uint64_t fileId, std::uint32_t instance);

    std::unordered_map<std::uint64_t, std::weak_ptr<ActiveHandle>> mtActiveHandles;
    QHash<std::uint64_t, Event::Version> mtRestoredVersions;
    RetiredList mtRetireList;
    QHash<RetiredKey, std::shared_ptr<RetiredVersion>> mtRetiredSet;
    std::uint32_t muiTimeStamp = 0;
    std::uint64_t mulNextPing = 0;
    bool mbPingInProgress = false;
    bool mbNoParking = false;
    bool mbResync = false;
    std::shared_ptr<Event> mpoEventSender;
    bool mbIndexSnapshots = false;
    bool mbDedupSnapshots = false;
    bool mbDedupVersions = false;
    Quarn::BPlusTree* mpoDirectoryIndex = nullptr;
    SnapshotFile* mpoCurrentSnapshot = nullptr;
    DedupFile* mpoDedupFile = nullptr;
    std::function<void(std::uint32_t, int)> mtEntryCounter;
};

void intrusive_ptr_add_ref(Store* store);
void intrusive_ptr_release(Store* store);

#endif
