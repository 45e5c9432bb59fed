// The distributor program: a persistent context of the hub that runs the
// controller on its main thread.

#include "replication/distributor/controller.h"

#include "baselibrary/context.h"

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: distributor [--help]\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
    QString const name = Controller::PROCESS_NAME;
    Quarn::Context::run([] { distributorStart(); }, Quarn::Context::eContextAttached,
                        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                            Quarn::Context::ePersistent,
                        name, name, name);
    return 0;
}
