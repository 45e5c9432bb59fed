// The eight restore data records decoded from the bytes the repository's
// RestoreWriter writes (its own packing, field by field, and the writer
// itself over a channel of small buffers), and the records that must end a
// batch.

#include "restoreclient/restoreacceptor/restorerecord.h"

#include "restoretest.h"

#include "replication/repository/restorewriter.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/packbuffer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

// One record as written: the head of every type, then the fields.
Quarn::PackBuffer head(std::uint32_t type)
{
    // PackBuffer keeps a length word in front of what is appended. The head adds 20 bytes after
    // it: 4 for the type, 8 for the object id, 4 each for the job id and the restore id. The tests
    // below count on these sizes.
    Quarn::PackBuffer record;
    record.append(type);
    record.append(0x1122334455667788ull);
    record.append(7u);
    record.append(9u);
    return record;
}

// Feeds RestoreRecord::decode the values without their length word, since decode starts at the
// type; it is read() that takes the length off a channel.
bool decode(Quarn::PackBuffer& record, RestoreRecord& out, QString& error)
{
    Quarn::Extent const values = record.extentWithoutSize();
    // This constructor copies the values, and the copy outlives the unpack buffer, which is
    // pointed at these bytes and needs them until decode has returned.
    QByteArray const bytes(values.data(), static_cast<qsizetype>(values.size()));
    Quarn::UnpackBuffer in;
    in.fromRawData(bytes);
    return out.decode(in, error);
}

} // namespace

// Each block packs its fields by hand in the order the record type has them, so a field that is
// moved or resized in decode shows up as a wrong value or a refused record.
TEST(RestoreRecordTest, EveryTypeDecodesFieldForField)
{
    QString error;
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordError);
        record.append(5u);
        record.append(QStringLiteral("Access denied: /data/x"));
        record.append(QStringLiteral("id"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error)) << error.toStdString();
        EXPECT_EQ(out.mulObjectId, 0x1122334455667788ull);
        EXPECT_EQ(out.muiJobId, 7u);
        EXPECT_EQ(out.muiRestoreId, 9u);
        EXPECT_EQ(out.muiCode, 5u);
        EXPECT_EQ(out.msText, QStringLiteral("Access denied: /data/x"));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordStreamHeader);
        record.append(QStringLiteral("Security"));
        // Id and attributes come from the writer's own functions, while the expectations are the
        // literals 3 and 2. A change of the writer's mapping therefore fails here as well as a
        // fault in decoding.
        record.append(RestoreWriter::streamId(QStringLiteral("Security")));
        record.append(RestoreWriter::streamAttributes(QStringLiteral("Security")));
        record.append(1234ull);
        // The trailing 64-bit word fills its place in the record; no expectation below looks at
        // it.
        record.append(0ull);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.msStreamName, QStringLiteral("Security"));
        EXPECT_EQ(out.muiStreamId, 3u);
        EXPECT_EQ(out.muiStreamAttributes, 2u);
        EXPECT_EQ(out.mulStreamSize, 1234u);
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        record.append(4096ull);
        record.append(100u);
        record.append(0u);
        // The whole form: the length word (36, the fields alone), then them.
        Quarn::Extent const whole = record.extent();
        // 4 bytes of length word, 20 of head and 16 of fields (8 for the offset, 4 for the size, 4
        // for the last word) make 40; the length word leaves itself out and says 36.
        ASSERT_EQ(whole.size(), 40u);
        EXPECT_EQ(qFromLittleEndian<quint32>(whole.data()), 36u);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.mulOffset, 4096u);
        EXPECT_EQ(out.muiSize, 100u);
    }
    // Types 4 and 5 (Metadata and MetadataPath) differ by one field: type 5 has a path between the
    // linked flag and the identifier. Read with the wrong layout, the path would land in
    // msIdentifier or the identifier in msPath.
    for (std::uint32_t type : {4u, 5u}) {
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(2);
        metadata.setAttributes(0x10);
        metadata.setModTime(1700000000);
        // The size is given to the stream named Data, and dataSize() has to find it again after
        // the round trip through serialize.
        RepMetadata::Stream data;
        data.msName = QStringLiteral("Data");
        data.mulSize = 77;
        metadata.setStreams({data});
        Quarn::PackBuffer record = head(type);
        metadata.serialize(record);
        record.append(true);
        if (type == 5)
            record.append(QStringLiteral("data/dir"));
        record.append(QStringLiteral("ident"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error)) << error.toStdString();
        EXPECT_EQ(out.moMetadata.objectType(), 2u);
        EXPECT_EQ(out.moMetadata.modTime(), 1700000000u);
        EXPECT_EQ(out.moMetadata.dataSize(), 77u);
        EXPECT_TRUE(out.mbLinked);
        // Type 4 carries no path, so msPath has to stay empty rather than take the identifier that
        // follows the flag.
        EXPECT_EQ(out.msPath, type == 5 ? QStringLiteral("data/dir") : QString());
        EXPECT_EQ(out.msIdentifier, QStringLiteral("ident"));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordFinished);
        record.append(1u);
        record.append(2u);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.muiStatus, 1u);
        EXPECT_EQ(out.muiCount, 2u);
    }
    // Link and LinkPath share the linked id, and only type 8 adds a path after it.
    for (std::uint32_t type : {7u, 8u}) {
        Quarn::PackBuffer record = head(type);
        record.append(55ull);
        if (type == 8)
            record.append(QStringLiteral("data/link"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.mulLinkedId, 55u);
        EXPECT_EQ(out.msPath, type == 8 ? QStringLiteral("data/link") : QString());
    }
}

TEST(RestoreRecordTest, MalformedRecordsAreRefused)
{
    QString error;
    // 0 and 9 lie just outside the known types 1 to 8. The head itself is complete, so it is the
    // type that has to be refused.
    for (std::uint32_t type : {0u, 9u}) {
        Quarn::PackBuffer record = head(type);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error)) << type;
    }
    {
        // Bytes left over after every field decoded.
        Quarn::PackBuffer record = head(RestoreWriter::eRecordFinished);
        // Status and count make a complete Finished record; the flag after them is the surplus.
        // Decoding has to end exactly at the record's end, or a sender with another layout would
        // go unnoticed.
        record.append(1u);
        record.append(2u);
        record.append(true);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
        EXPECT_TRUE(error.contains(QStringLiteral("left over")));
    }
    {
        // A string longer than the record.
        Quarn::PackBuffer record = head(RestoreWriter::eRecordLinkPath);
        record.append(1ull);
        // 1000 stands where the path's length word belongs, and no byte follows it, so the string
        // claims far more than the record holds.
        record.append(1000u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        record.append(0ull);
        record.append(4096u);
        // The last word of a Data record is muiSparseMap. It is 0 in the Data record accepted
        // above, and the record with 1 in it has to be refused although all its fields are
        // present.
        record.append(1u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        // The range ends at 2^63 - 10 + 11 = 2^63 + 1, past the largest signed 64-bit offset, 2^63
        // - 1. Offset and size each fit their own field, so only a check of the two together can
        // refuse this.
        record.append((1ull << 63) - 10);
        record.append(11u);
        record.append(0u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
}

namespace {

// At 100 bytes a buffer is shorter than some of what is sent, and its end can be placed inside a
// chosen record. A case is written in full before its first record is read, so the 256 buffers
// have to hold all of it at once.
constexpr unsigned BUFFER = 100;
constexpr unsigned BUFFERS = 256;

void restoreVariable(char const* name, QByteArray const& value)
{
    // qgetenv gives a null array for a variable that was not set, so null means remove it again.
    // One that was set but empty is not null and is put back as empty.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

// A memory channel of small buffers inside a standalone context: the
// repository's writer writes into it, the acceptor's record reading reads
// the buffers back.
class RestoreChannelTest : public ::testing::Test {
protected:
    // Points home and registry into the temporary directory before the paths are initialized and
    // the context is built on them. When an ASSERT ends this early, the test body is skipped but
    // TearDown still runs, so it has to cope with a writer or context that was never made.
    void SetUp() override
    {
        // Saved before anything that can fail, so that TearDown has the true old values to put
        // back.
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        QString const home = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextStandalone, 0,
                                                      QStringLiteral("Restore Record Test"));
        ASSERT_TRUE(static_cast<bool>(*mpoContext));
        Quarn::XmlList details =
            Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportMemory, Quarn::MsgAddress(),
                                            Quarn::Datachannel::eSynchronizationDefault, BUFFER, BUFFERS,
                                            Quarn::Datachannel::eCompressionDefault)
                .clone();
        // The peer is set on a clone because copies of an XmlList share their items; changing the
        // list as returned could change others that share them.
        details.set(QStringLiteral("PeerAddress"), Quarn::MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                    Quarn::XmlList::eSetModify);
        // The receiving end has to exist first, as the sender is built from the details the
        // receiver gives out.
        moReceiver = Quarn::Datachannel(condition(), details, Quarn::Authorization());
        ASSERT_TRUE(moReceiver.isValid());
        moSender = Quarn::Datachannel(condition(), moReceiver.receiveDetails(), Quarn::Authorization());
        ASSERT_TRUE(moSender.isValid());
        // The writer sends over moSender, which fill() also uses directly; that is how a filler
        // gets in among the writer's records.
        mpoWriter = std::make_unique<RestoreWriter>(moSender);
        mpoWriter->setUp();
        mpoWriter->setJob(7);
        mpoWriter->setRestoreId(9);
        // The sequence comes back as the object id of the records, so the test expects 3 there,
        // beside job 7 and restore 9.
        mpoWriter->setSequence(3);
    }

    void TearDown() override
    {
        // Taken down in reverse: the writer before the channel it sends over, the channels before
        // the context. The paths are reset once the variables are restored, so that later tests
        // don't go on with this directory.
        mpoWriter.reset();
        moSender.close();
        moReceiver.close();
        mpoContext.reset();
        restoreVariable("QUARN_HOME", mSavedHome);
        restoreVariable("QUARN_REGISTRY", mSavedRegistry);
        Quarn::FixedPath::reset();
    }

    static boost::shared_ptr<Quarn::MsgCondition> condition()
    {
        return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
    }

    // After a flush, which ends the buffer: a record of filler without a
    // flush, so that the next record starts `room` bytes before the end of
    // a buffer and is split.
    void fill(unsigned room)
    {
        unsigned const filler = BUFFER - room;
        Quarn::PackBuffer record = head(RestoreWriter::eRecordError);
        record.append(0u);
        // 36 bytes are fixed: 4 for the length word, 20 for the head, 4 for the code and 4 each
        // for the lengths of the two strings. With room 10 the filler is 90 bytes, so the text
        // gets 54. The check below fails if the packing ever changes, instead of letting the split
        // drift.
        record.append(QByteArray(static_cast<qsizetype>(filler - 36), 'f'));
        record.append(QByteArray());
        ASSERT_EQ(record.size(), filler);
        // Sent without a flush, so that the buffer stays open and the next record starts in its
        // last `room` bytes.
        ASSERT_EQ(moSender.sendPolled(record.extent()), Quarn::Datachannel::eOk);
    }

    // Declared first and so destroyed last, after TearDown has closed what uses the directory.
    QTemporaryDir mDir;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    std::unique_ptr<Quarn::Context> mpoContext;
    Quarn::Datachannel moReceiver;
    Quarn::Datachannel moSender;
    std::unique_ptr<RestoreWriter> mpoWriter;
};

// Both metadata steps send these values, and the checks at the end of the test repeat them; change
// them together.
RepMetadata directoryMetadata()
{
    RepMetadata metadata;
    metadata.setType(RepMetadata::eBackup);
    metadata.setObjectType(2);
    metadata.setAttributes(0x10);
    metadata.setModTime(1700000000);
    metadata.setOwner(QStringLiteral("S-1-22-1-1234"));
    return metadata;
}

} // namespace

// The eight types as the writer writes them, with the record after a
// filler split at the length word, in the common head, and in the fields;
// a Data record's bytes follow it on the channel.
TEST_F(RestoreChannelTest, EveryTypeReadsBackFromTheWritersBuffersWhereverTheyAreSplit)
{
    // 150 bytes don't fit one buffer of 100. As 13 is odd, i * 13 repeats modulo 256 only after
    // 256 steps, so no two bytes here are equal and a lost, doubled or misplaced piece shows.
    QByteArray data(150, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13);
    // Which record follows the filler, and how many of its bytes fit the
    // buffer the filler ends.
    struct CaseS {
        // Counted from the start of the length word: room 2 and 3 cut that word, 7 the type, 10
        // the object id, 19 the job id, 21 the restore id, while 25 and 30 reach past the 24 bytes
        // of length and head into the fields.
        std::uint32_t before;
        unsigned room;
    } const cases[] = {{RestoreWriter::eRecordError, 2},        {RestoreWriter::eRecordStreamHeader, 10},
                       {RestoreWriter::eRecordData, 30},        {RestoreWriter::eRecordMetadata, 7},
                       {RestoreWriter::eRecordMetadataPath, 25}, {RestoreWriter::eRecordLink, 3},
                       {RestoreWriter::eRecordLinkPath, 21},    {RestoreWriter::eRecordFinished, 19}};
    for (CaseS const& c : cases) {
        SCOPED_TRACE(testing::Message() << "split before type " << c.before << " with room " << c.room);
        // Each step writes one record (the Data step as many as its chunks).
        RestoreTest::SyntheticNode node;
        node.addStream(QStringLiteral("Data"), data);
        // The steps run in this order in every case; only the place of the filler changes.
        std::vector<std::pair<std::uint32_t, std::function<void()>>> const steps = {
            {RestoreWriter::eRecordError,
             [&] { mpoWriter->sendError(5, QStringLiteral("Access denied: data/x"), QStringLiteral("id-1")); }},
            {RestoreWriter::eRecordStreamHeader,
             [&] { mpoWriter->sendStreamHeader(QStringLiteral("Data"), static_cast<std::uint64_t>(data.size())); }},
            {RestoreWriter::eRecordData,
             [&] {
                 EXPECT_TRUE(mpoWriter->sendStreamData(node, QStringLiteral("Data"),
                                                       static_cast<std::uint64_t>(data.size())));
             }},
            {RestoreWriter::eRecordMetadata,
             [&] { mpoWriter->sendMetadata(directoryMetadata(), true, false, QString(), QStringLiteral("ident")); }},
            {RestoreWriter::eRecordMetadataPath,
             [&] {
                 mpoWriter->sendMetadata(directoryMetadata(), false, true, QStringLiteral("data/dir"), QString());
             }},
            {RestoreWriter::eRecordLink, [&] { mpoWriter->sendLink(55, false, QString()); }},
            {RestoreWriter::eRecordLinkPath, [&] { mpoWriter->sendLink(56, true, QStringLiteral("data/link")); }},
            {RestoreWriter::eRecordFinished, [&] { mpoWriter->sendFinished(1, 2); }},
        };
        for (auto const& step : steps) {
            if (step.first == c.before) {
                // The filler has to begin a fresh buffer for its size to be right. Error is the
                // first step of the first case, when nothing has been sent yet, so there is no
                // buffer to end.
                if (step.first != RestoreWriter::eRecordError)
                    mpoWriter->flush();
                // An ASSERT inside fill() returns only from fill(); this carries its failure on to
                // the test.
                ASSERT_NO_FATAL_FAILURE(fill(c.room));
            }
            step.second();
        }

        std::vector<RestoreRecord> records;
        QByteArray read;
        // The bound ends the loop if the Finished record never turns up; normally the break leaves
        // it.
        for (int i = 0; i < 64; ++i) {
            RestoreRecord record;
            QString error;
            ASSERT_EQ(record.read(moReceiver, error), RestoreRecord::eReadOk) << error.toStdString();
            // The filler is an Error record too. Its text starts with 'f' and the real one with
            // 'A', and it must be skipped because its head has other ids than the writer's.
            if (record.muiType == RestoreWriter::eRecordError && record.msText.startsWith(QLatin1Char('f')))
                continue;
            if (record.muiType == RestoreWriter::eRecordData) {
                QByteArray chunk(static_cast<qsizetype>(record.muiSize), '\0');
                // The chunk has to be taken off the channel before the next read, which would
                // otherwise use its first bytes as a length word.
                ASSERT_EQ(moReceiver.receivePolled(chunk.data(), record.muiSize), Quarn::Datachannel::eOk);
                // Chunks have to join without gap or overlap: each offset equals the number of
                // bytes read so far.
                EXPECT_EQ(record.mulOffset, static_cast<std::uint64_t>(read.size()));
                read += chunk;
            }
            records.push_back(record);
            if (record.muiType == RestoreWriter::eRecordFinished)
                break;
        }
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(read, data);
        std::vector<std::uint32_t> types;
        for (RestoreRecord const& record : records) {
            // Runs of one type count once, because the number of Data records depends on how the
            // writer cuts its chunks.
            if (types.empty() || types.back() != record.muiType)
                types.push_back(record.muiType);
            EXPECT_EQ(record.mulObjectId, 3u);
            EXPECT_EQ(record.muiJobId, 7u);
            EXPECT_EQ(record.muiRestoreId, 9u);
        }
        // The order of the steps, with Finished (6) last, and without the filler.
        EXPECT_EQ(types, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 8, 6}));
        for (RestoreRecord const& record : records) {
            switch (record.muiType) {
            case RestoreWriter::eRecordError:
                EXPECT_EQ(record.muiCode, 5u);
                EXPECT_EQ(record.msText, QStringLiteral("Access denied: data/x"));
                EXPECT_EQ(record.msIdentifier, QStringLiteral("id-1"));
                break;
            case RestoreWriter::eRecordStreamHeader:
                EXPECT_EQ(record.msStreamName, QStringLiteral("Data"));
                EXPECT_EQ(record.muiStreamId, 1u);
                EXPECT_EQ(record.muiStreamAttributes, 0u);
                EXPECT_EQ(record.mulStreamSize, 150u);
                break;
            case RestoreWriter::eRecordData:
                EXPECT_EQ(record.muiSparseMap, 0u);
                break;
            case RestoreWriter::eRecordMetadata:
            case RestoreWriter::eRecordMetadataPath: {
                bool const withPath = record.muiType == RestoreWriter::eRecordMetadataPath;
                EXPECT_EQ(record.moMetadata.type(), RepMetadata::eBackup);
                EXPECT_EQ(record.moMetadata.objectType(), 2u);
                EXPECT_EQ(record.moMetadata.attributes(), 0x10u);
                EXPECT_EQ(record.moMetadata.modTime(), 1700000000u);
                EXPECT_EQ(record.moMetadata.owner(), QStringLiteral("S-1-22-1-1234"));
                // The step without a path sends linked as true, the one with a path as false, so
                // the flag is the opposite of withPath.
                EXPECT_EQ(record.mbLinked, !withPath);
                EXPECT_EQ(record.msPath, withPath ? QStringLiteral("data/dir") : QString());
                EXPECT_EQ(record.msIdentifier, withPath ? QString() : QStringLiteral("ident"));
                break;
            }
            case RestoreWriter::eRecordLink:
                EXPECT_EQ(record.mulLinkedId, 55u);
                EXPECT_EQ(record.msPath, QString());
                break;
            case RestoreWriter::eRecordLinkPath:
                EXPECT_EQ(record.mulLinkedId, 56u);
                EXPECT_EQ(record.msPath, QStringLiteral("data/link"));
                break;
            case RestoreWriter::eRecordFinished:
                EXPECT_EQ(record.muiStatus, 1u);
                EXPECT_EQ(record.muiCount, 2u);
                break;
            default:
                ADD_FAILURE() << "type " << record.muiType;
            }
        }
    }
}

// A length the protocol never needs ends the batch before anything is
// allocated; so does one too short for the common head's type.
TEST_F(RestoreChannelTest, AnOutOfRangeLengthIsRefusedBeforeItsBytesAreRead)
{
    // The first two are too long, MAX_LENGTH + 1 by a single byte; 3 and 0 can't hold the 4 bytes
    // of the type.
    for (std::uint32_t const length : {0x80000000u, RestoreRecord::MAX_LENGTH + 1, 3u, 0u}) {
        SCOPED_TRACE(length);
        QByteArray word(4, '\0');
        qToLittleEndian<quint32>(length, word.data());
        // Only the length word is sent. A read that went on to fetch the body would find none, and
        // each round relies on the last one having taken just these 4 bytes.
        ASSERT_EQ(moSender.sendPolled(word.constData(), 4), Quarn::Datachannel::eOk);
        // Ends the buffer, so that the 4 bytes reach the receiver without waiting for it to fill.
        ASSERT_EQ(moSender.flushPolled(), Quarn::Datachannel::eOk);
        RestoreRecord record;
        QString error;
        EXPECT_EQ(record.read(moReceiver, error), RestoreRecord::eReadBadLength);
        // The message has to name the length in decimal, 2147483648 for the first.
        EXPECT_TRUE(error.contains(QString::number(length))) << error.toStdString();
    }
}
