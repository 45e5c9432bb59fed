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

#include "replication/resync/receiver/benchmarks/generatedtree.h"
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
using GeneratedTree::makeTree;
using GeneratedTree::TreeS;

char const USAGE[] = "usage: resyncacceptor_bench [--mib N] [--dir D]\n";
QString const COOKIE = QStringLiteral("resyncacceptor-bench");
// Sessions of a few GiB under a loaded machine.
int const SESSION_MS = 4 * 3600 * 1000;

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
