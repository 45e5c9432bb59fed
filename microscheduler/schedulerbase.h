#ifndef MICROSCHEDULER_SCHEDULERBASE_H
#define MICROSCHEDULER_SCHEDULERBASE_H

#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;

// The editor of bandwidth schedules: the default bandwidth, the windows as
// rows of text, and the controls that compose a new row. It writes the
// bandwidth schedule file from the rows' text and reads one back into rows.
// Subclasses only place the widgets (setInitialLayout); the widgets belong to
// this object and live as long as it does. Used on the GUI thread only.
class SchedulerBase : public QWidget {
    Q_OBJECT
public:
    explicit SchedulerBase(QWidget* parent = nullptr);
    ~SchedulerBase() override;

    virtual void setInitialLayout() = 0;

    static QString getShortDayName(unsigned int day);

public Q_SLOTS:
    void addSchedule();
    void removeSchedule();
    void okClicked();
    void cancelClicked();
    void addFileExtension();
    void fullBandwidthToggle();
    QString captureScreenState();
    void restoreScreenState(QString const& rsTempFileName);
    QString getTempFileName(QString const& rsCustomString);
    QString getTempFileName();
    bool setFileName(QString const& rsFileName);
    void resetAddScheduleSection();
    void resetOverviewSection();
    bool saveScheduleXml(int iDefaultBandwidth, int iUnit, QStringList& oScheduleList);
    bool saveScheduleXmlFromUi();
    bool loadScheduleXml(QString const& path);

protected:
    void updateOverwriteOption();
    void removeTempFiles();
    static int unitIndex(QComboBox const* combo);

    QLabel* mpoDefaultLabel;
    QSpinBox* mpoDefaultValue;
    QComboBox* mpoDefaultUnit;
    QCheckBox* mpoThrottleDefault;
    QLabel* mpoFileNameLabel;
    QLineEdit* mpoFileName;
    QGroupBox* mpoDayGroup;
    QCheckBox* mpoDays[7];
    QLabel* mpoCustomLabel;
    QSpinBox* mpoCustomValue;
    QComboBox* mpoCustomUnit;
    QLabel* mpoStartLabel;
    QTimeEdit* mpoStartTime;
    QLabel* mpoDurationLabel;
    QSpinBox* mpoDurationHours;
    QSpinBox* mpoDurationMinutes;
    QPushButton* mpoAdd;
    QPushButton* mpoRemove;
    QListWidget* mpoRows;
    QCheckBox* mpoOverwrite;
    QLabel* mpoStatus;
    QPushButton* mpoOk;
    QPushButton* mpoCancel;
    QString msScheduleFileName;
    QString msTempDirectory;
};

#endif
