// Rows per second taken in by the log viewer's populate (25,000 rows in
// pages of 100, from packed results, behind its sort proxy), beside the same
// rows appended to a QStandardItemModel behind a QSortFilterProxyModel, in
// one run.
#include "ui/guisettings.h"
#include "ui/logmsgviewer.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/results.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int const ROWS = 25000;
int const PAGE = 100;
int const RUNS = 5;

QList<boost::shared_ptr<Quarn::Buffer>> pages()
{
    QList<boost::shared_ptr<Quarn::Buffer>> packed;
    for (int first = 0; first < ROWS; first += PAGE) {
        Quarn::Results page;
        for (int i = first; i < first + PAGE; ++i) {
            Quarn::Results::Result r;
            r.add(QStringLiteral("SequenceNumber"), QString::number(i + 1));
            r.add(QStringLiteral("MasterDate"), QString::number(1700000000 + i));
            r.add(QStringLiteral("Source"), QStringLiteral("node%1@0001").arg(i % 17));
            r.add(QStringLiteral("Category"), QStringLiteral("Bench"));
            r.add(QStringLiteral("Level"), QString::number(1 + i % 4));
            r.add(QStringLiteral("Log"), QStringLiteral("entry number %1 of the benchmark").arg(i));
            r.add(QStringLiteral("ErrorClear"), QString());
            page.add(r);
        }
        packed << page.pack();
    }
    return packed;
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
    QTemporaryDir home;
    qputenv("QUARN_HOME", home.path().toUtf8());
    qputenv("QUARN_REGISTRY", (home.path() + QStringLiteral("/registry.cfg")).toUtf8());
    Quarn::FixedPath::initialize();
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "Usage: logviewer_bench <logfields.cfg>\n");
        return 2;
    }
    QString const fields = QString::fromLocal8Bit(argv[1]);
    GuiSettings::setLogCap(ROWS);
    QList<boost::shared_ptr<Quarn::Buffer>> const packed = pages();

    std::vector<double> viewerRates;
    std::vector<double> standardRates;
    for (int run = 0; run < RUNS; ++run) {
        LogMsgViewer viewer(fields, QString(), 4, nullptr);
        QElapsedTimer timer;
        timer.start();
        for (auto const& page : packed)
            viewer.populate(page, false);
        viewerRates.push_back(ROWS / (timer.nsecsElapsed() / 1e9));

        QStandardItemModel model(0, 7);
        QSortFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        timer.restart();
        for (auto const& page : packed) {
            Quarn::Results results;
            results.unpack(page);
            for (Quarn::Results::Result const& result : results) {
                QList<QStandardItem*> row;
                for (Quarn::Results::Field const& field : result)
                    row << new QStandardItem(field.value());
                model.insertRow(0, row);
            }
        }
        standardRates.push_back(ROWS / (timer.nsecsElapsed() / 1e9));
    }
    double const ours = median(viewerRates);
    double const peer = median(standardRates);
    std::printf("populate: %.0f rows/s\nQStandardItemModel behind QSortFilterProxyModel: %.0f rows/s\nratio: %.2f\n",
                ours, peer, ours / peer);
    return 0;
}
