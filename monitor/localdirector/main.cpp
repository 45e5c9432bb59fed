// The local director: started by the central director on its own machine; it
// relays statistics requests to the nodes and their records back.

#include "monitor/localdirector/localdirector.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: localdirector [--help]\n"
                     "  Started by the central director through its hub; not run by hand.\n";

}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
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
                LocalDirector director(parent);
                director.run();
            }
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Local Director exited");
        },
        Quarn::Context::eContextAttached, Quarn::Context::ePersistent, QStringLiteral("Local Director"));
    return ran && started ? 0 : 1;
}
