// capturebrowse: browses the analysis of capture logs as a tree of paths.

#include "filtertools/capturebrowse/explorerdialog.h"

#include "baselibrary/qtoptions.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

constexpr int EXIT_BAD_ARGUMENT = 2;

void usage(std::FILE* out) { std::fprintf(out, "Usage: capturebrowse [Qt options]\n"); }

} // namespace

int main(int argc, char** argv)
{
    // Every argument is looked at before the application object is made:
    // made without a display, it would end the process with Qt's own words.
    for (int i = 1; i < argc;) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        int const taken = Quarn::QtOptions::length(argc, argv, i);
        if (taken == 0) {
            std::fprintf(stderr, "Invalid argument %s\n", argv[i]);
            usage(stderr);
            return EXIT_BAD_ARGUMENT;
        }
        i += taken;
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication application(argc, argv);
    ExplorerDialog window;
    window.show();
    return application.exec() != 0 ? 1 : 0;
}
