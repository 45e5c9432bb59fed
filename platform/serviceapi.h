#ifndef QUARN_PLATFORM_SERVICEAPI_H
#define QUARN_PLATFORM_SERVICEAPI_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Quarn::Platform {

// What a daemon is installed as.
struct ServiceDefinitionS {
    QString msName;          // e.g. "QuarnHub": unit "quarnhub.service", pid file "quarnhub.pid"
    QString msDisplayName;   // a comment line of the unit
    QString msDescription;
    QString msProgram;       // absolute path, started without arguments
    unsigned long long muiOpenFileLimit = 0;  // its open-file limit; 0 leaves the manager's default
    bool mbRestartOnFailure = false;          // systemd starts it again when it dies or fails
};

// The service manager of this machine. Where systemd runs (the directory
// /run/systemd/system exists) a daemon is a unit file "<name>.service" (name
// in lower case) of type notify, enabled for boot, and every operation goes
// through systemctl, started with an argument array. Elsewhere the unit file
// is only the record of the installation, and the manager keeps a pid file
// "<name>.pid" in the run-time directory: start launches the program in a
// session of its own and waits for its "READY=1" notification, stop sends it
// SIGTERM and waits for it to end.
//
// Environment, so that tests never touch the real system:
// QUARN_SERVICE_MODE "systemd" or "pidfile" chooses the mode;
// QUARN_SERVICE_UNIT_DIR the directory of the unit files (default
// /etc/systemd/system with systemd, /etc/quarn without); QUARN_SYSTEMCTL the
// systemctl program.
//
// Failures answer false with error = errno, or EIO when systemctl refused
// (its own message went to standard error).
class ServiceManager {
public:
    enum ModeE { eModeSystemd = 0, eModePidFile = 1 };

    explicit ServiceManager(QString const& runtimeDirectory);
    // The manager `name` was installed with: when the environment chooses
    // neither a mode nor a unit directory and the run-time directory holds
    // the daemon's unit file (an installation whose unit directory was the
    // run-time directory, as the one-node suite's is), the pid-file mode
    // with that directory; otherwise as the constructor above chooses. So a
    // daemon started that way is stopped with its home alone.
    ServiceManager(QString const& runtimeDirectory, QString const& name);

    // False when the systemd mode has no systemctl to run.
    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }
    unsigned error() const { return muiError; }
    ModeE mode() const { return meMode; }
    QString const& unitDirectory() const { return msUnitDirectory; }
    QString unitPath(QString const& name) const;
    QString pidFilePath(QString const& name) const;

    // Installs and enables the daemon; EEXIST when it is installed already.
    bool createService(ServiceDefinitionS const& service, unsigned& error);
    // Whether the daemon is installed (ENOENT when not).
    bool openService(QString const& name, unsigned& error) const;
    // Disables and removes an installed daemon; a running one is not stopped.
    bool deleteService(QString const& name, unsigned& error);
    // Starts the daemon and waits until it is ready: EALREADY when it runs,
    // ESRCH when it ended before it was ready, ETIMEDOUT when it did not
    // become ready in time.
    bool startService(QString const& name, unsigned& error);
    // Stops the daemon and waits for its end: ESRCH when it does not run.
    bool stopService(QString const& name, unsigned& error);
    // The process id of the running daemon in pid-file mode; 0 when none.
    unsigned runningPid(QString const& name) const;

    // The unit file of a daemon; empty when its program cannot be written in
    // one (a line end in it).
    static QByteArray unitText(ServiceDefinitionS const& service);
    // The program of a unit file as unitText writes it; empty when none.
    static QString unitProgram(QByteArray const& text);

private:
    bool runSystemctl(QStringList const& arguments, unsigned& error) const;
    QString installedProgram(QString const& name, unsigned& error) const;
    bool startWithPidFile(QString const& name, unsigned& error);
    bool stopWithPidFile(QString const& name, unsigned& error);

    ModeE meMode;
    QString msUnitDirectory;
    QString msRuntimeDirectory;
    QString msSystemctl;
    bool mbValid;
    unsigned muiError;
};

} // namespace Quarn::Platform

#endif
