// Retirement against the repository program itself, on the scene of
// repositoryscene.h: its one policy keeps each version of its files for
// three seconds. The test hands the repository two sources and feeds each
// store a few saves of two files.
#include "replication/catalogstore/retirement/tests/repositoryscene.h"
#include "replication/catalogstore/store/terminator.h"
#include "replication/repository/tests/capturerecords.h"
#include "test/support/msgwait.h"

#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <boost/make_shared.hpp>

#include <csignal>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

using namespace RepositoryScene;

namespace {

using R = CaptureRecord;

// Create dispositions of the capture records: a new file, an existing one.
std::uint32_t const NEW_FILE = 2;
std::uint32_t const EXISTING_FILE = 1;
QString const DELETE_FAILED = QStringLiteral("Metadata Store store delete failed, replay id %1i");
QString const PUT_BACK = QStringLiteral("Delete store failed, replay id %1i");
QString const STORE_DELETED = QStringLiteral("Store deleted, replay id %1i");

// The versioned store, and the replicated one that is deleted (without
// versions, which the repository's deduplication would keep open for a
// while after their store is deleted).
SourceS const KEPT{QStringLiteral("hosta@0001"), 5, 2, VERSION_OPERATION};
SourceS const DELETED{QStringLiteral("hostb@0001"), 6, 3, REPLICATE_OPERATION};

class RetirementRepository : public RepositorySceneTest {
protected:
    bool start(unsigned interval) { return startScene({KEPT, DELETED}, QStringLiteral("3 Seconds"), interval); }

    // The store's retirement interval from its next start.
    bool setInterval(unsigned seconds)
    {
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("RetirementInterval"), seconds, Quarn::XmlList::eSetModify);
        return config.save();
    }

    // The source's entries as the capture daemon of run `run` numbers them,
    // stamped with times from `base` on: a folder with two files, a save of
    // each at +30 and of the first at +10. The clock moves past each save's
    // settling time at +20 and +50, each time with a file of its own.
    static QList<LogEntryPtr> firstEntries(NumberedRecords& number, std::uint32_t base)
    {
        return {number(R::createWin(1, "/src", false, NEW_FILE, true), base),
                number(R::close(1), base),
                number(R::createWin(10, "/src/a", false, NEW_FILE), base),
                number(R::write(10, 0, "a, first"), base),
                number(R::close(10), base),
                number(R::createWin(11, "/src/b", false, NEW_FILE), base),
                number(R::write(11, 0, "b, first"), base),
                number(R::close(11), base),
                number(R::createWin(12, "/src/a", true, EXISTING_FILE), base + 10),
                number(R::write(12, 0, "a, second"), base + 10),
                number(R::close(12), base + 10),
                number(R::createWin(13, "/src/tick1", false, NEW_FILE), base + 20),
                number(R::close(13), base + 20)};
    }
    static QList<LogEntryPtr> laterEntries(NumberedRecords& number, std::uint32_t base)
    {
        return {number(R::createWin(14, "/src/a", true, EXISTING_FILE), base + 30),
                number(R::write(14, 0, "a, third!"), base + 30),
                number(R::close(14), base + 30),
                number(R::createWin(15, "/src/b", true, EXISTING_FILE), base + 30),
                number(R::write(15, 0, "b, second"), base + 30),
                number(R::close(15), base + 30),
                number(R::createWin(16, "/src/tick2", false, NEW_FILE), base + 50),
                number(R::close(16), base + 50)};
    }

    // Feeds the source's store; with `snapshot` a user snapshot of it is
    // taken between the second and the third save of the first file.
    bool feed(SourceS const& source, std::uint64_t run, bool snapshot)
    {
        NumberedRecords number(run, RULE_SET);
        std::uint32_t const base = now() - 300;
        if (!connect(source))
            return false;
        if (!mpoDispatcher->feed(firstEntries(number, base)))
            return false;
        if (snapshot && !userSnapshot(source, QStringLiteral("between")))
            return false;
        return mpoDispatcher->feed(laterEntries(number, base));
    }

    // The version records of a store: object id -> file name.
    QMap<QString, QString> versions(unsigned store)
    {
        QMap<QString, QString> found;
        for (auto const& record : mpoIndexes->records(
                 mpoIndexes->moVersion,
                 {number(QStringLiteral("RecordType"), MdDbFields::eVersion), number(QStringLiteral("StoreId"), store)},
                 {QStringLiteral("ObjId"), QStringLiteral("FileName")}))
            found.insert(record.value(QStringLiteral("ObjId")), record.value(QStringLiteral("FileName")));
        return found;
    }

    unsigned retentions(unsigned store)
    {
        return mpoIndexes->count(mpoIndexes->moRetention,
                                 {number(QStringLiteral("RecordType"), MdDbFields::eVersionRetention),
                                  number(QStringLiteral("StoreId"), store)});
    }

    // Whether the store's delete queue holds a store delete of `replay`.
    bool deleteQueued(unsigned replay) const
    {
        QByteArray const start = Terminator::packDelete(Terminator::eDeleteStore, replay, QString()).left(8);
        QDir const directory(moStore.catalog());
        for (QString const& name : directory.entryList({Terminator::QUEUE_FILE + QLatin1Char('*')}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(start))
                return true;
        }
        return false;
    }

    // Registers the test's context for the repository statistics thread's
    // notices, once the thread answers.
    bool registerForNotices()
    {
        Quarn::MsgAddress const stats(QStringLiteral("RepStats"), QStringLiteral("Stats"));
        QDeadlineTimer const deadline(WAIT_MS);
        for (;;) {
            if (!Quarn::Msg(stats, QStringLiteral("RepStatsRequest"), HubNode::emptyList()).send(true))
                QThread::msleep(100);
            else if (Quarn::Msg::wait(QStringLiteral("RepStatsReply"), stats, 1).isValid())
                break;
            if (deadline.hasExpired())
                return false;
        }
        Quarn::XmlList stop = HubNode::emptyList();
        stop.set(QStringLiteral("Continue"), false, Quarn::XmlList::eSetModify);
        return Quarn::Msg(stats, QStringLiteral("RepStatsAckPost"), stop).send(true) &&
               Quarn::Msg(stats, QStringLiteral("RepStatsRegisterNotificationPost"), HubNode::emptyList()).send(true);
    }

};

} // namespace

TEST_F(RetirementRepository, ExpiredVersionsAreReleasedAndADeletedStoreIsErasedAfterAKillOfTheStore)
{
    // No pass before the kill below.
    ASSERT_TRUE(start(3600));
    ASSERT_TRUE(feed(KEPT, 1, true));
    ASSERT_TRUE(feed(DELETED, 2, false));
    // Each save in the versioned store announces a version once it has
    // settled: the creation and the two saves of the first file, the
    // creation and the save of the second, and the first file that moved
    // the clock (the last one is not settled yet). Each version has its
    // retention record.
    QStringList const saved{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b"),
                            QStringLiteral("b"), QStringLiteral("tick1")};
    auto const count = static_cast<unsigned>(saved.size());
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while ((versions(KEPT.muiReplay).size() < saved.size() || retentions(KEPT.muiReplay) < count) &&
               !deadline.hasExpired())
            QThread::msleep(200);
    }
    QMap<QString, QString> const kept = versions(KEPT.muiReplay);
    QStringList names = kept.values();
    names.sort();
    EXPECT_EQ(names, saved);
    ASSERT_EQ(kept.size(), saved.size());
    EXPECT_EQ(retentions(KEPT.muiReplay), count);
    // The deleted store's records in the three indexes, kept for an hour.
    EXPECT_TRUE(versions(DELETED.muiReplay).isEmpty());
    ASSERT_TRUE(mpoIndexes->version(DELETED.muiReplay, objectId(60), 60));
    ASSERT_TRUE(mpoIndexes->retention(MdDbFields::eVersionRetention, DELETED.muiReplay, objectId(60), 60, 0,
                                      now() + 3600));
    ASSERT_TRUE(mpoIndexes->snapshot(DELETED.muiReplay, objectId(61), 1, true));
    ASSERT_TRUE(mpoIndexes->life(DELETED.muiReplay, 62, 1, 1));
    for (MdDb* index : {&mpoIndexes->moVersion, &mpoIndexes->moSnapshot, &mpoIndexes->moRetention})
        ASSERT_GT(mpoIndexes->storeRecords(*index, DELETED.muiReplay), 0u);

    // The source retires, which leaves its store inactive, and the store is
    // deleted: the repository marks it, and once it is closed its delete
    // reaches the catalogue store's queue.
    ASSERT_TRUE(mpoDispatcher->retire());
    {
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("ReplayId"), DELETED.muiReplay, Quarn::XmlList::eSetModify);
        QDeadlineTimer const deadline(WAIT_MS);
        bool marked = false;
        while (!marked && !deadline.hasExpired()) {
            ASSERT_TRUE(Quarn::Msg(repositoryAddress(), QStringLiteral("RepositoryDeleteStoreRequest"), body).send(true));
            Quarn::Msg const reply =
                Quarn::Msg::wait(QStringLiteral("RepositoryDeleteStoreReply"), repositoryAddress(), WAIT_MS / 1000);
            ASSERT_TRUE(reply.isValid());
            marked = reply.get(QStringLiteral("Success"), false);
            // Until its sink has ended the store is still in use.
            if (!marked) {
                ASSERT_EQ(reply.get(QStringLiteral("Reason"), QString()), QStringLiteral("The store is currently in use"));
                QThread::msleep(200);
            }
        }
        ASSERT_TRUE(marked);
    }
    ASSERT_TRUE(pumpUntil([&] { return deleteQueued(DELETED.muiReplay); }));

    // Killed before any pass; the hub starts the store again, whose first
    // pass comes soon. The repository opens its request channel only once
    // in its run, so nothing can be handed on: the delete stays queued and
    // the expired versions stay in the catalogue.
    ASSERT_TRUE(setInterval(2));
    qint64 const pid = moStore.storePid();
    ASSERT_NE(pid, 0);
    int const started = static_cast<int>(moStore.positions(STARTED).size());
    mpoIndexes.reset();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(moStore.waitForEntry(STARTED, started + 1));
    mpoIndexes = std::make_unique<Indexes>();
    ASSERT_TRUE(mpoIndexes->ready());
    // Both entries name the store's replay id.
    ASSERT_TRUE(moStore.waitForEntry(DELETE_FAILED));
    EXPECT_EQ(moStore.entry(DELETE_FAILED).muiNumber, DELETED.muiReplay);
    ASSERT_TRUE(moStore.waitForEntry(PUT_BACK));
    EXPECT_EQ(moStore.entry(PUT_BACK).muiNumber, DELETED.muiReplay);
    EXPECT_EQ(versions(KEPT.muiReplay), kept);
    EXPECT_EQ(retentions(KEPT.muiReplay), count);
    EXPECT_EQ(moStore.positions(STORE_DELETED).size(), 0u);

    // The node stops; its stores keep every version announced. The first
    // pass after the restart must come after the test has registered for
    // the repository's notices: its interval leaves time for a slow start.
    ASSERT_TRUE(setInterval(12));
    leave();
    ASSERT_TRUE(moStore.stop());
    QList<ListedS> const before = listing(KEPT.muiReplay);
    EXPECT_EQ(check(), QString());
    EXPECT_TRUE(QDir(storeDirectory(DELETED.muiReplay)).exists());
    // A node of a tree counts a version when the catalogue has its record;
    // the first file's first node, which no tree holds any more, is not
    // listed.
    QSet<QString> listed;
    for (ListedS const& line : before) {
        EXPECT_EQ(line.muiVersions != 0, kept.contains(line.msObject))
            << line.msPath.toStdString() << " " << line.msInstances.toStdString();
        listed.insert(line.msObject);
    }
    EXPECT_EQ(QSet<QString>(kept.keyBegin(), kept.keyEnd()).subtract(listed).size(), 1);

    // Started again, the repository opens its channels to the store. The
    // first pass hands on the releases of the expired versions and the
    // queued delete: the store is erased, and the statistics thread says so.
    ASSERT_TRUE(restart());
    ASSERT_TRUE(registerForNotices());
    ASSERT_TRUE(moStore.waitForEntry(STORE_DELETED));
    EXPECT_EQ(moStore.entry(STORE_DELETED).muiNumber, DELETED.muiReplay);
    EXPECT_TRUE(pumpUntil([&] { return mpoDispatcher->notices(QStringLiteral("StoreDeleted")) == 1; }));
    for (MdDb* index : {&mpoIndexes->moVersion, &mpoIndexes->moSnapshot, &mpoIndexes->moRetention}) {
        EXPECT_EQ(mpoIndexes->storeRecords(*index, DELETED.muiReplay), 0u);
    }
    EXPECT_TRUE(versions(KEPT.muiReplay).isEmpty());
    EXPECT_EQ(retentions(KEPT.muiReplay), 0u);

    // In the stopped node no node of the kept store counts a version any
    // more, and the store of the deleted source is gone.
    leave();
    ASSERT_TRUE(moStore.stop());
    QList<ListedS> const after = listing(KEPT.muiReplay);
    EXPECT_EQ(check(), QString());
    EXPECT_FALSE(QDir(storeDirectory(DELETED.muiReplay)).exists());
    QStringList paths;
    for (ListedS const& line : after) {
        EXPECT_EQ(line.muiVersions, 0u) << line.msPath.toStdString() << " " << line.msInstances.toStdString();
        paths.append(line.msInstances + QLatin1Char(' ') + line.msPath);
    }
    // The older version of the first file stays in the snapshot that holds
    // it, as does every other file.
    EXPECT_EQ(after.size(), before.size()) << paths.join(QLatin1Char('\n')).toStdString();
}
