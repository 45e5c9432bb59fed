// Throughput of the whole distributor process: operations/s collected,
// routed and dispatched to the stand-in repository (which applies and
// acknowledges each), beside a plain loopback TCP copy of the same bytes in
// the same run.
//
// distributor_bench --mode process [--entries N]: a node of its own (hub,
// node manager, node statistics and repository stand-ins, the distributor
// program) for each of two runs:
//   pre-written  N write records of 4096 data bytes in a journal file that
//                is moved into the journal directory once the distributor
//                runs and a first record has gone through;
//   mount        N writes of 4096 bytes into a file of the capture daemon's
//                protected tree (needs root and /dev/fuse; skipped otherwise).
// The pre-written run is timed from the first record applied to the last,
// the run through the mount from the first write to the last record
// applied, beside the same writes into a capture daemon alone; the TCP copy
// sends the pre-written journal's bytes record by record from one thread to
// another over 127.0.0.1.

#include "replication/distributor/tests/distributortestnode.h"
#include "replication/distributor/tests/testjournal.h"

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filtertools/logrecord.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

unsigned const DATA = 4096;
unsigned const RULE_SET = 7;
int const WAIT_SECONDS = 600;
// The fixture's journaled policy "Documents" (rules 1 to 10) takes writes.
QByteArray const WRITE_RULES = "$" + QByteArray::number(RULE_SET) + "\n[3]\naction=log_changed_and_data\npath=*/\noperation=write\nmode=journaled\n";

// A packed write record of the rule set's rule 3 ("Documents").
std::string writeRecord(std::uint64_t sequence)
{
    LogRecordSamples::Sample sample(ePacketWrite, sequence, 3, DATA);
    LogRecord* const record = sample.record();
    record->ruleSet = RULE_SET;
    record->flags &= ~static_cast<std::uint32_t>(LOG_FLAG_COMMS_MODE_MASK);
    std::uint32_t rule = 3;
    record->rules.data = reinterpret_cast<char*>(&rule);
    record->rules.length = sizeof rule;
    record->rules.position = 0;
    return TestJournal::packed(record);
}

double rate(double units, qint64 nanoseconds) { return nanoseconds <= 0 ? 0.0 : units / (double(nanoseconds) / 1e9); }

// Counts the lines of a file another process appends to, reading only what
// is new at each look.
class LineCounter {
public:
    explicit LineCounter(QString const& path) : msPath(path.toStdString()) {}
    ~LineCounter()
    {
        if (miDescriptor >= 0)
            ::close(miDescriptor);
    }
    std::uint64_t count()
    {
        if (miDescriptor < 0)
            miDescriptor = ::open(msPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (miDescriptor < 0)
            return 0;
        char buffer[65536];
        for (;;) {
            ssize_t const got = ::read(miDescriptor, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
                muiLines += buffer[i] == '\n' ? 1 : 0;
        }
        return muiLines;
    }

private:
    std::string msPath;
    int miDescriptor = -1;
    std::uint64_t muiLines = 0;
};

// Looks every millisecond until `lines` are there; false on time-out.
bool waitForLines(LineCounter& counter, std::uint64_t lines, int seconds = WAIT_SECONDS)
{
    QElapsedTimer timer;
    timer.start();
    while (counter.count() < lines) {
        if (timer.elapsed() > seconds * 1000LL)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Nanoseconds from the first of `count` more lines to the last; -1 on
// time-out. `start` begins the run.
qint64 timeLines(LineCounter& counter, std::uint64_t count, std::function<bool()> const& start)
{
    std::uint64_t const before = counter.count();
    if (!start() || !waitForLines(counter, before + 1))
        return -1;
    QElapsedTimer timer;
    timer.start();
    std::uint64_t const first = counter.count();
    if (!waitForLines(counter, before + count))
        return -1;
    qint64 const elapsed = timer.nsecsElapsed();
    // The lines already there when the clock started are not counted.
    return count <= first - before ? elapsed : elapsed * static_cast<qint64>(count - 1) /
                                                   static_cast<qint64>(count - (first - before));
}

// A prepared node with the distributor running; false when any of it did
// not start.
bool startNode(DistributorTestNode& node, std::function<bool()> const& beforeDistributor)
{
    // DISTRIBUTOR_BENCH_TRACE names another trace level for a look at a run.
    QString const level = qEnvironmentVariable("DISTRIBUTOR_BENCH_TRACE", QStringLiteral("TraceAlways"));
    node.node().profile().set(QStringLiteral("DefaultTraceLevel"), level, Quarn::XmlList::eSetModify);
    if (!DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1, WRITE_RULES))
        return false;
    node.setActiveRules(RULE_SET);
    if (!node.start() || !node.startRepository() || !beforeDistributor())
        return false;
    return node.startDistributor() && node.waitDistributorReady(WAIT_SECONDS * 1000);
}

bool writeAll(QString const& path, QByteArray const& bytes)
{
    return DistributorTestNode::writeFile(path, bytes);
}

// The pre-written run; its nanoseconds, or -1.
qint64 prewritten(std::vector<std::string> const& records)
{
    DistributorTestNode node;
    if (!node.prepare())
        return -1;
    QString const logDirectory = node.home() + QStringLiteral("/filter/log");
    // The first journal: one record, then the end of the file, after which
    // the collector looks for the next journal.
    QByteArray first = QByteArray::fromStdString(TestJournal::header() + writeRecord(1) +
                                                 TestJournal::message(BINARY_LOG_TYPE_SHUTDOWN, "end", 2));
    QByteArray next = QByteArray::fromStdString(TestJournal::header());
    for (std::string const& record : records)
        next.append(record.data(), static_cast<qsizetype>(record.size()));
    QString const staged = node.home() + QStringLiteral("/1001.log");
    if (!QDir().mkpath(logDirectory) || !writeAll(logDirectory + QStringLiteral("/1000.log"), first) ||
        !writeAll(staged, next))
        return -1;
    if (!startNode(node, [] { return true; })) {
        std::fprintf(stderr, "The pre-written node did not start\n");
        return -1;
    }
    LineCounter counter(node.home() + QStringLiteral("/Repository.applied"));
    if (!waitForLines(counter, 1)) {
        std::fprintf(stderr, "The first record was not applied\n");
        return -1;
    }
    qint64 const elapsed = timeLines(counter, records.size(), [&] {
        return QFile::rename(staged, logDirectory + QStringLiteral("/1001.log"));
    });
    node.stop();
    return elapsed;
}

// The run through the mount; its nanoseconds, -1 on failure, 0 when the
// daemon cannot run here.
qint64 throughMount(std::size_t count)
{
    if (!captureDaemonPossible())
        return 0;
    DistributorTestNode node;
    std::unique_ptr<CaptureDaemon> daemon;
    bool const started = node.prepare() && startNode(node, [&] {
        daemon.reset(new CaptureDaemon(QFileInfo(node.home()).path().toStdString()));
        daemon->setControl("DebugLevel=ERROR\nDebugToFile=FALSE\n");
        std::string failure;
        if (daemon->start(failure))
            return true;
        std::fprintf(stderr, "%s\n", failure.c_str());
        return false;
    });
    if (!started) {
        std::fprintf(stderr, "The node with the capture daemon did not start\n");
        return -1;
    }
    LineCounter counter(node.home() + QStringLiteral("/Repository.applied"));
    std::string const path = daemon->tree() + "/written";
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string const block(DATA, 'm');
    std::atomic<bool> ok{descriptor >= 0};
    std::atomic<qint64> written{0};
    // Timed from the first write to the last entry applied: the collector
    // looks for more of the journal only every second, so that the first
    // entry applied may come when most writes are done already.
    std::uint64_t const before = counter.count();
    QElapsedTimer timer;
    timer.start();
    std::thread writer([&] {
        for (std::size_t i = 0; i < count && ok; ++i) {
            if (::write(descriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                ok = false;
        }
        written = timer.nsecsElapsed();
    });
    qint64 const elapsed = waitForLines(counter, before + count) ? timer.nsecsElapsed() : -1;
    writer.join();
    if (descriptor >= 0)
        ::close(descriptor);
    node.stop();
    daemon->stop(SIGTERM);
    if (ok && elapsed > 0)
        std::printf("(the writes through the mount themselves: %.0f ops/s)\n", rate(double(count), written.load()));
    return ok ? elapsed : -1;
}

// The same writes through a mount of a capture daemon alone (its journal
// collected by nobody); nanoseconds, -1 on failure, 0 when the daemon
// cannot run here.
qint64 mountAlone(std::size_t count)
{
    if (!captureDaemonPossible())
        return 0;
    QTemporaryDir root;
    if (!root.isValid())
        return -1;
    ::chmod(root.path().toUtf8().constData(), 0755);
    CaptureDaemon daemon(root.path().toStdString());
    daemon.setControl("DebugLevel=ERROR\nDebugToFile=FALSE\n");
    if (!DistributorTestNode::writeFile(QString::fromStdString(daemon.home() + "/filter/rules"), WRITE_RULES))
        return -1;
    std::string failure;
    if (!daemon.start(failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return -1;
    }
    int const descriptor = ::open((daemon.tree() + "/written").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string const block(DATA, 'm');
    bool ok = descriptor >= 0;
    QElapsedTimer timer;
    timer.start();
    for (std::size_t i = 0; i < count && ok; ++i)
        ok = ::write(descriptor, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    qint64 const elapsed = timer.nsecsElapsed();
    if (descriptor >= 0)
        ::close(descriptor);
    daemon.stop(SIGTERM);
    return ok ? elapsed : -1;
}

// The same bytes over loopback TCP, record by record; nanoseconds or -1.
qint64 loopbackCopy(std::vector<std::string> const& records)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    std::uint64_t total = 0;
    for (std::string const& record : records)
        total += record.size();
    std::atomic<bool> ok{true};
    std::thread receiver([&] {
        int const connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            ok = false;
            return;
        }
        std::vector<char> buffer(1 << 16);
        std::uint64_t got = 0;
        while (got < total) {
            ssize_t const n = ::read(connection, buffer.data(), buffer.size());
            if (n <= 0) {
                ok = false;
                break;
            }
            got += static_cast<std::uint64_t>(n);
        }
        ::close(connection);
    });
    int const sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QElapsedTimer timer;
    timer.start();
    if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ok = false;
        ::shutdown(listener, SHUT_RDWR);
    } else {
        for (std::string const& record : records) {
            std::size_t sent = 0;
            while (sent < record.size() && ok) {
                ssize_t const n = ::write(sender, record.data() + sent, record.size() - sent);
                if (n <= 0)
                    ok = false;
                else
                    sent += static_cast<std::size_t>(n);
            }
        }
    }
    receiver.join();
    qint64 const elapsed = timer.nsecsElapsed();
    if (sender >= 0)
        ::close(sender);
    ::close(listener);
    return ok ? elapsed : -1;
}

} // namespace

int runProcessMode(unsigned long count)
{
    std::vector<std::string> records;
    records.reserve(count);
    double bytes = 0;
    for (unsigned long i = 0; i < count; ++i) {
        records.push_back(writeRecord(i + 3));
        bytes += double(records.back().size());
    }
    double const megabytes = bytes / (1024.0 * 1024.0);
    qint64 const prewrittenNs = prewritten(records);
    qint64 const mountNs = throughMount(count);
    qint64 const aloneNs = mountAlone(count);
    qint64 const tcpNs = loopbackCopy(records);
    if (prewrittenNs < 0 || mountNs < 0 || aloneNs < 0 || tcpNs < 0) {
        std::fprintf(stderr, "A run failed (pre-written %lld ns, mount %lld ns, daemon alone %lld ns, TCP %lld ns)\n",
                     static_cast<long long>(prewrittenNs), static_cast<long long>(mountNs),
                     static_cast<long long>(aloneNs), static_cast<long long>(tcpNs));
        return 1;
    }
    double const tcpOperations = rate(double(count), tcpNs);
    std::printf("%lu write records of %u data bytes (%.0f MB as journal records), one policy each\n", count, DATA,
                megabytes);
    std::printf("%-44s %12s %10s %8s\n", "path", "ops/s", "MB/s", "ratio");
    auto line = [&](char const* name, qint64 nanoseconds) {
        double const operations = rate(double(count), nanoseconds);
        std::printf("%-44s %12.0f %10.1f %8.3f\n", name, operations, rate(megabytes, nanoseconds),
                    tcpOperations <= 0 ? 0.0 : operations / tcpOperations);
    };
    line("distributor process, pre-written journal", prewrittenNs);
    if (mountNs > 0)
        line("distributor process, writes through the mount", mountNs);
    else
        std::printf("%-44s (needs root and /dev/fuse)\n", "distributor process, writes through the mount");
    if (aloneNs > 0)
        line("the same writes, capture daemon alone", aloneNs);
    line("loopback TCP copy of the same bytes", tcpNs);
    return 0;
}
