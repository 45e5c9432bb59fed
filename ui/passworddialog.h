#ifndef QUARN_UI_PASSWORDDIALOG_H
#define QUARN_UI_PASSWORDDIALOG_H

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The modal prompt for the console's access password. It never holds the
// stored password: every entry goes through GuiSettings::checkAccessPassword.
// A right entry accepts the dialog; a wrong one empties and focuses the field
// and says "Incorrect password" above it.
class PasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit PasswordDialog(QWidget* parent = nullptr);

    QLineEdit* passwordEdit() const { return mpoPasswordEdit; }
    QPushButton* okButton() const { return mpoOkButton; }
    QPushButton* cancelButton() const { return mpoCancelButton; }
    QLabel* messageLabel() const { return mpoMessageLabel; }

private Q_SLOTS:
    void enteredPassword();

private:
    QLabel* mpoMessageLabel;
    QLabel* mpoPasswordLabel;
    QLineEdit* mpoPasswordEdit;
    QPushButton* mpoOkButton;
    QPushButton* mpoCancelButton;
};

#endif
