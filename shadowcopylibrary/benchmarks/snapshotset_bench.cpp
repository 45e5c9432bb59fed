// The time to take and release a one-volume snapshot set through the library
// (helper start, snapshot, read-only mount, reply, release) beside the bare
// "btrfs subvolume snapshot -r" and "btrfs subvolume delete" pair, both on one
// btrfs file system on a loop device made for the run. Needs root.

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "platform/registry.h"
#include "shadowcopylibrary/shadowcopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "Usage: snapshotset_bench [--iterations N]\n";

// Returns true only if the program started, ended within 120 seconds and exited with code 0. Both
// output channels are merged, so out holds the error text when a program fails. After a time-out
// out is left untouched, and the QProcess destructor kills the program.
bool run(QString const& program, QStringList const& arguments, QByteArray* out = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return false;
    // Trimming drops the final newline, so the device name printed by losetup can be used directly
    // as an argument.
    if (out != nullptr)
        *out = process.readAll().trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// Returns 0 after printing the figures or the usage, 2 for a bad argument, and 1 when the set-up
// or an iteration fails.
int main(int argc, char** argv)
{
    int iterations = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            // toInt() gives 0 for text that is not a number, so "abc", "0" and "-5" all fall
            // through to the error below. Since i has already advanced, the message names the bad
            // value; a last "--iterations" without a value is named itself.
            iterations = QByteArray(argv[++i]).toInt();
            if (iterations > 0)
                continue;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }

    QTemporaryDir dir;
    QString const image = dir.path() + QStringLiteral("/image");
    QString const mountPoint = dir.path() + QStringLiteral("/mnt");
    QString const data = mountPoint + QStringLiteral("/data");
    QString const home = dir.path() + QStringLiteral("/home");
    QDir().mkpath(mountPoint);
    QDir().mkpath(home + QStringLiteral("/bin"));
    QDir().mkpath(home + QStringLiteral("/db/config"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile file(image);
    // Sets the length to 512 MiB (536870912 bytes) without writing the contents; the loop device
    // takes its size from this length.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(512) * 1024 * 1024)) {
        std::fprintf(stderr, "Cannot make the image file\n");
        return 1;
    }
    file.close();
    QByteArray device;
    if (!run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image}, &device)) {
        std::fprintf(stderr, "Cannot make a loop device (needs root): %s\n", device.constData());
        return 1;
    }
    int result = 1;
    // The steps short-circuit, so a failed one skips the rest. The data directory is created as a
    // subvolume because btrfs can snapshot only subvolumes, not plain directories.
    if (run(QStringLiteral("mkfs.btrfs"), {QStringLiteral("-q"), QString::fromUtf8(device)}) &&
        run(QStringLiteral("mount"), {QString::fromUtf8(device), mountPoint}) &&
        run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), data})) {
        // A tree worth snapshotting: a few hundred files.
        for (int i = 0; i < 500; ++i) {
            QFile one(data + QStringLiteral("/file%1").arg(i));
            if (one.open(QIODevice::WriteOnly))
                one.write(QByteArray(4096, 'x'));
        }
        // Flushes the 500 files of 4096 bytes, so that writing them out is not charged to the
        // first timed snapshot.
        run(QStringLiteral("sync"), {});

        QString const registry = dir.path() + QStringLiteral("/registry.cfg");
        Quarn::Platform::Registry(registry).writeString(QStringLiteral("SOFTWARE\\Quarn Software"),
                                                         QStringLiteral("Home"), home);
        // Set before FixedPath::initialize() and before the library runs; processes started from
        // here on inherit it too.
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
        QFile::link(QStringLiteral(QUARN_VOLSNAPSHOT), home + QStringLiteral("/bin/volsnapshot"));
        Quarn::XmlList volume;
        volume.set(QStringLiteral("Letter"), QStringLiteral("D"), Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("MountPoint"), data, Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("BackingDirectory"), data, Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("Snapshot"), QStringLiteral("btrfs"), Quarn::XmlList::eSetCreate);
        Quarn::XmlList table;
        table.set(QStringLiteral("Volume"), volume, Quarn::XmlList::eSetCreate);
        QFile volumes(home + QStringLiteral("/db/config/volumes.cfg"));
        if (volumes.open(QIODevice::WriteOnly))
            volumes.write(table.toBinary());
        volumes.close();
        Quarn::FixedPath::initialize();

        // Must lie on the same btrfs file system as the source. Each iteration reuses this name,
        // so the delete has to succeed before the next one begins.
        QString const snapshot = mountPoint + QStringLiteral("/bare");
        qint64 libraryNs = 0, bareNs = 0;
        bool ok = true;
        for (int i = 0; i < iterations && ok; ++i) {
            QElapsedTimer timer;
            timer.start();
            {
                // The inner block ends before the timer is read, so the destructor of the copy
                // counts as part of the library's time.
                Quarn::ShadowCopy copy;
                copy.addToSnapshotSet(QStringLiteral("D:\\"));
                ok = copy.createSnapshotSet(nullptr, false) && !copy.snapshotName(QStringLiteral("D:\\")).isEmpty();
                if (!ok)
                    std::fprintf(stderr, "Snapshot set failed:\n%s", copy.results().toLocal8Bit().constData());
                copy.backupComplete(nullptr);
            }
            libraryNs += timer.nsecsElapsed();

            timer.restart();
            // Skipped once the library's part has failed; the loop then ends and no averages are
            // printed.
            ok = ok &&
                 run(QStringLiteral("btrfs"),
                     {QStringLiteral("subvolume"), QStringLiteral("snapshot"), QStringLiteral("-r"), data, snapshot}) &&
                 run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("delete"), snapshot});
            bareNs += timer.nsecsElapsed();
        }
        if (ok) {
            // Reached only when every iteration succeeded, so dividing by the full count is right:
            // 20 iterations taking 1000000000 ns in all give 50.0 ms.
            double const library = double(libraryNs) / iterations / 1e6;
            double const bare = double(bareNs) / iterations / 1e6;
            std::printf("snapshot set through the library (take and release): %.1f ms\n", library);
            std::printf("bare btrfs subvolume snapshot -r + delete:            %.1f ms\n", bare);
            std::printf("ratio library / bare: %.2f (%d iterations)\n", library / bare, iterations);
            result = 0;
        }
    } else {
        std::fprintf(stderr, "Cannot make the btrfs file system\n");
    }
    // Runs after a failure too, with the results ignored. The file system is unmounted before its
    // loop device is detached, and both come before the temporary directory is removed on return.
    run(QStringLiteral("umount"), {QStringLiteral("-R"), QStringLiteral("-l"), mountPoint});
    run(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromUtf8(device)});
    return result;
}
