// Megabytes per second of a rules set on its way from the master to a node:
// two hub programs with the real node manager, the master distributing a set
// of 100 MB to the node (from the start of the node's sender to the sender's
// success), and then, between the same two hubs in the same run, the same
// bytes as 64 KiB raw-data messages from a context on the master to one on
// the node (the load the benchmark of links between hubs sends). It prints
// both and the ratio of the first to the second.
//
// The program also serves as its own two contexts for the raw-data load:
//   rulesdist_bench --sink             attaches to the hub of its environment
//                                      as "RulesDistSink" and answers loads
//   rulesdist_bench --load <machine> <count> <bytes>
//                                      sends the load to that machine's sink
//                                      and prints "loaded <count> <ns>"

#include "nodewarden/tests/suiteconsole.h"
#include "test/support/hubnode.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace suite;
using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

// Times the same 100 MB over the same pair of linked hubs twice, first as a distributed rules set
// and then as raw-data messages, and prints both rates and their ratio. The plain run starts the
// hubs, stages the set, asks for its distribution and reads the times off the texts that come
// back. For the second half it starts its own executable twice, as sink on the node and as sender
// on the master, and talks to them through the lines they print. The steps build on each other, so
// the first one that fails ends the run with exit code 1.
char const USAGE[] = "usage: rulesdist_bench [--sink | --load <machine> <count> <bytes>]\n";
QString const SINK = QStringLiteral("RulesDistSink");
QString const MASTER = QStringLiteral("benchmaster@0001");
QString const NODE = QStringLiteral("benchnode@0002");
// Four files of 25 MiB make the 100 MB set. FILE_BYTES has to stay a multiple of DATA_BYTES, or
// the raw-data load would carry fewer bytes than the rules set and the ratio would compare unequal
// work.
unsigned const FILES = 4;
unsigned const FILE_BYTES = 25u * 1024 * 1024;
unsigned const DATA_BYTES = 65536;
// Upper bound for each long wait, in seconds; waits that take milliseconds multiply it by 1000.
int const WAIT_SECONDS = 600;

// Prints one line and flushes it at once. Standard output into a pipe is block-buffered, so
// without the flush the parent would not see "attached" while the sink goes on running.
void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Serves one load after another until a shutdown message comes or an hour passes without any
// message. For each load it counts the messages and answers once, after the last of them, so the
// sender's clock covers the arrival of the whole load and not just the sending.
int runSink()
{
    return Context::run(
               [] {
                   say(QStringLiteral("attached"));
                   for (;;) {
                       Msg const first = Msg::receive(3600);
                       if (!first.isValid() || first.name() == QStringLiteral("HubRtrShutdownPost"))
                           return;
                       if (first.name() != QStringLiteral("RulesDistLoad"))
                           continue;
                       // Every load message carries the total, so whichever comes first tells how
                       // many to expect. That message is already in hand, which is why the count
                       // starts at 1.
                       unsigned const count = first.get(QStringLiteral("Count"), 0u);
                       unsigned got = 1;
                       Msg last = first;
                       while (got < count) {
                           Msg const message = Msg::receive(WAIT_SECONDS);
                           // A load that stalls is still answered, with the number that did
                           // arrive; the benchmark compares it with its own count and rejects the
                           // run.
                           if (!message.isValid())
                               break;
                           if (message.name() == QStringLiteral("RulesDistLoad")) {
                               ++got;
                               last = message;
                           }
                       }
                       Quarn::XmlList body = emptyList();
                       body.set(QStringLiteral("Count"), got, Quarn::XmlList::eSetModify);
                       // The reply goes to the sender of the newest load message, which needs no
                       // address of its own here.
                       last.reply(QStringLiteral("RulesDistLoadDone"), body, Quarn::eMsgDoNotCompress, true);
                   }
               },
               Context::eContextAttached, Context::eDoNotWaitAtStartOfDay, QStringLiteral("Rules Distribution Sink"),
               SINK, SINK)
               ? 0
               : 1;
}

// Sends the load and measures from the first message to the sink's single reply. The printed count
// is the one the sink reports, not the one sent here, so the reader of the line can tell a load
// that arrived in part.
int runLoad(QString const& machine, unsigned count, unsigned bytes)
{
    return Context::run(
               [&] {
                   MsgAddress const target(Quarn::MachineName(machine), SINK, SINK);
                   // One buffer is built before the clock starts and shared by all messages, so
                   // filling memory does not count towards the time.
                   boost::shared_ptr<Quarn::Buffer> const data(
                       new Quarn::Buffer(QByteArray(static_cast<qsizetype>(bytes), 'q')));
                   auto const start = std::chrono::steady_clock::now();
                   for (unsigned n = 0; n < count; ++n) {
                       Msg message(target, QStringLiteral("RulesDistLoad"), emptyList());
                       message.set(QStringLiteral("Count"), count, Quarn::XmlList::eSetModify);
                       message.rawData(data);
                       message.send(false);
                   }
                   // All messages are queued by now; they are flushed before the wait, because the
                   // sink answers only when it has the full count.
                   Msg::flush();
                   Msg const done = Msg::wait(QStringLiteral("RulesDistLoadDone"), WAIT_SECONDS);
                   auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                   // When no reply came in time, Count falls back to 0, and the line "loaded 0
                   // ..." fails the caller's comparison.
                   say(QStringLiteral("loaded %1 %2").arg(done.get(QStringLiteral("Count"), 0u)).arg(ns));
               },
               Context::eContextAttached, Context::eDoNotWaitAtStartOfDay, QStringLiteral("Rules Distribution Load"))
               ? 0
               : 1;
}

// Creates or empties the file and writes all bytes; a short write counts as a failure just like a
// file that does not open.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Runs both measurements and answers the exit code. self is the path of this executable, which is
// started again for the two ends of the raw-data load.
int runBenchmark(QString const& self)
{
    QTemporaryDir dir;
    QByteArray const key(64, 'd');
    HubNode master(MASTER, dir.filePath(QStringLiteral("master")), key);
    HubNode node(NODE, dir.filePath(QStringLiteral("node")), key);
    // Both hubs get their ports in a loop of their own, because the configuration below needs the
    // addresses of both.
    for (HubNode* hub : {&master, &node}) {
        hub->reservePorts();
        hub->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        hub->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    }
    Quarn::XmlList list = emptyList();
    for (HubNode* hub : {&master, &node}) {
        Quarn::XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), MASTER, Quarn::XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        // The node is told where to find its master, and the master's list gets an entry for the
        // node with its address and authorization. Both hubs name the same master in their
        // profile.
        if (hub == &node) {
            stanza.set(QStringLiteral("MasterNetDetails"), addresses(master.address()), Quarn::XmlList::eSetModify);
            Quarn::XmlList entry = emptyList();
            entry.set(QStringLiteral("Name"), NODE, Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("NetDetails"), addresses(node.address()), Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
            list.set(QStringLiteral("Machine"), entry, Quarn::XmlList::eSetCreate);
        }
        hub->profile().set(QStringLiteral("Quarn"), stanza, Quarn::XmlList::eSetModify);
    }
    master.addConfig(QStringLiteral("nodewarden.cfg"), list);
    // Profiles and nodewarden.cfg have to be complete by here, since the hubs and their services
    // start with them.
    for (HubNode* hub : {&master, &node}) {
        if (!hub->startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !hub->waitForLinkListener(WAIT_MS)) {
            std::fprintf(stderr, "the hubs did not start\n");
            return 1;
        }
    }
    // The compiled set: one node folder of FILES files of FILE_BYTES each.
    QString const staged = master.home() + QStringLiteral("/runtime/tmp/rules/new");
    QDir().mkpath(staged + QLatin1Char('/') + NODE);
    // The compile time doubles as the set's identifier: it goes into filtertags.frt and later
    // names the directory under db/rules where the node stores the set.
    unsigned const id = unsigned(QDateTime::currentSecsSinceEpoch());
    // A run of letters stepping by 7, shifted by one more every 4096 bytes, so that the blocks are
    // not all alike: offset 0 gives 'a', offset 1 'h', offset 4 'c' (28 % 26 = 2) and offset 4096
    // 'v' (28673 % 26 = 21).
    QByteArray block(FILE_BYTES, '\0');
    for (unsigned i = 0; i < FILE_BYTES; ++i)
        block[i] = char('a' + (i * 7 + i / 4096) % 26);
    bool staging = writeFile(staged + QStringLiteral("/filtertags.frt"),
                             QStringLiteral("<qftag version=\"2.0\"><compiled time=\"%1\"/></qftag>\n").arg(id).toUtf8()) &&
                   writeFile(staged + QStringLiteral("/compileinfo.txt"), "benchmark\n");
    for (unsigned i = 0; i < FILES && staging; ++i)
        staging = writeFile(staged + QLatin1Char('/') + NODE + QStringLiteral("/bulk%1.dat").arg(i), block);
    if (!staging) {
        std::fprintf(stderr, "the rules set could not be staged\n");
        return 1;
    }
    double const megabytes = double(FILES) * FILE_BYTES / (1024.0 * 1024.0);

    Console console;
    if (!console.start(master)) {
        std::fprintf(stderr, "the console did not attach\n");
        return 1;
    }
    // The wait can also end without the state it looks for, so the answer is tested again.
    // Distribution starts only once the link stands, which keeps the time for linking out of the
    // figure.
    Quarn::XmlList info = console.nodeInfoUntil(
        [](Quarn::XmlList const& got) { return stateOf(got, NODE, QStringLiteral("HubState")) == QLatin1String("Connected"); });
    if (stateOf(info, NODE, QStringLiteral("HubState")) != QLatin1String("Connected")) {
        std::fprintf(stderr, "the hubs did not link\n");
        return 1;
    }
    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    // The texts of the rules manager name the node without its number: "benchnode@0002" becomes
    // "benchnode".
    QString const shortName = NODE.left(NODE.indexOf(QLatin1Char('@')));
    // The expected text includes the number of files, so a sender that announces anything but 4
    // files does not match and the run fails.
    int const started = console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                            QStringLiteral("Start RulesSender for '%1' to send %2 rules files")
                                                .arg(shortName)
                                                .arg(FILES),
                                            0, WAIT_SECONDS * 1000);
    // The clock starts when the console sees the start text and stops when it sees the success
    // text, so both ends carry the delay of a message to the console.
    QElapsedTimer clock;
    clock.start();
    // The search begins at the start text, so a success reported before it is not taken for this
    // one.
    int const sent = console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                         QStringLiteral("Successfully sent new rules files to '%1'").arg(shortName),
                                         started < 0 ? 0 : started, WAIT_SECONDS * 1000);
    double const rulesSeconds = clock.nsecsElapsed() / 1e9;
    if (started < 0 || sent < 0) {
        std::fprintf(stderr, "the rules set was not sent\n");
        return 1;
    }
    // The success text comes from the sending side; the size of the first bulk file on the node's
    // disk confirms that the set arrived there under the expected identifier.
    QString const received = node.home() + QStringLiteral("/db/rules/%1/bulk0.dat").arg(id);
    if (QFileInfo(received).size() != qint64(FILE_BYTES)) {
        std::fprintf(stderr, "the node did not store the set\n");
        return 1;
    }

    // The peer: the same bytes as raw-data messages between the same hubs.
    HubLineProgram sink;
    HubLineProgram load;
    // 4 * (26214400 / 65536) = 4 * 400 = 1600 messages.
    unsigned const count = FILES * (FILE_BYTES / DATA_BYTES);
    // The order matters: the sender is started only after the sink has printed "attached",
    // otherwise its first messages could find nobody to receive them.
    if (!node.attach(sink, self, {QStringLiteral("--sink")}) || sink.waitFor(QStringLiteral("attached")) < 0 ||
        !master.attach(load, self, {QStringLiteral("--load"), NODE, QString::number(count), QString::number(DATA_BYTES)})) {
        std::fprintf(stderr, "the load contexts did not attach\n");
        return 1;
    }
    int const loaded = load.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("loaded ")); },
                                    WAIT_SECONDS * 1000);
    // A whole load gives three words, such as "loaded 1600 2000000000", which is 2 s and so 50
    // MB/s. A timeout leaves the list empty and fails the size test before words[1] is touched.
    QStringList const words = loaded < 0 ? QStringList() : load.lines().at(loaded).split(QLatin1Char(' '));
    if (words.size() != 3 || words[1].toUInt() != count) {
        std::fprintf(stderr, "the raw-data load did not arrive whole\n");
        return 1;
    }
    double const loadSeconds = words[2].toDouble() / 1e9;
    std::printf("rules set: %u files, %.1f MB in %.3f s: %.1f MB/s\n", FILES, megabytes, rulesSeconds,
                megabytes / rulesSeconds);
    std::printf("raw-data messages: %u of %u bytes, %.1f MB in %.3f s: %.1f MB/s\n", count, DATA_BYTES, megabytes,
                loadSeconds, megabytes / loadSeconds);
    // Both halves move the same bytes, so the ratio of the speeds is the inverse ratio of the
    // times: 4 s for the rules set (25 MB/s) and 2 s for the messages (50 MB/s) print 0.50.
    std::printf("ratio rules set/raw-data messages: %.2f\n", loadSeconds / rulesSeconds);
    // The sender ends by itself after its one load, but the sink keeps waiting for the next and
    // has to be killed. The hubs stop last, the programs attached to them first.
    load.finish(WAIT_MS);
    sink.kill();
    console.finish();
    node.stop();
    master.stop();
    return 0;
}

} // namespace

// Picks the role from the arguments. Exit code 0 means success, 1 a run that failed and 2
// arguments that fit no role.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString const self = QCoreApplication::applicationFilePath();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--sink") == 0)
        return runSink();
    if (argc == 5 && std::strcmp(argv[1], "--load") == 0) {
        bool countOk = false;
        bool bytesOk = false;
        unsigned const count = QString::fromLocal8Bit(argv[3]).toUInt(&countOk);
        unsigned const bytes = QString::fromLocal8Bit(argv[4]).toUInt(&bytesOk);
        // Zero messages or zero bytes would measure nothing, so they fall through to the usage
        // error like text that is not a number.
        if (countOk && bytesOk && count != 0 && bytes != 0)
            return runLoad(QString::fromLocal8Bit(argv[2]), count, bytes);
    } else if (argc == 1) {
        return runBenchmark(self);
    }
    std::fprintf(stderr, "Invalid argument\n%s", USAGE);
    return 2;
}
