/*
 * Runs a thread that links to the controller and then waits for messages until the shutdown
 * handler ends the wait.
 */
#include "replication/distributor/cleanup.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#define CLEANUP_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

Cleanup::Cleanup(Quarn::ThreadComms const& comms) : moComms(comms) {}

void Cleanup::threadMain()
{
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    Quarn::MsgHandlerPointer const shutdown(new Quarn::MsgHandlerFunction([](Quarn::Msg const&) {
        CLEANUP_TRACE(TraceNormal, << "Got shutdown message");
        return Quarn::eMsgResultExit;
    }));
    // Registered before the link is made, so a shutdown sent as soon as the thread is linked finds
    // its handler.
    Quarn::Msg::addHandler(QStringLiteral("ControllerShutdown"), shutdown);
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        Quarn::Msg::wait(-1);
        moComms.disconnect();
    }
    Quarn::Msg::removeHandler(QStringLiteral("ControllerShutdown"), shutdown);
}
