// The mirror's throughput over two nodes on this machine: a generated tree
// copied into A's protected folder, timed until B's mirror point equals it,
// beside rsync -a of the same tree into an empty directory on B's volume in
// the same run; then one small change in the large tree, timed until it is
// mirrored, beside rsync -a of the tree again.

#include "replication/mirror/tests/mirrortwonodes.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

char const USAGE[] = "usage: mirror_bench [files [kilobytes]]\n"
                     "Copies a generated tree (default 200 files of 256 KiB) into a protected folder and times\n"
                     "until the other node's mirror holds it, beside rsync -a of the same tree.\n";

int fail(char const* what)
{
    std::fprintf(stderr, "mirror_bench: %s\n", what);
    return 1;
}

bool run(QString const& program, QStringList const& arguments, QString* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (output != nullptr)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return true;
}

bool equal(QString const& source, QString const& copy)
{
    QString changes;
    return run(QStringLiteral("rsync"),
               {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"), QStringLiteral("--delete"),
                QStringLiteral("--itemize-changes"), source + QLatin1Char('/'), copy + QLatin1Char('/')},
               &changes) &&
           changes.isEmpty();
}

// Seconds until the copy equals the source, polling.
double untilEqual(QElapsedTimer const& timer, QString const& source, QString const& copy)
{
    while (!equal(source, copy)) {
        if (timer.elapsed() > 600 * 1000)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

bool generate(QString const& root, unsigned files, unsigned kilobytes)
{
    std::mt19937_64 random(11);
    QByteArray block(static_cast<qsizetype>(kilobytes) * 1024, '\0');
    for (unsigned i = 0; i < files; ++i) {
        QString const directory = root + QStringLiteral("/d%1").arg(i % 20);
        if (!QDir().mkpath(directory))
            return false;
        for (qsizetype at = 0; at + 8 <= block.size(); at += 8) {
            std::uint64_t const word = random();
            std::memcpy(block.data() + at, &word, 8);
        }
        QFile file(directory + QStringLiteral("/f%1.bin").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
            return false;
    }
    return true;
}

// Overwrites 4 KiB of the file and gives it a fixed time.
bool change(QString const& path)
{
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.seek(4096) || file.write(QByteArray(4096, 'x')) != 4096)
            return false;
    }
    return run(QStringLiteral("touch"), {QStringLiteral("-m"), QStringLiteral("-d"), QStringLiteral("@1700000000"), path});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned const files = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 200;
    unsigned const kilobytes = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 256;
    if (argc > 3 || files == 0 || kilobytes == 0 || kilobytes > 1024 * 1024) {
        std::fprintf(stderr, "Invalid argument\n%s", USAGE);
        return 2;
    }
    if (!captureDaemonPossible())
        return fail("needs root and /dev/fuse");
    MirrorTwoNodes nodes;
    std::string failure;
    if (!nodes.prepare() || !nodes.startB(failure) || !nodes.startA(failure))
        return fail(failure.empty() ? "the nodes did not start" : failure.c_str());
    if (!nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), MirrorTwoNodes::WAIT_MS))
        return fail("A did not connect to B");

    QTemporaryDir staging;
    QString const generated = staging.path() + QStringLiteral("/tree");
    if (!generate(generated, files, kilobytes))
        return fail("cannot write the generated tree");
    QString const source = nodes.tree() + QStringLiteral("/tree");
    QString const copy = nodes.mirrorPoint() + QStringLiteral("/tree");
    QString const peer = nodes.treeB() + QStringLiteral("/rsync-peer");

    QElapsedTimer timer;
    timer.start();
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), generated, source}))
        return fail("cp -a into the protected folder failed");
    double const mirrored = untilEqual(timer, source, copy);
    if (mirrored < 0)
        return fail("the mirror did not catch up");
    timer.restart();
    if (!run(QStringLiteral("rsync"), {QStringLiteral("-a"), generated + QLatin1Char('/'), peer + QLatin1Char('/')}))
        return fail("rsync -a failed");
    double const copied = static_cast<double>(timer.nsecsElapsed()) / 1e9;

    // One small change in the large tree.
    QString const changed = QStringLiteral("/d3/f3.bin");
    timer.restart();
    // A write leaves the file system's own time on either side: the change
    // sets its time explicitly, as a copying tool does.
    if (!change(source + changed))
        return fail("cannot change a file");
    double const changeMirrored = untilEqual(timer, source, copy);
    if (changeMirrored < 0)
        return fail("the change was not mirrored");
    if (!change(generated + changed))
        return fail("cannot change the generated file");
    timer.restart();
    if (!run(QStringLiteral("rsync"), {QStringLiteral("-a"), generated + QLatin1Char('/'), peer + QLatin1Char('/')}))
        return fail("rsync -a failed");
    double const changeCopied = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    nodes.stop();

    double const megabytes = static_cast<double>(files) * kilobytes / 1024.0;
    std::printf("mirror_bench: %u files of %u KiB (%.1f MiB)\n", files, kilobytes, megabytes);
    std::printf("%-34s %9.3f s   rsync -a %9.3f s   ratio %.3f\n", "tree mirrored and equal", mirrored, copied,
                mirrored / copied);
    std::printf("%-34s %9.3f s   rsync -a %9.3f s   ratio %.3f\n", "one 4 KiB change mirrored", changeMirrored,
                changeCopied, changeMirrored / changeCopied);
    return 0;
}
