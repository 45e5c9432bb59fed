#include "hub/hubservice.h"

#include "hub/hubmain.h"
#include "hub/hubos.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/errortext.h"
#include "platform/eventlog.h"
#include "platform/notifyapi.h"
#include "platform/registry.h"
#include "platform/serviceapi.h"
#include "platform/socketapi.h"
#include "platform/stopsignal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <mutex>

namespace Platform = Quarn::Platform;

namespace {

QString const SERVICE_NAME = QStringLiteral("QuarnHub");
QString const DISPLAY_NAME = QStringLiteral("Quarn Hub");
QString const DESCRIPTION = QStringLiteral("Provides support for Quarn data protection applications");
QString const REGISTRY_KEY = QStringLiteral("SOFTWARE\\Quarn Software");
QString const HOME_VALUE = QStringLiteral("Home");
unsigned const WAIT_HINT_MS = 60000;
quint64 const PROGRESS_PERIOD_MS = 10000;

// The status record with what goes with it; all guarded by moLock.
struct ServiceRecord {
    std::mutex moLock;
    HubServiceStatusS moStatus;
    unsigned muiProgress = 1;
    quint64 muiNextProgress = 0;
    bool mbHandle = false;
    QString msSupervisor;
    bool mbStartFailed = false;
};

ServiceRecord& record()
{
    static ServiceRecord serviceRecord;
    return serviceRecord;
}

bool pending(unsigned state)
{
    return state == eServiceStartPending || state == eServiceStopPending;
}

// What the supervisor hears of a status: it is ready once running, stopping
// from the stop on, and each report while pending gives the start or stop
// another minute.
QByteArray notification(HubServiceStatusS const& status)
{
    switch (status.muiState) {
    case eServiceRunning:
        return "READY=1\nSTATUS=Running";
    case eServiceStopPending:
        return "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + QByteArray::number(WAIT_HINT_MS * 1000ull) +
               "\nSTATUS=Stopping";
    case eServiceStartPending:
        return "EXTEND_TIMEOUT_USEC=" + QByteArray::number(WAIT_HINT_MS * 1000ull) + "\nSTATUS=Starting";
    default:
        return "STATUS=Stopped";
    }
}

// Lock held.
void passStatus(ServiceRecord& service)
{
    HubServiceStatusS const& status = service.moStatus;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "State" << status.muiState << "Checkpoint" << status.muiCheckpoint
                                            << "Hint" << status.muiWaitHint);
    if (!service.mbHandle)
        return;
    unsigned error = 0;
    if (!Platform::notifySupervisor(service.msSupervisor, notification(status), error))
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Failed to tell the supervisor" << Quarn::TraceErrorCode(error));
}

QString titleWithTime(QString const& title)
{
    return title + QDateTime::currentDateTime().toString(QStringLiteral("yyMMddhhmmss"));
}

void writeOut(char const* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// What the program takes, for --help (standard output) and for a wrong
// argument (standard error).
char const USAGE[] =
    "usage: hub [install | uninstall | start | stop]\n"
    "  (no word)  run the hub in the foreground, under its supervisor\n"
    "  install    install the QuarnHub service and record the home directory\n"
    "  uninstall  remove the QuarnHub service and the recorded home directory\n"
    "  start      start the installed QuarnHub service\n"
    "  stop       stop the running QuarnHub service\n"
    "  --help     show this text\n"
    "QUARN_HOME names the suite's home directory when the registry records none.\n";

void writeUsage(std::FILE* stream)
{
    std::fputs(USAGE, stream);
    std::fflush(stream);
}

bool isCommandWord(QString const& argument)
{
    return argument == QLatin1String("install") || argument == QLatin1String("uninstall") ||
           argument == QLatin1String("start") || argument == QLatin1String("stop");
}

void makeTemporaryDirectory()
{
    QString const tmp = Quarn::FixedPath::tmp();
    if (tmp.isEmpty() || QFileInfo(tmp).isDir())
        return;
    // A plain file in the directory's place gives way to it.
    QFileInfo const place(tmp);
    QFile::remove(place.absolutePath() + QLatin1Char('/') + place.fileName());
    QDir().mkpath(tmp);
}

void install(int& result)
{
    QString const home = Quarn::FixedPath::home();
    Platform::Registry registry;
    if (!registry) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open LOCAL_MACHINE\\SOFTWARE"
                                                << Quarn::TraceErrorCode(registry.error()));
    } else {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Add value for the home directory");
        if (registry.writeString(REGISTRY_KEY, HOME_VALUE, home) != Platform::Registry::eRegistryOk)
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create key" << REGISTRY_KEY
                                                    << Quarn::TraceErrorCode(registry.error()));
    }
    Platform::ServiceManager manager(Quarn::FixedPath::runtime());
    if (!manager) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open SCManager" << Quarn::TraceErrorCode(manager.error()));
        return;
    }
    QString const binary = home + QStringLiteral("/bin/hub");
    QFileInfo const binaryInfo(binary);
    if (!binaryInfo.isFile() || !binaryInfo.isExecutable()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Specified binary is not executable" << binary);
        return;
    }
    Platform::ServiceDefinitionS service;
    service.msName = SERVICE_NAME;
    service.msDisplayName = DISPLAY_NAME;
    service.msDescription = DESCRIPTION;
    service.msProgram = binary;
    unsigned error = 0;
    if (manager.createService(service, error))
        result = 0;
    else
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create 'QuarnHub' service" << Quarn::TraceErrorCode(error));
    makeTemporaryDirectory();
}

void uninstall(int& result)
{
    Platform::Registry registry;
    if (registry)
        registry.deleteValue(REGISTRY_KEY, HOME_VALUE);
    Platform::ServiceManager manager(Quarn::FixedPath::runtime());
    unsigned error = 0;
    if (!manager) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open SCManager" << Quarn::TraceErrorCode(manager.error()));
    } else if (!manager.openService(SERVICE_NAME, error)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open 'QuarnHub' service" << Quarn::TraceErrorCode(error));
    } else if (manager.deleteService(SERVICE_NAME, error)) {
        result = 0;
    } else {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to uninstall 'QuarnHub' service"
                                                << Quarn::TraceErrorCode(error));
    }
}

void control(int& result, bool start)
{
    Platform::ServiceManager manager(Quarn::FixedPath::runtime());
    unsigned error = 0;
    if (!manager) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open SCManager" << Quarn::TraceErrorCode(manager.error()));
    } else if (!manager.openService(SERVICE_NAME, error)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open 'QuarnHub' service" << Quarn::TraceErrorCode(error));
    } else if (start ? manager.startService(SERVICE_NAME, error) : manager.stopService(SERVICE_NAME, error)) {
        result = 0;
    } else if (start) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to start 'QuarnHub' service" << Quarn::TraceErrorCode(error));
    } else {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to stop 'QuarnHub' service" << Quarn::TraceErrorCode(error));
    }
}

} // namespace

int serviceShellMain(int argc, char** argv)
{
    if (argc <= 1)
        return serviceMain();
    if (argc == 2) {
        QString const argument = QString::fromLocal8Bit(argv[1]);
        if (Quarn::CommandLine::isHelp(argv[1])) {
            writeUsage(stdout);
            return 0;
        }
        bool const known = isCommandWord(argument);
        if (!known) {
            std::fprintf(stderr, "error: %s\n", Quarn::CommandLine::refusal(argv[1]).c_str());
            writeUsage(stderr);
        }
        // The word is traced, and a command word carried out, in a context
        // of its own.
        int result = 1;
        bool const ran =
            Quarn::Context::run([&result, &argument] { hubAdmin(result, argument); },
                                Quarn::Context::eContextStandalone, 0, titleWithTime(QStringLiteral("hubadmin")));
        if (!ran && known) {
            std::fputs("hub: no home directory (the registry's \"Home\" or QUARN_HOME must name an existing "
                       "directory)\n",
                       stderr);
            std::fflush(stderr);
        }
        return result;
    }
    writeOut("Invalid argument count\n");
    writeUsage(stderr);
    return 1;
}

void hubAdmin(int& result, QString const& argument)
{
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Argument" << argument);
    Quarn::Trace::setProcessId(1);
    if (argument == QStringLiteral("install"))
        install(result);
    else if (argument == QStringLiteral("uninstall"))
        uninstall(result);
    else if (argument == QStringLiteral("start"))
        control(result, true);
    else if (argument == QStringLiteral("stop"))
        control(result, false);
    else
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid argument" << argument);
}

int serviceMain()
{
    // The supervisor's stop (SIGTERM) and an interrupt at the terminal
    // (SIGINT) are the stop control; they are taken on a thread of their own,
    // started before any other.
    bool const registered = Platform::watchStopSignals([] { serviceControlHandler(eServiceControlStop); });
    resetServiceStatus(registered ? Platform::supervisorAddress() : QString());
    {
        ServiceRecord& service = record();
        std::lock_guard<std::mutex> lock(service.moLock);
        passStatus(service);
    }
    if (!Quarn::FixedPath::initialize()) {
        Platform::writeEventLog(SERVICE_NAME, QStringLiteral("Failed to locate home directory, please check the registry"));
        writeOut("Home is missing\n");
        setServiceState(eServiceStopped);
        reportServiceStatus();
        return 1;
    }
    int result = 1;
    if (Quarn::Context::run([&result] { serviceBody(result); }, Quarn::Context::eContextStandalone, 0,
                            titleWithTime(QStringLiteral("hub"))))
        return result;
    Platform::writeEventLog(SERVICE_NAME, QStringLiteral("Failed to create valid context"));
    writeOut("service context is invalid\n");
    setServiceState(eServiceStopped);
    reportServiceStatus();
    return 1;
}

void serviceBody(int& result)
{
    initializeHubOS();
    Quarn::Trace::setProcessId(1);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Start the Main Thread");
    result = hubMain();
    if (startFailed())
        result = 1;
    setServiceState(eServiceStopped);
    reportServiceStatus();
}

void serviceControlHandler(unsigned control)
{
    if (control == eServiceControlStop || control == eServiceControlShutdown)
        setHubStopEvent();
    else
        reportServiceStatus();
}

void setServiceState(HubServiceStateE state)
{
    ServiceRecord& service = record();
    std::lock_guard<std::mutex> lock(service.moLock);
    service.moStatus.muiState = state;
    if (state == eServiceRunning) {
        service.moStatus.muiControlsAccepted = HubServiceStatusS::ACCEPT_STOP | HubServiceStatusS::ACCEPT_SHUTDOWN;
        service.muiNextProgress = 0;
    }
}

void reportServiceStatus()
{
    ServiceRecord& service = record();
    std::lock_guard<std::mutex> lock(service.moLock);
    HubServiceStatusS& status = service.moStatus;
    if (pending(status.muiState)) {
        status.muiWaitHint = WAIT_HINT_MS;
        status.muiCheckpoint = ++service.muiProgress;
    } else {
        status.muiCheckpoint = 0;
        status.muiWaitHint = 0;
    }
    passStatus(service);
}

void reportProgress()
{
    bool due = false;
    {
        ServiceRecord& service = record();
        std::lock_guard<std::mutex> lock(service.moLock);
        quint64 const now = Quarn::Context::systemTime();
        if (pending(service.moStatus.muiState) && now >= service.muiNextProgress) {
            service.muiNextProgress = now + PROGRESS_PERIOD_MS;
            due = true;
        }
    }
    if (due)
        reportServiceStatus();
}

void resetServiceStatus(QString const& supervisorAddress)
{
    ServiceRecord& service = record();
    std::lock_guard<std::mutex> lock(service.moLock);
    service.moStatus = HubServiceStatusS();
    service.muiProgress = 1;
    service.muiNextProgress = 0;
    service.mbHandle = !supervisorAddress.isEmpty();
    service.msSupervisor = supervisorAddress;
    service.mbStartFailed = false;
}

HubServiceStatusS serviceStatus()
{
    ServiceRecord& service = record();
    std::lock_guard<std::mutex> lock(service.moLock);
    return service.moStatus;
}

void reportStartFailure(QString const& reason)
{
    {
        ServiceRecord& service = record();
        std::lock_guard<std::mutex> lock(service.moLock);
        service.mbStartFailed = true;
    }
    reportStartNotice(reason);
}

void reportStartNotice(QString const& notice)
{
    QTRACE(Quarn::eTraceHub, TraceAlways, << notice);
    std::fprintf(stderr, "hub: %s\n", notice.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool startFailed()
{
    ServiceRecord& service = record();
    std::lock_guard<std::mutex> lock(service.moLock);
    return service.mbStartFailed;
}

void reportListenFailure(QString const& role, Quarn::NetAddress const& address, char const* result)
{
    unsigned error = 0;
    Platform::SocketHandle const probe = Platform::createStreamSocket(false, error);
    if (probe != Platform::INVALID_SOCKET_HANDLE) {
        if (Platform::setReuseAddress(probe, error) && Platform::bindSocket(probe, address, error) &&
            Platform::listenSocket(probe, 1, error))
            error = 0;
        Platform::closeSocket(probe);
    }
    QString const why = error != 0 ? Platform::errorText(error) : QString();
    reportStartFailure(QStringLiteral("cannot listen on port %1 (%2): %3")
                           .arg(address.getPort())
                           .arg(role, why.isEmpty() ? QString::fromLatin1(result) : why));
}
