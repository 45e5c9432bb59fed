// Search-server commands written from query terms, clause by clause.
#include "ui/lucenequerywriter.h"

#include "ui/tests/querytesthelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using QueryTest::term;

namespace {

// Every date case runs in a zone with summer time that is not UTC; the zone is
// pinned before any test starts a thread.
class PinnedZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
};

::testing::Environment* const gZone = ::testing::AddGlobalTestEnvironment(new PinnedZone);

QueryTerm text(QString const& name, QueryComparatorE comparator, QVariant const& value, int dataType = eDataTypeString)
{
    return term(name, dataType, comparator, value);
}

FieldDataPtr noFields() { return FieldDataPtr(new QueryBuilderFieldData(QStringLiteral("/nonexistent/none.cfg"))); }

QString q(char const* text) { return QString::fromUtf8(text); }

} // namespace

TEST(LuceneQueryWriter, WorkedExample)
{
    LuceneQueryWriter writer;
    writer.reset();
    writer.addTerm(text(q("Source"), eComparatorEqual, q("alpha")));
    writer.addTerm(text(q("Source"), eComparatorEqual, q("beta")));
    writer.addTerm(text(q("Category"), eComparatorNotEqual, q("Audit")));
    writer.maximumResults(500);
    writer.setReturnFields({q("Source")});
    EXPECT_TRUE(writer.writeTerms(noFields()));
    writer.createCommand();
    EXPECT_EQ(writer.toString(), q(",Expr(M),Expr(S),Fd(\"Source\",\"alpha\"),Fd(\"Source\",\"beta\"),Expr(E),"
                                   "Expr(N),Fd(\"Category\",\"Audit\"),Expr(E),Expr(E),Re(P100M500,\"Source\")"));
    EXPECT_EQ(writer.termsWritten(), 3);

    Quarn::XmlList const list = writer.toXml();
    QString clauses;
    EXPECT_TRUE(list.get(clauses, q("CommandClauseList")));
    EXPECT_EQ(clauses, writer.command().clauseList());
    unsigned int maximum = 0;
    EXPECT_TRUE(list.get(maximum, q("MaximumResults")));
    EXPECT_EQ(maximum, 500u);

    // A reset empties command and settings; the field options stay.
    Quarn::LuceneComm::FieldOptions options;
    options.add(q("Level"), q("A1V4N"));
    writer.setFieldOptions(options);
    writer.reset();
    writer.addTerm(text(q("Level"), eComparatorEqual, 4u, eDataTypeValueList));
    writer.setSort(q("SequenceNumber"), q("R"));
    writer.writeTerms(noFields());
    writer.createCommand();
    EXPECT_EQ(writer.toString(), q(",Expr(M),Fd(\"Level\",\"4\"),Expr(E),So(R,\"SequenceNumber\"),Re(P100)"));
    EXPECT_EQ(writer.termsWritten(), 1);
}

TEST(LuceneQueryWriter, EdgeCases)
{
    ASSERT_NE(QDateTime(QDate(2010, 9, 1), QTime(0, 0)).offsetFromUtc(), 0) << "the zone must not be UTC";
    // 2010-09-01 in Berlin (summer time) runs from 22:00 UTC of the day before.
    qint64 const day = QueryTest::localSeconds(2010, 9, 1);
    ASSERT_EQ(day, 1283292000);
    QString const dayRange = QString(q("Fi(\"MasterDate\",\"%1\",\"%2\")")).arg(day).arg(day + 86400);
    // 2010-03-28 has 23 hours there: the range ends at the next midnight.
    qint64 const shortDay = QueryTest::localSeconds(2010, 3, 28);

    struct Case {
        char const* what;
        QList<QueryTerm> terms;
        QString clauses;
        int written;
    };
    QList<Case> const table = {
        {"the empty query", {}, q(",Expr(M),Expr(E)"), 1},
        {"a machine that is called", {text(q("Source"), eComparatorStartsWith, q("srv"), eDataTypeMachine)},
         q(",Expr(M),Fd(P,\"Source\",\"srv\"),Expr(E)"), 1},
        {"a machine in a group is not expanded",
         {text(q("Source"), eComparatorInGroup, q("Servers"), eDataTypeMachine)},
         q(",Expr(M),Fd(\"Source\",\"Servers\"),Expr(E)"), 1},
        {"path backslashes become slashes",
         {text(q("LogTagAuditFileLocation"), eComparatorEqual, q("\\data\\x.txt"), eDataTypePath)},
         q(",Expr(M),Fd(\"LogTagAuditFileLocation\",\"/data/x.txt\"),Expr(E)"), 1},
        {"a path prefix", {text(q("LogTagAuditFileLocation"), eComparatorStartsWith, q("/data/"), eDataTypePath)},
         q(",Expr(M),Fd(P,\"LogTagAuditFileLocation\",\"/data/\"),Expr(E)"), 1},
        {"size is bigger than, both bounds included",
         {text(q("SequenceNumber"), eComparatorGreater, 1024ull, eDataTypeSize)},
         q(",Expr(M),Fi(\"SequenceNumber\",\"1024\",\"9223372036854775807\"),Expr(E)"), 1},
        {"size is smaller than", {text(q("SequenceNumber"), eComparatorLess, 1024ull, eDataTypeSize)},
         q(",Expr(M),Fi(\"SequenceNumber\",\"0\",\"1024\"),Expr(E)"), 1},
        {"size equals", {text(q("SequenceNumber"), eComparatorEqual, 7ull, eDataTypeSize)},
         q(",Expr(M),Fd(\"SequenceNumber\",\"7\"),Expr(E)"), 1},
        {"number is more than excludes the value",
         {text(q("LogTagAuditOpTime"), eComparatorGreater, 1024u, eDataTypeNumber)},
         q(",Expr(M),Fi(\"LogTagAuditOpTime\",\"1025\",\"2147483647\"),Expr(E)"), 1},
        {"number is less than excludes the value",
         {text(q("LogTagAuditOpTime"), eComparatorLess, 1024u, eDataTypeNumber)},
         q(",Expr(M),Fi(\"LogTagAuditOpTime\",\"0\",\"1023\"),Expr(E)"), 1},
        {"number is less than 0", {text(q("LogTagAuditOpTime"), eComparatorLess, 0u, eDataTypeNumber)},
         q(",Expr(M),Fi(\"LogTagAuditOpTime\",\"0\",\"0\"),Expr(E)"), 1},
        {"number is more than the top stays there",
         {text(q("LogTagAuditOpTime"), eComparatorGreater, 2147483647u, eDataTypeNumber)},
         q(",Expr(M),Fi(\"LogTagAuditOpTime\",\"2147483647\",\"2147483647\"),Expr(E)"), 1},
        {"ordered list is at least includes the value",
         {text(q("Level"), eComparatorGreater, 3u, eDataTypeOrderedValueList)},
         q(",Expr(M),Fi(\"Level\",\"03\",\"47\"),Expr(E)"), 1},
        {"ordered list is at most includes the value",
         {text(q("Level"), eComparatorLess, 3u, eDataTypeOrderedValueList)},
         q(",Expr(M),Fi(\"Level\",\"00\",\"03\"),Expr(E)"), 1},
        {"a number given as text", {text(q("Level"), eComparatorEqual, q("4"), eDataTypeValueList)},
         q(",Expr(M),Fd(\"Level\",\"04\"),Expr(E)"), 1},
        {"date is a local day", {text(q("MasterDate"), eComparatorEqual, QDateTime(QDate(2010, 9, 1), QTime(15, 30)),
                                      eDataTypeDate)},
         q(",Expr(M),") + dayRange + q(",Expr(E)"), 1},
        {"date is not a local day",
         {text(q("MasterDate"), eComparatorNotEqual, QDateTime(QDate(2010, 9, 1), QTime(0, 0)), eDataTypeDate)},
         q(",Expr(M),Expr(N),") + dayRange + q(",Expr(E),Expr(E)"), 1},
        {"date given as seconds text, as a log filter carries it",
         {text(q("MasterDate"), eComparatorEqual, QString::number(day + 3600), eDataTypeDate)},
         q(",Expr(M),") + dayRange + q(",Expr(E)"), 1},
        {"a day with the summer-time change",
         {text(q("MasterDate"), eComparatorEqual, QDateTime(QDate(2010, 3, 28), QTime(12, 0)), eDataTypeDate)},
         QString(q(",Expr(M),Fi(\"MasterDate\",\"%1\",\"%2\"),Expr(E)")).arg(shortDay).arg(shortDay + 23 * 3600), 1},
        {"date is after", {text(q("MasterDate"), eComparatorGreater, QDateTime::fromSecsSinceEpoch(day), eDataTypeDate)},
         QString(q(",Expr(M),Fi(\"MasterDate\",\"%1\",\"2147483647\"),Expr(E)")).arg(day), 1},
        {"date is before", {text(q("MasterDate"), eComparatorLess, QDateTime::fromSecsSinceEpoch(day), eDataTypeDate)},
         QString(q(",Expr(M),Fi(\"MasterDate\",\"0\",\"%1\"),Expr(E)")).arg(day), 1},
        {"date after a day of 1969 starts at 0",
         {text(q("MasterDate"), eComparatorGreater, QDateTime(QDate(1969, 6, 1), QTime(0, 0)), eDataTypeDate)},
         q(",Expr(M),Fi(\"MasterDate\",\"0\",\"2147483647\"),Expr(E)"), 1},
        {"date before a day of 2200 ends at the last unsigned second",
         {text(q("MasterDate"), eComparatorLess, QDateTime(QDate(2200, 1, 1), QTime(0, 0)), eDataTypeDate)},
         q(",Expr(M),Fi(\"MasterDate\",\"0\",\"4294967295\"),Expr(E)"), 1},
        {"date seconds before 1970, as a log filter carries them",
         {text(q("MasterDate"), eComparatorGreater, q("-31536000"), eDataTypeDate)},
         q(",Expr(M),Fi(\"MasterDate\",\"0\",\"2147483647\"),Expr(E)"), 1},
        {"date with a comparator it does not take",
         {text(q("MasterDate"), eComparatorStartsWith, QDateTime::fromSecsSinceEpoch(day), eDataTypeDate)},
         q(",Expr(M),Fi(\"MasterDate\",\"4294967295\",\"4294967295\"),Expr(E)"), 1},
        {"three values are alternatives",
         {text(q("Source"), eComparatorEqual, QStringList{q("a"), q("b"), q("c")})},
         q(",Expr(M),Expr(S),Fd(\"Source\",\"a\"),Fd(\"Source\",\"b\"),Fd(\"Source\",\"c\"),Expr(E),Expr(E)"), 1},
        {"three values excluded each on its own",
         {text(q("Source"), eComparatorNotEqual, QVariantList{q("a"), q("b"), q("c")})},
         q(",Expr(M),Expr(N),Fd(\"Source\",\"a\"),Expr(E),Expr(N),Fd(\"Source\",\"b\"),Expr(E),Expr(N),"
           "Fd(\"Source\",\"c\"),Expr(E),Expr(E)"),
         1},
        {"an empty list of values writes nothing", {text(q("Source"), eComparatorEqual, QStringList())},
         q(",Expr(M),Expr(E)"), 1},
        {"presence is never negated", {text(q("Source"), eComparatorPresent, QVariant())},
         q(",Expr(M),Fi(\"Source\",\"\",\"\"),Expr(E)"), 1},
        {"presence of a numeric field spans its domain",
         {text(q("SequenceNumber"), eComparatorPresent, QVariant(), eDataTypeNumber)},
         q(",Expr(M),Fi(\"SequenceNumber\",\"-9223372036854775808\",\"9223372036854775807\"),Expr(E)"), 1},
        {"a negated term of an ignored field leaves an empty negated list",
         {text(q("Source"), eComparatorNotEqual, q("x"), eDataTypeIgnored)}, q(",Expr(M),Expr(N),Expr(E),Expr(E)"), 1},
        {"an unqueryable field writes nothing", {text(q("Source"), eComparatorEqual, q("x"), eDataTypeUnqueryable)},
         q(",Expr(M),Expr(E)"), 1},
        {"a group of two negated terms comes last",
         {text(q("Category"), eComparatorNotEqual, q("Audit")), text(q("Category"), eComparatorNotEqual, q("Backup")),
          text(q("Source"), eComparatorEqual, q("m1"))},
         q(",Expr(M),Fd(\"Source\",\"m1\"),Expr(S),Expr(N),Fd(\"Category\",\"Audit\"),Expr(E),Expr(N),"
           "Fd(\"Category\",\"Backup\"),Expr(E),Expr(E),Expr(E)"),
         3},
        {"a negated term comes after the other terms and the groups",
         {text(q("Source"), eComparatorEqual, q("m1")), text(q("Source"), eComparatorEqual, q("m2")),
          text(q("Category"), eComparatorNotEqual, q("Audit")), text(q("Log"), eComparatorEqual, q("disk"), eDataTypeText)},
         q(",Expr(M),Fd(\"Log\",\"disk\"),Expr(S),Fd(\"Source\",\"m1\"),Fd(\"Source\",\"m2\"),Expr(E),Expr(N),"
           "Fd(\"Category\",\"Audit\"),Expr(E),Expr(E)"),
         4},
        {"the words of a text term become alternatives on their field",
         {text(q("Log"), eComparatorEqual, q("disk full"), eDataTypeText)},
         q(",Expr(M),Expr(S),Fd(\"Log\",\"disk\"),Fd(\"Log\",\"full\"),Expr(E),Expr(E)"), 2},
        {"a number for a text field is refused, its lists stay",
         {text(q("Source"), eComparatorNotEqual, 5u, eDataTypeNumber)}, q(",Expr(M),Expr(N),Expr(E),Expr(E)"), 1},
        {"quotes in a value are escaped", {text(q("Source"), eComparatorEqual, q("a\"b"))},
         q(",Expr(M),Fd(\"Source\",\"a\\\"b\"),Expr(E)"), 1},
    };
    for (Case const& c : table) {
        LuceneQueryWriter writer;
        writer.setFieldOptions(QueryTest::logFieldOptions());
        writer.reset();
        for (QueryTerm const& t : c.terms)
            writer.addTerm(t);
        writer.writeTerms(noFields());
        writer.createCommand();
        EXPECT_EQ(writer.toString(), c.clauses + q(",Re(P100)")) << c.what;
        EXPECT_EQ(writer.termsWritten(), c.written) << c.what;
    }
}

TEST(LuceneQueryWriter, DateBoundsClampInsteadOfWrapping)
{
    struct Case {
        QDateTime date;
        unsigned int bound;
    };
    Case const table[] = {
        {QDateTime(), 4294967295u},
        {QDateTime::fromSecsSinceEpoch(-1), 0u},
        {QDateTime(QDate(1900, 1, 1), QTime(0, 0)), 0u},
        {QDateTime::fromSecsSinceEpoch(0), 0u},
        {QDateTime::fromSecsSinceEpoch(2147483648LL), 2147483648u},
        {QDateTime::fromSecsSinceEpoch(4294967295LL), 4294967295u},
        {QDateTime::fromSecsSinceEpoch(4294967296LL), 4294967295u},
        {QDateTime(QDate(2500, 1, 1), QTime(0, 0)), 4294967295u},
    };
    for (Case const& c : table)
        EXPECT_EQ(LuceneQueryWriter::dateBound(c.date), c.bound) << c.date.toString(Qt::ISODate).toStdString();
}

TEST(LuceneQueryWriter, CreatingTwiceAppendsTheClausesAgain)
{
    LuceneQueryWriter writer;
    writer.addTerm(text(q("Source"), eComparatorEqual, q("m1")));
    writer.writeTerms(noFields());
    writer.createCommand();
    writer.createCommand();
    EXPECT_EQ(writer.toString(), q(",Expr(M),Fd(\"Source\",\"m1\"),Expr(E),Expr(M),Fd(\"Source\",\"m1\"),Expr(E),Re(P100)"));
    EXPECT_EQ(writer.termsWritten(), 2);
}
