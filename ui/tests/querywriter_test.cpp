// Query terms and their regrouping into terms that must all hold and groups
// of alternatives.
#include "ui/querywriter.h"

#include "ui/tests/querytesthelpers.h"

#include <gtest/gtest.h>

using QueryTest::Field;
using QueryTest::term;

namespace {

// A writer that writes nothing and shows the regrouped terms.
class ProbeWriter : public QueryWriter {
public:
    // The tests call writeTerms() for the regrouping it does, and the writing steps are left empty
    // so that the regrouped lists are the one result to look at.
    void createCommand() override {}
    QString toString() const override { return QString(); }
    Quarn::XmlList toXml() const override { return Quarn::XmlList(); }

    // Each term as "name:comparator:value", "*" marking a default term.
    static QString show(QueryTerm const& t)
    {
        // A date is shown in ISO form. An invalid value turns into empty text, which is why a
        // presence term reads "SequenceNumber:7:" with nothing after the last colon.
        QString const value = t.value.typeId() == QMetaType::QDateTime ? t.value.toDateTime().toString(Qt::ISODate)
                                                                       : t.value.toString();
        // The comparator appears as its number. In the tables below 1 is equal, 2 not equal, 3
        // greater and 4 less, so a default term Category equal to Preset reads
        // "Category:1:Preset*".
        return t.luceneName + u':' + QString::number(t.comparator) + u':' + value + (t.isDefault ? QStringLiteral("*") : QString());
    }
    // Before regrouping this list holds the terms as addTerm() placed them; afterwards it holds
    // those that must all be met, without the terms moved into groups.
    QStringList andTerms() const
    {
        QStringList out;
        for (QueryTerm const& t : mtAndTerms)
            out.append(show(t));
        return out;
    }
    // One inner list for each group of alternatives, in the order in which the writer keeps both
    // groups and terms.
    QList<QStringList> orGroups() const
    {
        QList<QStringList> out;
        for (TermList const& group : mtOrGroups) {
            QStringList one;
            for (QueryTerm const& t : group)
                one.append(show(t));
            out.append(one);
        }
        return out;
    }
    // For checks on a value's type or validity, which show() loses: the number 17 and the text
    // "17" look the same there.
    QList<QueryTerm> const& rawAndTerms() const { return mtAndTerms; }

protected:
    void createField(TermList::const_iterator) override {}
};

// Despite its name this makes a term of eDataTypeString, whose value stays whole. Values of
// eDataTypeText are the ones split into words, and a test of the splitting has to call term() with
// that type.
QueryTerm text(QString const& name, QueryComparatorE comparator, QString const& value, bool isDefault = false)
{
    return term(name, eDataTypeString, comparator, value, isDefault);
}

// The value goes in as an unsigned int, so the variant holds a UInt and not text.
QueryTerm number(QString const& name, QueryComparatorE comparator, unsigned int value)
{
    return term(name, eDataTypeNumber, comparator, value);
}

// The path names no file, so the field data has no compulsory fields and writeTerms() adds no
// presence terms of its own to a case's result.
FieldDataPtr noFields() { return FieldDataPtr(new QueryBuilderFieldData(QStringLiteral("/nonexistent/none.cfg"))); }

} // namespace

// Traced step by step: p1; then p1 q1; p2 goes in front of q1, giving p1 p2 q1; q2 goes last; p3
// goes in front of q2, the latest negated term, and so lands behind q1.
TEST(QueryWriter, NegatedTermsGoLastAndLaterTermsGoInFrontOfTheLatestNegatedOne)
{
    ProbeWriter writer;
    writer.addTerm(text(QStringLiteral("F"), eComparatorEqual, QStringLiteral("p1")));
    writer.addTerm(text(QStringLiteral("F"), eComparatorNotEqual, QStringLiteral("q1")));
    writer.addTerm(text(QStringLiteral("F"), eComparatorEqual, QStringLiteral("p2")));
    writer.addTerm(text(QStringLiteral("F"), eComparatorNotEqual, QStringLiteral("q2")));
    writer.addTerm(text(QStringLiteral("F"), eComparatorEqual, QStringLiteral("p3")));
    EXPECT_EQ(writer.andTerms(), (QStringList{QStringLiteral("F:1:p1"), QStringLiteral("F:1:p2"),
                                              QStringLiteral("F:2:q1"), QStringLiteral("F:1:p3"),
                                              QStringLiteral("F:2:q2")}));
    // termsForField() starts with the latest term added, whatever place that term took in the list
    // above, where p3 is fourth of five.
    EXPECT_EQ(writer.termsForField(QStringLiteral("F")).first().value.toString(), QStringLiteral("p3"));
    EXPECT_EQ(writer.termsForField(QStringLiteral("F")).size(), 5);
    // A reset must empty the list of terms and the lookup by field together, or a reused writer
    // would find terms that it no longer writes.
    writer.reset();
    EXPECT_TRUE(writer.andTerms().isEmpty());
    EXPECT_TRUE(writer.termsForField(QStringLiteral("F")).isEmpty());
}

// A value is split when it holds more than one word, and the splitting drops what stands between
// the words, such as the colon after "Fehler". With a single word the value is kept exactly as
// typed, so "disk." keeps its full stop and "  disk  " its blanks. An empty value still gives one
// term.
TEST(QueryWriter, TextValuesSplitIntoWordsOfAnyScript)
{
    struct Case {
        QString value;
        QStringList values;
    };
    Case const table[] = {
        {QStringLiteral("disk full"), {QStringLiteral("disk"), QStringLiteral("full")}},
        {QStringLiteral("disk."), {QStringLiteral("disk.")}},
        {QStringLiteral("  disk  "), {QStringLiteral("  disk  ")}},
        {QStringLiteral("Fehler: Größe überschritten"),
         {QStringLiteral("Fehler"), QStringLiteral("Größe"), QStringLiteral("überschritten")}},
        {QStringLiteral("café"), {QStringLiteral("café")}},
        {QString(), {QString()}},
    };
    // A new writer for each case, as terms would otherwise add up from one case to the next.
    for (Case const& c : table) {
        ProbeWriter writer;
        writer.addTerm(term(QStringLiteral("Log"), eDataTypeText, eComparatorEqual, c.value));
        QStringList values;
        for (QueryTerm const& t : writer.rawAndTerms())
            values.append(t.value.toString());
        EXPECT_EQ(values, c.values) << c.value.toStdString();
    }
    // Other data types are never split.
    ProbeWriter writer;
    writer.addTerm(text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("disk full")));
    EXPECT_EQ(writer.andTerms(), QStringList{QStringLiteral("Source:1:disk full")});
}

// Terms on one field become alternatives unless they form a range, and terms on different fields
// must all hold. Each case lists the terms in the order of adding, since that order shows in the
// result.
TEST(QueryWriter, RegroupingTable)
{
    struct Case {
        // Printed with a failed comparison, to tell which case of the table it was.
        char const* what;
        QList<QueryTerm> terms;
        QStringList andTerms;
        QList<QStringList> orGroups;
    };
    // In the first case the two Source terms become one group, while the lone Category term stays
    // outside it. In the range case Level above 1 and Level below 4 must both hold, and the
    // later-added 4:4 comes out first. Terms in a group keep the order of adding, except that a
    // negated term goes behind the others. The blank term of the empty query shows as ":0:", with
    // no name, comparator 0 and no value.
    Case const table[] = {
        {"alternatives on one field, a negated term on another",
         {text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("a")),
          text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("b")),
          text(QStringLiteral("Category"), eComparatorNotEqual, QStringLiteral("Audit"))},
         {QStringLiteral("Category:2:Audit")},
         {{QStringLiteral("Source:1:a"), QStringLiteral("Source:1:b")}}},
        {"names that differ in case are one field",
         {text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("a")),
          text(QStringLiteral("SOURCE"), eComparatorEqual, QStringLiteral("b"))},
         {},
         {{QStringLiteral("Source:1:a"), QStringLiteral("SOURCE:1:b")}}},
        {"a group with a negated term puts it last",
         {text(QStringLiteral("Source"), eComparatorNotEqual, QStringLiteral("x")),
          text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("a"))},
         {},
         {{QStringLiteral("Source:1:a"), QStringLiteral("Source:2:x")}}},
        {"an all-negated group keeps the order of its terms",
         {text(QStringLiteral("Source"), eComparatorNotEqual, QStringLiteral("x")),
          text(QStringLiteral("Source"), eComparatorNotEqual, QStringLiteral("y"))},
         {},
         {{QStringLiteral("Source:2:x"), QStringLiteral("Source:2:y")}}},
        {"a range is two terms that must both hold",
         {number(QStringLiteral("Level"), eComparatorGreater, 1), number(QStringLiteral("Level"), eComparatorLess, 4)},
         {QStringLiteral("Level:4:4"), QStringLiteral("Level:3:1")},
         {}},
        {"an explicit term drops the default terms of its field",
         {text(QStringLiteral("Category"), eComparatorEqual, QStringLiteral("Preset"), true),
          text(QStringLiteral("Category"), eComparatorEqual, QStringLiteral("Mine"))},
         {QStringLiteral("Category:1:Mine")},
         {}},
        {"a negated term does not drop the defaults",
         {text(QStringLiteral("Category"), eComparatorEqual, QStringLiteral("Preset"), true),
          text(QStringLiteral("Category"), eComparatorNotEqual, QStringLiteral("Mine"))},
         {},
         {{QStringLiteral("Category:1:Preset*"), QStringLiteral("Category:2:Mine")}}},
        {"a default term alone stays",
         {text(QStringLiteral("Category"), eComparatorEqual, QStringLiteral("Preset"), true)},
         {QStringLiteral("Category:1:Preset*")},
         {}},
        {"fields are written in name order, ignoring case",
         {text(QStringLiteral("b"), eComparatorEqual, QStringLiteral("2")),
          text(QStringLiteral("A"), eComparatorEqual, QStringLiteral("1")),
          text(QStringLiteral("c"), eComparatorEqual, QStringLiteral("3"))},
         {QStringLiteral("A:1:1"), QStringLiteral("b:1:2"), QStringLiteral("c:1:3")},
         {}},
        {"the empty query leaves one blank term", {}, {QStringLiteral(":0:")}, {}},
    };
    for (Case const& c : table) {
        ProbeWriter writer;
        for (QueryTerm const& t : c.terms)
            writer.addTerm(t);
        // Regroups the terms as part of writing. It reports success for the empty query as well.
        EXPECT_TRUE(writer.writeTerms(noFields()));
        EXPECT_EQ(writer.andTerms(), c.andTerms) << c.what;
        EXPECT_EQ(writer.orGroups(), c.orGroups) << c.what;
        // createField() of the probe does nothing, and the count of written terms is expected to
        // stay at 0.
        EXPECT_EQ(writer.termsWritten(), 0) << c.what;
    }
}

// After sorting, an equal term followed by a greater one becomes a group, while a greater term
// followed by an equal one leaves both as terms that must hold. The same two conditions thus mean
// "either" or "both" depending on the order of adding.
TEST(QueryWriter, EqualAndGreaterOnOneFieldGroupByTheirOrder)
{
    // Which of the two the sort puts first decides: the later-added term comes
    // first among terms that compare equal.
    ProbeWriter grouped;
    grouped.addTerm(number(QStringLiteral("Level"), eComparatorGreater, 3));
    grouped.addTerm(number(QStringLiteral("Level"), eComparatorEqual, 1));
    // Calls the regrouping step directly, without the field data and presence terms that
    // writeTerms() brings in.
    grouped.findMatchingTerms();
    EXPECT_TRUE(grouped.andTerms().isEmpty());
    EXPECT_EQ(grouped.orGroups(), (QList<QStringList>{{QStringLiteral("Level:3:3"), QStringLiteral("Level:1:1")}}));

    ProbeWriter apart;
    apart.addTerm(number(QStringLiteral("Level"), eComparatorEqual, 1));
    apart.addTerm(number(QStringLiteral("Level"), eComparatorGreater, 3));
    apart.findMatchingTerms();
    EXPECT_EQ(apart.andTerms(), (QStringList{QStringLiteral("Level:3:3"), QStringLiteral("Level:1:1")}));
    EXPECT_TRUE(apart.orGroups().isEmpty());
}

// The file defines two compulsory fields and the query names one of them, so exactly one presence
// term is expected. It is a term with comparator 7 and no value, typed like its field.
TEST(QueryWriter, CompulsoryFieldsWithoutATermGetAPresenceTerm)
{
    QTemporaryDir dir;
    Field source;
    source.id = 1;
    source.name = QStringLiteral("Source");
    source.compulsory = true;
    Field sequence;
    sequence.id = 2;
    sequence.name = QStringLiteral("SequenceNumber");
    sequence.dataType = eDataTypeNumber;
    sequence.compulsory = true;
    FieldDataPtr const fields(new QueryBuilderFieldData(
        QueryTest::writeFieldFile(dir, QStringLiteral("fields.cfg"), {source, sequence})));

    ProbeWriter writer;
    writer.addTerm(text(QStringLiteral("Source"), eComparatorEqual, QStringLiteral("m1")));
    EXPECT_TRUE(writer.writeTerms(fields));
    // The added term takes its place by name, so SequenceNumber comes before Source although it
    // was added later.
    EXPECT_EQ(writer.andTerms(), (QStringList{QStringLiteral("SequenceNumber:7:"), QStringLiteral("Source:1:m1")}));
    // The value must be invalid and not merely empty text; show() prints both alike, so the raw
    // term is checked.
    EXPECT_FALSE(writer.rawAndTerms().first().value.isValid());
    EXPECT_EQ(writer.rawAndTerms().first().dataType, eDataTypeNumber);

    // Letter case counts when looking for the field's own term.
    ProbeWriter other;
    other.addTerm(text(QStringLiteral("source"), eComparatorEqual, QStringLiteral("m1")));
    other.writeTerms(fields);
    EXPECT_EQ(other.andTerms(), QStringList{QStringLiteral("SequenceNumber:7:")});
    // "source" does not count as the term of the field "Source", so a presence term is added. The
    // regrouping does ignore case, so both end up as alternatives in one group.
    EXPECT_EQ(other.orGroups(), (QList<QStringList>{{QStringLiteral("source:1:m1"), QStringLiteral("Source:7:")}}));
}

// A saved term carries a field id, a comparator and some data, but no type. The type comes from
// the field definition with that id, and it decides what kind of value the data is turned into.
TEST(QueryWriter, SavedTermsReadByTheFieldsDataType)
{
    QTemporaryDir dir;
    QList<Field> fields;
    int const types[] = {eDataTypeString, eDataTypeDate, eDataTypeSize, eDataTypeNumber, eDataTypeUnqueryable,
                         eDataTypeValueList};
    // Ids run from 1 while the types are indexed from 0, so field F1 has types[0] and F6 has
    // types[5].
    for (int i = 0; i < 6; ++i) {
        Field f;
        f.id = i + 1;
        f.name = QStringLiteral("F%1").arg(i + 1);
        f.dataType = types[i];
        fields.append(f);
    }
    FieldDataPtr const data(
        new QueryBuilderFieldData(QueryTest::writeFieldFile(dir, QStringLiteral("saved.cfg"), fields)));

    // The value parameter is generic because the saved data is text in some items and a 64-bit
    // number in another.
    auto saved = [](int id, int comparator, auto value) {
        Quarn::XmlList item;
        item.set(QStringLiteral("field_id"), id, Quarn::XmlList::eSetCreate);
        item.set(QStringLiteral("comparator_id"), comparator, Quarn::XmlList::eSetCreate);
        item.set(QStringLiteral("data"), value, Quarn::XmlList::eSetCreate);
        return item;
    };
    Quarn::XmlList query;
    query.set(QStringLiteral("term"), saved(1, 5, QStringLiteral("ab")), Quarn::XmlList::eSetCreate);
    query.set(QStringLiteral("term"), saved(2, 3, QStringLiteral("2010-09-01T12:30:00")), Quarn::XmlList::eSetCreate);
    // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so a size read as a plain
    // unsigned int would come back changed.
    query.set(QStringLiteral("term"), saved(3, 4, 5000000000ull), Quarn::XmlList::eSetCreate);
    // The item is named "other" and is still expected among the terms: items are read whatever
    // their name.
    query.set(QStringLiteral("other"), saved(4, 1, QStringLiteral("17")), Quarn::XmlList::eSetCreate);
    query.set(QStringLiteral("term"), saved(5, 1, QStringLiteral("x")), Quarn::XmlList::eSetCreate);
    query.set(QStringLiteral("term"), saved(6, 2, QStringLiteral("3")), Quarn::XmlList::eSetCreate);
    // Skipped: no positive field id, comparator 0.
    query.set(QStringLiteral("term"), saved(0, 1, QStringLiteral("x")), Quarn::XmlList::eSetCreate);
    query.set(QStringLiteral("term"), saved(1, 0, QStringLiteral("x")), Quarn::XmlList::eSetCreate);

    ProbeWriter writer;
    writer.addQuery(data, query);
    QList<QueryTerm> const& terms = writer.rawAndTerms();
    // Eight items went in and the last two are skipped, which leaves six. The check has to stop
    // the test on failure, as the lines below index into the list.
    ASSERT_EQ(terms.size(), 6);
    EXPECT_EQ(ProbeWriter::show(terms[0]), QStringLiteral("F1:5:ab"));
    // The saved text names no time zone, so it is read as local time and compared with a local
    // QDateTime.
    EXPECT_EQ(terms[1].value.toDateTime(), QDateTime(QDate(2010, 9, 1), QTime(12, 30)));
    EXPECT_EQ(terms[2].value.typeId(), QMetaType::ULongLong);
    EXPECT_EQ(terms[2].value.toULongLong(), 5000000000ull);
    EXPECT_EQ(terms[3].value.typeId(), QMetaType::UInt);
    // The text "17" has become an unsigned number, because F4 is defined as a number field.
    EXPECT_EQ(terms[3].value.toUInt(), 17u);
    // The term of an unqueryable field is kept, but its value "x" is not taken over.
    EXPECT_FALSE(terms[4].value.isValid());
    EXPECT_EQ(ProbeWriter::show(terms[5]), QStringLiteral("F6:2:3"));
    EXPECT_EQ(terms[5].displayName, QStringLiteral("Field F6"));
    // Saved terms count as explicit ones. Marked as defaults, they would be dropped as soon as
    // another positive term on the same field was added.
    for (QueryTerm const& t : terms)
        EXPECT_FALSE(t.isDefault);
}

// Lists of strings and lists of variants both give one value for each element, and anything else
// gives a single value.
TEST(QueryWriter, TermValuesTellListsApart)
{
    EXPECT_EQ(QueryWriter::termValues(QStringList{QStringLiteral("a"), QStringLiteral("b")}).size(), 2);
    EXPECT_EQ(QueryWriter::termValues(QVariantList{1u, 2u, 3u}).size(), 3);
    // A comma inside a text does not separate values.
    EXPECT_EQ(QueryWriter::termValues(QStringLiteral("a,b")).size(), 1);
    // An invalid variant gives one invalid value, while the empty list further down gives none, so
    // a caller can tell "no value" from "no entries".
    QVariantList const invalid = QueryWriter::termValues(QVariant());
    ASSERT_EQ(invalid.size(), 1);
    EXPECT_FALSE(invalid.first().isValid());
    EXPECT_TRUE(QueryWriter::termValues(QVariantList()).isEmpty());
}
