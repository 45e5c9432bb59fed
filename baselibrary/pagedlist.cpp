/*
 * Stores variable-length records in order through one page in memory that fronts a file; a list
 * without a path lives in its page until that is full or flushed, then moves to a temporary file.
 * Writing cuts the list off at the current position and appends, while reading hands out views
 * into the page. Positions are byte offsets, and moves within a file are postponed until the next
 * read or write. Sorting uses one page if the records fit, otherwise sorted runs merged eight at a
 * time between two files. A failed file step makes the list invalid, after which it reads and
 * writes nothing.
 */
#include "baselibrary/pagedlist.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Quarn {

namespace {

constexpr unsigned COPY_PIECE = 65536;
constexpr unsigned RECORD_HEADER = 8;

// The space a record takes in a page and on file: header plus data rounded up to 8, so 0 bytes
// take 8, 5 take 16 and 9 take 24. Each record thus starts at a multiple of 8, which setPosition()
// relies on. The 64-bit sum keeps a length near 4 GiB from wrapping to a small size.
std::uint64_t recordSize(std::uint64_t length)
{
    return RECORD_HEADER + ((length + 7) & ~std::uint64_t(7));
}

// Copies the whole content of one file into another (which is written from
// its current position). failure names what went wrong.
bool copyContent(RawFile& from, RawFile& to, char const*& failure)
{
    // This moves the source file's position. A list that is being copied does not notice, since
    // loadRecords() and writeOut() set the position before each transfer.
    if (!from.setPosition(0, RawFile::eStart)) {
        failure = "Failed to rewind other file";
        return false;
    }
    Buffer piece(COPY_PIECE);
    for (;;) {
        // A new extent each round, as its offset counts the bytes that arrived and its remainder
        // those that did not.
        Extent in(piece.data(), COPY_PIECE);
        if (!from.read(in)) {
            failure = "Error reading other file";
            return false;
        }
        if (in.offset() == 0)
            return true;
        Extent const out(piece.data(), in.offset());
        if (!to.write(out)) {
            failure = "Failed to write to file";
            return false;
        }
        // A short read means the end: 65636 bytes come as one full piece and one of 100. An exact
        // multiple of the piece ends with a read of 0 bytes above.
        if (in.available() != 0)
            return true;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Page

PagedList::Page::Page(unsigned capacity) : muiCapacity(capacity)
{
    // The buffer is brought to its full size once and then emptied, ahead of the first append. A
    // page of capacity 0 can take no record at all, since even an empty one needs 8 bytes.
    if (capacity != 0) {
        moBuffer.size(capacity);
        empty();
    }
}

void PagedList::Page::empty()
{
    moBuffer.size(0);
    moBuffer.available(0);
}

void PagedList::Page::release()
{
    moBuffer.reset();
}

void PagedList::Page::cut(unsigned length)
{
    moBuffer.size(length);
    moBuffer.available(0);
}

// Puts the position at the first byte, for a caller about to fill the page through data(); cut()
// puts it at the end, ready for appending.
void PagedList::Page::resize(unsigned length)
{
    moBuffer.size(length);
    moBuffer.offset(0);
}

void PagedList::Page::swap(Page& other)
{
    moBuffer.swap(other.moBuffer);
    std::swap(muiCapacity, other.muiCapacity);
}

// Gives a view of the next record's data, without header and padding, and steps over it. The view
// points into the page and is good only until the page is refilled or changed. Anything less than
// a whole record, an empty rest included, gives eErrorIncomplete and leaves the position at the
// record's start, where load() continues.
PagedList::Error PagedList::Page::next(Extent& record)
{
    unsigned const left = moBuffer.available();
    if (left < RECORD_HEADER)
        return eErrorIncomplete;
    char const* at = moBuffer.at();
    std::uint32_t const length = qFromLittleEndian<quint32>(at);
    std::uint64_t const full = recordSize(length);
    // Compared in 64 bits, so a damaged length such as 0xFFFFFFFF is found too long, and the cast
    // below cannot lose anything.
    if (full > left)
        return eErrorIncomplete;
    record = Extent(at + RECORD_HEADER, length);
    moBuffer.used(static_cast<unsigned>(full));
    return eErrorNone;
}

PagedList::Error PagedList::Page::append(void const* data, unsigned n)
{
    std::uint64_t const full = recordSize(n);
    // Too large means that not even an empty page can hold the record; page full means that it
    // will fit once the page has been flushed. write() depends on this difference.
    if (full > muiCapacity)
        return eErrorTooLarge;
    unsigned const end = moBuffer.size();
    if (end + full > muiCapacity)
        return eErrorPageFull;
    moBuffer.size(end + static_cast<unsigned>(full));
    // Taken after the size has grown, so it is right even if the growth moved the bytes.
    char* at = moBuffer.data() + end;
    qToLittleEndian<quint32>(n, at);
    qToLittleEndian<quint32>(0, at + 4);
    if (n != 0)
        std::memcpy(at + RECORD_HEADER, data, n);
    // Zeroes the padding so that stale page bytes do not reach the file; 5 bytes of data are
    // followed by 3 zeros.
    std::memset(at + RECORD_HEADER + n, 0, static_cast<unsigned>(full) - RECORD_HEADER - n);
    moBuffer.available(0);
    return eErrorNone;
}

// ---------------------------------------------------------------------------
// Construction

PagedList::PagedList() : PagedList(CompareFunction(), EqualFunction()) {}

// A path is opened, or created if it cannot be opened, and the list starts at its end so that the
// first write appends. Without a path flushEachWrite is ignored. The sort size is raised to at
// least one page, so that a sort run can hold any record a page can. A record must fit into one
// page on reading as on writing, so a file needs a page size that holds its largest record.
PagedList::PagedList(CompareFunction const& compare, EqualFunction const& equal, unsigned pageSize,
                     unsigned sortSize, QString const& path, bool flushEachWrite)
    : mbValid(true), meLastError(eErrorNone), moPage(pageSize), muiPageOffset(0),
      muiSortSize(std::max(pageSize, sortSize)), mbWriteMode(false), mbSorted(false), moCompare(compare),
      moEqual(equal), mbDeferred(false), muiDeferredPosition(0), mbFlushEachWrite(false), mbTemporaryFile(false)
{
    QTRACE_IN(eTracePagedList, << pageSize << sortSize << path << flushEachWrite);
    if (!path.isEmpty()) {
        mbFlushEachWrite = flushEachWrite;
        mpoFile = std::make_unique<RawFile>();
        if (!mpoFile->open(path, RawFile::eReadWrite) && !mpoFile->create(path, RawFile::eReadWrite)) {
            QTRACE(eTracePagedList, TraceAlways, << "Failed to create backing file" << path
                                                << TraceErrorCode(mpoFile->lastError()));
            invalidate(eErrorFile);
        } else {
            std::uint64_t end = mpoFile->size();
            if (end % 8 != 0) {
                // A record cut off at the end is no record; the next write
                // replaces it.
                QTRACE(eTracePagedList, TraceAlways, << "Incomplete record at end of" << path << end);
                // setPosition() refuses an offset that is not a multiple of 8; 1029 becomes 1024.
                end -= end % 8;
            }
            setPosition(end);
        }
    }
    QTRACE_OUT(eTracePagedList, << mbValid);
}

PagedList::PagedList(CompareFunction const& compare, EqualFunction const& equal, PagedList const& other,
                     QString const& path, bool flushEachWrite)
    : mbValid(true), meLastError(eErrorNone), muiPageOffset(0), muiSortSize(0), mbWriteMode(false),
      mbSorted(false), moCompare(compare), moEqual(equal), mbDeferred(false), muiDeferredPosition(0),
      mbFlushEachWrite(false), mbTemporaryFile(false)
{
    initialize(other, path, flushEachWrite);
    // initialize() took over the other list's sorted flag, which speaks for that list's compare
    // function. With another order, find() would stop too early.
    mbSorted = false;
}

PagedList::PagedList(PagedList const& other, QString const& path, bool flushEachWrite)
    : mbValid(true), meLastError(eErrorNone), muiPageOffset(0), muiSortSize(0), mbWriteMode(false),
      mbSorted(false), moCompare(other.moCompare), moEqual(other.moEqual), mbDeferred(false),
      muiDeferredPosition(0), mbFlushEachWrite(false), mbTemporaryFile(false)
{
    // The compare function comes from the other list too, so its sorted flag keeps its meaning
    // here.
    initialize(other, path, flushEachWrite);
}

PagedList::PagedList(PagedList const& other) : PagedList(other, QString(), false) {}

PagedList& PagedList::operator=(PagedList const& other)
{
    // Releasing mpoFile below would otherwise drop the very file to copy from.
    if (this == &other)
        return *this;
    if (!other.mbValid) {
        invalidate(other.meLastError);
        // invalidate() keeps the earlier error of a list that is already invalid, so the other
        // list's code is set here in any case.
        meLastError = other.meLastError;
        return *this;
    }
    // The list gives up its own file and path: the copy lives in memory, or in a temporary file if
    // the other list has a file.
    mpoFile.reset();
    moCompare = other.moCompare;
    moEqual = other.moEqual;
    initialize(other, QString(), false);
    return *this;
}

PagedList::~PagedList()
{
    // Without a file flush() would create a temporary one only for it to be dropped at once.
    if (mbValid && mpoFile)
        flush();
}

// Takes the other list's state and a copy of its records. The other list is
// only read: its page travels in this list's page, so nothing of it need be
// written out first.
void PagedList::initialize(PagedList const& other, QString const& path, bool flushEachWrite)
{
    QTRACE_IN(eTracePagedList, << other.path() << path << flushEachWrite);
    mpoFile.reset();
    mbValid = other.mbValid;
    meLastError = other.meLastError;
    moPage = other.moPage;
    muiSortSize = other.muiSortSize;
    muiPageOffset = other.muiPageOffset;
    mbWriteMode = other.mbWriteMode;
    mbSorted = other.mbSorted;
    mbDeferred = other.mbDeferred;
    muiDeferredPosition = other.muiDeferredPosition;
    mbFlushEachWrite = false;
    mbTemporaryFile = false;
    if (!mbValid) {
        moPage.release();
        return;
    }
    if (other.mpoFile) {
        if (!copyFile(other, path))
            return;
    } else if (!path.isEmpty()) {
        // A memory-only list copied to a path is kept there from the start.
        mpoFile = std::make_unique<RawFile>();
        // A list without a file has its whole content in the page, starting at offset 0.
        Extent const records(moPage.data(), moPage.length());
        if (!mpoFile->create(path, RawFile::eReadWrite) || !mpoFile->truncate(0, false) || !mpoFile->write(records)) {
            QTRACE(eTracePagedList, TraceAlways, << "Failed to create backing file" << path
                                                << TraceErrorCode(mpoFile->lastError()));
            invalidate(eErrorFile);
            return;
        }
        // The page is in the file now; in write mode setPositionEnd() would write it a second
        // time.
        mbWriteMode = false;
    }
    if (!path.isEmpty())
        mbFlushEachWrite = flushEachWrite;
    // If the other list was in write mode with a file, this writes the copied page into the new
    // file, at the offset it had in the old one. The copy is then positioned for appending,
    // wherever the other list stood.
    setPositionEnd();
    QTRACE_OUT(eTracePagedList, << mbValid);
}

bool PagedList::copyFile(PagedList const& other, QString const& path)
{
    QString const name = path.isEmpty() ? Context::temporaryFileName() : path;
    mpoFile = std::make_unique<RawFile>();
    if (!mpoFile->create(name, RawFile::eReadWrite) || !mpoFile->truncate(0, false)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to create backing file" << name
                                            << TraceErrorCode(mpoFile->lastError()));
        invalidate(eErrorFile);
        return false;
    }
    if (path.isEmpty()) {
        // Marked before the content is copied, so that a failed copy leaves no file behind once
        // invalidate() closes it.
        mpoFile->deleteOnClose();
        mbTemporaryFile = true;
    }
    char const* failure = nullptr;
    if (!copyContent(*other.mpoFile, *mpoFile, failure)) {
        QTRACE(eTracePagedList, TraceAlways, << failure << other.path() << name);
        invalidate(eErrorFile);
        return false;
    }
    return true;
}

// file may be mpoFile itself, as in flush(), or a separate one for sorting; in both cases a
// failure makes the whole list invalid.
bool PagedList::createTemporary(std::unique_ptr<RawFile>& file, char const* failure)
{
    // The context creates the file under a new name (none on a thread
    // without a context, which has nowhere to spill).
    QString const name = Context::temporaryFileName();
    file = std::make_unique<RawFile>();
    if (name.isEmpty() || !file->create(name, RawFile::eReadWrite)) {
        QTRACE(eTracePagedList, TraceAlways, << failure << name << TraceErrorCode(file->lastError()));
        invalidate(eErrorFile);
        return false;
    }
    file->deleteOnClose();
    return true;
}

// ---------------------------------------------------------------------------
// Page and file steps

void PagedList::syncronize(std::uint64_t position)
{
    QTRACE(eTracePagedList, TraceVerbose, << "syncronize" << position);
    // The end of the page counts as inside. A page at 4096 holding 1024 bytes serves 4096 to 5120
    // by moving its position; 5128 empties it and only notes the offset, and read() loads from
    // there later. The emptied page is not written, so records still pending must have been
    // written out before.
    if (position < muiPageOffset || position > muiPageOffset + moPage.length()) {
        moPage.empty();
        muiPageOffset = position;
    } else {
        moPage.setPosition(static_cast<unsigned>(position - muiPageOffset));
    }
}

// Writes the page at its offset and moves the offset behind it, so that the emptied page continues
// where the written bytes end. Without a file the page is the only copy and is kept. A failure
// changes neither page nor offset; the caller then invalidates the list.
PagedList::Error PagedList::writeOut()
{
    if (moPage.length() == 0 || !mpoFile)
        return eErrorNone;
    if (!mpoFile->setPosition(static_cast<std::int64_t>(muiPageOffset), RawFile::eStart)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to position for write" << path() << muiPageOffset);
        return eErrorFile;
    }
    Extent const out(moPage.data(), moPage.length());
    if (!mpoFile->write(out)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to write data to file" << path()
                                            << TraceErrorCode(mpoFile->lastError()));
        return eErrorFile;
    }
    muiPageOffset += moPage.length();
    moPage.empty();
    return eErrorNone;
}

// Discards everything behind the page's position before writing starts. With a file the page is
// emptied too, since the records ahead of the position are already on file; without one they exist
// only in the page, so it is merely cut.
PagedList::Error PagedList::truncateAtPosition()
{
    unsigned const position = moPage.position();
    if (!mpoFile) {
        moPage.cut(position);
        return eErrorNone;
    }
    muiPageOffset += position;
    moPage.empty();
    if (!mpoFile->truncate(muiPageOffset, false)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to trucate file" << path() << muiPageOffset
                                            << TraceErrorCode(mpoFile->lastError()));
        return eErrorFile;
    }
    return eErrorNone;
}

bool PagedList::loadRecords(RawFile& file, std::uint64_t offset, Page& page, unsigned n)
{
    if (!file.setPosition(static_cast<std::int64_t>(offset), RawFile::eStart)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to position for read" << file.path() << offset);
        page.empty();
        return false;
    }
    page.resize(n);
    Extent into(page.data(), n);
    // A read that falls short is a failure, so callers limit n to what the file holds. The page is
    // emptied then, lest half-filled bytes pass for records.
    if (!file.read(into) || into.available() != 0) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to read data from file" << file.path() << offset << n
                                            << TraceErrorCode(file.lastError()));
        page.empty();
        return false;
    }
    return true;
}

PagedList::Error PagedList::load()
{
    // Skips only what next() has consumed. If a page of 4096 bytes from offset 0 ends within a
    // record that starts at 4080, the next load starts at 4080 and brings that record in whole.
    muiPageOffset += moPage.position();
    moPage.empty();
    if (!mpoFile) {
        QTRACE(eTracePagedList, TraceAlways, << "File is not valid");
        return eErrorFile;
    }
    std::uint64_t const size = mpoFile->size();
    if (size <= muiPageOffset)
        return eErrorEnd;
    unsigned const n = static_cast<unsigned>(std::min<std::uint64_t>(size - muiPageOffset, moPage.capacity()));
    return loadRecords(*mpoFile, muiPageOffset, moPage, n) ? eErrorNone : eErrorFile;
}

void PagedList::invalidate(Error code)
{
    // The first error stays and later calls change nothing. Assigning a valid list makes this one
    // usable again, through initialize().
    if (!mbValid)
        return;
    mbValid = false;
    if (mpoFile)
        mpoFile->close();
    moPage.release();
    meLastError = code;
}

bool PagedList::flush()
{
    if (!mbValid) {
        QTRACE(eTracePagedList, TraceDebug, << "Invalid");
        return false;
    }
    // Outside write mode nothing is pending: the page repeats bytes of the file or, without a
    // file, is itself the whole list.
    if (!mbWriteMode)
        return true;
    // The first flush of a list in memory. Its page begins at offset 0, so writing it out moves
    // the whole list into the temporary file.
    if (!mpoFile) {
        if (!createTemporary(mpoFile, "Failed to create a file"))
            return false;
        mbTemporaryFile = true;
    }
    Error const result = writeOut();
    if (result != eErrorNone) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to flush file" << path());
        invalidate(result);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Records and positions

bool PagedList::write(Extent const& record)
{
    if (!mbValid)
        return false;
    // The first write after reading or positioning drops everything from the current position on:
    // setPosition(0) and one successful write leave a list of one record. Further writes skip this
    // step, even after a flush, which does not end write mode.
    if (!mbWriteMode) {
        // truncateAtPosition() works from the page's position, so a postponed move has to be
        // carried out first.
        if (mbDeferred) {
            syncronize(muiDeferredPosition);
            mbDeferred = false;
        }
        Error const result = truncateAtPosition();
        if (result != eErrorNone) {
            invalidate(result);
            return false;
        }
        mbWriteMode = true;
        mbSorted = false;
    }
    Error result = moPage.append(record.data(), record.size());
    if (result == eErrorPageFull) {
        // A list in memory gets its temporary file here. The page is empty afterwards, and page
        // full implies that the record fits an empty page, so the second append finds room.
        if (!flush())
            return false;
        result = moPage.append(record.data(), record.size());
    }
    if (result != eErrorNone) {
        // A record too large for a page is refused without making the list invalid.
        meLastError = result;
        return false;
    }
    if (mbFlushEachWrite)
        return flush();
    return true;
}

bool PagedList::write(QByteArray const& record)
{
    return write(Extent(record.constData(), static_cast<unsigned>(record.size())));
}

bool PagedList::write(void const* data, unsigned n)
{
    return write(Extent(data, n));
}

// The record is a view into the page, so it must be used before the next call that moves or
// changes the page; the QByteArray overload makes a copy.
bool PagedList::read(Extent& record)
{
    if (!mbValid)
        return false;
    // Writing leaves the position at the end, so a read straight after it can only report the end;
    // setPosition() has to come first to read anything back. Without a file the records stay in
    // the page and only the mode changes.
    if (mbWriteMode) {
        if (mpoFile) {
            Error const result = writeOut();
            if (result != eErrorNone) {
                invalidate(result);
                return false;
            }
        }
        mbWriteMode = false;
        meLastError = eErrorEnd;
        return false;
    }
    if (mbDeferred) {
        syncronize(muiDeferredPosition);
        mbDeferred = false;
    }
    Error result = moPage.next(record);
    // The page is used up or ends within a record. In memory that is the end of the list; with a
    // file the next load may bring more.
    if (result == eErrorIncomplete) {
        if (!mpoFile) {
            meLastError = eErrorEnd;
            return false;
        }
        result = load();
        if (result == eErrorEnd) {
            meLastError = eErrorEnd;
            return false;
        }
        if (result != eErrorNone) {
            invalidate(result);
            return false;
        }
        if (moPage.next(record) != eErrorNone) {
            // Only a damaged file has bytes here that hold no whole record.
            QTRACE(eTracePagedList, TraceAlways, << "Incomplete record at" << muiPageOffset << "of" << path());
            meLastError = eErrorEnd;
            return false;
        }
    }
    meLastError = eErrorNone;
    return true;
}

bool PagedList::read(void const*& data, unsigned& n)
{
    Extent record;
    if (!read(record))
        return false;
    data = record.data();
    n = record.size();
    return true;
}

bool PagedList::read(QByteArray& record)
{
    Extent view;
    if (!read(view))
        return false;
    record = QByteArray(view.data(), static_cast<qsizetype>(view.size()));
    return true;
}

std::uint64_t PagedList::getPosition() const
{
    // A postponed move already counts, so the result is what setPosition() was given.
    if (mbDeferred)
        return muiDeferredPosition;
    return muiPageOffset + (mbWriteMode ? moPage.length() : moPage.position());
}

// Only the multiple of 8 and the range are tested, not whether a record starts there: an offset
// within a record would have its data read as a header. Pass 0, the end, or a position obtained
// from getPosition() or find().
bool PagedList::setPosition(std::uint64_t position)
{
    if (!mbValid)
        return false;
    meLastError = eErrorNone;
    if (position % 8 != 0) {
        meLastError = eErrorPosition;
        return false;
    }
    if (mpoFile) {
        // Has to precede the range test, as the file's size does not count records still in the
        // page.
        if (mbWriteMode) {
            Error const result = writeOut();
            if (result != eErrorNone) {
                invalidate(result);
                return false;
            }
            mbWriteMode = false;
        }
        if (position > mpoFile->size()) {
            meLastError = eErrorPosition;
            return false;
        }
        // The page is neither loaded nor dropped until the next read or write, so a move away and
        // back again costs no reading, and a target within the page reuses its bytes.
        mbDeferred = true;
        muiDeferredPosition = position;
        QTRACE(eTracePagedList, TraceVerbose, << "Defer syncronize to" << position);
        return true;
    }
    if (position > moPage.length()) {
        meLastError = eErrorPosition;
        return false;
    }
    syncronize(position);
    mbDeferred = false;
    mbWriteMode = false;
    return true;
}

bool PagedList::setPositionStart()
{
    QTRACE(eTracePagedList, TraceVerbose, << "setPositionStart");
    return setPosition(0);
}

bool PagedList::setPositionEnd()
{
    if (!mbValid)
        return false;
    if (!mpoFile)
        return setPosition(moPage.length());
    // The pending page goes out first, so that the file's size is the true end of the list.
    if (mbWriteMode) {
        Error const result = writeOut();
        if (result != eErrorNone) {
            invalidate(result);
            return false;
        }
        mbWriteMode = false;
    }
    return setPosition(mpoFile->size());
}

void PagedList::clear()
{
    if (!mbValid)
        return;
    // The file stays in use, without content; records still in the page are dropped unwritten.
    if (mpoFile && !mpoFile->truncate(0, false)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to trucate file" << path()
                                            << TraceErrorCode(mpoFile->lastError()));
        invalidate(eErrorFile);
        return;
    }
    moPage.empty();
    muiPageOffset = 0;
    mbWriteMode = false;
    mbSorted = false;
    mbDeferred = false;
    mbFlushEachWrite = false;
}

void PagedList::deleteOnClose()
{
    // Does nothing for a list in memory; a file that flush() creates for it later is temporary
    // anyway.
    if (mpoFile) {
        mpoFile->deleteOnClose();
        mbTemporaryFile = true;
    }
}

QString PagedList::path() const
{
    return mpoFile ? mpoFile->path() : QString();
}

// ---------------------------------------------------------------------------
// Sorting

namespace {

// Sorting writes many records; the flush-after-every-write setting is held
// back meanwhile (the sort ends with the whole list written out).
class FlushEachWriteHold {
public:
    // The destructor puts the setting back, so every early return from a sort restores it as well.
    explicit FlushEachWriteHold(bool& setting) : mrSetting(setting), mbSaved(setting) { mrSetting = false; }
    ~FlushEachWriteHold() { mrSetting = mbSaved; }

private:
    bool& mrSetting;
    bool mbSaved;
};

unsigned passesFor(std::uint64_t runs)
{
    unsigned passes = 0;
    while (runs > 1) {
        // Eight runs become one, and a remainder counts as a whole run: 65 runs give 9, then 2,
        // then 1, which makes 3 passes. The number only goes to the trace; merge() loops until one
        // run is left.
        runs = (runs + 7) / 8;
        ++passes;
    }
    return passes;
}

} // namespace

// Sorts views and moves no record data: the array refers to records where they lie in the page, so
// the page must stay unchanged until the array has been written out. The page's position ends
// behind the last whole record, from which sortInRuns() works out its next load. Equal records may
// change their order.
unsigned PagedList::heapsort(Page& page, SortArray& array)
{
    array.clear();
    Extent record;
    while (page.next(record) == eErrorNone)
        array.append(record);
    qsizetype const n = array.size();
    auto less = [this](Extent const& a, Extent const& b) { return moCompare(a, b) == eCompareLess; };
    // Builds a heap with the greatest record at index 0 by letting each new element rise past
    // smaller parents; the element at 4, for instance, is compared with its parent at 1.
    for (qsizetype j = 1; j < n; ++j) {
        qsizetype child = j;
        while (child > 0) {
            qsizetype const parent = (child - 1) / 2;
            if (!less(array[parent], array[child]))
                break;
            std::swap(array[parent], array[child]);
            child = parent;
        }
    }
    // Moves the greatest record to the end of the shrinking heap and lets the one swapped to the
    // front sink. Indices from k on are final, so both children are tested against k.
    for (qsizetype k = n - 1; k > 0; --k) {
        std::swap(array[0], array[k]);
        qsizetype i = 0;
        for (;;) {
            qsizetype const left = 2 * i + 1;
            if (left >= k)
                break;
            qsizetype larger = left;
            if (left + 1 < k && less(array[left], array[left + 1]))
                larger = left + 1;
            if (!less(array[i], array[larger]))
                break;
            std::swap(array[i], array[larger]);
            i = larger;
        }
    }
    return static_cast<unsigned>(n);
}

bool PagedList::sort()
{
    QTRACE_IN(eTracePagedList, << path());
    if (!moCompare) {
        QTRACE(eTracePagedList, TraceAlways, << "No Compare function supplied");
        meLastError = eErrorNoCompare;
        return false;
    }
    if (!mbValid)
        return false;
    mbSorted = false;
    // Writes out a pending page, so that the file's size below covers every record, and puts the
    // page of a list in memory at its start, where heapsort() begins.
    if (!setPosition(0))
        return false;
    FlushEachWriteHold hold(mbFlushEachWrite);
    bool sorted;
    // With a sort size of 65536, a file of 65536 bytes is sorted in one page and one of 65544 in
    // runs.
    if (!mpoFile)
        sorted = sortInMemory();
    else if (mpoFile->size() <= muiSortSize)
        sorted = sortOnePage();
    else
        sorted = sortInRuns();
    QTRACE_OUT(eTracePagedList, << sorted);
    return sorted;
}

bool PagedList::sortInMemory()
{
    SortArray array;
    heapsort(moPage, array);
    // The array refers into moPage, so the sorted records need a page of their own until the swap.
    // They take the same space in any order, so this capacity is enough.
    Page sorted(moPage.capacity());
    for (Extent const& record : array)
        sorted.append(record.data(), record.size());
    moPage.swap(sorted);
    setPosition(0);
    mbSorted = true;
    return true;
}

bool PagedList::sortOnePage()
{
    QTRACE(eTracePagedList, TraceDebug, << "Fits into one sort page");
    std::uint64_t const size = mpoFile->size();
    Page whole(static_cast<unsigned>(size));
    QTRACE(eTracePagedList, TraceDebug, << "Load single sort page");
    if (!loadRecords(*mpoFile, 0, whole, static_cast<unsigned>(size))) {
        invalidate(eErrorFile);
        return false;
    }
    SortArray array;
    heapsort(whole, array);
    // The first write below truncates the file to 0; from then on the page loaded above holds the
    // only full copy of the records, and the array refers into it.
    setPositionStart();
    QTRACE(eTracePagedList, TraceDebug, << "Write out single sort page");
    for (Extent const& record : array)
        if (!write(record))
            return false;
    if (!setPosition(0))
        return false;
    // Set last, because write() clears the flag.
    mbSorted = true;
    return true;
}

bool PagedList::sortInRuns()
{
    std::unique_ptr<RawFile> sortFile;
    if (!createTemporary(sortFile, "Failed to create sort file"))
        return false;
    bool const ownIsTemporary = mbTemporaryFile;
    RawFile* const own = mpoFile.get();
    // The list's own file becomes the input and the sort file takes its place, so that write() and
    // flush() fill the sort file in the usual way. The bare pointer own tells at the end which of
    // the two files mpoFile holds.
    std::unique_ptr<RawFile> input = std::move(mpoFile);
    mpoFile = std::move(sortFile);
    moPage.empty();
    muiPageOffset = 0;
    mbDeferred = false;
    mbWriteMode = false;

    QTRACE(eTracePagedList, TraceDebug, << "Load pages and sort them");
    QList<Merge> runs;
    {
        Page run(muiSortSize);
        SortArray array;
        std::uint64_t const inputSize = input->size();
        std::uint64_t inputOffset = 0;
        for (;;) {
            // A record cut off at the end of one load starts the next.
            inputOffset += run.position();
            run.empty();
            if (inputOffset >= inputSize)
                break;
            unsigned const n = static_cast<unsigned>(std::min<std::uint64_t>(muiSortSize, inputSize - inputOffset));
            if (!loadRecords(*input, inputOffset, run, n)) {
                invalidate(eErrorFile);
                return false;
            }
            unsigned const count = heapsort(run, array);
            // Without a whole record the position stays 0, and the loop would load the same bytes
            // again without end.
            if (count == 0) {
                QTRACE(eTracePagedList, TraceAlways, << "Incomplete record at" << inputOffset << "of" << input->path());
                break;
            }
            QTRACE(eTracePagedList, TraceDebug, << "Read" << count << "at" << inputOffset);
            for (Extent const& record : array)
                if (!write(record))
                    return false;
            // Sorting changes the order of the records but not their sizes, so the run starts at
            // the same offset in the sort file as in the input.
            runs.append(Merge{inputOffset, count});
        }
    }
    QTRACE(eTracePagedList, TraceDebug, << "flush the last page");
    if (!flush())
        return false;
    merge(runs, input);
    if (!mbValid)
        return false;
    // merge() swaps the files once per pass: after an odd number of passes the result is in the
    // list's own file, after an even number or none in the sort file.
    if (mpoFile.get() != own) {
        if (ownIsTemporary) {
            // Both files are temporary: the list simply stays on the sorted one.
            mbTemporaryFile = true;
        } else if (!keepSortedInOwnFile(input)) {
            return false;
        }
    }
    // Whichever way was taken, this is now a temporary file that is no longer needed, and closing
    // it deletes it.
    input.reset();
    if (!setPosition(0))
        return false;
    mbSorted = true;
    return true;
}

// The last pass ended on the temporary sort file: its records are written
// into the list's own file, which the list keeps.
bool PagedList::keepSortedInOwnFile(std::unique_ptr<RawFile>& own)
{
    // Copies from the file alone, so the last page must have been flushed; sortInRuns() and each
    // pass of merge() do so.
    QTRACE(eTracePagedList, TraceDebug, << "Copy sorted records into" << own->path());
    if (!own->truncate(0, false)) {
        QTRACE(eTracePagedList, TraceAlways, << "Failed to trucate file" << own->path()
                                            << TraceErrorCode(own->lastError()));
        invalidate(eErrorFile);
        return false;
    }
    char const* failure = nullptr;
    if (!copyContent(*mpoFile, *own, failure)) {
        QTRACE(eTracePagedList, TraceAlways, << failure << mpoFile->path() << own->path());
        invalidate(eErrorFile);
        return false;
    }
    // The sort file passes to the caller, who closes it. The page and its offset belonged to that
    // file, so they start afresh for the other one.
    std::swap(mpoFile, own);
    moPage.empty();
    muiPageOffset = 0;
    mbWriteMode = false;
    mbDeferred = false;
    return true;
}

void PagedList::merge(QList<Merge>& runs, std::unique_ptr<RawFile>& other)
{
    // One run being read: its page and that page's offset in the input, the record on offer, and
    // the number of records after it. The current record is a view into the page, so it has to be
    // written before the cursor advances.
    struct Cursor {
        Page moPage;
        std::uint64_t muiFileOffset = 0;
        std::uint64_t muiRemaining = 0;
        Extent moCurrent;
    };
    unsigned const pageSize = moPage.capacity();
    std::vector<Cursor> cursors(static_cast<std::size_t>(std::min<qsizetype>(8, runs.size())));
    for (Cursor& cursor : cursors) {
        Page fresh(pageSize);
        cursor.moPage.swap(fresh);
    }
    QTRACE(eTracePagedList, TraceDebug, << "Merge passes expected" << passesFor(static_cast<std::uint64_t>(runs.size())));

    // Loads a cursor's page from the input at its offset and takes a record.
    auto advance = [&](Cursor& cursor, std::uint64_t inputSize) -> bool {
        Error result = cursor.moPage.next(cursor.moCurrent);
        if (result == eErrorIncomplete) {
            cursor.muiFileOffset += cursor.moPage.position();
            cursor.moPage.empty();
            if (cursor.muiFileOffset < inputSize) {
                // Limited by page and file but not by the run, so the page may hold records of the
                // next run as well; the count in muiRemaining is what ends a run.
                unsigned const n = static_cast<unsigned>(std::min<std::uint64_t>(pageSize, inputSize - cursor.muiFileOffset));
                if (!loadRecords(*other, cursor.muiFileOffset, cursor.moPage, n))
                    return false;
                result = cursor.moPage.next(cursor.moCurrent);
            }
        }
        // A cursor advances only while its count promises another record, so running out here is
        // an error, and the callers invalidate the list.
        if (result != eErrorNone) {
            QTRACE(eTracePagedList, TraceAlways, << "Incomplete record at" << cursor.muiFileOffset << "of" << other->path());
            return false;
        }
        return true;
    };
    // Places a cursor after every cursor whose record is not greater.
    auto place = [this](std::vector<Cursor*>& order, Cursor* cursor) {
        // Keeps the cursors in ascending order of their records, so the one at the front has the
        // next record to write.
        auto at = std::find_if(order.begin(), order.end(), [&](Cursor* o) {
            return moCompare(o->moCurrent, cursor->moCurrent) == eCompareGreater;
        });
        order.insert(at, cursor);
    };

    unsigned pass = 0;
    while (mbValid && runs.size() > 1) {
        ++pass;
        // Writes out anything pending and leaves a postponed position of 0, which carries over to
        // the file swapped in: the first write truncates that file, and getPosition() gives 0 as
        // the start of its first run.
        if (!setPosition(0))
            return;
        std::swap(mpoFile, other);
        moPage.empty();
        muiPageOffset = 0;
        QTRACE(eTracePagedList, TraceDebug, << "Pass" << pass << static_cast<unsigned>(runs.size())
                                           << "segments to merge into" << path());
        std::uint64_t const inputSize = other->size();
        QList<Merge> next;
        qsizetype first = 0;
        while (mbValid && first < runs.size()) {
            // With 20 runs the groups are 8, 8 and 4; they leave 3 runs, which the next pass joins
            // into one.
            qsizetype const group = std::min<qsizetype>(8, runs.size() - first);
            std::vector<Cursor*> order;
            for (qsizetype i = 0; i < group; ++i) {
                Merge const& run = runs[first + i];
                Cursor& cursor = cursors[static_cast<std::size_t>(i)];
                cursor.moPage.empty();
                cursor.muiFileOffset = run.muiOffset;
                QTRACE(eTracePagedList, TraceDebug, << "Segment" << static_cast<unsigned>(i) << "Entries" << run.muiCount
                                                   << "at" << run.muiOffset);
                if (run.muiCount == 0)
                    continue;
                if (!advance(cursor, inputSize)) {
                    invalidate(eErrorFile);
                    return;
                }
                cursor.muiRemaining = run.muiCount - 1;
                place(order, &cursor);
            }
            first += group;
            QTRACE(eTracePagedList, TraceDebug, << "Merge" << static_cast<unsigned>(group));
            std::uint64_t const start = getPosition();
            std::uint64_t written = 0;
            while (!order.empty()) {
                Cursor* cursor = order.front();
                if (!write(cursor->moCurrent))
                    return;
                ++written;
                order.erase(order.begin());
                if (cursor->muiRemaining == 0)
                    continue;
                if (!advance(*cursor, inputSize)) {
                    invalidate(eErrorFile);
                    return;
                }
                --cursor->muiRemaining;
                place(order, cursor);
            }
            next.append(Merge{start, written});
        }
        runs = next;
        // This file is the next pass's input or the final result, so its last page has to be
        // written out.
        if (!flush())
            return;
    }
    if (mbValid)
        QTRACE(eTracePagedList, TraceDebug, << "Sorted into" << path());
}

// ---------------------------------------------------------------------------
// Searching

bool PagedList::find(std::uint64_t& position, Extent const& target)
{
    // Searches forward from the current position, not from the start, and returns to it
    // afterwards. In write mode that position is the end, so nothing is found until it has been
    // moved. Without a match the position argument is left as it was.
    QTRACE_INDENT(eTracePagedList, TraceVerbose, 1, << "IN: find");
    if (!moEqual && !moCompare) {
        QTRACE(eTracePagedList, TraceAlways, << "No find function");
        meLastError = eErrorNoFind;
        return false;
    }
    if (!mbValid)
        return false;
    std::uint64_t const remembered = getPosition();
    meLastError = eErrorNotFound;
    bool found = false;
    Extent record;
    for (;;) {
        // Taken before the read steps over the record, so that it is the offset at which
        // setPosition() and read() find it again.
        std::uint64_t const at = getPosition();
        if (!read(record))
            break;
        // The equality function takes precedence when both are set, and then even a sorted list is
        // searched until a match or the end.
        if (moEqual) {
            if (moEqual(target, record)) {
                position = at;
                found = true;
                break;
            }
            continue;
        }
        CompareResult const order = moCompare(record, target);
        if (order == eCompareEqual) {
            position = at;
            found = true;
            break;
        }
        // In a sorted list every later record is at least as great as this one, so none can match.
        if (mbSorted && order == eCompareGreater)
            break;
    }
    if (mbValid)
        setPosition(remembered);
    QTRACE_INDENT(eTracePagedList, TraceVerbose, -1, << "OUT: find" << found);
    return found;
}

bool PagedList::find(std::uint64_t& position, void const* data, unsigned n)
{
    return find(position, Extent(data, n));
}

bool PagedList::find(std::uint64_t& position, QByteArray const& target)
{
    return find(position, Extent(target.constData(), static_cast<unsigned>(target.size())));
}

} // namespace Quarn
