// processwatch: the engineers' window on the local hub's processes and their
// trace levels. It takes no options of its own; Qt's options pass through.
//
// Exit codes: 0 when the window was closed (and for --help), 1 when the hub
// could not be reached (the cause on standard error), 2 for an unknown
// argument.

#include "processwatch/processwatch.h"

#include "cli/common/clitool.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/qtoptions.h"
#include "baselibrary/trace.h"

#include <QApplication>

#include <cstring>
#include <iostream>

using Quarn::Context;

namespace {

void printUsage(std::ostream& stream)
{
    stream << "usage: processwatch [Qt options]\n"
              "Shows the local hub's processes and sets their trace levels.\n";
    stream.flush();
}

void body(int& result, int argc, char** argv)
{
    QTRACE(Quarn::eTraceHubViewer, TraceNormal, << "ProcessWatch: created context, starting process viewer");
    Quarn::Msg::setUI();
    QApplication application(argc, argv);
    int code = 0;
    {
        Quarn::ProcessWatch window;
        window.resize(650, 480);
        window.show();
        code = application.exec();
    }
    result = code;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc;) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            printUsage(std::cout);
            return 0;
        }
        int const taken = Quarn::QtOptions::length(argc, argv, i);
        if (taken == 0) {
            std::cerr << "error: " << Quarn::CommandLine::refusal(argv[i]) << "\n";
            printUsage(std::cerr);
            return Quarn::CommandLine::EXIT_USAGE;
        }
        i += taken;
    }
    int result = 0;
    if (!Context::run(&body, result, argc, argv, Context::eContextAttached,
                      Context::eDoNotWaitAtStartOfDay | Context::eAttachOnce, QStringLiteral("processwatch"))) {
        Quarn::Cli::printLine(std::cerr, "Unable to attach to the hub");
        QString const cause = Quarn::Cli::CliTool::contextFailureCause();
        if (!cause.isEmpty())
            Quarn::Cli::printLine(std::cerr, cause);
        return 1;
    }
    return result;
}
