/*
 * Loads a search screen's field definitions from a typed list and answers questions about them by
 * field id. The constructor walks the list, builds one definition at a time, translates its texts,
 * reads its valid values where the type has them, and hands it to addField, which stores it and
 * files the id under its flags. Lookups then go by id, and the comparator methods go on from the
 * data type to fixed tables. The map and the id lists describe the same fields, so addField and
 * removeField change both.
 */
#include "ui/querybuilderfielddata.h"

#include "ui/uitrace.h"

#include <QCoreApplication>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const FIELD_ITEM = QStringLiteral("MdsField");
QString const KEY_ID = QStringLiteral("MdsFieldId");
QString const KEY_LUCENE_NAME = QStringLiteral("LuceneFieldName");
QString const KEY_DATA_TYPE = QStringLiteral("DataType");
QString const KEY_DISPLAY_NAME = QStringLiteral("DisplayName");
QString const KEY_SEARCHABLE = QStringLiteral("IsSearchable");
QString const KEY_DISPLAYABLE = QStringLiteral("IsDisplayable");
QString const KEY_RECEIVED = QStringLiteral("IsReceived");
QString const KEY_COMPULSORY = QStringLiteral("IsCompulsory");
QString const KEY_CATEGORY = QStringLiteral("Category");
QString const KEY_DEFAULT_VALUE = QStringLiteral("DefaultValue");
QString const KEY_DEFAULT_COMPARATOR = QStringLiteral("DefaultComparator");
QString const KEY_VALID_VALUES = QStringLiteral("ValidValues");
QString const KEY_VALUE_NAME = QStringLiteral("ValueName");
QString const KEY_VALUE_DATA = QStringLiteral("ValueData");

char const* const CONTEXT = "QueryBuilderFieldData";
// Texts of the file that carry no context of their own.
char const* const DEFAULT_CONTEXT = "QObject";

// The text itself is the lookup key, and Qt returns it unchanged when there is no translation. The
// temporary UTF-8 buffer lives until the call has returned.
QString translated(char const* context, QString const& text)
{
    return QCoreApplication::translate(context, text.toUtf8().constData());
}

// The item of that name inside a list item, when it holds a value of that type.
XmlListIterator typedItem(XmlListIterator const& list, QString const& name, XmlList::ValueTypeE type)
{
    // A missing item and one of another type both come back as a null iterator, so the read
    // helpers below leave their target at its default: an IsSearchable stored as a string counts
    // as false.
    XmlListIterator item = list.listIterator(name);
    if (item.isNull() || item.type() != type)
        return XmlListIterator();
    return item;
}

void readInt(XmlListIterator const& list, QString const& name, int& out)
{
    XmlListIterator const item = typedItem(list, name, XmlList::eTypeInt32);
    if (!item.isNull())
        out = item.getInt32();
}

void readString(XmlListIterator const& list, QString const& name, QString& out)
{
    XmlListIterator const item = typedItem(list, name, XmlList::eTypeString);
    if (!item.isNull())
        out = item.getString();
}

void readBool(XmlListIterator const& list, QString const& name, bool& out)
{
    XmlListIterator const item = typedItem(list, name, XmlList::eTypeBool);
    if (!item.isNull())
        out = item.getBool();
}

bool isValueList(int dataType) { return dataType == eDataTypeValueList || dataType == eDataTypeOrderedValueList; }

} // namespace

QueryBuilderFieldData::QueryBuilderFieldData(QString const& path) : Quarn::Config(path, QString())
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Loading config" << path);
    for (XmlListIterator it = first(); !it.isNull(); it.next()) {
        if (it.name() != FIELD_ITEM)
            continue;
        // Stays 0 when the file gives no integer id, which the check below tests for. 0 cannot be
        // a real id, because QueryTermWidget::fieldId() returns it when no field is chosen.
        int iId = 0;
        FieldDefinition definition;
        readInt(it, KEY_ID, iId);
        readString(it, KEY_LUCENE_NAME, definition.luceneName);
        readInt(it, KEY_DATA_TYPE, definition.dataType);
        readString(it, KEY_DISPLAY_NAME, definition.displayName);
        readBool(it, KEY_SEARCHABLE, definition.isSearchable);
        readBool(it, KEY_DISPLAYABLE, definition.isDisplayable);
        readBool(it, KEY_RECEIVED, definition.isReceived);
        readBool(it, KEY_COMPULSORY, definition.isCompulsory);
        readString(it, KEY_CATEGORY, definition.category);
        readString(it, KEY_DEFAULT_VALUE, definition.defaultValue);
        readInt(it, KEY_DEFAULT_COMPARATOR, definition.defaultComparator);
        QUARN_UI_CHECK(iId > 0, "iId > 0");

        definition.displayName = translated(CONTEXT, definition.displayName);
        definition.category = translated(CONTEXT, definition.category);
        definition.defaultValue = translated(DEFAULT_CONTEXT, definition.defaultValue);

        // Has to come before addField, which stores a copy: values read afterwards would not reach
        // the map.
        if (isValueList(definition.dataType))
            readValidValues(it, definition);
        // Called from a constructor, so this class's own version runs even when a subclass
        // overrides addField.
        addField(iId, definition);
    }
}

QueryBuilderFieldData::~QueryBuilderFieldData() {}

// Within an entry the name must come before its data, since data are filed under the name read
// last. Two entries that both name "Office", with data "doc" and "xls", put "Office" twice in
// valueNames, map each datum back to "Office" and keep both data under the one name.
void QueryBuilderFieldData::readValidValues(XmlListIterator const& field, FieldDefinition& definition) const
{
    XmlListIterator const values = typedItem(field, KEY_VALID_VALUES, XmlList::eTypeList);
    if (values.isNull())
        return;
    for (XmlListIterator value = values.listIterator(); !value.isNull(); value.next()) {
        QString sValueName;
        for (XmlListIterator part = value.listIterator(); !part.isNull(); part.next()) {
            if (part.name() == KEY_VALUE_NAME) {
                QUARN_UI_CHECK(sValueName.isEmpty(), "sValueName.isEmpty()");
                sValueName = translated(DEFAULT_CONTEXT, part.getString());
                definition.valueNames.append(sValueName);
            } else if (part.name() == KEY_VALUE_DATA) {
                QUARN_UI_CHECK(!sValueName.isEmpty(), "!sValueName.isEmpty()");
                QString const data = part.getString();
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding enum value" << sValueName);
                // A datum met again takes the later name here, while the multi-hash on the next
                // line keeps both pairs.
                definition.valueNameByData.insert(data, sValueName);
                definition.valueDataByName.insert(sValueName, data);
            }
        }
    }
}

void QueryBuilderFieldData::addField(int iId, FieldDefinition const& definition)
{
    QTRACE_IN(Quarn::eTraceApplication, << "QueryBuilderFieldData::addField");
    QUARN_UI_CHECK(!moFieldData.contains(iId), "!moFieldData.contains(iId)");
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Adding search field" << definition.displayName << "(" << Quarn::pack << definition.luceneName
           << Quarn::pack << ")");
    moFieldData.insert(iId, definition);
    // Searchable and unsearchable split the fields between them; the other flags are independent,
    // so one id may stand in several lists.
    if (definition.isSearchable)
        mtSearchableFields.append(iId);
    else
        mtUnsearchableFields.append(iId);
    if (definition.isDisplayable)
        mtDisplayableFields.append(iId);
    if (definition.isReceived)
        mtReceivedFields.append(iId);
    if (definition.isCompulsory)
        mtCompulsoryFields.append(iId);
    // The union of displayable and received: a field with both flags is entered once, which
    // appending in the two branches above would not give.
    if (definition.isDisplayable || definition.isReceived)
        mtShownFields.append(iId);
    QTRACE_OUT(Quarn::eTraceApplication, << "QueryBuilderFieldData::addField");
}

bool QueryBuilderFieldData::removeField(int iId)
{
    // Read before the lists change, or the answer would no longer show whether the field had been
    // listed.
    bool const wasShown = mtShownFields.contains(iId);
    moFieldData.remove(iId);
    mtCompulsoryFields.removeOne(iId);
    mtDisplayableFields.removeOne(iId);
    mtShownFields.removeOne(iId);
    mtReceivedFields.removeOne(iId);
    mtSearchableFields.removeOne(iId);
    mtUnsearchableFields.removeOne(iId);
    return wasShown;
}

// Gives a writable reference into the map. A flag changed through it does not move the id between
// the lists, which addField filled from the flags it was given.
FieldDefinition& QueryBuilderFieldData::fieldData(int iId)
{
    QUARN_UI_CHECK(moFieldData.contains(iId), "moFieldData.contains(iId)");
    return moFieldData[iId];
}

int QueryBuilderFieldData::dataType(int iId) const
{
    auto const it = moFieldData.constFind(iId);
    return it == moFieldData.constEnd() ? eDataTypeUndefined : it->dataType;
}

QString QueryBuilderFieldData::displayName(int iId) const
{
    auto const it = moFieldData.constFind(iId);
    return it == moFieldData.constEnd() ? QString() : it->displayName;
}

QStringList QueryBuilderFieldData::returnFieldNames() const
{
    QStringList names;
    for (auto it = moFieldData.constBegin(); it != moFieldData.constEnd(); ++it) {
        if (it->isReceived)
            names.append(it->luceneName);
    }
    return names;
}

QList<int> QueryBuilderFieldData::comparators(int iId) const
{
    if (!moFieldData.contains(iId))
        return {};
    return comparatorsOf(dataType(iId));
}

// The data type alone decides. An unknown id counts as undefined and gives 0, a code that
// comparatorsOf() offers for no type.
int QueryBuilderFieldData::defaultComparator(int iId) const { return defaultComparatorOf(dataType(iId)); }

QString QueryBuilderFieldData::comparatorText(int iId, int comparator) const
{
    return comparatorDisplayText(dataType(iId), comparator);
}

// Codes stand in the order in which the row's combo box lists them. For a machine, {1, 2, 5, 6}
// reads "is", "is not", "is called", "is in group" in comparatorDisplayText.
QList<int> QueryBuilderFieldData::comparatorsOf(int dataType)
{
    switch (dataType) {
    case eDataTypeString:
    case eDataTypePath:
        return {1, 2, 5};
    case eDataTypeMachine:
        return {1, 2, 5, 6};
    case eDataTypeDate:
    case eDataTypeSize:
    case eDataTypeNumber:
    case eDataTypeOrderedValueList:
        return {1, 2, 3, 4};
    case eDataTypeValueList:
    case eDataTypeText:
        return {1, 2};
    default:
        return {};
    }
}

// Each default must also be in the type's comparatorsOf() list, or a new row starts with no
// comparator selected. A date starts at 3, "is after"; a size at 4, "is smaller than"; a path at
// 5, "starts with".
int QueryBuilderFieldData::defaultComparatorOf(int dataType)
{
    switch (dataType) {
    case eDataTypeString:
    case eDataTypeMachine:
    case eDataTypeNumber:
    case eDataTypeValueList:
    case eDataTypeText:
        return 1;
    case eDataTypeDate:
    case eDataTypeOrderedValueList:
        return 3;
    case eDataTypeSize:
        return 4;
    case eDataTypePath:
        return 5;
    default:
        return 0;
    }
}

// The same code reads differently by type: 1 is "is" for a machine, "contains" for a text and
// "equals" for a number.
QString comparatorDisplayText(int dataType, int comparator)
{
    bool const named = dataType == eDataTypeDate || dataType == eDataTypeMachine || dataType == eDataTypeValueList ||
                       dataType == eDataTypeOrderedValueList;
    char const* text = nullptr;
    switch (comparator) {
    case 1:
        text = named ? "is" : dataType == eDataTypeText ? "contains" : "equals";
        break;
    case 2:
        text = named ? "is not" : dataType == eDataTypeText ? "does not contain" : "does not equal";
        break;
    case 3:
        text = dataType == eDataTypeDate                ? "is after"
               : dataType == eDataTypeSize              ? "is bigger than"
               : dataType == eDataTypeOrderedValueList ? "is at least"
                                                        : "is more than";
        break;
    case 4:
        text = dataType == eDataTypeDate                ? "is before"
               : dataType == eDataTypeSize              ? "is smaller than"
               : dataType == eDataTypeOrderedValueList ? "is at most"
                                                        : "is less than";
        break;
    case 5:
        text = dataType == eDataTypeMachine ? "is called" : "starts with";
        break;
    case 6:
        text = dataType == eDataTypeMachine ? "is in group" : "belongs to";
        break;
    case 7:
        text = "is present";
        break;
    default:
        return QString();
    }
    // The English phrase is the translation key, so rewording one above detaches it from its
    // translations.
    return QCoreApplication::translate(CONTEXT, text);
}
