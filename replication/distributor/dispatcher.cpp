/*
 * Drives one replication stream to its destination. The dispatcher's thread starts the disk cache
 * reader and writer, then loops: it connects to the destination, waits while message handlers send
 * entries over moChannel and take in acknowledgements, and connects again after a loss.
 * mpoConnection is the condition behind those waits; losing it ends the wait and forces the stream
 * onto disk cache through mpoInfo, which the cache threads share. The cache threads must be ready
 * before the loop begins, and they are waited for before a retired dispatcher deletes its cache
 * files.
 */
#include "replication/distributor/dispatcher.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <boost/make_shared.hpp>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define DISPATCHER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const GOT_LOGS = QStringLiteral("ControllerGotLogs");
QString const READER_GOT_LOGS = QStringLiteral("DiskCacheReaderGotLogs");
// Wakes the controller's log processing, which passes acknowledgements on.
QString const CONTROLLER_GOT_LOGS = QStringLiteral("CollectorGotLogs");
QString const SOURCE_DATA = QStringLiteral("DispatcherSourceData");
QString const MIRROR_DATA = QStringLiteral("DispatcherMirrorData");
QString const DISPATCHER_CONNECT = QStringLiteral("DispatcherConnect");
QString const NET_COLLECTOR_CONNECT = QStringLiteral("NetCollectorConnect");
QString const MACHINE_STATE = QStringLiteral("HubMpxMachineStatePost");
QString const RESYNC_REQUIRED = QStringLiteral("DistribResyncRequired");
QString const LIST_STORES = QStringLiteral("DistribListStores");
QString const LIST_STORES_REPLY = QStringLiteral("DistribListStoresReply");
QString const DETAILS = QStringLiteral("DatachannelDetails");
QString const REPLICATION = QStringLiteral("Replication");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
// Serves as timer name and message name at once: pauseBeforeConnect sets the timer under it and
// waits for the message of that name.
QString const CONNECT_RETRY = QStringLiteral("DispatcherConnectRetry");

// A context's options as a child or peer: not waited for, not frozen, no
// shut-down when it ends.
Quarn::ChildManager::Child::WaitForExit const NO_WAIT = Quarn::ChildManager::Child::eDoNotWaitForExit;
Quarn::ChildManager::Child::Freeze const NO_FREEZE = Quarn::ChildManager::Child::eDoNotFreeze;
Quarn::ChildManager::Child::ShutdownOnExit const NO_SHUTDOWN = Quarn::ChildManager::Child::eDoNotShutdownOnExit;

// The node part of a machine name: its text up to the first at-sign.
QString nodePart(Quarn::MachineName const& machine)
{
    // A name without an at-sign comes back whole: "a@b" gives "a", and "a" gives "a".
    return machine.fullName().section(QLatin1Char('@'), 0, 0);
}

} // namespace

// ---- Connection

Dispatcher::Connection::Connection(Dispatcher& dispatcher, DispatcherInfoPtr const& info)
    : ConditionDone(dispatcher), mpoInfo(info)
{
}

bool Dispatcher::Connection::done()
{
    // The result is latched in mbDone, so a loss stays visible until reset. A stopping dispatcher
    // counts as done too, which ends the waits on this condition.
    if (!mbDone && (mbLost || moManager.state() == CMStopping))
        mbDone = true;
    return mbDone;
}

void Dispatcher::Connection::reset()
{
    // The loss is cleared for the new attempt, but mbPaused and mbStoppedByBandwidth are left
    // alone, so a pause outlives a reconnection.
    MsgCondition::reset();
    mbLost = false;
}

void Dispatcher::Connection::lose()
{
    // While the dispatcher is stopping, done() answers true anyway, and the stream is not forced
    // onto disk cache.
    if (moManager.state() == CMStopping)
        return;
    mpoInfo->forceDiskCache();
    mbLost = true;
    mbDone = true;
}

bool Dispatcher::Connection::canSend()
{
    // Being connected is not enough: a pause or a bandwidth stop holds entries back without ending
    // the connection.
    return !done() && !mbStoppedByBandwidth && !mbPaused;
}

// ---- ConnectionMsg

Dispatcher::ConnectionMsg::ConnectionMsg(Dispatcher& dispatcher, QString const& name)
    : ConditionMsg(dispatcher, name), moDispatcher(dispatcher)
{
}

bool Dispatcher::ConnectionMsg::done()
{
    // The wait ends with the message, with the loss of the connection or with a stop, so the
    // caller must test message().isValid() to tell an answer from the other two.
    if (mbDone)
        return true;
    if (moMessage.isValid()) {
        mbDone = true;
    } else if (moDispatcher.mpoConnection->done() || moDispatcher.state() == CMStopping) {
        mbDone = true;
    }
    return mbDone;
}

// ---- Dispatcher

Dispatcher::Dispatcher(QString const& name, DispatcherInfoPtr const& info)
    : moComms(name), mpoInfo(info), mbRetired(false), muiThrottle(0)
{
    DISPATCHER_TRACE(TraceNormal, << "In Dispatcher constructor" << name);
}

Dispatcher::~Dispatcher() = default;

boost::shared_ptr<boost::thread> Dispatcher::start(boost::shared_ptr<Dispatcher> const& dispatcher)
{
    // The thread's function holds a shared pointer of its own, so the dispatcher lives at least
    // until threadMain returns, even if the caller drops its pointer.
    return boost::shared_ptr<boost::thread>(new boost::thread([dispatcher] { dispatcher->threadMain(); }));
}

void Dispatcher::threadMain()
{
    Quarn::CrashDump::Guard guard;
    Quarn::Context context(Quarn::Context::eContextAttached,
                           Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady, name());
    if (!context) {
        moComms.failed();
        return;
    }
    body();
}

void Dispatcher::registerHandler(QString const& name, MsgResult (Dispatcher::*handler)(Msg const&))
{
    // The wrapper keeps a bare this pointer, so a handler must not be called after the dispatcher
    // is gone.
    addMsgHandler(name, Quarn::MsgHandlerPointer(
                            new Quarn::MsgHandlerFunction([this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void Dispatcher::systemLog(unsigned level, QString const& text, QString const& parameter) const
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPLICATION, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    // A "%1m" parameter takes a machine name; the others are text.
    if (!parameter.isNull() && text.contains(QLatin1String("%1m")))
        *log << Quarn::MachineName(parameter);
    else if (!parameter.isNull())
        *log << parameter;
    log->sendMessage();
}

void Dispatcher::postGotLogs() const
{
    moGotLogsMsg.send();
}

void Dispatcher::body()
{
    if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
        DISPATCHER_TRACE(TraceAlways, << "Time to exit");
        return;
    }
    // Addressed to this dispatcher itself: sending it leads to a later call of handleGotLogs, so
    // entries go out from the message loop and not in the middle of the caller.
    moGotLogsMsg = Msg(Quarn::Context::address(), GOT_LOGS, XmlList());
    // Goes to the controller, with the dispatcher's name as its cookie; handleAckLog sends it when
    // entries are done with.
    moAckedMsg = Msg(moComms.address(), CONTROLLER_GOT_LOGS, XmlList());
    moAckedMsg.setCookie(moComms.name());
    XmlList route;
    route.set(QStringLiteral("Route"), Quarn::MsgRoute(mpoInfo->node()).toXml(), XmlList::eSetModify);
    moRegisterMsg = Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRegisterNotifyMachineStatePost"),
                        route);
    moUnregisterMsg = Msg(MsgAddress(MsgAddress::Multiplexer),
                          QStringLiteral("HubMpxUnregisterNotifyMachineStatePost"), route.clone());

    initialize(CMStarting, eHonorHubShutdown);
    mpoInfo->setDispatcherAddress();

    // The handlers are in place before the cache threads start, since the writer can send
    // DiskCacheError as soon as it runs. mpoConnection and mpoPeer are still empty at that time,
    // which is why handlers test them.
    registerHandler(QStringLiteral("HubRtrUndeliverableMessagePost"), &Dispatcher::handleUndeliverableMessage);
    registerHandler(QStringLiteral("HubRtrUndeliverableDataPost"), &Dispatcher::handleUndeliverableData);
    registerHandler(GOT_LOGS, &Dispatcher::handleGotLogs);
    registerHandler(READER_GOT_LOGS, &Dispatcher::handleGotLogs);
    registerHandler(QStringLiteral("DiskCacheError"), &Dispatcher::handleDiskCacheError);
    registerHandler(QStringLiteral("DiskCacheStarting"), &Dispatcher::handleDiskCacheStarting);
    registerHandler(QStringLiteral("DiskCacheStopping"), &Dispatcher::handleDiskCacheStopping);
    registerHandler(QStringLiteral("AckLog"), &Dispatcher::handleAckLog);
    registerHandler(QStringLiteral("NakLog"), &Dispatcher::handleNakLog);
    registerHandler(QStringLiteral("ContNewRules"), &Dispatcher::handleNewRules);
    registerHandler(QStringLiteral("SchedulerChangeBandwidth"), &Dispatcher::handleChangeBandwidth);
    registerHandler(QStringLiteral("ControllerRetire"), &Dispatcher::handleRetire);
    registerHandler(LIST_STORES, &Dispatcher::handleListStores);
    registerHandler(LIST_STORES_REPLY, &Dispatcher::handleListStoresReply);
    registerHandler(RESYNC_REQUIRED, &Dispatcher::handleResyncRequired);
    registerHandler(QStringLiteral("DistributorPauseReplication"), &Dispatcher::handlePauseReplication);
    registerHandler(QStringLiteral("DistributorResumeReplication"), &Dispatcher::handleResumeReplication);

    DISPATCHER_TRACE(TraceAlways, << "Dispatcher details" << "id" << mpoInfo->id() << "source"
                                  << mpoInfo->source().fullName() << "destination" << mpoInfo->node().fullName()
                                  << "type" << mpoInfo->streamType() << "filter type" << mpoInfo->filterType()
                                  << "bandwidth file" << mpoInfo->schedule());
    DISPATCHER_TRACE(TraceAlways, << "routes policies...");
    for (unsigned const policy : mpoInfo->policies())
        DISPATCHER_TRACE(TraceAlways, << "   Policy id" << policy);

    // If a cache thread does not come up, the loop is skipped and control goes straight to the
    // shut-down steps, which also end a thread that did start.
    if (startCacheThreads()) {
        // Readiness is reported only now, so a dispatcher that counts as ready has had both its
        // cache threads come up.
        contextReady();
        moComms.send(QStringLiteral("DispatcherReadyPost"), XmlList());
        mpoConnection = boost::make_shared<Connection>(*this, mpoInfo);
        unsigned retryMs = 0;
        while (state() != CMStopping) {
            if (!connect()) {
                if (state() == CMStopping)
                    break;
                // The pause doubles from the first value up to the last: with 500 and 3000 it
                // would run 500, 1000, 2000, 3000, 3000. A successful connection sets it back to
                // 0, so the next failure starts with the short pause again.
                retryMs = retryMs == 0 ? CONNECT_RETRY_FIRST_MS : std::min(retryMs * 2, CONNECT_RETRY_LAST_MS);
                pauseBeforeConnect(retryMs);
                continue;
            }
            retryMs = 0;
            MsgResult result = Quarn::eMsgResultOk;
            if (mpoInfo->streamType() == eKindRemote) {
                // connectRemote has unregistered by now, so notices of the node's state are asked
                // for again. The handler exists only during this wait, because connectRemote waits
                // for the same message through a condition of its own.
                moRegisterMsg.send();
                registerHandler(MACHINE_STATE, &Dispatcher::handleMachineState);
                // Entries queued while there was no connection may have no wake-up left, so one is
                // posted before the wait.
                postGotLogs();
                result = Msg::wait(*mpoConnection, -1);
                removeMsgHandler(MACHINE_STATE);
                moUnregisterMsg.send();
            } else {
                // A local destination has no machine state to watch; the exit of its process is
                // caught in checkState.
                postGotLogs();
                result = Msg::wait(*mpoConnection, -1);
            }
            // The connection is over here, by loss or by a stop. Channel and peer are dropped
            // first, because the next attempt makes new ones.
            moChannel = Quarn::Datachannel();
            dropPeer();
            // These two results are taken as the end of the dispatcher and not just of the
            // connection, so no further attempt follows.
            if (result == Quarn::eMsgResultIpcError || result == Quarn::eMsgResultExit)
                shutdownNow();
        }
    }
    if (mpoScheduler) {
        DISPATCHER_TRACE(TraceNormal, << "Send scheduler thread the shutdown");
        mpoScheduler->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
    }
    // Must come before release: the cache threads leave their loops once mpoInfo is shut down, and
    // release waits for them.
    mpoInfo->shutdown();
    DISPATCHER_TRACE(TraceNormal, << "Wait for disk cache reader and writer threads to exit");
    release();
    // The files are deleted after the threads that use them have gone, and the controller hears of
    // the retirement after that.
    if (mbRetired) {
        DISPATCHER_TRACE(TraceNormal, << "Clear any cache, we are being retired");
        mpoInfo->deleteCacheFiles();
        moComms.send(QStringLiteral("DispatcherRetired"), XmlList());
    }
    moComms.disconnect();
    DISPATCHER_TRACE(TraceAlways, << "Time to exit");
}

bool Dispatcher::startCacheThreads()
{
    // The reader must be ready before the writer thread is made, and a failure of either ends the
    // start. Both are children whose exit shuts the dispatcher down, unlike the peers, which may
    // come and go.
    DISPATCHER_TRACE(TraceNormal, << "Create the disk cache reader thread");
    QString const readerName = name() + QStringLiteral("-dcr");
    ChildPointer const reader(new Child(
        boost::shared_ptr<boost::thread>(new boost::thread(DiskCacheReader(readerName, mpoInfo))), readerName,
        Child::eDoNotFreeze, Child::eShutdownOnExit));
    addChild(reader);
    DISPATCHER_TRACE(TraceNormal, << "Wait for disk cache reader to become ready");
    if (!waitForReady(reader)) {
        DISPATCHER_TRACE(TraceAlways, << "Disk cache reader is not ready");
        return false;
    }
    DISPATCHER_TRACE(TraceNormal, << "Create the disk cache writer thread" << static_cast<unsigned long long>(
                                         mpoInfo->maxDiskCache()));
    QString const writerName = name() + QStringLiteral("-dcw");
    ChildPointer const writer(new Child(
        boost::shared_ptr<boost::thread>(new boost::thread(DiskCacheWriter(moComms, writerName, mpoInfo))),
        writerName, Child::eDoNotFreeze, Child::eShutdownOnExit));
    addChild(writer);
    // The writer connects back only after initCache has dealt with the files of the last run, so
    // this wait lasts at least as long as that.
    if (!waitForReady(writer)) {
        DISPATCHER_TRACE(TraceAlways, << "Disk cache writer is not ready");
        return false;
    }
    return true;
}

bool Dispatcher::connect()
{
    // Clearing it marks the connection as incomplete: until a destination has answered,
    // handleResyncRequired keeps its messages instead of sending them to the peer.
    moAckSource = MsgAddress();
    return mpoInfo->streamType() == eKindRemote ? connectRemote() : connectLocal();
}

void Dispatcher::pauseBeforeConnect(unsigned milliseconds)
{
    DISPATCHER_TRACE(TraceNormal, << "Connect again in" << milliseconds << "ms");
    // The condition is set up before the timer, so that even a very short delay cannot slip past
    // it. Waiting for a message, and not sleeping, lets handlers run during the pause.
    ConditionMsg retry(*this, CONNECT_RETRY);
    if (!Quarn::Timer::set(CONNECT_RETRY, milliseconds, QString())) {
        DISPATCHER_TRACE(TraceAlways, << "Failed to set the connect retry timer");
        // Without the timer the awaited message would not come, so the wait is skipped.
        return;
    }
    Msg::wait(retry, -1);
    // The wait can also end for another reason, and a timer left running could then cut a later
    // pause short.
    Quarn::Timer::cancel(CONNECT_RETRY);
}

void Dispatcher::dropPeer()
{
    // May be called with no peer, as connectLocal does after a failed process start.
    if (mpoPeer) {
        removePeer(mpoPeer);
        mpoPeer.reset();
    }
}

bool Dispatcher::connectRemote()
{
    mpoConnection->reset();
    DISPATCHER_TRACE(TraceNormal, << "Connect to a NetCollector");
    moRegisterMsg.send();
    bool ok = false;
    {
        ConnectionMsg state(*this, MACHINE_STATE);
        for (;;) {
            // This wait has no time limit: while the destination node is down the dispatcher stays
            // here instead of going round the retry loop. A loss or a stop ends it without a
            // message, which leaves ok false.
            Msg::wait(state, -1);
            if (!state.message().isValid())
                break;
            QString const text = state.message().get(QStringLiteral("State"), QString());
            DISPATCHER_TRACE(TraceNormal, << "Peer node is" << text);
            // In other states the node cannot be used yet, so the condition is reset and the next
            // notice is awaited.
            if (text == QLatin1String("Authorized") || text == QLatin1String("Connected")) {
                ok = true;
                break;
            }
            state.reset();
        }
    }
    if (ok) {
        DISPATCHER_TRACE(TraceNormal, << "Ensure peer collector is up before connecting");
        mpoPeer.reset(new Child(QStringLiteral("NetCollector"),
                                MsgAddress(mpoInfo->node(), QStringLiteral("NetCollector"), QStringLiteral("Distributor")),
                                NO_WAIT, NO_FREEZE, NO_SHUTDOWN));
        addPeer(mpoPeer, false);
        ok = waitForReady(mpoPeer);
    }
    if (ok) {
        DISPATCHER_TRACE(TraceNormal, << "Peer collecter is ready");
        XmlList const details =
            Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, MsgAddress(),
                                            Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                            Quarn::Datachannel::eCompressionDefault);
        DISPATCHER_TRACE(TraceNormal, << "Send datachannel details to net collector");
        // The condition exists before the request is sent, so the answer cannot be missed. This
        // wait does have a limit, because a collector that is up may still fail to answer.
        ConnectionMsg reply(*this, NET_COLLECTOR_CONNECT);
        mpoPeer->send(DISPATCHER_CONNECT, details, QString());
        Msg::wait(reply, miConnectReplySeconds);
        ok = reply.message().isValid();
        // A lost connection ends the wait too, so this trace is kept for a real lack of an answer.
        if (!ok && !mpoConnection->done())
            DISPATCHER_TRACE(TraceAlways, << "No answer from the net collector within" << miConnectReplySeconds
                                          << "s - try again");
        // Once the channel is valid the address that answered is kept in moAckSource, since
        // acknowledgements may come from it and not from the peer's address.
        if (ok) {
            DISPATCHER_TRACE(TraceNormal, << "Got datachannel reciever details from net collector");
            moChannel = Quarn::Datachannel(mpoConnection, reply.message().body(), Quarn::Authorization());
            ok = moChannel.isValid();
            if (!ok)
                DISPATCHER_TRACE(TraceAlways, << "Channel is not valid - try again");
            else
                moAckSource = reply.message().source();
        }
    }
    if (ok) {
        systemLog(eLogLevelInformation, QStringLiteral("Connected to node %1m"), mpoInfo->node().fullName());
        applyChannelSettings();
        sendPendingResync();
        // With a pause or a bandwidth stop in force the stream stays paused although it is
        // connected, until that hold is lifted.
        if (mpoConnection->canSend()) {
            mpoInfo->setPaused(false);
            mpoInfo->checkLeaveDiskCache();
        }
    } else {
        // lose forces the stream onto disk cache, so entries have somewhere to go until a later
        // attempt succeeds.
        mpoConnection->lose();
        dropPeer();
    }
    // Balances the registration above on success and failure alike; body registers anew for its
    // own wait.
    moUnregisterMsg.send();
    // The connection is asked, and not ok, since it can have been lost after ok was set.
    return !mpoConnection->done();
}

bool Dispatcher::connectLocal()
{
    mpoConnection->reset();
    bool ok = true;
    if (mpoInfo->streamType() == eKindMirror) {
        // The instance is named after the source node, so each source has a mirror process of its
        // own: source "a@b" gives "mirror-a".
        QString const instance = QStringLiteral("mirror-") + nodePart(mpoInfo->source());
        Quarn::ProcessCreate const create(Quarn::Context::machineName(), QStringLiteral("mirror"), QString(), instance,
                                          QString());
        if (!create) {
            DISPATCHER_TRACE(TraceAlways, << "Failed to create local mirror process" << static_cast<int>(create.error()));
            ok = false;
        } else {
            DISPATCHER_TRACE(TraceNormal, << "Ensure mirror is ready before connecting");
            mpoPeer.reset(new Child(instance, create.address(), NO_WAIT, NO_FREEZE, NO_SHUTDOWN));
            addPeer(mpoPeer, false);
        }
    } else {
        DISPATCHER_TRACE(TraceNormal, << "Ensure repository is up before connecting");
        mpoPeer.reset(new Child(QStringLiteral("Repository"),
                                MsgAddress(Quarn::Context::machineName(), QStringLiteral("Repository"),
                                           QStringLiteral("Repository")),
                                NO_WAIT, NO_FREEZE, NO_SHUTDOWN));
        addPeer(mpoPeer, false);
    }
    // The order of the test matters: if the process could not be created there is no peer to wait
    // for, and ok being false keeps mpoPeer from being used.
    ok = ok && waitForReady(mpoPeer);
    Msg reply;
    if (ok) {
        XmlList const details =
            Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, MsgAddress(),
                                            Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                            Quarn::Datachannel::eCompressionDefault);
        XmlList body;
        body.set(QStringLiteral("Source"), mpoInfo->source().fullName(), XmlList::eSetModify);
        body.set(QStringLiteral("RuleSet"), static_cast<unsigned>(mpoInfo->ruleSet()), XmlList::eSetModify);
        body.set(DETAILS, details, XmlList::eSetModify);
        ConnectionMsg wait(*this, MIRROR_DATA);
        mpoPeer->send(SOURCE_DATA, body, QString());
        // No time limit here. If the process exits instead of answering, checkState loses the
        // connection and that ends the wait without a message.
        Msg::wait(wait, -1);
        reply = wait.message();
        if (!reply.isValid()) {
            ok = false;
        } else {
            moChannel = Quarn::Datachannel(mpoConnection, reply.get(DETAILS, XmlList()), Quarn::Authorization());
            ok = moChannel.isValid();
            if (!ok)
                DISPATCHER_TRACE(TraceAlways, << "Channel is not valid - try again");
        }
    }
    if (ok) {
        // The answer may come from another address than the process first contacted. That address
        // then becomes the peer, so that its exit is noticed and later messages go to it.
        if (reply.source() != mpoPeer->address()) {
            dropPeer();
            mpoPeer.reset(new Child(QStringLiteral("Collector"), reply.source(), NO_WAIT, NO_FREEZE, NO_SHUTDOWN));
            addPeer(mpoPeer, true);
        }
        moAckSource = reply.source();
        switch (mpoInfo->streamType()) {
        case eKindMirror:
            systemLog(eLogLevelInformation, QStringLiteral("Connected to mirror on %1m"), mpoInfo->node().fullName());
            break;
        case eKindRepository:
            systemLog(eLogLevelInformation, QStringLiteral("Connected to repository on %1m"),
                      mpoInfo->node().fullName());
            break;
        default:
            DISPATCHER_TRACE(TraceAlways, << "Unexpected stream type" << mpoInfo->streamType());
            break;
        }
        sendPendingResync();
        if (mpoConnection->canSend()) {
            mpoInfo->setPaused(false);
            mpoInfo->checkLeaveDiskCache();
        }
    } else {
        mpoConnection->lose();
        dropPeer();
    }
    return !mpoConnection->done();
}

void Dispatcher::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    if (changed && state() == CMStopping) {
        if (mpoConnection)
            mpoConnection->lose();
        // Called here so that the cache threads begin to stop at once; body calls it again on its
        // way out.
        mpoInfo->shutdown();
        return;
    }
    if (msg.name() == PROCESS_EXITED && mpoPeer && mpoConnection) {
        MsgAddress const address(msg.get(QStringLiteral("Address"), XmlList()));
        // Exits of other processes are passed over. The peer's own exit loses the connection,
        // which ends a wait resting on it and leads to a new attempt.
        if (address == mpoPeer->address()) {
            DISPATCHER_TRACE(TraceNormal, << "Destination has exited" << address);
            mpoConnection->lose();
        }
    }
}

// ---- Handlers

MsgResult Dispatcher::handleUndeliverableMessage(Msg const& msg)
{
    QString const name = msg.get(QStringLiteral("Name"), QString());
    DISPATCHER_TRACE(TraceNormal, << "Got a undeliverable message post for message" << name);
    // Other messages are let go with the trace above. A resync request is kept, as the destination
    // would otherwise not learn that it has to resync.
    if (name != RESYNC_REQUIRED)
        return Quarn::eMsgResultHandled;
    // The destination hears of it at the next connection.
    if (mpoInfo->streamType() != eKindRemote)
        DISPATCHER_TRACE(TraceAlways,
                         << "Failed to send message to local replay process, kept for the next connection");
    moPendingResync.merge(msg.get(QStringLiteral("Body"), XmlList()));
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleUndeliverableData(Msg const& msg)
{
    MsgAddress const destination(msg.get(QStringLiteral("Destination"), XmlList()));
    DISPATCHER_TRACE(TraceNormal, << "Got a undeliverable data post" << destination);
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleGotLogs(Msg const&)
{
    // Returning loses nothing: the entries stay queued, and body or handleResumeReplication posts
    // a new wake-up when sending is possible again.
    if (!mpoConnection || !mpoConnection->canSend())
        return Quarn::eMsgResultHandled;
    // A failed send is taken as a lost connection: the stream goes onto disk cache and body
    // connects again.
    if (!mpoInfo->sendEntries(moChannel))
        mpoConnection->lose();
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleDiskCacheError(Msg const& msg)
{
    DISPATCHER_TRACE(TraceAlways, << "handleDiskCacheError" << msg.body());
    systemLog(eLogLevelFailure, QStringLiteral("Disk Cache error, discarding cache"));
    XmlList const& body = msg.body();
    // The body holds Machine items, and each of them becomes a resync message of its own, naming
    // that machine and its policies.
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next()) {
        if (item.name() != QLatin1String("Machine")) {
            DISPATCHER_TRACE(TraceAlways, << "Unexpected item" << item.name());
            continue;
        }
        XmlList machine;
        body.get(machine, item);
        QString name;
        machine.get(name, QStringLiteral("Name"));
        QList<unsigned> policies;
        // The list mixes the name with the policies, and a policy of 0 is left out: Name=a,
        // Policy=3, Policy=0, Policy=7 gives 3 and 7.
        for (Quarn::XmlListIterator policy = machine.first(); !policy.isNull(); policy.next()) {
            unsigned id = 0;
            if (policy.name() == QLatin1String("Policy") && machine.get(id, policy) && id != 0)
                policies.append(id);
        }
        if (mpoPeer) {
            ResyncRequiredBody const resync(policies, name, QStringLiteral("disk cache error"));
            mpoPeer->send(RESYNC_REQUIRED, resync.body(), QString());
        }
    }
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleDiskCacheStarting(Msg const&)
{
    DISPATCHER_TRACE(TraceNormal, << "handleDiskCacheStarting");
    if (mpoInfo->streamType() == eKindRemote)
        systemLog(eLogLevelNotice, QStringLiteral("Using disk cache for connection to node %1m"),
                  mpoInfo->node().fullName());
    else
        systemLog(eLogLevelNotice, QStringLiteral("Using disk cache for data from %1m"), mpoInfo->source().fullName());
    // The writer sends DiskCacheStarting on entering eRunning, so the send handler is woken to
    // look for entries under the new state.
    postGotLogs();
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleDiskCacheStopping(Msg const&)
{
    DISPATCHER_TRACE(TraceNormal, << "handleDiskCacheStopping");
    if (mpoInfo->streamType() == eKindRemote)
        systemLog(eLogLevelNotice, QStringLiteral("Stopped using disk cache for connection to node %1m"),
                  mpoInfo->node().fullName());
    else
        systemLog(eLogLevelNotice, QStringLiteral("Stopped using disk cache for data from %1m"),
                  mpoInfo->source().fullName());
    // The way entries travel has changed again, so the send handler is woken. The writer also
    // sends DiskCacheStopping when it bounces into a new start, so a starting message may soon
    // follow.
    postGotLogs();
    return Quarn::eMsgResultHandled;
}

bool Dispatcher::ackAllowed(MsgAddress const& source) const
{
    // The peer's address and the one that answered at connection can differ, and both are
    // accepted. The validity test keeps an empty source from matching an empty moAckSource.
    return mpoPeer && source.isValid() && (source == mpoPeer->address() || source == moAckSource);
}

MsgResult Dispatcher::handleAckLog(Msg const& msg)
{
    if (!ackAllowed(msg.source())) {
        DISPATCHER_TRACE(TraceAlways, << "Ignore AckLog not from the destination" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    XmlList const& body = msg.body();
    unsigned long long sequence = 0;
    QString source;
    if (!body.get(sequence, QStringLiteral("SequenceNumber")) || !body.get(source, QStringLiteral("OrigSource"))) {
        DISPATCHER_TRACE(TraceAlways, << "Failed to get full ack message");
        systemLog(eLogLevelFailure, QStringLiteral("Invalid Ack message"));
        return Quarn::eMsgResultHandled;
    }
    Quarn::MachineName const origin(source);
    MemoryAckList::AckE done = MemoryAckList::eAckNone;
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next()) {
        unsigned policy = 0;
        if (item.name() != QLatin1String("Policy") || !body.get(policy, item))
            continue;
        // One message can acknowledge several policies: with 3 and 9 in it and only 3 routed here,
        // 3 is counted and 9 is traced and skipped.
        if (!mpoInfo->policies().contains(policy)) {
            DISPATCHER_TRACE(TraceAlways, << "Ignore ack for policy" << policy << "not routed to this dispatcher");
            continue;
        }
        DISPATCHER_TRACE(TraceVerbose, << "Got Ack" << Quarn::hex << sequence << source << policy);
        // The highest result over the policies is kept, so a single wake-up after the loop serves
        // them all. This relies on eAckNone being the lowest value.
        done = std::max(done, mpoInfo->ack(policy, origin, sequence));
    }
    // Entries done with are let go by the controller's next pass over its
    // inputs: it is woken now rather than at its next heartbeat. A
    // synchronous capture holds its writer in the driver until then, and a
    // journal collector held back by its list's high watermark waits for it.
    if (done != MemoryAckList::eAckNone)
        moAckedMsg.sendOnce();
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleNakLog(Msg const& msg)
{
    // The destination refused an entry; it stays unacknowledged until a
    // later "AckLog" for the policy releases it.
    DISPATCHER_TRACE(TraceAlways, << "Got Nak" << Quarn::hex << msg.get(QStringLiteral("SequenceNumber"), 0ull)
                                  << "from" << msg.source());
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleRetire(Msg const&)
{
    DISPATCHER_TRACE(TraceNormal, << "Got a retire message");
    if (mpoInfo->streamType() != eKindRemote && mpoPeer)
        mpoPeer->send(QStringLiteral("DispatcherRetire"), XmlList(), QString());
    // No destination of the rules in force takes what this one holds: its
    // inputs must not wait for it (a remote one's held the journal for ever).
    mpoInfo->ackAll();
    // Set before shutdown, because body reads it on its way out to decide whether to delete the
    // cache files and report the retirement.
    mbRetired = true;
    shutdown();
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleListStores(Msg const&)
{
    if (!mpoPeer)
        return Quarn::eMsgResultHandled;
    if (mpoInfo->streamType() == eKindRemote) {
        DISPATCHER_TRACE(TraceNormal, << "Dont send on enumerate mirror points "
                                      << "we are not a local dispatcher");
        return Quarn::eMsgResultHandled;
    }
    // The peer's answer comes back through handleListStoresReply, which passes it on to the
    // controller unchanged.
    mpoPeer->send(LIST_STORES, XmlList(), QString());
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleListStoresReply(Msg const& msg)
{
    moComms.send(LIST_STORES_REPLY, msg.body());
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleResyncRequired(Msg const& msg)
{
    // A valid moAckSource shows that the destination has answered on this connection; having a
    // peer does not show that yet.
    if (mpoPeer && moAckSource.isValid()) {
        mpoPeer->send(RESYNC_REQUIRED, msg.body(), QString());
    } else {
        // Between two attempts to connect, or while a connection is being
        // made, the peer is not the destination's collector yet (a local
        // destination's first peer is its process, which takes no such
        // message): the destination hears of it once connected, as of one
        // its collector could not take.
        DISPATCHER_TRACE(TraceNormal, << "Not connected, keep the resync required for the connection");
        moPendingResync.merge(msg.body());
    }
    return Quarn::eMsgResultHandled;
}

void Dispatcher::sendPendingResync()
{
    if (!mpoPeer || moPendingResync.body().isEmpty())
        return;
    mpoPeer->send(RESYNC_REQUIRED, moPendingResync.body(), QString());
    // Emptied right after sending. If the message proves undeliverable, handleUndeliverableMessage
    // merges it back for the next connection.
    moPendingResync = ResyncRequiredBody();
}

MsgResult Dispatcher::handlePauseReplication(Msg const&)
{
    DISPATCHER_TRACE(TraceNormal, << "IN::handlePauseReplication");
    // The flag makes canSend refuse from now on, and it survives a reconnection because
    // Connection::reset does not clear it.
    if (mpoConnection)
        mpoConnection->mbPaused = true;
    mpoInfo->setPaused(true);
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleResumeReplication(Msg const&)
{
    DISPATCHER_TRACE(TraceNormal, << "IN::handleResumeReplication");
    if (!mpoConnection)
        return Quarn::eMsgResultHandled;
    mpoConnection->mbPaused = false;
    // This lifts one hold only: a bandwidth stop stays in force, and after a loss it is left to
    // the next successful connection to call setPaused(false).
    if (!mpoConnection->done() && !mpoConnection->mbStoppedByBandwidth) {
        mpoInfo->setPaused(false);
        postGotLogs();
    }
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleMachineState(Msg const& msg)
{
    QString const text = msg.get(QStringLiteral("State"), QString());
    DISPATCHER_TRACE(TraceNormal, << "Peer node is" << text);
    // These four states count as a loss; others are just traced. The test of done() keeps a second
    // notice from logging the same loss again.
    if ((text == QLatin1String("Unavailable") || text == QLatin1String("Disconnecting") ||
         text == QLatin1String("Unknown") || text == QLatin1String("Invalid")) &&
        !mpoConnection->done()) {
        systemLog(eLogLevelNotice, QStringLiteral("Connection to %1m has gone down"), mpoInfo->node().fullName());
        mpoConnection->lose();
    }
    return Quarn::eMsgResultHandled;
}
