#include "repositorytest.h"

#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"

#include "baselibrary/authorization.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "test/support/msgwait.h"

#include <QThread>

#include <csignal>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace RepositoryTest;

namespace {

// The sequence numbers of the events the stand-in catalogue store has read,
// in the order it read them.
QList<quint64> eventsRead()
{
    QList<quint64> sequence;
    for (CatalogEvent const& event : catalogEvents())
        sequence.append(event.muiSequence);
    return sequence;
}

// Whether the event sender's trace holds the text.
bool traceHas(QString const& text)
{
    QDir const traces(QString::fromLocal8Bit(qgetenv("QUARN_HOME")) + QStringLiteral("/runtime/trace"));
    for (QString const& name : traces.entryList({QStringLiteral("repository-events*")}, QDir::Files)) {
        QFile file(traces.filePath(name));
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return true;
    }
    return false;
}

class EventChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHub.start(true));
        startCatalogStore();
    }

    void TearDown() override
    {
        mHub.stop();
        mCatalogStore.kill();
    }

    void startCatalogStore()
    {
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    // Runs body as the repository's context, with an event channel to the
    // catalogue store and the event object of a store whose Sequence is 5.
    bool asRepository(std::function<void(EventChannel&, Event&)> const& body)
    {
        return Quarn::Context::run(
            [&] {
                Quarn::ChildManager owner;
                QString const base = QString::fromLocal8Bit(qgetenv("QUARN_HOME"));
                auto channel = boost::make_shared<EventChannel>(
                    owner, base + QStringLiteral("/repository/") + EventChannel::NAME,
                    Quarn::MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")),
                    base + QStringLiteral("/repository/streams/") + EventChannel::QUEUE);
                ASSERT_TRUE(channel->isValid());
                Event event(channel, 0x1234, 7, 1, 5);
                body(*channel, event);
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Repository"),
            REPOSITORY, REPOSITORY);
    }

    Hub mHub;
    Program mCatalogStore;
};

TEST_F(EventChannelTest, EventsReachTheCatalogueStoreInOrderAcrossItsRestart)
{
    quint64 const first = (quint64(5) << 32) + 1;
    ASSERT_TRUE(asRepository([&](EventChannel& channel, Event& event) {
        for (std::uint32_t i = 1; i <= 3; ++i)
            EXPECT_TRUE(event.snapshotDeduped(i));
        ASSERT_TRUE(waitForCatalogEvents(3));
        EXPECT_EQ(eventsRead(), (QList<quint64>{first, first + 1, first + 2}));

        // Raised while the catalogue store is gone: kept, and delivered after
        // its restart.
        mCatalogStore.kill();
        for (std::uint32_t i = 4; i <= 8; ++i)
            EXPECT_TRUE(event.deleteSnapshot(i));
        startCatalogStore();
        ASSERT_TRUE(waitForCatalogEvents(8));
        QList<quint64> expected;
        for (quint64 i = 0; i < 8; ++i)
            expected.append(first + i);
        EXPECT_EQ(eventsRead(), expected);
        // Nothing is left once the catalogue store has taken everything.
        std::uint64_t waiting = 0;
        QDeadlineTimer const deadline(WAIT_MS);
        while (channel.unprocessedEvents(waiting) && !deadline.hasExpired())
            QThread::msleep(50);
        EXPECT_FALSE(channel.unprocessedEvents(waiting));
        EXPECT_EQ(waiting, 0u);
    }));
}

TEST_F(EventChannelTest, EventsRaisedBeforeTheProcessStopsLeaveWithTheNextOne)
{
    quint64 const first = (quint64(5) << 32) + 1;
    mCatalogStore.kill();
    ASSERT_TRUE(asRepository([&](EventChannel& channel, Event& event) {
        EXPECT_TRUE(event.snapshotDeduped(1));
        EXPECT_TRUE(event.snapshotDeduped(2));
        std::uint64_t waiting = 0;
        EXPECT_TRUE(channel.unprocessedEvents(waiting));
        EXPECT_EQ(waiting, 2u);
        // A record longer than a channel buffer is refused when raised.
        QByteArray const huge(EventChannel::BUFFER_SIZE + 1, 'x');
        EXPECT_FALSE(channel.send(Quarn::Extent(huge)));
        QByteArray const largest(EventChannel::BUFFER_SIZE, 'y');
        EXPECT_TRUE(channel.send(Quarn::Extent(largest)));
    }));
    // The next run of the process sends them once the catalogue store is
    // back.
    startCatalogStore();
    ASSERT_TRUE(asRepository([&](EventChannel&, Event&) {
        ASSERT_TRUE(waitForCatalogEvents(2));
        QDeadlineTimer const deadline(WAIT_MS);
        QFile log(QString::fromLocal8Bit(qgetenv("QUARN_HOME")) + QStringLiteral("/catalogstore_helper.log"));
        bool largest = false;
        while (!largest && !deadline.hasExpired()) {
            QThread::msleep(50);
            log.open(QIODevice::ReadOnly);
            largest = log.readAll().contains(QByteArray(" 32768\n"));
            log.close();
        }
        EXPECT_TRUE(largest);
    }));
    EXPECT_EQ(eventsRead().mid(0, 2), (QList<quint64>{first, first + 1}));
}

// With the hub gone the sender's context has no messaging, and a wait for a
// message returns at once: the sender still waits between its attempts.
TEST_F(EventChannelTest, ASenderWhoseHubIsGoneWaitsBetweenItsAttempts)
{
    ASSERT_TRUE(asRepository([&](EventChannel& channel, Event& event) {
        EXPECT_TRUE(event.snapshotDeduped(1));
        ASSERT_TRUE(waitForCatalogEvents(1));
        qint64 const hub = mHub.pid();
        ASSERT_NE(hub, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(hub), SIGKILL), 0);
        mCatalogStore.kill();
        // Raised after the loss: the sender takes it up, and its channel or
        // its next set-up fails.
        EXPECT_TRUE(event.snapshotDeduped(2));
        std::uint64_t const before = channel.turns();
        QThread::sleep(3);
        std::uint64_t const turns = channel.turns() - before;
        EXPECT_LE(turns, 3u * 4) << "turns in three seconds";
    }));
}

TEST_F(EventChannelTest, AReplyFromAnyoneButTheCatalogueStoreIsRefused)
{
    mCatalogStore.kill();
    ASSERT_TRUE(asRepository([&](EventChannel& channel, Event& event) {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!channel.senderAddress().isValid() && !deadline.hasExpired())
            QThread::msleep(20);
        ASSERT_TRUE(channel.senderAddress().isValid());
        // While the sender waits for the catalogue store, another context
        // answers in its place.
        for (int i = 0; i < 3; ++i) {
            Quarn::XmlList body;
            Quarn::XmlList details;
            details.set(QStringLiteral("Type"), QStringLiteral("Receive"), Quarn::XmlList::eSetCreate);
            body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetCreate);
            Quarn::Msg(channel.senderAddress(), EventChannel::REPLY, body).send(true);
            QThread::msleep(300);
        }
        EXPECT_FALSE(channel.connected());
        EXPECT_TRUE(traceHas(QStringLiteral("Refused 'CatalogStoreChannelReply' from")));
        EXPECT_TRUE(event.snapshotDeduped(1));
        startCatalogStore();
        ASSERT_TRUE(waitForCatalogEvents(1));
        EXPECT_TRUE(channel.connected());
    }));
}

TEST_F(EventChannelTest, TheCatalogueStoresReceivingThreadMayAnswer)
{
    // The test stands in for the catalogue store: its main context takes the
    // requests, and another context of its group answers each request's
    // cookie, as the store's receiving thread does. The hub may still hold
    // the killed helper's name when the stand-in attaches under it, and may
    // tell the sender of the helper's exit after its first request: the
    // sender then asks again, and that request is answered too, while the
    // first one may name a channel already gone. The repository starts once
    // the stand-in is attached, as it makes its channel once the catalogue
    // store is ready: a request sent before the store has attached comes
    // back undeliverable and is not answered.
    mCatalogStore.kill();
    std::mutex lock;
    std::vector<Quarn::Msg> requests;
    std::atomic<bool> stop(false);
    std::atomic<bool> attached(false);
    std::atomic<int> answered(0);
    std::atomic<bool> stored(false);
    std::thread store([&] {
        QString const name = QStringLiteral("CatalogStore");
        stored = runAttached(QStringLiteral("Store"), name, name, [&] {
            attached = true;
            Quarn::MsgHandlerPointer const taken(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(msg);
                return Quarn::eMsgResultHandled;
            }));
            Quarn::Msg::addHandler(EventChannel::REQUEST, taken);
            serveUntil([&] { return stop.load(); }, WAIT_MS / 1000);
            Quarn::Msg::removeHandler(EventChannel::REQUEST, taken);
        });
    });
    std::thread receiver([&] {
        Quarn::Context::run(
            [&] {
                Quarn::Datachannel channel;
                std::size_t taken = 0;
                // The next request not yet taken, an invalid one when none.
                auto next = [&] {
                    std::lock_guard<std::mutex> guard(lock);
                    return requests.size() > taken ? requests[taken] : Quarn::Msg();
                };
                ASSERT_TRUE(pollUntil([&] { return next().isValid(); }, WAIT_MS));
                while (!stop.load()) {
                    Quarn::Msg const request = next();
                    if (!request.isValid()) {
                        serveUntil([&] { return stop.load() || next().isValid(); }, 1);
                        continue;
                    }
                    ++taken;
                    // As the catalogue store does, a new request ends the
                    // channel of the one before: a thread has one file
                    // channel at a time, and the sender that asked again
                    // gave the old one up.
                    channel.close();
                    channel = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(),
                                                 request.getXmlList(nullptr, QStringLiteral("Details")),
                                                 Quarn::Authorization());
                    // A sender that hears of the helper's exit while it
                    // waits gives its request up and closes the channel the
                    // request names: that request goes unanswered, and the
                    // sender asks again.
                    if (!channel.isValid())
                        continue;
                    Quarn::XmlList body;
                    body.set(QStringLiteral("Details"), channel.receiveDetails(), Quarn::XmlList::eSetCreate);
                    ASSERT_TRUE(request.reply(EventChannel::REPLY, body, Quarn::eMsgDoNotCompress, true));
                    ++answered;
                }
                channel.close();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Store Events"),
            QStringLiteral("Store Events 1"), QStringLiteral("CatalogStore"));
    });
    EXPECT_TRUE(pollUntil([&] { return attached.load(); }, WAIT_MS));
    EXPECT_TRUE(asRepository([&](EventChannel& channel, Event&) {
        EXPECT_TRUE(pollUntil([&] { return channel.connected(); }, WAIT_MS));
    }));
    stop = true;
    store.join();
    receiver.join();
    EXPECT_TRUE(stored.load());
    EXPECT_GE(answered.load(), 1);
}

} // namespace
