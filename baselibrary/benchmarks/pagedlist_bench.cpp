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
// one sender thread and for eight.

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

// Durable sends cost a disk sync each; this many is enough to measure them.
constexpr unsigned durableRecords = 20000;

double report(char const* what, unsigned records, Clock::time_point start)
{
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const rate = seconds > 0 ? records / seconds : 0.0;
    std::printf("%-24s %10u records %9.3f s %12.0f records/s\n", what, records, seconds, rate);
    return rate;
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
    // and record) to a file with one fdatasync each.
    unsigned const durable = std::max(1u, std::min(records, durableRecords));
    std::printf("\ndurable sends: %u records of 16 bytes, on the disk of %s\n", durable, qPrintable(directory));
    double plain = 0;
    {
        QString const path = QDir(directory).filePath(QStringLiteral("bench.plain"));
        Quarn::RawFile file;
        if (!file.create(path, Quarn::RawFile::eReadWrite) || !file.truncate(0, false)) {
            std::printf("cannot create %s\n", qPrintable(path));
            return 1;
        }
        char bytes[28] = {8, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
        Clock::time_point const start = Clock::now();
        for (unsigned i = 0; i < durable; ++i) {
            std::snprintf(bytes + 12, 16, "%015u", i);
            Extent const out(bytes, sizeof bytes);
            if (!file.write(out) || !file.sync()) {
                std::printf("plain write failed at %u\n", i);
                return 1;
            }
        }
        plain = report("plain write+fdatasync", durable, start);
        file.deleteOnClose();
    }
    for (unsigned senders : {1u, 8u}) {
        QString const base = QDir(directory).filePath(QStringLiteral("bench.queue"));
        PagedQueue::discard(base);
        {
            PagedQueue queue(base, 16 << 20, 0);
            if (!queue) {
                std::printf("queue did not open at %s\n", qPrintable(base));
                return 1;
            }
            std::atomic<bool> failed{false};
            Clock::time_point const start = Clock::now();
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < senders; ++t) {
                threads.emplace_back([&queue, &failed, t, senders, durable]() {
                    char record[16];
                    for (unsigned i = t; i < durable && !failed; i += senders) {
                        std::snprintf(record, sizeof record, "%015u", i);
                        if (queue.send(record, 16) != PagedQueue::eOk)
                            failed = true;
                    }
                });
            }
            for (std::thread& thread : threads)
                thread.join();
            if (failed) {
                std::printf("queue send failed\n");
                return 1;
            }
            char what[48];
            std::snprintf(what, sizeof what, "queue send, %u sender%s", senders, senders == 1 ? "" : "s");
            double const rate = report(what, durable, start);
            std::printf("%-24s %10.2f (queue send / plain loop)\n", "ratio", plain > 0 ? rate / plain : 0.0);

            if (senders == 1) {
                Clock::time_point const begin = Clock::now();
                Extent record;
                unsigned received = 0;
                while (queue.receive(record) == PagedQueue::eOk && queue.release() == PagedQueue::eOk)
                    ++received;
                report("queue receive+release", received, begin);
            }
        }
        PagedQueue::discard(base);
    }
    return 0;
}
