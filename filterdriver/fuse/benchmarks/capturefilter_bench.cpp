// Measures what a protected tree costs its users: sequential writes and
// reads (MB/s) and file creations (per second) through the capture daemon's
// mount against a plain directory of the same file system (writes also with
// every write journaled with its data), and opens and
// creations per second with 1,000 rules loaded against the same with no
// rules, all in one run.
//
//   capturefilter_bench [megabytes] [files]
//
// Needs root and /dev/fuse. Writes are not synced: the figures are those of
// the path from the caller to the file system's cache (which is synced
// before each write is measured). QF_BENCH_CONTROL, when
// set, is the daemon's control file (its trace is shown at the end).

#include "filterdriver/fuse/tests/capturedaemon.h"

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
#include <vector>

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

// Rules that journal every write with its data, and the opens and closes
// around them.
std::string capturingRulesText()
{
    return "$2\n"
           "[1]\naction=log_changed_and_data\noperation=write\npath=*/\n"
           "[2]\naction=log_changed\noperation=create\npath=*/\n"
           "[3]\naction=log_changed\noperation=open\npath=*/\n"
           "[4]\naction=log_changed\noperation=close\npath=*/\n";
}

void print(char const* what, char const* unit, char const* measured, double value, char const* against, double peer)
{
    std::printf("%-26s %-8s %10.1f %-4s %-8s %10.1f %-4s ratio %.3f\n", what, measured, value, unit, against, peer,
                unit, value / peer);
}

} // namespace

int run(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: capturefilter_bench [megabytes] [files]\n");
        return 0;
    }
    unsigned const megabytes = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 512;
    unsigned const files = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 10000;
    if (argc > 3 || megabytes == 0 || files == 0) {
        std::fprintf(stderr, "Invalid argument\nUsage: capturefilter_bench [megabytes] [files]\n");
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
