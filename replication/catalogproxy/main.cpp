// The catalogue proxy: a start-of-day service of the master's hub, where
// catalogue searches, browses and restore starts are sent.

#include "replication/catalogproxy/catalogproxy.h"

#include "baselibrary/context.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: catalogproxy [--help]\n";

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
            CatalogProxy proxy;
            proxy.run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::ePersistent,
        CatalogProxy::TITLE, CatalogProxy::CONTEXT_NAME, CatalogProxy::GROUP);
    return 0;
}
