// The catalogue proxy over a real hub: search and browse handlers and
// requestors are contexts of the test, each on a thread of its own. A second
// hub, linked to the proxy's, stands for the node of a store: a line program
// there takes the requests for its catalogue restore program.

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("proxy@0001");
QString const STORE = QStringLiteral("store@0003");
QString const RECEIVER = QStringLiteral("recv@0004");
int const WAIT_MS = 30000;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

QString textOf(XmlList const& list, QString const& name)
{
    QString text;
    list.get(text, name);
    return text;
}

MsgAddress addressOf(XmlList const& list, QString const& name)
{
    XmlList address;
    if (!list.get(address, name))
        return MsgAddress();
    return MsgAddress(address);
}

// A context of the test on its own thread: it keeps what it receives and
// runs the actions it is given.
class Peer {
public:
    Peer(QString const& name, QString const& group) : msName(name), msGroup(group) {}
    ~Peer() { stop(); }

    // A name a peer of the test has just given up may still be held by the
    // hub, which takes the detach in its own time: a refused attach is tried
    // again until the name is free.
    bool start()
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!attach()) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool attach()
    {
        if (mThread.joinable())
            mThread.join();
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    moAddress = Quarn::Context::address();
                    attached.set_value(true);
                    while (!mbStop) {
                        std::function<void()> action;
                        {
                            std::lock_guard<std::mutex> lock(mMutex);
                            if (!mtActions.empty()) {
                                action = mtActions.front();
                                mtActions.pop_front();
                            }
                        }
                        if (action) {
                            action();
                            continue;
                        }
                        Msg const message = Msg::receive(0);
                        if (message.isValid()) {
                            std::lock_guard<std::mutex> lock(mMutex);
                            mtInbox.push_back(message);
                            continue;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Test Peer"),
                msName, msGroup);
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void stop()
    {
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

    void run(std::function<void()> const& action)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mtActions.push_back([&] {
                action();
                done.set_value();
            });
        }
        finished.wait();
    }

    // The next received message of that name (taken out of the inbox).
    Msg next(QString const& name, int timeoutMs = 10000)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                for (auto it = mtInbox.begin(); it != mtInbox.end(); ++it) {
                    if (it->name() == name) {
                        Msg const found = *it;
                        mtInbox.erase(it);
                        return found;
                    }
                }
            }
            if (deadline.hasExpired())
                return Msg();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int count(QString const& name)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (Msg const& msg : mtInbox)
            n += msg.name() == name ? 1 : 0;
        return n;
    }

    MsgAddress address() const { return moAddress; }

private:
    QString msName;
    QString msGroup;
    std::thread mThread;
    std::atomic<bool> mbStop{false};
    std::mutex mMutex;
    std::deque<Msg> mtInbox;
    std::deque<std::function<void()>> mtActions;
    MsgAddress moAddress;
};

MsgAddress proxyAddress()
{
    return MsgAddress(Quarn::MachineName(MACHINE), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
}

XmlList result(unsigned requestor, int status, unsigned hits)
{
    XmlList body;
    body.set(QStringLiteral("RequestorId"), requestor, XmlList::eSetModify);
    body.set(QStringLiteral("status"), status, XmlList::eSetModify);
    body.set(QStringLiteral("MetadataSearchHits"), hits, XmlList::eSetModify);
    return body;
}

// One hub for the whole program: a process attaches to one hub.
struct SuiteS {
    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    // The node manager: it answers the proxy's temporary links.
    Peer moWarden{QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")};
    Peer moSearch{QStringLiteral("MetadataSearchName"), QStringLiteral("CatalogStore")};
    Peer moBrowser{QStringLiteral("MetadataBrowser"), QStringLiteral("CatalogStore")};
    Peer moConsoleA{QStringLiteral("ConsoleA"), QString()};
    Peer moConsoleB{QStringLiteral("ConsoleB"), QString()};
    // The store's node and the stand-in for its catalogue restore program.
    std::unique_ptr<HubNode> mpoStore;
    HubLineProgram moCatRestore;
    bool mbUp = false;

    bool start()
    {
        if (!moDir.isValid())
            return false;
        mpoNode = std::make_unique<HubNode>(MACHINE, moDir.path(), QByteArray(64, 'a'));
        mpoNode->reservePorts();
        mpoStore = std::make_unique<HubNode>(STORE, moDir.path() + QStringLiteral("/store"), QByteArray(64, 'a'));
        mpoStore->reservePorts();
        XmlList quarn = emptyList();
        quarn.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        mpoNode->addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
        if (!mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
            return false;
        QProcessEnvironment const environment = mpoNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(mpoNode->routerPort());
        for (Peer* peer : {&moWarden, &moSearch, &moBrowser, &moConsoleA, &moConsoleB})
            if (!peer->start())
                return false;
        if (!linkStore())
            return false;
        // The proxy answers once it runs.
        for (int i = 0; i < 300; ++i) {
            moConsoleA.run([] {
                XmlList body;
                body.set(QStringLiteral("StoreId"), 0u, XmlList::eSetModify);
                Msg(proxyAddress(), QStringLiteral("CatalogProxyStoreReq"), body).send(true);
            });
            if (moConsoleA.next(QStringLiteral("CatalogProxyStoreReply"), 200).isValid())
                return true;
        }
        return false;
    }

    // The store's hub, with a stand-in node manager, and the proxy's hub
    // each know the other; the link itself is made by the first message.
    bool linkStore()
    {
        if (!mpoStore->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
            return false;
        mpoStore->command(QStringLiteral("add %1 %2 1").arg(MACHINE, mpoNode->address()));
        mpoStore->command(QStringLiteral("start"));
        if (mpoStore->waitFor(QStringLiteral("started"), WAIT_MS) < 0 || !mpoStore->waitForLinkListener())
            return false;
        XmlList details = emptyList();
        details.set(QStringLiteral("Address"), mpoStore->address(), XmlList::eSetCreate);
        details.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
        XmlList node = emptyList();
        node.set(QStringLiteral("Name"), STORE, XmlList::eSetModify);
        node.set(QStringLiteral("Data"), details, XmlList::eSetModify);
        moWarden.run([&] {
            Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxAddNodeRequest"), node).send(true);
        });
        if (!moWarden.next(QStringLiteral("HubMpxAddNodeReply")).get(QStringLiteral("Success"), false))
            return false;
        moWarden.run([] {
            Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxStartNetworkPost"), emptyList()).send(true);
        });
        if (!mpoNode->waitForLinkListener())
            return false;
        return mpoStore->attach(moCatRestore, QStringLiteral(QUARN_MSG_HELPER),
                                {QStringLiteral("--name"), QStringLiteral("MetadataRestoreName"), QStringLiteral("--group"),
                                 QStringLiteral("CatalogStore")}) &&
               moCatRestore.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                    WAIT_MS) >= 0;
    }

    ~SuiteS()
    {
        for (Peer* peer : {&moSearch, &moBrowser, &moConsoleA, &moConsoleB, &moWarden})
            peer->stop();
        moCatRestore.finish(5000);
        moCatRestore.kill();
        if (mpoStore)
            mpoStore->stop();
        if (mpoNode)
            mpoNode->stop();
    }
};

SuiteS* gSuite = nullptr;

class CatalogProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gSuite = new SuiteS;
        gSuite->mbUp = gSuite->start();
    }
    static void TearDownTestSuite()
    {
        delete gSuite;
        gSuite = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(gSuite != nullptr && gSuite->mbUp); }

    void send(Peer& from, QString const& name, XmlList const& body, QString const& cookie)
    {
        from.run([&] {
            Msg msg(proxyAddress(), name, body);
            msg.setCookie(cookie);
            msg.send(true);
        });
    }

    void reply(Peer& from, Msg const& to, QString const& name, XmlList const& body)
    {
        from.run([&] { to.reply(name, body); Msg::flush(); });
    }

    Peer& moWarden = gSuite->moWarden;
    Peer& moSearch = gSuite->moSearch;
    Peer& moBrowser = gSuite->moBrowser;
    Peer& moConsoleA = gSuite->moConsoleA;
    Peer& moConsoleB = gSuite->moConsoleB;
};

} // namespace

TEST_F(CatalogProxyTest, SearchesAndBrowsesAreNumberedRelayedAndFinished)
{
    // No handler yet: finished at once.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c0"));
    Msg const empty = moConsoleA.next(QStringLiteral("RequestorSearchFinished"));
    ASSERT_TRUE(empty.isValid());
    EXPECT_EQ(empty.getCookie(), QStringLiteral("c0"));
    EXPECT_EQ(empty.get(QStringLiteral("searchErrors"), 99u), 0u);

    send(moSearch, QStringLiteral("MetaDataRegisterReq"), emptyList(), QString());
    ASSERT_TRUE(moSearch.next(QStringLiteral("MetaDataRegisterReply")).isValid());
    send(moBrowser, QStringLiteral("MetaDataRegisterReq"), emptyList(), QString());
    ASSERT_TRUE(moBrowser.next(QStringLiteral("MetaDataRegisterReply")).isValid());
    XmlList store;
    store.set(QStringLiteral("StoreId"), 1u, XmlList::eSetModify);
    send(moConsoleA, QStringLiteral("CatalogProxyStoreReq"), store, QString());
    Msg const first = moConsoleA.next(QStringLiteral("CatalogProxyStoreReply"));
    EXPECT_EQ(MsgAddress(first.getXmlList(nullptr, QStringLiteral("StoreAddr"))), moSearch.address());

    // Two pages, the second the last.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c1"));
    Msg const forwarded = moSearch.next(QStringLiteral("CatalogProxySearch"));
    ASSERT_TRUE(forwarded.isValid());
    unsigned const id = forwarded.get(QStringLiteral("RequestorId"), 0u);
    EXPECT_EQ(id, 3u);
    reply(moSearch, forwarded, QStringLiteral("CatalogProxyResult"), result(id, 2, 3));
    reply(moSearch, forwarded, QStringLiteral("CatalogProxyResult"), result(id, 6, 3));
    for (int page = 0; page < 2; ++page) {
        Msg const got = moConsoleA.next(QStringLiteral("MetadataSearchReply"));
        ASSERT_TRUE(got.isValid());
        EXPECT_EQ(got.getCookie(), QStringLiteral("c1"));
        EXPECT_EQ(got.get(QStringLiteral("StoreId"), 0u), 1u);
    }
    Msg const finished = moConsoleA.next(QStringLiteral("RequestorSearchFinished"));
    ASSERT_TRUE(finished.isValid());
    EXPECT_EQ(finished.get(QStringLiteral("searchErrors"), 99u), 0u);

    // A failure that still has hits is passed on as a success and counted.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c2"));
    Msg const second = moSearch.next(QStringLiteral("CatalogProxySearch"));
    reply(moSearch, second, QStringLiteral("CatalogProxyResult"),
          result(second.get(QStringLiteral("RequestorId"), 0u), 5, 4));
    Msg const revised = moConsoleA.next(QStringLiteral("MetadataSearchReply"));
    EXPECT_EQ(revised.get(QStringLiteral("status"), 0), 6);
    EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).get(QStringLiteral("searchErrors"), 99u), 1u);

    // A failure without hits reaches the requestor as the store sent it, so
    // that it learns why nothing came; a success without hits, a stopped
    // search included, ends in the finish alone.
    struct EmptyS {
        int status;
        bool withDbStatus;
        bool passedOn;
    } const empties[] = {{5, true, true}, {1, true, true}, {0x84, false, true}, {6, false, false}, {68, false, false}};
    int cookie = 0;
    for (EmptyS const& one : empties) {
        QString const name = QStringLiteral("e%1").arg(++cookie);
        send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), name);
        Msg const asked = moSearch.next(QStringLiteral("CatalogProxySearch"));
        ASSERT_TRUE(asked.isValid()) << one.status;
        XmlList body = result(asked.get(QStringLiteral("RequestorId"), 0u), one.status, 0);
        if (one.withDbStatus)
            body.set(QStringLiteral("dbstatus"), 2, XmlList::eSetModify);
        reply(moSearch, asked, QStringLiteral("CatalogProxyResult"), body);
        // A status without the last bit leaves the store owing its end.
        if ((one.status & 4) == 0)
            reply(moSearch, asked, QStringLiteral("CatalogProxyResult"),
                  result(asked.get(QStringLiteral("RequestorId"), 0u), 6, 0));
        if (one.passedOn) {
            Msg const got = moConsoleA.next(QStringLiteral("MetadataSearchReply"));
            ASSERT_TRUE(got.isValid()) << one.status;
            EXPECT_EQ(got.getCookie(), name);
            EXPECT_EQ(got.get(QStringLiteral("status"), 0), one.status);
            EXPECT_EQ(got.get(QStringLiteral("dbstatus"), 0), one.withDbStatus ? 2 : 0);
            EXPECT_EQ(got.get(QStringLiteral("StoreId"), 0u), 1u);
        }
        Msg const done = moConsoleA.next(QStringLiteral("RequestorSearchFinished"));
        ASSERT_TRUE(done.isValid()) << one.status;
        EXPECT_EQ(done.getCookie(), name);
        EXPECT_EQ(done.get(QStringLiteral("searchErrors"), 99u), one.passedOn ? 1u : 0u) << one.status;
        EXPECT_FALSE(moConsoleA.next(QStringLiteral("MetadataSearchReply"), 0).isValid()) << one.status;
    }

    // A stop from another console leaves the search running; its own
    // requestor's stop reaches the handler.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c3"));
    Msg const third = moSearch.next(QStringLiteral("CatalogProxySearch"));
    send(moConsoleB, QStringLiteral("MetadataStopSearchReq"), emptyList(), QStringLiteral("c3"));
    send(moConsoleA, QStringLiteral("MetadataStopSearchReq"), emptyList(), QStringLiteral("c3"));
    Msg const stop = moSearch.next(QStringLiteral("CatalogProxyStopSearch"));
    ASSERT_TRUE(stop.isValid());
    EXPECT_EQ(MsgAddress(stop.getXmlList(nullptr, QStringLiteral("RequestorAddr"))), moConsoleA.address());
    EXPECT_EQ(stop.get(QStringLiteral("RequestorId"), 0u), third.get(QStringLiteral("RequestorId"), 1u));
    EXPECT_FALSE(moSearch.next(QStringLiteral("CatalogProxyStopSearch"), 300).isValid());
    // A second open request of the same console keeps its own life.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c4"));
    Msg const fourth = moSearch.next(QStringLiteral("CatalogProxySearch"));
    reply(moSearch, third, QStringLiteral("CatalogProxyResult"),
          result(third.get(QStringLiteral("RequestorId"), 0u), 68, 0));
    Msg const thirdDone = moConsoleA.next(QStringLiteral("RequestorSearchFinished"));
    EXPECT_EQ(thirdDone.getCookie(), QStringLiteral("c3"));
    reply(moSearch, fourth, QStringLiteral("CatalogProxyResult"),
          result(fourth.get(QStringLiteral("RequestorId"), 0u), 6, 1));
    EXPECT_TRUE(moConsoleA.next(QStringLiteral("MetadataSearchReply")).isValid());
    EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("c4"));

    // A browse goes to the named machine's browse handler only.
    XmlList browse;
    browse.set(QStringLiteral("CatalogProxyReqTarget"), QStringLiteral("elsewhere@0002"), XmlList::eSetModify);
    send(moConsoleA, QStringLiteral("MetaDataSnapShotBrowseReq"), browse, QStringLiteral("b1"));
    EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("b1"));
    browse.set(QStringLiteral("CatalogProxyReqTarget"), MACHINE, XmlList::eSetModify);
    send(moConsoleA, QStringLiteral("MetaDataSnapShotBrowseReq"), browse, QStringLiteral("b2"));
    Msg const browsed = moBrowser.next(QStringLiteral("CatalogProxyBrowse"));
    ASSERT_TRUE(browsed.isValid());
    reply(moBrowser, browsed, QStringLiteral("CatalogProxyBrowseResult"),
          result(browsed.get(QStringLiteral("RequestorId"), 0u), 132, 0));
    EXPECT_EQ(moConsoleA.next(QStringLiteral("MetaDataSnapShotBrowseReply")).get(QStringLiteral("status"), 0), 132);
    EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("b2"));

    // The handler's exit finishes the two requests it still owes.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c5"));
    send(moConsoleB, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("c6"));
    ASSERT_TRUE(moSearch.next(QStringLiteral("CatalogProxySearch")).isValid());
    ASSERT_TRUE(moSearch.next(QStringLiteral("CatalogProxySearch")).isValid());
    moSearch.stop();
    EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("c5"));
    EXPECT_EQ(moConsoleB.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("c6"));
}

// Store and receiver on two other nodes: the proxy asks the node manager for
// a temporary link between them first, and asks the store's catalogue
// restore program for the restore only once the node manager says the link
// is up. A refused link, one never answered (and answered only after the
// stop), an answer from another context or for another link start nothing;
// every stop closes the restore's link. What reaches the store is told apart
// by a mark in the body: a marker restore, whose receiver is on the proxy's
// node, goes to the store at once, sent by the context that answered (or
// would have), so anything the answer started reaches the store before it.
TEST_F(CatalogProxyTest, ARestoreBetweenTwoOtherNodesWaitsForItsTemporaryLink)
{
    enum AnswerE { eLinked, eRefused, eNone, eLate, eForged, eOtherLink };
    struct CaseS {
        char const* name;
        AnswerE answer;
    } const cases[] = {{"linked", eLinked},  {"refused", eRefused}, {"none", eNone},
                       {"late", eLate},      {"forged", eForged},   {"otherlink", eOtherLink}};
    auto const restore = [](QString const& receiver, QString const& mark) {
        XmlList request;
        request.set(QStringLiteral("storeName"), STORE, XmlList::eSetModify);
        request.set(QStringLiteral("rec_address"),
                    MsgAddress(Quarn::MachineName(receiver), QStringLiteral("acceptor"), QString()).toXml(),
                    XmlList::eSetModify);
        request.set(QStringLiteral("testMark"), mark, XmlList::eSetModify);
        return request;
    };
    auto const linkReply = [](unsigned cookie, bool result) {
        XmlList reply;
        reply.set(QStringLiteral("TempCookie"), cookie, XmlList::eSetModify);
        reply.set(QStringLiteral("Result"), result, XmlList::eSetModify);
        return reply;
    };
    HubLineProgram& store = gSuite->moCatRestore;
    int seen = static_cast<int>(store.lines().size());
    // The next restore request at the store: its body.
    auto const atStore = [&store, &seen] {
        int const line = store.waitFor(
            [](QString const& text) { return text.startsWith(QStringLiteral("got MetaDataRestoreReq ")); }, WAIT_MS,
            seen);
        XmlList body;
        if (line < 0)
            return body;
        seen = line + 1;
        body.fromBinary(QByteArray::fromHex(store.lines()[line].section(QLatin1Char(' '), 4, 4).toLatin1()));
        return body;
    };
    unsigned previous = 0;
    for (CaseS const& one : cases) {
        QString const name = QString::fromLatin1(one.name);
        QString const cookie = QStringLiteral("link-") + name;
        send(moConsoleA, QStringLiteral("CatalogProxyRestore"), restore(RECEIVER, name), cookie);
        Msg const enable = moWarden.next(QStringLiteral("NodeMgrEnableTempConnectionRequest"));
        ASSERT_TRUE(enable.isValid()) << one.name;
        EXPECT_EQ(enable.get(QStringLiteral("TempNodeA"), QString()), STORE) << one.name;
        EXPECT_EQ(enable.get(QStringLiteral("TempNodeB"), QString()), RECEIVER) << one.name;
        // Drawn from the request numbers, which only grow.
        unsigned const temporary = enable.get(QStringLiteral("TempCookie"), 0u);
        EXPECT_GT(temporary, previous) << one.name;
        previous = temporary;
        Peer& answerer = one.answer == eForged ? moConsoleB : moWarden;
        switch (one.answer) {
        case eLinked:
        case eForged:
            send(answerer, QStringLiteral("NodeMgrEnableTempConnectionReply"), linkReply(temporary, true), QString());
            break;
        case eRefused:
            send(answerer, QStringLiteral("NodeMgrEnableTempConnectionReply"), linkReply(temporary, false), QString());
            break;
        case eOtherLink:
            send(answerer, QStringLiteral("NodeMgrEnableTempConnectionReply"), linkReply(temporary + 1000, true),
                 QString());
            break;
        case eNone:
        case eLate:
            break;
        }
        if (one.answer == eLate) {
            send(moConsoleA, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), cookie);
            ASSERT_TRUE(moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest")).isValid());
            send(answerer, QStringLiteral("NodeMgrEnableTempConnectionReply"), linkReply(temporary, true), QString());
        }
        QString const marker = QStringLiteral("marker-") + name;
        send(answerer, QStringLiteral("CatalogProxyRestore"), restore(MACHINE, marker), marker);
        XmlList first = atStore();
        if (one.answer == eLinked) {
            EXPECT_EQ(textOf(first, QStringLiteral("testMark")), name);
            EXPECT_EQ(addressOf(first, QStringLiteral("rec_address")),
                      MsgAddress(Quarn::MachineName(RECEIVER), QStringLiteral("acceptor"), QString()));
            EXPECT_EQ(addressOf(first, QStringLiteral("req_address")), moConsoleA.address());
            first = atStore();
        }
        EXPECT_EQ(textOf(first, QStringLiteral("testMark")), marker) << one.name;
        // The marker's receiver shares the proxy's node: its stop closes no link.
        send(answerer, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), marker);
        if (one.answer != eLate) {
            send(moConsoleA, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), cookie);
            Msg const disable = moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest"));
            ASSERT_TRUE(disable.isValid()) << one.name;
            EXPECT_EQ(disable.get(QStringLiteral("TempNodeA"), QString()), STORE);
            EXPECT_EQ(disable.get(QStringLiteral("TempNodeB"), QString()), RECEIVER);
        }
    }
    // Nothing more reached the store, and the node manager was asked for
    // nothing more.
    send(moWarden, QStringLiteral("CatalogProxyRestore"), restore(MACHINE, QStringLiteral("last")),
         QStringLiteral("last"));
    EXPECT_EQ(textOf(atStore(), QStringLiteral("testMark")), QStringLiteral("last"));
    send(moWarden, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), QStringLiteral("last"));
    EXPECT_EQ(moWarden.count(QStringLiteral("NodeMgrEnableTempConnectionRequest")), 0);
    EXPECT_EQ(moWarden.count(QStringLiteral("NodeMgrDisableTempConnectionRequest")), 0);
}

// A restore start is its sender's: another sender may use the same cookie,
// and when a sender exits without stopping its restore (a director killed)
// the restore's temporary link is closed and its cookie is free again.
// Store and receiver on one other node: no link is asked for, but the stop
// still closes one.
TEST_F(CatalogProxyTest, ARestoreIsItsSendersAndEndsWithItsStopOrItsExit)
{
    auto const restore = [](QString const& store, QString const& receiver) {
        XmlList request;
        request.set(QStringLiteral("storeName"), store, XmlList::eSetModify);
        request.set(QStringLiteral("rec_address"),
                    MsgAddress(Quarn::MachineName(receiver), QStringLiteral("acceptor"), QString()).toXml(),
                    XmlList::eSetModify);
        return request;
    };
    auto const answer = [this](Msg const& enable) {
        XmlList reply;
        reply.set(QStringLiteral("TempCookie"), enable.get(QStringLiteral("TempCookie"), 0u), XmlList::eSetModify);
        reply.set(QStringLiteral("Result"), true, XmlList::eSetModify);
        moWarden.run([&] {
            Msg(proxyAddress(), QStringLiteral("NodeMgrEnableTempConnectionReply"), reply).send(true);
        });
    };
    QString const cookie = QStringLiteral("job7store@0005");
    {
        Peer director(QStringLiteral("Director"), QString());
        ASSERT_TRUE(director.start());
        send(director, QStringLiteral("CatalogProxyRestore"), restore(QStringLiteral("store@0005"), QStringLiteral("recv@0006")),
             cookie);
        Msg const enable = moWarden.next(QStringLiteral("NodeMgrEnableTempConnectionRequest"));
        ASSERT_TRUE(enable.isValid());
        answer(enable);
        // The same cookie from another sender is a restore of its own.
        send(moConsoleB, QStringLiteral("CatalogProxyRestore"), restore(QStringLiteral("store@0005"), QStringLiteral("recv@0007")),
             cookie);
        Msg const other = moWarden.next(QStringLiteral("NodeMgrEnableTempConnectionRequest"));
        ASSERT_TRUE(other.isValid());
        EXPECT_EQ(other.get(QStringLiteral("TempNodeB"), QString()), QStringLiteral("recv@0007"));
        answer(other);
        director.stop();
    }
    Msg const closed = moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest"));
    ASSERT_TRUE(closed.isValid());
    EXPECT_EQ(closed.get(QStringLiteral("TempNodeB"), QString()), QStringLiteral("recv@0006"));
    // The cookie is free again for a new restore of a new sender.
    {
        Peer again(QStringLiteral("Director"), QString());
        ASSERT_TRUE(again.start());
        send(again, QStringLiteral("CatalogProxyRestore"), restore(QStringLiteral("store@0005"), QStringLiteral("recv@0006")),
             cookie);
        Msg const enable = moWarden.next(QStringLiteral("NodeMgrEnableTempConnectionRequest"));
        ASSERT_TRUE(enable.isValid());
        answer(enable);
        send(again, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), cookie);
        EXPECT_EQ(moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest")).get(QStringLiteral("TempNodeB"), QString()),
                  QStringLiteral("recv@0006"));
        again.stop();
    }
    // The other sender's restore kept going, and ends at its own stop.
    send(moConsoleB, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), cookie);
    EXPECT_EQ(moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest")).get(QStringLiteral("TempNodeB"), QString()),
              QStringLiteral("recv@0007"));

    send(moConsoleA, QStringLiteral("CatalogProxyRestore"), restore(QStringLiteral("same@0008"), QStringLiteral("same@0008")),
         QStringLiteral("job8"));
    send(moConsoleA, QStringLiteral("CatalogProxyRestoreStopped"), emptyList(), QStringLiteral("job8"));
    Msg const same = moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest"));
    EXPECT_EQ(same.get(QStringLiteral("TempNodeA"), QString()), QStringLiteral("same@0008"));
    EXPECT_EQ(same.get(QStringLiteral("TempNodeB"), QString()), QStringLiteral("same@0008"));
    EXPECT_EQ(moWarden.count(QStringLiteral("NodeMgrEnableTempConnectionRequest")), 0);
    EXPECT_EQ(moWarden.count(QStringLiteral("NodeMgrDisableTempConnectionRequest")), 0);
}

// A director on another node than the proxy's (the console's machine) that
// dies while its restore's temporary link is up: the exit reaches the proxy
// from the other node's hub, and the proxy closes the link.
TEST_F(CatalogProxyTest, ARestoreFromAnotherNodeEndsWhenItsSenderExits)
{
    HubLineProgram director;
    ASSERT_TRUE(gSuite->mpoStore->attach(director, QStringLiteral(QUARN_MSG_HELPER)));
    ASSERT_GE(director.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                               WAIT_MS),
              0);
    XmlList request;
    request.set(QStringLiteral("storeName"), STORE, XmlList::eSetModify);
    request.set(QStringLiteral("rec_address"),
                MsgAddress(Quarn::MachineName(RECEIVER), QStringLiteral("acceptor"), QString()).toXml(),
                XmlList::eSetModify);
    director.command(QStringLiteral("send %1 CatalogProxy CatalogStore CatalogProxyRestore remote-job %2")
                         .arg(MACHINE, QString::fromLatin1(request.toBinary().toHex())));
    Msg const enable = moWarden.next(QStringLiteral("NodeMgrEnableTempConnectionRequest"), WAIT_MS);
    ASSERT_TRUE(enable.isValid()) << director.lines().join(QLatin1Char('\n')).toStdString();
    XmlList linked;
    linked.set(QStringLiteral("TempCookie"), enable.get(QStringLiteral("TempCookie"), 0u), XmlList::eSetModify);
    linked.set(QStringLiteral("Result"), true, XmlList::eSetModify);
    send(moWarden, QStringLiteral("NodeMgrEnableTempConnectionReply"), linked, QString());
    director.kill();
    Msg const disable = moWarden.next(QStringLiteral("NodeMgrDisableTempConnectionRequest"), WAIT_MS);
    ASSERT_TRUE(disable.isValid());
    EXPECT_EQ(disable.get(QStringLiteral("TempNodeA"), QString()), STORE);
    EXPECT_EQ(disable.get(QStringLiteral("TempNodeB"), QString()), RECEIVER);
}

// A requestor that exits with two searches open: the proxy forgets both
// without telling the handler, takes the handler's later results for them
// without harm, and goes on serving another console's search, sent to the
// same handler.
TEST_F(CatalogProxyTest, ARequestorsExitEndsItsOpenSearchesSilently)
{
    // The suite's search handler, done with, makes way for this one.
    moSearch.stop();
    Peer handler(QStringLiteral("MetadataSearchName"), QStringLiteral("CatalogStore"));
    ASSERT_TRUE(handler.start());
    send(handler, QStringLiteral("MetaDataRegisterReq"), emptyList(), QString());
    ASSERT_TRUE(handler.next(QStringLiteral("MetaDataRegisterReply")).isValid());
    Msg forwarded[2];
    MsgAddress gone;
    {
        Peer requestor(QStringLiteral("Requestor"), QString());
        ASSERT_TRUE(requestor.start());
        gone = requestor.address();
        // The console hears of the exit from the router too.
        XmlList watched;
        watched.set(QStringLiteral("Address"), gone.toXml(), XmlList::eSetModify);
        moConsoleB.run([&] {
            Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watched).send(true);
        });
        for (int i = 0; i < 2; ++i) {
            send(requestor, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("gone%1").arg(i));
            forwarded[i] = handler.next(QStringLiteral("CatalogProxySearch"));
            ASSERT_TRUE(forwarded[i].isValid());
        }
        requestor.stop();
    }
    Msg const exited = moConsoleB.next(QStringLiteral("HubRtrProcessExitedPost"));
    ASSERT_TRUE(exited.isValid());
    EXPECT_EQ(MsgAddress(exited.getXmlList(nullptr, QStringLiteral("Address"))), gone);
    // The router told the proxy in the same turn; what the handler sends
    // from now on reaches the proxy after that.
    send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("kept"));
    Msg const kept = handler.next(QStringLiteral("CatalogProxySearch"));
    ASSERT_TRUE(kept.isValid());
    for (Msg const& late : forwarded) {
        unsigned const id = late.get(QStringLiteral("RequestorId"), 0u);
        reply(handler, late, QStringLiteral("CatalogProxyResult"), result(id, 2, 3));
        reply(handler, late, QStringLiteral("CatalogProxyResult"), result(id, 6, 3));
    }
    unsigned const keptId = kept.get(QStringLiteral("RequestorId"), 0u);
    reply(handler, kept, QStringLiteral("CatalogProxyResult"), result(keptId, 6, 1));
    Msg const page = moConsoleA.next(QStringLiteral("MetadataSearchReply"));
    ASSERT_TRUE(page.isValid());
    EXPECT_EQ(page.getCookie(), QStringLiteral("kept"));
    Msg const finished = moConsoleA.next(QStringLiteral("RequestorSearchFinished"));
    EXPECT_EQ(finished.getCookie(), QStringLiteral("kept"));
    EXPECT_EQ(finished.get(QStringLiteral("searchErrors"), 99u), 0u);
    // The proxy still answers, and never told the handler to stop.
    send(moConsoleA, QStringLiteral("CatalogProxyStoreReq"), emptyList(), QString());
    ASSERT_TRUE(moConsoleA.next(QStringLiteral("CatalogProxyStoreReply")).isValid());
    EXPECT_EQ(handler.count(QStringLiteral("CatalogProxyStopSearch")), 0);
    EXPECT_EQ(handler.count(QStringLiteral("CatalogProxySearch")), 0);
    EXPECT_EQ(moConsoleA.count(QStringLiteral("MetadataSearchReply")), 0);
    handler.stop();
}

// A handler that registers twice (it saw the proxy come up twice) is one
// handler: a search reaches it once and ends with its one last answer, and
// its exit leaves no registration behind that later searches would wait on.
TEST_F(CatalogProxyTest, AHandlerRegisteredTwiceIsAskedOnce)
{
    moSearch.stop();
    {
        Peer handler(QStringLiteral("MetadataSearchName"), QStringLiteral("CatalogStore"));
        ASSERT_TRUE(handler.start());
        for (int i = 0; i < 2; ++i) {
            send(handler, QStringLiteral("MetaDataRegisterReq"), emptyList(), QString());
            ASSERT_TRUE(handler.next(QStringLiteral("MetaDataRegisterReply")).isValid());
        }
        send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), QStringLiteral("twice"));
        Msg const asked = handler.next(QStringLiteral("CatalogProxySearch"));
        ASSERT_TRUE(asked.isValid());
        reply(handler, asked, QStringLiteral("CatalogProxyResult"),
              result(asked.get(QStringLiteral("RequestorId"), 0u), 6, 1));
        EXPECT_EQ(moConsoleA.next(QStringLiteral("MetadataSearchReply")).getCookie(), QStringLiteral("twice"));
        EXPECT_EQ(moConsoleA.next(QStringLiteral("RequestorSearchFinished")).getCookie(), QStringLiteral("twice"));
        EXPECT_EQ(handler.count(QStringLiteral("CatalogProxySearch")), 0);
        handler.stop();
    }
    // The handler's exit has been taken once a search finishes at once.
    QDeadlineTimer const deadline(WAIT_MS);
    bool alone = false;
    for (int i = 0; !alone && !deadline.hasExpired(); ++i) {
        QString const cookie = QStringLiteral("after%1").arg(i);
        send(moConsoleA, QStringLiteral("MetadataSearchReq"), emptyList(), cookie);
        Msg const finished = moConsoleA.next(QStringLiteral("RequestorSearchFinished"), 200);
        alone = finished.isValid() && finished.getCookie() == cookie;
    }
    EXPECT_TRUE(alone);
}
