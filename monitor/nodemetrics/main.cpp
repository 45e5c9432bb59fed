// The node statistics program: the context "NodeMetrics" in group "Stats" on
// every node, a persistent service of its hub.

#include "monitor/common/statreply.h"
#include "monitor/nodemetrics/nodemetrics.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: nodemetrics [--help]\n";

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
