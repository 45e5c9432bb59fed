// snaprules: takes a persistent snapshot of the local volumes that one policy
// of a rule set protects. It runs as a standalone context, so it works while
// the hub is stopped; the job scheduler starts it with every value option and
// reads its exit code.

#include "cli/common/clitool.h"
#include "cli/snaprules/policysnapshot.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace po = boost::program_options;
using Quarn::Cli::printLine;

namespace {

// An option's value as a decimal number; any other text counts as 0.
unsigned decimal(po::variables_map const& options, char const* name)
{
    if (options.count(name) == 0)
        return 0;
    std::string const& text = options[name].as<std::string>();
    if (text.empty() || text.size() > 10)
        return 0;
    unsigned long long value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0xFFFFFFFFull ? 0 : static_cast<unsigned>(value);
}

// The newest rule set: the largest folder of the rules base named by a
// number written as the number is ("12", not "012"); 0 when there is none.
unsigned newestRuleSet()
{
    unsigned newest = 0;
    QDir const base(Quarn::FixedPath::rulesBase());
    for (QString const& name : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        unsigned const value = name.toUInt(&number, 10);
        if (number && QString::number(value) == name && value > newest)
            newest = value;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Read rules set" << newest);
    return newest;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description volumes("List Policy's Volumes", 80);
    volumes.add_options()
        ("rules,r", po::value<std::string>(), "Rule set")
        ("policy,p", po::value<std::string>(), "Policy")
        ("id,i", po::value<std::string>(), "Id of first rule in policy")
        ("operation,o", po::value<std::string>(), "Snapshot op within policy")
        ("snapopid,s", po::value<std::string>(), "Id of snapshot op");
    po::options_description options("snaprules: Create a snapshot of a policy on the local file system\n\n"
                                    "snaprules [-r <rules>] -p <policy> [-i <id>] [-o <op> [-s <opid>]]\n\n"
                                    "snaprules options",
                                    80);
    // One option answers "-?" too.
    po::options_description help(80);
    help.add_options()("help,h", "Display help");
    options.add(volumes).add(help);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "snaprules";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "error: ";
    tool.mtActions = {"rules", "policy", "id", "operation", "snapopid"};
    tool.mbStandalone = true;
    Quarn::Cli::CliTool const frame(tool, options);

    std::vector<char*> arguments(argv, argv + argc);
    static char helpShort[] = "-h";
    for (char*& argument : arguments) {
        if (std::strcmp(argument, "-?") == 0)
            argument = helpShort;
    }

    auto const body = [&frame](po::variables_map const& values) {
        unsigned const ruleSet = values.count("rules") > 0 ? decimal(values, "rules") : newestRuleSet();
        QString const policy =
            values.count("policy") > 0 ? QString::fromStdString(values["policy"].as<std::string>()) : QString();
        QString const operation =
            values.count("operation") > 0 ? QString::fromStdString(values["operation"].as<std::string>()) : QString();
        if (policy.isEmpty() || ruleSet == 0) {
            frame.printUsage(std::cerr);
            return 1;
        }
        PolicySnapshot snapshot(ruleSet, policy, decimal(values, "id"), operation, decimal(values, "snapopid"));
        if (!snapshot.isValid()) {
            printLine(std::cerr, "Failed to set up local policy snapshot");
            printLine(std::cerr, snapshot.error());
            return 1;
        }
        if (!snapshot.snapshot()) {
            printLine(std::cerr, "Failed to create local policy snapshot");
            printLine(std::cerr, snapshot.error());
            return 1;
        }
        printLine(std::cout, QStringLiteral("Snapshot created for volumes: ") +
                                 snapshot.volumes().join(QStringLiteral(", ")));
        return 0;
    };
    return frame.run(static_cast<int>(arguments.size()), arguments.data(), body);
}
