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
          << QStringLiteral("/schedulemanager.png") << QStringLiteral("/distributionwarning.png");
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
