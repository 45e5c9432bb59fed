/*
 * Shows a heading and a text editor over a string that belongs to the caller and is written on
 * each edit. The string must be non-null and outlive the widget.
 */
#include "ui/descriptiondialog.h"

#include "ui/loadandsave.h"

#include <QGridLayout>
#include <QLabel>
#include <QTextEdit>

DescriptionDialog::DescriptionDialog(LoadAndSave* owner, QString const& name, QString* description)
    : QWidget(owner), mpoHeading(new QLabel(this)), mpoEdit(new QTextEdit(this)), mpsDescription(description)
{
    setObjectName(QStringLiteral("DynamicWidget"));
    mpoHeading->setText(name.isEmpty() ? tr("Description for new policy")
                                       : tr("Description for policy '%1'").arg(name));
    mpoEdit->setPlainText(*description);
    // Connected after the text is filled in, so the initial text does not count as a change. Slots
    // run in connection order, so the string is already updated when the owner is told.
    connect(mpoEdit, &QTextEdit::textChanged, this, &DescriptionDialog::saveDescriptionClicked);
    connect(mpoEdit, &QTextEdit::textChanged, owner, &LoadAndSave::defineAreaChanged);
    auto* const grid = new QGridLayout(this);
    grid->addWidget(mpoHeading, 0, 0, 1, 3);
    grid->addWidget(mpoEdit, 1, 0, 3, 3);
    grid->setRowStretch(1, 1);
}

void DescriptionDialog::saveDescriptionClicked()
{
    *mpsDescription = mpoEdit->toPlainText();
}
