#ifndef REPLICATION_REPOSITORY_STORECACHE_H
#define REPLICATION_REPOSITORY_STORECACHE_H

#include "replication/repository/storeaccess.h"

#include "baselibrary/msg.h"

#include <QHash>
#include <QString>

#include <cstdint>

// The stores one housekeeping thread works on, kept open between its records
// and closed five to six minutes after their last use: a timer of the
// thread's own ("PrivateTimerPost", one minute) runs while the cache holds
// entries and drops the expired ones. An entry in use has expiry 0 and never
// expires. A store that does not open, or is marked for deletion, is never
// kept: such an entry would hold the store until the thread ends.
//
// Belongs to one thread: its lookups and its timer handler run there.
class StoreCache {
public:
    static inline QString const TIMER_POST = QStringLiteral("PrivateTimerPost");
    static constexpr unsigned TIMER_MS = 60000;
    static constexpr std::uint64_t IDLE_MS = 300000;

    // `retired` and `retire` are the expiry traces of the thread.
    StoreCache(char const* retired, char const* retire);
    ~StoreCache();

    // The store of that id, kept in use; empty for id 0, a store that does
    // not open or one marked for deletion.
    StoreAccess::Pointer store(std::uint64_t storeId);
    // The store's last use was now: it expires IDLE_MS from now.
    void used(std::uint64_t storeId);
    // The timer's work: drops the expired entries and sets the timer again
    // while entries remain.
    void expire();
    // Drops every entry, cancelling the timer.
    void clear();
    int size() const { return static_cast<int>(mtStores.size()); }

private:
    struct CachedStoreS {
        std::uint64_t muiExpiry = 0;
        StoreAccess::Pointer mpoStore;
    };

    QHash<std::uint64_t, CachedStoreS> mtStores;
    char const* mszRetired;
    char const* mszRetire;
};

#endif
