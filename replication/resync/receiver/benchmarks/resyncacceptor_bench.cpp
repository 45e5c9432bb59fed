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

#include "replication/distributor/tests/testjournal.h"

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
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
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Quarn::Msg;
using Quarn::XmlList;

char const USAGE[] = "usage: resyncacceptor_bench [--mib N] [--dir D]\n";
QString const COOKIE = QStringLiteral("resyncacceptor-bench");
unsigned const REPLAY_ID = 30;
// Sessions of a few GiB under a loaded machine.
int const SESSION_MS = 4 * 3600 * 1000;

XmlList emptyList()
{
    XmlList made;
    made.clear();
    return made;
}

bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

// The capture journal the distributor's stand-in hands over: a header and
// the session cookie's two marks.
void writeJournal(QString const& path)
{
    auto const record = [](LogRecordSamples::Sample& sample, std::uint64_t sequence) {
        LogRecord* const made = sample.record();
        made->sequence = sequence;
        made->ruleSet = 1;
        made->time = 1800000000u + static_cast<unsigned>(sequence);
        made->rules.length = 0;
        made->rules.data = nullptr;
        return TestJournal::packed(made);
    };
    std::string const text = COOKIE.toStdString();
    auto const mark = [&](std::uint32_t code, std::uint64_t sequence) {
        LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
        LogRecord* const made = sample.record();
        made->item.msg.type = code;
        made->item.msg.level = 1;
        made->item.msg.text = const_cast<char*>(text.c_str());
        made->item.msg.data = LogBuffer{0, 0, nullptr};
        return record(sample, sequence);
    };
    LogRecordSamples::Sample header(ePacketLogHeader, 0, 1);
    QFile::remove(path);
    TestJournal::append(path.toStdString(), record(header, 0));
    TestJournal::append(path.toStdString(), mark(10, 41));
    TestJournal::append(path.toStdString(), mark(11, 57));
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
        writeJournal(journal);
        qputenv("DISTRIBUTOR_HELPER_RULESET", "1");
        qputenv("DISTRIBUTOR_HELPER_JOURNAL", QFile::encodeName(journal));
        moNode.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 1);
        moNode.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 1);
        moNode.addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER), 0);
        moNode.addService(QStringLiteral("resyncacceptor"), QStringLiteral(QUARN_RESYNCACCEPTOR), 0);
        QString const home = moNode.home();
        QDir().mkpath(home + QStringLiteral("/runtime/trace"));
        QDir().mkpath(home + QStringLiteral("/db/config"));
        if (!writeRules(false))
            return false;
        QByteArray volumes = "<quarnxmllist>\n";
        for (auto const& [letter, path] : {std::pair{"D", msSource}, std::pair{"E", msTarget}}) {
            volumes += " <item name=\"Volume\" argtype=\"list\">\n";
            for (auto const& [name, value] : {std::pair{"Letter", QString::fromLatin1(letter)},
                                              std::pair{"MountPoint", path}, std::pair{"BackingDirectory", path},
                                              std::pair{"Snapshot", QStringLiteral("none")}})
                volumes += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                           value.toUtf8() + "</value></item>\n";
            volumes += " </item>\n";
        }
        volumes += "</quarnxmllist>\n";
        if (!writeBytes(home + QStringLiteral("/db/config/volumes.cfg"), volumes))
            return false;
        if (!moNode.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
            return false;
        moNode.command(QStringLiteral("start"));
        if (moNode.waitFor(QStringLiteral("started"), 60000) < 0)
            return false;
        moNode.command(QStringLiteral("rules 1"));
        if (moNode.waitFor(QStringLiteral("rules 1"), 60000) < 0)
            return false;
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toLocal8Bit());
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
        return true;
    }

    // Rule set 1: the fixture's distribution files with one mirror stream
    // from this machine into the target, and a filter rule over the source.
    bool writeRules(bool fastResync)
    {
        QString const rules = moNode.home() + QStringLiteral("/db/rules/1");
        QDir().mkpath(rules);
        if (!writeBytes(rules + QStringLiteral("/filterrules.cfg"),
                        "# resyncacceptor_bench\n[1]\noperation=write\naction=log_changed_and_data\npath=" +
                            msSource.toUtf8() + "/\n"))
            return false;
        QString const fixtures = QStringLiteral(QUARN_REPCOMMON_FIXTURES) + QStringLiteral("/ruleset/");
        for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("dispatcherrules.cfg"),
                                    QStringLiteral("forwardrules.cfg")}) {
            XmlList content;
            if (!content.fromBinary(readBytes(fixtures + name)) ||
                !writeBytes(rules + QLatin1Char('/') + name, content.toBinary()))
                return false;
        }
        XmlList replay = emptyList();
        replay.set(QStringLiteral("ReplayStream"), mirrorStanza(fastResync), XmlList::eSetCreate);
        return writeBytes(rules + QStringLiteral("/replayrules.cfg"), replay.toBinary());
    }

    // One session; its seconds (negative when it did not complete) and the
    // bytes it received.
    double session(QString const& type, unsigned lastResync, quint64& bytes, QString& failure)
    {
        qsizetype const before = totalReceived().size();
        double seconds = -1;
        bool const ran = Quarn::Context::run([&] { seconds = run(type, lastResync, failure); },
                                             Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                             QStringLiteral("Data sink"));
        if (!ran) {
            failure = QStringLiteral("no context");
            return -1;
        }
        waitForQuiet();
        QList<quint64> const totals = totalReceived();
        bytes = totals.size() > before ? totals.last() : 0;
        return seconds;
    }

private:
    XmlList mirrorStanza(bool fastResync) const
    {
        XmlList made = emptyList();
        made.set(QStringLiteral("ReplayId"), REPLAY_ID, XmlList::eSetCreate);
        made.set(QStringLiteral("NodeId"), 4u, XmlList::eSetCreate);
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), moNode.machine(), XmlList::eSetCreate);
        machine.set(QStringLiteral("OsType"), 3u, XmlList::eSetCreate);
        made.set(QStringLiteral("SourceMachine"), machine, XmlList::eSetCreate);
        XmlList route = emptyList();
        route.set(QStringLiteral("Name"), moNode.machine(), XmlList::eSetCreate);
        made.set(QStringLiteral("Route"), route, XmlList::eSetCreate);
        XmlList documents = emptyList();
        documents.set(QStringLiteral("DataOp"), 1u, XmlList::eSetCreate);
        XmlList policies = emptyList();
        policies.set(QStringLiteral("Documents"), documents, XmlList::eSetCreate);
        made.set(QStringLiteral("Policies"), policies, XmlList::eSetCreate);
        XmlList mirror = emptyList();
        mirror.set(QStringLiteral("StoreName"), QStringLiteral("Store 30"), XmlList::eSetCreate);
        mirror.set(QStringLiteral("Source"), msSource, XmlList::eSetCreate);
        mirror.set(QStringLiteral("Target"), msTarget, XmlList::eSetCreate);
        mirror.set(QStringLiteral("AppendSourceMachine"), false, XmlList::eSetCreate);
        mirror.set(QStringLiteral("SyncKeepDestFiles"), false, XmlList::eSetCreate);
        mirror.set(QStringLiteral("SyncToLatest"), false, XmlList::eSetCreate);
        mirror.set(QStringLiteral("FastResync"), fastResync, XmlList::eSetCreate);
        made.set(QStringLiteral("Mirror"), mirror, XmlList::eSetCreate);
        return made;
    }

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
        QList<QPair<QString, Quarn::MsgHandlerPointer>> handlers;
        auto const on = [&handlers](QString const& name, std::function<void(Msg const&)> const& act) {
            Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([act](Msg const& msg) {
                act(msg);
                return Quarn::eMsgResultHandled;
            }));
            Msg::addHandler(name, handler);
            handlers.append({name, handler});
        };
        on(QStringLiteral("ResyncSnapshotCompletePost"), [&](Msg const&) {
            XmlList at = emptyList();
            at.set(QStringLiteral("Full"), false, XmlList::eSetModify);
            Msg(acceptor, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
        });
        on(QStringLiteral("ResyncReply"), [&](Msg const& msg) {
            if (msg.source() != acceptor)
                return;
            // Taken here: the wait below may return only at its next turn.
            seconds = clock.nsecsElapsed() / 1e9;
            reply = msg;
        });
        XmlList body = emptyList();
        body.set(QStringLiteral("SourcePath"), msSource, XmlList::eSetModify);
        body.set(QStringLiteral("TargetPath"), msTarget, XmlList::eSetModify);
        body.set(QStringLiteral("TargetDisplay"), QStringLiteral("benchmark target"), XmlList::eSetModify);
        body.set(QStringLiteral("Type"), type, XmlList::eSetModify);
        body.set(QStringLiteral("Cookie"), COOKIE, XmlList::eSetModify);
        body.set(QStringLiteral("StoreName"), QStringLiteral("mirror-30"), XmlList::eSetModify);
        body.set(QStringLiteral("ReplayId"), REPLAY_ID, XmlList::eSetModify);
        body.set(QStringLiteral("LastResync"), lastResync, XmlList::eSetModify);
        body.set(QStringLiteral("SourceRoute"), Quarn::MsgRoute(Quarn::MachineName(moNode.machine())).toXml(),
                 XmlList::eSetModify);
        body.set(QStringLiteral("Sender"), QStringLiteral("resyncemitter"), XmlList::eSetModify);
        Msg(acceptor, QStringLiteral("ResyncRequest"), body).send(true);
        QDeadlineTimer const deadline(SESSION_MS);
        while (!reply.isValid() && !deadline.hasExpired())
            Msg::wait(1);
        for (auto const& handler : handlers)
            Msg::removeHandler(handler.first, handler.second);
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

    // Until no receiver or sender of this node runs (the distributor's
    // stand-in has its TotalReceive by then).
    void waitForQuiet()
    {
        QDeadlineTimer const deadline(120000);
        while (!deadline.hasExpired()) {
            QProcess pgrep;
            pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), moNode.home() + QStringLiteral("/bin/resync")});
            pgrep.waitForFinished(10000);
            if (pgrep.readAllStandardOutput().trimmed().isEmpty())
                return;
            QThread::msleep(50);
        }
    }

    QList<quint64> totalReceived() const
    {
        QList<quint64> values;
        QString const log = QString::fromUtf8(readBytes(moNode.home() + QStringLiteral("/distributor_helper.log")));
        for (QString const& line : log.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QStringLiteral("got TotalReceive ")))
                continue;
            for (QString const& item : line.split(QLatin1Char(' ')))
                if (item.startsWith(QStringLiteral("Value=")))
                    values.append(item.mid(6).toULongLong());
        }
        return values;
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

    quint64 ours = 0;
    quint64 theirs = 0;
    unsigned const firstStart = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    double const full = bench.session(QStringLiteral("Full"), 0, ours, failure);
    if (full < 0)
        return failed("the first Full");
    double const first = rsync(source, copy, theirs);
    if (first < 0)
        return failed("the first rsync");
    line("into an empty directory:", full, ours, first, theirs);

    if (!change(tree, 0))
        return failed("the first change");
    unsigned const secondStart = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    double const again = bench.session(QStringLiteral("Full"), firstStart, ours, failure);
    if (again < 0)
        return failed("the second Full");
    double const second = rsync(source, copy, theirs);
    if (second < 0)
        return failed("the second rsync");
    line("after the changes:", again, ours, second, theirs);

    if (!bench.writeRules(true) || !change(tree, 1))
        return failed("the FastResync set-up");
    double const fast = bench.session(QStringLiteral("Full"), secondStart, ours, failure);
    if (fast < 0)
        return failed("the Full with FastResync");
    double const third = rsync(source, copy, theirs);
    if (third < 0)
        return failed("the third rsync");
    line("after the changes, FastResync:", fast, ours, third, theirs);
    return 0;
}
