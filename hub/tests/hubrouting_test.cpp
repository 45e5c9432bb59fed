#include "hub/hubmain.h"
#include "hub/hubmanager.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubroutercontext.h"

#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QFile>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("alpha@0001");
QString const GROUP = QStringLiteral("HubTest");
long long const WAIT_MS = 20000;
int const WAIT_SECONDS = 20;

// The next message for the calling context other than the hub's own posts;
// invalid when none came in time.
Msg receive(int seconds = WAIT_SECONDS)
{
    return Msg::receive(seconds);
}

void flush()
{
    Msg::flush();
}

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
        writeConfig(QStringLiteral("profile.cfg"), profile);
        setHubRouterPort(0);
        mHub = std::thread([this] { mResult = hubMain(); });
        mPort = waitForHubListener(WAIT_MS);
        ASSERT_NE(mPort, 0u);
        Quarn::MsgHandlerAttached::setHubPort(mPort);
    }

    void TearDown() override
    {
        if (mHub.joinable()) {
            hubRequestShutdown();
            mHub.join();
        }
        EXPECT_EQ(mResult.load(), 0);
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        HubHomeTest::TearDown();
    }

    // An attached context on a thread of its own.
    static std::thread attached(QString const& name, std::function<void()> const& body, std::atomic<bool>* ran)
    {
        return std::thread([name, body, ran] {
            bool const result = Context::run(body, Context::eContextAttached, Context::eAttachOnce,
                                             QStringLiteral("Hub Test ") + name, name, GROUP);
            if (ran != nullptr)
                ran->store(result);
        });
    }

    std::thread mHub;
    std::atomic<int> mResult{1};
    unsigned mPort = 0;
};

// Answers every "HubTestEcho" with "HubTestEchoReply" carrying the same
// "Value", until "HubTestQuit".
void echo()
{
    for (;;) {
        Msg const message = receive();
        if (!message.isValid() || message.name() == QStringLiteral("HubTestQuit"))
            return;
        if (message.name() != QStringLiteral("HubTestEcho"))
            continue;
        XmlList body = message.body();
        message.reply(QStringLiteral("HubTestEchoReply"), body);
        flush();
    }
}

} // namespace

TEST_F(HubRoutingTest, MessageByNameReachesAnotherContextAndTheReplyComesBack)
{
    std::atomic<bool> echoRan{false};
    std::atomic<bool> clientRan{false};
    std::thread server = attached(QStringLiteral("Echo"), echo, &echoRan);
    std::promise<void> echoDone;
    std::shared_future<void> echoGone = echoDone.get_future().share();
    std::thread client = attached(
        QStringLiteral("Client"),
        [echoGone] {
            EXPECT_EQ(Context::machineName(), Quarn::MachineName(MACHINE));
            MsgAddress const target(Context::machineName(), QStringLiteral("Echo"), GROUP);
            // The echo context may not have attached yet: its name is
            // undeliverable until it has.
            Msg reply;
            for (unsigned attempt = 0; attempt < 200 && !reply.isValid(); ++attempt) {
                Msg request(target, QStringLiteral("HubTestEcho"), XmlList());
                request.set(QStringLiteral("Value"), attempt, XmlList::eSetModify);
                ASSERT_TRUE(request.send(true));
                Msg const answer = receive();
                ASSERT_TRUE(answer.isValid());
                if (answer.name() == QStringLiteral("HubTestEchoReply")) {
                    EXPECT_EQ(answer.get(QStringLiteral("Value"), 9999u), attempt);
                    EXPECT_EQ(answer.source().name(), QStringLiteral("Echo"));
                    reply = answer;
                } else {
                    ASSERT_EQ(answer.name(), QStringLiteral("HubRtrUndeliverableMessagePost"));
                    Context::sleep(10);
                }
            }
            ASSERT_TRUE(reply.isValid());

            Msg const lost(MsgAddress(Context::machineName(), QStringLiteral("Nobody"), GROUP), QStringLiteral("HubTestLost"), XmlList());
            ASSERT_TRUE(lost.send(true));
            Msg const notice = receive();
            ASSERT_TRUE(notice.isValid());
            EXPECT_EQ(notice.name(), QStringLiteral("HubRtrUndeliverableMessagePost"));
            EXPECT_EQ(notice.get(QStringLiteral("Name"), QString()), QStringLiteral("HubTestLost"));
            EXPECT_EQ(notice.source().id(), static_cast<unsigned>(MsgAddress::Router));

            // Once the echo context has gone its name is free and the hub
            // still serves this context.
            ASSERT_TRUE(Msg(target, QStringLiteral("HubTestQuit"), XmlList()).send(true));
            echoGone.wait();
            ASSERT_TRUE(Msg(target, QStringLiteral("HubTestEcho"), XmlList()).send(true));
            Msg const after = receive();
            ASSERT_TRUE(after.isValid());
            EXPECT_EQ(after.name(), QStringLiteral("HubRtrUndeliverableMessagePost"));
        },
        &clientRan);
    server.join();
    echoDone.set_value();
    client.join();
    EXPECT_TRUE(echoRan.load());
    EXPECT_TRUE(clientRan.load());
}

TEST_F(HubRoutingTest, AttachWithoutTheSecretIsRefused)
{
    QString const path = Quarn::MsgHandlerAttached::secretPath();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const secret = file.readAll();
    file.close();
    EXPECT_EQ(secret.size(), 64);
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(64, 'f'));
    file.close();
    std::atomic<bool> ran{true};
    attached(QStringLiteral("Intruder"), [] {}, &ran).join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(hubManagerContext()->processTableSize(), 8u);

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(secret);
    file.close();
    attached(QStringLiteral("Friend"), [] {}, &ran).join();
    EXPECT_TRUE(ran.load());
}

TEST_F(HubRoutingTest, ManyContextsExchangeMessagesWithoutLoss)
{
    unsigned const contexts = 50;
    unsigned const perContext = 200;
    std::atomic<unsigned> attachedCount{0};
    std::atomic<unsigned> received{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < contexts; ++i) {
        QString const next = QStringLiteral("Load%1").arg((i + 1) % contexts);
        threads.push_back(attached(
            QStringLiteral("Load%1").arg(i),
            [&, next] {
                attachedCount.fetch_add(1);
                while (attachedCount.load() < contexts)
                    Context::sleep(5);
                MsgAddress const target(Context::machineName(), next, GROUP);
                for (unsigned n = 0; n < perContext; ++n) {
                    Msg message(target, QStringLiteral("HubTestLoad"), XmlList());
                    message.set(QStringLiteral("Sequence"), n, XmlList::eSetModify);
                    message.send(false);
                }
                flush();
                unsigned expected = 0;
                while (expected < perContext) {
                    Msg const message = receive();
                    if (!message.isValid())
                        break;
                    if (message.name() != QStringLiteral("HubTestLoad"))
                        continue;
                    EXPECT_EQ(message.get(QStringLiteral("Sequence"), 9999u), expected);
                    ++expected;
                    received.fetch_add(1);
                }
                // Stay attached until every context has had its share, so
                // that no message meets a context that has gone.
                attachedCount.fetch_add(1);
                while (attachedCount.load() < 2 * contexts)
                    Context::sleep(5);
            },
            nullptr));
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(received.load(), contexts * perContext);
}
