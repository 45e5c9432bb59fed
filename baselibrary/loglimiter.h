#ifndef QUARN_LOGLIMITER_H
#define QUARN_LOGLIMITER_H

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <mutex>

namespace Quarn {

// Keeps records that repeat (what an outside peer can provoke, a failure a
// retry loop meets again and again) from flooding a log or a trace: per key
// (a peer's network address, a kind of failure) at most `burst` records are
// let through in each window; the rest are counted, and the count is handed
// out with the next record let through for that key (or by takeHeldBack
// once the window has passed). The table holds at most MAXIMUM_KEYS keys: when it is full,
// keys whose window has passed with nothing held back go first, then the key
// whose window began longest ago. One lock guards the table; safe from any
// thread.
class LogLimiter {
public:
    static constexpr unsigned BURST = 5;
    static constexpr unsigned long long WINDOW_MS = 60000;
    static constexpr int MAXIMUM_KEYS = 1024;

    explicit LogLimiter(unsigned burst = BURST, unsigned long long windowMs = WINDOW_MS);

    // Whether a record about `key` may be written at `nowMs` (milliseconds of
    // a monotonic clock); when it may, `heldBack` is the number of records
    // about the key that were refused since the last one let through.
    bool admit(QString const& key, unsigned long long nowMs, unsigned& heldBack);
    // As above, at the current monotonic time.
    bool admit(QString const& key, unsigned& heldBack);

    // The keys whose window has passed with records held back, with their
    // counts, which start again from nought: for a count written when the
    // records stopped coming.
    QList<QPair<QString, unsigned>> takeHeldBack(unsigned long long nowMs);
    QList<QPair<QString, unsigned>> takeHeldBack();

    // Whether records of any key are held back now.
    bool holdsBack() const;

    // Milliseconds of the monotonic clock the limiter goes by.
    static unsigned long long monotonicMs();

    int keyCount() const;
    // Forgets every key, as if no record had been written.
    void clear();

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

} // namespace Quarn

#endif
