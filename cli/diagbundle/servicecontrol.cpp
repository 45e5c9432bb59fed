#include "cli/diagbundle/servicecontrol.h"

#include "baselibrary/fixedpath.h"
#include "cli/common/clitool.h"
#include "platform/errortext.h"
#include "platform/processapi.h"
#include "platform/serviceapi.h"
#include "replication/common/filterport.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <iostream>

namespace Quarn::Diag {

using Cli::printLine;

namespace {

QString const HUB_SERVICE = QStringLiteral("QuarnHub");
QString const FILTER_SERVICE = QStringLiteral("QuarnCapture");

// Starts or stops one service; a failure is said with its cause.
bool serviceCommand(QString const& service, bool start)
{
    Platform::ServiceManager manager(FixedPath::runtime());
    unsigned error = 0;
    bool done = false;
    if (!manager.isValid()) {
        error = manager.error();
    } else {
        done = start ? manager.startService(service, error) : manager.stopService(service, error);
        // Already in the wanted state counts as done.
        if (!done && ((start && error == EALREADY) || (!start && error == ESRCH)))
            done = true;
    }
    if (!done)
        printLine(std::cerr, QStringLiteral("Failed to %1 %2: %3")
                                 .arg(start ? QStringLiteral("start") : QStringLiteral("stop"), service,
                                      error == EIO      ? QStringLiteral("the service manager refused")
                                      : error == ENOENT ? QStringLiteral("the service is not installed")
                                                        : Platform::errorText(error)));
    return done;
}

} // namespace

bool isHubRunning()
{
    QString const program = QFileInfo(FixedPath::home() + QStringLiteral("/bin/hub")).canonicalFilePath();
    if (program.isEmpty())
        return false;
    for (unsigned const pid : Platform::runningProcesses())
        if (Platform::processProgram(pid) == program)
            return true;
    return false;
}

bool isFilterRunning()
{
    FilterPort port;
    bool const open = port.connect(filterPortDirectory(), QStringLiteral("QFilterDebug")) == FILTER_S_OK;
    port.close();
    return open;
}

ServiceControl::ServiceControl(OperationE operation, QString const& service)
    : meOperation(operation), msService(service)
{
}

bool ServiceControl::control()
{
    if (meOperation == eRestart)
        return restart();
    bool hub = false;
    bool filter = false;
    if (msService.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) {
        hub = filter = true;
    } else if (msService.compare(QLatin1String("hub"), Qt::CaseInsensitive) == 0) {
        hub = true;
    } else if (msService.compare(QLatin1String("filter"), Qt::CaseInsensitive) == 0) {
        filter = true;
    } else {
        printLine(std::cerr, QStringLiteral("Unknown service: ") + msService);
        return false;
    }
    bool const hubRuns = isHubRunning();
    bool const filterRuns = isFilterRunning();
    bool const hubRequested = hub;

    if (meOperation == eStart) {
        bool filterResult = true;
        if (hub && hubRuns) {
            printLine(std::cerr, "Hub service already active");
            hub = false;
        } else if (filter && filterRuns) {
            printLine(std::cerr, "Filter already active");
            filter = false;
        } else if (filter && hubRuns) {
            printLine(std::cerr, "Filter should not be restarted while hub service is active");
            filter = false;
            filterResult = false;
        }
        if (filter)
            filterResult = serviceCommand(FILTER_SERVICE, true);
        if (hub && !serviceCommand(HUB_SERVICE, true))
            return false;
        return filterResult;
    }

    if (hub && !hubRuns) {
        printLine(std::cerr, "Hub service already stopped");
        hub = false;
    }
    if (filter && !filterRuns) {
        printLine(std::cerr, "Filter already stopped");
        filter = false;
    }
    if (filter && filterRuns && hubRuns && !hubRequested) {
        printLine(std::cerr, "Filter should not be stopped while hub service is active");
        return false;
    }
    bool ok = true;
    if (hub)
        ok = serviceCommand(HUB_SERVICE, false) && ok;
    if (filter)
        ok = serviceCommand(FILTER_SERVICE, false) && ok;
    return ok;
}

bool ServiceControl::restart()
{
    if (isHubRunning())
        serviceCommand(HUB_SERVICE, false);
    if (isFilterRunning())
        serviceCommand(FILTER_SERVICE, false);
    if (isHubRunning()) {
        bool given = false;
        int limit = qEnvironmentVariableIntValue("QUARN_DIAG_STOP_WAIT", &given);
        if (!given || limit <= 0 || limit > 3600)
            limit = STOP_WAIT_SECONDS;
        std::cout << "Waiting for services to stop";
        std::cout.flush();
        QDeadlineTimer const deadline(qint64(limit) * 1000);
        while (isHubRunning() && !deadline.hasExpired()) {
            QThread::msleep(1000);
            std::cout << ".";
            std::cout.flush();
        }
        printLine(std::cout, "");
        if (isHubRunning()) {
            printLine(std::cerr, QStringLiteral("The hub service did not stop within %1 seconds; nothing was started")
                                     .arg(limit));
            return false;
        }
    }
    bool const filter = serviceCommand(FILTER_SERVICE, true);
    if (!serviceCommand(HUB_SERVICE, true))
        return false;
    return filter;
}

} // namespace Quarn::Diag
