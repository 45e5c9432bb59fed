// The catalogue restore program: started by a node's catalogue store; hands
// the restores of that node's stores to their restore agents.

#include "replication/catalogstore/restore/restoremanager.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: catrestore [--help]\n";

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
