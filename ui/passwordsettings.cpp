#include "ui/passwordsettings.h"

#include "ui/consolebox.h"
#include "ui/guisettings.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

QLineEdit* passwordEdit(QWidget* parent)
{
    auto* const edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

} // namespace

PasswordSettings::PasswordSettings(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PasswordSettings"));
    auto* const access = new QGroupBox(tr("Access Password"), this);
    mpoRequire = new QCheckBox(tr("Require password to access GUI (Recommended)"), access);
    auto* const accessLayout = new QGridLayout(access);
    accessLayout->addWidget(mpoRequire, 0, 0);

    auto* const change = new QGroupBox(tr("Change Password"), this);
    mpoNew = passwordEdit(change);
    mpoConfirm = passwordEdit(change);
    auto* const changeLayout = new QGridLayout(change);
    changeLayout->addWidget(new QLabel(tr("New password"), change), 0, 0);
    changeLayout->addWidget(mpoNew, 0, 1);
    changeLayout->addWidget(new QLabel(tr("Re-enter new password"), change), 1, 0);
    changeLayout->addWidget(mpoConfirm, 1, 1);

    mpoCurrent = passwordEdit(this);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(access, 0, 0, 1, 2);
    layout->addWidget(change, 1, 0, 1, 2);
    layout->addWidget(new QLabel(tr("Please enter your current password to make changes"), this), 2, 0, 1, 2);
    layout->addWidget(new QLabel(tr("Current password"), this), 3, 0);
    layout->addWidget(mpoCurrent, 3, 1);
    loadState();
}

void PasswordSettings::loadState()
{
    if (!GuiSettings::hasAccessPassword()) {
        mpoCurrent->setEnabled(false);
        return;
    }
    mpoCurrent->setEnabled(true);
    mpoRequire->setChecked(GuiSettings::requirePassword());
}

void PasswordSettings::saveChanges()
{
    if (mpoNew->text() != mpoConfirm->text()) {
        criticalBox(this, tr("Error"), tr("New passwords do not match confirmation"));
        loadState();
        return;
    }
    if (GuiSettings::hasAccessPassword() && !GuiSettings::checkAccessPassword(mpoCurrent->text())) {
        criticalBox(this, tr("Error"), tr("Invalid password entered"));
        loadState();
        return;
    }
    GuiSettings::setAccessPassword(mpoNew->text());
    mpoRequire->setChecked(!mpoNew->text().isEmpty());
    GuiSettings::setRequirePassword(mpoRequire->isChecked());
    Q_EMIT completed();
}
