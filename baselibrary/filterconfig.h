#ifndef QUARN_FILTERCONFIG_H
#define QUARN_FILTERCONFIG_H

#include <QString>

namespace Quarn {

// The user-side view of the capture driver's text control file, found through
// the driver's service key in the registry ("ControlDir" and "ControlFile").
// It reads the log directory and rules file, and lets a tool change the
// driver's trace level, trace-to-file switch and trace directory and write
// just those three lines back, leaving every other line as it was. Setters
// change only the object; save() makes them reach the file. An object is
// valid when its control file was found and read; an invalid one still
// accepts the setters but refuses to save. Used by one thread at a time.
class FilterConfig {
public:
    FilterConfig();

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    QString const& path() const { return msPath; }
    QString const& logDirectory() const { return msLogDirectory; }
    QString const& rulesFile() const { return msRulesFile; }

    // A suite trace-level name ("TraceAlways" ... "TraceDebug", any letter
    // case) as the driver's level line.
    bool setTraceLevel(QString const& level);
    // A yes/no word ("True", "Yes", "T", "Y", "False", "No", "F", "N", any
    // letter case) as the driver's switch line.
    bool setTraceToFile(QString const& value);
    // Any non-empty directory.
    bool setTraceDirectory(QString const& directory);

    // Writes the three trace lines into the control file: replaces each line
    // of the same keyword and appends those the file lacks.
    bool save();

private:
    bool getPath();
    bool load();

    QString msPath;
    QString msLogDirectory;
    QString msRulesFile;
    QString msTraceLevelLine;
    QString msTraceToFileLine;
    QString msTraceDirectoryLine;
    bool mbValid;
};

} // namespace Quarn

#endif
