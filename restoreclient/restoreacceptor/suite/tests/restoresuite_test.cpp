// Restores of a one-node suite, end to end: the run script starts the whole
// suite on a fresh home whose demo policy keeps versions and takes a backup
// when its manual trigger is pulled. A tree written into the protected demo
// folder goes through the capture daemon, the distributor and the
// repository into the store; it is backed up, changed and backed up again,
// and copied aside each time. The requestor stand-in, attached to the
// suite's hub as the console is, restores through the director, the
// catalogue proxy, the catalogue restore program the metadata store started,
// the repository's restore agent and the acceptor into folders outside the
// mount: each snapshot's tree as it was, a file's earlier version beside
// the newer one, and for an unprivileged identity only what it may read, or
// nothing where it may not write.

#include "replication/catalogstore/suite/tests/snapshotsuite.h"
#include "restoreclient/restoreacceptor/tests/settletimes.h"
#include "test/support/sparsefiles.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace catalogsuite;

namespace {

// The modified times each phase gives the whole tree, as rsync -t or cp -p
// would from a source.
long const FIRST_TIME = 1600000000;
long const SECOND_TIME = 1700000000;

// The unprivileged account the identity cases restore for.
unsigned const NOBODY = 65534;

QByteArray path8(QString const& path) { return QFile::encodeName(path); }

// Runs a shell command line to its end; what it wrote, both streams.
QString shell(QString const& line)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("did not end: ") + line;
    }
    return QString::fromUtf8(process.readAll());
}

QString quoted(QString const& path) { return QLatin1Char('\'') + path + QLatin1Char('\''); }

// sha1sum of every file below root, by path from root, sorted.
QString sha1List(QString const& root)
{
    return shell(QStringLiteral("cd %1 && find . -type f -print0 | sort -z | xargs -0 -r sha1sum").arg(quoted(root)));
}

// What rsync would change to make `restored` equal `expected`: nothing when
// they hold the same names, data, times, owners, modes, links, access
// lists and extended attributes.
// The FIFO is not protected: it is left out.
QString differences(QString const& expected, QString const& restored)
{
    return shell(QStringLiteral("rsync --dry-run -aHAXc --delete --itemize-changes --exclude=/names/fifo1 %1/ %2/")
                     .arg(quoted(expected), quoted(restored)));
}

// A name's bytes below a folder; names that are not UTF-8 go as bytes.
QByteArray below(QString const& folder, char const* name)
{
    return path8(folder) + '/' + name;
}

void writeBytes(QByteArray const& path, QByteArray const& content)
{
    int const handle = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(handle, 0) << std::strerror(errno);
    ASSERT_EQ(::write(handle, content.constData(), static_cast<size_t>(content.size())), content.size());
    ::close(handle);
}

// One restore job as the requestor stand-in saw it.
struct JobS {
    QStringList mtLines;
    int miStatus = -1;
    int miProgress = 0;
};

// The log keeper's records one of whose fields holds `text`.
QList<IndexRecord> holding(QList<IndexRecord> const& records, QString const& text)
{
    QList<IndexRecord> found;
    for (IndexRecord const& record : records)
        for (QString const& value : record)
            if (value.contains(text)) {
                found.append(record);
                break;
            }
    return found;
}

class RestoreSuiteTest : public SnapshotPolicyTest {
protected:
    // A snapshot item of the settings: the tree at the source path as the
    // snapshot holds it.
    XmlList snapshotItem(QString const& path, QString const& snapshot) const
    {
        XmlList item = HubNode::emptyList();
        item.set(QStringLiteral("rrItemType"), 2u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemSnapshotId"), snapshot, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), machine(), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), 0u, XmlList::eSetModify);
        return item;
    }

    // A version item: one kept version by its object id.
    XmlList versionItem(QString const& path, QString const& object, QString const& diff) const
    {
        XmlList item = HubNode::emptyList();
        item.set(QStringLiteral("rrItemType"), 1u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemId"), object, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemDiff"), diff, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), machine(), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), 0u, XmlList::eSetModify);
        return item;
    }

    // Settings that restore the items, whose paths are under the demo
    // folder, to the same paths under the destination on this node.
    XmlList settings(QString const& destination, QList<XmlList> const& items, int mode) const
    {
        XmlList list = HubNode::emptyList();
        for (XmlList const& item : items)
            list.set(QStringLiteral("rrItem"), item, XmlList::eSetCreate);
        XmlList out = HubNode::emptyList();
        out.set(QStringLiteral("rrMachine"), machine(), XmlList::eSetModify);
        out.set(QStringLiteral("rrMaster"), machine(), XmlList::eSetModify);
        out.set(QStringLiteral("rrSourceMap"), demo(), XmlList::eSetModify);
        out.set(QStringLiteral("rrDestination"), destination, XmlList::eSetModify);
        out.set(QStringLiteral("rrCollisionMode"), mode, XmlList::eSetModify);
        out.set(QStringLiteral("rrItemList"), list, XmlList::eSetModify);
        out.set(QStringLiteral("rrTotalSize"), 0ull, XmlList::eSetModify);
        out.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
        return out;
    }

    static QString machine() { return Quarn::Context::machineName().fullName(); }

    // Runs the requestor stand-in with the settings to the job's end.
    JobS restore(XmlList const& body)
    {
        static int jobs = 0;
        QString const file = mDir.filePath(QStringLiteral("settings%1.xml").arg(++jobs));
        JobS job;
        {
            QFile out(file);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(body.toBinary());
        }
        QProcess requestor;
        requestor.setProcessEnvironment(toolEnvironment());
        requestor.start(QStringLiteral(QUARN_RESTOREREQUESTOR_HELPER),
                        {file, QStringLiteral("--cookie"), QStringLiteral("suite-job%1").arg(jobs),
                         QStringLiteral("--wait"), QStringLiteral("120")});
        if (!requestor.waitForFinished(150000)) {
            requestor.kill();
            requestor.waitForFinished();
        }
        for (QString const& line : QString::fromUtf8(requestor.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
            job.mtLines.append(line);
            if (line.startsWith(QLatin1String("progress ")))
                ++job.miProgress;
            else if (line.startsWith(QLatin1String("status ")))
                job.miStatus = line.mid(7).toInt();
        }
        job.mtLines.append(QString::fromUtf8(requestor.readAllStandardError()));
        return job;
    }

    // The first phase's tree: files of 0, 1 and 1,048,577 bytes, one with
    // holes, nested directories, a hard link, a symbolic link, a file of
    // another owner and mode, an access list and extended attributes.
    void writeFirstTree()
    {
        QString const t = tree();
        ASSERT_TRUE(QDir().mkpath(t + QStringLiteral("/dir/sub/deeper")));
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/empty"), QByteArray()));
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/one"), QByteArray("x")));
        QByteArray big(1048577, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 7 + i / 4096) % 251);
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/dir/big"), big));
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/dir/sub/deeper/note.txt"), "first version\n"));
        {
            QFile holes(t + QStringLiteral("/holes"));
            ASSERT_TRUE(holes.open(QIODevice::WriteOnly));
            ASSERT_EQ(holes.write("start"), 5);
            ASSERT_TRUE(holes.seek(3 << 20));
            ASSERT_EQ(holes.write("end"), 3);
        }
        ASSERT_EQ(::link(path8(t + QStringLiteral("/dir/big")).constData(),
                         path8(t + QStringLiteral("/dir/sub/biglink")).constData()),
                  0)
            << std::strerror(errno);
        ASSERT_EQ(::symlink("../one", path8(t + QStringLiteral("/dir/tolink")).constData()), 0) << std::strerror(errno);
        ASSERT_EQ(::chown(path8(t + QStringLiteral("/one")).constData(), 1234, 2345), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(path8(t + QStringLiteral("/one")).constData(), 0640), 0);
        ASSERT_EQ(::chmod(path8(t + QStringLiteral("/dir/sub")).constData(), 0701), 0);
        // The suite's creation mask keeps everything from others; these are
        // opened to them, so that an unprivileged identity may read all but
        // the other owner's file and the directory of mode 0701.
        struct OpenS {
            char const* name;
            mode_t mode;
        } const opened[] = {{"", 0755}, {"/dir", 0755}, {"/empty", 0644}, {"/holes", 0644}, {"/dir/big", 0644}};
        for (OpenS const& one : opened)
            ASSERT_EQ(::chmod(path8(t + QLatin1String(one.name)).constData(), one.mode), 0) << one.name;
        QString const acl = shell(QStringLiteral("setfacl -m u:1234:rw,g:2345:r %1 && echo set")
                                      .arg(quoted(t + QStringLiteral("/dir/sub/deeper/note.txt"))));
        ASSERT_EQ(acl.trimmed(), QStringLiteral("set"));
        ASSERT_EQ(::setxattr(path8(t + QStringLiteral("/dir/big")).constData(), "user.colour", "blue", 4, 0), 0)
            << std::strerror(errno);
        ASSERT_EQ(::setxattr(path8(t + QStringLiteral("/dir")).constData(), "user.purpose", "restore test", 12, 0), 0)
            << std::strerror(errno);
        // Names that are not UTF-8, at the start, the middle and the end of
        // a component, of a directory and of files, and a FIFO, in a folder
        // of root's alone.
        ASSERT_EQ(::mkdir(below(t, "names").constData(), 0700), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir(below(t, "names/d\xe9j\xe0").constData(), 0755), 0) << std::strerror(errno);
        ASSERT_NO_FATAL_FAILURE(writeBytes(below(t, "names/d\xe9j\xe0/f\xe9"), "end of a name"));
        ASSERT_NO_FATAL_FAILURE(writeBytes(below(t, "names/\xe9tait"), "start of a name"));
        ASSERT_NO_FATAL_FAILURE(writeBytes(below(t, "names/mid\xe9" "dle"), "middle of a name"));
        ASSERT_NO_FATAL_FAILURE(writeBytes(below(t, "names/plain"), "a plain name"));
        ASSERT_EQ(::mkfifo(below(t, "names/fifo1").constData(), 0600), 0) << std::strerror(errno);
        QString failed;
        ASSERT_TRUE(settleTimes(t, FIRST_TIME, &failed)) << failed.toStdString();
    }

    // The second phase: a file rewritten, one added, one removed, a mode and
    // an attribute changed, every time moved on.
    void changeTree()
    {
        QString const t = tree();
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/dir/sub/deeper/note.txt"), "second version, longer\n"));
        ASSERT_NO_FATAL_FAILURE(writeFile(t + QStringLiteral("/dir/added"), "added in phase two"));
        ASSERT_TRUE(QFile::remove(t + QStringLiteral("/empty")));
        ASSERT_EQ(::chmod(path8(t + QStringLiteral("/one")).constData(), 0604), 0);
        ASSERT_EQ(::setxattr(path8(t + QStringLiteral("/dir/big")).constData(), "user.colour", "green", 5, 0), 0);
        // Renamed from a name that is not UTF-8 to a plain one, and back.
        ASSERT_EQ(::rename(below(t, "names/\xe9tait").constData(), below(t, "names/now plain").constData()), 0);
        ASSERT_EQ(::rename(below(t, "names/plain").constData(), below(t, "names/pl\xe0in").constData()), 0);
        QString failed;
        ASSERT_TRUE(settleTimes(t, SECOND_TIME, &failed)) << failed.toStdString();
    }

    // Writes a file beside the tree and waits until the catalogue has its
    // version: the repository has applied every change before it.
    void waitForMarker(QString const& name)
    {
        ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QLatin1Char('/') + name, name.toUtf8()));
        QList<FoundS> const found = waitForVersions(*mpoRequestor, 1, [&](Quarn::LuceneComm::Command& query) {
            query.addField(QStringLiteral("FileName"), name, QString());
        });
        ASSERT_EQ(found.size(), 1) << name.toStdString() << " was not catalogued";
    }

    // The tree copied aside, outside the mount.
    QString copyAside(QString const& name)
    {
        QString const copy = mDir.filePath(name);
        EXPECT_EQ(shell(QStringLiteral("cp -a %1 %2 && echo copied").arg(quoted(tree()), quoted(copy))).trimmed(),
                  QStringLiteral("copied"));
        return copy;
    }

    void expectSameTree(QString const& expected, QString const& restored)
    {
        EXPECT_EQ(differences(expected, restored).toStdString(), std::string());
        QString const sums = sha1List(restored);
        EXPECT_EQ(sha1List(expected).toStdString(), sums.toStdString());
        EXPECT_TRUE(sums.contains(QStringLiteral("./dir/big"))) << sums.toStdString();
        // Every name below names came back as its bytes, the FIFO did not,
        // and the file with holes has them where the tree has them.
        EXPECT_EQ(shell(QStringLiteral("cd %1/names && ls -1b | grep -v '^fifo1$'").arg(quoted(expected))).toStdString(),
                  shell(QStringLiteral("cd %1/names && ls -1b").arg(quoted(restored))).toStdString());
        struct stat status {};
        EXPECT_NE(::lstat(below(restored, "names/fifo1").constData(), &status), 0);
        EXPECT_EQ(fileDataRanges(restored + QStringLiteral("/holes")),
                  fileDataRanges(expected + QStringLiteral("/holes")));
    }

    QList<IndexRecord> restoreLog()
    {
        QList<IndexRecord> restores;
        for (IndexRecord const& record :
             LogKeeperNode::readIndex(muiLogPort, home() + QStringLiteral("/db/saves/logkeeper")))
            if (record.value(LogFields::CATEGORY) == QLatin1String("Restore"))
                restores.append(record);
        return restores;
    }

    // The texts attached to a log record, which the log keeper keeps in
    // files of the sender's machine.
    QStringList attachments(IndexRecord const& record) const
    {
        QStringList texts;
        QString const blob = home() + QStringLiteral("/db/saves/logkeeper/blob/") + machine() + QLatin1Char('/');
        for (QString const& file : record.value(LogFields::CONTEXT_FILE_LIST)
                                       .split(QRegularExpression(QStringLiteral("[;,|\\s]")), Qt::SkipEmptyParts))
            texts.append(QString::fromUtf8(readAll(blob + file)));
        return texts;
    }

    // Waits for `count` log records holding each of the texts.
    QList<IndexRecord> waitForLog(QStringList const& texts, int count)
    {
        QList<IndexRecord> found;
        QDeadlineTimer const deadline(WAIT_MS);
        do {
            found = restoreLog();
            for (QString const& text : texts)
                found = holding(found, text);
            if (found.size() >= count)
                break;
            QThread::msleep(250);
        } while (!deadline.hasExpired());
        return found;
    }
};

std::string described(QList<IndexRecord> const& records)
{
    QStringList lines;
    for (IndexRecord const& record : records)
        lines.append(record.value(LogFields::LOG));
    return lines.join(u'\n').toStdString();
}

} // namespace

// The whole tree from the newest and from the first snapshot, each equal to
// the tree as it was, and the earlier version of a file into the folder that
// holds the newer one, under the first differentiated name; then the first
// snapshot for an unprivileged identity, which gets what it may read, and a
// destination that identity may not write, which is refused.
TEST_F(RestoreSuiteTest, ATreeBackedUpTwiceComesBackAtEachSnapshotAndAsAnEarlierVersion)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    QElapsedTimer phases;
    phases.start();
    ASSERT_NO_FATAL_FAILURE(writeSnapshotPolicy());
    ASSERT_NO_FATAL_FAILURE(startCatalogued());
    std::printf("the suite is up in %lld ms\n", static_cast<long long>(phases.restart()));

    ASSERT_NO_FATAL_FAILURE(writeFirstTree());
    ASSERT_NO_FATAL_FAILURE(waitForMarker(QStringLiteral("marker1")));
    RecordS const first = takeSnapshot();
    ASSERT_FALSE(first.isEmpty());
    QString const firstCopy = copyAside(QStringLiteral("first"));
    ASSERT_NO_FATAL_FAILURE(changeTree());
    ASSERT_NO_FATAL_FAILURE(waitForMarker(QStringLiteral("marker2")));
    RecordS const second = takeSnapshot();
    ASSERT_FALSE(second.isEmpty());
    QString const secondCopy = copyAside(QStringLiteral("second"));
    std::printf("backed up in %lld ms\n", static_cast<long long>(phases.restart()));

    QString const newest = mDir.filePath(QStringLiteral("restored-newest"));
    JobS const newJob = restore(settings(newest, {snapshotItem(tree(), second.value(QStringLiteral("ObjId")))}, 2));
    EXPECT_EQ(newJob.miStatus, 128) << newJob.mtLines.join(u'\n').toStdString();
    EXPECT_GE(newJob.miProgress, 1) << newJob.mtLines.join(u'\n').toStdString();
    expectSameTree(tree(), newest + QStringLiteral("/tree"));
    expectSameTree(secondCopy, newest + QStringLiteral("/tree"));

    QString const oldest = mDir.filePath(QStringLiteral("restored-first"));
    JobS const oldJob = restore(settings(oldest, {snapshotItem(tree(), first.value(QStringLiteral("ObjId")))}, 2));
    EXPECT_EQ(oldJob.miStatus, 128) << oldJob.mtLines.join(u'\n').toStdString();
    expectSameTree(firstCopy, oldest + QStringLiteral("/tree"));

    // The note's earlier version, by the object id its first save has.
    QString const note = tree() + QStringLiteral("/dir/sub/deeper/note.txt");
    QList<FoundS> const versions = waitForVersions(*mpoRequestor, 2, [](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileName"), QStringLiteral("note.txt"), QString());
    });
    QString earlier;
    for (FoundS const& one : versions)
        if (one.modified == static_cast<unsigned>(FIRST_TIME))
            earlier = one.objId;
    ASSERT_FALSE(earlier.isEmpty()) << keys(versions);
    JobS const versionJob = restore(settings(newest, {versionItem(note, earlier, QStringLiteral("OLD"))}, 1));
    EXPECT_EQ(versionJob.miStatus, 128) << versionJob.mtLines.join(u'\n').toStdString();
    QString const folder = newest + QStringLiteral("/tree/dir/sub/deeper");
    EXPECT_EQ(readAll(folder + QStringLiteral("/OLD_note.txt")), QByteArray("first version\n"));
    EXPECT_EQ(readAll(folder + QStringLiteral("/note.txt")), QByteArray("second version, longer\n"));
    std::printf("restored in %lld ms\n", static_cast<long long>(phases.restart()));

    // The FIFO is named once, at level 3, as not protected.
    QString const fifoLine = QStringLiteral("not protected: ") + tree() + QStringLiteral("/names/fifo1 (FIFO)");
    QList<IndexRecord> notProtected;
    {
        QDeadlineTimer const deadline(WAIT_MS);
        do {
            notProtected = holding(LogKeeperNode::readIndex(muiLogPort, home() + QStringLiteral("/db/saves/logkeeper")),
                                   fifoLine);
        } while (notProtected.isEmpty() && !deadline.hasExpired() && (QThread::msleep(250), true));
    }
    ASSERT_EQ(notProtected.size(), 1);
    EXPECT_EQ(notProtected.first().value(LogFields::LEVEL).toInt(), 3);

    // The system log: each job's start and closing entries, and the
    // version's collision once.
    QList<IndexRecord> const started = waitForLog({QStringLiteral("Performing restore to ")}, 3);
    EXPECT_EQ(started.size(), 3) << described(restoreLog());
    // The jobs restored beside the demo tree, outside every protected tree:
    // nothing there needs a resynchronisation.
    QList<IndexRecord> const closed = waitForLog({QStringLiteral("Restore of "), QStringLiteral(" completed.")}, 3);
    EXPECT_EQ(closed.size(), 3) << described(restoreLog());
    EXPECT_TRUE(holding(restoreLog(), QStringLiteral("A resynchronization may be required")).isEmpty())
        << described(restoreLog());
    // The closing entry of the version's job carries the issue report.
    QList<IndexRecord> const minor = waitForLog({QStringLiteral("The restore finished with minor issues.")}, 1);
    ASSERT_EQ(minor.size(), 1) << described(restoreLog());
    EXPECT_EQ(attachments(minor.first()).join(u'|').toStdString(),
              (QStringLiteral("===============\n COLLIDED ITEMS\n===============\n\n") + folder +
               QStringLiteral("/note.txt:\n--\nAn existing file with this name could not be overwritten so the file "
                              "was written to ") +
               folder + QStringLiteral("/OLD_note.txt\n\n"))
                  .toStdString());

    // For an unprivileged identity the agent serves only what that identity
    // may read: the first snapshot's file of another owner, mode 0640, and
    // the directory of mode 0701 are failed items and nothing of theirs is
    // written; the rest of the tree comes back.
    QString const denied = mDir.filePath(QStringLiteral("restored-nobody"));
    ASSERT_TRUE(QDir().mkpath(denied));
    ASSERT_EQ(::chown(path8(denied).constData(), NOBODY, NOBODY), 0) << std::strerror(errno);
    XmlList asNobody = settings(denied, {snapshotItem(tree(), first.value(QStringLiteral("ObjId")))}, 2);
    asNobody.set(QStringLiteral("rrUserId"), QStringLiteral("S-1-22-1-%1").arg(NOBODY), XmlList::eSetModify);
    JobS const deniedJob = restore(asNobody);
    EXPECT_EQ(deniedJob.miStatus, 256) << deniedJob.mtLines.join(u'\n').toStdString();
    QString const deniedTree = denied + QStringLiteral("/tree");
    EXPECT_EQ(shell(QStringLiteral("cd %1 && find . | sort").arg(quoted(deniedTree))).toStdString(),
              std::string(".\n./dir\n./dir/big\n./dir/tolink\n./empty\n./holes\n"));
    EXPECT_EQ(readAll(deniedTree + QStringLiteral("/dir/big")), readAll(firstCopy + QStringLiteral("/dir/big")));
    EXPECT_EQ(readAll(deniedTree + QStringLiteral("/holes")), readAll(firstCopy + QStringLiteral("/holes")));
    QList<IndexRecord> const failed = waitForLog({QStringLiteral("The restore finished with errors.")}, 1);
    ASSERT_EQ(failed.size(), 1) << described(restoreLog());
    // A walked object has no target of its own before its metadata: each
    // refusal is listed by the agent's text, which names the object.
    QString const header = QStringLiteral("=============\n FAILED ITEMS\n=============\n\n");
    QString const report = attachments(failed.first()).join(u'|');
    EXPECT_TRUE(report.startsWith(header)) << report.toStdString();
    QStringList entries = report.mid(header.size()).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    entries.sort();
    QString const source = tree().mid(1);
    EXPECT_EQ(entries.join(u'|').toStdString(),
              (QStringLiteral("<Unknown>:\n--\nAccess denied: ") + source + QStringLiteral("/dir/sub|") +
               QStringLiteral("<Unknown>:\n--\nAccess denied: ") + source + QStringLiteral("/names|") +
               QStringLiteral("<Unknown>:\n--\nAccess denied: ") + source + QStringLiteral("/one"))
                  .toStdString());

    // A destination of root's, mode 0755, which that identity may not write:
    // the acceptor refuses the job before any store is asked for.
    QString const rootOwned = mDir.filePath(QStringLiteral("restored-root"));
    ASSERT_TRUE(QDir().mkpath(rootOwned));
    ASSERT_EQ(::chmod(path8(rootOwned).constData(), 0755), 0);
    asNobody.set(QStringLiteral("rrDestination"), rootOwned, XmlList::eSetModify);
    JobS const refusedJob = restore(asNobody);
    EXPECT_EQ(refusedJob.miStatus, 12) << refusedJob.mtLines.join(u'\n').toStdString();
    EXPECT_TRUE(QDir(rootOwned).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    EXPECT_EQ(waitForLog({QStringLiteral("The destination path does not exist: "), rootOwned}, 1).size(), 1)
        << described(restoreLog());
    std::printf("restored for an unprivileged identity in %lld ms\n", static_cast<long long>(phases.restart()));

    // The object id is the one the store's own listing gives the note's
    // first version.
    QString const store = waitForStore(1);
    ASSERT_FALSE(store.isEmpty());
    mpoRequestor.reset();
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QStringList listedNotes;
    for (ListedS const& one : listing(store))
        if (one.path == note)
            listedNotes.append(one.objId + QLatin1Char(' ') + QString::number(one.sourceModified));
    EXPECT_TRUE(listedNotes.contains(earlier + QLatin1Char(' ') + QString::number(FIRST_TIME)))
        << listedNotes.join(u'\n').toStdString() << "\nthe earlier version: " << earlier.toStdString();
}

namespace {

// A suite of its own, so that the shares of the test program run it beside
// the other.
class RestoreAfterKillTest : public RestoreSuiteTest {
};

} // namespace

// The repository killed with SIGKILL: the hub starts it again, the catalogue
// restore program waits for its reader to come back instead of ending with
// it, and a restore asked for within two minutes of the kill is served.
TEST_F(RestoreAfterKillTest, ARestoreSoonAfterTheRepositoryWasKilledIsServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSnapshotPolicy());
    ASSERT_NO_FATAL_FAILURE(startCatalogued());
    ASSERT_TRUE(QDir().mkpath(tree()));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/notes.txt"), "before the kill\n"));
    ASSERT_NO_FATAL_FAILURE(waitForMarker(QStringLiteral("marker1")));
    RecordS const snapshot = takeSnapshot();
    ASSERT_FALSE(snapshot.isEmpty());
    QString const copy = copyAside(QStringLiteral("copy"));

    auto const repository = [this] {
        for (qint64 const pid : processtree::sessionMembers(miGroup)) {
            if (QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() ==
                QLatin1String("repository"))
                return pid;
        }
        return qint64(0);
    };
    qint64 const killed = repository();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    QElapsedTimer since;
    since.start();
    QDeadlineTimer const back(60000);
    while ((repository() == 0 || repository() == killed) && !back.hasExpired())
        QThread::msleep(250);
    ASSERT_NE(repository(), killed) << "the repository was not started again";

    QString const restored = mDir.filePath(QStringLiteral("restored-after-kill"));
    JobS job;
    do {
        job = restore(settings(restored, {snapshotItem(tree(), snapshot.value(QStringLiteral("ObjId")))}, 2));
    } while (job.miStatus != 128 && since.elapsed() < 120000);
    std::printf("restored %lld ms after the repository was killed\n", static_cast<long long>(since.elapsed()));
    EXPECT_EQ(job.miStatus, 128) << job.mtLines.join(u'\n').toStdString();
    EXPECT_EQ(differences(copy, restored + QStringLiteral("/tree")).toStdString(), std::string());
    EXPECT_EQ(readAll(restored + QStringLiteral("/tree/notes.txt")), QByteArray("before the kill\n"));
}
