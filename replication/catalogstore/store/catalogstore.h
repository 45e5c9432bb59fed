#ifndef REPLICATION_CATALOGSTORE_STORE_CATALOGSTORE_H
#define REPLICATION_CATALOGSTORE_STORE_CATALOGSTORE_H

#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/store/cloudlogin.h"
#include "replication/catalogstore/store/repositorymessages.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/restartschedule.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/trace.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>

// The catalogue store process: starts the five search-index servers of the
// catalogue and opens or creates every index once, waits for the node
// manager, registers its handlers, starts the catalogue helper programs
// (and starts them again when they end), then serves messages on the main
// thread until it is stopped, and takes part in freeze and thaw.
//
// Everything here runs on the process's main thread. The search servers live
// as long as this object: their alive-monitor files are held by the
// SpawnLucene members, so a store that dies takes its servers with it.
class CatalogStore : public Quarn::ChildManager {
public:
    static QString const NAME;
    static QString const TITLE;
    static unsigned const CONTEXT_FLAGS;

    CatalogStore();
    ~CatalogStore() override;

    // Start-up, message loop and exit; true when start-up completed.
    bool run();

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    // The trace timer's delay for an interval in seconds: computed in 64
    // bits and held within the timer's range.
    static unsigned int timerDelay(std::uint32_t seconds);
    // The server's trace level number for a process trace level.
    static int serverTraceLevel(TraceLevelE level);

private:
    enum ServerE { eMultiServer = 0, eSnapshotServer, eVersionServer, eFastRetentionServer, eSlowRetentionServer,
                   eServerCount };
    enum ConnectionE { eVersionConn = 0, eMultiVersionConn, eFastRetentionConn, eSlowRetentionConn, eSnapshotConn,
                       eMultiSnapshotConn, eConnectionCount };

    // How one start of a server ended: it answered, its process ended, it
    // stayed silent for the whole start time, or another program answered
    // on its port (which cannot prove the server's token).
    enum ServerStartE { eServerAnswered = 0, eServerEnded, eServerSilent, eServerImpostor };

    bool startServers();
    bool openIndexes();
    // Opens again, on their new server, the store's connections to the
    // server on port.
    bool reopenIndexes(unsigned int port);
    // The watch of the running servers, on a timer: a server whose process
    // ended is started again after a pause that doubles while it keeps
    // ending (from FIRST_RESTART_PAUSE up to LONGEST_RESTART_PAUSE seconds;
    // a server that ran for a while starts again at the first pause), and
    // its indexes opened again; each end, start and failed start is logged.
    Quarn::MsgResult handleServerWatch(Quarn::Msg const& msg);
    void serverEnded(unsigned server);
    void restartServer(unsigned server);
    // Starts the server of a kind and waits until it answers, starting it
    // again a few times when it ends or stays silent.
    bool startDatabase(Quarn::SpawnLucene& server, DatabaseKindE kind);
    ServerStartE awaitServer(Quarn::SpawnLucene& server, unsigned int port,
                             Quarn::LuceneComm::FieldOptions const& options, std::uint32_t startSeconds);
    // Ends a server that did not answer and waits for it to go.
    void endServer(Quarn::SpawnLucene& server);
    bool openCreateIndex(Quarn::LuceneComm& connection, DatabaseKindE kind);
    bool waitForNodeManager();
    bool startHelper(QString const& program, char const* failureTrace, QString const& failureLog,
                     QString const& started);
    // A helper program that ended of itself (or was killed) is started again
    // by the server watch, within the suite's restart rules.
    void helperEnded(QString const& program);
    void restartDueHelpers();
    bool startTraceTimer();
    // Starts the snapshot-browse thread, a child that stays out of freezes.
    void startBrowser();
    // Starts the retirement thread, a child that takes part in freezes.
    void startRetirement();
    // Starts an event-manager thread for a repository's event channel.
    Quarn::MsgResult handleEventChannelReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleLuceneTraceTimer(Quarn::Msg const& msg);
    void disconnectAll();
    void logMessage(unsigned int level, QString const& text, QString const& value = QString(), bool hasValue = false);
    void logNumber(unsigned int level, QString const& text, unsigned int value);
    void logState(unsigned int state, QString const& text);
    // Says on the trace and in the system log that another program holds a
    // server's port, so the store does not start.
    void reportHeldPort(unsigned int port, QString const& holder);

    Quarn::ConfigLocal moConfig;
    MdDbIndexConfig moIndexConfig;
    Quarn::SpawnLucene maoServers[eServerCount];
    boost::shared_ptr<ConditionDone> mpoDone;
    std::uint32_t muiTraceCheckInterval;
    TraceLevelE meLastServerTraceLevel;
    Quarn::LuceneComm maoConnections[eConnectionCount];
    std::unique_ptr<RepositoryMessages> mpoRepositoryMessages;
    std::unique_ptr<CloudLogin> mpoCloudLogin;
    // The event manager of each repository that set up an event channel.
    std::map<QString, Quarn::ChildManager::ChildPointer> mtEventManagers;
    // True once start-up completed: a server that fails to start from then
    // on is a failed restart, not the end of the store.
    bool mbRunning = false;
    // The watch of each server: when it was last started, whether it is
    // being started again, the pause before its next start and when that
    // start is due.
    struct ServerWatchS {
        QElapsedTimer mtStarted;
        bool mbRestarting = false;
        int miPause = 0;
        QDeadlineTimer mtDue;
    };
    ServerWatchS maoWatch[eServerCount];
    // The helper programs the store keeps running (the restore and search
    // programs), by program name: when each is started again.
    class HelperChild;
    std::map<QString, Quarn::RestartSchedule> mtHelpers;
};

#endif
