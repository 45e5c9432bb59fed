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
// Figures: MB/s of the tree's bytes, the repository's size after the first
// run (allocated: the disk blocks of its files; used: for the store, the
// used part of its stream store plus the blocks of its store files, for the
// peers the bytes of their files), and the second run's time and growth.
//
// storeingest_bench [megabytes] [directory]: megabytes of tree, 256 unless
// given; everything goes to a temporary directory (in the system's temporary
// directory, on the disk this runs on) unless one is given.

#include "replication/repository/cleanup.h"
#include "replication/repository/dedup.h"
#include "replication/repository/repositorywindows.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "filtertools/logrecord.h"
#include "replication/common/logentry.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"
#include "replication/repository/benchmarks/benchtools.h"
#include "replication/repository/benchmarks/resyncbenchmode.h"
#include "replication/repository/tests/capturerecords.h"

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

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using BenchTools::count;
using BenchTools::nextRandom;
using BenchTools::randomBytes;
using BenchTools::textBytes;
using BenchTools::RunS;
using BenchTools::runProgram;

char const USAGE[] = "Usage: storeingest_bench [megabytes] [directory]\n"
                     "       storeingest_bench --resync [megabytes] [directory]\n";

constexpr std::uint32_t OPEN = 1;
constexpr std::uint32_t CREATE = 2;
constexpr std::uint32_t OVERWRITE_IF = 5;
constexpr int WRITE_SIZE = 128 * 1024;

// ---- The tree ---------------------------------------------------------------

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Makes the tree under `root` until it holds `total` bytes; its file count.
int makeTree(QString const& root, unsigned long long total)
{
    QStringList directories;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
                directories.append(QStringLiteral("%1/d%2/e%3/f%4").arg(root).arg(a).arg(b).arg(c));
    for (QString const& directory : directories) {
        if (!QDir().mkpath(directory))
            return -1;
    }
    QList<QString> firsts;
    unsigned long long written = 0;
    std::uint32_t state = 12345;
    int files = 0;
    while (written < total) {
        QString const path =
            QStringLiteral("%1/file%2").arg(directories[files % directories.size()]).arg(files, 6, 10, QLatin1Char('0'));
        std::uint32_t const pick = nextRandom(state) >> 8;
        if (!firsts.isEmpty() && pick % 4 == 0) {
            // A copy of an earlier file.
            QString const original = firsts[static_cast<int>((pick >> 4) % firsts.size())];
            if (!QFile::copy(original, path))
                return -1;
            written += static_cast<unsigned long long>(QFileInfo(original).size());
        } else {
            unsigned const kind = (pick >> 2) % 100;
            int const size = kind < 70   ? static_cast<int>(pick % 16384)
                             : kind < 97 ? 65536 + static_cast<int>(pick % (1024 * 1024))
                                         : 8 * 1024 * 1024 + static_cast<int>(pick % (16 * 1024 * 1024));
            QByteArray const bytes = (pick & 1) != 0 ? textBytes(pick, size) : randomBytes(pick, size);
            if (!writeFile(path, bytes))
                return -1;
            firsts.append(path);
            written += static_cast<unsigned long long>(size);
        }
        ++files;
    }
    return files;
}

// ---- Sizes ------------------------------------------------------------------

struct SizeS {
    unsigned long long mulAllocated = 0;
    unsigned long long mulApparent = 0;
};

SizeS sizeOf(QString const& directory)
{
    SizeS size;
    QDirIterator files(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        struct stat status {};
        if (::lstat(QFile::encodeName(files.next()).constData(), &status) == 0) {
            size.mulAllocated += static_cast<unsigned long long>(status.st_blocks) * 512;
            size.mulApparent += static_cast<unsigned long long>(status.st_size);
        }
    }
    return size;
}

// ---- The store's ingest -----------------------------------------------------

// One store with its stream store and the sink of a Linux source, all on
// this thread.
class Ingest {
public:
    bool open(QString const& top)
    {
        mpoStreams = boost::make_shared<Streams>(top + QStringLiteral("/streams"), top + QStringLiteral("/data"));
        if (!*mpoStreams)
            return false;
        mpoStreams->beginThread();
        Store::initialize(Quarn::XmlList(), mpoStreams, {});
        Store::StreamS stream;
        stream.muiReplayId = 1;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("bench@1"));
        stream.msName = QStringLiteral("bench");
        mpoStore = Store::create(1, stream, true);
        if (!mpoStore)
            return false;
        mpoStore->timeStamp(1000);
        mpoSink = std::make_unique<RepositoryWindows>(RepositoryWindows::eLinuxSource, boost::shared_ptr<Manager>(),
                                                      Quarn::MsgAddress(), QStringLiteral("storeingest-bench"),
                                                      ReplayStreamPtr(), LogListPtr(), mpoStore);
        mpoStreams->dedupQueue().receiver();
        mpoStreams->cleanupQueue().receiver();
        return true;
    }

    void close()
    {
        mpoSink.reset();
        mpoStore.reset();
        if (mpoStreams) {
            mpoStreams->flush();
            mpoStreams->endThread();
        }
        mpoStreams.reset();
    }

    // Applies the capture of every file of the tree (created, or rewritten
    // whole when `again`), then takes a snapshot, deduplicates it and cleans
    // up; false at the first failure.
    bool run(QString const& tree, bool again)
    {
        std::uint32_t handle = 1;
        QByteArray const top = "/tree";
        if (!apply(create(handle, top, true, again)) || !apply(close(handle)))
            return fail("The top directory was refused");
        QList<QString> files;
        QDirIterator walk(tree, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList entries;
        while (walk.hasNext())
            entries.append(walk.next());
        // Parents before their children.
        entries.sort();
        for (QString const& entry : entries) {
            QByteArray const path = top + QFile::encodeName(entry.mid(tree.size()));
            ++handle;
            if (QFileInfo(entry).isDir()) {
                if (!apply(create(handle, path, true, again)) || !apply(close(handle)))
                    return fail("A directory was refused");
                continue;
            }
            QFile file(entry);
            if (!file.open(QIODevice::ReadOnly))
                return fail("A file of the tree does not open");
            if (!apply(create(handle, path, false, again)))
                return fail("A create was refused");
            std::uint64_t offset = 0;
            for (;;) {
                QByteArray const data = file.read(WRITE_SIZE);
                if (data.isEmpty())
                    break;
                if (!apply(write(handle, offset, data)))
                    return fail("A write was refused");
                offset += static_cast<std::uint64_t>(data.size());
            }
            if (!apply(close(handle)))
                return fail("A close was refused");
        }
        if (!mpoStore->userSnapshot(0, 1, QStringLiteral("ingest")))
            return fail("The snapshot failed");
        // What the deduplication releases reaches the clean-up queue with
        // the stream store's next checkpoint.
        return dedup() && mpoStreams->flush() && cleanup();
    }

    // The used bytes of the stream store, node and indirect blocks included.
    unsigned long long usedStreams()
    {
        Quarn::XmlList body;
        mpoStreams->statistics(body);
        Quarn::XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        unsigned long long total = 0;
        for (char const* name : {"StreamsUsedStreamData", "UsedNodeData", "StreamsIndirectUsedSize"}) {
            unsigned long long value = 0;
            figures.get(value, QString::fromLatin1(name));
            total += value;
        }
        return total;
    }

    // The stream store's dedup figures and the records the two queues gave.
    void describe(char const* when)
    {
        Quarn::XmlList body;
        mpoStreams->statistics(body);
        Quarn::XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        std::printf("store after the %s ingest:", when);
        for (char const* name : {"StreamsUsedStreamData", "UsedNodeData", "StreamsIndirectUsedSize",
                                 "StreamsIndexedStreams", "StreamsUniqueStreams", "StreamsUniqueData"}) {
            unsigned long long value = 0;
            figures.get(value, QString::fromLatin1(name));
            std::printf(" %s %llu", name, value);
        }
        std::printf(" dedup records %u clean-up records %u\n", muiDedupRecords, muiCleanupRecords);
    }

    void flush()
    {
        mpoStreams->flush();
        mpoStore->freeze();
        mpoStore->thaw();
    }

private:
    static bool fail(char const* what)
    {
        std::fprintf(stderr, "%s\n", what);
        return false;
    }

    bool apply(LogEntry& entry) { return mpoSink->processLog(entry); }
    bool apply(LogEntryPtr const& entry) { return entry && apply(*entry); }

    // A record of the capture daemon's form, numbered in order.
    LogEntryPtr pack(CaptureRecord& record)
    {
        record.view().sequence = ++mulSequence;
        return record.entry();
    }

    LogEntryPtr create(std::uint32_t handle, QByteArray const& path, bool directory, bool exists)
    {
        CaptureRecord record(ePacketCreateWin);
        record.flags(directory ? LOG_FLAG_DIRECTORY : 0).rules({1}).process("writer");
        LogItemCreateWin& fields = record.item().createWin;
        fields.fileId = handle;
        fields.path = record.path(path);
        fields.exists = exists ? 1 : 0;
        fields.attributes = directory ? 0x10 : 0x80;
        fields.options = (exists ? (directory ? OPEN : OVERWRITE_IF) : CREATE) << 24;
        fields.ownerName = record.buffer("\\\\host\\owner");
        fields.userName = record.buffer("\\\\host\\user");
        return pack(record);
    }

    LogEntryPtr write(std::uint32_t handle, std::uint64_t offset, QByteArray const& data)
    {
        CaptureRecord record(ePacketWrite);
        record.rules({1});
        LogItemWrite& fields = record.item().write;
        fields.fileId = handle;
        fields.offset = offset;
        fields.length = static_cast<std::uint64_t>(data.size());
        fields.data = record.buffer(data);
        return pack(record);
    }

    LogEntryPtr close(std::uint32_t handle)
    {
        CaptureRecord record(ePacketClose);
        record.rules({1});
        record.item().fileId.fileId = handle;
        return pack(record);
    }

    // What the deduplication thread does with every record queued.
    bool dedup()
    {
        Quarn::PagedQueue queue = mpoStreams->dedupQueue();
        Quarn::Buffer work(Dedup::WORK_BUFFER_SIZE);
        std::uint64_t waiting = 0;
        while (queue.available(waiting) == Quarn::PagedQueue::eOk && waiting > 0) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return fail("The dedup queue failed");
            ++muiDedupRecords;
            Dedup::DedupRecord request;
            if (Dedup::read(record, request) && request.muiKind == Dedup::eKindDedupSnapshot &&
                !mpoStore->dedupSnapshot(moThread, request.muiInstance, work))
                return fail("The deduplication failed");
            queue.release();
        }
        return true;
    }

    // What the clean-up thread does with every record queued.
    bool cleanup()
    {
        Quarn::PagedQueue queue = mpoStreams->cleanupQueue();
        std::uint64_t waiting = 0;
        while (queue.available(waiting) == Quarn::PagedQueue::eOk && waiting > 0) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return fail("The clean-up queue failed");
            ++muiCleanupRecords;
            char const* const bytes = record.data();
            if (record.size() >= Cleanup::HEADER_SIZE) {
                std::uint32_t const kind = qFromLittleEndian<quint32>(bytes);
                bool done = true;
                if (kind == Cleanup::KIND_DELETE_STREAM && record.size() == Cleanup::DELETE_STREAM_SIZE)
                    done = mpoStreams->deleteStream(qFromLittleEndian<quint64>(bytes + Cleanup::HEADER_SIZE));
                else if (kind == Cleanup::KIND_DELETE_INFO)
                    done = mpoStreams->releaseStreamData(
                        Quarn::Extent(bytes + Cleanup::HEADER_SIZE, record.size() - Cleanup::HEADER_SIZE));
                if (!done)
                    return fail("The clean-up failed");
            }
            queue.release();
        }
        return true;
    }

    boost::shared_ptr<Streams> mpoStreams;
    Store::Pointer mpoStore;
    std::unique_ptr<RepositoryWindows> mpoSink;
    Quarn::ChildManager moThread;
    std::uint64_t mulSequence = 0;
    unsigned muiDedupRecords = 0;
    unsigned muiCleanupRecords = 0;
};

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
    unsigned long long const megabytes = argc > 1 ? count(argv[1]) : 256;
    if (argc > 3 || megabytes == 0 || megabytes > 100000) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    QTemporaryDir temporary(argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("storeingest-XXXXXX"))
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

    int const files = makeTree(tree, megabytes * 1000000ull);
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
    {
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Store Ingest Bench"));
        Ingest ingest;
        if (!ingest.open(ours)) {
            std::fputs("Cannot create the store\n", stderr);
            return 1;
        }
        QString const repository = ours + QStringLiteral("/repository");
        Clock::time_point start = Clock::now();
        bool ok = ingest.run(tree, false);
        ingest.flush();
        storeFirst = seconds(start);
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
