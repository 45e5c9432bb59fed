/*
 * Keeps events in an append-only file with a matching list in memory, so that a restart can read
 * back what an earlier run left. open() rebuilds the list from the file, and append() adds to the
 * list only once the whole entry is written. The entries and their start offsets grow and shrink
 * together, and mlEnd is the offset where the next entry goes.
 */
#include "replication/catalogstore/service/eventjournal.h"

#include "baselibrary/trace.h"

#include <QtEndian>

#define JOURNAL_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

int const ENTRY_HEADER = 8;

} // namespace

bool EventJournal::open(QString const& path)
{
    // The loop below adds to the lists, so entries of a journal opened before must be gone first.
    close();
    moFile.setFileName(path);
    if (!moFile.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        JOURNAL_TRACE(TraceAlways, << "Cannot open the event journal" << path << moFile.errorString());
        return false;
    }
    QByteArray const kept = moFile.readAll();
    qint64 at = 0;
    while (at + ENTRY_HEADER <= kept.size()) {
        qint64 const recordSize = qFromLittleEndian<quint32>(kept.constData() + at);
        qint64 const extraSize = qFromLittleEndian<quint32>(kept.constData() + at + 4);
        // The sizes are widened to 64 bits, so two large u32 lengths cannot wrap the sum.
        if (recordSize == 0 || at + ENTRY_HEADER + recordSize + extraSize > kept.size())
            break;
        mtStarts.append(at);
        mtEntries.append({kept.mid(at + ENTRY_HEADER, recordSize), kept.mid(at + ENTRY_HEADER + recordSize, extraSize)});
        at += ENTRY_HEADER + recordSize + extraSize;
    }
    // With 20 bytes and a first entry of 8 + 5 + 3, the loop stops at 16 and the last 4 bytes are
    // cut off.
    if (at != kept.size()) {
        JOURNAL_TRACE(TraceAlways, << "The event journal" << path << "ends in an entry cut short at" << at);
        if (!moFile.resize(at)) {
            JOURNAL_TRACE(TraceAlways, << "Cannot cut the event journal" << path << "to" << at);
            close();
            return false;
        }
    }
    mlEnd = at;
    // append() writes at the current position, so it must stand at mlEnd.
    if (!moFile.seek(mlEnd)) {
        close();
        return false;
    }
    if (!mtEntries.isEmpty())
        JOURNAL_TRACE(TraceNormal, << "The event journal" << path << "holds" << mtEntries.size()
                                   << "events not known to be committed");
    return true;
}

void EventJournal::close()
{
    if (moFile.isOpen())
        moFile.close();
    mtEntries.clear();
    mtStarts.clear();
    mlEnd = 0;
}

bool EventJournal::append(QByteArray const& record, QByteArray const& extra)
{
    // An empty record is refused because open() takes a zero length as the end of the journal.
    if (!moFile.isOpen() || record.isEmpty())
        return false;
    QByteArray entry(ENTRY_HEADER, '\0');
    qToLittleEndian<quint32>(static_cast<quint32>(record.size()), entry.data());
    qToLittleEndian<quint32>(static_cast<quint32>(extra.size()), entry.data() + 4);
    entry += record;
    entry += extra;
    if (moFile.write(entry) != entry.size()) {
        JOURNAL_TRACE(TraceAlways, << "Cannot keep an event in" << moFile.fileName() << moFile.errorString());
        // What part of it went is cut off again.
        moFile.resize(mlEnd);
        moFile.seek(mlEnd);
        return false;
    }
    mtStarts.append(mlEnd);
    mtEntries.append({record, extra});
    mlEnd += entry.size();
    return true;
}

bool EventJournal::dropLast()
{
    if (mtEntries.isEmpty())
        return true;
    qint64 const start = mtStarts.takeLast();
    mtEntries.removeLast();
    mlEnd = start;
    return moFile.resize(mlEnd) && moFile.seek(mlEnd);
}

bool EventJournal::clear()
{
    mtEntries.clear();
    mtStarts.clear();
    mlEnd = 0;
    if (!moFile.isOpen())
        return false;
    if (!moFile.resize(0) || !moFile.seek(0)) {
        JOURNAL_TRACE(TraceAlways, << "Cannot empty the event journal" << moFile.fileName() << moFile.errorString());
        return false;
    }
    return true;
}
