// The restore director: started by the console for one restore job; runs
// the job and reports its progress and outcome to the console.

#include "restoreclient/restoredirector/restoredirector.h"

#include "baselibrary/context.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: restoredirector [--help]\n";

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
            RestoreDirector director;
            director();
        },
        Quarn::Context::eContextAttached, 0, RestoreDirector::TITLE);
    return ran ? 0 : 1;
}
