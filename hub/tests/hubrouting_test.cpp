/*
 * Runs the complete hub on a thread of the test and talks to it over real sockets, both as
 * attached contexts and as raw links that break the protocol. SetUp writes the profile, starts
 * hubMain and waits for the listener before it publishes the port, and TearDown asks for a
 * shutdown and checks the hub's result. The cases with bad links end with an ordinary exchange,
 * which shows that the hub still serves others. The last case coordinates two contexts with
 * promises, so that one is registered as a watcher before the other appears and leaves.
 */
#include "hub/hubmain.h"
#include "hub/hubmanager.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubroutercontext.h"

#include "hubintrusion.h"
#include "hubroutingscenario.h"
#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/sharedmemory.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <QFile>

#include <atomic>
#include <thread>
#include <vector>

using Quarn::Context;
using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("alpha@0001");
long long const WAIT_MS = 20000;

// Runs the whole hub (hubMain) on a thread of the test, with the router
// listening on a port the system chooses; the attached contexts of the tests
// find it through that port and the secret file the hub writes.
class HubRoutingTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), MACHINE, XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        // The profile and the port setting have to be in place before the hub thread starts, as
        // hubMain() runs from then on without further coordination.
        writeConfig(QStringLiteral("profile.cfg"), profile);
        setHubRouterPort(0);
        mHub = std::thread([this] { mResult = hubMain(); });
        mPort = waitForHubListener(WAIT_MS);
        // A port of 0 means that the listener did not come up in time. TearDown still runs after
        // this failure, so the started thread gets joined.
        ASSERT_NE(mPort, 0u);
        Quarn::MsgHandlerAttached::setHubPort(mPort);
    }

    void TearDown() override
    {
        // Destroying a thread that is still joinable would terminate the whole test program. If
        // SetUp failed before the start, there is nothing to shut down, and the result check below
        // fails as well.
        if (mHub.joinable()) {
            hubRequestShutdown();
            mHub.join();
        }
        EXPECT_EQ(mResult.load(), 0);
        // The port is a static setting that outlives the fixture, so it goes back to its default
        // for later tests.
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        HubHomeTest::TearDown();
    }

    std::thread mHub;
    // Starts at 1 so that a hub that never ran to its end does not pass for one that returned 0.
    std::atomic<int> mResult{1};
    unsigned mPort = 0;
};

} // namespace

TEST_F(HubRoutingTest, MessageByNameReachesAnotherContextAndTheReplyComesBack)
{
    // The hub is already listening here, so a single attach attempt has to be enough.
    HubRoutingScenario::exchange(Context::eAttachOnce);
}

TEST_F(HubRoutingTest, AttachWithoutTheSecretIsRefused)
{
    QString const path = Quarn::MsgHandlerAttached::secretPath();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const secret = file.readAll();
    file.close();
    EXPECT_EQ(secret.size(), 64);
    // Masks out all but the read and write bits for other users, neither of which may be set.
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The false secret has the right length, 64 bytes, so the refusal has to come from comparing
    // the content.
    file.write(QByteArray(64, 'f'));
    file.close();
    // Starts true, so the check below passes only if the refused attach actually cleared it.
    std::atomic<bool> ran{true};
    HubRoutingScenario::attached(QStringLiteral("Intruder"), [] {}, &ran, Context::eAttachOnce).join();
    EXPECT_FALSE(ran.load());
    // Eight rows are the hub's own; a refused context must not leave a ninth behind.
    EXPECT_EQ(hubManagerContext()->processTableSize(), 8u);

    // With the true secret back in the file the same hub lets a context in, which shows that the
    // refusal concerned that one attempt.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(secret);
    file.close();
    HubRoutingScenario::attached(QStringLiteral("Friend"), [] {}, &ran, Context::eAttachOnce).join();
    EXPECT_TRUE(ran.load());
}

TEST_F(HubRoutingTest, ManyContextsExchangeMessagesWithoutLoss)
{
    HubRoutingScenario::ring(50, 100, Context::eAttachOnce);
}

TEST_F(HubRoutingTest, MalformedPacketsCloseOnlyTheirLink)
{
    struct Case {
        char const* what;
        QByteArray bytes;
    };
    // A bad magic, and a message packet that claims more than an unattached
    // link may send.
    QByteArray tooLong = QByteArray::fromHex("8decc4de");
    // Magic and length make eight bytes, and nothing follows. The hub therefore has to close the
    // link on the claimed length alone, without waiting for the rest.
    tooLong.append(QByteArray::fromHex("00000200"));
    std::vector<Case> const cases = {{"bad magic", QByteArray(16, 'x')}, {"too long", tooLong}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<Quarn::TCPSocketData> const socket(new Quarn::TCPSocketData(
            QStringLiteral("Garbage"), Quarn::NetAddress(QHostAddress::LocalHost, mPort)));
        ASSERT_TRUE(socket->complete(WAIT_MS));
        ASSERT_EQ(socket->send(c.bytes.constData(), c.bytes.size()), static_cast<unsigned>(c.bytes.size()));
        Quarn::TCPSocketSelect select;
        select.set(socket, Quarn::TCPSocketSelect::eSelectRead);
        // A closed link also counts as readable, so this returns as soon as the hub hangs up. The
        // recv() below then gives 0 with the closed error, where an answer would have given a
        // byte.
        ASSERT_EQ(select.wait(WAIT_MS), Quarn::eTCPErrorNone);
        char byte = 0;
        EXPECT_EQ(socket->recv(&byte, 1), 0u);
        EXPECT_EQ(socket->lastError(), Quarn::eTCPErrorClosed);
    }
    HubRoutingScenario::exchange(Context::eAttachOnce);
}

// A link whose process has not attached may ask for nothing but the attach:
// whatever else it sends, to the manager or anyone, closes it unanswered and
// changes nothing; so does an attach request whose compressed body would
// inflate past what such a link takes. The hub goes on serving.
TEST_F(HubRoutingTest, UnattachedLinkMaySendOnlyTheAttachRequest)
{
    using namespace HubIntrusion;
    // Builds a message with an empty source, as a link without an address has to, but for a
    // destination of the caller's choice.
    auto unattachedFor = [](QByteArray const& destination, QString const& name) {
        return messagePacket(Quarn::IpcPacket::MAGIC_MSG, destination, QByteArray(), name,
                             intruderBody(name, QStringLiteral("hub")).toBinary());
    };
    QByteArray const manager = QByteArray("1/1/") + MACHINE.toUtf8();
    QByteArray const data = le32(1) + le32(0) + "3/1" + '\0' + '\0' + '\0' + "x";
    // The length field counts its own four bytes and those of the magic: the data is 4 + 4 + 3 + 3
    // + 1 = 15 bytes long, so the field holds 23.
    QByteArray const dataPacket = le32(Quarn::IpcPacket::MAGIC_DATA) + le32(static_cast<unsigned>(data.size()) + 8) + data;
    struct Case {
        char const* what;
        QByteArray bytes;
    };
    // The last entry uses the one request name that such a link may send, so its refusal has to
    // rest on the inflated size and not on the name.
    std::vector<Case> const cases = {
        {"router done", unattached(QStringLiteral("HubRouterDonePost"))},
        {"create", unattached(QStringLiteral("HubMgrCreateProcessRequest"),
                              intruderBody(QStringLiteral("HubMgrCreateProcessRequest"), QStringLiteral("hub")))},
        {"trace level", unattached(QStringLiteral("HubMgrGlobalTraceLevelPost"),
                                   intruderBody(QStringLiteral("HubMgrGlobalTraceLevelPost"), QString()))},
        {"monitor", unattached(QStringLiteral("HubMgrMonitorRequest"))},
        {"enable", unattached(QStringLiteral("HubMgrConnectionEnableRequest"))},
        {"shut-down to the manager's own address", unattachedFor(manager, QStringLiteral("HubMgrShutdownPost"))},
        {"detach to the router", unattachedFor("3/2", QStringLiteral("HubRtrConnectionDetachPost"))},
        {"a data packet", dataPacket},
        {"an attach that inflates past the link's limit",
         inflating("3/1", QByteArray(), QStringLiteral("HubMgrAttachRequest"))},
    };
    boost::shared_ptr<HubManagerProcess> const row = hubManagerContext()->process(hubManagerAddress().binary());
    ASSERT_TRUE(row);
    Quarn::SharedMemoryUser const window(row->traceId());
    ASSERT_TRUE(window);
    // The level is read from the manager's shared memory before the packets go out. As the hub
    // answers none of them, comparing this byte afterwards is how a level change would show.
    unsigned char const level = window.address()[12];
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<Quarn::TCPSocketData> const socket(new Quarn::TCPSocketData(
            QStringLiteral("Intruder"), Quarn::NetAddress(QHostAddress::LocalHost, mPort)));
        ASSERT_TRUE(socket->complete(WAIT_MS));
        qsizetype at = 0;
        // A packet may be larger than the socket takes at once, so it goes out in parts. When
        // send() returns 0 because the socket is full, the loop waits until it is writable; at has
        // not moved, and the same remainder is offered again.
        while (at < c.bytes.size()) {
            unsigned const sent = socket->send(c.bytes.constData() + at, static_cast<unsigned>(c.bytes.size() - at));
            if (sent == 0) {
                ASSERT_EQ(socket->lastError(), Quarn::eTCPErrorWouldBlock);
                Quarn::TCPSocketSelect select;
                select.set(socket, Quarn::TCPSocketSelect::eSelectWrite);
                ASSERT_EQ(select.wait(WAIT_MS), Quarn::eTCPErrorNone);
            }
            at += sent;
        }
        Quarn::TCPSocketSelect select;
        select.set(socket, Quarn::TCPSocketSelect::eSelectRead);
        ASSERT_EQ(select.wait(WAIT_MS), Quarn::eTCPErrorNone);
        char byte = 0;
        EXPECT_EQ(socket->recv(&byte, 1), 0u) << "the hub answered";
        EXPECT_EQ(socket->lastError(), Quarn::eTCPErrorClosed);
    }
    // Taken together these cover the requests above: no process was created or attached, no
    // shutdown was started, and the trace level is as before.
    EXPECT_EQ(hubManagerContext()->processTableSize(), 8u);
    EXPECT_FALSE(hubManagerContext()->shuttingDown());
    EXPECT_EQ(window.address()[12], level);
    HubRoutingScenario::exchange(Context::eAttachOnce);
}

TEST_F(HubRoutingTest, WatcherLearnsThatAnotherContextBecameReadyAndLeft)
{
    using HubRoutingScenario::GROUP;
    using HubRoutingScenario::receive;
    using Quarn::Msg;
    using Quarn::MsgAddress;
    std::promise<void> registered;
    std::promise<void> leave;
    std::shared_future<void> mayLeave = leave.get_future().share();
    std::atomic<bool> left{false};
    // Called by the watcher and again by the main thread. Setting a promise twice throws, so the
    // exchange lets just the first caller through.
    auto letGo = [&leave, &left] {
        if (!left.exchange(true))
            leave.set_value();
    };
    std::atomic<bool> watcherRan{false};
    std::atomic<bool> watchedRan{false};
    // The cookie marks the registration, so that an answer can be matched to it. The ASSERT leaves
    // only this lambda, not the test.
    auto tell = [](QString const& name, MsgAddress const& watched, QString const& cookie) {
        XmlList body;
        body.set(QStringLiteral("Address"), watched.toXml(), XmlList::eSetModify);
        Msg post(MsgAddress(Context::machineName(), MsgAddress::Router), name, body);
        post.setCookie(cookie);
        ASSERT_TRUE(post.send(true));
    };
    // A registration for a context that is not attached is answered at once;
    // once that answer is in, every registration sent before it was taken.
    auto settle = [&tell](QString const& cookie) {
        MsgAddress const nobody(Context::machineName(), QStringLiteral("Nobody"), GROUP);
        tell(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), nobody, cookie);
        Msg const answer = receive();
        ASSERT_TRUE(answer.isValid());
        EXPECT_EQ(answer.name(), QStringLiteral("HubRtrProcessExitedPost"));
        EXPECT_EQ(answer.getCookie(), cookie);
        EXPECT_TRUE(MsgAddress(answer.get(QStringLiteral("Address"), XmlList())) == nobody);
    };
    std::thread watcher = HubRoutingScenario::attached(
        QStringLiteral("Watcher"),
        [&] {
            MsgAddress const watched(Context::machineName(), QStringLiteral("Watched"), GROUP);
            tell(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), watched, QStringLiteral("ready"));
            settle(QStringLiteral("first"));
            // Lets the main thread start the watched context. Without this step it could become
            // ready before the registration was in and the notice would be missed.
            registered.set_value();

            Msg const ready = receive();
            ASSERT_TRUE(ready.isValid());
            EXPECT_EQ(ready.name(), QStringLiteral("HubRtrProcessReadyPost"));
            EXPECT_TRUE(ready.get(QStringLiteral("Success"), false));
            // A notice of a real event has no cookie, unlike the immediate answer in settle(), so
            // the two cannot be mistaken for each other.
            EXPECT_TRUE(ready.getCookie().isEmpty());
            EXPECT_TRUE(MsgAddress(ready.get(QStringLiteral("Address"), XmlList())) == watched);
            EXPECT_EQ(ready.source().id(), static_cast<unsigned>(MsgAddress::Router));

            // The watched context is still held by mayLeave, so it cannot exit before this
            // registration has been confirmed; letGo() releases it only after that.
            tell(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watched, QStringLiteral("exit"));
            settle(QStringLiteral("second"));
            letGo();

            Msg const exited = receive();
            ASSERT_TRUE(exited.isValid());
            EXPECT_EQ(exited.name(), QStringLiteral("HubRtrProcessExitedPost"));
            EXPECT_TRUE(exited.getCookie().isEmpty());
            EXPECT_TRUE(MsgAddress(exited.get(QStringLiteral("Address"), XmlList())) == watched);
        },
        &watcherRan, Context::eAttachOnce);
    // Uses EXPECT, since returning here would destroy the running watcher thread and end the
    // program. The time limit keeps a watcher that failed early from blocking the test.
    EXPECT_EQ(registered.get_future().wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    std::thread watched = HubRoutingScenario::attached(
        QStringLiteral("Watched"), [mayLeave] { mayLeave.wait(); }, &watchedRan, Context::eAttachOnce);
    watcher.join();
    // Normally the watcher has already let go. If it gave up before that, this call releases the
    // watched context, whose join would otherwise never return.
    letGo();
    watched.join();
    EXPECT_TRUE(watcherRan.load());
    EXPECT_TRUE(watchedRan.load());
}
