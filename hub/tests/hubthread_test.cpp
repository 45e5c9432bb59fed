#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubthread.h"

#include "hubtesthome.h"

#include "baselibrary/msg.h"

#include <boost/bind/bind.hpp>

#include <memory>
#include <thread>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const MACHINE(QStringLiteral("alpha@0001"));

// A datachannel-like thread that records what its handlers see. "HubTestDefer"
// is deferred until "HubTestRelease" has been handled; the deferred message
// with sequence 2 ends the loop once it comes back.
class RecordingThread : public HubQueueThread {
public:
    RecordingThread(boost::shared_ptr<HubManagerProcess> const& process)
        : HubQueueThread(process, QStringLiteral("hubdatachannel"), MsgAddress::Datachannel), mbReleased(false)
    {
    }

    QStringList mtSeen;
    bool mbReleased;

protected:
    void registerHandlers() override
    {
        addHandler(QStringLiteral("HubTestPost"), boost::bind(&RecordingThread::post, this, boost::placeholders::_1,
                                                              boost::placeholders::_2));
        addHandler(QStringLiteral("HubTestDefer"), boost::bind(&RecordingThread::defer, this,
                                                               boost::placeholders::_1, boost::placeholders::_2));
        addHandler(QStringLiteral("HubTestRelease"), boost::bind(&RecordingThread::release, this,
                                                                 boost::placeholders::_1, boost::placeholders::_2));
    }

    bool keepsDeferred() const override { return true; }

private:
    static QString label(Msg const& message, unsigned connection)
    {
        return QStringLiteral("%1:%2:%3")
            .arg(message.name())
            .arg(message.get(QStringLiteral("Sequence"), 0u))
            .arg(connection);
    }

    HubResultE post(Msg const& message, unsigned connection)
    {
        mtSeen.append(label(message, connection));
        return eHubResultOk;
    }

    HubResultE defer(Msg const& message, unsigned connection)
    {
        if (!mbReleased)
            return eHubResultDeferred;
        mtSeen.append(label(message, connection));
        return message.get(QStringLiteral("Sequence"), 0u) == 2 ? eHubResultExit : eHubResultOk;
    }

    HubResultE release(Msg const& message, unsigned connection)
    {
        mtSeen.append(label(message, connection));
        mbReleased = true;
        requeueDeferred();
        return eHubResultOk;
    }
};

class HubThreadTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(MACHINE);
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (dequeueForDatachannel(&now)) {
        }
    }

    static void post(QString const& name, unsigned sequence, unsigned connection)
    {
        XmlList body;
        body.clear();
        Msg message(Quarn::Authorization(), hubManagerAddress(), hubDatachannelAddress(), name, body);
        message.set(QStringLiteral("Sequence"), sequence, XmlList::eSetModify);
        queueToDatachannel(message, connection);
    }
};

TEST_F(HubThreadTest, QueueThreadHandsEachMessageToItsHandlerInOrder)
{
    HubManagerContext context;
    ASSERT_TRUE(static_cast<bool>(context));
    for (unsigned slot = 1; slot <= 8; ++slot)
        context.createHubProcess(slot, 4000, slot);
    boost::shared_ptr<HubManagerProcess> entry = context.process(hubDatachannelAddress().binary());
    ASSERT_TRUE(entry);

    post("HubTestDefer", 1, 0);
    post("HubTestPost", 1, 11);
    post("HubTestDefer", 2, 0);
    post("HubTestUnknown", 1, 0);
    post("HubTestPost", 2, 12);
    post("HubTestRelease", 1, 0);
    post("HubTestPost", 3, 13);

    RecordingThread thread(entry);
    bool result = false;
    std::thread runner([&] { result = thread.run(); });
    runner.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(entry->state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    EXPECT_EQ(thread.mtSeen, QStringList({"HubTestPost:1:11", "HubTestPost:2:12", "HubTestRelease:1:0",
                                          "HubTestPost:3:13", "HubTestDefer:1:0", "HubTestDefer:2:0"}));
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    EXPECT_FALSE(dequeueForDatachannel(&now));
}

TEST_F(HubThreadTest, ThreadWithoutAContextDoesNotRunItsLoop)
{
    // No home directory: a context cannot be built.
    qunsetenv("QUARN_HOME");
    Quarn::FixedPath::reset();
    boost::shared_ptr<HubManagerProcess> entry(new HubManagerProcess(
        HubManagerProcess::eTypeHubThread, 1, hubDatachannelAddress(), 4, 4000, 4, Quarn::SharedMemoryId(), 4));
    RecordingThread thread(entry);
    bool result = true;
    std::thread runner([&] { result = thread.run(); });
    runner.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(entry->state(), static_cast<unsigned>(HubManagerProcess::eStateNew));
}

} // namespace
