#ifndef REPLICATION_REPOSITORY_RESTOREACCESS_H
#define REPLICATION_REPOSITORY_RESTOREACCESS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// Whether the identity a restore runs for may read a stored object, judged
// from the object's security descriptor (the self-relative form the sinks
// store) turned back into owner, owning group, named users and groups and
// the everyone entry, and checked as the file system would check a read (or
// a search of a directory):
// the owner by the owner's entry, a named user by its entry, a member of any
// listed group by those entries, anyone else by the everyone entry. Root,
// Local System, the Administrators identifier and members of the suite's
// administrators' group pass. An identity that is not an account of this
// machine (S-1-22-1-uid) reads nothing.
//
// Built once per identity; its groups are looked up at construction.
class RestoreAccess {
public:
    RestoreAccess() = default;
    explicit RestoreAccess(QString const& identity);

    QString const& identity() const { return msIdentity; }
    bool known() const { return mbKnown; }
    bool administrator() const { return mbAdministrator; }
    bool mayRead(QByteArray const& descriptor) const;
    // Whether the identity may search the directory (look a name up in it):
    // the execute right, judged as a read is.
    bool maySearch(QByteArray const& descriptor) const;

private:
    bool allows(QByteArray const& descriptor, std::uint32_t right) const;

    QString msIdentity;
    bool mbKnown = false;
    bool mbAdministrator = false;
    unsigned muiUid = 0;
    QList<unsigned> mtGroups;
};

#endif
