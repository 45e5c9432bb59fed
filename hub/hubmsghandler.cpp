#include "hub/hubmsghandler.h"

#include "baselibrary/trace.h"

char const* hubResultText(HubResultE result)
{
    switch (result) {
    case eHubResultOk:
        return "eHubResultOk";
    case eHubResultExit:
        return "eHubResultExit";
    case eHubResultFailed:
        return "eHubResultFailed";
    case eHubResultDeferred:
        return "eHubResultDeferred";
    case eHubResultReady:
        return "eHubResultReady";
    case eHubResultNotHandled:
        return "eHubResultNotHandled";
    }
    return "";
}

HubResultE HubMsgHandler(HubHandlerTable const& table, boost::shared_ptr<Quarn::IpcPacket> const& packet)
{
    if (!packet || packet->type() != Quarn::IpcPacket::eIpcTypeMsg) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Discard non Message packets");
        return eHubResultNotHandled;
    }
    QString name = static_cast<Quarn::MsgPacket const&>(*packet).name();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a" << name << "message");
    HubHandlerTable::const_iterator it = table.constFind(name);
    if (it == table.constEnd() || !it.value())
        return eHubResultNotHandled;
    Quarn::Msg message(packet);
    return it.value()(message, packet->id());
}
