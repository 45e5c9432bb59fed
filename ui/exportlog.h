#ifndef QUARN_UI_EXPORTLOG_H
#define QUARN_UI_EXPORTLOG_H

#include "ui/logfielddata.h"

#include <QDialog>
#include <QList>
#include <QString>

class QCheckBox;
class QGroupBox;
class QPushButton;

// The export dialog of a log viewer: one ticked check box per displayable
// field (named by the field's search name), "Align fields" and the file.
// Only Export with a chosen file writes the caller's result places.
class ExportLog : public QDialog {
    Q_OBJECT
public:
    ExportLog(LogFieldDataPtr const& fieldData, QList<int>* fields, QString* fileName, bool* align, QWidget* parent);
    ~ExportLog() override;

    QGroupBox* fieldsBox() const { return mpoFieldsBox; }
    QCheckBox* alignBox() const { return mpoAlign; }
    QPushButton* exportButton() const { return mpoExport; }
    QPushButton* closeButton() const { return mpoClose; }
    // For tests: the file the save-file dialog would give; an empty text
    // stands for no choice. Without it the dialog asks.
    static void setChosenFile(QString const* fileName);

public Q_SLOTS:
    void exportClicked();

private:
    QGroupBox* mpoFieldsBox;
    QPushButton* mpoExport;
    QPushButton* mpoClose;
    QCheckBox* mpoAlign;
    LogFieldDataPtr mpoFieldData;
    QList<int>* mpoFields;
    QString* mpsFileName;
    bool* mpbAlign;
};

#endif
