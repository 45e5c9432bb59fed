// The writer program against a hub the test plays: what it sends on the
// writer link for the snapshot sets of its hooks, and what the hooks hear.

#include "shadowcopylibrary/writerhook.h"
#include "shadowcopytesthome.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "platform/socketapi.h"
#include "test/support/freeport.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QtEndian>

#include <gtest/gtest.h>

#include <future>
#include <memory>

using namespace shadowcopytest;

namespace {

int const WAIT_MS = 30000;
QString const NONE = QStringLiteral("<none>");

// The hub's end of the writer link.
class FakeHub {
public:
    // The port lies below the range the system hands out: a port of that
    // range that another test let go of may still be dialled by its programs,
    // and this end would take their connection for the writer's.
    FakeHub() : moListener(QStringLiteral("FakeHub"), Quarn::NetAddress(QHostAddress::LocalHost, freeListenPort()), 1) { }

    unsigned port() const { return moListener.localAddress().getPort(); }
    bool accept()
    {
        mpoLink = moListener.accept(QStringLiteral("FakeHubLink"), WAIT_MS);
        return mpoLink && mpoLink->isValid();
    }
    void close() { mpoLink.reset(); }

    static QByteArray frame(QString const& text)
    {
        QByteArray bytes(4 + 2 * text.size(), Qt::Uninitialized);
        qToLittleEndian<quint32>(static_cast<quint32>(text.size()), bytes.data());
        for (qsizetype i = 0; i < text.size(); ++i)
            qToLittleEndian<quint16>(text[i].unicode(), bytes.data() + 4 + 2 * i);
        return bytes;
    }

    // Sends the bytes, a piece of each size in turn (the rest at once).
    void send(QByteArray const& bytes, QList<int> const& pieces = {})
    {
        qsizetype at = 0;
        for (int piece : pieces) {
            write(bytes.mid(at, piece));
            at += piece;
        }
        write(bytes.mid(at));
    }
    void send(QString const& text) { send(frame(text)); }

    // The next text from the writer; NONE when none came within waitMs.
    QString next(int waitMs = WAIT_MS)
    {
        QByteArray count;
        if (!read(count, 4, waitMs))
            return NONE;
        quint32 const units = qFromLittleEndian<quint32>(count.constData());
        QByteArray body;
        if (units > 1024 || !read(body, 2 * units, WAIT_MS))
            return NONE;
        QString text(units, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(qFromLittleEndian<quint16>(body.constData() + 2 * i));
        return text;
    }

    // True when the writer dialled in and closed the link again. A writer
    // that has nothing to do may be gone before its connection is taken; the
    // listener then drops the dead connection without a time-out.
    bool acceptClosedByWriter()
    {
        if (accept())
            return closedByWriter();
        return moListener.lastError() == Quarn::eTCPErrorNone;
    }

    // True when the writer closed the link.
    bool closedByWriter()
    {
        QByteArray rest;
        read(rest, 1, WAIT_MS);
        return mpoLink->lastError() == Quarn::eTCPErrorClosed;
    }

private:
    void write(QByteArray const& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            unsigned const done = mpoLink->send(bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent));
            if (done == 0)
                return;
            sent += done;
        }
    }

    bool read(QByteArray& into, qsizetype size, int waitMs)
    {
        QDeadlineTimer const deadline(waitMs);
        while (into.size() < size) {
            char buffer[64];
            unsigned const got =
                mpoLink->recv(buffer, static_cast<unsigned>(qMin<qsizetype>(sizeof buffer, size - into.size())));
            if (got > 0) {
                into.append(buffer, got);
                continue;
            }
            if (mpoLink->lastError() != Quarn::eTCPErrorWouldBlock || deadline.hasExpired())
                return false;
            unsigned signalled = 0;
            unsigned error = 0;
            Quarn::Platform::waitSocket(mpoLink->socket(), Quarn::Platform::eSocketReadable, deadline.remainingTime(),
                                        signalled, error);
        }
        return true;
    }

    Quarn::TCPSocketListen moListener;
    boost::shared_ptr<Quarn::TCPSocketData> mpoLink;
};

class KeldramWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        moHome.setRegistry(QStringLiteral("Repository"), moHome.path(QStringLiteral("repository")));
        moHome.setRegistry(QStringLiteral("CatalogStore"), moHome.path(QStringLiteral("catalog")));
        QDir().mkpath(moHome.runtime() + QStringLiteral("/trace"));
    }

    void TearDown() override
    {
        if (moWriter.state() != QProcess::NotRunning) {
            moWriter.kill();
            moWriter.waitForFinished(WAIT_MS);
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_WRITER_PORT"), QString::number(moHub.port()));
        return environment;
    }

    // The writer, linked to the test's hub and greeted, with its control
    // socket up.
    void startWriter()
    {
        moWriter.setProcessEnvironment(environment());
        moWriter.start(QStringLiteral(QUARN_SHADOWWRITER), QStringList());
        ASSERT_TRUE(moWriter.waitForStarted(WAIT_MS));
        ASSERT_TRUE(moHub.accept());
        moHub.send(QStringLiteral("Hello"));
        // The socket exists from its bind on; the writer sets its mode just
        // before it listens, and a test that changes the mode must come after.
        ASSERT_TRUE(waitFor([] {
            return QFile::exists(WriterHook::socketPath()) &&
                   (QFile::permissions(WriterHook::socketPath()) & QFileDevice::WriteGroup);
        }));
    }

    // A hook that asks for a freeze; its answer comes in the future.
    std::future<bool> freeze(WriterHook& hook, int seconds = 60, QString* why = nullptr)
    {
        return std::async(std::launch::async, [&hook, seconds, why] {
            QString reason;
            bool const frozen = hook.connect(reason) && hook.freeze(seconds, reason);
            if (why != nullptr)
                *why = reason;
            return frozen;
        });
    }

    // Waits until the writer's trace holds the text `count` times.
    bool waitForTrace(char const* text, int count = 1)
    {
        QString const folder = moHome.runtime() + QStringLiteral("/trace");
        return waitFor([&] {
            QStringList const files = QDir(folder).entryList({QStringLiteral("shadowwriter*.tra")});
            return !files.isEmpty() && readFile(folder + QLatin1Char('/') + files.first()).count(text) >= count;
        });
    }

    static bool thaw(WriterHook& hook)
    {
        QString why;
        return hook.thaw(why);
    }

    TestHome moHome;
    FakeHub moHub;
    QProcess moWriter;
};

} // namespace

TEST_F(KeldramWriterTest, SetsPreparedTogetherShareOneFreezeAndThawAfterTheLast)
{
    startWriter();
    WriterHook first;
    WriterHook second;
    std::future<bool> firstFrozen = freeze(first);
    EXPECT_EQ(moHub.next(), QStringLiteral("Freeze"));
    std::future<bool> secondFrozen = freeze(second);
    // The second set joins the request on its way; the answer comes in
    // pieces.
    ASSERT_TRUE(waitForTrace("2 sessions waiting to freeze"));
    moHub.send(FakeHub::frame(QStringLiteral("Success")), {1, 3, 5, 9});
    EXPECT_TRUE(firstFrozen.get());
    EXPECT_TRUE(secondFrozen.get());
    EXPECT_TRUE(thaw(first));
    EXPECT_EQ(moHub.next(500), NONE);
    EXPECT_TRUE(thaw(second));
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
    EXPECT_EQ(moHub.next(500), NONE);
}

TEST_F(KeldramWriterTest, AbortOfOneHolderThawsOnlyWithTheLast)
{
    startWriter();
    WriterHook first;
    WriterHook second;
    std::future<bool> firstFrozen = freeze(first);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    std::future<bool> secondFrozen = freeze(second);
    ASSERT_TRUE(waitForTrace("2 sessions waiting to freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(firstFrozen.get());
    ASSERT_TRUE(secondFrozen.get());
    // The first hook goes without its thaw: the second still holds.
    first.close();
    EXPECT_EQ(moHub.next(500), NONE);
    second.close();
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
}

TEST_F(KeldramWriterTest, SetThatBeginsWhileFrozenGetsItsOwnFreezeAfterTheThaw)
{
    startWriter();
    WriterHook first;
    WriterHook later;
    std::future<bool> firstFrozen = freeze(first);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(firstFrozen.get());
    std::future<bool> laterFrozen = freeze(later);
    ASSERT_TRUE(waitForTrace("Waiting for 1 sessions to thaw"));
    EXPECT_EQ(moHub.next(500), NONE);
    EXPECT_TRUE(thaw(first));
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
    EXPECT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    EXPECT_TRUE(laterFrozen.get());
    EXPECT_TRUE(thaw(later));
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
}

TEST_F(KeldramWriterTest, RefusalFailsEveryWaitingSetAndTheNextSetAsksAgain)
{
    startWriter();
    WriterHook first;
    WriterHook second;
    QString why;
    std::future<bool> firstFrozen = freeze(first, 60, &why);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    std::future<bool> secondFrozen = freeze(second);
    ASSERT_TRUE(waitForTrace("2 sessions waiting to freeze"));
    // A text of no characters is a message too, and a refusal.
    moHub.send(QString(QLatin1String("")));
    EXPECT_FALSE(firstFrozen.get());
    EXPECT_EQ(why, QStringLiteral("the repository could not be frozen"));
    EXPECT_FALSE(secondFrozen.get());
    WriterHook third;
    std::future<bool> thirdFrozen = freeze(third);
    EXPECT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Failure"));
    EXPECT_FALSE(thirdFrozen.get());
}

TEST_F(KeldramWriterTest, FreezeGrantedAfterItsSetWentIsThawedAtOnce)
{
    startWriter();
    WriterHook hook;
    QString why;
    std::future<bool> frozen = freeze(hook, 1, &why);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    // No answer within the set's time-out.
    EXPECT_FALSE(frozen.get());
    EXPECT_EQ(why, QStringLiteral("no answer from the hub within 1 seconds"));
    moHub.send(QStringLiteral("Success"));
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
}

TEST_F(KeldramWriterTest, HeldSetIsThawedByALaterHookOrItsTimeOut)
{
    startWriter();
    WriterHook hook;
    QString why;
    std::future<bool> frozen = freeze(hook);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(frozen.get());
    ASSERT_TRUE(hook.hold(why)) << why.toStdString();
    hook.close();
    EXPECT_EQ(moHub.next(500), NONE);
    WriterHook later;
    int count = 0;
    ASSERT_TRUE(later.connect(why));
    EXPECT_TRUE(later.thawHeld(count, why)) << why.toStdString();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));

    // Held again, and never thawed: given up after its time-out.
    WriterHook again;
    frozen = freeze(again, 1);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(frozen.get());
    ASSERT_TRUE(again.hold(why));
    again.close();
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
    WriterHook late;
    ASSERT_TRUE(late.connect(why));
    EXPECT_FALSE(late.thawHeld(count, why));
    EXPECT_TRUE(why.startsWith(QStringLiteral("nothing is frozen"))) << why.toStdString();
}

TEST_F(KeldramWriterTest, FrozenSetPastItsTimeOutIsGivenUp)
{
    startWriter();
    WriterHook hook;
    QString why;
    std::future<bool> frozen = freeze(hook, 1);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(frozen.get());
    EXPECT_EQ(moHub.next(), QStringLiteral("Thaw"));
    EXPECT_FALSE(hook.thaw(why));
    EXPECT_EQ(why, QStringLiteral("the writer gave the freeze up: the freeze lasted longer than 1 seconds"));
}

TEST_F(KeldramWriterTest, EndOfTheLinkReleasesTheHooksAndEndsTheWriter)
{
    startWriter();
    WriterHook held;
    WriterHook waiting;
    QString why;
    std::future<bool> heldFrozen = freeze(held);
    ASSERT_EQ(moHub.next(), QStringLiteral("Freeze"));
    moHub.send(QStringLiteral("Success"));
    ASSERT_TRUE(heldFrozen.get());
    std::future<bool> waitingFrozen = freeze(waiting, 60, &why);
    ASSERT_TRUE(waitForTrace("Waiting for 1 sessions to thaw"));
    moHub.close();
    EXPECT_FALSE(waitingFrozen.get());
    EXPECT_EQ(why, QStringLiteral("the writer's link to the hub has ended"));
    EXPECT_FALSE(held.thaw(why));
    ASSERT_TRUE(moWriter.waitForFinished(WAIT_MS));
    EXPECT_EQ(moWriter.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(WriterHook::socketPath()));
}

TEST_F(KeldramWriterTest, HooksOfOtherUsersAreRefused)
{
    startWriter();
    // The way to the socket is open; the writer itself checks who asks.
    for (QString const& folder : {moHome.path(QString()), moHome.home(), moHome.runtime()})
        QFile::setPermissions(folder, QFile::permissions(folder) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
    QFile::setPermissions(WriterHook::socketPath(), QFile::permissions(WriterHook::socketPath()) |
                                                        QFileDevice::WriteOther | QFileDevice::ReadOther);
    QProcess hook;
    QProcessEnvironment environment = this->environment();
    environment.insert(QStringLiteral("QUARN_HOME"), moHome.home());
    hook.setProcessEnvironment(environment);
    hook.start(QStringLiteral("setpriv"),
               {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                QStringLiteral(QUARN_SHADOWWRITER), QStringLiteral("freeze")});
    ASSERT_TRUE(hook.waitForFinished(WAIT_MS));
    QByteArray const errors = hook.readAllStandardError();
    if (errors.contains("setpriv"))
        GTEST_SKIP() << "Cannot become another user here: " << errors.toStdString();
    EXPECT_EQ(hook.exitCode(), 1);
    EXPECT_TRUE(errors.contains("only root and the suite's admin group may freeze")) << errors.toStdString();
    EXPECT_EQ(moHub.next(500), NONE);
}

TEST_F(KeldramWriterTest, WriterEndsAtOnceWithoutAHub)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    {
        // Nobody listens on the port of a listener that has gone.
        FakeHub gone;
        environment.insert(QStringLiteral("QUARN_WRITER_PORT"), QString::number(gone.port()));
    }
    moWriter.setProcessEnvironment(environment);
    moWriter.start(QStringLiteral(QUARN_SHADOWWRITER), QStringList());
    ASSERT_TRUE(moWriter.waitForFinished(WAIT_MS));
    EXPECT_EQ(moWriter.exitCode(), 1);
}

TEST_F(KeldramWriterTest, WriterWithoutARepositoryClosesTheLink)
{
    moHome.setRegistry(QStringLiteral("Repository"), QString());
    moWriter.setProcessEnvironment(environment());
    moWriter.start(QStringLiteral(QUARN_SHADOWWRITER), QStringList());
    EXPECT_TRUE(moHub.acceptClosedByWriter());
    ASSERT_TRUE(moWriter.waitForFinished(WAIT_MS));
    EXPECT_EQ(moWriter.exitCode(), 0);
}
