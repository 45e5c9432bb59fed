/*
 * Checks which files and directories NotToBackup keeps out of a backup, first with lists built by
 * hand and then with lists collected from the registry and nottobackup.cfg. A details list names
 * the operating system and holds entries with a path, three flags and an operation; a matcher
 * built from it rates paths as nothing, exclude or live-only. The matching tests send a path
 * through several query forms that must agree. The collection tests give the process a temporary
 * home and registry through environment variables, which have to be set before the fixed paths are
 * initialized. Their results are checked as entries, and in most cases by matching as well.
 */
#include "baselibrary/nottobackup.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>

using Quarn::FixedPath;
using Quarn::NotToBackup;
using Quarn::XmlList;
using Quarn::XmlListIterator;
using Quarn::Platform::Registry;

namespace {

// One entry of a list. Recurse extends it to deeper directories, pattern allows wildcards in the
// directory names, and directory makes it rate a directory instead of the files that match the
// path. In configEntries the operation may be null.
struct EntryS {
    char const* path;
    bool recurse;
    bool pattern;
    bool directory;
    char const* operation;
};

// Writes all five fields even when a flag is false, which is the form a collected list has.
// Entries of the configuration file may leave fields out and are built by configEntries.
XmlList makeEntry(EntryS const& e)
{
    XmlList entry;
    entry.set(QStringLiteral("Path"), QString::fromUtf8(e.path), XmlList::eSetModify);
    entry.set(QStringLiteral("Recurse"), e.recurse, XmlList::eSetModify);
    entry.set(QStringLiteral("Pattern"), e.pattern, XmlList::eSetModify);
    entry.set(QStringLiteral("Directory"), e.directory, XmlList::eSetModify);
    entry.set(QStringLiteral("Operation"), e.operation, XmlList::eSetModify);
    return entry;
}

XmlList makeDetails(char const* osType, std::initializer_list<EntryS> entries)
{
    XmlList list;
    // eSetCreate adds another item under the same name, so the list can hold many items called
    // "Entry".
    for (EntryS const& e : entries)
        list.set(QStringLiteral("Entry"), makeEntry(e), XmlList::eSetCreate);
    XmlList details;
    details.set(QStringLiteral("OSType"), osType, XmlList::eSetModify);
    details.set(QStringLiteral("NotToBackup"), list, XmlList::eSetModify);
    return details;
}

enum KindE { eFile, eDirectory };

// The kind selects the query forms, and one path may appear with both kinds. As a directory
// "/srv/scratch" is excluded, but as a file of that name it is not.
struct RatingS {
    KindE kind;
    char const* path;
    NotToBackup::OpType expected;
};

// The directory components of a path as callers hand them over: the volume
// (the text before the first delimiter) and the directory names.
QStringList componentsOf(QString const& directory, QChar delimiter)
{
    // "/a/b/" splits into an empty volume, "a", "b" and an empty last part. The loop drops empty
    // parts at the end but stops at one component, so the root still yields its volume.
    QStringList components = directory.split(delimiter);
    while (components.size() > 1 && components.last().isEmpty())
        components.removeLast();
    return components;
}

// Rates each path through every query form and checks that they agree.
void expectRatings(NotToBackup const& matcher, std::initializer_list<RatingS> ratings)
{
    // Taken from the matcher, so the same helper serves lists with slashes and lists with
    // backslashes.
    QChar const delimiter = matcher.delimiter();
    for (RatingS const& r : ratings) {
        QString const path = QString::fromUtf8(r.path);
        if (r.kind == eDirectory) {
            EXPECT_EQ(matcher.directoryOpType(path), r.expected) << "directory " << r.path;
            EXPECT_EQ(matcher.directoryOpType(componentsOf(path, delimiter)), r.expected) << "components " << r.path;
            continue;
        }
        EXPECT_EQ(matcher.fileOpType(path), r.expected) << "file " << r.path;
        // For "/var/cache/x" the last delimiter is at index 10. The directory is then
        // "/var/cache/" with its delimiter, the name is "x", and the components below are made
        // from "/var/cache" without it.
        qsizetype const last = path.lastIndexOf(delimiter);
        QString const directory = path.left(last + 1);
        QString const name = path.mid(last + 1);
        EXPECT_EQ(matcher.fileOpType(directory, name), r.expected) << "directory and name " << r.path;

        // Names inside one directory: its own rating and its name expressions.
        QStringList const components = componentsOf(path.left(last), delimiter);
        NotToBackup::Expressions expressions;
        matcher.expressions(expressions, components);
        // A file is covered by its directory's rating or by an expression for its name.
        // "/srv/only/f" is excluded through the directory alone. Taking the maximum relies on
        // eNothing being the lowest value.
        NotToBackup::OpType const fromExpressions =
            std::max(matcher.directoryOpType(components), expressions.opType(name));
        EXPECT_EQ(fromExpressions, r.expected) << "expressions " << r.path;
    }
}

// Sets environment variables for one test and puts the previous values back.
class EnvironmentScope {
public:
    void set(char const* name, QString const& value)
    {
        // Must come before the change, or the new value would be saved as the old one.
        remember(name);
        qputenv(name, QFile::encodeName(value));
    }
    void unset(char const* name)
    {
        remember(name);
        qunsetenv(name);
    }
    ~EnvironmentScope()
    {
        for (auto it = mtSaved.cbegin(); it != mtSaved.cend(); ++it) {
            // The flag tells a variable that was not set from one that was set to an empty value,
            // so the former is removed again and not left behind empty.
            if (it.value().first)
                qputenv(it.key().constData(), it.value().second);
            else
                qunsetenv(it.key().constData());
        }
    }

private:
    void remember(char const* name)
    {
        // Just the first call for a name saves its value. SetUp unsets QUARN_TRACE and a test may
        // set it later; saving again would replace the original with the fixture's state.
        if (!mtSaved.contains(name))
            mtSaved.insert(name, qMakePair(qEnvironmentVariableIsSet(name), qgetenv(name)));
    }
    QMap<QByteArray, QPair<bool, QByteArray>> mtSaved;
};

} // namespace

TEST(NotToBackupMatch, LinuxPathsPlainLocations)
{
    NotToBackup const matcher(makeDetails("Linux", {
        {"/swapfile", false, false, false, "Exclude"},
        {"/var/cache/*", true, false, false, "Exclude"},
        {"/var/log/*.log", false, false, false, "LiveOnly"},
        {"/srv/scratch", true, false, true, "Exclude"},
        {"/srv/only", false, false, true, "Exclude"},
        {"/ignored", false, false, false, "Nothing"},
        {"relative/file", false, false, false, "Exclude"},
        {"noslash", false, false, false, "Exclude"},
    }));
    EXPECT_EQ(matcher.delimiter(), QLatin1Char('/'));
    expectRatings(matcher, {
        {eFile, "/swapfile", NotToBackup::eExclude},
        {eFile, "/SWAPFILE", NotToBackup::eNothing},
        {eFile, "/data/swapfile", NotToBackup::eNothing},
        {eFile, "/swapfile.old", NotToBackup::eNothing},
        {eFile, "/var/cache/x", NotToBackup::eExclude},
        {eFile, "/var/cache/apt/archives/a.deb", NotToBackup::eExclude},
        {eFile, "/var/cachex/a", NotToBackup::eNothing},
        {eDirectory, "/var/cache", NotToBackup::eNothing},
        {eDirectory, "/var/cache/apt", NotToBackup::eNothing},
        {eFile, "/var/log/syslog.log", NotToBackup::eLiveOnly},
        {eFile, "/var/log/syslog.log.1", NotToBackup::eNothing},
        {eFile, "/var/log/apt/term.log", NotToBackup::eNothing},
        {eDirectory, "/srv/scratch", NotToBackup::eExclude},
        {eDirectory, "/srv/scratch/deep/er", NotToBackup::eExclude},
        {eFile, "/srv/scratch/deep/f", NotToBackup::eExclude},
        {eFile, "/srv/scratch", NotToBackup::eNothing},
        {eDirectory, "/srv", NotToBackup::eNothing},
        {eDirectory, "/srv/only", NotToBackup::eExclude},
        {eFile, "/srv/only/f", NotToBackup::eExclude},
        {eDirectory, "/srv/only/sub", NotToBackup::eNothing},
        {eFile, "/srv/only/sub/f", NotToBackup::eNothing},
        {eFile, "/ignored", NotToBackup::eNothing},
        {eFile, "/noslash", NotToBackup::eNothing},
    });
    // A path without any delimiter cannot be split into directory and name. It rates as nothing,
    // although an entry with the same text is in the list.
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("noslash")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.directoryOpType(QStringLiteral("noslash")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.directoryOpType(QStringList()), NotToBackup::eNothing);
    // A relative location is reached only through the empty volume.
    EXPECT_EQ(matcher.fileOpType(QString(), QStringLiteral("relative/"), QStringLiteral("file")),
              NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/relative/file")), NotToBackup::eNothing);
    // A path that names a directory with a trailing delimiter is rated by its last name.
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/var/cache/apt/")), NotToBackup::eExclude);
}

TEST(NotToBackupMatch, RecursionReachesDeeperDirectories)
{
    // Rows with and without recurse share the location "/data/core". The flag lets the name match
    // at any depth below /data, as in "/data/a/b/c/core", but not beside it in /other.
    struct Case {
        bool recurse;
        char const* path;
        NotToBackup::OpType expected;
    } const cases[] = {
        {false, "/data/core", NotToBackup::eExclude},     {false, "/data/sub/core", NotToBackup::eNothing},
        {true, "/data/core", NotToBackup::eExclude},      {true, "/data/sub/core", NotToBackup::eExclude},
        {true, "/data/a/b/c/core", NotToBackup::eExclude}, {true, "/other/core", NotToBackup::eNothing},
    };
    for (Case const& c : cases) {
        NotToBackup const matcher(makeDetails("Linux", {{"/data/core", c.recurse, false, false, "Exclude"}}));
        expectRatings(matcher, {{eFile, c.path, c.expected}});
    }
}

// An asterisk stands for any run of characters within one name and a
// question mark for exactly one character, in file names and in the
// directory components of a pattern location alike.
TEST(NotToBackupMatch, WildcardsAreFileNameGlobs)
{
    NotToBackup const matcher(makeDetails("Linux", {
        {"/opt/names/*.tmp", false, false, false, "Exclude"},
        {"/opt/names/tmp*", false, false, false, "Exclude"},
        {"/opt/names/*mid*", false, false, false, "Exclude"},
        {"/opt/names/a*b", false, false, false, "Exclude"},
        {"/opt/names/file?.dat", false, false, false, "Exclude"},
        {"/opt/names/*.*", false, false, false, "LiveOnly"},
        {"/home/*/.cache/*", true, true, false, "Exclude"},
        {"/mnt/Dir*/cache/*", false, true, false, "Exclude"},
        {"/mnt/v?/cache/*", false, true, false, "Exclude"},
        {"/lit/*/x", false, false, false, "Exclude"},
    }));
    // "report.tmp" fits both "*.tmp" with Exclude and "*.*" with LiveOnly, and live-only wins. The
    // catch-all would hide the outcome of the other expressions, so the next matcher tests them
    // without it.
    expectRatings(matcher, {
        {eFile, "/opt/names/report.tmp", NotToBackup::eLiveOnly},
        {eFile, "/opt/other/report.tmp", NotToBackup::eNothing},
    });

    // Brackets, braces, parentheses and the plus sign are ordinary characters here, although a
    // regular expression would read them differently. The four-byte UTF-8 character becomes two
    // QChar units, and the second name differs in its last byte, so both units have to match.
    NotToBackup const names(makeDetails("Linux", {
        {"/n/*.tmp", false, false, false, "Exclude"},
        {"/n/tmp*", false, false, false, "Exclude"},
        {"/n/*mid*", false, false, false, "Exclude"},
        {"/n/a*b", false, false, false, "Exclude"},
        {"/n/file?.dat", false, false, false, "Exclude"},
        {"/n/(x)+[y]{2}.log", false, false, false, "Exclude"},
        {"/n/\xF0\x9F\x98\x80*", false, false, false, "Exclude"},
    }));
    expectRatings(names, {
        {eFile, "/n/(x)+[y]{2}.log", NotToBackup::eExclude},
        {eFile, "/n/xx[y]yy.log", NotToBackup::eNothing},
        {eFile, "/n/\xF0\x9F\x98\x80party", NotToBackup::eExclude},
        {eFile, "/n/\xF0\x9F\x98\x81party", NotToBackup::eNothing},
        {eFile, "/n/report.tmp", NotToBackup::eExclude},
        {eFile, "/n/.tmp", NotToBackup::eExclude},
        {eFile, "/n/notes.tmp.bak", NotToBackup::eNothing},
        {eFile, "/n/report.TMP", NotToBackup::eNothing},
        {eFile, "/n/tmpfile", NotToBackup::eExclude},
        {eFile, "/n/xtmpfile", NotToBackup::eNothing},
        {eFile, "/n/amidst", NotToBackup::eExclude},
        {eFile, "/n/mi-d", NotToBackup::eNothing},
        {eFile, "/n/ab", NotToBackup::eExclude},
        {eFile, "/n/a*b", NotToBackup::eExclude},
        {eFile, "/n/axyzb", NotToBackup::eExclude},
        {eFile, "/n/abc", NotToBackup::eNothing},
        {eFile, "/n/cab", NotToBackup::eNothing},
        {eFile, "/n/file1.dat", NotToBackup::eExclude},
        {eFile, "/n/file?.dat", NotToBackup::eExclude},
        {eFile, "/n/file12.dat", NotToBackup::eNothing},
        {eFile, "/n/file.dat", NotToBackup::eNothing},
        {eFile, "/n/file1xdat", NotToBackup::eNothing},
    });

    // "*.*" also matches a name without a dot. Read as a plain glob it would require one, so this
    // expression has a rule of its own.
    NotToBackup const all(makeDetails("Linux", {{"/n/*.*", false, false, false, "Exclude"}}));
    expectRatings(all, {
        {eFile, "/n/noextension", NotToBackup::eExclude},
        {eFile, "/n/sub/x.y", NotToBackup::eNothing},
    });

    expectRatings(matcher, {
        {eFile, "/home/ann/.cache/x", NotToBackup::eExclude},
        {eFile, "/home/ann/.cache/fonts/deep/x", NotToBackup::eExclude},
        {eFile, "/home/ann/docs/x", NotToBackup::eNothing},
        {eFile, "/home/.cache/x", NotToBackup::eNothing},
        {eFile, "/home/ann/bob/.cache/x", NotToBackup::eNothing},
        {eFile, "/mnt/Dir/cache/x", NotToBackup::eExclude},
        {eFile, "/mnt/Dir1/cache/x", NotToBackup::eExclude},
        {eFile, "/mnt/Directory/cache/x", NotToBackup::eExclude},
        {eFile, "/mnt/dir1/cache/x", NotToBackup::eNothing},
        {eFile, "/mnt/XDir/cache/x", NotToBackup::eNothing},
        {eFile, "/mnt/Dir/a/cache/x", NotToBackup::eNothing},
        {eFile, "/mnt/Dir1/cache/sub/x", NotToBackup::eNothing},
        {eFile, "/mnt/v1/cache/x", NotToBackup::eExclude},
        {eFile, "/mnt/v/cache/x", NotToBackup::eNothing},
        {eFile, "/mnt/v12/cache/x", NotToBackup::eNothing},
        // Without the pattern flag an asterisk component is a literal name.
        {eFile, "/lit/*/x", NotToBackup::eExclude},
        {eFile, "/lit/any/x", NotToBackup::eNothing},
    });
}

TEST(NotToBackupMatch, LiveOnlyWinsWhicheverComesFirst)
{
    EntryS const exclude = {"/data/db/*", true, false, false, "Exclude"};
    EntryS const liveOnly = {"/data/db/*.db", false, false, false, "LiveOnly"};
    // Same path as liveOnly but recursive. The two become one expression that takes live-only from
    // one entry and the recursion from the other.
    EntryS const sameExclude = {"/data/db/*.db", true, false, false, "Exclude"};
    // Both orders are tried, because merging must not depend on which entry is read first.
    for (XmlList const& details : {makeDetails("Linux", {exclude, liveOnly, sameExclude}),
                                   makeDetails("Linux", {sameExclude, liveOnly, exclude})}) {
        NotToBackup const matcher(details);
        expectRatings(matcher, {
            {eFile, "/data/db/a.db", NotToBackup::eLiveOnly},
            {eFile, "/data/db/a.txt", NotToBackup::eExclude},
            // The shared expression recurses, so deeper .db files are live-only too.
            {eFile, "/data/db/old/a.db", NotToBackup::eLiveOnly},
        });
    }
}

TEST(NotToBackupMatch, WindowsDetailsKeepTheirOwnRules)
{
    // The entries differ in their volume: "C:" fits one drive, a path that starts with a backslash
    // fits every drive tried here, and "?:" stands for any letter. The two entries for "C:\Data\*"
    // differ just in the directory flag.
    NotToBackup const matcher(makeDetails("Windows", {
        {"C:\\pagefile.sys", false, false, false, "Exclude"},
        {"\\Temp\\*", true, false, false, "Exclude"},
        {"C:\\Data\\*", true, false, true, "Exclude"},
        {"C:\\Data\\*", true, false, false, "Exclude"},
        {"?:\\Any\\x.bin", false, false, false, "LiveOnly"},
        {"C:\\Users\\*\\AppData\\Local\\Temp\\*", true, true, false, "Exclude"},
    }));
    EXPECT_EQ(matcher.delimiter(), QLatin1Char('\\'));
    // Names compare without regard to case, unlike in the Linux lists. The directory entry for
    // "C:\Data\*" has no pattern flag, so it rates a directory literally called "*" and not
    // "C:\Data\x". The files below come from the second entry with the same path.
    expectRatings(matcher, {
        {eFile, "C:\\pagefile.sys", NotToBackup::eExclude},
        {eFile, "c:\\PAGEFILE.SYS", NotToBackup::eExclude},
        {eFile, "C:\\sub\\pagefile.sys", NotToBackup::eNothing},
        {eFile, "D:\\pagefile.sys", NotToBackup::eNothing},
        {eFile, "D:\\Temp\\a.txt", NotToBackup::eExclude},
        {eFile, "E:\\temp\\deep\\a.txt", NotToBackup::eExclude},
        {eDirectory, "D:\\Temp", NotToBackup::eNothing},
        {eFile, "C:\\Data\\x\\y.doc", NotToBackup::eExclude},
        {eDirectory, "C:\\Data\\x", NotToBackup::eNothing},
        {eDirectory, "C:\\Data\\*", NotToBackup::eExclude},
        {eFile, "F:\\Any\\x.bin", NotToBackup::eLiveOnly},
        {eFile, "C:\\Users\\anyone\\AppData\\Local\\Temp\\t.tmp", NotToBackup::eExclude},
        {eFile, "C:\\Users\\anyone\\AppData\\Local\\Temp\\a\\t.tmp", NotToBackup::eExclude},
        {eFile, "C:\\Users\\anyone\\AppData\\Roaming\\t.tmp", NotToBackup::eNothing},
    });
    // Ready-made components and a text with a trailing backslash must give the same rating, so
    // callers may use either form.
    EXPECT_EQ(matcher.directoryOpType(QStringList{QStringLiteral("C:"), QStringLiteral("Data"), QStringLiteral("*")}),
              matcher.directoryOpType(QStringLiteral("C:\\Data\\*\\")));
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("C:\\")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("pagefile.sys")), NotToBackup::eNothing);
}

TEST(NotToBackupMatch, OtherSystemsMatchNothing)
{
    // The entry would match on Linux. For another system type the list is not applied at all, and
    // the delimiter is a slash.
    NotToBackup matcher(makeDetails("Mac", {{"/swapfile", false, false, false, "Exclude"}}));
    EXPECT_EQ(matcher.delimiter(), QLatin1Char('/'));
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/swapfile")), NotToBackup::eNothing);
    NotToBackup::Expressions expressions;
    // False means that nothing applies here or further down, and the collection stays empty.
    EXPECT_FALSE(matcher.expressions(expressions, QStringList{QString()}));
    EXPECT_EQ(expressions.size(), 0);

    NotToBackup fresh;
    EXPECT_EQ(fresh.fileOpType(QStringLiteral("/swapfile")), NotToBackup::eNothing);
    EXPECT_TRUE(fresh.currentDetails().isEmpty());
}

TEST(NotToBackupMatch, WriterEntriesStayUntilReplaced)
{
    XmlList writers;
    // Writer entries have the same form as the others but stand in a list of their own, so they
    // can be kept or replaced apart from the rest.
    writers.set(QStringLiteral("Entry"), makeEntry({"/var/lib/writer/*", true, false, false, "Exclude"}),
                XmlList::eSetCreate);
    XmlList first = makeDetails("Linux", {{"/swapfile", false, false, false, "Exclude"}});
    first.set(QStringLiteral("WriterNotToSnapshot"), writers, XmlList::eSetModify);

    NotToBackup matcher(first);
    // Made before the lists are exchanged, so the later checks can show that the copy does not
    // follow its source.
    NotToBackup const copy(matcher);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/var/lib/writer/a/b")), NotToBackup::eExclude);

    // The new details do not mention the writer list, so the previous writer entries stay in force
    // while the ordinary ones are replaced: "/swapfile" is forgotten and "/other" is added.
    matcher.details(makeDetails("Linux", {{"/other", false, false, false, "Exclude"}}));
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/var/lib/writer/a/b")), NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/swapfile")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/other")), NotToBackup::eExclude);
    XmlList kept;
    // The kept writer list also appears in currentDetails, so the details handed out describe what
    // the matcher really applies.
    EXPECT_TRUE(matcher.currentDetails().get(kept, QStringLiteral("WriterNotToSnapshot")));
    EXPECT_EQ(kept.size(), 1u);

    // The copy made before still answers from the first list.
    EXPECT_EQ(copy.fileOpType(QStringLiteral("/swapfile")), NotToBackup::eExclude);
    EXPECT_EQ(copy.fileOpType(QStringLiteral("/other")), NotToBackup::eNothing);

    // A writer list that is present but empty does replace the old one. Leaving the item out keeps
    // the entries, and passing an empty list removes them.
    XmlList emptied = makeDetails("Linux", {});
    emptied.set(QStringLiteral("WriterNotToSnapshot"), XmlList(), XmlList::eSetModify);
    matcher.details(emptied);
    EXPECT_EQ(matcher.fileOpType(QStringLiteral("/var/lib/writer/a/b")), NotToBackup::eNothing);
}

TEST(NotToBackupMatch, ExpressionsCollectOnlyWhatAppliesInADirectory)
{
    NotToBackup const matcher(makeDetails("Linux", {
        {"/a/b/*.tmp", false, false, false, "Exclude"},
        {"/a/*.log", true, false, false, "LiveOnly"},
        {"/x/y/z/core", false, false, false, "Exclude"},
    }));
    NotToBackup::Expressions inB;
    EXPECT_TRUE(matcher.expressions(inB, componentsOf(QStringLiteral("/a/b"), QLatin1Char('/'))));
    // "*.tmp" belongs to this directory and "*.log" reaches it from /a by recursion, which makes
    // two expressions.
    EXPECT_EQ(inB.size(), 2);
    EXPECT_EQ(inB.opType(QStringLiteral("t.tmp")), NotToBackup::eExclude);
    EXPECT_EQ(inB.opType(QStringLiteral("t.log")), NotToBackup::eLiveOnly);

    NotToBackup::Expressions inC;
    EXPECT_TRUE(matcher.expressions(inC, componentsOf(QStringLiteral("/a/b/c"), QLatin1Char('/'))));
    // One level deeper just the recursive "*.log" is left, so a .tmp file is no longer rated.
    EXPECT_EQ(inC.size(), 1);
    EXPECT_EQ(inC.opType(QStringLiteral("t.tmp")), NotToBackup::eNothing);

    // Nothing applies in /x, but a location lies further down.
    NotToBackup::Expressions inX;
    EXPECT_TRUE(matcher.expressions(inX, componentsOf(QStringLiteral("/x"), QLatin1Char('/'))));
    EXPECT_EQ(inX.size(), 0);
    NotToBackup::Expressions inQ;
    // The false result tells a caller that walks a tree that no location applies in /q or lies
    // below it. In /x the result is true with no expressions, because /x/y/z is still to come.
    EXPECT_FALSE(matcher.expressions(inQ, componentsOf(QStringLiteral("/q"), QLatin1Char('/'))));
}

// ---------------------------------------------------------------------------
// Collection from the registry and nottobackup.cfg.

namespace {

// The two keys hold values in which a path may be followed by a switch for recursion. Under Linux
// they are read from the registry file that the fixture names in QUARN_REGISTRY.
QString const gsFilesNotToBackup = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup");
QString const gsFilesNotToSnapshot =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot");

// The path is a QString here, because some expected paths contain the temporary directory and are
// known just at run time.
struct ExpectedEntryS {
    QString path;
    bool recurse;
    bool pattern;
    bool directory;
    char const* operation;
};

// Compares the entries in order, so a list with the right entries in another sequence fails.
void expectEntries(XmlList const& list, QList<ExpectedEntryS> const& expected)
{
    QList<XmlList> entries;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        EXPECT_EQ(it.name(), QStringLiteral("Entry"));
        entries.append(it.getXmlList());
    }
    // Ends the helper on a wrong count. The loop below reads both lists with one index and would
    // otherwise run past the end of the shorter one.
    ASSERT_EQ(entries.size(), expected.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        XmlList const& entry = entries.at(i);
        ExpectedEntryS const& e = expected.at(i);
        // Collects the item names in the order they are stored, so a missing, additional or
        // misplaced field is reported even when the values read below are right.
        QStringList names;
        for (XmlListIterator it = entry.first(); !it.isNull(); it.next())
            names.append(it.name());
        EXPECT_EQ(names, (QStringList{QStringLiteral("Path"), QStringLiteral("Recurse"), QStringLiteral("Pattern"),
                                      QStringLiteral("Directory"), QStringLiteral("Operation")}));
        QString path;
        QString operation;
        // Starts from false, so a flag that cannot be read counts as not set and does not hold an
        // undefined value.
        bool recurse = false;
        bool pattern = false;
        bool directory = false;
        entry.get(path, QStringLiteral("Path"));
        entry.get(recurse, QStringLiteral("Recurse"));
        entry.get(pattern, QStringLiteral("Pattern"));
        entry.get(directory, QStringLiteral("Directory"));
        entry.get(operation, QStringLiteral("Operation"));
        EXPECT_EQ(path, e.path) << i;
        EXPECT_EQ(recurse, e.recurse) << i << " " << e.path.toStdString();
        EXPECT_EQ(pattern, e.pattern) << i << " " << e.path.toStdString();
        EXPECT_EQ(directory, e.directory) << i << " " << e.path.toStdString();
        EXPECT_EQ(operation, QString::fromUtf8(e.operation)) << i << " " << e.path.toStdString();
    }
}

// A home directory, a registry file and a configuration directory of their
// own for one test, with the fixed paths taken from them.
class NotToBackupCollect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        msHome = moDirectory.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(msHome));
        // Redirects registry and home into the temporary directory, so no test reads or writes the
        // settings of the machine it runs on.
        moEnvironment.set("QUARN_REGISTRY", moDirectory.filePath(QStringLiteral("registry.cfg")));
        moEnvironment.set("QUARN_HOME", msHome);
        // These variables can move parts of the suite out of the home directory. They are cleared
        // so that the expected paths do not depend on the caller's environment, and a test that
        // needs one sets it again.
        moEnvironment.unset("QUARN_TRACE");
        moEnvironment.unset("QUARN_REPOSITORY");
        moEnvironment.unset("QUARN_REPOSITORY_STORES");
        moEnvironment.unset("QUARN_REPOSITORY_STREAMS");
        moEnvironment.unset("QUARN_REPOSITORY_STREAM_DATA");
        moEnvironment.unset("QUARN_CATALOG_STORE");
    }

    // Runs before the fixture's members are destroyed, so the fixed paths are dropped while the
    // directory they point into still exists.
    void TearDown() override { FixedPath::reset(); }

    // Not part of SetUp, because a test may first set more variables. The paths are worked out
    // from the environment at this point, and later changes would come too late. The configuration
    // directory is created as well, since writeConfig opens a file in it.
    void initializePaths()
    {
        FixedPath::reset();
        ASSERT_TRUE(FixedPath::initialize());
        ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    }

    // Writes the bytes as they are, which lets a test use the shipped file unchanged. The size
    // check catches a write that stored just a part.
    void writeConfig(QByteArray const& content)
    {
        QFile file(FixedPath::config() + QStringLiteral("/nottobackup.cfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    void writeConfig(bool ignoreRegistry, XmlList const& entries)
    {
        // The switch goes into a clone, so the list passed in keeps nothing but its entries.
        XmlList config = entries.clone();
        config.set(QStringLiteral("IgnoreRegistry"), ignoreRegistry, XmlList::eSetModify);
        writeConfig(config.toBinary());
    }

    // Writes values that collection must treat differently: the recursion switch in both cases of
    // the letter, an empty string between two paths, a plain string value, and a path under the
    // snapshot key.
    void writeRegistry()
    {
        Registry registry;
        ASSERT_EQ(registry.writeMultiString(gsFilesNotToBackup, QStringLiteral("Caches"),
                                            {QStringLiteral("/var/tmp/* /S"), QString(), QStringLiteral("/swapfile")}),
                  Registry::eRegistryOk);
        // Stored as a single string and not as a list of strings. Collection passes over it, so
        // "/etc/shadow" must not appear in the result.
        ASSERT_EQ(registry.writeString(gsFilesNotToBackup, QStringLiteral("Single"), QStringLiteral("/etc/shadow")),
                  Registry::eRegistryOk);
        ASSERT_EQ(registry.writeMultiString(gsFilesNotToBackup, QStringLiteral("Pages"),
                                            {QStringLiteral("/var/spool/pages/* /s")}),
                  Registry::eRegistryOk);
        ASSERT_EQ(registry.writeMultiString(gsFilesNotToSnapshot, QStringLiteral("Snap"),
                                            {QStringLiteral("/var/lib/snap/*")}),
                  Registry::eRegistryOk);
    }

    // Declared before moEnvironment and therefore destroyed after it: the variables are put back
    // first, then the directory and its files are deleted.
    QTemporaryDir moDirectory;
    QString msHome;
    EnvironmentScope moEnvironment;
};

// Builds entries as someone would write them in the file: a flag that is false and a null
// operation or system are left out. The tests can then check the defaults that collection fills
// in.
XmlList configEntries(std::initializer_list<std::pair<EntryS, char const*>> entries)
{
    XmlList list;
    for (auto const& [e, os] : entries) {
        XmlList entry;
        entry.set(QStringLiteral("Path"), QString::fromUtf8(e.path), XmlList::eSetModify);
        if (e.recurse)
            entry.set(QStringLiteral("Recurse"), true, XmlList::eSetModify);
        if (e.pattern)
            entry.set(QStringLiteral("Pattern"), true, XmlList::eSetModify);
        if (e.directory)
            entry.set(QStringLiteral("Directory"), true, XmlList::eSetModify);
        if (e.operation != nullptr)
            entry.set(QStringLiteral("Operation"), e.operation, XmlList::eSetModify);
        if (os != nullptr)
            entry.set(QStringLiteral("OS"), os, XmlList::eSetModify);
        list.set(QStringLiteral("Entry"), entry, XmlList::eSetCreate);
    }
    return list;
}

// The default list shipped in the source tree's config folder.
QString shippedConfig()
{
    // The macro has to expand to a string literal, because the compiler joins it with the rest of
    // the path.
    return QStringLiteral(QUARN_SOURCE_DIR "/config/nottobackup.cfg");
}

} // namespace

TEST_F(NotToBackupCollect, RegistryAndFileGiveTheDetailsList)
{
    moEnvironment.set("QUARN_TEST_SPOOL", QStringLiteral("/var/spool/quarn"));
    initializePaths();
    writeRegistry();
    // An entry without an operation becomes Exclude and an unknown operation becomes Nothing.
    // "Nothing" is dropped without a system but kept with "Linux", and an entry for another system
    // is left out. An environment variable that is not set stays in the path as text, while a
    // suite directory that is not set removes its entry.
    writeConfig(false, configEntries({
        {{"%TEMP%/*.tmp", false, false, false, nullptr}, nullptr},
        {{"%userprofile%/.cache/*", true, false, false, "LiveOnly"}, nullptr},
        {{"/opt/dropped", false, false, false, "Nothing"}, nullptr},
        {{"/opt/kept", false, false, false, "Nothing"}, "Linux"},
        {{"/opt/vista", false, false, false, "Exclude"}, "Vista"},
        {{"%QuarnRuntime%", true, false, true, nullptr}, nullptr},
        {{"%QuarnRepository%", true, false, true, nullptr}, nullptr},
        {{"%QUARN_TEST_SPOOL%/*", true, false, false, "Unknown"}, "Linux"},
        {{"%QUARN_TEST_UNSET%/x", false, false, false, nullptr}, nullptr},
        {{"", false, false, false, nullptr}, nullptr},
    }));

    XmlList const details = NotToBackup::details();
    QString osType;
    EXPECT_TRUE(details.get(osType, QStringLiteral("OSType")));
    EXPECT_EQ(osType, QStringLiteral("Linux"));
    // Writer entries do not come from the registry or the file, so a freshly collected list has no
    // item for them.
    EXPECT_TRUE(details.first(QStringLiteral("WriterNotToSnapshot")).isNull());

    XmlList notToBackup;
    ASSERT_TRUE(details.get(notToBackup, QStringLiteral("NotToBackup")));
    QString const runtime = msHome + QStringLiteral("/runtime");
    expectEntries(notToBackup, {
        {QStringLiteral("/var/tmp/*"), true, false, true, "Exclude"},
        {QStringLiteral("/var/tmp/*"), true, false, false, "Exclude"},
        {QStringLiteral("/swapfile"), false, false, false, "Exclude"},
        {QStringLiteral("/var/spool/pages/*"), true, false, true, "Exclude"},
        {QStringLiteral("/var/spool/pages/*"), true, false, false, "Exclude"},
        {QStringLiteral("/tmp/*.tmp"), false, false, false, "Exclude"},
        {QStringLiteral("/var/tmp/*.tmp"), false, false, false, "Exclude"},
        {QStringLiteral("/root/.cache/*"), true, false, false, "LiveOnly"},
        {QStringLiteral("/home/*/.cache/*"), true, true, false, "LiveOnly"},
        {QStringLiteral("/opt/kept"), false, false, false, "Nothing"},
        {runtime, true, false, true, "Exclude"},
        {QStringLiteral("/var/spool/quarn/*"), true, false, false, "Nothing"},
        {QStringLiteral("%QUARN_TEST_UNSET%/x"), false, false, false, "Exclude"},
    });
    // Paths from the snapshot key stay in a list of their own. The matcher does not use that list,
    // so "/var/lib/snap/x" is rated as nothing below.
    XmlList notToSnapshot;
    ASSERT_TRUE(details.get(notToSnapshot, QStringLiteral("NotToSnapshot")));
    expectEntries(notToSnapshot, {{QStringLiteral("/var/lib/snap/*"), false, false, false, "Exclude"}});

    NotToBackup const matcher(details);
    expectRatings(matcher, {
        {eFile, "/var/tmp/a", NotToBackup::eExclude},
        {eFile, "/var/tmp/a/b/c", NotToBackup::eExclude},
        {eDirectory, "/var/tmp", NotToBackup::eNothing},
        {eFile, "/swapfile", NotToBackup::eExclude},
        {eFile, "/tmp/x.tmp", NotToBackup::eExclude},
        {eFile, "/tmp/sub/x.tmp", NotToBackup::eNothing},
        {eFile, "/root/.cache/a/b", NotToBackup::eLiveOnly},
        {eFile, "/home/ann/.cache/a", NotToBackup::eLiveOnly},
        {eFile, "/home/ann/.config/a", NotToBackup::eNothing},
        {eFile, "/opt/kept", NotToBackup::eNothing},
        {eFile, "/opt/vista", NotToBackup::eNothing},
        {eFile, "/opt/dropped", NotToBackup::eNothing},
        {eFile, "/var/spool/quarn/x", NotToBackup::eNothing},
        {eFile, "/var/lib/snap/x", NotToBackup::eNothing},
        {eFile, "/etc/shadow", NotToBackup::eNothing},
    });
    // The runtime tree below the home directory is kept out, but the home directory itself and the
    // configuration in it stay in the backup.
    QString const traceFile = runtime + QStringLiteral("/trace/hub.tra");
    EXPECT_EQ(matcher.fileOpType(traceFile), NotToBackup::eExclude);
    EXPECT_EQ(matcher.directoryOpType(runtime), NotToBackup::eExclude);
    EXPECT_EQ(matcher.directoryOpType(msHome), NotToBackup::eNothing);
    EXPECT_EQ(matcher.fileOpType(msHome + QStringLiteral("/db/config/nottobackup.cfg")), NotToBackup::eNothing);
}

TEST_F(NotToBackupCollect, IgnoreRegistryKeepsOnlyTheFile)
{
    initializePaths();
    // The registry is filled although the file tells collection to ignore it. Without these values
    // the test would pass even if the switch did nothing.
    writeRegistry();
    writeConfig(true, configEntries({{{"/data/skip", false, false, false, nullptr}, nullptr}}));
    XmlList const details = NotToBackup::details();
    // With the registry ignored, the snapshot list is missing altogether and not just empty.
    EXPECT_TRUE(details.first(QStringLiteral("NotToSnapshot")).isNull());
    XmlList notToBackup;
    ASSERT_TRUE(details.get(notToBackup, QStringLiteral("NotToBackup")));
    expectEntries(notToBackup, {{QStringLiteral("/data/skip"), false, false, false, "Exclude"}});
}

TEST_F(NotToBackupCollect, NoRegistryAndNoFileGiveAnEmptyList)
{
    initializePaths();
    XmlList const details = NotToBackup::details();
    EXPECT_TRUE(details.first(QStringLiteral("NotToSnapshot")).isNull());
    XmlList notToBackup;
    // The list is present even when it has no entries, so a reader can tell an empty result from a
    // missing one.
    EXPECT_TRUE(details.get(notToBackup, QStringLiteral("NotToBackup")));
    EXPECT_EQ(notToBackup.size(), 0u);
    // The missing file is created empty.
    EXPECT_TRUE(QFileInfo::exists(FixedPath::config() + QStringLiteral("/nottobackup.cfg")));
}

TEST_F(NotToBackupCollect, ShippedDefaultsKeepSystemAndSuiteTreesOut)
{
    QString const repository = moDirectory.filePath(QStringLiteral("repository"));
    QString const trace = moDirectory.filePath(QStringLiteral("trace"));
    // Repository, catalog and trace are placed outside the home directory, so their ratings cannot
    // come from an entry for the home tree. They have to be set before the paths are initialized.
    moEnvironment.set("QUARN_REPOSITORY", repository);
    moEnvironment.set("QUARN_CATALOG_STORE", moDirectory.filePath(QStringLiteral("catalog")));
    moEnvironment.set("QUARN_TRACE", trace);
    initializePaths();
    QString const shipped = shippedConfig();
    QFile file(shipped);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << shipped.toStdString();
    // Copies the shipped file byte for byte to the place where collection looks for it, so the
    // test fails if the defaults can no longer be read.
    writeConfig(file.readAll());
    {
        // The scope ends the Registry object before details() collects. The value adds a path of
        // its own, and the rating of "/var/cache/apt/x.deb" shows that the shipped defaults leave
        // the registry in use.
        Registry registry;
        ASSERT_EQ(registry.writeMultiString(gsFilesNotToBackup, QStringLiteral("Extra"),
                                            {QStringLiteral("/var/cache/* /s")}),
                  Registry::eRegistryOk);
    }

    NotToBackup const matcher(NotToBackup::details());
    // System trees are excluded both as directories and for the files in them. Names are compared
    // as a whole, so "/procfs" is not caught by "/proc", and a plain file called "/proc" is not
    // caught by a directory entry.
    expectRatings(matcher, {
        {eDirectory, "/proc", NotToBackup::eExclude},
        {eDirectory, "/proc/1/task", NotToBackup::eExclude},
        {eFile, "/proc/cpuinfo", NotToBackup::eExclude},
        {eFile, "/proc/1/status", NotToBackup::eExclude},
        {eDirectory, "/sys/kernel", NotToBackup::eExclude},
        {eFile, "/sys/kernel/mm/x", NotToBackup::eExclude},
        {eFile, "/dev/null", NotToBackup::eExclude},
        {eDirectory, "/dev", NotToBackup::eExclude},
        {eFile, "/run/lock/x.pid", NotToBackup::eExclude},
        {eDirectory, "/procfs", NotToBackup::eNothing},
        {eFile, "/procfs/x", NotToBackup::eNothing},
        {eFile, "/proc", NotToBackup::eNothing},
        {eFile, "/home/ann/report.odt", NotToBackup::eNothing},
        {eFile, "/var/cache/apt/x.deb", NotToBackup::eExclude},
        {eFile, "/var/lib/dpkg/status", NotToBackup::eNothing},
        {eDirectory, "/", NotToBackup::eNothing},
    });
    EXPECT_EQ(matcher.directoryOpType(msHome + QStringLiteral("/runtime")), NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(msHome + QStringLiteral("/runtime/tmp/x")), NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(trace + QStringLiteral("/hub.tra")), NotToBackup::eExclude);
    // Stores and streams lie below the repository, and the matcher must reach them through the
    // suite's variable. The configuration in the home directory has to stay in the backup.
    EXPECT_EQ(matcher.directoryOpType(repository + QStringLiteral("/stores")), NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(repository + QStringLiteral("/streams/s1/data")), NotToBackup::eExclude);
    EXPECT_EQ(matcher.fileOpType(msHome + QStringLiteral("/db/config/hub.cfg")), NotToBackup::eNothing);
    EXPECT_EQ(matcher.directoryOpType(msHome), NotToBackup::eNothing);
}

TEST_F(NotToBackupCollect, UnsetSuiteDirectoriesAddNothing)
{
    initializePaths();
    writeConfig(false, configEntries({
        {{"%QuarnRepository%", true, false, true, nullptr}, nullptr},
        {{"%QuarnRepository%/*", true, false, false, nullptr}, nullptr},
    }));
    XmlList notToBackup;
    ASSERT_TRUE(NotToBackup::details().get(notToBackup, QStringLiteral("NotToBackup")));
    EXPECT_EQ(notToBackup.size(), 0u);
}

TEST(NotToBackupOtherDetails, WriterPathsBecomeEntries)
{
    XmlList writerList;
    writerList.set(QStringLiteral("Files"), QStringLiteral("\\\\?\\/data/writer/* /s"), XmlList::eSetCreate);
    writerList.set(QStringLiteral("Other"), QStringLiteral("/data/one.db"), XmlList::eSetCreate);
    // Just string items count as paths. The nested list and the number are passed over, even
    // though the list contains an item called "Path", and three entries remain.
    XmlList nested;
    nested.set(QStringLiteral("Path"), QStringLiteral("/nested"), XmlList::eSetModify);
    writerList.set(QStringLiteral("Nested"), nested, XmlList::eSetCreate);
    writerList.set(QStringLiteral("Number"), 7u, XmlList::eSetCreate);

    XmlList const entries = NotToBackup::otherDetails(writerList);
    expectEntries(entries, {
        {QStringLiteral("/data/writer/*"), true, false, true, "Exclude"},
        {QStringLiteral("/data/writer/*"), true, false, false, "Exclude"},
        {QStringLiteral("/data/one.db"), false, false, false, "Exclude"},
    });

    XmlList details = makeDetails("Linux", {});
    // Puts the converted entries where a matcher looks for writer entries. The ordinary list is
    // empty, so every rating below comes from them.
    details.set(QStringLiteral("WriterNotToSnapshot"), entries, XmlList::eSetModify);
    NotToBackup const matcher(details);
    expectRatings(matcher, {
        {eFile, "/data/writer/a/b", NotToBackup::eExclude},
        {eFile, "/data/one.db", NotToBackup::eExclude},
        {eFile, "/nested", NotToBackup::eNothing},
    });
}
