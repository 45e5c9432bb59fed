/*
 * Reads the palette of foreign node types from XML files into one process-wide table. Each item
 * leads through a chain of files: the palette names a definition, the definition names a template
 * and an icon, and the template names the details screen. An item that fails on the way is traced
 * and skipped while the others still load.
 */
#include "ui/foreigner.h"

#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QDomDocument>
#include <QFile>
#include <QPixmap>

namespace {

int const ICON_SIZE = 48;

// A picture that cannot be loaded gives an empty icon, which does not keep the type from being
// registered. Proportions are not kept: 96 by 48 is squeezed to 48 by 48.
QIcon scaledIcon(QString const& file)
{
    QPixmap const pixmap(file);
    if (pixmap.isNull())
        return QIcon();
    return QIcon(pixmap.scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// An empty result has two meanings, which wellFormed tells apart: the template could not be read,
// or it names no details screen. A missing element on the way is no error, as a null element just
// yields an empty attribute.
QString detailsScreenOf(QString const& templateFile, bool& wellFormed)
{
    QFile file(templateFile);
    QDomDocument document;
    wellFormed = file.open(QIODevice::ReadOnly) && static_cast<bool>(document.setContent(&file));
    if (!wellFormed)
        return QString();
    return document.documentElement()
        .firstChildElement(QStringLiteral("DetailsScreen"))
        .firstChildElement(QStringLiteral("ExtendedScreen"))
        .attribute(QStringLiteral("filename"));
}

} // namespace

QHash<QString, ForeignerPointer>& foreignNodeTypes()
{
    static QHash<QString, ForeignerPointer> registry;
    return registry;
}

QString foreignNodePaletteFolder()
{
    return imagesPath() + QStringLiteral("/foreignnodes-palette/");
}

QStringList loadForeignNodeTypes(QString const& paletteFolder)
{
    // File names are simply appended below, so the folder must end with a slash.
    QString folder = paletteFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    QStringList names;
    Quarn::Config palette;
    if (!palette.load(folder + QStringLiteral("foreignnodes.xml"), QString())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Foreign node palette not readable in" << folder);
        return names;
    }
    for (Quarn::XmlListIterator it = palette.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList || it.name().isEmpty())
            continue;
        QString const name = it.name();
        names << name;
        Quarn::XmlList const item = it.getXmlList();
        QString definition;
        if (!item.get(definition, QStringLiteral("Definition")) || definition.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Foreign node type" << name << "has no definition");
            continue;
        }
        Quarn::Config entry;
        QString templateName;
        QString iconName;
        if (!QFile::exists(folder + definition) || !entry.load(folder + definition, QString()) ||
            !entry.get(templateName, QStringLiteral("Template")) || !entry.get(iconName, QStringLiteral("Icon"))) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Foreign node type" << name << "has no sound definition"
                                                          << definition);
            continue;
        }
        auto const type = boost::shared_ptr<Foreigner>(new Foreigner);
        type->msName = name;
        // "File Share" gets the key "FileShare". Names that differ only in blanks share a key, and
        // the later one wins.
        type->msKey = QString(name).remove(QLatin1Char(' '));
        type->msDefinition = folder + definition;
        type->msIconFile = folder + iconName;
        type->moIcon = scaledIcon(type->msIconFile);
        type->msTemplate = folder + templateName;
        bool wellFormed = false;
        type->msDetailsScreen = detailsScreenOf(type->msTemplate, wellFormed);
        if (!wellFormed) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Foreign node template not well formed"
                                                          << type->msTemplate);
            continue;
        }
        // Replaces an older entry with this key; holders of the old pointer keep the old object. A
        // skipped item leaves an earlier entry in place.
        foreignNodeTypes().insert(type->msKey, type);
    }
    return names;
}
