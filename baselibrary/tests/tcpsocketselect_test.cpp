#include "baselibrary/tcpsocketpoll.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/loopback.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quarn;
using QuarnTest::connectPair;
using QuarnTest::LoopbackPair;
using QuarnTest::loopback;

namespace {

using Select = TCPSocketSelect;

// Listeners that nobody connects to: sockets that never become ready.
struct IdleSockets {
    explicit IdleSockets(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i)
            mtListeners.emplace_back(new TCPSocketListen(QStringLiteral("idle"), loopback(0), 1));
    }
    TCPSocket const& operator[](unsigned int i) const { return mtListeners[i]->socket(); }

    std::vector<std::unique_ptr<TCPSocketListen>> mtListeners;
};

IdleSockets idleSockets(unsigned int count)
{
    return IdleSockets(count);
}

} // namespace

TEST(TcpSelect, EmptySetsFailAtOnce)
{
    Select select;
    EXPECT_EQ(select.wait(-1), eTCPErrorInternal);
    EXPECT_EQ(select.nap(10), eTCPErrorInternal);
}

TEST(TcpSelect, NothingReadyTimesOutAndEmptiesTheSets)
{
    auto sockets = idleSockets(2);
    Select select;
    EXPECT_TRUE(select.set(sockets[0], Select::eSelectRead));
    EXPECT_TRUE(select.set(sockets[1], Select::eSelectException));
    EXPECT_EQ(select.wait(0), eTCPErrorTimeout);
    EXPECT_FALSE(select.isSet(sockets[0], Select::eSelectAll));
    EXPECT_FALSE(select.isSet(sockets[1], Select::eSelectAll));
    EXPECT_EQ(select.wait(0), eTCPErrorInternal);
}

TEST(TcpSelect, OnlyReadySocketsStayAfterAWait)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair ready = connectPair(listener);
    LoopbackPair quiet = connectPair(listener);
    ASSERT_TRUE(ready.client && quiet.client);
    ASSERT_EQ(ready.server->send("x", 1), 1u);

    Select select;
    select.set(ready.client, Select::eSelectRead);
    select.set(quiet.client, Select::eSelectRead);
    select.set(quiet.server, Select::eSelectRead);
    ASSERT_EQ(select.wait(10000), eTCPErrorNone);
    EXPECT_TRUE(select.isSet(ready.client, Select::eSelectRead));
    EXPECT_FALSE(select.isSet(quiet.client, Select::eSelectRead));
    EXPECT_FALSE(select.isSet(quiet.server, Select::eSelectRead));
}

TEST(TcpSelect, ListenerIsReadableWhenAConnectionWaits)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()));
    Select select;
    select.set(listener.socket(), Select::eSelectRead);
    ASSERT_EQ(select.wait(10000), eTCPErrorNone);
    EXPECT_TRUE(select.isSet(listener.socket(), Select::eSelectRead));
    EXPECT_TRUE(listener.accept(QStringLiteral("server"), 0));
}

TEST(TcpSelect, TypesMoveSocketsBetweenSets)
{
    auto sockets = idleSockets(1);
    TCPSocket const& s = sockets[0];
    Select select;

    EXPECT_TRUE(select.set(s, Select::eSelectAll));
    EXPECT_TRUE(select.isSet(s, Select::eSelectRead));
    EXPECT_TRUE(select.isSet(s, Select::eSelectWrite));
    EXPECT_TRUE(select.isSet(s, Select::eSelectException));
    EXPECT_FALSE(select.set(s, Select::eSelectAll));

    EXPECT_TRUE(select.set(s, Select::eSelectReadOnly));
    EXPECT_TRUE(select.isSet(s, Select::eSelectRead));
    EXPECT_FALSE(select.isSet(s, Select::eSelectWrite));
    EXPECT_FALSE(select.isSet(s, Select::eSelectException));
    EXPECT_FALSE(select.set(s, Select::eSelectReadOnly));

    EXPECT_TRUE(select.set(s, Select::eSelectWriteOnly));
    EXPECT_FALSE(select.isSet(s, Select::eSelectRead));
    EXPECT_TRUE(select.isSet(s, Select::eSelectWrite));
    EXPECT_TRUE(select.isSet(s, Select::eSelectException));

    EXPECT_TRUE(select.clear(s, Select::eSelectWrite));
    EXPECT_FALSE(select.clear(s, Select::eSelectWrite));
    EXPECT_TRUE(select.isSet(s, Select::eSelectWriteOnly));
    EXPECT_FALSE(select.isSet(s, Select::eSelectReadWrite));

    EXPECT_TRUE(select.set(s, Select::eSelectReadWrite));
    EXPECT_TRUE(select.isSet(s, Select::eSelectRead));
    EXPECT_TRUE(select.isSet(s, Select::eSelectWrite));
    EXPECT_FALSE(select.isSet(s, Select::eSelectException));

    select.zero(Select::eSelectRead);
    EXPECT_FALSE(select.isSet(s, Select::eSelectRead));
    EXPECT_TRUE(select.isSet(s, Select::eSelectWrite));
    EXPECT_TRUE(select.clear(s, Select::eSelectAll));
    EXPECT_FALSE(select.isSet(s, Select::eSelectAll));
}

TEST(TcpSelect, RejectsSocketsWithoutHandleAndUnknownTypes)
{
    auto sockets = idleSockets(1);
    TCPSocket closed(QStringLiteral("closed"));
    Select select;
    EXPECT_FALSE(select.set(closed, Select::eSelectRead));
    EXPECT_FALSE(select.set(boost::shared_ptr<TCPSocket>(), Select::eSelectRead));
    EXPECT_FALSE(select.set(sockets[0], static_cast<Select::TypeE>(7)));
    EXPECT_FALSE(select.isSet(sockets[0], static_cast<Select::TypeE>(7)));
    EXPECT_FALSE(select.isSet(closed, Select::eSelectAll));
}

TEST(TcpSelect, CopiesShareTheSetsAndCloneCopiesThem)
{
    auto sockets = idleSockets(1);
    Select select;
    Select copy(select);
    select.set(sockets[0], Select::eSelectRead);
    EXPECT_TRUE(copy.isSet(sockets[0], Select::eSelectRead));

    Select other;
    select.clone(other);
    select.zero(Select::eSelectAll);
    EXPECT_TRUE(other.isSet(sockets[0], Select::eSelectRead));
    EXPECT_FALSE(copy.isSet(sockets[0], Select::eSelectRead));
}

TEST(TcpSelect, ClosedHandleInASetFailsTheWait)
{
    auto sockets = idleSockets(1);
    TCPSocket closing(QStringLiteral("closing"), loopback(0));
    Select select;
    select.set(sockets[0], Select::eSelectRead);
    select.set(closing, Select::eSelectRead);
    closing.close();
    EXPECT_EQ(select.wait(0), eTCPErrorInternal);
    EXPECT_FALSE(select.isSet(sockets[0], Select::eSelectRead));
}

TEST(TcpSelect, FullSetKeepsNoMore)
{
    unsigned int const limit = Platform::raiseOpenFileLimit();
    if (limit < Select::SET_CAPACITY + 200)
        GTEST_SKIP() << "the open-file limit (" << limit << ") is too low for a full set";
    std::vector<std::unique_ptr<TCPSocket>> sockets;
    for (unsigned int i = 0; i <= Select::SET_CAPACITY; ++i) {
        unsigned error = 0;
        SocketHandle handle = Platform::createStreamSocket(false, error);
        ASSERT_NE(handle, INVALID_SOCKET);
        sockets.emplace_back(new TCPSocket(QStringLiteral("s"), handle));
    }
    Select select;
    for (unsigned int i = 0; i < Select::SET_CAPACITY; ++i)
        ASSERT_TRUE(select.set(*sockets[i], Select::eSelectRead));
    EXPECT_TRUE(select.set(*sockets.back(), Select::eSelectRead));
    EXPECT_FALSE(select.isSet(*sockets.back(), Select::eSelectRead));
    EXPECT_TRUE(select.isSet(*sockets[Select::SET_CAPACITY - 1], Select::eSelectRead));
}

TEST(TcpSelect, TwoThousandSocketsInOneSet)
{
    unsigned int const connections = 1000;
    unsigned int const limit = Platform::raiseOpenFileLimit();
    if (limit < 2 * connections + 100)
        GTEST_SKIP() << "the open-file limit (" << limit << ") is too low for " << 2 * connections << " sockets";

    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 64);
    ASSERT_TRUE(listener);
    std::vector<LoopbackPair> pairs;
    for (unsigned int i = 0; i < connections; ++i) {
        pairs.push_back(connectPair(listener));
        ASSERT_TRUE(pairs.back().client && pairs.back().server) << i;
    }
    EXPECT_GT(pairs.back().server->socket(), 1024);

    // Every third client hears from its server.
    for (unsigned int i = 0; i < connections; i += 3)
        ASSERT_EQ(pairs[i].server->send("!", 1), 1u);

    Select select;
    for (LoopbackPair const& pair : pairs) {
        select.set(pair.client, Select::eSelectRead);
        select.set(pair.server, Select::eSelectRead);
    }
    // The data may still be on its way to some clients: gather until all came.
    std::vector<bool> heard(connections, false);
    unsigned int heardCount = 0;
    unsigned int const expected = (connections + 2) / 3;
    while (heardCount < expected) {
        ASSERT_EQ(select.wait(10000), eTCPErrorNone);
        for (unsigned int i = 0; i < connections; ++i) {
            ASSERT_FALSE(select.isSet(pairs[i].server, Select::eSelectRead)) << i;
            if (select.isSet(pairs[i].client, Select::eSelectRead)) {
                ASSERT_EQ(i % 3, 0u) << i;
                if (!heard[i]) {
                    heard[i] = true;
                    ++heardCount;
                }
            }
        }
        for (unsigned int i = 0; i < connections; ++i)
            if (!heard[i])
                select.set(pairs[i].client, Select::eSelectRead);
    }

    // All of them are writable.
    select.zero(Select::eSelectAll);
    for (LoopbackPair const& pair : pairs) {
        select.set(pair.client, Select::eSelectWrite);
        select.set(pair.server, Select::eSelectWrite);
    }
    ASSERT_EQ(select.wait(10000), eTCPErrorNone);
    for (LoopbackPair const& pair : pairs) {
        EXPECT_TRUE(select.isSet(pair.client, Select::eSelectWrite));
        EXPECT_TRUE(select.isSet(pair.server, Select::eSelectWrite));
    }
}

TEST(TcpPoll, WaitNeedsASocketAndAnEvent)
{
    TCPSocketPoll poll;
    EXPECT_FALSE(poll);
    EXPECT_EQ(poll.wait(0), eTCPErrorInvalidArgument);

    auto sockets = idleSockets(1);
    EXPECT_FALSE(poll.set(sockets[0], TCPSocketPoll::ePollInvalid));
    EXPECT_TRUE(poll);
    EXPECT_EQ(poll.wait(0), eTCPErrorInternal);
    EXPECT_FALSE(poll.set());

    EXPECT_FALSE(poll.set(TCPSocket(QStringLiteral("none")), TCPSocketPoll::ePollAccept));
    EXPECT_FALSE(poll.set(boost::shared_ptr<TCPSocket>(), TCPSocketPoll::ePollAccept));
    poll.clear();
    EXPECT_FALSE(poll);
}

TEST(TcpPoll, RefusedConnectIsSignalled)
{
    TCPSocket holder(QStringLiteral("holder"), loopback(0));
    TCPSocketData client(QStringLiteral("client"), loopback(holder.localAddress().getPort()));
    if (client.lastError() != eTCPErrorWouldBlock)
        GTEST_SKIP() << "the system refused the connect at once";
    TCPSocketPoll poll;
    ASSERT_TRUE(poll.set(client, TCPSocketPoll::ePollConnect));
    EXPECT_EQ(poll.wait(10000), eTCPErrorNone);
    EXPECT_TRUE(poll.set());
    EXPECT_EQ(client.socketError(), eTCPErrorConnectionRefused);
}

TEST(TcpPoll, AcceptAndTimeout)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    TCPSocketPoll poll;
    ASSERT_TRUE(poll.set(listener.socket(), TCPSocketPoll::ePollAccept));
    EXPECT_EQ(poll.wait(0), eTCPErrorTimeout);
    EXPECT_FALSE(poll.set());

    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()));
    TCPSocketPoll shared(poll);
    EXPECT_EQ(poll.wait(10000), eTCPErrorNone);
    EXPECT_TRUE(shared.set());
}

TEST(TcpPoll, ClosedHandleFailsTheWait)
{
    TCPSocket closing(QStringLiteral("closing"), loopback(0));
    TCPSocketPoll poll;
    ASSERT_TRUE(poll.set(closing, TCPSocketPoll::ePollAccept));
    closing.close();
    EXPECT_EQ(poll.wait(0), eTCPErrorInternal);
}
