/*
 * Reads the command line, runs one compile inside a context and turns the result into the exit
 * status. The main function offers the body to an attached context first and to a standalone one
 * second, both writing to the same status. Help and bad options end the body before a Compiler
 * exists.
 */
#include "rulesbuilder/rulesbuilderprogram.h"

#include "rulesbuilder/compiler.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <boost/program_options.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>

namespace po = boost::program_options;

namespace {

char const* const USAGE = "usage: rulesbuilder [--phase <n>]";

// Parsing and the help text both call this, so an option added here reaches both.
po::options_description options()
{
    po::options_description all("rulesbuilder options", 80);
    po::options_description compile("Compile", 80);
    compile.add_options()("phase,p", po::value<unsigned>()->default_value(1), "Keldram phase rules version");
    all.add_options()("help,h", "Show this help");
    all.add(compile);
    return all;
}

// What the compiler reads and writes, with this home's folders.
std::string description()
{
    using Quarn::FixedPath;
    // The four-argument arg() fills %1 to %4 in one pass, so a folder name that itself holds "%2"
    // is not expanded again.
    QString const text =
        QStringLiteral(
            "Compiles the work saved in the saves folder %1 (the data flow dataflow.dfl, the policy assignments "
            "policy-assignments.pla and the policies .plc, classifications .cls, operations .opr, resource groups "
            ".res, data stores .des and .sto, schedules and foreign nodes .for they name), with this node's profile "
            "%2/profile.cfg and the other nodes' profiles in %3, into the rules folder %4: one folder of rules files "
            "per node, the messages of the compile in compileinfo.txt and the filter tags in filtertags.frt. The "
            "phase (--phase) is the version of the rules files written. Each message names the policy, node, store "
            "or operation at fault, and the line beneath a message says what to change (docs/workfiles.md gives every "
            "file and field); a work file that does not read is named with its line and column. The rules "
            "folder takes effect once the node manager distributes and activates it: adminsystem -d compiles, "
            "distributes and activates in one step.")
            .arg(FixedPath::uiSaves(), FixedPath::config(), FixedPath::masterProfiles(), FixedPath::masterRulesNew());
    return text.toStdString();
}

std::string usage()
{
    std::ostringstream text;
    text << USAGE << "\n\n" << description() << "\n\n" << options();
    return text.str();
}

} // namespace

void rulesBuilderBody(int& status, int argc, char** argv)
{
    unsigned phase = 1;
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options()), values);
        po::notify(values);
        if (values.count("help") != 0) {
            std::cout << usage() << std::flush;
            status = 0;
            return;
        }
        // The default value makes the option present even when it was not typed.
        if (values.count("phase") != 0)
            phase = values["phase"].as<unsigned>();
    } catch (std::exception const& e) {
        // Boost throws on unknown options and unreadable values; the status set here stops the
        // body after the handlers.
        std::cerr << "error: " << e.what() << '\n' << usage() << std::flush;
        status = 1;
    } catch (...) {
        std::cerr << "Exception of unknown type!\n" << usage() << std::flush;
        status = 1;
    }
    // The caller must pass status in as 0, or the body returns here without compiling.
    if (status != 0)
        return;
    Compiler compiler(phase);
    status = compiler.compile() ? 0 : 1;
}

int rulesBuilderMain(int argc, char** argv)
{
    int status = 0;
    QString const title = QStringLiteral("rulesbuilder");
    // A true answer ends the program with the body's status, even 1, so a failed compile is not
    // run again standalone.
    if (Quarn::Context::run(&rulesBuilderBody, status, argc, argv, Quarn::Context::eContextAttached,
                            Quarn::Context::eAttachOnce, title))
        return status;
    if (Quarn::Context::run(&rulesBuilderBody, status, argc, argv, Quarn::Context::eContextStandalone, 0, title))
        return status;
    std::fputs("rulesbuilder: cannot run (is QUARN_HOME an existing directory?)\n", stderr);
    return 1;
}
