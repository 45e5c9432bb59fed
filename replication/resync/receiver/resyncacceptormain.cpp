#include "replication/resync/receiver/resyncacceptor.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandler.h"

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

char const USAGE[] = "usage: resyncacceptor [--help]\n"
                     "Receives one resynchronization for the process that started it.\n";

bool fromRouter(Msg const& message)
{
    Quarn::MsgAddress const& source = message.source();
    return source == Quarn::MsgAddress(Quarn::MsgAddress::Router) ||
           source == Quarn::MsgAddress(Quarn::Context::address().machine(), Quarn::MsgAddress::Router);
}

// Before the request: the parent's exit ends the wait for it.
MsgResult handleParentExited(Msg const& message)
{
    if (!fromRouter(message)) {
        RESYNC_TRACE(TraceAlways, << "ProcessExited message from invalid source" << message.source());
        return Quarn::eMsgResultHandled;
    }
    Quarn::MsgAddress const exited(message.get(QStringLiteral("Address"), XmlList()));
    RESYNC_TRACE(TraceVerbose, << "Process" << exited << "has exited");
    if (exited == Quarn::Context::parentAddress()) {
        RESYNC_TRACE(TraceVerbose, << "Parent process has exited");
        return Quarn::eMsgResultExit;
    }
    return Quarn::eMsgResultHandled;
}

MsgResult handleParentShutdown(Msg const& message)
{
    if (message.source() == Quarn::Context::parentAddress()) {
        RESYNC_TRACE(TraceVerbose, << "Parent process has requested shutdown");
        return Quarn::eMsgResultExit;
    }
    RESYNC_TRACE(TraceAlways, << "ProcessExited message from invalid source" << message.source());
    return Quarn::eMsgResultHandled;
}

// The program's body: one session for the request of the parent that
// started it; a request from anyone else is not taken.
void runAcceptor()
{
    QString const exitedName = QStringLiteral("HubRtrProcessExitedPost");
    QString const shutdownName = QStringLiteral("ChildMgrShutdownPost");
    Quarn::MsgHandlerPointer const exited(new Quarn::MsgHandlerFunction(&handleParentExited));
    Quarn::MsgHandlerPointer const shutdown(new Quarn::MsgHandlerFunction(&handleParentShutdown));
    Msg::addHandler(exitedName, exited);
    Msg::addHandler(shutdownName, shutdown);
    XmlList body;
    body.set(QStringLiteral("Address"), Quarn::Context::parentAddress().toXml(), XmlList::eSetModify);
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), body)
        .send(true);
    Msg const request = Msg::wait(QStringLiteral("ResyncRequest"), Quarn::Context::parentAddress(), -1);
    Msg::removeHandler(exitedName, exited);
    Msg::removeHandler(shutdownName, shutdown);
    if (!request.isValid()) {
        RESYNC_TRACE(TraceAlways, << "Failed to get Resync message");
        return;
    }
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), body)
        .send(true);
    FileIOPtr const fileIO = boost::make_shared<FileIOWindows>();
    {
        ResyncAcceptor acceptor(request, fileIO);
        acceptor.run();
    }
}

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    Quarn::Context::run(&runAcceptor, Quarn::Context::eContextAttached, Quarn::Context::eIdentityFromEnvironment,
                        QStringLiteral("resyncacceptor"), QString(), QString());
    return 0;
}
