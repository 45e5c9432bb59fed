// A tree changed by a script under a capture mount, its journal fed to the
// repository program as a distributor feeds it, and the store read back:
// the live tree and every snapshot must equal the tree and the copies the
// script made between its phases, as rsync compares them. Where this
// machine cannot mount, a journal captured once (data/sinkcapture.log.z)
// is fed instead, and the script rebuilds the trees in a plain directory.

#include "capturejournal.h"
#include "readerstoretree.h"
#include "sinkfeed.h"

#include "replication/repository/metadatarequests.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "replication/common/filehandle.h"

#include "test/support/msgwait.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace SinkFeed;

char const CHILD_MODE[] = "QUARN_SINKCAPTURE_CHILD";
// Set to a file name, the captured journal is also written there, compressed
// (how the committed fixture was made).
char const FIXTURE_OUT[] = "QUARN_SINKCAPTURE_FIXTURE";
// Set, the committed journal is fed even where the daemon could run.
char const FIXTURE_IN[] = "QUARN_SINKCAPTURE_COMMITTED";
QString const FIXTURE = QStringLiteral(QUARN_SOURCE_DIR "/replication/repository/tests/data/sinkcapture.log.z");

int const PHASES = 3;
std::int64_t const MIB = 1024 * 1024;

// Bytes that differ by seed and position but compress well.
QByteArray pattern(qint64 size, int seed)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 1000) & 0xFF);
    return bytes;
}

bool copyTree(QString const& from, QString const& to);

// The script's steps on a tree at `root`; every failure is reported with
// its step.
class Script {
public:
    explicit Script(QString root) : msRoot(std::move(root)) {}

    void phase(int number)
    {
        ::umask(022);
        switch (number) {
        case 1:
            makeDirectory("a");
            makeDirectory("a/b");
            makeDirectory("a/b/c");
            writeFile("empty", {});
            writeFile("a/one", "x");
            writeFile("a/b/f184", pattern(184, 1));
            writeFile("a/b/f185", pattern(185, 2));
            writeFile("a/b/c/mib", pattern(MIB, 3));
            writeFile("a/gone", pattern(10, 4));
            // 100 MiB with three short runs of data.
            writeFile("a/b/c/sparse", "head");
            resize("a/b/c/sparse", 100 * MIB);
            writeAt("a/b/c/sparse", 50 * MIB, "middle");
            writeAt("a/b/c/sparse", 100 * MIB - 4, "tail");
            break;
        case 2:
            writeAt("a/b/c/mib", 1000, pattern(5000, 5));
            writeAt("a/b/c/mib", 700000, "overwritten");
            resize("a/b/f184", 5000);
            resize("a/b/c/mib", 600000);
            rename("a/one", "a/b/one-moved");
            rename("a/b/f185", "a/b/f184");
            hardLink("a/b/c/mib", "a/mib-link");
            symbolicLink("c/mib", "a/b/link");
            remove("a/gone");
            break;
        case 3:
            changeMode("a/b/f184", 0640);
            changeMode("a/b", 0750);
            changeOwner("a/b/c/mib", 1234, 2345);
            setAcl("a/b/f184", "u:1009:r--");
            setAttribute("a/mib-link", "user.colour", "blue");
            setAttribute("empty", "user.note", pattern(300, 6));
            setAttribute("a/b/f184", "user.temp", "x");
            removeAttribute("a/b/f184", "user.temp");
            writeAt("a/b/c/sparse", 10 * MIB, "later");
            // Hard links as cp -a copies one over a name that already is
            // one: a link to a temporary name, a rename onto the name (which
            // changes nothing) and the unlink of the temporary; a rename
            // onto a hard link of the same file; and a tree with hard links
            // copied over a copy of itself.
            makeDirectory("h");
            writeFile("h/a", "data");
            hardLink("h/a", "h/b");
            hardLink("h/a", "h/tmp");
            rename("h/tmp", "h/b");
            remove("h/tmp");
            hardLink("h/a", "h/c");
            rename("h/c", "h/a");
            makeDirectory("links");
            makeDirectory("links/dir");
            writeFile("links/dir/one", "one");
            hardLink("links/dir/one", "links/dir/two");
            hardLink("links/dir/one", "links/three");
            writeFile("links/four", "four");
            ASSERT_TRUE(copyTree(QFile::decodeName(local("links")), QFile::decodeName(local("h/copy"))));
            ASSERT_TRUE(copyTree(QFile::decodeName(local("links")) + QStringLiteral("/."),
                                 QFile::decodeName(local("h/copy"))));
            break;
        default:
            break;
        }
        settleTimes(number);
    }

private:
    QByteArray local(char const* relative) const { return QFile::encodeName(msRoot + QLatin1Char('/') + relative); }

    void makeDirectory(char const* relative) { EXPECT_EQ(::mkdir(local(relative).constData(), 0755), 0) << relative; }

    void writeFile(char const* relative, QByteArray const& bytes)
    {
        int const descriptor = ::open(local(relative).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0) << relative;
        EXPECT_EQ(::write(descriptor, bytes.constData(), std::size_t(bytes.size())), bytes.size()) << relative;
        ::close(descriptor);
    }

    void writeAt(char const* relative, std::int64_t offset, QByteArray const& bytes)
    {
        int const descriptor = ::open(local(relative).constData(), O_WRONLY);
        ASSERT_GE(descriptor, 0) << relative;
        EXPECT_EQ(::pwrite(descriptor, bytes.constData(), std::size_t(bytes.size()), offset), bytes.size()) << relative;
        ::close(descriptor);
    }

    void resize(char const* relative, std::int64_t size)
    {
        EXPECT_EQ(::truncate(local(relative).constData(), size), 0) << relative;
    }

    void rename(char const* from, char const* to)
    {
        EXPECT_EQ(::rename(local(from).constData(), local(to).constData()), 0) << from;
    }

    void hardLink(char const* from, char const* to)
    {
        EXPECT_EQ(::link(local(from).constData(), local(to).constData()), 0) << from;
    }

    void symbolicLink(char const* target, char const* at)
    {
        EXPECT_EQ(::symlink(target, local(at).constData()), 0) << at;
    }

    void remove(char const* relative) { EXPECT_EQ(::unlink(local(relative).constData()), 0) << relative; }

    void changeMode(char const* relative, mode_t mode) { EXPECT_EQ(::chmod(local(relative).constData(), mode), 0); }

    void changeOwner(char const* relative, uid_t uid, gid_t gid)
    {
        EXPECT_EQ(::lchown(local(relative).constData(), uid, gid), 0) << relative;
    }

    void setAcl(char const* relative, char const* entry)
    {
        EXPECT_EQ(QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), QString::fromLatin1(entry),
                                                                QFile::decodeName(local(relative))}),
                  0)
            << relative;
    }

    void setAttribute(char const* relative, char const* name, QByteArray const& value)
    {
        EXPECT_EQ(::lsetxattr(local(relative).constData(), name, value.constData(), std::size_t(value.size()), 0), 0)
            << relative << " " << name;
    }

    void removeAttribute(char const* relative, char const* name)
    {
        EXPECT_EQ(::lremovexattr(local(relative).constData(), name), 0) << relative << " " << name;
    }

    // Every object but the directories gets a time of the phase, so that
    // the trees built again compare equal (rsync leaves directory times
    // out).
    void settleTimes(int number)
    {
        QStringList names;
        QDirIterator it(msRoot, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names.append(it.next());
        names.sort();
        std::int64_t stamp = 1600000000 + number * 1000;
        for (QString const& name : names) {
            struct stat status {};
            QByteArray const encoded = QFile::encodeName(name);
            if (::lstat(encoded.constData(), &status) != 0 || S_ISDIR(status.st_mode))
                continue;
            struct timespec const times[2] = {{stamp, 0}, {stamp, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, encoded.constData(), times, AT_SYMLINK_NOFOLLOW), 0)
                << name.toStdString();
            ++stamp;
        }
    }

    QString msRoot;
};

bool copyTree(QString const& from, QString const& to)
{
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

// A journaled policy event of the policy's backup operation.
bool backupEvent(PortClient& command)
{
    return CaptureJournal::backupEvent(command, POLICY, BACKUP_OPERATION, POLICY_NAME.toStdString());
}

// The journal's bytes: captured now under a mount at `root`/tree, or the
// committed one (always when `committed`); `tree` is the tree the journal
// names, `copies` the copies of each phase (copies/1 ...), `source` the tree
// as the script left it.
struct CaptureS {
    QByteArray mqJournal;
    QString msTree;
    QString msSource;
    bool mbCaptured = false;
};

void capture(QString const& root, CaptureS& out, bool committed = false)
{
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    QString const copies = root + QStringLiteral("/copies");
    ASSERT_TRUE(QDir().mkpath(copies));
    if (committed || !captureDaemonPossible() || !qgetenv(FIXTURE_IN).isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(CaptureJournal::loadJournal(FIXTURE, out.mqJournal));
        // The same script in a plain directory gives the trees.
        out.msSource = root + QStringLiteral("/rebuilt");
        ASSERT_TRUE(QDir().mkpath(out.msSource));
        Script script(out.msSource);
        for (int phase = 1; phase <= PHASES; ++phase) {
            script.phase(phase);
            ASSERT_TRUE(copyTree(out.msSource, copies + QLatin1Char('/') + QString::number(phase)));
        }
        return;
    }
    out.mbCaptured = true;
    CaptureJournal::recordJournal(
        root + QStringLiteral("/capture"), RULE_SET, POLICY, QString::fromLocal8Bit(qgetenv(FIXTURE_OUT)),
        [&](QString const& tree, PortClient& command) {
            out.msTree = tree;
            out.msSource = tree;
            Script script(tree);
            for (int phase = 1; phase <= PHASES; ++phase) {
                script.phase(phase);
                ASSERT_TRUE(CaptureJournal::note(command, "snapshot " + std::to_string(phase)));
                ASSERT_TRUE(copyTree(tree, copies + QLatin1Char('/') + QString::number(phase)));
            }
            ASSERT_TRUE(backupEvent(command));
        },
        out.mqJournal);
}

using CaptureJournal::JournalS;
using CaptureJournal::readJournal;

// The store's copy of the tree under `exported` (the store keeps full
// paths) against `built`; their top directories are given the same rights.
QString compare(QString const& exported, QString const& tree, QString const& built)
{
    QString const top = exported + tree;
    for (QString const& directory : {top, built}) {
        QByteArray const encoded = QFile::encodeName(directory);
        if (::chmod(encoded.constData(), 0755) != 0 || ::chown(encoded.constData(), 0, 0) != 0) {
            QString listing = QStringLiteral("no directory ") + directory + QStringLiteral(" in:");
            QDirIterator it(exported, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            for (int n = 0; n < 30 && it.hasNext(); ++n)
                listing += QLatin1Char('\n') + it.next();
            return listing;
        }
    }
    // Both ways: rsync names what the second tree lacks or has otherwise,
    // not what only the second tree has.
    return differences(top, built) + differences(built, top);
}

// A snapshot file's type, whether it is indexed and whether it was taken
// while its store needed a resynchronisation, from its header.
struct SnapshotKindS {
    std::uint32_t muiType = 0;
    bool mbIndexed = false;
    bool mbNeedResync = false;
    bool operator==(SnapshotKindS const& other) const
    {
        return muiType == other.muiType && mbIndexed == other.mbIndexed && mbNeedResync == other.mbNeedResync;
    }
};

void PrintTo(SnapshotKindS const& kind, std::ostream* out)
{
    *out << "{type " << kind.muiType << (kind.mbIndexed ? ", indexed" : "")
         << (kind.mbNeedResync ? ", needs a resynchronisation" : "") << "}";
}

SnapshotKindS snapshotKind(std::uint64_t storeId, std::uint32_t instance)
{
    QFile file(storeDirectory(storeId) + QStringLiteral("/snapshot/") + SnapshotFile::fileName(instance));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray const header = file.read(SnapshotFile::LABEL);
    if (header.size() < int(SnapshotFile::LABEL))
        return {};
    return {qFromLittleEndian<quint32>(header.constData() + 120), header[190] != 0, header[158] != 0};
}

class SinkCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(moScratch.isValid());
    }

    QTemporaryDir moScratch;
};

} // namespace

TEST_F(SinkCaptureTest, DISABLED_AScriptsChangesUnderAMountReachTheStoreAndEverySnapshot)
{
    CaptureS captured;
    capture(moScratch.path(), captured);
    if (HasFatalFailure())
        return;
    JournalS const journal = readJournal(captured.mqJournal);
    ASSERT_TRUE(journal.mbWhole) << "the journal reads to its end";
    ASSERT_FALSE(journal.msTree.isEmpty());
    ASSERT_EQ(journal.mtBatches.size(), PHASES + 1);
    if (captured.mbCaptured) {
        ASSERT_EQ(journal.msTree, captured.msTree);
    }
    std::printf("journal of %lld bytes, %s\n", static_cast<long long>(captured.mqJournal.size()),
                captured.mbCaptured ? "captured now" : "committed");

    Feed feed;
    ASSERT_TRUE(feed.startHub());
    QList<std::uint64_t> sent;
    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        feed.install();
        ASSERT_TRUE(feed.startRepository());
        ASSERT_TRUE(feed.connect());
        ASSERT_TRUE(waitResyncFailed(feed.logKeeper()));
        for (int batch = 0; batch < journal.mtBatches.size(); ++batch) {
            for (LogEntryPtr const& entry : journal.mtBatches[batch]) {
                sent.append(entry->sequence());
                ASSERT_TRUE(feed.send(*entry, false));
            }
            ASSERT_TRUE(feed.flush());
            ASSERT_TRUE(feed.waitAcknowledged(sent.last())) << "batch " << batch;
            if (batch < PHASES) {
                ASSERT_TRUE(feed.userSnapshot(QStringLiteral("phase %1").arg(batch + 1))) << batch;
            }
        }
        // The store never had its first synchronisation: the backup says
        // that a resynchronisation is still required.
        EXPECT_TRUE(feed.logKeeper().waitFor(QStringLiteral(
            "Successfully performed a backup of %1m for policy %2s to %3s, but a resynchronization is required")));
        ASSERT_TRUE(feed.stopRepository());
    }));
    // Every sequence number is acknowledged, in order.
    QList<std::uint64_t> const acks = feed.acknowledgements();
    ASSERT_FALSE(acks.isEmpty());
    EXPECT_TRUE(std::is_sorted(acks.begin(), acks.end()));
    EXPECT_EQ(acks.last(), sent.last());
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

    // The store is R: the replay id.
    ASSERT_TRUE(QDir(storeDirectory(REPLAY_ID)).exists());
    // The store's first instance, then a snapshot per phase and the backup.
    QList<std::uint32_t> snapshots = snapshotFiles(REPLAY_ID);
    ASSERT_EQ(snapshots.size(), PHASES + 2);
    snapshots.removeFirst();

    // The backup is a policy snapshot that is indexed: the catalogue store
    // hears of it; the user snapshots are user snapshots. Every one of them
    // says that it was taken while the store needed a resynchronisation.
    QList<SnapshotKindS> kinds;
    for (std::uint32_t const instance : snapshots)
        kinds.append(snapshotKind(REPLAY_ID, instance));
    QList<SnapshotKindS> const expected{{3, false, true}, {3, false, true}, {3, false, true}, {2, true, true}};
    EXPECT_EQ(kinds, expected);
    QList<std::uint32_t> events;
    for (CatalogEvent const& event : catalogEvents())
        if (event.muiType == 2 || event.muiType == 2048)
            events.append(event.muiType);
    EXPECT_EQ(events, (QList<std::uint32_t>{2048, 2048, 2048, 2}));

    QString const exports = moScratch.filePath(QStringLiteral("exports"));
    QString const copies = moScratch.filePath(QStringLiteral("copies"));
    for (int index = 0; index <= PHASES + 1; ++index) {
        bool const live = index == PHASES + 1;
        std::uint32_t const instance = live ? 0u : snapshots[index];
        QString const built =
            live ? captured.msSource : copies + QLatin1Char('/') + QString::number(qMin(index + 1, PHASES));
        SCOPED_TRACE(live ? std::string("live tree") : "snapshot " + std::to_string(instance));
        QString const target = exports + QLatin1Char('/') + QString::number(index);
        QString output;
        ASSERT_EQ(exportStore(REPLAY_ID, instance, target, output), 0) << output.toStdString();
        EXPECT_EQ(compare(target, journal.msTree, built).toStdString(), "");
    }
    feed.stop();
}

namespace {

// Asks the repository, as the catalogue store does, to erase a store that
// is marked for deletion; true once the request is handed on.
bool eraseThroughCatalogue(std::uint64_t storeId)
{
    QByteArray record(4, '\0');
    qToLittleEndian<quint32>(MetadataRequests::KIND_DELETE_STORE, record.data());
    record += FileHandle(0, storeId, FileHandle::eRaw, 0).toBytes();
    Quarn::XmlList body;
    body.set(QStringLiteral("msg_data"), record, Quarn::XmlList::eSetModify);
    Quarn::MsgAddress const catalog(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore"));
    if (!Quarn::Msg(catalog, QStringLiteral("MdsReposMsgMsg"), body).send(true))
        return false;
    Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("MdsReposMsgReply"), catalog, WAIT_SECONDS);
    return reply.isValid() && reply.get(QStringLiteral("msg_success"), false);
}

// Store R, the replay id's own store id, is taken when the stream first
// comes: by a store of another replay id, or by an earlier store of the
// replay id that is marked for deletion and waits to be erased. The
// journal's first phase goes into R + 2^24, and store R keeps what it held:
// the other replay id's store exports as before; the old one is erased as
// the catalogue store asks, after which the source's next phase still goes
// into R + 2^24.
void storeRTaken(QString const& scratch, bool markedForDeletion)
{
    CaptureS captured;
    capture(scratch, captured, true);
    if (::testing::Test::HasFatalFailure())
        return;
    JournalS const journal = readJournal(captured.mqJournal);
    ASSERT_TRUE(journal.mbWhole);
    ASSERT_FALSE(journal.mtBatches.isEmpty());
    QList<LogEntryPtr> const phase = journal.mtBatches.front();
    ASSERT_FALSE(phase.isEmpty());
    std::uint64_t const R = REPLAY_ID;
    std::uint64_t const next = R + (std::uint64_t(1) << 24);
    QString const exports = scratch + QStringLiteral("/exports");
    QString const copies = scratch + QStringLiteral("/copies");
    QString output;

    Feed feed;
    ASSERT_TRUE(feed.startHub());
    // Store R, made before the repository first runs: another replay id's,
    // or an earlier store of this replay id.
    std::uint32_t const heldReplayId = markedForDeletion ? REPLAY_ID : 7;
    ReaderTest::StoreTree held(R, heldReplayId);
    ASSERT_TRUE(held.begin());
    ASSERT_TRUE(held.make(QStringLiteral("held"), DirKey::DIRECTORY));
    ASSERT_TRUE(held.make(QStringLiteral("held/one.txt"), ReaderTest::StoreTree::FILE_TYPE, pattern(5000, 9)));
    ASSERT_TRUE(held.make(QStringLiteral("held/two.bin"), ReaderTest::StoreTree::FILE_TYPE, pattern(70000, 10)));
    if (markedForDeletion) {
        held.mpoStore->setActive(false);
        ASSERT_TRUE(held.mpoStore->markForDeletion());
    }
    held.end();
    if (!markedForDeletion) {
        ASSERT_EQ(exportStore(R, 0, exports + QStringLiteral("/r-before"), output), 0) << output.toStdString();
    }

    ASSERT_TRUE(asNodeManager([&] {
        ASSERT_TRUE(writeRules());
        feed.install();
        ASSERT_TRUE(feed.startRepository());
        ASSERT_TRUE(feed.connect());
        ASSERT_TRUE(waitResyncFailed(feed.logKeeper()));
        for (LogEntryPtr const& entry : phase)
            ASSERT_TRUE(feed.send(*entry, false));
        ASSERT_TRUE(feed.flush());
        ASSERT_TRUE(feed.waitAcknowledged(phase.last()->sequence()));
        if (markedForDeletion) {
            // The catalogue store's request channel may still be opening.
            bool asked = false;
            for (int round = 0; round < WAIT_SECONDS && !asked; ++round) {
                asked = eraseThroughCatalogue(R);
                if (!asked)
                    pumpUntil([] { return false; }, 1);
            }
            ASSERT_TRUE(asked);
            ASSERT_TRUE(serveUntil([&] { return !QDir(storeDirectory(R)).exists(); }, WAIT_SECONDS));
            // The source comes again, with its second phase.
            ASSERT_TRUE(feed.connect());
            for (LogEntryPtr const& entry : journal.mtBatches[1])
                ASSERT_TRUE(feed.send(*entry, false));
            ASSERT_TRUE(feed.flush());
            ASSERT_TRUE(feed.waitAcknowledged(journal.mtBatches[1].last()->sequence()));
        }
        ASSERT_TRUE(feed.stopRepository());
    }));
    EXPECT_EQ(feed.acknowledged(), feed.lastSent());
    int const phases = markedForDeletion ? 2 : 1;

    // The stream's store is R + 2^24, holding what was sent.
    ASSERT_TRUE(QDir(storeDirectory(next)).exists());
    EXPECT_FALSE(QDir(storeDirectory(next + (std::uint64_t(1) << 24))).exists());
    ASSERT_EQ(exportStore(next, 0, exports + QStringLiteral("/next"), output), 0) << output.toStdString();
    EXPECT_EQ(compare(exports + QStringLiteral("/next"), journal.msTree,
                      copies + QLatin1Char('/') + QString::number(phases))
                  .toStdString(),
              "");

    if (!markedForDeletion) {
        ASSERT_EQ(exportStore(R, 0, exports + QStringLiteral("/r-after"), output), 0) << output.toStdString();
        QString const before = exports + QStringLiteral("/r-before");
        QString const after = exports + QStringLiteral("/r-after");
        EXPECT_EQ((differences(before, after) + differences(after, before)).toStdString(), "");
        EXPECT_TRUE(QFileInfo::exists(after + QStringLiteral("/held/two.bin")));
        // Store R is still the other replay id's.
        auto streams = boost::make_shared<Streams>();
        streams->beginThread();
        Store::initialize(Quarn::XmlList(), streams, {});
        {
            Store::Pointer const store = Store::open(R, Store::NotForDeletion);
            ASSERT_TRUE(store);
            EXPECT_EQ(store->replayId(), heldReplayId);
        }
        Store::shutdown();
        streams->endThread();
    }
    feed.stop();
}

} // namespace

TEST_F(SinkCaptureTest, DISABLED_StoreRTakenByAnotherReplayIdSendsTheJournalToTheNextStoreId)
{
    storeRTaken(moScratch.path(), false);
}

TEST_F(SinkCaptureTest, DISABLED_StoreRWaitingToBeErasedSendsTheJournalToTheNextStoreId)
{
    storeRTaken(moScratch.path(), true);
}

TEST(SinkCapture, StoreRTakenByAnotherReplayIdSendsTheJournalToTheNextStoreId)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkCaptureTest", "StoreRTakenByAnotherReplayIdSendsTheJournalToTheNextStoreId",
                               600000));
}

TEST(SinkCapture, StoreRWaitingToBeErasedSendsTheJournalToTheNextStoreId)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkCaptureTest", "StoreRWaitingToBeErasedSendsTheJournalToTheNextStoreId",
                               600000));
}

TEST(SinkCapture, AScriptsChangesUnderAMountReachTheStoreAndEverySnapshot)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkCaptureTest", "AScriptsChangesUnderAMountReachTheStoreAndEverySnapshot",
                               1200000));
}
