#ifndef HUB_HUBMAIN_H
#define HUB_HUBMAIN_H

#include "hub/hubmsgqueue.h"
#include "hub/utf8key.h"

#include "baselibrary/binaryaddress.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

class HubManagerContext;

// The hub's process-wide state: its machine name, the well-known addresses of
// its eight threads and of the local node manager, the five inbound queues and
// the shared contexts. The machine name, the addresses and the context
// pointers are written once, before any hub thread but the caller runs, and
// only read afterwards; the queues carry their own locks.

// The process-entry names (and titles) of the eight hub thread slots, by slot
// 1..8; an empty text for any other number.
QString hubThreadName(unsigned slot);

void setHubMachineName(Quarn::MachineName const& name);
Quarn::MachineName const& hubMachineName();
Utf8Key const& hubMachineKey();

Quarn::MsgAddress const& hubManagerAddress();
Quarn::MsgAddress const& hubRouterAddress();
Quarn::MsgAddress const& hubMultiplexerAddress();
Quarn::MsgAddress const& hubDatachannelAddress();
Quarn::MsgAddress const& hubRouterSelectAddress();
Quarn::MsgAddress const& hubMpxSelectAddress();
Quarn::MsgAddress const& hubOSAddress();
Quarn::MsgAddress const& hubLoggerAddress();
Quarn::MsgAddress const& nodeWardenAddress();

// True for (this machine, 1..8).
bool isHubThreadAddress(Quarn::BinaryAddress const& address);

boost::shared_ptr<HubManagerContext> hubManagerContext();
// Takes ownership of the context (null clears the pointer).
void setHubManagerContext(HubManagerContext* context);

// Hands a message built inside the hub to the router context, which delivers
// it to its destination. Until the router context installs its delivery, the
// message is traced and dropped (false).
using HubDeliveryFunction = boost::function<bool(Quarn::Msg const&)>;
void setHubDelivery(HubDeliveryFunction const& deliver);
bool hubDeliver(Quarn::Msg const& message);

// The queue functions: a message becomes a message packet whose id is the
// connection id (0 for a message made inside the hub); a packet is appended
// unchanged; dequeue is the owning thread's receive (null: wait without
// limit). The appends are always true.
bool queueToManager(Quarn::Msg const& message, unsigned connectionId);
bool queueToRouter(Quarn::Msg const& message, unsigned connectionId);
bool queueToMultiplexer(Quarn::Msg const& message, unsigned connectionId);
bool queueToDatachannel(Quarn::Msg const& message, unsigned connectionId);
bool queueToLogger(Quarn::Msg const& message, unsigned connectionId);

bool queuePacketToManager(HubMsgQueue::PacketPointer const& packet);
bool queuePacketToRouter(HubMsgQueue::PacketPointer const& packet);
bool queuePacketToMultiplexer(HubMsgQueue::PacketPointer const& packet);
bool queuePacketToDatachannel(HubMsgQueue::PacketPointer const& packet);
bool queuePacketToLogger(HubMsgQueue::PacketPointer const& packet);

HubMsgQueue::PacketPointer dequeueForManager(HubMsgQueue::Clock::time_point const* deadline = nullptr);
HubMsgQueue::PacketPointer dequeueForRouter(HubMsgQueue::Clock::time_point const* deadline = nullptr);
HubMsgQueue::PacketPointer dequeueForMultiplexer(HubMsgQueue::Clock::time_point const* deadline = nullptr);
HubMsgQueue::PacketPointer dequeueForDatachannel(HubMsgQueue::Clock::time_point const* deadline = nullptr);
HubMsgQueue::PacketPointer dequeueForLogger(HubMsgQueue::Clock::time_point const* deadline = nullptr);

// The queue of a queue-driven slot (Manager, Router, Multiplexer,
// Datachannel, Logger); null for the others.
HubMsgQueue* hubQueue(unsigned slot);

#endif
