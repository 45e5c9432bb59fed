// A stand-in for the node statistics in tests: it attaches to its hub as the
// context "NodeMetrics" in group "Stats", reports ready, and records every
// message it gets, one line each, in "<home>/nodemetrics_helper.log":
//   got <name> <source machine> <item>=<value> ...
// (nested lists as {...}). It answers nothing and ends when the hub stops it.
// With NODEMETRICS_HELPER_NOT_READY set it never reports ready and ends
// when it gets "NodeMetricsHelperExit".

#include "test/support/itemstext.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QFile>
#include <QStringList>


using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NAME = QStringLiteral("NodeMetrics");
QString const GROUP = QStringLiteral("Stats");
int const RECEIVE_SECONDS = 60;

void record(Msg const& message)
{
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/nodemetrics_helper.log"));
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
    // A statistics process that never gets going: it ends before it is
    // ready, once asked to ("NodeMetricsHelperExit").
    bool const notReady = qEnvironmentVariableIsSet("NODEMETRICS_HELPER_NOT_READY");
    if (!notReady)
        Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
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
        if (notReady && message.name() == QStringLiteral("NodeMetricsHelperExit"))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage("usage: nodemetrics_helper\n");
            return 0;
        }
        return Quarn::CommandLine::refuse(argv[i], "usage: nodemetrics_helper\n");
    }
    bool const ran = Context::run(&serve, Context::eContextAttached,
                                  Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady, QStringLiteral("Node Metrics"),
                                  NAME, GROUP);
    return ran ? 0 : 1;
}
