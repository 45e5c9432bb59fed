// Messages per second and megabytes per second between two hubs: two hub
// programs run on this machine under their own homes, ports and machine
// names, are added to each other and linked. Contexts on the first send
// 100,000 small messages, then 2,000 messages carrying 64 KiB of raw data
// each, to contexts on the second, which answer once they have them all; the
// time runs from the first send to the last answer. One pair of contexts
// shows what a single sender gets, eight pairs what the link carries.
//
// The hubs link encrypted, as they always do; the same load then runs
// between two hubs of the program built with links in the clear, and the
// ratio of the two is what encryption leaves of the throughput. Each
// measurement is taken the given number of rounds (the modes alternating),
// and the median round of each counts, which a busy machine disturbs less
// than any single round.

#include "test/support/hubnode.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned const MESSAGES = 100000;
unsigned const DATA_MESSAGES = 2000;
unsigned const DATA_BYTES = 65536;
unsigned const PAIRS = 8;
unsigned const DEFAULT_ROUNDS = 5;
int const WAIT_MS = 120000;

char const* const USAGE = "usage: hubmpx_bench [--rounds <1-20>]\n";

// The figures of one mode, round by round, for one sender (index 0) and for
// PAIRS senders (index 1).
struct Figures {
    std::vector<double> mtMessages[2];
    std::vector<double> mtDataMessages[2];
    std::vector<double> mtMegabytes[2];
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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

// One round between two hubs of the given program, its figures added to
// the mode's.
bool measure(QString const& hub, QString const& agent, char const* mode, Figures& figures)
{
    QTemporaryDir dir;
    QByteArray const key(64, 'c');
    HubNode a(QStringLiteral("benchalpha@0001"), dir.filePath(QStringLiteral("a")), key);
    HubNode b(QStringLiteral("benchbeta@0002"), dir.filePath(QStringLiteral("b")), key);
    if (!a.start(hub, agent) || !b.start(hub, agent)) {
        std::fprintf(stderr, "%s: the hubs did not start\n", mode);
        return false;
    }
    a.command(QStringLiteral("add %1 %2 1").arg(b.machine(), b.address()));
    b.command(QStringLiteral("add %1 %2 1").arg(a.machine(), a.address()));
    a.command(QStringLiteral("start"));
    b.command(QStringLiteral("start"));
    if (a.waitFor(QStringLiteral("started"), WAIT_MS) < 0 || b.waitFor(QStringLiteral("started"), WAIT_MS) < 0 ||
        !a.waitForLinkListener() || !b.waitForLinkListener()) {
        std::fprintf(stderr, "%s: the network did not start\n", mode);
        return false;
    }
    a.command(QStringLiteral("echo %1 1").arg(b.machine()));
    if (a.waitFor(QStringLiteral("reply %1 1").arg(b.machine()), WAIT_MS) < 0) {
        std::fprintf(stderr, "%s: the hubs did not link\n", mode);
        return false;
    }
    b.command(QStringLiteral("sinks %1").arg(PAIRS));
    if (b.waitFor(QStringLiteral("sinks %1").arg(PAIRS), WAIT_MS) < 0) {
        std::fprintf(stderr, "%s: the receiving contexts did not attach\n", mode);
        return false;
    }
    double const megabytes = static_cast<double>(DATA_MESSAGES) * DATA_BYTES / (1024.0 * 1024.0);
    unsigned const senders[2] = {1u, PAIRS};
    for (int i = 0; i < 2; ++i) {
        double const small = load(a, b.machine(), senders[i], MESSAGES, 0);
        double const large = load(a, b.machine(), senders[i], DATA_MESSAGES, DATA_BYTES);
        if (small <= 0 || large <= 0) {
            std::fprintf(stderr, "%s: a load did not arrive whole\n", mode);
            return false;
        }
        std::printf("%s, %u sender(s): %u messages in %.3f s: %.0f messages/s; %u data messages of %u bytes "
                    "in %.3f s: %.0f messages/s, %.1f MB/s\n",
                    mode, senders[i], MESSAGES, small, MESSAGES / small, DATA_MESSAGES, DATA_BYTES, large,
                    DATA_MESSAGES / large, megabytes / large);
        std::fflush(stdout);
        figures.mtMessages[i].push_back(MESSAGES / small);
        figures.mtDataMessages[i].push_back(DATA_MESSAGES / large);
        figures.mtMegabytes[i].push_back(megabytes / large);
    }
    return a.stop() && b.stop();
}

} // namespace

int main(int argc, char** argv)
{
    unsigned rounds = DEFAULT_ROUNDS;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            bool ok = false;
            rounds = QString::fromLocal8Bit(argv[++i]).toUInt(&ok);
            if (ok && rounds >= 1 && rounds <= 20)
                continue;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
    QString const agent = QStringLiteral(QUARN_HUB_AGENT);
    Figures encrypted;
    Figures plain;
    for (unsigned round = 0; round < rounds; ++round) {
        if (!measure(QStringLiteral(QUARN_HUB_PROGRAM), agent, "TLS", encrypted) ||
            !measure(QStringLiteral(QUARN_HUB_PLAIN_PROGRAM), agent, "plain", plain))
            return 1;
    }
    unsigned const senders[2] = {1u, PAIRS};
    for (int i = 0; i < 2; ++i) {
        double const messages[2] = {median(encrypted.mtMessages[i]), median(plain.mtMessages[i])};
        double const data[2] = {median(encrypted.mtDataMessages[i]), median(plain.mtDataMessages[i])};
        double const megabytes[2] = {median(encrypted.mtMegabytes[i]), median(plain.mtMegabytes[i])};
        std::printf("median of %u, %u sender(s): TLS %.0f messages/s, %.0f data messages/s, %.1f MB/s; plain %.0f "
                    "messages/s, %.0f data messages/s, %.1f MB/s\n",
                    rounds, senders[i], messages[0], data[0], megabytes[0], messages[1], data[1], megabytes[1]);
        std::printf("ratio TLS/plain, %u sender(s): messages/s %.2f, MB/s %.2f\n", senders[i],
                    messages[0] / messages[1], megabytes[0] / megabytes[1]);
    }
    return 0;
}
