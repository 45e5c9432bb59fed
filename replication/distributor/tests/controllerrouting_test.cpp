// The controller's routing decisions (which dispatchers an entry goes to, with
// which policies, and how many acknowledgements it then waits for), the
// records it makes itself, and the acknowledgement pass that releases the
// input lists, prunes the journal and advances "/dis-state".

#include "replication/distributor/netconnection.h"
#include "replication/distributor/tests/controllerprobe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using namespace ControllerTesting;
using Quarn::MachineName;

namespace {

// The schedule name and policies given here and in SetUpTestSuite must agree with the dispatchers
// SetUp makes for these two nodes.
QString const HOSTD = QStringLiteral("hostd@0004");
QString const HOSTE = QStringLiteral("hoste@0005");
// RULE_SET + 1 serves below as the rule set that has not been loaded yet.
unsigned const RULE_SET = 1;

using Queue = QList<QPair<std::uint64_t, QList<unsigned>>>;

// A rule set's policy lists come in no fixed order.
QList<unsigned> sorted(QList<unsigned> ids)
{
    // Sorts the by-value copy, so the caller's list keeps its order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Queue equality is ordered, both in sequences and in the policies of an item, so an expected
// value states the exact order of delivery. Where the policy order is not fixed, tests compare
// through sorted() instead.
Queue queue(std::initializer_list<QPair<std::uint64_t, QList<unsigned>>> items)
{
    return Queue(items);
}

// Each test gets its own controller, rules and two remote dispatchers, while the hub and the
// written rule set are shared by the suite. Tests call the controller's passes directly, so a
// result can be read as soon as the call returns. Rule ids 1 and 2 belong to Documents, 11 to
// Projects and 25 to no policy.
class ControllerRoutingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
        // Documents goes to both nodes, Projects to hostd alone.
        ASSERT_TRUE(writeRuleSet(RULE_SET,
                                 {replication(HOSTD, 5, {QStringLiteral("Documents"), QStringLiteral("Projects")},
                                              QStringLiteral("night.sch")),
                                  replication(HOSTE, 6, {QStringLiteral("Documents")}, QString())},
                                 {}));
    }

    // Runs after the last test's TearDown, so no controller is left when the hub goes.
    static void TearDownTestSuite()
    {
        delete sHub;
        sHub = nullptr;
    }

    // Order matters: the rules are loaded first, then both dispatchers enter the controller's
    // table, and the routes are made from that table last.
    void SetUp() override
    {
        // An ASSERT in SetUpTestSuite only leaves that function, so a hub that failed to start is
        // checked for again here, before it is used.
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(mDir.isValid());
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
        ControllerProbe::syncAcks(*mController).setup(nullptr, 200);
        RulesPtr const rules = boost::make_shared<Rules>(static_cast<int>(RULE_SET));
        // A rule set that did not load would make entries look acknowledged at once, as in the
        // test without rules, so the loaded id is checked before any routing.
        ASSERT_EQ(rules->ruleSetId(), RULE_SET);
        ControllerProbe::rules(*mController) = rules;
        mToD = dispatcher(HOSTD, {DOCUMENTS, PROJECTS}, QStringLiteral("night.sch"));
        mToE = dispatcher(HOSTE, {DOCUMENTS}, QString());
        ASSERT_TRUE(rules->createRoutes(ControllerProbe::dispatchers(*mController)));
    }

    // The controller goes while mToD, mToE, the log lines and the directory still exist.
    void TearDown() override { mController.reset(); }

    // Makes a remote destination: the source machine is left empty. The entry it queues stays put
    // until a test drains it, because a new dispatcher starts paused.
    DispatcherInfoPtr dispatcher(QString const& node, QList<unsigned> const& policies, QString const& schedule)
    {
        // Both limits, memory then disk, are 1 GiB, far above what these tests queue, so the
        // limits play no part unless a test makes a dispatcher of its own.
        DispatcherInfoPtr const info = boost::make_shared<DispatcherInfo>(
            MachineName(node), MachineName(), policies, 1, 1ull << 30, 1ull << 30, static_cast<int>(RULE_SET),
            schedule, eFilterFilesystem, mDir.path());
        // The id is the table's key; a test takes a dispatcher away by the same id.
        ControllerProbe::dispatchers(*mController).insert(info->id(), info);
        return info;
    }

    DisLogEntryPtr local(EntryShape const& shape) { return makeEntry(shape, Quarn::Context::machineName()); }

    // A connected dispatcher to this node's repository, with that memory
    // limit.
    DispatcherInfoPtr localDispatcher(std::uint64_t memoryLimit)
    {
        // Joins the table after SetUp has made the routes, and serves Documents alone. Tests
        // therefore queue to it by hand or look only at its state; they expect the routed Projects
        // entries at hostd.
        DispatcherInfoPtr const info = boost::make_shared<DispatcherInfo>(
            Quarn::Context::machineName(), MachineName(HOSTD), QList<unsigned>{DOCUMENTS}, 4, memoryLimit,
            1ull << 30, static_cast<int>(RULE_SET), QString(), eFilterFilesystem, mDir.path());
        ControllerProbe::dispatchers(*mController).insert(info->id(), info);
        // A paused dispatcher does not keep pace, and the tests using this one depend on its
        // keeping pace.
        info->setPaused(false);
        return info;
    }

    // The controller's journal list, reading one journal file of the test.
    std::shared_ptr<FileLogList> journal(std::uint64_t highWatermark, std::uint64_t lowWatermark)
    {
        // The file's content is a filler that is not parsed here; the list is told of the path and
        // is handed its entries by the test.
        QString const path = mDir.filePath(QStringLiteral("journal-1"));
        EXPECT_TRUE(writeFile(path, "records"));
        auto list = std::make_shared<FileLogList>(FileLogState(), highWatermark, lowWatermark, false);
        ControllerProbe::logList(*mController) = list;
        // Names the file that the entries added next belong to, so it has to come before the first
        // add.
        list->nextFile(path, 0);
        return list;
    }

    // Routes one local entry; its acknowledgement count afterwards.
    std::uint32_t route(EntryShape const& shape, DisLogEntryPtr* made = nullptr)
    {
        // Goes straight to the routing of one entry, past the input lists, so neither watermarks
        // nor a rule set switch come into it.
        DisLogEntryPtr const entry = local(shape);
        EXPECT_TRUE(entry);
        // EXPECT_TRUE records the failure but does not return, hence the separate check. 99 is a
        // count no test expects, so the caller's comparison fails too.
        if (!entry)
            return 99;
        ControllerProbe::processLogEntry(*mController, entry);
        if (made != nullptr)
            *made = entry;
        // What is still awaited after routing: one acknowledgement for each pairing of dispatcher
        // and policy, and 0 when nobody has to answer.
        return entry->ackCount();
    }

    // Declared first and so destroyed last, after the members that keep paths in it.
    QTemporaryDir mDir;
    // Declared before the controller, which is handed it in SetUp, so it also outlives a
    // controller that TearDown did not reset.
    ControllerProbe::LogLines mLog;
    std::unique_ptr<Controller> mController;
    DispatcherInfoPtr mToD;
    DispatcherInfoPtr mToE;

    static DispatchTestHub* sHub;
};

DispatchTestHub* ControllerRoutingTest::sHub = nullptr;

} // namespace

TEST_F(ControllerRoutingTest, EachDispatcherGetsTheEntryOnceWithItsDistinctPolicies)
{
    // One row: the entry to route, the acknowledgements it must then wait for, and what each
    // dispatcher must hold.
    struct Case {
        char const* what;
        EntryShape shape;
        std::uint32_t acks;
        Queue toD;
        Queue toE;
    };
    auto shape = [](std::uint64_t sequence, QList<unsigned> rules) {
        EntryShape made;
        made.sequence = sequence;
        made.rules = rules;
        return made;
    };
    // Carries rule 1, which routes to both nodes in the first row, so the flag alone accounts for
    // the empty queues.
    EntryShape blocked = shape(7, {1});
    blocked.extraFlags = LOG_FLAG_BLOCKED;
    // Also uses rule 1; only the rule set number differs from the first row.
    EntryShape newer = shape(8, {1});
    newer.ruleSet = RULE_SET + 1;
    // Acknowledgements are counted by policy, not by queue item. Rules 1 and 11 give hostd one
    // item with two policies and hoste one item with one policy: two items, but 2 + 1 = 3
    // acknowledgements. Rules 1 and 2 share Documents, so they give 1 + 1 = 2.
    Case const cases[] = {
        {"one policy, two routes", shape(1, {1}), 2, queue({{1, {DOCUMENTS}}}), queue({{1, {DOCUMENTS}}})},
        {"two policies to one dispatcher", shape(2, {1, 11}), 3, queue({{2, {DOCUMENTS, PROJECTS}}}),
         queue({{2, {DOCUMENTS}}})},
        {"two rules of one policy count once", shape(3, {1, 2}), 2, queue({{3, {DOCUMENTS}}}),
         queue({{3, {DOCUMENTS}}})},
        {"sync policy to one node", shape(4, {11}), 1, queue({{4, {PROJECTS}}}), Queue()},
        {"no rule ids", shape(5, {}), 0, Queue(), Queue()},
        {"sequence 0", shape(0, {1}), 0, Queue(), Queue()},
        {"blocked record", blocked, 0, Queue(), Queue()},
        {"newer rule set", newer, 0, Queue(), Queue()},
        {"rule of no policy", shape(9, {25}), 0, Queue(), Queue()},
    };
    // The rows share one controller. Draining both dispatchers after each row leaves them empty,
    // so a row sees its own entry alone.
    for (Case const& c : cases) {
        EXPECT_EQ(route(c.shape), c.acks) << c.what;
        EXPECT_EQ(drain(*mToD), c.toD) << c.what;
        EXPECT_EQ(drain(*mToE), c.toE) << c.what;
    }
}

TEST_F(ControllerRoutingTest, WithoutRulesEveryEntryIsAcknowledgedAtOnce)
{
    // Replaces the loaded rules with an empty object while both dispatchers stay in the table. The
    // same rule ids would otherwise give a count of 3.
    ControllerProbe::rules(*mController) = boost::make_shared<Rules>();
    EntryShape shape;
    shape.rules = {1, 11};
    EXPECT_EQ(route(shape), 0u);
    EXPECT_TRUE(drain(*mToD).isEmpty());
    EXPECT_TRUE(drain(*mToE).isEmpty());
}

TEST_F(ControllerRoutingTest, AGoneDispatcherConsumesItsShareAtOnce)
{
    // Only the table loses hoste: the routes made in SetUp are not rebuilt, and mToE keeps the
    // object alive.
    ControllerProbe::dispatchers(*mController).remove(mToE->id());
    EntryShape shape;
    shape.rules = {1};
    DisLogEntryPtr entry;
    // Documents goes to two nodes, and the missing one's share is taken off during routing: 2 - 1
    // = 1. Left in the count, that share would hold the entry for good, as nobody could
    // acknowledge it.
    EXPECT_EQ(route(shape, &entry), 1u);
    EXPECT_EQ(drain(*mToD), queue({{1, {DOCUMENTS}}}));
    // The one dispatcher left acknowledges: the entry is complete.
    EXPECT_TRUE(entry->ack());
    EXPECT_TRUE(entry->isAcked());
}

// Entries from links arrive with their policy lists and are routed by their
// origin (here one this rule set routes); one of a rule set not yet here
// waits on its link for the next round.
TEST_F(ControllerRoutingTest, EntriesFromOtherNodesKeepTheirPoliciesAndWaitForTheirRuleSet)
{
    // Built from an empty message, as the test uses nothing of the link but its list of entries.
    NetConnectionPtr const link = boost::make_shared<NetConnection>(Quarn::Msg(), Quarn::Context::address(), 0, 0);
    ControllerProbe::netConnections(*mController).append(link);
    EntryShape shape;
    shape.ruleSet = RULE_SET;
    DisLogEntryPtr const entry = local(shape);
    shape.sequence = 2;
    shape.ruleSet = RULE_SET + 1;
    DisLogEntryPtr const newer = local(shape);
    ASSERT_TRUE(entry && newer);
    // The policies come with the add, not from rule ids in the record. A record without rule ids
    // that is routed directly gets a count of 0; this one reaches both nodes.
    link->logList().add(entry, {DOCUMENTS});
    link->logList().add(newer, {DOCUMENTS});

    ControllerProbe::processLogs(*mController);
    // Documents to hostd and to hoste.
    EXPECT_EQ(entry->ackCount(), 2u);
    EXPECT_EQ(drain(*mToD), queue({{1, {DOCUMENTS}}}));
    EXPECT_EQ(drain(*mToE), queue({{1, {DOCUMENTS}}}));
    LogListItem waiting;
    // The pass did not consume the newer entry: it is still the next one the link hands out.
    ASSERT_TRUE(link->nextLog(waiting));
    EXPECT_EQ(waiting.mpoEntry, newer);
    // A count of 1, not 0, keeps the waiting entry from passing for acknowledged before it has
    // been routed.
    EXPECT_EQ(newer->ackCount(), 1u);
}

TEST_F(ControllerRoutingTest, LoggingThreadGetsOneItemPerRuleId)
{
    // Each routed entry is now also put on the logging list, whose items the test reads itself.
    ControllerProbe::loggingEnabled(*mController) = true;
    EntryShape shape;
    shape.rules = {1, 2};
    // Rules 1 and 2 are one policy for the dispatchers, so the count stays at 2; the logging items
    // add nothing to it.
    EXPECT_EQ(route(shape), 2u);
    auto const& logging = ControllerProbe::loggingList(*mController);
    ASSERT_EQ(logging->count(), 2);
    LogListEntry item;
    ASSERT_TRUE(logging->next(item));
    // For rule ids 1 and 2 the items read 1 and 2 in the position field, in the order of the
    // record's list. In the journal tests the same field holds a place in a file.
    EXPECT_EQ(item.mulPosition, 1u);
    ASSERT_TRUE(logging->next(item));
    EXPECT_EQ(item.mulPosition, 2u);

    // A blocked record reaches the logging thread and no dispatcher.
    shape.sequence = 2;
    shape.extraFlags = LOG_FLAG_BLOCKED;
    EXPECT_EQ(route(shape), 0u);
    // Reading with next() did not take the first two items off the count, so the blocked record's
    // two make 2 + 2 = 4.
    EXPECT_EQ(logging->count(), 4);
    drain(*mToD);
    drain(*mToE);
}

TEST_F(ControllerRoutingTest, DriverMessagesGetTheRuleSetsPolicies)
{
    // A rules-loaded record without rule ids gets the journaled file-system
    // policies and the current rule set.
    EntryShape loaded;
    // Rule ids are left empty and the rule set is 0, so whatever the record holds afterwards was
    // filled in by routing. The start-up and ping records below are copies of this shape.
    loaded.sequence = 10;
    loaded.packetType = ePacketLogMsg;
    loaded.messageType = BINARY_LOG_TYPE_RULES_LOADED;
    loaded.ruleSet = 0;
    DisLogEntryPtr entry;
    // Documents is the journaled policy and goes to both nodes. Projects is synchronous and stays
    // out, which makes 2 rather than 3.
    EXPECT_EQ(route(loaded, &entry), 2u);
    EXPECT_EQ(entry->logEntry().rules(), QList<unsigned>{DOCUMENTS});
    EXPECT_EQ(entry->logEntry().record()->ruleSet, RULE_SET);
    EXPECT_EQ(drain(*mToD), queue({{10, {DOCUMENTS}}}));
    drain(*mToE);

    // Start-up of the driver: every file-system policy, whatever its mode.
    EntryShape startup = loaded;
    startup.sequence = 11;
    startup.messageType = BINARY_LOG_TYPE_STARTUP;
    // Both policies to hostd and Documents to hoste: 2 + 1 = 3.
    EXPECT_EQ(route(startup, &entry), 3u);
    EXPECT_EQ(sorted(entry->logEntry().rules()), (QList<unsigned>{DOCUMENTS, PROJECTS}));
    // drain() empties the dispatcher, so the result is kept for the checks that follow.
    Queue const toD = drain(*mToD);
    ASSERT_EQ(toD.size(), 1);
    EXPECT_EQ(toD[0].first, 11u);
    EXPECT_EQ(sorted(toD[0].second), (QList<unsigned>{DOCUMENTS, PROJECTS}));
    drain(*mToE);

    // A ping: routed to every policy, the record itself unchanged.
    EntryShape ping = loaded;
    ping.sequence = 12;
    ping.messageType = BINARY_LOG_TYPE_PING_TEST;
    // Same count as for start-up, but here the policies are given to the dispatchers only and the
    // record's own list stays empty.
    EXPECT_EQ(route(ping, &entry), 3u);
    EXPECT_TRUE(entry->logEntry().rules().isEmpty());
    drain(*mToD);
    drain(*mToE);
}

TEST_F(ControllerRoutingTest, SnapshotMarkersNeedTheCurrentCookie)
{
    // Sets the running snapshot by hand: cookie, mode, policy and rule set. A matching marker
    // takes its policy and rule set from here.
    ControllerProbe::snapshot(*mController, QStringLiteral("cookie-1"), eCommsJournaled, DOCUMENTS, RULE_SET);
    EntryShape marker;
    marker.sequence = 20;
    marker.packetType = ePacketLogMsg;
    marker.messageType = BINARY_LOG_TYPE_SNAPSHOT_START;
    marker.ruleSet = 0;
    marker.messageText = "cookie-other";
    // Another snapshot's marker is dropped without an error: no dispatcher gets it and it counts
    // as done at once.
    EXPECT_EQ(route(marker), 0u);
    EXPECT_TRUE(drain(*mToD).isEmpty());

    marker.sequence = 21;
    marker.messageText = "cookie-1";
    DisLogEntryPtr entry;
    // The marker had neither rule ids nor a rule set; it gets the snapshot's Documents, which goes
    // to two nodes.
    EXPECT_EQ(route(marker, &entry), 2u);
    EXPECT_EQ(entry->logEntry().rules(), QList<unsigned>{DOCUMENTS});
    EXPECT_EQ(entry->logEntry().record()->ruleSet, RULE_SET);

    marker.sequence = 22;
    marker.messageType = BINARY_LOG_TYPE_SNAPSHOT_END;
    EXPECT_EQ(route(marker), 2u);
    // Both markers are drained together to show their order, start before end. Sequence 20, with
    // the wrong cookie, is absent.
    EXPECT_EQ(drain(*mToD), queue({{21, {DOCUMENTS}}, {22, {DOCUMENTS}}}));
    drain(*mToE);
}

TEST_F(ControllerRoutingTest, RecordsTheControllerMakesAreRoutedAsDriverRecords)
{
    ControllerProbe::spoofRulesLoaded(*mController, 0);
    Queue const toD = drain(*mToD);
    ASSERT_EQ(toD.size(), 1);
    // Unlike the driver's rules-loaded record in the test above, the one made by the controller
    // carries both policies.
    EXPECT_EQ(sorted(toD[0].second), (QList<unsigned>{DOCUMENTS, PROJECTS}));
    // The controller picks the sequence, so the test takes it from the queue. The next record it
    // makes must follow directly, as first + 1.
    std::uint64_t const first = toD[0].first;
    EXPECT_EQ(drain(*mToE), queue({{first, {DOCUMENTS}}}));

    // Rule 11 is in Projects, which only hostd receives, so hoste's queue must stay empty.
    ControllerProbe::spoofPolicyEvent(*mController, QStringLiteral("Projects"), 11);
    EXPECT_EQ(drain(*mToD), queue({{first + 1, {PROJECTS}}}));
    EXPECT_TRUE(drain(*mToE).isEmpty());
}

TEST_F(ControllerRoutingTest, ListsAreDrainedOnlyOutsideARuleSetSwitch)
{
    // References to the controller's own list pointers, so what is added here is what its next
    // pass reads.
    auto const& sync = ControllerProbe::syncList(*mController);
    auto const& async = ControllerProbe::asyncList(*mController);
    EntryShape shape;
    shape.rules = {11};
    shape.mode = eCommsSync;
    for (std::uint64_t sequence : {1u, 2u}) {
        shape.sequence = sequence;
        sync->add(LogListEntry{local(shape), 0});
    }
    shape.mode = eCommsAsync;
    shape.sequence = 3;
    async->add(LogListEntry{local(shape), 0});

    // While this is set, a pass leaves the input lists alone: both synchronous entries are still
    // there afterwards and no dispatcher has received anything.
    ControllerProbe::switchingRules(*mController) = true;
    ControllerProbe::processLogs(*mController);
    EXPECT_TRUE(drain(*mToD).isEmpty());
    EXPECT_EQ(sync->count(), 2);

    ControllerProbe::switchingRules(*mController) = false;
    ControllerProbe::processLogs(*mController);
    Queue const toD = drain(*mToD);
    // All three held entries come in one pass, and none was lost or sent twice by the pass during
    // the switch.
    EXPECT_EQ(toD, queue({{1, {PROJECTS}}, {2, {PROJECTS}}, {3, {PROJECTS}}}));
    SyncAckController& syncAcks = ControllerProbe::syncAcks(*mController);
    // The two synchronous entries are counted; the asynchronous one, though routed in the same
    // pass, is not.
    EXPECT_EQ(syncAcks.expectedAcks(), 2);
}

TEST_F(ControllerRoutingTest, AcknowledgementPassReleasesSyncEntriesInOrder)
{
    auto const& sync = ControllerProbe::syncList(*mController);
    std::vector<DisLogEntryPtr> entries;
    EntryShape shape;
    shape.rules = {11};
    shape.mode = eCommsSync;
    for (std::uint64_t sequence : {1u, 2u, 3u}) {
        shape.sequence = sequence;
        // Rule 11 has a single destination, so one ack() completes an entry.
        entries.push_back(local(shape));
        sync->add(LogListEntry{entries.back(), 0});
    }
    ControllerProbe::processLogs(*mController);
    EXPECT_EQ(drain(*mToD).size(), 3);
    SyncAckController& syncAcks = ControllerProbe::syncAcks(*mController);
    EXPECT_EQ(syncAcks.expectedAcks(), 3);

    // Entries 1 and 3 are complete while 2 is still open, a gap that the next pass must not step
    // over.
    entries[0]->ack();
    entries[2]->ack();
    ControllerProbe::processLogs(*mController);
    // Release stops at the first open entry: 1 leaves, 2 and 3 stay, although 3 is already
    // acknowledged. The count of expected acknowledgements falls by the entries released, from 3
    // to 2.
    EXPECT_EQ(sync->count(), 2);
    EXPECT_EQ(sync->lastAck(), 1u);
    EXPECT_EQ(syncAcks.expectedAcks(), 2);

    // Closing the gap lets 2 and the waiting 3 go in the same pass.
    entries[1]->ack();
    ControllerProbe::processLogs(*mController);
    EXPECT_EQ(sync->count(), 0);
    EXPECT_EQ(syncAcks.expectedAcks(), 0);
}

TEST_F(ControllerRoutingTest, AcknowledgedJournalEntriesPruneTheJournalAndAdvanceTheStateFile)
{
    QString const first = mDir.filePath(QStringLiteral("journal-1"));
    QString const second = mDir.filePath(QStringLiteral("journal-2"));
    ASSERT_TRUE(writeFile(first, "records"));
    ASSERT_TRUE(writeFile(second, "records"));
    // The watermarks are far above the positions used, so add() does not block the test thread.
    auto list = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
    ControllerProbe::logList(*mController) = list;
    QString const statePath = mDir.filePath(QStringLiteral("dis-state"));
    ControllerProbe::stateFile(*mController) = DistributorStateFile(statePath, DistributorStateFile::eFilesystem);
    ASSERT_TRUE(ControllerProbe::stateFile(*mController).open());

    // Journal entries 5, 6 in the first file and 8 in the second: the gap
    // is only traced, all three are routed.
    std::vector<DisLogEntryPtr> entries;
    EntryShape shape;
    shape.rules = {11};
    // Entries 5 and 6 are added under the first file and 8 under the second; this split decides
    // when a file may be deleted.
    list->nextFile(first, 0);
    for (std::uint64_t sequence : {5u, 6u}) {
        shape.sequence = sequence;
        entries.push_back(local(shape));
        // The second value is the entry's position in its journal file: 500 and 600 here.
        list->add(LogListEntry{entries.back(), sequence * 100});
    }
    list->nextFile(second, 0);
    shape.sequence = 8;
    entries.push_back(local(shape));
    list->add(LogListEntry{entries.back(), 800});
    ControllerProbe::processLogs(*mController);
    EXPECT_EQ(drain(*mToD), queue({{5, {PROJECTS}}, {6, {PROJECTS}}, {8, {PROJECTS}}}));

    // The destination's acknowledgements of 5 and 6 finish the first file.
    entries[0]->ack();
    entries[1]->ack();
    // A due time of 0 has always passed, so the next pass writes the state file instead of leaving
    // it for later.
    ControllerProbe::nextStateWrite(*mController) = 0;
    // False means the journal is not stalled. The deletion and the state write are side effects of
    // the same call.
    EXPECT_FALSE(ControllerProbe::processLogAcks(*mController));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));
    // Entry 8 is still open, so its file must stay on disk and in the list.
    EXPECT_EQ(list->fileCount(), 1);

    QFile state(statePath);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    FileLogState written;
    ASSERT_TRUE(written.decode(state.readAll(), mDir.path()));
    EXPECT_EQ(written.mulCurrentAck, 6u);
    // The first file is done: the resume point is the start of the second.
    EXPECT_EQ(written.msCurrentFile, second);
    EXPECT_EQ(written.mulCurrentPosition, 0u);
    state.close();

    // An advance between two due times is written at the next one.
    entries[2]->ack();
    // Puts the next write ahead of the present. The pass takes in the acknowledgement of 8, but
    // the file must still read 6.
    ControllerProbe::nextStateWrite(*mController) = Quarn::Context::systemTime() + 3600000;
    ControllerProbe::processLogAcks(*mController);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    ASSERT_TRUE(written.decode(state.readAll(), mDir.path()));
    EXPECT_EQ(written.mulCurrentAck, 6u);
    state.close();
    // Nothing more is acknowledged before this pass, so the 8 it writes was remembered from the
    // one before.
    ControllerProbe::nextStateWrite(*mController) = 0;
    ControllerProbe::processLogAcks(*mController);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    ASSERT_TRUE(written.decode(state.readAll(), mDir.path()));
    EXPECT_EQ(written.mulCurrentAck, 8u);
    // No later file follows the one holding entry 8, so the resume point is that entry's own
    // position, not the start of a next file.
    EXPECT_EQ(written.mulCurrentPosition, 800u);
}

// A dispatcher to a destination on this node that keeps pace and has
// reached its memory limit leaves the journal's entries where they are: the
// capture journal holds them on disk, and the acknowledgements that make
// room let them come. No disk cache starts for it.
TEST_F(ControllerRoutingTest, AFullDispatcherThatKeepsPaceLeavesTheJournalsEntriesWhereTheyAre)
{
    // Its size becomes the dispatcher's memory limit, so this one entry fills it exactly.
    DisLogEntryPtr const filler = local(EntryShape());
    ASSERT_TRUE(filler);
    DispatcherInfoPtr const full = localDispatcher(filler->size());
    // The entry is queued by hand and not routed, so the acknowledgement it waits for has to be
    // set here.
    filler->setAckCount(1);
    full->add(filler, {DOCUMENTS});
    boost::condition_variable condition;
    LogListItem sent;
    // Taken for sending but not acknowledged, the entry still counts against the limit.
    ASSERT_EQ(full->list().nextSend(sent, condition), DispatcherLogList::eNextSend);

    auto const list = journal(1u << 30, 1u << 29);
    EntryShape shape;
    shape.rules = {11};
    for (std::uint64_t sequence : {5u, 6u}) {
        shape.sequence = sequence;
        list->add(LogListEntry{local(shape), sequence * 100});
    }
    ControllerProbe::processLogs(*mController);
    // The journal's entries are for hostd, which has room. The one full dispatcher holds back the
    // journal as a whole, not just its own share.
    EXPECT_TRUE(drain(*mToD).isEmpty());
    EXPECT_EQ(full->writerState(), int(eStopped));

    // Its acknowledgement makes room: the journal's entries come.
    EXPECT_EQ(full->ack(DOCUMENTS, Quarn::Context::machineName(), filler->sequence()), MemoryAckList::eAckReleased);
    // Entries 5 and 6 were left in the list, so this second pass routes them without their being
    // added again.
    ControllerProbe::processLogs(*mController);
    EXPECT_EQ(drain(*mToD), queue({{5, {PROJECTS}}, {6, {PROJECTS}}}));
    EXPECT_EQ(full->writerState(), int(eStopped));
}

// A stalled journal sends to the disk cache only the dispatchers that do not
// keep pace (here a remote one); one to this node's repository that keeps
// pace lets the stall hold the capture back.
TEST_F(ControllerRoutingTest, AStalledJournalSpillsOnlyTheDispatchersThatDoNotKeepPace)
{
    // Has ample memory and is not paused, so it keeps pace throughout.
    DispatcherInfoPtr const keeping = localDispatcher(1ull << 30);
    // With the pause lifted, hostd's being remote is what keeps it from keeping pace. hoste stays
    // paused, and both must spill.
    mToD->setPaused(false);

    // A high watermark of 1 is passed by a single entry, so add() blocks and has to run on a
    // thread of its own.
    auto const list = journal(1, 0);
    EntryShape shape;
    shape.rules = {11};
    shape.sequence = 5;
    DisLogEntryPtr const entry = local(shape);
    // The collector, held back by the watermark.
    std::thread collector([&] { list->add(LogListEntry{entry, 500}); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // processLogAcks() returns true once the journal is stalled. The collector may not have
    // reached its wait yet, so the test polls, with a deadline in case the stall never comes.
    while (!ControllerProbe::processLogAcks(*mController) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The spill happens in this pass: both remote dispatchers start their cache, and the local
    // one's writer stays stopped.
    ControllerProbe::processLogs(*mController);
    EXPECT_EQ(keeping->writerState(), int(eStopped));
    EXPECT_EQ(mToD->writerState(), int(eStarting));
    EXPECT_EQ(mToE->writerState(), int(eStarting));
    // Must come before the join: nothing here acknowledges the entry, so the collector would stay
    // blocked in add() and the join would not return.
    list->resetTotal();
    collector.join();
}

TEST_F(ControllerRoutingTest, WithoutADriverConnectionALargeJournalAsksNothing)
{
    auto list = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
    ControllerProbe::logList(*mController) = list;
    // The entry added below stands at position 2000, twice this limit, so size alone would call
    // for a switch to a new journal file.
    ControllerProbe::maxFilterLogSize(*mController) = 1000;
    QString const journal = mDir.filePath(QStringLiteral("journal-1"));
    ASSERT_TRUE(writeFile(journal, "records"));
    list->nextFile(journal, 0);
    EntryShape shape;
    shape.rules = {11};
    shape.sequence = 1;
    list->add(LogListEntry{local(shape), 2000});
    // Without a driver connection nothing is asked and nothing is pending.
    ControllerProbe::processLogs(*mController);
    EXPECT_FALSE(ControllerProbe::logFileSwitchPending(*mController));
    drain(*mToD);
}

TEST_F(ControllerRoutingTest, ASynchronousSnapshotIsWrittenToItsLogWithoutItsData)
{
    QString const path = mDir.filePath(QStringLiteral("snapshot-log"));
    // The snapshot is synchronous, so the log takes records of that mode; the journaled record
    // further down checks this.
    ControllerProbe::snapshot(*mController, QStringLiteral("cookie-2"), eCommsSync, PROJECTS, RULE_SET);
    ControllerProbe::snapshotLog(*mController, path);
    EntryShape marker;
    marker.mode = eCommsSync;
    marker.packetType = ePacketLogMsg;
    marker.messageType = BINARY_LOG_TYPE_SNAPSHOT_START;
    marker.messageText = "cookie-2";
    marker.sequence = 1;
    DisLogEntryPtr start;
    // Routing the marker is what opens the log for writing; the acknowledgement count is of no
    // interest here.
    route(marker, &start);
    EXPECT_TRUE(ControllerProbe::writingSnapshotLog(*mController));

    // From its start marker on, records of the snapshot's mode: data writes
    // are left out, the rest written as packed; another mode's records are
    // not.
    QByteArray expected(start->logEntry().body().data(), static_cast<int>(start->logEntry().body().size()));
    // Routes one record and, where it belongs in the log, appends its packed body to the expected
    // bytes. The final comparison thus checks content, order and the absence of the other records.
    auto add = [&](std::uint64_t sequence, std::uint32_t kind, unsigned mode, bool written) {
        EntryShape shape;
        shape.sequence = sequence;
        shape.rules = {11};
        shape.mode = mode;
        shape.packetType = kind;
        DisLogEntryPtr entry;
        route(shape, &entry);
        if (written)
            expected.append(entry->logEntry().body().data(), static_cast<int>(entry->logEntry().body().size()));
    };
    add(2, ePacketWrite, eCommsSync, false);
    add(3, ePacketWritePathPosix, eCommsSync, false);
    add(4, ePacketCreatePosix, eCommsSync, true);
    // Same kind as the record before it, which is written; only the mode differs.
    add(5, ePacketCreatePosix, eCommsJournaled, false);
    marker.sequence = 6;
    marker.messageType = BINARY_LOG_TYPE_SNAPSHOT_END;
    DisLogEntryPtr end;
    route(marker, &end);
    // The end marker is itself the last record in the log.
    expected.append(end->logEntry().body().data(), static_cast<int>(end->logEntry().body().size()));
    EXPECT_FALSE(ControllerProbe::writingSnapshotLog(*mController));
    // A kind and mode that were written earlier, now left out because the end marker has passed.
    add(7, ePacketCreatePosix, eCommsSync, false);
    // Closed before the file is read back, so that the comparison sees all that was written.
    ControllerProbe::closeSnapshotLog(*mController);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);
    drain(*mToD);
    drain(*mToE);
}
