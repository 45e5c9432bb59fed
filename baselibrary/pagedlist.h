#ifndef QUARN_PAGEDLIST_H
#define QUARN_PAGEDLIST_H

#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/rawfile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVarLengthArray>

#include <boost/function.hpp>

#include <cstdint>
#include <memory>

namespace Quarn {

// A sequential list of variable-length byte records that may grow far beyond
// memory. One page of records is kept in memory; a list given a path keeps its
// records in that file, a list without one lives in its page until the page
// first fills and then continues in a temporary file removed at close. The
// calling thread's context names and creates temporary files (spills and sort
// runs); on a thread without a context they cannot be made, and the list
// fails with eErrorFile when it needs one.
//
// Record format, in the page and in the file alike (little-endian): u32 data
// length L, u32 zero, L data bytes, zero bytes up to the next multiple of 8.
// A list position is the byte offset of a record, always a multiple of 8.
//
// Invariants: the page holds whole records starting at the page offset. In
// write mode the page holds records appended since the last write-out, they
// belong at the page offset, and the file ends there; otherwise the page is a
// read cache of the file from the page offset on. A file error makes the list
// invalid for good (its file closed, its page freed). One thread at a time.
class PagedList {
public:
    enum Error {
        eErrorNone = 0,
        eErrorEnd = 1,
        eErrorTooLarge = 2,
        eErrorPosition = 3,
        eErrorFile = 4,
        eErrorIncomplete = 6,
        eErrorPageFull = 7,
        eErrorNotFound = 8,
        eErrorNoCompare = 9,
        eErrorNoFind = 10
    };

    // How the first record compares with the second.
    enum CompareResult { eCompareLess = -1, eCompareEqual = 0, eCompareGreater = 1 };

    typedef boost::function<CompareResult(Extent const&, Extent const&)> CompareFunction;
    typedef boost::function<bool(Extent const&, Extent const&)> EqualFunction;

    // Whole records in one buffer: the length in use and a read position.
    class Page {
    public:
        explicit Page(unsigned capacity = 0);

        unsigned capacity() const { return muiCapacity; }
        unsigned length() const { return moBuffer.size(); }
        unsigned position() const { return moBuffer.offset(); }
        unsigned remaining() const { return moBuffer.available(); }
        char* data() { return moBuffer.data(); }
        char const* data() const { return moBuffer.data(); }

        void empty();
        void release();
        void setPosition(unsigned position) { moBuffer.offset(position); }
        // Keeps the first length bytes; the position ends there.
        void cut(unsigned length);
        // Makes room for length bytes read into data(); position 0.
        void resize(unsigned length);

        // The record at the position, the position moving past it;
        // eErrorIncomplete when no whole record is left.
        Error next(Extent& record);
        // Appends a record at the end; the position stays at the end.
        Error append(void const* data, unsigned n);
        void swap(Page& other);

    private:
        Buffer moBuffer;
        unsigned muiCapacity;
    };

    // One sorted run: the list offset of its first record and its count.
    struct Merge {
        std::uint64_t muiOffset;
        std::uint64_t muiCount;
    };

    PagedList();
    PagedList(CompareFunction const& compare, EqualFunction const& equal, unsigned pageSize = 32768,
              unsigned sortSize = 16777216, QString const& path = QString(), bool flushEachWrite = false);
    PagedList(CompareFunction const& compare, EqualFunction const& equal, PagedList const& other,
              QString const& path = QString(), bool flushEachWrite = false);
    PagedList(PagedList const& other, QString const& path, bool flushEachWrite = false);
    PagedList(PagedList const& other);
    PagedList& operator=(PagedList const& other);
    ~PagedList();

    bool write(Extent const& record);
    bool write(QByteArray const& record);
    bool write(void const* data, unsigned n);

    // The record at the position. The first two give a view into the page,
    // good until the next operation on the list; the third copies it.
    bool read(Extent& record);
    bool read(void const*& data, unsigned& n);
    bool read(QByteArray& record);

    std::uint64_t getPosition() const;
    bool setPosition(std::uint64_t position);
    bool setPositionStart();
    bool setPositionEnd();

    void clear();
    void deleteOnClose();
    QString path() const;
    bool isSorted() const { return mbSorted; }
    Error lastError() const { return meLastError; }
    explicit operator bool() const { return mbValid; }

    // Orders the records by the compare function; the list ends at
    // position 0 and marked sorted.
    bool sort();

    // Looks a record up from the current position on, with the equal
    // function or else the compare function (stopping early on a sorted
    // list). position receives the matching record's offset; the list's
    // own position does not change.
    bool find(std::uint64_t& position, Extent const& target);
    bool find(std::uint64_t& position, void const* data, unsigned n);
    bool find(std::uint64_t& position, QByteArray const& target);

private:
    typedef QVarLengthArray<Extent, 256> SortArray;

    bool flush();
    Error load();
    void invalidate(Error code);
    void initialize(PagedList const& other, QString const& path, bool flushEachWrite);
    bool copyFile(PagedList const& other, QString const& path);
    unsigned heapsort(Page& page, SortArray& array);
    void merge(QList<Merge>& runs, std::unique_ptr<RawFile>& other);

    void syncronize(std::uint64_t position);
    Error writeOut();
    Error truncateAtPosition();
    bool createTemporary(std::unique_ptr<RawFile>& file, char const* failure);
    bool sortInMemory();
    bool sortOnePage();
    bool sortInRuns();
    bool keepSortedInOwnFile(std::unique_ptr<RawFile>& own);
    bool loadRecords(RawFile& file, std::uint64_t offset, Page& page, unsigned n);

    bool mbValid;
    std::unique_ptr<RawFile> mpoFile;
    Error meLastError;
    Page moPage;
    std::uint64_t muiPageOffset;
    unsigned muiSortSize;
    bool mbWriteMode;
    bool mbSorted;
    CompareFunction moCompare;
    EqualFunction moEqual;
    bool mbDeferred;
    std::uint64_t muiDeferredPosition;
    bool mbFlushEachWrite;
    // The file is removed when closed (a spill or sort file, or marked so).
    bool mbTemporaryFile;
};

} // namespace Quarn

#endif
