#include "hub/hubmain.h"
#include "hub/hubmanager.h"

#include "baselibrary/context.h"
#include "platform/stopsignal.h"

namespace {

void hubBody(int& result, int, char**)
{
    result = hubMain();
}

} // namespace

int main(int argc, char** argv)
{
    // SIGTERM and SIGINT stop the hub in order, as a service stop does.
    Quarn::Platform::watchStopSignals(&hubRequestShutdown);
    int result = 1;
    if (!Quarn::Context::run(&hubBody, result, argc, argv, Quarn::Context::eContextStandalone, 0,
                             QStringLiteral("hub")))
        return 1;
    return result;
}
