// A program for the spawn tests: tells what it was started with.
//
// Writes one line per argument ("arg:" + the argument), then, as the
// environment asks:
//   QUARN_ECHO_NAMES  comma-separated variable names: "env:NAME=value" or
//                     "unset:NAME" for each
//   QUARN_ECHO_CWD    any value: "cwd:" + the working directory
//   QUARN_ECHO_FDS    any value: "fd:N" for each open descriptor
//   QUARN_ECHO_UID    any value: "uid:N"
//   QUARN_ECHO_STDIN  any value: "in:" + each line read from standard input
//                     until its end
//   QUARN_ECHO_STDERR a text written to standard error as "err:" + text
//   QUARN_ECHO_FILE   write everything to this file instead of standard output
//   QUARN_ECHO_EXIT   the exit code (default 0)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::ostringstream out;
    for (int i = 1; i < argc; ++i)
        out << "arg:" << argv[i] << "\n";

    if (char const* names = std::getenv("QUARN_ECHO_NAMES")) {
        std::stringstream list(names);
        std::string name;
        while (std::getline(list, name, ',')) {
            if (char const* value = std::getenv(name.c_str()))
                out << "env:" << name << "=" << value << "\n";
            else
                out << "unset:" << name << "\n";
        }
    }
    if (std::getenv("QUARN_ECHO_CWD"))
        out << "cwd:" << std::filesystem::current_path().string() << "\n";
    if (std::getenv("QUARN_ECHO_FDS")) {
        // The listing's own descriptor (a link into /proc) is left out.
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::string const number = entry.path().filename().string();
            std::error_code linkError;
            auto const target = std::filesystem::read_symlink(entry.path(), linkError);
            if (!linkError && target.string().rfind("/proc/", 0) != 0)
                out << "fd:" << number << "\n";
        }
    }
    if (std::getenv("QUARN_ECHO_UID"))
        out << "uid:" << ::getuid() << "\n";
    if (std::getenv("QUARN_ECHO_STDIN")) {
        std::string line;
        while (std::getline(std::cin, line))
            out << "in:" << line << "\n";
    }
    if (char const* text = std::getenv("QUARN_ECHO_STDERR")) {
        std::cout << out.str() << std::flush;
        out.str(std::string());
        std::cerr << "err:" << text << "\n" << std::flush;
    }

    if (char const* file = std::getenv("QUARN_ECHO_FILE")) {
        std::ofstream stream(file, std::ios::app);
        stream << out.str();
    } else {
        std::cout << out.str() << std::flush;
    }
    char const* code = std::getenv("QUARN_ECHO_EXIT");
    return code ? std::atoi(code) : 0;
}
