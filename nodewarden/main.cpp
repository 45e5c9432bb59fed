// The node manager: runs on every node as the hub's start-of-day service
// "NodeWarden" and serves until the hub stops it.

#include "nodewarden/nodewarden.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

namespace {

char const USAGE[] = "usage: nodewarden [--help]\n"
                     "Runs the node manager of this node; the hub starts it at start of day.\n";

// Exit codes: 0 after a normal end, 1 when the node manager could not start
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
            NodeWarden warden;
            started = warden.run();
        },
        Quarn::Context::eContextAttached, NodeWarden::ATTACH_FLAGS, NodeWarden::TITLE, NodeWarden::NAME,
        NodeWarden::NAME);
    return ran && started ? 0 : EXIT_FAILED;
}
