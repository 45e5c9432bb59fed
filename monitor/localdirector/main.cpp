// The local director: started by the central director on its own machine; it
// relays statistics requests to the nodes and their records back.

#include "monitor/localdirector/localdirector.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>

namespace {

char const USAGE[] = "usage: localdirector [--help]\n"
                     "  Started by the central director through its hub; not run by hand.\n";

}

int main(int argc, char** argv)
{
    // When answerHelpOnly() returns true it has dealt with the call, and this variable holds the
    // exit code; no context has been started by then.
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    // Set only after a valid parent address is found, so a context that runs without a parent
    // still ends with exit code 1.
    bool started = false;
    bool const ran = Quarn::Context::run(
        [&started] {
            Quarn::MsgAddress const parent = Quarn::Context::parentAddress();
            if (!parent.isValid()) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Not a child process");
                std::fputs("localdirector: not started by the central director\n", stderr);
                return;
            }
            started = true;
            {
                // The inner block destroys the director before the exit trace below, while the
                // lambda still runs inside the context.
                LocalDirector director(parent);
                director.run();
            }
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Local Director exited");
        },
        Quarn::Context::eContextAttached, Quarn::Context::ePersistent, QStringLiteral("Local Director"));
    return ran && started ? 0 : 1;
}
