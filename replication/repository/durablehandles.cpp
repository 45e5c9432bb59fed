/*
 * Keeps the open handles on disk so that a restart can take up the table as it stood at an
 * acknowledged sequence. Two slot files take turns: write() puts a whole table into one, append()
 * adds later changes to the same file, and keep() chooses between them after comparing the table
 * with mtWritten. load() picks the newest table not past the acknowledgement and replays its
 * changes, and has to do so before begin() replaces the files. Appending relies on mulEnd and
 * mtWritten matching the file, so both advance only after a write has succeeded.
 */
#include "replication/repository/durablehandles.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/storestate.h"

#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/pagedlist.h"

#include <QDir>
#include <QFile>

#include <zlib.h>

#include <atomic>
#include <cstring>

namespace {

// Where a change record's checked bytes start: after its marker and check.
constexpr unsigned CHECKED_FROM = 8;

std::uint32_t checksum(char const* data, qsizetype size)
{
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(data), static_cast<uInt>(size)));
}

// A record as a paged list keeps it: u32 length, u32 zero, the bytes, zeros
// to the next multiple of 8.
QByteArray framed(QByteArray const& record)
{
    // 13 bytes are padded to 16 and framed in 24, while the length field still says 13. append()
    // writes to the file without the paged list, so these bytes must match what the list's read()
    // expects.
    qsizetype const padded = (record.size() + 7) & ~qsizetype(7);
    QByteArray bytes(8 + padded, '\0');
    std::uint32_t const length = static_cast<std::uint32_t>(record.size());
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(bytes.data() + 8, record.constData(), static_cast<std::size_t>(record.size()));
    return bytes;
}

QByteArray header(std::uint64_t sequence)
{
    AlignedPackBuffer buffer(16);
    buffer.append(static_cast<unsigned>(DurableHandles::FORMAT));
    buffer.append(static_cast<unsigned long long>(sequence));
    Quarn::Extent const bytes = buffer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray countRecord(unsigned count)
{
    AlignedPackBuffer buffer(8);
    buffer.append(count);
    Quarn::Extent const bytes = buffer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Applies one change record to the handle records, when it is whole and
// covers no entry after `acknowledged`; false ends the file's changes.
bool applyChange(QByteArray const& record, std::uint64_t acknowledged, QMap<std::uint32_t, QByteArray>& handles)
{
    AlignedUnpackBuffer buffer;
    buffer.fromRawData(record);
    unsigned marker = 0;
    unsigned check = 0;
    unsigned long long sequence = 0;
    // The size test has to come first, since the checksum's length would go negative for a record
    // under 8 bytes. The sequence lies inside the checked bytes, so it is compared only once the
    // check has matched.
    if (record.size() < static_cast<qsizetype>(CHECKED_FROM) || !buffer.take(marker) ||
        marker != DurableHandles::CHANGES || !buffer.take(check) ||
        check != checksum(record.constData() + CHECKED_FROM, record.size() - CHECKED_FROM) ||
        !buffer.take(sequence) || sequence > acknowledged)
        return false;
    // Work goes on in a copy, so a record that breaks off halfway leaves the handles as the
    // previous change left them.
    QMap<std::uint32_t, QByteArray> changed = handles;
    unsigned removed = 0;
    if (!buffer.take(removed))
        return false;
    for (unsigned i = 0; i < removed; ++i) {
        unsigned handle = 0;
        if (!buffer.take(handle))
            return false;
        changed.remove(handle);
    }
    unsigned added = 0;
    if (!buffer.take(added))
        return false;
    for (unsigned i = 0; i < added; ++i) {
        QByteArray bytes;
        AlignedUnpackBuffer fields;
        unsigned handle = 0;
        if (!buffer.take(bytes) || !fields.fromRawData(bytes).take(handle))
            return false;
        // A handle that changed is carried here as well: insert replaces its old record.
        changed.insert(handle, bytes);
    }
    handles = changed;
    return true;
}

std::atomic<DurableHandles::WriteHookT> gWriteHook{nullptr};

bool writeAllowed(QString const& path)
{
    // One load serves both test and call, so a concurrent setWriteHook(nullptr) cannot slip in a
    // null pointer between them.
    DurableHandles::WriteHookT const hook = gWriteHook.load();
    return hook == nullptr || hook(path);
}

} // namespace

void DurableHandles::setWriteHook(WriteHookT hook)
{
    gWriteHook.store(hook);
}

DurableHandles::DurableHandles(QString const& directory) : msDirectory(directory) {}

QString DurableHandles::path(unsigned slot) const
{
    return QDir(msDirectory).filePath(FILE_NAME + QLatin1Char('.') + QString::number(slot));
}

bool DurableHandles::load(Store& store, SinkHandleTable& table, std::uint64_t acknowledged)
{
    std::shared_ptr<Quarn::PagedList> chosen;
    std::uint64_t chosenSequence = 0;
    unsigned chosenFormat = 0;
    QString chosenPath;
    for (unsigned slot = 0; slot < 2; ++slot) {
        std::shared_ptr<Quarn::PagedList> list = StoreState::open(path(slot));
        AlignedUnpackBuffer head;
        unsigned format = 0;
        unsigned long long sequence = 0;
        if (!list || !StoreState::readRecord(*list, head) || !head.take(format) || format < 1 || format > FORMAT ||
            !head.take(sequence))
            continue;
        REPOSITORY_TRACE(TraceNormal, << "Open handles of" << Quarn::hex << sequence << "in" << path(slot));
        // A table written after the acknowledgement is passed over. With tables of sequence 40 and
        // 55, an acknowledgement of 50 picks 40 and one of 60 picks 55; on a tie slot 1 wins, as
        // it is looked at last.
        if (sequence > acknowledged || (chosen && sequence < chosenSequence))
            continue;
        chosen = std::move(list);
        chosenSequence = sequence;
        chosenFormat = format;
        chosenPath = path(slot);
    }
    if (!chosen)
        return false;
    // The table as written, then its changes up to the acknowledgement.
    QByteArray record;
    AlignedUnpackBuffer buffer;
    unsigned count = 0;
    QMap<std::uint32_t, QByteArray> handles;
    if (chosen->read(record) && buffer.fromRawData(record).take(count)) {
        // The count is tested before the read, so the first change record is left for the loop
        // below.
        for (unsigned i = 0; i < count && chosen->read(record); ++i) {
            unsigned handle = 0;
            AlignedUnpackBuffer fields;
            if (fields.fromRawData(record).take(handle))
                handles.insert(handle, record);
        }
    }
    unsigned changes = 0;
    // Format 1 is read without changes. The first record that is torn or too new ends the replay,
    // because each change builds on the one before it.
    while (chosenFormat >= 2 && chosen->read(record) && applyChange(record, acknowledged, handles))
        ++changes;
    REPOSITORY_TRACE(TraceAlways, << "Take the open handles of" << Quarn::hex << chosenSequence << "and" << changes
                                  << "changes of" << chosenPath << "acknowledged" << Quarn::hex << acknowledged);
    // The count is taken from the handles gathered, which may differ from the one in the file
    // after removals, additions or a short read.
    QList<QByteArray> records{countRecord(static_cast<unsigned>(handles.size()))};
    for (QByteArray const& handle : handles)
        records.append(handle);
    table.load(store, records, SinkHandleTable::eLive);
    return true;
}

DurableHandles::Image DurableHandles::image(SinkHandleTable& table)
{
    QHash<ActiveStream const*, unsigned> used;
    QList<QByteArray> const records = table.records([&](ActiveStream const* stream) {
        auto const known = mtNumbers.constFind(stream);
        // A stream keeps its number from call to call; with fresh numbers an unchanged handle's
        // record could differ from mtWritten and be written again.
        unsigned const number = known != mtNumbers.constEnd() ? known.value() : muiNextNumber++;
        used.insert(stream, number);
        return number;
    });
    // A stream no handle uses any more gives its number up with it.
    mtNumbers = used;
    Image handles;
    // Record 0 is the count, as in the list load() builds, and has no handle.
    for (qsizetype i = 1; i < records.size(); ++i) {
        AlignedUnpackBuffer fields;
        unsigned handle = 0;
        if (fields.fromRawData(records[i]).take(handle))
            handles.insert(handle, records[i]);
    }
    return handles;
}

bool DurableHandles::begin(SinkHandleTable& table, std::uint64_t acknowledged)
{
    // Stream numbering restarts here, so the image must be taken after it.
    forget();
    Image const handles = image(table);
    bool const none = !QFile::exists(path(0)) && !QFile::exists(path(1));
    if (none && handles.isEmpty()) {
        // No file holds a table: no handle is open, as the table says. The
        // first change writes the first file.
        mtWritten = handles;
        // With slot 1 as current and no file open, the first change in keep() goes to slot 1 - 1 =
        // 0.
        muiSlot = 1;
        mbWritten = true;
        return true;
    }
    // The new table first, then the other goes: a kill in between leaves
    // a table of this start that covers every later acknowledgement.
    if (!write(0, handles, acknowledged))
        return false;
    return remove(1);
}

bool DurableHandles::keep(SinkHandleTable& table, std::uint64_t sequence)
{
    Image const handles = image(table);
    // Nothing is written for the new sequence: load() accepts an older table for a later
    // acknowledgement.
    if (mbWritten && handles == mtWritten)
        return true;
    // A change that could not be written leaves the table of the last
    // durable point in place: a restart goes on from there, and nothing
    // after it may be acknowledged.
    if (!mbWritten)
        return write(0, handles, sequence);
    // The whole table goes to the other slot, so the file in use stays readable should the
    // acknowledgement at a restart still be below this sequence.
    if (!moFile || mulChangeBytes >= REWRITE_BYTES)
        return write(1 - muiSlot, handles, sequence);
    return append(handles, sequence);
}

bool DurableHandles::discard()
{
    forget();
    bool const first = remove(0);
    return remove(1) && first;
}

void DurableHandles::forget()
{
    // Only memory is reset; the slot files stay as they are.
    if (moFile)
        moFile.close();
    mbWritten = false;
    mtWritten.clear();
    mulEnd = 0;
    mulChangeBytes = 0;
    mtNumbers.clear();
    muiNextNumber = 1;
}

bool DurableHandles::write(unsigned slot, Image const& handles, std::uint64_t sequence)
{
    // Closed before the create, as the slot to be written may be the one still open.
    if (moFile)
        moFile.close();
    QString const file = path(slot);
    std::shared_ptr<Quarn::PagedList> list = writeAllowed(file) ? StoreState::create(file) : nullptr;
    bool ok = list && list->write(header(sequence)) &&
              list->write(countRecord(static_cast<unsigned>(handles.size())));
    for (auto it = handles.cbegin(); ok && it != handles.cend(); ++it)
        ok = list->write(it.value());
    if (!ok) {
        if (list)
            StoreState::discard(list, file);
    } else {
        ok = StoreState::commit(list, file);
    }
    // The file takes the changes that follow.
    ok = ok && moFile.open(file, Quarn::RawFile::eReadWrite);
    if (!ok) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write the open handles of" << Quarn::hex << sequence << "to"
                                      << file);
        // Makes the next keep() write a whole table instead of appending.
        mbWritten = false;
        return false;
    }
    REPOSITORY_TRACE(TraceVerbose, << "Open handles of" << Quarn::hex << sequence << "written to" << file << ","
                                   << static_cast<unsigned>(handles.size()) << "handles");
    // Changes are appended right behind the committed table, and only their bytes count towards
    // REWRITE_BYTES.
    mulEnd = moFile.size();
    mulChangeBytes = 0;
    mtWritten = handles;
    muiSlot = slot;
    mbWritten = true;
    return true;
}

bool DurableHandles::append(Image const& handles, std::uint64_t sequence)
{
    // From handles {1: a, 2: b, 3: c} to {1: a, 3: d, 4: e}, removed holds 2 and added holds the
    // records of 3 and 4.
    QList<std::uint32_t> removed;
    for (auto it = mtWritten.cbegin(); it != mtWritten.cend(); ++it) {
        if (!handles.contains(it.key()))
            removed.append(it.key());
    }
    QList<QByteArray> added;
    for (auto it = handles.cbegin(); it != handles.cend(); ++it) {
        auto const written = mtWritten.constFind(it.key());
        if (written == mtWritten.cend() || written.value() != it.value())
            added.append(it.value());
    }
    AlignedPackBuffer buffer(256);
    // The zero holds the place of the check, which can be computed only once everything after it
    // is packed.
    bool packed = buffer.append(static_cast<unsigned>(CHANGES)) && buffer.append(0u) &&
                  buffer.append(static_cast<unsigned long long>(sequence)) &&
                  buffer.append(static_cast<unsigned>(removed.size()));
    for (std::uint32_t const handle : removed)
        packed = packed && buffer.append(static_cast<unsigned>(handle));
    packed = packed && buffer.append(static_cast<unsigned>(added.size()));
    for (QByteArray const& record : added)
        packed = packed && buffer.append(record);
    Quarn::Extent const extent = buffer.extent();
    QByteArray record(extent.data(), static_cast<qsizetype>(extent.size()));
    if (!packed || record.size() < static_cast<qsizetype>(CHECKED_FROM))
        return false;
    std::uint32_t const check = checksum(record.constData() + CHECKED_FROM, record.size() - CHECKED_FROM);
    // The check goes into bytes 4 to 7, lowest byte first, ahead of the range it covers.
    for (int i = 0; i < 4; ++i)
        record[4 + i] = static_cast<char>((check >> (8 * i)) & 0xFF);
    QByteArray const bytes = framed(record);
    // On failure mulEnd and mtWritten stay put, so the next append writes over the same place with
    // the difference from the same table.
    if (!writeAllowed(moFile.path()) || !moFile.writeAt(bytes.constData(), static_cast<unsigned>(bytes.size()), mulEnd) ||
        !moFile.sync()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write the open handles of" << Quarn::hex << sequence << "to"
                                      << moFile.path());
        return false;
    }
    mulEnd += static_cast<std::uint64_t>(bytes.size());
    mulChangeBytes += static_cast<std::uint64_t>(bytes.size());
    mtWritten = handles;
    return true;
}

bool DurableHandles::remove(unsigned slot)
{
    std::shared_ptr<Quarn::PagedList> none;
    return StoreState::remove(none, path(slot));
}
