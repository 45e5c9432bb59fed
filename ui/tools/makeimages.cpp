// Makes the console's images: plain pictures of our own under the names the
// console looks for, written into the folder named on the command line.

#include "ui/iconcache.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QStringList>

#include <cstdio>

namespace {

// A rounded tile of a colour taken from the name, with the name's first
// letter; glow twins are lighter and ringed.
bool makeImage(QString const& path, int size)
{
    QString const base = QFileInfo(path).completeBaseName();
    bool const glow = base.endsWith(QLatin1String("-glow"));
    QString const stem = glow ? base.left(base.size() - 5) : base;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = QColor::fromHsv(static_cast<int>(qHash(stem) % 360), 150, 190);
    if (glow)
        colour = colour.lighter(135);
    painter.setBrush(colour);
    painter.setPen(glow ? QPen(QColor(255, 220, 90), size / 12.0) : QPen(colour.darker(150), 1));
    qreal const margin = size / 10.0;
    painter.drawRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size / 6.0, size / 6.0);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(size / 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Marks that tell the toolbar's actions apart; the first letter elsewhere.
    static QHash<QString, QString> const MARKS{{QStringLiteral("savecompile"), QStringLiteral("A")},
                                               {QStringLiteral("startpolicyanimation"), QStringLiteral(">")},
                                               {QStringLiteral("stoppolicyanimation"), QStringLiteral("#")},
                                               {QStringLiteral("distributionwarning"), QStringLiteral("!")}};
    QString const letter = MARKS.value(stem, stem.isEmpty() ? QStringLiteral("?") : stem.left(1).toUpper());
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, letter);
    painter.end();
    return QDir().mkpath(QFileInfo(path).absolutePath()) && image.save(path, "PNG");
}

// The canvas preview's frames: a blob that grows with its number (16 x 16)
// and a ring that widens with its number (64 x 64).
bool makePreviewFrame(QString const& path, bool ring, int step)
{
    int const size = ring ? 64 : 16;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (ring) {
        qreal const radius = 8 + step * 4.5;
        painter.setPen(QPen(QColor(60, 150, 90, 255 - step * 30), 3));
        painter.drawEllipse(QPointF(32, 32), radius, radius);
    } else {
        qreal const radius = 2.5 + step * 1.3;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(40, 110, 200));
        painter.drawEllipse(QPointF(8, 8), radius, radius);
    }
    painter.end();
    return QDir().mkpath(QFileInfo(path).absolutePath()) && image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: makeimages <folder>\n");
        return 2;
    }
    QString const folder = QString::fromLocal8Bit(argv[1]);
    QStringList big;
    for (char const* base : {"nodeauth", "policy", "dataflow", "monitor", "logs", "report", "stats", "restore"}) {
        big << QStringLiteral("/navigation/%1.png").arg(QLatin1String(base))
            << QStringLiteral("/navigation/%1-glow.png").arg(QLatin1String(base));
    }
    big << QStringLiteral("/about.png") << QStringLiteral("/wizardleft.png") << QStringLiteral("/Install GFX.png");
    QStringList small = iconCacheFiles();
    small << QStringLiteral("/navigation.png") << QStringLiteral("/new.png") << QStringLiteral("/open.png")
          << QStringLiteral("/save.png") << QStringLiteral("/savecompile.png")
          << QStringLiteral("/startpolicyanimation.png") << QStringLiteral("/stoppolicyanimation.png")
          << QStringLiteral("/schedulemanager.png") << QStringLiteral("/distributionwarning.png")
          << QStringLiteral("/LV_Background.png") << QStringLiteral("/LV_Information.png")
          << QStringLiteral("/LV_Warning.png") << QStringLiteral("/LV_Error.png")
          << QStringLiteral("/LV_Unknown.png") << QStringLiteral("/LV_loglock.png")
          << QStringLiteral("/LV_logunlock.png") << QStringLiteral("/LV_filebadge.png");
    // The result trees' timeline buttons.
    for (char const* step : {"plus", "minus", "left", "right", "reset"})
        small << QStringLiteral("/navigate_%1.png").arg(QLatin1String(step));
    // The icons of the installed palette entries, beside the entries.
    for (char const* icon :
         {"datasource-palette/desktop-node", "datasource-palette/laptop-node", "datasource-palette/server-node",
          "datasource-palette/desktop-vm-node", "datasource-palette/server-vm-node", "datasource-palette/laptop-group",
          "datasource-palette/desktop-group", "datasource-palette/server-group", "datasource-palette/mixed-group",
          "datasource-palette/foreign-source", "datamover-palette/continuous", "datamover-palette/batch",
          "datamover-palette/mirror2mirror", "datadestination-palette/mirror-desktop",
          "datadestination-palette/mirror-laptop", "datadestination-palette/mirror-desktop-vm",
          "datadestination-palette/mirror-server", "datadestination-palette/mirror-server-vm",
          "datadestination-palette/repository", "datadestination-palette/foreign-destination",
          "operations-palette/block", "operations-palette/log", "operations-palette/mirror",
          "operations-palette/version", "operations-palette/backup", "operations-palette/cdp",
          "operations-palette/index", "operations-palette/shred", "operations-palette/tag",
          "operations-palette/snapshot", "classification-palette/path", "foreignnodes-palette/remote-file-system",
          "foreignnodes-palette/amazon-s3", "foreignnodes-palette/nirvanix"}) {
        small << QStringLiteral("/%1.png").arg(QLatin1String(icon)) << QStringLiteral("/%1-glow.png").arg(QLatin1String(icon));
    }
    // The monitor's node badges.
    for (char const* badge : {"needsresyncbadge", "resyncingbadge", "validatingbadge", "asyncbadge", "logbadge",
                              "rulesbadge", "restorebadge", "stoppedreplicationbadge", "stoppedfilterbadge",
                              "insyncbadge"})
        small << QStringLiteral("/%1.png").arg(QLatin1String(badge));
    // The canvas's logic, landing-zone and badge icons.
    small << QStringLiteral("/or.png") << QStringLiteral("/and.png") << QStringLiteral("/landingzone.png")
          << QStringLiteral("/unimplementedpolicies.png");
    // The mark of an attribute page with a checked policy.
    small << QStringLiteral("/haschecked.png");
    for (int step = 1; step <= 4; ++step) {
        if (!makePreviewFrame(folder + QStringLiteral("/travelblob%1.png").arg(step), false, step))
            return 1;
    }
    for (int step = 1; step <= 5; ++step) {
        if (!makePreviewFrame(folder + QStringLiteral("/expand%1.png").arg(step), true, step))
            return 1;
    }
    // The node authorization page's node icons.
    for (char const* icon : {"laptop-node-up", "laptop-node-down", "workstation-node-up", "workstation-node-down",
                             "workstation-vm-node-up", "workstation-vm-node-down", "server-node-up",
                             "server-node-down", "server-vm-node-up", "server-vm-node-down", "node-master",
                             "node-unknown", "dr-node-up", "dr-node-down"})
        small << QStringLiteral("/nodes/%1.png").arg(QLatin1String(icon));
    for (QString const& name : big) {
        small.removeAll(name);
        if (!makeImage(folder + name, 64))
            return 1;
    }
    for (QString const& name : small) {
        if (!makeImage(folder + name, 32))
            return 1;
    }
    return 0;
}
