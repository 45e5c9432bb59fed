#ifndef QUARN_CLI_DIAGBUNDLE_TRACESETTINGS_H
#define QUARN_CLI_DIAGBUNDLE_TRACESETTINGS_H

#include "baselibrary/config.h"

#include <QString>

#include <istream>

namespace Quarn::Diag {

// Changing a node's trace settings in the three places that hold them: the
// node profile ("DefaultTraceLevel", "BoolTraceToFile"), the capture driver's
// control file, and the registry value "Trace" from which the base library
// takes the trace folder. Nothing is saved unless every given setting was
// accepted. With the suite running, the user is asked whether to restart it.
class TraceSettings {
public:
    // Empty strings are settings not given.
    TraceSettings(QString const& level, QString const& toFile, QString const& directory);

    // answers is where the restart question is answered (standard input).
    bool apply(std::istream& answers);

    static bool setProfileTraceLevel(Config& profile, QString const& text);
    static bool setProfileTraceToFile(Config& profile, QString const& text);
    static bool setRegistryTraceDirectory(QString const& directory);

private:
    QString msLevel;
    QString msToFile;
    QString msDirectory;
};

} // namespace Quarn::Diag

#endif
