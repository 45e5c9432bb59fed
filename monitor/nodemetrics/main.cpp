// The node statistics program: the context "NodeMetrics" in group "Stats" on
// every node, a persistent service of its hub.

#include "monitor/common/statreply.h"
#include "monitor/nodemetrics/nodemetrics.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

char const USAGE[] = "usage: nodemetrics [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    // Other services (the distributor) wait for this one to be ready.
    unsigned const flags =
        Quarn::Context::ePersistent | Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady;
    bool const ran = Quarn::Context::run(
        [] {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Context initialized, create node metrics object");
            {
                NodeMetrics metrics(Quarn::Context::machineName().fullName());
                metrics.run();
            }
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "NodeMetrics exited");
        },
        Quarn::Context::eContextAttached, flags, NodeMetrics::TITLE, QLatin1String(StatReply::NODE_METRICS_NAME),
        QLatin1String(StatReply::STATS_GROUP));
    return ran ? 0 : 1;
}
