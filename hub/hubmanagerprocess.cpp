#include "hub/hubmanagerprocess.h"

#include "hub/hubmain.h"

#include "baselibrary/authorization.h"
#include "baselibrary/trace.h"

using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MsgAddress idAddressOf(MsgAddress const& address, unsigned processId)
{
    if (address.id() != 0)
        return address;
    return MsgAddress(address.machine(), processId);
}

} // namespace

QString const HubManagerProcess::START_TIME_FORMAT = QStringLiteral("yyMMddhhmmss");

QString HubManagerProcess::stateText(unsigned state)
{
    switch (state) {
    case eStateConnecting:
        return QStringLiteral("Connecting");
    case eStateConnected:
        return QStringLiteral("Connected");
    case eStateStarting:
        return QStringLiteral("Starting");
    case eStateRunning:
        return QStringLiteral("Running");
    case eStateZombie:
        return QStringLiteral("Zombie");
    default:
        return QString();
    }
}

HubManagerProcess::HubManagerProcess(unsigned type, unsigned flags, MsgAddress const& address, unsigned processId,
                                     unsigned osPid, unsigned contextId, Quarn::SharedMemoryId const& traceId,
                                     unsigned connectionId)
    : muiType(type), muiProcessId(processId), muiOsPid(osPid), muiContextId(contextId), muiConnectionId(connectionId),
      moAddress(address), moIdAddress(idAddressOf(address, processId)), moTraceId(traceId),
      moStartTime(QDateTime::currentDateTime()), muiState(eStateNew), mbMonitor(false), muiFlags(flags)
{
    if (type == eTypeHubThread)
        msTitle = hubThreadName(processId);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Address" << moAddress << "Flags" << Quarn::hex << muiFlags);
}

unsigned HubManagerProcess::state() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return muiState;
}

void HubManagerProcess::setState(unsigned state)
{
    std::lock_guard<std::mutex> lock(moLock);
    muiState = state;
}

QString HubManagerProcess::title() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return msTitle;
}

void HubManagerProcess::setTitle(QString const& title)
{
    std::lock_guard<std::mutex> lock(moLock);
    msTitle = title;
}

void HubManagerProcess::setMonitor(bool monitor)
{
    std::lock_guard<std::mutex> lock(moLock);
    mbMonitor = monitor;
}

bool HubManagerProcess::isMonitor() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbMonitor;
}

unsigned HubManagerProcess::flags() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return muiFlags;
}

void HubManagerProcess::clearPersistent()
{
    std::lock_guard<std::mutex> lock(moLock);
    muiFlags &= ~static_cast<unsigned>(eFlagPersistent);
}

void HubManagerProcess::setCreateRequest(Quarn::Msg const& request)
{
    std::lock_guard<std::mutex> lock(moLock);
    moCreateRequest = request;
}

boost::shared_ptr<Quarn::IpcPacket> HubManagerProcess::takeCreateReply()
{
    Quarn::Msg request;
    {
        std::lock_guard<std::mutex> lock(moLock);
        if (!moCreateRequest.isValid())
            return boost::shared_ptr<Quarn::IpcPacket>();
        request = moCreateRequest;
        moCreateRequest = Quarn::Msg();
    }
    // Sent by the router's link for the hub manager, which took the request.
    Quarn::Msg reply(Quarn::Authorization(), request.source().returnAddress(hubManagerAddress(), 0), request.source(),
                     QStringLiteral("HubMgrCreateProcessReply"), XmlList());
    reply.setCookie(request.getCookie());
    reply.set(QStringLiteral("Instance"), request.get(QStringLiteral("Instance"), 0u), XmlList::eSetModify);
    reply.set(QStringLiteral("Status"), QStringLiteral("Success"), XmlList::eSetModify);
    reply.set(QStringLiteral("Address"), moAddress.toXml(), XmlList::eSetModify);
    return boost::shared_ptr<Quarn::IpcPacket>(new Quarn::MsgPacket(reply, 0));
}

void HubManagerProcess::connectionEnabled()
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << muiConnectionId << "has been enabled");
    {
        std::lock_guard<std::mutex> lock(moLock);
        if ((muiFlags & eFlagNotifyReady) != 0 && muiState != eStateRunning) {
            muiState = eStateStarting;
        } else {
            muiState = eStateRunning;
            Quarn::Msg ready(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(),
                             QStringLiteral("HubRtrProcessReadyPost"), XmlList());
            ready.set(QStringLiteral("Address"), moAddress.toXml(), XmlList::eSetModify);
            ready.set(QStringLiteral("Success"), true, XmlList::eSetModify);
            queueToRouter(ready, 0);
        }
    }
    queueToManager(Quarn::Msg(hubManagerAddress(), QStringLiteral("HubConnectionStateChangePost"), XmlList()),
                   muiConnectionId);
}
