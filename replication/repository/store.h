#ifndef REPLICATION_REPOSITORY_STORE_H
#define REPLICATION_REPOSITORY_STORE_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <mutex>

class EventChannel;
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
class Store {
public:
    enum PurposeE { NotForDeletion = 0, ForDeletion = 1 };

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
};

void intrusive_ptr_add_ref(Store* store);
void intrusive_ptr_release(Store* store);

#endif
