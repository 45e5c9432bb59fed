// The whole protection chain at work, beside `restic backup` and
// `borg create -e none` of the same tree on the same disk in the same run.
//
// The one-node suite starts with the run script on a fresh home, its demo
// tree mounted by the capture daemon and its default policy in force: the
// capture daemon journals what is written, the distributor carries it and the
// repository applies it to its store. A tree is copied with `cp -a` into the
// protected tree; the time runs from the copy's start to the moment the
// repository's store holds the last name written (the copy's last step
// writes one more file, and the distributor delivers in order). Then a change
// to one file in a hundred (rewrites, appends, renames, deletes), spread over
// the tree, is made and timed the same way, beside the peers' second backup
// of the tree changed alike.
//
// Trees: "generated" (sizes from empty to 100 MB, a tenth of the files copies
// of others, half of them text, hard links and symbolic links), "small"
// (files of 1 to 8 KiB, 50,000 unless --files says) and "mixed" (this
// machine's documentation, manual pages and an icon theme, then random files
// up to the size).
//
// Figures: MB/s, files/s and seconds of each first run, seconds of each
// second run, the ratios, and the sizes: the tree's bytes, the store's files
// (allocated: their disk blocks; used: what its stream store uses plus the
// blocks of its other files) and the peers' repositories. For each phase,
// what the repository wrote per byte of file data (the bytes its write calls
// passed, and those it sent towards the disk), the syncs of the repository
// and of the whole suite per 1,000 files, the bytes the suite's traces grew
// by per 1,000 files, and whether the distributor used its disk cache or the
// store asked for a partial resynchronisation. After the first copy, how long
// after the store held it the catalogue's search (through the server the
// console's searches go to) found a version of every file the copy wrote
// (the shipped policy keeps versions of the demo tree). Last, the floor under
// the first copy: the same `cp -a` into a plain directory of the same disk
// and through a bare capture mount (the daemon with no rules: nothing
// matched, nothing journaled), each beside the copy into the protected folder
// and restic, and the bounds the small-file and mixed trees are held to.
//
// The tree "large" is the large-file phase instead: one 2 GiB file, 20
// files of 100 MiB written by 4 writers at once, and one 8 GiB file, all of
// random bytes written with `dd bs=1M`, each case on a fresh suite of its
// own and then, with the suite's files gone, by `dd` into a plain folder of
// the same disk, `restic backup` and `borg create` of it (one repository on
// the disk at a time). For each case: the time until the store holds the
// files (a name written after them reaches it), MB/s, the ratio to `dd` +
// restic and `dd` + borg, the bytes each stage of the chain wrote to the
// disk per byte of data (the capture daemon's count holds the file itself
// and its journal), when each stage had done its share, the most the
// capture journal and the dispatcher's disk cache held, and the disk-cache
// switches the system log recorded. With --timeline each case's look at the
// stages every 100 ms goes into a CSV file of that folder.
//
// With --runs N each run starts a suite of its own and the peers again, and
// every figure is the median of the runs. Pin the cores with taskset: the
// suite, the peers and the copies run on those this program is given.
//
// protect_bench [--tree generated|small|mixed|large] [--size MB] [--files N] [--runs N]
//               [--directory DIR] [--build DIR] [--profile DIR]
//               [--cases 2g,writers,8g] [--timeline DIR]
//   --tree       the tree (generated unless given)
//   --size       megabytes of tree (64 for the generated tree and 315 for the
//                mixed one unless given)
//   --files      files of the small tree (50,000 unless given)
//   --runs       runs, each figure their median (1 unless given)
//   --directory  where the home, the tree and the peers' repositories go (the
//                system's temporary directory unless given)
//   --build      the build whose programs the suite runs (this one)
//   --profile    records each program of the suite with `perf record` during
//                the first copy and the change (each large case) of the
//                first run, into DIR
//   --cases      the large-file cases to run (all unless given)
//   --timeline   where the large-file cases' timelines go

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "replication/repository/benchmarks/benchtools.h"
#include "test/support/hubnode.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;

char const USAGE[] = "Usage: protect_bench [--tree generated|small|mixed|large] [--size MB] [--files N] [--runs N]\n"
                     "                     [--directory DIR] [--build DIR] [--profile DIR]\n"
                     "                     [--cases 2g,writers,8g] [--timeline DIR]\n";

int const SUITE_WAIT_MS = 420000;
// Each rise of the store's count of names gives the wait this much more.
int const STORE_WAIT_MS = 300000;
// And each rise of the catalogue's count of versions this much.
int const CATALOGUE_WAIT_MS = 120000;
// The argument that makes this program the catalogue's counter (see
// countVersions()).
char const COUNTER_MODE[] = "--count-versions";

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

// Looks at `count` every 50 ms (calling `meanwhile`, when given, about every
// quarter of a second) until it is at least `wanted` (the caller catches a
// count that went past it); false once it has not risen for `patienceMs`,
// with the highest count seen in `highest`.
bool waitForCount(std::function<long long()> const& count, long long wanted, int patienceMs,
                  std::function<void()> const& meanwhile, long long& highest)
{
    QDeadlineTimer deadline(patienceMs);
    QDeadlineTimer next(0);
    highest = -1;
    while (!deadline.hasExpired()) {
        if (meanwhile && next.hasExpired()) {
            meanwhile();
            next.setRemainingTime(250);
        }
        long long const now = count();
        if (now >= wanted)
            return true;
        if (now > highest) {
            highest = now;
            deadline.setRemainingTime(patienceMs);
        }
        QThread::msleep(50);
    }
    return false;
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

using BenchTools::TreeS;

// Makes the generated tree under `root` until its files hold `total` bytes.
std::optional<TreeS> makeGeneratedTree(QString const& root, unsigned long long total)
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

    // The process id of a service ("Repository", "Distributor", ...); empty
    // when it does not run.
    QString pid(QString const& service) const
    {
        for (auto const& running : mtServices) {
            if (running.first == service)
                return running.second;
        }
        return QString();
    }

    QString traceDirectory() const { return home() + QStringLiteral("/runtime/trace"); }

    // Waits until the store holds `names` names, calling `meanwhile` about
    // every quarter of a second; false when its count stops rising for too
    // long. Each look asks the repository for its statistics through a
    // program of its own, so looks come no oftener than every 50 ms.
    bool waitForNames(int names, std::function<void()> const& meanwhile = {})
    {
        long long highest = -1;
        auto const count = [this] {
            QRegularExpressionMatch const line = COUNT_LINE.match(statistics());
            return line.hasMatch() ? line.captured(1).toLongLong() : -1LL;
        };
        if (waitForCount(count, names, STORE_WAIT_MS, meanwhile, highest))
            return true;
        std::fprintf(stderr, "The store did not reach %d names (%lld)\n", names, highest);
        return false;
    }

    // How many entries of the system log, notices included, hold the text.
    int logEntries(QString const& text) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(home() + QStringLiteral("/bin/systemlogview"),
                      {QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-C"), QStringLiteral("m")});
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return static_cast<int>(QString::fromUtf8(process.readAllStandardOutput()).count(text));
    }

    // The bytes the stream store uses, as the repository reports them.
    unsigned long long usedStreams()
    {
        QString const statistics = this->statistics();
        unsigned long long used = 0;
        QRegularExpressionMatchIterator lines = USED_LINE.globalMatch(statistics);
        while (lines.hasNext()) {
            QRegularExpressionMatch const line = lines.next();
            used += (line.hasCaptured(1) ? line.captured(1) : line.captured(2)).toULongLong();
        }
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
        QStringLiteral("^\\s*(?:Used Stream Node Data|Used Stream Data|Used Indirect Data)\\s+(?:(\\d+) B|\\S+ [KMGT]B \\((\\d+) bytes\\))$"),
        QRegularExpression::MultilineOption};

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

// ---- The catalogue ----------------------------------------------------------

// The counter's body, run in the suite's environment and attached to its
// hub (the catalogue's client talks to its servers only from a context):
// each line read from standard input is answered with a line that holds how
// many version records the catalogue's search finds, all of them for an
// empty line and those of the file named otherwise; -1 when the index cannot
// be asked. It asks the server the console's searches go to (the one that
// reads the version and snapshot indexes), each time anew, as they do.
int countVersions()
{
    // The hub's port comes from the suite's environment (QUARN_HUB_PORT).
    std::unique_ptr<Quarn::Context> context;
    if (Quarn::FixedPath::initialize())
        context = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, Quarn::Context::eAttachOnce,
                                                   QStringLiteral("Protect Bench"), QString(), QString());
    if (!context || !*context)
        std::fputs("The counter could not attach to the suite's hub\n", stderr);
    MdDb index;
    bool connected = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!connected)
            connected = index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiDb);
        long long found = -1;
        if (connected) {
            Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
            query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), QString());
            if (!line.empty())
                query.addField(QStringLiteral("FileName"), QString::fromStdString(line), QString());
            Quarn::LuceneComm::Reply reply;
            if (index.searchCommand(reply, query, true))
                found = reply.matches();
            index.closeIndex();
        }
        if (found < 0 && connected) {
            // Asked again on a new connection next time.
            index.disconnect();
            connected = false;
        }
        std::printf("%lld\n", found);
        std::fflush(stdout);
    }
    return 0;
}

// This program run as the counter of a suite's versions (countVersions()).
class VersionCounter {
public:
    explicit VersionCounter(Suite const& suite)
    {
        mProcess.setProcessEnvironment(suite.environment());
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QCoreApplication::applicationFilePath(), {QLatin1String(COUNTER_MODE)});
        mProcess.waitForStarted(30000);
    }
    ~VersionCounter()
    {
        mProcess.closeWriteChannel();
        if (!mProcess.waitForFinished(30000)) {
            mProcess.kill();
            mProcess.waitForFinished();
        }
    }

    // The versions the index finds, of the file `name` or of all files; -1
    // when it cannot be asked.
    long long count(QString const& name = QString())
    {
        if (mProcess.state() != QProcess::Running)
            return -1;
        mProcess.write(name.toUtf8() + '\n');
        while (!mProcess.canReadLine()) {
            if (!mProcess.waitForReadyRead(60000))
                return -1;
        }
        bool ok = false;
        long long const found = mProcess.readLine().trimmed().toLongLong(&ok);
        return ok ? found : -1;
    }

    // Waits until the index finds `versions` versions in all; false when its
    // count stops rising for too long.
    bool waitFor(long long versions)
    {
        long long highest = -1;
        if (waitForCount([this] { return count(); }, versions, CATALOGUE_WAIT_MS, {}, highest))
            return true;
        std::fprintf(stderr, "The catalogue did not reach %lld versions (%lld)\n", versions, highest);
        return false;
    }

    // Waits until the index finds a version of the file `name`.
    bool waitForName(QString const& name)
    {
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        while (!deadline.hasExpired()) {
            if (count(name) > 0)
                return true;
            QThread::msleep(50);
        }
        std::fprintf(stderr, "The catalogue found no version of %s\n", name.toLocal8Bit().constData());
        return false;
    }

private:
    QProcess mProcess;
};

// ---- The run ----------------------------------------------------------------

enum TreeKindE { eGenerated, eSmall, eMixed, eLarge };

struct OptionsS {
    TreeKindE meTree = eGenerated;
    unsigned long long mulMegabytes = 0;
    int miFiles = 50000;
    int miRuns = 1;
    QString msDirectory = QDir::tempPath();
    QString msBuild = QStringLiteral(QUARN_BINARY_DIR);
    QString msProfile;
    // The large-file phase: its cases (all unless named) and where each
    // case's timeline of the stages goes (nowhere unless given).
    QStringList mtCases;
    QString msTimeline;
};

std::optional<OptionsS> parse(QStringList const& arguments)
{
    OptionsS options;
    for (int i = 1; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size())
            return std::nullopt;
        QString const& value = arguments[i + 1];
        bool ok = true;
        if (arguments[i] == QStringLiteral("--tree")) {
            if (value == QStringLiteral("generated"))
                options.meTree = eGenerated;
            else if (value == QStringLiteral("small"))
                options.meTree = eSmall;
            else if (value == QStringLiteral("mixed"))
                options.meTree = eMixed;
            else if (value == QStringLiteral("large"))
                options.meTree = eLarge;
            else
                return std::nullopt;
        } else if (arguments[i] == QStringLiteral("--size")) {
            options.mulMegabytes = value.toULongLong(&ok);
            if (!ok || options.mulMegabytes == 0 || options.mulMegabytes > 100000)
                return std::nullopt;
        } else if (arguments[i] == QStringLiteral("--files")) {
            options.miFiles = value.toInt(&ok);
            if (!ok || options.miFiles <= 0 || options.miFiles > 10000000)
                return std::nullopt;
        } else if (arguments[i] == QStringLiteral("--runs")) {
            options.miRuns = value.toInt(&ok);
            if (!ok || options.miRuns <= 0 || options.miRuns > 100)
                return std::nullopt;
        } else if (arguments[i] == QStringLiteral("--directory")) {
            options.msDirectory = value;
        } else if (arguments[i] == QStringLiteral("--build")) {
            options.msBuild = QDir(value).absolutePath();
        } else if (arguments[i] == QStringLiteral("--profile")) {
            options.msProfile = QDir(value).absolutePath();
        } else if (arguments[i] == QStringLiteral("--cases")) {
            options.mtCases = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (QString const& key : options.mtCases) {
                if (key != QStringLiteral("2g") && key != QStringLiteral("writers") && key != QStringLiteral("8g"))
                    return std::nullopt;
            }
        } else if (arguments[i] == QStringLiteral("--timeline")) {
            options.msTimeline = QDir(value).absolutePath();
        } else {
            return std::nullopt;
        }
    }
    if (options.mulMegabytes == 0)
        options.mulMegabytes = options.meTree == eMixed ? 315 : 64;
    return options;
}

std::optional<TreeS> makeTree(OptionsS const& options, QString const& root)
{
    TreeS tree;
    switch (options.meTree) {
    case eGenerated: {
        std::optional<TreeS> made = makeGeneratedTree(root, options.mulMegabytes * 1000000ull);
        if (!made)
            return std::nullopt;
        tree = *made;
        tree.miNames = sizeOf(root).miNames;
        return tree;
    }
    case eSmall:
        if (!BenchTools::makeSmallTree(root, options.miFiles, tree))
            return std::nullopt;
        return tree;
    case eMixed:
        if (!BenchTools::makeMixedTree(root, options.mulMegabytes * 1000000ull, tree))
            return std::nullopt;
        return tree;
    }
    return std::nullopt;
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

// What one phase cost the suite, watched from its start to the store's
// holding what it wrote: the repository's writes, the syncs of the
// repository and of all the suite's programs, the traces' growth, and the
// system log's disk-cache and partial-resynchronisation entries.
struct CostS {
    BenchTools::ProcessIoS moRepository;
    long long mlRepositorySyncs = -1;
    long long mlSuiteSyncs = -1;
    unsigned long long mulTraceBytes = 0;
    QMap<QString, unsigned long long> mtTraceByProgram;
    int miDiskCache = 0;
    int miPartialResyncs = 0;
};

class CostWatch {
public:
    explicit CostWatch(Suite& suite)
        : moSuite(suite),
          msRepository(suite.pid(QStringLiteral("Repository"))),
          moRepositoryIo(BenchTools::processIo(msRepository)),
          mpoRepositorySyncs(std::make_unique<BenchTools::SyncCount>(QStringList{msRepository})),
          mpoSuiteSyncs(std::make_unique<BenchTools::SyncCount>(pids(suite))),
          moTraces(suite.traceDirectory()),
          miDiskCache(suite.logEntries(DISK_CACHE)),
          miPartialResyncs(suite.logEntries(PARTIAL_RESYNC))
    {
    }

    void look() { moTraces.look(); }

    CostS end()
    {
        CostS cost;
        cost.moRepository = BenchTools::processIo(msRepository) - moRepositoryIo;
        cost.mlRepositorySyncs = mpoRepositorySyncs->stop();
        cost.mlSuiteSyncs = mpoSuiteSyncs->stop();
        // The traces of the programs this benchmark runs to look at the
        // suite are not the suite's.
        cost.mulTraceBytes = moTraces.grown(&cost.mtTraceByProgram,
                                            {QStringLiteral("cli-repositorymetrics"), QStringLiteral("cli-systemlogview"),
                                             QStringLiteral("cli-protect_bench")});
        cost.miDiskCache = moSuite.logEntries(DISK_CACHE) - miDiskCache;
        cost.miPartialResyncs = moSuite.logEntries(PARTIAL_RESYNC) - miPartialResyncs;
        return cost;
    }

private:
    static inline QString const DISK_CACHE = QStringLiteral("Using disk cache");
    static inline QString const PARTIAL_RESYNC = QStringLiteral("Partial resynchronization");

    static QStringList pids(Suite const& suite)
    {
        QStringList all;
        for (auto const& service : suite.services())
            all.append(service.second);
        return all;
    }

    Suite& moSuite;
    QString msRepository;
    BenchTools::ProcessIoS moRepositoryIo;
    std::unique_ptr<BenchTools::SyncCount> mpoRepositorySyncs;
    std::unique_ptr<BenchTools::SyncCount> mpoSuiteSyncs;
    BenchTools::DirectoryGrowth moTraces;
    int miDiskCache;
    int miPartialResyncs;
};

// A peer's figures of one run.
struct PeerRunS {
    bool mbOk = false;
    double mdFirst = 0;
    double mdSecond = 0;
    SizeS moAfterFirst;
    SizeS moAfterSecond;
};

// The figures of one run.
struct RunFiguresS {
    double mdCopyReturned = 0;
    double mdStoreFirst = 0;
    double mdStoreSecond = 0;
    // From the store's holding the first copy to the catalogue's finding a
    // version of each of its files; negative when it never did.
    double mdFindable = -1;
    unsigned long long mulChanged = 0;
    StoreSizeS moFirstSize;
    StoreSizeS moSecondSize;
    CostS moFirstCost;
    CostS moSecondCost;
    PeerRunS matPeers[2];
    FloorS moFloor;
};

// One run on a suite of its own under `top`: the first copy of `source`
// and the change, then the peers on a copy of the tree, then the floor.
std::optional<RunFiguresS> runOnce(OptionsS const& options, TreeS const& tree, QString const& source,
                                   QString const& top, bool profile)
{
    RunFiguresS figures;
    Suite suite(top, options.msBuild);
    if (!suite.start())
        return std::nullopt;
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
        return std::nullopt;
    // The versions before the copy, once the probe's is among them. The
    // counter runs only while it counts: idle, it would leave the messages
    // the hub sends it unread.
    long long versionsBefore = -1;
    {
        VersionCounter versions(suite);
        if (versions.waitForName(QStringLiteral("probe")))
            versionsBefore = versions.count();
    }
    QString const profileDirectory = profile ? options.msProfile : QString();

    // The first copy: `cp -a` of the tree, then a name written last. The
    // names the store is to reach are counted before the clock starts: a
    // walk of the mount while it runs would time the walk too.
    QString const target = suite.demo() + QStringLiteral("/tree");
    int const firstNames = sizeOf(suite.demo()).miNames + tree.miNames + 1;
    {
        CostWatch watch(suite);
        Profile const recording(profileDirectory, "first", suite);
        Clock::time_point const start = Clock::now();
        RunS const copy = runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), source, target}, top,
                                     QProcessEnvironment::systemEnvironment());
        figures.mdCopyReturned = seconds(start);
        if (!copy.mbOk || !writeFile(suite.demo() + QStringLiteral("/last1"), "written last\n"))
            return std::nullopt;
        if (!suite.waitForNames(firstNames, [&] { watch.look(); }))
            return std::nullopt;
        figures.mdStoreFirst = seconds(start);
        Clock::time_point const held = Clock::now();
        figures.moFirstCost = watch.end();
        // Every file of the tree, and the one written last; the counter's
        // start counts in.
        VersionCounter versions(suite);
        if (versionsBefore >= 0 && versions.waitFor(versionsBefore + tree.mtFiles.size() + 1))
            figures.mdFindable = seconds(held);
    }
    if (!namesAre(suite, firstNames))
        return std::nullopt;
    figures.moFirstSize = storeSize(suite);

    // The change, timed the same way: it deletes names and makes one more
    // than it deleted, and renames keep theirs.
    int const secondNames = firstNames + 1;
    {
        CostWatch watch(suite);
        Profile const recording(profileDirectory, "change", suite);
        Clock::time_point const start = Clock::now();
        figures.mulChanged = changeTree(tree, source, target);
        if (!suite.waitForNames(secondNames, [&] { watch.look(); }))
            return std::nullopt;
        figures.mdStoreSecond = seconds(start);
        figures.moSecondCost = watch.end();
    }
    if (!namesAre(suite, secondNames))
        return std::nullopt;
    figures.moSecondSize = storeSize(suite);
    suite.stop();

    // The peers, each with a copy of the tree, then the same change of it.
    QString const peerTree = top + QStringLiteral("/peer/") + QFileInfo(source).fileName();
    if (!QDir().mkpath(QFileInfo(peerTree).absolutePath()) ||
        !runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), source, peerTree}, top,
                    QProcessEnvironment::systemEnvironment())
             .mbOk)
        return std::nullopt;
    PeerS peers[] = {restic(top, peerTree), borg(top, peerTree)};
    QString const peerTop = QFileInfo(peerTree).absolutePath();
    for (PeerS& peer : peers) {
        if (peer.msProgram.isEmpty() || !runProgram(peer.msProgram, peer.mtInit, peerTop, peer.moEnvironment).mbOk)
            continue;
        peer.moFirst = runProgram(peer.msProgram, peer.mfBackup(1), peerTop, peer.moEnvironment);
        peer.moAfterFirst = sizeOf(peer.msRepository);
    }
    figures.moFloor = copyFloor(top, source);
    changeTree(tree, source, peerTree);
    for (std::size_t i = 0; i < 2; ++i) {
        PeerS& peer = peers[i];
        if (!peer.moFirst.mbOk)
            continue;
        peer.moSecond = runProgram(peer.msProgram, peer.mfBackup(2), peerTop, peer.moEnvironment);
        peer.moAfterSecond = sizeOf(peer.msRepository);
        PeerRunS& run = figures.matPeers[i];
        run.mbOk = peer.ok();
        run.mdFirst = peer.moFirst.mdSeconds;
        run.mdSecond = peer.moSecond.mdSeconds;
        run.moAfterFirst = peer.moAfterFirst;
        run.moAfterSecond = peer.moAfterSecond;
    }
    return figures;
}

// The median over the runs of one figure.
template <typename FigureT>
double medianOf(QList<RunFiguresS> const& runs, FigureT figure)
{
    std::vector<double> values;
    for (RunFiguresS const& run : runs)
        values.push_back(static_cast<double>(figure(run)));
    return BenchTools::median(values);
}

char const* met(bool held) { return held ? "met" : "NOT met"; }

// One phase's costs, per byte of file data and per 1,000 files.
void printCost(char const* phase, QList<RunFiguresS> const& runs, CostS RunFiguresS::*cost, double bytes,
               double files)
{
    auto const of = [&](auto figure) {
        return medianOf(runs, [&](RunFiguresS const& run) { return figure(run.*cost); });
    };
    double const calls = of([](CostS const& c) { return static_cast<double>(c.moRepository.mulCalls); });
    double const disk = of([](CostS const& c) { return static_cast<double>(c.moRepository.mulDisk); });
    double const repositorySyncs = of([](CostS const& c) { return static_cast<double>(c.mlRepositorySyncs); });
    double const suiteSyncs = of([](CostS const& c) { return static_cast<double>(c.mlSuiteSyncs); });
    double const traces = of([](CostS const& c) { return static_cast<double>(c.mulTraceBytes); });
    double const diskCache = of([](CostS const& c) { return static_cast<double>(c.miDiskCache); });
    double const partial = of([](CostS const& c) { return static_cast<double>(c.miPartialResyncs); });
    double const thousands = files / 1000.0;
    std::printf("%s: the repository wrote %.2f bytes per byte of file data (%.1f MB in write calls, %.1f MB "
                "towards the disk: %.2f per byte)\n",
                phase, ratio(calls, bytes), mb(static_cast<unsigned long long>(calls)),
                mb(static_cast<unsigned long long>(disk)), ratio(disk, bytes));
    if (repositorySyncs < 0)
        std::printf("%s: syncs could not be counted (perf stat and the system-call trace points)\n", phase);
    else
        std::printf("%s: %.1f syncs of the repository and %.1f of the whole suite per 1,000 files\n", phase,
                    ratio(repositorySyncs, thousands), ratio(suiteSyncs, thousands));
    std::printf("%s: traces grew by %.0f bytes per 1,000 files (%.1f MB in all)", phase, ratio(traces, thousands),
                mb(static_cast<unsigned long long>(traces)));
    // Where they grew, in the last run.
    QMap<QString, unsigned long long> const& programs = (runs.last().*cost).mtTraceByProgram;
    QList<QPair<unsigned long long, QString>> largest;
    for (auto it = programs.begin(); it != programs.end(); ++it)
        largest.append({it.value(), it.key()});
    std::sort(largest.begin(), largest.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    for (int i = 0; i < largest.size() && i < 5; ++i)
        std::printf("%s %s %.0f KB", i == 0 ? ";" : ",", largest[i].second.toLocal8Bit().constData(),
                    static_cast<double>(largest[i].first) / 1e3);
    std::printf("\n%s: %.0f disk-cache uses and %.0f partial resynchronisations logged\n", phase, diskCache, partial);
}

// ---- Large files ------------------------------------------------------------

// A case of the large-file phase: files of random bytes written with
// `dd bs=1M` by some writers at once, each writer its files one after
// another, and the bound its time until stored is held to against `dd` into
// a plain folder and `restic backup` of it.
struct LargeCaseS {
    char const* mpcKey;
    char const* mpcName;
    int miWriters;
    int miFilesEach;
    unsigned long long mulFileBytes;
    double mdBound;
};

LargeCaseS const LARGE_CASES[] = {
    {"2g", "one 2 GiB file", 1, 1, 2ull << 30, 1.3},
    {"writers", "20 files of 100 MiB, 4 writers", 4, 5, 100ull << 20, 1.5},
    {"8g", "one 8 GiB file", 1, 1, 8ull << 30, 1.3},
};

unsigned long long caseBytes(LargeCaseS const& large)
{
    return static_cast<unsigned long long>(large.miWriters) * static_cast<unsigned long long>(large.miFilesEach) *
           large.mulFileBytes;
}

// The generator's body: `bytes` random bytes on standard output, the same
// for the same seed (splitmix64), fast enough that dd is not held back by it.
int randomStream(QStringList const& arguments)
{
    bool seedOk = false;
    bool bytesOk = false;
    std::uint64_t state = arguments.value(2).toULongLong(&seedOk);
    unsigned long long left = arguments.value(3).toULongLong(&bytesOk);
    if (!seedOk || !bytesOk)
        return 2;
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    while (left > 0) {
        for (std::uint64_t& word : block) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        char const* data = reinterpret_cast<char const*>(block.data());
        std::size_t size =
            static_cast<std::size_t>(std::min<unsigned long long>(left, block.size() * sizeof(std::uint64_t)));
        left -= size;
        while (size > 0) {
            ssize_t const written = ::write(STDOUT_FILENO, data, size);
            if (written <= 0)
                return 1;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    return 0;
}

// The argument that makes this program the generator (see randomStream()).
char const RANDOM_MODE[] = "--random-stream";

// The writers of a case under `folder`, started at once: each a shell that
// pipes the generator into `dd bs=1M` for each of its files. The files are
// named and seeded alike wherever they are written, so the peers get the
// same bytes.
class LargeWriters {
public:
    LargeWriters(LargeCaseS const& large, QString const& folder)
    {
        QString const script = QStringLiteral(
            "set -o pipefail; program=$1; bytes=$2; shift 2; while [ $# -ge 2 ]; do "
            "\"$program\" %1 \"$1\" \"$bytes\" | dd of=\"$2\" bs=1M iflag=fullblock status=none || exit 1; "
            "shift 2; done")
                                   .arg(QLatin1String(RANDOM_MODE));
        for (int writer = 0; writer < large.miWriters; ++writer) {
            QStringList arguments{QStringLiteral("-c"), script, QStringLiteral("writer"),
                                  QCoreApplication::applicationFilePath(), QString::number(large.mulFileBytes)};
            for (int file = 0; file < large.miFilesEach; ++file) {
                int const index = writer * large.miFilesEach + file;
                arguments << QString::number(1000 + index)
                          << QStringLiteral("%1/large%2").arg(folder).arg(index, 2, 10, QLatin1Char('0'));
            }
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            process->start(QStringLiteral("bash"), arguments);
            mvWriters.push_back(std::move(process));
        }
    }

    // Waits for every writer; whether all of them ended well.
    bool wait()
    {
        bool ok = true;
        for (auto& writer : mvWriters) {
            if (!writer->waitForStarted(30000) || !writer->waitForFinished(-1)) {
                ok = false;
                continue;
            }
            ok = ok && writer->exitStatus() == QProcess::NormalExit && writer->exitCode() == 0;
        }
        return ok;
    }

private:
    std::vector<std::unique_ptr<QProcess>> mvWriters;
};

// One look at the chain while a case runs: the bytes of the files written so
// far, what the capture daemon's, the distributor's and the repository's
// calls wrote and read, and what the capture journal and the dispatcher's
// disk cache held at that moment.
struct StageSampleS {
    double mdSeconds = 0;
    unsigned long long mulFiles = 0;
    unsigned long long mulJournalHeld = 0;
    unsigned long long mulDiskCacheHeld = 0;
    BenchTools::ProcessIoS moCapture;
    BenchTools::ProcessIoS moDistributor;
    BenchTools::ProcessIoS moRepository;
};

// The stages' timeline of one case: a look every 100 ms from a thread of its
// own, from its construction until stop().
class StageTimeline {
public:
    StageTimeline(Suite const& suite, QString const& folder)
        : msFolder(folder),
          msJournal(suite.home() + QStringLiteral("/filter/log")),
          msDiskCache(suite.home() + QStringLiteral("/db/dispatcher-cache")),
          msCapture(suite.pid(QStringLiteral("CaptureDaemon"))),
          msDistributor(suite.pid(QStringLiteral("Distributor"))),
          msRepository(suite.pid(QStringLiteral("Repository"))),
          moStart(Clock::now())
    {
        moBase = sample();
        moThread = std::thread([this] {
            std::unique_lock<std::mutex> lock(moLock);
            while (!mbStop) {
                lock.unlock();
                StageSampleS const now = sample();
                lock.lock();
                mvSamples.push_back(now);
                moWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return mbStop; });
            }
        });
    }
    ~StageTimeline() { stop(); }

    // Ends the looks with one more.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(moLock);
            if (mbStop)
                return;
            mbStop = true;
        }
        moWake.notify_all();
        if (moThread.joinable())
            moThread.join();
        StageSampleS const last = sample();
        std::lock_guard<std::mutex> lock(moLock);
        mvSamples.push_back(last);
    }

    // The samples, each counter taken from its value at the start.
    std::vector<StageSampleS> samples() const
    {
        std::vector<StageSampleS> out;
        std::lock_guard<std::mutex> lock(moLock);
        for (StageSampleS sample : mvSamples) {
            sample.moCapture = sample.moCapture - moBase.moCapture;
            sample.moDistributor = sample.moDistributor - moBase.moDistributor;
            sample.moRepository = sample.moRepository - moBase.moRepository;
            out.push_back(sample);
        }
        return out;
    }

    bool write(QString const& path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("seconds,files MB,capture wrote MB,journal held MB,distributor read MB,distributor wrote MB,"
                   "disk cache held MB,repository read MB,repository wrote MB,repository to disk MB\n");
        for (StageSampleS const& s : samples())
            file.write(QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9,%10\n")
                           .arg(s.mdSeconds, 0, 'f', 2)
                           .arg(mb(s.mulFiles), 0, 'f', 1)
                           .arg(mb(s.moCapture.mulCalls), 0, 'f', 1)
                           .arg(mb(s.mulJournalHeld), 0, 'f', 1)
                           .arg(mb(s.moDistributor.mulReadCalls), 0, 'f', 1)
                           .arg(mb(s.moDistributor.mulCalls), 0, 'f', 1)
                           .arg(mb(s.mulDiskCacheHeld), 0, 'f', 1)
                           .arg(mb(s.moRepository.mulReadCalls), 0, 'f', 1)
                           .arg(mb(s.moRepository.mulCalls), 0, 'f', 1)
                           .arg(mb(s.moRepository.written()), 0, 'f', 1)
                           .toUtf8());
        return true;
    }

private:
    StageSampleS sample() const
    {
        StageSampleS now;
        now.mdSeconds = seconds(moStart);
        now.mulFiles = sizeOf(msFolder).mulApparent;
        now.mulJournalHeld = sizeOf(msJournal).mulApparent;
        now.mulDiskCacheHeld = sizeOf(msDiskCache).mulApparent;
        now.moCapture = BenchTools::processIo(msCapture);
        now.moDistributor = BenchTools::processIo(msDistributor);
        now.moRepository = BenchTools::processIo(msRepository);
        return now;
    }

    QString const msFolder;
    QString const msJournal;
    QString const msDiskCache;
    QString const msCapture;
    QString const msDistributor;
    QString const msRepository;
    Clock::time_point const moStart;
    StageSampleS moBase;
    mutable std::mutex moLock;
    std::condition_variable moWake;
    bool mbStop = false;
    std::vector<StageSampleS> mvSamples;
    std::thread moThread;
};

// The figures of one case in one run.
struct LargeRunS {
    double mdWritten = 0;
    double mdStored = 0;
    double mdPlain = 0;
    double mdRestic = -1;
    double mdBorg = -1;
    // Bytes towards the disk, less those cancelled, of each stage.
    double mdCapture = 0;
    double mdDistributor = 0;
    double mdRepository = 0;
    double mdSuite = 0;
    int miDiskCache = 0;
    int miPartialResyncs = 0;
    // When each stage had done its share: the files written, the
    // distributor's reads (the journal, and the disk cache read back), the
    // repository's writes; the most the journal and the disk cache held at
    // one time.
    double mdFilesDone = 0;
    double mdCollectedDone = 0;
    double mdAppliedDone = 0;
    unsigned long long mulJournalMost = 0;
    unsigned long long mulDiskCacheMost = 0;
};

// When a counter of the timeline first reached `share` of `total`; -1 never.
double reached(std::vector<StageSampleS> const& samples,
               std::function<unsigned long long(StageSampleS const&)> const& counter, double total, double share)
{
    for (StageSampleS const& s : samples) {
        if (static_cast<double>(counter(s)) >= share * total)
            return s.mdSeconds;
    }
    return -1;
}

// One case on a suite of its own under `top`, then the peers on the same
// files.
std::optional<LargeRunS> runLargeCase(OptionsS const& options, LargeCaseS const& large, QString const& top,
                                      QString const& timeline, bool profile)
{
    LargeRunS figures;
    unsigned long long const bytes = caseBytes(large);
    int const files = large.miWriters * large.miFilesEach;
    {
        Suite suite(top, options.msBuild);
        if (!suite.start())
            return std::nullopt;
        if (!writeFile(suite.demo() + QStringLiteral("/probe"), "first\n") ||
            !suite.waitForNames(sizeOf(suite.demo()).miNames))
            return std::nullopt;
        QString const folder = suite.demo() + QStringLiteral("/large");
        if (!QDir().mkpath(folder))
            return std::nullopt;
        int const names = sizeOf(suite.demo()).miNames + files + 1;
        QStringList pids;
        for (auto const& service : suite.services())
            pids.append(service.second);
        auto const suiteIo = [&pids] {
            BenchTools::ProcessIoS all;
            for (QString const& pid : pids)
                all = all + BenchTools::processIo(pid);
            return all;
        };
        BenchTools::ProcessIoS const suiteBefore = suiteIo();
        int const diskCacheBefore = suite.logEntries(QStringLiteral("Using disk cache"));
        int const partialBefore = suite.logEntries(QStringLiteral("Partial resynchronization"));
        Profile const recording(profile ? options.msProfile : QString(), large.mpcKey, suite);
        StageTimeline stages(suite, folder);
        Clock::time_point const start = Clock::now();
        LargeWriters writers(large, folder);
        if (!writers.wait())
            return std::nullopt;
        figures.mdWritten = seconds(start);
        if (!writeFile(suite.demo() + QStringLiteral("/last-large"), "written last\n") ||
            !suite.waitForNames(names))
            return std::nullopt;
        figures.mdStored = seconds(start);
        stages.stop();
        BenchTools::ProcessIoS const suiteAfter = suiteIo();
        std::vector<StageSampleS> const samples = stages.samples();
        if (!samples.empty()) {
            StageSampleS const& last = samples.back();
            double const total = static_cast<double>(bytes);
            figures.mdCapture = ratio(static_cast<double>(last.moCapture.written()), total);
            figures.mdDistributor = ratio(static_cast<double>(last.moDistributor.written()), total);
            figures.mdRepository = ratio(static_cast<double>(last.moRepository.written()), total);
            figures.mdFilesDone = reached(samples, [](StageSampleS const& s) { return s.mulFiles; }, total, 1.0);
            figures.mdCollectedDone =
                reached(samples, [](StageSampleS const& s) { return s.moDistributor.mulReadCalls; }, total, 1.0);
            figures.mdAppliedDone =
                reached(samples, [](StageSampleS const& s) { return s.moRepository.mulCalls; }, total, 1.0);
            for (StageSampleS const& s : samples) {
                figures.mulJournalMost = std::max(figures.mulJournalMost, s.mulJournalHeld);
                figures.mulDiskCacheMost = std::max(figures.mulDiskCacheMost, s.mulDiskCacheHeld);
            }
        }
        figures.mdSuite = ratio(static_cast<double>((suiteAfter - suiteBefore).written()), static_cast<double>(bytes));
        figures.miDiskCache = suite.logEntries(QStringLiteral("Using disk cache")) - diskCacheBefore;
        figures.miPartialResyncs = suite.logEntries(QStringLiteral("Partial resynchronization")) - partialBefore;
        if (!timeline.isEmpty() && !stages.write(timeline))
            std::fprintf(stderr, "Cannot write %s\n", timeline.toLocal8Bit().constData());
        if (!namesAre(suite, names))
            return std::nullopt;
        suite.stop();
    }
    // The suite's files go before the peers' come.
    QDir(top + QStringLiteral("/home")).removeRecursively();

    QString const peerTop = top + QStringLiteral("/peer");
    QString const folder = peerTop + QStringLiteral("/large");
    if (!QDir().mkpath(folder))
        return std::nullopt;
    Clock::time_point const start = Clock::now();
    LargeWriters writers(large, folder);
    if (!writers.wait())
        return std::nullopt;
    figures.mdPlain = seconds(start);
    PeerS peers[] = {restic(top, folder), borg(top, folder)};
    double* const times[] = {&figures.mdRestic, &figures.mdBorg};
    for (std::size_t i = 0; i < 2; ++i) {
        PeerS& peer = peers[i];
        if (!peer.msProgram.isEmpty() && runProgram(peer.msProgram, peer.mtInit, peerTop, peer.moEnvironment).mbOk) {
            RunS const backup = runProgram(peer.msProgram, peer.mfBackup(1), peerTop, peer.moEnvironment);
            if (backup.mbOk)
                *times[i] = backup.mdSeconds;
        }
        // One peer's repository at a time on the disk.
        QDir(peer.msRepository).removeRecursively();
        QDir(top + QStringLiteral("/restic-cache")).removeRecursively();
        QDir(top + QStringLiteral("/borg-base")).removeRecursively();
    }
    QDir(peerTop).removeRecursively();
    return figures;
}

// The large-file phase: each case chosen, run after run, each run on fresh
// suites; then the medians beside the peers'.
int runLargeFiles(OptionsS const& options, QString const& top)
{
    QList<LargeCaseS> cases;
    for (LargeCaseS const& large : LARGE_CASES) {
        if (options.mtCases.isEmpty() || options.mtCases.contains(QLatin1String(large.mpcKey)))
            cases.append(large);
    }
    std::printf("Large files: %d case(s), %d run(s) each, in %s\n", static_cast<int>(cases.size()), options.miRuns,
                top.toLocal8Bit().constData());
    bool allMet = true;
    for (LargeCaseS const& large : cases) {
        QList<LargeRunS> runs;
        for (int run = 1; run <= options.miRuns; ++run) {
            QString const runTop = QStringLiteral("%1/%2-run%3").arg(top, QLatin1String(large.mpcKey)).arg(run);
            if (!QDir().mkpath(runTop))
                return 1;
            QString const timeline =
                options.msTimeline.isEmpty()
                    ? QString()
                    : QStringLiteral("%1/%2-run%3.csv").arg(options.msTimeline, QLatin1String(large.mpcKey)).arg(run);
            std::optional<LargeRunS> const figures = runLargeCase(options, large, runTop, timeline, run == 1);
            QDir(runTop).removeRecursively();
            if (!figures)
                return 1;
            runs.append(*figures);
            std::printf("%s, run %d: stored in %.2f s (written after %.2f s); dd %.2f s, restic %.2f s, borg %.2f s; "
                        "%d disk-cache uses\n",
                        large.mpcName, run, figures->mdStored, figures->mdWritten, figures->mdPlain,
                        figures->mdRestic, figures->mdBorg, figures->miDiskCache);
            std::fflush(stdout);
        }
        auto const median = [&runs](auto figure) {
            std::vector<double> values;
            for (LargeRunS const& run : runs)
                values.push_back(static_cast<double>(figure(run)));
            return BenchTools::median(values);
        };
        double const data = mb(caseBytes(large));
        double const stored = median([](LargeRunS const& r) { return r.mdStored; });
        double const written = median([](LargeRunS const& r) { return r.mdWritten; });
        double const plain = median([](LargeRunS const& r) { return r.mdPlain; });
        bool const resticOk = std::all_of(runs.begin(), runs.end(), [](LargeRunS const& r) { return r.mdRestic >= 0; });
        bool const borgOk = std::all_of(runs.begin(), runs.end(), [](LargeRunS const& r) { return r.mdBorg >= 0; });
        double const resticTime = median([](LargeRunS const& r) { return r.mdRestic; });
        double const borgTime = median([](LargeRunS const& r) { return r.mdBorg; });
        // The floors are the medians of each run's dd and peer together.
        double const resticFloor = median([](LargeRunS const& r) { return r.mdPlain + r.mdRestic; });
        double const borgFloor = median([](LargeRunS const& r) { return r.mdPlain + r.mdBorg; });
        std::printf("\n%s (%.1f MB), median of %d, to the last acknowledgement\n", large.mpcName, data,
                    static_cast<int>(runs.size()));
        std::printf("%-26s %10s %10s %14s\n", "", "seconds", "MB/s", "stored/this");
        std::printf("%-26s %10.2f %10.1f\n", "stored", stored, data / stored);
        std::printf("%-26s %10.2f %10.1f %14.3f\n", "written into the mount", written, data / written,
                    ratio(stored, written));
        std::printf("%-26s %10.2f %10.1f %14.3f\n", "dd into a plain folder", plain, data / plain,
                    ratio(stored, plain));
        if (resticOk) {
            std::printf("%-26s %10.2f %10.1f %14.3f\n", "restic backup", resticTime, data / resticTime,
                        ratio(stored, resticTime));
            std::printf("%-26s %10.2f %10.1f %14.3f\n", "dd + restic backup", resticFloor, data / resticFloor,
                        ratio(stored, resticFloor));
        }
        if (borgOk) {
            std::printf("%-26s %10.2f %10.1f %14.3f\n", "borg create", borgTime, data / borgTime,
                        ratio(stored, borgTime));
            std::printf("%-26s %10.2f %10.1f %14.3f\n", "dd + borg create", borgFloor, data / borgFloor,
                        ratio(stored, borgFloor));
        }
        std::printf("bytes to disk per byte of data: capture daemon %.2f (the file itself and its journal), "
                    "distributor %.2f, repository %.2f; the whole suite %.2f\n",
                    median([](LargeRunS const& r) { return r.mdCapture; }),
                    median([](LargeRunS const& r) { return r.mdDistributor; }),
                    median([](LargeRunS const& r) { return r.mdRepository; }),
                    median([](LargeRunS const& r) { return r.mdSuite; }));
        std::printf("stages done after: files %.2f s, distributor's reads %.2f s, repository's writes %.2f s; "
                    "most held: journal %.1f MB, disk cache %.1f MB\n",
                    median([](LargeRunS const& r) { return r.mdFilesDone; }),
                    median([](LargeRunS const& r) { return r.mdCollectedDone; }),
                    median([](LargeRunS const& r) { return r.mdAppliedDone; }),
                    mb(static_cast<unsigned long long>(median([](LargeRunS const& r) {
                        return static_cast<double>(r.mulJournalMost);
                    }))),
                    mb(static_cast<unsigned long long>(median([](LargeRunS const& r) {
                        return static_cast<double>(r.mulDiskCacheMost);
                    }))));
        int const switches = static_cast<int>(median([](LargeRunS const& r) { return r.miDiskCache; }));
        int const partial = static_cast<int>(median([](LargeRunS const& r) { return r.miPartialResyncs; }));
        bool const noSwitch =
            std::all_of(runs.begin(), runs.end(), [](LargeRunS const& r) { return r.miDiskCache == 0; });
        std::printf("disk-cache switches %d, partial resynchronisations %d (none, %s)\n", switches, partial,
                    met(noSwitch));
        allMet = allMet && noSwitch;
        if (resticOk) {
            bool const held = stored <= large.mdBound * resticFloor;
            std::printf("stored / (dd + restic backup) %.2f (at most %.1f, %s)\n", ratio(stored, resticFloor),
                        large.mdBound, met(held));
            allMet = allMet && held;
        }
        std::fflush(stdout);
    }
    std::printf("\nLarge files: every bound %s\n", met(allMet));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], COUNTER_MODE) == 0)
        return countVersions();
    if (argc == 4 && std::strcmp(argv[1], RANDOM_MODE) == 0)
        return randomStream(application.arguments());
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
    if (!options->msTimeline.isEmpty() && !QDir().mkpath(options->msTimeline)) {
        std::fputs("Cannot make the timeline directory\n", stderr);
        return 1;
    }
    QTemporaryDir temporary(QDir(options->msDirectory).filePath(QStringLiteral("protect-XXXXXX")));
    if (!temporary.isValid()) {
        std::fputs("Cannot make the working directory\n", stderr);
        return 1;
    }
    QString const top = temporary.path();
    if (options->meTree == eLarge)
        return runLargeFiles(*options, top);
    QString const source = top + QStringLiteral("/tree");
    std::optional<TreeS> const tree = makeTree(*options, source);
    if (!tree) {
        std::fputs("Cannot make the tree\n", stderr);
        return 1;
    }
    SizeS const treeSize = sizeOf(source);
    std::printf("Tree: %d names (%d links, %d regular files), %.1f MB, in %s\n", treeSize.miNames, tree->miLinks,
                static_cast<int>(tree->mtFiles.size()), mb(tree->mulBytes), top.toLocal8Bit().constData());

    QList<RunFiguresS> runs;
    for (int run = 1; run <= options->miRuns; ++run) {
        QString const runTop = QStringLiteral("%1/run%2").arg(top).arg(run);
        if (!QDir().mkpath(runTop))
            return 1;
        std::optional<RunFiguresS> const figures = runOnce(*options, *tree, source, runTop, run == 1);
        if (!figures)
            return 1;
        runs.append(*figures);
        std::printf("Run %d: stored in %.2f s (the copy returned after %.2f s, every file findable %.2f s after it "
                    "was stored), change in %.2f s; restic %.2f s and %.2f s; cp -a %.2f s\n",
                    run, figures->mdStoreFirst, figures->mdCopyReturned, figures->mdFindable, figures->mdStoreSecond,
                    figures->matPeers[0].mdFirst, figures->matPeers[0].mdSecond, figures->moFloor.mdPlain);
        std::fflush(stdout);
        QDir(runTop).removeRecursively();
    }
    auto const median = [&](auto figure) { return medianOf(runs, figure); };

    double const bytes = mb(tree->mulBytes);
    double const files = static_cast<double>(treeSize.miNames);
    double const ourFirst = median([](RunFiguresS const& r) { return r.mdStoreFirst; });
    double const copyOnly = median([](RunFiguresS const& r) { return r.mdCopyReturned; });
    double const ourSecond = median([](RunFiguresS const& r) { return r.mdStoreSecond; });
    double const storeFirstAllocated =
        median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstSize.mulAllocated); });
    double const storeFirstUsed = median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstSize.mulUsed); });
    if (options->miRuns > 1)
        std::printf("\nEvery figure below is the median of %d runs\n", options->miRuns);
    std::printf("\nFirst copy, to the last acknowledgement (cp -a alone: %.2f s, %.1f MB/s)\n", copyOnly,
                bytes / copyOnly);
    std::printf("%-8s %10s %10s %10s %14s %14s\n", "", "seconds", "MB/s", "files/s", "allocated MB", "used MB");
    std::printf("%-8s %10s %10s %10s %14.1f %14.1f\n", "tree", "", "", "", mb(treeSize.mulAllocated),
                mb(treeSize.mulApparent));
    std::printf("%-8s %10.2f %10.1f %10.0f %14.1f %14.1f   allocated/used %.3f, used/tree %.3f\n", "store", ourFirst,
                bytes / ourFirst, files / ourFirst, storeFirstAllocated / 1e6, storeFirstUsed / 1e6,
                ratio(storeFirstAllocated, storeFirstUsed),
                ratio(storeFirstUsed, static_cast<double>(treeSize.mulApparent)));
    char const* const names[] = {"restic", "borg"};
    double peerFirst[2] = {0, 0};
    double peerSecond[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        bool const ok = std::all_of(runs.begin(), runs.end(), [i](RunFiguresS const& r) { return r.matPeers[i].mbOk; });
        if (!ok) {
            std::printf("%-8s is not installed or failed: its figures are left out\n", names[i]);
            continue;
        }
        peerFirst[i] = median([i](RunFiguresS const& r) { return r.matPeers[i].mdFirst; });
        peerSecond[i] = median([i](RunFiguresS const& r) { return r.matPeers[i].mdSecond; });
        double const allocated =
            median([i](RunFiguresS const& r) { return static_cast<double>(r.matPeers[i].moAfterFirst.mulAllocated); });
        double const apparent =
            median([i](RunFiguresS const& r) { return static_cast<double>(r.matPeers[i].moAfterFirst.mulApparent); });
        double const rate = bytes / peerFirst[i];
        std::printf("%-8s %10.2f %10.1f %10.0f %14.1f %14.1f   store/%s: speed %.3f\n", names[i], peerFirst[i], rate,
                    files / peerFirst[i], allocated / 1e6, apparent / 1e6, names[i], ratio(bytes / ourFirst, rate));
    }
    printCost("First copy", runs, &RunFiguresS::moFirstCost, static_cast<double>(tree->mulBytes), files);

    double const changed = median([](RunFiguresS const& r) { return static_cast<double>(r.mulChanged); });
    std::printf("\nChange of one file in a hundred (%.1f MB written), to the last acknowledgement\n", changed / 1e6);
    std::printf("%-8s %10s %14s %14s\n", "", "seconds", "allocated MB", "used MB");
    std::printf("%-8s %10.2f %14.1f %14.1f\n", "store", ourSecond,
                median([](RunFiguresS const& r) { return static_cast<double>(r.moSecondSize.mulAllocated); }) / 1e6,
                median([](RunFiguresS const& r) { return static_cast<double>(r.moSecondSize.mulUsed); }) / 1e6);
    for (int i = 0; i < 2; ++i) {
        if (peerSecond[i] <= 0)
            continue;
        std::printf("%-8s %10.2f %14.1f %14.1f   store/%s: time %.3f\n", names[i], peerSecond[i],
                    median([i](RunFiguresS const& r) {
                        return static_cast<double>(r.matPeers[i].moAfterSecond.mulAllocated);
                    }) / 1e6,
                    median([i](RunFiguresS const& r) {
                        return static_cast<double>(r.matPeers[i].moAfterSecond.mulApparent);
                    }) / 1e6,
                    names[i], ratio(ourSecond, peerSecond[i]));
    }
    printCost("Change", runs, &RunFiguresS::moSecondCost, changed, files / 100.0);

    std::printf("\nThe first copy's floor: cp -a of the same tree, not synced\n");
    std::printf("%-22s %10s %10s %14s\n", "", "seconds", "MB/s", "speed/restic");
    double const plain = median([](RunFiguresS const& r) { return r.moFloor.mdPlain; });
    double const bare = median([](RunFiguresS const& r) { return r.moFloor.mdBare; });
    auto const floorLine = [&](char const* name, double taken) {
        if (taken <= 0) {
            std::printf("%-22s could not run\n", name);
            return;
        }
        std::printf("%-22s %10.2f %10.1f %14.3f\n", name, taken, bytes / taken, ratio(peerFirst[0], taken));
    };
    floorLine("plain directory", plain);
    floorLine("bare capture mount", bare);
    floorLine("protected folder", copyOnly);

    // The bounds the small-file and mixed trees are held to.
    std::printf("\nBounds\n");
    double const peerFloor = plain + peerFirst[0];
    std::printf("stored / copy returned          %.2f (small files: at most 1.5, %s)\n", ratio(ourFirst, copyOnly),
                met(ourFirst <= 1.5 * copyOnly));
    if (peerFloor > plain) {
        std::printf("stored / (cp -a + restic)       %.2f (small files: at most 3, %s; mixed: at most 2, %s)\n",
                    ratio(ourFirst, peerFloor), met(ourFirst <= 3 * peerFloor), met(ourFirst <= 2 * peerFloor));
        std::printf("change / restic's second backup %.2f (at most 0.4, %s)\n", ratio(ourSecond, peerSecond[0]),
                    met(ourSecond <= 0.4 * peerSecond[0]));
    }
    double const written = median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstCost.moRepository.mulCalls); });
    double const syncs = median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstCost.mlRepositorySyncs); });
    double const traces = median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstCost.mulTraceBytes); });
    std::printf("written / file data             %.2f (at most 3, %s)\n", ratio(written, static_cast<double>(tree->mulBytes)),
                met(written <= 3 * static_cast<double>(tree->mulBytes)));
    std::printf("syncs per 1,000 files           %.1f (at most 20, %s)\n", ratio(syncs, files / 1000),
                met(syncs >= 0 && syncs <= 20 * files / 1000));
    std::printf("trace bytes per 1,000 files     %.0f (under 1,000, %s)\n", ratio(traces, files / 1000),
                met(traces < files));
    bool const findable = std::all_of(runs.begin(), runs.end(), [](RunFiguresS const& r) { return r.mdFindable >= 0; });
    if (findable) {
        double const after = median([](RunFiguresS const& r) { return r.mdFindable; });
        std::printf("findable after stored (s)       %.2f (at most 10, %s)\n", after, met(after <= 10));
    } else {
        std::printf("findable after stored (s)       not every file was findable (at most 10, NOT met)\n");
    }
    std::printf("disk-cache uses, partial resyncs %.0f, %.0f (none, %s)\n",
                median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstCost.miDiskCache); }),
                median([](RunFiguresS const& r) { return static_cast<double>(r.moFirstCost.miPartialResyncs); }),
                met(std::all_of(runs.begin(), runs.end(), [](RunFiguresS const& r) {
                    return r.moFirstCost.miDiskCache == 0 && r.moFirstCost.miPartialResyncs == 0;
                })));
    return 0;
}
