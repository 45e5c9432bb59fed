/*
 * Holds the parts of the file access that need no platform: zeroed statistics, ratings from the
 * never-protect list, the new-directory records of a scan and defaults for optional features.
 * Platform layers derive from it and override what they support. It also gives the shared error
 * types their text and the decisions and states their printed names.
 */
#include "replication/resync/fileio.h"

#include "replication/resync/resynctrace.h"

#include "baselibrary/pagedlist.h"
#include "baselibrary/trace.h"

#include <QHashFunctions>

namespace {

constexpr unsigned DIRECTORY_ATTRIBUTE = 0x10;

} // namespace

Quarn::Trace& operator<<(Quarn::Trace& trace, FileStateE state)
{
    static char const* const NAMES[] = {"Check", "eNotFound", "eFound", "eChanged", "eBlocked"};
    // As unsigned, a negative value becomes large and also prints as a number instead of indexing
    // the table.
    unsigned const value = static_cast<unsigned>(state);
    if (value < 5)
        return trace << NAMES[value];
    return trace << value;
}

QString resyncDecisionName(unsigned decision)
{
    static char const* const NAMES[] = {
        "eResyncIgnore",      "eResyncChecksum", "eResyncSendAll", "eResyncSendAllAndChecksum",
        "eResyncUnavailable", "eResyncInFlux",   "eResyncLinked",  "eResyncLink"};
    return decision < 8 ? QString::fromLatin1(NAMES[decision]) : QString();
}

size_t qHash(LinkInfo const& info, size_t seed)
{
    // Must use the same two fields as operator==, or equal identities could fall into different
    // hash buckets.
    return qHashMulti(seed, info.muiVolumeSerial, info.muiFileIndex);
}

// The UTF-8 text is stored beside the message because what() returns a bare pointer, which has to
// stay good as long as the exception lives.
FileIOError::FileIOError(QString const& message) : msMessage(message), moText(message.toUtf8())
{
}

ResyncAbort::ResyncAbort(QString const& message) : msMessage(message), moText(message.toUtf8())
{
}

FileIO::FileIO()
    : muiDirectoriesCreated(0), muiDirectoriesModified(0), muiDirectoriesDeleted(0), muiFilesCreated(0),
      muiFilesModified(0), muiFilesDeleted(0), muiDirectoriesDescribed(0), muiFilesDescribed(0), muiBytesDescribed(0),
      muiLastResync(0), muiRole(0), muiStartSnapshotTime(0), muiStartSnapshotSequence(0), muiEndSnapshotTime(0),
      muiEndSnapshotSequence(0), mpoOwnerNotToBackup(nullptr), mbLiveOnlyAsExclude(false)
{
}

FileIO::~FileIO() = default;

unsigned FileIO::objectType(unsigned attributes)
{
    // Only the directory bit counts, so a symbolic link (0x400) is of type 1, a file.
    return (attributes & DIRECTORY_ATTRIBUTE) != 0 ? 2 : 1;
}

bool FileIO::newDirectory(unsigned kind, Quarn::PagedList& directoryList, Quarn::PagedList& fileList, quint64 parentId,
                          quint64 directoryId, quint64 fileListId, QString const& name)
{
    // An unknown kind is a success with nothing written, not an error.
    if (kind != 1 && kind != 2)
        return true;
    ResyncRecord::Fields fields;
    fields.muiParentId = parentId;
    // With parent 5, directory id 7 and file list id 9, kind 1 writes id 7 to the directory list
    // and then id 9 to the file list, both under parent 5; kind 2 writes only id 9. If the second
    // append fails, the first record stays in its list.
    if (kind == 1) {
        fields.muiId = directoryId;
        fields.muiType = ResyncRecord::eNewDirectory;
        // Built in moRecord, the buffer that record() also hands out, so its earlier content must
        // have been used by now.
        moRecord.build(fields, {}, name);
        if (!directoryList.write(moRecord.extent())) {
            RESYNC_TRACE(TraceAlways, << "Failed to write new directory record" << name);
            return false;
        }
    }
    fields.muiId = fileListId;
    fields.muiType = kind == 1 ? ResyncRecord::eNewDirectory : ResyncRecord::eNewDirectoryFileList;
    moRecord.build(fields, {}, name);
    bool const written = fileList.write(moRecord.extent());
    if (!written)
        RESYNC_TRACE(TraceAlways, << "Failed to write new directory record" << name);
    return written;
}

Quarn::NotToBackup::OpType FileIO::reported(Quarn::NotToBackup::OpType type) const
{
    // The ratings below all pass through here, so the switch affects directories and files alike;
    // other ratings stay as they are.
    return mbLiveOnlyAsExclude && type == Quarn::NotToBackup::eLiveOnly ? Quarn::NotToBackup::eExclude : type;
}

Quarn::NotToBackup::OpType FileIO::directoryOpType(QString const& path)
{
    return reported(moNotToBackup.directoryOpType(path));
}

Quarn::NotToBackup::OpType FileIO::fileOpType(QString const& directory, QString const& name)
{
    return reported(moNotToBackup.fileOpType(directory, name));
}

Quarn::NotToBackup::OpType FileIO::fileOpType(QString const& path)
{
    return reported(moNotToBackup.fileOpType(path));
}

void FileIO::afterSession()
{
}

unsigned FileIO::scanKind()
{
    return 0;
}

bool FileIO::linkIdentity(LinkInfo&, QString const&, Dirscan&)
{
    // The base knows no links and leaves info untouched; false tells the caller not to use it.
    return false;
}

bool FileIO::sendChunks()
{
    return false;
}

bool FileIO::checksumSparse()
{
    return false;
}
