#ifndef REPLICATION_REPOSITORY_NODEINFO_H
#define REPLICATION_REPOSITORY_NODEINFO_H

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/extent.h"
#include "baselibrary/trace.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

class StreamHandle;
class Streams;

// The variable part of a stored file node: what the node is (root of a store
// or an ordinary node), its attributes and owner, and the list of its named
// streams in the stream store. Packed in the aligned form at the start of the
// node's extension data:
//   root (type 1): u32 type, bool place holder, string source machine,
//     string store name, u32 stream count, then per stream string name,
//     u64 id, bool dirty, bool dedup;
//   node (type 3): u32 type, bool place holder, u32 attributes, string owner,
//     u32 stream count, then per stream name, id, dirty, dedup, bool sparse;
//   old node (type 2): as type 3 without the sparse flag; read as type 3.
// A record that cannot be read whole has type eNodeInfoInvalid; every count
// and length is checked against the bytes that are there before it is used.
//
// A value: copies share the stream list until one of them changes it. No
// lock of its own; it lives under its file node's lock. The cached stream
// handles are weak and never stored.
class NodeInfo {
public:
    enum NodeInfoTypeE : std::uint32_t {
        eNodeInfoInvalid = 0,
        eNodeInfoRoot = 1,
        eNodeInfoNodeOld = 2,
        eNodeInfoNode = 3
    };
    enum CaseSensitivityE : std::uint32_t { eCaseInsensitive = 0, eCaseSensitive = 1 };

    static inline QString const DATA = QStringLiteral("Data");

    struct StreamEntry {
        QString msName;
        std::uint64_t muiId = 0;
        bool mbDirty = false;
        bool mbDedup = true;
        bool mbSparse = false;
        std::weak_ptr<StreamHandle> moHandle;
    };

    // One line of streamList.
    struct StreamListEntry {
        std::uint64_t muiId = 0;
        std::uint64_t muiSize = 0;
        QString msName;
        bool mbDirty = false;
    };

    NodeInfo(CaseSensitivityE caseSensitivity, NodeInfoTypeE type);
    NodeInfo(CaseSensitivityE caseSensitivity, Quarn::Extent const& packed);

    Quarn::Extent pack(AlignedPackBuffer& buffer) const;

    NodeInfoTypeE type() const { return meType; }
    void setType(NodeInfoTypeE type) { meType = type; }
    CaseSensitivityE caseSensitivity() const { return meCaseSensitivity; }
    void setCaseSensitivity(CaseSensitivityE value) { meCaseSensitivity = value; }
    bool placeHolder() const { return mbPlaceHolder; }
    void setPlaceHolder(bool value) { mbPlaceHolder = value; }
    std::uint32_t attributes() const { return muiAttributes; }
    void setAttributes(std::uint32_t value) { muiAttributes = value; }
    QString const& owner() const { return msOwner; }
    void setOwner(QString const& value) { msOwner = value; }
    QString const& sourceMachine() const { return msSourceMachine; }
    void setSourceMachine(QString const& value) { msSourceMachine = value; }
    QString const& storeName() const { return msStoreName; }
    void setStoreName(QString const& value) { msStoreName = value; }
    QList<StreamEntry> const& streams() const { return mtStreams; }

    bool hasStream(std::uint64_t id) const;
    bool hasStream(QString const& name) const;
    QString streamName(std::uint64_t id) const;
    bool streamDirty(std::uint64_t id) const;
    bool streamSparse(std::uint64_t id) const;
    bool setStreamDirty(std::uint64_t id);
    bool setStreamSparse(std::uint64_t id);
    QList<std::uint64_t> streamIds() const;
    int streamCount() const { return mtStreams.size(); }
    void addStream(QString const& name, std::uint64_t id, bool dirty, bool dedup, bool sparse);
    bool sameName(QString const& a, QString const& b) const;
    void traceStreams() const;
    void trace(TraceLevelE level) const;

    // Through the stream store.
    std::shared_ptr<StreamHandle> streamHandle(Streams& streams, std::uint64_t id);
    std::shared_ptr<StreamHandle> streamHandle(Streams& streams, QString const& name);
    std::shared_ptr<StreamHandle> openStreamHandle(Streams& streams, QString const& name, bool invalidOk) const;
    std::uint64_t streamSize(Streams& streams, std::uint64_t id) const;
    std::uint64_t streamSize(Streams& streams, QString const& name) const;
    QList<StreamListEntry> streamList(Streams& streams, std::uint32_t kind);
    bool removeStream(Streams& streams, QString const& name);
    bool removeStream(Streams& streams, std::uint64_t id);
    bool removeStreams(Streams& streams, bool all);
    bool renameStream(Streams& streams, QString const& oldName, QString const& newName);
    bool setStreamName(Streams& streams, QString const& name, std::uint64_t id);
    bool replaceStreamHandle(std::shared_ptr<StreamHandle>& handle, std::shared_ptr<StreamHandle> const& newHandle);
    static bool duplicate(Streams& streams, StreamEntry const& entry);
    bool duplicateStreamList(Streams& streams) const;
    // Undoes duplicateStreamList for a copy that was never written.
    void releaseStreamList(Streams& streams) const;
    // With deferred drops, removing an entry keeps its stream's user until
    // releaseDropped: the owner of a record on disk drops them once the
    // record without the entries is written (or leaks them when it was not).
    void setDeferDrops(bool defer) { mbDeferDrops = defer; }
    void releaseDropped(bool recordWritten);
    bool hasDropped() const { return !mtDropped.isEmpty(); }
    // Kind 1: the "Data" stream's description; kind 2: every stream.
    void metadata(Streams& streams, RepMetadata& metadata, std::uint32_t kind) const;

private:
    int indexOf(std::uint64_t id) const;
    int indexOf(QString const& name) const;
    std::shared_ptr<StreamHandle> entryHandle(Streams& streams, int index);
    // Drops one user of the entry's stream and the entry.
    void dropEntry(Streams& streams, int index);
    bool readStreams(AlignedPackBuffer& buffer, bool withSparse);

    NodeInfoTypeE meType;
    CaseSensitivityE meCaseSensitivity;
    bool mbPlaceHolder;
    std::uint32_t muiAttributes;
    QString msOwner;
    QString msSourceMachine;
    QString msStoreName;
    QList<StreamEntry> mtStreams;
    bool mbDeferDrops = false;
    QList<std::shared_ptr<StreamHandle>> mtDropped;
};

#endif
