#ifndef HUB_HUBLOGLIMITER_H
#define HUB_HUBLOGLIMITER_H

#include <QHash>
#include <QString>

#include <mutex>

// Keeps records that any outside peer can provoke (failed authentication,
// refused packets) from flooding the system log: per key (a peer's network
// address) at most `burst` records are let through in each window; the rest
// are counted, and the count is handed out with the next record let through
// for that key. The table holds at most MAXIMUM_KEYS keys: when it is full,
// keys whose window has passed with nothing held back go first, then the key
// whose window began longest ago. One lock guards the table; safe from any
// thread.
class HubLogLimiter {
public:
    static constexpr unsigned BURST = 5;
    static constexpr unsigned long long WINDOW_MS = 60000;
    static constexpr int MAXIMUM_KEYS = 1024;

    explicit HubLogLimiter(unsigned burst = BURST, unsigned long long windowMs = WINDOW_MS);

    // Whether a record about `key` may be written at `nowMs` (milliseconds of
    // a monotonic clock); when it may, `heldBack` is the number of records
    // about the key that were refused since the last one let through.
    bool admit(QString const& key, unsigned long long nowMs, unsigned& heldBack);
    // As above, at the current monotonic time.
    bool admit(QString const& key, unsigned& heldBack);

    int keyCount() const;
    // Forgets every key, as if no record had been written.
    void clear();

    // The hub's limiter for records about peers.
    static HubLogLimiter& peers();

private:
    struct Entry {
        unsigned long long muiWindowStart;
        unsigned muiCount;
        unsigned muiHeldBack;
    };

    // Lock held.
    void makeRoom(unsigned long long nowMs);

    unsigned const muiBurst;
    unsigned long long const muiWindowMs;
    mutable std::mutex moLock;
    QHash<QString, Entry> mtEntries;
};

#endif
