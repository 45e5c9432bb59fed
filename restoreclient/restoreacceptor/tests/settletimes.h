#ifndef RESTORECLIENT_RESTOREACCEPTOR_TESTS_SETTLETIMES_H
#define RESTORECLIENT_RESTOREACCEPTOR_TESTS_SETTLETIMES_H

// Whole-second times on a tree the restore tests compare, so that what a
// restore brings back can be compared with the tree to the second.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

namespace settletimes {

inline long& seconds()
{
    static long value = 0;
    return value;
}

inline QString& failed()
{
    static QString path;
    return path;
}

inline int settle(char const* path, struct stat const*, int, FTW*)
{
    timespec const times[2] = {{seconds(), 0}, {seconds(), 0}};
    if (utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    failed() = QFile::decodeName(path);
    return 1;
}

} // namespace settletimes

// Sets both times of everything below root and of root itself, each
// directory after what it holds, so that no directory's time is changed
// after it was set; links are not followed, and names are taken as the
// bytes they are. False, with the path in failed when given, at the first
// that could not be set. One caller at a time.
inline bool settleTimes(QString const& root, long seconds, QString* failed = nullptr)
{
    settletimes::seconds() = seconds;
    settletimes::failed().clear();
    bool const settled =
        nftw(QFile::encodeName(root).constData(), &settletimes::settle, 64, FTW_DEPTH | FTW_PHYS) == 0;
    if (!settled && failed != nullptr)
        *failed = settletimes::failed().isEmpty() ? root : settletimes::failed();
    return settled;
}

#endif
