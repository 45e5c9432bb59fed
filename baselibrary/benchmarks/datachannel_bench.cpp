// Throughput of data channels, in MB/s, beside a plain memcpy of the same data.
//
// datachannel_bench [megabytes [channels [rounds]]]: megabytes defaults to
// 1024; channels is a comma-separated choice of memory, file and packet (all
// by default); rounds (default 3) is how often the Memory channel is measured
// beside memcpy of the same bytes and a bare ring (two threads handing the
// same blocks over through atomic counters: what the hardware allows), the
// ratios coming from the median round of each. Memory and File
// stream between this process (the receiver) and a second copy of this program
// (the sender, started with "--send"); the Packet channel runs Windowed to the
// context's own address in an attached context, through a scripted local hub,
// filling one window and draining it in turn. Every byte received is compared.

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/tests/testhub.cpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Extent;
using Quarn::MsgAddress;
using Quarn::XmlList;

char const* const USAGE = "usage: datachannel_bench [megabytes [memory,file,packet [rounds]]]\n";

// Both ends compute the expected bytes from the position alone, so the stream repeats after PERIOD
// bytes. PERIOD is odd and shares no factor with power-of-two block sizes, so a lost or repeated
// block shows up as a mismatch. LARGEST_RUN is the longest piece that may be read from one
// streamAt pointer.
unsigned const PERIOD = 1048573;
unsigned const LARGEST_RUN = 1u << 19;

// Built once, on first use, from a fixed start value, so the sender process makes the same bytes
// as the receiver. The start value must not be 0: the shifts and xors below would then yield
// nothing but zeros.
QByteArray const& table()
{
    static QByteArray const bytes = [] {
        QByteArray made(static_cast<qsizetype>(PERIOD + LARGEST_RUN), Qt::Uninitialized);
        quint32 state = 2463534242u;
        for (qsizetype i = 0; i < made.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            made[i] = static_cast<char>(state);
        }
        // Repeats the beginning behind the end, so a run that crosses the period needs no split.
        // The last offset is 1048572, and a run of 524288 bytes from there ends at 1572860, within
        // the 1572861 bytes of the table.
        std::memcpy(made.data() + PERIOD, made.constData(), LARGEST_RUN);
        return made;
    }();
    return bytes;
}

// Valid for LARGEST_RUN bytes from any position. Position 1048575 maps to offset 2.
char const* streamAt(quint64 position)
{
    return table().constData() + position % PERIOD;
}

boost::shared_ptr<Quarn::MsgCondition> condition()
{
    return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
}

// Takes a copy because it sorts. The list must not be empty: for an even count, which includes 0,
// it reads the element before the middle. {3, 1, 2} gives 2 and {4, 1, 2, 3} gives 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A megabyte is 1024 * 1024 bytes here: 1048576 bytes in 1000000000 ns give 1.0. An elapsed time
// of 0 gives 0 instead of a division by zero.
double rate(quint64 bytes, qint64 nanoseconds)
{
    return nanoseconds <= 0 ? 0.0 : double(bytes) / (1024.0 * 1024.0) / (double(nanoseconds) / 1e9);
}

// Receives from position up to total, so a caller that has already taken the first buffer can pass
// its size as the start.
bool receiveStream(Datachannel& channel, quint64 position, quint64 total)
{
    while (position < total) {
        void const* data = nullptr;
        unsigned size = 0;
        if (channel.getReceiveBufferPolled(data, size) != Datachannel::eOk)
            return false;
        // The size test comes first so that a buffer running past the end of the stream is refused
        // before it is compared. The subtraction cannot wrap, as the loop condition keeps position
        // below total.
        if (size > total - position || std::memcmp(data, streamAt(position), size) != 0)
            return false;
        position += size;
        if (channel.releaseBufferPolled() != Datachannel::eOk)
            return false;
    }
    return true;
}

bool sendStream(Datachannel& channel, quint64 total)
{
    quint64 position = 0;
    while (position < total) {
        void* data = nullptr;
        unsigned size = 0;
        if (channel.getSendBufferPolled(data, size) != Datachannel::eOk)
            return false;
        // The smallest of three limits: the room in the buffer, the rest of the stream, and the
        // run the table can supply from one pointer.
        unsigned const length = static_cast<unsigned>(std::min<quint64>({size, total - position, LARGEST_RUN}));
        std::memcpy(data, streamAt(position), length);
        if (channel.sendBufferPolled(length) != Datachannel::eOk)
            return false;
        position += length;
    }
    // The stream counts as sent only if the final flush succeeds as well.
    return channel.flushPolled() == Datachannel::eOk;
}

XmlList readDetails(QString const& path)
{
    QFile file(path);
    XmlList details;
    if (file.open(QIODevice::ReadOnly))
        details.fromBinary(file.readAll());
    return details;
}

// The receiver's half of a stream between two processes; MB/s or a negative
// value on failure.
double betweenProcesses(char const* program, XmlList const& sendDetails, QString const& directory, quint64 total)
{
    XmlList details = sendDetails.clone();
    details.set(QStringLiteral("PeerAddress"), MsgAddress(Quarn::eAddressLocal, 4343).toXml(), XmlList::eSetModify);
    Datachannel receiver(condition(), details, Authorization());
    if (!receiver)
        return -1;
    // The receiver comes first, because the sender is built from the details it hands out. They
    // travel in a file whose path is given on the child's command line.
    QString const path = directory + QStringLiteral("/receive.details");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(receiver.receiveDetails().toBinary()) < 0)
        return -1;
    // Closing writes out what QFile still buffers; the child opens the same path and must find the
    // complete details.
    file.close();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // With the program name these make the four arguments that main tests for before it calls
    // sendProcess.
    child.start(QFileInfo(QString::fromLocal8Bit(program)).absoluteFilePath(),
                {QStringLiteral("--send"), path, QString::number(total)});
    if (!child.waitForStarted(30000))
        return -1;
    // The clock starts with the first buffer, after the sender is up.
    void const* data = nullptr;
    unsigned size = 0;
    // Taken before the timer starts, so process start and the child's building of its table are
    // not measured. The buffer is still compared, and its bytes are left out of the rate below.
    if (receiver.getReceiveBufferPolled(data, size) != Datachannel::eOk ||
        std::memcmp(data, streamAt(0), size) != 0 || receiver.releaseBufferPolled() != Datachannel::eOk)
        return -1;
    QElapsedTimer timer;
    timer.start();
    bool const same = receiveStream(receiver, size, total);
    qint64 const elapsed = timer.nsecsElapsed();
    if (!same) {
        // After a failure nobody empties buffers any more and the sender could wait for room, so
        // it is ended rather than waited for.
        child.kill();
        child.waitForFinished(30000);
        return -1;
    }
    child.waitForFinished(600000);
    // Even when every byte arrived, a sender that reports failure, for instance from its final
    // flush, makes the run fail.
    if (child.exitCode() != 0)
        return -1;
    // Only the bytes received while the clock ran: with 1048576 in total and a first buffer of
    // 66560, the rate covers 982016.
    return rate(total - size, elapsed);
}

// The sender's half, in the second process. Positions continue where the
// receiver's first buffer began: the sender's stream starts at 0 too.
int sendProcess(QString const& path, quint64 total)
{
    // The exit code tells the parent what failed: 2 for the context, 3 for the channel or the
    // stream.
    Context context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Bench Sender"));
    if (!context)
        return 2;
    Datachannel sender(condition(), readDetails(path), Authorization());
    return sender && sendStream(sender, total) ? 0 : 3;
}

// The result starts at -1 and is set only after the last byte has been compared, so each early
// return in the lambda reports failure.
double packets(quint64 total)
{
    double result = -1;
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    if (!hub.isValid())
        return -1;
    QuarnTest::HubEnvironment environment;
    // The port is set before Context::run, so that the attached context finds the scripted hub.
    environment.usePort(hub.port());
    Context::run(
        [&result, total] {
            XmlList const details = Datachannel::sendDetails(Datachannel::eTransportIPC, MsgAddress(),
                                                             Datachannel::eSynchronizationWindowed, 0, 0,
                                                             Datachannel::eCompressionNone);
            Datachannel receiver(condition(), details, Authorization());
            if (!receiver)
                return;
            Datachannel sender(condition(), receiver.receiveDetails(), Authorization());
            if (!sender)
                return;
            unsigned count = 0;
            details.get(count, QStringLiteral("IpcBufferCount"));
            // One window in bytes: 8 buffers of 1000 bytes would make a turn of 8000. Sender and
            // receiver share this thread, so a send that had to wait for the receiver to drain
            // would never go on.
            quint64 const turn = quint64(sender.bufferSize()) * count;
            QElapsedTimer timer;
            timer.start();
            quint64 position = 0;
            while (position < total) {
                unsigned const length = static_cast<unsigned>(std::min<quint64>(turn, total - position));
                quint64 done = 0;
                while (done < length) {
                    unsigned const piece = static_cast<unsigned>(std::min<quint64>(length - done, LARGEST_RUN));
                    if (sender.sendPolled(streamAt(position + done), piece) != Datachannel::eOk)
                        return;
                    done += piece;
                }
                // Pushes out a partly filled last buffer; the loop below waits for all length
                // bytes.
                if (sender.flushPolled() != Datachannel::eOk)
                    return;
                done = 0;
                while (done < length) {
                    void const* data = nullptr;
                    unsigned size = 0;
                    if (receiver.getReceiveBufferPolled(data, size) != Datachannel::eOk ||
                        std::memcmp(data, streamAt(position + done), size) != 0 ||
                        receiver.releaseBufferPolled() != Datachannel::eOk)
                        return;
                    done += size;
                }
                position += length;
            }
            result = rate(total, timer.nsecsElapsed());
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Datachannel Bench Packets"));
    return result;
}

// Baseline for the Memory channel. block must not exceed LARGEST_RUN, since each copy reads from
// one streamAt pointer.
double copies(quint64 total, unsigned block)
{
    QByteArray target(static_cast<qsizetype>(block), 0);
    QElapsedTimer timer;
    timer.start();
    quint64 sum = 0;
    for (quint64 position = 0; position < total; position += block) {
        unsigned const length = static_cast<unsigned>(std::min<quint64>(block, total - position));
        std::memcpy(target.data(), streamAt(position), length);
        // Reading a byte of each copy and letting the sum decide the output below keeps the
        // optimizer from dropping the copies.
        sum += static_cast<unsigned char>(target[length / 2]);
    }
    qint64 const elapsed = timer.nsecsElapsed();
    std::fprintf(stderr, "%s", sum == 42 ? " " : "");
    return rate(total, elapsed);
}

// What the hardware allows a ring like the Memory channel's: two threads of
// this process, one copying the stream into 10 blocks of 66560 bytes and the
// other comparing them, handing blocks over through two atomic counters with
// nothing but spinning. Bytes cross between cores as they do between the
// channel's processes, with no semaphore and no process boundary.
double bareRing(quint64 total)
{
    unsigned const block = 66560;
    unsigned const count = 10;
    QByteArray ring(static_cast<qsizetype>(block) * count, 0);
    // Both counters only grow and count blocks, not slots. The sender alone writes filled and the
    // receiver alone writes emptied; the alignment keeps them on separate 64-byte cache lines, so
    // that one thread's stores do not slow the other's counter.
    alignas(64) std::atomic<quint64> filled{0};
    alignas(64) std::atomic<quint64> emptied{0};
    QElapsedTimer timer;
    timer.start();
    std::thread sender([&] {
        quint64 index = 0;
        for (quint64 position = 0; position < total; position += block, ++index) {
            // Waits while all slots are in use. At index 10 with emptied 0 the difference is 10,
            // and writing slot 0 would overwrite an uncompared block; once emptied is 1, the
            // sender goes on.
            while (index - emptied.load(std::memory_order_acquire) >= count)
                ;
            unsigned const length = static_cast<unsigned>(std::min<quint64>(block, total - position));
            // ring must not be copied while the threads run: data() would then detach, and the
            // sender would write into a different array from the one being compared.
            std::memcpy(ring.data() + (index % count) * block, streamAt(position), length);
            // Release pairs with the acquire load in the receiver, which therefore sees the copied
            // bytes before it sees the new count.
            filled.store(index + 1, std::memory_order_release);
        }
    });
    bool same = true;
    quint64 index = 0;
    for (quint64 position = 0; position < total; position += block, ++index) {
        while (filled.load(std::memory_order_acquire) == index)
            ;
        unsigned const length = static_cast<unsigned>(std::min<quint64>(block, total - position));
        // memcmp stands left of && so that it runs for later blocks even after a mismatch. The
        // loop goes on as well, because the sender needs emptied to advance before it can finish
        // and be joined.
        same = std::memcmp(ring.constData() + (index % count) * block, streamAt(position), length) == 0 && same;
        // Stored only after the comparison, as it allows the sender to overwrite this slot.
        emptied.store(index + 1, std::memory_order_release);
    }
    sender.join();
    qint64 const elapsed = timer.nsecsElapsed();
    return same ? rate(total, elapsed) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested first, since these four arguments would otherwise be parsed as megabytes, channels
    // and rounds. The child inherits the environment variables its parent sets further down.
    if (argc == 4 && std::strcmp(argv[1], "--send") == 0)
        return sendProcess(QString::fromLocal8Bit(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    bool valid = argc <= 4;
    quint64 megabytes = 1024;
    unsigned rounds = 3;
    QStringList chosen = {QStringLiteral("memory"), QStringLiteral("file"), QStringLiteral("packet")};
    // Each parse is guarded by valid because toULongLong overwrites it; with too many arguments a
    // good number would otherwise turn it back to true.
    if (valid && argc > 1)
        megabytes = QString::fromLocal8Bit(argv[1]).toULongLong(&valid);
    valid = valid && megabytes >= 1 && megabytes <= 1024 * 1024;
    if (valid && argc > 2) {
        chosen = QString::fromLocal8Bit(argv[2]).split(QLatin1Char(','));
        // An empty name, as from "memory,", is refused. Order and repeats make no difference, as
        // the runs below only ask whether a name is contained.
        for (QString const& name : chosen)
            valid = valid && (name == QStringLiteral("memory") || name == QStringLiteral("file") ||
                              name == QStringLiteral("packet"));
    }
    if (valid && argc > 3)
        rounds = QString::fromLocal8Bit(argv[3]).toUInt(&valid);
    valid = valid && rounds >= 1 && rounds <= 20;
    if (!valid) {
        std::fprintf(stderr, "Invalid argument\n%s", USAGE);
        return 2;
    }
    quint64 const total = megabytes * 1024 * 1024;
    // Builds the table now, so that its cost does not fall into the first timed copy.
    table();

    QTemporaryDir directory;
    // Registry and home point into the temporary directory, so a run leaves the user's own
    // settings alone. Both are set before FixedPath::initialize and before a child process starts.
    qputenv("QUARN_REGISTRY", QFile::encodeName(directory.filePath(QStringLiteral("registry.cfg"))));
    QString const home = directory.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("QUARN_HOME", QFile::encodeName(home));
    Quarn::FixedPath::initialize();

    bool failed = false;
    std::printf("%llu MB per channel and per copy, MB/s\n", static_cast<unsigned long long>(megabytes));
    if (chosen.contains(QStringLiteral("memory"))) {
        // The Memory channel, memcpy and the bare ring take turns, round by
        // round, so that a busy machine disturbs all three alike.
        std::vector<double> memory;
        std::vector<double> plain;
        std::vector<double> ring;
        for (unsigned round = 0; round < rounds && !failed; ++round) {
            {
                // The inner block ends the context before memcpy and the bare ring are timed.
                Context context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Bench"));
                memory.push_back(betweenProcesses(argv[0],
                                                  Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                                           Datachannel::eSynchronizationDefault, 0, 0,
                                                                           Datachannel::eCompressionDefault),
                                                  directory.path(), total));
            }
            // The peer: the same bytes copied in blocks of the channel's size.
            plain.push_back(copies(total, 66560));
            ring.push_back(bareRing(total));
            // copies has no failure value, so only the other two are tested. A failed round is
            // still printed, with -1, and ends the loop.
            failed = memory.back() < 0 || ring.back() < 0;
            std::printf("round %u: Memory %.0f, memcpy %.0f, bare ring %.0f; Memory/memcpy %.2f, bare ring/memcpy "
                        "%.2f\n",
                        round + 1, memory.back(), plain.back(), ring.back(), memory.back() / plain.back(),
                        ring.back() / plain.back());
            std::fflush(stdout);
        }
        if (!failed) {
            // Each median is taken on its own, so the three may come from different rounds.
            double const m = median(memory);
            double const p = median(plain);
            double const r = median(ring);
            std::printf("median of %u: Memory %.0f, memcpy %.0f, bare ring %.0f\n", rounds, m, p, r);
            std::printf("Memory/memcpy ratio %.2f (a bare two-thread ring of the same blocks: %.2f)\n", m / p, r / p);
        }
    }
    if (!failed && chosen.contains(QStringLiteral("file"))) {
        // This context ends with the block, before packets starts its own.
        Context context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Bench"));
        double const file = betweenProcesses(argv[0],
                                             Datachannel::sendDetails(directory.filePath(QStringLiteral("stream")),
                                                                      64ull * 1024 * 1024, 262144),
                                             directory.path(), total);
        std::printf("File %.0f\n", file);
        failed = file < 0;
    }
    if (!failed && chosen.contains(QStringLiteral("packet"))) {
        double const packet = packets(total);
        std::printf("Packet %.0f\n", packet);
        failed = packet < 0;
    }
    if (failed)
        std::printf("a run failed\n");
    return failed ? 1 : 0;
}
