#ifndef REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H
#define REPLICATION_REPOSITORY_BENCHMARKS_BENCHTOOLS_H

// What the benchmarks share: their clock, how they read a count from the
// command line, the generated file contents of their trees (the same seed
// gives the same bytes in every run) and the directories those trees fill,
// the small-file and mixed trees, a timed run of a peer program, and what a
// process wrote and synced while it was watched.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>

namespace BenchTools {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A positive whole number, or 0 for anything else.
inline unsigned long long count(char const* text)
{
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-' ? value : 0;
}

// A linear congruential step: cheap, and the same sequence everywhere.
inline std::uint32_t nextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state;
}

// Bytes that do not compress.
inline QByteArray randomBytes(std::uint32_t seed, int size)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 7;
    for (int i = 0; i + 4 <= size; i += 4) {
        std::uint32_t const value = nextRandom(state);
        std::memcpy(bytes.data() + i, &value, 4);
    }
    for (int i = size & ~3; i < size; ++i)
        bytes[i] = static_cast<char>(nextRandom(state) >> 24);
    return bytes;
}

// Words, which compress well.
inline QByteArray textBytes(std::uint32_t seed, int size)
{
    static char const* const WORDS[] = {"store ", "snapshot ", "the ", "of ", "block ", "record ", "and ",
                                        "stream ", "file ", "directory ", "a ", "copy\n", "data ", "source "};
    QByteArray bytes;
    bytes.reserve(size);
    std::uint32_t state = seed + 11;
    while (bytes.size() < size)
        bytes.append(WORDS[(nextRandom(state) >> 16) % (sizeof WORDS / sizeof WORDS[0])]);
    bytes.truncate(size);
    return bytes;
}

// The 48 directories, three levels deep, that the generated trees spread
// their files over, made under root; empty when one could not be made.
inline QStringList makeTreeDirectories(QString const& root)
{
    QStringList directories;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
                directories.append(QStringLiteral("%1/d%2/e%3/f%4").arg(root).arg(a).arg(b).arg(c));
    for (QString const& directory : directories) {
        if (!QDir().mkpath(directory))
            return QStringList();
    }
    return directories;
}

// One run of a program to its end: whether it ended well, and how long it
// took. A failed run prints what the program said.
struct RunS {
    bool mbOk = false;
    double mdSeconds = 0;
};

inline RunS runProgram(QString const& program, QStringList const& arguments, QString const& directory,
                       QProcessEnvironment const& environment)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    Clock::time_point const start = Clock::now();
    process.start(program, arguments);
    RunS run;
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1)) {
        std::fprintf(stderr, "%s did not run\n", program.toLocal8Bit().constData());
        return run;
    }
    run.mdSeconds = seconds(start);
    run.mbOk = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!run.mbOk)
        std::fprintf(stderr, "%s %s failed: %s\n", program.toLocal8Bit().constData(),
                     arguments.join(QLatin1Char(' ')).toLocal8Bit().constData(), process.readAll().constData());
    return run;
}

// ---- The small-file and mixed trees ----------------------------------------

// A tree as the figures count it: its regular files in walk order (hard
// links once per name), its names that are not directories, its links (hard
// and symbolic), and the bytes of its regular files.
struct TreeS {
    QStringList mtFiles;
    int miNames = 0;
    int miLinks = 0;
    unsigned long long mulBytes = 0;
};

// Counts what `root` holds into `tree` (its file list replaced).
inline void walkTree(QString const& root, TreeS& tree)
{
    tree.mtFiles.clear();
    tree.miNames = 0;
    tree.mulBytes = 0;
    int links = 0;
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        QString const path = walk.next();
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        ++tree.miNames;
        if (S_ISLNK(status.st_mode)) {
            ++links;
            continue;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        if (status.st_nlink > 1)
            ++links;
        tree.mtFiles.append(path);
        tree.mulBytes += static_cast<unsigned long long>(status.st_size);
    }
    tree.miLinks = std::max(tree.miLinks, links);
}

// The small-file tree: `files` files of 1 KiB to 8 KiB, half of them text
// and half random bytes, over the 48 directories.
inline bool makeSmallTree(QString const& root, int files, TreeS& tree)
{
    QStringList const directories = makeTreeDirectories(root);
    if (directories.isEmpty())
        return false;
    std::uint32_t state = 4711;
    for (int index = 0; index < files; ++index) {
        std::uint32_t const pick = nextRandom(state) >> 8;
        int const size = 1024 + static_cast<int>(pick % (7 * 1024 + 1));
        QByteArray const bytes = (pick & 1) != 0 ? textBytes(pick, size) : randomBytes(pick, size);
        QFile file(QStringLiteral("%1/s%2").arg(directories[index % directories.size()]).arg(index, 6, 10,
                                                                                                QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return false;
    }
    walkTree(root, tree);
    return true;
}

// The parts of this machine the mixed tree copies: documentation, manual
// pages (most of them compressed, many of them links) and one icon theme.
inline QStringList const& mixedTreeParts()
{
    static QStringList const parts{QStringLiteral("/usr/share/doc"), QStringLiteral("/usr/share/man"),
                                   QStringLiteral("/usr/share/icons/Adwaita")};
    return parts;
}

// The mixed tree: copies (`cp -a`, so links stay links) of the parts above
// that this machine has, then files of random bytes of 64 KiB to 16 MiB in
// the 48 directories until the tree's files hold `total` bytes. A tree made
// from the same machine's files has the same names and bytes in every run.
inline bool makeMixedTree(QString const& root, unsigned long long total, TreeS& tree)
{
    if (!QDir().mkpath(root))
        return false;
    for (QString const& part : mixedTreeParts()) {
        if (!QFileInfo(part).isDir())
            continue;
        QString const target = QStringLiteral("%1/%2").arg(root, QString(part).mid(1).replace(QLatin1Char('/'),
                                                                                                QLatin1Char('-')));
        QProcess copy;
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), part, target});
        if (!copy.waitForFinished(-1) || copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0)
            return false;
    }
    walkTree(root, tree);
    QStringList const directories = makeTreeDirectories(root + QStringLiteral("/random"));
    if (directories.isEmpty())
        return false;
    std::uint32_t state = 815;
    for (int index = 0; tree.mulBytes < total; ++index) {
        std::uint32_t const pick = nextRandom(state) >> 8;
        int const size = static_cast<int>(
            std::min<unsigned long long>(65536 + pick % (16 * 1024 * 1024 - 65536), total - tree.mulBytes));
        QByteArray const bytes = randomBytes(pick, size);
        QFile file(QStringLiteral("%1/r%2").arg(directories[index % directories.size()]).arg(index, 4, 10,
                                                                                               QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return false;
        tree.mulBytes += static_cast<unsigned long long>(size);
    }
    walkTree(root, tree);
    return true;
}

// ---- What a process wrote and synced ----------------------------------------

// The counters of /proc/<pid>/io: the bytes the process's write calls
// passed (wchar) and the bytes it sent towards the disk (write_bytes), of
// which the truncation or removal of files cancelled some before they went
// (cancelled_write_bytes); the bytes its read calls returned (rchar) and
// those read from the disk for it (read_bytes).
struct ProcessIoS {
    unsigned long long mulCalls = 0;
    unsigned long long mulDisk = 0;
    unsigned long long mulCancelled = 0;
    unsigned long long mulReadCalls = 0;
    unsigned long long mulReadDisk = 0;

    // What reached the disk.
    unsigned long long written() const { return mulDisk > mulCancelled ? mulDisk - mulCancelled : 0; }
};

inline ProcessIoS processIo(QString const& pid)
{
    ProcessIoS io;
    QFile file(QStringLiteral("/proc/%1/io").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return io;
    for (QByteArray const& line : file.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            io.mulCalls = line.mid(6).trimmed().toULongLong();
        else if (line.startsWith("write_bytes:"))
            io.mulDisk = line.mid(12).trimmed().toULongLong();
        else if (line.startsWith("cancelled_write_bytes:"))
            io.mulCancelled = line.mid(22).trimmed().toULongLong();
        else if (line.startsWith("rchar:"))
            io.mulReadCalls = line.mid(6).trimmed().toULongLong();
        else if (line.startsWith("read_bytes:"))
            io.mulReadDisk = line.mid(11).trimmed().toULongLong();
    }
    return io;
}

inline ProcessIoS operator-(ProcessIoS const& after, ProcessIoS const& before)
{
    auto const less = [](unsigned long long a, unsigned long long b) { return a >= b ? a - b : 0; };
    ProcessIoS io;
    io.mulCalls = less(after.mulCalls, before.mulCalls);
    io.mulDisk = less(after.mulDisk, before.mulDisk);
    io.mulCancelled = less(after.mulCancelled, before.mulCancelled);
    io.mulReadCalls = less(after.mulReadCalls, before.mulReadCalls);
    io.mulReadDisk = less(after.mulReadDisk, before.mulReadDisk);
    return io;
}

inline ProcessIoS operator+(ProcessIoS const& a, ProcessIoS const& b)
{
    ProcessIoS io;
    io.mulCalls = a.mulCalls + b.mulCalls;
    io.mulDisk = a.mulDisk + b.mulDisk;
    io.mulCancelled = a.mulCancelled + b.mulCancelled;
    io.mulReadCalls = a.mulReadCalls + b.mulReadCalls;
    io.mulReadDisk = a.mulReadDisk + b.mulReadDisk;
    return io;
}

// The fsync and fdatasync calls of the processes named while this lives,
// counted by `perf stat` on the kernel's system-call trace points; -1 when
// perf could not count them (not installed, no trace points).
class SyncCount {
public:
    explicit SyncCount(QStringList const& pids)
    {
        if (pids.isEmpty())
            return;
        mProcess.start(QStringLiteral("perf"),
                       {QStringLiteral("stat"), QStringLiteral("-x,"), QStringLiteral("-e"),
                        QStringLiteral("syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync"),
                        QStringLiteral("-p"), pids.join(QLatin1Char(','))});
        if (!mProcess.waitForStarted(30000))
            return;
        // perf says nothing until it ends; give it the time to attach.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    SyncCount(SyncCount const&) = delete;
    SyncCount& operator=(SyncCount const&) = delete;
    ~SyncCount() { stop(); }

    long long stop()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(mProcess.processId()), SIGINT);
            mProcess.waitForFinished(60000);
            long long total = 0;
            int counted = 0;
            for (QByteArray const& line : mProcess.readAllStandardError().split('\n')) {
                QList<QByteArray> const fields = line.split(',');
                bool ok = false;
                long long const value = fields.isEmpty() ? 0 : fields[0].toLongLong(&ok);
                if (ok && fields.size() > 2 && fields[2].startsWith("syscalls:")) {
                    total += value;
                    ++counted;
                }
            }
            mlCount = counted == 2 ? total : -1;
        }
        return mlCount;
    }

private:
    QProcess mProcess;
    long long mlCount = -1;
};

// How much the files of a directory grew while watched, files that came and
// went included: each file's largest size seen, less its size at the start.
// Files that turn over are removed only after several newer ones filled, so
// a watch a few times a second sees each one's last size.
class DirectoryGrowth {
public:
    explicit DirectoryGrowth(QString const& directory) : msDirectory(directory)
    {
        mtStart = sizes();
        mtLargest = mtStart;
    }

    void look()
    {
        QMap<QString, unsigned long long> const now = sizes();
        for (auto it = now.begin(); it != now.end(); ++it) {
            unsigned long long& largest = mtLargest[it.key()];
            largest = std::max(largest, it.value());
        }
    }

    // The growth in all, and by the name of the program that wrote it (the
    // file name up to its first "-" followed by a digit), leaving out the
    // programs named (those the watcher itself runs).
    unsigned long long grown(QMap<QString, unsigned long long>* byProgram = nullptr,
                             QStringList const& leaveOut = QStringList())
    {
        look();
        unsigned long long total = 0;
        for (auto it = mtLargest.begin(); it != mtLargest.end(); ++it) {
            unsigned long long const before = mtStart.value(it.key(), 0);
            unsigned long long const growth = it.value() > before ? it.value() - before : 0;
            QString const name = QFileInfo(it.key()).fileName();
            int cut = 0;
            while (cut + 1 < name.size() && !(name[cut] == QLatin1Char('-') && name[cut + 1].isDigit()))
                ++cut;
            if (growth == 0 || leaveOut.contains(name.left(cut)))
                continue;
            total += growth;
            if (byProgram != nullptr)
                (*byProgram)[name.left(cut)] += growth;
        }
        return total;
    }

private:
    QMap<QString, unsigned long long> sizes() const
    {
        QMap<QString, unsigned long long> found;
        QDirIterator walk(msDirectory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            QString const path = walk.next();
            struct stat status {};
            if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
                found.insert(path, static_cast<unsigned long long>(status.st_size));
        }
        return found;
    }

    QString msDirectory;
    QMap<QString, unsigned long long> mtStart;
    QMap<QString, unsigned long long> mtLargest;
};

// The median of some figures (the mean of the middle two of an even count);
// 0 of none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace BenchTools

#endif
