#include "ui/loadandsave.h"

#include "ui/definearea.h"
#include "ui/definitionfiles.h"
#include "ui/descriptiondialog.h"
#include "ui/opendialog.h"
#include "ui/saveasdialog.h"
#include "ui/titledframe.h"
#include "ui/uitrace.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace {

QString nameRuleMessage(QString const& name)
{
    return QCoreApplication::translate("LoadAndSave",
                                       "Failed to save definition %1\nDefinition name can only contain the "
                                       "following characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space")
        .arg(name);
}

// A name the dialogs hand over may become a file name in the saves folder.
bool acceptableName(QString const& name)
{
    return !name.isEmpty() && !containsSpecialCharacters(name);
}

} // namespace

LoadAndSave::LoadAndSave(QString const& typeTitle, QString const& extension, QWidget* parent, QString const& typeTag,
                         bool singleDocument)
    : QWidget(parent), msTypeTitle(typeTitle), msExtension(extension), msTypeTag(typeTag),
      mbSingleDocument(singleDocument)
{
}

LoadAndSave::LoadAndSave(QWidget* parent) : QWidget(parent) {}

LoadAndSave::~LoadAndSave() = default;

void LoadAndSave::updateTitle(QString const& fileName, bool changed)
{
    QString shown;
    if (mbSingleDocument)
        shown = msTypeTitle;
    else if (fileName.isNull())
        shown = tr("Untitled");
    else
        shown = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    setTitle(changed ? tr("Defined - %1 (Changed)").arg(shown) : tr("Defined - %1").arg(shown));
}

void LoadAndSave::setTitle(QString const& text)
{
    if (mpoTitleFrame)
        mpoTitleFrame->setCaption(text);
}

int LoadAndSave::addDefineArea(QString const& objectName, QString const& extension, QString const& name,
                               QString const& title, QWidget* parent, MenuActionsList const& menus,
                               QString const& pageName, bool listMode,
                               bool movable, bool connectable, bool multiSelect, bool deleteConnections,
                               bool sectionsRequired, bool grid, bool retitleNodes, bool allowRowDuplicates,
                               bool mayBeEmpty, bool animationEnabled)
{
    // The canvas's "exclude from save" flag is what lets it be empty on save;
    // its file is written all the same.
    auto* const area = new DefineArea(objectName, parent, menus, pageName, listMode, movable, connectable, multiSelect,
                                      deleteConnections, sectionsRequired, grid, retitleNodes, allowRowDuplicates,
                                      mayBeEmpty, animationEnabled);
    area->setObjectName(objectName);
    auto entry = boost::shared_ptr<NamedDefineArea>(new NamedDefineArea);
    entry->msName = name;
    entry->mpoArea = area;
    entry->msTitle = title;
    entry->msExtension = extension;
    mtDefineAreas.append(entry);
    return int(mtDefineAreas.size()) - 1;
}

DefineArea* LoadAndSave::defineArea(int i) const
{
    return i >= 0 && i < mtDefineAreas.size() ? mtDefineAreas.at(i)->mpoArea : nullptr;
}

int LoadAndSave::runDialog(QDialog& dialog)
{
    return dialog.exec();
}

QString LoadAndSave::refuseSaveAsName(QString const&) const
{
    return QString();
}

bool LoadAndSave::checkCanvases(bool& allEmpty)
{
    allEmpty = false;
    QString lastEmpty;
    int empty = 0;
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        if (entry->mpoArea->nodeCount() == 0 && !entry->mpoArea->isExcludedFromSave()) {
            ++empty;
            lastEmpty = entry->msTitle;
        }
    }
    if (mtDefineAreas.isEmpty() || empty == mtDefineAreas.size()) {
        allEmpty = true;
        QMessageBox::critical(this, tr("Error saving"), tr("Failed to save empty definition"));
        return false;
    }
    if (empty > 0) {
        QMessageBox::critical(this, tr("Error saving"), tr("Failed to save!\n%1 is empty").arg(lastEmpty));
        return false;
    }
    return true;
}

void LoadAndSave::clearCanvases()
{
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        entry->mpoArea->clear();
        entry->msFileBase.clear();
    }
}

bool LoadAndSave::save(bool bDontSaveAs, bool bForcedSave)
{
    Q_UNUSED(bForcedSave);
    if (!mbChanged)
        return true;
    Q_EMIT saveStarted();
    bool result = true;
    bool allEmpty = false;
    if (!checkCanvases(allEmpty)) {
        if (allEmpty)
            newFile(true);
        result = false;
    } else if (msFileName.isEmpty()) {
        if (!bDontSaveAs)
            result = saveAs();
    } else {
        for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
            entry->msFileBase = msFileName;
            if (!entry->mpoArea->saveGraph(savedGraphPath(msFileName + entry->msExtension), QString())) {
                QMessageBox::critical(this, tr("Error saving"), tr("Failed to save definition %1").arg(msFileName));
                result = false;
                continue;
            }
            // One canvas written does not make the document saved: the
            // changed flag stays until every canvas is.
        }
        if (result) {
            updateTitle(msFileName, false);
            mbChanged = false;
            mbAskToSave = true;
        }
        writeDescription(savedGraphPath(msFileName + msExtension), msDescription);
    }
    Q_EMIT saveFinished();
    return result;
}

bool LoadAndSave::saveAs()
{
    bool allEmpty = false;
    if (!checkCanvases(allEmpty))
        return false;
    SaveAsDialog dialog(this, msTypeTitle, &msDescription);
    bool const accepted = runDialog(dialog) == QDialog::Accepted;
    msSaveAsName.clear();
    return accepted;
}

void LoadAndSave::setSaveAsName(QString rsName)
{
    if (!rsName.isEmpty())
        msSaveAsName = rsName;
}

void LoadAndSave::saveAsDefinition()
{
    if (!acceptableName(msSaveAsName)) {
        Q_EMIT saveAsFailed(nameRuleMessage(msSaveAsName));
        return;
    }
    QString const refusal = refuseSaveAsName(msSaveAsName);
    if (!refusal.isEmpty()) {
        Q_EMIT saveAsFailed(refusal);
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + msSaveAsName;
    if (QFileInfo(path + msExtension).isFile() &&
        QMessageBox::question(this, tr("Overwrite"), tr("%1 already exists. Overwrite?").arg(msTypeTitle),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QList<QPair<QString, QString>> written;
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        entry->msFileBase = path;
        QString const file = path + entry->msExtension;
        written.append({entry->msName, file});
        if (!entry->mpoArea->saveGraph(file, msDescription)) {
            Q_EMIT saveAsFailed(nameRuleMessage(msSaveAsName));
            return;
        }
    }
    if (!msTypeTag.isEmpty() &&
        !writeDefinitionFile(msTypeTag, msSaveAsName, msDescription, path + msExtension, written)) {
        // Without its document file the new copy is not listed or compiled.
        Q_EMIT saveAsFailed(nameRuleMessage(msSaveAsName));
        return;
    }
    updateTitle(msSaveAsName, false);
    msFileName = path;
    mbChanged = false;
    mbAskToSave = true;
    Q_EMIT saved();
    Q_EMIT saveAsSucceeded();
}

bool LoadAndSave::openFile(QString path)
{
    removeExtension(path);
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        if (!entry->mpoArea->loadGraph(path + entry->msExtension))
            return false;
    }
    for (NamedDefineAreaPtr const& entry : mtDefineAreas)
        entry->msFileBase = path;
    updateTitle(path, false);
    msFileName = path;
    msDescription = readDescription(path + msExtension);
    mbChanged = false;
    mbAskToSave = true;
    return true;
}

bool LoadAndSave::openFirstSaved()
{
    QStringList const names = QDir(uiSavesPath()).entryList({QLatin1Char('*') + msExtension}, QDir::Files,
                                                            QDir::Name | QDir::IgnoreCase);
    for (QString const& name : names) {
        QString base = name;
        removeExtension(base);
        if (!acceptableName(base))
            continue;
        if (!openFile(uiSavesPath() + QLatin1Char('/') + base))
            return false;
        Q_EMIT newScreen();
        return true;
    }
    return false;
}

void LoadAndSave::openDefinition()
{
    if (msOpenName.isNull())
        return;
    QString name = msOpenName;
    if (name.contains(QLatin1Char('.'))) {
        removeExtension(name);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "File name without extension:" << name);
    }
    // The name was typed: it must not lead out of the saves folder.
    if (!acceptableName(name)) {
        Q_EMIT openFailed();
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + name;
    if (!openFile(path)) {
        Q_EMIT openFailed();
        return;
    }
    msOpenName.clear();
    Q_EMIT newScreen();
    Q_EMIT openSucceeded();
}

void LoadAndSave::deleteFile()
{
    if (msOpenName.isNull())
        return;
    if (!acceptableName(msOpenName)) {
        QMessageBox::critical(this, tr("Delete"), nameRuleMessage(msOpenName));
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + msOpenName + msExtension;
    if (!QFileInfo::exists(path))
        return;
    QStringList users;
    // Assignments name a definition by its path; data flows name a policy
    // by its name alone.
    bool const inUse = findDefinitionUsers(path, users, true, true) || isReferencedByCurrentFiles(path) ||
                       (!msTypeTag.isEmpty() && findDefinitionUsers(msOpenName, users, false, false));
    if (inUse) {
        QMessageBox::critical(this, tr("Delete"), tr("This %1 is in use").arg(msTypeTitle.toLower()));
        return;
    }
    if (QMessageBox::question(this, tr("Delete"),
                              tr("Are you sure you want to delete this%1?").arg(msTypeTitle.toLower()),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    if (!QFile::remove(path))
        return;
    QString base = path;
    removeExtension(base);
    for (NamedDefineAreaPtr const& entry : mtDefineAreas)
        QFile::remove(base + entry->msExtension);
    if (base == msFileName)
        newFile(true);
    Q_EMIT deletedFile();
}

void LoadAndSave::newFile(bool bDontCheckForChanges)
{
    if (!bDontCheckForChanges && !confirmSaveChanges(true, false, true, true))
        return;
    clearCanvases();
    updateTitle(QString(), false);
    msFileName.clear();
    msDescription.clear();
    mbChanged = false;
    mbAskToSave = true;
    Q_EMIT newScreen();
}

void LoadAndSave::open()
{
    if (!confirmSaveChanges(true, false, true, true))
        return;
    OpenDialog dialog(this, msExtension, &msOpenName, true);
    runDialog(dialog);
}

void LoadAndSave::loadFile(QString sFileName)
{
    if (confirmSaveChanges(true, false, true, false))
        openFile(sFileName);
}

void LoadAndSave::deleteFile(QString sFileName)
{
    if (sFileName != msFileName)
        return;
    for (NamedDefineAreaPtr const& entry : mtDefineAreas)
        entry->mpoArea->clear();
    updateTitle(QString(), false);
    msFileName.clear();
    msDescription.clear();
    mbChanged = false;
    mbAskToSave = true;
}

void LoadAndSave::renameFile(QString sOldFileName, QString sNewFileName)
{
    if (sOldFileName != msFileName)
        return;
    msFileName = sNewFileName;
    updateTitle(sNewFileName, mbChanged);
}

void LoadAndSave::defineAreaChanged()
{
    if (mbChanged)
        return;
    updateTitle(msFileName.isEmpty() ? QString() : msFileName, true);
    mbChanged = true;
}

void LoadAndSave::showDescription(QString rsFileName)
{
    // Read as the policy editor reads it when it opens the file, whatever
    // the document element is named (a file written by hand may call it
    // otherwise; the rules compiler takes any).
    QString const text = readDescription(uiSavesPath() + QLatin1Char('/') + rsFileName + msExtension);
    Q_EMIT displayDescription(text.isEmpty() ? tr("No description") : text);
}

void LoadAndSave::editDescription()
{
    QString const name = msFileName.isEmpty() ? QString() : QFileInfo(msFileName).fileName();
    auto* const editor = new DescriptionDialog(this, name, &msDescription);
    Q_EMIT displayDescriptionDialog(editor, QStringLiteral("Description"), QDomElement());
}

bool LoadAndSave::confirmSaveChanges(bool clearOnNo, bool reloadOnNo, bool allowCancel, bool askAgain)
{
    if (!mbChanged || (!mbAskToSave && !askAgain))
        return true;
    QString const text =
        msFileName.isEmpty() || mbSingleDocument
            ? tr("Do you want to save the current %1?").arg(msTypeTitle.toLower())
            : tr("Do you want to save the changes to %1?").arg(QFileInfo(msFileName).fileName());
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (allowCancel)
        buttons |= QMessageBox::Cancel;
    QMessageBox::StandardButton const answer =
        QMessageBox::question(this, tr("Save Changes?"), text, buttons, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        bool const savedNow = msFileName.isEmpty() ? saveAs() : save(false, true);
        if (savedNow) {
            mbChanged = false;
            mbAskToSave = true;
            return true;
        }
        // The edits are still only here: the caller stays where it is when
        // it can, and otherwise the administrator is told they are lost.
        if (allowCancel)
            return false;
        QMessageBox::critical(this, tr("Save Changes?"),
                              tr("The changes to the %1 could not be saved").arg(msTypeTitle.toLower()));
        return true;
    }
    if (answer == QMessageBox::No) {
        if (clearOnNo) {
            clearCanvases();
            updateTitle(QString(), false);
            msFileName.clear();
        } else if (reloadOnNo) {
            openFile(msFileName);
        }
        mbAskToSave = false;
        return true;
    }
    if (answer == QMessageBox::Cancel)
        return false;
    return true;
}

bool LoadAndSave::openReadOnly(QString path)
{
    if (mbReadOnly)
        return true;
    removeExtension(path);
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        if (!entry->mpoArea->loadGraphKeepingCurrent(path + entry->msExtension))
            return false;
    }
    updateTitle(tr("%1 - Read Only").arg(path), false);
    mbReadOnly = true;
    return true;
}

bool LoadAndSave::closeReadOnly()
{
    if (!mbReadOnly)
        return true;
    for (NamedDefineAreaPtr const& entry : mtDefineAreas) {
        if (!entry->mpoArea->revertGraph())
            return false;
    }
    for (NamedDefineAreaPtr const& entry : mtDefineAreas)
        entry->mpoArea->update();
    updateTitle(msFileName, mbChanged);
    mbReadOnly = false;
    return true;
}
