// The central director: the context "CentralDirector" in group "Stats" that
// consoles ask for live statistics; a persistent start-of-day service of the
// master's hub.

#include "monitor/centraldirector/centraldirector.h"
#include "monitor/common/statreply.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: centraldirector [--help]\n";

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
    bool const ran = Quarn::Context::run(
        [] {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Context initialized, create central director object");
            {
                CentralDirector director;
                director.run();
            }
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Central Director exited");
        },
        Quarn::Context::eContextAttached, Quarn::Context::ePersistent | Quarn::Context::eDoNotWaitAtStartOfDay,
        CentralDirector::TITLE, QLatin1String(StatReply::CENTRAL_DIRECTOR_NAME), QLatin1String(StatReply::STATS_GROUP));
    return ran ? 0 : 1;
}
