#include "platform/socketapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using namespace Quarn;
using namespace Quarn::Platform;

namespace {

struct Mapping {
    int error;
    TCPError expected;
};

void expectTable(char const* name, TCPError (*map)(unsigned), std::initializer_list<Mapping> table)
{
    for (Mapping const& m : table)
        EXPECT_EQ(map(static_cast<unsigned>(m.error)), m.expected) << name << " errno " << m.error;
}

} // namespace

TEST(SocketApi, StartupAlwaysSucceeds)
{
    EXPECT_TRUE(socketStartup());
    socketCleanup();
    EXPECT_TRUE(socketStartup());
}

TEST(SocketApi, BindErrors)
{
    expectTable("bind", bindError,
                {{EACCES, eTCPErrorNotAllowed}, {EPERM, eTCPErrorNotAllowed}, {EINVAL, eTCPErrorAlreadyBound},
                 {ENOTSOCK, eTCPErrorSocketInvalid}, {EBADF, eTCPErrorSocketInvalid},
                 {EADDRINUSE, eTCPErrorUnknown}, {EADDRNOTAVAIL, eTCPErrorUnknown}});
}

TEST(SocketApi, AddressAndPendingErrors)
{
    expectTable("address", addressError,
                {{EFAULT, eTCPErrorInternal}, {EALREADY, eTCPErrorConnected}, {EISCONN, eTCPErrorConnected},
                 {ENOTSOCK, eTCPErrorSocketInvalid}, {EBADF, eTCPErrorSocketInvalid},
                 {EADDRINUSE, eTCPErrorLocalAddressInUse}, {EADDRNOTAVAIL, eTCPErrorUnreachable},
                 {ENOBUFS, eTCPErrorResource}, {ECONNREFUSED, eTCPErrorConnectionRefused},
                 {ETIMEDOUT, eTCPErrorUnknown}, {ECONNRESET, eTCPErrorUnknown}});
    expectTable("peer", peerAddressError,
                {{EFAULT, eTCPErrorInternal}, {ENOTSOCK, eTCPErrorSocketInvalid}, {ENOBUFS, eTCPErrorResource},
                 {ENOTCONN, eTCPErrorUnknown}});
    expectTable("option", optionError,
                {{EFAULT, eTCPErrorInternal}, {ENOTSOCK, eTCPErrorSocketInvalid},
                 {ENOPROTOOPT, eTCPErrorUnavailable}, {EINVAL, eTCPErrorUnknown}});
}

TEST(SocketApi, ConnectErrors)
{
    EXPECT_TRUE(connectInProgress(EINPROGRESS));
    EXPECT_TRUE(connectInProgress(EINTR));
    EXPECT_FALSE(connectInProgress(EAGAIN));
    EXPECT_FALSE(connectInProgress(ECONNREFUSED));
    expectTable("connect", connectError,
                {{EFAULT, eTCPErrorInternal}, {EALREADY, eTCPErrorConnected}, {EISCONN, eTCPErrorConnected},
                 {ENOTSOCK, eTCPErrorSocketInvalid}, {EAFNOSUPPORT, eTCPErrorInvalidArgument},
                 {EADDRINUSE, eTCPErrorLocalAddressInUse}, {EADDRNOTAVAIL, eTCPErrorUnreachable},
                 {ENOBUFS, eTCPErrorResource}, {EAGAIN, eTCPErrorResource}, {ETIMEDOUT, eTCPErrorTimeout},
                 {ECONNREFUSED, eTCPErrorConnectionRefused}, {ENETUNREACH, eTCPErrorUnknown}});
}

TEST(SocketApi, SendAndReceiveErrors)
{
    expectTable("send", sendError,
                {{EINTR, eTCPErrorInterrupted}, {EAGAIN, eTCPErrorWouldBlock}, {ENOBUFS, eTCPErrorNoBuffers},
                 {EFAULT, eTCPErrorInternal}, {ENOTSOCK, eTCPErrorSocketInvalid}, {ENOTCONN, eTCPErrorSocketInvalid},
                 {ECONNRESET, eTCPErrorClosed}, {EPIPE, eTCPErrorClosed}, {EMSGSIZE, eTCPErrorUnknown}});
    expectTable("recv", recvError,
                {{EINTR, eTCPErrorInterrupted}, {EAGAIN, eTCPErrorWouldBlock}, {ECONNRESET, eTCPErrorClosed},
                 {ENOBUFS, eTCPErrorNoBuffers}, {ENOTSOCK, eTCPErrorSocketInvalid},
                 {ENOTCONN, eTCPErrorSocketInvalid}, {EFAULT, eTCPErrorInternal}, {ETIMEDOUT, eTCPErrorInternal}});
    expectTable("shutdown", shutdownError,
                {{ENOTSOCK, eTCPErrorSocketInvalid}, {ENOTCONN, eTCPErrorSocketInvalid}, {EINVAL, eTCPErrorUnknown}});
}

TEST(SocketApi, ListenAndAcceptErrors)
{
    expectTable("listen", listenError,
                {{ENOTSOCK, eTCPErrorSocketInvalid}, {EOPNOTSUPP, eTCPErrorSocketInvalid},
                 {EADDRINUSE, eTCPErrorLocalAddressInUse}, {EINVAL, eTCPErrorUnknown}});
    // Nothing pending, and connections that died before they were taken,
    // leave the listener sound: try again.
    expectTable("accept", acceptError,
                {{EAGAIN, eTCPErrorWouldBlock}, {ECONNABORTED, eTCPErrorWouldBlock}, {EPROTO, eTCPErrorWouldBlock},
                 {ENETDOWN, eTCPErrorWouldBlock}, {EHOSTUNREACH, eTCPErrorWouldBlock},
                 {EINTR, eTCPErrorInterrupted}, {EFAULT, eTCPErrorInternal}, {EINVAL, eTCPErrorSocketInvalid},
                 {ENOTSOCK, eTCPErrorSocketInvalid}, {EMFILE, eTCPErrorTooManyFiles},
                 {ENFILE, eTCPErrorTooManyFiles}, {EADDRNOTAVAIL, eTCPErrorUnreachable},
                 {ENOBUFS, eTCPErrorResource}, {ENOMEM, eTCPErrorResource}, {EPERM, eTCPErrorUnknown}});
}

TEST(SocketApi, PollerMergesAndReportsPerSocket)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketPoller poller;
    poller.watch(pair[0], eSocketReadable);
    poller.watch(pair[0], eSocketWritable);
    poller.watch(pair[1], eSocketReadable);
    unsigned error = 0;
    ASSERT_EQ(poller.wait(1000, error), eSocketWaitReady);
    EXPECT_EQ(poller.signalled(pair[0]), unsigned(eSocketWritable));
    EXPECT_EQ(poller.signalled(pair[1]), unsigned(eSocketNoEvent));
    EXPECT_EQ(poller.signalled(12345), unsigned(eSocketNoEvent));

    ASSERT_EQ(::write(pair[0], "x", 1), 1);
    poller.reset();
    poller.watch(pair[1], eSocketReadable | eSocketException);
    ASSERT_EQ(poller.wait(1000, error), eSocketWaitReady);
    EXPECT_EQ(poller.signalled(pair[1]), unsigned(eSocketReadable));
    EXPECT_EQ(poller.signalled(pair[0]), unsigned(eSocketNoEvent));

    // A hung-up socket is news whatever it was watched for.
    ::close(pair[0]);
    poller.reset();
    poller.watch(pair[1], eSocketException);
    ASSERT_EQ(poller.wait(1000, error), eSocketWaitReady);
    EXPECT_EQ(poller.signalled(pair[1]), unsigned(eSocketException));

    ::close(pair[1]);
    poller.reset();
    poller.watch(pair[1], eSocketReadable);
    EXPECT_EQ(poller.wait(0, error), eSocketWaitFailed);
    EXPECT_EQ(error, unsigned(EBADF));
}

TEST(SocketApi, OpenFileLimitCanBeRead)
{
    EXPECT_GT(raiseOpenFileLimit(), 0u);
}
