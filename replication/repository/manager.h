#ifndef REPLICATION_REPOSITORY_MANAGER_H
#define REPLICATION_REPOSITORY_MANAGER_H

#include "replication/common/disstream.h"
#include "replication/repository/store.h"
#include "replication/repository/storeinfo.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <set>

class Event;
class EventChannel;
class FileHandle;
class Streams;

// The service object of the repository process. It holds what every store
// shares (the stream store, the channel that tells the catalogue store of
// changes, the table of stores), serves the requests about stores, snapshots
// and statistics, runs the fixed worker threads and a collector thread for
// each source machine, and takes the process through its start, freeze, thaw
// and stop (checkState).
//
// Everything but the class-wide members belongs to the manager's own thread:
// its handlers and checkState run there, inside run's message loop. The
// class-wide store table is shared with the worker threads and guarded by the
// manager lock (moStoreLock), which is held only to copy or change the table;
// start-up fills it before any worker thread exists. The trace-lowering list
// is written once at start-up, before any worker starts, and read afterwards.
// The process-state entries "starting", "started" and "shut down" are logged
// by run and checkState. The hub counts the context started as soon as its
// requests are taken (they are kept while it starts); the manager itself runs
// once the clean-up thread has connected.
class Manager : public Quarn::ChildManager {
public:
    class Thread;
    class CollectorInfo;

    using StreamsFactory = boost::function<boost::shared_ptr<Streams>()>;

    // Machines, then store names, then store types, then store ids, in
    // StoreInfo order at every level.
    struct TypeEntryS {
        QString msType;
        QList<std::uint64_t> mtStoreIds;
    };
    struct NameEntryS {
        QString msName;
        QList<TypeEntryS> mtTypes;
    };
    struct MachineEntryS {
        QString msMachine;
        QList<NameEntryS> mtNames;
    };
    using MachineStoreList = QList<MachineEntryS>;

    static inline QString const NAME = QStringLiteral("Repository");
    static inline QString const CATALOG_STORE = QStringLiteral("CatalogStore");
    static inline QString const NODE_MANAGER = QStringLiteral("NodeWarden");
    static inline QString const CONFIGURATION_FILE = QStringLiteral("repository.cfg");
    static constexpr unsigned CONTEXT_FLAGS = 0x47;

    // The stream store is made by `streamsFactory` at start-up (a plain
    // Streams unless given).
    Manager();
    explicit Manager(StreamsFactory const& streamsFactory);
    ~Manager() override;

    // The whole life of the process; `self` is the pointer that owns this
    // manager. False when the repository could not start.
    bool run(boost::shared_ptr<Manager> const& self);

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    // The store table's entries, copied under the manager lock.
    static QList<StoreInfo> storeInfoList();
    // Applies the lowered trace levels of the configuration to the calling
    // thread's context.
    static void lowerTrace();
    // Removes a replay id from the store table once its store is erased,
    // unless the replay id is served by another store by then (a stream
    // that came again while its old store waited to be erased).
    static void eraseStore(std::uint32_t replayId, std::uint64_t storeId);
    static MachineStoreList machineStoreList();

    // The store of a stream: the one the store table names for its replay
    // id, or a new one under a free store id (the replay id plus a multiple
    // of 2^24), case-sensitive when `posix`. Empty when there is none. Runs
    // on collector threads, under the manager lock.
    Store::Pointer openStore(ReplayStream const& stream, bool posix);

    bool deleteStore(QString& reason, std::uint32_t replayId);
    bool deleteSnapshot(QString& reason, QByteArray const& id);
    void logStatistics(LogLevelE level);

    // From any thread of the process: the repository is to end at once, as
    // a kill would end it, with the exit code that asks the hub to start it
    // again (a store whose disk filled up has room again: see Sink). Its
    // stores then open as after a kill: from what they acknowledged, asking
    // for a resynchronisation. No orderly stop: the stores and the stream
    // store that could not write out their changes hold in memory what their
    // files do not, and closing them would write some of it.
    void restart();

    boost::shared_ptr<Streams> const& streams() const { return mpoStreams; }
    Quarn::MsgAddress const& address() const { return moAddress; }
    Quarn::MsgAddress const& catalogStoreAddress() const { return moCatalogStoreAddress; }

    // Message handlers (registered by run).
    Quarn::MsgResult handleUndeliverableMessagePost(Quarn::Msg const& msg);
    Quarn::MsgResult handleDispatcherSourceData(Quarn::Msg const& msg);
    Quarn::MsgResult handleRequestChannelReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleCatalogStoreChannel(Quarn::Msg const& msg);
    Quarn::MsgResult handleRepStatsNotificationPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatisticsRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogStatisticsPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestorePost(Quarn::Msg const& msg);
    Quarn::MsgResult handleStoreListRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleUserSnapshotRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleUserSnapshotReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleDeleteStoreRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleDeleteSnapshotRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleInternalTimerPost(Quarn::Msg const& msg);
    // Taken only once restart() was called in this process.
    Quarn::MsgResult handleRestartPost(Quarn::Msg const& msg);

private:
    using Handler = Quarn::MsgResult (Manager::*)(Quarn::Msg const&);

    // A user-snapshot request waiting for the collectors it was sent to.
    struct PendingUserSnapshotS {
        Quarn::Msg moRequest;
        std::uint32_t muiPrivateInstance;
        QList<Quarn::ChildManager::ChildPointer> mtCollectors;
        std::uint32_t muiReplayId;
    };

    // The collector of one source: the running one, and the request that
    // starts its successor once it has stopped.
    struct CollectorSlotS {
        Quarn::ChildManager::ChildPointer mpoCollector;
        Quarn::Msg moPending;
    };

    bool initialize();
    bool setRules(Quarn::Msg const& rulesId);
    bool waitForNodeManager(Quarn::Msg& rulesId);
    // waitForReady on a peer this process cannot start without, tracing
    // `waiting` (what it waits for) at every minute the peer is not ready.
    bool waitForPeer(Quarn::ChildManager::ChildPointer const& peer, char const* waiting);
    void readConfiguration();
    void addHandler(QString const& name, Handler handler);
    void registerRequestHandlers();
    void startFixedThreads();
    // The reader serves clients while the stores are frozen: it is not
    // frozen with them.
    void startReader();
    void shutDownStores();
    void startCollector(QString const& source, Quarn::Msg const& msg);
    void startPendingCollectors();
    bool fromThisMachine(Quarn::MsgAddress const& source) const;
    bool fromOwnThread(Quarn::MsgAddress const& source) const;
    void answerPendingUserSnapshots();
    void failPendingUserSnapshots(QString const& reason);
    void freezeStores();
    void thawStores();
    void logState(LogProcessStateE state);
    void logFailure(QString const& text);
    void setStatisticsTimer(unsigned milliseconds);
    void reportReadyToHub();

    boost::weak_ptr<Manager> mpoSelf;
    Quarn::MsgAddress moAddress;
    boost::shared_ptr<Streams> mpoStreams;
    QString msBaseDirectory;
    Quarn::MsgAddress moCatalogStoreAddress;
    boost::shared_ptr<EventChannel> mpoEventChannel;
    unsigned muiStatisticsLogInterval;
    std::list<PendingUserSnapshotS> mtUserSnapshotRequests;
    boost::shared_ptr<Event> mpoEvent;
    std::set<std::uint64_t> mtStoreIds;
    Quarn::ChildManager::ChildPointer mpoRepStats;
    StreamsFactory moStreamsFactory;
    QHash<QString, CollectorSlotS> mtCollectors;
    bool mbReadyToHub;
    std::atomic<bool> mbRestart{false};

    static QHash<std::uint32_t, StoreInfo> mtStoreTable;
    static boost::mutex moStoreLock;
    static bool mbLowerTrace;
    static QList<QPair<unsigned, TraceLevelE>> mtLowerTraceList;
};

// A collector thread as a child of the manager, so that the collectors can be
// picked out of the manager's children.
class Manager::CollectorInfo : public Quarn::ChildManager::Child {
public:
    CollectorInfo(boost::shared_ptr<boost::thread> const& thread, QString const& name);
};

#endif
