// A small program that runs its body inside a standalone process context and
// traces a few lines into its trace file (<trace directory>/standalone-<pid>.tra).

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "Usage: standalone [argument...]\n"
                     "  Runs a standalone context and traces each argument into its trace file.\n"
                     "  --help  show this text\n"
                     "QUARN_HOME names the suite's home directory when the registry records none.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    int result = 0;
    bool const ran = Quarn::Context::run(
        [](int& exitCode, int count, char** arguments) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Standalone started with" << count << "arguments");
            for (int i = 1; i < count; ++i)
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Argument" << i << arguments[i]);
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Context" << Quarn::Context::id() << "title" << Quarn::Context::title() << "home"
                   << Quarn::FixedPath::home());
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Standalone finished");
            std::printf("Traced to %s\n", qPrintable(Quarn::FixedPath::trace()));
            exitCode = 0;
        },
        result, argc, argv, Quarn::Context::eContextStandalone, Quarn::Context::eIdentityFromEnvironment,
        QStringLiteral("Standalone"));
    if (!ran) {
        std::fprintf(stderr, "standalone: no home directory (set QUARN_HOME to an existing directory)\n");
        return 1;
    }
    return result;
}
