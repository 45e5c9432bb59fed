#include "replication/distributor/schedulerengine.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#define SCHEDULER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

SchedulerEngine::SchedulerEngine(QString const& scheduleFile, QString const& name)
    : moComms(name), msScheduleFile(scheduleFile)
{
}

void SchedulerEngine::operator()()
{
    Quarn::Context context(Quarn::Context::eContextMonitored, 1, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    run();
}

void SchedulerEngine::run()
{
    Quarn::MsgHandlerPointer const changeFile(new Quarn::MsgHandlerFunction(
        [this](Quarn::Msg const& msg) { return handleChangeScheduleFile(msg); }));
    Quarn::MsgHandlerPointer const shutDown(new Quarn::MsgHandlerFunction([](Quarn::Msg const&) {
        SCHEDULER_TRACE(TraceNormal, << "Schedule thread told to shut down");
        return Quarn::eMsgResultExit;
    }));
    Quarn::Msg::addHandler(QStringLiteral("ChangeScheduleFile"), changeFile);
    Quarn::Msg::addHandler(QStringLiteral("SchedulerShutDown"), shutDown);
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        SCHEDULER_TRACE(TraceNormal, << "Schedule" << msScheduleFile << "gives no limit");
        Quarn::XmlList body;
        body.set(QStringLiteral("SchedulerBandwidth"), -1, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("SchedulerBandwidthIndex"), 3, Quarn::XmlList::eSetModify);
        moComms.send(QStringLiteral("SchedulerChangeBandwidth"), body);
        Quarn::Msg::wait(-1);
        moComms.disconnect();
    }
    Quarn::Msg::removeHandler(QStringLiteral("ChangeScheduleFile"), changeFile);
    Quarn::Msg::removeHandler(QStringLiteral("SchedulerShutDown"), shutDown);
    SCHEDULER_TRACE(TraceNormal, << "Schedule thread exiting");
}

Quarn::MsgResult SchedulerEngine::handleChangeScheduleFile(Quarn::Msg const& msg)
{
    msScheduleFile = msg.get(QStringLiteral("ScheduleFileName"), msScheduleFile);
    SCHEDULER_TRACE(TraceNormal, << "Schedule file is now" << msScheduleFile);
    return Quarn::eMsgResultHandled;
}
