#ifndef QUARN_LOGKEEPER_LOGKEEPER_H
#define QUARN_LOGKEEPER_LOGKEEPER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/trace.h"
#include "logkeeper/logcomposer.h"
#include "logkeeper/recordqueue.h"
#include "logkeeper/writer.h"

#include <QList>
#include <QPair>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <memory>

// The suite-wide system log's service: it starts its own search server, finds
// the last number given out, numbers and composes every record the hubs'
// loggers forward, puts it in the durable record queue, hands it to
// notification and live readers and then to its index writer thread, and
// serves viewers through read handler threads of their own.
//
// At start, records of an earlier run still in the durable queue are written
// first with their own numbers, and numbering goes on from the higher of the
// index and the queue. A server of an earlier run that still holds the index
// is given time to notice that its starter is gone and to stop before a new
// one starts.
//
// Everything here runs on the process's main thread; the writer's queue and
// the readers' live flags are shared with the worker threads under their own
// locks.
class LogKeeper : public Quarn::ChildManager {
public:
    static inline QString const TITLE = QStringLiteral("Log Daemon");
    static inline QString const CONFIG_FILE = QStringLiteral("log.cfg");
    static unsigned int const DEFAULT_PORT = 30305;
    // DoNotWaitAtStartOfDay, NotifyReady, WaitForDisconnect, WaitForEndOfDay,
    // Persistent.
    static unsigned int const ATTACH_FLAGS = 0x67;

    LogKeeper();
    ~LogKeeper() override;

    // The whole life of the service; false when start-up failed.
    bool run();

private:
    // Waits for the search server of an earlier run to let the port and the
    // index go; the holder of the port when another program holds it (or
    // the earlier server did not go in time), else empty.
    QString waitForEarlierServer();
    bool connectToIndex();
    bool writeQueuedRecords();
    void setTraceTimer();
    void registerHandlers();
    bool startWriteHandler();
    bool startNotificationHandler();
    // Records that arrive together are gathered and delivered as one group
    // once the messages that came with them were handled: the durable queue
    // takes the group with one sync before anyone sees its records.
    void gather(LogComposer::Record const& record);
    void deliverGathered();
    using Handler = Quarn::MsgResult (LogKeeper::*)(Quarn::Msg const&);
    // Keeps a message that came before start-up ended, for its handler; true
    // when kept.
    bool early(Quarn::Msg const& msg, Handler handler);

    Quarn::MsgResult handleLuceneTraceTimer(Quarn::Msg const& msg);
    // The watch of the search server, on a timer: a server whose process
    // ended is started again after a pause that doubles while it keeps
    // ending (a server that ran for a while starts again at the first
    // pause); the records meanwhile wait in the durable queue, and the
    // write and read handlers connect to the new server by themselves.
    Quarn::MsgResult handleServerWatch(Quarn::Msg const& msg);
    bool restartServer();
    Quarn::MsgResult handleWriteLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleBufferedWriteLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleWriterRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleErrorLogUpdateRegister(Quarn::Msg const& msg);
    Quarn::MsgResult handleErrorLogUpdateUnregister(Quarn::Msg const& msg);
    Quarn::MsgResult handleChangeNotificationCriteria(Quarn::Msg const& msg);
    Quarn::MsgResult handleStartReaderRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleFinishedUpdate(Quarn::Msg const& msg);
    Quarn::MsgResult handleDeliverRecords(Quarn::Msg const& msg);

    boost::shared_ptr<Writer> mpoWriter;
    Quarn::ConfigLocal moConfiguration;
    QString msSaves;
    LogComposer moComposer;
    std::shared_ptr<RecordQueue> mpoQueue;
    unsigned int muiPort;
    Quarn::ChildManager::ChildPointer mpoNotifier;
    std::unique_ptr<Quarn::ChildManager::ConditionDone> mpoStop;
    boost::shared_ptr<Quarn::LuceneComm> mpoIndex;
    Quarn::LuceneComm::Command moSelect;
    Quarn::SpawnLucene moServer;
    unsigned int muiTraceCheckInterval;
    TraceLevelE meLastServerTraceLevel;
    // The server's watch: since when it runs, whether it is being started
    // again, the pause before the next start and when that is due.
    QElapsedTimer mtServerStarted;
    bool mbServerRestarting = false;
    int miRestartPause = 0;
    QDeadlineTimer mtRestartDue;
    // Records and requests that came while the server, the index and the
    // writer were being started: handled in order once they run.
    bool mbStarted;
    QList<QPair<Quarn::Msg, Handler>> mtEarly;
    // Records numbered but not yet delivered, and whether the notice that
    // delivers them is on its way.
    QList<LogComposer::Record> mtGathered;
    bool mbDeliveryPosted = false;
};

#endif
