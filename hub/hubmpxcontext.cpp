#include "hub/hubmpxcontext.h"

#include "hub/hubmain.h"
#include "hub/hubmpxconnection.h"
#include "hub/hubroutercontext.h"
#include "hub/hubservice.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

using Quarn::MsgAddress;

namespace {

QString const PROFILE = QStringLiteral("profile.cfg");

HubWakeupPair::Texts const MPX_WAKEUP = {"MpxWakeup",
                                         "MpxWakupRecv",
                                         MsgAddress::MultiplexerSelect,
                                         "No need to wakeup if Multiplexer Select thread",
                                         "Do not start Muliplexer Select",
                                         "Timed out connecting wakup socket",
                                         "Failed to connect to"};

} // namespace

HubMpxContext::HubMpxContext() : muiMachineCounter(0), moWakeup(MPX_WAKEUP), mbSetupFailed(false), mbShuttingDown(false)
{
    Quarn::ConfigLocal profile(PROFILE);
    QString const path = Quarn::FixedPath::config() + QLatin1Char('/') + PROFILE;
    if (!profile.isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open the machine profile file");
        reportStartFailure(QStringLiteral("the machine profile %1 does not parse").arg(path));
        mbSetupFailed = true;
        return;
    }
    Quarn::XmlList machine;
    if (!profile.get(machine, QStringLiteral("Machine"))) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine profile does not contain a 'Machine' entry");
        reportStartFailure(QStringLiteral("the machine profile %1 names no \"Machine\"").arg(path));
        mbSetupFailed = true;
        return;
    }
    QString name;
    // An empty name would leave the hub without addresses, as a missing one.
    if (!machine.get(name, QStringLiteral("Name")) || name.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine profile 'Machine' details do not contain a 'Name' entry");
        reportStartFailure(QStringLiteral("the machine profile %1 has no \"Machine\" \"Name\"").arg(path));
        mbSetupFailed = true;
        return;
    }
    setHubMachineName(Quarn::MachineName(name));
}

HubMpxContext::~HubMpxContext() = default;

int HubMpxContext::initialize() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbSetupFailed ? -1 : 0;
}

HubMpxContext::MachinePointer HubMpxContext::machine(Utf8Key const& key) const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtMachinesByName.value(key);
}

HubMpxContext::MachinePointer HubMpxContext::machine(unsigned connectionId) const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtMachinesById.value(connectionId);
}

std::size_t HubMpxContext::machineCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<std::size_t>(mtMachinesByName.size());
}

HubMpxContext::MachinePointer HubMpxContext::addMachine(Utf8Key const& key,
                                                        HubMpxPendingMachineNotices& machineNotices,
                                                        HubMpxPendingRouteNotices& routeNotices)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (key.isEmpty() || mtMachinesByName.contains(key))
        return MachinePointer();
    ++muiMachineCounter;
    MachinePointer const added(new HubMpxMachine(muiMachineCounter, key));
    mtMachinesByName.insert(key, added);
    mtMachinesById.insert(muiMachineCounter, added);
    added->adoptNotifications(machineNotices, routeNotices);
    return added;
}

bool HubMpxContext::removeMachine(Utf8Key const& key, HubMpxPendingMachineNotices& machineNotices,
                                  HubMpxPendingRouteNotices& routeNotices)
{
    if (key == hubMachineKey())
        return false;
    std::lock_guard<std::mutex> lock(moLock);
    MachinePointer const removed = mtMachinesByName.value(key);
    if (!removed)
        return false;
    mtMachinesById.remove(removed->connectionId());
    removed->returnNotifications(machineNotices, routeNotices);
    removed->zombie();
    mtMachinesByName.remove(key);
    return true;
}

void HubMpxContext::discardNotifyMachineState(Quarn::MachineName const& machine)
{
    std::lock_guard<std::mutex> lock(moLock);
    for (MachinePointer const& other : std::as_const(mtMachinesByName)) {
        if (other->name() != machine)
            other->discardNotifications(machine);
    }
}

bool HubMpxContext::dispatch(PacketPointer const& packet)
{
    if (!packet)
        return false;
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Dispatch packet, destination" << MsgAddress(packet->destination())
                                           << "Hop" << packet->currentHop() << "Source"
                                           << MsgAddress(packet->source()) << "Connection" << packet->id());
    Quarn::Extent const& hop = packet->hopMachine();
    MachinePointer const target = machine(Utf8Key(hop.data(), hop.size()));
    if (target && target->connectAllowed()) {
        if (packet->destination().type() == Quarn::eAddressAttachedRouted) {
            packet->increaseHop();
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Destination" << MsgAddress(packet->destination()) << "next hop"
                                                    << packet->currentHop());
        }
        target->addMessage(packet);
        return true;
    }
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (router)
        router->returnPacket(packet);
    return false;
}

bool HubMpxContext::dispatch(Quarn::Msg const& message, unsigned connectionId)
{
    if (message.rawData())
        return dispatch(PacketPointer(new Quarn::DataMsgPacket(message, connectionId)));
    return dispatch(PacketPointer(new Quarn::MsgPacket(message, connectionId)));
}

void HubMpxContext::addRequest(ConnectionPointer const& connection)
{
    std::lock_guard<std::mutex> lock(moConnectionLock);
    mtConnectRequests.push_back(connection);
    moWakeup.wakeup();
}

HubMpxContext::ConnectionPointer HubMpxContext::takeConnectRequest()
{
    std::lock_guard<std::mutex> lock(moConnectionLock);
    if (mtConnectRequests.empty())
        return ConnectionPointer();
    ConnectionPointer const oldest = mtConnectRequests.front();
    mtConnectRequests.pop_front();
    return oldest;
}

bool HubMpxContext::isShutdown() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbShuttingDown;
}

void HubMpxContext::shutdown()
{
    std::lock_guard<std::mutex> lock(moLock);
    mbShuttingDown = true;
}

boost::shared_ptr<Quarn::TCPSocketData> HubMpxContext::wakeupSetup(Quarn::TCPSocketListen& listener)
{
    std::lock_guard<std::mutex> lock(moLock);
    return moWakeup.setup(listener, mbSetupFailed);
}

bool HubMpxContext::wakeup()
{
    return moWakeup.wakeup();
}

void HubMpxContext::closeWakeup()
{
    moWakeup.close();
}
