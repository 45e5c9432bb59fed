#ifndef QUARN_UI_INPUTDIALOG_H
#define QUARN_UI_INPUTDIALOG_H

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// A one-line text prompt. The caller's string follows every edit, so after
// exec() it holds the last text typed whichever button closed the dialog;
// OK is enabled only while the line is not empty.
class InputDialog : public QDialog {
    Q_OBJECT
public:
    InputDialog(QWidget* parent, QString const& prompt, QString& result, QString const& initialText);

    QLineEdit* lineEdit() const { return mpoEdit; }
    QPushButton* okButton() const { return mpoOk; }
    QPushButton* cancelButton() const { return mpoCancel; }

public Q_SLOTS:
    void textChanged(QString const& text);
    void setOkButtonState();

private:
    QLabel* mpoLabel;
    QLineEdit* mpoEdit;
    QPushButton* mpoOk;
    QPushButton* mpoCancel;
    QString* mpsResult;
};

#endif
