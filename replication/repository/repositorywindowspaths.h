#ifndef REPLICATION_REPOSITORY_REPOSITORYWINDOWSPATHS_H
#define REPLICATION_REPOSITORY_REPOSITORYWINDOWSPATHS_H

#include "filtertools/logrecord.h"

#include <QChar>
#include <QString>
#include <QStringList>

// What the sinks read of a record's path: the source path of the object,
// its stream, the name as the user typed it, and the store path that the
// source path stands for below the stream's source folder.
//
// The path block's byte offsets come from the source; every one is checked
// against the text it indexes, and a block that breaks them yields nothing.
// A source path belongs to the source folder only by whole names, and a
// store path never holds an empty, "." or ".." name.
class SourcePaths {
public:
    enum MatchE { eInside = 0, eOutside = 1, eBadName = 2 };

    // The names of `full` below `prefix`, compared with the sensitivity
    // given; an empty list when `full` is the folder itself.
    static MatchE split(QStringList& path, QString const& full, QString const& prefix, QChar separator,
                        Qt::CaseSensitivity sensitivity);
    // A name that may stand in a store path.
    static bool validName(QString const& name, QChar separator);

    // The path without its stream suffix; false when the block is unsound.
    static bool fullPath(QString& full, LogPath const& block);
    // The last name as the user typed it, without its stream suffix (empty
    // when the block has none).
    static bool typedName(QString& name, LogPath const& block);
    // The parent's path followed by the typed last name.
    static bool parentAndTypedName(QString& path, LogPath const& block);
    // The stream of the path: "Data" for the unnamed data stream (no
    // suffix, "name::$DATA" or "name:"), else the text after the name.
    static QString streamName(LogPath const& block);
};

#endif
