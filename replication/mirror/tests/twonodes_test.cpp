// A protected tree kept as a live copy on another node: A's capture daemon
// captures what is written, edited, renamed and deleted in A's tree, A's
// distributor replicates it, B's distributor starts the mirror, and the
// mirror performs it on B's mirror point through B's capture daemon, which
// does not capture it again.

#include "replication/mirror/tests/mirrortwonodes.h"

#include "filterdriver/fuse/tests/qfjournal.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int const WAIT_MS = MirrorTwoNodes::WAIT_MS;

bool waitFor(std::function<bool()> const& condition, int timeoutMs = WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Runs a program; its standard output, or "<failed>" with its error output.
QString run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("<failed> ") + QString::fromLocal8Bit(process.readAllStandardError());
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// What rsync would change to make the copy equal the source; empty when
// they are equal (directory times aside). What lies out of the protected
// space is not compared.
QString differences(QString const& source, QString const& copy)
{
    QString const outside = QStringLiteral("--exclude=/") + QString::fromStdString(MirrorTwoNodes::OUTSIDE);
    return run(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                         QStringLiteral("--delete"), QStringLiteral("--itemize-changes"), outside,
                                         source + QLatin1Char('/'), copy + QLatin1Char('/')});
}

QString checksums(QString const& directory)
{
    return run(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("cd \"$0\" && find . -path \"./$1\" -prune -o -type f -print0 | sort -z | xargs -0r sha1sum"),
                directory, QString::fromStdString(MirrorTwoNodes::OUTSIDE)});
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A tree of every kind the mirror carries, built outside the protected
// tree.
bool buildSample(QString const& root)
{
    QDir().mkpath(root + QStringLiteral("/docs/deep/er"));
    QDir().mkpath(root + QStringLiteral("/empty"));
    bool ok = writeFile(root + QStringLiteral("/docs/a.txt"), QByteArray("alpha\n").repeated(100)) &&
              writeFile(root + QStringLiteral("/docs/deep/er/b.bin"), QByteArray(70000, 'b')) &&
              writeFile(root + QStringLiteral("/owned"), QByteArray("someone else's"));
    // A file with a hole.
    int const sparse = ::open((root + QStringLiteral("/holes")).toUtf8().constData(), O_WRONLY | O_CREAT, 0644);
    ok = ok && sparse >= 0 && ::pwrite(sparse, "start", 5, 0) == 5 && ::pwrite(sparse, "end", 3, 3 << 20) == 3;
    if (sparse >= 0)
        ::close(sparse);
    QByteArray const a = (root + QStringLiteral("/docs/a.txt")).toUtf8();
    ok = ok && ::setxattr(a.constData(), "user.colour", "blue", 4, 0) == 0;
    ok = ok && ::chown((root + QStringLiteral("/owned")).toUtf8().constData(), 1234, 2345) == 0;
    ok = ok && run(QStringLiteral("setfacl"), {QStringLiteral("-m"), QStringLiteral("u:4321:r--"),
                                               root + QStringLiteral("/docs/deep/er/b.bin")})
                   .indexOf(QStringLiteral("<failed>")) < 0;
    ok = ok && ::symlink("docs/a.txt", (root + QStringLiteral("/link")).toUtf8().constData()) == 0;
    ok = ok && ::link(a.constData(), (root + QStringLiteral("/docs/hard")).toUtf8().constData()) == 0;
    return ok;
}

// B's journaled records of the mirror point, one line each (kind, process,
// path): the mirror's own operations, which must not be there.
QStringList capturedAtB(MirrorTwoNodes& nodes)
{
    QStringList captured;
    QDir const directory(nodes.b().home() + QStringLiteral("/filter/log"));
    for (QString const& name : directory.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        for (JournalRecord const& record : readJournal(directory.filePath(name).toStdString()).mtRecords) {
            QString const path = QString::fromStdString(record.msPath);
            if (path.contains(QStringLiteral("/mirror")))
                captured.append(QStringLiteral("%1 %2 %3").arg(record.muiType).arg(
                    QString::fromStdString(record.msProcess).trimmed(), path));
        }
    }
    return captured;
}

// Every file of a tree with its modification time and link count, for a
// failure to show what differs.
QString fileTimes(QString const& directory)
{
    return run(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("cd \"$0\" && find . -path \"./$1\" -prune -o -type f -printf '%p %T@ %n\\n' | sort"),
                directory, QString::fromStdString(MirrorTwoNodes::OUTSIDE)});
}

// What differs between the tree and its copy, with the files' times of
// both when anything does.
std::string explained(QString const& source, QString const& copy)
{
    QString const changes = differences(source, copy);
    if (changes.isEmpty())
        return std::string();
    return (changes + QStringLiteral("source:\n") + fileTimes(source) + QStringLiteral("copy:\n") + fileTimes(copy))
        .toStdString();
}

// Whether A's state file holds a resume point (an acknowledged sequence and
// a position) in one of the journals of directory: the state file is a u64
// acknowledged sequence, a u64 position and the journal's name.
bool resumesInAJournal(MirrorTwoNodes& nodes, QString const& directory)
{
    QFile state(nodes.a().runtime() + QStringLiteral("/dis-state"));
    if (!state.open(QIODevice::ReadOnly))
        return false;
    QByteArray const bytes = state.readAll();
    if (bytes.size() <= 16 || qFromLittleEndian<quint64>(bytes.constData()) == 0)
        return false;
    QByteArray const field = bytes.mid(16);
    QString const name = QFileInfo(QString::fromLocal8Bit(field.left(field.indexOf('\0')))).fileName();
    return name.endsWith(QStringLiteral(".log")) && QFileInfo::exists(directory + QLatin1Char('/') + name);
}

// The newest mirror process of B, from its trace file "mirror-<pid>.tra";
// 0 when there is none.
pid_t mirrorProcess(MirrorTwoNodes& nodes)
{
    QDir const directory(nodes.b().runtime() + QStringLiteral("/trace"));
    QFileInfoList const files = directory.entryInfoList({QStringLiteral("mirror-*.tra")}, QDir::Files, QDir::Time);
    for (QFileInfo const& file : files) {
        bool number = false;
        int const pid = file.completeBaseName().mid(7).toInt(&number);
        if (number && pid > 0)
            return pid;
    }
    return 0;
}

} // namespace

TEST(MirrorTwoNodesTest, AProtectedTreeIsKeptAsALiveCopyOnTheOtherNode)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    std::string failure;
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));

    QTemporaryDir staging;
    QString const sample = staging.path() + QStringLiteral("/sample");
    ASSERT_TRUE(buildSample(sample));
    QString const tree = nodes.tree();
    QString const copy = nodes.mirrorPoint();
    QString const untarred = run(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("mkdir \"$1\" && cd \"$0\" && tar --acls --xattrs -cf - . | (cd \"$1\" && tar --acls --xattrs -xpf -)"),
         sample, tree + QStringLiteral("/unpacked")});
    ASSERT_FALSE(untarred.startsWith(QStringLiteral("<failed>"))) << untarred.toStdString();
    QString const copied = run(QStringLiteral("cp"), {QStringLiteral("-a"), sample, tree + QStringLiteral("/copied")});
    ASSERT_FALSE(copied.startsWith(QStringLiteral("<failed>"))) << copied.toStdString();
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);

    // Edits: ranges overwritten, truncated up and down, renamed, deleted,
    // mode and owner, an attribute, a hard link and a symbolic link added.
    QString const edited = tree + QStringLiteral("/copied/docs/a.txt");
    {
        QFile file(edited);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(10);
        file.write("OVERWRITTEN");
    }
    ASSERT_EQ(::truncate((tree + QStringLiteral("/copied/docs/deep/er/b.bin")).toUtf8().constData(), 100), 0);
    ASSERT_EQ(::truncate((tree + QStringLiteral("/unpacked/owned")).toUtf8().constData(), 1 << 20), 0);
    ASSERT_TRUE(QFile::rename(tree + QStringLiteral("/unpacked/docs"), tree + QStringLiteral("/unpacked/papers")));
    ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/copied/holes")));
    // A rename out of the protected space: B keeps the file in its recycle
    // bin.
    QString const outside = tree + QLatin1Char('/') + QString::fromStdString(MirrorTwoNodes::OUTSIDE);
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::rename(tree + QStringLiteral("/unpacked/owned"), outside + QStringLiteral("/owned")));
    ASSERT_EQ(::chmod(edited.toUtf8().constData(), 0600), 0);
    ASSERT_EQ(::chown((tree + QStringLiteral("/copied/owned")).toUtf8().constData(), 99, 98), 0);
    ASSERT_EQ(::setxattr(edited.toUtf8().constData(), "user.colour", "red", 3, 0), 0);
    ASSERT_EQ(::link(edited.toUtf8().constData(), (tree + QStringLiteral("/copied/again")).toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("papers", (tree + QStringLiteral("/unpacked/to-papers")).toUtf8().constData()), 0);
    // The times a write or a new link leaves are the file system's own on
    // either side; times set explicitly are captured and mirrored.
    QString const touched = run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                       QStringLiteral("find \"$0\" -exec touch -h -m -d @1700000000 {} +"),
                                                       tree});
    ASSERT_FALSE(touched.startsWith(QStringLiteral("<failed>"))) << touched.toStdString();
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);
    EXPECT_EQ(checksums(tree), checksums(copy));
    EXPECT_FALSE(checksums(copy).isEmpty());
    QDir const bin(nodes.recycleBin());
    QStringList const binned = bin.entryList(QDir::Files);
    ASSERT_EQ(binned.size(), 1) << binned.join(QLatin1Char(' ')).toStdString();
    QFile kept(bin.filePath(binned.front()));
    QFile moved(outside + QStringLiteral("/owned"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly) && moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.size(), 1 << 20);
    EXPECT_TRUE(kept.readAll() == moved.readAll());

    // Nothing the mirror did was captured on B; the initial
    // synchronisation was asked for.
    QStringList const captured = capturedAtB(nodes);
    EXPECT_TRUE(captured.isEmpty()) << captured.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(nodes.b().traceLines(QStringLiteral("mirror-store"), QStringLiteral("Create resyncacceptor on")).isEmpty());

    // The mirror is killed: B's distributor starts it again for the next
    // entries, and the new run finds that the last one did not end cleanly.
    // It is killed while a large copy goes on; the copy is made whole by
    // the resynchronisation at the end.
    pid_t const killed = mirrorProcess(nodes);
    ASSERT_GT(killed, 0);
    QString const large = run(QStringLiteral("sh"),
                              {QStringLiteral("-c"), QStringLiteral("head -c 6291456 /dev/urandom > \"$0\""),
                               tree + QStringLiteral("/large.bin")});
    ASSERT_FALSE(large.startsWith(QStringLiteral("<failed>"))) << large.toStdString();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/after-kill.txt"), QByteArray("written after the kill")));
    EXPECT_TRUE(waitFor([&] {
        QFile file(copy + QStringLiteral("/after-kill.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray("written after the kill");
    }));
    EXPECT_NE(mirrorProcess(nodes), killed);
    EXPECT_TRUE(waitFor([&] {
        return !nodes.b()
                    .traceLines(QStringLiteral("mirror-store"), QStringLiteral("did not end cleanly"))
                    .isEmpty();
    }));

    // B's capture daemon is killed and comes back: the running mirror
    // connects to it again without being restarted. (What reached it while
    // the daemon was gone fails and asks for a resynchronisation.)
    pid_t const running = mirrorProcess(nodes);
    auto const failures = [&] {
        return nodes.b().traceLines(QStringLiteral("mirror-store"), QStringLiteral("A file operation failed")).size();
    };
    int const failedBefore = failures();
    ASSERT_EQ(nodes.daemonB()->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/while-away.txt"), QByteArray("may be lost")));
    // The sink reports what failed while the daemon was gone.
    EXPECT_TRUE(waitFor([&] { return failures() > failedBefore; }));
    ASSERT_TRUE(nodes.daemonB()->start(failure)) << failure;
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/after-restart.txt"), QByteArray("back again")));
    EXPECT_TRUE(waitFor([&] {
        QFile file(copy + QStringLiteral("/after-restart.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray("back again");
    }));
    EXPECT_EQ(mirrorProcess(nodes), running);
    // What the kills left behind is made whole by the resynchronisation the
    // mirror needs, which it runs without anybody asking, once the daemon
    // it writes through is back.
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);
    EXPECT_EQ(checksums(tree), checksums(copy));
    EXPECT_TRUE(waitFor([&] {
        return !nodes.b().traceLines(QStringLiteral("resyncacceptor-"), QStringLiteral("Completed %1s")).isEmpty();
    }));
    // A stop of B ends the mirror in order: its run is not marked unclean.
    QString const marker = nodes.b().runtime() + QStringLiteral("/mirror-hosta-0000000042.running");
    EXPECT_TRUE(QFile::exists(marker));
    nodes.stop();
    EXPECT_FALSE(QFile::exists(marker));
}

// A tree that A held before the mirror started reaches B through the
// initial synchronisation (the real sender on A, the real receiver on B).
// Then A's journal is lost: with A's distributor and capture daemon
// stopped, its journal files removed and the tree changed, A's restart
// reports the loss, B's sink shows its resynchronisation required, and the
// Full resynchronisation it then runs without anybody asking makes B equal
// again.
TEST(MirrorTwoNodesTest, ATreeFromBeforeTheMirrorArrivesAndALostJournalIsMadeGoodByAFullResynchronisation)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    QString const tree = nodes.tree();
    QString const copy = nodes.mirrorPoint();
    ASSERT_TRUE(QDir().mkpath(tree));
    ASSERT_TRUE(buildSample(tree + QStringLiteral("/before")));
    // The protected root's owner, group and mode are the mirror point's
    // after the initial synchronisation.
    QByteArray const root = tree.toUtf8();
    ASSERT_EQ(::chmod(root.constData(), 0751), 0);
    ASSERT_EQ(::chown(root.constData(), 1234, 2345), 0);
    std::string failure;
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);
    EXPECT_EQ(checksums(tree), checksums(copy));
    EXPECT_TRUE(checksums(copy).contains(QStringLiteral("./before/holes")));
    EXPECT_FALSE(nodes.b().traceLines(QStringLiteral("resyncacceptor-"), QStringLiteral("Completed %1s")).isEmpty());

    // A change acknowledged by B moves A's resume point into its journal,
    // and A writes it to its state file (a state written before the
    // acknowledgement came names no journal yet).
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/before/acknowledged.txt"), QByteArray("seen by B")));
    EXPECT_TRUE(waitFor([&] { return QFile::exists(copy + QStringLiteral("/before/acknowledged.txt")); }));
    QString const journalDirectory = QString::fromStdString(nodes.daemonA()->home()) + QStringLiteral("/filter/log");
    EXPECT_TRUE(waitFor([&] { return resumesInAJournal(nodes, journalDirectory); }));

    // The journal is lost, and with it what changed meanwhile.
    nodes.a().killDistributor();
    ASSERT_EQ(nodes.daemonA()->stop(SIGTERM), 0);
    QDir journals(journalDirectory);
    QStringList const removed = journals.entryList({QStringLiteral("*.log")}, QDir::Files);
    ASSERT_FALSE(removed.isEmpty());
    for (QString const& name : removed)
        ASSERT_TRUE(journals.remove(name)) << name.toStdString();
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/before/lost.txt"), QByteArray("written while nothing captured")));
    ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/before/docs/deep/er/b.bin")));
    ASSERT_EQ(::truncate((tree + QStringLiteral("/before/holes")).toUtf8().constData(), 1 << 10), 0);
    ASSERT_EQ(::chmod(root.constData(), 0705), 0);
    ASSERT_EQ(::chown(root.constData(), 4321, 5432), 0);
    ASSERT_TRUE(nodes.daemonA()->start(failure)) << failure;
    ASSERT_TRUE(nodes.a().startDistributor());
    ASSERT_TRUE(nodes.a().waitDistributorReady(WAIT_MS));
    EXPECT_TRUE(nodes.a().logKeeper().waitFor(QStringLiteral("replication data may be missing"), WAIT_MS));
    int const completed =
        nodes.b().traceLines(QStringLiteral("resyncacceptor-"), QStringLiteral("Completed %1s")).size();
    EXPECT_TRUE(nodes.b().waitForTrace(QStringLiteral("The destination needs a resynchronisation: ask for one"), 1,
                                       WAIT_MS, QStringLiteral("mirror-store")));
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);
    EXPECT_EQ(checksums(tree), checksums(copy));
    EXPECT_TRUE(waitFor([&] {
        return nodes.b().traceLines(QStringLiteral("resyncacceptor-"), QStringLiteral("Completed %1s")).size() >
               completed;
    }));
    EXPECT_TRUE(waitFor([&] {
        bool needsResync = true;
        return nodes.listStore(needsResync) && !needsResync;
    }));
}

namespace {

// What rsync would change to make the copy equal the source, comparing every
// file's data as well (directory times aside; the FIFO is not protected).
QString checkedDifferences(QString const& source, QString const& copy)
{
    return run(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXcO"),
                                         QStringLiteral("--delete"), QStringLiteral("--itemize-changes"),
                                         QStringLiteral("--exclude=/fifo1"), source + QLatin1Char('/'),
                                         copy + QLatin1Char('/')});
}

QByteArray bytesBelow(QString const& folder, QByteArray const& name)
{
    return QFile::encodeName(folder) + '/' + name;
}

// A file made by one write() of its whole content.
bool writeOnce(QByteArray const& path, QByteArray const& content)
{
    int const handle = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (handle < 0)
        return false;
    bool const written = ::write(handle, content.constData(), static_cast<size_t>(content.size())) == content.size();
    return ::close(handle) == 0 && written;
}

// The mirror's system-log entries of level 4 and those that name a path it
// could not map.
QStringList mirrorFailures(MirrorTwoNodes& nodes)
{
    QStringList failures;
    for (DistributorLogEntry const& entry : nodes.a().logKeeper().entries()) {
        if ((entry.msCategory == QStringLiteral("Mirror") && entry.muiLevel >= 4) ||
            entry.msText.contains(QStringLiteral("Failed to map source path")))
            failures.append(entry.msText + QLatin1Char(' ') + entry.msFirstValue);
    }
    return failures;
}

} // namespace

// With "Source" as the rules compiler writes it (with its final separator):
// files each made by one write() from one byte to past the system's socket
// buffer and the largest write a capture record takes, the longest name, the
// largest access list, symbolic links, names that are not UTF-8, names with
// a backslash changed after they were mirrored, a file with holes and a
// change of the protected root's mode all reach the mirror
// point, whose own mode follows the root's, with no failure logged; a FIFO
// is not mirrored.
TEST(MirrorTwoNodesTest, EveryWriteNameSecurityAndLinkReachesTheMirrorWithNoFailureLogged)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    QString const tree = nodes.tree();
    QString const copy = nodes.mirrorPoint();
    ASSERT_TRUE(nodes.setSource(tree + QLatin1Char('/')));
    std::string failure;
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));
    // What follows goes through the mirror port, after the initial
    // synchronisation.
    ASSERT_TRUE(waitFor([&] {
        for (DistributorLogEntry const& entry : nodes.a().logKeeper().matching(QStringLiteral("succeeded")))
            if (entry.msCategory == QStringLiteral("Mirror"))
                return true;
        return false;
    }));

    for (int const size : {1, 65536, 212992, 213000, 1 << 20, 4 << 20}) {
        QByteArray content(size, '\0');
        for (int i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
        ASSERT_TRUE(writeOnce(bytesBelow(tree, "written-" + QByteArray::number(size)), content)) << size;
    }
    QByteArray const longest = QByteArray(251, 'n') + ".txt";
    ASSERT_TRUE(writeOnce(bytesBelow(tree, longest), "the longest name"));
    QByteArray const listed = bytesBelow(tree, "listed");
    ASSERT_TRUE(writeOnce(listed, "many readers"));
    QStringList entries;
    for (int user = 10000; user < 10400; ++user)
        entries.append(QStringLiteral("u:%1:r").arg(user));
    QString const acl = run(QStringLiteral("setfacl"), {QStringLiteral("-m"), entries.join(QLatin1Char(',')),
                                                        QFile::decodeName(listed)});
    ASSERT_FALSE(acl.startsWith(QStringLiteral("<failed>"))) << acl.toStdString();
    ASSERT_EQ(::symlink("written-1", bytesBelow(tree, "link").constData()), 0);
    ASSERT_EQ(::symlink("nowhere", bytesBelow(tree, "dangling").constData()), 0);
    ASSERT_EQ(::mkdir(bytesBelow(tree, "d\xe9j\xe0").constData(), 0755), 0);
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "d\xe9j\xe0/f\xe9"), "end"));
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "\xe9tait"), "start"));
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "mid\xe9" "dle"), "middle"));
    ASSERT_EQ(::rename(bytesBelow(tree, "\xe9tait").constData(), bytesBelow(tree, "now plain").constData()), 0);
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "plain"), "plain"));
    ASSERT_EQ(::rename(bytesBelow(tree, "plain").constData(), bytesBelow(tree, "pl\xe0in").constData()), 0);
    // A backslash is a plain character of a name: a directory and a file
    // named with one are mirrored, and so is what changes them after.
    ASSERT_EQ(::mkdir(bytesBelow(tree, "back\\slash\\dir").constData(), 0755), 0);
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "back\\slash\\dir/f\\ile"), "first"));
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "top\\level"), "first"));
    EXPECT_TRUE(waitFor([&] {
        QFile file(QFile::decodeName(bytesBelow(copy, "back\\slash\\dir/f\\ile")));
        return file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray("first");
    }));
    ASSERT_TRUE(writeOnce(bytesBelow(tree, "back\\slash\\dir/f\\ile"), "second, longer"));
    ASSERT_EQ(::rename(bytesBelow(tree, "back\\slash\\dir/f\\ile").constData(),
                       bytesBelow(tree, "back\\slash\\dir/g\\ile").constData()),
              0);
    ASSERT_EQ(::rename(bytesBelow(tree, "top\\level").constData(),
                       bytesBelow(tree, "back\\slash\\dir/moved\\in").constData()),
              0);
    ASSERT_EQ(::mkfifo(bytesBelow(tree, "fifo1").constData(), 0600), 0);
    int const sparse = ::open(bytesBelow(tree, "holes").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(sparse, 0);
    ASSERT_EQ(::pwrite(sparse, "start", 5, 0), 5);
    ASSERT_EQ(::ftruncate(sparse, 200 << 20), 0);
    ASSERT_EQ(::pwrite(sparse, "end", 3, (200 << 20) - 3), 3);
    ::close(sparse);
    ASSERT_EQ(::chmod(QFile::encodeName(tree).constData(), 0751), 0);
    // The times a write leaves are each side's own; times set are mirrored.
    QString const touched = run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                       QStringLiteral("find \"$0\" ! -type p -exec touch -h -m -d @1700000000 {} +"),
                                                       tree});
    ASSERT_FALSE(touched.startsWith(QStringLiteral("<failed>"))) << touched.toStdString();

    EXPECT_TRUE(waitFor([&] { return checkedDifferences(tree, copy).isEmpty(); }))
        << checkedDifferences(tree, copy).toStdString();
    struct stat root {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &root), 0);
    EXPECT_EQ(root.st_mode & 07777, 0751u);
    struct stat holes {};
    ASSERT_EQ(::stat(bytesBelow(copy, "holes").constData(), &holes), 0);
    EXPECT_LT(holes.st_blocks * 512, 1 << 20);
    struct stat fifo {};
    EXPECT_NE(::lstat(bytesBelow(copy, "fifo1").constData(), &fifo), 0);
    QStringList const failures = mirrorFailures(nodes);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    QStringList const captured = capturedAtB(nodes);
    EXPECT_TRUE(captured.isEmpty()) << captured.join(QLatin1Char('\n')).toStdString();
    // The temporary folders cannot remove names they cannot spell.
    nodes.stop();
    for (QString const& folder : {tree, copy}) {
        for (QByteArray const& name : {QByteArray("d\xe9j\xe0/f\xe9"), QByteArray("d\xe9j\xe0"),
                                      QByteArray("mid\xe9" "dle"), QByteArray("pl\xe0in")})
            ::remove(bytesBelow(folder, name).constData());
    }
}

// A mirror whose stream has no "Source" (the destination's source path left
// empty, which the rules compiler allows) keeps each file at its whole
// source path below the mirror point: the initial synchronisation and the
// mirror make the directories above the tree that the mirror point lacks,
// and nothing fails.
TEST(MirrorTwoNodesTest, AMirrorWithoutASourcePathKeepsTheWholeSourcePathBelowItsPoint)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    QString const tree = nodes.tree();
    QString const copy = nodes.mirrorPoint() + tree;
    ASSERT_TRUE(nodes.setSource(QString()));
    std::string failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/before/deep")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/before/deep/old.txt"), QByteArray("there before")));
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));
    EXPECT_TRUE(waitFor([&] {
        QFile file(copy + QStringLiteral("/before/deep/old.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray("there before");
    }));
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/new/dir")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/new/dir/file.txt"), QByteArray("made after")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/before/deep/old.txt"), QByteArray("changed after")));
    EXPECT_TRUE(waitFor([&] {
        QFile made(copy + QStringLiteral("/new/dir/file.txt"));
        QFile changed(copy + QStringLiteral("/before/deep/old.txt"));
        return made.open(QIODevice::ReadOnly) && made.readAll() == QByteArray("made after") &&
               changed.open(QIODevice::ReadOnly) && changed.readAll() == QByteArray("changed after");
    }));
    // A file renamed in from outside the protected space comes through a
    // partial resynchronisation, to its whole source path as well.
    QString const outside = tree + QLatin1Char('/') + QString::fromStdString(MirrorTwoNodes::OUTSIDE);
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/came-in.txt"), QByteArray("renamed in")));
    ASSERT_TRUE(QFile::rename(outside + QStringLiteral("/came-in.txt"), tree + QStringLiteral("/new/came-in.txt")));
    EXPECT_TRUE(waitFor([&] {
        QFile file(copy + QStringLiteral("/new/came-in.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray("renamed in");
    }));
    QStringList const failures = mirrorFailures(nodes);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

namespace {

// The mirror's system-log entries whose text holds `text`.
int mirrorEntries(MirrorTwoNodes& nodes, QString const& text, unsigned level = 0)
{
    int count = 0;
    for (DistributorLogEntry const& entry : nodes.a().logKeeper().entries()) {
        if (entry.msCategory == QStringLiteral("Mirror") && entry.msText.contains(text) &&
            (level == 0 || entry.muiLevel == level))
            ++count;
    }
    return count;
}

} // namespace

// With B's capture daemon stopped nothing the mirror performs through it
// can be written: the mirror takes nothing more, and the resynchronisation
// the first failure asks for waits, asked for again after a pause that
// doubles, instead of running (and failing, or succeeding around the
// daemon only to fail again at the next entry) once a second with its
// failure lines. Once the daemon is back a run succeeds and the mirror
// equals its source.
TEST(MirrorTwoNodesTest, WithItsCaptureDaemonStoppedTheMirrorWaitsAndIsAskedForAgainAfterADoublingPause)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    QString const tree = nodes.tree();
    QString const copy = nodes.mirrorPoint();
    ASSERT_TRUE(nodes.setSource(tree + QLatin1Char('/')));
    // The mirror point's own mode is B's.
    ASSERT_TRUE(QDir().mkpath(tree));
    struct stat top {};
    ASSERT_EQ(::stat(QFile::encodeName(tree).constData(), &top), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), top.st_mode & 07777), 0);
    std::string failure;
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));
    ASSERT_TRUE(waitFor([&] { return mirrorEntries(nodes, QStringLiteral("succeeded")) > 0; }));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/before.txt"), QByteArray("mirrored")));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(copy + QStringLiteral("/before.txt")); }));

    int const succeeded = mirrorEntries(nodes, QStringLiteral("succeeded"));
    int const requested = mirrorEntries(nodes, QStringLiteral("requested"));
    int const failures = mirrorEntries(nodes, QString(), 4);
    ASSERT_EQ(nodes.daemonB()->stop(SIGTERM), 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(writeFile(tree + QStringLiteral("/away-%1.txt").arg(i), QByteArray("written while away")));
    EXPECT_TRUE(waitFor([&] { return mirrorEntries(nodes, QStringLiteral("is required"), 4) > 0; }));
    // What is counted is how often runs and failure lines come in a span of
    // time: the span is watched whole.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_LE(mirrorEntries(nodes, QStringLiteral("requested")) - requested, 5);
    EXPECT_EQ(mirrorEntries(nodes, QStringLiteral("succeeded")), succeeded);
    EXPECT_LE(mirrorEntries(nodes, QString(), 4) - failures, 10);

    ASSERT_TRUE(nodes.daemonB()->start(failure)) << failure;
    EXPECT_TRUE(waitFor([&] { return mirrorEntries(nodes, QStringLiteral("succeeded")) > succeeded; }));
    EXPECT_TRUE(waitFor([&] { return differences(tree, copy).isEmpty(); })) << explained(tree, copy);
}
