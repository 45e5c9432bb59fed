#ifndef REPLICATION_REPOSITORY_EVENT_H
#define REPLICATION_REPOSITORY_EVENT_H

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/trace.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <mutex>

class EventChannel;
class FileNode;

// The change events of one store, as records for the catalogue store, handed
// to the repository's event channel. Record (aligned packing, little-endian):
// a 96-byte header, type u32, the store's replay id u32 (at the offset the
// catalogue store calls StoreId), sequence number u64, object id (32-byte
// file handle), previous or containing object id (32 bytes), rule set u32,
// rule count u32, object type u32, zero u32; then a body by type.
//
// Sequence numbers grow by one per event from Sequence x 2^32 (Sequence is
// raised at every open of the store), so they never repeat; a number is used
// up even when the channel refuses its record. The lock makes building and
// handing over one record atomic, so records leave in sequence order; the
// channel's own lock is taken inside it.
//
// The file events (new, rename, delete, copy, version) that a thread raises
// while it holds a Hold wait here, in order, until commit (the store's flush:
// the sink's durable point, a freeze, a save of its state, its close), and
// reach the channel's queue together there, in one write and one sync. Any
// other event, and a file event raised without a hold, first sends what
// waits, so that the queue keeps the sequence order. The sink holds while it
// applies entries, whose acknowledgement comes only after the durable point
// that commits them; a kill before it loses only events of entries that come
// again.
class Event {
public:
    enum TypeE : std::uint32_t {
        eVersion = 1,
        eSnapshot = 2,
        eNewFile = 4,
        eCopyFile = 8,
        eDeleteFile = 16,
        eRenameFile = 32,
        eSnapshotDeduped = 64,
        eVersionResync = 128,
        eVersionWeak = 1024,
        eSnapshotUser = 2048,
        eDeleteStore = 4096,
        eSnapshotResync = 8192,
        eDeleteSnapshot = 16384
    };

    static constexpr unsigned HEADER_SIZE = 96;

    // A pending version of a file: what its event will say. Saved in the
    // store's state file (form 3: node u64, link u32, previous node u64,
    // previous link u32, directory u64, path joined by NUL, user, process,
    // resync u8, weak u8, object type u32, rule set u32, rule count u32, the
    // rule ids; forms 1 and 2 lack the two link words).
    struct Version {
        std::uint64_t mulFileNode = 0;
        std::uint64_t mulPrevFileNode = 0;
        std::uint64_t mulDirectory = 0;
        QStringList mtPath;
        QString msUser;
        QString msProcess;
        bool mbResync = true;
        bool mbWeak = false;
        std::uint32_t muiObjectType = 0;
        std::uint32_t muiRuleSet = 0;
        QList<std::uint32_t> mtRules;
        std::uint32_t muiLink = 1;
        std::uint32_t muiPreviousLink = 0;

        void clear();
        bool save(AlignedPackBuffer& buffer) const;
        bool restore(unsigned stateVersion, AlignedUnpackBuffer& buffer);
        void display(TraceLevelE level) const;
    };

    // File events raised on this thread wait for the commit while one lives.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;
        // Whether a hold lives on this thread.
        static bool active();
    };

    // More held events than this are committed at once.
    static constexpr int HELD_LIMIT = 4096;

    Event(boost::shared_ptr<EventChannel> const& channel, std::uint64_t storeId, std::uint32_t replayId,
          std::uint32_t filterType = 0, std::uint32_t sequence = 0);

    // Hands the held events to the channel; false when it refused them (they
    // are dropped, as a refused event is).
    bool commit();
    int heldEvents();

    std::uint64_t storeId() const { return muiStoreId; }
    std::uint32_t replayId() const { return muiReplayId; }
    std::uint32_t filterType() const { return muiFilterType; }
    boost::shared_ptr<EventChannel> const& channel() const { return mpoChannel; }
    std::uint64_t sequence();

    bool version(Version const& version, FileNode& node, bool resync);
    bool snapshot(std::uint32_t sourceTime, std::uint32_t instance, bool needResync, std::uint32_t policy,
                  std::uint32_t opId, std::uint32_t ruleSet, QList<std::uint32_t> const& rules);
    bool userSnapshot(std::uint32_t sourceTime, std::uint32_t instance, bool needResync, std::uint32_t ruleSet,
                      QString const& label);
    bool resyncSnapshot(std::uint32_t sourceTime, std::uint32_t instance, std::uint32_t ruleSet);
    bool newFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, QStringList const& path,
                 std::uint32_t objectType);
    bool renameFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, QStringList const& path,
                    std::uint32_t objectType);
    bool deleteFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, std::uint32_t objectType);
    bool copyFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t newNode, std::uint64_t oldNode,
                  std::uint32_t objectType, std::uint64_t directoryId);
    bool snapshotDeduped(std::uint32_t instance);
    bool deleteSnapshot(std::uint32_t instance);
    bool deleteStore(std::uint32_t replayId, std::uint64_t storeId);
    bool versionDeduped(std::uint64_t node, std::uint32_t typeWord);

    // The 32 bytes of an object id in a record.
    static QByteArray objectId(std::uint64_t id, std::uint64_t storeId, std::uint32_t kind, std::uint32_t instance,
                               std::uint32_t link);

private:
    // Starts a record (lock held): the header up to the object ids.
    void begin(TypeE type, std::uint32_t replayId);
    void header(QByteArray const& objectId, QByteArray const& previousId, std::uint32_t ruleSet,
                std::uint32_t ruleCount, std::uint32_t objectType);
    // The record built, handed to the channel or, for a file event of a
    // holding thread, held (lock held).
    bool send(bool mayHold = false);
    bool commitLocked();
    bool objectEvent(TypeE type, std::uint64_t fileId, std::uint32_t link, std::uint64_t node,
                     QStringList const* path, std::uint32_t objectType);

    boost::shared_ptr<EventChannel> mpoChannel;
    std::uint64_t muiStoreId;
    std::uint32_t muiReplayId;
    std::uint32_t muiFilterType;
    std::mutex moLock;
    std::uint64_t mulSequence;
    AlignedPackBuffer moBuffer;
    RepMetadata moMetadata;
    QList<QByteArray> mtHeld;
};

#endif
