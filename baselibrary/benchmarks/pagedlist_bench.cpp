// Records per second of paged lists (append, sort) and the paged queue
// (send, receive and release) for small records.
//
//   pagedlist_bench [records] [directory]
//
// records defaults to 1000000 (the queue sends at most 20000 of them, each
// waiting for the disk); directory (for the queue and the named list)
// defaults to a fresh directory in the system's temporary directory. The
// queue's figures depend on the directory's file system; they are printed
// beside a plain loop that writes the same bytes with one fdatasync each, for
// one sender thread and for eight, the three runs taking turns.

#include "baselibrary/context.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/tests/testhub.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using Quarn::Extent;
using Quarn::PagedList;
using Quarn::PagedQueue;

namespace {

using Clock = std::chrono::steady_clock;

PagedList::CompareResult compareKeys(Extent const& a, Extent const& b)
{
    int const order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (order != 0)
        return order < 0 ? PagedList::eCompareLess : PagedList::eCompareGreater;
    return a.size() == b.size() ? PagedList::eCompareEqual
                                : (a.size() < b.size() ? PagedList::eCompareLess : PagedList::eCompareGreater);
}

// Durable sends cost a disk sync each; this many, in this many rounds, is
// enough to measure them.
constexpr unsigned durableRecords = 20000;
constexpr unsigned rounds = 10;

double rate(char const* what, unsigned records, Clock::duration elapsed)
{
    double const seconds = std::chrono::duration<double>(elapsed).count();
    double const perSecond = seconds > 0 ? records / seconds : 0.0;
    std::printf("%-24s %10u records %9.3f s %12.0f records/s\n", what, records, seconds, perSecond);
    return perSecond;
}

double report(char const* what, unsigned records, Clock::time_point start)
{
    return rate(what, records, Clock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned const records = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    QTemporaryDir scratch;
    QString const directory = argc > 2 ? QString::fromLocal8Bit(argv[2]) : scratch.path();
    std::printf("%u records of 16 bytes in %s\n", records, qPrintable(directory));

    // Sort runs go to temporary files, which the thread's context hands out.
    QuarnTest::HubEnvironment environment;
    if (!environment.isValid()) {
        std::printf("no home directory for the context\n");
        return 1;
    }
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Paged List Bench"));
    if (!context) {
        std::printf("no context\n");
        return 1;
    }

    std::mt19937_64 random(1);
    char key[16];
    {
        QString const path = QDir(directory).filePath(QStringLiteral("bench.list"));
        QFile::remove(path);
        PagedList list(compareKeys, PagedList::EqualFunction(), 32768, 16777216, path);
        Clock::time_point start = Clock::now();
        for (unsigned i = 0; i < records; ++i) {
            std::uint64_t const value = random();
            std::snprintf(key, sizeof key, "%015llu", static_cast<unsigned long long>(value % 1000000000000000ull));
            if (!list.write(key, 16)) {
                std::printf("list write failed: %d\n", list.lastError());
                return 1;
            }
        }
        list.setPositionStart();
        report("list append", records, start);

        start = Clock::now();
        if (!list.sort()) {
            std::printf("list sort failed: %d\n", list.lastError());
            return 1;
        }
        report("list sort", records, start);

        start = Clock::now();
        Extent record;
        unsigned read = 0;
        while (list.read(record))
            ++read;
        report("list read", read, start);
        list.deleteOnClose();
    }
    // The durable queue: every send waits for its record and state to reach
    // the disk. Its peer is a plain loop that appends the same bytes (header
    // and record) to a file with one fdatasync each. A shared disk's speed
    // drifts, so the three runs take turns in rounds and each figure sums its
    // rounds.
    unsigned const durable = std::max(rounds, std::min(records, durableRecords)) / rounds * rounds;
    std::printf("\ndurable sends: %u records of 16 bytes in %u rounds, on the disk of %s\n", durable, rounds,
                qPrintable(directory));
    QString const plainPath = QDir(directory).filePath(QStringLiteral("bench.plain"));
    Quarn::RawFile plainFile;
    if (!plainFile.create(plainPath, Quarn::RawFile::eReadWrite) || !plainFile.truncate(0, false)) {
        std::printf("cannot create %s\n", qPrintable(plainPath));
        return 1;
    }
    plainFile.deleteOnClose();
    QString const bases[2] = {QDir(directory).filePath(QStringLiteral("bench.queue1")),
                              QDir(directory).filePath(QStringLiteral("bench.queue8"))};
    unsigned const senderCounts[2] = {1, 8};
    std::vector<PagedQueue> queues;
    for (QString const& base : bases) {
        PagedQueue::discard(base);
        queues.emplace_back(base, 16 << 20, 0);
        if (!queues.back()) {
            std::printf("queue did not open at %s\n", qPrintable(base));
            return 1;
        }
    }
    Clock::duration plainTime{};
    Clock::duration queueTime[2] = {};
    unsigned const perRound = durable / rounds;
    for (unsigned round = 0; round < rounds; ++round) {
        char bytes[28] = {8, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
        Clock::time_point start = Clock::now();
        for (unsigned i = 0; i < perRound; ++i) {
            std::snprintf(bytes + 12, 16, "%015u", round * perRound + i);
            Extent const out(bytes, sizeof bytes);
            if (!plainFile.write(out) || !plainFile.sync()) {
                std::printf("plain write failed\n");
                return 1;
            }
        }
        plainTime += Clock::now() - start;
        for (unsigned q = 0; q < 2; ++q) {
            unsigned const senders = senderCounts[q];
            std::atomic<bool> failed{false};
            start = Clock::now();
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < senders; ++t) {
                threads.emplace_back([&queue = queues[q], &failed, t, senders, round, perRound]() {
                    char record[16];
                    for (unsigned i = t; i < perRound && !failed; i += senders) {
                        std::snprintf(record, sizeof record, "%015u", round * perRound + i);
                        if (queue.send(record, 16) != PagedQueue::eOk)
                            failed = true;
                    }
                });
            }
            for (std::thread& thread : threads)
                thread.join();
            queueTime[q] += Clock::now() - start;
            if (failed) {
                std::printf("queue send failed\n");
                return 1;
            }
        }
    }
    double const plain = rate("plain write+fdatasync", durable, plainTime);
    for (unsigned q = 0; q < 2; ++q) {
        char what[48];
        std::snprintf(what, sizeof what, "queue send, %u sender%s", senderCounts[q], senderCounts[q] == 1 ? "" : "s");
        double const sent = rate(what, durable, queueTime[q]);
        std::printf("%-24s %10.2f (queue send / plain loop)\n", "ratio", plain > 0 ? sent / plain : 0.0);
    }
    {
        Clock::time_point const start = Clock::now();
        Extent record;
        unsigned received = 0;
        while (queues[0].receive(record) == PagedQueue::eOk && queues[0].release() == PagedQueue::eOk)
            ++received;
        report("queue receive+release", received, start);
    }
    queues.clear();
    for (QString const& base : bases)
        PagedQueue::discard(base);
    return 0;
}
