#ifndef QUARN_PAGEDQUEUE_H
#define QUARN_PAGEDQUEUE_H

#include "baselibrary/extent.h"
#include "baselibrary/msg.h"

#include <QByteArray>
#include <QList>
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
// A send returns only once the record and the write state that covers it are
// on disk (synced), so an acknowledged record survives a crash of the process
// or of the machine; senders that send at the same time share the syncs. A
// new queue's state file is written under a temporary name (base +
// ".state.new"), synced and renamed, so a queue is there whole or not at all.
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
    // Appends the records in their order, returning once every one of them
    // is on disk: one sync of the page and of the state covers them all. A
    // list that holds a record of no bytes is refused whole
    // (eInvalidArgument); an empty list is nothing to send.
    Result send(QList<QByteArray> const& records);

    // The next record, held until release or relinquish; its bytes stay
    // valid until then.
    Result receive(Extent& record);
    Result receive(void*& data, unsigned& n);
    // As receive, handling the receiving thread's messages while it waits.
    Result receivePolled(Extent& record);
    Result receivePolled(void*& data, unsigned& n);
    // The record after those held, held with them: several records can be
    // taken before they are let go together (a receiver that commits them
    // in one step). Only with a record held (else eInvalidRequest); never
    // waits (eEndOfData when no further record is there). Records are held
    // together within one page only: at a page's end eTryAgain asks the
    // receiver to release what it holds first. The bytes of the earlier
    // records held are no longer valid.
    Result receiveFurther(void*& data, unsigned& n);
    // Lets every held record go for good, or gives them all back.
    Result release();
    Result relinquish();
    Result available(std::uint64_t& count) const;

    // Registers the calling thread's messaging as the receiver, whose
    // pending messages interrupt a polled wait; once only.
    Result receiver();
    // The receiver's last message result (eMsgResultUnknown without one).
    MsgResult pollResult() const;

    static void discard(QString const& base);

    // For tests: the points at which the queue's files change, in the order
    // a new queue, a send and a receiver passing a page meet them.
    enum StepE {
        eStepCreatePage = 0,
        eStepCreateState = 1,
        eStepWriteState = 2,
        eStepSyncState = 3,
        eStepRenameState = 4,
        eStepSyncDirectory = 5,
        eStepSendHeader = 6,
        eStepSendData = 7,
        eStepSendNextPage = 8,
        eStepSyncData = 9,
        eStepSendNewPage = 10,
        eStepSendState = 11,
        eStepSyncWriteState = 12,
        eStepDeletePage = 13
    };
    // Called just before each step, so that a test can stop the process
    // there as a crash would. Null (the default) for none.
    using StepHookT = void (*)(StepE step);
    static void setStepHook(StepHookT hook);

private:
    std::shared_ptr<PagedQueueImpl> mpoImpl;
};

Trace& operator<<(Trace& trace, PagedQueue::Result result);

} // namespace Quarn

#endif
