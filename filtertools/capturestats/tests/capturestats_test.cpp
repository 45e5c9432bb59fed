/*
 * Runs the capturestats program on logs built from sample records and checks the XML it prints,
 * its messages, its exit code and the copy it makes. Each test works in a temporary directory of
 * its own. The full analysis is compared with a stored file, and a separate test puts that stored
 * file through an XML parser, so the two together vouch for the form of the tool's output.
 */
#include "filtertools/tests/capturelogsamples.h"
#include "filtertools/tests/toolprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace CaptureLogSamples;
using namespace ToolProcessSupport;

namespace {

std::string const PROGRAM = QUARN_CAPTURESTATS_PROGRAM;
std::string const GOLDEN = std::string(QUARN_SOURCE_DIR) + "/filtertools/capturestats/tests/data/statistics.xml";
// What the tool prints when no record was counted: the outer element with nothing in it.
std::string const EMPTY_ANALYSIS = "<LOG_ANALYSIS>\n</LOG_ANALYSIS>\n";

class CaptureStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/capturestats-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        msDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(msDirectory); }

    std::string path(std::string const& name) const { return msDirectory + "/" + name; }

    std::string msDirectory;
};

TEST_F(CaptureStatsTest, AFixedLogGivesTheExpectedAnalysisAndItsCopy)
{
    Bytes const log = join(statisticsRecords());
    ASSERT_TRUE(writeFile(path("statistics.log"), log));
    ToolResult const result = runTool(PROGRAM, {path("statistics.log"), path("copy.log")});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, readWholeFile(GOLDEN));
    // The copy must equal the log byte for byte, records that add nothing to the statistics
    // included.
    EXPECT_EQ(readWholeFile(path("copy.log")), std::string(log.begin(), log.end()));
}

TEST_F(CaptureStatsTest, TheAnalysisIsWellFormed)
{
    // A non-zero status from the shell means that the command was not found, and the test is
    // skipped instead of failing.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    // The parser reads the stored file and not fresh output; the test above is what ties the two
    // together.
    ToolResult const result = runTool("/bin/sh", {"-c", "xmllint --noout '" + GOLDEN + "'"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
}

TEST_F(CaptureStatsTest, LogsWithoutCountedRecordsGiveAnEmptyAnalysis)
{
    std::vector<Bytes> const journal = journalRecords();
    struct Case {
        char const* name;
        Bytes log;
    } const cases[] = {
        {"no records", {}},
        {"header and messages only", join(std::vector<Bytes>(journal.begin(), journal.begin() + 3))},
    };
    // The second case shows that records can be read without error and still leave no path behind,
    // because headers and messages name no file.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(path("plain.log"), c.log));
        ToolResult const result = runTool(PROGRAM, {path("plain.log")});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, EMPTY_ANALYSIS);
    }
}

TEST_F(CaptureStatsTest, ARecordThatCannotBeReadEndsTheReadingAndTheRestIsPrinted)
{
    std::vector<Bytes> records = statisticsRecords();
    // Up to the first write; the cut record is the second write.
    Bytes log = join(std::vector<Bytes>(records.begin(), records.begin() + 6));
    // Records 0 to 5 are whole and 30 bytes of record 6 follow, so the file ends inside a record
    // and not between two.
    log.insert(log.end(), records[6].begin(), records[6].begin() + 30);
    ASSERT_TRUE(writeFile(path("cut.log"), log));
    ToolResult const result = runTool(PROGRAM, {path("cut.log")});
    // Unlike captureread, which returns 1 for a cut log, this tool returns 0 and reports the cut
    // only on stderr.
    EXPECT_EQ(result.exitCode, 0);
    // The total of 1000 is the first write alone; nothing of the cut second write may be added.
    EXPECT_NE(result.output.find("<NAME>/data/docs/report.txt</NAME>\n\t\t<TOTAL_WRITES>1000</TOTAL_WRITES>"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.errors.find("cut short"), std::string::npos) << result.errors;
}

TEST_F(CaptureStatsTest, CommandLineErrors)
{
    // An empty file is a valid log, so the case with the missing directory gets as far as opening
    // the copy.
    ASSERT_TRUE(writeFile(path("plain.log"), {}));
    // Exit code 2 stands for arguments the tool refuses, 1 for a missing log argument or a file
    // that cannot be opened.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        char const* output;
        char const* errors;
    } const cases[] = {
        {{}, 1, "", "Usage: "},
        {{path("plain.log"), path("copy.log"), "extra"}, 2, "", "error: unexpected argument 'extra'\nUsage: "},
        {{"--bogus"}, 2, "", "error: unrecognised option '--bogus'\nUsage: "},
        {{path("missing.log")}, 1, "", "Unable to open log file "},
        {{path("plain.log"), path("no/such/copy.log")}, 1, "", "Unable to create log output file "},
        {{"--help"}, 0, "Usage: ", ""},
    };
    for (Case const& c : cases) {
        // The first case has no arguments, and calling back() on an empty vector is undefined.
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
        ToolResult const result = runTool(PROGRAM, c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Only the beginning is compared, because the program's path or a file name follows the
        // expected text.
        EXPECT_EQ(result.output.substr(0, std::strlen(c.output)), c.output) << result.output;
        EXPECT_EQ(result.errors.substr(0, std::strlen(c.errors)), c.errors) << result.errors;
    }
}

} // namespace
