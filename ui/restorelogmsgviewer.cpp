/*
 * Sets up the log viewer in one pass: it picks the log source, pins the search to restores
 * instigated from this machine, lays out the inherited widgets and runs the first search. The
 * order counts, because the fixed terms must be in place before searchLogs() runs.
 */
#include "ui/restorelogmsgviewer.h"

#include "ui/guisettings.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTableView>

QString RestoreLogMsgViewer::instigatorField()
{
    return QStringLiteral("LogTag") + QStringLiteral("RestoreInstigator");
}

void RestoreLogMsgViewer::initialise()
{
    LogFieldDataPtr const fields = fieldData();
    // Off the master, both query editors lose their node models and get the field data again, and
    // the searches go to the LogKeeper at the master's address.
    if (!GuiSettings::isMaster()) {
        setLogKeeperAddress(Quarn::MsgAddress(GuiSettings::masterName(), QStringLiteral("LogKeeper"), QString()));
        termRow()->setNodeModel(ItemModelPtr());
        termRow()->setNodeGroupModel(ItemModelPtr());
        termRow()->setFieldData(fields);
        queryBuilder()->setNodeModel(ItemModelPtr());
        queryBuilder()->setNodeGroupModel(ItemModelPtr());
        queryBuilder()->setFieldData(fields);
        // The rows made before the node lists went keep them; start again.
        reset();
    }
    if (fields) {
        QList<QueryTerm> terms;
        QString const machine = Quarn::Context::address().machine().fullName();
        // The instigator is looked for among the unsearchable fields, so the user gets no say in
        // this term; it is added as a fixed one.
        for (int id : fields->unsearchableFields()) {
            FieldDefinition& field = fields->fieldData(id);
            // A field whose default comparator is 0 is passed over before its name is looked at.
            if (field.defaultComparator == 0)
                continue;
            QTRACE(Quarn::eTraceApplication, TraceNormal,
                   << "Checking field name" << field.luceneName << "against " << instigatorField());
            if (field.luceneName != instigatorField())
                continue;
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Adding name" << machine);
            QueryTerm term = fieldTerm(id);
            term.value = machine;
            terms << term;
        }
        addFixedTerms(terms);
    }
    auto* const criteria = new QGridLayout(criteriaBox());
    criteria->addWidget(termRow(), 0, 0);
    criteria->addWidget(searchButton(), 0, 1);
    criteria->addWidget(cancelButton(), 0, 2);
    criteria->addWidget(resetButton(), 0, 3);
    criteria->addWidget(expandButton(), 0, 4);
    // The query builder spans all five columns, under the term row and its four buttons.
    criteria->addWidget(queryBuilder(), 1, 0, 1, 5);
    criteria->setColumnStretch(0, 1);
    auto* const results = new QGridLayout(resultsBox());
    results->addWidget(table(), 1, 0);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(criteriaBox(), 0, 0);
    layout->addWidget(resultsBox(), 1, 0);
    layout->setColumnStretch(0, 1);
    layout->setRowStretch(1, 1);
    searchLogs();
}
