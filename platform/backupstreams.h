#ifndef QUARN_PLATFORM_BACKUPSTREAMS_H
#define QUARN_PLATFORM_BACKUPSTREAMS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace Quarn::Platform {

// A file of this machine as a sequence of backup streams, in this order:
// Data (1) for a regular file with content; a file with holes carries the
// sparse attribute on an empty Data header and one sparse block (9) per
// data range, plus an empty block at its size when it ends in a hole; Ea
// (2), the extended attributes other than the ACL ones as a chain of
// entries (u32 next-entry offset, u8 flags, u8 name length, u16 value
// length, the name and its NUL, the value; entries 4-byte aligned) in name
// order; Security (3), the descriptor the caller gives; Reparse (8) for a
// symbolic link: u32 tag 0xA000000C, u16 data length, u16 zero, the link
// target's bytes. A directory has Ea and Security, a symbolic link Reparse
// and Security.
enum BackupStreamIdE : unsigned {
    eStreamData = 1,
    eStreamEa = 2,
    eStreamSecurity = 3,
    eStreamReparse = 8,
    eStreamSparseBlock = 9
};

constexpr unsigned STREAM_SPARSE_ATTRIBUTE = 0x8;
constexpr std::uint32_t SYMLINK_REPARSE_TAG = 0xA000000C;
constexpr unsigned REPARSE_HEADER_SIZE = 8;
// The extended attribute that holds a file's access ACL.
extern char const* const ACCESS_ACL_ATTRIBUTE;

struct BackupStreamS {
    unsigned muiId = 0;
    unsigned muiAttributes = 0;
    std::uint64_t muiSize = 0;   // bytes of the stream (a sparse block's without its offset)
    std::uint64_t muiOffset = 0; // where a sparse block's bytes belong
    bool operator==(BackupStreamS const& other) const = default;
};

// What a file's own status tells (a link's, never its target's).
struct FileStatusS {
    unsigned muiMode = 0;
    unsigned muiUid = 0;
    unsigned muiGid = 0;
    unsigned muiLinks = 0;
    std::uint64_t muiSize = 0;
    std::uint64_t muiAllocated = 0;
    std::uint64_t muiDevice = 0;
    std::uint64_t muiInode = 0;
    std::int64_t miAccessed = 0;
    std::int64_t miModified = 0;
    std::int64_t miBirth = 0; // 0 when the file system keeps none
};

// The status of name in the open directory directory (AT_FDCWD: a path;
// an empty name: directory itself), never following a link.
bool fileStatus(int directory, QByteArray const& name, FileStatusS& status, unsigned& error);

// A symbolic link's reparse data in its backup form: bytes already in that
// form as they are, else bytes taken as the bare target, behind the header.
QByteArray reparseBackupForm(QByteArray const& bytes);

// Reads one file, directory or symbolic link as backup streams; a link is
// read as a link and never followed, and other kinds of files are refused.
// The streams are fixed when the first header is asked for; the file's
// bytes are read as the streams go. One user at a time.
class BackupStreamReader {
public:
    BackupStreamReader();
    ~BackupStreamReader();

    bool open(QString const& path, unsigned& error);
    // The entry name of the open directory directory.
    bool open(int directory, QByteArray const& name, unsigned& error);
    // The Security stream's bytes; none unless set before the first header.
    void setSecurity(QByteArray const& descriptor) { mqSecurity = descriptor; }
    FileStatusS const& status() const { return moStatus; }
    // The access ACL attribute's value; empty when the file has none.
    QByteArray const& accessAcl() const { return mqAccessAcl; }
    bool isLink() const { return mbLink; }
    bool isDirectory() const;

    // The next stream's header; false at the end (error 0) or on a failure.
    bool next(BackupStreamS& stream, unsigned& error);
    // Up to n bytes of the current stream; 0 at its end, -1 on a failure.
    std::int64_t read(void* data, unsigned n, unsigned& error);
    // Moves forward in the current stream; false past its end.
    bool skip(std::uint64_t n, unsigned& error);
    void close();

private:
    bool collect(unsigned& error);
    bool collectData(unsigned& error);
    bool collectEa(unsigned& error);

    int miHandle;
    bool mbLink;
    bool mbCollected;
    FileStatusS moStatus;
    QList<BackupStreamS> mtStreams;
    qsizetype miCurrent;
    std::uint64_t muiPosition;
    QByteArray mqEa;
    QByteArray mqSecurity;
    QByteArray mqReparse;
    QByteArray mqAccessAcl;
};

// What the writer applies when it finishes: owner, group, mode and access
// ACL (an empty ACL value removes the file's), then the times.
struct OwnershipS {
    unsigned muiUid = 0;
    unsigned muiGid = 0;
    unsigned muiMode = 0;
    QByteArray mqAccessAcl;
};

// Writes one name of a directory from backup streams. A file (or link) is
// written under a temporary name in the same directory and renamed over
// its name only by commit(), so a write that does not finish leaves the
// name as it was; the temporary is removed by abort() and the destructor.
// A directory is written in place: its extended attributes and ACL are
// replaced whole. At commit the metadata goes on in this order: owner and
// group, mode, ACL, extended attributes, times, so that a later change of
// owner cannot clear set-user-id bits or capabilities; a link gets owner,
// group and times without being followed. One user at a time.
class BackupStreamWriter {
public:
    BackupStreamWriter();
    ~BackupStreamWriter();

    // parent is the open directory that holds name (duplicated, not taken).
    // With keepContent the temporary starts as a copy of the present file's
    // content (holes kept), for a write of some byte ranges only.
    bool open(int parent, QByteArray const& name, bool directory, bool keepContent, unsigned& error);
    bool beginStream(BackupStreamS const& stream, unsigned& error);
    bool write(void const* data, unsigned n, unsigned& error);
    // With zerosAsHoles (set after open, until the next), each whole block of zeros
    // (HOLE_BLOCK bytes at a multiple of them in the file) of the file's
    // data is left a hole rather than written: for a sender that sends
    // holes as zeros.
    static constexpr unsigned HOLE_BLOCK = 4096;
    void setZerosAsHoles(bool zerosAsHoles) { mbZerosAsHoles = zerosAsHoles; }
    // The file's length at commit, where it is not the end of the last
    // block written (a kept content that is to shrink).
    void setLength(std::uint64_t length) { muiEnd = length; }
    // The bytes of the Security stream written, for the caller to read
    // before commit.
    QByteArray const& security() const { return mqSecurity; }
    // A negative time is left as it is.
    bool commit(OwnershipS const* ownership, bool setTimes, std::int64_t accessed, std::int64_t modified,
                unsigned& error);
    void abort();
    QByteArray const& temporaryName() const { return mqTemporary; }

private:
    bool applyEa(int handle, unsigned& error);
    bool copyContent(unsigned& error);
    // Writes n bytes at offset of the file, a whole block of zeros as a
    // hole when zerosAsHoles is set.
    bool writeData(char const* bytes, unsigned n, std::uint64_t offset, unsigned& error);
    // Writes the zeros a block began with that no later write has taken
    // up, where the file's content was kept from before.
    bool flushDeferred(unsigned& error);

    int miParent;
    int miHandle;
    bool mbDirectory;
    QByteArray mqName;
    QByteArray mqTemporary;
    BackupStreamS moStream;
    std::uint64_t muiPosition;
    std::uint64_t muiEnd;
    bool mbEaWritten;
    bool mbZerosAsHoles;
    bool mbKeptContent;
    // Zeros from a block's start not yet written, waiting for the write
    // that completes the block.
    std::uint64_t muiDeferredOffset;
    unsigned muiDeferredLength;
    QByteArray mqEa;
    QByteArray mqSecurity;
    QByteArray mqReparse;
};

} // namespace Quarn::Platform

#endif
