/*
 * Follows a version from the save that parks it to the event that announces it. A save puts an
 * entry on the store's retire list with an expiry on the source's clock, and that clock moves by
 * timeStamp() or by the answer to a ping. At expiry the version is counted, its event is sent and
 * its deduplication queued, or both wait for the commit under a hold. The tests also cover what
 * bypasses or interrupts this: resynchronisation, no parking, a missing event sender, failed or
 * late pings, and saving the state.
 */
#include "versionstest.h"

#include "baselibrary/childmanager.h"

#include <QDateTime>

#include <chrono>
#include <thread>

namespace {

// The time base in seconds of the source's clock. The tests write every source time as an offset
// from it, so expiry can be worked out by hand.
constexpr std::uint32_t T0 = 1000000;

class StoreVersionsTest : public VersionsTest {
protected:
    // A file whose first version has been announced: its file id.
    std::uint64_t versionedFile(QString const& name)
    {
        // Creating the file announces nothing. The save at T0 parks a version, and the time stamp
        // at its exact expiry announces it, so callers start with one event and an empty retire
        // list.
        std::uint64_t const id = fileWith(mpoStore->rootId(), name, "v0");
        save(mpoStore->rootId(), name, "v1", T0);
        mpoStore->timeStamp(T0 + Store::RETIRE_DELAY);
        return id;
    }

    // Waits, up to the ping's answer period and a little more, until the
    // store hands a ping out; false when it does not.
    bool pingDue()
    {
        // A steady clock is used, so a change of the system time cannot shorten or stretch the
        // wait.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Asking has an effect: the call that returns true hands the ping out, and later calls
        // return false until it is answered, fails or is overdue. The loop must therefore stop at
        // the first true.
        while (!mpoStore->retirePingDue()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

TEST_F(StoreVersionsTest, TwoSavesThreeSecondsApartGiveOneVersion)
{
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const id = versionedFile(QStringLiteral("Report.doc"));
    std::uint64_t const before = nodeOf(id);
    ASSERT_EQ(versionEvents().size(), 1);
    // The event names the node the file has now. A first version has no predecessor, which shows
    // as 0.
    EXPECT_EQ(versionEvents()[0].mulObject, before);
    EXPECT_EQ(versionEvents()[0].mulPrevious, 0u);

    save(root, QStringLiteral("Report.doc"), "v2", T0 + 10);
    std::uint64_t const after = nodeOf(id);
    // The version before was already announced, so its node is left as it is and this save moves
    // the file to a new one.
    EXPECT_NE(after, before);
    // The name in other letter case finds the same file and the same parked version. Three seconds
    // lie within the delay, so the save goes into the same node and moves the expiry from T0 + 15
    // to T0 + 18.
    save(root, QStringLiteral("report.DOC"), "v3", T0 + 13);
    EXPECT_EQ(nodeOf(id), after);
    EXPECT_EQ(mpoStore->retireList().size(), 1u);
    // One second before the expiry nothing may happen; the stamp at T0 + 18, which is T0 + 13 plus
    // the delay of 5, is the first that counts.
    mpoStore->timeStamp(T0 + 17);
    EXPECT_EQ(versionEvents().size(), 1);
    mpoStore->timeStamp(T0 + 18);
    ASSERT_EQ(versionEvents().size(), 2);
    EXPECT_EQ(versionEvents()[1].muiType, Event::eVersion);
    EXPECT_EQ(versionEvents()[1].mulObject, after);
    // The predecessor is the last announced version. The contents "v2" never had an event, because
    // "v3" replaced them while they were parked.
    EXPECT_EQ(versionEvents()[1].mulPrevious, before);
    EXPECT_EQ(contents(id), QByteArray("v3"));
    EXPECT_TRUE(mpoStore->retireList().empty());
}

TEST_F(StoreVersionsTest, ExpiredVersionsAreAnnouncedCountedAndQueued)
{
    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("a"), "x");
    save(mpoStore->rootId(), QStringLiteral("a"), "y", T0);
    ASSERT_EQ(mpoStore->retireList().size(), 1u);
    EXPECT_EQ(mpoStore->retireList().front()->muiExpire, T0 + Store::RETIRE_DELAY);
    // A parked version sets a time for the next ping, but the ping is not due yet: the two calls
    // answer different questions.
    EXPECT_NE(mpoStore->nextPing(), 0u);
    EXPECT_FALSE(mpoStore->retirePingDue());
    EXPECT_TRUE(versionEvents().isEmpty());
    EXPECT_EQ(dedupQueued(), 0u);

    mpoStore->timeStamp(T0 + 4);
    EXPECT_TRUE(versionEvents().isEmpty());
    // The source's answer to a ping moves the clock too.
    mpoStore->retirePing(T0 + 5);
    ASSERT_EQ(versionEvents().size(), 1);
    EXPECT_EQ(versionEvents()[0].mulObject, nodeOf(id));
    EXPECT_EQ(versionEvents()[0].muiObjectType, FILE_TYPE);
    FileNode::Pointer node = live(id);
    // Expiry does four things at once: it counts the version on the node, marks the node, queues
    // one deduplication and removes the entry.
    EXPECT_EQ(node->versionCount(), 1u);
    EXPECT_TRUE(node->versionMark());
    EXPECT_EQ(dedupQueued(), 1u);
    EXPECT_TRUE(mpoStore->retireList().empty());
    // Zero means that no ping is planned, since nothing is parked any more.
    EXPECT_EQ(mpoStore->nextPing(), 0u);
    EXPECT_FALSE(mpoStore->retirePingDue());
}

// Versions that expire under a hold (an entry that waits for its durable
// point) hold their events and their deduplication for the commit; without
// one (a ping's answer), those that expire together go at once.
TEST_F(StoreVersionsTest, TheDeduplicationOfAVersionIsQueuedWhenItExpires)
{
    std::uint64_t const root = mpoStore->rootId();
    for (QString const name : {QStringLiteral("a"), QStringLiteral("b")})
        fileWith(root, name, "x");
    for (QString const name : {QStringLiteral("a"), QStringLiteral("b")})
        save(root, name, "y", T0);
    {
        // The inner block limits the hold to this one time stamp. The entries leave the retire
        // list at expiry even so; only the events and the deduplication are kept back.
        Event::Hold const hold;
        mpoStore->timeStamp(T0 + Store::RETIRE_DELAY);
        EXPECT_TRUE(mpoStore->retireList().empty());
        EXPECT_TRUE(versionEvents().isEmpty()) << "held for the commit";
        EXPECT_EQ(dedupQueued(), 0u) << "held for the commit";
    }
    // The commit delivers what was held, one event and one deduplication for each of the two
    // files.
    mpoStore->commitEvents();
    EXPECT_EQ(versionEvents().size(), 2);
    EXPECT_EQ(dedupQueued(), 2u);

    for (QString const name : {QStringLiteral("a"), QStringLiteral("b")})
        save(root, name, "z", T0 + 10);
    // The second round has no hold, so both numbers rise from 2 to 4 without a commit.
    mpoStore->timeStamp(T0 + 10 + Store::RETIRE_DELAY);
    EXPECT_EQ(versionEvents().size(), 4);
    EXPECT_EQ(dedupQueued(), 4u);
}

TEST_F(StoreVersionsTest, TimeStampsThatAreNotLaterChangeNothing)
{
    fileWith(mpoStore->rootId(), QStringLiteral("f"), "x");
    save(mpoStore->rootId(), QStringLiteral("f"), "y", T0);
    struct CaseS {
        std::uint32_t muiTime;
        std::uint32_t muiExpected;
    } const cases[] = {{0, T0}, {T0 - 1, T0}, {T0, T0}, {T0 + 4, T0 + 4}, {T0 + 3, T0 + 4}};
    for (CaseS const& test : cases) {
        SCOPED_TRACE(test.muiTime);
        mpoStore->timeStamp(test.muiTime);
        EXPECT_EQ(mpoStore->timeStamp(), test.muiExpected);
        EXPECT_EQ(mpoStore->retireList().size(), 1u);
    }
    // Once, for the first time the store heard of.
    EXPECT_EQ(traceText().count(QStringLiteral("Clock has moved forward")), 1);
    // The limit is tested from both sides. This step is exactly CLOCK_JUMP and is not reported;
    // the next goes one second further than that and is. The parked version expires on the way and
    // is announced once.
    mpoStore->timeStamp(T0 + 4 + Store::CLOCK_JUMP);
    EXPECT_EQ(traceText().count(QStringLiteral("Clock has moved forward")), 1);
    mpoStore->timeStamp(T0 + 4 + 2 * Store::CLOCK_JUMP + 1);
    EXPECT_EQ(traceText().count(QStringLiteral("Clock has moved forward")), 2);
    EXPECT_TRUE(mpoStore->retireList().empty());
    EXPECT_EQ(versionEvents().size(), 1);
}

TEST_F(StoreVersionsTest, AVersionRetiredWithoutVersioningOnlyPassesItsPredecessorOn)
{
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const id = versionedFile(QStringLiteral("f"));
    std::uint64_t const first = nodeOf(id);
    ASSERT_EQ(versionEvents().size(), 1);
    {
        // Moves the clock well past the first version's expiry, so the entry made below belongs to
        // a new period that starts at T0 + 20.
        mpoStore->timeStamp(T0 + 20);
        DirKey key = keyOf(root, QStringLiteral("f"));
        std::shared_ptr<ActiveHandle> handle = mpoStore->openActiveHandle(key, Store::MustExist);
        handle->version(key, QStringList{QStringLiteral("f")}, {}, {}, RULE_SET, {1});
        // The handle has already noted the announced version as predecessor. This is what must
        // survive when the new version is given up.
        EXPECT_EQ(handle->pendingVersion().mulPrevFileNode, first);
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::Dedup, 1);
        ASSERT_TRUE(handle->write(*stream, T0 + 20, 0, "w", 1, false, 1));
        // The handle's version is retired without being versioned: its rule set is cleared, and
        // what is parked is an entry without a node that only remembers the predecessor.
        handle->retiredVersion(Store::DoNotVersion);
        EXPECT_EQ(handle->pendingVersion().muiRuleSet, 0u);
    }
    ASSERT_EQ(mpoStore->retireList().size(), 1u);
    EXPECT_FALSE(mpoStore->retireList().front()->mpoNode);
    // A save within 5 seconds takes its predecessor over.
    save(root, QStringLiteral("f"), "z", T0 + 22);
    mpoStore->timeStamp(T0 + 40);
    ASSERT_EQ(versionEvents().size(), 2);
    EXPECT_EQ(versionEvents()[1].mulObject, nodeOf(id));
    EXPECT_EQ(versionEvents()[1].mulPrevious, first);

    // Without a follower it goes quietly.
    {
        // The same again, but no save follows. The clock stands at T0 + 40, so the stamp at T0 +
        // 60 is well past the entry's expiry, and still no third event appears.
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(id, Store::MustExist);
        DirKey const key = keyOf(root, QStringLiteral("f"));
        handle->version(key, QStringList{QStringLiteral("f")}, {}, {}, RULE_SET, {1});
        handle->retiredVersion(Store::DoNotVersion);
    }
    mpoStore->timeStamp(T0 + 60);
    EXPECT_EQ(versionEvents().size(), 2);
}

TEST_F(StoreVersionsTest, DuringAResynchronisationVersionsAreAnnouncedAtOnce)
{
    std::uint64_t const root = mpoStore->rootId();
    fileWith(root, QStringLiteral("f"), "x");
    mpoStore->setResync(true);
    save(root, QStringLiteral("f"), "y", T0);
    // The event comes with the save itself, with a type of its own, and neither an entry nor a
    // ping is left behind.
    ASSERT_EQ(versionEvents().size(), 1);
    EXPECT_EQ(versionEvents()[0].muiType, Event::eVersionResync);
    EXPECT_TRUE(mpoStore->retireList().empty());
    EXPECT_FALSE(mpoStore->retirePingDue());

    // A weak one too.
    DirKey key = keyOf(root, QStringLiteral("f"));
    std::shared_ptr<ActiveHandle> handle = mpoStore->openActiveHandle(key, Store::MustExist);
    handle->version(key, QStringList{QStringLiteral("f")}, {}, {}, RULE_SET, {1});
    // The rename, made while the handle still has its version open, brings the second event at
    // once.
    handle->rename(root, QStringList{QStringLiteral("g")}, {}, {}, RULE_SET, {1});
    ASSERT_EQ(versionEvents().size(), 2);
    EXPECT_EQ(versionEvents()[1].muiType, Event::eVersionResync);
    EXPECT_TRUE(mpoStore->retireList().empty());
    handle->resetFlag();
    // Letting the handle go brings a third event. Its type is the ordinary one although the
    // resynchronisation is still on.
    handle.reset();
    ASSERT_EQ(versionEvents().size(), 3);
    EXPECT_EQ(versionEvents()[2].muiType, Event::eVersion);

    mpoStore->setResync(false);
    // Without parking the event is immediate as well, but it has the ordinary type: only a
    // resynchronisation uses the other one.
    mpoStore->setNoParking(true);
    save(root, QStringLiteral("f"), "z", T0 + 1);
    ASSERT_EQ(versionEvents().size(), 4);
    EXPECT_EQ(versionEvents()[3].muiType, Event::eVersion);
    EXPECT_TRUE(mpoStore->retireList().empty());
}

TEST_F(StoreVersionsTest, TheRetireListStaysInExpiryOrder)
{
    std::uint64_t const root = mpoStore->rootId();
    QStringList const names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    QList<std::uint64_t> nodes;
    for (QString const& name : names) {
        std::uint64_t const id = fileWith(root, name, "x");
        // The node is noted before any save. The first save of a new file stays in its node, so
        // these are the numbers the events must name.
        nodes.append(nodeOf(id));
    }
    save(root, names[0], "1", T0);
    save(root, names[1], "1", T0 + 2);
    save(root, names[2], "1", T0 + 2);
    save(root, names[3], "1", T0 + 3);
    // A new save of "a" moves it behind the others.
    save(root, names[0], "2", T0 + 3);
    QStringList order;
    for (auto const& retired : mpoStore->retireList())
        order.append(retired->msName);
    EXPECT_EQ(order, (QStringList{names[1], names[2], names[3], names[0]}));

    // Expires "b" and "c" together, and their events keep the order of the list. The two left need
    // a ping of their own, so nextPing() is not zero.
    mpoStore->timeStamp(T0 + 7);
    ASSERT_EQ(versionEvents().size(), 2);
    EXPECT_EQ(versionEvents()[0].mulObject, nodes[1]);
    EXPECT_EQ(versionEvents()[1].mulObject, nodes[2]);
    EXPECT_EQ(mpoStore->retireList().size(), 2u);
    EXPECT_NE(mpoStore->nextPing(), 0u);
    mpoStore->timeStamp(T0 + 8);
    EXPECT_EQ(versionEvents().size(), 4);
    EXPECT_EQ(mpoStore->nextPing(), 0u);
    EXPECT_FALSE(mpoStore->retirePingDue());
    // A late failure must not plan a new ping when nothing is parked.
    mpoStore->retirePingFailed();
    EXPECT_EQ(mpoStore->nextPing(), 0u);
}

TEST_F(StoreVersionsTest, WithoutAnEventSenderRetirementOnlyClears)
{
    fileWith(mpoStore->rootId(), QStringLiteral("f"), "x");
    // Records that creating the file may have left are dropped, so that anything found at the end
    // comes from the save or the time stamp.
    mpoChannel->mtRecords.clear();
    mpoStore->setEventSender(nullptr);
    save(mpoStore->rootId(), QStringLiteral("f"), "y", T0);
    // With nobody to tell, the list is already empty right after the save; the stamp past the
    // delay then has nothing to announce.
    EXPECT_TRUE(mpoStore->retireList().empty());
    mpoStore->timeStamp(T0 + 10);
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());
}

TEST_F(StoreVersionsTest, ReleasesAndDeduplicationOfVersions)
{
    std::uint64_t const id = versionedFile(QStringLiteral("f"));
    std::uint64_t const node = nodeOf(id);
    Quarn::ChildManager thread;
    Quarn::Buffer buffer;
    EXPECT_TRUE(mpoStore->dedupVersion(thread, node, buffer));
    // A node number the test never created also counts as done, as does its release below. Work
    // queued for a version that has gone in the meantime therefore does not fail.
    EXPECT_TRUE(mpoStore->dedupVersion(thread, node + 999, buffer));

    EXPECT_TRUE(mpoStore->releaseFileNode(node + 999, Store::Version));
    EXPECT_EQ(live(id)->versionCount(), 1u);
    // Releasing a version lowers only the version count, from 1 to 0. The file's own reference
    // stays and keeps the node.
    EXPECT_TRUE(mpoStore->releaseFileNode(node, Store::Version));
    EXPECT_EQ(live(id)->versionCount(), 0u);
    EXPECT_EQ(live(id)->referenceCount(), 1u);
    // Without Version the release takes the reference itself. It was the last one, so the node can
    // no longer be opened; NeedNotExist lets the lookup return nothing.
    EXPECT_TRUE(mpoStore->releaseFileNode(node, Store::DoNotVersion));
    EXPECT_FALSE(mpoStore->passiveHandle(node, Store::NeedNotExist));
}

TEST_F(StoreVersionsTest, RetiredVersionsSurviveASaveOfTheState)
{
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const id = fileWith(root, QStringLiteral("kept"), "x");
    fileWith(root, QStringLiteral("quiet"), "x");
    save(root, QStringLiteral("kept"), "y", T0);
    {
        DirKey key = keyOf(root, QStringLiteral("quiet"));
        std::shared_ptr<ActiveHandle> handle = mpoStore->openActiveHandle(key, Store::MustExist);
        // Parks an entry without a node beside the real one, so that both kinds go through saving
        // and restoring.
        handle->version(key, QStringList{QStringLiteral("quiet")}, {}, {}, RULE_SET, {1});
        handle->retiredVersion(Store::DoNotVersion);
    }
    std::uint64_t const node = nodeOf(id);
    std::uint32_t const clock = mpoStore->timeStamp();
    AlignedPackBuffer saved(4096);
    // Takes the entries out of the store, so from here on the test holds them and the list is
    // empty.
    Store::RetiredList retired = mpoStore->takeRetired();
    ASSERT_EQ(retired.size(), 2u);
    EXPECT_TRUE(mpoStore->retireList().empty());
    QList<QByteArray> records;
    for (auto const& entry : retired) {
        saved.reset();
        ASSERT_TRUE(entry->save(saved));
        // Saving an entry also lets go of its node.
        EXPECT_FALSE(entry->mpoNode);
        // The bytes are copied because the next round resets the same buffer.
        records.append(QByteArray(saved.extent().data(), static_cast<qsizetype>(saved.extent().size())));
    }
    // The entries go before the store is closed and opened again.
    retired.clear();

    reopen(1);
    // The clock is not part of the records. It is set again first, so the restored versions meet
    // the same source time as before.
    mpoStore->restoreTimeStamp(clock);
    for (QByteArray const& record : records) {
        AlignedUnpackBuffer unpack;
        unpack.fromRawData(record);
        // Both records are accepted, but the one without a node is not parked again, which leaves
        // one entry of the two.
        EXPECT_TRUE(mpoStore->restoreRetired(3, unpack));
    }
    ASSERT_EQ(mpoStore->retireList().size(), 1u);
    EXPECT_EQ(mpoStore->retireList().front()->mpoNode->nodeNumber(), node);
    EXPECT_EQ(mpoStore->retireList().front()->msName, QStringLiteral("kept"));
    // Not taken over by a later save of the name: both are announced.
    save(root, QStringLiteral("kept"), "z", clock + 1);
    mpoStore->timeStamp(clock + 10);
    EXPECT_EQ(versionEvents().size(), 2);

    // A record cut after 12 bytes must be refused.
    QByteArray const cut = records.front().left(12);
    AlignedUnpackBuffer broken;
    broken.fromRawData(cut);
    EXPECT_FALSE(mpoStore->restoreRetired(3, broken));
}

// An answer that comes while the store resynchronises moves no clock, but a
// ping is still asked for afterwards: the parked version does not wait for
// the source's next change.
TEST_F(StoreVersionsTest, APingAnsweredDuringAResynchronisationIsAskedAgainAfterIt)
{
    std::uint64_t const root = mpoStore->rootId();
    fileWith(root, QStringLiteral("f"), "x");
    save(root, QStringLiteral("f"), "y", T0);
    // Leaves one second of the delay, so the ping falls due after a short wait.
    mpoStore->timeStamp(T0 + 4);
    ASSERT_TRUE(pingDue());
    mpoStore->setResync(true);
    mpoStore->retirePing(T0 + 5);
    EXPECT_TRUE(versionEvents().isEmpty()) << "no clock moves during a resynchronisation";
    mpoStore->setResync(false);
    ASSERT_TRUE(pingDue()) << "the next ping goes";
    // The same time as the ignored answer. Now it reaches the expiry at T0 + 5 and the version is
    // announced.
    mpoStore->retirePing(T0 + 5);
    EXPECT_EQ(versionEvents().size(), 1);

    // The same for a ping that failed while the store resynchronised.
    save(root, QStringLiteral("f"), "z", T0 + 6);
    mpoStore->timeStamp(T0 + 10);
    ASSERT_TRUE(pingDue());
    mpoStore->setResync(true);
    mpoStore->retirePingFailed();
    mpoStore->setResync(false);
    ASSERT_TRUE(pingDue());

    // A ping that is never answered is handed out again.
    auto const sent = std::chrono::steady_clock::now();
    // The ping before this one was neither answered nor reported as failed. Only the end of its
    // answer period makes another due. The 100 milliseconds allowed below cover "sent" being taken
    // a little after that ping was handed out.
    ASSERT_TRUE(pingDue()) << "asked again once its answer is overdue";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(Store::PING_ANSWER_MS - 100));
}

TEST_F(StoreVersionsTest, ThePingIsDueWhenTheFirstVersionShouldHaveExpired)
{
    std::uint64_t const root = mpoStore->rootId();
    fileWith(root, QStringLiteral("f"), "x");
    fileWith(root, QStringLiteral("g"), "x");
    EXPECT_FALSE(mpoStore->retirePingDue());
    save(root, QStringLiteral("f"), "y", T0);
    save(root, QStringLiteral("g"), "y", T0 + 4);
    // One second of the source's clock is left for "f".
    mpoStore->timeStamp(T0 + 4);
    // The ping's time is in milliseconds of the local clock, while expiry is in the source's
    // seconds. "f" expires at T0 + 5 and the clock stands at T0 + 4, so it lies at most 1000 ms
    // ahead. "now" is read after "due" so that the upper limit holds however long the calls take.
    std::uint64_t const due = mpoStore->nextPing();
    std::uint64_t const now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
    EXPECT_GT(due, now);
    EXPECT_LE(due, now + 1000);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition itself takes the ping, so it must come first and end the loop when it is true.
    while (!mpoStore->retirePingDue() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()), due);
    // Handed out once until answered.
    EXPECT_FALSE(mpoStore->retirePingDue());
    mpoStore->retirePingFailed();
    // After a failure the next try is counted from at least the old due time, so the ping is not
    // handed out again at once.
    EXPECT_GE(mpoStore->nextPing(), due + Store::PING_RETRY_MS);
    EXPECT_FALSE(mpoStore->retirePingDue());
    // The answer carries the source's time.
    mpoStore->retirePing(T0 + 5);
    EXPECT_EQ(versionEvents().size(), 1);
    // Only "f" has expired; "g", saved at T0 + 4, waits until T0 + 9 and needs the next ping.
    EXPECT_EQ(mpoStore->retireList().size(), 1u);
    EXPECT_NE(mpoStore->nextPing(), 0u);
    mpoStore->setResync(true);
    EXPECT_FALSE(mpoStore->retirePingDue());
}

// The source's data can bring its time before the answer to a ping that was
// asked in the same second: that answer moves no clock and expires nothing,
// and the versions still parked get the next ping instead of waiting for the
// source's next change.
TEST_F(StoreVersionsTest, AnAnswerNoLaterThanTheClockLeavesTheNextPingAsked)
{
    std::uint64_t const root = mpoStore->rootId();
    fileWith(root, QStringLiteral("f"), "x");
    save(root, QStringLiteral("f"), "y", T0);
    mpoStore->timeStamp(T0 + 4);
    ASSERT_TRUE(pingDue());
    // One answer equals the clock and one lies before it; neither is later, so both must leave the
    // version parked.
    for (std::uint32_t const stale : {T0 + 4, T0 + 3}) {
        SCOPED_TRACE(stale);
        mpoStore->retirePing(stale);
        EXPECT_TRUE(versionEvents().isEmpty());
        EXPECT_EQ(mpoStore->retireList().size(), 1u);
        EXPECT_NE(mpoStore->nextPing(), 0u) << "the parked version is left without a ping";
        // Each stale answer ends the ping before it, so the next round needs a new one, as does
        // the real answer after the loop.
        ASSERT_TRUE(pingDue());
    }
    mpoStore->retirePing(T0 + 5);
    EXPECT_EQ(versionEvents().size(), 1);
    EXPECT_EQ(mpoStore->nextPing(), 0u);
}

TEST_F(StoreVersionsTest, ARetiredVersionTakenForTheStateCanStillBeAnnounced)
{
    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("f"), "x");
    save(mpoStore->rootId(), QStringLiteral("f"), "y", T0);
    Store::RetiredList retired = mpoStore->takeRetired();
    ASSERT_EQ(retired.size(), 1u);
    // The ping goes with the entries: once they are taken out, the store has nothing to ask the
    // source about.
    EXPECT_EQ(mpoStore->nextPing(), 0u);
    // What the state file could not keep is announced instead of dropped.
    mpoStore->announceRetired(*retired.front());
    ASSERT_EQ(versionEvents().size(), 1);
    EXPECT_EQ(versionEvents()[0].mulObject, nodeOf(id));
    EXPECT_FALSE(retired.front()->mpoNode);
    EXPECT_EQ(live(id)->versionCount(), 1u);
}

} // namespace
