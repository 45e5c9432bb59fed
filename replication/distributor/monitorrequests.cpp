#include "replication/distributor/monitorrequests.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#define MONITOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const REQUEST_NODE = QStringLiteral("MonitorStatRequestNodeNameItem");
QString const REQUEST_KIND = QStringLiteral("MonitorRequestStringItem");
QString const REQUEST_ID = QStringLiteral("MonitorStatRequestIdItem");

// Appends one "name:value" field: the text so far, once closed by ";",
// is reopened by turning its ";" into "%".
void appendField(QString& text, QString const& name, QString const& value, bool last)
{
    if (text.isEmpty())
        return;
    if (text.endsWith(QLatin1Char(';')))
        text.replace(QLatin1Char(';'), QLatin1Char('%'));
    text += name + QLatin1Char(':') + value + (last ? QLatin1Char(';') : QLatin1Char('|'));
}

} // namespace

MonitorRequests::MonitorRequests() : moDestination(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")) {}

void MonitorRequests::addRequest(Quarn::Msg const& request)
{
    QString const node = request.get(REQUEST_NODE, QString());
    QString const kind = request.get(REQUEST_KIND, QString());
    QString const id = request.get(REQUEST_ID, QString());
    MONITOR_TRACE(TraceNormal, << "add request" << node << kind << id);
    if (kind == NET_OUT)
        mqNetworkOut.insert(id, kind);
    else if (kind == NET_IN)
        mqNetworkIn.insert(id, kind);
    else if (kind == CACHE_LOCAL)
        mqCacheLocal.insert(id, kind);
    else if (kind == CACHE_REMOTE)
        mqCacheRemote.insert(id, kind);
}

void MonitorRequests::removeRequest(Quarn::Msg const& cancel)
{
    QString const id = cancel.get(REQUEST_ID, QString());
    MONITOR_TRACE(TraceNormal, << "remove request" << id);
    mqNetworkOut.remove(id);
    mqNetworkIn.remove(id);
    mqCacheLocal.remove(id);
    mqCacheRemote.remove(id);
}

bool MonitorRequests::sendNetworkOutFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value)
{
    return sendAll(mqNetworkOut, minimum, maximum, value, QString());
}

bool MonitorRequests::sendNetworkInFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value)
{
    return sendAll(mqNetworkIn, minimum, maximum, value, QString());
}

bool MonitorRequests::sendCacheLocalFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                                         QString const& state)
{
    return sendAll(mqCacheLocal, minimum, maximum, value, state);
}

bool MonitorRequests::sendCacheRemoteFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                                          QString const& state)
{
    return sendAll(mqCacheRemote, minimum, maximum, value, state);
}

bool MonitorRequests::sendAll(Table const& table, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                              QString const& state)
{
    bool result = false;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        result = sendFeed(it.key(), minimum, maximum, value, state);
    return result;
}

bool MonitorRequests::sendFeed(QString const& requestId, std::uint64_t minimum, std::uint64_t maximum,
                               std::uint64_t value, QString const& state)
{
    QString const text =
        feedText(requestId, Quarn::Context::address().machine().fullName(), minimum, maximum, value, state);
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("StatFeedValue"), text, Quarn::XmlList::eSetModify);
    return Quarn::Msg(moDestination, QStringLiteral("StatFeed"), body).send();
}

QString MonitorRequests::feedText(QString const& requestId, QString const& machine, std::uint64_t minimum,
                                  std::uint64_t maximum, std::uint64_t value, QString const& state)
{
    if (requestId.isEmpty() || machine.isEmpty())
        return QString();
    QString text = requestId + QLatin1Char('%') + machine + QLatin1Char(';');
    bool const withState = !state.isEmpty();
    appendField(text, QStringLiteral("Min"), QString::number(minimum), false);
    appendField(text, QStringLiteral("Max"), QString::number(maximum), false);
    appendField(text, QStringLiteral("Val"), QString::number(value), !withState);
    if (withState)
        appendField(text, QStringLiteral("State"), state, true);
    return text;
}
