#ifndef QUARN_UI_SETTINGS_H
#define QUARN_UI_SETTINGS_H

#include <QDialog>

class PasswordSettings;
class QPushButton;
class QTabWidget;

// The console's settings dialog: one tab, the password page. "Save" stores
// through the page and closes on success; "Close" stores nothing.
class Settings : public QDialog {
    Q_OBJECT
public:
    explicit Settings(QWidget* parent = nullptr);

    PasswordSettings* passwordPage() const { return mpoPasswordPage; }
    QPushButton* saveButton() const { return mpoSave; }
    QPushButton* closeButton() const { return mpoClose; }

private:
    QTabWidget* mpoTabs;
    PasswordSettings* mpoPasswordPage;
    QPushButton* mpoSave;
    QPushButton* mpoClose;
};

#endif
