// The mirror: the distributor of a mirror machine starts one per source
// node ("mirror-<node>"); it keeps the source's mirror streams as live
// copies on this machine.

#include "replication/mirror/mirrorcollector.h"
#include "replication/mirror/mirrorport.h"
#include "replication/mirror/mirrortrace.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <memory>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;

namespace {

char const USAGE[] = "usage: mirror [--help]\n"
                     "Keeps the mirror streams of one source node; the distributor starts it.\n";

QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const SHUTDOWN = QStringLiteral("ChildMgrShutdownPost");
QString const SOURCE_DATA = QStringLiteral("DispatcherSourceData");
QString const NOTIFY_ON_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");

// Asks the router to report when the parent exits; the report arrives as PROCESS_EXITED and names
// the process in its Address.
void registerNotifyOnExit(MsgAddress const& parent)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("Address"), parent.toXml(), Quarn::XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), NOTIFY_ON_EXIT, body).send();
}

// Waits for the parent's message that names the source, then runs the collector on it until that
// returns. Handlers for the parent's exit and for a shutdown are in place before the wait, so
// either can end a mirror that has not yet been given its data.
void body()
{
    MsgAddress const parent = Quarn::Context::parentAddress();
    if (!parent.isValid()) {
        MIRROR_TRACE(TraceAlways, << "Not a child process");
        return;
    }
    Quarn::MsgHandlerPointer const exited(new Quarn::MsgHandlerFunction([parent](Msg const& msg) {
        // Only the router's word counts for an exit, so another process cannot end the mirror by
        // claiming that its parent is gone.
        if (msg.source() != MsgAddress(MsgAddress::Router)) {
            MIRROR_TRACE(TraceAlways, << "ProcessExited message from invalid source" << msg.source());
            return Quarn::eMsgResultNotHandled;
        }
        MsgAddress const address(msg.get(QStringLiteral("Address"), Quarn::XmlList()));
        MIRROR_TRACE(TraceVerbose, << "Process" << address << "has exited");
        if (address == parent) {
            MIRROR_TRACE(TraceAlways, << "Parent process has exited");
            return Quarn::eMsgResultExit;
        }
        // The exit of some other process is left unhandled rather than swallowed.
        return Quarn::eMsgResultNotHandled;
    }));
    Quarn::MsgHandlerPointer const shutdown(new Quarn::MsgHandlerFunction([parent](Msg const& msg) {
        if (msg.source() == parent) {
            MIRROR_TRACE(TraceVerbose, << "Parent has requested a shutdown");
            return Quarn::eMsgResultExit;
        }
        // A shutdown from anyone but the parent is consumed and has no effect.
        MIRROR_TRACE(TraceAlways, << "Shutdown message from invalid source" << msg.source());
        return Quarn::eMsgResultHandled;
    }));
    // The handlers are added before the registration, so a report that comes at once finds its
    // handler.
    Msg::addHandler(PROCESS_EXITED, exited);
    Msg::addHandler(SHUTDOWN, shutdown);
    registerNotifyOnExit(parent);
    Msg const sourceData = Msg::wait(SOURCE_DATA, parent, -1);
    if (!sourceData.isValid()) {
        MIRROR_TRACE(TraceAlways, << "Failed to get source node message");
        // Each way out after this point takes off the handlers that are still installed.
        Msg::removeHandler(PROCESS_EXITED, exited);
        Msg::removeHandler(SHUTDOWN, shutdown);
        return;
    }
    registerNotifyOnExit(parent);
    // Only the exit handler goes here; the shutdown handler stays until the collector has
    // finished.
    Msg::removeHandler(PROCESS_EXITED, exited);
    MIRROR_TRACE(TraceVerbose, << "Start the collector using the supplied data");
    {
        // The inner block destroys the collector before the port of the process is closed, so
        // nothing the collector owns outlives the connection.
        auto collector = std::make_unique<MirrorCollector>(sourceData);
        collector->run();
    }
    MirrorPort::process().close();
    Msg::removeHandler(SHUTDOWN, shutdown);
}

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    // A call that only asks for help is answered here, before a context is started, and code
    // becomes the exit code.
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    // The distributor names each mirror "mirror-<node>"; under that name it
    // joins the group "Replay", whose contexts the command line asks for
    // their mirror points.
    QString const instance = qEnvironmentVariable("QUARN_CONTEXT_NAME");
    // Without an instance name the group is left empty too.
    Quarn::Context::run(body, Quarn::Context::eContextAttached, 13u, QStringLiteral("mirror"), instance,
                        instance.isEmpty() ? QString() : QStringLiteral("Replay"));
    return 1;
}
