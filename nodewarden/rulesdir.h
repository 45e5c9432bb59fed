#ifndef NODEWARDEN_RULESDIR_H
#define NODEWARDEN_RULESDIR_H

#include <QDir>
#include <QString>

// Directory routines for rules sets: emptying, removing and copying the
// per-set and per-node directories. They look at plain files and at most two
// directory levels, skip hidden entries, never follow a symbolic link (a link
// is removed as an entry, never entered or copied through), report the
// outcome as a bool and leave whatever partial work they did. Stateless.
class RulesDir {
public:
    // The directory of one rules set of this machine.
    static QDir rulesDir(unsigned rulesSetId);
    // Deletes everything below the directory; the directory itself stays.
    static bool deleteDir(QDir const& directory);
    static bool deleteDir(QString const& path);
    // Empties parent/name and removes it.
    static bool remove(QString const& parent, QString const& name);
    // The same for a path split into its absolute parent and last component.
    static bool remove(QString const& path);
    // Copies every plain file of source into destination, replacing files of
    // the same name.
    static bool copyFiles(QString const& destination, QString const& source);
    // Copies the files of every subdirectory of source into the subdirectory
    // of the same name in destination (one level).
    static bool copyDir(QString const& destination, QString const& source);
    // The directory exists and holds at least one plain file.
    static bool hasFiles(QString const& path);
};

#endif
