// The driver core serving a mount in this process: what it decides about
// each operation (operation code, rules, a rename's target) is watched
// through the operation observer, and its contexts are looked up by name.

#include "filterdriver/fuse/qfcallbacks.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfprocesscache.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfvolume.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <fstream>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Numbers = std::vector<std::uint32_t>;

// One captured operation as the observer saw it.
struct Seen {
    std::uint32_t muiOperation = 0;
    QfRecordBuilderE meBuilder = eQfBuilderNone;
    std::vector<QfRuleDescriptor> mtRules;
    std::uint32_t muiTargetRuleCount = 0;
    std::string msTarget;
    std::string msName;
};

std::mutex gSeenLock;
std::vector<Seen> gSeen;

void observe(QfCallbackData const& data, QfOperationBuffer const& buffer)
{
    (void)data;
    Seen seen;
    seen.muiOperation = buffer.muiOperation;
    seen.meBuilder = buffer.meBuilder;
    seen.mtRules.assign(buffer.mtRules.begin(), buffer.mtRules.begin() + buffer.muiRuleCount);
    seen.muiTargetRuleCount = buffer.muiTargetRuleCount;
    if (buffer.mpoTargetName != nullptr)
        seen.msTarget = buffer.mpoTargetName->msFullName;
    if (buffer.mpoContext != nullptr) {
        std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(*buffer.mpoContext);
        if (name != nullptr)
            seen.msName = name->msFullName;
    }
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back(std::move(seen));
}

std::vector<Seen> takeSeen()
{
    std::lock_guard<std::mutex> lock(gSeenLock);
    std::vector<Seen> seen;
    seen.swap(gSeen);
    return seen;
}

Numbers rulesOf(Seen const& seen)
{
    Numbers numbers;
    for (QfRuleDescriptor const& descriptor : seen.mtRules)
        numbers.push_back(descriptor.muiRule);
    return numbers;
}

void writeAll(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

long errnoOf(int result)
{
    return result < 0 ? errno : 0;
}

class InProcessMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(moDirectory.path().toUtf8().constData(), resolved), nullptr);
        msTree = std::string(resolved) + "/tree";
        ASSERT_EQ(mkdir(msTree.c_str(), 0755), 0);
        takeSeen();
    }

    void TearDown() override
    {
        QfSetOperationObserver(nullptr);
        if (mbMounted)
            QfDetachAllVolumes();
        QfRulesSetInstall(nullptr);
        gQfDriverGlobals.muiDriverState = eQfDriverLoading;
        takeSeen();
    }

    void mount()
    {
        Quarn::Platform::VolumeTable::VolumeS entry;
        entry.msLetter = QStringLiteral("D");
        entry.msMountPoint = entry.msBackingDirectory = QString::fromStdString(msTree);
        std::unique_ptr<QfVolumeContext> volume;
        ASSERT_EQ(QfAttachVolume(entry, msTree, volume), STATUS_SUCCESS);
        {
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
            gQfDriverGlobals.mtVolumes.push_back(std::move(volume));
        }
        mbMounted = true;
        gQfDriverGlobals.muiDriverState = eQfDriverRunning;
        ASSERT_EQ(QfStartFiltering(), STATUS_SUCCESS);
        QfSetOperationObserver(observe);
    }

    void install(std::string const& text)
    {
        auto set = std::make_shared<QfRuleSet>();
        std::uint32_t version = 0;
        ASSERT_TRUE(QfRuleInterpret(text, eQfCaseSensitive, {msTree}, set->mtCaseSensitive, version));
        std::uint32_t ignored = 0;
        ASSERT_TRUE(QfRuleInterpret(text, eQfCaseInsensitive, {msTree}, set->mtCaseInsensitive, ignored));
        set->muiVersion = version;
        QfRulesSetInstall(set);
    }

    std::string path(std::string const& relative) const { return msTree + "/" + relative; }

    TraceCapture moTrace{QF_NORMAL};
    QTemporaryDir moDirectory;
    std::string msTree;
    bool mbMounted = false;
};

} // namespace

TEST_F(InProcessMount, RenamesOutOfAndIntoProtectedSpace)
{
    for (char const* directory : {"protected", "plain", "locked"})
        ASSERT_EQ(mkdir(path(directory).c_str(), 0755), 0);
    for (char const* file : {"protected/a.txt", "protected/g.doc", "plain/b.txt", "plain/c.doc", "plain/d", "plain/f"})
        writeAll(path(file), "x");
    mount();
    install("$3\n"
            "[1]\naction=log_changed\noperation=rename\npath=*/protected/\n"
            "[2]\naction=log_changed_and_data\nmode=sync\noperation=rename\npath=*/protected/\nfilename=*.doc\n"
            "[3]\naction=block_operation\noperation=rename\npath=*/locked/\n"
            "[4]\naction=log_changed\noperation=write\npath=*/\n");
    struct {
        char const* from;
        char const* to;
        long result;
        bool captured;
        Numbers rules;
        std::uint32_t targetRules;
    } const cases[] = {
        {"protected/a.txt", "plain/a.txt", 0, true, {1}, 0},
        {"plain/b.txt", "protected/b.txt", 0, true, {1}, 1},
        {"plain/c.doc", "protected/c.doc", 0, true, {1, 2}, 2},
        {"protected/g.doc", "protected/h.doc", 0, true, {1, 2}, 2},
        {"plain/d", "plain/e", 0, false, {}, 0},
        {"plain/f", "locked/f", EACCES, false, {}, 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(errnoOf(rename(path(c.from).c_str(), path(c.to).c_str())), c.result) << c.from;
        std::vector<Seen> const seen = takeSeen();
        if (!c.captured) {
            EXPECT_TRUE(seen.empty()) << c.from;
            continue;
        }
        ASSERT_EQ(seen.size(), 1u) << c.from;
        EXPECT_EQ(seen[0].muiOperation, eQfOpRename) << c.from;
        EXPECT_EQ(seen[0].meBuilder, eQfBuilderRename) << c.from;
        EXPECT_EQ(rulesOf(seen[0]), c.rules) << c.from;
        EXPECT_EQ(seen[0].muiTargetRuleCount, c.targetRules) << c.from;
        EXPECT_EQ(seen[0].msTarget, path(c.to)) << c.from;
        // Once logged, the file's context goes by its new name.
        EXPECT_EQ(seen[0].msName, path(c.to)) << c.from;
    }
    std::vector<Seen> const none = takeSeen();
    EXPECT_TRUE(none.empty());
    struct stat status {};
    EXPECT_EQ(stat(path("plain/f").c_str(), &status), 0);
    // The sync rule's descriptor: mode 1, action 4, operation 5.
    EXPECT_EQ(errnoOf(rename(path("protected/h.doc").c_str(), path("protected/i.doc").c_str())), 0);
    std::vector<Seen> const seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].mtRules.size(), 2u);
    EXPECT_EQ(seen[0].mtRules[1].muiBits, 1u | 4u << 2 | 5u << 5);
    // A node renamed keeps its new name: operations under a renamed
    // directory name it by its new path.
    ASSERT_EQ(rename(path("protected").c_str(), path("moved").c_str()), 0);
    takeSeen();
    install("$4\n[1]\naction=log_changed\noperation=unlink\npath=*/moved/\n");
    ASSERT_EQ(unlink(path("moved/i.doc").c_str()), 0);
    std::vector<Seen> const removed = takeSeen();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].muiOperation, eQfOpUnlink);
    EXPECT_EQ(removed[0].msName, path("moved/i.doc"));
}

TEST_F(InProcessMount, ContextsCacheTheRuleGroupsOfTheirOpen)
{
    ASSERT_EQ(mkdir(path("docs").c_str(), 0755), 0);
    writeAll(path("docs/f.txt"), "data");
    mount();
    install("$4\n"
            "[1]\naction=log_changed\noperation=write\npath=*/docs/\n"
            "[2]\naction=block_operation\noperation=truncate\npath=*/docs/\n"
            "[3]\naction=log_access\nmode=journaled\noperation=read\npath=*/docs/\n"
            "[4]\naction=log_changed\noperation=write\npath=*/other/\n"
            "[5]\naction=log_changed_and_data\noperation=close\npath=*/docs/\n"
            "[6]\naction=log_stats\noperation=write\nfilename=*.txt\n");
    int const fd = open(path("docs/f.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QfContextPtr const context = QfFindContextByName(path("docs/f.txt"));
    ASSERT_NE(context, nullptr);
    std::shared_ptr<QfCachedRules const> const rules = context->rules();
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->muiVersion, 4u);
    EXPECT_EQ(rules->muiOperationMask, 1u << 1 | 1u << 2 | 1u << 3 | 1u << 13);
    EXPECT_EQ(rules->muiBlockMask, 1u << 13);
    // Found as 1 (write), 2 (truncate), 3 (read), 5 (close), 6 (write);
    // grouped by operation as the scan swaps them into place.
    std::vector<QfRuleDescriptor> const expected = {
        {5, eQfAsync | eQfLogChangedAndData << 2 | eQfOpClose << 5},
        {3, eQfJournaled | eQfLogAccess << 2 | eQfOpRead << 5},
        {1, eQfAsync | eQfLogChanged << 2 | eQfOpWrite << 5},
        {6, eQfAsync | eQfLogStats << 2 | eQfOpWrite << 5},
        {2, eQfAsync | eQfBlockOperation << 2 | eQfOpTruncate << 5},
    };
    EXPECT_EQ(rules->mtDescriptors, expected);
    std::array<std::uint16_t, 32> ends{};
    ends.fill(5);
    ends[0] = 0;
    ends[1] = 1;
    ends[2] = 2;
    for (std::size_t k = 3; k < 13; ++k)
        ends[k] = 4;
    EXPECT_EQ(rules->mtGroupEnds, ends);
    // The originator: this program (the file it runs, whatever its thread
    // is called), as root.
    char program[PATH_MAX];
    ssize_t const length = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    std::string processName(program, static_cast<std::size_t>(length));
    processName = processName.substr(processName.find_last_of('/') + 1);
    EXPECT_EQ(context->msProcessName, processName);
    EXPECT_EQ(context->mtUserSids, QfUserSid(0));
    EXPECT_EQ(std::vector<std::uint8_t>(context->mtGroupSids.begin(), context->mtGroupSids.begin() + 16),
              QfGroupSid(0));
    EXPECT_EQ(context->muiFsType, static_cast<unsigned>(eQfFixedRw));

    // A write is captured with the write rules, a truncation refused.
    EXPECT_EQ(pwrite(fd, "more", 4, 4), 4);
    std::vector<Seen> seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].muiOperation, eQfOpWrite);
    EXPECT_EQ(rulesOf(seen[0]), (Numbers{1, 6}));
    EXPECT_EQ(errnoOf(ftruncate(fd, 0)), EACCES);
    // A new set applies to the open from its next operation on.
    install("$5\n[1]\naction=block_operation\noperation=write\npath=*/docs/\n");
    EXPECT_EQ(errnoOf(static_cast<int>(pwrite(fd, "x", 1, 0))), EACCES);
    EXPECT_EQ(ftruncate(fd, 2), 0);
    close(fd);
    // The open was never logged: neither is its close.
    seen = takeSeen();
    for (Seen const& each : seen)
        EXPECT_NE(each.muiOperation, eQfOpClose);
}

// Rule 0 names the suite's own programs. A process is one of them only when
// it runs the program installed under that name, as root: a process that
// gives itself the name, or a copy of a program run under it, is matched as
// any other.
TEST_F(InProcessMount, AProcessExclusionInRuleZeroMatchesOnlyTheProgramInstalledUnderThatName)
{
    std::string const programs = moDirectory.path().toStdString() + "/bin";
    ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
    bool const python = access("/usr/bin/python3", X_OK) == 0;
    if (python)
        ASSERT_EQ(std::system(("cp /usr/bin/python3 " + programs + "/qfexcluded").c_str()), 0);
    QfProcessCache::instance().setProgramDirectory(programs);
    struct ProgramsReset {
        ~ProgramsReset() { QfProcessCache::instance().setProgramDirectory(std::string()); }
    } const reset;
    writeAll(path("file"), "x");
    mount();
    install("$6\n[0]\n-process=qfexcluded\n[1]\naction=log_changed\npath=*/\n[2]\naction=log_changed\noperation=write\n");
    // The context of an earlier opener lasts until the kernel releases its
    // file, which may come after that program has ended: the next opener
    // waits for it to go, so that the context looked at is its own.
    auto const noEarlierContext = [](std::string const& file) {
        for (int attempt = 0; attempt < 3000 && QfFindContextByName(file) != nullptr; ++attempt)
            usleep(10000);
        return QfFindContextByName(file) == nullptr;
    };
    char self[PATH_MAX];
    ssize_t const selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(selfLength, 0);
    std::string ownName(self, static_cast<std::size_t>(selfLength));
    ownName = ownName.substr(ownName.find_last_of('/') + 1);
    // A fork of this program that names itself holds the file open while
    // its context is looked at: it is this program, whatever its name.
    auto const rulesOfProgram = [this, &noEarlierContext, &ownName](char const* name) -> std::uint32_t {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return 1000;
        std::string const file = path("file");
        if (!noEarlierContext(file))
            return 1003;
        pid_t const child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, name);
            int const fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            char byte = fd < 0 ? 'n' : 'y';
            if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1)
                _exit(2);
            _exit(0);
        }
        char byte = 0;
        std::uint32_t count = 1001;
        if (read(ready[0], &byte, 1) == 1 && byte == 'y') {
            QfContextPtr const context = QfFindContextByName(file);
            std::shared_ptr<QfCachedRules const> const rules = context != nullptr ? context->rules() : nullptr;
            count = context == nullptr ? 1002 : rules == nullptr ? 0 : static_cast<std::uint32_t>(rules->mtDescriptors.size());
            if (context != nullptr) {
                EXPECT_EQ(context->msProcessName, ownName);
            }
        }
        byte = 'x';
        EXPECT_EQ(write(release[1], &byte, 1), 1);
        int status = 0;
        waitpid(child, &status, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            close(fd);
        return count;
    };
    EXPECT_EQ(rulesOfProgram("qfexcluded"), 2u);
    EXPECT_EQ(rulesOfProgram("qfincluded"), 2u);

    // A name given with prctl does not keep a program's writes out of
    // capture.
    takeSeen();
    pid_t const writer = fork();
    if (writer == 0) {
        prctl(PR_SET_NAME, "qfexcluded");
        int const fd = open(path("file").c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 && ::write(fd, "y", 1) == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(takeSeen().empty());

    if (!python)
        return;
    // The program installed under the name, run as root, is left alone, a
    // thread of it that names itself otherwise too; run as another user it
    // is not.
    std::string const file = path("file");
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(moDirectory.path().toUtf8().constData(), 0755), 0);
    char const script[] = "import ctypes, os, sys, threading\n"
                          "libc = ctypes.CDLL(None)\n"
                          "def work():\n"
                          "    libc.prctl(15, b'qfworker', 0, 0, 0)\n"
                          "    fd = os.open(sys.argv[1], os.O_RDWR)\n"
                          "    os.write(1, b'y')\n"
                          "    os.read(0, 1)\n"
                          "    os.write(fd, b'z')\n"
                          "    os.close(fd)\n"
                          "t = threading.Thread(target=work)\n"
                          "t.start()\n"
                          "t.join()\n";
    for (uid_t uid : {0u, 65534u}) {
        int toChild[2];
        int fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        ASSERT_TRUE(noEarlierContext(file));
        takeSeen();
        pid_t const child = fork();
        if (child == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(126);
            execl((programs + "/qfexcluded").c_str(), "qfexcluded", "-c", script, file.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        char byte = 0;
        ASSERT_EQ(read(fromChild[0], &byte, 1), 1) << uid;
        QfContextPtr const context = QfFindContextByName(file);
        ASSERT_NE(context, nullptr) << uid;
        std::shared_ptr<QfCachedRules const> const rules = context->rules();
        if (uid == 0) {
            EXPECT_EQ(context->msProcessName, "qfexcluded");
            EXPECT_TRUE(rules == nullptr || rules->mtDescriptors.empty());
        } else {
            EXPECT_EQ(context->msProcessName, "");
            ASSERT_NE(rules, nullptr);
            EXPECT_EQ(rules->mtDescriptors.size(), 2u);
        }
        EXPECT_EQ(write(toChild[1], "x", 1), 1);
        close(toChild[1]);
        close(fromChild[0]);
        int exitStatus = 0;
        waitpid(child, &exitStatus, 0);
        EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << uid;
        EXPECT_EQ(takeSeen().empty(), uid == 0) << uid;
    }
}

TEST_F(InProcessMount, DirectoryListingsAreReadsCapturedForStrongRules)
{
    for (char const* directory : {"listed", "counted"}) {
        ASSERT_EQ(mkdir(path(directory).c_str(), 0755), 0);
        writeAll(path(directory) + "/entry", "x");
    }
    mount();
    install("$7\n[1]\naction=log_access\noperation=read\npath=*/listed/\n"
            "[2]\naction=log_stats\noperation=read\npath=*/counted/\n");
    for (char const* directory : {"listed", "counted"}) {
        DIR* stream = opendir(path(directory).c_str());
        ASSERT_NE(stream, nullptr);
        while (readdir(stream) != nullptr) {
        }
        closedir(stream);
    }
    std::vector<Seen> const seen = takeSeen();
    ASSERT_FALSE(seen.empty());
    for (Seen const& each : seen) {
        EXPECT_EQ(each.muiOperation, eQfOpRead);
        EXPECT_EQ(each.meBuilder, eQfBuilderQueryDirectory);
        EXPECT_EQ(each.msName, path("counted"));
        EXPECT_EQ(rulesOf(each), (Numbers{2}));
    }
}

TEST_F(InProcessMount, ANewModificationTimeTheRulesRefuseIsLeftOut)
{
    writeAll(path("file"), "x");
    mount();
    install("$8\n[1]\naction=block_operation\noperation=setattr\nnewer=2000000000\npath=*/\n");
    struct timespec const later[2] = {{1600000000, 0}, {2100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("file").c_str(), later, 0), 0);
    struct stat status {};
    ASSERT_EQ(stat(path("file").c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1600000000);
    EXPECT_NE(status.st_mtim.tv_sec, 2100000000);
    struct timespec const earlier[2] = {{1600000001, 0}, {1900000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("file").c_str(), earlier, 0), 0);
    ASSERT_EQ(stat(path("file").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1900000000);
}
