#ifndef QUARN_UI_ATTRIBUTEDIALOG_H
#define QUARN_UI_ATTRIBUTEDIALOG_H

#include <QDialog>
#include <QDomElement>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The dialog that creates or edits one definition kept in a working file of
// its own (a repository store ".sto", a mirror destination ".des", ...): a
// name, the definition's form, and Save writing "root > tag name=..." to the
// working-files folder. A new definition takes the next destination number
// only when it is written; an edited one keeps its file and its name. The
// outputs are set only when the dialog ends accepted.
class AttributeDialog : public QDialog {
    Q_OBJECT
public:
    AttributeDialog(QWidget* parent, QString const& formFile, QString const& extension, QString const& tag,
                    QString* outName, QString* outFile, QDomElement* outElement, QString const& windowTitle,
                    QString const& existingFile);

    bool editing() const { return mbEditing; }
    QLineEdit* nameEdit() const { return mpNameEdit; }

private Q_SLOTS:
    void okClicked();

private:
    // Shows a critical box with this dialog as parent; overridable in tests
    // only through the modal answerer.
    void refuse(char const* title, char const* text);
    // True when another working file of the extension already names the
    // definition so.
    bool nameTaken(QString const& name) const;

    QLabel* mpNameLabel;
    QLineEdit* mpNameEdit;
    QPushButton* mpSaveButton;
    QPushButton* mpCancelButton;
    QString msExtension;
    QString msTag;
    QString* mpOutName;
    QString* mpOutFile;
    QDomElement* mpOutElement;
    bool mbEditing = false;
    QString msFileName;
};

#endif
