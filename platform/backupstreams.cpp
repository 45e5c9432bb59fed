/*
 * Turns a regular file, directory or symbolic link into a sequence of typed streams, and builds
 * one again from such a sequence. The reader opens an object, lists its streams on the first call
 * of next, and then serves the bytes of the current stream from the file or from memory. The
 * writer takes the mirror path: open, then beginStream and write for each stream, then commit.
 * File contents go straight to a temporary file, while attributes and link targets are gathered in
 * memory and applied by commit. Both classes own their descriptors and can be opened again after
 * close or abort.
 */
#include "platform/backupstreams.h"

#include "platform/filenames.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Quarn::Platform {

// Linux keeps the POSIX access ACL under this attribute name. It never travels in the attribute
// stream: the reader puts it into mqAccessAcl, and commit sets it from the ownership it is given.
char const* const ACCESS_ACL_ATTRIBUTE = "system.posix_acl_access";

namespace {

char const* const DEFAULT_ACL_ATTRIBUTE = "system.posix_acl_default";
// An entry header is a 4-byte distance to the next entry, a byte left at zero, a 1-byte name
// length and a 2-byte value length. The two length fields give the limits of 255 and 65535 below.
constexpr unsigned EA_ENTRY_HEADER = 8;
constexpr unsigned MAXIMUM_EA_NAME = 255;
constexpr unsigned MAXIMUM_EA_VALUE = 65535;

bool isAclAttribute(QByteArray const& name)
{
    return name == ACCESS_ACL_ATTRIBUTE || name == DEFAULT_ACL_ATTRIBUTE;
}

unsigned lastError()
{
    return static_cast<unsigned>(errno);
}

// The names of a file's extended attributes.
bool attributeNames(int handle, QList<QByteArray>& names, unsigned& error)
{
    names.clear();
    for (;;) {
        ssize_t const size = flistxattr(handle, nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes counts as a file that has none, so callers
            // need no special case for it.
            if (errno == ENOTSUP)
                return true;
            error = lastError();
            return false;
        }
        QByteArray list(size, '\0');
        ssize_t const got = flistxattr(handle, list.data(), static_cast<size_t>(list.size()));
        // The list grew between the size query and the read; start over with a fresh size.
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0) {
            error = lastError();
            return false;
        }
        list.truncate(got);
        for (QByteArray const& name : list.split('\0')) {
            if (!name.isEmpty())
                names.append(name);
        }
        return true;
    }
}

// One attribute's value; false with ENODATA when it vanished.
bool attributeValue(int handle, QByteArray const& name, QByteArray& value, unsigned& error)
{
    for (;;) {
        ssize_t const size = fgetxattr(handle, name.constData(), nullptr, 0);
        if (size < 0) {
            error = lastError();
            return false;
        }
        value.resize(size);
        ssize_t const got = fgetxattr(handle, name.constData(), value.data(), static_cast<size_t>(value.size()));
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0) {
            error = lastError();
            return false;
        }
        value.truncate(got);
        return true;
    }
}

// Adds one entry to the chain, aligned to 4 bytes. The distance to the next entry is known only
// when that entry arrives, so each call fills in the field of the entry at previous (-1 for an
// empty chain), and the last entry keeps 0. Example: the name "user.a" with a 3-byte value takes 8
// + 6 + 1 + 3 = 18 bytes; the next entry starts at 20, and 20 goes into the first header. The
// caller has checked that both lengths fit their fields.
void appendEntry(QByteArray& chain, qsizetype& previous, QByteArray const& name, QByteArray const& value)
{
    while (chain.size() % 4 != 0)
        chain.append('\0');
    if (previous >= 0)
        qToLittleEndian<quint32>(static_cast<quint32>(chain.size() - previous), chain.data() + previous);
    previous = chain.size();
    char header[EA_ENTRY_HEADER] = {};
    header[5] = static_cast<char>(name.size());
    qToLittleEndian<quint16>(static_cast<quint16>(value.size()), header + 6);
    chain.append(header, EA_ENTRY_HEADER);
    chain.append(name);
    chain.append('\0');
    chain.append(value);
}

// The name is held without its terminating NUL; the value may hold any bytes.
struct EaEntryS {
    QByteArray mqName;
    QByteArray mqValue;
};

// The entries of a chain; false for one that runs past its bytes.
bool parseEa(QByteArray const& chain, QList<EaEntryS>& entries)
{
    entries.clear();
    // Offsets are 64-bit so that adding a 32-bit distance or the entry lengths from the chain
    // cannot wrap round the bounds checks. An empty chain is valid and yields no entries.
    std::uint64_t offset = 0;
    while (offset < static_cast<std::uint64_t>(chain.size())) {
        if (offset + EA_ENTRY_HEADER > static_cast<std::uint64_t>(chain.size()))
            return false;
        char const* const at = chain.constData() + offset;
        quint32 const next = qFromLittleEndian<quint32>(at);
        unsigned const nameLength = static_cast<unsigned char>(at[5]);
        unsigned const valueLength = qFromLittleEndian<quint16>(at + 6);
        std::uint64_t const end = offset + EA_ENTRY_HEADER + nameLength + 1 + valueLength;
        if (end > static_cast<std::uint64_t>(chain.size()) || nameLength == 0 ||
            at[EA_ENTRY_HEADER + nameLength] != '\0')
            return false;
        EaEntryS entry;
        entry.mqName = QByteArray(at + EA_ENTRY_HEADER, nameLength);
        entry.mqValue = QByteArray(at + EA_ENTRY_HEADER + nameLength + 1, valueLength);
        if (entry.mqName.contains('\0'))
            return false;
        entries.append(entry);
        if (next == 0)
            break;
        // The next entry must start at or after the end of this one. This rules out overlapping
        // entries and also guarantees that the loop moves forward.
        if (next < end - offset)
            return false;
        offset += next;
    }
    return true;
}

// Keeps whole seconds only; the nanoseconds of the timestamps are dropped.
FileStatusS statusFrom(struct statx const& data)
{
    FileStatusS status;
    status.muiMode = data.stx_mode;
    status.muiUid = data.stx_uid;
    status.muiGid = data.stx_gid;
    status.muiLinks = data.stx_nlink;
    status.muiSize = data.stx_size;
    // statx counts blocks in units of 512 bytes, whatever the block size of the file system.
    status.muiAllocated = data.stx_blocks * 512u;
    status.muiDevice = makedev(data.stx_dev_major, data.stx_dev_minor);
    status.muiInode = data.stx_ino;
    status.miAccessed = data.stx_atime.tv_sec;
    status.miModified = data.stx_mtime.tv_sec;
    // Not every file system records a birth time; 0 stands for an unknown one.
    status.miBirth = (data.stx_mask & STATX_BTIME) != 0 ? data.stx_btime.tv_sec : 0;
    return status;
}

} // namespace

// Puts the symbolic link header in front of a bare link target: the tag, the target's length at
// byte 4, and two zero bytes at 6. Bytes that already begin with the tag and are at least a header
// long come back unchanged, so applying it twice does no harm. A target "a.txt" becomes the header
// with length 5, then those 5 bytes.
QByteArray reparseBackupForm(QByteArray const& bytes)
{
    if (bytes.size() >= qsizetype(REPARSE_HEADER_SIZE) && qFromLittleEndian<quint32>(bytes.constData()) == SYMLINK_REPARSE_TAG)
        return bytes;
    QByteArray form(qsizetype(REPARSE_HEADER_SIZE), '\0');
    qToLittleEndian<quint32>(SYMLINK_REPARSE_TAG, form.data());
    qToLittleEndian<quint16>(static_cast<quint16>(bytes.size()), form.data() + 4);
    return form + bytes;
}

// Describes name inside directory without following a symbolic link. An empty name asks about the
// object behind the descriptor itself. status is left alone on failure, and error is left alone on
// success.
bool fileStatus(int directory, QByteArray const& name, FileStatusS& status, unsigned& error)
{
    struct statx data {};
    if (statx(directory, name.constData(), AT_SYMLINK_NOFOLLOW | (name.isEmpty() ? AT_EMPTY_PATH : 0),
              STATX_BASIC_STATS | STATX_BTIME, &data) != 0) {
        error = lastError();
        return false;
    }
    status = statusFrom(data);
    return true;
}

// A current stream of -1 means that the position is before the first stream; next must be called
// before read or skip.
BackupStreamReader::BackupStreamReader() : miHandle(-1), mbLink(false), mbCollected(false), miCurrent(-1), muiPosition(0)
{
}

BackupStreamReader::~BackupStreamReader()
{
    close();
}

bool BackupStreamReader::isDirectory() const
{
    return S_ISDIR(moStatus.muiMode);
}

bool BackupStreamReader::open(QString const& path, unsigned& error)
{
    return open(AT_FDCWD, Quarn::Platform::fileNameToBytes(path), error);
}

// Opens one object relative to a directory descriptor, dropping whatever was open before. Only
// regular files, directories and symbolic links are accepted; other kinds give EINVAL. The status
// is taken here once, and the sizes of the streams later follow from it.
bool BackupStreamReader::open(int directory, QByteArray const& name, unsigned& error)
{
    close();
    error = 0;
    // Looked at first without following, so that a FIFO is never opened.
    int handle = ::openat(directory, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        error = lastError();
        return false;
    }
    struct statx data {};
    if (statx(handle, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &data) != 0) {
        error = lastError();
        ::close(handle);
        return false;
    }
    if (S_ISREG(data.stx_mode) || S_ISDIR(data.stx_mode)) {
        // Reopened for reading through the handle: the same file, not what
        // the name may lead to by now.
        QByteArray const self = "/proc/self/fd/" + QByteArray::number(handle);
        int const readable = ::open(self.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        int const saved = errno;
        ::close(handle);
        if (readable < 0) {
            error = static_cast<unsigned>(saved);
            return false;
        }
        handle = readable;
    } else if (S_ISLNK(data.stx_mode)) {
        mbLink = true;
        QByteArray target(4096, '\0');
        for (;;) {
            ssize_t const got = readlinkat(handle, "", target.data(), static_cast<size_t>(target.size()));
            if (got < 0) {
                error = lastError();
                ::close(handle);
                return false;
            }
            // readlinkat cuts a long target short without an error. A completely filled buffer may
            // therefore be a truncated target, so only a result shorter than the buffer is
            // accepted, and otherwise the buffer doubles.
            if (got < target.size()) {
                target.truncate(got);
                break;
            }
            target.resize(target.size() * 2);
        }
        // The length field of the header has 16 bits.
        if (target.size() > 65535) {
            error = ENAMETOOLONG;
            ::close(handle);
            return false;
        }
        mqReparse.resize(REPARSE_HEADER_SIZE);
        qToLittleEndian<quint32>(SYMLINK_REPARSE_TAG, mqReparse.data());
        qToLittleEndian<quint16>(static_cast<quint16>(target.size()), mqReparse.data() + 4);
        qToLittleEndian<quint16>(0, mqReparse.data() + 6);
        mqReparse.append(target);
    } else {
        error = EINVAL;
        ::close(handle);
        return false;
    }
    miHandle = handle;
    moStatus = statusFrom(data);
    // ENODATA means no ACL beyond the mode bits and ENOTSUP a file system without ACLs; both leave
    // mqAccessAcl empty. Another error fails the open, so an ACL that could not be read is not
    // mistaken for an absent one.
    if (!mbLink) {
        QByteArray acl;
        unsigned aclError = 0;
        if (attributeValue(miHandle, ACCESS_ACL_ATTRIBUTE, acl, aclError))
            mqAccessAcl = acl;
        else if (aclError != ENODATA && aclError != ENOTSUP) {
            error = aclError;
            close();
            return false;
        }
    }
    return true;
}

// Lists the content as streams without reading it, using SEEK_DATA and SEEK_HOLE to find the
// ranges that hold data. A file without holes becomes one data stream. Otherwise an empty data
// stream marked sparse comes first, then one block per range. Example: a file of 1048576 bytes
// with data only in its first 65536 gives the marker, a block of 65536 bytes at offset 0, and an
// empty block at offset 1048576. An empty file has no data stream.
bool BackupStreamReader::collectData(unsigned& error)
{
    if (!S_ISREG(moStatus.muiMode) || moStatus.muiSize == 0)
        return true;
    std::uint64_t const size = moStatus.muiSize;
    QList<BackupStreamS> ranges;
    off_t position = 0;
    while (static_cast<std::uint64_t>(position) < size) {
        off_t const data = lseek(miHandle, position, SEEK_DATA);
        if (data < 0) {
            // No data follows position: the rest of the file is a hole.
            if (errno == ENXIO)
                break;
            error = lastError();
            return false;
        }
        off_t hole = lseek(miHandle, data, SEEK_HOLE);
        if (hole < 0) {
            error = lastError();
            return false;
        }
        // The file may have grown since its status was taken; the ranges stay within the recorded
        // size.
        hole = std::min<off_t>(hole, static_cast<off_t>(size));
        ranges.append(BackupStreamS{eStreamSparseBlock, 0, static_cast<std::uint64_t>(hole - data),
                                    static_cast<std::uint64_t>(data)});
        position = hole;
    }
    bool const whole = ranges.size() == 1 && ranges.first().muiOffset == 0 && ranges.first().muiSize == size;
    if (whole) {
        mtStreams.append(BackupStreamS{eStreamData, 0, size, 0});
        return true;
    }
    mtStreams.append(BackupStreamS{eStreamData, STREAM_SPARSE_ATTRIBUTE, 0, 0});
    mtStreams.append(ranges);
    // A trailing hole would leave no trace in the ranges. The empty block at the file's end
    // carries the full size to the writer, whose beginStream takes it into muiEnd.
    if (ranges.isEmpty() || ranges.last().muiOffset + ranges.last().muiSize < size)
        mtStreams.append(BackupStreamS{eStreamSparseBlock, 0, 0, size});
    return true;
}

// Packs the extended attributes into mqEa and announces them as one stream, or as none when there
// are none. Sorting the names makes the bytes independent of the order in which the file system
// lists them. An attribute that disappears between listing and reading is skipped.
bool BackupStreamReader::collectEa(unsigned& error)
{
    QList<QByteArray> names;
    if (!attributeNames(miHandle, names, error))
        return false;
    std::sort(names.begin(), names.end());
    qsizetype previous = -1;
    for (QByteArray const& name : names) {
        if (isAclAttribute(name))
            continue;
        QByteArray value;
        unsigned valueError = 0;
        if (!attributeValue(miHandle, name, value, valueError)) {
            if (valueError == ENODATA)
                continue;
            error = valueError;
            return false;
        }
        // A longer name or value would not fit the length fields of an entry, so the object fails
        // rather than being stored with a cut attribute.
        if (static_cast<unsigned>(name.size()) > MAXIMUM_EA_NAME ||
            static_cast<unsigned>(value.size()) > MAXIMUM_EA_VALUE) {
            error = E2BIG;
            return false;
        }
        appendEntry(mqEa, previous, name, value);
    }
    if (!mqEa.isEmpty())
        mtStreams.append(BackupStreamS{eStreamEa, 0, static_cast<std::uint64_t>(mqEa.size()), 0});
    return true;
}

// Fixes the order of the streams: content, attributes, security, link. A symbolic link has neither
// of the first two.
bool BackupStreamReader::collect(unsigned& error)
{
    mbCollected = true;
    if (!mbLink && (!collectData(error) || !collectEa(error)))
        return false;
    if (!mqSecurity.isEmpty())
        mtStreams.append(BackupStreamS{eStreamSecurity, 0, static_cast<std::uint64_t>(mqSecurity.size()), 0});
    if (mbLink)
        mtStreams.append(BackupStreamS{eStreamReparse, 0, static_cast<std::uint64_t>(mqReparse.size()), 0});
    return true;
}

// Moves to the next stream, even when the current one was not read to its end. False with error 0
// means that there are no more streams; false with another value is a failure. Callers must check
// error to tell the two apart.
bool BackupStreamReader::next(BackupStreamS& stream, unsigned& error)
{
    error = 0;
    if (miHandle < 0) {
        error = EBADF;
        return false;
    }
    if (!mbCollected && !collect(error))
        return false;
    if (miCurrent + 1 >= mtStreams.size())
        return false;
    stream = mtStreams.at(++miCurrent);
    muiPosition = 0;
    return true;
}

// Returns the number of bytes read, 0 at the end of the current stream, or -1 with error set. A
// read from the file may give fewer bytes than asked for, so callers loop until 0.
std::int64_t BackupStreamReader::read(void* data, unsigned n, unsigned& error)
{
    error = 0;
    if (miCurrent < 0 || miCurrent >= mtStreams.size()) {
        error = EINVAL;
        return -1;
    }
    BackupStreamS const& stream = mtStreams.at(miCurrent);
    std::uint64_t const left = stream.muiSize - muiPosition;
    unsigned const wanted = static_cast<unsigned>(std::min<std::uint64_t>(n, left));
    if (wanted == 0)
        return 0;
    QByteArray const* memory = nullptr;
    switch (stream.muiId) {
    case eStreamEa:
        memory = &mqEa;
        break;
    case eStreamSecurity:
        memory = &mqSecurity;
        break;
    case eStreamReparse:
        memory = &mqReparse;
        break;
    default:
        break;
    }
    if (memory != nullptr) {
        std::memcpy(data, memory->constData() + muiPosition, wanted);
        muiPosition += wanted;
        return wanted;
    }
    for (;;) {
        // The position is computed from the stream, so the seeks made by collectData do not
        // matter. In a block of 100 bytes at offset 65536 of which 40 are consumed, at most 60
        // bytes are read from 65576.
        ssize_t const got = pread(miHandle, data, wanted, static_cast<off_t>(stream.muiOffset + muiPosition));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = lastError();
            return -1;
        }
        if (got == 0) {
            // The file shrank under the reader: its streams no longer hold.
            error = EIO;
            return -1;
        }
        muiPosition += static_cast<std::uint64_t>(got);
        return got;
    }
}

// Passes over n bytes without reading them. n is compared with what is left, not added to the
// position first, so a huge n cannot overflow the check; going past the end fails and moves
// nothing.
bool BackupStreamReader::skip(std::uint64_t n, unsigned& error)
{
    error = 0;
    if (miCurrent < 0 || miCurrent >= mtStreams.size() || n > mtStreams.at(miCurrent).muiSize - muiPosition) {
        error = EINVAL;
        return false;
    }
    muiPosition += n;
    return true;
}

// Everything is reset because open and the collecting methods rely on it: open only ever sets
// mbLink to true, and mqEa and mtStreams are appended to.
void BackupStreamReader::close()
{
    if (miHandle >= 0)
        ::close(miHandle);
    miHandle = -1;
    mbLink = false;
    mbCollected = false;
    moStatus = FileStatusS();
    mtStreams.clear();
    miCurrent = -1;
    muiPosition = 0;
    mqEa.clear();
    mqSecurity.clear();
    mqReparse.clear();
    mqAccessAcl.clear();
}

BackupStreamWriter::BackupStreamWriter()
    : miParent(-1), miHandle(-1), mbDirectory(false), muiPosition(0), muiEnd(0), mbEaWritten(false),
      mbZerosAsHoles(false), mbKeptContent(false), muiDeferredOffset(0), muiDeferredLength(0)
{
}

BackupStreamWriter::~BackupStreamWriter()
{
    abort();
}

// Prepares to write name inside parent. A file is built under a temporary name, so the old one
// stays in place until commit renames over it. A directory must already exist and is changed in
// place. With keepContent the temporary file starts as a copy of the present file, which must then
// exist.
bool BackupStreamWriter::open(int parent, QByteArray const& name, bool directory, bool keepContent,
                              unsigned& error)
{
    abort();
    error = 0;
    // The name must be a single path component, so that the object lands directly in parent.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\0')) {
        error = EINVAL;
        return false;
    }
    // The writer holds its own duplicate, so the caller may close parent while writing goes on.
    miParent = fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (miParent < 0) {
        error = lastError();
        return false;
    }
    mqName = name;
    mbDirectory = directory;
    if (directory) {
        miHandle = openat(miParent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // O_EXCL refuses a name already in use, and only that case is worth another random name.
        // Mode 0600 keeps other users out until commit sets the final mode.
        for (int attempt = 0; attempt < 16 && miHandle < 0; ++attempt) {
            mqTemporary =
                ".quarn-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".partial";
            miHandle = openat(miParent, mqTemporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
            if (miHandle < 0 && errno != EEXIST)
                break;
        }
        // No file was created here; with the name cleared, abort will not unlink a file that
        // belongs to someone else.
        if (miHandle < 0)
            mqTemporary.clear();
    }
    if (miHandle < 0) {
        error = lastError();
        abort();
        return false;
    }
    if (keepContent && !directory && !copyContent(error)) {
        abort();
        return false;
    }
    // From here on zeros cannot simply be left out, since old bytes may lie beneath them;
    // writeData and flushDeferred depend on this flag.
    mbKeptContent = keepContent && !directory;
    return true;
}

// Copies the present file into the new temporary file, data ranges only, so that holes stay holes.
bool BackupStreamWriter::copyContent(unsigned& error)
{
    int const source = openat(miParent, mqName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        error = lastError();
        return false;
    }
    struct stat data {};
    bool copied = fstat(source, &data) == 0 && S_ISREG(data.st_mode);
    if (!copied)
        errno = EINVAL;
    off_t position = 0;
    while (copied && position < data.st_size) {
        off_t const start = lseek(source, position, SEEK_DATA);
        if (start < 0) {
            // ENXIO means that only a hole is left, which is a normal end of the copy.
            copied = errno == ENXIO;
            break;
        }
        off_t const end = std::min<off_t>(lseek(source, start, SEEK_HOLE), data.st_size);
        off_t in = start;
        off_t out = start;
        while (copied && in < end) {
            ssize_t const moved = copy_file_range(source, &in, miHandle, &out, static_cast<size_t>(end - in), 0);
            copied = moved > 0 || (moved < 0 && errno == EINTR);
        }
        position = end;
    }
    if (!copied)
        error = lastError();
    ::close(source);
    if (copied) {
        // Starting muiEnd at the old size keeps commit from cutting the kept content. The
        // ftruncate below brings back a trailing hole, which the copy loop does not write.
        muiEnd = static_cast<std::uint64_t>(data.st_size);
        if (ftruncate(miHandle, data.st_size) != 0) {
            error = lastError();
            return false;
        }
    }
    return copied;
}

// Starts a stream and fixes how many bytes write will accept for it. A directory takes only
// attributes and security; a stream of an unknown kind gives EINVAL. Beginning an in-memory stream
// again replaces what was gathered for it.
bool BackupStreamWriter::beginStream(BackupStreamS const& stream, unsigned& error)
{
    error = 0;
    if (miHandle < 0) {
        error = EBADF;
        return false;
    }
    bool const fileStream = stream.muiId == eStreamData || stream.muiId == eStreamSparseBlock;
    if ((mbDirectory && (fileStream || stream.muiId == eStreamReparse)) ||
        (!fileStream && stream.muiId != eStreamEa && stream.muiId != eStreamSecurity &&
         stream.muiId != eStreamReparse)) {
        error = EINVAL;
        return false;
    }
    if (!flushDeferred(error))
        return false;
    moStream = stream;
    muiPosition = 0;
    switch (stream.muiId) {
    case eStreamEa:
        mqEa.clear();
        // Set even for a stream without bytes: commit then removes the attributes that the chain
        // does not name.
        mbEaWritten = true;
        break;
    case eStreamSecurity:
        mqSecurity.clear();
        break;
    case eStreamReparse:
        mqReparse.clear();
        break;
    default:
        // The final size is the furthest end of any content stream. An empty block at offset
        // 1048576 writes nothing but makes the file at least 1048576 bytes long.
        muiEnd = std::max(muiEnd, stream.muiOffset + stream.muiSize);
        break;
    }
    return true;
}

// A stream may arrive in any number of pieces. A piece that would pass the announced size is
// refused whole, and the position moves only after the bytes were taken.
bool BackupStreamWriter::write(void const* data, unsigned n, unsigned& error)
{
    error = 0;
    if (miHandle < 0 || moStream.muiId == 0 || n > moStream.muiSize - muiPosition) {
        error = miHandle < 0 ? EBADF : EINVAL;
        return false;
    }
    char const* bytes = static_cast<char const*>(data);
    switch (moStream.muiId) {
    case eStreamEa:
        mqEa.append(bytes, n);
        break;
    case eStreamSecurity:
        mqSecurity.append(bytes, n);
        break;
    case eStreamReparse:
        mqReparse.append(bytes, n);
        break;
    default:
        if (!writeData(bytes, n, moStream.muiOffset + muiPosition, error))
            return false;
        break;
    }
    muiPosition += n;
    return true;
}

// Writes content at an absolute offset, leaving aligned blocks of zeros as holes when
// mbZerosAsHoles is set. That flag has to be set after open, which resets it. A block may be split
// over several writes, so zeros at its start are remembered in the deferred fields until it is
// known whether the whole block is zero.
bool BackupStreamWriter::writeData(char const* bytes, unsigned n, std::uint64_t offset, unsigned& error)
{
    static char const ZEROS[HOLE_BLOCK] = {};
    auto const put = [&](char const* from, std::size_t length, std::uint64_t at) {
        std::size_t done = 0;
        while (done < length) {
            ssize_t const wrote = pwrite(miHandle, from + done, length - done, static_cast<off_t>(at + done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                error = lastError();
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    };
    if (!mbZerosAsHoles)
        return put(bytes, n, offset);
    // The zeros a block began with in an earlier write count with this one's
    // when it goes on where they ended; elsewhere they are written now.
    std::uint64_t blockStart = offset - offset % HOLE_BLOCK;
    std::size_t carried = 0;
    if (muiDeferredLength != 0) {
        if (muiDeferredOffset + muiDeferredLength == offset && muiDeferredOffset >= blockStart)
            carried = static_cast<std::size_t>(offset - muiDeferredOffset);
        else if (!flushDeferred(error))
            return false;
        muiDeferredLength = 0;
    }
    // Runs of data are written whole; a whole block of zeros is skipped, or
    // punched out of a content kept from before; zeros that end the write
    // short of a block's end wait for what follows them.
    std::size_t pending = 0;
    // pending is the start of the bytes not yet written and at the place being examined; the run
    // between them grows until a block of zeros or the end of the write.
    std::size_t at = 0;
    while (at < n) {
        std::uint64_t const position = offset + at;
        blockStart = position - position % HOLE_BLOCK;
        std::size_t const inBlock = static_cast<std::size_t>(position - blockStart);
        std::size_t const length = std::min<std::size_t>(HOLE_BLOCK - inBlock, n - at);
        bool const zeros = std::memcmp(bytes + at, ZEROS, length) == 0;
        // A block can be skipped only when all of it is known to be zero: either this write covers
        // its start, or the carried zeros do. With blocks of 4096 bytes, 1000 zeros at offset 0
        // are deferred; 3096 zeros at offset 1000 then have inBlock and carried both 1000,
        // complete the block and leave a hole. Were there data among them, the 1000 zeros would be
        // written first.
        bool const fromStart = inBlock == 0 || (at == 0 && carried == inBlock);
        if (zeros && fromStart && inBlock + length == HOLE_BLOCK) {
            if (at > pending && !put(bytes + pending, at - pending, offset + pending))
                return false;
            // A new file already reads as zeros here. Kept content has to be cleared, by punching
            // a hole or, where that fails, by writing zeros.
            if (mbKeptContent &&
                fallocate(miHandle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(blockStart),
                          HOLE_BLOCK) != 0 &&
                !put(ZEROS, HOLE_BLOCK, blockStart))
                return false;
            pending = at + length;
        } else if (zeros && fromStart && at + length == n) {
            if (at > pending && !put(bytes + pending, at - pending, offset + pending))
                return false;
            // The length counts from the start of the block, so it includes zeros carried from
            // earlier writes and stays below HOLE_BLOCK.
            muiDeferredOffset = blockStart;
            muiDeferredLength = static_cast<unsigned>(inBlock + length);
            return true;
        } else if (at == 0 && carried != 0) {
            // The carried zeros are data of this block after all.
            if (!put(ZEROS, carried, offset - carried))
                return false;
        }
        at += length;
    }
    return at <= pending || put(bytes + pending, at - pending, offset + pending);
}

// Settles the zeros that still wait when nothing will continue them. They are written only over
// kept content; in a new file they stay a hole, and the ftruncate in commit covers them if they
// end the file.
bool BackupStreamWriter::flushDeferred(unsigned& error)
{
    static char const ZEROS[HOLE_BLOCK] = {};
    unsigned const length = muiDeferredLength;
    muiDeferredLength = 0;
    // A new file reads zeros where nothing was written.
    if (length == 0 || !mbKeptContent)
        return true;
    std::size_t done = 0;
    while (done < length) {
        ssize_t const wrote =
            pwrite(miHandle, ZEROS + done, length - done, static_cast<off_t>(muiDeferredOffset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            error = lastError();
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool BackupStreamWriter::applyEa(int handle, unsigned& error)
{
    QList<EaEntryS> entries;
    if (!parseEa(mqEa, entries)) {
        error = EINVAL;
        return false;
    }
    QList<QByteArray> present;
    if (!attributeNames(handle, present, error))
        return false;
    for (QByteArray const& name : present) {
        bool const kept = std::any_of(entries.cbegin(), entries.cend(),
                                      [&](EaEntryS const& entry) { return entry.mqName == name; });
        if (!kept && !isAclAttribute(name) && fremovexattr(handle, name.constData()) != 0 && errno != ENODATA) {
            error = lastError();
            return false;
        }
    }
    for (EaEntryS const& entry : entries) {
        if (isAclAttribute(entry.mqName))
            continue;
        if (fsetxattr(handle, entry.mqName.constData(), entry.mqValue.constData(),
                      static_cast<size_t>(entry.mqValue.size()), 0) != 0) {
            error = lastError();
            return false;
        }
    }
    return true;
}

// Finishes the object and, for files and links, puts it under its name with a rename as the last
// step. After a failure before that, the name still leads to the old object, and abort or the
// destructor removes the temporary one. A null ownership leaves owner, mode and ACL untouched.
// Success ends in the state after abort.
bool BackupStreamWriter::commit(OwnershipS const* ownership, bool setTimes, std::int64_t accessed,
                                std::int64_t modified, unsigned& error)
{
    error = 0;
    if (miHandle < 0) {
        error = EBADF;
        return false;
    }
    if (!flushDeferred(error))
        return false;
    auto time = [](std::int64_t seconds) {
        // A negative time leaves that timestamp as it is.
        return seconds < 0 ? timespec{0, UTIME_OMIT} : timespec{static_cast<time_t>(seconds), 0};
    };
    timespec const times[2] = {time(accessed), time(modified)};
    // The header must carry the link tag and the exact length of a target that is not empty and
    // holds no NUL, since symlinkat would stop at the first one. For the target "dir/x" the length
    // field is 5.
    if (!mqReparse.isEmpty()) {
        // A symbolic link takes the place of the temporary file.
        if (mqReparse.size() < static_cast<qsizetype>(REPARSE_HEADER_SIZE) ||
            qFromLittleEndian<quint32>(mqReparse.constData()) != SYMLINK_REPARSE_TAG ||
            qFromLittleEndian<quint16>(mqReparse.constData() + 4) != mqReparse.size() - REPARSE_HEADER_SIZE ||
            mqReparse.size() == static_cast<qsizetype>(REPARSE_HEADER_SIZE) ||
            mqReparse.indexOf('\0', REPARSE_HEADER_SIZE) >= 0) {
            error = EINVAL;
            return false;
        }
        ::close(miHandle);
        miHandle = -1;
        // The link is made under the temporary name, so the rename below serves links and files
        // alike.
        unlinkat(miParent, mqTemporary.constData(), 0);
        QByteArray const target = mqReparse.mid(REPARSE_HEADER_SIZE);
        if (symlinkat(target.constData(), miParent, mqTemporary.constData()) != 0) {
            error = lastError();
            mqTemporary.clear();
            return false;
        }
        if ((ownership != nullptr &&
             fchownat(miParent, mqTemporary.constData(), ownership->muiUid, ownership->muiGid, AT_SYMLINK_NOFOLLOW) !=
                 0) ||
            (setTimes && utimensat(miParent, mqTemporary.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)) {
            error = lastError();
            return false;
        }
    } else {
        // Sets the exact size, extending the file over a trailing hole or skipped zeros that were
        // never written.
        if (!mbDirectory && ftruncate(miHandle, static_cast<off_t>(muiEnd)) != 0) {
            error = lastError();
            return false;
        }
        if (ownership != nullptr) {
            // The order matters: a change of owner can clear the set-user-ID and set-group-ID bits
            // and file capabilities, so mode and attributes follow it. The ACL comes after fchmod,
            // which would otherwise alter the ACL's mask.
            if (fchown(miHandle, ownership->muiUid, ownership->muiGid) != 0 ||
                fchmod(miHandle, ownership->muiMode & 07777) != 0) {
                error = lastError();
                return false;
            }
            int const set = ownership->mqAccessAcl.isEmpty()
                                ? fremovexattr(miHandle, ACCESS_ACL_ATTRIBUTE)
                                : fsetxattr(miHandle, ACCESS_ACL_ATTRIBUTE, ownership->mqAccessAcl.constData(),
                                            static_cast<size_t>(ownership->mqAccessAcl.size()), 0);
            // Removing an ACL that does not exist, or on a file system without ACLs, already gives
            // the wanted result.
            if (set != 0 && !(ownership->mqAccessAcl.isEmpty() && (errno == ENODATA || errno == ENOTSUP))) {
                error = lastError();
                return false;
            }
        }
        // A directory is an existing object with attributes of its own, so it is matched even
        // without an attribute stream; the empty chain then removes all but the ACLs.
        if ((mbEaWritten || mbDirectory) && !applyEa(miHandle, error))
            return false;
        // Times come after the steps above because writing and truncating set the modification
        // time anew.
        if (setTimes && futimens(miHandle, times) != 0) {
            error = lastError();
            return false;
        }
        ::close(miHandle);
        miHandle = -1;
    }
    // A directory has no temporary name and was changed in place, so there is nothing to rename.
    if (!mqTemporary.isEmpty()) {
        if (renameat(miParent, mqTemporary.constData(), miParent, mqName.constData()) != 0) {
            error = lastError();
            return false;
        }
        mqTemporary.clear();
    }
    abort();
    return true;
}

// Gives up an unfinished object and returns the writer to its initial state; it may be called at
// any time, also when nothing is open. The temporary file is unlinked relative to miParent, so
// that has to happen before miParent is closed.
void BackupStreamWriter::abort()
{
    if (miHandle >= 0)
        ::close(miHandle);
    miHandle = -1;
    if (miParent >= 0) {
        if (!mqTemporary.isEmpty())
            unlinkat(miParent, mqTemporary.constData(), 0);
        ::close(miParent);
    }
    miParent = -1;
    mqTemporary.clear();
    mqName.clear();
    mbDirectory = false;
    moStream = BackupStreamS();
    muiPosition = 0;
    muiEnd = 0;
    mbEaWritten = false;
    mbZerosAsHoles = false;
    mbKeptContent = false;
    muiDeferredOffset = 0;
    muiDeferredLength = 0;
    mqEa.clear();
    mqSecurity.clear();
    mqReparse.clear();
}

} // namespace Quarn::Platform
