#ifndef REPLICATION_DISTRIBUTOR_ACCOUNTNAMES_H
#define REPLICATION_DISTRIBUTOR_ACCOUNTNAMES_H

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class LogEntry;

// Writes account names into the capture records that name their owner or
// user only by security identifier (WIN CREATE, WIN SETSECURITY, REOPEN), so
// that the names mean something on other nodes. Each identifier is looked up
// once for the life of the process: mqSidNames only grows, and an identifier
// with no account is kept with an empty name.
//
// Used on the controller's thread only; no lock. The cached names are never
// changed once made, so a record being re-packed may point into them.
class AccountNames {
public:
    // The account name of a binary identifier on this node, empty when none.
    using Lookup = std::function<QString(QByteArray const& sid)>;

    AccountNames();
    explicit AccountNames(Lookup lookup);

    // Fills the names of one record and packs it again; false when the
    // record was left as it was.
    bool resolveRecordSids(LogEntry& entry);

    // "\\domain\account" of an identifier on this node; empty when the
    // identifier is none or no account has it.
    static QString sidToName(QByteArray const& sid);

private:
    QByteArray const& nameOf(QByteArray const& sid);

    Lookup moLookup;
    QHash<QByteArray, QByteArray> mqSidNames;
};

#endif
