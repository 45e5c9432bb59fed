#ifndef QUARN_UI_NOTIFICATIONMANAGEMENT_H
#define QUARN_UI_NOTIFICATIONMANAGEMENT_H

#include "ui/addnotification.h"
#include "ui/logfielddata.h"
#include "ui/notificationcriteriamodel.h"

#include "baselibrary/xmllist.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWeakPointer>

class QGroupBox;
class QPushButton;
class QTableView;

// The editor of the notification conditions file: a table of the conditions
// in evaluation order, which the administrator orders, adds to, edits and
// empties, then writes with OK and hands to the log keeper.
//
// Row i of the model and entry i of mtRawConditions are the same condition;
// every change does both in one step, and the file is written from the raw
// conditions alone, so criteria the table cannot show survive a save. Each
// edit dialog stays bound to the condition it was opened on until it closes.
class NotificationManagement : public QDialog {
    Q_OBJECT

public:
    NotificationManagement(QString const& fieldsFile, QWidget* parent);
    ~NotificationManagement() override;

    void loadConditions();
    // False when the file could not be written; the dialog then stays changed.
    bool saveConditions();
    void setChanged(bool bChanged);

    QTableView* table() const { return mpoCriteriaTable; }
    NotificationCriteriaModel* model() const { return mpoModel; }
    QList<Quarn::XmlList> const& rawConditions() const { return mtRawConditions; }
    bool isChanged() const { return mbChanged; }
    // The edit dialog opened last by addCriteria() or editCriteria().
    AddNotification* lastEditor() const { return mpoLastEditor; }
    QPushButton* button(QString const& text) const;

public Q_SLOTS:
    void addCriteria();
    void editCriteria();
    void saveEditedCriteria(XmlListO const& roCriteriaList, bool bAdd);
    void moveUp();
    void moveDown();
    void okClicked();
    void remove();
    void selectionUpdated();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void fillObject(NotificationCriteriaObject& object, Quarn::XmlList const& condition) const;
    void appendCondition(Quarn::XmlList const& condition);
    int currentRow() const;
    int rowOf(NotificationCriteriaObjectPtr const& object) const;
    void selectRow(int row);

    QGroupBox* mpoConditionsBox;
    QTableView* mpoCriteriaTable;
    QPushButton* mpoRemoveButton;
    QPushButton* mpoAddButton;
    QPushButton* mpoEditButton;
    QPushButton* mpoCancelButton;
    QPushButton* mpoOkButton;
    QPushButton* mpoMoveUpButton;
    QPushButton* mpoMoveDownButton;
    LogFieldDataPtr mpoFieldData;
    NotificationCriteriaModel* mpoModel;
    QString msFieldsFile;
    QList<Quarn::XmlList> mtRawConditions;
    bool mbChanged;
    // The condition each open edit dialog was opened on.
    QMap<AddNotification*, QWeakPointer<NotificationCriteriaObject>> mtEditTargets;
    QPointer<AddNotification> mpoLastEditor;
};

#endif
