#ifndef HUB_HUBROUTER_H
#define HUB_HUBROUTER_H

#include "hub/hubthread.h"

// The router thread (slot 2). It owns no socket: it takes the packets of the
// Router queue one at a time and sends a reply down the link its connection
// id names, tears a link down, hands a post for the router to its handler, or
// delivers a packet to the local context its destination names. Its handler
// table is used by this thread alone. Every handler checks that its sender is
// the one the message belongs to (the manager, the router-select thread, this
// hub's multiplexer, the context of the link, a neighbouring router for what
// lies behind it) and only traces a message from anyone else.
class HubRouter : public HubThread {
public:
    HubRouter(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

    // Hands one packet for the router itself to the handler of its message,
    // as the loop does; the handlers are registered on the first call.
    HubResultE handle(HubMsgQueue::PacketPointer const& packet);

protected:
    void loop() override;

private:
    void registerHandlers();
    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionEnable(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionDetach(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionClosed(Quarn::Msg const& message, unsigned connectionId);
    HubResultE shutdownPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE broadcastPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE undeliverablePost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE machineDownPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE processExitedPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE processReadyPost(Quarn::Msg const& message, unsigned connectionId);
    void forget(unsigned connectionId, bool detach);
    // One packet; false when the router is to leave its loop.
    bool route(HubMsgQueue::PacketPointer const& packet);

    HubHandlerTable mtHandlers;
};

// The datachannel thread (slot 4): it runs the common queue loop with the
// exit request as its only handler.
class HubDatachannel : public HubQueueThread {
public:
    HubDatachannel(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

protected:
    void registerHandlers() override;
    void traceExit() override;

private:
    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
};

#endif
