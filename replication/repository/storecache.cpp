/*
 * Keeps opened stores by id so that repeated work on one does not open it again. store() marks the
 * entry as in use, used() starts its idle period, and expire() drops it once that has passed. A
 * store() without a later used() leaves the entry without an expiry.
 */
#include "replication/repository/storecache.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/context.h"
#include "baselibrary/timer.h"

// Only the pointers are kept, so both texts must outlive the cache.
StoreCache::StoreCache(char const* retired, char const* retire) : mszRetired(retired), mszRetire(retire) {}

StoreCache::~StoreCache() { clear(); }

StoreAccess::Pointer StoreCache::store(std::uint64_t storeId)
{
    if (storeId == 0)
        return StoreAccess::Pointer();
    auto found = mtStores.find(storeId);
    if (found == mtStores.end()) {
        StoreAccess::Pointer const store = StoreAccess::open(storeId, Store::NotForDeletion);
        if (!store || store->isMarkedForDeletion()) {
            REPOSITORY_TRACE(TraceNormal, << "Store" << Quarn::hex << storeId << "is not available");
            return StoreAccess::Pointer();
        }
        // Tested before the insert: only the first entry starts the timer, which serves the whole
        // table.
        if (mtStores.isEmpty())
            Quarn::Timer::set(TIMER_POST, TIMER_MS, QString());
        found = mtStores.insert(storeId, CachedStoreS{0, store});
    } else if (found->mpoStore->isMarkedForDeletion()) {
        // Marked since it was cached: let it go now.
        REPOSITORY_TRACE(TraceNormal, << "Store" << Quarn::hex << storeId << "is marked for deletion");
        // Drops the cache's reference only; a caller still holding the pointer keeps the
        // StoreAccess alive.
        mtStores.erase(found);
        return StoreAccess::Pointer();
    }
    found->muiExpiry = 0;
    return found->mpoStore;
}

void StoreCache::used(std::uint64_t storeId)
{
    // An id that is not cached is ignored.
    auto const found = mtStores.find(storeId);
    if (found != mtStores.end())
        found->muiExpiry = Quarn::Context::systemTime() + IDLE_MS;
}

void StoreCache::expire()
{
    std::uint64_t const now = Quarn::Context::systemTime();
    for (auto it = mtStores.begin(); it != mtStores.end();) {
        REPOSITORY_TRACE(TraceDebug, << "StoreId" << Quarn::hex << it.key());
        // With used() at 1000000 the expiry is 1300000: a run at 1299999 keeps the entry, one at
        // 1300000 drops it.
        if (it->muiExpiry != 0 && it->muiExpiry <= now) {
            REPOSITORY_TRACE(TraceDebug, << mszRetired << now - it->muiExpiry);
            it = mtStores.erase(it);
        } else {
            if (it->muiExpiry != 0)
                REPOSITORY_TRACE(TraceDebug, << mszRetire << it->muiExpiry - now);
            ++it;
        }
    }
    if (!mtStores.isEmpty())
        Quarn::Timer::set(TIMER_POST, TIMER_MS, QString());
}

void StoreCache::clear()
{
    if (mtStores.isEmpty())
        return;
    Quarn::Timer::cancel(TIMER_POST);
    REPOSITORY_TRACE(TraceDebug, << "Remove" << size() << "store(s)");
    mtStores.clear();
}
