#include "ui/logfielddata.h"

LogFieldData::LogFieldData(QString const& path) : QueryBuilderFieldData(path)
{
    for (auto it = moFieldData.constBegin(); it != moFieldData.constEnd(); ++it)
        mtFieldIdByName.insert(it->luceneName, it.key());
}

LogFieldData::~LogFieldData() {}

int LogFieldData::fieldId(QString const& name) const { return mtFieldIdByName.value(name, -1); }
