// A stand-in catalogue store for tests: it attaches to the hub as the context
// "CatalogStore" in group "CatalogStore" (started by the hub at start of day
// or by a test), reports itself ready and stays until the hub shuts down or
// its hub link closes. It reports on its standard output, one line each:
//   attached <machine>   once attached to the hub
//   ready                once it has told the hub it is ready
//   got <message name>   for every message that reaches it (names only)
//   stopped              when it ends
// QUARN_HUB_PORT names the hub's loopback port when it is not the default.

#include "baselibrary/context.h"
#include "baselibrary/msg.h"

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
