// The journal in which a batching service keeps the events whose writes are
// not yet committed: its bytes, and what a start finds in it.
#include "replication/catalogstore/service/eventjournal.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened reads as empty bytes, just like a file of no length, so a
// comparison with an empty array does not tell a missing file from an emptied one.
QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because the ASSERT macros leave the enclosing function with a plain return. A
// failure here ends this helper and is reported, but the calling test runs on.
void writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace

TEST(EventJournal, EachEntryIsItsTwoLengthsThenItsRecordAndExtraData)
{
    QTemporaryDir folder;
    QString const path = folder.filePath(QStringLiteral("Version_journal"));
    EventJournal journal;
    ASSERT_TRUE(journal.open(path));
    EXPECT_TRUE(journal.isEmpty());
    ASSERT_TRUE(journal.append(QByteArray("abc"), QByteArray()));
    ASSERT_TRUE(journal.append(QByteArray("de"), QByteArray("\x01\x02\x03\x04\x05", 5)));
    // Written at once: what a kill of the process leaves behind.
    EXPECT_EQ(fileBytes(path), QByteArray("\x03\x00\x00\x00\x00\x00\x00\x00"
                                          "abc"
                                          "\x02\x00\x00\x00\x05\x00\x00\x00"
                                          "de\x01\x02\x03\x04\x05",
                                          26));
    EXPECT_EQ(journal.count(), 2);
    // The last entry takes its header along: 26 - (8 + 2 + 5) leaves 11 bytes on disk.
    ASSERT_TRUE(journal.dropLast());
    EXPECT_EQ(fileBytes(path), QByteArray("\x03\x00\x00\x00\x00\x00\x00\x00"
                                          "abc",
                                          11));
    // The append must land where the dropped entry began: 11 + 8 + 3 = 22.
    ASSERT_TRUE(journal.append(QByteArray("xyz"), QByteArray()));
    EXPECT_EQ(fileBytes(path).size(), 22);
    ASSERT_TRUE(journal.clear());
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_TRUE(fileBytes(path).isEmpty());
    // Empty records cannot be told from the end of the journal.
    EXPECT_FALSE(journal.append(QByteArray(), QByteArray("x")));
}

TEST(EventJournal, AStartFindsTheEntriesLeftAndDropsOneCutShort)
{
    struct CaseS {
        char const* name;
        QByteArray bytes;
        QList<QByteArray> records;
        QList<QByteArray> extras;
        // File size expected after open: the end of the last whole entry, such as 8 + 1 = 9 when a
        // second entry is cut short.
        qsizetype kept;
    } const cases[] = {
        {"empty", QByteArray(), {}, {}, 0},
        {"two whole entries",
         QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00"
                    "a"
                    "\x02\x00\x00\x00\x01\x00\x00\x00"
                    "bcX",
                    20),
         {QByteArray("a"), QByteArray("bc")},
         {QByteArray(), QByteArray("X")},
         20},
        {"a header cut short",
         QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00"
                    "a"
                    "\x02\x00\x00",
                    12),
         {QByteArray("a")},
         {QByteArray()},
         9},
        {"a record cut short",
         QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00"
                    "a"
                    "\x04\x00\x00\x00\x00\x00\x00\x00"
                    "bc",
                    19),
         {QByteArray("a")},
         {QByteArray()},
         9},
        {"a zero length ends it",
         QByteArray("\x00\x00\x00\x00\x00\x00\x00\x00"
                    "\x01\x00\x00\x00\x00\x00\x00\x00"
                    "a",
                    17),
         {},
         {},
         0},
    };
    for (CaseS const& item : cases) {
        SCOPED_TRACE(item.name);
        QTemporaryDir folder;
        QString const path = folder.filePath(QStringLiteral("journal"));
        writeBytes(path, item.bytes);
        EventJournal journal;
        ASSERT_TRUE(journal.open(path));
        // Must be fatal, since the loop below indexes the expected lists by the journal's own
        // count.
        ASSERT_EQ(journal.count(), item.records.size());
        for (qsizetype i = 0; i < journal.count(); ++i) {
            EXPECT_EQ(journal.entries().at(i).record, item.records.at(i));
            EXPECT_EQ(journal.entries().at(i).extra, item.extras.at(i));
        }
        // What was cut short is gone, and the next entry follows the whole ones.
        EXPECT_EQ(fileBytes(path).size(), item.kept);
        // Reopening shows that the tail was really removed: had the zero header of the last case
        // stayed in front of this entry, the second journal would stop there and find nothing.
        ASSERT_TRUE(journal.append(QByteArray("z"), QByteArray()));
        journal.close();
        EventJournal again;
        ASSERT_TRUE(again.open(path));
        ASSERT_EQ(again.count(), item.records.size() + 1);
        EXPECT_EQ(again.entries().last().record, QByteArray("z"));
    }
}
