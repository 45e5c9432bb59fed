#ifndef QUARN_UI_CREATENODEDIALOG_H
#define QUARN_UI_CREATENODEDIALOG_H

#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QDialog>
#include <QDomElement>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The dialog in which the administrator defines an agentless node: its name,
// its type (fixed) and the type's form. Save writes the definition file,
// name + extension, in the saved-work folder, whole and readable by the
// owner only. Credentials ("auth..." settings) are written because the rules
// compiler reads them there; their confirmations ("authConfirm...") are
// checked, every pair of them, and never written. When an existing
// definition is edited, each confirmation is filled from its credential.
// The caller's strings are set only when the dialog ends accepted.
class CreateNodeDialog : public QDialog {
    Q_OBJECT
public:
    CreateNodeDialog(QWidget* parent, QString const& formFile, QString const& extension, QString const& nodeType,
                     QString* outName, QString* outFile, QString const& windowTitle, QString const& existingFile);

    bool editing() const { return mbEditing; }
    QLineEdit* nameEdit() const { return mpoNameEdit; }
    QComboBox* typeBox() const { return mpoTypeBox; }
    QPushButton* saveButton() const { return mpoSaveButton; }

    // The setting an element of a definition names: its name up to the first
    // occurrence of its widget class without the first letter, or the whole
    // name when that does not occur.
    static QString settingName(QString const& elementName, QString const& type);
    // The text of a definition file holding the node element: indent 4, no
    // declaration, attributes in a fixed order.
    static QByteArray definitionText(QDomElement const& node);

public Q_SLOTS:
    void okClicked();

private:
    void refuse(char const* title, char const* text);
    void fillConfirmations(QWidget* form);

    QLabel* mpoNameLabel;
    QLineEdit* mpoNameEdit;
    QLabel* mpoTypeLabel;
    QComboBox* mpoTypeBox;
    QPushButton* mpoSaveButton;
    QPushButton* mpoCancelButton;
    QString msExtension;
    QString msNodeType;
    QString* mpoOutName;
    QString* mpoOutFile;
    bool mbEditing = false;
    QString msFileName;
};

// The node details that the node manager is given for a definition file of
// the saved-work folder: "filename", "Type", "Name" and "Configuration" with
// the plain settings, the lists, "Address" and "Authorization". The trace
// never holds a credential's value.
Quarn::XmlList foreignNodeDetails(QString const& fileName);

#endif
