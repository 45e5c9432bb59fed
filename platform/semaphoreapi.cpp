#include "platform/semaphoreapi.h"

#include "platform/protectionapi.h"
#include "platform/sharedmemoryapi.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Quarn::Platform {

struct SemaphoreS {
    sem_t* mpoSemaphore = SEM_FAILED;
    QByteArray mqName;
    std::uint64_t muiKey = 0;
    bool mbOwner = false;
};

namespace {

char const PREFIX[] = "quarndc.";
// Names drawn by one create before it gives up.
constexpr unsigned NAME_ATTEMPTS = 16;

QByteArray semaphoreName(std::uint64_t owner, std::uint64_t key)
{
    return QByteArray("/") + PREFIX + QByteArray::number(static_cast<qulonglong>(owner)) + '.' +
           QByteArray::number(static_cast<qulonglong>(key), 16);
}

bool processAlive(long long pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A sweep removes only what this user made: another user's object of the
// same form is no leftover of ours, whatever process id it names.
bool ownedHere(QDir const& directory, QString const& entry)
{
    struct stat status {};
    return ::stat(QFile::encodeName(directory.filePath(entry)).constData(), &status) == 0 &&
           status.st_uid == ::geteuid();
}

} // namespace

SemaphoreHandle createSemaphore(std::uint64_t owner, unsigned initial, unsigned& error)
{
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::uint64_t const key = randomNumber();
        QByteArray const name = semaphoreName(owner, key);
        sem_t* const semaphore = ::sem_open(name.constData(), O_CREAT | O_EXCL, 0600, initial);
        if (semaphore == SEM_FAILED) {
            error = static_cast<unsigned>(errno);
            // A name that is taken, whoever took it, is left alone: another is drawn.
            if (error == EEXIST)
                continue;
            return nullptr;
        }
        auto* handle = new SemaphoreS;
        handle->mpoSemaphore = semaphore;
        handle->mqName = name;
        handle->muiKey = key;
        handle->mbOwner = true;
        return handle;
    }
    return nullptr;
}

std::uint64_t semaphoreKey(SemaphoreHandle handle)
{
    return handle != nullptr ? handle->muiKey : 0;
}

SemaphoreHandle openSemaphore(std::uint64_t owner, std::uint64_t key, unsigned& error)
{
    QByteArray const name = semaphoreName(owner, key);
    sem_t* semaphore = ::sem_open(name.constData(), 0);
    if (semaphore == SEM_FAILED) {
        error = static_cast<unsigned>(errno);
        return nullptr;
    }
    auto* handle = new SemaphoreS;
    handle->mpoSemaphore = semaphore;
    handle->mqName = name;
    handle->muiKey = key;
    return handle;
}

void closeSemaphore(SemaphoreHandle handle)
{
    if (handle == nullptr)
        return;
    ::sem_close(handle->mpoSemaphore);
    if (handle->mbOwner)
        ::sem_unlink(handle->mqName.constData());
    delete handle;
}

bool postSemaphore(SemaphoreHandle handle, unsigned maximum, unsigned& error)
{
    if (handle == nullptr) {
        error = EINVAL;
        return false;
    }
    int value = 0;
    if (::sem_getvalue(handle->mpoSemaphore, &value) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    if (value >= 0 && static_cast<unsigned>(value) >= maximum) {
        error = EOVERFLOW;
        return false;
    }
    if (::sem_post(handle->mpoSemaphore) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

SemaphoreWaitE waitSemaphore(SemaphoreHandle handle, long long milliseconds, unsigned& error)
{
    if (handle == nullptr) {
        error = EINVAL;
        return eSemaphoreFailed;
    }
    for (;;) {
        int rc;
        if (milliseconds == 0) {
            rc = ::sem_trywait(handle->mpoSemaphore);
            if (rc != 0 && errno == EAGAIN)
                return eSemaphoreTimeout;
        } else if (milliseconds < 0) {
            rc = ::sem_wait(handle->mpoSemaphore);
        } else {
            timespec deadline{};
            ::clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
            deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * 1000000);
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            do {
                rc = ::sem_clockwait(handle->mpoSemaphore, CLOCK_MONOTONIC, &deadline);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0 && errno == ETIMEDOUT)
                return eSemaphoreTimeout;
        }
        if (rc == 0)
            return eSemaphoreSignalled;
        if (errno == EINTR)
            continue;
        error = static_cast<unsigned>(errno);
        return eSemaphoreFailed;
    }
}

int semaphoreValue(SemaphoreHandle handle)
{
    int value = -1;
    if (handle == nullptr || ::sem_getvalue(handle->mpoSemaphore, &value) != 0)
        return -1;
    return value;
}

unsigned sweepSemaphores()
{
    // Named semaphores appear as "sem.<name>" in the shared-memory file system.
    QDir const directory(QStringLiteral("/dev/shm"));
    QString const start = QStringLiteral("sem.") + QLatin1String(PREFIX);
    unsigned removed = 0;
    for (QString const& entry : directory.entryList({start + QLatin1Char('*')}, QDir::Files | QDir::System)) {
        QStringList const parts = entry.mid(start.size()).split(QLatin1Char('.'));
        bool number = false;
        long long const pid = parts.value(0).toLongLong(&number);
        if (!number || parts.size() != 2 || processAlive(pid) || !ownedHere(directory, entry))
            continue;
        QByteArray const name = "/" + entry.mid(4).toUtf8();
        if (::sem_unlink(name.constData()) == 0)
            ++removed;
    }
    return removed;
}

unsigned sweepSegmentsOfEndedProcesses()
{
    QDir const directory(QStringLiteral("/dev/shm"));
    QString const prefix = sharedMemoryPrefix();
    unsigned removed = 0;
    for (QString const& entry : directory.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::System)) {
        // The process id, the counter and (but in names from before the
        // random part) the random part.
        QStringList const parts = entry.mid(prefix.size()).split(QLatin1Char('_'));
        bool number = false;
        bool counter = false;
        bool random = parts.size() == 2;
        long long const pid = parts.value(0).toLongLong(&number);
        parts.value(1).toUInt(&counter);
        if (parts.size() == 3)
            parts.value(2).toULongLong(&random, 16);
        if (!number || !counter || !random || processAlive(pid) || !ownedHere(directory, entry))
            continue;
        QByteArray const name = "/" + QFile::encodeName(entry);
        if (::shm_unlink(name.constData()) == 0)
            ++removed;
    }
    return removed;
}

QStringList sharedObjectsOfProcess(unsigned pid)
{
    QDir const directory(QStringLiteral("/dev/shm"));
    QString const number = QString::number(pid);
    QStringList const patterns{sharedMemoryPrefix() + number + QStringLiteral("_*"),
                               QStringLiteral("sem.") + QLatin1String(PREFIX) + number + QStringLiteral(".*")};
    return directory.entryList(patterns, QDir::Files | QDir::System);
}

} // namespace Quarn::Platform
