#ifndef REPLICATION_RESYNC_LINKDATA_H
#define REPLICATION_RESYNC_LINKDATA_H

#include "replication/resync/fileio.h"

#include "baselibrary/packbuffer.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

class ResyncRecord;

// One path of a hard-link group: the parent directory's id on the source,
// the name in it, and whether the receiver found it on the destination as a
// link of the group's file.
struct LinkPath {
    quint64 muiParentId = 0;
    QString msName;
    bool mbPresent = false;
};

// The hard-link groups of a session: for each file identity with more than
// one link, its paths, kept sorted by parent id and then by name under the
// case rule (equal paths kept, a later one after the earlier). A group keeps
// the identity it was made with. Paths are held by pointer so that moving
// one within its list keeps it intact. Used on the session's thread only.
class LinkData {
public:
    using LinkPathPtr = std::shared_ptr<LinkPath>;
    struct Group {
        LinkInfo moInfo;
        QList<LinkPathPtr> mtPaths;
    };
    using Groups = QHash<LinkInfo, Group>;

    explicit LinkData(Qt::CaseSensitivity caseSensitivity);

    // One link-data record (identity, u32 path count, per path u64 parent
    // id and name): the identity's group is made, or emptied when it exists,
    // and takes the paths in the order received. False, with nothing
    // changed, when the record ends early or its count runs past it.
    bool read(Quarn::UnpackBuffer& in);
    // The payload of one link-data record for a group.
    static bool write(Quarn::PackBuffer& out, Group const& group);
    // Adds a path in sorted position; true when the group now holds as many
    // paths as the identity's link count.
    bool add(LinkInfo const& info, LinkPath const& path);
    // A file's identity and path from its spool record and name.
    bool addFile(ResyncRecord const& fileRecord, QString const& name);
    Group* find(LinkInfo const& info);
    // The position in the group's list of the first path with the same
    // parent id and an equal name; the list's size when there is none.
    qsizetype match(Group const& group, LinkPath const& path) const;

    Groups const& groups() const { return mtGroups; }
    Groups& groups() { return mtGroups; }
    qsizetype count() const { return mtGroups.size(); }
    Qt::CaseSensitivity caseSensitivity() const { return meCaseSensitivity; }

private:
    bool before(LinkPath const& path, LinkPath const& element) const;

    Qt::CaseSensitivity meCaseSensitivity;
    Groups mtGroups;
};

#endif
