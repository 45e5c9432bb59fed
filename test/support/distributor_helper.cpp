// A stand-in for the distributor in tests: it attaches to its hub as the
// context "Distributor" in group "Distributor", reports ready, and records
// every message it gets, one line each, in "<home>/distributor_helper.log":
//   got <name> <source machine> <item>=<value> ...
// (nested lists as {...}). It answers "DistribNewRulesRequest" as the
// distributor does, with "DistribNewRulesReply" {"DistribNewRulesResult"
// true, "RulesSetId"}. With DISTRIBUTOR_HELPER_FILTER set to 0 or 1 it tells
// the node manager at start whether the capture filter is connected
// ("DistribFilterStatePost"). It ends when the hub stops it.

#include "test/support/itemstext.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstring>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NAME = QStringLiteral("Distributor");
int const RECEIVE_SECONDS = 60;

void record(Msg const& message)
{
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/distributor_helper.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QString line = QStringLiteral("got %1 %2").arg(message.name(), message.source().machine().fullName());
    QString const items = itemsText(message.body().first());
    if (!items.isEmpty())
        line += QLatin1Char(' ') + items;
    file.write((line + QLatin1Char('\n')).toUtf8());
}

void serve()
{
    Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
    QByteArray const filter = qgetenv("DISTRIBUTOR_HELPER_FILTER");
    if (filter == "0" || filter == "1") {
        Msg post(MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                 QStringLiteral("DistribFilterStatePost"), XmlList());
        post.set(QStringLiteral("FilterConnected"), filter == "1", XmlList::eSetModify);
        post.send(true);
    }
    for (;;) {
        Msg const message = Msg::receive(RECEIVE_SECONDS);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        record(message);
        if (message.name() == QStringLiteral("HubRtrShutdownPost"))
            return;
        if (message.name() == QStringLiteral("DistribNewRulesRequest")) {
            XmlList body;
            body.set(QStringLiteral("DistribNewRulesResult"), true, XmlList::eSetModify);
            body.set(QStringLiteral("RulesSetId"), message.get(QStringLiteral("RulesSetId"), 0u), XmlList::eSetModify);
            message.reply(QStringLiteral("DistribNewRulesReply"), body, Quarn::eMsgDoNotCompress, true);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: distributor_helper");
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\nusage: distributor_helper\n", argv[i]);
        return 2;
    }
    bool const ran = Context::run(&serve, Context::eContextAttached,
                                  Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady, QStringLiteral("Distributor"),
                                  NAME, NAME);
    return ran ? 0 : 1;
}
