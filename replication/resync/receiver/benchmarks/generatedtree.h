#ifndef REPLICATION_RESYNC_RECEIVER_BENCHMARKS_GENERATEDTREE_H
#define REPLICATION_RESYNC_RECEIVER_BENCHMARKS_GENERATEDTREE_H

// The generated tree of the benchmarks that copy or restore a tree: many
// small files, some of 1 MiB and a few of 32 MiB, some with a second hard
// link and some with holes; the same bytes in every run.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <random>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace GeneratedTree {

// What the generated tree holds.
struct TreeS {
    quint64 muiBytes = 0;
    unsigned muiFiles = 0;
    unsigned muiLinks = 0;
    unsigned muiSparse = 0;
    QString msLarge;
    QStringList mtSmall;
};

// Random bytes, one block reused at shifting offsets.
class Filler {
public:
    Filler() : moRandom(42), mqBlock(2 << 20, '\0')
    {
        for (qsizetype i = 0; i < mqBlock.size(); ++i)
            mqBlock[i] = static_cast<char>(moRandom());
    }

    bool write(int handle, quint64 size, off_t at = 0)
    {
        quint64 done = 0;
        while (done < size) {
            qsizetype const start = static_cast<qsizetype>(moRandom() % (1 << 20));
            qsizetype const n = static_cast<qsizetype>(std::min<quint64>(size - done, 1 << 20));
            if (::pwrite(handle, mqBlock.constData() + start, static_cast<size_t>(n), at + static_cast<off_t>(done)) !=
                n)
                return false;
            done += static_cast<quint64>(n);
        }
        return true;
    }

    std::mt19937& random() { return moRandom; }

private:
    std::mt19937 moRandom;
    QByteArray mqBlock;
};

inline bool makeFile(Filler& filler, QString const& path, quint64 size)
{
    int const handle = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (handle < 0)
        return false;
    bool const written = filler.write(handle, size);
    return ::close(handle) == 0 && written;
}

// A quarter of the bytes in files of 32 MiB, a quarter in files of 1 MiB,
// the rest in small files (1 to 64 KiB) over 64 directories of 16 each;
// every 40th small file has a second name in another directory, and one
// file in 256 MiB is 16 MiB on paper with three data ranges of 256 KiB.
inline bool makeTree(QString const& root, quint64 mib, TreeS& tree)
{
    Filler filler;
    quint64 const total = mib << 20;
    auto const directory = [&root](unsigned n) {
        QString const path = root + QStringLiteral("/d%1/e%2").arg(n % 64).arg((n / 64) % 16);
        QDir().mkpath(path);
        return path;
    };
    QDir().mkpath(root + QStringLiteral("/large"));
    quint64 const largeSize = 32ull << 20;
    unsigned const large = static_cast<unsigned>(std::max<quint64>(1, total / 4 / largeSize));
    for (unsigned i = 0; i < large; ++i) {
        QString const path = root + QStringLiteral("/large/l%1").arg(i);
        if (!makeFile(filler, path, largeSize))
            return false;
        tree.muiBytes += largeSize;
        ++tree.muiFiles;
        if (i == 0)
            tree.msLarge = path;
    }
    unsigned const medium = static_cast<unsigned>(total / 4 >> 20);
    for (unsigned i = 0; i < medium; ++i) {
        if (!makeFile(filler, directory(i) + QStringLiteral("/m%1").arg(i), 1 << 20))
            return false;
        tree.muiBytes += 1 << 20;
        ++tree.muiFiles;
    }
    quint64 small = 0;
    for (unsigned i = 0; small < total / 2; ++i) {
        quint64 const size = 1024 + filler.random()() % (63 * 1024);
        QString const path = directory(i) + QStringLiteral("/s%1").arg(i);
        if (!makeFile(filler, path, size))
            return false;
        small += size;
        tree.muiBytes += size;
        ++tree.muiFiles;
        if (tree.mtSmall.size() < 16 && i % 97 == 5)
            tree.mtSmall.append(path);
        if (i % 40 == 7) {
            if (::link(QFile::encodeName(path).constData(),
                       QFile::encodeName(directory(i + 1) + QStringLiteral("/h%1").arg(i)).constData()) != 0)
                return false;
            ++tree.muiLinks;
        }
    }
    unsigned const sparse = static_cast<unsigned>(std::max<quint64>(2, mib / 256));
    QDir().mkpath(root + QStringLiteral("/holes"));
    for (unsigned i = 0; i < sparse; ++i) {
        QString const path = root + QStringLiteral("/holes/h%1").arg(i);
        int const handle = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (handle < 0)
            return false;
        bool written = true;
        for (off_t at : {off_t(1) << 20, off_t(7) << 20, off_t(12) << 20})
            written = written && filler.write(handle, 256 << 10, at);
        written = written && ::ftruncate(handle, off_t(16) << 20) == 0;
        if (::close(handle) != 0 || !written)
            return false;
        tree.muiBytes += 3 * (256 << 10);
        ++tree.muiFiles;
        ++tree.muiSparse;
    }
    return true;
}

} // namespace GeneratedTree

#endif
