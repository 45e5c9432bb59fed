// A stand-in for the catalogue store in tests: it attaches to its hub as the
// context "CatalogStore" in group "CatalogStore", reports ready, and records
// every message it gets, one line each, in "<home>/catalogstore_helper.log":
//   got <name> <source machine>
// For a cloud log-in request ("MdsCloudAuthMsg") the line adds the node's
// name and whether the request carried the account's password (never the
// password itself):
//   got MdsCloudAuthMsg <source machine> node=<name> password=<yes|no>
// and the helper answers "MdsCloudAuthReply" with the "AgentlessDetails" as
// received and "success": true, or false when CATALOGSTORE_HELPER_CLOUD_AUTH
// is 0. It ends when the hub stops it.

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QFile>

#include <cstdio>
#include <cstring>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const NAME = QStringLiteral("CatalogStore");
int const RECEIVE_SECONDS = 60;

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out;
    out.clear();
    list.get(out, name);
    return out;
}

void record(QString const& line)
{
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/catalogstore_helper.log"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write((line + QLatin1Char('\n')).toUtf8());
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
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
    for (;;) {
        Msg const message = Msg::receive(RECEIVE_SECONDS);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        if (message.name() == QStringLiteral("MdsCloudAuthMsg")) {
            cloudAuth(message);
            continue;
        }
        record(QStringLiteral("got %1 %2").arg(message.name(), message.source().machine().fullName()));
        if (message.name() == QStringLiteral("HubRtrShutdownPost"))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: catalogstore_helper");
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\nusage: catalogstore_helper\n", argv[i]);
        return 2;
    }
    bool const ran = Context::run(&serve, Context::eContextAttached,
                                  Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady, QStringLiteral("Catalog Store"),
                                  NAME, NAME);
    return ran ? 0 : 1;
}
