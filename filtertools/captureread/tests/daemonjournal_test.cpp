/*
 * Checks captureread against journals written by a real capture daemon instead of prepared
 * samples. The test writes the filter rules, starts the daemon, changes files through its mount,
 * stops it and then runs the tool on every journal found in its log directory. The rules must be
 * on disk before the start, and the daemon is stopped before its journals are read.
 */
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filtertools/tests/toolprocess.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ToolProcessSupport;

namespace {

std::string const PROGRAM = QUARN_CAPTUREREAD_PROGRAM;

// Journals the capture daemon wrote while files were made, written and
// removed through its mount print without an error.
TEST(CaptureReadDaemonJournal, AJournalWrittenThroughAMountPrintsWithoutError)
{
    // Skipping keeps the suite usable on machines and accounts where nothing can be mounted.
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // QTemporaryDir makes the directory for its owner alone; this lets other users list and enter
    // it as well.
    chmod(directory.path().toUtf8().constData(), 0755);
    CaptureDaemon daemon(directory.path().toStdString());
    // Every change below is journaled with its data.
    {
        // The inner block closes the stream, and so flushes the rules, before the daemon is
        // started. The loop numbers its sections from 1, so "create" becomes [1] and "unlink" [5].
        std::ofstream rules(daemon.home() + "/filter/rules", std::ios::binary);
        rules << "$1\n";
        int rule = 1;
        for (char const* operation : {"create", "write", "close", "rename", "unlink"})
            rules << "[" << rule++ << "]\naction=log_changed_and_data\npath=*/\noperation=" << operation << "\n";
        ASSERT_TRUE(rules.good());
    }
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    std::string failure;
    ASSERT_TRUE(daemon.start(failure)) << failure;
    std::string const tree = daemon.tree();
    ASSERT_EQ(mkdir((tree + "/docs").c_str(), 0755), 0);
    {
        // The block ends the write and closes the file before the rename that follows.
        std::ofstream file(tree + "/docs/a.txt", std::ios::binary);
        file << std::string(10000, 'x');
    }
    ASSERT_EQ(rename((tree + "/docs/a.txt").c_str(), (tree + "/docs/b.txt").c_str()), 0);
    ASSERT_EQ(unlink((tree + "/docs/b.txt").c_str()), 0);
    ASSERT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();

    std::string const logDirectory = daemon.home() + "/filter/log";
    std::vector<std::string> journals;
    // If the directory cannot be opened the list stays empty, and the assertion below reports that
    // together with the daemon's log.
    if (DIR* entries = opendir(logDirectory.c_str())) {
        while (dirent* entry = readdir(entries)) {
            std::string const name = entry->d_name;
            // The length is tested first, so the subtraction cannot wrap for short names such as
            // "." and "..". "a.log" is taken, a bare ".log" is not.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                journals.push_back(logDirectory + "/" + name);
        }
        closedir(entries);
    }
    ASSERT_FALSE(journals.empty()) << "the capture daemon wrote no journal\n" << daemon.log();
    std::string printed;
    for (std::string const& journal : journals) {
        SCOPED_TRACE(journal);
        ToolResult const result = runTool(PROGRAM, {"--nowait", "-f", journal});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.errors, "");
        // The first dash printed has to be the one that introduces the header: in a line starting
        // "57 - HEADER  :: " both searches stop at position 2. Each journal must thus begin with
        // its header record.
        EXPECT_EQ(result.output.find(" - HEADER  :: "), result.output.find(" - ")) << result.output;
        // The changes may be spread over several journals, so the file names are searched for in
        // all the output together.
        printed += result.output;
    }
    // The journals hold the changes made through the mount.
    for (char const* name : {"/docs/a.txt", "/docs/b.txt"})
        EXPECT_NE(printed.find(name), std::string::npos) << name << "\n" << printed;
}

} // namespace
