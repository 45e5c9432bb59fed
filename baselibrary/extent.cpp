#include "baselibrary/extent.h"
#include "baselibrary/legacyhash.h"

#include <algorithm>
#include <cstring>

namespace Quarn {

Extent::Extent() : mpcData(nullptr), muiSize(0), muiAvailable(0) {}

Extent::Extent(void const* data, unsigned size)
    : mpcData(static_cast<char*>(const_cast<void*>(data))), muiSize(size), muiAvailable(size)
{
}

Extent::Extent(QByteArray const& array)
    : mpcData(const_cast<char*>(array.constData())),
      muiSize(static_cast<unsigned>(array.size())),
      muiAvailable(muiSize)
{
}

Extent::Extent(Extent const& other)
    : mpcData(other.mpcData), muiSize(other.muiSize), muiAvailable(other.muiSize)
{
}

Extent& Extent::operator=(Extent const& other)
{
    mpcData = other.mpcData;
    muiSize = other.muiSize;
    muiAvailable = other.muiSize;
    return *this;
}

Extent& Extent::operator=(QByteArray const& array)
{
    if (array.isEmpty()) {
        mpcData = nullptr;
        muiSize = muiAvailable = 0;
    } else {
        mpcData = const_cast<char*>(array.constData());
        muiSize = muiAvailable = static_cast<unsigned>(array.size());
    }
    return *this;
}

unsigned Extent::offset(unsigned pos) const
{
    muiAvailable = muiSize - pos;
    return muiAvailable;
}

unsigned Extent::available(unsigned n) const
{
    muiAvailable = n;
    return n;
}

unsigned Extent::used(unsigned n) const
{
    if (n != 0)
        muiAvailable -= n;
    return muiAvailable;
}

char* Extent::at(unsigned pos)
{
    offset(pos);
    return mpcData + pos;
}

char const* Extent::at(unsigned pos) const
{
    offset(pos);
    return mpcData + pos;
}

unsigned Extent::truncate(unsigned n)
{
    if (n != muiSize) {
        muiAvailable = muiAvailable + n - muiSize;
        muiSize = n;
    }
    return muiAvailable;
}

void Extent::swap(Extent& other)
{
    std::swap(mpcData, other.mpcData);
    std::swap(muiSize, other.muiSize);
    muiAvailable = muiSize;
    other.muiAvailable = other.muiSize;
}

Extent Extent::availableExtent() const
{
    return Extent(mpcData + offset(), muiAvailable);
}

Extent Extent::usedExtent() const
{
    return Extent(mpcData, offset());
}

QByteArray Extent::toQByteArray() const
{
    return QByteArray::fromRawData(mpcData, static_cast<qsizetype>(muiSize));
}

QString Extent::toQString() const
{
    return QString::fromUtf8(mpcData, static_cast<qsizetype>(muiSize));
}

unsigned Extent::put(char c)
{
    mpcData[offset()] = c;
    return --muiAvailable;
}

unsigned Extent::put(void const* data, unsigned n)
{
    if (n != 0) {
        std::memcpy(mpcData + offset(), data, n);
        muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::put(QByteArray const& array)
{
    return put(array.constData(), static_cast<unsigned>(array.size()));
}

unsigned Extent::put(Extent const& from)
{
    return put(from.mpcData, from.muiSize);
}

unsigned Extent::pad(unsigned n, char fill)
{
    if (n != 0) {
        std::memset(mpcData + offset(), fill, n);
        muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::get(char& c) const
{
    c = mpcData[offset()];
    return --muiAvailable;
}

unsigned Extent::get(void* data, unsigned n) const
{
    if (n != 0) {
        std::memcpy(data, mpcData + offset(), n);
        muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::get(Extent& to) const
{
    return get(to.mpcData, to.muiSize);
}

unsigned Extent::remove(unsigned n)
{
    if (n != 0) {
        std::memmove(mpcData + offset(), mpcData + offset() + n, muiAvailable - n);
        muiSize -= n;
        muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::putAvailable(Extent const& from)
{
    unsigned const n = std::min(muiAvailable, from.muiAvailable);
    if (n != 0) {
        std::memcpy(mpcData + offset(), from.mpcData + from.offset(), n);
        muiAvailable -= n;
        from.muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::getAvailable(Extent& to) const
{
    unsigned const n = std::min(muiAvailable, to.muiAvailable);
    if (n != 0) {
        std::memcpy(to.mpcData + to.offset(), mpcData + offset(), n);
        muiAvailable -= n;
        to.muiAvailable -= n;
    }
    return muiAvailable;
}

unsigned Extent::putAt(unsigned pos, char c)
{
    offset(pos);
    return put(c);
}

unsigned Extent::putAt(unsigned pos, void const* data, unsigned n)
{
    offset(pos);
    return put(data, n);
}

unsigned Extent::putAt(unsigned pos, Extent const& from)
{
    offset(pos);
    return put(from);
}

unsigned Extent::putAt(unsigned pos, QByteArray const& array)
{
    offset(pos);
    return put(array);
}

unsigned Extent::putAvailableAt(unsigned pos, Extent const& from)
{
    offset(pos);
    return putAvailable(from);
}

unsigned Extent::padAt(unsigned pos, unsigned n, char fill)
{
    offset(pos);
    return pad(n, fill);
}

unsigned Extent::getAt(unsigned pos, char& c) const
{
    offset(pos);
    return get(c);
}

unsigned Extent::getAt(unsigned pos, void* data, unsigned n) const
{
    offset(pos);
    return get(data, n);
}

unsigned Extent::getAt(unsigned pos, Extent& to) const
{
    offset(pos);
    return get(to);
}

unsigned Extent::getAvailableAt(unsigned pos, Extent& to) const
{
    offset(pos);
    return getAvailable(to);
}

unsigned Extent::removeAt(unsigned pos, unsigned n)
{
    offset(pos);
    return remove(n);
}

unsigned Extent::elementSize(char c) const
{
    if (muiAvailable == 0)
        return 0;
    char const* start = mpcData + offset();
    void const* found = std::memchr(start, c, muiAvailable);
    if (found == nullptr)
        return 0;
    return static_cast<unsigned>(static_cast<char const*>(found) - start) + 1;
}

unsigned Extent::elementSize(unsigned pos, char c) const
{
    offset(pos);
    return elementSize(c);
}

bool Extent::operator==(Extent const& other) const
{
    if (muiSize != other.muiSize)
        return false;
    if (muiSize == 0 || mpcData == other.mpcData)
        return true;
    return std::memcmp(mpcData, other.mpcData, muiSize) == 0;
}

QString Extent::hexDump() const
{
    return QString::fromLatin1(QByteArray::fromRawData(mpcData, muiSize).toHex());
}

QString Extent::hexDumpAvailable() const
{
    return QString::fromLatin1(QByteArray::fromRawData(mpcData + offset(), muiAvailable).toHex());
}

QString Extent::hexDumpToOffset() const
{
    return QString::fromLatin1(QByteArray::fromRawData(mpcData, offset()).toHex());
}

unsigned qHash(Extent const& extent)
{
    return legacyHash(reinterpret_cast<unsigned char const*>(extent.data()), extent.size());
}

} // namespace Quarn
