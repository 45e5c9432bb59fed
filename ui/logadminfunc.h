#ifndef QUARN_UI_LOGADMINFUNC_H
#define QUARN_UI_LOGADMINFUNC_H

#include <QDateTime>
#include <QDialog>
#include <QString>

class QComboBox;
class QDateTimeEdit;
class QPushButton;

// The "Log Admin Function" dialog: the administrator picks an action (only
// "Purge") and a date, confirms, and the action goes to the local log
// keeper, which removes every record up to that date with its attachments.
// The dialog closes only once the request went out; a request that could
// not be built or sent is reported and the dialog stays open.
class LogAdmin : public QDialog {
    Q_OBJECT
public:
    explicit LogAdmin(QWidget* parent);
    ~LogAdmin() override;

    QString const& action() const { return msAction; }
    QString const& purgeDate() const { return msPurgeDate; }
    QComboBox* actionSelector() const { return mpoAction; }
    QDateTimeEdit* dateEditor() const { return mpoDate; }
    QPushButton* confirmButton() const { return mpoConfirm; }
    QPushButton* cancelButton() const { return mpoCancel; }

public Q_SLOTS:
    void changeDate(QDateTime oDate);
    void changeAction(int iNewAction);
    void confirmClicked();
    // True when the request was sent.
    bool acceptConfirm();

private:
    QString msAction;
    QString msPurgeDate;
    QComboBox* mpoAction;
    QDateTimeEdit* mpoDate;
    QPushButton* mpoConfirm;
    QPushButton* mpoCancel;
};

#endif
