// The distributor program: a persistent context of the hub that runs the
// controller on its main thread.

#include "replication/distributor/controller.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

namespace {

char const USAGE[] = "usage: distributor [--help]\n";

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    QString const name = Controller::PROCESS_NAME;
    Quarn::Context::run([] { distributorStart(); }, Quarn::Context::eContextAttached,
                        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                            Quarn::Context::ePersistent,
                        name, name, name);
    return 0;
}
