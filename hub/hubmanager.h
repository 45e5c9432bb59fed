#ifndef HUB_HUBMANAGER_H
#define HUB_HUBMANAGER_H

#include "hub/hubthread.h"

#include "baselibrary/msg.h"
#include "baselibrary/restartschedule.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <list>
#include <optional>

// The hub's first thread, run on the main thread by hubMain: it starts the
// other hub threads in order, waits for the loopback listener, starts the
// start-of-day services, serves the messages for the hub manager (attach, link
// enable, process creation, process lists, monitors, titles, trace windows,
// shut-down), starts again a persistent service of its own starting that
// ended, whatever its exit status, and stops the threads in order. A service
// that ends again within the restart interval of its last start ("Service
// Restart Seconds" of "hub.cfg", a minute unless set) is started again once
// that interval has passed, after a pause that doubles with each such end in
// a row; the fifth such end in a row gives the service up (the rules of
// Quarn::RestartSchedule). A service's end goes to the system log once its
// process has ended, at level 2 when it asked to be started again, else at
// level 4, as do deferrals and give-ups.
//
// The handler table, the deferred enable requests, the thread group and the
// create requests of spawned children that have not attached yet and the
// tables of the services it started belong to this thread alone and need no
// lock, as do the writer's freeze flags. Only programs named in
// "programinformation.cfg" are ever started, by their logical name. Every
// handler first checks that its sender is the one the message belongs to
// (a hub thread, an attached context, the attaching link itself) and only
// traces a message from anyone else.
class HubManager : public HubThread {
public:
    HubManager(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);
    ~HubManager() override;

    // Hands one packet to the handler of its message, as the serving loops
    // do; the handlers are registered on the first call.
    HubResultE handle(HubMsgQueue::PacketPointer const& packet);

protected:
    void loop() override;

private:
    void registerHandlers();
    bool startThreads();
    void dispatchLoop();
    void shutdownLoop();
    void stopThreads();
    void makeWorkingDirectories();

    // Starts the start-of-day services in ascending start order; false when a
    // service that is not optional could not be started.
    bool startOfDay();
    // Handles a create request; spawned and osPid tell whether a child was
    // started and its process id (no reply is sent for it until it attaches
    // or ends).
    HubResultE createProcess(Quarn::Msg const& request, bool& spawned, unsigned& osPid);

    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE routerDone(Quarn::Msg const& message, unsigned connectionId);
    HubResultE shutdownPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE stateChange(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionGone(Quarn::Msg const& message, unsigned connectionId, bool detached);
    HubResultE childExit(Quarn::Msg const& message, unsigned connectionId);
    // The end of an attached child (its exit code), from the OS thread.
    HubResultE childEnded(Quarn::Msg const& message, unsigned connectionId);
    // The process of a persistent service ended with that code: its end is
    // kept until its link has gone too, then handled by serviceEnded.
    void serviceProcessEnded(unsigned osPid, unsigned exitCode);
    // A persistent service whose link has gone and whose end has been heard:
    // its end is logged (a planned restart as such) and it is started again
    // within the restart rules, whatever its exit status.
    void serviceEnded(unsigned osPid, unsigned exitCode);
    // Starts a persistent service again: at once, or, when it ended within
    // the restart interval of its last start, once its pause has passed
    // (deferred); after too many such ends in a row it is given up.
    void restartService(QString const& program);
    // Spawns the service's program; a spawn that fails counts as an end.
    void startService(QString const& program);
    Quarn::RestartSchedule& scheduleOf(QString const& program);
    // A process the hub started has ended: the service it ran runs no more.
    void processEnded(unsigned osPid);
    // Each start-of-day service by its logical name, whether its process
    // runs and, when it does not, why ("Service" items of the persistent
    // list's reply).
    Quarn::XmlList servicesReport() const;
    // Starts the deferred services whose time has come; the time of the next
    // one still waiting, or none.
    std::optional<std::chrono::steady_clock::time_point> startDueServices();
    HubResultE attach(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionEnable(Quarn::Msg const& message, unsigned connectionId);
    HubResultE createProcessRequest(Quarn::Msg const& message, unsigned connectionId);
    HubResultE contextReady(Quarn::Msg const& message, unsigned connectionId);
    HubResultE traceBuffer(Quarn::Msg const& message, unsigned connectionId);
    HubResultE monitor(Quarn::Msg const& message, unsigned connectionId);
    HubResultE setTitle(Quarn::Msg const& message, unsigned connectionId);
    HubResultE namedProcessList(Quarn::Msg const& message, unsigned connectionId);
    HubResultE persistentProcessList(Quarn::Msg const& message, unsigned connectionId);
    HubResultE removePersistence(Quarn::Msg const& message, unsigned connectionId);
    HubResultE globalTraceLevel(Quarn::Msg const& message, unsigned connectionId);
    // The writer's freeze and thaw of the repository and the catalogue
    // store, through the node manager.
    HubResultE writerPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE repositoryFrozen(Quarn::Msg const& message, unsigned connectionId);
    HubResultE writerExit(Quarn::Msg const& message, unsigned connectionId);
    void sendToNodeWarden(QString const& name);

    HubHandlerTable mtHandlers;
    boost::thread_group moThreads;
    // The create request of each spawned child, by its operating-system
    // process id, from the spawn until its first context attaches or it ends.
    QHash<unsigned, Quarn::Msg> mtPendingSpawns;
    // A persistent service the hub itself started: its logical name, the
    // title and the connection of the context that attached as the service
    // (the first, persistent one). Other contexts of the same process (worker
    // threads, readers) come and go without touching the service; the end of
    // the process is reported for them all.
    struct Service {
        QString msProgram;
        QString msTitle;
        unsigned muiConnectionId = 0;
        // Its own link detached (it left in order) rather than closed.
        bool mbDetached = false;
    };
    // The persistent services the hub itself started (at the start of day or
    // again after a crash), by operating-system process id; those whose
    // service link has gone before their end was heard; the exit codes heard
    // before their service link went. A service is started again only once
    // both its service link and its process have gone.
    QHash<unsigned, Service> mtServices;
    QSet<unsigned> mtServicesGone;
    QHash<unsigned, unsigned> mtServicesEnded;
    // The service processes whose end was reported while contexts of theirs
    // were still attached: those contexts' ends are not reported again.
    QSet<unsigned> mtServiceProcessesEnded;
    // When each logical name is started again (the suite's restart rules),
    // and those given up.
    QHash<QString, Quarn::RestartSchedule> mtRestarts;
    QSet<QString> mtGivenUp;
    // The start-of-day services in their start order, and the process that
    // runs each now (none once it ended).
    QStringList mtStartOfDayServices;
    QHash<QString, unsigned> mtServicePids;
    // The restart interval, read from "hub.cfg" when the dispatch loop starts.
    std::chrono::seconds mtRestartInterval{60};
    // The spawns of services started again, by operating-system process id,
    // until they attach or end: one that ends first counts as an end.
    QHash<unsigned, QString> mtRestartSpawns;
    // The writer's link is up (false for good once it went); a freeze asked
    // for the writer is outstanding at the node manager; a freeze granted to
    // the writer holds and has not been thawed.
    bool mbWriterPresent = true;
    bool mbFreezeRequested = false;
    bool mbFrozen = false;
};

// Stops a running hub: the manager is told to shut down as the service
// shell's stop does.
void hubRequestShutdown();

#endif
