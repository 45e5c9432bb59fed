/*
 * Restores items store by store: the director's settings name the items, which are grouped by
 * store, and the stores are then worked through one after another. requestNextBatch announces a
 * store to the controller, an agent on that store's machine answers with channel details, and
 * restoreBatches reads records off the channel and turns them into files, directories and links
 * through mpoFileIO. meRestoreStatus decides which messages are accepted at a given point.
 * muiJobId and mulStoreGeneration change between stores, so that late timers, records and reads
 * can be recognised. Trouble with single items goes into mtIssues; exceptions end a store or the
 * whole job.
 */
#include "restoreclient/restoreacceptor/receiver.h"

#include "restoreclient/restoreacceptor/restoretrace.h"

#include "monitor/common/sendercheck.h"

#include "platform/accounts.h"
#include "platform/userdirectory.h"

#include "baselibrary/authorization.h"
#include "baselibrary/privilegechecker.h"
#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/handle.h"
#include "baselibrary/timer.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

// The well-known SID of the built-in Administrators group. writer() gives it the administrators'
// way of writing, and extractSettings passes it to actingIdentity along with the requester and the
// named user.
QString const Receiver::ADMINISTRATORS = QStringLiteral("S-1-5-32-544");

namespace {

QString const SETTINGS = QStringLiteral("rrSettings");
QString const RESTORE_REPLY = QStringLiteral("MetaDataRestoreReply");
QString const SKIP_STORE = QStringLiteral("rrSkipStore");
QString const CHANNEL_REPLY = QStringLiteral("MdsRestoreChannelReply");
QString const CHANNEL_REQ = QStringLiteral("MdsRestoreChannelReq");
QString const BATCH_REQ = QStringLiteral("MetaDataRestoreBatchReq");
QString const RESTORE_STOP = QStringLiteral("MetaDataRestoreStop");
QString const READY = QStringLiteral("rrReady");
QString const PROGRESS = QStringLiteral("rrProgress");
QString const STOPPED = QStringLiteral("rrStopped");
QString const SHUTDOWN_POST = QStringLiteral("ChildMgrShutdownPost");
// The extended attributes' stream, by name and backup number.
QString const EA_STREAM = QStringLiteral("Ea");
// processRecord and processData recognise the stream by its name; the number is needed when
// restoreDirectoryTimes builds a header of its own.
unsigned const EA_STREAM_ID = 2;
// Serves both as the name the timer is set and cancelled under and as the name of the message that
// handleAgentTimer receives.
QString const AGENT_TIMER = QStringLiteral("RestoreAgentTimer");
QString const PROXY_NAME = QStringLiteral("CatalogProxy");
QString const PROXY_GROUP = QStringLiteral("CatalogStore");
QString const DELIMITER = QStringLiteral("/");
// Stands in an issue where no target path is known, such as data for an item that was not
// requested.
QString const UNKNOWN_PATH = QStringLiteral("<Unknown>");
// A SID with this prefix stands for a Unix user and ends in the uid: writer() reads S-1-22-1-1000
// as uid 1000.
QString const USER_PREFIX = QStringLiteral("S-1-22-1-");

QString const FILE_NOT_CREATED = QStringLiteral("The file could not be created.");
QString const FILE_NOT_FINISHED = QStringLiteral("The file could not be finished.");
QString const STORE_NOT_CONTACTED = QStringLiteral("The store could not be contacted");

// An address without a machine name counts as one on this machine, so a local sender and an
// address that spells out the local name agree in sameContext and fromStoreMachine.
Quarn::MachineName machineOf(MsgAddress const& address)
{
    Quarn::MachineName machine = address.machine();
    if (machine.fullName().isEmpty())
        machine = Quarn::Context::machineName();
    return machine;
}

// Two addresses match when they are equal outright, or when type, id and machine agree although
// other parts differ. An id of 0 does not identify a context, so addresses with id 0 need full
// equality. An invalid address matches nothing, not even another invalid one.
bool sameContext(MsgAddress const& source, MsgAddress const& expected)
{
    if (!source.isValid() || !expected.isValid())
        return false;
    if (source == expected)
        return true;
    return source.type() == expected.type() && source.id() != 0 && source.id() == expected.id() &&
           machineOf(source) == machineOf(expected);
}

// Callers trace the message here and then return it as handled, so a message from the wrong sender
// or at the wrong time is dropped without changing the job.
void refused(Msg const& msg)
{
    RESTORE_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
}

} // namespace

// ------------------------------------------------------------------ store key

Receiver::StoreKey::StoreKey(XmlList const& entry)
{
    bool const machine = entry.get(msMachine, QStringLiteral("rrItemStoreMachineName"));
    bool const location = entry.get(muiLocationId, QStringLiteral("rrItemLocationId"));
    // sortRestoreItems passes over an entry whose key is not valid, so an item without a machine
    // name or a location does not end up under a store that cannot be asked for.
    mbValid = machine && location && !msMachine.isEmpty();
}

// ------------------------------------------------------------------ peers

Receiver::Controller::Controller(Receiver& receiver, MsgAddress const& address)
    : Child(QStringLiteral("ReceiverController"), address, eDoNotWaitForExit, eDoNotFreeze, eShutdownOnExit),
      moReceiver(receiver)
{
}

// During a batch the exit is just noted in mbDirectorExited, because the record loop has to be
// left by an exception: checkState turns the flag into a ControllerError that restoreBatches
// catches. With no batch running there is nothing to unwind, and the job is marked finished at
// once.
void Receiver::Controller::state(State state)
{
    Child::state(state);
    if (state == CMStopped) {
        moReceiver.miStopFlags |= STOP_CONTROLLER;
        if (moReceiver.meRestoreStatus == eRestoringBatch)
            moReceiver.mbDirectorExited = true;
        else
            moReceiver.meRestoreStatus = eFinished;
    }
}

// Unlike the controller, an agent is created with eDoNotShutdownOnExit: losing it costs the
// current store, and the receiver goes on to the next one.
Receiver::Agent::Agent(Receiver& receiver, MsgAddress const& address)
    : Child(QStringLiteral("ReceiverAgent"), address, eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit),
      moReceiver(receiver)
{
}

// The comparison with mpoAgent filters out the late exit of an agent that was already released or
// replaced. Without it, the end of one store's agent would be taken for a failure of the next
// store. checkState acts on the flag.
void Receiver::Agent::state(State state)
{
    Child::state(state);
    if (state == CMStopped && moReceiver.mpoAgent.get() == this)
        moReceiver.mbAgentExited = true;
}

// ------------------------------------------------------------------ receiver

Receiver::Receiver(MsgAddress const& director, boost::shared_ptr<FileIO> const& fileIO) : mpoFileIO(fileIO)
{
    // The file layer is used at once, so the caller must not pass a null fileIO.
    mpoFileIO->setRole(FileIO::eRoleReceiver);
    // A store keeps a file's holes and sends them as zeros: the restored
    // file has them as holes again.
    mpoFileIO->setZerosAsHoles(true);
    mpoController = boost::make_shared<Controller>(*this, director);
    // end() stands for "no current store"; requestNextBatch, fromStoreMachine and chooseTarget
    // test for it before they use the iterator.
    moCurrentStore = mtStores.end();
}

Receiver::~Receiver() = default;

MsgAddress const& Receiver::directorAddress() const { return mpoController->address(); }

// The lambda holds a plain pointer to this receiver, so a handler must be removed before the
// receiver goes away. The name is kept in mtHandlers so that removeHandlers can find it again.
void Receiver::addHandler(QString const& name, MsgResult (Receiver::*handler)(Msg const&))
{
    Quarn::MsgHandlerPointer const pointer =
        boost::make_shared<Quarn::MsgHandlerFunction>([this, handler](Msg const& msg) { return (this->*handler)(msg); });
    mtHandlers.append(qMakePair(name, pointer));
    addMsgHandler(name, pointer);
}

// The controller becomes a peer here, from the start; an agent becomes one later, in
// processRestoreChannelReply, once its channel is complete. removeHandlers takes back the message
// handlers, the timer and the callback.
void Receiver::addHandlers()
{
    addPeer(mpoController, true);
    addHandler(SETTINGS, &Receiver::handleSettings);
    addHandler(RESTORE_REPLY, &Receiver::handleRestoreReply);
    addHandler(SKIP_STORE, &Receiver::skipStore);
    addHandler(CHANNEL_REPLY, &Receiver::processRestoreChannelReply);
    addHandler(AGENT_TIMER, &Receiver::handleAgentTimer);
    // Only the master's catalogue proxy may skip a store besides the director.
    moMasterReachable.callback(boost::make_shared<boost::function<void()>>([] {}));
}

void Receiver::removeHandlers()
{
    for (auto const& handler : mtHandlers)
        removeMsgHandler(handler.first);
    // With the list emptied, a second call finds no names left to remove, and a later addHandlers
    // starts from a clean list.
    mtHandlers.clear();
    Quarn::Timer::cancel(AGENT_TIMER);
    moMasterReachable.callback(Quarn::MasterReachable::Callback());
}

// Kinds count from 1 and the array from 0. There is no range check here, so kind must be one of
// the four.
Receiver::IssueList const& Receiver::issues(IssueKindE kind) const { return mtIssues[kind - 1]; }

// Turns exits and cancellation into control flow. While records are being read it throws, and the
// catch blocks of restoreBatches clean up; in other states it sets the status or drops the store
// directly, since no such catch block is waiting then.
void Receiver::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    // mbShutdownSeen lets the request count once. State checks that follow while the receiver is
    // stopping would otherwise finish the agent and throw again.
    if (msg.isValid() && msg.name() == SHUTDOWN_POST && state() == CMStopping && !mbShutdownSeen) {
        mbShutdownSeen = true;
        miStopFlags |= STOP_CANCELLED;
        if (meRestoreStatus == eRestoringBatch) {
            // The agent is told to stop here because the ControllerError block in restoreBatches
            // sends no stop message itself. STOP_CANCELLED, set just above, keeps that block from
            // replacing the flags with STOP_CONTROLLER.
            finishWithCurrentAgent(true);
            throw ControllerError("Controller requested job cancelled");
        }
        meRestoreStatus = eFinished;
    }
    if (mbDirectorExited) {
        // The flag is cleared before the throw, so one exit raises one exception and does not hit
        // a later batch.
        mbDirectorExited = false;
        if (meRestoreStatus == eRestoringBatch)
            throw ControllerError("Controller has exited");
        meRestoreStatus = eFinished;
    }
    if (mbAgentExited) {
        mbAgentExited = false;
        if (meRestoreStatus == eRestoringBatch)
            throw AgentError("Agent has exited");
        if (meRestoreStatus == eWaitingForData)
            abandonStore(QStringLiteral("The restore agent exited"));
    }
}

// Settings from a sender other than the director are dropped. msRequester is taken before
// processSettings runs, because extractSettings needs it to judge for whom the restore may run.
MsgResult Receiver::handleSettings(Msg const& msg)
{
    if (!SenderCheck::fromContext(msg, directorAddress()))
        return Quarn::eMsgResultHandled;
    msRequester = msg.senderIdentity();
    return processSettings(msg);
}

// Returns false for settings that cannot be used: a missing field, a path that is not plain and
// absolute, a refused identity, or no usable item. Paths and identity are settled before the items
// are sorted into stores. On success moCurrentStore points at the first store, which is where
// requestNextBatch begins.
bool Receiver::extractSettings(XmlList const& settings)
{
    if (meRestoreStatus != eTalkingToController)
        RESTORE_TRACE(TraceAlways, << "Failed check" << "eTalkingToController == meRestoreStatus");
    QString sourceMap;
    QString destination;
    int collisionMode = 0;
    if (!settings.get(sourceMap, QStringLiteral("rrSourceMap"))) {
        RESTORE_TRACE(TraceAlways, << "No source map included in message");
        return false;
    }
    if (!settings.get(destination, QStringLiteral("rrDestination"))) {
        RESTORE_TRACE(TraceAlways, << "No destination included in message");
        return false;
    }
    if (!settings.get(collisionMode, QStringLiteral("rrCollisionMode"))) {
        RESTORE_TRACE(TraceAlways, << "No collision mode included in message");
        return false;
    }
    // An empty result means the path was not accepted, so emptiness is the test below.
    // chooseTarget compares record paths with msSourceMap and relies on both being in this
    // canonical form.
    msSourceMap = canonicalPath(sourceMap);
    msDestination = canonicalPath(destination);
    if (msSourceMap.isEmpty() || msDestination.isEmpty()) {
        RESTORE_TRACE(TraceAlways, << "Source map or destination is not a plain absolute path");
        return false;
    }
    // The identity the restore runs for: the requester's, or the one an
    // administrator names (the administrators when it names none).
    QString user;
    settings.get(user, QStringLiteral("rrUserId"));
    Quarn::Platform::SecurityId sid;
    if (!user.isEmpty() && !Quarn::Platform::sidFromText(user, sid)) {
        RESTORE_TRACE(TraceAlways, << "Invalid user identity in message");
        return false;
    }
    if (!Quarn::PrivilegeChecker::actingIdentity(msRequester, user, ADMINISTRATORS, msUserId)) {
        RESTORE_TRACE(TraceAlways, << "The settings of" << msRequester << "may not restore for" << user);
        return false;
    }
    miCollisionMode = collisionMode;
    mpoFileIO->setTargetPath(msDestination);
    mpoFileIO->setSourcePath(msSourceMap);
    if (!sortRestoreItems(settings))
        return false;
    // erase returns the next valid iterator, so the loop steps forward itself just when nothing
    // was removed. A store left without items would otherwise be announced with an empty list.
    for (auto it = mtStores.begin(); it != mtStores.end();) {
        if (it->second.empty())
            it = mtStores.erase(it);
        else
            ++it;
    }
    if (mtStores.empty())
        return false;
    moCurrentStore = mtStores.begin();
    // With several stores, processRecord logs a completion message for a store that finishes; with
    // a single one that message is left out.
    mbSingleStore = mtStores.size() == 1;
    return true;
}

// Succeeds even if every entry was passed over for a bad key; extractSettings catches that case by
// finding mtStores empty.
bool Receiver::sortRestoreItems(XmlList const& settings)
{
    XmlList items;
    if (!settings.get(items, QStringLiteral("rrItemList"))) {
        RESTORE_TRACE(TraceAlways, << "No item list included in message");
        return false;
    }
    if (items.isEmpty()) {
        RESTORE_TRACE(TraceAlways, << "No items were requested");
        return false;
    }
    for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
        XmlList const entry = it.getXmlList();
        StoreKey const key(entry);
        if (!key.mbValid) {
            RESTORE_TRACE(TraceAlways, << "Failed to create restoreitem key");
            continue;
        }
        addRestoreItem(key, entry);
    }
    return true;
}

// The counter is raised before use and shared by all stores, so ids start at 1 and are unique
// within the job: two items for one store and one for another get 1, 2 and 3. recordFileIssue uses
// 0 for "no item known". Looking up the key creates the store's map on its first item.
std::uint32_t Receiver::addRestoreItem(StoreKey const& key, XmlList const& entry)
{
    ItemMap& store = mtStores[key];
    ++muiRestoreIdCounter;
    store[muiRestoreIdCounter] = boost::make_shared<RestoreItem>(muiRestoreIdCounter, entry);
    return muiRestoreIdCounter;
}

// Brings the receiver back to the state before settings arrive. reset(true) comes early, while the
// current item and target are still set, because it needs them to close and delete a partial file.
void Receiver::resetJob()
{
    Quarn::Timer::cancel(AGENT_TIMER);
    reset(true);
    moChannel.close();
    if (mpoAgent) {
        removePeer(mpoAgent);
        mpoAgent.reset();
    }
    mbAgentExited = false;
    meRestoreStatus = eTalkingToController;
    miStopFlags = STOP_RUNNING;
    mtStores.clear();
    moCurrentStore = mtStores.end();
    mbSingleStore = false;
    for (int kind = 0; kind < 4; ++kind) {
        mtIssues[kind].clear();
        miBaselines[kind] = 0;
    }
    mulTotalDone = 0;
    mulStoreDone = 0;
    muiRestoreIdCounter = 0;
    // The job id counts on instead of going back to a start value, so a timer or record that
    // carries an earlier id does not match the new job. The raised generation tells a record loop
    // still on the stack that its store is gone.
    ++muiJobId;
    ++mulStoreGeneration;
    mtServedIds.clear();
    moBatchList = XmlList();
    mtLinkMap.clear();
    mtWrittenNames.clear();
    mtDirectories.clear();
}

// All items go in under the same key, so they are added with eSetCreate, whereas the single values
// of a message are set with eSetModify. moCurrentStore must point at a store.
void Receiver::createBatchFileList(XmlList& list)
{
    for (auto const& item : moCurrentStore->second)
        list.set(QStringLiteral("unnamed"), item.second->request(), XmlList::eSetCreate);
}

std::size_t Receiver::itemCount() const
{
    std::size_t count = 0;
    for (auto const& store : mtStores)
        count += store.second.size();
    return count;
}

QString Receiver::firstStoreMachine() const { return mtStores.empty() ? QString() : mtStores.begin()->first.msMachine; }

// Derives from msUserId whose rights the files are written with. The administrators' group, the
// local system account S-1-5-18 and uid 0 all give eWriterAdministrators, with both ids 0 and no
// groups. A Unix user SID gives its uid and that user's groups. Anything else, including a prefix
// followed by text that is not a number, gives eWriterNone, and prepareDestination then refuses.
Receiver::WriterE Receiver::writer(unsigned& uid, unsigned& gid, QList<unsigned>& groups) const
{
    groups.clear();
    uid = 0;
    gid = 0;
    if (msUserId == ADMINISTRATORS || msUserId == QLatin1String("S-1-5-18"))
        return eWriterAdministrators;
    bool ok = false;
    if (msUserId.startsWith(USER_PREFIX))
        uid = msUserId.mid(USER_PREFIX.size()).toUInt(&ok);
    if (!ok)
        return eWriterNone;
    if (uid == 0)
        return eWriterAdministrators;
    unsigned error = 0;
    Quarn::Platform::userGroupIds(uid, groups, error);
    // The first group listed is used as the primary one; a user with no groups gets the system's
    // overflow group rather than group 0, the value gid was preset to.
    gid = groups.isEmpty() ? Quarn::Platform::overflowGroupId() : groups.first();
    return eWriterUser;
}

// Needs msDestination and msUserId, which extractSettings sets, and hands the file layer the
// opened directory it writes beneath. False means that nothing was handed over.
bool Receiver::prepareDestination()
{
    // The destination is the image of the source map; the file layer makes
    // everything below it, the destination itself is made here: for the
    // administrators as they please, for a user only where that user could
    // make it (the nearest directory that exists judged before anything is
    // made, the levels made as that user). It is opened once, with no link
    // followed on the way, and what was judged there is what the file layer
    // writes beneath, for a user with that user's identity.
    unsigned uid = 0;
    unsigned gid = 0;
    QList<unsigned> groups;
    WriterE const who = writer(uid, gid, groups);
    if (who == eWriterNone) {
        RESTORE_TRACE(TraceAlways, << "The destination may not be written by" << msUserId);
        return false;
    }
    unsigned error = 0;
    int const root = Quarn::Platform::openDirectoryFor(msDestination, 0777, uid, gid, groups, error);
    if (root < 0) {
        RESTORE_TRACE(TraceAlways, << "The destination" << msDestination << "may not be written by" << msUserId
                                   << Quarn::TraceErrorCode(error));
        return false;
    }
    // The descriptor is passed on inside a shared Handle and is not closed in this method.
    mpoFileIO->setTargetRoot(boost::make_shared<Quarn::Handle>(root));
    if (who == eWriterUser)
        mpoFileIO->setWriterIdentity(uid, gid, groups);
    return true;
}

// Announces the current store to the controller and returns; the rest happens when the agent's
// MetaDataRestoreReply arrives. With no store left it finishes the job instead.
bool Receiver::requestNextBatch()
{
    // Remembers how many issues of each kind exist before this store, so that its own can be
    // counted at the end: with 5 failures now and 7 later, the store caused 2.
    for (int kind = 0; kind < 4; ++kind)
        miBaselines[kind] = static_cast<int>(mtIssues[kind].size());
    mulStoreDone = 0;
    mtServedIds.clear();
    if (moCurrentStore == mtStores.end()) {
        finishedBatches();
        return true;
    }
    moBatchList = XmlList();
    moBatchList.clear();
    createBatchFileList(moBatchList);
    XmlList ready;
    ready.set(QStringLiteral("storeName"), moCurrentStore->first.msMachine, XmlList::eSetModify);
    ready.set(QStringLiteral("locationId"), static_cast<unsigned>(moCurrentStore->first.muiLocationId),
              XmlList::eSetModify);
    ready.set(QStringLiteral("restore_file_list"), moBatchList, XmlList::eSetModify);
    ready.set(QStringLiteral("version"), 1u, XmlList::eSetModify);
    // Set before the message goes out, because handleRestoreReply refuses a reply in another
    // state.
    meRestoreStatus = eTalkingToController;
    mpoController->send(READY, ready, QString());
    Msg::flush();
    // A store whose agent never speaks is dropped after the time-out.
    Quarn::Timer::set(AGENT_TIMER, muiAgentTimeout * 1000u, QString::number(muiJobId));
    return true;
}

// Compares the sender's machine with that of the current store, so a late answer from an earlier
// store on another machine is refused. With no current store nothing matches.
bool Receiver::fromStoreMachine(Msg const& msg) const
{
    if (moCurrentStore == mtStores.end())
        return false;
    return machineOf(msg.source()) == Quarn::MachineName(moCurrentStore->first.msMachine);
}

// One reply is accepted per store: a successful one sets mpoAgent, and while that is set a second
// reply is refused.
MsgResult Receiver::handleRestoreReply(Msg const& msg)
{
    if (meRestoreStatus != eTalkingToController || mpoAgent || !fromStoreMachine(msg)) {
        refused(msg);
        return Quarn::eMsgResultHandled;
    }
    return processRestoreReply(msg);
}

// First half of the connection: builds the channel from the sender's details, answers with the
// receiver's own details and remembers the sender as the agent. A failure on the way goes to
// abandonStore, which records the store's items as failed and moves on, so nothing may touch this
// store's state after that call.
MsgResult Receiver::processRestoreReply(Msg const& msg)
{
    Quarn::Timer::cancel(AGENT_TIMER);
    bool found = true;
    int const status = msg.getInt32(&found, QStringLiteral("status"));
    if (!found) {
        RESTORE_TRACE(TraceAlways, << "Failed to get restore status");
        abandonStore(QStringLiteral("Invalid message received from the repository"));
        return Quarn::eMsgResultHandled;
    }
    // Bit 0x100 marks a failure whatever the other bits hold: 0x102 drops the store, 0x002 goes
    // on.
    if ((status & 0x100) != 0) {
        QString const text = msg.get(QStringLiteral("status_msg"), QString());
        RESTORE_TRACE(TraceAlways, << "Restore has failed with error:" << text);
        abandonStore(text.isEmpty() ? QStringLiteral("The store could not be served") : text);
        return Quarn::eMsgResultHandled;
    }
    XmlList const details = msg.getXmlList(nullptr, QStringLiteral("Details"));
    moChannel = Quarn::Datachannel(boost::make_shared<ConditionDone>(*this), details, Quarn::Authorization());
    if (!moChannel.isValid()) {
        logError(QStringLiteral("Unable to setup datachannel to "), machineOf(msg.source()));
        RESTORE_TRACE(TraceAlways, << "Skipping this store, unable to setup datachannel");
        abandonStore(QStringLiteral("Unable to setup datachannel to ") + machineOf(msg.source()).fullName());
        return Quarn::eMsgResultHandled;
    }
    XmlList reply;
    reply.set(QStringLiteral("Details"), moChannel.receiveDetails(), XmlList::eSetModify);
    msg.reply(CHANNEL_REQ, reply);
    Msg::flush();
    // The agent is not yet a peer. processRestoreChannelReply compares the sender of the next
    // message with this address and adds the peer then.
    mpoAgent = boost::make_shared<Agent>(*this, msg.source());
    // The agent is awaited once more while it connects.
    Quarn::Timer::set(AGENT_TIMER, muiAgentTimeout * 1000u, QString::number(muiJobId));
    return Quarn::eMsgResultHandled;
}

// The cookie is the job id at the time the timer was set, and nextBatch raises that id: a timeout
// set under id 4 is ignored once the id is 5. The status test also drops a timeout that arrives
// when records are already being read or the job is over.
MsgResult Receiver::handleAgentTimer(Msg const& msg)
{
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    if (msg.getCookie() != QString::number(muiJobId) ||
        (meRestoreStatus != eTalkingToController && meRestoreStatus != eWaitingForData))
        return Quarn::eMsgResultHandled;
    RESTORE_TRACE(TraceAlways, << "The store's restore agent did not answer in time");
    abandonStore(QStringLiteral("The store did not answer the restore request"));
    return Quarn::eMsgResultHandled;
}

// Takes the request from two senders: the catalogue proxy, matched by name, group and the
// reachable master's machine, or the director. Once the job is finished or no store is current,
// the request has no effect.
MsgResult Receiver::skipStore(Msg const& msg)
{
    bool const fromProxy = msg.source().name() == PROXY_NAME && msg.source().group() == PROXY_GROUP &&
                           bool(moMasterReachable) && machineOf(msg.source()) == moMasterReachable.master();
    if (!fromProxy && !sameContext(msg.source(), directorAddress())) {
        refused(msg);
        return Quarn::eMsgResultHandled;
    }
    if (meRestoreStatus == eFinished || moCurrentStore == mtStores.end())
        return Quarn::eMsgResultHandled;
    RESTORE_TRACE(TraceNormal, << "Skipping this store");
    // Inside the read of the store's records: the channel is not closed under
    // the read; the read unwinds and drops the store itself.
    if (meRestoreStatus == eRestoringBatch)
        throw SkipError("The store was skipped");
    abandonStore(STORE_NOT_CONTACTED);
    return Quarn::eMsgResultHandled;
}

// Second half of the connection. The sender must be the very agent that processRestoreReply
// remembered. The records are read within this call, so the handler returns when the store has
// been finished or dropped, not when the request has been sent.
MsgResult Receiver::processRestoreChannelReply(Msg const& msg)
{
    if (meRestoreStatus != eTalkingToController || !mpoAgent || !sameContext(msg.source(), mpoAgent->address()) ||
        !fromStoreMachine(msg)) {
        refused(msg);
        return Quarn::eMsgResultHandled;
    }
    Quarn::Timer::cancel(AGENT_TIMER);
    if (!msg.get(QStringLiteral("Success"), false)) {
        RESTORE_TRACE(TraceAlways, << "Restore agent failed to complete channel");
        abandonStore(QStringLiteral("Restore agent failed to complete channel"));
        return Quarn::eMsgResultHandled;
    }
    // From here on an exit of the agent reaches Agent::state, and through it checkState.
    addPeer(mpoAgent, true);
    if (moBatchList.isEmpty()) {
        RESTORE_TRACE(TraceAlways, << "Empty batch");
        abandonStore(QStringLiteral("Empty batch"));
        return Quarn::eMsgResultHandled;
    }
    sendBatchRequest();
    meRestoreStatus = eWaitingForData;
    restoreBatches(msg);
    return Quarn::eMsgResultHandled;
}

// Needs a connected mpoAgent. The job id sent here is what incoming records are compared with; one
// that carries another id is treated as out of phase.
void Receiver::sendBatchRequest()
{
    XmlList batch;
    batch.set(QStringLiteral("restore_job_id"), static_cast<unsigned>(muiJobId), XmlList::eSetModify);
    batch.set(QStringLiteral("restore_user_id"), msUserId, XmlList::eSetModify);
    batch.set(QStringLiteral("restore_file_list"), moBatchList, XmlList::eSetModify);
    batch.set(QStringLiteral("delimiter"), DELIMITER, XmlList::eSetModify);
    mpoAgent->send(BATCH_REQ, batch, QString());
    Msg::flush();
}

// Reads and applies records until processRecord returns false at the finish record, then moves to
// the next store. The exception type decides what is lost: ChannelError, SkipError and AgentError
// cost this store, ControllerError and FileIOError end the job.
void Receiver::restoreBatches(Msg const& msg)
{
    meRestoreStatus = eRestoringBatch;
    // nextBatch and resetJob raise the generation. If it differs after the loop or in a catch
    // block, the store has already been dropped during the read, and going on would skip or spoil
    // the store that is current by then.
    std::uint64_t const generation = mulStoreGeneration;
    Quarn::MachineName const agentMachine = machineOf(msg.source());
    try {
        do {
            readRecord();
        } while (processRecord());
    } catch (ChannelError const& error) {
        if (generation != mulStoreGeneration)
            return;
        RESTORE_TRACE(TraceAlways, << "Datachannel error" << error.what());
        logError(QStringLiteral("Datachannel error transfer data from "), agentMachine);
        meRestoreStatus = eBatchDone;
        // While stopping, abandonStore would announce yet another store, so the partial file is
        // removed and the shutdown continues instead.
        if (state() == CMStopping) {
            reset(true);
            shutdown();
        } else {
            abandonStore(QStringLiteral("Datachannel error: ") + QString::fromStdString(error.what()));
        }
        return;
    } catch (SkipError const&) {
        meRestoreStatus = eBatchDone;
        abandonStore(STORE_NOT_CONTACTED);
        return;
    } catch (AgentError const& error) {
        if (generation != mulStoreGeneration)
            return;
        RESTORE_TRACE(TraceAlways, << "Agent error" << error.what());
        meRestoreStatus = eBatchDone;
        if (state() == CMStopping) {
            reset(true);
            shutdown();
        } else {
            abandonStore(QStringLiteral("The restore agent exited"));
        }
        return;
    } catch (ControllerError const& error) {
        RESTORE_TRACE(TraceAlways, << "Controller error" << error.what());
        reset(true);
        meRestoreStatus = eFinished;
        // A cancellation noted by checkState is kept; any other loss of the controller replaces
        // the flags.
        if ((miStopFlags & STOP_CANCELLED) == 0)
            miStopFlags = STOP_CONTROLLER;
        endJob();
        return;
    } catch (FileIOError const& error) {
        // Failures of single files are caught close to the write. What still gets here, such as a
        // directory that could not be created, ends the whole job and not just this store.
        RESTORE_TRACE(TraceAlways, << "File error" << error.message());
        reset(true);
        meRestoreStatus = eFinished;
        miStopFlags = STOP_FILE_ERROR;
        endJob();
        return;
    }
    if (generation != mulStoreGeneration)
        return;
    meRestoreStatus = eBatchDone;
    nextBatch();
}

// A failed read and a bad record length both become a ChannelError: without a whole record the
// start of the next one is not known, so the rest of the channel cannot be used.
void Receiver::readRecord()
{
    QString error;
    RestoreRecord::ReadE const result = moRecord.read(moChannel, error);
    if (result == RestoreRecord::eReadBadLength)
        RESTORE_TRACE(TraceAlways, << "Error received invalid length" << error);
    if (result != RestoreRecord::eReadOk)
        throw ChannelError(error);
}

// Reads past data nobody wants, so that the next readRecord starts at a record. For 10 bytes with
// windows of 4 and 8 it takes 4, then 6, and leaves 2 for the next reader.
void Receiver::discard(std::uint64_t count)
{
    while (count != 0) {
        Quarn::Extent window;
        // An empty window counts as an error, since taking 0 bytes from it would repeat the loop
        // for ever.
        if (moChannel.availablePolled(window) != Quarn::Datachannel::eOk || window.available() == 0)
            throw ChannelError(QStringLiteral("Error reading datachannel"));
        unsigned const take = static_cast<unsigned>(std::min<std::uint64_t>(count, window.available()));
        if (moChannel.usedPolled(take) != Quarn::Datachannel::eOk)
            throw ChannelError(QStringLiteral("Error reading datachannel"));
        count -= take;
    }
}

// The agent is finished while the old store is still current; then both counters are raised, so
// that leftovers of that store no longer match, before the next one is announced.
void Receiver::nextBatch()
{
    finishWithCurrentAgent(false);
    ++muiJobId;
    ++mulStoreGeneration;
    // The end iterator must not be advanced.
    if (moCurrentStore != mtStores.end())
        ++moCurrentStore;
    requestNextBatch();
}

// Drops the current store with a reason. The half-written file is failed first, then the items
// that never came are recorded, and last nextBatch advances the store both steps depend on. The
// status is set to eBatchDone beforehand so that finishWithCurrentAgent keeps a file whose data
// did arrive in full.
void Receiver::abandonStore(QString const& reason)
{
    Quarn::Timer::cancel(AGENT_TIMER);
    mbAbandoning = true;
    failUnfinishedFile();
    recordUnservedItems(reason);
    mbAbandoning = false;
    meRestoreStatus = eBatchDone;
    nextBatch();
}

// Decides whether the open file may stay when its store is dropped. With a data size of 100 and 60
// bytes written it is recorded as failed and deleted; with all 100 written and the last stream
// complete it stays open here and is closed normally by finishWithCurrentAgent.
void Receiver::failUnfinishedFile()
{
    if (!mbFileIsOpen || !mpoCurrentItem)
        return;
    std::uint32_t const type = moCurrentMetadata.objectType();
    // These two types are handled as directories throughout and have no data size to fall short
    // of.
    if (type == 2 || type == 10)
        return;
    // Its data fell short of the size its metadata gives, or the stream
    // being written of the size its header gives.
    bool const shortData = mulCurrentFileDone < moCurrentMetadata.dataSize();
    // A stream is checked only once a named header has come, so a file without streams is judged
    // by its data size alone.
    bool const shortStream = !moStreamHeader.msLogicalName.isEmpty() && mulCurrentStreamDone < moStreamHeader.muiSize;
    if (!shortData && !shortStream)
        return;
    recordFileIssue(FILE_NOT_FINISHED, eIssueFailed);
    reset(true);
}

// Records a failure for each item of the current store that is missing from mtServedIds. Items for
// which an error or metadata came were put in that set and are passed over, which keeps them from
// being reported twice.
void Receiver::recordUnservedItems(QString const& reason)
{
    if (moCurrentStore == mtStores.end())
        return;
    for (auto const& item : moCurrentStore->second) {
        if (mtServedIds.contains(item.first))
            continue;
        TargetPathPointer const& target = item.second->target();
        QString path = UNKNOWN_PATH;
        // The path is shown as it would be at the destination; if it is not canonical or the file
        // layer shows nothing for it, the raw path is used.
        if (target) {
            QString const canonical = canonicalPath(target->firstPath());
            QString const shown = canonical.isEmpty() ? QString() : mpoFileIO->displayTargetPath(canonical);
            path = shown.isEmpty() ? target->firstPath() : shown;
        }
        mtIssues[eIssueFailed - 1].append(qMakePair(path, reason));
        itemIssue(item.first, reason, eIssueFailed);
    }
}

// Ends the work with the current agent and tells it to stop. Returns the agent's address when the
// batch was neither completed nor cancelled, otherwise a default address. Calling it with no agent
// still closes the file and the channel.
MsgAddress Receiver::finishWithCurrentAgent(bool deletePartial)
{
    // The open file is kept only if the status is eBatchDone and the caller did not ask for
    // deletion; in any other state it is taken as partial.
    reset(deletePartial || meRestoreStatus != eBatchDone);
    restoreDirectoryTimes();
    moChannel.close();
    MsgAddress failed;
    if (mpoAgent) {
        removePeer(mpoAgent);
        mpoAgent->sendFlushed(RESTORE_STOP, XmlList(), QString());
        if (meRestoreStatus != eBatchDone && (miStopFlags & STOP_CANCELLED) == 0)
            failed = mpoAgent->address();
    }
    mpoAgent.reset();
    // An exit noted up to now belongs to the agent just released, and must not fail the next
    // store.
    mbAgentExited = false;
    return failed;
}

// Reached when no store is left, abandoned ones included. STOP_SUCCESS therefore says that the job
// ran to its end, while items that failed are found in the issue lists.
void Receiver::finishedBatches()
{
    meRestoreStatus = eFinished;
    miStopFlags |= STOP_SUCCESS;
    shutdown();
}

void Receiver::sendStopped()
{
    XmlList body;
    body.set(QStringLiteral("rrStoppedSuccess"), (miStopFlags & STOP_SUCCESS) != 0, XmlList::eSetModify);
    body.set(QStringLiteral("rrStoppedStatus"), static_cast<unsigned>(miStopFlags), XmlList::eSetModify);
    mpoController->sendFlushed(STOPPED, body, QString());
}

// The name and size are left out when no target or metadata is current. The error count covers
// failed items but not skipped, collided or unlinked ones.
XmlList Receiver::progressBody() const
{
    XmlList body;
    if (mpoCurrentTarget) {
        QString const shown = mpoFileIO->displayTargetPath(mpoCurrentTarget->firstPath());
        body.set(QStringLiteral("rrProgressCurName"), shown, XmlList::eSetModify);
    }
    if (mbMetadataCurrent)
        body.set(QStringLiteral("rrProgressCurSize"), static_cast<unsigned long long>(moCurrentMetadata.dataSize()),
                 XmlList::eSetModify);
    body.set(QStringLiteral("rrProgressCurDone"), static_cast<unsigned long long>(mulCurrentFileDone),
             XmlList::eSetModify);
    body.set(QStringLiteral("rrProgressTotalDone"), static_cast<unsigned long long>(mulTotalDone), XmlList::eSetModify);
    body.set(QStringLiteral("rrProgressTotalErrors"), static_cast<int>(mtIssues[eIssueFailed - 1].size()),
             XmlList::eSetModify);
    return body;
}

void Receiver::sendProgressUpdate()
{
    mpoController->sendFlushed(PROGRESS, progressBody(), QString());
}

QString Receiver::issueReport() const
{
    // The order must match the issue kinds, since both arrays are indexed by kind minus 1.
    static char const* const HEADS[4] = {
        "=============\n FAILED ITEMS\n=============\n\n", "==============\n SKIPPED ITEMS\n==============\n\n",
        "===============\n COLLIDED ITEMS\n===============\n\n", "===============\n FAILED LINKS\n===============\n\n"};
    QString out;
    for (int kind = 0; kind < 4; ++kind) {
        if (mtIssues[kind].isEmpty())
            continue;
        out += QLatin1String(HEADS[kind]);
        // The two-argument arg() fills both places in one pass, so a path that itself contains
        // "%2" is left as it stands.
        for (Issue const& issue : mtIssues[kind])
            out += QStringLiteral("%1:\n--\n%2\n\n").arg(issue.first, issue.second);
    }
    return out;
}

// ------------------------------------------------------------------ writer

QString Receiver::displayPath() const
{
    if (!mpoCurrentTarget)
        return UNKNOWN_PATH;
    QString const shown = mpoFileIO->displayTargetPath(mpoCurrentTarget->firstPath());
    return shown.isEmpty() ? mpoCurrentTarget->firstPath() : shown;
}

// Files an issue under the current target's path, so it has to be called before reset clears the
// target. The id comes from the current item, or from the record itself if that is an error
// record; otherwise it is 0. A kind outside the four is ignored, as it would index past the array.
void Receiver::recordFileIssue(QString const& text, int kind)
{
    if (kind < eIssueFailed || kind > eIssueFailedLink)
        return;
    mtIssues[kind - 1].append(qMakePair(displayPath(), text));
    std::uint32_t id = 0;
    if (mpoCurrentItem)
        id = mpoCurrentItem->restoreId();
    else if (moRecord.muiType == RestoreRecord::eError)
        id = moRecord.muiRestoreId;
    itemIssue(id, text, kind);
}

void Receiver::deleteTarget(QString const& path) { mpoFileIO->deleteFile(path); }

// Closes whatever is open and forgets the current item. With deletePartial the target is removed
// as well; without it a file that cannot be finished is recorded as failed and then removed too.
// File layer errors are caught here, so cleanup continues and callers in catch blocks get no
// second exception of that kind.
void Receiver::reset(bool deletePartial)
{
    if (!mpoCurrentItem && !mbFileIsOpen) {
        mpoCurrentTarget.reset();
        return;
    }
    if (mbFileIsOpen) {
        mbFileIsOpen = false;
        std::uint32_t const type = moCurrentMetadata.objectType();
        // Directories skip preFileClose, which is given the chance to finish ordinary files and
        // tells whether it managed to.
        if (mpoCurrentItem && type != 2 && type != 10) {
            bool finished = false;
            try {
                finished = preFileClose(!deletePartial, mpoCurrentItem->restoreId());
            } catch (FileIOError const& error) {
                RESTORE_TRACE(TraceAlways, << "Failed to finish the current file" << error.message());
            }
            if (!finished && !deletePartial) {
                recordFileIssue(FILE_NOT_FINISHED, eIssueFailed);
                deletePartial = true;
            }
        }
        try {
            mpoFileIO->closeFileWrite();
        } catch (FileIOError const& error) {
            RESTORE_TRACE(TraceAlways, << "Failed to close/delete current file on reset" << error.message());
            // A close that fails leaves the object short of what came (a
            // link the file layer could not make, times or security it could
            // not set): the item failed, and what was made stays.
            if (mpoCurrentItem && !deletePartial)
                recordFileIssue(FILE_NOT_FINISHED, eIssueFailed);
        }
        try {
            if (deletePartial && mpoCurrentTarget)
                deleteTarget(mpoCurrentTarget->path());
        } catch (FileIOError const& error) {
            RESTORE_TRACE(TraceAlways, << "Failed to close/delete current file on reset" << error.message());
        }
    }
    // Cleared last, because the issues recorded above take their path and id from the target and
    // the item.
    mpoCurrentTarget.reset();
    mpoCurrentItem.reset();
    moCurrentMetadata.clear();
    mbMetadataCurrent = false;
    mulCurrentFileDone = 0;
    miOpenDirectory = -1;
    moStreamHeader = StreamHeader();
    mulCurrentStreamDone = 0;
}

// Writing entries into a directory changes its modification time, so the times are set again once
// the contents are in place. The list is emptied at the end, which makes the second call, from
// finishWithCurrentAgent after a finish record, do nothing.
void Receiver::restoreDirectoryTimes()
{
    if (mtDirectories.isEmpty())
        return;
    // Deepest first: setting a directory's times never touches its parent's.
    std::stable_sort(mtDirectories.begin(), mtDirectories.end(), [](DirectoryTimeS const& a, DirectoryTimeS const& b) {
        // Depth is the number of slashes: "/a/b" with 2 comes before "/a" with 1.
        return a.msPath.count(QLatin1Char('/')) > b.msPath.count(QLatin1Char('/'));
    });
    for (DirectoryTimeS const& directory : mtDirectories) {
        if (directory.muiWriteTime == 0)
            continue;
        try {
            // A failure here is traced and costs this directory its times; the others are still
            // done.
            mpoFileIO->createDirectory(directory.msPath + DELIMITER, directory.muiAttributes, directory.muiCreationTime,
                                       directory.muiWriteTime);
            if (!directory.mqEa.isEmpty()) {
                StreamHeader ea;
                ea.msLogicalName = EA_STREAM;
                ea.muiId = EA_STREAM_ID;
                ea.muiSize = static_cast<quint64>(directory.mqEa.size());
                mpoFileIO->writeStreamHeader(ea);
                // The list entry is const, so data() is taken on a local copy, which stays alive
                // until the write has returned.
                QByteArray bytes = directory.mqEa;
                Quarn::Extent extent(bytes.data(), static_cast<unsigned>(bytes.size()));
                mpoFileIO->writeFile(extent);
            }
            mpoFileIO->closeFileWrite();
        } catch (FileIOError const& error) {
            RESTORE_TRACE(TraceAlways, << "Failed to set the times of" << directory.msPath << error.message());
        }
    }
    mtDirectories.clear();
}

// Applies the record in moRecord and returns false for the finish record alone, which ends the
// loop in restoreBatches. Metadata opens an item, headers and data fill it, and the next metadata,
// link or finish record closes it.
bool Receiver::processRecord()
{
    RestoreRecord const& record = moRecord;
    bool const currentJob = record.muiJobId == muiJobId;
    switch (record.muiType) {
    case RestoreRecord::eError:
        if (!currentJob)
            throw ChannelError(QStringLiteral("Error error record out of phase"));
        // An error of the next item, or of the next object of a walked
        // snapshot item, ends the current one, as its metadata would: the
        // agent is done with it, and it stays as written.
        if (mpoCurrentItem &&
            (mpoCurrentItem->restoreId() != record.muiRestoreId || record.mulObjectId != mulCurrentObjectId))
            reset(false);
        // An item counts as served even if just an error came for it, so recordUnservedItems does
        // not report it again. Borrowing its target gives the issue a path when nothing was
        // opened.
        if (moCurrentStore != mtStores.end() && moCurrentStore->second.count(record.muiRestoreId) != 0) {
            mtServedIds.insert(record.muiRestoreId);
            if (!mpoCurrentTarget) {
                RestoreItemPointer const& item = moCurrentStore->second.at(record.muiRestoreId);
                if (item->type() == RestoreItem::eObject && item->target())
                    mpoCurrentTarget = item->target();
            }
        }
        if (!record.msText.isEmpty()) {
            RESTORE_TRACE(TraceAlways, << "Restore has encountered an error:" << record.msText);
            recordFileIssue(record.msText, eIssueFailed);
        } else {
            RESTORE_TRACE(TraceAlways, << "Restore has encountered an error:" << record.muiCode);
            recordFileIssue(QStringLiteral("Unknown catalogstore error"), eIssueFailed);
        }
        // Removes what was written for the item the error belongs to; an earlier item was already
        // closed and kept above.
        reset(true);
        mpoCurrentTarget.reset();
        return true;
    case RestoreRecord::eHeader:
        moStreamHeader = StreamHeader();
        moStreamHeader.msLogicalName = record.msStreamName;
        moStreamHeader.muiId = record.muiStreamId;
        moStreamHeader.muiAttributes = record.muiStreamAttributes;
        moStreamHeader.muiSize = record.mulStreamSize;
        mulCurrentStreamDone = 0;
        // A header without an open file belongs to an item that was skipped or refused, and is
        // read past without a job or item check.
        if (mbFileIsOpen && meRestoreStatus == eRestoringBatch) {
            if (!currentJob || !mpoCurrentItem || mpoCurrentItem->restoreId() != record.muiRestoreId)
                throw ChannelError(QStringLiteral("Header header record out of phase"));
            try {
                mpoFileIO->writeStreamHeader(moStreamHeader);
                // A new header for the extended attributes starts the remembered copy over, as
                // processData appends to it.
                if (miOpenDirectory >= 0 && moStreamHeader.msLogicalName == EA_STREAM)
                    mtDirectories[miOpenDirectory].mqEa.clear();
            } catch (FileIOError const&) {
                recordFileIssue(QStringLiteral("Could not write %1 stream header").arg(record.msStreamName),
                                eIssueFailed);
                reset(true);
            }
        } else {
            RESTORE_TRACE(TraceVerbose, << "Skipping file, ignoring header record.");
        }
        return true;
    case RestoreRecord::eData:
        processData();
        return true;
    case RestoreRecord::eMetadata:
    case RestoreRecord::eMetadataPath:
        return processMetadata();
    case RestoreRecord::eFinish:
        if (!currentJob)
            throw ChannelError(QStringLiteral("Error finish record out of phase"));
        // The last file has no following metadata record to close it, so it is closed here.
        reset(false);
        restoreDirectoryTimes();
        {
            // Recorded before the counts below, so items the store never sent are among its
            // errors.
            QString reason = QStringLiteral("The store sent nothing for this item");
            recordUnservedItems(reason);
        }
        if (!mbSingleStore && moCurrentStore != mtStores.end()) {
            int errors = static_cast<int>(mtIssues[0].size()) - miBaselines[0];
            int warnings = 0;
            for (int kind = 1; kind < 4; ++kind)
                warnings += static_cast<int>(mtIssues[kind].size()) - miBaselines[kind];
            logCompletedMessage(mulStoreDone, true, errors, warnings, moCurrentStore->first.msMachine);
        }
        return false;
    case RestoreRecord::eLink:
    case RestoreRecord::eLinkPath:
        processLink();
        return true;
    default:
        throw ChannelError(QStringLiteral("Unknown record type"));
    }
}

// Writes one data record to the open file. If no file is open the bytes are still taken off the
// channel, since the next record follows them. Only the stream named "Data" counts towards the
// file, store and job totals; the other streams count towards their own size.
void Receiver::processData()
{
    RestoreRecord const record = moRecord;
    std::uint64_t left = record.muiSize;
    if (!mbFileIsOpen || meRestoreStatus != eRestoringBatch) {
        RESTORE_TRACE(TraceDebug, << "Ignoring data message.");
        discard(left);
        return;
    }
    if (record.muiJobId != muiJobId || !mpoCurrentItem || mpoCurrentItem->restoreId() != record.muiRestoreId)
        throw ChannelError(QStringLiteral("Error data record out of phase"));
    bool const data = moStreamHeader.msLogicalName == QLatin1String("Data");
    try {
        mpoFileIO->seekFileWrite(record.mulOffset);
        while (left != 0) {
            Quarn::Extent window;
            if (moChannel.availablePolled(window) != Quarn::Datachannel::eOk || window.available() == 0)
                throw ChannelError(QStringLiteral("Error reading datachannel"));
            unsigned const take = static_cast<unsigned>(std::min<std::uint64_t>(left, window.available()));
            Quarn::Extent piece(window.at(), take);
            // The attributes are kept as well as written, because restoreDirectoryTimes writes
            // them again after it has reopened the directory.
            if (miOpenDirectory >= 0 && moStreamHeader.msLogicalName == EA_STREAM)
                mtDirectories[miOpenDirectory].mqEa.append(window.at(), take);
            mpoFileIO->writeFile(piece);
            // The piece points into the channel's window, so the bytes are released only after the
            // write is done with them.
            if (moChannel.usedPolled(take) != Quarn::Datachannel::eOk)
                throw ChannelError(QStringLiteral("Error reading datachannel"));
            left -= take;
            mulCurrentStreamDone += take;
            if (data) {
                mulCurrentFileDone += take;
                mulTotalDone += take;
                mulStoreDone += take;
            }
        }
    } catch (FileIOError const&) {
        if (moStreamHeader.msLogicalName == QLatin1String("Reparse")) {
            recordFileIssue(QStringLiteral("This item is a non-restorable reparse point"), eIssueSkipped);
        } else {
            RESTORE_TRACE(TraceAlways, << "Failed to write to file.");
            recordFileIssue(QStringLiteral("Could not write %1 stream").arg(moStreamHeader.msLogicalName), eIssueFailed);
        }
        reset(true);
        // left still includes a piece whose write failed, since it had not been released. All of
        // it is read past, so one bad file does not put the channel out of step for the next.
        discard(left);
    }
}

// Finds the item and target for the record in moRecord, marks the item as served and checks the
// path. On false the caller clears mpoCurrentItem, which may already be set. A snapshot item takes
// its target from the path in the record, any other item from its own request.
bool Receiver::chooseTarget(QString const& path, bool fromRecord)
{
    RestoreRecord const& record = moRecord;
    auto const found = moCurrentStore == mtStores.end() ? ItemMap::const_iterator()
                                                         : moCurrentStore->second.find(record.muiRestoreId);
    if (moCurrentStore == mtStores.end() || found == moCurrentStore->second.end()) {
        recordFileIssue(QStringLiteral("Discarded data regarding this unrequested item"), eIssueSkipped);
        return false;
    }
    mtServedIds.insert(record.muiRestoreId);
    mpoCurrentItem = found->second;
    if (mpoCurrentItem->type() == RestoreItem::eSnapshot && fromRecord)
        mpoCurrentTarget = mpoCurrentItem->childPath(path);
    else
        mpoCurrentTarget = mpoCurrentItem->target();
    if (!mpoCurrentTarget) {
        recordFileIssue(QStringLiteral("Discarded data regarding this unrequested item"), eIssueSkipped);
        return false;
    }
    // Only names under the source map, made of plain components, are written.
    QString const canonical = canonicalPath(mpoCurrentTarget->firstPath());
    if (canonical.isEmpty() || !pathUnder(canonical, msSourceMap)) {
        // A whole snapshot restored with its leading folders trimmed sends
        // its root and the folders down to the trimmed prefix too: they hold
        // nothing of their own to write, and are passed over.
        std::uint32_t const type = record.moMetadata.objectType();
        bool const folder = (record.muiType == RestoreRecord::eMetadata || record.muiType == RestoreRecord::eMetadataPath)
                            && (type == 2 || type == 10);
        QString const above = mpoCurrentTarget->firstPath().isEmpty() && mpoCurrentItem->type() == RestoreItem::eSnapshot
                                  ? QStringLiteral("/")
                                  : canonical;
        // With a source map of "/home/u/docs", a folder record for "/home" is passed over without
        // an issue, because the source map lies beneath it. A file there, or a folder elsewhere,
        // is refused below.
        if (folder && !above.isEmpty() && pathUnder(msSourceMap, above)) {
            RESTORE_TRACE(TraceVerbose, << "Passed over the folder above the trimmed prefix" << above);
            mpoCurrentTarget.reset();
            return false;
        }
        RESTORE_TRACE(TraceAlways, << "Refused target path" << mpoCurrentTarget->firstPath());
        // Filed directly with the raw path, since recordFileIssue would first try to map it to the
        // destination.
        mtIssues[eIssueFailed - 1].append(qMakePair(mpoCurrentTarget->firstPath(), FILE_NOT_CREATED));
        itemIssue(record.muiRestoreId, FILE_NOT_CREATED, eIssueFailed);
        mpoCurrentTarget.reset();
        return false;
    }
    // The target is rebuilt from the checked form, so the path that was compared is the one
    // written. The differentiator is carried over for chooseName.
    mpoCurrentTarget = boost::make_shared<TargetPath>(canonical, mpoCurrentTarget->differentiator());
    return true;
}

// Begins a new item. reset(false) first closes the previous one and keeps it if it can be
// finished. Where no file gets opened, the headers and data that follow are ignored until the next
// record that starts an item.
bool Receiver::processMetadata()
{
    reset(false);
    RestoreRecord const& record = moRecord;
    // Lets a later error record show whether it concerns this object or the next one of the same
    // snapshot item.
    mulCurrentObjectId = record.mulObjectId;
    if (record.muiJobId != muiJobId)
        throw ChannelError(QStringLiteral("Error metadata record out of phase"));
    mulCurrentFileDone = 0;
    if (record.moMetadata.type() != RepMetadata::eBackup)
        return true;
    if (!chooseTarget(record.msPath, record.muiType == RestoreRecord::eMetadataPath)) {
        mpoCurrentItem.reset();
        return true;
    }
    moCurrentMetadata = record.moMetadata;
    mbMetadataCurrent = true;
    mbLinked = record.mbLinked;
    std::uint32_t const type = moCurrentMetadata.objectType();
    if (type == 2 || type == 10)
        return createDir();
    openNewFile();
    return true;
}

// Makes a hard link to a file already restored, found by its object id in mtLinkMap. openNewFile
// has to have recorded that file first, so a link whose file was skipped or failed is reported as
// skipped.
void Receiver::processLink()
{
    reset(false);
    RestoreRecord const& record = moRecord;
    mulCurrentObjectId = record.mulObjectId;
    if (record.muiJobId != muiJobId)
        throw ChannelError(QStringLiteral("Error link record out of phase"));
    if (!chooseTarget(record.msPath, record.muiType == RestoreRecord::eLinkPath)) {
        mpoCurrentItem.reset();
        return;
    }
    auto const found = mtLinkMap.constFind(record.mulLinkedId);
    if (found == mtLinkMap.constEnd()) {
        recordFileIssue(QStringLiteral("Discarded link to a file that was not restored"), eIssueSkipped);
        return;
    }
    linkFile(found.value());
}

// Settles the name in mpoCurrentTarget, or records an issue and returns false. Mode 0 moves to a
// differentiated name straight away; 1 does so when the name is taken; 2 deletes what is in the
// way and takes another name if that fails; 3 deletes or skips; 4 skips. Any other mode uses the
// name as given unless this job already wrote it.
bool Receiver::chooseName()
{
    RESTORE_TRACE(TraceVerbose, << "Seeing if file needs to be differentiated.");
    int const mode = miCollisionMode;
    bool differentiateNow = mode == 0 || mode == 1;
    // A name an earlier item of this job was written to is never given to
    // another: the earlier one would be lost without a word.
    bool const written = mtWrittenNames.contains(mpoCurrentTarget->path());
    if (written && (mode < 0 || mode > 4)) {
        recordFileIssue(QStringLiteral("A name collision occurred."), eIssueSkipped);
        return false;
    }
    if (mode >= 2 && mode <= 4 && mpoFileIO->targetExists(mpoCurrentTarget->path())) {
        if (mode == 4) {
            recordFileIssue(QStringLiteral("A name collision occurred."), eIssueSkipped);
            return false;
        }
        try {
            // Thrown so that a name of this job's own takes the same path as a file that cannot be
            // deleted: mode 3 skips the item, mode 2 looks for another name.
            if (written)
                throw FileIOError(QStringLiteral("Written by this restore"));
            deleteTarget(mpoCurrentTarget->path());
            RESTORE_TRACE(TraceVerbose, << "Colliding file was deleted");
        } catch (FileIOError const&) {
            if (mode == 3) {
                recordFileIssue(QStringLiteral("A name collision occurred, and the colliding file could not be "
                                               "overwritten."),
                                eIssueSkipped);
                return false;
            }
            differentiateNow = true;
        }
        if (!differentiateNow)
            RESTORE_TRACE(TraceVerbose, << "No file in the way, OK to write");
    }
    if (!differentiateNow)
        return true;
    bool left = true;
    // Modes 0 and 2 leave the original name at once. Mode 1 does not, so a name that is still free
    // is kept.
    if (mode == 0 || mode == 2)
        left = mpoCurrentTarget->differentiate();
    while (left && mpoFileIO->targetExists(mpoCurrentTarget->path()))
        left = mpoCurrentTarget->differentiate();
    // differentiate() returning false means that no further name can be tried.
    if (!left || mpoFileIO->targetExists(mpoCurrentTarget->path())) {
        recordFileIssue(QStringLiteral("No vacant file name was found."), eIssueFailed);
        return false;
    }
    // Tells the user about the changed name. Mode 0 is left out, since there a changed name is the
    // normal result and not a collision.
    if (mpoCurrentTarget->count() > 0 && mode != 0) {
        QString const shown = mpoFileIO->displayTargetPath(mpoCurrentTarget->path());
        recordFileIssue(
            QStringLiteral("An existing file with this name could not be overwritten so the file was written to %1")
                .arg(shown),
            eIssueCollided);
    }
    return true;
}

// Opens the file and writes its metadata. Failures are recorded against this item and not thrown,
// so the batch goes on and the item's data is discarded.
void Receiver::openNewFile()
{
    if (!chooseName()) {
        RESTORE_TRACE(TraceNormal, << "Cannot find a location to write file");
        return;
    }
    bool opened = false;
    try {
        opened = mpoFileIO->openFileWrite(mpoCurrentTarget->path(), moCurrentMetadata.attributes(), false,
                                          moCurrentMetadata.createTime(), moCurrentMetadata.modTime());
    } catch (FileIOError const&) {
        opened = false;
    }
    if (!opened) {
        // A name the file layer refuses or cannot make fails this item alone.
        recordFileIssue(FILE_NOT_CREATED, eIssueFailed);
        mpoCurrentTarget.reset();
        mpoCurrentItem.reset();
        return;
    }
    RESTORE_TRACE(TraceVerbose, << "Opened a file for writing.");
    // Set before the metadata is written, so that the reset(true) below closes and deletes the
    // file if that step fails.
    mbFileIsOpen = true;
    bool written = false;
    try {
        written = writeFileMetadata();
    } catch (FileIOError const& error) {
        RESTORE_TRACE(TraceAlways, << "Failed to write the file's metadata" << error.message());
    }
    if (!written) {
        recordFileIssue(QStringLiteral("The file metadata could not be written."), eIssueFailed);
        reset(true);
        return;
    }
    // Noted only after the metadata was written, so a file that was deleted again neither blocks
    // its name nor serves as the target of a link.
    mtWrittenNames.insert(mpoCurrentTarget->path());
    if (mbLinked)
        mtLinkMap[moRecord.mulObjectId] = mpoCurrentTarget->path();
}

// Creates the directory and leaves it open, so that its streams can follow.
bool Receiver::createDir()
{
    if (mpoCurrentTarget->path() == msSourceMap) {
        // The destination itself: it is there already, and keeps its own.
        RESTORE_TRACE(TraceVerbose, << "The destination directory is not rewritten");
        return true;
    }
    try {
        mpoFileIO->createDirectory(mpoCurrentTarget->path(true), moCurrentMetadata.attributes(),
                                   moCurrentMetadata.createTime(), moCurrentMetadata.modTime());
    } catch (FileIOError const&) {
        recordFileIssue(QStringLiteral("The directory could not be created."), eIssueFailed);
        // Passed on, unlike a file's failure: restoreBatches catches it and ends the job.
        throw;
    }
    mbFileIsOpen = true;
    // Remembered for restoreDirectoryTimes. miOpenDirectory is the index of this entry, through
    // which processRecord and processData reach its extended attributes; reset sets it back to -1.
    mtDirectories.append(DirectoryTimeS{mpoCurrentTarget->path(), moCurrentMetadata.attributes(),
                                        moCurrentMetadata.createTime(), moCurrentMetadata.modTime(), QByteArray()});
    miOpenDirectory = mtDirectories.size() - 1;
    return true;
}

// The link goes through the same choice of name as a file, and its name is recorded so that a
// later item does not take it. No file is left open, so there is nothing for reset to close.
void Receiver::linkFile(QString const& existing)
{
    if (!chooseName()) {
        RESTORE_TRACE(TraceNormal, << "Cannot find a location to write file");
        return;
    }
    try {
        mpoFileIO->link(existing, mpoCurrentTarget->path(), QList<unsigned>());
        mtWrittenNames.insert(mpoCurrentTarget->path());
    } catch (FileIOError const&) {
        recordFileIssue(QStringLiteral("The file could not be linked."), eIssueFailedLink);
    }
}
