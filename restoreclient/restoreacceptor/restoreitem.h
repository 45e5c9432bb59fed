#ifndef RESTORECLIENT_RESTOREACCEPTOR_RESTOREITEM_H
#define RESTORECLIENT_RESTOREACCEPTOR_RESTOREITEM_H

#include "restoreclient/restoreacceptor/targetpath.h"

#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

using TargetPathPointer = boost::shared_ptr<TargetPath>;

// One requested object of a restore job: what to ask its store for (its
// batch entry) and the name it is to be written under. An item of a type
// other than 1 (object or version) and 2 (snapshot) is inert: it keeps its
// restore id and goes into the batch, but has no target. Paths keep "/".
class RestoreItem {
public:
    enum TypeE : std::uint32_t { eInert = 0, eObject = 1, eSnapshot = 2 };

    RestoreItem(std::uint32_t restoreId, Quarn::XmlList const& entry);

    // The item's batch entry.
    Quarn::XmlList request() const;
    // A name for one file of a snapshot item, with the item's differentiator.
    TargetPathPointer childPath(QString const& path) const;

    std::uint32_t restoreId() const { return muiRestoreId; }
    std::uint32_t type() const { return muiType; }
    QString const& objectId() const { return msObjectId; }
    std::uint64_t sequence() const { return mulSequence; }
    QString const& snapshotId() const { return msSnapshotId; }
    TargetPathPointer const& target() const { return mpoTarget; }
    QString const& restoreIdentifier() const { return msRestoreIdentifier; }
    std::uint32_t filterType() const { return muiFilterType; }
    QString const& differentiator() const { return msDifferentiator; }

private:
    void init(Quarn::XmlList const& entry);

    std::uint32_t muiRestoreId;
    std::uint32_t muiType = eInert;
    QString msObjectId;
    std::uint64_t mulSequence = 0;
    QString msSnapshotId;
    TargetPathPointer mpoTarget;
    QString msRestoreIdentifier;
    std::uint32_t muiFilterType = 0;
    QString msDifferentiator;
};

using RestoreItemPointer = boost::shared_ptr<RestoreItem>;

// The one form of a restore path the acceptor writes to: "/" followed by
// plain names. A path given with or without its leading "/" is the same
// path (the stores' records name paths without it); a path with an empty,
// "." or ".." component has no canonical form. canonicalPath gives the
// empty string for it.
QString canonicalPath(QString const& path);
// Whether path lies under base by whole components (base itself included);
// both canonical.
bool pathUnder(QString const& path, QString const& base);

#endif
