// A stand-in catalogue store for tests: it attaches to the hub as the context
// "CatalogStore" in group "CatalogStore" (started by the hub at start of day
// or by a test), reports itself ready and stays until the hub shuts down or
// its hub link closes. It reports on its standard output, one line each:
//   attached <machine>   once attached to the hub
//   ready                once it has told the hub it is ready
//   got <message name>   for every message that reaches it (names only)
//   stopped              when it ends
// and records every message in "<home>/catalogstore_helper.log":
//   got <name> <source machine>
// For a cloud log-in request ("MdsCloudAuthMsg") the record adds the node's
// name and whether the request carried the account's password (never the
// password itself):
//   got MdsCloudAuthMsg <source machine> node=<name> password=<yes|no>
// and the helper answers "MdsCloudAuthReply" with the "AgentlessDetails" as
// received and "success": true, or false when CATALOGSTORE_HELPER_CLOUD_AUTH
// is 0.
// QUARN_HUB_PORT names the hub's loopback port when it is not the default.

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

char const USAGE[] = "usage: catalogstore_helper [--help]\n"
                     "Attaches to the hub as the stand-in catalogue store \"CatalogStore\" until the hub stops.\n";

QString const NAME = QStringLiteral("CatalogStore");
int const RECEIVE_SECONDS = 60;

void say(QString const& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void record(QString const& line)
{
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/catalogstore_helper.log"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write((line + QLatin1Char('\n')).toUtf8());
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out;
    out.clear();
    list.get(out, name);
    return out;
}

void cloudAuth(Msg const& message)
{
    XmlList const details = listOf(message.body(), QStringLiteral("AgentlessDetails"));
    XmlList const account =
        listOf(listOf(details, QStringLiteral("Configuration")), QStringLiteral("Authorization"));
    QString node;
    details.get(node, QStringLiteral("Name"));
    QString password;
    bool const hasPassword = account.get(password, QStringLiteral("Password")) && !password.isEmpty();
    record(QStringLiteral("got %1 %2 node=%3 password=%4")
               .arg(message.name(), message.source().machine().fullName(), node,
                    hasPassword ? QStringLiteral("yes") : QStringLiteral("no")));
    XmlList body;
    body.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    body.set(QStringLiteral("success"), qgetenv("CATALOGSTORE_HELPER_CLOUD_AUTH") != "0", XmlList::eSetModify);
    message.reply(QStringLiteral("MdsCloudAuthReply"), body, Quarn::eMsgDoNotCompress, true);
}

void serve()
{
    say(QStringLiteral("attached ") + Context::machineName().fullName());
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
    say(QStringLiteral("ready"));
    for (;;) {
        Msg const message = Msg::receive(RECEIVE_SECONDS);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        say(QStringLiteral("got ") + message.name());
        if (message.name() == QStringLiteral("MdsCloudAuthMsg")) {
            cloudAuth(message);
            continue;
        }
        record(QStringLiteral("got %1 %2").arg(message.name(), message.source().machine().fullName()));
        if (message.name() == QStringLiteral("HubRtrShutdownPost") ||
            message.name() == QStringLiteral("MsgIpcClosedPost"))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
    bool const ran = Context::run(&serve, Context::eContextAttached,
                                  Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady, QStringLiteral("Catalog Store Helper"),
                                  NAME, NAME);
    say(QStringLiteral("stopped"));
    return ran ? 0 : 1;
}
