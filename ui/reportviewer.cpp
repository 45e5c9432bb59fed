#include "ui/reportviewer.h"

#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

ReportViewer::ReportViewer(QString const& fieldConfig, QString const& notificationFieldConfig, int callerNumber,
                           QWidget* parent)
    : LogMsgViewer(fieldConfig, notificationFieldConfig, callerNumber, parent)
{
    mpoLabel = new QLabel(tr("Select report"), this);
    mpoSelector = new QComboBox(this);
    QDir const folder(reportsPath());
    QStringList files = folder.entryList({QStringLiteral("*.cfg")}, QDir::Files);
    files.sort(Qt::CaseSensitive);
    for (QString const& file : std::as_const(files)) {
        Quarn::Config report(folder.filePath(file), QString());
        QString name;
        report.get(name, QStringLiteral("ReportName"));
        if (name.isEmpty())
            continue;
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "ReportViewer: adding" << name << file);
        mpoSelector->addItem(QCoreApplication::translate("ReportViewer", name.toUtf8().constData()), file);
    }
    connect(mpoSelector, &QComboBox::currentIndexChanged, this, &ReportViewer::loadConfigFile);
}

ReportViewer::~ReportViewer() = default;

void ReportViewer::loadConfigFile(int index)
{
    QString const file = mpoSelector->itemData(index).toString();
    if (file.isEmpty())
        return;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "ReportViewer: loading config" << file);
    if (changeConfig(reportsPath() + QLatin1Char('/') + file))
        searchLogs();
}

void ReportViewer::initialise()
{
    auto* const criteria = new QGridLayout(criteriaBox());
    criteria->addWidget(mpoLabel, 0, 0);
    criteria->addWidget(mpoSelector, 0, 1);
    criteria->addWidget(termRow(), 1, 0, 1, 2);
    criteria->addWidget(searchButton(), 1, 2);
    criteria->addWidget(cancelButton(), 1, 3);
    criteria->addWidget(resetButton(), 1, 4);
    criteria->addWidget(expandButton(), 1, 5);
    criteria->addWidget(queryBuilder(), 2, 0, 1, 6);
    criteria->setColumnStretch(1, 1);
    auto* const results = new QGridLayout(resultsBox());
    results->addWidget(table());
    auto* const frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("EnclosureFrame"));
    auto* const outer = new QGridLayout(frame);
    outer->addWidget(criteriaBox(), 0, 0);
    outer->addWidget(resultsBox(), 1, 0);
    outer->setColumnStretch(0, 1);
    outer->setRowStretch(1, 1);
    auto* const layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    if (mpoSelector->count() > 0) {
        mpoSelector->setCurrentIndex(0);
        loadConfigFile(0);
    }
}
