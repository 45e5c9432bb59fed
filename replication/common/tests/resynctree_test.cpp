// The partial-path tree: leaves, folding in both directions, subtrees that
// share nodes, the inclusion questions and the case rule.

#include "replication/common/resynctree.h"

#include <gtest/gtest.h>

namespace {

// Adds the paths in the order given, since the folding cases depend on which of two overlapping
// paths comes first. The root is "/", so paths() reports entries with a leading slash.
ResyncTreePtr tree(QStringList const& paths, Qt::CaseSensitivity cs = Qt::CaseSensitive)
{
    ResyncTreePtr out(new ResyncTree(QStringLiteral("/"), QLatin1Char('/'), cs));
    for (QString const& path : paths)
        out->addPath(path);
    return out;
}

} // namespace

// A tree without entries sets no limit: the path and directory questions answer yes, even for an
// empty path. The subtree handed out is a real object without entries, not null, so the same
// questions can be put to it.
TEST(ResyncTreePartTest, EmptyTreeCoversEverything)
{
    ResyncTreePtr const empty = tree({});
    EXPECT_FALSE(empty->hasEntries());
    EXPECT_TRUE(empty->paths().isEmpty());
    for (QString const& path : {QStringLiteral("/"), QStringLiteral("/any/where"), QString()}) {
        ResyncTreePtr subtree;
        EXPECT_TRUE(empty->directoryPathIncluded(subtree, path)) << path.toStdString();
        ASSERT_TRUE(subtree);
        EXPECT_FALSE(subtree->hasEntries());
    }
    EXPECT_TRUE(empty->directoryIncluded(QStringLiteral("x")));
    EXPECT_TRUE(empty->wholeDirectoryIncluded(QStringLiteral("x")));
    ResyncTreePtr subtree;
    EXPECT_TRUE(empty->directoryIncluded(subtree, QStringLiteral("x")));
    EXPECT_FALSE(subtree->hasEntries());
}

TEST(ResyncTreePartTest, DirectoryPathsAgainstTwoSiblings)
{
    ResyncTreePtr const t = tree({QStringLiteral("/a/b"), QStringLiteral("/a/c")});
    struct Case {
        char const* path;
        bool included;
        QStringList subtreePaths;
    };
    // "/a" is no entry itself but leads to two, so it is included and its subtree lists them
    // without the "/a" prefix. "/a/b/x/y" lies below a leaf: included whole, with nothing left to
    // list. For "/" the subtree holds both paths, now without the leading slash.
    for (Case const& c : {Case{"/a", true, {QStringLiteral("b"), QStringLiteral("c")}}, Case{"/a/d", false, {}},
                          Case{"/a/b/x/y", true, {}}, Case{"/a/b", true, {}}, Case{"/z", false, {}},
                          Case{"/", true, {QStringLiteral("a/b"), QStringLiteral("a/c")}}}) {
        ResyncTreePtr subtree;
        EXPECT_EQ(t->directoryPathIncluded(subtree, QString::fromUtf8(c.path)), c.included) << c.path;
        if (c.included) {
            ASSERT_TRUE(subtree) << c.path;
            EXPECT_EQ(subtree->paths(), c.subtreePaths) << c.path;
            EXPECT_EQ(subtree->separator(), QLatin1Char('/'));
        } else {
            // A refusal leaves the caller's pointer null, which sets it apart from the non-null
            // subtree without entries that means everything below.
            EXPECT_FALSE(subtree) << c.path;
        }
    }
}

TEST(ResyncTreePartTest, ShorterPathFoldsLongerOnesWhicheverComesFirst)
{
    struct Case {
        char const* what;
        QStringList added;
        QStringList paths;
    };
    // In the last case "//a///b/" becomes the leaf a/b; "a/b/c" has no leading slash but still
    // starts at the root, falls below that leaf and changes nothing.
    QList<Case> const cases = {
        {"inner node becomes a leaf", {"/a/b", "/a"}, {"/a"}},
        {"path below a leaf adds nothing", {"/a", "/a/b"}, {"/a"}},
        {"siblings stay", {"/a/b", "/a/c", "/d"}, {"/a/b", "/a/c", "/d"}},
        {"deep chain folds", {"/a/b/c/d", "/a/b/e", "/a/b"}, {"/a/b"}},
        {"empty parts dropped", {"//a///b/", "a/b/c"}, {"/a/b"}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(tree(c.added)->paths(), c.paths) << c.what;
    }
    // After /a is added over /a/b, /a/c is included too.
    ResyncTreePtr const t = tree({QStringLiteral("/a/b"), QStringLiteral("/a")});
    ResyncTreePtr subtree;
    EXPECT_TRUE(t->directoryPathIncluded(subtree, QStringLiteral("/a/c")));
    EXPECT_FALSE(subtree->hasEntries());
}

TEST(ResyncTreePartTest, SubtreeAnswersForItsOwnChildren)
{
    // "/a/c/x" makes c an inner node, so wholeDirectoryIncluded must refuse c: x is the one part
    // of it that was added.
    ResyncTreePtr const t = tree({QStringLiteral("/a/b"), QStringLiteral("/a/c/x")});
    ResyncTreePtr below;
    ASSERT_TRUE(t->directoryIncluded(below, QStringLiteral("a")));
    EXPECT_TRUE(below->root().isEmpty());
    EXPECT_TRUE(below->directoryIncluded(QStringLiteral("b")));
    EXPECT_FALSE(below->directoryIncluded(QStringLiteral("d")));
    EXPECT_TRUE(below->wholeDirectoryIncluded(QStringLiteral("b")));
    EXPECT_FALSE(below->wholeDirectoryIncluded(QStringLiteral("c")));
    EXPECT_FALSE(below->wholeDirectoryIncluded(QStringLiteral("d")));
    ResyncTreePtr none;
    EXPECT_FALSE(below->directoryIncluded(none, QStringLiteral("d")));
    EXPECT_FALSE(none);

    // A subtree shares its nodes: folding in the tree shows in the subtree.
    t->addPath(QStringLiteral("/a/c"));
    EXPECT_TRUE(below->wholeDirectoryIncluded(QStringLiteral("c")));
    // Clearing the tree drops its own entries, while the subtree keeps the nodes it holds and
    // still has entries.
    t->clear();
    EXPECT_FALSE(t->hasEntries());
    EXPECT_TRUE(below->hasEntries());
}

TEST(ResyncTreePartTest, CaseRuleDecidesWhetherComponentsAreOne)
{
    ResyncTreePtr const insensitive = tree({QStringLiteral("/Data/a"), QStringLiteral("/DATA/b")}, Qt::CaseInsensitive);
    // The first spelling of a component wins: "/DATA/b" joins the node made as "Data" and is
    // reported as "/Data/b".
    EXPECT_EQ(insensitive->paths(), (QStringList{QStringLiteral("/Data/a"), QStringLiteral("/Data/b")}));
    EXPECT_TRUE(insensitive->directoryIncluded(QStringLiteral("data")));
    ResyncTreePtr const sensitive = tree({QStringLiteral("/Data/a"), QStringLiteral("/DATA/b")});
    EXPECT_EQ(sensitive->paths(), (QStringList{QStringLiteral("/Data/a"), QStringLiteral("/DATA/b")}));
    EXPECT_FALSE(sensitive->directoryIncluded(QStringLiteral("data")));
    ResyncTreePtr subtree;
    EXPECT_FALSE(sensitive->directoryPathIncluded(subtree, QStringLiteral("/data/a")));
}
