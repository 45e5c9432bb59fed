// channelping: measures how fast bulk data moves over a data channel to a
// machine of the suite. Arguments by position: the target machine, the
// megabytes to send, the transport ("Best", "IPC", "Memory" or "File") and,
// optionally, the buffer size, the number of buffers (which also switches
// flow control on) and "c" for compression.
//
// Exit codes: 0 when every step succeeded (and for --help), 1 for too few
// arguments, a context that could not be made and every failed step, 2 for
// a bad argument.

#include "test/datachannels/channelping/channelping.h"

#include "cli/common/clitool.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QString>

#include <cstring>
#include <iostream>

using Quarn::ChannelPing;
using Quarn::Context;

namespace {

char const* const TRANSPORTS[] = {"Best", "IPC", "Memory", "File"};

void printUsage(std::ostream& stream)
{
    stream << "usage: channelping <machinename> <number of megabytes> <Best|IPC|Memory|File> "
              "[<buffer size> [<number of buffers> [<c>]]]\n"
              "Giving the number of buffers sets flow control on; <c> sets compression on\n";
    stream.flush();
}

void printInvalidArguments(std::ostream& stream)
{
    stream << "Invalid arguments, try ping <machinename> <number of megabytes> <Best|IPC|Memory|File>\n"
              "Can also specify: <buffer size> <number of buffers> <c>\n"
              "when <c> sets compression on\n";
    stream.flush();
}

// An unsigned decimal; a text that is no number counts as 0.
unsigned number(char const* text)
{
    return QString::fromLocal8Bit(text).toUInt();
}

bool knownTransport(char const* word)
{
    for (char const* transport : TRANSPORTS) {
        if (std::strcmp(word, transport) == 0)
            return true;
    }
    return false;
}

void body(int& result, int argc, char** argv)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Context initialized");
    QString const machine = QString::fromLocal8Bit(argv[1]);
    unsigned const megabytes = number(argv[2]);
    QString const transport = QString::fromLatin1(argv[3]);
    unsigned const bufferSize = argc > 4 ? number(argv[4]) : 32768;
    unsigned const bufferCount = argc > 5 ? number(argv[5]) : 4;
    bool const flowControl = argc > 5;
    bool const compression = argc > 6 && argv[6][0] == 'c';
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "Start ping" << machine << megabytes << transport << bufferSize << bufferCount << flowControl
           << compression);
    std::cout << "Send " << megabytes << " MB to " << machine.toStdString() << "\n"
              << "Transport " << transport.toStdString() << "\n"
              << "Buffer size = " << bufferSize << "\n"
              << "Number of buffers = " << bufferCount << "\n"
              << "Flow control = " << (flowControl ? "On" : "Off") << "\n"
              << "Compression = " << (compression ? "On" : "Off") << std::endl;
    ChannelPing ping(Quarn::MachineName(machine), megabytes, transport, bufferSize, bufferCount, flowControl,
                     compression);
    result = ping.run(std::cout, std::cerr);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ping completed");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && Quarn::CommandLine::isHelp(argv[1])) {
        printUsage(std::cout);
        return 0;
    }
    // Its arguments are positional: one that starts with a dash is an option
    // it does not know.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::cerr << "error: " << Quarn::CommandLine::refusal(argv[i]) << "\n";
            printUsage(std::cerr);
            return Quarn::CommandLine::EXIT_USAGE;
        }
    }
    if (argc < 4) {
        printInvalidArguments(std::cerr);
        return 1;
    }
    if (argc > 7) {
        std::cerr << "error: " << Quarn::CommandLine::refusal(argv[7]) << "\n";
        printUsage(std::cerr);
        return Quarn::CommandLine::EXIT_USAGE;
    }
    if (!knownTransport(argv[3])) {
        std::cerr << "Unknown transport: " << argv[3] << "\n";
        printUsage(std::cerr);
        return 2;
    }
    int result = 0;
    if (!Context::run(&body, result, argc, argv, Context::eContextAttached, Context::eAttachOnce,
                      QStringLiteral("test-channelping"))) {
        Quarn::Cli::printLine(std::cerr, "Unable to create context");
        QString const cause = Quarn::Cli::CliTool::contextFailureCause();
        if (!cause.isEmpty())
            Quarn::Cli::printLine(std::cerr, cause);
        return 1;
    }
    return result;
}
