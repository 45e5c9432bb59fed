// Decoding speed of captureread: MB/s of `captureread --nowait` printing a
// large journal beside `cat` of the same file, both to /dev/null, in one run.
// Usage: captureread_bench [megabytes] (default 256).

#include "filtertools/tests/capturelogsamples.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace CaptureLogSamples;

// Seconds taken by a program run with its output sent to /dev/null; < 0 when
// it failed.
double timed(std::vector<std::string> words)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (megabytes == 0) {
        std::fprintf(stderr, "Usage: captureread_bench [megabytes]\n");
        return 2;
    }
    // A journal as a busy tree gives one: creations, writes of 4 KB through
    // the path, security changes and closes, repeated.
    RecordBuilder builder;
    Bytes round;
    for (std::uint32_t kind : {ePacketCreateWin, ePacketWritePathWin, ePacketWritePathWin, ePacketWritePathWin,
                               ePacketSetSecurityWin, ePacketClose}) {
        LogRecord view = kindRecord(builder, kind, 1);
        if (kind == ePacketWritePathWin)
            view.item.writePathWin.data = builder.buffer(Bytes(4096, 0x5a));
        Bytes const packed = pack(view);
        round.insert(round.end(), packed.begin(), packed.end());
    }
    char path[] = "/tmp/captureread-bench-XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    std::uint64_t const target = std::uint64_t(megabytes) << 20;
    std::uint64_t written = 0;
    std::size_t rounds = 0;
    Bytes chunk;
    while (chunk.size() < (4u << 20))
        chunk.insert(chunk.end(), round.begin(), round.end()), ++rounds;
    std::size_t const roundsPerChunk = rounds;
    rounds = 0;
    while (written < target) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            std::perror("write");
            close(fd);
            unlink(path);
            return 1;
        }
        written += chunk.size();
        rounds += roundsPerChunk;
    }
    close(fd);
    double const size = static_cast<double>(written) / (1 << 20);

    timed({"/bin/cat", path}); // into the page cache
    double const cat = timed({"/bin/cat", path});
    double const read = timed({QUARN_CAPTUREREAD_PROGRAM, "--nowait", "-f", path});
    unlink(path);
    if (cat <= 0 || read <= 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("journal: %.0f MB, %zu records\n", size, rounds * 6);
    std::printf("cat:         %10.1f MB/s\n", size / cat);
    std::printf("captureread: %10.1f MB/s\n", size / read);
    std::printf("ratio captureread/cat: %.3f\n", cat / read);
    return 0;
}
