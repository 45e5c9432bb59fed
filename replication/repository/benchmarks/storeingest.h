#ifndef REPLICATION_REPOSITORY_BENCHMARKS_STOREINGEST_H
#define REPLICATION_REPOSITORY_BENCHMARKS_STOREINGEST_H

// What the store's benchmarks share for putting a tree into a store: the
// generated mixed tree (three levels of small, medium and large files, part
// random and part text, a quarter of them copies of others; the same bytes in
// every run), the sizes of a directory's files, and the store's ingest path
// (the Linux capture daemon's records of every file applied by the sink of a
// Linux source, then a user snapshot, its deduplication and the clean-up of
// what the deduplication released, as the repository's threads do them,
// with the sink's durable points paced as its data sink paces them while
// entries keep coming).

#include "replication/repository/cleanup.h"
#include "replication/repository/dedup.h"
#include "replication/repository/repositorywindows.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "filtertools/logrecord.h"
#include "replication/common/durablepacer.h"
#include "replication/common/logentry.h"
#include "replication/common/securitydescriptor.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"
#include "replication/repository/benchmarks/benchtools.h"
#include "replication/repository/tests/capturerecords.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <chrono>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace StoreIngest {

using BenchTools::makeTreeDirectories;
using BenchTools::nextRandom;
using BenchTools::randomBytes;
using BenchTools::textBytes;

constexpr std::uint32_t OPEN = 1;
constexpr std::uint32_t CREATE = 2;
constexpr std::uint32_t OVERWRITE_IF = 5;
constexpr int WRITE_SIZE = 128 * 1024;

// ---- The tree ---------------------------------------------------------------

inline bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Makes the tree under `root` until it holds `total` bytes; its file count.
inline int makeTree(QString const& root, unsigned long long total)
{
    QStringList const directories = makeTreeDirectories(root);
    if (directories.isEmpty())
        return -1;
    QList<QString> firsts;
    unsigned long long written = 0;
    std::uint32_t state = 12345;
    int files = 0;
    while (written < total) {
        QString const path =
            QStringLiteral("%1/file%2").arg(directories[files % directories.size()]).arg(files, 6, 10, QLatin1Char('0'));
        std::uint32_t const pick = nextRandom(state) >> 8;
        if (!firsts.isEmpty() && pick % 4 == 0) {
            // A copy of an earlier file.
            QString const original = firsts[static_cast<int>((pick >> 4) % firsts.size())];
            if (!QFile::copy(original, path))
                return -1;
            written += static_cast<unsigned long long>(QFileInfo(original).size());
        } else {
            unsigned const kind = (pick >> 2) % 100;
            int const size = kind < 70   ? static_cast<int>(pick % 16384)
                             : kind < 97 ? 65536 + static_cast<int>(pick % (1024 * 1024))
                                         : 8 * 1024 * 1024 + static_cast<int>(pick % (16 * 1024 * 1024));
            QByteArray const bytes = (pick & 1) != 0 ? textBytes(pick, size) : randomBytes(pick, size);
            if (!writeFile(path, bytes))
                return -1;
            firsts.append(path);
            written += static_cast<unsigned long long>(size);
        }
        ++files;
    }
    return files;
}

// ---- Sizes ------------------------------------------------------------------

struct SizeS {
    unsigned long long mulAllocated = 0;
    unsigned long long mulApparent = 0;
};

inline SizeS sizeOf(QString const& directory)
{
    SizeS size;
    QDirIterator files(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        struct stat status {};
        if (::lstat(QFile::encodeName(files.next()).constData(), &status) == 0) {
            size.mulAllocated += static_cast<unsigned long long>(status.st_blocks) * 512;
            size.mulApparent += static_cast<unsigned long long>(status.st_size);
        }
    }
    return size;
}

// ---- The store's ingest -----------------------------------------------------

// The sink of a Linux source whose durable points the ingest makes itself:
// no data sink hands it entries, so it is told which entries a point covers.
class PacedSink : public RepositoryWindows {
public:
    using RepositoryWindows::RepositoryWindows;

    // The entries up to `sequence` made durable, as a durable point of the
    // data sink makes them.
    bool durablePoint(std::uint64_t sequence)
    {
        mulHeldSequence = sequence;
        bool const durable = makeDurable();
        mulHeldSequence = 0;
        return durable;
    }
};

// One store (id 1, replay id 1, of the Linux source "bench@1") with its
// stream store and the sink of a Linux source, all on this thread; the
// stores directory is the suite's fixed path.
class Ingest {
public:
    // sinkName: the name the sink traces under.
    bool open(QString const& streamsDirectory, QString const& dataDirectory,
              QString const& sinkName = QStringLiteral("storeingest-bench"))
    {
        mpoStreams = boost::make_shared<Streams>(streamsDirectory, dataDirectory);
        if (!*mpoStreams)
            return false;
        mpoStreams->beginThread();
        Store::initialize(Quarn::XmlList(), mpoStreams, {});
        Store::StreamS stream;
        stream.muiReplayId = 1;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("bench@1"));
        stream.msName = QStringLiteral("bench");
        mpoStore = Store::create(1, stream, true);
        if (!mpoStore)
            return false;
        mpoStore->timeStamp(1000);
        mpoSink = std::make_unique<PacedSink>(RepositoryWindows::eLinuxSource, boost::shared_ptr<Manager>(),
                                              Quarn::MsgAddress(), sinkName, ReplayStreamPtr(), LogListPtr(),
                                              mpoStore);
        mpoStreams->dedupQueue().receiver();
        mpoStreams->cleanupQueue().receiver();
        return true;
    }

    void close()
    {
        mpoSink.reset();
        mpoStore.reset();
        if (mpoStreams) {
            mpoStreams->flush();
            mpoStreams->endThread();
        }
        mpoStreams.reset();
    }

    Store::Pointer const& store() const { return mpoStore; }
    Streams& streams() const { return *mpoStreams; }
    RepositoryWindows* sink() const { return mpoSink.get(); }

    // With it, each create carries the security descriptor of the source
    // object's owner, group and mode, as the capture daemon reports it: the
    // restore agent restores only objects that have one.
    void setSecurity(bool withSecurity) { mbSecurity = withSecurity; }

    // Applies the capture of every file of the tree under the store's path
    // `top` (its directories made first; each file created, or rewritten
    // whole when `again`), then takes a snapshot, deduplicates it and cleans
    // up; false at the first failure.
    bool run(QString const& tree, bool again, QByteArray const& top = "/tree")
    {
        std::uint32_t handle = 0;
        QByteArray above;
        for (QByteArray const& name : top.split('/')) {
            if (name.isEmpty())
                continue;
            above += '/' + name;
            ++handle;
            if (!apply(create(handle, above, true, again, tree)) || !apply(close(handle)))
                return fail("The top directory was refused");
        }
        QList<QString> files;
        // Symbolic links are left out: the records here make files and
        // directories only.
        QDirIterator walk(tree, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                          QDirIterator::Subdirectories);
        QStringList entries;
        while (walk.hasNext())
            entries.append(walk.next());
        // Parents before their children.
        entries.sort();
        for (QString const& entry : entries) {
            QByteArray const path = top + QFile::encodeName(entry.mid(tree.size()));
            ++handle;
            if (QFileInfo(entry).isDir()) {
                if (!apply(create(handle, path, true, again, entry)) || !apply(close(handle)))
                    return fail("A directory was refused");
                continue;
            }
            QFile file(entry);
            if (!file.open(QIODevice::ReadOnly))
                return fail("A file of the tree does not open");
            if (!apply(create(handle, path, false, again, entry)))
                return fail("A create was refused");
            std::uint64_t offset = 0;
            for (;;) {
                QByteArray const data = file.read(WRITE_SIZE);
                if (data.isEmpty())
                    break;
                if (!apply(write(handle, offset, data)))
                    return fail("A write was refused");
                offset += static_cast<std::uint64_t>(data.size());
            }
            if (!apply(close(handle)))
                return fail("A close was refused");
        }
        if (!durablePoint())
            return fail("A durable point failed");
        if (!mpoStore->userSnapshot(0, 1, QStringLiteral("ingest")))
            return fail("The snapshot failed");
        // What the deduplication releases reaches the clean-up queue with
        // the stream store's next checkpoint.
        return dedup() && mpoStreams->flush() && cleanup();
    }

    // The used bytes of the stream store, node and indirect blocks included.
    unsigned long long usedStreams()
    {
        Quarn::XmlList body;
        mpoStreams->statistics(body);
        Quarn::XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        unsigned long long total = 0;
        for (char const* name : {"StreamsUsedStreamData", "UsedNodeData", "StreamsIndirectUsedSize"}) {
            unsigned long long value = 0;
            figures.get(value, QString::fromLatin1(name));
            total += value;
        }
        return total;
    }

    // The stream store's dedup figures and the records the two queues gave.
    void describe(char const* when)
    {
        Quarn::XmlList body;
        mpoStreams->statistics(body);
        Quarn::XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        std::printf("store after the %s ingest:", when);
        for (char const* name : {"StreamsUsedStreamData", "UsedNodeData", "StreamsIndirectUsedSize",
                                 "StreamsIndexedStreams", "StreamsUniqueStreams", "StreamsUniqueData"}) {
            unsigned long long value = 0;
            figures.get(value, QString::fromLatin1(name));
            std::printf(" %s %llu", name, value);
        }
        std::printf(" dedup records %u clean-up records %u\n", muiDedupRecords, muiCleanupRecords);
    }

    void flush()
    {
        mpoStreams->flush();
        mpoStore->freeze();
        mpoStore->thaw();
    }

private:
    static bool fail(char const* what)
    {
        std::fprintf(stderr, "%s\n", what);
        return false;
    }

    // Applies the entry, then makes a durable point when the data sink's
    // pacing would have made one by now.
    bool apply(LogEntry& entry)
    {
        if (!mpoSink->processLog(entry))
            return false;
        mulApplied = entry.sequence();
        auto const now = DurablePacer::Clock::now();
        moPacer.taken(now, entry.bodySize());
        if (moPacer.wait(now) == DurablePacer::Clock::duration::zero())
            return durablePoint();
        return true;
    }

    bool durablePoint()
    {
        if (mulApplied == 0)
            return true;
        auto const start = DurablePacer::Clock::now();
        bool const durable = mpoSink->durablePoint(mulApplied);
        moPacer.made(start, DurablePacer::Clock::now());
        mulApplied = 0;
        ++muiDurablePoints;
        return durable;
    }

public:
    // The durable points made so far.
    unsigned durablePoints() const { return muiDurablePoints; }

private:
    bool apply(LogEntryPtr const& entry) { return entry && apply(*entry); }

    // A record of the capture daemon's form, numbered in order.
    LogEntryPtr pack(CaptureRecord& record)
    {
        record.view().sequence = ++mulSequence;
        return record.entry();
    }

    LogEntryPtr create(std::uint32_t handle, QByteArray const& path, bool directory, bool exists,
                       QString const& source)
    {
        CaptureRecord record(ePacketCreateWin);
        record.flags(directory ? LOG_FLAG_DIRECTORY : 0).rules({1}).process("writer");
        LogItemCreateWin& fields = record.item().createWin;
        fields.fileId = handle;
        fields.path = record.path(path);
        fields.exists = exists ? 1 : 0;
        fields.attributes = directory ? 0x10 : 0x80;
        QByteArray descriptor;
        struct stat status {};
        if (mbSecurity && ::lstat(QFile::encodeName(source).constData(), &status) == 0 &&
            SecurityDescriptor::fromOwnership(status.st_uid, status.st_gid, status.st_mode & 07777, {}, descriptor))
            fields.security = record.buffer(descriptor);
        fields.options = (exists ? (directory ? OPEN : OVERWRITE_IF) : CREATE) << 24;
        fields.ownerName = record.buffer("\\\\host\\owner");
        fields.userName = record.buffer("\\\\host\\user");
        return pack(record);
    }

    LogEntryPtr write(std::uint32_t handle, std::uint64_t offset, QByteArray const& data)
    {
        CaptureRecord record(ePacketWrite);
        record.rules({1});
        LogItemWrite& fields = record.item().write;
        fields.fileId = handle;
        fields.offset = offset;
        fields.length = static_cast<std::uint64_t>(data.size());
        fields.data = record.buffer(data);
        return pack(record);
    }

    LogEntryPtr close(std::uint32_t handle)
    {
        CaptureRecord record(ePacketClose);
        record.rules({1});
        record.item().fileId.fileId = handle;
        return pack(record);
    }

    // What the deduplication thread does with every record queued.
    bool dedup()
    {
        Quarn::PagedQueue queue = mpoStreams->dedupQueue();
        Quarn::Buffer work(Dedup::WORK_BUFFER_SIZE);
        std::uint64_t waiting = 0;
        while (queue.available(waiting) == Quarn::PagedQueue::eOk && waiting > 0) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return fail("The dedup queue failed");
            ++muiDedupRecords;
            Dedup::DedupRecord request;
            if (Dedup::read(record, request) && request.muiKind == Dedup::eKindDedupSnapshot &&
                !mpoStore->dedupSnapshot(moThread, request.muiInstance, work))
                return fail("The deduplication failed");
            queue.release();
        }
        return true;
    }

    // What the clean-up thread does with the records queued, in its turns:
    // stream data records at the head of the queue are released together.
    bool cleanup()
    {
        Quarn::PagedQueue queue = mpoStreams->cleanupQueue();
        std::uint64_t waiting = 0;
        while (queue.available(waiting) == Quarn::PagedQueue::eOk && waiting > 0) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return fail("The clean-up queue failed");
            Cleanup::TurnS const turn = Cleanup::take(queue, record);
            muiCleanupRecords += turn.records();
            if (!Cleanup::performOnce(*mpoStreams, turn))
                return fail("The clean-up failed");
            queue.release();
        }
        return true;
    }

    boost::shared_ptr<Streams> mpoStreams;
    Store::Pointer mpoStore;
    std::unique_ptr<PacedSink> mpoSink;
    // Spaced as the data sink spaces them while entries keep coming.
    DurablePacer moPacer{40, std::chrono::milliseconds(20), std::chrono::milliseconds(1000), 16u << 20};
    std::uint64_t mulApplied = 0;
    unsigned muiDurablePoints = 0;
    Quarn::ChildManager moThread;
    std::uint64_t mulSequence = 0;
    bool mbSecurity = false;
    unsigned muiDedupRecords = 0;
    unsigned muiCleanupRecords = 0;
};

} // namespace StoreIngest

#endif
