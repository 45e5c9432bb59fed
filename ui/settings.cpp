/*
 * Builds the dialog and connects its buttons; the password page does the saving, and its completed
 * signal accepts the dialog, not the click on Save.
 */
#include "ui/settings.h"

#include "ui/passwordsettings.h"

#include <QGridLayout>
#include <QPushButton>
#include <QTabWidget>

Settings::Settings(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("Settings"));
    mpoTabs = new QTabWidget(this);
    mpoPasswordPage = new PasswordSettings(mpoTabs);
    mpoTabs->addTab(mpoPasswordPage, tr("Password"));
    mpoSave = new QPushButton(tr("Save"), this);
    mpoClose = new QPushButton(tr("Close"), this);
    auto* const layout = new QGridLayout(this);
    // The tabs cover rows 0 and 1 and columns 0 to 2, so the buttons in row 2 leave column 0 free.
    layout->addWidget(mpoTabs, 0, 0, 2, 3);
    layout->addWidget(mpoSave, 2, 1);
    layout->addWidget(mpoClose, 2, 2);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(mpoSave, &QPushButton::clicked, mpoPasswordPage, &PasswordSettings::saveChanges);
    connect(mpoClose, &QPushButton::clicked, this, &QDialog::reject);
    connect(mpoPasswordPage, &PasswordSettings::completed, this, &QDialog::accept);
}
