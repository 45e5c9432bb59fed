#include "platform/drivetype.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace Quarn::Platform {

namespace {

// Network file systems, as the kernel names them in the mount table.
QStringList const REMOTE_TYPES = {
    QStringLiteral("nfs"),       QStringLiteral("nfs4"),           QStringLiteral("cifs"),  QStringLiteral("smb3"),
    QStringLiteral("smbfs"),     QStringLiteral("ncpfs"),          QStringLiteral("9p"),    QStringLiteral("ceph"),
    QStringLiteral("afs"),       QStringLiteral("ocfs2"),          QStringLiteral("gfs2"),  QStringLiteral("lustre"),
    QStringLiteral("davfs"),     QStringLiteral("glusterfs"),      QStringLiteral("fuse.glusterfs"),
    QStringLiteral("fuse.sshfs")};

QStringList const MEMORY_TYPES = {QStringLiteral("tmpfs"), QStringLiteral("ramfs")};

QStringList const OPTICAL_TYPES = {QStringLiteral("iso9660"), QStringLiteral("udf")};

// Device mapper and md devices over more devices are followed this deep.
int const MAXIMUM_DEPTH = 8;

// A folder of the device path that stands for a USB bus ("usb2") or an IEEE
// 1394 one ("fw1", or the old stack's "ieee1394" and "fw-host0").
bool isExternalBusFolder(QString const& name)
{
    static QRegularExpression const pattern(QStringLiteral("^(usb[0-9]+|fw[0-9]+|fw-host[0-9]+|ieee1394)$"));
    return pattern.match(name).hasMatch();
}

QByteArray readSmall(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(64).trimmed();
}

} // namespace

DriveType::DriveType() : msSysRoot(QStringLiteral("/sys"))
{
    unsigned error = 0;
    moMounts.load(error);
}

DriveType::DriveType(MountTable const& mounts, QString const& sysRoot) : moMounts(mounts), msSysRoot(sysRoot) {}

MountTable::MountS const* DriveType::holder(VolumeTable::VolumeS const& volume) const
{
    return moMounts.holderOf(volume.msBackingDirectory, true);
}

QString DriveType::deviceFolder(MountTable::MountS const& mount) const
{
    if (!mount.msSource.startsWith(QLatin1String("/dev/")))
        return QString();
    // "/dev/mapper/vg-lv" and "/dev/disk/by-..." are links to the kernel's
    // name of the device.
    QString const resolved = QFileInfo(mount.msSource).canonicalFilePath();
    QString const name = QFileInfo(resolved.isEmpty() ? mount.msSource : resolved).fileName();
    if (name.isEmpty())
        return QString();
    return QFileInfo(msSysRoot + QStringLiteral("/class/block/") + name).canonicalFilePath();
}

bool DriveType::isRemovable(QString const& folder) const
{
    // A partition has no flag of its own: its disk's counts.
    QByteArray flag = readSmall(folder + QStringLiteral("/removable"));
    if (flag.isEmpty())
        flag = readSmall(folder + QStringLiteral("/../removable"));
    return flag == "1";
}

bool DriveType::isExternal(QString const& folder, int depth) const
{
    QString const root = QFileInfo(msSysRoot).canonicalFilePath();
    bool const below = !root.isEmpty() && folder.startsWith(root + QLatin1Char('/'));
    QString const path = below ? folder.mid(root.size()) : folder;
    for (QString const& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (isExternalBusFolder(part))
            return true;
    }
    if (depth >= MAXIMUM_DEPTH)
        return false;
    QDir const slaves(folder + QStringLiteral("/slaves"));
    for (QString const& slave : slaves.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QString const below = QFileInfo(slaves.filePath(slave)).canonicalFilePath();
        if (!below.isEmpty() && isExternal(below, depth + 1))
            return true;
    }
    return false;
}

DriveType::DriveTypeE DriveType::typeOf(VolumeTable::VolumeS const& volume) const
{
    if (volume.meSnapshot == VolumeTable::eSnapshotNone)
        return eDriveNoRootDir;
    MountTable::MountS const* const mount = holder(volume);
    if (mount == nullptr)
        return eDriveNoRootDir;
    if (REMOTE_TYPES.contains(mount->msType))
        return eDriveRemote;
    if (MEMORY_TYPES.contains(mount->msType))
        return eDriveRamdisk;
    if (OPTICAL_TYPES.contains(mount->msType))
        return eDriveCdrom;
    QString const folder = deviceFolder(*mount);
    if (folder.isEmpty())
        return eDriveUnknown;
    return isRemovable(folder) ? eDriveRemovable : eDriveFixed;
}

bool DriveType::isDiskExternalBus(VolumeTable::VolumeS const& volume) const
{
    MountTable::MountS const* const mount = holder(volume);
    if (mount == nullptr)
        return false;
    QString const folder = deviceFolder(*mount);
    return !folder.isEmpty() && isExternal(folder, 0);
}

} // namespace Quarn::Platform
