/*
 * Runs the capture daemon in the foreground or manages its service entry, as the command line
 * says. The management commands need the home directory and a service manager; install also fills
 * in missing settings first. The daemon's start has a fixed order: process settings and signals,
 * directories, a lock that keeps out a second daemon, then the driver. The main thread then sleeps
 * on the wake event in gQfDriverGlobals, which it shares with the stop handler, until a stop is
 * requested or no tree is left. A step it cannot do without prints a line to stderr and ends the
 * run with 1.
 */
#include "filterdriver/fuse/qfservice.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfdriver.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfport.h"
#include "filterdriver/fuse/qfvolume.h"

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"
#include "platform/notifyapi.h"
#include "platform/registry.h"
#include "platform/serviceapi.h"
#include "platform/socketapi.h"
#include "platform/stopsignal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Platform = Quarn::Platform;

char const USAGE[] = "usage: capturefilter [install | uninstall | start | stop]\n"
                     "  Without an argument the capture daemon runs in the foreground.\n";
QString const SERVICE_NAME = QStringLiteral("QuarnCapture");
QString const SUITE_KEY = QStringLiteral("SOFTWARE\\Quarn Software");
// Only the default name: a "ControlFile" value already in the registry takes precedence in
// recordSettings.
QString const CONTROL_FILE = QStringLiteral("capturefilter.ctl");
// Begins with the separator because it is appended directly to the port directory.
char const LOCK_FILE[] = "/capturefilter.lock";
// The open-file limit the daemon's unit asks for.
constexpr unsigned long long OPEN_FILE_LIMIT = 1048576;

// The flush makes the text appear at once even when stdout is a pipe and would be buffered.
void say(char const* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void complain(std::string const& text)
{
    std::fprintf(stderr, "capturefilter: %s\n", text.c_str());
}

// Has to succeed before FixedPath's home and run-time directories are used, so both manage and
// runDaemon call it early.
bool locateHome()
{
    if (Quarn::FixedPath::initialize())
        return true;
    complain("no home directory: set the registry value \"Home\" under \"SOFTWARE\\Quarn Software\" or QUARN_HOME");
    return false;
}

// The group admitted to the ports besides root: the registry's
// "AdminGroup"; -1 when none is set or it cannot be found.
long long adminGroup()
{
    QString name;
    Platform::Registry const registry;
    if (registry.readString(SUITE_KEY, QStringLiteral("AdminGroup"), name) != Platform::Registry::eRegistryOk)
        return -1;
    name = name.trimmed();
    if (name.isEmpty())
        return -1;
    // Holds the strings that entry points to. Only the numeric id is used, so the buffer may go
    // when the function returns.
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    // A return of 0 with found still null means that the group does not exist. This is not fatal:
    // the daemon goes on with the ports open to root alone.
    if (getgrnam_r(name.toUtf8().constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        complain("the administrators' group \"" + name.toStdString() + "\" does not exist; only root may use the ports");
        return -1;
    }
    // The wider return type keeps -1 apart from every 32-bit group id.
    return found->gr_gid;
}

// The lines of the control file that install writes when there is none.
QByteArray defaultControlFile()
{
    QString const home = Quarn::FixedPath::home();
    // The two-argument form of arg() replaces both markers in one pass, so a "%2" within the home
    // path is left as it is.
    return QStringLiteral("# Settings of the capture daemon (name=value, read at start and by the\n"
                          "# command \"reload config file\").\n"
                          "LogDirectory=%1/filter/log\n"
                          "RulesFile=%1/filter/rules\n"
                          "DbgDirectory=%2\n"
                          "DebugLevel=NORMAL\n"
                          "DebugToFile=FALSE\n"
                          "ForcedDataCopy=TRUE\n")
        .arg(home, Quarn::FixedPath::trace())
        .toUtf8();
}

// Records what the daemon needs in the registry and the control file, each
// only when it is missing.
bool recordSettings()
{
    Platform::Registry registry;
    if (!registry) {
        complain("the registry " + registry.filePath().toStdString() + " cannot be read");
        return false;
    }
    QString const home = Quarn::FixedPath::home();
    QString const serviceKey = QString::fromLatin1(QF_SERVICE_KEY);
    // A value is written only when it is missing; one the administrator set
    // stays as it is.
    bool written = true;
    // Leaves in value what is in force afterwards: the registry's text if there is one, otherwise
    // the default just written.
    auto const keep = [&registry, &written](QString const& key, QString const& name, QString& value) {
        QString present;
        if (registry.readString(key, name, present) == Platform::Registry::eRegistryOk)
            value = present;
        else
            written = registry.writeString(key, name, value) == Platform::Registry::eRegistryOk && written;
    };
    QString homeValue = home;
    QString directory = home + QStringLiteral("/filter");
    QString file = CONTROL_FILE;
    keep(SUITE_KEY, QStringLiteral("Home"), homeValue);
    keep(serviceKey, QStringLiteral("ControlDir"), directory);
    keep(serviceKey, QStringLiteral("ControlFile"), file);
    if (!written) {
        complain("the registry " + registry.filePath().toStdString() + " cannot be written");
        return false;
    }
    // Built from the values in force, so with a registry "ControlDir" of /srv/capture the file
    // goes there and not under the home directory.
    QString const path = directory + QLatin1Char('/') + file;
    if (QFileInfo::exists(path))
        return true;
    // The result is not looked at because a directory that could not be made shows up as a failed
    // open below.
    QDir().mkpath(directory);
    QFile control(path);
    // NewOnly makes the open fail if the file has appeared since the check above, so existing
    // settings are not overwritten.
    if (!control.open(QIODevice::WriteOnly | QIODevice::NewOnly) || control.write(defaultControlFile()) < 0) {
        complain("cannot write " + path.toStdString());
        return false;
    }
    return true;
}

// Expects one of the four command words, which QfServiceMain has checked; whatever is not install,
// uninstall or start is carried out as stop. Returns the exit code.
int manage(std::string const& command)
{
    if (!locateHome())
        return 1;
    Platform::ServiceManager manager(Quarn::FixedPath::runtime(), SERVICE_NAME);
    if (!manager) {
        complain(std::string("no service manager: ") + std::strerror(static_cast<int>(manager.error())));
        return 1;
    }
    // Receives the errno value of the step that failed, for the message at the end.
    unsigned error = 0;
    if (command == "install") {
        // Settings come before the service, so a service is not registered without them. This also
        // runs when the service exists already, which lets a repeated install restore missing
        // values.
        if (!recordSettings())
            return 1;
        Platform::ServiceDefinitionS service;
        service.msName = SERVICE_NAME;
        service.msDisplayName = QStringLiteral("Quarn Capture");
        service.msDescription = QStringLiteral("Captures the changes to the protected trees of a Quarn node");
        service.msProgram = Quarn::FixedPath::home() + QStringLiteral("/bin/capturefilter");
        // The daemon holds a descriptor for every open of a protected file
        // and for the files the kernel recently asked about.
        service.muiOpenFileLimit = OPEN_FILE_LIMIT;
        // A daemon that dies leaves its trees unserved: systemd starts it
        // again, and its start detaches the dead mounts first.
        service.mbRestartOnFailure = true;
        if (manager.createService(service, error)) {
            say("capturefilter: service QuarnCapture installed\n");
            return 0;
        }
        // Installing twice counts as success; other errors fall through to the common message
        // below.
        if (error == EEXIST) {
            say("capturefilter: service QuarnCapture is installed already\n");
            return 0;
        }
    } else if (command == "uninstall") {
        // The && stops at the first step that fails, so error still belongs to that step when it
        // is reported.
        if (manager.openService(SERVICE_NAME, error) && manager.deleteService(SERVICE_NAME, error)) {
            say("capturefilter: service QuarnCapture uninstalled\n");
            return 0;
        }
    } else if (command == "start") {
        if (manager.openService(SERVICE_NAME, error) && manager.startService(SERVICE_NAME, error)) {
            say("capturefilter: service QuarnCapture started\n");
            return 0;
        }
    } else if (manager.openService(SERVICE_NAME, error) && manager.stopService(SERVICE_NAME, error)) {
        say("capturefilter: service QuarnCapture stopped\n");
        return 0;
    }
    complain(command + " failed: " + std::strerror(static_cast<int>(error)));
    return 1;
}

// Does nothing without a supervisor, as in a run from a shell. A failed notification is ignored,
// since the daemon can work without it.
void notify(char const* text)
{
    QString const supervisor = Platform::supervisorAddress();
    unsigned error = 0;
    if (!supervisor.isEmpty())
        Platform::notifySupervisor(supervisor, text, error);
}

int runDaemon()
{
    // Files created for callers take the caller's mask, which each request
    // brings; the daemon's own files name their modes.
    umask(0);
    // The daemon needs no group of root's: groups would only widen what the
    // file systems grant it when it acts for a caller.
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) {
        complain(std::string("cannot drop the supplementary groups: ") + std::strerror(errno));
        return 1;
    }
    // Under the soft limit of a login shell or a service (1,024) the opens
    // of the protected trees would run out of descriptors.
    unsigned const openFiles = Platform::raiseOpenFileLimit();
    // Writing to a peer that has closed would otherwise kill the process; now the write fails with
    // EPIPE. Ignoring SIGHUP keeps the daemon running when its terminal closes.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    bool const watched = Platform::watchStopSignals([] {
        // The flag must be set before the event: the main loop reads it right after waking, and
        // would go back to sleep if the event came first.
        gQfDriverGlobals.mbStopRequested = true;
        gQfDriverGlobals.moWake.set();
    });
    if (!watched) {
        complain("cannot watch the stop signals");
        return 1;
    }
    if (!locateHome())
        return 1;
    std::string const runtime = Quarn::FixedPath::runtime().toStdString();
    // An existing directory is accepted here, and the check that follows applies to it just as to
    // a new one. Only the last path component is created, so the parent must exist.
    if (mkdir(runtime.c_str(), QF_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        complain("cannot create " + runtime + ": " + std::strerror(errno));
        return 1;
    }
    if (!QfSuccess(QfCheckPrivateDirectory(runtime))) {
        complain("the run-time directory " + runtime + " must be ours alone (owned by us, writable by no one else)");
        return 1;
    }
    // The path and group have to be set before the directory is prepared and before
    // QfPortDirectory() is used for the lock.
    QfSetPortDirectory(runtime + "/capturefilter", adminGroup());
    if (!QfSuccess(QfPreparePortDirectory())) {
        complain("the port directory " + QfPortDirectory() +
                 " cannot be made ours alone (owned by another user, or writable by others)");
        return 1;
    }
    std::string const lockPath = QfPortDirectory() + LOCK_FILE;
    // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_CLOEXEC keeps the
    // descriptor out of programs the daemon starts.
    int const lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The lock belongs to the open file and not to its existence: the kernel drops it when the
    // daemon dies, so a leftover file blocks nothing. LOCK_NB makes a second daemon give up at
    // once, before it reaches the driver.
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        complain(lock < 0 ? "cannot open " + lockPath + ": " + std::strerror(errno)
                          : std::string("another capture daemon runs with this home"));
        return 1;
    }
    QfStatus const status = QfDriverEntry();
    if (!QfSuccess(status)) {
        char text[96];
        std::snprintf(text, sizeof text, "start failed with status 0x%08x (the trace above says why)", status);
        complain(text);
        return 1;
    }
    QF_TRACE(QF_INFORM, "Open-file limit %u", openFiles);
    std::vector<std::string> const mounts = QfAttachedMountPoints();
    // Sent only after the driver has started, so systemd does not take the service as ready too
    // early. Two trees give "STATUS=Protecting 2 tree(s)".
    std::string ready = "READY=1\nSTATUS=Protecting " + std::to_string(mounts.size()) + " tree(s)";
    notify(ready.c_str());
    for (;;) {
        gQfDriverGlobals.moWake.wait();
        // Clearing comes before the flag and the volumes are looked at. A wake-up that arrives
        // during those checks then leaves the event set, and the next wait returns at once instead
        // of missing it.
        gQfDriverGlobals.moWake.clear();
        if (gQfDriverGlobals.mbStopRequested)
            break;
        // A wake-up without a stop request leads here; the loop goes on as long as the result is
        // not 0.
        if (QfReapEndedVolumes() == 0) {
            QF_TRACE(QF_NORMAL, "No protected tree is left mounted");
            break;
        }
    }
    notify("STOPPING=1");
    QfFilterUnload();
    // The lock is given up only after the unload, so a new daemon cannot start while this one is
    // still taking things down.
    close(lock);
    return 0;
}

} // namespace

// Without arguments the daemon runs; exactly one argument must be a command or a help word.
// Everything else is refused with the usage text.
int QfServiceMain(int argc, char** argv)
{
    if (argc == 1)
        return runDaemon();
    std::string const argument = argv[1];
    bool const command = argument == "install" || argument == "uninstall" || argument == "start" || argument == "stop";
    bool const help = Quarn::CommandLine::isHelp(argv[1]);
    if (argc == 2 && help) {
        say(USAGE);
        return 0;
    }
    if (argc == 2 && command)
        return manage(argument);
    // The first word that cannot stand where it stands.
    return Quarn::CommandLine::refuse(argc > 2 && (command || help) ? argv[2] : argv[1], USAGE);
}
