#ifndef SHADOWCOPYTESTHOME_H
#define SHADOWCOPYTESTHOME_H

// What the shadow-copy tests share: a home directory of their own with the
// helper programs in its bin folder, a registry naming it, a volume table, and
// file systems on loop devices made by the test.

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "platform/mounttable.h"
#include "platform/registry.h"
#include "platform/volumetable.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/mount.h>

namespace shadowcopytest {

inline QString const REGISTRY_KEY = QStringLiteral("SOFTWARE\\Quarn Software");

// Runs a command; its exit code (-1 when it could not run), output in out.
inline int run(QString const& program, QStringList const& arguments, QByteArray* out = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000))
        return -1;
    if (out != nullptr)
        *out = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

inline void writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

inline QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits until the condition holds, at most limitMs; true when it held.
inline bool waitFor(std::function<bool()> const& condition, int limitMs = 30000)
{
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Unmounts everything mounted at or below directory.
inline void unmountBelow(QString const& directory)
{
    Quarn::Platform::MountTable table;
    unsigned error = 0;
    if (!table.load(error))
        return;
    for (QString const& mountPoint : table.mountPointsBelow(directory))
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
}

// A home directory for one test, named by a registry file of its own, with
// the helpers (the real ones unless told otherwise) in its bin folder.
class TestHome {
public:
    TestHome()
    {
        msHome = moDir.path() + QStringLiteral("/home");
        QDir().mkpath(msHome + QStringLiteral("/bin"));
        QDir().mkpath(msHome + QStringLiteral("/db/config"));
        QDir().mkpath(msHome + QStringLiteral("/runtime"));
        msRegistry = moDir.path() + QStringLiteral("/registry.cfg");
        Quarn::Platform::Registry registry(msRegistry);
        registry.writeString(REGISTRY_KEY, QStringLiteral("Home"), msHome);
        qputenv("QUARN_REGISTRY", QFile::encodeName(msRegistry));
        qunsetenv("QUARN_HOME");
        useHelper(QStringLiteral("volsnapshot"), QStringLiteral(QUARN_VOLSNAPSHOT));
        useHelper(QStringLiteral("shadowwriters"), QStringLiteral(QUARN_SHADOWWRITERS));
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
    }

    ~TestHome()
    {
        unmountBelow(moDir.path());
        Quarn::FixedPath::reset();
        qunsetenv("QUARN_REGISTRY");
        qunsetenv("QUARN_FAKE_HELPER_DIR");
    }

    QString const& home() const { return msHome; }
    QString path(QString const& name) const { return moDir.path() + QLatin1Char('/') + name; }
    QString runtime() const { return msHome + QStringLiteral("/runtime"); }
    QString snapshots() const { return runtime() + QStringLiteral("/snapshots"); }
    QString config() const { return msHome + QStringLiteral("/db/config"); }

    void useHelper(QString const& name, QString const& program)
    {
        QString const link = msHome + QStringLiteral("/bin/") + name;
        QFile::remove(link);
        QFile::link(program, link);
    }

    // Both helpers become the scripted stand-in; returns its script folder.
    QString useFakeHelpers()
    {
        useHelper(QStringLiteral("volsnapshot"), QStringLiteral(QUARN_FAKE_HELPER));
        useHelper(QStringLiteral("shadowwriters"), QStringLiteral(QUARN_FAKE_HELPER));
        QString const folder = path(QStringLiteral("fake"));
        QDir().mkpath(folder);
        qputenv("QUARN_FAKE_HELPER_DIR", QFile::encodeName(folder));
        return folder;
    }

    void setRegistry(QString const& name, QString const& value)
    {
        Quarn::Platform::Registry registry(msRegistry);
        registry.writeString(REGISTRY_KEY, name, value);
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
    }

    void writeVolumes(QList<Quarn::Platform::VolumeTable::VolumeS> const& volumes)
    {
        Quarn::XmlList list;
        for (Quarn::Platform::VolumeTable::VolumeS const& volume : volumes) {
            Quarn::XmlList item;
            item.set(QStringLiteral("Letter"), volume.msLetter, Quarn::XmlList::eSetCreate);
            item.set(QStringLiteral("MountPoint"), volume.msMountPoint, Quarn::XmlList::eSetCreate);
            item.set(QStringLiteral("BackingDirectory"), volume.msBackingDirectory, Quarn::XmlList::eSetCreate);
            item.set(QStringLiteral("Snapshot"),
                     Quarn::Platform::VolumeTable::snapshotBackendName(volume.meSnapshot), Quarn::XmlList::eSetCreate);
            list.set(QStringLiteral("Volume"), item, Quarn::XmlList::eSetCreate);
        }
        writeFile(config() + QStringLiteral("/volumes.cfg"), list.toBinary());
    }

    // Snapshot set folders left in the run-time directory.
    QStringList sets() const
    {
        return QDir(snapshots()).entryList({QStringLiteral("set-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

private:
    QTemporaryDir moDir;
    QString msHome;
    QString msRegistry;
};

inline Quarn::Platform::VolumeTable::VolumeS volume(QString const& letter, QString const& directory,
                                                     Quarn::Platform::VolumeTable::SnapshotBackendE backend)
{
    Quarn::Platform::VolumeTable::VolumeS one;
    one.msLetter = letter;
    one.msMountPoint = directory;
    one.msBackingDirectory = directory;
    one.meSnapshot = backend;
    return one;
}

// A file system on a loop device over a sparse image, mounted at "mnt" in the
// folder given; unmounted and detached when the object goes.
class LoopFileSystem {
public:
    explicit LoopFileSystem(QString const& folder) : msFolder(folder) {}

    ~LoopFileSystem()
    {
        if (!msMountPoint.isEmpty())
            unmountBelow(msMountPoint);
        if (!msDevice.isEmpty())
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), msDevice});
    }

    // Makes the device (megabytes large); false with the reason when loop
    // devices cannot be made here.
    bool makeDevice(int megabytes, QString& why)
    {
        QDir().mkpath(msFolder);
        QString const image = msFolder + QStringLiteral("/image");
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) * 1024 * 1024)) {
            why = QStringLiteral("cannot make the image file");
            return false;
        }
        file.close();
        QByteArray out;
        if (run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image}, &out) != 0) {
            why = QStringLiteral("losetup failed: ") + QString::fromUtf8(out.trimmed());
            return false;
        }
        msDevice = QString::fromUtf8(out.trimmed());
        msImage = image;
        return true;
    }

    bool format(QString const& mkfs, QStringList const& options, QString const& device, QString& why)
    {
        QByteArray out;
        if (run(mkfs, options + QStringList{device}, &out) != 0) {
            why = mkfs + QStringLiteral(" failed: ") + QString::fromUtf8(out);
            return false;
        }
        return true;
    }

    bool mount(QString const& device, QString& why)
    {
        msMountPoint = msFolder + QStringLiteral("/mnt");
        QDir().mkpath(msMountPoint);
        QByteArray out;
        if (run(QStringLiteral("mount"), {device, msMountPoint}, &out) != 0) {
            why = QStringLiteral("mount failed: ") + QString::fromUtf8(out);
            msMountPoint.clear();
            return false;
        }
        return true;
    }

    // A btrfs file system on a new loop device.
    bool makeBtrfs(QString& why)
    {
        return makeDevice(256, why) && format(QStringLiteral("mkfs.btrfs"), {QStringLiteral("-q")}, msDevice, why) &&
               mount(msDevice, why);
    }

    QString const& device() const { return msDevice; }
    QString const& image() const { return msImage; }
    QString const& mountPoint() const { return msMountPoint; }

private:
    QString msFolder;
    QString msDevice;
    QString msImage;
    QString msMountPoint;
};

} // namespace shadowcopytest

#endif
