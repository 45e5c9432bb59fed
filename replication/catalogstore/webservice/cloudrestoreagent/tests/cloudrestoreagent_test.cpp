// Restores from cloud copies on a one-node suite (cloudrestoresuite.h): the
// whole job through the real director, catalogue proxy, catalogue restore
// program and acceptor, and the agent read directly as its client.

#include "replication/catalogstore/webservice/cloudrestoreagent/cloudrestoreagent.h"
#include "replication/catalogstore/webservice/cloudrestoreagent/tests/cloudrestoresuite.h"

using namespace RestoreJob;
using namespace CloudRestoreSuite;

namespace {

class CloudRestoreTest : public ::testing::Test, public Job {
protected:
    static void SetUpTestSuite() { setUpSuite(); }
    static void TearDownTestSuite() { tearDownSuite(); }
    void SetUp() override { ASSERT_TRUE(begin()); }
};

} // namespace

// Base64 may begin with '/' or hold one inside; the folder asked for is the
// one the copy service wrote, which has no empty component.
TEST(CloudRestorePath, AnIdWhoseTextHoldsASlashNamesTheFolderTheCopyServiceWrote)
{
    struct Case {
        char const* mpcName;
        unsigned char mcFirst;
        unsigned char mcSecond;
        char const* mpcPrefix;
    };
    Case const cases[] = {
        {"plain", 0x00, 0x00, "7/2/version/15/AAAAAAAAAAAH"},
        {"leading slash", 0xFC, 0x00, "7/2/version/15/AAAAAAAAAAH"},
        {"inner slash", 0x03, 0xF0, "7/2/version/15/A/AAAAAAAAAH"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        QByteArray id(32, '\0');
        id[0] = static_cast<char>(c.mcFirst);
        id[1] = static_cast<char>(c.mcSecond);
        id[8] = 7;
        QString const path = CloudRestoreAgent::versionPath(id, 15, 2);
        EXPECT_TRUE(path.startsWith(QLatin1String(c.mpcPrefix))) << path.toStdString();
        EXPECT_FALSE(path.contains(QLatin1String("//"))) << path.toStdString();
    }
}

TEST_F(CloudRestoreTest, ATreeCopiedToTheCloudComesBackExactThroughTheWholeJob)
{
    QString const s = msSource;
    ASSERT_TRUE(QDir().mkpath(s + "/sub"));
    ASSERT_TRUE(writeBytes(s + "/plain.txt", "a plain file\n"));
    ASSERT_TRUE(writeBytes(s + "/owned", pattern(5000, 1)));
    ASSERT_EQ(::chown(QFile::encodeName(s + "/owned").constData(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(s + "/owned").constData(), 0640), 0);
    ASSERT_TRUE(writeBytes(s + "/acl", pattern(300, 2)));
    ASSERT_EQ(run("setfacl", {"-m", "u:1234:r--,g:2345:rw-", s + "/acl"}), QString());
    ASSERT_TRUE(writeBytes(s + "/xattr", pattern(100, 3)));
    ASSERT_EQ(::setxattr(QFile::encodeName(s + "/xattr").constData(), "user.note", "kept value", 10, 0), 0);
    ASSERT_EQ(::setxattr(QFile::encodeName(s + "/xattr").constData(), "user.Other", "2", 1, 0), 0);
    ASSERT_TRUE(writeBytes(s + "/empty", QByteArray()));
    ASSERT_TRUE(writeBytes(s + "/sub/big", pattern(3 * 1024 * 1024 + 17, 4)));
    ASSERT_EQ(::chmod(QFile::encodeName(s + "/sub/big").constData(), 0600), 0);
    settleTimes(s, 1600000000);

    QStringList const names{"plain.txt", "owned", "acl", "xattr", "empty", "sub/big"};
    QList<XmlList> items;
    std::uint64_t object = 100;
    for (QString const& name : names) {
        QByteArray const id = versionId(++object);
        putVersion(s + QLatin1Char('/') + name, id, 500 + object, name == QStringLiteral("empty"));
        items << versionItem(s + QLatin1Char('/') + name, idText(id), 500 + object, location());
    }
    QString const out = msRoot + QStringLiteral("/out");
    EXPECT_EQ(restore(settings(out, items)), 128);
    // Version items carry no folders: the folders' own times are left out.
    EXPECT_EQ(run("rsync", {"--dry-run", "-aHAXO", "--itemize-changes", s + "/", out + "/tree/"}).toStdString(),
              std::string());
    EXPECT_EQ(sha1List(s).toStdString(), sha1List(out + "/tree").toStdString());
    EXPECT_EQ(sha1List(out).count(QLatin1Char('\n')), names.size() - 1);
}

TEST_F(CloudRestoreTest, ALocationMissingFromTheMapDropsTheStoreAndASnapshotItemFails)
{
    QByteArray const id = versionId(201);
    ASSERT_TRUE(writeBytes(msSource + "/kept", "kept"));
    putVersion(msSource + "/kept", id, 601);
    // Straight to the program: status 8 and no details.
    Client client;
    EXPECT_EQ(client.request(cloudLocationId(gSuite->muiLocation + 1000), agentItems({agentItem(1, idText(id), 601, "kept")})),
              8);

    QString const out = msRoot + QStringLiteral("/out");
    EXPECT_EQ(restore(settings(out, {versionItem(msSource + "/kept", idText(id), 601,
                                                 cloudLocationId(gSuite->muiLocation + 1000))})),
              256);
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/kept"));

    // A snapshot item with a valid snapshot id is checked, then failed.
    QString const snapshot = idText(versionId(9, STORE, 3));
    QString const snapOut = msRoot + QStringLiteral("/snap");
    EXPECT_EQ(restore(settings(snapOut, {snapshotItem(msSource, snapshot, location())})), 256);
    EXPECT_TRUE(logged(QStringLiteral("Failed to snapshot file: "), QString(), QStringLiteral("Repository")) ||
                logged(QStringLiteral("Failed to snapshot file: ")));
}

namespace {

// Rewrites the cloud node's credentials file while it lives.
class WrongPassword {
public:
    WrongPassword()
        : msPath(Quarn::FixedPath::config() + QStringLiteral("/credentials/") + CLOUD_NODE + QStringLiteral(".cfg")),
          mqOriginal(readAll(msPath))
    {
        XmlList secrets;
        secrets.fromBinary(mqOriginal);
        XmlList wrong = secrets.clone();
        wrong.set(QStringLiteral("Password"), QStringLiteral("not-the-password"), XmlList::eSetModify);
        mbValid = !mqOriginal.isEmpty() && writeBytes(msPath, wrong.toBinary());
    }
    ~WrongPassword() { writeBytes(msPath, mqOriginal); }
    bool valid() const { return mbValid; }

private:
    QString msPath;
    QByteArray mqOriginal;
    bool mbValid = false;
};

} // namespace

// Each fault ends the job with errors (256) and writes nothing wrong; the
// item after it is restored all the same where the cloud still answers.
TEST_F(CloudRestoreTest, FaultsOfTheCloudEndTheJobWithErrorsAndWriteNothingWrong)
{
    QByteArray const bigBytes = pattern(3 * 1024 * 1024, 11);
    ASSERT_TRUE(writeBytes(msSource + "/big", bigBytes));
    ASSERT_TRUE(writeBytes(msSource + "/after", "the file after the fault\n"));
    std::uint64_t sequence = 700;
    QByteArray const big = versionId(301);
    QByteArray const after = versionId(302);
    putVersion(msSource + "/big", big, ++sequence);
    std::uint64_t const bigSequence = sequence;
    putVersion(msSource + "/after", after, ++sequence);
    std::uint64_t const afterSequence = sequence;

    struct CaseS {
        char const* name;
        std::function<void()> arm;
        bool afterRestored;
        QString logText;
    };
    std::unique_ptr<WrongPassword> wrong;
    std::vector<CaseS> const cases = {
        {"missing", [] {}, true, QStringLiteral("Failed to open version file: ")},
        {"stopped", [] { gSuite->moRelay.mode(Relay::eRefuse); }, false,
         QStringLiteral("Attempt to restore from a retired store")},
        {"credentials",
         [&wrong] {
             wrong = std::make_unique<WrongPassword>();
             EXPECT_TRUE(wrong->valid());
         },
         false, QStringLiteral("Attempt to restore from a retired store")},
        {"truncated", [] { gSuite->moRelay.mode(Relay::eCutOnce, 1024 * 1024); }, true,
         QStringLiteral("Not all data could be read")},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.name);
        gSuite->moLogKeeper.clear();
        QString const out = msRoot + QStringLiteral("/out-") + QLatin1String(c.name);
        QList<XmlList> items;
        if (QLatin1String(c.name) == QLatin1String("missing"))
            items << versionItem(msSource + "/big", idText(versionId(399)), 799, location());
        else
            items << versionItem(msSource + "/big", idText(big), bigSequence, location());
        items << versionItem(msSource + "/after", idText(after), afterSequence, location());
        int const cuts = gSuite->moRelay.cuts();
        c.arm();
        EXPECT_EQ(restore(settings(out, items)), 256);
        gSuite->moRelay.mode(Relay::eForward);
        wrong.reset();
        EXPECT_TRUE(logged(c.logText, QString(), QStringLiteral("Repository")));
        if (QLatin1String(c.name) == QLatin1String("truncated"))
            EXPECT_EQ(gSuite->moRelay.cuts(), cuts + 1);
        // A file whose record came with an error is not kept: nothing
        // half-read or zero-filled is left at the destination.
        EXPECT_FALSE(QFileInfo::exists(out + "/tree/big"));
        if (c.afterRestored)
            EXPECT_EQ(readAll(out + "/tree/after"), QByteArray("the file after the fault\n"));
        else
            EXPECT_FALSE(QFileInfo::exists(out + "/tree/after"));
    }
}

TEST_F(CloudRestoreTest, AnIdentityThatMayNotReadAVersionIsDeniedIt)
{
    ASSERT_TRUE(writeBytes(msSource + "/secret", "root only\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(msSource + "/secret").constData(), 0600), 0);
    ASSERT_TRUE(writeBytes(msSource + "/public", "for everyone\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(msSource + "/public").constData(), 0644), 0);
    QByteArray const secret = versionId(401);
    QByteArray const open = versionId(402);
    putVersion(msSource + "/secret", secret, 801);
    putVersion(msSource + "/public", open, 802);
    QString const out = msRoot + QStringLiteral("/out");
    ASSERT_TRUE(QDir().mkpath(out + "/tree"));
    for (QString const& path : {out, out + "/tree"})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 4321, 4321), 0);
    EXPECT_EQ(restore(settings(out,
                               {versionItem(msSource + "/secret", idText(secret), 801, location()),
                                versionItem(msSource + "/public", idText(open), 802, location())},
                               QStringLiteral("S-1-22-1-4321"))),
              256);
    EXPECT_TRUE(logged(QStringLiteral("Access denied"), QString(), QStringLiteral("Repository")));
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/secret"));
    EXPECT_EQ(readAll(out + "/tree/public"), QByteArray("for everyone\n"));
}

// The agent's records read as its client: each record's head, the streams'
// bytes, the finished record's status and count.
TEST_F(CloudRestoreTest, RecordsCarryEveryStreamWholeAndBadIdsReadNothing)
{
    QByteArray const data = pattern(200000, 21);
    ASSERT_TRUE(writeBytes(msSource + "/file", data));
    ASSERT_TRUE(writeBytes(msSource + "/empty", QByteArray()));
    QByteArray const file = versionId(501);
    QByteArray const empty = versionId(502);
    putVersion(msSource + "/file", file, 901);
    putVersion(msSource + "/empty", empty, 902, true);

    Client client;
    ASSERT_EQ(client.request(location(), agentItems({agentItem(1, idText(file), 901, "file")})), 0);
    ASSERT_TRUE(client.channel());
    // Another context's stop and batch are not heard: only the client's.
    std::thread stranger([&client] {
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                               QStringLiteral("Test Stranger"));
        ASSERT_TRUE(bool(context));
        XmlList batch;
        batch.set(QStringLiteral("restore_job_id"), 99u, XmlList::eSetModify);
        batch.set(QStringLiteral("restore_file_list"), emptyList(), XmlList::eSetModify);
        batch.set(QStringLiteral("restore_user_id"), QStringLiteral("S-1-5-32-544"), XmlList::eSetModify);
        EXPECT_TRUE(Msg(client.agent(), QStringLiteral("MetaDataRestoreBatchReq"), batch).send(true));
        EXPECT_TRUE(Msg(client.agent(), QStringLiteral("MetaDataRestoreStop"), XmlList()).send(true));
        Msg::flush();
    });
    stranger.join();
    // The cloud copy's folder "/a/b/" and the agent's "a/b" are one folder.
    client.batch(41, agentItems({agentItem(1, idText(file), 901, "tree/file"),
                                 agentItem(2, idText(empty), 902, "tree/empty")}));
    std::vector<RecordS> records;
    ASSERT_TRUE(client.records(records));
    ReceivedS received = collect(records);
    EXPECT_EQ(received.miMetadata, 2);
    EXPECT_TRUE(received.mtErrors.isEmpty()) << received.mtErrors.join(", ").toStdString();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().muiStatus, 0u);
    EXPECT_EQ(records.back().muiCount, 0u);
    EXPECT_EQ(records.back().muiJob, 41u);
    // File numbers start at 1; the empty file's Data header has no data.
    std::uint64_t lastFile = 0;
    bool emptyHeader = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        RecordS const& record = records[i];
        EXPECT_EQ(record.muiJob, 41u);
        if (record.muiType == RestoreWriter::eRecordMetadata) {
            EXPECT_EQ(record.mulFile, lastFile + 1);
            lastFile = record.mulFile;
        }
        if (record.muiType == RestoreWriter::eRecordStreamHeader && record.muiRestoreId == 2 &&
            record.msText == QStringLiteral("Data")) {
            emptyHeader = true;
            EXPECT_EQ(record.mulSize, 0u);
            ASSERT_LT(i + 1, records.size());
            EXPECT_NE(records[i + 1].muiType, static_cast<std::uint32_t>(RestoreWriter::eRecordData));
        }
    }
    EXPECT_TRUE(emptyHeader);
    EXPECT_EQ(lastFile, 2u);

    // Bad ids: 31 bytes, a text that names another folder, one that does not
    // decode; each a counted error record and nothing read. The numbering
    // and the count go on over the agent's life.
    QByteArray const shortId = versionId(503).left(31);
    putStreams({StoredStreamS{QStringLiteral("Data"), 1, QByteArray("must not be read")}}, {}, QByteArray(32, '\0'), 903);
    client.batch(42, agentItems({agentItem(3, idText(shortId), 903, "tree/short"),
                                 agentItem(4, QStringLiteral("../../") + idText(file), 901, "tree/dots"),
                                 agentItem(5, idText(file).replace(0, 4, QStringLiteral("../.")), 901, "tree/other"),
                                 agentItem(6, idText(file), 901, "tree/again")}));
    records.clear();
    ASSERT_TRUE(client.records(records));
    received = collect(records);
    EXPECT_EQ(received.miMetadata, 1);
    EXPECT_EQ(received.mtErrors,
              QStringList({QStringLiteral("Failed to open version file: tree/short"),
                           QStringLiteral("Failed to open version file: tree/dots"),
                           QStringLiteral("Failed to open version file: tree/other")}));
    EXPECT_EQ(received.mtStreams.value(QStringLiteral("Data")), data);
    EXPECT_EQ(records.back().muiStatus, 1u);
    EXPECT_EQ(records.back().muiCount, 3u);
    for (RecordS const& record : records)
        if (record.muiType == RestoreWriter::eRecordMetadata)
            EXPECT_EQ(record.mulFile, 3u);

    // A download cut in the middle of a large stream: the records still
    // carry every byte the heads announce, the missing ones as zeros, the
    // file is a counted error and the next file comes back exact.
    QByteArray const bigBytes = pattern(3 * 1024 * 1024 + 5, 22);
    ASSERT_TRUE(writeBytes(msSource + "/big", bigBytes));
    QByteArray const big = versionId(504);
    putVersion(msSource + "/big", big, 904);
    int const cuts = gSuite->moRelay.cuts();
    gSuite->moRelay.mode(Relay::eCutOnce, 1024 * 1024);
    client.batch(43, agentItems({agentItem(7, idText(big), 904, "tree/big"),
                                 agentItem(8, idText(file), 901, "tree/file")}));
    records.clear();
    ASSERT_TRUE(client.records(records));
    gSuite->moRelay.mode(Relay::eForward);
    EXPECT_EQ(gSuite->moRelay.cuts(), cuts + 1);
    QByteArray cut;
    QByteArray next;
    for (RecordS const& record : records) {
        if (record.muiType == RestoreWriter::eRecordData && record.muiRestoreId == 7)
            cut += record.mqData;
        if (record.muiType == RestoreWriter::eRecordData && record.muiRestoreId == 8)
            next += record.mqData;
    }
    received = collect(records);
    // The Security stream of each file comes first, then Data.
    ASSERT_GT(cut.size(), bigBytes.size());
    QByteArray const cutData = cut.right(bigBytes.size());
    qsizetype same = 0;
    while (same < cutData.size() && cutData[same] == bigBytes[same])
        ++same;
    EXPECT_GT(same, 0);
    EXPECT_LT(same, bigBytes.size());
    EXPECT_TRUE(cutData.mid(same) == QByteArray(cutData.size() - same, '\0'));
    EXPECT_TRUE(next.endsWith(data));
    EXPECT_EQ(received.mtErrors, QStringList{QStringLiteral("Not all data could be read: tree/big")});
    EXPECT_EQ(records.back().muiStatus, 1u);
    EXPECT_EQ(records.back().muiCount, 4u);

    // A stream object shorter than its metadata says: only the bytes read
    // count, the rest of what the header announced is zeros.
    QByteArray const shortBytes = pattern(70000, 23);
    ASSERT_TRUE(writeBytes(msSource + "/short", shortBytes));
    QByteArray const shortVersion = versionId(505);
    putVersion(msSource + "/short", shortVersion, 905);
    QString const object = gSuite->mpoCloud->root() + QLatin1Char('/') + folderOf(shortVersion, 905) +
                           QStringLiteral("/Data_data");
    ASSERT_TRUE(QFile::resize(object, 1000));
    client.batch(44, agentItems({agentItem(9, idText(shortVersion), 905, "tree/short")}));
    records.clear();
    ASSERT_TRUE(client.records(records));
    received = collect(records);
    EXPECT_EQ(received.mtAnnounced.value(QStringLiteral("Data")), 70000u);
    EXPECT_TRUE(received.mtStreams.value(QStringLiteral("Data")) == shortBytes.left(1000) + QByteArray(69000, '\0'));
    EXPECT_EQ(received.mtErrors, QStringList{QStringLiteral("Not all data could be read: tree/short")});
    EXPECT_EQ(records.back().muiCount, 5u);
    client.stop();
}

// Two agents at once, one splitting its paths on "/" and one on "\": each
// joins its own items' paths with its own delimiter.
TEST_F(CloudRestoreTest, TwoAgentsAtOnceEachKeepTheirOwnDelimiter)
{
    auto agent = [](QString const& delimiter, QStringList& errors, bool& done) {
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                               QStringLiteral("Test Client ") + delimiter);
        if (!context)
            return;
        QList<XmlList> items;
        for (int i = 0; i < 40; ++i) {
            QString const path = QStringLiteral("top") + delimiter + delimiter + QStringLiteral("dir") + delimiter +
                                 QStringLiteral("f%1").arg(i) + delimiter;
            items << agentItem(static_cast<std::uint32_t>(i + 1), idText(versionId(600 + i)), 990, path);
        }
        Client client;
        if (client.request(location(), agentItems(items)) != 0 || !client.channel())
            return;
        client.batch(7, agentItems(items), delimiter);
        std::vector<RecordS> records;
        if (!client.records(records))
            return;
        errors = collect(records).mtErrors;
        client.stop();
        done = true;
    };
    QStringList slashErrors;
    QStringList backslashErrors;
    bool slashDone = false;
    bool backslashDone = false;
    std::thread slash([&] { agent(QStringLiteral("/"), slashErrors, slashDone); });
    std::thread backslash([&] { agent(QStringLiteral("\\"), backslashErrors, backslashDone); });
    slash.join();
    backslash.join();
    ASSERT_TRUE(slashDone);
    ASSERT_TRUE(backslashDone);
    ASSERT_EQ(slashErrors.size(), 40);
    ASSERT_EQ(backslashErrors.size(), 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(slashErrors[i], QStringLiteral("Failed to open version file: top/dir/f%1").arg(i));
        EXPECT_EQ(backslashErrors[i], QStringLiteral("Failed to open version file: top\\dir\\f%1").arg(i));
    }
}

namespace {

// Where the agent's data-channel records fall in the channel's buffers: the
// writer's choice of chunk for each data record, from a position in a
// buffer of size buffer with data heads of size head.
struct LayoutS {
    unsigned muiBuffer;
    unsigned muiHead;
    unsigned muiPosition = 0;

    void put(std::uint64_t bytes) { muiPosition = static_cast<unsigned>((muiPosition + bytes) % muiBuffer); }
    unsigned free() const { return muiBuffer - muiPosition; }
    void data(std::uint64_t size)
    {
        while (size != 0) {
            unsigned const a = free();
            std::uint64_t n = a < muiHead ? muiBuffer - muiHead + a : a > muiHead ? a - muiHead : muiBuffer;
            n = std::min(n, size);
            put(muiHead + n);
            size -= n;
        }
    }
};

} // namespace

// A free extent exactly one data head long sends the head alone and the
// next buffer carries only data; with less room than a head, the head is
// split and the data fills the next buffer to its end. Byte for byte.
TEST_F(CloudRestoreTest, DataHeadsThatDoNotFitTheirBufferLeaveTheDataWhole)
{
    Client client;
    ASSERT_EQ(client.request(location(), agentItems({agentItem(1, idText(versionId(700)), 1, "x")})), 0);
    ASSERT_TRUE(client.channel());
    unsigned const buffer = client.bufferSize();
    ASSERT_GT(buffer, 1000u);
    unsigned const head = 40;
    // Files of a Data stream alone: the metadata record and the stream
    // header record have fixed lengths.
    auto metadataFor = [](std::uint64_t size) {
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(1);
        metadata.setModTime(0);
        RepMetadata::Stream entry;
        entry.msName = QStringLiteral("Data");
        entry.mulId = 1;
        entry.mulSize = size;
        metadata.setStreams({entry});
        metadata.setDataSize(size);
        return metadata;
    };
    Quarn::PackBuffer packed;
    unsigned const before = packed.size();
    ASSERT_TRUE(metadataFor(1).serialize(packed));
    unsigned const metadataRecord = 4 + 20 + (packed.size() - before) + 1 + 4;
    unsigned const headerRecord = 4 + 20 + 4 + 4 + 4 + 4 + 8 + 8;
    // Choose the first file's size so that the second file's first data
    // head meets exactly its own length of room, and the second's so that
    // the third's meets seven bytes less than a head.
    auto sizeFor = [&](LayoutS const& start, unsigned wanted) -> std::uint64_t {
        for (std::uint64_t size = 1; size < 4ull * buffer; ++size) {
            LayoutS layout = start;
            layout.put(metadataRecord + headerRecord);
            layout.data(size);
            layout.put(metadataRecord + headerRecord);
            if (layout.free() == wanted)
                return size;
        }
        return 0;
    };
    LayoutS layout{buffer, head};
    std::uint64_t const first = sizeFor(layout, head);
    ASSERT_NE(first, 0u);
    layout.put(metadataRecord + headerRecord);
    layout.data(first);
    std::uint64_t const second = sizeFor(layout, head - 7);
    ASSERT_NE(second, 0u);
    std::uint64_t const third = 3ull * buffer + 11;
    QList<QByteArray> contents;
    QList<XmlList> items;
    int n = 0;
    for (std::uint64_t size : {first, second, third}) {
        QByteArray const bytes = pattern(static_cast<qsizetype>(size), 30 + n);
        contents << bytes;
        QByteArray const id = versionId(710 + n);
        Quarn::Platform::FileStatusS status;
        putStreams({StoredStreamS{QStringLiteral("Data"), 1, bytes}}, status, id, 1000 + n);
        ++n;
        items << agentItem(n, idText(id), 1000 + n - 1, QStringLiteral("f%1").arg(n));
    }
    client.batch(51, agentItems(items));
    std::vector<RecordS> records;
    std::vector<std::uint64_t> positions;
    ASSERT_TRUE(client.records(records, &positions));
    QList<QByteArray> got{QByteArray(), QByteArray(), QByteArray()};
    unsigned firstHead[3] = {0, 0, 0};
    std::uint64_t firstLength[3] = {0, 0, 0};
    for (std::size_t i = 0; i < records.size(); ++i) {
        RecordS const& record = records[i];
        if (record.muiType != RestoreWriter::eRecordData || record.muiRestoreId < 1 || record.muiRestoreId > 3)
            continue;
        int const index = static_cast<int>(record.muiRestoreId) - 1;
        if (got[index].isEmpty()) {
            firstHead[index] = static_cast<unsigned>(buffer - positions[i] % buffer);
            firstLength[index] = static_cast<std::uint64_t>(record.mqData.size());
        }
        EXPECT_EQ(record.mulSize, static_cast<std::uint64_t>(got[index].size()));
        got[index] += record.mqData;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(got[i] == contents[i]) << i;
    // The room each file's first data head met, and the chunk it carried.
    EXPECT_EQ(firstHead[1], head);
    EXPECT_EQ(firstLength[1], std::min<std::uint64_t>(buffer, second));
    EXPECT_EQ(firstHead[2], head - 7);
    EXPECT_EQ(firstLength[2], std::min<std::uint64_t>(buffer - 7, third));
    EXPECT_EQ(records.back().muiStatus, 0u);
    client.stop();
}

// A batch without items, or without one of its required keys, is answered
// with a refusal, still closed with a finished record, and ends the agent.
TEST_F(CloudRestoreTest, ABatchThatCannotBeServedIsRefusedAndEndsTheAgent)
{
    struct CaseS {
        char const* name;
        bool withItems;
        bool withUser;
    } const cases[] = {{"no items", false, true}, {"no user", true, false}};
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.name);
        XmlList const items = agentItems({agentItem(1, idText(versionId(800)), 1, "x")});
        Client client;
        ASSERT_EQ(client.request(location(), items), 0);
        ASSERT_TRUE(client.channel());
        XmlList body;
        body.set(QStringLiteral("restore_job_id"), 61u, XmlList::eSetModify);
        body.set(QStringLiteral("restore_file_list"), c.withItems ? items : emptyList(), XmlList::eSetModify);
        if (c.withUser)
            body.set(QStringLiteral("restore_user_id"), QStringLiteral("S-1-5-32-544"), XmlList::eSetModify);
        Msg(client.agent(), QStringLiteral("MetaDataRestoreBatchReq"), body).send(true);
        Msg const reply = Msg::wait(QStringLiteral("MetaDataRestoreBatchReply"), 60);
        ASSERT_TRUE(reply.isValid());
        EXPECT_EQ(reply.source(), client.agent());
        EXPECT_FALSE(reply.get(QStringLiteral("Success"), true));
        if (c.withItems)
            EXPECT_EQ(reply.get(QStringLiteral("Error"), QString()), QStringLiteral("Invalid request"));
        else
            EXPECT_TRUE(reply.get(QStringLiteral("Error"), false));
        std::vector<RecordS> records;
        ASSERT_TRUE(client.records(records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].muiType, static_cast<std::uint32_t>(RestoreWriter::eRecordFinished));
        EXPECT_EQ(records[0].muiStatus, 0u);
        // The agent has gone: its context exits.
        Msg(client.agent(), QStringLiteral("MetaDataRestoreBatchReq"), body).send(true);
        EXPECT_FALSE(Msg::wait(QStringLiteral("MetaDataRestoreBatchReply"), 2).isValid());
    }
}
