#ifndef REPLICATION_RESYNC_DIRSCAN_H
#define REPLICATION_RESYNC_DIRSCAN_H

#include "baselibrary/extent.h"
#include "baselibrary/pagedlist.h"

#include <QString>
#include <QStringList>

// One listing of one directory, taken whole when the object is made and then
// read entry by entry in the spool's order. Each spooled entry is: u32
// attributes (0x10 directory), 12 bytes left zero, u32 reparse tag, the name
// in UTF-16 with a terminating zero. The current entry is a view into the
// spool, good until the next call of next(). A scan that is not valid holds
// no listing and yields nothing. Owned by one thread.
class Dirscan {
public:
    static constexpr unsigned NAME_OFFSET = 20;
    static constexpr unsigned REPARSE_TAG_OFFSET = 16;
    static constexpr unsigned ENTRY_DATA_OFFSET = 8;
    static constexpr unsigned DIRECTORY_ATTRIBUTE = 0x10;

    Dirscan(quint64 id, Quarn::PagedList::CompareFunction const& compare);
    virtual ~Dirscan();

    // Reads the next entry; false at the end or when the listing is not valid.
    virtual bool next();
    virtual QString name() const;
    virtual bool isDirectory() const;
    // The current entry from its offset 8 on.
    virtual void const* entry() const;

    // The whole current entry; empty before the first entry.
    Quarn::Extent const& current() const { return mtCurrent; }
    unsigned attributes() const;
    unsigned reparseTag() const;
    bool valid() const { return mbValid; }
    quint64 id() const { return muiId; }
    unsigned count() const { return muiCount; }
    // The special files (FIFOs, sockets, devices) the listing left out, as
    // they are not protected, and the kind of each, for the caller to
    // report.
    QStringList const& skippedNames() const { return mtSkippedNames; }
    QStringList const& skippedKinds() const { return mtSkippedKinds; }

    // The name of a spooled entry.
    static QString entryName(Quarn::Extent const& entry);
    // The listing order: names by their UTF-16 code units, a name that is a
    // prefix of another first.
    static Quarn::PagedList::CompareResult nameOrder(Quarn::Extent const& first, Quarn::Extent const& second);

protected:
    // Appends one entry; false when the spool refused it.
    bool spool(unsigned attributes, unsigned reparseTag, QString const& name);
    // Back to the first entry.
    void rewind();

    bool mbValid;
    quint64 muiId;
    Quarn::PagedList moSpool;
    Quarn::Extent mtCurrent;
    unsigned muiCount;
    QStringList mtSkippedNames;
    QStringList mtSkippedKinds;

private:
    Dirscan(Dirscan const&) = delete;
    Dirscan& operator=(Dirscan const&) = delete;
};

#endif
