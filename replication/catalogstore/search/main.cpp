// The search program: started by a node's catalogue store, it answers the
// catalogue searches the master's proxy forwards to this node.

#include "replication/catalogstore/search/searchmanager.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

char const USAGE[] = "usage: catsearch [--help]\n"
                     "The catalogue search program; the catalogue store starts it through the hub.\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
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
