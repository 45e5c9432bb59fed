#include "replication/distributor/monitorrequests.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "monitor/common/statreply.h"

#define MONITOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

MonitorRequests::MonitorRequests() : MonitorRequests(Sender()) {}

MonitorRequests::MonitorRequests(Sender sender)
    : moSender(std::move(sender))
{
}

void MonitorRequests::addRequest(Quarn::Msg const& request)
{
    QString const node = request.get(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    QString const kind = request.get(QLatin1String(StatReply::REQUEST_STRING_ITEM), QString());
    QString const id = request.get(QLatin1String(StatReply::REQUEST_ID_ITEM), QString());
    MONITOR_TRACE(TraceNormal, << "add request" << node << kind << id);
    if (kind == QLatin1String(StatReply::KIND_NET_OUT))
        mtNetworkOut.insert(id, kind);
    else if (kind == QLatin1String(StatReply::KIND_NET_IN))
        mtNetworkIn.insert(id, kind);
    else if (kind == QLatin1String(StatReply::KIND_CACHE_LOCAL))
        mtCacheLocal.insert(id, kind);
    else if (kind == QLatin1String(StatReply::KIND_CACHE_REMOTE))
        mtCacheRemote.insert(id, kind);
}

void MonitorRequests::removeRequest(Quarn::Msg const& cancel)
{
    QString const id = cancel.get(QLatin1String(StatReply::REQUEST_ID_ITEM), QString());
    MONITOR_TRACE(TraceNormal, << "remove request" << id);
    mtNetworkOut.remove(id);
    mtNetworkIn.remove(id);
    mtCacheLocal.remove(id);
    mtCacheRemote.remove(id);
}

bool MonitorRequests::sendNetworkOutFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value)
{
    return sendAll(mtNetworkOut, minimum, maximum, value, QString());
}

bool MonitorRequests::sendNetworkInFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value)
{
    return sendAll(mtNetworkIn, minimum, maximum, value, QString());
}

bool MonitorRequests::sendCacheLocalFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                                         QString const& state)
{
    return sendAll(mtCacheLocal, minimum, maximum, value, state);
}

bool MonitorRequests::sendCacheRemoteFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                                          QString const& state)
{
    return sendAll(mtCacheRemote, minimum, maximum, value, state);
}

bool MonitorRequests::sendAll(RequestTable const& table, std::uint64_t minimum, std::uint64_t maximum,
                              std::uint64_t value, QString const& state)
{
    bool sent = false;
    for (auto entry = table.cbegin(); entry != table.cend(); ++entry)
        sent = sendFeed(entry.key(), minimum, maximum, value, state);
    return sent;
}

bool MonitorRequests::sendFeed(QString const& requestId, std::uint64_t minimum, std::uint64_t maximum,
                               std::uint64_t value, QString const& state)
{
    QString const text =
        feedText(requestId, Quarn::Context::address().machine().fullName(), minimum, maximum, value, state);
    // The address is made per feed: the controller builds this object before
    // its context exists, and "this machine" needs one.
    Quarn::MsgAddress const destination{QLatin1String(StatReply::NODE_METRICS_NAME),
                                        QLatin1String(StatReply::STATS_GROUP)};
    Quarn::Msg feed(destination, QLatin1String(StatReply::STAT_FEED), Quarn::XmlList());
    feed.set(QLatin1String(StatReply::STAT_FEED_VALUE), text, Quarn::XmlList::eSetCreate);
    return moSender ? moSender(feed) : feed.send();
}

QString MonitorRequests::feedText(QString const& requestId, QString const& machine, std::uint64_t minimum,
                                  std::uint64_t maximum, std::uint64_t value, QString const& state)
{
    bool const withState = !state.isEmpty();
    QString text = startReply(requestId, machine);
    appendReplyValue(text, QStringLiteral("Min"), QString::number(minimum), false);
    appendReplyValue(text, QStringLiteral("Max"), QString::number(maximum), false);
    appendReplyValue(text, QStringLiteral("Val"), QString::number(value), !withState);
    if (withState)
        appendReplyValue(text, QStringLiteral("State"), state, true);
    return text;
}
