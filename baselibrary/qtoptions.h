#ifndef BASELIBRARY_QTOPTIONS_H
#define BASELIBRARY_QTOPTIONS_H

#include <string>

namespace Quarn {

// The options QApplication takes for itself, so that a window program can
// refuse every other argument before it makes its application object (which
// ends the process when no display can be opened). Header only: the capture
// tools include it without linking the base library.
class QtOptions {
public:
    // The number of arguments that the Qt option at argv[i] takes up (the
    // option and its value); 0 when it is none of Qt's, or lacks its value.
    static int length(int argc, char** argv, int i)
    {
        static char const* const VALUE_OPTIONS[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                                    "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-session",
                                                    "-style", "-stylesheet", "-display", "-geometry", "-title",
                                                    "-name"};
        static char const* const FLAG_OPTIONS[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
        std::string const argument = argv[i];
        std::string const name = argument.substr(0, argument.find('='));
        for (char const* option : VALUE_OPTIONS) {
            if (name == option || name == std::string("-") + option)
                return name != argument ? 1 : (i + 1 < argc ? 2 : 0);
        }
        for (char const* option : FLAG_OPTIONS) {
            if (argument == option || argument == std::string("-") + option)
                return 1;
        }
        if (argument.rfind("-qmljsdebugger=", 0) == 0)
            return 1;
        return 0;
    }
};

} // namespace Quarn

#endif
