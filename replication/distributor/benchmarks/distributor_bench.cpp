// The distributor's throughput. Mode "collection": the journal collector
// reads a journal file of 4 KiB write records into its list while this
// program plays the controller (reads, acknowledges, prunes), beside `cat`
// of the same file to /dev/null in the same run; both read the file from the
// page cache. Mode "dispatch" (dispatchmode.cpp): 4 KiB entries through a
// local dispatcher to the stand-in repository, beside the bare Memory channel.
// Mode "process" (processmode.cpp): 4 KiB write records through the whole
// distributor program, pre-written and through the capture daemon's mount,
// beside a loopback TCP copy of the same bytes.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/logcollector.h"
#include "replication/distributor/tests/testjournal.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/threadcomms.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

char const USAGE[] =
    "usage: distributor_bench [--mode collection] [--size MIB] [--directory DIR]\n"
    "       distributor_bench --mode dispatch [--entries N]\n"
    "       distributor_bench --mode process [--entries N]\n"
    "       distributor_bench --mode twohub [--entries FILES]\n";
constexpr unsigned RECORD_DATA = 4096;
// The list holds the collector back above this many bytes.
constexpr std::uint64_t HIGH_WATERMARK = 64ull << 20;
constexpr std::uint64_t LOW_WATERMARK = 32ull << 20;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the journal: a header, then write records until `bytes` are
// written. Answers the number of write records.
std::uint64_t writeJournal(std::string const& path, std::uint64_t bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::string const header = TestJournal::header();
    file << header;
    std::uint64_t written = header.size();
    std::uint64_t records = 0;
    // One packed record, its sequence number patched for each copy.
    std::string record = TestJournal::write(1, RECORD_DATA);
    std::string const probe = TestJournal::write(0x0102030405060708ull, RECORD_DATA);
    std::size_t sequenceAt = std::string::npos;
    for (std::size_t i = 0; i + 8 <= probe.size(); ++i) {
        std::uint64_t value = 0;
        std::memcpy(&value, probe.data() + i, 8);
        if (value == 0x0102030405060708ull) {
            sequenceAt = i;
            break;
        }
    }
    while (written < bytes) {
        ++records;
        if (sequenceAt != std::string::npos)
            std::memcpy(record.data() + sequenceAt, &records, 8);
        file << record;
        written += record.size();
    }
    return records;
}

double catSeconds(std::string const& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "cat";
    std::string file = path;
    char* argv[] = {program.data(), file.data(), nullptr};
    Clock::time_point const start = Clock::now();
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return secondsSince(start);
}

// Runs the collector over the directory until `records` entries have come;
// the seconds taken, or -1.
double collectSeconds(QString const& directory, std::uint64_t records)
{
    auto list = std::make_shared<FileLogList>(FileLogState(), HIGH_WATERMARK, LOW_WATERMARK, true);
    LogCollector collector(Quarn::ThreadComms(QStringLiteral("Distributor Collector Log")), directory, list);
    collectorsStopping = false;
    Clock::time_point const start = Clock::now();
    std::thread thread([&collector] { collector.threadMain(); });
    if (!Quarn::Msg::wait(QStringLiteral("MsgConnectedPost"), 30).isValid()) {
        collectorsStopping = true;
        thread.join();
        return -1;
    }
    QStringList const wake = {QStringLiteral("CollectorGotLogs"), QStringLiteral("MsgDisconnectedPost")};
    std::uint64_t seen = 0;
    bool ended = false;
    while (seen < records && !ended) {
        LogListEntry entry;
        bool any = false;
        while (list->next(entry)) {
            entry.mpoDisLogEntry->ack();
            any = true;
            if (entry.mpoDisLogEntry->packetType() == ePacketWrite)
                ++seen;
        }
        bool stalled = false;
        list->prune(stalled, false);
        if (!any && seen < records) {
            Quarn::Msg const message = Quarn::Msg::wait(wake, 1);
            ended = message.isValid() && message.name() == QStringLiteral("MsgDisconnectedPost");
        }
    }
    double const seconds = secondsSince(start);
    collectorsStopping = true;
    if (!ended)
        Quarn::Msg::wait(QStringLiteral("MsgDisconnectedPost"), 30);
    thread.join();
    return seen == records ? seconds : -1;
}

} // namespace

// The dispatch mode (dispatchmode.cpp).
int runDispatchMode(unsigned long count);
// The whole-process mode (processmode.cpp).
int runProcessMode(unsigned long count);
// The two-hub mode (twohubmode.cpp).
int runTwoHubMode(unsigned long files);

int main(int argc, char** argv)
{
    std::uint64_t mebibytes = 1024;
    QString parent = QDir::tempPath();
    std::string mode = "collection";
    unsigned long entries = 20000;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (argument == "--entries" && i + 1 < argc) {
            bool ok = false;
            entries = QString::fromLocal8Bit(argv[++i]).toULong(&ok);
            if (!ok || entries < 2 || entries > 10000000) {
                std::fprintf(stderr, "Invalid argument: --entries %s\n%s", argv[i], USAGE);
                return 2;
            }
        } else if (argument == "--size" && i + 1 < argc) {
            bool ok = false;
            mebibytes = QString::fromLocal8Bit(argv[++i]).toULongLong(&ok);
            if (!ok || mebibytes == 0) {
                std::fprintf(stderr, "Invalid argument: --size %s\n%s", argv[i], USAGE);
                return 2;
            }
        } else if (argument == "--directory" && i + 1 < argc) {
            parent = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
            return 2;
        }
    }

    if (mode == "dispatch")
        return runDispatchMode(entries);
    if (mode == "process")
        return runProcessMode(entries);
    if (mode == "twohub")
        return runTwoHubMode(entries);
    if (mode != "collection") {
        std::fprintf(stderr, "Invalid argument: --mode %s\n%s", mode.c_str(), USAGE);
        return 2;
    }

    // A home of its own for the process context.
    QuarnTest::HubEnvironment environment;
    if (!environment.isValid()) {
        std::fputs("distributor_bench: no home directory for the context\n", stderr);
        return 1;
    }
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("DistributorBench"));
    if (!context) {
        std::fputs("distributor_bench: no process context\n", stderr);
        return 1;
    }
    QTemporaryDir directory(parent + QStringLiteral("/distributor_bench-XXXXXX"));
    if (!directory.isValid()) {
        std::fputs("distributor_bench: cannot make a work directory\n", stderr);
        return 1;
    }
    std::string const path = directory.path().toStdString() + "/1000.log";
    std::uint64_t const records = writeJournal(path, mebibytes << 20);
    double const megabytes = static_cast<double>(QFileInfo(QString::fromStdString(path)).size()) / 1e6;

    // A first cat brings the file into the page cache for both readers.
    if (catSeconds(path) < 0) {
        std::fputs("distributor_bench: cat failed\n", stderr);
        return 1;
    }
    double const cat = catSeconds(path);
    double const collection = collectSeconds(directory.path(), records);
    if (cat <= 0 || collection <= 0) {
        std::fputs("distributor_bench: a run failed\n", stderr);
        return 1;
    }
    std::printf("collection: %llu records of %u bytes, %.1f MB\n", static_cast<unsigned long long>(records),
                RECORD_DATA, megabytes);
    std::printf("log-file collector: %.2f s, %.0f records/s, %.1f MB/s\n", collection, records / collection,
                megabytes / collection);
    std::printf("cat > /dev/null:    %.2f s, %.1f MB/s\n", cat, megabytes / cat);
    std::printf("ratio collector/cat: %.3f\n", (megabytes / collection) / (megabytes / cat));
    return 0;
}
