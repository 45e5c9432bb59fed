/*
 * Checks local sockets, the lookup of who holds the other end of a loopback TCP connection or a
 * listening port, and the running of commands. The local socket tests keep both ends in this
 * process, so the expected credentials are its own. The lookup tests also start bash or python3 as
 * a peer, which holds its socket open until the test writes to its input or closes it; the lookup
 * has to come before that. Some cases run the peer as another user and therefore need root.
 */
#include "platform/commandapi.h"
#include "platform/localsocketapi.h"
#include "platform/socketapi.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// Upper bound for a single wait on a socket or a child process; a wait that is answered ends
// sooner.
int const WAIT_MS = 10000;

// Closes a socket descriptor at the end of a test, whatever its end.
struct Closer {
    // Takes over the descriptor. A negative one is allowed, so the result of a call can be wrapped
    // first and asserted afterwards. Do not copy a Closer: both copies would close the same
    // number.
    explicit Closer(int descriptor) : miDescriptor(descriptor) { }
    ~Closer()
    {
        if (miDescriptor >= 0)
            closeSocket(miDescriptor);
    }
    int miDescriptor;
};

// The next connection on listener, waiting for it.
int acceptWaiting(int listener)
{
    // The listener does not block, so an accept without this wait would fail when the client is
    // not there yet. A timeout and a failed wait both give -1.
    unsigned error = 0;
    unsigned signalled = 0;
    if (waitSocket(listener, eSocketReadable, WAIT_MS, signalled, error) != eSocketWaitReady)
        return -1;
    return acceptLocalSocket(listener, error);
}

} // namespace

TEST(LocalSocketApi, ConnectionCarriesBytesAndThePeersCredentials)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const path = directory.filePath(QStringLiteral("control"));
    unsigned error = 0;
    // The socket file is given to this group; -1 in the other tests asks for no group.
    Closer const listener(listenLocalSocket(path, static_cast<long long>(::getgid()), error));
    ASSERT_GE(listener.miDescriptor, 0) << error;
    struct stat status { };
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type bits, leaving read and write for owner and group and nothing
    // for others.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_gid, ::getgid());

    // Nobody has connected yet: the call returns at once with EAGAIN instead of waiting.
    EXPECT_EQ(acceptLocalSocket(listener.miDescriptor, error), -1);
    EXPECT_EQ(error, static_cast<unsigned>(EAGAIN));

    // Succeeds before the accept, because the kernel queues the connection at the listener.
    Closer const client(connectLocalSocket(path, error));
    ASSERT_GE(client.miDescriptor, 0) << error;
    Closer const server(acceptWaiting(listener.miDescriptor));
    ASSERT_GE(server.miDescriptor, 0);

    // Client and server end are both in this process, so the peer is the process itself.
    LocalPeerS peer;
    ASSERT_TRUE(localSocketPeer(server.miDescriptor, peer, error)) << error;
    EXPECT_EQ(peer.muiUid, ::getuid());
    EXPECT_EQ(peer.muiGid, ::getgid());
    EXPECT_EQ(peer.muiPid, static_cast<unsigned>(::getpid()));

    EXPECT_EQ(sendSocket(client.miDescriptor, "freeze 60\n", 10, error), 10);
    char buffer[16];
    unsigned signalled = 0;
    ASSERT_EQ(waitSocket(server.miDescriptor, eSocketReadable, WAIT_MS, signalled, error), eSocketWaitReady);
    EXPECT_EQ(recvSocket(server.miDescriptor, buffer, sizeof buffer, error), 10);
    EXPECT_EQ(QByteArray(buffer, 10), QByteArray("freeze 60\n"));
    // Non-blocking on both ends.
    EXPECT_LT(recvSocket(server.miDescriptor, buffer, sizeof buffer, error), 0);
    // recvSocket() gives the system's error number, and recvError() turns it into the library's
    // own code.
    EXPECT_EQ(recvError(error), Quarn::eTCPErrorWouldBlock);
    EXPECT_LT(recvSocket(client.miDescriptor, buffer, sizeof buffer, error), 0);
    EXPECT_EQ(recvError(error), Quarn::eTCPErrorWouldBlock);
}

// The path may be taken over only from a socket. The test goes through a leftover socket, a live
// one that is removed, an ordinary file, and paths that do not fit an address.
TEST(LocalSocketApi, OnlyAnEarlierSocketIsReplacedOrRemoved)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const path = directory.filePath(QStringLiteral("control"));
    QByteArray const name = QFile::encodeName(path);
    unsigned error = 0;

    // A socket left behind by an earlier writer is replaced.
    int const stale = listenLocalSocket(path, -1, error);
    ASSERT_GE(stale, 0) << error;
    // Closing the descriptor leaves the socket's file in the directory, which is what the next
    // listen finds in its way.
    closeSocket(stale);
    Closer const listener(listenLocalSocket(path, -1, error));
    ASSERT_GE(listener.miDescriptor, 0) << error;
    Closer const client(connectLocalSocket(path, error));
    EXPECT_GE(client.miDescriptor, 0) << error;
    // Removes the file only; listener is still open, but without the name no new client finds it,
    // hence ENOENT.
    removeLocalSocket(path);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(connectLocalSocket(path, error), -1);
    EXPECT_EQ(error, static_cast<unsigned>(ENOENT));

    // Anything else in the way stays, and is neither listened at nor removed.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    // The ordinary file now has the same path as the socket before. The content read back below
    // shows that it was neither replaced nor emptied.
    EXPECT_EQ(listenLocalSocket(path, -1, error), -1);
    EXPECT_EQ(error, static_cast<unsigned>(EEXIST));
    removeLocalSocket(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));
    // Succeeds only if the file is still there.
    EXPECT_EQ(::unlink(name.constData()), 0);

    // A path the system cannot take as an address.
    QString const tooLong = directory.filePath(QString(200, QLatin1Char('x')));
    // The file name alone has 200 characters, and a local socket address on Linux holds 108 bytes.
    // An empty path is refused with the same error.
    EXPECT_EQ(listenLocalSocket(tooLong, -1, error), -1);
    EXPECT_EQ(error, static_cast<unsigned>(ENAMETOOLONG));
    EXPECT_EQ(connectLocalSocket(QString(), error), -1);
    EXPECT_EQ(error, static_cast<unsigned>(ENAMETOOLONG));
}

// Root passes whatever the group. Others pass with the group as their primary one (gid 900) or
// among the further ones ({4, 900}). A group of -1 means there is none, so uid 1000 with group 900
// is refused then.
TEST(LocalSocketApi, AdministratorIsRootOrAMemberOfTheGroup)
{
    struct Case {
        unsigned uid;
        unsigned gid;
        QList<unsigned> groups;
        long long adminGroup;
        bool expected;
    } const cases[] = {
        {0, 0, {}, -1, true},          {0, 5, {}, 900, true},       {1000, 1000, {}, -1, false},
        {1000, 900, {}, 900, true},    {1000, 1000, {4, 900}, 900, true},
        {1000, 1000, {4, 27}, 900, false}, {1000, 900, {900}, -1, false},
    };
    for (Case const& c : cases) {
        // Filled in by hand, so users and groups can be tried that do not exist on the machine.
        LocalPeerS peer;
        peer.muiUid = c.uid;
        peer.muiGid = c.gid;
        peer.mtGroups = c.groups;
        EXPECT_EQ(localPeerIsAdministrator(peer, c.adminGroup), c.expected)
            << "uid " << c.uid << " gid " << c.gid << " admin group " << c.adminGroup;
    }
}

TEST(LocalSocketApi, LoopbackPeerIsTheProcessThatHoldsTheOtherEnd)
{
    // Port 0 lets the kernel choose a free port, which is read back below for the clients.
    Quarn::TCPSocketListen listener(QStringLiteral("Listen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(listener.isValid());
    unsigned const port = listener.localAddress().getPort();

    // This process's own connection.
    Quarn::TCPSocketData own(QStringLiteral("Own"), Quarn::NetAddress(QHostAddress::LocalHost, port));
    boost::shared_ptr<Quarn::TCPSocketData> const accepted = listener.accept(QStringLiteral("Accepted"), WAIT_MS);
    ASSERT_TRUE(accepted && accepted->isValid());
    ASSERT_TRUE(own.complete(WAIT_MS));
    unsigned const self = static_cast<unsigned>(::getpid());
    EXPECT_TRUE(loopbackPeerIsProcess(accepted->socket(), self));
    // The parent runs, but does not hold the other end; neither does process 0.
    EXPECT_FALSE(loopbackPeerIsProcess(accepted->socket(), static_cast<unsigned>(::getppid())));
    EXPECT_FALSE(loopbackPeerIsProcess(accepted->socket(), 0));

    // Another process's connection.
    QProcess other;
    // bash opens the connection itself as descriptor 3, so its own process id is the expected one.
    // The read keeps it running, and the connection open, until the line "end" arrives.
    other.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; read -r line").arg(port)});
    ASSERT_TRUE(other.waitForStarted(WAIT_MS));
    boost::shared_ptr<Quarn::TCPSocketData> const theirs = listener.accept(QStringLiteral("Theirs"), WAIT_MS);
    ASSERT_TRUE(theirs && theirs->isValid());
    EXPECT_TRUE(loopbackPeerIsProcess(theirs->socket(), static_cast<unsigned>(other.processId())));
    // This process holds the accepted end, but that is not the peer's end.
    EXPECT_FALSE(loopbackPeerIsProcess(theirs->socket(), self));
    other.write("end\n");
    other.closeWriteChannel();
    EXPECT_TRUE(other.waitForFinished(WAIT_MS));

    // A socket that is not a connected TCP socket.
    EXPECT_FALSE(loopbackPeerIsProcess(-1, self));
}

// Each case starts one client and accepts its connection before the next starts, so the accepted
// socket belongs to the case at hand.
TEST(LocalSocketApi, LoopbackPeerUidIsTheUserWhoMadeTheOtherEnd)
{
    Quarn::TCPSocketListen listener(QStringLiteral("Listen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(listener.isValid());
    unsigned const port = listener.localAddress().getPort();
    struct Case {
        char const* who;
        QString command;
        unsigned uid;
        bool asRootOnly;
    };
    // The port is filled in here, before the text is placed into the second command. That one
    // wraps it in single quotes, which works because it contains none.
    QString const connect = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; read -r line").arg(port);
    Case const cases[] = {
        {"this user", connect, static_cast<unsigned>(::geteuid()), false},
        // A user who is not root, by a shell that drops to it before it connects.
        {"nobody", QStringLiteral("exec setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '%1'").arg(connect),
         65534u, true},
    };
    for (Case const& c : cases) {
        // Only root may switch to another user; the first case still runs for everybody.
        if (c.asRootOnly && ::geteuid() != 0)
            continue;
        QProcess other;
        other.start(QStringLiteral("bash"), {QStringLiteral("-c"), c.command});
        ASSERT_TRUE(other.waitForStarted(WAIT_MS)) << c.who;
        boost::shared_ptr<Quarn::TCPSocketData> const theirs = listener.accept(QStringLiteral("Theirs"), WAIT_MS);
        ASSERT_TRUE(theirs && theirs->isValid()) << c.who;
        // A start value that neither case expects, so a uid left unset shows.
        unsigned uid = ~0u;
        EXPECT_TRUE(loopbackPeerUid(theirs->socket(), uid)) << c.who;
        EXPECT_EQ(uid, c.uid) << c.who;
        other.write("end\n");
        other.closeWriteChannel();
        EXPECT_TRUE(other.waitForFinished(WAIT_MS)) << c.who;
    }
    // On failure the caller's value stays as it was.
    unsigned uid = 7;
    EXPECT_FALSE(loopbackPeerUid(-1, uid));
    EXPECT_EQ(uid, 7u);
}

// The owner of the other end is told whichever family either socket has: an
// IPv6 socket connected to a mapped IPv4 address from any 127.x address, an
// IPv4 one at a dual-stack listener, and an IPv6 one over ::1.
TEST(LocalSocketApi, LoopbackPeerUidIsToldOverIpv6AndMappedAddresses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the peer must run as another user";
    Quarn::TCPSocketListen inet4(QStringLiteral("Listen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(inet4.isValid());
    int const inet6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(inet6, 0);
    Closer const closeInet6(inet6);
    int const off = 0;
    // Has to be set before the bind. With it off, IPv4 clients reach this socket too and appear
    // with mapped addresses such as ::ffff:127.0.0.1.
    ASSERT_EQ(::setsockopt(inet6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 any {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t length = sizeof any;
    ASSERT_EQ(::bind(inet6, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(inet6, 4), 0);
    // The bind was made with port 0; this overwrites any with the address and the port the kernel
    // chose.
    ASSERT_EQ(::getsockname(inet6, reinterpret_cast<sockaddr*>(&any), &length), 0);
    unsigned const port4 = inet4.localAddress().getPort();
    unsigned const port6 = ntohs(any.sin6_port);
    // A machine may offer IPv6 sockets and yet have no ::1, so a bind to it is tried in a process
    // of its own. If python3 cannot be started, the result is not 0 either and the case is left
    // out.
    bool const haveIpv6Loopback =
        QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"),
                           QStringLiteral("import socket; socket.socket(socket.AF_INET6).bind(('::1', 0))")}) == 0;
    struct Case {
        char const* who;
        int family;
        char const* bind;
        char const* connect;
        // Also selects the listener that the loop accepts from.
        unsigned port;
        bool needsIpv6Loopback;
    };
    Case const cases[] = {
        {"mapped from 127.9.8.7", AF_INET6, "::ffff:127.9.8.7", "::ffff:127.0.0.1", port4, false},
        {"IPv4 at a dual-stack listener", AF_INET, "127.0.0.1", "127.0.0.1", port6, false},
        {"mapped at a dual-stack listener", AF_INET6, "::ffff:127.3.2.1", "::ffff:127.0.0.1", port6, false},
        {"IPv6 loopback", AF_INET6, "::1", "::1", port6, true},
    };
    for (Case const& c : cases) {
        if (c.needsIpv6Loopback && !haveIpv6Loopback)
            continue;
        QProcess other;
        // The values after the script become sys.argv[1] to sys.argv[4]: family, source address,
        // target address and port. The script then waits for a line, so the connection lasts
        // through the lookup.
        other.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                     QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                     QStringLiteral("import socket, sys\n"
                                    "s = socket.socket(int(sys.argv[1]))\n"
                                    "s.bind((sys.argv[2], 0))\n"
                                    "s.connect((sys.argv[3], int(sys.argv[4])))\n"
                                    "sys.stdin.readline()\n"),
                     QString::number(c.family), QString::fromLatin1(c.bind), QString::fromLatin1(c.connect),
                     QString::number(c.port)});
        ASSERT_TRUE(other.waitForStarted(WAIT_MS)) << c.who;
        int accepted = -1;
        if (c.port == port4) {
            boost::shared_ptr<Quarn::TCPSocketData> const theirs = inet4.accept(QStringLiteral("Theirs"), WAIT_MS);
            ASSERT_TRUE(theirs && theirs->isValid()) << c.who;
            // theirs ends with this branch, so a duplicate keeps the connection open for the
            // lookup. From here on both branches yield a plain descriptor owned by closeAccepted.
            accepted = ::dup(static_cast<int>(theirs->socket()));
        } else {
            unsigned error = 0;
            unsigned signalled = 0;
            // inet6 is a blocking socket, so the wait is what bounds the accept.
            ASSERT_EQ(waitSocket(inet6, eSocketReadable, WAIT_MS, signalled, error), eSocketWaitReady) << c.who;
            accepted = ::accept4(inet6, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ASSERT_GE(accepted, 0) << c.who;
        Closer const closeAccepted(accepted);
        unsigned uid = ~0u;
        EXPECT_TRUE(loopbackPeerUid(accepted, uid)) << c.who;
        EXPECT_EQ(uid, 65534u) << c.who;
        other.write("end\n");
        other.closeWriteChannel();
        EXPECT_TRUE(other.waitForFinished(WAIT_MS)) << c.who;
    }
}

TEST(LocalSocketApi, LoopbackListenerNamesTheProcessThatHoldsThePort)
{
    // This process's listener on 127.0.0.1.
    auto own = std::make_unique<Quarn::TCPSocketListen>(QStringLiteral("Listen"),
                                                        Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(own->isValid());
    unsigned const ownPort = own->localAddress().getPort();
    LoopbackListenerS listener;
    ASSERT_TRUE(loopbackListener(ownPort, listener));
    EXPECT_EQ(listener.muiPid, static_cast<unsigned>(::getpid()));
    EXPECT_EQ(listener.muiUid, static_cast<unsigned>(::geteuid()));
    // The link in /proc leads to the running executable, so the full path is compared.
    EXPECT_EQ(listener.msProgram, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    EXPECT_TRUE(listener.describe().contains(QStringLiteral("(pid %1, uid").arg(::getpid()))) << listener.describe().toStdString();

    // Another process's listeners on the IPv4 and the IPv6 wildcard.
    struct CaseS {
        char const* address;
    };
    for (CaseS const each : {CaseS{"127.0.0.1"}, CaseS{"0.0.0.0"}, CaseS{"::"}}) {
        SCOPED_TRACE(each.address);
        unsigned port = 0;
        {
            // Borrows a free port from the kernel and gives it back at the end of the block, so
            // that python3 can bind it.
            Quarn::TCPSocketListen probe(QStringLiteral("Probe"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
            port = probe.localAddress().getPort();
        }
        QProcess other;
        other.start(QStringLiteral("python3"),
                    {QStringLiteral("-c"),
                     QStringLiteral("import socket,sys\n"
                                    "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                                    "s.bind((sys.argv[1],int(sys.argv[2])));s.listen(1)\n"
                                    "print('up',flush=True);sys.stdin.read()"),
                     QString::fromLatin1(each.address), QString::number(port)});
        ASSERT_TRUE(other.waitForStarted(WAIT_MS));
        // The script prints "up" only after its listen, so from here on the port can be looked up.
        ASSERT_TRUE(other.waitForReadyRead(WAIT_MS));
        LoopbackListenerS theirs;
        ASSERT_TRUE(loopbackListener(port, theirs));
        EXPECT_EQ(theirs.muiPid, static_cast<unsigned>(other.processId()));
        EXPECT_TRUE(QFileInfo(theirs.msProgram).fileName().startsWith(QStringLiteral("python3")))
            << theirs.msProgram.toStdString();
        // The end of its input ends the script's read, and with it the process and its listener.
        other.closeWriteChannel();
        EXPECT_TRUE(other.waitForFinished(WAIT_MS));
        LoopbackListenerS none;
        EXPECT_FALSE(loopbackListener(port, none));
    }

    // A connected socket on the port is no listener.
    Quarn::TCPSocketData client(QStringLiteral("Client"), Quarn::NetAddress(QHostAddress::LocalHost, ownPort));
    // Accepted while the listener is still open, since the listener is closed next.
    boost::shared_ptr<Quarn::TCPSocketData> const accepted = own->accept(QStringLiteral("Accepted"), WAIT_MS);
    ASSERT_TRUE(accepted && accepted->isValid());
    // client and accepted stay connected, and accepted still has ownPort as its local port; a
    // lookup that ignored the socket's state would find it.
    own.reset();
    LoopbackListenerS gone;
    EXPECT_FALSE(loopbackListener(ownPort, gone));
}

// A command is a list of arguments that no shell splits: "a b" arrives as one argument. A name
// without a slash, such as true, is found through the search path. A command ended by a signal is
// reported as 128 plus its number, so kill -9 gives 137.
TEST(CommandApi, CommandsRunAndTheirEndIsReported)
{
    struct Case {
        QStringList command;
        int exitCode;
    } const cases[] = {
        {{QStringLiteral("true")}, 0},
        {{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exit 3")}, 3},
        {{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("kill -9 $$")}, 128 + 9},
        {{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("test \"$1\" = 'a b'"), QStringLiteral("sh"),
          QStringLiteral("a b")},
         0},
    };
    for (Case const& c : cases) {
        unsigned pid = 0;
        unsigned error = 0;
        ASSERT_TRUE(startCommand(c.command, pid, error)) << c.command.join(QLatin1Char(' ')).toStdString();
        // Not among the expected codes, so a value left unset shows.
        int exitCode = -1;
        ASSERT_TRUE(waitForCommand(pid, exitCode, error)) << error;
        EXPECT_EQ(exitCode, c.exitCode) << c.command.join(QLatin1Char(' ')).toStdString();
    }

    unsigned pid = 0;
    unsigned error = 0;
    // A program that does not exist is already reported by the start, not by an exit code later.
    EXPECT_FALSE(startCommand({QStringLiteral("quarn-no-such-command")}, pid, error));
    EXPECT_EQ(error, static_cast<unsigned>(ENOENT));
    EXPECT_FALSE(startCommand({}, pid, error));
    EXPECT_EQ(error, static_cast<unsigned>(EINVAL));
    // A null character would end the argument early in the C string that the system takes, so it
    // is refused like the empty command.
    EXPECT_FALSE(startCommand({QStringLiteral("true"), QString(QChar(0))}, pid, error));
    EXPECT_EQ(error, static_cast<unsigned>(EINVAL));
    int exitCode = 0;
    // Only a child can be waited for, and a process is not its own child.
    EXPECT_FALSE(waitForCommand(static_cast<unsigned>(::getpid()), exitCode, error));
    EXPECT_EQ(error, static_cast<unsigned>(ECHILD));
}
