#ifndef HUB_HUBSERVICE_H
#define HUB_HUBSERVICE_H

#include "baselibrary/netaddress.h"

#include <QString>
#include <QStringList>

// The hub program's shell. Without an argument the program is the daemon
// "QuarnHub" and runs in the foreground under its supervisor (systemd's
// notification protocol when the supervisor asks for it); with one command
// word it installs, uninstalls, starts or stops that daemon.
//
// The daemon's status record, the progress counter and the next progress time
// form one process-wide record, changed only under its lock: the stop-signal
// thread, the service's main thread (which becomes the hub manager) and the
// OS thread all report. The supervisor hears of every report while it is
// known (the status handle exists).

enum HubServiceStateE : unsigned {
    eServiceStopped = 1,
    eServiceStartPending = 2,
    eServiceStopPending = 3,
    eServiceRunning = 4
};

enum HubServiceControlE : unsigned { eServiceControlStop = 1, eServiceControlShutdown = 5 };

// The daemon's status as its supervisor last saw it.
struct HubServiceStatusS {
    static constexpr unsigned ACCEPT_STOP = 0x1;
    static constexpr unsigned ACCEPT_SHUTDOWN = 0x4;

    unsigned muiState = eServiceStartPending;
    unsigned muiControlsAccepted = 0;
    unsigned muiExitCode = 0;
    unsigned muiServiceExitCode = 0;
    unsigned muiCheckpoint = 1;
    unsigned muiWaitHint = 60000;
};

// The program's main function: the exit code. "--help" prints what the
// program takes on standard output; an unknown word, or more than one,
// prints why with that text on standard error and exits with 1.
int serviceShellMain(int argc, char** argv);

// The body of an administration command; result is 0 when it succeeded and
// is left as it was otherwise.
void hubAdmin(int& result, QString const& argument);

// The daemon: registers its stop handling, finds the home directory and runs
// the hub in a context of its own; 0 after a clean stop.
int serviceMain();
void serviceBody(int& result);

// A control from the supervisor: stop and shut-down set the stop event, any
// other reports the status again.
void serviceControlHandler(unsigned control);

void setServiceState(HubServiceStateE state);
void reportServiceStatus();
// Reports while the daemon starts or stops, at most once every 10 seconds.
void reportProgress();

// Puts the status record back to its first values with the supervisor's
// address (empty: the status handle does not exist). serviceMain does this
// once; tests use it.
void resetServiceStatus(QString const& supervisorAddress);
HubServiceStatusS serviceStatus();

// A start the hub cannot complete (a port it cannot listen on, a service it
// cannot start, a configuration file that does not parse): traced, and
// written as one line on standard error for whoever runs the hub in the
// foreground. The daemon then exits with 1 whatever its threads report.
void reportStartFailure(QString const& reason);
bool startFailed();
// What the user should know of a start the hub completes all the same (a
// configuration file it replaced): traced, and one line on standard error.
void reportStartNotice(QString const& notice);
// The failure of a listener on `address` (role: "the link port", ...), with
// the system's reason, which a fresh bind of that address tells; the socket
// result's name when that bind succeeds.
void reportListenFailure(QString const& role, Quarn::NetAddress const& address, char const* result);

#endif
