// Measures what a protected tree costs its users, against the two floors
// it stands on: a plain directory of the same file system, and a bare FUSE
// mount of this process's own (benchmarks/barepassthrough.h: the same kernel
// options the capture daemon asks for, no rules, no journal). Every figure
// is taken four ways, one right after the other: plain, bare, through the
// daemon's mount with no rules ("none"), and through it with every change
// journalled, writes with their data ("captured"); each is the median of
// three rounds. The daemon's ratios to the bare mount are the figures that
// count: a kernel round trip is the same for both, except that the daemon's
// serving thread watches for the next request a while before it sleeps and
// the bare mount's sleeps at once. Where the kernel offers
// FUSE over io_uring (the fuse module's enable_uring) a fifth way serves the
// bare mount over it ("bare-uring"), and its ratio to the bare mount over
// /dev/fuse is what the transport gives.
//
// Figures: 4 KiB files created, written and closed; `cp -a` and `tar x` of
// a small tree (1-8 KiB files) and of a mixed one (empty to a few MiB,
// links); sequential writes in 4 KiB and 1 MiB pieces; a first read (the
// mount's pages of the file dropped, the backing file in memory) and a
// re-read; a stat of every entry of a copied tree (by listing, by name, and
// by name after a pause); and the requests the kernel sent per operation,
// counted by the kernel's FUSE trace events (when tracefs is there), and the
// processor time the daemon spent per operation (which the machine's other
// load disturbs less than the elapsed times). Then
// opens and creations with 1,000 rules loaded against none.
//
//   capturefilter_bench [megabytes] [files] [tree megabytes]
//
// Needs root and /dev/fuse. Writes are not synced: the figures are those of
// the path from the caller to the file system's cache (which is synced
// before each case). The machine's load is printed before and after; pin
// the run to cores with taskset. QF_BENCH_CONTROL, when set, is the daemon's
// control file (its trace is shown at the end); QF_CAPTUREFILTER_PROGRAM
// names another build of the daemon to measure.

#include "filterdriver/fuse/benchmarks/barepassthrough.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK = 1 << 20;
constexpr unsigned RULES = 1000;
// Opens are counted over this many passes over the created files.
constexpr unsigned OPEN_PASSES = 3;
// Each figure is the median of this many rounds.
constexpr unsigned ROUNDS = 3;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A failure ends the run through main, so that the daemon is stopped, its
// mount taken away and the temporary tree removed on the way.
struct BenchFailure {
    std::string msWhat;
};

[[noreturn]] void fail(std::string const& what)
{
    throw BenchFailure{what + ": " + std::strerror(errno)};
}

// Each write starts with nothing of the file system waiting to be written,
// so that no measurement pays for the one before it.
void settle(std::string const& directory)
{
    int const fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0)
        fail(directory);
    close(fd);
}

// Writes megabytes MiB to a new file in pieces of piece bytes; MB/s.
double writeFile(std::string const& path, unsigned megabytes, std::size_t piece)
{
    settle(path.substr(0, path.find_last_of('/')));
    std::vector<char> chunk(piece, 'q');
    std::size_t const pieces = static_cast<std::size_t>(megabytes) * CHUNK / piece;
    Clock::time_point const start = Clock::now();
    int const fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(path);
    for (std::size_t i = 0; i < pieces; ++i) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            fail("write");
    }
    close(fd);
    return megabytes * (CHUNK / 1e6) / seconds(start);
}

// Reads a file to its end in 1 MiB pieces; MB/s. With drop, the pages
// this path's file system holds of it are dropped first (through a FUSE
// mount: the mount's pages, while the backing file stays in memory).
double readFile(std::string const& path, bool drop)
{
    std::vector<char> chunk(CHUNK);
    if (drop) {
        int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
            fail(path);
        close(fd);
    }
    Clock::time_point const start = Clock::now();
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    std::size_t total = 0;
    for (ssize_t done; (done = read(fd, chunk.data(), chunk.size())) > 0;)
        total += static_cast<std::size_t>(done);
    close(fd);
    return total / 1e6 / seconds(start);
}

double createFiles(std::string const& directory, unsigned files)
{
    if (mkdir(directory.c_str(), 0755) != 0)
        fail(directory);
    Clock::time_point const start = Clock::now();
    for (unsigned i = 0; i < files; ++i) {
        std::string const path = directory + "/f" + std::to_string(i);
        int const fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(path);
        close(fd);
    }
    return files / seconds(start);
}

// Opens and closes the files createFiles made, for reading and writing.
double openFiles(std::string const& directory, unsigned files)
{
    Clock::time_point const start = Clock::now();
    for (unsigned pass = 0; pass < OPEN_PASSES; ++pass) {
        for (unsigned i = 0; i < files; ++i) {
            std::string const path = directory + "/f" + std::to_string(i);
            int const fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                fail(path);
            close(fd);
        }
    }
    return OPEN_PASSES * files / seconds(start);
}

// A rule set of the size a busy node carries: exclusions in rule 0, rules
// over many areas, file types and operations, and one that captures the
// benchmark's writes.
std::string rulesText()
{
    static char const* const OPERATIONS[] = {"write", "create", "rename", "unlink", "setattr", "truncate", "close",
                                             "open",  "mkdir",  "rmdir",  "setea",   "setsecurity"};
    std::string text = "$1\n[0]\n-process=qrestore\n-path=*/excluded/\n";
    for (unsigned rule = 1; rule < RULES; ++rule) {
        text += "[" + std::to_string(rule) + "]\naction=log_changed\nmode=async\n";
        text += std::string("operation=") + OPERATIONS[rule % (sizeof OPERATIONS / sizeof *OPERATIONS)] + "\n";
        text += "path=*/area" + std::to_string(rule % 97) + "/sub" + std::to_string(rule) + "/\n";
        if (rule % 3 == 0)
            text += "filename=*.ext" + std::to_string(rule) + "\n";
        if (rule % 7 == 0)
            text += "-uid=S-1-22-1-" + std::to_string(1000 + rule) + "\n";
    }
    text += "[" + std::to_string(RULES) + "]\naction=log_changed\nmode=async\noperation=write\npath=*/\n";
    return text;
}

// Rules that journal every write with its data, the opens and closes
// around them and every other change a copy or an unpacking makes.
std::string capturingRulesText()
{
    static char const* const CHANGES[] = {"create", "open",     "close",       "mkdir", "symlink", "setattr",
                                          "setea",  "truncate", "setsecurity", "rename", "unlink", "link"};
    std::string text = "$2\n[1]\naction=log_changed_and_data\noperation=write\npath=*/\n";
    unsigned rule = 2;
    for (char const* change : CHANGES)
        text += "[" + std::to_string(rule++) + "]\naction=log_changed\noperation=" + change + "\npath=*/\n";
    return text;
}

// Creates, writes and closes small files, as an editor or a build does.
constexpr std::size_t SMALL_FILE = 4096;

double writeSmallFiles(std::string const& directory, unsigned files)
{
    if (mkdir(directory.c_str(), 0755) != 0)
        fail(directory);
    std::vector<char> const content(SMALL_FILE, 's');
    Clock::time_point const start = Clock::now();
    for (unsigned i = 0; i < files; ++i) {
        std::string const path = directory + "/s" + std::to_string(i);
        int const fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(path);
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            fail("write");
        close(fd);
    }
    return files / seconds(start);
}

// A tree of the kind users keep: mostly small files, some large ones, a few
// links, over nested directories. The entries' paths below the tree's top
// (directories first) are kept for the stat pass.
struct MixedTree {
    std::vector<std::string> mtEntries;
    unsigned long long muiBytes = 0;
};

MixedTree makeMixedTree(std::string const& top, unsigned long long bytes)
{
    constexpr unsigned TOP_DIRECTORIES = 8;
    constexpr unsigned SUBDIRECTORIES = 6;
    MixedTree tree;
    if (mkdir(top.c_str(), 0755) != 0)
        fail(top);
    std::vector<std::string> leaves;
    for (unsigned d = 0; d < TOP_DIRECTORIES; ++d) {
        std::string const directory = "d" + std::to_string(d);
        if (mkdir((top + "/" + directory).c_str(), 0755) != 0)
            fail(top + "/" + directory);
        tree.mtEntries.push_back(directory);
        for (unsigned s = 0; s < SUBDIRECTORIES; ++s) {
            std::string const leaf = directory + "/s" + std::to_string(s);
            if (mkdir((top + "/" + leaf).c_str(), 0750) != 0)
                fail(top + "/" + leaf);
            tree.mtEntries.push_back(leaf);
            leaves.push_back(leaf);
        }
    }
    std::uint32_t random = 86;
    auto const next = [&random] {
        random = random * 214013u + 2531011u;
        return (random >> 16) & 0x7FFF;
    };
    std::vector<char> const content(4 << 20, 'm');
    for (unsigned file = 0; tree.muiBytes < bytes; ++file) {
        std::string const name = leaves[file % leaves.size()] + "/f" + std::to_string(file);
        if (file % 40 == 39) {
            if (symlink(("f" + std::to_string(file - 1)).c_str(), (top + "/" + name).c_str()) != 0)
                fail(top + "/" + name);
            tree.mtEntries.push_back(name);
            continue;
        }
        unsigned const kind = next() % 100;
        std::size_t const size = kind < 60   ? next() % 4096
                                 : kind < 90 ? 4096 + next() % (28 << 10)
                                 : kind < 99 || next() % 2 == 0 ? (32 << 10) + next() * 7 % (224 << 10)
                                                               : (1 << 20) + next() * 64 % (2 << 20);
        int const fd = open((top + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                            file % 7 == 0 ? 0755 : 0644);
        if (fd < 0)
            fail(top + "/" + name);
        if (write(fd, content.data(), size) != static_cast<ssize_t>(size))
            fail("write");
        close(fd);
        tree.mtEntries.push_back(name);
        tree.muiBytes += size;
    }
    return tree;
}

// The small tree: files of 1-8 KiB over nested directories, as a source
// tree or a mail folder holds them. Its entry count.
std::size_t makeSmallTree(std::string const& top, unsigned files)
{
    constexpr unsigned DIRECTORIES = 50;
    if (mkdir(top.c_str(), 0755) != 0)
        fail(top);
    std::size_t entries = 0;
    for (unsigned d = 0; d < DIRECTORIES; ++d) {
        std::string const directory = top + "/d" + std::to_string(d);
        if (mkdir(directory.c_str(), 0755) != 0)
            fail(directory);
        ++entries;
    }
    std::uint32_t random = 161;
    std::vector<char> const content(8192, 't');
    for (unsigned file = 0; file < files; ++file) {
        random = random * 214013u + 2531011u;
        std::size_t const size = 1024 + ((random >> 16) & 0x7FFF) % 7169;
        std::string const path = top + "/d" + std::to_string(file % DIRECTORIES) + "/f" + std::to_string(file);
        int const fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            fail(path);
        if (write(fd, content.data(), size) != static_cast<ssize_t>(size))
            fail("write");
        close(fd);
        ++entries;
    }
    return entries;
}

// Runs a program with its arguments to its end; its time in seconds.
double runProgram(std::vector<std::string> const& arguments)
{
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        rest << QString::fromStdString(arguments[i]);
    BenchTools::RunS const run = BenchTools::runProgram(QString::fromStdString(arguments[0]), rest, QStringLiteral("/"),
                                                        QProcessEnvironment::systemEnvironment());
    if (!run.mbOk) {
        errno = EIO;
        fail(arguments[0] + " " + arguments[1]);
    }
    return run.mdSeconds;
}

// Looks at every entry of a tree, as a build or a file manager does.
constexpr unsigned STAT_PASSES = 3;

double statTree(std::string const& top, std::vector<std::string> const& entries)
{
    Clock::time_point const start = Clock::now();
    for (unsigned pass = 0; pass < STAT_PASSES; ++pass) {
        for (std::string const& entry : entries) {
            struct stat attributes {};
            std::string const path = top + "/" + entry;
            if (lstat(path.c_str(), &attributes) != 0)
                fail(path);
        }
    }
    return STAT_PASSES * entries.size() / seconds(start);
}

// Lists every directory of a tree and looks at each entry, as `ls -lR` or
// `find -ls` does; entries per second.
unsigned long walkDirectory(int parent, char const* name)
{
    int const fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd < 0 ? nullptr : fdopendir(fd);
    if (directory == nullptr)
        fail(name);
    unsigned long seen = 0;
    std::vector<std::string> below;
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat attributes {};
        if (fstatat(fd, entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) != 0)
            fail(entry->d_name);
        ++seen;
        if (S_ISDIR(attributes.st_mode))
            below.emplace_back(entry->d_name);
    }
    for (std::string const& child : below)
        seen += walkDirectory(fd, child.c_str());
    closedir(directory);
    return seen;
}

double walkTree(std::string const& top)
{
    Clock::time_point const start = Clock::now();
    unsigned long const seen = walkDirectory(AT_FDCWD, top.c_str());
    return seen / seconds(start);
}

// Looks at every entry again after a pause, as a second build or a second
// `git status` does.
constexpr std::chrono::milliseconds REVISIT_PAUSE(2000);

// Counts the requests the kernel sends to the FUSE connections it is told
// of, from the kernel's own trace event (fuse_request_send) in a tracing
// instance of this run's, read as it comes. mtCounts is guarded by
// moLock; the reading thread runs from start() to the destructor.
class RequestCounter {
public:
    ~RequestCounter()
    {
        mbStop = true;
        if (moReader.joinable())
            moReader.join();
        if (!msInstance.empty()) {
            write(msInstance + "/events/fuse/fuse_request_send/enable", "0");
            rmdir(msInstance.c_str());
        }
    }

    // Starts counting the requests of the connections of these mounts;
    // false when the kernel offers no such events here.
    bool start(std::vector<std::string> const& mounts)
    {
        std::string filter;
        for (std::string const& mount : mounts) {
            struct stat attributes {};
            if (stat(mount.c_str(), &attributes) != 0)
                return false;
            // The event gives the connection in the kernel's own form.
            unsigned long const connection = (static_cast<unsigned long>(major(attributes.st_dev)) << 20) |
                                             minor(attributes.st_dev);
            filter += (filter.empty() ? "" : " || ") + std::string("connection == ") + std::to_string(connection);
        }
        std::string const instance = "/sys/kernel/tracing/instances/capturefilter_bench_" + std::to_string(getpid());
        if (mkdir(instance.c_str(), 0700) != 0)
            return false;
        msInstance = instance;
        if (!write(instance + "/buffer_size_kb", "8192") ||
            !write(instance + "/events/fuse/fuse_request_send/filter", filter) ||
            !write(instance + "/events/fuse/fuse_request_send/enable", "1"))
            return false;
        miPipe = open((instance + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (miPipe < 0)
            return false;
        moReader = std::thread([this] { read(); });
        return true;
    }

    bool counting() const { return miPipe >= 0; }

    // The requests of each kind counted so far.
    std::map<std::string, std::uint64_t> kinds()
    {
        drained();
        std::lock_guard<std::mutex> lock(moLock);
        return mtKinds;
    }

    // Every request counted so far; waits until what the kernel has
    // recorded until now is read.
    std::uint64_t total()
    {
        drained();
        std::lock_guard<std::mutex> lock(moLock);
        return muiTotal;
    }

private:
    static bool write(std::string const& path, std::string const& text)
    {
        std::ofstream file(path);
        file << text << "\n";
        file.flush();
        return static_cast<bool>(file);
    }

    void drained()
    {
        std::uint64_t const asked = ++muiAsked;
        while (counting() && muiAnswered.load() < asked && !mbStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void read()
    {
        std::string pending;
        char buffer[65536];
        while (!mbStop) {
            std::uint64_t const asked = muiAsked.load();
            pollfd wait{miPipe, POLLIN, 0};
            poll(&wait, 1, 20);
            ssize_t got;
            while ((got = ::read(miPipe, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(got));
                std::size_t end;
                std::uint64_t lines = 0;
                std::map<std::string, std::uint64_t> kinds;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::size_t const event = pending.find("fuse_request_send:");
                    if (event < end) {
                        ++lines;
                        std::size_t const kind = pending.find('(', event);
                        std::size_t const kindEnd = pending.find(')', kind);
                        if (kind < end && kindEnd < end)
                            ++kinds[pending.substr(kind + 1, kindEnd - kind - 1)];
                    }
                    pending.erase(0, end + 1);
                }
                std::lock_guard<std::mutex> lock(moLock);
                muiTotal += lines;
                for (auto const& [kind, count] : kinds)
                    mtKinds[kind] += count;
            }
            // Nothing more to read: what was recorded before the ask is in.
            muiAnswered = asked;
        }
        close(miPipe);
    }

    std::string msInstance;
    int miPipe = -1;
    std::thread moReader;
    std::atomic<bool> mbStop{false};
    std::atomic<std::uint64_t> muiAsked{0};
    std::atomic<std::uint64_t> muiAnswered{0};
    std::mutex moLock;
    std::uint64_t muiTotal = 0;
    std::map<std::string, std::uint64_t> mtKinds;
};

// The processor time (user and system, seconds) a process has used so far.
double processorSeconds(unsigned pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t const end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15)
            system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string machineLoad()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) +
           " cores";
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The four ways every figure is taken.
enum WayE { ePlain = 0, eBare, eBareUring, eNone, eCaptured, WAYS };
char const* const WAY_NAMES[WAYS] = {"plain", "bare", "bare-uring", "none", "captured"};

// One figure's samples, four ways, with the requests each FUSE way's rounds
// sent per operation.
struct Figure {
    std::string msWhat;
    char const* mszUnit = "";
    std::array<std::vector<double>, WAYS> mtSamples;
    std::array<std::vector<double>, WAYS> mtRequests;
    // The daemon's processor time per operation (microseconds), for its ways.
    std::array<std::vector<double>, WAYS> mtDaemonTime;
    // The kinds of requests of each FUSE way's first round, per operation.
    std::array<std::map<std::string, double>, WAYS> mtKinds;
};

void printFigure(Figure const& figure)
{
    double values[WAYS];
    for (unsigned way = 0; way < WAYS; ++way)
        values[way] = median(figure.mtSamples[way]);
    std::printf("%-34s %-4s", figure.msWhat.c_str(), figure.mszUnit);
    for (unsigned way = 0; way < WAYS; ++way) {
        if (figure.mtSamples[way].empty())
            std::printf(" %10s", "-");
        else
            std::printf(" %10.1f", values[way]);
    }
    std::printf("   none/bare %.3f  captured/bare %.3f  bare/plain %.3f  captured/plain %.3f", values[eNone] / values[eBare],
                values[eCaptured] / values[eBare], values[eBare] / values[ePlain], values[eCaptured] / values[ePlain]);
    if (!figure.mtSamples[eBareUring].empty())
        std::printf("  uring/bare %.3f", values[eBareUring] / values[eBare]);
    if (!figure.mtRequests[eBare].empty())
        std::printf("   requests/op bare %.2f uring %.2f none %.2f captured %.2f", median(figure.mtRequests[eBare]),
                    median(figure.mtRequests[eBareUring]), median(figure.mtRequests[eNone]),
                    median(figure.mtRequests[eCaptured]));
    if (!figure.mtDaemonTime[eNone].empty())
        std::printf("   daemon CPU us/op none %.1f captured %.1f", median(figure.mtDaemonTime[eNone]),
                    median(figure.mtDaemonTime[eCaptured]));
    std::printf("\n");
    for (unsigned way : {eBare, eBareUring, eCaptured}) {
        if (figure.mtKinds[way].empty())
            continue;
        std::printf("    %-8s", WAY_NAMES[way]);
        for (auto const& [kind, perOperation] : figure.mtKinds[way]) {
            if (perOperation >= 0.005)
                std::printf(" %s %.2f", kind.c_str() + (kind.compare(0, 5, "FUSE_") == 0 ? 5 : 0), perOperation);
        }
        std::printf("\n");
    }
}

} // namespace

int run(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: capturefilter_bench [megabytes] [files] [tree megabytes]\n");
        return 0;
    }
    unsigned const megabytes = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 128;
    unsigned const files = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 10000;
    unsigned const treeMegabytes = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 64;
    if (argc > 4 || megabytes == 0 || files == 0 || treeMegabytes == 0) {
        std::fprintf(stderr, "Invalid argument\nUsage: capturefilter_bench [megabytes] [files] [tree megabytes]\n");
        return 2;
    }
    if (!captureDaemonPossible()) {
        std::fprintf(stderr, "capturefilter_bench needs root and /dev/fuse\n");
        return 1;
    }
    // The bare mount holds a descriptor for every node the kernel knows, as
    // the daemon may.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    std::printf("capturefilter_bench: load before %s\n", machineLoad().c_str());
    QTemporaryDir directory;
    CaptureDaemon daemon(directory.path().toStdString());
    // The journal has no limit, so that every captured write is written.
    daemon.setControl(std::getenv("QF_BENCH_CONTROL") ? std::getenv("QF_BENCH_CONTROL")
                                                      : "DebugLevel=NONE\nDebugToFile=FALSE\nLogfileMaxMeg=0\n");
    std::string const rules = daemon.home() + "/filter/rules";
    {
        std::ofstream file(rules);
        file << rulesText();
    }
    std::string failure;
    if (!daemon.start(failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    std::string const mounted = daemon.tree();
    std::string const plain = daemon.root() + "/plain";
    std::string const bareBacking = daemon.root() + "/bare.backing";
    std::string const bareMount = daemon.root() + "/bare";
    for (std::string const& made : {plain, bareBacking, bareMount}) {
        if (mkdir(made.c_str(), 0755) != 0)
            fail(made);
    }
    BarePassthrough bare(bareBacking, bareMount, 1);
    if (!bare.start(failure)) {
        std::fprintf(stderr, "capturefilter_bench: the bare mount: %s\n", failure.c_str());
        return 1;
    }
    struct BareStop {
        BarePassthrough& moBare;
        ~BareStop() { moBare.stop(); }
    } const bareStop{bare};
    // The same bare mount served over FUSE's io_uring transport, where the
    // kernel offers it.
    std::string const uringBacking = daemon.root() + "/bare-uring.backing";
    std::string const uringMount = daemon.root() + "/bare-uring";
    bool const uring = BarePassthrough::uringOffered();
    BarePassthrough bareUring(uringBacking, uringMount, 1, BarePassthrough::eUring);
    struct UringStop {
        BarePassthrough& moBare;
        ~UringStop() { moBare.stop(); }
    } const uringStop{bareUring};
    if (uring) {
        for (std::string const& made : {uringBacking, uringMount}) {
            if (mkdir(made.c_str(), 0755) != 0)
                fail(made);
        }
        if (!bareUring.start(failure)) {
            std::fprintf(stderr, "capturefilter_bench: the bare io_uring mount: %s\n", failure.c_str());
            return 1;
        }
        // Its first request (INIT) sets the rings up.
        struct stat attributes {};
        stat(uringMount.c_str(), &attributes);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("bare mount over io_uring: %s\n",
                    bareUring.transport() == BarePassthrough::eUring ? "yes" : "refused, /dev/fuse");
    } else {
        std::printf("(FUSE over io_uring not offered: /sys/module/fuse/parameters/enable_uring is off)\n");
    }
    RequestCounter requests;
    std::vector<std::string> counted = {bareMount, mounted};
    if (uring)
        counted.push_back(uringMount);
    if (!requests.start(counted))
        std::printf("(no FUSE trace events here: requests are not counted)\n");

    PortClient command;
    int const connected = command.connect(daemon.portPath("QFilterUserCommand"));
    auto const reload = [&](char const* what) {
        PortClient::Reply const reloaded = connected == 0 ? command.request(1) : PortClient::Reply();
        if (connected != 0 || reloaded.muiStatus != 3) {
            throw BenchFailure{std::string("the daemon did not ") + what + " (connect " + std::strerror(connected) +
                               ", reply " + std::to_string(static_cast<int>(reloaded.meOutcome)) + ", status " +
                               std::to_string(reloaded.muiStatus) + ")"};
        }
    };
    auto const setRules = [&](bool capturing) {
        if (capturing) {
            std::ofstream file(rules, std::ios::trunc);
            file << capturingRulesText();
        } else {
            std::remove(rules.c_str());
        }
        reload(capturing ? "take the capturing rules" : "drop its rules");
    };

    // With the 1,000 rules loaded, against none.
    double const createRules = createFiles(mounted + "/rules", files);
    double const openRules = openFiles(mounted + "/rules", files);
    setRules(false);
    double const createNone = createFiles(mounted + "/norules", files);
    double const openNone = openFiles(mounted + "/norules", files);

    // The sources of the copies, in the plain directory.
    std::size_t const smallEntries = makeSmallTree(plain + "/small.src", files);
    MixedTree const tree = makeMixedTree(plain + "/mixed.src", static_cast<unsigned long long>(treeMegabytes) << 20);
    std::string const smallArchive = plain + "/small.tar";
    std::string const mixedArchive = plain + "/mixed.tar";
    runProgram({"/bin/tar", "-c", "-f", smallArchive, "-C", plain + "/small.src", "."});
    runProgram({"/bin/tar", "-c", "-f", mixedArchive, "-C", plain + "/mixed.src", "."});
    std::printf("small tree: %zu entries; mixed tree: %zu entries, %.1f MB; sequential files of %u MiB\n",
                smallEntries, tree.mtEntries.size() + 1, tree.muiBytes / 1e6, megabytes);

    std::string const tops[WAYS] = {plain, bareMount, uringMount, mounted, mounted};
    // Runs a case four ways in each of the rounds; measure(directory, round)
    // gives the figure, operations how many operations it made.
    // The journal of the capturing way goes after each of its rounds: the
    // daemon starts a new one, and the ones before it are removed, so that
    // a run needs no more room than one round's.
    std::string const journals = daemon.home() + "/filter/log";
    auto const dropJournals = [&] {
        PortClient::Reply const next = connected == 0 ? command.request(5) : PortClient::Reply();
        if (connected != 0 || next.muiStatus != 3)
            throw BenchFailure{"the daemon did not start a new journal"};
        std::vector<std::string> names;
        if (DIR* listing = opendir(journals.c_str())) {
            while (dirent* entry = readdir(listing)) {
                std::string const name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                    names.push_back(name);
            }
            closedir(listing);
        }
        std::sort(names.begin(), names.end(), [](std::string const& a, std::string const& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (std::size_t i = 0; i + 1 < names.size(); ++i)
            std::remove((journals + "/" + names[i]).c_str());
    };
    // What a case made is removed after each of its rounds (through the way
    // it was made, so that the kernel lets go of its nodes) unless later
    // cases read it.
    auto const fourWays = [&](Figure& figure, double operations, std::string const& tag, bool keep,
                              std::function<double(std::string const&, unsigned)> const& measure) {
        for (unsigned round = 0; round < ROUNDS; ++round) {
            for (unsigned way = 0; way < WAYS; ++way) {
                if (way == eBareUring && !uring)
                    continue;
                if (way == eNone)
                    setRules(false);
                if (way == eCaptured)
                    setRules(true);
                std::string const place = tops[way] + "/" + WAY_NAMES[way] + "." + tag + "." + std::to_string(round);
                if (round == 0 || access(place.c_str(), F_OK) != 0) {
                    if (mkdir(place.c_str(), 0755) != 0 && errno != EEXIST)
                        fail(place);
                }
                settle(tops[way]);
                bool const counted = way != ePlain && requests.counting();
                std::uint64_t const before = counted ? requests.total() : 0;
                std::map<std::string, std::uint64_t> const kindsBefore =
                    counted && round == 0 ? requests.kinds() : std::map<std::string, std::uint64_t>();
                double const processorBefore = way >= eNone ? processorSeconds(daemon.pid()) : 0;
                figure.mtSamples[way].push_back(measure(place, round));
                if (way >= eNone)
                    figure.mtDaemonTime[way].push_back((processorSeconds(daemon.pid()) - processorBefore) * 1e6 /
                                                       operations);
                if (counted)
                    figure.mtRequests[way].push_back(static_cast<double>(requests.total() - before) / operations);
                if (counted && round == 0) {
                    for (auto const& [kind, count] : requests.kinds()) {
                        auto const earlier = kindsBefore.find(kind);
                        std::uint64_t const sent = count - (earlier == kindsBefore.end() ? 0 : earlier->second);
                        if (sent != 0)
                            figure.mtKinds[way][kind] = static_cast<double>(sent) / operations;
                    }
                }
                if (way == eCaptured)
                    dropJournals();
                if (!keep) {
                    runProgram({"/bin/rm", "-rf", place});
                    if (mkdir(place.c_str(), 0755) != 0)
                        fail(place);
                }
            }
        }
    };
    std::vector<Figure> figures;
    // Cases that share a tag work in the same directories.
    auto const add = [&](char const* what, char const* unit, double operations, std::string const& tag, bool keep,
                         std::function<double(std::string const&, unsigned)> const& measure) {
        Figure figure;
        figure.msWhat = what;
        figure.mszUnit = unit;
        fourWays(figure, operations, tag, keep, measure);
        printFigure(figure);
        std::fflush(stdout);
        figures.push_back(std::move(figure));
    };
    std::printf("%-34s %-4s %10s %10s %10s %10s %10s\n", "median of 3", "", WAY_NAMES[0], WAY_NAMES[1], WAY_NAMES[2],
                WAY_NAMES[3], WAY_NAMES[4]);
    add("creates (create+4 KiB+close)", "/s", files, "creates", false,
        [&](std::string const& place, unsigned) { return writeSmallFiles(place + "/small", files); });
    add("cp -a small tree", "/s", static_cast<double>(smallEntries), "smallcopy", false, [&](std::string const& place, unsigned) {
        return smallEntries / runProgram({"/bin/cp", "-a", plain + "/small.src", place + "/small.copy"});
    });
    add("tar x small tree", "/s", static_cast<double>(smallEntries), "smalltar", false, [&](std::string const& place, unsigned) {
        if (mkdir((place + "/small.x").c_str(), 0755) != 0)
            fail(place + "/small.x");
        return smallEntries / runProgram({"/bin/tar", "-x", "-f", smallArchive, "-C", place + "/small.x"});
    });
    double const mixedMegabytes = tree.muiBytes / 1e6;
    add("cp -a mixed tree", "MB/s", static_cast<double>(tree.mtEntries.size()), "mixedcopy", true,
        [&](std::string const& place, unsigned) {
            return mixedMegabytes / runProgram({"/bin/cp", "-a", plain + "/mixed.src", place + "/mixed.copy"});
        });
    add("tar x mixed tree", "MB/s", static_cast<double>(tree.mtEntries.size()), "mixedtar", false,
        [&](std::string const& place, unsigned) {
            if (mkdir((place + "/mixed.x").c_str(), 0755) != 0)
                fail(place + "/mixed.x");
            return mixedMegabytes / runProgram({"/bin/tar", "-x", "-f", mixedArchive, "-C", place + "/mixed.x"});
        });
    double const megabytesWritten = megabytes;
    add("4 KiB sequential writes", "MB/s", megabytesWritten * 256, "data", true, [&](std::string const& place, unsigned) {
        double const rate = writeFile(place + "/data.4k", megabytes, 4096);
        std::remove((place + "/data.4k").c_str());
        return rate;
    });
    add("1 MiB sequential writes", "MB/s", megabytesWritten, "data", true,
        [&](std::string const& place, unsigned) { return writeFile(place + "/data.1m", megabytes, CHUNK); });
    add("first read (1 MiB reads)", "MB/s", megabytesWritten, "data", true,
        [&](std::string const& place, unsigned) { return readFile(place + "/data.1m", true); });
    add("re-read", "MB/s", megabytesWritten, "data", true, [&](std::string const& place, unsigned) {
        double const rate = readFile(place + "/data.1m", false);
        std::remove((place + "/data.1m").c_str());
        return rate;
    });
    // The stat passes look at the mixed trees the copies made.
    std::vector<std::string> const entries = tree.mtEntries;
    add("listing and stat of every entry", "/s", static_cast<double>(entries.size()), "mixedcopy", true,
        [&](std::string const& place, unsigned) { return walkTree(place + "/mixed.copy"); });
    add("stat of every entry", "/s", static_cast<double>(entries.size()) * STAT_PASSES, "mixedcopy", true,
        [&](std::string const& place, unsigned) { return statTree(place + "/mixed.copy", entries); });
    add("stat of every entry, 2 s later", "/s", static_cast<double>(entries.size()) * STAT_PASSES, "mixedcopy", true,
        [&](std::string const& place, unsigned) {
            std::this_thread::sleep_for(REVISIT_PAUSE);
            return statTree(place + "/mixed.copy", entries);
        });
    std::printf("creates, 1,000 rules %10.1f /s  none %10.1f /s  ratio %.3f\n", createRules, createNone,
                createRules / createNone);
    std::printf("opens, 1,000 rules   %10.1f /s  none %10.1f /s  ratio %.3f\n", openRules, openNone,
                openRules / openNone);
    if (uring)
        std::printf("requests the bare mount served from its io_uring queues: %llu\n",
                    static_cast<unsigned long long>(bareUring.ringRequests()));
    std::printf("capturefilter_bench: load after %s\n", machineLoad().c_str());
    daemon.stop(SIGTERM);
    // With a control file of its own (QF_BENCH_CONTROL) the daemon's output
    // is shown.
    if (std::getenv("QF_BENCH_CONTROL") != nullptr)
        std::fputs(daemon.log().c_str(), stderr);
    return 0;
}

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (BenchFailure const& failure) {
        std::fprintf(stderr, "capturefilter_bench: %s\n", failure.msWhat.c_str());
        return 1;
    }
}
