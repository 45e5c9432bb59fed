#ifndef QUARN_PLATFORM_ATOMICFILE_H
#define QUARN_PLATFORM_ATOMICFILE_H

#include <QByteArray>
#include <QString>

namespace Quarn::Platform {

// An exclusive advisory lock (flock) that serialises the writers of one file,
// held from construction to destruction. The lock is taken on the lock file
// "<path>.lock" beside the file, never on the file itself: writers replace the
// file by a rename, which puts a new inode under its name, so a lock on the old
// inode would guard nothing. Readers take no lock; the rename gives them either
// the old or the new content whole. The lock also guards the temporary name
// that replaceFile uses. Locks of one process do not nest: a second FileLock of
// the same path in the same process waits forever.
class FileLock {
public:
    explicit FileLock(QString const& path);
    ~FileLock();

    bool isLocked() const { return miDescriptor >= 0; }
    // The system error number when the lock could not be taken.
    unsigned error() const { return muiError; }

private:
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;

    int miDescriptor;
    unsigned muiError;
};

enum ReadFileResultE { eReadFileOk = 0, eReadFileMissing = 1, eReadFileFailed = 2, eReadFileTooLarge = 3 };

// Reads the whole file at path into data. A file larger than maxBytes is not
// read (eReadFileTooLarge). error receives the system error number of a failure.
ReadFileResultE readFile(QString const& path, qint64 maxBytes, QByteArray& data, unsigned& error);

// Replaces the file at path by data, whole or not at all: the data goes to
// "<path>.tmp" beside it, is flushed to disk (fsync), renamed over path, and the
// directory is flushed. The caller holds the FileLock of path. A failure before
// the rename leaves the file at path as it was. The new file keeps the mode and,
// where the system allows, the owner of the file it replaces; a new file gets
// exactly newFileMode. error receives the system error number of a failure.
bool replaceFile(QString const& path, QByteArray const& data, unsigned newFileMode, unsigned& error);
// The same for a file whose readers the writer chooses: the new file gets
// exactly mode and, for a gid that is not negative, that group, whatever the
// file it replaces had.
bool replaceFile(QString const& path, QByteArray const& data, unsigned mode, long long gid, unsigned& error);

// The name of the temporary file that replaceFile writes for path.
QString replaceFileTemporaryPath(QString const& path);

// For tests: called by replaceFile after the temporary file is written and
// flushed, before the rename. When it answers false, replaceFile stops there
// as a crash would (the temporary file stays) and fails with EINTR. Null (the
// default) runs every replacement to its end.
using BeforeRenameHookT = bool (*)(QString const& temporaryPath);
void setBeforeRenameHook(BeforeRenameHookT hook);

} // namespace Quarn::Platform

#endif
