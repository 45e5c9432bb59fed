// Retention records: the unit and objective tables, retirement times, and the
// records written, found and deleted in a real fast retention server; and a
// life record built from a born record read back from a real snapshot
// server. The rules are the compiler's for the fixture network's master.
#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/locationid.h"
#include "replication/catalogstore/retention.h"

#include "catalogtest.h"

#include "baselibrary/lucenechildmanager.h"

#include <QThread>
#include <QTimeZone>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using Command = Quarn::LuceneComm::Command;
using Reply = Quarn::LuceneComm::Reply;

namespace {

// An owner whose processing count the tests watch.
class Owner : public Quarn::LuceneChildManager {
public:
    // Nothing to commit here, so it reports success. What the tests watch is processingLucene(),
    // which has to be false again after a write or delete, including a write that failed halfway.
    bool commitAll() override { return true; }
};

// What is set up once for all server tests. Members are built in order and destroyed in reverse,
// so the master exists before the servers start and outlives them.
struct SuiteS {
    CatalogTest::MasterContext master;
    CatalogTest::FastServers servers;
};

// Used by RetentionTest only. RetentionTables does without it and so runs even where there is no
// Java or search server.
std::unique_ptr<SuiteS> gSuite;

// Fixed to UTC, so that a step of a month or a year lands on the same second whatever time zone
// the test machine has.
QDateTime utc(int year, int month, int day, int hour = 12)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0), QTimeZone::utc());
}

// For Retention's static functions, which need neither rules nor an index; only the trace is read.
class RetentionTables : public ::testing::Test {
protected:
    CatalogTest::TraceFile moTrace;
};

// The servers live as long as the suite, so a test should not assume an empty index. The tests
// keep their records apart by store, object, family id or instance.
class RetentionTest : public ::testing::Test {
protected:
    // With an invalid master this returns early and leaves the failure to SetUp, which reports it
    // for each test. A rule set that could not be written shows up there as well, as a failed
    // loadRules. One rule set serves the whole suite because these tests only read it.
    static void SetUpTestSuite()
    {
        gSuite = std::make_unique<SuiteS>();
        if (!gSuite->master.isValid())
            return;
        ++suiNext;
        CatalogTest::writeRuleSet(suiNext);
    }
    static void TearDownTestSuite() { gSuite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite && gSuite->master.isValid());
        // Missing servers skip the test instead of failing it. This has to come before the index
        // is opened, which needs them.
        if (!gSuite->servers.ready())
            GTEST_SKIP() << "No Java or no search server in this build";
        bool newRules = false;
        ASSERT_TRUE(moRules.loadRules(suiNext, newRules));
        ASSERT_TRUE(moRules.loadMachine(1, false));
        MdDbIndexConfig const config;
        ASSERT_TRUE(moIndex.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), config, eFastRetentionDb));
    }

    // The retention records matching the fields, returned in full.
    QList<Reply> find(QList<QPair<QString, unsigned>> const& fields, QString const& objectId = QString())
    {
        // Makes the records just written or deleted count for the search; without it the result
        // could show an earlier state of the index.
        moIndex.commit();
        Command query(MdDbFields().fieldOptions(eFastRetentionDb));
        for (auto const& field : fields)
            query.addField(field.first, field.second, QString());
        if (!objectId.isEmpty())
            query.addField(QStringLiteral("ObjId"), objectId, QString());
        query.resultsPerPage(100);
        query.addReturn();
        QList<Reply> results;
        Reply reply;
        // A search that fails returns an empty list, the same as one that matches nothing.
        if (!moIndex.searchCommand(reply, query, true))
            return results;
        // The condition does the work: each call appends a page to the results and updates the
        // reply, until nothing is left or a page cannot be fetched. With 100 to a page the tests
        // here stay within the first.
        while (moIndex.searchResultsLeft(reply) > 0 && moIndex.searchResultList(results, reply, true))
            continue;
        return results;
    }

    // A missing field becomes 0xFFFFFFFF, not 0, because 0 is a value the tests expect, for
    // example in StoreLocationId. Text that is present but not a number would give 0.
    static unsigned number(Reply const& reply, char const* field)
    {
        // The reply says only what is missing.
        bool found = true;
        QString const text = reply.field(&found, QLatin1String(field));
        return found ? text.toUInt() : 0xFFFFFFFFu;
    }

    // Passes the length along, since a binary record can hold zero bytes and has no terminator to
    // go by. Callers keep the bytes in a variable that lives as long as the event.
    static MdEventPtr event(QByteArray const& record)
    {
        return makeEvent(record.constData(), static_cast<unsigned>(record.size()));
    }

    // Starts well away from the numbers MdRulesTest counts up from 200, so that the two suites do
    // not write to the same rule set files.
    static inline unsigned suiNext = 400;
    MdRules moRules;
    MdDb moIndex;
    Owner moOwner;
    CatalogTest::TraceFile moTrace;
};

} // namespace

TEST_F(RetentionTables, UnitsObjectivesAndRetirementTimes)
{
    // Names match in any case but only in the plural, so "day" is refused. The type is 1 for
    // versions and 2 for the others. "Realtime" is refused and still reports its unit 9, which
    // versionValues accepts for a recovery point.
    struct {
        char const* text;
        bool ok;
        int unit;
        int type;
    } const units[] = {
        {"Days", true, 4, 2},      {"days", true, 4, 2},     {"seconds", true, 1, 2}, {"MINUTES", true, 2, 2},
        {"hours", true, 3, 2},     {"Weeks", true, 5, 2},    {"months", true, 6, 2},  {"years", true, 7, 2},
        {"Versions", true, 8, 1},  {"Realtime", false, 9, 2}, {"day", false, 0, 2},  {"", false, 0, 2},
    };
    for (auto const& row : units) {
        // No row expects -1, so the refused rows with unit 0 and type 2 show that both outputs are
        // written even on failure.
        int unit = -1;
        int type = -1;
        EXPECT_EQ(Retention::units(unit, type, QLatin1String(row.text)), row.ok) << row.text;
        EXPECT_EQ(unit, row.unit) << row.text;
        EXPECT_EQ(type, row.type) << row.text;
    }
    // "Online" and "Offline" may be followed by more text, "disk" may not: "online copy" gives 3,
    // "disk copy" is refused. On refusal the code is left as it was, here -1, unlike the outputs
    // of units().
    struct {
        char const* text;
        bool ok;
        int code;
    } const objectives[] = {{"Failover", true, 1}, {"disk", true, 2},          {"Online", true, 3},
                            {"online copy", true, 3}, {"OFFLINE tape", true, 4}, {"disk copy", false, -1},
                            {"", false, -1}};
    for (auto const& row : objectives) {
        int code = -1;
        EXPECT_EQ(Retention::timeObjective(code, QLatin1String(row.text)), row.ok) << row.text;
        EXPECT_EQ(code, row.code) << row.text;
    }
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Invalid time objective ")));

    // The 31st is chosen because the next month is shorter, so adding a month has to settle on a
    // day that exists.
    QDateTime const base = utc(2027, 1, 31);
    unsigned const start = static_cast<unsigned>(base.toSecsSinceEpoch());
    // Units are the codes of the table above. Up to weeks the result is plain arithmetic: 2
    // minutes add 2 * 60 = 120 seconds. Months and years follow the calendar. Unit 8 returns the
    // count itself, so 12 versions give 12. Ninety years from 2027 would end in 2117, past what
    // 32-bit seconds can hold, and give RETIREMENT_LIMIT. Unit 11 succeeds with 0, while 0, 9 and
    // 10 are refused, also with 0.
    struct {
        int unit;
        int value;
        bool ok;
        unsigned result;
    } const times[] = {
        {1, 30, true, start + 30},
        {2, 2, true, start + 120},
        {3, 1, true, start + 3600},
        {4, 1, true, start + 86400},
        {5, 1, true, start + 7 * 86400},
        // The month's last day, at the same time of day.
        {6, 1, true, static_cast<unsigned>(utc(2027, 2, 28).toSecsSinceEpoch())},
        {7, 1, true, static_cast<unsigned>(utc(2028, 1, 31).toSecsSinceEpoch())},
        // Fifteen years end after 2038 and are kept whole.
        {7, 15, true, static_cast<unsigned>(utc(2042, 1, 31).toSecsSinceEpoch())},
        {7, 90, true, Retention::RETIREMENT_LIMIT},
        {8, 12, true, 12},
        {0, 1, false, 0},
        {9, 1, false, 0},
        {10, 1, false, 0},
        {11, 1, true, 0},
    };
    for (auto const& row : times) {
        // 99 is no row's result, so the zeros of the refused rows must have been written by the
        // call.
        unsigned result = 99;
        EXPECT_EQ(Retention::retirementTime(result, row.unit, row.value, base), row.ok) << row.unit;
        EXPECT_EQ(result, row.result) << row.unit << " " << row.value;
    }
    // From now: the answers of one second are kept, and are those of the
    // clock's own time, also for more units and values than are kept.
    for (int round = 0; round < 2; ++round) {
        // The second round asks for the same units and values again, so that an answer already
        // kept is compared as well as a fresh one.
        for (auto const& row : times) {
            // The reference is computed for a time read just before, so both calls must fall into
            // the same second. If the clock has moved on, the row is tried again; otherwise it is
            // compared once and the loop ends.
            for (;;) {
                QDateTime const now = QDateTime::currentDateTime();
                unsigned expected = 99;
                bool const ok = Retention::retirementTime(expected, row.unit, row.value, now);
                unsigned result = 99;
                bool const kept = Retention::retirementFromNow(result, row.unit, row.value);
                if (QDateTime::currentSecsSinceEpoch() != now.toSecsSinceEpoch())
                    continue; // a second began in between: ask again
                EXPECT_EQ(kept, ok) << row.unit << " " << row.value;
                // For a refused unit only the return values are compared, not the output.
                if (ok)
                    EXPECT_EQ(result, expected) << row.unit << " " << row.value;
                break;
            }
        }
    }
    // The next second has answers of its own.
    unsigned before = 0;
    ASSERT_TRUE(Retention::retirementFromNow(before, 1, 30));
    // Read after the first answer, so the wait ends in a later second than that answer belongs to,
    // even if the clock moved in between. The second answer must then be larger; an equal one
    // would mean that a kept answer outlived its second.
    qint64 const second = QDateTime::currentSecsSinceEpoch();
    while (QDateTime::currentSecsSinceEpoch() == second)
        QThread::msleep(5);
    unsigned after = 0;
    ASSERT_TRUE(Retention::retirementFromNow(after, 1, 30));
    EXPECT_GT(after, before);
    // Confirms that the fifteen-year row really passes the largest signed 32-bit number, so a
    // result cut to that range would have failed there.
    EXPECT_GT(utc(2042, 1, 31).toSecsSinceEpoch(), 2147483647);
    unsigned leap = 0;
    // In a leap year the same step from 31 January ends on 29 February, with the hour kept.
    ASSERT_TRUE(Retention::retirementTime(leap, 6, 1, utc(2028, 1, 31, 9)));
    EXPECT_EQ(leap, static_cast<unsigned>(utc(2028, 2, 29, 9).toSecsSinceEpoch()));

    // The texts of a data operation.
    struct {
        // The columns are retention, recovery time and recovery point. "Latest" is a count, type
        // 1, and "Realtime" as a point becomes value 0 with unit 9. As a retention "Realtime" is
        // refused, with or without a number. A number without a unit is refused on either side,
        // and so is the unknown objective "tape".
        char const* retention;
        char const* time;
        char const* point;
        bool ok;
        unsigned retentionType;
        unsigned pointValue;
        unsigned pointUnit;
        unsigned timeCode;
    } const texts[] = {
        {"Latest", "Disk", "Realtime", true, 1, 0, 9, 2},
        {"5 Versions", "Online", "1 Versions", true, 1, 1, 8, 3},
        {"7 days", "failover", "15 minutes", true, 2, 15, 2, 1},
        {"3 Realtime", "Disk", "1 Versions", false, 0, 0, 0, 0},
        {"Realtime", "Disk", "1 Versions", false, 0, 0, 0, 0},
        {"7", "Disk", "1 Versions", false, 0, 0, 0, 0},
        {"7 days", "Disk", "15", false, 0, 0, 0, 0},
        {"7 days", "tape", "15 minutes", false, 0, 0, 0, 0},
    };
    for (auto const& row : texts) {
        RetentionRec record;
        EXPECT_EQ(Retention::versionValues(record, QLatin1String(row.retention), QLatin1String(row.time),
                                           QLatin1String(row.point)),
                  row.ok)
            << row.retention;
        // The zeros in the refused rows only fill the table; the record is not looked at after a
        // failure.
        if (!row.ok)
            continue;
        EXPECT_EQ(record.uiRetentionType, row.retentionType) << row.retention;
        EXPECT_EQ(record.uiRecoveryPointValue, row.pointValue) << row.retention;
        EXPECT_EQ(record.uiRecoveryPointUnits, row.pointUnit) << row.retention;
        EXPECT_EQ(record.uiRecoveryTime, row.timeCode) << row.retention;
    }
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Realtime is invalid for versioning")));
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Versioning unit conversion failed")));

    Command manual;
    // Unit 8 is versions, and a manual record must end at a time, so it is refused. The command is
    // searched afterwards to show that no retention field was added before the refusal.
    EXPECT_FALSE(Retention::createManualRecord(manual, QStringLiteral("id"), 1, 2, 8, 3));
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Manual retention records are time-based only")));
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Invalid retention value for manual retention record")));
    EXPECT_FALSE(manual.toString().contains(QStringLiteral("Retention")));
}

TEST_F(RetentionTest, VersionRulesWriteTheLargestCountAndEveryTime)
{
    // Rule 5 of "recent": 5 versions, 10 versions and 30 days.
    QByteArray const record = CatalogTest::versionRecord(MdEvent::eVersion, 1, 5001, {5}, QStringLiteral("a/b"),
                                                         QByteArray(32, '\0'), CatalogTest::fileMetadata());
    MdEventPtr const version = event(record);
    ASSERT_TRUE(version && version->isValid());
    // Retention gets plain pointers, so the owner, event, rules and index must outlive it. The
    // family id is given as std::uint64_t because the snapshot tests pass a bool in the same
    // place, and a plain int would convert to either equally well.
    Retention retention(&moOwner, version.get(), &moRules, &moIndex, std::uint64_t(4242));
    Quarn::XmlList details = CatalogTest::newList();
    qint64 const before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(retention.writeRecords(details));
    EXPECT_FALSE(moOwner.processingLucene());
    EXPECT_TRUE(retention.hasVersionCountRecord());
    Quarn::XmlList written;
    EXPECT_TRUE(details.get(written, QStringLiteral("retention")));

    QList<Reply> const found = find({{QStringLiteral("StoreId"), 1u}}, version->objectHandle().toBase64());
    // Three operations give two records. Of the counts 5 and 10 only the larger is written, under
    // its own position 2 in the list; the 30 days follow as position 3, and nothing is stored for
    // position 1.
    ASSERT_EQ(found.size(), 2);
    // Sorted by position, because the order in which the search returns the records is not
    // something to rely on.
    QMap<unsigned, Reply> byIndex;
    for (Reply const& reply : found)
        byIndex.insert(number(reply, "EventSeqNumIndex"), reply);
    ASSERT_TRUE(byIndex.contains(2) && byIndex.contains(3));
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the test.
    Reply const& count = byIndex.value(2);
    EXPECT_EQ(number(count, "RecordType"), 2u);
    // Type 1 with a Retention of 10 means ten versions, where the timed record below has type 2
    // and holds the second at which it ends.
    EXPECT_EQ(number(count, "RetentionType"), 1u);
    EXPECT_EQ(number(count, "Retention"), 10u);
    EXPECT_EQ(number(count, "RecoveryPointValue"), 1u);
    EXPECT_EQ(number(count, "RecoveryPointUnits"), 8u);
    EXPECT_EQ(number(count, "RecoveryTime"), 2u);
    EXPECT_EQ(number(count, "FilterType"), 1u);
    EXPECT_EQ(number(count, "StoreLocationId"), 0u);
    EXPECT_EQ(number(count, "FamilyId"), 4242u);
    EXPECT_EQ(number(count, "EventSeqNum"), 5001u);
    Reply const& timed = byIndex.value(3);
    EXPECT_EQ(number(timed, "RetentionType"), 2u);
    qint64 const until = number(timed, "Retention");
    // The end is known only to lie between the times before and after the write. Two hours of
    // slack on both sides allow for a clock change within the 30 days, when a calendar day is not
    // 86400 seconds long.
    EXPECT_GE(until, before + 30 * 86400 - 3600 * 2);
    EXPECT_LE(until, QDateTime::currentSecsSinceEpoch() + 30 * 86400 + 3600 * 2);
    EXPECT_EQ(number(timed, "RecoveryPointUnits"), 2u);
    EXPECT_EQ(number(timed, "RecoveryTime"), 3u);

    // An unknown second rule fails after the first rule's records.
    QByteArray const twoRules = CatalogTest::versionRecord(MdEvent::eVersion, 1, 5002, {6, 700}, QStringLiteral("c"),
                                                           QByteArray(32, '\0'), CatalogTest::fileMetadata());
    MdEventPtr const second = event(twoRules);
    ASSERT_TRUE(second);
    // A family id of its own, 1, so that the search below finds this event's records and not those
    // with 4242.
    Retention failing(&moOwner, second.get(), &moRules, &moIndex, std::uint64_t(1));
    EXPECT_FALSE(failing.writeRecords());
    EXPECT_FALSE(moOwner.processingLucene());
    // Rule 6 was written before rule 700 failed, and its two records stay. A false from
    // writeRecords therefore does not mean that the index is unchanged.
    EXPECT_EQ(find({{QStringLiteral("StoreId"), 1u}, {QStringLiteral("FamilyId"), 1u}}).size(), 2);
}

TEST_F(RetentionTest, SnapshotRecordsOfTheCompilersPolicies)
{
    // "recent"'s continuous protection as the compiler writes it by
    // default: "Latest", "Realtime", "Disk".
    QByteArray const cdp = CatalogTest::snapshotRecord(1, 6001, 1, 1, 11);
    MdEventPtr const snapshot = event(cdp);
    ASSERT_TRUE(snapshot && snapshot->isValid());
    // The last argument says whether the snapshot is a backup; the nightly one below passes true
    // and finds it again in IsBackup.
    Retention latest(&moOwner, snapshot.get(), &moRules, &moIndex, false);
    ASSERT_TRUE(latest.writeRecords());
    EXPECT_FALSE(moOwner.processingLucene());
    QList<Reply> found = find({{QStringLiteral("RecordType"), 6u}, {QStringLiteral("Instance"), 11u}});
    ASSERT_EQ(found.size(), 1);
    // "Latest" is stored as a count of one version. The point and time are the codes versionValues
    // gives for "Realtime" and "Disk" in the table test: 0 with unit 9, and 2.
    EXPECT_EQ(number(found.at(0), "RetentionType"), 1u);
    EXPECT_EQ(number(found.at(0), "Retention"), 1u);
    EXPECT_EQ(number(found.at(0), "RecoveryPointValue"), 0u);
    EXPECT_EQ(number(found.at(0), "RecoveryPointUnits"), 9u);
    EXPECT_EQ(number(found.at(0), "RecoveryTime"), 2u);
    EXPECT_EQ(number(found.at(0), "EventSeqNumIndex"), 1u);
    bool present = false;
    // ObjId holds the handle as base64 text, here a handle made with the snapshot's instance, 11.
    EXPECT_EQ(found.at(0).field(&present, QStringLiteral("ObjId")),
              QString::fromLatin1(CatalogTest::handleBytes(0, 3, 11).toBase64()));

    // The nightly backup: "7 Versions", a backup record.
    QByteArray const backup = CatalogTest::snapshotRecord(1, 6002, 136, 1, 12);
    MdEventPtr const nightly = event(backup);
    ASSERT_TRUE(nightly && nightly->isValid());
    Retention kept(&moOwner, nightly.get(), &moRules, &moIndex, true);
    ASSERT_TRUE(kept.writeRecords());
    found = find({{QStringLiteral("RecordType"), 6u}, {QStringLiteral("Instance"), 12u}});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(number(found.at(0), "Retention"), 7u);
    // Booleans are indexed as padded text, so the expected value goes through the same padding.
    EXPECT_EQ(found.at(0).field(&present, QStringLiteral("IsBackup")),
              Command::padBoolean(true));

    // An operation the rules do not know fails.
    QByteArray const unknown = CatalogTest::snapshotRecord(1, 6003, 136, 5, 13);
    MdEventPtr const missing = event(unknown);
    Retention refused(&moOwner, missing.get(), &moRules, &moIndex, true);
    // Policy 136 exists but has no operation 5. The Retention object is built all the same; only
    // writeRecords looks the operation up and fails.
    EXPECT_FALSE(refused.writeRecords());
    EXPECT_TRUE(moTrace.text().contains(QStringLiteral("Failed to get snapshot data op, ")));
}

TEST_F(RetentionTest, ManualAndLockRecordsAndStoreDeletes)
{
    QString const object = QString::fromLatin1(CatalogTest::handleBytes(0x700, 1).toBase64());
    QString cookie;
    // The cookie is both input and output: an empty one is filled with a new 36-character id,
    // while a given one is used unchanged, as the lock record below shows.
    ASSERT_TRUE(Retention::writeManualRecord(&moOwner, cookie, object, 3, 2, 4, 2, moIndex));
    EXPECT_FALSE(moOwner.processingLucene());
    EXPECT_EQ(cookie.size(), 36);
    QString lock = QStringLiteral("given-cookie");
    ASSERT_TRUE(Retention::writeLockRecord(&moOwner, lock, object, 3, 2, moIndex));
    EXPECT_EQ(lock, QStringLiteral("given-cookie"));
    QString fresh;
    ASSERT_TRUE(Retention::writeLockRecord(&moOwner, fresh, object, 3, 2, moIndex));
    EXPECT_EQ(fresh.size(), 36);
    EXPECT_NE(fresh, cookie);
    QList<Reply> found = find({{QStringLiteral("StoreId"), 3u}}, object);
    // One manual record and two locks, all for the same object and store. Only their cookies tell
    // the two locks apart.
    ASSERT_EQ(found.size(), 3);
    for (Reply const& reply : found) {
        EXPECT_EQ(number(reply, "RetentionType"), 2u);
        EXPECT_EQ(number(reply, "RecoveryPointUnits"), 5u);
    }
    // The cookie selects the lock to delete, so the other lock and the manual record must remain.
    ASSERT_TRUE(Retention::deleteLockRecord(&moOwner, lock, object, 3, 2, moIndex));
    EXPECT_FALSE(moOwner.processingLucene());
    EXPECT_EQ(find({{QStringLiteral("StoreId"), 3u}}, object).size(), 2);

    // Store 3 also has a version record and a cloud copy's record.
    QByteArray const record = CatalogTest::versionRecord(MdEvent::eVersion, 3, 7001, {5}, QStringLiteral("d"),
                                                         QByteArray(32, '\0'), CatalogTest::fileMetadata());
    MdEventPtr const version = event(record);
    ASSERT_TRUE(version && version->isValid());
    RetentionRec local;
    Retention writer(&moOwner, version.get(), &moRules, &moIndex, std::uint64_t(8));
    // Only fills the record from the texts; nothing reaches the index until writeRecord. The
    // filled record is used again below for the cloud copies and for the deletes.
    ASSERT_TRUE(writer.formatRecord(local, 1, QStringLiteral("4 Versions"), QStringLiteral("Disk"),
                                    QStringLiteral("1 Versions"), QStringLiteral("recent")));
    EXPECT_STREQ(local.acPolicyName, "recent");
    ASSERT_TRUE(writer.writeRecord(local));
    std::uint32_t const cloud = LocationId(LocationType::eCloud, 5).value();
    RetentionCloud copy(&moOwner, version.get(), &moRules, &moIndex, std::uint64_t(8), cloud,
                        QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"));
    // Works on a copy because the cloud's writeRecord puts its location id into the record it is
    // given. Writing with the original would make the later deletes look for a cloud record.
    RetentionRec remote = local;
    ASSERT_TRUE(copy.writeRecord(remote));
    EXPECT_EQ(remote.uiStoreLocationId, cloud);
    // A second cloud whose id ends in the same two digits.
    std::uint32_t const other = LocationId(LocationType::eCloud, 105).value();
    RetentionCloud farther(&moOwner, version.get(), &moRules, &moIndex, std::uint64_t(8), other,
                           QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"));
    RetentionRec far = local;
    ASSERT_TRUE(farther.writeRecord(far));
    // Two records are left from the manual and lock part, and three are new: the local version and
    // one for each cloud.
    EXPECT_EQ(find({{QStringLiteral("StoreId"), 3u}}).size(), 5);

    // The local store's delete keeps the cloud copies' records.
    ASSERT_TRUE(Retention::deleteStoreRecords(3, moIndex, 0));
    EXPECT_FALSE(moOwner.processingLucene());
    found = find({{QStringLiteral("StoreId"), 3u}});
    ASSERT_EQ(found.size(), 2);
    ASSERT_TRUE(Retention::deleteStoreRecords(3, moIndex, cloud));
    found = find({{QStringLiteral("StoreId"), 3u}});
    // Numbers 5 and 105 end alike, so a delete that compared only part of the location id would
    // have taken both records.
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(number(found.at(0), "StoreLocationId"), other);
    ASSERT_TRUE(Retention::deleteStoreRecords(3, moIndex, other));
    EXPECT_TRUE(find({{QStringLiteral("StoreId"), 3u}}).isEmpty());

    // A record deleted by its fields, committed at once.
    ASSERT_TRUE(writer.writeRecord(local));
    EXPECT_EQ(find({{QStringLiteral("StoreId"), 3u}}).size(), 1);
    ASSERT_TRUE(Retention::deleteRecord(&moOwner, local, moIndex));
    EXPECT_FALSE(moOwner.processingLucene());
    EXPECT_TRUE(find({{QStringLiteral("StoreId"), 3u}}).isEmpty());
    ASSERT_TRUE(writer.writeRecord(local));
    // This overload takes the object's handle and two numbers in place of a filled record. The
    // record is written again first, so that there is something to delete.
    ASSERT_TRUE(Retention::deleteRecord(&moOwner, version->objectHandle(), 2, 0, moIndex));
    EXPECT_FALSE(moOwner.processingLucene());
    EXPECT_TRUE(find({{QStringLiteral("StoreId"), 3u}}).isEmpty());
}

TEST_F(RetentionTest, LifeRecordFromABornRecordReadBack)
{
    MdDbIndexConfig const config;
    MdDb snapshots;
    // A second index of another kind, next to the retention index that the fixture has already
    // opened.
    ASSERT_TRUE(snapshots.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), config, eSnapshotDb));
    QByteArray const created = CatalogTest::fileRecord(MdEvent::eNewFile, 1, 8001, QStringLiteral("srv/readme.txt"));
    MdEventPtr const newFile = event(created);
    ASSERT_TRUE(newFile && newFile->isValid());
    RepMetadata const metadata = CatalogTest::fileMetadata();
    Command born(MdDbFields().fieldOptions(eSnapshotDb));
    FileDbRecord record(born, *newFile, moRules, metadata, 3, 0, QString(), QString(), MdDbFields::eFileBorn);
    // The record was given the command when it was built, and compose() fills it in. It therefore
    // has to run before the command is added to the index.
    record.compose();
    ASSERT_TRUE(snapshots.addCommand(born));
    snapshots.commit();

    Command query(MdDbFields().fieldOptions(eSnapshotDb));
    query.addField(QStringLiteral("ObjId"), QString::fromLatin1(newFile->objectHandle().toBase64()), QString());
    query.resultsPerPage(10);
    query.addReturn();
    Reply reply;
    ASSERT_TRUE(snapshots.searchCommand(reply, query, true));
    QList<Reply> results;
    ASSERT_TRUE(snapshots.searchResultList(results, reply, true));
    ASSERT_EQ(results.size(), 1);
    // Refers into the results list, which must stay unchanged while the checks down to the file's
    // owner use it.
    Reply const& found = results.at(0);

    Command life(MdDbFields().fieldOptions(eSnapshotDb));
    FileLifeRecord::compose(life, found, 9);
    // The expected command is put together by hand, and the two are compared as text, so the order
    // of the fields counts: the type first, then the copied fields in the order of the field list,
    // then the end.
    Command expected(MdDbFields().fieldOptions(eSnapshotDb));
    expected.addField(QStringLiteral("RecordType"), 5u, QString());
    QStringList copied;
    for (QString const& field : MdDbFields().fieldList(MdDbFields::eFileBorn)) {
        bool present = true;
        QString const value = found.field(&present, field);
        // The type is left out because the life record has its own, 5. The location elements are
        // left out because they are not copied from the reply but made again from FileLocation,
        // directly after it.
        if (!present || field == QLatin1String("RecordType") || field == QLatin1String("FileLocationElements"))
            continue;
        expected.copyField(field, value, QString());
        copied.append(field);
        if (field == QLatin1String("FileLocation"))
            expected.copyField(QStringLiteral("FileLocationElements"), value, QString());
    }
    expected.addField(QStringLiteral("EndInstance"), 9ull, QString());
    EXPECT_EQ(life.toString(), expected.toString());
    // Fields missing from the reply are passed over in the loop, so a nearly empty born record
    // would still compare equal. These checks make sure that the important ones were really there.
    EXPECT_TRUE(copied.contains(QStringLiteral("FileLocation")));
    EXPECT_TRUE(copied.contains(QStringLiteral("BornInstance")));
    EXPECT_TRUE(copied.contains(QStringLiteral("FileOwner")));
    bool present = false;
    EXPECT_EQ(found.field(&present, QStringLiteral("FileName")), QStringLiteral("readme.txt"));
    EXPECT_EQ(found.field(&present, QStringLiteral("FileOwner")), QStringLiteral("//host/account"));

    // The life record goes into the index and is found by its end.
    ASSERT_TRUE(snapshots.addCommand(life));
    snapshots.commit();
    Command ended(MdDbFields().fieldOptions(eSnapshotDb));
    // The object now has two records in the index. Only the life record has an end, so this field
    // keeps the born record out of the match.
    ended.addField(QStringLiteral("EndInstance"), 9u, QString());
    // The file lies at "srv/readme.txt", and its parent "/srv" is enough to find it, because the
    // location is also indexed by its elements.
    ended.addField(QStringLiteral("FileLocationElements"), QStringLiteral("/srv"), QString());
    ASSERT_TRUE(snapshots.searchCommand(reply, ended, true));
    EXPECT_EQ(reply.matches(), 1u);
}
