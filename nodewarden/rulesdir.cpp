/*
 * Clears, removes and copies the directory trees that hold rules sets. Small listing filters
 * decide what each operation sees: deleting works on real subdirectories, files and links, while
 * copying and counting work on plain files alone. remove builds on deleteDir and copyDir on
 * copyFiles. The loops note a failure and go on with the next entry, so false can stand for a
 * partly done job.
 */
#include "nodewarden/rulesdir.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>

namespace {

// The real subdirectories: links to directories are entries to remove, not
// directories to enter.
QFileInfoList subdirectories(QDir const& directory)
{
    // Hidden directories are not listed, as the filter lacks QDir::Hidden; one left inside makes a
    // later rmdir of its parent fail.
    return directory.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
}

// The entries deleted as files: plain files and every symbolic link.
QFileInfoList removableFiles(QDir const& directory)
{
    QFileInfoList result;
    // QDir::System brings in links whose target is gone, which Qt otherwise leaves out; one left
    // behind would make the later rmdir fail.
    for (QFileInfo const& entry : directory.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (entry.isSymLink() || (entry.isFile() && !entry.isHidden()))
            result.append(entry);
    }
    return result;
}

// The plain files, the ones copied and counted.
QFileInfoList plainFiles(QDir const& directory)
{
    return directory.entryInfoList(QDir::Files | QDir::NoSymLinks);
}

} // namespace

QDir RulesDir::rulesDir(unsigned rulesSetId)
{
    return QDir(Quarn::FixedPath::rules(rulesSetId));
}

bool RulesDir::deleteDir(QString const& path)
{
    return deleteDir(QDir(path));
}

bool RulesDir::deleteDir(QDir const& directory)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "deleteDir(" << directory.absolutePath() << ")");
    if (!directory.exists())
        return true;
    bool result = true;
    for (QFileInfo const& sub : subdirectories(directory)) {
        // The nested result is not used: whatever stays inside keeps the subdirectory from being
        // empty, so the rmdir below fails and sets result.
        deleteDir(QDir(sub.absoluteFilePath()));
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "deleteDir - remove" << sub.fileName());
        if (!directory.rmdir(sub.fileName())) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "Failed to delete" << directory.absolutePath() << sub.fileName());
            result = false;
        }
    }
    for (QFileInfo const& file : removableFiles(directory)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "deleteDir - remove" << file.fileName());
        if (!QFile::remove(file.absoluteFilePath())) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "Failed to delete" << directory.absolutePath() << file.fileName());
            result = false;
        }
    }
    return result;
}

bool RulesDir::remove(QString const& parent, QString const& name)
{
    // An empty name would make deleteDir clear the parent itself, and an empty parent would turn
    // name into an entry of the root directory.
    if (parent.isEmpty() || name.isEmpty())
        return false;
    if (!deleteDir(parent + QLatin1Char('/') + name)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "remove failed to clear" << name << "in" << parent);
        return false;
    }
    // A name that does not exist passes deleteDir with true but fails here, so a second removal
    // returns false.
    if (!QDir(parent).rmdir(name)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "remove failed to delete" << name << "from" << parent);
        return false;
    }
    return true;
}

bool RulesDir::remove(QString const& path)
{
    // QFileInfo finds no file name after a trailing slash, whereas "/rules/12" splits into
    // "/rules" and "12".
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return false;
    QFileInfo const info(path);
    QString const parent = info.absolutePath();
    QString const name = info.fileName();
    if (parent.isEmpty() || name.isEmpty())
        return false;
    return remove(parent, name);
}

bool RulesDir::copyFiles(QString const& destination, QString const& source)
{
    QFileInfoList const files = plainFiles(QDir(source));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Copy" << files.size() << "files from" << source << "to"
                                                    << destination);
    bool result = true;
    for (QFileInfo const& file : files) {
        QString const target = destination + QLatin1Char('/') + file.fileName();
        QFileInfo const existing(target);
        // QFile::copy refuses an existing target. exists() is false for a dangling link, hence the
        // second test.
        if (existing.exists() || existing.isSymLink())
            QFile::remove(target);
        if (!QFile::copy(file.absoluteFilePath(), target)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to copy" << file.fileName() << "from" << source
                                                            << "to" << destination);
            result = false;
        }
    }
    return result;
}

bool RulesDir::copyDir(QString const& destination, QString const& source)
{
    QDir const from(source);
    QFileInfoList const subs = from.exists() ? subdirectories(from) : QFileInfoList();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Copy" << subs.size() << "subdirs from" << source << "to"
                                                    << destination);
    bool result = true;
    if (!from.exists()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to copy dir" << source << "to" << destination
                                                        << "Source does not exist");
        result = false;
    }
    QDir const to(destination);
    // mkdir makes one level only, so the destination's parent must exist. A missing source gets
    // here too: the destination is made and the result stays false.
    if (!to.exists() && !QDir().mkdir(destination)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to copy dir" << source << "to" << destination
                                                        << "Failed to create destination");
        result = false;
    }
    for (QFileInfo const& sub : subs) {
        QString const target = destination + QLatin1Char('/') + sub.fileName();
        if (!QFileInfo(target).isDir() && !QDir().mkdir(target)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to copy dir" << sub.fileName() << "from"
                                                            << source << "to" << destination);
            result = false;
            continue;
        }
        if (!copyFiles(target, sub.absoluteFilePath()))
            result = false;
    }
    return result;
}

bool RulesDir::hasFiles(QString const& path)
{
    QDir const directory(path);
    // QDir takes an empty path as the current directory, whose files would otherwise be counted.
    return !path.isEmpty() && directory.exists() && !plainFiles(directory).isEmpty();
}
