#ifndef QUARN_UI_TESTS_RESTOREUTIL_CONSOLE_H
#define QUARN_UI_TESTS_RESTOREUTIL_CONSOLE_H

// What a test program that runs itself again as a node's console (see
// restoreutil_node_test.cpp) shares with that console: the variables that
// make the program that console and tell it what to do, and how a restored
// path is compared with its original.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

namespace RestoreUtilTest {

// Set: the program runs as a node's console, attached to the hub of its
// environment, and starts no suite of its own.
char const* const NODE_CONSOLE_VARIABLE = "RESTOREUTIL_NODE_CONSOLE";
// The folder the console restores into.
char const* const DESTINATION_VARIABLE = "RESTOREUTIL_DESTINATION";
// The folder prefix the search's restore trims ("/docs/" unless given).
char const* const TRIM_VARIABLE = "RESTOREUTIL_TRIM";
// How many reports the named search finds (5 unless given).
char const* const FOUND_VARIABLE = "RESTOREUTIL_FOUND";
// The Browse tab's restore: the folders from the snapshot's root down to
// the one it checks, joined by '/', and the snapshot's id (the only one
// listed unless given).
char const* const BROWSE_VARIABLE = "RESTOREUTIL_BROWSE";
char const* const SNAPSHOT_VARIABLE = "RESTOREUTIL_SNAPSHOT";

inline bool isNodeConsole() { return qEnvironmentVariableIsSet(NODE_CONSOLE_VARIABLE); }

// Owner, group, mode and content (or link target) of a path.
inline QString describe(QString const& path)
{
    struct stat data {};
    QByteArray const name = QFile::encodeName(path);
    if (::lstat(name.constData(), &data) != 0)
        return QStringLiteral("missing");
    QString const text = QStringLiteral("%1:%2 %3 ").arg(data.st_uid).arg(data.st_gid).arg(data.st_mode, 0, 8);
    if (S_ISLNK(data.st_mode)) {
        QByteArray target(4096, '\0');
        ssize_t const length = ::readlink(name.constData(), target.data(), static_cast<size_t>(target.size()));
        return text + QString::fromUtf8(target.left(length < 0 ? 0 : static_cast<qsizetype>(length)));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return text + QStringLiteral("unreadable");
    return text + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
}

} // namespace RestoreUtilTest

#endif
