// The central director: the context "CentralDirector" in group "Stats" that
// consoles ask for live statistics; a persistent start-of-day service of the
// master's hub.

#include "monitor/centraldirector/centraldirector.h"
#include "monitor/common/statreply.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

char const USAGE[] = "usage: centraldirector [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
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
