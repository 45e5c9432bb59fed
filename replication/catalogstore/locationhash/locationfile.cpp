/*
 * Opens a named list file in the catalogue store's saves directory, loads it into the inherited
 * Config and writes it back. The constructor settles the path, creates a missing file and ends in
 * reload(); an empty path marks an object without a directory, for which both save methods return
 * false. saveContent() takes the lock and hands over to saveLocked(), which takes none itself.
 */
#include "replication/catalogstore/locationhash/locationfile.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFileInfo>

LocationFile::LocationFile(QString const& fileName)
{
    QString const directory = Quarn::FixedPath::catalogStoreSaves();
    if (directory.isEmpty()) {
        // Without a catalogue store there is no map: every read fails and
        // nothing is ever written.
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "No metadata saves directory for location map" << fileName);
        reload();
        return;
    }
    msPath = directory + QLatin1Char('/') + fileName;
    if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory))
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Failed to create metadata saves directory" << directory);
    if (!QFileInfo::exists(msPath)) {
        // Created under the lock, so that a file another process has just
        // written is never replaced by an empty one.
        Quarn::Platform::FileLock lock(msPath);
        if (!lock.isLocked()) {
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Failed to lock location map" << msPath
                                                           << Quarn::TraceErrorCode(lock.error()));
        } else if (!QFileInfo::exists(msPath)) {
            // The second existence check, made with the lock held, decides: of two processes that
            // both saw no file, the later one finds the other's and skips this write.
            clear();
            saveLocked();
        }
    }
    reload();
}

bool LocationFile::reload()
{
    return load(msPath, QString());
}

bool LocationFile::saveLocked() const
{
    if (msPath.isEmpty())
        return false;
    return dumpToFileUnderLock(msPath);
}

bool LocationFile::saveContent() const
{
    if (msPath.isEmpty())
        return false;
    Quarn::Platform::FileLock lock(msPath);
    if (!lock.isLocked()) {
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Failed to lock location map" << msPath
                                                       << Quarn::TraceErrorCode(lock.error()));
        return false;
    }
    return saveLocked();
}
