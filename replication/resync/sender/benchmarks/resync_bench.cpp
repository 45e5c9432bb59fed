// The sender against a scripted receiver that asks for every directory and
// file with its checksums: entries per second of the scan (the listing of
// directories and files) beside `find -printf` over the same tree, and MB/s
// of the digests beside `sha1sum` of the same files, in the same run. The
// sender runs as the real program on a real hub, with the distributor's
// stand-in.
//
// resync_bench [files] [directory]: files defaults to 5000; the tree is made
// in a temporary folder below directory (the system's temporary folder by
// default).

#include "replication/resync/resyncchannel.h"
#include "replication/resync/resyncrecord.h"
#include "replication/resync/tests/resynctest.h"
#include "replication/resync/updaterequest.h"

#include "replication/distributor/tests/testjournal.h"

#include "test/support/hubnode.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/processcreate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

char const USAGE[] = "usage: resync_bench [files] [directory]\n";
// The same text goes into the journal's two marks and into the request's Cookie, so the window in
// the journal belongs to the session that is asked for. Changing it in one place would part the
// two.
QString const COOKIE = QStringLiteral("resync-bench");

// An existing file is replaced. False comes back when the file cannot be opened or fewer bytes
// were taken than given, which makeTree turns into its own failure value of 0.
bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Sizes from empty to 64 KiB, one file in fifty of a megabyte; the files
// and their bytes.
quint64 makeTree(QString const& root, unsigned files)
{
    // The fixed seed gives the same sizes and contents on each run, so figures from two runs with
    // the same file count describe the same tree.
    std::mt19937 random(42);
    // One random megabyte serves all files: each file is a prefix of this block, which spares
    // making fresh random data per file while the digests still read real content.
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(random());
    quint64 bytes = 0;
    for (unsigned n = 0; n < files; ++n) {
        // 20 and 7 share no factor, so the first 140 files reach all 140 pairs of directories.
        // File 23 lands in d3/e2. With 5000 files the tree holds 20 + 140 = 160 directories below
        // its root.
        QString const directory = root + QStringLiteral("/d%1/e%2").arg(n % 20).arg(n % 7);
        QDir().mkpath(directory);
        // File 0 is always a megabyte, so a tree that was made never totals 0 bytes and 0 is free
        // to mean failure. 5000 files include 100 of these; the others draw 0 to 65535 bytes.
        unsigned const size = n % 50 == 0 ? (1u << 20) : static_cast<unsigned>(random() % 65536);
        if (!writeBytes(directory + QStringLiteral("/f%1").arg(n), block.left(static_cast<qsizetype>(size))))
            return 0;
        bytes += size;
    }
    return bytes;
}

// The window's journal as the stand-in distributor hands it over: the start
// mark and the end mark of the session's cookie.
void writeJournal(QString const& path)
{
    // Packs one mark. The record only points at the local text, so it has to be packed before the
    // lambda returns and the string goes away; the packed result is what the caller appends.
    auto const message = [](std::uint32_t code, std::uint64_t sequence) {
        LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
        LogRecord* const record = sample.record();
        std::string const text = COOKIE.toStdString();
        record->sequence = sequence;
        record->ruleSet = 1;
        record->time = 1800000000u;
        record->rules.length = 0;
        record->rules.data = nullptr;
        record->item.msg.type = code;
        record->item.msg.level = 1;
        record->item.msg.text = const_cast<char*>(text.c_str());
        record->item.msg.data = LogBuffer{0, 0, nullptr};
        return TestJournal::packed(record);
    };
    LogRecordSamples::Sample header(ePacketLogHeader, 0, 1);
    header.record()->ruleSet = 1;
    header.record()->rules.length = 0;
    header.record()->rules.data = nullptr;
    // The records below are appended, so a journal left at this path would otherwise stay in front
    // of the new header.
    QFile::remove(path);
    TestJournal::append(path.toStdString(), TestJournal::packed(header.record()));
    // The start mark carries code 10 at sequence 41, the end mark code 11 at sequence 57. The
    // header must come first and the sequences must rise.
    TestJournal::append(path.toStdString(), message(10, 41));
    TestJournal::append(path.toStdString(), message(11, 57));
}

// Shared by both data channels and the status handler. Meeting it marks it done and sets the exit
// result, so the channels and the status message act on one and the same object.
struct StatusCondition : Quarn::MsgCondition {
    void met() { mbDone = true; meResult = Quarn::eMsgResultExit; }
};

// Handed to each read of the session. The script tells the records apart by their place in the
// sequence and by the loops' end conditions, not by narrowing this list from step to step.
QList<int> const ANY_RECORD = {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15, 16, 17, 18, 19,
                               80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

// What one session measured.
struct FiguresS {
    // Summaries of the scan: directories and then everything.
    quint64 muiDirectories = 0;
    // Counted up by the summaries loop and set back to 0 before the second segment, so at the end
    // it holds the count of that segment; the first segment's count is kept in muiDirectories.
    quint64 muiEntries = 0;
    double mdSetUpSeconds = 0;
    double mdScanSeconds = 0;
    quint64 muiDigested = 0;
    double mdDigestSeconds = 0;
    // 99 stands for no status yet: the wait at the end of the session runs while it is unchanged,
    // and main accepts nothing but 0.
    unsigned muiStatus = 99;
    QString msFailure;
};

// Saves the requests in their order into a paged list built with default comparison functions and
// sends it with their count. An empty list is sent as well, with count 0, because the script
// answers some rounds with nothing to ask.
void sendList(ResyncChannel& out, QList<UpdateRequest>& requests)
{
    Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    for (UpdateRequest& request : requests)
        request.save(list);
    UpdateRequestList::send(out, list, static_cast<quint64>(requests.size()));
}

// One Full session as the receiver, asking every entry with checksums and
// no data.
void session(HubNode& node, FiguresS& figures)
{
    Quarn::ProcessCreate const create(Quarn::MachineName(node.machine()), QStringLiteral("resyncemitter"));
    if (!create) {
        figures.msFailure = QStringLiteral("the sender could not be started (%1)").arg(static_cast<int>(create.error()));
        return;
    }
    Quarn::MsgAddress const emitter = create.address();
    // The sender's own announcement shows that it is up and has its rule set; the request goes out
    // after it.
    if (!Quarn::Msg::wait(QStringLiteral("ResyncPrivateActiveRuleSetPost"), emitter, 60).isValid()) {
        figures.msFailure = QStringLiteral("no active rule set from the sender");
        return;
    }
    boost::shared_ptr<StatusCondition> condition(new StatusCondition);
    Quarn::XmlList request;
    request.set(QStringLiteral("Version"), 14u, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("Type"), QStringLiteral("Full"), Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("Cookie"), COOKIE, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("MungeSecurity"), false, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("ChecksumSparse"), true, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("SendChunks"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList range;
    // Rule 1 alone, which is the one rule main writes into the rules file. A second rule there
    // would need a wider range here.
    range.set(QStringLiteral("FirstRule"), 1u, Quarn::XmlList::eSetModify);
    range.set(QStringLiteral("LastRule"), 1u, Quarn::XmlList::eSetModify);
    Quarn::XmlList ranges;
    ranges.clear();
    ranges.set(QStringLiteral("RuleRange"), range, Quarn::XmlList::eSetCreate);
    request.set(QStringLiteral("RuleRangeList"), ranges, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("UiNodeId"), 3u, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("BatchMode"), false, Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("SendChannelDetails"),
                Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, emitter,
                                                Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                Quarn::Datachannel::eCompressionDefault),
                Quarn::XmlList::eSetModify);
    // The scan's time runs from the request, so that it holds the set-up
    // with the distributor and the snapshot as well as the walk of the tree,
    // and leaves out the receiver's round of directory digests.
    QElapsedTimer scan;
    scan.start();
    Quarn::Msg(emitter, QStringLiteral("ResyncPrivateRequest"), request).send(true);
    Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("ResyncPrivateReply"), emitter, 60);
    if (!reply.isValid()) {
        figures.msFailure = QStringLiteral("no reply from the sender");
        return;
    }
    // The reply names the channels from the sender's side: what it receives on is our output, and
    // what it sends on is our input.
    Quarn::Datachannel out(condition, reply.get(QStringLiteral("ReceiveChannelDetails"), Quarn::XmlList()),
                           Quarn::Authorization());
    Quarn::Datachannel in(condition, reply.get(QStringLiteral("SendChannelDetails"), Quarn::XmlList()),
                          Quarn::Authorization());
    Quarn::XmlList post;
    // The input's receiving end exists only now, so its details travel back in a separate post
    // after the reply.
    post.set(QStringLiteral("Details"), in.receiveDetails(), Quarn::XmlList::eSetModify);
    Quarn::Msg(emitter, QStringLiteral("ResyncPrivateReceiveChannelPost"), post).send(true);
    ResyncChannel input(in);
    ResyncChannel output(out);
    ResyncRecordReader reader(input);
    StubFileIO fileIO;

    // The handler holds references to locals of this function, so each way out after it is added
    // has to remove it first. Posts from other sources are left unhandled, and a post without a
    // Status keeps the value at 99.
    Quarn::MsgHandlerPointer const statusHandler(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
        if (msg.source() != emitter)
            return Quarn::eMsgResultNotHandled;
        figures.muiStatus = msg.get(QStringLiteral("Status"), 99u);
        condition->met();
        return Quarn::eMsgResultHandled;
    }));
    Quarn::Msg::addHandler(QStringLiteral("ResyncStatusPost"), statusHandler);

    // Every summary up to the end of a segment, each asked for with its
    // checksums.
    auto const summaries = [&](QList<UpdateRequest>& requests) {
        unsigned type;
        while ((type = reader.read(ANY_RECORD)) != ResyncRecord::eEnd) {
            DirEntry entry;
            ResyncRecordReader::decodeEntry(reader.record(), type, false, fileIO, entry);
            UpdateRequest r;
            r.setDataSize(entry);
            r.setAction(eResyncSendAllAndChecksum);
            requests << r;
            ++figures.muiEntries;
        }
    };
    // Adds up the length covered by the whole-stream checksum of each stream, so the digest rate
    // rests on the bytes the sender reports as digested and not on the size of the tree.
    auto const replies = [&] {
        unsigned type;
        while ((type = reader.read(ANY_RECORD)) != ResyncRecord::eEnd) {
            DirEntry entry;
            ResyncRecordReader::decodeEntry(reader.record(), type, true, fileIO, entry);
            for (StreamDetails const& stream : entry.mtStreams)
                figures.muiDigested += stream.moChecksum.moWhole.muiLength;
        }
    };
    // The snapshot is taken before the first record comes.
    if (!Quarn::Msg::wait(QStringLiteral("ResyncSnapshotCompletePost"), emitter, 60).isValid()) {
        figures.msFailure = QStringLiteral("no snapshot from the sender");
        Quarn::Msg::removeHandler(QStringLiteral("ResyncStatusPost"), statusHandler);
        return;
    }
    // The timer is read but not restarted, so the set-up is part of the scan time as well. If the
    // snapshot is done at 0.2 s and the directory summaries at 0.5 s, the scan has 0.5 s so far,
    // not 0.7 s.
    figures.mdSetUpSeconds = scan.nsecsElapsed() / 1e9;
    // The reads below follow the sender's order one for one; a read added or dropped shifts all
    // later ones. A ResyncAbort anywhere in between ends the script and its message becomes the
    // failure.
    try {
        unsigned type = reader.read(ANY_RECORD);
        // This section may be absent. When it is there, the inner loop also consumes the record
        // that ends the paths, so one more read is needed to stand where a session without the
        // section already stands.
        if (type == ResyncRecord::eInFluxFiles) {
            while (reader.read(ANY_RECORD) == ResyncRecord::eInFluxPath) {
            }
            type = reader.read(ANY_RECORD);
        }
        while (reader.read(ANY_RECORD) != ResyncRecord::eEnd) {
        }
        reader.read(ANY_RECORD);  // 88, the directory hash
        // The loop ends by taking the first record that is not a hash entry, so that record is
        // already gone when the next read is made.
        while (reader.read(ANY_RECORD) == ResyncRecord::eDirectoryHashEntry) {
        }
        reader.read(ANY_RECORD);  // 81
        QList<UpdateRequest> directories;
        summaries(directories);
        // Taken before the directory requests are sent, so that the sender's work on their digests
        // stays out of the scan time.
        double const scanSeconds = scan.nsecsElapsed() / 1e9;
        figures.muiDirectories = static_cast<quint64>(directories.size());
        sendList(output, directories);
        reader.read(ANY_RECORD);  // 82
        replies();
        // The round after the checksums is answered with an empty list, so no directory is asked
        // for again.
        QList<UpdateRequest> none;
        sendList(output, none);
        reader.read(ANY_RECORD);  // 83
        reader.read(ANY_RECORD);  // 91
        reader.read(ANY_RECORD);  // 89
        while (reader.read(ANY_RECORD) != ResyncRecord::eEnd) {
        }
        // Starts the second part of the scan time after the directory round. With 0.5 s up to the
        // directory summaries and 1.0 s from here to the last file summary, mdScanSeconds becomes
        // 1.5 s.
        scan.restart();
        reader.read(ANY_RECORD);  // 84
        QList<UpdateRequest> files;
        figures.muiEntries = 0;
        summaries(files);
        figures.mdScanSeconds = scanSeconds + scan.nsecsElapsed() / 1e9;
        QElapsedTimer digests;
        // Started before the list is sent, so the digest time includes handing over the requests
        // and decoding the replies as well as the sender's reading and hashing.
        digests.start();
        sendList(output, files);
        reader.read(ANY_RECORD);  // 85
        // The directory round has already added to this total, and its time is not in
        // mdDigestSeconds; without the reset the rate would mix the two rounds.
        figures.muiDigested = 0;
        replies();
        figures.mdDigestSeconds = digests.nsecsElapsed() / 1e9;
        QList<UpdateRequest> noData;
        sendList(output, noData);
        while (reader.read(ANY_RECORD) != 92u) {
        }
    } catch (ResyncAbort const& error) {
        figures.msFailure = error.message();
    }
    // The status is a message of its own and may arrive after the last record. Waiting in short
    // steps lets the handler run, for at most 60 seconds; after that 99 stays and main reports a
    // failure. An aborted session waits here too, so that its status can be printed.
    QDeadlineTimer const deadline(60000);
    while (figures.muiStatus == 99u && !deadline.hasExpired())
        Quarn::Msg::wait(1);
    Quarn::Msg::removeHandler(QStringLiteral("ResyncStatusPost"), statusHandler);
    in.close();
    out.close();
}

// Seconds the command takes, its output thrown away; negative when it failed.
double timed(QString const& command)
{
    QElapsedTimer timer;
    timer.start();
    int const result = std::system(command.toLocal8Bit().constData());
    return result == 0 ? timer.nsecsElapsed() / 1e9 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    unsigned files = 5000;
    // Text that does not start with a number converts to 0, so it takes the same way out as an
    // explicit 0: the usage text and exit code 2.
    if (argc > 1 && (files = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10))) == 0) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Holds the tree, the journal and the node's home, and is deleted with its contents when main
    // returns, on failures as well. It is declared before the node, so the node is destroyed
    // first. The second argument decides which file system is measured.
    QTemporaryDir root(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/resync_bench-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/resync_bench-XXXXXX"));
    if (!root.isValid()) {
        std::fputs("resync_bench: cannot make the temporary folder\n", stderr);
        return 1;
    }
    QString const tree = root.filePath(QStringLiteral("tree"));
    quint64 const bytes = makeTree(tree, files);
    if (bytes == 0) {
        std::fputs("resync_bench: cannot make the tree\n", stderr);
        return 1;
    }
    QString const journal = root.filePath(QStringLiteral("capture1.log"));
    writeJournal(journal);

    HubNode node(QStringLiteral("source@0001"), root.filePath(QStringLiteral("node")), QByteArray(64, 'b'));
    qputenv("DISTRIBUTOR_HELPER_RULESET", "1");
    qputenv("DISTRIBUTOR_HELPER_JOURNAL", QFile::encodeName(journal));
    node.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 1);
    node.addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER), 0);
    node.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 1);
    QString const home = node.home();
    QDir().mkpath(home + QStringLiteral("/runtime/trace"));
    QDir().mkpath(home + QStringLiteral("/db/rules/1"));
    QDir().mkpath(home + QStringLiteral("/db/config"));
    // The section number 1 matches the session's rule range, and the folder rules/1 matches the
    // rule set number given to the distributor's helper and written in the journal.
    writeBytes(home + QStringLiteral("/db/rules/1/filterrules.cfg"),
               "# resync_bench\n[1]\noperation=write\naction=log_changed_and_data\npath=" + tree.toUtf8() + "/\n");
    // Mount point and backing directory are both the tree, so the volume's root is the tree's root
    // and the sender walks the same files that find and sha1sum read later.
    QByteArray const volume = "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
                              "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
                              "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" +
                              tree.toUtf8() +
                              "</value></item>\n"
                              "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" +
                              tree.toUtf8() +
                              "</value></item>\n"
                              "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
                              " </item>\n</quarnxmllist>\n";
    writeBytes(home + QStringLiteral("/db/config/volumes.cfg"), volume);
    if (!node.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT))) {
        std::fputs("resync_bench: the hub did not start\n", stderr);
        return 1;
    }
    node.command(QStringLiteral("start"));
    if (node.waitFor(QStringLiteral("started"), 60000) < 0) {
        std::fputs("resync_bench: the hub's services did not start\n", stderr);
        return 1;
    }

    QProcessEnvironment const environment = node.environment();
    // This process joins the hub as the receiver, so it takes over the node's settings first; the
    // fixed paths are then reset and initialised again with those settings in place.
    for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(name, environment.value(QString::fromLatin1(name)).toLocal8Bit());
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
    Quarn::FixedPath::reset();
    Quarn::FixedPath::initialize();
    FiguresS figures;
    // The session's messages need this attached context. The call returns after the session has
    // ended, so figures can be captured by reference and read below.
    bool const ran = Quarn::Context::run([&] { session(node, figures); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                         QStringLiteral("Receiver"));
    // Stopped before the results are judged and before the peers are timed, so the hub and its
    // services do not compete with find and sha1sum.
    node.stop();
    if (!ran || !figures.msFailure.isEmpty() || figures.muiStatus != 0) {
        std::fprintf(stderr, "resync_bench: the session failed (status %u): %s\n", figures.muiStatus,
                     qPrintable(figures.msFailure));
        return 1;
    }

    // The peers over the same tree, its caches as warm as the sender left
    // them.
    QString const quoted = QLatin1Char('\'') + tree + QLatin1Char('\'');
    // Printing size, time, mode and owners makes find look up the attributes of each entry, not
    // just its name, which is nearer to the sender's work of describing entries. The doubled
    // backslash leaves the line break for find to produce.
    double const find =
        timed(QStringLiteral("find ") + quoted + QStringLiteral(" -printf '%p %s %T@ %m %U %G\\n' > /dev/null"));
    // Null characters separate the names on their way to xargs, so that spaces in a path do not
    // split it.
    double const sha1sum = timed(QStringLiteral("find ") + quoted +
                                 QStringLiteral(" -type f -print0 | xargs -0 sha1sum > /dev/null"));
    // Besides a failed command this turns away a time of zero, since both values are divisors
    // below.
    if (find <= 0 || sha1sum <= 0) {
        std::fputs("resync_bench: find or sha1sum failed\n", stderr);
        return 1;
    }
    quint64 entries = 0;
    // The iterator leaves out the tree's root, which find prints, hence the + 1 below. The default
    // 5000 files with their 160 directories give 5160 here and 5161 for find.
    for (QDirIterator it(tree, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++entries;
    // Decimal megabytes for both totals, so a file of 1048576 bytes counts as 1.05 MB.
    double const megabytes = static_cast<double>(bytes) / 1e6;
    double const digested = static_cast<double>(figures.muiDigested) / 1e6;
    double const ours = figures.muiEntries / figures.mdScanSeconds;
    double const theirs = (entries + 1) / find;
    std::printf("files %u, directories %llu, entries %llu (find %llu), data %.1f MB (digested %.1f MB)\n", files,
                static_cast<unsigned long long>(figures.muiDirectories),
                static_cast<unsigned long long>(figures.muiEntries), static_cast<unsigned long long>(entries + 1),
                megabytes, digested);
    std::printf("set-up (request to snapshot taken): %.3f s\n", figures.mdSetUpSeconds);
    std::printf("scan:    sender %10.0f entries/s   find -printf %10.0f entries/s   ratio (sender / find) %.2f\n",
                ours, theirs, ours / theirs);
    // Each rate uses its own byte total: the digested bytes for the sender, the bytes written by
    // makeTree for sha1sum. A ratio above 1 means the sender was faster; 300 MB/s beside 400 MB/s
    // prints 0.75.
    std::printf("digests: sender %10.1f MB/s        sha1sum      %10.1f MB/s        ratio (sender / sha1sum) %.2f\n",
                digested / figures.mdDigestSeconds, megabytes / sha1sum,
                (digested / figures.mdDigestSeconds) / (megabytes / sha1sum));
    return 0;
}
