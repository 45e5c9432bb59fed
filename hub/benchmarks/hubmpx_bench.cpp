// Messages per second and megabytes per second between two hubs: two hub
// programs run on this machine under their own homes, ports and machine
// names, are added to each other and linked; a context on the first sends
// 100,000 small messages, then 2,000 messages carrying 64 KiB of raw data
// each, to a context on the second, which answers once it has them all. The
// time runs from the first send to that answer.

#include "hub/tests/hubmpxpair.h"

#include <QTemporaryDir>

#include <cstdio>

namespace {

unsigned const MESSAGES = 100000;
unsigned const DATA_MESSAGES = 2000;
unsigned const DATA_BYTES = 65536;
int const WAIT_MS = 120000;

// Sends a load and gives its time in seconds; negative when it did not all arrive.
double load(HubMpxNode& from, QString const& to, unsigned count, unsigned bytes)
{
    from.command(QStringLiteral("load %1 %2 %3").arg(to).arg(count).arg(bytes));
    int const at = from.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("loaded ")); }, WAIT_MS,
                                static_cast<int>(from.lines().size()));
    if (at < 0)
        return -1;
    QStringList const words = from.lines().at(at).split(QLatin1Char(' '));
    if (words.size() != 3 || words[1].toUInt() != count)
        return -1;
    return words[2].toDouble() / 1e9;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    QByteArray const key(64, 'c');
    HubMpxNode a(QStringLiteral("benchalpha@0001"), dir.filePath(QStringLiteral("a")), key);
    HubMpxNode b(QStringLiteral("benchbeta@0002"), dir.filePath(QStringLiteral("b")), key);
    QString const hub = QStringLiteral(QUARN_HUB_PROGRAM);
    QString const agent = QStringLiteral(QUARN_HUB_AGENT);
    if (!a.start(hub, agent) || !b.start(hub, agent)) {
        std::fprintf(stderr, "the hubs did not start\n");
        return 1;
    }
    a.command(QStringLiteral("add %1 %2 1").arg(b.machine(), b.address()));
    b.command(QStringLiteral("add %1 %2 1").arg(a.machine(), a.address()));
    a.command(QStringLiteral("start"));
    b.command(QStringLiteral("start"));
    if (a.waitFor(QStringLiteral("started"), WAIT_MS) < 0 || b.waitFor(QStringLiteral("started"), WAIT_MS) < 0 ||
        !a.waitForLinkListener() || !b.waitForLinkListener()) {
        std::fprintf(stderr, "the network did not start\n");
        return 1;
    }
    a.command(QStringLiteral("echo %1 1").arg(b.machine()));
    if (a.waitFor(QStringLiteral("reply %1 1").arg(b.machine()), WAIT_MS) < 0) {
        std::fprintf(stderr, "the hubs did not link\n");
        return 1;
    }

    double const small = load(a, b.machine(), MESSAGES, 0);
    double const large = load(a, b.machine(), DATA_MESSAGES, DATA_BYTES);
    if (small <= 0 || large <= 0) {
        std::fprintf(stderr, "a load did not arrive whole\n");
        return 1;
    }
    std::printf("%u messages between two hubs in %.3f s: %.0f messages per second\n", MESSAGES, small,
                MESSAGES / small);
    double const megabytes = static_cast<double>(DATA_MESSAGES) * DATA_BYTES / (1024.0 * 1024.0);
    std::printf("%u data messages of %u bytes (%.0f MiB) between two hubs in %.3f s: %.0f messages per second, "
                "%.1f MB/s\n",
                DATA_MESSAGES, DATA_BYTES, megabytes, large, DATA_MESSAGES / large, megabytes / large);
    bool const stopped = a.stop() && b.stop();
    return stopped ? 0 : 1;
}
