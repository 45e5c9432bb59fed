/*
 * Checks VolumeTable by writing list text to a file in a temporary directory, loading it and
 * comparing the result code, the error text and the volumes read back. volumeItem and table build
 * the text, and the fixture's loadText writes and loads it. Google Test makes a new fixture for
 * each test, so no table carries over between tests, while the loop over bad tables loads one
 * table again and again. The last test calls the static path functions directly and needs no file.
 */
#include "platform/volumetable.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::Platform::VolumeTable;

namespace {

// One volume item with the given fields; a field passed as null is left out.
QByteArray volumeItem(char const* letter, char const* mountPoint, char const* backing, char const* snapshot)
{
    // The line breaks and indents matter: the "field twice" case below finds the end of an item by
    // searching for "</item>", a newline, a space and "</item>", which occurs once in this layout,
    // after the last field.
    QByteArray item = " <item name=\"Volume\" argtype=\"list\">\n";
    // Names and values go in without XML escaping, so a test value must not hold characters such
    // as < or &.
    auto const field = [&item](char const* name, char const* value) {
        if (value != nullptr)
            item += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" + value +
                    "</value></item>\n";
    };
    field("Letter", letter);
    field("MountPoint", mountPoint);
    field("BackingDirectory", backing);
    field("Snapshot", snapshot);
    return item + " </item>\n";
}

// With no items this gives a well-formed list with nothing in it, which is what the empty-list
// test loads.
QByteArray table(QByteArray const& items)
{
    return "<quarnxmllist>\n" + items + "</quarnxmllist>\n";
}

class VolumeTableTest : public ::testing::Test {
protected:
    VolumeTable::ResultE loadText(QByteArray const& text)
    {
        QFile file(msPath);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns a result.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing writes out what QFile still buffers, so load, which opens the path by itself,
        // sees the full text.
        file.close();
        return moTable.load(msPath);
    }

    QTemporaryDir moDirectory;
    // Initialised from moDirectory, so it must stay declared after it: members are initialised in
    // the order of their declaration.
    QString msPath = moDirectory.filePath(QStringLiteral("volumes.cfg"));
    VolumeTable moTable;
};

} // namespace

TEST_F(VolumeTableTest, GoodTableListsItsVolumesInOrder)
{
    // The input is untidy on purpose. Letter "d" must come back as "D", "/srv/data/" must lose its
    // last slash, and "//home//x" must become "/home/x".
    ASSERT_EQ(loadText(table(volumeItem("d", "/srv/data/", "/srv/data", "btrfs") +
                             volumeItem("E", "//home//x", "/backing/home-x", "lvm") +
                             volumeItem("F", "/opt/demo", "/opt/demo", "none"))),
              VolumeTable::eVolumeTableOk)
        << moTable.errorText().toStdString();
    EXPECT_TRUE(moTable.isValid());
    // ASSERT stops the test here on a wrong count, since at(0) to at(2) below would otherwise read
    // past the end of the list.
    ASSERT_EQ(moTable.volumes().size(), 3);
    VolumeTable::VolumeS const& first = moTable.volumes().at(0);
    EXPECT_EQ(first.msLetter, QStringLiteral("D"));
    EXPECT_EQ(first.msMountPoint, QStringLiteral("/srv/data"));
    EXPECT_EQ(first.msBackingDirectory, QStringLiteral("/srv/data"));
    EXPECT_EQ(first.meSnapshot, VolumeTable::eSnapshotBtrfs);
    EXPECT_EQ(moTable.volumes().at(1).msMountPoint, QStringLiteral("/home/x"));
    EXPECT_EQ(moTable.volumes().at(1).msBackingDirectory, QStringLiteral("/backing/home-x"));
    EXPECT_EQ(moTable.volumes().at(1).meSnapshot, VolumeTable::eSnapshotLvm);
    EXPECT_EQ(moTable.volumes().at(2).meSnapshot, VolumeTable::eSnapshotNone);

    // Lookups normalise their argument as well: "e" finds volume E, and "/opt/demo/" below finds
    // the mount point stored without its slash.
    ASSERT_NE(moTable.volumeByLetter(QStringLiteral("e")), nullptr);
    EXPECT_EQ(moTable.volumeByLetter(QStringLiteral("e"))->msMountPoint, QStringLiteral("/home/x"));
    EXPECT_EQ(moTable.volumeByLetter(QStringLiteral("G")), nullptr);
    ASSERT_NE(moTable.volumeByMountPoint(QStringLiteral("/opt/demo/")), nullptr);
    EXPECT_EQ(moTable.volumeByMountPoint(QStringLiteral("/opt/demo/"))->msLetter, QStringLiteral("F"));

    // A path belongs to a volume by whole components and exact case: "/srv/database/x" only begins
    // with the same characters as "/srv/data", and "/Srv" is another directory. A relative path or
    // one with ".." belongs to no volume, even where its text begins with a mount point.
    struct {
        char const* path;
        char const* letter;  // null: no volume
    } const cases[] = {
        {"/srv/data", "D"},          {"/srv/data/a/b.txt", "D"}, {"/srv/database/x", nullptr},
        {"/srv", nullptr},           {"/home/x/y", "E"},         {"/Srv/data/a", nullptr},
        {"relative/srv/data", nullptr}, {"/srv/data/../etc", nullptr},
    };
    for (auto const& c : cases) {
        VolumeTable::VolumeS const* volume = moTable.volumeForPath(QString::fromUtf8(c.path));
        // QString::fromUtf8 gives a null string for a null pointer, so "no volume" compares equal
        // on both sides.
        QString const letter = volume == nullptr ? QString() : volume->msLetter;
        EXPECT_EQ(letter, QString::fromUtf8(c.letter)) << c.path;
    }
}

TEST_F(VolumeTableTest, MissingFileIsAnEmptyTable)
{
    // A missing file has its own result code, yet the table counts as valid, unlike after a
    // refused file.
    EXPECT_EQ(moTable.load(moDirectory.filePath(QStringLiteral("absent.cfg"))), VolumeTable::eVolumeTableMissing);
    EXPECT_TRUE(moTable.isValid());
    EXPECT_TRUE(moTable.volumes().isEmpty());
    EXPECT_EQ(moTable.volumeForPath(QStringLiteral("/srv")), nullptr);
}

TEST_F(VolumeTableTest, EmptyListHasNoVolumes)
{
    EXPECT_EQ(loadText(table("")), VolumeTable::eVolumeTableOk);
    EXPECT_TRUE(moTable.volumes().isEmpty());
}

TEST_F(VolumeTableTest, BadTablesAreRefusedWhole)
{
    // Placed first in several cases, so the item after it is "volume 2" in the error text, and its
    // own presence shows that one bad item also costs the good ones.
    QByteArray const good = volumeItem("C", "/srv/c", "/srv/c", "none");
    // Duplicates are found after normalising: "c" clashes with "C", and "/srv/c/" with "/srv/c".
    // Backend names, in contrast, are matched exactly, so "Btrfs" is refused. Field names are
    // exact too, which makes "Mountpoint" an unknown field.
    struct {
        char const* name;
        QByteArray text;
        VolumeTable::ResultE result;
        char const* error;  // a piece of the error text
    } const cases[] = {
        {"no letter", table(good + volumeItem(nullptr, "/a", "/a", "none")), VolumeTable::eVolumeTableInvalid,
         "volume 2: no \"Letter\""},
        {"no mount point", table(volumeItem("D", nullptr, "/a", "none")), VolumeTable::eVolumeTableInvalid,
         "no \"MountPoint\""},
        {"no backing directory", table(volumeItem("D", "/a", nullptr, "none")), VolumeTable::eVolumeTableInvalid,
         "no \"BackingDirectory\""},
        {"no snapshot backend", table(volumeItem("D", "/a", "/a", nullptr)), VolumeTable::eVolumeTableInvalid,
         "no \"Snapshot\""},
        {"duplicate letter", table(good + volumeItem("c", "/srv/d", "/srv/d", "none")), VolumeTable::eVolumeTableInvalid,
         "share the letter C"},
        {"duplicate mount point", table(good + volumeItem("D", "/srv/c/", "/other", "none")),
         VolumeTable::eVolumeTableInvalid, "share the mount point /srv/c"},
        {"duplicate backing directory", table(good + volumeItem("D", "/srv/d", "/srv/c", "none")),
         VolumeTable::eVolumeTableInvalid, "share the backing directory"},
        {"nested mount points", table(good + volumeItem("D", "/srv/c/inner", "/srv/inner", "none")),
         VolumeTable::eVolumeTableInvalid, "one mount point inside the other"},
        {"bad backend", table(volumeItem("D", "/a", "/a", "zfs")), VolumeTable::eVolumeTableInvalid,
         "snapshot backend \"zfs\""},
        {"backend in capitals", table(volumeItem("D", "/a", "/a", "Btrfs")), VolumeTable::eVolumeTableInvalid,
         "snapshot backend"},
        {"two letters", table(volumeItem("DE", "/a", "/a", "none")), VolumeTable::eVolumeTableInvalid, "not one letter"},
        {"digit as letter", table(volumeItem("1", "/a", "/a", "none")), VolumeTable::eVolumeTableInvalid,
         "not one letter"},
        {"relative mount point", table(volumeItem("D", "data", "/a", "none")), VolumeTable::eVolumeTableInvalid,
         "mount point \"data\""},
        {"dot-dot in backing", table(volumeItem("D", "/a", "/a/../b", "none")), VolumeTable::eVolumeTableInvalid,
         "backing directory"},
        {"unknown field",
         table(" <item name=\"Volume\" argtype=\"list\">\n"
               "  <item name=\"Mountpoint\" argtype=\"single\"><value type=\"string\">/a</value></item>\n"
               " </item>\n"),
         VolumeTable::eVolumeTableInvalid, "unknown field \"Mountpoint\""},
        {"field twice", table(volumeItem("D", "/a", "/a", "none").replace("</item>\n </item>",
                                                                          "</item>\n  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">E</value></item>\n </item>")),
         VolumeTable::eVolumeTableInvalid, "given twice"},
        {"number field",
         table(" <item name=\"Volume\" argtype=\"list\">\n"
               "  <item name=\"Letter\" argtype=\"single\"><value type=\"uint32\">4</value></item>\n"
               " </item>\n"),
         VolumeTable::eVolumeTableInvalid, "not a string"},
        {"other item", table(" <item name=\"Disk\" argtype=\"single\"><value type=\"string\">x</value></item>\n"),
         VolumeTable::eVolumeTableInvalid, "not a \"Volume\" list"},
        {"not a typed list", "<quarnxmllist><item", VolumeTable::eVolumeTableUnreadable, "not a typed list"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(loadText(c.text), c.result) << c.name;
        EXPECT_FALSE(moTable.isValid()) << c.name;
        EXPECT_TRUE(moTable.volumes().isEmpty()) << c.name;
        // Only a piece of the message is compared, so its wording around that piece may change
        // without breaking the case.
        EXPECT_TRUE(moTable.errorText().contains(QString::fromUtf8(c.error))) << c.name << ": "
                                                                              << moTable.errorText().toStdString();
    }
}

TEST_F(VolumeTableTest, OversizedFileIsNotRead)
{
    // A file one byte over the limit gets the same code as text that is no typed list, not the one
    // for a bad volume.
    EXPECT_EQ(loadText(QByteArray(VolumeTable::MAXIMUM_FILE_BYTES + 1, ' ')), VolumeTable::eVolumeTableUnreadable);
    EXPECT_TRUE(moTable.volumes().isEmpty());
}

TEST(VolumeTablePaths, NormalFormAndContainment)
{
    // Reused as the output of each call, so every successful call must replace the earlier value.
    QString normal;
    EXPECT_TRUE(VolumeTable::normalPath(QStringLiteral("/"), normal));
    EXPECT_EQ(normal, QStringLiteral("/"));
    EXPECT_TRUE(VolumeTable::normalPath(QStringLiteral("//a///b/"), normal));
    EXPECT_EQ(normal, QStringLiteral("/a/b"));
    // Only a whole component "." or ".." is refused. A name that begins with a dot is ordinary,
    // and a backslash is a plain character, not a separator.
    EXPECT_TRUE(VolumeTable::normalPath(QStringLiteral("/a/.hidden/b\\c"), normal));
    EXPECT_EQ(normal, QStringLiteral("/a/.hidden/b\\c"));
    EXPECT_FALSE(VolumeTable::normalPath(QStringLiteral(""), normal));
    EXPECT_FALSE(VolumeTable::normalPath(QStringLiteral("a/b"), normal));
    EXPECT_FALSE(VolumeTable::normalPath(QStringLiteral("/a/./b"), normal));

    EXPECT_TRUE(VolumeTable::pathIsInside(QStringLiteral("/a/b"), QStringLiteral("/a")));
    // A path counts as inside itself. The root needs care as a container, because it already ends
    // in the separator that other containers lack.
    EXPECT_TRUE(VolumeTable::pathIsInside(QStringLiteral("/a"), QStringLiteral("/a")));
    EXPECT_TRUE(VolumeTable::pathIsInside(QStringLiteral("/a"), QStringLiteral("/")));
    // "/ab" begins with the text "/a", but the component differs, so a plain prefix comparison
    // would be wrong here.
    EXPECT_FALSE(VolumeTable::pathIsInside(QStringLiteral("/ab"), QStringLiteral("/a")));
    EXPECT_FALSE(VolumeTable::pathIsInside(QStringLiteral("/a"), QStringLiteral("/a/b")));
}
