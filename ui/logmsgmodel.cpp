#include "ui/logmsgmodel.h"

#include "ui/guisettings.h"
#include "ui/uipaths.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/logmessagetext.h"
#include "baselibrary/trace.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTimeZone>

namespace {

QString const SEQUENCE_NUMBER = QStringLiteral("SequenceNumber");
QString const LEVEL = QStringLiteral("Level");
QString const ERROR_CLEAR = QStringLiteral("ErrorClear");
QString const HISTORICAL = QStringLiteral("Historical");
QString const IMMUTABLE = QStringLiteral("Immutable");
QString const LOG = QStringLiteral("Log");
QString const CONTEXT_FILE_LIST = QStringLiteral("ContextFileList");

QString paddedSequence(QString const& value)
{
    return value.rightJustified(9, QLatin1Char('0'));
}

QString machineText(QString const& value)
{
    qsizetype const at = value.indexOf(QLatin1Char('@'));
    return at < 0 ? value : value.left(at);
}

QDateTime localTime(QString const& value)
{
    return QDateTime::fromSecsSinceEpoch(value.toLongLong(), Qt::UTC).toLocalTime();
}

// Writes the whole text to the device; false at the first short write.
bool writeAll(QIODevice& device, QByteArray const& bytes)
{
    return device.write(bytes) == bytes.size();
}

} // namespace

LogMsgModel::LogMsgModel(LogFieldDataPtr const& fieldData)
    : QAbstractTableModel(nullptr), mpoFieldData(fieldData)
{
    QString const images = imagesPath();
    moBackgroundIcon = QIcon(images + QStringLiteral("/LV_Background.png"));
    moInformationIcon = QIcon(images + QStringLiteral("/LV_Information.png"));
    moWarningIcon = QIcon(images + QStringLiteral("/LV_Warning.png"));
    moErrorIcon = QIcon(images + QStringLiteral("/LV_Error.png"));
    moUnknownIcon = QIcon(images + QStringLiteral("/LV_Unknown.png"));
    moLockIcon = QIcon(images + QStringLiteral("/LV_loglock.png"));
    moUnlockIcon = QIcon(images + QStringLiteral("/LV_logunlock.png"));
    moFileBadgeIcon = QIcon(images + QStringLiteral("/LV_filebadge.png"));
}

LogMsgModel::~LogMsgModel() = default;

int LogMsgModel::rowCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(mtLogs.size());
}

int LogMsgModel::columnCount(QModelIndex const& parent) const
{
    if (parent.isValid() || !mpoFieldData)
        return 0;
    return static_cast<int>(mpoFieldData->displayableFields().size());
}

int LogMsgModel::columnField(int column) const
{
    if (!mpoFieldData || column < 0 || column >= mpoFieldData->displayableFields().size())
        return -1;
    return mpoFieldData->displayableFields().at(column);
}

QString LogMsgModel::fieldValue(LogMsgObjectPtr const& log, QString const& name) const
{
    if (!log || !mpoFieldData)
        return QString();
    int const id = mpoFieldData->fieldId(name);
    return id < 0 ? QString() : log->mtValues.value(id);
}

bool LogMsgModel::isHistorical(LogMsgObjectPtr const& log) const
{
    return fieldValue(log, HISTORICAL).contains(QLatin1Char('1'));
}

bool LogMsgModel::isImmutable(LogMsgObjectPtr const& log) const
{
    return fieldValue(log, IMMUTABLE).contains(QLatin1Char('1'));
}

QVariant LogMsgModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() >= mtLogs.size())
        return QVariant();
    LogMsgObjectPtr const& log = mtLogs.at(index.row());
    if (!log) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "NULL log at row" << index.row());
        return QVariant();
    }
    int const id = columnField(index.column());
    if (id < 0 || !mpoFieldData->hasField(id)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No field data for column" << index.column());
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return displayText(log, id);
    case Qt::DecorationRole:
        return decoration(log, id);
    case Qt::ToolTipRole:
        return toolTip(log, id);
    case Qt::BackgroundRole:
        return background(log);
    case SORT_ROLE:
        return sortKey(log, id);
    default:
        return QVariant();
    }
}

QString LogMsgModel::displayText(LogMsgObjectPtr const& log, int fieldId) const
{
    FieldDefinition& field = mpoFieldData->fieldData(fieldId);
    QString const value = log->mtValues.value(fieldId);
    switch (field.dataType) {
    case eDataTypeString:
    case eDataTypePath:
        return value;
    case eDataTypeText:
        // The file badge stands for the attachments.
        return field.luceneName == LOG ? Quarn::LogMessageText::shown(value) : value;
    case eDataTypeDate: {
        QDateTime const time = localTime(value);
        return QLocale::system().toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
               time.time().toString(QStringLiteral("HH:mm:ss"));
    }
    case eDataTypeMachine:
        return machineText(value);
    case eDataTypeUnqueryable:
        return QString();
    case eDataTypeSize:
        return Quarn::ConvertableDataSize::normalised(value.toULongLong());
    case eDataTypeNumber:
        return field.luceneName == SEQUENCE_NUMBER ? paddedSequence(value) : value;
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        if (field.luceneName == LEVEL)
            return QString();
        auto const found = field.valueNameByData.constFind(value);
        if (found == field.valueNameByData.constEnd()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Can't find enum" << field.luceneName << "with value" << value);
            return QString();
        }
        return found.value();
    }
    default:
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Can't display data of type" << field.dataType << "and with name" << field.displayName
               << "and with data" << value);
        return QString();
    }
}

QVariant LogMsgModel::toolTip(LogMsgObjectPtr const& log, int fieldId) const
{
    FieldDefinition& field = mpoFieldData->fieldData(fieldId);
    // A message wider than its column is shown whole in the tip.
    if (field.luceneName == LOG && field.dataType == eDataTypeText) {
        QString const text = displayText(log, fieldId);
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    if (field.luceneName != LEVEL)
        return QVariant();
    // The cell shows the level's icon alone: the tip names it.
    auto const found = field.valueNameByData.constFind(log->mtValues.value(fieldId));
    return found == field.valueNameByData.constEnd() ? QVariant() : QVariant(found.value());
}

QVariant LogMsgModel::decoration(LogMsgObjectPtr const& log, int fieldId) const
{
    FieldDefinition& field = mpoFieldData->fieldData(fieldId);
    if (field.dataType == eDataTypeNumber && field.luceneName == SEQUENCE_NUMBER)
        return isImmutable(log) ? moLockIcon : moUnlockIcon;
    if ((field.dataType == eDataTypeValueList || field.dataType == eDataTypeOrderedValueList) &&
        field.luceneName == LEVEL) {
        bool ok = false;
        int const level = log->mtValues.value(fieldId).toInt(&ok);
        switch (ok ? level : 0) {
        case 1: return moBackgroundIcon;
        case 2: return moInformationIcon;
        case 3: return moWarningIcon;
        case 4: return moErrorIcon;
        default: return moUnknownIcon;
        }
    }
    if (field.dataType == eDataTypeText && field.luceneName == LOG && GuiSettings::isMaster() &&
        !fieldValue(log, CONTEXT_FILE_LIST).isEmpty())
        return moFileBadgeIcon;
    return QVariant();
}

QVariant LogMsgModel::background(LogMsgObjectPtr const& log) const
{
    QVariant colour;
    if (fieldValue(log, LEVEL).toInt() == 4)
        colour = fieldValue(log, ERROR_CLEAR).isEmpty() ? QColor(255, 220, 220) : QColor(220, 255, 220);
    if (isHistorical(log))
        colour = QColor(200, 130, 60);
    return colour;
}

QVariant LogMsgModel::sortKey(LogMsgObjectPtr const& log, int fieldId) const
{
    int const type = mpoFieldData->dataType(fieldId);
    QString const value = log->mtValues.value(fieldId);
    switch (type) {
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeMachine:
    case eDataTypeText:
        return value;
    case eDataTypeDate:
    case eDataTypeNumber:
    case eDataTypeValueList:
    case eDataTypeOrderedValueList:
        return value.toUInt();
    case eDataTypeSize:
        return value.toULongLong();
    case eDataTypeUnqueryable:
        return QVariant();
    default:
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogModel: can't sort, don't know type");
        return QVariant();
    }
}

bool LogMsgModel::setData(QModelIndex const& index, QVariant const& value, int role)
{
    if (role != Qt::EditRole || !index.isValid() || index.row() >= mtLogs.size())
        return false;
    int const id = columnField(index.column());
    if (id < 0 || mpoFieldData->fieldData(id).luceneName != ERROR_CLEAR)
        return false;
    LogMsgObjectPtr const& log = mtLogs.at(index.row());
    if (!log)
        return false;
    log->mtValues.insert(id, value.toString());
    Q_EMIT dataChanged(index, index);
    Q_EMIT changedErrorClearItem(log);
    return true;
}

QVariant LogMsgModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    int const id = columnField(section);
    if (id < 0 || !mpoFieldData->hasField(id))
        return QVariant();
    return mpoFieldData->displayName(id);
}

bool LogMsgModel::removeRows(int row, int count, QModelIndex const& parent)
{
    if (parent.isValid() || row < 0 || count <= 0 || row + count - 1 >= mtLogs.size())
        return false;
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    mtLogs.remove(row, count);
    endRemoveRows();
    return true;
}

Qt::ItemFlags LogMsgModel::flags(QModelIndex const& index) const
{
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.isValid()) {
        int const id = columnField(index.column());
        if (id >= 0 && mpoFieldData->hasField(id) && mpoFieldData->fieldData(id).luceneName == ERROR_CLEAR)
            result |= Qt::ItemIsEditable;
    }
    return result;
}

bool LogMsgModel::appendLogs(QList<LogMsgObjectPtr> const& logs)
{
    if (logs.isEmpty())
        return false;
    int const first = static_cast<int>(mtLogs.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(logs.size()) - 1);
    mtLogs.append(logs);
    endInsertRows();
    Q_EMIT dataChanged(index(first, 0), index(rowCount() - 1, qMax(0, columnCount() - 1)));
    return true;
}

bool LogMsgModel::prependLogs(QList<LogMsgObjectPtr> const& logs)
{
    if (logs.isEmpty())
        return false;
    beginInsertRows(QModelIndex(), 0, static_cast<int>(logs.size()) - 1);
    for (LogMsgObjectPtr const& log : logs)
        mtLogs.prepend(log);
    endInsertRows();
    return true;
}

void LogMsgModel::clearLogs()
{
    beginResetModel();
    mtLogs.clear();
    endResetModel();
}

LogMsgObjectPtr LogMsgModel::logObject(QModelIndex const& index) const
{
    if (!index.isValid() || index.row() >= mtLogs.size() || !mtLogs.at(index.row()))
        return LogMsgObjectPtr::create();
    return mtLogs.at(index.row());
}

LogMsgObjectPtr LogMsgModel::logAt(int row) const
{
    if (row < 0 || row >= mtLogs.size() || !mtLogs.at(row))
        return LogMsgObjectPtr::create();
    return mtLogs.at(row);
}

QString LogMsgModel::savedText(LogMsgObjectPtr const& log, int fieldId) const
{
    if (!mpoFieldData->hasField(fieldId))
        return QString();
    FieldDefinition& field = mpoFieldData->fieldData(fieldId);
    QString const value = log->mtValues.value(fieldId);
    switch (field.dataType) {
    case eDataTypeDate:
        return QLocale::system().toString(localTime(value), QLocale::ShortFormat);
    case eDataTypeMachine:
        return machineText(value);
    case eDataTypeNumber:
        if (field.luceneName == SEQUENCE_NUMBER)
            return paddedSequence(value) + (isHistorical(log) ? QStringLiteral("C") : QString());
        return value;
    case eDataTypeValueList:
    case eDataTypeOrderedValueList:
        return field.valueNameByData.value(QString::number(value.toUInt()));
    default:
        return value;
    }
}

bool LogMsgModel::saveToFile(QString const& fileName, QList<int> const& fieldIds, bool alignFields) const
{
    // A device or pipe is written in place (it cannot be replaced by a
    // rename); anything else appears only once every byte and the close
    // have succeeded.
    QFileInfo const target(fileName);
    bool const inPlace = target.exists() && !target.isFile();
    QSaveFile saved(fileName);
    QFile direct(fileName);
    QIODevice& out = inPlace ? static_cast<QIODevice&>(direct) : static_cast<QIODevice&>(saved);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: cannot open file for writing");
        return false;
    }
    QString const separator = alignFields ? QStringLiteral(" |") : QStringLiteral("  ");
    QString const lineEnd = QStringLiteral("\r\n");
    QList<int> widths(fieldIds.size(), 0);
    QStringList headers;
    for (int id : fieldIds)
        headers << (mpoFieldData && mpoFieldData->hasField(id) ? mpoFieldData->displayName(id) : QString());
    if (alignFields) {
        for (qsizetype i = 0; i < fieldIds.size(); ++i) {
            widths[i] = static_cast<int>(headers.at(i).size());
            for (LogMsgObjectPtr const& log : mtLogs)
                widths[i] = qMax(widths[i], static_cast<int>(savedText(log, fieldIds.at(i)).size()));
        }
    }
    bool ok = true;
    QString line;
    int ruleLength = 0;
    for (qsizetype i = 0; i < fieldIds.size(); ++i) {
        line += headers.at(i).leftJustified(widths.at(i)) + separator;
        ruleLength += (alignFields ? widths.at(i) : static_cast<int>(headers.at(i).size())) + 2;
    }
    ok = ok && writeAll(out, (line + lineEnd).toUtf8());
    ok = ok && writeAll(out, (QString(ruleLength, QLatin1Char('-')) + lineEnd).toUtf8());
    for (LogMsgObjectPtr const& log : mtLogs) {
        if (!ok)
            break;
        line.clear();
        for (qsizetype i = 0; i < fieldIds.size(); ++i)
            line += savedText(log, fieldIds.at(i)).leftJustified(widths.at(i)) + separator;
        ok = writeAll(out, (line + lineEnd).toUtf8());
    }
    if (inPlace) {
        ok = direct.flush() && ok;
        direct.close();
        ok = ok && direct.error() == QFileDevice::NoError;
    } else if (!ok) {
        saved.cancelWriting();
        saved.commit();
    } else {
        ok = saved.commit();
    }
    if (!ok)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: cannot write file" << fileName);
    return ok;
}
