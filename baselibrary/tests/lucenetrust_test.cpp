// Who may command the search server: the real server started as the suite
// starts it, with its token file and its index roots, probed by the suite's
// client, by connections without the token and, when the test runs as root,
// by a child process that has dropped to the unprivileged uid 65534.
#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/suitekey.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/lucenetest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using Quarn::LuceneComm;
using Quarn::SpawnLucene;
using QuarnTest::ServerProcess;
using QuarnTest::TestWait;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;
using Reply = Quarn::LuceneComm::Reply;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr int WAIT_MS = 30000;

FieldOptions options()
{
    FieldOptions fields(QStringLiteral("A3"));
    fields.add(QStringLiteral("Name"), QStringLiteral("A1"));
    fields.add(QStringLiteral("Path"), QStringLiteral("A8"));
    return fields;
}

QByteArray quoted(QString const& text) { return "\"" + Command::escape(text).toUtf8() + "\""; }

// What became of one command sent on a connection of its own.
struct Outcome {
    QList<Reply> replies;
    bool closed = false;
};

Outcome probe(unsigned int port, QByteArray const& bytes)
{
    Outcome outcome;
    Quarn::TCPSocketData raw(QStringLiteral("probe"), Quarn::NetAddress(QHostAddress::LocalHost, port));
    if (!raw.complete(10000) || !QuarnTest::sendAll(raw, bytes))
        return outcome;
    outcome.replies = QuarnTest::readReplies(raw, 2, &outcome.closed);
    return outcome;
}

// Run in a child after fork(): only system calls, no allocation. Connects to
// the port, sends the bytes and reads until the server closes or 10 s pass;
// true when the answer is a refusal ("FA") without any match and the server
// closed the connection.
bool refusedInChild(unsigned short port, std::string_view bytes)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t const put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            break;
        sent += static_cast<size_t>(put);
    }
    char reply[8192];
    size_t held = 0;
    bool closed = false;
    while (held < sizeof reply) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            break;
        ssize_t const got = ::recv(fd, reply + held, sizeof reply - held, 0);
        if (got <= 0) {
            closed = got == 0 || errno == ECONNRESET;
            break;
        }
        held += static_cast<size_t>(got);
    }
    ::close(fd);
    std::string_view const text(reply, held);
    return closed && text.find("St(\"FA\"") != std::string_view::npos && text.find("SM(") == std::string_view::npos;
}

// The real server started by SpawnLucene for a catalogue-like directory that
// only root may enter (the index root, by default the directory of the
// alive-monitor file), from a thread attached to a scripted hub so that the
// suite's client may connect.
class LuceneTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ServerProcess::available())
            GTEST_SKIP() << "No Java or no search server in this build";
        ASSERT_TRUE(moAttached.isValid());
        msRoot = Quarn::FixedPath::home() + QStringLiteral("/db/saves/catalog");
        ASSERT_TRUE(QDir().mkpath(msRoot));
        ASSERT_TRUE(QFile::setPermissions(msRoot, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner));
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
        {
            Quarn::ConfigLocal config(QStringLiteral("lucene.cfg"));
            ASSERT_TRUE(config.isValid());
            ASSERT_TRUE(config.set(QStringLiteral("JavaExecutable"), ServerProcess::java(),
                                   Quarn::XmlList::eSetModify));
            ASSERT_TRUE(config.set(QStringLiteral("Classpath"), ServerProcess::classPath(),
                                   Quarn::XmlList::eSetModify));
            ASSERT_TRUE(config.save());
        }
        muiPort = QuarnTest::freePort();
        mpoServer = std::make_unique<SpawnLucene>();
        QStringList const fast = {QStringLiteral("-Xshare:auto"), QStringLiteral("-XX:TieredStopAtLevel=1"),
                                  QStringLiteral("-XX:+UseSerialGC"), QStringLiteral("-Xmx256m")};
        ASSERT_TRUE(mpoServer->spawn(QStringLiteral("lucene.cfg"), muiPort, TraceDebug,
                                     msRoot + QStringLiteral("/AliveMonitor") + QString::number(muiPort), {}, fast));
        auto const start = std::chrono::steady_clock::now();
        bool listening = false;
        while (!listening && mpoServer->alive() && QuarnTest::elapsedMs(start) < 60000) {
            Quarn::TCPSocketData probe(QStringLiteral("probe"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
            listening = probe.complete(5000);
            if (!listening)
                mpoServer->getOSHandle()->waitForExit(50);
        }
        ASSERT_TRUE(listening);

        QFile file(SpawnLucene::tokenPath(muiPort));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        mqToken = file.readAll().trimmed();
    }

    void TearDown() override
    {
        if (mpoServer) {
            boost::shared_ptr<Quarn::Handle> const process = mpoServer->getOSHandle();
            // Releasing the alive monitor stops the server.
            mpoServer.reset();
            if (process) {
                EXPECT_TRUE(process->waitForExit(WAIT_MS));
            }
        }
    }

    bool serverRuns() { return mpoServer && mpoServer->alive(); }

    // Creates the index at path holding one record per name.
    void createIndex(LuceneComm& comm, TestWait& wait, QString const& path, QStringList const& names)
    {
        Command create(options());
        create.addIndexList(LuceneComm::OPEN_CREATE, {path});
        ASSERT_TRUE(comm.indexSelect(wait, create, true));
        ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
        for (QString const& name : names) {
            Command add(options());
            add.addField(QStringLiteral("Name"), name, QString());
            add.addField(QStringLiteral("Path"), path + QStringLiteral("/") + name, QString());
            ASSERT_TRUE(comm.indexAdd(wait, add, true));
            ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
        }
        ASSERT_TRUE(comm.indexClose(wait, true));
    }

    // The names in the index at path, in order.
    QStringList namesIn(LuceneComm& comm, TestWait& wait, QString const& path)
    {
        Command select(options());
        select.addIndexList(LuceneComm::OPEN_SEARCH, {path});
        if (!comm.indexSelect(wait, select, true) || comm.lastStatus() != LuceneComm::eStatusSuccess)
            return {QStringLiteral("<no index>")};
        Command all(options());
        all.addField(QStringLiteral("Name"), QString(), QString());
        all.addSort(QStringLiteral("Name"), QString());
        all.resultsPerPage(100);
        all.addReturn(QStringLiteral("Name"));
        QStringList names;
        Reply reply;
        if (comm.indexSearch(wait, all) && comm.commandReply(wait, reply)) {
            QList<Reply> results;
            comm.searchResultList(wait, results, reply, true);
            for (Reply const& result : results) {
                bool found = true;
                names.append(result.field(&found, QStringLiteral("Name")));
            }
        }
        comm.indexClose(wait, true);
        return names;
    }

    // The commands a stranger tries, each first on its connection.
    QList<QByteArray> strangerCommands(QString const& index) const
    {
        QByteArray const path = quoted(index);
        QByteArray const made = quoted(msRoot + QStringLiteral("/made-by-stranger"));
        return {
            "IO(Seq(\"1\"),In(S," + path + "));IS(Seq(\"2\"),Fd(\"Name\",\"secret\"),Re(P10));",
            "IS(Seq(\"1\"),Fd(\"Name\",\"secret\"),Re(P10,\"Path\"));",
            "IA(Seq(\"1\"),Fd(\"Name\",\"intruder\"));CM(Seq(\"2\"));",
            "IDQ(Seq(\"1\"),Fd(\"Name\",\"secret\"));CM(Seq(\"2\"));",
            "IO(Seq(\"1\"),In(C," + made + "));",
            "Quit(Seq(\"1\"));",
            "TK(Seq(\"1\"),Fd(\"Token\",\"guess\"));Quit(Seq(\"2\"));",
            "TK(Seq(\"1\"),Fd(\"Token\",\"" + mqToken + "x\"));Quit(Seq(\"2\"));",
            "TK(Seq(\"1\"),Fd(\"Token\",\"" + mqToken + "\"),ESO);Quit(Seq(\"2\"));",
            "NP(Seq(\"1\"),Fd(\"Token\",\"" + mqToken + "\"));Quit(Seq(\"2\"));",
        };
    }

    QuarnTest::AttachedThread moAttached;
    QString msRoot;
    unsigned int muiPort = 0;
    std::unique_ptr<SpawnLucene> mpoServer;
    QByteArray mqToken;
};

} // namespace

TEST_F(LuceneTrustTest, SuiteClientPresentsTheTokenThatNothingElseShows)
{
    // A new random token, in a file only its owner reads.
    EXPECT_EQ(mqToken.size(), 64);
    EXPECT_EQ(QByteArray::fromHex(mqToken).toHex(), mqToken);
    QFileInfo const tokenFile(SpawnLucene::tokenPath(muiPort));
    EXPECT_EQ(tokenFile.permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(tokenFile.ownerId(), ::geteuid());

    TestWait wait;
    {
        LuceneComm comm;
        ASSERT_TRUE(comm.connect(wait, options(), muiPort, false));
        EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
        QString const index = msRoot + QStringLiteral("/VersionIndex/");
        createIndex(comm, wait, index, {QStringLiteral("a"), QStringLiteral("b")});
        EXPECT_EQ(namesIn(comm, wait, index), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        // The owner stops its server with the token.
        boost::shared_ptr<Quarn::Handle> const process = mpoServer->getOSHandle();
        comm.disconnect(true);
        EXPECT_TRUE(process->waitForExit(WAIT_MS));
    }

    // The server traced every command at its verbose level, never the token.
    QString const traceFile =
        Quarn::FixedPath::trace() + QStringLiteral("/searchserver-") + QString::number(muiPort) + QStringLiteral(".log");
    QFile trace(traceFile);
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    QByteArray const text = trace.readAll();
    EXPECT_TRUE(text.contains("Token accepted")) << text.toStdString();
    EXPECT_TRUE(text.contains("Command IA")) << text.toStdString();
    EXPECT_FALSE(text.contains(mqToken));
    EXPECT_EQ(QFileInfo(traceFile).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                      QFileDevice::ReadGroup);

    // A new start makes a new token.
    auto second = std::make_unique<SpawnLucene>();
    ASSERT_TRUE(second->spawn(QStringLiteral("lucene.cfg"), muiPort, TraceAlways,
                              msRoot + QStringLiteral("/AliveMonitorSecond"), {}, {}));
    QFile renewed(SpawnLucene::tokenPath(muiPort));
    ASSERT_TRUE(renewed.open(QIODevice::ReadOnly));
    QByteArray const newToken = renewed.readAll().trimmed();
    EXPECT_EQ(newToken.size(), 64);
    EXPECT_NE(newToken, mqToken);
    boost::shared_ptr<Quarn::Handle> const process = second->getOSHandle();
    second.reset();
    EXPECT_TRUE(process->waitForExit(WAIT_MS));
}

// A starter killed with its server still running: the next start with the
// same alive-monitor file lets the earlier server see the file free and
// end (it holds the port and the indexes) before it starts its own.
TEST_F(LuceneTrustTest, AStartAfterAHolderThatDiedWaitsForItsServerToEnd)
{
    boost::shared_ptr<Quarn::Handle> const earlier = mpoServer->getOSHandle();
    ASSERT_TRUE(earlier);
    // Letting the file go without stopping the server, as a death does; the
    // next start comes at once.
    mpoServer.reset();
    auto next = std::make_unique<SpawnLucene>();
    ASSERT_TRUE(next->spawn(QStringLiteral("lucene.cfg"), muiPort, TraceDebug,
                            msRoot + QStringLiteral("/AliveMonitor") + QString::number(muiPort), {},
                            {QStringLiteral("-XX:TieredStopAtLevel=1"), QStringLiteral("-XX:+UseSerialGC")}));
    EXPECT_TRUE(earlier->waitForExit(0)) << "the earlier server still ran when the new one started";
    mpoServer = std::move(next);
    // The new server takes the port, and the new token.
    TestWait wait;
    LuceneComm comm;
    auto const start = std::chrono::steady_clock::now();
    bool connected = false;
    while (!connected && serverRuns() && QuarnTest::elapsedMs(start) < 60000) {
        connected = comm.connect(wait, options(), muiPort, false);
        if (!connected)
            mpoServer->getOSHandle()->waitForExit(100);
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(serverRuns());
    comm.disconnect(true);
}

// A user who binds a server's port the moment the server's process is
// there, before the server could listen by itself, finds the port taken
// already: the starter bound it and handed it down, so the server listens
// and serves the suite's client.
TEST_F(LuceneTrustTest, AUserRacingAServerToItsPortFindsItTaken)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the racer must run as another user";
    unsigned const port = QuarnTest::freePort();
    QProcess racer;
    racer.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
            ::_exit(127);
    });
    racer.setWorkingDirectory(QStringLiteral("/"));
    racer.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QStringLiteral(R"(
import os, socket, sys, time
port = sys.argv[1].encode()
print('watching', flush=True)
end = time.monotonic() + 60
while time.monotonic() < end:
    for pid in os.listdir('/proc'):
        try:
            words = open('/proc/%s/cmdline' % pid, 'rb').read().split(b'\0') if pid.isdigit() else []
        except OSError:
            continue
        if b'indexsock.SocketServer' in words and port in words:
            s = socket.socket()
            try:
                s.bind(('127.0.0.1', int(port)))
                s.listen(5)
                print('bound', flush=True)
                time.sleep(10)
            except OSError as e:
                print('refused', e.errno, flush=True)
            sys.exit(0)
    time.sleep(0.001)
print('no server seen', flush=True)
)"),
                 QString::number(port)});
    while (!racer.canReadLine() && racer.waitForReadyRead(WAIT_MS)) {
    }
    ASSERT_EQ(racer.readLine(), QByteArray("watching\n"));
    auto raced = std::make_unique<SpawnLucene>();
    ASSERT_TRUE(raced->spawn(QStringLiteral("lucene.cfg"), port, TraceAlways,
                             msRoot + QStringLiteral("/AliveMonitorRaced"), {},
                             {QStringLiteral("-XX:TieredStopAtLevel=1"), QStringLiteral("-XX:+UseSerialGC")}));
    ASSERT_TRUE(racer.waitForFinished(90000));
    EXPECT_TRUE(racer.readAll().startsWith("refused"));
    TestWait wait;
    LuceneComm comm;
    auto const start = std::chrono::steady_clock::now();
    bool connected = false;
    while (!connected && raced->alive() && QuarnTest::elapsedMs(start) < 60000) {
        connected = comm.connect(wait, options(), port, false);
        if (!connected)
            raced->getOSHandle()->waitForExit(100);
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(raced->alive());
    comm.disconnect(true);
    boost::shared_ptr<Quarn::Handle> const process = raced->getOSHandle();
    raced.reset();
    EXPECT_TRUE(process->waitForExit(WAIT_MS));
}

TEST_F(LuceneTrustTest, ConnectionsWithoutTheTokenAreRefused)
{
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options(), muiPort, false));
    QString const index = msRoot + QStringLiteral("/SnapshotIndex/");
    createIndex(comm, wait, index, {QStringLiteral("public"), QStringLiteral("secret")});
    QStringList const before = namesIn(comm, wait, index);
    ASSERT_EQ(before, (QStringList{QStringLiteral("public"), QStringLiteral("secret")}));
    QString const made = msRoot + QStringLiteral("/made-by-stranger");
    QList<QByteArray> const commands = strangerCommands(index);

    // Another local process, whatever its rights: refused at its first command, and hung up on.
    for (QByteArray const& command : commands) {
        SCOPED_TRACE(command.toStdString());
        Outcome const outcome = probe(muiPort, command);
        ASSERT_EQ(outcome.replies.size(), 1);
        EXPECT_EQ(outcome.replies[0].sequence(), 1u);
        EXPECT_EQ(outcome.replies[0].clauseValue(LuceneComm::eClauseStatus, 0), QStringLiteral("FA"));
        EXPECT_EQ(outcome.replies[0].clauseValue(LuceneComm::eClauseStatus, 1), QStringLiteral("token required"));
        EXPECT_TRUE(outcome.closed);
    }
    EXPECT_TRUE(serverRuns());

    // An unprivileged user: it cannot read the token, and without it the
    // server does nothing for it.
    if (::geteuid() == 0) {
        QByteArray const tokenPath = QFile::encodeName(SpawnLucene::tokenPath(muiPort));
        std::vector<std::string> bytes;
        for (QByteArray const& command : commands)
            bytes.emplace_back(command.constData(), static_cast<size_t>(command.size()));
        int results[2];
        ASSERT_EQ(::pipe(results), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(results[0]);
            char verdict[32];
            std::memset(verdict, 'N', sizeof verdict);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0 || ::geteuid() != NOBODY)
                ::_exit(3);
            int const token = ::open(tokenPath.constData(), O_RDONLY | O_CLOEXEC);
            verdict[0] = token < 0 && errno == EACCES ? 'Y' : 'N';
            for (size_t i = 0; i < bytes.size() && i + 1 < sizeof verdict; ++i)
                verdict[i + 1] = refusedInChild(static_cast<unsigned short>(muiPort), bytes[i]) ? 'Y' : 'N';
            ssize_t const written = ::write(results[1], verdict, bytes.size() + 1);
            ::_exit(written == static_cast<ssize_t>(bytes.size() + 1) ? 0 : 4);
        }
        ::close(results[1]);
        char verdict[32] = {};
        ssize_t const got = ::read(results[0], verdict, sizeof verdict);
        ::close(results[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_EQ(got, static_cast<ssize_t>(commands.size() + 1));
        EXPECT_EQ(verdict[0], 'Y') << "uid 65534 could read the token file";
        for (qsizetype i = 0; i < commands.size(); ++i)
            EXPECT_EQ(verdict[i + 1], 'Y') << "as uid 65534: " << commands[i].toStdString();
    }

    // Nothing changed: the server runs, the index holds what it held, no directory was made.
    EXPECT_TRUE(serverRuns());
    EXPECT_FALSE(QFileInfo::exists(made));
    EXPECT_EQ(namesIn(comm, wait, index), before);
    EXPECT_TRUE(comm.indexNoop(wait));
}

TEST_F(LuceneTrustTest, IndexPathsOutsideTheRootsAreRefused)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(QFile::link(elsewhere.path(), msRoot + QStringLiteral("/link")));
    ASSERT_TRUE(QDir().mkpath(msRoot + QStringLiteral("/sub")));

    Quarn::TCPSocketData raw(QStringLiteral("trusted"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
    ASSERT_TRUE(raw.complete(10000));
    ASSERT_TRUE(QuarnTest::sendAll(raw, QuarnTest::tokenCommand(1, mqToken)));
    QList<Reply> const accepted = QuarnTest::readReplies(raw, 1);
    ASSERT_EQ(accepted.size(), 1);
    ASSERT_EQ(accepted[0].status(), LuceneComm::eStatusSuccess);

    struct Case {
        QString path;
        char const* status;
        QString mustNotExist;
    };
    QString const outside = elsewhere.filePath(QStringLiteral("outside"));
    Case const cases[] = {
        {outside, "FA", outside},
        {msRoot + QStringLiteral("/../escaped"), "FA", msRoot + QStringLiteral("/../escaped")},
        {msRoot + QStringLiteral("/sub/../../escaped"), "FA", msRoot + QStringLiteral("/../escaped")},
        {msRoot + QStringLiteral("/new/../../escaped"), "FM", msRoot + QStringLiteral("/../escaped")},
        {msRoot + QStringLiteral("/link/idx"), "FA", elsewhere.filePath(QStringLiteral("idx"))},
        {QStringLiteral("relative-index"), "FA", QString()},
        {QStringLiteral("/"), "FA", QString()},
        {msRoot + QStringLiteral("/sub/index"), "T", QString()},
        {msRoot, "T", QString()},
    };
    unsigned long long sequence = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        ++sequence;
        QByteArray const command =
            "IO(Seq(\"" + QByteArray::number(sequence) + "\"),In(C," + quoted(c.path) + "));";
        ASSERT_TRUE(QuarnTest::sendAll(raw, command));
        QList<Reply> const replies = QuarnTest::readReplies(raw, 1);
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies[0].sequence(), sequence);
        EXPECT_EQ(replies[0].clauseValue(LuceneComm::eClauseStatus, 0), QString::fromLatin1(c.status));
        if (!c.mustNotExist.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.mustNotExist));
        }
    }
    EXPECT_TRUE(QFileInfo(msRoot + QStringLiteral("/sub/index")).isDir());
    // The connection still serves its owner.
    ASSERT_TRUE(QuarnTest::sendAll(raw, "NP(Seq(\"99\"));"));
    QList<Reply> const noop = QuarnTest::readReplies(raw, 1);
    ASSERT_EQ(noop.size(), 1);
    EXPECT_EQ(noop[0].status(), LuceneComm::eStatusSuccess);
}

namespace {

// Run in a child after fork(): connects `count` times to the port and keeps
// the connections; the descriptors go into fds.
int holdPlaces(unsigned short port, int* fds, int count)
{
    int held = 0;
    for (; held < count; ++held) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        fds[held] = fd;
    }
    return held;
}

// Run in a child after fork(): whether the server closed the connection
// (within 10 s).
bool closedInChild(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Whether the server has closed the connection (within 10 s).
bool closedByServer(Quarn::TCPSocketData& socket)
{
    bool closed = false;
    QuarnTest::readReplies(socket, 1, &closed);
    return closed;
}

} // namespace

// Connections without the token hold at most 16 places; whoever holds them,
// the suite's client still gets in and is never hung up on, and a connection
// without the token may send no more than a token command's worth of bytes.
TEST_F(LuceneTrustTest, PlacesWithoutTheTokenNeverKeepTheSuiteOut)
{
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options(), muiPort, false));

    // Idle connections beyond the places: the oldest give theirs up, the
    // client that holds the token keeps its connection.
    std::vector<std::unique_ptr<Quarn::TCPSocketData>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Quarn::TCPSocketData>(QStringLiteral("idle"),
                                                              Quarn::NetAddress(QHostAddress::LocalHost, muiPort)));
        ASSERT_TRUE(idle.back()->complete(10000));
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(closedByServer(*idle[static_cast<size_t>(i)])) << "idle connection " << i;
    EXPECT_TRUE(comm.indexNoop(wait));
    // A newcomer with the token gets in while all places are held.
    Quarn::TCPSocketData newcomer(QStringLiteral("newcomer"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
    ASSERT_TRUE(newcomer.complete(10000));
    ASSERT_TRUE(QuarnTest::sendAll(newcomer, QuarnTest::tokenCommand(1, mqToken)));
    QList<Reply> const accepted = QuarnTest::readReplies(newcomer, 1);
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_EQ(accepted[0].status(), LuceneComm::eStatusSuccess);
    EXPECT_TRUE(closedByServer(*idle[4]));
    idle.clear();

    // Without the token, a command is cut off after a token command's size,
    // not after 64 MiB.
    Quarn::TCPSocketData flood(QStringLiteral("flood"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
    ASSERT_TRUE(flood.complete(10000));
    // The send itself may fail once the server has hung up.
    (void)QuarnTest::sendAll(flood, "TK(Seq(\"1\"),Fd(\"Token\",\"" + QByteArray(4096, 'a'));
    EXPECT_TRUE(closedByServer(flood));

    // Another user holding every place: each newcomer takes its place from
    // that user, oldest first, so the suite's connection keeps its own until
    // it presents the token.
    if (::geteuid() == 0) {
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int fds[24];
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
                ::_exit(3);
            if (holdPlaces(static_cast<unsigned short>(muiPort), fds, 16) != 16 || ::write(ready[1], "1", 1) != 1)
                ::_exit(4);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1 || holdPlaces(static_cast<unsigned short>(muiPort), fds + 16, 8) != 8)
                ::_exit(5);
            // Its own oldest gave their places up, not the suite's.
            for (int i = 0; i < 8; ++i) {
                if (!closedInChild(fds[i]))
                    ::_exit(6);
            }
            if (::write(ready[1], "2", 1) != 1)
                ::_exit(7);
            // Held until the parent has seen what it needs.
            (void)::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        Quarn::TCPSocketData suite(QStringLiteral("suite"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
        ASSERT_TRUE(suite.complete(10000));
        ASSERT_EQ(::write(go[1], "1", 1), 1);
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_TRUE(QuarnTest::sendAll(suite, QuarnTest::tokenCommand(1, mqToken)));
        QList<Reply> const replies = QuarnTest::readReplies(suite, 1);
        ::close(go[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies[0].status(), LuceneComm::eStatusSuccess);
    }
    EXPECT_TRUE(comm.indexNoop(wait));
    EXPECT_TRUE(serverRuns());
}

TEST_F(LuceneTrustTest, ServerProvesItsTokenOnceBeforeTakingIt)
{
    QByteArray const challenge(64, 'a');
    QByteArray const asked = "TK(Seq(\"1\"),Fd(\"Challenge\",\"" + challenge + "\"));";
    {
        // The proof, then the token: the connection is trusted.
        Quarn::TCPSocketData raw(QStringLiteral("asking"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
        ASSERT_TRUE(raw.complete(10000));
        ASSERT_TRUE(QuarnTest::sendAll(raw, asked));
        QList<Reply> const proved = QuarnTest::readReplies(raw, 1);
        ASSERT_EQ(proved.size(), 1);
        EXPECT_EQ(proved[0].status(), LuceneComm::eStatusSuccess);
        bool found = true;
        EXPECT_EQ(proved[0].field(&found, QStringLiteral("Proof")),
                  Quarn::SuiteKey::hmacSha256(mqToken, QByteArray(LuceneComm::PROOF_CONTEXT) + challenge));
        EXPECT_TRUE(found);
        ASSERT_TRUE(QuarnTest::sendAll(raw, QuarnTest::tokenCommand(2, mqToken) + "NP(Seq(\"3\"));"));
        QList<Reply> const taken = QuarnTest::readReplies(raw, 2);
        ASSERT_EQ(taken.size(), 2);
        EXPECT_EQ(taken[0].status(), LuceneComm::eStatusSuccess);
        EXPECT_EQ(taken[1].status(), LuceneComm::eStatusSuccess);
    }
    // A second challenge, a malformed one, or a command after the proof
    // without the token: refused, the connection closed.
    struct CaseS {
        char const* name;
        QByteArray second;
    };
    CaseS const cases[] = {
        {"second challenge", "TK(Seq(\"2\"),Fd(\"Challenge\",\"" + QByteArray(64, 'b') + "\"));"},
        {"no token", "NP(Seq(\"2\"));"},
        {"wrong token", QuarnTest::tokenCommand(2, "not-the-token")},
    };
    for (CaseS const& each : cases) {
        SCOPED_TRACE(each.name);
        Quarn::TCPSocketData raw(QStringLiteral("asking"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
        ASSERT_TRUE(raw.complete(10000));
        ASSERT_TRUE(QuarnTest::sendAll(raw, asked));
        ASSERT_EQ(QuarnTest::readReplies(raw, 1).size(), 1);
        ASSERT_TRUE(QuarnTest::sendAll(raw, each.second));
        bool closed = false;
        QList<Reply> const refused = QuarnTest::readReplies(raw, 2, &closed);
        ASSERT_EQ(refused.size(), 1);
        EXPECT_EQ(refused[0].clauseValue(LuceneComm::eClauseStatus, 0), QStringLiteral("FA"));
        EXPECT_TRUE(closed);
    }
    for (QByteArray const& bad : {QByteArray(31, 'a'), QByteArray(129, 'a'), QByteArray(64, 'A'),
                                  QByteArray(64, 'g')}) {
        SCOPED_TRACE(bad.toStdString());
        Outcome const outcome = probe(muiPort, "TK(Seq(\"1\"),Fd(\"Challenge\",\"" + bad + "\"));");
        ASSERT_EQ(outcome.replies.size(), 1);
        EXPECT_EQ(outcome.replies[0].clauseValue(LuceneComm::eClauseStatus, 0), QStringLiteral("FA"));
        EXPECT_TRUE(outcome.closed);
    }
    EXPECT_TRUE(serverRuns());
}
