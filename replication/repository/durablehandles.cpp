#include "replication/repository/durablehandles.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/storestate.h"

#include "baselibrary/pagedlist.h"

#include <QDir>
#include <QFile>

DurableHandles::DurableHandles(QString const& directory) : msDirectory(directory) {}

QString DurableHandles::path(unsigned slot) const
{
    return QDir(msDirectory).filePath(FILE_NAME + QLatin1Char('.') + QString::number(slot));
}

bool DurableHandles::load(Store& store, SinkHandleTable& table, std::uint64_t acknowledged)
{
    std::shared_ptr<Quarn::PagedList> chosen;
    std::uint64_t chosenSequence = 0;
    for (unsigned slot = 0; slot < 2; ++slot) {
        std::shared_ptr<Quarn::PagedList> list = StoreState::open(path(slot));
        AlignedUnpackBuffer header;
        unsigned format = 0;
        unsigned long long sequence = 0;
        if (!list || !StoreState::readRecord(*list, header) || !header.take(format) || format != FORMAT ||
            !header.take(sequence))
            continue;
        REPOSITORY_TRACE(TraceNormal, << "Open handles of" << Quarn::hex << sequence << "in" << path(slot));
        if (sequence > acknowledged || (chosen && sequence < chosenSequence))
            continue;
        chosen = std::move(list);
        chosenSequence = sequence;
    }
    if (!chosen)
        return false;
    REPOSITORY_TRACE(TraceAlways, << "Take the open handles of" << Quarn::hex << chosenSequence << "acknowledged"
                                  << acknowledged);
    table.load(store, *chosen, SinkHandleTable::eLive);
    return true;
}

bool DurableHandles::begin(SinkHandleTable& table, std::uint64_t acknowledged)
{
    QList<QByteArray> const records = table.records();
    mbWritten = false;
    bool const none = !QFile::exists(path(0)) && !QFile::exists(path(1));
    if (none && records.size() <= 1) {
        // No file holds a table: no handle is open, as the table says.
        mtWritten = records;
        muiSlot = 1;
        mbWritten = true;
        return true;
    }
    // The new table first, then the other goes: a kill in between leaves
    // a table of this start that covers every later acknowledgement.
    if (!write(0, records, acknowledged))
        return false;
    return remove(1);
}

bool DurableHandles::keep(SinkHandleTable& table, std::uint64_t sequence)
{
    QList<QByteArray> const records = table.records();
    if (mbWritten && records == mtWritten)
        return true;
    unsigned const slot = mbWritten ? 1 - muiSlot : 0;
    // A table that could not be written leaves the one of the last durable
    // point in place: a restart goes on from there, and nothing after it may
    // be acknowledged.
    return write(slot, records, sequence);
}

bool DurableHandles::discard()
{
    mbWritten = false;
    mtWritten.clear();
    bool const first = remove(0);
    return remove(1) && first;
}

bool DurableHandles::write(unsigned slot, QList<QByteArray> const& records, std::uint64_t sequence)
{
    QString const file = path(slot);
    std::shared_ptr<Quarn::PagedList> list = StoreState::create(file);
    AlignedPackBuffer header(16);
    bool ok = list && header.append(static_cast<unsigned>(FORMAT)) &&
              header.append(static_cast<unsigned long long>(sequence)) && list->write(header.extent());
    for (qsizetype i = 0; ok && i < records.size(); ++i)
        ok = list->write(records[i]);
    if (!ok) {
        if (list)
            StoreState::discard(list, file);
    } else {
        ok = StoreState::commit(list, file);
    }
    if (!ok) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write the open handles of" << Quarn::hex << sequence << "to"
                                      << file);
        return false;
    }
    REPOSITORY_TRACE(TraceNormal, << "Open handles of" << Quarn::hex << sequence << "written to" << file << ","
                                  << static_cast<unsigned>(records.size() - 1) << "handles");
    mtWritten = records;
    muiSlot = slot;
    mbWritten = true;
    return true;
}

bool DurableHandles::remove(unsigned slot)
{
    std::shared_ptr<Quarn::PagedList> none;
    return StoreState::remove(none, path(slot));
}
