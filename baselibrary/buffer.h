#ifndef QUARN_BUFFER_H
#define QUARN_BUFFER_H

#include "baselibrary/extent.h"

namespace Quarn {

// An extent that owns its bytes (or borrows raw data) and can grow.
//
// Capacity counts the allocated bytes including one spare byte, so that every
// operation that sets the size can keep a zero byte just after the content.
// Capacity 0 means the buffer owns nothing: it is empty or borrows bytes that it
// never writes or frees. Growth follows allocate(), whose exact sizes other
// programs rely on.
class Buffer : public Extent {
public:
    Buffer();
    explicit Buffer(unsigned n);
    Buffer(void const* data, unsigned n);
    explicit Buffer(QByteArray const& array);
    explicit Buffer(Extent const& extent);
    // Copies the content into exactly size + 1 bytes, keeping the cursor.
    Buffer(Buffer const& other);
    Buffer& operator=(Buffer const& other);
    Buffer& operator=(Extent const& extent);
    Buffer& operator=(QByteArray const& array);
    ~Buffer();

    unsigned size() const { return muiSize; }
    unsigned size(unsigned n);
    unsigned reserved() const { return muiCapacity == 0 ? 0 : muiCapacity - 1; }
    unsigned grow();
    void reset();

    Buffer& fromRawData(void const* data, unsigned n);
    Buffer& fromRawData(QByteArray const& array);
    Buffer& fromRawData(Extent const& extent);

    Buffer& copy(void const* data, unsigned n);
    Buffer& copy(QByteArray const& array);
    Buffer& copy(Extent const& extent);

    void flip();
    void clear();
    void compact();

    char& operator[](unsigned i) { return mpcData[i]; }
    char const& operator[](unsigned i) const { return mpcData[i]; }
    void swap(Buffer& other);

    // The capacity used for a buffer that must hold n content bytes.
    static unsigned allocate(unsigned n);

private:
    void assign(char const* data, unsigned n, unsigned cursorOffset);
    void release();

    unsigned muiCapacity;
};

} // namespace Quarn

#endif
