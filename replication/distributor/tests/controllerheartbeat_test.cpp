// The controller's heartbeat (the journal forced empty without rules, the
// pass over the input lists, the re-armed timer) and its supervision of a
// resynchronisation: bandwidth posts only on change, network rates, and the
// end of the resynchronising process.

#include "replication/distributor/tests/controllerprobe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace ControllerTesting;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const MARKER = QStringLiteral("HeartbeatTestMarker");
QString const BANDWIDTH = QStringLiteral("ResyncBandwidthPost");

class ControllerHeartbeatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
    }

    static void TearDownTestSuite()
    {
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(mDir.isValid());
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
    }

    void TearDown() override { mController.reset(); }

    DispatcherInfoPtr dispatcher()
    {
        return boost::make_shared<DispatcherInfo>(MachineName(QStringLiteral("hostd@0004")), MachineName(),
                                                  QList<unsigned>{DOCUMENTS}, 1, 1ull << 30, 1ull << 30, 1, QString(),
                                                  eFilterFilesystem, mDir.path());
    }

    // The messages named `name` this context receives before a marker sent
    // to itself after them.
    static QList<Msg> receivedBeforeMarker(QString const& name)
    {
        Msg(Quarn::Context::address(), MARKER, XmlList()).send(true);
        QList<Msg> out;
        for (;;) {
            Msg const message = Msg::wait(QStringList{name, MARKER}, WAIT_SECONDS);
            if (!message.isValid() || message.name() == MARKER)
                return out;
            out.append(message);
        }
    }

    QTemporaryDir mDir;
    ControllerProbe::LogLines mLog;
    std::unique_ptr<Controller> mController;

    static DispatchTestHub* sHub;
};

DispatchTestHub* ControllerHeartbeatTest::sHub = nullptr;

} // namespace

TEST_F(ControllerHeartbeatTest, WithoutRulesOrDispatchersTheJournalIsForcedEmpty)
{
    QString const first = mDir.filePath(QStringLiteral("journal-1"));
    QString const second = mDir.filePath(QStringLiteral("journal-2"));
    ASSERT_TRUE(writeFile(first, "x"));
    ASSERT_TRUE(writeFile(second, "x"));
    auto list = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
    ControllerProbe::logList(*mController) = list;
    list->nextFile(first, 0);
    EntryShape shape;
    shape.rules = {1};
    // Entries nobody will ever acknowledge (the controller has not seen them).
    DisLogEntryPtr const entry = makeEntry(shape, Quarn::Context::machineName());
    list->add(LogListEntry{entry, 10});
    list->nextFile(second, 0);
    ASSERT_EQ(entry->ackCount(), 1u);

    ControllerProbe::heartbeat(*mController);
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_EQ(list->fileCount(), 1);
    EXPECT_EQ(list->state().mulCurrentAck, 1u);

    // The heartbeat re-armed itself.
    EXPECT_TRUE(Msg::wait(QStringLiteral("ControllerHeartbeat"), 10).isValid());
}

TEST_F(ControllerHeartbeatTest, BandwidthGoesToTheResyncProcessOnlyWhenItChanges)
{
    DispatcherInfoPtr const governing = dispatcher();
    governing->setBandwidth(500);
    // A dispatcher is paused until it has a link.
    governing->setPaused(false);
    ControllerProbe::resyncDispatcher(*mController) = governing;
    // Without a resynchronising process nothing is sent.
    ControllerProbe::sendResyncBandwidth(*mController);
    EXPECT_TRUE(receivedBeforeMarker(BANDWIDTH).isEmpty());

    ControllerProbe::resyncProcess(*mController) = Quarn::Context::address();
    ControllerProbe::sendResyncBandwidth(*mController);
    ControllerProbe::sendResyncBandwidth(*mController);
    QList<Msg> posts = receivedBeforeMarker(BANDWIDTH);
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].get(QStringLiteral("ResyncBandwidthValue"), 0u), 500u);

    // Paused: a post without a value; resumed at the same limit: the limit
    // again.
    governing->setPaused(true);
    ControllerProbe::sendResyncBandwidth(*mController);
    governing->setPaused(false);
    ControllerProbe::sendResyncBandwidth(*mController);
    ControllerProbe::sendResyncBandwidth(*mController);
    posts = receivedBeforeMarker(BANDWIDTH);
    ASSERT_EQ(posts.size(), 2);
    bool found = true;
    posts[0].getUint32(&found, QStringLiteral("ResyncBandwidthValue"));
    EXPECT_FALSE(found);
    EXPECT_EQ(posts[1].get(QStringLiteral("ResyncBandwidthValue"), 0u), 500u);
}

TEST_F(ControllerHeartbeatTest, NetworkInRateSumsBothSamplesAndIsCapped)
{
    quint64 minimum = 1;
    quint64 maximum = 0;
    quint64 current = 1;
    ControllerProbe::networkInRate(*mController, minimum, maximum, current);
    EXPECT_EQ(minimum, 0u);
    EXPECT_EQ(maximum, 1000000000u);
    EXPECT_EQ(current, 0u);

    // Reported in bytes per second, counted in bits.
    XmlList body;
    body.clear();
    body.set(QStringLiteral("ResncNwValue"), 1000000000ull, XmlList::eSetCreate);
    ControllerProbe::handle(*mController, QStringLiteral("ResncNwInPost"),
                            Msg(Quarn::Context::address(), QStringLiteral("ResncNwInPost"), body));
    EXPECT_EQ(ControllerProbe::resyncNetInSamples(*mController)->sumSamples(), 8000000000ll);
    ControllerProbe::netInSamples(*mController)->addSample(5000000000ll);
    ControllerProbe::networkInRate(*mController, minimum, maximum, current);
    EXPECT_EQ(current, 1000000000u);
}

TEST_F(ControllerHeartbeatTest, OnlyTheResyncProcessEndsTheResync)
{
    MsgAddress const other(QStringLiteral("SomeoneElse"), QStringLiteral("Elsewhere"));
    MsgAddress const resync(Quarn::Context::machineName(), QStringLiteral("Resync"), QStringLiteral("Resync"));
    ControllerProbe::resyncProcess(*mController) = resync;
    ControllerProbe::resyncDispatcher(*mController) = dispatcher();

    XmlList exited;
    exited.clear();
    exited.set(QStringLiteral("Address"), other.toXml(), XmlList::eSetCreate);
    ControllerProbe::handle(*mController, QStringLiteral("HubRtrProcessExitedPost"),
                            Msg(Quarn::Context::address(), QStringLiteral("HubRtrProcessExitedPost"), exited));
    // A completion report from this context, which is not the resync process.
    ControllerProbe::handle(*mController, QStringLiteral("ResyncCompletePost"),
                            Msg(Quarn::Context::address(), QStringLiteral("ResyncCompletePost"), XmlList()));
    EXPECT_TRUE(ControllerProbe::resyncProcess(*mController) == resync);
    EXPECT_TRUE(mLog.isEmpty());

    exited.set(QStringLiteral("Address"), resync.toXml(), XmlList::eSetModify);
    ControllerProbe::handle(*mController, QStringLiteral("HubRtrProcessExitedPost"),
                            Msg(Quarn::Context::address(), QStringLiteral("HubRtrProcessExitedPost"), exited));
    EXPECT_FALSE(ControllerProbe::resyncProcess(*mController).isValid());
    EXPECT_FALSE(ControllerProbe::resyncDispatcher(*mController));
    ASSERT_EQ(mLog.size(), 1);
    EXPECT_EQ(mLog[0].first, 4u);
    EXPECT_EQ(mLog[0].second, QStringLiteral("Resynchronization / Validate aborted"));
}
