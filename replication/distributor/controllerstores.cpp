// The destination stores of this node: listed by asking the replay processes
// behind the local dispatchers, validated or resynchronised at the address
// the last listing gave, and told which policies need a resynchronisation.

#include "replication/distributor/controller.h"
#include "replication/distributor/dispatcher.h"

#include "replication/common/resyncrequiredbody.h"

#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QSet>

// The operands come with their leading <<, as they are pasted behind the trace stream.
#define STORES_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const LIST_STORES = QStringLiteral("DistribListStores");
QString const LIST_STORES_REPLY = QStringLiteral("DistribListStoresReply");
QString const STORE_DETAILS = QStringLiteral("StoreDetails");
QString const RESYNC_REQUIRED = QStringLiteral("DistribResyncRequired");
// Limit for one reply, not for the whole listing: three replies that each take just under 5
// seconds are all collected, in almost 15 seconds.
int const LIST_WAIT_SECONDS = 5;

Quarn::XmlList emptyBody()
{
    Quarn::XmlList body;
    body.clear();
    return body;
}

} // namespace

// Sends the request to the chosen dispatchers, gathers their replies into mqStores and answers
// with the combined list. The same list then serves findStore, so validation and resynchronisation
// can reach a store only after a listing has found it.
Quarn::MsgResult Controller::handleListStores(Quarn::Msg const& message)
{
    if (mbListingStores) {
        // The wait below runs other handlers: a second listing is answered
        // once the first one has its reply.
        STORES_TRACE(TraceNormal, << "Listing under way, hold the request");
        mqPendingListRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    mbListingStores = true;
    // The list is built afresh, so that a store which is no longer reported drops out.
    mqStores.clear();
    int const current = static_cast<int>(currentRuleSetId());
    int asked = 0;
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        DispatcherInfoPtr const& info = it.value();
        // A dispatcher passed over here must not count in asked, or the loop below would wait for
        // a reply to a request that was not sent.
        if (!info || info->streamType() == Dispatcher::eKindRemote || info->ruleSet() != current)
            continue;
        info->send(LIST_STORES, emptyBody());
        ++asked;
    }
    // All requests are out before the first wait, so the dispatchers can work side by side. One
    // timeout ends the collection, and the requester still gets the stores gathered so far.
    for (int i = 0; i < asked; ++i) {
        Quarn::Msg const reply = Quarn::Msg::wait(LIST_STORES_REPLY, LIST_WAIT_SECONDS);
        if (!reply.isValid()) {
            STORES_TRACE(TraceNormal, << "Failed to get a reply to enumerate mirror points");
            break;
        }
        for (Quarn::XmlListIterator item = reply.body().first(STORE_DETAILS); !item.isNull();
             item.next(STORE_DETAILS))
            mqStores.append(item.getXmlList());
    }
    Quarn::XmlList body = emptyBody();
    for (Quarn::XmlList const& store : mqStores)
        body.set(STORE_DETAILS, store, Quarn::XmlList::eSetCreate);
    message.reply(LIST_STORES_REPLY, body);
    // Cleared before the held requests are run, otherwise handleListStores would put each of them
    // back in the queue.
    mbListingStores = false;

    // The queue is swapped into a local list because handleListStores waits again and may append
    // new requests meanwhile. Each held request gets a full listing of its own.
    QList<Quarn::Msg> pending;
    pending.swap(mqPendingListRequests);
    for (Quarn::Msg const& request : pending)
        handleListStores(request);
    return Quarn::eMsgResultHandled;
}

// Looks for a store whose node, type and name all equal the given ones, with case counting. The
// first match decides: if its address is invalid the search ends with false. The address argument
// is written only on success.
bool Controller::findStore(Quarn::MsgAddress& address, QString const& sourceNode, QString const& storeType,
                           QString const& storeName) const
{
    for (Quarn::XmlList const& store : mqStores) {
        QString node;
        QString type;
        QString name;
        store.get(node, QStringLiteral("SourceNode"));
        store.get(type, QStringLiteral("StoreType"));
        store.get(name, QStringLiteral("StoreName"));
        if (node != sourceNode || type != storeType || name != storeName)
            continue;
        STORES_TRACE(TraceNormal, << "Found match");
        Quarn::XmlList where;
        store.get(where, QStringLiteral("StoreAddress"));
        Quarn::MsgAddress const found(where);
        if (!found.isValid()) {
            STORES_TRACE(TraceNormal, << "Invalid store address found");
            return false;
        }
        address = found;
        return true;
    }
    return false;
}

// Passes the request on to the store's own address. The sender gets no reply from here, and an
// unknown store leaves only a trace line.
Quarn::MsgResult Controller::handleValidate(Quarn::Msg const& message)
{
    QString const node = message.get(QStringLiteral("SourceNode"), QString());
    QString const type = message.get(QStringLiteral("StoreType"), QString());
    QString const name = message.get(QStringLiteral("StoreName"), QString());
    Quarn::MsgAddress address;
    if (findStore(address, node, type, name))
        Quarn::Msg(address, QStringLiteral("DistribValidate"), emptyBody()).send();
    else
        STORES_TRACE(TraceNormal, << "Failed to find store" << node << type << name);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResync(Quarn::Msg const& message)
{
    QString const type = message.get(QStringLiteral("StoreType"), QString());
    QString const name = message.get(QStringLiteral("StoreName"), QString());
    QString const node = message.get(QStringLiteral("SourceNode"), QString());
    // Logged before the lookup, so the request is on record even when the store is not found.
    controlLog(eLogLevelInformation,
               QStringLiteral("User has requested a resynchronization of %1, to %2 %3").arg(node, type, name));
    Quarn::MsgAddress address;
    if (findStore(address, node, type, name))
        Quarn::Msg(address, QStringLiteral("DistribResync"), emptyBody()).send();
    else
        STORES_TRACE(TraceNormal, << "Failed to find store" << node << type << name);
    return Quarn::eMsgResultHandled;
}

// Sends each dispatcher only the policies it shares with the message, along with the original
// source and reason. If the message names 4, 7 and 9, a dispatcher with 7, 9 and 12 is told 7 and
// 9, and one with only 12 is told nothing. Stream type and rule set play no part, unlike in the
// listing.
Quarn::MsgResult Controller::handleResyncRequired(Quarn::Msg const& message)
{
    ResyncRequiredBody const received(message.body());
    QSet<unsigned> named;
    for (unsigned const policy : received.policies())
        named.insert(policy);
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        DispatcherInfoPtr const& info = it.value();
        if (!info)
            continue;
        QList<unsigned> common;
        for (unsigned const policy : info->policies()) {
            // The second test keeps a policy that the dispatcher lists twice from being sent
            // twice.
            if (named.contains(policy) && !common.contains(policy))
                common.append(policy);
        }
        if (common.isEmpty())
            continue;
        ResyncRequiredBody const body(common, received.source(), received.reason());
        info->send(RESYNC_REQUIRED, body.body());
    }
    return Quarn::eMsgResultHandled;
}
