#ifndef QUARN_EXTENT_H
#define QUARN_EXTENT_H

#include <QByteArray>
#include <QString>

namespace Quarn {

// A non-owning window over bytes with a read/write cursor. The cursor is kept
// as the count of bytes still available after it (offset = size - available).
// Every binary format of the suite is built and parsed through extents.
//
// The window is never bounds-checked: callers guarantee that what they put or
// get is available. Reading operations are const yet move the cursor (the
// available count is mutable), so a const extent can still be walked.
// An extent is valid only while the bytes it refers to live and stay put.
class Extent {
public:
    Extent();
    Extent(void const* data, unsigned size);
    Extent(QByteArray const& array);
    // Copies data and size; the copy's cursor starts at the beginning.
    Extent(Extent const& other);
    Extent& operator=(Extent const& other);
    Extent& operator=(QByteArray const& array);

    char* data() { return mpcData; }
    char const* data() const { return mpcData; }
    unsigned size() const { return muiSize; }
    unsigned offset() const { return muiSize - muiAvailable; }
    unsigned offset(unsigned pos) const;
    unsigned available() const { return muiAvailable; }
    unsigned available(unsigned n) const;
    unsigned used(unsigned n) const;
    char* at() { return mpcData + offset(); }
    char const* at() const { return mpcData + offset(); }
    char* at(unsigned pos);
    char const* at(unsigned pos) const;
    char& operator[](unsigned i) { return mpcData[i]; }
    char const& operator[](unsigned i) const { return mpcData[i]; }
    unsigned truncate(unsigned n);
    void swap(Extent& other);
    Extent availableExtent() const;
    Extent usedExtent() const;
    QByteArray toQByteArray() const;
    QString toQString() const;

    unsigned put(char c);
    unsigned put(void const* data, unsigned n);
    unsigned put(QByteArray const& array);
    unsigned put(Extent const& from);
    unsigned pad(unsigned n, char fill);
    unsigned get(char& c) const;
    unsigned get(void* data, unsigned n) const;
    unsigned get(Extent& to) const;
    unsigned remove(unsigned n);
    unsigned putAvailable(Extent const& from);
    unsigned getAvailable(Extent& to) const;

    unsigned putAt(unsigned pos, char c);
    unsigned putAt(unsigned pos, void const* data, unsigned n);
    unsigned putAt(unsigned pos, Extent const& from);
    unsigned putAt(unsigned pos, QByteArray const& array);
    unsigned putAvailableAt(unsigned pos, Extent const& from);
    unsigned padAt(unsigned pos, unsigned n, char fill);
    unsigned getAt(unsigned pos, char& c) const;
    unsigned getAt(unsigned pos, void* data, unsigned n) const;
    unsigned getAt(unsigned pos, Extent& to) const;
    unsigned getAvailableAt(unsigned pos, Extent& to) const;
    unsigned removeAt(unsigned pos, unsigned n);

    // How many bytes from the cursor on it takes to reach and include the
    // next byte c; 0 when c does not come again. Leaves the cursor where it is.
    unsigned elementSize(char c) const;
    unsigned elementSize(unsigned pos, char c) const;

    bool operator==(Extent const& other) const;
    bool operator!=(Extent const& other) const { return !(*this == other); }

    QString hexDump() const;
    QString hexDumpAvailable() const;
    QString hexDumpToOffset() const;

protected:
    char* mpcData;
    unsigned muiSize;
    mutable unsigned muiAvailable;
};

// The byte-array hash the suite has always used (Qt 4's), over the whole window.
unsigned qHash(Extent const& extent);

} // namespace Quarn

#endif
