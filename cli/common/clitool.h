#ifndef QUARN_CLI_CLITOOL_H
#define QUARN_CLI_CLITOOL_H

#include <QString>

#include <boost/program_options.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace Quarn::Cli {

// What tells one command-line tool apart in the frame every tool shares.
struct ToolS {
    // The program's file name; the context title is "cli-" and this.
    std::string msProgram;
    // Written to standard error when the context cannot be made.
    std::string msFailureLine;
    // Put before an exception's text ("Error " or "error: ").
    std::string msPrefix;
    // The parser style: 0 is Boost's default (unambiguous prefixes of long
    // names accepted), STYLE_UNIX_EXACT the Unix style without guessing.
    int miStyle = 0;
    // The long names of the options that ask for something; a run with none
    // of them prints the help.
    std::vector<std::string> mtActions;
    // A standalone context, for a tool that must work while the hub is
    // stopped; otherwise the process attaches to the local hub.
    bool mbStandalone = false;
    // The names under which the parsed options hold a request for help.
    std::vector<std::string> mtHelp = {"help"};
    // What help and a run without arguments show; null: the parsed options.
    boost::program_options::options_description const* mpoHelp = nullptr;
    // What a run with arguments but no action shows; null: as help.
    boost::program_options::options_description const* mpoNoAction = nullptr;
    // When nothing listens on the hub's port, the body runs in a context of
    // its own (the hub counts as stopped); any other attach failure still
    // ends the tool.
    bool mbStandaloneWithoutHub = false;
    // Checks the option values before any context is made: empty when they
    // are good, else the line that names the bad one (standard error, exit
    // code 1). Null: every value is taken as it is.
    std::function<std::string(boost::program_options::variables_map const&)> mfCheck;
};

// Boost's Unix style without prefix guessing.
inline constexpr int STYLE_UNIX_EXACT = 0x1F7;

// The frame of a command-line tool: the options are parsed before any
// context is made, so help and option errors never wait for a hub; only then
// is the process attached to the local hub (one attempt), or given a
// standalone context, and the body run.
//
// Exit codes: 0 for help and for a body that returned 0; 1 for an option
// error, a context that could not be made, an exception and a body that
// returned 1. Help goes to standard output, every failure line to standard
// error.
class CliTool {
public:
    using Body = std::function<int(boost::program_options::variables_map const&)>;

    CliTool(ToolS tool, boost::program_options::options_description const& options);

    int run(int argc, char** argv, Body const& body) const;

    // "usage: <program> [options]".
    std::string usage() const;
    // The usage line and the options, as help prints them.
    void printUsage(std::ostream& stream) const;

    // The usage line and the description, as help shows them.
    void printHelp(boost::program_options::options_description const& options) const;
    void printHelp(boost::program_options::options_description const& options, std::ostream& stream) const;

    // Whether the body runs attached to the local hub (else in a context of
    // its own, the hub stopped).
    static bool hubRunning();

    // The line that tells why the last context of this thread could not be
    // made; empty when the base library kept no cause.
    static QString contextFailureCause();

private:
    bool parse(int argc, char** argv, boost::program_options::variables_map& values, int& code) const;

    ToolS moTool;
    boost::program_options::options_description const& moOptions;
};

// A line and its end to the stream, flushed at once so that it shows while
// the tool runs, also through a pipe.
void printLine(std::ostream& stream, QString const& line);
void printLine(std::ostream& stream, std::string const& line);
void printLine(std::ostream& stream, char const* line);

} // namespace Quarn::Cli

#endif
