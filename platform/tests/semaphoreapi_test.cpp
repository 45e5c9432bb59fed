/*
 * Checks named semaphores, and the sweep of shared objects left by ended processes, against the
 * real objects of the machine. A semaphore is found by its owner's process id together with a
 * random key. To force a clash one test replaces the random source, and names built by hand let
 * the tests plant objects beside those the API makes. Such objects can outlive the process that
 * made them, so the tests close, release or unlink what they create.
 */
#include "platform/protectionapi.h"
#include "platform/semaphoreapi.h"
#include "platform/sharedmemoryapi.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

std::uint64_t const TAKEN_KEY = 0x5eed;
std::uint64_t const FREE_KEY = 0x5eee;
// Must be 0 again before takenThenFree is installed, since only the first draw gives the taken
// key.
unsigned gDraws = 0;

// Gives the taken key first, then the free one.
std::uint64_t takenThenFree()
{
    return gDraws++ == 0 ? TAKEN_KEY : FREE_KEY;
}

// The owner goes in as decimal and the key as hexadecimal without padding: owner 123 and key 0xabc
// give /quarndc.123.abc. It has to match the names createSemaphore uses, or no clash would come
// about.
QByteArray semaphoreObject(std::uint64_t owner, std::uint64_t key)
{
    return "/quarndc." + QByteArray::number(static_cast<qulonglong>(owner)) + '.' +
           QByteArray::number(static_cast<qulonglong>(key), 16);
}

// Linux shows shared memory objects as files in this directory, so the check does not go through
// the functions under test.
bool shmExists(QString const& name)
{
    return QFile::exists(QStringLiteral("/dev/shm/") + name);
}

// The id of a process that has ended (and been collected) and left no
// shared objects: ids are reused, and a process of another test that was
// killed may have left some under the same id, which no hub has swept yet.
unsigned endedProcess()
{
    for (;;) {
        // The child leaves through _exit, which skips the exit handlers and buffered output it
        // inherited from the test program.
        pid_t const child = ::fork();
        if (child == 0)
            ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (sharedObjectsOfProcess(static_cast<unsigned>(child)).isEmpty())
            return static_cast<unsigned>(child);
    }
}

} // namespace

TEST(SemaphoreApiTest, KeysAreRandomAndOpenTheSameSemaphore)
{
    unsigned const self = static_cast<unsigned>(::getpid());
    unsigned error = 0;
    // Both have the same owner, so only the random keys keep them apart.
    SemaphoreHandle const first = createSemaphore(self, 0, error);
    SemaphoreHandle const second = createSemaphore(self, 0, error);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(semaphoreKey(first), semaphoreKey(second));
    EXPECT_NE(semaphoreKey(first), 0u);
    EXPECT_EQ(semaphoreKey(nullptr), 0u);

    SemaphoreHandle const peer = openSemaphore(self, semaphoreKey(first), error);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(postSemaphore(peer, 5, error));
    EXPECT_EQ(waitSemaphore(first, 0, error), eSemaphoreSignalled);
    // The post went in through peer and came out through first; second times out, so it is a
    // separate semaphore.
    EXPECT_EQ(waitSemaphore(second, 0, error), eSemaphoreTimeout);
    // Flipping the lowest bit gives a key that differs from that of first. Opening it returns
    // nullptr and does not create a semaphore.
    EXPECT_EQ(openSemaphore(self, semaphoreKey(first) ^ 1, error), nullptr);
    closeSemaphore(peer);
    closeSemaphore(second);
    closeSemaphore(first);
}

TEST(SemaphoreApiTest, ANameSomeoneElseTookIsLeftAlone)
{
    unsigned const self = static_cast<unsigned>(::getpid());
    QByteArray const taken = semaphoreObject(self, TAKEN_KEY);
    // O_EXCL fails if the name exists, so this semaphore is surely the test's own. The count 7
    // makes a later change visible.
    sem_t* const squatter = ::sem_open(taken.constData(), O_CREAT | O_EXCL, 0644, 7);
    ASSERT_NE(squatter, SEM_FAILED);
    gDraws = 0;
    setRandomSource(&takenThenFree);
    unsigned error = 0;
    SemaphoreHandle const mine = createSemaphore(self, 0, error);
    // Comes before the next assertion, which may leave the test and would otherwise keep the
    // replaced source in place.
    setRandomSource(nullptr);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(semaphoreKey(mine), FREE_KEY);
    // The first draw gave 0x5eed, which was taken, the second 0x5eee: one retry and no more.
    EXPECT_EQ(gDraws, 2u);
    closeSemaphore(mine);
    // The squatter's semaphore is still there, its count untouched.
    int value = -1;
    ASSERT_EQ(::sem_getvalue(squatter, &value), 0);
    EXPECT_EQ(value, 7);
    // Without O_CREAT only an existing name can be opened, so success shows that it was not
    // unlinked.
    sem_t* const again = ::sem_open(taken.constData(), 0);
    EXPECT_NE(again, SEM_FAILED);
    ::sem_close(again);
    ::sem_close(squatter);
    ::sem_unlink(taken.constData());
}

TEST(SemaphoreApiTest, SweepRemovesWhatEndedProcessesLeft)
{
    unsigned const ended = endedProcess();
    unsigned const self = static_cast<unsigned>(::getpid());
    QString const prefix = sharedMemoryPrefix();
    // Two forms of name are swept: process id and number, with or without 16 random hexadecimal
    // digits.
    QStringList const gone{prefix + QString::number(ended) + QStringLiteral("_0_00000000000000aa"),
                           prefix + QString::number(ended) + QStringLiteral("_1")};
    // The first belongs to a living process. The other two carry the ended id, but what follows
    // the number is not just 16 hexadecimal digits, so the sweep must pass them by.
    QStringList const kept{prefix + QString::number(self) + QStringLiteral("_9_00000000000000aa"),
                           prefix + QString::number(ended) + QStringLiteral("_2_notrandom"),
                           prefix + QString::number(ended) + QStringLiteral("_3_00000000000000aa_x")};
    QList<int> handles;
    for (QString const& name : gone + kept) {
        int handle = -1;
        unsigned error = 0;
        ASSERT_EQ(createSharedMemory(name, 64, 0600, handle, error), eSharedMemoryCreated) << name.toStdString();
        handles << handle;
    }
    QByteArray const endedSemaphore = semaphoreObject(ended, 0xabc);
    sem_t* const semaphore = ::sem_open(endedSemaphore.constData(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(semaphore, SEM_FAILED);
    ::sem_close(semaphore);
    // Two names from gone, the two from kept that carry the ended id, and the semaphore make 5.
    EXPECT_EQ(sharedObjectsOfProcess(ended).size(), 5);

    // A hub starting in another test program sweeps the same objects, and may
    // get there first; what counts is that they are gone and the rest stay.
    sweepSegmentsOfEndedProcesses();
    sweepSemaphores();
    for (QString const& name : gone)
        EXPECT_FALSE(shmExists(name)) << name.toStdString();
    for (QString const& name : kept)
        EXPECT_TRUE(shmExists(name)) << name.toStdString();
    EXPECT_EQ(::sem_open(endedSemaphore.constData(), 0), SEM_FAILED);
    // Joined in the same order as when the handles were collected, so index i fits both lists.
    QStringList const all = gone + kept;
    for (int i = 0; i < all.size(); ++i)
        releaseSharedMemory(all[i], handles[i]);
}
