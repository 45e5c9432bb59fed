// Field-definition files: loading, the id lists, value lists, the builder's
// comparator tables, and the name lookup of the log viewers' field data.
#include "ui/logfielddata.h"
#include "ui/querybuilderfielddata.h"

#include "ui/tests/querytesthelpers.h"

#include <gtest/gtest.h>

using QueryTest::Field;
using QueryTest::TraceCapture;
using QueryTest::writeFieldFile;

namespace {

// Sets just what the tests vary; the flags keep the defaults of QueryTest::Field, and a test
// overrides those it is about.
Field field(int id, QString const& name, int dataType = eDataTypeString)
{
    Field f;
    f.id = id;
    f.name = name;
    f.dataType = dataType;
    return f;
}

} // namespace

// The ids stand as 5, 2, 9 in the file, so a sorted list and one in file order cannot be confused:
// fieldIds() gives 2, 5, 9, while receivedFields() and fieldList() keep 5 before 2.
TEST(QueryBuilderFieldData, LoadsEveryItemOfTheDefinitionInFileOrder)
{
    QTemporaryDir dir;
    Field source = field(5, QStringLiteral("Source"), eDataTypeMachine);
    source.compulsory = true;
    Field level = field(2, QStringLiteral("Level"), eDataTypeNumber);
    level.searchable = false;
    level.displayable = false;
    level.received = true;
    // Neither displayable nor received, but still searchable: 9 appears in fieldIds() and
    // searchableFields() and stays out of fieldList() and returnFieldNames().
    Field hidden = field(9, QStringLiteral("TokenInfo"));
    hidden.displayable = false;
    hidden.received = false;
    QueryBuilderFieldData data(writeFieldFile(dir, QStringLiteral("fields.cfg"), {source, level, hidden}));

    EXPECT_EQ(data.fieldIds(), (QList<int>{2, 5, 9}));
    FieldDefinition const& definition = data.fieldData(5);
    EXPECT_EQ(definition.luceneName, QStringLiteral("Source"));
    EXPECT_EQ(definition.displayName, QStringLiteral("Field Source"));
    EXPECT_EQ(definition.dataType, eDataTypeMachine);
    EXPECT_EQ(definition.category, QStringLiteral("General"));
    // The builder's own table gives 1 for a machine field, so the 2 shows that the definition does
    // not take its comparator from that table.
    EXPECT_EQ(definition.defaultComparator, 2);
    EXPECT_TRUE(definition.isCompulsory);
    EXPECT_TRUE(definition.isSearchable);

    EXPECT_EQ(data.compulsoryFields(), QList<int>{5});
    EXPECT_EQ(data.searchableFields(), (QList<int>{5, 9}));
    EXPECT_EQ(data.unsearchableFields(), QList<int>{2});
    // Not displayable but received: received and shown, not displayable.
    EXPECT_EQ(data.displayableFields(), QList<int>{5});
    EXPECT_EQ(data.receivedFields(), (QList<int>{5, 2}));
    EXPECT_EQ(data.fieldList(), (QList<int>{5, 2}));
    // Return fields go by id, not by file order.
    EXPECT_EQ(data.returnFieldNames(), (QStringList{QStringLiteral("Level"), QStringLiteral("Source")}));
    EXPECT_EQ(data.dataType(2), eDataTypeNumber);
    EXPECT_EQ(data.displayName(9), QStringLiteral("Field TokenInfo"));
    // For an unknown id these two getters answer with the undefined type and an empty name and
    // enter nothing, as hasField() then confirms. fieldData() behaves differently: it enters an
    // empty definition under the id.
    EXPECT_EQ(data.dataType(42), eDataTypeUndefined);
    EXPECT_TRUE(data.displayName(42).isEmpty());
    EXPECT_FALSE(data.hasField(42));
}

TEST(QueryBuilderFieldData, ForeignItemsAreSkippedAndItemsOfAnotherTypeKeepTheDefault)
{
    QTemporaryDir dir;
    // A complete field definition, but stored as "MdsFields" instead of "MdsField". Item names are
    // compared whole, so it defines no field.
    Quarn::XmlList foreign;
    Quarn::XmlList lookalike = field(3, QStringLiteral("Source")).toList();
    foreign.set(QStringLiteral("MdsFields"), lookalike, Quarn::XmlList::eSetCreate);
    QueryBuilderFieldData only(writeFieldFile(dir, QStringLiteral("foreign.cfg"), {}, foreign));
    EXPECT_TRUE(only.fieldIds().isEmpty());
    EXPECT_TRUE(only.fieldList().isEmpty());

    // "DataType" as a string and "IsSearchable" as an int leave the defaults.
    Quarn::XmlList odd;
    odd.set(QStringLiteral("MdsFieldId"), 4, Quarn::XmlList::eSetCreate);
    odd.set(QStringLiteral("DataType"), QStringLiteral("7"), Quarn::XmlList::eSetCreate);
    odd.set(QStringLiteral("IsSearchable"), 1, Quarn::XmlList::eSetCreate);
    Quarn::XmlList extra;
    extra.set(QStringLiteral("MdsField"), odd, Quarn::XmlList::eSetCreate);
    QueryBuilderFieldData data(writeFieldFile(dir, QStringLiteral("odd.cfg"), {field(1, QStringLiteral("A"))}, extra));
    // The id has the right type, so field 4 is loaded in spite of its two mistyped items; those
    // alone fall back.
    EXPECT_EQ(data.fieldIds(), (QList<int>{1, 4}));
    // The text "7" is not converted to a number.
    EXPECT_EQ(data.dataType(4), eDataTypeUndefined);
    // A definition without a usable "IsSearchable" counts as not searchable, although the int
    // given was 1. Field 1 came through the helper and is searchable.
    EXPECT_EQ(data.unsearchableFields(), QList<int>{4});
}

TEST(QueryBuilderFieldData, MissingOrBrokenFileDefinesNoField)
{
    QTemporaryDir dir;
    QueryBuilderFieldData missing(dir.filePath(QStringLiteral("absent.cfg")));
    EXPECT_TRUE(missing.fieldIds().isEmpty());

    QFile broken(dir.filePath(QStringLiteral("broken.cfg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // Ends inside a start tag, so the text is not well-formed XML.
    broken.write("<quarnxmllist><item name=\"MdsField\"");
    // Closing flushes the bytes, which have to be on disk before the loader opens the file by its
    // name.
    broken.close();
    QueryBuilderFieldData data(broken.fileName());
    EXPECT_TRUE(data.fieldIds().isEmpty());
    EXPECT_TRUE(data.returnFieldNames().isEmpty());
}

TEST(QueryBuilderFieldData, RepeatedAndNonPositiveIdsAreTracedAndStillAdded)
{
    // Has to exist before the field data is constructed, because the checks counted below fail
    // during loading.
    TraceCapture trace;
    QTemporaryDir dir;
    Field second = field(3, QStringLiteral("Second"), eDataTypeNumber);
    QueryBuilderFieldData data(writeFieldFile(
        dir, QStringLiteral("repeat.cfg"), {field(3, QStringLiteral("First")), second, field(0, QStringLiteral("Zero"))}));
    // The counted text includes the opening quote mark, so "!moFieldData..." here and
    // "moFieldData..." further down are counted apart.
    EXPECT_EQ(trace.count(QStringLiteral("Error: `!moFieldData.contains(iId)' failed.")), 1);
    EXPECT_EQ(trace.count(QStringLiteral("Error: `iId > 0' failed.")), 1);
    // The second definition replaces the first; the id is listed again.
    EXPECT_EQ(data.fieldData(3).luceneName, QStringLiteral("Second"));
    // One definition is kept for an id, so 3 appears once here. The list below gets an entry per
    // item of the file and therefore holds 3 twice.
    EXPECT_EQ(data.fieldIds(), (QList<int>{0, 3}));
    EXPECT_EQ(data.fieldList(), (QList<int>{3, 3, 0}));

    // An unknown id: traced, and an empty definition is entered under it.
    EXPECT_EQ(data.fieldData(77).dataType, eDataTypeUndefined);
    EXPECT_EQ(trace.count(QStringLiteral("Error: `moFieldData.contains(iId)' failed.")), 1);
    EXPECT_TRUE(data.hasField(77));

    // Removing takes the first occurrence from each list.
    EXPECT_TRUE(data.removeField(3));
    // From 3, 3, 0 the first 3 is taken out. The definition goes with it, so the remaining 3 is an
    // id in the list without a definition behind it.
    EXPECT_EQ(data.fieldList(), (QList<int>{3, 0}));
    EXPECT_FALSE(data.hasField(3));
    // The lookup above entered a definition for 77 but did not add it to fieldList(); removing it
    // reports false.
    EXPECT_FALSE(data.removeField(77));
}

TEST(QueryBuilderFieldData, ValueListsKeepSeveralDataUnderOneName)
{
    TraceCapture trace;
    QTemporaryDir dir;
    Field level = field(4, QStringLiteral("Level"), eDataTypeOrderedValueList);
    level.values = {{QStringLiteral("Information"), QStringLiteral("1")},
                    {QStringLiteral("Warning"), QStringLiteral("2")},
                    {QStringLiteral("Warning"), QStringLiteral("3")},
                    {QStringLiteral("Error"), QStringLiteral("4")}};
    // Has a valid value in the file like the field above, but a data type that takes no value
    // list.
    Field number = field(6, QStringLiteral("Count"), eDataTypeNumber);
    number.values = {{QStringLiteral("One"), QStringLiteral("1")}};
    QueryBuilderFieldData data(writeFieldFile(dir, QStringLiteral("values.cfg"), {level, number}));

    FieldDefinition const& levels = data.fieldData(4);
    EXPECT_EQ(levels.valueNames, (QStringList{QStringLiteral("Information"), QStringLiteral("Warning"),
                                              QStringLiteral("Warning"), QStringLiteral("Error")}));
    // Both data come back for the one name. They are sorted first so that the test does not depend
    // on the order in which values() returns them.
    QStringList warning = levels.valueDataByName.values(QStringLiteral("Warning"));
    warning.sort();
    EXPECT_EQ(warning, (QStringList{QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(levels.valueNameByData.value(QStringLiteral("2")), QStringLiteral("Warning"));
    EXPECT_EQ(levels.valueNameByData.value(QStringLiteral("3")), QStringLiteral("Warning"));
    // The reverse lookup has an entry for each datum: four, although there are just three
    // different names.
    EXPECT_EQ(levels.valueNameByData.size(), 4);
    // Valid values of a number field are not read.
    EXPECT_TRUE(data.fieldData(6).valueNames.isEmpty());
    EXPECT_TRUE(data.fieldData(6).valueNameByData.isEmpty());
    // Looks for the ending that the failed checks in these tests share, so a repeated value name
    // must not trip one of them.
    EXPECT_EQ(trace.count(QStringLiteral("' failed.")), 0);
}

TEST(QueryBuilderFieldData, ValueNamesAndDataOutOfOrderAreTraced)
{
    TraceCapture trace;
    QTemporaryDir dir;
    // The reader expects a name followed by its data. Here "9" comes with no name waiting, which
    // fails the first check, and "B" comes while "A" still waits for its data, which fails the
    // second.
    Quarn::XmlList one;
    one.set(QStringLiteral("ValueData"), QStringLiteral("9"), Quarn::XmlList::eSetCreate);
    one.set(QStringLiteral("ValueName"), QStringLiteral("A"), Quarn::XmlList::eSetCreate);
    // With eSetCreate a second item of the same name is added beside the first, so both names
    // reach the reader.
    one.set(QStringLiteral("ValueName"), QStringLiteral("B"), Quarn::XmlList::eSetCreate);
    Quarn::XmlList valid;
    valid.set(QStringLiteral("Value"), one, Quarn::XmlList::eSetCreate);
    Quarn::XmlList definition = field(1, QStringLiteral("Kind"), eDataTypeValueList).toList();
    definition.set(QStringLiteral("ValidValues"), valid, Quarn::XmlList::eSetCreate);
    Quarn::XmlList extra;
    extra.set(QStringLiteral("MdsField"), definition, Quarn::XmlList::eSetCreate);
    QueryBuilderFieldData data(writeFieldFile(dir, QStringLiteral("order.cfg"), {}, extra));
    EXPECT_EQ(trace.count(QStringLiteral("Error: `!sValueName.isEmpty()' failed.")), 1);
    EXPECT_EQ(trace.count(QStringLiteral("Error: `sValueName.isEmpty()' failed.")), 1);
    // Both names are kept, in order, even though neither was paired with a datum.
    EXPECT_EQ(data.fieldData(1).valueNames, (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    // value() also gives an empty string for a key that is absent, so this says no more than that
    // "9" has no name.
    EXPECT_EQ(data.fieldData(1).valueNameByData.value(QStringLiteral("9")), QString());
}

TEST(QueryBuilderFieldData, ComparatorTablesAndTexts)
{
    QTemporaryDir dir;
    // The ids 1 to 4 are field ids and differ from the data types: the path field has id 1, but
    // its comparators are those in the table row for type 3.
    QueryBuilderFieldData data(writeFieldFile(dir, QStringLiteral("types.cfg"),
                                              {field(1, QStringLiteral("Path"), eDataTypePath),
                                               field(2, QStringLiteral("Date"), eDataTypeDate),
                                               field(3, QStringLiteral("Size"), eDataTypeSize),
                                               field(4, QStringLiteral("Machine"), eDataTypeMachine)}));
    EXPECT_EQ(data.comparators(1), (QList<int>{1, 2, 5}));
    EXPECT_EQ(data.defaultComparator(1), 5);
    EXPECT_EQ(data.comparators(2), (QList<int>{1, 2, 3, 4}));
    // Field 3 is the size field, so this is the default in the table row for type 6.
    EXPECT_EQ(data.defaultComparator(2), 3);
    EXPECT_EQ(data.defaultComparator(3), 4);
    EXPECT_EQ(data.comparators(4), (QList<int>{1, 2, 5, 6}));
    // An unknown field id gives an empty list.
    EXPECT_TRUE(data.comparators(99).isEmpty());
    EXPECT_EQ(data.comparatorText(3, 3), QStringLiteral("is bigger than"));
    EXPECT_EQ(data.comparatorText(4, 6), QStringLiteral("is in group"));

    struct Case {
        int dataType;
        QList<int> comparators;
        int defaultComparator;
    };
    // The rows are data type, comparators offered, default. Types without comparators have the
    // default 0, for which there is no text either; 12 lies beyond the last type that
    // allTypesFieldData() uses.
    Case const table[] = {{0, {}, 0},           {1, {1, 2, 5}, 1},    {2, {1, 2, 3, 4}, 3}, {3, {1, 2, 5}, 5},
                          {4, {1, 2, 5, 6}, 1}, {5, {}, 0},           {6, {1, 2, 3, 4}, 4}, {7, {1, 2, 3, 4}, 1},
                          {8, {1, 2}, 1},       {9, {1, 2}, 1},       {10, {1, 2, 3, 4}, 3}, {11, {}, 0},
                          {12, {}, 0}};
    for (Case const& c : table) {
        EXPECT_EQ(QueryBuilderFieldData::comparatorsOf(c.dataType), c.comparators) << c.dataType;
        EXPECT_EQ(QueryBuilderFieldData::defaultComparatorOf(c.dataType), c.defaultComparator) << c.dataType;
    }

    struct Text {
        int dataType;
        int comparator;
        char const* text;
    };
    // One comparator reads differently by type: 3 is "is after" for 2, "is bigger than" for 6, "is
    // at least" for 10 and "is more than" for 7. Texts exist even for pairs that the table above
    // does not offer, such as 6 for type 1 or 7 for type 5. The comparators 0, 8 and -1 give an
    // empty text.
    Text const texts[] = {{1, 1, "equals"},         {2, 1, "is"},
                          {9, 1, "contains"},       {8, 2, "is not"},
                          {9, 2, "does not contain"}, {7, 2, "does not equal"},
                          {2, 3, "is after"},       {6, 3, "is bigger than"},
                          {10, 3, "is at least"},   {7, 3, "is more than"},
                          {2, 4, "is before"},      {6, 4, "is smaller than"},
                          {10, 4, "is at most"},    {7, 4, "is less than"},
                          {4, 5, "is called"},      {3, 5, "starts with"},
                          {4, 6, "is in group"},    {1, 6, "belongs to"},
                          {5, 7, "is present"},     {1, 8, ""},
                          {1, 0, ""},               {4, -1, ""}};
    for (Text const& t : texts)
        EXPECT_EQ(comparatorDisplayText(t.dataType, t.comparator), QString::fromLatin1(t.text))
            << t.dataType << "/" << t.comparator;
}

TEST(LogFieldData, FieldIdFindsTheLargerIdOfARepeatedNameAndComparesExactly)
{
    QTemporaryDir dir;
    LogFieldData data(writeFieldFile(dir, QStringLiteral("logfields.cfg"),
                                     {field(8, QStringLiteral("Source")), field(3, QStringLiteral("Source")),
                                      field(5, QStringLiteral("Category"))}));
    EXPECT_EQ(data.fieldId(QStringLiteral("Source")), 8);
    // Differs from the stored name just in its first letter's case, and that is enough for the
    // lookup to fail.
    EXPECT_EQ(data.fieldId(QStringLiteral("source")), -1);
    EXPECT_EQ(data.fieldId(QStringLiteral("Category")), 5);
    // No field here has an empty name. The lookup does not refuse an empty one as such: further
    // down, a field with a blank name is found by it.
    EXPECT_EQ(data.fieldId(QString()), -1);

    // The index is built once: a later change of fields does not move it.
    data.removeField(5);
    // The id is still given although the field has been removed, so an answer from fieldId() does
    // not prove that the field exists.
    EXPECT_EQ(data.fieldId(QStringLiteral("Category")), 5);
    FieldDefinition late;
    late.luceneName = QStringLiteral("Late");
    data.addField(12, late);
    // Added after the first lookup had built the index, so the name is not found although the
    // field data now has field 12.
    EXPECT_EQ(data.fieldId(QStringLiteral("Late")), -1);

    LogFieldData blank(writeFieldFile(dir, QStringLiteral("blank.cfg"), {field(2, QString())}));
    EXPECT_EQ(blank.fieldId(QString()), 2);

    LogFieldData missing(dir.filePath(QStringLiteral("none.cfg")));
    // Without a file there are no names, and the answer is the same -1 as for an unknown name.
    EXPECT_EQ(missing.fieldId(QStringLiteral("Source")), -1);
}
