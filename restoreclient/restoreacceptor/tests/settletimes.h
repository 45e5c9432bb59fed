#ifndef RESTORECLIENT_RESTOREACCEPTOR_TESTS_SETTLETIMES_H
#define RESTORECLIENT_RESTOREACCEPTOR_TESTS_SETTLETIMES_H

// Whole-second times on a tree the restore tests compare, so that what a
// restore brings back can be compared with the tree to the second.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

// Sets both times of everything below root and of root itself, deepest
// first, so that no directory's time is changed after it was set; links
// are not followed. False, with the path in failed when given, at the first
// that could not be set.
inline bool settleTimes(QString const& root, long seconds, QString* failed = nullptr)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    std::sort(paths.begin(), paths.end(),
              [](QString const& a, QString const& b) { return a.count(u'/') > b.count(u'/'); });
    paths << root;
    timespec const times[2] = {{seconds, 0}, {seconds, 0}};
    for (QString const& path : paths) {
        if (utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            if (failed != nullptr)
                *failed = path;
            return false;
        }
    }
    return true;
}

#endif
