// Directory listings: order, attributes of links, holes and directories,
// names that are not UTF-8, special files, and listings that fail.

#include "replication/resync/dirscanwindows.h"
#include "replication/resync/tests/resynctest.h"

#include "platform/filenames.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opening for writing creates the file, and the destructor closes it empty. A failed assertion
// here returns from this helper alone, so the calling test records the failure and carries on.
void touch(QString const& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// Drains the scan from its current position, so a test that compares two listings builds a scan
// for each.
QStringList names(Dirscan& scan)
{
    QStringList out;
    while (scan.next())
        out.append(scan.name());
    return out;
}

// The id 7 has no effect on the listing; the layout test reads it back through id().
DirscanWindows full(QString const& directory)
{
    return DirscanWindows(&Dirscan::nameOrder, 7, directory);
}

} // namespace

TEST(DirscanTest, DotsOnlyIsValidAndEmpty)
{
    QTemporaryDir dir;
    DirscanWindows scan(&Dirscan::nameOrder, 1, dir.path());
    EXPECT_TRUE(scan.valid());
    EXPECT_FALSE(scan.next());
    EXPECT_EQ(scan.count(), 0u);
}

TEST(DirscanTest, ListingsThatFailAreNotValid)
{
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("real")));
    touch(dir.filePath(QStringLiteral("real/inside")));
    // The target is relative to the link's own folder, so it does resolve to "real". Because
    // "real" holds a file, a scan that followed the link would have an entry to return and next()
    // would give it away.
    ASSERT_EQ(::symlink("real", QFile::encodeName(dir.filePath(QStringLiteral("link"))).constData()), 0);
    // A missing directory, a file and a link to a directory are no listing
    // at all, never an empty one.
    for (char const* name : {"missing", "file", "link"}) {
        DirscanWindows scan(&Dirscan::nameOrder, 1, dir.filePath(QString::fromLatin1(name)));
        EXPECT_FALSE(scan.valid()) << name;
        EXPECT_NE(scan.error(), 0u) << name;
        EXPECT_FALSE(scan.next()) << name;
    }
    DirscanWindows empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.next());
}

TEST(DirscanTest, NamesSortByTheirCodeUnitsWithPrefixesFirst)
{
    QTemporaryDir dir;
    for (char const* name : {"b", "A", "a1", "a", "B", "ab", "\xc3\xa9"})
        touch(dir.filePath(QString::fromUtf8(name)));
    DirscanWindows withSeparator(&Dirscan::nameOrder, 1, dir.path() + QLatin1Char('/'));
    // Plain code unit order: 0x41, 0x42, 0x61, 0x62, 0xE9. Capitals therefore precede small
    // letters, "a" precedes its extensions, and "a1" precedes "ab" because 0x31 is below 0x62. A
    // locale-aware or case-blind order would fail here.
    QStringList const expected{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("a1"),
                               QStringLiteral("ab"), QStringLiteral("b"), QString::fromUtf8("\xc3\xa9")};
    EXPECT_EQ(names(withSeparator), expected);
    DirscanWindows without(&Dirscan::nameOrder, 1, dir.path());
    EXPECT_EQ(names(without), expected);
    EXPECT_EQ(without.count(), 7u);
}

TEST(DirscanTest, EntriesKeepTheirLayoutAndOwnStatus)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("sub"));
    touch(dir.filePath(QStringLiteral("plain")));
    ASSERT_EQ(::symlink("sub", QFile::encodeName(dir.filePath(QStringLiteral("tosub"))).constData()), 0);
    // The target does not exist, so this entry can be described only from the link itself.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(dir.filePath(QStringLiteral("dangling"))).constData()), 0);
    {
        // One byte at the end of a megabyte: the rest is a hole.
        int const handle =
            ::open(QFile::encodeName(dir.filePath(QStringLiteral("holes"))).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(::pwrite(handle, "x", 1, 1 << 20), 1);
        ::close(handle);
    }
    DirscanWindows scan = full(dir.path());
    struct Expected {
        char const* name;
        unsigned attributes;
        unsigned tag;
        bool directory;
    };
    // Rows must stay in name order, since the loop advances the scan once per row. "tosub" leads
    // to a directory but is still expected as a link, with directory false.
    Expected const table[] = {
        {"dangling", 0x400, 0xA000000C, false}, {"holes", 0x200, 0, false}, {"plain", 0, 0, false},
        {"sub", 0x10, 0, true},                 {"tosub", 0x400, 0xA000000C, false},
    };
    for (Expected const& e : table) {
        // Stops the test when the listing is short, because the checks below need a current entry.
        ASSERT_TRUE(scan.next()) << e.name;
        EXPECT_EQ(scan.name(), QString::fromLatin1(e.name));
        EXPECT_EQ(scan.attributes(), e.attributes) << e.name;
        EXPECT_EQ(scan.reparseTag(), e.tag) << e.name;
        EXPECT_EQ(scan.isDirectory(), e.directory) << e.name;
        // 20 bytes, then the name in UTF-16 and its terminating zero.
        QString const name = QString::fromLatin1(e.name);
        // For "sub" this is 20 + 6 + 2 = 28 bytes; for "dangling", 20 + 16 + 2 = 38.
        EXPECT_EQ(scan.current().size(), 20u + 2u * static_cast<unsigned>(name.size()) + 2u) << e.name;
        // The entry is a pointer into the current record, not a separate copy.
        EXPECT_EQ(static_cast<char const*>(scan.entry()), scan.current().data() + 8);
        // Bytes 4 to 15 must be zero: the four before the entry and the entry's first eight. The
        // explicit length keeps the comparison from ending at the first zero.
        EXPECT_EQ(QByteArray(scan.current().data() + 4, 12), QByteArray(12, '\0')) << e.name;
    }
    EXPECT_FALSE(scan.next());
    EXPECT_EQ(scan.id(), 7u);
}

TEST(DirscanTest, NamesThatAreNotUtf8AreListedAndSpecialFilesLeftOutAndNamed)
{
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("good")));
    // Built as bytes because 0xFF can never occur in valid UTF-8.
    QByteArray const bad = QFile::encodeName(dir.path()) + "/bad\xff";
    int const handle = ::open(bad.constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(handle, 0);
    ::close(handle);
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    // All three scans are built before the unlink below but read after it, so a listing must hold
    // its names from construction on.
    DirscanWindows scan = full(dir.path());
    // One named as its bytes, whatever they are.
    DirscanWindows named(3, dir.path(), Quarn::Platform::fileNameFromBytes(QByteArray("bad\xff")));
    DirscanWindows fifo(3, dir.path(), QStringLiteral("pipe"));
    // The temporary folder cannot remove a name it cannot spell.
    ::unlink(bad.constData());
    EXPECT_TRUE(scan.valid());
    // The stray byte appears as a lone low surrogate, 0xDC00 + 0xFF = 0xDCFF, which keeps its
    // value recoverable.
    QString const escaped = QStringLiteral("bad") + QChar(0xDCFF);
    EXPECT_EQ(names(scan), (QStringList{escaped, QStringLiteral("good")}));
    // The two skipped lists run in parallel: the name and the kind of one file share an index.
    EXPECT_EQ(scan.skippedNames(), QStringList{QStringLiteral("pipe")});
    EXPECT_EQ(scan.skippedKinds(), QStringList{QStringLiteral("FIFO")});
    EXPECT_TRUE(named.valid());
    EXPECT_EQ(named.name(), escaped);
    // Asking for a special file by name fails outright, whereas a full listing stays valid and
    // reports it as skipped.
    EXPECT_FALSE(fifo.valid());
}

TEST(DirscanTest, NamedEntryIsPositionedAtOnce)
{
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("Report")));
    DirscanWindows found(3, dir.path(), QStringLiteral("Report"));
    EXPECT_TRUE(found.valid());
    // The name is readable without a first next(), which here would already move past the single
    // entry.
    EXPECT_EQ(found.name(), QStringLiteral("Report"));
    EXPECT_FALSE(found.isDirectory());
    EXPECT_FALSE(found.next());
    // Names are case-sensitive, and a name never walks elsewhere.
    for (char const* name : {"report", "missing", "../x", ".."}) {
        // The parent folder does exist, so ".." has to be refused as a name rather than for being
        // absent.
        DirscanWindows scan(3, dir.path(), QString::fromLatin1(name));
        EXPECT_FALSE(scan.valid()) << name;
    }
}
