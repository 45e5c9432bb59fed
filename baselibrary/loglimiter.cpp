/*
 * Decides per key whether a record may be written, using fixed windows that start with a key's
 * first record and not at set clock times. admit() counts and refuses, takeHeldBack() collects
 * counts for keys that have gone quiet, and makeRoom() bounds the table. The overloads without a
 * time pass in the steady clock, which changes to the system time do not move.
 */
#include "baselibrary/loglimiter.h"

#include <chrono>

namespace Quarn {

LogLimiter::LogLimiter(unsigned burst, unsigned long long windowMs) : muiBurst(burst), muiWindowMs(windowMs) {}

unsigned long long LogLimiter::monotonicMs()
{
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool LogLimiter::admit(QString const& key, unsigned& heldBack)
{
    return admit(key, monotonicMs(), heldBack);
}

bool LogLimiter::admit(QString const& key, unsigned long long nowMs, unsigned& heldBack)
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
    // Only the count restarts; muiHeldBack outlives the window. With a burst of 5 and a window of
    // 60000, 8 records at time 0 give 5 admitted and 3 refused, and one at 60000 is admitted with
    // heldBack 3.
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

void LogLimiter::makeRoom(unsigned long long nowMs)
{
    // Keys with a count still to be handed out are spared in this pass.
    mtEntries.removeIf([this, nowMs](QHash<QString, Entry>::iterator it) {
        return it->muiHeldBack == 0 && nowMs - it->muiWindowStart >= muiWindowMs;
    });
    if (mtEntries.size() < MAXIMUM_KEYS)
        return;
    // The table is still full, so begin() is a real entry. Its count, if it has one, is lost with
    // it.
    auto oldest = mtEntries.begin();
    for (auto it = mtEntries.begin(); it != mtEntries.end(); ++it) {
        if (it->muiWindowStart < oldest->muiWindowStart)
            oldest = it;
    }
    mtEntries.erase(oldest);
}

int LogLimiter::keyCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<int>(mtEntries.size());
}

void LogLimiter::clear()
{
    std::lock_guard<std::mutex> lock(moLock);
    mtEntries.clear();
}

QList<QPair<QString, unsigned>> LogLimiter::takeHeldBack(unsigned long long nowMs)
{
    QList<QPair<QString, unsigned>> out;
    std::lock_guard<std::mutex> lock(moLock);
    for (auto it = mtEntries.begin(); it != mtEntries.end(); ++it) {
        if (it->muiHeldBack != 0 && nowMs - it->muiWindowStart >= muiWindowMs) {
            out.append({it.key(), it->muiHeldBack});
            // The key itself stays, but makeRoom() may now remove it.
            it->muiHeldBack = 0;
        }
    }
    return out;
}

bool LogLimiter::holdsBack() const
{
    std::lock_guard<std::mutex> lock(moLock);
    for (Entry const& entry : mtEntries) {
        if (entry.muiHeldBack != 0)
            return true;
    }
    return false;
}

QList<QPair<QString, unsigned>> LogLimiter::takeHeldBack()
{
    return takeHeldBack(monotonicMs());
}

} // namespace Quarn
