/*
 * Gives the plain refusals of a transport without a link: false from the operations,
 * eIpcResultClosed where a result is asked for, and empty addresses. A subclass overrides what it
 * can carry and inherits these answers for the rest.
 */
#include "baselibrary/msghandler.h"

#include "baselibrary/msgqueue.h"

namespace Quarn {

// Context 0 owns nothing, so such a transport counts as released from the start.
MsgHandler::MsgHandler(unsigned int contextId) : muiContextId(contextId), mbReleased(contextId == 0) {}

MsgHandler::~MsgHandler() = default;

bool MsgHandler::wait(IpcResult& result, long long)
{
    result = eIpcResultClosed;
    return false;
}

bool MsgHandler::nap(IpcResult& result, unsigned int)
{
    result = eIpcResultClosed;
    return false;
}

bool MsgHandler::send(Msg const&)
{
    return false;
}

bool MsgHandler::enqueue(boost::shared_ptr<IpcPacket> const&)
{
    return false;
}

bool MsgHandler::flush(IpcResult& result)
{
    result = eIpcResultClosed;
    return false;
}

bool MsgHandler::flushData(IpcResult& result, QString const&, unsigned int)
{
    result = eIpcResultClosed;
    return false;
}

boost::shared_ptr<MsgQueue> MsgHandler::messageQueue()
{
    return boost::shared_ptr<MsgQueue>();
}

bool MsgHandler::setMaximumSize(unsigned int)
{
    return false;
}

unsigned int MsgHandler::socket() const
{
    // Msg::hubDisconnected() compares with this value, so an endpoint that passes it on counts as
    // disconnected.
    return ~0u;
}

bool MsgHandler::select(TCPSocketSelect&)
{
    return false;
}

bool MsgHandler::pending(TCPSocketSelect const&)
{
    return false;
}

bool MsgHandler::enableStandaloneQueue()
{
    return false;
}

void MsgHandler::notifyIpcClosed() {}

void MsgHandler::release() {}

MsgAddress const& MsgHandler::address() const
{
    // The reference points into this object and must not be kept beyond its lifetime.
    return moEmpty;
}

MsgAddress const& MsgHandler::physicalAddress() const
{
    return moEmpty;
}

MsgAddress const& MsgHandler::parentAddress() const
{
    return moEmpty;
}

int MsgHandler::status() const
{
    return -1;
}

} // namespace Quarn
