/*
 * Passes texts between threads in order: append adds at the back, take copies the front out before
 * dropping it, and one mutex guards each step.
 */
#include "monitor/nodemetrics/feedqueue.h"

std::size_t FeedQueue::append(QString const& text)
{
    std::lock_guard<std::mutex> lock(moMutex);
    mtTexts.push_back(text);
    return mtTexts.size();
}

bool FeedQueue::take(QString& text)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (mtTexts.empty())
        return false;
    text = mtTexts.front();
    mtTexts.pop_front();
    return true;
}

std::size_t FeedQueue::size() const
{
    std::lock_guard<std::mutex> lock(moMutex);
    return mtTexts.size();
}
