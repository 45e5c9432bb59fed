#ifndef QUARN_UI_PASSWORDSETTINGS_H
#define QUARN_UI_PASSWORDSETTINGS_H

#include <QFrame>

class QCheckBox;
class QLineEdit;

// The password page of the settings dialog: sets, changes or removes the
// console's access password and whether it is asked at start-up. It keeps
// no copy of a stored value; every entered password is verified through
// GuiSettings::checkAccessPassword. A saved non-empty password is always
// required, an empty one never.
class PasswordSettings : public QFrame {
    Q_OBJECT
public:
    explicit PasswordSettings(QWidget* parent = nullptr);

    void loadState();
    QCheckBox* requireCheckBox() const { return mpoRequire; }
    QLineEdit* currentEdit() const { return mpoCurrent; }
    QLineEdit* newEdit() const { return mpoNew; }
    QLineEdit* confirmEdit() const { return mpoConfirm; }

Q_SIGNALS:
    void completed();

public Q_SLOTS:
    void saveChanges();

private:
    QCheckBox* mpoRequire;
    QLineEdit* mpoCurrent;
    QLineEdit* mpoNew;
    QLineEdit* mpoConfirm;
};

#endif
