/*
 * Presents notification criteria as a table of three fixed columns followed by one column per
 * displayable log field. data() answers the fixed columns itself and passes the rest to
 * fieldData(), which turns the stored text into readable wording according to the field's data
 * type. columnCount(), headerData() and fieldData() share the same offset of 3 between column and
 * field position and must change together. Rows are altered through addItems(), swapCriteria() and
 * removeCriteria(), which also notify the views.
 */
#include "ui/notificationcriteriamodel.h"

#include "ui/uipaths.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/trace.h"

#include <QDateTime>
#include <QLocale>

namespace {

// Both names are compared with a field's luceneName, not with its display name.
QString const LEVEL = QStringLiteral("Level");
QString const SEQUENCE_NUMBER = QStringLiteral("SequenceNumber");

// Joins comparator wording and value, so "is" and "5" give "is '5'".
QString quoted(QString const& wording, QString const& value)
{
    return wording + QStringLiteral(" '") + value + QLatin1Char('\'');
}

} // namespace

// The field data must not be null, since columnCount() uses it without a check.
NotificationCriteriaModel::NotificationCriteriaModel(LogFieldDataPtr const& fieldData)
    : mpoFieldData(fieldData),
      moLevel1Icon(imagesPath() + QStringLiteral("/LV_Background.png")),
      moLevel2Icon(imagesPath() + QStringLiteral("/LV_Information.png")),
      moLevel3Icon(imagesPath() + QStringLiteral("/LV_Warning.png")),
      moLevel4Icon(imagesPath() + QStringLiteral("/LV_Error.png"))
{
}

NotificationCriteriaModel::~NotificationCriteriaModel() = default;

int NotificationCriteriaModel::rowCount(QModelIndex const& parent) const
{
    // Cells have no children, or views would take the table for a tree.
    return parent.isValid() ? 0 : static_cast<int>(mtRows.size());
}

int NotificationCriteriaModel::columnCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : 3 + static_cast<int>(mpoFieldData->displayableFields().size());
}

QVariant NotificationCriteriaModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    // Rows are numbered from 1 for the reader, so row 0 is headed "1".
    if (orientation == Qt::Vertical)
        return QString::number(section + 1);
    switch (section) {
    case 0:
        return tr("Action");
    case 1:
        return tr("Ignore Futher Matches");
    case 2:
        return tr("Notification Methods");
    default:
        break;
    }
    QList<int> const& fields = mpoFieldData->displayableFields();
    // Column 3 is the first field, at position 0. The bounds are checked because a header can be
    // asked for any section.
    int const position = section - 3;
    if (position < 0 || position >= fields.size() || !mpoFieldData->hasField(fields.at(position)))
        return QVariant();
    return mpoFieldData->displayName(fields.at(position));
}

// A null entry in the list is traced and gives empty cells, so one bad row does not stop the
// others from being shown.
QVariant NotificationCriteriaModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() >= mtRows.size())
        return QVariant();
    NotificationCriteriaObjectPtr const& object = mtRows.at(index.row());
    if (!object) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "NULL log at row" << index.row());
        return QVariant();
    }
    switch (index.column()) {
    case 0:
    case 1: {
        bool const flag = index.column() == 0 ? object->mbNotify : object->mbIgnoreFurther;
        if (role == Qt::DisplayRole)
            return flag ? tr("Yes") : tr("No");
        // Gives the flag as a number, so that code can read it without depending on the translated
        // "Yes" and "No".
        if (role == FLAG_ROLE)
            return flag ? 1u : 0u;
        return QVariant();
    }
    case 2: {
        if (role != Qt::DisplayRole)
            return QVariant();
        // The handler names become one text, such as "A; B"; without handlers the cell is empty.
        QStringList names;
        for (auto const& handler : object->handlers())
            names.append(handler.first);
        return names.join(QStringLiteral("; "));
    }
    default:
        return fieldData(index.column(), *object, role);
    }
}

// Expects a column of 3 or more, which the switch in data() ensures for a valid index.
QVariant NotificationCriteriaModel::fieldData(int column, NotificationCriteriaObject const& object, int role) const
{
    QList<int> const& fields = mpoFieldData->displayableFields();
    int const position = column - 3;
    if (position >= fields.size() || !mpoFieldData->hasField(fields.at(position))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No field data for column" << column);
        return QVariant();
    }
    int const field = fields.at(position);
    // The local copy has to live as long as the reference to its value taken in the next
    // statement.
    NotificationCriterion const criterion = object.element(field);
    QString const& value = criterion.msValue;
    int const type = mpoFieldData->dataType(field);
    QString const name = mpoFieldData->fieldData(field).luceneName;
    // The level is the one field shown as an icon. Its text stays empty below, so the cell does
    // not show the same thing twice.
    bool const levelIcon = (type == eDataTypeValueList || type == eDataTypeOrderedValueList) && name == LEVEL;
    if (role == Qt::DecorationRole) {
        if (!levelIcon)
            return QVariant();
        // Text that is not a number converts to 0 and so gets the empty icon, as does a level
        // outside 1 to 4.
        switch (value.toInt()) {
        case 1:
            return moLevel1Icon;
        case 2:
            return moLevel2Icon;
        case 3:
            return moLevel3Icon;
        case 4:
            return moLevel4Icon;
        default:
            return moEmptyIcon;
        }
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    // Without a value the cell stays blank, rather than showing a comparator followed by empty
    // quotes.
    if (value.isEmpty())
        return QString();
    QString const wording = comparatorDisplayText(type, criterion.miComparator);
    switch (type) {
    case eDataTypeDate: {
        // The value holds seconds since the epoch and is converted to local time; the date follows
        // the system's short format.
        QDateTime const when = QDateTime::fromSecsSinceEpoch(value.toLongLong()).toLocalTime();
        return quoted(wording, QLocale::system().toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                                   when.time().toString(Qt::TextDate));
    }
    case eDataTypeMachine:
        // Keeps the part before the first '@', so "m1@site" is shown as "m1".
        return quoted(wording, value.section(QLatin1Char('@'), 0, 0));
    case eDataTypeUnqueryable:
        return QVariant();
    case eDataTypeSize:
        return Quarn::ConvertableDataSize::normalised(value.toULongLong());
    case eDataTypeNumber:
        // Sequence numbers are padded to nine digits, so "42" becomes "000000042"; longer ones are
        // left uncut.
        return quoted(wording, name == SEQUENCE_NUMBER ? value.rightJustified(9, QLatin1Char('0')) : value);
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        if (levelIcon)
            return QString();
        FieldDefinition const& definition = mpoFieldData->fieldData(field);
        // Translates the stored data into its display name. A value missing from the definition is
        // traced and leaves the cell blank.
        auto const found = definition.valueNameByData.constFind(value);
        if (found == definition.valueNameByData.constEnd()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Can't find enum" << name << "with value" << value);
            return QString();
        }
        return found.value();
    }
    case eDataTypeUndefined:
    case eDataTypeIgnored:
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Can't display data of type" << type << "and with name"
                                                      << name << "and with data" << value);
        return QString();
    default:
        return quoted(wording, value);
    }
}

// Appends the items in their given order. An empty list returns false before beginInsertRows(),
// which needs at least one row.
bool NotificationCriteriaModel::addItems(QList<NotificationCriteriaObjectPtr> const& items)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "adding items. count:" << static_cast<int>(items.size()));
    if (items.isEmpty())
        return false;
    int const first = rowCount();
    // The last row is inclusive: three items added to two rows occupy rows 2 to 4.
    int const last = first + static_cast<int>(items.size()) - 1;
    beginInsertRows(QModelIndex(), first, last);
    mtRows.append(items);
    endInsertRows();
    Q_EMIT dataChanged(index(first, 0), index(last, columnCount() - 1));
    return true;
}

// Exchanges two rows in place and ignores the call if either number is out of range. Views see
// changed data, not moved rows, so a selection stays at its row number and does not follow the
// criterion.
void NotificationCriteriaModel::swapCriteria(int a, int b)
{
    if (a < 0 || b < 0 || a >= mtRows.size() || b >= mtRows.size())
        return;
    mtRows.swapItemsAt(a, b);
    // The range must run from the upper to the lower row whatever the argument order. Swapping 4
    // and 1 announces rows 1 to 4, including the unchanged ones between.
    Q_EMIT dataChanged(index(qMin(a, b), 0), index(qMax(a, b), columnCount() - 1));
}

// An invalid row is ignored; later rows move up by one, so row numbers held by a caller have to be
// adjusted.
void NotificationCriteriaModel::removeCriteria(int row)
{
    if (row < 0 || row >= mtRows.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    mtRows.removeAt(row);
    endRemoveRows();
}
