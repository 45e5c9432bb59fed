#include "baselibrary/tcpsocket.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/loopback.h"

#include <gtest/gtest.h>

#include <QFile>

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace Quarn;
using QuarnTest::connectPair;
using QuarnTest::LoopbackPair;
using QuarnTest::loopback;

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Waits until the socket is readable (or in error).
void waitReadable(TCPSocket const& socket)
{
    TCPSocketSelect select;
    ASSERT_TRUE(select.set(socket, TCPSocketSelect::eSelectRead));
    ASSERT_EQ(select.wait(10000), eTCPErrorNone);
    ASSERT_TRUE(select.isSet(socket, TCPSocketSelect::eSelectRead));
}

} // namespace

TEST(TcpSocket, NameOnlyIsInvalid)
{
    TCPSocket socket(QStringLiteral("empty"));
    EXPECT_FALSE(socket);
    EXPECT_EQ(socket.socket(), INVALID_SOCKET);
    EXPECT_EQ(socket.lastError(), eTCPErrorSocketInvalid);
    EXPECT_EQ(socket.socketError(), eTCPErrorDisabled);
    EXPECT_EQ(TCPSocket().name(), QStringLiteral("Unknown"));
}

TEST(TcpSocket, InvalidOrIpv6LocalAddressGivesInvalidArgument)
{
    TCPSocket none(QStringLiteral("none"), NetAddress());
    EXPECT_FALSE(none);
    EXPECT_EQ(none.lastError(), eTCPErrorInvalidArgument);

    TCPSocket six(QStringLiteral("six"), NetAddress(QHostAddress::LocalHostIPv6, 0));
    EXPECT_FALSE(six);
    EXPECT_EQ(six.socket(), INVALID_SOCKET);
    EXPECT_EQ(six.lastError(), eTCPErrorInvalidArgument);
}

TEST(TcpSocket, BoundSocketIsConfigured)
{
    TCPSocket socket(QStringLiteral("bound"), loopback(0));
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket.lastError(), eTCPErrorNone);
    EXPECT_TRUE(socket.localAddress() == QHostAddress::LocalHost);
    EXPECT_NE(socket.localAddress().getPort(), 0u);
    bool noDelay = false;
    unsigned error = 0;
    EXPECT_TRUE(Platform::getNoDelay(socket.socket(), noDelay, error));
    EXPECT_TRUE(noDelay);
    EXPECT_EQ(socket.socketError(), eTCPErrorNone);
}

// Binds port 1 of the loopback address: 0 when refused as not allowed, with
// no socket left; 1 when bound, 2 when a socket is left, 3 for another error.
int bindPrivilegedPort(QString const& name, NetAddress const& address)
{
    TCPSocket socket(name, address);
    if (socket)
        return 1;
    if (socket.socket() != INVALID_SOCKET)
        return 2;
    return socket.lastError() == eTCPErrorNotAllowed ? 0 : 3;
}

// The first port a user without privileges may bind; 0 when unknown.
int firstUnprivilegedPort()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

TEST(TcpSocket, BindRefusedForLackOfAccess)
{
    if (firstUnprivilegedPort() <= 1)
        GTEST_SKIP() << "this system lets every user bind port 1";
    QString const name = QStringLiteral("privileged");
    NetAddress const address = loopback(1);
    if (::geteuid() != 0) {
        EXPECT_EQ(bindPrivilegedPort(name, address), 0);
        return;
    }
    // Root may bind it: the attempt runs in a child that has become nobody.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uid_t const nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0 || ::geteuid() != nobody)
            ::_exit(4);
        ::_exit(bindPrivilegedPort(name, address));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: bound, 2: a socket left, 3: another error, 4: could not become nobody";
}

TEST(TcpSocket, DisableKeepsTheFirstErrorAndCloseKeepsIt)
{
    TCPSocket socket(QStringLiteral("s"), loopback(0));
    ASSERT_TRUE(socket);
    socket.disable(eTCPErrorClosed);
    EXPECT_FALSE(socket);
    EXPECT_NE(socket.socket(), INVALID_SOCKET);
    EXPECT_EQ(socket.lastError(), eTCPErrorClosed);
    socket.disable(eTCPErrorUnknown);
    EXPECT_EQ(socket.lastError(), eTCPErrorClosed);
    EXPECT_EQ(socket.socketError(), eTCPErrorDisabled);
    socket.close();
    EXPECT_EQ(socket.socket(), INVALID_SOCKET);
    EXPECT_EQ(socket.lastError(), eTCPErrorClosed);
    socket.close();
    EXPECT_EQ(socket.lastError(), eTCPErrorClosed);
}

TEST(TcpSocket, TakingOverAHandle)
{
    unsigned error = 0;
    SocketHandle handle = Platform::createStreamSocket(false, error);
    ASSERT_NE(handle, INVALID_SOCKET);
    SocketHandle const original = handle;
    TCPSocket socket(QStringLiteral("taken"), handle);
    EXPECT_EQ(handle, INVALID_SOCKET);
    EXPECT_EQ(socket.socket(), original);
    EXPECT_TRUE(socket);

    SocketHandle none = INVALID_SOCKET;
    TCPSocket empty(QStringLiteral("none"), none);
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.lastError(), eTCPErrorSocketInvalid);
}

TEST(TcpSocket, ReleasedHandleStaysOpenForItsNewOwner)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 1);
    LoopbackPair const pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    SocketHandle handle = pair.server->release();
    EXPECT_FALSE(*pair.server);
    EXPECT_EQ(pair.server->socket(), INVALID_SOCKET);
    TCPSocketData owner(QStringLiteral("owner"), handle);
    ASSERT_TRUE(owner.connected());
    ASSERT_EQ(pair.client->send("x", 1), 1u);
    waitReadable(owner);
    char byte = 0;
    EXPECT_EQ(owner.recv(&byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
}

TEST(TcpConnection, PeekLeavesTheBytesToBeReceived)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 1);
    LoopbackPair const pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[8] = {};
    EXPECT_EQ(pair.server->peek(buffer, 1), 0u);
    EXPECT_EQ(pair.server->lastError(), eTCPErrorWouldBlock);
    ASSERT_EQ(pair.client->send("abc", 3), 3u);
    waitReadable(*pair.server);
    EXPECT_EQ(pair.server->peek(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(pair.server->peek(buffer, sizeof buffer), 3u);
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 3u);
    EXPECT_EQ(QByteArray(buffer, 3), QByteArray("abc"));
    pair.client->shutdown(eTCPShutdownSend);
    waitReadable(*pair.server);
    EXPECT_EQ(pair.server->peek(buffer, 1), 0u);
    EXPECT_EQ(pair.server->lastError(), eTCPErrorClosed);
}

TEST(TcpConnection, RefusedConnectCompletesFalse)
{
    // A bound socket that does not listen: its port refuses, and no one else
    // can take the port meanwhile.
    TCPSocket holder(QStringLiteral("holder"), loopback(0));
    ASSERT_TRUE(holder);
    TCPSocketData client(QStringLiteral("client"), loopback(holder.localAddress().getPort()));
    if (client.lastError() == eTCPErrorWouldBlock) {
        EXPECT_FALSE(client.complete(10000));
        EXPECT_EQ(client.lastError(), eTCPErrorConnectionRefused);
        EXPECT_TRUE(client);
        EXPECT_FALSE(client.connected());
        // The system forgets the error once read; the connect still failed.
        EXPECT_FALSE(client.complete(10000));
        EXPECT_EQ(client.lastError(), eTCPErrorConnectionRefused);
        EXPECT_FALSE(client.connected());
    } else {
        EXPECT_EQ(client.lastError(), eTCPErrorConnectionRefused);
        EXPECT_FALSE(client.complete(0));
    }
}

TEST(TcpConnection, ConnectAcceptAndAddresses)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 8);
    ASSERT_TRUE(listener);
    EXPECT_NE(listener.localAddress().getPort(), 0u);

    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()));
    ASSERT_TRUE(client);
    EXPECT_TRUE(client.complete(10000));
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.complete(0));

    boost::shared_ptr<TCPSocketData> server = listener.accept(QStringLiteral("server"), -1);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->connected());
    EXPECT_EQ(server->name(), QStringLiteral("server"));
    EXPECT_EQ(server->remoteAddress().getAddressString(), client.localAddress().getAddressString());
    EXPECT_EQ(client.remoteAddress().getAddressString(), listener.localAddress().getAddressString());
    EXPECT_TRUE(listener);
}

TEST(TcpConnection, ExplicitLocalAddress)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 1);
    ASSERT_TRUE(listener);
    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()), loopback(0));
    EXPECT_TRUE(client.complete(10000));
    EXPECT_TRUE(client.localAddress() == QHostAddress::LocalHost);
}

TEST(TcpConnection, UnknownRemoteProtocolDisablesTheSocket)
{
    TCPSocketData client(QStringLiteral("client"), NetAddress());
    EXPECT_FALSE(client);
    EXPECT_EQ(client.lastError(), eTCPErrorInvalidArgument);
    EXPECT_FALSE(client.complete(0));
    EXPECT_EQ(client.send("x", 1), 0u);
}

TEST(TcpConnection, CompleteTimesOutWhenNobodyAnswers)
{
    // A listener that accepts nothing with a backlog of 0 lets one connection
    // in; the next one's handshake is dropped.
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 0);
    ASSERT_TRUE(listener);
    TCPSocketData first(QStringLiteral("first"), loopback(listener.localAddress().getPort()));
    ASSERT_TRUE(first.complete(10000));
    TCPSocketData second(QStringLiteral("second"), loopback(listener.localAddress().getPort()));
    ASSERT_EQ(second.lastError(), eTCPErrorWouldBlock);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.complete(200));
    EXPECT_GE(elapsedMs(start), 190);
    EXPECT_EQ(second.lastError(), eTCPErrorTimeout);
    EXPECT_TRUE(second);
}

TEST(TcpConnection, MegabyteEachWayUnderASelectSet)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    ASSERT_TRUE(listener);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);

    unsigned int const total = 1024 * 1024;
    QByteArray toServer(total, Qt::Uninitialized);
    QByteArray toClient(total, Qt::Uninitialized);
    for (unsigned int i = 0; i < total; ++i) {
        toServer[i] = static_cast<char>(i * 7 + i / 251);
        toClient[i] = static_cast<char>(i * 13 + i / 241);
    }
    QByteArray atServer(total, 0);
    QByteArray atClient(total, 0);
    unsigned int sentToServer = 0, sentToClient = 0, receivedAtServer = 0, receivedAtClient = 0;

    TCPSocketSelect select;
    unsigned int rounds = 0;
    while (receivedAtServer < total || receivedAtClient < total) {
        ASSERT_LT(++rounds, 100000u);
        select.zero(TCPSocketSelect::eSelectAll);
        if (sentToServer < total)
            select.set(pair.client, TCPSocketSelect::eSelectWrite);
        if (sentToClient < total)
            select.set(pair.server, TCPSocketSelect::eSelectWrite);
        if (receivedAtClient < total)
            select.set(pair.client, TCPSocketSelect::eSelectRead);
        if (receivedAtServer < total)
            select.set(pair.server, TCPSocketSelect::eSelectRead);
        ASSERT_EQ(select.wait(10000), eTCPErrorNone);

        if (select.isSet(pair.client, TCPSocketSelect::eSelectWrite)) {
            unsigned int const n = pair.client->send(toServer.constData() + sentToServer,
                                                     std::min(total - sentToServer, 100000u));
            if (n == 0) {
                ASSERT_EQ(pair.client->lastError(), eTCPErrorWouldBlock);
            }
            sentToServer += n;
        }
        if (select.isSet(pair.server, TCPSocketSelect::eSelectWrite)) {
            unsigned int const n = pair.server->send(toClient.constData() + sentToClient,
                                                     std::min(total - sentToClient, 100000u));
            if (n == 0) {
                ASSERT_EQ(pair.server->lastError(), eTCPErrorWouldBlock);
            }
            sentToClient += n;
        }
        if (select.isSet(pair.server, TCPSocketSelect::eSelectRead)) {
            unsigned int const n = pair.server->recv(atServer.data() + receivedAtServer, total - receivedAtServer);
            ASSERT_GT(n, 0u) << pair.server->lastError();
            receivedAtServer += n;
        }
        if (select.isSet(pair.client, TCPSocketSelect::eSelectRead)) {
            unsigned int const n = pair.client->recv(atClient.data() + receivedAtClient, total - receivedAtClient);
            ASSERT_GT(n, 0u) << pair.client->lastError();
            receivedAtClient += n;
        }
    }
    EXPECT_TRUE(atServer == toServer);
    EXPECT_TRUE(atClient == toClient);

    // Nothing more is pending; then the peer's orderly close reads as closed.
    char byte = 0;
    EXPECT_EQ(pair.client->recv(&byte, 1), 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorWouldBlock);
    EXPECT_TRUE(pair.server->shutdown(eTCPShutdownSend));
    waitReadable(*pair.client);
    EXPECT_EQ(pair.client->recv(&byte, 1), 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorClosed);
    EXPECT_TRUE(*pair.client);
}

TEST(TcpConnection, PeerResetReadsAsClosed)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    pair.server.reset(); // closes abortively
    waitReadable(*pair.client);
    char byte = 0;
    EXPECT_EQ(pair.client->recv(&byte, 1), 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorClosed);
    EXPECT_TRUE(*pair.client);
    EXPECT_EQ(pair.client->send("x", 1), 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorClosed);
    EXPECT_FALSE(*pair.client);
}

TEST(TcpConnection, SendAndReceiveEdges)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[8];
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 0u);
    EXPECT_EQ(pair.server->lastError(), eTCPErrorWouldBlock);
    EXPECT_TRUE(*pair.server);

    EXPECT_EQ(pair.client->send("", 0), 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorClosed);
    EXPECT_TRUE(*pair.client);

    EXPECT_EQ(pair.client->send("hello", 5), 5u);
    waitReadable(*pair.server);
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 5u);
    EXPECT_EQ(QByteArray(buffer, 5), QByteArray("hello"));
}

TEST(TcpConnection, SendFillsUpThenWouldBlock)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    QByteArray const chunk(65536, 'z');
    unsigned int sent = 0;
    for (int i = 0; i < 10000; ++i) {
        unsigned int const n = pair.client->send(chunk.constData(), chunk.size());
        if (n == 0)
            break;
        sent += n;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorWouldBlock);
    EXPECT_TRUE(*pair.client);
}

TEST(TcpConnection, BufferSizes)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client);
    EXPECT_FALSE(pair.client->setSendBufferSize(1023));
    EXPECT_EQ(pair.client->lastError(), eTCPErrorInvalidArgument);
    EXPECT_TRUE(pair.client->setSendBufferSize(1024));
    EXPECT_TRUE(pair.client->setRecvBufferSize(65536));
    EXPECT_GE(pair.client->getSendBufferSize(), 1024u);
    EXPECT_GE(pair.client->getRecvBufferSize(), 65536u);

    TCPSocketData placeholder(QStringLiteral("placeholder"));
    EXPECT_EQ(placeholder.getSendBufferSize(), 0u);
    EXPECT_FALSE(placeholder.setRecvBufferSize(4096));
}

TEST(TcpConnection, Shutdown)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client);
    EXPECT_TRUE(pair.client->shutdown(static_cast<TCPShutdownType>(7)));
    EXPECT_TRUE(pair.client->shutdown(eTCPShutdownReceive));
    EXPECT_TRUE(pair.client->shutdown(eTCPShutdownBoth));
    EXPECT_FALSE(TCPSocketData().shutdown(eTCPShutdownSend));
}

TEST(TcpConnection, PlaceholderAndByteOrder)
{
    TCPSocketData placeholder;
    EXPECT_FALSE(placeholder);
    EXPECT_FALSE(placeholder.connected());
    EXPECT_EQ(placeholder.name(), QStringLiteral("Unknown"));
    char buffer[4];
    EXPECT_EQ(placeholder.recv(buffer, 4), 0u);
    unsigned int const value = TCPSocketData::fromHostUint32(0x01020304u);
    EXPECT_EQ(std::memcmp(&value, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(TCPSocketData::toHostUint32(value), 0x01020304u);
}

TEST(TcpListen, AcceptWithoutPendingConnection)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener.accept(QStringLiteral("none"), 0));
    EXPECT_TRUE(listener);

    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.accept(QStringLiteral("none"), 150));
    EXPECT_GE(elapsedMs(start), 140);
    EXPECT_EQ(listener.lastError(), eTCPErrorTimeout);
    EXPECT_TRUE(listener);
}

TEST(TcpListen, AcceptWaitsForAConnection)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()));
    boost::shared_ptr<TCPSocketData> server = listener.accept(QStringLiteral("server"), 10000);
    ASSERT_TRUE(server);
    EXPECT_EQ(listener.lastError(), eTCPErrorNone);
    EXPECT_TRUE(client.complete(10000));
}

// Out of descriptors, an accept leaves the connection queued and the
// listener valid: it rests, takes nothing meanwhile, and takes the waiting
// connection once there is room again.
TEST(TcpListen, RunningOutOfDescriptorsRestsTheListenerAndDisablesNothing)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    ASSERT_TRUE(listener);
    TCPSocketData client(QStringLiteral("client"), loopback(listener.localAddress().getPort()));
    ASSERT_TRUE(client.complete(10000));
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor below the limit is free: the next one would be it.
    int const next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    boost::shared_ptr<TCPSocketData> const refused = listener.accept(QStringLiteral("none"), 0);
    long long const rest = listener.restLeft();
    TCPError const error = listener.lastError();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(listener);
    EXPECT_EQ(error, eTCPErrorTooManyFiles);
    EXPECT_GT(rest, 0);
    EXPECT_LE(rest, TCPSocketListen::REST_MS);
    // While it rests it takes nothing, though there is room again.
    if (listener.restLeft() > 10)
        EXPECT_FALSE(listener.accept(QStringLiteral("none"), 0));
    auto const start = std::chrono::steady_clock::now();
    boost::shared_ptr<TCPSocketData> const server = listener.accept(QStringLiteral("server"), 10000);
    ASSERT_TRUE(server);
    EXPECT_LE(elapsedMs(start), TCPSocketListen::REST_MS + 1000);
    EXPECT_EQ(listener.restLeft(), 0);
    char const byte = 'x';
    EXPECT_EQ(client.send(&byte, 1), 1u);
    waitReadable(*server);
}

TEST(TcpListen, PortInUseMakesAnInvalidListener)
{
    TCPSocketListen first(QStringLiteral("first"), loopback(0), 4);
    ASSERT_TRUE(first);
    TCPSocketListen second(QStringLiteral("second"), first.localAddress(), 4);
    EXPECT_FALSE(second);
    EXPECT_FALSE(second.accept(QStringLiteral("none"), 0));

    TCPSocketListen invalid(QStringLiteral("invalid"), NetAddress(), 4);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(invalid.lastError(), eTCPErrorInvalidArgument);
}

TEST(TcpListen, OnlyListenersReuseAddresses)
{
    TCPSocketListen listener(QStringLiteral("listener"), loopback(0), 4);
    LoopbackPair pair = connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    auto reuse = [](TCPSocket const& socket) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(socket.socket(), SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
        return value != 0;
    };
    EXPECT_TRUE(reuse(listener.socket()));
    EXPECT_FALSE(reuse(*pair.client));
}
