/*
 * Carries one command-line tool from its arguments to its exit code. run() parses first, then
 * answers a call for help or a missing action, then lets the tool's own check refuse values, and
 * only after these steps asks Context::run for a context with the wrapped body as its main. When
 * no context can be made, the tool's failure line is followed by the text contextFailureCause()
 * derives from ContextFailure.
 */
#include "cli/common/clitool.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace Quarn::Cli {

namespace po = boost::program_options;

// The description is held by reference and must outlive this object; so must the descriptions that
// mpoHelp and mpoNoAction point to.
CliTool::CliTool(ToolS tool, po::options_description const& options) : moTool(std::move(tool)), moOptions(options) {}

std::string CliTool::usage() const
{
    return "usage: " + moTool.msProgram + " [options]";
}

void CliTool::printUsage(std::ostream& stream) const
{
    printHelp(moOptions, stream);
}

void CliTool::printHelp(po::options_description const& options) const
{
    printHelp(options, std::cout);
}

void CliTool::printHelp(po::options_description const& options, std::ostream& stream) const
{
    stream << usage() << "\n" << options << "\n";
    stream.flush();
}

bool CliTool::hubRunning()
{
    return Context::type() == Context::eContextAttached;
}

bool CliTool::parse(int argc, char** argv, po::variables_map& values, int& code) const
{
    try {
        po::parsed_options const parsed = po::parse_command_line(argc, argv, moOptions, moTool.miStyle);
        // No tool takes words of its own: one that is no option's value
        // would be dropped without a word.
        for (po::option const& option : parsed.options) {
            // Boost numbers words without an option name from 0 and leaves -1 on named options. In
            // `-d now`, where -d takes no value, `now` gets key 0 and is refused.
            if (option.position_key >= 0)
                throw std::invalid_argument("unexpected argument '" +
                                            (option.original_tokens.empty() ? std::string()
                                                                            : option.original_tokens.front()) +
                                            "'");
        }
        // store() converts the values and notify() checks required options; both report by
        // throwing, so their errors end in the same handlers as a syntax error.
        po::store(parsed, values);
        po::notify(values);
        return true;
    } catch (std::exception const& error) {
        std::cerr << moTool.msPrefix << error.what() << "\n";
    } catch (...) {
        std::cerr << "Exception of unknown type!\n";
    }
    std::cerr << usage() << "\n";
    std::cerr.flush();
    code = 1;
    return false;
}

int CliTool::run(int argc, char** argv, Body const& body) const
{
    po::variables_map values;
    int code = 0;
    if (!parse(argc, argv, values, code))
        return code;
    bool action = false;
    // count() is also above 0 for an option that only has its default value, so an action listed
    // here must not have a default.
    for (std::string const& name : moTool.mtActions)
        action = action || values.count(name) > 0;
    bool help = argc < 2;
    for (std::string const& name : moTool.mtHelp)
        help = help || values.count(name) > 0;
    // The descriptions fall back in steps: mpoNoAction, then mpoHelp, then the parsed options.
    po::options_description const& helpOptions = moTool.mpoHelp ? *moTool.mpoHelp : moOptions;
    // Help is tested before the action, so `--help -l` prints help and leaves -l undone.
    if (help) {
        printHelp(helpOptions);
        return 0;
    }
    if (!action) {
        printHelp(moTool.mpoNoAction ? *moTool.mpoNoAction : helpOptions);
        return 0;
    }
    if (moTool.mfCheck) {
        std::string const refusal = moTool.mfCheck(values);
        if (!refusal.empty()) {
            printLine(std::cerr, refusal);
            return 1;
        }
    }

    int result = 0;
    // Exceptions of the body are turned into exit code 1 here, so that they do not travel through
    // Context::run.
    Context::MainBody const main = [this, &values, &body](int& out, int, char**) {
        try {
            out = body(values);
        } catch (std::exception const& error) {
            std::cerr << moTool.msPrefix << error.what() << "\n";
            std::cerr.flush();
            out = 1;
        } catch (...) {
            std::cerr << "Exception of unknown type!\n";
            std::cerr.flush();
            out = 1;
        }
    };
    QString const title = QString::fromStdString("cli-" + moTool.msProgram);
    Context::Type const type = moTool.mbStandalone ? Context::eContextStandalone : Context::eContextAttached;
    unsigned const flags = moTool.mbStandalone ? 0u : unsigned(Context::eAttachOnce);
    bool made = Context::run(main, result, argc, argv, type, flags, title);
    // Only a missing hub allows the second attempt. A refusal or an unreadable secret means that a
    // hub may be running, and a standalone body would wrongly count it as stopped.
    if (!made && !moTool.mbStandalone && moTool.mbStandaloneWithoutHub &&
        ContextFailure::cause() == ContextFailure::eCauseNoHub)
        made = Context::run(main, result, argc, argv, Context::eContextStandalone, 0, title);
    if (!made) {
        printLine(std::cerr, moTool.msFailureLine);
        QString const cause = contextFailureCause();
        if (!cause.isEmpty())
            printLine(std::cerr, cause);
        return 1;
    }
    std::cout.flush();
    return result;
}

QString CliTool::contextFailureCause()
{
    // The detail's meaning depends on the cause: a port for eCauseNoHub, a file for eCauseSecret,
    // the whole line for eCauseDirectories.
    QString const detail = ContextFailure::detail();
    switch (ContextFailure::cause()) {
    case ContextFailure::eCauseNone:
        return QString();
    case ContextFailure::eCauseNoHome:
        return QStringLiteral("The suite's home directory is not known: set QUARN_HOME to it");
    case ContextFailure::eCauseDirectories:
        return detail;
    case ContextFailure::eCauseNoHub:
        return QStringLiteral("Nothing is listening on the hub's port %1: is the hub running?").arg(detail);
    case ContextFailure::eCauseSecret:
        return QStringLiteral("The hub's local secret file %1 cannot be read: run the tool as root or as a member "
                              "of the suite's admin group")
            .arg(detail);
    case ContextFailure::eCauseRefused:
        return QStringLiteral("The hub refused to attach this tool");
    case ContextFailure::eCauseMessaging:
        return QStringLiteral("Messaging could not be set up");
    }
    return QString();
}

void printLine(std::ostream& stream, QString const& line)
{
    printLine(stream, line.toStdString());
}

// Without this overload a string literal could convert to QString or to std::string, and the call
// would be ambiguous.
void printLine(std::ostream& stream, char const* line)
{
    stream << line << "\n";
    stream.flush();
}

void printLine(std::ostream& stream, std::string const& line)
{
    stream << line << "\n";
    stream.flush();
}

} // namespace Quarn::Cli
