// A local user who is not root, against a hub program run as root: what that
// user can do to the hub's trace files, trace directory and shared-memory
// names. The user is the test itself, dropped to uid 65534 in a child
// process; the hub serves the test's own attached contexts throughout.

#include "hubroutingscenario.h"
#include "hubtesthome.h"

#include "hub/hubrouterconnection.h"
#include "hub/hubrouterselect.h"

#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "platform/semaphoreapi.h"
#include "test/support/freeport.h"
#include "test/support/localuser.h"
#include "test/support/processtree.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

using localuser::asNobody;
using localuser::NOBODY;
using localuser::statusOf;

constexpr int WAIT_MS = 30000;
QString const PASSWORD = QStringLiteral("S3cr3t-Share-Pw-61");
char const SQUATTER_MARK[] = "nobody";

std::vector<std::string> localNames(QStringList const& paths)
{
    std::vector<std::string> names;
    for (QString const& path : paths)
        names.push_back(QFile::encodeName(path).toStdString());
    return names;
}

QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below directory, links included, as paths.
QStringList filesUnder(QString const& directory)
{
    QStringList files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

unsigned freePort()
{
    return freeListenPort();
}

// Waits until something listens on the loopback port, while alive says the
// program that should listen still runs.
bool waitForPort(unsigned port, std::function<bool()> const& alive)
{
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired() && alive()) {
        Quarn::TCPSocketData probe(QStringLiteral("HubLocalUserProbe"), Quarn::NetAddress(QHostAddress::LocalHost, port));
        if (probe.complete(1000))
            return true;
        ::usleep(20000);
    }
    return false;
}

// The shared objects named after process `pid` that this user made: another
// user may make names of the same form (a run of the squatting test at once
// takes the names of the next hundred process ids), and no sweep of this
// user's takes those.
QStringList ownObjectsOfProcess(unsigned pid)
{
    QStringList own;
    for (QString const& name : Quarn::Platform::sharedObjectsOfProcess(pid)) {
        if (statusOf(QStringLiteral("/dev/shm/") + name).muiOwner == ::geteuid())
            own << name;
    }
    return own;
}

// The file-creation mask of a running process.
QString umaskOf(unsigned pid)
{
    for (QByteArray const& line : contentOf(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("Umask:"))
            return QString::fromLatin1(line.mid(6).trimmed());
    }
    return QString();
}

// Descriptors a process holds open.
int descriptorsOf(unsigned pid)
{
    QDir const descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    return static_cast<int>(descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// Processor time (user and system, milliseconds) a process has used.
long long processorMsOf(unsigned pid)
{
    QByteArray const stat = contentOf(QStringLiteral("/proc/%1/stat").arg(pid));
    QList<QByteArray> const fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The connections that wait in the queue of the socket listening on the
// loopback port; -1 when the system's table has none.
int acceptQueueOf(unsigned port)
{
    QByteArray const local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (QByteArray const& line : contentOf(QStringLiteral("/proc/net/tcp")).split('\n')) {
        QList<QByteArray> const fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields[1] == local && fields[3] == "0A")
            return fields[4].mid(fields[4].indexOf(':') + 1).toInt(nullptr, 16);
    }
    return -1;
}

// Connections to a loopback port made by processes of user 65534, each
// holding its share open until released; none of them sends a byte.
class Flood {
public:
    static constexpr int PER_PROCESS = 5000;

    // With established, each process waits until its connections are
    // established (or refused) before it counts them as started.
    Flood(unsigned port, int connections, bool established = false) : muiPort(port), mbEstablished(established)
    {
        for (int made = 0; made < connections; made += PER_PROCESS)
            start(std::min(PER_PROCESS, connections - made));
    }
    ~Flood() { release(); }

    // Waits until every process has started all its connections; the number
    // started.
    int started()
    {
        int total = 0;
        for (Member& member : mtMembers) {
            int count = 0;
            if (::read(member.miReady, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
                total += count;
        }
        return total;
    }

    // Closes every connection and collects the processes.
    void release()
    {
        for (Member& member : mtMembers) {
            // A word, not the end of the pipe: the members made later hold
            // its writing end too.
            char const word = 'x';
            (void)!::write(member.miRelease, &word, 1);
            ::close(member.miRelease);
            ::close(member.miReady);
            int status = 0;
            ::waitpid(member.miPid, &status, 0);
        }
        mtMembers.clear();
    }

private:
    struct Member {
        pid_t miPid;
        int miReady;
        int miRelease;
    };

    void start(int connections)
    {
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(muiPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<pollfd> sockets(static_cast<std::size_t>(connections));
        bool const established = mbEstablished;
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
                ::_exit(100);
            int count = 0;
            for (; count < connections; ++count) {
                int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (socket < 0)
                    break;
                if (::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 &&
                    errno != EINPROGRESS) {
                    ::close(socket);
                    break;
                }
                sockets[static_cast<std::size_t>(count)] = pollfd{socket, POLLOUT, 0};
            }
            for (int waits = 0; established && waits < 300; ++waits) {
                int done = 0;
                for (int i = 0; i < count; ++i) {
                    if (sockets[static_cast<std::size_t>(i)].revents != 0) {
                        sockets[static_cast<std::size_t>(i)].events = 0;
                        ++done;
                    }
                }
                if (done == count)
                    break;
                ::poll(sockets.data(), static_cast<nfds_t>(count), 100);
            }
            (void)!::write(ready[1], &count, sizeof count);
            char byte = 0;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        mtMembers.push_back(Member{child, ready[0], release[1]});
    }

    unsigned muiPort;
    bool mbEstablished;
    std::vector<Member> mtMembers;
};

// A hub home whose way is open to every reader, so that only the suite's own
// protection keeps the user out, and a hub program run on it as root.
class HubLocalUserTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the hub must run as root and the test must become another user";
        HubHomeTest::SetUp();
        for (QString const& path : {mDir.path(), mHome, mHome + QStringLiteral("/db"), Quarn::FixedPath::config()})
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0) << path.toStdString();
        writeHomeConfig(Quarn::FixedPath::config());
        muiPort = freePort();
        ASSERT_NE(muiPort, 0u);
        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiPort));
        moEnvironment.remove(QStringLiteral("QUARN_TRACE"));
        Quarn::MsgHandlerAttached::setHubPort(muiPort);
    }

    void TearDown() override
    {
        if (mHub.state() != QProcess::NotRunning) {
            mHub.kill();
            mHub.waitForFinished(WAIT_MS);
        }
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        HubHomeTest::TearDown();
    }

    // A profile that traces everything at debug level and a network port of
    // the hub's own.
    void writeHomeConfig(QString const& config)
    {
        ASSERT_TRUE(QDir().mkpath(config));
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), QStringLiteral("local@0061"), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        profile.set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceDebug"), XmlList::eSetModify);
        XmlList hub = emptyList();
        hub.set(QStringLiteral("Port Id"), freePort(), XmlList::eSetModify);
        for (auto const& [name, list] : {std::pair{QStringLiteral("profile.cfg"), profile},
                                         std::pair{QStringLiteral("hub.cfg"), hub}}) {
            QFile file(config + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(list.toBinary());
        }
    }

    void startHub()
    {
        mHub.setProcessEnvironment(moEnvironment);
        mHub.setProcessChannelMode(QProcess::ForwardedChannels);
        mHub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
        ASSERT_TRUE(mHub.waitForStarted(WAIT_MS));
        ASSERT_TRUE(waitForPort(muiPort, [this] { return mHub.state() == QProcess::Running; }));
        // The hub listens a little before its manager takes attaches: a
        // probe context attaches once it does.
        QDeadlineTimer const deadline(WAIT_MS);
        bool attached = false;
        while (!attached && !deadline.hasExpired() && mHub.state() == QProcess::Running) {
            Context const probe(Context::eContextAttached, Context::eDoNotWaitAtStartOfDay,
                                QStringLiteral("Hub Test Probe"), QStringLiteral("Probe"), HubRoutingScenario::GROUP);
            attached = static_cast<bool>(probe);
            if (!attached)
                ::usleep(50000);
        }
        ASSERT_TRUE(attached) << "no context could attach to the hub";
    }

    void stopHub()
    {
        mHub.terminate();
        ASSERT_TRUE(mHub.waitForFinished(WAIT_MS));
        EXPECT_EQ(mHub.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(mHub.exitCode(), 0);
    }

    // The secrets of the running hub: the password a request carries, the
    // hub's secret and the suite key.
    static QList<QByteArray> secrets()
    {
        QList<QByteArray> all{PASSWORD.toUtf8(), contentOf(Quarn::MsgHandlerAttached::secretPath()).trimmed(),
                              contentOf(Quarn::FixedPath::config() + QStringLiteral("/suitekey")).trimmed()};
        all.removeAll(QByteArray());
        EXPECT_EQ(all.size(), 3);
        return all;
    }

    // No trace or dump file of the home holds one of the secrets.
    static void expectNoSecretInTraces(QList<QByteArray> const& secrets)
    {
        QStringList const files = filesUnder(Quarn::FixedPath::trace()) +
                                  filesUnder(Quarn::FixedPath::runtime() + QStringLiteral("/dump"));
        EXPECT_FALSE(files.isEmpty());
        for (QString const& file : files) {
            QByteArray const content = contentOf(file);
            for (QByteArray const& secret : secrets)
                EXPECT_FALSE(content.contains(secret)) << file.toStdString() << " holds " << secret.constData();
        }
    }

    QProcess mHub;
    QProcessEnvironment moEnvironment;
    unsigned muiPort = 0;
};

} // namespace

// A request body with a password, traced by the hub at debug level, shows the
// password's length only; the trace files and the hub's secret are closed
// to the user.
TEST_F(HubLocalUserTest, TracesHoldNoBodyTextAndAreClosedToOtherUsers)
{
    startHub();
    std::atomic<bool> ran{false};
    HubRoutingScenario::attached(
        QStringLiteral("Creator"),
        [] {
            Msg request(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrCreateProcessRequest"), XmlList());
            request.set(QStringLiteral("Program"), QStringLiteral("NoSuchProgram"), XmlList::eSetModify);
            request.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
            request.set(QStringLiteral("Instance"), 61u, XmlList::eSetModify);
            ASSERT_TRUE(request.send(true));
            for (;;) {
                Msg const reply = HubRoutingScenario::receive();
                ASSERT_TRUE(reply.isValid());
                if (reply.name() == QStringLiteral("HubMgrCreateProcessReply")) {
                    EXPECT_EQ(reply.get(QStringLiteral("Instance"), 0u), 61u);
                    return;
                }
            }
        },
        &ran, 0).join();
    ASSERT_TRUE(ran.load());

    // The request was traced, in its trace form.
    QString const traces = Quarn::FixedPath::trace();
    QStringList const files = filesUnder(traces);
    bool traced = false;
    for (QString const& file : files)
        traced = traced || contentOf(file).contains("Password=(18 characters)");
    EXPECT_TRUE(traced);
    QList<QByteArray> const hidden = secrets();
    expectNoSecretInTraces(hidden);

    // What the hub made is its own and closed to others.
    unsigned const pid = static_cast<unsigned>(mHub.processId());
    EXPECT_EQ(umaskOf(pid), QStringLiteral("0027"));
    for (QString const& directory : {Quarn::FixedPath::runtime(), traces}) {
        EXPECT_EQ(statusOf(directory).muiOwner, 0u) << directory.toStdString();
        EXPECT_EQ(statusOf(directory).muiMode, 0750u) << directory.toStdString();
    }
    for (QString const& file : files) {
        EXPECT_EQ(statusOf(file).muiOwner, 0u) << file.toStdString();
        EXPECT_EQ(statusOf(file).muiMode, 0640u) << file.toStdString();
    }

    // The user reads none of it.
    QStringList targets = files;
    targets << Quarn::MsgHandlerAttached::secretPath() << Quarn::FixedPath::config() + QStringLiteral("/suitekey");
    std::vector<std::string> const paths = localNames(targets);
    std::string const directory = QFile::encodeName(traces).toStdString();
    int const opened = asNobody([&paths, &directory] {
        int count = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY) >= 0 ? 1 : 0;
        for (std::string const& path : paths)
            count += ::open(path.c_str(), O_RDONLY) >= 0 ? 1 : 0;
        return count;
    });
    EXPECT_EQ(opened, 0);

    HubRoutingScenario::exchange(0);
    stopHub();
    expectNoSecretInTraces(hidden);
}

// The user makes the trace directory under a world-writable sticky parent
// first, with links named like the hub's coming trace files: a hub told to
// trace there refuses to start and writes through no link, and the hub
// already running keeps serving.
TEST_F(HubLocalUserTest, TraceDirectoryPlantedByTheUserIsRefused)
{
    startHub();
    QList<QByteArray> const hidden = secrets();
    QString const shared = mDir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QString const victim = mDir.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    QString const planted = shared + QStringLiteral("/trace");

    // The hub's threads name their trace files after themselves and the
    // second they start in.
    QStringList links;
    QDateTime const now = QDateTime::currentDateTime();
    for (char const* thread : {"hubmanager", "hubrouter", "hubmultiplexer", "hubdatachannel", "hubrouterselect",
                               "hubmpxselect", "hubos", "hublogger"}) {
        for (int second = 0; second < 120; ++second)
            links << planted + QLatin1Char('/') + QLatin1String(thread) +
                         now.addSecs(second).toString(QStringLiteral("yyMMddhhmmss")) + QStringLiteral(".tra");
    }
    std::vector<std::string> const linkNames = localNames(links);
    std::string const plantedName = QFile::encodeName(planted).toStdString();
    std::string const victimName = QFile::encodeName(victim).toStdString();
    ASSERT_EQ(asNobody([&] {
                  if (::mkdir(plantedName.c_str(), 0777) != 0 || ::chmod(plantedName.c_str(), 0777) != 0)
                      return 1;
                  for (std::string const& link : linkNames) {
                      if (::symlink(victimName.c_str(), link.c_str()) != 0)
                          return 2;
                  }
                  return 0;
              }),
              0);
    QStringList const before = filesUnder(shared);

    QString const home = mDir.filePath(QStringLiteral("second"));
    writeHomeConfig(home + QStringLiteral("/db/config"));
    QProcessEnvironment environment = moEnvironment;
    environment.insert(QStringLiteral("QUARN_HOME"), home);
    environment.insert(QStringLiteral("QUARN_TRACE"), planted);
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(freePort()));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::SeparateChannels);
    second.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
    ASSERT_TRUE(second.waitForFinished(WAIT_MS));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    QString const said = QString::fromLocal8Bit(second.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("Refusing the trace directory %1: %1 belongs to user 65534\n").arg(planted)))
        << said.toStdString();

    EXPECT_EQ(contentOf(victim), QByteArray("precious"));
    EXPECT_EQ(statusOf(victim).muiMode, 0644u);
    EXPECT_EQ(filesUnder(shared), before);
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/runtime/hubsecret")));

    HubRoutingScenario::exchange(0);
    stopHub();
    expectNoSecretInTraces(hidden);
}

// The user takes the shared-memory names the hub would once have used (its
// process id and counters 0 to 3) for the hub's process id and the next 100
// before the hub starts: the hub still comes up and serves, and never opens
// the user's segments.
TEST_F(HubLocalUserTest, SharedMemoryNamesTakenBeforehandDoNotStopTheHub)
{
    // The hub is started by a child that waits for the word to exec it, so
    // that its process id is known before it runs.
    std::string const program = QUARN_HUB_PROGRAM;
    std::vector<std::string> environment;
    for (QString const& entry : moEnvironment.toStringList())
        environment.push_back(entry.toLocal8Bit().toStdString());
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    std::string programArgument = program;
    char* arguments[] = {programArgument.data(), nullptr};
    // Other runs of this test at once squat names of their own hub's process
    // id and the next 100, which may hold this hub's own four: then this run
    // starts another child, whose process id is free of them. Each run makes
    // and later removes only the names it made itself.
    int gate[2] = {-1, -1};
    pid_t hub = -1;
    QStringList squatted;
    // Which names this run made, written by the user's child process.
    std::size_t const mineSize = 101 * 4;
    void* const shared = ::mmap(nullptr, mineSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    char* const mine = static_cast<char*>(shared);
    int made = 1;
    for (int attempt = 0; attempt < 20 && made != 0; ++attempt) {
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        hub = ::fork();
        ASSERT_GE(hub, 0);
        if (hub == 0) {
            char word = 0;
            while (::read(gate[0], &word, 1) < 0 && errno == EINTR) {
            }
            ::execve(program.c_str(), arguments, environmentPointers.data());
            ::_exit(127);
        }
        ::close(gate[0]);
        squatted.clear();
        for (pid_t pid = hub; pid <= hub + 100; ++pid) {
            for (int counter = 0; counter < 4; ++counter)
                squatted << QStringLiteral("/Quarn_Shared_Memory_Buffer_for_%1_%2").arg(pid).arg(counter);
        }
        std::vector<std::string> const names = localNames(squatted);
        // 0: every name taken, the hub's own four by this run; 2: one of the
        // hub's own four was held already; 1: a failure.
        auto const squat = [&names, mine] {
            std::memset(mine, 0, mineSize);
            return asNobody([&names, mine] {
                for (std::size_t index = 0; index < names.size(); ++index) {
                    std::string const& name = names[index];
                    int const segment = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
                    if (segment < 0 && errno == EEXIST) {
                        if (index >= 4)
                            continue;
                        for (std::size_t earlier = 0; earlier < index; ++earlier)
                            ::shm_unlink(names[earlier].c_str());
                        return 2;
                    }
                    if (segment < 0)
                        return 1;
                    mine[index] = 1;
                    bool const written = ::ftruncate(segment, 4096) == 0 &&
                                         ::pwrite(segment, SQUATTER_MARK, sizeof SQUATTER_MARK, 0) ==
                                             static_cast<ssize_t>(sizeof SQUATTER_MARK);
                    ::close(segment);
                    if (!written)
                        return 1;
                }
                return 0;
            });
        };
        made = squat();
        // A run at once holding them lets them go when it ends; a name a
        // killed run left stays, and then the next child is tried.
        if (made == 2) {
            QDeadlineTimer const freed(WAIT_MS);
            auto const held = [&names] {
                for (std::size_t index = 0; index < 4; ++index) {
                    if (::access(("/dev/shm" + names[index]).c_str(), F_OK) == 0)
                        return true;
                }
                return false;
            };
            while (held() && !freed.hasExpired())
                ::usleep(20000);
            made = squat();
        }
        if (made != 0) {
            ::kill(hub, SIGKILL);
            ::waitpid(hub, nullptr, 0);
            ::close(gate[1]);
        }
    }
    int status = 0;
    auto const alive = [hub, &status] { return ::waitpid(hub, &status, WNOHANG) == 0; };
    EXPECT_EQ(made, 0);
    ASSERT_EQ(::write(gate[1], "x", 1), 1);
    ::close(gate[1]);

    bool const up = waitForPort(muiPort, alive);
    EXPECT_TRUE(up) << "the hub ended with status " << status;
    if (up) {
        HubRoutingScenario::exchange(0);
        // The hub's own segments carry a random part after the counter.
        QRegularExpression const random(
            QStringLiteral("^Quarn_Shared_Memory_Buffer_for_%1_\\d+_[0-9a-f]{16}$").arg(hub));
        bool own = false;
        for (QString const& name : Quarn::Platform::sharedObjectsOfProcess(static_cast<unsigned>(hub)))
            own = own || random.match(name).hasMatch();
        EXPECT_TRUE(own);
        ::kill(hub, SIGTERM);
        QDeadlineTimer const deadline(WAIT_MS);
        while (alive() && !deadline.hasExpired())
            ::usleep(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else if (alive()) {
        ::kill(hub, SIGKILL);
        ::waitpid(hub, &status, 0);
    }

    // The user's segments of the hub's process id are as the user left them,
    // also once a sweep for ended processes' leftovers (any hub's start) ran.
    Quarn::Platform::sweepSegmentsOfEndedProcesses();
    for (int counter = 0; counter < 4; ++counter) {
        QByteArray const name = QFile::encodeName(squatted[counter]);
        int const segment = ::shm_open(name.constData(), O_RDONLY, 0);
        ASSERT_GE(segment, 0) << name.constData();
        struct stat size {};
        char mark[sizeof SQUATTER_MARK] = {};
        EXPECT_EQ(::fstat(segment, &size), 0);
        EXPECT_EQ(size.st_size, 4096);
        EXPECT_EQ(size.st_uid, NOBODY);
        EXPECT_EQ(::pread(segment, mark, sizeof mark, 0), static_cast<ssize_t>(sizeof mark));
        EXPECT_STREQ(mark, SQUATTER_MARK);
        ::close(segment);
    }
    for (qsizetype index = 0; index < squatted.size(); ++index) {
        QString const& name = squatted[index];
        if (mine[index] == 0)
            continue;
        QByteArray const encoded = QFile::encodeName(name);
        struct stat owner {};
        if (::stat(("/dev/shm" + encoded).constData(), &owner) == 0 && owner.st_uid == NOBODY &&
            contentOf(QStringLiteral("/dev/shm") + name).startsWith(SQUATTER_MARK))
            ::shm_unlink(encoded.constData());
    }
    ::munmap(shared, mineSize);
}

// Segments and semaphores that a hub killed outright leaves behind, random
// parts and all, are removed when the next hub starts.
TEST_F(HubLocalUserTest, NextHubSweepsWhatAKilledHubLeft)
{
    startHub();
    HubRoutingScenario::exchange(0);
    unsigned const killed = static_cast<unsigned>(mHub.processId());
    QStringList const left = ownObjectsOfProcess(killed);
    EXPECT_FALSE(left.isEmpty());
    // Any hub that starts on this machine meanwhile sweeps the objects of
    // ended processes too. The killed hub is left unreaped while its
    // leftovers are counted: no sweep takes the objects of a process that
    // is still there.
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    siginfo_t end {};
    int waited = 0;
    do
        waited = ::waitid(P_PID, static_cast<id_t>(killed), &end, WEXITED | WNOWAIT);
    while (waited != 0 && errno == EINTR);
    ASSERT_EQ(waited, 0) << std::strerror(errno);
    ASSERT_EQ(processtree::stateOf(killed), 'Z');
    EXPECT_EQ(ownObjectsOfProcess(killed), left);
    ASSERT_TRUE(mHub.waitForFinished(WAIT_MS));

    startHub();
    EXPECT_EQ(ownObjectsOfProcess(killed), QStringList());
    HubRoutingScenario::exchange(0);
    stopHub();
}

// A user holds 20,000 connections to the hub's local port, none of which
// attaches, while the hub may hold only a few more descriptors than it needs:
// its listener rests instead of disabling itself or spinning, and once the
// connections are let go a tool attaches at once. With the hub's usual room
// the user's links beyond the cap are closed at their accept, a tool attaches
// while the rest are held, and those are closed once their time to attach
// has passed.
TEST_F(HubLocalUserTest, AFloodOfLinksThatNeverAttachLeavesTheLocalPortToTheSuite)
{
    startHub();
    unsigned const hub = static_cast<unsigned>(mHub.processId());
    auto const adminsystem = [this] {
        QProcess tool;
        tool.setProcessEnvironment(moEnvironment);
        QElapsedTimer clock;
        clock.start();
        tool.start(QStringLiteral(QUARN_ADMINSYSTEM), {QStringLiteral("-l")});
        bool const ended = tool.waitForFinished(WAIT_MS);
        EXPECT_TRUE(ended && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
            << tool.readAllStandardError().toStdString();
        if (!ended)
            tool.kill();
        return clock.elapsed();
    };
    long long const unflooded = adminsystem();
    // On a loaded machine one tool's start can take a second longer by
    // itself; a hub that does not serve the port fails every try.
    auto const quickest = [&] {
        long long best = adminsystem();
        for (int tries = 1; tries < 3 && best >= unflooded + 1000; ++tries)
            best = std::min(best, adminsystem());
        return best;
    };
    int const base = descriptorsOf(hub);
    rlimit usual {};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(hub), RLIMIT_NOFILE, nullptr, &usual), 0);
    rlimit tight = usual;
    tight.rlim_cur = static_cast<rlim_t>(base + 64);
    ASSERT_EQ(::prlimit(static_cast<pid_t>(hub), RLIMIT_NOFILE, &tight, nullptr), 0);
    {
        Flood flood(muiPort, 20000);
        EXPECT_EQ(flood.started(), 20000);
        ::sleep(2);
        flood.release();
    }
    // The hub lets the links go and takes what waits in its queue (a
    // connection that met the full queue is tried again by the system only
    // after a second).
    QDeadlineTimer const freed(WAIT_MS);
    while (!freed.hasExpired() && (descriptorsOf(hub) > base + 16 || acceptQueueOf(muiPort) != 0))
        ::usleep(50000);
    EXPECT_LT(quickest(), unflooded + 1000);
    long long const before = processorMsOf(hub);
    ::sleep(1);
    EXPECT_LT(processorMsOf(hub) - before, 500) << "the hub spins";
    ASSERT_EQ(::prlimit(static_cast<pid_t>(hub), RLIMIT_NOFILE, &usual, nullptr), 0);

    {
        QElapsedTimer flooding;
        flooding.start();
        Flood flood(muiPort, 4000, true);
        EXPECT_EQ(flood.started(), 4000);
        int const held = descriptorsOf(hub);
        // Those it took first are still within their time to attach when
        // the flood was quick.
        if (flooding.elapsed() < static_cast<qint64>(HubRouterConnection::ATTACH_MS) / 2)
            EXPECT_GE(held, base + static_cast<int>(HubRouterSelect::UNATTACHED_PER_USER) / 2);
        // Held to the cap: beside the flood's links the hub's own
        // descriptors (the tool's link that quickest() times, trace and log
        // files) vary by a few, more under load.
        EXPECT_LE(held, base + static_cast<int>(HubRouterSelect::UNATTACHED_PER_USER) + 32);
        EXPECT_LT(quickest(), unflooded + 1000);
        // Those the hub took are closed once their time to attach is over.
        QDeadlineTimer const deadline(static_cast<qint64>(HubRouterConnection::ATTACH_MS) + WAIT_MS);
        while (!deadline.hasExpired() && descriptorsOf(hub) > base + 16)
            ::usleep(100000);
        EXPECT_LE(descriptorsOf(hub), base + 16);
        EXPECT_LT(quickest(), unflooded + 1000);
    }
    HubRoutingScenario::exchange(0);
    stopHub();
}
