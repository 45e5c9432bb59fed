/*
 * Answers requests to browse snapshots, standing between a proxy on the master and the repository
 * reader. The browser thread first waits until the reader has accepted its connection and only
 * then looks for the proxy, so that no request is taken before it can be served. Each request is
 * checked against the snapshot index and the snapshot's source machine, then answered page by page
 * from the reader. Waiting for the reader lets message handlers run, so further requests and stops
 * arrive in the middle of an answer; the pending and cancelled lists exist for that. Two peers,
 * one for the reader and one for the proxy, follow their coming and going.
 */
#include "replication/catalogstore/store/mdbrowser.h"

#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#include <functional>

#define BROWSE_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)
#define PEER_TRACE(level, operands) QTRACE(Quarn::eTraceTemplate, level, operands)

QString const Browse::NAME = QStringLiteral("Metadata Store Browser");
QString const Browse::CONTEXT_NAME = QStringLiteral("MetadataBrowser");
QString const Browse::GROUP = QStringLiteral("CatalogStore");
QString const Proxy::PROXY_NAME = QStringLiteral("CatalogProxy");
QString const Proxy::PROXY_GROUP = QStringLiteral("CatalogStore");

namespace {

QString const BROWSE_REQ = QStringLiteral("CatalogProxyBrowse");
QString const BROWSE_RESULT = QStringLiteral("CatalogProxyBrowseResult");
QString const STOP_SEARCH = QStringLiteral("CatalogProxyStopSearch");
QString const REGISTER_REQ = QStringLiteral("MetaDataRegisterReq");
QString const REGISTER_REPLY = QStringLiteral("MetaDataRegisterReply");
QString const NONE;
// These two types only choose the trace text of an entry; the proxy gets the type as the reader
// gave it.
std::uint32_t const DIRECTORY = 2;
std::uint32_t const MOUNT_POINT = 10;

Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// The handlers made here capture their object's this, so each must be removed before that object
// goes.
Quarn::MsgHandlerPointer handler(std::function<Quarn::MsgResult(Quarn::Msg const&)> const& function)
{
    return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(function));
}

// The reader's reply of one cookie, or the reader's end.
class ConditionReaderReply : public Quarn::ChildManager::ConditionMsgWithCookie {
public:
    ConditionReaderReply(Quarn::ChildManager& worker, QString const& cookie, std::function<bool()> connected)
        : ConditionMsgWithCookie(worker, RepBrowser::OP_REPLY, cookie), moConnected(std::move(connected))
    {
    }
    // A reply already taken wins, as the connection is tested only while nothing has arrived. When
    // the reader goes first, the wait ends without a reply and the caller sees an invalid message.
    bool done() override
    {
        if (!mbDone && !moConnected())
            mbDone = true;
        return ConditionMsgWithCookie::done();
    }

private:
    std::function<bool()> moConnected;
};

} // namespace

// ---- Browse ------------------------------------------------------------------

Browse::Browse(QString const& name) : moComms(name)
{
    BROWSE_TRACE(TraceDebug, << "Constructor" << name);
}

Browse::~Browse() = default;

void Browse::thread()
{
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eWaitForDisconnect,
                                         moComms.name(), CONTEXT_NAME, GROUP);
    // Covers a context that could not be run; the connection made in run() is ended there.
    if (!ran)
        moComms.failed();
}

// Set up in the order index, handlers, reader, proxy, and taken down with the proxy first, then
// the reader, then the handlers. The index comes first because without it no snapshot can be
// checked and the thread has no use.
void Browse::run()
{
    BROWSE_TRACE(TraceVerbose, << "Starting catalogstore browser");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMRunning, eDoNotHonorHubShutdown);
    auto const done = boost::make_shared<ConditionDone>(*this);
    do {
        MdDbIndexConfig const config;
        if (!moIndex.indexAndPort(done, config, eMultiSnapshotDb)) {
            BROWSE_TRACE(TraceAlways, << "Failed to connect to the snapshot index");
            break;
        }
        // In place before the proxy object exists; until then fromProxy() is false and a request
        // is refused.
        addMsgHandler(BROWSE_REQ, handler([this](Quarn::Msg const& msg) { return handleBrowseReq(msg); }));
        addMsgHandler(STOP_SEARCH, handler([this](Quarn::Msg const& msg) { return handleStopSearch(msg); }));
        mpoBrowser = boost::make_shared<Browser>(*this);
        // False means that the wait ended without a connected reader, as on a stop; no proxy is
        // set up then.
        if (mpoBrowser->waitReady()) {
            mpoProxy = boost::make_shared<Proxy>(*this);
            BROWSE_TRACE(TraceDebug, << "Waiting for browse messages");
            // The thread spends its working life in this wait, without a time limit, and the
            // handlers run from inside it.
            Quarn::Msg::wait(*done, -1);
            mpoProxy.reset();
        }
        mpoBrowser.reset();
        removeMsgHandler(BROWSE_REQ);
        removeMsgHandler(STOP_SEARCH);
    } while (false);
    // Also reached when the index could not be connected.
    moIndex.disconnect();
    release();
    moComms.disconnect();
    BROWSE_TRACE(TraceVerbose, << "Leaving catalogstore browser");
}

bool Browse::fromProxy(Quarn::MsgAddress const& source) const
{
    return mpoProxy && mpoProxy->isProxy(source);
}

Quarn::MsgResult Browse::handleStopSearch(Quarn::Msg const& msg)
{
    if (!fromProxy(msg.source())) {
        BROWSE_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    std::uint32_t const requestor = msg.get(QStringLiteral("RequestorId"), 0u);
    BROWSE_TRACE(TraceVerbose, << "Browse stop for requestor" << requestor);
    // Only notes the id. The answer in progress or still queued takes it at its next check, so a
    // stop works between pages and not within one.
    mtCancelled.append(requestor);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Browse::handleBrowseReq(Quarn::Msg const& msg)
{
    BROWSE_TRACE(TraceDebug, << "handleBrowseReq");
    if (!fromProxy(msg.source())) {
        BROWSE_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The list is non-empty exactly while a call further up the stack is answering, since an
    // answer waits for the reader and handlers run in that wait. The nested call only queues its
    // request and returns, and the outer loop answers it.
    bool const busy = !mtPending.isEmpty();
    mtPending.append(msg);
    if (busy) {
        BROWSE_TRACE(TraceVerbose, << "Browse request queued behind" << mtPending.size() - 1);
        return Quarn::eMsgResultHandled;
    }
    while (!mtPending.isEmpty()) {
        // A copy: handlers run during the answer append to the list.
        Quarn::Msg const request = mtPending.first();
        answer(request);
        // Removed only after the answer, because the entry at the head marks the browser as busy.
        // With A in work and B arriving, the list is A, B; B starts once A is gone. Removing A
        // first would let B start inside A's wait and disturb the reader's place in A's directory.
        mtPending.removeFirst();
    }
    // Leaves the reader's connection on no object; nobody waits for the
    // reply, which no later wait takes, as it carries its own cookie.
    postReader(moReader.openRequest(FileHandle::fromBytes(QByteArray(FileHandle::SIZE, '\0'))));
    return Quarn::eMsgResultHandled;
}

// Uses up the cancellation, so a later request of the same requestor is not hit by it. Several
// stops of one requestor count as one.
bool Browse::takeCancelled(std::uint32_t requestor)
{
    if (!mtCancelled.contains(requestor))
        return false;
    mtCancelled.removeAll(requestor);
    return true;
}

// Decides on one status and sends exactly one closing reply; any pages before it were sent by
// list(). The checks run from local ones to those that ask the index and then the reader, and the
// first that fails sets the status.
void Browse::answer(Quarn::Msg const& request)
{
    std::uint32_t const requestor = request.get(QStringLiteral("RequestorId"), 0u);
    Quarn::XmlList address;
    request.body().get(address, QStringLiteral("RequestorAddr"));
    Quarn::MachineName machine = Quarn::MsgAddress(address).machine();
    // The proxy names a requestor of its own machine without one.
    if (machine.fullName().isEmpty())
        machine = request.source().machine();
    // An unknown proxy or an empty machine name does not count as the master.
    bool const master = mpoProxy && !machine.fullName().isEmpty() && machine == mpoProxy->master();
    BROWSE_TRACE(TraceDebug, << "Got browse request - " << request.body().toBinary());
    Quarn::XmlList body = emptyList();
    body.set(QStringLiteral("RequestorId"), static_cast<unsigned>(requestor), Quarn::XmlList::eSetModify);
    Quarn::Results results;
    int status = eStatusFailed;
    if (!mpoBrowser || !mpoBrowser->connected()) {
        BROWSE_TRACE(TraceAlways, << "Received snapshot browse request before repository reader connected");
        status = eStatusNotConnected;
    } else if (takeCancelled(requestor)) {
        BROWSE_TRACE(TraceAlways, << "Snapshot browse request was cancelled");
        status = eStatusCancelled;
    } else {
        QString path;
        QString snapshotId;
        if (!request.body().get(path, QStringLiteral("node")))
            BROWSE_TRACE(TraceAlways, << "Current node missing in browse request");
        if (!request.body().get(snapshotId, QStringLiteral("snap_id")))
            BROWSE_TRACE(TraceAlways, << "No snapshot id in browse request, browsing head");
        // Returned in every page, as list() sends its replies with this same body.
        body.set(QStringLiteral("snap_id"), snapshotId, Quarn::XmlList::eSetModify);
        QString source;
        FileHandle const snapshot = FileHandle::fromString(snapshotId);
        if (snapshotId.isEmpty()) {
            BROWSE_TRACE(TraceAlways, << "No node or snap id specified, browse failed");
            status = eStatusFailed;
        } else if (!validSnapshot(snapshotId)) {
            // Asked of the index before the reader is troubled with the handle.
            BROWSE_TRACE(TraceAlways, << "Attempt to browse a retired or inaccessable snapshot");
            status = eStatusNotAccessible;
        } else if (snapshot.isInvalid() || !sourceMachine(source, snapshot)) {
            BROWSE_TRACE(TraceAlways, << "Failed to establish source machine");
            // The source machine must be known before the next test, which compares it with the
            // requestor.
            status = eStatusFailed;
        } else if (!master && source != machine.fullName()) {
            // A requestor other than the master may browse only snapshots of its own machine:
            // node1 gets those with source node1 and is refused those of node2, while the master
            // gets both.
            BROWSE_TRACE(TraceDebug, << "### Browse request denied for requestor:" << machine.fullName());
            // The proxy ends a request on a last status only.
            status = eStatusNotAccessible;
        } else {
            if (master)
                BROWSE_TRACE(TraceDebug, << "### Browse master request");
            else
                BROWSE_TRACE(TraceDebug, << "### Browse request item source:" << source << "requestor:"
                                         << machine.fullName());
            status = list(request, body, results, requestor, snapshotId, snapshot, path);
        }
    }
    // Replaces the eStatusMore that list() may have left in the body. A directory of three pages
    // thus goes out as two replies with eStatusMore from list() and a third with eStatusLast from
    // here.
    body.set(QStringLiteral("status"), status, Quarn::XmlList::eSetModify);
    reply(request, body, results);
}

// Sends all pages but the last itself; the last stays in results for the caller to send with the
// returned status. On failure results is empty, since it is cleared after each page sent and
// filled only once a page has been decoded.
int Browse::list(Quarn::Msg const& request, Quarn::XmlList& body, Quarn::Results& results, std::uint32_t requestor,
                 QString const& snapshotId, FileHandle const& snapshot, QString const& path)
{
    BROWSE_TRACE(TraceDebug, << "Browse snapshot, id: " << snapshotId << "node: " << path);
    // An empty path has no components and so asks for the top of the snapshot.
    Quarn::Msg next = moReader.readDirRequest(pathComponents(path), snapshot, true, false, PAGE_SIZE);
    for (;;) {
        Quarn::Msg const answer = askReader(next);
        if (!answer.isValid()) {
            BROWSE_TRACE(TraceAlways, << "Failed to receive reply");
            return eStatusFailed;
        }
        bool more = false;
        QList<RepBrowser::EntryS> entries;
        if (!moReader.readdir(more, entries, answer)) {
            BROWSE_TRACE(TraceAlways, << "Failed to decode reply");
            return eStatusFailed;
        }
        for (RepBrowser::EntryS const& entry : entries) {
            if (entry.muiType == DIRECTORY)
                BROWSE_TRACE(TraceDebug, << "Repos directory entry" << entry.msName);
            else if (entry.muiType == MOUNT_POINT)
                BROWSE_TRACE(TraceDebug, << "Repos mount entry" << entry.msName);
            else
                BROWSE_TRACE(TraceDebug, << "Repos file entry" << entry.msName);
            results.add(entryResult(entry));
        }
        BROWSE_TRACE(TraceAlways, << "Processed " << entries.size() << " dir entries");
        // Checked once per page, before it is sent. The page just read is dropped, so the closing
        // reply of a cancelled request has no entries.
        if (takeCancelled(requestor)) {
            BROWSE_TRACE(TraceAlways, << "Snapshot browse request was cancelled");
            results = Quarn::Results();
            return eStatusCancelled;
        }
        if (!more)
            return eStatusLast;
        body.set(QStringLiteral("status"), static_cast<int>(eStatusMore), Quarn::XmlList::eSetModify);
        reply(request, body, results);
        // Without this the next reply would repeat the entries already sent.
        results = Quarn::Results();
        // Names neither path nor snapshot: it goes on from the directory that the reader's
        // connection has open, so no other directory may be read in between.
        next = moReader.readDirNextRequest();
    }
}

void Browse::reply(Quarn::Msg const& request, Quarn::XmlList const& body, Quarn::Results const& results)
{
    BROWSE_TRACE(TraceDebug, << "Reply" << body.toBinary());
    // pack() is called on a copy, as the results passed in are const. If it gives no buffer, the
    // reply goes out with the body alone.
    Quarn::Results copy = results;
    boost::shared_ptr<Quarn::Buffer> const packed = copy.pack();
    if (packed)
        request.reply(BROWSE_RESULT, packed, body);
    else
        request.reply(BROWSE_RESULT, body);
}

QStringList Browse::pathComponents(QString const& path)
{
    // Leading, trailing and doubled slashes leave no empty parts: "/a//b/" gives a and b, while
    // "/" gives an empty list.
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

Quarn::Results::Result Browse::entryResult(RepBrowser::EntryS const& entry)
{
    Quarn::Results::Result result;
    result.add(QStringLiteral("dir_entry_type"), static_cast<int>(entry.muiType));
    result.add(QStringLiteral("dir_entry_name"), entry.msName);
    // The time is narrowed to unsigned int, while the size below is sent as unsigned long long.
    result.add(QStringLiteral("dir_entry_mod_time"), static_cast<unsigned int>(entry.moMetadata.modTime()));
    result.add(QStringLiteral("dir_entry_owner"), entry.moMetadata.owner());
    result.add(QStringLiteral("dir_entry_size"), static_cast<unsigned long long>(entry.moMetadata.dataSize()));
    return result;
}

void Browse::postReader(Quarn::Msg request)
{
    // Shares its counter with askReader(), so no two requests carry the same cookie: after
    // browse-4 comes browse-5, whichever of the two sends it.
    request.setCookie(QStringLiteral("browse-") + QString::number(++mulNextCookie));
    request.send(false);
}

// Sends one request and waits for the reply with its cookie. An invalid message covers three
// cases: no connection, a failed send, and a reader lost during the wait. Handlers run in this
// wait, so callers must expect the pending and cancelled lists to have changed afterwards.
Quarn::Msg Browse::askReader(Quarn::Msg request)
{
    // A reader that has gone never answers: the wait ends with it.
    auto const connected = [this] { return mpoBrowser && mpoBrowser->connected(); };
    if (!connected())
        return Quarn::Msg();
    QString const cookie = QStringLiteral("browse-") + QString::number(++mulNextCookie);
    request.setCookie(cookie);
    // Made before the send, so that a quick reply finds the condition already waiting.
    ConditionReaderReply wait(*this, cookie, connected);
    if (!request.send(false))
        return Quarn::Msg();
    Quarn::Msg::wait(wait, -1);
    return wait.message();
}

// Sets machine only on success; a missing reply and one that cannot be decoded both give false.
bool Browse::sourceMachine(QString& machine, FileHandle const& snapshot)
{
    Quarn::Msg const answer = askReader(moReader.metadataRequest(snapshot, true));
    RepMetadata metadata;
    if (!answer.isValid() || !moReader.metadata(metadata, answer))
        return false;
    machine = metadata.sourceMachine();
    BROWSE_TRACE(TraceDebug, << "Browse source machine" << machine);
    return true;
}

// A snapshot counts as valid if the index has a record of it under either type. A search that
// fails refuses the snapshot at once, without trying the other type.
bool Browse::validSnapshot(QString const& snapshotId)
{
    BROWSE_TRACE(TraceDebug, << "validSnapshot");
    for (unsigned const type : {static_cast<unsigned>(MdDbFields::eSnapshot),
                                static_cast<unsigned>(MdDbFields::eUserSnapshot)}) {
        MdDb::Command search = moIndex.command();
        search.addField(QStringLiteral("RecordType"), type, NONE);
        search.addField(QStringLiteral("ObjId"), snapshotId, NONE);
        // One match is enough, so the index is asked for no more.
        search.resultsPerPage(1);
        search.maximumResults(1);
        MdDb::Reply reply;
        if (!moIndex.searchCommand(reply, search, true)) {
            BROWSE_TRACE(TraceAlways, << "Search for valid snapshot instance failed, cmd: " << search.toString());
            return false;
        }
        if (reply.matches() > 0) {
            BROWSE_TRACE(TraceDebug, << "valid snapshot, id " << snapshotId);
            return true;
        }
    }
    BROWSE_TRACE(TraceDebug, << "Invalid snapshot, id " << snapshotId);
    return false;
}

// ---- Browser -----------------------------------------------------------------

Browser::BrowserPeer::BrowserPeer(Browse& worker)
    : ReturningPeer(worker, RepBrowser::READER_NAME,
                    Quarn::MsgAddress(RepBrowser::READER_NAME, RepBrowser::READER_GROUP)),
      moWorker(worker)
{
}

Browser::BrowserPeer::~BrowserPeer()
{
    send(RepBrowser::DISCONNECT_POST, emptyList(), QString());
}

// The base class handles the change first. Running only sends the connect request: mbConnected
// stays false until the reader's reply has been accepted, and it is cleared as soon as the peer
// stops.
void Browser::BrowserPeer::state(Quarn::ChildManager::State state)
{
    ReturningPeer::state(state);
    if (state == Quarn::ChildManager::CMRunning) {
        send(RepBrowser::CONNECT_REQUEST, emptyList(), QString());
    } else if (state == Quarn::ChildManager::CMStopping) {
        mbConnected = false;
        send(RepBrowser::DISCONNECT_POST, emptyList(), QString());
    } else if (state == Quarn::ChildManager::CMStopped) {
        mbConnected = false;
    }
}

bool Browser::ConditionReady::done()
{
    // Once done, the outcome is kept: ready() is not asked again, and mbConnected holds the answer
    // it gave then.
    if (!mbDone)
        mbDone = moBrowser.ready(mbConnected);
    return mbDone;
}

Browser::Browser(Browse& worker) : moWorker(worker), mpoPeer(boost::make_shared<BrowserPeer>(worker))
{
    mpoHandler = handler([this](Quarn::Msg const& msg) { return handleConnectReply(msg); });
    // Registered before the peer is watched, since watching can bring the peer to running, which
    // sends the connect request whose reply this handler takes.
    Quarn::Msg::addHandler(RepBrowser::CONNECT_REPLY, mpoHandler);
    Quarn::ReturningPeer::watch(mpoPeer);
}

Browser::~Browser()
{
    // Removed first, because the handler uses both this object and its peer.
    Quarn::Msg::removeHandler(RepBrowser::CONNECT_REPLY, mpoHandler);
    mpoPeer->forget();
}

Quarn::MsgResult Browser::handleConnectReply(Quarn::Msg const& msg)
{
    // A reply that arrives after the peer has left the running state is out of date and must not
    // mark it as connected.
    if (mpoPeer->state() != Quarn::ChildManager::CMRunning)
        return Quarn::eMsgResultHandled;
    if (!moWorker.reader().connected(msg)) {
        // Asked again once the peer is back on the list.
        PEER_TRACE(TraceDebug, << "Failed to connect to reader" << moWorker.reader().lastError());
        moWorker.removePeer(mpoPeer);
        mpoPeer->mbConnected = false;
        return Quarn::eMsgResultHandled;
    }
    mpoPeer->mbConnected = true;
    return Quarn::eMsgResultHandled;
}

// Done has two meanings, told apart by connected: the worker is stopping (false) or the reader is
// connected (true). Stopping is tested first, so it wins when both hold.
bool Browser::ready(bool& connected)
{
    PEER_TRACE(TraceDebug, << "IN:ready");
    bool done = false;
    connected = false;
    if (moWorker.state() == Quarn::ChildManager::CMStopping) {
        PEER_TRACE(TraceDebug, << "Stopping");
        done = true;
    } else if (mpoPeer->mbConnected) {
        done = true;
        connected = true;
    }
    PEER_TRACE(TraceDebug, << "OUT:ready" << done << connected);
    return done;
}

bool Browser::waitReady()
{
    bool connected = false;
    // Skips the wait when the answer is already known.
    if (ready(connected))
        return connected;
    ConditionReady wait(*this);
    Quarn::Msg::wait(wait, -1);
    return wait.done() && wait.connected();
}

// ---- Proxy -------------------------------------------------------------------

Proxy::ProxyPeer::ProxyPeer(Quarn::ChildManager& worker) : ReturningPeer(worker, PROXY_NAME, Quarn::MsgAddress())
{
}

// A registration holds only while the proxy runs; each return to running registers again, and the
// flag waits for the new reply.
void Proxy::ProxyPeer::state(Quarn::ChildManager::State state)
{
    ReturningPeer::state(state);
    if (state == Quarn::ChildManager::CMRunning)
        send(REGISTER_REQ, emptyList(), QString());
    else if (state == Quarn::ChildManager::CMStarting || state == Quarn::ChildManager::CMStopping ||
             state == Quarn::ChildManager::CMStopped)
        mbRegistered = false;
}

Proxy::Proxy(Quarn::ChildManager& worker) : mpoPeer(boost::make_shared<ProxyPeer>(worker))
{
    mpoHandler = handler([this](Quarn::Msg const& msg) { return handleRegisterReply(msg); });
    Quarn::Msg::addHandler(REGISTER_REPLY, mpoHandler);
    // Set before the check below, so that a master found in between is not missed. Calling
    // masterChanged() twice does no harm, as it drops the old peer before watching again.
    moMaster.callback(boost::make_shared<boost::function<void()>>([this] { masterChanged(); }));
    // A master already known when the thread starts.
    if (moMaster)
        masterChanged();
}

Proxy::~Proxy()
{
    // Cleared first, so that no change of master calls into an object that is being destroyed.
    moMaster.callback(Quarn::MasterReachable::Callback());
    if (mbAdded)
        mpoPeer->forget();
    Quarn::Msg::removeHandler(REGISTER_REPLY, mpoHandler);
}

void Proxy::masterChanged()
{
    // Without a named master the present peer stays as it is.
    if (!moMaster || moMaster.master().fullName().isEmpty())
        return;
    PEER_TRACE(TraceDebug, << "Master is" << moMaster.master().fullName());
    // The watch on the old address has to end before the address changes, and the registration
    // with the old proxy does not carry over to the new one.
    if (mbAdded)
        mpoPeer->forget();
    mpoPeer->mbRegistered = false;
    mpoPeer->address(Quarn::MsgAddress(moMaster.master(), PROXY_NAME, PROXY_GROUP));
    mbAdded = Quarn::ReturningPeer::watch(mpoPeer);
}

// Before a master is known, or if the peer could not be watched, no sender passes. The name and
// the machine are compared, so a proxy of that name on a machine other than the master is refused.
bool Proxy::isProxy(Quarn::MsgAddress const& source) const
{
    if (!mbAdded || !source.isValid())
        return false;
    Quarn::MsgAddress const& proxy = mpoPeer->address();
    return source.name() == proxy.name() && source.machine() == proxy.machine();
}

Quarn::MsgResult Proxy::handleRegisterReply(Quarn::Msg const& msg)
{
    // Only a reply from the present master's proxy counts; a late one from the proxy of a former
    // master is ignored.
    if (mpoPeer->state() == Quarn::ChildManager::CMRunning && isProxy(msg.source())) {
        PEER_TRACE(TraceDebug, << "Registered with" << msg.source());
        mpoPeer->mbRegistered = true;
    }
    return Quarn::eMsgResultHandled;
}
