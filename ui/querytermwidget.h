#ifndef QUARN_UI_QUERYTERMWIDGET_H
#define QUARN_UI_QUERYTERMWIDGET_H

#include "ui/querybuilderfielddata.h"
#include "ui/querywriter.h"

#include <QAbstractItemModel>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

class GroupComboBox;
class QComboBox;
class QHBoxLayout;
class QPushButton;
class QSpacerItem;

typedef QSharedPointer<QAbstractItemModel> ItemModelPtr;

// One condition of a search: a field, a comparator that suits its data type
// and a value editor that suits the type (and, for dates and machines, the
// comparator). The comparators are refilled before the editor is rebuilt on
// every change of field; the row is complete only with a field, a comparator
// and a value. The field data and the two node models are shared with the
// other rows; the row keeps its references for its life. Takes Tab focus
// itself and hands it to its first part (Tab) or its last (Backtab).
class QueryTermWidget : public QWidget {
    Q_OBJECT

public:
    explicit QueryTermWidget(bool withoutDeleteButton);
    ~QueryTermWidget() override;

    void setNodeModel(ItemModelPtr const& model);
    void setNodeGroupModel(ItemModelPtr const& model);
    void setGroupLayoutFile(QString const& path);
    // Once per row, after setNodeModel: it decides whether machine fields show.
    void setFieldData(FieldDataPtr const& fieldData);

    void setField(int iId);
    void setComparator(QueryComparatorE eComparator);
    void setInputData(QVariant const& value);
    void triggerDelete();
    void setTabOrder();

    int fieldId() const;
    QString displayName() const;
    QString luceneName() const;
    int dataType() const;
    int comparator() const;
    QVariant inputData() const;
    bool isComplete() const;

    GroupComboBox* fieldSelector() const { return mpoFieldSelector; }
    QComboBox* comparatorSelector() const { return mpoComparator; }
    // Null while the row has no value editor.
    QWidget* valueWidget() const { return mbValueWidget ? mpoValueWidget : nullptr; }
    QPushButton* deleteButton() const { return mpoDeleteButton; }

Q_SIGNALS:
    void fieldSelected(QString sLuceneName);
    void deleteRequested();
    void returnPressed();

public Q_SLOTS:
    void setDeleteButtonStatus(bool bEnabled);
    void updateComparatorCombo(int index);
    void updateContextWidget(int index);

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* lastElement() const;
    QWidget* buildValueWidget(int type, QVariant& defaultValue);

    FieldDataPtr mpoFieldData;
    QHBoxLayout* mpoLayout;
    GroupComboBox* mpoFieldSelector;
    QComboBox* mpoComparator;
    bool mbValueWidget;
    QWidget* mpoValueWidget;
    QPushButton* mpoDeleteButton;
    bool mbSpacer;
    QSpacerItem* mpoSpacer;
    int miComparator;
    ItemModelPtr mpoNodeModel;
    ItemModelPtr mpoNodeGroupModel;
    QString msGroupLayoutFile;
};

// Adds the row's term to the writer when the row is complete.
void addWidgetTerm(QueryWriter& writer, QueryTermWidget const* row);

#endif
