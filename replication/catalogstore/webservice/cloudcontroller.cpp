/*
 * Runs the controlling side of a cloud copy as a thread: run() connects to the parent, starts one
 * receiver thread and then waits for messages until the controller is done. A settings message is
 * worked off inside its own handler, where doRestore() passes the settings to the receiver and
 * loops over the receiver's messages. In that loop a ready message becomes a restore request to
 * the store's machine, and a stopped message sets mbBatchDone, which ends the loop. The receiver's
 * address, noted when it was created, goes into each restore request.
 */
#include "replication/catalogstore/webservice/cloudcontroller.h"

#include "replication/catalogstore/webservice/cloudreceiver.h"
#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define CLOUDCONTROLLER_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const READY = QStringLiteral("rrReady");
QString const STOPPED = QStringLiteral("rrStopped");
QString const PROGRESS = QStringLiteral("rrProgress");
QString const RESTORE_REQ = QStringLiteral("MetaDataRestoreReq");
QString const LOG_TAG = QStringLiteral("Catalogstore");

// The text is dropped when the thread has no logger; the callers write a trace line first, so a
// failed start still leaves a mark.
void logFailure(QString const& text)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_TAG, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    logging->sendMessage();
}

} // namespace

CloudController::CloudController(QString const& name) : moComms(name) {}

CloudController::~CloudController() = default;

MsgAddress CloudController::requestor() const { return moComms.address(); }

void CloudController::operator()()
{
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                                             Quarn::Context::eWaitForDisconnect,
                                         moComms.name(), QString(), QString());
    if (!ran)
        moComms.failed();
}

void CloudController::run()
{
    // Nothing is initialised at this point, so this exit leaves out the release() and disconnect()
    // that the later exits need.
    if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
        CLOUDCONTROLLER_TRACE(TraceAlways, << "Cloud controller" << moComms.name() << "failed to connect to parent");
        logFailure(QStringLiteral("Failed to start cloud controller process"));
        return;
    }
    initialize(CMStarting, eDoNotHonorHubShutdown);
    // The receiver is started before contextReady(), so a controller without a working receiver
    // leaves without having reported ready.
    if (!createReceiver()) {
        CLOUDCONTROLLER_TRACE(TraceAlways, << "Failed to create receiver for cloud transfer");
        logFailure(QStringLiteral("Failed to start cloud receiver process"));
        release();
        moComms.disconnect();
        return;
    }
    // The handlers go in before contextReady(), so that settings sent as soon as the controller is
    // ready find their handler in place.
    addHandlers();
    contextReady();
    miStatus = STATUS_RUNNING;
    {
        // The block ends the condition, which refers to this object, before the handlers are
        // removed and the controller is released.
        ConditionDone done(*this);
        Msg::wait(done, -1);
    }
    removeHandlers();
    release();
    moComms.disconnect();
}

bool CloudController::createReceiver()
{
    if (childCount() != 0) {
        CLOUDCONTROLLER_TRACE(TraceAlways, << "Cloud receiver already created");
        return false;
    }
    QString const name = moComms.name() + QStringLiteral("_receiver");
    // Context::address() is read here, on the controller's own thread, so the receiver is given
    // the controller's address. The FileIOCloud made here has no session; the receiver replaces it
    // for each job.
    auto const receiver =
        boost::make_shared<CloudReceiver>(Quarn::Context::address(), boost::make_shared<FileIOCloud>(), name);
    // The lambda holds its own shared pointer, so the receiver lives as long as its thread runs,
    // even after this function has returned.
    auto const thread = boost::make_shared<boost::thread>([receiver] { (*receiver)(); });
    auto const child = boost::make_shared<Child>(thread, name, Child::eFreeze, Child::eShutdownOnExit);
    if (!addChild(child) || !waitForReady(child)) {
        CLOUDCONTROLLER_TRACE(TraceAlways, << "Error waiting for receiver connect");
        return false;
    }
    CLOUDCONTROLLER_TRACE(TraceNormal, << "Created cloud receiver");
    moReceiverAddress = child->address();
    return true;
}

MsgResult CloudController::processSettings(Msg const& msg)
{
    // The batch before may have left STATUS_NO_STORE here.
    miStatus = STATUS_RUNNING;
    takeSettings(msg);
    if (childCount() == 0 || !childList().first()->address().isValid())
        CLOUDCONTROLLER_TRACE(TraceAlways, << "Error: `" << "childCount() && childList().first()->address()"
                                           << "' failed.");
    doRestore();
    // The next batch comes with the next settings.
    mbSettingsTaken = false;
    return Quarn::eMsgResultHandled;
}

void CloudController::doRestore()
{
    CLOUDCONTROLLER_TRACE(TraceDebug, << "Starting cloud restore");
    // Cleared before the settings go out: a flag still set from the last batch would end the loop
    // before its first wait.
    mbBatchDone = false;
    if (!sendReceiverSettings())
        return;
    // A batch may run long without a word from the receiver: no time-out,
    // the wait ends with the receiver's answer or the controller's stop.
    while (!mbBatchDone && state() != CMStopping && state() != CMStopped) {
        // The message is taken out of the condition, which is gone before the message is
        // dispatched. An invalid message ends the loop without an answer from the receiver.
        Msg kept;
        {
            ConditionReceive receive(*this);
            Msg::wait(receive, -1);
            kept = receive.message();
        }
        if (!kept.isValid())
            break;
        if (kept.name() == PROGRESS)
            restoreProgress(kept);
        else if (kept.name() == STOPPED)
            restoreStopped(kept);
        else if (kept.name() == READY && !requestNewAgent(kept.body()))
            miStatus = STATUS_NO_STORE;
    }
}

void CloudController::restoreProgress(Msg const& msg)
{
    CLOUDCONTROLLER_TRACE(TraceDebug, << "TODO add progress or listener");
    Controller::restoreProgress(msg);
}

void CloudController::restoreStopped(Msg const& msg)
{
    mbBatchDone = true;
    Msg(moComms.address(), STOPPED, msg.body()).send(true);
}

// False when the list names no store or the request could not be sent; doRestore() then sets
// STATUS_NO_STORE and goes on waiting.
bool CloudController::requestNewAgent(XmlList const& body)
{
    QString store;
    if (!body.get(store, QStringLiteral("storeName")))
        return false;
    CLOUDCONTROLLER_TRACE(TraceNormal, << "Got store name" << store);
    moRestoreRequestAddress = MsgAddress(Quarn::MachineName(store), QStringLiteral("MetadataRestoreName"),
                                         QStringLiteral("CatalogStore"));
    // An independent copy: copies of a list share its items.
    XmlList holder;
    holder.set(QStringLiteral("body"), body, XmlList::eSetModify);
    XmlList copy;
    holder.get(copy, QStringLiteral("body"));
    // Adds the receiver's address and this controller's own to the request, while the list of the
    // received message stays without them.
    copy.set(QStringLiteral("rec_address"), moReceiverAddress.toXml(), XmlList::eSetModify);
    copy.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
    return Msg(moRestoreRequestAddress, RESTORE_REQ, copy).send(true);
}
