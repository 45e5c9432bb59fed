#ifndef QUARN_COMMANDLINE_H
#define QUARN_COMMANDLINE_H

#include <cstdio>
#include <cstring>
#include <string>

namespace Quarn {

// How the suite's programs answer a command line, so that every program
// says the same things in the same words: "--help" (or "-h") writes the
// usage to standard output and exits 0; a word the program does not take is
// named on standard error, "error: unrecognised option '--x'" for a word
// that begins with a dash and "error: unexpected argument 'x'" for any other,
// followed by the usage, and the program exits with EXIT_USAGE.
//
// `usage` is the whole usage text: its first line begins with "usage: " and
// the program's name, and it ends with a line end. Header only, so that the
// capture-log tools, which link nothing of the suite, answer alike.
class CommandLine {
public:
    // The exit code of a command line a program cannot take.
    static constexpr int EXIT_USAGE = 2;

    // Whether `word` asks for the help.
    static bool isHelp(char const* word) { return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0; }

    // The line that names a word a program does not take, without its end.
    static std::string refusal(char const* word)
    {
        std::string const text(word);
        if (!text.empty() && text.front() == '-')
            return "unrecognised option '" + text + "'";
        return "unexpected argument '" + text + "'";
    }

    // The line that names an option given without its value.
    static std::string missingValue(char const* option)
    {
        return std::string("the required argument for option '") + option + "' is missing";
    }

    // Writes the usage to standard output.
    static void printUsage(char const* usage)
    {
        std::fputs(usage, stdout);
        std::fflush(stdout);
    }

    // Writes "error: " and `what` (a sentence without its end), then the
    // usage, to standard error; returns EXIT_USAGE.
    static int refuseWith(std::string const& what, char const* usage)
    {
        std::string const line = "error: " + what + "\n";
        std::fputs(line.c_str(), stderr);
        std::fputs(usage, stderr);
        std::fflush(stderr);
        return EXIT_USAGE;
    }

    // Refuses the word `word` as refuseWith does.
    static int refuse(char const* word, char const* usage) { return refuseWith(refusal(word), usage); }

    // For a program that takes no argument but the help: false when the
    // program is to run (no argument); true when the command line has been
    // answered, with the exit code in `code`.
    static bool answerHelpOnly(int argc, char** argv, char const* usage, int& code)
    {
        if (argc < 2)
            return false;
        if (argc == 2 && isHelp(argv[1])) {
            printUsage(usage);
            code = 0;
        } else {
            code = refuse(isHelp(argv[1]) ? argv[2] : argv[1], usage);
        }
        return true;
    }
};

} // namespace Quarn

#endif
