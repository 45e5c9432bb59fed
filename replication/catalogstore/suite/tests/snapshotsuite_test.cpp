// The snapshot catalogue of a one-node suite, end to end: the run script
// starts the whole suite on a fresh home whose demo policy keeps versions and
// takes backups when its manual trigger is pulled; a tree written into the
// protected demo folder and changed between two backups is catalogued by the
// snapshot service as each snapshot's object records, by the version service
// as versions with their retention, and the catalogue proxy finds and browses
// what the two snapshots hold.

#include "snapshotsuite.h"

using namespace catalogsuite;

namespace {

// The snapshot policy's suite, with the snapshot index's object records and
// the proxy's browse.
class SnapshotSuiteTest : public SnapshotPolicyTest {
protected:
    // The snapshot object records (born and life) under the tree, as sorted
    // "type path born" lines (a life record's end after them), once they
    // are `expected` (or the wait ended).
    QStringList objectRecords(QStringList const& expected)
    {
        QStringList lines;
        QDeadlineTimer const deadline(WAIT_MS);
        do {
            QList<RecordS> found;
            lines.clear();
            if (indexRecords(found, eMultiSnapshotDb,
                             {QStringLiteral("RecordType"), QStringLiteral("FileName"), QStringLiteral("FileLocation"),
                              QStringLiteral("BornInstance"), QStringLiteral("EndInstance")},
                             [&](Quarn::LuceneComm::Command& query) {
                                 query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
                             })) {
                for (RecordS const& one : found)
                    lines.append((number(one, QStringLiteral("RecordType")) + QLatin1Char(' ') +
                                 one.value(QStringLiteral("FileLocation")).mid(tree().size()) + QLatin1Char('/') +
                                 one.value(QStringLiteral("FileName")) + QLatin1Char(' ') +
                                 number(one, QStringLiteral("BornInstance")) + QLatin1Char(' ') +
                                  number(one, QStringLiteral("EndInstance")))
                                     .trimmed());
                lines.sort();
                if (lines == expected)
                    break;
            }
            QThread::msleep(500);
        } while (!deadline.hasExpired());
        lines.sort();
        return lines;
    }

    // The names a browse of `path` in the snapshot `snapshotId` through the
    // proxy lists, sorted; false when the browse did not end with its last
    // page.
    bool browse(QStringList& names, QString const& snapshotId, QString const& path)
    {
        static int browses = 0;
        names.clear();
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("CatalogProxyReqTarget"), Quarn::Context::machineName().fullName(),
                 XmlList::eSetModify);
        body.set(QStringLiteral("node"), path, XmlList::eSetModify);
        body.set(QStringLiteral("snap_id"), snapshotId, XmlList::eSetModify);
        QString const cookie = QStringLiteral("browse%1").arg(++browses);
        Msg request(MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                    QStringLiteral("MetaDataSnapShotBrowseReq"), body);
        request.setCookie(cookie);
        if (!request.send(true))
            return false;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Msg const reply = Msg::wait(QStringLiteral("MetaDataSnapShotBrowseReply"), 1);
            if (!reply.isValid() || reply.getCookie() != cookie)
                continue;
            int status = -1;
            reply.body().get(status, QStringLiteral("status"));
            Quarn::Results results;
            if (reply.rawData() && reply.rawData()->size() != 0 && results.unpack(reply.rawData()))
                for (Quarn::Results::Result const& one : results) {
                    bool ok = true;
                    names.append(one.value(&ok, QStringLiteral("dir_entry_name")));
                }
            if (status != 2) {
                names.sort();
                return status == 6;
            }
        }
        return false;
    }
};

} // namespace

// A tree is backed up, changed (a file created, one modified, one renamed,
// one deleted, one created and deleted again) and backed up again. The
// snapshot index holds both snapshots and, for the second, born records of
// the created, modified and renamed files and life records that end the
// earlier born records of the modified, renamed and deleted ones, nothing of
// the file that came and went; the modified file's versions are one family
// with their retention records; a name search through the proxy finds the
// file with each version and snapshot record, and a browse through the proxy
// lists each snapshot's directory as it was.
TEST_F(SnapshotSuiteTest, TwoBackupsOfAChangedTreeAreCataloguedAndBrowsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSnapshotPolicy());
    ASSERT_NO_FATAL_FAILURE(startCatalogued());
    SuiteRequestor& requestor = *mpoRequestor;

    QString const dir = tree() + QStringLiteral("/dir");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/kept")));
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/modified.txt"), "first version\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/renamed.txt"), "renamed\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/deleted.txt"), "deleted\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/kept/unchanged.txt"), "unchanged\n"));
    auto const anyTree = [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
    };
    // The snapshot that ended the first synchronisation stays as the
    // policy's: no backup has met its recovery point yet.
    QDeadlineTimer const resync(WAIT_MS);
    while (snapshots().isEmpty() && !resync.hasExpired())
        QThread::msleep(500);
    ASSERT_EQ(snapshots().size(), 1);
    EXPECT_EQ(snapshots().first().value(QStringLiteral("PolicyName")), QStringLiteral("demo"));
    QList<FoundS> const written = waitForVersions(requestor, 4, anyTree);
    ASSERT_EQ(written.size(), 4) << keys(written);
    RecordS const first = takeSnapshot();
    ASSERT_FALSE(first.isEmpty());
    unsigned const one = number(first, QStringLiteral("Instance")).toUInt();
    QString const b1 = QString::number(one);
    QStringList const bornFirst{"4 /dir/deleted.txt " + b1, "4 /dir/modified.txt " + b1,
                                "4 /dir/renamed.txt " + b1, "4 /kept/unchanged.txt " + b1};
    EXPECT_EQ(objectRecords(bornFirst).join(u'\n').toStdString(), bornFirst.join(u'\n').toStdString());

    // The changes, the file created last; once its version and the modified
    // file's second are catalogued, the repository has reported every change
    // before them.
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/transient.txt"), "came and went\n"));
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/transient.txt")));
    ASSERT_TRUE(QFile::rename(dir + QStringLiteral("/renamed.txt"), dir + QStringLiteral("/now named.txt")));
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/deleted.txt")));
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/modified.txt"), "second version\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(dir + QStringLiteral("/created.txt"), "created\n"));
    QList<FoundS> const created = waitForVersions(requestor, 1, [](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileName"), QStringLiteral("created.txt"), QString());
    });
    ASSERT_EQ(created.size(), 1) << keys(created);
    QList<FoundS> const modified = waitForVersions(requestor, 2, [](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileName"), QStringLiteral("modified.txt"), QString());
    });
    ASSERT_EQ(modified.size(), 2) << keys(modified);
    RecordS const second = takeSnapshot();
    ASSERT_FALSE(second.isEmpty());
    unsigned const two = number(second, QStringLiteral("Instance")).toUInt();
    EXPECT_GT(two, one);
    QString const b2 = QString::number(two);

    // Both snapshots, of the demo policy.
    QMap<unsigned, RecordS> const taken = snapshots();
    EXPECT_EQ(taken.value(one).value(QStringLiteral("PolicyName")), QStringLiteral("demo"));
    EXPECT_EQ(taken.value(two).value(QStringLiteral("PolicyName")), QStringLiteral("demo"));
    // Born at the second snapshot: the created, modified and renamed files;
    // ended there: the earlier born records of the modified, renamed and
    // deleted files. Nothing of the transient file.
    QStringList const expected{"4 /dir/created.txt " + b2,
                               "4 /dir/modified.txt " + b2,
                               "4 /dir/now named.txt " + b2,
                               "4 /kept/unchanged.txt " + b1,
                               "5 /dir/deleted.txt " + b1 + " " + b2,
                               "5 /dir/modified.txt " + b1 + " " + b2,
                               "5 /dir/renamed.txt " + b1 + " " + b2};
    EXPECT_EQ(objectRecords(expected).join(u'\n').toStdString(), expected.join(u'\n').toStdString());

    // The modified file's two versions are one family, and each has its
    // retention record in that family.
    QList<RecordS> versions;
    ASSERT_TRUE(indexRecords(versions, eMultiVersionDb, {QStringLiteral("ObjId"), QStringLiteral("FamilyId")},
                             [](Quarn::LuceneComm::Command& query) {
                                 query.addField(QStringLiteral("RecordType"), 1u, QString());
                                 query.addField(QStringLiteral("FileName"), QStringLiteral("modified.txt"), QString());
                             }));
    ASSERT_EQ(versions.size(), 2);
    QString const family = number(versions.first(), QStringLiteral("FamilyId"));
    EXPECT_FALSE(family.isEmpty());
    for (RecordS const& version : versions) {
        EXPECT_EQ(number(version, QStringLiteral("FamilyId")), family);
        // The retention index is committed on its own time.
        QList<RecordS> retention;
        QDeadlineTimer const committed(WAIT_MS);
        for (;;) {
            EXPECT_TRUE(indexRecords(retention, eSlowRetentionDb, {QStringLiteral("FamilyId")},
                                     [&](Quarn::LuceneComm::Command& query) {
                                         query.addField(QStringLiteral("RecordType"), 2u, QString());
                                         query.addField(QStringLiteral("ObjId"),
                                                        version.value(QStringLiteral("ObjId")), QString());
                                     }));
            if (!retention.isEmpty() || committed.hasExpired())
                break;
            QThread::msleep(500);
        }
        ASSERT_FALSE(retention.isEmpty()) << version.value(QStringLiteral("ObjId")).toStdString();
        for (RecordS const& kept : retention)
            EXPECT_EQ(number(kept, QStringLiteral("FamilyId")), family);
    }

    // By name through the proxy: both versions, and the file in both
    // snapshots.
    Quarn::LuceneComm::Command byName(MdDbFields().fieldOptions(eMultiDb));
    byName.addField(QStringLiteral("FileName"), QStringLiteral("modified.txt"), QString());
    QList<RecordS> found;
    ASSERT_TRUE(proxyRecords(found, byName));
    QStringList kinds;
    for (RecordS const& record : found)
        kinds.append((number(record, QStringLiteral("RecordType")) + QLatin1Char(' ') +
                      number(record, QStringLiteral("BornInstance")) + QLatin1Char(' ') +
                      number(record, QStringLiteral("EndInstance")))
                         .trimmed());
    kinds.sort();
    EXPECT_EQ(kinds.join(u'\n').toStdString(),
              QStringList({"1", "1", "4 " + b2, "5 " + b1 + " " + b2}).join(u'\n').toStdString());

    // Each snapshot's directory as it was.
    QStringList listed;
    EXPECT_TRUE(browse(listed, first.value(QStringLiteral("ObjId")), dir));
    EXPECT_EQ(listed.join(u'|').toStdString(), "deleted.txt|modified.txt|renamed.txt");
    EXPECT_TRUE(browse(listed, second.value(QStringLiteral("ObjId")), dir));
    EXPECT_EQ(listed.join(u'|').toStdString(), "created.txt|modified.txt|now named.txt");
    EXPECT_TRUE(browse(listed, second.value(QStringLiteral("ObjId")), tree()));
    EXPECT_EQ(listed.join(u'|').toStdString(), "dir|kept");
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}
