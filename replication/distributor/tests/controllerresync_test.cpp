// The controller's side of a resynchronisation, with the controller built
// but not run on a real hub: the snapshot window a test resync sender opens
// (no driver connection, so the controller makes its own start and end
// records), the queue of further senders, aborts, exits and the bandwidth
// the sender follows; the store listing over stand-in dispatchers, the
// validate and resync requests at a store's address and the fan-out of
// resync-required notices; the resync-required state of node statistics and
// its purge by a new rule set; who may send what.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/logcollector.h"
#include "replication/distributor/tests/controllerprobe.h"

#include "replication/common/logentry.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"
#include "replication/common/resyncrequiredbody.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace ControllerTesting;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

// What these tests reach of the controller beyond the routing probe.
struct SwitchingProbe {
    // SetUp takes the driver's connection away from each controller it builds, and startDaemon()
    // later puts a real collector in its place. The cases over the capture daemon therefore differ
    // from the others in this one pointer, and in where the snapshot's markers are written.
    static void noDriver(Controller& c) { c.mpSyncCollector = nullptr; }
    static void started(Controller& c) { c.mbStarted = true; }
    // Handed out by reference so that a test can assign it. startJournalReading() stores the
    // folder with a trailing slash, and the journaled window's reply is expected to carry that
    // same slash in its Location.
    static QString& logDirectory(Controller& c) { return c.msLogDirectory; }
    // By reference as well: the held-begin case sets it to 1, so that the first entry in a journal
    // file already exceeds the limit and makes the controller ask for a new file.
    static std::uint64_t& maxFilterLogSize(Controller& c) { return c.mulMaxFilterLogSize; }
    static bool switchPending(Controller const& c) { return c.mbLogFileSwitchPending; }
    static void processStartupMessages(Controller& c) { c.processStartupMessages(); }
    static void registerHandlers(Controller& c) { c.registerSwitchingHandlers(); }
    static Quarn::MsgResult newRules(Controller& c, Msg const& m) { return c.handleNewRules(m); }
    static bool acceptsNetSender(Controller& c, MachineName const& node) { return c.acceptsNetSender(node); }
    static Quarn::MsgResult call(Controller& c, Quarn::MsgResult (Controller::*handler)(Msg const&), Msg const& m)
    {
        return (c.*handler)(m);
    }
    // The wrappers from here on run the handler on the test's own thread. What a handler changes
    // in the controller can be checked as soon as the call returns; only what it sends to another
    // context has to be waited for.
    static Quarn::MsgResult begin(Controller& c, Msg const& m) { return c.handleSnapshotBegin(m); }
    static Quarn::MsgResult end(Controller& c, Msg const& m) { return c.handleSnapshotEnd(m); }
    static Quarn::MsgResult endFound(Controller& c, Msg const& m) { return c.handleEndSnapshotFound(m); }
    static Quarn::MsgResult abort(Controller& c, Msg const& m) { return c.handleAbortResync(m); }
    static Quarn::MsgResult complete(Controller& c, Msg const& m) { return c.handleResyncComplete(m); }
    static Quarn::MsgResult exited(Controller& c, Msg const& m) { return c.handleProcessExited(m); }
    static Quarn::MsgResult listStores(Controller& c, Msg const& m) { return c.handleListStores(m); }
    static Quarn::MsgResult validate(Controller& c, Msg const& m) { return c.handleValidate(m); }
    static Quarn::MsgResult resync(Controller& c, Msg const& m) { return c.handleResync(m); }
    static Quarn::MsgResult resyncRequired(Controller& c, Msg const& m) { return c.handleResyncRequired(m); }
    static Quarn::MsgResult metrics(Controller& c, Msg const& m) { return c.handleNodeMetricsResyncRequired(m); }
    static void purge(Controller& c) { c.purgeNodeResyncHash(); }
    // The outer key is the ui node id and the inner key a store's replay id. After reports for
    // node 5 with replay ids 1 and 2 it holds one outer entry with two inner ones.
    static QHash<unsigned, QHash<unsigned, bool>> const& hash(Controller const& c) { return c.mqNodeResyncHash; }
    static bool performing(Controller const& c) { return c.mbPerformingSnapshot; }
    static int queued(Controller const& c) { return static_cast<int>(c.mqQueuedSnapshotRequests.size()); }
    // Takes the sender as a plain number, so a test body need not name the controller's enum. The
    // cast hides a renumbering from the compiler: if SenderE changes, the 2, 3 and 4 used in the
    // last controller case have to change with it.
    static bool allowed(Controller const& c, Msg const& m, int sender)
    {
        return c.senderAllowed(m, static_cast<Controller::SenderE>(sender));
    }
    static QString pathOfSnapshot(Controller const& c) { return c.moSnapshotLogFile.path(); }
};

namespace {

// The order of the ids matters to the mismatch case: RULE_SET - 1, that is 20, is the older set a
// sender may still ask with, and 22 the newer one. Set 20 is never written to disk, since it
// appears only as a number in a request.
unsigned const RULE_SET = 21;
unsigned const NEWER_RULE_SET = 22;
// Replay ids and ui node ids of the purge rule sets.
unsigned const PURGE_KEEPS_BOTH = 23;
unsigned const PURGE_KEEPS_NODE = 24;
unsigned const PURGE_DROPS_NODE = 25;
// A rule set that exists and can be activated but has no stream, so nothing routes from any node
// under it. It serves as the plain "some other set" in the start-up case and as the refusing set
// in the net collector case.
unsigned const NO_STREAMS = 26;

// Each name is both a recorder's name and the source a test puts in its requests, so what the
// controller answers to that source arrives at the recorder.
QString const SENDER = QStringLiteral("ResyncSender");
QString const SECOND_SENDER = QStringLiteral("ResyncSender2");

// The value passed in comes back unchanged when the key is missing. Callers therefore pass
// something other than what they expect, such as -1 where 1 or 0 should be found, or a missing key
// would pass for a right answer.
template <typename T> T valueOf(XmlList const& list, QString const& key, T value)
{
    list.get(value, key);
    return value;
}

MsgAddress named(QString const& name) { return MsgAddress(name, name); }

// Builds a message that claims to come from the given source. The handlers answer the source, so
// this choice decides where a reply turns up: at a recorder for a named sender, or in the test's
// own Msg::wait when the source is Context::address().
Msg from(MsgAddress const& source, QString const& name, XmlList const& body = XmlList())
{
    return Msg(Quarn::Authorization(), source, Quarn::Context::address(), name, body);
}

// Without a valid destination the body has no Destination entry at all, rather than an empty one.
// The bandwidth case passes one, because the controller picks the dispatcher to follow by it.
XmlList beginBody(QString const& cookie, unsigned ruleSet, unsigned policy, QString const& type = QStringLiteral("Resync"),
                  MsgAddress const& destination = MsgAddress())
{
    XmlList body = emptyList();
    body = with(body, QStringLiteral("Cookie"), cookie);
    body = with(body, QStringLiteral("RuleSet"), ruleSet);
    body = with(body, QStringLiteral("Type"), type);
    body = with(body, QStringLiteral("Policy"), policy);
    if (destination.isValid())
        body = with(body, QStringLiteral("Destination"), destination.toXml());
    return body;
}

XmlList cookieBody(QString const& cookie) { return with(emptyList(), QStringLiteral("Cookie"), cookie); }

// A repository stream of Documents from `source` with the ui node id given.
XmlList replay(unsigned replayId, unsigned nodeId, QString const& source, QString const& self)
{
    XmlList made = repository(replayId, source, self, true);
    // eSetModify replaces the value already under the key. With eSetCreate, which the store
    // listing uses to put several StoreDetails side by side, the stream would carry two node ids.
    made.set(QStringLiteral("NodeId"), nodeId, XmlList::eSetModify);
    return made;
}

// A stand-in dispatcher on a thread of its own: records what it is sent and
// answers "DistribListStores" with its stores, unless silent.
class StandInDispatcher {
public:
    // The two flags work independently: a silent dispatcher that asks back still sends its own
    // listing request, but leaves the controller's request unanswered. The held listing case needs
    // just that pair, the others at most the silence.
    StandInDispatcher(QString const& name, QList<XmlList> stores, bool silent = false, bool askBack = false)
        : msName(name), mtStores(std::move(stores)), mbSilent(silent), mbAskBack(askBack)
    {
    }
    // The thread has to be joined before the object goes, since destroying a joinable std::thread
    // ends the program and the thread reads this object's members until it stops.
    ~StandInDispatcher() { stop(); }

    // Returns when the thread's context has attached to the hub or failed to. The promise carries
    // that outcome across, so a test that gets true can send to this address at once without the
    // message coming too early.
    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        moThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    // Receiving with a timeout of 1 gives the loop a regular look at mbStop. A
                    // timeout goes round again; an invalid message for another reason ends the
                    // thread, as there is then nothing left to receive from.
                    while (!mbStop) {
                        Msg const message = Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        {
                            // The lock covers the recording alone, not the sending or replying
                            // below. Recording comes before the reply, so by the time the asker
                            // has its answer the request is already visible through received().
                            std::lock_guard<std::mutex> lock(moMutex);
                            mtReceived.push_back(Recorder::Received{message.name(), message.body().clone()});
                        }
                        // Once: a listing of its own while the controller waits
                        // for this one's answer.
                        if (message.name() == QStringLiteral("DistribListStores") && mbAskBack) {
                            // Cleared before sending, so a second listing request is not met with
                            // a third. Only this thread touches the flag once it runs, which is
                            // why it needs neither the lock nor an atomic.
                            mbAskBack = false;
                            Msg(message.source(), QStringLiteral("DistribListStores"), emptyList()).send(true);
                        }
                        if (message.name() == QStringLiteral("DistribListStores") && !mbSilent) {
                            XmlList reply = emptyList();
                            // Each store is added as another StoreDetails entry in the order of
                            // mtStores. The listing case compares the order of names, so the order
                            // given to the constructor is part of what it checks.
                            for (XmlList const& store : mtStores)
                                reply.set(QStringLiteral("StoreDetails"), store, XmlList::eSetCreate);
                            message.reply(QStringLiteral("DistribListStoresReply"), reply);
                        }
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test ") + msName, msName, msName);
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    // May be called more than once: after the first join the thread is no longer joinable, and the
    // destructor's call then does nothing but set the flag again. It can take until the current
    // receive times out.
    void stop()
    {
        mbStop = true;
        if (moThread.joinable())
            moThread.join();
    }

    // Copies the matching messages out under the lock, because the dispatcher's thread may add to
    // the vector at the same moment. A caller gets a snapshot and has to ask again to see later
    // messages.
    std::vector<Recorder::Received> received(QString const& name)
    {
        std::lock_guard<std::mutex> lock(moMutex);
        std::vector<Recorder::Received> out;
        for (Recorder::Received const& item : mtReceived) {
            if (item.msName == name)
                out.push_back(item);
        }
        return out;
    }

    MsgAddress address() const { return named(msName); }

private:
    QString msName;
    QList<XmlList> mtStores;
    bool mbSilent;
    bool mbAskBack;
    std::thread moThread;
    // Set from the test's thread and read from the dispatcher's own, hence atomic.
    std::atomic<bool> mbStop{false};
    std::mutex moMutex;
    std::vector<Recorder::Received> mtReceived;
};

// Source node, store type and store name are the three fields by which a validate or resync
// request names a store. StoreAddress is where such a request is passed on to once a listing has
// made the store known.
XmlList store(QString const& node, QString const& name, MsgAddress const& address)
{
    XmlList made = emptyList();
    made = with(made, QStringLiteral("SourceNode"), node);
    made = with(made, QStringLiteral("StoreType"), QStringLiteral("Repository"));
    made = with(made, QStringLiteral("StoreName"), name);
    return with(made, QStringLiteral("StoreAddress"), address.toXml());
}

// The packet kinds (and message codes) of the records in a snapshot file.
QList<QPair<unsigned, unsigned>> recordsIn(QString const& path)
{
    QList<QPair<unsigned, unsigned>> out;
    QFile file(path);
    // A file that cannot be opened gives an empty list, the same as an empty file. The comparison
    // with the expected records fails in both cases, so the difference does not matter here.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    QByteArray const bytes = file.readAll();
    // The cursor points into `bytes` and does not own them; `bytes` has to live as long as the
    // loop. Each successful receive moves the cursor past the entry read, which is what brings the
    // loop to its end.
    Quarn::Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
    while (cursor.size() > 0) {
        LogEntry entry;
        // An entry that does not parse ends the list without an error. A file cut short or with
        // foreign bytes in it thus shows up as missing records at the end.
        if (!entry.receive(cursor) || entry.record() == nullptr)
            break;
        LogRecord const* const record = entry.record();
        // The message code is read only from a log message, as item.msg has a meaning for that
        // packet type alone; other records get 0. A start marker becomes (ePacketLogMsg, 10) and a
        // create becomes (ePacketCreatePosix, 0).
        out.append(qMakePair(static_cast<unsigned>(record->packetType),
                             record->packetType == ePacketLogMsg ? record->item.msg.type : 0u));
    }
    return out;
}

class ControllerResyncTest : public ::testing::Test {
protected:
    // The hub and the three recorders are shared by the cases of a suite and the hub starts first,
    // since the recorders attach to it. Static functions are inherited, so this runs again for the
    // daemon fixture's suite and writes the same rule sets once more.
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
        sStatistics = new Recorder(QStringLiteral("NodeMetrics"), QStringLiteral("Stats"));
        ASSERT_TRUE(sStatistics->start());
        sSender = new Recorder(SENDER, SENDER);
        ASSERT_TRUE(sSender->start());
        sSecond = new Recorder(SECOND_SENDER, SECOND_SENDER);
        ASSERT_TRUE(sSecond->start());
        QString const self = Quarn::Context::machineName().fullName();
        ASSERT_TRUE(writeRuleSet(RULE_SET, {}, {repository(9, self, self, true), repository(10, self, self)}));
        ASSERT_TRUE(writeRuleSet(NEWER_RULE_SET, {}, {repository(9, self, self, true)}));
        // Node 5 with replay ids 1 and 2; then without replay 2; then
        // without node 5.
        QString const other = QStringLiteral("hosto@0015");
        ASSERT_TRUE(writeRuleSet(PURGE_KEEPS_BOTH, {}, {replay(1, 5, other, self), replay(2, 5, other, self)}));
        ASSERT_TRUE(writeRuleSet(PURGE_KEEPS_NODE, {}, {replay(1, 5, other, self)}));
        ASSERT_TRUE(writeRuleSet(PURGE_DROPS_NODE, {}, {replay(1, 6, other, self)}));
        ASSERT_TRUE(writeRuleSet(NO_STREAMS, {}, {}));
    }

    // The recorders go before the hub they are attached to. The loop runs over the addresses of
    // the static pointers so it can null them too, and the next suite's set-up begins with none
    // left over.
    static void TearDownTestSuite()
    {
        for (Recorder** recorder : {&sStatistics, &sSender, &sSecond}) {
            delete *recorder;
            *recorder = nullptr;
        }
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        // A failed assertion in SetUpTestSuite only leaves that function early, and the cases
        // still run. This check turns a hub that did not start into a plain failure instead of a
        // use of a null pointer.
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(mDir.isValid());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::tmp()));
        // Draining comes before the new controller is built, so that nothing the new one sends can
        // be thrown away with the old messages.
        ASSERT_TRUE(drainRecorders());
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
        SwitchingProbe::noDriver(*mController);
        useRules(RULE_SET);
    }

    void TearDown() override { mController.reset(); }

    // Puts a rule set in force by hand, without the controller's handler for new rules. No reply
    // is sent and no purge runs, which is why the purge cases call purge() themselves after it.
    // Routes are created over the controller's dispatcher table, so the controller has to exist
    // first.
    void useRules(unsigned id)
    {
        RulesPtr const rules = boost::make_shared<Rules>(static_cast<int>(id));
        ASSERT_TRUE(rules->isValid());
        ASSERT_TRUE(rules->createRoutes(ControllerProbe::dispatchers(*mController)));
        ControllerProbe::rules(*mController) = rules;
    }

    // Waits until the recorder holds `count` messages of the name.
    static std::vector<Recorder::Received> awaited(Recorder& recorder, QString const& name, std::size_t count)
    {
        // Counts run over the whole case, not from the last call: a test that has seen one
        // bandwidth post asks for 2 and then 3. On a timeout the messages that did come are
        // returned, and the caller's size check reports the shortfall.
        waitUntil([&] { return recorder.received(name).size() >= count; }, 30);
        return recorder.received(name);
    }

    // No message of the name reaches the recorder while a marker sent after
    // it goes round: the hub keeps what one context sends to another in
    // order.
    static bool nothingMore(Recorder& recorder, QString const& name, std::size_t count)
    {
        // This works because the controller's handlers run on the test's thread, so their messages
        // and the marker leave from one context. The marker stays in the recorder until it is
        // cleared, so the function can be used once per recorder within a case.
        Msg(recorder.address(), QStringLiteral("TestMarker"), XmlList()).send(true);
        waitUntil([&] { return !recorder.received(QStringLiteral("TestMarker")).empty(); }, 30);
        return recorder.received(name).size() == count;
    }

    // Empties the recorders once what the last case's controller sent them
    // has come: a case that does not wait for its last messages would have
    // them counted by the next one.
    static bool drainRecorders()
    {
        // The marker leaves from the same context as the last case's messages, so its arrival
        // shows that those before it have arrived too. All three recorders are marked first and
        // awaited together, which costs one round trip instead of three.
        for (Recorder* recorder : {sStatistics, sSender, sSecond})
            Msg(recorder->address(), QStringLiteral("TestDrained"), XmlList()).send(true);
        bool const drained = waitUntil([] {
            for (Recorder* recorder : {sStatistics, sSender, sSecond}) {
                if (recorder->received(QStringLiteral("TestDrained")).empty())
                    return false;
            }
            return true;
        }, 30);
        // Clearing also removes the markers themselves; otherwise the next drain would find an old
        // one and not wait at all.
        for (Recorder* recorder : {sStatistics, sSender, sSecond})
            recorder->clear();
        return drained;
    }

    // Compares the level and the whole text exactly. Rewording a log line of the controller, or
    // changing its level, therefore breaks the cases that look for it.
    bool logged(unsigned level, QString const& text) const
    {
        return mLog.contains(qMakePair(level, text));
    }

    // Enters a dispatcher into the controller's table under its own id, without a process behind
    // it. The controller shares the returned object, so bandwidth, pause and address set on it
    // afterwards are what the controller sees. A node equal to this machine makes it a local
    // dispatcher, which the store listing asks.
    DispatcherInfoPtr dispatcherTo(MachineName const& node, QList<unsigned> const& policies, int kind = 1)
    {
        DispatcherInfoPtr const info = boost::make_shared<DispatcherInfo>(
            node, Quarn::Context::machineName(), policies, kind, 1ull << 20, 1ull << 20, static_cast<int>(RULE_SET),
            QString(), eFilterFilesystem, mDir.filePath(QStringLiteral("cache")));
        ControllerProbe::dispatchers(*mController).insert(info->id(), info);
        return info;
    }

    QTemporaryDir mDir;
    ControllerProbe::LogLines mLog;
    // Declared after the log it was prepared with, so it would be destroyed before that log even
    // if TearDown did not run to its end.
    std::unique_ptr<Controller> mController;

    static DispatchTestHub* sHub;
    static Recorder* sStatistics;
    static Recorder* sSender;
    static Recorder* sSecond;
};

DispatchTestHub* ControllerResyncTest::sHub = nullptr;
Recorder* ControllerResyncTest::sStatistics = nullptr;
Recorder* ControllerResyncTest::sSender = nullptr;
Recorder* ControllerResyncTest::sSecond = nullptr;

} // namespace

// Four entries are offered inside the window and two come out: the create and the close are
// written, while the write path and write records are left out. Together with the two markers that
// makes four records, in the order they were made.
TEST_F(ControllerResyncTest, AWindowHoldsItsRecordsFromMarkerToMarkerLessTheDataKinds)
{
    Controller& c = *mController;
    QString const path = Quarn::FixedPath::tmp() + QStringLiteral("/resyncsnapshot");
    // An old file of that name is replaced by the window's own.
    ASSERT_TRUE(writeFile(path, "stale bytes"));
    // With no driver the controller writes the start marker before this call returns, so the
    // window can be checked as open without waiting for anything but the reply.
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("cookie-1"), RULE_SET, DOCUMENTS)));
    std::vector<Recorder::Received> const replies =
        awaited(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 1);
    ASSERT_EQ(replies.size(), 1u);
    XmlList const& reply = replies[0].moBody;
    bool result = false;
    QString location;
    QString file;
    // Starts at 99 so that a 0 found below must have come from the reply and not from the
    // variable's own start value.
    unsigned long long offset = 99;
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")) && result);
    EXPECT_TRUE(reply.get(location, QStringLiteral("Location")));
    EXPECT_TRUE(reply.get(file, QStringLiteral("File")));
    EXPECT_TRUE(reply.get(offset, QStringLiteral("Offset")));
    EXPECT_EQ(location, Quarn::FixedPath::tmp() + QLatin1Char('/'));
    EXPECT_EQ(file, QStringLiteral("resyncsnapshot"));
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(logged(2, QStringLiteral("Snapshot request logged")));
    // The start marker has been made and written: the window is open.
    EXPECT_TRUE(ControllerProbe::writingSnapshotLog(c));

    MachineName const self = Quarn::Context::machineName();
    std::uint64_t sequence = 100;
    // The entries take sequences 101 to 104, rising as a driver's would, and the one after the
    // window takes 105. They carry the rule set in force, so it is the kind of record alone that
    // decides what is kept.
    for (std::uint32_t const kind : {ePacketCreatePosix, ePacketWritePathPosix, ePacketClose, ePacketWrite}) {
        EntryShape shape;
        shape.sequence = ++sequence;
        shape.rules = {1};
        shape.ruleSet = RULE_SET;
        shape.packetType = kind;
        DisLogEntryPtr const entry = makeEntry(shape, self);
        ASSERT_TRUE(entry) << kind;
        ControllerProbe::processLogEntry(c, entry);
    }
    SwitchingProbe::end(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndPost"),
                                cookieBody(QStringLiteral("cookie-1"))));
    EXPECT_FALSE(ControllerProbe::writingSnapshotLog(c));
    // After the end marker nothing more is written.
    EntryShape after;
    // This is a kind that was kept while the window was open. If the end marker did not close the
    // window, it would appear as a fifth record and the comparison below would fail.
    after.sequence = ++sequence;
    after.rules = {1};
    after.ruleSet = RULE_SET;
    after.packetType = ePacketCreatePosix;
    ControllerProbe::processLogEntry(c, makeEntry(after, self));

    // Code 10 is the start marker and 11 the end marker. The journal cases look for the same 10 in
    // the driver's own files, so both ways of making a start marker have to agree on it.
    QList<QPair<unsigned, unsigned>> const expected{qMakePair(unsigned(ePacketLogMsg), 10u),
                                                     qMakePair(unsigned(ePacketCreatePosix), 0u),
                                                     qMakePair(unsigned(ePacketClose), 0u),
                                                     qMakePair(unsigned(ePacketLogMsg), 11u)};
    EXPECT_EQ(recordsIn(path), expected);

    // A wrong cookie changes nothing; the right one releases the file.
    SwitchingProbe::endFound(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndFoundPost"),
                                     cookieBody(QStringLiteral("other"))));
    // The cookie ties the post to the window that is open. A late post from an earlier window must
    // not delete the file that the present sender is still reading.
    EXPECT_TRUE(QFile::exists(path));
    SwitchingProbe::endFound(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndFoundPost"),
                                     cookieBody(QStringLiteral("cookie-1"))));
    EXPECT_FALSE(QFile::exists(path));
    // The window stays until the sender completes.
    EXPECT_TRUE(SwitchingProbe::performing(c));
    // Finding the end marker and completing are separate steps: the first releases the file, the
    // second frees the controller for the next sender. The node statistics hear of the end after
    // this one.
    SwitchingProbe::complete(c, from(named(SENDER), QStringLiteral("ResyncCompletePost")));
    EXPECT_FALSE(SwitchingProbe::performing(c));
    EXPECT_FALSE(ControllerProbe::resyncProcess(c).isValid());

    // Node statistics saw the resynchronisation begin (1) and end (0).
    std::vector<Recorder::Received> const states = awaited(*sStatistics, QStringLiteral("Resyncronizing"), 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(valueOf(states[0].moBody, QStringLiteral("ResyncronizingValue"), -1), 1);
    EXPECT_EQ(valueOf(states[1].moBody, QStringLiteral("ResyncronizingValue"), -1), 0);
}

// Follows three requests through one place at a time: "a" is served and "b" waits; completion
// serves "b" while "c" waits; the death of the second sender serves "c". At each step the queue
// length and the recorders tell who was answered.
TEST_F(ControllerResyncTest, ASecondSenderWaitsAndIsServedAfterCompletionOrTheFirstOnesExit)
{
    Controller& c = *mController;
    // This first request is a validation, so the first state sent to the node statistics is 2
    // rather than the 1 of a resynchronisation. It is checked at the very end, where index 0 still
    // means this request.
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("a"), RULE_SET, DOCUMENTS, QStringLiteral("Validate"))));
    SwitchingProbe::begin(c, from(named(SECOND_SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("b"), RULE_SET, DOCUMENTS)));
    ASSERT_EQ(awaited(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 1).size(), 1u);
    // The second request has to be held without any answer, not refused. The recorder is therefore
    // checked with a marker instead of a wait that merely runs out.
    EXPECT_TRUE(nothingMore(*sSecond, QStringLiteral("ResyncSnapshotBeginReply"), 0));
    EXPECT_EQ(SwitchingProbe::queued(c), 1);

    // Completion from anyone but the sender changes nothing.
    SwitchingProbe::complete(c, from(named(SECOND_SENDER), QStringLiteral("ResyncCompletePost")));
    EXPECT_EQ(SwitchingProbe::queued(c), 1);
    SwitchingProbe::complete(c, from(named(SENDER), QStringLiteral("ResyncCompletePost")));
    std::vector<Recorder::Received> const served =
        awaited(*sSecond, QStringLiteral("ResyncSnapshotBeginReply"), 1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(valueOf(served[0].moBody, QStringLiteral("Result"), false));
    EXPECT_EQ(SwitchingProbe::queued(c), 0);

    // A third waits; the second sender dies: aborted, and the third is served.
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("c"), RULE_SET, DOCUMENTS)));
    EXPECT_EQ(SwitchingProbe::queued(c), 1);
    // The exit notice comes from the hub's router, and the process that died is named in the body.
    // It is that Address, not the message's source, that has to match the active sender for the
    // window to be aborted.
    SwitchingProbe::exited(
        c, from(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrProcessExitedPost"),
                with(emptyList(), QStringLiteral("Address"), named(SECOND_SENDER).toXml())));
    EXPECT_TRUE(logged(4, QStringLiteral("Resynchronization / Validate aborted")));
    EXPECT_EQ(awaited(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 2).size(), 2u);

    // Validation shows 2 in node statistics.
    std::vector<Recorder::Received> const states = awaited(*sStatistics, QStringLiteral("Resyncronizing"), 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(valueOf(states[0].moBody, QStringLiteral("ResyncronizingValue"), -1), 2);
}

TEST_F(ControllerResyncTest, RuleSetMismatchesAreAnsweredOrHeld)
{
    // The older request and the newer one are treated differently because a sender behind the
    // controller can learn the right id from the answer, whereas one ahead of it has only to wait
    // until the controller catches up.
    Controller& c = *mController;
    // Older: answered at once with the current id only, logged.
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("old"), RULE_SET - 1, DOCUMENTS)));
    std::vector<Recorder::Received> const replies =
        awaited(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(valueOf(replies[0].moBody, QStringLiteral("Ruleset"), 0u), RULE_SET);
    // The reply to a mismatch has no Result entry at all, so get() itself returns false. Checking
    // the value alone would not tell a missing result from one that says false.
    bool result = false;
    EXPECT_FALSE(replies[0].moBody.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(logged(3, QStringLiteral("Ruleset mismatch, unable to log snapshot request")));
    EXPECT_EQ(SwitchingProbe::queued(c), 0);

    // Newer, or during a switch: held, no answer.
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("new"), NEWER_RULE_SET, DOCUMENTS)));
    // Each flag is raised for one request only and lowered again. Lowering it by hand does not
    // serve the queue, so all three requests, "new", "now" and "later", are still held when the
    // length is checked.
    ControllerProbe::switchingRules(c) = true;
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("now"), RULE_SET, DOCUMENTS)));
    ControllerProbe::switchingRules(c) = false;
    ControllerProbe::logFileSwitchPending(c) = true;
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("later"), RULE_SET, DOCUMENTS)));
    ControllerProbe::logFileSwitchPending(c) = false;
    EXPECT_EQ(SwitchingProbe::queued(c), 3);
    // The one reply counted is the answer to the older request above; a second would mean that one
    // of the held requests had been answered.
    EXPECT_TRUE(nothingMore(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 1));
    EXPECT_FALSE(SwitchingProbe::performing(c));

    // Posts with no open window are logged and ignored; an abort without a
    // sender only logs.
    SwitchingProbe::end(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndPost"), cookieBody(QStringLiteral("x"))));
    SwitchingProbe::endFound(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndFoundPost"), cookieBody(QStringLiteral("x"))));
    SwitchingProbe::abort(c, from(named(SENDER), QStringLiteral("DistribAbortResync")));
    EXPECT_TRUE(logged(4, QStringLiteral("Ignore end snapshot request when not performing snapshot")));
    EXPECT_TRUE(logged(4, QStringLiteral("Ignore end snapshot found post when not performing snapshot")));
    EXPECT_TRUE(logged(3, QStringLiteral("Unable to abort, there is no active resynchronization or validate")));
}

// Both dispatchers carry the policy the sender asks for, so only the destination node can tell
// them apart. The other one is given a bandwidth of 1, and a wrong choice would show as 1 in place
// of 640.
TEST_F(ControllerResyncTest, TheSenderFollowsItsDispatchersBandwidthAndPauseAndAnAbortShutsItDown)
{
    Controller& c = *mController;
    MachineName const destination(QStringLiteral("hostd@0004"));
    DispatcherInfoPtr const other = dispatcherTo(MachineName(QStringLiteral("hoste@0005")), {DOCUMENTS});
    DispatcherInfoPtr const chosen = dispatcherTo(destination, {PROJECTS, DOCUMENTS});
    // A dispatcher is paused until its destination answers.
    chosen->setPaused(false);
    chosen->setBandwidth(640);
    other->setBandwidth(1);
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(QStringLiteral("bw"), RULE_SET, DOCUMENTS, QStringLiteral("Resync"),
                                            MsgAddress(destination, QStringLiteral("Receiver"),
                                                       QStringLiteral("Receiver")))));
    std::vector<Recorder::Received> posts = awaited(*sSender, QStringLiteral("ResyncBandwidthPost"), 1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(valueOf(posts[0].moBody, QStringLiteral("ResyncBandwidthValue"), 0u), 640u);
    EXPECT_EQ(ControllerProbe::resyncDispatcher(c), chosen);

    // A paused dispatcher still causes a post, but one without a value, which is how the sender
    // learns that it has to hold. Lifting the pause and setting 320 then gives a third post with
    // the number again.
    chosen->setPaused(true);
    ControllerProbe::sendResyncBandwidth(c);
    posts = awaited(*sSender, QStringLiteral("ResyncBandwidthPost"), 2);
    ASSERT_EQ(posts.size(), 2u);
    unsigned value = 0;
    EXPECT_FALSE(posts[1].moBody.get(value, QStringLiteral("ResyncBandwidthValue")));
    chosen->setPaused(false);
    chosen->setBandwidth(320);
    ControllerProbe::sendResyncBandwidth(c);
    posts = awaited(*sSender, QStringLiteral("ResyncBandwidthPost"), 3);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(valueOf(posts[2].moBody, QStringLiteral("ResyncBandwidthValue"), 0u), 320u);

    // The abort asks the sender to shut down and leaves the window as it is. The place becomes
    // free when the sender's exit or completion arrives, as the case with the second sender shows.
    SwitchingProbe::abort(c, from(named(SENDER), QStringLiteral("DistribAbortResync")));
    EXPECT_EQ(awaited(*sSender, QStringLiteral("ChildMgrShutdownPost"), 1).size(), 1u);
    // The window lasts until the sender has gone.
    EXPECT_TRUE(SwitchingProbe::performing(c));
}

TEST_F(ControllerResyncTest, StoresAreListedInOrderAndASilentDispatcherCostsFiveSeconds)
{
    Controller& c = *mController;
    // No local dispatcher: answered at once, empty.
    SwitchingProbe::listStores(c, from(Quarn::Context::address(), QStringLiteral("DistribListStores")));
    Msg const empty = Msg::wait(QStringLiteral("DistribListStoresReply"), 10);
    ASSERT_TRUE(empty.isValid());
    EXPECT_TRUE(empty.body().first(QStringLiteral("StoreDetails")).isNull());

    StandInDispatcher first(QStringLiteral("StoresFirst"),
                            {store(QStringLiteral("hosta"), QStringLiteral("A1"), named(QStringLiteral("StoreA1"))),
                             store(QStringLiteral("hosta"), QStringLiteral("A2"), named(QStringLiteral("StoreA2")))});
    StandInDispatcher silent(QStringLiteral("StoresSilent"), {}, true);
    StandInDispatcher remote(QStringLiteral("StoresRemote"), {store(QStringLiteral("r"), QStringLiteral("R"), named(QStringLiteral("R")))});
    StandInDispatcher a1(QStringLiteral("StoreA1"), {});
    ASSERT_TRUE(first.start() && silent.start() && remote.start() && a1.start());
    // The first two dispatchers are local because their destination is this machine; the third
    // leads to another node and is left out of a listing even though its address could be reached.
    dispatcherTo(Quarn::Context::machineName(), {DOCUMENTS}, 4)->setDispatcherAddress(first.address());
    dispatcherTo(Quarn::Context::machineName(), {PROJECTS}, 3)->setDispatcherAddress(silent.address());
    dispatcherTo(MachineName(QStringLiteral("hostr@0001")), {DOCUMENTS}, 1)->setDispatcherAddress(remote.address());

    // Before any listing the store is not known.
    XmlList which = emptyList();
    which = with(which, QStringLiteral("SourceNode"), QStringLiteral("hosta"));
    which = with(which, QStringLiteral("StoreType"), QStringLiteral("Repository"));
    which = with(which, QStringLiteral("StoreName"), QStringLiteral("A1"));
    // Nothing is checked right after this call. Its effect shows at the end, where the store's
    // address has received one validate request and not two.
    SwitchingProbe::validate(c, from(Quarn::Context::address(), QStringLiteral("DistribValidate"), which));

    // The handler gathers the answers before it returns, so timing the call measures the wait for
    // the silent dispatcher. The limit of 4 seconds stays below the five in the test's name, which
    // leaves room for timers that end slightly early.
    auto const started = std::chrono::steady_clock::now();
    SwitchingProbe::listStores(c, from(Quarn::Context::address(), QStringLiteral("DistribListStores")));
    auto const waited = std::chrono::steady_clock::now() - started;
    Msg const listed = Msg::wait(QStringLiteral("DistribListStoresReply"), 10);
    ASSERT_TRUE(listed.isValid());
    QStringList names;
    for (Quarn::XmlListIterator item = listed.body().first(QStringLiteral("StoreDetails")); !item.isNull();
         item.next(QStringLiteral("StoreDetails"))) {
        QString name;
        item.getXmlList().get(name, QStringLiteral("StoreName"));
        names.append(name);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("A1"), QStringLiteral("A2")}));
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_TRUE(remote.received(QStringLiteral("DistribListStores")).empty());
    EXPECT_EQ(silent.received(QStringLiteral("DistribListStores")).size(), 1u);

    // Now validate and resync reach the store's address; an unknown store
    // goes nowhere.
    SwitchingProbe::validate(c, from(Quarn::Context::address(), QStringLiteral("DistribValidate"), which));
    SwitchingProbe::resync(c, from(Quarn::Context::address(), QStringLiteral("DistribResync"), which));
    // Changes the store's name to one that was never listed, while node and type still match.
    // Together with the single resync request counted below, this shows that the name is part of
    // the match.
    which.set(QStringLiteral("StoreName"), QStringLiteral("A3"), XmlList::eSetModify);
    SwitchingProbe::resync(c, from(Quarn::Context::address(), QStringLiteral("DistribResync"), which));
    // The validate request was sent to the same address before the resync one, and the hub keeps
    // their order. Once the resync request has arrived the validate count can be read without a
    // wait of its own.
    EXPECT_TRUE(waitUntil([&] { return !a1.received(QStringLiteral("DistribResync")).empty(); }, 30));
    EXPECT_EQ(a1.received(QStringLiteral("DistribValidate")).size(), 1u);
    EXPECT_EQ(a1.received(QStringLiteral("DistribResync")).size(), 1u);
    EXPECT_TRUE(logged(2, QStringLiteral("User has requested a resynchronization of hosta, to Repository A1")));
}

TEST_F(ControllerResyncTest, AListingThatArrivesDuringAListingIsAnsweredAfterIt)
{
    Controller& c = *mController;
    // The second listing arrives as a real message while the first is still waiting, so it can
    // reach the handler only if the handler is registered. The other store cases call the handlers
    // directly and do without this.
    SwitchingProbe::registerHandlers(c);
    // The silent one asks for a listing itself while the first waits for it.
    StandInDispatcher silent(QStringLiteral("ListsAgain"), {}, true, true);
    StandInDispatcher answering(QStringLiteral("ListsOnce"),
                                {store(QStringLiteral("hosta"), QStringLiteral("A1"), named(QStringLiteral("StoreA1")))});
    ASSERT_TRUE(silent.start() && answering.start());
    dispatcherTo(Quarn::Context::machineName(), {DOCUMENTS}, 4)->setDispatcherAddress(answering.address());
    dispatcherTo(Quarn::Context::machineName(), {PROJECTS}, 4)->setDispatcherAddress(silent.address());
    SwitchingProbe::listStores(c, from(named(SECOND_SENDER), QStringLiteral("DistribListStores")));
    // The first listing has been answered, then the held one.
    std::vector<Recorder::Received> const first = awaited(*sSecond, QStringLiteral("DistribListStoresReply"), 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].moBody.first(QStringLiteral("StoreDetails")).isNull());
    ASSERT_TRUE(waitUntil([&] { return !silent.received(QStringLiteral("DistribListStoresReply")).empty(); }, 30));
    std::vector<Recorder::Received> const held = silent.received(QStringLiteral("DistribListStoresReply"));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(held[0].moBody.first(QStringLiteral("StoreDetails")).isNull());
    // Each listing asked every dispatcher once.
    EXPECT_EQ(answering.received(QStringLiteral("DistribListStores")).size(), 2u);
}

TEST_F(ControllerResyncTest, ResyncRequiredReachesEachDispatcherWithItsOwnPolicies)
{
    Controller& c = *mController;
    StandInDispatcher three(QStringLiteral("Policies3"), {});
    StandInDispatcher fiveSeven(QStringLiteral("Policies57"), {});
    StandInDispatcher none(QStringLiteral("Policies9"), {});
    ASSERT_TRUE(three.start() && fiveSeven.start() && none.start());
    dispatcherTo(MachineName(QStringLiteral("hostf@0001")), {3})->setDispatcherAddress(three.address());
    dispatcherTo(MachineName(QStringLiteral("hostg@0002")), {5, 7})->setDispatcherAddress(fiveSeven.address());
    dispatcherTo(MachineName(QStringLiteral("hosth@0003")), {9})->setDispatcherAddress(none.address());
    // The notice names policies 3 and 7. The dispatcher with {3} gets {3}, the one with {5, 7}
    // gets just {7}, and the one with {9} has nothing in common and gets no message at all.
    ResyncRequiredBody const body({3, 7}, QStringLiteral("hosts"), QStringLiteral("lost"));
    SwitchingProbe::resyncRequired(c, from(Quarn::Context::address(), QStringLiteral("DistribResyncRequired"), body.body()));
    ASSERT_TRUE(waitUntil([&] {
        return !three.received(QStringLiteral("DistribResyncRequired")).empty() &&
               !fiveSeven.received(QStringLiteral("DistribResyncRequired")).empty();
    }, 30));
    ResyncRequiredBody const toThree(three.received(QStringLiteral("DistribResyncRequired"))[0].moBody);
    ResyncRequiredBody const toSeven(fiveSeven.received(QStringLiteral("DistribResyncRequired"))[0].moBody);
    EXPECT_EQ(toThree.policies(), QList<unsigned>{3});
    EXPECT_EQ(toSeven.policies(), QList<unsigned>{7});
    for (ResyncRequiredBody const* got : {&toThree, &toSeven}) {
        EXPECT_EQ(got->source(), QStringLiteral("hosts"));
        EXPECT_EQ(got->reason(), QStringLiteral("lost"));
    }
    EXPECT_TRUE(none.received(QStringLiteral("DistribResyncRequired")).empty());
}

// Follows the marks of node 5 through reports and purges. What is sent on is the node's state over
// all its stores, not the value just reported, so a store that needs nothing can still be passed
// on with true.
TEST_F(ControllerResyncTest, ANodeStaysMarkedWhileAnyOfItsStoresNeedsAResyncAndNewRulesForgetWhatTheyDrop)
{
    Controller& c = *mController;
    auto report = [&c](bool value, unsigned node, unsigned replayId, bool withNode = true) {
        XmlList body = with(emptyList(), QStringLiteral("ResyncRequiredValue"), value);
        if (withNode)
            body = with(body, QStringLiteral("NodeID"), node);
        body = with(body, QStringLiteral("ReplayID"), replayId);
        SwitchingProbe::metrics(c, from(Quarn::Context::address(), QStringLiteral("ResyncRequired"), body));
    };
    report(true, 5, 1);
    report(false, 5, 2);
    report(false, 5, 1);
    // This report carries no NodeID. It is passed on with node 0, and nothing of it is left once
    // the first purge below has run.
    report(true, 0, 3, false);
    std::vector<Recorder::Received> const sent = awaited(*sStatistics, QStringLiteral("ResyncRequired"), 4);
    ASSERT_EQ(sent.size(), 4u);
    struct Expected {
        bool value;
        unsigned node;
        unsigned replay;
    };
    // Traced through the reports: store 1 marks the node; store 2 says false, but store 1 still
    // needs a resync, so true is sent; store 1 then says false, no store is left, and false is
    // sent. The replay id sent on is that of the report.
    Expected const expected[] = {{true, 5, 1}, {true, 5, 2}, {false, 5, 1}, {true, 0, 3}};
    for (std::size_t i = 0; i < 4; ++i) {
        // The default is the opposite of the expected value, so an entry missing from the message
        // fails for true and for false alike.
        EXPECT_EQ(valueOf(sent[i].moBody, QStringLiteral("ResyncRequiredValue"), !expected[i].value), expected[i].value) << i;
        EXPECT_EQ(valueOf(sent[i].moBody, QStringLiteral("NodeID"), 99u), expected[i].node) << i;
        EXPECT_EQ(valueOf(sent[i].moBody, QStringLiteral("ReplayID"), 99u), expected[i].replay) << i;
    }

    useRules(PURGE_KEEPS_BOTH);
    SwitchingProbe::purge(c);
    // Node 5 is the only key left, so an entry whose node does not appear in the rule set is not
    // kept by a purge.
    EXPECT_EQ(SwitchingProbe::hash(c).keys(), QList<unsigned>{5});
    EXPECT_EQ(SwitchingProbe::hash(c).value(5).size(), 2);
    useRules(PURGE_KEEPS_NODE);
    SwitchingProbe::purge(c);
    EXPECT_EQ(SwitchingProbe::hash(c).value(5).keys(), QList<unsigned>{1});
    // Replay id 1 is still in this rule set but belongs to node 6. The entry for node 5 goes even
    // so, which shows that node and replay id have to match as a pair.
    useRules(PURGE_DROPS_NODE);
    SwitchingProbe::purge(c);
    EXPECT_TRUE(SwitchingProbe::hash(c).isEmpty());
    // A later report for node 5 starts it afresh.
    report(false, 5, 2);
    EXPECT_EQ(SwitchingProbe::hash(c).value(5).size(), 1);
    // Rule set 0 clears everything.
    ControllerProbe::rules(c) = boost::make_shared<Rules>();
    SwitchingProbe::purge(c);
    EXPECT_TRUE(SwitchingProbe::hash(c).isEmpty());
}

// The run each store reports shows on its node: a validation above a
// resynchronisation, none once every store's run has ended, each change sent
// once. A new rule set that drops the store that marked the node tells the
// node statistics that the node needs nothing and runs nothing.
TEST_F(ControllerResyncTest, ANodeShowsTheRunsOfItsStoresAndAPurgeClearsWhatItDrops)
{
    // The four reports and the purge cause five messages about the need, but only four about the
    // run. The last report changes nothing in the run, since store 2 is still resynchronising when
    // store 1 ends.
    Controller& c = *mController;
    auto report = [&c](bool value, unsigned replayId, unsigned running) {
        XmlList body = with(emptyList(), QStringLiteral("ResyncRequiredValue"), value);
        body = with(body, QStringLiteral("NodeID"), 5u);
        body = with(body, QStringLiteral("ReplayID"), replayId);
        body = with(body, QStringLiteral("ResyncRunning"), running);
        SwitchingProbe::metrics(c, from(Quarn::Context::address(), QStringLiteral("ResyncRequired"), body));
    };
    QString const RUNS = QStringLiteral("Resyncronizing");
    QString const NEEDS = QStringLiteral("ResyncRequired");
    // The counts before the first report are the base for every index below, so the checks hold
    // whatever the recorder already has when the case begins.
    std::size_t const runsBefore = sStatistics->received(RUNS).size();
    std::size_t const needsBefore = sStatistics->received(NEEDS).size();
    report(false, 1, 1);
    report(true, 2, 2);
    report(true, 2, 1);
    report(false, 1, 0);
    // This set keeps replay id 1 and drops 2. Store 2 was the one still running and still in need,
    // so the purge is what takes the node to 0 and to false.
    useRules(PURGE_KEEPS_NODE);
    SwitchingProbe::purge(c);
    std::vector<Recorder::Received> const runs = awaited(*sStatistics, RUNS, runsBefore + 4);
    ASSERT_EQ(runs.size(), runsBefore + 4);
    // 1 after store 1 starts a resynchronisation, 2 when store 2 validates, 1 when store 2 goes on
    // to resynchronise, and 0 from the purge. The end of store 1's run adds nothing, because the
    // node stays at 1.
    int const expected[] = {1, 2, 1, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        XmlList const& body = runs[runsBefore + i].moBody;
        EXPECT_EQ(valueOf(body, QStringLiteral("ResyncronizingValue"), -1), expected[i]) << i;
        EXPECT_EQ(valueOf(body, QStringLiteral("NodeID"), 99u), 5u) << i;
    }
    std::vector<Recorder::Received> const needs = awaited(*sStatistics, NEEDS, needsBefore + 5);
    ASSERT_EQ(needs.size(), needsBefore + 5);
    // Index 3 is the report in which store 1 said false. The message still says true for the node
    // on account of store 2.
    EXPECT_TRUE(valueOf(needs[needsBefore + 3].moBody, QStringLiteral("ResyncRequiredValue"), false))
        << "store 2 still needs one";
    EXPECT_FALSE(valueOf(needs.back().moBody, QStringLiteral("ResyncRequiredValue"), true)) << "the purge's";
    EXPECT_EQ(valueOf(needs.back().moBody, QStringLiteral("NodeID"), 99u), 5u);
    EXPECT_TRUE(nothingMore(*sStatistics, RUNS, runsBefore + 4));
}

TEST_F(ControllerResyncTest, ANewRulesRequestBeforeStartUpIsAnsweredOnceStarted)
{
    Controller& c = *mController;
    auto request = [](unsigned id) {
        return from(Quarn::Context::address(), QStringLiteral("DistribNewRulesRequest"),
                    with(emptyList(), QStringLiteral("RulesSetId"), id));
    };
    SwitchingProbe::newRules(c, request(NO_STREAMS));
    // No reply may come and the old rule set must stay in force: the request is kept, neither
    // refused nor carried out. This wait has to run its full time, so it is kept short.
    EXPECT_FALSE(Msg::wait(QStringLiteral("DistribNewRulesReply"), 1).isValid());
    EXPECT_EQ(ControllerProbe::rules(c)->ruleSetId(), RULE_SET);
    // The flag alone does not answer the request. Going through the kept messages afterwards does,
    // and by then the flag has to be set, or the request would be held once more.
    SwitchingProbe::started(c);
    SwitchingProbe::processStartupMessages(c);
    Msg const reply = Msg::wait(QStringLiteral("DistribNewRulesReply"), 10);
    ASSERT_TRUE(reply.isValid());
    EXPECT_TRUE(reply.get(QStringLiteral("DistribNewRulesResult"), false));
    EXPECT_EQ(reply.get(QStringLiteral("RulesSetId"), 0u), NO_STREAMS);
    EXPECT_EQ(ControllerProbe::rules(c)->ruleSetId(), NO_STREAMS);
}

// The net collector takes the senders of the rule set in force: a node that
// only a later set routes from is taken once that set is in force (a fresh
// node's distributor starts with no rules and gets its first set later),
// and refused again under a set without it.
TEST_F(ControllerResyncTest, TheNetCollectorTakesTheSendersOfTheRuleSetInForce)
{
    Controller& c = *mController;
    MachineName const other(QStringLiteral("hosto@0015"));
    // A controller that has started answers each request for new rules at once, so the loop below
    // can wait for its reply. Before that the requests would be kept back, as in the case above.
    SwitchingProbe::started(c);
    struct StepS {
        unsigned ruleSet;
        // The same set stands at both ends of the list, so the last step shows that acceptance is
        // withdrawn and that nothing is remembered from the set in between.
        bool accepted;
    } const steps[] = {{NO_STREAMS, false}, {PURGE_KEEPS_NODE, true}, {NO_STREAMS, false}};
    for (StepS const& step : steps) {
        SwitchingProbe::newRules(c, from(Quarn::Context::address(), QStringLiteral("DistribNewRulesRequest"),
                                         with(emptyList(), QStringLiteral("RulesSetId"), step.ruleSet)));
        Msg const reply = Msg::wait(QStringLiteral("DistribNewRulesReply"), 10);
        ASSERT_TRUE(reply.isValid()) << step.ruleSet;
        EXPECT_EQ(reply.get(QStringLiteral("RulesSetId"), 0u), step.ruleSet);
        EXPECT_EQ(SwitchingProbe::acceptsNetSender(c, other), step.accepted) << step.ruleSet;
    }
}

TEST_F(ControllerResyncTest, SnapshotsComeFromThisNodeAndStoreRequestsFromThisNodeOrItsMaster)
{
    Controller& c = *mController;
    auto message = [](MsgAddress const& source) { return from(source, QStringLiteral("ResyncSnapshotBeginRequest")); };
    MsgAddress const local(Quarn::Context::machineName(), QStringLiteral("Resync"), QStringLiteral("Resync"));
    MsgAddress const remote(MachineName(QStringLiteral("hostx@0009")), QStringLiteral("Resync"), QStringLiteral("Resync"));
    // These are the values of the controller's own enum, passed as plain numbers through the
    // probe. They have to follow that enum's order.
    int const thisNode = 4;
    int const ownOrMaster = 3;
    int const nodeManager = 2;
    EXPECT_TRUE(SwitchingProbe::allowed(c, message(local), thisNode));
    EXPECT_FALSE(SwitchingProbe::allowed(c, message(remote), thisNode));
    EXPECT_TRUE(SwitchingProbe::allowed(c, message(local), ownOrMaster));
    EXPECT_FALSE(SwitchingProbe::allowed(c, message(remote), ownOrMaster));
    MsgAddress const manager(Quarn::Context::machineName(), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    MsgAddress const remoteManager(MachineName(QStringLiteral("hostx@0009")), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    // Being the node manager takes both the right node and the right program name: another program
    // on this node is refused, and so is a program of the right name on another node.
    EXPECT_TRUE(SwitchingProbe::allowed(c, message(manager), nodeManager));
    EXPECT_FALSE(SwitchingProbe::allowed(c, message(local), nodeManager));
    EXPECT_FALSE(SwitchingProbe::allowed(c, message(remoteManager), nodeManager));
}

namespace {

// Filter rules of rule set `id` that journal creates, writes and closes.
std::string journaledRules(unsigned id)
{
    // For id 31 the text begins with the line "$31", followed by the blocks [1] for create, [2]
    // for write and [3] for close. The daemon case compares the driver's file with this text byte
    // for byte, so a change here changes the rule set and the expectation together.
    std::string text = "$" + std::to_string(id) + "\n";
    int rule = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + std::to_string(rule++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}

unsigned const DAEMON_FIRST = 31;
unsigned const DAEMON_SECOND = 32;

// The same controller over the real capture daemon's command port.
class ControllerRulesDaemonTest : public ControllerResyncTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, as it builds the controller and puts RULE_SET in force.
        // DAEMON_FIRST then replaces that set and is also the one the daemon starts with, so the
        // controller and the driver agree from the beginning.
        ControllerResyncTest::SetUp();
        ASSERT_TRUE(writeRuleSet(DAEMON_FIRST, {}, {}, QByteArray::fromStdString(journaledRules(DAEMON_FIRST))));
        ASSERT_TRUE(writeRuleSet(DAEMON_SECOND, {}, {}, QByteArray::fromStdString(journaledRules(DAEMON_SECOND))));
        SwitchingProbe::started(*mController);
        useRules(DAEMON_FIRST);
    }

    void TearDown() override
    {
        // The order follows who uses whom. The reading thread stops first, the controller goes
        // before the collector it holds a plain pointer to, and the daemon stops last, when
        // nothing reads its files or its command port any more.
        stopJournalReading();
        mController.reset();
        mCollector.reset();
        if (mDaemon != nullptr && mDaemon->running())
            mDaemon->stop(SIGTERM);
        mDaemon.reset();
    }

    bool startDaemon()
    {
        // QTemporaryDir makes its folder accessible to its owner alone. This lets other users
        // enter and read it, since the daemon's home lies inside it.
        chmod(mDir.path().toUtf8().constData(), 0755);
        mDaemon = std::make_unique<CaptureDaemon>(mDir.path().toStdString());
        // The rules have to be in place before the daemon starts, so that its first capture
        // already carries this rule set. The stream is a temporary and is closed at the end of the
        // statement, so the text is on disk by then.
        std::ofstream(mDaemon->home() + "/filter/rules") << journaledRules(DAEMON_FIRST);
        mDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        std::string failure;
        EXPECT_TRUE(mDaemon->start(failure)) << failure;
        // An EXPECT does not leave the function, so a daemon that is not running has to be caught
        // here, before a collector is connected to it. The caller's assertion then ends the test.
        if (!mDaemon->running())
            return false;
        mCollector = std::make_unique<ChannelCollector>(QStringLiteral("Distributor Collector Sync"), false,
                                                        std::make_shared<MemoryLogList>());
        mCollector->setPortDirectory(QString::fromStdString(mDaemon->home() + "/runtime/capturefilter"));
        EXPECT_TRUE(mCollector->connectCommandPort());
        // The controller gets a plain pointer while the fixture keeps the ownership. From here on
        // the controller talks to a real driver, and snapshot markers come from the driver's
        // journal.
        ControllerProbe::syncCollector(*mController) = mCollector.get();
        return true;
    }

    // The controller reads the driver's journal files through a file log
    // list that a log collector on a thread of its own fills.
    void startJournalReading()
    {
        msJournalDirectory = QString::fromStdString(mDaemon->home() + "/filter/log");
        mList = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
        // The controller and the log collector share this list: the collector's thread adds what
        // it finds in the journal folder, and the controller takes it out in processLogs(), which
        // the tests call themselves.
        ControllerProbe::logList(*mController) = mList;
        SwitchingProbe::logDirectory(*mController) = msJournalDirectory + QLatin1Char('/');
        // The stop flag is global and not part of the collector, so it has to be down before the
        // thread starts, or the collector would be told to stop at once.
        collectorsStopping = false;
        mLogCollector = std::make_unique<LogCollector>(Quarn::ThreadComms(QStringLiteral("Distributor Collector Log")),
                                                       msJournalDirectory, mList);
        mLogThread = std::thread([this] { mLogCollector->threadMain(); });
        // Waits until the collector's thread reports that it is connected, so that a test does not
        // go on with a collector that is not reading yet. The assertion leaves only this function,
        // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), WAIT_SECONDS).isValid());
    }

    void stopJournalReading()
    {
        // Makes the function harmless when no journal reading was started, as in a skipped case or
        // on the first pass of the held-begin loop.
        if (!mLogThread.joinable())
            return;
        // Raise the flag, join, lower it again: the collector object may go only after the join,
        // since the thread runs inside it. Lowering the flag lets a later collector start in the
        // same process.
        collectorsStopping = true;
        mLogThread.join();
        collectorsStopping = false;
        mLogCollector.reset();
    }

    QString driverRules() const { return QString::fromStdString(mDaemon->home() + "/filter/rules"); }

    // The rule set the journal's records of the file carry; 0 when none.
    unsigned journalledRuleSet(std::string const& name) const
    {
        std::string const directory = mDaemon->home() + "/filter/log";
        for (QString const& file : QDir(QString::fromStdString(directory))
                                       .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            for (JournalRecord const& record : readJournal(directory + "/" + file.toStdString()).mtRecords) {
                // Looks for the name anywhere in the path and takes the first record found, with
                // the files in name order. The names used within one case must therefore not
                // contain one another.
                if (record.msPath.find(name) != std::string::npos)
                    return record.muiRuleSet;
            }
        }
        return 0;
    }

    void write(std::string const& name) const
    {
        // The temporary stream is closed at the end of the statement, so one call makes a create,
        // a write and a close, the three operations that the journaled rules cover.
        std::ofstream(mDaemon->tree() + "/" + name, std::ios::binary) << "some data";
    }

    // Activates the rule set; the reply's result.
    bool activate(unsigned id)
    {
        SwitchingProbe::newRules(*mController,
                                 from(Quarn::Context::address(), QStringLiteral("DistribNewRulesRequest"),
                                      with(emptyList(), QStringLiteral("RulesSetId"), id)));
        Msg const reply = Msg::wait(QStringLiteral("DistribNewRulesReply"), 10);
        EXPECT_TRUE(reply.isValid());
        // The default of 999 is no rule set of these tests, so a reply without an id fails, even
        // for set 0. The result likewise defaults to false, and a missing entry counts as a failed
        // activation.
        EXPECT_EQ(reply.get(QStringLiteral("RulesSetId"), 999u), id);
        return reply.get(QStringLiteral("DistribNewRulesResult"), false);
    }

    std::unique_ptr<CaptureDaemon> mDaemon;
    std::unique_ptr<ChannelCollector> mCollector;
    QString msJournalDirectory;
    std::shared_ptr<FileLogList> mList;
    std::unique_ptr<LogCollector> mLogCollector;
    std::thread mLogThread;
};

// Whether the journal file holds, from `offset` on, the marker record of the
// type given with the cookie as its text.
bool markerIn(QString const& path, std::uint64_t offset, std::uint32_t type, QString const& cookie)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray const bytes = file.readAll();
    // An offset past the end means that the file does not reach that far yet, so the marker cannot
    // be there. The callers ask repeatedly, and a later call may find a longer file.
    if (static_cast<std::uint64_t>(bytes.size()) < offset)
        return false;
    // Reading starts exactly at the offset, so the offset has to be the beginning of a record.
    // This is also what the test checks of the place the controller names: a sender that starts
    // there can make sense of what follows.
    Journal const read = readJournalBytes(bytes.mid(static_cast<qsizetype>(offset)).toStdString());
    for (JournalRecord const& record : read.mtRecords) {
        if (record.muiType == ePacketLogMsg && record.muiMessageType == type && record.msText == cookie.toStdString())
            return true;
    }
    return false;
}

// The same, reading on from `offset` in `path` through the later journal
// files of its folder, as a sender follows the driver's files.
bool markerFrom(QString const& path, std::uint64_t offset, std::uint32_t type, QString const& cookie)
{
    QFileInfo const start(path);
    for (QString const& name : start.dir().entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        // Files before the starting one are passed over by comparing names, which relies on the
        // journal's file names sorting in the order the files were begun.
        if (name < start.fileName())
            continue;
        // The offset belongs to the first file alone. A later file is read from its beginning,
        // since whatever it holds was written after the place the sender was given.
        if (markerIn(start.dir().filePath(name), name == start.fileName() ? offset : 0, type, cookie))
            return true;
    }
    return false;
}

QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    // A missing file and an empty one both give no bytes, so a rules file that was never written
    // fails the comparison instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(ControllerRulesDaemonTest, TheDriversRulesAreReplacedAndReloadedRemovedForNoneAndAFailedInstallAnswersFalse)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    ASSERT_TRUE(startDaemon());
    write("before.txt");
    // Capture under the first set is confirmed before anything is changed. Otherwise a daemon that
    // captures nothing at all would be noticed only at the check for the second set.
    ASSERT_TRUE(waitUntil([this] { return journalledRuleSet("before.txt") == DAEMON_FIRST; }, 30));

    EXPECT_TRUE(activate(DAEMON_SECOND));
    EXPECT_EQ(fileBytes(driverRules()).toStdString(), journaledRules(DAEMON_SECOND));
    EXPECT_EQ(ControllerProbe::rules(*mController)->ruleSetId(), DAEMON_SECOND);
    // Reloaded: what is captured now carries the new rule set.
    write("after.txt");
    EXPECT_TRUE(waitUntil([this] { return journalledRuleSet("after.txt") == DAEMON_SECOND; }, 30));

    // Rule set 0: the driver's rules go, nothing more is captured.
    EXPECT_TRUE(activate(0));
    EXPECT_FALSE(QFile::exists(driverRules()));
    EXPECT_EQ(ControllerProbe::rules(*mController)->ruleSetId(), 0u);
    write("off.txt");
    write("marker-unused.txt");

    // A rules file the driver cannot be given: false, logged, and the
    // driver is left as it was.
    ASSERT_TRUE(QDir().mkpath(driverRules()));
    // The log is emptied first, so that the message found below belongs to this activation and not
    // to an earlier one.
    mLog.clear();
    EXPECT_FALSE(activate(DAEMON_FIRST));
    EXPECT_TRUE(logged(4, QStringLiteral("Failed to install the filter rules of rule set %1").arg(DAEMON_FIRST)));
    QDir().rmdir(driverRules());
    // Checked last, when the driver has had the longest time to journal the file if it were still
    // capturing. 0 means that no record names it.
    EXPECT_EQ(journalledRuleSet("off.txt"), 0u);
}

TEST_F(ControllerRulesDaemonTest, AJournaledWindowIsReadFromTheDriversJournalWhichStaysUntilTheEndIsFound)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    ASSERT_TRUE(startDaemon());
    Controller& c = *mController;
    ASSERT_NO_FATAL_FAILURE(startJournalReading());
    QString const& directory = msJournalDirectory;
    std::shared_ptr<FileLogList> const& list = mList;

    write("before.txt");
    // The controller takes entries only when processLogs() is called, so the wait has to call it
    // on each round. It goes on until a record is journaled and the controller has read some way
    // into a named file, as the reply below is compared with that place.
    ASSERT_TRUE(waitUntil([&] {
        ControllerProbe::processLogs(c);
        return journalledRuleSet("before.txt") != 0 && list->readFilePosition() > 0 && !list->readFileName().isEmpty();
    }, 30));
    // Name and position are taken before the request and with no processLogs() in between. The
    // controller's read position is then still the one its reply is expected to give.
    QString const firstFile = list->readFileName();
    std::uint64_t const position = list->readFilePosition();
    QString const snapshotFile = Quarn::FixedPath::tmp() + QStringLiteral("/resyncsnapshot");
    // An earlier case may have left a file of that name. With it removed, its absence after the
    // request shows that a journaled window makes no snapshot file of its own.
    QFile::remove(snapshotFile);

    QString const cookie = QStringLiteral("journal-cookie");
    SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                  beginBody(cookie, DAEMON_FIRST, DOCUMENTS)));
    std::vector<Recorder::Received> const replies = awaited(*sSender, QStringLiteral("ResyncSnapshotBeginReply"), 1);
    ASSERT_EQ(replies.size(), 1u);
    XmlList const& reply = replies[0].moBody;
    EXPECT_TRUE(valueOf(reply, QStringLiteral("Result"), false));
    EXPECT_EQ(valueOf(reply, QStringLiteral("Location"), QString()), directory + QLatin1Char('/'));
    QString const file = valueOf(reply, QStringLiteral("File"), QString());
    EXPECT_EQ(directory + QLatin1Char('/') + file, firstFile);
    EXPECT_EQ(valueOf(reply, QStringLiteral("Offset"), 0ull), position);
    EXPECT_FALSE(QFile::exists(snapshotFile));

    // Reading on from there reaches the driver's start marker.
    EXPECT_TRUE(waitUntil([&] { return markerIn(firstFile, position, 10, cookie); }, 30));

    // A new journal file: the consumed one stays while the window is open.
    ASSERT_TRUE(mCollector->sendStartNewLogFile());
    write("next.txt");
    ASSERT_TRUE(waitUntil([&] {
        ControllerProbe::processLogs(c);
        return list->readFileName() != firstFile && journalledRuleSet("next.txt") != 0;
    }, 30));
    // The controller has moved on to the next file and would be free to remove the first. These
    // extra passes give it several chances, so the file's presence afterwards means that the open
    // window holds it.
    for (int pass = 0; pass < 5; ++pass)
        ControllerProbe::processLogs(c);
    EXPECT_TRUE(QFile::exists(firstFile));

    // The end marker, then the sender has found it: the journal is let go.
    SwitchingProbe::end(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndPost"), cookieBody(cookie)));
    SwitchingProbe::endFound(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndFoundPost"), cookieBody(cookie)));
    // The file goes during a later processLogs() and not in the handler itself, so the wait has to
    // keep calling it.
    EXPECT_TRUE(waitUntil([&] {
        ControllerProbe::processLogs(c);
        return !QFile::exists(firstFile);
    }, 30));
    SwitchingProbe::complete(c, from(named(SENDER), QStringLiteral("ResyncCompletePost")));
    EXPECT_FALSE(SwitchingProbe::performing(c));
}

// A sender asks for its window right after the controller has asked the
// driver for a new journal file: it is held until the driver has begun that
// file, and then answered with a place from which its start marker is read,
// whether nothing has been written there since or more than the file's limit
// already when the controller looks.
TEST_F(ControllerRulesDaemonTest, ABeginHeldForTheDriversNewJournalFileIsAnsweredOnceTheFileIsBegun)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    // Both cases run in one test, so everything SetUp prepared is built anew on each pass. On the
    // first pass the stopping steps find nothing to stop.
    for (bool const written : {false, true}) {
        SCOPED_TRACE(written ? "written past the limit" : "quiet");
        // A fresh controller over a fresh driver for each case.
        stopJournalReading();
        mCollector.reset();
        if (mDaemon)
            mDaemon->stop(SIGTERM);
        mDaemon.reset();
        // The second pass expects exactly one reply in the sender's recorder, so the first pass's
        // reply has to be cleared away.
        ASSERT_TRUE(drainRecorders());
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
        SwitchingProbe::started(*mController);
        useRules(DAEMON_FIRST);
        ASSERT_TRUE(startDaemon());
        Controller& c = *mController;
        ASSERT_NO_FATAL_FAILURE(startJournalReading());
        // Any entry fills a journal file.
        SwitchingProbe::maxFilterLogSize(c) = 1;

        write("before.txt");
        // This looks at what the collector's thread has added and not at what the controller has
        // read. The controller must not look yet, because its first pass is what triggers the
        // change of file.
        ASSERT_TRUE(waitUntil([&] { return mList->lastAddedPosition() > 0; }, 30));
        QString const firstFile = mList->lastFileName();
        ASSERT_FALSE(firstFile.isEmpty());
        // The controller takes the entries and asks the driver for a new
        // file; a sender asking now is held until the driver has begun it.
        ControllerProbe::processLogs(c);
        QString const cookie = QStringLiteral("held-cookie");
        SwitchingProbe::begin(c, from(named(SENDER), QStringLiteral("ResyncSnapshotBeginRequest"),
                                      beginBody(cookie, DAEMON_FIRST, DOCUMENTS)));
        if (written) {
            // The new file gets entries past its limit before the
            // controller looks again.
            write("next.txt");
            // Waits until the new file has been begun and holds entries, without calling
            // processLogs(). The controller then meets a file that is past its limit the first
            // time it looks, and might ask for yet another before serving the sender.
            ASSERT_TRUE(waitUntil([&] { return mList->lastFileName() != firstFile && mList->lastAddedPosition() > 0; },
                                  30));
        }

        // At the controller's heartbeats.
        QString const reply = QStringLiteral("ResyncSnapshotBeginReply");
        // Each round stands for one heartbeat. The request may be answered some rounds after the
        // new file appears; if it never is, the message shows whether it is still queued and
        // whether the switch is still pending.
        ASSERT_TRUE(waitUntil([&] {
            ControllerProbe::processLogs(c);
            return !sSender->received(reply).empty();
        })) << "held " << SwitchingProbe::queued(c) << ", switch pending " << SwitchingProbe::switchPending(c);
        EXPECT_EQ(SwitchingProbe::queued(c), 0);
        std::vector<Recorder::Received> const replies = sSender->received(reply);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(valueOf(replies[0].moBody, QStringLiteral("Result"), false));
        QString const file =
            msJournalDirectory + QLatin1Char('/') + valueOf(replies[0].moBody, QStringLiteral("File"), QString());
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
        std::uint64_t const offset = valueOf(replies[0].moBody, QStringLiteral("Offset"), 0ull);
        // Follows the later files as well as the one named in the reply. With a limit of 1 the
        // controller may have asked for a further file by then, and the start marker may lie in
        // that one.
        EXPECT_TRUE(waitUntil([&] { return markerFrom(file, offset, 10, cookie); }, 30));

        // Closes the window fully on each pass: end, end found, then completion. The check after
        // it makes sure that this pass leaves no open window behind.
        SwitchingProbe::end(c, from(named(SENDER), QStringLiteral("ResyncSnapshotEndPost"), cookieBody(cookie)));
        SwitchingProbe::endFound(c,
                                 from(named(SENDER), QStringLiteral("ResyncSnapshotEndFoundPost"), cookieBody(cookie)));
        SwitchingProbe::complete(c, from(named(SENDER), QStringLiteral("ResyncCompletePost")));
        EXPECT_FALSE(SwitchingProbe::performing(c));
    }
}
