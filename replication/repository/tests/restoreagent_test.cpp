// The restore agent in the real repository, on a real hub, against stores
// scripted through the restore source's hook; a test receiver attached as
// the catalogue restore program asks for the restore, reads the records and
// writes each restored "Data" stream to a file.

#include "repositorytest.h"
#include "restoretest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/restoreagent.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"
#include "replication/repository/restoresource.h"

#include "replication/common/filehandle.h"
#include "replication/common/securitydescriptor.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using RestoreTest::RecordS;
using RestoreTest::SyntheticNode;
using namespace RepositoryTest;

namespace {

// Environment variables that tell a process its part. The fixture skips its tests unless the first
// is set, and the receiver test skips unless the second is.
char const CHILD_MODE[] = "QUARN_RESTORE_AGENT_TEST_CHILD";
char const RECEIVER_MODE[] = "QUARN_RESTORE_RECEIVER_CHILD";
QString const OTHER_MACHINE = QStringLiteral("elsewhere@1");
// 8 MiB, 8388608 bytes: long enough that a stop or a kill after the first buffer can meet the
// stream while it is still being sent.
constexpr std::uint64_t BIG = 8ull << 20;

// ------------------------------------------------------------ scripted stores

struct DirectoryEntryS {
    QString msName;
    // An entry with id 0 ("free" below) is expected to be passed over by the restore.
    std::uint64_t mulFileId;
    // 1 for a file and 2 for a directory in the scripted stores. The entry "gone" has the top bit
    // set as well and is expected not to be restored.
    std::int32_t miType;
};

// One directory page holding the entries, the last one taking the rest.
QByteArray directoryPage(QList<DirectoryEntryS> const& entries)
{
    // The page starts as zeros, so the bytes that are not written below, such as those at 16 to 19
    // of an entry and the two behind its name, stay zero.
    QByteArray page(4096, '\0');
    int position = 0;
    for (int i = 0; i < entries.size(); ++i) {
        DirectoryEntryS const& entry = entries[i];
        // 24 bytes of header, two for each UTF-16 unit and two more behind the name, rounded up to
        // a multiple of 4 and at least 32. "gone" needs 24 + 8 + 2 = 34 and gets 36; "x" comes to
        // 28 and is raised to 32.
        int length = (24 + 2 * static_cast<int>(entry.msName.size()) + 2 + 3) & ~3;
        if (length < 32)
            length = 32;
        // The lengths must add up to the page. In the "data" page five entries take 32 + 32 + 32 +
        // 36 + 36 = 168 bytes, so the last one, "h2", gets 3928. Callers keep the entries short
        // enough to fit.
        if (i + 1 == entries.size())
            length = 4096 - position;
        char* at = page.data() + position;
        qToLittleEndian<quint32>(static_cast<quint32>(length), at);
        // The name's length counts UTF-16 units, not bytes.
        qToLittleEndian<quint32>(static_cast<quint32>(entry.msName.size()), at + 4);
        qToLittleEndian<quint64>(entry.mulFileId, at + 8);
        qToLittleEndian<qint32>(entry.miType, at + 20);
        std::memcpy(at + 24, entry.msName.utf16(), static_cast<size_t>(2 * entry.msName.size()));
        position += length;
    }
    return page;
}

// The uid serves as the gid too, so a user other than the owner is normally judged by the last
// octal digit: 4711 with 0600 shuts nobody out, 0 with 0644 lets it read.
QByteArray security(unsigned uid, unsigned mode)
{
    QByteArray bytes;
    EXPECT_TRUE(SecurityDescriptor::fromOwnership(uid, uid, mode, {}, bytes));
    return bytes;
}

// A store made of maps. A lookup goes from path to file id to node, for example "data" to 100 to
// node 10, and a step that finds nothing gives a null pointer, which stands for an object the
// store does not have.
class ScriptedStore : public RestoreSource::StoreView {
public:
    std::uint64_t mulId = 0;
    // Empty means this machine; a name makes the store one that came from elsewhere.
    QString msMachine;
    std::set<std::uint32_t> mtRetiring;
    QHash<std::uint64_t, SyntheticNode> mtNodes;
    QHash<std::uint64_t, std::uint64_t> mtFileIds;
    QHash<QString, std::uint64_t> mtPaths;

    // A node and its file id, reached by path when given.
    SyntheticNode& add(std::uint64_t fileId, std::uint64_t node, std::uint32_t type, QString const& path = QString())
    {
        // The reference returned points into the hash, and QHash does not promise that it survives
        // a later insert. Finish a node's streams and fields before adding the next node.
        SyntheticNode& made = mtNodes[node];
        made.mulNode = node;
        made.muiType = type;
        mtFileIds[fileId] = node;
        if (!path.isEmpty())
            mtPaths[path] = fileId;
        return made;
    }

    std::uint64_t storeId() const override { return mulId; }
    bool valid() const override { return true; }
    Quarn::MachineName sourceMachine() const override
    {
        return msMachine.isEmpty() ? Quarn::Context::machineName() : Quarn::MachineName(msMachine);
    }
    bool isSnapshotRetiring(std::uint32_t instance) override { return mtRetiring.count(instance) != 0; }
    RestoreSource::NodePointer node(std::uint64_t number) override
    {
        // The caller gets a copy of the scripted node, so what a test changes in the map
        // afterwards does not reach a node already handed out. The const lookup also keeps an
        // unknown number from adding an empty node.
        auto const found = mtNodes.constFind(number);
        return found == mtNodes.constEnd() ? RestoreSource::NodePointer() : boost::make_shared<SyntheticNode>(*found);
    }
    RestoreSource::NodePointer fileId(std::uint64_t id, std::uint32_t) override
    {
        // The instance is not looked at: a scripted store shows the same tree in whatever snapshot
        // is asked for.
        return mtFileIds.contains(id) ? node(mtFileIds.value(id)) : RestoreSource::NodePointer();
    }
    RestoreSource::NodePointer path(QStringList const& path, std::uint32_t instance) override
    {
        // The keys have no leading slash: the parts "data" and "x" are looked up as "data/x".
        QString const joined = path.join(QLatin1Char('/'));
        return mtPaths.contains(joined) ? fileId(mtPaths.value(joined), instance) : RestoreSource::NodePointer();
    }
};

// The stores the hook opens; a store not here does not open.
struct Stores {
    // Held by open() and by the fixture's methods that fill or change the stores, since the hook
    // can be called on a thread other than the test's.
    std::mutex mMutex;
    QHash<std::uint64_t, boost::shared_ptr<ScriptedStore>> mtStores;

    RestoreSource::StorePointer open(std::uint64_t id)
    {
        // An id that was not inserted, such as 0xB2, gives a null pointer; the agent is expected
        // to report it as a retired store.
        std::lock_guard<std::mutex> lock(mMutex);
        return mtStores.value(id);
    }
};

// ------------------------------------------------------------ test receiver

QString snapshotId(std::uint64_t store, std::uint32_t instance)
{
    // The instance picks the case under test: 4 is an ordinary snapshot of the scripted stores, 5
    // is the one that 0xA1 lists as retiring.
    return FileHandle(0x99, store, FileHandle::eSnapshot, instance).toString();
}

XmlList item(QString const& snapshot, QString const& path, unsigned restoreId = 1)
{
    // The restore identifier is made from the path, so items with different paths differ in it
    // even when they share the default RestoreId.
    XmlList entry;
    entry.set(QStringLiteral("ItemType"), 2u, XmlList::eSetModify);
    entry.set(QStringLiteral("snap_id"), snapshot, XmlList::eSetModify);
    entry.set(QStringLiteral("restore_file_path"), path, XmlList::eSetModify);
    entry.set(QStringLiteral("RestoreId"), restoreId, XmlList::eSetModify);
    entry.set(QStringLiteral("restoreIdentifier"), QStringLiteral("id ") + path, XmlList::eSetModify);
    return entry;
}

XmlList fileList(QList<XmlList> const& items)
{
    // The entries share the name "Item" and are therefore set with eSetCreate, where single fields
    // use eSetModify. Without items the list stays empty, which is how a test writes the batch
    // that ends a job.
    XmlList list;
    for (XmlList const& entry : items)
        list.set(QStringLiteral("Item"), entry, XmlList::eSetCreate);
    return list;
}

// Met once the deadline has passed.
class Deadline : public Quarn::MsgCondition {
public:
    void arm(int ms) { mDeadline = QDeadlineTimer(ms); mbDone = false; }
    bool done() override
    {
        // Once expired, the condition stays met until arm() is called again, so later polls get
        // the same timeout result.
        if (!mbDone && mDeadline.hasExpired()) {
            mbDone = true;
            meResult = Quarn::eMsgResultTimeout;
        }
        return mbDone;
    }

private:
    // Expired from the start: done() answers true until arm() has set a time, so a read must be
    // preceded by arm().
    QDeadlineTimer mDeadline{0};
};

// One restore job as the receiver runs it.
struct RestoreRunS {
    // The members down to mbHang are set by the test before the run; those from mbAttached on are
    // filled in by the run and read afterwards.
    bool mbMaster = false;
    // uid 0, which may read everything; a test of access rights puts another user here.
    QString msUser = QStringLiteral("S-1-22-1-0");
    // False leaves "restore_user_id" out of the batch requests, which makes them invalid.
    bool mbWithUser = true;
    // One request is sent for each list. A list with items is answered with records on the
    // channel, an empty one with a reply message alone.
    QList<XmlList> mtBatches;
    // After that many buffers of the first batch: a stop with that "exit".
    int miStopAfter = -1;
    bool mbStopExit = false;
    // Reading a batch ends after this long without its finished record.
    int miReadMs = 30000;
    // When empty, the records are only collected and no file is written.
    QString msOutput;
    // A child receiver reads one buffer, says so, and waits to be killed.
    bool mbHang = false;

    // These three tell how far the run came: attached to the hub, offered a restore by an agent,
    // connected to its data channel. A stage that was not reached stays false.
    bool mbAttached = false;
    bool mbOffered = false;
    bool mbConnected = false;
    // One list for each batch that had items, also when its reading broke off early. A job of one
    // file list and one empty batch thus leaves one entry here.
    QList<QList<RecordS>> mtRecords;
    // Filled only for empty batches and for batches sent without a user.
    QList<Msg> mtReplies;
};

// Writes every "Data" stream of the records under `output`, by path.
void writeData(QList<RecordS> const& records, QString const& output)
{
    // A data record carries neither path nor stream name, so the last metadata path and the last
    // stream header are remembered and decide where the bytes go. The order of the records
    // therefore matters.
    QString path;
    QString stream;
    bool directory = false;
    for (RecordS const& record : records) {
        if (record.muiType == RestoreWriter::eRecordMetadataPath) {
            path = record.msText;
            // Forgetting the stream at a new path keeps data from being written before that object
            // has a "Data" header of its own.
            stream.clear();
            // A directory's own "Data" (its pages) is not a file's content.
            directory = record.moMetadata.objectType() == 2;
            if (directory)
                QDir().mkpath(output + QLatin1Char('/') + path);
        } else if (record.muiType == RestoreWriter::eRecordStreamHeader) {
            // For a directory the name is left empty, so its data records match nothing below.
            stream = directory ? QString() : record.msName;
            if (stream == QLatin1String("Data")) {
                QString const file = output + QLatin1Char('/') + path;
                // A file asked for by itself may come without records for its parent directories,
                // so they are made here.
                QDir().mkpath(QFileInfo(file).path());
                // The header alone creates the file, or empties an old one. A file of no bytes
                // thus still exists, and the data records can simply append.
                QFile(file).open(QIODevice::WriteOnly | QIODevice::Truncate);
            }
        } else if (record.muiType == RestoreWriter::eRecordData && stream == QLatin1String("Data")) {
            QFile file(output + QLatin1Char('/') + path);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append))
                file.write(record.mqData);
        }
    }
}

// Plays the client's side of the protocol: ask the repository, take the agent's offer, open the
// channel, then send the batches one after the other. A step that fails returns at once and leaves
// the flags in `run` to show where it ended.
void receive(RestoreRunS& run)
{
    XmlList data;
    data.set(QStringLiteral("rec_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
    data.set(QStringLiteral("version"), 3u, XmlList::eSetModify);
    XmlList post;
    post.set(QStringLiteral("Master"), run.mbMaster, XmlList::eSetModify);
    post.set(QStringLiteral("Data"), data, XmlList::eSetModify);
    Msg(repositoryAddress(), QStringLiteral("RepositoryRestorePost"), post).send(true);
    Msg const offer = Msg::wait(QStringLiteral("MetaDataRestoreReply"), WAIT_SECONDS);
    // The default of -1 makes an offer without a status count as a refusal.
    if (!offer.isValid() || offer.get(QStringLiteral("status"), -1) != 0)
        return;
    run.mbOffered = true;
    // The offer comes from the agent that will do the restore; from here on messages go to it and
    // no longer to the repository.
    MsgAddress const agent = offer.source();
    // The channel shares this condition, so arming it below limits how long the polled reads can
    // wait.
    boost::shared_ptr<Deadline> const deadline = boost::make_shared<Deadline>();
    Quarn::Datachannel channel(deadline, offer.getXmlList(nullptr, QStringLiteral("Details")), Quarn::Authorization());
    if (!channel.isValid())
        return;
    XmlList request;
    // The channel is built from the agent's details, and its own details go back so that the agent
    // can connect to it. The batches wait for the reply that this worked.
    request.set(QStringLiteral("Details"), channel.receiveDetails(), XmlList::eSetModify);
    Msg(agent, QStringLiteral("MdsRestoreChannelReq"), request).send(true);
    Msg const connected = Msg::wait(QStringLiteral("MdsRestoreChannelReply"), agent, WAIT_SECONDS);
    run.mbConnected = connected.isValid() && connected.get(QStringLiteral("Success"), false);
    if (!run.mbConnected)
        return;
    for (int b = 0; b < run.mtBatches.size(); ++b) {
        XmlList batch;
        // Job ids count up from 500 by batch; the finished record of the first batch must carry
        // 500.
        batch.set(QStringLiteral("restore_job_id"), 500u + static_cast<unsigned>(b), XmlList::eSetModify);
        batch.set(QStringLiteral("restore_file_list"), run.mtBatches[b], XmlList::eSetModify);
        if (run.mbWithUser)
            batch.set(QStringLiteral("restore_user_id"), run.msUser, XmlList::eSetModify);
        batch.set(QStringLiteral("delimiter"), QStringLiteral("/"), XmlList::eSetModify);
        Msg(agent, QStringLiteral("MetaDataRestoreBatchReq"), batch).send(true);
        // These two kinds of batch are answered by message. An empty one is done with that, while
        // one that only lacks the user still gets its finished record on the channel, so reading
        // goes on.
        if (run.mtBatches[b].isEmpty() || !run.mbWithUser) {
            run.mtReplies.append(Msg::wait(QStringLiteral("MetaDataRestoreBatchReply"), agent, WAIT_SECONDS));
            if (run.mtBatches[b].isEmpty())
                continue;
        }
        QByteArray bytes;
        QList<RecordS> records;
        int buffers = 0;
        // Armed anew for each batch, so the time one batch took is not missing from the next.
        deadline->arm(run.miReadMs);
        for (;;) {
            void const* block = nullptr;
            unsigned size = 0;
            // Any result but eOk ends the reading; what arrived before it is still parsed and kept
            // below.
            if (channel.getReceiveBufferPolled(block, size) != Quarn::Datachannel::eOk)
                break;
            // The block is copied first because the next call gives the buffer back to the
            // channel.
            bytes.append(static_cast<char const*>(block), static_cast<qsizetype>(size));
            channel.releaseBufferPolled();
            ++buffers;
            if (run.mbHang) {
                // The parent test waits for this word on the pipe. Output to a pipe is buffered,
                // so without the flush it would not arrive while this process waits.
                std::printf("reading\n");
                std::fflush(stdout);
                // pause() returns after a handled signal, hence the loop: only the kill ends this
                // process.
                for (;;)
                    ::pause();
            }
            // The count passes the wanted value once, so one stop is sent, and only in the first
            // batch. It starts at 1 here, so the default of -1 does not match.
            if (b == 0 && buffers == run.miStopAfter) {
                XmlList stop;
                stop.set(QStringLiteral("exit"), run.mbStopExit, XmlList::eSetModify);
                Msg(agent, QStringLiteral("MetaDataRestoreStop"), stop).send(true);
                // The agent ends: nothing more is read.
                if (run.mbStopExit)
                    break;
            }
            // Big streams are checked as they come, not kept.
            int consumed = 0;
            // `bytes` holds the batch from its start and is parsed anew after each buffer. The
            // batch is complete when the last record found is the finished one.
            records.clear();
            RestoreTest::parseRecords(bytes, records, &consumed);
            if (!records.isEmpty() && records.last().muiType == RestoreWriter::eRecordFinished)
                break;
        }
        // Parsed once more because a failed read or a stop with "exit" leaves the loop before the
        // latest bytes have been parsed.
        records.clear();
        RestoreTest::parseRecords(bytes, records);
        if (!run.msOutput.isEmpty())
            writeData(records, run.msOutput);
        run.mtRecords.append(records);
    }
}

// Runs the receiver on a thread of its own, attached as the catalogue
// restore program.
// The receiver attaches under the one name the repository takes restores
// from. The hub may still hold that name for the receiver before, which has
// ended but whose detach it has not yet handled: the attach is then refused,
// and is tried again until the name is free.
void runReceiver(RestoreRunS& run)
{
    // Up to 100 tries with 100 ms between them, about ten seconds of waiting. If none attaches,
    // mbAttached stays false and the record lists stay empty.
    for (int attempt = 0; attempt < 100 && !run.mbAttached; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread thread([&run] {
            Quarn::Context::run(
                [&run] {
                    // Set as soon as the context runs, before the restore itself: a run that
                    // attached but failed later is not repeated.
                    run.mbAttached = true;
                    receive(run);
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Restore Receiver"), QStringLiteral("MetadataRestoreName"),
                QStringLiteral("CatalogStore"));
        });
        // The thread works on `run` by reference, so it has to be joined before the flag is tested
        // or the results are read.
        thread.join();
    }
}

QList<std::uint32_t> types(QList<RecordS> const& records)
{
    QList<std::uint32_t> list;
    for (RecordS const& record : records)
        list.append(record.muiType);
    return list;
}

// Paths, link paths and error messages all come in the record's text; the type selects which, and
// the order of sending is kept.
QStringList texts(QList<RecordS> const& records, std::uint32_t type)
{
    QStringList list;
    for (RecordS const& record : records) {
        if (record.muiType == type)
            list.append(record.msText);
    }
    return list;
}

QByteArray fileBytes(QString const& path)
{
    // A file that cannot be opened gives a marker instead of no bytes, so a missing file does not
    // pass for an empty one.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void runIsolated(char const* test)
{
    // The name is given without the DISABLED_ prefix that the fixture's test carries. The child
    // gets ten times the usual wait, as it starts a whole hub and repository.
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "RestoreAgentTest", test, 10 * WAIT_MS));
}

// Gives each test a hub, a log keeper, the catalogue store helper and the scripted stores. The
// repository is not started here: each test does that itself, inside asNodeManager.
class RestoreAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the variable this is an ordinary run of the test program, and nothing is
        // started.
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        mStores = std::make_shared<Stores>();
        std::shared_ptr<Stores> const stores = mStores;
        // The hook holds its own share of the stores, so they live as long as it is set. It is in
        // place before the repository starts and can ask for a store.
        RestoreSource::setHook([stores](std::uint64_t id) { return stores->open(id); });
        ASSERT_TRUE(mHub.start(true));
        // The static runs this once per process: a standalone context is made and ended again
        // before the log keeper starts.
        static bool const firstContextEnded = [] {
            Quarn::Context first(Quarn::Context::eContextStandalone, 0, QStringLiteral("Restore Agent Test"));
            return true;
        }();
        ASSERT_TRUE(firstContextEnded);
        ASSERT_TRUE(mLogKeeper.start()) << mLogKeeper.failure();
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        // Going on before the helper reports that it is up would make the outcome depend on its
        // speed.
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
        makeStores();
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, so these calls must bear that
        // nothing was started.
        mCatalogStore.kill();
        mHub.stop();
        mLogKeeper.join();
        // The hook outlasts the fixture unless it is cleared; an empty one sends lookups back to
        // the store layer.
        RestoreSource::setHook(RestoreSource::Hook());
    }

    bool startRepository() { return mRepository.startAndWait(mLogKeeper); }

    void stopRepository() { mRepository.shutdown(); }

    // Store a1 (this machine; snapshot 5 retiring), c3 (another machine).
    void makeStores()
    {
        auto a1 = boost::make_shared<ScriptedStore>();
        a1->mulId = 0xA1;
        // Instance 5 is refused as retiring; instance 4, which the tests use for the working case,
        // is not in the set.
        a1->mtRetiring = {5};
        QByteArray const open = security(0, 0644);
        // The page covers the cases of a walk: a plain file, a subdirectory, two names for file id
        // 104, an entry with the top bit in its type and one with id 0. The last two must leave no
        // trace in the restore.
        SyntheticNode& data = a1->add(100, 10, 2, QStringLiteral("data"));
        data.addStream(QStringLiteral("Security"), open);
        data.addStream(QStringLiteral("Data"),
                       directoryPage({{QStringLiteral("x"), 101, 1},
                                      {QStringLiteral("sub"), 102, 2},
                                      {QStringLiteral("h1"), 104, 1},
                                      {QStringLiteral("gone"), 105, static_cast<std::int32_t>(0x80000001u)},
                                      {QStringLiteral("free"), 0, 1},
                                      {QStringLiteral("h2"), 104, 1}}));
        SyntheticNode& x = a1->add(101, 11, 1);
        x.addStream(QStringLiteral("Security"), open);
        x.addStream(QStringLiteral("Data"), "hello x");
        x.addStream(QStringLiteral("Ea"), "ea");
        SyntheticNode& sub = a1->add(102, 12, 2);
        sub.addStream(QStringLiteral("Security"), open);
        sub.addStream(QStringLiteral("Data"), directoryPage({{QStringLiteral("y"), 103, 1}}));
        SyntheticNode& y = a1->add(103, 13, 1);
        y.addStream(QStringLiteral("Security"), open);
        y.addStream(QStringLiteral("Data"), "why");
        SyntheticNode& h = a1->add(104, 14, 1);
        // The link count goes with the two entries "h1" and "h2": the content is sent under the
        // first name and the second becomes a link record.
        h.muiLinks = 2;
        h.addStream(QStringLiteral("Security"), open);
        h.addStream(QStringLiteral("Data"), "hard");
        SyntheticNode& gone = a1->add(105, 15, 1);
        gone.addStream(QStringLiteral("Security"), open);
        // The missing "Security" stream is the point of this node: it must be reported as not
        // restorable.
        a1->add(106, 16, 1, QStringLiteral("n")).addStream(QStringLiteral("Data"), "no security");
        SyntheticNode& shortRead = a1->add(107, 17, 1, QStringLiteral("short"));
        shortRead.addStream(QStringLiteral("Security"), open);
        shortRead.addStream(QStringLiteral("Data"), QByteArray(150, 's'));
        // Index 1 is "Data", as "Security" was added first. Of its 150 bytes only 70 can be read,
        // and the restore must fill the other 80 with zeros.
        shortRead.mtStreams[1].second.mlReadableUpTo = 70;
        SyntheticNode& big = a1->add(108, 18, 1, QStringLiteral("big"));
        big.addStream(QStringLiteral("Security"), open);
        big.addStream(QStringLiteral("Data"), QByteArray());
        // The stream is generated at this size instead of being held in the script as 8 MiB of
        // bytes.
        big.mtStreams[1].second.mulGenerated = BIG;
        SyntheticNode& closed = a1->add(109, 19, 1, QStringLiteral("closed"));
        // Only 4711 may read it, besides an administrator; nobody falls under others, whose digit
        // is 0.
        closed.addStream(QStringLiteral("Security"), security(4711, 0600));
        closed.addStream(QStringLiteral("Data"), "secret");
        SyntheticNode& closedDir = a1->add(110, 20, 2, QStringLiteral("closeddir"));
        closedDir.addStream(QStringLiteral("Security"), security(4711, 0700));
        // The page lists a readable file, so a walk into the directory despite the refusal would
        // show up as an extra path.
        closedDir.addStream(QStringLiteral("Data"), directoryPage({{QStringLiteral("x"), 101, 1}}));
        auto c3 = boost::make_shared<ScriptedStore>();
        c3->mulId = 0xC3;
        c3->msMachine = OTHER_MACHINE;
        c3->add(200, 30, 1, QStringLiteral("c")).addStream(QStringLiteral("Security"), open);
        // The lock is needed only now: until they are inserted, the two stores are known to this
        // method alone.
        std::lock_guard<std::mutex> lock(mStores->mMutex);
        mStores->mtStores.insert(0xA1, a1);
        mStores->mtStores.insert(0xC3, c3);
    }

    // A plain restore of one file that must succeed: the repository runs on.
    void expectServing()
    {
        RestoreRunS run;
        // The empty batch after the file list ends the job, so the agent does not wait for more
        // work.
        run.mtBatches = {fileList({item(snapshotId(0xA1, 4), QStringLiteral("/data/x"))}), XmlList()};
        // makeStores() reaches this file only through the page of "data". To be asked for as an
        // item of its own it needs a path, set before the receiver runs.
        a1Path(QStringLiteral("data/x"), 101);
        runReceiver(run);
        ASSERT_EQ(run.mtRecords.size(), 1);
        ASSERT_FALSE(run.mtRecords[0].isEmpty());
        EXPECT_EQ(run.mtRecords[0].last().muiType, RestoreWriter::eRecordFinished);
        EXPECT_EQ(run.mtRecords[0].last().muiStatus, 0u);
    }

    // Half-way through "big", its reader takes the agent's messages until the
    // agent has logged one more cancel than `before` (none: no hold): the
    // receiver's stop, sent after its first buffer, is then handled while the
    // stream is still going out, however fast the agent sends it.
    void holdBigUntilCancelled(int before)
    {
        // Left empty for a negative `before`, which takes away a hold set earlier.
        std::function<void(std::uint64_t)> hold;
        if (before >= 0) {
            LogKeeper* const keeper = &mLogKeeper;
            hold = [keeper, before](std::uint64_t offset) {
                // From offset 4194304 on. Pumping lets the stop message be handled in the middle
                // of the stream; later reads find the count already raised and pass at once.
                if (offset >= BIG / 2)
                    pumpUntil([&] { return keeper->count(QStringLiteral("Restore cancelled")) > before; });
            };
        }
        std::lock_guard<std::mutex> lock(mStores->mMutex);
        // Node 18 is "big" and stream 1 its "Data". The agent works on a copy of the node, so the
        // hold must be set before the receiver asks for the file.
        mStores->mtStores.value(0xA1)->mtNodes[18].mtStreams[1].second.mfBeforeRead = hold;
    }

    void a1Path(QString const& path, std::uint64_t fileId)
    {
        std::lock_guard<std::mutex> lock(mStores->mMutex);
        mStores->mtStores.value(0xA1)->mtPaths[path] = fileId;
    }

    // Shared with the hook, which the agent's side calls while a test changes the stores through
    // this pointer.
    std::shared_ptr<Stores> mStores;
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    InProcess mRepository;
};

} // namespace

TEST_F(RestoreAgentTest, DISABLED_TreesAreRestoredBreadthFirstAndFailuresAreRecords)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        QTemporaryDir output;
        RestoreRunS run;
        run.msOutput = output.path();
        QString const snapshot = snapshotId(0xA1, 4);
        // Six items, four of which yield no object at all: a retiring snapshot, a store that does
        // not open, one from another machine and a node without "Security". They share one batch
        // to show that a failure does not stop the items after it.
        run.mtBatches = {fileList({item(snapshot, QStringLiteral("/data"), 1), item(snapshotId(0xA1, 5), QStringLiteral("/data"), 2),
                                   item(snapshotId(0xB2, 4), QStringLiteral("/b"), 3), item(snapshotId(0xC3, 4), QStringLiteral("/c"), 4),
                                   item(snapshot, QStringLiteral("/n"), 5), item(snapshot, QStringLiteral("/short"), 6)}),
                         XmlList()};
        runReceiver(run);
        ASSERT_TRUE(run.mbConnected);
        ASSERT_EQ(run.mtRecords.size(), 1);
        QList<RecordS> const& records = run.mtRecords[0];

        // The tree: the item, its entries in page order, then the
        // subdirectory's; the second name of the hard-linked file is a link.
        QStringList const paths = texts(records, RestoreWriter::eRecordMetadataPath);
        // Breadth first shows in "data/h1" coming before "data/sub/y". "short" is listed although
        // part of it could not be read.
        EXPECT_EQ(paths, (QStringList{QStringLiteral("data"), QStringLiteral("data/x"), QStringLiteral("data/sub"),
                                      QStringLiteral("data/h1"), QStringLiteral("data/sub/y"), QStringLiteral("short")}));
        QList<RecordS> links;
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordLinkPath)
                links.append(record);
        }
        ASSERT_EQ(links.size(), 1);
        EXPECT_EQ(links[0].msText, QStringLiteral("data/h2"));
        // Objects are numbered as they are sent: data 1, x 2, sub 3, h1 4. The link "h2" takes
        // number 5 itself and points back to 4, where its content went.
        EXPECT_EQ(links[0].mulFirst, 4u);
        EXPECT_EQ(links[0].mulSequence, 5u);
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/x"))), QByteArray("hello x"));
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/sub/y"))), QByteArray("why"));
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/h1"))), QByteArray("hard"));
        // The receiver writes files from "Data" streams only, so a link record must leave nothing
        // on disk.
        EXPECT_FALSE(QFile::exists(output.filePath(QStringLiteral("data/h2"))));
        // A walked directory sends no "Data"; the listed one does.
        QStringList streams;
        QString current;
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordMetadataPath)
                current = record.msText;
            else if (record.muiType == RestoreWriter::eRecordStreamHeader)
                streams.append(current + QLatin1Char(':') + record.msName);
        }
        EXPECT_TRUE(streams.contains(QStringLiteral("data:Data")));
        EXPECT_FALSE(streams.contains(QStringLiteral("data/sub:Data")));
        EXPECT_TRUE(streams.contains(QStringLiteral("data/x:Ea")));
        // The streams must come in the order in which the node holds them.
        EXPECT_EQ(streams.filter(QStringLiteral("data/x:")),
                  (QStringList{QStringLiteral("data/x:Security"), QStringLiteral("data/x:Data"), QStringLiteral("data/x:Ea")}));

        // One error record per failure, the error with the path.
        EXPECT_EQ(texts(records, RestoreWriter::eRecordError),
                  (QStringList{QStringLiteral("The snapshot is being retired: data"),
                               QStringLiteral("Attempt to restore from a retired store: b"),
                               QStringLiteral("Unable to restore object: c, file did not originate on restore client"),
                               QStringLiteral("Not restorable: n"), QStringLiteral("Not all data could be read: short")}));
        // The short read: zeros after the bytes read.
        QByteArray shortData;
        // Now used as "path:stream". Each header keeps the part before the colon and replaces the
        // rest, so "short:Security" becomes "short:Data".
        current.clear();
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordMetadataPath)
                current = record.msText;
            else if (record.muiType == RestoreWriter::eRecordStreamHeader)
                current = current.section(QLatin1Char(':'), 0, 0) + QLatin1Char(':') + record.msName;
            else if (record.muiType == RestoreWriter::eRecordData && current == QLatin1String("short:Data"))
                shortData.append(record.mqData);
        }
        EXPECT_EQ(shortData, QByteArray(70, 's') + QByteArray(80, '\0'));
        RecordS const& finished = records.last();
        EXPECT_EQ(finished.muiType, RestoreWriter::eRecordFinished);
        // Status 1 says that something failed, though most of the tree was restored; a restore
        // without errors ends with 0.
        EXPECT_EQ(finished.muiStatus, 1u);
        // Five error records were sent but 3 errors are counted, so the count must not be taken
        // for the number of records.
        EXPECT_EQ(finished.muiErrorCount, 3u);
        EXPECT_EQ(finished.muiJobId, 500u);

        // The empty batch ends the job.
        ASSERT_EQ(run.mtReplies.size(), 1);
        // The normal end of a job is told with "Error" true and "Success" false, so this reply is
        // no sign of a failed restore.
        EXPECT_TRUE(run.mtReplies[0].get(QStringLiteral("Error"), false));
        EXPECT_FALSE(run.mtReplies[0].get(QStringLiteral("Success"), true));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Restore request received")));
        stopRepository();
    }));
}

TEST_F(RestoreAgentTest, DISABLED_CancelInvalidRequestAndAUserWithoutReadRight)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        QString const snapshot = snapshotId(0xA1, 4);

        // "exit" false: the batch runs to its end and reports the cancel.
        RestoreRunS keep;
        keep.mtBatches = {fileList({item(snapshot, QStringLiteral("/big"))}), XmlList()};
        keep.miStopAfter = 1;
        // The count is taken before the run, so an earlier cancel in the log cannot release the
        // hold: with 0 lines now, the reader waits for the first.
        holdBigUntilCancelled(mLogKeeper.count(QStringLiteral("Restore cancelled")));
        runReceiver(keep);
        // Removed again so that the next run's stop meets an agent that is not held in its reader.
        holdBigUntilCancelled(-1);
        ASSERT_EQ(keep.mtRecords.size(), 1);
        ASSERT_FALSE(keep.mtRecords[0].isEmpty());
        EXPECT_EQ(keep.mtRecords[0].last().muiType, RestoreWriter::eRecordFinished);
        // All data was sent, and still the status is 1, because the cancel is reported.
        EXPECT_EQ(keep.mtRecords[0].last().muiStatus, 1u);
        std::uint64_t bytes = 0;
        for (RecordS const& record : keep.mtRecords[0])
            bytes += record.mqData.size();
        // The bytes of "Security" are in the sum too, so a batch that ran to its end exceeds the
        // 8388608 of "Data".
        EXPECT_GT(bytes, BIG);
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Restore cancelled")));

        // "exit" true: the batch stops; no finished record follows.
        int const ended = mHub.traceLines(QStringLiteral("repository-restore"),
                                          QStringLiteral("Restore agent thread shutting down")).size();
        RestoreRunS stop;
        // No empty batch follows: the stop with "exit" ends the agent, which could not answer one.
        stop.mtBatches = {fileList({item(snapshot, QStringLiteral("/big"))})};
        stop.miStopAfter = 1;
        stop.mbStopExit = true;
        runReceiver(stop);
        // Waits for one more shutdown line than before the run. Only when the agent has ended can
        // the counts below no longer change through it.
        ASSERT_TRUE(mHub.waitForTrace(QStringLiteral("repository-restore"),
                                      QStringLiteral("Restore agent thread shutting down"), ended + 1));
        EXPECT_EQ(mHub.traceLines(QStringLiteral("repository-restore"), QStringLiteral("IN: RestoreAgent::sendRestoreFinished")).size(), 2);
        // An end that the receiver asked for is no failure, so neither of the error lines may
        // appear.
        EXPECT_EQ(mLogKeeper.count(QStringLiteral("Error sending data to client")), 0);
        EXPECT_EQ(mLogKeeper.count(QStringLiteral("Restore agent encountered an error")), 0);

        // A request without "restore_user_id": refused, finished still sent.
        RestoreRunS invalid;
        invalid.mbWithUser = false;
        // "/data/x" has no path entry yet at this point. That does not matter, as the request is
        // refused without an error record for the item.
        invalid.mtBatches = {fileList({item(snapshot, QStringLiteral("/data/x"))})};
        runReceiver(invalid);
        ASSERT_EQ(invalid.mtReplies.size(), 1);
        EXPECT_EQ(invalid.mtReplies[0].get(QStringLiteral("Error"), QString()), QStringLiteral("Invalid request"));
        EXPECT_FALSE(invalid.mtReplies[0].get(QStringLiteral("Success"), true));
        ASSERT_EQ(invalid.mtRecords.size(), 1);
        // The finished record must come even so, since the receiver reads the channel until it
        // sees one.
        EXPECT_EQ(types(invalid.mtRecords[0]), (QList<std::uint32_t>{RestoreWriter::eRecordFinished}));

        // nobody may read what others may, not what 4711 keeps to itself,
        // nor walk a directory it may not read.
        RestoreRunS user;
        // nobody is neither owner nor group of these objects. It gets 0 from 0600 and 0700 and is
        // refused twice; 0644 gives it 4, so "short" is sent.
        user.msUser = QStringLiteral("S-1-22-1-65534");
        user.mtBatches = {fileList({item(snapshot, QStringLiteral("/closed")), item(snapshot, QStringLiteral("/closeddir")),
                                    item(snapshot, QStringLiteral("/short"))}),
                          XmlList()};
        runReceiver(user);
        ASSERT_EQ(user.mtRecords.size(), 1);
        EXPECT_EQ(texts(user.mtRecords[0], RestoreWriter::eRecordError),
                  (QStringList{QStringLiteral("Access denied: closed"), QStringLiteral("Access denied: closeddir"),
                               QStringLiteral("Not all data could be read: short")}));
        EXPECT_EQ(texts(user.mtRecords[0], RestoreWriter::eRecordMetadataPath), QStringList{QStringLiteral("short")});
        // The two refusals and the incomplete read of "short".
        EXPECT_EQ(user.mtRecords[0].last().muiErrorCount, 3u);

        // The repository runs on.
        expectServing();
        stopRepository();
    }));
}

TEST_F(RestoreAgentTest, DISABLED_AKilledReceiverEndsItsAgent)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        QProcess receiver;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(RECEIVER_MODE), QStringLiteral("1"));
        // The receiver is a process of its own kind and must not take itself for the isolated
        // test, whose environment it would otherwise inherit.
        environment.remove(QLatin1String(CHILD_MODE));
        receiver.setProcessEnvironment(environment);
        receiver.setProcessChannelMode(QProcess::SeparateChannels);
        dieWithTest(receiver);
        // The link resolves to this same test program. The filter picks the one receiver test, and
        // the second argument lets it run in spite of its DISABLED_ prefix.
        receiver.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                       {QStringLiteral("--gtest_filter=RestoreReceiverChild.DISABLED_Run"),
                        QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(receiver.waitForStarted(WAIT_MS));
        // The word can come in pieces and among the test framework's own output, so the output is
        // collected and searched.
        QByteArray said;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!said.contains("reading") && !deadline.hasExpired())
            if (receiver.waitForReadyRead(1000))
                said += receiver.readAllStandardOutput();
        ASSERT_TRUE(said.contains("reading"));
        // Killed only after a buffer was read, so the agent is in the middle of a job. SIGKILL
        // leaves the receiver no chance to detach or to send a stop.
        receiver.kill();
        receiver.waitForFinished(WAIT_MS);
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Restore client has exited")));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Restore agent encountered an error")));
        // The name of the dead receiver may still be taken at the hub; runReceiver() tries again
        // until it is free.
        expectServing();
        stopRepository();
    }));
}

// The receiver that is killed above; runs only when started by it.
TEST(RestoreReceiverChild, DISABLED_Run)
{
    if (qgetenv(RECEIVER_MODE).isEmpty())
        GTEST_SKIP();
    // This process does not go through the fixture, so it prepares the paths itself before it
    // opens a context.
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    RestoreRunS run;
    run.mbHang = true;
    // "big" is far from sent after one buffer, which keeps the agent busy when the kill comes.
    run.mtBatches = {fileList({item(snapshotId(0xA1, 4), QStringLiteral("/big"))})};
    // With mbHang set this does not return once a buffer was read. Coming back means that no data
    // arrived, and the process then ends with code 3.
    runReceiver(run);
    ::_exit(3);
}

namespace {

// A tree made in a real store through active handles: objects with
// "Security", for files "Data", and for symbolic links "Reparse" as the
// repository keeps it (the target alone).
class RealTree {
public:
    explicit RealTree(Store::Pointer store) : mpoStore(std::move(store)) { mpoStore->timeStamp(T0); }

    // Parents have to be made before their children, because the parent's file id is looked up
    // among the paths made so far. False means that a step failed, and the path is then not
    // remembered.
    bool make(QString const& path, std::uint32_t type, QByteArray const& security, QByteArray const& data = QByteArray(),
              QByteArray const& reparse = QByteArray())
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parentPath = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        // "data/sub/b.bin" is looked up under "data/sub"; a name without a slash goes directly
        // below the root. An unknown parent gives 0, which is refused below.
        std::uint64_t const parent = parentPath.isEmpty() ? mpoStore->rootId() : mtIds.value(parentPath);
        if (parent == 0)
            return false;
        // The name is folded by the store's own case rule, so that the key matches the one a later
        // lookup builds.
        DirKey key(parent, DirKey::fold(names.last(), mpoStore->caseSensitive()), type);
        NodeInfo const info(mpoStore->caseSensitivity(), NodeInfo::eNodeInfoNode);
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(0, key, names, T0, info);
        if (!handle)
            return false;
        if (!write(*handle, QStringLiteral("Security"), security))
            return false;
        // A file gets its "Data" stream even when it has no bytes, while a directory gets none
        // from here.
        if (type != DirKey::DIRECTORY && !write(*handle, NodeInfo::DATA, data))
            return false;
        if (!reparse.isEmpty() && !write(*handle, QStringLiteral("Reparse"), reparse))
            return false;
        // Remembered last, so only a complete object can serve as a parent.
        mtIds.insert(path, key.fileId());
        return true;
    }

private:
    static constexpr std::uint32_t T0 = 5000;

    static bool write(ActiveHandle& handle, QString const& name, QByteArray const& bytes)
    {
        std::shared_ptr<ActiveStream> stream = handle.createStream(name, Store::DoNotDedup, 1);
        // For no bytes, creating the stream is enough and nothing is written.
        return stream && (bytes.isEmpty() || handle.write(*stream, T0, 0, bytes.constData(),
                                                          static_cast<unsigned>(bytes.size()), false, 1));
    }

    Store::Pointer mpoStore;
    QHash<QString, std::uint64_t> mtIds;
};

} // namespace

TEST_F(RestoreAgentTest, DISABLED_ASnapshotOfARealStoreIsRestoredIdentical)
{
    // Stores the hook does not know come from the store layer.
    RestoreSource::setHook(RestoreSource::Hook());
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        constexpr std::uint64_t STORE = 0x5101;
        Store::StreamS stream;
        stream.muiReplayId = 0x5101;
        stream.moSourceMachine = Quarn::Context::machineName();
        stream.msName = QStringLiteral("Restore files");
        // The stream store serves the threads that announce themselves; its
        // handle is reached through a store of its own.
        Store::StreamS scratch = stream;
        // A second id keeps this short-lived store apart from the one under test.
        scratch.muiReplayId = 0x5100;
        Store::Pointer first = Store::create(0x5100, scratch, true);
        ASSERT_TRUE(first);
        // Paired with endThread() at the end of the test, on this same thread; in between, the
        // store under test is written here.
        first->streams()->beginThread();
        first.reset();
        Store::Pointer store = Store::create(STORE, stream, true);
        ASSERT_TRUE(store);
        QByteArray const open = security(0, 0644);
        QByteArray const directory = security(0, 0755);
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats. Blocks
        // swapped or shifted by anything but a multiple of 256 bytes show up in the comparison.
        QByteArray big(300000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 13 % 256);
        {
            // The block drops the tree's hold on the store before the snapshot is taken.
            RealTree tree(store);
            ASSERT_TRUE(tree.make(QStringLiteral("data"), DirKey::DIRECTORY, directory));
            ASSERT_TRUE(tree.make(QStringLiteral("data/a.txt"), 1, open, "alpha"));
            ASSERT_TRUE(tree.make(QStringLiteral("data/sub"), DirKey::DIRECTORY, directory));
            ASSERT_TRUE(tree.make(QStringLiteral("data/sub/b.bin"), 1, open, big));
            ASSERT_TRUE(tree.make(QStringLiteral("data/sub/deeper"), DirKey::DIRECTORY, directory));
            ASSERT_TRUE(tree.make(QStringLiteral("data/sub/deeper/c.txt"), 1, open, "gamma"));
            ASSERT_TRUE(tree.make(QStringLiteral("data/link1"), 1, open, "hard"));
            // uid 0 restores it in the first run; nobody is refused in the second.
            ASSERT_TRUE(tree.make(QStringLiteral("data/closed"), 1, security(4711, 0600), "secret"));
            // To the store a symbolic link is a file with an empty "Data" and its target in
            // "Reparse".
            ASSERT_TRUE(tree.make(QStringLiteral("data/tolink"), 1, open, QByteArray(), "sub/b.bin"));
            // Adds a second name, in another directory, for the file made as "data/link1".
            ASSERT_TRUE(store->linkPath(0, {QStringLiteral("data"), QStringLiteral("link1")},
                                        {QStringLiteral("data"), QStringLiteral("sub"), QStringLiteral("link2")}));
        }
        // The instance read next is what the restore request must name, so the snapshot has to be
        // taken first.
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("restore")));
        std::uint32_t const instance = store->currentInstance();
        // Checks that the file can be found in the snapshot, so that a failure further down points
        // to the restore and not to the set-up.
        ASSERT_NE(store->pathFileIdInSnapshot({QStringLiteral("data"), QStringLiteral("a.txt")}, instance), 0u);
        // Changed after the snapshot: the restore shows the snapshot's bytes.
        ASSERT_TRUE(store->writePath(0, {QStringLiteral("data"), QStringLiteral("a.txt")}, NodeInfo::DATA, 0, "ALPHA",
                                     5, false, Store::VersioningS(), Store::DoNotDedup));

        QTemporaryDir output;
        RestoreRunS run;
        run.msOutput = output.path();
        run.mtBatches = {fileList({item(snapshotId(STORE, instance), QStringLiteral("/data"))}), XmlList()};
        runReceiver(run);
        ASSERT_EQ(run.mtRecords.size(), 1);
        QList<RecordS> const& records = run.mtRecords[0];
        ASSERT_FALSE(records.isEmpty());
        EXPECT_EQ(records.last().muiType, RestoreWriter::eRecordFinished);
        EXPECT_EQ(records.last().muiStatus, 0u);
        EXPECT_TRUE(texts(records, RestoreWriter::eRecordError).isEmpty());

        // Breadth first: each level before the next.
        QStringList paths = texts(records, RestoreWriter::eRecordMetadataPath);
        QList<int> depths;
        for (QString const& path : paths)
            depths.append(static_cast<int>(path.count(QLatin1Char('/'))));
        // Breadth first means that the depth, counted in slashes, does not fall from one record to
        // the next, so sorting the depths must change nothing.
        QList<int> sorted = depths;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(depths, sorted);
        // Within one level no order is demanded, so both lists are sorted before they are
        // compared.
        paths.sort();
        QStringList const links = texts(records, RestoreWriter::eRecordLinkPath);
        ASSERT_EQ(links.size(), 1);
        // One data set for the pair: the second name found is the link.
        QStringList expected{QStringLiteral("data"),           QStringLiteral("data/a.txt"),
                             QStringLiteral("data/closed"),    QStringLiteral("data/sub"),
                             QStringLiteral("data/sub/b.bin"), QStringLiteral("data/sub/deeper"),
                             QStringLiteral("data/sub/deeper/c.txt"), QStringLiteral("data/tolink")};
        // The test does not fix which of the two names is found first. The one that did not come
        // as a link must be among the paths with content.
        expected.append(links[0] == QLatin1String("data/sub/link2") ? QStringLiteral("data/link1")
                                                                      : QStringLiteral("data/sub/link2"));
        expected.sort();
        EXPECT_EQ(paths, expected);
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/a.txt"))), QByteArray("alpha"));
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/sub/b.bin"))), big);
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/sub/deeper/c.txt"))), QByteArray("gamma"));
        EXPECT_EQ(fileBytes(output.filePath(QStringLiteral("data/closed"))), QByteArray("secret"));
        // The content "hard" is looked for under the same name that was added to the expected
        // paths.
        EXPECT_EQ(fileBytes(output.filePath(links[0] == QLatin1String("data/sub/link2") ? QStringLiteral("data/link1")
                                                                                        : QStringLiteral("data/sub/link2"))),
                  QByteArray("hard"));
        // "data/tolink" also has "link" in its name but only one name in the tree, so it is left
        // out.
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordMetadataPath && record.msText.contains(QLatin1String("link")) &&
                !record.msText.endsWith(QLatin1String("tolink")))
                EXPECT_TRUE(record.mbMultiLink);
        }
        // The symbolic link's stream goes in its backup form: tag, target
        // length, reserved, target.
        QByteArray reparse;
        std::uint64_t reparseSize = 0;
        QString current;
        QString streamName;
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordMetadataPath)
                current = record.msText;
            else if (record.muiType == RestoreWriter::eRecordStreamHeader)
                streamName = record.msName;
            // Picks one stream of one object out of the whole record list; the size comes from its
            // header and the bytes from its data records.
            if (current != QLatin1String("data/tolink") || streamName != QLatin1String("Reparse"))
                continue;
            if (record.muiType == RestoreWriter::eRecordStreamHeader)
                reparseSize = record.mulSize;
            else if (record.muiType == RestoreWriter::eRecordData)
                reparse.append(record.mqData);
        }
        EXPECT_EQ(reparse.toHex().toStdString(), QByteArray("0c0000a0090000007375622f622e62696e").toStdString());
        // The stored target "sub/b.bin" has 9 bytes and the backup form puts 8 in front of it, so
        // the announced size must be 17 and not 9.
        EXPECT_EQ(reparseSize, 17u);

        // A user without read right on one file: an error record for it.
        RestoreRunS user;
        user.msUser = QStringLiteral("S-1-22-1-65534");
        user.mtBatches = {fileList({item(snapshotId(STORE, instance), QStringLiteral("/data"))}), XmlList()};
        runReceiver(user);
        ASSERT_EQ(user.mtRecords.size(), 1);
        // The directories are 0755 and the other files 0644, so nobody can walk the tree and read
        // the rest; only the 0600 file is refused.
        EXPECT_EQ(texts(user.mtRecords[0], RestoreWriter::eRecordError), QStringList{QStringLiteral("Access denied: data/closed")});
        EXPECT_EQ(user.mtRecords[0].last().muiStatus, 1u);
        EXPECT_EQ(user.mtRecords[0].last().muiErrorCount, 1u);

        // The live tree (instance 0) is no snapshot: the agent restores
        // nothing of it and says so in an error record.
        RestoreRunS live;
        // The request is otherwise the same as the first one; only instance 0 differs.
        live.mtBatches = {fileList({item(snapshotId(STORE, 0), QStringLiteral("/data"))}), XmlList()};
        runReceiver(live);
        ASSERT_EQ(live.mtRecords.size(), 1);
        EXPECT_EQ(texts(live.mtRecords[0], RestoreWriter::eRecordError),
                  QStringList{QStringLiteral("The snapshot is being retired: data")});
        // The refusal is for the item as a whole: not even the directory itself is sent.
        EXPECT_TRUE(texts(live.mtRecords[0], RestoreWriter::eRecordMetadataPath).isEmpty());
        EXPECT_EQ(live.mtRecords[0].last().muiStatus, 1u);
        // The thread takes its leave while `store` still gives access to the stream store; then
        // the store is let go before the repository shuts down.
        store->streams()->endThread();
        store.reset();
        stopRepository();
    }));
}

// These plain tests are what an ordinary run executes. Each starts the disabled fixture test of
// the same name in a process of its own, so the hub, the hook and the contexts of one do not reach
// the next.
TEST(RestoreAgentIsolated, ASnapshotOfARealStoreIsRestoredIdentical) { runIsolated("ASnapshotOfARealStoreIsRestoredIdentical"); }

TEST(RestoreAgentIsolated, TreesAreRestoredBreadthFirstAndFailuresAreRecords)
{
    runIsolated("TreesAreRestoredBreadthFirstAndFailuresAreRecords");
}

TEST(RestoreAgentIsolated, CancelInvalidRequestAndAUserWithoutReadRight)
{
    runIsolated("CancelInvalidRequestAndAUserWithoutReadRight");
}

TEST(RestoreAgentIsolated, AKilledReceiverEndsItsAgent) { runIsolated("AKilledReceiverEndsItsAgent"); }
