// diagbundle: the support tool of a node. It packs the node's diagnostics
// into one archive, stops and starts the hub and the capture daemon, wipes
// the replication state and sets the trace levels. It attaches to no hub (it
// is what stops and starts it) and runs in a context of its own.

#include "cli/common/clitool.h"
#include "cli/diagbundle/diagdump.h"
#include "cli/diagbundle/servicecontrol.h"
#include "cli/diagbundle/statereset.h"
#include "cli/diagbundle/tracesettings.h"

#include "baselibrary/fixedpath.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace po = boost::program_options;
using Quarn::Cli::printLine;

namespace {

enum KindE { eKindService = 1, eKindReset = 2, eKindTrace = 4, eKindDump = 8 };

QString text(po::variables_map const& options, char const* name)
{
    return QString::fromStdString(options[name].as<std::string>());
}

int runOperation(po::variables_map const& options)
{
    unsigned kinds = 0;
    QString service;
    bool const start = options.count("start") > 0;
    bool const stop = options.count("stop") > 0;
    if (start) {
        service = text(options, "start");
        kinds |= eKindService;
    }
    if (stop) {
        service = text(options, "stop");
        kinds |= eKindService;
    }
    if (options.count("reset"))
        kinds |= eKindReset;
    std::int32_t split = 0;
    if (options.count("split")) {
        split = options["split"].as<std::int32_t>();
        kinds |= eKindDump;
    }
    QString config;
    bool mini = false;
    if (options.count("config")) {
        config = text(options, "config");
        // A named configuration makes a mini dump unless a full one is asked for.
        mini = options.count("full") == 0;
        kinds |= eKindDump;
    }
    QString output;
    if (options.count("output_dir"))
        output = text(options, "output_dir");
    if (options.count("mini")) {
        mini = true;
        kinds |= eKindDump;
    }
    if (options.count("full"))
        kinds |= eKindDump;
    QString level, toFile, directory;
    if (options.count("trace")) {
        level = text(options, "trace");
        kinds |= eKindTrace;
    }
    if (options.count("trace_to_file")) {
        toFile = text(options, "trace_to_file");
        kinds |= eKindTrace;
    }
    if (options.count("trace_dir")) {
        directory = text(options, "trace_dir");
        kinds |= eKindTrace;
    }

    switch (kinds) {
    case eKindService:
        if (start && stop) {
            printLine(std::cerr, "Cannot start and stop services at the same time");
            return 1;
        }
        return Quarn::Diag::ServiceControl(start ? Quarn::Diag::ServiceControl::eStart
                                                 : Quarn::Diag::ServiceControl::eStop,
                                           service)
                       .control()
                   ? 0
                   : 1;
    case eKindReset:
        return Quarn::Diag::StateReset().reset() ? 0 : 1;
    case eKindDump: {
        if (config.isEmpty())
            config = Quarn::FixedPath::config() + QStringLiteral("/diagbundle.cfg");
        if (output.isEmpty())
            output = Quarn::FixedPath::runtime();
        QString problem;
        if (!Quarn::Diag::DiagDump::checkConfigFile(config, problem)) {
            printLine(std::cerr, problem);
            return 1;
        }
        return Quarn::Diag::DiagDump(output, config, mini, split).run() ? 0 : 1;
    }
    case eKindTrace:
        return Quarn::Diag::TraceSettings(level, toFile, directory).apply(std::cin) ? 0 : 1;
    case 0:
        printLine(std::cerr, "A dump option (--full or --mini) is needed with --output_dir");
        return 1;
    default:
        printLine(std::cerr, "Cannot mix multiple option types");
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description help("", 80);
    help.add_options()("help,h", "Display help");
    po::options_description service("service options", 80);
    service.add_options()("stop", po::value<std::string>(), "Stop service, where arg is hub, filter or all")(
        "start", po::value<std::string>(), "Start service, where arg is hub, filter or all");
    po::options_description state("state options", 80);
    state.add_options()("reset", "Reset Keldram system state");
    po::options_description dump("dump options", 80);
    dump.add_options()("full,f", "Perform full dump")("mini,m", "Perform mini-dump")(
        "config,c", po::value<std::string>(), "optional custom config file")(
        "output_dir,o", po::value<std::string>(), "optional output directory. default is Quarn runtime")(
        "split,s", po::value<std::int32_t>(), "Split zip file into chunks of given Kbs");
    po::options_description trace("trace options", 80);
    trace.add_options()("trace,t", po::value<std::string>(), "set trace level")(
        "trace_dir,d", po::value<std::string>(), "set trace directory")(
        "trace_to_file,w", po::value<std::string>(), "set trace to file (true|false)");
    po::options_description options("diagbundle options", 80);
    options.add(help).add(service).add(state).add(dump).add(trace);

    // "-?" asks for help as "-h" does: one option answers both.
    std::vector<char*> arguments(argv, argv + argc);
    static char helpLetter[] = "-h";
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (std::strcmp(arguments[i], "-?") == 0)
            arguments[i] = helpLetter;
    arguments.push_back(nullptr);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "diagbundle";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "error: ";
    tool.miStyle = 0;
    tool.mtActions = {"stop", "start", "reset", "full", "mini", "config", "output_dir", "split",
                      "trace", "trace_dir", "trace_to_file"};
    tool.mbStandalone = true;
    Quarn::Cli::CliTool const frame(tool, options);
    return frame.run(argc, arguments.data(), runOperation);
}
