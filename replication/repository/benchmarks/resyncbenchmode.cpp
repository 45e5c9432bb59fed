// Full resynchronisations of a generated tree into an empty store beside
// `rsync -a` of the same tree into an empty directory, on the same disk in
// the same run.
//
// The source side is the machine's own file I/O, read as the sender reads
// it: every entry described with whole-stream SHA-1 digests and chunk
// digests (the sender's chunk sizes), then the ranges the store's file I/O
// asks for read and written through it, all in this process. The channel
// between the two ends is left out: the figures are those of the two file
// I/O layers and the store.
//
// Runs: a first Full into the empty store; a second Full of the unchanged
// tree (nothing is requested); then one byte of the large file changed and
// a few small files touched, and a third Full (one chunk is requested).
// rsync copies the tree, then again after the same changes.

#include "replication/repository/benchmarks/resyncbenchmode.h"

#include "replication/repository/benchmarks/benchtools.h"
#include "replication/repository/benchmarks/storeingest.h"
#include "replication/repository/fileiorepository.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/searchtree.h"
#include "replication/resync/updaterequest.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/sha1.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using BenchTools::Clock;
using BenchTools::count;
using BenchTools::nextRandom;
using BenchTools::seconds;

// Both bad-argument exits of resyncBenchMode print this after their message; the two arguments are
// optional and positional, so a directory can be given just together with a size.
char const USAGE[] = "Usage: storeingest_bench --resync [megabytes] [directory]\n";

// Lies at the root of the tree, outside the numbered directories; makeTree writes it and
// changeTree opens it again by this name.
QString const LARGE = QStringLiteral("large.bin");

// An existing file is replaced whole, and a write that takes fewer bytes than given counts as a
// failure.
bool writeFile(QString const& name, QByteArray const& bytes)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The state is advanced in place, so successive calls give different contents while the same seed
// gives the same sequence. Only whole four-byte words are filled: with a size of 1027 the last
// word starts at 1020, and bytes 1024 to 1026 stay zero.
QByteArray randomBytes(std::uint32_t& state, qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i + 4 <= size; i += 4) {
        std::uint32_t const word = nextRandom(state);
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

// Small files of 1 to 64 KiB in sixteen directories and one large file of a
// quarter of the tree; the number of small files.
int makeTree(QString const& tree, unsigned long long bytes)
{
    // A fixed seed makes the sizes and contents the same in every run with the same byte count.
    std::uint32_t state = 83;
    // The 4 MiB floor outweighs the quarter for small trees. 128,000,000 bytes give a large file
    // of 32,000,000; for 4,000,000 the floor of 4,194,304 already exceeds the total, the loop
    // below does not run and the result is 0 small files.
    unsigned long long const large = std::max<unsigned long long>(bytes / 4, 4ull << 20);
    if (!QDir().mkpath(tree) || !writeFile(tree + QLatin1Char('/') + LARGE, randomBytes(state, qsizetype(large))))
        return -1;
    unsigned long long made = large;
    int files = 0;
    while (made < bytes) {
        // Files go round the directories by number, so file 17 becomes d1/f17. changeTree rebuilds
        // these names, so the two patterns must stay alike.
        QString const directory = tree + QStringLiteral("/d%1").arg(files % 16);
        if (!QDir().mkpath(directory))
            return -1;
        // The remainder runs from 0 to 64511, which gives sizes of 1024 to 65535 bytes. That is
        // below the limit in chunkSize, so the small files get a whole-stream digest and no
        // chunks.
        qsizetype const size = 1024 + qsizetype(nextRandom(state) % (63 * 1024));
        if (!writeFile(directory + QStringLiteral("/f%1").arg(files), randomBytes(state, size)))
            return -1;
        // The loop stops with the first file that reaches the target, so the tree can exceed it by
        // less than 64 KiB.
        made += static_cast<unsigned long long>(size);
        ++files;
    }
    return files;
}

// The sender's chunk size for a stream of that size (0: no chunks).
quint64 chunkSize(quint64 size)
{
    if (size < 131072)
        return 0;
    quint64 chunk = 4096;
    // Doubles the chunk until the quotient is at most 1024, which bounds the digests per stream.
    // For 32,000,000 bytes the quotients are 7813, 3907, 1954 and 977 for chunks of 4096, 8192,
    // 16384 and 32768, so 32768 is chosen.
    while ((size + 1 + chunk) / chunk > 1024)
        chunk *= 2;
    return chunk;
}

// The range must lie within the bytes, as nothing is checked here. The sum carries its own offset
// and length, so the same function serves the whole stream (offset 0, full size) and a single
// chunk.
Checksum digestOf(QByteArray const& bytes, quint64 offset, quint64 length)
{
    Checksum sum;
    sum.muiOffset = offset;
    sum.muiLength = length;
    Quarn::Sha1 sha;
    sha.addData(bytes.constData() + offset, static_cast<unsigned>(length));
    sum.setDigest(sha.result());
    return sum;
}

// Describes a single volume whose mount point and backing directory are both the given path. The
// lambda appends to the text by reference, so the order of the calls is the order of the fields.
QByteArray volumeTable(QString const& mountPoint)
{
    QByteArray item = "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n";
    auto const field = [&item](char const* name, QString const& value) {
        item += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                value.toUtf8() + "</value></item>\n";
    };
    field("Letter", QStringLiteral("D"));
    field("MountPoint", mountPoint);
    field("BackingDirectory", mountPoint);
    field("Snapshot", QStringLiteral("none"));
    return item + " </item>\n</quarnxmllist>\n";
}

// One source stream as read: its header and bytes.
struct SourceStreamS {
    StreamHeader moHeader;
    // What was really read, which is shorter than the header's size when a read ends early. The
    // digests and the test for a whole stream go by this length, not by the header.
    QByteArray mqBytes;
};

// The store, its sink and its file I/O, and the sender's file I/O over the
// tree, all on this thread.
class Resync {
public:
    // Has to succeed before run() is called, since run() uses the sink, the sender and the tree
    // path set up here.
    bool open(QString const& top, QString const& tree)
    {
        msTree = tree;
        if (!moStore.open(top + QStringLiteral("/streams"), top + QStringLiteral("/data"),
                          QStringLiteral("resync-bench")))
            return false;

        QString const table = top + QStringLiteral("/volumes.cfg");
        QString const rules = top + QStringLiteral("/filterrules.cfg");
        // Both files must be on disk before their paths are handed to the sender and to the tree
        // below.
        if (!writeFile(table, volumeTable(tree)) ||
            !writeFile(rules, "# resync bench\n[1]\noperation=write\naction=log_changed_and_data\n"))
            return false;
        mpoSender.reset(new FileIOWindows);
        mpoSender->setRole(FileIO::eRoleSender);
        mpoSender->setVolumeTablePath(table);
        // The chain keeps the order: rules and sender into the tree, then the volumes, then the
        // snapshot set, then the first volume. A step that fails keeps the later ones from
        // running.
        return moTree.build({}, rules, mpoSender) && moTree.findVolumes() &&
               mpoSender->createSnapshotSet(QStringLiteral("Resynchronization"), nullptr) && mpoSender->firstVolume();
    }

    // No run() may follow, because read() goes through the sender released here.
    void close()
    {
        mpoSender.reset();
        moStore.close();
    }

    // One Full run over the tree; false at the first failure. lastResync is
    // the time of the previous run (0: none).
    bool run(unsigned lastResync, unsigned long long& requested)
    {
        // Reset for each run and then summed over the entries, so a run that fails midway leaves
        // the sum up to that point.
        requested = 0;
        // The receiver is new for each run but the sink is not: what earlier runs put into the
        // store is what later ones are compared with.
        FileIORepository receiver(moStore.sink());
        // The paths that entryOf builds begin with this same prefix.
        receiver.setSourcePath(msTree);
        receiver.setTargetPath(QStringLiteral("/store"));
        receiver.setLastResync(lastResync);
        QDirIterator walk(msTree, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList entries;
        while (walk.hasNext())
            entries.append(walk.next().mid(msTree.size() + 1));
        // The iterator promises no order. Sorting puts a directory before its contents, as "d1" is
        // a prefix of "d1/f1", so the directory is created before files are written into it.
        entries.sort();
        // Errors thrown by the sender's reads as well as the receiver's writes end the run here.
        try {
            for (QString const& rel : entries) {
                bool const directory = QFileInfo(msTree + QLatin1Char('/') + rel).isDir();
                DirEntry entry = entryOf(rel, directory);
                // entryOf asks for a checksum comparison; this call can turn the decision into
                // "ignore". Such an entry is dropped before its data is read and hashed, which is
                // what makes a run with a previous time cheap.
                receiver.processDirDataEntry(entry, entry.msPath);
                if (entry.muiDecision == eResyncIgnore)
                    continue;
                QList<SourceStreamS> streams;
                if (!read(rel, directory, streams))
                    return false;
                // The digests must be in the entry before processDirEntry, which fills the request
                // with the ranges to be sent.
                entry.mtStreams = describe(streams);
                UpdateRequest request;
                receiver.processDirEntry(request, entry, entry.msPath, true, false);
                requested += request.dataSize();
                if (!request.entries().isEmpty())
                    send(receiver, entry, request, streams, directory);
            }
        } catch (FileIOError const& error) {
            std::fprintf(stderr, "File I/O failed: %s\n", error.what());
            return false;
        }
        // The flushes happen before run() returns, so the caller's timing includes them.
        return moStore.streams().flush() && moStore.store()->flush();
    }

private:
    DirEntry entryOf(QString const& rel, bool directory) const
    {
        // Starts as zeros, so an entry that lstat cannot describe gets zero times and size.
        struct stat data {};
        ::lstat(QFile::encodeName(msTree + QLatin1Char('/') + rel).constData(), &data);
        DirEntry entry;
        // The two type fields number the kinds in opposite ways: a directory is 1 here and 2 in
        // the next field, a file 2 and then 1. read() uses the first numbering for openFileRead.
        entry.muiType = directory ? 1 : 2;
        entry.muiObjectType = directory ? 2 : 1;
        entry.meState = eCheck;
        entry.muiDecision = eResyncChecksum;
        entry.msPath = msTree + QLatin1Char('/') + rel;
        entry.muiAttributes = directory ? 0x10 : 0;
        entry.moLink.muiWriteTime = static_cast<unsigned>(data.st_mtim.tv_sec);
        // The stat structure has no birth time on Linux, so the inode's change time is used. It
        // also moves when changeTree sets a file's times.
        entry.moLink.muiCreationTime = static_cast<unsigned>(data.st_ctim.tv_sec);
        entry.moLink.muiDataSize = static_cast<quint64>(data.st_size);
        return entry;
    }

    // Keeps each stream whole in memory, because describe() hashes it and send() later cuts the
    // requested ranges from the same bytes. False means only that the open failed.
    bool read(QString const& rel, bool directory, QList<SourceStreamS>& streams)
    {
        if (!mpoSender->openFileRead(1, rel, directory ? 1 : 2))
            return false;
        StreamHeader header;
        QByteArray buffer(1 << 20, '\0');
        // The streams end when no further header comes or when one with id 0 does.
        while (mpoSender->readStreamHeader(header) && header.muiId != 0) {
            SourceStreamS stream;
            stream.moHeader = header;
            quint64 left = header.muiSize;
            while (left > 0) {
                // Each read asks for at most the 1 MiB buffer. A stream of 2,500,000 bytes takes
                // two full reads and one of 402,848 if every read fills its extent.
                Quarn::Extent in(buffer.data(), static_cast<unsigned>(std::min<quint64>(left, buffer.size())));
                mpoSender->readFile(in);
                unsigned const n = in.offset();
                // No progress means the data ended before the size in the header; without this
                // exit the loop would not finish.
                if (n == 0)
                    break;
                stream.mqBytes.append(buffer.constData(), n);
                left -= n;
            }
            streams.append(stream);
        }
        mpoSender->closeFileRead();
        return true;
    }

    // Gives one description per stream, in the same order. The name copied here is what send()
    // later matches the request against.
    static QList<StreamDetails> describe(QList<SourceStreamS> const& streams)
    {
        QList<StreamDetails> described;
        for (SourceStreamS const& stream : streams) {
            StreamDetails details;
            details.msName = stream.moHeader.msLogicalName;
            quint64 const size = quint64(stream.mqBytes.size());
            details.moChecksum.moWhole = digestOf(stream.mqBytes, 0, size);
            quint64 const chunk = chunkSize(size);
            // The test for 0 also prevents an endless loop, as the offset would never advance. A
            // stream of 200,000 bytes has 4096-byte chunks: 48 full ones and a last one of 3392.
            for (quint64 at = 0; chunk != 0 && at < size; at += chunk)
                details.moChecksum.mtChunks.append(digestOf(stream.mqBytes, at, std::min(chunk, size - at)));
            described.append(details);
        }
        return described;
    }

    // Writes the requested ranges of one entry through the receiver. The object is created or
    // opened first and closed last, and streams that the request does not name are not sent.
    static void send(FileIORepository& receiver, DirEntry const& entry, UpdateRequest const& request,
                     QList<SourceStreamS> const& streams, bool directory)
    {
        if (directory)
            receiver.createDirectory(entry.msPath, entry);
        else
            receiver.openFileWrite(entry.msPath, entry, false);
        for (UpdateRequest::Entry const& wanted : request.entries()) {
            for (SourceStreamS const& stream : streams) {
                if (stream.moHeader.msLogicalName != wanted.msName)
                    continue;
                StreamHeader header = stream.moHeader;
                // A single extent over the full length goes out as one header with its size and
                // then the data. Otherwise the stream header has size 0 and every extent follows
                // under a header of its own with offset and length. With the changed byte at
                // 16,000,000 of a 32,000,000-byte file, the 32768-byte chunk holding it starts at
                // 15,990,784.
                bool const whole = wanted.mtExtents.size() == 1 && wanted.mtExtents.first().muiOffset == 0 &&
                                   wanted.mtExtents.first().muiLength == quint64(stream.mqBytes.size());
                header.muiSize = whole ? quint64(stream.mqBytes.size()) : 0;
                receiver.writeStreamHeader(header);
                for (UpdateRequest::Extent const& extent : wanted.mtExtents) {
                    if (!whole) {
                        StreamHeader block;
                        block.muiId = 9;
                        block.muiOffset = extent.muiOffset;
                        block.muiSize = extent.muiLength;
                        receiver.writeStreamHeader(block);
                    }
                    // A separate copy, because the extent takes a writable pointer; the stream's
                    // own bytes stay intact for further extents.
                    QByteArray bytes = stream.mqBytes.mid(qsizetype(extent.muiOffset), qsizetype(extent.muiLength));
                    Quarn::Extent out(bytes.data(), static_cast<unsigned>(bytes.size()));
                    receiver.writeFile(out);
                }
            }
        }
        receiver.closeFileWrite();
    }

    // Has no trailing slash: run() cuts its length plus one character to get relative paths.
    QString msTree;
    StoreIngest::Ingest moStore;
    // Shared, since the search tree is built with the same sender that read() uses.
    boost::shared_ptr<FileIOWindows> mpoSender;
    SearchTree moTree;
};

// Returns the seconds taken, process start included, or -1 if rsync did not start or reported an
// error. The slash after the source makes rsync copy the contents of the tree and not a directory
// named after it.
double rsyncCopy(QString const& tree, QString const& target)
{
    Clock::time_point const start = Clock::now();
    QProcess rsync;
    rsync.start(QStringLiteral("rsync"), {QStringLiteral("-a"), tree + QLatin1Char('/'), target + QLatin1Char('/')});
    if (!rsync.waitForFinished(-1) || rsync.exitCode() != 0)
        return -1;
    return seconds(start);
}

// One byte of the large file and the times of five small files.
bool changeTree(QString const& tree)
{
    QFile large(tree + QLatin1Char('/') + LARGE);
    // Opened without truncation, so the rest of the file and its size stay as they were.
    if (!large.open(QIODevice::ReadWrite) || !large.seek(large.size() / 2))
        return false;
    char byte = 0;
    // Peeking leaves the position where it is, so the write below hits the very byte that was
    // read. The XOR with a non-zero value guarantees a different byte.
    large.peek(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    if (large.write(&byte, 1) != 1)
        return false;
    // Closing writes out Qt's buffer, so the change is in the file before the third run reads it.
    large.close();
    // UTIME_NOW in the nanosecond field sets the access and modification times to the present; the
    // seconds are ignored.
    timespec const later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    for (int i = 0; i < 5; ++i) {
        // Names d0/f0 to d4/f4, so the tree must hold at least five small files.
        QString const name = tree + QStringLiteral("/d%1/f%2").arg(i % 16).arg(i);
        if (::utimensat(AT_FDCWD, QFile::encodeName(name).constData(), later, 0) != 0)
            return false;
    }
    return true;
}

// Gives 0 when there is no usable divisor, which covers the -1 of a failed rsync.
double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

} // namespace

// Returns 2 for bad arguments, 1 for a failure while preparing or running and 0 once the table is
// printed. A failed rsync does not stop it: the table then shows -1.00 seconds and a ratio of
// 0.000.
int resyncBenchMode(int argc, char** argv)
{
    unsigned long long const megabytes = argc > 1 ? count(argv[1]) : 128;
    if (argc > 3 || megabytes == 0 || megabytes > 100000) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    // The directory and everything in it is removed when this object goes out of scope, on the
    // error returns too. The tree, the store and the rsync copy all lie below it, which keeps them
    // on one disk.
    QTemporaryDir temporary(argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("resync-XXXXXX"))
                                     : QDir::temp().filePath(QStringLiteral("resync-XXXXXX")));
    if (!temporary.isValid()) {
        std::fputs("Cannot make the working directory\n", stderr);
        return 1;
    }
    QString const top = temporary.path();
    QString const tree = top + QStringLiteral("/tree");
    QString const ours = top + QStringLiteral("/store");
    QString const home = ours + QStringLiteral("/home");
    QString const copy = top + QStringLiteral("/rsync");
    if (!QDir().mkpath(ours + QStringLiteral("/streams")) || !QDir().mkpath(ours + QStringLiteral("/data")) ||
        !QDir().mkpath(home + QStringLiteral("/runtime")) || !QDir().mkpath(copy)) {
        std::fputs("Cannot make the directories\n", stderr);
        return 1;
    }
    QFile registry(ours + QStringLiteral("/registry.cfg"));
    registry.open(QIODevice::WriteOnly);
    registry.close();
    // The environment must be set before FixedPath::initialize() below. The three variables
    // removed here could otherwise carry over values from the calling shell.
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
    qputenv("QUARN_REPOSITORY", QFile::encodeName(ours + QStringLiteral("/repository")));
    qputenv("QUARN_CATALOG_STORE", QFile::encodeName(home + QStringLiteral("/catalog")));
    qunsetenv("QUARN_REPOSITORY_STORES");
    qunsetenv("QUARN_REPOSITORY_STREAMS");
    qunsetenv("QUARN_REPOSITORY_STREAM_DATA");
    if (!Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::runtime())) {
        std::fputs("Cannot set up the paths\n", stderr);
        return 1;
    }
    // Megabytes are decimal here: 128 means 128,000,000 bytes.
    int const files = makeTree(tree, megabytes * 1000000ull);
    if (files < 0) {
        std::fputs("Cannot make the tree\n", stderr);
        return 1;
    }
    std::printf("Tree: %d small files and one large, %llu MB, in %s\n", files, megabytes, top.toLocal8Bit().constData());

    double times[3] = {};
    unsigned long long requested[3] = {};
    double rsyncTimes[2] = {};
    {
        // The inner block destroys the Resync before the context it was made under, and both
        // before the last rsync runs.
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Resync Bench"));
        Resync resync;
        if (!resync.open(ours, tree)) {
            std::fputs("Cannot open the store or the source\n", stderr);
            return 1;
        }
        unsigned last = 0;
        for (int run = 0; run < 3; ++run) {
            if (run == 2) {
                // The first copy has to precede changeTree, so that the second has just the
                // changes to bring over. Both steps come before the run's clock starts and do not
                // count towards its time.
                rsyncTimes[0] = rsyncCopy(tree, copy);
                if (!changeTree(tree)) {
                    std::fputs("Cannot change the tree\n", stderr);
                    return 1;
                }
            }
            // Taken before the run begins, so that a change made while it is going on is not older
            // than the time handed to the next run.
            unsigned const started = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
            Clock::time_point const start = Clock::now();
            if (!resync.run(last, requested[run])) {
                std::fputs("The resynchronisation failed\n", stderr);
                return 1;
            }
            times[run] = seconds(start);
            // The next run skips what did not change since this one began
            // (one second back: times have whole seconds).
            last = started - 1;
        }
        resync.close();
    }
    // Goes into the directory filled before. rsync picks files by size and modification time and,
    // between local paths, copies a changed file whole, so this covers the large file and the five
    // touched ones.
    rsyncTimes[1] = rsyncCopy(tree, copy);

    std::printf("\n%-34s %10s %16s %12s %14s\n", "", "seconds", "bytes requested", "rsync -a s", "store/rsync");
    // The first rsync time belongs to the first run and the second to the third run; the unchanged
    // run has no counterpart. A ratio between 0 and 1 means the store took less time.
    std::printf("%-34s %10.2f %16llu %12.2f %14.3f\n", "Full into an empty store", times[0], requested[0],
                rsyncTimes[0], ratio(times[0], rsyncTimes[0]));
    std::printf("%-34s %10.2f %16llu %12s %14s\n", "Full of the unchanged tree", times[1], requested[1], "-", "-");
    std::printf("%-34s %10.2f %16llu %12.2f %14.3f\n", "Full after 1 byte and 5 touches", times[2], requested[2],
                rsyncTimes[1], ratio(times[2], rsyncTimes[1]));
    return 0;
}
