#include "baselibrary/rawfile.h"

#include "baselibrary/trace.h"

namespace Quarn {

namespace {

struct ModeAccessS {
    bool mbWrite;
    Platform::FileHintE meHint;
};

ModeAccessS accessOf(RawFile::Mode mode)
{
    switch (mode) {
    case RawFile::eReadWrite:
        return {true, Platform::eFileHintNone};
    case RawFile::eReadOnlyRandom:
        return {false, Platform::eFileHintRandom};
    case RawFile::eReadWriteRandom:
        return {true, Platform::eFileHintRandom};
    case RawFile::eReadOnlySequential:
        return {false, Platform::eFileHintSequential};
    case RawFile::eReadWriteSequential:
        return {true, Platform::eFileHintSequential};
    case RawFile::eReadOnlyUnbuffered:
        return {false, Platform::eFileHintNoCache};
    case RawFile::eReadWriteUnbuffered:
        return {true, Platform::eFileHintNoCache};
    default:
        return {false, Platform::eFileHintNone};
    }
}

} // namespace

RawFile::RawFile() : mhFile(Platform::invalidFile), muiLastError(0), mbDeleteOnClose(false), meMode(eClosed) {}

RawFile::RawFile(QString const& path, Mode mode)
    : mhFile(Platform::invalidFile), muiLastError(0), mbDeleteOnClose(false), meMode(eClosed)
{
    openFile(path, mode, false);
}

RawFile::~RawFile()
{
    RawFile::close();
}

bool RawFile::create(QString const& path, Mode mode)
{
    QTRACE_IN(eTraceRawFile, << path << mode);
    bool const result = openFile(path, mode, true);
    QTRACE_OUT(eTraceRawFile, << result);
    return result;
}

bool RawFile::open(QString const& path, Mode mode)
{
    QTRACE_IN(eTraceRawFile, << path << mode);
    bool const result = openFile(path, mode, false);
    QTRACE_OUT(eTraceRawFile, << result);
    return result;
}

bool RawFile::openFile(QString const& path, Mode mode, bool create)
{
    RawFile::close();
    if (mode == eClosed)
        return false;
    ModeAccessS const access = accessOf(mode);
    unsigned error = 0;
    mhFile = Platform::openFile(path, access.mbWrite, create, access.meHint, error);
    if (mhFile == Platform::invalidFile) {
        muiLastError = error;
        msPath.clear();
        QTRACE(eTraceRawFile, TraceAlways, << "Open of" << path << "failed" << TraceErrorCode(error));
        return false;
    }
    msPath = path;
    meMode = mode;
    return true;
}

bool RawFile::close()
{
    QTRACE_IN(eTraceRawFile, << msPath);
    bool closed = false;
    if (mhFile != Platform::invalidFile) {
        unsigned error = 0;
        if (!Platform::closeFile(mhFile, error)) {
            muiLastError = error;
            QTRACE(eTraceRawFile, TraceAlways, << "Close of" << msPath << "failed" << TraceErrorCode(error));
        }
        // The descriptor is released whatever close reported.
        mhFile = Platform::invalidFile;
        closed = true;
        if (mbDeleteOnClose && !msPath.isEmpty() && !Platform::deleteFile(msPath, error))
            QTRACE(eTraceRawFile, TraceAlways, << "Delete of" << msPath << "failed" << TraceErrorCode(error));
    }
    msPath.clear();
    meMode = eClosed;
    mbDeleteOnClose = false;
    QTRACE_OUT(eTraceRawFile, << closed);
    return closed;
}

unsigned RawFile::readOnce(void* data, unsigned n, bool& failed)
{
    unsigned error = 0;
    std::int64_t const done = Platform::readFile(mhFile, data, n, error);
    failed = done < 0;
    if (failed) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "Read from" << msPath << "failed" << TraceErrorCode(error));
        return 0;
    }
    return static_cast<unsigned>(done);
}

unsigned RawFile::writeOnce(void const* data, unsigned n)
{
    unsigned error = 0;
    std::int64_t const done = Platform::writeFile(mhFile, data, n, error);
    if (done < 0) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "Write to" << msPath << "failed" << TraceErrorCode(error));
        return 0;
    }
    return static_cast<unsigned>(done);
}

unsigned RawFile::read(void* data, unsigned n)
{
    bool failed = false;
    return readOnce(data, n, failed);
}

bool RawFile::read(Extent& extent)
{
    // The end of the file ends the loop successfully; only a failed read of
    // this call makes it false (older failures do not count).
    while (extent.available() != 0) {
        bool failed = false;
        unsigned const done = readOnce(extent.at(), extent.available(), failed);
        if (done == 0)
            return !failed;
        extent.used(done);
    }
    return true;
}

unsigned RawFile::write(void const* data, unsigned n)
{
    return writeOnce(data, n);
}

bool RawFile::write(Extent const& extent)
{
    while (extent.available() != 0) {
        unsigned const done = writeOnce(extent.at(), extent.available());
        if (done == 0)
            return false;
        extent.used(done);
    }
    return true;
}

std::int64_t RawFile::readAt(void* data, unsigned n, std::uint64_t offset)
{
    char* at = static_cast<char*>(data);
    unsigned total = 0;
    while (total < n) {
        unsigned error = 0;
        std::int64_t const done = Platform::readFileAt(mhFile, at + total, n - total, offset + total, error);
        if (done < 0) {
            muiLastError = error;
            QTRACE(eTraceRawFile, TraceAlways, << "Read from" << msPath << "at" << offset << "failed"
                                               << TraceErrorCode(error));
            return -1;
        }
        if (done == 0)
            break;
        total += static_cast<unsigned>(done);
    }
    return total;
}

bool RawFile::writeAt(void const* data, unsigned n, std::uint64_t offset)
{
    char const* at = static_cast<char const*>(data);
    while (n != 0) {
        unsigned error = 0;
        std::int64_t const done = Platform::writeFileAt(mhFile, at, n, offset, error);
        if (done < 0) {
            muiLastError = error;
            QTRACE(eTraceRawFile, TraceAlways, << "Write to" << msPath << "at" << offset << "failed"
                                               << TraceErrorCode(error));
            return false;
        }
        at += done;
        n -= static_cast<unsigned>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

std::uint64_t RawFile::getPosition() const
{
    std::uint64_t position = 0;
    unsigned error = 0;
    if (!Platform::seekFile(mhFile, 0, Platform::eFileOriginCurrent, position, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "getPosition on" << msPath << "failed" << TraceErrorCode(error));
        return 0;
    }
    return position;
}

bool RawFile::setPosition(std::int64_t offset, Where where)
{
    if (mhFile == Platform::invalidFile)
        return false;
    Platform::FileOriginE origin = Platform::eFileOriginStart;
    if (where == eCurrent)
        origin = Platform::eFileOriginCurrent;
    else if (where == eEnd)
        origin = Platform::eFileOriginEnd;
    std::uint64_t position = 0;
    unsigned error = 0;
    if (!Platform::seekFile(mhFile, offset, origin, position, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "setPosition on" << msPath << "failed" << TraceErrorCode(error));
        return false;
    }
    return true;
}

bool RawFile::truncate(std::uint64_t size, bool validData)
{
    QTRACE_IN(eTraceRawFile, << msPath << size << validData);
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        muiLastError = Platform::errorInvalidArgument();
        QTRACE(eTraceRawFile, TraceAlways, << "Truncate of" << msPath << "failed" << TraceErrorCode(muiLastError));
        return false;
    }
    if (!setPosition(static_cast<std::int64_t>(size), eStart))
        return false;
    unsigned error = 0;
    // Only what the file gains is reserved: space given back below the old
    // end stays given back.
    std::uint64_t before = 0;
    if (validData && !Platform::fileLength(mhFile, before, error))
        before = 0;
    if (!Platform::setFileLength(mhFile, size, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "Truncate of" << msPath << "failed" << TraceErrorCode(error));
        return false;
    }
    // Reserving the space is a request: a refusal is remembered, not fatal.
    if (validData && size > before && !Platform::allocateFile(mhFile, before, size - before, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "SetFileValidData on" << msPath << "failed" << TraceErrorCode(error));
    }
    QTRACE_OUT(eTraceRawFile, << true);
    return true;
}

bool RawFile::releaseSpace(std::uint64_t offset, std::uint64_t length)
{
    unsigned error = 0;
    if (!Platform::releaseFileSpace(mhFile, offset, length, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceNormal, << "Giving back space of" << msPath << "failed" << TraceErrorCode(error));
        return false;
    }
    return true;
}

std::uint64_t RawFile::size() const
{
    std::uint64_t length = 0;
    unsigned error = 0;
    if (!Platform::fileLength(mhFile, length, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "GetFileSize of" << msPath << "failed" << TraceErrorCode(error));
        return 0;
    }
    return length;
}

RawFile* RawFile::clone(Mode mode)
{
    return new RawFile(msPath, mode);
}

void RawFile::adviseRandomAccess()
{
    Platform::adviseFile(mhFile, Platform::eFileHintRandom);
}

bool RawFile::sync()
{
    unsigned error = 0;
    if (!Platform::syncFileData(mhFile, error)) {
        muiLastError = error;
        QTRACE(eTraceRawFile, TraceAlways, << "Sync of" << msPath << "failed" << TraceErrorCode(error));
        return false;
    }
    return true;
}

bool RawFile::deleteOnClose()
{
    mbDeleteOnClose = true;
    return true;
}

QString RawFile::volume(QString const& path)
{
    return Platform::volumeOf(path);
}

Trace& operator<<(Trace& trace, RawFile::Mode mode)
{
    static char const* const names[] = {"RawFile:eClosed",
                                        "RawFile:eReadOnly",
                                        "RawFile:eReadWrite",
                                        "RawFile:eReadOnlyRandom",
                                        "RawFile:eReadWriteRandom",
                                        "RawFile:eReadOnlySequential",
                                        "RawFile:eReadWriteSequential",
                                        "RawFile:eReadOnlyUnbuffered",
                                        "RawFile:eReadWriteUnbuffered"};
    unsigned const index = static_cast<unsigned>(mode);
    if (index < sizeof names / sizeof names[0])
        trace << names[index];
    return trace;
}

Trace& operator<<(Trace& trace, RawFile::Where where)
{
    switch (where) {
    case RawFile::eStart:
        trace << "RawFile:eStart";
        break;
    case RawFile::eCurrent:
        trace << "RawFile:eCurrent";
        break;
    case RawFile::eEnd:
        trace << "RawFile:eEnd";
        break;
    }
    return trace;
}

} // namespace Quarn
