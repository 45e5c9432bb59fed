#include "replication/common/logentry.h"

#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/nottobackup.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using LogRecordSamples::Sample;
using Quarn::Extent;

namespace {

QByteArray packed(LogRecord const* record)
{
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(record);
    return QByteArray(reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QByteArray bodyOf(LogEntry const& entry)
{
    Extent const body = entry.body();
    return QByteArray(body.data(), body.size());
}

// An entry read from the packed form of a view.
bool fill(LogEntry& entry, LogRecord const* record)
{
    QByteArray const bytes = packed(record);
    Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
    return entry.receive(cursor) && cursor.available() == 0;
}

} // namespace

TEST(LogEntry, AnEntryReadFromMemoryKeepsItsBodyAsReceived)
{
    for (std::uint32_t kind : LogRecordSamples::allKinds()) {
        Sample sample(kind, (std::uint64_t(3) << 32) | kind, kind % 11);
        QByteArray const bytes = packed(sample.record());
        LogEntry entry;
        Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
        char text[LOG_ITEM_TEXT_SIZE];
        char details[LOG_HEADER_TEXT_SIZE];
        ASSERT_TRUE(entry.receive(cursor, text, details)) << kind;
        EXPECT_EQ(bodyOf(entry), bytes) << kind;
        EXPECT_EQ(entry.bodySize(), static_cast<unsigned>(bytes.size()));
        EXPECT_EQ(entry.sequence(), (std::uint64_t(3) << 32) | kind);
        EXPECT_EQ(entry.packetType(), kind);
        ASSERT_TRUE(entry.reindex(nullptr, nullptr));
        EXPECT_EQ(entry.record()->itemText, nullptr);
        EXPECT_EQ(LogRecordSamples::difference(sample.record(), entry.record()), "") << kind;
    }
}

TEST(LogEntry, RecordAccessorsAnswerForTheirKinds)
{
    Sample create(ePacketCreateWin, 1, 5);
    create.record()->item.createWin.exists = 1;
    LogEntry entry;
    ASSERT_TRUE(fill(entry, create.record()));
    EXPECT_EQ(entry.fileId(), 5080u);
    EXPECT_EQ(entry.path(), QString::fromUtf8(create.record()->item.createWin.path.path));
    EXPECT_TRUE(entry.createFoundExisting());
    EXPECT_EQ(entry.createAccess(), 5160u);
    EXPECT_EQ(entry.renameTarget(), QString());

    Sample reopen(ePacketReOpenWin, 2, 6);
    ASSERT_TRUE(fill(entry, reopen.record()));
    EXPECT_EQ(entry.createAccess(), 6128u);
    EXPECT_FALSE(entry.createFoundExisting());
    EXPECT_FALSE(entry.path().isEmpty());

    Sample writePath(ePacketWritePathWin, 3, 7);
    ASSERT_TRUE(fill(entry, writePath.record()));
    EXPECT_EQ(entry.path(), QString::fromUtf8(writePath.record()->item.writePathWin.path.path));
    // The word at 80, which for this kind is its path's state word.
    EXPECT_EQ(entry.fileId(), 7080u);

    // A POSIX rename target is UTF-8 too.
    Sample rename(ePacketRenamePosix, 4, 8);
    char target[] = "/data/\xc3\xa9t\xc3\xa9.txt";
    rename.record()->item.renamePosix.to = target;
    ASSERT_TRUE(fill(entry, rename.record()));
    EXPECT_EQ(entry.renameTarget(), QStringLiteral("/data/été.txt"));
    EXPECT_EQ(entry.fileId(), 0u);

    Sample renameWin(ePacketRenameWin, 5, 9);
    ASSERT_TRUE(fill(entry, renameWin.record()));
    EXPECT_EQ(entry.renameTarget(), QString::fromUtf8(renameWin.record()->item.renameWin.path.path));
    EXPECT_EQ(entry.fileId(), 9080u);

    Sample message(ePacketLogMsg, 6, 10);
    ASSERT_TRUE(fill(entry, message.record()));
    EXPECT_EQ(entry.fileId(), 0u);
    EXPECT_EQ(entry.path(), QString());

    struct Flags {
        std::uint32_t flags;
        bool data;
    };
    Flags const table[] = {{0x8, true},        {0x0, false},        {0x14300008, true}, {0x10100008, false},
                           {0x10200008, false}, {0x20100008, true}, {0x10400008, true}, {0x14300000, false}};
    for (Flags const& row : table) {
        Sample write(ePacketWrite, 7, 1, 4);
        write.record()->flags = row.flags;
        ASSERT_TRUE(fill(entry, write.record()));
        EXPECT_EQ(entry.isDataFlagged(), row.data) << std::hex << row.flags;
    }

    LogEntry empty;
    EXPECT_EQ(empty.record(), nullptr);
    EXPECT_EQ(empty.packetType(), 0u);
    EXPECT_EQ(empty.fileId(), 0u);
    EXPECT_FALSE(empty.isDataFlagged());
    EXPECT_TRUE(empty.rules().isEmpty());
    EXPECT_FALSE(empty.reindex(nullptr, nullptr));
    EXPECT_FALSE(empty.addRules({1}));
}

TEST(LogEntry, RuleSetAndRulesAreRewrittenInTheRecord)
{
    Sample sample(ePacketWrite, 42, 1, 64);
    LogEntry entry;
    ASSERT_TRUE(fill(entry, sample.record()));
    EXPECT_EQ(entry.rules(), QList<unsigned>{101});

    ASSERT_TRUE(entry.setRuleSet(77));
    EXPECT_EQ(entry.record()->ruleSet, 77u);
    EXPECT_EQ(entry.record()->textWanted, 0u);
    LogRecord expected = *sample.record();
    expected.ruleSet = 77;
    EXPECT_EQ(bodyOf(entry), packed(&expected));

    ASSERT_TRUE(entry.addRules({500, 501}));
    EXPECT_EQ(entry.rules(), (QList<unsigned>{101, 500, 501}));
    Quarn::Buffer body;
    ASSERT_TRUE(entry.writeBodyToBuffer(body));
    LogEntry again;
    Extent cursor(body.data(), body.size());
    ASSERT_TRUE(again.receive(cursor));
    EXPECT_EQ(again.rules(), (QList<unsigned>{101, 500, 501}));
    EXPECT_EQ(again.record()->item.write.data.length, 64u);

    // setRules replaces the ids; an empty list leaves the entry as it is.
    QByteArray const before = bodyOf(entry);
    ASSERT_TRUE(entry.setRules({}, 5));
    EXPECT_EQ(bodyOf(entry), before);
    ASSERT_TRUE(entry.setRules({7, 8}, 6));
    EXPECT_EQ(entry.rules(), (QList<unsigned>{7, 8}));
    EXPECT_EQ(entry.record()->ruleSet, 6u);
    EXPECT_EQ(entry.record()->item.write.data.length, 64u);
}

TEST(LogEntry, SetRulesPutsTheNeverProtectDetailsInALogMessage)
{
    Sample sample(ePacketLogMsg, 9, 2);
    LogEntry entry;
    ASSERT_TRUE(fill(entry, sample.record()));
    ASSERT_TRUE(entry.setRules({1, 11}, 4));
    EXPECT_EQ(entry.rules(), (QList<unsigned>{1, 11}));
    LogBuffer const& data = entry.record()->item.msg.data;
    EXPECT_EQ(QByteArray(data.data, data.length), Quarn::NotToBackup::details().toBinary());
    EXPECT_STREQ(entry.record()->item.msg.text, sample.record()->item.msg.text);
}

TEST(LogEntry, HeaderAndBodyTravelThroughABuffer)
{
    Sample sample(ePacketCreateWin, 1234, 3);
    LogEntry entry;
    ASSERT_TRUE(fill(entry, sample.record()));
    LogHeader header;
    header.setPolicyIds({1, 11});
    header.setSourceMachine(Quarn::HashedString(QStringLiteral("hosta@0001")));
    Quarn::Buffer buffer;
    ASSERT_TRUE(entry.toBuffer(buffer, header));
    EXPECT_EQ(header.sequence(), 1234u);
    EXPECT_EQ(header.bodySize(), entry.bodySize());
    EXPECT_EQ(buffer.size(), header.totalSize());

    Extent cursor(buffer.data(), buffer.size());
    LogHeader readHeader;
    ASSERT_TRUE(readHeader.receive(logIoRead(cursor)));
    EXPECT_EQ(readHeader.policyIds(), (QList<unsigned>{1, 11}));
    EXPECT_EQ(readHeader.sequence(), 1234u);
    LogEntry read;
    ASSERT_TRUE(read.receive(cursor));
    EXPECT_EQ(cursor.available(), 0u);
    EXPECT_EQ(bodyOf(read), bodyOf(entry));
}

TEST(LogEntry, TruncatedOrBrokenRecordsFailCleanly)
{
    Sample sample(ePacketSymlinkWin, 5, 4);
    QByteArray const bytes = packed(sample.record());
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        LogEntry entry;
        Extent cursor(bytes.constData(), static_cast<unsigned>(cut));
        EXPECT_FALSE(entry.receive(cursor)) << cut;
        EXPECT_EQ(entry.record(), nullptr);
        EXPECT_EQ(entry.bodySize(), 0u);
    }
    QByteArray oversized = bytes;
    unsigned const huge = LOG_SEGMENT_LENGTH_MAX + 1;
    std::memcpy(oversized.data() + 4 + 4 * 4, &huge, 4);
    LogEntry entry;
    Extent cursor(oversized.constData(), static_cast<unsigned>(oversized.size()));
    EXPECT_FALSE(entry.receive(cursor));
}

TEST(LogEntry, ACacheFileEndingInAContinuationLeadsToTheNextFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const first = dir.filePath(QStringLiteral("cache.0001"));
    QString const second = dir.filePath(QStringLiteral("cache.0002"));
    std::vector<Sample> samples;
    for (std::uint32_t i = 0; i < 12; ++i)
        samples.emplace_back(LogRecordSamples::allKinds()[i * 4], 100 + i, i);

    LogHeader header;
    header.setSourceMachine(Quarn::HashedString(QStringLiteral("hosta@0001")));
    {
        Quarn::RawFile file;
        ASSERT_TRUE(file.create(first, Quarn::RawFile::eReadWrite));
        for (std::size_t i = 0; i < 6; ++i) {
            LogEntry entry;
            ASSERT_TRUE(fill(entry, samples[i].record()));
            header.setPolicyIds({static_cast<unsigned>(i)});
            ASSERT_TRUE(entry.writeToFile(file, header));
        }
        LogHeader continuation;
        continuation.setType(LogHeader::eLogTypeContinuation);
        continuation.setNextFile(second);
        ASSERT_TRUE(continuation.writeToFile(file));
        file.close();
    }
    {
        QFile file(second);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (std::size_t i = 6; i < samples.size(); ++i) {
            LogEntry entry;
            ASSERT_TRUE(fill(entry, samples[i].record()));
            header.setPolicyIds({static_cast<unsigned>(i)});
            ASSERT_TRUE(entry.writeToFile(file, header));
        }
    }

    // The reader: entries from the raw file up to its continuation, then on
    // through a QFile.
    std::size_t next = 0;
    Quarn::RawFile raw(first, Quarn::RawFile::eReadOnly);
    ASSERT_TRUE(static_cast<bool>(raw));
    LogHeader read;
    QString following;
    while (read.receive(raw)) {
        if (read.type() == LogHeader::eLogTypeContinuation) {
            following = read.nextFile();
            break;
        }
        LogEntry entry;
        char text[LOG_ITEM_TEXT_SIZE];
        char details[LOG_HEADER_TEXT_SIZE];
        ASSERT_TRUE(entry.receive(raw, text, details));
        EXPECT_EQ(read.policyIds(), QList<unsigned>{static_cast<unsigned>(next)});
        EXPECT_EQ(read.sourceMachine().string(), QStringLiteral("hosta@0001"));
        EXPECT_EQ(read.bodySize(), entry.bodySize());
        EXPECT_EQ(bodyOf(entry), packed(samples[next].record()));
        ++next;
    }
    EXPECT_EQ(next, 6u);
    ASSERT_EQ(following, second);
    QFile file(following);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    while (read.receive(file)) {
        LogEntry entry;
        ASSERT_TRUE(entry.receive(file, nullptr, nullptr));
        EXPECT_EQ(bodyOf(entry), packed(samples[next].record()));
        ++next;
    }
    EXPECT_EQ(next, samples.size());
    EXPECT_TRUE(file.atEnd());
}

TEST(LogEntry, BodiesGoToFilesAndBuffers)
{
    QTemporaryDir dir;
    Sample sample(ePacketWrite, 8, 2, 10);
    LogEntry entry;
    ASSERT_TRUE(fill(entry, sample.record()));
    QFile file(dir.filePath(QStringLiteral("body")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(entry.writeBodyToFile(file));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bodyOf(entry));

    LogEntry empty;
    Quarn::Buffer buffer;
    EXPECT_FALSE(empty.writeBodyToBuffer(buffer));
    EXPECT_FALSE(empty.writeBodyToFile(file));
    // A failed write is reported as one.
    QFile readOnly(dir.filePath(QStringLiteral("body")));
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    EXPECT_FALSE(entry.writeBodyToFile(readOnly));
}
