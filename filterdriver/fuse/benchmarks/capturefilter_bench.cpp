// Measures what a protected tree costs its users: sequential writes and
// reads (MB/s) and file creations (per second) through the capture daemon's
// mount against a plain directory of the same file system (writes also with
// every write journaled with its data), and opens and
// creations per second with 1,000 rules loaded against the same with no
// rules, all in one run.
//
// Then the small-file work of a user: 4 KiB files created, written and
// closed, `cp -a` and `tar x` of a mixed tree (sizes from empty to a few
// MiB, nested directories, links), and a stat of every entry of the copied
// tree (by a listing of every directory, by name, and by name again after a
// pause). Each runs three ways, one right after the other: in the plain
// directory, through the bare mount (no rules file: nothing matched,
// nothing captured) and through the capturing mount (every change logged,
// writes with their data). Each pair is printed with its ratio.
//
//   capturefilter_bench [megabytes] [files] [tree megabytes]
//
// Needs root and /dev/fuse. Writes are not synced: the figures are those of
// the path from the caller to the file system's cache (which is synced
// before each write is measured). QF_BENCH_CONTROL, when
// set, is the daemon's control file (its trace is shown at the end).

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK = 1 << 20;
constexpr unsigned RULES = 1000;
// Opens are counted over this many passes over the created files.
constexpr unsigned OPEN_PASSES = 3;
// Writes are measured this many times, each beside a write to the plain
// directory, and the best of each side counts: the disk the machine shares
// makes single writes vary widely.
constexpr unsigned WRITE_ROUNDS = 3;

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

double writeFile(std::string const& path, unsigned megabytes)
{
    settle(path.substr(0, path.find_last_of('/')));
    std::vector<char> chunk(CHUNK, 'q');
    Clock::time_point const start = Clock::now();
    int const fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(path);
    for (unsigned i = 0; i < megabytes; ++i) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            fail("write");
    }
    close(fd);
    return megabytes * (CHUNK / 1e6) / seconds(start);
}

double readFile(std::string const& path)
{
    std::vector<char> chunk(CHUNK);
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

void print(char const* what, char const* unit, char const* measured, double value, char const* against, double peer)
{
    std::printf("%-38s %-8s %10.1f %-4s %-8s %10.1f %-4s ratio %.3f\n", what, measured, value, unit, against, peer,
                unit, value / peer);
}

} // namespace

int run(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: capturefilter_bench [megabytes] [files] [tree megabytes]\n");
        return 0;
    }
    unsigned const megabytes = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 512;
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
    if (mkdir(plain.c_str(), 0755) != 0)
        fail(plain);
    std::printf("capturefilter_bench: %u MiB sequential, %u creations, %u opens\n", megabytes, files,
                OPEN_PASSES * files);

    double writePlain = 0;
    auto const bestWrite = [&](std::string const& path) {
        double best = 0;
        for (unsigned round = 0; round < WRITE_ROUNDS; ++round) {
            best = std::max(best, writeFile(path, megabytes));
            writePlain = std::max(writePlain, writeFile(plain + "/data", megabytes));
        }
        return best;
    };

    // With the rules loaded.
    double const createRules = createFiles(mounted + "/rules", files);
    double const openRules = openFiles(mounted + "/rules", files);
    double const writeRules = bestWrite(mounted + "/rules.data");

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

    // Captured: every write journaled with its data.
    {
        std::ofstream file(rules, std::ios::trunc);
        file << capturingRulesText();
    }
    reload("take the capturing rules");
    double const writeCaptured = bestWrite(mounted + "/captured.data");

    // Without: the rules file goes and the daemon is told to reload.
    std::remove(rules.c_str());
    reload("drop its rules");
    double const createBare = createFiles(mounted + "/bare", files);
    double const openBare = openFiles(mounted + "/bare", files);
    double const writeBare = bestWrite(mounted + "/data");
    double const readBare = readFile(mounted + "/data");
    double const rereadBare = readFile(mounted + "/data");
    double const createPlain = createFiles(plain + "/many", files);
    double const openPlain = openFiles(plain + "/many", files);
    double const readPlain = readFile(plain + "/data");
    double const rereadPlain = readFile(plain + "/data");

    print("sequential write", "MB/s", "mount", writeBare, "backing", writePlain);
    print("sequential write, rules", "MB/s", "mount", writeRules, "backing", writePlain);
    print("sequential write, captured", "MB/s", "mount", writeCaptured, "backing", writePlain);
    print("sequential read", "MB/s", "mount", readBare, "backing", readPlain);
    print("sequential re-read", "MB/s", "mount", rereadBare, "backing", rereadPlain);
    print("creates", "/s", "mount", createBare, "backing", createPlain);
    print("opens", "/s", "mount", openBare, "backing", openPlain);
    print("creates, 1,000 rules", "/s", "rules", createRules, "none", createBare);
    print("opens, 1,000 rules", "/s", "rules", openRules, "none", openBare);

    // Small-file work, three ways: plain directory, bare mount, capturing
    // mount, each case's three right after each other.
    MixedTree const tree = makeMixedTree(plain + "/src", static_cast<unsigned long long>(treeMegabytes) << 20);
    std::string const archive = plain + "/src.tar";
    runProgram({"/bin/tar", "-c", "-f", archive, "-C", plain, "src"});
    std::printf("mixed tree: %zu entries, %.1f MB\n", tree.mtEntries.size(), tree.muiBytes / 1e6);
    auto const setRules = [&](bool capturing) {
        if (capturing) {
            std::ofstream file(rules, std::ios::trunc);
            file << capturingRulesText();
        } else {
            std::remove(rules.c_str());
        }
        reload(capturing ? "take the capturing rules" : "drop its rules");
    };
    struct Figures {
        double mdPlain = 0;
        double mdBare = 0;
        double mdCaptured = 0;
    };
    // Runs one case in a directory named for it under each of the three.
    auto const threeWays = [&](std::string const& name, auto&& measure) {
        Figures figures;
        settle(plain);
        figures.mdPlain = measure(plain + "/" + name);
        setRules(false);
        settle(mounted);
        figures.mdBare = measure(mounted + "/bare-" + name);
        setRules(true);
        settle(mounted);
        figures.mdCaptured = measure(mounted + "/captured-" + name);
        return figures;
    };
    double const treeMegabytesWritten = tree.muiBytes / 1e6;
    Figures const small = threeWays("small", [&](std::string const& directory) {
        return writeSmallFiles(directory, files);
    });
    Figures const copied = threeWays("copy", [&](std::string const& directory) {
        return treeMegabytesWritten / runProgram({"/bin/cp", "-a", plain + "/src", directory});
    });
    Figures const unpacked = threeWays("unpacked", [&](std::string const& directory) {
        if (mkdir(directory.c_str(), 0755) != 0)
            fail(directory);
        return treeMegabytesWritten / runProgram({"/bin/tar", "-x", "-f", archive, "-C", directory});
    });
    // The stat passes read the trees the copies made.
    Figures const walked = threeWays("copy", [&](std::string const& directory) { return walkTree(directory); });
    Figures const looked = threeWays("copy", [&](std::string const& directory) {
        return statTree(directory, tree.mtEntries);
    });
    Figures const revisited = threeWays("copy", [&](std::string const& directory) {
        std::this_thread::sleep_for(REVISIT_PAUSE);
        return statTree(directory, tree.mtEntries);
    });
    auto const printThree = [](char const* what, char const* unit, Figures const& figures) {
        std::string const bare = std::string(what) + ", bare";
        std::string const captured = std::string(what) + ", captured";
        print(bare.c_str(), unit, "mount", figures.mdBare, "backing", figures.mdPlain);
        print(captured.c_str(), unit, "mount", figures.mdCaptured, "backing", figures.mdPlain);
        print(captured.c_str(), unit, "captured", figures.mdCaptured, "bare", figures.mdBare);
    };
    printThree("4 KiB create+write+close", "/s", small);
    printThree("cp -a mixed tree", "MB/s", copied);
    printThree("tar x mixed tree", "MB/s", unpacked);
    printThree("listing and stat of every entry", "/s", walked);
    printThree("stat of every entry", "/s", looked);
    printThree("stat of every entry, 2 s later", "/s", revisited);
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
