// The repository message channel of the real store: msg_helper contexts
// stand in for the repository (its set-up of the channel) and for a
// catalogue component (its requests), and the test reads what reaches the
// receiving end of the file channel. Then the real repository program sets
// the channel up itself and carries out what the store hands on, while a
// second machine's requests are refused.
#include "replication/catalogstore/store/repositorymessages.h"
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include "replication/common/filehandle.h"
#include "replication/repository/metadatarequests.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;

namespace {

QString const REFUSED = QStringLiteral("Refused a repository request that is not one");

QByteArray request(quint32 operation, int size)
{
    QByteArray bytes(size, 'h');
    qToLittleEndian<quint32>(operation, bytes.data());
    return bytes;
}

// The store's answer to a request of those bytes: -1 without an answer in
// time, else whether it was handed on.
int handOn(HubLineProgram& component, QByteArray const& bytes, int timeoutMs = WAIT_MS)
{
    static int cookies = 0;
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("msg_data"), bytes, Quarn::XmlList::eSetModify);
    int const from = static_cast<int>(component.lines().size());
    QString const cookie = QStringLiteral("h%1").arg(++cookies);
    send(component, QStringLiteral("MdsReposMsgMsg"), body, cookie);
    int const at = component.waitFor(
        [&](QString const& line) {
            QStringList const words = line.split(QLatin1Char(' '));
            return words.size() == 5 && words[1] == QStringLiteral("MdsReposMsgReply") && words[3] == cookie;
        },
        timeoutMs, from);
    bool success = false;
    if (at < 0 || !bodyOfLine(component.lines()[at]).get(success, QStringLiteral("msg_success")))
        return -1;
    return success ? 1 : 0;
}

// The store of the repository that the real program's requests name.
std::uint32_t const REPOSITORY_STORE = 7;

// A release of the snapshot `instance` of that store, as a catalogue
// component asks for it.
QByteArray snapshotRelease(std::uint32_t instance)
{
    return request(MetadataRequests::KIND_RELEASE, 4) +
           FileHandle(0x10, REPOSITORY_STORE, FileHandle::eSnapshot, instance).toBytes();
}

// Makes the store in the node's repository folders as the repository's own
// tests make stores, while the repository program waits for its node
// manager: it opens the stream store only once the node manager has
// answered. None of the store's events goes to the catalogue.
bool makeRepositoryStore(StoreNode& store)
{
    NodeContext const context(store.node());
    if (!context.isValid())
        return false;
    auto const streams =
        boost::make_shared<Streams>(Quarn::FixedPath::repositoryStreams(), Quarn::FixedPath::repositoryStreamData());
    if (!streams->isValid())
        return false;
    streams->beginThread();
    Store::initialize(Quarn::XmlList(), streams, {});
    bool made = false;
    {
        Store::StreamS stream;
        stream.muiReplayId = REPOSITORY_STORE;
        stream.moSourceMachine = Quarn::MachineName(store.node().machine());
        stream.msName = QStringLiteral("Catalogued files");
        made = static_cast<bool>(Store::create(REPOSITORY_STORE, stream, true));
    }
    Store::shutdown();
    streams->endThread();
    return made;
}

// The line of `watcher` from `from` on with the repository's notification
// that the snapshot of `release` was deleted; -1 when none came in time.
int snapshotDeleted(HubLineProgram& watcher, QByteArray const& release, int timeoutMs, int from = 0)
{
    QByteArray const handle = release.mid(4);
    return watcher.waitFor(
        [&](QString const& line) {
            if (!line.startsWith(QStringLiteral("got RepStatsNotificationPost ")))
                return false;
            Quarn::XmlList const body = bodyOfLine(line);
            QString type;
            QByteArray id;
            return body.get(type, QStringLiteral("Type")) && type == QStringLiteral("SnapshotDeleted") &&
                   body.get(id, QStringLiteral("Id")) && id == handle;
        },
        timeoutMs, from);
}

} // namespace

TEST(RepositoryMessages, RequestsTheRepositoryCarriesOut)
{
    struct {
        quint32 operation;
        int size;
        bool request;
    } const cases[] = {{1, 36, true},   {3, 36, true},   {4, 60, true},   {2, 36, false}, {0, 36, false},
                       {5, 36, false},  {1, 35, false},  {1, 20, false},  {1, 32768, true}, {1, 32769, false}};
    for (auto const& c : cases)
        EXPECT_EQ(RepositoryMessages::isRequest(request(c.operation, c.size)), c.request) << c.operation << " " << c.size;
    EXPECT_FALSE(RepositoryMessages::isRequest(QByteArray()));
}

TEST(RepositoryMessages, RequestsReachTheRepositorysChannel)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(store.startWithoutRepository());
    HubLineProgram repository;
    HubLineProgram component;
    ASSERT_TRUE(attachRepository(store, repository));
    ASSERT_TRUE(attachHelper(store, component));

    // Before the channel exists nothing is handed on, and only the
    // repository's own context may set it up.
    EXPECT_EQ(handOn(component, request(1, 36)), 0);
    send(component, QStringLiteral("CatalogStoreRequestChannelReq"), HubNode::emptyList(), QStringLiteral("x1"));
    EXPECT_TRUE(waitForTrace(store, QStringLiteral("Refused 'CatalogStoreRequestChannelReq'")));

    Quarn::XmlList const offered = ask(repository, QStringLiteral("CatalogStoreRequestChannelReq"),
                                       HubNode::emptyList(), QStringLiteral("CatalogStoreRequestChannelReply"));
    Quarn::XmlList details = HubNode::emptyList();
    ASSERT_TRUE(offered.isValid() && offered.get(details, QStringLiteral("Details")));
    NodeContext context(store.node());
    ASSERT_TRUE(context.isValid());
    Quarn::Datachannel receiver(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    ASSERT_TRUE(receiver.isValid());
    Quarn::XmlList complete = HubNode::emptyList();
    complete.set(QStringLiteral("Details"), receiver.receiveDetails(), Quarn::XmlList::eSetModify);
    send(repository, QStringLiteral("CatalogStoreRequestChannelComplete"), complete, QStringLiteral("x2"));
    ASSERT_TRUE(waitForTrace(store, QStringLiteral("Repository message channel connected")));

    // Each request is one buffer holding exactly its bytes.
    QByteArray const release = request(1, 36);
    QByteArray const update = request(4, 60);
    EXPECT_EQ(handOn(component, release), 1);
    EXPECT_EQ(handOn(component, update), 1);
    for (QByteArray const& expected : {release, update}) {
        quint64 waiting = 0;
        ASSERT_EQ(receiver.availableBufferCount(waiting), Quarn::Datachannel::eOk);
        ASSERT_GT(waiting, 0u);
        void const* data = nullptr;
        unsigned size = 0;
        ASSERT_EQ(receiver.getReceiveBuffer(data, size), Quarn::Datachannel::eOk);
        EXPECT_EQ(QByteArray(static_cast<char const*>(data), static_cast<qsizetype>(size)), expected);
        receiver.releaseBuffer();
    }

    // Operation 2, a short request and one past a buffer are refused and
    // logged; nothing reaches the channel.
    EXPECT_EQ(handOn(component, request(2, 36)), 0);
    EXPECT_EQ(handOn(component, request(1, 20)), 0);
    EXPECT_EQ(handOn(component, request(3, 32769)), 0);
    ASSERT_TRUE(store.waitForEntry(REFUSED, 3));
    EXPECT_EQ(store.entry(REFUSED).muiLevel, 4u);
    quint64 waiting = 1;
    ASSERT_EQ(receiver.availableBufferCount(waiting), Quarn::Datachannel::eOk);
    EXPECT_EQ(waiting, 0u);

    // A completion without details is logged; the store goes on.
    send(repository, QStringLiteral("CatalogStoreRequestChannelComplete"), HubNode::emptyList(), QStringLiteral("x3"));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Failed to get repository message channel details")));
    EXPECT_EQ(handOn(component, request(3, 36)), 1);
    EXPECT_NE(store.storePid(), 0);
    receiver.close();
    EXPECT_TRUE(store.stop());
}

// The real repository program on the real store, a stand-in node manager on
// each of two linked hubs: the repository sets the request channel up once
// its node manager has told it the rules, and a release of a snapshot handle
// that a component of the node hands the store is carried out by the
// repository's metadata-requests thread, which notifies the registered
// ("SnapshotDeleted", through its statistics service). A component of the
// other machine is refused, and what it asks never reaches the repository.
TEST(RepositoryRequestChannel, TheRepositoryCarriesOutWhatTheStoreHandsOnAndNothingOfAnotherMachine)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    QTemporaryDir otherDirectory;
    HubNode other(QStringLiteral("other@0002"), otherDirectory.filePath(QStringLiteral("node")), SUITE_KEY);
    other.reservePorts();
    HubLineProgram otherWarden;
    ASSERT_TRUE(other.startHub(QStringLiteral(QUARN_HUB_PROGRAM), WAIT_MS));
    ASSERT_TRUE(other.attach(otherWarden, QStringLiteral(QUARN_MSG_HELPER), WARDEN_ARGUMENTS));
    ASSERT_GE(otherWarden.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                  WAIT_MS),
              0);

    StoreNode store;
    store.node().reservePorts();
    store.setRepositoryProgram(QStringLiteral(QUARN_REPOSITORY_PROGRAM));
    store.node().addConfig(ServiceManager::LIST_FILE, HubNode::emptyList());
    ASSERT_TRUE(store.start(store.storeConfig(), false));
    HubLineProgram warden;
    ASSERT_TRUE(attachHelper(store, warden, WARDEN_ARGUMENTS));
    ASSERT_TRUE(linkHubs(warden, {&other}));
    ASSERT_TRUE(linkHubs(otherWarden, {&store.node()}));
    HubLineProgram component;
    ASSERT_TRUE(attachHelper(store, component));

    // The repository waits for the rules: no channel yet, once the store
    // answers at all.
    ASSERT_GE(warden.waitFor(
                  [](QString const& line) { return line.startsWith(QStringLiteral("got NodeMgrRegisterNotifyRulesIdPost ")); },
                  WAIT_MS),
              0);
    int early = -1;
    QDeadlineTimer const up(WAIT_MS);
    while (early < 0 && !up.hasExpired())
        early = handOn(component, snapshotRelease(1), 2000);
    EXPECT_EQ(early, 0);
    ASSERT_TRUE(makeRepositoryStore(store));
    Quarn::XmlList rules = HubNode::emptyList();
    rules.set(QStringLiteral("RulesId"), 0u, Quarn::XmlList::eSetModify);
    warden.command(QStringLiteral("send - Repository Repository NodeMgrNotifyRulesIdPost - ") + hexOf(rules));
    ASSERT_TRUE(waitForTrace(store, QStringLiteral("Repository message channel connected")));

    // A release handed on reaches the repository, which deletes the
    // snapshot and notifies. Its statistics service may not yet take the
    // registration: it is made again until a release is notified.
    int const from = static_cast<int>(component.lines().size());
    QDeadlineTimer const deadline(WAIT_MS);
    int at = -1;
    while (at < 0 && !deadline.hasExpired()) {
        component.command(QStringLiteral("send - RepStats Stats RepStatsRegisterNotificationPost - -"));
        ASSERT_EQ(handOn(component, snapshotRelease(1)), 1);
        at = snapshotDeleted(component, snapshotRelease(1), 5000, from);
    }
    ASSERT_GE(at, 0) << "no SnapshotDeleted notification";
    bool successful = false;
    EXPECT_TRUE(bodyOfLine(component.lines()[at]).get(successful, QStringLiteral("Successful")) && successful);

    // Operation 2 and a 20-byte request are not handed on.
    EXPECT_EQ(handOn(component, request(2, 36)), 0);
    EXPECT_EQ(handOn(component, request(1, 20)), 0);

    // The other machine's component: its release is refused (once the link
    // carries it), and so is its set-up of the channel.
    QString const machine = store.node().machine();
    int const before = static_cast<int>(store.storeTrace(QStringLiteral("Refused 'MdsReposMsgMsg'")).size());
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("msg_data"), snapshotRelease(2), Quarn::XmlList::eSetModify);
    int answer = -1;
    QDeadlineTimer const linked(WAIT_MS);
    for (int round = 1; answer < 0 && !linked.hasExpired(); ++round) {
        int const sent = static_cast<int>(otherWarden.lines().size());
        otherWarden.command(QStringLiteral("send %1 CatalogStore CatalogStore MdsReposMsgMsg o%2 %3")
                                .arg(machine)
                                .arg(round)
                                .arg(hexOf(body)));
        answer = otherWarden.waitFor(
            [](QString const& line) { return line.startsWith(QStringLiteral("got MdsReposMsgReply ")); }, 2000, sent);
    }
    ASSERT_GE(answer, 0) << "the other machine got no answer";
    bool handedOn = true;
    EXPECT_TRUE(bodyOfLine(otherWarden.lines()[answer]).get(handedOn, QStringLiteral("msg_success")));
    EXPECT_FALSE(handedOn);
    EXPECT_GT(static_cast<int>(store.storeTrace(QStringLiteral("Refused 'MdsReposMsgMsg'")).size()), before);
    otherWarden.command(
        QStringLiteral("send %1 CatalogStore CatalogStore CatalogStoreRequestChannelReq o0 -").arg(machine));
    EXPECT_TRUE(waitForTrace(store, QStringLiteral("Refused 'CatalogStoreRequestChannelReq'")));

    // The channel still serves this node's components, in order: the
    // refused release never reached the repository.
    int const later = static_cast<int>(component.lines().size());
    ASSERT_EQ(handOn(component, snapshotRelease(3)), 1);
    EXPECT_GE(snapshotDeleted(component, snapshotRelease(3), WAIT_MS, later), 0);
    EXPECT_LT(snapshotDeleted(component, snapshotRelease(2), 0), 0);
    EXPECT_NE(store.storePid(), 0);
    EXPECT_TRUE(store.stop());
    EXPECT_TRUE(other.stop(WAIT_MS));
}
