/*
 * Lays out the log viewer of the monitor page, turns a list of machines and a level into a search,
 * and acknowledges the records on show. Each call of showLogsForNodes drops the terms of the call
 * before, builds new ones from the field definitions and then runs the search. clearErrors works
 * on the rows the model holds when it is called, so what it clears depends on the search that
 * filled the model.
 */
#include "ui/monitorlogmsgviewer.h"

#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"

#include "baselibrary/trace.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTableView>

void MonitorLogMsgViewer::initialise()
{
    auto* const criteria = new QGridLayout(criteriaBox());
    criteria->addWidget(termRow(), 0, 0);
    criteria->addWidget(searchButton(), 0, 1);
    criteria->addWidget(cancelButton(), 0, 2);
    criteria->addWidget(resetButton(), 0, 3);
    criteria->addWidget(expandButton(), 0, 4);
    criteria->addWidget(queryBuilder(), 1, 0, 1, 5);
    criteria->setColumnStretch(0, 1);
    criteria->setContentsMargins(5, 2, 5, 2);
    auto* const results = new QGridLayout(resultsBox());
    results->addWidget(table());
    auto* const layout = new QGridLayout(this);
    layout->addWidget(criteriaBox(), 0, 0);
    layout->addWidget(resultsBox(), 1, 0);
    layout->setColumnStretch(0, 1);
    layout->setRowStretch(1, 1);
    layout->setContentsMargins(5, 2, 5, 2);
    // Hidden rather than left out: the search row and the builder stay laid out in their box while
    // the results get the room.
    criteriaBox()->hide();
}

void MonitorLogMsgViewer::showLogsForNodes(QStringList const& machines, int level)
{
    // The old terms go before the check for field data, so without field data the viewer is left
    // with no terms and runs no search.
    clearFixedTerms();
    clearDefaultTerms();
    LogFieldDataPtr const fields = fieldData();
    if (!fields)
        return;
    QList<QueryTerm> fixed;
    for (int id : fields->unsearchableFields()) {
        FieldDefinition& field = fields->fieldData(id);
        if (field.defaultComparator == 0)
            continue;
        QueryTerm term = fieldTerm(id);
        // Source alone takes the machine list; the other fixed fields use the default value of
        // their definition.
        if (field.luceneName == QLatin1String("Source"))
            term.value = machines;
        else
            term.value = field.defaultValue;
        fixed << term;
    }
    addFixedTerms(fixed);
    int const levelId = fields->fieldId(QStringLiteral("Level"));
    // A log without a usable Level field is searched by the fixed terms alone.
    if (levelId >= 0 && fields->hasField(levelId) && fields->fieldData(levelId).defaultComparator != 0) {
        QueryTerm term = fieldTerm(levelId);
        term.value = QString::number(level);
        addDefaultTerm(term);
    }
    reset();
    searchLogs();
}

void MonitorLogMsgViewer::clearErrors(QString const& acknowledgement)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "MonitorLogViewer: clearing errors with" << acknowledgement);
    if (acknowledgement.isEmpty() || !model())
        return;
    Quarn::XmlList body;
    for (int row = 0; row < model()->rowCount(); ++row) {
        LogMsgObjectPtr const log = model()->logAt(row);
        // A record that already carries an acknowledgement is skipped, so the earlier text is not
        // replaced.
        if (!model()->fieldValue(log, QStringLiteral("ErrorClear")).isEmpty())
            continue;
        Quarn::XmlList item;
        item.set(QStringLiteral("SequenceNumber"), model()->fieldValue(log, QStringLiteral("SequenceNumber")),
                 Quarn::XmlList::eSetModify);
        item.set(QStringLiteral("ErrorClear"), acknowledgement, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("LogKeeperClearItem"), item, Quarn::XmlList::eSetCreate);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "MonitorLogViewer: sending update message");
    Quarn::Msg(logKeeperAddress(), QStringLiteral("LogKeeperUpdate"), body).send();
}
