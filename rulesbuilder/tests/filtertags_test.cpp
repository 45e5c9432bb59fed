/*
 * Checks how FilterTags reserves runs of rule numbers for policies, saves them to an XML file and
 * takes them up again at the next compile. The fixture copies sample policies into a temporary
 * folder; read() loads one and adds it to a Compiler, whose policy list is what issueTags() walks.
 * A test that starts from an earlier table writes or saves the file first, loads it with
 * initTags() and only then issues tags, since both the reuse of a range and the next free tag
 * depend on the loaded records. Results are compared as the text ranges() makes and as the
 * messages reported() collects.
 */
#include "rulesbuilder/filtertags.h"

#include "rulesbuilder/policy.h"

#include "rulesbuildertest.h"

#include <memory>

using namespace RulesBuilderTest;

namespace {

// The expected XML below spells this number out in its compiled and allocated attributes, so a
// change here has to be made there too.
constexpr quint32 COMPILE_TIME = 1719748800;

// Gives a checksum the form it has in the file. Values from 0x80000000 up turn negative:
// 0xFFFFFFFF becomes "-1" and 0x80000000 becomes "-2147483648".
QString signedCrc(quint32 crc)
{
    return QString::number(static_cast<qint32>(crc));
}

// Policies read from the fixtures in a saves folder of their own, as the
// compiler reads them.
class FilterTagsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on with an
        // empty folder path.
        ASSERT_TRUE(mDir.isValid());
        mSaves = mDir.path();
        copyFixtures(mSaves);
    }

    // Takes the fixture's name without its extension. The policy is read before it joins the
    // compiler's list, so issueTags() finds its mode, checksums and tag count in place. The
    // reference lets a test look at what issuing changed in the policy.
    Policy& read(Compiler& compiler, QString const& name)
    {
        auto* policy = new Policy(mSaves + QLatin1Char('/') + name + QStringLiteral(".plc"),
                                  compiler.classifications(), compiler.operations(), &compiler);
        policy->read();
        compiler.policies().append(policy);
        return *policy;
    }

    // Only joins the names; the file need not exist, which the tests of absent files rely on.
    QString path(QString const& name) const { return mSaves + QLatin1Char('/') + name; }

    // One entry per record in table order, as name/mode first+count: "finance/1 1+27" is policy
    // finance, mode 1, holding tags 1 to 27. Comparing the whole text checks the order of the
    // records as well as their number.
    QString ranges(FilterTags const& tags) const
    {
        QStringList list;
        for (int r = 0; r < tags.recordCount(); ++r) {
            PolicyTagRange const& record = tags.record(r);
            list.append(QStringLiteral("%1/%2 %3+%4").arg(record.msName).arg(record.muiMode).arg(record.muiFirst).arg(
                record.muiCount));
        }
        return list.join(QStringLiteral(", "));
    }

    // Qt deletes the folder with this object, and GoogleTest builds a new fixture for every test,
    // so no tag file carries over from one test to another.
    QTemporaryDir mDir;
    QString mSaves;
};

} // namespace

// A first compile: consecutive ranges from tag 1 in policy order; a policy
// that needs no tag reserves none; the file holds every record whose work
// file exists, checksums as signed numbers.
TEST_F(FilterTagsTest, AFirstIssueGivesConsecutiveRangesAndTheFileHoldsThem)
{
    Compiler compiler(1);
    Policy& finance = read(compiler, "finance");
    // This policy is added without read() and has no file on disk. It still gets a record when
    // tags are issued, with a count of 0, but saveTags() leaves that record out.
    auto* gone = new Policy(path("gone.plc"), compiler.classifications(), compiler.operations(), &compiler);
    compiler.policies().append(gone);
    Policy& oslimited = read(compiler, "oslimited");
    FilterTags tags(COMPILE_TIME, &compiler);
    EXPECT_EQ(reported([&] { EXPECT_TRUE(tags.issueTags(compiler.policies())); }), QStringList());
    // Finance ends at tag 27, so the empty range of gone is placed at 28. It takes nothing, and
    // oslimited starts at 28 as well: 28 + 54 makes 82 the next free tag.
    EXPECT_EQ(ranges(tags), QStringLiteral("finance/1 1+27, gone/2 28+0, oslimited/2 28+54"));
    EXPECT_EQ(tags.nextTag(), 82u);
    EXPECT_EQ(finance.firstTag(), 1);
    EXPECT_TRUE(finance.newTags());
    EXPECT_EQ(oslimited.firstTag(), 28);

    // maxReplayId() hands out a reference, so the value is set through it. It is written as the
    // replay element and must come back from the file further down.
    tags.maxReplayId() = 7;
    QString const file = path("filtertags.frt");
    ASSERT_TRUE(tags.saveTags(file));
    // The markers are filled by a single arg() call with eight strings. Chained calls would search
    // the text already inserted, and a percent sign followed by a digit in a folder name would
    // then be taken for a marker.
    QString const expected =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE qftag>\n"
                       "<qftag version=\"2.0\">\n"
                       "    <compiled time=\"1719748800\"/>\n"
                       "    <replay maxid=\"7\"/>\n"
                       "    <policy name=\"finance\" filename=\"%1\" mode=\"1\" allocated=\"1719748800\" file=\"%2\">\n"
                       "        <tags first=\"1\" count=\"27\"/>\n"
                       "        <classifications>\n"
                       "            <file id=\"%3\"/>\n"
                       "        </classifications>\n"
                       "        <operations>\n"
                       "            <file id=\"%4\"/>\n"
                       "        </operations>\n"
                       "    </policy>\n"
                       "    <policy name=\"oslimited\" filename=\"%5\" mode=\"2\" allocated=\"1719748800\" file=\"%6\">\n"
                       "        <tags first=\"28\" count=\"54\"/>\n"
                       "        <classifications>\n"
                       "            <file id=\"%7\"/>\n"
                       "        </classifications>\n"
                       "        <operations>\n"
                       "            <file id=\"%8\"/>\n"
                       "        </operations>\n"
                       "    </policy>\n"
                       "</qftag>\n")
            .arg(path("finance.plc"), signedCrc(fileCrc(path("finance.plc"))),
                 signedCrc(fileCrc(path("finance.cls"))), signedCrc(fileCrc(path("finance.opr"))),
                 path("oslimited.plc"), signedCrc(fileCrc(path("oslimited.plc"))),
                 signedCrc(fileCrc(path("oslimited.cls"))), signedCrc(fileCrc(path("oslimited.opr"))));
    EXPECT_EQ(readText(file), expected);
    EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // The second table gets a time one minute later, so an allocation time equal to COMPILE_TIME
    // can only have come from the file and not from the table's own clock value.
    FilterTags again(COMPILE_TIME + 60, &compiler);
    EXPECT_TRUE(again.initTags(file));
    EXPECT_EQ(ranges(again), QStringLiteral("finance/1 1+27, oslimited/2 28+54"));
    EXPECT_EQ(again.nextTag(), 82u);
    EXPECT_EQ(again.maxReplayId(), 7u);
    EXPECT_EQ(again.record(0).mtClassificationCrcs, finance.classificationCrcs());
    EXPECT_EQ(again.record(0).mtOperationCrcs, finance.operationCrcs());
    EXPECT_EQ(again.record(0).muiFileCrc, finance.crc());
    EXPECT_EQ(again.record(0).muiAllocated, COMPILE_TIME);
}

// Checksums with the top bit set are written negative and read back to the
// same 32 bits; records are kept in key order, equal keys oldest first.
TEST_F(FilterTagsTest, LoadingSortsByKeyAndKeepsEveryBitOfTheChecksums)
{
    QString const file = path("filtertags.frt");
    // The records are deliberately out of order, with the replay element between two policies.
    // Elements the loader does not know, with or without children, must be passed over without
    // ending the policy they stand in.
    ASSERT_TRUE(writeText(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE qftag>
<qftag version="2.0">
    <compiled time="5"/>
    <policy name="b" filename="/x/b.plc" mode="2" allocated="3" file="-1">
        <tags first="1" count="27"/>
        <unknown><deeper/></unknown>
        <classifications><file id="-2147483648"/><other id="9"/><file id="2147483647"/></classifications>
        <operations/>
    </policy>
    <policy name="a" filename="/x/a-old.plc" mode="0" allocated="1" file="x">
        <tags first="28" count="27"/>
    </policy>
    <policy name="B" filename="/x/B.plc" mode="1" allocated="1" file="0">
        <tags first="55" count="0"/>
    </policy>
    <replay maxid="12"/>
    <policy name="a" filename="/x/a.plc" mode="0" allocated="2" file="0">
        <tags first="100" count="27"/>
    </policy>
    <policy name="a" filename="/x/a2.plc" mode="2" allocated="2" file="0">
        <tags first="55" count="27"/>
    </policy>
</qftag>
)"));
    Compiler compiler(1);
    FilterTags tags(COMPILE_TIME, &compiler);
    EXPECT_EQ(reported([&] { EXPECT_TRUE(tags.initTags(file)); }), QStringList());
    // The order is by name, then mode. Capital B comes before a, so names compare by character
    // code and case matters.
    EXPECT_EQ(ranges(tags), QStringLiteral("B/1 55+0, a/0 28+27, a/0 100+27, a/2 55+27, b/2 1+27"));
    EXPECT_EQ(tags.record(1).msFileName, QStringLiteral("/x/a-old.plc"));
    // The file attribute of this record is "x"; a checksum that is no number loads as 0 and the
    // record is kept.
    EXPECT_EQ(tags.record(1).muiFileCrc, 0u);
    // The next tag follows the highest end among the ranges, 100 + 27, and not the last record in
    // key order, which ends at 27.
    EXPECT_EQ(tags.nextTag(), 127u);
    EXPECT_EQ(tags.maxReplayId(), 12u);
    PolicyTagRange const& b = tags.record(4);
    EXPECT_EQ(b.muiFileCrc, 0xFFFFFFFFu);
    // The id 9 stands in an element that is not called file, so it is missing here, while the two
    // file ids around it keep their order.
    EXPECT_EQ(b.mtClassificationCrcs, QList<quint32>({0x80000000u, 0x7FFFFFFFu}));
    EXPECT_TRUE(b.mtOperationCrcs.isEmpty());
}

// A match needs the name, the mode and the classification checksums; the path and the file's own
// checksum may differ. Records 0 and 3 each fail one condition, the checksums and the mode, so the
// choice is between records 1 and 2.
TEST_F(FilterTagsTest, ARecordIsReusedWhileNameModeAndClassificationsAgree)
{
    Compiler compiler(1);
    Policy& finance = read(compiler, "finance");
    // The fixture has one classification, so a record with this single id agrees with the policy's
    // whole list.
    QString const crc = signedCrc(finance.classificationCrcs().first());
    QString const file = path("filtertags.frt");
    // The first record of the key has other classifications; the second
    // matches and is older than the third, which matches too.
    ASSERT_TRUE(writeText(file, QStringLiteral(R"(<qftag version="2.0">
<policy name="finance" filename="/old/finance.plc" mode="1" allocated="1" file="0">
  <tags first="1" count="27"/><classifications><file id="1"/></classifications></policy>
<policy name="finance" filename="/old/finance.plc" mode="1" allocated="1" file="0">
  <tags first="28" count="40"/><classifications><file id="%1"/></classifications></policy>
<policy name="finance" filename="/old/finance.plc" mode="1" allocated="1" file="0">
  <tags first="68" count="27"/><classifications><file id="%1"/></classifications></policy>
<policy name="finance" filename="/old/finance.plc" mode="2" allocated="1" file="0">
  <tags first="95" count="27"/><classifications><file id="%1"/></classifications></policy>
</qftag>)")
                                    .arg(crc)
                                    .toUtf8()));
    FilterTags tags(COMPILE_TIME, &compiler);
    ASSERT_TRUE(tags.initTags(file));
    EXPECT_EQ(tags.findOldPolicyTags(finance), 1);
    EXPECT_EQ(reported([&] { EXPECT_TRUE(tags.issuePolicyTags(finance)); }), QStringList());
    EXPECT_EQ(finance.firstTag(), 28);
    EXPECT_FALSE(finance.newTags());
    // Fewer tags than reserved: the reservation stays as it was.
    EXPECT_EQ(tags.record(1).muiCount, 40u);
    // Reuse brings the record's time and path up to date but leaves its range alone. Record 0,
    // which did not match, keeps its old time.
    EXPECT_EQ(tags.record(1).muiAllocated, COMPILE_TIME);
    EXPECT_EQ(tags.record(1).msFileName, finance.path());
    EXPECT_EQ(tags.record(0).muiAllocated, 1u);
    // Nothing was reserved, so the next tag is still the end of the last loaded range, 95 + 27.
    EXPECT_EQ(tags.nextTag(), 122u);
}

// More tags than the reused range holds: a warning and a range at the end;
// the abandoned range is not handed out again.
TEST_F(FilterTagsTest, APolicyThatOutgrowsItsRangeMovesToTheEnd)
{
    Compiler compiler(1);
    Policy& oslimited = read(compiler, "oslimited");
    QString const file = path("filtertags.frt");
    ASSERT_TRUE(writeText(file, QStringLiteral(R"(<qftag version="2.0">
<policy name="oslimited" filename="/old/oslimited.plc" mode="2" allocated="1" file="0">
  <tags first="1" count="27"/><classifications><file id="%1"/></classifications></policy>
<policy name="zz" filename="/old/zz.plc" mode="2" allocated="1" file="0"><tags first="28" count="27"/></policy>
</qftag>)")
                                    .arg(signedCrc(oslimited.classificationCrcs().first()))
                                    .toUtf8()));
    FilterTags tags(COMPILE_TIME, &compiler);
    ASSERT_TRUE(tags.initTags(file));
    EXPECT_EQ(reported([&] { tags.issuePolicyTags(oslimited); }),
              QStringList({"Warning 10131: Policy 'oslimited' assigned new rule tags due to unexpected profile changes"}));
    // The matching record holds 27 tags and the policy needs 54. The highest loaded range ends at
    // 54, so the new one is 55 to 108. The record is changed in place, which keeps its position by
    // key and drops tags 1 to 27 from the table.
    EXPECT_EQ(ranges(tags), QStringLiteral("oslimited/2 55+54, zz/2 28+27"));
    EXPECT_EQ(oslimited.firstTag(), 55);
    EXPECT_TRUE(oslimited.newTags());
    EXPECT_EQ(tags.nextTag(), 109u);
    EXPECT_EQ(tags.record(0).msFileName, oslimited.path());
}

// A changed classification gets a new range, inserted after the records of
// its key; the old record stays.
TEST_F(FilterTagsTest, AChangedClassificationGetsANewRangeAfterItsKey)
{
    Compiler compiler(1);
    Policy& finance = read(compiler, "finance");
    QString const file = path("filtertags.frt");
    ASSERT_TRUE(writeText(file, R"(<qftag version="2.0">
<policy name="finance" filename="/old/finance.plc" mode="1" allocated="1" file="0">
  <tags first="1" count="27"/><classifications><file id="1"/></classifications></policy>
<policy name="finance" filename="/old/finance.plc" mode="2" allocated="1" file="0"><tags first="28" count="27"/></policy>
</qftag>)"));
    FilterTags tags(COMPILE_TIME, &compiler);
    ASSERT_TRUE(tags.initTags(file));
    // An index equal to recordCount() is the answer for no match, so a caller has to compare it
    // before using it with record().
    EXPECT_EQ(tags.findOldPolicyTags(finance), tags.recordCount());
    tags.issuePolicyTags(finance);
    // The new range has the highest tags but stands in the middle, because the table is ordered by
    // key and not by tag.
    EXPECT_EQ(ranges(tags), QStringLiteral("finance/1 1+27, finance/1 55+27, finance/2 28+27"));
    EXPECT_TRUE(finance.newTags());
    EXPECT_EQ(tags.record(1).mtClassificationCrcs, finance.classificationCrcs());
    EXPECT_EQ(tags.record(1).mtOperationCrcs, finance.operationCrcs());
    EXPECT_EQ(tags.record(1).muiFileCrc, finance.crc());
    EXPECT_EQ(tags.record(1).muiAllocated, COMPILE_TIME);
}

// Files the table cannot be loaded from: each gives its error once and an
// empty table; a fault after the root keeps what was read before it.
TEST_F(FilterTagsTest, FilesThatAreNoTableOfOurs)
{
    struct Case {
        char const* mpcName;
        QByteArray mqText;
        char const* mpcMessage;
    };
    QString const version = QStringLiteral("' is an unknown/unsupported version.Issuing new rule tags");
    // The faults are a later version, another root name, no version, no text and text that is not
    // XML. Two of them carry a replay maximum of 3, and the 0 expected below shows that nothing
    // under a refused root is taken over.
    for (Case const& c : {Case{"newer", "<qftag version=\"2.1\"><replay maxid=\"3\"/></qftag>", "10067"},
                          Case{"renamed", "<?xml version=\"1.0\"?><tags version=\"2.0\"/>", "10067"},
                          Case{"unversioned", "<qftag><replay maxid=\"3\"/></qftag>", "10067"},
                          Case{"empty", "", "10067"},
                          Case{"text", "no tags here", "10067"}}) {
        SCOPED_TRACE(c.mpcName);
        QString const file = path(QLatin1String(c.mpcName) + QStringLiteral(".frt"));
        ASSERT_TRUE(writeText(file, c.mqText));
        Compiler compiler(1);
        FilterTags tags(COMPILE_TIME, &compiler);
        QStringList const messages = reported([&] { EXPECT_FALSE(tags.initTags(file)); });
        EXPECT_EQ(messages, QStringList({QStringLiteral("Error 10067: Previously implemented tags file '") + file + version}));
        EXPECT_EQ(tags.recordCount(), 0);
        EXPECT_EQ(tags.maxReplayId(), 0u);
        EXPECT_EQ(tags.fileName(), file);
    }
    Compiler compiler(1);
    // A folder in place of the file is reported just like a file that does not exist, with a
    // message number different from that of an unreadable table.
    for (QString const& file : {path("absent.frt"), mSaves}) {
        FilterTags tags(COMPILE_TIME, &compiler);
        EXPECT_EQ(reported([&] { EXPECT_FALSE(tags.initTags(file)); }),
                  QStringList({QStringLiteral("Error 10069: Previously implemented tags file '") + file +
                               QStringLiteral("' not found")}));
    }

    // The text breaks off inside the second checksum of policy b. Its tags element was complete by
    // then, so the record counts and tags 28 to 54 are not issued a second time.
    QString const torn = path("torn.frt");
    ASSERT_TRUE(writeText(torn, "<qftag version=\"2.0\"><replay maxid=\"4\"/>"
                                "<policy name=\"a\" mode=\"2\"><tags first=\"1\" count=\"27\"/></policy>"
                                "<policy name=\"b\" mode=\"2\"><tags first=\"28\" count=\"27\"/><classifications>"
                                "<file id=\"5\"/><file id=\"6\""));
    FilterTags tags(COMPILE_TIME, &compiler);
    EXPECT_EQ(reported([&] { EXPECT_TRUE(tags.initTags(torn)); }), QStringList());
    EXPECT_EQ(ranges(tags), QStringLiteral("a/2 1+27, b/2 28+27"));
    EXPECT_EQ(tags.maxReplayId(), 4u);
    EXPECT_EQ(tags.nextTag(), 55u);
}

// A range whose end lies beyond the largest rule number is not ours: it is
// not loaded, and tags go on from the ranges that were.
TEST_F(FilterTagsTest, ARangeBeyondTheLargestTagIsNotLoaded)
{
    QString const file = path("filtertags.frt");
    // In 32 bits the end of a wraps: 4294967200 + 200 gives 104, which would look like a small,
    // valid range. The end of b, 2147483700, is above 2147483647. The end of c is exactly that
    // number, the highest still accepted.
    ASSERT_TRUE(writeText(file, R"(<qftag version="2.0">
<policy name="a" mode="2"><tags first="4294967200" count="200"/></policy>
<policy name="b" mode="2"><tags first="2147483600" count="100"/></policy>
<policy name="c" mode="2"><tags first="2147483600" count="47"/></policy>
</qftag>)"));
    Compiler compiler(1);
    FilterTags tags(COMPILE_TIME, &compiler);
    EXPECT_TRUE(tags.initTags(file));
    EXPECT_EQ(ranges(tags), QStringLiteral("c/2 2147483600+47"));
    EXPECT_EQ(tags.nextTag(), 2147483647u);
}

TEST_F(FilterTagsTest, ATagFileThatCannotBeWrittenIsAnError)
{
    Compiler compiler(1);
    FilterTags tags(COMPILE_TIME, &compiler);
    QString const file = path("missing-folder/filtertags.frt");
    QStringList const messages = reported([&] { EXPECT_FALSE(tags.saveTags(file)); });
    ASSERT_EQ(messages.size(), 1);
    // The reason after the colon comes from the system and its wording can vary, so only the fixed
    // start is compared; the length check below makes sure that some reason follows.
    EXPECT_TRUE(messages.first().startsWith(QStringLiteral("Error 10068: Failed to write  filter tags file '") + file +
                                            QStringLiteral("': ")))
        << qPrintable(messages.first());
    EXPECT_GT(messages.first().size(), (QStringLiteral("Error 10068: Failed to write  filter tags file '") + file +
                                        QStringLiteral("': "))
                                           .size());
    EXPECT_EQ(QDir(mSaves).entryList({QStringLiteral("filtertags*")}), QStringList());
}

// The compile time names the rule set: it is the compile's own unless the
// loaded table's set was compiled in the same second or later (a clock set
// back), when it is the second after that set's.
TEST_F(FilterTagsTest, ANewSetIsNamedLaterThanTheSetItsTableCameFrom)
{
    struct CaseS {
        char const* mpcWhat;
        quint32 muiPrevious;
        quint32 muiExpected;
    };
    CaseS const cases[] = {
        {"compiled a minute before", COMPILE_TIME - 60, COMPILE_TIME},
        {"compiled a second before", COMPILE_TIME - 1, COMPILE_TIME},
        {"compiled in the same second", COMPILE_TIME, COMPILE_TIME + 1},
        {"compiled later by the clock", COMPILE_TIME + 30, COMPILE_TIME + 31},
    };
    Compiler compiler(1);
    read(compiler, "finance");
    for (CaseS const& entry : cases) {
        SCOPED_TRACE(entry.mpcWhat);
        QString const file = path("filtertags.frt");
        // This table loads nothing, so it keeps the time it was given and saves it as the previous
        // set's. The file is overwritten on every pass.
        FilterTags earlier(entry.muiPrevious, &compiler);
        ASSERT_TRUE(earlier.issueTags(compiler.policies()));
        ASSERT_TRUE(earlier.saveTags(file));
        FilterTags tags(COMPILE_TIME, &compiler);
        ASSERT_TRUE(tags.initTags(file));
        // The result is the larger of the compile's own time and the previous time plus one. One
        // second before gives COMPILE_TIME itself, the same second gives COMPILE_TIME + 1.
        EXPECT_EQ(tags.compileTime(), entry.muiExpected);
        ASSERT_TRUE(tags.saveTags(file));
        QFile saved(file);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        QByteArray const written = saved.readAll();
        // The raw bytes are searched so that the test sees the adjusted time in the file itself,
        // where the next compile will look for it.
        EXPECT_TRUE(written.contains(QStringLiteral("<compiled time=\"%1\"/>").arg(entry.muiExpected).toUtf8()))
            << written.constData();
    }
}
