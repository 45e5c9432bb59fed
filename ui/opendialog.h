#ifndef QUARN_UI_OPENDIALOG_H
#define QUARN_UI_OPENDIALOG_H

#include <QDialog>
#include <QString>

class LoadAndSave;
class QCompleter;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

// Lets the administrator pick a saved document of one extension from the
// saves folder, or delete one. It keeps no state of its own beyond its
// widgets: the chosen name goes straight into the owner's open name, and
// opening and deleting are the owner's. Application-modal.
class OpenDialog : public QDialog {
    Q_OBJECT
public:
    OpenDialog(LoadAndSave* owner, QString const& extension, QString* openName, bool withDescription);

    QLineEdit* nameEdit() const { return mpoNameEdit; }
    QListWidget* list() const { return mpoList; }
    QTextEdit* descriptionView() const { return mpoDescription; }
    QPushButton* deleteButton() const { return mpoDeleteButton; }
    QPushButton* openButton() const { return mpoOpenButton; }

Q_SIGNALS:
    void openDefinition();

public Q_SLOTS:
    void loadFileList();
    void openClicked();
    void openFailed();
    void fileNameChanged(QString rsFileName);

private:
    QLineEdit* mpoNameEdit;
    QListWidget* mpoList;
    QTextEdit* mpoDescription;
    QPushButton* mpoDeleteButton;
    QPushButton* mpoOpenButton;
    QPushButton* mpoCloseButton;
    QString msExtension;
    QString* mpsOpenName;
    QCompleter* mpoCompleter = nullptr;
    LoadAndSave* mpoOwner;
};

#endif
