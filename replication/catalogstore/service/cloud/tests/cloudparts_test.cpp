// The cloud copy's files and records without a hub: the batch record and
// the batch-file record byte for byte (a rewritten record's attempt count
// included), the cloud version paths, the position file, the location
// record's files and event order, and the writer's reading of batch
// records (a missing batch file, a record cut short, a name with a
// directory in it).
#include "replication/catalogstore/posfile.h"
#include "replication/catalogstore/service/cloud/cloudrec.h"
#include "replication/catalogstore/service/cloud/cloudwriter.h"
#include "replication/catalogstore/webservice/cloudreceiver.h"

#include "baselibrary/fixedpath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QTemporaryDir* gHome = nullptr;

// A home of its own unless the process has one with a catalogue store
// already (the end-to-end suite of this program makes one).
void ensureHome()
{
    // A known path need not exist on disk yet; mkpath() also succeeds when the directory is
    // already there. Later tests take this branch too.
    if (!Quarn::FixedPath::catalogStoreCloudEvents().isEmpty()) {
        QDir().mkpath(Quarn::FixedPath::catalogStoreCloudEvents());
        return;
    }
    gHome = new QTemporaryDir();
    QDir(gHome->path()).mkpath(QStringLiteral("db/config"));
    QDir(gHome->path()).mkpath(QStringLiteral("repository"));
    QDir(gHome->path()).mkpath(QStringLiteral("catalog/cloudevents"));
    // The variables go in before FixedPath is reset and initialized below, so that the paths it
    // then holds belong to the temporary home.
    qputenv("QUARN_REGISTRY", (gHome->path() + QStringLiteral("/no-registry.cfg")).toUtf8());
    qputenv("QUARN_HOME", gHome->path().toUtf8());
    qputenv("QUARN_REPOSITORY", (gHome->path() + QStringLiteral("/repository")).toUtf8());
    qputenv("QUARN_CATALOG_STORE", (gHome->path() + QStringLiteral("/catalog")).toUtf8());
    Quarn::FixedPath::reset();
    Quarn::FixedPath::initialize();
}

class CloudParts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureHome();
        // A fatal failure here makes the framework skip the test body, so no test runs with
        // eventsPath() giving names directly under the root.
        ASSERT_FALSE(Quarn::FixedPath::catalogStoreCloudEvents().isEmpty());
    }
};

// Copies the bytes, so the result stays valid after the pack buffer the extent points into is
// reused or destroyed.
QByteArray bytes(Quarn::Extent const& extent) { return QByteArray(extent.data(), static_cast<qsizetype>(extent.size())); }

void appendU32(QByteArray& out, quint32 value)
{
    // The padding counts from the start of the record. A three-character text whose length word
    // sits at 0 ends at 10, so two zero bytes follow and the next word starts at 12.
    while (out.size() % 4 != 0)
        out.append('\0');
    char word[4];
    qToLittleEndian(value, word);
    out.append(word, 4);
}

void appendText(QByteArray& out, QString const& text)
{
    // The length is in bytes, not characters: "cloud1" gives 12, followed by six UTF-16
    // little-endian units and no terminator.
    appendU32(out, static_cast<quint32>(2 * text.size()));
    for (QChar const c : text) {
        char unit[2];
        qToLittleEndian<quint16>(c.unicode(), unit);
        out.append(unit, 2);
    }
}

QString text(Quarn::XmlList const& list, QString const& key)
{
    QString value;
    list.get(value, key);
    return value;
}

QString eventsPath(QString const& name) { return Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/') + name; }

} // namespace

TEST_F(CloudParts, IsTypeOneAndThreeTextsByteForByte)
{
    AlignedPackBuffer pack;
    QByteArray const got = bytes(CloudWriter::batchRecord(pack, QStringLiteral("cloudtmp_3_0.16122026_003015"),
                                                          QStringLiteral("cloud1"), QStringLiteral("app1")));
    // Built by the helpers above, not by the code under test, so a change of layout shows up as a
    // difference. The type takes 4 bytes, the 28-character name 4 + 56, "cloud1" 4 + 12 and "app1"
    // 4 + 8: 92 in all, with no padding needed.
    QByteArray expected;
    appendU32(expected, 1);
    appendText(expected, QStringLiteral("cloudtmp_3_0.16122026_003015"));
    appendText(expected, QStringLiteral("cloud1"));
    appendText(expected, QStringLiteral("app1"));
    EXPECT_EQ(got.toHex(), expected.toHex());
    // The queue reads a batch record's head as a byte block and finds no event
    // in it: its sequence is 0.
    EXPECT_EQ(got.left(4), QByteArray::fromHex("01000000"));
}

TEST_F(CloudParts, LayoutAndAttemptCount)
{
    QByteArray const event = QByteArray::fromHex("0102030405");
    QByteArray const record = CloudReceiver::eventRecord(event, 128, 0x1122334455667788ull, 0);
    // u32 length, 4 zero bytes, the event, a u32 type at the next multiple of
    // 4, the u64 family id at the next multiple of 8.
    EXPECT_EQ(record.toHex(), QByteArray("05000000"
                                         "00000000"
                                         "0102030405000000"
                                         "80000000"
                                         "00000000"
                                         "8877665544332211"));
    // A rewritten record carries its failed attempts behind the family id;
    // readers of the three values ignore it.
    QByteArray const again = CloudReceiver::eventRecord(event, 1, 7, 2);
    // The first record, with 0 attempts, ends at byte 32; here a count of 2 adds one u32 there.
    // Comparing all that follows byte 32 also shows that nothing comes after it.
    EXPECT_EQ(again.mid(32).toHex(), QByteArray("02000000"));
    struct Case {
        QByteArray record;
        unsigned type;
        unsigned long long family;
        unsigned attempts;
    } const cases[] = {{record, 128, 0x1122334455667788ull, 0}, {again, 1, 7, 2}};
    for (Case const& c : cases) {
        QByteArray blob;
        unsigned type = 0;
        unsigned long long family = 0;
        // Starts at a value neither case expects, so the 0 for the first record must have been
        // written by readEventRecord().
        unsigned attempts = 9;
        ASSERT_TRUE(CloudReceiver::readEventRecord(c.record, blob, type, family, attempts));
        EXPECT_EQ(blob, event);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(attempts, c.attempts);
    }
}

TEST_F(CloudParts, StoreFilterKindSequenceAndId)
{
    // The store number is the second u64, at bytes 8 to 15, so the paths made from these 32-byte
    // ids start with 7 and not with 42.
    QByteArray id(32, '\0');
    qToLittleEndian<quint64>(42, id.data());
    qToLittleEndian<quint64>(7, id.data() + 8);
    QString const text = QString::fromLatin1(id.toBase64());
    // Texts with '/' at their start and further on.
    QByteArray leading = id;
    // Base64 takes six bits at a time: the top six of 0xFC are all ones, and the value 63 is
    // written as '/'.
    leading[0] = static_cast<char>(0xFC);
    QString const slashFirst = QString::fromLatin1(leading.toBase64());
    QByteArray inside = id;
    // The bits 00000011 11110000 split into 000000, 111111 and a rest, which gives "A/" at the
    // start. Bytes 8 to 15 are untouched, so the store stays 7.
    inside[0] = 0x03;
    inside[1] = static_cast<char>(0xF0);
    QString const slashInside = QString::fromLatin1(inside.toBase64());
    ASSERT_TRUE(slashFirst.startsWith(QLatin1Char('/')));
    ASSERT_GT(slashInside.indexOf(QLatin1Char('/')), 0);
    // The path is store, filter, kind, sequence, id, with kind 1 as version, 2 as snapshot and 0
    // as unknown. A leading '/' of the id is dropped because the separator before it is already
    // there; one further on stays and splits the id into two components. An id of the wrong size
    // changes the store to 0, but its text still ends the path.
    struct Case {
        QString id;
        std::uint64_t sequence;
        unsigned filter;
        int kind;
        QString path;
    } const cases[] = {
        {text, 15, 2, 1, QStringLiteral("7/2/version/15/") + text},
        {text, 3, 0, 2, QStringLiteral("7/0/snapshot/3/") + text},
        {text, 9, 1, 0, QStringLiteral("7/1/unknown/9/") + text},
        // A '/' never leaves an empty component.
        {slashFirst, 15, 2, 1, QStringLiteral("7/2/version/15/") + slashFirst.mid(1)},
        {slashInside, 15, 2, 1, QStringLiteral("7/2/version/15/") + slashInside},
        // Not 32 bytes: store 0.
        {QString(), 4, 2, 2, QStringLiteral("0/2/snapshot/4/")},
        {QString::fromLatin1(QByteArray(31, 'x').toBase64()), 1, 2, 1,
         QStringLiteral("0/2/version/1/") + QString::fromLatin1(QByteArray(31, 'x').toBase64())},
    };
    for (Case const& c : cases)
        EXPECT_EQ(CloudReceiver::cloudVersionPath(c.id, c.sequence, c.filter, c.kind), c.path);
}

TEST_F(CloudParts, NewFileHasNoPositionThenKeepsWhatWasWritten)
{
    QString const path = eventsPath(QStringLiteral("posfile_test.pos"));
    // A file left by an earlier run could carry the marker and make the first check fail.
    QFile::remove(path);
    {
        // Opening is enough to create the file. This object reports no position itself, but it
        // leaves the value 0 with the marker set, so the next open reports a position of 0.
        PosFile file(path);
        EXPECT_FALSE(file.hasPosition());
        EXPECT_EQ(file.value(), 0u);
    }
    QFile raw(path);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    // A little-endian u64 value, then the marker byte 01 at offset 8. After the write below,
    // 0x0203 therefore appears as 03 02.
    EXPECT_EQ(raw.readAll().toHex(), QByteArray("00000000000000000100000000000000"));
    raw.close();
    {
        PosFile file(path);
        EXPECT_TRUE(file.hasPosition());
        EXPECT_EQ(file.value(), 0u);
        ASSERT_TRUE(file.write(0x0203));
        EXPECT_EQ(file.value(), 0x0203u);
    }
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.readAll().toHex(), QByteArray("03020000000000000100000000000000"));
    raw.close();
    {
        PosFile file(path);
        EXPECT_TRUE(file.hasPosition());
        EXPECT_EQ(file.value(), 0x0203u);
        file.close();
        EXPECT_FALSE(file.hasPosition());
    }
    // Without its marker a file reports no position.
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The value is 5 but the byte at offset 8 is zero, so a value other than 0 does not count as a
    // position by itself.
    raw.write(QByteArray::fromHex("05000000000000000000000000000000"));
    raw.close();
    {
        PosFile file(path);
        EXPECT_FALSE(file.hasPosition());
        file.deleteOnClose();
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(CloudParts, FilesOfTheLocationAndEventOrder)
{
    {
        CloudRec rec(12);
        EXPECT_TRUE(rec.valid());
        EXPECT_EQ(rec.keyString(), QStringLiteral("12"));
        EXPECT_EQ(rec.eventPath(), eventsPath(QStringLiteral("cloudevent_12")));
        EXPECT_FALSE(rec.timerSet());
        EXPECT_FALSE(rec.suspended());
        rec.timer(true);
        rec.suspend(true);
        EXPECT_TRUE(rec.timerSet());
        EXPECT_TRUE(rec.suspended());
    }
    EXPECT_TRUE(QFileInfo::exists(eventsPath(QStringLiteral("queued_cloud_events_12.state"))));
    EXPECT_TRUE(QFileInfo::exists(eventsPath(QStringLiteral("cloudevent_12"))));

    // Bytes 0 to 3 stay zero; the cases differ only in the u32 at 4 and the u64 at 8.
    auto record = [](quint32 at4, quint64 at8) {
        QByteArray out(16, '\0');
        qToLittleEndian(at4, out.data() + 4);
        qToLittleEndian(at8, out.data() + 8);
        return out;
    };
    auto extent = [](QByteArray const& data) { return Quarn::Extent(data.constData(), static_cast<unsigned>(data.size())); };
    // The u32 at 4 sorts upwards and decides first; on a tie the u64 at 8 sorts downwards. So (1,
    // 9) comes before (1, 5), which comes before (2, 5).
    struct Case {
        QByteArray a;
        QByteArray b;
        Quarn::PagedList::CompareResult order;
        bool equal;
    } const cases[] = {
        {record(2, 5), record(1, 5), Quarn::PagedList::eCompareGreater, false},
        {record(1, 5), record(2, 5), Quarn::PagedList::eCompareLess, false},
        {record(1, 9), record(1, 5), Quarn::PagedList::eCompareLess, false},
        {record(1, 5), record(1, 9), Quarn::PagedList::eCompareGreater, false},
        {record(1, 5), record(1, 5), Quarn::PagedList::eCompareEqual, true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(CloudRec::compare(extent(c.a), extent(c.b)), c.order);
        EXPECT_EQ(CloudRec::equal(extent(c.a), extent(c.b)), c.equal);
    }
}

TEST_F(CloudParts, SettingsOfAPresentBatchAndRefusals)
{
    QString const name = QStringLiteral("cloudtmp_3_0.16122026_003015");
    QFile file(eventsPath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    {
        CloudWriter writer(QStringLiteral("writer-test"));
        AlignedPackBuffer pack;
        QByteArray const record =
            bytes(CloudWriter::batchRecord(pack, name, QStringLiteral("cloud1"), QStringLiteral("app1")));
        AlignedPackBuffer batch;
        batch.fromRawData(record);
        unsigned type = 0;
        ASSERT_TRUE(writer.extractBatch(type, batch));
        EXPECT_EQ(type, 1u);
        Quarn::XmlList settings;
        settings.clear();
        // createSettings() is given no record, so it relies on what extractBatch() left in the
        // writer and has to come after it. rrEventFile is a full path although the record holds
        // the bare name; the destination, the source map and mode 4 are not in the record at all.
        ASSERT_TRUE(writer.createSettings(settings));
        EXPECT_EQ(text(settings, QStringLiteral("rrEventFile")), eventsPath(name));
        EXPECT_EQ(text(settings, QStringLiteral("rrCloud")), QStringLiteral("cloud1"));
        EXPECT_EQ(text(settings, QStringLiteral("rrCloudApp")), QStringLiteral("app1"));
        EXPECT_EQ(text(settings, QStringLiteral("rrDestination")), QStringLiteral("/"));
        EXPECT_EQ(text(settings, QStringLiteral("rrSourceMap")), QStringLiteral("dummy"));
        int mode = 0;
        ASSERT_TRUE(settings.get(mode, QStringLiteral("rrCollisionMode")));
        EXPECT_EQ(mode, 4);
    }

    // A record cut after the file name, a name with a directory in it, and
    // a file that is gone are refused.
    AlignedPackBuffer cut;
    // Holds the type and the name but neither text behind them. The batch file still exists at
    // this point, so the refusal comes from the record itself.
    cut.append(1u);
    cut.append(name);
    AlignedPackBuffer pack;
    QByteArray const climbing =
        bytes(CloudWriter::batchRecord(pack, QStringLiteral("../") + name, QStringLiteral("c"), QStringLiteral("a")));
    QByteArray const cutBytes = bytes(cut.extent());
    QByteArray const cases[] = {cutBytes, climbing, QByteArray()};
    for (QByteArray const& c : cases) {
        CloudWriter writer(QStringLiteral("writer-test"));
        AlignedPackBuffer batch;
        batch.fromRawData(c);
        unsigned type = 0;
        EXPECT_FALSE(writer.extractBatch(type, batch));
    }
    // The record built below has the same contents as the one accepted at the start, so only the
    // missing file can turn the result to false.
    QFile::remove(eventsPath(name));
    CloudWriter writer(QStringLiteral("writer-test"));
    AlignedPackBuffer again;
    QByteArray const record = bytes(CloudWriter::batchRecord(again, name, QStringLiteral("cloud1"), QStringLiteral("app1")));
    AlignedPackBuffer batch;
    batch.fromRawData(record);
    unsigned type = 0;
    EXPECT_FALSE(writer.extractBatch(type, batch));
}
