#ifndef HUB_TESTS_HUBROUTINGSCENARIO_H
#define HUB_TESTS_HUBROUTINGSCENARIO_H

// What attached contexts do in the hub routing tests, against a hub in the
// test process or a hub program started by the test.

#include "baselibrary/context.h"
#include "baselibrary/msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace HubRoutingScenario {

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

inline QString const GROUP = QStringLiteral("HubTest");
int const WAIT_SECONDS = 20;

// The next message for the calling context other than the hub's own posts;
// invalid when none came in time.
inline Msg receive(int seconds = WAIT_SECONDS)
{
    return Msg::receive(seconds);
}

inline void flush()
{
    Msg::flush();
}

// An attached context on a thread of its own; `ran` receives what
// Context::run answered.
inline std::thread attached(QString const& name, std::function<void()> const& body, std::atomic<bool>* ran,
                            unsigned flags)
{
    return std::thread([name, body, ran, flags] {
        bool const result =
            Context::run(body, Context::eContextAttached, flags, QStringLiteral("Hub Test ") + name, name, GROUP);
        if (ran != nullptr)
            ran->store(result);
    });
}

// Answers every "HubTestEcho" with "HubTestEchoReply" carrying the same
// "Value", until "HubTestQuit".
inline void echo(std::promise<void>* attachedPromise)
{
    attachedPromise->set_value();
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

// One context asks another by name and group and gets the answer; a message
// for an unknown name comes back as an undeliverable notice; once the other
// context has gone, its name is undeliverable and the hub still serves.
inline void exchange(unsigned flags)
{
    std::atomic<bool> echoRan{false};
    std::atomic<bool> clientRan{false};
    std::promise<void> echoAttached;
    std::shared_future<void> echoReady = echoAttached.get_future().share();
    std::thread server = attached(QStringLiteral("Echo"), [&echoAttached] { echo(&echoAttached); }, &echoRan, flags);
    std::promise<void> echoDone;
    std::shared_future<void> echoGone = echoDone.get_future().share();
    std::thread client = attached(
        QStringLiteral("Client"),
        [echoReady, echoGone] {
            MsgAddress const target(Context::machineName(), QStringLiteral("Echo"), GROUP);
            echoReady.wait();
            Msg request(target, QStringLiteral("HubTestEcho"), XmlList());
            request.set(QStringLiteral("Value"), 42u, XmlList::eSetModify);
            ASSERT_TRUE(request.send(true));
            Msg const answer = receive();
            ASSERT_TRUE(answer.isValid());
            EXPECT_EQ(answer.name(), QStringLiteral("HubTestEchoReply"));
            EXPECT_EQ(answer.get(QStringLiteral("Value"), 0u), 42u);
            EXPECT_EQ(answer.source().name(), QStringLiteral("Echo"));

            Msg const lost(MsgAddress(Context::machineName(), QStringLiteral("Nobody"), GROUP),
                           QStringLiteral("HubTestLost"), XmlList());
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
        &clientRan, flags);
    server.join();
    echoDone.set_value();
    client.join();
    EXPECT_TRUE(echoRan.load());
    EXPECT_TRUE(clientRan.load());
}

// `contexts` contexts in a ring each send `perContext` messages to the next
// one; every message arrives, in order.
inline void ring(unsigned contexts, unsigned perContext, unsigned flags)
{
    std::atomic<unsigned> received{0};
    std::latch started(contexts);
    std::latch finished(contexts);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < contexts; ++i) {
        QString const next = QStringLiteral("Load%1").arg((i + 1) % contexts);
        threads.push_back(attached(
            QStringLiteral("Load%1").arg(i),
            [&, next] {
                started.arrive_and_wait();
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
                // Every context stays until all have had their share, so
                // that no message meets a context that has gone.
                finished.arrive_and_wait();
            },
            nullptr, flags));
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(received.load(), contexts * perContext);
}

} // namespace HubRoutingScenario

#endif
