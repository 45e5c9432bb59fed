/*
 * Packs the entries of a directory listing into byte records in a spool and reads them back one by
 * one. A derived class appends with spool(), puts the read position back to the start and then
 * sets mbValid, before which next() yields nothing. next() keeps the record in mtCurrent, and the
 * accessors decode their values from it.
 */
#include "replication/resync/dirscan.h"

#include <QByteArray>
#include <QStringView>
#include <QtEndian>

#include <cstring>

namespace {

unsigned wordAt(Quarn::Extent const& entry, unsigned offset)
{
    // A short or empty entry reads as 0, so before the first next() there are no attributes and
    // isDirectory() is false.
    if (entry.size() < offset + 4)
        return 0;
    return qFromLittleEndian<quint32>(entry.data() + offset);
}

// The name's UTF-16 units without the terminating zero.
QStringView nameView(Quarn::Extent const& entry)
{
    if (entry.size() < Dirscan::NAME_OFFSET + 2)
        return QStringView();
    // Takes off the terminating zero: a 26-byte record holds (26 - 20) / 2 - 1 = 2 units.
    qsizetype const units = (entry.size() - Dirscan::NAME_OFFSET) / 2 - 1;
    return QStringView(reinterpret_cast<char16_t const*>(entry.data() + Dirscan::NAME_OFFSET), units);
}

} // namespace

Dirscan::Dirscan(quint64 id, Quarn::PagedList::CompareFunction const& compare)
    : mbValid(false), muiId(id), moSpool(compare, Quarn::PagedList::EqualFunction(), 32768, 16777216, QString(), false),
      muiCount(0)
{
}

Dirscan::~Dirscan() = default;

bool Dirscan::next()
{
    if (!mbValid)
        return false;
    Quarn::Extent record;
    if (!moSpool.read(record))
        return false;
    mtCurrent = record;
    return true;
}

QString Dirscan::name() const
{
    return entryName(mtCurrent);
}

bool Dirscan::isDirectory() const
{
    return (attributes() & DIRECTORY_ATTRIBUTE) != 0;
}

void const* Dirscan::entry() const
{
    if (mtCurrent.size() < ENTRY_DATA_OFFSET)
        return nullptr;
    return mtCurrent.data() + ENTRY_DATA_OFFSET;
}

unsigned Dirscan::attributes() const
{
    return wordAt(mtCurrent, 0);
}

unsigned Dirscan::reparseTag() const
{
    return wordAt(mtCurrent, REPARSE_TAG_OFFSET);
}

QString Dirscan::entryName(Quarn::Extent const& entry)
{
    return nameView(entry).toString();
}

Quarn::PagedList::CompareResult Dirscan::nameOrder(Quarn::Extent const& first, Quarn::Extent const& second)
{
    int const result = nameView(first).compare(nameView(second), Qt::CaseSensitive);
    if (result < 0)
        return Quarn::PagedList::eCompareLess;
    return result > 0 ? Quarn::PagedList::eCompareGreater : Quarn::PagedList::eCompareEqual;
}

bool Dirscan::spool(unsigned attributes, unsigned reparseTag, QString const& name)
{
    unsigned const size = NAME_OFFSET + static_cast<unsigned>(name.size()) * 2 + 2;
    // The zero fill supplies the unused 12 bytes and the name's terminator, so neither is written
    // below.
    QByteArray record(static_cast<qsizetype>(size), '\0');
    qToLittleEndian<quint32>(attributes, record.data());
    qToLittleEndian<quint32>(reparseTag, record.data() + REPARSE_TAG_OFFSET);
    std::memcpy(record.data() + NAME_OFFSET, name.utf16(), static_cast<size_t>(name.size()) * 2);
    if (!moSpool.write(record))
        return false;
    ++muiCount;
    return true;
}

void Dirscan::rewind()
{
    // Drops the current entry too; next() must be called before the accessors give values again.
    moSpool.setPositionStart();
    mtCurrent = Quarn::Extent();
}
