#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

// Builds the hub's process-wide state and its thread table: the manager
// context with its configuration and trace table, the machine name and the
// well-known thread addresses, and the eight hub thread entries. The threads
// themselves are not started yet.
void hubBody(int& result, int, char**)
{
    result = 1;
    Quarn::ConfigLocal profile(QStringLiteral("profile.cfg"));
    Quarn::XmlList machine;
    QString name;
    if (!profile.get(machine, QStringLiteral("Machine")) || !machine.get(name, QStringLiteral("Name")) ||
        name.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine profile does not name this machine");
        return;
    }
    setHubMachineName(Quarn::MachineName(name));

    setHubManagerContext(new HubManagerContext());
    boost::shared_ptr<HubManagerContext> manager = hubManagerContext();
    if (!*manager) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to initialize 'manager' context");
        return;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Machine name is" << name);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Allocate the slots for the hub threads");
    unsigned const osPid = Quarn::Context::OSPid();
    for (unsigned slot = 1; slot <= 8; ++slot)
        manager->createHubProcess(slot, osPid, slot);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Manager address" << hubManagerAddress());
    result = manager->process(hubManagerAddress().binary()) ? 0 : 1;
    setHubManagerContext(nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    int result = 1;
    if (!Quarn::Context::run(&hubBody, result, argc, argv, Quarn::Context::eContextStandalone, 0,
                             QStringLiteral("hub")))
        return 1;
    return result;
}
