// The search tree: patterns, rule references, volumes, rule zero and rule
// hashes; and its scan of real directories into the two spool lists.

#include "replication/resync/searchtree.h"

#include "replication/resync/dirscanwindows.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/tests/resynctest.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/pagedlist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeFile(QString const& path, QByteArray const& bytes = QByteArray("x"))
{
    // Opening a file does not create its folders, so the parent path is made first. A failed
    // assertion here leaves just this helper; the calling test carries on.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file I/O over real directories standing for volumes, with just what
// the tree and its scan ask of it. Relative paths have no leading "/".
class ScanFileIO : public StubFileIO {
public:
    // The root has no trailing slash; the methods below add one where it is needed. The number
    // stays zero until rootRecord() gives it out.
    struct Vol {
        QString msRoot;
        quint64 muiId = 0;
        quint64 muiNumber = 0;
    };

    // The test fills mtOffered; selectVolumes() copies to mtChosen those that the tree accepts.
    // Numbers are set in the copies, and the current volume is looked up there.
    QList<Vol> mtOffered;
    QList<Vol> mtChosen;
    // Index into mtChosen. The methods that read the current volume, absolute() among them, need
    // firstVolume() to have returned true and the index to be within the list.
    int miCurrent = -1;
    // The two sets are keyed differently: this one by path relative to the volume, as in
    // "docs/locked", the next by bare file name, as in "busy.txt".
    QSet<QString> mtUnlistable;
    QSet<QString> mtUnopenable;
    unsigned muiMatchMode = 1;

    QString rootName() override { return QStringLiteral("/"); }
    unsigned ruleMatchMode() override { return muiMatchMode; }
    bool selectVolumes(SearchTree* tree) override
    {
        for (Vol const& volume : mtOffered) {
            // The tree gets the root with a trailing slash and also split into components:
            // "/tmp/x/one" is passed as "/tmp/x/one/" and as tmp, x, one.
            if (tree->addVolume(volume.msRoot + QLatin1Char('/'),
                                volume.msRoot.split(QLatin1Char('/'), Qt::SkipEmptyParts), volume.muiId))
                mtChosen.append(volume);
        }
        return !mtChosen.isEmpty();
    }
    quint64 rootRecord(quint64& directories, Quarn::PagedList&, quint64& entries, Quarn::PagedList&, bool) override
    {
        // Both counters belong to the caller and are advanced here. From zero, the root takes
        // directory number 1, its marker 2, and the volumes 3, 4 and so on, while the entry
        // counter moves to 1. No record is written to either list.
        quint64 const root = ++directories;
        ++directories;
        for (Vol& volume : mtChosen)
            volume.muiNumber = ++directories;
        ++entries;
        return root;
    }
    bool firstVolume() override
    {
        miCurrent = 0;
        return !mtChosen.isEmpty();
    }
    // The index moves before it is compared, so after the last volume it equals the size of the
    // list and must not be used again until firstVolume() resets it.
    bool nextVolume() override { return ++miCurrent < mtChosen.size(); }
    quint64 volumeNumber() override { return mtChosen.at(miCurrent).muiNumber; }
    // Counted from one: the first volume has index 1.
    unsigned volumeIndex() override { return static_cast<unsigned>(miCurrent + 1); }
    VolumeEntry volumeEntry(quint64& id) override
    {
        id = mtChosen.at(miCurrent).muiId;
        VolumeEntry entry;
        // The same spelling as selectVolumes() hands to the tree, slash included, because the tree
        // finds a volume by its exact name.
        entry.msRoot = mtChosen.at(miCurrent).msRoot + QLatin1Char('/');
        return entry;
    }
    QString absolute(QString const& relative) const
    {
        // An empty relative path means the volume's root itself, without a slash at the end.
        return mtChosen.at(miCurrent).msRoot + (relative.isEmpty() ? QString() : QLatin1Char('/') + relative);
    }
    // The trailing slash is there for the root as well: "" gives "<root>/" and "docs" gives
    // "<root>/docs/". The marker records in the expected lists carry names of this form.
    QString joinPath(QString const& relative) override { return absolute(relative) + QLatin1Char('/'); }
    QString appendName(QString const& directory, QString const& name, bool) override
    {
        // Unlike the base stub, an empty directory adds no slash, which keeps paths relative: ""
        // and "docs" give "docs", then "docs" and "a.txt" give "docs/a.txt". The directory flag is
        // ignored.
        if (directory.isEmpty())
            return name;
        return directory.endsWith(QLatin1Char('/')) ? directory + name : directory + QLatin1Char('/') + name;
    }
    ResyncTreePtr partialPathList(QStringList const& paths) override
    {
        ResyncTreePtr tree(new ResyncTree(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive));
        for (QString const& path : paths)
            tree->addPath(path);
        return tree;
    }
    DirscanPtr dirscan(quint64 id, QString const& path) override
    {
        // An unlistable directory is scanned at a child path that the tests do not create, so the
        // listing fails. Taking away permissions would not do, as a process running as root can
        // list the directory all the same.
        if (mtUnlistable.contains(path))
            return DirscanPtr(new DirscanWindows(&Dirscan::nameOrder, id, absolute(path) + QStringLiteral("/none")));
        return DirscanPtr(new DirscanWindows(&Dirscan::nameOrder, id, absolute(path)));
    }
    // Selected by every include reference whose rule has no file name or
    // one that the name matches; a symbolic link is not entered.
    bool filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                    QHash<unsigned, bool> const& hash, QString const& directory, QString const& name) override
    {
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
            // A hash value of false marks a rule that is carried along but switched off here, so
            // it selects nothing.
            FilterRules::Rule const rule = rules.rules().value(static_cast<int>(it.key()));
            if (it.value() && (!rule.hasFileNames() || rule.matchFileName(name)))
                ruleIds.append(it.key());
        }
        // The hash has no fixed order; sorting makes the rule numbers in the records the same on
        // every run.
        std::sort(ruleIds.begin(), ruleIds.end());
        save = !ruleIds.isEmpty();
        struct stat data {};
        // The result is separate from save: save says whether the entry is recorded, the return
        // value whether it may be entered. A link can therefore be recorded without being
        // followed, and an entry that lstat cannot read is not entered.
        return ::lstat(QFile::encodeName(absolute(appendName(directory, name, false))).constData(), &data) == 0 &&
               !S_ISLNK(data.st_mode);
    }
    ResyncRecord& directoryRecord(quint64 number, QString const&, Dirscan& parent,
                                  QList<unsigned> const& ruleIds) override
    {
        // The parent number is the id that the scan was opened with, and the name is that of the
        // scan's current entry. The shared record is built anew each time, so the caller has to
        // use it before the next call.
        ResyncRecord::Fields fields;
        fields.muiType = ResyncRecord::eDirectory;
        fields.muiParentId = parent.id();
        fields.muiId = number;
        fields.muiVolumeIndex = volumeIndex();
        moRecord.build(fields, ruleIds, parent.name());
        return moRecord;
    }
    bool status(QString const& path, struct stat& data)
    {
        return ::lstat(QFile::encodeName(absolute(path)).constData(), &data) == 0;
    }
    QString mCurrentDirectory;
    ResyncRecord* fileRecord(quint64 number, Dirscan& parent, QList<unsigned> const& ruleIds) override
    {
        // A null record stands for a file that could not be opened; the scan is expected to list
        // it as undescribed and go on.
        if (mtUnopenable.contains(parent.name()))
            return nullptr;
        ResyncRecord::Fields fields;
        fields.muiType = ResyncRecord::eFile;
        fields.muiParentId = parent.id();
        fields.muiId = number;
        fields.muiVolumeIndex = volumeIndex();
        fields.muiLinkCount = 1;
        // Only files listed in mtLinked get their real identity and link count; others are
        // described with a count of 1. The match is on the bare name, so "docs/in/a.txt" applies
        // to an a.txt in any directory, and a test using it needs distinct names.
        for (QString const& path : mtLinked) {
            if (path.endsWith(QLatin1Char('/') + parent.name()) || path == parent.name()) {
                struct stat data {};
                if (status(path, data)) {
                    fields.muiVolumeSerial = data.st_dev;
                    fields.muiFileIndex = data.st_ino;
                    fields.muiLinkCount = static_cast<unsigned>(data.st_nlink);
                }
            }
        }
        moRecord.build(fields, ruleIds, parent.name());
        return &moRecord;
    }
    bool linkIdentity(LinkInfo& info, QString const& path, Dirscan& scan) override
    {
        struct stat data {};
        // The path is looked at with lstat, so a symbolic link is judged by itself and not by its
        // target. A file with a single link has no partner to find and is turned down.
        if (!status(appendName(path, scan.name(), false), data) || data.st_nlink < 2)
            return false;
        info.muiVolumeSerial = data.st_dev;
        info.muiFileIndex = data.st_ino;
        info.muiLinkCount = static_cast<unsigned>(data.st_nlink);
        return true;
    }
    // Files with more than one link, by relative path.
    QStringList mtLinked;
};

QByteArray rulesText(QString const& root, char const* body)
{
    // The rules need absolute paths, which are known only at run time. With root "/tmp/x/vol",
    // "path=<v>/docs/" becomes "path=/tmp/x/vol/docs/".
    return QString::fromUtf8(body).replace(QStringLiteral("<v>"), root).toUtf8();
}

class SearchTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mFileIO.reset(new ScanFileIO);
        mRules = mDir.filePath(QStringLiteral("filterrules.cfg"));
    }

    // The cast holds because SetUp stores a ScanFileIO in this pointer and nothing here replaces
    // it.
    ScanFileIO& io() { return static_cast<ScanFileIO&>(*mFileIO); }

    // Creates the folder and offers it as a volume. It has to be called before the volumes are
    // looked for, and the returned root has no trailing slash.
    QString volume(QString const& name, quint64 id)
    {
        QString const root = mDir.filePath(name);
        QDir().mkpath(root);
        io().mtOffered.append(ScanFileIO::Vol{root, id, 0});
        return root;
    }

    // An empty set of ids asks for all the rules in the file. The file is closed before the tree
    // reads it, so that the text has left the buffer.
    bool build(QByteArray const& text, QSet<unsigned> const& ids = {})
    {
        QFile file(mRules);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("# written by the test\n" + text);
        file.close();
        return mTree.build(ids, mRules, mFileIO);
    }

    // Needs a successful build() first. The lists are new on each call, and partial takes absolute
    // paths, with an empty list meaning a full scan. The assertion inside ends this helper but not
    // the calling test.
    void scan(QStringList const& partial = {}, bool validate = false)
    {
        mLinks.reset(new LinkData(Qt::CaseSensitive));
        mDirectories.reset(new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
        mFiles.reset(new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
        ASSERT_TRUE(mTree.findVolumes());
        mTree.scanVolumeList(mLinks, mDirectories, mFiles, partial, validate, false);
    }

    QTemporaryDir mDir;
    FileIOPtr mFileIO;
    QString mRules;
    SearchTree mTree;
    boost::shared_ptr<LinkData> mLinks;
    boost::shared_ptr<Quarn::PagedList> mDirectories;
    boost::shared_ptr<Quarn::PagedList> mFiles;
};

} // namespace

// The expected types follow the place of the first star: 0 for none, 1 for a star alone, 2 at the
// end, 3 at the start, 4 in between. Later stars are plain characters: "a*b*c" splits into "a" and
// "b*c", so "ab*c" matches and "abxc" does not. A star may stand for nothing, as in "a*z" with
// "az".
TEST(SearchTreeNodeTest, PatternsMatchByTheirFirstStar)
{
    struct Case {
        char const* pattern;
        char const* name;
        bool matches;
        int type;
    };
    Case const cases[] = {
        {"data", "data", true, 0},   {"data", "Data", false, 0},  {"data", "database", false, 0},
        {"*", "anything", true, 1},  {"*", "", true, 1},          {"ab*", "ab", true, 2},
        {"ab*", "abc", true, 2},     {"ab*", "a", false, 2},      {"*.tmp", ".tmp", true, 3},
        {"*.tmp", "x.TMP", false, 3}, {"a*z", "az", true, 4},     {"a*z", "a", false, 4},
        {"a*z", "abz", true, 4},     {"a*b*c", "abxc", false, 4}, {"a*b*c", "ab*c", true, 4},
        {"a*b*c", "axb*c", true, 4},
    };
    for (Case const& c : cases) {
        SearchTree::Node node{QString::fromLatin1(c.pattern)};
        EXPECT_EQ(static_cast<int>(node.meType), c.type) << c.pattern;
        EXPECT_EQ(node.matches(QString::fromLatin1(c.name)), c.matches) << c.pattern << " " << c.name;
    }
    SearchTree::Node root{QString()};
    SearchTree::NodePtr const lower = root.child(QStringLiteral("data"));
    EXPECT_EQ(root.child(QStringLiteral("data")), lower);
    EXPECT_NE(root.child(QStringLiteral("Data")), lower);
    // Three different calls leave two nodes: asking for "data" again returned the existing one,
    // while "Data" made its own.
    EXPECT_EQ(root.mtChildren.size(), 2);
}

TEST_F(SearchTreeTest, RulesHangOnTheirLastComponent)
{
    // Each rule differs from an accepted one in one respect. Rule 3 names file system types
    // without fixedrw, rule 5 logs changes but not data, and rule 6 is about reading. Rule 7 has
    // fixedrw among its types and is kept, and a blocking rule such as 2 counts too.
    ASSERT_TRUE(build("[0]\n-path=/proc/\n"
                      "[1]\noperation=write\naction=log_changed_and_data\npath=/data/docs/\n"
                      "[2]\noperation=write\naction=block_operation\n-path=/data/tmp/\n"
                      "[3]\noperation=write\naction=log_changed_and_data\nfstype=fixedrom\nfstype=temprw\n"
                      "[4]\noperation=write\naction=log_changed_and_data\n"
                      "[5]\noperation=write\naction=log_changed\npath=/data/\n"
                      "[6]\noperation=read\naction=log_changed_and_data\npath=/data/\n"
                      "[7]\noperation=write\naction=log_changed_and_data\nfstype=fixedrw\nfstype=temprw\n"));
    SearchTree::NodePtr const root = mTree.root();
    ASSERT_TRUE(root);
    // Rule 2 (exclusions only) and the rules without paths that reach
    // fixed volumes hang on the root as includes; 3, 5 and 6 nowhere.
    QList<SearchTree::RuleRef> const rootRules{{2, true}, {4, true}, {7, true}};
    EXPECT_EQ(root->mtRules, rootRules);
    // The path of rule zero makes no node, so "proc" is not among the children; it is reported by
    // ruleZeroPaths() below, without its trailing slash.
    ASSERT_EQ(root->mtChildren.size(), 1);
    SearchTree::NodePtr const data = root->mtChildren.first();
    EXPECT_EQ(data->msName, QStringLiteral("data"));
    ASSERT_EQ(data->mtChildren.size(), 2);
    // The flag tells an include from an exclude: rule 1 is included at docs, rule 2 excluded at
    // tmp. Neither is noted on the "data" node that both paths pass through.
    EXPECT_EQ(data->mtChildren.at(0)->mtRules, (QList<SearchTree::RuleRef>{{1, true}}));
    EXPECT_EQ(data->mtChildren.at(1)->msName, QStringLiteral("tmp"));
    EXPECT_EQ(data->mtChildren.at(1)->mtRules, (QList<SearchTree::RuleRef>{{2, false}}));
    QSet<QString> zero;
    mTree.ruleZeroPaths(zero);
    EXPECT_EQ(zero, QSet<QString>{QStringLiteral("/proc")});

    // Only the asked-for rules (and rule zero) are kept.
    SearchTree chosen;
    ASSERT_TRUE(chosen.build({1}, mRules, mFileIO));
    EXPECT_TRUE(chosen.root()->mtRules.isEmpty());
    EXPECT_EQ(chosen.rules()->rules().keys(), (QList<int>{0, 1}));

    SearchTree none;
    // A rule file that cannot be read makes build() fail and leaves the tree without a root.
    EXPECT_FALSE(none.build({}, mDir.filePath(QStringLiteral("missing.cfg")), mFileIO));
    EXPECT_FALSE(none.root());
}

TEST_F(SearchTreeTest, RuleZeroFiltersByItsLastMatchingPath)
{
    struct Case {
        char const* rules;
        char const* path;
        bool excluded;
    };
    // Where paths match, the last one decides: "/data/tmp/keep/" meets an include, an exclude and
    // an include again, and stays. Where none matches, the path is out if the rule has includes,
    // as for "/other/", and in if it has only excludes or no paths. Whole components are compared,
    // so "/database/" is not under "/data/".
    Case const cases[] = {
        {"[0]\n", "/data/", false},
        {"[0]\nfilename=x\n", "/data/", false},
        {"[0]\npath=/data/\n", "/data/", false},
        {"[0]\npath=/data/\n", "/data/sub/", false},
        {"[0]\npath=/data/\n", "/database/", true},
        {"[0]\npath=/data/\n", "/other/", true},
        {"[0]\n-path=/data/tmp/\n", "/data/tmp/", true},
        {"[0]\n-path=/data/tmp/\n", "/data/", false},
        {"[0]\npath=/data/\n-path=/data/tmp/\n", "/data/tmp/x/", true},
        {"[0]\npath=/data/\n-path=/data/tmp/\npath=/data/tmp/keep/\n", "/data/tmp/keep/", false},
    };
    for (Case const& c : cases) {
        SearchTree tree;
        QFile file(mRules);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // An ordinary rule follows rule zero in each file, and opening for writing empties the
        // file, so nothing is left over from the case before.
        file.write("# written by the test\n" + QByteArray(c.rules) + "[1]\noperation=write\naction=log_changed_and_data\n");
        file.close();
        ASSERT_TRUE(tree.build({}, mRules, mFileIO)) << c.rules;
        EXPECT_EQ(tree.excludedByRuleZero(QString::fromLatin1(c.path)), c.excluded) << c.rules << c.path;
    }
}

TEST_F(SearchTreeTest, VolumesAreKeptWhenSomeRuleReachesThem)
{
    QString const one = volume(QStringLiteral("one"), 11);
    QString const two = volume(QStringLiteral("two"), 22);
    volume(QStringLiteral("three"), 33);
    // Volume one is reached through a path below it and volume two through the pattern "t*".
    // Volume three matches that pattern as well, but rule zero excludes it, so two of the three
    // remain.
    ASSERT_TRUE(build(rulesText(mDir.path(), "[0]\n-path=<v>/three/\n"
                                             "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/one/docs/\n"
                                             "[2]\noperation=write\naction=block_operation\npath=<v>/t*/\n")));
    // The two dumps have no result to compare; calling them checks that they run on a filled tree.
    mTree.dumpTree();
    EXPECT_TRUE(mTree.findVolumes());
    mTree.dumpVolumes();
    ASSERT_EQ(mTree.volumes().size(), 2);
    EXPECT_EQ(mTree.volumes().at(0).msName, one + QLatin1Char('/'));
    EXPECT_EQ(mTree.volumes().at(1).msName, two + QLatin1Char('/'));
    // Zero means that there are volumes to work on; the tree at the end of this test, which has
    // none, gives -1.
    EXPECT_EQ(mTree.checkVolumes(), 0);
    // The first volume's root carries the node below it; the second the
    // include met at its own component.
    SearchTree::NodePtr const first = mTree.volumes().at(0).mpoRoot;
    ASSERT_EQ(first->mtChildren.size(), 1);
    EXPECT_EQ(first->mtChildren.first()->msName, QStringLiteral("docs"));
    EXPECT_TRUE(first->mtRules.isEmpty());
    EXPECT_EQ(mTree.volumes().at(1).mpoRoot->mtRules, (QList<SearchTree::RuleRef>{{2, true}}));
    // The volume is found by its name with the slash, and the id passed in replaces the 22 it was
    // offered with. Without the slash nothing is found, and the volume selected before is cleared,
    // not kept.
    EXPECT_TRUE(mTree.selectVolume(two + QLatin1Char('/'), 99));
    EXPECT_EQ(mTree.currentVolume().muiId, 99u);
    EXPECT_FALSE(mTree.selectVolume(two, 99));
    EXPECT_TRUE(mTree.currentVolume().msName.isEmpty());

    // No volume reached: nothing to resynchronise.
    SearchTree unreached;
    // Rule 1 alone leads to one/docs, so volume two is turned down and the list stays empty.
    ASSERT_TRUE(unreached.build({1}, mRules, mFileIO));
    EXPECT_FALSE(unreached.addVolume(two + QLatin1Char('/'), two.split(QLatin1Char('/'), Qt::SkipEmptyParts), 1));
    EXPECT_EQ(unreached.checkVolumes(), -1);
}

TEST_F(SearchTreeTest, AnExcludeDropsItsRuleUnlessIncludedAgainBelow)
{
    // The two rules are alike down to /a/b/, where both are excluded; only rule 1 has a further
    // include below. The hash for a directory is built from its nodes and the hash of its parent.
    ASSERT_TRUE(build("[1]\noperation=write\naction=log_changed_and_data\npath=/a/\n-path=/a/b/\npath=/a/b/c/d/\n"
                      "[2]\noperation=write\naction=log_changed_and_data\npath=/a/\n-path=/a/b/\n"));
    SearchTree::NodePtr const a = mTree.root()->mtChildren.first();
    SearchTree::NodePtr const b = a->mtChildren.first();
    SearchTree::RuleHash const atA = mTree.buildRuleHash({a}, {});
    EXPECT_EQ(atA, (SearchTree::RuleHash{{1, true}, {2, true}}));
    EXPECT_TRUE(mTree.saveDirectory(atA));
    SearchTree::RuleHash const atB = mTree.buildRuleHash({b}, atA);
    // Rule 1 is taken up again at /a/b/c/d/: it stays, switched off.
    EXPECT_EQ(atB, (SearchTree::RuleHash{{1, false}}));
    // A rule that is switched off does not get the directory saved, but its entry still tells that
    // something further down is wanted. Without it, the include at /a/b/c/d/ would be lost on the
    // way.
    EXPECT_FALSE(mTree.saveDirectory(atB));
    EXPECT_TRUE(mTree.ruleIncludedBelow(1, {b}, true));
    // Nothing below b includes rule 2 again, which is why it is gone from the hash above.
    EXPECT_FALSE(mTree.ruleIncludedBelow(2, {b}, true));
}

TEST_F(SearchTreeTest, ScanWritesSortableSpoolsAndTheDirectoryHash)
{
    QString const root = volume(QStringLiteral("vol"), 5);
    for (char const* path : {"docs/a.txt", "docs/b.doc", "docs/sub/c.txt", "docs/tmp/t.txt", "notes/n.txt",
                             "notes/n.doc", "other/o.txt"})
        writeFile(root + QLatin1Char('/') + QString::fromLatin1(path));
    QDir(root).mkpath(QStringLiteral("docs/empty"));
    // Rule 1 takes whole directories, while rule 2 has a file name and so selects single files.
    // That difference decides between the two kinds of marker checked below.
    ASSERT_TRUE(build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n"
                                      "-path=<v>/docs/tmp/\n"
                                      "[2]\noperation=write\naction=log_changed_and_data\npath=<v>/notes/\n"
                                      "filename=*.txt\n")));
    scan();
    // Directories: 1 root, 2 its marker, 3 the volume (marker 4), docs 5
    // (6), docs/empty 7 (8), docs/sub 9 (10), docs/tmp 11 (12: its rule
    // is excluded there, so nothing of it is described), notes 13 (14).
    // Entries: 1 root, 2 volume, 3 docs, 4 a.txt, 5 b.doc, 6 docs/empty, 7
    // docs/sub, 8 c.txt, 9 docs/tmp, 10 notes, 11 n.txt. "other" is reached
    // by no rule and takes no number.
    QString const v = root + QLatin1Char('/');
    // Each directory uses two numbers, its own and the next one for its marker. For docs these are
    // "1 3 5", the directory with number 5 under volume 3, and "4 5 6", its marker with parent 5.
    QStringList directories{
        QStringLiteral("1 3 5 [1] docs"),
        QStringLiteral("1 5 7 [1] empty"),
        QStringLiteral("1 5 9 [1] sub"),
        QStringLiteral("4 3 4 [] ") + v,
        QStringLiteral("4 5 6 [] ") + v + QStringLiteral("docs/"),
        QStringLiteral("4 7 8 [] ") + v + QStringLiteral("docs/empty/"),
        QStringLiteral("4 9 10 [] ") + v + QStringLiteral("docs/sub/"),
    };
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(spoolLines(*mDirectories, true), directories);
    // notes is reached by a file-name rule only: its file and a file-list
    // marker (type 5), no directory record.
    QStringList files{
        QStringLiteral("2 5 4 [1] a.txt"),
        QStringLiteral("2 5 5 [1] b.doc"),
        QStringLiteral("2 9 8 [1] c.txt"),
        QStringLiteral("2 13 11 [2] n.txt"),
        QStringLiteral("4 3 2 [] ") + v,
        QStringLiteral("4 5 3 [] ") + v + QStringLiteral("docs/"),
        QStringLiteral("4 7 6 [] ") + v + QStringLiteral("docs/empty/"),
        QStringLiteral("4 9 7 [] ") + v + QStringLiteral("docs/sub/"),
        QStringLiteral("5 13 10 [] ") + v + QStringLiteral("notes/"),
    };
    // Sorted as text to agree with spoolLines(), which puts "2 13 11" ahead of "2 5 4".
    std::sort(files.begin(), files.end());
    EXPECT_EQ(spoolLines(*mFiles, true), files);
    // The first value is not the parent: docs lies under 3 and has 1, as does each directory of
    // this volume. notes is listed although it has no record of its own, because n.txt names 13 as
    // its parent, while 11, the excluded docs/tmp, is absent.
    SearchTree::DirectoryHash const hash{{1, {0, QString()}},
                                         {3, {1, QString()}},
                                         {5, {1, QStringLiteral("docs")}},
                                         {7, {1, QStringLiteral("docs/empty")}},
                                         {9, {1, QStringLiteral("docs/sub")}},
                                         {13, {1, QStringLiteral("notes")}}};
    EXPECT_EQ(mTree.directoryHash(), hash);
    EXPECT_TRUE(mTree.unlistedDirectories().isEmpty());
}

TEST_F(SearchTreeTest, RulesKeepTheCaseOfTheirNamesOnACaseSensitiveVolume)
{
    QString const root = volume(QStringLiteral("Vol"), 5);
    // Just one file fits in both path and name: "a.txt" fails the pattern "*.TXT", and "b.TXT"
    // lies in "docs", not "Docs". If the rules were lower-cased, A.TXT would no longer be found.
    for (char const* path : {"Docs/A.TXT", "Docs/a.txt", "docs/b.TXT"})
        writeFile(root + QLatin1Char('/') + QString::fromLatin1(path));
    // The keyword set the sessions load rules with lower-cases them for a
    // volume that ignores case.
    io().muiMatchMode = 3;
    ASSERT_TRUE(build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/Docs/\n"
                                      "filename=*.TXT\n")));
    scan();
    QStringList names;
    for (QString const& line : spoolLines(*mFiles, true)) {
        // Type 2 is a file record. Taking everything from the fifth field on keeps a name with
        // spaces whole.
        if (line.startsWith(QLatin1Char('2')))
            names.append(line.section(QLatin1Char(' '), 4));
    }
    EXPECT_EQ(names, QStringList{QStringLiteral("A.TXT")});
}

TEST_F(SearchTreeTest, AnUnlistableDirectoryWritesNoMarkers)
{
    QString const root = volume(QStringLiteral("vol"), 5);
    writeFile(root + QStringLiteral("/docs/a.txt"));
    writeFile(root + QStringLiteral("/docs/locked/b.txt"));
    io().mtUnlistable.insert(QStringLiteral("docs/locked"));
    ASSERT_TRUE(build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n")));
    scan();
    QStringList const directories = spoolLines(*mDirectories, true);
    // The directory itself is described, but no marker says it is empty.
    EXPECT_TRUE(directories.contains(QStringLiteral("1 5 7 [1] locked")));
    // Only markers carry a full path with a slash at the end; the directory's own record ends in
    // "locked" and does not trip this check. Both lists are searched, as each has markers of its
    // own.
    for (QString const& line : directories + spoolLines(*mFiles, false))
        EXPECT_FALSE(line.endsWith(QStringLiteral("/docs/locked/"))) << line.toStdString();
    // The path is relative to the volume, in the form in which it was put into mtUnlistable.
    EXPECT_EQ(mTree.unlistedDirectories(), QStringList{QStringLiteral("docs/locked")});
}

TEST_F(SearchTreeTest, FilesThatCannotBeDescribedAndSpecialFilesAreNamed)
{
    QString const root = volume(QStringLiteral("vol"), 5);
    writeFile(root + QStringLiteral("/docs/a.txt"));
    writeFile(root + QStringLiteral("/docs/busy.txt"));
    // The name is put together as bytes and opened with fopen, because the byte 0xFE cannot occur
    // in UTF-8 and a QString would not give it back through the usual encoding.
    QByteArray const badPath = QFile::encodeName(root) + "/docs/bad\xfe";
    FILE* const handle = ::fopen(badPath.constData(), "w");
    ASSERT_NE(handle, nullptr);
    ::fclose(handle);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/docs/pipe")).constData(), 0600), 0);
    io().mtUnopenable.insert(QStringLiteral("busy.txt"));
    // The result is kept and asserted only after the unlink below; an assertion at this point
    // would leave the test with the file still in the folder.
    bool const built =
        build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n"));
    if (built)
        scan();
    // The temporary folder cannot remove a name it cannot spell.
    ::unlink(badPath.constData());
    ASSERT_TRUE(built);
    QStringList const files = spoolLines(*mFiles, true);
    EXPECT_TRUE(files.contains(QStringLiteral("2 5 4 [1] a.txt")));
    // A name that is not UTF-8 is carried as its bytes.
    QString const bad = QStringLiteral(" [1] bad") + QChar(0xDCFE);
    // The byte 0xFE appears as the code unit 0xDC00 + 0xFE = 0xDCFE, a lone surrogate that valid
    // text does not contain. Only the end of the line is compared, so the entry's number does not
    // matter.
    EXPECT_TRUE(std::any_of(files.cbegin(), files.cend(), [&](QString const& line) { return line.endsWith(bad); }))
        << files.join(' ').toStdString();
    EXPECT_EQ(files.size(), 4); // a.txt, bad\xfe and the markers of the volume and docs
    // Files that could not be described are given relative to the volume, skipped special files by
    // their full path. skippedKinds() runs parallel to the skipped names.
    EXPECT_EQ(mTree.undescribedFiles(), QStringList{QStringLiteral("docs/busy.txt")});
    EXPECT_EQ(mTree.skippedNames(), QStringList{root + QStringLiteral("/docs/pipe")});
    EXPECT_EQ(mTree.skippedKinds(), QStringList{QStringLiteral("FIFO")});
}

// The scan's last log entry counts the special files it left out, in the
// placeholder its text names.
TEST_F(SearchTreeTest, TheCountOfSpecialFilesLeftOutIsLogged)
{
    // This fixture has no context, so the test sets one up itself. The old values are saved before
    // the variables are changed.
    QByteArray const savedHome = qgetenv("QUARN_HOME");
    QByteArray const savedRegistry = qgetenv("QUARN_REGISTRY");
    QString const home = mDir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
    Quarn::FixedPath::reset();
    // From here to the call of restore() results are kept in variables and not asserted, since a
    // failed assertion would return with the environment still pointing into the temporary folder.
    auto const restore = [&] {
        for (auto const& [name, value] :
             {std::pair{"QUARN_HOME", savedHome}, std::pair{"QUARN_REGISTRY", savedRegistry}}) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        Quarn::FixedPath::reset();
    };
    bool const initialised = Quarn::FixedPath::initialize();
    auto context = initialised ? std::make_unique<Quarn::Context>(Quarn::Context::eContextStandalone, 0,
                                                                  QStringLiteral("Search Tree Test"))
                               : nullptr;
    QString const root = volume(QStringLiteral("vol"), 5);
    writeFile(root + QStringLiteral("/docs/a.txt"));
    bool made = true;
    for (char const* pipe : {"/docs/pipe1", "/docs/pipe2"})
        made = made && ::mkfifo(QFile::encodeName(root + QString::fromLatin1(pipe)).constData(), 0600) == 0;
    // The scan runs only if the FIFOs were made and the context is usable; otherwise the
    // assertions at the end report which step failed.
    bool const built = made && context && *context &&
                       build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n"));
    if (built)
        scan();
    QString text;
    QString count;
    // The entry has to be read while the context is alive, since logging is reached through it.
    // Text and count are separate fields, the count stored under the name of its placeholder.
    if (Quarn::Context::logging() != nullptr) {
        Quarn::Context::logging()->entry().get(text, QStringLiteral("Arg"));
        Quarn::Context::logging()->entry().get(count, QStringLiteral("%1l"));
    }
    // The context goes first, then the environment and the paths, in the same order as in the
    // channel fixture's teardown.
    context.reset();
    restore();
    ASSERT_TRUE(initialised);
    ASSERT_TRUE(made);
    ASSERT_TRUE(built);
    EXPECT_EQ(mTree.skippedNames().size(), 2);
    EXPECT_EQ(text, QStringLiteral("%1l special files (FIFOs, sockets, devices) are not protected and were left out"));
    EXPECT_EQ(count, QStringLiteral("2"));
}

TEST_F(SearchTreeTest, AFullSpoolEndsTheSession)
{
    QString const root = volume(QStringLiteral("vol"), 5);
    writeFile(root + QStringLiteral("/docs/a.txt"));
    ASSERT_TRUE(build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n")));
    // The lists are made by hand because scan() would create the file list with its default size.
    // The directory list keeps that default, so it is the file list that runs full.
    mLinks.reset(new LinkData(Qt::CaseSensitive));
    mDirectories.reset(new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
    // A page too small for one record, and no context to spill into.
    mFiles.reset(
        new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 64));
    ASSERT_TRUE(mTree.findVolumes());
    try {
        mTree.scanVolumeList(mLinks, mDirectories, mFiles, {}, false, false);
        // Reaching this line means that the scan went on after losing a record. The message is
        // checked as well, so that an abort for some other reason does not pass.
        FAIL() << "a record that could not be stored went unnoticed";
    } catch (ResyncAbort const& abort) {
        EXPECT_EQ(abort.message(), QStringLiteral("Failed to write spool record"));
    }
}

TEST_F(SearchTreeTest, PartialScanFindsLinksOutsideItsPaths)
{
    QString const root = volume(QStringLiteral("vol"), 0);
    writeFile(root + QStringLiteral("/docs/in/a.txt"));
    QDir(root).mkpath(QStringLiteral("docs/out/deeper"));
    // A hard link, so both names share one inode and each shows a link count of 2. The first lies
    // inside the partial path, the second outside it.
    ASSERT_EQ(::link(QFile::encodeName(root + QStringLiteral("/docs/in/a.txt")).constData(),
                     QFile::encodeName(root + QStringLiteral("/docs/out/deeper/b.txt")).constData()),
              0);
    struct stat data {};
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &data), 0);
    // The records give the device number as the volume serial, so the volume needs the same number
    // as its id for the links to be recognised as its own. It is known only once the folder
    // exists, which is why the volume was offered with 0 at first.
    io().mtOffered.first().muiId = data.st_dev;
    // Without this, fileRecord() would describe a.txt with a single link, and there would be no
    // reason to look for another.
    io().mtLinked = {QStringLiteral("docs/in/a.txt")};
    ASSERT_TRUE(build(rulesText(root, "[1]\noperation=write\naction=log_changed_and_data\npath=<v>/docs/\n")));
    scan({root + QStringLiteral("/docs/in")});
    // The partial scan describes docs/in alone.
    QStringList const files = spoolLines(*mFiles, true);
    // The directories on the way are numbered too: docs is 5 and docs/in is 7, while the entries
    // run root 1, volume 2, docs 3, docs/in 4, a.txt 5.
    EXPECT_TRUE(files.contains(QStringLiteral("2 7 5 [1] a.txt")));
    // The second name belongs in the link data alone; a record in the list would mean that the
    // scan had left its partial path.
    EXPECT_FALSE(files.join(QLatin1Char(' ')).contains(QStringLiteral("b.txt")));
    ASSERT_EQ(mLinks->count(), 1);
    LinkData::Group const& group = mLinks->groups().begin().value();
    ASSERT_EQ(group.mtPaths.size(), 2);
    // The second link's directory got a number in the link pass.
    QStringList paths;
    // A link stores its parent's number and its own name; the directory hash turns the number back
    // into a path. A parent that was not numbered would give an empty path and so "/b.txt".
    for (auto const& link : group.mtPaths)
        paths.append(mTree.directoryHash().value(link->muiParentId).msPath + QLatin1Char('/') + link->msName);
    // The order of the links within a group is not part of what is tested.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (QStringList{QStringLiteral("docs/in/a.txt"), QStringLiteral("docs/out/deeper/b.txt")}));
}
