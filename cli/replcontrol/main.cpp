// replcontrol: stops, starts, pauses and resumes the replication streams of
// this node (requests to the distributor) and freezes or thaws its repository
// (requests to the node manager).

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"

#include "baselibrary/xmllist.h"

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

QString const DISTRIBUTOR = QStringLiteral("Distributor");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");

struct ReplicationActionS {
    char const* mpcOption;
    char const* mpcMessage;
    char const* mpcDone;
};

ReplicationActionS const REPLICATION_ACTIONS[] = {
    {"stop", "DistributorStopReplication", "Replication streams stopped"},
    {"start", "DistributorStartReplication", "Replication streams started"},
    {"pause", "DistributorPauseReplication", "Replication streams paused"},
    {"resume", "DistributorResumeReplication", "Replication streams resumed"},
};

// The distributor answers none of these requests: a request counts as sent
// when a distributor is attached on this node and the hub took it.
int sendToDistributor(ReplicationActionS const& action)
{
    ServiceRequest request(DISTRIBUTOR, DISTRIBUTOR);
    if (!request.reachable() || !request.send(QString::fromLatin1(action.mpcMessage), XmlList(), true)) {
        printLine(std::cerr, "Failed to send request Distributor");
        return 1;
    }
    printLine(std::cout, action.mpcDone);
    return 0;
}

// A freeze or a thaw through the node manager, which answers once the
// repository and the catalogue store have done it.
int freezeOrThaw(bool freeze)
{
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    QString const name = freeze ? QStringLiteral("NodeMgrRepositoryFreezeRequest")
                                : QStringLiteral("NodeMgrRepositoryThawRequest");
    if (!request.send(name, XmlList())) {
        printLine(std::cerr, "Failed to send request to Node Manager");
        return 1;
    }
    Msg const reply = request.wait(
        freeze ? QStringLiteral("NodeMgrRepositoryFreezeReply") : QStringLiteral("NodeMgrRepositoryThawReply"), -1);
    if (reply.isValid() && reply.get(QStringLiteral("Success"), false)) {
        printLine(std::cout, freeze ? "Repository frozen" : "Repository thawed");
        return 0;
    }
    printLine(std::cerr, freeze ? "Failed to freeze repository" : "Failed to thaw repository");
    return 1;
}

int body(po::variables_map const& options)
{
    for (ReplicationActionS const& action : REPLICATION_ACTIONS) {
        if (options.count(action.mpcOption))
            return sendToDistributor(action);
    }
    return freezeOrThaw(options.count("freeze") > 0);
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Control replication", 80);
    po::options_description stop("Stops all local replication streams", 80);
    // The short form h is help, as in every tool of the suite.
    stop.add_options()("stop", "Stop replication");
    po::options_description start("Starts all local replication streams", 80);
    start.add_options()("start,s", "Start replication");
    po::options_description pause("Pauses all local replication streams", 80);
    pause.add_options()("pause,p", "Pause replication");
    po::options_description resume("Resumes all local replication streams", 80);
    resume.add_options()("resume,r", "Resume replication");
    po::options_description freeze("Freeze the repository on this machine", 80);
    freeze.add_options()("freeze,F", "Freeze repository");
    po::options_description thaw("Thaw the frozen repository on this machine", 80);
    thaw.add_options()("thaw,T", "Thaw repository");
    options.add(stop).add(start).add(pause).add(resume).add(freeze).add(thaw);
    // Last, as the description lists it.
    po::options_description other(80);
    other.add_options()("help,h", "Display help");
    options.add(other);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "replcontrol";
    tool.msFailureLine = "Failed to communicate with hub service";
    tool.msPrefix = "error: ";
    tool.mtActions = {"stop", "start", "pause", "resume", "freeze", "thaw"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
