/*
 * Keeps bytes and a cursor in storage that is either owned (capacity above 0) or borrowed
 * (capacity 0). Copy construction and assignment go through assign(), which takes storage of the
 * exact size, while copy() and size(n) reuse the storage when n fits and otherwise grow it by
 * allocate(). The cursor is held as the count of bytes after it, so whatever changes muiSize must
 * settle muiAvailable too. flip(), clear() and compact() switch between filling and draining by
 * combining size() with a cursor move.
 */
#include "baselibrary/buffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Quarn {

// Below 64 the result is the next multiple of 8 strictly above m: n = 10 gives m = 11 and 16. From
// there on it is a power of two plus the spare byte: n = 64 gives 65, n = 65 gives 129.
unsigned Buffer::allocate(unsigned n)
{
    unsigned const m = n + 1;
    if (m < 64)
        return (m & ~7u) + 8;
    // Counted in 64 bits so that sizes near the top of the range cannot wrap
    // the doubling into an endless loop.
    std::uint64_t capacity = m < 4096 ? 64 : 4096;
    while (capacity < n)
        capacity *= 2;
    return capacity + 1 > UINT_MAX ? UINT_MAX : static_cast<unsigned>(capacity + 1);
}

Buffer::Buffer() : muiCapacity(0) {}

Buffer::Buffer(unsigned n) : muiCapacity(n + 1)
{
    mpcData = new char[muiCapacity];
    muiSize = muiAvailable = n;
    mpcData[n] = 0;
}

Buffer::Buffer(void const* data, unsigned n) : muiCapacity(0)
{
    assign(static_cast<char const*>(data), n, 0);
}

Buffer::Buffer(QByteArray const& array) : muiCapacity(0)
{
    assign(array.constData(), static_cast<unsigned>(array.size()), 0);
}

Buffer::Buffer(Extent const& extent) : muiCapacity(0)
{
    assign(extent.data(), extent.size(), 0);
}

Buffer::Buffer(Buffer const& other) : Extent(), muiCapacity(0)
{
    assign(other.mpcData, other.muiSize, other.offset());
}

Buffer& Buffer::operator=(Buffer const& other)
{
    if (this != &other)
        assign(other.mpcData, other.muiSize, other.offset());
    return *this;
}

Buffer& Buffer::operator=(Extent const& extent)
{
    if (static_cast<Extent const*>(this) != &extent)
        assign(extent.data(), extent.size(), extent.offset());
    return *this;
}

Buffer& Buffer::operator=(QByteArray const& array)
{
    assign(array.constData(), static_cast<unsigned>(array.size()), 0);
    return *this;
}

Buffer::~Buffer()
{
    release();
}

// Copies n bytes into a fresh storage of exactly n + 1 bytes. The source is read
// before the old storage goes, so it may lie inside this buffer.
void Buffer::assign(char const* data, unsigned n, unsigned cursorOffset)
{
    char* storage = new char[n + 1];
    if (n != 0)
        std::memcpy(storage, data, n);
    storage[n] = 0;
    release();
    mpcData = storage;
    muiCapacity = n + 1;
    muiSize = n;
    muiAvailable = n - cursorOffset;
}

// Leaves muiSize and muiAvailable alone: size(n) still reads offset() afterwards, and other
// callers set both themselves.
void Buffer::release()
{
    if (muiCapacity != 0)
        delete[] mpcData;
    mpcData = nullptr;
    muiCapacity = 0;
}

unsigned Buffer::size(unsigned n)
{
    // The closing zero needs a byte, so n equal to the capacity already takes new storage. With
    // capacity 0 the test holds for every n, which moves borrowed bytes into owned storage before
    // the zero is written.
    if (n >= muiCapacity) {
        unsigned const capacity = allocate(n);
        char* storage = new char[capacity];
        unsigned const keep = std::min(muiSize, n);
        if (keep != 0)
            std::memcpy(storage, mpcData, keep);
        release();
        mpcData = storage;
        muiCapacity = capacity;
    }
    unsigned const cursor = offset();
    muiSize = n;
    // The cursor stays where it was unless the new end lies before it: with the cursor at 6,
    // size(4) puts it at 4.
    muiAvailable = n < cursor ? 0 : n - cursor;
    mpcData[n] = 0;
    return n;
}

unsigned Buffer::grow()
{
    return size(muiCapacity);
}

void Buffer::reset()
{
    release();
    muiSize = muiAvailable = 0;
}

Buffer& Buffer::fromRawData(void const* data, unsigned n)
{
    // The old storage goes first, so data must not point into it; the borrowed bytes must outlive
    // their use here.
    release();
    mpcData = static_cast<char*>(const_cast<void*>(data));
    muiSize = muiAvailable = n;
    return *this;
}

Buffer& Buffer::fromRawData(QByteArray const& array)
{
    return fromRawData(array.constData(), static_cast<unsigned>(array.size()));
}

Buffer& Buffer::fromRawData(Extent const& extent)
{
    return fromRawData(extent.data(), extent.size());
}

Buffer& Buffer::copy(void const* data, unsigned n)
{
    if (n >= muiCapacity) {
        unsigned const capacity = allocate(n);
        char* storage = new char[capacity];
        if (n != 0)
            std::memcpy(storage, data, n);
        release();
        mpcData = storage;
        muiCapacity = capacity;
    } else if (n != 0) {
        // The source may overlap this buffer's own bytes, hence memmove.
        std::memmove(mpcData, data, n);
    }
    muiSize = muiAvailable = n;
    mpcData[n] = 0;
    return *this;
}

Buffer& Buffer::copy(QByteArray const& array)
{
    return copy(array.constData(), static_cast<unsigned>(array.size()));
}

Buffer& Buffer::copy(Extent const& extent)
{
    return copy(extent.data(), extent.size());
}

void Buffer::flip()
{
    // With 100 bytes and the cursor at 30, this cuts the size to 30; the next line then puts the
    // cursor at 0, ready to read those 30.
    size(offset());
    muiAvailable = muiSize;
}

void Buffer::clear()
{
    if (muiCapacity == 0) {
        release();
        muiSize = muiAvailable = 0;
        size(0);
        return;
    }
    // The cursor goes to 0 first because size() preserves it; the whole storage then counts as
    // available.
    muiAvailable = muiSize;
    size(reserved());
}

void Buffer::compact()
{
    if (muiCapacity == 0) {
        release();
        muiSize = muiAvailable = 0;
        size(0);
        return;
    }
    unsigned const keep = muiAvailable;
    if (keep != 0 && offset() != 0)
        std::memmove(mpcData, mpcData + offset(), keep);
    // The kept bytes become the used part; the rest of the storage follows them.
    muiSize = keep;
    // Nothing available means the cursor is at keep, and size() holds it there: capacity 24 with 8
    // kept bytes ends as size 23, cursor 8, 15 available.
    muiAvailable = 0;
    size(reserved());
}

void Buffer::swap(Buffer& other)
{
    Extent::swap(other);
    std::swap(muiCapacity, other.muiCapacity);
}

} // namespace Quarn
