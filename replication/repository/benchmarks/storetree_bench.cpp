// By-path operations of a store beside the same operations on the local file
// system, on the same disk in the same run:
//   - one directory: creating N files by path, looking each up by path and
//     renaming each by path (a new entry is placed by a search of the
//     directory's pages from the first, so creating grows with the size of
//     the directory);
//   - a deep tree: making a chain of D directories one by one by path, then
//     looking up the bottom of the chain and renaming a file there back and
//     forth, D times each (every path is resolved from the root).
//
// storetree_bench [entries] [depth] [directory]: entries defaults to 100000,
// depth to 500; the files go to a temporary directory (in the system's
// temporary directory, on the disk this runs on) unless one is given.

#include "replication/repository/sinkhandle.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using BenchTools::count;

char const USAGE[] = "Usage: storetree_bench [entries] [depth] [directory]\n";

// Turns two elapsed times for the same number of operations into rates and prints their ratio,
// store over file system, so a figure above 1 means the store was faster. 100,000 operations in 2
// s against 0.5 s give 50,000 and 200,000 ops/s and a ratio of 0.250.
void line(char const* what, unsigned long long operations, double store, double plain)
{
    // A time of zero gives a rate of 0 in place of a division by zero; the ratio below is guarded
    // the same way.
    double const storeRate = store > 0 ? operations / store : 0;
    double const plainRate = plain > 0 ? operations / plain : 0;
    std::printf("%-30s %12.0f ops/s  file system %12.0f ops/s  ratio %7.3f\n", what, storeRate, plainRate,
                plainRate > 0 ? storeRate / plainRate : 0);
}

// Pads the number to seven digits, so name(42) is file0000042. The largest index main allows,
// 9,999,999, still fits, which keeps every name the same length and distinct.
QString name(unsigned long long i)
{
    return QStringLiteral("file%1").arg(i, 7, 10, QLatin1Char('0'));
}

// Returns false so that a step can be written as "ok = step || fail(text)": the text is printed
// only when the step fails, and ok then ends the loop.
bool fail(char const* what)
{
    std::fprintf(stderr, "%s\n", what);
    return false;
}

} // namespace

// Runs each operation first on the store and then on plain files, under the same base directory.
// One ok flag runs through all phases: after the first failure the remaining loops do no rounds.
// The exit code is 2 for bad arguments and 1 for a failed setup or operation.
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned long long const entries = argc > 1 ? count(argv[1]) : 100000;
    unsigned long long const depth = argc > 2 ? count(argv[2]) : 500;
    // The entry limit matches the seven digits of name(). At the depth limit the plain path grows
    // by two characters a level, to about 3,000 on top of the base, against Linux's limit of 4,096
    // bytes for a path.
    if (argc > 4 || entries == 0 || entries > 10000000 || depth == 0 || depth > 1500) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Declared ahead of the streams and the store, so it is destroyed after them and removes its
    // directory last. Files put in a directory given as an argument are left there.
    QTemporaryDir temporary;
    QString const base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : temporary.path();
    QDir top(base);
    QString const home = top.filePath(QStringLiteral("home"));
    QString const plain = top.filePath(QStringLiteral("plain"));
    // plain/flat has to exist before the timed loops, since opening a QFile does not make its
    // parent directory. The deep chain is not made here because making it is one of the
    // measurements.
    if (!top.mkpath(QStringLiteral("streams")) || !top.mkpath(QStringLiteral("data")) || !QDir().mkpath(home) ||
        !QDir().mkpath(plain + QStringLiteral("/flat"))) {
        std::fputs("Cannot make the directories\n", stderr);
        return 1;
    }
    // The store finds its stores directory through the suite's fixed paths;
    // set before anything starts a thread.
    QFile registry(top.filePath(QStringLiteral("registry.cfg")));
    registry.open(QIODevice::WriteOnly);
    registry.close();
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
    qputenv("QUARN_REPOSITORY", QFile::encodeName(home + QStringLiteral("/repository")));
    qputenv("QUARN_CATALOG_STORE", QFile::encodeName(home + QStringLiteral("/catalog")));
    // Drops a value inherited from the calling shell, so the run does not depend on it.
    qunsetenv("QUARN_REPOSITORY_STORES");
    if (!Quarn::FixedPath::initialize()) {
        std::fputs("Cannot set up the paths\n", stderr);
        return 1;
    }
    std::printf("%llu entries in one directory, a chain of %llu directories, in %s\n", entries, depth,
                base.toLocal8Bit().constData());

    auto streams = boost::make_shared<Streams>(top.filePath(QStringLiteral("streams")),
                                               top.filePath(QStringLiteral("data")));
    if (!*streams) {
        std::fputs("Cannot create the stream store\n", stderr);
        return 1;
    }
    streams->beginThread();
    Store::initialize(Quarn::XmlList(), streams, {});
    bool ok = true;
    {
        Store::StreamS stream;
        stream.muiReplayId = 1;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("bench@1"));
        stream.msName = QStringLiteral("bench");
        Store::Pointer store = Store::create(1, stream, true);
        if (!store) {
            std::fputs("Cannot create the store\n", stderr);
            return 1;
        }
        store->timeStamp(1000);
        // Built once, outside the timing, and passed to every createStream call below.
        NodeInfo const info(store->caseSensitivity(), NodeInfo::eNodeInfoNode);
        Store::VersioningS const versioning;
        QString const flat = plain + QStringLiteral("/flat/");

        // One directory.
        Clock::time_point start = Clock::now();
        // No separate call makes "flat" in the store, so the loop relies on createStream to accept
        // a path whose parent was never made explicitly.
        for (unsigned long long i = 0; ok && i < entries; ++i)
            ok = store->createStream(0, {QStringLiteral("flat"), name(i)}, NodeInfo::DATA, info, 1, Quarn::Extent(),
                                     versioning, Store::Dedup) ||
                 fail("Store create failed");
        double const storeCreate = seconds(start);
        start = Clock::now();
        // Each round creates an empty file and closes it when the QFile goes out of scope, so the
        // close is timed too. Building the name is timed on both sides.
        for (unsigned long long i = 0; ok && i < entries; ++i) {
            QFile file(flat + name(i));
            ok = file.open(QIODevice::WriteOnly) || fail("File create failed");
        }
        double const plainCreate = seconds(start);
        start = Clock::now();
        // An id of 0 counts as not found. The lookups must come before the renames, which take
        // these names away.
        for (unsigned long long i = 0; ok && i < entries; ++i)
            ok = store->pathFileId({QStringLiteral("flat"), name(i)}, 0) != 0 || fail("Store lookup failed");
        double const storeLookup = seconds(start);
        start = Clock::now();
        for (unsigned long long i = 0; ok && i < entries; ++i)
            ok = QFileInfo::exists(flat + name(i)) || fail("File lookup failed");
        double const plainLookup = seconds(start);
        start = Clock::now();
        // Every entry gets a new name in the same directory, file0000042 becoming file0000042r, so
        // no rename meets an existing target.
        for (unsigned long long i = 0; ok && i < entries; ++i)
            ok = store->renamePath({QStringLiteral("flat"), name(i)}, {QStringLiteral("flat"), name(i) + QLatin1Char('r')},
                                   versioning, Store::Dedup) ||
                 fail("Store rename failed");
        double const storeRename = seconds(start);
        start = Clock::now();
        for (unsigned long long i = 0; ok && i < entries; ++i)
            ok = QFile::rename(flat + name(i), flat + name(i) + QLatin1Char('r')) || fail("File rename failed");
        double const plainRename = seconds(start);

        // A deep tree.
        QStringList chain{QStringLiteral("deep")};
        QString plainChain = plain + QStringLiteral("/deep");
        start = Clock::now();
        // The path is extended after each directory is made, so it ends one element longer than
        // what exists. With a depth of 3, deep, deep/d and deep/d/d are made and chain is left as
        // deep/d/d/d.
        for (unsigned long long i = 0; ok && i < depth; ++i) {
            ok = store->makeDirectory(chain) || fail("Store directory failed");
            chain.append(QStringLiteral("d"));
        }
        double const storeChain = seconds(start);
        start = Clock::now();
        // mkdir makes a single level and needs its parent, so the chain has to grow from the top
        // down.
        for (unsigned long long i = 0; ok && i < depth; ++i) {
            ok = QDir().mkdir(plainChain) || fail("Directory failed");
            plainChain += QStringLiteral("/d");
        }
        double const plainChainTime = seconds(start);
        // Replaces the surplus last element with the file's name, giving deep/d/d/leaf for a depth
        // of 3. The plain path gets the same by cutting its final "d" and keeping the slash.
        chain.last() = QStringLiteral("leaf");
        plainChain.chop(1);
        plainChain += QStringLiteral("leaf");
        // Not inside a loop, so ok is tested here explicitly to skip the step after an earlier
        // failure.
        ok = ok && (store->createStream(0, chain, NodeInfo::DATA, info, 1, Quarn::Extent(), versioning,
                                        Store::Dedup) ||
                    fail("Store create failed"));
        // The temporary QFile closes at the end of the statement, before the clock starts again.
        QFile(plainChain).open(QIODevice::WriteOnly);
        start = Clock::now();
        // Looks up the same path every time; depth serves as both the length of the path and the
        // number of rounds.
        for (unsigned long long i = 0; ok && i < depth; ++i)
            ok = store->pathFileId(chain, 0) != 0 || fail("Deep store lookup failed");
        double const storeDeepLookup = seconds(start);
        start = Clock::now();
        for (unsigned long long i = 0; ok && i < depth; ++i)
            ok = QFileInfo::exists(plainChain) || fail("Deep file lookup failed");
        double const plainDeepLookup = seconds(start);
        QStringList other = chain;
        other.last() = QStringLiteral("other");
        // The 4 is the length of "leaf", so both names lie in the same bottom directory.
        QString const plainOther = plainChain.left(plainChain.size() - 4) + QStringLiteral("other");
        start = Clock::now();
        // Even rounds rename leaf to other and odd rounds rename it back, so each round finds its
        // source present and its target free. The plain loop must alternate in the same way to do
        // equal work.
        for (unsigned long long i = 0; ok && i < depth; ++i)
            ok = (i % 2 == 0 ? store->renamePath(chain, other, versioning, Store::Dedup)
                             : store->renamePath(other, chain, versioning, Store::Dedup)) ||
                 fail("Deep store rename failed");
        double const storeDeepRename = seconds(start);
        start = Clock::now();
        for (unsigned long long i = 0; ok && i < depth; ++i)
            ok = (i % 2 == 0 ? QFile::rename(plainChain, plainOther) : QFile::rename(plainOther, plainChain)) ||
                 fail("Deep file rename failed");
        double const plainDeepRename = seconds(start);

        // After a failure some loops were cut short or skipped, and their times would not match
        // the operation counts, so no figures are printed.
        if (ok) {
            line("Create in one directory", entries, storeCreate, plainCreate);
            line("Look up in one directory", entries, storeLookup, plainLookup);
            line("Rename in one directory", entries, storeRename, plainRename);
            line("Make a chain of directories", depth, storeChain, plainChainTime);
            line("Look up at the bottom", depth, storeDeepLookup, plainDeepLookup);
            line("Rename at the bottom", depth, storeDeepRename, plainDeepRename);
        }
    }
    // The block above has ended, so its pointer to the store is released before the shutdown. The
    // streams were started before Store::initialize and are ended after the shutdown, in reverse
    // order.
    Store::shutdown();
    streams->endThread();
    return ok ? 0 : 1;
}
