// The catalogue proxy: a start-of-day service of the master's hub, where
// catalogue searches, browses and restore starts are sent.

#include "replication/catalogproxy/catalogproxy.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

namespace {

char const USAGE[] = "usage: catalogproxy [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    Quarn::Context::run(
        [] {
            CatalogProxy proxy;
            proxy.run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::ePersistent,
        CatalogProxy::TITLE, CatalogProxy::CONTEXT_NAME, CatalogProxy::GROUP);
    return 0;
}
