#ifndef QUARN_CLI_DIAGBUNDLE_SERVICECONTROL_H
#define QUARN_CLI_DIAGBUNDLE_SERVICECONTROL_H

#include <QString>

namespace Quarn::Diag {

// Whether the hub runs: a process whose program, links resolved, is
// <home>/bin/hub.
bool isHubRunning();
// Whether the capture daemon runs: its "QFilterDebug" port takes a connection.
bool isFilterRunning();

// Starting and stopping the hub ("hub", service "QuarnHub") and the capture
// daemon ("filter", service "QuarnCapture"), or both ("all"), through the
// platform's service manager as they are installed (systemd unit or pid
// file). The machine is probed once before anything is done; the daemon is
// never stopped or started alone under a running hub. Every refusal and
// failure is a line on standard error naming its cause.
class ServiceControl {
public:
    enum OperationE { eStart = 0, eStop = 1, eRestart = 2 };

    // How long a restart waits for the hub to be gone after its stop
    // (QUARN_DIAG_STOP_WAIT, in seconds, sets another limit for tests).
    static int const STOP_WAIT_SECONDS = 60;

    ServiceControl(OperationE operation, QString const& service);

    bool control();

private:
    bool restart();

    OperationE meOperation;
    QString msService;
};

} // namespace Quarn::Diag

#endif
