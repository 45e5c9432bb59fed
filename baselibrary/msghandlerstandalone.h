#ifndef QUARN_MSGHANDLERSTANDALONE_H
#define QUARN_MSGHANDLERSTANDALONE_H

#include "baselibrary/msghandler.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

class MsgQueueStandalone;
class MsgReceiveQueue;

// The transport of a context without a hub. Its only way in is its
// inter-thread queue, into which linked endpoints put messages; a wait blocks
// on the queue's condition and moves every queued item into the endpoint's
// receive queue. Its only way out is the endpoint's own routing, so send and
// enqueue refuse. Usable while its queue is valid; the owner's release makes
// the queue refuse everything for good.
class MsgHandlerStandalone : public MsgHandler {
public:
    MsgHandlerStandalone(unsigned int contextId, MsgReceiveQueue& receiveQueue);
    ~MsgHandlerStandalone() override;

    bool wait(IpcResult& result, long long ms) override;
    bool nap(IpcResult& result, unsigned int ms) override;
    bool flush(IpcResult& result) override;
    bool flushData(IpcResult& result, QString const& machine, unsigned int channel) override;
    boost::shared_ptr<MsgQueue> messageQueue() override;
    bool select(TCPSocketSelect& set) override;
    bool pending(TCPSocketSelect const& ready) override;
    bool enableStandaloneQueue() override;
    void release() override;
    MsgAddress const& address() const override { return moAddress; }
    MsgAddress const& physicalAddress() const override { return moAddress; }
    MsgAddress const& parentAddress() const override { return moParentAddress; }
    int status() const override;

private:
    MsgAddress moAddress;
    MsgAddress moParentAddress;
    MsgReceiveQueue& moReceiveQueue;
    boost::shared_ptr<MsgQueueStandalone> mpoQueue;
};

} // namespace Quarn

#endif
