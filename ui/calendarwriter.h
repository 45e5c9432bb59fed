#ifndef QUARN_UI_CALENDARWRITER_H
#define QUARN_UI_CALENDARWRITER_H

#include <QDateEdit>
#include <QString>
#include <QWidget>

class QListWidget;
class QLineEdit;
class QPushButton;

// The date field of the calendar editor.
class DateSpinBox : public QDateEdit {
    Q_OBJECT
public:
    explicit DateSpinBox(QWidget* parent) : QDateEdit(parent) {}
};

// The editor of one calendar file (name + ".cal" in the saves folder): a
// list of dates, one line each in Qt's text date form, written as "Date"
// items "yyyyMMdd" under the root list "Calendar". msOpenedPath is the file
// the window was opened on (empty for a new calendar); a save over any other
// existing file asks first. mbChanged is set by adding or removing dates and
// cleared by a load or a successful save. GUI thread only.
class CalendarWriter : public QWidget {
    Q_OBJECT
public:
    CalendarWriter(QString name, QWidget* parent);
    ~CalendarWriter() override;

    bool saveCalendar(QString const& name);
    bool askSaveChanges();

    QLineEdit* nameEdit() const { return mpoName; }
    DateSpinBox* dateEdit() const { return mpoDate; }
    QListWidget* dateList() const { return mpoDates; }
    QPushButton* saveButton() const { return mpoSave; }
    bool isChanged() const { return mbChanged; }
    bool isEditMode() const { return mbEditMode; }

Q_SIGNALS:
    void savedCalendarFile(QString const& rsFileName);

public Q_SLOTS:
    void loadFile(QString const& rsFilename);
    void addDateToList();
    void removeDates();
    void saveClicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLineEdit* mpoName;
    DateSpinBox* mpoDate;
    QListWidget* mpoDates;
    QPushButton* mpoRemove;
    QPushButton* mpoSave;
    QPushButton* mpoCancel;
    bool mbEditMode = false;
    bool mbChanged = false;
    QString msOpenedPath;
};

#endif
