#ifndef QUARN_UI_DESCRIPTIONDIALOG_H
#define QUARN_UI_DESCRIPTIONDIALOG_H

#include <QString>
#include <QWidget>

class LoadAndSave;
class QLabel;
class QTextEdit;

// The description of the open document, edited inside its editor: every
// change is the owner's description at once and marks the document changed.
class DescriptionDialog : public QWidget {
    Q_OBJECT
public:
    DescriptionDialog(LoadAndSave* owner, QString const& name, QString* description);

    QLabel* heading() const { return mpoHeading; }
    QTextEdit* edit() const { return mpoEdit; }

public Q_SLOTS:
    void saveDescriptionClicked();

private:
    QLabel* mpoHeading;
    QTextEdit* mpoEdit;
    QString* mpsDescription;
};

#endif
