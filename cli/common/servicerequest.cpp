/*
 * Sends requests to one service and blocks until an answer or a failure is known. send() registers
 * for the service's exit before the first request, and wait() installs handlers that fill
 * moAnswer, miReady or meFailure, the state done() reads to end the wait. reachable() uses the
 * same wait for the router's ready post. No method clears a failure, so once one is recorded,
 * later waits on the object return an invalid message at once.
 */
#include "cli/common/servicerequest.h"

#include "baselibrary/context.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>

namespace Quarn::Cli {

namespace {

QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const READY_POST = QStringLiteral("HubRtrProcessReadyPost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const UNNOTIFY_EXIT_POST = QStringLiteral("HubRtrUnregisterNotifyOnExitPost");
QString const NOTIFY_READY_POST = QStringLiteral("HubRtrRegisterNotifyOnReadyPost");
QString const UNNOTIFY_READY_POST = QStringLiteral("HubRtrUnregisterNotifyOnReadyPost");
QString const ADDRESS = QStringLiteral("Address");

bool fromRouter(Msg const& msg)
{
    return msg.source().id() == MsgAddress::Router;
}

} // namespace

ServiceRequest::ServiceRequest(QString const& name, QString const& group)
    : ServiceRequest(Context::machineName(), name, group)
{
}

// The cookie joins the process id and an id from the context, as in `4711-12`.
ServiceRequest::ServiceRequest(MachineName const& machine, QString const& name, QString const& group)
    : moService(machine, name, group),
      msCookie(QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(Context::uniqueId()))
{
}

ServiceRequest::~ServiceRequest()
{
    // Only open registrations are withdrawn: handleExited() clears mbWatching, and an answered
    // ready question has set miReady to 0 or 1. The posts go out unflushed, and one flush at the
    // end covers both.
    if (!mbWatching && !mbReadyAsked)
        return;
    XmlList body;
    body.set(ADDRESS, moService.toXml(), XmlList::eSetModify);
    if (mbWatching) {
        Msg unregister(MsgAddress(MsgAddress::Router), UNNOTIFY_EXIT_POST, body, eMsgDoNotCompress);
        unregister.setCookie(msCookie);
        unregister.send(false);
    }
    if (mbReadyAsked && miReady < 0) {
        Msg unregister(MsgAddress(MsgAddress::Router), UNNOTIFY_READY_POST, body, eMsgDoNotCompress);
        unregister.setCookie(msCookie);
        unregister.send(false);
    }
    Msg::flush();
}

bool ServiceRequest::sameContext(MsgAddress const& service, MsgAddress const& source)
{
    // A service without a name can only be compared by its whole address. For a named one, a
    // source that gives no machine still matches; one that gives another machine does not.
    if (service.name().isEmpty())
        return service == source;
    return source.name() == service.name() && source.group() == service.group() &&
           (source.machine().fullName().isEmpty() || source.machine() == service.machine());
}

void ServiceRequest::watchExit()
{
    if (mbWatching)
        return;
    XmlList body;
    body.set(ADDRESS, moService.toXml(), XmlList::eSetModify);
    Msg watch(MsgAddress(MsgAddress::Router), NOTIFY_EXIT_POST, body, eMsgDoNotCompress);
    watch.setCookie(msCookie);
    // If this send fails the flag stays false, and the next request tries to register again.
    // setCookie() belongs before the first request, so that this post and the destructor's carry
    // the same cookie.
    mbWatching = watch.send(false);
}

bool ServiceRequest::send(QString const& name, XmlList const& body, bool flush)
{
    // Registering first means that a service which ends right after the request is still reported.
    watchExit();
    Msg request(moService, name, body, eMsgDoNotCompress);
    request.setCookie(msCookie);
    if (!request.send(flush)) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to send" << name << "to" << moService);
        meFailure = eFailureSend;
        return false;
    }
    return true;
}

bool ServiceRequest::reachable(int seconds)
{
    watchExit();
    XmlList body;
    body.set(ADDRESS, moService.toXml(), XmlList::eSetModify);
    Msg ask(MsgAddress(MsgAddress::Router), NOTIFY_READY_POST, body, eMsgDoNotCompress);
    ask.setCookie(msCookie);
    if (!ask.send(false)) {
        meFailure = eFailureSend;
        return false;
    }
    mbReadyAsked = true;
    // Back to -1, so that an earlier answer is not taken for this one. Afterwards 1 is yes, 0 is
    // no, and -1 means that no answer came.
    miReady = -1;
    Msg const answer = wait(QStringList{READY_POST}, seconds, true);
    return answer.isValid() && miReady == 1;
}

bool ServiceRequest::done()
{
    if (!mbDone && (moAnswer.isValid() || meFailure != eFailureNone)) {
        mbDone = true;
        // Ok only says that the wait is over, also after a failure; wait() looks at meFailure to
        // tell the two apart.
        meResult = eMsgResultOk;
    }
    return mbDone;
}

MsgResult ServiceRequest::handleAnswer(Msg const& msg)
{
    if (!sameContext(moService, msg.source()) || (!mbAnyCookie && msg.getCookie() != msCookie)) {
        QTRACE(eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source() << "cookie"
                                        << msg.getCookie());
        return eMsgResultNotHandled;
    }
    // The first answer is kept; a later one in the same wait counts as handled but is dropped.
    if (!moAnswer.isValid())
        moAnswer = msg;
    return eMsgResultHandled;
}

MsgResult ServiceRequest::handleReady(Msg const& msg)
{
    // The post comes from the router, so the service it speaks of is compared through the Address
    // in its body.
    if (!fromRouter(msg) || !sameContext(moService, MsgAddress(msg.get(ADDRESS, XmlList())))) {
        QTRACE(eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    miReady = msg.get(QStringLiteral("Success"), false) ? 1 : 0;
    if (!moAnswer.isValid())
        moAnswer = msg;
    return eMsgResultHandled;
}

MsgResult ServiceRequest::handleUndeliverable(Msg const& msg)
{
    // The cookie here is the one the body quotes from the message that could not be delivered, not
    // the post's own.
    if (!fromRouter(msg) || msg.get(QStringLiteral("Cookie"), QString()) != msCookie) {
        QTRACE(eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    QTRACE(eTraceMsg, TraceAlways, << msg.get(QStringLiteral("Name"), QString()) << "to" << moService
                                   << "was undeliverable");
    meFailure = eFailureUndeliverable;
    return eMsgResultHandled;
}

MsgResult ServiceRequest::handleExited(Msg const& msg)
{
    if (!fromRouter(msg) || !sameContext(moService, MsgAddress(msg.get(ADDRESS, XmlList())))) {
        QTRACE(eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    QTRACE(eTraceMsg, TraceAlways, << moService << "is not attached or has ended");
    // The router answers a registration once.
    mbWatching = false;
    meFailure = eFailureEnded;
    return eMsgResultHandled;
}

Msg ServiceRequest::wait(QStringList const& names, int seconds, bool anyCookie)
{
    reset();
    moAnswer = Msg();
    mtNames = names;
    mbAnyCookie = anyCookie;
    // After a failed send() this returns without waiting, and failure() still says eFailureSend.
    if (meFailure != eFailureNone)
        return Msg();
    {
        // The handlers capture `this`, and this block limits their life to the one wait.
        ManageMsgHandlers handlers;
        for (QString const& name : names) {
            if (name == READY_POST)
                handlers.add(name, MsgHandlerPointer(new MsgHandlerFunction(
                                       [this](Msg const& msg) { return handleReady(msg); })));
            else
                handlers.add(name, MsgHandlerPointer(new MsgHandlerFunction(
                                       [this](Msg const& msg) { return handleAnswer(msg); })));
        }
        handlers.add(UNDELIVERABLE_POST, MsgHandlerPointer(new MsgHandlerFunction(
                                             [this](Msg const& msg) { return handleUndeliverable(msg); })));
        handlers.add(EXITED_POST, MsgHandlerPointer(new MsgHandlerFunction(
                                      [this](Msg const& msg) { return handleExited(msg); })));
        MsgResult const result = Msg::wait(*this, seconds);
        if (result == eMsgResultTimeout)
            meFailure = eFailureTimeout;
        else if (result != eMsgResultOk && meFailure == eFailureNone && !moAnswer.isValid())
            meFailure = eFailureHubGone;
    }
    // A failure wins over an answer that arrived during the same wait.
    if (meFailure != eFailureNone)
        return Msg();
    return moAnswer;
}

} // namespace Quarn::Cli
