// The sender driven by a scripted receiver: the test process attaches to a
// real hub, has the hub start resyncemitter as its child through
// Quarn::ProcessCreate, and plays the receiver's part of the session over
// two real data channels, with distributor_helper in the distributor's place.

#include "replication/resync/sender/resyncemitter.h"

#include "replication/resync/resyncchannel.h"
#include "replication/resync/resyncrecord.h"
#include "replication/resync/tests/resynctest.h"
#include "replication/resync/updaterequest.h"

#include "replication/distributor/tests/testjournal.h"

#include "test/support/hubnode.h"

#if defined(QUARN_VOLSNAPSHOT)
#include "shadowcopylibrary/tests/shadowcopytesthome.h"
#endif

#if defined(QUARN_DISTRIBUTOR_PROGRAM) && defined(QUARN_CAPTUREFILTER_PROGRAM)
#include "replication/distributor/tests/distributortestnode.h"

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include <QFileInfo>

#include <atomic>

#include <unistd.h>
#endif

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
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Sixty-four bytes, built once at start-up and handed to the HubNode that SetUp makes. The tests
// here use it nowhere else.
QByteArray const SUITE_KEY = QByteArray(64, 'e');
// Upper bound, in milliseconds, of the polling loops. They stop as soon as their condition holds,
// so a passing test does not pay for the length; a failing one waits it out.
int const WAIT_MS = 60000;
// The same text has to stand in the start and end marks that writeJournal writes and in the
// request that session() sends, since a session's window is the part of the journal between the
// marks that carry its cookie. Keep one constant for both.
QString const COOKIE = QStringLiteral("resync-cookie-7");
// Base of the times in handmade journal records: a record's time is this plus its sequence. The
// start mark with sequence 41 therefore has the time 1800000041, which is what the end record of a
// session is checked against.
unsigned const MARK_TIME = 1800000000u;

// Capture records of rule set 1 as the driver writes them into its journal.
std::string journalRecord(LogRecordSamples::Sample& sample, std::uint64_t sequence, unsigned ruleSet,
                          std::vector<std::uint32_t> const& rules)
{
    // The callers have filled the part that depends on the packet type; this fills the fields
    // common to the records and packs last. The record only borrows the path, text and rule list
    // through raw pointers, so the packing has to happen here, while those arguments are still
    // alive.
    LogRecord* const record = sample.record();
    record->sequence = sequence;
    record->ruleSet = ruleSet;
    record->time = MARK_TIME + static_cast<unsigned>(sequence);
    // A length in bytes, not a count: four for each 32-bit rule id, so the list {1} gives 4 and an
    // empty list gives 0.
    record->rules.length = static_cast<std::uint32_t>(4 * rules.size());
    // data() of an empty vector may be anything, so an empty list is given an explicit null
    // pointer. The cast drops const because the field is a plain char pointer; nothing here writes
    // through it.
    record->rules.data = rules.empty() ? nullptr : reinterpret_cast<char*>(const_cast<std::uint32_t*>(rules.data()));
    return TestJournal::packed(record);
}

// A message record carries no rules; its code decides what the text means. In these journals 10 is
// the start mark and 11 the end mark, both with the cookie as text, and 5 names the journal file
// the driver goes on in, such as "capture2".
std::string journalMessage(std::uint32_t code, std::string const& text, std::uint64_t sequence,
                           unsigned ruleSet = 1)
{
    LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
    LogRecord* const record = sample.record();
    record->item.msg.type = code;
    record->item.msg.level = 1;
    record->item.msg.text = const_cast<char*>(text.c_str());
    record->item.msg.data = LogBuffer{0, 0, nullptr};
    return journalRecord(sample, sequence, ruleSet, {});
}

// A write by path of rule set ruleSet for the given rules.
std::string journalWrite(std::uint64_t sequence, std::string const& path, std::vector<std::uint32_t> const& rules,
                         unsigned ruleSet = 1)
{
    LogRecordSamples::Sample sample(ePacketWritePathWin, sequence, 4);
    LogRecord* const record = sample.record();
    record->flags = LOG_FLAG_ALLOCATED;
    LogPath& target = record->item.writePathWin.path;
    target.path = const_cast<char*>(path.c_str());
    // Both offsets count from the start of the path. Here 1 steps over the leading slash, so the
    // callers have to pass absolute paths.
    target.parentNameOffset = 1;
    // One past the last slash: in "/t/first" rfind gives 2, so the name starts at 3. Without a
    // slash, npos plus one wraps to 0 and the whole text would count as the name.
    target.fileNameOffset = static_cast<std::uint32_t>(path.rfind('/') + 1);
    target.altPath = nullptr;
    target.altFileNameOffset = 0;
    // A write of no bytes is enough: the window tests look at which path a record names and under
    // which rule and rule set, not at what was written.
    record->item.writePathWin.offset = 0;
    record->item.writePathWin.length = 0;
    record->item.writePathWin.data = LogBuffer{0, 0, nullptr};
    return journalRecord(sample, sequence, ruleSet, rules);
}

// A rename of a file the window has not seen open.
std::string journalRename(std::uint64_t sequence, std::uint32_t fileId, std::string const& path)
{
    // Rule set and rule are both fixed at 1, to match the default session, which asks for rule 1
    // of rule set 1. The path is the one the sender names when it warns about renames under a
    // partial path; fileId stands alone, with no earlier record that opens it.
    LogRecordSamples::Sample sample(ePacketRenameWin, sequence, 5);
    LogRecord* const record = sample.record();
    record->flags = LOG_FLAG_ALLOCATED;
    record->item.renameWin.fileId = fileId;
    LogPath& target = record->item.renameWin.path;
    target.path = const_cast<char*>(path.c_str());
    target.parentNameOffset = 1;
    target.fileNameOffset = static_cast<std::uint32_t>(path.rfind('/') + 1);
    target.altPath = nullptr;
    target.altFileNameOffset = 0;
    return journalRecord(sample, sequence, 1, {1});
}

// The record that opens a journal file. The tests write it first into the file the session starts
// with and again into the second file of the window test, with sequence 0 and no rules.
std::string journalHeader()
{
    LogRecordSamples::Sample sample(ePacketLogHeader, 0, 1);
    return journalRecord(sample, 0, 1, {});
}

// Gives the raw 20 bytes, not hexadecimal text. The tests compare them with the first 20 bytes of
// the digest in a reply, which is why they cut that one with left(20).
QByteArray sha1(QByteArray const& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

// Repeatable noise: the same size and seed give the same bytes, so a test can call this again
// instead of keeping the content. A shorter result is also the beginning of a longer one with the
// same seed, as pattern(3000, 12).left(100) equals pattern(100, 12). A size of 0 gives an empty
// array.
QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2166136261u ^ static_cast<quint32>(seed);
    for (qsizetype i = 0; i < size; ++i) {
        // The state is unsigned 32-bit, so the product wraps by definition rather than
        // overflowing.
        x = x * 16777619u + 7u;
        // The top byte is taken because the low bits of such a multiply-and-add sequence repeat
        // soon; its lowest byte cycles after at most 256 steps, which could make neighbouring
        // chunks of a file equal and hide a digest taken at the wrong offset.
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// True only when the file opened and took the whole content. The file is closed on return, so
// other processes can then read it. Writing over an existing file truncates it in place and leaves
// it the same file to the system; a test that needs a different file under an old name has to
// rename one over it.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that is missing or cannot be opened reads as empty, so the waiting loops can call this
// before another process has created its log. It also means that an empty result does not prove
// the file exists.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every record type the stream may carry.
QList<int> const ANY_RECORD = {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15, 16, 17, 18, 19,
                               80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

// How the scripted receiver answers the lists of a session.
struct ScriptS {
    // Below 14 the sender refuses the request, and session() then waits for the status alone and
    // reads no records.
    unsigned muiVersion = 14;
    // The active rule set the sender is to announce, and the last rule of
    // the one range asked for (from rule 1).
    unsigned muiRuleSet = 1;
    unsigned muiLastRule = 1;
    // "Full", "Partial" and "Validate" are the types session() plays through. Any other text is
    // sent as it is, and the session is expected to end with a refusal.
    QString msType = QStringLiteral("Full");
    // An empty cookie is refused too. One that differs from the marks in the journal would leave
    // the session without its window.
    QString msCookie = COOKIE;
    // When false the request still has its RuleRangeList, but with no range in it.
    bool mbRuleRanges = true;
    bool mbSendChunks = true;
    bool mbChecksumSparse = true;
    // First-round file requests one short of the list.
    bool mbShortFileList = false;
    // A check value of count + 1 on the first directory list.
    bool mbBadCheck = false;
    // The second-round file requests in reverse order.
    bool mbRequestsReversed = false;
    // Bytes of the second-round file requests: 0 whole streams.
    bool mbWholeStreams = true;
    // A request length above the cap on the first directory list.
    bool mbHugeRequest = false;
    // Runs between the first-round file replies and the second-round list.
    std::function<void()> moBeforeFileData;
    // Runs once the snapshot is taken, before the first record is read.
    std::function<void()> moAtSnapshot;
    // Goes out as "Full" in the post that answers the snapshot of a partial or validating session;
    // true turns a partial session into a full one. A session of type "Full" sends no such post,
    // so the value has no effect there.
    bool mbFullPost = false;
    // Absolute paths in the live tree, sent in the same post. They are sent even when mbFullPost
    // is set, so that a test can see the sender disregard them.
    QStringList mtPartialPaths;
    // Shapes a second-round file request (after its id and action are set).
    std::function<void(DirEntry const&, UpdateRequest&)> moFileRequest;
    // Runs once the sender has answered the request (a context of its own
    // may speak to the sender here).
    std::function<void(Quarn::MsgAddress const&)> moAfterReply;
    // Runs before the request is sent.
    std::function<void(Quarn::MsgAddress const&)> moBeforeRequest;
    // Runs when a data record of a second-round file has come, before its
    // bytes are read (file name, announced length).
    std::function<void(QString const&, quint64)> moOnStreamData;
    // The second-round directory requests ask for every directory and
    // volume whole (none are asked for otherwise).
    bool mbRequestDirectories = false;
};

// What the scripted receiver saw.
struct SeenS {
    // Filled by ReceiverEnd::next with the type of each record read, markers and segment ends
    // included, in order of arrival. mtNumbers runs parallel to it, so index i in both lists is
    // the same record.
    QList<unsigned> mtTypes;
    QList<quint64> mtNumbers;
    // Directory paths by the id the sender gave them. A repeated id would replace the earlier
    // path, so the size of the map counts distinct ids.
    QMap<quint64, QString> mtDirectoryHash;
    // Summaries are what the sender lists first; the replies below are its answers to the
    // first-round requests made from them, and the second-round requests are in turn made from the
    // replies.
    QList<DirEntry> mtDirectorySummaries;
    QList<DirEntry> mtFileSummaries;
    QList<DirEntry> mtFileReplies;
    QList<DirEntry> mtDirectoryReplies;
    // Reassembled "Data" streams by file name.
    QHash<QString, QByteArray> mtData;
    // The other streams sent, by file name or directory path, then stream.
    QHash<QString, QMap<QString, QByteArray>> mtStreams;
    // Collected from two places, the end of a stream and the end of the entry. Once true for a
    // name it stays true for the rest of the session.
    QHash<QString, bool> mtInFlux;
    QHash<QString, bool> mtUnavailable;
    // Stays empty when the sender leaves out the in-flux segment, which is what happens when
    // nothing inside the window touched the rules asked for.
    QStringList mtInFluxPaths;
    ResyncEndOfData moEnd;
    // Whether the closing record arrived and could be unpacked. It stays false when the session
    // broke off earlier, so the failure tests check it.
    bool mbEnd = false;
    // 99 means that no status has come yet, and the loops in session() wait on exactly that value.
    // The tests expect 0 for success, 2 for a refusal up to the snapshot, 3 for a failure while
    // the lists are exchanged and 4 for an abort by the distributor.
    unsigned muiStatus = 99;
    Quarn::Msg moSnapshotComplete;
    // The message of a ResyncAbort thrown on the receiver's own side while reading or sending;
    // empty when the stream ran to its end.
    QString msAbort;
};

// Gives a test a temporary tree, a handmade journal and a hub node of its own. The usual order is
// to write the tree and the journal, set the helper's variables, call startNode and then run
// sessions. Several sessions may follow on one node, each with a sender process of its own, and
// the journal may be rewritten between them.
class ResyncEmitterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because the tree, the node's home and the journal all lie under this folder;
        // without it the paths below would be meaningless.
        ASSERT_TRUE(moDir.isValid());
        msTree = moDir.filePath(QStringLiteral("tree"));
        ASSERT_TRUE(QDir().mkpath(msTree + QStringLiteral("/sub/deeper")));
        // Only constructed here. Starting waits for startNode, so that a test can still put
        // variables into the environment and files into the tree. The name shows up later in what
        // the helpers log, as source@0001.
        mpoNode.reset(new HubNode(QStringLiteral("source@0001"), moDir.filePath(QStringLiteral("node")), SUITE_KEY));
        msJournal = moDir.filePath(QStringLiteral("journal/capture1.log"));
        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("journal"))));
    }

    void TearDown() override
    {
        // Null after the btrfs test, which has to stop and drop the node itself before its file
        // system goes away.
        if (mpoNode)
            mpoNode->stop();
        // The test process sets these for the helper to inherit and outlives the fixture, so a
        // leftover would reach the next test's node: an abort asked for in one test would end the
        // sessions of the next.
        for (char const* name : {"DISTRIBUTOR_HELPER_RULESET", "DISTRIBUTOR_HELPER_JOURNAL",
                                 "DISTRIBUTOR_HELPER_BANDWIDTH", "DISTRIBUTOR_HELPER_ABORT",
                                 "DISTRIBUTOR_HELPER_MONITOR"})
            qunsetenv(name);
    }

    // The journal of a window: the start mark, what the records give, the
    // end mark.
    void writeJournal(std::string const& between = std::string())
    {
        // append adds to what is there, so an old journal has to go first; otherwise a second call
        // would leave two windows with the same cookie in one file.
        QFile::remove(msJournal);
        TestJournal::append(msJournal.toStdString(), journalHeader());
        // The marks have the sequences 41 and 57, which the tests expect back in the snapshot
        // message and the end record. Records passed in between are already packed and should have
        // sequences inside that range, such as 42 and 43.
        TestJournal::append(msJournal.toStdString(), journalMessage(10, COOKIE.toStdString(), 41));
        TestJournal::append(msJournal.toStdString(), between);
        TestJournal::append(msJournal.toStdString(), journalMessage(11, COOKIE.toStdString(), 57));
    }

    // The hub with distributor_helper and resyncemitter, one volume over the
    // tree and a rule set 1 whose rule 1 takes the tree.
    void startNode(QString const& snapshot = QStringLiteral("none"))
    {
        // A process gets its environment when it is created, so these have to be set before the
        // hub starts the helper. The same goes for the variables that single tests set before they
        // call this method.
        qputenv("DISTRIBUTOR_HELPER_RULESET", "1");
        qputenv("DISTRIBUTOR_HELPER_JOURNAL", QFile::encodeName(msJournal));
        mpoNode->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 1);
        // Registered with 0 where the two helpers have 1: the sender is not part of the node's
        // start but is started when a receiver asks for it through ProcessCreate.
        mpoNode->addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER), 0);
        mpoNode->addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 1);
        QString const home = mpoNode->home();
        ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/runtime/trace")));
        ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/db/rules/1")));
        ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/db/config")));
        // The folder name is the rule set and the bracketed number the rule, so this is rule 1 of
        // set 1, the one range a default session asks for. The slash after the path makes the rule
        // take what lies below the tree.
        ASSERT_TRUE(writeFile(home + QStringLiteral("/db/rules/1/filterrules.cfg"),
                              "# written by the test\n[1]\noperation=write\naction=log_changed_and_data\npath=" + msTree.toUtf8() + "/\n"));
        QByteArray volume = "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n";
        // Adds one named value to the volume's list. The value goes in without escaping, so it
        // must not hold characters that mean something in XML.
        auto const field = [&volume](char const* name, QString const& value) {
            volume += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                      value.toUtf8() + "</value></item>\n";
        };
        field("Letter", QStringLiteral("D"));
        field("MountPoint", msTree);
        // The same folder as the mount point: no file system is layered over the tree here, so the
        // files lie where they are seen.
        field("BackingDirectory", msTree);
        // With "none" the sender reads the live tree, which the tests about changing files depend
        // on. With "btrfs" it reads a snapshot, and later changes must not show.
        field("Snapshot", snapshot);
        volume += " </item>\n</quarnxmllist>\n";
        ASSERT_TRUE(writeFile(home + QStringLiteral("/db/config/volumes.cfg"), volume));
        // The rule and volume files are written before this point, so the processes that the hub
        // starts find them in place.
        ASSERT_TRUE(mpoNode->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
            << mpoNode->failure().toStdString();
        mpoNode->command(QStringLiteral("start"));
        ASSERT_GE(mpoNode->waitFor(QStringLiteral("started"), WAIT_MS), 0);
        ASSERT_TRUE(waitForHelperLine(QString(), 0)) << "the distributor stand-in did not start";
    }

    QString helperLog() const
    {
        return QString::fromUtf8(readFile(mpoNode->home() + QStringLiteral("/distributor_helper.log")));
    }

    // Waits until the stand-in's log holds a line starting with "got " +
    // name (any line for an empty name, which waits for the file).
    bool waitForHelperLine(QString const& name, int count = 1, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        do {
            if (name.isEmpty()) {
                if (QFile::exists(mpoNode->home() + QStringLiteral("/distributor_helper.log")) ||
                    mpoNode->lines().join(QLatin1Char('\n')).contains(QStringLiteral("Distributor")))
                    return true;
                // The stand-in writes nothing until it gets a message.
                return true;
            }
            // Counted afresh over the whole log at each pass, so count is a total since the node
            // started, not since this call. A test that runs several sessions has to ask for 1,
            // then 2, and so on. The name must be followed by a space or the end of the line, so a
            // longer message name that begins the same does not count.
            int found = 0;
            for (QString const& line : helperLog().split(QLatin1Char('\n')))
                if (line.startsWith(QStringLiteral("got ") + name + QLatin1Char(' ')) ||
                    line == QStringLiteral("got ") + name)
                    ++found;
            if (found >= count)
                return true;
            QThread::msleep(20);
        } while (!deadline.hasExpired());
        return false;
    }

    // What the emitter processes traced, all files together.
    QByteArray emitterTraces() const
    {
        // Reads the trace folder anew at each call. Files that do not contain "resyncemitter:" are
        // passed over, which keeps the traces of other processes from satisfying a search. The
        // text covers every sender since the node started; to look at one session, use
        // tracesSince.
        QDir const folder(mpoNode->home() + QStringLiteral("/runtime/trace"));
        QByteArray all;
        for (QString const& name : folder.entryList(QDir::Files, QDir::Name)) {
            QByteArray const text = readFile(folder.filePath(name));
            if (text.contains("resyncemitter:"))
                all += text;
        }
        return all;
    }

    // Taken before a session and handed to tracesSince, which leaves out the files named here.
    QStringList traceFiles() const
    {
        return QDir(mpoNode->home() + QStringLiteral("/runtime/trace")).entryList(QDir::Files, QDir::Name);
    }

    // The emitter's traces in files made since before was listed.
    QByteArray tracesSince(QStringList const& before) const
    {
        // Tells sessions apart by file name alone. This works because a new sender process traces
        // into a new file; text added later to a file that was already listed is not seen. The
        // list therefore has to be taken before the sender starts.
        QDir const folder(mpoNode->home() + QStringLiteral("/runtime/trace"));
        QByteArray all;
        for (QString const& name : folder.entryList(QDir::Files, QDir::Name)) {
            if (before.contains(name))
                continue;
            QByteArray const text = readFile(folder.filePath(name));
            if (text.contains("resyncemitter"))
                all += text;
        }
        return all;
    }

    // Waits until the emitter's traces since before hold the text.
    bool waitForTraceSince(QStringList const& before, QByteArray const& text, int timeoutMs = WAIT_MS) const
    {
        // The sender may still be writing its last lines when session() returns, since the status
        // reaches the receiver over another path. A test that looks for a late line waits here
        // first, and checks that other lines are absent only afterwards.
        QDeadlineTimer const deadline(timeoutMs);
        do {
            if (tracesSince(before).contains(text))
                return true;
            QThread::msleep(20);
        } while (!deadline.hasExpired());
        return false;
    }

    // Waits until the emitter's traces hold the text.
    bool waitForTrace(QByteArray const& text, int timeoutMs = WAIT_MS) const
    {
        QDeadlineTimer const deadline(timeoutMs);
        do {
            if (emitterTraces().contains(text))
                return true;
            QThread::msleep(20);
        } while (!deadline.hasExpired());
        return false;
    }

    // Runs body inside a context attached to the node's hub.
    void attached(std::function<void()> const& body)
    {
        // The test process has to look like a process of this node. The variables are set first,
        // then the port, and FixedPath is reset before it is initialised, because an earlier test
        // in the same process may have left it with the folders of a node that is gone.
        QProcessEnvironment const environment = hub().environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toLocal8Bit());
        Quarn::MsgHandlerAttached::setHubPort(hub().routerPort());
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
        // Blocks until body returns, so what body captured by reference stays alive. The context
        // lasts as long as body: addresses and channels made in it should not be used afterwards.
        bool const ran = Quarn::Context::run(body, Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                             QStringLiteral("Receiver"));
        EXPECT_TRUE(ran);
    }

    // One session as the scripted receiver; fills seen.
    void session(ScriptS const& script, SeenS& seen);

    // The hub the receiver attaches to.
    virtual HubNode& hub() { return *mpoNode; }

    QTemporaryDir moDir;
    QString msTree;
    QString msJournal;
    std::unique_ptr<HubNode> mpoNode;
};

// Met once the sender's status tells a failure: a read that waits for
// records then gives up. A success leaves it unmet: the sender posts its
// status after it has sent and flushed its last record, but the post may
// be taken in the same wait as the last packets, or before them, and the
// records still to read are all coming.
struct StatusCondition : Quarn::MsgCondition {
    void met() { mbDone = true; meResult = Quarn::eMsgResultExit; }
};

// The same, in suites of their own so that a sharded run spreads them.
class ResyncEmitterRequestTest : public ResyncEmitterTest {};
class ResyncEmitterWindowTest : public ResyncEmitterTest {};

// The receiver's end of the two channels and the record stream.
struct ReceiverEnd {
    // Shared by both data channels, so one failure status releases the receiver whether it waits
    // to read or to send. The members below stand in order of dependence; they are destroyed in
    // reverse, the reader first, then the record channels, then the data channels they were made
    // from.
    boost::shared_ptr<StatusCondition> mpoCondition{new StatusCondition};
    Quarn::Datachannel moIn;
    Quarn::Datachannel moOut;
    std::unique_ptr<ResyncChannel> mpoIn;
    std::unique_ptr<ResyncChannel> mpoOut;
    std::unique_ptr<ResyncRecordReader> mpoReader;
    StubFileIO moFileIO;
    // Not owned. It has to be set before the first call of next(), which writes through it.
    SeenS* mpoSeen = nullptr;

    unsigned next()
    {
        // Accepts any known type and leaves the order for session() to check, so a wrong order
        // shows as a failed expectation with its number. The fields stay in the reader's record
        // for the caller to take before the next call. A read that is given up throws ResyncAbort,
        // which session() catches.
        unsigned const type = mpoReader->read(ANY_RECORD);
        mpoSeen->mtTypes.append(type);
        mpoSeen->mtNumbers.append(mpoReader->recordNumber());
        return type;
    }

    void sendList(QList<UpdateRequest>& requests, bool badCheck = false)
    {
        // Made without a comparison, so the requests go out in the order given. The test with
        // reversed requests depends on that.
        Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
        for (UpdateRequest& request : requests)
            request.save(list);
        if (!badCheck) {
            UpdateRequestList::send(*mpoOut, list, static_cast<quint64>(requests.size()));
            return;
        }
        // The framing by hand, with a check value one above the count.
        char word[8];
        // A list on the wire is an eight-byte count, the packed requests, and an eight-byte check
        // value that has to equal the count. With two requests this branch sends 2 first and 3
        // last, so the sender reads the whole list before it can notice.
        quint64 const count = static_cast<quint64>(requests.size());
        std::memcpy(word, &count, 8);
        mpoOut->send(word, 8);
        // Saving has moved the list's position, so it is set back before the requests are read
        // out.
        list.setPositionStart();
        QByteArray raw;
        while (list.read(raw))
            mpoOut->send(raw.constData(), static_cast<unsigned>(raw.size()));
        quint64 const check = count + 1;
        std::memcpy(word, &check, 8);
        mpoOut->send(word, 8);
        // Nothing else follows on this channel to push the bytes out. Left in the buffer, they
        // would keep the sender waiting for the rest of the list instead of judging it.
        mpoOut->flush();
    }
};

// Plays the receiver in step with the sender: start it, exchange channel details, wait for the
// snapshot, then for directories and again for files read a list, answer it with requests and read
// the replies. The sender waits for each answer, so an omitted or early list would stall or break
// the session. Whatever happens is recorded in seen for the test to judge.
void ResyncEmitterTest::session(ScriptS const& script, SeenS& seen)
{
    // An ASSERT_ inside this lambda leaves just the lambda. The test goes on after session() and
    // sees the untouched values of seen, such as the status 99.
    attached([&] {
        Quarn::ProcessCreate const create(Quarn::MachineName(hub().machine()), QStringLiteral("resyncemitter"));
        ASSERT_TRUE(static_cast<bool>(create)) << create.error();
        Quarn::MsgAddress const emitter = create.address();
        // The sender speaks first, announcing the active rule set, and the request is sent only
        // after that. Waiting with the sender's address keeps the post of another process from
        // being taken for it.
        Quarn::Msg const active = Quarn::Msg::wait(QStringLiteral("ResyncPrivateActiveRuleSetPost"), emitter, 60);
        ASSERT_TRUE(active.isValid());
        EXPECT_EQ(active.get(QStringLiteral("RuleSetId"), 0u), script.muiRuleSet);
        EXPECT_EQ(active.get(QStringLiteral("Version"), 0u), 14u);

        ReceiverEnd end;
        end.mpoSeen = &seen;
        Quarn::XmlList const sendDetails =
            Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, emitter,
                                            Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                            Quarn::Datachannel::eCompressionDefault);
        Quarn::XmlList request;
        request.set(QStringLiteral("Version"), script.muiVersion, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("Type"), script.msType, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("Cookie"), script.msCookie, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("MungeSecurity"), false, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("ChecksumSparse"), script.mbChecksumSparse, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("SendChunks"), script.mbSendChunks, Quarn::XmlList::eSetModify);
        Quarn::XmlList ranges;
        ranges.clear();
        if (script.mbRuleRanges) {
            Quarn::XmlList range;
            range.set(QStringLiteral("FirstRule"), 1u, Quarn::XmlList::eSetModify);
            // Both ends belong to the range: 1 to 1 asks for one rule, and the test with the real
            // distributor asks for 1 to 3 to cover its three rules.
            range.set(QStringLiteral("LastRule"), script.muiLastRule, Quarn::XmlList::eSetModify);
            ranges.set(QStringLiteral("RuleRange"), range, Quarn::XmlList::eSetCreate);
        }
        request.set(QStringLiteral("RuleRangeList"), ranges, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("UiNodeId"), 3u, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("BatchMode"), false, Quarn::XmlList::eSetModify);
        request.set(QStringLiteral("SendChannelDetails"), sendDetails, Quarn::XmlList::eSetModify);
        // The receive end exists before the sender connects to it.
        end.moOut = Quarn::Datachannel();
        if (script.moBeforeRequest)
            script.moBeforeRequest(emitter);
        ASSERT_TRUE(Quarn::Msg(emitter, QStringLiteral("ResyncPrivateRequest"), request).send(true));

        // The reply comes in the refused cases too. The channels are set up there like in a good
        // session, and the refusal arrives later as a status.
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("ResyncPrivateReply"), emitter, 60);
        ASSERT_TRUE(reply.isValid());
        if (script.moAfterReply)
            script.moAfterReply(emitter);
        // The names in the reply are from the sender's point of view: the details of what it
        // receives make this side's outgoing channel, and the details of what it sends make the
        // incoming one. Swapping them would connect two ends of the same direction.
        end.moOut = Quarn::Datachannel(end.mpoCondition, reply.get(QStringLiteral("ReceiveChannelDetails"),
                                                                   Quarn::XmlList()),
                                       Quarn::Authorization());
        end.moIn = Quarn::Datachannel(end.mpoCondition,
                                      reply.get(QStringLiteral("SendChannelDetails"), Quarn::XmlList()),
                                      Quarn::Authorization());
        ASSERT_TRUE(end.moIn.isValid());
        ASSERT_TRUE(end.moOut.isValid());
        Quarn::XmlList post;
        // The last step of the handshake: the incoming channel exists by now, and its details go
        // back to the sender, which can then connect its sending side.
        post.set(QStringLiteral("Details"), end.moIn.receiveDetails(), Quarn::XmlList::eSetModify);
        ASSERT_TRUE(Quarn::Msg(emitter, QStringLiteral("ResyncPrivateReceiveChannelPost"), post).send(true));
        end.mpoIn.reset(new ResyncChannel(end.moIn));
        end.mpoOut.reset(new ResyncChannel(end.moOut));
        end.mpoReader.reset(new ResyncRecordReader(*end.mpoIn));

        // Ignores statuses from other processes, as an earlier session's sender might still be
        // heard. The lambda refers to locals of this session, so it has to be removed before they
        // go; finish does that on each way out.
        Quarn::MsgHandlerPointer const statusHandler(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
            if (msg.source() != emitter)
                return Quarn::eMsgResultNotHandled;
            seen.muiStatus = msg.get(QStringLiteral("Status"), 99u);
            if (seen.muiStatus != 0u)
                end.mpoCondition->met();
            return Quarn::eMsgResultHandled;
        }));
        Quarn::Msg::addHandler(QStringLiteral("ResyncStatusPost"), statusHandler);
        // Called once on each way out after the handler is added. Msg::wait is what lets handlers
        // run, so the loop keeps calling it until a status has come or the deadline has passed,
        // and a late status is still recorded. The channels are closed afterwards, so that the
        // sender does not lose them while it is still finishing.
        auto const finish = [&] {
            QDeadlineTimer const deadline(WAIT_MS);
            while (seen.muiStatus == 99u && !deadline.hasExpired())
                Quarn::Msg::wait(1);
            Quarn::Msg::removeHandler(QStringLiteral("ResyncStatusPost"), statusHandler);
            end.moIn.close();
            end.moOut.close();
        };

        // The requests the sender refuses outright. It takes no snapshot and sends no records for
        // them, so waiting for either would cost the full timeout.
        if (script.muiVersion < 14 || !script.mbRuleRanges || script.msCookie.isEmpty() ||
            (script.msType != QStringLiteral("Full") && script.msType != QStringLiteral("Partial") &&
             script.msType != QStringLiteral("Validate"))) {
            finish();
            return;
        }
        {
            Quarn::MsgHandlerPointer const completeHandler(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
                if (msg.source() != emitter)
                    return Quarn::eMsgResultNotHandled;
                seen.moSnapshotComplete = msg;
                return Quarn::eMsgResultHandled;
            }));
            Quarn::Msg::addHandler(QStringLiteral("ResyncSnapshotCompletePost"), completeHandler);
            QDeadlineTimer const deadline(WAIT_MS);
            // Ends on the snapshot message, on a status or on the deadline. A status in its place
            // means that the sender gave up while it read the journal, as it does when the window
            // holds a record of a newer rule set.
            while (!seen.moSnapshotComplete.isValid() && seen.muiStatus == 99u && !deadline.hasExpired())
                Quarn::Msg::wait(1);
            Quarn::Msg::removeHandler(QStringLiteral("ResyncSnapshotCompletePost"), completeHandler);
        }
        if (!seen.moSnapshotComplete.isValid()) {
            finish();
            return;
        }
        // The snapshot is done and no record has been read, so a change made here falls after the
        // snapshot but before the tree's data are received.
        if (script.moAtSnapshot)
            script.moAtSnapshot();
        // Partial and validating senders wait for this answer before they stream; a full one is
        // not sent it. A validation gets the same post with "Full" false and no paths.
        if (script.msType != QStringLiteral("Full")) {
            Quarn::XmlList at;
            at.set(QStringLiteral("Full"), script.mbFullPost, Quarn::XmlList::eSetModify);
            // One item of the same name for each path, hence eSetCreate instead of the eSetModify
            // used for single values.
            for (QString const& path : script.mtPartialPaths)
                at.set(QStringLiteral("PartialPath"), path, Quarn::XmlList::eSetCreate);
            Quarn::Msg(emitter, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
        }

        try {
            // The stream may open with the segment of in-flux paths. It is the marker 87, a record
            // of type 3 for each path and the end 91; the second read after the loop then fetches
            // the marker 80 that comes first otherwise.
            unsigned type = end.next();
            if (type == ResyncRecord::eInFluxFiles) {
                while ((type = end.next()) == ResyncRecord::eInFluxPath)
                    seen.mtInFluxPaths << end.mpoReader->record().takeQString();
                type = end.next();
            }
            EXPECT_EQ(type, 80u);
            while (end.next() != ResyncRecord::eEnd) {
            }
            EXPECT_EQ(end.next(), 88u);
            while ((type = end.next()) == ResyncRecord::eDirectoryHashEntry) {
                // The id is packed before the path. It is taken in a statement of its own because
                // the order in which function arguments are evaluated is not fixed, and two takes
                // in one call could read the fields swapped.
                quint64 const id = end.mpoReader->record().takeUint64();
                seen.mtDirectoryHash.insert(id, end.mpoReader->record().takeQString());
            }
            EXPECT_EQ(type, 91u);
            EXPECT_EQ(end.next(), 81u);
            while ((type = end.next()) != ResyncRecord::eEnd) {
                DirEntry entry;
                // The flag tells the two forms of an entry apart: false for the short summary,
                // true for the reply to a first-round request. The wrong one would misread the
                // rest of the record.
                ResyncRecordReader::decodeEntry(end.mpoReader->record(), type, false, end.moFileIO, entry);
                seen.mtDirectorySummaries << entry;
            }
            // First round for directories: everything with digests.
            QList<UpdateRequest> requests;
            // A first-round list answers the summaries one for one and in their order. The sender
            // matches the two by position, so a missing request makes it lose its place and end
            // the session.
            for (DirEntry const& entry : seen.mtDirectorySummaries) {
                UpdateRequest r;
                r.setDataSize(entry);
                r.setAction(eResyncSendAllAndChecksum);
                requests << r;
            }
            // By hand: a count of one, then a length of 4294967280 with no bytes behind it. The
            // sender has to refuse on the length alone; if it tried to read that much, the session
            // would hang until the timeout.
            if (script.mbHugeRequest) {
                char word[8];
                quint64 const count = 1;
                std::memcpy(word, &count, 8);
                end.mpoOut->send(word, 8);
                unsigned const huge = 0xFFFFFFF0u;
                end.mpoOut->send(&huge, 4);
                end.mpoOut->flush();
                finish();
                return;
            }
            end.sendList(requests, script.mbBadCheck);
            if (script.mbBadCheck) {
                finish();
                return;
            }
            EXPECT_EQ(end.next(), 82u);
            while ((type = end.next()) != ResyncRecord::eEnd) {
                DirEntry entry;
                ResyncRecordReader::decodeEntry(end.mpoReader->record(), type, true, end.moFileIO, entry);
                seen.mtDirectoryReplies << entry;
            }
            // The records of a second round up to its end: each entry's
            // details, then its streams.
            auto const readRequested = [&] {
                // These two carry over from record to record. A details record says which entry
                // follows and a stream header which stream; data records name neither and belong
                // to the latest of both.
                QString current;
                StreamHeader header;
                while ((type = end.next()) != ResyncRecord::eEnd) {
                    Quarn::UnpackBuffer& in = end.mpoReader->record();
                    if (type == ResyncRecord::eFileDetails || type == ResyncRecord::eDirectoryDetails) {
                        DirEntry entry;
                        if (type == ResyncRecord::eFileDetails)
                            ResyncRecordReader::decodeFileDetails(in, entry);
                        else
                            ResyncRecordReader::decodeDirectoryDetails(in, entry);
                        current = entry.msPath;
                        // An entry is made before any data come, so that an empty file, which
                        // sends no data stream, still appears as received. The key is the path in
                        // the record, which for files here is the bare name, so the files of one
                        // test need distinct names even in different folders.
                        if (type == ResyncRecord::eFileDetails)
                            seen.mtData.insert(current, QByteArray());
                        seen.mtStreams.insert(current, {});
                    } else if (type == ResyncRecord::eStreamHeader) {
                        header.unpack(in);
                    } else if (type == ResyncRecord::eStreamData) {
                        quint64 const offset = in.takeUint64();
                        quint64 const length = in.takeUint64();
                        // The length has been announced but the bytes are still unread. A test can
                        // change the file here and see how the sender keeps to a length it has
                        // already promised.
                        if (script.moOnStreamData)
                            script.moOnStreamData(current, length);
                        QByteArray bytes;
                        // Data come in two framings. Up to and including 1048576 bytes they follow
                        // the record directly; one byte more and they come in blocks, as for a
                        // record of 1048577.
                        if (length <= 1048576) {
                            bytes.resize(static_cast<qsizetype>(length));
                            end.mpoIn->read(bytes.data(), static_cast<unsigned>(length));
                        } else {
                            quint64 got = 0;
                            // Each block has a 16-byte head with its size in bytes 8 to 11. Heads
                            // do not count towards the announced length, so got grows by the block
                            // size alone; counting them would end the loop too early and leave
                            // data to be read as records.
                            while (got < length) {
                                char head[16];
                                end.mpoIn->read(head, 16);
                                quint32 n = 0;
                                std::memcpy(&n, head + 8, 4);
                                QByteArray part(static_cast<qsizetype>(n), '\0');
                                end.mpoIn->read(part.data(), n);
                                bytes += part;
                                got += n;
                            }
                        }
                        // The main stream goes to mtData; others, such as "Security", are kept
                        // under their own name. The index operators create a missing entry, so no
                        // stream needs to be registered first.
                        QByteArray& data = header.msLogicalName == QStringLiteral("Data")
                                               ? seen.mtData[current]
                                               : seen.mtStreams[current][header.msLogicalName];
                        // The record's offset is relative to that of its stream header. A header
                        // at 10000 with a record at 0 and 100 bytes lands at 10000, and the buffer
                        // grows to 10100. Growing does not set the bytes of a gap, so a test
                        // should compare just the ranges that were sent.
                        quint64 const at = header.muiOffset + offset;
                        if (static_cast<quint64>(data.size()) < at + bytes.size())
                            data.resize(static_cast<qsizetype>(at + bytes.size()));
                        std::memcpy(data.data() + at, bytes.constData(), static_cast<size_t>(bytes.size()));
                    } else if (type == ResyncRecord::eStreamEnd) {
                        // Sets the mark but does not clear it, so a quiet later stream cannot hide
                        // that an earlier one of the same entry changed.
                        bool const influx = in.takeBool();
                        if (influx)
                            seen.mtInFlux[current] = true;
                    } else if (type == ResyncRecord::eEntryDataEnd) {
                        // The two flags are read in the order they were packed. Unavailable means
                        // that the entry could not be sent as described; in flux means that it
                        // changed while it was sent, and is merged with what the streams reported.
                        bool const unavailable = in.takeBool();
                        bool const influx = in.takeBool();
                        seen.mtUnavailable[current] = unavailable;
                        seen.mtInFlux[current] = seen.mtInFlux.value(current) || influx;
                    }
                }
            };
            // A validation compares and fetches nothing: the sender neither waits for second-round
            // lists nor sends the segments 83 and 86, so sending a list here would put the two
            // sides out of step.
            bool const validate = script.msType == QStringLiteral("Validate");
            if (!validate) {
                requests.clear();
                // Directories are asked for only when the script says so. Otherwise the list is
                // empty but is sent all the same, since the sender waits for it, and the segment
                // 83 then has no entries.
                for (DirEntry const& entry : seen.mtDirectoryReplies) {
                    if (!script.mbRequestDirectories ||
                        (entry.muiType != ResyncRecord::eDirectory && entry.muiType != ResyncRecord::eVolume))
                        continue;
                    UpdateRequest r;
                    r.setId(entry.muiId);
                    r.setAction(eResyncSendAll);
                    requests << r;
                }
                end.sendList(requests);
                EXPECT_EQ(end.next(), 83u);
                readRequested();
            }
            EXPECT_EQ(end.next(), 89u);
            while (end.next() != ResyncRecord::eEnd) {
            }
            EXPECT_EQ(end.next(), 84u);
            while ((type = end.next()) != ResyncRecord::eEnd) {
                DirEntry entry;
                ResyncRecordReader::decodeEntry(end.mpoReader->record(), type, false, end.moFileIO, entry);
                seen.mtFileSummaries << entry;
            }
            requests.clear();
            for (DirEntry const& entry : seen.mtFileSummaries) {
                UpdateRequest r;
                r.setDataSize(entry);
                r.setAction(eResyncSendAllAndChecksum);
                requests << r;
            }
            // With one request missing the sender ends the session instead of replying. The
            // failure status then releases the pending read, which throws and leads to the catch
            // below.
            if (script.mbShortFileList && !requests.isEmpty())
                requests.removeLast();
            end.sendList(requests);
            EXPECT_EQ(end.next(), 85u);
            while ((type = end.next()) != ResyncRecord::eEnd) {
                DirEntry entry;
                ResyncRecordReader::decodeEntry(end.mpoReader->record(), type, true, end.moFileIO, entry);
                seen.mtFileReplies << entry;
            }
            // The sender has finished its digests and waits for the next list, so a file changed
            // here differs from its description and has not yet been opened again for sending.
            if (script.moBeforeFileData)
                script.moBeforeFileData();
            if (!validate) {
                requests.clear();
                QHash<quint64, QString> names;
                // The replies may hold entries other than files, which are skipped. The ids keep
                // the order of the replies; the sender goes through its entries once, so an id
                // lower than the one before cannot be found any more.
                for (DirEntry const& entry : seen.mtFileReplies) {
                    if (entry.muiType != ResyncRecord::eFile)
                        continue;
                    UpdateRequest r;
                    r.setId(entry.muiId);
                    r.setAction(eResyncSendAll);
                    if (script.moFileRequest)
                        script.moFileRequest(entry, r);
                    // Asks for the same bytes in the other form: one extent per described stream,
                    // from 0 to its full length, instead of no extents, which stands for whole
                    // streams.
                    if (!script.mbWholeStreams) {
                        for (StreamDetails const& stream : entry.mtStreams)
                            r.add(stream.msName, UpdateRequest::Extent{0, stream.moChecksum.moWhole.muiLength});
                    }
                    names.insert(entry.muiId, entry.msPath);
                    requests << r;
                }
                // Needs at least two requests to make a difference, so the test that uses it has
                // three files in its tree.
                if (script.mbRequestsReversed)
                    std::reverse(requests.begin(), requests.end());
                end.sendList(requests);
                EXPECT_EQ(end.next(), 86u);
                readRequested();
            }
            // The closing record stands by itself, with no end marker behind it.
            EXPECT_EQ(end.next(), 92u);
            seen.mbEnd = seen.moEnd.unpack(end.mpoReader->record());
        } catch (ResyncAbort const& error) {
            // Expected in the failure tests, so it is recorded and not reported here. finish still
            // runs afterwards and collects the status that explains it.
            seen.msAbort = error.message();
        }
        finish();
    });
}

} // namespace

// Checks the text sent to the node statistics without a node: the monitor's id, the machine, the
// screen of the phase, then the counters in the order given, each pair closed by a bar.
TEST(ResyncEmitterFeed, TextOfEachPhase)
{
    QList<QPair<QString, QString>> const found = {{QStringLiteral("CURDIR"), QStringLiteral("12")},
                                                   {QStringLiteral("CURFLS"), QStringLiteral("340")},
                                                   {QStringLiteral("CURDATA"), QStringLiteral("3")}};
    EXPECT_EQ(ResyncEmitter::feedText(QStringLiteral("7"), QStringLiteral("m1"), 2, false, false, 0, found),
              QStringLiteral("7%m1%SCRN:RS1.ui|CURDIR:12|CURFLS:340|CURDATA:3|"));
    EXPECT_EQ(ResyncEmitter::feedText(QStringLiteral("7"), QStringLiteral("m1"), 2, true, false, 0, found),
              QStringLiteral("7%m1%SCRN:VL1.ui|CURDIR:12|CURFLS:340|CURDATA:3|"));
    // Without an id or a machine there is nobody to address, and the text is empty, so that
    // nothing needs to be sent.
    EXPECT_EQ(ResyncEmitter::feedText(QString(), QStringLiteral("m1"), 2, false, false, 0, found), QString());
    EXPECT_EQ(ResyncEmitter::feedText(QStringLiteral("7"), QString(), 2, false, false, 0, found), QString());
    // At the end of a session the outcome picks the screen: an abort comes before the status, so
    // aborted with status 4 gives RSA and not RSF; other non-zero statuses give RSF, and 0 gives
    // RS9. A validation has the same choice among screens of its own.
    struct CaseS {
        bool mbValidate;
        bool mbAborted;
        unsigned muiStatus;
        char const* mpcScreen;
    } const cases[] = {{false, true, 4, "RSA.ui"}, {false, false, 3, "RSF.ui"}, {false, false, 0, "RS9.ui"},
                       {true, true, 4, "VLA.ui"},  {true, false, 2, "VLF.ui"},  {true, false, 0, "VL5.ui"}};
    for (CaseS const& c : cases)
        EXPECT_EQ(ResyncEmitter::feedText(QStringLiteral("1"), QStringLiteral("m"), 15, c.mbValidate, c.mbAborted,
                                          c.muiStatus, {}),
                  QStringLiteral("1%m%SCRN:") + QString::fromLatin1(c.mpcScreen) + QLatin1Char('|'));
    // Phase 16 closes the feed: the counters are passed in here too but do not appear in the text.
    EXPECT_EQ(ResyncEmitter::feedText(QStringLiteral("1"), QStringLiteral("m"), 16, false, false, 0, found),
              QStringLiteral("1%m;"));
}

TEST(ResyncEmitterChunks, SizeOfTheChunkDigests)
{
    // The limits of chunking: below 131072 bytes there are no chunk digests, and from there 4096
    // is the smallest chunk. 4190208 is 1023 times 4096 and still gives 4096, while 4194303, which
    // reaches into the 1024th block, already gives 8192. The two largest cases come to 512 chunks
    // each: 4194304 by 8192 and 4294967296 by 8388608.
    struct CaseS {
        quint64 muiSize;
        bool mbChunks;
        quint64 muiChunk;
    } const cases[] = {{131071, true, 0},        {131072, true, 4096},    {4194304, true, 8192},
                       {4194303, true, 8192},    {4190208, true, 4096},   {0, true, 0},
                       {4194304, false, 0},      {1ull << 32, true, 8388608}};
    for (CaseS const& c : cases)
        EXPECT_EQ(ResyncEmitter::chunkSize(c.muiSize, c.mbChunks), c.muiChunk) << c.muiSize;
}

TEST_F(ResyncEmitterTest, FullSessionDescribesAndSendsEveryFile)
{
    // Sizes on both sides of the limits: 131071 and 131072 around the first chunk digests, 4194303
    // and 4194304 around a chunk boundary at the end of the file, 1048577 one past the largest
    // unframed data record, and an empty file.
    QMap<QString, QByteArray> files = {
        {QStringLiteral("a.txt"), "alpha\n"},
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("sub/c131071"), pattern(131071, 1)},
        {QStringLiteral("sub/c131072"), pattern(131072, 2)},
        {QStringLiteral("sub/deeper/c4194303"), pattern(4194303, 3)},
        {QStringLiteral("sub/deeper/c4194304"), pattern(4194304, 4)},
        {QStringLiteral("sub/mib"), pattern(1048577, 5)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ASSERT_TRUE(writeFile(msTree + QLatin1Char('/') + it.key(), it.value()));
    writeJournal();
    startNode();

    SeenS seen;
    session(ScriptS(), seen);
    EXPECT_TRUE(seen.msAbort.isEmpty()) << seen.msAbort.toStdString();
    EXPECT_EQ(seen.muiStatus, 0u) << emitterTraces().right(3000).constData();

    // Numbered from 1, one more each record, in the segments' order.
    for (int i = 0; i < seen.mtNumbers.size(); ++i)
        ASSERT_EQ(seen.mtNumbers[i], static_cast<quint64>(i + 1));
    QList<unsigned> markers;
    // Types from 80 on mark segments, except 91, which ends one. What remains is the order of the
    // phases; 87 is missing from it because the journal holds nothing between its marks.
    for (unsigned type : seen.mtTypes)
        if (type >= 80 && type != 91)
            markers << type;
    EXPECT_EQ(markers, (QList<unsigned>{80, 88, 81, 82, 83, 89, 84, 85, 86, 92}));

    // The directory hash names the tree's directories.
    QStringList hashed = seen.mtDirectoryHash.values();
    // Accepts a directory with or without a slash at its end, since the comparison is about which
    // directories are named.
    for (QString const& directory : {QStringLiteral("/sub"), QStringLiteral("/sub/deeper")})
        EXPECT_TRUE(std::any_of(hashed.cbegin(), hashed.cend(), [&](QString const& path) {
            return path == msTree + directory || path == msTree + directory + QLatin1Char('/');
        })) << hashed.join(QLatin1Char(' ')).toStdString();

    // Replies: digests of the whole file and of its chunks.
    QStringList names;
    for (DirEntry const& reply : seen.mtFileReplies) {
        if (reply.muiType != ResyncRecord::eFile)
            continue;
        names << reply.msPath;
        QString key;
        // A reply may name a file by its last component, so the key is found by suffix. The slash
        // in front keeps "mib" from matching a name that merely ends in those letters.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (it.key().endsWith(QLatin1Char('/') + reply.msPath) || it.key() == reply.msPath)
                key = it.key();
        ASSERT_FALSE(key.isEmpty()) << reply.msPath.toStdString();
        QByteArray const& content = files[key];
        StreamDetails const* data = nullptr;
        for (StreamDetails const& stream : reply.mtStreams)
            if (stream.msName == QStringLiteral("Data"))
                data = &stream;
        if (content.isEmpty()) {
            EXPECT_EQ(data, nullptr) << "an empty file has no data stream";
            continue;
        }
        ASSERT_NE(data, nullptr) << key.toStdString();
        EXPECT_EQ(data->moChecksum.moWhole.muiLength, static_cast<quint64>(content.size()));
        EXPECT_EQ(data->moChecksum.moWhole.moDigest.left(20), sha1(content)) << key.toStdString();
        // The expected size comes from the sender's own function, so this loop checks that it was
        // applied and that the digests fit; the values themselves are pinned down in the chunk
        // test above.
        quint64 const chunk = ResyncEmitter::chunkSize(static_cast<quint64>(content.size()), true);
        if (chunk == 0) {
            EXPECT_TRUE(data->moChecksum.mtChunks.isEmpty()) << key.toStdString();
            continue;
        }
        // Rounded up, so a partial last chunk counts: 4194303 bytes in chunks of 8192 give 512,
        // the last one a byte short.
        quint64 const expected = (static_cast<quint64>(content.size()) + chunk - 1) / chunk;
        ASSERT_EQ(static_cast<quint64>(data->moChecksum.mtChunks.size()), expected) << key.toStdString();
        for (Checksum const& sum : data->moChecksum.mtChunks)
            ASSERT_EQ(sum.moDigest.left(20),
                      sha1(content.mid(static_cast<qsizetype>(sum.muiOffset), static_cast<qsizetype>(sum.muiLength))))
                << key.toStdString() << " at " << sum.muiOffset;
    }
    // Together with the lookup above this shows that the sender described as many files as were
    // written, with no extra ones.
    EXPECT_EQ(names.size(), files.size());

    // The requested data reassemble every file.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QString const name = it.key().section(QLatin1Char('/'), -1);
        ASSERT_TRUE(seen.mtData.contains(name)) << name.toStdString();
        EXPECT_TRUE(seen.mtData[name] == it.value()) << name.toStdString();
        EXPECT_FALSE(seen.mtInFlux.value(name)) << name.toStdString();
        EXPECT_FALSE(seen.mtUnavailable.value(name)) << name.toStdString();
    }

    // The end record carries the marks of the window.
    ASSERT_TRUE(seen.mbEnd);
    EXPECT_EQ(seen.moEnd.muiStartSequence, 41u);
    EXPECT_EQ(seen.moEnd.muiEndSequence, 57u);
    EXPECT_EQ(seen.moEnd.muiStartTime, MARK_TIME + 41);
    EXPECT_EQ(seen.moEnd.muiEndTime, MARK_TIME + 57);
    ASSERT_TRUE(seen.moSnapshotComplete.isValid());
    EXPECT_EQ(seen.moSnapshotComplete.get(QStringLiteral("StartSnapshotSequence"), 0ull), 41ull);
    EXPECT_EQ(seen.moSnapshotComplete.get(QStringLiteral("EndSnapshotSequence"), 0ull), 57ull);

    // The completion message goes to another process and may be logged after the receiver has
    // finished, so wait for it before reading the log. It is the last one sent, so the earlier
    // messages are in the log by then.
    ASSERT_TRUE(waitForHelperLine(QStringLiteral("ResyncCompletePost"))) << helperLog().toStdString();
    QString const log = helperLog();
    EXPECT_TRUE(log.contains(QStringLiteral("got ResyncSnapshotBeginRequest")));
    EXPECT_TRUE(log.contains(QStringLiteral("got ResyncSnapshotEndPost"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("got ResyncSnapshotEndFoundPost")));
    EXPECT_TRUE(log.contains(QStringLiteral("got TotalSend")));
    // The distributor has to get the totals while the session is still open to it, that is, before
    // the completion.
    EXPECT_LT(log.indexOf(QStringLiteral("got TotalSend")), log.indexOf(QStringLiteral("got ResyncCompletePost")));
}

// The protected tree's root, a volume's mount point, is described and sent
// as a folder is: its times in the summary, its owner and streams in the
// reply, its security when it is asked for.
TEST_F(ResyncEmitterTest, TheVolumesRootIsDescribedAndSentAsAFolderIs)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/sub/a.txt"), "alpha\n"));
    QByteArray const root = QFile::encodeName(msTree);
    QByteArray const same = QFile::encodeName(msTree + QStringLiteral("/sub"));
    QByteArray const other = QFile::encodeName(msTree + QStringLiteral("/sub/deeper"));
    // The root and /sub get the same mode and have the same owner, while /sub/deeper gets another
    // mode. The comparison of security data at the end needs both: an equal pair, and an unequal
    // one to show that the data depend on the mode.
    for (QByteArray const& folder : {root, same})
        ASSERT_EQ(::chmod(folder.constData(), 0751), 0);
    ASSERT_EQ(::chmod(other.constData(), 0700), 0);
    struct timespec const times[2] = {{1400000000, 0}, {1400000000, 0}};
    // Set after the tree is complete, since making an entry in a folder changes its time. The
    // journal and the node's home lie beside the tree, so later writes there leave this time
    // alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, root.constData(), times, 0), 0);
    writeJournal();
    startNode();

    ScriptS script;
    script.mbRequestDirectories = true;
    SeenS seen;
    session(script, seen);
    EXPECT_TRUE(seen.msAbort.isEmpty()) << seen.msAbort.toStdString();
    EXPECT_EQ(seen.muiStatus, 0u) << emitterTraces().right(3000).constData();

    // Returns a default entry when there is no volume, which the check of the type right after
    // each call turns into a failure.
    auto const volumeOf = [](QList<DirEntry> const& entries) {
        for (DirEntry const& entry : entries)
            if (entry.muiType == ResyncRecord::eVolume)
                return entry;
        return DirEntry();
    };
    DirEntry const summary = volumeOf(seen.mtDirectorySummaries);
    ASSERT_EQ(summary.muiType, unsigned(ResyncRecord::eVolume));
    EXPECT_EQ(summary.moLink.muiWriteTime, 1400000000u);
    DirEntry const reply = volumeOf(seen.mtDirectoryReplies);
    ASSERT_EQ(reply.muiType, unsigned(ResyncRecord::eVolume));
    EXPECT_EQ(reply.moLink.muiWriteTime, 1400000000u);
    EXPECT_FALSE(reply.msOwner.isEmpty());
    EXPECT_FALSE(reply.mbUnavailable);
    QStringList described;
    for (StreamDetails const& stream : reply.mtStreams)
        described << stream.msName;
    EXPECT_TRUE(described.contains(QStringLiteral("Security"))) << described.join(u' ').toStdString();

    // What the root's security holds is what a folder of the same owner and
    // mode sends, and not what one of another mode does.
    auto const security = [&](QString const& path) {
        // Compares paths without their closing slashes, since the volume's root may be sent with
        // one. Entries marked unavailable are passed over, and an empty result means that no
        // security was received.
        for (auto it = seen.mtStreams.cbegin(); it != seen.mtStreams.cend(); ++it) {
            QString sent = it.key();
            while (sent.endsWith(QLatin1Char('/')))
                sent.chop(1);
            if (sent == path && !seen.mtUnavailable.value(it.key()))
                return it.value().value(QStringLiteral("Security"));
        }
        return QByteArray();
    };
    QByteArray const sent = security(msTree);
    // Has to come before the comparisons: two missing results would be equal to each other and
    // pass the next check.
    ASSERT_FALSE(sent.isEmpty()) << QStringList(seen.mtStreams.keys()).join(u' ').toStdString();
    EXPECT_EQ(sent, security(msTree + QStringLiteral("/sub")));
    EXPECT_NE(sent, security(msTree + QStringLiteral("/sub/deeper")));
}

TEST_F(ResyncEmitterRequestTest, RequestsThatCannotBeServedEndTheSession)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/b.txt"), "beta\n"));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/sub/c.txt"), pattern(5000, 9)));
    writeJournal();
    startNode();

    struct CaseS {
        char const* mpcName;
        // Changes one thing in an otherwise valid script, so the status can be put down to that
        // change.
        std::function<void(ScriptS&)> moScript;
        unsigned muiStatus;
        // The message the sender logs, as it appears in its trace; null where the case leaves it
        // unchecked. The abort text below is required in each case.
        char const* mpcLog;
        char const* mpcAbort;
    };
    QList<CaseS> const cases = {
        {"an old receiver", [](ScriptS& s) { s.muiVersion = 13; }, 2, "'Obsolete version of receiver'",
         "'Obsolete version of receiver'"},
        {"an unknown type", [](ScriptS& s) { s.msType = QStringLiteral("Initial"); }, 2,
         "'Request did not contain a supported request type'", "'Unknown resync type'"},
        {"no cookie", [](ScriptS& s) { s.msCookie.clear(); }, 2,
         "'Request did not contain a valid cookie, performing %1s of %2m to %3m'",
         "'Failed to get valid cookie for resync'"},
        {"no rule ranges", [](ScriptS& s) { s.mbRuleRanges = false; }, 2,
         "'Request did not contain any rule ids, performing %1s of %2m to %3m'", "'Unknown resync type'"},
        {"a first-round list one short", [](ScriptS& s) { s.mbShortFileList = true; }, 3, nullptr,
         "'Lost synchronization processing file requests'"},
        {"a requested id earlier than the last", [](ScriptS& s) { s.mbRequestsReversed = true; }, 3,
         "'Failed to find requested file, performing %1s of %2m to %3m'", "'Failed to find requested file'"},
        {"a check value of count + 1", [](ScriptS& s) { s.mbBadCheck = true; }, 3,
         "'Error in requested data, performing %1s of %2m to %3m'", "'Invalid check value'"},
        {"a request length above the cap", [](ScriptS& s) { s.mbHugeRequest = true; }, 3,
         "'Error in requested data, performing %1s of %2m to %3m'", "'Invalid update request'"},
    };
    // The helper's log covers the whole life of the node, so the completion of the third session
    // is awaited as the third such line. Without the running count, an earlier session's line
    // would satisfy the wait.
    int sessions = 0;
    for (CaseS const& c : cases) {
        QStringList const before = traceFiles();
        ScriptS script;
        c.moScript(script);
        SeenS seen;
        session(script, seen);
        ++sessions;
        EXPECT_EQ(seen.muiStatus, c.muiStatus) << c.mpcName;
        EXPECT_TRUE(waitForTraceSince(before, QByteArray("ResyncAbort ") + c.mpcAbort)) << c.mpcName;
        if (c.mpcLog != nullptr)
            EXPECT_TRUE(tracesSince(before).contains(c.mpcLog)) << c.mpcName;
        EXPECT_FALSE(seen.mbEnd) << c.mpcName;
        // The distributor still hears the total and the completion.
        EXPECT_TRUE(waitForHelperLine(QStringLiteral("ResyncCompletePost"), sessions)) << c.mpcName;
        EXPECT_TRUE(waitForHelperLine(QStringLiteral("TotalSend"), sessions)) << c.mpcName;
    }
    // A session that ends before any data are sent still reports its total, as zero. The search
    // covers the whole log, so one such session is enough.
    EXPECT_TRUE(helperLog().contains(QStringLiteral("got TotalSend source@0001 Policy=0 Value=0\n")))
        << helperLog().toStdString();
}

TEST_F(ResyncEmitterRequestTest, FilesThatChangeAfterTheScan)
{
    // Far more than what passes through the channel at once, so the sender is still reading the
    // file when its first data record reaches the receiver. With a small file it would be done
    // before the shrink.
    QByteArray const large = pattern(48 * 1048576 + 100, 11);
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/shrinks"), large));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/small"), pattern(3000, 12)));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/replaced"), "old\n"));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/ranges"), pattern(20000, 13)));
    writeJournal();
    startNode();

    ScriptS script;
    // Shrunk while the sender reads it: the first data record is there, the
    // rest of the file is not.
    script.moOnStreamData = [this](QString const& name, quint64 length) {
        // The size check picks the large record, after which 1000 bytes of the file are left. The
        // sender has promised the full length by then and has to fill it up.
        if (name == QStringLiteral("shrinks") && length > 1048576)
            QFile::resize(msTree + QStringLiteral("/shrinks"), 1000);
    };
    script.moBeforeFileData = [this] {
        // Shortened in place, so it remains the same file and can be sent at its new size. The
        // rename below instead puts another file under the old name, which the sender must not
        // take for the one it described.
        QFile::resize(msTree + QStringLiteral("/small"), 100);
        QString const other = msTree + QStringLiteral("/replacement");
        writeFile(other, "new\n");
        ::rename(QFile::encodeName(other).constData(), QFile::encodeName(msTree + QStringLiteral("/replaced")).constData());
    };
    // A range after the one before it in the stream, and one before it: the
    // stream cannot go back, so the second goes as zeros and the entry is
    // in flux.
    script.moFileRequest = [](DirEntry const& entry, UpdateRequest& request) {
        if (entry.msPath != QStringLiteral("ranges"))
            return;
        // The first extent makes the sender read up to 10100, which puts the second one behind it.
        // Both are still answered with 100 bytes, so the receiver's count stays right.
        request.add(QStringLiteral("Data"), UpdateRequest::Extent{10000, 100});
        request.add(QStringLiteral("Data"), UpdateRequest::Extent{0, 100});
    };
    SeenS seen;
    session(script, seen);
    EXPECT_TRUE(seen.msAbort.isEmpty()) << seen.msAbort.toStdString();
    EXPECT_EQ(seen.muiStatus, 0u);

    // Shrunk: the announced bytes still come, and the entry is in flux.
    EXPECT_TRUE(seen.mtInFlux.value(QStringLiteral("shrinks")));
    EXPECT_EQ(seen.mtData.value(QStringLiteral("shrinks")).size(), large.size());
    // Just the bytes that were left in the file can be relied on after the shrink, hence the first
    // 1000 and not the whole.
    EXPECT_TRUE(seen.mtData.value(QStringLiteral("shrinks")).left(1000) == large.left(1000));
    // Shrunk before it was opened: sent as it now is.
    EXPECT_FALSE(seen.mtInFlux.value(QStringLiteral("small")));
    EXPECT_TRUE(seen.mtData.value(QStringLiteral("small")) == pattern(3000, 12).left(100));
    // Replaced: another file now, so unavailable.
    EXPECT_TRUE(seen.mtUnavailable.value(QStringLiteral("replaced")));
    EXPECT_FALSE(seen.mtInFlux.value(QStringLiteral("replaced")));
    // The range the stream had passed: zeros, in flux.
    QByteArray const content = pattern(20000, 13);
    QByteArray const got = seen.mtData.value(QStringLiteral("ranges"));
    // left and mid quietly return less when the array is too short, so the length is made sure of
    // first.
    ASSERT_GE(got.size(), 10100);
    EXPECT_TRUE(got.mid(10000, 100) == content.mid(10000, 100));
    EXPECT_TRUE(got.left(100) == QByteArray(100, '\0'));
    EXPECT_TRUE(seen.mtInFlux.value(QStringLiteral("ranges")));
}

// Two destinations of one source resynchronise at once: their receivers
// start two senders there, each under the name its receiver gives, and both
// attach and run (with one fixed name, the second was refused).
TEST_F(ResyncEmitterTest, TwoSendersOfOneSourceRunAtOnceUnderTheNamesTheirReceiversGive)
{
    writeJournal();
    startNode();
    attached([&] {
        // Each sender's first post may come while the other is being started.
        QStringList posted;
        Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([&posted](Quarn::Msg const& msg) {
            posted.append(msg.source().name());
            return Quarn::eMsgResultHandled;
        }));
        Quarn::Msg::addHandler(QStringLiteral("ResyncPrivateActiveRuleSetPost"), handler);
        QString const program = QStringLiteral("resyncemitter");
        // The fourth argument is the name the new process attaches under. The program is the same
        // for both, so that name is what lets the hub tell them apart. No request follows; being
        // started, attaching and posting is what counts here.
        Quarn::ProcessCreate const one(Quarn::MachineName(hub().machine()), program, program,
                                       QStringLiteral("resyncemitter-nodea-0000000002"));
        Quarn::ProcessCreate const two(Quarn::MachineName(hub().machine()), program, program,
                                       QStringLiteral("resyncemitter-nodea-0000000003"));
        EXPECT_TRUE(static_cast<bool>(one)) << one.error();
        EXPECT_TRUE(static_cast<bool>(two)) << two.error();
        EXPECT_EQ(one.address().name(), QStringLiteral("resyncemitter-nodea-0000000002"));
        EXPECT_EQ(two.address().name(), QStringLiteral("resyncemitter-nodea-0000000003"));
        QDeadlineTimer const deadline(WAIT_MS);
        while (posted.size() < 2 && !deadline.hasExpired())
            Quarn::Msg::wait(1);
        // The two processes start independently, so their posts can come in either order.
        posted.sort();
        EXPECT_EQ(posted, (QStringList{QStringLiteral("resyncemitter-nodea-0000000002"),
                                       QStringLiteral("resyncemitter-nodea-0000000003")}));
        // The handler writes into posted, which ends with this lambda, so it is taken out first.
        Quarn::Msg::removeHandler(QStringLiteral("ResyncPrivateActiveRuleSetPost"), handler);
    });
}

TEST_F(ResyncEmitterTest, StartedByHandItRefusesToRun)
{
    startNode();
    QStringList const before = traceFiles();
    QProcess process;
    // With the node's environment the process attaches to this hub and traces into this node's
    // folder, where the wait below looks. What it lacks is a parent that asked for it.
    process.setProcessEnvironment(mpoNode->environment());
    process.start(QStringLiteral(QUARN_RESYNCEMITTER), QStringList());
    ASSERT_TRUE(process.waitForFinished(WAIT_MS));
    // The program returns 1 after its body has run, whatever happened in it, so the code alone
    // says little; the trace line shows that it refused.
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(waitForTraceSince(before, "This program cannot run standalone"));
}

TEST_F(ResyncEmitterWindowTest, TheWindowNamesThePathsInFlux)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    std::string const tree = msTree.toStdString();
    // Records before the start mark and of another rule name nothing; the
    // driver goes on in a second file that appears a moment after it is
    // named.
    QFile::remove(msJournal);
    // The session asks for rule 1, so from this file only sequence 42 should be reported: 30 comes
    // before the start mark at 41, and 43 belongs to rule 2. The message at 44 sends the reader on
    // to a file that does not exist yet.
    TestJournal::append(msJournal.toStdString(), journalHeader() + journalWrite(30, tree + "/before", {1}) +
                                                     journalMessage(10, COOKIE.toStdString(), 41) +
                                                     journalWrite(42, tree + "/first", {1}) +
                                                     journalWrite(43, tree + "/other-rule", {2}) +
                                                     journalMessage(5, "capture2", 44));
    QString const second = moDir.filePath(QStringLiteral("journal/capture2.log"));
    startNode();

    // On a thread of its own because session() blocks while the sender waits for the second file.
    // The thread starts counting once the snapshot has been asked for, so the sender meets the
    // missing file first.
    std::thread late([&] {
        waitForHelperLine(QStringLiteral("ResyncSnapshotBeginRequest"));
        QThread::msleep(400);
        TestJournal::append(second.toStdString() + ".tmp", journalHeader() + journalWrite(45, tree + "/second", {1}) +
                                                               journalMessage(11, COOKIE.toStdString(), 57));
        // Written under another name and then renamed, so the file appears complete. Appending in
        // place could let the sender read half a record.
        QFile::rename(second + QStringLiteral(".tmp"), second);
    });
    QStringList const before = traceFiles();
    SeenS seen;
    session(ScriptS(), seen);
    // Joined before the checks: an ASSERT_ that returned past a running std::thread would end the
    // whole program.
    late.join();
    EXPECT_EQ(seen.muiStatus, 0u) << tracesSince(before).right(2000).constData();
    QStringList paths = seen.mtInFluxPaths;
    paths.sort();
    EXPECT_EQ(paths, (QStringList{msTree + QStringLiteral("/first"), msTree + QStringLiteral("/second")}));
    ASSERT_GE(seen.mtTypes.size(), 4);
    // The marker, one record for each of the two paths and the end. They come before the segment
    // that otherwise opens the stream.
    EXPECT_EQ(seen.mtTypes.mid(0, 4), (QList<unsigned>{87, 3, 3, 91}));
    EXPECT_EQ(seen.moEnd.muiStartSequence, 41u);
    EXPECT_EQ(seen.moEnd.muiEndSequence, 57u);
    EXPECT_TRUE(waitForHelperLine(QStringLiteral("ResyncSnapshotEndFoundPost")));

    // A record of a newer rule set inside the window ends the session.
    QFile::remove(msJournal);
    // The record at 42 carries rule set 2 while the session runs under 1. The journal names no
    // further file here, so the capture2 file left from the first session plays no part.
    TestJournal::append(msJournal.toStdString(), journalHeader() + journalMessage(10, COOKIE.toStdString(), 41) +
                                                     journalWrite(42, tree + "/first", {1}, 2) +
                                                     journalMessage(11, COOKIE.toStdString(), 57));
    QStringList const again = traceFiles();
    SeenS newer;
    session(ScriptS(), newer);
    EXPECT_EQ(newer.muiStatus, 2u);
    EXPECT_TRUE(waitForTraceSince(
        again, "'Rules redistributed while creating snapshot, performing %1s of %2m to %3m'"));
    EXPECT_TRUE(tracesSince(again).contains("ResyncAbort 'Failed to validate log'"));
}

TEST_F(ResyncEmitterWindowTest, OnlyTheParentAndTheDistributorAreHeard)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    writeJournal();
    startNode();
    ScriptS script;
    // Another context of the machine speaks first: a request of its own and
    // a pause.
    script.moBeforeRequest = [this](Quarn::MsgAddress const& emitter) {
        // The calling thread is already inside the receiver's context, so the second one runs on a
        // thread of its own, under another name. Its request has a type the sender refuses; had it
        // been heard, the session would have ended with status 2 instead of 0.
        std::thread other([&] {
            Quarn::Context::run(
                [&] {
                    Quarn::XmlList request;
                    request.set(QStringLiteral("Version"), 14u, Quarn::XmlList::eSetModify);
                    request.set(QStringLiteral("Type"), QStringLiteral("Initial"), Quarn::XmlList::eSetModify);
                    Quarn::Msg(emitter, QStringLiteral("ResyncPrivateRequest"), request).send(true);
                    Quarn::XmlList pause;
                    pause.clear();
                    Quarn::Msg(emitter, QStringLiteral("ResyncBandwidthPost"), pause).send(true);
                    Quarn::Msg(emitter, QStringLiteral("MonitorStatRequest"), pause).send(true);
                },
                Quarn::Context::eContextAttached,
                Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce, QStringLiteral("Intruder"));
        });
        other.join();
        // Makes sure that the stranger's messages have been dealt with before the real request
        // goes out. Otherwise the session might be over before they arrive, and the test would
        // prove nothing.
        EXPECT_TRUE(waitForTrace("Ignored 'ResyncBandwidthPost'"));
    };
    QStringList const before = traceFiles();
    SeenS seen;
    session(script, seen);
    EXPECT_EQ(seen.muiStatus, 0u) << tracesSince(before).right(2000).constData();
    EXPECT_TRUE(seen.mbEnd);
    QByteArray const traces = tracesSince(before);
    EXPECT_TRUE(traces.contains("Ignored 'ResyncPrivateRequest'"));
    EXPECT_TRUE(traces.contains("Ignored 'MonitorStatRequest'"));
    EXPECT_FALSE(traces.contains("paused"));
}

TEST_F(ResyncEmitterWindowTest, PartialAndValidateSessions)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/sub/b.txt"), "beta\n"));
    std::string const tree = msTree.toStdString();
    // Two renames inside the window, of files it has not seen open. The first lies below the
    // partial path used next and has to be warned about; the second lies outside it.
    writeJournal(journalRename(42, 3, tree + "/sub/moved") + journalRename(43, 4, tree + "/outside"));
    startNode();

    // A partial path with a rename under it and one outside.
    ScriptS partial;
    partial.msType = QStringLiteral("Partial");
    partial.mtPartialPaths = {msTree + QStringLiteral("/sub")};
    QStringList before = traceFiles();
    SeenS seen;
    session(partial, seen);
    EXPECT_EQ(seen.muiStatus, 0u) << tracesSince(before).right(2000).constData();
    EXPECT_TRUE(seen.mtTypes.contains(ResyncRecord::ePartialPath));
    QByteArray traces = tracesSince(before);
    EXPECT_TRUE(traces.contains("'%1p Filesystem was in flux during snapshot, performing %2s of %3m to %4m'"));
    EXPECT_TRUE(traces.contains(("Renamed under the partial paths '" + msTree + "/sub/moved'").toUtf8()))
        << traces.right(3000).constData();

    // Upgraded to a full one: no partial paths and no warning.
    ScriptS upgraded = partial;
    upgraded.mbFullPost = true;
    before = traceFiles();
    SeenS full;
    session(upgraded, full);
    EXPECT_EQ(full.muiStatus, 0u);
    EXPECT_FALSE(full.mtTypes.contains(ResyncRecord::ePartialPath));
    traces = tracesSince(before);
    EXPECT_TRUE(traces.contains("'Upgraded to a full resynchronization, performing %1s of %2m to %3m'"));
    EXPECT_FALSE(traces.contains("Filesystem was in flux"));

    // A validation has no requested-data phases.
    ScriptS validate;
    validate.msType = QStringLiteral("Validate");
    before = traceFiles();
    SeenS checked;
    session(validate, checked);
    EXPECT_EQ(checked.muiStatus, 0u);
    EXPECT_TRUE(checked.mbEnd);
    // A validating session has to leave out both segments of requested data. The receiver skips
    // them as well, so a sender that sent one would already fail the expected order in session().
    EXPECT_FALSE(checked.mtTypes.contains(ResyncRecord::eRequestedDirectories));
    EXPECT_FALSE(checked.mtTypes.contains(ResyncRecord::eRequestedFiles));
    EXPECT_FALSE(tracesSince(before).contains("Transfer of"));
}

TEST_F(ResyncEmitterWindowTest, TheDistributorPausesAndThrottles)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), pattern(200000, 21)));
    writeJournal();
    // Set before startNode so that the helper inherits it; it makes the helper send its bandwidth
    // messages to the sender.
    qputenv("DISTRIBUTOR_HELPER_BANDWIDTH", "50000000");
    startNode();
    QStringList const before = traceFiles();
    SeenS seen;
    session(ScriptS(), seen);
    EXPECT_EQ(seen.muiStatus, 0u);
    EXPECT_TRUE(seen.mtData.value(QStringLiteral("a.txt")) == pattern(200000, 21));
    QByteArray const traces = tracesSince(before);
    // Exactly one pause and one resume: a second of either would mean that a repeated message was
    // logged as a change. The content check above shows that nothing was lost in between.
    EXPECT_EQ(traces.count("'%1s of %2m to %3m, paused'"), 1) << traces.right(3000).constData();
    EXPECT_EQ(traces.count("'%1s of %2m to %3m, resumed'"), 1);
}

TEST_F(ResyncEmitterWindowTest, TheDistributorAbortsTheSession)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    writeJournal();
    qputenv("DISTRIBUTOR_HELPER_ABORT", "1");
    startNode();
    QStringList const before = traceFiles();
    SeenS seen;
    session(ScriptS(), seen);
    // An abort has a status of its own, apart from the 2 and 3 of failures, and is not logged as
    // an error. The distributor is still told that the session is complete.
    EXPECT_EQ(seen.muiStatus, 4u);
    EXPECT_FALSE(seen.mbEnd);
    EXPECT_TRUE(waitForTraceSince(before, "'Aborted %1s of %2m to %3m'"));
    QByteArray const traces = tracesSince(before);
    EXPECT_TRUE(traces.contains("'Abort requested, performing %1s of %2m to %3m'"));
    EXPECT_FALSE(traces.contains("'Error performing %1s of %2m to %3m'"));
    EXPECT_TRUE(waitForHelperLine(QStringLiteral("ResyncCompletePost")));
}

// The receiver of the kill test, run as a process of its own: it has the
// hub start the sender, says so, and waits to be killed.
TEST(ResyncEmitterChild, ReceiverThatIsKilled)
{
    // The variable is both the switch and the value: it holds the machine on which to start the
    // sender. In a normal run it is not set and the test is skipped.
    if (qEnvironmentVariableIsEmpty("RESYNCEMITTER_CHILD_RECEIVER"))
        GTEST_SKIP() << "run by the kill test only";
    Quarn::MsgHandlerAttached::setHubPort(qEnvironmentVariableIntValue("QUARN_HUB_PORT"));
    Quarn::FixedPath::reset();
    Quarn::FixedPath::initialize();
    Quarn::Context::run(
        [] {
            Quarn::ProcessCreate const create(
                Quarn::MachineName(QString::fromLocal8Bit(qgetenv("RESYNCEMITTER_CHILD_RECEIVER"))),
                QStringLiteral("resyncemitter"));
            if (!create)
                return;
            // Waits until the sender has attached and announced itself. If the parent killed this
            // process earlier, there might be no sender to observe.
            if (!Quarn::Msg::wait(QStringLiteral("ResyncPrivateActiveRuleSetPost"), create.address(), 60).isValid())
                return;
            std::fputs("created\n", stdout);
            // The output is a pipe and therefore buffered in full; without the flush the parent
            // would not see the line until this process ended.
            std::fflush(stdout);
            // Stays in the wait, with the context attached, until it is killed. It sends no
            // request, so the sender is held at its first wait.
            for (;;)
                Quarn::Msg::wait(60);
        },
        Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
        QStringLiteral("Receiver"));
}

TEST_F(ResyncEmitterTest, AReceiverKilledEndsTheSession)
{
    writeJournal();
    startNode();
    QStringList const before = traceFiles();
    QProcessEnvironment environment = mpoNode->environment();
    environment.insert(QStringLiteral("RESYNCEMITTER_CHILD_RECEIVER"), mpoNode->machine());
    QProcess receiver;
    receiver.setProcessEnvironment(environment);
    // The test starts its own program again with a filter for the one child test. Without a
    // QCoreApplication there is no file path; the link in /proc then leads to the same program,
    // because the new process is still a copy of this one when it resolves it.
    receiver.start(QCoreApplication::applicationFilePath().isEmpty() ? QStringLiteral("/proc/self/exe")
                                                                     : QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=ResyncEmitterChild.ReceiverThatIsKilled")});
    ASSERT_TRUE(receiver.waitForStarted(WAIT_MS));
    QDeadlineTimer const deadline(WAIT_MS);
    QByteArray out;
    // Output may come in pieces, so it is collected until the line is complete. The loop also ends
    // when the child exits early, which the check below then reports with what it printed.
    while (!out.contains("created\n") && !deadline.hasExpired() && receiver.state() == QProcess::Running) {
        receiver.waitForReadyRead(500);
        out += receiver.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("created\n")) << out.constData();
    ::kill(static_cast<pid_t>(receiver.processId()), SIGKILL);
    // Collects the killed process. SIGKILL leaves it no chance to say goodbye, so what the sender
    // learns comes from the hub noticing the exit.
    receiver.waitForFinished(WAIT_MS);
    // The receiver's exit stops the sender's wait for the request (the
    // receiver is a peer that shuts the sender down on its exit).
    EXPECT_TRUE(waitForTraceSince(before, "ResyncAbort 'Failed to get synchronization request'"));
    EXPECT_TRUE(waitForHelperLine(QStringLiteral("ResyncCompletePost"))) << helperLog().toStdString();
    EXPECT_TRUE(waitForHelperLine(QStringLiteral("TotalSend")));
}

TEST_F(ResyncEmitterWindowTest, TheStatisticsFeedReachesTheNodeStatistics)
{
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/a.txt"), "alpha\n"));
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/sub/b.txt"), pattern(5000, 3)));
    writeJournal();
    // The id of the monitor, which the sender has to put at the front of each feed: the texts
    // expected below begin with 7 and the machine, in the form checked in the feed test.
    qputenv("DISTRIBUTOR_HELPER_MONITOR", "7");
    startNode();
    SeenS seen;
    session(ScriptS(), seen);
    EXPECT_EQ(seen.muiStatus, 0u);
    QString const path = mpoNode->home() + QStringLiteral("/nodemetrics_helper.log");
    QDeadlineTimer const deadline(WAIT_MS);
    // Waits for the screen of a finished session, the last of those checked. The helper is another
    // process and writes its log in its own time.
    while (!readFile(path).contains("SCRN:RS9.ui|") && !deadline.hasExpired())
        QThread::msleep(20);
    QString const log = QString::fromUtf8(readFile(path));
    // Every feed goes to the node statistics, the last one with the end
    // screen; each pair ends with "|".
    EXPECT_TRUE(log.contains(QStringLiteral("got StatFeed source@0001 StatFeedValue=7%source%SCRN:RS9.ui|\n")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("StatFeedValue=7%source%SCRN:RS8.ui|\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("StatFeedValue=7%source%SCRN:RS5.ui|CURFLS:")));
}

#if defined(QUARN_VOLSNAPSHOT)

// The tree is a btrfs subvolume on a loop device: the sender reads the
// snapshot it took, so that what changes in the live tree once the snapshot
// is taken reaches neither the descriptions nor the data.
TEST_F(ResyncEmitterWindowTest, OnABtrfsVolumeWritesDuringTheScanDoNotReachTheData)
{
    // A local of the test, so it is destroyed before TearDown runs. The node has to be stopped by
    // hand at the end, or its processes could still hold files on the file system when it is taken
    // down.
    shadowcopytest::LoopFileSystem fileSystem(moDir.filePath(QStringLiteral("btrfs")));
    QString why;
    if (!fileSystem.makeBtrfs(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    msTree = fileSystem.mountPoint() + QStringLiteral("/data");
    // btrfs takes snapshots of subvolumes, so the tree has to be one and not a plain folder.
    // msTree is changed before startNode, which writes it into the rule and volume files.
    ASSERT_EQ(shadowcopytest::run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), msTree}),
              0);
    QMap<QString, QByteArray> const files = {{QStringLiteral("kept"), pattern(300000, 1)},
                                             {QStringLiteral("changed"), pattern(200000, 2)},
                                             {QStringLiteral("grown"), pattern(5000, 3)},
                                             {QStringLiteral("removed"), QByteArray("removed during the scan\n")}};
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ASSERT_TRUE(writeFile(msTree + QLatin1Char('/') + it.key(), it.value()));
    // The snapshot helpers the sender runs come from the node's bin folder.
    QString const bin = mpoNode->home() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_VOLSNAPSHOT), bin + QStringLiteral("/volsnapshot")));
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_SHADOWWRITERS), bin + QStringLiteral("/shadowwriters")));
    writeJournal();
    startNode(QStringLiteral("btrfs"));

    ScriptS script;
    // One change of each kind: new content at the same size, growth, an added file and a removed
    // one. The session has to describe and send the four original files as if none of this had
    // happened.
    script.moAtSnapshot = [&] {
        ASSERT_TRUE(writeFile(msTree + QStringLiteral("/changed"), pattern(200000, 4)));
        ASSERT_TRUE(writeFile(msTree + QStringLiteral("/grown"), pattern(9000, 5)));
        ASSERT_TRUE(writeFile(msTree + QStringLiteral("/added"), "added during the scan\n"));
        ASSERT_TRUE(QFile::remove(msTree + QStringLiteral("/removed")));
    };
    SeenS seen;
    session(script, seen);
    EXPECT_TRUE(seen.msAbort.isEmpty()) << seen.msAbort.toStdString();
    EXPECT_EQ(seen.muiStatus, 0u) << emitterTraces().right(3000).constData();

    QStringList described;
    for (DirEntry const& reply : seen.mtFileReplies)
        if (reply.muiType == ResyncRecord::eFile)
            described << reply.msPath.section(QLatin1Char('/'), -1);
    described.sort();
    // The map's keys come sorted, and so is the other list. Equality means that "removed" is still
    // described and "added" is not.
    EXPECT_EQ(described, QStringList(files.keys())) << described.join(QLatin1Char(' ')).toStdString();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        ASSERT_TRUE(seen.mtData.contains(it.key())) << it.key().toStdString();
        EXPECT_TRUE(seen.mtData[it.key()] == it.value()) << it.key().toStdString();
        EXPECT_FALSE(seen.mtInFlux.value(it.key())) << it.key().toStdString();
    }
    // The live tree did change, and the snapshot goes once the session is
    // over.
    EXPECT_EQ(readFile(msTree + QStringLiteral("/changed")), pattern(200000, 4));
    // The snapshot's folder is removed by other processes after the status has been sent, so its
    // disappearance is waited for.
    QDir const sets(mpoNode->home() + QStringLiteral("/runtime/snapshots"));
    QDeadlineTimer const deadline(WAIT_MS);
    while (!sets.entryList({QStringLiteral("set-*")}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty() &&
           !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(sets.entryList({QStringLiteral("set-*")}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        << emitterTraces().right(3000).constData();
    // Done here and not in TearDown, so that nothing of the node uses the file system when the
    // local above is destroyed. TearDown then finds no node and skips it.
    mpoNode->stop();
    mpoNode.reset();
}

#endif

#if defined(QUARN_DISTRIBUTOR_PROGRAM) && defined(QUARN_CAPTUREFILTER_PROGRAM)

namespace {

// Differs from the script's default of 1, so the test has to set muiRuleSet for the check of the
// sender's first post.
unsigned const DISTRIBUTOR_RULE_SET = 7;
// One mebibyte, the size limit given to the driver for a journal file. The test writes twice as
// much at its end to make the driver move on.
qsizetype const JOURNAL_SIZE = 1 << 20;

// Creates, writes and closes anywhere are journaled under rules 1 to 3 of the
// active rule set, for the driver and for the sender's scan alike.
QByteArray const JOURNALED_RULES = [] {
    // Builds the header "$7" and then three rules numbered from 1: create, write and close. Rule 3
    // being the last is why the test asks for the range up to 3.
    QByteArray text = "$" + QByteArray::number(DISTRIBUTOR_RULE_SET) + "\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + QByteArray::number(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();

// The node of the real distributor behind the real capture daemon, whose
// tree (a FUSE mount over itself) is the one volume, with no snapshot; the
// hub also starts resyncemitter for the scripted receiver.
class ResyncEmitterDistributorTest : public ResyncEmitterTest {
protected:
    void SetUp() override
    {
        // A skip here leaves SetUp and the test body does not run, but TearDown still does, so it
        // has to cope with a daemon and a keeper thread that were never made.
        if (!captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(DISTRIBUTOR_RULE_SET, QStringLiteral("Documents"),
                                                                     1, 1, JOURNALED_RULES));
        moNode.setActiveRules(DISTRIBUTOR_RULE_SET);
        moNode.beOwnMaster();
        // The test later searches the distributor's trace for the messages it received, which
        // needs this level of detail.
        moNode.node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                    Quarn::XmlList::eSetModify);
        moNode.node().addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER), 0);
        // Small journal files, so that the driver moves on to new ones
        // during the session and after it.
        Quarn::XmlList config = HubNode::emptyList();
        config.set(QStringLiteral("MaxFilterLogSize"), static_cast<unsigned long long>(JOURNAL_SIZE),
                   Quarn::XmlList::eSetModify);
        ASSERT_TRUE(DistributorTestNode::writeFile(Quarn::FixedPath::config() + QStringLiteral("/distributor.cfg"),
                                                   config.toBinary()));
        ASSERT_TRUE(moNode.start());
        ASSERT_TRUE(moNode.startRepository());
        // The daemon shares the node's home, registry and volume table.
        mpoDaemon.reset(new CaptureDaemon(QFileInfo(moNode.home()).path().toStdString()));
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        ASSERT_TRUE(writeFile(moNode.home() + QStringLiteral("/filter/rules"), JOURNALED_RULES));
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        msTree = QString::fromStdString(mpoDaemon->tree());
        ASSERT_TRUE(moNode.startDistributor());
        ASSERT_TRUE(moNode.waitDistributorReady());
    }

    void TearDown() override
    {
        // The keeper goes first, since it reads the node's folders. The node is stopped before the
        // daemon, so that its processes are gone when the mounted tree is taken away.
        stopKeeping();
        moNode.stop();
        if (mpoDaemon)
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    HubNode& hub() override { return moNode.node(); }

    // The session on a thread of its own: this thread keeps the node's
    // test console.
    void sessionApart(ScriptS const& script, SeenS& seen)
    {
        // Joined right away, so the two threads do not touch seen at the same time and it is
        // complete on return. It exists to give the session's context a thread other than the one
        // with the console.
        std::thread thread([&] { session(script, seen); });
        thread.join();
    }

    // Keeps every journal file the driver makes, through a second link to
    // it, until the test ends: the distributor removes them once consumed.
    void keepJournals()
    {
        // Under the same home as the journals, because a hard link cannot cross file systems.
        QString const kept = moNode.home() + QStringLiteral("/kept");
        ASSERT_TRUE(QDir().mkpath(kept));
        // A second link shares the file's content, so a journal linked while it is still being
        // written keeps growing in the kept folder too, and it survives the removal of the first
        // name. Looking every two milliseconds keeps the time short in which a file could come and
        // go unseen.
        moKeeper = std::thread([this, kept] {
            QString const logs = moNode.home() + QStringLiteral("/filter/log");
            while (!mbStopKeeping) {
                for (QString const& name : QDir(logs).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files))
                    if (!QFile::exists(kept + QLatin1Char('/') + name))
                        ::link(QFile::encodeName(logs + QLatin1Char('/') + name).constData(),
                               QFile::encodeName(kept + QLatin1Char('/') + name).constData());
                QThread::msleep(2);
            }
        });
    }

    void stopKeeping()
    {
        // May be called when the thread was never started or has already been joined; joinable
        // covers both. The flag is set before the join, which would otherwise wait without end.
        mbStopKeeping = true;
        if (moKeeper.joinable())
            moKeeper.join();
    }

    // The records of the driver's journal files, kept ones included.
    std::vector<JournalRecord> journalRecords() const
    {
        // Reads the kept links and not the driver's own folder, where files may already be gone.
        // Files are taken in the order of their names.
        std::vector<JournalRecord> all;
        std::string const directory = moNode.home().toStdString() + "/kept";
        for (QString const& file : QDir(QString::fromStdString(directory))
                                       .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            for (JournalRecord const& record : readJournal(directory + "/" + file.toStdString()).mtRecords)
                all.push_back(record);
        }
        return all;
    }

    DistributorTestNode moNode;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::thread moKeeper;
    // Written by the test's thread and read by the keeper's, hence atomic.
    std::atomic<bool> mbStopKeeping{false};
};

} // namespace

TEST_F(ResyncEmitterDistributorTest, AFullSessionWithTheRealDistributorOverAProtectedTree)
{
    QMap<QString, QByteArray> const files = {
        {QStringLiteral("a.txt"), "alpha\n"},
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("sub/c131071"), pattern(131071, 1)},
        {QStringLiteral("sub/c131072"), pattern(131072, 2)},
        {QStringLiteral("sub/deeper/c4194303"), pattern(4194303, 3)},
        {QStringLiteral("sub/deeper/c4194304"), pattern(4194304, 4)},
    };
    // Started before the first file is written, so that the journals are caught from the beginning
    // and the session's marks can be found in them later.
    keepJournals();
    ASSERT_TRUE(QDir().mkpath(msTree + QStringLiteral("/sub/deeper")));
    ASSERT_TRUE(QDir().mkpath(msTree + QStringLiteral("/emptydir")));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ASSERT_TRUE(writeFile(msTree + QLatin1Char('/') + it.key(), it.value()));
    // A link to a file, a dangling one and a second name of a file: listed,
    // not read as data of their own.
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(msTree + QStringLiteral("/tofile")).constData()), 0);
    // A target that does not exist: the sender has to list the link itself and must not fail on
    // following it.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(msTree + QStringLiteral("/dangling")).constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(msTree + QStringLiteral("/sub/c131071")).constData(),
                     QFile::encodeName(msTree + QStringLiteral("/hard")).constData()),
              0);

    ScriptS script;
    script.muiRuleSet = DISTRIBUTOR_RULE_SET;
    script.muiLastRule = 3;
    SeenS seen;
    sessionApart(script, seen);
    EXPECT_TRUE(seen.msAbort.isEmpty()) << seen.msAbort.toStdString();
    EXPECT_EQ(seen.muiStatus, 0u);

    for (int i = 0; i < seen.mtNumbers.size(); ++i)
        ASSERT_EQ(seen.mtNumbers[i], static_cast<quint64>(i + 1));
    QList<unsigned> markers;
    for (unsigned type : seen.mtTypes)
        if (type >= 80 && type != 91)
            markers << type;
    EXPECT_EQ(markers, (QList<unsigned>{80, 88, 81, 82, 83, 89, 84, 85, 86, 92}));

    // Digests of the replies are those of the files, whole and by chunk.
    int described = 0;
    int links = 0;
    for (DirEntry const& reply : seen.mtFileReplies) {
        if (reply.muiType != ResyncRecord::eFile)
            continue;
        ++described;
        QString key;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (it.key().section(QLatin1Char('/'), -1) == reply.msPath.section(QLatin1Char('/'), -1))
                key = it.key();
        QString const name = reply.msPath.section(QLatin1Char('/'), -1);
        // Links are counted but not compared. A second name of a file may come with that file's
        // data or without, and the test leaves that open.
        if (name == QStringLiteral("tofile") || name == QStringLiteral("dangling") || name == QStringLiteral("hard")) {
            ++links;
            continue;
        }
        ASSERT_FALSE(key.isEmpty()) << reply.msPath.toStdString();
        QByteArray const& content = files[key];
        for (StreamDetails const& stream : reply.mtStreams) {
            if (stream.msName != QStringLiteral("Data"))
                continue;
            EXPECT_EQ(stream.moChecksum.moWhole.moDigest.left(20), sha1(content)) << key.toStdString();
            for (Checksum const& sum : stream.moChecksum.mtChunks)
                ASSERT_EQ(sum.moDigest.left(20), sha1(content.mid(static_cast<qsizetype>(sum.muiOffset),
                                                                  static_cast<qsizetype>(sum.muiLength))))
                    << key.toStdString() << " at " << sum.muiOffset;
        }
    }
    // Every described entry is either one of the written files or one of the links, so an unknown
    // or missing one upsets the sum.
    EXPECT_EQ(described, files.size() + links);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QString const name = it.key().section(QLatin1Char('/'), -1);
        ASSERT_TRUE(seen.mtData.contains(name)) << name.toStdString();
        EXPECT_TRUE(seen.mtData[name] == it.value()) << name.toStdString();
    }
    QStringList summarized;
    for (DirEntry const& entry : seen.mtFileSummaries)
        summarized << entry.msPath.section(QLatin1Char('/'), -1);
    for (QString const& name : {QStringLiteral("tofile"), QStringLiteral("dangling")})
        EXPECT_TRUE(summarized.contains(name)) << name.toStdString();
    // The directory hash names every directory, the empty one too.
    QStringList directories;
    // cleanPath drops a closing slash; without that the last section of "/tree/sub/" would be
    // empty.
    for (QString const& path : seen.mtDirectoryHash.values())
        directories << QDir::cleanPath(path).section(QLatin1Char('/'), -1);
    for (QString const& name : {QStringLiteral("sub"), QStringLiteral("deeper"), QStringLiteral("emptydir")})
        EXPECT_TRUE(directories.contains(name)) << name.toStdString();

    // The end record's bounds are the marks the driver wrote into its
    // journal for this session's cookie.
    ASSERT_TRUE(seen.mbEnd);
    // Both stay 0 when no mark is found, which the checks below turn into a failure. The cookie is
    // compared as well as the code, so other messages of the driver are passed over.
    std::uint64_t start = 0;
    std::uint64_t finish = 0;
    for (JournalRecord const& record : journalRecords()) {
        if (record.muiType != ePacketLogMsg || record.msText != COOKIE.toStdString())
            continue;
        if (record.muiMessageType == 10)
            start = record.muiSequence;
        else if (record.muiMessageType == 11)
            finish = record.muiSequence;
    }
    EXPECT_NE(start, 0u);
    EXPECT_GT(finish, start);
    EXPECT_EQ(seen.moEnd.muiStartSequence, start);
    EXPECT_EQ(seen.moEnd.muiEndSequence, finish);

    // The distributor took the session's end from the process performing it
    // and closed its window.
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("The process performing the resync has completed")));
    // No name was asked for in session(), so the sender attached as "resyncemitter", and that is
    // how its messages are traced.
    QString const from = QStringLiteral("' from '1/0/") + moNode.machine() + QStringLiteral("/resyncemitter'");
    QStringList const total = moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("message 'TotalSend") + from);
    QStringList const complete =
        moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("message 'ResyncCompletePost") + from);
    // Exactly one of each: a repeated total or completion would be as wrong as a missing one. The
    // size is also checked before the first element is used below.
    ASSERT_EQ(total.size(), 1);
    ASSERT_EQ(complete.size(), 1);
    // The totals came first (the lines begin with their time).
    EXPECT_LE(total[0].left(12), complete[0].left(12));

    // The journal files of the window are let go once the driver has moved
    // on from them.
    QString const logs = moNode.home() + QStringLiteral("/filter/log");
    QStringList const journals = QDir(logs).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(journals.isEmpty());
    // Twice the journal's size limit and written through the protected tree, so the driver has to
    // leave the journals listed above. Until then the current one is in use and cannot be let go.
    ASSERT_TRUE(writeFile(msTree + QStringLiteral("/after"), pattern(2 * JOURNAL_SIZE, 9)));
    QDeadlineTimer const deadline(WAIT_MS);
    while (QFile::exists(logs + QLatin1Char('/') + journals.first()) && !deadline.hasExpired())
        QThread::msleep(20);
    if (QFile::exists(logs + QLatin1Char('/') + journals.first())) {
        // What the driver did with its journal files, for the failure report.
        std::string report;
        for (QString const& text : {QStringLiteral("log file"), QStringLiteral("Prune waiting")}) {
            QStringList const lines = moNode.traceLines(QStringLiteral("distributor-"), text);
            // At most the last twenty lines: with 50 lines the start is 30, and with fewer than 20
            // the negative difference is raised to 0.
            report += lines.mid(std::max<qsizetype>(0, lines.size() - 20)).join(QLatin1Char('\n')).toStdString() + "\n";
        }
        ADD_FAILURE() << journals.join(QLatin1Char(' ')).toStdString() << " now "
                      << QDir(logs).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString() << "\n"
                      << report;
    }
}

#endif
