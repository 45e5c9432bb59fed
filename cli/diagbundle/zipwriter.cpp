#include "cli/diagbundle/zipwriter.h"

#include "platform/directorylisting.h"
#include "platform/fileapi.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"

#include <QFile>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace Quarn::Diag {

namespace {

// Entries at or past this size are written with ZIP64 sizes; the margin
// leaves room for a file that grew between the size check and the copy.
unsigned long long const ZIP64_THRESHOLD = 0xF0000000ull;
// General-purpose bit 11: the entry name is UTF-8.
unsigned long const UTF8_NAME_FLAG = 0x800;
// Made by Unix (3), version 2.0 of the format; mode bits in the high word.
int const VERSION_MADE_BY = (3 << 8) | 20;
std::size_t const COPY_BUFFER = 65536;
// The file type and permission bits of a regular file, as Unix archivers keep
// them in the high word of the external attributes.
unsigned const TYPE_AND_PERMISSION_BITS = 0170777;

// The archive file is made here, never over an existing file or through a
// link, and readable by its owner only.
voidpf ZCALLBACK openNew(voidpf, void const* filename, int mode)
{
    if (!(mode & ZLIB_FILEFUNC_MODE_CREATE))
        return nullptr;
    unsigned error = 0;
    int const descriptor = Platform::openForWritingNoFollow(QFile::decodeName(static_cast<char const*>(filename)),
                                                            Platform::eWriteExclusive, 0600, error);
    if (descriptor < 0) {
        errno = int(error);
        return nullptr;
    }
    Platform::setOpenFileMode(descriptor, 0600, error);
    FILE* const stream = Platform::openStream(descriptor, true);
    if (!stream)
        Platform::closeDescriptor(descriptor);
    return stream;
}

void entryTime(time_t modified, zip_fileinfo& info)
{
    struct tm local {};
    ::localtime_r(&modified, &local);
    info.tmz_date.tm_sec = unsigned(local.tm_sec);
    info.tmz_date.tm_min = unsigned(local.tm_min);
    info.tmz_date.tm_hour = unsigned(local.tm_hour);
    info.tmz_date.tm_mday = unsigned(local.tm_mday);
    info.tmz_date.tm_mon = unsigned(local.tm_mon);
    info.tmz_date.tm_year = unsigned(local.tm_year + 1900);
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
}

} // namespace

ZipWriter::~ZipWriter()
{
    close();
}

bool ZipWriter::create(QString const& path, int& error)
{
    close();
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = openNew;
    errno = 0;
    QByteArray const name = QFile::encodeName(path);
    mpoZip = zipOpen2_64(name.constData(), APPEND_STATUS_CREATE, nullptr, &functions);
    error = mpoZip ? 0 : (errno ? errno : EIO);
    return mpoZip != nullptr;
}

int ZipWriter::addFile(QString const& entryName, QString const& path)
{
    unsigned error = 0;
    int const descriptor = Platform::openForReadingNoFollow(path, error);
    if (descriptor < 0)
        return -int(error);
    int const result = addOpenFile(entryName, descriptor);
    Platform::closeDescriptor(descriptor);
    return result;
}

int ZipWriter::addOpenFile(QString const& entryName, int descriptor)
{
    if (!mpoZip)
        return ZIP_PARAMERROR;
    Platform::DirectoryEntryS status;
    unsigned error = 0;
    if (!Platform::openFileStatus(descriptor, status, error))
        return -int(error);
    if (!Platform::isRegularFileEntry(status))
        return -EINVAL;
    std::uint64_t start = 0;
    if (!Platform::seekFile(descriptor, 0, Platform::eFileOriginCurrent, start, error))
        return -int(error);
    unsigned long long remaining = status.muiSize > start ? (unsigned long long)(status.muiSize - start) : 0;

    zip_fileinfo info {};
    entryTime(time_t(status.miModified), info);
    info.external_fa = (unsigned long)((status.muiMode & TYPE_AND_PERMISSION_BITS) & 0xFFFF) << 16;
    QByteArray const name = entryName.toUtf8();
    int result = zipOpenNewFileInZip4_64(mpoZip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, VERSION_MADE_BY, UTF8_NAME_FLAG,
                                         remaining >= ZIP64_THRESHOLD ? 1 : 0);
    if (result != ZIP_OK)
        return result;
    std::vector<char> buffer(COPY_BUFFER);
    while (remaining > 0) {
        std::size_t const wanted = remaining < buffer.size() ? std::size_t(remaining) : buffer.size();
        std::int64_t const got = Platform::readFile(descriptor, buffer.data(), unsigned(wanted), error);
        if (got < 0) {
            result = -int(error);
            break;
        }
        if (got == 0)
            break;
        result = zipWriteInFileInZip(mpoZip, buffer.data(), unsigned(got));
        if (result != ZIP_OK)
            break;
        remaining -= (unsigned long long)got;
    }
    int const closed = zipCloseFileInZip(mpoZip);
    return result != ZIP_OK ? result : closed;
}

int ZipWriter::close()
{
    if (!mpoZip)
        return ZIP_OK;
    int const result = zipClose(mpoZip, nullptr);
    mpoZip = nullptr;
    return result;
}

} // namespace Quarn::Diag
