#ifndef QUARN_UI_NODEGROUPFILE_H
#define QUARN_UI_NODEGROUPFILE_H

#include <QList>
#include <QString>

// A node group as its file in the saved-work folder holds it: name + ".res",
// a "root" element with one "Group" (name, type, one "Node" per member, in
// order) and the "Description". The file is written whole, as UTF-8 text at
// indent 4 without a declaration, attributes in a fixed order, to a temporary file that is renamed over
// the old one, so that a reader never sees half a group.
class NodeGroupFile {
public:
    struct Member {
        QString msName;
        QString msType;
    };

    // The group type of members with these type texts: empty without
    // members, the common type, or "Mixed".
    static QString groupType(QList<Member> const& members);
    // The document text of a group.
    static QByteArray text(QString const& name, QList<Member> const& members, QString const& description);
    // The path of a group's file in `folder` (the saved-work folder by default).
    static QString path(QString const& name, QString const& folder = QString());
    // Writes the group's file; false when it could not be written, the old
    // file then stays as it was.
    static bool write(QString const& name, QList<Member> const& members, QString const& description,
                      QString const& folder = QString());
};

#endif
