// Adds per second and search latency of the search server with 100,000
// records, through the connection as the suite uses it (run by hand; not
// part of the tests). The server is started here as a child process.
#include "baselibrary/lucenecomm.h"
#include "baselibrary/tests/lucenetest.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using Quarn::LuceneComm;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;
using Reply = Quarn::LuceneComm::Reply;

namespace {

// Besides the number of adds, this bounds the records the queries pick. The highest Date stored is
// 1600000000 + 99999 * 60 = 1605999940, which still fits an unsigned 32-bit value.
constexpr unsigned int kRecords = 100000;
constexpr int kSearches = 200;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The connection and every command, for adds and searches alike, are built from this one set, so a
// field is described the same way when written and when queried. The Text field of the records has
// no entry here.
FieldOptions options()
{
    FieldOptions fields(QStringLiteral("A3"));
    fields.add(QStringLiteral("Id"), QStringLiteral("A1V2N"));
    fields.add(QStringLiteral("Date"), QStringLiteral("A1V3"));
    fields.add(QStringLiteral("Machine"), QStringLiteral("A1"));
    fields.add(QStringLiteral("Name"), QStringLiteral("A8"));
    fields.add(QStringLiteral("Path"), QStringLiteral("A6"));
    fields.add(QStringLiteral("Level"), QStringLiteral("A1V4"));
    return fields;
}

struct Latency {
    double median;
    double p95;
    double mean;
};

// Takes its own copy because it sorts. The list must not be empty: the median reads an element and
// the mean divides by the size.
Latency summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms)
        sum += m;
    // Both percentiles are plain picks from the sorted list, without interpolation. With 200
    // samples the median is ms[100] and the 95th percentile is ms[190], so nine samples lie after
    // it.
    return Latency{ms[ms.size() / 2], ms[ms.size() * 95 / 100], sum / static_cast<double>(ms.size())};
}

// One search and its first page; the time in milliseconds, or -1.
double timedSearch(LuceneComm& comm, QuarnTest::TestWait& wait, Command const& query, unsigned int* matches)
{
    Clock::time_point const start = Clock::now();
    Reply reply;
    // The order matters: the reply is read only once the search was sent, and its status is looked
    // at only once a reply came. On failure the caller's match count stays as it was.
    if (!comm.indexSearch(wait, query) || !comm.commandReply(wait, reply) ||
        reply.status() != LuceneComm::eStatusSuccess)
        return -1;
    // The page's contents are dropped, but fetching it belongs to the measured time.
    QList<Reply> page;
    if (!comm.searchResultList(wait, page, reply, true))
        return -1;
    *matches = reply.matches();
    return seconds(start) * 1000.0;
}

} // namespace

int main()
{
    if (!QuarnTest::ServerProcess::available()) {
        std::printf("lucene_bench: no Java or no search server in this build\n");
        return 1;
    }
    // Declared before the server and the connection, so it is destroyed after them and the
    // directory outlives both.
    QTemporaryDir dir;
    // The connection talks only from a context attached to a hub; the
    // server's token goes to that context's run-time directory.
    QuarnTest::AttachedThread attached;
    if (!attached.isValid()) {
        std::printf("lucene_bench: cannot attach to the scripted hub\n");
        return 1;
    }
    QuarnTest::ServerProcess server;
    Clock::time_point const started = Clock::now();
    if (!dir.isValid() || !server.start({QStringLiteral("-l"), QStringLiteral("NONE")})) {
        std::printf("lucene_bench: the search server did not start\n");
        return 1;
    }
    std::printf("server start to first connection: %.0f ms\n", seconds(started) * 1000.0);
    QuarnTest::TestWait wait;
    LuceneComm comm;
    if (!comm.connect(wait, options(), server.port(), false)) {
        std::printf("lucene_bench: cannot connect\n");
        return 1;
    }
    QString const index = dir.filePath(QStringLiteral("bench"));
    Command select(options());
    select.addIndexList(LuceneComm::OPEN_CREATE, {index});
    comm.indexSelect(wait, select, true);

    Clock::time_point const addStart = Clock::now();
    // Record 1234, for example, gets Date 1600074040, Machine node10, Path
    // /data/d34/e2/File1234.dat and Level 3. The queries below rely on these formulas, so change
    // both together.
    for (unsigned int i = 0; i < kRecords; ++i) {
        Command add(options());
        add.addField(QStringLiteral("Id"), static_cast<unsigned long long>(i), QString());
        add.addField(QStringLiteral("Date"), 1600000000u + i * 60u, QString());
        add.addField(QStringLiteral("Machine"), QStringLiteral("node%1").arg(i % 17), QString());
        add.addField(QStringLiteral("Name"), QStringLiteral("File%1.dat").arg(i), QString());
        add.addField(QStringLiteral("Path"), QStringLiteral("/data/d%1/e%2/File%3.dat").arg(i % 100).arg(i % 7).arg(i),
                     QString());
        add.addField(QStringLiteral("Level"), i % 4 + 1, QString());
        add.addField(QStringLiteral("Text"), QStringLiteral("record %1 written by the benchmark of the search server")
                                                 .arg(i), QString());
        if (!comm.indexAddQueued(wait, add)) {
            std::printf("lucene_bench: add failed at %u\n", i);
            return 1;
        }
    }
    // The clock is read after this call, so the add rate includes the time it takes and not just
    // the queueing of the last record.
    comm.indexNoop(wait);
    double const addSeconds = seconds(addStart);
    Clock::time_point const commitStart = Clock::now();
    // Closing is timed on its own and reported as the commit; it does not lower the adds per
    // second.
    comm.indexClose(wait, true);
    double const commitSeconds = seconds(commitStart);
    std::printf("adds: %u records in %.2f s: %.0f adds/s (commit %.0f ms)\n", kRecords, addSeconds,
                kRecords / addSeconds, commitSeconds * 1000.0);

    // The index was closed above, so it is selected again, this time for searching, before the
    // first query.
    Command search(options());
    search.addIndexList(LuceneComm::OPEN_SEARCH, {index});
    comm.indexSelect(wait, search, true);

    // The functions below capture nothing, so they convert to plain function pointers. Each builds
    // the query for search number n.
    struct Kind {
        char const* name;
        Command (*make)(unsigned int);
    };
    Kind const kinds[] = {
        {"exact name", [](unsigned int n) {
             Command c(options());
             // The step of 397 spreads the names over the index: n = 199 asks for file79003.dat,
             // so no name repeats within 200 searches. The query spells the name in lower case,
             // while the records hold it as File79003.dat.
             c.addField(QStringLiteral("Name"), QStringLiteral("file%1.dat").arg(n * 397 % kRecords), QString());
             c.resultsPerPage(100);
             c.addReturn(QStringList{QStringLiteral("Id"), QStringLiteral("Path")});
             return c;
         }},
        {"date range, 100 of ~1000, sorted", [](unsigned int n) {
             Command c(options());
             // Taking the remainder by kRecords - 1000 keeps the whole range inside the stored
             // dates, whatever n is. For n = 1 it runs from 1600019860 to 1600079800, the dates of
             // records 331 to 1330.
             unsigned int const from = 1600000000u + (n * 331 % (kRecords - 1000)) * 60u;
             c.addRange(QStringLiteral("Date"), from, from + 999u * 60u, QString());
             c.addSort(QStringLiteral("Id"), LuceneComm::SORT_REVERSE);
             c.resultsPerPage(100);
             c.addReturn(QStringList{QStringLiteral("Id"), QStringLiteral("Name")});
             return c;
         }},
        {"path phrase and level, first 100", [](unsigned int n) {
             Command c(options());
             c.mustContainClauseList();
             // Directories repeat every 700 records, so for n = 5 they are those of records 5,
             // 705, 1405 and so on, 143 in all and more than one page. Because 4 divides 100,
             // these records also share the level asked for below, so that clause rules none of
             // them out.
             c.addField(QStringLiteral("Path"), QStringLiteral("d%1/e%2").arg(n % 100).arg(n % 7), QString());
             c.addField(QStringLiteral("Level"), n % 4 + 1, QString());
             c.endClauseList();
             c.resultsPerPage(100);
             c.addReturn(QStringLiteral("Path"));
             return c;
         }},
        {"all records, newest 100", [](unsigned int) {
             // The search number is unused: all 200 runs send the same query, unlike the other
             // kinds.
             Command c(options());
             c.addAll(QStringLiteral("Id"), QString());
             c.addSort(QStringLiteral("Id"), LuceneComm::SORT_REVERSE);
             c.resultsPerPage(100);
             c.addReturn(QStringLiteral("Id"));
             return c;
         }},
    };
    for (Kind const& kind : kinds) {
        std::vector<double> ms;
        unsigned int matches = 0;
        for (int n = 0; n < kSearches; ++n) {
            // The query is built before timedSearch starts its clock, so only the exchange with
            // the server is measured. Each call overwrites matches, and the count printed below is
            // that of the last search.
            double const taken = timedSearch(comm, wait, kind.make(static_cast<unsigned int>(n)), &matches);
            if (taken < 0) {
                std::printf("lucene_bench: search failed (%s)\n", kind.name);
                return 1;
            }
            ms.push_back(taken);
        }
        Latency const latency = summarise(ms);
        std::printf("search %-34s median %6.2f ms  p95 %6.2f ms  mean %6.2f ms  (%u matches)\n", kind.name,
                    latency.median, latency.p95, latency.mean, matches);
    }
    comm.indexClose(wait, true);
    comm.disconnect(true);
    server.waitForExit(30000);
    return 0;
}
