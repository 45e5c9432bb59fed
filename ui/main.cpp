// The management console: parses its options before anything else, then
// runs as a context attached to the local hub.

#include "ui/consolebox.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QApplication>
#include <QLocale>

#include <boost/program_options.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

// Context::run() takes a plain function, so runConsole() has no way of its own to reach the
// console. main() leaves the address here before the context starts; the pointer is not owned and
// is null until then.
KeldramGUI* gpoConsole = nullptr;

void runConsole(int& result, int argc, char** argv)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    result = gpoConsole->run();
}

} // namespace

// Options are settled before any Qt object exists, so --help and a usage error need no display. A
// parse error gives eExitUsage, help gives eExitClosed, and from there the exit code is what run()
// of the console returned.
int main(int argc, char** argv)
{
    po::options_description options("Options", 80);
    options.add_options()("help,h", "Print this help")("name,n", po::value<std::string>(),
                                                        "Search with the given name")(
        "autostart,a", "Start a search automatically on startup")("demo,d", "Start the main UI in demo mode");
    std::ostringstream usage;
    usage << "usage: keldram [options]\n" << options;
    // Qt's own "-platform <name>" (the VNC plugin of a server without a
    // desktop, for one) is left to the application; the rest is ours.
    std::vector<char*> own{argv[0]};
    // With "-platform vnc -n foo" the parser sees only "-n foo". A "-platform" as the last word
    // has no value to skip, so it goes to the parser, which rejects it as unknown.
    for (int i = 1; i < argc; ++i) {
        std::string const word = argv[i];
        if ((word == "-platform" || word == "--platform") && i + 1 < argc)
            ++i;
        else
            own.push_back(argv[i]);
    }
    po::variables_map values;
    try {
        po::store(po::parse_command_line(static_cast<int>(own.size()), own.data(), options), values);
        po::notify(values);
    } catch (po::error const& error) {
        std::cerr << "error: " << error.what() << "\n" << usage.str();
        return KeldramGUI::eExitUsage;
    }
    if (values.count("help")) {
        std::cout << usage.str();
        return KeldramGUI::eExitClosed;
    }

    Quarn::FixedPath::initialize();
    // Set before the application object is made, so Qt does not first build its default style.
    QApplication::setStyle(QStringLiteral("windows"));
    // Qt gets the full argv, including the -platform pair kept from the parser.
    QApplication application(argc, argv);
    QString const language = consoleLanguage(GuiSettings::locale(), QLocale::system().name());
    installTranslator(QStringLiteral("qt_"), language);
    installTranslator(QStringLiteral("keldram_"), language);

    KeldramGUI console;
    gpoConsole = &console;
    console.setOptions(values.count("name") ? QString::fromLocal8Bit(values["name"].as<std::string>().c_str()) : QString(),
                       values.count("autostart") != 0, values.count("demo") != 0);
    // Starts as a failure; runConsole() replaces it once the console has run.
    int result = KeldramGUI::eExitFailed;
    if (!Quarn::Context::run(runConsole, result, argc, argv, Quarn::Context::eContextAttached, 0,
                             QStringLiteral("keldram"))) {
        criticalBox(nullptr, QCoreApplication::translate("KeldramGUI", "Keldram"),
                    QCoreApplication::translate("KeldramGUI",
                                                "Failed to run Keldram Interface. Make sure your Keldram service is running"));
        result = KeldramGUI::eExitFailed;
    }
    GuiSettings::reloadConfig();
    return result;
}
