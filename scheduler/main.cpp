// The job scheduler: a persistent context of the hub that fires the scheduled
// backups and local snapshots of the node's active rule set.

#include "scheduler/schedulelist.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#define SCHEDULER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

char const USAGE[] = "usage: scheduler [--help]\n"
                     "Fires the scheduled backups and local snapshots of this node; the hub starts it at start of day.\n";

QString const NAME = QStringLiteral("Scheduler");

void replicationLog(QString const& text)
{
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(QStringLiteral("Replication"), eLogLevelFailure, Quarn::Log::Attributes()) << text;
        log->sendMessage();
    }
}

// Waits for the hub router's notice that the context of that name and group
// is ready; the result's text for the trace in `why`.
bool waitUntilReady(QString const& name, QString& why)
{
    Quarn::MsgAddress const address(name, name);
    Quarn::XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body)
        .send(true);
    for (;;) {
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), -1);
        if (!reply.isValid()) {
            why = QStringLiteral("has not gone ready");
            return false;
        }
        if (!reply.source().isValid() || reply.source().type() == Quarn::eAddressAttachedRouted)
            continue;
        Quarn::XmlList const watched = reply.get(QStringLiteral("Address"), Quarn::XmlList());
        if (!watched.isEmpty()) {
            Quarn::MsgAddress const notified(watched);
            if (notified.isValid() && (notified.name() != name || notified.group() != name))
                continue;
        }
        if (reply.get(QStringLiteral("Success"), false))
            return true;
        why = QStringLiteral("failed to go ready");
        return false;
    }
}

void schedulerStart()
{
    QString why;
    SCHEDULER_TRACE(TraceNormal, << "Wait for the node manager to become ready");
    if (!waitUntilReady(QStringLiteral("NodeWarden"), why)) {
        replicationLog(QStringLiteral("Node Manager failed to go ready in a timely manner"));
        SCHEDULER_TRACE(TraceAlways, << "Node Manager" << why);
        return;
    }
    SCHEDULER_TRACE(TraceNormal, << "Wait for the distributor to become ready");
    if (!waitUntilReady(QStringLiteral("Distributor"), why)) {
        replicationLog(QStringLiteral("Distributor failed to go ready in a timely manner"));
        SCHEDULER_TRACE(TraceAlways, << "Distributor" << why);
        return;
    }
    SCHEDULER_TRACE(TraceNormal, << "Context initialized, create scheduler object");
    {
        ScheduleList list;
        list.run();
    }
    SCHEDULER_TRACE(TraceNormal, << "SchedList initialized, scheduler process exiting");
}

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    Quarn::Context::run([] { schedulerStart(); }, Quarn::Context::eContextAttached,
                        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                            Quarn::Context::ePersistent,
                        NAME, NAME, NAME);
    return 0;
}
