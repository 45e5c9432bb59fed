#include "ui/inputdialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

InputDialog::InputDialog(QWidget* parent, QString const& prompt, QString& result, QString const& initialText)
    : QDialog(parent), mpsResult(&result)
{
    setWindowTitle(tr("Input text"));
    mpoLabel = new QLabel(prompt, this);
    mpoEdit = new QLineEdit(initialText, this);
    mpoEdit->selectAll();
    mpoOk = new QPushButton(tr("OK"), this);
    mpoCancel = new QPushButton(tr("Cancel"), this);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoLabel, 0, 0, 1, 3);
    layout->addWidget(mpoEdit, 1, 0, 1, 3);
    layout->addWidget(mpoOk, 2, 1);
    layout->addWidget(mpoCancel, 2, 2);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(mpoCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(mpoOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(mpoEdit, &QLineEdit::textChanged, this, &InputDialog::textChanged);
    connect(mpoEdit, &QLineEdit::textChanged, this, &InputDialog::setOkButtonState);
    *mpsResult = initialText;
    setOkButtonState();
}

void InputDialog::textChanged(QString const& text)
{
    *mpsResult = text;
}

void InputDialog::setOkButtonState()
{
    mpoOk->setEnabled(!mpoEdit->text().isEmpty());
}
