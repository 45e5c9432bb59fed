#include "hub/hubmpxmachinenotify.h"

#include "hub/hubmain.h"

#include "baselibrary/authorization.h"
#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;

namespace {

QString const ROUTE = QStringLiteral("Route");
QString const STATE = QStringLiteral("State");

bool removeFirst(QList<HubMpxMachineNotify>& list, HubMpxMachineNotify const& registration)
{
    qsizetype const at = list.indexOf(registration);
    if (at < 0)
        return false;
    list.removeAt(at);
    return true;
}

// A multiplexer's registration joins only once.
void append(QList<HubMpxMachineNotify>& list, HubMpxMachineNotify const& registration)
{
    if (registration.isMultiplexer() && list.contains(registration))
        return;
    list.append(registration);
}

} // namespace

HubMpxMachineNotify::HubMpxMachineNotify() : msState(HubMpxStateText::UNKNOWN) {}

HubMpxMachineNotify::HubMpxMachineNotify(MsgAddress const& address, QString const& cookie)
    : moAddress(address), msCookie(cookie), msState(HubMpxStateText::UNKNOWN)
{
}

HubMpxMachineNotify::HubMpxMachineNotify(Msg const& message)
    : HubMpxMachineNotify(message.source(), message.getCookie())
{
}

bool HubMpxMachineNotify::isMultiplexer() const
{
    return moAddress.id() == MsgAddress::Multiplexer;
}

void HubMpxMachineNotify::post(QString const& text, MsgRoute const& route)
{
    if (!isMultiplexer() && msState == text)
        return;
    hubMpxPostMachineState(moAddress, msCookie, route, text);
    msState = text;
}

void hubMpxPostMachineState(MsgAddress const& destination, QString const& cookie, MsgRoute const& route,
                            QString const& text)
{
    Msg post(Quarn::Authorization(), hubMultiplexerAddress(), destination, QStringLiteral("HubMpxMachineStatePost"),
             Quarn::XmlList());
    post.setCookie(cookie);
    post.set(ROUTE, route.toXml(), Quarn::XmlList::eSetModify);
    post.set(STATE, text, Quarn::XmlList::eSetModify);
    hubDeliver(post);
}

MsgRoute hubMpxRouteTail(MsgRoute const& route)
{
    if (route.length() < 2)
        return MsgRoute();
    MsgRoute tail(route.hopName(2));
    for (unsigned hop = 3; hop <= route.length(); ++hop)
        tail.append(route.hopName(hop));
    return tail;
}

void HubMpxNotices::addNotify(HubMpxMachineNotify const& registration, QString const& text, MachineName const& machine)
{
    append(mtNotices, registration);
    qsizetype const at = mtNotices.indexOf(registration, registration.isMultiplexer() ? 0 : mtNotices.size() - 1);
    mtNotices[at].post(text, MsgRoute(machine));
}

MsgRoute HubMpxNotices::addRouteNotify(HubMpxMachineNotify const& registration, MsgRoute const& route)
{
    HubMpxRouteNotices::iterator it = mtRoutes.find(route);
    if (it == mtRoutes.end())
        it = mtRoutes.insert(route, HubMpxRouteNotify{hubMpxRouteTail(route), {}});
    append(it->mtRegistrations, registration);
    return it->moRoute;
}

bool HubMpxNotices::removeNotify(HubMpxMachineNotify const& registration)
{
    return removeFirst(mtNotices, registration);
}

bool HubMpxNotices::removeRouteNotify(HubMpxMachineNotify const& registration, MsgRoute const& route)
{
    HubMpxRouteNotices::iterator const it = mtRoutes.find(route);
    if (it == mtRoutes.end() || !removeFirst(it->mtRegistrations, registration))
        return false;
    if (it->mtRegistrations.isEmpty())
        mtRoutes.erase(it);
    return true;
}

void HubMpxNotices::discard(MachineName const& origin)
{
    auto const fromOrigin = [&origin](HubMpxMachineNotify const& registration) {
        return registration.address().machine() == origin;
    };
    mtNotices.removeIf(fromOrigin);
    for (HubMpxRouteNotices::iterator it = mtRoutes.begin(); it != mtRoutes.end();) {
        it->mtRegistrations.removeIf(fromOrigin);
        if (it->mtRegistrations.isEmpty())
            it = mtRoutes.erase(it);
        else
            ++it;
    }
}

void HubMpxNotices::returnTo(HubMpxMachineNotices& pendingMachines, HubMpxRouteNotices& pendingRoutes,
                             MachineName const& machine)
{
    MsgRoute const own(machine);
    for (HubMpxMachineNotify& registration : mtNotices) {
        registration.post(HubMpxStateText::UNKNOWN, own);
        pendingMachines[machine].append(registration);
    }
    mtNotices.clear();
    for (HubMpxRouteNotices::iterator it = mtRoutes.begin(); it != mtRoutes.end(); ++it) {
        HubMpxRouteNotices::iterator pending = pendingRoutes.find(it.key());
        if (pending == pendingRoutes.end())
            pending = pendingRoutes.insert(it.key(), HubMpxRouteNotify{it->moRoute, {}});
        for (HubMpxMachineNotify& registration : it->mtRegistrations) {
            registration.post(HubMpxStateText::UNKNOWN, it.key());
            pending->mtRegistrations.append(registration);
        }
    }
    mtRoutes.clear();
}

void HubMpxNotices::sendState(QString const& text, MachineName const& machine)
{
    MsgRoute const own(machine);
    for (HubMpxMachineNotify& registration : mtNotices)
        registration.post(text, own);
}

void HubMpxNotices::sendRoutesUnavailable()
{
    for (HubMpxRouteNotices::iterator it = mtRoutes.begin(); it != mtRoutes.end(); ++it) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Inform" << it->mtRegistrations.size()
                                                << "remote contexts destination is unavailable");
        for (HubMpxMachineNotify& registration : it->mtRegistrations)
            registration.post(HubMpxStateText::UNAVAILABLE, it.key());
    }
}

bool HubMpxNotices::forwardRouteState(MsgRoute const& fullRoute, QString const& text)
{
    HubMpxRouteNotices::iterator const it = mtRoutes.find(fullRoute);
    if (it == mtRoutes.end())
        return false;
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Inform" << it->mtRegistrations.size()
                                            << "remote contexts of new state" << text);
    for (HubMpxMachineNotify& registration : it->mtRegistrations)
        registration.post(text, fullRoute);
    return true;
}

QList<MsgRoute> HubMpxNotices::remoteRoutes() const
{
    QList<MsgRoute> routes;
    for (HubMpxRouteNotify const& notice : mtRoutes)
        routes.append(notice.moRoute);
    return routes;
}
