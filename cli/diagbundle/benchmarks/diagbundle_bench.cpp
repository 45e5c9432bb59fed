// Packing speed of diagbundle: MB/s of a full dump of a generated tree of
// trace-like text beside `zip -r -q` of the same tree, in one run, with the
// archive sizes and the ratios of both.
// Usage: diagbundle_bench [megabytes] (default 1024).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times diagbundle and zip on the same generated tree and prints their speeds and archive sizes.
// main builds the tree and a small configuration once in a fresh temporary folder, outside the
// timing, then runs both programs in turn for three rounds through timed. The speeds come from the
// median round, the sizes from the last one. The temporary folder is removed after the report and
// also when a run fails.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Seconds taken by a program run in directory with its output and errors sent to
// /dev/null; < 0 when it failed.
double timed(std::vector<std::string> words, std::string const& directory, std::vector<std::string> const& environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child carries out these actions in the order they were added. Descriptor 1 must already
    // point to /dev/null when it is copied to 2, or errors would still reach the benchmark's own
    // output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv;
    // argv points into words, which is this function's own copy, so the strings stay alive and
    // writable until the program has started.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    // The given variables stand before the inherited ones, so a lookup that takes the first match,
    // as getenv does, finds the given QUARN_HOME even if the caller has one set.
    for (char** entry = environ; *entry; ++entry)
        variables.emplace_back(*entry);
    // Pointers are taken only once variables is complete: a later emplace_back could move the
    // strings and leave envp dangling.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // The clock is read after waitpid, so the time covers start, work and exit of the program.
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Trace-like lines: a time, a thread, a module and a varying message.
void generate(fs::path const& tree, unsigned long megabytes)
{
    unsigned long long const total = megabytes * 1048576ull;
    unsigned long long written = 0;
    unsigned file = 0;
    // The fixed seed gives the same text on each run of the same size, which keeps results
    // comparable.
    std::uint32_t seed = 12345;
    char line[256];
    while (written < total) {
        fs::path const folder = tree / ("proc" + std::to_string(file % 16));
        fs::create_directories(folder);
        std::ofstream out(folder / ("trace-" + std::to_string(file) + ".tra"), std::ios::binary);
        unsigned long long inFile = 0;
        // A file ends with the first line that reaches 16 MB, or when the tree is large enough.
        // With 40 megabytes that makes two files of about 16 MB and one of about 8 MB.
        while (inFile < 16 * 1048576ull && written + inFile < total) {
            seed = seed * 214013u + 2531011u;
            int const length =
                std::snprintf(line, sizeof line, "12:%02u:%02u.%03u [%5u] Module%02u Level%u handled request %u for /data/folder%u/file%u.txt in %u us\n",
                              (seed >> 8) % 60, (seed >> 14) % 60, (seed >> 4) % 1000, (seed >> 16) % 32768,
                              (seed >> 20) % 40, (seed >> 3) % 5, seed % 100000, (seed >> 12) % 200, (seed >> 7) % 5000,
                              (seed >> 11) % 9000);
            // A line is at most about 100 characters, far below the 256 of the buffer, so length
            // is also the number of bytes held in line.
            out.write(line, length);
            inFile += unsigned(length);
        }
        written += inFile;
        ++file;
    }
}

double median(std::vector<double> values)
{
    // Sorts its own copy, so the caller's order stays. The list must not be empty; 3.0, 1.0, 2.0
    // gives index 3 / 2 = 1, which is 2.0.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    // strtoul gives 0 for text that is no number, so such an argument ends here too.
    if (megabytes == 0) {
        std::fprintf(stderr, "Usage: diagbundle_bench [megabytes]\n");
        return 2;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/diagbundle_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    fs::path const root(pattern);
    fs::path const home = root / "home";
    generate(home / "traces", megabytes);
    fs::create_directories(root / "out");
    {
        // The enclosing block closes the stream, so the configuration is fully on disk before
        // diagbundle reads it.
        std::ofstream config(root / "bench.cfg");
        config << "<quarnxmllist><item name=\"Quarn Files\" argtype=\"list\"><item name=\"Entry\" argtype=\"list\">"
                  "<item name=\"Path\" argtype=\"single\"><value type=\"string\">traces</value></item>"
                  "</item></item></quarnxmllist>\n";
    }
    std::vector<std::string> const environment = {"QUARN_HOME=" + home.string(),
                                                  "QUARN_REGISTRY=" + (root / "registry.cfg").string()};
    std::vector<double> ours;
    std::vector<double> theirs;
    std::uintmax_t ourSize = 0;
    std::uintmax_t theirSize = 0;
    for (int round = 0; round < 3; ++round) {
        for (auto const& entry : fs::directory_iterator(root / "out"))
            fs::remove_all(entry.path());
        // zip updates an archive that already exists, so a leftover from the round before would
        // change the work being timed.
        fs::remove(root / "zip.zip");
        double const dump = timed({QUARN_DIAGBUNDLE_PROGRAM, "-f", "-c", (root / "bench.cfg").string(), "-o",
                                   (root / "out").string()},
                                  root.string(), environment);
        // Run from home with a relative name, so the entries start with "traces" as in the
        // configuration above.
        double const zip = timed({"zip", "-r", "-q", (root / "zip.zip").string(), "traces"}, home.string(), {});
        if (dump < 0 || zip < 0) {
            std::fprintf(stderr, "a run failed (diagbundle %.2f, zip %.2f)\n", dump, zip);
            fs::remove_all(root);
            return 1;
        }
        ours.push_back(dump);
        theirs.push_back(zip);
        for (auto const& entry : fs::directory_iterator(root / "out"))
            ourSize = fs::file_size(entry.path());
        theirSize = fs::file_size(root / "zip.zip");
    }
    double const source = double(megabytes);
    // 1024 MB with a median of 8 seconds gives 128.0 MB/s.
    double const ourRate = source / median(ours);
    double const theirRate = source / median(theirs);
    std::printf("tree: %lu MB of trace-like text, median of 3 runs\n", megabytes);
    std::printf("diagbundle --full: %.1f MB/s, archive %ju bytes (%.1f%% of the tree)\n", ourRate, ourSize,
                100.0 * double(ourSize) / (source * 1048576.0));
    std::printf("zip -r -q:         %.1f MB/s, archive %ju bytes (%.1f%% of the tree)\n", theirRate, theirSize,
                100.0 * double(theirSize) / (source * 1048576.0));
    std::printf("ratio diagbundle/zip: speed %.2f, size %.3f\n", ourRate / theirRate,
                double(ourSize) / double(theirSize));
    fs::remove_all(root);
    return 0;
}
