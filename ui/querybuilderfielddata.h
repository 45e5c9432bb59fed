#ifndef QUARN_UI_QUERYBUILDERFIELDDATA_H
#define QUARN_UI_QUERYBUILDERFIELDDATA_H

#include "baselibrary/config.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

// The data type of a searchable field: which comparators the query builder
// offers for it and what kind of value its terms carry.
enum QueryDataTypeE {
    eDataTypeUndefined = 0,
    eDataTypeString = 1,
    eDataTypeDate = 2,
    eDataTypePath = 3,
    eDataTypeMachine = 4,
    eDataTypeUnqueryable = 5,
    eDataTypeSize = 6,
    eDataTypeNumber = 7,
    eDataTypeValueList = 8,
    eDataTypeText = 9,
    eDataTypeOrderedValueList = 10,
    eDataTypeIgnored = 11
};

// One field of a search screen as its field-definition file describes it. A
// default-constructed definition is all empty, false and 0.
struct FieldDefinition {
    QString luceneName;
    QString displayName;
    bool isSearchable = false;
    bool isReceived = false;
    bool isDisplayable = false;
    bool isCompulsory = false;
    int dataType = eDataTypeUndefined;
    QString category;
    int defaultComparator = 0;
    QString defaultValue;
    // Value lists: one name per stored datum; a name may stand for several data.
    QHash<QString, QString> valueNameByData;
    QMultiHash<QString, QString> valueDataByName;
    // The value names in file order, once per occurrence.
    QStringList valueNames;
};

// The field definitions of one search screen, loaded from a field-definition
// file (a typed list whose "MdsField" items are the fields), and the fixed
// tables of the query builder: the comparators each data type offers, the one
// preselected, and their texts.
//
// Each id list keeps the order in which fields were added (the file order); a
// repeated id replaces the definition but is listed again. fieldData() of an
// unknown id enters an empty definition under it. One thread uses an object;
// screens share it through FieldDataPtr.
class QueryBuilderFieldData : public Quarn::Config {
public:
    explicit QueryBuilderFieldData(QString const& path);
    virtual ~QueryBuilderFieldData();

    virtual void addField(int iId, FieldDefinition const& definition);
    // Whether the id was among the shown fields.
    virtual bool removeField(int iId);

    QList<int> const& compulsoryFields() const { return mtCompulsoryFields; }
    QList<int> const& displayableFields() const { return mtDisplayableFields; }
    QList<int> const& fieldList() const { return mtShownFields; }
    QList<int> const& receivedFields() const { return mtReceivedFields; }
    QList<int> const& searchableFields() const { return mtSearchableFields; }
    QList<int> const& unsearchableFields() const { return mtUnsearchableFields; }

    bool hasField(int iId) const { return moFieldData.contains(iId); }
    FieldDefinition& fieldData(int iId);
    int dataType(int iId) const;
    QString displayName(int iId) const;
    // The search-field names of the received fields, by ascending id.
    QStringList returnFieldNames() const;
    QList<int> fieldIds() const { return moFieldData.keys(); }

    QList<int> comparators(int iId) const;
    int defaultComparator(int iId) const;
    QString comparatorText(int iId, int comparator) const;

    // The builder's tables by data type.
    static QList<int> comparatorsOf(int dataType);
    static int defaultComparatorOf(int dataType);

protected:
    QMap<int, FieldDefinition> moFieldData;
    QList<int> mtCompulsoryFields;
    QList<int> mtDisplayableFields;
    QList<int> mtShownFields;
    QList<int> mtReceivedFields;
    QList<int> mtSearchableFields;
    QList<int> mtUnsearchableFields;

private:
    void readValidValues(Quarn::XmlListIterator const& field, FieldDefinition& definition) const;
};

typedef QSharedPointer<QueryBuilderFieldData> FieldDataPtr;

// The text that shows a comparator for a field of the given data type; empty
// for a comparator that has none.
QString comparatorDisplayText(int dataType, int comparator);

#endif
