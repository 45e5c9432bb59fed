#ifndef REPLICATION_DISTRIBUTOR_SHAREDLIST_H
#define REPLICATION_DISTRIBUTOR_SHAREDLIST_H

#include <QList>

#include <mutex>

namespace Quarn {

// A list that several threads share: one thread appends, another takes from
// the front. Its own mutex guards every operation; no reference into the
// list ever leaves it.
template <typename T>
class SharedList {
public:
    SharedList() = default;
    SharedList(SharedList const&) = delete;
    SharedList& operator=(SharedList const&) = delete;

    // Appends value; answers how many elements the list then holds.
    qsizetype append(T const& value)
    {
        std::lock_guard<std::mutex> lock(moLock);
        mtList.append(value);
        return mtList.size();
    }

    // Moves the first element into value; false when the list is empty.
    bool takeFirst(T& value)
    {
        std::lock_guard<std::mutex> lock(moLock);
        if (mtList.isEmpty())
            return false;
        value = mtList.takeFirst();
        return true;
    }

    qsizetype count() const
    {
        std::lock_guard<std::mutex> lock(moLock);
        return mtList.size();
    }

private:
    mutable std::mutex moLock;
    QList<T> mtList;
};

} // namespace Quarn

#endif
