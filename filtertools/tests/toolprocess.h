/*
 * Spawns a program with two pipes and gathers what it writes into two strings, which only grow.
 * start() comes first. readUntil() can then watch the output while the child runs, and finish() or
 * stop() drains both pipes through pump() before reap() collects the exit status. A descriptor or
 * pid of -1 means closed or absent, so the ending calls can be repeated and the destructor can
 * follow them. runTool() wraps the whole sequence for a tool that ends by itself.
 */
#ifndef FILTERTOOLS_TESTS_TOOLPROCESS_H
#define FILTERTOOLS_TESTS_TOOLPROCESS_H

// The capture-log tools' tests run the real programs: a tool started as a
// child process with its standard output and error on pipes, read as they
// come (for a tool that follows a log) or to the end.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ToolProcessSupport {

class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess() { stop(); }
    // A copy would close the same descriptors and wait for the same child a second time.
    ToolProcess(ToolProcess const&) = delete;
    ToolProcess& operator=(ToolProcess const&) = delete;

    bool start(std::string const& program, std::vector<std::string> const& arguments)
    {
        int out[2];
        int err[2];
        if (pipe(out) != 0)
            return false;
        if (pipe(err) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // The pointers lead into the strings of `words`, so that vector must be complete before
        // they are taken: growing it later could move the strings.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int const result = posix_spawn(&miPid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its writing ends, or the pipes would never report their end
        // and finish() would wait forever.
        close(out[1]);
        close(err[1]);
        miOut = out[0];
        miErr = err[0];
        // The reading ends stay stored even when the spawn fails; the next finish(), at the latest
        // from the destructor, finds both pipes at their end and closes them.
        if (result != 0) {
            miPid = -1;
            return false;
        }
        return true;
    }

    // Reads standard output until it holds `piece` or the time runs out.
    bool readUntil(std::string const& piece, int timeoutMilliseconds)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (msOut.find(piece) == std::string::npos) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            // The time left is worked out anew for each pump(), so output that arrives in small
            // pieces cannot stretch the total wait. The last search covers a pump() that gave up.
            if (left <= 0 || !pump(static_cast<int>(left)))
                return msOut.find(piece) != std::string::npos;
        }
        return true;
    }

    // Reads both pipes to their end and waits for the exit code (128 + signal
    // for a death by signal).
    int finish()
    {
        // Both pipes are drained together, because a child blocked on a full error pipe would
        // never finish its standard output.
        while (miOut >= 0 || miErr >= 0)
            pump(-1);
        return reap();
    }

    int stop()
    {
        if (miPid > 0)
            kill(miPid, SIGTERM);
        return finish();
    }

    std::string const& output() const { return msOut; }
    std::string const& errors() const { return msErr; }

private:
    // One wait on the open pipes; false when none is open or nothing came.
    bool pump(int timeoutMilliseconds)
    {
        pollfd fds[2];
        int n = 0;
        if (miOut >= 0)
            fds[n++] = pollfd{miOut, POLLIN, 0};
        if (miErr >= 0)
            fds[n++] = pollfd{miErr, POLLIN, 0};
        if (n == 0)
            return false;
        int const ready = poll(fds, n, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        for (int i = 0; i < n; ++i) {
            // Any event leads to a read, not just POLLIN: a closed writing end may report only a
            // hang-up, and the read that returns 0 is what closes our side.
            if (fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t const got = read(fds[i].fd, buffer, sizeof buffer);
            bool const isOut = fds[i].fd == miOut;
            if (got > 0) {
                (isOut ? msOut : msErr).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (isOut ? miOut : miErr) = -1;
            }
        }
        return true;
    }

    int reap()
    {
        if (miPid <= 0)
            return -1;
        int status = 0;
        while (waitpid(miPid, &status, 0) < 0 && errno == EINTR) {
        }
        // Forgetting the pid makes a later reap() return -1 and keeps stop() from signalling a
        // number the system may have given to another process. A child ended by SIGTERM, signal
        // 15, gives 128 + 15 = 143.
        miPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t miPid = -1;
    int miOut = -1;
    int miErr = -1;
    std::string msOut;
    std::string msErr;
};

struct ToolResult {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// An exit code of -1 means the tool did not start, as a real exit status lies between 0 and 255.
inline ToolResult runTool(std::string const& program, std::vector<std::string> const& arguments)
{
    ToolProcess process;
    ToolResult result;
    if (!process.start(program, arguments))
        return result;
    result.exitCode = process.finish();
    result.output = process.output();
    result.errors = process.errors();
    return result;
}

inline std::string readWholeFile(std::string const& path)
{
    // Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace ToolProcessSupport

#endif
