#include "platform/serviceapi.h"

#include "platform/notifyapi.h"
#include "platform/processapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

using Clock = std::chrono::steady_clock;

QString const SYSTEMD_RUNNING = QStringLiteral("/run/systemd/system");
QString const SYSTEMD_UNITS = QStringLiteral("/etc/systemd/system");
QString const PLAIN_UNITS = QStringLiteral("/etc/quarn");
char const* const SYSTEMCTL_PLACES[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// How long start waits for the first sign of readiness, and stop for the end.
int const START_WAIT_MS = 60000;
int const STOP_WAIT_MS = 90000;
// A daemon may extend the start by this much at most in one notification.
long long const MAXIMUM_EXTENSION_MS = 3600000;
// A pid file holds a number and a line end.
qint64 const MAXIMUM_PID_FILE = 64;

QString unitName(QString const& name)
{
    return name.toLower() + QStringLiteral(".service");
}

// Writes a new file whole; EEXIST when replace is false and one is there.
bool writeFile(QString const& path, QByteArray const& data, bool replace, unsigned& error)
{
    QByteArray const name = QFile::encodeName(path);
    QByteArray const temporary = name + ".new";
    QByteArray const& target = replace ? temporary : name;
    if (replace)
        ::unlink(temporary.constData());
    int const descriptor =
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (descriptor < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    qsizetype done = 0;
    bool written = true;
    while (written && done < data.size()) {
        ssize_t const count = ::write(descriptor, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            error = count < 0 ? static_cast<unsigned>(errno) : EIO;
            written = false;
        } else {
            done += count;
        }
    }
    if (written && ::fsync(descriptor) != 0) {
        error = static_cast<unsigned>(errno);
        written = false;
    }
    ::close(descriptor);
    if (written && replace && ::rename(temporary.constData(), name.constData()) != 0) {
        error = static_cast<unsigned>(errno);
        written = false;
    }
    if (!written)
        ::unlink(target.constData());
    return written;
}

// The notification's lines as name and value.
QList<QPair<QByteArray, QByteArray>> notificationLines(QByteArray const& text)
{
    QList<QPair<QByteArray, QByteArray>> lines;
    for (QByteArray const& line : text.split('\n')) {
        qsizetype const equals = line.indexOf('=');
        if (equals > 0)
            lines.append({line.left(equals), line.mid(equals + 1)});
    }
    return lines;
}

int millisecondsUntil(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

ServiceManager::ServiceManager(QString const& runtimeDirectory)
    : meMode(eModePidFile), msRuntimeDirectory(runtimeDirectory), mbValid(true), muiError(0)
{
    QString const mode = qEnvironmentVariable("QUARN_SERVICE_MODE");
    if (mode == QStringLiteral("systemd"))
        meMode = eModeSystemd;
    else if (mode == QStringLiteral("pidfile"))
        meMode = eModePidFile;
    else
        meMode = QFileInfo(SYSTEMD_RUNNING).isDir() ? eModeSystemd : eModePidFile;
    msUnitDirectory = qEnvironmentVariable("QUARN_SERVICE_UNIT_DIR");
    if (msUnitDirectory.isEmpty())
        msUnitDirectory = meMode == eModeSystemd ? SYSTEMD_UNITS : PLAIN_UNITS;
    if (meMode != eModeSystemd)
        return;
    msSystemctl = qEnvironmentVariable("QUARN_SYSTEMCTL");
    for (char const* place : SYSTEMCTL_PLACES) {
        if (msSystemctl.isEmpty() && isExecutableFile(QString::fromLatin1(place)))
            msSystemctl = QString::fromLatin1(place);
    }
    if (msSystemctl.isEmpty() || !isExecutableFile(msSystemctl)) {
        mbValid = false;
        muiError = ENOENT;
    }
}

ServiceManager::ServiceManager(QString const& runtimeDirectory, QString const& name)
    : ServiceManager(runtimeDirectory)
{
    if (!qEnvironmentVariableIsEmpty("QUARN_SERVICE_MODE") || !qEnvironmentVariableIsEmpty("QUARN_SERVICE_UNIT_DIR"))
        return;
    if (!QFileInfo(runtimeDirectory + QLatin1Char('/') + unitName(name)).isFile())
        return;
    meMode = eModePidFile;
    msUnitDirectory = runtimeDirectory;
    msSystemctl.clear();
    mbValid = true;
    muiError = 0;
}

QString ServiceManager::unitPath(QString const& name) const
{
    return msUnitDirectory + QLatin1Char('/') + unitName(name);
}

QString ServiceManager::pidFilePath(QString const& name) const
{
    return msRuntimeDirectory + QLatin1Char('/') + name.toLower() + QStringLiteral(".pid");
}

QByteArray ServiceManager::unitText(ServiceDefinitionS const& service)
{
    if (service.msProgram.contains(QLatin1Char('\n')) || service.msProgram.contains(QLatin1Char('\r')))
        return QByteArray();
    // Inside double quotes systemd takes C escapes, "%" specifiers and "$"
    // variables: each is written so that it stands for itself.
    QByteArray program;
    for (char c : service.msProgram.toUtf8()) {
        if (c == '\\' || c == '"')
            program += '\\';
        else if (c == '%' || c == '$')
            program += c;
        program += c;
    }
    QByteArray text;
    text += "# " + service.msDisplayName.toUtf8() + "\n";
    text += "[Unit]\n";
    text += "Description=" + service.msDescription.toUtf8() + "\n";
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n\n";
    text += "[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=\"" + program + "\"\n";
    // The daemon stops its own children in order; what is left after the
    // stop time-out is killed.
    text += "KillMode=mixed\n";
    text += "TimeoutStopSec=90\n";
    if (service.muiOpenFileLimit != 0)
        text += "LimitNOFILE=" + QByteArray::number(service.muiOpenFileLimit) + "\n";
    if (service.mbRestartOnFailure)
        text += "Restart=on-failure\nRestartSec=1\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

QString ServiceManager::unitProgram(QByteArray const& text)
{
    QByteArray const key = "ExecStart=\"";
    for (QByteArray const& line : text.split('\n')) {
        if (!line.startsWith(key))
            continue;
        QByteArray program;
        for (qsizetype i = key.size(); i < line.size(); ++i) {
            char const c = line[i];
            if (c == '"')
                return i == line.size() - 1 ? QString::fromUtf8(program) : QString();
            if ((c == '\\' || c == '%' || c == '$') && i + 1 < line.size()) {
                if (c != '\\' && line[i + 1] != c)
                    return QString();
                ++i;
            }
            program += line[i];
        }
        return QString();
    }
    return QString();
}

bool ServiceManager::runSystemctl(QStringList const& arguments, unsigned& error) const
{
    ProcessStartS start;
    start.msProgram = msSystemctl;
    start.mtArguments = arguments;
    // Its messages go to the administrator, as its own would.
    start.miStdout = STDERR_FILENO;
    unsigned pid = 0;
    int descriptor = -1;
    if (startProcess(start, pid, descriptor, error) != eStartOk)
        return false;
    waitForProcessEnd(descriptor, -1);
    unsigned code = PROCESS_STILL_ACTIVE;
    ProcessStateE const state = processState(descriptor, code, error);
    closeDescriptor(descriptor);
    if (state != eProcessExited)
        return false;
    if (code != 0) {
        error = EIO;
        return false;
    }
    return true;
}

bool ServiceManager::createService(ServiceDefinitionS const& service, unsigned& error)
{
    QByteArray const text = unitText(service);
    if (text.isEmpty()) {
        error = EINVAL;
        return false;
    }
    QDir().mkpath(msUnitDirectory);
    QString const path = unitPath(service.msName);
    if (!writeFile(path, text, false, error))
        return false;
    if (meMode == eModePidFile)
        return true;
    QString const unit = unitName(service.msName);
    if (runSystemctl({QStringLiteral("daemon-reload")}, error) &&
        runSystemctl({QStringLiteral("enable"), unit}, error))
        return true;
    // A unit that cannot be enabled is not left half installed.
    unsigned ignored = 0;
    QFile::remove(path);
    runSystemctl({QStringLiteral("daemon-reload")}, ignored);
    return false;
}

bool ServiceManager::openService(QString const& name, unsigned& error) const
{
    if (!QFileInfo(unitPath(name)).isFile()) {
        error = ENOENT;
        return false;
    }
    return true;
}

bool ServiceManager::deleteService(QString const& name, unsigned& error)
{
    if (!openService(name, error))
        return false;
    unsigned ignored = 0;
    if (meMode == eModeSystemd)
        runSystemctl({QStringLiteral("disable"), unitName(name)}, ignored);
    if (::unlink(QFile::encodeName(unitPath(name)).constData()) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    if (meMode == eModeSystemd)
        runSystemctl({QStringLiteral("daemon-reload")}, ignored);
    return true;
}

bool ServiceManager::startService(QString const& name, unsigned& error)
{
    if (meMode == eModeSystemd)
        return runSystemctl({QStringLiteral("start"), unitName(name)}, error);
    return startWithPidFile(name, error);
}

bool ServiceManager::stopService(QString const& name, unsigned& error)
{
    if (meMode == eModeSystemd)
        return runSystemctl({QStringLiteral("stop"), unitName(name)}, error);
    return stopWithPidFile(name, error);
}

QString ServiceManager::installedProgram(QString const& name, unsigned& error) const
{
    QFile file(unitPath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        error = ENOENT;
        return QString();
    }
    // A unit file is a few hundred bytes; anything longer is not ours.
    QString const program = unitProgram(file.read(65536));
    if (program.isEmpty())
        error = EINVAL;
    return program;
}

unsigned ServiceManager::runningPid(QString const& name) const
{
    unsigned error = 0;
    QString const program = installedProgram(name, error);
    QFile file(pidFilePath(name));
    if (program.isEmpty() || !file.open(QIODevice::ReadOnly))
        return 0;
    bool number = false;
    unsigned const pid = file.read(MAXIMUM_PID_FILE).trimmed().toUInt(&number);
    if (!number || !processExists(pid))
        return 0;
    // A process of another program has taken over the number of one that
    // ended without removing its file.
    QString const expected = QFileInfo(program).canonicalFilePath();
    return !expected.isEmpty() && processProgram(pid) == expected ? pid : 0;
}

bool ServiceManager::startWithPidFile(QString const& name, unsigned& error)
{
    QString const program = installedProgram(name, error);
    if (program.isEmpty())
        return false;
    if (runningPid(name) != 0) {
        error = EALREADY;
        return false;
    }
    NotifyListener listener;
    if (!listener) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    ProcessStartS start;
    start.msProgram = program;
    start.mtEnvironment.append({QStringLiteral("NOTIFY_SOCKET"), listener.address()});
    start.mbNewSession = true;
    unsigned pid = 0;
    int process = -1;
    if (startProcess(start, pid, process, error) != eStartOk)
        return false;
    QString const pidFile = pidFilePath(name);
    QDir().mkpath(msRuntimeDirectory);
    if (!writeFile(pidFile, QByteArray::number(pid) + '\n', true, error)) {
        unsigned ignored = 0;
        unsigned code = 0;
        killProcess(process, ignored);
        waitForProcessEnd(process, -1);
        processState(process, code, ignored);
        closeDescriptor(process);
        return false;
    }

    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(START_WAIT_MS);
    bool ready = false;
    bool ended = false;
    while (!ready && !ended) {
        pollfd entries[2] = {{listener.descriptor(), POLLIN, 0}, {process, POLLIN, 0}};
        int const count = ::poll(entries, 2, millisecondsUntil(deadline));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        if ((entries[0].revents & POLLIN) != 0) {
            QByteArray text;
            unsigned sender = 0;
            if (listener.receive(0, text, sender) == NotifyListener::eReceived && sender == pid) {
                for (auto const& line : notificationLines(text)) {
                    if (line.first == "READY" && line.second == "1")
                        ready = true;
                    bool number = false;
                    long long const microseconds = line.second.toLongLong(&number);
                    if (line.first == "EXTEND_TIMEOUT_USEC" && number && microseconds >= 0) {
                        Clock::time_point const extended =
                            Clock::now() + std::chrono::milliseconds(std::min(microseconds / 1000, MAXIMUM_EXTENSION_MS));
                        deadline = std::max(deadline, extended);
                    }
                }
            }
        } else if (entries[1].revents != 0) {
            ended = true;
        }
    }
    if (ended) {
        // It is this process's child: collected here, its file removed.
        unsigned code = 0;
        unsigned ignored = 0;
        processState(process, code, ignored);
        QFile::remove(pidFile);
        error = ESRCH;
    } else if (!ready) {
        error = ETIMEDOUT;
    }
    closeDescriptor(process);
    return ready;
}

bool ServiceManager::stopWithPidFile(QString const& name, unsigned& error)
{
    QString const pidFile = pidFilePath(name);
    unsigned const pid = runningPid(name);
    int const process = pid != 0 ? openProcess(pid, error) : -1;
    // The number is checked again once the descriptor holds the process.
    if (process < 0 || runningPid(name) != pid) {
        closeDescriptor(process);
        QFile::remove(pidFile);
        error = ESRCH;
        return false;
    }
    bool stopped = askProcessToStop(process, error);
    if (stopped && !waitForProcessEnd(process, STOP_WAIT_MS)) {
        error = ETIMEDOUT;
        stopped = false;
    }
    closeDescriptor(process);
    if (stopped)
        QFile::remove(pidFile);
    return stopped;
}

} // namespace Quarn::Platform
