/*
 * Shows a form for one definition and writes it as XML when Save is clicked. The constructor loads
 * the form and, given an existing file, fills it and switches to editing; okClicked checks the
 * entries, collects the widgets into a fresh document and replaces the file. msFileName and
 * mbEditing link the two: they decide whether the uniqueness checks run and whether the file name
 * gets a number. Each refusal returns with the dialog still open.
 */
#include "ui/attributedialog.h"

#include "ui/attributearea.h"
#include "ui/definitionfiles.h"
#include "ui/guisettings.h"
#include "ui/uipaths.h"

#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTextStream>

AttributeDialog::AttributeDialog(QWidget* parent, QString const& formFile, QString const& extension,
                                 QString const& tag, QString* outName, QString* outFile, QDomElement* outElement,
                                 QString const& windowTitle, QString const& existingFile)
    : QDialog(parent),
      mpNameLabel(new QLabel(tr("Destination Name:"), this)),
      mpNameEdit(new QLineEdit(this)),
      mpSaveButton(new QPushButton(tr("Save"), this)),
      mpCancelButton(new QPushButton(tr("Cancel"), this)),
      msExtension(extension),
      msTag(tag),
      mpOutName(outName),
      mpOutFile(outFile),
      mpOutElement(outElement)
{
    setWindowTitle(windowTitle);
    QWidget* const form = AttributeArea::loadConsoleForm(formFile);
    auto* const group = new QGroupBox(tr("Attributes"), this);
    auto* const groupLayout = new QHBoxLayout(group);
    if (form != nullptr)
        groupLayout->addWidget(form);

    if (!existingFile.isEmpty()) {
        QFile existing(uiSavesPath() + QStringLiteral("/") + existingFile);
        QDomDocument document;
        if (existing.open(QIODevice::ReadOnly) && document.setContent(&existing)) {
            QDomElement const definition = document.documentElement().firstChildElement(msTag);
            if (form != nullptr) {
                // The panel serves just as a converter from XML to widgets; the form belongs to
                // the group box and outlives it.
                AttributeArea panel;
                panel.setUiValues(form, definition, true);
            }
            mpNameEdit->setText(definition.attribute(QStringLiteral("name")));
            // okClicked skips the uniqueness checks while editing, so the name must stay as it was
            // loaded.
            mpNameEdit->setEnabled(false);
            msFileName = existingFile;
            // Cuts back to the stem, counting on a four-character extension:
            // 000000012-Main.sto.tmp loses 8 characters and 000000012-Main.sto loses 4, both
            // leaving 000000012-Main. okClicked appends msExtension again.
            msFileName.chop(existingFile.endsWith(QLatin1String(".tmp")) ? 8 : 4);
            mbEditing = true;
        }
    }

    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpNameLabel, 0, 0);
    layout->addWidget(mpNameEdit, 0, 1, 1, 3);
    layout->addWidget(group, 1, 0, 2, 4);
    layout->addWidget(mpSaveButton, 3, 2);
    layout->addWidget(mpCancelButton, 3, 3);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(1, 1);
    connect(mpSaveButton, &QPushButton::clicked, this, &AttributeDialog::okClicked);
    connect(mpCancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void AttributeDialog::refuse(char const* title, char const* text)
{
    QMessageBox::critical(this, tr(title), tr(text));
}

bool AttributeDialog::nameTaken(QString const& name) const
{
    // Definitions are stored under numbered names, so the plain name never
    // matches a file: compare the names the definitions carry.
    QDir const folder(uiSavesPath());
    QStringList const patterns{QStringLiteral("*") + msExtension, QStringLiteral("*") + msExtension +
                                                                       QStringLiteral(".tmp")};
    for (QString const& entry : folder.entryList(patterns, QDir::Files)) {
        QFile file(folder.filePath(entry));
        QDomDocument document;
        // A file that cannot be read or parsed is passed over, so it does not block the name.
        if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
            continue;
        QDomElement const definition = document.documentElement().firstChildElement(msTag);
        if (!definition.isNull() && definition.attribute(QStringLiteral("name")) == name)
            return true;
    }
    return false;
}

void AttributeDialog::okClicked()
{
    // The trimmed text goes back into the field because the definition's name and the caller's
    // output are read from there later.
    QString const name = mpNameEdit->text().trimmed();
    mpNameEdit->setText(name);
    if (name.isEmpty()) {
        refuse("Empty name", "Please enter a name to save");
        return;
    }
    if (containsSpecialCharacters(name)) {
        refuse("Error saving", "Failed to save destination\nDefinition name can only contain the following "
                               "characters: A-Z a-z 0-9 ( )  - _ + = ~ @ , and space");
        return;
    }
    if (msFileName.isEmpty())
        msFileName = name + msExtension;
    else if (!msFileName.endsWith(msExtension))
        msFileName += msExtension;
    if (!mbEditing && (fileExistsInDirectory(msFileName, uiSavesPath()) || nameTaken(name))) {
        refuse("Name clashed", "Unable to save destination. File with same  name already exists");
        return;
    }
    if (msExtension == QLatin1String(".sto") || msExtension == QLatin1String(".des")) {
        // The form sits inside the group box, so a search from the dialog reaches its field. A
        // form without this field is refused just like an empty path.
        auto* const path = findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"));
        if (path == nullptr || path->text().isEmpty()) {
            refuse("Failed to save", msExtension == QLatin1String(".des")
                                         ? "Unable to save destination. A destination path is required"
                                         : "Unable to save destination. A repository store name is required");
            return;
        }
    }

    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("root"));
    document.appendChild(root);
    QDomElement definition = document.createElement(msTag);
    definition.setAttribute(QStringLiteral("name"), mpNameEdit->text());
    root.appendChild(definition);
    {
        AttributeArea panel;
        panel.collectUiValues(this, definition);
    }

    // A new definition is numbered afresh on each attempt; the plain name
    // is kept until a write succeeds.
    QString fileName = msFileName;
    // The count is padded to nine digits: 12 and Main.sto give 000000012-Main.sto. It is taken
    // after the checks above, so a refused entry uses up no number.
    if (!mbEditing)
        fileName = QStringLiteral("%1-%2").arg(GuiSettings::nextDestinationCount(), 9, 10, QLatin1Char('0')).arg(msFileName);
    // QSaveFile writes to a temporary file and replaces the target in commit, so a failed write
    // leaves an earlier version intact.
    QSaveFile out(uiSavesPath() + QStringLiteral("/") + fileName + QStringLiteral(".tmp"));
    if (!out.open(QIODevice::WriteOnly)) {
        refuse("Failed to save", "Failed to save destination. Unable to open file for writing");
        return;
    }
    {
        // The inner scope destroys the stream, which flushes its buffer; commit must come after
        // that or the end of the document could be missing.
        QTextStream stream(&out);
        document.save(stream, 4);
    }
    if (!out.commit()) {
        refuse("Failed to save", "Failed to save destination. Unable to open file for writing");
        return;
    }
    msFileName = fileName;
    // A modal exec returns only once this slot has finished, so the outputs below are set before
    // the caller continues. Slots connected to accepted run earlier and do not see them yet.
    accept();
    if (mpOutName)
        *mpOutName = mpNameEdit->text();
    // The caller gets the name without the .tmp suffix that the file on disk carries.
    if (mpOutFile)
        *mpOutFile = msFileName;
    if (mpOutElement)
        *mpOutElement = definition;
}
