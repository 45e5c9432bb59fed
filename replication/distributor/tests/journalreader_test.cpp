#include "replication/distributor/journalreader.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr unsigned BUFFER = 2 * JournalReader::PAGE_SIZE;

QByteArray pattern(int from, int count)
{
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((from + i) * 7 % 251);
    return bytes;
}

struct JournalReaderTest : ::testing::Test {
    QTemporaryDir moDir;
    QString msPath = moDir.filePath(QStringLiteral("00000001.log"));

    void append(QByteArray const& bytes)
    {
        QFile file(msPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray readAll(JournalReader& reader, std::vector<unsigned> const& pieces)
    {
        QByteArray out;
        for (std::size_t i = 0;; ++i) {
            unsigned const piece = pieces[i % pieces.size()];
            QByteArray chunk(static_cast<int>(piece), '\0');
            std::int64_t const got = reader.read(chunk.data(), piece);
            EXPECT_GE(got, 0);
            if (got <= 0)
                return out;
            out.append(chunk.constData(), static_cast<int>(got));
        }
    }
};

} // namespace

TEST_F(JournalReaderTest, ReadsTheRestOfTheFileFromAnyStartInAnyPieces)
{
    int const size = 5 * static_cast<int>(BUFFER) + 123;
    append(pattern(0, size));
    struct Case {
        char const* name;
        unsigned start;
        std::vector<unsigned> pieces;
    } const cases[] = {
        {"from the start in records' pieces", 0, {4, 60, 200, 4096}},
        {"from inside a page, across every fill", 4093, {1, 4095, 7}},
        {"pieces larger than the buffer go straight into place", 100, {3 * BUFFER + 5, 17}},
        {"one byte before the end", static_cast<unsigned>(size - 1), {64}},
        {"at the end", static_cast<unsigned>(size), {64}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        JournalReader reader(BUFFER);
        ASSERT_TRUE(reader.open(msPath));
        reader.setPosition(c.start);
        QByteArray const read = readAll(reader, c.pieces);
        EXPECT_EQ(read, pattern(static_cast<int>(c.start), size - static_cast<int>(c.start)));
        EXPECT_EQ(reader.position(), static_cast<std::uint64_t>(size));
    }
}

TEST_F(JournalReaderTest, WhatTheWriterAppendsIsReadAfterTheEnd)
{
    append(pattern(0, 5000));
    JournalReader reader(BUFFER);
    ASSERT_TRUE(reader.open(msPath));
    EXPECT_EQ(readAll(reader, {3000}), pattern(0, 5000));
    char byte = 0;
    EXPECT_EQ(reader.read(&byte, 1), 0) << "nothing more yet";
    // The new bytes finish the page that was read short and go beyond the
    // buffer.
    append(pattern(5000, 20000));
    char head[16] = {};
    ASSERT_EQ(reader.peek(head, sizeof head), sizeof head);
    EXPECT_EQ(QByteArray(head, sizeof head), pattern(5000, sizeof head));
    EXPECT_EQ(reader.position(), 5000u) << "a peek does not move";
    EXPECT_EQ(readAll(reader, {1000}), pattern(5000, 20000));
}

TEST_F(JournalReaderTest, AFileThatCannotBeReadAnswersMinusOne)
{
    JournalReader reader(BUFFER);
    EXPECT_FALSE(reader.open(moDir.filePath(QStringLiteral("missing.log"))));
    char bytes[8] = {};
    EXPECT_EQ(reader.read(bytes, sizeof bytes), -1);
    EXPECT_EQ(reader.peek(bytes, sizeof bytes), 0u);
}
