#ifndef HUB_HUBMAIN_H
#define HUB_HUBMAIN_H

#include "hub/hubmsgqueue.h"
#include "hub/utf8key.h"

#include "baselibrary/binaryaddress.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QByteArray>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

class HubManagerContext;
class HubRouterContext;
class HubMpxContext;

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

// The router context, through which every hub thread hands packets on, and
// the multiplexer context (empty until the multiplexer exists). The router
// setter takes ownership (null clears the pointer).
boost::shared_ptr<HubRouterContext> hubRouterContext();
void setHubRouterContext(HubRouterContext* context);
boost::shared_ptr<HubMpxContext> hubMpxContext();
void setHubMpxContext(boost::shared_ptr<HubMpxContext> const& context);

// Hands a message built inside the hub to the router context's dispatch.
// Tests may put a delivery function of their own in its place; without
// either the message is traced and dropped (false).
using HubDeliveryFunction = boost::function<bool(Quarn::Msg const&)>;
void setHubDelivery(HubDeliveryFunction const& deliver);
bool hubDeliver(Quarn::Msg const& message);

// The loopback port of the router's listener: 30303 unless the environment
// variable QUARN_HUB_PORT or setHubRouterPort chose another (0: any free
// port, for tests).
unsigned hubRouterPort();
void setHubRouterPort(unsigned port);
// The port the router's listener is bound to while it listens (0 before and
// after); waitForHubListener waits up to timeoutMs for one and returns it.
unsigned hubListenerPort();
void setHubListenerPort(unsigned port);
unsigned waitForHubListener(long long timeoutMs);

// The hub's local secret, which every attach request must carry; empty until
// the hub start-up made it.
QByteArray hubSecret();
void setHubSecret(QByteArray const& secret);
// Makes a new random secret, writes it to "hubsecret" in the run-time
// directory (mode 0640, replacing any earlier file) and keeps it; false when
// it could not be made or written.
bool createHubSecret();

// The hub's body: builds its contexts and thread table, makes the secret and
// runs the manager thread on the calling thread until the hub has stopped.
// 0 on a clean stop.
int hubMain();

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
