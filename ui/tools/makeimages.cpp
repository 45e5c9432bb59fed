// Makes the console's images under the names the console looks for, written
// into the folder named on the command line: each the pictogram of what it
// stands for, rendered from the SVG icons of the Breeze theme Debian ships
// (its folder the second argument, /usr/share/icons/breeze unless given);
// an image the theme has no pictogram for, and every image when the theme is
// not installed, is a tile with a letter of our own.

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
#include <QSvgRenderer>

#include <cstdio>
#include <cstring>

namespace {

// The badges' size: the legend's rows are 25 pixels apart.
int const BADGE_SIZE = 20;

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

// The theme's pictogram for an image's name (without "-glow" and the node
// states "-up" and "-down"), as the theme names its icons.
QHash<QString, QString> const& pictograms()
{
    static QHash<QString, QString> const NAMES{
        // Navigation.
        {QStringLiteral("nodeauth"), QStringLiteral("network-workgroup")},
        {QStringLiteral("policy"), QStringLiteral("document-edit")},
        {QStringLiteral("dataflow"), QStringLiteral("view-process-tree")},
        {QStringLiteral("monitor"), QStringLiteral("utilities-system-monitor")},
        {QStringLiteral("logs"), QStringLiteral("view-list-text")},
        {QStringLiteral("report"), QStringLiteral("view-list-details")},
        {QStringLiteral("stats"), QStringLiteral("view-statistics")},
        {QStringLiteral("restore"), QStringLiteral("document-revert")},
        {QStringLiteral("navigation"), QStringLiteral("view-list-icons")},
        // Tool bar and menus.
        {QStringLiteral("new"), QStringLiteral("document-new")},
        {QStringLiteral("open"), QStringLiteral("document-open")},
        {QStringLiteral("save"), QStringLiteral("document-save")},
        {QStringLiteral("savecompile"), QStringLiteral("run-build")},
        {QStringLiteral("startpolicyanimation"), QStringLiteral("media-playback-start")},
        {QStringLiteral("stoppolicyanimation"), QStringLiteral("media-playback-stop")},
        {QStringLiteral("schedulemanager"), QStringLiteral("view-calendar")},
        {QStringLiteral("distributionwarning"), QStringLiteral("dialog-warning")},
        // Log levels and marks.
        {QStringLiteral("LV_Background"), QStringLiteral("dialog-information")},
        {QStringLiteral("LV_Information"), QStringLiteral("dialog-information")},
        {QStringLiteral("LV_Warning"), QStringLiteral("dialog-warning")},
        {QStringLiteral("LV_Error"), QStringLiteral("dialog-error")},
        {QStringLiteral("LV_Unknown"), QStringLiteral("unknown")},
        {QStringLiteral("LV_loglock"), QStringLiteral("object-locked")},
        {QStringLiteral("LV_logunlock"), QStringLiteral("object-unlocked")},
        {QStringLiteral("LV_filebadge"), QStringLiteral("mail-attachment")},
        // The result trees' timeline.
        {QStringLiteral("navigate_plus"), QStringLiteral("zoom-in")},
        {QStringLiteral("navigate_minus"), QStringLiteral("zoom-out")},
        {QStringLiteral("navigate_left"), QStringLiteral("go-previous")},
        {QStringLiteral("navigate_right"), QStringLiteral("go-next")},
        {QStringLiteral("navigate_reset"), QStringLiteral("zoom-original")},
        // Palette entries: sources, movers, destinations.
        {QStringLiteral("desktop-node"), QStringLiteral("computer")},
        {QStringLiteral("laptop-node"), QStringLiteral("computer-laptop")},
        {QStringLiteral("server-node"), QStringLiteral("network-server")},
        {QStringLiteral("desktop-vm-node"), QStringLiteral("virtualbox")},
        {QStringLiteral("server-vm-node"), QStringLiteral("virtualbox")},
        {QStringLiteral("laptop-group"), QStringLiteral("user-group-new")},
        {QStringLiteral("desktop-group"), QStringLiteral("user-group-new")},
        {QStringLiteral("server-group"), QStringLiteral("network-workgroup")},
        {QStringLiteral("mixed-group"), QStringLiteral("network-workgroup")},
        {QStringLiteral("foreign-source"), QStringLiteral("folder-cloud")},
        {QStringLiteral("continuous"), QStringLiteral("media-playlist-repeat")},
        {QStringLiteral("batch"), QStringLiteral("view-calendar-day")},
        {QStringLiteral("mirror2mirror"), QStringLiteral("folder-sync")},
        {QStringLiteral("mirror-desktop"), QStringLiteral("folder-sync")},
        {QStringLiteral("mirror-laptop"), QStringLiteral("folder-sync")},
        {QStringLiteral("mirror-desktop-vm"), QStringLiteral("folder-sync")},
        {QStringLiteral("mirror-server"), QStringLiteral("folder-sync")},
        {QStringLiteral("mirror-server-vm"), QStringLiteral("folder-sync")},
        {QStringLiteral("repository"), QStringLiteral("drive-harddisk")},
        {QStringLiteral("foreign-destination"), QStringLiteral("folder-cloud")},
        // Operations and classifications.
        {QStringLiteral("block"), QStringLiteral("dialog-cancel")},
        {QStringLiteral("log"), QStringLiteral("view-list-text")},
        {QStringLiteral("mirror"), QStringLiteral("edit-copy")},
        {QStringLiteral("version"), QStringLiteral("view-history")},
        {QStringLiteral("backup"), QStringLiteral("document-save-all")},
        {QStringLiteral("cdp"), QStringLiteral("media-record")},
        {QStringLiteral("index"), QStringLiteral("edit-find")},
        {QStringLiteral("shred"), QStringLiteral("edit-delete-shred")},
        {QStringLiteral("tag"), QStringLiteral("tag")},
        {QStringLiteral("snapshot"), QStringLiteral("camera-photo")},
        {QStringLiteral("path"), QStringLiteral("folder")},
        {QStringLiteral("remote-file-system"), QStringLiteral("folder-network")},
        {QStringLiteral("amazon-s3"), QStringLiteral("folder-cloud")},
        {QStringLiteral("nirvanix"), QStringLiteral("folder-cloud")},
        // The monitor's badges.
        {QStringLiteral("needsresyncbadge"), QStringLiteral("emblem-warning")},
        {QStringLiteral("resyncingbadge"), QStringLiteral("view-refresh")},
        {QStringLiteral("validatingbadge"), QStringLiteral("checkmark")},
        {QStringLiteral("asyncbadge"), QStringLiteral("clock")},
        {QStringLiteral("logbadge"), QStringLiteral("emblem-error")},
        {QStringLiteral("rulesbadge"), QStringLiteral("emblem-important")},
        {QStringLiteral("restorebadge"), QStringLiteral("edit-undo")},
        {QStringLiteral("stoppedreplicationbadge"), QStringLiteral("media-playback-pause")},
        {QStringLiteral("stoppedfilterbadge"), QStringLiteral("media-playback-stop")},
        {QStringLiteral("insyncbadge"), QStringLiteral("emblem-checked")},
        // The node manager's node icons.
        {QStringLiteral("laptop"), QStringLiteral("computer-laptop")},
        {QStringLiteral("workstation"), QStringLiteral("computer")},
        {QStringLiteral("workstation-vm"), QStringLiteral("virtualbox")},
        {QStringLiteral("server"), QStringLiteral("network-server")},
        {QStringLiteral("server-vm"), QStringLiteral("virtualbox")},
        {QStringLiteral("dr"), QStringLiteral("drive-multidisk")},
        {QStringLiteral("node-master"), QStringLiteral("network-server-database")},
        {QStringLiteral("node-unknown"), QStringLiteral("unknown")},
        {QStringLiteral("workstation-group"), QStringLiteral("user-group-new")},
        // Files and folders of the result trees.
        {QStringLiteral("document_plain"), QStringLiteral("text-x-generic")},
        {QStringLiteral("folder_closed"), QStringLiteral("folder")},
        {QStringLiteral("folder_green"), QStringLiteral("folder-green")},
        {QStringLiteral("folder_red"), QStringLiteral("folder-red")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        // The statistics tree: repositories, stores and snapshots (in step,
        // out of step, taken by a user or a backup).
        {QStringLiteral("repositorytree"), QStringLiteral("drive-harddisk")},
        {QStringLiteral("storetree"), QStringLiteral("server-database")},
        {QStringLiteral("form_green"), QStringLiteral("camera-photo")},
        {QStringLiteral("form_yellow"), QStringLiteral("emblem-warning")},
        {QStringLiteral("form_blue"), QStringLiteral("bookmark-new")},
        // The policy wizards' check marks and pictures, the waiting mark, the
        // policy page's description button.
        {QStringLiteral("checkbox"), QStringLiteral("checkmark")},
        {QStringLiteral("checkbox_unchecked"), QStringLiteral("checkbox")},
        {QStringLiteral("checkbox_unchecked_delete"), QStringLiteral("edit-delete-remove")},
        {QStringLiteral("checkbox_unchecked_gearwheel"), QStringLiteral("configure")},
        {QStringLiteral("wizardleft"), QStringLiteral("tools-wizard")},
        {QStringLiteral("Install GFX"), QStringLiteral("package")},
        {QStringLiteral("wait"), QStringLiteral("view-refresh")},
        {QStringLiteral("description"), QStringLiteral("document-properties")},
        {QStringLiteral("about"), QStringLiteral("help-about")},
        {QStringLiteral("Keldram"), QStringLiteral("drive-harddisk")},
        {QStringLiteral("or"), QStringLiteral("list-add")},
        {QStringLiteral("and"), QStringLiteral("link")},
        {QStringLiteral("landingzone"), QStringLiteral("go-next")},
        {QStringLiteral("unimplementedpolicies"), QStringLiteral("emblem-warning")},
        {QStringLiteral("haschecked"), QStringLiteral("checkmark")},
    };
    return NAMES;
}

// The theme's SVG file of an icon, the largest drawing first; empty when the
// theme has none.
QString themeFile(QString const& theme, QString const& icon)
{
    static QStringList const CATEGORIES{QStringLiteral("places"),     QStringLiteral("devices"),
                                        QStringLiteral("actions"),    QStringLiteral("status"),
                                        QStringLiteral("apps"),       QStringLiteral("mimetypes"),
                                        QStringLiteral("emblems"),    QStringLiteral("categories"),
                                        QStringLiteral("preferences")};
    static QStringList const SIZES{QStringLiteral("64"), QStringLiteral("48"), QStringLiteral("32"),
                                   QStringLiteral("22"), QStringLiteral("16"), QStringLiteral("8")};
    for (QString const& size : SIZES) {
        for (QString const& category : CATEGORIES) {
            QString const file = theme + QLatin1Char('/') + category + QLatin1Char('/') + size + QLatin1Char('/') +
                                 icon + QStringLiteral(".svg");
            if (QFileInfo(file).isFile())
                return file;
        }
    }
    return QString();
}

// The pictogram of the image's name drawn from the theme, a glow twin ringed
// in gold and a node that is down greyed with a red mark; false when the
// theme has no pictogram for it (the caller draws a letter tile).
bool makePictogram(QString const& theme, QString const& path, int size)
{
    QString stem = QFileInfo(path).completeBaseName();
    bool const glow = stem.endsWith(QLatin1String("-glow"));
    if (glow)
        stem.chop(5);
    bool down = false;
    if (stem.endsWith(QLatin1String("-node-up"))) {
        stem.chop(8);
    } else if (stem.endsWith(QLatin1String("-node-down"))) {
        stem.chop(10);
        down = true;
    }
    QString const icon = pictograms().value(stem);
    QString const file = icon.isEmpty() ? QString() : themeFile(theme, icon);
    if (file.isEmpty())
        return false;
    QSvgRenderer renderer(file);
    if (!renderer.isValid())
        return false;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (glow) {
        painter.setPen(QPen(QColor(255, 200, 60), size / 10.0));
        painter.setBrush(QColor(255, 240, 190));
        qreal const inset = size / 16.0;
        painter.drawRoundedRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset), size / 6.0, size / 6.0);
    }
    qreal const margin = size / 8.0;
    renderer.render(&painter, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    if (down) {
        // Greyed, with a red bar across its lower corner.
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(image.rect(), QColor(160, 160, 160, 150));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(210, 40, 40));
        painter.drawEllipse(QRectF(size * 0.58, size * 0.58, size * 0.38, size * 0.38));
        painter.setPen(QPen(Qt::white, size / 16.0));
        painter.drawLine(QPointF(size * 0.67, size * 0.77), QPointF(size * 0.87, size * 0.77));
    }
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
    // --strict: exit code 3 when an image had to be a letter tile.
    bool const strict = argc > 1 && std::strcmp(argv[1], "--strict") == 0;
    int const first = strict ? 2 : 1;
    if (argc - first != 1 && argc - first != 2) {
        std::fprintf(stderr, "usage: makeimages [--strict] <folder> [<icon theme folder>]\n");
        return 2;
    }
    QString const folder = QString::fromLocal8Bit(argv[first]);
    QString const theme =
        argc - first == 2 ? QString::fromLocal8Bit(argv[first + 1]) : QStringLiteral("/usr/share/icons/breeze");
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
          << QStringLiteral("/LV_logunlock.png") << QStringLiteral("/LV_filebadge.png")
          << QStringLiteral("/description.png");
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
    // The monitor's node badges, at the size its legend draws them (its
    // rows are 25 apart; the nodes' badges are drawn at 16).
    QStringList badges;
    for (char const* badge : {"needsresyncbadge", "resyncingbadge", "validatingbadge", "asyncbadge", "logbadge",
                              "rulesbadge", "restorebadge", "stoppedreplicationbadge", "stoppedfilterbadge",
                              "insyncbadge"})
        badges << QStringLiteral("/%1.png").arg(QLatin1String(badge));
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
    // Each image its pictogram; one the theme has none for is a letter tile,
    // which is said, since the console should show none.
    int tiles = 0;
    auto const make = [&](QString const& name, int size) {
        if (makePictogram(theme, folder + name, size))
            return true;
        std::fprintf(stderr, "makeimages: no pictogram for %s: a letter tile\n", qPrintable(name));
        ++tiles;
        return makeImage(folder + name, size);
    };
    for (QString const& name : big) {
        small.removeAll(name);
        badges.removeAll(name);
        if (!make(name, 64))
            return 1;
    }
    for (QString const& name : badges) {
        small.removeAll(name);
        if (!make(name, BADGE_SIZE))
            return 1;
    }
    for (QString const& name : small) {
        if (!make(name, 32))
            return 1;
    }
    return tiles == 0 || !strict ? 0 : 3;
}
