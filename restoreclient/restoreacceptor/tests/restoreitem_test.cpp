// Restore items, their batch entries, differentiated target names and the
// one path form the acceptor writes to.

#include "restoreclient/restoreacceptor/restoreitem.h"

#include <gtest/gtest.h>

#include <QStringList>

using Quarn::XmlList;

namespace {

// Typed reads of a list's first item of a name (a default when absent).
inline QString textOf(Quarn::XmlList const& list, QString const& name)
{
    // The result of get is not looked at, so the value declared here is what a missing name
    // yields; a null QString compares equal to an empty one.
    QString value;
    list.get(value, name);
    return value;
}
inline unsigned u32Of(Quarn::XmlList const& list, QString const& name)
{
    unsigned value = 0;
    list.get(value, name);
    return value;
}
inline unsigned long long u64Of(Quarn::XmlList const& list, QString const& name)
{
    unsigned long long value = 0;
    list.get(value, name);
    return value;
}

// Builds the settings entry of one restore item. The ids, sequence and filter are fixed, so a test
// varies type, path and differentiator alone and can expect 42 or snap-3 in the batch entry.
XmlList item(unsigned type, QString const& path, QString const& diff = QString())
{
    XmlList entry;
    entry.set(QStringLiteral("rrItemType"), type, XmlList::eSetModify);
    entry.set(QStringLiteral("rrItemId"), QStringLiteral("obj-7"), XmlList::eSetModify);
    entry.set(QStringLiteral("rrItemSnapshotId"), QStringLiteral("snap-3"), XmlList::eSetModify);
    entry.set(QStringLiteral("rrSequence"), 42ull, XmlList::eSetModify);
    entry.set(QStringLiteral("rrFilter"), 5u, XmlList::eSetModify);
    entry.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
    entry.set(QStringLiteral("rrItemDiff"), diff, XmlList::eSetModify);
    entry.set(QStringLiteral("rrIdent"), QStringLiteral("ident"), XmlList::eSetModify);
    return entry;
}

} // namespace

TEST(TargetPathTest, DifferentiatorGoesAfterTheLastSlashUpToTheTenthName)
{
    struct {
        QString path;
        QString diff;
        QStringList names;
    } const cases[] = {
        {QStringLiteral("/data/dir/name.txt"), QStringLiteral("OLD"),
         {QStringLiteral("/data/dir/OLD_name.txt"), QStringLiteral("/data/dir/OLD_(2)_name.txt"),
          QStringLiteral("/data/dir/OLD_(3)_name.txt")}},
        {QStringLiteral("/data/name"), QString(),
         {QStringLiteral("/data/(1)_name"), QStringLiteral("/data/(2)_name")}},
        {QStringLiteral("name"), QStringLiteral("D"), {QStringLiteral("D_name"), QStringLiteral("D_(2)_name")}},
        // A backslash is a plain character of a Linux name.
        {QStringLiteral("/a\\b/c\\d"), QStringLiteral("D"), {QStringLiteral("/a\\b/D_c\\d")}},
    };
    for (auto const& c : cases) {
        // Two arguments leave the delimiter at its default "/", which is why the backslashes of
        // the last case stay inside the name.
        TargetPath target(c.path, c.diff);
        for (QString const& name : c.names) {
            // Each call moves on to the next name, so the order of the list is the order of the
            // attempts.
            ASSERT_TRUE(target.differentiate());
            EXPECT_EQ(target.path(), name);
        }
        EXPECT_EQ(target.firstPath(), c.path);
    }
    TargetPath target(QStringLiteral("/d/f"), QStringLiteral("X"));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(target.differentiate());
    EXPECT_EQ(target.path(), QStringLiteral("/d/X_(10)_f"));
    // The eleventh call finds the count at MAX_DIFFERENTIATIONS and returns before it touches
    // count or name, so both keep their tenth values.
    EXPECT_FALSE(target.differentiate());
    EXPECT_EQ(target.path(), QStringLiteral("/d/X_(10)_f"));
    EXPECT_EQ(target.count(), 10);
    // The delimiter is added to the returned string; the stored name stays without it.
    EXPECT_EQ(target.path(true), QStringLiteral("/d/X_(10)_f/"));
}

TEST(RestoreItemTest, BatchEntryKeepsSlashesAndOrder)
{
    RestoreItem const object(3, item(1, QStringLiteral("/data/dir/file")));
    XmlList const request = object.request();
    // Collected in list order, so the comparison below fails on a missing, an extra and a moved
    // entry alike.
    QStringList names;
    for (Quarn::XmlListIterator it = request.first(); !it.isNull(); it.next())
        names << it.name();
    EXPECT_EQ(names, (QStringList{"ItemType", "RestoreId", "obj_id", "sequence", "restore_file_path",
                                  "restoreIdentifier", "filterType"}));
    EXPECT_EQ(textOf(request, QStringLiteral("restore_file_path")), QStringLiteral("/data/dir/file"));
    EXPECT_EQ(u32Of(request, QStringLiteral("RestoreId")), 3u);
    EXPECT_EQ(u64Of(request, QStringLiteral("sequence")), 42u);

    // A type 2 item is asked for by snap_id, where the type 1 entry above has obj_id.
    RestoreItem const snapshot(4, item(2, QStringLiteral("/data")));
    EXPECT_EQ(textOf(snapshot.request(), QStringLiteral("snap_id")), QStringLiteral("snap-3"));
    TargetPathPointer const child = snapshot.childPath(QStringLiteral("/data/x"));
    EXPECT_EQ(child->firstPath(), QStringLiteral("/data/x"));

    // Any other type still takes its restore id, as an inert item.
    RestoreItem const inert(5, item(3, QStringLiteral("/data/y")));
    // The type reads back as 0 and not as the 3 it was given, both from the item and in its batch
    // entry.
    EXPECT_EQ(inert.type(), 0u);
    EXPECT_FALSE(inert.target());
    EXPECT_EQ(u32Of(inert.request(), QStringLiteral("ItemType")), 0u);
    EXPECT_EQ(textOf(inert.request(), QStringLiteral("restore_file_path")), QString());
}

TEST(RestorePathTest, OnlyPlainComponentsUnderTheSourceMapByWholeComponents)
{
    EXPECT_EQ(canonicalPath(QStringLiteral("data/x")), QStringLiteral("/data/x"));
    EXPECT_EQ(canonicalPath(QStringLiteral("/data/x")), QStringLiteral("/data/x"));
    EXPECT_EQ(canonicalPath(QStringLiteral("/")), QStringLiteral("/"));
    // A path that is refused comes back empty. The slash at the end is refused in /data/x/
    // although the root, a lone slash, is accepted above.
    for (char const* bad : {"", "/data/../etc", "/data/./x", "/data//x", "/data/x/", "..", "/data/.."})
        EXPECT_EQ(canonicalPath(QString::fromLatin1(bad)), QString()) << bad;
    EXPECT_TRUE(pathUnder(QStringLiteral("/data/x"), QStringLiteral("/data")));
    EXPECT_TRUE(pathUnder(QStringLiteral("/data"), QStringLiteral("/data")));
    // The text /data is a prefix of /database/x but ends inside a component, so a plain prefix
    // test would wrongly accept this path.
    EXPECT_FALSE(pathUnder(QStringLiteral("/database/x"), QStringLiteral("/data")));
    EXPECT_FALSE(pathUnder(QStringLiteral("/etc/passwd"), QStringLiteral("/data")));
    // The root already ends in a slash: a test for the source plus a slash would look for "//" and
    // miss it.
    EXPECT_TRUE(pathUnder(QStringLiteral("/etc"), QStringLiteral("/")));
}
