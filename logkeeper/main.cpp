// The system log's keeper: runs on the master as the hub's start-of-day
// service "LogKeeper" and serves until the hub stops it.

#include "logkeeper/logkeeper.h"
#include "logkeeper/logkeepermessages.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

namespace {

char const USAGE[] = "usage: logkeeper [--help]\n"
                     "Keeps the suite's system log; the hub starts it at start of day.\n";

// Exit codes: 0 after a normal end, 1 when the log keeper could not start
// (no hub to attach to, or its start-up failed), 2 for a bad command line.
int const EXIT_FAILED = 1;

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    bool started = false;
    bool const ran = Quarn::Context::run(
        [&started] {
            LogKeeper keeper;
            started = keeper.run();
        },
        Quarn::Context::eContextAttached, LogKeeper::ATTACH_FLAGS, LogKeeper::TITLE, LogKeeperMessages::CONTEXT_NAME,
        QString());
    return ran && started ? 0 : EXIT_FAILED;
}
