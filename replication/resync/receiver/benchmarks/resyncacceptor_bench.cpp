// A Full resynchronisation of a generated tree into an empty directory and,
// after one byte of a large file changed and a few small files touched, a
// second Full into the same target; in the same run `rsync -a` of the tree
// into an empty directory of its own and again after the same changes. The
// second pair runs once more, after changes of the same kind, with the
// stream's FastResync set. Each line gives both times, the bytes each moved
// and the ratio of the times (ours / rsync).
//
// The receiver and the sender are the real programs on one real hub; the
// benchmark plays the data sink that starts the receiver, with the
// distributor's and the node metrics' stand-ins. Bytes moved are, for the
// session, the file and directory data it received (its TotalReceive) and,
// for rsync, the bytes it sent ("Total bytes sent" of --stats).
//
// resyncacceptor_bench [--mib N] [--dir D]: N MiB of file data (3072 unless
// given) in many files, some with a second hard link and some with holes,
// made in a temporary folder below D (the system's temporary folder unless
// given).

#include "replication/resync/receiver/tests/acceptorscene.h"

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Quarn::Msg;
using Quarn::XmlList;
using namespace AcceptorScene;

char const USAGE[] = "usage: resyncacceptor_bench [--mib N] [--dir D]\n";
QString const COOKIE = QStringLiteral("resyncacceptor-bench");
// Sessions of a few GiB under a loaded machine.
int const SESSION_MS = 4 * 3600 * 1000;

// What the generated tree holds.
struct TreeS {
    quint64 muiBytes = 0;
    unsigned muiFiles = 0;
    unsigned muiLinks = 0;
    unsigned muiSparse = 0;
    QString msLarge;
    QStringList mtSmall;
};

// Random bytes, one block reused at shifting offsets.
class Filler {
public:
    Filler() : moRandom(42), mqBlock(2 << 20, '\0')
    {
        for (qsizetype i = 0; i < mqBlock.size(); ++i)
            mqBlock[i] = static_cast<char>(moRandom());
    }

    bool write(int handle, quint64 size, off_t at = 0)
    {
        quint64 done = 0;
        while (done < size) {
            qsizetype const start = static_cast<qsizetype>(moRandom() % (1 << 20));
            qsizetype const n = static_cast<qsizetype>(std::min<quint64>(size - done, 1 << 20));
            if (::pwrite(handle, mqBlock.constData() + start, static_cast<size_t>(n), at + static_cast<off_t>(done)) !=
                n)
                return false;
            done += static_cast<quint64>(n);
        }
        return true;
    }

    std::mt19937& random() { return moRandom; }

private:
    std::mt19937 moRandom;
    QByteArray mqBlock;
};

bool makeFile(Filler& filler, QString const& path, quint64 size)
{
    int const handle = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (handle < 0)
        return false;
    bool const written = filler.write(handle, size);
    return ::close(handle) == 0 && written;
}

// A quarter of the bytes in files of 32 MiB, a quarter in files of 1 MiB,
// the rest in small files (1 to 64 KiB) over 64 directories of 16 each;
// every 40th small file has a second name in another directory, and one
// file in 256 MiB is 16 MiB on paper with three data ranges of 256 KiB.
bool makeTree(QString const& root, quint64 mib, TreeS& tree)
{
    Filler filler;
    quint64 const total = mib << 20;
    auto const directory = [&root](unsigned n) {
        QString const path = root + QStringLiteral("/d%1/e%2").arg(n % 64).arg((n / 64) % 16);
        QDir().mkpath(path);
        return path;
    };
    QDir().mkpath(root + QStringLiteral("/large"));
    quint64 const largeSize = 32ull << 20;
    unsigned const large = static_cast<unsigned>(std::max<quint64>(1, total / 4 / largeSize));
    for (unsigned i = 0; i < large; ++i) {
        QString const path = root + QStringLiteral("/large/l%1").arg(i);
        if (!makeFile(filler, path, largeSize))
            return false;
        tree.muiBytes += largeSize;
        ++tree.muiFiles;
        if (i == 0)
            tree.msLarge = path;
    }
    unsigned const medium = static_cast<unsigned>(total / 4 >> 20);
    for (unsigned i = 0; i < medium; ++i) {
        if (!makeFile(filler, directory(i) + QStringLiteral("/m%1").arg(i), 1 << 20))
            return false;
        tree.muiBytes += 1 << 20;
        ++tree.muiFiles;
    }
    quint64 small = 0;
    for (unsigned i = 0; small < total / 2; ++i) {
        quint64 const size = 1024 + filler.random()() % (63 * 1024);
        QString const path = directory(i) + QStringLiteral("/s%1").arg(i);
        if (!makeFile(filler, path, size))
            return false;
        small += size;
        tree.muiBytes += size;
        ++tree.muiFiles;
        if (tree.mtSmall.size() < 16 && i % 97 == 5)
            tree.mtSmall.append(path);
        if (i % 40 == 7) {
            if (::link(QFile::encodeName(path).constData(),
                       QFile::encodeName(directory(i + 1) + QStringLiteral("/h%1").arg(i)).constData()) != 0)
                return false;
            ++tree.muiLinks;
        }
    }
    unsigned const sparse = static_cast<unsigned>(std::max<quint64>(2, mib / 256));
    QDir().mkpath(root + QStringLiteral("/holes"));
    for (unsigned i = 0; i < sparse; ++i) {
        QString const path = root + QStringLiteral("/holes/h%1").arg(i);
        int const handle = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (handle < 0)
            return false;
        bool written = true;
        for (off_t at : {off_t(1) << 20, off_t(7) << 20, off_t(12) << 20})
            written = written && filler.write(handle, 256 << 10, at);
        written = written && ::ftruncate(handle, off_t(16) << 20) == 0;
        if (::close(handle) != 0 || !written)
            return false;
        tree.muiBytes += 3 * (256 << 10);
        ++tree.muiFiles;
        ++tree.muiSparse;
    }
    return true;
}

// One byte of the large file (a different one each round) and a few small
// files touched (their times only).
bool change(TreeS const& tree, int round)
{
    int const handle = ::open(QFile::encodeName(tree.msLarge).constData(), O_WRONLY);
    if (handle < 0)
        return false;
    char const byte = static_cast<char>('A' + round);
    bool const written = ::pwrite(handle, &byte, 1, (off_t(16) << 20) + round) == 1;
    if (::close(handle) != 0 || !written)
        return false;
    // Later than anything the tree held, so that a quick check sees it.
    std::int64_t const when = QDateTime::currentSecsSinceEpoch() + 10 + round;
    struct timespec const times[2] = {{when, 0}, {when, 0}};
    for (qsizetype i = round * 4; i < round * 4 + 4 && i < tree.mtSmall.size(); ++i)
        if (::utimensat(AT_FDCWD, QFile::encodeName(tree.mtSmall.at(i)).constData(), times, 0) != 0)
            return false;
    return true;
}

// The node, its rules and the session as the data sink plays it.
class Bench {
public:
    Bench(QString const& directory, QString const& source, QString const& target)
        : moNode(QStringLiteral("node@0001"), directory + QStringLiteral("/node"), QByteArray(64, 'a')),
          msDirectory(directory), msSource(source), msTarget(target)
    {
    }

    ~Bench() { moNode.stop(); }

    bool start()
    {
        QString const journal = msDirectory + QStringLiteral("/capture1.log");
        writeJournal(journal, COOKIE);
        if (!addServices(moNode, journal, QStringLiteral(QUARN_RESYNCEMITTER)) || !writeRules(false) ||
            !writeVolumes(moNode, {{QStringLiteral("D"), msSource, QStringLiteral("none")},
                                   {QStringLiteral("E"), msTarget, QStringLiteral("none")}}) ||
            !AcceptorScene::startNode(moNode, 60000).isEmpty())
            return false;
        joinNode(moNode);
        return true;
    }

    // Rule set 1: the fixture's distribution files with one mirror stream
    // from this machine into the target, and a filter rule over the source.
    bool writeRules(bool fastResync)
    {
        return AcceptorScene::writeRules(moNode, msSource, "# resyncacceptor_bench",
                                         mirrorStanza(moNode.machine(), msSource, msTarget, false, fastResync))
            .isEmpty();
    }

    // One session; its seconds (negative when it did not complete) and the
    // bytes it received.
    double session(QString const& type, unsigned lastResync, quint64& bytes, QString& failure)
    {
        qsizetype const before = totalReceived(moNode).size();
        double seconds = -1;
        bool const ran = Quarn::Context::run([&] { seconds = run(type, lastResync, failure); },
                                             Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                             QStringLiteral("Data sink"));
        if (!ran) {
            failure = QStringLiteral("no context");
            return -1;
        }
        // Until no receiver or sender of this node runs (the distributor's
        // stand-in has its TotalReceive by then).
        waitForQuiet(moNode, 120000);
        QList<quint64> const totals = totalReceived(moNode);
        bytes = totals.size() > before ? totals.last() : 0;
        return seconds;
    }

private:
    double run(QString const& type, unsigned lastResync, QString& failure)
    {
        QElapsedTimer clock;
        clock.start();
        Quarn::ProcessCreate const create(Quarn::MachineName(moNode.machine()), QStringLiteral("resyncacceptor"));
        if (!create) {
            failure = QStringLiteral("the receiver could not be started");
            return -1;
        }
        Quarn::MsgAddress const acceptor = create.address();
        Msg reply;
        double seconds = -1;
        HandlerSet handlers;
        handlers.on(QStringLiteral("ResyncSnapshotCompletePost"), [&](Msg const&) {
            XmlList at = HubNode::emptyList();
            at.set(QStringLiteral("Full"), false, XmlList::eSetModify);
            Msg(acceptor, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
        });
        handlers.on(QStringLiteral("ResyncReply"), [&](Msg const& msg) {
            if (msg.source() != acceptor)
                return;
            // Taken here: the wait below may return only at its next turn.
            seconds = clock.nsecsElapsed() / 1e9;
            reply = msg;
        });
        XmlList const body = requestBody({msSource, msTarget, QStringLiteral("benchmark target"), type, COOKIE,
                                          Quarn::MsgRoute(Quarn::MachineName(moNode.machine())).toXml(),
                                          QStringLiteral("resyncemitter"), lastResync});
        Msg(acceptor, QStringLiteral("ResyncRequest"), body).send(true);
        QDeadlineTimer const deadline(SESSION_MS);
        while (!reply.isValid() && !deadline.hasExpired())
            Msg::wait(1);
        handlers.removeAll();
        if (!reply.isValid()) {
            failure = QStringLiteral("no reply");
            return -1;
        }
        unsigned const result = reply.get(QStringLiteral("Result"), 99u);
        if (result != 0) {
            failure = QStringLiteral("result %1").arg(result);
            return -1;
        }
        return seconds;
    }

    HubNode moNode;
    QString msDirectory;
    QString msSource;
    QString msTarget;
};

// rsync -a of the source into the target; its seconds (negative when it
// failed) and the bytes it sent.
double rsync(QString const& source, QString const& target, quint64& bytes)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("rsync"),
                  {QStringLiteral("-a"), QStringLiteral("--stats"), source + QLatin1Char('/'), target + QLatin1Char('/')});
    if (!process.waitForFinished(SESSION_MS) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    double const seconds = clock.nsecsElapsed() / 1e9;
    QRegularExpressionMatch const sent =
        QRegularExpression(QStringLiteral("Total bytes sent: ([0-9,.]+)")).match(QString::fromUtf8(process.readAll()));
    bytes = sent.hasMatch() ? sent.captured(1).remove(QLatin1Char(',')).remove(QLatin1Char('.')).toULongLong() : 0;
    return seconds;
}

void line(char const* what, double ours, quint64 ourBytes, double theirs, quint64 theirBytes)
{
    std::printf("%-34s resync %9.2f s %14llu B   rsync -a %9.2f s %14llu B   ratio %6.2f\n", what, ours,
                static_cast<unsigned long long>(ourBytes), theirs, static_cast<unsigned long long>(theirBytes),
                ours / theirs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    quint64 mib = 3072;
    QString base = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        QByteArray const argument(argv[i]);
        if (argument == "--mib" && i + 1 < argc && (mib = std::strtoull(argv[i + 1], nullptr, 10)) > 0) {
            ++i;
        } else if (argument == "--dir" && i + 1 < argc) {
            base = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    QTemporaryDir root(base + QStringLiteral("/resyncacceptor_bench-XXXXXX"));
    if (!root.isValid()) {
        std::fputs("resyncacceptor_bench: cannot make the temporary folder\n", stderr);
        return 1;
    }
    QString const source = root.filePath(QStringLiteral("source"));
    QString const target = root.filePath(QStringLiteral("target"));
    QString const copy = root.filePath(QStringLiteral("rsync"));
    QDir().mkpath(target);
    QDir().mkpath(copy);
    TreeS tree;
    QElapsedTimer made;
    made.start();
    if (!makeTree(source, mib, tree)) {
        std::fputs("resyncacceptor_bench: cannot make the tree\n", stderr);
        return 1;
    }
    std::printf("tree: %u files, %u second hard links, %u files with holes, %.1f MiB of data (made in %.1f s)\n",
                tree.muiFiles, tree.muiLinks, tree.muiSparse, static_cast<double>(tree.muiBytes) / 1048576.0,
                made.nsecsElapsed() / 1e9);
    std::fflush(stdout);

    Bench bench(root.path(), source, target);
    if (!bench.start()) {
        std::fputs("resyncacceptor_bench: the node did not start\n", stderr);
        return 1;
    }
    QString failure;
    auto const failed = [&failure](char const* what) {
        std::fprintf(stderr, "resyncacceptor_bench: %s failed: %s\n", what, qPrintable(failure));
        return 1;
    };

    // One Full with the last resync time given, then rsync of the same
    // tree, then their line; the exit code of a failure, 0 when both ran.
    auto const round = [&](unsigned lastResync, char const* full, char const* copied, char const* what) {
        quint64 ours = 0;
        quint64 theirs = 0;
        double const seconds = bench.session(QStringLiteral("Full"), lastResync, ours, failure);
        if (seconds < 0)
            return failed(full);
        double const rsyncSeconds = rsync(source, copy, theirs);
        if (rsyncSeconds < 0)
            return failed(copied);
        line(what, seconds, ours, rsyncSeconds, theirs);
        return 0;
    };
    auto const now = [] { return static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()); };

    unsigned const firstStart = now();
    if (int const code = round(0, "the first Full", "the first rsync", "into an empty directory:"))
        return code;
    if (!change(tree, 0))
        return failed("the first change");
    unsigned const secondStart = now();
    if (int const code = round(firstStart, "the second Full", "the second rsync", "after the changes:"))
        return code;
    if (!bench.writeRules(true) || !change(tree, 1))
        return failed("the FastResync set-up");
    return round(secondStart, "the Full with FastResync", "the third rsync", "after the changes, FastResync:");
}
