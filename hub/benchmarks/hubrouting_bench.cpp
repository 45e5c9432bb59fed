// Messages per second through the hub.
//
// hubrouting_bench: the whole hub runs in this process on a free loopback
// port, and 50 attached contexts in a ring send 2,000 messages each to the
// next one (100,000 in all); every message is counted on arrival.
//
// hubrouting_bench --ping-pong [--rounds <1-20>]: the hub program runs as a
// child under a home of its own, and two attached contexts of this process
// exchange request and reply through it, one at a time, with bodies of 64
// bytes, 1 KiB and 64 KiB. In the same run two threads exchange frames of the
// same sizes (a 4-byte length, then the body) over a plain loopback TCP
// connection. A round trip through the hub crosses two links each way, so
// half the plain rate is the ceiling. Each round measures both, alternating,
// and the median round of each counts.

#include "test/support/hubnode.h"

#include "hub/hubmain.h"
#include "hub/hubmanager.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/buffer.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "platform/socketapi.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const CONTEXTS = 50;
// Also the number each context waits for, since in the ring each has exactly one sender before it.
unsigned const PER_CONTEXT = 2000;
QString const GROUP = QStringLiteral("HubBench");

char const* const USAGE = "usage: hubrouting_bench [--ping-pong [--rounds <1-20>]]\n";

// The ping-pong sizes and how many round trips each round times, after a
// few untimed ones.
struct PingSize {
    unsigned muiBytes;
    unsigned muiTrips;
};
// The largest size here must not exceed the limit in receiveFrame(), which refuses longer bodies.
// It makes fewer trips because each one carries 64 times the data of the 1 KiB trip.
PingSize const PING_SIZES[] = {{64, 5000}, {1024, 5000}, {65536, 1000}};
unsigned const PING_WARMUP = 200;
unsigned const DEFAULT_ROUNDS = 3;
int const WAIT_SECONDS = 60;

// Takes its own copy, so sorting leaves the caller's rounds in order. For 9, 2, 4 it gives 4; for
// 1, 2, 4, 9 it gives the mean of the middle two, 3. An empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Fills the body from a xorshift generator with a fixed start, so each call for one size gives the
// same bytes and both kinds of ping-pong carry identical data.
QByteArray pattern(unsigned bytes)
{
    QByteArray made(static_cast<qsizetype>(bytes), Qt::Uninitialized);
    // The start must not be zero, since shifts and exclusive-ors would then yield zero forever.
    quint32 state = 2463534242u;
    for (char& byte : made) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return made;
}

// Round trips per second through the hub for each size, or an empty list
// when a trip failed. The answering context returns the request's data.
std::vector<double> hubPingPong()
{
    std::vector<double> rates;
    // Neither side goes on until both are attached, so the first request finds its receiver. A
    // side that cannot attach counts down from outside its context instead.
    std::latch attached(2);
    std::atomic<bool> failed{false};
    std::thread answerer([&] {
        bool const ran = Context::run(
            [&] {
                attached.arrive_and_wait();
                // Three things end this loop: the stop message, a receive that yields nothing
                // valid, and a failure noted by either thread.
                while (!failed) {
                    Msg const request = Msg::receive(WAIT_SECONDS);
                    if (!request.isValid()) {
                        failed = true;
                        return;
                    }
                    if (request.name() == QStringLiteral("HubBenchStop"))
                        return;
                    if (request.name() == QStringLiteral("HubBenchPing") &&
                        !request.reply(QStringLiteral("HubBenchPong"), request.rawData(), XmlList(),
                                       Quarn::eMsgDoNotCompress, true)) {
                        failed = true;
                        return;
                    }
                }
            },
            Context::eContextAttached, Context::eAttachOnce, QStringLiteral("BenchPong"), QStringLiteral("BenchPong"),
            GROUP);
        // A context that could not attach never reached the latch: the
        // other side is let go, and finds the run failed.
        if (!ran) {
            // The flag is set before the latch is released, so the asking side sees it as soon as
            // it wakes and returns without sending.
            failed = true;
            attached.count_down();
        }
    });
    bool const ran = Context::run(
        [&] {
            attached.arrive_and_wait();
            if (failed)
                return;
            MsgAddress const target(Context::machineName(), QStringLiteral("BenchPong"), GROUP);
            for (PingSize const& size : PING_SIZES) {
                // One buffer serves all trips of a size, so filling it is not part of the timed
                // work.
                boost::shared_ptr<Quarn::Buffer> const data(new Quarn::Buffer(pattern(size.muiBytes)));
                // One trip is a request and its checked answer. The size is compared before the
                // bytes, so memcmp never reads past a shorter reply.
                auto trip = [&] {
                    Msg request(target, QStringLiteral("HubBenchPing"), XmlList());
                    request.rawData(data);
                    if (!request.send(true))
                        return false;
                    Msg const reply = Msg::receive(WAIT_SECONDS);
                    return reply.isValid() && reply.name() == QStringLiteral("HubBenchPong") && reply.rawData() &&
                           reply.rawData()->size() == size.muiBytes &&
                           std::memcmp(reply.rawData()->data(), data->data(), size.muiBytes) == 0;
                };
                // The warm-up repeats for each size and ends before the clock is read. A failure
                // here also skips the timed loop, whose condition tests the same flag.
                for (unsigned n = 0; n < PING_WARMUP && !failed; ++n)
                    failed = failed || !trip();
                auto const start = std::chrono::steady_clock::now();
                for (unsigned n = 0; n < size.muiTrips && !failed; ++n)
                    failed = failed || !trip();
                double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Leaves only the loop over the sizes, so the stop message below is still sent and
                // the answering context need not sit out its receive.
                if (failed)
                    break;
                // A rate counts whole round trips: 5,000 trips in 0.5 s give 10,000 per second.
                rates.push_back(size.muiTrips / seconds);
            }
            Msg(target, QStringLiteral("HubBenchStop"), XmlList()).send(true);
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("BenchPing"), QStringLiteral("BenchPing"),
        GROUP);
    // The answering context may already be waiting at the latch. Released with the flag set, it
    // skips its receive loop, and the join below can return.
    if (!ran) {
        failed = true;
        attached.count_down();
    }
    answerer.join();
    // The result is all or nothing: callers match rates to PING_SIZES by index, so a partial list
    // is emptied.
    if (failed || rates.size() != std::size(PING_SIZES))
        rates.clear();
    return rates;
}

// Moves all of `length` bytes one way over a non-blocking socket, waiting
// for it to become ready as needed.
bool transfer(Quarn::TCPSocketData& socket, char* data, unsigned length, bool sending)
{
    // Counts the bytes moved so far, as one call may move only part. If 40,000 of 65,540 bytes
    // went through, the next call starts at offset 40,000 with 25,540 left.
    unsigned done = 0;
    while (done < length) {
        unsigned const moved =
            sending ? socket.send(data + done, length - done) : socket.recv(data + done, length - done);
        if (moved > 0) {
            done += moved;
            continue;
        }
        // Nothing moved means either a connection that is gone or a socket that is not ready yet;
        // only the second is worth waiting for.
        if (!socket.isValid() || socket.lastError() == Quarn::eTCPErrorClosed)
            return false;
        unsigned signalled = 0;
        unsigned error = 0;
        unsigned const events = sending ? Quarn::Platform::eSocketWritable : Quarn::Platform::eSocketReadable;
        if (Quarn::Platform::waitSocket(socket.socket(), events, WAIT_SECONDS * 1000, signalled, error) ==
            Quarn::Platform::eSocketWaitFailed)
            return false;
    }
    return true;
}

// Expects the length prefix to be in the frame already, as frameOf() puts it there.
bool sendFrame(Quarn::TCPSocketData& socket, QByteArray& frame)
{
    return transfer(socket, frame.data(), static_cast<unsigned>(frame.size()), true);
}

// Reads one frame into `frame` (length prefix included); the length is
// checked against the largest size this benchmark sends.
bool receiveFrame(Quarn::TCPSocketData& socket, QByteArray& frame)
{
    quint32 wire = 0;
    if (!transfer(socket, reinterpret_cast<char*>(&wire), 4, false))
        return false;
    unsigned const length = Quarn::TCPSocketData::toHostUint32(wire);
    // Checked before the resize, so a wrong length cannot ask for a huge buffer or a long read.
    if (length > 65536)
        return false;
    frame.resize(4 + static_cast<qsizetype>(length));
    // The prefix is put back exactly as it came, so the frame can be echoed unchanged and compared
    // whole with the request.
    std::memcpy(frame.data(), &wire, 4);
    return transfer(socket, frame.data() + 4, length, false);
}

// Puts the converted body length in front of the body, so a body of 64 bytes becomes a frame of
// 68.
QByteArray frameOf(QByteArray const& body)
{
    quint32 const length = Quarn::TCPSocketData::fromHostUint32(static_cast<unsigned>(body.size()));
    return QByteArray(reinterpret_cast<char const*>(&length), 4) + body;
}

// The same exchange over one plain loopback TCP connection between two
// threads, in length-prefixed frames; the answering thread sends each frame
// back as it came.
std::vector<double> tcpPingPong()
{
    std::vector<double> rates;
    // Port 0 lets the system pick a free one; the client then learns it from localAddress().
    Quarn::TCPSocketListen listener(QStringLiteral("BenchListen"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    if (!listener.isValid())
        return rates;
    Quarn::TCPSocketData client(QStringLiteral("BenchPing"), listener.localAddress());
    // The client's connection is begun before the accept and completed after it, so one thread can
    // set up both ends. The early returns here come before the answering thread exists, so there
    // is nothing to join.
    boost::shared_ptr<Quarn::TCPSocketData> const server = listener.accept(QStringLiteral("BenchPong"), 30000);
    if (!server || !client.complete(30000))
        return rates;
    std::thread answerer([&server] {
        QByteArray frame;
        // The loop has no stop message: it ends when a transfer fails, which the shutdown further
        // down brings about.
        while (receiveFrame(*server, frame) && sendFrame(*server, frame)) {
        }
    });
    bool failed = false;
    for (PingSize const& size : PING_SIZES) {
        QByteArray const body = pattern(size.muiBytes);
        QByteArray request = frameOf(body);
        QByteArray reply;
        // Comparing whole frames checks the prefix and the body at once.
        auto trip = [&] { return sendFrame(client, request) && receiveFrame(client, reply) && reply == request; };
        for (unsigned n = 0; n < PING_WARMUP && !failed; ++n)
            failed = !trip();
        auto const start = std::chrono::steady_clock::now();
        for (unsigned n = 0; n < size.muiTrips && !failed; ++n)
            failed = !trip();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed)
            break;
        rates.push_back(size.muiTrips / seconds);
    }
    // Must come before the join, also after a failure: the answering thread may be waiting for the
    // next frame, and the shutdown is what wakes it.
    client.shutdown(Quarn::eTCPShutdownBoth);
    answerer.join();
    if (failed)
        rates.clear();
    return rates;
}

// Starts the hub once and keeps it for all rounds. Returns the exit code of the program: 0 only
// when every round succeeded and the hub stopped as it should.
int pingPong(unsigned rounds)
{
    QTemporaryDir dir;
    HubNode node(QStringLiteral("bench@0001"), dir.filePath(QStringLiteral("node")), QByteArray(64, 'b'));
    if (!node.startHub(QStringLiteral(QUARN_HUB_PROGRAM))) {
        std::fprintf(stderr, "the hub did not start\n");
        return 1;
    }
    QProcessEnvironment const environment = node.environment();
    // Contexts of this process must use the same home, registry and port as the child, so its
    // settings are copied here before FixedPath is set up again from them.
    for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(name, environment.value(QString::fromLatin1(name)).toLocal8Bit());
    Quarn::FixedPath::reset();
    if (!Quarn::FixedPath::initialize()) {
        std::fprintf(stderr, "no home directory\n");
        return 1;
    }
    // Has to precede the first round, whose contexts attach through this port.
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());

    std::size_t const sizes = std::size(PING_SIZES);
    // The outer index is the size and the inner one the round, so each inner list can go straight
    // to median().
    std::vector<std::vector<double>> hub(sizes);
    std::vector<std::vector<double>> plain(sizes);
    for (unsigned round = 0; round < rounds; ++round) {
        std::vector<double> const through = hubPingPong();
        std::vector<double> const direct = tcpPingPong();
        // A failed measurement comes back as an empty list. When both fail, the message names the
        // hub.
        if (through.size() != sizes || direct.size() != sizes) {
            std::fprintf(stderr, "a %s ping-pong failed\n", through.size() != sizes ? "hub" : "TCP");
            return 1;
        }
        for (std::size_t i = 0; i < sizes; ++i) {
            std::printf("round %u, %6u bytes: hub %.0f round trips/s, plain TCP %.0f round trips/s\n", round + 1,
                        PING_SIZES[i].muiBytes, through[i], direct[i]);
            hub[i].push_back(through[i]);
            plain[i].push_back(direct[i]);
        }
        std::fflush(stdout);
    }
    for (std::size_t i = 0; i < sizes; ++i) {
        // The two medians are taken separately, so the ratio may pair different rounds. Hub rates
        // of 10, 12, 11 against plain rates of 40, 50, 44 give 11 / 44 = 0.25.
        double const viaHub = median(hub[i]);
        double const direct = median(plain[i]);
        std::printf("median of %u, %6u bytes: hub %.0f round trips/s, plain TCP %.0f round trips/s, ratio %.2f\n",
                    rounds, PING_SIZES[i].muiBytes, viaHub, direct, viaHub / direct);
    }
    return node.stop() ? 0 : 1;
}

// Prepares a home, runs the hub on a thread of its own, lets the ring of contexts send and
// receive, then shuts the hub down. Returns 0 only when all messages arrived and the hub ended
// with 0.
int ring()
{
    QTemporaryDir dir;
    QString const home = dir.filePath(QStringLiteral("home"));
    QString const registry = dir.filePath(QStringLiteral("registry.cfg"));
    // Opening for writing is enough to create the empty registry file; the temporary object closes
    // it at once.
    QFile(registry).open(QIODevice::WriteOnly);
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
    qputenv("QUARN_HOME", QFile::encodeName(home));
    Quarn::FixedPath::reset();
    // The order matters: config() is asked for only after initialize() has succeeded with the new
    // home.
    if (!QDir().mkpath(home) || !Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::config())) {
        std::fprintf(stderr, "no home directory\n");
        return 1;
    }
    // The profile gives this machine its name and must be on disk before hubMain() starts.
    XmlList machine;
    machine.set(QStringLiteral("Name"), QStringLiteral("bench@0001"), XmlList::eSetModify);
    XmlList profile;
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    QFile file(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
    file.open(QIODevice::WriteOnly);
    file.write(profile.toBinary());
    file.close();

    // With port 0 the hub's port is known only once it listens, which is why the contexts are
    // pointed at it after waitForHubListener().
    setHubRouterPort(0);
    // Starts as a failure; the hub thread writes it, and it is read only after that thread is
    // joined.
    int hubResult = 1;
    std::thread hub([&hubResult] { hubResult = hubMain(); });
    unsigned const port = waitForHubListener(30000);
    if (port == 0) {
        std::fprintf(stderr, "the hub did not start\n");
        // The hub thread must be joined even on this path, since destroying a joinable std::thread
        // ends the program.
        hubRequestShutdown();
        hub.join();
        return 1;
    }
    Quarn::MsgHandlerAttached::setHubPort(port);

    std::atomic<unsigned> received{0};
    // One more than the contexts, because the main thread waits too and starts the clock when all
    // 50 are attached.
    std::latch attached(CONTEXTS + 1);
    std::latch finished(CONTEXTS);
    std::atomic<long long> endNs{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < CONTEXTS; ++i) {
        QString const name = QStringLiteral("Bench%1").arg(i);
        // The remainder closes the ring: Bench0 sends to Bench1, and Bench49 sends to Bench0.
        QString const next = QStringLiteral("Bench%1").arg((i + 1) % CONTEXTS);
        // The two names are captured by value because they end with this pass of the loop, while
        // the thread lives on; what is captured by reference outlives the joins below.
        threads.emplace_back([&, name, next] {
            Context::run(
                [&] {
                    attached.arrive_and_wait();
                    MsgAddress const target(Context::machineName(), next, GROUP);
                    // Each context sends its whole load before it receives anything, so messages
                    // pile up on the way and the hub works under load from all sides.
                    for (unsigned n = 0; n < PER_CONTEXT; ++n)
                        Msg(target, QStringLiteral("HubBenchLoad"), XmlList()).send(false);
                    Msg::flush();
                    unsigned got = 0;
                    while (got < PER_CONTEXT) {
                        Msg const message = Msg::receive(60);
                        // A receive that yields nothing valid ends the wait; the shortfall then
                        // shows in the total and in the exit code. Messages of other names are
                        // passed over uncounted.
                        if (!message.isValid())
                            break;
                        if (message.name() == QStringLiteral("HubBenchLoad")) {
                            ++got;
                            received.fetch_add(1);
                        }
                    }
                    // The raw tick count of the clock, turned back into the same duration type
                    // below, so the unit does not matter.
                    long long const now = std::chrono::steady_clock::now().time_since_epoch().count();
                    long long seen = endNs.load();
                    // Keeps the latest end time of all contexts. A failed exchange reloads `seen`:
                    // if this thread holds 700 and another has just stored 900, the loop stops and
                    // 900 stays.
                    while (now > seen && !endNs.compare_exchange_weak(seen, now)) {
                    }
                    // No context leaves before all are done receiving, so detaching does not
                    // disturb those still at work.
                    finished.arrive_and_wait();
                },
                Context::eContextAttached, Context::eAttachOnce, name, name, GROUP);
        });
    }
    attached.arrive_and_wait();
    auto const start = std::chrono::steady_clock::now();
    for (std::thread& thread : threads)
        thread.join();
    // Measures up to the last context's own time stamp, which leaves out detaching and joining the
    // threads.
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::duration(endNs.load()) - start.time_since_epoch())
            .count();
    std::printf("%u contexts, %u of %u messages through the hub in %.3f s: %.0f messages per second\n", CONTEXTS,
                received.load(), CONTEXTS * PER_CONTEXT, seconds, received.load() / seconds);
    hubRequestShutdown();
    hub.join();
    // Both results are final here: the contexts were joined before the report and the hub just
    // above.
    return received.load() == CONTEXTS * PER_CONTEXT && hubResult == 0 ? 0 : 1;
}

} // namespace

// Without arguments the ring runs; --ping-pong selects the other benchmark, the only one to use
// the rounds. Returns 2 for a bad argument, otherwise the result of the benchmark.
int main(int argc, char** argv)
{
    bool ping = false;
    unsigned rounds = DEFAULT_ROUNDS;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--ping-pong") == 0) {
            ping = true;
            continue;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            bool ok = false;
            // Moves on to the value, so a bad one falls through to the message below and is named
            // itself: --rounds 25 reports 25. A --rounds with nothing after it is reported as
            // such.
            rounds = QString::fromLocal8Bit(argv[++i]).toUInt(&ok);
            if (ok && rounds >= 1 && rounds <= 20)
                continue;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
    return ping ? pingPong(rounds) : ring();
}
