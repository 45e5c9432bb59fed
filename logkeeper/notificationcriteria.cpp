#include "logkeeper/notificationcriteria.h"

namespace {

QString const ANY = QStringLiteral("*");

// Text equality of the viewers' filters: letter case ignored, "*" for any value.
bool textTest(unsigned int comparator, QString const& field, QString const& value, bool& holds)
{
    switch (comparator) {
    case FieldData::eCompareEqual:
        holds = value == ANY || value.compare(field, Qt::CaseInsensitive) == 0;
        return true;
    case FieldData::eCompareNotEqual:
        holds = value != ANY && value.compare(field, Qt::CaseInsensitive) != 0;
        return true;
    case FieldData::eCompareStartsWith:
        holds = field.startsWith(value, Qt::CaseInsensitive);
        return true;
    default:
        return false;
    }
}

// Whole numbers are unsigned 32-bit decimals; text that is no number reads as 0.
unsigned int number(QString const& text)
{
    bool ok = false;
    unsigned int const value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

bool FieldData::holds(Quarn::Results::Result const& record, NodeGroups const& groups) const
{
    QString field;
    bool found = false;
    for (Quarn::Results::Field const& candidate : record) {
        if (candidate.name() == msFieldName) {
            field = candidate.value();
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    QString value = moValue.toString();
    bool holds = false;
    switch (muiDataType) {
    case eDataText:
        return textTest(muiComparator, field, value, holds) && holds;
    case eDataPath:
        value.replace(QLatin1Char('\\'), QLatin1Char('/'));
        return textTest(muiComparator, field, value, holds) && holds;
    case eDataNode:
        if (muiComparator == eCompareInGroup) {
            if (value == ANY && !groups.isEmpty())
                return true;
            return groups.contains(value, field);
        }
        return textTest(muiComparator, field, value, holds) && holds;
    case eDataNumber:
    case eDataUnsigned:
    case eDataCount: {
        unsigned int const left = number(field);
        unsigned int const right = number(value);
        switch (muiComparator) {
        case eCompareEqual:
            return left == right;
        case eCompareNotEqual:
            return left != right;
        case eCompareAtLeast:
            return left >= right;
        case eCompareAtMost:
            return left <= right;
        default:
            return false;
        }
    }
    case eDataWords:
        if (muiComparator == eCompareEqual)
            return field.contains(value, Qt::CaseInsensitive);
        if (muiComparator == eCompareNotEqual)
            return !field.contains(value, Qt::CaseInsensitive);
        return false;
    default:
        return false;
    }
}

bool NotificationCriteria::matches(Quarn::Results::Result const& record, NodeGroups const& groups) const
{
    for (boost::shared_ptr<FieldData> const& condition : mtCriteria) {
        if (!condition || !condition->holds(record, groups))
            return false;
    }
    return true;
}
