/*
 * Collects a name and a description and lets the owning LoadAndSave do the saving. The two sides
 * talk through signals: the name is passed on as it changes, saveAs() asks for the save, and the
 * owner answers with success, which closes the dialog, or failure, which leaves it open.
 */
#include "ui/saveasdialog.h"

#include "ui/loadandsave.h"
#include "ui/uipaths.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>

// Both pointers must be non-null, and the description string must outlive the dialog because
// descriptionChanged() writes through the stored pointer.
SaveAsDialog::SaveAsDialog(LoadAndSave* owner, QString const& typeTitle, QString* description)
    : QDialog(owner), mpoNameEdit(new QLineEdit(this)), mpoDescriptionEdit(new QTextEdit(this)),
      mpoSaveButton(new QPushButton(tr("Save"), this)), mpoCancelButton(new QPushButton(tr("Cancel"), this)),
      mpsDescription(description)
{
    setWindowTitle(tr("Save %1 as").arg(typeTitle));
    // Done before textChanged is connected, so loading the text does not write it straight back to
    // the owner.
    mpoDescriptionEdit->setPlainText(*description);
    mpoSaveButton->setDefault(true);
    auto* const grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("Name"), this), 0, 0);
    grid->addWidget(mpoNameEdit, 0, 1);
    grid->addWidget(new QLabel(tr("Description"), this), 1, 0, Qt::AlignTop);
    grid->addWidget(mpoDescriptionEdit, 1, 1);
    auto* const buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mpoSaveButton);
    buttons->addSpacing(10);
    buttons->addWidget(mpoCancelButton);
    grid->addLayout(buttons, 2, 1);

    connect(mpoNameEdit, &QLineEdit::textChanged, owner, &LoadAndSave::setSaveAsName);
    connect(mpoDescriptionEdit, &QTextEdit::textChanged, this, &SaveAsDialog::descriptionChanged);
    connect(owner, &LoadAndSave::saveAsFailed, this, &SaveAsDialog::saveAsFailed);
    connect(this, &SaveAsDialog::saveAs, owner, &LoadAndSave::saveAsDefinition);
    connect(owner, &LoadAndSave::saveAsSucceeded, this, &QDialog::accept);
    connect(mpoSaveButton, &QPushButton::clicked, this, &SaveAsDialog::saveAsClicked);
    connect(mpoCancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

// Blocks the save for an empty name or one with special characters, keeping the dialog open for a
// correction. The owner may already hold such a name, since textChanged passes it on unchecked.
void SaveAsDialog::saveAsClicked()
{
    QString const name = mpoNameEdit->text();
    if (name.isEmpty() || containsSpecialCharacters(name)) {
        QMessageBox::critical(this, tr("Error saving"),
                              tr("Failed to save definition %1\nDefinition name can only contain the following "
                                 "characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space")
                                  .arg(name));
        return;
    }
    // Carries no name: the owner uses the one it received through setSaveAsName().
    Q_EMIT saveAs();
}

// Replaces the whole string on each change; formatting in the editor is lost, as only plain text
// is taken.
void SaveAsDialog::descriptionChanged()
{
    *mpsDescription = mpoDescriptionEdit->toPlainText();
}

void SaveAsDialog::saveAsFailed(QString rsMessage)
{
    QMessageBox::critical(this, tr("Save File As"), rsMessage);
}
