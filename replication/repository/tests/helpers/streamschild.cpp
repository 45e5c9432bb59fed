// A worker on a stream store for the crash tests.
//
//   streamschild work <streams> <data> <seed>
//     opens the store, prints "ready", and then writes, copies, truncates,
//     deduplicates and deletes streams on two threads while a third does the
//     clean-up thread's work, until it is killed.
//   streamschild fsize <streams> <data> <limit>
//     makes a new store under a file-size limit of <limit> bytes and writes
//     one stream until a write fails; exits 0 when a write failed, everything
//     written before it reads back and the store can still be written out.
//   streamschild store <streams> <data> <seed>
//     makes store 0x5a under the installation the environment names, and
//     creates, rewrites and deletes its files through active handles, taking
//     a snapshot now and then, printing the number of each round done, until
//     it is killed.

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/fixedpath.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/xmllist.h"

#include <boost/make_shared.hpp>

#include <QByteArray>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Both sizes go into a group that is nested under "StreamsConfiguration" before the whole tree is
// handed over. main calls this once in each mode, before a Streams object exists, so the store
// opens with these values: 1048576 for DataGrowSize and 65536 for NodeGrowSize.
void configure()
{
    Quarn::XmlList group;
    group.set(QStringLiteral("DataGrowSize"), 1ull << 20, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("NodeGrowSize"), 256ull * 256, Quarn::XmlList::eSetCreate);
    Quarn::XmlList configuration;
    configuration.set(QStringLiteral("StreamsConfiguration"), group, Quarn::XmlList::eSetCreate);
    Streams::configuration(configuration);
}

// Draws eight bytes at a time and cuts the last draw to what is left: a size of 13 takes two
// draws, copying 8 bytes and then 5. The number of draws depends on the size, so a change here
// shifts every later choice made from the same generator.
QByteArray bytesOf(std::mt19937_64& random, unsigned size)
{
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    for (unsigned i = 0; i < size; i += 8) {
        std::uint64_t const value = random();
        std::memcpy(bytes.data() + i, &value, std::min(8u, size - i));
    }
    return bytes;
}

// Runs on a detached thread and does not return. A record that has been received is either
// released or relinquished before the next one is asked for.
void cleanup(Streams& streams)
{
    streams.beginThread();
    Quarn::PagedQueue queue = streams.cleanupQueue();
    for (;;) {
        std::uint64_t waiting = 0;
        Quarn::Extent record;
        // The count in `waiting` is not used; only the result matters, and receive is tried only
        // after available has succeeded. When either fails, the pause keeps the loop from
        // spinning.
        if (queue.available(waiting) != Quarn::PagedQueue::eOk || queue.receive(record) != Quarn::PagedQueue::eOk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A record starts with a little-endian 32-bit kind, and its payload begins at byte 8. Kind
        // 1 is exactly 16 bytes, ending in a 64-bit stream id; kind 2 carries everything after
        // byte 8 as the info to delete.
        std::uint32_t const kind = qFromLittleEndian<quint32>(record.data());
        // Starts as true so that a record fitting neither case below is released and not
        // relinquished.
        bool done = true;
        if (kind == 1 && record.size() == 16)
            done = streams.deleteStream(qFromLittleEndian<quint64>(record.data() + 8));
        else if (kind == 2 && record.size() > 8)
            done = streams.deleteInfo(Quarn::Extent(record.data() + 8, record.size() - 8));
        if (done)
            queue.release();
        else
            queue.relinquish();
    }
}

// `held` has one entry for each reference this thread has taken, so an id can stand in it more
// than once. Of 100 choices, 10 make a stream, 40 write, 10 truncate or zero, 12 add a reference,
// 10 deduplicate, 13 drop a reference and 5 flush.
void work(Streams& streams, std::uint64_t seed)
{
    streams.beginThread();
    std::mt19937_64 random(seed);
    Quarn::ChildManager thread;
    Quarn::Buffer buffer(65536);
    std::vector<std::uint64_t> held;
    for (;;) {
        unsigned const choice = random() % 100;
        // With nothing held a stream must be made first, because the pick below takes a remainder
        // by held.size(). An id of 0 means that no stream was made and is not kept.
        if (held.empty() || choice < 10) {
            std::uint64_t const id = streams.newStream();
            if (id != 0)
                held.push_back(id);
            continue;
        }
        // A reference into the vector, so assigning to `id` below replaces the entry in place. It
        // must not be used after a push_back, which may move the entries.
        std::uint64_t& id = held[random() % held.size()];
        std::shared_ptr<StreamHandle> handle = streams.handle(id, true);
        if (!handle)
            continue;
        if (choice < 50) {
            std::shared_ptr<StreamHandle> copy;
            // When a copy comes back, the entry and the handle both move over to it, so that the
            // write and later rounds use the copy. When `copy` stays null, the stream is written
            // as it is.
            handle->makePrivate(copy);
            if (copy) {
                id = copy->id();
                handle = copy;
            }
            // One write in four starts anywhere in the first 3 MiB, the others below 200000, so
            // streams get both gaps and overlapping writes.
            std::uint64_t const offset = random() % 4 == 0 ? random() % (3u << 20) : random() % 200000;
            QByteArray const bytes = bytesOf(random, 1 + random() % 70000);
            handle->write(offset, bytes.constData(), static_cast<unsigned>(bytes.size()), false);
        } else if (choice < 60) {
            std::shared_ptr<StreamHandle> copy;
            handle->makePrivate(copy);
            if (copy) {
                id = copy->id();
                handle = copy;
            }
            std::uint64_t const size = handle->size();
            // An empty stream is truncated to 0, as a remainder by 0 is undefined. For a size of
            // 100 the new size is 0 to 99, and zeroData gets 0 to 100 and 0 to 100099, so it can
            // reach past the end.
            if (random() % 2 == 0)
                handle->truncate(size == 0 ? 0 : random() % size, 0);
            else
                handle->zeroData(random() % (size + 1), random() % (size + 100000));
        } else if (choice < 72) {
            // The added reference is matched by a second entry for the same id, which a later drop
            // can take away.
            handle->addReference();
            held.push_back(id);
        } else if (choice < 82) {
            DedupStatisticsS statistics;
            // The handle is let go first, so that this thread does not hold the stream open while
            // it is deduplicated.
            handle.reset();
            streams.dedupStream(thread, id, statistics, buffer);
        } else if (choice < 95) {
            // One reference goes and so does one entry: the last entry fills the gap, as order has
            // no meaning here. With {5, 8, 9} and 8 picked, {5, 9} is left.
            handle->dropReference();
            id = held.back();
            held.pop_back();
        } else {
            handle.reset();
            streams.flush();
        }
    }
}

// Each failure has its own exit code: 3 no handle, 4 no failed write or nothing written before it,
// 5 a read that differs, 6 the truncation, 7 the flush.
int fileSizeLimit(Streams& streams, unsigned long long limit)
{
    std::uint64_t const id = streams.newStream();
    std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
    if (!handle)
        return 3;
    std::mt19937_64 random(7);
    // The same 1 MiB chunk is used for each write, so reading back needs only a comparison with
    // it.
    QByteArray const chunk = bytesOf(random, 1u << 20);
    std::uint64_t written = 0;
    bool failed = false;
    // The bound ends the loop if the limit never takes hold; `failed` is then still false and the
    // result is 4.
    while (written < 4 * limit) {
        if (!handle->write(written, chunk.constData(), static_cast<unsigned>(chunk.size()), false)) {
            failed = true;
            break;
        }
        written += chunk.size();
    }
    std::printf("written %llu failed %d\n", static_cast<unsigned long long>(written), failed ? 1 : 0);
    if (!failed || written == 0)
        return 4;
    QByteArray back(chunk.size(), '\0');
    // Only whole successful chunks were added to `written`, so the steps end exactly on it.
    for (std::uint64_t at = 0; at < written; at += chunk.size()) {
        if (handle->read(at, back.data(), static_cast<unsigned>(back.size())) != static_cast<unsigned>(back.size()) ||
            back != chunk)
            return 5;
    }
    // The failed write is undone in what the stream holds: a shorter
    // truncation brings it back to what was written.
    if (!handle->truncate(written, 0))
        return 6;
    handle.reset();
    return streams.flush() ? 0 : 7;
}

// One store's files changed through active handles, round after round.
int storeWork(boost::shared_ptr<Streams> const& streams, std::uint64_t seed)
{
    constexpr std::uint32_t FILE_TYPE = 1;
    constexpr unsigned FILES = 12;
    if (!Quarn::FixedPath::initialize())
        return 3;
    Store::initialize(Quarn::XmlList(), streams, {});
    Store::StreamS stream;
    stream.muiReplayId = 7;
    stream.moSourceMachine = Quarn::MachineName(QStringLiteral("source@1"));
    stream.msName = QStringLiteral("Source files");
    stream.mbDedupSnapshots = false;
    stream.mbDedupVersions = false;
    Store::Pointer store = Store::create(0x5A, stream, true);
    if (!store)
        return 4;
    std::mt19937_64 random(seed);
    // Raised before each round's work, so time stamps strictly increase: round 1 runs at 5001.
    std::uint32_t time = 5000;
    for (unsigned round = 1;; ++round) {
        store->timeStamp(++time);
        // With only twelve names, file0 to file11, rounds soon meet files that exist.
        QString const name = QStringLiteral("file%1").arg(random() % FILES);
        DirKey key(store->rootId(), DirKey::fold(name, store->caseSensitive()), FILE_TYPE);
        bool const exists = store->findKey(key);
        // For an existing file 20 choices in 100 remove it, 5 take a snapshot and 75 write. For a
        // missing one the first test fails, so 25 take a snapshot and 75 create it.
        unsigned const choice = random() % 100;
        if (exists && choice < 20) {
            store->removeEntry(key);
        } else if (choice < 25) {
            store->snapshot(0, true, 1, 1, 1, {}, QString());
        } else {
            std::shared_ptr<ActiveHandle> handle;
            if (exists) {
                handle = store->openActiveHandle(key, Store::MustExist);
            } else {
                NodeInfo const info(store->caseSensitivity(), NodeInfo::eNodeInfoNode);
                handle = store->activeHandle(0, key, QStringList{name}, time, info);
            }
            if (handle) {
                std::shared_ptr<ActiveStream> data = handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
                if (!data)
                    data = handle->createStream(NodeInfo::DATA, Store::DoNotDedup, 1);
                if (data) {
                    QByteArray const bytes = bytesOf(random, 1 + random() % 20000);
                    handle->write(*data, time, random() % 8192, bytes.constData(),
                                  static_cast<unsigned>(bytes.size()), false, 1);
                }
            }
        }
        std::printf("%u\n", round);
        // Flushed each round, since output still in the buffer would be lost when the process is
        // killed.
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("Usage: streamschild work|fsize|store <streams> <data> <seed|limit>\n", stderr);
        return 2;
    }
    QString const mode = QString::fromLocal8Bit(argv[1]);
    unsigned long long const number = std::strtoull(argv[4], nullptr, 10);
    configure();
    if (mode == QLatin1String("fsize")) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets a write beyond the
        // limit fail with an error instead, which is what this mode looks for. Only the soft limit
        // is changed, and before the store is made.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        limit.rlim_cur = number;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
    }
    if (mode == QLatin1String("store")) {
        auto shared = boost::make_shared<Streams>(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        if (!*shared)
            return 3;
        shared->beginThread();
        return storeWork(shared, number * 2 + 1);
    }
    Streams streams(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (!streams)
        return 3;
    streams.beginThread();
    if (mode == QLatin1String("fsize"))
        return fileSizeLimit(streams, number);
    if (mode != QLatin1String("work"))
        return 2;
    // The detached threads use `streams` on this stack frame. That holds because this thread goes
    // on into work(), which does not return.
    std::thread(cleanup, std::ref(streams)).detach();
    // The two writers get neighbouring seeds, 6 and 7 for an argument of 3, so no two arguments
    // share a sequence until the doubling overflows.
    std::thread(work, std::ref(streams), number * 2 + 1).detach();
    std::puts("ready");
    std::fflush(stdout);
    work(streams, number * 2);
    return 0;
}
