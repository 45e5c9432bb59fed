#include "ui/passworddialog.h"

#include "ui/guisettings.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("PasswordDialog"));
    setWindowTitle(tr("Keldram - Console Password"));
    mpoMessageLabel = new QLabel(this);
    mpoMessageLabel->setObjectName(QStringLiteral("passwordMessageLabel"));
    mpoPasswordLabel = new QLabel(tr("Password:"), this);
    mpoPasswordEdit = new QLineEdit(this);
    mpoPasswordEdit->setEchoMode(QLineEdit::Password);
    mpoOkButton = new QPushButton(tr("OK"), this);
    mpoOkButton->setDefault(true);
    mpoCancelButton = new QPushButton(tr("Cancel"), this);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoMessageLabel, 0, 0, 1, 3);
    layout->addWidget(mpoPasswordLabel, 1, 0);
    layout->addWidget(mpoPasswordEdit, 1, 1, 1, 2);
    layout->addWidget(mpoOkButton, 2, 1);
    layout->addWidget(mpoCancelButton, 2, 2);
    connect(mpoOkButton, &QPushButton::clicked, this, &PasswordDialog::enteredPassword);
    connect(mpoCancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void PasswordDialog::enteredPassword()
{
    if (GuiSettings::checkAccessPassword(mpoPasswordEdit->text())) {
        accept();
        return;
    }
    mpoMessageLabel->setText(tr("Incorrect password"));
    mpoPasswordEdit->clear();
    mpoPasswordEdit->setFocus(Qt::OtherFocusReason);
}
