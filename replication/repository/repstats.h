#ifndef REPLICATION_REPOSITORY_REPSTATS_H
#define REPLICATION_REPOSITORY_REPSTATS_H

#include "replication/repository/managerthread.h"
#include "replication/repository/storeaccess.h"

#include "replication/common/filehandle.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/msgpending.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>

class Streams;

// The repository's statistics service ("RepStats", group "Stats"): it
// answers "RepStatsRequest" with the figures of the repository's volumes,
// the stream store, every store and its snapshots in pages of at most 100
// items, each further page sent on the client's "RepStatsAckPost"; it passes
// every "RepStatsNotificationPost" on to the clients registered for them; it
// hands "RepStatsAnalyzeSnapshotPost" to its one child, the Analyzer.
//
// A client is watched (a peer, its exit reported by the hub) while it has a
// pending answer or a registration (its use count); its exit drops both. Everything runs on
// the statistics thread; the analyser speaks to it only by messages.
class RepStats : public Manager::Thread, private Quarn::ChildManager {
public:
    class Analyzer;

    static inline QString const TITLE = QStringLiteral("Repository Statistics");
    static inline QString const CONTEXT_NAME = QStringLiteral("RepStats");
    static inline QString const CONTEXT_GROUP = QStringLiteral("Stats");
    static constexpr unsigned CONTEXT_FLAGS = 0x43;
    static constexpr int PAGE_ITEMS = 100;

    explicit RepStats(boost::shared_ptr<Manager> const& manager);
    ~RepStats() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    // One client: watched while its use count is above 0.
    class Peer : public Quarn::ChildManager::Child {
    public:
        explicit Peer(Quarn::MsgAddress const& address);
        unsigned up() { return ++muiUseCount; }
        unsigned down() { return muiUseCount == 0 ? 0 : --muiUseCount; }
        unsigned count() const { return muiUseCount; }

    private:
        unsigned muiUseCount = 0;
    };
    using PeerPtr = boost::shared_ptr<Peer>;

    // One pending paged answer.
    struct RequestS {
        Quarn::Msg moRequest;
        StoreAccess::ItemList mtItems;
    };

    PeerPtr peer(Quarn::MsgAddress const& address);
    void countUp(PeerPtr const& client);
    void stopWatching(PeerPtr const& client);
    // Takes the next page into `body`; true when no items are left.
    static bool sendBatch(Quarn::XmlList& body, RequestS& request);
    void buildVolumes();
    void fillItems(StoreAccess::ItemList& items, std::uint32_t from, std::uint32_t to);
    void addHandler(QString const& name, Quarn::MsgResult (RepStats::*handler)(Quarn::Msg const&));
    Quarn::MsgResult handleRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleAckPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleRegisterNotificationPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleUnregisterNotificationPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleAnalyzeSnapshotPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleNotificationPost(Quarn::Msg const& msg);

    boost::shared_ptr<Streams> mpoStreams;
    ChildPointer mpoAnalyzer;
    QHash<QString, RequestS> mtRequests;
    QList<QPair<Quarn::MsgAddress, PeerPtr>> mtNotifyClients;
    QList<QPair<QString, QStringList>> mtVolumes;
};

// The snapshot analyser, the statistics thread's child: for each snapshot
// handle it is sent it counts the snapshot's logical size, directories and
// files, walking the directory tree breadth first page by page, records them
// in the store and posts them to its parent as "RepStatsNotificationPost".
// Requests that arrive during a walk (its messages are handled between
// directories and entries) queue behind it; a freeze holds the walk.
//
// Everything belongs to the analyser's thread.
class RepStats::Analyzer : public Manager::Thread, private Quarn::ChildManager {
public:
    static inline QString const TITLE = QStringLiteral("Repository Statistics Analyzer");
    static constexpr unsigned PAGE_SIZE = 4096;

    Analyzer(boost::shared_ptr<Manager> const& manager, Quarn::MsgAddress const& parent);
    ~Analyzer() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    Quarn::MsgResult handleAnalyzeSnapshotPost(Quarn::Msg const& msg);
    void analyze(QByteArray const& id);
    void walk();
    void readDirectory(std::uint64_t directory);
    bool ending();

    Quarn::MsgAddress moParent;
    QList<QByteArray> mtQueue;
    std::uint32_t muiInstance = 0;
    QList<std::uint64_t> mtDirectories;
    StoreAccess::FiguresS moFigures;
    StoreAccess::Pointer mpoStore;
    Quarn::MsgPending moPending;
    boost::shared_ptr<ConditionDone> mpoDone;
    bool mbSuccessful = false;
};

#endif
