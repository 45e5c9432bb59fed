#ifndef REPLICATION_CATALOGSTORE_SERVICE_SERVICEREC_H
#define REPLICATION_CATALOGSTORE_SERVICE_SERVICEREC_H

#include "replication/catalogstore/mdevent.h"
#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/trace.h"

#include <QString>
#include <QtEndian>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <mutex>

#define SERVICEREC_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

// The work queue of one key of a queued metadata service: a persistent
// first-in first-out queue of items that survives restarts. The service
// thread appends items; the pool thread takes one item at a time, then
// releases it (done) or gives it back (delivered again, first).
//
// moMutex serialises every queue operation and guards mulSequence, the
// sequence of the taken item (0 when none is taken or the item carries no
// event). mbReceiver and muiErrorCount belong to the pool thread alone.
template <typename K>
class ServiceRec {
public:
    static constexpr std::uint64_t QUEUE_PAGE_SIZE = 5242880;
    static constexpr std::uint64_t QUEUE_POLL_MS = 1000;

    ServiceRec(QString const& rsQueuePath, K const& rKey)
        : mpoQueue(new Quarn::PagedQueue(rsQueuePath, QUEUE_PAGE_SIZE, QUEUE_POLL_MS)), mbValid(true),
          mbReceiver(false), mKey(rKey), mulSequence(0), muiErrorCount(0)
    {
    }
    virtual ~ServiceRec() {}

    // Appends one item; rbWasEmpty tells whether the queue held none before.
    virtual bool addEvent(bool& rbWasEmpty, Quarn::Extent const& roItem)
    {
        std::lock_guard<std::mutex> lock(moMutex);
        std::uint64_t n = 0;
        bool const counted = mpoQueue->available(n) == Quarn::PagedQueue::eOk;
        SERVICEREC_TRACE(TraceDebug, << "ServiceRec<unsigned int>::addEvent"
                                     << "available:" << (counted ? n : 0));
        rbWasEmpty = !counted || n == 0;
        return mpoQueue->send(roItem) == Quarn::PagedQueue::eOk;
    }

    // The taken item is done and leaves the queue for good.
    virtual bool release()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mulSequence = 0;
        return mpoQueue->release() == Quarn::PagedQueue::eOk;
    }

    // The taken item is given back and will be delivered again, first.
    virtual bool relinquish()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mulSequence = 0;
        return mpoQueue->relinquish() == Quarn::PagedQueue::eOk;
    }

    // Takes the next item (it stays taken until release or relinquish) and
    // records the sequence of the event block it begins with.
    virtual bool receiveEvent(Quarn::Extent& roItem)
    {
        if (!hasItems()) {
            SERVICEREC_TRACE(TraceDebug, << "receiveEvent, nothing in queue");
            return false;
        }
        std::lock_guard<std::mutex> lock(moMutex);
        if (mpoQueue->receivePolled(roItem) != Quarn::PagedQueue::eOk)
            return false;
        SERVICEREC_TRACE(TraceDebug, << "Got a" << roItem.size() << "byte record");
        SERVICEREC_TRACE(TraceDebug, << "Extract the current sequence");
        AlignedPackBuffer unpack;
        unpack.fromRawData(roItem);
        bool ok = false;
        Quarn::Extent const block = unpack.takeExtent(&ok);
        if (!ok) {
            SERVICEREC_TRACE(TraceAlways, << "Failed to extract event sequence");
            return false;
        }
        mulSequence = 0;
        if (block.size() >= MdEvent::HEADER_SIZE) {
            MdEvent const event(block.data(), block.size());
            mulSequence = event.isValid() ? event.sequence() : qFromLittleEndian<quint64>(block.data() + 8);
        }
        SERVICEREC_TRACE(TraceDebug, << "mulSequence" << mulSequence);
        return true;
    }

    virtual bool valid() const { return mbValid; }
    virtual QString keyString() const = 0;

    // Makes the calling thread the queue's reader; only the first successful
    // call reaches the queue.
    bool receiver()
    {
        if (!mbReceiver)
            mbReceiver = mpoQueue->receiver() == Quarn::PagedQueue::eOk;
        return mbReceiver;
    }
    K key() const { return mKey; }
    std::uint64_t sequence()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        return mulSequence;
    }
    unsigned int& errorCount() { return muiErrorCount; }
    void setErrorCount(unsigned int count) { muiErrorCount = count; }
    void setValid(bool valid) { mbValid = valid; }

    // True when the queue's count can be read and is above 0.
    bool hasItems() const
    {
        std::uint64_t n = 0;
        return mpoQueue->available(n) == Quarn::PagedQueue::eOk && n > 0;
    }
    // The queue's count of items not yet released (0 when it cannot be read).
    std::uint64_t availableCount() const
    {
        std::uint64_t n = 0;
        return mpoQueue->available(n) == Quarn::PagedQueue::eOk ? n : 0;
    }

protected:
    boost::shared_ptr<Quarn::PagedQueue> mpoQueue;
    std::mutex moMutex;
    bool mbValid;
    bool mbReceiver;
    K mKey;
    std::uint64_t mulSequence;
    unsigned int muiErrorCount;
};

#endif
