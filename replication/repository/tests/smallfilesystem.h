#ifndef REPLICATION_REPOSITORY_TESTS_SMALLFILESYSTEM_H
#define REPLICATION_REPOSITORY_TESTS_SMALLFILESYSTEM_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

// <sys/mount.h> defines these, and the block classes name constants so.
#undef BLOCK_SIZE
#undef BLOCK_SIZE_BITS

// A small tmpfs under the temporary directory, for the tests of what a full
// disk does to a store. Mounting needs root: where the test may
// not mount one, the mount point stays empty and the test is skipped.
class SmallFileSystem {
public:
    // The mount point; empty when none could be mounted.
    static QByteArray mount(char const* options)
    {
        if (::geteuid() != 0)
            return QByteArray();
        QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/quarn-fulldisk-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return QByteArray();
        if (::mount("tmpfs", pattern.constData(), "tmpfs", 0, options) != 0) {
            std::printf("no tmpfs mounted at %s: %s\n", pattern.constData(), std::strerror(errno));
            ::rmdir(pattern.constData());
            return QByteArray();
        }
        return pattern;
    }

    static bool remount(QByteArray const& point, char const* options)
    {
        return ::mount("tmpfs", point.constData(), "tmpfs", MS_REMOUNT, options) == 0;
    }

    // Files still open keep a detached file system until they are closed.
    static void unmount(QByteArray& point)
    {
        if (point.isEmpty())
            return;
        if (::umount2(point.constData(), 0) != 0 && ::umount2(point.constData(), MNT_DETACH) != 0)
            std::printf("%s stays mounted: %s\n", point.constData(), std::strerror(errno));
        ::rmdir(point.constData());
        point.clear();
    }

    // Where a stream store goes on the file system at point, and the file
    // that fills it up.
    static void place(QByteArray const& point, QString& streams, QString& data, QString& filler)
    {
        QDir const mount(QString::fromLocal8Bit(point));
        streams = mount.filePath(QStringLiteral("streams"));
        data = mount.filePath(QStringLiteral("data"));
        filler = mount.filePath(QStringLiteral("filler"));
    }

    // Empties it again for the next test.
    static void clear(QString const& streams, QString const& data, QString const& filler)
    {
        QFile::remove(filler);
        QDir(streams).removeRecursively();
        QDir(data).removeRecursively();
    }

    // Leaves nothing free on the file system: the file takes what is left, to
    // the last partial page.
    static bool fill(QString const& path)
    {
        QFile fill(path);
        if (!fill.open(QIODevice::WriteOnly))
            return false;
        QByteArray const chunk(64 * 1024, 'f');
        while (fill.write(chunk) == chunk.size() && fill.flush()) {
        }
        while (fill.write("f", 1) == 1 && fill.flush()) {
        }
        return true;
    }
};

#endif
