// A tree backed up through a committed capture journal, found in the
// catalogue by name, by path and by time: the journal a capture mount wrote
// of a small tree (data/cataloguecapture.log.z) is fed to the repository
// program of the scene of repositoryscene.h as a distributor feeds it, and
// the versions the version service stand-in catalogued are searched in the
// store's version index and held against the store's own listing. This is
// the catalogue's end-to-end search where no mount can be made, and it
// always feeds the committed journal, mount or not; the suite's own test
// (CatalogueSuiteTest) backs the same kind of tree up through a live mount.
//
// To record the journal again (root and /dev/fuse; the script takes about
// twenty seconds, as the saves are seconds apart), set
// QUARN_CATALOGUECAPTURE_FIXTURE to the file to write it to, compressed;
// the test then feeds the journal it has just recorded. From the source
// directory, with the build in build/q:
//   QUARN_CATALOGUECAPTURE_FIXTURE=$PWD/replication/catalogstore/retirement/tests/data/cataloguecapture.log.z
//   build/q/replication/catalogstore/retirement/catalogretirement_tests --gtest_filter='CatalogueCapture.*'
// (one command line).

#include "replication/catalogstore/retirement/tests/repositoryscene.h"
#include "replication/repository/tests/capturejournal.h"

#include <QDateTime>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace RepositoryScene;

namespace {

char const FIXTURE_OUT[] = "QUARN_CATALOGUECAPTURE_FIXTURE";
QString const FIXTURE =
    QStringLiteral(QUARN_SOURCE_DIR "/replication/catalogstore/retirement/tests/data/cataloguecapture.log.z");

// The versioned store of the one source.
SourceS const SOURCE{QStringLiteral("hosta@0001"), 5, 2, VERSION_OPERATION};

// The repository takes a change to a name as a version of its own once the
// source's clock is this many seconds past it (the store's settling time and
// one more).
unsigned const SETTLE_SECONDS = 6;

// One version record of the catalogue's version index.
struct FoundS {
    QString msObject;
    QString msPath;
    unsigned muiModified = 0;
    QString msFamily;
};

// The modified times the script gives the saves of the journal, as rsync -t
// or cp -p would from a source: whole days from 2021-01-01, UTC.
unsigned const SET_TIME = 1609459200;
unsigned const DAY = 86400;

// Writes `bytes` to `path`.
void save(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

// Sets the access and modified times of `path` by name, with no open.
void setTimes(QString const& path, unsigned seconds)
{
    timespec const times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

// The script under the mount, which takes twenty seconds: nested
// directories, names with spaces and non-ASCII letters, two names in one
// directory that differ only in case and one more in another directory, and a journal saved three times, the
// source's clock moving past each save's settling time before the next.
// Each save of the journal ends a batch ("snapshot" notes), after which the
// test may take a snapshot, so that the store's listing keeps each
// version's node with its path. Each save of the journal is given its
// modified time by name, as rsync -t does after a copy. A last file moves
// the clock past the third save; it is not settled itself.
void script(QString const& tree, PortClient& command)
{
    QString const deep = tree + QStringLiteral("/Année 2024/sub dir/deeper");
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/other")));
    ASSERT_NO_FATAL_FAILURE(save(deep + QStringLiteral("/Report.txt"), "upper\n"));
    ASSERT_NO_FATAL_FAILURE(save(deep + QStringLiteral("/report.txt"), "lower\n"));
    ASSERT_NO_FATAL_FAILURE(save(tree + QStringLiteral("/Année 2024/résumé final.txt"), "cv\n"));
    ASSERT_NO_FATAL_FAILURE(save(tree + QStringLiteral("/other/report.txt"), "elsewhere\n"));
    for (int i = 0; i < 3; ++i) {
        if (i != 0)
            QThread::sleep(SETTLE_SECONDS);
        ASSERT_NO_FATAL_FAILURE(
            save(tree + QStringLiteral("/journal.log"), QByteArray("entry ") + QByteArray::number(i) + '\n'));
        ASSERT_NO_FATAL_FAILURE(
            setTimes(tree + QStringLiteral("/journal.log"), SET_TIME + static_cast<unsigned>(i) * DAY));
        ASSERT_TRUE(CaptureJournal::note(command, "snapshot " + std::to_string(i + 1)));
    }
    QThread::sleep(SETTLE_SECONDS);
    ASSERT_NO_FATAL_FAILURE(save(tree + QStringLiteral("/clock"), "later\n"));
}

// The scene, with the searches of the store's version index the test makes:
// each gives every version record that matches, as object id, full path,
// the source's modified time and family.
class CatalogueCapture : public RepositorySceneTest {
protected:
    // The version records that `terms` select, besides their type.
    QList<FoundS> versions(std::function<void(MdDb::Command&)> const& terms)
    {
        QList<FoundS> found;
        auto const records = mpoIndexes->records(
            mpoIndexes->moVersion,
            [&](MdDb::Command& command) {
                command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), QString());
                terms(command);
            },
            {QStringLiteral("ObjId"), QStringLiteral("FileLocation"), QStringLiteral("FileName"),
             QStringLiteral("FileModTime"), QStringLiteral("FamilyId")});
        for (auto const& record : records) {
            QString const location = record.value(QStringLiteral("FileLocation"));
            QString const name = record.value(QStringLiteral("FileName"));
            found.append({record.value(QStringLiteral("ObjId")),
                          location.endsWith(QLatin1Char('/')) ? location + name : location + QLatin1Char('/') + name,
                          record.value(QStringLiteral("FileModTime")).toUInt(),
                          record.value(QStringLiteral("FamilyId"))});
        }
        return found;
    }

    // By file name (the index folds its case).
    QList<FoundS> named(QString const& name)
    {
        return versions([&](MdDb::Command& command) { command.addField(QStringLiteral("FileName"), name, QString()); });
    }

    // Under a directory, at any depth (the path keeps its case).
    QList<FoundS> under(QString const& directory)
    {
        return versions([&](MdDb::Command& command) {
            command.addField(QStringLiteral("FileLocationElements"), directory, QString());
        });
    }
};

// "object id path" of each, one a line, sorted: comparisons name what
// differs.
std::string keys(QList<FoundS> const& found)
{
    QStringList lines;
    for (FoundS const& one : found)
        lines.append(one.msObject + QLatin1Char(' ') + one.msPath);
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

std::string keys(QList<ListedS> const& listed)
{
    QStringList lines;
    for (ListedS const& one : listed)
        lines.append(one.msObject + QLatin1Char(' ') + one.msPath);
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace

// The committed journal of the tree is fed to the repository, a user
// snapshot taken after each earlier save of the journal; once every batch is
// acknowledged and the versions are catalogued, searches of the version
// index by name, by a directory of the path and by a range of modified
// times find exactly the versions that the stopped store lists for them,
// with the source's times; a name search finds both names that differ only
// in case, a path search keeps the case.
TEST_F(CatalogueCapture, ABackedUpTreeIsFoundByNamePathAndTime)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QByteArray bytes;
    QString const keep = QString::fromLocal8Bit(qgetenv(FIXTURE_OUT));
    if (keep.isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(CaptureJournal::loadJournal(FIXTURE, bytes));
    } else {
        ASSERT_TRUE(captureDaemonPossible()) << "recording the journal needs root and /dev/fuse";
        ASSERT_NO_FATAL_FAILURE(CaptureJournal::recordJournal(scratch.filePath(QStringLiteral("capture")), RULE_SET,
                                                              POLICY, keep, script, bytes));
    }
    CaptureJournal::JournalS const journal = CaptureJournal::readJournal(bytes);
    ASSERT_TRUE(journal.mbWhole) << "the journal reads to its end";
    ASSERT_FALSE(journal.msTree.isEmpty());
    ASSERT_EQ(journal.mtBatches.size(), 4);
    QString const tree = journal.msTree;
    // The modified times of the journal's second and third saves.
    unsigned const from = SET_TIME + DAY;
    unsigned const to = SET_TIME + 2 * DAY;

    // No retirement pass while the test runs; versions are kept by count.
    ASSERT_TRUE(startScene({SOURCE}, QStringLiteral("10 Versions"), 3600));
    ASSERT_TRUE(connect(SOURCE));
    // A snapshot after each of the first two saves of the journal keeps
    // them; the third stays in the live tree, and the last file follows it
    // in the same feed.
    for (auto const& batch : journal.mtBatches)
        ASSERT_FALSE(batch.isEmpty());
    ASSERT_TRUE(mpoDispatcher->feed(journal.mtBatches[0]));
    ASSERT_TRUE(userSnapshot(SOURCE, QStringLiteral("save 1")));
    ASSERT_TRUE(mpoDispatcher->feed(journal.mtBatches[1]));
    ASSERT_TRUE(userSnapshot(SOURCE, QStringLiteral("save 2")));
    ASSERT_TRUE(mpoDispatcher->feed(journal.mtBatches[2] + journal.mtBatches[3]));

    // Three versions of the journal and four other files; the last file is
    // not settled.
    QList<FoundS> all;
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while ((all = under(tree)).size() < 7 && !deadline.hasExpired())
            QThread::msleep(100);
    }
    ASSERT_EQ(all.size(), 7) << keys(all) << "\nof the store:\n" << keys(versions([](MdDb::Command& command) {
        command.addField(QStringLiteral("StoreId"), SOURCE.muiReplay, QString());
    }));
    QList<FoundS> const reports = named(QStringLiteral("report.txt"));
    QList<FoundS> const journalVersions = named(QStringLiteral("journal.log"));
    QList<FoundS> const resume = named(QStringLiteral("résumé final.txt"));
    QList<FoundS> const inYear = under(tree + QStringLiteral("/Année 2024"));
    QList<FoundS> const wrongCase = under(tree + QStringLiteral("/année 2024"));
    QList<FoundS> const inTime = versions([&](MdDb::Command& command) {
        command.addField(QStringLiteral("FileLocationElements"), tree, QString());
        command.addRange(QStringLiteral("FileModTime"), from, to, QString());
    });

    leave();
    ASSERT_TRUE(moStore.stop());
    EXPECT_EQ(check(), QString());
    // What the store keeps of the tree and has announced.
    QList<ListedS> listed;
    for (ListedS line : listing(SOURCE.muiReplay)) {
        if (!line.msPath.startsWith(QLatin1Char('/')))
            line.msPath.prepend(QLatin1Char('/'));
        if (line.msPath.startsWith(tree + QLatin1Char('/')) && line.muiVersions != 0)
            listed.append(line);
    }
    auto const select = [&](std::function<bool(ListedS const&)> const& wanted) {
        QList<ListedS> out;
        for (ListedS const& one : listed)
            if (wanted(one))
                out.append(one);
        return out;
    };
    auto const lastName = [](ListedS const& one) { return one.msPath.section(QLatin1Char('/'), -1); };

    // Every version under the tree, each with the source's time.
    EXPECT_EQ(keys(all), keys(listed));
    for (FoundS const& one : all)
        for (ListedS const& kept : listed)
            if (kept.msObject == one.msObject)
                EXPECT_EQ(one.muiModified, kept.muiSourceModified) << one.msPath.toStdString();

    // By name: both names that differ only in case, and the one in another
    // directory.
    QList<ListedS> const listedReports = select([&](ListedS const& one) {
        return lastName(one).compare(QStringLiteral("report.txt"), Qt::CaseInsensitive) == 0;
    });
    EXPECT_EQ(listedReports.size(), 3);
    EXPECT_EQ(keys(reports), keys(listedReports));
    QSet<QString> reportNames;
    for (ListedS const& one : listedReports)
        reportNames.insert(lastName(one));
    EXPECT_EQ(reportNames, (QSet<QString>{QStringLiteral("Report.txt"), QStringLiteral("report.txt")}));
    EXPECT_EQ(keys(resume),
              keys(select([&](ListedS const& one) { return lastName(one) == QStringLiteral("résumé final.txt"); })));

    // By path: everything under a directory, its case kept.
    QList<ListedS> const listedYear =
        select([&](ListedS const& one) { return one.msPath.startsWith(tree + QStringLiteral("/Année 2024/")); });
    EXPECT_EQ(listedYear.size(), 3);
    EXPECT_EQ(keys(inYear), keys(listedYear));
    EXPECT_TRUE(wrongCase.isEmpty()) << keys(wrongCase);

    // The journal: three versions of one family, each its own node, time and
    // snapshot, each with the time set after its save.
    QList<ListedS> const listedJournal =
        select([&](ListedS const& one) { return one.msPath == tree + QStringLiteral("/journal.log"); });
    ASSERT_EQ(listedJournal.size(), 3) << keys(listedJournal);
    EXPECT_EQ(keys(journalVersions), keys(listedJournal));
    QSet<unsigned> times;
    for (FoundS const& one : journalVersions) {
        times.insert(one.muiModified);
        EXPECT_EQ(one.msFamily, journalVersions.first().msFamily);
    }
    EXPECT_EQ(times, (QSet<unsigned>{SET_TIME, SET_TIME + DAY, SET_TIME + 2 * DAY}));

    // By time: the journal's last two versions.
    QList<ListedS> const listedInTime = select([&](ListedS const& one) {
        return one.muiSourceModified >= from && one.muiSourceModified <= to;
    });
    EXPECT_EQ(listedInTime.size(), 2);
    EXPECT_EQ(keys(inTime), keys(listedInTime));
}
