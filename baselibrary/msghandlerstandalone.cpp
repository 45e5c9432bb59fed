/*
 * Moves items that other threads put into an inter-thread queue over to the owning context's
 * receive queue, with no socket involved. wait() blocks on the queue and then empties it, while
 * nap() and pending() take nothing out. After release() the queue is invalid for good: wait()
 * reports eIpcResultClosed and status() gives -1.
 */
#include "baselibrary/msghandlerstandalone.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgqueue.h"
#include "baselibrary/msgreceivequeue.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

namespace Quarn {

MsgHandlerStandalone::MsgHandlerStandalone(unsigned int contextId, MsgReceiveQueue& receiveQueue)
    : MsgHandler(contextId), moAddress(eAddressLocal, contextId), moReceiveQueue(receiveQueue),
      mpoQueue(new MsgQueueStandalone())
{
}

MsgHandlerStandalone::~MsgHandlerStandalone()
{
    release();
}

bool MsgHandlerStandalone::wait(IpcResult& result, long long ms)
{
    QTRACE_IN(eTraceMsg, << "wait" << ms);
    bool taken = false;
    bool answer = false;
    result = eIpcResultClosed;
    if (mpoQueue->isValid() && mpoQueue->wait(result, ms)) {
        boost::any item;
        // Runs after a timeout too, since the queue's wait() returns true for both outcomes. Each
        // call locks the queue for one item only, so other threads can add meanwhile; an item that
        // is neither a Msg nor a packet is dropped.
        while (mpoQueue->dequeue(item)) {
            taken = true;
            if (Msg const* msg = MsgQueue::message(item))
                moReceiveQueue.enqueue(*msg);
            else if (auto const* packet = boost::any_cast<boost::shared_ptr<IpcPacket>>(&item))
                moReceiveQueue.enqueue(*packet);
        }
        answer = true;
    } else {
        result = eIpcResultClosed;
    }
    QTRACE_OUT(eTraceMsg, << "wait" << result << ms << taken);
    return answer;
}

bool MsgHandlerStandalone::nap(IpcResult& result, unsigned int ms)
{
    // The unsigned ms can't turn negative, which the queue would take as an endless wait.
    return mpoQueue->wait(result, ms);
}

bool MsgHandlerStandalone::flush(IpcResult& result)
{
    result = eIpcResultOk;
    return true;
}

bool MsgHandlerStandalone::flushData(IpcResult& result, QString const&, unsigned int)
{
    result = eIpcResultOk;
    return true;
}

boost::shared_ptr<MsgQueue> MsgHandlerStandalone::messageQueue()
{
    return mpoQueue;
}

bool MsgHandlerStandalone::select(TCPSocketSelect& set)
{
    set.zero(TCPSocketSelect::eSelectAll);
    return static_cast<bool>(mpoQueue);
}

bool MsgHandlerStandalone::pending(TCPSocketSelect const&)
{
    return mpoQueue->size() != 0;
}

bool MsgHandlerStandalone::enableStandaloneQueue()
{
    return true;
}

void MsgHandlerStandalone::release()
{
    if (mbReleased)
        return;
    // Checked before anything changes, so a call from another thread leaves the queue valid and
    // the owner can still release it.
    unsigned int const caller = ThreadEndpoint::contextId();
    if (caller != muiContextId) {
        QTRACE(eTraceMsg, TraceAlways, << "Context" << caller << "is not allowed to disable message handler for context"
                                       << muiContextId);
        return;
    }
    mpoQueue->release();
    mbReleased = true;
}

int MsgHandlerStandalone::status() const
{
    return mpoQueue->isValid() ? 0 : -1;
}

} // namespace Quarn
