// The snapshot helper's command line and drive list, run by hand (console
// form), and a volume without a snapshot backend through the library.

#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopytesthome.h"

#include <gtest/gtest.h>

using namespace shadowcopytest;
using Quarn::Platform::VolumeTable;

namespace {

// An exit code of -1 stands for a helper that did not start, did not finish in time or crashed, so
// it cannot be mistaken for the codes 0, 1 and 2 the tests expect.
struct Outcome {
    int miExit = -1;
    QByteArray mqOut;
    QByteArray mqError;
};

Outcome runHelper(QStringList const& arguments, QByteArray const& input)
{
    QProcess process;
    process.start(QStringLiteral(QUARN_VOLSNAPSHOT), arguments);
    Outcome outcome;
    if (!process.waitForStarted(10000))
        return outcome;
    process.write(input);
    // Closing the channel gives the helper end of file after the input. The unterminated "D" case
    // depends on this; with the channel open the helper could go on waiting for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return outcome;
    // exitCode() is meaningful only after a normal exit, so a crash is mapped to -1.
    outcome.miExit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.mqOut = process.readAllStandardOutput();
    outcome.mqError = process.readAllStandardError();
    return outcome;
}

// Builds the exact bytes of one error item as the helper prints it, with the outer item not
// indented. The text goes in unescaped, so callers must pass text without XML special characters.
QByteArray errorItem(char const* text, unsigned code)
{
    return QByteArray("<item name=\"Error\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"single\" >\n"
                      "    <value type=\"string\" >") +
           text + "</value>\n  </item>\n  <item name=\"Code\" argtype=\"single\" >\n    <value type=\"uint32\" >" +
           QByteArray::number(code) + "</value>\n  </item>\n</item>\n";
}

TEST(VolSnapshotTest, CommandLine)
{
    Outcome const help = runHelper({QStringLiteral("--help")}, QByteArray());
    EXPECT_EQ(help.miExit, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: volsnapshot")) << help.mqOut.toStdString();

    // Command line errors exit with 2 and go to standard error alone, which keeps standard output
    // free for the XML reply. A bad drive list, by contrast, exits with 1 and is answered in that
    // reply.
    Outcome const bad = runHelper({QStringLiteral("--bogus")}, QByteArray());
    EXPECT_EQ(bad.miExit, 2);
    EXPECT_TRUE(bad.mqOut.isEmpty());
    EXPECT_TRUE(bad.mqError.contains("error: unrecognised option '--bogus'")) << bad.mqError.toStdString();
    EXPECT_TRUE(bad.mqError.contains("usage: volsnapshot"));
}

struct ListCase {
    char const* mszName;
    QByteArray mqInput;
    QByteArray mqExpected;
};

TEST(VolSnapshotTest, BadDriveListsAreAnsweredWithErrorItems)
{
    TestHome home;
    QByteArray const tooMany = "ABCDEFGHIJKLMNOPQRSTUVWXYZA\n";
    // Code 22 marks a list that was read but is not acceptable, code 32 one whose input ended
    // before a terminator, even though "D" alone is a valid letter. The NUL case passes its length
    // of 3 because the array would otherwise stop at the first byte; the D after the NUL must not
    // count, which leaves an empty list.
    ListCase const cases[] = {
        {"line feed alone", "\n", errorItem("Invalid drive list", 22)},
        {"lower case", "d\n", errorItem("Invalid drive list", 22)},
        {"digit", "D1\n", errorItem("Invalid drive list", 22)},
        {"repeated letter", "DED\n", errorItem("Invalid drive list", 22)},
        {"more than 26 letters", tooMany, errorItem("Invalid drive list", 22)},
        {"input ends first", "D", errorItem("Error reading drive list", 32)},
        {"NUL ends the list, no letter", QByteArray("\0D\n", 3), errorItem("Invalid drive list", 22)},
    };
    for (ListCase const& one : cases) {
        SCOPED_TRACE(one.mszName);
        Outcome const outcome = runHelper({}, one.mqInput);
        EXPECT_EQ(outcome.miExit, 1);
        EXPECT_EQ(outcome.mqOut, "<quarnxmllist>\n" + one.mqExpected + "</quarnxmllist>\n");
        EXPECT_TRUE(outcome.mqError.isEmpty()) << outcome.mqError.toStdString();
    }
}

TEST(VolSnapshotTest, CarriageReturnIsSkippedAndUnknownVolumesRefused)
{
    TestHome home;
    // Were the carriage return taken as a list character, the answer would be "Invalid drive list"
    // with code 22. Reaching the volume lookup shows that the list was read as plain D.
    Outcome const outcome = runHelper({}, "D\r\n");
    EXPECT_EQ(outcome.miExit, 1);
    EXPECT_TRUE(outcome.mqOut.contains(">Volume D is not in the volume table</value>")) << outcome.mqOut.toStdString();
    EXPECT_TRUE(outcome.mqOut.endsWith(errorItem("Failed to create snapshot", 2) + "</quarnxmllist>\n"));
    EXPECT_TRUE(home.sets().isEmpty());
}

TEST(VolSnapshotTest, VolumeWithoutBackendTakesTheCallersFallback)
{
    TestHome home;
    QString const tree = home.path(QStringLiteral("tree"));
    QDir().mkpath(tree);
    writeFile(tree + QStringLiteral("/a.txt"), "live");
    // D is in the table and its folder exists, so the missing backend is the one reason left for
    // the set to fail.
    home.writeVolumes({volume(QStringLiteral("D"), tree, VolumeTable::eSnapshotNone)});

    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    // The result decides where files are read from: snapshotName() is asked for only when a set
    // was taken, otherwise the live folder is used.
    bool const taken = copy.createSnapshotSet(nullptr, false);
    EXPECT_FALSE(taken);
    EXPECT_EQ(copy.results(), QStringLiteral("Warning:Volume D has no snapshot backend : (95) Operation not supported\n"
                                             "Error:Failed to create snapshot : (95) Operation not supported\n"));
    // The caller's no-snapshot path reads the live tree.
    QString const source = taken ? copy.snapshotName(QStringLiteral("D:\\")) : tree;
    EXPECT_EQ(readFile(source + QStringLiteral("/a.txt")), QByteArray("live"));
    EXPECT_TRUE(home.sets().isEmpty());
}

TEST(VolSnapshotTest, UnreadableVolumeTableFailsTheSet)
{
    TestHome home;
    writeFile(home.config() + QStringLiteral("/volumes.cfg"), "not a list");
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    // Only the start of the message is compared, as the rest describes the parse failure. The
    // table itself is blamed, not a missing volume D.
    EXPECT_TRUE(copy.results().startsWith(QStringLiteral("Warning:Volume table: "))) << copy.results().toStdString();
}

} // namespace
