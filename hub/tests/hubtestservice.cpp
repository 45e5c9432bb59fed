// A small service for the hub tests: it runs as an attached context with the
// identity the hub gave it in its environment and stays until its hub link
// closes or the hub tells it to shut down. Its environment also says:
//   HUBTESTSERVICE_EXIT   set: end at once, before attaching
//   HUBTESTSERVICE_FLAGS  the attach flags (a number; identity from the
//                         environment is always added)
//   HUBTESTSERVICE_READY  set: report ready to the hub once attached
//   HUBTESTSERVICE_RECORD a directory where "<process id>.ended" is made
//                         when the service ends
//   QUARN_HUB_PORT        the hub's loopback port, when not the default
// Messages it answers:
//   HubTestServiceIdentify  -> HubTestServiceIdentity with "Title", "Name",
//                              "Group", "OSPid", "TraceFile" and, when the hub
//                              gave one, "ParentAddress"
//   HubTestServiceReady     -> reports ready to the hub
//   HubTestServiceDie       -> ends the process at once, without detaching
//   HubTestServiceRestart   -> ends the process at once, asking the hub to
//                              start it again (Context::RESTART_EXIT_CODE)
//   HubTestServiceQuit      -> ends in order: the context detaches and the
//                              process exits 0
//   HubTestServiceWorkerStart -> attaches a second, non-persistent context
//                              from a thread of its own, as a service's
//                              worker does; HubTestServiceWorker with
//                              "Started" once it has attached (or failed)
//   HubTestServiceWorkerEnd -> ends that context, which closes its link;
//                              HubTestServiceWorker with "Ended"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

int const RECEIVE_SECONDS = 60;

void reportReady()
{
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
}

void recordEnd()
{
    QString const directory = qEnvironmentVariable("HUBTESTSERVICE_RECORD");
    if (directory.isEmpty())
        return;
    QFile file(QDir(directory).filePath(QString::number(QCoreApplication::applicationPid()) +
                                        QStringLiteral(".ended")));
    if (file.open(QIODevice::WriteOnly))
        file.close();
}

// A second attached context of the process on a thread of its own, up from
// start() until end(); the lock guards the three flags.
class Worker {
public:
    ~Worker() { end(); }

    // Starts the worker unless it runs; true once its context has attached.
    bool start()
    {
        std::unique_lock<std::mutex> lock(moLock);
        if (moThread.joinable())
            return mbAttached;
        mbAttached = false;
        mbStop = false;
        mbDone = false;
        moThread = std::thread([this] {
            bool const ran = Context::run(
                [this] {
                    std::unique_lock<std::mutex> inner(moLock);
                    mbAttached = true;
                    mbDone = true;
                    moChanged.notify_all();
                    moChanged.wait(inner, [this] { return mbStop; });
                },
                Context::eContextAttached, Context::eDoNotWaitAtStartOfDay, QStringLiteral("Hub Test Worker"));
            if (!ran) {
                std::lock_guard<std::mutex> inner(moLock);
                mbDone = true;
                moChanged.notify_all();
            }
        });
        moChanged.wait(lock, [this] { return mbDone; });
        return mbAttached;
    }

    // Ends the worker's context, which closes its link, and waits for it.
    void end()
    {
        {
            std::lock_guard<std::mutex> lock(moLock);
            mbStop = true;
            moChanged.notify_all();
        }
        if (moThread.joinable())
            moThread.join();
    }

private:
    std::mutex moLock;
    std::condition_variable moChanged;
    std::thread moThread;
    bool mbAttached = false;
    bool mbDone = false;
    bool mbStop = false;
};

void serve()
{
    if (qEnvironmentVariableIsSet("HUBTESTSERVICE_READY"))
        reportReady();
    Worker worker;
    for (;;) {
        Msg const message = Msg::receive(RECEIVE_SECONDS);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        if (message.name() == QStringLiteral("HubTestServiceWorkerStart") ||
            message.name() == QStringLiteral("HubTestServiceWorkerEnd")) {
            XmlList body;
            if (message.name() == QStringLiteral("HubTestServiceWorkerStart")) {
                body.set(QStringLiteral("Started"), worker.start(), XmlList::eSetModify);
            } else {
                worker.end();
                body.set(QStringLiteral("Ended"), true, XmlList::eSetModify);
            }
            message.reply(QStringLiteral("HubTestServiceWorker"), body);
            Msg::flush();
            continue;
        }
        if (message.name() == QStringLiteral("HubRtrShutdownPost"))
            return;
        if (message.name() == QStringLiteral("HubTestServiceDie"))
            std::_Exit(3);
        if (message.name() == QStringLiteral("HubTestServiceRestart"))
            std::_Exit(Context::RESTART_EXIT_CODE);
        if (message.name() == QStringLiteral("HubTestServiceQuit"))
            return;
        if (message.name() == QStringLiteral("HubTestServiceReady"))
            reportReady();
        if (message.name() != QStringLiteral("HubTestServiceIdentify"))
            continue;
        XmlList body;
        body.set(QStringLiteral("Title"), Context::title(), XmlList::eSetModify);
        body.set(QStringLiteral("Name"), Context::name(), XmlList::eSetModify);
        body.set(QStringLiteral("Group"), Context::group(), XmlList::eSetModify);
        body.set(QStringLiteral("OSPid"), Context::OSPid(), XmlList::eSetModify);
        body.set(QStringLiteral("TraceFile"), qEnvironmentVariable("QUARN_CONTEXT_TRACE_FILE"),
                 XmlList::eSetModify);
        if (Context::parentAddress().isValid())
            body.set(QStringLiteral("ParentAddress"), Context::parentAddress().toXml(), XmlList::eSetModify);
        message.reply(QStringLiteral("HubTestServiceIdentity"), body);
        Msg::flush();
    }
}

} // namespace

int main(int, char**)
{
    if (qEnvironmentVariableIsSet("HUBTESTSERVICE_EXIT")) {
        recordEnd();
        return 3;
    }
    bool ok = false;
    unsigned const port = qEnvironmentVariable("QUARN_HUB_PORT").toUInt(&ok);
    if (ok && port != 0)
        Quarn::MsgHandlerAttached::setHubPort(port);
    unsigned const flags = qEnvironmentVariable("HUBTESTSERVICE_FLAGS").toUInt() | Context::eIdentityFromEnvironment;
    bool const ran = Context::run(&serve, Context::eContextAttached, flags, QStringLiteral("Hub Test Service"));
    recordEnd();
    return ran ? 0 : 1;
}
