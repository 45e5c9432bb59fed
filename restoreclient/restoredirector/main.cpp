// The restore director: started by the console for one restore job; runs
// the job and reports its progress and outcome to the console.

#include "restoreclient/restoredirector/restoredirector.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

namespace {

char const USAGE[] = "usage: restoredirector [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    bool const ran = Quarn::Context::run(
        [] {
            RestoreDirector director;
            director();
        },
        Quarn::Context::eContextAttached, 0, RestoreDirector::TITLE);
    return ran ? 0 : 1;
}
