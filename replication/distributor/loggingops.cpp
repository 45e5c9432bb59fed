#include "replication/distributor/loggingops.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#define LOGGINGOPS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

LoggingOps::LoggingOps(Quarn::ThreadComms const& comms, std::shared_ptr<MemoryLogList> list)
    : moComms(comms), mpLoggingList(std::move(list))
{
}

void LoggingOps::threadMain()
{
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    Quarn::MsgHandlerPointer const gotLogs(new Quarn::MsgHandlerFunction([this](Quarn::Msg const&) {
        drain();
        return Quarn::eMsgResultHandled;
    }));
    Quarn::MsgHandlerPointer const shutdown(new Quarn::MsgHandlerFunction([](Quarn::Msg const&) {
        LOGGINGOPS_TRACE(TraceNormal, << "Got shutdown message");
        return Quarn::eMsgResultExit;
    }));
    Quarn::Msg::addHandler(QStringLiteral("ControllerGotLogs"), gotLogs);
    Quarn::Msg::addHandler(QStringLiteral("ControllerShutdown"), shutdown);
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        Quarn::Msg::wait(-1);
        drain();
        moComms.disconnect();
    }
    Quarn::Msg::removeHandler(QStringLiteral("ControllerShutdown"), shutdown);
    Quarn::Msg::removeHandler(QStringLiteral("ControllerGotLogs"), gotLogs);
}

void LoggingOps::drain()
{
    if (!mpLoggingList)
        return;
    LogListEntry entry;
    while (mpLoggingList->take(entry)) {
    }
}
