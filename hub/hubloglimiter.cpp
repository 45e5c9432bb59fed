#include "hub/hubloglimiter.h"

#include <chrono>

HubLogLimiter::HubLogLimiter(unsigned burst, unsigned long long windowMs) : muiBurst(burst), muiWindowMs(windowMs) {}

bool HubLogLimiter::admit(QString const& key, unsigned& heldBack)
{
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    return admit(key, static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                 heldBack);
}

bool HubLogLimiter::admit(QString const& key, unsigned long long nowMs, unsigned& heldBack)
{
    heldBack = 0;
    std::lock_guard<std::mutex> lock(moLock);
    auto it = mtEntries.find(key);
    if (it == mtEntries.end()) {
        if (mtEntries.size() >= MAXIMUM_KEYS)
            makeRoom(nowMs);
        it = mtEntries.insert(key, Entry{nowMs, 0, 0});
    }
    Entry& entry = it.value();
    if (nowMs - entry.muiWindowStart >= muiWindowMs) {
        entry.muiWindowStart = nowMs;
        entry.muiCount = 0;
    }
    if (entry.muiCount >= muiBurst) {
        ++entry.muiHeldBack;
        return false;
    }
    ++entry.muiCount;
    heldBack = entry.muiHeldBack;
    entry.muiHeldBack = 0;
    return true;
}

void HubLogLimiter::makeRoom(unsigned long long nowMs)
{
    mtEntries.removeIf([this, nowMs](QHash<QString, Entry>::iterator it) {
        return it->muiHeldBack == 0 && nowMs - it->muiWindowStart >= muiWindowMs;
    });
    if (mtEntries.size() < MAXIMUM_KEYS)
        return;
    auto oldest = mtEntries.begin();
    for (auto it = mtEntries.begin(); it != mtEntries.end(); ++it) {
        if (it->muiWindowStart < oldest->muiWindowStart)
            oldest = it;
    }
    mtEntries.erase(oldest);
}

int HubLogLimiter::keyCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<int>(mtEntries.size());
}

void HubLogLimiter::clear()
{
    std::lock_guard<std::mutex> lock(moLock);
    mtEntries.clear();
}

HubLogLimiter& HubLogLimiter::peers()
{
    static HubLogLimiter limiter;
    return limiter;
}
