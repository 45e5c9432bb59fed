#ifndef QUARN_UI_LOGFIELDDATA_H
#define QUARN_UI_LOGFIELDDATA_H

#include "ui/querybuilderfielddata.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

// The field definitions of one log viewer or notification editor, with a
// lookup from a field's search-field name to its id: log records arrive keyed
// by name, columns and terms work with ids.
//
// The name index is built once, when the file is loaded, in ascending id
// order, so a name that two fields share finds the larger id; fields added or
// removed later do not change it. Names compare exactly.
class LogFieldData : public QueryBuilderFieldData {
public:
    explicit LogFieldData(QString const& path);
    ~LogFieldData() override;

    // The id of the field with that search-field name; -1 when none has it.
    int fieldId(QString const& name) const;

private:
    QHash<QString, int> mtFieldIdByName;
};

typedef QSharedPointer<LogFieldData> LogFieldDataPtr;

#endif
