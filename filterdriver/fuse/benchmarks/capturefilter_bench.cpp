// Measures what a protected tree costs its users: sequential writes and
// reads (MB/s) and file creations (per second) through the capture daemon's
// mount and, in the same run, on a plain directory of the same file system.
//
//   capturefilter_bench [megabytes] [files]
//
// Needs root and /dev/fuse. Writes are not synced: the figures are those of
// the path from the caller to the file system's cache.

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK = 1 << 20;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double writeFile(std::string const& path, unsigned megabytes)
{
    std::vector<char> chunk(CHUNK, 'q');
    Clock::time_point const start = Clock::now();
    int const fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (unsigned i = 0; i < megabytes; ++i) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    close(fd);
    return megabytes * (CHUNK / 1e6) / seconds(start);
}

double readFile(std::string const& path)
{
    std::vector<char> chunk(CHUNK);
    Clock::time_point const start = Clock::now();
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t done; (done = read(fd, chunk.data(), chunk.size())) > 0;)
        total += static_cast<std::size_t>(done);
    close(fd);
    return total / 1e6 / seconds(start);
}

double createFiles(std::string const& directory, unsigned files)
{
    mkdir(directory.c_str(), 0755);
    Clock::time_point const start = Clock::now();
    for (unsigned i = 0; i < files; ++i) {
        std::string const path = directory + "/f" + std::to_string(i);
        int const fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        close(fd);
    }
    return files / seconds(start);
}

void print(char const* what, char const* unit, double mounted, double plain)
{
    std::printf("%-18s mount %10.1f %s   backing %10.1f %s   ratio %.3f\n", what, mounted, unit, plain, unit,
                mounted / plain);
}

} // namespace

int main(int argc, char** argv)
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
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    std::string failure;
    if (!daemon.start(failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    std::string const mounted = daemon.tree();
    std::string const plain = daemon.root() + "/plain";
    mkdir(plain.c_str(), 0755);

    std::printf("capturefilter_bench: %u MiB sequential, %u creations\n", megabytes, files);
    double const writeMounted = writeFile(mounted + "/data", megabytes);
    double const writePlain = writeFile(plain + "/data", megabytes);
    print("sequential write", "MB/s", writeMounted, writePlain);
    double const readMounted = readFile(mounted + "/data");
    double const readPlain = readFile(plain + "/data");
    print("sequential read", "MB/s", readMounted, readPlain);
    double const createMounted = createFiles(mounted + "/many", files);
    double const createPlain = createFiles(plain + "/many", files);
    print("creates", "/s", createMounted, createPlain);
    daemon.stop(SIGTERM);
    return 0;
}
