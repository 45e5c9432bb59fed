#ifndef REPLICATION_CATALOGSTORE_LOCATIONHASH_LOCATIONHASH_H
#define REPLICATION_CATALOGSTORE_LOCATIONHASH_LOCATIONHASH_H

#include "replication/catalogstore/locationhash/locationfile.h"
#include "replication/catalogstore/locationid.h"
#include "replication/catalogstore/webservice/cloudlocation.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"
#include "platform/atomicfile.h"

#include <QHash>
#include <QString>

#define LOCATIONHASH_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

// A persisted two-way map between a location key and its location index,
// the 24-bit number a LocationId carries: every process that meets such
// locations keeps its own map over the same file and follows it lazily (a
// look-up that misses reloads the file once).
//
// Invariants: the two tables hold the same pairs, one per readable entry of
// the file at the last load plus what create added since; an index, once on
// file, names one key for good (entries are only ever appended). create
// allocates under the file's lock, re-reading the file first, so two
// processes never hand out one index. The file is never written on
// destruction. One thread uses an object; there is no lock inside it.
//
// T is a copyable value with toXml, fromXml, key() (its text for traces),
// equality and a qHash that agrees with equality.
template <typename T>
class LocationHash {
public:
    explicit LocationHash(QString const& rsFileName) : moFile(rsFileName), msPath(moFile.path()) { load(); }

    QString const& path() const { return msPath; }

    void load()
    {
        if (!moFile.reload())
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to read location index mapping file" << msPath);
        mtKeyToIndex.clear();
        mtIndexToKey.clear();
        if (moFile.isValid() && moFile.isEmpty()) {
            LOCATIONHASH_TRACE(TraceVerbose, << "Location index mapping file is empty");
            mbCreate = true;
            return;
        }
        for (Quarn::XmlListIterator it = moFile.first(); !it.isNull(); it.next()) {
            if (it.type() != Quarn::XmlList::eTypeList)
                continue;
            Quarn::XmlList const entry = it.getXmlList();
            unsigned index = 0;
            if (!entry.get(index, QStringLiteral("Index"))) {
                LOCATIONHASH_TRACE(TraceAlways, << "Failed to get location index key from" << entry);
                continue;
            }
            T key;
            if (!key.fromXml(entry)) {
                LOCATIONHASH_TRACE(TraceAlways, << "Failed to get location details from" << entry);
                continue;
            }
            mtKeyToIndex.insert(key, index);
            mtIndexToKey.insert(index, key);
        }
    }

    bool index(unsigned& ruiIndex, T const& rKey, bool bCreate)
    {
        auto found = mtKeyToIndex.constFind(rKey);
        if (found == mtKeyToIndex.constEnd()) {
            load();
            found = mtKeyToIndex.constFind(rKey);
        }
        if (found != mtKeyToIndex.constEnd()) {
            ruiIndex = found.value();
            if (ruiIndex == 0)
                LOCATIONHASH_TRACE(TraceAlways, << "Assertion failed:" << "0 < ruiIndex");
            return true;
        }
        if (bCreate && mbCreate) {
            if (create(rKey, false) != 0) {
                ruiIndex = mtKeyToIndex.value(rKey);
                return true;
            }
            LOCATIONHASH_TRACE(TraceAlways, << "LocationHash does not contain key, and could not create,"
                                            << rKey.key());
            return false;
        }
        LOCATIONHASH_TRACE(TraceAlways, << "LocationHash does not contain key" << rKey.key());
        return false;
    }

    unsigned create(T const& rKey, bool bCreate)
    {
        unsigned existing = 0;
        if (index(existing, rKey, bCreate))
            return existing;
        if (msPath.isEmpty())
            return 0;
        // Re-read, allocate, append and save under the file's lock, so that
        // another process's allocation is seen before ours is made.
        Quarn::Platform::FileLock lock(msPath);
        if (!lock.isLocked()) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to lock location index mapping file" << msPath
                                            << Quarn::TraceErrorCode(lock.error()));
            return 0;
        }
        load();
        if (!moFile.isValid()) {
            // Writing over a file that cannot be read would lose its entries.
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to add index entry for location" << rKey.key());
            return 0;
        }
        auto const found = mtKeyToIndex.constFind(rKey);
        if (found != mtKeyToIndex.constEnd())
            return found.value();
        unsigned uiNewIndex = 1;
        for (auto it = mtKeyToIndex.constBegin(); it != mtKeyToIndex.constEnd(); ++it)
            uiNewIndex = std::max(uiNewIndex, it.value() + 1);
        if (uiNewIndex > LocationId::MAX_INDEX || uiNewIndex == 0) {
            LOCATIONHASH_TRACE(TraceAlways, << "No location index left for location" << rKey.key());
            return 0;
        }
        Quarn::XmlList entry;
        entry.clear();
        if (!entry.set(QStringLiteral("Index"), uiNewIndex, Quarn::XmlList::eSetModify)) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to create location index item for location" << rKey.key());
            return 0;
        }
        if (!rKey.toXml(entry)) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to create specific location entries");
            return 0;
        }
        if (!moFile.set(QStringLiteral("LocationEntry"), entry, Quarn::XmlList::eSetCreate)) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to add index entry for location" << rKey.key());
            return 0;
        }
        if (!moFile.saveLocked()) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to save index entry for " << rKey.key());
            load();
            return 0;
        }
        unsigned uiReloadIndex = 0;
        if (!index(uiReloadIndex, rKey, false)) {
            LOCATIONHASH_TRACE(TraceAlways, << "Failed to re-read index entry for location" << rKey.key());
            return 0;
        }
        if (uiReloadIndex == 0 || uiReloadIndex != uiNewIndex)
            LOCATIONHASH_TRACE(TraceAlways, << "Assertion failed:"
                                            << "0 < uiReloadIndex && uiReloadIndex == uiNewIndex");
        return uiReloadIndex;
    }

    bool location(T& rKey, unsigned uiIndex)
    {
        auto found = mtIndexToKey.constFind(uiIndex);
        if (found == mtIndexToKey.constEnd()) {
            load();
            found = mtIndexToKey.constFind(uiIndex);
        }
        if (found == mtIndexToKey.constEnd()) {
            LOCATIONHASH_TRACE(TraceAlways, << "LocationHash does not contain index" << uiIndex);
            return false;
        }
        rKey = found.value();
        return true;
    }

    bool save() { return moFile.saveContent(); }

    bool contains(T const& rKey) const { return mtKeyToIndex.contains(rKey); }
    unsigned value(T const& rKey) const { return mtKeyToIndex.value(rKey, 0); }

private:
    QHash<T, unsigned> mtKeyToIndex;
    QHash<unsigned, T> mtIndexToKey;
    LocationFile moFile;
    QString msPath;
    // Set by the first load that finds the file empty; never cleared.
    bool mbCreate = false;
};

#undef LOCATIONHASH_TRACE

// The map of cloud locations (cloud name, application name) to their indexes.
using CloudLocationHash = LocationHash<CloudLocation>;

// The file of the cloud location map in the catalogue store's saves directory.
inline QString const CLOUD_LOCATION_MAP = QStringLiteral("cloudlocationmap.cfg");

// The location id of the cloud location with that index.
inline std::uint32_t cloudLocationId(unsigned index)
{
    return LocationId::make(LocationType::eCloud, index);
}

#endif
