/*
 * Checks that a store marked for deletion announces this to the catalogue store once, when its
 * last reference goes, and that erasing it removes its directory. The fixture starts a message hub
 * and a helper program that plays the catalogue store. The test body runs in a repository context,
 * where events go through a channel to that helper. The test then compares the events the helper
 * has read with the expected list.
 */
#include "repositorytest.h"

#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/childmanager.h"

#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

using namespace RepositoryTest;

namespace {

// The types of the events the stand-in catalogue store has read, in order.
QList<quint32> eventTypes()
{
    QList<quint32> types;
    for (CatalogEvent const& event : catalogEvents())
        types.append(event.muiType);
    return types;
}

class StoreDeletionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hub comes first, and the wait for "ready" keeps a test from sending events before
        // the helper is up.
        ASSERT_TRUE(mHub.start(true));
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    void TearDown() override
    {
        mHub.stop();
        mCatalogStore.kill();
    }

    // Runs body as the repository's context, with the stores initialised
    // over a stream store and an event channel to the catalogue store.
    bool asRepository(std::function<void(EventChannel&)> const& body)
    {
        return Quarn::Context::run(
            [&] {
                Quarn::ChildManager owner;
                QString const base = QString::fromLocal8Bit(qgetenv("QUARN_HOME"));
                auto channel = boost::make_shared<EventChannel>(
                    owner, base + QStringLiteral("/repository/") + EventChannel::NAME,
                    Quarn::MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")),
                    base + QStringLiteral("/repository/streams/") + EventChannel::QUEUE);
                // A failed assertion here leaves only this lambda, before the stream thread is
                // started or the stores initialised.
                ASSERT_TRUE(channel->isValid());
                auto streams = boost::make_shared<Streams>(Quarn::FixedPath::repositoryStreams(),
                                                           Quarn::FixedPath::repositoryStreamData());
                streams->beginThread();
                Store::initialize(Quarn::XmlList(), streams, channel);
                // A fatal assertion inside body returns to this point, so the shutdown below still
                // runs. The stores go down before the stream thread ends, the reverse of the
                // start.
                body(*channel);
                Store::shutdown();
                streams->endThread();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Repository"),
            REPOSITORY, REPOSITORY);
    }

    Hub mHub;
    Program mCatalogStore;
};

TEST_F(StoreDeletionTest, DroppingTheLastReferenceSendsOneDeleteStoreAndEraseRemovesTheStore)
{
    ASSERT_TRUE(asRepository([&](EventChannel& channel) {
        Store::StreamS stream;
        stream.muiReplayId = 7;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("source@1"));
        stream.msName = QStringLiteral("Source files");
        {
            Store::Pointer store = Store::create(0x1234, stream, true);
            ASSERT_TRUE(store);
            Store::Pointer second = Store::open(0x1234, Store::NotForDeletion);
            // Both pointers share one object, so resetting the first leaves a reference.
            ASSERT_EQ(second.get(), store.get());
            store->setActive(false);
            ASSERT_TRUE(store->markForDeletion());
            store.reset();
            EXPECT_FALSE(second->isDeletionSent()) << "a reference is still held";
        }
        // The second pointer went at the end of the block above, and that release must raise the
        // event.
        ASSERT_TRUE(waitForCatalogEvents(1));
        QString const directory = Store::directory(0x1234);
        {
            Store::Pointer store = Store::open(0x1234, Store::ForDeletion);
            ASSERT_TRUE(store);
            EXPECT_TRUE(store->erase());
        }
        EXPECT_FALSE(QFileInfo::exists(directory));
        // A marker after everything the store could have raised.
        Event marker(boost::shared_ptr<EventChannel>(&channel, [](EventChannel*) {}), 0x1234, 7, 1, 9);
        ASSERT_TRUE(marker.snapshotDeduped(1));
        // Two events suffice here: a repeated delete would arrive ahead of the marker, giving two
        // deletes in the first two places, and the comparison below would fail.
        ASSERT_TRUE(waitForCatalogEvents(2));
        EXPECT_EQ(eventTypes(), (QList<quint32>{Event::eDeleteStore, Event::eSnapshotDeduped}));
    }));
}

} // namespace
