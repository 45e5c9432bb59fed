#ifndef REPLICATION_COMMON_REPLICATIONSECURITY_H
#define REPLICATION_COMMON_REPLICATIONSECURITY_H

#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// A security override: the owner user, group and POSIX-style permission mask
// that data written for a stream should carry, with the self-relative
// security descriptor built from them (empty when a name does not resolve).
// Travels as an XmlList: "QuarnObjectName" "ReplicationSecurity", "Type"
// "Windows", "User", "Group", "Mask".
class ReplicationSecurity {
public:
    static QString const OBJECT_NAME;
    static QString const TYPE;

    ReplicationSecurity(QString const& user, QString const& group, std::uint32_t mask);
    // A list of another object or type gives an empty override.
    explicit ReplicationSecurity(Quarn::XmlList const& list);

    Quarn::XmlList toXml() const;

    QByteArray const& securityDescriptor() const { return mqSecurityDescriptor; }
    QString const& user() const { return msUser; }
    QString const& group() const { return msGroup; }
    std::uint32_t mask() const { return muiMask; }

private:
    QByteArray mqSecurityDescriptor;
    QString msUser;
    QString msGroup;
    std::uint32_t muiMask;
};

#endif
