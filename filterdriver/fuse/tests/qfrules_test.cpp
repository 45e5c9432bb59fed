#include "filterdriver/fuse/qfrules.h"

#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> const NO_MOUNTS;

QfRuleList parse(std::string const& text, bool expectSuccess = true, unsigned caseType = eQfCaseSensitive,
                 std::vector<std::string> const& mounts = NO_MOUNTS, std::uint32_t* version = nullptr)
{
    QfRuleList list;
    std::uint32_t parsedVersion = 0;
    EXPECT_EQ(QfRuleInterpret(text, caseType, mounts, list, parsedVersion), expectSuccess) << text;
    if (version != nullptr)
        *version = parsedVersion;
    return list;
}

QfRule const& ruleAt(QfRuleList const& list, std::size_t index)
{
    return *std::get<std::unique_ptr<QfRule>>(list.at(index).moPayload);
}

std::string text(std::string const& whole, QfTextPart const& part)
{
    return whole.substr(part.muiOffset, part.muiLength);
}

std::vector<std::string> pathTexts(QfRule const& rule)
{
    std::vector<std::string> texts;
    for (QfRuleListEntry const& entry : rule.mtVariables[eQfVarPath])
        texts.push_back(std::get<QfPathPattern>(entry.moPayload).msText);
    return texts;
}

QfPathPattern pathPattern(std::string const& value)
{
    QfRuleList const list = parse("[1]\npath=" + value + "\n");
    EXPECT_EQ(list.size(), 1u);
    QfRuleList const& paths = ruleAt(list, 0).mtVariables[eQfVarPath];
    return std::get<QfPathPattern>(paths.back().moPayload);
}

std::vector<std::uint8_t> buffer(std::string const& value, bool expectSuccess = true)
{
    QfRuleList const list = parse("[1]\nuid=" + value + "\n", expectSuccess);
    if (list.empty())
        return {};
    return std::get<std::vector<std::uint8_t>>(ruleAt(list, 0).mtVariables[eQfVarUid].front().moPayload);
}

class RulesFileTest : public ::testing::Test {
protected:
    void SetUp() override { QfRulesSetInstall(nullptr); }
    void TearDown() override { QfRulesSetInstall(nullptr); }

    std::string write(QByteArray const& content)
    {
        QFile file(msPath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return msPath.toStdString();
    }

    std::uint32_t currentVersion()
    {
        std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
        return set ? set->muiVersion : 0;
    }

    QTemporaryDir moDirectory;
    QString msPath = moDirectory.filePath("rules");
};

} // namespace

TEST(QfLineReader, ClassifiesLines)
{
    QfLineReader reader("# note\r\n\n$12\n[3]\n+path=/a\n-filename=b=c\nprocess=\n[7");
    QfLineKindE const expected[] = {eQfLineComment, eQfLineComment, eQfLineVersion, eQfLineHeader,
                                    eQfLineValue,   eQfLineValue,   eQfLineValue,   eQfLineEnd};
    std::vector<QfLine> lines;
    for (QfLineKindE kind : expected) {
        lines.push_back(reader.next());
        EXPECT_EQ(lines.back().meKind, kind) << lines.size();
    }
    EXPECT_EQ(lines[2].msText, "12");
    EXPECT_EQ(lines[3].msText, "3");
    EXPECT_EQ(lines[4].msName, "path");
    EXPECT_EQ(lines[4].muiSign, 1u);
    EXPECT_EQ(lines[5].msName, "filename");
    EXPECT_EQ(lines[5].msValue, "b=c");
    EXPECT_EQ(lines[5].muiSign, 0u);
    EXPECT_EQ(lines[6].msValue, "");
    EXPECT_EQ(reader.next().meKind, eQfLineEnd);
}

TEST(QfNumbers, SyntaxAndLimits)
{
    struct {
        char const* text;
        bool valid;
        std::uint32_t value;
    } const cases[] = {
        {"", true, 0},           {"0", true, 0},        {"007", true, 7},           {"0x1E", true, 30},
        {"X1f", false, 0}, {"00x1f", true, 31},       {"4294967295", true, 4294967295u}, {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"4294967296", false, 0}, {"0x100000000", false, 0}, {"12a", false, 0},  {"-1", false, 0},
        {" 1", false, 0},        {"0x", true, 0},
    };
    for (auto const& c : cases) {
        std::uint32_t value = 12345;
        EXPECT_EQ(QfParseNumber(c.text, value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(QfRuleInterpret, EdgeCasesOfTheFile)
{
    std::uint32_t version = 99;
    // No rule header: an empty set with the version of the "$" lines.
    EXPECT_TRUE(parse("$4\n# only\n", true, eQfCaseSensitive, NO_MOUNTS, &version).empty());
    EXPECT_EQ(version, 4u);
    // Value lines before the first header are ignored.
    QfRuleList list = parse("action=log_access\n[2]\noperation=write\n");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(ruleAt(list, 0).mtVariables[eQfVarAction].empty());
    // A rule with a path and no action is kept.
    list = parse("[3]\npath=/data/\n");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(ruleAt(list, 0).muiNumber, 3u);
    // A first action of log_nothing drops the rule; a "-" sign on an action
    // is not looked at.
    {
        TraceCapture trace;
        list = parse("[4]\naction=log_nothing\n[5]\n-action=log_access\n");
        EXPECT_TRUE(trace.saw("Warning: Rule has non-action on line"));
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(ruleAt(list, 0).muiNumber, 5u);
    EXPECT_EQ(ruleAt(list, 0).mtVariables[eQfVarAction].front().muiSign, 0u);
    // Versions: a bad one is only traced, the larger of two is kept.
    {
        TraceCapture trace;
        parse("$abc\n$7\n$3\n[1]\n", true, eQfCaseSensitive, NO_MOUNTS, &version);
        EXPECT_TRUE(trace.saw("Got bad version string on line 1"));
    }
    EXPECT_EQ(version, 7u);
    // An empty size is the number 0.
    list = parse("[1]\nsize=\n");
    EXPECT_EQ(std::get<std::uint32_t>(ruleAt(list, 0).mtVariables[eQfVarSize].front().moPayload), 0u);
    // A last "[7" without a line break ends the file quietly.
    EXPECT_EQ(parse("[1]\naction=log_access\n[7").size(), 1u);

    struct {
        char const* name;
        std::string text;
    } const fatal[] = {
        {"non-numeric header", "[x1]\n"},
        {"named value in capitals", "[1]\noperation=Open\n"},
        {"time line", "[1]\ntime=5\n"},
        {"unclosed header with line break", "[1]\n[7\n"},
        {"malformed line", "[1]\njunk\n"},
        {"unknown variable", "[1]\ncolour=red\n"},
        {"rule number above 32 bits", "[4294967296]\n"},
        {"size above 32 bits", "[1]\nsize=4294967296\n"},
        {"NUL byte", std::string("[1]\npath=/a\0b\n", 13)},
        {"invalid UTF-8", "[1]\nfilename=\xc0\xaf\n"},
        {"blank before the name", "[1]\n path=/a\n"},
    };
    for (auto const& c : fatal) {
        QfRuleList out;
        std::uint32_t ignored = 0;
        EXPECT_FALSE(QfRuleInterpret(c.text, eQfCaseSensitive, NO_MOUNTS, out, ignored)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(QfRuleInterpret, NamedValuesAndTheDriversVocabulary)
{
    QfRuleList const list = parse("[1]\naction=block_operation\noperation=setfsctl\nmode=async\nfstype=temprom\n"
                                  "older=12\nnewer=13\ninside=60\noutside=120\nsize=10\nfileage=3\narchive=1\n");
    QfRule const& rule = ruleAt(list, 0);
    auto const number = [&rule](QfRuleVariableE variable) {
        return std::get<std::uint32_t>(rule.mtVariables[variable].front().moPayload);
    };
    EXPECT_EQ(number(eQfVarAction), 6u);
    EXPECT_EQ(number(eQfVarOperation), 26u);
    EXPECT_EQ(number(eQfVarMode), 2u);
    EXPECT_EQ(number(eQfVarFstype), 3u);
    EXPECT_EQ(number(eQfVarOlder), 12u);
    EXPECT_EQ(number(eQfVarNewer), 13u);
    EXPECT_EQ(number(eQfVarInside), 60u);
    EXPECT_EQ(number(eQfVarOutside), 120u);
    EXPECT_EQ(number(eQfVarSize), 10u);
    EXPECT_EQ(number(eQfVarFileage), 3u);
    EXPECT_EQ(number(eQfVarArchive), 1u);
}

TEST(QfRuleInterpret, UserSideWordsAreIgnoredWithATrace)
{
    TraceCapture trace;
    QfRuleList const list = parse("[1]\nexuser=Bob\naction=log_changed\n"
                                  "[2]\noperation=mail\naction=log_changed\n"
                                  "[3]\noperation=write\noperation=calendar\naction=log_changed\n");
    EXPECT_TRUE(trace.saw("Ignored the user-side word 'exuser=Bob' on line 2"));
    EXPECT_TRUE(trace.saw("Rule 2 is for the Exchange filter only, dropped"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ruleAt(list, 0).muiNumber, 1u);
    EXPECT_EQ(ruleAt(list, 1).muiNumber, 3u);
    EXPECT_EQ(ruleAt(list, 1).mtVariables[eQfVarOperation].size(), 1u);
}

TEST(QfRuleInterpret, PathsAndTheirTrailingSeparator)
{
    QfRuleList list = parse("[1]\npath=/data/\n");
    EXPECT_EQ(pathTexts(ruleAt(list, 0)), (std::vector<std::string>{"/data", "/data/"}));
    // "*/" stands for every volume's mount point.
    list = parse("[1]\n-path=*/tmp/\n", true, eQfCaseSensitive, {"/srv/a", "/"});
    EXPECT_EQ(pathTexts(ruleAt(list, 0)), (std::vector<std::string>{"/srv/a/tmp", "/srv/a/tmp/", "/tmp", "/tmp/"}));
    EXPECT_EQ(ruleAt(list, 0).mtVariables[eQfVarPath].front().muiSign, 0u);
    // Case types: case-sensitive keeps paths and names, lowers processes.
    list = parse("[1]\npath=/Data/X\nfilename=A.TXT\nprocess=Tar\n");
    EXPECT_EQ(pathTexts(ruleAt(list, 0)).front(), "/Data/X");
    EXPECT_EQ(std::get<QfStringPattern>(ruleAt(list, 0).mtVariables[eQfVarFilename].front().moPayload).msText, "A.TXT");
    EXPECT_EQ(std::get<QfStringPattern>(ruleAt(list, 0).mtVariables[eQfVarProcess].front().moPayload).msText, "tar");
    list = parse("[1]\npath=/Data/X\nfilename=A.TXT\n", true, eQfCaseInsensitive);
    EXPECT_EQ(pathTexts(ruleAt(list, 0)).front(), "/data/x");
    EXPECT_EQ(std::get<QfStringPattern>(ruleAt(list, 0).mtVariables[eQfVarFilename].front().moPayload).msText, "a.txt");
}

TEST(QfRuleInterpret, PathPatterns)
{
    QfPathPattern p = pathPattern("/data/*/x.txt");
    EXPECT_EQ(p.muiSegmentCount, 1u);
    EXPECT_EQ(text(p.msText, p.mtSegments[0].moText), "/data/");
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasSegments | eQfPathOpenEnded | eQfPathHasLastPart));
    EXPECT_EQ(text(p.msText, p.moLastPart), "x.txt");

    p = pathPattern("/Users/*/Documents/");
    EXPECT_EQ(p.muiSegmentCount, 2u);
    EXPECT_EQ(text(p.msText, p.mtSegments[0].moText), "/Users/");
    EXPECT_EQ(text(p.msText, p.mtSegments[1].moText), "/Documents/");
    EXPECT_EQ(p.mtSegments[1].miLead, 0);
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasSegments | eQfPathOpenEnded));

    p = pathPattern("/*/");
    EXPECT_EQ(p.muiSegmentCount, 2u);
    EXPECT_EQ(text(p.msText, p.mtSegments[0].moText), "/");
    EXPECT_EQ(text(p.msText, p.mtSegments[1].moText), "");
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasSegments | eQfPathOpenEnded));

    p = pathPattern("/a/x*y/b");
    EXPECT_EQ(p.muiSegmentCount, 2u);
    EXPECT_EQ(text(p.msText, p.mtSegments[0].moText), "/a/x");
    EXPECT_EQ(text(p.msText, p.mtSegments[1].moText), "y/");
    EXPECT_EQ(p.mtSegments[1].miLead, 1);
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasSegments | eQfPathHasLastPart));
    EXPECT_EQ(text(p.msText, p.moLastPart), "b");

    // "/data" names the directory itself: the root's entry "data".
    p = pathPattern("/data");
    EXPECT_EQ(p.muiSegmentCount, 1u);
    EXPECT_EQ(text(p.msText, p.mtSegments[0].moText), "/");
    EXPECT_EQ(text(p.msText, p.moLastPart), "data");
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasSegments | eQfPathHasLastPart));

    p = pathPattern("foo.txt");
    EXPECT_EQ(p.muiSegmentCount, 0u);
    EXPECT_EQ(p.muiFlags, unsigned(eQfPathHasLastPart));
    EXPECT_EQ(text(p.msText, p.moLastPart), "foo.txt");

    p = pathPattern("");
    EXPECT_EQ(p.muiFlags, 0u);

    p = pathPattern("/a*/b*/c*/d*/e*/f*/g*/h*/x");
    EXPECT_EQ(p.muiSegmentCount, 8u);

    for (char const* unsafe : {"/a*/b*/c*/d*/e*/f*/g*/h*/i*/x", "/data/*.txt", "/a/*x*/b/", "*.txt"})
        parse(std::string("[1]\npath=") + unsafe + "\n", false);
}

TEST(QfRuleInterpret, NamePatterns)
{
    struct {
        char const* value;
        unsigned form;
        char const* prefix;
        char const* middle;
        int dot;
        char const* suffix;
    } const cases[] = {
        {"", eQfPatternEmpty, "", "", -1, ""},
        {"a.txt", eQfPatternExact, "", "", -1, ""},
        {"*.doc*", eQfPatternWildcard, "", ".doc", 0, ""},
        {"abc*", eQfPatternWildcard, "abc", "", -1, ""},
        {"*x.tmp", eQfPatternWildcard, "", "", -1, "x.tmp"},
        {"re*port.d*x", eQfPatternWildcard, "re", "port.d", 4, "x"},
        {"*", eQfPatternWildcard, "", "", -1, ""},
    };
    for (auto const& c : cases) {
        QfRuleList const list = parse(std::string("[1]\nfilename=") + c.value + "\n");
        auto const& p = std::get<QfStringPattern>(ruleAt(list, 0).mtVariables[eQfVarFilename].front().moPayload);
        EXPECT_EQ(p.muiForm, c.form) << c.value;
        EXPECT_EQ(text(p.msText, p.moPrefix), c.prefix) << c.value;
        EXPECT_EQ(text(p.msText, p.moMiddle), c.middle) << c.value;
        EXPECT_EQ(p.miDotPosition, c.dot) << c.value;
        EXPECT_EQ(text(p.msText, p.moSuffix), c.suffix) << c.value;
    }
    // Stars the pattern cannot place.
    for (char const* unsafe : {"a*b*c", "*.doc*x*", "a**b"})
        parse(std::string("[1]\nfilename=") + unsafe + "\n", false);
}

TEST(QfRuleInterpret, IdentifierBuffers)
{
    EXPECT_EQ(buffer("S-1-5-21-1-2-3-500"),
              (std::vector<std::uint8_t>{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                         0xf4, 1, 0, 0}));
    EXPECT_EQ(buffer("S-1-22-1-1000"), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xe8, 3, 0, 0}));
    EXPECT_EQ(buffer("S-"), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(buffer("S-0"), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(buffer("S-1"), (std::vector<std::uint8_t>{}));
    EXPECT_EQ(buffer("S-1-5"), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(buffer("S-1-5-21-"), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer("1,2"), (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(buffer("B7"), (std::vector<std::uint8_t>{7}));
    EXPECT_EQ(buffer("X1f"), (std::vector<std::uint8_t>{31, 0, 0, 0}));
    EXPECT_EQ(buffer("L1,S2,S3,B1,B2,B3,B4,B5,B6,B7,B8"),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    for (char const* bad : {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-4294967296", "S-1-281474976710656",
                            "S-1-x", "B300", "4294967296"})
        buffer(bad, false);
}

TEST_F(RulesFileTest, LoadsInstallsAndKeepsTheOldSetOnAFatalError)
{
    ASSERT_EQ(QFilterRulesSetup(write("$5\n[1]\naction=log_changed\n"), false), STATUS_SUCCESS);
    EXPECT_EQ(currentVersion(), 5u);
    EXPECT_EQ(gQfDriverGlobals.muiRulesLoaded, 1u);
    std::shared_ptr<QfRuleSet const> held = QfRulesSetAcquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->mtCaseSensitive.size(), 1u);
    EXPECT_EQ(held->mtCaseInsensitive.size(), 1u);

    // A fatal line keeps the set in force, and the file is refused.
    for (char const* bad : {"$6\n[x1]\n", "$6\n[1]\ntime=1\n"}) {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QFilterRulesSetup(write(bad), true), STATUS_DATA_ERROR);
        EXPECT_TRUE(trace.saw("Failed to generate case sensitive rules"));
        EXPECT_EQ(currentVersion(), 5u);
    }

    // A new set replaces the old one; the holder keeps the old one alive.
    ASSERT_EQ(QFilterRulesSetup(write("$8\n"), false), STATUS_SUCCESS);
    EXPECT_EQ(currentVersion(), 8u);
    EXPECT_EQ(held->muiVersion, 5u);
    QfRulesSetRelease(held);
    EXPECT_FALSE(held);

    // A missing file leaves no set at all.
    QFile::remove(msPath);
    EXPECT_EQ(QFilterRulesSetup(msPath.toStdString(), false), STATUS_SUCCESS);
    EXPECT_FALSE(QfRulesSetAcquire());
    EXPECT_EQ(gQfDriverGlobals.muiRulesVersion, 0u);
    EXPECT_EQ(gQfDriverGlobals.muiRulesLoaded, 0u);
}

TEST_F(RulesFileTest, SizeLimit)
{
    std::string const head = "$9\n[1]\naction=log_access\n#";
    QByteArray file = QByteArray::fromStdString(head);
    file += QByteArray(int(QF_MAXIMUM_RULES_FILE) - file.size() - 1, 'x') + "\n";
    ASSERT_EQ(file.size(), 131072);
    EXPECT_EQ(QFilterRulesSetup(write(file), false), STATUS_SUCCESS);
    EXPECT_EQ(currentVersion(), 9u);
    file.replace(0, 2, "$1");
    file += "#";
    EXPECT_EQ(QFilterRulesSetup(write(file), false), STATUS_FILE_TOO_LARGE);
    EXPECT_EQ(currentVersion(), 9u);
}
