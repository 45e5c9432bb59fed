// A small service for the hub tests: it runs as an attached context with the
// identity the hub gave it in its environment and stays until its hub link
// closes or the hub tells it to shut down. Its environment also says:
//   HUBTESTSERVICE_EXIT   set: end at once, before attaching
//   HUBTESTSERVICE_FLAGS  the attach flags (a number; identity from the
//                         environment is always added)
//   HUBTESTSERVICE_READY  set: report ready to the hub once attached
//   HUBTESTSERVICE_RECORD a directory where "<process id>.ended" is made
//                         when the service ends
//   QUARN_HUB_PORT        the hub's loopback port, when not the default
// Messages it answers:
//   HubTestServiceIdentify  -> HubTestServiceIdentity with "Title", "Name",
//                              "Group", "OSPid", "TraceFile" and, when the hub
//                              gave one, "ParentAddress"
//   HubTestServiceReady     -> reports ready to the hub
//   HubTestServiceDie       -> ends the process at once, without detaching

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

int const RECEIVE_SECONDS = 60;

void reportReady()
{
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
}

void recordEnd()
{
    QString const directory = qEnvironmentVariable("HUBTESTSERVICE_RECORD");
    if (directory.isEmpty())
        return;
    QFile file(QDir(directory).filePath(QString::number(QCoreApplication::applicationPid()) +
                                        QStringLiteral(".ended")));
    if (file.open(QIODevice::WriteOnly))
        file.close();
}

void serve()
{
    if (qEnvironmentVariableIsSet("HUBTESTSERVICE_READY"))
        reportReady();
    for (;;) {
        Msg const message = Msg::receive(RECEIVE_SECONDS);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        if (message.name() == QStringLiteral("HubRtrShutdownPost"))
            return;
        if (message.name() == QStringLiteral("HubTestServiceDie"))
            std::_Exit(3);
        if (message.name() == QStringLiteral("HubTestServiceReady"))
            reportReady();
        if (message.name() != QStringLiteral("HubTestServiceIdentify"))
            continue;
        XmlList body;
        body.set(QStringLiteral("Title"), Context::title(), XmlList::eSetModify);
        body.set(QStringLiteral("Name"), Context::name(), XmlList::eSetModify);
        body.set(QStringLiteral("Group"), Context::group(), XmlList::eSetModify);
        body.set(QStringLiteral("OSPid"), Context::OSPid(), XmlList::eSetModify);
        body.set(QStringLiteral("TraceFile"), qEnvironmentVariable("QUARN_CONTEXT_TRACE_FILE"),
                 XmlList::eSetModify);
        if (Context::parentAddress().isValid())
            body.set(QStringLiteral("ParentAddress"), Context::parentAddress().toXml(), XmlList::eSetModify);
        message.reply(QStringLiteral("HubTestServiceIdentity"), body);
        Msg::flush();
    }
}

} // namespace

int main(int, char**)
{
    if (qEnvironmentVariableIsSet("HUBTESTSERVICE_EXIT")) {
        recordEnd();
        return 3;
    }
    bool ok = false;
    unsigned const port = qEnvironmentVariable("QUARN_HUB_PORT").toUInt(&ok);
    if (ok && port != 0)
        Quarn::MsgHandlerAttached::setHubPort(port);
    unsigned const flags = qEnvironmentVariable("HUBTESTSERVICE_FLAGS").toUInt() | Context::eIdentityFromEnvironment;
    bool const ran = Context::run(&serve, Context::eContextAttached, flags, QStringLiteral("Hub Test Service"));
    recordEnd();
    return ran ? 0 : 1;
}
