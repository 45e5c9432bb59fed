/*
 * Fills a scan from the local file system, either with a whole directory or with one named entry.
 * The status of each entry is turned into attribute bits and a reparse tag, which the base class
 * spools and reads back. The current name is also held in msName, which each successful read must
 * refresh because name() returns it.
 */
#include "replication/resync/dirscanwindows.h"

#include "replication/resync/resynctrace.h"

#include "platform/directorylisting.h"
#include "platform/filenames.h"

#include <sys/stat.h>

namespace {

unsigned attributesOf(Quarn::Platform::DirectoryEntryS const& entry, unsigned& reparseTag)
{
    reparseTag = 0;
    if (S_ISDIR(entry.muiMode))
        return Dirscan::DIRECTORY_ATTRIBUTE;
    if (S_ISLNK(entry.muiMode)) {
        reparseTag = DirscanWindows::SYMLINK_REPARSE_TAG;
        return DirscanWindows::REPARSE_POINT_ATTRIBUTE;
    }
    // Fewer bytes allocated than the file's size means holes: 4096 allocated for a size of 8388608
    // is marked sparse.
    if (S_ISREG(entry.muiMode) && entry.muiAllocated < entry.muiSize)
        return DirscanWindows::SPARSE_ATTRIBUTE;
    return 0;
}

} // namespace

DirscanWindows::DirscanWindows(Quarn::PagedList::CompareFunction const& compare, quint64 id, QString const& directory)
    : Dirscan(id, compare), muiError(0)
{
    QList<Quarn::Platform::DirectoryEntryS> entries;
    if (!Quarn::Platform::listDirectory(directory, entries, muiError)) {
        RESYNC_TRACE(TraceVerbose, << "Failed to list" << directory << muiError);
        return;
    }
    bool spooled = true;
    for (auto const& entry : entries) {
        QString const name = Quarn::Platform::fileNameFromBytes(entry.mqName);
        QString const special = Quarn::Platform::specialFileKind(entry.muiMode);
        if (!special.isEmpty()) {
            mtSkippedNames.append(name);
            mtSkippedKinds.append(special);
            continue;
        }
        unsigned tag = 0;
        unsigned const attributes = attributesOf(entry, tag);
        // A refused entry stops the loop and keeps the scan not valid, so a partial listing is not
        // taken for a whole one.
        if (!spool(attributes, tag, name)) {
            spooled = false;
            break;
        }
    }
    // Without a compare function the entries stay in listing order. The position goes back to the
    // start in both cases, as the spool has just been written.
    if (spooled && (!compare || moSpool.sort()) && moSpool.setPositionStart())
        mbValid = true;
    RESYNC_TRACE(TraceDebug, << "OUT:Constructor ," << mbValid);
}

DirscanWindows::DirscanWindows(quint64 id, QString const& directory, QString const& name)
    : Dirscan(id, Quarn::PagedList::CompareFunction()), muiError(0)
{
    Quarn::Platform::DirectoryEntryS entry;
    if (!Quarn::Platform::lookUpEntry(directory, Quarn::Platform::fileNameToBytes(name), entry, muiError) ||
        !Quarn::Platform::specialFileKind(entry.muiMode).isEmpty()) {
        RESYNC_TRACE(TraceVerbose, << "Failed to find" << directory << name << muiError);
    } else {
        unsigned tag = 0;
        unsigned const attributes = attributesOf(entry, tag);
        if (spool(attributes, tag, name)) {
            rewind();
            // Dirscan::next() refuses to read while mbValid is false, so it is set first and then
            // replaced by the result. The entry is now current; a further next() would move past
            // it.
            mbValid = true;
            mbValid = Dirscan::next();
            msName = Dirscan::name();
        }
    }
    RESYNC_TRACE(TraceDebug, << "OUT:Constructor ," << mbValid);
}

DirscanWindows::DirscanWindows() : Dirscan(0, Quarn::PagedList::CompareFunction()), muiError(0)
{
}

bool DirscanWindows::next()
{
    if (!Dirscan::next())
        return false;
    msName = Dirscan::name();
    return true;
}
