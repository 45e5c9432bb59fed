#ifndef REPLICATION_CATALOGSTORE_SERVICE_SERVICERECHASH_H
#define REPLICATION_CATALOGSTORE_SERVICE_SERVICERECHASH_H

#include "replication/catalogstore/service/servicerec.h"

#include <QHash>
#include <QList>

#include <boost/shared_ptr.hpp>

#include <mutex>

// The map from key to record of a queued service, the one object that the
// service thread (which fills it) and the pool thread (which walks it)
// share. Records are made only here, with Rec(key), and never leave the map
// while the service runs. moMutex guards the map and is held only for a
// lookup or a copy, never while a record is used.
template <typename K, typename Rec>
class ServiceRecHash {
public:
    typedef boost::shared_ptr<Rec> RecPtr;

    // The key's record; made on first use when create is true, else null.
    RecPtr record(K key, bool create)
    {
        std::lock_guard<std::mutex> lock(moMutex);
        typename QHash<K, RecPtr>::const_iterator const found = moRecs.constFind(key);
        if (found != moRecs.constEnd())
            return found.value();
        if (!create)
            return RecPtr();
        RecPtr const rec(new Rec(key));
        moRecs.insert(key, rec);
        SERVICEREC_TRACE(TraceDebug, << "First event for key: " << rec->keyString() << " in this session");
        return rec;
    }

    // A record rebuilt from the files a key left behind, replacing any
    // record already stored under the key.
    RecPtr add(K key)
    {
        RecPtr const rec(new Rec(key));
        std::lock_guard<std::mutex> lock(moMutex);
        moRecs.insert(key, rec);
        return rec;
    }

    // A copy, in hash order, of the records whose queue holds an item.
    QList<RecPtr> pendingRecords() const
    {
        std::lock_guard<std::mutex> lock(moMutex);
        QList<RecPtr> pending;
        for (RecPtr const& rec : moRecs)
            if (rec->hasItems())
                pending.append(rec);
        return pending;
    }

    // A copy of every record, whatever its queue holds.
    QList<RecPtr> records() const
    {
        std::lock_guard<std::mutex> lock(moMutex);
        return moRecs.values();
    }

private:
    mutable std::mutex moMutex;
    QHash<K, RecPtr> moRecs;
};

#endif
