// The process cache: a caller is known by the program the kernel holds for
// it, the suite's own only when it runs the installed file as root, and an
// entry lasts only as long as its thread and its program.

#include "filterdriver/fuse/qfprocesscache.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool copyFile(std::string const& from, std::string const& to)
{
    int const source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int const target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = source >= 0 && target >= 0;
    char buffer[65536];
    for (ssize_t got; ok && (got = read(source, buffer, sizeof buffer)) > 0;)
        ok = write(target, buffer, static_cast<std::size_t>(got)) == got;
    if (source >= 0)
        close(source);
    if (target >= 0)
        close(target);
    return ok;
}

// A child that runs program until it is killed (sleep's own copies), or,
// without program, a fork of this one that names itself name.
class Child {
public:
    Child(std::string const& program, char const* name)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        miPid = fork();
        if (miPid == 0) {
            if (program.empty()) {
                prctl(PR_SET_NAME, name);
                char const byte = 'y';
                if (write(ready[1], &byte, 1) != 1)
                    _exit(2);
                for (;;)
                    pause();
            }
            execl(program.c_str(), name, "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        // A program's start shows as the pipe closing at its exec.
        (void)read(ready[0], &byte, 1);
        close(ready[0]);
    }
    ~Child()
    {
        if (miPid > 0) {
            kill(miPid, SIGKILL);
            waitpid(miPid, nullptr, 0);
        }
    }
    pid_t pid() const { return miPid; }

private:
    pid_t miPid = -1;
};

class ProcessCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msPrograms = moDirectory.path().toStdString() + "/bin";
        msElsewhere = moDirectory.path().toStdString() + "/elsewhere";
        ASSERT_EQ(mkdir(msPrograms.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(msElsewhere.c_str(), 0755), 0);
        ASSERT_TRUE(copyFile("/bin/sleep", msPrograms + "/restoreacceptor"));
        ASSERT_TRUE(copyFile("/bin/sleep", msElsewhere + "/restoreacceptor"));
        ASSERT_TRUE(copyFile("/bin/sleep", msElsewhere + "/Editor"));
        moCache.setProgramDirectory(msPrograms);
    }

    QTemporaryDir moDirectory;
    std::string msPrograms;
    std::string msElsewhere;
    QfProcessCache moCache;
};

} // namespace

TEST_F(ProcessCacheTest, OnlyTheInstalledProgramRunAsRootIsTheSuitesOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as the daemon runs";
    Child const installed(msPrograms + "/restoreacceptor", "restoreacceptor");
    Child const copied(msElsewhere + "/restoreacceptor", "restoreacceptor");
    Child const renamed(std::string(), "restoreacceptor");
    Child const outside(msElsewhere + "/Editor", "Editor");
    char self[PATH_MAX];
    ssize_t const length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    std::string own(self, static_cast<std::size_t>(length));
    own = own.substr(own.find_last_of('/') + 1);
    for (char& c : own)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct {
        char const* what;
        pid_t pid;
        uid_t uid;
        std::string name;
        bool suiteProgram;
        bool suiteName;
    } const cases[] = {
        {"the installed program as root", installed.pid(), 0, "restoreacceptor", true, true},
        {"the installed program as another user", installed.pid(), 65534, "", false, true},
        {"a copy of it elsewhere", copied.pid(), 0, "", false, true},
        {"a process that names itself so", renamed.pid(), 0, own, false, false},
        {"another program", outside.pid(), 0, "editor", false, false},
    };
    for (auto const& c : cases) {
        moCache.clear();
        std::shared_ptr<QfProcessIdentity const> const identity = moCache.identity(c.pid, c.uid, 0);
        ASSERT_NE(identity, nullptr) << c.what;
        EXPECT_EQ(identity->msProgramName, c.name) << c.what;
        EXPECT_EQ(identity->mbSuiteProgram, c.suiteProgram) << c.what;
        EXPECT_EQ(identity->mbSuiteName, c.suiteName) << c.what;
        EXPECT_EQ(identity->miProcess, c.pid) << c.what;
    }
}

TEST_F(ProcessCacheTest, AnEntryLastsAsLongAsItsThreadItsProgramAndItsCaller)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as the daemon runs";
    pid_t pid = 0;
    {
        Child const child(msPrograms + "/restoreacceptor", "restoreacceptor");
        pid = child.pid();
        std::shared_ptr<QfProcessIdentity const> const first = moCache.identity(pid, 0, 0);
        ASSERT_NE(first, nullptr);
        // The same thread and caller: the same entry, /proc not read again.
        EXPECT_EQ(moCache.identity(pid, 0, 0), first);
        EXPECT_EQ(moCache.size(), 1u);
        // Another caller identity on the same thread is read anew.
        std::shared_ptr<QfProcessIdentity const> const other = moCache.identity(pid, 65534, 65534);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, first);
        EXPECT_FALSE(other->mbSuiteProgram);
        EXPECT_TRUE(moCache.identity(pid, 0, 0)->mbSuiteProgram);
    }
    // The thread has ended: its id is nobody's, and no entry answers for it.
    EXPECT_EQ(moCache.identity(pid, 0, 0), nullptr);

    // A thread that runs another program is known by the new one.
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t const child = fork();
    if (child == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1)
            _exit(2);
        execl((msElsewhere + "/Editor").c_str(), "Editor", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    std::shared_ptr<QfProcessIdentity const> const before = moCache.identity(child, 0, 0);
    ASSERT_NE(before, nullptr);
    EXPECT_NE(before->msProgramName, "editor");
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    std::shared_ptr<QfProcessIdentity const> after;
    for (int attempt = 0; attempt < 500; ++attempt) {
        after = moCache.identity(child, 0, 0);
        if (after != nullptr && after->msProgramName == "editor")
            break;
        usleep(10000);
    }
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->msProgramName, "editor");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
