#ifndef QUARN_PACKBUFFER_H
#define QUARN_PACKBUFFER_H

#include "baselibrary/buffer.h"

#include <QByteArray>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

// Writes typed values, with no tags and no padding, into one contiguous block:
// a 4-byte size word (the count of bytes after it), then each value
// little-endian in append order; byte strings carry a 4-byte length.
//
// The buffer's size is the bytes in use and its position the write position;
// bytes 0-3 belong to the size word from construction on, and the word is
// written only by size() and extent(), never by an append. An append that
// would take the whole past 2 GiB is refused (returns false) and leaves the
// pack as it was.
class PackBuffer {
public:
    explicit PackBuffer(unsigned int reserve = 0);

    void reset();

    bool append(bool value);
    bool append(int value);
    bool append(unsigned int value);
    bool append(long long value);
    bool append(unsigned long long value);
    bool append(QByteArray const& value);
    // UTF-8, with a byte count and no terminating zero; a file name's byte
    // that is not UTF-8 goes as that byte (platform/filenames.h), and comes
    // back as its escape.
    bool append(QString const& value);
    // The extent's whole size from its start, whatever its position.
    bool append(Extent const& value);
    bool append(void const* data, unsigned int length);
    // An already packed run, verbatim and without a length.
    bool appendPacked(Extent const& packed);

    // Byte 0: the size word as it stands.
    char const* data() const { return moBuffer.data(); }
    // Writes the size word; the total size, size word included.
    unsigned int size() const;
    // Writes the size word; the whole form.
    Extent extent();
    // The values without the size word (which is not written).
    Extent extentWithoutSize();
    // A copy of the values without the size word; empty when nothing was
    // appended.
    boost::shared_ptr<Buffer> messageBuffer() const;

private:
    bool appendRaw(void const* data, unsigned int length);
    bool appendLength(unsigned int length);
    bool fits(unsigned long long bytes) const;
    void writeSizeWord() const;

    mutable Buffer moBuffer;
};

// Reads a block written by PackBuffer back, value by value, in append order.
// It knows nothing of the size word: a reader takes it as its first unsigned
// value or is given the values without it.
//
// The buffer's size is the bytes to read and its remaining count the bytes not
// yet taken. Its bytes are owned, or viewed in place after fromRawData (the
// caller then keeps them alive and unchanged). Every length read from the data
// is checked against the bytes that are there: one that runs past the end
// exhausts the reader, so that every later take fails too.
class UnpackBuffer {
public:
    UnpackBuffer();
    explicit UnpackBuffer(unsigned int reserve);

    UnpackBuffer& fromRawData(QByteArray const& bytes);
    UnpackBuffer& fromRawData(Extent const& bytes);
    UnpackBuffer& reset(QByteArray const& bytes);
    UnpackBuffer& reset(Extent const& bytes);
    // The byte count becomes n, all available; for a caller that wrote the
    // bytes straight into data().
    void size(unsigned int n);
    unsigned int size() const { return moBuffer.size(); }
    char* data() { return moBuffer.data(); }

    // Rewinds, then returns all bytes.
    Extent extent();
    // All bytes, without rewinding.
    Extent extent() const;
    unsigned int available() const { return moBuffer.available(); }

    bool takeBool(bool* ok = nullptr);
    int takeInt32(bool* ok = nullptr);
    unsigned int takeUint32(bool* ok = nullptr);
    long long takeInt64(bool* ok = nullptr);
    unsigned long long takeUint64(bool* ok = nullptr);

    // On failure the target becomes 0 (false).
    bool take(bool& value);
    bool take(int& value);
    bool take(unsigned int& value);
    bool take(long long& value);
    bool take(unsigned long long& value);

    // Refers to this buffer's bytes without copying: valid while they stay.
    QByteArray takeQByteArray(bool* ok = nullptr);
    // A copy; the target is unchanged on failure.
    bool take(QByteArray& value);
    QString takeQString(bool* ok = nullptr);
    // The target becomes what takeQString returns, empty on failure.
    bool take(QString& value);
    // The buffer is unchanged on failure.
    bool take(Buffer& value);
    // Copies at most capacity bytes of the next byte string and skips the rest.
    bool take(void* destination, unsigned int capacity);

private:
    bool takeFixed(void* value, unsigned int width);
    // Consumes the length word and the string; data at the string's first byte.
    bool takeString(char const*& data, unsigned int& length);

    Buffer moBuffer;
};

} // namespace Quarn

#endif
