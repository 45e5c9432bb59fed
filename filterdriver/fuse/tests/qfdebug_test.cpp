#include "filterdriver/fuse/qfdebug.h"

#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfport.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

TEST(QfTrace, MessagesUpTo255CharactersAreTraced)
{
    TraceCapture trace(QF_NORMAL);
    std::string const longest(255, 'a');
    QF_TRACE(QF_NORMAL, "%s", longest.c_str());
    QF_TRACE(QF_NORMAL, "%s", (longest + "b").c_str());
    QF_TRACE(QF_INFORM, "below the threshold");
    QF_TRACE(QF_DEBUG, "above %d", 8);
    EXPECT_EQ(trace.texts(), (std::vector<std::string>{longest, "above 8"}));
}

TEST(QfTrace, ThresholdNoneShowsOnlyLevelTen)
{
    TraceCapture trace(QF_NONE);
    QF_TRACE(QF_DEBUG, "debug");
    QF_TRACE(QF_NONE, "none");
    EXPECT_EQ(trace.texts(), (std::vector<std::string>{"none"}));
}

TEST(QfTrace, LevelNames)
{
    unsigned level = 77;
    EXPECT_TRUE(QfParseDebugLevel("NORMAL", level));
    EXPECT_EQ(level, QF_NORMAL);
    EXPECT_TRUE(QfParseDebugLevel("VERBOSE", level));
    EXPECT_EQ(level, QF_VERBOSE);
    for (char const* bad : {"normal", "NORMAL ", "", "NORMALX", "8"}) {
        level = 77;
        EXPECT_FALSE(QfParseDebugLevel(bad, level)) << bad;
        EXPECT_EQ(level, 77u) << bad;
    }
}

TEST(QfLogCopyDebugMsg, LinesTooShortBuffersAndTimeOuts)
{
    TraceCapture trace(QF_NORMAL);
    QfTraceWrite(QF_NORMAL, "QfRoutine", 42, "text %d", 1);
    std::vector<std::uint8_t> buffer;
    std::uint32_t length = 0;
    std::string const prefix = QfTimePrefix(QfSystemTime());
    std::size_t const needed = prefix.size() + std::strlen("QfRoutine") + std::strlen("text 1") + 11;
    // One byte short: the length needed, and the entry stays first.
    EXPECT_EQ(QfLogCopyDebugMsg(buffer, needed - 1, length, 100, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(length, needed);
    // The short read traced a line of its own, queued behind the first.
    ASSERT_EQ(QfLogCopyDebugMsg(buffer, needed, length, 100, nullptr), STATUS_SUCCESS);
    std::string const line(buffer.begin(), buffer.begin() + length);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{8}\.\d{3} CAPTUREFILTER:QfRoutine:42  text 1\r\n)"))) << line;
    ASSERT_EQ(QfLogCopyDebugMsg(buffer, 1000, length, 100, nullptr), STATUS_SUCCESS);
    EXPECT_NE(std::string(buffer.begin(), buffer.begin() + length).find("Sync Message request supplied insufficient space"),
              std::string::npos);
    // Nothing left: the wait ends with the time-out.
    EXPECT_EQ(QfLogCopyDebugMsg(buffer, 1000, length, 50, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(length, 0u);
    // A reader that went away ends the wait.
    EXPECT_EQ(QfLogCopyDebugMsg(buffer, 1000, length, 0, [] { return true; }), STATUS_UNSUCCESSFUL);
}

TEST(QfLogCopyDebugMsg, NoReaderNoRead)
{
    gQfDriverGlobals.reset();
    std::vector<std::uint8_t> buffer;
    std::uint32_t length = 7;
    EXPECT_EQ(QfLogCopyDebugMsg(buffer, 1000, length, 0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length, 0u);
}

namespace {

// The daemon's code traces to standard error from its first line; the tests
// keep it quiet unless a test collects traces.
class QuietTraces : public ::testing::Environment {
public:
    void SetUp() override { gQfTraceThreshold = QF_NONE + 1; }
};

::testing::Environment* const gQuietTraces = ::testing::AddGlobalTestEnvironment(new QuietTraces);

} // namespace
