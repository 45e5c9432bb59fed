// Journal files as the capture daemon writes them, read back through the
// record library: over a real mount with the daemon as a child process,
// and in this process for what no port asks for yet (a new journal file,
// items arriving out of order).

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfsecurity.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include "platform/registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The bit in muiFlags that marks the record of an operation a rule refused.
constexpr std::uint32_t FLAG_BLOCKED = 0x4;

// Reads until the stream ends and never asks for the size, which matters for files under /proc
// that report a size of 0. A file that cannot be opened gives an empty string.
std::string fileText(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Rules (one per operation, numbered from first) that watch every change
// under every mount point with action.
std::string everyChange(std::string const& action, int first, std::string const& path = "*/")
{
    // Fifteen operations give fifteen rules, so first = 1 yields [1] to [15] and first = 2 yields
    // [2] to [16], which leaves number 1 free for a rule of the test's own. The caller puts the
    // line with the $ number in front. A test further down compares a record's rule ids with 1 to
    // 15, so a change to this list changes that test as well.
    std::string text;
    for (char const* operation : {"open", "create", "close", "write", "rename", "symlink", "link", "unlink", "mkdir",
                                  "rmdir", "truncate", "setattr", "setea", "removeea", "setsecurity"}) {
        text += "[" + std::to_string(first++) + "]\naction=" + action + "\npath=" + path + "\noperation=" +
                operation + "\n";
    }
    return text;
}

// Takes the owner and group from the file as it is now but the mode from the caller, so a test can
// ask for the descriptor of an earlier moment: a file created with 0640 and later changed to 06604
// can be checked for both. No access list goes in. If the stat fails, owner and group count as 0.
std::string descriptorOf(std::string const& path, unsigned mode)
{
    struct stat status {};
    stat(path.c_str(), &status);
    std::vector<std::uint8_t> descriptor;
    QfSecurityDescriptorFrom(status.st_uid, status.st_gid, mode, {}, descriptor);
    return std::string(descriptor.begin(), descriptor.end());
}

// The create record (exists as given) of path; null when none.
JournalRecord const* createOf(Journal const& journal, std::string const& path, std::uint32_t exists)
{
    // The first match in record order wins. The pointer goes into the journal's own vector, so it
    // is valid only while the journal lives, and two such pointers can be compared to see which
    // record came first.
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketCreateWin && record.msPath == path && record.muiExists == exists)
            return &record;
    }
    return nullptr;
}

// The index of the first record of type for fileId at or after from;
// the record count when none.
std::size_t indexOf(Journal const& journal, std::uint32_t type, std::uint32_t fileId, std::size_t from = 0)
{
    // Since a record that is not there is reported as the record count, checking that the index is
    // below the count is the check that the record exists. Passing the last hit plus one as from
    // finds the next one.
    for (std::size_t i = from; i < journal.mtRecords.size(); ++i) {
        if (journal.mtRecords[i].muiType == type && journal.mtRecords[i].muiFileId == fileId)
            return i;
    }
    return journal.mtRecords.size();
}

// The stream closes when the function returns, so on the mount one call is a complete open, write
// and close. An existing file is emptied first, and an empty text leaves an empty file.
void writeAll(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// in each run. Each byte is the low 8 bits of one generated number.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Returns the exit code of the shell, which is that of the last command it ran, or -1 when the
// shell was ended by a signal or could not be started.
int run(std::string const& command)
{
    int const status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The journal files of a directory, by id.
std::vector<std::uint32_t> journalIds(std::string const& directory)
{
    // The id is the number before the ending: 1000.log gives 1000. Files with another ending are
    // passed over, such as the filler that one test puts beside the journal. A stem that does not
    // begin with a number makes std::stoul throw, so the directory may hold no other files that
    // end in .log. The ids are sorted as numbers, the lowest first.
    std::vector<std::uint32_t> ids;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return ids;
    while (dirent* entry = readdir(listing)) {
        std::string const name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            ids.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(0, name.size() - 4))));
    }
    closedir(listing);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The pointers keep the order of the journal and stay valid only as long as the journal itself.
std::vector<JournalRecord const*> ofType(Journal const& journal, std::uint32_t type)
{
    std::vector<JournalRecord const*> found;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == type)
            found.push_back(&record);
    }
    return found;
}

// The names a store holds after it applied the journal's records: each
// create or open adds its file's name, a link its new name, a rename moves
// its file's name (and all names below a directory), an unlink takes its
// file's name away. Names are relative to root, which itself is left out.
std::set<std::string> replayNames(Journal const& journal, std::string const& root)
{
    std::set<std::string> names;
    // Rename and unlink records identify their file by id, and an unlink has no path at all. This
    // map remembers the name under which each id was last opened or to which it was last renamed.
    std::map<std::uint32_t, std::string> fileNames;
    auto const relative = [&root](std::string const& path) {
        // The slash is part of the comparison: with root /t the path /t/a becomes a, while /t
        // itself and /t2/a stay as they are.
        return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
    };
    auto const insert = [&names, &root](std::string const& name) {
        // An open of the root directory keeps its full path in relative(), which is how it is
        // recognised here and left out.
        if (name != root)
            names.insert(name);
    };
    for (JournalRecord const& record : journal.mtRecords) {
        switch (record.muiType) {
        case ePacketCreateWin:
        case ePacketReOpenWin:
            fileNames[record.muiFileId] = relative(record.msPath);
            insert(relative(record.msPath));
            break;
        case ePacketLinkWin:
            insert(relative(record.msPath));
            break;
        case ePacketRenameWin: {
            // The set is rebuilt as a whole, because a rename can touch many names. From d to e,
            // the name d becomes e, d/f becomes e/f, and dd stays. If the target name existed
            // before, both entries fall together in the set, as they do on disk when a rename
            // replaces a file.
            std::string const from = fileNames[record.muiFileId];
            std::string const to = relative(record.msPath);
            std::set<std::string> moved;
            for (std::string const& name : names) {
                if (name == from)
                    moved.insert(to);
                else if (name.compare(0, from.size() + 1, from + "/") == 0)
                    moved.insert(to + name.substr(from.size()));
                else
                    moved.insert(name);
            }
            names.swap(moved);
            // Only this id takes on the new name. Any other id gets its name from its next create
            // or re-open record.
            fileNames[record.muiFileId] = to;
            break;
        }
        case ePacketUnlinkWin:
            // Takes away just the name the file was opened under; other hard links to the same
            // file stay in the set.
            names.erase(fileNames[record.muiFileId]);
            break;
        default:
            break;
        }
    }
    return names;
}

// Every name below directory, relative to it.
std::set<std::string> namesBelow(std::string const& directory, std::string const& prefix = std::string())
{
    // Builds names with the prefix on the way down: d is added as it is, then its content with the
    // prefix d/, which gives d/f. Symbolic links are listed but not followed, because only entries
    // of type DT_DIR are entered. A directory that cannot be opened adds nothing below it.
    std::set<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return names;
    while (dirent* entry = readdir(listing)) {
        std::string const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.insert(prefix + name);
        if (entry->d_type == DT_DIR) {
            std::set<std::string> const below = namesBelow(directory + "/" + name, prefix + name + "/");
            names.insert(below.begin(), below.end());
        }
    }
    closedir(listing);
    return names;
}

// Runs the capture daemon as a child process over a temporary directory. The order of use is
// fixed: SetUp creates the daemon object, a test may prepare files and control settings, start()
// writes the rules and brings the daemon up, the test makes its changes through the mount, and
// stopAndRead() ends the daemon before it reads what was journaled. Changes made before start() do
// not pass the mount and leave no records of their own.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also skips the test body, so no test sees the null mpoDaemon.
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        // A temporary directory is created for its owner alone. Other users must be able to pass
        // through it, as the program run under uid 65534 has to.
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString());
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    }

    // The rules must be on disk before the daemon starts. A failed assertion in a helper returns
    // only from the helper, so the test body still goes on after a failed start.
    void start(std::string const& rules)
    {
        writeAll(mpoDaemon->home() + "/filter/rules", rules);
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    }

    // Stops the daemon and reads its only journal.
    Journal stopAndRead(std::string const& directory = std::string())
    {
        // The daemon has to be gone before its journal is read: only then is the shutdown record
        // in it and nothing more on its way. With no journal at all the result is an empty Journal
        // whose mbWhole is false, so a check for a whole journal fails as well. The id is kept
        // because it is also the upper half of the sequence numbers.
        EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
        std::string const logs = directory.empty() ? mpoDaemon->home() + "/filter/log" : directory;
        std::vector<std::uint32_t> const ids = journalIds(logs);
        EXPECT_EQ(ids.size(), 1u);
        if (ids.empty())
            return Journal{};
        muiJournalId = ids.front();
        return readJournal(logs + "/" + std::to_string(ids.front()) + ".log");
    }

    // Once the daemon is up, the same path leads through the mount; before that it leads to the
    // directory beneath it.
    std::string tree(std::string const& relative) const { return mpoDaemon->tree() + "/" + relative; }

    // Declared ahead of the daemon so that it is destroyed after it: the daemon object goes first,
    // then the directory it worked in is removed.
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::uint32_t muiJournalId = 0;
};

} // namespace

TEST_F(JournalTest, ACopiedTreeIsJournaledWithItsDataAndEveryKindOfChange)
{
    std::string const source = mpoDaemon->root() + "/source";
    // The odd length of 300001 bytes leaves a short last piece for any even block size. The data
    // are put together again by offset further down, so the test does not depend on how the kernel
    // cuts the writes.
    std::map<std::string, std::string> const files = {
        {"a/x.txt", randomBytes(100000, 1)},
        {"a/b/y.bin", randomBytes(300001, 2)},
        {"z.txt", "small"},
    };
    ASSERT_EQ(run("mkdir -p " + source + "/a/b"), 0);
    for (auto const& [name, content] : files)
        writeAll(source + "/" + name, content);
    start("$7\n" + everyChange("log_changed_and_data", 1));

    ASSERT_EQ(run("cp -r " + source + " " + tree("copy")), 0);
    writeAll(tree("moved"), "m");
    ASSERT_EQ(rename(tree("moved").c_str(), tree("renamed").c_str()), 0);
    writeAll(tree("gone"), "g");
    ASSERT_EQ(unlink(tree("gone").c_str()), 0);
    ASSERT_EQ(symlink("copy/z.txt", tree("link").c_str()), 0);
    ASSERT_EQ(setxattr(tree("copy/z.txt").c_str(), "user.colour", "blue", 4, 0), 0);
    // One file open twice at once, the second time by another process.
    writeAll(tree("shared"), "");
    // This handle stays open while the child opens the same file. The parent writes 6 bytes at
    // offset 0 and the child 5 bytes at offset 6, so the two writes do not overlap and each
    // belongs to one open.
    int const first = open(tree("shared").c_str(), O_WRONLY);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "parent", 6), 6);
    pid_t const child = fork();
    if (child == 0) {
        int const second = open(tree("shared").c_str(), O_WRONLY);
        // The child leaves with _exit, so the copies of the fixture and the daemon object it got
        // from the fork are not torn down in the child. The exit code 0 stands for open, write and
        // close all having worked.
        _exit(second >= 0 && pwrite(second, "child", 5, 6) == 5 && close(second) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(first);

    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    ASSERT_GE(journal.mtRecords.size(), 3u);
    // The journal id fills the upper 32 bits of a sequence number and the count within the run the
    // lower ones. The startup message carries the bare base, the next numbered record the base
    // plus 1, and the file header stands outside the count with 0.
    std::uint64_t const run = std::uint64_t(muiJournalId) << 32;
    EXPECT_EQ(mpoDaemon->serviceNumber("LogFile"), muiJournalId);

    JournalRecord const& header = journal.mtRecords[0];
    EXPECT_EQ(header.muiType, ePacketLogHeader);
    EXPECT_EQ(header.muiSequence, 0u);
    EXPECT_EQ(header.msText, "Replication Log");
    JournalRecord const& started = journal.mtRecords[1];
    EXPECT_EQ(started.muiType, ePacketLogMsg);
    EXPECT_EQ(started.muiMessageType, BINARY_LOG_TYPE_STARTUP);
    EXPECT_EQ(started.muiSequence, run);
    EXPECT_EQ(journal.mtRecords.back().muiMessageType, BINARY_LOG_TYPE_SHUTDOWN);

    // Every numbered record follows the one before.
    std::uint64_t expected = run + 1;
    // Starts at 2 because the header and the startup message were checked above. Records with
    // sequence 0 are not part of the count and leave the expected number as it is; any gap or
    // repetition among the others fails.
    for (std::size_t i = 2; i < journal.mtRecords.size(); ++i) {
        JournalRecord const& record = journal.mtRecords[i];
        if (record.muiSequence == 0)
            continue;
        EXPECT_EQ(record.muiSequence, expected) << "record " << i << " of type " << record.muiType;
        expected = record.muiSequence + 1;
        EXPECT_EQ(record.muiFlags & LOG_FLAG_ALLOCATED, LOG_FLAG_ALLOCATED);
    }

    // Each copied file: its create record, its data in write records, its
    // close.
    std::map<std::string, std::uint32_t> fileIds;
    // emplace keeps the first id it gets for a path. That matters for copy/z.txt, which is changed
    // by name after the copy: the copy's own open, the one that has the data, is the one looked
    // up.
    for (JournalRecord const* create : ofType(journal, ePacketCreateWin))
        fileIds.emplace(create->msPath, create->muiFileId);
    for (auto const& [name, content] : files) {
        auto const found = fileIds.find(tree("copy/" + name));
        ASSERT_NE(found, fileIds.end()) << name;
        std::uint32_t const id = found->second;
        std::string assembled;
        for (JournalRecord const* write : ofType(journal, ePacketWrite)) {
            if (write->muiFileId != id)
                continue;
            EXPECT_EQ(write->msData.size(), write->muiLength);
            // Grows the content only when a write reaches past its end, then puts the data in at
            // their offset: 100 bytes at 131072 need a length of 131172. The order of the writes
            // does not matter, and a range that was never written stays zero and shows up in the
            // comparison.
            if (assembled.size() < write->muiOffset + write->msData.size())
                assembled.resize(write->muiOffset + write->msData.size());
            assembled.replace(write->muiOffset, write->msData.size(), write->msData);
        }
        // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not the binary
        // content.
        EXPECT_TRUE(assembled == content) << name << ": " << assembled.size() << " bytes of " << content.size();
        auto const closes = ofType(journal, ePacketClose);
        EXPECT_TRUE(std::any_of(closes.begin(), closes.end(), [id](JournalRecord const* r) { return r->muiFileId == id; }))
            << name;
    }
    EXPECT_TRUE(fileIds.count(tree("copy/a/b")) == 1) << "the directories are created too";

    auto const renames = ofType(journal, ePacketRenameWin);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]->msPath, tree("renamed"));
    auto const unlinks = ofType(journal, ePacketUnlinkWin);
    ASSERT_EQ(unlinks.size(), 1u);
    // The unlink record has no path, so the name is taken from the create record with the same
    // file id.
    auto const gone = std::find_if(journal.mtRecords.begin(), journal.mtRecords.end(), [&](JournalRecord const& r) {
        return r.muiType == ePacketCreateWin && r.muiFileId == unlinks[0]->muiFileId;
    });
    ASSERT_NE(gone, journal.mtRecords.end());
    EXPECT_EQ(gone->msPath, tree("gone"));
    auto const links = ofType(journal, ePacketSymlinkWin);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]->msPath, tree("link"));
    EXPECT_EQ(links[0]->msData, "copy/z.txt");
    auto const attributes = ofType(journal, ePacketSetEaWin);
    ASSERT_EQ(attributes.size(), 1u);
    // The length has to be given because the literal contains zero bytes and would otherwise end
    // at the first one: 8 bytes before the name, 11 for user.colour, 1 zero byte and 4 for blue
    // make 24.
    EXPECT_EQ(attributes[0]->msData, std::string("\0\0\0\0\0\13\4\0user.colour\0blue", 24));

    // The opens that wrote to the shared file.
    std::set<std::uint64_t> opens;
    // Only opens of the existing file that wrote something count. That leaves out the create by
    // writeAll, which had no data, and leaves the parent's and the child's open. They must differ
    // both in muiShc and in file id, or the two writers would be taken for one.
    std::set<std::uint32_t> sharedIds;
    for (JournalRecord const* create : ofType(journal, ePacketCreateWin)) {
        if (create->msPath != tree("shared") || create->muiExists != 1)
            continue;
        auto const writes = ofType(journal, ePacketWrite);
        if (std::none_of(writes.begin(), writes.end(),
                         [create](JournalRecord const* w) { return w->muiFileId == create->muiFileId; }))
            continue;
        opens.insert(create->muiShc);
        sharedIds.insert(create->muiFileId);
    }
    EXPECT_EQ(opens.size(), 2u) << "each open of the shared file has its own record";
    EXPECT_EQ(sharedIds.size(), 2u);
}

// Rule 0 leaves the suite's acceptors alone: only the program installed in
// the home, run as root, is one of them. A process that takes such a name
// for itself, with prctl or by running a copy of a program under that name,
// is captured and refused like any other, and so is the installed program
// run by another user.
TEST_F(JournalTest, OnlyTheSuitesOwnAcceptorIsLeftAloneByRuleZero)
{
    std::string const bin = mpoDaemon->home() + "/bin";
    std::string const elsewhere = mpoDaemon->root() + "/elsewhere";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // Both copies are the same program under the same name; only the directory differs. Whatever
    // the journal shows different between them comes from where the program lies.
    ASSERT_EQ(run("cp /bin/cp " + bin + "/restoreacceptor && cp /bin/cp " + elsewhere + "/restoreacceptor"), 0);
    std::string const source = mpoDaemon->root() + "/source";
    writeAll(source, "restored content\n");
    // The run as uid 65534 has to reach the program, the source and the tree. Without these modes
    // it would fail on ordinary permissions and prove nothing about the rules.
    for (std::string const& reachable : {mpoDaemon->root(), mpoDaemon->home(), mpoDaemon->tree(), bin})
        chmod(reachable.c_str(), 0755);
    chmod(source.c_str(), 0644);
    ASSERT_EQ(mkdir(tree("blocked").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tree("open").c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so 0777 may have become 0755. The chmod makes both
    // directories writable for everybody, which leaves the rule as the reason for a refusal under
    // blocked.
    for (char const* open : {"blocked", "open"})
        ASSERT_EQ(chmod(tree(open).c_str(), 0777), 0);
    start("$4\n[0]\n-process=resyncacceptor\n-process=restoreacceptor\n"
          "[1]\naction=block_operation\noperation=create\npath=*/blocked/\n"
          "[2]\naction=log_changed\noperation=create\npath=*/\n"
          "[3]\naction=log_changed_and_data\noperation=write\npath=*/\n");
    // Runs a program with its arguments as uid, to its end; its exit code.
    auto const runAs = [](uid_t uid, std::vector<std::string> const& arguments) {
        pid_t const child = fork();
        if (child == 0) {
            // The order is needed: groups and group id have to go while the process is still root,
            // since after the change of user id it may no longer change them. Exit code 126
            // reports that this step failed, 127 that the program could not be run, so neither is
            // mistaken for success.
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(126);
            std::vector<char*> argv;
            for (std::string const& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A fork of this program that names itself restoreacceptor creates and
    // writes a file; 0, or the errno of the create.
    auto const renamedWrites = [](std::string const& path) {
        pid_t const child = fork();
        if (child == 0) {
            // Changes the name the kernel shows for the process, not the program file it runs
            // from.
            prctl(PR_SET_NAME, "restoreacceptor");
            // O_EXCL makes sure that this call creates the file. The errno is passed on as the
            // exit code, which has room for 8 bits and so for EACCES; 100 marks a write that
            // failed after a create that worked.
            int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                _exit(errno);
            _exit(::write(fd, "renamed\n", 8) == 8 ? 0 : 100);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The installed program run as root succeeds even under blocked. The copy elsewhere, the
    // renamed process and the installed program run by another user may write in the open part of
    // the tree and are refused under blocked.
    EXPECT_EQ(runAs(0, {bin + "/restoreacceptor", source, tree("real")}), 0);
    EXPECT_EQ(runAs(0, {bin + "/restoreacceptor", source, tree("blocked/real")}), 0);
    EXPECT_EQ(runAs(0, {elsewhere + "/restoreacceptor", source, tree("copied")}), 0);
    EXPECT_NE(runAs(0, {elsewhere + "/restoreacceptor", source, tree("blocked/copied")}), 0);
    EXPECT_EQ(renamedWrites(tree("renamed")), 0);
    EXPECT_EQ(renamedWrites(tree("blocked/renamed")), EACCES);
    EXPECT_EQ(runAs(65534, {bin + "/restoreacceptor", source, tree("open/nobody")}), 0);
    EXPECT_NE(runAs(65534, {bin + "/restoreacceptor", source, tree("blocked/nobody")}), 0);
    struct stat status {};
    EXPECT_EQ(lstat(tree("blocked/real").c_str(), &status), 0);
    for (char const* refused : {"blocked/copied", "blocked/renamed", "blocked/nobody"})
        EXPECT_NE(lstat(tree(refused).c_str(), &status), 0) << refused;

    Journal const journal = stopAndRead();
    ASSERT_TRUE(journal.mbWhole);
    // What each file's records say: its creations, the bytes written to
    // it, the blocked operations.
    struct Seen {
        unsigned muiCreates = 0;
        std::string msData;
        unsigned muiBlocked = 0;
        std::set<std::string> mtProcesses;
    };
    // Collects the records per file, by its name relative to the tree. A record without a path
    // gets the name under which its id was last opened; one that still has none, such as a
    // message, fails the prefix test and is passed over.
    std::map<std::string, Seen> seen;
    std::map<std::uint32_t, std::string> names;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketCreateWin || record.muiType == ePacketReOpenWin)
            names[record.muiFileId] = record.msPath;
        std::string const& path = record.msPath.empty() ? names[record.muiFileId] : record.msPath;
        if (path.compare(0, mpoDaemon->tree().size() + 1, mpoDaemon->tree() + "/") != 0)
            continue;
        Seen& file = seen[path.substr(mpoDaemon->tree().size() + 1)];
        // The flag is tested before the type, so a refused create counts as blocked and not as a
        // creation.
        if ((record.muiFlags & 0x4) != 0)
            ++file.muiBlocked;
        else if (record.muiType == ePacketCreateWin)
            ++file.muiCreates;
        else if (record.muiType == ePacketWrite)
            file.msData += record.msData;
        file.mtProcesses.insert(record.msProcess);
    }
    // Uses count and not the index operator, which would add an entry for the very name that must
    // not be there.
    for (char const* exempt : {"real", "blocked/real"})
        EXPECT_EQ(seen.count(exempt), 0u) << exempt;
    for (char const* captured : {"copied", "open/nobody"}) {
        EXPECT_GE(seen[captured].muiCreates, 1u) << captured;
        EXPECT_EQ(seen[captured].msData, "restored content\n") << captured;
        // The name it bore is not one the daemon vouches for.
        EXPECT_EQ(seen[captured].mtProcesses.count("restoreacceptor"), 0u) << captured;
    }
    EXPECT_GE(seen["renamed"].muiCreates, 1u);
    EXPECT_EQ(seen["renamed"].msData, "renamed\n");
    EXPECT_EQ(seen["renamed"].mtProcesses.count("restoreacceptor"), 0u);
    for (char const* refused : {"blocked/copied", "blocked/renamed", "blocked/nobody"})
        EXPECT_GE(seen[refused].muiBlocked, 1u) << refused;
}

TEST_F(JournalTest, AProcessInsideTheTreeBeforeTheMountIsLoggedAndTheTreeMarkedForResync)
{
    std::string const inside = tree("held");
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    // A child that moves into the tree before the mount and writes there
    // when told to, through the handle it took before.
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must close its own copy of the write end of go. Otherwise its read would never
        // see the pipe close, and it would wait for ever if the parent gave up early.
        close(ready[0]);
        close(go[1]);
        char byte = 'r';
        if (chdir(inside.c_str()) != 0 || write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(1);
        // A relative name is looked up from the working directory, which still lies beneath the
        // mount, so this write does not pass the daemon.
        int const fd = open("escaped.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        _exit(fd >= 0 && write(fd, "data", 4) == 4 && close(fd) == 0 ? 0 : 2);
    }
    close(ready[1]);
    close(go[0]);
    // However the test ends, the child is told to go (or sees the pipe
    // close) and is reaped.
    struct Reaper {
        pid_t miChild;
        int miGo;
        int miStatus = -1;
        // May be called more than once: std::exchange hands out the descriptor and the process id
        // a single time, and later calls return the status already held. The destructor therefore
        // does nothing more after a test that finished the child itself. A failed wait gives -1.
        int finish()
        {
            if (miGo >= 0)
                close(std::exchange(miGo, -1));
            if (miChild > 0 && waitpid(std::exchange(miChild, 0), &miStatus, 0) < 0)
                miStatus = -1;
            return miStatus;
        }
        ~Reaper() { finish(); }
    } reaper{child, go[1]};
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Must be read while the child still runs, since its /proc entry goes with it. The content
    // ends in a newline, which is cut off where the expected message is built.
    std::string const program = fileText("/proc/" + std::to_string(child) + "/comm");

    start("$7\n" + everyChange("log_changed_and_data", 1));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int const status = reaper.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // What the child wrote shows through the mount without a record of its
    // own: the tree's resynchronisation is what catches it.
    EXPECT_EQ(fileText(inside + "/escaped.txt"), "data");

    Journal const journal = stopAndRead();
    std::string const expected = "Process " + program.substr(0, program.find('\n')) + " (pid " +
                                 std::to_string(child) + ") holds its working directory " + inside +
                                 " from before the capture mount of " + mpoDaemon->tree();
    // Counted over the whole journal, so that both a notice that did not come and one that came
    // twice fail the test.
    std::size_t messages = 0;
    std::size_t resyncs = 0;
    for (JournalRecord const& record : journal.mtRecords) {
        // Only this test's read of the file passed the mount.
        if (record.msPath == inside + "/escaped.txt")
            EXPECT_NE(record.muiType, ePacketWrite);
        if (record.muiType == ePacketLogMsg && record.muiMessageType == 3) {
            ++messages;
            EXPECT_EQ(record.msText, expected);
            EXPECT_EQ(record.muiWord, 3u);
        } else if (record.muiType == ePacketResyncReqdWin) {
            ++resyncs;
            EXPECT_EQ(record.msPath, mpoDaemon->tree());
            EXPECT_EQ(record.muiFileId, 0xFFFFFFFFu);
            EXPECT_EQ(record.muiWord, 0x80000011u);
            // Under every rule of the set: the fifteen of everyChange.
            std::vector<std::uint32_t> every(15);
            std::iota(every.begin(), every.end(), 1u);
            EXPECT_EQ(record.mtRules, every);
        }
    }
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(resyncs, 1u);
}

TEST_F(JournalTest, NewFilesAndPermissionChangesCarryTheFilesSecurity)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    // With this mask the requested 0640 reaches the file unchanged, whatever mask the test was
    // started with. The mask belongs to the whole process, so the earlier one is put back
    // afterwards.
    mode_t const mask = umask(022);
    int const fd = open(tree("secure").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(tree("secure").c_str(), 0604), 0);
    // Set-id and sticky bits alone change the descriptor too.
    ASSERT_EQ(chmod(tree("secure").c_str(), 06604), 0);
    umask(mask);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);

    JournalRecord const* const created = createOf(journal, tree("secure"), 0);
    ASSERT_NE(created, nullptr);
    // The file has mode 06604 by now; the expected descriptor is built for the mode it had at its
    // creation.
    EXPECT_EQ(created->msSecurity, descriptorOf(tree("secure"), 0640));
    auto const changes = ofType(journal, ePacketSetSecurityWin);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->muiWord, 7u) << "owner, group and DACL";
    EXPECT_EQ(changes[0]->msSecurity, descriptorOf(tree("secure"), 0604));
    EXPECT_EQ(changes[1]->msSecurity, descriptorOf(tree("secure"), 06604));
    ASSERT_GE(changes[1]->msSecurity.size(), 4u);
    // 06604 shifted right by 9 bits is 6, and that is the value looked for in the second byte. The
    // size is asserted first so that the index is valid.
    EXPECT_EQ(changes[1]->msSecurity[1], '\x06') << "set-user-id and set-group-id";
    // An open of a file that exists carries none.
    for (JournalRecord const* create : ofType(journal, ePacketCreateWin)) {
        if (create->muiExists == 1) {
            EXPECT_TRUE(create->msSecurity.empty()) << create->msPath;
        }
    }
}

TEST_F(JournalTest, RenamesPassToOpenHandlesAndADeleteEndsThem)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    int const file = open(tree("before").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    // The writes use fixed offsets, so the record after a rename can be recognised by its offset
    // of 1.
    ASSERT_EQ(pwrite(file, "1", 1, 0), 1);
    ASSERT_EQ(rename(tree("before").c_str(), tree("after").c_str()), 0);
    ASSERT_EQ(pwrite(file, "2", 1, 1), 1);
    ASSERT_EQ(mkdir(tree("d").c_str(), 0755), 0);
    int const below = open(tree("d/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(below, 0);
    ASSERT_EQ(pwrite(below, "x", 1, 0), 1);
    // Here the directory is renamed and not the file: the handle of d/f must still be followed to
    // e/f.
    ASSERT_EQ(rename(tree("d").c_str(), tree("e").c_str()), 0);
    ASSERT_EQ(pwrite(below, "y", 1, 1), 1);
    int const doomed = open(tree("doomed").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(doomed, 0);
    ASSERT_EQ(pwrite(doomed, "a", 1, 0), 1);
    ASSERT_EQ(unlink(tree("doomed").c_str()), 0);
    // The write itself succeeds, because an open file outlives its name. What is tested is that no
    // record comes of it.
    ASSERT_EQ(pwrite(doomed, "b", 1, 1), 1);
    close(file);
    close(below);
    close(doomed);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);

    // The open handle follows its file to the new name: a re-open record
    // under that name comes before its next write.
    struct {
        char const* created;
        char const* renamed;
    } const cases[] = {{"before", "after"}, {"d/f", "e/f"}};
    for (auto const& c : cases) {
        JournalRecord const* const create = createOf(journal, tree(c.created), 0);
        ASSERT_NE(create, nullptr) << c.created;
        // The id ties the records together. The order asked for is the create under the old name,
        // the write at offset 0, the re-open under the new name, and the write at offset 1.
        std::uint32_t const id = create->muiFileId;
        std::size_t const reopen = indexOf(journal, ePacketReOpenWin, id);
        ASSERT_LT(reopen, journal.mtRecords.size()) << c.created;
        EXPECT_EQ(journal.mtRecords[reopen].msPath, tree(c.renamed));
        EXPECT_EQ(journal.mtRecords[reopen].muiWord >> 24, 1u) << "opened as it is";
        std::size_t const first = indexOf(journal, ePacketWrite, id);
        std::size_t const second = indexOf(journal, ePacketWrite, id, first + 1);
        ASSERT_LT(second, journal.mtRecords.size()) << c.created;
        EXPECT_LT(first, reopen);
        EXPECT_LT(reopen, second);
        EXPECT_EQ(journal.mtRecords[second].muiOffset, 1u);
    }
    // Writes through a handle of a deleted file are not logged.
    JournalRecord const* const doomedCreate = createOf(journal, tree("doomed"), 0);
    ASSERT_NE(doomedCreate, nullptr);
    std::size_t const write = indexOf(journal, ePacketWrite, doomedCreate->muiFileId);
    ASSERT_LT(write, journal.mtRecords.size());
    // The search goes on just behind the first write; getting the record count back means that
    // there is no second one.
    EXPECT_EQ(indexOf(journal, ePacketWrite, doomedCreate->muiFileId, write + 1), journal.mtRecords.size());
    EXPECT_EQ(ofType(journal, ePacketUnlinkWin).size(), 1u);
}

TEST_F(JournalTest, EveryRecordNamesTheNameTheCallerUsedAmongHardLinks)
{
    start("$7\n" + everyChange("log_changed", 1));
    writeAll(tree("a"), "data");
    ASSERT_EQ(link(tree("a").c_str(), tree("b").c_str()), 0);
    // What cp -a does to copy a hard link over a name that already is one:
    // a link to a temporary name, a rename onto the name (which changes
    // nothing, the names being one file) and the unlink of the temporary.
    ASSERT_EQ(link(tree("a").c_str(), tree("tmp").c_str()), 0);
    ASSERT_EQ(rename(tree("tmp").c_str(), tree("b").c_str()), 0);
    ASSERT_EQ(unlink(tree("tmp").c_str()), 0);
    // A name taken away leaves the file reached under another.
    ASSERT_EQ(link(tree("a").c_str(), tree("c").c_str()), 0);
    ASSERT_EQ(unlink(tree("c").c_str()), 0);
    ASSERT_EQ(link(tree("a").c_str(), tree("d").c_str()), 0);
    ASSERT_EQ(chmod(tree("d").c_str(), 0600), 0);
    // A rename onto another file's hard link.
    writeAll(tree("other"), "other");
    ASSERT_EQ(link(tree("other").c_str(), tree("other2").c_str()), 0);
    // Afterwards the name a belongs to the content of other, and the file first written as a lives
    // on under b and d.
    ASSERT_EQ(rename(tree("other2").c_str(), tree("a").c_str()), 0);
    // A tree with hard links copied over a copy of itself.
    std::string const source = mpoDaemon->root() + "/source";
    // dir/one, dir/two and three are one file with three names, and four is a file of its own, so
    // the copies contain links within a directory and across directories.
    ASSERT_EQ(run("mkdir -p " + source + "/dir && echo one > " + source + "/dir/one && ln " + source + "/dir/one " +
                  source + "/dir/two && ln " + source + "/dir/one " + source + "/three && echo four > " + source +
                  "/four"),
              0);
    ASSERT_EQ(run("cp -a " + source + " " + tree("copy")), 0);
    // The trailing /. copies the content of the source onto the existing copy. Without it cp would
    // put a new directory inside copy, and no name would be written over.
    ASSERT_EQ(run("cp -a " + source + "/. " + tree("copy")), 0);
    ASSERT_EQ(run("cp -a " + source + "/. " + tree("copy")), 0);
    // Listed while the daemon still runs, so this is the tree as the mount shows it. The names
    // replayed from the journal must come to exactly this set.
    std::set<std::string> const mounted = namesBelow(mpoDaemon->tree());
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    EXPECT_EQ(replayNames(journal, mpoDaemon->tree()), mounted);
    EXPECT_EQ(mounted.count("tmp"), 0u);
    EXPECT_EQ(mounted.count("a"), 1u);
}

TEST_F(JournalTest, AChangeByPathIsOpenedUnderTheNameTheCallerUsed)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    writeAll(tree("a"), "data");
    ASSERT_EQ(link(tree("a").c_str(), tree("b").c_str()), 0);
    // Changes through the second name, by path, with no handle open.
    ASSERT_EQ(chmod(tree("b").c_str(), 0600), 0);
    ASSERT_EQ(truncate(tree("b").c_str(), 2), 0);
    // Any fixed time will do; it only has to cause a set-attributes record.
    struct timespec const times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree("b").c_str(), times, 0), 0);
    ASSERT_EQ(setxattr(tree("b").c_str(), "user.k", "v", 1, 0), 0);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    std::vector<std::string> named;
    for (std::size_t i = 0; i < journal.mtRecords.size(); ++i) {
        JournalRecord const& record = journal.mtRecords[i];
        if (record.muiType != ePacketSetSecurityWin && record.muiType != ePacketTruncateWin &&
            record.muiType != ePacketSetAttrWin && record.muiType != ePacketSetEaWin)
            continue;
        // The name is the one of the open that gave the record's file id.
        std::string name = "(none)";
        // Walks back from the record before i down to 0, so it finds the latest open with this id;
        // for i = 3 it looks at 2, 1 and 0. With no such open the name stays (none) and the
        // comparison below fails with a readable text.
        for (std::size_t j = i; j-- > 0;) {
            if (journal.mtRecords[j].muiType == ePacketCreateWin &&
                journal.mtRecords[j].muiFileId == record.muiFileId) {
                name = journal.mtRecords[j].msPath;
                break;
            }
        }
        named.push_back(std::to_string(record.muiType) + " " + name);
    }
    std::string const b = tree("b");
    // Four calls, four records, in the order of the calls, and each of them under b although the
    // file was created as a.
    EXPECT_EQ(named, (std::vector<std::string>{std::to_string(ePacketSetSecurityWin) + " " + b,
                                               std::to_string(ePacketTruncateWin) + " " + b,
                                               std::to_string(ePacketSetAttrWin) + " " + b,
                                               std::to_string(ePacketSetEaWin) + " " + b}));
}

TEST_F(JournalTest, EachChangeByNameIsOpenedAndClosedBeforeTheCallerGoesOn)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    std::string const name = tree("a");
    writeAll(name, "one");
    // What touch, cp -p and rsync -t do after a copy, then a save.
    timespec const times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    ASSERT_EQ(setxattr(name.c_str(), "user.k", "v", 1, 0), 0);
    writeAll(name, "two");
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    // Each change by name is an open of its own, closed before the next
    // open begins: to the repository each is a save of its own, not one
    // open that every later change joins. (A handle's close may come later,
    // even after the stop: the kernel sends a release without waiting for
    // it.)
    std::vector<std::size_t> opens;
    for (std::size_t i = 0; i < journal.mtRecords.size(); ++i)
        if (journal.mtRecords[i].muiType == ePacketCreateWin || journal.mtRecords[i].muiType == ePacketReOpenWin)
            opens.push_back(i);
    // Five opens: the first save, one each for the times, the mode and the extended attribute, and
    // the second save.
    ASSERT_EQ(opens.size(), 5u);
    // Covers only k = 1 to 3, the three changes by name. The first and the last open belong to
    // handles, whose close may come late. The inner loop stops at the first close with the id; if
    // there is none, closed stays at the record count and fails the comparison.
    for (std::size_t k = 1; k + 1 < opens.size(); ++k) {
        std::uint32_t const id = journal.mtRecords[opens[k]].muiFileId;
        std::size_t closed = journal.mtRecords.size();
        for (std::size_t i = opens[k] + 1; i < journal.mtRecords.size() && closed == journal.mtRecords.size(); ++i)
            if (journal.mtRecords[i].muiType == ePacketClose && journal.mtRecords[i].muiFileId == id)
                closed = i;
        EXPECT_LT(closed, opens[k + 1]) << "the change by name opened at record " << opens[k]
                                        << " is not closed before the next open";
    }
}

TEST_F(JournalTest, FilesFarBeyondTheOpenFileLimitAreAllCapturedWithFewDescriptors)
{
    // The soft and hard limit of a login shell or a service: the kernel
    // keeps knowing of every file made here, three times as many.
    constexpr unsigned long LIMIT = 1024;
    constexpr int FILES = 3000;
    mpoDaemon->setOpenFileLimit(LIMIT);
    // Only create and write are watched. The ten directories below therefore add no create
    // records, and the counts at the end come to exactly one per file.
    start("$2\n[1]\naction=log_changed\npath=*/\noperation=create\n"
          "[2]\naction=log_changed\npath=*/\noperation=write\n");
    for (int directory = 0; directory < 10; ++directory)
        ASSERT_EQ(mkdir(tree("d" + std::to_string(directory)).c_str(), 0755), 0);
    int highest = 0;
    for (int i = 0; i < FILES; ++i) {
        // The files are spread over the ten directories by their last digit: number 1234 becomes
        // d4/f1234.
        std::string const name = tree("d" + std::to_string(i % 10) + "/f" + std::to_string(i));
        int const file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(file, 0) << name << ": " << std::strerror(errno);
        ASSERT_EQ(write(file, "x", 1), 1) << name;
        close(file);
        // Sampled at 0, 500 and so on up to 2500, and once more after the files were looked up
        // again. The highest value counts, since a peak in between is what would run into the
        // limit.
        if (i % 500 == 0)
            highest = std::max(highest, mpoDaemon->openDescriptors());
    }
    // Every file is still reached, through descriptors reopened on demand.
    for (int i = 0; i < FILES; i += 7) {
        struct stat status {};
        std::string const name = tree("d" + std::to_string(i % 10) + "/f" + std::to_string(i));
        ASSERT_EQ(stat(name.c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_size, 1);
    }
    highest = std::max(highest, mpoDaemon->openDescriptors());
    // A count of 0 would mean that the descriptors were not counted at all, and the upper bound
    // would then pass for no reason. The bound of 400 lies well under both the limit of 1024 and
    // the 3000 files.
    EXPECT_GT(highest, 0);
    EXPECT_LT(highest, 400);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    std::set<std::string> created;
    for (JournalRecord const* record : ofType(journal, ePacketCreateWin)) {
        if (record->muiExists == 0)
            created.insert(record->msPath);
    }
    EXPECT_EQ(created.size(), std::size_t(FILES));
    EXPECT_EQ(ofType(journal, ePacketWrite).size(), std::size_t(FILES));
}

// A file made in a directory with a default access list is born with an
// access list of its own: the record of its creation carries it, read from
// the open that made the file.
TEST_F(JournalTest, ANewFileCarriesTheAccessListItInherited)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    ASSERT_EQ(mkdir(tree("shared").c_str(), 0755), 0);
    std::vector<QfAclEntry> const inherited = {{QfAclEntry::eUserObj, 6, 0}, {QfAclEntry::eUser, 6, 1001},
                                               {QfAclEntry::eGroupObj, 4, 0}, {QfAclEntry::eMask, 6, 0},
                                               {QfAclEntry::eOther, 4, 0}};
    // Builds the value in the layout the kernel uses for access lists: 4 bytes in front, then 8
    // per entry, so five entries make 44 bytes. Numbers go low byte first: id 1001, which is
    // 0x3E9, becomes E9 03 00 00. Entries that name no particular user carry 0xFFFFFFFF as their
    // id.
    std::string value("\2\0\0\0", 4);
    for (QfAclEntry const& entry : inherited) {
        std::uint32_t const id = entry.muiTag == QfAclEntry::eUser ? entry.muiId : 0xFFFFFFFF;
        char bytes[8] = {static_cast<char>(entry.muiTag), 0, static_cast<char>(entry.muiPermissions), 0,
                         static_cast<char>(id), static_cast<char>(id >> 8), static_cast<char>(id >> 16),
                         static_cast<char>(id >> 24)};
        value.append(bytes, 8);
    }
    // A file system without access lists refuses the attribute. The test then has nothing to check
    // and is skipped.
    if (setxattr(tree("shared").c_str(), "system.posix_acl_default", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    int const fd = open(tree("shared/born").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "b", 1), 1);
    close(fd);
    struct stat born {};
    ASSERT_EQ(stat(tree("shared/born").c_str(), &born), 0);
    std::vector<std::uint8_t> list(1024);
    // The expected list is read back from the new file and not taken from inherited, because the
    // kernel may narrow the inherited entries by the mode of the open.
    ssize_t const length = getxattr(tree("shared/born").c_str(), "system.posix_acl_access", list.data(), list.size());
    ASSERT_GT(length, 0);
    std::vector<QfAclEntry> acl;
    ASSERT_TRUE(QfParseAclAttribute(list.data(), static_cast<std::size_t>(length), acl));
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);

    JournalRecord const* const created = createOf(journal, tree("shared/born"), 0);
    ASSERT_NE(created, nullptr);
    std::vector<std::uint8_t> expected;
    QfSecurityDescriptorFrom(born.st_uid, born.st_gid, born.st_mode & 07777, acl, expected);
    EXPECT_EQ(created->msSecurity, std::string(expected.begin(), expected.end()));
    // The same descriptor without the list. If it were equal to the expected one, the comparison
    // above would pass even for a record that had lost the list.
    std::vector<std::uint8_t> bare;
    QfSecurityDescriptorFrom(born.st_uid, born.st_gid, born.st_mode & 07777, {}, bare);
    EXPECT_NE(expected, bare) << "the inherited list is in the descriptor";
}

TEST_F(JournalTest, AFileRenamedIntoProtectedSpaceIsLoggedWhole)
{
    // The rules cover only what lies under protected. The files are made outside it first, so
    // their creation leaves no records, and all the journal knows of them comes from the move.
    start("$7\n" + everyChange("log_changed_and_data", 1, "*/protected/"));
    ASSERT_EQ(mkdir(tree("protected").c_str(), 0755), 0);
    std::string const content = randomBytes(100000, 3);
    writeAll(tree("outside.bin"), content);
    ASSERT_EQ(setxattr(tree("outside.bin").c_str(), "user.colour", "red", 3, 0), 0);
    // An access list: the owner rw, user 1001 r, the group r (the mask r),
    // others nothing.
    std::vector<QfAclEntry> const acl = {{QfAclEntry::eUserObj, 6, 0}, {QfAclEntry::eUser, 4, 1001},
                                         {QfAclEntry::eGroupObj, 4, 0}, {QfAclEntry::eMask, 4, 0},
                                         {QfAclEntry::eOther, 0, 0}};
    std::string value("\2\0\0\0", 4);
    for (QfAclEntry const& entry : acl) {
        std::uint32_t const id = entry.muiTag == QfAclEntry::eUser ? entry.muiId : 0xFFFFFFFF;
        char bytes[8] = {static_cast<char>(entry.muiTag), 0, static_cast<char>(entry.muiPermissions), 0,
                         static_cast<char>(id), static_cast<char>(id >> 8), static_cast<char>(id >> 16),
                         static_cast<char>(id >> 24)};
        value.append(bytes, 8);
    }
    // Without access lists the test goes on, unlike the one for inherited lists, since the rest of
    // the sync can still be checked. The flag decides which descriptor is expected further down.
    bool const withAcl =
        setxattr(tree("outside.bin").c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
    if (!withAcl)
        std::cerr << "no access lists here: " << std::strerror(errno) << "\n";
    writeAll(tree("empty"), "");
    ASSERT_EQ(mkdir(tree("folder").c_str(), 0755), 0);
    ASSERT_EQ(rename(tree("outside.bin").c_str(), tree("protected/inside.bin").c_str()), 0);
    ASSERT_EQ(rename(tree("empty").c_str(), tree("protected/empty").c_str()), 0);
    ASSERT_EQ(rename(tree("folder").c_str(), tree("protected/folder").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", tree("pointer").c_str()), 0);
    ASSERT_EQ(rename(tree("pointer").c_str(), tree("protected/pointer").c_str()), 0);
    writeAll(tree("linked"), "ln");
    ASSERT_EQ(link(tree("linked").c_str(), tree("protected/linked").c_str()), 0);
    // Read after the move, through the new name, and before the daemon stops; owner, mode and
    // modification time are what the journal is compared with.
    struct stat moved {};
    ASSERT_EQ(stat(tree("protected/inside.bin").c_str(), &moved), 0);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);

    // Attributes: open, security, times, extended attributes, close.
    JournalRecord const* const attributes = createOf(journal, tree("protected/inside.bin"), 0);
    ASSERT_NE(attributes, nullptr);
    std::vector<std::uint8_t> expected;
    QfSecurityDescriptorFrom(moved.st_uid, moved.st_gid, moved.st_mode & 07777,
                             withAcl ? acl : std::vector<QfAclEntry>(), expected);
    EXPECT_EQ(attributes->msSecurity, std::string(expected.begin(), expected.end()));
    std::uint32_t const id = attributes->muiFileId;
    std::vector<std::uint32_t> types;
    for (JournalRecord const& record : journal.mtRecords) {
        // The address comparison works because both records lie in the same vector; it leaves out
        // whatever had this id before the open.
        if (record.muiFileId == id && &record >= attributes)
            types.push_back(record.muiType);
    }
    EXPECT_EQ(types, (std::vector<std::uint32_t>{ePacketCreateWin, ePacketSetSecurityWin, ePacketSetAttrWin,
                                                 ePacketSetEaWin, ePacketClose}));
    JournalRecord const& times = journal.mtRecords[indexOf(journal, ePacketSetAttrWin, id)];
    EXPECT_EQ(times.muiTimes[1], static_cast<std::uint32_t>(moved.st_mtim.tv_sec));
    EXPECT_EQ(journal.mtRecords[indexOf(journal, ePacketSetSecurityWin, id)].msSecurity, attributes->msSecurity);
    // As for the other attribute value, the zero bytes call for an explicit length: 8 + 11 + 1 + 3
    // = 23 with the shorter value red.
    EXPECT_EQ(journal.mtRecords[indexOf(journal, ePacketSetEaWin, id)].msData,
              std::string("\0\0\0\0\0\13\3\0user.colour\0red", 23));

    // Content: an open of the file as it is, its data, a close.
    JournalRecord const* const content_ = createOf(journal, tree("protected/inside.bin"), 1);
    ASSERT_NE(content_, nullptr);
    EXPECT_GT(content_, attributes);
    std::string assembled;
    std::size_t writes = 0;
    for (JournalRecord const* write : ofType(journal, ePacketWrite)) {
        if (write->muiFileId != content_->muiFileId)
            continue;
        EXPECT_LE(write->msData.size(), 32768u);
        // Each write has to begin where the last one ended, so the data are without gaps or
        // overlaps and already in order.
        EXPECT_EQ(write->muiOffset, assembled.size());
        assembled += write->msData;
        ++writes;
    }
    // 100000 bytes in pieces of at most 32768 make three full pieces, 98304 bytes, and a last one
    // of 1696.
    EXPECT_EQ(writes, 4u);
    EXPECT_TRUE(assembled == content) << assembled.size() << " bytes of " << content.size();
    EXPECT_LT(indexOf(journal, ePacketClose, content_->muiFileId), journal.mtRecords.size());
    // Its times come after its data, so that a copy replayed from the log
    // keeps the file's modification time, not the time of the writes.
    std::size_t const contentTimes = indexOf(journal, ePacketSetAttrWin, content_->muiFileId);
    ASSERT_LT(contentTimes, journal.mtRecords.size());
    for (JournalRecord const* write : ofType(journal, ePacketWrite)) {
        if (write->muiFileId == content_->muiFileId)
            EXPECT_LT(write, &journal.mtRecords[contentTimes]);
    }
    EXPECT_LT(contentTimes, indexOf(journal, ePacketClose, content_->muiFileId));
    EXPECT_EQ(journal.mtRecords[contentTimes].muiTimes[1], static_cast<std::uint32_t>(moved.st_mtim.tv_sec));

    // An empty file: open and close of its content without writes.
    JournalRecord const* const empty = createOf(journal, tree("protected/empty"), 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(indexOf(journal, ePacketWrite, empty->muiFileId), journal.mtRecords.size());
    EXPECT_LT(indexOf(journal, ePacketClose, empty->muiFileId), journal.mtRecords.size());

    // A link into protected space is synced the same way.
    JournalRecord const* const linked = createOf(journal, tree("protected/linked"), 1);
    ASSERT_NE(linked, nullptr);
    std::size_t const linkedWrite = indexOf(journal, ePacketWrite, linked->muiFileId);
    ASSERT_LT(linkedWrite, journal.mtRecords.size());
    EXPECT_EQ(journal.mtRecords[linkedWrite].msData, "ln");
    EXPECT_TRUE(ofType(journal, ePacketLinkWin).empty());

    // The renames of the files are not logged; a directory or a symbolic
    // link is not synced (nothing is read through the link), its rename is.
    std::set<std::string> renamed;
    // A set is enough here: it shows that precisely these two names were renamed in the journal
    // and that none of the synced files appears.
    for (JournalRecord const* rename : ofType(journal, ePacketRenameWin))
        renamed.insert(rename->msPath);
    EXPECT_EQ(renamed, (std::set<std::string>{tree("protected/folder"), tree("protected/pointer")}));
    EXPECT_EQ(createOf(journal, tree("protected/pointer"), 1), nullptr);
}

TEST_F(JournalTest, AfterARelogOrASnapshotStartEveryFileIsOpenedAgainBeforeItsNextChange)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    PortClient command;
    ASSERT_EQ(command.connect(mpoDaemon->portPath("QFilterUserCommand")), 0);
    // Gives the 4 bytes of a number, the lowest first: 42 becomes 2A 00 00 00. The data of the
    // second case are two such numbers and the text begin, 13 bytes in all.
    auto const word = [](std::uint32_t value) {
        return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    };
    struct Case {
        char const* mszFile;
        std::uint32_t muiCommand;
        std::string msData;
    };
    Case const cases[] = {{"relogged", 6, std::string()}, {"snapshot", 7, word(42) + word(5) + "begin"}};
    for (Case const& one : cases) {
        std::string const name = tree(one.mszFile);
        writeAll(name, "content");
        // An attribute set by name before the file is written, as tar does
        // before it writes and sets the times.
        ASSERT_EQ(setxattr(name.c_str(), "user.colour", "red", 3, 0), 0);
        int const handle = open(name.c_str(), O_WRONLY);
        ASSERT_GE(handle, 0);
        // The capital C is written before the command and the small c after it, at the same
        // offset. The data alone tell the two records apart later.
        ASSERT_EQ(pwrite(handle, "C", 1, 0), 1);
        ASSERT_EQ(command.request(one.muiCommand, one.msData).muiStatus, 3u) << one.muiCommand;
        ASSERT_EQ(pwrite(handle, "c", 1, 0), 1);
        timespec const times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        close(handle);
    }
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    // A reader that starts at the command knows both files from an open
    // record after it and before their next changes: the handle's write
    // from the handle's re-open, the times set by name from an open of
    // their own.
    auto const openOf = [&](std::size_t i) {
        // Finds the latest create or re-open before record i that has the same file id, or the
        // record count when there is none.
        for (std::size_t j = i; j-- > 0;) {
            JournalRecord const& record = journal.mtRecords[j];
            if (record.muiFileId == journal.mtRecords[i].muiFileId &&
                (record.muiType == ePacketCreateWin || record.muiType == ePacketReOpenWin))
                return j;
        }
        return journal.mtRecords.size();
    };
    // Searches from the end for a record of the type whose file was opened under the path. Empty
    // data match any content, so the search for a write gives the one of c, while asking for C
    // gives the earlier one.
    auto const lastOf = [&](std::uint32_t type, std::string const& path, std::string const& data) {
        for (std::size_t i = journal.mtRecords.size(); i-- > 0;) {
            JournalRecord const& record = journal.mtRecords[i];
            std::size_t const opened = openOf(i);
            if (record.muiType == type && (data.empty() || record.msData == data) &&
                opened < journal.mtRecords.size() && journal.mtRecords[opened].msPath == path)
                return i;
        }
        return journal.mtRecords.size();
    };
    for (Case const& one : cases) {
        std::string const path = tree(one.mszFile);
        // The write of C is the last change made through the handle before the command and so
        // marks the command's place in the journal. An open with a higher index must have been
        // logged after it.
        std::size_t const before = lastOf(ePacketWrite, path, "C");
        ASSERT_LT(before, journal.mtRecords.size()) << one.mszFile;
        for (std::uint32_t const type : {ePacketWrite, ePacketSetAttrWin}) {
            std::size_t const at = lastOf(type, path, {});
            ASSERT_LT(at, journal.mtRecords.size()) << one.mszFile << " " << type;
            std::size_t const opened = openOf(at);
            EXPECT_GT(opened, before) << one.mszFile << " " << type << ": not opened again after the command";
            if (type == ePacketWrite)
                EXPECT_EQ(journal.mtRecords[opened].muiType, ePacketReOpenWin) << one.mszFile;
        }
    }
}

TEST_F(JournalTest, AHandleOpenWhileItsFileIsSyncedInLineOpensTheSyncedFile)
{
    start("$7\n" + everyChange("log_changed_and_data", 1, "*/protected/"));
    ASSERT_EQ(mkdir(tree("protected").c_str(), 0755), 0);
    // Opened to truncate or create before the move: replayed as such, the
    // open would empty the copy the sync has just made.
    int const fd = open(tree("outside.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
    // Only abc is in the file when it moves, so the sync logs these 3 bytes. The 3 bytes that
    // follow are written by the handle and have to come under an open of its own.
    ASSERT_EQ(rename(tree("outside.bin").c_str(), tree("protected/inside.bin").c_str()), 0);
    ASSERT_EQ(pwrite(fd, "def", 3, 3), 3);
    ASSERT_EQ(close(fd), 0);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);

    JournalRecord const* const synced = createOf(journal, tree("protected/inside.bin"), 1);
    ASSERT_NE(synced, nullptr);
    std::size_t const syncedWrite = indexOf(journal, ePacketWrite, synced->muiFileId);
    ASSERT_LT(syncedWrite, journal.mtRecords.size());
    EXPECT_EQ(journal.mtRecords[syncedWrite].msData, "abc");
    // The handle's own open comes after the sync and opens what is there.
    std::vector<JournalRecord const*> opens;
    for (JournalRecord const* create : ofType(journal, ePacketCreateWin)) {
        // Counts only opens that come after the data of the sync, which leaves out the open the
        // sync made for itself.
        if (create->msPath == tree("protected/inside.bin") && create > &journal.mtRecords[syncedWrite])
            opens.push_back(create);
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]->muiWord >> 24, 1u) << "disposition";
    std::size_t const laterWrite = indexOf(journal, ePacketWrite, opens[0]->muiFileId);
    ASSERT_LT(laterWrite, journal.mtRecords.size());
    EXPECT_EQ(journal.mtRecords[laterWrite].msData, "def");
    EXPECT_EQ(journal.mtRecords[laterWrite].muiOffset, 3u);
}

TEST_F(JournalTest, AJournalOverItsLimitSaysSoOnceAndDropsTheRest)
{
    mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\nLogfileMaxMeg=1\n");
    start("$2\n" + everyChange("log_changed_and_data", 1));
    // 48 chunks of 64 KiB are 3 MiB, three times the limit. Sixteen chunks make 1 MiB before any
    // record header is counted, so the limit is crossed at about the sixteenth write; hence the
    // bounds of 15 and 16 below.
    std::string const chunk = randomBytes(64 * 1024, 3);
    int const fd = open(tree("big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 48; ++i)
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    close(fd);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    std::size_t full = 0;
    std::size_t after = 0;
    std::size_t writes = 0;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketWrite)
            ++writes;
        // Tested before full is raised, so the message about the full journal does not count as
        // coming after itself. Only the shutdown message may follow it.
        if (full > 0 && !(record.muiType == ePacketLogMsg && record.muiMessageType == BINARY_LOG_TYPE_SHUTDOWN))
            ++after;
        if (record.muiType == ePacketLogMsg && record.muiMessageType == BINARY_LOG_TYPE_LOG_FILE_FULL) {
            ++full;
            EXPECT_EQ(record.msText, "LogFileFull");
        }
    }
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(after, 0u);
    // The write that crossed the limit is still there, no later one.
    EXPECT_GE(writes, 15u);
    EXPECT_LE(writes, 16u);
}

TEST_F(JournalTest, ARunIdAheadOfTheClockGoesOnFromTheStoredOne)
{
    // The stored id lies 100000 seconds, more than a day, ahead of the clock. The new run must
    // take the stored id plus 1, since falling back to the clock would give ids below ones already
    // used.
    std::uint32_t const ahead = static_cast<std::uint32_t>(std::time(nullptr)) + 100000;
    mpoDaemon->setServiceNumber("LogFile", ahead);
    start("$1\n" + everyChange("log_changed", 1));
    writeAll(tree("file"), "x");
    Journal const journal = stopAndRead();
    EXPECT_EQ(muiJournalId, ahead + 1);
    EXPECT_EQ(mpoDaemon->serviceNumber("LogFile"), ahead + 1u);
    ASSERT_GE(journal.mtRecords.size(), 2u);
    EXPECT_EQ(journal.mtRecords[1].muiSequence, std::uint64_t(ahead + 1) << 32);
    auto const creates = ofType(journal, ePacketCreateWin);
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(creates[0]->muiSequence >> 32, ahead + 1u);
}

TEST_F(JournalTest, ABlockedOperationIsLoggedAsBlocked)
{
    // Made before the daemon starts, so the rules do not touch the creation of the file.
    ASSERT_EQ(run("mkdir -p " + tree("locked")), 0);
    writeAll(tree("locked/file"), "kept");
    start("$4\n[1]\naction=block_operation\noperation=write\npath=*/locked/\n"
          + everyChange("log_changed", 2));
    // The rule names only write, yet the open for writing is refused already: the caller gets its
    // error before it has a handle.
    EXPECT_EQ(open(tree("locked/file").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole);
    auto const blocked = std::find_if(journal.mtRecords.begin(), journal.mtRecords.end(), [](JournalRecord const& r) {
        return (r.muiFlags & FLAG_BLOCKED) != 0;
    });
    ASSERT_NE(blocked, journal.mtRecords.end());
    // Only the blocking rule is listed. The logging rules, numbered from 2, would match the open
    // too but take no part in the record.
    EXPECT_EQ(blocked->mtRules, std::vector<std::uint32_t>{1});
}

TEST_F(JournalTest, AJournalOnAFullFileSystemStillReadsToItsEnd)
{
    std::string const logs = mpoDaemon->root() + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0750), 0);
    if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=256k,mode=0750") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    // Declared only once the mount has succeeded, so it never undoes a mount that was not made. It
    // runs on each way out of the test, before the fixture removes its directory, and MNT_DETACH
    // works even if something still has a file open there.
    struct Unmount {
        std::string msPath;
        ~Unmount() { umount2(msPath.c_str(), MNT_DETACH); }
    } const unmount{logs};
    mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\nLogDirectory=" + logs + "\n");
    start("$3\n" + everyChange("log_changed_and_data", 1));
    // The sizes grow by 777 bytes from 50000 to 55439, together 421756 bytes. That is more than
    // the 262144 the file system holds, so the journal must run out of room on the way.
    for (int i = 0; i < 8; ++i)
        writeAll(tree("file" + std::to_string(i)), randomBytes(50000 + 777 * i, 10 + i));
    Journal const journal = stopAndRead(logs);
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    EXPECT_FALSE(ofType(journal, ePacketWrite).empty());
}

// Many small records in a row reach the journal together; when the disk
// fills among them, the records before keep their bytes and the journal
// still reads, in order, to its end.
TEST_F(JournalTest, RecordsLostToAFullDiskAmongOthersLeaveTheRestWholeAndInOrder)
{
    std::string const logs = mpoDaemon->root() + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0750), 0);
    if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=512k,mode=0750") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    struct Unmount {
        std::string msPath;
        ~Unmount() { umount2(msPath.c_str(), MNT_DETACH); }
    } const unmount{logs};
    // All but about 96 KiB of the file system is taken.
    writeAll(logs + "/filler", std::string(416 << 10, 'f'));
    mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\nLogDirectory=" + logs + "\n");
    start("$3\n" + everyChange("log_changed_and_data", 1));

    constexpr std::size_t PIECES = 64;
    constexpr std::size_t PIECE = 4096;
    std::string const content = randomBytes(PIECES * PIECE, 31);
    int const fd = open(tree("pieces").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < PIECES; ++i)
        ASSERT_EQ(write(fd, content.data() + i * PIECE, PIECE), static_cast<ssize_t>(PIECE));
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);

    Journal const journal = stopAndRead(logs);
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    std::vector<JournalRecord const*> const writes = ofType(journal, ePacketWrite);
    ASSERT_FALSE(writes.empty());
    std::size_t kept = 0;
    for (JournalRecord const* record : writes) {
        ASSERT_LE(record->muiOffset + record->msData.size(), PIECES * PIECE);
        // Each record is compared with the part of the content at its own offset, so the check
        // holds whatever pieces were lost and however the writes were cut.
        EXPECT_TRUE(record->msData == content.substr(record->muiOffset, record->msData.size())) << record->muiOffset;
        kept += record->msData.size();
    }
    // Something has to be lost, or the disk never filled and the test has shown nothing.
    EXPECT_LT(kept, PIECES * PIECE);
    std::uint64_t last = 0;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiSequence == 0 || record.muiType == ePacketLogMsg)
            continue;
        // Asks only for rising numbers, not for a step of 1, since lost records may leave gaps.
        // Messages are passed over above, as are records without a number.
        EXPECT_GT(record.muiSequence, last);
        last = record.muiSequence;
    }
}

namespace {

// The logging thread in this process, over a journal directory and a
// registry of its own.
class InProcessJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        msRegistry = moDirectory.path().toStdString() + "/registry.cfg";
        // Set before the logging starts, so that the id it stores lands in this test's own file.
        setenv("QUARN_REGISTRY", msRegistry.c_str(), 1);
        QfDriverGlobals& globals = gQfDriverGlobals;
        {
            std::lock_guard<std::mutex> lock(globals.moSettingsLock);
            globals.msLogDirectory = moDirectory.path().toStdString() + "/log";
        }
        globals.muiFirstLogId = FIRST_ID;
        globals.muiCurrentLogId = FIRST_ID;
        {
            std::lock_guard<std::mutex> lock(globals.moSequenceLock);
            // The counters are set together and agree: the last number is 1000 << 32, and the
            // first and the next expected are both one above it. That is the state before any item
            // has a number.
            globals.muiLastSequence = std::uint64_t(FIRST_ID) << 32;
            globals.muiFirstSequence = globals.muiLastSequence + 1;
            globals.muiNextExpectedSequence = globals.muiLastSequence + 1;
        }
        gQfMaximumLogSize = 0;
        globals.muiDriverState = eQfDriverRunning;
        ASSERT_TRUE(QfLoggingStart());
        // The thread comes up on its own time. It is polled each millisecond for about a second,
        // and the assertion below decides.
        for (int i = 0; i < 1000 && QfLogThreadState() != eQfLogThreadRunning; ++i)
            usleep(1000);
        ASSERT_EQ(QfLogThreadState(), eQfLogThreadRunning);
    }

    void TearDown() override
    {
        // Tests that read the journal have shut the logging down already, so for them this is a
        // second call. The settings are global to the process and are put back for the next test.
        QfLoggingShutdown();
        unsetenv("QUARN_REGISTRY");
        gQfDriverGlobals.muiDriverState = eQfDriverLoading;
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msLogDirectory.clear();
    }

    // The order in which messages are made here, not the order in which they are queued, decides
    // their place in the journal. A message that is made but never queued would hold up the ones
    // after it.
    QfLogItemPtr message(std::string const& text)
    {
        QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, nullptr);
        item->msText = text;
        QfFillMessageRecord(*item, 3);
        return item;
    }

    std::string journalPath(std::uint32_t id) const
    {
        return moDirectory.path().toStdString() + "/log/" + std::to_string(id) + ".log";
    }

    static constexpr std::uint32_t FIRST_ID = 1000;
    QTemporaryDir moDirectory;
    std::string msRegistry;
};

// Keeps only messages of type 3, which leaves out the startup, shutdown and journal change
// messages that the logging writes itself.
std::vector<std::string> texts(Journal const& journal)
{
    std::vector<std::string> found;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketLogMsg && record.muiMessageType == 3)
            found.push_back(record.msText);
    }
    return found;
}

} // namespace

TEST_F(InProcessJournal, ItemsAreWrittenInSequenceOrder)
{
    QfLogItemPtr first = message("first");
    QfLogItemPtr second = message("second");
    QfLogItemPtr third = message("third");
    ASSERT_EQ(QfQueueLogItem(std::move(first), true), STATUS_SUCCESS);
    // Queued without waiting, and it has to be: its record cannot be written before the second
    // one, which this same thread queues only further down.
    ASSERT_EQ(QfQueueLogItem(std::move(third), false), STATUS_SUCCESS);
    // The third waits for the second.
    QfLogItemPtr fourth = message("fourth");
    ASSERT_EQ(QfQueueLogItem(std::move(second), false), STATUS_SUCCESS);
    // Waiting for the last message means waiting for all four, as the earlier numbers are written
    // first.
    ASSERT_EQ(QfQueueLogItem(std::move(fourth), true), STATUS_SUCCESS);
    QfLoggingShutdown();
    Journal const journal = readJournal(journalPath(FIRST_ID));
    EXPECT_TRUE(journal.mbWhole);
    EXPECT_EQ(texts(journal), (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST_F(InProcessJournal, ANewJournalEndsTheOldFileAndStartsTheNext)
{
    ASSERT_EQ(QfQueueLogItem(message("before"), false), STATUS_SUCCESS);
    ASSERT_EQ(QfLogNewJournal(), STATUS_SUCCESS);
    ASSERT_EQ(QfQueueLogItem(message("after"), true), STATUS_SUCCESS);
    QfLoggingShutdown();
    // Read after the shutdown, when the logging thread no longer changes it.
    std::uint32_t const next = gQfDriverGlobals.muiCurrentLogId;
    EXPECT_GT(next, FIRST_ID);

    Journal const old = readJournal(journalPath(FIRST_ID));
    EXPECT_TRUE(old.mbWhole);
    ASSERT_EQ(old.mtRecords.size(), 4u);
    EXPECT_EQ(old.mtRecords[0].muiType, ePacketLogHeader);
    EXPECT_EQ(old.mtRecords[1].muiMessageType, BINARY_LOG_TYPE_STARTUP);
    EXPECT_EQ(old.mtRecords[2].msText, "before");
    JournalRecord const& ending = old.mtRecords[3];
    EXPECT_EQ(ending.muiMessageType, BINARY_LOG_TYPE_NEXT_JOURNAL);
    EXPECT_EQ(ending.msText, std::to_string(next));
    // The message that ends the old file takes the next number of the count, and the first item in
    // the new file goes on from there. The message that opens the new file uses up none, so a
    // reader can follow the numbers from one file to the next.
    EXPECT_EQ(ending.muiSequence, old.mtRecords[2].muiSequence + 1);

    Journal const fresh = readJournal(journalPath(next));
    EXPECT_TRUE(fresh.mbWhole);
    ASSERT_EQ(fresh.mtRecords.size(), 4u);
    EXPECT_EQ(fresh.mtRecords[0].muiType, ePacketLogHeader);
    EXPECT_EQ(fresh.mtRecords[1].muiMessageType, BINARY_LOG_TYPE_JOURNAL_STARTED);
    EXPECT_EQ(fresh.mtRecords[1].msText, std::to_string(next));
    EXPECT_EQ(fresh.mtRecords[2].msText, "after");
    EXPECT_EQ(fresh.mtRecords[2].muiSequence, ending.muiSequence + 1);
    EXPECT_EQ(fresh.mtRecords[3].muiMessageType, BINARY_LOG_TYPE_SHUTDOWN);

    Quarn::Platform::Registry const registry(QString::fromStdString(msRegistry));
    unsigned long long stored = 0;
    // The id of the new journal must be in the registry too, because a later run continues from
    // the stored number.
    registry.readNumber(QString::fromLatin1(QF_SERVICE_KEY), QStringLiteral("LogFile"), stored);
    EXPECT_EQ(stored, next);
}

TEST_F(InProcessJournal, DataLentByAProducerThatCannotWaitBecomeTheRecordsOwn)
{
    // Without the forced copy an item may point at the producer's bytes, which is the case under
    // test. The setting is global and is turned on again once the logging has stopped.
    gQfDriverGlobals.mbForcedDataCopy = false;
    std::string lent = "lent bytes";
    QfLogItemPtr waited = message("waited");
    ASSERT_EQ(QfAttachLogData(*waited, waited->moRecord.item.msg.data,
                              reinterpret_cast<std::uint8_t const*>(lent.data()), 10, false, 2),
              STATUS_SUCCESS);
    EXPECT_NE(waited->mpoInPlaceData, nullptr);
    // A waiting producer gets its data back only once the record is written.
    ASSERT_EQ(QfQueueLogItem(std::move(waited), true), STATUS_SUCCESS);
    // All three texts are 10 bytes long, so the assignments write into the same storage and the
    // pointer already handed out stays valid. A record that still pointed there would show the
    // newer text.
    lent = "changed!!!";
    QfLogItemPtr hurried = message("hurried");
    ASSERT_EQ(QfAttachLogData(*hurried, hurried->moRecord.item.msg.data,
                              reinterpret_cast<std::uint8_t const*>(lent.data()), 10, false, 2),
              STATUS_SUCCESS);
    ASSERT_EQ(QfQueueLogItem(std::move(hurried), false), STATUS_SUCCESS);
    // The producer did not wait, so the item must have its own copy by the time the queue call
    // returns. If it had not, the journal could show overwrite! in place of changed!!!.
    lent = "overwrite!";
    QfLoggingShutdown();
    gQfDriverGlobals.mbForcedDataCopy = true;
    Journal const journal = readJournal(journalPath(FIRST_ID));
    std::vector<std::string> data;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketLogMsg && record.muiMessageType == 3)
            data.push_back(record.msData);
    }
    EXPECT_EQ(data, (std::vector<std::string>{"lent bytes", "changed!!!"}));
}

TEST_F(InProcessJournal, AFileDeletedAtItsCloseIsLoggedAsDeletedBeforeTheClose)
{
    auto set = std::make_shared<QfRuleSet>();
    std::uint32_t version = 0;
    ASSERT_TRUE(QfRuleInterpret("$1\n[1]\naction=log_changed\noperation=open\npath=/vol/\n"
                                "[2]\naction=log_changed\noperation=unlink\npath=/vol/\n"
                                "[3]\naction=log_changed\noperation=close\npath=/vol/\n",
                                eQfCaseSensitive, {"/vol"}, set->mtCaseSensitive, version));
    set->muiVersion = version;
    // Rules are installed for the whole process. They are taken out again after the shutdown, when
    // nothing logs under them any more.
    QfRulesSetInstall(set);
    // Two opens: one marked for deletion at its close, one whose mark was
    // taken back.
    QfContextPtr model;
    ASSERT_EQ(QFilterAllocateStreamContext(nullptr, model), STATUS_SUCCESS);
    std::vector<std::uint32_t> ids;
    for (bool const deleting : {true, false}) {
        QfFile file;
        file.msPath = deleting ? "/vol/doomed" : "/vol/kept";
        QfContextPtr context;
        ASSERT_EQ(QfCreateStreamHandleContextFromTemplate(*model, file, context), STATUS_SUCCESS);
        context->muiOpenCode = eQfOpOpen;
        ASSERT_EQ(QFilterLogFileOpen(*context), STATUS_SUCCESS);
        ids.push_back(context->muiFileId);
        // Both contexts get the mark and the second has it cleared again, so the test covers a
        // mark that was taken back and not merely one that was never set.
        context->setFlags(eQfContextDeletePending);
        if (!deleting)
            context->clearFlags(eQfContextDeletePending);
        QfOperationRules rules;
        // Asks for the rules of the close alone. The unlink record expected for the first file has
        // to come from the mark on the context.
        QfRulesForOperation(rules, *context, eQfOpClose);
        QfRuleListView const list{rules.mpoFirst, rules.muiCount};
        QfOperationBufferPtr buffer =
            QFilterDoAllocateOperationBuffer(nullptr, context, eQfBuilderClose, eQfOpClose, &list, 1, false, false, nullptr);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(QfLogOperationWithChecks(nullptr, *buffer), STATUS_SUCCESS);
        // Gives back the operation counted for this buffer; the pass is then done with it and the
        // next one begins anew.
        QfDecOutstandingOps(buffer);
    }
    QfLoggingShutdown();
    QfRulesSetInstall(nullptr);
    Journal const journal = readJournal(journalPath(FIRST_ID));
    EXPECT_TRUE(journal.mbWhole);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (JournalRecord const& record : journal.mtRecords) {
        // Leaves only the records of the two files. The first must show create, unlink and close
        // in this order, the second no unlink.
        if (record.muiType != ePacketLogHeader && record.muiType != ePacketLogMsg)
            seen.emplace_back(record.muiType, record.muiFileId);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{ePacketCreateWin, ids[0]},
                                                                           {ePacketUnlinkWin, ids[0]},
                                                                           {ePacketClose, ids[0]},
                                                                           {ePacketCreateWin, ids[1]},
                                                                           {ePacketClose, ids[1]}}));
}

// A name is the file system's bytes: names with bytes that are not UTF-8 at
// the start, in the middle and at the end of a component, of directories
// and files, are journaled as those bytes, renamed to and from plain names,
// and a rule that blocks creation under a path refuses them there too.
TEST_F(JournalTest, NamesThatAreNotUtf8AreJournaledAsTheirBytes)
{
    ASSERT_EQ(mkdir((mpoDaemon->tree() + "/blocked").c_str(), 0755), 0);
    start("$7\n" + everyChange("log_changed_and_data", 1) +
          "[30]\naction=block_operation\noperation=create\npath=*/blocked/\n");
    std::string const directory = "d\xe9" "ir";
    ASSERT_EQ(mkdir(tree(directory).c_str(), 0755), 0);
    // The bytes stand at the start, in the middle, at the end and for the whole name. The literal
    // with dle is split because a hex escape takes in all hex digits that follow, and the d would
    // become part of it.
    for (std::string const name : {"\xe9start", "mid\xe9" "dle", "end\xe9", "\xff\xfe"})
        writeAll(tree(directory + "/" + name), "bytes of " + name);
    writeAll(tree("plain"), "plain");
    ASSERT_EQ(rename(tree("plain").c_str(), tree("pl\xe0in").c_str()), 0);
    ASSERT_EQ(rename(tree("pl\xe0in").c_str(), tree("plain again").c_str()), 0);
    int const refused = open(tree("blocked/n\xe9w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Kept at once, since later calls may change errno before it is compared.
    int const refusedError = errno;
    if (refused >= 0)
        close(refused);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(refusedError, EACCES);
    struct stat status {};
    EXPECT_NE(lstat(tree("blocked/n\xe9w").c_str(), &status), 0);

    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    EXPECT_NE(createOf(journal, tree(directory), 0), nullptr);
    for (std::string const name : {"\xe9start", "mid\xe9" "dle", "end\xe9", "\xff\xfe"}) {
        JournalRecord const* const create = createOf(journal, tree(directory + "/" + name), 0);
        ASSERT_NE(create, nullptr) << name;
        bool written = false;
        // The text of each file contains its own name, so data logged under the id of another file
        // would not match.
        for (JournalRecord const& record : journal.mtRecords)
            written = written || (record.muiType == ePacketWrite && record.muiFileId == create->muiFileId &&
                                  record.msData == "bytes of " + name);
        EXPECT_TRUE(written) << name;
    }
    std::vector<std::string> renamedTo;
    for (JournalRecord const* rename : ofType(journal, ePacketRenameWin))
        renamedTo.push_back(rename->msPath);
    EXPECT_EQ(renamedTo, (std::vector<std::string>{tree("pl\xe0in"), tree("plain again")}));
}

// A FIFO, a socket or a device is not protected: the one made through the
// mount under the rules is named once in a level-3 message, and nothing
// done to it is journaled.
TEST_F(JournalTest, ASpecialFileIsNamedOnceAndNothingDoneToItIsJournaled)
{
    start("$7\n" + everyChange("log_changed_and_data", 1));
    ASSERT_EQ(mkfifo(tree("fifo1").c_str(), 0644), 0);
    // The reader has to come first: opening a FIFO for writing with O_NONBLOCK fails while nobody
    // has it open for reading.
    int const reader = open(tree("fifo1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int const writer = open(tree("fifo1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(write(writer, "x", 1), 1);
    close(writer);
    close(reader);
    EXPECT_EQ(chmod(tree("fifo1").c_str(), 0600), 0);
    timespec const times[2] = {{1000, 0}, {2000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, tree("fifo1").c_str(), times, 0), 0);
    ASSERT_EQ(rename(tree("fifo1").c_str(), tree("fifo2").c_str()), 0);
    ASSERT_EQ(unlink(tree("fifo2").c_str()), 0);
    // An ordinary file at the end shows that the journal was still being written, so the silence
    // about the FIFO is not that of a daemon that stopped logging.
    writeAll(tree("regular"), "r");

    Journal const journal = stopAndRead();
    EXPECT_TRUE(journal.mbWhole) << journal.miFailure;
    std::vector<std::string> notices;
    for (JournalRecord const& record : journal.mtRecords) {
        // Covers both names, fifo1 and fifo2. The notice does not trip this check because its text
        // is in msText and not in msPath.
        EXPECT_EQ(record.msPath.find("fifo"), std::string::npos) << record.muiType << " " << record.msPath;
        if (record.muiType == ePacketLogMsg && record.muiMessageType == 3 && record.muiWord == 3)
            notices.push_back(record.msText);
    }
    EXPECT_EQ(notices, std::vector<std::string>{"not protected: " + tree("fifo1") + " (FIFO)"});
    EXPECT_NE(createOf(journal, tree("regular"), 0), nullptr);
}
