// Messages per second and megabytes per second between two hubs: two hub
// programs run on this machine under their own homes, ports and machine
// names, are added to each other and linked. Contexts on the first send
// 100,000 small messages, then 2,000 messages carrying 64 KiB of raw data
// each, to contexts on the second, which answer once they have them all; the
// time runs from the first send to the last answer. One pair of contexts
// shows what a single sender gets, eight pairs what the link carries.

#include "test/support/hubnode.h"

#include <QTemporaryDir>

#include <cstdio>

namespace {

unsigned const MESSAGES = 100000;
unsigned const DATA_MESSAGES = 2000;
unsigned const DATA_BYTES = 65536;
unsigned const PAIRS = 8;
int const WAIT_MS = 120000;

// Sends a load from `pairs` contexts and gives its time in seconds; negative
// when it did not all arrive.
double load(HubNode& from, QString const& to, unsigned pairs, unsigned count, unsigned bytes)
{
    if (pairs == 1)
        from.command(QStringLiteral("load %1 %2 %3").arg(to).arg(count).arg(bytes));
    else
        from.command(QStringLiteral("spread %1 %2 %3 %4").arg(to).arg(pairs).arg(count).arg(bytes));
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
    HubNode a(QStringLiteral("benchalpha@0001"), dir.filePath(QStringLiteral("a")), key);
    HubNode b(QStringLiteral("benchbeta@0002"), dir.filePath(QStringLiteral("b")), key);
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

    b.command(QStringLiteral("sinks %1").arg(PAIRS));
    if (b.waitFor(QStringLiteral("sinks %1").arg(PAIRS), WAIT_MS) < 0) {
        std::fprintf(stderr, "the receiving contexts did not attach\n");
        return 1;
    }
    double const megabytes = static_cast<double>(DATA_MESSAGES) * DATA_BYTES / (1024.0 * 1024.0);
    for (unsigned pairs : {1u, PAIRS}) {
        double const small = load(a, b.machine(), pairs, MESSAGES, 0);
        double const large = load(a, b.machine(), pairs, DATA_MESSAGES, DATA_BYTES);
        if (small <= 0 || large <= 0) {
            std::fprintf(stderr, "a load did not arrive whole\n");
            return 1;
        }
        std::printf("%u sender(s): %u messages between two hubs in %.3f s: %.0f messages per second\n", pairs,
                    MESSAGES, small, MESSAGES / small);
        std::printf("%u sender(s): %u data messages of %u bytes (%.0f MiB) in %.3f s: %.0f messages per second, "
                    "%.1f MB/s\n",
                    pairs, DATA_MESSAGES, DATA_BYTES, megabytes, large, DATA_MESSAGES / large, megabytes / large);
    }
    bool const stopped = a.stop() && b.stop();
    return stopped ? 0 : 1;
}
