/*
 * Lists one store directory into a spool, sorts it and hands out its records one at a time. The
 * constructor does all the work on the store; next() then takes the name from the current record
 * and, in a live scan, builds a directory key that entry() points to. In a validation scan no key
 * is built and entry() points into the record itself, so a caller must know the kind of scan
 * before it reads through that pointer.
 */
#include "replication/repository/dirscanrepository.h"

#include "replication/repository/repositorytrace.h"

#include <QStringView>
#include <QtEndian>

namespace {

QStringView recordNameView(Quarn::Extent const& record)
{
    if (record.size() < DirscanRepository::RECORD_NAME_OFFSET + 2)
        return QStringView();
    // The view shares the record's bytes and must not outlive them. A 22-byte record gives (22 -
    // 16) / 2 - 1 = 2 units, without the zero unit.
    qsizetype const units = (record.size() - DirscanRepository::RECORD_NAME_OFFSET) / 2 - 1;
    return QStringView(reinterpret_cast<char16_t const*>(record.data() + DirscanRepository::RECORD_NAME_OFFSET),
                       units);
}

std::uint32_t wordAt(Quarn::Extent const& record, unsigned offset)
{
    if (record.size() < offset + 4)
        return 0;
    return qFromLittleEndian<quint32>(record.data() + offset);
}

} // namespace

DirscanRepository::DirscanRepository(Store& store, QStringList const& components, std::uint32_t validationInstance,
                                     Quarn::PagedList::CompareFunction const& order)
    : Dirscan(0, order), mulDirectoryId(0), mbValidation(validationInstance != 0),
      muiNameComparison(store.caseSensitive() ? 1 : 0)
{
    std::uint64_t counter = 0;
    mulDirectoryId = store.dirscan(counter, moSpool, components, validationInstance);
    muiId = mulDirectoryId;
    if (mulDirectoryId == 0)
        return;
    muiCount = static_cast<unsigned>(counter);
    if (!moSpool.sort()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to sort the listing of" << components.join(QLatin1Char('/')));
        return;
    }
    // Set last, so a failed listing or sort leaves the scan without it even though muiId may be
    // filled.
    mbValid = true;
}

DirscanRepository::DirscanRepository()
    : Dirscan(0, Quarn::PagedList::CompareFunction()), mulDirectoryId(0), mbValidation(false), muiNameComparison(1)
{
}

bool DirscanRepository::next()
{
    if (!Dirscan::next())
        return false;
    msName = recordName(mtCurrent);
    if (!mbValidation) {
        QString const keyName = muiNameComparison == 1 ? msName : DirKey::fold(msName, false);
        moKey = DirKey(mulDirectoryId, keyName, wordAt(mtCurrent, TYPE_OFFSET));
        // The key's constructor gives link 1 to any type but 0, so the recorded link id has to be
        // set after it.
        moKey.setLinkId(wordAt(mtCurrent, LINK_OFFSET));
        if (mtCurrent.size() >= FILE_ID_OFFSET + 8)
            moKey.setFileId(qFromLittleEndian<quint64>(mtCurrent.data() + FILE_ID_OFFSET));
    }
    return true;
}

bool DirscanRepository::isDirectory() const
{
    // The mask lets a live-only directory, type word 0x80000002, still count as one.
    return (wordAt(mtCurrent, TYPE_OFFSET) & DirKey::TYPE_MASK) == DIRECTORY_TYPE;
}

void const* DirscanRepository::entry() const
{
    if (mtCurrent.size() < FILE_ID_OFFSET + 8)
        return nullptr;
    if (mbValidation)
        return mtCurrent.data() + FILE_ID_OFFSET;
    return &moKey;
}

QString DirscanRepository::recordName(Quarn::Extent const& record)
{
    return recordNameView(record).toString();
}

Quarn::PagedList::CompareResult DirscanRepository::order(Quarn::Extent const& first, Quarn::Extent const& second,
                                                         bool caseSensitive)
{
    int const result = recordNameView(first).compare(recordNameView(second),
                                                     caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
    return result < 0 ? Quarn::PagedList::eCompareLess : Quarn::PagedList::eCompareGreater;
}
