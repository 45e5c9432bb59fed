/*
 * Directs one restore for the parent context: the receiver gets the settings, and each time it
 * reports ready, the catalog proxy is asked to have the next store feed it. operator() installs
 * the handlers and waits until the controller is done, while feedReceiver, reached through
 * doRestore, runs its own wait for the receiver's messages. miStatus ties them together: the feed
 * loop runs only while it is STATUS_RUNNING, and cancel, failure or completion end the loop by
 * changing it. The receiver's and the proxy's addresses have to be set before the loop starts.
 */
#include "restoreclient/restoredirector/controller.h"

#include "monitor/common/sendercheck.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const SETTINGS = QStringLiteral("rrSettings");
QString const CANCEL = QStringLiteral("rrCancel");
QString const UNDELIVERABLE = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const READY = QStringLiteral("rrReady");
QString const STOPPED = QStringLiteral("rrStopped");
QString const PROGRESS = QStringLiteral("rrProgress");
QString const EXIT = QStringLiteral("rrExit");
QString const SKIP_STORE = QStringLiteral("rrSkipStore");
QString const PROXY_RESTORE = QStringLiteral("CatalogProxyRestore");
QString const PROXY_STOPPED = QStringLiteral("CatalogProxyRestoreStopped");
QString const REGISTER_MASTER = QStringLiteral("NodeMgrRegisterNotifyMasterStatePost");
QString const UNREGISTER_MASTER = QStringLiteral("NodeMgrUnregisterNotifyMasterStatePost");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
unsigned const DEFAULT_TIMEOUT = 30;

#define DIRECTOR_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

} // namespace

// ------------------------------------------------------------------ condition

Controller::ConditionReceive::ConditionReceive(Controller& controller) : moController(controller)
{
    // Messages from any context but the receiver's are dropped. Of the others the first is kept,
    // and later ones don't replace it.
    mpoHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) {
        if (!SenderCheck::fromContext(msg, moController.moReceiverAddress))
            return Quarn::eMsgResultHandled;
        if (!moMessage.isValid())
            moMessage = msg;
        return Quarn::eMsgResultHandled;
    });
    Msg::addHandler(READY, mpoHandler);
    Msg::addHandler(STOPPED, mpoHandler);
    Msg::addHandler(PROGRESS, mpoHandler);
}

Controller::ConditionReceive::~ConditionReceive()
{
    // The handler captures this object, so it must be gone from all three names before the object
    // is.
    Msg::removeHandler(READY, mpoHandler);
    Msg::removeHandler(STOPPED, mpoHandler);
    Msg::removeHandler(PROGRESS, mpoHandler);
}

bool Controller::ConditionReceive::done()
{
    // A shutdown ends the wait early and drops a message already kept, so the caller gets an
    // invalid one and leaves the decision to checkMessage.
    if (moController.state() == CMStopping || moController.state() == CMStopped) {
        moMessage = Msg();
        return true;
    }
    return moMessage.isValid();
}

// ------------------------------------------------------------------ controller

Controller::Controller() = default;

Controller::~Controller() = default;

MsgAddress Controller::requestor() const { return Quarn::Context::parentAddress(); }

void Controller::operator()()
{
    // Timeout and status are set before the handlers are added, because a settings message may
    // start work that uses both.
    initialize(CMRunning, eDoNotHonorHubShutdown);
    miTimeout = restoreTimeout();
    miStatus = STATUS_RUNNING;
    addHandlers();
    {
        ConditionDone done(*this);
        Msg::wait(done, miTimeout);
    }
    removeHandlers();
    release();
}

int Controller::restoreTimeout()
{
    Quarn::ConfigLocal const config(QStringLiteral("restore.cfg"));
    unsigned timeout = DEFAULT_TIMEOUT;
    // A missing entry and a 0 both give the default of 30.
    if (!config.get(timeout, QStringLiteral("RestoreTimeout")) || timeout == 0)
        timeout = DEFAULT_TIMEOUT;
    return static_cast<int>(timeout);
}

void Controller::addHandlers()
{
    mpoCancelHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) { return handleCancel(msg); });
    // Only the hub's router tells of an undeliverable message: from anyone
    // else it would skip the store.
    mpoUndeliverableHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) {
        if (!SenderCheck::fromHub(msg, MsgAddress::Router))
            return Quarn::eMsgResultHandled;
        return processUndeliverable(msg);
    });
    mpoSettingsHandler =
        boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) { return handleSettings(msg); });
    addMsgHandler(CANCEL, mpoCancelHandler);
    addMsgHandler(UNDELIVERABLE, mpoUndeliverableHandler);
    addMsgHandler(SETTINGS, mpoSettingsHandler);
}

void Controller::removeHandlers()
{
    removeMsgHandler(CANCEL);
    removeMsgHandler(UNDELIVERABLE);
    removeMsgHandler(SETTINGS);
}

MsgResult Controller::handleSettings(Msg const& msg)
{
    // Only the parent context may hand over settings or cancel; others are answered as handled and
    // have no effect.
    if (!SenderCheck::fromContext(msg, requestor()))
        return Quarn::eMsgResultHandled;
    if (mbSettingsTaken) {
        DIRECTOR_TRACE(TraceAlways, << "Settings received twice; ignored");
        return Quarn::eMsgResultHandled;
    }
    // Set before the settings are processed, so that a second message arriving during that work is
    // already refused.
    mbSettingsTaken = true;
    return processSettings(msg);
}

MsgResult Controller::handleCancel(Msg const& msg)
{
    if (!SenderCheck::fromContext(msg, requestor()))
        return Quarn::eMsgResultHandled;
    return processCancel(msg);
}

void Controller::takeSettings(Msg const& msg)
{
    moSettings = msg.body();
    // The job's cookie becomes the front part of every store's cookie in requestNewAgent.
    msJobCookie = msg.getCookie();
}

// Registers with the node manager for the master's state, waits for a reachable master and
// unregisters whether or not one was found. On failure the proxy address stays as it was.
bool Controller::obtainProxyAddress()
{
    Msg(Quarn::MasterReachable::nodeManager(), REGISTER_MASTER, XmlList()).send(true);
    Quarn::MasterReachable reachable;
    bool const found = reachable.wait(miTimeout);
    if (found)
        moRestoreRequestAddress =
            MsgAddress(reachable.master(), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
    Msg(Quarn::MasterReachable::nodeManager(), UNREGISTER_MASTER, XmlList()).send(true);
    return found;
}

void Controller::doRestore()
{
    if (sendReceiverSettings())
        feedReceiver();
    else
        miStatus = STATUS_RECEIVER_FAILED;
}

bool Controller::sendReceiverSettings()
{
    if (!Msg(moReceiverAddress, SETTINGS, moSettings).send(true)) {
        miStatus = STATUS_RECEIVER_FAILED;
        return false;
    }
    return true;
}

void Controller::feedReceiver()
{
    // For example, ready for store A opens A's request; ready for store B closes A's and opens
    // B's; stopped sets a final status and the loop ends.
    while (miStatus == STATUS_RUNNING) {
        Msg kept;
        {
            // The inner scope takes the condition's handlers away before the message is worked on;
            // kept outlives it.
            ConditionReceive receive(*this);
            Msg::wait(receive, miTimeout);
            kept = receive.message();
        }
        // Each refusal goes with a status other than STATUS_RUNNING, so this continue leaves the
        // loop.
        if (!checkMessage(kept))
            continue;
        if (kept.name() == PROGRESS)
            restoreProgress(kept);
        else if (kept.name() == STOPPED)
            restoreStopped(kept);
        else if (kept.name() == READY && !requestNewAgent(kept.body()))
            miStatus = STATUS_NO_STORE;
    }
    // Whatever ended the loop, a request still open at the proxy is closed here.
    stopProxyRestore();
    if (miStatus != STATUS_CANCELLED)
        Msg(moReceiverAddress, CANCEL, XmlList()).send(true);
}

bool Controller::checkMessage(Msg const& msg)
{
    // Tested first, since a cancel or receiver exit during the wait also leaves an invalid
    // message; its status must not be overwritten by STATUS_NO_RECEIVER, which is meant for a
    // timeout.
    if (miStatus == STATUS_CANCELLED || miStatus == STATUS_RECEIVER_FAILED)
        return false;
    if (!msg.isValid()) {
        miStatus = STATUS_NO_RECEIVER;
        return false;
    }
    return true;
}

void Controller::restoreProgress(Msg const& msg)
{
    // The flag is only ever raised here: a later report of 0 errors, or one without the field,
    // doesn't clear it.
    if (msg.get(QStringLiteral("rrProgressTotalErrors"), 0) > 0)
        mbErrorsSeen = true;
}

void Controller::restoreStopped(Msg const& msg)
{
    // A message without the success field counts as failed. After a success, errors seen earlier
    // still turn the result into STATUS_FINISHED_ERRORS.
    if (!msg.get(QStringLiteral("rrStoppedSuccess"), false))
        miStatus = STATUS_RECEIVER_FAILED;
    else
        miStatus = mbErrorsSeen ? STATUS_FINISHED_ERRORS : STATUS_FINISHED;
    Msg(moReceiverAddress, EXIT, XmlList()).send(true);
}

bool Controller::requestNewAgent(XmlList const& body)
{
    // The previous store is closed before msStoreCookie is replaced, as the cookie is what names
    // it to the proxy. This happens even if the new body names no store and the request is
    // refused.
    stopProxyRestore();
    QString store;
    if (!body.get(store, QStringLiteral("storeName")))
        return false;
    msStoreName = store;
    msStoreCookie = msJobCookie + store;
    // An independent copy: copies of a list share its items.
    XmlList holder;
    holder.set(QStringLiteral("body"), body, XmlList::eSetModify);
    XmlList copy;
    holder.get(copy, QStringLiteral("body"));
    // The receiver's address and this context's own are added to the copy, so the body of the
    // received message stays unchanged.
    copy.set(QStringLiteral("rec_address"), moReceiverAddress.toXml(), XmlList::eSetModify);
    copy.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
    Msg proxy(moRestoreRequestAddress, PROXY_RESTORE, copy);
    proxy.setCookie(msStoreCookie);
    proxy.send(true);
    return true;
}

void Controller::stopProxyRestore()
{
    // An empty cookie means no request is open. It is cleared after the stop is sent, so a
    // repeated call sends nothing.
    if (msStoreCookie.isEmpty())
        return;
    Msg stopped(moRestoreRequestAddress, PROXY_STOPPED, XmlList());
    stopped.setCookie(msStoreCookie);
    stopped.send(true);
    msStoreCookie.clear();
}

MsgResult Controller::processUndeliverable(Msg const& msg)
{
    // Only a lost MetaDataRestoreReq makes the receiver skip the store; other names are left to
    // other handlers. The status stays as it is, so the feed loop goes on.
    if (msg.get(QStringLiteral("Name"), QString()) != QLatin1String("MetaDataRestoreReq"))
        return Quarn::eMsgResultNotHandled;
    Msg(moReceiverAddress, SKIP_STORE, XmlList()).send(true);
    return Quarn::eMsgResultHandled;
}

MsgResult Controller::processCancel(Msg const&)
{
    // The status comes before the shutdown, which ends the wait in feedReceiver: checkMessage then
    // finds STATUS_CANCELLED, and the loop's end sends the receiver no cancel.
    miStatus = STATUS_CANCELLED;
    shutdown();
    return Quarn::eMsgResultHandled;
}

void Controller::processReceiverExit()
{
    // Same order as for a cancel, so that checkMessage keeps the failure as the reason.
    miStatus = STATUS_RECEIVER_FAILED;
    shutdown();
}
