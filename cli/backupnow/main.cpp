// backupnow: pulls a manual trigger of the local job scheduler, which fires
// every schedule that carries a trigger of that name, or lists the triggers
// the scheduler knows.

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;
using Quarn::XmlList;

namespace {

QString const SCHEDULER = QStringLiteral("Scheduler");
int const REPLY_SECONDS = 30;

// The reply's count, whether the scheduler wrote it signed or unsigned; 0
// when it is missing.
int activationCount(XmlList const& body)
{
    Quarn::XmlListIterator const item = body.first(QStringLiteral("ActivationCount"));
    if (item.isNull())
        return 0;
    if (item.type() == XmlList::eTypeUint32)
        return static_cast<int>(item.getUint32());
    if (item.type() == XmlList::eTypeInt32)
        return item.getInt32();
    return 0;
}

// How many schedules the trigger fired; -1 when nothing was sent or no
// reply came (the reason already on standard error).
int fireManualTrigger(QString const& activationName, QString const& userTag)
{
    if (activationName.isEmpty()) {
        printLine(std::cerr, "The activation name must not be empty");
        return -1;
    }
    XmlList body;
    body.set(QStringLiteral("ActivationName"), activationName, XmlList::eSetModify);
    body.set(QStringLiteral("UserTag"), userTag, XmlList::eSetModify);
    QTRACE(Quarn::eTraceMsg, TraceNormal, << "Send activation request" << body);
    ServiceRequest request(SCHEDULER, SCHEDULER);
    Quarn::Msg reply;
    if (request.send(QStringLiteral("SchedulerManualTriggerRequest"), body))
        reply = request.wait(QStringLiteral("SchedulerManualTriggerReply"), REPLY_SECONDS);
    if (!reply.isValid()) {
        printLine(std::cerr, "No reply received from scheduler");
        return -1;
    }
    return activationCount(reply.body());
}

int trigger(std::string const& value)
{
    QString const name = QString::fromStdString(value);
    int const count = fireManualTrigger(name, QString());
    if (count < 0)
        return 1;
    if (count == 0) {
        printLine(std::cerr, QStringLiteral("No manual backups found with activation name ") + name);
        return 1;
    }
    if (count == 1)
        printLine(std::cout, QStringLiteral("Activated 1 manual backup with activation name ") + name);
    else
        printLine(std::cout, QStringLiteral("Activated %1 manual backups with activation name ").arg(count) + name);
    return 0;
}

int listTriggers()
{
    ServiceRequest request(SCHEDULER, SCHEDULER);
    Quarn::Msg reply;
    if (request.send(QStringLiteral("SchedulerListManualTriggersRequest"), XmlList()))
        reply = request.wait(QStringLiteral("SchedulerListManualTriggersReply"), REPLY_SECONDS);
    if (!reply.isValid()) {
        printLine(std::cerr, "No reply received from scheduler");
        return 1;
    }
    XmlList const triggers = reply.body();
    if (triggers.first().isNull()) {
        printLine(std::cout, "No manual triggers defined");
        return 0;
    }
    for (Quarn::XmlListIterator item = triggers.first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const data = item.getXmlList();
        QString policy;
        QString operation;
        if (!data.get(policy, QStringLiteral("Policy")) || !data.get(operation, QStringLiteral("Operation")))
            continue;
        printLine(std::cout, item.name() + QStringLiteral(":  Policy '") + policy + QStringLiteral("'  Operation '") +
                                 operation + QStringLiteral("'"));
    }
    return 0;
}

int body(po::variables_map const& options)
{
    if (options.count("trigger"))
        return trigger(options["trigger"].as<std::string>());
    return listTriggers();
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("backup options");
    po::options_description activate("Activate backup trigger", 80);
    activate.add_options()("trigger,t", po::value<std::string>(), "Manual trigger activation name");
    po::options_description listing("List backup trigger activation names", 80);
    listing.add_options()("list,l", "List backup trigger activation names");
    options.add(activate).add(listing);
    options.add_options()("help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "backupnow";
    tool.msFailureLine = "QuarnHub is not currently active";
    tool.msPrefix = "error: ";
    tool.mtActions = {"trigger", "list"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
