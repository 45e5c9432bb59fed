#include "baselibrary/processcreate.h"

#include "baselibrary/context.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"

namespace Quarn {

namespace {

QString const CREATE_REQUEST = QStringLiteral("HubMgrCreateProcessRequest");
QString const CREATE_REPLY = QStringLiteral("HubMgrCreateProcessReply");
QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const UNNOTIFY_EXIT_POST = QStringLiteral("HubRtrUnregisterNotifyOnExitPost");
QString const ADDRESS = QStringLiteral("Address");
QString const INSTANCE = QStringLiteral("Instance");
QString const PROGRAM = QStringLiteral("Program");

ProcessCreate::Result statusResult(QString const& status)
{
    if (status == QLatin1String("Invalid"))
        return ProcessCreate::eResultInvalid;
    if (status == QLatin1String("Does Not Exist"))
        return ProcessCreate::eResultDoesNotExist;
    if (status == QLatin1String("Spawn Failed"))
        return ProcessCreate::eResultSpawnFailed;
    if (status == QLatin1String("Execute Failed"))
        return ProcessCreate::eResultExecuteFailed;
    if (status == QLatin1String("Name Conflict"))
        return ProcessCreate::eResultNameConflict;
    return ProcessCreate::eResultUnknownStatus;
}

void sendToLocalRouter(QString const& name, MsgAddress const& address)
{
    XmlList body;
    body.set(ADDRESS, address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), name, body, eMsgDoNotCompress).send(true);
}

} // namespace

ProcessCreate::ProcessCreate(MachineName const& machine, QString const& program, QString const& title,
                             QString const& name, QString const& group, int seconds)
    : msProgram(program), muiInstance(Context::uniqueId()), meError(eResultSuccess)
{
    QTRACE_IN(eTraceProcessCreate, << "ProcessCreate" << machine.fullName() << program);
    if (machine.fullName().isEmpty() || program.isEmpty()) {
        QTRACE(eTraceProcessCreate, TraceAlways, << "Invalid argument(s)");
        meError = eResultInvalidArgs;
        mbDone = true;
    } else {
        moManager = MsgAddress(machine, MsgAddress::Manager);
        moRouter = MsgAddress(machine, MsgAddress::Router);
        exchange(title, name, group, seconds);
    }
    QTRACE_OUT(eTraceProcessCreate, << "ProcessCreate" << meError << moAddress);
}

ProcessCreate::ProcessCreate(MsgRoute const& route, QString const& program, QString const& title,
                             QString const& name, QString const& group, int seconds)
    : msProgram(program), muiInstance(Context::uniqueId()), meError(eResultSuccess)
{
    QTRACE_IN(eTraceProcessCreate, << "ProcessCreate" << route << program);
    if (route.length() == 0 || route.hopName(0).fullName().isEmpty() || program.isEmpty()) {
        QTRACE(eTraceProcessCreate, TraceAlways, << "Invalid argument(s)");
        meError = eResultInvalidArgs;
        mbDone = true;
    } else {
        moManager = MsgAddress(route, MsgAddress::Manager);
        moRouter = MsgAddress(route, MsgAddress::Router);
        exchange(title, name, group, seconds);
    }
    QTRACE_OUT(eTraceProcessCreate, << "ProcessCreate" << meError << moAddress);
}

ProcessCreate::~ProcessCreate() = default;

void ProcessCreate::exchange(QString const& title, QString const& name, QString const& group, int seconds)
{
    XmlList body;
    body.set(PROGRAM, msProgram, XmlList::eSetModify);
    body.set(INSTANCE, muiInstance, XmlList::eSetModify);
    if (!title.isEmpty())
        body.set(QStringLiteral("Title"), title, XmlList::eSetModify);
    if (!name.isEmpty()) {
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        if (!group.isEmpty())
            body.set(QStringLiteral("Group"), group, XmlList::eSetModify);
    }
    if (!Msg(moManager, CREATE_REQUEST, body, eMsgDoNotCompress).send(false)) {
        QTRACE(eTraceProcessCreate, TraceAlways, << "Failed to send create process request");
        meError = eResultSendFailed;
        mbDone = true;
        return;
    }
    {
        ManageMsgHandlers handlers;
        handlers.add(UNDELIVERABLE_POST, MsgHandlerPointer(new MsgHandlerFunction(
                                             [this](Msg const& msg) { return handlerUndeliverable(msg); })));
        handlers.add(EXITED_POST, MsgHandlerPointer(new MsgHandlerFunction(
                                      [this](Msg const& msg) { return handlerProcessExited(msg); })));
        handlers.add(CREATE_REPLY, MsgHandlerPointer(new MsgHandlerFunction(
                                       [this](Msg const& msg) { return handlerProcessCreateReply(msg); })));
        sendToLocalRouter(NOTIFY_EXIT_POST, moManager);
        MsgResult const result = Msg::wait(*this, seconds <= 0 ? DEFAULT_WAIT_SECONDS : seconds);
        if (result == eMsgResultTimeout) {
            QTRACE(eTraceProcessCreate, TraceAlways, << "No answer to create process request" << msProgram);
            meError = eResultTimeout;
        } else if (result != eMsgResultOk) {
            meError = eResultWaitFailed;
        } else if (!moAddress.isValid() && meError == eResultSuccess) {
            // The wait ended without an answer naming the new context.
            meError = eResultWaitFailed;
        }
        sendToLocalRouter(UNNOTIFY_EXIT_POST, moManager);
    }
}

MsgResult ProcessCreate::handlerProcessCreateReply(Msg const& msg)
{
    QTRACE_IN(eTraceProcessCreate, << "handlerProcessCreateReply");
    bool found = true;
    unsigned int const instance = msg.getUint32(&found, INSTANCE);
    if ((msg.source() != moRouter && msg.source() != moManager) || !found || instance != muiInstance) {
        QTRACE_OUT(eTraceProcessCreate, << "handlerProcessCreateReply not ours");
        return eMsgResultNotHandled;
    }
    QTRACE(eTraceProcessCreate, TraceDebug, << msg.body());
    QString const status = msg.getString(nullptr, QStringLiteral("Status"));
    if (status == QLatin1String("Success")) {
        moAddress = MsgAddress(msg.getXmlList(nullptr, ADDRESS));
        if (!moAddress.isValid()) {
            QTRACE(eTraceProcessCreate, TraceAlways, << "Reply status" << status << "without an address");
            meError = eResultUnknownStatus;
        }
    } else {
        QTRACE(eTraceProcessCreate, TraceNormal, << "Reply status" << status);
        meError = statusResult(status);
    }
    mbDone = true;
    QTRACE_OUT(eTraceProcessCreate, << "handlerProcessCreateReply" << meError);
    return eMsgResultHandled;
}

MsgResult ProcessCreate::handlerUndeliverable(Msg const& msg)
{
    QTRACE_IN(eTraceProcessCreate, << "handlerUndeliverable");
    MsgResult result = eMsgResultNotHandled;
    if (msg.source().id() == MsgAddress::Router) {
        MsgAddress const destination(msg.getXmlList(nullptr, QStringLiteral("Destination")));
        XmlList const lost = msg.getXmlList(nullptr, QStringLiteral("Body"));
        unsigned int instance = 0;
        QString program;
        if (destination == moManager && lost.get(instance, INSTANCE) && instance == muiInstance &&
            lost.get(program, PROGRAM) && program == msProgram) {
            meError = eResultUnreachable;
            mbDone = true;
            result = eMsgResultHandled;
        }
    }
    QTRACE_OUT(eTraceProcessCreate, << "handlerUndeliverable" << result);
    return result;
}

MsgResult ProcessCreate::handlerProcessExited(Msg const& msg)
{
    QTRACE_IN(eTraceProcessCreate, << "handlerProcessExited");
    if (msg.source().id() == MsgAddress::Router && MsgAddress(msg.getXmlList(nullptr, ADDRESS)) == moManager) {
        QTRACE(eTraceProcessCreate, TraceDebug, << "Destination machine has become unavailable");
        meError = eResultUnreachable;
        mbDone = true;
    }
    QTRACE_OUT(eTraceProcessCreate, << "handlerProcessExited");
    return eMsgResultNotHandled;
}

} // namespace Quarn
