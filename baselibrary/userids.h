#ifndef QUARN_USERIDS_H
#define QUARN_USERIDS_H

#include <QHash>
#include <QString>

namespace Quarn {

// Translates account names into security identifiers in their standard text
// form and back, caching every answer, failures included, for the life of the
// object (a fresh attempt needs a new object). Names that cannot be resolved
// give the null identifier "S-0"; identifiers that cannot be resolved give the
// empty name. Users and groups share the caches. A value: copies copy the
// caches. Not shared between threads; the caches are unguarded.
//
// Accepted names: "account" or "domain\account" on this machine, and
// "\\server\account" on the named server (only this machine can be asked).
// Names come back as "\\domain\account".
class UserIds {
public:
    UserIds() = default;

    static QString nullUserId();

    QString getUserId(QString const& name);
    QString getGroupId(QString const& name);
    QString getUserName(QString const& sid);
    QString getGroupName(QString const& sid);

private:
    QHash<QString, QString> mtNameToSid;
    QHash<QString, QString> mtSidToName;
};

} // namespace Quarn

#endif
