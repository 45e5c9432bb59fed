#ifndef MONITOR_NODEMETRICS_FEEDQUEUE_H
#define MONITOR_NODEMETRICS_FEEDQUEUE_H

#include <QString>

#include <deque>
#include <mutex>

// The texts waiting to go out on the statistics feed, first in, first out.
// The service thread appends, the comms thread takes; moMutex guards the
// deque and is held for one append or one take only.
class FeedQueue {
public:
    // Adds a text; returns the number of texts now queued, so 1 means the
    // queue was empty and the taker must be told.
    std::size_t append(QString const& text);
    // Takes the first text; false when the queue is empty.
    bool take(QString& text);
    std::size_t size() const;

private:
    mutable std::mutex moMutex;
    std::deque<QString> mtTexts;
};

#endif
