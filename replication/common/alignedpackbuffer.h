#ifndef REPLICATION_COMMON_ALIGNEDPACKBUFFER_H
#define REPLICATION_COMMON_ALIGNEDPACKBUFFER_H

#include "baselibrary/buffer.h"

#include <QByteArray>
#include <QString>

// The repository's own binary packing: every value at its natural alignment
// counted from the first byte of the buffer, gaps filled with zero bytes, no
// size header and no type tags, numbers little-endian. A reader must know
// the sequence of values.
//
// One class packs and unpacks: packing appends at the end (the cursor is then
// at the end), unpacking reads from the cursor forward. After fromRawData the
// object views the caller's bytes, which must outlive every read. Every read
// checks padding and width against the bytes left before it consumes
// anything; a failed read leaves the cursor where it was (for text and byte
// arrays: just behind their count). A pack never grows past 2 GiB.
class AlignedPackBuffer {
public:
    explicit AlignedPackBuffer(unsigned capacity = 0);

    // Packing.
    void reset();
    bool append(bool value);
    bool append(int value);
    bool append(unsigned int value);
    bool append(long long value);
    bool append(unsigned long long value);
    bool append(QString const& value);
    bool append(QByteArray const& value);
    bool append(Quarn::Extent const& value);
    // n raw bytes at the next multiple of 8 (zeros when data is null).
    bool append(void const* data, unsigned int n);
    Quarn::Extent extent();
    // Pads the buffer itself to a multiple of 8 first.
    Quarn::Extent paddedExtent();

    // Unpacking.
    AlignedPackBuffer& fromRawData(QByteArray const& bytes);
    AlignedPackBuffer& fromRawData(Quarn::Extent const& bytes);
    unsigned int available() const { return moBuffer.available(); }

    bool take(bool& value);
    bool take(int& value);
    bool take(unsigned int& value);
    bool take(long long& value);
    bool take(unsigned long long& value);
    bool takeBool(bool* ok = nullptr);
    int takeInt32(bool* ok = nullptr);
    unsigned int takeUint32(bool* ok = nullptr);
    long long takeInt64(bool* ok = nullptr);
    unsigned long long takeUint64(bool* ok = nullptr);

    // A copy; the target is unchanged on failure.
    bool take(QString& value);
    // Refers to the buffer's bytes while they live (copied when they sit at
    // an odd address); empty on failure.
    QString takeQString(bool* ok = nullptr);
    bool take(QByteArray& value);
    QByteArray takeQByteArray(bool* ok = nullptr);
    Quarn::Extent takeExtent(bool* ok = nullptr);
    bool take(Quarn::Buffer& value);
    // The next n bytes at a multiple of 8, or null (cursor unchanged).
    void const* takeData(unsigned int n);
    bool take(void* data, unsigned int n);
    bool align8();

private:
    unsigned cursor() const { return moBuffer.size() - moBuffer.available(); }
    static unsigned padding(unsigned position, unsigned alignment);
    // Grows by padding + width, zero-fills the padding, copies the value.
    bool appendAligned(unsigned alignment, void const* data, unsigned width);
    // Reads width bytes after the padding, or fails leaving the cursor.
    bool takeAligned(unsigned alignment, void* data, unsigned width);
    // The count and where the payload starts; the cursor moves past the
    // count only.
    bool takeCounted(unsigned payloadAlignment, unsigned& count, unsigned& payloadPadding);

    Quarn::Buffer moBuffer;
};

using AlignedUnpackBuffer = AlignedPackBuffer;

#endif
