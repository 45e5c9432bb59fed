#ifndef QUARN_UI_SAVEASDIALOG_H
#define QUARN_UI_SAVEASDIALOG_H

#include <QDialog>
#include <QString>

class LoadAndSave;
class QLineEdit;
class QPushButton;
class QTextEdit;

// Asks for the new name of a document and edits its description. The name
// goes to the owner as it is typed, the description into the owner's
// description at every change (so it is kept when the dialog is cancelled);
// the dialog closes only when the owner reports the save done.
class SaveAsDialog : public QDialog {
    Q_OBJECT
public:
    SaveAsDialog(LoadAndSave* owner, QString const& typeTitle, QString* description);

    QLineEdit* nameEdit() const { return mpoNameEdit; }
    QTextEdit* descriptionEdit() const { return mpoDescriptionEdit; }
    QPushButton* saveButton() const { return mpoSaveButton; }

Q_SIGNALS:
    void saveAs();

public Q_SLOTS:
    void saveAsClicked();
    void descriptionChanged();
    void saveAsFailed(QString rsMessage);

private:
    QLineEdit* mpoNameEdit;
    QTextEdit* mpoDescriptionEdit;
    QPushButton* mpoSaveButton;
    QPushButton* mpoCancelButton;
    QString* mpsDescription;
};

#endif
