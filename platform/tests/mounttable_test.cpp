/*
 * Parses a fixed mountinfo text and checks the fields, the lookup of the mount that holds a path,
 * and the listing of mount points at and below a path. The text stacks a capture mount over a
 * btrfs subvolume at /srv/data, which is what the lookup and the listing must tell apart. One last
 * test loads the table of the running process, where only the root mount can be relied on.
 */
#include "platform/mounttable.h"

#include <gtest/gtest.h>

using Quarn::Platform::MountTable;

namespace {

// Nine lines give seven mounts: the garbage line has no fields to read, and x:y is not a pair of
// device numbers. The doubled backslash puts a literal \040 into the text, the kernel's octal form
// of a blank.
QByteArray const MOUNTINFO =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "46 27 0:40 / /srv rw,relatime - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n"
    "47 46 0:41 /@data /srv/data rw,relatime shared:5 - btrfs /dev/loop0 rw,subvolid=256,subvol=/@data\n"
    "48 47 0:50 / /srv/data rw,nosuid,nodev - fuse.capturefilter capturefilter rw,user_id=0\n"
    "49 27 253:1 /exports /mnt/with\\040blank rw - xfs /dev/mapper/vg-lv rw\n"
    "50 49 0:51 / /mnt/with\\040blank/inner rw - tmpfs tmpfs rw\n"
    "garbage line\n"
    "51 27 x:y / /bad rw - tmpfs tmpfs rw\n";

TEST(MountTableTest, ParsesFieldsAndEscapes)
{
    MountTable table;
    table.parse(MOUNTINFO);
    ASSERT_EQ(table.mounts().size(), 7);
    // This line carries the optional field shared:5 before the lone dash, so type, source and
    // options have to be found from the dash and not by a fixed position.
    MountTable::MountS const& data = table.mounts().at(3);
    EXPECT_EQ(data.muiId, 47u);
    EXPECT_EQ(data.muiParentId, 46u);
    EXPECT_EQ(data.muiMajor, 0u);
    EXPECT_EQ(data.muiMinor, 41u);
    EXPECT_EQ(data.msRoot, QStringLiteral("/@data"));
    EXPECT_EQ(data.msMountPoint, QStringLiteral("/srv/data"));
    EXPECT_EQ(data.msType, QStringLiteral("btrfs"));
    EXPECT_EQ(data.msSource, QStringLiteral("/dev/loop0"));
    EXPECT_EQ(data.msSuperOptions, QStringLiteral("rw,subvolid=256,subvol=/@data"));
    EXPECT_EQ(table.mounts().at(5).msMountPoint, QStringLiteral("/mnt/with blank"));
    // Octal 134 is the backslash and 011 the tab; \9 is no octal escape and stays as written.
    EXPECT_EQ(MountTable::unescape("a\\134b\\011c\\9"), QStringLiteral("a\\b\tc\\9"));
}

TEST(MountTableTest, HolderLooksThroughCaptureMounts)
{
    MountTable table;
    table.parse(MOUNTINFO);
    // Mounts 47 and 48 share /srv/data. With skipFuse the lookup passes over 48 and takes 47,
    // whose root /@data is put in front: /srv/data/a/b becomes /@data/a/b. Without it 48 holds the
    // path, its root is /, and /srv/data/a becomes /a. /srvx must not match /srv, since a match
    // ends at a whole path component.
    struct {
        char const* path;
        bool skipFuse;
        char const* mountPoint;
        char const* inside;
    } const cases[] = {
        {"/srv/data/a/b", true, "/srv/data", "/@data/a/b"},
        {"/srv/data", true, "/srv/data", "/@data"},
        {"/srv/data/a", false, "/srv/data", "/a"},
        {"/srv/other", true, "/srv", "/other"},
        {"/srvx", true, "/", "/srvx"},
        {"/mnt/with blank/x", true, "/mnt/with blank", "/exports/x"},
        {"/", true, "/", "/"},
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.path);
        MountTable::MountS const* const holder = table.holderOf(QString::fromLatin1(one.path), one.skipFuse);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->msMountPoint, QString::fromLatin1(one.mountPoint));
        EXPECT_EQ(MountTable::pathInFileSystem(*holder, QString::fromLatin1(one.path)), QString::fromLatin1(one.inside));
    }
    MountTable empty;
    EXPECT_EQ(empty.holderOf(QStringLiteral("/srv"), true), nullptr);
}

TEST(MountTableTest, MountPointsBelowDeepestFirst)
{
    MountTable table;
    table.parse(MOUNTINFO);
    // The asked path itself counts, and each stacked mount gives its own entry, so /srv/data comes
    // twice. /mnt is no mount point and is left out of its own list.
    EXPECT_EQ(table.mountPointsBelow(QStringLiteral("/srv")),
              (QStringList{QStringLiteral("/srv/data"), QStringLiteral("/srv/data"), QStringLiteral("/srv")}));
    EXPECT_EQ(table.mountPointsBelow(QStringLiteral("/mnt")),
              (QStringList{QStringLiteral("/mnt/with blank/inner"), QStringLiteral("/mnt/with blank")}));
    EXPECT_TRUE(table.mountPointsBelow(QStringLiteral("/nothing")).isEmpty());
}

TEST(MountTableTest, LoadsThisProcessesMounts)
{
    MountTable table;
    unsigned error = 0;
    ASSERT_TRUE(table.load(error));
    ASSERT_NE(table.holderOf(QStringLiteral("/"), false), nullptr);
    EXPECT_EQ(table.holderOf(QStringLiteral("/"), false)->msMountPoint, QStringLiteral("/"));
}

} // namespace
