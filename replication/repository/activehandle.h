#ifndef REPLICATION_REPOSITORY_ACTIVEHANDLE_H
#define REPLICATION_REPOSITORY_ACTIVEHANDLE_H

#include "replication/repository/dirkey.h"
#include "replication/repository/event.h"
#include "replication/repository/filenode.h"
#include "replication/repository/store.h"

#include "baselibrary/buffer.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class StreamHandle;

// One open stream of a file being changed: the stream handle that the file
// node's operations write through. A change that has to make the stream
// private replaces the handle in place, so every holder of the ActiveStream
// follows it.
class ActiveStream {
public:
    explicit ActiveStream(std::shared_ptr<StreamHandle> handle) : mpoHandle(std::move(handle)) {}
    std::shared_ptr<StreamHandle>& handle() { return mpoHandle; }
    std::shared_ptr<StreamHandle> const& handle() const { return mpoHandle; }
    explicit operator bool() const { return static_cast<bool>(mpoHandle); }

private:
    std::shared_ptr<StreamHandle> mpoHandle;
};

// The store's object for a file or directory that is being changed. It holds
// the file's current FileNode and routes every change through the node's copy
// on write; when a change had to copy the node, the file id moves to the copy
// (Store::updateFileId) and the handle holds the copy from then on. It keeps
// the names (links) the file was opened under and the file's pending
// version, which is retired when the handle goes.
//
// There is at most one ActiveHandle per file id in a store (the store's
// active-handle cache holds a weak pointer; the destructor removes it). It
// is created, used and destroyed only on the thread that applies changes to
// the store, so it has no lock; the node's operations take the node's lock.
// The copy slot is empty except inside one changing operation.
class ActiveHandle {
public:
    // A link of the file: the entry's directory, its name as given and its
    // link id.
    struct LinkS {
        std::uint64_t mulParent = 0;
        QString msName;
        std::uint32_t muiLink = 0;
    };

    ActiveHandle(Store* store, std::shared_ptr<FileNode> node, std::uint64_t fileId);
    ~ActiveHandle();
    ActiveHandle(ActiveHandle const&) = delete;
    ActiveHandle& operator=(ActiveHandle const&) = delete;

    std::uint64_t fileId() const { return mulFileId; }
    Store& store() const { return *mpoStore; }
    std::shared_ptr<FileNode> const& node() const { return mpoNode; }
    Event::Version const& pendingVersion() const { return moVersion; }

    // Changing operations: copy on write, then updateNode(link).
    bool write(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t offset, void const* data,
               unsigned length, bool withinLength, std::uint32_t link);
    bool truncate(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t newSize, std::uint32_t options,
                  bool flag, std::uint32_t link);
    bool zeroData(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t from, std::uint64_t to,
                  std::uint32_t link);
    bool dirty(ActiveStream& stream, std::uint32_t link);
    bool sparse(ActiveStream& stream, std::uint32_t link);
    bool replaceStream(ActiveStream& stream, std::uint64_t length, std::uint32_t digestKind,
                       unsigned char const* digest, std::uint32_t link);
    bool removeStream(ActiveStream& stream, std::uint32_t link);
    bool removeStream(QString const& name, std::uint32_t link);
    std::shared_ptr<ActiveStream> createStream(QString const& name, Store::DedupE dedup, std::uint32_t link);
    std::shared_ptr<ActiveStream> openStream(QString const& name, Store::DedupE dedup, std::uint32_t link);
    bool renameStream(QString const& oldName, QString const& newName, std::uint32_t link);
    bool renameStream(ActiveStream& stream, QString const& newName, std::uint32_t link);
    bool attr(bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created, bool setAttributes,
              std::uint32_t attributes, std::uint32_t link);
    bool attributes(std::uint32_t attributes, std::uint32_t link);
    bool owner(QString const& owner, std::uint32_t link);
    bool liveOnly(bool liveOnly, std::uint32_t link);
    // The new link's id; 0 without node.
    std::uint32_t addLink(int operationType, std::uint32_t link);
    // The links left; at 0 the last link is gone and node receives the
    // node number.
    std::uint32_t removeLink(std::uint32_t link, std::uint64_t& node);

    // Without a copy.
    bool read(ActiveStream& stream, std::uint64_t offset, void* buffer, unsigned& length);
    void closeStream(ActiveStream& stream);
    std::uint64_t size(ActiveStream& stream);
    std::uint64_t size(QString const& name);
    std::uint64_t dataSize();
    void times(std::uint32_t (&times)[5]);
    std::uint32_t type() const;
    bool notLinked();
    bool placeHolder() const;
    QList<NodeInfo::StreamListEntry> streamList();
    bool namedAttributes() const { return false; }
    std::uint64_t nodeNumber() const;
    void keepNode();
    bool versionMark();
    QString rootMachine() const;
    QString rootName() const;

    // After a changing operation: moves the file id to the copy when one was
    // made.
    void updateNode(std::uint32_t link);
    // Starts a pending version of the file before a versioned change.
    void version(DirKey const& key, QStringList const& path, QString const& user, QString const& process,
                 std::uint32_t ruleSet, QList<std::uint32_t> const& rules);
    void rename(std::uint64_t newParent, QStringList const& path, QString const& user, QString const& process,
                std::uint32_t ruleSet, QList<std::uint32_t> const& rules);
    void retiredVersion(Store::VersionE version);
    void rememberLink(DirKey const& key);
    std::shared_ptr<DirKey> dirKey(std::uint32_t link) const;
    std::uint64_t parentOf(std::uint32_t link) const;
    QHash<std::uint32_t, LinkS> const& links() const { return mtLinks; }
    void setEvent(Event::Version const& event) { moVersion = event; }
    void resetFlag() { moVersion.mbResync = false; }
    void clearEvent() { moVersion.clear(); }
    // The active-handle record of the state file: file id, pending version.
    bool save(AlignedPackBuffer& buffer) const;
    void trace(TraceLevelE level) const;

private:
    void traceVersion() const;
    void fillVersion(std::uint64_t directory, QStringList const& path, QString const& user, QString const& process,
                     std::uint32_t ruleSet, QList<std::uint32_t> const& rules);

    Store* mpoStore;
    std::uint64_t mulFileId;
    Event::Version moVersion;
    std::shared_ptr<FileNode> mpoNode;
    std::shared_ptr<FileNode> mpoCopy;
    QHash<std::uint32_t, LinkS> mtLinks;
};

#endif
