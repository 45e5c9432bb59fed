// The catalogue of a one-node suite, end to end: the run script starts the
// whole suite on a fresh home whose demo policy keeps versions; files written
// into the protected demo tree go through the capture daemon, the distributor
// and the repository into the store, the store's change events through the
// catalogue store into its version service, and the catalogue proxy's search
// (the one the console's search frame sends) finds them by name, by path and
// by time, exactly as the store's own listing holds them.

#include "catalogsuite.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace catalogsuite;

namespace {

// The modified times the test gives the saves of the journal by name, as
// rsync -t or cp -p would from a source: whole days from 2021-01-01, UTC.
unsigned const SET_TIME = 1609459200;
unsigned const DAY = 86400;

void setTimes(QString const& path, unsigned seconds)
{
    timespec const times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

} // namespace

// A tree with nested directories, names with spaces and non-ASCII letters,
// two names that differ only in letter case and a file with three versions,
// each given its modified time by name after its save, is protected and catalogued: searches by name, by path and by time through
// the proxy find exactly the versions that the store lists for them.
TEST_F(CatalogueSuiteTest, ABackedUpTreeIsFoundByNamePathAndTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
    ASSERT_NO_FATAL_FAILURE(startCatalogued());
    SuiteRequestor& requestor = *mpoRequestor;

    QString const deep = tree() + QStringLiteral("/Année 2024/sub dir/deeper");
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/other")));
    ASSERT_NO_FATAL_FAILURE(writeFile(deep + QStringLiteral("/Report.txt"), "upper\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(deep + QStringLiteral("/report.txt"), "lower\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/Année 2024/résumé final.txt"), "cv\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/other/report.txt"), "elsewhere\n"));
    // The repository keeps a change to a name as a version of its own once
    // nothing changed that name for a few seconds.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            writeFile(tree() + QStringLiteral("/journal.log"), QByteArray("entry ") + QByteArray::number(i) + '\n'));
        ASSERT_NO_FATAL_FAILURE(
            setTimes(tree() + QStringLiteral("/journal.log"), SET_TIME + static_cast<unsigned>(i) * DAY));
        if (i < 2)
            QThread::sleep(8);
    }
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/last"), "written last\n"));
    auto const anyTree = [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
    };
    // Three versions of the journal and five other files.
    QList<FoundS> const all = waitForVersions(requestor, 8, anyTree);
    ASSERT_EQ(all.size(), 8) << keys(all);

    auto const byName = [&](QString const& name) {
        QList<FoundS> found;
        EXPECT_TRUE(requestor.versions(found, [&](Quarn::LuceneComm::Command& query) {
            query.addField(QStringLiteral("FileName"), name, QString());
        }));
        return found;
    };
    QList<FoundS> const reports = byName(QStringLiteral("report.txt"));
    QList<FoundS> const journal = byName(QStringLiteral("journal.log"));
    QList<FoundS> const resume = byName(QStringLiteral("résumé final.txt"));
    QList<FoundS> under;
    EXPECT_TRUE(requestor.versions(under, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree() + QStringLiteral("/Année 2024"), QString());
    }));
    QList<FoundS> wrongCase;
    EXPECT_TRUE(requestor.versions(wrongCase, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree() + QStringLiteral("/année 2024"), QString());
    }));
    // The times of the journal's second and third saves: its last two
    // versions.
    unsigned const from = SET_TIME + DAY;
    unsigned const to = SET_TIME + 2 * DAY;
    QList<FoundS> inTime;
    EXPECT_TRUE(requestor.versions(inTime, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
        query.addRange(QStringLiteral("FileModTime"), from, to, QString());
    }));

    QString const store = waitForStore(1);
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QList<ListedS> const listed = listing(store);
    ASSERT_FALSE(listed.isEmpty());
    auto const select = [&](std::function<bool(ListedS const&)> const& keep) {
        QList<ListedS> out;
        for (ListedS const& one : listed)
            if (keep(one))
                out.append(one);
        return out;
    };
    auto const named = [](ListedS const& one, QString const& name) {
        return one.path.section(QLatin1Char('/'), -1).compare(name, Qt::CaseInsensitive) == 0;
    };

    // Both names that differ only in case, and the one in another folder.
    QList<ListedS> const listedReports =
        select([&](ListedS const& one) { return named(one, QStringLiteral("report.txt")); });
    EXPECT_EQ(listedReports.size(), 3);
    EXPECT_EQ(keys(reports), keys(listedReports));
    EXPECT_EQ(keys(resume),
              keys(select([&](ListedS const& one) { return named(one, QStringLiteral("résumé final.txt")); })));
    // Everything under a directory, case kept.
    QList<ListedS> const listedUnder =
        select([&](ListedS const& one) { return one.path.startsWith(tree() + QStringLiteral("/Année 2024/")); });
    EXPECT_EQ(listedUnder.size(), 3);
    EXPECT_EQ(keys(under), keys(listedUnder));
    EXPECT_TRUE(wrongCase.isEmpty()) << keys(wrongCase);
    // The times the search found are the source's, as the store keeps them.
    for (FoundS const& one : all)
        for (ListedS const& kept : listed)
            if (kept.objId == one.objId)
                EXPECT_EQ(one.modified, kept.sourceModified) << one.path.toStdString();

    // The journal: three versions of one family, each with the time set
    // after its save; the store lists the live one.
    ASSERT_EQ(journal.size(), 3) << keys(journal);
    QSet<QString> objects;
    QSet<unsigned> modified;
    for (FoundS const& one : journal) {
        objects.insert(one.objId);
        modified.insert(one.modified);
        EXPECT_EQ(one.family, journal.first().family);
        EXPECT_EQ(one.path, tree() + QStringLiteral("/journal.log"));
    }
    EXPECT_EQ(objects.size(), 3);
    EXPECT_EQ(modified, (QSet<unsigned>{SET_TIME, SET_TIME + DAY, SET_TIME + 2 * DAY}));
    QList<ListedS> const liveJournal =
        select([&](ListedS const& one) { return named(one, QStringLiteral("journal.log")); });
    ASSERT_EQ(liveJournal.size(), 1);
    EXPECT_TRUE(objects.contains(liveJournal.first().objId));

    // By time: of the versions the store lists, those of the range, and the
    // journal's older versions of the range, which the store no longer lists.
    QStringList expectedInTime;
    for (ListedS const& one : listed)
        if (one.path.startsWith(tree() + QLatin1Char('/')) && one.sourceModified >= from && one.sourceModified <= to)
            expectedInTime.append(one.objId + QLatin1Char(' ') + one.path);
    for (FoundS const& one : journal)
        if (one.objId != liveJournal.first().objId && one.modified >= from && one.modified <= to)
            expectedInTime.append(one.objId + QLatin1Char(' ') + one.path);
    EXPECT_EQ(expectedInTime.size(), 2);
    EXPECT_EQ(keys(inTime), text(expectedInTime));
}

namespace {

// The catalogue's process killed in the middle of a backup.
class KilledCatalogueTest : public CatalogueSuiteTest, public ::testing::WithParamInterface<char const*> {
};

} // namespace

// A process of the catalogue killed with SIGKILL while 2,000 files are
// written into the protected tree loses no version: the hub or the catalogue
// store starts it again, the events it had not taken reach it, and once the
// backup is over every file is found once, as the store lists it.
TEST_P(KilledCatalogueTest, EveryVersionIsCataloguedOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    QString const program = QString::fromLatin1(GetParam());
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
    ASSERT_NO_FATAL_FAILURE(startCatalogued());
    SuiteRequestor& requestor = *mpoRequestor;
    qint64 const pid = childOfHub(program);
    ASSERT_NE(pid, 0) << program.toStdString() << " does not run under the hub";

    int const FILES = 2000;
    QString const bulk = tree() + QStringLiteral("/bulk");
    ASSERT_TRUE(QDir().mkpath(bulk));
    for (int i = 0; i < FILES; ++i) {
        ASSERT_NO_FATAL_FAILURE(writeFile(bulk + QStringLiteral("/copy%1.txt").arg(i),
                                          QByteArray("copied ") + QByteArray::number(i) + '\n'));
        if (i == FILES / 2)
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    auto const underBulk = [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), bulk, QString());
    };
    QDeadlineTimer const deadline(3 * CATALOGUE_WAIT_MS);
    int counted = -1;
    while (!deadline.hasExpired()) {
        counted = requestor.count(underBulk);
        if (counted >= FILES)
            break;
        QThread::msleep(2000);
    }
    ASSERT_EQ(counted, FILES);
    QList<FoundS> found;
    ASSERT_TRUE(requestor.versions(found, underBulk));
    EXPECT_NE(childOfHub(program), pid);

    QString const store = waitForStore(FILES);
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QList<ListedS> listedBulk;
    for (ListedS const& one : listing(store))
        if (one.path.startsWith(bulk + QLatin1Char('/')))
            listedBulk.append(one);
    ASSERT_EQ(listedBulk.size(), FILES);
    // Each file once: no version lost, none catalogued twice.
    EXPECT_EQ(keys(found), keys(listedBulk));
}

// One suite for each, so that the shares of the test program run them side
// by side.
INSTANTIATE_TEST_SUITE_P(VersionService, KilledCatalogueTest, ::testing::Values("catversionsvc"));
INSTANTIATE_TEST_SUITE_P(CatalogStore, KilledCatalogueTest, ::testing::Values("catalogstore"));
