#ifndef QUARN_PLATFORM_FILEAPI_H
#define QUARN_PLATFORM_FILEAPI_H

#include <QString>

#include <cstdint>

namespace Quarn::Platform {

// A system file descriptor; invalidFile while nothing is open.
using FileHandle = int;
constexpr FileHandle invalidFile = -1;

// How the system's own cache should treat a file (advice only, except
// eFileHintNoCache, which asks for direct transfers where the file system
// offers them).
enum FileHintE { eFileHintNone = 0, eFileHintRandom = 1, eFileHintSequential = 2, eFileHintNoCache = 3 };

// Origins of seekFile.
enum FileOriginE { eFileOriginStart = 0, eFileOriginCurrent = 1, eFileOriginEnd = 2 };

// Every call below returns its failure's system error number in error and
// leaves error alone on success.

// Applies a hint (advice only) to an open file; eFileHintNoCache does not
// turn direct transfers on here.
void adviseFile(FileHandle file, FileHintE hint);

// Opens path for reading (and writing when write is set), creating it when
// create is set, and applies the hint. Other openers may read and write the
// file at the same time. Returns invalidFile on failure.
FileHandle openFile(QString const& path, bool write, bool create, FileHintE hint, unsigned& error);
bool closeFile(FileHandle file, unsigned& error);

// One transfer of up to n bytes at the file position; -1 on failure, 0 at the
// end of the file (read). Interrupted calls are restarted.
std::int64_t readFile(FileHandle file, void* data, unsigned n, unsigned& error);
std::int64_t writeFile(FileHandle file, void const* data, unsigned n, unsigned& error);

// As readFile and writeFile, at an offset from the start of the file; the
// file position does not move, so threads may share a handle.
std::int64_t readFileAt(FileHandle file, void* data, unsigned n, std::uint64_t offset, unsigned& error);
std::int64_t writeFileAt(FileHandle file, void const* data, unsigned n, std::uint64_t offset, unsigned& error);

// Moves the position and gives the new one.
bool seekFile(FileHandle file, std::int64_t offset, FileOriginE origin, std::uint64_t& position, unsigned& error);

bool fileLength(FileHandle file, std::uint64_t& length, unsigned& error);

// Sets the length (shortening or lengthening; new bytes read as zero).
bool setFileLength(FileHandle file, std::uint64_t length, unsigned& error);

// Reserves disk space for bytes [offset, offset + length) so that later
// writes there cannot run out of space; the length of the file does not
// change.
bool allocateFile(FileHandle file, std::uint64_t offset, std::uint64_t length, unsigned& error);

// Gives the disk space of bytes [offset, offset + length) back; they read as
// zeros until written again, and the length of the file does not change.
// Fails with errorNotSupported() where the file system cannot.
bool releaseFileSpace(FileHandle file, std::uint64_t offset, std::uint64_t length, unsigned& error);

// Writes the file's data (and what is needed to read it back) to the disk.
bool syncFileData(FileHandle file, unsigned& error);

// Writes the directory holding path to the disk, so that files created or
// removed there are known after a crash.
bool syncDirectoryOf(QString const& path, unsigned& error);

bool deleteFile(QString const& path, unsigned& error);

// Creates one directory with mode less the process's file-creation mask; its
// parent must exist, and an existing entry of the name fails with EEXIST.
bool createDirectory(QString const& path, unsigned mode, unsigned& error);

// The bytes an unprivileged writer may still use on the file system that
// holds path, and the file system's size.
bool fileSystemSpace(QString const& path, std::uint64_t& available, std::uint64_t& total, unsigned& error);

// The mount point of the file system that holds path (which need not exist:
// its nearest existing ancestor answers); empty when that cannot be found.
QString volumeOf(QString const& path);

// Error numbers that portable code hands out or tests for.
unsigned errorInvalidArgument();
unsigned errorFileNotFound();
unsigned errorNotSupported();

} // namespace Quarn::Platform

#endif
