// Spool records, the record stream's payloads and frames as golden bytes,
// and the checking reader over a memory data channel.

#include "replication/resync/fileio.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/resyncrecord.h"
#include "replication/resync/tests/resynctest.h"

#include "baselibrary/config.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/trace.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

namespace {

QByteArray packed(std::function<bool(Quarn::PackBuffer&)> const& fill)
{
    Quarn::PackBuffer buffer;
    EXPECT_TRUE(fill(buffer));
    Quarn::Extent const bytes = buffer.extentWithoutSize();
    return QByteArray(bytes.data(), bytes.size());
}

Quarn::UnpackBuffer unpacker(QByteArray const& bytes)
{
    Quarn::UnpackBuffer in;
    in.reset(bytes);
    return in;
}

QByteArray sha1Like(char seed)
{
    QByteArray digest(20, '\0');
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<char>(seed + i);
    return digest;
}

Checksum checksum(quint64 offset, quint64 length, char seed)
{
    Checksum sum;
    sum.muiOffset = offset;
    sum.muiLength = length;
    sum.setDigest(Quarn::Extent(sha1Like(seed)));
    return sum;
}

ChecksumList chunkedList()
{
    ChecksumList list;
    list.moWhole = checksum(0, 8192, 0x10);
    list.mtChunks = {checksum(0, 4096, 0x20), checksum(4096, 4096, 0x30)};
    return list;
}

StreamDetails sparseStream()
{
    StreamDetails stream;
    stream.msName = QStringLiteral("Data");
    stream.muiAttributes = 8;
    stream.moChecksum = chunkedList();
    ChecksumList first;
    first.moWhole = checksum(0, 100, 0x40);
    ChecksumList second;
    second.moWhole = checksum(65536, 50, 0x50);
    second.mtChunks = {checksum(65536, 50, 0x60)};
    stream.mtSparse = {first, second};
    return stream;
}

StreamDetails plainStream()
{
    StreamDetails stream;
    stream.msName = QStringLiteral("Security");
    stream.moChecksum.moWhole = checksum(0, 52, 0x70);
    return stream;
}

DirEntry entry(unsigned type, unsigned objectType, QString const& path)
{
    DirEntry e;
    e.muiType = type;
    e.muiObjectType = objectType;
    e.muiParentId = 8;
    e.muiId = 21;
    e.moLink.muiVolumeSerial = 0x0803;
    e.moLink.muiFileIndex = 0x123456789ULL;
    e.moLink.muiDataSize = objectType == 1 ? 8192 : 0;
    e.moLink.muiLinkCount = objectType == 1 ? 2 : 0;
    e.moLink.muiCreationTime = 1700000000;
    e.moLink.muiWriteTime = 1700000500;
    e.muiAttributes = objectType == 2 ? 0x10 : 0x20;
    e.msPath = path;
    return e;
}

DirEntry replyEntry(unsigned type, unsigned objectType, QString const& path)
{
    DirEntry e = entry(type, objectType, path);
    e.muiDecision = eResyncSendAll;
    e.mtRules = {3, 12};
    if (type != ResyncRecord::eNewDirectory && type != ResyncRecord::eNewDirectoryFileList) {
        e.msOwner = QStringLiteral("\\\\host\\ann");
        e.msGroup = QStringLiteral("staff");
        if (type != ResyncRecord::eRoot && type != ResyncRecord::eVolume)
            e.mtStreams = {sparseStream(), plainStream()};
    }
    return e;
}

// The fields a reader fills, compared one by one.
void expectSameEntry(DirEntry const& actual, DirEntry const& expected)
{
    EXPECT_EQ(actual.muiType, expected.muiType);
    EXPECT_EQ(actual.meState, expected.meState);
    EXPECT_EQ(actual.muiDecision, expected.muiDecision);
    EXPECT_EQ(actual.muiObjectType, expected.muiObjectType);
    EXPECT_EQ(actual.muiParentId, expected.muiParentId);
    EXPECT_EQ(actual.muiId, expected.muiId);
    EXPECT_EQ(actual.moLink.muiVolumeSerial, expected.moLink.muiVolumeSerial);
    EXPECT_EQ(actual.moLink.muiFileIndex, expected.moLink.muiFileIndex);
    EXPECT_EQ(actual.moLink.muiDataSize, expected.moLink.muiDataSize);
    EXPECT_EQ(actual.moLink.muiLinkCount, expected.moLink.muiLinkCount);
    EXPECT_EQ(actual.moLink.muiCreationTime, expected.moLink.muiCreationTime);
    EXPECT_EQ(actual.moLink.muiWriteTime, expected.moLink.muiWriteTime);
    EXPECT_EQ(actual.muiAttributes, expected.muiAttributes);
    EXPECT_EQ(actual.mtRules, expected.mtRules);
    EXPECT_EQ(actual.msPath, expected.msPath);
    EXPECT_EQ(actual.msOwner, expected.msOwner);
    EXPECT_EQ(actual.msGroup, expected.msGroup);
    EXPECT_EQ(actual.mtStreams, expected.mtStreams);
    EXPECT_EQ(actual.mbUnavailable, expected.mbUnavailable);
    EXPECT_EQ(actual.mbInFlux, expected.mbInFlux);
}

struct SpoolCase {
    char const* label;
    ResyncRecord::Fields fields;
    QList<unsigned> rules;
    char const* name;
    char const* owner;
    char const* group;
};

QList<SpoolCase> spoolCases()
{
    auto f = [](quint64 parent, quint64 id, unsigned type, unsigned attributes) {
        ResyncRecord::Fields fields;
        fields.muiParentId = parent;
        fields.muiId = id;
        fields.muiType = type;
        fields.muiAttributes = attributes;
        return fields;
    };
    ResyncRecord::Fields directory = f(6, 8, ResyncRecord::eDirectory, 0x10);
    directory.muiVolumeSerial = 0x0803;
    directory.muiFileIndex = 0x42;
    directory.muiCreationTime = 1700000000;
    directory.muiWriteTime = 1700000500;
    directory.muiVolumeIndex = 1;
    ResyncRecord::Fields file = f(8, 9, ResyncRecord::eFile, 0x20);
    file.muiVolumeSerial = 0x0803;
    file.muiFileIndex = 0x123456789ULL;
    file.muiFileSize = 4096;
    file.muiCreationTime = 1700000000;
    file.muiWriteTime = 1700000600;
    file.muiLinkCount = 2;
    file.muiVolumeIndex = 1;
    ResyncRecord::Fields volume = f(1, 3, ResyncRecord::eVolume, 0x10);
    volume.muiVolumeIndex = 1;
    return {
        {"directory", directory, {3, 7}, "/data/a/", "\\\\host\\ann", "staff"},
        {"file", file, {3}, "x.txt", "\\\\host\\ann", "staff"},
        {"newdirectory", f(8, 10, ResyncRecord::eNewDirectory, 0), {}, "/data/a/b/", "", ""},
        {"newdirectoryfiles", f(8, 11, ResyncRecord::eNewDirectoryFileList, 0), {}, "/data/a/b/", "", ""},
        {"root", f(0, 1, ResyncRecord::eRoot, 0), {}, "", "", ""},
        {"volume", volume, {}, "", "", ""},
    };
}

} // namespace

TEST(ResyncRecordTest, SpoolRecordsOfEachTypeMatchTheirGoldenBytes)
{
    QList<QPair<QString, QByteArray>> built;
    for (SpoolCase const& c : spoolCases()) {
        ResyncRecord record;
        record.build(c.fields, c.rules, QString::fromUtf8(c.name), QString::fromUtf8(c.owner),
                     QString::fromUtf8(c.group));
        built.append({QString::fromUtf8(c.label), QByteArray(record.extent().data(), record.length())});
    }
    writeHexFixture(QStringLiteral("spool.hex"), QStringLiteral("Spool records, one of each type"), built);
    QList<QPair<QString, QByteArray>> const golden = readHexFixture(QStringLiteral("spool.hex"));
    ASSERT_EQ(golden.size(), built.size());
    QList<SpoolCase> const cases = spoolCases();
    for (qsizetype i = 0; i < golden.size(); ++i) {
        SCOPED_TRACE(golden[i].first.toStdString());
        EXPECT_EQ(golden[i].first, built[i].first);
        EXPECT_EQ(golden[i].second.toHex(' '), built[i].second.toHex(' '));
        ResyncRecord decoded;
        ASSERT_TRUE(decoded.assign(Quarn::Extent(golden[i].second)));
        EXPECT_EQ(decoded.fields(), cases[i].fields);
        EXPECT_EQ(decoded.ruleIds(), cases[i].rules);
        EXPECT_EQ(decoded.name(), QString::fromUtf8(cases[i].name));
        EXPECT_EQ(decoded.owner(), QString::fromUtf8(cases[i].owner));
        EXPECT_EQ(decoded.group(), QString::fromUtf8(cases[i].group));
    }
    // A volume record has no name, owner or group, and the directory bit.
    QByteArray const volume = golden.last().second;
    ASSERT_EQ(volume.size(), 80);
    EXPECT_EQ(volume.mid(64, 16), QByteArray(16, '\0'));
    EXPECT_EQ(qFromLittleEndian<quint32>(volume.constData() + 52), 0x10u);
    // The parts follow the fixed part: rule ids, then UTF-16 name.
    QByteArray const directory = golden.first().second;
    EXPECT_EQ(qFromLittleEndian<quint32>(directory.constData() + 64), 8u);
    EXPECT_EQ(qFromLittleEndian<quint32>(directory.constData() + 68), 16u);
    EXPECT_EQ(directory.mid(80, 8), QByteArray::fromHex("0300000007000000"));
    EXPECT_EQ(directory.mid(88, 4), QByteArray("/\0d\0", 4));
}

TEST(ResyncRecordTest, SpoolRecordWhoseLengthsDoNotFitIsRefused)
{
    ResyncRecord record;
    record.build(ResyncRecord::Fields(), {1, 2}, QStringLiteral("name"));
    QByteArray bytes(record.extent().data(), record.length());
    ResyncRecord copy;
    EXPECT_TRUE(copy.assign(Quarn::Extent(bytes)));
    struct Case {
        char const* what;
        unsigned offset;
        unsigned value;
    };
    for (Case const& c : {Case{"name past the end", 68, 10}, Case{"odd name", 68, 7}, Case{"rules not whole", 64, 6},
                          Case{"owner past the end", 72, 0xFFFFFFF0u}, Case{"group past the end", 76, 2}}) {
        QByteArray bad = bytes;
        qToLittleEndian<quint32>(c.value, bad.data() + c.offset);
        EXPECT_FALSE(copy.assign(Quarn::Extent(bad))) << c.what;
        EXPECT_EQ(copy.length(), ResyncRecord::FIXED_SIZE) << c.what;
        EXPECT_TRUE(copy.name().isEmpty()) << c.what;
    }
    EXPECT_FALSE(copy.assign(Quarn::Extent(bytes.constData(), 79)));
}

TEST(ResyncRecordTest, ChecksumListAndStreamDetailsMatchTheirGoldenBytes)
{
    QList<QPair<QString, QByteArray>> const built = {
        {QStringLiteral("checksumlist"), packed([](Quarn::PackBuffer& out) { return chunkedList().pack(out); })},
        {QStringLiteral("streamdetails"), packed([](Quarn::PackBuffer& out) { return sparseStream().pack(out); })},
    };
    writeHexFixture(QStringLiteral("payloads.hex"),
                    QStringLiteral("A checksum list with two chunks; stream details with two sparse segments"), built);
    QList<QPair<QString, QByteArray>> const golden = readHexFixture(QStringLiteral("payloads.hex"));
    ASSERT_EQ(golden.size(), 2);
    EXPECT_EQ(golden[0].second.toHex(' '), built[0].second.toHex(' '));
    EXPECT_EQ(golden[1].second.toHex(' '), built[1].second.toHex(' '));

    Quarn::UnpackBuffer in = unpacker(golden[0].second);
    ChecksumList list;
    ASSERT_TRUE(list.unpack(in));
    EXPECT_EQ(list, chunkedList());
    EXPECT_EQ(in.available(), 0u);
    in = unpacker(golden[1].second);
    StreamDetails stream;
    ASSERT_TRUE(stream.unpack(in));
    EXPECT_EQ(stream, sparseStream());
    EXPECT_EQ(in.available(), 0u);

    // The digest block carries its own length word 32, the SHA-1 in its
    // first 20 bytes and zeros after.
    QByteArray const whole = golden[0].second.left(Checksum::PACKED_SIZE);
    EXPECT_EQ(whole.mid(20, 4), QByteArray::fromHex("20000000"));
    EXPECT_EQ(whole.mid(24, 20), sha1Like(0x10));
    EXPECT_EQ(whole.mid(44, 12), QByteArray(12, '\0'));
}

TEST(ResyncRecordTest, DigestBlockOtherThan32BytesFailsTheDecode)
{
    for (int size : {0, 20, 31, 33}) {
        Quarn::PackBuffer out;
        out.append(0ULL);
        out.append(10ULL);
        out.append(1u);
        out.append(QByteArray(size, 'x'));
        Quarn::Extent const bytes = out.extentWithoutSize();
        Quarn::UnpackBuffer in = unpacker(QByteArray(bytes.data(), bytes.size()));
        Checksum sum;
        EXPECT_FALSE(sum.unpack(in)) << size;
    }
}

TEST(ResyncRecordTest, CountsRunningPastTheirBytesFailTheDecode)
{
    // A chunk count, a sparse count and a stream count each far above what
    // the bytes hold.
    QByteArray list = packed([](Quarn::PackBuffer& out) { return chunkedList().pack(out); });
    qToLittleEndian<quint32>(3, list.data() + Checksum::PACKED_SIZE);
    Quarn::UnpackBuffer in = unpacker(list);
    ChecksumList decoded;
    EXPECT_FALSE(decoded.unpack(in));
    qToLittleEndian<quint32>(0x40000000u, list.data() + Checksum::PACKED_SIZE);
    in = unpacker(list);
    EXPECT_FALSE(decoded.unpack(in));
    EXPECT_TRUE(decoded.mtChunks.isEmpty());

    QByteArray stream = packed([](Quarn::PackBuffer& out) { return sparseStream().pack(out); });
    unsigned const sparseCountAt =
        4 + 4 + 4 + static_cast<unsigned>(chunkedList().mtChunks.size() + 1) * Checksum::PACKED_SIZE + 4;
    ASSERT_EQ(qFromLittleEndian<quint32>(stream.constData() + sparseCountAt), 2u);
    qToLittleEndian<quint32>(0xFFFFFFFFu, stream.data() + sparseCountAt);
    in = unpacker(stream);
    StreamDetails details;
    EXPECT_FALSE(details.unpack(in));

    QList<unsigned> rules;
    QByteArray ruleBytes = packed([](Quarn::PackBuffer& out) { return ResyncRecordWriter::packRules(out, {1, 2}); });
    qToLittleEndian<quint32>(3, ruleBytes.data());
    in = unpacker(ruleBytes);
    EXPECT_FALSE(ResyncRecordReader::unpackRules(in, rules));
}

TEST(ResyncRecordTest, NewDirectoryWritesItsKindsRecords)
{
    StubFileIO fileIO;
    struct Case {
        unsigned kind;
        QList<unsigned> directoryTypes;
        QList<unsigned> fileTypes;
    };
    for (Case const& c : {Case{1, {4}, {4}}, Case{2, {}, {5}}, Case{3, {}, {}}}) {
        Quarn::PagedList directories;
        Quarn::PagedList files;
        EXPECT_TRUE(fileIO.newDirectory(c.kind, directories, files, 5, 6, 7, QStringLiteral("/data/n/")));
        auto types = [](Quarn::PagedList& list, quint64 id) {
            QList<unsigned> out;
            list.setPositionStart();
            QByteArray bytes;
            while (list.read(bytes)) {
                ResyncRecord record;
                EXPECT_TRUE(record.assign(Quarn::Extent(bytes)));
                EXPECT_EQ(record.fields().muiParentId, 5u);
                EXPECT_EQ(record.fields().muiId, id);
                EXPECT_EQ(record.name(), QStringLiteral("/data/n/"));
                EXPECT_EQ(bytes.size(), 80 + 2 * 8);
                out.append(record.fields().muiType);
            }
            return out;
        };
        EXPECT_EQ(types(directories, 6), c.directoryTypes) << c.kind;
        EXPECT_EQ(types(files, 7), c.fileTypes) << c.kind;
    }
}

// ---------------------------------------------------------------- frames

namespace {

// One record of the session-order golden stream: how the writer builds it
// and how a reader's decode of it is checked.
struct FrameCase {
    char const* label;
    unsigned type;
    std::function<bool(Quarn::PackBuffer&)> payload;
    std::function<void(Quarn::UnpackBuffer&, FileIO&)> check;
};

std::function<void(Quarn::UnpackBuffer&, FileIO&)> nothingMore()
{
    return [](Quarn::UnpackBuffer& in, FileIO&) { EXPECT_EQ(in.available(), 0u); };
}

std::function<void(Quarn::UnpackBuffer&, FileIO&)> stringIs(QString const& text)
{
    return [text](Quarn::UnpackBuffer& in, FileIO&) {
        EXPECT_EQ(in.takeQString(), text);
        EXPECT_EQ(in.available(), 0u);
    };
}

// An entry record: written from e, read back in the given form; the
// expected entry is e as a reader sees it.
FrameCase entryCase(char const* label, DirEntry const& e, bool reply, std::function<void(DirEntry&)> adjust = {})
{
    return {label, e.muiType,
            [e, reply](Quarn::PackBuffer& out) { return ResyncRecordWriter::packEntry(out, e, reply); },
            [e, reply, adjust](Quarn::UnpackBuffer& in, FileIO& fileIO) {
                DirEntry decoded;
                ResyncRecordReader::decodeEntry(in, e.muiType, reply, fileIO, decoded);
                DirEntry expected = e;
                expected.meState = eNotFound;
                if (!reply) {
                    expected.muiDecision = eResyncSendAll;
                    expected.mtRules.clear();
                    expected.msOwner.clear();
                    expected.msGroup.clear();
                    expected.mtStreams.clear();
                }
                if (adjust)
                    adjust(expected);
                expectSameEntry(decoded, expected);
                if (!e.mbUnavailable && !e.mbInFlux) {
                    EXPECT_EQ(in.available(), 0u);
                }
            }};
}

QList<FrameCase> frameCases()
{
    DirEntry unavailable = replyEntry(ResyncRecord::eFile, 1, QStringLiteral("gone.txt"));
    unavailable.mbUnavailable = true;
    unavailable.mbInFlux = true;
    DirEntry inFlux = replyEntry(ResyncRecord::eFile, 1, QStringLiteral("busy.txt"));
    inFlux.mbInFlux = true;
    DirEntry directoryDetails = replyEntry(ResyncRecord::eDirectoryDetails, 2, QStringLiteral("/data/a/"));
    DirEntry fileDetails = replyEntry(ResyncRecord::eFileDetails, 1, QStringLiteral("x.txt"));
    StreamHeader header{QStringLiteral("Data"), 9, 8, 4096, 65536};
    ResyncEndOfData const end{1700001000, 0x10000000002ULL, 1700000900, 0x10000000001ULL};
    LinkData::Group group;
    group.moInfo = LinkInfo{0x0803, 0x99, 12, 2, 1700000000, 1700000100};
    group.mtPaths = {std::make_shared<LinkPath>(LinkPath{8, QStringLiteral("a.txt"), false}),
                     std::make_shared<LinkPath>(LinkPath{9, QStringLiteral("b.txt"), false})};
    auto text = [](QString const& value) { return [value](Quarn::PackBuffer& out) { return out.append(value); }; };
    std::function<bool(Quarn::PackBuffer&)> const none = [](Quarn::PackBuffer&) { return true; };
    auto slash = [](DirEntry& e) {
        if (!e.msPath.endsWith(QLatin1Char('/')))
            e.msPath += QLatin1Char('/');
    };
    return {
        {"partialpaths", ResyncRecord::ePartialPathList, none, nothingMore()},
        {"partialpath", ResyncRecord::ePartialPath, text(QStringLiteral("/data/a")),
         stringIs(QStringLiteral("/data/a"))},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"influxfiles", ResyncRecord::eInFluxFiles, none, nothingMore()},
        {"influxpath", ResyncRecord::eInFluxPath, text(QStringLiteral("/data/a/busy.txt")),
         stringIs(QStringLiteral("/data/a/busy.txt"))},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"directoryhash", ResyncRecord::eDirectoryHashList, none, nothingMore()},
        {"directoryhashentry", ResyncRecord::eDirectoryHashEntry,
         [](Quarn::PackBuffer& out) {
             return out.append(0x1122334455667788ULL) && out.append(QStringLiteral("/data/a/"));
         },
         [](Quarn::UnpackBuffer& in, FileIO&) {
             EXPECT_EQ(in.takeUint64(), 0x1122334455667788ULL);
             EXPECT_EQ(in.takeQString(), QStringLiteral("/data/a/"));
             EXPECT_EQ(in.available(), 0u);
         }},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"directorysummaries", ResyncRecord::eDirectorySummaries, none, nothingMore()},
        entryCase("directorysummary", entry(ResyncRecord::eDirectory, 2, QStringLiteral("/data/a")), false, slash),
        entryCase("newdirectorysummary", entry(ResyncRecord::eNewDirectory, 2, QStringLiteral("/data/a/b/")), false),
        entryCase("rootsummary", entry(ResyncRecord::eRoot, 2, QStringLiteral("/")), false),
        entryCase("volumesummary", entry(ResyncRecord::eVolume, 2, QStringLiteral("/data")), false, slash),
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"directoryreplies", ResyncRecord::eDirectoryReplies, none, nothingMore()},
        entryCase("directoryreply", replyEntry(ResyncRecord::eDirectory, 2, QStringLiteral("/data/a/")), true),
        entryCase("newdirectoryreply", replyEntry(ResyncRecord::eNewDirectory, 2, QStringLiteral("/data/a/b/")), true),
        entryCase("rootreply", replyEntry(ResyncRecord::eRoot, 2, QStringLiteral("/")), true),
        entryCase("volumereply", replyEntry(ResyncRecord::eVolume, 2, QStringLiteral("/data/")), true),
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"requesteddirectories", ResyncRecord::eRequestedDirectories, none, nothingMore()},
        {"directorydetails", ResyncRecord::eDirectoryDetails,
         [directoryDetails](Quarn::PackBuffer& out) {
             return ResyncRecordWriter::packDirectoryDetails(out, directoryDetails);
         },
         [directoryDetails](Quarn::UnpackBuffer& in, FileIO&) {
             DirEntry decoded;
             decoded.moLink.muiDataSize = 77;
             ResyncRecordReader::decodeDirectoryDetails(in, decoded);
             DirEntry expected = directoryDetails;
             expected.meState = eFound;
             expected.muiParentId = 0;
             expected.moLink.muiVolumeSerial = 0;
             expected.moLink.muiFileIndex = 0;
             expected.moLink.muiLinkCount = 0;
             expected.moLink.muiDataSize = 77;
             expected.mtStreams.clear();
             expectSameEntry(decoded, expected);
             EXPECT_EQ(in.available(), 0u);
         }},
        {"streamheader", ResyncRecord::eStreamHeader, [header](Quarn::PackBuffer& out) { return header.pack(out); },
         [header](Quarn::UnpackBuffer& in, FileIO&) {
             StreamHeader decoded;
             ASSERT_TRUE(decoded.unpack(in));
             EXPECT_EQ(decoded, header);
             EXPECT_EQ(in.available(), 0u);
         }},
        {"streamdata", ResyncRecord::eStreamData,
         [](Quarn::PackBuffer& out) { return out.append(65536ULL) && out.append(4096ULL); },
         [](Quarn::UnpackBuffer& in, FileIO&) {
             EXPECT_EQ(in.takeUint64(), 65536u);
             EXPECT_EQ(in.takeUint64(), 4096u);
             EXPECT_EQ(in.available(), 0u);
         }},
        {"streamend", ResyncRecord::eStreamEnd,
         [](Quarn::PackBuffer& out) { return out.append(false) && chunkedList().pack(out); },
         [](Quarn::UnpackBuffer& in, FileIO&) {
             EXPECT_FALSE(in.takeBool());
             ChecksumList list;
             ASSERT_TRUE(list.unpack(in));
             EXPECT_EQ(list, chunkedList());
             EXPECT_EQ(in.available(), 0u);
         }},
        {"entrydataend", ResyncRecord::eEntryDataEnd,
         [](Quarn::PackBuffer& out) { return out.append(false) && out.append(true); },
         [](Quarn::UnpackBuffer& in, FileIO&) {
             EXPECT_FALSE(in.takeBool());
             EXPECT_TRUE(in.takeBool());
             EXPECT_EQ(in.available(), 0u);
         }},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"linkdatalist", ResyncRecord::eLinkDataList, none, nothingMore()},
        {"linkdata", ResyncRecord::eLinkData, [group](Quarn::PackBuffer& out) { return LinkData::write(out, group); },
         [group](Quarn::UnpackBuffer& in, FileIO&) {
             LinkData links(Qt::CaseSensitive);
             ASSERT_TRUE(links.read(in));
             LinkData::Group const* read = links.find(group.moInfo);
             ASSERT_NE(read, nullptr);
             EXPECT_EQ(read->moInfo.muiDataSize, 12u);
             EXPECT_EQ(read->moInfo.muiLinkCount, 2u);
             EXPECT_EQ(read->moInfo.muiWriteTime, 1700000100u);
             ASSERT_EQ(read->mtPaths.size(), 2);
             EXPECT_EQ(read->mtPaths[1]->muiParentId, 9u);
             EXPECT_EQ(read->mtPaths[1]->msName, QStringLiteral("b.txt"));
             EXPECT_EQ(in.available(), 0u);
         }},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"filesummaries", ResyncRecord::eFileSummaries, none, nothingMore()},
        entryCase("filesummary", entry(ResyncRecord::eFile, 1, QStringLiteral("x.txt")), false),
        entryCase("newdirectoryfilesummary",
                  entry(ResyncRecord::eNewDirectoryFileList, 2, QStringLiteral("/data/a/b/")), false),
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"filereplies", ResyncRecord::eFileReplies, none, nothingMore()},
        entryCase("filereply", replyEntry(ResyncRecord::eFile, 1, QStringLiteral("x.txt")), true),
        entryCase("filereplyunavailable", unavailable, true,
                  [](DirEntry& e) {
                      e.mbInFlux = false;
                      e.mtStreams.clear();
                  }),
        entryCase("filereplyinflux", inFlux, true, [](DirEntry& e) { e.mtStreams.clear(); }),
        entryCase("newdirectoryfilereply",
                  replyEntry(ResyncRecord::eNewDirectoryFileList, 2, QStringLiteral("/data/a/b/")), true),
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"requestedfiles", ResyncRecord::eRequestedFiles, none, nothingMore()},
        {"filedetails", ResyncRecord::eFileDetails,
         [fileDetails](Quarn::PackBuffer& out) { return ResyncRecordWriter::packFileDetails(out, fileDetails); },
         [fileDetails](Quarn::UnpackBuffer& in, FileIO&) {
             DirEntry decoded;
             decoded.moLink.muiDataSize = 77;
             ResyncRecordReader::decodeFileDetails(in, decoded);
             DirEntry expected = fileDetails;
             expected.meState = eFound;
             expected.muiId = 0;
             expected.moLink.muiDataSize = 77;
             expected.mtStreams.clear();
             expectSameEntry(decoded, expected);
             EXPECT_EQ(in.available(), 0u);
         }},
        {"end", ResyncRecord::eEnd, none, nothingMore()},
        {"endofdata", ResyncRecord::eEndOfData, [end](Quarn::PackBuffer& out) { return end.pack(out); },
         [end](Quarn::UnpackBuffer& in, FileIO&) {
             ResyncEndOfData decoded;
             ASSERT_TRUE(decoded.unpack(in));
             EXPECT_EQ(decoded, end);
             EXPECT_EQ(in.available(), 0u);
         }},
    };
}

} // namespace

TEST_F(ChannelTest, EveryStreamRecordMatchesItsGoldenFrameAndReadsBack)
{
    QList<FrameCase> const cases = frameCases();
    ResyncRecordWriter writer(*mOut);
    QList<QPair<QString, QByteArray>> built;
    for (FrameCase const& c : cases) {
        ASSERT_TRUE(c.payload(writer.start(c.type))) << c.label;
        writer.send(true);
        // The frame's size: header, size word, type and payload.
        Quarn::PackBuffer again;
        again.append(c.type);
        c.payload(again);
        unsigned const size = 16 + again.size();
        built.append({QString::fromUtf8(c.label), take(size)});
        ASSERT_EQ(built.last().second.size(), static_cast<qsizetype>(size)) << c.label;
    }
    EXPECT_TRUE(drained());
    EXPECT_EQ(writer.recordNumber(), static_cast<quint64>(cases.size()));
    writeHexFixture(QStringLiteral("frames.hex"),
                    QStringLiteral("A record stream in session order: every record type, entries in summary and "
                                   "reply form"),
                    built);
    QList<QPair<QString, QByteArray>> const golden = readHexFixture(QStringLiteral("frames.hex"));
    ASSERT_EQ(golden.size(), cases.size());
    for (qsizetype i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(golden[i].first, built[i].first);
        EXPECT_EQ(golden[i].second.toHex(' '), built[i].second.toHex(' ')) << built[i].first.toStdString();
    }
    // The first frame: marker, number 1, length 4, type 80.
    EXPECT_EQ(golden[0].second, QByteArray::fromHex("efbeeddaebfeadde 0100000000000000 04000000 50000000"));

    // The golden bytes put on the channel read back through the checking
    // reader, each record decoding to what was written.
    QByteArray all;
    for (auto const& frame : golden)
        all.append(frame.second);
    put(all);
    StubFileIO fileIO;
    ResyncRecordReader reader(*mIn);
    for (FrameCase const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(reader.read({static_cast<int>(c.type)}), c.type);
        c.check(reader.record(), fileIO);
    }
    EXPECT_TRUE(drained());
}

TEST_F(ChannelTest, ReplyEntryStopsAtItsUnavailableFlag)
{
    DirEntry e = replyEntry(ResyncRecord::eFile, 1, QStringLiteral("gone.txt"));
    e.mbUnavailable = true;
    QByteArray const body =
        packed([&e](Quarn::PackBuffer& out) { return ResyncRecordWriter::packEntry(out, e, true); });
    QByteArray const tail = packed([&e](Quarn::PackBuffer& out) {
        bool ok = out.append(false) && out.append(static_cast<unsigned>(e.mtStreams.size()));
        for (StreamDetails const& stream : e.mtStreams)
            ok = ok && stream.pack(out);
        return ok;
    });
    ASSERT_TRUE(body.endsWith(tail));
    Quarn::UnpackBuffer in = unpacker(body);
    StubFileIO fileIO;
    DirEntry decoded;
    ResyncRecordReader::decodeEntry(in, ResyncRecord::eFile, true, fileIO, decoded);
    EXPECT_TRUE(decoded.mbUnavailable);
    EXPECT_FALSE(decoded.mbInFlux);
    EXPECT_TRUE(decoded.mtStreams.isEmpty());
    EXPECT_EQ(in.available(), static_cast<unsigned>(tail.size()));
}

// ---------------------------------------------------------------- reader

namespace {

QByteArray frame(QByteArray const& marker, quint64 number, unsigned length, QByteArray const& body)
{
    QByteArray bytes = marker;
    char word[8];
    qToLittleEndian<quint64>(number, word);
    bytes.append(word, 8);
    qToLittleEndian<quint32>(length, word);
    bytes.append(word, 4);
    bytes.append(body);
    return bytes;
}

QByteArray typeWord(unsigned type)
{
    char word[4];
    qToLittleEndian<quint32>(type, word);
    return QByteArray(word, 4);
}

QByteArray record(quint64 number, QByteArray const& body)
{
    return frame(ResyncRecordWriter::MARKER, number, static_cast<unsigned>(body.size()), body);
}

} // namespace

TEST_F(ChannelTest, ReaderEndsTheSessionAtEachBadFrameAndReadsNothingPastIt)
{
    QByteArray const marker = ResyncRecordWriter::MARKER;
    QByteArray badMarker = marker;
    badMarker[4] = static_cast<char>(0xEC);
    DirEntry e = replyEntry(ResyncRecord::eFile, 1, QStringLiteral("x.txt"));
    QByteArray longCount = typeWord(ResyncRecord::eFile) +
                           packed([&e](Quarn::PackBuffer& out) { return ResyncRecordWriter::packEntry(out, e, true); });
    // The stream count sits before the two streams: make it claim 1000.
    QByteArray const streams =
        packed([&e](Quarn::PackBuffer& out) { return e.mtStreams[0].pack(out) && e.mtStreams[1].pack(out); });
    qToLittleEndian<quint32>(1000, longCount.data() + longCount.size() - streams.size() - 4);
    QByteArray const entryRecord = record(1, longCount);

    struct Case {
        char const* what;
        QByteArray bytes;
        int consumed;
        bool decode;
        char const* abort;
    };
    QByteArray const next = record(2, typeWord(ResyncRecord::eEnd));
    QByteArray const nextFirst = record(1, typeWord(ResyncRecord::eEnd));
    QList<Case> const cases = {
        {"first record numbered 2", frame(marker, 2, 4, typeWord(91)) + next, 16, false, "Incorrect record number"},
        {"first record numbered 0", frame(marker, 0, 4, typeWord(91)) + next, 16, false, "Incorrect record number"},
        {"wrong marker", frame(badMarker, 1, 4, typeWord(91)) + next, 16, false,
         "Failed to read record marker from input"},
        {"length 3", frame(marker, 1, 3, QByteArray("abc")) + next, 20, false, "Received invalid record length"},
        {"length above the cap", frame(marker, 1, 65537, QByteArray()) + next, 20, false,
         "Received invalid record length"},
        {"type not expected", record(1, typeWord(ResyncRecord::eFileReplies)) + next, 24, false,
         "Unexpected record type"},
        {"count running past the record", entryRecord + next, static_cast<int>(entryRecord.size()), true,
         "Failed to decode DirEntry"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.bytes);
        ResyncRecordReader reader(*mIn, ResyncRecordReader::MINIMUM_LENGTH_CAP);
        StubFileIO fileIO;
        QString text;
        mIn->takeBytesRead();
        try {
            unsigned const type =
                reader.read({ResyncRecord::eFile, ResyncRecord::eNewDirectoryFileList, ResyncRecord::eEnd});
            if (c.decode) {
                DirEntry decoded;
                ResyncRecordReader::decodeEntry(reader.record(), type, true, fileIO, decoded);
            }
        } catch (ResyncAbort const& abort) {
            text = abort.message();
        }
        EXPECT_EQ(text, QString::fromUtf8(c.abort));
        EXPECT_EQ(mIn->takeBytesRead(), static_cast<quint64>(c.consumed));
        // What the reader left is exactly what followed the bad part.
        QByteArray const rest = c.bytes.mid(c.consumed);
        EXPECT_EQ(take(static_cast<unsigned>(rest.size())), rest);
        EXPECT_TRUE(drained());
    }
    // A stream numbered right from 1 reads.
    put(nextFirst);
    ResyncRecordReader reader(*mIn);
    EXPECT_EQ(reader.read({ResyncRecord::eEnd}), static_cast<unsigned>(ResyncRecord::eEnd));
}

TEST_F(ChannelTest, TypeOnlyRecordIsAcceptedAndEachRecordCostsItsFrame)
{
    QByteArray const body = typeWord(ResyncRecord::eStreamData) +
                            packed([](Quarn::PackBuffer& out) { return out.append(7ULL) && out.append(9ULL); });
    put(record(1, typeWord(ResyncRecord::eDirectorySummaries)) + record(2, body));
    ResyncRecordReader reader(*mIn);
    EXPECT_EQ(reader.read({ResyncRecord::eDirectorySummaries}),
              static_cast<unsigned>(ResyncRecord::eDirectorySummaries));
    EXPECT_EQ(reader.length(), 4u);
    EXPECT_EQ(reader.record().available(), 0u);
    EXPECT_EQ(mIn->takeBytesRead(), 24u);
    EXPECT_EQ(reader.read({ResyncRecord::eStreamData}), static_cast<unsigned>(ResyncRecord::eStreamData));
    EXPECT_EQ(reader.length(), static_cast<unsigned>(body.size()));
    EXPECT_EQ(mIn->takeBytesRead(), 20u + body.size());
    EXPECT_EQ(reader.recordNumber(), 2u);
    EXPECT_EQ(reader.record().takeUint64(), 7u);
}

TEST_F(ChannelTest, UnexpectedTypeTracesEveryExpectedTypeInTheCallersOrder)
{
    QString const path = startTraceFile();
    ASSERT_FALSE(path.isEmpty());
    put(record(1, typeWord(ResyncRecord::eFileDetails)));
    ResyncRecordReader reader(*mIn);
    EXPECT_THROW(reader.read({ResyncRecord::eFileReplies, ResyncRecord::eFile, ResyncRecord::eEnd}), ResyncAbort);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList lines;
    for (QByteArray const& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            lines.append(QString::fromUtf8(line).simplified());
    qsizetype at = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].endsWith(QStringLiteral("Unexpected record type 12")))
            at = i;
    ASSERT_GE(at, 0) << lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_GE(lines.size(), at + 5);
    EXPECT_TRUE(lines[at + 1].endsWith(QStringLiteral("3 types expected"))) << lines[at + 1].toStdString();
    EXPECT_TRUE(lines[at + 2].endsWith(QStringLiteral("Type 85"))) << lines[at + 2].toStdString();
    EXPECT_TRUE(lines[at + 3].endsWith(QStringLiteral("Type 2"))) << lines[at + 3].toStdString();
    EXPECT_TRUE(lines[at + 4].endsWith(QStringLiteral("Type 91"))) << lines[at + 4].toStdString();
}

TEST_F(ChannelTest, LengthCapComesFromTheSettings)
{
    EXPECT_EQ(ResyncRecordReader::configuredLengthCap(), ResyncRecordReader::DEFAULT_LENGTH_CAP);
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    struct Case {
        unsigned value;
        unsigned cap;
    };
    for (Case const& c : {Case{1048576, 1048576}, Case{100, ResyncRecordReader::MINIMUM_LENGTH_CAP},
                          Case{0, ResyncRecordReader::DEFAULT_LENGTH_CAP}}) {
        Quarn::ConfigLocal config(QStringLiteral("resync.cfg"));
        config.set(QStringLiteral("MaxRecordLength"), c.value, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(config.save());
        EXPECT_EQ(ResyncRecordReader::configuredLengthCap(), c.cap) << c.value;
    }
    ResyncRecordReader reader(*mIn, 10);
    EXPECT_EQ(reader.lengthCap(), ResyncRecordReader::MINIMUM_LENGTH_CAP);
}
