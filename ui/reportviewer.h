#ifndef QUARN_UI_REPORTVIEWER_H
#define QUARN_UI_REPORTVIEWER_H

#include "ui/logmsgviewer.h"

class QComboBox;
class QLabel;

// The viewer of the "Report Viewer" page: a report is a field definition
// file of the reports folder with a "ReportName"; choosing one loads it into
// the viewer (its path becomes the cookie) and runs its search. Until a
// report is loaded there is no model, and Search and Reset do nothing.
class ReportViewer : public LogMsgViewer {
    Q_OBJECT
public:
    ReportViewer(QString const& fieldConfig, QString const& notificationFieldConfig, int callerNumber,
                 QWidget* parent);
    ~ReportViewer() override;

    void initialise() override;
    QComboBox* selector() const { return mpoSelector; }

public Q_SLOTS:
    void loadConfigFile(int index);

private:
    QLabel* mpoLabel;
    QComboBox* mpoSelector;
};

#endif
