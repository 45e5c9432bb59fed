#ifndef REPLICATION_REPOSITORY_DIRSCANREPOSITORY_H
#define REPLICATION_REPOSITORY_DIRSCANREPOSITORY_H

#include "replication/repository/dirkey.h"
#include "replication/repository/store.h"

#include "replication/resync/dirscan.h"

#include <QString>
#include <QStringList>

#include <cstdint>

// One listing of one directory of a store, live or in a validation instance,
// spooled whole when the object is made and then read in the scan order.
// Each spooled record is the store's scan record: u32 type word (2 is a
// directory), u32 link id, u64 file id, the name in UTF-16 with a
// terminating zero. A directory that cannot be listed gives a scan that is
// never valid. entry() is the current record's file id in a validation
// scan and the current entry's directory key in a live scan; both stay good
// until the next call of next(). Owned by one thread.
class DirscanRepository : public Dirscan {
public:
    static constexpr unsigned TYPE_OFFSET = 0;
    static constexpr unsigned LINK_OFFSET = 4;
    static constexpr unsigned FILE_ID_OFFSET = 8;
    static constexpr unsigned RECORD_NAME_OFFSET = 16;
    static constexpr std::uint32_t DIRECTORY_TYPE = 2;

    // The directory of the components, in the validation instance when one
    // is given (not 0), else in the live store.
    DirscanRepository(Store& store, QStringList const& components, std::uint32_t validationInstance,
                      Quarn::PagedList::CompareFunction const& order);
    // A scan that is never valid.
    DirscanRepository();

    bool next() override;
    QString name() const override { return msName; }
    bool isDirectory() const override;
    void const* entry() const override;

    std::uint64_t directoryId() const { return mulDirectoryId; }
    bool validation() const { return mbValidation; }
    unsigned nameComparison() const { return muiNameComparison; }
    DirKey const& key() const { return moKey; }

    // The name of a spooled store record.
    static QString recordName(Quarn::Extent const& record);
    // The scan order: names by their UTF-16 code units (case-insensitively
    // unless caseSensitive); -1 when the first sorts before the second, 1
    // otherwise, never "equal".
    static Quarn::PagedList::CompareResult order(Quarn::Extent const& first, Quarn::Extent const& second,
                                                 bool caseSensitive);

private:
    std::uint64_t mulDirectoryId;
    bool mbValidation;
    unsigned muiNameComparison;
    QString msName;
    DirKey moKey;
};

#endif
