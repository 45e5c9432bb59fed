#ifndef RULESBUILDER_PATH_H
#define RULESBUILDER_PATH_H

#include <QString>

// The form of a path that a user typed into the console.
enum PathKind {
    ePathNone = -1,    // none of the forms below; never valid
    ePathVariable = 0, // "$[NAME]" followed by the rest of the path
    ePathWindows = 1,  // drive letter or "*" (any drive), "\" separators
    ePathLinux = 3     // starts with "/"
};

// A user-typed folder path as a checked value: its kind, its text brought
// into one form (Windows separators turned into "\", "*:\" into "*\") and
// whether the rules files may carry it. Reports nothing: the readers that
// make paths say what is wrong with them.
//
// Invariant: a path of kind ePathNone is never valid; a valid path holds at
// most 8 asterisks and at most one in each component.
class Path {
public:
    static constexpr int MAXIMUM_WILDCARDS = 8;

    Path();
    explicit Path(QString const& text);

    bool isValid() const { return mbValid; }
    QString const& path() const { return msPath; }
    PathKind kind() const { return meKind; }

    // The path ending in its kind's separator; variable and invalid paths
    // are given back unchanged.
    QString withTrailingSeparator() const;

    bool tooManyWildcards() const;
    bool wildcardUsageOk() const;
    bool windowsFormOk() const;
    bool linuxFormOk() const;

private:
    bool mbValid;
    QString msPath;
    PathKind meKind;
};

#endif
