#ifndef QUARN_UI_QUERYBUILDERWIDGET_H
#define QUARN_UI_QUERYBUILDERWIDGET_H

#include "ui/querytermwidget.h"

#include <QList>
#include <QScrollArea>
#include <QString>
#include <QVariant>

class QVBoxLayout;

// A growing list of query rows, one condition each, with a blank row at the
// bottom once the owner has added the first: choosing a field in the last row
// appends a new blank row. Every row but the last has an enabled delete
// button. A borderless, transparent scroll area whose fixed height grows with
// its first four rows and then stays, the rows scrolling. The rows are
// children of the inner widget; mtRows holds them in display order. Field
// data and node models reach only rows created after they are set.
class QueryBuilderWidget : public QScrollArea {
    Q_OBJECT

public:
    QueryBuilderWidget(int callerNumber, QString const& groupLayoutFile);
    ~QueryBuilderWidget() override;

    void setFieldData(FieldDataPtr const& fieldData);
    void setNodeModel(ItemModelPtr const& model);
    void setNodeGroupModel(ItemModelPtr const& model);

    int termCount() const { return static_cast<int>(mtRows.size()); }
    QueryTermWidget* term(int index) const;
    FieldDataPtr fieldData() const { return mpoFieldData; }

    static int const SCROLL_AFTER = 4;

Q_SIGNALS:
    void returnPressed();

public Q_SLOTS:
    void addTerm(int iId, QueryComparatorE eComparator, QVariant oData);
    void addBlankTerm();
    void clear();
    void removeDeletedEmitter();
    void handleFieldSelected();

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    FieldDataPtr mpoFieldData;
    QWidget* mpoInner;
    QVBoxLayout* mpoLayout;
    QList<QueryTermWidget*> mtRows;
    int miCallerNumber;
    ItemModelPtr mpoNodeModel;
    ItemModelPtr mpoNodeGroupModel;
    QString msGroupLayoutFile;
};

// Adds the term of every complete row of the builder to the writer.
void addBuilderQuery(QueryWriter& writer, QueryBuilderWidget const* builder);

#endif
