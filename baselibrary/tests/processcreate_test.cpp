#include "baselibrary/processcreate.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace Quarn;
using QuarnTest::HubEnvironment;
using QuarnTest::TestHub;

namespace {

long long const LIMIT_MS = 10000;
QString const RELAY = QStringLiteral("TestRelayPost");

// The scripted hub posts everything from one context of its machine; the
// hub manager's and router's answers travel as a relay post that the
// context under test puts back on its own queue with the intended source.
MsgResult relay(Msg const& msg)
{
    Msg const inner(Authorization(), MsgAddress(msg.get(QStringLiteral("Source"), XmlList())), Context::address(),
                    msg.get(QStringLiteral("Name"), QString()), msg.get(QStringLiteral("Body"), XmlList()));
    Msg::requeue(QList<Msg>{inner});
    return eMsgResultHandled;
}

class ProcessCreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        mEnvironment.usePort(mHub.port());
    }

    MachineName machine() const { return MachineName(mHub.options().machine); }
    MsgAddress manager() const { return MsgAddress(machine(), MsgAddress::Manager); }
    MsgAddress router() const { return MsgAddress(machine(), MsgAddress::Router); }

    // Runs body inside an attached context that relays the hub's posts.
    void attached(std::function<void()> body)
    {
        bool const ran = Context::run(
            [&] {
                MsgHandlerPointer const handler(new MsgHandlerFunction(relay));
                Msg::addHandler(RELAY, handler);
                body();
                Msg::removeHandler(RELAY, handler);
            },
            Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Creator"));
        EXPECT_TRUE(ran);
    }

    void relayFrom(MsgAddress const& source, QString const& name, XmlList const& body)
    {
        XmlList post;
        post.set(QStringLiteral("Source"), source.toXml(), XmlList::eSetModify);
        post.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        post.set(QStringLiteral("Body"), body, XmlList::eSetModify);
        mHub.post(RELAY, post, QString());
    }

    // The next create request the hub receives; the other traffic goes into
    // `others` by name.
    TestHub::Received nextRequest(QStringList* others = nullptr)
    {
        TestHub::Received received;
        while (mHub.next(received, LIMIT_MS)) {
            if (received.name == QStringLiteral("HubMgrCreateProcessRequest"))
                return received;
            if (others != nullptr)
                *others << received.name;
        }
        ADD_FAILURE() << "no create request";
        return TestHub::Received();
    }

    static XmlList replyBody(unsigned int instance, QString const& status, MsgAddress const& address)
    {
        XmlList body;
        body.set(QStringLiteral("Instance"), instance, XmlList::eSetModify);
        body.set(QStringLiteral("Status"), status, XmlList::eSetModify);
        if (address.isValid())
            body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
        return body;
    }

    HubEnvironment mEnvironment;
    TestHub mHub{HubEnvironment::SECRET};
};

} // namespace

TEST_F(ProcessCreateTest, CreatesThroughTheHubAndReturnsTheAddress)
{
    MsgAddress const created(machine(), 4712u);
    QStringList others;
    std::thread hub([&] {
        TestHub::Received const request = nextRequest(&others);
        EXPECT_EQ(request.destination, manager());
        QStringList names;
        for (XmlListIterator it = request.body.first(); !it.isNull(); it.next())
            names << it.name();
        EXPECT_EQ(names, (QStringList{"Program", "Instance", "Title", "Name", "Group"}));
        QString text;
        EXPECT_TRUE(request.body.get(text, QStringLiteral("Program")));
        EXPECT_EQ(text, QStringLiteral("catalogue"));
        EXPECT_TRUE(request.body.get(text, QStringLiteral("Title")));
        EXPECT_EQ(text, QStringLiteral("Catalogue search"));
        EXPECT_TRUE(request.body.get(text, QStringLiteral("Name")));
        EXPECT_EQ(text, QStringLiteral("Search"));
        EXPECT_TRUE(request.body.get(text, QStringLiteral("Group")));
        EXPECT_EQ(text, QStringLiteral("Catalogue"));
        unsigned int instance = 0;
        EXPECT_TRUE(request.body.get(instance, QStringLiteral("Instance")));

        // From another context, or for another instance: left alone.
        mHub.post(QStringLiteral("HubMgrCreateProcessReply"), replyBody(instance, "Success", created), QString());
        relayFrom(manager(), QStringLiteral("HubMgrCreateProcessReply"), replyBody(instance + 1, "Success", created));
        relayFrom(manager(), QStringLiteral("HubMgrCreateProcessReply"), replyBody(instance, "Success", created));
    });
    attached([&] {
        ProcessCreate const create(machine(), QStringLiteral("catalogue"), QStringLiteral("Catalogue search"),
                                   QStringLiteral("Search"), QStringLiteral("Catalogue"));
        EXPECT_TRUE(static_cast<bool>(create));
        EXPECT_EQ(create.error(), ProcessCreate::eResultSuccess);
        EXPECT_EQ(create.address(), created);
    });
    hub.join();
    TestHub::Received received;
    while (mHub.next(received, 0))
        others << received.name;
    EXPECT_TRUE(others.contains(QStringLiteral("HubRtrRegisterNotifyOnExitPost")));
    EXPECT_TRUE(others.contains(QStringLiteral("HubRtrUnregisterNotifyOnExitPost")));
}

TEST_F(ProcessCreateTest, FailureWordsAndLostMachine)
{
    struct Case {
        char const* status;
        ProcessCreate::Result result;
    };
    Case const cases[] = {
        {"Invalid", ProcessCreate::eResultInvalid},
        {"Does Not Exist", ProcessCreate::eResultDoesNotExist},
        {"Spawn Failed", ProcessCreate::eResultSpawnFailed},
        {"Execute Failed", ProcessCreate::eResultExecuteFailed},
        {"Name Conflict", ProcessCreate::eResultNameConflict},
        {"No Executable", ProcessCreate::eResultUnknownStatus},
        {"Success", ProcessCreate::eResultUnknownStatus}, // success without an address
    };
    std::thread hub([&] {
        for (Case const& c : cases) {
            TestHub::Received const request = nextRequest();
            unsigned int instance = 0;
            request.body.get(instance, QStringLiteral("Instance"));
            relayFrom(router(), QStringLiteral("HubMgrCreateProcessReply"),
                      replyBody(instance, QString::fromLatin1(c.status), MsgAddress()));
        }
        // The undeliverable notice of the request, then the machine's loss.
        TestHub::Received const lost = nextRequest();
        XmlList notice;
        notice.set(QStringLiteral("Destination"), lost.destination.toXml(), XmlList::eSetModify);
        notice.set(QStringLiteral("Body"), lost.body, XmlList::eSetModify);
        relayFrom(router(), QStringLiteral("HubRtrUndeliverableMessagePost"), notice);
        nextRequest();
        XmlList exited;
        exited.set(QStringLiteral("Address"), manager().toXml(), XmlList::eSetModify);
        relayFrom(router(), QStringLiteral("HubRtrProcessExitedPost"), exited);
    });
    attached([&] {
        for (Case const& c : cases) {
            ProcessCreate const create(machine(), QStringLiteral("program"));
            EXPECT_FALSE(static_cast<bool>(create)) << c.status;
            EXPECT_EQ(create.error(), c.result) << c.status;
        }
        for (int i = 0; i < 2; ++i) {
            ProcessCreate const create(machine(), QStringLiteral("program"), QString(), QString(), QStringLiteral("G"));
            EXPECT_FALSE(static_cast<bool>(create));
            EXPECT_EQ(create.error(), ProcessCreate::eResultUnreachable);
        }
    });
    hub.join();
}

TEST_F(ProcessCreateTest, GroupWithoutNameIsDroppedAndTheWaitHasALimit)
{
    std::thread hub([&] {
        TestHub::Received const request = nextRequest();
        QStringList names;
        for (XmlListIterator it = request.body.first(); !it.isNull(); it.next())
            names << it.name();
        EXPECT_EQ(names, (QStringList{"Program", "Instance"}));
    });
    attached([&] {
        ProcessCreate const create(machine(), QStringLiteral("program"), QString(), QString(), QStringLiteral("G"), 1);
        EXPECT_FALSE(static_cast<bool>(create));
        EXPECT_EQ(create.error(), ProcessCreate::eResultTimeout);
    });
    hub.join();
}

TEST(ProcessCreateArgumentsTest, EmptyMachineOrProgramSendsNothing)
{
    ProcessCreate const noMachine(MachineName(), QStringLiteral("program"));
    EXPECT_EQ(noMachine.error(), ProcessCreate::eResultInvalidArgs);
    EXPECT_FALSE(static_cast<bool>(noMachine));
    ProcessCreate const noProgram(MachineName(QStringLiteral("m1")), QString());
    EXPECT_EQ(noProgram.error(), ProcessCreate::eResultInvalidArgs);
    ProcessCreate const noRoute(MsgRoute(), QStringLiteral("program"));
    EXPECT_EQ(noRoute.error(), ProcessCreate::eResultInvalidArgs);
    EXPECT_FALSE(static_cast<bool>(noRoute));
}
