// The stream-by-stream copy of a generated tree from one volume to another
// through the file I/O of the machine's own volumes (one reading, one
// writing), in MB/s and files/s, beside `cp -a --sparse=always` of the same
// tree in the same run.
//
// fileio_bench [files] [directory]: files defaults to 2000; the tree is made
// in a temporary folder below directory (the system's temporary folder by
// default).

#include "replication/resync/fileiowindows.h"
#include "replication/resync/searchtree.h"

#include "baselibrary/extent.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace {

char const USAGE[] = "usage: fileio_bench [files] [directory]\n";

// True only when the file opened and took the whole text: a failed write() gives -1, which never
// equals a size.
bool writeText(QString const& path, QByteArray const& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Sizes from empty to a megabyte, one file in sixteen with a hole.
quint64 makeTree(QString const& root, unsigned files)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the same file
    // count gives the same sizes and contents on each run.
    std::mt19937 random(42);
    quint64 bytes = 0;
    // One random megabyte serves the whole tree: a file's data is a prefix of this block, or its
    // first 4096 bytes for a file with a hole.
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(random());
    for (unsigned n = 0; n < files; ++n) {
        // 20 and 7 have no common factor, so the files spread over up to 140 directories; files 0
        // and 140 both land in d0/e0. mkpath() accepts a directory that is already there.
        QString const directory = root + QStringLiteral("/d%1/e%2").arg(n % 20).arg(n % 7);
        QDir().mkpath(directory);
        QString const name = directory + QStringLiteral("/f%1").arg(n);
        // Each fiftieth file asks for 1 MiB, the others for 0 to 65535 bytes. The size is not used
        // when n is also a multiple of 16, as for file 400, which gets a hole instead.
        unsigned const size = n % 50 == 0 ? (1u << 20) : static_cast<unsigned>(random() % 65536);
        int const handle = ::open(QFile::encodeName(name).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (handle < 0)
            return 0;
        // Writing 4096 bytes at 4 MiB and then extending to 8 MiB leaves one small piece of data
        // between two holes.
        if (n % 16 == 0) {
            if (::pwrite(handle, block.constData(), 4096, 4 << 20) != 4096 || ::ftruncate(handle, 8 << 20) != 0)
                return 0;
            // Only the written bytes count, not the 8 MiB length, so the MB/s figures measure data
            // and not holes.
            bytes += 4096;
        } else if (::write(handle, block.constData(), size) != static_cast<ssize_t>(size)) {
            return 0;
        }
        bytes += n % 16 == 0 ? 0 : size;
        ::close(handle);
    }
    // File 0 takes the hole branch, so a finished tree of one or more files counts at least 4096
    // bytes. That leaves 0 free to mean failure to the caller.
    return bytes;
}

} // namespace

// Exits with 2 for a bad file count, 1 when a step fails and 0 once both copies are timed and
// printed.
int main(int argc, char** argv)
{
    unsigned files = 2000;
    if (argc > 1) {
        char* end = nullptr;
        unsigned long const value = std::strtoul(argv[1], &end, 10);
        // Refuses an empty argument, trailing characters ("12x"), zero and more than ten million.
        // "-1" wraps to a huge value in strtoul() and fails the upper limit, and the limit also
        // keeps the cast to unsigned from losing bits.
        if (end == argv[1] || *end != '\0' || value == 0 || value > 10000000ul) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        files = static_cast<unsigned>(value);
    }
    // The folder and all below it are removed when base goes out of scope, on the error returns
    // too. Source tree, both copies and the configuration files share it.
    QTemporaryDir base(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/fileio_bench-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/fileio_bench-XXXXXX"));
    if (!base.isValid()) {
        std::fputs("fileio_bench: cannot make a temporary folder\n", stderr);
        return 1;
    }
    QString const source = base.filePath(QStringLiteral("source"));
    QString const target = base.filePath(QStringLiteral("target"));
    QString const peer = base.filePath(QStringLiteral("peer"));
    // The peer folder is not made here: cp creates it as the copy of the source, whereas an
    // existing one would receive the tree as peer/source.
    QDir().mkpath(source);
    QDir().mkpath(target);
    quint64 const bytes = makeTree(source, files);
    if (bytes == 0) {
        std::fputs("fileio_bench: cannot make the tree\n", stderr);
        return 1;
    }
    QString const table = base.filePath(QStringLiteral("volumes.cfg"));
    QString const rules = base.filePath(QStringLiteral("filterrules.cfg"));
    // The table holds a single volume with the source tree as both its mount point and its backing
    // directory, so the relative paths opened below lie in that tree.
    writeText(table, "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
                     "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
                     "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" +
                         source.toUtf8() +
                         "</value></item>\n"
                         "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" +
                         source.toUtf8() +
                         "</value></item>\n"
                         "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
                         " </item>\n</quarnxmllist>\n");
    writeText(rules, "# fileio_bench\n[1]\noperation=write\naction=log_changed_and_data\n");

    boost::shared_ptr<FileIOWindows> sender(new FileIOWindows);
    sender->setRole(FileIO::eRoleSender);
    sender->setVolumeTablePath(table);
    FileIOWindows receiver;
    receiver.setRole(FileIO::eRoleReceiver);
    // The receiver is handed full source paths below; the two roots let it place each one under
    // the target.
    receiver.setSourcePath(source);
    receiver.setTargetPath(target);
    SearchTree tree;
    // The steps depend on their order, and the first that fails skips the rest. They run before
    // the timer starts, so the setup is not part of the measured time.
    if (!tree.build({}, rules, sender) || !tree.findVolumes() ||
        !sender->createSnapshotSet(QStringLiteral("Resynchronization"), nullptr) || !sender->firstVolume()) {
        std::fputs("fileio_bench: cannot choose the volume\n", stderr);
        return 1;
    }

    // Paths are kept relative by cutting the source root and its slash: ".../source/d1/e1/f1"
    // becomes "d1/e1/f1".
    QStringList directories;
    QStringList paths;
    QDirIterator walk(source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        QString const path = walk.next();
        (walk.fileInfo().isDir() ? directories : paths).append(path.mid(source.size() + 1));
    }
    // A parent's path is a prefix of its children's and so sorts before them ("d1" before
    // "d1/e1"), which lets each directory be created after its parent.
    directories.sort();

    QByteArray buffer(1 << 20, '\0');
    QElapsedTimer timer;
    // The walk above is not timed, but creating the directories is.
    timer.start();
    try {
        for (QString const& directory : directories) {
            DirEntry entry;
            entry.muiAttributes = 0x10;
            receiver.createDirectory(source + QLatin1Char('/') + directory, entry);
            receiver.closeFileWrite();
        }
        for (QString const& relative : paths) {
            if (!sender->openFileRead(1, relative, 2))
                throw FileIOError(QStringLiteral("Failed to open file"));
            DirEntry entry;
            // Asks for the whole content without a checksum; the file is announced as not
            // existing, since the target began empty.
            entry.muiDecision = eResyncSendAll;
            receiver.openFileWrite(source + QLatin1Char('/') + relative, entry, false);
            StreamHeader header;
            // A file's streams end when no header can be read or when a header has id 0.
            while (sender->readStreamHeader(header) && header.muiId != 0) {
                receiver.writeStreamHeader(header);
                // A stream with id 9 names its own offset, so the receiver must move there before
                // the data is written; this is how the gaps between pieces of data are kept.
                if (header.muiId == 9)
                    receiver.seekFileWrite(header.muiOffset);
                quint64 left = header.muiSize;
                while (left > 0) {
                    // The buffer limits each round to 1 MiB: if the reads are filled, a stream of
                    // 2621440 bytes goes in rounds of 1048576, 1048576 and 524288.
                    Quarn::Extent in(buffer.data(), static_cast<unsigned>(std::min<quint64>(left, buffer.size())));
                    sender->readFile(in);
                    unsigned const n = in.offset();
                    // With nothing read, left would not shrink and the loop would not end.
                    if (n == 0)
                        throw FileIOError(QStringLiteral("Short read"));
                    // A fresh extent covers just the n bytes read, because in has already advanced
                    // past them.
                    Quarn::Extent out(buffer.data(), n);
                    receiver.writeFile(out);
                    left -= n;
                }
            }
            sender->closeFileRead();
            receiver.closeFileWrite();
        }
    } catch (FileIOError const& error) {
        // The first file that fails ends the run, as a rate over part of the tree could not be set
        // beside that of cp.
        std::fprintf(stderr, "fileio_bench: %s\n", error.what());
        return 1;
    }
    double const ours = static_cast<double>(timer.nsecsElapsed()) / 1e9;

    timer.restart();
    // execute() waits for cp and gives its exit code, or a negative value when it could not start
    // or crashed, so one test for nonzero covers both. The time includes starting the process.
    int const copied = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--sparse=always"),
                                                                source, peer});
    double const theirs = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (copied != 0) {
        std::fputs("fileio_bench: cp failed\n", stderr);
        return 1;
    }
    // A megabyte here is 1000000 bytes, and the file count leaves out directories.
    double const megabytes = static_cast<double>(bytes) / 1e6;
    double const count = static_cast<double>(paths.size());
    std::printf("files %u, data %.1f MB\n", files, megabytes);
    std::printf("stream copy:           %8.1f MB/s %10.0f files/s\n", megabytes / ours, count / ours);
    std::printf("cp -a --sparse=always: %8.1f MB/s %10.0f files/s\n", megabytes / theirs, count / theirs);
    // Above 1 the stream copy was the faster: 2 s against 3 s for cp prints 1.50.
    std::printf("ratio (stream copy / cp): %.2f\n", theirs / ours);
    return 0;
}
