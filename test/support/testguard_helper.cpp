// Clears what a test program leaves behind when it ends before its own
// tear-down (a time-out's SIGKILL, a cancelled run, a crash): the processes
// its suites started, the mounts over its folders and the folders themselves.
//
//   testguard_helper <test pid>
//       Guards the test: the test holds the other end of this program's
//       standard input (a socket) and writes "+<folder>" for each folder it wants
//       cleared, "-<folder>" for one it keeps and "=" when it ends by exit()
//       after its own clean-up. The program first puts
//       itself outside the test's process tree and session (its parent
//       returns at once), so that what ends the test and its group does not
//       end the guard. Once the test has ended (its end of the socket closed,
//       or its process gone), every folder still named is cleared.
//   testguard_helper --sweep
//       Clears what the guards of tests that have ended left undone (a guard
//       that was killed itself). Every guard sweeps so before it guards.
//
// A folder is cleared by ending, with SIGKILL, every process whose
// environment names a path in it (QUARN_HOME and the like: every program of
// a suite started there carries it) or whose executable or working directory
// lies in it, until none is left; then by detaching every mount at or below
// it, deepest first; and, when the test did not end by exit() (killed,
// crashed), by removing it without crossing into another file system.
//
// Each guard keeps a list in /tmp/quarn-test-guards: the test's process id
// and start time, then the "+" and "-" lines in the order they came. The
// guard holds an exclusive lock on its list for as long as it runs, so a
// list that can be locked is one whose guard has ended; a sweep clears it
// only once the test it names has ended too, and removes it.

#include "platform/filenames.h"
#include "platform/mounttable.h"

#include <QLatin1String>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char const FOLDER[] = "/tmp/quarn-test-guards";

std::string readFile(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The start time of a process (field 22 of its stat line), which tells it
// from a later process given the same id; empty when there is none, or when
// it is ending or has ended and waits to be reaped (a test killed with
// SIGKILL takes a while to let its threads and memory go, and a killed
// timeout(1) leaves it to the system to reap).
std::string startTimeOf(pid_t pid)
{
    std::string const line = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t const close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long constexpr EXITING = 0x4;  // PF_EXITING of field 9, the kernel's flags
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if ((i == 3 && (field == "Z" || field == "X")) || (i == 9 && (std::stoul(field) & EXITING) != 0))
            return std::string();
        if (i == 22)
            return field;
    }
    return std::string();
}

bool under(std::string const& path, std::string const& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool underAny(std::string const& path, std::vector<std::string> const& folders)
{
    return std::any_of(folders.begin(), folders.end(), [&path](std::string const& folder) { return under(path, folder); });
}

std::string linkTarget(std::string const& path)
{
    char target[4096];
    ssize_t const length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The processes, this one aside, that belong to one of the folders.
std::vector<pid_t> processesOf(std::vector<std::string> const& folders)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        std::string const base = std::string("/proc/") + entry->d_name;
        bool belongs = underAny(linkTarget(base + "/exe"), folders) || underAny(linkTarget(base + "/cwd"), folders);
        std::string const environment = readFile(base + "/environ");
        for (std::size_t at = 0; !belongs && at < environment.size();) {
            std::size_t const next = std::min(environment.find('\0', at), environment.size());
            std::size_t const equals = environment.find('=', at);
            if (equals < next)
                belongs = underAny(environment.substr(equals + 1, next - equals - 1), folders);
            at = next + 1;
        }
        if (belongs)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// The mounts at or below the folders, deepest first.
std::vector<Quarn::Platform::MountTable::MountS> mountsOf(std::vector<std::string> const& folders)
{
    std::vector<Quarn::Platform::MountTable::MountS> found;
    Quarn::Platform::MountTable table;
    unsigned error = 0;
    if (!table.load(error))
        return found;
    for (Quarn::Platform::MountTable::MountS const& mount : table.mounts()) {
        if (underAny(Quarn::Platform::fileNameToBytes(mount.msMountPoint).toStdString(), folders))
            found.push_back(mount);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](auto const& a, auto const& b) { return a.msMountPoint.size() > b.msMountPoint.size(); });
    return found;
}

int removeEntry(char const* path, struct stat const*, int, FTW*)
{
    ::remove(path);
    return 0;
}

void pause(int milliseconds)
{
    timespec const wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ::nanosleep(&wait, nullptr);
}

// What a list names: the folders of its "+" lines that no later "-" took
// back, and whether the test ended by exit() ("=").
struct Named {
    std::vector<std::string> mtFolders;
    bool mbExited = false;
};

// Clears the folders and notes in the guards' log what it found of them.
void clear(Named const& named)
{
    std::vector<std::string> const& folders = named.mtFolders;
    if (folders.empty())
        return;
    // A FUSE daemon of the folders may have requests of its own processes
    // waiting on it: aborting its connections first lets every process of
    // it take its SIGKILL.
    for (auto const& mount : mountsOf(folders)) {
        if (mount.msType.startsWith(QLatin1String("fuse")) && mount.muiMajor == 0) {
            std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(mount.muiMinor) + "/abort");
            abort << "1";
        }
    }
    std::set<pid_t> ended;
    for (int round = 0; round < 600; ++round) {
        std::vector<pid_t> const left = processesOf(folders);
        if (left.empty())
            break;
        for (pid_t pid : left) {
            if (::kill(pid, SIGKILL) == 0)
                ended.insert(pid);
        }
        pause(100);
    }
    std::size_t detached = 0;
    for (int round = 0; round < 10; ++round) {
        auto const mounts = mountsOf(folders);
        if (mounts.empty())
            break;
        for (auto const& mount : mounts) {
            if (::umount2(Quarn::Platform::fileNameToBytes(mount.msMountPoint).constData(), MNT_DETACH) == 0)
                ++detached;
        }
    }
    std::size_t removed = 0;
    for (std::string const& folder : folders) {
        struct stat status {};
        if (named.mbExited || ::lstat(folder.c_str(), &status) != 0)
            continue;
        ::nftw(folder.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        ++removed;
    }
    if (ended.empty() && detached == 0 && removed == 0)
        return;
    std::ofstream log(std::string(FOLDER) + "/cleared.log", std::ios::app);
    time_t const now = ::time(nullptr);
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", ::localtime(&now));
    log << stamp << " guard " << ::getpid() << ": " << ended.size() << " processes ended, " << detached
        << " mounts detached, " << removed << " folders removed:";
    for (std::string const& folder : folders)
        log << ' ' << folder;
    log << '\n';
}

Named namedIn(std::string const& text)
{
    Named named;
    std::vector<std::string>& folders = named.mtFolders;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "=")
            named.mbExited = true;
        if (line.size() < 2)
            continue;
        std::string const folder = line.substr(1);
        // Only a folder inside another one, named from the root: a stray "/"
        // or "/tmp" would take every process of the machine with it.
        std::size_t const inner = folder.find('/', 1);
        if (folder[0] != '/' || inner == std::string::npos || inner + 1 >= folder.size())
            continue;
        if (line[0] == '+')
            folders.push_back(folder);
        else if (line[0] == '-')
            folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    }
    return named;
}

// Whether the test a list names has ended (or its process id has gone to
// another process).
bool ownerEnded(std::string const& text)
{
    std::istringstream head(text);
    std::string word, startTime;
    long owner = 0;
    head >> word >> owner >> startTime;
    return owner <= 0 || startTimeOf(static_cast<pid_t>(owner)) != startTime;
}

// Clears the lists whose guard and test have both ended. A list whose guard
// still clears it, its test having ended, is waited for (two minutes at
// most), so that nothing of that test is left once the sweep returns.
void sweep()
{
    DIR* lists = ::opendir(FOLDER);
    if (lists == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(lists)) {
        if (std::strncmp(entry->d_name, "guard-", 6) == 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(lists);
    for (std::string const& name : names) {
        std::string const path = std::string(FOLDER) + '/' + name;
        int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int wait = 0; !locked && wait < 1200 && ownerEnded(readFile(path)); ++wait) {
            pause(100);
            locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        struct stat status {};
        if (locked && ::fstat(fd, &status) == 0 && status.st_nlink > 0) {
            std::string const text = readFile(path);
            if (ownerEnded(text)) {
                clear(namedIn(text));
                ::unlink(path.c_str());
            }
        }
        ::close(fd);
    }
}

bool ended(int pidfd)
{
    if (pidfd < 0)
        return false;
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

int guard(pid_t owner)
{
    std::string const ownerStart = startTimeOf(owner);
    // Out of the test's tree and session: the parent returns once the child
    // leads a session of its own, and the child goes on under the system's
    // reaper.
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    pid_t const child = ::fork();
    if (child < 0)
        return 1;
    if (child > 0) {
        ::close(ready[1]);
        char byte = 0;
        return ::read(ready[0], &byte, 1) == 1 ? 0 : 1;
    }
    ::close(ready[0]);
    ::setsid();
    if (::write(ready[1], "r", 1) != 1)
        return 1;
    ::close(ready[1]);
    if (::chdir("/") != 0)
        return 1;
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
    // The test may have ended already (and its id gone to another process).
    bool const endedBefore = ownerStart.empty() || startTimeOf(owner) != ownerStart;

    ::mkdir(FOLDER, 0777);
    ::chmod(FOLDER, 01777);
    // The list is locked and names its test before a sweep can see it.
    std::string const name = std::to_string(::getpid()) + '-' + startTimeOf(::getpid());
    std::string const list = std::string(FOLDER) + "/guard-" + name;
    std::string const made = std::string(FOLDER) + "/new-" + name;
    int const fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string const head = "owner " + std::to_string(owner) + ' ' + ownerStart + '\n';
        if (::flock(fd, LOCK_EX) != 0 || ::write(fd, head.data(), head.size()) < 0 ||
            ::rename(made.c_str(), list.c_str()) != 0)
            return 1;
    }
    sweep();

    std::string text;
    std::string pending;
    for (;;) {
        pollfd entries[2] = {{0, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int const ready = ::poll(entries, pidfd >= 0 ? 2 : 1, endedBefore ? 0 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The test gone: what it wrote before it went is still read below.
        bool const gone = endedBefore || ready < 0 || ended(pidfd);
        if (gone)
            ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        ssize_t const got = ::read(0, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t const cut = pending.rfind('\n');
            if (cut != std::string::npos) {
                std::string const lines = pending.substr(0, cut + 1);
                pending.erase(0, cut + 1);
                text += lines;
                if (fd >= 0 && ::write(fd, lines.data(), lines.size()) < 0)
                    return 1;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || gone)
            break;
    }
    clear(namedIn(text));
    if (fd >= 0) {
        ::unlink(list.c_str());
        ::close(fd);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    char const usage[] = "usage: testguard_helper <test pid> | --sweep\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--sweep") == 0) {
        sweep();
        return 0;
    }
    char* end = nullptr;
    long const owner = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (owner <= 0 || *end != '\0') {
        std::fputs(usage, stderr);
        return 2;
    }
    return guard(static_cast<pid_t>(owner));
}
