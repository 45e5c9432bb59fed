/*
 * Turns one settings entry into an item that can be asked of its store, and holds the path rules
 * that go with it. The constructor reads type and object id, then init reads the rest, building
 * the target from path and differentiator; request later writes these fields out under the batch's
 * own key names.
 */
#include "restoreclient/restoreacceptor/restoreitem.h"

#include "restoreclient/restoreacceptor/restoretrace.h"

#include <QStringList>

using Quarn::XmlList;

RestoreItem::RestoreItem(std::uint32_t restoreId, XmlList const& entry) : muiRestoreId(restoreId)
{
    entry.get(muiType, QStringLiteral("rrItemType"));
    entry.get(msObjectId, QStringLiteral("rrItemId"));
    init(entry);
}

// Relies on muiType being set already, since the type decides whether a target is built.
void RestoreItem::init(XmlList const& entry)
{
    entry.get(msDifferentiator, QStringLiteral("rrItemDiff"));
    QString path;
    entry.get(path, QStringLiteral("rrItemOrigPath"));
    if (muiType == eObject || muiType == eSnapshot) {
        mpoTarget = boost::make_shared<TargetPath>(path, msDifferentiator);
        if (muiType == eSnapshot)
            entry.get(msSnapshotId, QStringLiteral("rrItemSnapshotId"));
    } else {
        // The unknown type number is dropped here, so request sends ItemType 0 and an empty
        // restore_file_path.
        muiType = eInert;
    }
    unsigned long long sequence = 0;
    if (entry.get(sequence, QStringLiteral("rrSequence")))
        mulSequence = sequence;
    QString identifier;
    if (entry.get(identifier, QStringLiteral("rrIdent")) && !identifier.isEmpty())
        msRestoreIdentifier = identifier;
    entry.get(muiFilterType, QStringLiteral("rrFilter"));
}

XmlList RestoreItem::request() const
{
    XmlList out;
    out.set(QStringLiteral("ItemType"), static_cast<unsigned>(muiType), XmlList::eSetModify);
    out.set(QStringLiteral("RestoreId"), static_cast<unsigned>(muiRestoreId), XmlList::eSetModify);
    out.set(QStringLiteral("obj_id"), msObjectId, XmlList::eSetModify);
    out.set(QStringLiteral("sequence"), static_cast<unsigned long long>(mulSequence), XmlList::eSetModify);
    out.set(QStringLiteral("restore_file_path"), mpoTarget ? mpoTarget->firstPath() : QString(), XmlList::eSetModify);
    if (muiType == eSnapshot)
        out.set(QStringLiteral("snap_id"), msSnapshotId, XmlList::eSetModify);
    if (!msRestoreIdentifier.isEmpty())
        out.set(QStringLiteral("restoreIdentifier"), msRestoreIdentifier, XmlList::eSetModify);
    out.set(QStringLiteral("filterType"), static_cast<unsigned>(muiFilterType), XmlList::eSetModify);
    return out;
}

TargetPathPointer RestoreItem::childPath(QString const& path) const
{
    return boost::make_shared<TargetPath>(path, msDifferentiator);
}

QString canonicalPath(QString const& path)
{
    if (path.isEmpty())
        return QString();
    QString const rest = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    if (rest.isEmpty())
        return QStringLiteral("/");
    // Empty parts are kept by the split, so "a//b" and "a/b/" are refused rather than tidied,
    // while "a/b" gives "/a/b".
    QStringList const parts = rest.split(QLatin1Char('/'));
    for (QString const& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return QString();
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

bool pathUnder(QString const& path, QString const& base)
{
    if (path.isEmpty() || base.isEmpty())
        return false;
    // The root already ends in the separator, so the test below would look for a second one and
    // fail for "/a".
    if (base == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    // The equality test comes first, so at() is reached only when path is longer than base. With
    // base "/a/b", "/a/bc" has "c" at index 4 and is outside; "/a/b/c" has "/" there and is under
    // it.
    return path == base || (path.startsWith(base) && path.at(base.size()) == QLatin1Char('/'));
}
