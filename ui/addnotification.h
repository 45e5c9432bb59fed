#ifndef QUARN_UI_ADDNOTIFICATION_H
#define QUARN_UI_ADDNOTIFICATION_H

#include "ui/logfielddata.h"
#include "ui/querywriter.h"

#include "baselibrary/xmllist.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class QCheckBox;
class QFrame;
class QGroupBox;
class QPushButton;
class QRadioButton;
class QueryBuilderWidget;
class QueryTermWidget;

typedef Quarn::XmlList XmlListO;

// The notification conditions file and the message that makes the log keeper
// read it again; shared by the two dialogs that write the file.
namespace NotificationFile {
// notification.cfg in the console's notification saves.
QString path();
// Tells the local log keeper to read the file again; not awaited.
void sendReload();
} // namespace NotificationFile

// The dialog that writes one notification condition: criteria from the query
// builder over the notification fields, the match behaviour and the methods
// (one check box per handler definition file, in file-name order). In
// emitting mode it hands the condition to its opener; in saving mode it
// appends it to the conditions file and tells the log keeper. The check boxes
// show the translated handler name and carry the encoded untranslated one
// as object name; the condition stores the untranslated name.
class AddNotification : public QDialog {
    Q_OBJECT

public:
    AddNotification(QString const& fieldsFile, QWidget* parent, bool bEmitting);
    ~AddNotification() override;

    void setTerms(QList<QueryTerm> const& terms);
    void setMatchBehaviour(bool bNotify, bool bIgnoreFurther);
    void setMethods(QList<QPair<QString, QString>> const& methods);
    void setEditMode(bool bEditMode);
    XmlListO createCriterionXml(QueryTermWidget const* row) const;

    QueryBuilderWidget* queryBuilder() const { return mpoQueryBuilder; }
    QRadioButton* notifyButton() const { return mpoNotifyButton; }
    QRadioButton* ignoreButton() const { return mpoIgnoreButton; }
    QCheckBox* ignoreFurtherBox() const { return mpoIgnoreFurtherBox; }
    QGroupBox* methodsBox() const { return mpoMethodsBox; }
    QPushButton* addButton() const { return mpoAddButton; }
    QList<QCheckBox*> methodBoxes() const { return mtMethodOrder; }

Q_SIGNALS:
    void editedCriteriaXml(XmlListO const& roCriteriaXml, bool bAdd);

public Q_SLOTS:
    void onIgnoreChange();
    void addCriteria();

private:
    LogFieldDataPtr mpoFieldData;
    QFrame* mpoContentFrame;
    QGroupBox* mpoMatchBox;
    QGroupBox* mpoMethodsBox;
    QRadioButton* mpoIgnoreButton;
    QRadioButton* mpoNotifyButton;
    QCheckBox* mpoIgnoreFurtherBox;
    QPushButton* mpoAddButton;
    QPushButton* mpoCancelButton;
    QueryBuilderWidget* mpoQueryBuilder;
    QMap<QCheckBox*, QString> mtMethodFiles;
    // The untranslated name behind each check box, and the boxes in order.
    QMap<QCheckBox*, QString> mtMethodNames;
    QList<QCheckBox*> mtMethodOrder;
    bool mbEditMode;
    bool mbEmitting;
};

#endif
