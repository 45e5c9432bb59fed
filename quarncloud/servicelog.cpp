/*
 * Writes the service's events and its tallied refusals to one log. Lines pass from line to write,
 * which picks the file or standard error, and line then counts them and turns the file over when
 * it is full. Refusals gather in a tally per peer, and writeTally sends them through line as well,
 * so they count towards the turnover. Someone has to call flushRefusals from time to time, or held
 * counts wait for the peer's next refusal or the destructor.
 */
#include "quarncloud/servicelog.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString const OTHER_PEERS = QStringLiteral("other peers");

// Lines a file that is appended to already holds, counted up to limit.
qint64 countLines(int fd, qint64 limit)
{
    qint64 lines = 0;
    char buffer[65536];
    ssize_t n = 0;
    while (lines < limit && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n' ? 1 : 0;
    }
    return lines;
}

} // namespace

ServiceLog::~ServiceLog()
{
    // Must precede the close, as the remaining counts are still written to the file.
    flushRefusals(true);
    if (miFile >= 0)
        ::close(miFile);
}

bool ServiceLog::openFile(QString& error)
{
    QByteArray const native = QFile::encodeName(msPath);
    // Read access is for countLines, which starts at the beginning, while O_APPEND keeps writes at
    // the end. The mode applies to new files only, so fchmod below tightens an existing one.
    int const fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0)
            ::close(fd);
        error = QStringLiteral("cannot open the log ") + msPath + QStringLiteral(" (a regular file, not a link)");
        return false;
    }
    miFile = fd;
    mlLines = mlLinesPerFile > 0 ? countLines(fd, mlLinesPerFile) : 0;
    return true;
}

bool ServiceLog::open(QString const& path, qint64 linesPerFile, int filesToKeep, QString& error)
{
    msPath = path;
    mlLinesPerFile = std::max<qint64>(0, linesPerFile);
    miFilesToKeep = std::max(1, filesToKeep);
    if (!openFile(error))
        return false;
    // A file left full by an earlier run is turned over before the first line.
    if (mlLinesPerFile > 0 && mlLines >= mlLinesPerFile)
        turnOver();
    return true;
}

void ServiceLog::turnOver()
{
    ::close(miFile);
    miFile = -1;
    QByteArray const base = QFile::encodeName(msPath);
    auto older = [&base](int n) { return n == 0 ? base : base + '.' + QByteArray::number(n); };
    if (miFilesToKeep <= 1) {
        ::unlink(base.constData());
    } else {
        ::unlink(older(miFilesToKeep - 1).constData());
        // Oldest first, so no rename overwrites a file still needed. With three files kept, log.2
        // is removed, log.1 becomes log.2 and log becomes log.1.
        for (int n = miFilesToKeep - 2; n >= 0; --n)
            ::rename(older(n).constData(), older(n + 1).constData());
    }
    QString error;
    if (!openFile(error)) {
        QByteArray const text = error.toUtf8() + '\n';
        ::write(2, text.constData(), static_cast<size_t>(text.size()));
    }
}

void ServiceLog::write(QByteArray const& bytes)
{
    // Standard error is used when no path was set. With a path but no open file, the bytes are
    // dropped.
    int const fd = miFile >= 0 ? miFile : (msPath.isEmpty() ? 2 : -1);
    if (fd < 0)
        return;
    qsizetype done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

void ServiceLog::line(QString const& text)
{
    write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + text.toUtf8() + '\n');
    if (miFile < 0)
        return;
    ++mlLines;
    if (mlLinesPerFile > 0 && mlLines >= mlLinesPerFile)
        turnOver();
}

void ServiceLog::writeTally(QString const& peer, Tally& tally)
{
    QStringList reasons;
    for (auto it = tally.reasons.constBegin(); it != tally.reasons.constEnd(); ++it)
        reasons.append(QStringLiteral("%1 (%2)").arg(it.key()).arg(it.value()));
    QString text = tally.count == 1 ? QStringLiteral("1 request refused from %1").arg(peer)
                                    : QStringLiteral("%1 requests refused from %2").arg(tally.count).arg(peer);
    // Invalid for a peer's first entry, which has no interval to tell. Rounded to the nearest
    // second: 59600 ms gives 60.
    if (tally.written.isValid())
        text += QStringLiteral(" in %1 s").arg((tally.written.elapsed() + 500) / 1000);
    line(text + QStringLiteral(": ") + reasons.join(QStringLiteral(", ")));
    tally.count = 0;
    tally.reasons.clear();
    tally.written.start();
}

void ServiceLog::refusal(QString const& peer, QString const& reason)
{
    // A peer already tallied keeps its entry when the table is full.
    QString const key = mtTallies.contains(peer) || mtTallies.size() < PEER_LIMIT ? peer : OTHER_PEERS;
    Tally& tally = mtTallies[key];
    ++tally.count;
    ++tally.reasons[reason];
    // With a 60 s interval, refusals at 0, 10 and 20 s give one line at once and hold two for a
    // later flush.
    if (!tally.written.isValid() || tally.written.hasExpired(mlIntervalMs))
        writeTally(key, tally);
}

void ServiceLog::flushRefusals(bool all)
{
    for (auto it = mtTallies.begin(); it != mtTallies.end();) {
        Tally& tally = it.value();
        if (tally.count > 0 && (all || tally.written.hasExpired(mlIntervalMs)))
            writeTally(it.key(), tally);
        // Writing restarts the timer, so an entry just written isn't forgotten in the same pass.
        if (tally.count == 0 && tally.written.hasExpired(2 * mlIntervalMs))
            it = mtTallies.erase(it);
        else
            ++it;
    }
}
