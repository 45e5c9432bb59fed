#ifndef REPLICATION_CATALOGSTORE_MDDBINDEXCONFIG_H
#define REPLICATION_CATALOGSTORE_MDDBINDEXCONFIG_H

#include <QMap>
#include <QString>
#include <QStringList>

// The database kinds of the catalogue, the same numbers in every catalogue
// process.
enum DatabaseKindE : unsigned int {
    eSnapshotDb = 1,
    eMultiSnapshotDb = 2,
    eVersionDb = 3,
    eMultiVersionDb = 4,
    eMultiDb = 5,
    eFastRetentionDb = 6,
    eSlowRetentionDb = 7
};

// Maps each database kind to its search server's port, its index
// directories and whether connections to it work in slow mode, from
// "catalogstore.cfg" (defaults where a key is missing). Read once when built,
// read-only afterwards.
class MdDbIndexConfig {
public:
    struct EntryS {
        unsigned int port = 0;
        QStringList indexes;
        bool slow = true;
    };

    static unsigned int const DEFAULT_MULTI_PORT = 30306;
    static unsigned int const DEFAULT_VERSION_PORT = 30308;
    static unsigned int const DEFAULT_SNAPSHOT_PORT = 30309;
    static unsigned int const DEFAULT_FAST_RETENTION_PORT = 30310;
    static unsigned int const DEFAULT_SLOW_RETENTION_PORT = 30311;
    static QString const CONFIG_FILE;

    MdDbIndexConfig();

    // False when the kind is not in the table; else both filled.
    bool lookup(unsigned int kind, unsigned int& port, QStringList& indexes) const;
    unsigned int port(unsigned int kind) const;
    QStringList indexes(unsigned int kind) const;
    QString firstIndex(unsigned int kind) const;
    bool isSlow(unsigned int kind) const;

private:
    QMap<unsigned int, EntryS> mtEntries;
};

#endif
