// Mode "twohub": two hubs linked by the multiplexer, a distributor program
// on each. Files of 4 KiB are written into node A's protected tree (the
// capture daemon mounted over it); the figure is the rate at which their
// captured operations are applied by node B's stand-in repository, beside a
// plain copy of the same bytes, one write per operation, over a loopback TCP
// connection in the same run.
//
// A second run takes the capture out of the figure: the files are written
// and journalled before A's distributor starts, and the rate is that of the
// backlog from A's connect to node B until B has applied all of it.

#include "replication/distributor/tests/distributortwonodes.h"

#include "filterdriver/fuse/tests/qfjournal.h"
#include "filtertools/logrecord.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int FILE_SIZE = 4096;

double rate(double units, qint64 nanoseconds) { return nanoseconds <= 0 ? 0.0 : units / (double(nanoseconds) / 1e9); }

// The sequence numbers of the create, write and close records of files
// named "bench-<n>.dat" in the node's journals, and how many files closed.
struct Captured {
    std::vector<std::uint64_t> mtSequences;
    int miClosed = 0;
};

Captured captured(DistributorTestNode& node)
{
    Captured out;
    std::set<std::uint32_t> ids;
    QDir const directory(node.home() + QStringLiteral("/filter/log"));
    std::vector<JournalRecord> all;
    for (QString const& name : directory.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        for (JournalRecord const& record : readJournal(directory.filePath(name).toStdString()).mtRecords)
            all.push_back(record);
    }
    std::sort(all.begin(), all.end(),
              [](JournalRecord const& x, JournalRecord const& y) { return x.muiSequence < y.muiSequence; });
    for (JournalRecord const& record : all) {
        if (record.muiType == ePacketCreateWin) {
            if (record.msPath.find("/bench-") != std::string::npos)
                ids.insert(record.muiFileId);
            else
                ids.erase(record.muiFileId);
        }
        if (ids.count(record.muiFileId) == 0)
            continue;
        out.mtSequences.push_back(record.muiSequence);
        if (record.muiType == ePacketClose)
            ++out.miClosed;
    }
    return out;
}

// Nanoseconds for `count` writes of FILE_SIZE bytes over a loopback TCP
// connection to a reader that takes them all; -1 on failure.
qint64 loopbackCopy(unsigned long count)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    std::uint64_t const total = std::uint64_t(count) * FILE_SIZE;
    std::uint64_t received = 0;
    std::thread reader([&] {
        int const peer = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 16);
        while (peer >= 0 && received < total) {
            ssize_t const got = ::read(peer, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            received += static_cast<std::uint64_t>(got);
        }
        if (peer >= 0)
            ::close(peer);
    });
    int const sender = ::socket(AF_INET, SOCK_STREAM, 0);
    std::vector<char> const block(FILE_SIZE, 'b');
    QElapsedTimer clock;
    clock.start();
    bool ok = sender >= 0 && ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    for (unsigned long i = 0; ok && i < count; ++i) {
        std::size_t sent = 0;
        while (ok && sent < block.size()) {
            ssize_t const put = ::send(sender, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
            ok = put > 0;
            sent += ok ? static_cast<std::size_t>(put) : 0;
        }
    }
    if (sender >= 0)
        ::shutdown(sender, SHUT_WR);
    reader.join();
    qint64 const elapsed = clock.nsecsElapsed();
    if (sender >= 0)
        ::close(sender);
    ::close(listener);
    return ok && received == total ? elapsed : -1;
}

} // namespace

namespace {

// Waits up to ten minutes for the condition, looking every 5 ms.
bool waitLong(std::function<bool()> const& condition)
{
    QDeadlineTimer const deadline(600000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Watches B's record of applied operations for the line of the last
// captured one, reading only what was added since the last look (the
// watching must not take the processor from the nodes it measures).
class AppliedWatch {
public:
    AppliedWatch(DistributorTwoNodes& nodes, Captured const& all)
        : moFile(nodes.b().home() + QStringLiteral("/Repository.applied")),
          mqLine(QStringLiteral("%1 1 %2")
                     .arg(DistributorTwoNodes::ALPHA)
                     .arg(*std::max_element(all.mtSequences.cbegin(), all.mtSequences.cend()))
                     .toUtf8())
    {
    }

    bool seen()
    {
        if (!moFile.isOpen() && !moFile.open(QIODevice::ReadOnly))
            return false;
        mqPending += moFile.readAll();
        qsizetype start = 0;
        for (qsizetype end = mqPending.indexOf('\n'); end >= 0; end = mqPending.indexOf('\n', start)) {
            if (QByteArrayView(mqPending).sliced(start, end - start).trimmed() == mqLine)
                return true;
            start = end + 1;
        }
        mqPending.remove(0, start);
        return false;
    }

private:
    QFile moFile;
    QByteArray mqLine;
    QByteArray mqPending;
};

bool writeFiles(DistributorTwoNodes& nodes, unsigned long files)
{
    QByteArray const content(FILE_SIZE, 'b');
    for (unsigned long i = 0; i < files; ++i) {
        if (!nodes.writeInTree(QStringLiteral("bench-%1.dat").arg(i), content)) {
            std::fputs("distributor_bench: cannot write into the protected tree\n", stderr);
            return false;
        }
    }
    return true;
}

bool journalled(DistributorTwoNodes& nodes, unsigned long files, Captured& all)
{
    return waitLong([&] {
        all = captured(nodes.a());
        return all.miClosed >= static_cast<int>(files);
    });
}

// Writes while both distributors run: nanoseconds for the writes and for
// the whole, from the first write until B applied the last operation.
bool runLive(unsigned long files, qint64& written, qint64& delivered, unsigned long& operations)
{
    DistributorTwoNodes nodes;
    std::string failure;
    if (!nodes.prepare() || !nodes.startB() || !nodes.startA(failure) ||
        !nodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), DistributorTwoNodes::WAIT_MS)) {
        std::fprintf(stderr, "distributor_bench: the two nodes did not start %s\n", failure.c_str());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    if (!writeFiles(nodes, files))
        return false;
    written = clock.nsecsElapsed();
    Captured all;
    if (!journalled(nodes, files, all)) {
        std::fputs("distributor_bench: not every file was journalled\n", stderr);
        return false;
    }
    AppliedWatch watch(nodes, all);
    if (!waitLong([&watch] { return watch.seen(); })) {
        std::fputs("distributor_bench: not every operation reached node B\n", stderr);
        return false;
    }
    delivered = clock.nsecsElapsed();
    operations = static_cast<unsigned long>(all.mtSequences.size());
    nodes.stop();
    return true;
}

// Writes with A's distributor not yet running, then starts it: nanoseconds
// from its connect to node B until B applied the last operation.
bool runBacklog(unsigned long files, qint64& drained, unsigned long& operations)
{
    DistributorTwoNodes nodes;
    DistributorTestNode& a = nodes.a();
    std::string failure;
    if (!nodes.prepare() || !nodes.startB() || !a.start() ||
        !a.node().waitForLinkListener(DistributorTwoNodes::WAIT_MS) || !nodes.startCapture(failure)) {
        std::fprintf(stderr, "distributor_bench: the two nodes did not start %s\n", failure.c_str());
        return false;
    }
    Captured all;
    if (!writeFiles(nodes, files) || !journalled(nodes, files, all))
        return false;
    if (!a.startDistributor()) {
        std::fputs("distributor_bench: A's distributor did not start\n", stderr);
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    if (!waitLong([&] { return !a.logKeeper().matching(QStringLiteral("Connected to node %1m")).empty(); })) {
        std::fputs("distributor_bench: A's distributor did not connect to node B\n", stderr);
        return false;
    }
    qint64 const connected = clock.nsecsElapsed();
    AppliedWatch watch(nodes, all);
    if (!waitLong([&watch] { return watch.seen(); })) {
        std::fputs("distributor_bench: not every operation reached node B\n", stderr);
        return false;
    }
    drained = clock.nsecsElapsed() - connected;
    operations = static_cast<unsigned long>(all.mtSequences.size());
    nodes.stop();
    return true;
}

} // namespace

int runTwoHubMode(unsigned long files)
{
    if (!captureDaemonPossible()) {
        std::fputs("distributor_bench: the two-hub mode needs root and /dev/fuse\n", stderr);
        return 1;
    }
    qint64 written = 0;
    qint64 delivered = 0;
    qint64 drained = 0;
    unsigned long operations = 0;
    unsigned long backlog = 0;
    if (!runLive(files, written, delivered, operations) || !runBacklog(files, drained, backlog))
        return 1;
    qint64 const copied = loopbackCopy(operations);
    qint64 const copiedBacklog = loopbackCopy(backlog);
    if (copied <= 0 || copiedBacklog <= 0) {
        std::fputs("distributor_bench: the loopback copy failed\n", stderr);
        return 1;
    }
    double const twoHub = rate(double(operations), delivered);
    double const tcp = rate(double(operations), copied);
    double const drainRate = rate(double(backlog), drained);
    double const tcpBacklog = rate(double(backlog), copiedBacklog);
    std::printf("twohub: %lu files of %d bytes, %lu captured operations\n", files, FILE_SIZE, operations);
    std::printf("writes into A's tree:        %.2f s\n", double(written) / 1e9);
    std::printf("A's capture to B's repository: %.2f s, %.0f operations/s\n", double(delivered) / 1e9, twoHub);
    std::printf("loopback TCP copy:            %.4f s, %.0f operations/s (%d bytes each)\n", double(copied) / 1e9, tcp,
                FILE_SIZE);
    std::printf("ratio two hubs/TCP: %.4f\n", twoHub / tcp);
    std::printf("backlog of %lu journalled operations, A's connect to B's repository: %.2f s, %.0f operations/s\n",
                backlog, double(drained) / 1e9, drainRate);
    std::printf("loopback TCP copy:            %.4f s, %.0f operations/s\n", double(copiedBacklog) / 1e9, tcpBacklog);
    std::printf("ratio backlog/TCP: %.4f\n", drainRate / tcpBacklog);
    return 0;
}
