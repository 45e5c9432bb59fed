#ifndef QUARN_UI_SCHEDULEELEMENTWRITER_H
#define QUARN_UI_SCHEDULEELEMENTWRITER_H

#include "ui/definitionfiles.h"

#include <QWidget>

class DisplayCalendar;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

// True when the element's rule has nothing chosen: a weekly or monthly rule
// without a day, a calendar rule without a calendar, a manual rule without a
// keyword. Such elements are listed but never written to a schedule file.
bool isEmptyScheduleElement(ScheduleElementPtr const& element);

// The editor of one schedule element beside the Schedule Manager's list. It
// shows an element in its controls and, while editing is on, makes a new
// element from the controls at every change (elements are never changed once
// handed on). Disabled until the manager starts editing; editing on means
// edited() is connected to makeScheduleElement(), and only then. The
// calendar page lists the calendars of the saves folder. GUI thread only.
class ScheduleElementWriter : public QWidget {
    Q_OBJECT
public:
    explicit ScheduleElementWriter(QWidget* parent);

    void showElement(ScheduleElementPtr const& element);
    void startEditing();
    void stopEditing();
    bool isEditing() const { return mbEditing; }

    QRadioButton* typeButton(int kind) const;
    QRadioButton* ruleButton(int rule) const;
    QCheckBox* weekdayBox(int day) const { return mpoWeekdays[day - 1]; }
    QCheckBox* weekBox(int week) const { return mpoWeeks[week == 0 ? 5 : week - 1]; }
    QCheckBox* monthDayBox(int day) const { return mpoMonthDays[day == 0 ? 31 : day - 1]; }
    QComboBox* calendarCombo() const { return mpoCalendars; }
    DisplayCalendar* calendarPreview() const { return mpoPreview; }
    QLineEdit* keywordEdit() const { return mpoKeyword; }
    QRadioButton* anytimeButton() const { return mpoAnytime; }
    QRadioButton* scheduledButton() const { return mpoScheduled; }
    QTimeEdit* timeEdit() const { return mpoTime; }
    QSpinBox* hoursBox() const { return mpoHours; }
    QSpinBox* minutesBox() const { return mpoMinutes; }
    QLabel* startLabel() const { return mpoStartLabel; }
    QLabel* durationLabel() const { return mpoDurationLabel; }
    QPushButton* newCalendarButton() const { return mpoNewCalendar; }
    QPushButton* editCalendarButton() const { return mpoEditCalendar; }
    QPushButton* deleteCalendarButton() const { return mpoDeleteCalendar; }
    QStackedWidget* pages() const { return mpoPages; }

Q_SIGNALS:
    void addScheduleElement(ScheduleElementPtr poElement);
    void edited();

public Q_SLOTS:
    void makeScheduleElement();
    void loadScheduleElement(ScheduleElementPtr poElement);
    void weeklyChecked();
    void monthlyChecked();
    void customChecked();
    void manualChecked();
    void anytimeChecked();
    void scheduledTimeChecked();
    void updateManualTrigger(QAbstractButton* poTrigger);
    void enableManual();
    void disableManual();
    void loadCalendarFileList(QString const& rsSelectFileName);
    void loadCalendarFileList() { loadCalendarFileList(QString()); }
    void loadCalendarPreview();
    void loadCalendarWriter();
    void editCalendar();
    void deleteCalendar();

private:
    void connectEditSignals();
    void clearFields();
    void setTimeOptionsEnabled(bool enabled);
    void setTimeFieldsEnabled(bool enabled);
    void openCalendarWriter(QString const& name);

    QRadioButton* mpoBackupWindow;
    QRadioButton* mpoTrigger;
    QRadioButton* mpoExclude;
    QButtonGroup* mpoTypeGroup;
    QRadioButton* mpoWeekly;
    QRadioButton* mpoMonthly;
    QRadioButton* mpoCustom;
    QRadioButton* mpoManual;
    QStackedWidget* mpoPages;
    QCheckBox* mpoWeekdays[7];
    QCheckBox* mpoWeeks[6];
    QCheckBox* mpoMonthDays[32];
    QComboBox* mpoCalendars;
    QPushButton* mpoNewCalendar;
    QPushButton* mpoEditCalendar;
    QPushButton* mpoDeleteCalendar;
    DisplayCalendar* mpoPreview;
    QLineEdit* mpoKeyword;
    QRadioButton* mpoAnytime;
    QRadioButton* mpoScheduled;
    QLabel* mpoStartLabel;
    QTimeEdit* mpoTime;
    QLabel* mpoDurationLabel;
    QSpinBox* mpoHours;
    QSpinBox* mpoMinutes;
    bool mbEditing = false;
};

#endif
