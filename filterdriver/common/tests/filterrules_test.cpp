#include "filterdriver/common/filterrules.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <initializer_list>

// Readable failure messages for Qt texts.
inline void PrintTo(QString const& text, std::ostream* stream)
{
    *stream << '"' << text.toStdString() << '"';
}

namespace {

// Rules state sizes in whole MiB while matchingRules() takes bytes, so the size cases multiply by
// this. It is 64 bits wide because one case goes up to 2^50 bytes.
constexpr quint64 MIB = 1024 * 1024;

// A rules file in a temporary directory. The first line belongs to the rules
// writer and is never parsed.
class RulesFile {
public:
    // The first line is written separately from the body, so a body starts directly with its first
    // parsed line. If the file can't be opened the constructor reports nothing, and the later load
    // fails instead. The QFile closes at the end of the constructor, so the whole text is on disk
    // before anything reads it.
    explicit RulesFile(QByteArray const& body, QByteArray const& firstLine = "$1\n")
    {
        msPath = moDirectory.filePath(QStringLiteral("filterrules.cfg"));
        QFile file(msPath);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(firstLine);
            file.write(body);
        }
    }
    QString const& path() const { return msPath; }

private:
    // QTemporaryDir deletes the directory when it is destroyed, so path() names an existing file
    // only while the RulesFile lives.
    QTemporaryDir moDirectory;
    QString msPath;
};

QStringList const MOUNT_POINTS = {QStringLiteral("/srv/alpha"), QStringLiteral("/srv/beta")};

// Loads body with keyword set 3 and no choice of rules, as resync does.
bool loadRules(FilterRules& rules, QByteArray const& body, int keywordSet = 3, QSet<int> const& actions = {})
{
    // Must be a named local: the file has to exist until load() returns, and it is removed right
    // after.
    RulesFile file(body);
    return rules.load({}, {}, actions, file.path(), keywordSet);
}

// Gives one attribute list of one rule. A rule number that isn't in the table yields a default
// Rule and so an empty list, which means that an empty result alone doesn't prove that the rule
// was loaded.
QList<FilterRules::Attribute> attributes(FilterRules const& rules, int rule, FilterAttribute type)
{
    // value() returns a temporary Rule, so the list has to be returned by value; a reference into
    // it would dangle.
    return rules.rules().value(rule).matAttributes[type];
}

// Returns the numbers of the matching rules in the order matchingRules() appends them. The
// defaults describe a file with modification time 0, size 0, an owner that could not be had and a
// fixed read-write file system. Note that fsType comes last here but fourth-to-last in
// matchingRules(). The bool result is dropped, so tests of it call matchingRules() directly.
QList<int> matchIds(FilterRules const& rules, int operation, QString const& directory, QString const& name,
                    quint32 modified = 0, quint64 size = 0, QString const& owner = QString(), int fsType = eFsFixedRW)
{
    QList<FilterRules::RuleMatch> matches;
    rules.matchingRules(matches, operation, directory, name, fsType, owner, modified, size);
    QList<int> ids;
    for (FilterRules::RuleMatch const& match : matches)
        ids.append(match.miRuleId);
    return ids;
}

quint32 nowSeconds()
{
    // The clock value is divided by 1000 to get the seconds since 1970 that the modified argument
    // uses.
    return static_cast<quint32>(Quarn::Context::systemTime() / 1000);
}

// Each row gives a body, the keyword set, the wanted actions and the expected outcome. A load
// fails on a refused line, and also when no rule is left after the choice: "[2]" with log_changed
// fails when only action 4 is wanted. Rule 0 alone is enough for success.
TEST(FilterRulesLoad, FilesAndTheirResults)
{
    struct Case {
        char const* name;
        // A QByteArray rather than a C string because one body holds a NUL byte. That row passes
        // its length explicitly: 4 bytes for the header, 12 for the path line with its NUL, and 1
        // for the newline make 17.
        QByteArray body;
        int keywordSet;
        // Plain enum numbers: {4} asks for eActionLogChangedAndData. The empty set asks for all
        // rules.
        QSet<int> actions;
        bool loaded;
        QList<int> rules;
    } const cases[] = {
        {"only comments", "# nothing\n\n#more\n", 3, {}, false, {}},
        {"empty file", "", 3, {}, false, {}},
        {"rule zero kept whatever the actions", "[0]\n-path=/windows/\n", 3, {4}, true, {0}},
        {"rule without action dropped", "[0]\n-path=/tmp/\n[1]\noperation=write\n", 3, {4}, true, {0}},
        {"no rule left", "[2]\noperation=write\naction=log_changed\n", 3, {4}, false, {}},
        {"wanted action kept", "[2]\noperation=write\naction=log_changed_and_data\n", 3, {4}, true, {2}},
        {"only the first action counts",
         "[2]\naction=log_changed\naction=log_changed_and_data\n", 3, {4}, false, {}},
        {"value lines before any rule ignored", "nonsense=1\npath=/x/\n[1]\naction=log_access\n", 3, {}, true, {1}},
        {"version lines ignored", "[1]\n$7\naction=log_access\n", 3, {}, true, {1}},
        {"carriage returns end lines", "[1]\r\naction=log_access\r[2]\raction=log_access", 3, {}, true, {1, 2}},
        {"hexadecimal rule number", "[0x10]\naction=log_access\n", 3, {}, true, {16}},
        {"header without bracket", "[1\naction=log_access\n", 3, {}, false, {}},
        {"header not a number", "[x1]\n", 3, {}, false, {}},
        {"header beyond an int", "[2147483648]\n", 3, {}, false, {}},
        {"line without equals", "[1]\naction\n", 3, {}, false, {}},
        {"leading blank makes an unknown key", "[1]\n path=/\n", 3, {}, false, {}},
        {"unknown key", "[1]\ncolour=blue\n", 3, {}, false, {}},
        {"keywords are case-sensitive", "[1]\nmode=Sync\n", 3, {}, false, {}},
        {"time is never accepted", "[1]\ntime=5\n", 3, {}, false, {}},
        {"size beyond 32 bits", "[1]\nsize=4294967296\n", 3, {}, false, {}},
        {"size of 32 bits", "[1]\nsize=4294967295\n", 3, {}, true, {1}},
        {"number with a stray character", "[1]\nolder=12a\n", 3, {}, false, {}},
        {"exuser refused by keyword set 1", "[1]\nexuser=Bob\n", 1, {}, false, {}},
        {"exuser refused by keyword set 2", "[1]\nexuser=Bob\n", 2, {}, false, {}},
        {"owner refused by keyword set 1", "[1]\nowner=S-1-22-1-5\n", 1, {}, false, {}},
        {"no case table", "[1]\npath=/data/\n", 4, {}, false, {}},
        {"file name holding the separator", "[1]\nfilename=a/b.txt\n", 3, {}, false, {}},
        {"two stars without a dot", "[1]\nfilename=a*b*c\n", 3, {}, false, {}},
        {"three stars", "[1]\nfilename=*.a*.b*\n", 3, {}, false, {}},
        {"process star the daemon cannot place", "[1]\nprocess=a**\n", 3, {}, false, {}},
        {"star inside one component", "[1]\npath=/a/x*y/\n", 3, {}, true, {1}},
        {"two stars in one component", "[1]\npath=/a/*x*/b/\n", 3, {}, false, {}},
        {"star in a path's file name", "[1]\npath=/data/*.doc\n", 3, {}, false, {}},
        {"star in a path without directory", "[1]\npath=*.doc\n", 3, {}, false, {}},
        {"eight stars", "[1]\npath=/*/*/*/*/*/*/*/*/\n", 3, {}, true, {1}},
        {"nine stars", "[1]\npath=/*/*/*/*/*/*/*/*/*/\n", 3, {}, false, {}},
        {"bad SID", "[1]\nuid=S-1-5-4294967296\n", 3, {}, false, {}},
        {"SID with too many sub-authorities", "[1]\nuid=S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16\n", 3, {}, false, {}},
        {"packed byte too large", "[1]\nguid=B256\n", 3, {}, false, {}},
        {"NUL byte", QByteArray("[1]\npath=/da\0ta/\n", 17), 3, {}, false, {}},
        {"invalid UTF-8", "[1]\nprocess=\xff\xfe\n", 3, {}, false, {}},
        {"invalid UTF-8 in a comment", "#\xff\n[1]\naction=log_access\n", 3, {}, true, {1}},
        {"unexpanded macro loads", "[1]\npath=$[HOME]/docs/\n", 3, {}, true, {1}},
    };
    for (Case const& c : cases) {
        FilterRules rules(QLatin1Char('/'), MOUNT_POINTS);
        EXPECT_EQ(loadRules(rules, c.body, c.keywordSet, c.actions), c.loaded) << c.name;
        EXPECT_EQ(rules.loaded(), c.loaded) << c.name;
        // The key list is compared only after a successful load, so the empty lists in the failing
        // rows say nothing about what the table holds then.
        if (c.loaded) {
            EXPECT_EQ(rules.rules().keys(), c.rules) << c.name;
        }
    }
}

// Checks the size limit on both sides with content that would parse either way, so that only the
// byte count can make the difference.
TEST(FilterRulesLoad, MissingAndOversizedFiles)
{
    FilterRules missing(QLatin1Char('/'), {});
    EXPECT_FALSE(missing.load({}, {}, {}, QStringLiteral("/nonexistent/filterrules.cfg"), 3));

    QByteArray body = "[1]\naction=log_access\n";
    QByteArray const filler = "# " + QByteArray(1000, 'x') + "\n";
    // The 3 is the length of the "$1\n" line that RulesFile puts in front and that counts towards
    // the file size. Starting from 22 bytes, 130 filler lines of 1003 bytes fit and bring the body
    // to 130412.
    while (body.size() + 3 + filler.size() <= FilterRules::MAXIMUM_FILE_BYTES)
        body += filler;
    // Fills the remaining 657 bytes with one unterminated comment line. With the 3 bytes of the
    // first line the file is then exactly 131072 bytes, the largest size accepted.
    body += QByteArray(FilterRules::MAXIMUM_FILE_BYTES - 3 - body.size(), '#');
    FilterRules atLimit(QLatin1Char('/'), {});
    EXPECT_TRUE(loadRules(atLimit, body));
    FilterRules beyond(QLatin1Char('/'), {});
    // The extra "#" merely lengthens the last comment, so the refusal can come only from the size.
    EXPECT_FALSE(loadRules(beyond, body + "#"));
}

// A second "[3]" starts the rule afresh instead of adding to it. The operation=write of the first
// block is lost, and firstOperation() falls back to eOpInvalid.
TEST(FilterRulesLoad, RepeatedHeaderEmptiesTheRule)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[3]\noperation=write\n[3]\naction=log_changed\n"));
    EXPECT_TRUE(attributes(rules, 3, eAttrOperation).isEmpty());
    ASSERT_EQ(attributes(rules, 3, eAttrAction).size(), 1);
    EXPECT_EQ(attributes(rules, 3, eAttrAction).first().muiNumber, unsigned(eActionLogChanged));
    EXPECT_EQ(rules.rules().value(3).firstOperation(), eOpInvalid);
}

// Keyword set 3 lowers paths and process names, set 2 lowers process names but keeps paths, and
// set 1 keeps both as written. The stored form matters because matching compares text exactly, so
// callers must ask with names in the same case.
TEST(FilterRulesLoad, KeywordSetsAndPathForms)
{
    FilterRules lowered(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(lowered, "[1]\npath=/Data/\nprocess=Make\nowner=S-1-22-1-0042\n", 3));
    QList<FilterRules::Attribute> const paths = attributes(lowered, 1, eAttrPath);
    ASSERT_EQ(paths.size(), 1);
    // Refers into the local list above, which must stay alive as long as this is used.
    FilterRules::Path const& path = paths.first().moPath;
    // The three forms of one path differ in their separators: the text loses the closing one, the
    // part keeps both ends as "/data/", and the component has none.
    EXPECT_EQ(path.msText, "/data");
    EXPECT_TRUE(path.mbHasDirectory);
    EXPECT_TRUE(path.mbWholeTree);
    EXPECT_EQ(path.mtParts, QStringList{"/data/"});
    EXPECT_EQ(path.mtComponents, QStringList{"data"});
    EXPECT_FALSE(path.moFileName.hasPattern());
    EXPECT_EQ(attributes(lowered, 1, eAttrProcess).first().msText, "make");
    // Owners are compared as identifiers: kept in their standard text.
    EXPECT_EQ(attributes(lowered, 1, eAttrFileOwner).first().msText, "S-1-22-1-42");

    FilterRules kept(QLatin1Char('/'), {});
    // Has to come before load(), since values are cased while they are parsed. It covers paths and
    // file names only: the process name is still lowered under keyword set 3.
    kept.setKeepNameCase(true);
    ASSERT_TRUE(loadRules(kept, "[1]\npath=/Data/Report.Doc\nfilename=X*\nprocess=Make\n", 3));
    EXPECT_EQ(attributes(kept, 1, eAttrPath).first().moPath.msText, "/Data/Report.Doc");
    EXPECT_EQ(attributes(kept, 1, eAttrFileName).first().moName.text(), "X*");
    EXPECT_EQ(attributes(kept, 1, eAttrProcess).first().msText, "make");

    FilterRules asWritten(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(asWritten, "[1]\npath=/Data/\nprocess=Make\n", 1));
    EXPECT_EQ(attributes(asWritten, 1, eAttrPath).first().moPath.msText, "/Data");
    EXPECT_EQ(attributes(asWritten, 1, eAttrProcess).first().msText, "Make");

    FilterRules processLowered(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(processLowered, "[1]\npath=/Data/\nprocess=Make\n", 2));
    EXPECT_EQ(attributes(processLowered, 1, eAttrPath).first().moPath.msText, "/Data");
    EXPECT_EQ(attributes(processLowered, 1, eAttrProcess).first().msText, "make");

    FilterRules users(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(users, "[1]\nexuser=Bob\n-exuser=Eve\n", 3));
    EXPECT_EQ(attributes(users, 1, eAttrExUser).first().msText, "bob");

    FilterRules file(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(file, "[1]\npath=/data/*/x.doc\npath=report.txt\npath=/a/x*y/\n", 3));
    QList<FilterRules::Attribute> const forms = attributes(file, 1, eAttrPath);
    ASSERT_EQ(forms.size(), 3);
    EXPECT_TRUE(forms.at(0).moPath.mbWholeTree);
    EXPECT_EQ(forms.at(0).moPath.mtParts, QStringList{"/data/"});
    EXPECT_EQ(forms.at(0).moPath.moFileName.text(), "x.doc");
    EXPECT_FALSE(forms.at(1).moPath.mbHasDirectory);
    EXPECT_EQ(forms.at(1).moPath.moFileName.text(), "report.txt");
    EXPECT_EQ(forms.at(2).moPath.mtParts, (QStringList{"/a/x", "y/"}));
    EXPECT_TRUE(forms.at(2).moPath.mbWholeTree);
}

TEST(FilterRulesLoad, EveryVolumeForm)
{
    FilterRules two(QLatin1Char('/'), MOUNT_POINTS);
    ASSERT_TRUE(loadRules(two, "[1]\npath=*/Temp/\n"));
    QList<FilterRules::Attribute> const paths = attributes(two, 1, eAttrPath);
    ASSERT_EQ(paths.size(), 2);
    // Keyword set 3 lowers the whole path, mount point included, as callers
    // lower the paths they ask about.
    EXPECT_EQ(paths.at(0).moPath.msText, "/srv/alpha/temp");
    EXPECT_EQ(paths.at(1).moPath.msText, "/srv/beta/temp");

    // A mount point that is itself the separator must not produce a doubled one: the result is
    // "/temp", not "//temp".
    FilterRules root(QLatin1Char('/'), {QStringLiteral("/")});
    ASSERT_TRUE(loadRules(root, "[1]\npath=*/temp/\n"));
    EXPECT_EQ(attributes(root, 1, eAttrPath).first().moPath.msText, "/temp");

    // Without mount points the line is accepted but adds nothing, so the rule stays in the table
    // with an empty path list.
    FilterRules none(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(none, "[1]\npath=*/temp/\naction=log_access\n"));
    EXPECT_TRUE(attributes(none, 1, eAttrPath).isEmpty());
}

// The volumes of "*/" come from the installation's volume table.
class FilterRulesVolumes : public ::testing::Test {
protected:
    // Builds a private installation: an empty registry file and a home directory, both inside the
    // temporary directory. The old values are saved first, because TearDown() puts them back even
    // when an assertion here fails.
    void SetUp() override
    {
        mqSavedHome = qgetenv("QUARN_HOME");
        mqSavedRegistry = qgetenv("QUARN_REGISTRY");
        QString const home = moDirectory.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        // The temporary QFile is closed and destroyed at the end of the statement and leaves an
        // empty file behind.
        QFile(moDirectory.filePath(QStringLiteral("registry.cfg"))).open(QIODevice::WriteOnly);
        qputenv("QUARN_REGISTRY", QFile::encodeName(moDirectory.filePath(QStringLiteral("registry.cfg"))));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        // Both variables are set before this reset and the initialize() that follows, so that
        // paths held from an earlier test don't outlive the change of environment.
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        // The tests write volumes.cfg into this directory, and opening a file for writing doesn't
        // create its parents.
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    }
    // Google Test calls this after each test, also when SetUp() or the test failed. The paths are
    // reset so that later tests in the process don't go on using the temporary home.
    void TearDown() override
    {
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mqSavedHome);
        restore("QUARN_REGISTRY", mqSavedRegistry);
    }
    static void restore(char const* name, QByteArray const& value)
    {
        // qgetenv() gives a null array for a variable that wasn't set. Such a variable is removed
        // again, because setting it to an empty text would leave it defined.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Produces one volume entry of the table as a nested list of named fields. The same path
    // serves as mount point and backing directory.
    static QByteArray volume(char const* letter, char const* mountPoint)
    {
        QByteArray item = " <item name=\"Volume\" argtype=\"list\">\n";
        // Appends to item through a reference. Names and values go in unescaped, so they must hold
        // no XML markup characters.
        auto const field = [&item](char const* name, char const* value) {
            item += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" + value +
                    "</value></item>\n";
        };
        field("Letter", letter);
        field("MountPoint", mountPoint);
        field("BackingDirectory", mountPoint);
        field("Snapshot", "none");
        return item + " </item>\n";
    }

    QTemporaryDir moDirectory;
    QByteArray mqSavedHome;
    QByteArray mqSavedRegistry;
};

TEST_F(FilterRulesVolumes, EveryVolumeOfTheTable)
{
    // The table has to be complete and closed before the default constructor below runs, since
    // that is where the mount points are read.
    QFile table(Quarn::FixedPath::config() + QStringLiteral("/volumes.cfg"));
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    table.write("<quarnxmllist>\n" + volume("D", "/srv/data") + volume("E", "/home") + "</quarnxmllist>\n");
    table.close();

    FilterRules rules;
    // The stored mount points end with a separator whatever the table says, so a rule's remainder
    // can be joined on directly.
    EXPECT_EQ(rules.fixedDrives(), (QStringList{"/srv/data/", "/home/"}));
    ASSERT_TRUE(loadRules(rules, "[1]\noperation=write\npath=*/*/projects/\n"));
    EXPECT_EQ(matchIds(rules, eOpWrite, "/srv/data/x/projects/", "f"), QList<int>{1});
    EXPECT_EQ(matchIds(rules, eOpWrite, "/home/bob/projects/a/", "f"), QList<int>{1});
    EXPECT_TRUE(matchIds(rules, eOpWrite, "/opt/bob/projects/", "f").isEmpty());
}

TEST_F(FilterRulesVolumes, NoTableNoVolumes)
{
    // No volumes.cfg has been written here. The absent table gives an empty list and no failure.
    FilterRules rules;
    EXPECT_TRUE(rules.fixedDrives().isEmpty());
}

// A pattern with a star is held as three parts: the text before the first star, the text between
// two stars and the text after the last one. Unused positions stay empty, while a name without a
// star is a single part.
TEST(FilterRulesLoad, FileNamePatterns)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[1]\nfilename=*.doc\nfilename=abc*\nfilename=a*b\nfilename=*.tar.*\nfilename=x.txt\n"
                                 "filename=\n"));
    QList<FilterRules::Attribute> const names = attributes(rules, 1, eAttrFileName);
    ASSERT_EQ(names.size(), 6);
    EXPECT_EQ(names.at(0).moName.parts(), (QStringList{"", "", ".doc"}));
    EXPECT_EQ(names.at(1).moName.parts(), (QStringList{"abc", "", ""}));
    EXPECT_EQ(names.at(2).moName.parts(), (QStringList{"a", "", "b"}));
    EXPECT_EQ(names.at(3).moName.parts(), (QStringList{"", ".tar.", ""}));
    // Position 4 is the second dot of ".tar.", counted from 0.
    EXPECT_EQ(names.at(3).moName.dotAnchor(), 4);
    EXPECT_EQ(names.at(4).moName.parts(), QStringList{"x.txt"});
    // An empty value is accepted and still adds an attribute, but one without a pattern.
    EXPECT_FALSE(names.at(5).moName.hasPattern());
}

// Identifiers are converted to binary at load time. A SID takes 8 bytes for its head and 4 for
// each sub-authority, so the five numbers after "S-1-5" give 8 + 5 * 4 = 28 bytes. The last one,
// 500, is 0x1f4 and ends up low byte first as f4010000.
TEST(FilterRulesLoad, IdentifiersAndPackedBytes)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[1]\nuid=S-1-5-21-1-2-3-500\nguid=L1,S2,S3,B1,B2,B3,B4,B5,B6,B7,B8\n"
                                 "guid=7,,x,B\n"));
    QByteArray const sid = attributes(rules, 1, eAttrUid).first().mqBytes;
    EXPECT_EQ(sid.toHex(), "010500000000000515000000010000000200000003000000f4010000");
    EXPECT_EQ(sid.size(), 28);
    QList<FilterRules::Attribute> const groups = attributes(rules, 1, eAttrGid);
    // The letter sets the width: L takes 4 bytes, S takes 2 and B takes 1, with the low byte
    // first. L1, S2, S3 and eight B values fill the 16 bytes of a GUID.
    EXPECT_EQ(groups.at(0).mqBytes.toHex(), "01000000020003000102030405060708");
    // Parts without usable digits don't fail the load, unlike a byte value that is too large. The
    // line packs to nine bytes, 07 followed by zeros.
    EXPECT_EQ(groups.at(1).mqBytes.toHex(), "070000000000000000");
}

// Keywords become their enum numbers when the line is parsed. A minus before the key clears
// mbInclude and leaves the value alone, numbers may be hexadecimal (0x10 gives 16), and an empty
// number reads as 0.
TEST(FilterRulesLoad, KeywordValues)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[1]\nmode=sync\noperation=notes\naction=block_operation\nfstype=temprom\n"
                                 "-older=0x10\nnewer=\n"));
    EXPECT_EQ(rules.rules().value(1).firstCommsMode(), eCommsSync);
    EXPECT_EQ(rules.rules().value(1).firstOperation(), eOpNotes);
    EXPECT_EQ(rules.rules().value(1).firstAction(), eActionBlockOperation);
    EXPECT_EQ(rules.rules().value(1).fsTypes(), QList<int>{eFsTempRom});
    EXPECT_EQ(attributes(rules, 1, eAttrOlder).first().muiNumber, 16u);
    EXPECT_FALSE(attributes(rules, 1, eAttrOlder).first().mbInclude);
    EXPECT_EQ(attributes(rules, 1, eAttrNewer).first().muiNumber, 0u);
}

TEST(FilterRulesMatch, PathsAndOperations)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[1]\npath=/data/\noperation=write\naction=log_changed_and_data\nmode=async\n"));
    QList<FilterRules::RuleMatch> matches;
    EXPECT_TRUE(rules.matchingRules(matches, eOpWrite, "/data/sub/", "a.txt", eFsFixedRW, {}, 0, 0));
    ASSERT_EQ(matches.size(), 1);
    // Compares all four fields at once through the defaulted operator==, so the action, operation
    // and mode must come from the same rule as its number.
    EXPECT_EQ(matches.first(), (FilterRules::RuleMatch{1, eActionLogChangedAndData, eOpWrite, eCommsAsync}));

    EXPECT_EQ(matchIds(rules, eOpWrite, "/data/", "a.txt"), QList<int>{1});
    // A shared beginning isn't enough: "/data/" has to match up to its separator, so "/datax/"
    // stays outside.
    EXPECT_TRUE(matchIds(rules, eOpWrite, "/datax/", "a.txt").isEmpty());
    EXPECT_TRUE(matchIds(rules, eOpRead, "/data/", "a.txt").isEmpty());
    // A directory path also names the directory itself, as the daemon reads it.
    EXPECT_EQ(matchIds(rules, eOpWrite, "/", "data"), QList<int>{1});
    EXPECT_TRUE(matchIds(rules, eOpWrite, "/", "datax").isEmpty());
}

// Rule 0 is checked as a veto over the other rules. "/data/tmp/x/" lies under rule 1's "/data/"
// and would match, but rule 0's exclusion wins, for the directory itself as well as for what is
// below it.
TEST(FilterRulesMatch, RuleZeroExcludes)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[0]\n-path=/data/tmp/\n[1]\npath=/data/\noperation=write\naction=log_changed\n"));
    // Starts with an unrelated entry to show that an exclusion by rule 0 empties the caller's list
    // and doesn't just add nothing to it.
    QList<FilterRules::RuleMatch> matches{FilterRules::RuleMatch{7, 1, 1, 0}};
    EXPECT_FALSE(rules.matchingRules(matches, eOpWrite, "/data/tmp/x/", "a.txt", eFsFixedRW, {}, 0, 0));
    EXPECT_TRUE(matches.isEmpty());
    EXPECT_TRUE(matchIds(rules, eOpWrite, "/data/", "tmp").isEmpty());
    EXPECT_EQ(matchIds(rules, eOpWrite, "/data/", "tmpx"), QList<int>{1});

    EXPECT_TRUE(rules.excludeDirectory("/data/tmp/", "a.txt"));
    EXPECT_TRUE(rules.excludeDirectory("/data/", "tmp"));
    EXPECT_FALSE(rules.excludeDirectory("/data/", "a.txt"));

    // The same exclude line in another rule doesn't make excludeDirectory() true; only rule 0
    // counts there.
    FilterRules noZero(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(noZero, "[1]\n-path=/data/tmp/\n"));
    EXPECT_FALSE(noZero.excludeDirectory("/data/tmp/", "a.txt"));
}

TEST(FilterRulesMatch, DirectoryPatterns)
{
    struct Case {
        char const* path;
        char const* directory;
        char const* name;
        bool accepted;
    } const cases[] = {
        {"/users/*/documents/", "/users/bob/documents/", "a", true},
        {"/users/*/documents/", "/users/bob/documents/x/", "a", true},
        {"/users/*/documents/", "/users/bob/x/documents/", "a", false},
        {"/users/*/documents/", "/users/", "a", false},
        {"/data/*/x.doc", "/data/", "x.doc", true},
        {"/data/*/x.doc", "/data/sub/deeper/", "x.doc", true},
        {"/data/*/x.doc", "/data/", "y.doc", false},
        {"/data/x.doc", "/data/", "x.doc", true},
        {"/data/x.doc", "/data/sub/", "x.doc", false},
        {"/a/x*y/", "/a/xQQy/", "f", true},
        {"/a/x*y/", "/a/xy/", "f", true},
        {"/a/x*y/", "/a/xQQz/", "f", false},
        {"/a/x*y/b.txt", "/a/xQy/", "b.txt", true},
        {"/a/x*y/b.txt", "/a/xQy/c/", "b.txt", false},
        {"/a/*/", "/a/b/", "f", true},
        {"/a/*/", "/a/", "f", false},
        {"/", "/anything/at/all/", "f", true},
        {"report.txt", "/any/where/", "report.txt", true},
        {"report.txt", "/any/where/", "other.txt", false},
        {"", "/any/where/", "f", true},
        {"$[HOME]/docs/", "$[HOME]/docs/", "f", false},
    };
    for (Case const& c : cases) {
        FilterRules rules(QLatin1Char('/'), {});
        ASSERT_TRUE(loadRules(rules, QByteArray("[1]\noperation=write\npath=") + c.path + "\n")) << c.path;
        EXPECT_EQ(!matchIds(rules, eOpWrite, c.directory, c.name).isEmpty(), c.accepted)
            << c.path << " " << c.directory << c.name;
    }
}

// Tests FileNamePattern by itself, so no keyword set lowers anything and "x.txt" refuses "X.txt".
// For a pattern with two stars the cases agree with placing the middle part on the name's last
// dot: "*.doc*" takes "report.docx" but not "a.doc.bak", whose last dot begins ".bak".
TEST(FilterRulesMatch, FileNamePatterns)
{
    struct Case {
        char const* pattern;
        char const* name;
        bool accepted;
    } const cases[] = {
        {"*.doc", "a.doc", true},     {"*.doc", ".doc", true},      {"*.doc", "a.docx", false},
        {"a*b", "ab", true},          {"a*b", "axxb", true},        {"a*b", "axxc", false},
        {"*.tar.*", "x.tar.gz", true}, {"*.tar.*", "x.gz", false},  {"*.doc*", "report.docx", true},
        {"*.doc*", "report.doc", true}, {"*.doc*", "a.doc.bak", false}, {"abc*", "abcdef", true},
        {"abc*", "ab", false},        {"*", "anything", true},      {"x.txt", "x.txt", true},
        {"x.txt", "X.txt", false},    {"", "", false},
    };
    for (Case const& c : cases) {
        FileNamePattern pattern;
        ASSERT_TRUE(pattern.build(c.pattern)) << c.pattern;
        EXPECT_EQ(pattern.matchFile(QString::fromUtf8(c.name)), c.accepted) << c.pattern << " " << c.name;
    }
}

TEST(FilterRulesMatch, SignedLists)
{
    // With nothing but excludes in a list, a value that hits none of them passes: "a.doc" matches
    // and "a.tmp" doesn't.
    FilterRules excluded(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(excluded, "[1]\noperation=write\n-filename=*.tmp\n"));
    EXPECT_EQ(matchIds(excluded, eOpWrite, "/d/", "a.doc"), QList<int>{1});
    EXPECT_TRUE(matchIds(excluded, eOpWrite, "/d/", "a.tmp").isEmpty());

    // The exclude after an include is ignored while nothing matched.
    FilterRules both(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(both, "[1]\noperation=write\nfilename=a.txt\n-filename=b.txt\n"));
    EXPECT_EQ(matchIds(both, eOpWrite, "/d/", "a.txt"), QList<int>{1});
    EXPECT_TRUE(matchIds(both, eOpWrite, "/d/", "b.txt").isEmpty());
    EXPECT_TRUE(matchIds(both, eOpWrite, "/d/", "c.txt").isEmpty());

    // Here the include is hit first, so the later exclude takes effect and cuts "/data/tmp/" out
    // of "/data/". "/other/" hits no include and is refused.
    FilterRules tree(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(tree, "[1]\noperation=write\npath=/data/\n-path=/data/tmp/\n"));
    EXPECT_EQ(matchIds(tree, eOpWrite, "/data/a/", "f"), QList<int>{1});
    EXPECT_TRUE(matchIds(tree, eOpWrite, "/data/tmp/a/", "f").isEmpty());
    EXPECT_TRUE(matchIds(tree, eOpWrite, "/other/", "f").isEmpty());

    // File-system types follow the signs as the daemon reads them.
    FilterRules types(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(types, "[1]\noperation=write\n-fstype=temprw\n[2]\noperation=write\nfstype=fixedrw\n"
                                 "fstype=fixedrom\n"));
    EXPECT_EQ(matchIds(types, eOpWrite, "/d/", "f", 0, 0, {}, eFsFixedRW), (QList<int>{1, 2}));
    EXPECT_EQ(matchIds(types, eOpWrite, "/d/", "f", 0, 0, {}, eFsFixedRom), (QList<int>{1, 2}));
    EXPECT_TRUE(matchIds(types, eOpWrite, "/d/", "f", 0, 0, {}, eFsTempRW).isEmpty());
    // Rule 1 excludes just one type and so lets this one through, while rule 2 lists its accepted
    // types and this isn't among them.
    EXPECT_EQ(matchIds(types, eOpWrite, "/d/", "f", 0, 0, {}, eFsTempRom), QList<int>{1});
}

TEST(FilterRulesMatch, OwnersAndSizes)
{
    FilterRules owners(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(owners, "[1]\noperation=write\nowner=S-1-22-1-1000\n"));
    EXPECT_EQ(matchIds(owners, eOpWrite, "/d/", "f", 0, 0, "S-1-22-1-1000"), QList<int>{1});
    EXPECT_TRUE(matchIds(owners, eOpWrite, "/d/", "f", 0, 0, "S-1-22-1-1001").isEmpty());
    // An owner that could not be had passes.
    EXPECT_EQ(matchIds(owners, eOpWrite, "/d/", "f", 0, 0, QString()), QList<int>{1});

    // Sizes are whole MiB, a file's size rounded down.
    struct Case {
        // An include accepts sizes up to its value and an exclude accepts those above it. With
        // size=10, 11 MiB less one byte rounds down to 10 and passes, while a full 11 MiB doesn't.
        // The 2^50 byte case is 2^30 MiB, still below the largest value a rule can hold.
        char const* line;
        quint64 size;
        bool accepted;
    } const cases[] = {
        {"size=10", 0, true},
        {"size=10", 10 * MIB, true},
        {"size=10", 11 * MIB - 1, true},
        {"size=10", 11 * MIB, false},
        {"-size=10", 11 * MIB - 1, false},
        {"-size=10", 11 * MIB, true},
        {"size=4294967295", quint64(1) << 50, true},
        {"size=0", MIB - 1, true},
        {"size=0", MIB, false},
    };
    for (Case const& c : cases) {
        FilterRules rules(QLatin1Char('/'), {});
        ASSERT_TRUE(loadRules(rules, QByteArray("[1]\noperation=write\n") + c.line + "\n"));
        EXPECT_EQ(!matchIds(rules, eOpWrite, "/d/", "f", 0, c.size).isEmpty(), c.accepted) << c.line << " " << c.size;
    }
}

TEST(FilterRulesMatch, Times)
{
    // Read once for the whole table, while matching compares with the clock at the time of each
    // call. The cases keep an hour's distance from now against limits of 60 and 7200 seconds, so a
    // short delay can't change a result.
    quint32 const now = nowSeconds();
    // older accepts a time equal to its value and newer doesn't. When both are present newer
    // decides: 900000000 would satisfy older=1000000000 but is refused by newer=2000000000. A time
    // in the future counts as a small age, so it is inside 60 seconds and not outside.
    struct Case {
        QByteArray lines;
        quint32 modified;
        bool accepted;
    } const cases[] = {
        // Only the last present test of older, newer, outside, inside decides.
        {"older=1000000000\nnewer=2000000000\n", 2100000000, true},
        {"older=1000000000\nnewer=2000000000\n", 1500000000, false},
        {"older=1000000000\nnewer=2000000000\n", 900000000, false},
        {"older=1000000000\n", 1000000000, true},
        {"older=1000000000\n", 1000000001, false},
        {"-older=1000000000\n", 1000000001, true},
        {"newer=1000000000\n", 1000000000, false},
        {"newer=1000000000\n", 1000000001, true},
        // Only the first entry of a list is read.
        {"newer=1000000000\nnewer=3000000000\n", 2000000000, true},
        // inside holds for an age below its value, outside from its value on.
        {"inside=60\n", now + 3600, true},
        {"outside=60\n", now + 3600, false},
        {"inside=60\n", now - 3600, false},
        {"outside=60\n", now - 3600, true},
        {"-inside=60\n", now - 3600, true},
        {"-outside=60\n", now - 3600, false},
        {"outside=60\ninside=7200\n", now - 3600, true},
        {"outside=7200\ninside=60\n", now - 3600, false},
    };
    for (Case const& c : cases) {
        FilterRules rules(QLatin1Char('/'), {});
        ASSERT_TRUE(loadRules(rules, "[1]\noperation=write\n" + c.lines));
        EXPECT_EQ(!matchIds(rules, eOpWrite, "/d/", "f", c.modified).isEmpty(), c.accepted)
            << c.lines.constData() << " " << c.modified;
    }
}

// A path with an unexpanded macro matches nothing, but its rule isn't treated as one without
// paths. Otherwise rule 0 would exclude everything here and rule 1 would accept every directory.
// Such a path is left out of the directory listing too.
TEST(FilterRulesMatch, UnexpandedMacroMatchesNothing)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[0]\n-path=$[TEMP]/\n[1]\noperation=write\npath=$[HOME]/\n"
                                 "[2]\noperation=write\npath=/data/\n"));
    EXPECT_EQ(matchIds(rules, eOpWrite, "/data/", "f"), QList<int>{2});
    EXPECT_TRUE(matchIds(rules, eOpWrite, "/other/", "f").isEmpty());
    QList<FilterRules::DirEntry> entries;
    rules.directories(entries);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().msDirectory, "/data/");
    EXPECT_EQ(rules.saveDirectory("/home/", eOpWrite, eFsFixedRW), 0);
}

// Rule 0 is consulted before the others, so "/data/tmp/" gives 3 although rule 1 covers it for the
// same operation. Only after that can a rule with the right operation and directory give 1. A
// result of 0 means that no rule settles the matter.
TEST(FilterRulesMatch, SaveDirectory)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[0]\n-path=/data/tmp/\n[1]\noperation=write\npath=/data/\n"
                                 "[2]\noperation=read\nfilename=*.doc\npath=/docs/\n"));
    EXPECT_EQ(rules.saveDirectory("/data/tmp/", eOpWrite, eFsFixedRW), 3);
    EXPECT_EQ(rules.saveDirectory("/data/tmp/x/", eOpWrite, eFsFixedRW), 3);
    EXPECT_EQ(rules.saveDirectory("/data/", eOpWrite, eFsFixedRW), 1);
    EXPECT_EQ(rules.saveDirectory("/data/sub/", eOpWrite, eFsFixedRW), 1);
    EXPECT_EQ(rules.saveDirectory("/data/", eOpRead, eFsFixedRW), 0);
    EXPECT_EQ(rules.saveDirectory("/other/", eOpWrite, eFsFixedRW), 0);
    // A rule with file names gives no decision on directories.
    EXPECT_EQ(rules.saveDirectory("/docs/", eOpRead, eFsFixedRW), 0);
}

TEST(FilterRulesMatch, Listings)
{
    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[0]\n-path=/data/tmp/\n"
                                 "[1]\npath=/data/\npath=/users/*/documents/\n-path=/data/cache/\n"
                                 "[2]\nfilename=*.doc\npath=notes.txt\nexuser=Alice\n-exuser=Mallory\n"
                                 "[3]\npath=/data/x.txt\nfilename=*.doc\n"));
    QList<FilterRules::DirEntry> entries;
    rules.directories(entries);
    // Keyed by directory so that the order of the entries doesn't matter. "/data/" has to come out
    // as a whole tree even though rule 3 names just one file in it.
    QMap<QString, bool> found;
    for (FilterRules::DirEntry const& entry : entries)
        found.insert(entry.msDirectory, entry.mbWholeTree);
    EXPECT_EQ(found, (QMap<QString, bool>{{"", true}, {"/data/", true}, {"/users/", true}}));

    // Sorted because the order isn't part of the check. "*.doc" stands in two rules but is listed
    // once, and "notes.txt" comes from a path without a directory. The x.txt of rule 3 is absent,
    // its path being tied to "/data/".
    QStringList names = rules.fileNames();
    names.sort();
    EXPECT_EQ(names, (QStringList{"*.doc", "notes.txt"}));
    EXPECT_EQ(rules.ruleIds(), (QSet<int>{1, 2, 3}));

    QList<FilterRules::Attribute> users;
    EXPECT_TRUE(rules.userList(users));
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users.first().msText, "alice");

    // Rule 1 is valid and comes before the bad line, yet nothing of it may show up: after a failed
    // load the listings are empty. entries still holds the earlier results, so the check also
    // shows that directories() clears the caller's list.
    FilterRules unloaded(QLatin1Char('/'), {});
    EXPECT_FALSE(loadRules(unloaded, "[1]\npath=/data/\n[2]\nbad\n"));
    EXPECT_TRUE(unloaded.directories(entries).isEmpty());
    EXPECT_TRUE(unloaded.fileNames().isEmpty());
    EXPECT_TRUE(unloaded.ruleIds().isEmpty());
    // Returns true here too, so the result can't be used to tell whether a load succeeded.
    EXPECT_TRUE(unloaded.userList(users));
}

// parent() and lastComponent() look past the closing separator, so "/data/sub/" splits into
// "/data/" and "sub". The empty directory counts as having a separator because it stands for every
// directory, while a bare "data" does not and has no last component.
TEST(FilterRulesMatch, DirEntryText)
{
    FilterRules::DirEntry const entry{QLatin1Char('/'), QStringLiteral("/data/sub/"), true};
    EXPECT_TRUE(entry.hasSeparator());
    EXPECT_TRUE(entry.endsWithSeparator());
    EXPECT_EQ(entry.parent(), "/data/");
    EXPECT_EQ(entry.lastComponent(), "sub");
    FilterRules::DirEntry const empty{QLatin1Char('/'), QString(), true};
    EXPECT_TRUE(empty.hasSeparator());
    EXPECT_EQ(empty.parent(), QString());
    FilterRules::DirEntry const bare{QLatin1Char('/'), QStringLiteral("data"), false};
    EXPECT_FALSE(bare.hasSeparator());
    EXPECT_EQ(bare.lastComponent(), QString());
}

TEST(FilterRulesMatch, ExchangeItems)
{
    // With no rules loaded every item is to be saved, so the answer is 4. Once rules exist, an
    // operation that none of them names gives 0 instead.
    FilterRules empty(QLatin1Char('/'), {});
    EXPECT_EQ(empty.saveExchangeItem("item", eOpMail), 4);

    FilterRules rules(QLatin1Char('/'), {});
    ASSERT_TRUE(loadRules(rules, "[0]\n-path=/tmp/\n[1]\noperation=mail\naction=block_operation\n"
                                 "[2]\noperation=notes\naction=log_changed\n"));
    // The rule found by operation decides through its action: block_operation gives 5, and
    // log_changed gives 4.
    EXPECT_EQ(rules.saveExchangeItem("item", eOpMail), 5);
    EXPECT_EQ(rules.saveExchangeItem("item", eOpNotes), 4);
    EXPECT_EQ(rules.saveExchangeItem("item", eOpTasks), 0);
    // On a single rule the call hands back the value it was given.
    EXPECT_EQ(rules.rules().value(1).saveExchangeItem("item", 7), 7);

    // Several classes share an operation: items and messages count as mail, appointments and
    // activities as calendar. Classes without an operation, and numbers outside the enum such as
    // 42, give eOpInvalid.
    struct Case {
        int contentClass;
        int operation;
    } const cases[] = {
        {eContentClassUnknown, eOpInvalid},  {eContentClassFolder, eOpInvalid},     {eContentClassItem, eOpMail},
        {eContentClassMessage, eOpMail},     {eContentClassPerson, eOpContacts},    {eContentClassAppointment, eOpCalendar},
        {eContentClassNote, eOpNotes},       {eContentClassActivity, eOpCalendar},  {eContentClassTask, eOpTasks},
        {eContentClassStoreEvent, eOpInvalid}, {42, eOpInvalid},
    };
    for (Case const& c : cases)
        EXPECT_EQ(FilterRules::itemTypeToOperation(c.contentClass), c.operation) << c.contentClass;
}

// The three sets are combined, so a rule has to pass each set that isn't empty. In the last case
// rules 1 and 3 are both wanted by number and operation, but rule 1's action isn't log_access,
// which leaves 3. Rule 0 stays in every case, whatever the sets say.
TEST(FilterRulesLoad, ChoiceOfRules)
{
    QByteArray const body = "[0]\n-path=/tmp/\n[1]\noperation=write\naction=log_changed_and_data\n"
                            "[2]\noperation=read\naction=log_changed_and_data\n[3]\noperation=write\naction=log_access\n";
    struct Case {
        QSet<int> ids;
        QSet<int> operations;
        QSet<int> actions;
        QList<int> kept;
    } const cases[] = {
        {{}, {}, {}, {0, 1, 2, 3}},
        {{2}, {}, {}, {0, 2}},
        {{}, {eOpWrite}, {}, {0, 1, 3}},
        {{}, {}, {eActionLogChangedAndData}, {0, 1, 2}},
        {{1, 3}, {eOpWrite}, {eActionLogAccess}, {0, 3}},
    };
    for (Case const& c : cases) {
        RulesFile file(body);
        FilterRules rules(QLatin1Char('/'), {});
        // Calls load() directly because loadRules() can pass on a choice of actions only.
        EXPECT_TRUE(rules.load(c.ids, c.operations, c.actions, file.path(), 3));
        EXPECT_EQ(rules.rules().keys(), c.kept);
    }
}

} // namespace
