#include "platform/processholders.h"

#include "platform/volumetable.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// The target of a /proc link, or empty when it is gone or not a path
// (sockets, pipes, anonymous inodes).
QString linkTarget(QString const& link)
{
    QByteArray const name = QFile::encodeName(link);
    char target[PATH_MAX];
    ssize_t const length = readlink(name.constData(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/')
        return QString();
    return QFile::decodeName(QByteArray(target, static_cast<int>(length)));
}

// The numeric entries of a /proc directory, in order. Entries are read by
// name only: looking at what they point to could reach into a file system
// that cannot answer yet (a mount whose server has not started).
QList<long long> numberedEntries(QString const& directory)
{
    QList<long long> numbers;
    DIR* const listing = opendir(QFile::encodeName(directory).constData());
    if (listing == nullptr)
        return numbers;
    while (dirent const* entry = readdir(listing)) {
        bool number = false;
        long long const value = QByteArray(entry->d_name).toLongLong(&number);
        if (number && value >= 0)
            numbers.push_back(value);
    }
    closedir(listing);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QString commandName(QString const& process)
{
    QFile file(process + QStringLiteral("/comm"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

QList<ProcessHolders::HolderS> ProcessHolders::inside(QString const& tree)
{
    QList<HolderS> holders;
    long long const self = static_cast<long long>(getpid());
    for (long long const pid : numberedEntries(QStringLiteral("/proc"))) {
        if (pid == 0 || pid == self)
            continue;
        QString const process = QStringLiteral("/proc/") + QString::number(pid);
        QList<HolderS> found;
        auto consider = [&](QString const& path, HoldE hold) {
            if (!path.isEmpty() && VolumeTable::pathIsInside(path, tree))
                found.push_back(HolderS{pid, QString(), path, hold});
        };
        consider(linkTarget(process + QStringLiteral("/cwd")), eHoldWorkingDirectory);
        consider(linkTarget(process + QStringLiteral("/root")), eHoldRoot);
        for (long long const fd : numberedEntries(process + QStringLiteral("/fd")))
            consider(linkTarget(process + QStringLiteral("/fd/") + QString::number(fd)), eHoldOpenFile);
        if (found.isEmpty())
            continue;
        QString const program = commandName(process);
        for (HolderS& holder : found) {
            holder.msProgram = program;
            holders.push_back(holder);
        }
    }
    return holders;
}

QString ProcessHolders::holdName(HoldE hold)
{
    switch (hold) {
    case eHoldWorkingDirectory:
        return QStringLiteral("working directory");
    case eHoldRoot:
        return QStringLiteral("root");
    case eHoldOpenFile:
        break;
    }
    return QStringLiteral("open file");
}

} // namespace Quarn::Platform
