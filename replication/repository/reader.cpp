/*
 * Serves a client's browsing operations over messages: a connect request creates a record under
 * the sender's address, an operation request runs its ops in order against that record, and a
 * disconnect or the exit of the client's process drops it. The record carries a current and a
 * saved handle, a store, an open object and an open stream, so an op builds on what earlier ones
 * left: set a handle, open the object, open a stream, read. Stores are shared through a static
 * table of counted entries, and a timer retires the idle ones. Bulk bytes gather in one reply
 * buffer, while small results travel in the reply's list.
 */
#include "replication/repository/reader.h"

#include "replication/repository/repositorytrace.h"

#include "replication/common/repbrowser.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/timer.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

// Setting the timer, cancelling it and registering its handler must all use this one name, or the
// checks stop arriving.
QString const TIMER_POST = QStringLiteral("PrivateTimerPost");
// No handler is registered under this name; checkState picks the message out by comparing.
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const OP = QStringLiteral("Op");
QString const OPCODE = QStringLiteral("Opcode");
QString const FILE_HANDLE = QStringLiteral("FileHandle");
QString const SNAPSHOT = QStringLiteral("Snapshot");
// Unlike its neighbours this is no argument key but the name of the stream in which mayRead looks
// for an object's descriptor.
QString const SECURITY = QStringLiteral("Security");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// A handle argument: present and exactly 32 bytes.
bool handleArgument(FileHandle& handle, XmlList const& op, QString const& key)
{
    QByteArray bytes;
    // The size test comes before the conversion, so fromBytes is given exactly SIZE bytes, and a
    // refused argument leaves handle as it was.
    if (!op.get(bytes, key) || bytes.size() != static_cast<int>(FileHandle::SIZE))
        return false;
    handle = FileHandle::fromBytes(bytes);
    return true;
}

// Retire times are set and checked with this one clock, which keeps the two comparable.
std::uint64_t now()
{
    return Quarn::Context::systemTime();
}

// Tells the router about one client, named by its address in the body. The cookie is optional:
// connecting passes the reader's name, disconnecting passes an empty string and so sends none.
void routerPost(QString const& name, MsgAddress const& client, QString const& cookie)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Address"), client.toXml(), XmlList::eSetModify);
    Msg post(MsgAddress(MsgAddress::Router), name, body);
    if (!cookie.isEmpty())
        post.setCookie(cookie);
    post.send(true);
}

} // namespace

// Keyed by store id. The table holds a counted reference of its own to each entry, so a store
// stays open for a while after its last connection lets go. Stores that failed to open are kept
// here too.
QHash<std::uint64_t, Reader::StoreRef> Reader::mtStores;

// ---- Store entries

Reader::StoreRef::StoreRef(ReaderStore* entry) : mpoEntry(entry)
{
    // The count lives in the entry itself, so references made separately from the same raw pointer
    // still share it.
    if (mpoEntry != nullptr)
        ++mpoEntry->muiCount;
}

Reader::StoreRef::StoreRef(StoreRef const& other) : mpoEntry(other.mpoEntry)
{
    if (mpoEntry != nullptr)
        ++mpoEntry->muiCount;
}

Reader::StoreRef& Reader::StoreRef::operator=(StoreRef const& other)
{
    if (this != &other) {
        // The extra reference pins the new entry while reset() drops the old one, which matters if
        // that drop destroys the object other belongs to.
        StoreRef const keep(other);
        reset();
        mpoEntry = keep.mpoEntry;
        if (mpoEntry != nullptr)
            ++mpoEntry->muiCount;
    }
    return *this;
}

void Reader::StoreRef::reset()
{
    // The member is cleared before the entry is let go, so this reference already reads as empty
    // should the deletion lead back to it.
    ReaderStore* const entry = mpoEntry;
    mpoEntry = nullptr;
    if (entry == nullptr)
        return;
    // release() still writes to the entry, so the deletion has to wait until it has returned.
    entry->release();
    if (entry->muiCount == 0)
        delete entry;
}

void Reader::ReaderStore::release()
{
    --muiCount;
    // One remaining reference is normally the table's own, so the idle period starts here. With
    // the table and two connections the count is 3: the first release gives 2 and changes nothing,
    // the second gives 1 and sets the retire time. A store used again and dropped later gets a new
    // full period.
    if (muiCount == 1) {
        mulRetireTime = now() + RETIRE_MS;
        REPOSITORY_TRACE(TraceDebug, << "Retire" << Quarn::hex << mulRetireTime);
    }
}

// Returns a counted reference to the store, opening it on first use. The reference is empty for id
// 0, for a store that did not open and for one marked for deletion, so callers must test it before
// use.
Reader::StoreRef Reader::findStore(std::uint64_t storeId)
{
    if (storeId == 0)
        return StoreRef();
    auto found = mtStores.find(storeId);
    if (found == mtStores.end()) {
        // Only the step from an empty table to a filled one starts the timer; handleTimer keeps it
        // going from there, so further stores do not start a second one.
        if (mtStores.isEmpty())
            Quarn::Timer::set(TIMER_POST, CHECK_MS, QString());
        auto* entry = new ReaderStore;
        entry->mulStoreId = storeId;
        entry->mulRetireTime = now() + RETIRE_MS;
        entry->mpoStore = ReaderAccess::open(storeId);
        if (!entry->mpoStore)
            REPOSITORY_TRACE(TraceAlways, << "Failed to open store" << Quarn::hex << storeId);
        // The entry goes in even when the open failed. Until it is retired, requests for that id
        // get an empty reference at once instead of trying the open again.
        found = mtStores.insert(storeId, StoreRef(entry));
    }
    ReaderStore* const entry = found->entry();
    // A store that cannot serve is never handed out; its entry lingers
    // until it is retired.
    if (!entry->mpoStore || entry->mpoStore->isMarkedForDeletion())
        return StoreRef();
    return StoreRef(entry);
}

// An empty table needs no cancel, because handleTimer does not arm the timer again once the last
// entry is gone. Entries still referenced elsewhere outlive the clearing and are deleted with
// their last reference.
void Reader::clearStores()
{
    if (mtStores.isEmpty())
        return;
    Quarn::Timer::cancel(TIMER_POST);
    REPOSITORY_TRACE(TraceNormal, << "Remove" << mtStores.size() << "Store(s)");
    mtStores.clear();
}

// ---- The thread

Reader::Reader(boost::shared_ptr<Manager> const& manager)
    : Manager::Thread(manager, TITLE, Quarn::Context::eContextAttached, CONTEXT_FLAGS, RepBrowser::READER_NAME,
                      RepBrowser::READER_GROUP),
      mpoReply(boost::make_shared<Quarn::Buffer>())
{
}

Reader::~Reader() = default;

void Reader::addHandler(QString const& name, MsgResult (Reader::*handler)(Msg const&))
{
    // The lambda holds a bare this, so the reader must outlive the handlers registered here.
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void Reader::threadMain()
{
    initialize(CMStarting, eDoNotHonorHubShutdown);
    addHandler(RepBrowser::CONNECT_REQUEST, &Reader::handleConnect);
    addHandler(RepBrowser::OP_REQUEST, &Reader::handleOp);
    addHandler(RepBrowser::DISCONNECT_POST, &Reader::handleDisconnect);
    addHandler(TIMER_POST, &Reader::handleTimer);
    // The handlers are in place before readiness is declared, so a request sent from then on finds
    // one.
    contextReady();
    ConditionDone done(*this);
    Msg::wait(done, -1);
    REPOSITORY_TRACE(TraceNormal, << "Drop" << mtConnections.size() << "connection(s)");
    // Connections go before the table because each may hold a store reference. In this order the
    // table's references are the last ones, and clearStores really deletes the entries.
    mtConnections.clear();
    clearStores();
    release();
}

void Reader::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    // A client that dies without disconnecting would otherwise keep its record, and through it a
    // store reference that stops the store from ever being retired. The notice comes from the
    // registration made in handleConnect.
    if (msg.isValid() && msg.name() == PROCESS_EXITED) {
        MsgAddress const gone(msg.getXmlList(nullptr, QStringLiteral("Address")));
        if (gone.isValid() && mtConnections.remove(gone) != 0)
            REPOSITORY_TRACE(TraceNormal, << "Client exited, connection dropped");
    }
}

MsgResult Reader::handleConnect(Msg const& msg)
{
    XmlList body = emptyList();
    // A second connect from the same address is answered with an error and leaves the existing
    // record, with its handles and open stream, untouched.
    if (mtConnections.contains(msg.source())) {
        body.set(QStringLiteral("Error"), static_cast<int>(RepBrowser::eAlreadyConnected), XmlList::eSetModify);
    } else {
        routerPost(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), msg.source(), RepBrowser::READER_NAME);
        mtConnections.insert(msg.source(), std::make_shared<ReaderConnection>());
        body.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
    }
    msg.reply(RepBrowser::CONNECT_REPLY, body);
    return Quarn::eMsgResultHandled;
}

// A post gets no reply. An address without a record is passed over by the removal, and the
// unregister post goes out all the same.
MsgResult Reader::handleDisconnect(Msg const& msg)
{
    mtConnections.remove(msg.source());
    routerPost(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), msg.source(), QString());
    return Quarn::eMsgResultHandled;
}

MsgResult Reader::handleTimer(Msg const&)
{
    if (!mtStores.isEmpty()) {
        std::uint64_t const time = now();
        REPOSITORY_TRACE(TraceDebug, << "Check" << mtStores.size()
                                     << "stores and retire if retire time has been reached" << Quarn::hex << time);
        // Erasing yields the next position, so the iterator is advanced by hand only when the
        // entry stays.
        for (auto it = mtStores.begin(); it != mtStores.end();) {
            if (it->entry()->checkRetire(time))
                it = mtStores.erase(it);
            else
                ++it;
        }
    }
    // Each check arms the next one only while stores remain; after that findStore starts the timer
    // with the next store.
    if (!mtStores.isEmpty())
        Quarn::Timer::set(TIMER_POST, CHECK_MS, QString());
    return Quarn::eMsgResultHandled;
}

// A size of zero is how handleOp tells that there are no bulk bytes to attach.
void Reader::emptyReply()
{
    mpoReply->size(0);
}

// Copies the bytes, so the caller may reset the serializer they came from right afterwards. The
// zero test keeps memcpy away from pointers that may be null.
void Reader::replyWith(Quarn::Extent const& bytes)
{
    mpoReply->size(bytes.size());
    if (bytes.size() != 0)
        std::memcpy(mpoReply->data(), bytes.data(), bytes.size());
}

// Runs the ops of one request in order and stops at the first that fails. If the second of three
// fails, the reply holds two results, the second with its error, and ReplyError repeats that
// error; the third never runs.
MsgResult Reader::handleOp(Msg const& msg)
{
    XmlList reply = emptyList();
    auto const found = mtConnections.constFind(msg.source());
    if (found == mtConnections.constEnd()) {
        reply.set(QStringLiteral("ReplyError"), static_cast<int>(RepBrowser::eNotConnected), XmlList::eSetModify);
        msg.reply(RepBrowser::OP_REPLY, reply);
        return Quarn::eMsgResultHandled;
    }
    // The record stays alive while its operations run.
    ConnectionPointer const connection = *found;
    // The buffer outlives the request, so bytes from an earlier one must go before the first op.
    // All ops of a request share it: a later bulk op replaces what an earlier one put there.
    emptyReply();
    std::uint32_t error = 0;
    XmlList const& body = msg.body();
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next()) {
        if (item.name() != OP || item.type() != XmlList::eTypeList)
            continue;
        XmlList const op = item.getXmlList();
        int opcode = 0;
        // Without an opcode there is nothing to label a result with, so the request ends here with
        // no entry for this op; results gathered so far are still sent.
        if (!op.get(opcode, OPCODE)) {
            REPOSITORY_TRACE(TraceNormal, << "Failed to decode opcode");
            error = RepBrowser::eBadXdr;
            break;
        }
        XmlList result = emptyList();
        result.set(OPCODE, opcode, XmlList::eSetModify);
        // Several cases in execute set no error when they succeed and count on finding zero here.
        error = 0;
        if (!execute(error, *connection, static_cast<std::uint32_t>(opcode), op, result, msg)) {
            REPOSITORY_TRACE(TraceNormal, << "Unknown opcode" << opcode);
            // An unknown opcode is no failure: an empty entry holds its place among the results,
            // so they still line up with the ops, and the next op runs.
            reply.set(OP, emptyList(), XmlList::eSetCreate);
            continue;
        }
        result.set(QStringLiteral("Error"), static_cast<int>(error), XmlList::eSetModify);
        reply.set(OP, result, XmlList::eSetCreate);
        if (error != 0)
            break;
    }
    reply.set(QStringLiteral("ReplyError"), static_cast<int>(error), XmlList::eSetModify);
    if (mpoReply->size() != 0) {
        msg.reply(RepBrowser::OP_REPLY, mpoReply, reply);
        // A buffer still shared with the message is left to it.
        if (mpoReply.use_count() > 1)
            mpoReply = boost::make_shared<Quarn::Buffer>();
        else
            emptyReply();
    } else {
        msg.reply(RepBrowser::OP_REPLY, reply);
    }
    return Quarn::eMsgResultHandled;
}

// Returns false only for an opcode it does not know. A known op that fails returns true and
// reports through error, which the caller must have set to zero.
bool Reader::execute(std::uint32_t& error, ReaderConnection& connection, std::uint32_t opcode, XmlList const& op,
                     XmlList& result, Msg const& msg)
{
    switch (opcode) {
    case RepBrowser::eOpAccess: {
        unsigned access = 0;
        if (!op.get(access, QStringLiteral("Access"))) {
            error = RepBrowser::eBadXdr;
            break;
        }
        // The answer comes from the requested bits alone, not from the current handle: 79 gives 15
        // as supported and 3 as access. Whether a stream may be read is decided by mayRead when it
        // is opened.
        result.set(QStringLiteral("Supported"), access & 63u, XmlList::eSetModify);
        result.set(QStringLiteral("Access"), access & 3u, XmlList::eSetModify);
        break;
    }
    case RepBrowser::eOpClose:
        closeFh(connection);
        break;
    case RepBrowser::eOpGetFh:
        result.set(FILE_HANDLE, connection.moCurrent.toBytes(), XmlList::eSetModify);
        break;
    case RepBrowser::eOpLookup:
        error = lookup(connection, op, msg);
        break;
    case RepBrowser::eOpLookupParent:
        error = lookupParent(connection);
        break;
    case RepBrowser::eOpOpen:
        error = openFh(connection);
        break;
    case RepBrowser::eOpOpenAttr:
        error = openStream(connection, op, msg);
        break;
    case RepBrowser::eOpPutFh:
        error = putFh(connection, op);
        break;
    case RepBrowser::eOpPutRootFh: {
        FileHandle snapshot;
        if (!handleArgument(snapshot, op, SNAPSHOT)) {
            REPOSITORY_TRACE(TraceDebug, << "Failed to decode PUTFH data");
            error = RepBrowser::eBadXdr;
        } else {
            currentFh(connection, snapshot);
        }
        break;
    }
    case RepBrowser::eOpReadDir:
        error = readDir(connection, op, result, msg);
        break;
    case RepBrowser::eOpRestoreFh:
        if (connection.moSaved.uiType == FileHandle::eInvalid)
            error = RepBrowser::eNoSavedHandle;
        else
            currentFh(connection, connection.moSaved);
        break;
    case RepBrowser::eOpSaveFh:
        // Only the handle is saved, not the object or stream open under it. Restoring goes through
        // currentFh, so the client has to open them again.
        connection.moSaved = connection.moCurrent;
        break;
    case RepBrowser::eOpMetadata:
        error = metadata(connection, op);
        break;
    case RepBrowser::eOpRead:
        error = read(connection, op, result);
        break;
    case RepBrowser::eOpHandleListMetadata:
        error = handleList(msg);
        break;
    case RepBrowser::eOpDirectoryPath:
        error = directoryPath(op, result);
        break;
    case RepBrowser::eOpObjectName:
        error = objectName(op, result);
        break;
    default:
        return false;
    }
    return true;
}

// ---- Handles

void Reader::currentFh(ReaderConnection& connection, FileHandle const& handle)
{
    // What was opened belongs to the old handle, so it is closed first, even when the new handle
    // is the same.
    connection.closeObject();
    // A handle counts only with both a store and a type. If either is zero, both are zeroed and
    // the store is let go, after which a lookup or a listing answers eStale.
    if (handle.ulStore != 0 && handle.uiType != 0) {
        // A record that let go of its store (CLOSE) takes it again here.
        if (handle.ulStore != connection.moCurrent.ulStore || connection.moCurrent.uiType == 0 ||
            !connection.moStore)
            connection.moStore = findStore(handle.ulStore);
        // Assigned only after the comparison above, which needs the old store id. The handle is
        // taken even when its store could not be had; the failure then shows in the next op that
        // needs the store.
        connection.moCurrent = handle;
    } else {
        connection.moStore.reset();
        connection.moCurrent = handle;
        connection.moCurrent.ulStore = 0;
        connection.moCurrent.uiType = 0;
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:currentFh" << connection.moCurrent.toString());
}

// Works after a close as well: the current handle is still there, so the store is fetched again
// from its id.
std::uint32_t Reader::openFh(ReaderConnection& connection)
{
    if (connection.moStore)
        connection.closeObject();
    else
        connection.moStore = findStore(connection.moCurrent.ulStore);
    if (!connection.moStore)
        return RepBrowser::eNotSupported;
    // A null object is not reported here; openStream answers eStale when it finds none.
    connection.mpoObject = connection.moStore.store()->openObject(connection.moCurrent);
    return RepBrowser::eOk;
}

// The current handle stays, which is what lets openFh or currentFh take the store again later.
void Reader::closeFh(ReaderConnection& connection)
{
    if (!connection.moStore)
        return;
    connection.closeObject();
    connection.moStore.reset();
}

// Rewrites a handle so that it names the same thing within the given snapshot. A passive handle of
// instance 3 with a snapshot of instance 9 becomes instance 9; a file id handle also turns
// passive, and a raw one stays as it is. The handle is changed only when the result is eOk.
std::uint32_t Reader::moveOntoSnapshot(FileHandle& handle, FileHandle const& snapshot)
{
    if (snapshot.uiType != FileHandle::eSnapshot)
        return RepBrowser::eInvalid;
    if (snapshot.ulStore != handle.ulStore)
        return RepBrowser::eCrossDevice;
    switch (handle.uiType) {
    case FileHandle::eRaw:
        return RepBrowser::eOk;
    case FileHandle::ePassive:
    case FileHandle::eSnapshot:
        handle.uiInstance = snapshot.uiInstance;
        return RepBrowser::eOk;
    case FileHandle::eFileId:
        handle.uiInstance = snapshot.uiInstance;
        handle.uiType = FileHandle::ePassive;
        return RepBrowser::eOk;
    default:
        return RepBrowser::eInvalid;
    }
}

std::uint32_t Reader::putFh(ReaderConnection& connection, XmlList const& op)
{
    FileHandle handle;
    if (!handleArgument(handle, op, FILE_HANDLE)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode PUTFH data");
        return RepBrowser::eBadXdr;
    }
    // Presence is tested apart from decoding: a missing snapshot is fine, while one that is there
    // but malformed fails the op instead of being ignored.
    Quarn::XmlListIterator const snapshotItem = op.first(SNAPSHOT);
    if (!snapshotItem.isNull()) {
        FileHandle snapshot;
        if (!handleArgument(snapshot, op, SNAPSHOT)) {
            REPOSITORY_TRACE(TraceDebug, << "Failed to decode PUTFH data");
            return RepBrowser::eBadXdr;
        }
        std::uint32_t const error = moveOntoSnapshot(handle, snapshot);
        if (error != 0)
            return error;
    }
    // Reached only when every argument was good; until then the work is on a local copy, so a
    // failed op leaves the current handle alone.
    currentFh(connection, handle);
    return RepBrowser::eOk;
}

std::uint32_t Reader::lookup(ReaderConnection& connection, XmlList const& op, Msg const& msg)
{
    QString name;
    if (!op.get(name, QStringLiteral("Name"))) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode LOOKUP data");
        return RepBrowser::eBadXdr;
    }
    if (name.isEmpty())
        return RepBrowser::eInvalid;
    // This copy keeps the store's entry alive to the end of the call, whatever currentFh does to
    // the connection's own reference.
    StoreRef const store = connection.moStore;
    if (!store)
        return RepBrowser::eStale;
    // Whether a name is there is the directory's to tell: only to who may
    // search it.
    if (!mayReadCurrent(connection, msg, true))
        return RepBrowser::eAccess;
    FileHandle found;
    if (!store.store()->lookup(found, connection.moCurrent, name))
        return RepBrowser::eNoEntry;
    currentFh(connection, found);
    return RepBrowser::eOk;
}

std::uint32_t Reader::lookupParent(ReaderConnection& connection)
{
    StoreRef const store = connection.moStore;
    if (!store)
        return RepBrowser::eStale;
    FileHandle parent;
    std::uint32_t const error = store.store()->lookupParent(parent, connection.moCurrent);
    // The current handle moves only on success, so after an error the client is still where it
    // was.
    if (error == 0)
        currentFh(connection, parent);
    return error;
}

// ---- Access

bool Reader::mayReadCurrent(ReaderConnection& connection, Msg const& msg, bool search)
{
    // An administrator already established for this same sender needs no object, which saves
    // opening one for each lookup or listing.
    if (connection.moAccess.administrator() && connection.moAccess.identity() == msg.senderIdentity())
        return true;
    StoreRef const store = connection.moStore;
    if (!store)
        return false;
    // Opens an object of its own, since lookups and listings do not require the client to have
    // opened the current handle; the connection's open object is not touched.
    std::shared_ptr<ReaderAccess::Object> const object = store.store()->openObject(connection.moCurrent);
    return mayRead(connection, msg, object.get(), search);
}

bool Reader::mayRead(ReaderConnection& connection, Msg const& msg, ReaderAccess::Object* object, bool search)
{
    QString const identity = msg.senderIdentity();
    // The access record is kept per connection and rebuilt when the sender's identity changes. An
    // identity that was not known is looked up again at each request, so it can become known
    // without a reconnect.
    if (connection.moAccess.identity() != identity || !connection.moAccess.known())
        connection.moAccess = RestoreAccess(identity);
    if (connection.moAccess.administrator())
        return true;
    if (!connection.moAccess.known()) {
        REPOSITORY_TRACE(TraceNormal, << "Request of an unknown identity refused");
        return false;
    }
    // From here on whatever is missing refuses: no object, no descriptor stream, a failed read or
    // a descriptor that is too long. Administrators have returned before this, so they may pass a
    // null object.
    std::shared_ptr<ReaderAccess::Stream> const security = object ? object->findStream(SECURITY) : nullptr;
    if (!security)
        return false;
    // One byte more than the limit tells a longer stream.
    Quarn::Buffer descriptor;
    descriptor.size(SECURITY_LIMIT + 1);
    // The offset goes in as zero and comes back as the number of bytes read; just those bytes form
    // the descriptor below.
    descriptor.offset(0);
    XmlList ignored = emptyList();
    if (security->read(ignored, descriptor, 0) != 0 || descriptor.offset() > SECURITY_LIMIT)
        return false;
    QByteArray const bytes(descriptor.data(), static_cast<qsizetype>(descriptor.offset()));
    bool const allowed = search ? connection.moAccess.maySearch(bytes) : connection.moAccess.mayRead(bytes);
    if (!allowed)
        REPOSITORY_TRACE(TraceNormal, << (search ? "Search refused to" : "Read refused to") << identity);
    return allowed;
}

std::uint32_t Reader::openStream(ReaderConnection& connection, XmlList const& op, Msg const& msg)
{
    QString name;
    if (!op.get(name, QStringLiteral("ReadStream")) || name.isEmpty()) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode open stream data");
        return RepBrowser::eBadXdr;
    }
    if (!connection.mpoObject)
        return RepBrowser::eStale;
    // The earlier stream is dropped before the check, so a refused or failed open leaves nothing
    // to read. read() tests only that a stream is present and relies on the check made here.
    connection.mpoStream.reset();
    if (!mayRead(connection, msg, connection.mpoObject.get()))
        return RepBrowser::eAccess;
    connection.mpoStream = connection.mpoObject->findStream(name);
    return connection.mpoStream ? RepBrowser::eOk : RepBrowser::eInvalid;
}

// ---- Bulk operations

std::uint32_t Reader::readDir(ReaderConnection& connection, XmlList const& op, XmlList& result, Msg const& msg)
{
    unsigned long long cookie = 0;
    unsigned count = 0;
    bool withMetadata = false;
    bool withHandles = false;
    // All four arguments are required; a missing one fails the op before the store is asked.
    if (!op.get(cookie, QStringLiteral("ReadDirCookie")) || !op.get(count, QStringLiteral("ReadDirCount")) ||
        !op.get(withMetadata, QStringLiteral("ReadDirMetadata")) || !op.get(withHandles, QStringLiteral("ReadDirFh"))) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode READDIR data");
        return RepBrowser::eBadXdr;
    }
    StoreRef const store = connection.moStore;
    if (!store)
        return RepBrowser::eStale;
    // A listing is the directory's content: it goes only to who may read it.
    if (!mayReadCurrent(connection, msg, false))
        return RepBrowser::eAccess;
    REPOSITORY_TRACE(TraceDebug, << "Cookie" << Quarn::hex << cookie);
    REPOSITORY_TRACE(TraceDebug, << "MaximumEntryCount" << count);
    // The buffer is offered at full size for the store to fill, and its size afterwards is taken
    // as the length of the listing.
    mpoReply->size(DIRECTORY_LIMIT);
    mpoReply->offset(0);
    std::uint32_t const error =
        store.store()->readDir(result, *mpoReply, connection.moCurrent, cookie, count, withMetadata, withHandles);
    if (error != 0) {
        // Without this the full-sized buffer would go out with the error, because handleOp
        // attaches whatever has a size.
        emptyReply();
        return error;
    }
    // Whatever the store did, no more than the entries it wrote go out.
    if (mpoReply->size() > DIRECTORY_LIMIT)
        mpoReply->size(DIRECTORY_LIMIT);
    REPOSITORY_TRACE(TraceDebug, << "Got" << mpoReply->size() << "bytes");
    return RepBrowser::eOk;
}

std::uint32_t Reader::metadata(ReaderConnection& connection, XmlList const& op)
{
    unsigned type = 1;
    bool addSource = false;
    // Both arguments are optional: the results of get are ignored, and the values set above serve
    // as defaults.
    op.get(type, QStringLiteral("Type"));
    op.get(addSource, QStringLiteral("AddSourceMachine"));
    // Having no store is not an error here, unlike in the other ops: the answer is eOk and this op
    // adds no bytes.
    StoreRef const store = connection.moStore;
    if (!store)
        return RepBrowser::eOk;
    // The serializer is a member used again by each call, so leftovers would end up in this answer
    // and defeat the size test below.
    moMetadata.reset();
    store.store()->metadata(moMetadata, connection.moCurrent, type, addSource);
    // An object the store cannot describe still gets a record: of no kind.
    if (moMetadata.extent().size() == 0)
        RepMetadata().serialize(moMetadata);
    replyWith(moMetadata.extent());
    moMetadata.reset();
    return RepBrowser::eOk;
}

std::uint32_t Reader::read(ReaderConnection& connection, XmlList const& op, XmlList& result)
{
    unsigned long long offset = 0;
    unsigned size = 0;
    if (!op.get(offset, QStringLiteral("ReadOffset")) || !op.get(size, QStringLiteral("ReadSize"))) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode Read data");
        return RepBrowser::eBadXdr;
    }
    if (!connection.mpoStream)
        return RepBrowser::eStale;
    // A read of nothing succeeds without calling the stream or touching the reply buffer.
    if (size == 0)
        return RepBrowser::eOk;
    // The client's size never sizes the buffer alone: fewer bytes are
    // returned, as a read may.
    unsigned const wanted = std::min(size, READ_LIMIT);
    mpoReply->size(wanted);
    mpoReply->offset(0);
    std::uint32_t const error = connection.mpoStream->read(result, *mpoReply, offset);
    if (error != 0) {
        emptyReply();
        return error;
    }
    // Cuts the buffer to what the stream delivered. If a request for 100 bytes leaves the offset
    // at 30, then 30 bytes go out; at 0 the reply carries no raw data.
    mpoReply->size(mpoReply->offset());
    return RepBrowser::eOk;
}

// Takes its handles from the message's raw data, not from the connection: first a snapshot, then
// the handles to describe. The answer repeats each handle followed by its metadata, so 96 bytes of
// request, being a snapshot and two handles, give two such pairs.
std::uint32_t Reader::handleList(Msg const& msg)
{
    boost::shared_ptr<Quarn::Buffer> const& raw = msg.rawData();
    if (!raw || raw->size() == 0)
        return RepBrowser::eStale;
    moRequest.fromRawData(Quarn::Extent(raw->data(), raw->size()));
    REPOSITORY_TRACE(TraceDebug, << "Have" << raw->size() / FileHandle::SIZE << "handles");
    void const* first = moRequest.takeData(FileHandle::SIZE);
    if (first == nullptr)
        return RepBrowser::eStale;
    FileHandle const snapshot =
        FileHandle::fromBytes(QByteArray(static_cast<char const*>(first), FileHandle::SIZE));
    if (snapshot.uiType != FileHandle::eSnapshot)
        return RepBrowser::eStale;
    StoreRef const store = findStore(snapshot.ulStore);
    if (!store)
        return RepBrowser::eStale;
    unsigned const cap = Quarn::IpcPacket::sizeCap();
    // The sizes are unsigned, so a cap below the margin would wrap to a huge limit; zero makes the
    // first record exceed it instead.
    unsigned const limit = cap > REPLY_MARGIN ? cap - REPLY_MARGIN : 0;
    moMetadata.reset();
    for (void const* next = moRequest.takeData(FileHandle::SIZE); next != nullptr;
         next = moRequest.takeData(FileHandle::SIZE)) {
        FileHandle const handle = FileHandle::fromBytes(QByteArray(static_cast<char const*>(next), FileHandle::SIZE));
        moMetadata.append(next, FileHandle::SIZE);
        // The size with the handle already in is the mark to compare with: if the store adds
        // nothing, an empty record is written, so that every handle in the answer is followed by
        // one.
        unsigned const withHandle = moMetadata.extent().size();
        store.store()->metadata(moMetadata, handle, 1, false);
        if (moMetadata.extent().size() == withHandle)
            RepMetadata().serialize(moMetadata);
        // The answer must fit one packet: a longer list is refused whole.
        if (moMetadata.extent().size() > limit) {
            REPOSITORY_TRACE(TraceAlways, << "Handle list answer over" << cap << "bytes refused");
            // Records gathered so far are thrown away too, so the client never takes a partial
            // list for a whole one.
            moMetadata.reset();
            emptyReply();
            return RepBrowser::eBadXdr;
        }
    }
    replyWith(moMetadata.extent());
    moMetadata.reset();
    return RepBrowser::eOk;
}

// Works from the handles in the op and leaves the connection's current handle alone. The store
// comes from the snapshot, and the path goes into the result list, not the bulk buffer.
std::uint32_t Reader::directoryPath(XmlList const& op, XmlList& result)
{
    FileHandle handle;
    FileHandle snapshot;
    if (!handleArgument(handle, op, FILE_HANDLE) || !handleArgument(snapshot, op, SNAPSHOT)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode DirectoryPath data");
        return RepBrowser::eBadXdr;
    }
    StoreRef const store = findStore(snapshot.ulStore);
    if (!store)
        return RepBrowser::eStale;
    QString path;
    std::uint32_t const error = store.store()->directoryPath(path, snapshot, handle);
    if (error == 0)
        result.set(QStringLiteral("DirectoryPath"), path, XmlList::eSetModify);
    return error;
}

// Like directoryPath, but all three handles must decode before the store is looked up, and the
// directory is passed along with the object. The name is set only on success, so a failed op
// carries just its error.
std::uint32_t Reader::objectName(XmlList const& op, XmlList& result)
{
    FileHandle handle;
    FileHandle directory;
    FileHandle snapshot;
    if (!handleArgument(handle, op, FILE_HANDLE) || !handleArgument(directory, op, QStringLiteral("DirectoryHandle")) ||
        !handleArgument(snapshot, op, SNAPSHOT)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to decode DirectoryPath data");
        return RepBrowser::eBadXdr;
    }
    StoreRef const store = findStore(snapshot.ulStore);
    if (!store)
        return RepBrowser::eStale;
    QString name;
    std::uint32_t const error = store.store()->objectName(name, snapshot, directory, handle);
    if (error == 0)
        result.set(QStringLiteral("ObjectName"), name, XmlList::eSetModify);
    return error;
}
