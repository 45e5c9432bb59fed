/*
 * Turns a form of typed widgets into a small XML definition file, and such a file back into nested
 * node details. The dialog's constructor loads the form and fills it from an existing definition;
 * okClicked collects the widgets into a DOM node, checks and strips the confirmations, and writes
 * the text from definitionText under a file lock. Settings are recognised by name alone: the
 * widget class suffix is cut off, and the prefixes auth, authConfirm and address decide how a
 * value is treated. foreignNodeDetails needs no dialog and reads the same element layout.
 */
#include "ui/createnodedialog.h"

#include "ui/attributearea.h"
#include "ui/consolebox.h"
#include "ui/definitionfiles.h"
#include "ui/uipaths.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"
#include "platform/atomicfile.h"

#include <QComboBox>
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
#include <QXmlStreamWriter>

using Quarn::XmlList;

namespace {

// This prefix also begins every authConfirm name, so code that sorts settings by prefix has to
// test for the confirmation first.
QString const AUTH = QStringLiteral("auth");
QString const AUTH_CONFIRM = QStringLiteral("authConfirm");
QString const ADDRESS = QStringLiteral("address");
// Qt gives this object name to the line edit inside a spin box, so it can turn up among the
// settings as an element of its own.
QString const SPIN_BOX_LINE_EDIT = QStringLiteral("qt_spinbox_lineedit");
// Definitions hold credentials: only their owner reads them.
unsigned const DEFINITION_FILE_MODE = 0600;

// The children are gathered before the caller starts its loop, so okClicked can remove elements
// from the node while walking the result.
QList<QDomElement> childElements(QDomElement const& parent)
{
    QList<QDomElement> out;
    for (QDomElement child = parent.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        out << child;
    return out;
}

QString settingOf(QDomElement const& element)
{
    return CreateNodeDialog::settingName(element.tagName(), element.attribute(QStringLiteral("type")));
}

// Works depth first. Only the five attributes listed below are written, in that order; others are
// dropped. Attributes may follow either opening call because the stream writer keeps the tag open
// until the next content. An end tag is due only when the element has children, since
// writeEmptyElement closes itself.
void writeElement(QXmlStreamWriter& writer, QDomElement const& element)
{
    QList<QDomElement> const children = childElements(element);
    if (children.isEmpty())
        writer.writeEmptyElement(element.tagName());
    else
        writer.writeStartElement(element.tagName());
    for (char const* name : {"name", "value", "type", "index", "filename"}) {
        QString const attribute = QLatin1String(name);
        if (element.hasAttribute(attribute))
            writer.writeAttribute(attribute, element.attribute(attribute));
    }
    for (QDomElement const& child : children)
        writeElement(writer, child);
    if (!children.isEmpty())
        writer.writeEndElement();
}

XmlList emptyList()
{
    return Quarn::emptyXmlList();
}

} // namespace

// outName and outFile may be null; otherwise they must stay valid while the dialog runs, because
// okClicked writes through them. Spaces are taken out of the node type because it becomes an XML
// element name: "File Server" is kept as "FileServer".
CreateNodeDialog::CreateNodeDialog(QWidget* parent, QString const& formFile, QString const& extension,
                                   QString const& nodeType, QString* outName, QString* outFile,
                                   QString const& windowTitle, QString const& existingFile)
    : QDialog(parent),
      mpoNameLabel(new QLabel(tr("Node Name:"), this)),
      mpoNameEdit(new QLineEdit(this)),
      mpoTypeLabel(new QLabel(tr("Node Type:"), this)),
      mpoTypeBox(new QComboBox(this)),
      mpoSaveButton(new QPushButton(tr("Save"), this)),
      mpoCancelButton(new QPushButton(tr("Cancel"), this)),
      msExtension(extension),
      msNodeType(QString(nodeType).remove(QLatin1Char(' '))),
      mpoOutName(outName),
      mpoOutFile(outFile)
{
    setWindowTitle(windowTitle);
    // A form that cannot be loaded does not stop the dialog; it opens with an empty attributes
    // group.
    QWidget* const form = AttributeArea::loadConsoleForm(formFile);
    if (form == nullptr)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "CreateNodeDialog: no form in" << formFile);
    auto* const group = new QGroupBox(tr("Attributes"), this);
    auto* const groupLayout = new QHBoxLayout(group);
    if (form != nullptr)
        groupLayout->addWidget(form);

    if (!existingFile.isEmpty()) {
        // If this file cannot be opened or parsed, mbEditing stays false and the dialog behaves as
        // for a new node: the name can be typed and okClicked checks it for a clash.
        QFile existing(uiSavesPath() + QLatin1Char('/') + existingFile);
        QDomDocument document;
        if (existing.open(QIODevice::ReadOnly) && document.setContent(&existing)) {
            QDomElement const definition = document.documentElement().firstChildElement(msNodeType);
            if (form != nullptr) {
                AttributeArea panel;
                panel.setUiValues(form, definition, false);
                // Has to follow setUiValues, because it copies from the credential fields which
                // that call fills. The file itself holds no confirmations.
                fillConfirmations(form);
            }
            mpoNameEdit->setText(definition.attribute(QStringLiteral("name")));
            // The name is locked because okClicked saves an edited definition under its existing
            // file name and does not derive a new one.
            mpoNameEdit->setEnabled(false);
            // Kept without the extension, since okClicked appends it again: with the extension
            // ".x", "node1.x" is held as "node1".
            msFileName = existingFile;
            if (msFileName.endsWith(msExtension))
                msFileName.chop(msExtension.size());
            mbEditing = true;
        }
    }

    mpoTypeBox->addItem(msNodeType);
    mpoTypeBox->setEnabled(false);

    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoNameLabel, 0, 0);
    layout->addWidget(mpoNameEdit, 0, 1, 1, 3);
    layout->addWidget(mpoTypeLabel, 1, 0);
    layout->addWidget(mpoTypeBox, 1, 1, 1, 3);
    layout->addWidget(group, 2, 0, 2, 4);
    layout->addWidget(mpoSaveButton, 4, 2);
    layout->addWidget(mpoCancelButton, 4, 3);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(1, 1);
    mpoSaveButton->setDefault(true);
    connect(mpoSaveButton, &QPushButton::clicked, this, &CreateNodeDialog::okClicked);
    connect(mpoCancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

// For example "authPasswordLineEdit" with type "QLineEdit" is searched for "LineEdit", found at
// 12, and gives "authPassword". A type of fewer than two characters skips the search: its
// remainder would be empty, match at 0 and reduce every name to nothing.
QString CreateNodeDialog::settingName(QString const& elementName, QString const& type)
{
    qsizetype const cut = type.size() > 1 ? elementName.indexOf(type.mid(1)) : -1;
    return cut < 0 ? elementName : elementName.left(cut);
}

// Pairs fields by name: "authConfirmPassword" takes its text from "authPassword", the prefix
// exchanged and the rest kept. A confirmation without such a partner is left as it is.
void CreateNodeDialog::fillConfirmations(QWidget* form)
{
    QList<QLineEdit*> const edits = form->findChildren<QLineEdit*>();
    for (QLineEdit* const confirmation : edits) {
        QString const setting = settingName(confirmation->objectName(), QStringLiteral("QLineEdit"));
        if (!setting.startsWith(AUTH_CONFIRM))
            continue;
        QString const credential = AUTH + setting.mid(AUTH_CONFIRM.size());
        for (QLineEdit const* const edit : edits) {
            if (settingName(edit->objectName(), QStringLiteral("QLineEdit")) == credential) {
                confirmation->setText(edit->text());
                break;
            }
        }
    }
}

QByteArray CreateNodeDialog::definitionText(QDomElement const& node)
{
    // The DOM serializer's attribute order follows a seeded hash and changes
    // from run to run; the stream writer gives the same form each time.
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.writeStartElement(QStringLiteral("root"));
    writeElement(writer, node);
    writer.writeEndElement();
    writer.writeEndDocument();
    // With no declaration before it, the root element can be preceded by a line break from the
    // automatic formatting; the file has to start with the root itself.
    if (bytes.startsWith('\n'))
        bytes.remove(0, 1);
    return bytes;
}

// Translates both texts here, so callers pass plain source literals. It only informs: the caller
// must return, and the dialog stays open.
void CreateNodeDialog::refuse(char const* title, char const* text)
{
    criticalBox(this, tr(title), tr(text));
}

// Every refusal returns with the dialog open, the entries intact and the caller's strings
// untouched, so the user can correct the form and press Save again. Only the last step accepts.
void CreateNodeDialog::okClicked()
{
    QString const name = mpoNameEdit->text();
    if (name.isEmpty()) {
        refuse("Empty name", "Please enter a name to save");
        return;
    }
    if (containsSpecialCharacters(name)) {
        refuse("Error saving", "Failed to save node definition\nDefinition name can only contain the following "
                               "characters: A-Z a-z 0-9 ( )  - _ + = ~ @ , and space");
        return;
    }
    // An edited definition goes back to the file it came from, which is why the clash check below
    // applies to new names only.
    QString const fileName = (mbEditing ? msFileName : name) + msExtension;
    if (!mbEditing && fileExistsInDirectory(fileName, uiSavesPath())) {
        refuse("Name clashed", "Unable to save node definition. File with same  name already exists");
        return;
    }

    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("root"));
    document.appendChild(root);
    // The type is the element name, and the constructor looks the definition up by that same name
    // when the file is edited later.
    QDomElement node = document.createElement(msNodeType);
    node.setAttribute(QStringLiteral("name"), name);
    root.appendChild(node);
    {
        AttributeArea panel;
        panel.collectUiValues(this, node);
    }

    // Every confirmation must equal its credential; then it goes, so that
    // the file holds each credential once.
    QList<QDomElement> const settings = childElements(node);
    for (QDomElement const& confirmation : settings) {
        QString const setting = settingOf(confirmation);
        if (!setting.startsWith(AUTH_CONFIRM))
            continue;
        QString const credential = AUTH + setting.mid(AUTH_CONFIRM.size());
        // Stays null when no credential has the matching name. Such a confirmation passes only if
        // its own value is empty, because a null and an empty QString compare equal.
        QString value;
        for (QDomElement const& element : settings) {
            if (settingOf(element) == credential) {
                value = element.attribute(QStringLiteral("value"));
                break;
            }
        }
        if (value != confirmation.attribute(QStringLiteral("value"))) {
            refuse("Failed to save", "Password confirmation failure");
            return;
        }
    }
    // Walks the list taken earlier and not the node's live children, so removing an element cannot
    // cut the loop short.
    for (QDomElement confirmation : settings) {
        if (settingOf(confirmation).startsWith(AUTH_CONFIRM))
            node.removeChild(confirmation);
    }

    QString const path = QDir(uiSavesPath()).filePath(fileName);
    // The block limits the lock's life: it covers the replacement and the permission change, and
    // is gone before refuse can open a box that waits for the user.
    bool written = false;
    {
        Quarn::Platform::FileLock lock(path);
        unsigned error = lock.error();
        // Nothing is written without the lock. In that case error still holds the lock's own code,
        // which is what the trace below reports.
        written = lock.isLocked() && Quarn::Platform::replaceFile(path, definitionText(node), DEFINITION_FILE_MODE, error);
        // A file left wider by an older release is narrowed too.
        written = written && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!written)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "CreateNodeDialog: cannot write" << path << "error"
                                                          << error);
    }
    if (!written) {
        refuse("Failed to save", "Failed to save node definition. Unable to open file for writing");
        return;
    }
    if (mpoOutName)
        *mpoOutName = name;
    if (mpoOutFile)
        *mpoOutFile = fileName;
    accept();
}

// An unreadable file is not an exceptional result: the list then holds "filename" only, without
// "Type" or "Name".
XmlList foreignNodeDetails(QString const& fileName)
{
    XmlList details = emptyList();
    details.set(QStringLiteral("filename"), fileName, XmlList::eSetModify);
    QFile file(uiSavesPath() + QLatin1Char('/') + fileName);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Foreign node definition not readable" << fileName);
        return details;
    }
    // The first child of the root is taken whatever its tag, because the tag is the node type, as
    // okClicked wrote it.
    QDomElement const node = document.documentElement().firstChildElement();
    QString const type = node.tagName();
    QString const name = node.attribute(QStringLiteral("name"));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Name" << name << "Type" << type);
    details.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    details.set(QStringLiteral("Name"), name, XmlList::eSetModify);

    XmlList configuration = emptyList();
    XmlList address = emptyList();
    XmlList authorization = emptyList();
    for (QDomElement const& element : childElements(node)) {
        QString const widget = element.attribute(QStringLiteral("type"));
        QString const setting = settingOf(element);
        QString const value = element.attribute(QStringLiteral("value"));
        // Confirmations begin with the same prefix, so their values are withheld as well.
        if (setting.startsWith(AUTH))
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "ForeignDest setting" << setting << "= (not shown)");
        else
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "ForeignDest setting" << setting << "=" << value);
        // A list is stored under its full tag name, not the shortened setting, and does not go
        // through the prefix sorting below. An empty list is left out.
        if (widget == QLatin1String("List")) {
            XmlList items = emptyList();
            for (QDomElement const& item : childElements(element))
                items.set(QStringLiteral("Item"), item.attribute(QStringLiteral("value")), XmlList::eSetCreate);
            if (!element.tagName().isEmpty() && !items.isEmpty())
                configuration.set(element.tagName(), items, XmlList::eSetModify);
            continue;
        }
        QString taken;
        if (widget == QLatin1String("QLineEdit") || widget == QLatin1String("QComboBox") ||
            widget == QLatin1String("QDateTimeEdit")) {
            // The lower-case object name contains no "LineEdit" to cut off, so settingName passes
            // it through whole. The spin box has a QSpinBox element of its own for the value.
            if (setting.startsWith(SPIN_BOX_LINE_EDIT))
                continue;
            taken = value;
        } else if (widget == QLatin1String("QSpinBox")) {
            taken = value;
        } else if (widget == QLatin1String("QCheckBox") || widget == QLatin1String("QRadioButton")) {
            // Any text other than "Checked", compared without case, means false. An empty value is
            // dropped by the test below and does not become "false".
            taken = value.compare(QStringLiteral("Checked"), Qt::CaseInsensitive) == 0 ? QStringLiteral("true")
                                                                                      : QStringLiteral("false");
        } else {
            continue;
        }
        if (setting.isEmpty() || value.isEmpty())
            continue;
        // The order of the tests matters. "addressHost" becomes "Host" under Address and
        // "authUser" becomes "User" under Authorization; if the auth test came before authConfirm,
        // "authConfirmPassword" would be stored there as "ConfirmPassword".
        if (setting.startsWith(ADDRESS))
            address.set(setting.mid(ADDRESS.size()), taken, XmlList::eSetModify);
        else if (setting.startsWith(AUTH_CONFIRM))
            continue;
        else if (setting.startsWith(AUTH))
            authorization.set(setting.mid(AUTH.size()), taken, XmlList::eSetModify);
        else if (setting == QLatin1String("provider"))
            configuration.set(QStringLiteral("Provider"), taken, XmlList::eSetModify);
        else
            configuration.set(setting, taken, XmlList::eSetModify);
    }
    // Groups that collected nothing are left out, so a reader finds each key only when it has
    // content.
    if (!address.isEmpty())
        configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    if (!authorization.isEmpty())
        configuration.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    if (!configuration.isEmpty())
        details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return details;
}
