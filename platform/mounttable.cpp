#include "platform/mounttable.h"

#include "platform/volumetable.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace Quarn::Platform {

namespace {

// A mount table of a busy machine is a few hundred lines.
constexpr qint64 MAXIMUM_MOUNTINFO_BYTES = 16 * 1024 * 1024;

bool isFuse(QString const& type)
{
    return type == QLatin1String("fuse") || type.startsWith(QLatin1String("fuse."));
}

} // namespace

bool MountTable::load(unsigned& error)
{
    mtMounts.clear();
    // The file reads as empty through stat, so it is read whole by stream.
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) {
        error = ENOENT;
        return false;
    }
    QByteArray text;
    while (text.size() < MAXIMUM_MOUNTINFO_BYTES) {
        QByteArray const part = file.read(65536);
        if (part.isEmpty())
            break;
        text += part;
    }
    parse(text);
    return true;
}

void MountTable::parse(QByteArray const& text)
{
    mtMounts.clear();
    for (QByteArray const& line : text.split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        QList<QByteArray> const fields = line.split(' ');
        qsizetype const separator = fields.indexOf(QByteArray("-"));
        if (separator < 6 || fields.size() < separator + 4)
            continue;
        MountS mount;
        bool idOk = false, parentOk = false, majorOk = false, minorOk = false;
        mount.muiId = fields.at(0).toUInt(&idOk);
        mount.muiParentId = fields.at(1).toUInt(&parentOk);
        QList<QByteArray> const device = fields.at(2).split(':');
        if (device.size() == 2) {
            mount.muiMajor = device.at(0).toUInt(&majorOk);
            mount.muiMinor = device.at(1).toUInt(&minorOk);
        }
        if (!idOk || !parentOk || !majorOk || !minorOk)
            continue;
        mount.msRoot = unescape(fields.at(3));
        mount.msMountPoint = unescape(fields.at(4));
        mount.msMountOptions = unescape(fields.at(5));
        mount.msType = unescape(fields.at(separator + 1));
        mount.msSource = unescape(fields.at(separator + 2));
        mount.msSuperOptions = unescape(fields.at(separator + 3));
        if (!mount.msMountPoint.startsWith(QLatin1Char('/')))
            continue;
        mtMounts.append(mount);
    }
}

MountTable::MountS const* MountTable::holderOf(QString const& path, bool skipFuse) const
{
    MountS const* best = nullptr;
    for (MountS const& mount : mtMounts) {
        if (skipFuse && isFuse(mount.msType))
            continue;
        if (!VolumeTable::pathIsInside(path, mount.msMountPoint))
            continue;
        if (best == nullptr || mount.msMountPoint.size() >= best->msMountPoint.size())
            best = &mount;
    }
    return best;
}

QStringList MountTable::mountPointsBelow(QString const& directory) const
{
    QStringList found;
    for (MountS const& mount : mtMounts) {
        if (VolumeTable::pathIsInside(mount.msMountPoint, directory))
            found.append(mount.msMountPoint);
    }
    // Deeper first; of equal places the later (upper) mount first.
    std::reverse(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(),
                     [](QString const& a, QString const& b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    return found;
}

QString MountTable::pathInFileSystem(MountS const& mount, QString const& path)
{
    QString relative = path.mid(mount.msMountPoint == QLatin1String("/") ? 0 : mount.msMountPoint.size());
    QString root = mount.msRoot;
    if (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    QString const result = root + relative;
    return result.isEmpty() ? QStringLiteral("/") : result;
}

QString MountTable::unescape(QByteArray const& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        char const c = field.at(i);
        if (c == '\\' && i + 3 < field.size()) {
            QByteArray const digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char d : digits)
                ok = ok && d >= '0' && d <= '7';
            if (ok) {
                out.append(static_cast<char>(digits.toUInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return QFile::decodeName(out);
}

} // namespace Quarn::Platform
