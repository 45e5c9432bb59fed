// Paints per second of a canvas section of 300 nodes and hit tests per
// second over it, beside, in the same run, a plain QPainter loop drawing the
// same icons and frames from memory and a linear scan over the same
// rectangles.
#include "ui/definearea.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int const NODES = 300;
int const COLUMNS = 20;
int const RUNS = 5;
int const PAINTS = 40;
int const PROBES = 20000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QPoint nodePosition(int i)
{
    return QPoint(36 + (i % COLUMNS) * 64, 52 + (i / COLUMNS) * 48);
}

void report(char const* what, double ours, double peer)
{
    std::printf("%-28s canvas %12.1f/s  peer %12.1f/s  ratio %.3f\n", what, ours, peer, peer > 0 ? ours / peer : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir scratch;
    QString const icon = scratch.filePath(QStringLiteral("icon.png"));
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(QColor(40, 120, 200));
    picture.save(icon, "PNG");

    QByteArray text = "<root><Section id=\"s\">";
    for (int i = 0; i < NODES; ++i) {
        QPoint const p = nodePosition(i);
        text += "<Node type=\"ResourceNode\" name=\"n" + QByteArray::number(i) + "\"><Id value=\"" +
                QByteArray::number(i + 1) + "\"/><Coords x=\"" + QByteArray::number(p.x()) + "\" y=\"" +
                QByteArray::number(p.y()) + "\"/><Icon name=\"" + icon.toUtf8() + "\"/></Node>";
    }
    text += "</Section></root>";
    QString const path = scratch.filePath(QStringLiteral("bench.dfl"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return 1;
    file.close();

    DefineArea canvas(QStringLiteral("palette"), nullptr, MenuActionsList(), QStringLiteral("bench"), false, true,
                      true, true, true, true, true, false, true, false, false);
    canvas.resize(64 * COLUMNS + 80, 48 * (NODES / COLUMNS) + 120);
    if (!canvas.loadGraph(path))
        return 1;
    canvas.showSection(QStringLiteral("s"));
    QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);

    // A node is hit on its icon's edges too: 33 x 33 from its corner.
    std::vector<QRect> rects;
    for (int i = 0; i < NODES; ++i)
        rects.emplace_back(nodePosition(i), QSize(33, 33));
    std::vector<QPoint> probes;
    QRandomGenerator random(7);
    for (int i = 0; i < PROBES; ++i)
        probes.emplace_back(random.bounded(canvas.width()), random.bounded(canvas.height()));

    std::vector<double> paint, plainPaint, hits, plainHits;
    int found = 0;
    for (int run = 0; run < RUNS; ++run) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < PAINTS; ++i)
            canvas.render(&target);
        paint.push_back(PAINTS * 1000.0 / std::max<qint64>(1, clock.elapsed()));

        // The peer: the same icons, scaled once, and frames from memory.
        QPixmap const scaled = QPixmap(icon).scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        QPen const frame(QBrush(Qt::darkGray, Qt::SolidPattern), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        clock.restart();
        for (int i = 0; i < PAINTS; ++i) {
            QPainter painter(&target);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.fillRect(target.rect(), Qt::white);
            painter.setPen(frame);
            for (QRect const& rect : rects) {
                painter.drawPixmap(rect.topLeft(), scaled);
                // The frame of the node's 32-pixel icon.
                painter.drawRect(rect.x() - 2, rect.y() - 2, 36, 36);
            }
        }
        plainPaint.push_back(PAINTS * 1000.0 / std::max<qint64>(1, clock.elapsed()));

        clock.restart();
        for (QPoint const& probe : probes)
            found += canvas.graph().hasNodeAt(probe, QStringLiteral("s")) ? 1 : 0;
        hits.push_back(PROBES * 1000.0 / std::max<qint64>(1, clock.elapsed()));

        clock.restart();
        for (QPoint const& probe : probes)
            found -= std::any_of(rects.begin(), rects.end(), [&probe](QRect const& r) { return r.contains(probe); })
                         ? 1
                         : 0;
        plainHits.push_back(PROBES * 1000.0 / std::max<qint64>(1, clock.elapsed()));
    }
    std::printf("%d nodes, %d paints and %d hit tests per run, medians of %d runs\n", NODES, PAINTS, PROBES, RUNS);
    report("paints of the section", median(paint), median(plainPaint));
    report("hit tests", median(hits), median(plainHits));
    if (found != 0)
        std::printf("note: the hit tests disagree on %d probes\n", found);
    return 0;
}
