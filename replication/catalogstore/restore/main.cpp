// The catalogue restore program: started by a node's catalogue store; hands
// the restores of that node's stores to their restore agents.

#include "replication/catalogstore/restore/restoremanager.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

char const USAGE[] = "usage: catrestore [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    Quarn::Context::run(
        [] {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Starting catalogstore restore interface");
            {
                RestoreManager manager;
                manager.run();
            }
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "CatalogStore restore interface exiting");
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eWaitForDisconnect |
            Quarn::Context::ePersistent,
        RestoreManager::TITLE, RestoreManager::CONTEXT_NAME, RestoreManager::GROUP);
    return 0;
}
