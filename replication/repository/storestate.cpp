/*
 * Saves and loads a store's state as a sequence of records in a paged list file. A save writes to
 * a temporary file from create() and ends with commit(), which puts it in place of the old state,
 * or with discard(), which drops it. A load starts with open() and must read the records in the
 * order they were written, header first. Until commit() renames the file, the earlier state stays
 * untouched.
 */
#include "replication/repository/storestate.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/pagedlist.h"
#include "baselibrary/rawfile.h"
#include "platform/fileapi.h"

#include <QFile>
#include <QtEndian>

#include <cstdio>

namespace {

bool writePacked(Quarn::PagedList& list, AlignedPackBuffer& buffer)
{
    return list.write(buffer.extent());
}

// Closes the list, writing out what it still holds; false when a write
// failed.
bool closeList(std::shared_ptr<Quarn::PagedList>& list)
{
    bool ok = list && *list && list->setPositionStart() && *list;
    // Released whether or not the writing succeeded, so the caller's pointer is null afterwards
    // and the file can be reopened, renamed or removed.
    list.reset();
    return ok;
}

} // namespace

bool StoreState::readRecord(Quarn::PagedList& list, AlignedUnpackBuffer& buffer)
{
    Quarn::Extent record;
    if (!list.read(record))
        return false;
    buffer.fromRawData(record);
    return true;
}

QString StoreState::temporaryPath(QString const& path)
{
    return path + QStringLiteral(".new");
}

std::shared_ptr<Quarn::PagedList> StoreState::create(QString const& path)
{
    QString const temporary = temporaryPath(path);
    // A temporary file left by a save that did not finish is no state.
    QFile::remove(temporary);
    auto list = std::make_shared<Quarn::PagedList>(Quarn::PagedList::CompareFunction(),
                                                   Quarn::PagedList::EqualFunction(), PAGE_SIZE, 0, temporary, false);
    if (!*list) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create state file" << temporary);
        QFile::remove(temporary);
        return {};
    }
    return list;
}

bool StoreState::commit(std::shared_ptr<Quarn::PagedList>& list, QString const& path)
{
    QString const temporary = temporaryPath(path);
    bool ok = closeList(list);
    if (ok) {
        Quarn::RawFile file;
        // The data must be on disk before the rename. Otherwise a crash could leave the final name
        // on a file whose contents were never written.
        ok = file.open(temporary, Quarn::RawFile::eReadWrite) && file.sync() && file.close();
    }
    // On POSIX systems a rename replaces the target in one step, so a reader finds either the old
    // state or the new one.
    if (ok)
        ok = std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
    unsigned error = 0;
    // The rename itself is sure to outlast a crash only once the directory has been synced.
    if (ok)
        ok = Quarn::Platform::syncDirectoryOf(path, error);
    if (!ok) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to save state file" << path);
        QFile::remove(temporary);
    }
    return ok;
}

void StoreState::discard(std::shared_ptr<Quarn::PagedList>& list, QString const& path)
{
    list.reset();
    QFile::remove(temporaryPath(path));
}

std::shared_ptr<Quarn::PagedList> StoreState::open(QString const& path)
{
    // A missing file is an ordinary case and is not traced, though the caller gets null for it
    // just as for a file that fails to open.
    if (!QFile::exists(path))
        return {};
    auto list = std::make_shared<Quarn::PagedList>(Quarn::PagedList::CompareFunction(),
                                                   Quarn::PagedList::EqualFunction(), PAGE_SIZE, 0, path, false);
    if (!*list || !list->setPositionStart()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open state file" << path);
        return {};
    }
    return list;
}

bool StoreState::remove(std::shared_ptr<Quarn::PagedList>& list, QString const& path)
{
    list.reset();
    unsigned error = 0;
    // A file that is already gone counts as removed. The directory is synced even then, so that an
    // earlier removal is made lasting as well.
    bool const removed = !QFile::exists(path) || QFile::remove(path);
    if (!removed || !Quarn::Platform::syncDirectoryOf(path, error)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to remove state file" << path);
        return false;
    }
    return true;
}

bool StoreState::writeHeader(Quarn::PagedList& list, HeaderS const& header)
{
    AlignedPackBuffer buffer(64);
    bool ok = buffer.append(static_cast<unsigned>(header.muiVersion)) &&
              buffer.append(static_cast<unsigned>(header.muiTimeStamp));
    // Version 1 consists of the version and the time stamp alone. The flags and the option word
    // follow from version 2 on, in the order in which readHeader() takes them.
    if (header.muiVersion >= 2)
        ok = ok && buffer.append(header.mbIndexSnapshots) && buffer.append(header.mbDedupSnapshots) &&
             buffer.append(header.mbDedupVersions) && buffer.append(static_cast<unsigned>(header.muiOptionWord));
    return ok && writePacked(list, buffer);
}

bool StoreState::readHeader(Quarn::PagedList& list, HeaderS& header, char const*& failure)
{
    AlignedUnpackBuffer buffer;
    if (!readRecord(list, buffer)) {
        failure = "Failed to read header record";
        return false;
    }
    unsigned version = 0;
    unsigned time = 0;
    if (!buffer.take(version)) {
        failure = "Failed to load version number";
        return false;
    }
    if (!buffer.take(time)) {
        failure = "Failed to load time stamp";
        return false;
    }
    // Checked before anything that depends on the version is read; a file newer than VERSION is
    // refused, not read in part.
    if (version < 1 || version > VERSION) {
        failure = "Invalid state file version";
        return false;
    }
    // Read into a copy, so that a failure leaves the caller's header unchanged. For a version 1
    // file the flags and options keep the values the caller had set beforehand.
    HeaderS read = header;
    read.muiVersion = version;
    read.muiTimeStamp = time;
    if (version >= 2) {
        unsigned options = 0;
        if (!buffer.take(read.mbIndexSnapshots) || !buffer.take(read.mbDedupSnapshots) ||
            !buffer.take(read.mbDedupVersions) || !buffer.take(options)) {
            failure = "Failed to load version 2 state";
            return false;
        }
        read.muiOptionWord = options;
    }
    header = read;
    return true;
}

bool StoreState::writeCount(Quarn::PagedList& list, std::uint32_t count)
{
    AlignedPackBuffer buffer(8);
    return buffer.append(static_cast<unsigned>(count)) && writePacked(list, buffer);
}

bool StoreState::readCount(Quarn::PagedList& list, std::uint32_t& count)
{
    AlignedUnpackBuffer buffer;
    unsigned value = 0;
    if (!readRecord(list, buffer) || !buffer.take(value))
        return false;
    // Set only after a successful read, so count keeps its value on failure.
    count = value;
    return true;
}

bool StoreState::writeRawCount(Quarn::PagedList& list, std::uint32_t count)
{
    // Written as four bytes, lowest first on any host, and without the pack buffer that
    // writeCount() uses: a count of 258 becomes 02 01 00 00.
    std::uint32_t const little = qToLittleEndian(count);
    return list.write(&little, sizeof little);
}
