#include "hub/hubmain.h"

#include "hub/hubmanagercontext.h"

#include "baselibrary/trace.h"

using Quarn::MsgAddress;

namespace {

unsigned const HUB_THREAD_COUNT = 8;

char const* const THREAD_NAMES[HUB_THREAD_COUNT] = {"hubmanager",      "hubrouter",    "hubmultiplexer",
                                                    "hubdatachannel",  "hubrouterselect", "hubmpxselect",
                                                    "hubos",           "hublogger"};

QString const NODE_WARDEN = QStringLiteral("NodeWarden");

struct HubState {
    Quarn::MachineName moMachineName;
    Utf8Key moMachineKey;
    MsgAddress matThreadAddresses[HUB_THREAD_COUNT];
    MsgAddress moNodeWardenAddress;
    boost::shared_ptr<HubManagerContext> mpoManagerContext;
    HubDeliveryFunction moDelivery;
};

HubState& state()
{
    static HubState hubState;
    return hubState;
}

HubMsgQueue& managerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Manager"));
    return queue;
}

HubMsgQueue& routerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Router"));
    return queue;
}

HubMsgQueue& multiplexerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Multiplexer"));
    return queue;
}

HubMsgQueue& datachannelQueue()
{
    static HubMsgQueue queue(QStringLiteral("Datachannel"));
    return queue;
}

HubMsgQueue& loggerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Logger"));
    return queue;
}

// Built at load, so that the queues exist before any thread can reach them.
struct QueuesAtLoad {
    QueuesAtLoad()
    {
        managerQueue();
        routerQueue();
        multiplexerQueue();
        datachannelQueue();
        loggerQueue();
    }
} const queuesAtLoad;

} // namespace

QString hubThreadName(unsigned slot)
{
    if (slot - 1 >= HUB_THREAD_COUNT)
        return QString();
    return QString::fromLatin1(THREAD_NAMES[slot - 1]);
}

void setHubMachineName(Quarn::MachineName const& name)
{
    HubState& hub = state();
    hub.moMachineName = name;
    hub.moMachineKey = Utf8Key(name.toUtf8());
    static MsgAddress::WellKnownE const ORDER[HUB_THREAD_COUNT] = {
        MsgAddress::Manager,           MsgAddress::Router, MsgAddress::RouterSelect, MsgAddress::Multiplexer,
        MsgAddress::MultiplexerSelect, MsgAddress::Datachannel, MsgAddress::OS,       MsgAddress::Logger};
    for (MsgAddress::WellKnownE slot : ORDER)
        hub.matThreadAddresses[slot - 1] = MsgAddress(name, slot);
    hub.moNodeWardenAddress = MsgAddress(name, NODE_WARDEN, NODE_WARDEN);
}

Quarn::MachineName const& hubMachineName()
{
    return state().moMachineName;
}

Utf8Key const& hubMachineKey()
{
    return state().moMachineKey;
}

MsgAddress const& hubManagerAddress()
{
    return state().matThreadAddresses[MsgAddress::Manager - 1];
}

MsgAddress const& hubRouterAddress()
{
    return state().matThreadAddresses[MsgAddress::Router - 1];
}

MsgAddress const& hubMultiplexerAddress()
{
    return state().matThreadAddresses[MsgAddress::Multiplexer - 1];
}

MsgAddress const& hubDatachannelAddress()
{
    return state().matThreadAddresses[MsgAddress::Datachannel - 1];
}

MsgAddress const& hubRouterSelectAddress()
{
    return state().matThreadAddresses[MsgAddress::RouterSelect - 1];
}

MsgAddress const& hubMpxSelectAddress()
{
    return state().matThreadAddresses[MsgAddress::MultiplexerSelect - 1];
}

MsgAddress const& hubOSAddress()
{
    return state().matThreadAddresses[MsgAddress::OS - 1];
}

MsgAddress const& hubLoggerAddress()
{
    return state().matThreadAddresses[MsgAddress::Logger - 1];
}

MsgAddress const& nodeWardenAddress()
{
    return state().moNodeWardenAddress;
}

bool isHubThreadAddress(Quarn::BinaryAddress const& address)
{
    return address.id() - 1 < HUB_THREAD_COUNT && state().moMachineKey == address.machine();
}

boost::shared_ptr<HubManagerContext> hubManagerContext()
{
    return state().mpoManagerContext;
}

void setHubManagerContext(HubManagerContext* context)
{
    state().mpoManagerContext.reset(context);
}

void setHubDelivery(HubDeliveryFunction const& deliver)
{
    state().moDelivery = deliver;
}

bool hubDeliver(Quarn::Msg const& message)
{
    HubDeliveryFunction const& deliver = state().moDelivery;
    if (!deliver) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No router to deliver" << message.name() << "to"
                                                << message.destination());
        return false;
    }
    return deliver(message);
}

bool queueToManager(Quarn::Msg const& message, unsigned connectionId)
{
    return managerQueue().enqueue(message, connectionId);
}

bool queueToRouter(Quarn::Msg const& message, unsigned connectionId)
{
    return routerQueue().enqueue(message, connectionId);
}

bool queueToMultiplexer(Quarn::Msg const& message, unsigned connectionId)
{
    return multiplexerQueue().enqueue(message, connectionId);
}

bool queueToDatachannel(Quarn::Msg const& message, unsigned connectionId)
{
    return datachannelQueue().enqueue(message, connectionId);
}

bool queueToLogger(Quarn::Msg const& message, unsigned connectionId)
{
    return loggerQueue().enqueue(message, connectionId);
}

bool queuePacketToManager(HubMsgQueue::PacketPointer const& packet)
{
    return managerQueue().send(packet);
}

bool queuePacketToRouter(HubMsgQueue::PacketPointer const& packet)
{
    return routerQueue().send(packet);
}

bool queuePacketToMultiplexer(HubMsgQueue::PacketPointer const& packet)
{
    return multiplexerQueue().send(packet);
}

bool queuePacketToDatachannel(HubMsgQueue::PacketPointer const& packet)
{
    return datachannelQueue().send(packet);
}

bool queuePacketToLogger(HubMsgQueue::PacketPointer const& packet)
{
    return loggerQueue().send(packet);
}

HubMsgQueue::PacketPointer dequeueForManager(HubMsgQueue::Clock::time_point const* deadline)
{
    return managerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForRouter(HubMsgQueue::Clock::time_point const* deadline)
{
    return routerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForMultiplexer(HubMsgQueue::Clock::time_point const* deadline)
{
    return multiplexerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForDatachannel(HubMsgQueue::Clock::time_point const* deadline)
{
    return datachannelQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForLogger(HubMsgQueue::Clock::time_point const* deadline)
{
    return loggerQueue().receive(deadline);
}

HubMsgQueue* hubQueue(unsigned slot)
{
    switch (slot) {
    case MsgAddress::Manager:
        return &managerQueue();
    case MsgAddress::Router:
        return &routerQueue();
    case MsgAddress::Multiplexer:
        return &multiplexerQueue();
    case MsgAddress::Datachannel:
        return &datachannelQueue();
    case MsgAddress::Logger:
        return &loggerQueue();
    default:
        return nullptr;
    }
}
