// Messages per second between two linked threads of one process (standalone
// endpoints, condition-variable wake-ups; and an attached endpoint woken
// through its loopback socket pair), and through the scripted test hub over
// loopback TCP in both directions.

#include "baselibrary/messaging.h"
#include "baselibrary/tests/messagingtestpeer.h"
#include "baselibrary/tests/testhub.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace Quarn;
using Peer = Quarn::MessagingTestPeer;
using QuarnTest::HubEnvironment;
using QuarnTest::StandaloneThread;
using QuarnTest::TestHub;

namespace {

unsigned int constexpr COUNT = 200000;
unsigned int constexpr HUB_COUNT = 50000;

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The current thread (already bound to `receiver`) takes `count` messages
// that a linked standalone worker sends as fast as it can.
double linkedRate(boost::shared_ptr<Messaging> const& receiver, unsigned int count)
{
    // An attached receiver builds its wake-up pair before anyone links to it.
    Peer::handler(*receiver).enableStandaloneQueue();
    std::promise<void> ready;
    std::thread worker([&] {
        StandaloneThread context(2);
        MsgAddress const target = Peer::connect(context.endpoint(), receiver, QStringLiteral("bench"), 0);
        ready.set_value();
        XmlList body;
        body.set(QStringLiteral("Value"), 1u, XmlList::eSetModify);
        for (unsigned int i = 0; i < count; ++i)
            Msg(target, QStringLiteral("Bench"), body).send();
        // Stay linked until the receiver has everything.
        Msg::receive(-1);
    });
    ready.get_future().wait();
    if (Msg::receive(60).name() != QStringLiteral("MsgConnectedPost"))
        std::printf("  (connect post missing)\n");
    auto const start = std::chrono::steady_clock::now();
    unsigned int received = 0;
    while (received < count && Msg::receive(60).isValid())
        ++received;
    double const elapsed = seconds(start);
    Msg(MsgAddress(eAddressLocal, 2), QStringLiteral("Done"), XmlList()).send();
    worker.join();
    return received / elapsed;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    {
        StandaloneThread context(1);
        std::printf("linked standalone threads:      %10.0f messages/s\n", linkedRate(context.pointer(), COUNT));
    }

    HubEnvironment environment;
    TestHub hub(HubEnvironment::SECRET);
    if (!environment.isValid() || !hub.isValid()) {
        std::printf("no test hub\n");
        return 1;
    }
    environment.usePort(hub.port());
    ThreadEndpoint::bind(1, boost::shared_ptr<Messaging>());
    MachineName machine;
    boost::shared_ptr<Messaging> endpoint(
        new Messaging(machine, 1, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("bench"), QString(), QString()));
    ThreadEndpoint::bind(1, endpoint);
    if (!endpoint->valid() || !Peer::enableConnection(*endpoint)) {
        std::printf("attach failed\n");
        return 1;
    }
    std::printf("linked thread to attached:      %10.0f messages/s\n", linkedRate(endpoint, COUNT));

    XmlList body;
    body.set(QStringLiteral("Value"), 1u, XmlList::eSetModify);
    auto start = std::chrono::steady_clock::now();
    for (unsigned int i = 0; i < HUB_COUNT; ++i)
        hub.post(QStringLiteral("Bench"), body, QString());
    unsigned int received = 0;
    while (received < HUB_COUNT && Msg::receive(60).isValid())
        ++received;
    std::printf("test hub to context:            %10.0f messages/s\n", received / seconds(start));

    start = std::chrono::steady_clock::now();
    for (unsigned int i = 0; i < HUB_COUNT; ++i)
        Msg(hub.peerAddress(), QStringLiteral("Bench"), body).send();
    Msg::flush();
    TestHub::Received message;
    unsigned int delivered = 0;
    while (delivered < HUB_COUNT && hub.next(message, 60000))
        ++delivered;
    std::printf("context to test hub:            %10.0f messages/s\n", delivered / seconds(start));

    endpoint.reset();
    ThreadEndpoint::clear();
    return 0;
}
