/*
 * Reads ports and index directory names from the configuration file once, at construction, and
 * keeps a port, a directory list and a slow flag for each database kind. A setting that cannot be
 * read falls back to its default, so later changes to the file need a new object to take effect.
 * lookup() reports an unknown kind, whereas the single-value getters answer from a
 * default-constructed entry.
 */
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"

QString const MdDbIndexConfig::CONFIG_FILE = QStringLiteral("catalogstore.cfg");

namespace {

void readPort(Quarn::ConfigLocal const& config, QString const& key, unsigned int& port)
{
    // Read into a local first, so the caller's default survives when the key cannot be read.
    unsigned int value = 0;
    if (config.get(value, key))
        port = value;
}

QString indexDirectory(Quarn::ConfigLocal const& config, QString const& key)
{
    QString name = key;
    QString value;
    if (config.get(value, key))
        name = value;
    // With VersionIndex not set, the result is the saves directory followed by "/VersionIndex/".
    return Quarn::FixedPath::catalogStoreSaves() + QLatin1Char('/') + name + QLatin1Char('/');
}

} // namespace

MdDbIndexConfig::MdDbIndexConfig()
{
    unsigned int multi = DEFAULT_MULTI_PORT;
    unsigned int snapshot = DEFAULT_SNAPSHOT_PORT;
    unsigned int version = DEFAULT_VERSION_PORT;
    unsigned int fastRetention = DEFAULT_FAST_RETENTION_PORT;
    unsigned int slowRetention = DEFAULT_SLOW_RETENTION_PORT;
    Quarn::ConfigLocal const config(CONFIG_FILE);
    readPort(config, QStringLiteral("MultiPort"), multi);
    readPort(config, QStringLiteral("SnapshotPort"), snapshot);
    readPort(config, QStringLiteral("VersionPort"), version);
    readPort(config, QStringLiteral("FastRetentionPort"), fastRetention);
    readPort(config, QStringLiteral("SlowRetentionPort"), slowRetention);
    // The default directory name of each index is its key.
    QString const snapshotIndex = indexDirectory(config, QStringLiteral("SnapshotIndex"));
    QString const versionIndex = indexDirectory(config, QStringLiteral("VersionIndex"));
    QString const retentionIndex = indexDirectory(config, QStringLiteral("RetentionIndex"));

    // Snapshots and versions each appear twice over the same directory: fast on a port of their
    // own, and slow on the shared multi port.
    mtEntries.insert(eSnapshotDb, EntryS{snapshot, {snapshotIndex}, false});
    mtEntries.insert(eMultiSnapshotDb, EntryS{multi, {snapshotIndex}, true});
    mtEntries.insert(eVersionDb, EntryS{version, {versionIndex}, false});
    mtEntries.insert(eMultiVersionDb, EntryS{multi, {versionIndex}, true});
    // The order counts: firstIndex() returns the version directory for this kind.
    mtEntries.insert(eMultiDb, EntryS{multi, {versionIndex, snapshotIndex}, true});
    mtEntries.insert(eFastRetentionDb, EntryS{fastRetention, {retentionIndex}, false});
    mtEntries.insert(eSlowRetentionDb, EntryS{slowRetention, {retentionIndex}, true});
}

bool MdDbIndexConfig::lookup(unsigned int kind, unsigned int& port, QStringList& indexes) const
{
    auto const it = mtEntries.constFind(kind);
    // The output arguments stay untouched for an unknown kind.
    if (it == mtEntries.constEnd())
        return false;
    port = it->port;
    indexes = it->indexes;
    return true;
}

unsigned int MdDbIndexConfig::port(unsigned int kind) const { return mtEntries.value(kind).port; }

QStringList MdDbIndexConfig::indexes(unsigned int kind) const { return mtEntries.value(kind).indexes; }

QString MdDbIndexConfig::firstIndex(unsigned int kind) const
{
    QStringList const list = indexes(kind);
    // QList does not allow first() on an empty list, which an unknown kind can produce.
    return list.isEmpty() ? QString() : list.first();
}

bool MdDbIndexConfig::isSlow(unsigned int kind) const { return mtEntries.value(kind).slow; }
