/*
 * Runs the captureread program as a child process on logs built from sample records, and checks
 * its exit code, both output streams and the copy it writes. Most tests follow one path: write a
 * log into the test's temporary directory, run the tool with no waiting, then compare what it
 * printed and copied. Expected lines come either from a stored text file or from decoding the same
 * records in this process. The last test leaves the tool running and lets the log grow under it,
 * so there the order of appends and waits matters.
 */
#include "filtertools/tests/capturelogsamples.h"
#include "filtertools/tests/toolprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace CaptureLogSamples;
using namespace ToolProcessSupport;

namespace {

std::string const PROGRAM = QUARN_CAPTUREREAD_PROGRAM;
// Ties the decoded text itself to fixed content; the lines computed by linesOf come from the
// record library and would change along with it.
std::string const GOLDEN = std::string(QUARN_SOURCE_DIR) + "/filtertools/captureread/tests/data/everykind.txt";

class CaptureReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal. Each test gets a directory of its own, which lets tests
        // reuse names such as copy.log.
        char pattern[] = "/tmp/captureread-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        msDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(msDirectory); }

    std::string path(std::string const& name) const { return msDirectory + "/" + name; }

    // The lines the tool prints for these records.
    static std::string linesOf(std::vector<Bytes> const& records, std::size_t count)
    {
        // Mirrors the tool's format: the text's length, a dash, then the text, so an item text
        // "abcde" gives "5 - abcde". A record with no item text adds no line, just as the tool
        // prints none for it.
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            std::string const line = itemLine(records[i]);
            if (!line.empty())
                lines += std::to_string(line.size()) + " - " + line + "\n";
        }
        return lines;
    }

    // Decodes one packed record with the same library calls, in the same order, as the tool. A
    // mismatch with the tool's output therefore points at its reading loop or printing and not at
    // the decoding.
    static std::string itemLine(Bytes const& packed)
    {
        struct Cursor {
            Bytes const* bytes;
            std::size_t at;
        } cursor{&packed, 0};
        LogRecordReader const reader{[](void* context, void* destination, unsigned count) -> int {
                                         Cursor* c = static_cast<Cursor*>(context);
                                         // A request that goes past the end gets the bytes that
                                         // are left, and 0 once there are none, which is how the
                                         // tool's no-wait reader answers too.
                                         std::size_t const left = c->bytes->size() - c->at;
                                         std::size_t const n = count < left ? count : left;
                                         std::memcpy(destination, c->bytes->data() + c->at, n);
                                         c->at += n;
                                         return static_cast<int>(n);
                                     },
                                     &cursor};
        LogSegments segments;
        unsigned size = 0;
        if (logRecordReadHeader(&size, &reader, &segments) != eLogRecordOk)
            return "<unreadable>";
        // The size is known only after the header has been read. Whole 64-bit words keep the
        // record 8-byte aligned, and adding 7 rounds up: 41 bytes take 6 words.
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        char item[LOG_ITEM_TEXT_SIZE];
        char header[LOG_HEADER_TEXT_SIZE];
        // The table offset is needed only for copying the packed bytes, so null is passed for it
        // here.
        if (logRecordReceive(nullptr, &reader, &segments, buffer.data(), nullptr, nullptr) != eLogRecordOk ||
            logRecordIndex(buffer.data(), item, header) != eLogRecordOk)
            return "<unreadable>";
        // The return type makes a std::string of the local array, so nothing points into it after
        // the return.
        return item;
    }

    std::string msDirectory;
};

TEST_F(CaptureReadTest, EveryKindPrintsTheExpectedLinesAndItsCopyIsTheSameLog)
{
    Bytes const log = join(everyKindRecords());
    ASSERT_TRUE(writeFile(path("every.log"), log));
    // Without --nowait the tool would wait at the end of the file for more records and runTool
    // would have no exit to report.
    ToolResult const first = runTool(PROGRAM, {"--nowait", "-f", path("every.log"), "-o", path("copy.log")});
    EXPECT_EQ(first.exitCode, 0) << first.errors;
    EXPECT_EQ(first.errors, "");
    EXPECT_EQ(first.output, readWholeFile(GOLDEN));
    EXPECT_EQ(readWholeFile(path("copy.log")), std::string(log.begin(), log.end()));

    // Reading the copy back shows that it is a log in its own right. The short and long spellings
    // of the options are swapped against the first run, so both forms of each are exercised.
    ToolResult const again = runTool(PROGRAM, {"-n", "--logfile", path("copy.log")});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, first.output);
}

TEST_F(CaptureReadTest, AJournalBeginsWithItsHeaderLineAndShowsBufferSizes)
{
    std::vector<Bytes> const records = journalRecords();
    ASSERT_TRUE(writeFile(path("journal.log"), join(records)));
    ToolResult const result = runTool(PROGRAM, {"-n", "-d", "-f", path("journal.log")});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // The header record comes first in the journal, so its line is the first one printed. With -d
    // the line of buffer sizes follows directly after the item line, which is why the second line
    // is cut out below.
    std::string const first = result.output.substr(0, result.output.find('\n'));
    EXPECT_NE(first.find(" - HEADER  :: SEQ:0x0000000000000001 "), std::string::npos) << first;
    EXPECT_NE(first.find(" 1.0  'Replication Log'"), std::string::npos) << first;
    // The HEADER record has the table, scalars, rules, process and title: 5
    // segments, so a table of 24 bytes.
    std::string const sizes = result.output.substr(first.size() + 1, result.output.find('\n', first.size() + 1) -
                                                                         first.size() - 1);
    EXPECT_EQ(sizes.substr(0, 3), "24 ") << sizes;
}

TEST_F(CaptureReadTest, AnEmptyLogPrintsNothing)
{
    // No bytes at all is a clean end: the reader stops at the position where the record would have
    // started, so there is no message and the exit code is 0.
    ASSERT_TRUE(writeFile(path("empty.log"), {}));
    ToolResult const result = runTool(PROGRAM, {"-n", "-f", path("empty.log")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
}

TEST_F(CaptureReadTest, ALogEndsAtARecordItCannotReadAfterPrintingAndCopyingTheOnesBefore)
{
    std::vector<Bytes> const records = everyKindRecords();
    // Five whole records, numbers 0 to 4, come before the damaged one, which is therefore reported
    // as number 5.
    Bytes const head = join(std::vector<Bytes>(records.begin(), records.begin() + 5));
    Bytes const last = records[5];
    Bytes impossible = last;
    // The first byte belongs to the segment count that opens a packed record. One above the limit
    // has to be refused as unreadable, although the file has not ended.
    impossible[0] = static_cast<unsigned char>(LOG_SEGMENTS_MAX + 1);
    Bytes tooFew = last;
    tooFew[0] = 1;
    struct Case {
        char const* name;
        Bytes tail;
        char const* message;
    } const cases[] = {
        {"cut in the count", Bytes(last.begin(), last.begin() + 2), "cut short"},
        {"cut in the table", Bytes(last.begin(), last.begin() + 9), "cut short"},
        {"cut in the scalars", Bytes(last.begin(), last.begin() + 40), "cut short"},
        {"cut in the last segment", Bytes(last.begin(), last.end() - 1), "cut short"},
        {"too many segments", impossible, "cannot be read"},
        {"too few segments", tooFew, "cannot be read"},
    };
    // Whatever is wrong with the sixth record, the lines and the copy of the first five must come
    // out in full.
    std::string const expected = linesOf(records, 5);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes log = head;
        log.insert(log.end(), c.tail.begin(), c.tail.end());
        // A whole record after the broken one is never reached.
        log.insert(log.end(), records[6].begin(), records[6].end());
        // The record appended above would fill the gap left by the cut, and its bytes would be
        // taken for the missing ones. It is removed again here, so that the file really ends
        // inside the broken record.
        if (std::string(c.message) == "cut short")
            log.resize(head.size() + c.tail.size());
        ASSERT_TRUE(writeFile(path("broken.log"), log));
        ToolResult const result = runTool(PROGRAM, {"-n", "-f", path("broken.log"), "-o", path("copy.log")});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, expected);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
        // The offset is where the broken record starts, not where reading stopped, so it equals
        // the length of the five whole records in every case.
        EXPECT_NE(result.errors.find("Record 5 at offset " + std::to_string(head.size())), std::string::npos)
            << result.errors;
        // The broken record leaves nothing in the copy, not even the part that could be read,
        // because the tool writes a record only after decoding it.
        EXPECT_EQ(readWholeFile(path("copy.log")), std::string(head.begin(), head.end()));
    }
}

TEST_F(CaptureReadTest, CommandLineErrors)
{
    // The log has to exist for the case with the missing output directory: the tool opens the log
    // first and would otherwise stop with the other message.
    ASSERT_TRUE(writeFile(path("every.log"), join(everyKindRecords())));
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        char const* output;
        char const* errors;
    } const cases[] = {
        {{"--bogus"}, 1, "", "error: unrecognised option '--bogus'\nusage: captureread [options]\nAllowed options:"},
        {{"-f"}, 1, "", "error: the required argument for option '--logfile' is missing"},
        {{"-n"}, 1, "Log file must be specified.  Use --help for command line options.\n", ""},
        {{"-n", "-f", path("missing.log")}, 1, "Unable to open log file ", ""},
        {{"-n", "-f", path("every.log"), "-o", path("no/such/dir.log")}, 1, "Unable to create log output file ", ""},
        {{"--help"}, 0, "usage: captureread [options]\nAllowed options:\n  -f [ --logfile ] arg  set log file\n", ""},
    };
    for (Case const& c : cases) {
        // Several cases begin with -n, so the last argument is added to tell them apart in a
        // failure message.
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments.back() : std::string()));
        ToolResult const result = runTool(PROGRAM, c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Only as many characters as the expected text has are compared, so a path or the option
        // listing may follow: "Unable to open log file " matches whatever path comes after it.
        EXPECT_EQ(result.output.substr(0, std::strlen(c.output)), c.output) << result.output;
        EXPECT_EQ(result.errors.substr(0, std::strlen(c.errors)), c.errors) << result.errors;
    }
}

TEST_F(CaptureReadTest, FollowingPrintsEachRecordAsItLandsAndWaitsForTheRestOfAHalfRecord)
{
    // Three records that each print a line.
    std::vector<Bytes> const every = everyKindRecords();
    std::vector<Bytes> const records{every[0], every[1], every[3]};
    std::string const log = path("live.log");
    // The first record is in place before the tool starts, since the tool gives up at once when
    // the log cannot be opened.
    ASSERT_TRUE(writeFile(log, records[0]));
    ToolProcess tool;
    ASSERT_TRUE(tool.start(PROGRAM, {"-f", log, "-o", path("copy.log")}));
    // Waiting for the first line proves that the tool has used up the file and is now following
    // it; the next append then tests the waiting and not the first read.
    ASSERT_TRUE(tool.readUntil(linesOf(records, 1), 10000)) << tool.output();

    // Closing the file flushes the bytes, so they are there for the tool's next attempt. An ASSERT
    // inside the lambda returns from the lambda only, not from the test.
    auto append = [&log](Bytes const& bytes, std::size_t from, std::size_t to) {
        std::FILE* file = std::fopen(log.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data() + from, 1, to - from, file), to - from);
        std::fclose(file);
    };
    append(records[1], 0, records[1].size());
    ASSERT_TRUE(tool.readUntil(linesOf(records, 2), 10000)) << tool.output();

    // A record written in two halves is printed once the second half is there.
    std::size_t const half = records[2].size() / 2;
    append(records[2], 0, half);
    // 400 ms spans several of the tool's 100 ms pauses, so it has found the half record and gone
    // back to waiting. The line must not appear yet.
    EXPECT_FALSE(tool.readUntil(linesOf(records, 3), 400)) << tool.output();
    EXPECT_EQ(tool.output(), linesOf(records, 2));
    append(records[2], half, records[2].size());
    ASSERT_TRUE(tool.readUntil(linesOf(records, 3), 10000)) << tool.output();

    // A following tool never ends by itself. Its copy is unbuffered, so the three records are in
    // the file even though the process is stopped from outside.
    tool.stop();
    EXPECT_EQ(tool.output(), linesOf(records, 3));
    Bytes const copied = join(std::vector<Bytes>(records.begin(), records.begin() + 3));
    EXPECT_EQ(readWholeFile(path("copy.log")), std::string(copied.begin(), copied.end()));
}

} // namespace
