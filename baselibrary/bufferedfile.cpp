/*
 * Puts one buffer between callers and a RawFile and uses it either for read-ahead or for bytes not
 * yet written, as mbWriting tells. muiFileOffset is the file position of the buffer's first byte,
 * so the logical position is that plus the buffer's cursor. setPosition() only records a target,
 * which the next read or write applies. A change from writing to reading, or to another place, has
 * to flush while muiFileOffset still belongs to the buffered bytes. Transfers too large for the
 * buffer go straight between the file and the caller's memory.
 */
#include "baselibrary/bufferedfile.h"

#include "baselibrary/trace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Quarn {

// The size is only stored here; load(), write() and flush() bring the buffer to it when they need
// it.
BufferedFile::BufferedFile(unsigned bufferSize)
    : muiBufferSize(bufferSize), muiFileOffset(0), mbWriting(false), mbSeekPending(false), muiPendingPosition(0)
{
}

// The outcome of the open is not reported here; callers test the object itself.
BufferedFile::BufferedFile(QString const& path, Mode mode, unsigned bufferSize)
    : muiBufferSize(bufferSize), muiFileOffset(0), mbWriting(false), mbSeekPending(false), muiPendingPosition(0)
{
    RawFile::open(path, mode);
}

// Buffered bytes have to be flushed here, because the buffer no longer exists when the base
// destructor runs.
BufferedFile::~BufferedFile()
{
    BufferedFile::close();
}

void BufferedFile::resetState()
{
    muiFileOffset = 0;
    muiPendingPosition = 0;
    mbWriting = false;
    mbSeekPending = false;
}

// Does not touch muiFileOffset, so a caller that wants to keep the logical position must first add
// the bytes already passed.
void BufferedFile::emptyBuffer()
{
    moBuffer.size(0);
    moBuffer.available(0);
}

bool BufferedFile::create(QString const& path, Mode mode)
{
    // The previous file is closed before the reset, since clearing mbWriting would make its
    // unwritten bytes be forgotten.
    if (*this)
        BufferedFile::close();
    resetState();
    return RawFile::create(path, mode);
}

bool BufferedFile::open(QString const& path, Mode mode)
{
    if (*this)
        BufferedFile::close();
    resetState();
    return RawFile::open(path, mode);
}

// The file is closed even when the flush fails, and the buffered bytes are then gone; the result
// is true only if both steps succeed.
bool BufferedFile::close()
{
    QTRACE_IN(eTraceBufferedFile, << path());
    bool flushed = true;
    if (*this && mbWriting) {
        flushed = flush();
        if (!flushed)
            QTRACE(eTraceBufferedFile, TraceAlways, << "Buffered data of" << path() << "lost at close");
    }
    resetState();
    moBuffer.reset();
    bool const closed = RawFile::close();
    QTRACE_OUT(eTraceBufferedFile, << closed << flushed);
    return closed && flushed;
}

// Writes the bytes before the buffer's position at the file offset. What the
// file did not take stays at the front of the buffer (position = its count),
// so a later flush can still write it; the failure is the caller's to report.
bool BufferedFile::flush()
{
    if (!*this)
        return true;
    if (mbWriting) {
        unsigned const pending = moBuffer.offset();
        if (pending != 0) {
            if (!RawFile::setPosition(static_cast<std::int64_t>(muiFileOffset), eStart)) {
                QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to position for write" << path()
                                                       << TraceErrorCode(lastError()));
                return false;
            }
            Extent out(moBuffer.data(), pending);
            bool const written = RawFile::write(out);
            unsigned const done = out.offset();
            // Advances by what the file took, even on failure, so that the offset matches the
            // bytes moved to the front below. With 100 pending and 60 written, the offset grows by
            // 60 and the cursor becomes 40, which leaves the logical position unchanged.
            muiFileOffset += done;
            if (!written) {
                QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to write data to file" << path()
                                                       << TraceErrorCode(lastError()));
                if (done != 0)
                    std::memmove(moBuffer.data(), moBuffer.data() + done, pending - done);
                moBuffer.size(muiBufferSize);
                moBuffer.offset(pending - done);
                return false;
            }
        }
    }
    moBuffer.size(muiBufferSize);
    moBuffer.offset(0);
    return true;
}

// Fills the buffer from the file at the file offset (after the bytes already
// handed out). Fewer bytes than the buffer size are the end of the file.
bool BufferedFile::load()
{
    // Moves past the consumed bytes before the cursor is lost with the buffer's content.
    muiFileOffset += moBuffer.offset();
    emptyBuffer();
    if (!RawFile::setPosition(static_cast<std::int64_t>(muiFileOffset), eStart)) {
        QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to position for read" << path()
                                               << TraceErrorCode(lastError()));
        return false;
    }
    moBuffer.size(muiBufferSize);
    Extent into(moBuffer.data(), muiBufferSize);
    bool const loaded = RawFile::read(into);
    // Cuts the buffer to the bytes that arrived, so that a short read does not hand out leftover
    // storage as file data.
    moBuffer.size(into.offset());
    moBuffer.offset(0);
    if (!loaded)
        QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to read data from file" << path()
                                               << TraceErrorCode(lastError()));
    return loaded;
}

// Serves what the buffer holds, then either refills it or reads directly. With a buffer of 4096
// holding 100 unread bytes, a request for 10000 takes those 100 and reads 9900 straight into the
// extent. At the end of the file the extent may stay partly unfilled, so callers check
// available().
bool BufferedFile::read(Extent& extent)
{
    if (!*this)
        return false;
    if (mbWriting) {
        if (!flush())
            return false;
        mbWriting = false;
        // flush() leaves the buffer at full size with the cursor at 0; without emptying it, those
        // old bytes would be taken for read-ahead.
        emptyBuffer();
    }
    // Applied only after the flush above, which still needs the old muiFileOffset.
    if (mbSeekPending) {
        emptyBuffer();
        muiFileOffset = muiPendingPosition;
        mbSeekPending = false;
    }
    extent.putAvailable(moBuffer);
    if (extent.available() == 0)
        return true;
    // The extent still wants bytes, so the buffer is used up and its whole size has been passed.
    muiFileOffset += moBuffer.size();
    emptyBuffer();
    if (extent.available() <= muiBufferSize) {
        if (!load())
            return false;
        extent.putAvailable(moBuffer);
        return true;
    }
    if (!RawFile::setPosition(static_cast<std::int64_t>(muiFileOffset), eStart)) {
        QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to position for read" << path()
                                               << TraceErrorCode(lastError()));
        return false;
    }
    unsigned const wanted = extent.available();
    bool const done = RawFile::read(extent);
    muiFileOffset += wanted - extent.available();
    return done;
}

unsigned BufferedFile::read(void* data, unsigned n)
{
    // The bytes moved are reported even when a failure cut the transfer
    // short, since the position has moved past them.
    Extent extent(data, n);
    read(extent);
    return n - extent.available();
}

// Fills the buffer and flushes only when something is left over, so an exactly full buffer waits
// for the next call. With an empty buffer of 4096, writing 5000 flushes 4096 and keeps 904, while
// writing 10000 flushes 4096 and sends 5904 directly.
bool BufferedFile::write(Extent const& extent)
{
    if (!*this)
        return false;
    if (mbSeekPending) {
        // Bytes written before the seek belong at the old offset and must go out before
        // muiFileOffset changes.
        if (mbWriting) {
            if (!flush())
                return false;
            mbWriting = false;
        }
        emptyBuffer();
        muiFileOffset = muiPendingPosition;
        mbSeekPending = false;
    }
    if (!mbWriting) {
        // Bytes already handed out of a read-ahead stay in front and are
        // written back unchanged.
        moBuffer.size(muiBufferSize);
        mbWriting = true;
    }
    moBuffer.putAvailable(extent);
    if (extent.available() == 0)
        return true;
    if (!flush())
        return false;
    if (extent.available() <= moBuffer.available()) {
        moBuffer.putAvailable(extent);
        return true;
    }
    if (!RawFile::setPosition(static_cast<std::int64_t>(muiFileOffset), eStart)) {
        QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to position for write" << path()
                                               << TraceErrorCode(lastError()));
        return false;
    }
    unsigned const wanted = extent.available();
    bool const done = RawFile::write(extent);
    // Counts the bytes the file took even on failure, which keeps getPosition() in step with the
    // extent's cursor.
    muiFileOffset += wanted - extent.available();
    if (!done)
        QTRACE(eTraceBufferedFile, TraceAlways, << "Failed to write data to file" << path()
                                               << TraceErrorCode(lastError()));
    return done;
}

unsigned BufferedFile::write(void const* data, unsigned n)
{
    // The bytes taken are reported even on failure: they are in the file or
    // held in the buffer, and will not be taken twice.
    Extent extent(data, n);
    write(extent);
    return n - extent.available();
}

std::uint64_t BufferedFile::getPosition() const
{
    return mbSeekPending ? muiPendingPosition : muiFileOffset + moBuffer.offset();
}

// Does no file access, so of several seeks in a row only the last takes effect. The next read or
// write discards the buffered content, even if the target lies inside it.
bool BufferedFile::setPosition(std::int64_t offset, Where where)
{
    if (!*this)
        return false;
    std::int64_t base = 0;
    if (where == eCurrent)
        base = static_cast<std::int64_t>(getPosition());
    else if (where == eEnd)
        base = static_cast<std::int64_t>(size());
    // Tests the range without overflowing: a negative offset is added to a base that is not
    // negative, and for a positive one the limit is compared by subtraction.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
        setLastError(Platform::errorInvalidArgument());
        QTRACE(eTraceBufferedFile, TraceAlways, << "setPosition on" << path() << "failed" << offset << where
                                               << TraceErrorCode(lastError()));
        return false;
    }
    muiPendingPosition = static_cast<std::uint64_t>(base + offset);
    mbSeekPending = true;
    QTRACE(eTraceBufferedFile, TraceNormal, << "Defer syncronize to" << muiPendingPosition);
    return true;
}

bool BufferedFile::truncate(std::uint64_t size, bool validData)
{
    QTRACE_IN(eTraceBufferedFile, << path() << size << validData);
    if (!*this)
        return false;
    // Pending bytes go out before the cut; flushed later, they could lengthen the file again.
    if (mbWriting) {
        if (!flush())
            return false;
        mbWriting = false;
        emptyBuffer();
    }
    bool const truncated = RawFile::truncate(size, validData);
    if (truncated) {
        // The position moves to the new end, and the pending seek makes the next read or write
        // drop read-ahead that may lie beyond it.
        muiPendingPosition = size;
        mbSeekPending = true;
    }
    QTRACE_OUT(eTraceBufferedFile, << truncated);
    return truncated;
}

bool BufferedFile::sync()
{
    if (!*this)
        return false;
    // The buffer has to reach the file before RawFile::sync() can cover it. mbWriting stays set,
    // so writing goes on with the emptied buffer.
    if (mbWriting && !flush())
        return false;
    return RawFile::sync();
}

std::uint64_t BufferedFile::size() const
{
    if (!*this)
        return getPosition();
    // Bytes appended but not flushed count as well: with 1000 in the file, 200 buffered after them
    // and no seek pending, the result is 1200.
    return std::max(RawFile::size(), getPosition());
}

} // namespace Quarn
