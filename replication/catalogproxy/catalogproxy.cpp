/*
 * Routes search, browse and restore messages between requestors and the handler processes that
 * register here, and keeps track of who still owes an answer. A request gets a numeric id, goes to
 * each matching handler and is paired with it in two mirrored tallies; results come back under
 * that id, and once no pair is left the requestor is sent a finish message. Restores are tracked
 * separately, by sender and cookie, and may first wait for the node warden to connect two other
 * machines. Exit notices from the router clean up after handlers and requestors that end early.
 * run() installs the handlers and then waits, so the rest of the work is driven by incoming
 * messages.
 */
#include "replication/catalogproxy/catalogproxy.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#include <iterator>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const CatalogProxy::CONTEXT_NAME = QStringLiteral("CatalogProxy");
QString const CatalogProxy::GROUP = QStringLiteral("CatalogStore");
QString const CatalogProxy::TITLE = QStringLiteral("Metadata Store Proxy");

namespace {

// These names are compared with the name part of a registered address, so they decide whether a
// handler is given searches or browses. A process registering under another name gets an id but no
// requests.
QString const SEARCH_NAME = QStringLiteral("MetadataSearchName");
QString const BROWSER_NAME = QStringLiteral("MetadataBrowser");
QString const RESTORE_NAME = QStringLiteral("MetadataRestoreName");
QString const FORWARD_SEARCH = QStringLiteral("CatalogProxySearch");
QString const FORWARD_BROWSE = QStringLiteral("CatalogProxyBrowse");
// The two router posts work as a pair: a request or restore registers its sender for an exit
// notice when it starts and unregisters it when it ends.
QString const NOTIFY_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const UNNOTIFY_EXIT = QStringLiteral("HubRtrUnregisterNotifyOnExitPost");
QString const CATEGORY = QStringLiteral("Catalogstore");
QString const PROCESS_NAME = QStringLiteral("Metadata Proxy");

// Status is a bit mask. A search result with neither the success nor the cancelled bit counts as
// failed, and the last bit settles the handler's debt for the request.
std::uint32_t const STATUS_SUCCESS = 0x02;
std::uint32_t const STATUS_LAST = 0x04;
std::uint32_t const STATUS_CANCELLED = 0x40;

// The operands start with their own <<, as the macro passes them on unchanged.
#define PROXY_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

// An address without a machine name is taken to be on this machine. Filling in the local name lets
// such an address compare equal to one that spells the name out, which the browse target and
// result matching depend on.
Quarn::MachineName machineOf(MsgAddress const& address)
{
    Quarn::MachineName machine = address.machine();
    if (machine.fullName().isEmpty())
        machine = Quarn::Context::machineName();
    return machine;
}

// The router counts both when addressed directly and when its message comes over a hub link, where
// the address has the link type but still the router's id.
bool fromRouter(MsgAddress const& source)
{
    if (source == MsgAddress(MsgAddress::Router))
        return true;
    return source.type() == Quarn::eAddressHubLink && source.id() == MsgAddress::Router;
}

} // namespace

// Callers test for an empty name, which stands for a restore without a store.
QString CatalogProxy::RestoreData::store() const
{
    QString name;
    moBody.get(name, QStringLiteral("storeName"));
    return name;
}

// Callers check isValid() before using the result, since the body may have no receiver address.
MsgAddress CatalogProxy::RestoreData::receiver() const
{
    XmlList address;
    if (!moBody.get(address, QStringLiteral("rec_address")))
        return MsgAddress();
    return MsgAddress(address);
}

CatalogProxy::CatalogProxy() = default;

// The same pointer goes into mtHandlers and to Msg because removal at the end of run() needs both
// name and pointer. The function object captures this, so the proxy must outlive its
// registrations.
void CatalogProxy::addHandler(QString const& name, MsgResult (CatalogProxy::*handler)(Msg const&))
{
    Quarn::MsgHandlerPointer const pointer = boost::make_shared<Quarn::MsgHandlerFunction>(
        [this, handler](Msg const& msg) { return (this->*handler)(msg); });
    mtHandlers.append(qMakePair(name, pointer));
    Msg::addHandler(name, pointer);
}

void CatalogProxy::run()
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr) {
        logging->initialiseStateLogging(CATEGORY, PROCESS_NAME, eLogProcessStarting);
        logging->sendMessage();
    }
    // The handlers are installed before the ready message goes out, so that whoever reacts to it
    // by sending a request finds them in place.
    addHandler(QStringLiteral("HubRtrShutdownPost"), &CatalogProxy::handleShutdown);
    addHandler(QStringLiteral("MetaDataRegisterReq"), &CatalogProxy::handleStoreRegister);
    addHandler(QStringLiteral("MetadataSearchReq"), &CatalogProxy::handleSearch);
    addHandler(QStringLiteral("MetaDataSnapShotBrowseReq"), &CatalogProxy::handleBrowse);
    addHandler(QStringLiteral("CatalogProxyResult"), &CatalogProxy::handleSearchResult);
    addHandler(QStringLiteral("CatalogProxyBrowseResult"), &CatalogProxy::handleBrowseResult);
    addHandler(QStringLiteral("MetadataStopSearchReq"), &CatalogProxy::handleStopSearch);
    addHandler(QStringLiteral("HubRtrProcessExitedPost"), &CatalogProxy::handleProcessExited);
    addHandler(QStringLiteral("CatalogProxyStoreReq"), &CatalogProxy::handleStoreAddressReq);
    addHandler(QStringLiteral("CatalogProxyRestore"), &CatalogProxy::handleRestoreRequest);
    addHandler(QStringLiteral("NodeMgrEnableTempConnectionReply"), &CatalogProxy::handleRestoreInitialised);
    addHandler(QStringLiteral("CatalogProxyRestoreStopped"), &CatalogProxy::handleRestoreStopped);
    if (logging != nullptr) {
        logging->initialiseStateLogging(CATEGORY, PROCESS_NAME, eLogProcessStarted);
        logging->sendMessage();
    }
    // Restores send their connection requests to this address, so it is set before any message is
    // waited for.
    moNodeWardenAddress = MsgAddress(Quarn::Context::machineName(), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
    // The shutdown steps below run only after this wait returns; handleShutdown answers with the
    // exit result for that purpose.
    Msg::wait(-1);
    if (logging != nullptr) {
        logging->initialiseStateLogging(CATEGORY, PROCESS_NAME, eLogProcessShutdown);
        logging->sendMessage();
    }
    // The registrations hold a pointer to this object, so they are taken back before run()
    // returns.
    for (auto const& handler : mtHandlers)
        Msg::removeHandler(handler.first, handler.second);
    mtHandlers.clear();
}

// The text has one placeholder, filled with the store's machine. With tags set, the machine and
// process name are also attached as attributes.
void CatalogProxy::log(unsigned level, QString const& text, MsgAddress const& store, bool tags)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    Quarn::Log::Attributes attributes;
    if (tags) {
        Quarn::Log::addTagToList(attributes, QStringLiteral("ProxyStoreMachine"), machineOf(store).fullName());
        Quarn::Log::addTagToList(attributes, QStringLiteral("ProxyStoreProcName"), store.name());
    }
    logging->initialiseMessage(CATEGORY, static_cast<LogLevelE>(level), attributes) << text;
    // The placeholder's form selects the argument: "%1m" is given the machine name object, while
    // another form such as "%1s" is given the full name as a string.
    if (text.contains(QLatin1String("%1m")))
        *logging << machineOf(store);
    else
        *logging << machineOf(store).fullName();
    logging->sendMessage();
}

// The address in the body is the process to be watched or no longer watched, not the sender of the
// post.
void CatalogProxy::postToRouter(QString const& name, MsgAddress const& address)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), name, body).send(false);
}

MsgResult CatalogProxy::handleShutdown(Msg const& msg)
{
    if (!fromRouter(msg.source()) && msg.source() != MsgAddress(MsgAddress::Manager) &&
        !(msg.source().type() == Quarn::eAddressHubLink)) {
        PROXY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    PROXY_TRACE(TraceAlways, << "The hub is shuting down, exit");
    return Quarn::eMsgResultExit;
}

// Gives a new handler an id and enters it in both directions, address to id and id to address. The
// two hashes must change together, since results are matched through one and requests are sent out
// through the other. The reply is sent for a repeated registration too.
MsgResult CatalogProxy::handleStoreRegister(Msg const& msg)
{
    // A handler that registers again (it saw this proxy come up twice) keeps
    // its store id: under a second id it would be sent each request twice
    // and owe the second forever, even past its exit.
    if (!moStoreAddrToIdHash.contains(msg.source())) {
        // handleReturn and handleStoreAddressReq read id 0 as no store, so the counter must not
        // hand it out.
        std::uint32_t const store = muiNextStoreId;
        moStoreAddrToIdHash.insert(msg.source(), store);
        moStoreIdToAddrHash.insert(store, msg.source());
        ++muiNextStoreId;
        postToRouter(NOTIFY_EXIT, msg.source());
    }
    msg.reply(QStringLiteral("MetaDataRegisterReply"), XmlList());
    QString const name = msg.source().name();
    if (name == SEARCH_NAME)
        log(eLogLevelNotice, QStringLiteral("%1m has registered to handle search requests"), msg.source(), true);
    else if (name == BROWSER_NAME)
        log(eLogLevelNotice, QStringLiteral("%1m has registered to handle browse requests"), msg.source(), true);
    else
        log(eLogLevelNotice, QStringLiteral("%1m has registered an unknown process with the proxy"), msg.source(),
            true);
    return Quarn::eMsgResultHandled;
}

MsgResult CatalogProxy::handleSearch(Msg const& msg) { return handleRequest(msg, FORWARD_SEARCH); }

MsgResult CatalogProxy::handleBrowse(Msg const& msg) { return handleRequest(msg, FORWARD_BROWSE); }

// Records the request, then sends it to each handler that fits. A search goes to all registered
// search handlers, a browse only to the browser on the machine named in CatalogProxyReqTarget.
// With three search handlers registered, a search creates three tally pairs and finishes when all
// three are gone.
MsgResult CatalogProxy::handleRequest(Msg const& msg, QString const& forwardName)
{
    // The counter is shared with the temporary cookies of restores, so request ids may have gaps.
    std::uint32_t const request = ++muiNextRequestId;
    bool const search = forwardName == FORWARD_SEARCH;
    RequestData data;
    data.moRequestor = msg.source();
    data.mbSearch = search;
    data.msCookie = msg.getCookie();
    moRequestIdToRequestHash.insert(request, data);
    moRequestorAddrToIdHash.insert(msg.source(), request);
    moIdToCookieHash.insert(request, msg.getCookie());
    QString const target = msg.get(QStringLiteral("CatalogProxyReqTarget"), QString());
    for (auto it = moStoreIdToAddrHash.constBegin(); it != moStoreIdToAddrHash.constEnd(); ++it) {
        MsgAddress const& handler = it.value();
        bool const wanted = search ? handler.name() == SEARCH_NAME
                                   : handler.name() == BROWSER_NAME && machineOf(handler).fullName() == target;
        if (!wanted)
            continue;
        // The debt is entered before sending, and a failed send takes it away again. Otherwise the
        // request would wait for a handler that never got it.
        incrementRequestTally(it.key(), request);
        XmlList body = msg.body();
        XmlList holder;
        holder.set(QStringLiteral("b"), body, XmlList::eSetModify);
        XmlList copy;
        holder.get(copy, QStringLiteral("b"));
        // The handler must return this id with its results, as handleReturn finds the request by
        // it. It is written to a list taken back out of the holder, not to msg.body() directly.
        copy.set(QStringLiteral("RequestorId"), static_cast<unsigned>(request), XmlList::eSetModify);
        copy.set(QStringLiteral("RequestorAddr"), msg.source().toXml(), XmlList::eSetModify);
        Msg forward(handler, forwardName, copy);
        forward.setCookie(msg.getCookie());
        if (!forward.send(false))
            removeTallyPair(it.key(), request);
    }
    // Each open request keeps a registration of its own.
    postToRouter(NOTIFY_EXIT, msg.source());
    // With no fitting handler, or when each send failed, nothing is owed and the finish goes out
    // at once. This has to follow the registration above, because finishing posts the matching
    // unregistration.
    alertIfRequestFinished(request);
    return Quarn::eMsgResultHandled;
}

MsgResult CatalogProxy::handleSearchResult(Msg const& msg)
{
    return handleReturn(msg, QStringLiteral("MetadataSearchReply"));
}

MsgResult CatalogProxy::handleBrowseResult(Msg const& msg)
{
    return handleReturn(msg, QStringLiteral("MetaDataSnapShotBrowseReply"));
}

// Passes one result on to the requestor. The request is found by the id in the body, the handler
// by its source, and the pair must still be in the tally. A result with the last bit then settles
// the debt, which may finish the request.
MsgResult CatalogProxy::handleReturn(Msg const& msg, QString const& replyName)
{
    std::uint32_t const request = msg.get(QStringLiteral("RequestorId"), 0u);
    auto const found = moRequestIdToRequestHash.find(request);
    if (found == moRequestIdToRequestHash.end()) {
        PROXY_TRACE(TraceNormal, << "cannot find requestor address");
        return Quarn::eMsgResultNotHandled;
    }
    // The message name tells which kind of handler answered. It is then looked up by that name and
    // its machine, so the result's source need not equal the registered address in its other
    // parts.
    QString const kind = msg.name() == QLatin1String("CatalogProxyResult") ? SEARCH_NAME : BROWSER_NAME;
    Quarn::MachineName const machine = machineOf(msg.source());
    std::uint32_t store = 0;
    for (auto it = moStoreAddrToIdHash.constBegin(); it != moStoreAddrToIdHash.constEnd(); ++it) {
        if (it.key().name() == kind && machineOf(it.key()).fullName() == machine.fullName()) {
            store = it.value();
            break;
        }
    }
    if (store == 0) {
        PROXY_TRACE(TraceNormal, << "id not found for" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    // Only a handler that still owes this request may answer it.
    if (!moRequestToStoreTally.contains(request, store)) {
        PROXY_TRACE(TraceNormal, << "Result from a handler that owes nothing" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // Without a status there is no telling whether this was the last result, so it is dropped and
    // the tally stays as it is.
    bool hasStatus = true;
    std::uint32_t status = static_cast<std::uint32_t>(msg.getInt32(&hasStatus, QStringLiteral("status")));
    if (!hasStatus) {
        PROXY_TRACE(TraceNormal, << "Unable to establish search return status");
        return Quarn::eMsgResultHandled;
    }
    // This reference points into the hash, so the error count below is kept for the finish
    // message. It must not be used after the tally is decremented, since that can erase the entry.
    RequestData& data = found.value();
    std::uint32_t hits = 0;
    bool revised = false;
    bool failed = false;
    if (data.mbSearch) {
        bool hasHits = true;
        hits = msg.getUint32(&hasHits, QStringLiteral("MetadataSearchHits"));
        if (!hasHits)
            PROXY_TRACE(TraceVerbose, << "Unable to establish search hit count");
        // A failed search that still found something is passed on as a success, keeping only the
        // last bit. Status 4 with 3 hits becomes 6 (success and last), status 0 with 3 hits
        // becomes 2. The error is logged and counted either way.
        if ((status & (STATUS_SUCCESS | STATUS_CANCELLED)) == 0) {
            if (hits != 0) {
                status = (status & STATUS_LAST) != 0 ? 6u : 2u;
                revised = true;
            }
            log(eLogLevelWarning, QStringLiteral("Search error reported by machine %1s"), msg.source(), false);
            ++data.muiErrors;
            failed = true;
        }
    }
    // A failure without hits is passed on too: only its status and
    // "dbstatus" tell the requestor why nothing came (a search too general,
    // an item retired). A success without hits ends in the finish alone.
    if (!data.mbSearch || hits != 0 || failed) {
        XmlList body = msg.body();
        XmlList holder;
        holder.set(QStringLiteral("b"), body, XmlList::eSetModify);
        XmlList copy;
        holder.get(copy, QStringLiteral("b"));
        if (revised)
            copy.set(QStringLiteral("status"), static_cast<int>(status), XmlList::eSetModify);
        // With this id the requestor can later ask for the handler's address through
        // CatalogProxyStoreReq.
        copy.set(QStringLiteral("StoreId"), static_cast<unsigned>(store), XmlList::eSetModify);
        copy.set(QStringLiteral("StoreAddr"), msg.source().toXml(), XmlList::eSetModify);
        Msg forward(data.moRequestor, replyName, copy);
        forward.setCookie(msg.getCookie());
        // Raw data is handed over separately from the body, and only when the result has some.
        if (msg.rawData())
            forward.rawData(msg.rawData());
        forward.send(false);
    }
    // This comes after forwarding so that the requestor is sent its last result before the finish
    // message. The revised status keeps the last bit, so a failed last result settles the debt as
    // well.
    if ((status & STATUS_LAST) != 0) {
        PROXY_TRACE(TraceVerbose, << "Store has finished sending search results.");
        decrementRequestTally(store, request);
    }
    return Quarn::eMsgResultHandled;
}

// The two tallies hold the same pairs from both sides: one answers who owes a request, the other
// what a handler owes. They must be changed together, here and in removeTallyPair.
void CatalogProxy::incrementRequestTally(std::uint32_t store, std::uint32_t request)
{
    moRequestToStoreTally.insert(request, store);
    moStoreToRequestTally.insert(store, request);
}

void CatalogProxy::removeTallyPair(std::uint32_t store, std::uint32_t request)
{
    moRequestToStoreTally.remove(request, store);
    moStoreToRequestTally.remove(store, request);
}

// Settles one request of a handler, or all of them when request is 0. If store 3 owes requests 7
// and 9, the call (3, 7) removes one pair, while (3, 0) removes both and checks each for its
// finish.
void CatalogProxy::decrementRequestTally(std::uint32_t store, std::uint32_t request)
{
    // The values are taken as a list first, because the loop removes entries from the same tally.
    QList<std::uint32_t> const owed = moStoreToRequestTally.values(store);
    for (std::uint32_t const r : owed) {
        if (request != 0 && r != request)
            continue;
        removeTallyPair(store, r);
        alertIfRequestFinished(r);
    }
}

// Does nothing while a handler still owes the request. Otherwise it sends the finish with the
// error count and removes the request's records, so a request is finished once.
void CatalogProxy::alertIfRequestFinished(std::uint32_t request)
{
    if (moRequestToStoreTally.contains(request))
        return;
    auto const found = moRequestIdToRequestHash.find(request);
    if (found == moRequestIdToRequestHash.end()) {
        PROXY_TRACE(TraceVerbose, << "Requestor may have already exited");
        return;
    }
    // A copy, so it does not depend on the hash entry that is erased at the end.
    RequestData const data = found.value();
    XmlList body;
    body.set(QStringLiteral("searchErrors"), static_cast<unsigned>(data.muiErrors), XmlList::eSetModify);
    Msg finished(data.moRequestor, QStringLiteral("RequestorSearchFinished"), body);
    // The cookie lets the requestor tell its requests apart, and is read before its entry is
    // removed below.
    finished.setCookie(moIdToCookieHash.value(request));
    finished.send(false);
    moIdToCookieHash.remove(request);
    // Only this pair is removed, as the same requestor may have other requests open.
    moRequestorAddrToIdHash.remove(data.moRequestor, request);
    postToRouter(UNNOTIFY_EXIT, data.moRequestor);
    moRequestIdToRequestHash.erase(found);
}

// Passes the stop on to the handlers that still owe a matching request. The tally is left alone:
// the request ends when they send their last result or exit.
MsgResult CatalogProxy::handleStopSearch(Msg const& msg)
{
    // Only the sender's own requests with the stop's cookie are stopped.
    QList<std::uint32_t> const requests = moRequestorAddrToIdHash.values(msg.source());
    for (std::uint32_t const request : requests) {
        if (moIdToCookieHash.value(request) != msg.getCookie())
            continue;
        QList<std::uint32_t> const stores = moRequestToStoreTally.values(request);
        for (std::uint32_t const store : stores) {
            XmlList body = msg.body();
            XmlList holder;
            holder.set(QStringLiteral("b"), body, XmlList::eSetModify);
            XmlList copy;
            holder.get(copy, QStringLiteral("b"));
            // The requestor sends only its cookie, so the id the handler knows the request by is
            // added for each copy.
            copy.set(QStringLiteral("RequestorId"), static_cast<unsigned>(request), XmlList::eSetModify);
            copy.set(QStringLiteral("RequestorAddr"), msg.source().toXml(), XmlList::eSetModify);
            Msg stop(moStoreIdToAddrHash.value(store), QStringLiteral("CatalogProxyStopSearch"), copy);
            stop.setCookie(msg.getCookie());
            if (!stop.send(false))
                PROXY_TRACE(TraceAlways, << "Failed to send search stop message");
        }
    }
    return Quarn::eMsgResultHandled;
}

// The exited process is first looked up as a handler, then as a requestor. For a handler, all its
// debts are settled, so requests waiting for it alone finish now, with just the errors counted so
// far.
MsgResult CatalogProxy::handleProcessExited(Msg const& msg)
{
    if (!fromRouter(msg.source()))
        return Quarn::eMsgResultNotHandled;
    MsgAddress const address(msg.getXmlList(nullptr, QStringLiteral("Address")));
    auto const registered = moStoreAddrToIdHash.find(address);
    if (registered != moStoreAddrToIdHash.end()) {
        std::uint32_t const store = registered.value();
        decrementRequestTally(store, 0);
        PROXY_TRACE(TraceVerbose, << "found and erasing id hash entry");
        moStoreAddrToIdHash.remove(address);
        moStoreIdToAddrHash.remove(store);
        if (address.name() == SEARCH_NAME)
            log(eLogLevelNotice, QStringLiteral("%1m will no longer handle search requests as the process has exited"),
                address, true);
        else if (address.name() == BROWSER_NAME)
            log(eLogLevelNotice, QStringLiteral("%1m will no longer handle browse requests as the process has exited"),
                address, true);
        return Quarn::eMsgResultHandled;
    }
    // Both calls are made before their results are combined, as an || between the calls would skip
    // the restores whenever a request was cancelled.
    bool const requests = cancelRequests(address);
    bool const restores = dropRestores(address);
    return requests || restores ? Quarn::eMsgResultHandled : Quarn::eMsgResultNotHandled;
}

// Forgets the requests of a requestor that has exited. No finish is sent, since nobody is left to
// receive it, and a late result no longer finds its request in handleReturn.
bool CatalogProxy::cancelRequests(MsgAddress const& requestor)
{
    QList<std::uint32_t> const requests = moRequestorAddrToIdHash.values(requestor);
    for (std::uint32_t const request : requests) {
        QList<std::uint32_t> const stores = moRequestToStoreTally.values(request);
        for (std::uint32_t const store : stores)
            removeTallyPair(store, request);
        moIdToCookieHash.remove(request);
        moRequestIdToRequestHash.remove(request);
    }
    moRequestorAddrToIdHash.remove(requestor);
    return !requests.isEmpty();
}

// A reply is sent in each case; for id 0 or an unknown id it simply has no StoreAddr.
MsgResult CatalogProxy::handleStoreAddressReq(Msg const& msg)
{
    std::uint32_t const store = msg.get(QStringLiteral("StoreId"), 0u);
    XmlList reply;
    if (store == 0)
        PROXY_TRACE(TraceNormal, << "Invalid store id");
    else if (moStoreIdToAddrHash.contains(store))
        reply.set(QStringLiteral("StoreAddr"), moStoreIdToAddrHash.value(store).toXml(), XmlList::eSetModify);
    msg.reply(QStringLiteral("CatalogProxyStoreReply"), reply);
    return Quarn::eMsgResultHandled;
}

// Records a restore and either starts it or first asks for a connection. With this machine A,
// store B and receiver C, the node warden must connect B and C before the start. With store A, or
// with B as both store and receiver, it starts at once.
MsgResult CatalogProxy::handleRestoreRequest(Msg const& msg)
{
    QString const cookie = msg.getCookie();
    if (cookie.isEmpty()) {
        PROXY_TRACE(TraceAlways, << "Failed check" << "!cookie.isEmpty()");
        return Quarn::eMsgResultHandled;
    }
    // The sender is part of the key, so two processes may use the same cookie without touching
    // each other's restore. A repeated key is refused and leaves the first restore as it was.
    RestoreKey const key(msg.source(), cookie);
    if (moRestoreCookieToRestoreDataHash.contains(key)) {
        PROXY_TRACE(TraceAlways, << "Failed check" << "!moRestoreCookieToRestoreDataHash.contains(cookie)");
        return Quarn::eMsgResultHandled;
    }
    RestoreData data;
    XmlList holder;
    holder.set(QStringLiteral("b"), msg.body(), XmlList::eSetModify);
    holder.get(data.moBody, QStringLiteral("b"));
    // The requester is who sent the request, whatever the body claims.
    data.moBody.set(QStringLiteral("req_address"), msg.source().toXml(), XmlList::eSetModify);
    data.mbValid = true;
    // A missing store or receiver is only traced here; tellRestoreSenderToStart decides what can
    // still be sent.
    if (data.store().isEmpty() || !data.receiver().isValid())
        PROXY_TRACE(TraceAlways, << "Failed check" << "store and receiver given");
    QString const local = Quarn::Context::machineName().fullName();
    QString const store = data.store();
    QString const receiver = machineOf(data.receiver()).fullName();
    // A link is closed at the end whenever both ends are other nodes.
    data.mbLinked = !store.isEmpty() && data.receiver().isValid() && local != store && local != receiver;
    // The entry must be in place before anything is sent, since starting the restore looks it up
    // by this key.
    moRestoreCookieToRestoreDataHash.insert(key, data);
    // The restore ends at its stop or at its sender's exit.
    postToRouter(NOTIFY_EXIT, msg.source());
    if (data.mbLinked && store != receiver) {
        // The node warden gets a number in place of the sender and cookie, and its reply is led
        // back to the restore through this hash.
        std::uint32_t const temporary = ++muiNextRequestId;
        moTempCookieToRestoreHash.insert(temporary, key);
        XmlList body;
        body.set(QStringLiteral("TempNodeA"), store, XmlList::eSetModify);
        body.set(QStringLiteral("TempNodeB"), receiver, XmlList::eSetModify);
        body.set(QStringLiteral("TempCookie"), static_cast<unsigned>(temporary), XmlList::eSetModify);
        Msg(moNodeWardenAddress, QStringLiteral("NodeMgrEnableTempConnectionRequest"), body).send(true);
    } else {
        tellRestoreSenderToStart(key);
    }
    return Quarn::eMsgResultHandled;
}

// Continues a restore that was waiting for its connection. Only the node warden on this machine is
// listened to.
MsgResult CatalogProxy::handleRestoreInitialised(Msg const& msg)
{
    if (machineOf(msg.source()) != Quarn::Context::machineName() || msg.source().name() != QLatin1String("NodeWarden")) {
        PROXY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    std::uint32_t const temporary = msg.get(QStringLiteral("TempCookie"), 0u);
    bool const result = msg.get(QStringLiteral("Result"), false);
    auto const found = moTempCookieToRestoreHash.find(temporary);
    if (found != moTempCookieToRestoreHash.end()) {
        RestoreKey const key = found.value();
        // The temporary cookie is used up by the first reply, so a second one cannot start the
        // restore again.
        moTempCookieToRestoreHash.erase(found);
        if (result)
            tellRestoreSenderToStart(key);
    }
    return Quarn::eMsgResultHandled;
}

// Sends the stored body to the restore process on the store's machine. Without a store name, a
// valid receiver is told to skip the store instead.
void CatalogProxy::tellRestoreSenderToStart(RestoreKey const& key)
{
    RestoreData data;
    if (!moRestoreCookieToRestoreDataHash.contains(key))
        PROXY_TRACE(TraceAlways, << "Failed check" << "restore data for cookie");
    else
        data = moRestoreCookieToRestoreDataHash.value(key);
    if (data.mbValid && !data.store().isEmpty()) {
        Msg(MsgAddress(Quarn::MachineName(data.store()), RESTORE_NAME, GROUP), QStringLiteral("MetaDataRestoreReq"),
            data.moBody)
            .send(true);
    } else if (data.receiver().isValid()) {
        Msg(data.receiver(), QStringLiteral("rrSkipStore"), XmlList()).send(true);
    }
}

// Asks the node warden to end the connection between store and receiver. mbLinked was settled when
// the restore was recorded, so a restore with an end on this machine sends nothing.
void CatalogProxy::closeRestore(RestoreData const& data)
{
    if (!data.mbLinked)
        return;
    XmlList body;
    body.set(QStringLiteral("TempNodeA"), data.store(), XmlList::eSetModify);
    body.set(QStringLiteral("TempNodeB"), machineOf(data.receiver()).fullName(), XmlList::eSetModify);
    Msg(moNodeWardenAddress, QStringLiteral("NodeMgrDisableTempConnectionRequest"), body).send(true);
}

// The key is built from the stop's own sender and cookie, so a process can only stop restores it
// asked for itself.
MsgResult CatalogProxy::handleRestoreStopped(Msg const& msg)
{
    RestoreKey const key(msg.source(), msg.getCookie());
    auto const found = moRestoreCookieToRestoreDataHash.find(key);
    if (found == moRestoreCookieToRestoreDataHash.end()) {
        PROXY_TRACE(TraceAlways, << "Stop of an unknown restore" << msg.getCookie() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // Copied before the entry is erased, because closeRestore still needs the store and receiver.
    RestoreData const data = found.value();
    moRestoreCookieToRestoreDataHash.erase(found);
    // A connection reply may still be on its way. With its temporary cookie gone, it can no longer
    // start the stopped restore.
    for (auto it = moTempCookieToRestoreHash.begin(); it != moTempCookieToRestoreHash.end();)
        it = it.value() == key ? moTempCookieToRestoreHash.erase(it) : std::next(it);
    closeRestore(data);
    postToRouter(UNNOTIFY_EXIT, msg.source());
    return Quarn::eMsgResultHandled;
}

// Ends all restores of a requester that has exited, closing their connections as a stop would. No
// unregistration is posted, since the exit notice has already come. Returns whether there was a
// restore to drop.
bool CatalogProxy::dropRestores(MsgAddress const& requester)
{
    bool dropped = false;
    for (auto it = moRestoreCookieToRestoreDataHash.begin(); it != moRestoreCookieToRestoreDataHash.end();) {
        if (it.key().first != requester) {
            ++it;
            continue;
        }
        PROXY_TRACE(TraceNormal, << "The restore's requester exited" << it.key().second);
        closeRestore(it.value());
        // erase() returns the next entry, so the iterator is advanced either here or in the branch
        // above, never twice.
        it = moRestoreCookieToRestoreDataHash.erase(it);
        dropped = true;
    }
    // Restores still waiting for a connection are forgotten too, so a late reply from the node
    // warden finds nothing to start.
    for (auto it = moTempCookieToRestoreHash.begin(); it != moTempCookieToRestoreHash.end();)
        it = it.value().first == requester ? moTempCookieToRestoreHash.erase(it) : std::next(it);
    return dropped;
}
