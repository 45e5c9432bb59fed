/*
 * Checks PagedList, which stores records in pages of a given size and keeps them in a file when it
 * has a path or when a page overflows. The tests write through a list, move its position and read
 * the records back, often once for a list in memory and once for one with a named file. Reading,
 * writing and searching start from the same current position, which stands at the end after
 * writing, so tests rewind before they read or search. Most records are eight-digit keys that take
 * 16 bytes, so the expected positions and file sizes are multiples of 16. The fixture supplies the
 * context that a list needs for temporary files.
 */
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

using Quarn::Extent;
using Quarn::PagedList;

namespace {

// Orders by the common bytes first and then puts the shorter record in front, so "ab" comes before
// "abc". memcmp compares unsigned bytes, which is also how QByteArray orders, so the sort tests
// can check a list against std::sort.
PagedList::CompareResult compareBytes(Extent const& a, Extent const& b)
{
    int const common = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (common != 0)
        return common < 0 ? PagedList::eCompareLess : PagedList::eCompareGreater;
    if (a.size() == b.size())
        return PagedList::eCompareEqual;
    return a.size() < b.size() ? PagedList::eCompareLess : PagedList::eCompareGreater;
}

bool equalBytes(Extent const& a, Extent const& b)
{
    return compareBytes(a, b) == PagedList::eCompareEqual;
}

// The zeros in front make byte order and numeric order agree: 9 becomes 00000009 and sorts before
// 00000010. Eight bytes of key and eight of record header give 16, so record n starts at position
// n * 16.
QByteArray key(unsigned n)
{
    return QByteArray::number(n).rightJustified(8, '0');
}

// Rewinds the list and leaves it at its end. The last check tells a normal end from a read error,
// which would stop the loop in the same way. It uses EXPECT because the fatal assertions of
// GoogleTest need a function that returns void.
QList<QByteArray> readAll(PagedList& list)
{
    QList<QByteArray> records;
    EXPECT_TRUE(list.setPositionStart());
    QByteArray record;
    while (list.read(record))
        records.append(record);
    EXPECT_EQ(list.lastError(), PagedList::eErrorEnd);
    return records;
}

// Leftover temporary files of this process.
QStringList temporaryFiles()
{
    // Temporary names begin with the process id, filled up to five digits: process 42 gives the
    // pattern 00042_*. This keeps files of other processes out of the result.
    QString const prefix = QStringLiteral("%1_").arg(QCoreApplication::applicationPid(), 5, 10, QLatin1Char('0'));
    return QDir(Quarn::FixedPath::tmp()).entryList({prefix + QLatin1Char('*')}, QDir::Files);
}

// Each test runs in a standalone context of its own, which hands out the
// temporary files, under a home directory of its own.
class PagedListTest : public ::testing::Test {
protected:
    PagedListTest() : moContext(Quarn::Context::eContextStandalone, 0, QStringLiteral("Paged List Test")) {}

    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a broken
    // environment or context.
    void SetUp() override
    {
        ASSERT_TRUE(moEnvironment.isValid());
        ASSERT_TRUE(static_cast<bool>(moContext));
    }

    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        // A file that cannot be opened gives a marker text and not an empty array, so a missing
        // file cannot pass for an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Members are built in this order and destroyed in reverse. The environment therefore exists
    // before the context is created and outlasts it.
    QTemporaryDir moDir;
    QuarnTest::HubEnvironment moEnvironment;
    Quarn::Context moContext;
};

} // namespace

TEST_F(PagedListTest, ASmallMemoryListNeverCreatesAFile)
{
    PagedList list;
    for (unsigned i = 0; i < 10; ++i)
        ASSERT_TRUE(list.write(key(i)));
    EXPECT_TRUE(list.path().isEmpty());
    QByteArray record;
    // After the writes the position is at the end, so a read without rewinding finds nothing and
    // reports the end of the list.
    EXPECT_FALSE(list.read(record));
    EXPECT_EQ(list.lastError(), PagedList::eErrorEnd);
    QList<QByteArray> const records = readAll(list);
    ASSERT_EQ(records.size(), 10);
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(records[static_cast<qsizetype>(i)], key(i));
    EXPECT_TRUE(list.path().isEmpty());
}

TEST_F(PagedListTest, AFullPageSpillsIntoATemporaryFile)
{
    // Declared outside the block so that the path can still be checked after the list is
    // destroyed. A temporary file goes with its list, whereas a named file stays.
    QString spilled;
    {
        // A page of 256 bytes holds 16 keys, so 100 of them, 1600 bytes in total, are far too many
        // for one page and force the list into a file.
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 256);
        for (unsigned i = 0; i < 100; ++i)
            ASSERT_TRUE(list.write(key(i)));
        spilled = list.path();
        ASSERT_FALSE(spilled.isEmpty());
        // The context's next temporary name: process id, context id, counter.
        EXPECT_EQ(spilled, QStringLiteral("%1/%2_%3_0001")
                               .arg(Quarn::FixedPath::tmp())
                               .arg(QCoreApplication::applicationPid(), 5, 10, QLatin1Char('0'))
                               .arg(Quarn::Context::id(), 3, 10, QLatin1Char('0')));
        EXPECT_TRUE(QFile::exists(spilled));
        QList<QByteArray> const records = readAll(list);
        ASSERT_EQ(records.size(), 100);
        for (unsigned i = 0; i < 100; ++i)
            EXPECT_EQ(records[static_cast<qsizetype>(i)], key(i));
    }
    EXPECT_FALSE(QFile::exists(spilled));
}

TEST_F(PagedListTest, WithoutAContextAListCannotSpill)
{
    // The fixture's context belongs to the thread of the test, and the new thread has none. A list
    // there has nowhere to get a temporary file from, so writing fails once a page is full and the
    // list becomes invalid. The join comes before the check for leftover files.
    std::thread([] {
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 256);
        bool written = true;
        for (unsigned i = 0; i < 100 && written; ++i)
            written = list.write(key(i));
        EXPECT_FALSE(written);
        EXPECT_FALSE(static_cast<bool>(list));
        EXPECT_EQ(list.lastError(), PagedList::eErrorFile);
        EXPECT_TRUE(list.path().isEmpty());
    }).join();
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(QLatin1Char(' ')).toStdString();
}

TEST_F(PagedListTest, TheRecordFormatIsLengthZeroDataAndPadding)
{
    QString const path = file("format");
    {
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list.write("abc", 3));
        EXPECT_TRUE(list.write("", 0));
        EXPECT_TRUE(list.write("12345678", 8));
        // Each record has 8 bytes in front and its data is padded to a multiple of 8. That makes
        // 16 bytes for "abc", 8 for the empty record and 16 for the last one, together 40.
        EXPECT_EQ(list.getPosition(), 40u);
    }
    // The last literal stands apart because a digit directly after "\0" would become part of an
    // octal escape. The explicit 40 is needed since the data is full of zeros.
    QByteArray const expected("\x03\0\0\0\0\0\0\0abc\0\0\0\0\0"
                              "\0\0\0\0\0\0\0\0"
                              "\x08\0\0\0\0\0\0\0"
                              "12345678",
                              40);
    EXPECT_EQ(contents(path), expected);

    PagedList reopened(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
    // A list opened on an existing file starts at the end of its records, ready to append, so
    // reading needs a rewind first.
    EXPECT_EQ(reopened.getPosition(), 40u);
    QList<QByteArray> const records = readAll(reopened);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[1], QByteArray());
}

TEST_F(PagedListTest, ARecordMustFitInOnePage)
{
    for (bool backed : {false, true}) {
        SCOPED_TRACE(backed);
        QString const path = backed ? file("fit") : QString();
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        // With 8 bytes of header, 56 bytes of data fill the page of 64 exactly. One byte more
        // cannot fit, and a record is not split over two pages.
        QByteArray const largest(56, 'x');
        EXPECT_TRUE(list.write(largest));
        EXPECT_FALSE(list.write(largest + "y"));
        EXPECT_EQ(list.lastError(), PagedList::eErrorTooLarge);
        // A record that is too large is refused, but the list remains valid and the next write
        // succeeds. The refused record leaves no trace, so two records are read back.
        EXPECT_TRUE(list);
        EXPECT_TRUE(list.write(largest));
        QList<QByteArray> const records = readAll(list);
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[1], largest);
    }
}

TEST_F(PagedListTest, AWriteInTheMiddleDiscardsTheRest)
{
    for (bool backed : {false, true}) {
        SCOPED_TRACE(backed);
        QString const path = backed ? file("middle") : QString();
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        for (unsigned i = 0; i < 10; ++i)
            ASSERT_TRUE(list.write(key(i)));
        // Position 48 is the start of record 3. Reading it moves on to 64, and the write there
        // replaces record 4 and drops 5 to 9. "new" is padded to 8 bytes, so the list now ends at
        // 80.
        ASSERT_TRUE(list.setPosition(3 * 16));
        QByteArray record;
        ASSERT_TRUE(list.read(record));
        EXPECT_EQ(record, key(3));
        EXPECT_TRUE(list.write("new", 3));
        EXPECT_EQ(list.getPosition(), 5u * 16);
        QList<QByteArray> const records = readAll(list);
        ASSERT_EQ(records.size(), 5);
        EXPECT_EQ(records[3], key(3));
        EXPECT_EQ(records[4], QByteArray("new"));
        if (backed) {
            EXPECT_TRUE(list.setPositionEnd());
            // The file has to be cut as well. Bytes left behind the new end would come back as
            // records when the file is opened again.
            EXPECT_EQ(QFile(path).size(), 80);
        }
    }
}

TEST_F(PagedListTest, PositionsMustBeRecordBoundariesWithinTheList)
{
    for (bool backed : {false, true}) {
        SCOPED_TRACE(backed);
        QString const path = backed ? file("positions") : QString();
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        for (unsigned i = 0; i < 6; ++i)
            ASSERT_TRUE(list.write(key(i)));
        // Records start at multiples of 16, so 4 lies inside the first one. The end is at 96,
        // which makes 104 too far, while 96 itself is allowed and clears the error even though
        // nothing can be read there.
        EXPECT_FALSE(list.setPosition(4));
        EXPECT_EQ(list.lastError(), PagedList::eErrorPosition);
        EXPECT_FALSE(list.setPosition(6 * 16 + 8));
        EXPECT_EQ(list.lastError(), PagedList::eErrorPosition);
        EXPECT_TRUE(list.setPosition(6 * 16));
        EXPECT_EQ(list.lastError(), PagedList::eErrorNone);
        QByteArray record;
        EXPECT_FALSE(list.read(record));
        EXPECT_TRUE(list.setPosition(2 * 16));
        EXPECT_EQ(list.getPosition(), 32u);
        EXPECT_TRUE(list.read(record));
        EXPECT_EQ(record, key(2));
        EXPECT_TRUE(list.setPositionEnd());
        EXPECT_EQ(list.getPosition(), 96u);
        // Refused positions and a read at the end set lastError() but do not invalidate the list.
        EXPECT_TRUE(list);
    }
}

TEST_F(PagedListTest, ANamedListAppendsAfterTheRecordsOfItsFile)
{
    QString const path = file("existing");
    {
        // Four keys fill a page of 64 bytes, so seven leave the second page partly used. The list
        // opened next has to carry on inside that page and must not start a new one or overwrite
        // it.
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        for (unsigned i = 0; i < 7; ++i)
            ASSERT_TRUE(list.write(key(i)));
    }
    {
        PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
        for (unsigned i = 7; i < 12; ++i)
            ASSERT_TRUE(list.write(key(i)));
    }
    PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, path);
    QList<QByteArray> const records = readAll(list);
    ASSERT_EQ(records.size(), 12);
    for (unsigned i = 0; i < 12; ++i)
        EXPECT_EQ(records[static_cast<qsizetype>(i)], key(i));
    EXPECT_EQ(list.path(), path);
}

TEST_F(PagedListTest, FlushAfterEveryWriteKeepsTheFileCurrent)
{
    QString const path = file("eager");
    // The page has room for 64 keys, so without the final argument nothing would force two small
    // records out to the file. With it the size grows by 16 after each write, while the list is
    // still open.
    PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 1024, 1024, path, true);
    ASSERT_TRUE(list.write(key(1)));
    EXPECT_EQ(QFile(path).size(), 16);
    ASSERT_TRUE(list.write(key(2)));
    EXPECT_EQ(QFile(path).size(), 32);
}

TEST_F(PagedListTest, AnUnusableFileInvalidatesTheList)
{
    // The directory does not exist, so the file cannot be created. Unlike a refused record or
    // position, this makes the list unusable: later calls fail too, and the file error is still
    // reported after them.
    PagedList list(PagedList::CompareFunction(), PagedList::EqualFunction(), 64, 64, file("no/such/dir/list"));
    EXPECT_FALSE(list);
    EXPECT_EQ(list.lastError(), PagedList::eErrorFile);
    EXPECT_FALSE(list.write(key(1)));
    EXPECT_FALSE(list.setPositionStart());
    QByteArray record;
    EXPECT_FALSE(list.read(record));
    EXPECT_EQ(list.lastError(), PagedList::eErrorFile);
}

TEST_F(PagedListTest, ClearEmptiesTheList)
{
    QString const path = file("clear");
    PagedList list(compareBytes, PagedList::EqualFunction(), 64, 64, path);
    for (unsigned i = 0; i < 9; ++i)
        ASSERT_TRUE(list.write(key(9 - i)));
    ASSERT_TRUE(list.sort());
    EXPECT_TRUE(list.isSorted());
    // Clearing resets the sorted state and the position and cuts the file to zero bytes at once.
    // The list keeps its path and can be written again.
    list.clear();
    EXPECT_FALSE(list.isSorted());
    EXPECT_EQ(list.getPosition(), 0u);
    EXPECT_EQ(QFile(path).size(), 0);
    EXPECT_TRUE(readAll(list).isEmpty());
    EXPECT_TRUE(list.write(key(1)));
    EXPECT_EQ(readAll(list).size(), 1);
}

TEST_F(PagedListTest, CopiesHoldTheSameRecords)
{
    for (bool backed : {false, true}) {
        SCOPED_TRACE(backed);
        // A page holds 8 keys here, so 20 of them take three pages. The list without a path
        // therefore has to use a temporary file, and its copies are tested in that state too.
        PagedList original(compareBytes, PagedList::EqualFunction(), 128, 128, backed ? file("original") : QString());
        for (unsigned i = 0; i < 20; ++i)
            ASSERT_TRUE(original.write(key(i)));

        PagedList plain(original);
        PagedList named(original, file(backed ? "named1" : "named2"));
        PagedList assigned;
        assigned = original;
        // Written after the copies were made, so a copy that shared storage with the original
        // would show 21 records. The copies must stay at 20 and have their position at 320, the
        // end of the list when it was copied.
        EXPECT_TRUE(original.write(key(99)));

        for (PagedList* copy : {&plain, &named, &assigned}) {
            EXPECT_TRUE(*copy);
            EXPECT_EQ(copy->getPosition(), 20u * 16);
            QList<QByteArray> const records = readAll(*copy);
            ASSERT_EQ(records.size(), 20);
            EXPECT_EQ(records.last(), key(19));
        }
        EXPECT_EQ(named.path(), file(backed ? "named1" : "named2"));
        EXPECT_EQ(QFile(named.path()).size(), 20 * 16);
        EXPECT_EQ(readAll(original).size(), 21);
    }
}

TEST_F(PagedListTest, SortingAnEmptyListLeavesItEmptyAndSorted)
{
    PagedList list(compareBytes, PagedList::EqualFunction());
    EXPECT_TRUE(list.sort());
    EXPECT_TRUE(list.isSorted());
    EXPECT_TRUE(readAll(list).isEmpty());

    // Without a compare function sort() fails even though there is nothing to sort, so the missing
    // function is reported whatever the contents.
    PagedList noCompare;
    EXPECT_FALSE(noCompare.sort());
    EXPECT_EQ(noCompare.lastError(), PagedList::eErrorNoCompare);
}

TEST_F(PagedListTest, AMemoryListSortsInPlace)
{
    // One page of 4096 bytes has room for all 100 records, which need 1600, so the list can be
    // sorted without a file.
    PagedList list(compareBytes, PagedList::EqualFunction(), 4096, 4096);
    std::mt19937 random(7);
    QList<QByteArray> expected;
    // The fixed seed makes the keys repeatable. Equal keys may occur, and they do no harm to the
    // comparison because equal records are identical byte for byte.
    for (unsigned i = 0; i < 100; ++i) {
        QByteArray const record = key(random() % 1000);
        expected.append(record);
        ASSERT_TRUE(list.write(record));
    }
    ASSERT_TRUE(list.sort());
    EXPECT_TRUE(list.path().isEmpty());
    EXPECT_EQ(list.getPosition(), 0u);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(readAll(list), expected);
    EXPECT_TRUE(list.isSorted());
    // Reading left the position at the end, so this appends a small key behind larger ones. A
    // write takes back the sorted state.
    EXPECT_TRUE(list.write(key(1)));
    EXPECT_FALSE(list.isSorted());
}

// Lists of 16-byte records with a 1024-byte sort size: 64 records a run.
TEST_F(PagedListTest, FileListsSortAcrossAnyNumberOfRuns)
{
    // The counts lie around the limits of a run: 64 records are one run, 65 start a second, 512
    // fill eight exactly, 600 are nine full runs and 24 more records, and 4160 make 65 runs.
    struct Case {
        char const* name;
        unsigned muiRecords;
        bool mbNamed;
    } const cases[] = {
        {"one piece", 64, true},     {"two runs", 65, true},       {"eight runs", 512, true},
        {"nine runs", 600, true},    {"65 runs", 64 * 65, true},  {"temporary nine", 600, false},
        {"temporary 65", 64 * 65, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QString const path = c.mbNamed ? file(c.name) : QString();
        std::mt19937 random(c.muiRecords);
        QList<QByteArray> expected;
        {
            PagedList list(compareBytes, PagedList::EqualFunction(), 256, 1024, path);
            for (unsigned i = 0; i < c.muiRecords; ++i) {
                QByteArray const record = key(random() % 100000);
                expected.append(record);
                ASSERT_TRUE(list.write(record));
            }
            ASSERT_TRUE(list.sort());
            EXPECT_TRUE(list.isSorted());
            EXPECT_EQ(list.getPosition(), 0u);
            if (c.mbNamed) {
                EXPECT_EQ(list.path(), path);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(readAll(list), expected);
        }
        // The list is gone by now, so neither the working files of the sort nor the file of an
        // unnamed list may be left.
        EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(QLatin1Char(' ')).toStdString();
        if (c.mbNamed) {
            // Opening the named file again shows that the sorted order was written to it and did
            // not exist only in the list that sorted it.
            PagedList reopened(compareBytes, PagedList::EqualFunction(), 256, 1024, path);
            EXPECT_EQ(readAll(reopened), expected);
        }
    }
}

TEST_F(PagedListTest, RecordsOfManySizesSortAcrossRuns)
{
    QString const path = file("sizes");
    std::mt19937 random(11);
    QList<QByteArray> expected;
    {
        // Data of 0 to 59 bytes gives records of 8 to 72 bytes, so pages and runs do not end at
        // regular places. The sort size of 2000 is not a multiple of the page size either.
        PagedList list(compareBytes, PagedList::EqualFunction(), 512, 2000, path);
        for (unsigned i = 0; i < 3000; ++i) {
            QByteArray record(static_cast<qsizetype>(random() % 60), 0);
            for (char& byte : record)
                byte = static_cast<char>('a' + random() % 26);
            expected.append(record);
            ASSERT_TRUE(list.write(record));
        }
        ASSERT_TRUE(list.sort());
    }
    std::sort(expected.begin(), expected.end());
    PagedList reopened(compareBytes, PagedList::EqualFunction(), 512, 2000, path);
    EXPECT_EQ(readAll(reopened), expected);
}

TEST_F(PagedListTest, FindOnASortedListFindsEveryKeyAndReportsMisses)
{
    QString const path = file("find");
    PagedList list(compareBytes, PagedList::EqualFunction(), 256, 1024, path);
    // 37 and 700 have no common factor, so the 700 writes produce each even key from 0 to 1398
    // once, in mixed order: i = 1 gives 74 and i = 19 gives 6. After sorting, key 2 * i is record
    // i.
    for (unsigned i = 0; i < 700; ++i)
        ASSERT_TRUE(list.write(key((i * 37) % 700 * 2)));
    ASSERT_TRUE(list.sort());
    for (unsigned i = 0; i < 700; ++i) {
        // Starts at 1, which is no record position, so a find() that reports success without
        // setting the result is noticed.
        std::uint64_t position = 1;
        ASSERT_TRUE(list.setPositionStart());
        ASSERT_TRUE(list.find(position, key(i * 2))) << i;
        EXPECT_EQ(position, std::uint64_t(i) * 16);
        EXPECT_EQ(list.getPosition(), 0u);
        EXPECT_EQ(list.lastError(), PagedList::eErrorNone);
        if (i % 5 == 0) {
            // The odd keys are missing from the list. A failed search leaves the caller's variable
            // as it was, and like a successful one it does not move the position of the list.
            std::uint64_t missed = 12345;
            EXPECT_FALSE(list.find(missed, key(i * 2 + 1)));
            EXPECT_EQ(missed, 12345u);
            EXPECT_EQ(list.getPosition(), 0u);
        }
    }
    // The search starts at the current position.
    ASSERT_TRUE(list.setPosition(100 * 16));
    std::uint64_t position = 0;
    // Position 1600 is the start of key 200. Key 20 lies before it at 160 and is not found, while
    // key 200 is, so the record at the position itself belongs to the search.
    EXPECT_FALSE(list.find(position, key(20)));
    EXPECT_TRUE(list.find(position, key(200)));
    EXPECT_EQ(list.getPosition(), 100u * 16);
}

TEST_F(PagedListTest, FindOnAnUnsortedListAndWithTheEqualFunction)
{
    // Neither list is sorted, and each has just one of the two functions. Either one has to be
    // enough to search through the records in the order they were written.
    PagedList byCompare(compareBytes, PagedList::EqualFunction(), 256, 256);
    PagedList byEqual(PagedList::CompareFunction(), equalBytes, 256, 256);
    for (PagedList* list : {&byCompare, &byEqual}) {
        for (unsigned i : {5u, 3u, 9u, 1u, 7u})
            ASSERT_TRUE(list->write(key(i)));
        std::uint64_t position = 0;
        // Straight after writing the position is at the end.
        EXPECT_FALSE(list->find(position, key(9)));
        ASSERT_TRUE(list->setPositionStart());
        // Key 7 was written fifth and starts at 64, key 9 third at 32. The second search succeeds
        // although its record lies before the first result, because find() leaves the position at
        // the start.
        EXPECT_TRUE(list->find(position, key(7)));
        EXPECT_EQ(position, 64u);
        EXPECT_TRUE(list->find(position, key(9)));
        EXPECT_EQ(position, 32u);
        EXPECT_FALSE(list->find(position, key(4)));
    }
    // With neither function given there is no way to compare records, and find() reports that as
    // an error of its own, different from a key that is not there.
    PagedList none;
    std::uint64_t position = 0;
    EXPECT_FALSE(none.find(position, key(1)));
    EXPECT_EQ(none.lastError(), PagedList::eErrorNoFind);
}
