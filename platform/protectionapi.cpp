#include "platform/protectionapi.h"

#include "platform/filenames.h"

#include "platform/errortext.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// Links followed in one walk before it counts as a loop.
constexpr unsigned MAXIMUM_LINKS = 40;
// Steps of one walk (a component, a link, a retry) before it gives up.
constexpr unsigned MAXIMUM_STEPS = 4096;

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

QString shown(QByteArray const& path)
{
    return Quarn::Platform::fileNameForPeople(Quarn::Platform::fileNameFromBytes(path));
}

QString modeText(mode_t mode)
{
    return QStringLiteral("0") + QString::number(mode & 07777, 8);
}

QByteArray child(QByteArray const& directory, QString const& name)
{
    QByteArray result = directory;
    if (!result.endsWith('/'))
        result += '/';
    return result + Quarn::Platform::fileNameToBytes(name);
}

QByteArray parentOf(QByteArray const& directory)
{
    qsizetype const slash = directory.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : directory.left(slash);
}

bool readLink(QByteArray const& path, QByteArray& target)
{
    char buffer[PATH_MAX];
    ssize_t const length = ::readlink(path.constData(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return false;
    target = QByteArray(buffer, static_cast<qsizetype>(length));
    return true;
}

QStringList partsOf(QString const& path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

DirectoryTrustE answer(DirectoryTrustE result, QString& problem, QString const& text)
{
    problem = text;
    return result;
}

// The answer to a failed removal, with the error of that removal.
DirectoryTrustE cannotRemove(QByteArray const& path, QString& problem)
{
    unsigned const failure = static_cast<unsigned>(errno);
    return answer(eDirectoryMissing, problem,
                  QStringLiteral("%1 cannot be removed: %2").arg(shown(path), errorText(failure)));
}

std::atomic<RandomSourceF> gRandomSource{nullptr};

} // namespace

void restrictFileCreation()
{
    ::umask(static_cast<mode_t>(SUITE_FILE_MASK));
}

DirectoryTrustE checkPrivateDirectory(QString const& path, bool create, QString& problem)
{
    problem.clear();
    if (!path.startsWith(QLatin1Char('/')))
        return answer(eDirectoryRefused, problem, QStringLiteral("%1 is not an absolute path").arg(path));

    QByteArray current("/");
    QStringList pending = partsOf(path);
    unsigned links = 0;
    unsigned steps = 0;
    for (;;) {
        // Entries made or removed on the way are looked at again; another
        // process that keeps undoing that cannot keep the walk going.
        if (++steps > MAXIMUM_STEPS)
            return answer(eDirectoryMissing, problem, QStringLiteral("%1 cannot be reached").arg(path));
        // current is a directory reached without passing anything another
        // user could change; check it as a way to what follows.
        struct stat status {};
        if (::lstat(current.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
            return answer(eDirectoryMissing, problem, QStringLiteral("%1 cannot be read").arg(shown(current)));
        if (!trustedOwner(status.st_uid))
            return answer(eDirectoryRefused, problem,
                          QStringLiteral("%1 belongs to user %2").arg(shown(current)).arg(status.st_uid));
        bool const openToOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (pending.isEmpty()) {
            if (openToOthers)
                return answer(eDirectoryRefused, problem,
                              QStringLiteral("%1 may be written by other users (mode %2)")
                                  .arg(shown(current), modeText(status.st_mode)));
            return eDirectoryTrusted;
        }
        if (openToOthers && (status.st_mode & S_ISVTX) == 0)
            return answer(eDirectoryRefused, problem,
                          QStringLiteral("%1 may be written by other users (mode %2)")
                              .arg(shown(current), modeText(status.st_mode)));

        QString const part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            current = parentOf(current);
            continue;
        }
        bool const last = pending.isEmpty();
        QByteArray const next = child(current, part);
        struct stat entry {};
        if (::lstat(next.constData(), &entry) != 0) {
            int const error = errno;
            if (error != ENOENT || !create)
                return answer(eDirectoryMissing, problem,
                              QStringLiteral("%1 does not exist: %2").arg(shown(next), errorText(static_cast<unsigned>(error))));
            if (::mkdir(next.constData(), static_cast<mode_t>(PRIVATE_DIRECTORY_MODE)) != 0 && errno != EEXIST) {
                unsigned const failure = static_cast<unsigned>(errno);
                return answer(eDirectoryMissing, problem,
                              QStringLiteral("%1 cannot be created: %2").arg(shown(next), errorText(failure)));
            }
            pending.prepend(part);
            continue;
        }
        if (S_ISLNK(entry.st_mode)) {
            if (!trustedOwner(entry.st_uid))
                return answer(eDirectoryRefused, problem,
                              QStringLiteral("%1 is a link that belongs to user %2").arg(shown(next)).arg(entry.st_uid));
            struct stat target {};
            if (last && create && (::stat(next.constData(), &target) != 0 || !S_ISDIR(target.st_mode))) {
                // A link to no directory gives way, as a file does.
                if (::unlink(next.constData()) != 0)
                    return cannotRemove(next, problem);
                pending.prepend(part);
                continue;
            }
            QByteArray destination;
            if (++links > MAXIMUM_LINKS || !readLink(next, destination))
                return answer(eDirectoryMissing, problem, QStringLiteral("%1 cannot be followed").arg(shown(next)));
            QString const text = Quarn::Platform::fileNameFromBytes(destination);
            if (text.startsWith(QLatin1Char('/')))
                current = "/";
            pending = partsOf(text) + pending;
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            if (!last || !create)
                return answer(eDirectoryMissing, problem, QStringLiteral("%1 is not a directory").arg(shown(next)));
            if (::unlink(next.constData()) != 0)
                return cannotRemove(next, problem);
            pending.prepend(part);
            continue;
        }
        current = next;
    }
}

int createPrivateFile(QString const& path, unsigned& error)
{
    QByteArray const name = Quarn::Platform::fileNameToBytes(path);
    error = 0;
    // Two removals can only lose to another writer of this directory.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int const descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                      static_cast<mode_t>(PRIVATE_FILE_MODE));
        if (descriptor >= 0)
            return descriptor;
        if (errno != EEXIST) {
            error = static_cast<unsigned>(errno);
            return -1;
        }
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            error = static_cast<unsigned>(errno);
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

std::uint64_t randomNumber()
{
    if (RandomSourceF const source = gRandomSource.load()) {
        std::uint64_t const value = source();
        return value != 0 ? value : 1;
    }
    for (;;) {
        std::uint64_t value = 0;
        ssize_t got = ::getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value) && value != 0)
            return value;
        if (got >= 0 || errno == EINTR)
            continue;
        // A kernel without the call still has the device.
        int const device = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (device >= 0) {
            got = ::read(device, &value, sizeof value);
            ::close(device);
            if (got == static_cast<ssize_t>(sizeof value) && value != 0)
                return value;
        }
        // No random source at all: names still differ from call to call.
        static std::atomic<std::uint64_t> counter{0};
        return (static_cast<std::uint64_t>(::getpid()) << 40) ^ static_cast<std::uint64_t>(::time(nullptr)) ^
               (++counter << 1) ^ 1u;
    }
}

void setRandomSource(RandomSourceF source)
{
    gRandomSource.store(source);
}

QString randomNamePart()
{
    return QStringLiteral("%1").arg(randomNumber(), 16, 16, QLatin1Char('0'));
}

} // namespace Quarn::Platform
