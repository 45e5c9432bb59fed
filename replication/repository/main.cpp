// The repository: the hub starts it at start of day as the context
// "Repository"; it keeps the stores of the machines that replicate to this
// node and serves until the hub stops it.

#include "replication/repository/manager.h"

#include "baselibrary/context.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: repository [--help]\n"
                     "Runs the repository of this node; the hub starts it at start of day.\n";

// Exit codes: 0 after an orderly end, 1 when the repository could not run as
// a context of the hub or could not start (its system-log entry says why), 2
// for a bad command line.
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
            boost::shared_ptr<Manager> manager = boost::make_shared<Manager>();
            started = manager->run(manager);
            manager.reset();
        },
        Quarn::Context::eContextAttached, Manager::CONTEXT_FLAGS, Manager::NAME, Manager::NAME, Manager::NAME);
    return ran && started ? 0 : EXIT_FAILED;
}
