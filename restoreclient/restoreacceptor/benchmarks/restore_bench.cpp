// A restore job's speed beside `restic restore` of the same tree, on the same
// disk in the same run.
//
// The tree is the resynchronisation benchmark's generated one: half its bytes
// in small files (1 to 64 KiB), a quarter in files of 1 MiB and a quarter in
// files of 32 MiB, some small files with a second hard link and a few files
// with holes. It goes into a store of this node's repository through the
// repository's ingest path (the capture daemon's records of every file,
// with its security descriptor, applied by the sink of a Linux source, then a
// user snapshot, its deduplication and clean-up; a second name of a file and
// a file's holes come in as plain data, as a capture of the copied tree would
// have them), and restic backs the same tree up into a repository of its own
// beside it. Then a one-node suite starts on a real hub: the real node
// manager (this machine its own master), the real repository program over the
// store just written, the catalogue proxy, and the restore programs the hub
// starts by name. The benchmark plays the console: it starts the catalogue
// restore program as the catalogue store does, then a director, hands it the
// settings for the snapshot's whole tree and follows the job to its final
// status; the director, the acceptor, the proxy, the catalogue restore
// program and the repository's restore agent do the rest, and the acceptor
// writes the tree to a fresh folder. The catalogue store and its retirement
// thread, and the node's log keeper, are the tests' stand-ins (the job does
// not read the catalogue).
//
// Both restored trees are held against the source (SHA-1 of every file)
// before any figure is printed. Figures: MB/s of the tree's bytes (every
// name's full length), from the director's start to its final status for the
// job and from start to exit for restic, and the ratio ours/restic of the
// speeds. The page cache is written back before each restore.
//
// restore_bench [MiB] [directory]: MiB of file data, 200 unless given;
// everything goes to a temporary directory below the directory (the
// system's temporary directory unless given). With QUARN_RESTORE_BENCH_KEEP
// set, the directory is kept.

#include "restoreclient/restoreacceptor/tests/restorejobsuite.h"

#include "replication/repository/benchmarks/benchtools.h"
#include "replication/repository/benchmarks/storeingest.h"
#include "replication/resync/receiver/benchmarks/generatedtree.h"

#include "replication/common/filehandle.h"

#include "test/support/catalogproxywait.h"
#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using RestoreJob::emptyList;

char const USAGE[] = "Usage: restore_bench [MiB] [directory]\n";
QString const MACHINE = QStringLiteral("restore@0001");
// Where the tree sits in the store, and so in the source map.
QByteArray const STORE_TOP = "/bench/tree";
QString const SOURCE_MAP = QStringLiteral("/bench");
constexpr std::uint64_t STORE_ID = 1;
// A job of a few GiB on a loaded machine.
int const JOB_MS = 4 * 3600 * 1000;

// Every file's digest under a root, by path below it.
QStringList sha1List(QString const& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            lines << QStringLiteral("unreadable  ") + path.mid(root.size());
        else
            lines << QString::fromLatin1(hash.result().toHex()) + QStringLiteral("  ") + path.mid(root.size());
    }
    lines.sort();
    return lines;
}

bool sameTree(QStringList const& expected, QString const& root, char const* what)
{
    QStringList const found = sha1List(root);
    if (found == expected)
        return true;
    int differing = 0;
    for (QString const& line : expected)
        differing += found.contains(line) ? 0 : 1;
    std::fprintf(stderr, "%s differs from the tree: %lld files of %lld, %d missing or different\n", what,
                 static_cast<long long>(found.size()), static_cast<long long>(expected.size()), differing);
    return false;
}

double mb(double bytes) { return bytes / 1e6; }

// Waits until the context at the address has told its hub it is ready.
bool waitReady(MsgAddress const& address, int seconds)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body).send(true);
    for (;;) {
        Msg const ready = Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), seconds);
        if (!ready.isValid())
            return false;
        if (MsgAddress(ready.getXmlList(nullptr, QStringLiteral("Address"))) == address)
            return ready.get(QStringLiteral("Success"), false);
    }
}

// The tree into store 1 through the repository's ingest path, on a context
// of its own that ends before the repository starts; the snapshot's
// instance, 0 when the ingest failed.
std::uint32_t ingestTree(QString const& tree, double& ingestSeconds)
{
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Restore Bench Ingest"));
    StoreIngest::Ingest ingest;
    QString const streams = Quarn::FixedPath::repositoryStreams();
    QString const data = Quarn::FixedPath::repositoryStreamData();
    ingest.setSecurity(true);
    if (!QDir().mkpath(streams) || !QDir().mkpath(data) || !ingest.open(streams, data)) {
        std::fputs("Cannot create the store\n", stderr);
        return 0;
    }
    Clock::time_point const start = Clock::now();
    bool const ok = ingest.run(tree, false, STORE_TOP);
    ingest.flush();
    ingestSeconds = seconds(start);
    std::uint32_t const instance = ok ? ingest.store()->currentInstance() : 0;
    ingest.close();
    Store::shutdown();
    if (!ok)
        std::fputs("The store's ingest failed\n", stderr);
    return instance;
}

// The one-node suite: hub, node manager, repository, catalogue proxy, the
// stand-ins, and the console's context with the catalogue restore program.
class Suite {
public:
    explicit Suite(QString const& directory) : moNode(MACHINE, directory, QByteArray(64, 'b')) {}

    ~Suite()
    {
        mpoContext.reset();
        moLogKeeper.stop();
        moRetirement.kill();
        moCatalogStore.kill();
        moNode.stop();
    }

    QString home() const { return moNode.home(); }

    // Before the hub starts: the repository's and the catalogue store's
    // places, the node's profile and configuration, and its services.
    void configure(QString const& repository, QString const& catalog)
    {
        moNode.reservePorts();
        moNode.addRegistryValue(QStringLiteral("Repository"), repository);
        moNode.addRegistryValue(QStringLiteral("CatalogStore"), catalog);
        moNode.setMasterProfile(MACHINE);
        XmlList restore = emptyList();
        restore.set(QStringLiteral("RestoreTimeout"), 60u, XmlList::eSetModify);
        moNode.addConfig(QStringLiteral("restore.cfg"), restore);
        moNode.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        moNode.addService(QStringLiteral("Repository"), QStringLiteral(QUARN_REPOSITORY_PROGRAM), 1);
        moNode.addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
        moNode.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
        moNode.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
        moNode.addService(QStringLiteral("catrestore"), QStringLiteral(QUARN_CATRESTORE_PROGRAM), 0);
    }

    bool start()
    {
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !moNode.waitForLinkListener())
            return fail("The hub did not start");
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
        if (!moLogKeeper.start())
            return fail("The log keeper did not attach");
        if (!moNode.attach(moCatalogStore, QStringLiteral(QUARN_CATALOGSTORE_HELPER)) ||
            moCatalogStore.waitFor(QStringLiteral("ready")) < 0)
            return fail("The stand-in catalogue store did not start");
        if (!moNode.attach(moRetirement, QStringLiteral(QUARN_MSG_HELPER),
                           {"--name", "Metadata Store Retirement", "--group", "CatalogStore", "--ready"}) ||
            moRetirement.waitFor([](QString const& line) { return line.startsWith("attached"); }) < 0)
            return fail("The stand-in retirement thread did not start");
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                      Quarn::Context::eDoNotWaitAtStartOfDay,
                                                      QStringLiteral("Restore Bench Console"));
        if (!*mpoContext)
            return fail("The console did not attach");
        if (!waitReady(MsgAddress(QStringLiteral("Repository"), QStringLiteral("Repository")), 120))
            return fail("The repository did not become ready");
        // The catalogue restore program, as the catalogue store starts it.
        Quarn::ProcessCreate const catrestore(Quarn::Context::machineName(), QStringLiteral("catrestore"));
        if (!catrestore)
            return fail("The catalogue restore program did not start");
        if (!waitForCatalogProxy(300))
            return fail("The catalogue proxy did not answer");
        return true;
    }

    // Runs one job for the settings: its final status (-1 when none came),
    // the number of progress reports and its time from the director's start.
    int restore(XmlList const& body, int& progress, double& jobSeconds)
    {
        Clock::time_point const start = Clock::now();
        Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
        if (!director) {
            fail("The director did not start");
            return -1;
        }
        Msg settings(director.address(), QStringLiteral("rrSettings"), body);
        settings.setCookie(QStringLiteral("bench-1"));
        settings.send(true);
        QDeadlineTimer const deadline(JOB_MS);
        while (!deadline.hasExpired()) {
            Msg const msg = Msg::wait(QStringList{QStringLiteral("rrProgress"), QStringLiteral("rrStatusUpdate")}, 1);
            if (!msg.isValid() || msg.source() != director.address() || msg.getCookie() != QStringLiteral("bench-1"))
                continue;
            if (msg.name() == QStringLiteral("rrStatusUpdate")) {
                jobSeconds = seconds(start);
                return msg.get(QStringLiteral("rrStatus"), -1);
            }
            ++progress;
        }
        return -1;
    }

    // The job's entries in the system log, for a job that did not end well.
    void report()
    {
        moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), nullptr, 10);
        for (RestoreJob::LogEntryS const& entry : moLogKeeper.entries())
            std::fprintf(stderr, "log: %s %s\n", entry.msText.toLocal8Bit().constData(),
                         RestoreJob::textOf(entry.moBody, QStringLiteral("%1p")).left(4000).toLocal8Bit().constData());
    }

private:
    static bool fail(char const* what)
    {
        std::fprintf(stderr, "%s\n", what);
        return false;
    }

    HubNode moNode;
    RestoreJob::LogKeeper moLogKeeper;
    HubLineProgram moCatalogStore;
    HubLineProgram moRetirement;
    std::unique_ptr<Quarn::Context> mpoContext;
};

// The settings of a restore of the snapshot's whole tree to the destination.
XmlList settings(QString const& snapshot, QString const& destination, unsigned long long bytes)
{
    XmlList item;
    item.set(QStringLiteral("rrItemType"), 2u, XmlList::eSetModify);
    item.set(QStringLiteral("rrItemSnapshotId"), snapshot, XmlList::eSetModify);
    item.set(QStringLiteral("rrItemOrigPath"), QString::fromUtf8(STORE_TOP), XmlList::eSetModify);
    item.set(QStringLiteral("rrItemStoreMachineName"), MACHINE, XmlList::eSetModify);
    item.set(QStringLiteral("rrItemLocationId"), 0u, XmlList::eSetModify);
    XmlList items = emptyList();
    items.set(QStringLiteral("rrItem"), item, XmlList::eSetCreate);
    XmlList out;
    out.set(QStringLiteral("rrMachine"), MACHINE, XmlList::eSetModify);
    out.set(QStringLiteral("rrMaster"), MACHINE, XmlList::eSetModify);
    out.set(QStringLiteral("rrSourceMap"), SOURCE_MAP, XmlList::eSetModify);
    out.set(QStringLiteral("rrDestination"), destination, XmlList::eSetModify);
    out.set(QStringLiteral("rrCollisionMode"), 2, XmlList::eSetModify);
    out.set(QStringLiteral("rrItemList"), items, XmlList::eSetModify);
    out.set(QStringLiteral("rrTotalSize"), bytes, XmlList::eSetModify);
    out.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
    return out;
}

// restic's init and backup of the tree (from its parent, by its name), then
// its timed restore into target; false when one of them failed.
bool resticRun(QString const& program, QString const& top, QString const& tree, QString const& target,
               double& restoreSeconds)
{
    QString const repository = top + QStringLiteral("/restic");
    // The password goes to restic's environment alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("bench"));
    environment.insert(QStringLiteral("RESTIC_CACHE_DIR"), top + QStringLiteral("/restic-cache"));
    QStringList const common{QStringLiteral("--repo"), repository, QStringLiteral("--quiet")};
    if (!BenchTools::runProgram(program, common + QStringList{QStringLiteral("init")}, top, environment).mbOk ||
        !BenchTools::runProgram(program, common + QStringList{QStringLiteral("backup"), QFileInfo(tree).fileName()},
                                top, environment)
             .mbOk)
        return false;
    ::sync();
    BenchTools::RunS const run = BenchTools::runProgram(
        program, common + QStringList{QStringLiteral("restore"), QStringLiteral("latest"), QStringLiteral("--target"), target},
        top, environment);
    restoreSeconds = run.mdSeconds;
    return run.mbOk;
}

// Where restic put the tree below its target: under the tree's name, or
// under the whole path it had when it was backed up.
QString resticTree(QString const& target, QString const& tree)
{
    QString const named = target + QLatin1Char('/') + QFileInfo(tree).fileName();
    return QFileInfo(named).isDir() ? named : target + tree;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned long long const mib = argc > 1 ? BenchTools::count(argv[1]) : 200;
    if (argc > 3 || mib == 0 || mib > 100000) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    QString const parent = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    QTemporaryDir temporary(QDir(parent).filePath(QStringLiteral("restorebench-XXXXXX")));
    if (!temporary.isValid()) {
        std::fputs("Cannot make the working directory\n", stderr);
        return 1;
    }
    // Kept for a look afterwards when QUARN_RESTORE_BENCH_KEEP is set.
    temporary.setAutoRemove(!qEnvironmentVariableIsSet("QUARN_RESTORE_BENCH_KEEP"));
    QString const top = temporary.path();
    QString const tree = top + QStringLiteral("/tree");
    QString const repository = top + QStringLiteral("/repository");
    QString const catalog = top + QStringLiteral("/catalog");
    QString const destination = top + QStringLiteral("/restored");
    QString const resticTarget = top + QStringLiteral("/restic-restored");
    auto suite = std::make_unique<Suite>(top + QStringLiteral("/node"));
    suite->configure(repository, catalog);

    // The ingest runs in this process before the suite: the store finds its
    // directories through the suite's fixed paths, set before any thread.
    QString const ingestRegistry = top + QStringLiteral("/ingest-registry.cfg");
    QFile registry(ingestRegistry);
    if (!registry.open(QIODevice::WriteOnly) || !QDir().mkpath(suite->home() + QStringLiteral("/runtime")) ||
        !QDir().mkpath(catalog) || !QDir().mkpath(destination)) {
        std::fputs("Cannot make the directories\n", stderr);
        return 1;
    }
    registry.close();
    qputenv("QUARN_HOME", QFile::encodeName(suite->home()));
    qputenv("QUARN_REGISTRY", QFile::encodeName(ingestRegistry));
    qputenv("QUARN_REPOSITORY", QFile::encodeName(repository));
    qputenv("QUARN_CATALOG_STORE", QFile::encodeName(catalog));
    qunsetenv("QUARN_REPOSITORY_STORES");
    qunsetenv("QUARN_REPOSITORY_STREAMS");
    qunsetenv("QUARN_REPOSITORY_STREAM_DATA");
    if (!Quarn::FixedPath::initialize()) {
        std::fputs("Cannot set up the paths\n", stderr);
        return 1;
    }

    GeneratedTree::TreeS made;
    if (!GeneratedTree::makeTree(tree, mib, made)) {
        std::fputs("Cannot make the tree\n", stderr);
        return 1;
    }
    StoreIngest::SizeS const treeSize = StoreIngest::sizeOf(tree);
    QStringList const digests = sha1List(tree);
    std::printf("Tree: %lld names (%u files, %u second names of files, %u files with holes), %.1f MB, in %s\n",
                static_cast<long long>(digests.size()), made.muiFiles, made.muiLinks, made.muiSparse,
                mb(treeSize.mulApparent), top.toLocal8Bit().constData());

    double ingestSeconds = 0;
    std::uint32_t const instance = ingestTree(tree, ingestSeconds);
    if (instance == 0)
        return 1;
    std::printf("store ingest: %.1f MB/s (snapshot, dedup and clean-up included)\n",
                mb(treeSize.mulApparent) / ingestSeconds);

    QString const restic = QStandardPaths::findExecutable(QStringLiteral("restic"));
    double resticSeconds = 0;
    bool resticOk = false;
    if (restic.isEmpty()) {
        std::printf("restic is not installed: its figures are left out\n");
    } else {
        resticOk = resticRun(restic, top, tree, resticTarget, resticSeconds);
        if (!resticOk)
            std::printf("restic failed: its figures are left out\n");
    }

    if (!suite->start())
        return 1;
    QString const snapshot = FileHandle(0, STORE_ID, FileHandle::eSnapshot, instance).toString();
    ::sync();
    int progress = 0;
    double jobSeconds = 0;
    int const status = suite->restore(settings(snapshot, destination, treeSize.mulApparent), progress, jobSeconds);
    if (status != 128)
        suite->report();
    suite.reset();
    if (status != 128) {
        std::fprintf(stderr, "The restore job ended with status %d\n", status);
        return 1;
    }
    if (!sameTree(digests, destination + QStringLiteral("/tree"), "The restored tree"))
        return 1;
    if (resticOk && !sameTree(digests, resticTree(resticTarget, tree), "restic's restored tree"))
        resticOk = false;

    double const bytes = mb(treeSize.mulApparent);
    double const ours = bytes / jobSeconds;
    std::printf("restore job: %.1f MB/s (%.2f s, %d progress reports; director, catalogue proxy, catalogue "
                "restore, repository restore agent, acceptor over a real hub; tree verified by SHA-1)\n",
                ours, jobSeconds, progress);
    if (!resticOk)
        return 0;
    double const theirs = bytes / resticSeconds;
    std::printf("restic restore: %.1f MB/s (%.2f s; tree verified by SHA-1)\n", theirs, resticSeconds);
    std::printf("ratio ours/restic speed: %.3f\n", theirs > 0 ? ours / theirs : 0);
    return 0;
}
