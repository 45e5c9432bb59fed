// logship: writes one entry into the suite-wide system log through this
// process's log sender, which hands it to the log keeper.

#include "cli/common/clitool.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::CliTool;
using Quarn::Cli::printLine;

namespace {

// Levels 2 to 4 as given; anything else is a notice.
LogLevelE levelOf(po::variables_map const& values)
{
    if (!values.count("level"))
        return eLogLevelNotice;
    int const level = values["level"].as<int>();
    if (level >= int(eLogLevelInformation) && level <= int(eLogLevelFailure))
        return static_cast<LogLevelE>(level);
    return eLogLevelNotice;
}

int ship(po::variables_map const& values)
{
    if (!values.count("message")) {
        printLine(std::cerr, "A message (-m) must be present to send a log message");
        return 1;
    }
    QString const category = values.count("category")
                                 ? QString::fromStdString(values["category"].as<std::string>())
                                 : QStringLiteral("Default");
    Quarn::Log* const sender = Quarn::Context::logging();
    if (!sender) {
        printLine(std::cerr, "No log sender: the message was not sent");
        return 1;
    }
    sender->initialiseMessage(category, levelOf(values), Quarn::Log::Attributes());
    *sender << QString::fromStdString(values["message"].as<std::string>());
    sender->sendMessage();
    Quarn::Msg::flush();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Send log", 80);
    options.add_options()("message,m", po::value<std::string>(), "Log message")(
        "level,l", po::value<int>(), "Log level")("category,c", po::value<std::string>(), "Log category")(
        "help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "logship";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "Error ";
    tool.mtActions = {"message", "level", "category"};
    CliTool const frame(tool, options);
    return frame.run(argc, argv, ship);
}
