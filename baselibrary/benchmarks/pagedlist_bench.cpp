// Records per second of paged lists (append, sort) and the paged queue
// (send, receive and release) for small records.
//
//   pagedlist_bench [records] [directory]
//
// records defaults to 1000000; directory (for the queue and the named list)
// defaults to a fresh directory in the system's temporary directory. Each
// queue send waits for its data to reach the disk, so the queue's figures
// depend on the directory's file system.

#include "baselibrary/context.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/tests/testhub.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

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

void report(char const* what, unsigned records, Clock::time_point start)
{
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-24s %10u records %9.3f s %12.0f records/s\n", what, records, seconds,
                seconds > 0 ? records / seconds : 0.0);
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
    {
        QString const base = QDir(directory).filePath(QStringLiteral("bench.queue"));
        PagedQueue::discard(base);
        {
            PagedQueue queue(base, 16 << 20, 0);
            if (!queue) {
                std::printf("queue did not open at %s\n", qPrintable(base));
                return 1;
            }
            Clock::time_point start = Clock::now();
            for (unsigned i = 0; i < records; ++i) {
                std::snprintf(key, sizeof key, "%015u", i);
                if (queue.send(key, 16) != PagedQueue::eOk) {
                    std::printf("queue send failed at %u\n", i);
                    return 1;
                }
            }
            report("queue send", records, start);

            start = Clock::now();
            Extent record;
            unsigned received = 0;
            while (queue.receive(record) == PagedQueue::eOk && queue.release() == PagedQueue::eOk)
                ++received;
            report("queue receive+release", received, start);
        }
        PagedQueue::discard(base);
    }
    return 0;
}
