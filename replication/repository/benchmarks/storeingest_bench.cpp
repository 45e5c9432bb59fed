// Ingest of a mixed tree into a store beside `restic backup` and `borg create`
// of the same tree, on the same disk in the same run.
//
// The tree has three levels of small, medium and large files, part random
// and part text, a quarter of them copies of others. The store takes it as
// the Linux capture daemon reports it: one create, 128 KiB writes and a close
// per file, applied by the sink of a Linux source; then a user snapshot, its
// deduplication and the clean-up of what the deduplication released, as the
// repository's housekeeping threads do them. The peers back the tree up into
// repositories of their own (restic with its default encryption and
// compression, borg unencrypted with its default compression).
//
// Each then takes the unchanged tree a second time: the store as the capture
// of every file rewritten whole, the peers as a second backup run.
//
// Figures: MB/s and files/s of the tree's bytes, the repository's size after
// the first run (allocated: the disk blocks of its files; used: for the
// store, the used part of its stream store plus the blocks of its store
// files, for the peers the bytes of their files), what the store wrote per
// byte of file data, its syncs and its trace bytes per 1,000 files, and the
// second run's time and growth.
//
// storeingest_bench [--tree generated|small|mixed] [--files N] [megabytes]
// [directory]: the generated tree unless --tree names the small-file tree
// (--files files of 1 to 8 KiB, 50,000 unless given) or the mixed one (this
// machine's documentation, manual pages and an icon theme, then random files
// up to the size; its symbolic links are left out); megabytes of tree, 256
// unless given (315 for the mixed tree); everything goes to a temporary
// directory (in the system's temporary directory, on the disk this runs on)
// unless one is given.

#include "replication/repository/benchmarks/storeingest.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "replication/repository/benchmarks/benchtools.h"
#include "replication/repository/benchmarks/resyncbenchmode.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using BenchTools::count;
using BenchTools::RunS;
using BenchTools::runProgram;
using StoreIngest::Ingest;
using StoreIngest::makeTree;
using StoreIngest::SizeS;
using StoreIngest::sizeOf;

char const USAGE[] = "Usage: storeingest_bench [--tree generated|small|mixed] [--files N] [megabytes] [directory]\n"
                     "       storeingest_bench --resync [megabytes] [directory]\n";

// ---- The peers --------------------------------------------------------------

// A peer's two runs and its repository's sizes.
struct PeerS {
    char const* mpcName = "";
    bool mbPresent = false;
    bool mbOk = false;
    RunS moFirst;
    RunS moSecond;
    SizeS moAfterFirst;
    SizeS moAfterSecond;
};

PeerS restic(QString const& top, QString const& tree)
{
    PeerS peer;
    peer.mpcName = "restic";
    QString const program = QStandardPaths::findExecutable(QStringLiteral("restic"));
    if (program.isEmpty())
        return peer;
    peer.mbPresent = true;
    QString const repository = top + QStringLiteral("/restic");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("bench"));
    environment.insert(QStringLiteral("RESTIC_CACHE_DIR"), top + QStringLiteral("/restic-cache"));
    QStringList const common{QStringLiteral("--repo"), repository, QStringLiteral("--quiet")};
    if (!runProgram(program, common + QStringList{QStringLiteral("init")}, top, environment).mbOk)
        return peer;
    QStringList const backup = common + QStringList{QStringLiteral("backup"), QFileInfo(tree).fileName()};
    peer.moFirst = runProgram(program, backup, top, environment);
    peer.moAfterFirst = sizeOf(repository);
    peer.moSecond = runProgram(program, backup, top, environment);
    peer.moAfterSecond = sizeOf(repository);
    peer.mbOk = peer.moFirst.mbOk && peer.moSecond.mbOk;
    return peer;
}

PeerS borg(QString const& top, QString const& tree)
{
    PeerS peer;
    peer.mpcName = "borg";
    QString const program = QStandardPaths::findExecutable(QStringLiteral("borg"));
    if (program.isEmpty())
        return peer;
    peer.mbPresent = true;
    QString const repository = top + QStringLiteral("/borg");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BORG_BASE_DIR"), top + QStringLiteral("/borg-base"));
    environment.insert(QStringLiteral("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK"), QStringLiteral("yes"));
    environment.insert(QStringLiteral("BORG_RELOCATED_REPO_ACCESS_IS_OK"), QStringLiteral("yes"));
    if (!runProgram(program, {QStringLiteral("init"), QStringLiteral("--encryption=none"), repository}, top, environment)
             .mbOk)
        return peer;
    QString const name = QFileInfo(tree).fileName();
    peer.moFirst = runProgram(program, {QStringLiteral("create"), repository + QStringLiteral("::first"), name}, top,
                           environment);
    peer.moAfterFirst = sizeOf(repository);
    peer.moSecond = runProgram(program, {QStringLiteral("create"), repository + QStringLiteral("::second"), name}, top,
                            environment);
    peer.moAfterSecond = sizeOf(repository);
    peer.mbOk = peer.moFirst.mbOk && peer.moSecond.mbOk;
    return peer;
}

double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : 0;
}

double mb(unsigned long long bytes)
{
    return static_cast<double>(bytes) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--resync") == 0)
        return resyncBenchMode(argc - 1, argv + 1);
    enum { eGenerated, eSmall, eMixed } kind = eGenerated;
    unsigned long long smallFiles = 50000;
    int first = 1;
    bool valid = true;
    while (valid && first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0) {
        char const* const value = argv[first + 1];
        if (std::strcmp(argv[first], "--tree") == 0 && std::strcmp(value, "generated") == 0)
            kind = eGenerated;
        else if (std::strcmp(argv[first], "--tree") == 0 && std::strcmp(value, "small") == 0)
            kind = eSmall;
        else if (std::strcmp(argv[first], "--tree") == 0 && std::strcmp(value, "mixed") == 0)
            kind = eMixed;
        else if (std::strcmp(argv[first], "--files") == 0 && (smallFiles = count(value)) > 0 && smallFiles <= 10000000)
            ;
        else
            valid = false;
        first += 2;
    }
    unsigned long long const megabytes = argc > first ? count(argv[first]) : kind == eMixed ? 315 : 256;
    if (!valid || argc > first + 2 || megabytes == 0 || megabytes > 100000 ||
        (argc > first && std::strncmp(argv[first], "--", 2) == 0)) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    QTemporaryDir temporary(argc > first + 1
                                ? QDir(QString::fromLocal8Bit(argv[first + 1])).filePath(QStringLiteral("storeingest-XXXXXX"))
                                : QDir::temp().filePath(QStringLiteral("storeingest-XXXXXX")));
    if (!temporary.isValid()) {
        std::fputs("Cannot make the working directory\n", stderr);
        return 1;
    }
    QString const top = temporary.path();
    QString const tree = top + QStringLiteral("/tree");
    QString const ours = top + QStringLiteral("/store");
    QString const home = ours + QStringLiteral("/home");
    if (!QDir().mkpath(ours + QStringLiteral("/streams")) || !QDir().mkpath(ours + QStringLiteral("/data")) ||
        !QDir().mkpath(home + QStringLiteral("/runtime"))) {
        std::fputs("Cannot make the directories\n", stderr);
        return 1;
    }
    // The store finds its stores directory through the suite's fixed paths;
    // set before anything starts a thread.
    QFile registry(ours + QStringLiteral("/registry.cfg"));
    registry.open(QIODevice::WriteOnly);
    registry.close();
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
    qputenv("QUARN_REPOSITORY", QFile::encodeName(ours + QStringLiteral("/repository")));
    qputenv("QUARN_CATALOG_STORE", QFile::encodeName(home + QStringLiteral("/catalog")));
    qunsetenv("QUARN_REPOSITORY_STORES");
    qunsetenv("QUARN_REPOSITORY_STREAMS");
    qunsetenv("QUARN_REPOSITORY_STREAM_DATA");
    if (!Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::runtime())) {
        std::fputs("Cannot set up the paths\n", stderr);
        return 1;
    }

    int files = -1;
    if (kind == eGenerated) {
        files = makeTree(tree, megabytes * 1000000ull);
    } else {
        BenchTools::TreeS made;
        bool const ok = kind == eSmall ? BenchTools::makeSmallTree(tree, static_cast<int>(smallFiles), made)
                                       : BenchTools::makeMixedTree(tree, megabytes * 1000000ull, made);
        if (ok)
            files = static_cast<int>(made.mtFiles.size());
    }
    if (files < 0) {
        std::fputs("Cannot make the tree\n", stderr);
        return 1;
    }
    SizeS const treeSize = sizeOf(tree);
    std::printf("Tree: %d files, %.1f MB, in %s\n", files, mb(treeSize.mulApparent), top.toLocal8Bit().constData());

    // The store first, then the peers, each with the tree in the page cache
    // from its making.
    double storeFirst = 0;
    double storeSecond = 0;
    SizeS storeAfterFirst;
    SizeS storeAfterSecond;
    unsigned long long usedFirst = 0;
    unsigned long long usedSecond = 0;
    BenchTools::ProcessIoS firstIo;
    long long firstSyncs = -1;
    unsigned long long firstTraces = 0;
    unsigned durablePoints = 0;
    {
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Store Ingest Bench"));
        Ingest ingest;
        if (!ingest.open(ours + QStringLiteral("/streams"), ours + QStringLiteral("/data"))) {
            std::fputs("Cannot create the store\n", stderr);
            return 1;
        }
        QString const repository = ours + QStringLiteral("/repository");
        QString const self = QString::number(::getpid());
        BenchTools::DirectoryGrowth traces(Quarn::FixedPath::trace());
        BenchTools::ProcessIoS const ioBefore = BenchTools::processIo(self);
        auto syncs = std::make_unique<BenchTools::SyncCount>(QStringList{self});
        Clock::time_point start = Clock::now();
        bool ok = ingest.run(tree, false);
        ingest.flush();
        storeFirst = seconds(start);
        firstSyncs = syncs->stop();
        syncs.reset();
        firstIo = BenchTools::processIo(self) - ioBefore;
        firstTraces = traces.grown();
        durablePoints = ingest.durablePoints();
        storeAfterFirst = sizeOf(ours);
        usedFirst = ingest.usedStreams() + sizeOf(repository).mulAllocated;
        ingest.describe("first");
        start = Clock::now();
        ok = ok && ingest.run(tree, true);
        ingest.flush();
        storeSecond = seconds(start);
        storeAfterSecond = sizeOf(ours);
        usedSecond = ingest.usedStreams() + sizeOf(repository).mulAllocated;
        ingest.describe("second");
        ingest.close();
        if (!ok) {
            std::fputs("The store's ingest failed\n", stderr);
            return 1;
        }
    }
    PeerS const peers[] = {restic(top, tree), borg(top, tree)};

    double const bytes = static_cast<double>(treeSize.mulApparent);
    std::printf("\nFirst ingest (snapshot, dedup and clean-up included for the store)\n");
    std::printf("%-8s %10s %14s %14s\n", "", "MB/s", "allocated MB", "used MB");
    std::printf("%-8s %10.1f %14.1f %14.1f\n", "store", mb(bytes) / storeFirst, mb(storeAfterFirst.mulAllocated),
                mb(usedFirst));
    for (PeerS const& peer : peers) {
        if (!peer.mbPresent) {
            std::printf("%-8s is not installed: its figures are left out\n", peer.mpcName);
            continue;
        }
        if (!peer.mbOk) {
            std::printf("%-8s failed: its figures are left out\n", peer.mpcName);
            continue;
        }
        double const rate = mb(bytes) / peer.moFirst.mdSeconds;
        std::printf("%-8s %10.1f %14.1f %14.1f   store/%s: speed %.3f, allocated %.3f, used %.3f\n", peer.mpcName, rate,
                    mb(peer.moAfterFirst.mulAllocated), mb(peer.moAfterFirst.mulApparent), peer.mpcName,
                    ratio(mb(bytes) / storeFirst, rate),
                    ratio(static_cast<double>(storeAfterFirst.mulAllocated), static_cast<double>(peer.moAfterFirst.mulAllocated)),
                    ratio(static_cast<double>(usedFirst), static_cast<double>(peer.moAfterFirst.mulApparent)));
    }

    double const thousands = static_cast<double>(files) / 1000.0;
    std::printf("store: %.0f files/s; wrote %.2f bytes per byte of file data (%.1f MB in write calls, %.2f per byte "
                "towards the disk)\n",
                static_cast<double>(files) / storeFirst, ratio(static_cast<double>(firstIo.mulCalls), bytes),
                mb(firstIo.mulCalls), ratio(static_cast<double>(firstIo.mulDisk), bytes));
    if (firstSyncs < 0)
        std::printf("store: syncs could not be counted (perf stat and the system-call trace points)\n");
    else
        std::printf("store: %.1f syncs per 1,000 files, %u durable points\n",
                    ratio(static_cast<double>(firstSyncs), thousands), durablePoints);
    std::printf("store: traces grew by %.0f bytes per 1,000 files\n", ratio(static_cast<double>(firstTraces), thousands));

    auto growth = [](unsigned long long after, unsigned long long before) {
        return after >= before ? mb(after - before) : -mb(before - after);
    };
    std::printf("\nSecond ingest of the unchanged tree\n");
    std::printf("%-8s %10s %20s %16s\n", "", "seconds", "allocated growth MB", "used growth MB");
    double const storeAllocatedGrowth = growth(storeAfterSecond.mulAllocated, storeAfterFirst.mulAllocated);
    double const storeUsedGrowth = growth(usedSecond, usedFirst);
    std::printf("%-8s %10.2f %20.2f %16.2f\n", "store", storeSecond, storeAllocatedGrowth, storeUsedGrowth);
    for (PeerS const& peer : peers) {
        if (!peer.mbPresent || !peer.mbOk)
            continue;
        double const allocated = growth(peer.moAfterSecond.mulAllocated, peer.moAfterFirst.mulAllocated);
        double const used = growth(peer.moAfterSecond.mulApparent, peer.moAfterFirst.mulApparent);
        std::printf("%-8s %10.2f %20.2f %16.2f   store/%s: time %.3f\n", peer.mpcName, peer.moSecond.mdSeconds,
                    allocated, used, peer.mpcName, ratio(storeSecond, peer.moSecond.mdSeconds));
    }
    return 0;
}
