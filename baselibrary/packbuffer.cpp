/*
 * Packs typed values into one contiguous block behind a 4-byte size word and takes them out again
 * in the same order. Appends go through one bounds-checked raw write, and the size word is brought
 * up to date only when the size or the whole block is asked for. Takes go through two primitives,
 * one for fixed widths and one for length-prefixed strings, which compare with the remaining count
 * before using a byte. Nothing in the data names a value's type, so writer and reader must agree
 * on the sequence.
 */
#include "baselibrary/packbuffer.h"

#include "platform/filenames.h"

#include <QByteArrayView>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

namespace Quarn {

namespace {

constexpr unsigned int SIZE_WORD = 4;
// The largest form a pack may grow to; Buffer's growth rule stays in range.
constexpr unsigned long long MAX_PACK_SIZE = 0x80000000ull;

} // namespace

// The cap is applied before the size word is added, so a reserve of 0xFFFFFFFF asks for 0x80000004
// bytes instead of wrapping round to 3.
PackBuffer::PackBuffer(unsigned int reserve)
    : moBuffer(static_cast<unsigned int>(std::min<unsigned long long>(reserve, MAX_PACK_SIZE)) + SIZE_WORD)
{
    reset();
    std::memset(moBuffer.data(), 0, SIZE_WORD);
}

// The size word is not rewritten here; size() or extent() has to run before data() is used.
void PackBuffer::reset()
{
    moBuffer.size(SIZE_WORD);
    moBuffer.offset(SIZE_WORD);
}

// The sum is 64 bits wide, so it cannot wrap, and it includes the size word: a fresh pack takes at
// most 0x7FFFFFFC bytes.
bool PackBuffer::fits(unsigned long long bytes) const
{
    return moBuffer.size() + bytes <= MAX_PACK_SIZE;
}

bool PackBuffer::appendRaw(void const* data, unsigned int length)
{
    if (!fits(length))
        return false;
    if (length != 0) {
        moBuffer.size(moBuffer.size() + length);
        moBuffer.put(data, length);
    }
    return true;
}

bool PackBuffer::appendLength(unsigned int length)
{
    quint32 const word = qToLittleEndian<quint32>(length);
    return appendRaw(&word, sizeof word);
}

bool PackBuffer::append(bool value)
{
    char const byte = value ? 1 : 0;
    return appendRaw(&byte, 1);
}

bool PackBuffer::append(int value)
{
    qint32 const word = qToLittleEndian<qint32>(value);
    return appendRaw(&word, sizeof word);
}

bool PackBuffer::append(unsigned int value)
{
    quint32 const word = qToLittleEndian<quint32>(value);
    return appendRaw(&word, sizeof word);
}

bool PackBuffer::append(long long value)
{
    qint64 const word = qToLittleEndian<qint64>(value);
    return appendRaw(&word, sizeof word);
}

bool PackBuffer::append(unsigned long long value)
{
    quint64 const word = qToLittleEndian<quint64>(value);
    return appendRaw(&word, sizeof word);
}

bool PackBuffer::append(void const* data, unsigned int length)
{
    // Length word and bytes are checked together, so a refusal cannot leave a lone length word
    // behind; 5 bytes of data need room for 9.
    if (!fits(SIZE_WORD + static_cast<unsigned long long>(length)))
        return false;
    appendLength(length);
    return appendRaw(data, length);
}

bool PackBuffer::append(QByteArray const& value)
{
    // Checked on the full size before the cast to 32 bits: 4 GiB plus 1 would otherwise be
    // narrowed to 1 and packed as a one-byte string.
    if (!fits(SIZE_WORD + static_cast<unsigned long long>(value.size())))
        return false;
    return append(value.constData(), static_cast<unsigned int>(value.size()));
}

bool PackBuffer::append(QString const& value)
{
    return append(Platform::fileNameToBytes(value));
}

bool PackBuffer::append(Extent const& value)
{
    return append(value.data(), value.size());
}

bool PackBuffer::appendPacked(Extent const& packed)
{
    return appendRaw(packed.data(), packed.size());
}

// Const because size() is; the write goes through the mutable moBuffer. A pack holding one int
// gets the word 4, an empty one 0.
void PackBuffer::writeSizeWord() const
{
    quint32 const word = qToLittleEndian<quint32>(moBuffer.size() - SIZE_WORD);
    std::memcpy(moBuffer.data(), &word, sizeof word);
}

unsigned int PackBuffer::size() const
{
    writeSizeWord();
    return moBuffer.size();
}

Extent PackBuffer::extent()
{
    writeSizeWord();
    return Extent(moBuffer.data(), moBuffer.size());
}

Extent PackBuffer::extentWithoutSize()
{
    return Extent(moBuffer.data() + SIZE_WORD, moBuffer.size() - SIZE_WORD);
}

boost::shared_ptr<Buffer> PackBuffer::messageBuffer() const
{
    // Nothing appended gives a null pointer, not an empty Buffer. One empty byte string is enough
    // for a non-null result, since its length word makes 4 bytes.
    if (moBuffer.size() <= SIZE_WORD)
        return boost::shared_ptr<Buffer>();
    return boost::make_shared<Buffer>(moBuffer.data() + SIZE_WORD, moBuffer.size() - SIZE_WORD);
}

UnpackBuffer::UnpackBuffer()
{
}

UnpackBuffer::UnpackBuffer(unsigned int reserve) : moBuffer(reserve)
{
    // The reserved room holds nothing to read yet; size(n) declares the bytes that a caller has
    // written through data().
    moBuffer.size(0);
}

UnpackBuffer& UnpackBuffer::fromRawData(QByteArray const& bytes)
{
    moBuffer.fromRawData(bytes);
    return *this;
}

UnpackBuffer& UnpackBuffer::fromRawData(Extent const& bytes)
{
    moBuffer.fromRawData(bytes);
    return *this;
}

UnpackBuffer& UnpackBuffer::reset(QByteArray const& bytes)
{
    moBuffer.copy(bytes);
    return *this;
}

UnpackBuffer& UnpackBuffer::reset(Extent const& bytes)
{
    moBuffer.copy(bytes);
    return *this;
}

void UnpackBuffer::size(unsigned int n)
{
    moBuffer.size(n);
    moBuffer.available(n);
}

Extent UnpackBuffer::extent()
{
    moBuffer.available(moBuffer.size());
    return Extent(moBuffer.data(), moBuffer.size());
}

Extent UnpackBuffer::extent() const
{
    return Extent(moBuffer.data(), moBuffer.size());
}

// Too few bytes leave value and position alone: with 3 bytes left takeInt32() fails, yet
// takeBool() still succeeds.
bool UnpackBuffer::takeFixed(void* value, unsigned int width)
{
    if (moBuffer.available() < width)
        return false;
    // Copied bytewise because a value may be unaligned: an int appended after a bool starts at
    // offset 5 of the block.
    std::memcpy(value, moBuffer.at(), width);
    moBuffer.used(width);
    return true;
}

bool UnpackBuffer::takeString(char const*& data, unsigned int& length)
{
    quint32 word = 0;
    if (!takeFixed(&word, sizeof word))
        return false;
    length = qFromLittleEndian<quint32>(word);
    // Compared with the remaining count, not added to the position, so a huge length cannot wrap.
    // A word of 10 with 6 bytes left fails and sets the remainder to 0; length still holds 10
    // then, so callers use it only after true.
    if (length > moBuffer.available()) {
        moBuffer.available(0);
        return false;
    }
    data = moBuffer.at();
    moBuffer.used(length);
    return true;
}

bool UnpackBuffer::takeBool(bool* ok)
{
    char byte = 0;
    bool const taken = takeFixed(&byte, 1);
    if (ok != nullptr)
        *ok = taken;
    return byte != 0;
}

int UnpackBuffer::takeInt32(bool* ok)
{
    // Stays 0 when takeFixed() fails, so without ok a missing value looks like a stored 0.
    qint32 word = 0;
    bool const taken = takeFixed(&word, sizeof word);
    if (ok != nullptr)
        *ok = taken;
    return qFromLittleEndian<qint32>(word);
}

unsigned int UnpackBuffer::takeUint32(bool* ok)
{
    quint32 word = 0;
    bool const taken = takeFixed(&word, sizeof word);
    if (ok != nullptr)
        *ok = taken;
    return qFromLittleEndian<quint32>(word);
}

long long UnpackBuffer::takeInt64(bool* ok)
{
    qint64 word = 0;
    bool const taken = takeFixed(&word, sizeof word);
    if (ok != nullptr)
        *ok = taken;
    return qFromLittleEndian<qint64>(word);
}

unsigned long long UnpackBuffer::takeUint64(bool* ok)
{
    quint64 word = 0;
    bool const taken = takeFixed(&word, sizeof word);
    if (ok != nullptr)
        *ok = taken;
    return qFromLittleEndian<quint64>(word);
}

bool UnpackBuffer::take(bool& value)
{
    bool ok = false;
    value = takeBool(&ok);
    return ok;
}

bool UnpackBuffer::take(int& value)
{
    bool ok = false;
    value = takeInt32(&ok);
    return ok;
}

bool UnpackBuffer::take(unsigned int& value)
{
    bool ok = false;
    value = takeUint32(&ok);
    return ok;
}

bool UnpackBuffer::take(long long& value)
{
    bool ok = false;
    value = takeInt64(&ok);
    return ok;
}

bool UnpackBuffer::take(unsigned long long& value)
{
    bool ok = false;
    value = takeUint64(&ok);
    return ok;
}

QByteArray UnpackBuffer::takeQByteArray(bool* ok)
{
    char const* data = nullptr;
    unsigned int length = 0;
    bool const taken = takeString(data, length);
    if (ok != nullptr)
        *ok = taken;
    // The string is followed directly by the next value in the block, so the result has no
    // terminating zero to rely on.
    return taken ? QByteArray::fromRawData(data, static_cast<qsizetype>(length)) : QByteArray();
}

bool UnpackBuffer::take(QByteArray& value)
{
    char const* data = nullptr;
    unsigned int length = 0;
    if (!takeString(data, length))
        return false;
    value = QByteArray(data, static_cast<qsizetype>(length));
    return true;
}

QString UnpackBuffer::takeQString(bool* ok)
{
    char const* data = nullptr;
    unsigned int length = 0;
    bool const taken = takeString(data, length);
    if (ok != nullptr)
        *ok = taken;
    return taken ? Platform::fileNameFromBytes(QByteArrayView(data, static_cast<qsizetype>(length))) : QString();
}

bool UnpackBuffer::take(QString& value)
{
    bool ok = false;
    value = takeQString(&ok);
    return ok;
}

bool UnpackBuffer::take(Buffer& value)
{
    char const* data = nullptr;
    unsigned int length = 0;
    if (!takeString(data, length))
        return false;
    value.copy(data, length);
    return true;
}

bool UnpackBuffer::take(void* destination, unsigned int capacity)
{
    char const* data = nullptr;
    unsigned int length = 0;
    if (!takeString(data, length))
        return false;
    // A 10-byte string with a capacity of 4 yields 4 bytes and true, though takeString() has moved
    // past all 10; the result does not reveal the cut. With capacity 0 the destination is not
    // touched.
    unsigned int const copied = std::min(length, capacity);
    if (copied != 0)
        std::memcpy(destination, data, copied);
    return true;
}

} // namespace Quarn
