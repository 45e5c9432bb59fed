#include "platform/volumetable.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "platform/atomicfile.h"
#include "platform/errortext.h"

#include <QStringList>

namespace Quarn::Platform {

namespace {

QString const VOLUME_ITEM = QStringLiteral("Volume");
QString const LETTER_ITEM = QStringLiteral("Letter");
QString const MOUNT_POINT_ITEM = QStringLiteral("MountPoint");
QString const BACKING_ITEM = QStringLiteral("BackingDirectory");
QString const SNAPSHOT_ITEM = QStringLiteral("Snapshot");

QString volumeName(int index)
{
    return QStringLiteral("volume %1").arg(index + 1);
}

} // namespace

QString const VolumeTable::FILE_NAME = QStringLiteral("volumes.cfg");

QString VolumeTable::defaultPath()
{
    QString const config = FixedPath::config();
    return config.isEmpty() ? QString() : config + QLatin1Char('/') + FILE_NAME;
}

VolumeTable::VolumeTable() : meResult(eVolumeTableMissing) {}

VolumeTable::ResultE VolumeTable::load()
{
    return load(defaultPath());
}

VolumeTable::ResultE VolumeTable::fail(ResultE result, QString const& error)
{
    mtVolumes.clear();
    meResult = result;
    msError = error;
    QTRACE(eTraceFixedPath, TraceAlways, << "Volume table" << msPath << ":" << error);
    return result;
}

VolumeTable::ResultE VolumeTable::load(QString const& path)
{
    msPath = path;
    mtVolumes.clear();
    msError.clear();
    if (path.isEmpty())
        return fail(eVolumeTableUnreadable, QStringLiteral("no configuration directory"));

    QByteArray bytes;
    unsigned error = 0;
    switch (readFile(path, MAXIMUM_FILE_BYTES, bytes, error)) {
    case eReadFileOk:
        break;
    case eReadFileMissing:
        meResult = eVolumeTableMissing;
        return meResult;
    case eReadFileTooLarge:
        return fail(eVolumeTableUnreadable, QStringLiteral("file larger than %1 bytes").arg(MAXIMUM_FILE_BYTES));
    default:
        return fail(eVolumeTableUnreadable, QStringLiteral("cannot be read: ") + Platform::errorText(error));
    }
    XmlList list;
    if (!list.fromBinary(bytes))
        return fail(eVolumeTableUnreadable, QStringLiteral("not a typed list"));

    QList<VolumeS> volumes;
    int index = 0;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next(), ++index) {
        QString const where = volumeName(index);
        if (it.name() != VOLUME_ITEM || it.type() != XmlList::eTypeList)
            return fail(eVolumeTableInvalid, QStringLiteral("item %1 (\"%2\") is not a \"Volume\" list").arg(index + 1).arg(it.name()));
        QString letter, mountPoint, backing, snapshot;
        bool haveLetter = false, haveMountPoint = false, haveBacking = false, haveSnapshot = false;
        for (XmlListIterator field = it.listIterator(); !field.isNull(); field.next()) {
            QString const name = field.name();
            QString* value = nullptr;
            bool* have = nullptr;
            if (name == LETTER_ITEM) {
                value = &letter;
                have = &haveLetter;
            } else if (name == MOUNT_POINT_ITEM) {
                value = &mountPoint;
                have = &haveMountPoint;
            } else if (name == BACKING_ITEM) {
                value = &backing;
                have = &haveBacking;
            } else if (name == SNAPSHOT_ITEM) {
                value = &snapshot;
                have = &haveSnapshot;
            } else {
                return fail(eVolumeTableInvalid, where + QStringLiteral(": unknown field \"%1\"").arg(name));
            }
            if (*have)
                return fail(eVolumeTableInvalid, where + QStringLiteral(": field \"%1\" given twice").arg(name));
            if (field.type() != XmlList::eTypeString)
                return fail(eVolumeTableInvalid, where + QStringLiteral(": field \"%1\" is not a string").arg(name));
            *value = field.getString();
            *have = true;
        }
        if (!haveLetter)
            return fail(eVolumeTableInvalid, where + QStringLiteral(": no \"Letter\""));
        if (!haveMountPoint)
            return fail(eVolumeTableInvalid, where + QStringLiteral(": no \"MountPoint\""));
        if (!haveBacking)
            return fail(eVolumeTableInvalid, where + QStringLiteral(": no \"BackingDirectory\""));
        if (!haveSnapshot)
            return fail(eVolumeTableInvalid, where + QStringLiteral(": no \"Snapshot\""));

        VolumeS volume;
        if (letter.size() != 1 || letter.at(0).unicode() > 0x7f || !letter.at(0).isLetter())
            return fail(eVolumeTableInvalid, where + QStringLiteral(": letter \"%1\" is not one letter A to Z").arg(letter));
        volume.msLetter = letter.toUpper();
        if (!normalPath(mountPoint, volume.msMountPoint))
            return fail(eVolumeTableInvalid, where + QStringLiteral(": mount point \"%1\" is not an absolute path").arg(mountPoint));
        if (!normalPath(backing, volume.msBackingDirectory))
            return fail(eVolumeTableInvalid,
                        where + QStringLiteral(": backing directory \"%1\" is not an absolute path").arg(backing));
        if (!snapshotBackendFromName(snapshot, volume.meSnapshot))
            return fail(eVolumeTableInvalid,
                        where + QStringLiteral(": snapshot backend \"%1\" is not btrfs, lvm or none").arg(snapshot));

        for (int other = 0; other < volumes.size(); ++other) {
            VolumeS const& known = volumes.at(other);
            QString const clash = where + QStringLiteral(" and ") + volumeName(other);
            if (known.msLetter == volume.msLetter)
                return fail(eVolumeTableInvalid, clash + QStringLiteral(" share the letter %1").arg(volume.msLetter));
            if (known.msMountPoint == volume.msMountPoint)
                return fail(eVolumeTableInvalid, clash + QStringLiteral(" share the mount point %1").arg(volume.msMountPoint));
            if (known.msBackingDirectory == volume.msBackingDirectory)
                return fail(eVolumeTableInvalid,
                            clash + QStringLiteral(" share the backing directory %1").arg(volume.msBackingDirectory));
            if (pathIsInside(volume.msMountPoint, known.msMountPoint) || pathIsInside(known.msMountPoint, volume.msMountPoint))
                return fail(eVolumeTableInvalid, clash + QStringLiteral(" have one mount point inside the other"));
        }
        volumes.append(volume);
    }
    mtVolumes = volumes;
    meResult = eVolumeTableOk;
    return meResult;
}

VolumeTable::VolumeS const* VolumeTable::volumeByLetter(QString const& letter) const
{
    for (VolumeS const& volume : mtVolumes) {
        if (volume.msLetter.compare(letter, Qt::CaseInsensitive) == 0)
            return &volume;
    }
    return nullptr;
}

VolumeTable::VolumeS const* VolumeTable::volumeByMountPoint(QString const& mountPoint) const
{
    QString normal;
    if (!normalPath(mountPoint, normal))
        return nullptr;
    for (VolumeS const& volume : mtVolumes) {
        if (volume.msMountPoint == normal)
            return &volume;
    }
    return nullptr;
}

VolumeTable::VolumeS const* VolumeTable::volumeForPath(QString const& path) const
{
    QString normal;
    if (!normalPath(path, normal))
        return nullptr;
    // Mount points never nest, so at most one holds the path.
    for (VolumeS const& volume : mtVolumes) {
        if (pathIsInside(normal, volume.msMountPoint))
            return &volume;
    }
    return nullptr;
}

QString VolumeTable::snapshotBackendName(SnapshotBackendE backend)
{
    switch (backend) {
    case eSnapshotBtrfs:
        return QStringLiteral("btrfs");
    case eSnapshotLvm:
        return QStringLiteral("lvm");
    default:
        return QStringLiteral("none");
    }
}

bool VolumeTable::snapshotBackendFromName(QString const& name, SnapshotBackendE& backend)
{
    for (SnapshotBackendE candidate : {eSnapshotNone, eSnapshotBtrfs, eSnapshotLvm}) {
        if (name == snapshotBackendName(candidate)) {
            backend = candidate;
            return true;
        }
    }
    return false;
}

bool VolumeTable::normalPath(QString const& path, QString& normal)
{
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    QStringList components;
    for (QString const& component : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
        components.append(component);
    }
    normal = QLatin1Char('/') + components.join(QLatin1Char('/'));
    return true;
}

bool VolumeTable::pathIsInside(QString const& inner, QString const& outer)
{
    if (outer == QLatin1String("/"))
        return inner.startsWith(QLatin1Char('/'));
    return inner == outer || (inner.startsWith(outer) && inner.at(outer.size()) == QLatin1Char('/'));
}

} // namespace Quarn::Platform
