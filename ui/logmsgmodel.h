#ifndef QUARN_UI_LOGMSGMODEL_H
#define QUARN_UI_LOGMSGMODEL_H

#include "ui/logfielddata.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QSharedPointer>
#include <QString>

// One system-log record as a viewer received it: the value texts keyed by
// field id, exactly as the log keeper sent them. A missing field reads empty.
struct LogMsgObject {
    QHash<int, QString> mtValues;
};

typedef QSharedPointer<LogMsgObject> LogMsgObjectPtr;

// The table behind every log viewer: one row per record in the order the
// records were added (sorting is the viewer's proxy's), one column per
// displayable field of the shared field data. Texts, icons, row colours and
// sort keys are computed from the stored strings on each request. Only the
// "ErrorClear" cell is editable; an edit changes the shared record and is
// announced through changedErrorClearItem. Used on the GUI thread only.
class LogMsgModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The role under which data() gives each cell's sort key.
    static int const SORT_ROLE = Qt::UserRole + 100;

    explicit LogMsgModel(LogFieldDataPtr const& fieldData);
    ~LogMsgModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    bool setData(QModelIndex const& index, QVariant const& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool removeRows(int row, int count, QModelIndex const& parent = QModelIndex()) override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;

    bool appendLogs(QList<LogMsgObjectPtr> const& logs);
    bool prependLogs(QList<LogMsgObjectPtr> const& logs);
    void clearLogs();
    // Never null: an invalid index gives a new empty record.
    LogMsgObjectPtr logObject(QModelIndex const& index) const;
    // The record of a row, never null (as logObject).
    LogMsgObjectPtr logAt(int row) const;
    QString fieldValue(LogMsgObjectPtr const& log, QString const& name) const;
    // Writes the table of the given fields of every row, in model order, as
    // UTF-8 with CRLF line ends. The file appears only complete: false, and
    // nothing left behind, when anything could not be written.
    bool saveToFile(QString const& fileName, QList<int> const& fieldIds, bool alignFields) const;

    LogFieldDataPtr fieldData() const { return mpoFieldData; }
    // The field shown in a column; -1 for none.
    int columnField(int column) const;

Q_SIGNALS:
    void changedErrorClearItem(LogMsgObjectPtr poLog);

private:
    bool isHistorical(LogMsgObjectPtr const& log) const;
    bool isImmutable(LogMsgObjectPtr const& log) const;
    QString displayText(LogMsgObjectPtr const& log, int fieldId) const;
    QVariant decoration(LogMsgObjectPtr const& log, int fieldId) const;
    // The tip of a cell: the name of the level a Level cell shows as an
    // icon, the whole message of a Log cell; none for any other cell.
    QVariant toolTip(LogMsgObjectPtr const& log, int fieldId) const;
    QVariant background(LogMsgObjectPtr const& log) const;
    QVariant sortKey(LogMsgObjectPtr const& log, int fieldId) const;
    QString savedText(LogMsgObjectPtr const& log, int fieldId) const;

    QList<LogMsgObjectPtr> mtLogs;
    LogFieldDataPtr mpoFieldData;
    QIcon moBackgroundIcon;
    QIcon moInformationIcon;
    QIcon moWarningIcon;
    QIcon moErrorIcon;
    QIcon moUnknownIcon;
    QIcon moLockIcon;
    QIcon moUnlockIcon;
    QIcon moFileBadgeIcon;
};

#endif
