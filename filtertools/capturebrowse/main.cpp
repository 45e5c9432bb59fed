// capturebrowse: browses the analysis of capture logs as a tree of paths.

#include "filtertools/capturebrowse/explorerdialog.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

constexpr int EXIT_BAD_ARGUMENT = 2;

void usage(std::FILE* out) { std::fprintf(out, "Usage: capturebrowse [Qt options]\n"); }

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication application(argc, argv);
    // Qt takes its own options; anything left over is not ours either.
    QStringList const rest = application.arguments().mid(1);
    if (!rest.isEmpty()) {
        std::fprintf(stderr, "Invalid argument %s\n", rest.first().toLocal8Bit().constData());
        usage(stderr);
        return EXIT_BAD_ARGUMENT;
    }
    ExplorerDialog window;
    window.show();
    return application.exec() != 0 ? 1 : 0;
}
