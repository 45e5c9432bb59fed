// The system log's keeper: runs on the master as the hub's start-of-day
// service "LogKeeper" and serves until the hub stops it.

#include "logkeeper/logkeeper.h"
#include "logkeeper/logkeepermessages.h"

#include "baselibrary/context.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: logkeeper [--help]\n"
                     "Keeps the suite's system log; the hub starts it at start of day.\n";

// Exit codes: 0 after a normal end, 1 when the log keeper could not start
// (no hub to attach to, or its start-up failed), 2 for a bad command line.
int const EXIT_FAILED = 1;
int const EXIT_USAGE = 2;

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return EXIT_USAGE;
    }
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
