// The whole protection chain at work, beside `restic backup` and
// `borg create -e none` of the same tree on the same disk in the same run.
//
// The one-node suite starts with the run script on a fresh home, its demo
// tree mounted by the capture daemon and its default policy in force: the
// capture daemon journals what is written, the distributor carries it and the
// repository applies it to its store. A generated tree (sizes from empty to
// 100 MB, a tenth of the files copies of others, half of them text, hard
// links and symbolic links) is copied with `cp -a` into the protected tree;
// the time runs from the copy's start to the moment the repository's store
// holds the last name written (the copy's last step writes one more file,
// and the distributor delivers in order). Then a change to one file in a
// hundred (rewrites, appends, renames, deletes), spread over the tree, is
// made and timed the same way, beside the peers' second backup of the tree
// changed alike.
//
// Figures: MB/s and seconds of each first run, seconds of each second run,
// the ratios, and the sizes: the tree's bytes, the store's files (allocated:
// their disk blocks; used: what its stream store uses plus the blocks of its
// other files) and the peers' repositories. Last, the floor under the first
// copy: the same `cp -a` into a plain directory of the same disk and through
// a bare capture mount (the daemon with no rules: nothing matched, nothing
// journaled), each beside the copy into the protected folder and restic.
//
// protect_bench [--size MB] [--directory DIR] [--build DIR] [--profile DIR]
//   --size       megabytes of tree (64 unless given)
//   --directory  where the home, the tree and the peers' repositories go (the
//                system's temporary directory unless given)
//   --build      the build whose programs the suite runs (this one)
//   --profile    records each program of the suite with `perf record` during
//                the first copy and the change, into DIR

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "replication/repository/benchmarks/benchtools.h"
#include "test/support/hubnode.h"

#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;

char const USAGE[] =
    "Usage: protect_bench [--size MB] [--directory DIR] [--build DIR] [--profile DIR]\n";

int const SUITE_WAIT_MS = 420000;
// Each rise of the store's count of names gives the wait this much more.
int const STORE_WAIT_MS = 300000;

double mb(unsigned long long bytes)
{
    return static_cast<double>(bytes) / 1e6;
}

double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : 0;
}

void say(char const* format, QByteArray const& text)
{
    std::printf(format, text.constData());
    std::fflush(stdout);
}

// ---- The tree ---------------------------------------------------------------

using BenchTools::makeTreeDirectories;
using BenchTools::nextRandom;
using BenchTools::randomBytes;
using BenchTools::textBytes;
using BenchTools::RunS;
using BenchTools::runProgram;

QByteArray content(std::uint32_t seed, int size)
{
    return (seed & 1) != 0 ? textBytes(seed, size) : randomBytes(seed, size);
}

bool writeFile(QString const& path, QByteArray const& bytes, QIODevice::OpenMode mode = QIODevice::Truncate)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | mode) && file.write(bytes) == bytes.size();
}

struct TreeS {
    QStringList mtFiles;
    int miLinks = 0;
    unsigned long long mulBytes = 0;
};

// Makes the tree under `root` until its files hold `total` bytes.
std::optional<TreeS> makeTree(QString const& root, unsigned long long total)
{
    QStringList const directories = makeTreeDirectories(root);
    if (directories.isEmpty())
        return std::nullopt;
    TreeS tree;
    std::uint32_t state = 12345;
    // The largest file is 100 MB, and never more than a quarter of the tree.
    int const largest = static_cast<int>(std::min<unsigned long long>(100000000ull, total / 4));
    int index = 0;
    while (tree.mulBytes < total) {
        QString const path = QStringLiteral("%1/file%2")
                                 .arg(directories[index % directories.size()])
                                 .arg(index, 6, 10, QLatin1Char('0'));
        ++index;
        std::uint32_t const pick = nextRandom(state) >> 8;
        unsigned const kind = (pick >> 2) % 1000;
        if (!tree.mtFiles.isEmpty() && kind < 100) {
            // A copy of an earlier file.
            QString const original = tree.mtFiles[static_cast<int>((pick >> 12) % tree.mtFiles.size())];
            if (!QFile::copy(original, path))
                return std::nullopt;
            tree.mulBytes += static_cast<unsigned long long>(QFileInfo(original).size());
        } else if (!tree.mtFiles.isEmpty() && kind < 115) {
            // A hard link or a symbolic link to an earlier file.
            QString const original = tree.mtFiles[static_cast<int>((pick >> 12) % tree.mtFiles.size())];
            QByteArray const from = QFile::encodeName(original);
            QByteArray const relative = QFile::encodeName(QFileInfo(path).dir().relativeFilePath(original));
            QByteArray const to = QFile::encodeName(path);
            if ((kind < 108 ? ::link(from.constData(), to.constData()) : ::symlink(relative.constData(), to.constData())) !=
                0)
                return std::nullopt;
            ++tree.miLinks;
            continue;
        } else {
            int const size = kind < 130   ? 0
                             : kind < 700 ? static_cast<int>(pick % 16384)
                             : kind < 970 ? 16384 + static_cast<int>(pick % (1024 * 1024))
                             : kind < 997 ? 1024 * 1024 + static_cast<int>(pick % (8 * 1024 * 1024))
                                          : std::max(1, largest);
            if (!writeFile(path, content(pick, std::min(size, std::max(largest, 16384)))))
                return std::nullopt;
            tree.mulBytes += static_cast<unsigned long long>(QFileInfo(path).size());
        }
        tree.mtFiles.append(path);
    }
    return tree;
}

// The change of one file in a hundred, spread over the tree and made alike
// under `root` (the tree's own files named under `original`): deletes, then
// rewrites, appends and renames, then as many new files as were deleted and
// one more. The count of names falls and then rises above any count it had
// before only with the last new file. The bytes written.
unsigned long long changeTree(TreeS const& tree, QString const& original, QString const& root)
{
    unsigned long long written = 0;
    int const step = 100;
    int deleted = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (int i = pass * (step / 4); i < tree.mtFiles.size(); i += step) {
            QString const path = root + tree.mtFiles[i].mid(original.size());
            if (pass == 0) {
                deleted += QFile::remove(path) ? 1 : 0;
            } else if (pass == 1) {
                QByteArray const bytes = content(static_cast<std::uint32_t>(i) * 7919u,
                                                 static_cast<int>(std::min<qint64>(QFileInfo(path).size(), 1 << 20)));
                writeFile(path, bytes);
                written += static_cast<unsigned long long>(bytes.size());
            } else if (pass == 2) {
                QByteArray const bytes = textBytes(static_cast<std::uint32_t>(i), 4096);
                writeFile(path, bytes, QIODevice::Append);
                written += static_cast<unsigned long long>(bytes.size());
            } else {
                QFile::rename(path, path + QStringLiteral(".moved"));
            }
        }
    }
    for (int i = 0; i <= deleted; ++i) {
        QByteArray const bytes = content(static_cast<std::uint32_t>(i) * 104729u, 8192);
        writeFile(QStringLiteral("%1/new%2").arg(root).arg(i), bytes);
        written += static_cast<unsigned long long>(bytes.size());
    }
    return written;
}

// ---- Sizes ------------------------------------------------------------------

struct SizeS {
    unsigned long long mulAllocated = 0;
    unsigned long long mulApparent = 0;
    int miNames = 0;
};

SizeS sizeOf(QString const& directory, QString const& leaveOut = QString())
{
    SizeS size;
    QDirIterator files(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QString const path = files.next();
        if (!leaveOut.isEmpty() && path.startsWith(leaveOut))
            continue;
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        ++size.miNames;
        size.mulAllocated += static_cast<unsigned long long>(status.st_blocks) * 512;
        size.mulApparent += static_cast<unsigned long long>(status.st_size);
    }
    return size;
}

// ---- Peers ------------------------------------------------------------------

struct PeerS {
    char const* mpcName = "";
    QString msProgram;
    QString msRepository;
    QProcessEnvironment moEnvironment;
    QStringList mtInit;
    std::function<QStringList(int)> mfBackup;
    RunS moFirst;
    RunS moSecond;
    SizeS moAfterFirst;
    SizeS moAfterSecond;
    bool ok() const { return !msProgram.isEmpty() && moFirst.mbOk && moSecond.mbOk; }
};

PeerS restic(QString const& top, QString const& tree)
{
    PeerS peer;
    peer.mpcName = "restic";
    peer.msProgram = QStandardPaths::findExecutable(QStringLiteral("restic"));
    peer.msRepository = top + QStringLiteral("/restic");
    peer.moEnvironment = QProcessEnvironment::systemEnvironment();
    peer.moEnvironment.insert(QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("bench"));
    peer.moEnvironment.insert(QStringLiteral("RESTIC_CACHE_DIR"), top + QStringLiteral("/restic-cache"));
    QStringList const common{QStringLiteral("--repo"), peer.msRepository, QStringLiteral("--quiet")};
    peer.mtInit = common + QStringList{QStringLiteral("init")};
    QString const name = QFileInfo(tree).fileName();
    peer.mfBackup = [common, name](int) { return common + QStringList{QStringLiteral("backup"), name}; };
    return peer;
}

PeerS borg(QString const& top, QString const& tree)
{
    PeerS peer;
    peer.mpcName = "borg";
    peer.msProgram = QStandardPaths::findExecutable(QStringLiteral("borg"));
    peer.msRepository = top + QStringLiteral("/borg");
    peer.moEnvironment = QProcessEnvironment::systemEnvironment();
    peer.moEnvironment.insert(QStringLiteral("BORG_BASE_DIR"), top + QStringLiteral("/borg-base"));
    peer.moEnvironment.insert(QStringLiteral("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK"), QStringLiteral("yes"));
    peer.moEnvironment.insert(QStringLiteral("BORG_RELOCATED_REPO_ACCESS_IS_OK"), QStringLiteral("yes"));
    peer.mtInit = QStringList{QStringLiteral("init"), QStringLiteral("--encryption=none"), peer.msRepository};
    QString const repository = peer.msRepository;
    QString const name = QFileInfo(tree).fileName();
    peer.mfBackup = [repository, name](int run) {
        return QStringList{QStringLiteral("create"), repository + QStringLiteral("::run%1").arg(run), name};
    };
    return peer;
}

// ---- The suite --------------------------------------------------------------

// The suite the run script starts on a home of its own, and its capture
// daemon, stopped when this goes.
class Suite {
public:
    Suite(QString const& top, QString const& build) : msTop(top), msBuild(build) {}
    ~Suite() { stop(); }

    QString home() const { return msTop + QStringLiteral("/home"); }
    QString demo() const { return home() + QStringLiteral("/demo"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), msTop + QStringLiteral("/registry.cfg"));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiHubPort));
        return environment;
    }

    bool start()
    {
        muiHubPort = HubNode::freePort();
        if (!writeConfigs())
            return false;
        QProcessEnvironment environment = this->environment();
        environment.insert(QStringLiteral("QUARN_CLOUD_PORT"), QStringLiteral("0"));
        environment.insert(QStringLiteral("QUARN_RUN_BUILD"), msBuild);
        environment.insert(QStringLiteral("QUARN_RUN_PREBUILT"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QUARN_RUN_WAIT"), QStringLiteral("300"));
        mScript.setProcessEnvironment(environment);
        mScript.setProcessChannelMode(QProcess::MergedChannels);
        mScript.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGQUIT, SIG_DFL);
        });
        mScript.start(QStringLiteral("bash"), {QStringLiteral(QUARN_SOURCE_DIR "/scripts/run")});
        if (!mScript.waitForStarted(30000))
            return false;
        QString const up = waitForLine(QRegularExpression(QStringLiteral("^Quarn is")));
        if (!up.startsWith(QStringLiteral("Quarn is up; running: ")))
            return fail("The suite did not come up");
        QRegularExpressionMatchIterator services =
            QRegularExpression(QStringLiteral("(\\w+) \\(pid (\\d+)\\)")).globalMatch(up);
        while (services.hasNext()) {
            QRegularExpressionMatch const service = services.next();
            mtServices.append({service.captured(1), service.captured(2)});
        }
        QByteArray capture;
        QFile pid(home() + QStringLiteral("/runtime/quarncapture.pid"));
        if (pid.open(QIODevice::ReadOnly))
            mtServices.append({QStringLiteral("CaptureDaemon"), QString::fromLatin1(pid.readAll().trimmed())});
        QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
        if (!applied.startsWith(QStringLiteral("Policy applied: ")))
            return fail("The default policy was not applied");
        return true;
    }

    // The services that run, as name and process id.
    QList<QPair<QString, QString>> const& services() const { return mtServices; }

    // Waits until the store holds `names` names; false when its count stops
    // rising for too long.
    bool waitForNames(int names)
    {
        QDeadlineTimer deadline(STORE_WAIT_MS);
        int highest = -1;
        while (!deadline.hasExpired()) {
            QString const statistics = this->statistics();
            QRegularExpressionMatch const count = COUNT_LINE.match(statistics);
            int const now = count.hasMatch() ? count.captured(1).toInt() : -1;
            if (now == names)
                return true;
            if (now > highest) {
                highest = now;
                deadline.setRemainingTime(STORE_WAIT_MS);
            }
            QThread::msleep(10);
        }
        std::fprintf(stderr, "The store did not reach %d names (%d)\n", names, highest);
        return false;
    }

    // The bytes the stream store uses, as the repository reports them.
    unsigned long long usedStreams()
    {
        QString const statistics = this->statistics();
        unsigned long long used = 0;
        QRegularExpressionMatchIterator lines = USED_LINE.globalMatch(statistics);
        while (lines.hasNext())
            used += lines.next().captured(1).toULongLong();
        return used;
    }

    void stop()
    {
        if (mScript.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
            if (!mScript.waitForFinished(180000)) {
                ::kill(-static_cast<pid_t>(mScript.processId()), SIGKILL);
                mScript.waitForFinished(30000);
            }
        }
        QString const pidFile = home() + QStringLiteral("/runtime/quarncapture.pid");
        QFile file(pidFile);
        if (!file.open(QIODevice::ReadOnly))
            return;
        pid_t const daemon = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
        file.close();
        QProcess capture;
        QProcessEnvironment environment = this->environment();
        environment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
        environment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), home() + QStringLiteral("/runtime"));
        capture.setProcessEnvironment(environment);
        capture.start(home() + QStringLiteral("/bin/capturefilter"), {QStringLiteral("stop")});
        if (!capture.waitForFinished(300000))
            capture.kill();
        capture.waitForFinished();
        // A daemon that the stop did not end is asked once more, by its
        // process id, and waited for: no tree stays mounted.
        if (daemon > 0 && ::kill(daemon, 0) == 0) {
            ::kill(daemon, SIGTERM);
            QDeadlineTimer const deadline(120000);
            while (::kill(daemon, 0) == 0 && !deadline.hasExpired())
                QThread::msleep(100);
            if (::kill(daemon, 0) == 0)
                std::fprintf(stderr, "The capture daemon (pid %d) did not stop\n", static_cast<int>(daemon));
        }
    }

private:
    static inline QRegularExpression const COUNT_LINE{QStringLiteral("^\\s*File Count\\s+(\\d+)$"),
                                                      QRegularExpression::MultilineOption};
    static inline QRegularExpression const USED_LINE{
        QStringLiteral("^\\s*(?:Used Stream Data|Used Indirect Data)\\s+(\\d+)$"), QRegularExpression::MultilineOption};

    bool fail(char const* what)
    {
        std::fprintf(stderr, "%s:\n%s\n", what, mtOutput.join(QLatin1Char('\n')).toLocal8Bit().constData());
        return false;
    }

    QString statistics() const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("-d")});
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return QString();
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    bool writeConfig(QString const& name, Quarn::XmlList const& list) const
    {
        QString const config = home() + QStringLiteral("/db/config");
        QFile file(config + QLatin1Char('/') + name);
        return QDir().mkpath(config) && file.open(QIODevice::WriteOnly) && file.write(list.toBinary()) >= 0;
    }

    // The hub's link port and the search servers' ports free, so that the
    // suite meets no other suite of this machine; the Java runtime and the
    // class path are those the run script would name.
    bool writeConfigs() const
    {
        Quarn::XmlList hub = HubNode::emptyList();
        hub.set(QStringLiteral("Port Id"), HubNode::freePort(), Quarn::XmlList::eSetModify);
        QString const java = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("java"))).canonicalFilePath();
        QString classpath = msBuild + QStringLiteral("/searchserver/searchserver.jar");
        for (char const* jar : {"lucene-core", "lucene-analyzers-common"}) {
            QStringList const found = QDir(QStringLiteral("/usr/share/java"))
                                          .entryList({QLatin1String(jar) + QStringLiteral("-8*.jar")}, QDir::Files,
                                                     QDir::Name);
            if (!found.isEmpty())
                classpath += QStringLiteral(":/usr/share/java/") + found.last();
        }
        auto const search = [&](QStringList const& ports) {
            Quarn::XmlList config = HubNode::emptyList();
            for (QString const& key : ports)
                config.set(key, HubNode::freePort(), Quarn::XmlList::eSetModify);
            config.set(QStringLiteral("JavaExecutable"), java, Quarn::XmlList::eSetModify);
            config.set(QStringLiteral("Classpath"), classpath, Quarn::XmlList::eSetModify);
            return config;
        };
        return writeConfig(QStringLiteral("hub.cfg"), hub) &&
               writeConfig(QStringLiteral("log.cfg"), search({QStringLiteral("Port")})) &&
               writeConfig(QStringLiteral("catalogstore.cfg"),
                           search({QStringLiteral("MultiPort"), QStringLiteral("SnapshotPort"),
                                   QStringLiteral("VersionPort"), QStringLiteral("FastRetentionPort"),
                                   QStringLiteral("SlowRetentionPort")}));
    }

    QString waitForLine(QRegularExpression const& pattern)
    {
        QDeadlineTimer const deadline(SUITE_WAIT_MS);
        while (!deadline.hasExpired()) {
            while (mScript.canReadLine()) {
                QString const line = QString::fromUtf8(mScript.readLine()).trimmed();
                mtOutput.append(line);
                if (pattern.match(line).hasMatch())
                    return line;
            }
            if (mScript.state() == QProcess::NotRunning)
                return QString();
            mScript.waitForReadyRead(1000);
        }
        return QString();
    }

    QString msTop;
    QString msBuild;
    unsigned muiHubPort = 0;
    QProcess mScript;
    QStringList mtOutput;
    QList<QPair<QString, QString>> mtServices;
};

// `perf record` of the suite's programs while it runs, into a file named
// after `phase`; nothing without a directory.
class Profile {
public:
    Profile(QString const& directory, char const* phase, Suite const& suite)
    {
        if (directory.isEmpty())
            return;
        QStringList pids;
        for (auto const& service : suite.services())
            pids.append(service.second);
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QStringLiteral("perf"),
                       {QStringLiteral("record"), QStringLiteral("-F"), QStringLiteral("499"), QStringLiteral("-g"),
                        QStringLiteral("-o"), QStringLiteral("%1/%2.data").arg(directory, QLatin1String(phase)),
                        QStringLiteral("-p"), pids.join(QLatin1Char(','))});
        mProcess.waitForStarted(30000);
        // perf says nothing once it records; give it the time to attach.
        QThread::msleep(500);
    }
    ~Profile()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(mProcess.processId()), SIGINT);
        mProcess.waitForFinished(120000);
    }

private:
    QProcess mProcess;
};

// ---- The run ----------------------------------------------------------------

struct OptionsS {
    unsigned long long mulMegabytes = 64;
    QString msDirectory = QDir::tempPath();
    QString msBuild = QStringLiteral(QUARN_BINARY_DIR);
    QString msProfile;
};

std::optional<OptionsS> parse(QStringList const& arguments)
{
    OptionsS options;
    for (int i = 1; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size())
            return std::nullopt;
        QString const& value = arguments[i + 1];
        if (arguments[i] == QStringLiteral("--size")) {
            bool ok = false;
            options.mulMegabytes = value.toULongLong(&ok);
            if (!ok || options.mulMegabytes == 0 || options.mulMegabytes > 100000)
                return std::nullopt;
        } else if (arguments[i] == QStringLiteral("--directory")) {
            options.msDirectory = value;
        } else if (arguments[i] == QStringLiteral("--build")) {
            options.msBuild = QDir(value).absolutePath();
        } else if (arguments[i] == QStringLiteral("--profile")) {
            options.msProfile = QDir(value).absolutePath();
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The store's size: allocated is the disk blocks of every file of the
// repository, used the stream store's used bytes plus the blocks of the
// other files.
struct StoreSizeS {
    unsigned long long mulAllocated = 0;
    unsigned long long mulUsed = 0;
};

StoreSizeS storeSize(Suite& suite)
{
    QString const repository = suite.home() + QStringLiteral("/repository");
    QString const streams = repository + QStringLiteral("/streams");
    StoreSizeS size;
    size.mulAllocated = sizeOf(repository).mulAllocated;
    size.mulUsed = suite.usedStreams() + sizeOf(repository, streams).mulAllocated;
    return size;
}

// Whether the mount holds the names the store was waited for: a count made
// before a phase that the phase did not meet would time the wrong thing.
bool namesAre(Suite& suite, int names)
{
    int const found = sizeOf(suite.demo()).miNames;
    if (found == names)
        return true;
    std::fprintf(stderr, "The protected folder holds %d names, not the %d counted\n", found, names);
    return false;
}

// The same copy without the chain: into a plain directory beside the tree,
// and through a capture mount of its own that has no rules. Seconds of each,
// 0 where it could not run.
struct FloorS {
    double mdPlain = 0;
    double mdBare = 0;
};

FloorS copyFloor(QString const& top, QString const& source)
{
    FloorS floor;
    QString const plain = top + QStringLiteral("/plain");
    RunS const copy = runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), source, plain}, top,
                                 QProcessEnvironment::systemEnvironment());
    if (copy.mbOk)
        floor.mdPlain = copy.mdSeconds;
    QDir(plain).removeRecursively();
    QString const bareRoot = top + QStringLiteral("/bare");
    if (!captureDaemonPossible() || !QDir().mkpath(bareRoot))
        return floor;
    CaptureDaemon daemon(bareRoot.toStdString());
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\nLogfileMaxMeg=0\n");
    std::string failure;
    if (!daemon.start(failure)) {
        std::fprintf(stderr, "The bare capture mount did not start: %s\n", failure.c_str());
        return floor;
    }
    QString const target = QString::fromStdString(daemon.tree()) + QStringLiteral("/tree");
    RunS const bare = runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), source, target}, top,
                                 QProcessEnvironment::systemEnvironment());
    if (bare.mbOk)
        floor.mdBare = bare.mdSeconds;
    QDir(target).removeRecursively();
    daemon.stop(SIGTERM);
    return floor;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    std::optional<OptionsS> const options = parse(application.arguments());
    if (!options) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fputs("The capture daemon mounts the protected tree, which needs root\n", stderr);
        return 1;
    }
    if (!options->msProfile.isEmpty() && !QDir().mkpath(options->msProfile)) {
        std::fputs("Cannot make the profile directory\n", stderr);
        return 1;
    }
    QTemporaryDir temporary(QDir(options->msDirectory).filePath(QStringLiteral("protect-XXXXXX")));
    if (!temporary.isValid()) {
        std::fputs("Cannot make the working directory\n", stderr);
        return 1;
    }
    QString const top = temporary.path();
    QString const source = top + QStringLiteral("/tree");
    std::optional<TreeS> const tree = makeTree(source, options->mulMegabytes * 1000000ull);
    if (!tree) {
        std::fputs("Cannot make the tree\n", stderr);
        return 1;
    }
    SizeS const treeSize = sizeOf(source);
    std::printf("Tree: %d names (%d links), %.1f MB, in %s\n", treeSize.miNames, tree->miLinks,
                mb(tree->mulBytes), top.toLocal8Bit().constData());

    Suite suite(top, options->msBuild);
    if (!suite.start())
        return 1;
    say("Suite up:%s\n", [&] {
        QByteArray text;
        for (auto const& service : suite.services())
            text += ' ' + service.first.toUtf8() + '=' + service.second.toUtf8();
        return text;
    }());
    // A first file that reaches the store says the capture daemon has taken
    // the policy's rules.
    if (!writeFile(suite.demo() + QStringLiteral("/probe"), "first\n") ||
        !suite.waitForNames(sizeOf(suite.demo()).miNames))
        return 1;

    // The first copy: `cp -a` of the tree, then a name written last. The
    // names the store is to reach are counted before the clock starts: a
    // walk of the mount while it runs would time the walk too.
    QString const target = suite.demo() + QStringLiteral("/tree");
    double ourFirst = 0;
    double copyOnly = 0;
    int const firstNames = sizeOf(suite.demo()).miNames + treeSize.miNames + 1;
    {
        Profile const profile(options->msProfile, "first", suite);
        Clock::time_point const start = Clock::now();
        RunS const copy = runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), source, target}, top,
                                     QProcessEnvironment::systemEnvironment());
        copyOnly = seconds(start);
        if (!copy.mbOk || !writeFile(suite.demo() + QStringLiteral("/last1"), "written last\n"))
            return 1;
        if (!suite.waitForNames(firstNames))
            return 1;
        ourFirst = seconds(start);
    }
    if (!namesAre(suite, firstNames))
        return 1;
    StoreSizeS const storeFirst = storeSize(suite);

    // The change, timed the same way: it deletes names and makes one more
    // than it deleted, and renames keep theirs.
    double ourSecond = 0;
    unsigned long long changed = 0;
    int const secondNames = firstNames + 1;
    {
        Profile const profile(options->msProfile, "change", suite);
        Clock::time_point const start = Clock::now();
        changed = changeTree(*tree, source, target);
        if (!suite.waitForNames(secondNames))
            return 1;
        ourSecond = seconds(start);
    }
    if (!namesAre(suite, secondNames))
        return 1;
    StoreSizeS const storeSecond = storeSize(suite);
    suite.stop();

    // The peers, each with the same tree, then the same change.
    PeerS peers[] = {restic(top, source), borg(top, source)};
    for (PeerS& peer : peers) {
        if (peer.msProgram.isEmpty() ||
            !runProgram(peer.msProgram, peer.mtInit, top, peer.moEnvironment).mbOk)
            continue;
        peer.moFirst = runProgram(peer.msProgram, peer.mfBackup(1), top, peer.moEnvironment);
        peer.moAfterFirst = sizeOf(peer.msRepository);
    }
    FloorS const floor = copyFloor(top, source);
    changeTree(*tree, source, source);
    for (PeerS& peer : peers) {
        if (!peer.moFirst.mbOk)
            continue;
        peer.moSecond = runProgram(peer.msProgram, peer.mfBackup(2), top, peer.moEnvironment);
        peer.moAfterSecond = sizeOf(peer.msRepository);
    }

    double const bytes = mb(tree->mulBytes);
    std::printf("\nFirst copy, to the last acknowledgement (cp -a alone: %.2f s, %.1f MB/s)\n", copyOnly,
                bytes / copyOnly);
    std::printf("%-8s %10s %10s %14s %14s\n", "", "seconds", "MB/s", "allocated MB", "used MB");
    std::printf("%-8s %10s %10s %14.1f %14.1f\n", "tree", "", "", mb(treeSize.mulAllocated),
                mb(treeSize.mulApparent));
    std::printf("%-8s %10.2f %10.1f %14.1f %14.1f   allocated/used %.3f, used/tree %.3f\n", "store", ourFirst,
                bytes / ourFirst, mb(storeFirst.mulAllocated), mb(storeFirst.mulUsed),
                ratio(static_cast<double>(storeFirst.mulAllocated), static_cast<double>(storeFirst.mulUsed)),
                ratio(static_cast<double>(storeFirst.mulUsed), static_cast<double>(treeSize.mulApparent)));
    for (PeerS const& peer : peers) {
        if (!peer.ok()) {
            std::printf("%-8s is not installed or failed: its figures are left out\n", peer.mpcName);
            continue;
        }
        double const rate = bytes / peer.moFirst.mdSeconds;
        std::printf("%-8s %10.2f %10.1f %14.1f %14.1f   store/%s: speed %.3f\n", peer.mpcName,
                    peer.moFirst.mdSeconds, rate, mb(peer.moAfterFirst.mulAllocated),
                    mb(peer.moAfterFirst.mulApparent), peer.mpcName, ratio(bytes / ourFirst, rate));
    }
    std::printf("\nChange of one file in a hundred (%.1f MB written), to the last acknowledgement\n", mb(changed));
    std::printf("%-8s %10s %14s %14s\n", "", "seconds", "allocated MB", "used MB");
    std::printf("%-8s %10.2f %14.1f %14.1f\n", "store", ourSecond, mb(storeSecond.mulAllocated),
                mb(storeSecond.mulUsed));
    for (PeerS const& peer : peers) {
        if (!peer.ok())
            continue;
        std::printf("%-8s %10.2f %14.1f %14.1f   store/%s: time %.3f\n", peer.mpcName, peer.moSecond.mdSeconds,
                    mb(peer.moAfterSecond.mulAllocated), mb(peer.moAfterSecond.mulApparent), peer.mpcName,
                    ratio(ourSecond, peer.moSecond.mdSeconds));
    }
    std::printf("\nThe first copy's floor: cp -a of the same tree, not synced\n");
    std::printf("%-22s %10s %10s %14s\n", "", "seconds", "MB/s", "speed/restic");
    double const resticFirst = peers[0].ok() ? peers[0].moFirst.mdSeconds : 0;
    auto const floorLine = [&](char const* name, double taken) {
        if (taken <= 0) {
            std::printf("%-22s could not run\n", name);
            return;
        }
        std::printf("%-22s %10.2f %10.1f %14.3f\n", name, taken, bytes / taken, ratio(resticFirst, taken));
    };
    floorLine("plain directory", floor.mdPlain);
    floorLine("bare capture mount", floor.mdBare);
    floorLine("protected folder", copyOnly);
    return 0;
}
