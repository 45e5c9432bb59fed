// A stand-in for the distributor in tests: it attaches to its hub as the
// context "Distributor" in group "Distributor", reports ready, and records
// every message it gets, one line each, in "<home>/distributor_helper.log":
//   got <name> <source machine> <item>=<value> ...
// (nested lists as {...}). It answers "DistribNewRulesRequest" as the
// distributor does, with "DistribNewRulesReply" {"DistribNewRulesResult"
// true, "RulesSetId"}. With DISTRIBUTOR_HELPER_FILTER set to 0 or 1 it tells
// the node manager at start whether the capture filter is connected
// ("DistribFilterStatePost"). With DISTRIBUTOR_HELPER_RULESET set it answers
// "DistribGetRuleSetRequest" with that rule set ("Value"); with
// DISTRIBUTOR_HELPER_JOURNAL set to a capture journal's path it answers
// "ResyncSnapshotBeginRequest" with that file ("Result" true, "Location" its
// directory with a trailing "/", "File" its name, "Offset" 0). When it gets
// "ResyncSnapshotEndFoundPost", with DISTRIBUTOR_HELPER_BANDWIDTH set it
// sends the sender two "ResyncBandwidthPost" without a value (a pause), and
// a moment later one with that value; with DISTRIBUTOR_HELPER_ABORT set it
// sends the sender "ChildMgrShutdownPost"; with DISTRIBUTOR_HELPER_MONITOR
// set it asks the sender for its statistics feed ("MonitorStatRequest" with
// that "MonitorStatRequestIdItem"). It ends when the hub stops it.

#include "test/support/itemstext.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>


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
        QByteArray const ruleSet = qgetenv("DISTRIBUTOR_HELPER_RULESET");
        if (message.name() == QStringLiteral("DistribGetRuleSetRequest") && !ruleSet.isEmpty()) {
            XmlList body;
            body.set(QStringLiteral("Value"), ruleSet.toUInt(), XmlList::eSetModify);
            message.reply(QStringLiteral("DistribGetRuleSetReply"), body, Quarn::eMsgDoNotCompress, true);
        }
        if (message.name() == QStringLiteral("ResyncSnapshotEndFoundPost")) {
            QByteArray const bandwidth = qgetenv("DISTRIBUTOR_HELPER_BANDWIDTH");
            XmlList empty;
            empty.clear();
            if (!bandwidth.isEmpty()) {
                Msg(message.source(), QStringLiteral("ResyncBandwidthPost"), empty).send(true);
                Msg(message.source(), QStringLiteral("ResyncBandwidthPost"), empty).send(true);
                QThread::msleep(300);
                XmlList value;
                value.set(QStringLiteral("ResyncBandwidthValue"), bandwidth.toUInt(), XmlList::eSetModify);
                Msg(message.source(), QStringLiteral("ResyncBandwidthPost"), value).send(true);
            }
            QByteArray const monitor = qgetenv("DISTRIBUTOR_HELPER_MONITOR");
            if (!monitor.isEmpty()) {
                XmlList request;
                request.set(QStringLiteral("MonitorStatRequestIdItem"), QString::fromUtf8(monitor), XmlList::eSetModify);
                Msg(message.source(), QStringLiteral("MonitorStatRequest"), request).send(true);
            }
            if (!qgetenv("DISTRIBUTOR_HELPER_ABORT").isEmpty())
                Msg(message.source(), QStringLiteral("ChildMgrShutdownPost"), empty).send(true);
        }
        QString const journal = QString::fromLocal8Bit(qgetenv("DISTRIBUTOR_HELPER_JOURNAL"));
        if (message.name() == QStringLiteral("ResyncSnapshotBeginRequest") && !journal.isEmpty()) {
            QFileInfo const file(journal);
            XmlList body;
            body.set(QStringLiteral("Result"), true, XmlList::eSetModify);
            body.set(QStringLiteral("Location"), file.absolutePath() + QLatin1Char('/'), XmlList::eSetModify);
            body.set(QStringLiteral("File"), file.fileName(), XmlList::eSetModify);
            body.set(QStringLiteral("Offset"), 0ull, XmlList::eSetModify);
            message.reply(QStringLiteral("ResyncSnapshotBeginReply"), body, Quarn::eMsgDoNotCompress, true);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage("usage: distributor_helper\n");
            return 0;
        }
        return Quarn::CommandLine::refuse(argv[i], "usage: distributor_helper\n");
    }
    bool const ran = Context::run(&serve, Context::eContextAttached,
                                  Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady, QStringLiteral("Distributor"),
                                  NAME, NAME);
    return ran ? 0 : 1;
}
