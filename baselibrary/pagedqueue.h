#ifndef QUARN_PAGEDQUEUE_H
#define QUARN_PAGEDQUEUE_H

#include "baselibrary/extent.h"
#include "baselibrary/msg.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace Quarn {

class MsgPending;
class PagedQueueImpl;
class Trace;

// A persistent first-in first-out queue of byte records between any number
// of sending threads and one receiving thread, kept in a directory as a state
// file (base + ".state") and a chain of page files (base + "." + the page
// number in 16 hexadecimal digits). A record stays until the receiver releases
// it, so unreleased records are delivered again after a restart.
//
// A handle: copies share one queue, which closes with the last of them.
class PagedQueue {
public:
    enum Result {
        eOk = 0,
        eSendError = 1,
        eReceiveError = 2,
        eInvalidArgument = 3,
        eMessagePending = 4,
        eDown = 5,
        eInvalidRequest = 6,
        eInternalError = 7,
        eTryAgain = 8,
        eEndOfData = 9
    };

    PagedQueue();
    PagedQueue(QString const& base, std::uint64_t pageSize, std::uint64_t pollInterval);
    PagedQueue(PagedQueue const& other);
    PagedQueue& operator=(PagedQueue const& other);
    ~PagedQueue();

    explicit operator bool() const;

    // Appends one record; a record of no bytes is refused (eInvalidArgument).
    Result send(Extent const& record);
    Result send(void const* data, unsigned n);

    // The next record, held until release or relinquish; its bytes stay
    // valid until then.
    Result receive(Extent& record);
    Result receive(void*& data, unsigned& n);
    // As receive, handling the receiving thread's messages while it waits.
    Result receivePolled(Extent& record);
    Result receivePolled(void*& data, unsigned& n);
    Result release();
    Result relinquish();
    Result available(std::uint64_t& count) const;

    // Registers the calling thread's messaging as the receiver, whose
    // pending messages interrupt a polled wait; once only.
    Result receiver();
    // The receiver's last message result (eMsgResultUnknown without one).
    MsgResult pollResult() const;

    static void discard(QString const& base);

private:
    std::shared_ptr<PagedQueueImpl> mpoImpl;
};

Trace& operator<<(Trace& trace, PagedQueue::Result result);

} // namespace Quarn

#endif
