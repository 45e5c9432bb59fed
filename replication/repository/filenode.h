#ifndef REPLICATION_REPOSITORY_FILENODE_H
#define REPLICATION_REPOSITORY_FILENODE_H

#include "replication/repository/nodeinfo.h"

#include "replication/common/repmetadata.h"

#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/trace.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Quarn {
class ChildManager;
}

class Store;
class StreamHandle;

// The in-memory owner of one stored file or directory: its 1024-byte record
// in the store's "files" block file (held in the block cache while the object
// lives), its decoded node info and a lock.
//
// Record (little-endian): node number u64 at 0, zero u32, link count u32 at
// 12, reference count u32 at 16, version count u32 at 20, type word u32 at 24
// (type in bits 0-15, live-only in bit 31), instance u32 at 28, next link u32
// at 32, five time words at 36 (reserved, created, modified, created source,
// modified source), version mark u8 at 56, seven zero bytes, then at 64 the
// 960-byte root of the extension tree that holds the packed node info.
//
// Copy on write: a record that a snapshot still needs (made in an older
// instance and not live-only) or that two holders share never changes; a
// modifying operation takes a copy (a new record and a new FileNode, handed
// back through the caller's copy slot) and changes that instead. A stream
// shared with another copy is replaced by a private one before its data
// changes. The store makes, caches and releases FileNodes: at most one per
// record at a time, shared by pointer.
//
// moLock serialises every operation but the unlocked accessors; it is taken
// before any lock of the store, which come before a stream handle's lock. A
// copy is changed under the lock of the node it was copied from.
class FileNode {
public:
    using Pointer = std::shared_ptr<FileNode>;

    static constexpr unsigned RECORD_SIZE = 1024;
    static constexpr unsigned NODE_NUMBER = 0;
    static constexpr unsigned LINK_COUNT = 12;
    static constexpr unsigned REFERENCE_COUNT = 16;
    static constexpr unsigned VERSION_COUNT = 20;
    static constexpr unsigned TYPE_WORD = 24;
    static constexpr unsigned INSTANCE = 28;
    static constexpr unsigned NEXT_LINK = 32;
    static constexpr unsigned TIMES = 36;
    static constexpr unsigned TIME_CREATED = 40;
    static constexpr unsigned TIME_MODIFIED = 44;
    static constexpr unsigned TIME_CREATED_SOURCE = 48;
    static constexpr unsigned TIME_MODIFIED_SOURCE = 52;
    static constexpr unsigned VERSION_MARK = 56;
    static constexpr unsigned EXTENSION = 64;
    static constexpr unsigned EXTENSION_SIZE = RECORD_SIZE - EXTENSION;
    static constexpr std::uint32_t LIVE_ONLY = 0x80000000u;
    static constexpr std::uint32_t TYPE_MASK = 0xFFFFu;
    static constexpr std::uint32_t DIRECTORY = 2;

    // Field access on a record's bytes.
    static std::uint32_t word(char const* record, unsigned offset);
    static void setWord(char* record, unsigned offset, std::uint32_t value);
    static std::uint64_t nodeNumber(char const* record);
    static void setNodeNumber(char* record, std::uint64_t value);

    FileNode(Store* store, char* record, Quarn::Extent const& packed);
    FileNode(Store* store, char* record, NodeInfo const& info);
    ~FileNode();
    FileNode(FileNode const&) = delete;
    FileNode& operator=(FileNode const&) = delete;

    // Without the lock.
    std::uint64_t nodeNumber() const { return nodeNumber(mpcRecord); }
    std::uint32_t type() const { return muiType; }
    std::uint32_t attributes() const { return moNodeInfo.attributes(); }
    bool placeHolder() const { return moNodeInfo.placeHolder(); }
    QString owner() const { return moNodeInfo.owner(); }
    QString sourceMachine() const { return moNodeInfo.sourceMachine(); }
    QString storeName() const { return moNodeInfo.storeName(); }
    bool liveOnly() const { return (word(mpcRecord, TYPE_WORD) & LIVE_ONLY) != 0; }
    std::uint32_t referenceCount() const { return word(mpcRecord, REFERENCE_COUNT); }
    std::uint32_t versionCount() const { return word(mpcRecord, VERSION_COUNT); }
    std::uint32_t instance() const { return word(mpcRecord, INSTANCE); }
    NodeInfo const& nodeInfo() const { return moNodeInfo; }
    void trace(TraceLevelE level) const;

    // Readers, under the lock.
    bool exists(QString const& name);
    std::shared_ptr<StreamHandle> findStream(QString const& name, bool invalidOk);
    QList<NodeInfo::StreamListEntry> streamList();
    std::uint64_t size(QString const& name);
    std::uint64_t dataSize();
    void times(std::uint32_t (&times)[5]);
    std::uint32_t linkCount();
    bool notLinked();
    bool versionMark();
    std::uint32_t metadata(std::uint32_t kind, RepMetadata& metadata);
    bool read(std::shared_ptr<StreamHandle> const& handle, std::uint64_t offset, void* buffer, unsigned const& count);
    bool readStream(std::shared_ptr<StreamHandle> const& handle, std::uint64_t offset, void* buffer, unsigned count);
    // The file-information record from offset 16 on (36 bytes in all).
    void fileInfo(char* record);

    // Modifying operations; copy is the caller's slot, empty on entry.
    bool takeCopy(Pointer& copy);
    bool takeCopyLocked(Pointer& copy);
    bool attr(Pointer& copy, bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created,
              bool setAttributes, std::uint32_t attributes);
    bool attributes(Pointer& copy, std::uint32_t attributes);
    bool owner(Pointer& copy, QString const& owner);
    bool liveOnly(Pointer& copy, bool liveOnly);
    bool write(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime, std::uint64_t offset,
               void const* data, unsigned count, bool withinLength);
    bool truncate(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime,
                  std::uint64_t newSize, std::uint32_t options, bool last);
    bool zeroData(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime, std::uint64_t from,
                  std::uint64_t to);
    bool replaceStream(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint64_t length,
                       std::uint32_t digestKind, unsigned char const* digest);
    bool dirty(Pointer& copy, std::shared_ptr<StreamHandle>& handle);
    bool sparse(Pointer& copy, std::shared_ptr<StreamHandle>& handle);
    bool renameStream(Pointer& copy, QString const& oldName, QString const& newName);
    bool renameStream(Pointer& copy, std::shared_ptr<StreamHandle> const& handle, QString const& newName);
    bool removeStream(Pointer& copy, QString const& name);
    bool removeStream(Pointer& copy, std::shared_ptr<StreamHandle> const& handle);
    bool removeStreams(Pointer& copy);
    bool removeStreamsUnlocked();
    std::shared_ptr<StreamHandle> createActiveStream(Pointer& copy, QString const& name, bool dedupAllowed);
    std::shared_ptr<StreamHandle> openActiveStream(Pointer& copy, QString const& name, bool dedupAllowed);
    std::uint32_t addLink(Pointer& copy, bool liveOnly);
    std::uint32_t removeLink(Pointer& copy);

    void closeStream(std::shared_ptr<StreamHandle>& handle);
    void addVersion();
    void addReference();
    void releaseVersion();
    void releaseReference();
    void keepRecord();
    bool dedup(Quarn::ChildManager& thread, Quarn::Buffer& buffer);

private:
    class Lock;

    FileNode* target(Pointer const& copy) { return copy ? copy.get() : this; }
    bool writeRecord();
    // Writes the node info. A record may be held for the stream store's next
    // checkpoint (Store::changeExtension) unless the change removed stream
    // entries, or gave a directory other pages (its data stream, newPages):
    // the entries that checkpoint writes into new pages must not be left,
    // by a kill, where no record on disk names them. dropped: streams that
    // lose a user once the record is written.
    bool writeNodeInfo(QList<std::shared_ptr<StreamHandle>>* dropped = nullptr, bool newPages = false);
    // Replaces a shared stream by a private copy before its data changes;
    // false for a lost stream.
    bool makePrivate(std::shared_ptr<StreamHandle>& handle);
    // Whether the stream is a directory's pages (its data stream).
    bool pages(std::uint64_t streamId) const;
    bool lost(std::shared_ptr<StreamHandle> const& handle) const;
    void recordSourceTime(std::uint32_t sourceTime);
    std::shared_ptr<StreamHandle> createStream(QString const& name, bool dedupAllowed);

    std::uint32_t muiType;
    NodeInfo::CaseSensitivityE meCaseSensitivity;
    Store* mpoStore;
    std::mutex moLock;
    NodeInfo moNodeInfo;
    char* mpcRecord;
    bool mbKeepRecord;
};

#endif
