#ifndef QUARN_UI_LOADANDSAVE_H
#define QUARN_UI_LOADANDSAVE_H

#include "ui/uipaths.h"

#include <QDomElement>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <boost/shared_ptr.hpp>

class DefineArea;
class TitledFrame;

// The document base of the console's definition editors: one or more
// canvases, each saved to a file of its own in the saves folder, with the
// document operations of a desktop editor (new, open, save, save as, delete,
// describe, a read-only view of another copy, the "Save Changes?" prompt).
//
// A document is known by its path without extension (msFileName, empty while
// untitled); each canvas file is that path plus the canvas's extension, and
// the document file that path plus msExtension. mbChanged is true from the
// first canvas change until a save or load succeeds; a save that fails never
// clears it. Names that come from the open and save-as dialogs are checked
// against the definition-name rule before any path is built from them, so
// nothing outside the saves folder is read, written or removed. GUI thread
// only.
class LoadAndSave : public QWidget {
    Q_OBJECT
public:
    // One canvas of the document and the file it was last loaded from or
    // saved to.
    struct NamedDefineArea {
        QString msName;
        DefineArea* mpoArea = nullptr;
        QString msTitle;
        QString msFileBase;
        QString msExtension;
    };
    using NamedDefineAreaPtr = boost::shared_ptr<NamedDefineArea>;

    LoadAndSave(QString const& typeTitle, QString const& extension, QWidget* parent, QString const& typeTag,
                bool singleDocument);
    explicit LoadAndSave(QWidget* parent);
    ~LoadAndSave() override;

    void updateTitle(QString const& fileName, bool changed);
    void setTitle(QString const& text);
    bool openFile(QString path);
    // Opens the first definition of this type in the saves folder (by name,
    // letter case aside), so that a page shows the saved work rather than an
    // empty drawing; false when there is none or it does not open.
    bool openFirstSaved();
    bool openReadOnly(QString path);
    bool closeReadOnly();
    bool confirmSaveChanges(bool clearOnNo, bool reloadOnNo, bool allowCancel, bool askAgain);
    int addDefineArea(QString const& objectName, QString const& extension, QString const& name, QString const& title,
                      QWidget* parent, MenuActionsList const& menus, QString const& pageName, bool listMode, bool movable, bool connectable,
                      bool multiSelect, bool deleteConnections, bool sectionsRequired, bool grid, bool retitleNodes,
                      bool allowRowDuplicates, bool mayBeEmpty, bool animationEnabled);
    DefineArea* defineArea(int i) const;

    QString fileName() const { return msFileName; }
    QString description() const { return msDescription; }
    void setDescription(QString const& text) { msDescription = text; }
    bool isChanged() const { return mbChanged; }
    bool isReadOnly() const { return mbReadOnly; }
    bool askToSave() const { return mbAskToSave; }
    QString typeTitle() const { return msTypeTitle; }
    QString extension() const { return msExtension; }
    TitledFrame* titleFrame() const { return mpoTitleFrame; }
    // The dialogs write these directly.
    QString* openNamePointer() { return &msOpenName; }
    QString* descriptionPointer() { return &msDescription; }
    QString saveAsName() const { return msSaveAsName; }

Q_SIGNALS:
    void saved();
    void newScreen();
    void displayDescription(QString rsDescription);
    void deletedFile();
    void saveStarted();
    void saveFinished();
    void openSucceeded();
    void openFailed();
    void saveAsFailed(QString rsMessage);
    void saveAsSucceeded();
    void displayDescriptionDialog(QWidget* poDialog, QString rsTitle, QDomElement oUiValues);

public Q_SLOTS:
    virtual bool save(bool bDontSaveAs, bool bForcedSave);
    bool save(bool bDontSaveAs) { return save(bDontSaveAs, true); }
    bool save() { return save(false, true); }
    bool saveAs();
    void open();
    void loadFile(QString sFileName);
    void deleteFile(QString sFileName);
    void renameFile(QString sOldFileName, QString sNewFileName);
    void newFile(bool bDontCheckForChanges);
    void newFile() { newFile(false); }
    void defineAreaChanged();
    void showDescription(QString rsFileName);
    void setSaveAsName(QString rsName);
    void saveAsDefinition();
    void editDescription();

protected Q_SLOTS:
    virtual void deleteFile();
    virtual void openDefinition();

protected:
    // Why a new name cannot be taken although it passes the name rule; empty
    // when it can.
    virtual QString refuseSaveAsName(QString const& name) const;
    // Runs a dialog of the document modally; tests answer for it.
    virtual int runDialog(QDialog& dialog);
    // Where save writes the graph file `file`; a document that commits
    // several files together writes them aside first.
    virtual QString savedGraphPath(QString const& file) const { return file; }

    // The canvas check of save and save as: true when the document may be
    // written; otherwise the box was shown and allEmpty tells which failure.
    bool checkCanvases(bool& allEmpty);
    void clearCanvases();

    TitledFrame* mpoTitleFrame = nullptr;
    QString msFileName;
    bool mbChanged = false;
    bool mbReadOnly = false;
    bool mbAskToSave = true;
    QString msTypeTitle;
    QString msExtension;
    QList<NamedDefineAreaPtr> mtDefineAreas;
    QString msTypeTag;
    QString msOpenName;
    QString msSaveAsName;
    QString msDescription;
    bool mbSingleDocument = false;
};

#endif
