#include "restoretest.h"

#include "replication/repository/restorewriter.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::MsgAddress;
using Quarn::XmlList;
using RestoreTest::RecordS;
using RestoreTest::SyntheticNode;

namespace {

constexpr unsigned BUFFER = 100;
constexpr unsigned BUFFERS = 64;

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

// A memory channel of small buffers inside a standalone context: the writer
// writes, the test reads the buffers back as the receiver does.
class RestoreWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        QString const home = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mContext.reset(new Context(Context::eContextStandalone, 0, QStringLiteral("Restore Writer Test")));
        ASSERT_TRUE(static_cast<bool>(*mContext));
        XmlList details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                   Datachannel::eSynchronizationDefault, BUFFER, BUFFERS,
                                                   Datachannel::eCompressionDefault)
                              .clone();
        details.set(QStringLiteral("PeerAddress"), MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                    XmlList::eSetModify);
        mReceiver = Datachannel(condition(), details, Authorization());
        ASSERT_TRUE(mReceiver.isValid());
        mSender = Datachannel(condition(), mReceiver.receiveDetails(), Authorization());
        ASSERT_TRUE(mSender.isValid());
        mWriter.reset(new RestoreWriter(mSender));
        mWriter->setUp();
        mWriter->setJob(7);
        mWriter->setRestoreId(9);
        mWriter->setSequence(3);
    }

    void TearDown() override
    {
        mWriter.reset();
        mSender.close();
        mReceiver.close();
        mContext.reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        Quarn::FixedPath::reset();
    }

    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    static boost::shared_ptr<Quarn::MsgCondition> condition()
    {
        return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
    }

    // Reads buffers until a finished record has come; the buffer sizes.
    QList<unsigned> readAll(QByteArray& bytes, QList<RecordS>& records)
    {
        QList<unsigned> sizes;
        for (int i = 0; i < 1000; ++i) {
            void const* block = nullptr;
            unsigned size = 0;
            if (mReceiver.getReceiveBuffer(block, size) != Datachannel::eOk)
                break;
            bytes.append(static_cast<char const*>(block), static_cast<qsizetype>(size));
            sizes.append(size);
            mReceiver.releaseBuffer();
            records.clear();
            RestoreTest::parseRecords(bytes, records);
            if (!records.isEmpty() && records.last().muiType == RestoreWriter::eRecordFinished)
                break;
        }
        return sizes;
    }

    QTemporaryDir mDir;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    std::unique_ptr<Context> mContext;
    Datachannel mReceiver;
    Datachannel mSender;
    std::unique_ptr<RestoreWriter> mWriter;
};

// Sends `filler` bytes of raw error record without a flush, so that the
// current buffer keeps `room` free bytes.
void fill(Datachannel& sender, unsigned room)
{
    unsigned const filler = BUFFER - room;
    Quarn::PackBuffer record;
    record.append(static_cast<unsigned>(RestoreWriter::eRecordError));
    record.append(static_cast<unsigned long long>(0));
    record.append(0u);
    record.append(0u);
    record.append(0u);
    record.append(QByteArray(static_cast<qsizetype>(filler - 36), 'f'));
    record.append(QByteArray());
    ASSERT_EQ(record.size(), filler);
    ASSERT_EQ(sender.sendPolled(record.extent()), Datachannel::eOk);
}

} // namespace

TEST_F(RestoreWriterTest, DataHeaderIsFortyBytesAndStreamNumbersAreTheBackupOnes)
{
    EXPECT_EQ(mWriter->headerSize(), 40u);
    EXPECT_EQ(mWriter->bufferSize(), BUFFER);
    struct {
        char const* name;
        std::uint32_t id;
        std::uint32_t attributes;
    } const cases[] = {{"Data", 1, 0},     {"Ea", 2, 0},     {"Security", 3, 2}, {"Link", 5, 0},
                       {"Property", 6, 0}, {"Object", 7, 0}, {"Reparse", 8, 0},  {"Zone.Identifier", 4, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(RestoreWriter::streamId(QLatin1String(c.name)), c.id) << c.name;
        EXPECT_EQ(RestoreWriter::streamAttributes(QLatin1String(c.name)), c.attributes) << c.name;
    }
}

TEST_F(RestoreWriterTest, RecordsAreByteExact)
{
    mWriter->sendStreamHeader(QStringLiteral("Ea"), 0x0102);
    mWriter->sendLink(5, true, QStringLiteral("a/b"));
    mWriter->sendError(0, QStringLiteral("Not restorable: a/b"), QStringLiteral("id"));
    mWriter->sendFinished(1, 2);
    QByteArray bytes;
    QList<RecordS> records;
    readAll(bytes, records);
    QByteArray const expected = QByteArray::fromHex(
        // stream header: length 50, type 2, sequence 3, job 7, restore 9,
        // "Ea", id 2, attributes 0, size 0x102, 0
        "32000000" "02000000" "0300000000000000" "07000000" "09000000" "02000000" "4561" "02000000" "00000000"
        "0201000000000000" "0000000000000000"
        // link with path: length 35, type 8, ..., first 5, "a/b"
        "23000000" "08000000" "0300000000000000" "07000000" "09000000" "0500000000000000" "03000000" "612f62"
        // error: length 53, type 1, ..., code 0, text, identifier
        "35000000" "01000000" "0300000000000000" "07000000" "09000000" "00000000" "13000000"
        "4e6f7420726573746f7261626c653a20612f62" "02000000" "6964"
        // finished: status 1, errors 2
        "1c000000" "06000000" "0300000000000000" "07000000" "09000000" "01000000" "02000000");
    EXPECT_EQ(bytes.toHex(), QByteArray(expected).toHex());
}

TEST_F(RestoreWriterTest, ChunksFillTheRoomOfEachBufferAndNeverCrossOne)
{
    struct {
        unsigned room;
        int size;
        QList<int> chunks;
    } const cases[] = {
        // Smaller than the room after the header: header and data share it.
        {60, 10, {10}},
        {60, 250, {20, 60, 60, 60, 50}},
        // Exactly the header's room: the data start the next buffer.
        {40, 150, {100, 50}},
        // Less: the header is split and the chunk takes the rest.
        {30, 150, {90, 60}},
        {10, 95, {70, 25}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << " size " << c.size);
        SyntheticNode node;
        QByteArray const data = pattern(c.size);
        node.addStream(QStringLiteral("Data"), data);
        fill(mSender, c.room);
        EXPECT_TRUE(mWriter->sendStreamData(node, QStringLiteral("Data"), static_cast<std::uint64_t>(c.size)));
        mWriter->sendFinished(0, 0);
        QByteArray bytes;
        QList<RecordS> records;
        QList<unsigned> const sizes = readAll(bytes, records);
        for (unsigned size : sizes)
            EXPECT_LE(size, BUFFER);
        QList<int> chunks;
        QByteArray joined;
        std::uint64_t offset = 0;
        for (RecordS const& record : records) {
            if (record.muiType != RestoreWriter::eRecordData)
                continue;
            chunks.append(record.mqData.size());
            EXPECT_EQ(record.mulOffset, offset);
            EXPECT_EQ(record.mulSequence, 3u);
            EXPECT_EQ(record.muiJobId, 7u);
            EXPECT_EQ(record.muiRestoreId, 9u);
            offset += static_cast<std::uint64_t>(record.mqData.size());
            joined.append(record.mqData);
            int const first = record.miDataPosition;
            int const last = first + record.mqData.size() - 1;
            EXPECT_EQ(first / static_cast<int>(BUFFER), last / static_cast<int>(BUFFER));
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(joined, data);
    }
}

TEST_F(RestoreWriterTest, EmptyStreamGivesItsHeaderAlone)
{
    SyntheticNode node;
    node.addStream(QStringLiteral("Ea"), QByteArray());
    mWriter->sendStreamHeader(QStringLiteral("Ea"), 0);
    EXPECT_TRUE(mWriter->sendStreamData(node, QStringLiteral("Ea"), 0));
    mWriter->sendFinished(0, 0);
    QByteArray bytes;
    QList<RecordS> records;
    readAll(bytes, records);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].muiType, RestoreWriter::eRecordStreamHeader);
    EXPECT_EQ(records[0].msName, QStringLiteral("Ea"));
    EXPECT_EQ(records[0].muiStreamId, 2u);
    EXPECT_EQ(records[1].muiType, RestoreWriter::eRecordFinished);
}

TEST_F(RestoreWriterTest, ShortReadOrUnopenedStreamKeepsTheFramingWithZeros)
{
    struct {
        char const* what;
        std::int64_t readable;
        bool opens;
    } const cases[] = {{"short read", 70, true}, {"nothing read", 0, true}, {"does not open", -1, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticNode node;
        QByteArray const data = pattern(150);
        node.addStream(QStringLiteral("Data"), data);
        node.mtStreams[0].second.mlReadableUpTo = c.readable;
        node.mtStreams[0].second.mbOpens = c.opens;
        EXPECT_FALSE(mWriter->sendStreamData(node, QStringLiteral("Data"), 150));
        mWriter->sendFinished(0, 0);
        QByteArray bytes;
        QList<RecordS> records;
        ASSERT_FALSE(readAll(bytes, records).isEmpty());
        QByteArray joined;
        for (RecordS const& record : records) {
            if (record.muiType == RestoreWriter::eRecordData)
                joined.append(record.mqData);
        }
        ASSERT_EQ(joined.size(), 150);
        int const good = c.readable < 0 ? 0 : static_cast<int>(c.readable);
        EXPECT_EQ(joined.left(good), data.left(good));
        EXPECT_EQ(joined.mid(good), QByteArray(150 - good, '\0'));
        EXPECT_EQ(records.last().muiType, RestoreWriter::eRecordFinished);
    }
}

TEST(RestoreWriterChannel, AFailedChannelOperationThrows)
{
    Datachannel down;
    RestoreWriter writer(down);
    try {
        writer.sendFinished(0, 0);
        FAIL() << "no exception";
    } catch (RestoreWriter::ChannelError const& error) {
        EXPECT_STREQ(error.what(), "failed to get send data");
    }
    writer.setAborted(true);
    SyntheticNode node;
    node.addStream(QStringLiteral("Data"), pattern(10));
    try {
        writer.sendStreamData(node, QStringLiteral("Data"), 10);
        FAIL() << "no exception";
    } catch (RestoreWriter::ChannelError const& error) {
        EXPECT_STREQ(error.what(), "failed to get available data");
    }
}
