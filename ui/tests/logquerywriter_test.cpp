// Log filters written from query terms, checked in the list's binary form.
#include "ui/logquerywriter.h"

#include "ui/tests/querytesthelpers.h"

#include <gtest/gtest.h>

using QueryTest::term;

namespace {

// Builds lists of query terms, runs them through a LogQueryWriter and compares the resulting list
// byte for byte with text put together by hand. searchItem() and filter() spell out the expected
// form, written() produces the actual one, and each row of the table in EdgeCases feeds both
// sides. The writer is driven in a fixed order: terms, maximum and return fields first, then
// writeTerms() with the field data, then createCommand(), after which toXml() holds the filter.
QString q(char const* text) { return QString::fromUtf8(text); }

// The path names no field file, so these field data bring no compulsory fields and the items come
// from the terms alone.
FieldDataPtr noFields() { return FieldDataPtr(new QueryBuilderFieldData(QStringLiteral("/nonexistent/none.cfg"))); }

// The binary form of one "SearchItem" with its values.
QByteArray searchItem(char const* name, unsigned comparator, unsigned dataType, QList<QByteArray> const& values)
{
    // The comparison is on bytes, so the indentation, line ends and order of FieldName, Comparator
    // and DataType here are part of what is tested.
    QByteArray out = QByteArray(" <item name=\"SearchItem\" argtype=\"list\">\n"
                                "  <item name=\"FieldName\" argtype=\"single\">\n") +
                     (name[0] == 0 ? QByteArray("   <value type=\"string\"></value>\n")
                                   : "   <value type=\"string\">" + QByteArray(name) + "</value>\n") +
                     "  </item>\n"
                     "  <item name=\"Comparator\" argtype=\"single\">\n"
                     "   <value type=\"uint32\">" +
                     QByteArray::number(comparator) +
                     "</value>\n"
                     "  </item>\n"
                     "  <item name=\"DataType\" argtype=\"single\">\n"
                     "   <value type=\"uint32\">" +
                     QByteArray::number(dataType) +
                     "</value>\n"
                     "  </item>\n";
    // An empty list and a list holding one empty text differ: the first writes no FieldValue at
    // all, the second writes one with nothing in it. The table in EdgeCases uses both.
    for (QByteArray const& value : values)
        out += "  <item name=\"FieldValue\" argtype=\"single\">\n"
               "   <value type=\"string\">" +
               value +
               "</value>\n"
               "  </item>\n";
    return out + " </item>\n";
}

// Items keep the order given, with MaxResults after the last. The return fields that written()
// sets have no place here, so a filter that carried them would fail the comparison.
QByteArray filter(QList<QByteArray> const& items, unsigned maximum)
{
    QByteArray out = "<quarnxmllist>\n";
    for (QByteArray const& item : items)
        out += item;
    out += " <item name=\"MaxResults\" argtype=\"single\">\n"
           "  <value type=\"uint32\">" +
           QByteArray::number(maximum) +
           "</value>\n"
           " </item>\n"
           "</quarnxmllist>\n";
    return out;
}

QByteArray written(QList<QueryTerm> const& terms, FieldDataPtr const& fields = noFields(), unsigned maximum = 500)
{
    LogQueryWriter writer;
    writer.reset();
    for (QueryTerm const& t : terms)
        writer.addTerm(t);
    writer.setMaximumResults(maximum);
    writer.setReturnFields({q("Source"), q("Log")});
    writer.writeTerms(fields);
    writer.createCommand();
    // The text form and the count of written terms stay empty for this writer even after terms
    // went in; its result is read from toXml() alone.
    EXPECT_TRUE(writer.toString().isEmpty());
    EXPECT_EQ(writer.termsWritten(), 0);
    return writer.toXml().toBinary();
}

// Despite its name this takes numbers, dates and lists too: value is a QVariant and dataType can
// replace the string default.
QueryTerm text(char const* name, QueryComparatorE comparator, QVariant const& value, int dataType = eDataTypeString)
{
    return term(q(name), dataType, comparator, value);
}

} // namespace

TEST(LogQueryWriter, WorkedExample)
{
    // Items come out by field name, so Category precedes Source although it was added last. The
    // two Source terms stay separate items in the order added. Equal is written as 1 and NotEqual
    // as 2.
    QByteArray const expected =
        filter({searchItem("Category", 2, 1, {"Audit"}), searchItem("Source", 1, 1, {"alpha"}),
                searchItem("Source", 1, 1, {"beta"})},
               500);
    EXPECT_EQ(written({text("Source", eComparatorEqual, q("alpha")), text("Source", eComparatorEqual, q("beta")),
                       text("Category", eComparatorNotEqual, q("Audit"))}),
              expected);
}

TEST(LogQueryWriter, EdgeCases)
{
    qint64 const utcDay = 1283299200; // 2010-09-01 00:00 UTC
    QTemporaryDir dir;
    // A single compulsory field. With no term for it, the writer has to add a presence item
    // itself: comparator 7, data type 6 and no value.
    QueryTest::Field sequence;
    sequence.id = 1;
    sequence.name = q("SequenceNumber");
    sequence.dataType = eDataTypeSize;
    sequence.compulsory = true;
    FieldDataPtr const compulsory(
        new QueryBuilderFieldData(QueryTest::writeFieldFile(dir, q("fields.cfg"), {sequence})));

    struct Case {
        char const* what;
        QList<QueryTerm> terms;
        QList<QByteArray> items;
        FieldDataPtr fields;
    };
    // A null fields entry stands for noFields(). The empty query still yields one item, with an
    // empty name and zeros. 5000000000 lies above the 32-bit limit of 4294967295, so a size cut to
    // 32 bits would show up here.
    QList<Case> const table = {
        {"the empty query", {}, {searchItem("", 0, 0, {})}, nullptr},
        {"three texts in one item",
         {text("Source", eComparatorEqual, QStringList{q("a"), q("b"), q("c")}, eDataTypeMachine)},
         {searchItem("Source", 1, 4, {"a", "b", "c"})},
         nullptr},
        {"a date as decimal seconds",
         {text("MasterDate", eComparatorGreater, QDateTime::fromSecsSinceEpoch(utcDay, Qt::UTC), eDataTypeDate)},
         {searchItem("MasterDate", 3, 2, {"1283299200"})},
         nullptr},
        {"a date before 1970 is signed",
         {text("MasterDate", eComparatorGreater, QDateTime::fromSecsSinceEpoch(-86400, Qt::UTC), eDataTypeDate)},
         {searchItem("MasterDate", 3, 2, {"-86400"})},
         nullptr},
        {"a presence term carries no value", {}, {searchItem("SequenceNumber", 7, 6, {})}, compulsory},
        {"a number and a size as decimals",
         {text("Count", eComparatorLess, 17u, eDataTypeNumber),
          text("Size", eComparatorGreater, 5000000000ull, eDataTypeSize)},
         {searchItem("Count", 4, 7, {"17"}), searchItem("Size", 3, 6, {"5000000000"})},
         nullptr},
        {"a path travels as written", {text("Path", eComparatorStartsWith, q("\\data\\"), eDataTypePath)},
         {searchItem("Path", 5, 3, {"\\data\\"})},
         nullptr},
        {"invalid and unqueryable data types travel without text",
         {text("Odd", eComparatorEqual, q("x"), eDataTypeUndefined), text("Skip", eComparatorEqual, q("y"), 5),
          text("Far", eComparatorEqual, q("z"), 12)},
         {searchItem("Far", 1, 12, {""}), searchItem("Odd", 1, 0, {""}), searchItem("Skip", 1, 5, {""})},
         nullptr},
        {"a term without a value", {text("Source", eComparatorEqual, QVariant())}, {searchItem("Source", 1, 1, {})},
         nullptr},
        {"a negated group of alternatives",
         {text("Source", eComparatorNotEqual, q("m1")), text("Source", eComparatorNotEqual, q("m2")),
          text("Level", eComparatorEqual, 4u, eDataTypeValueList)},
         {searchItem("Level", 1, 8, {"4"}), searchItem("Source", 2, 1, {"m1"}), searchItem("Source", 2, 1, {"m2"})},
         nullptr},
        {"escaped text", {text("Log", eComparatorEqual, q("a<b&c"))}, {searchItem("Log", 1, 1, {"a&lt;b&amp;c"})},
         nullptr},
    };
    // The maximum of 25 differs from the default 500 in written(), which shows that the number
    // passed in reaches the list.
    for (Case const& c : table)
        EXPECT_EQ(written(c.terms, c.fields ? c.fields : noFields(), 25), filter(c.items, 25)) << c.what;
}

TEST(LogQueryWriter, ResetEmptiesTheFilterAndCreatingTwiceAddsTheItemsAgain)
{
    LogQueryWriter writer;
    // No reset() comes first here, so a newly constructed writer has to be ready for terms.
    writer.addTerm(text("Source", eComparatorEqual, q("m1")));
    writer.setMaximumResults(7);
    writer.writeTerms(noFields());
    writer.createCommand();
    writer.createCommand();
    Quarn::XmlList const twice = writer.toXml();
    // Each createCommand() adds the one Source item, while MaxResults is there once: 2 + 1 = 3.
    EXPECT_EQ(twice.size(), 3u);
    unsigned int maximum = 0;
    EXPECT_TRUE(twice.get(maximum, q("MaxResults")));
    EXPECT_EQ(maximum, 7u);

    writer.reset();
    // reset() forgets the terms and the maximum as well as the list, so the next command holds
    // just the empty item and a maximum of 0 instead of 7.
    EXPECT_TRUE(writer.toXml().isEmpty());
    writer.writeTerms(noFields());
    writer.createCommand();
    EXPECT_EQ(writer.toXml().toBinary(), filter({searchItem("", 0, 0, {})}, 0));
}
