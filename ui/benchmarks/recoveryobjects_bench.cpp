// Results per second added through the plain and grouped recovery object
// models (each version with its redirect), beside the same records added as
// rows of a QStandardItemModel tree grouped the same way, in one run.
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/restorefielddata.h"

#include "baselibrary/results.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QStandardItemModel>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int const RECORDS = 16000;
int const VERSIONS = 4;
int const RUNS = 5;

Quarn::Results::ResultList records()
{
    Quarn::Results results;
    for (int i = 0; i < RECORDS; ++i) {
        Quarn::Results::Result r;
        QString const family = QString::number(i / VERSIONS);
        r.add(QStringLiteral("RecordType"), QStringLiteral("1"));
        r.add(QStringLiteral("FamilyId"), family);
        r.add(QStringLiteral("StoreId"), QStringLiteral("S1"));
        r.add(QStringLiteral("EventSeqNum"), QString::number(i));
        r.add(QStringLiteral("FileName"), QStringLiteral("file-") + family + QStringLiteral(".txt"));
        r.add(QStringLiteral("FileLocation"), QStringLiteral("/data/dir") + QString::number(i % 97));
        r.add(QStringLiteral("FileSize"), QString::number(1000 + i));
        r.add(QStringLiteral("FileModTime"), QString::number(1700000000 + i));
        r.add(QStringLiteral("FileModTimeRepos"), QString::number(1700000100 + i));
        r.add(QStringLiteral("Machine"), QStringLiteral("m1@0001"));
        r.add(QStringLiteral("ObjId"), QStringLiteral("obj") + QString::number(i));
        results.add(r);
    }
    Quarn::Results back;
    back.unpack(results.pack());
    return back.resultList();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    auto const data = boost::make_shared<RestoreFieldData>(QStringLiteral(QUARN_SOURCE_DIR)
                                                           + QStringLiteral("/config/backupsearchfields.cfg"));
    Quarn::Results::ResultList const results = records();
    QList<int> const columns = data->displayableFields();
    std::vector<double> ours;
    std::vector<double> peer;
    for (int run = 0; run < RUNS; ++run) {
        {
            RecoveryObjectModel plain;
            RecoveryObjectModelGrouped grouped(eVersion, eVersionGroup,
                                               {{data->familyIdField(), data->storeIdField()}});
            plain.setFieldData(data);
            grouped.setFieldData(data);
            plain.clear();
            grouped.clear();
            QElapsedTimer timer;
            timer.start();
            for (Quarn::Results::Result const& result : results) {
                auto* const object = new RecoveryObject(&plain, data);
                object->fromResult(result, QStringLiteral("store@0009"));
                if (!plain.addItem(object)) {
                    delete object;
                    continue;
                }
                auto* const redirect = new RecoveryObject(&grouped, data);
                redirect->setRedirectTarget(object);
                if (!grouped.addItem(redirect))
                    delete redirect;
            }
            ours.push_back(RECORDS / (timer.nsecsElapsed() / 1e9));
            grouped.clear();
            plain.clear();
        }
        {
            QStandardItemModel plain;
            QStandardItemModel grouped;
            QHash<QString, QStandardItem*> groups;
            QElapsedTimer timer;
            timer.start();
            for (Quarn::Results::Result const& result : results) {
                QList<QStandardItem*> row;
                QList<QStandardItem*> copy;
                for (int id : columns) {
                    bool ok = true;
                    QString const text = result.value(&ok, data->fieldData(id).luceneName);
                    row << new QStandardItem(text);
                    copy << new QStandardItem(text);
                }
                row.first()->setCheckable(true);
                copy.first()->setCheckable(true);
                plain.appendRow(row);
                bool ok = true;
                QString const key = result.value(&ok, QStringLiteral("FamilyId")) + QLatin1Char('/')
                                    + result.value(&ok, QStringLiteral("StoreId"));
                QStandardItem*& group = groups[key];
                if (!group) {
                    group = new QStandardItem(key);
                    grouped.appendRow(group);
                }
                group->appendRow(copy);
            }
            peer.push_back(RECORDS / (timer.nsecsElapsed() / 1e9));
        }
    }
    double const a = median(ours);
    double const b = median(peer);
    std::printf("recovery object models: %.0f results/s (median of %d runs of %d versions with redirects)\n", a,
                RUNS, RECORDS);
    std::printf("QStandardItemModel tree: %.0f results/s\n", b);
    std::printf("ratio (recovery object models / QStandardItemModel): %.2f\n", a / b);
    return 0;
}
