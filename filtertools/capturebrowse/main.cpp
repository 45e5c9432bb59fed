// capturebrowse: browses the analysis of capture logs as a tree of paths.

#include "filtertools/capturebrowse/explorerdialog.h"

#include "baselibrary/commandline.h"
#include "baselibrary/qtoptions.h"

#include <QApplication>

namespace {

char const USAGE[] = "usage: capturebrowse [Qt options]\n";

} // namespace

int main(int argc, char** argv)
{
    // Every argument is looked at before the application object is made:
    // made without a display, it would end the process with Qt's own words.
    for (int i = 1; i < argc;) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        int const taken = Quarn::QtOptions::length(argc, argv, i);
        if (taken == 0)
            return Quarn::CommandLine::refuse(argv[i], USAGE);
        i += taken;
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication application(argc, argv);
    ExplorerDialog window;
    window.show();
    return application.exec() != 0 ? 1 : 0;
}
