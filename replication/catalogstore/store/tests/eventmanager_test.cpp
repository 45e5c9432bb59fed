// The event manager: what becomes of each kind of event, and the real store
// taking a repository's event channel (a msg_helper context stands in for
// the repository, the test thread holds the sending end of the channel).
#include "replication/catalogstore/store/eventmanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;

namespace {

QString const SKIPPED =
    QStringLiteral("Metadata event manager unable to process version event with no ruleset id, skipping event%1p");
QString const NO_RULES = QStringLiteral("Metadata event manager failed to load rules%1p");
QString const INVALID = QStringLiteral("Metadata event manager passed invalid event%1p");

QByteArray versionEvent(unsigned ruleSet, std::uint64_t sequence)
{
    QByteArray record = CatalogTest::versionRecord(MdEvent::eVersion, 5, sequence, {}, QStringLiteral("/d/a b.txt"),
                                                   QByteArray(32, '\0'), CatalogTest::fileMetadata());
    qToLittleEndian<quint32>(ruleSet, record.data() + 80);
    return record;
}

QByteArray deleteStoreEvent(std::uint64_t sequence)
{
    return CatalogTest::eventHeader(MdEvent::eDeleteStore, 5, sequence, CatalogTest::handleBytes(0, 5),
                                    QByteArray(32, '\0'), 0, {});
}

QByteArray unknownEvent(std::uint64_t sequence)
{
    return CatalogTest::eventHeader(MdEvent::eUnknown, 5, sequence, CatalogTest::handleBytes(0, 5),
                                    QByteArray(32, '\0'), 0, {});
}

bool sendEvent(Quarn::Datachannel& channel, QByteArray const& record)
{
    unsigned sent = 0;
    return channel.send(sent, record.constData(), static_cast<unsigned>(record.size()), true) ==
               Quarn::Datachannel::eOk &&
           sent == static_cast<unsigned>(record.size());
}

// Asks the store for an event channel as the repository does; the receive
// details of the store's answer, an invalid list when none came.
Quarn::XmlList channelRequest(HubLineProgram& repository, Quarn::XmlList const& details)
{
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    Quarn::XmlList const reply =
        ask(repository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("CatalogStoreChannelReply"));
    Quarn::XmlList receive = HubNode::emptyList();
    if (!reply.isValid() || !reply.get(receive, QStringLiteral("Details")))
        return Quarn::XmlList();
    return receive;
}

} // namespace

TEST(EventManager, HandsOnOnlyEventsItCanProcess)
{
    EventManager manager(EventManager::NAME, Quarn::Msg());
    struct {
        char const* what;
        QByteArray record;
        bool handedOn;
    } const cases[] = {
        {"version without a rule set", versionEvent(0, 1), false},
        {"version whose rule set cannot be read", versionEvent(4242, 2), false},
        // Handed on means posted to the retirement thread too, which takes
        // a context (the store's test below has one).
        {"store deletion without a context to post from", deleteStoreEvent(3), false},
        {"unknown type", unknownEvent(4), false},
        {"short record", QByteArray(40, '\0'), false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(manager.processEvent(makeEvent(c.record.constData(), static_cast<unsigned>(c.record.size()))),
                  c.handedOn)
            << c.what;
    EXPECT_FALSE(manager.processEvent(MdEventPtr()));
}

TEST(EventManager, TakesARepositorysEventChannel)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(store.startWithoutRepository());
    HubLineProgram repository;
    ASSERT_TRUE(attachRepository(store, repository));
    NodeContext context(store.node());
    ASSERT_TRUE(context.isValid());

    // The answer comes from the event manager's thread, once its (here no)
    // services have started; the events then flow.
    QString const path = store.repository() + QStringLiteral("/repository-events");
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(path, 1024 * 1024, 32768);
    Quarn::Datachannel sender(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    ASSERT_TRUE(sender.isValid());
    Quarn::XmlList const receive = channelRequest(repository, details);
    ASSERT_TRUE(receive.isValid());
    ASSERT_EQ(sender.connect(receive), Quarn::Datachannel::eOk);
    ASSERT_TRUE(sendEvent(sender, versionEvent(0, 1)));
    ASSERT_TRUE(sendEvent(sender, unknownEvent(2)));
    ASSERT_TRUE(sendEvent(sender, deleteStoreEvent(3)));
    ASSERT_TRUE(sendEvent(sender, versionEvent(0, 4)));
    // Taken in order: the last one is logged after the others.
    ASSERT_TRUE(store.waitForEntry(SKIPPED, 2));
    EXPECT_EQ(store.entry(SKIPPED).muiLevel, 4u);
    EXPECT_EQ(store.positions(INVALID).size(), 1u);
    EXPECT_LT(store.positions(SKIPPED)[0], store.positions(INVALID)[0]);
    EXPECT_LT(store.positions(INVALID)[0], store.positions(SKIPPED)[1]);
    for (EntryS const& entry : store.entries())
        EXPECT_FALSE(entry.msText.startsWith(QStringLiteral("Metadata store failed to pass event"))) << qPrintable(entry.msText);

    // A second request of the same repository ends the first thread before
    // the next one answers; events go on flowing.
    Quarn::XmlList const again = channelRequest(repository, details);
    ASSERT_TRUE(again.isValid());
    EXPECT_EQ(store.storeTrace(QStringLiteral("Event manager exiting")).size(), 1);
    sender.close();
    Quarn::Datachannel second(boost::make_shared<Quarn::MsgCondition>(),
                              Quarn::Datachannel::sendDetails(path + QStringLiteral("-2"), 1024 * 1024, 32768),
                              Quarn::Authorization());
    ASSERT_TRUE(second.isValid());
    ASSERT_TRUE(second.connect(channelRequest(repository, Quarn::Datachannel::sendDetails(path + QStringLiteral("-2"),
                                                                                          1024 * 1024, 32768))) ==
                Quarn::Datachannel::eOk);
    EXPECT_EQ(store.storeTrace(QStringLiteral("Event manager exiting")).size(), 2);

    // A service list with an item that is not a file name ends that event
    // manager with its log entry, and no answer comes.
    Quarn::XmlList services = HubNode::emptyList();
    services.set(QStringLiteral("service"), 7u, Quarn::XmlList::eSetModify);
    QFile list(store.node().configPath(ServiceManager::LIST_FILE));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly) && list.write(services.toBinary()) > 0);
    list.close();
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    send(repository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("numbered"));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Failed to start Metadata Store services")));
    EXPECT_EQ(store.entry(QStringLiteral("Failed to start Metadata Store services")).muiLevel, 4u);
    EXPECT_NE(store.storePid(), 0);
    second.close();
    EXPECT_TRUE(store.stop());
}
