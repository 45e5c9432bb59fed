// datamaker: fills a directory tree with test files by a reproducible
// stream of weighted random operations, as its configuration file says
// (the only argument; "datamaker.xml" in the current directory by default).
//
// Exit codes: 0 when the run ended (and for --help), 1 when the
// configuration could not be read, 2 for a bad command line.

#include "test/datamaker/datamaker.h"

#include "baselibrary/commandline.h"

#include <QString>

#include <cstring>
#include <iostream>

namespace {

void printUsage(std::ostream& stream)
{
    stream << "usage: datamaker [configuration file]\n"
              "Fills the test directory that the configuration file names (default: datamaker.xml in the\n"
              "current directory) with generated directories and files.\n";
    stream.flush();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && Quarn::CommandLine::isHelp(argv[1])) {
        printUsage(std::cout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::cerr << "error: " << Quarn::CommandLine::refusal(argv[argc > 2 ? 2 : 1]) << "\n";
        printUsage(std::cerr);
        return Quarn::CommandLine::EXIT_USAGE;
    }
    QString const path = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("datamaker.xml");
    Quarn::DataMaker::DataMaker maker(std::cout, std::cerr);
    if (maker.readConfiguration(path) == Quarn::DataMaker::DataMaker::eFailed)
        return 1;
    return maker.run();
}
