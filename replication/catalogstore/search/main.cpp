// The search program: started by a node's catalogue store, it answers the
// catalogue searches the master's proxy forwards to this node.

#include "replication/catalogstore/search/searchmanager.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: catsearch [--help]\n"
                     "The catalogue search program; the catalogue store starts it through the hub.\n";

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
            SearchManager manager;
            manager.run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eWaitForDisconnect |
            Quarn::Context::ePersistent,
        SearchManager::TITLE, SearchManager::CONTEXT_NAME, SearchManager::GROUP);
    return 0;
}
