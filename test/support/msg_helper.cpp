// A context for tests that sends and receives any message: it attaches to the
// hub of its environment (QUARN_HOME, QUARN_HUB_PORT), under a name and group
// when given (so it can stand in for a service the test drives itself), and
// speaks in lines. Message bodies travel as the hex of the list's binary form.
//
//   msg_helper [--name <name> --group <group>] [--ready]
//     --ready reports the context ready to its hub, as services do.
//
// Output:
//   attached <machine>
//   got <message> <source machine or -> <cookie or -> <hex body>
//   sent <message>                  after a sendto
// Commands on standard input:
//   send <machine or -> <name> <group or -> <message> <cookie or -> <hex body>
//       to the context of that name and group ("-": this machine, no group)
//   sendto <hex address> <message> <cookie or -> <hex body>
//       to the context of that address (the hex of its list's binary form)
//   post <well-known thread id> <message> <hex body>
//       to a thread of this machine's hub (3: its multiplexer)
//   level
//       answers "level <n>": this context's application trace level as its
//       hub has set it
//   trace <level> <count> <text>
//       writes <count> application trace lines "<text> <i>" (i from 1) at
//       that level (0 Always to 4 Debug) and answers "traced <count>"
// It ends when its standard input closes or its hub stops it.

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

std::atomic<bool> gInputClosed{false};
std::mutex gLock;
std::deque<QString> gCommands;
bool gReady = false;

char const USAGE[] = "usage: msg_helper [--name <name> --group <group>] [--ready]\n";

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

XmlList bodyOf(QString const& hex)
{
    XmlList body;
    if (hex != QStringLiteral("-") && !body.fromBinary(QByteArray::fromHex(hex.toLatin1())))
        body.clear();
    return body;
}

void runCommands()
{
    for (;;) {
        QString line;
        {
            std::lock_guard<std::mutex> lock(gLock);
            if (gCommands.empty())
                return;
            line = gCommands.front();
            gCommands.pop_front();
        }
        QStringList const words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 7 && words[0] == QStringLiteral("send")) {
            QString const group = words[3] == QStringLiteral("-") ? QString() : words[3];
            MsgAddress const to = words[1] == QStringLiteral("-")
                                      ? MsgAddress(words[2], group)
                                      : MsgAddress(Quarn::MachineName(words[1]), words[2], group);
            Msg message(to, words[4], bodyOf(words[6]));
            if (words[5] != QStringLiteral("-"))
                message.setCookie(words[5]);
            if (!message.send(true))
                say(QStringLiteral("failed %1").arg(line));
        } else if (words.size() == 5 && words[0] == QStringLiteral("sendto")) {
            MsgAddress const to(bodyOf(words[1]));
            Msg message(to, words[2], bodyOf(words[4]));
            if (words[3] != QStringLiteral("-"))
                message.setCookie(words[3]);
            if (!to.isValid() || !message.send(true))
                say(QStringLiteral("failed %1").arg(line));
            else
                say(QStringLiteral("sent %1").arg(words[2]));
        } else if (words.size() == 4 && words[0] == QStringLiteral("post")) {
            Msg const message(MsgAddress(static_cast<MsgAddress::WellKnownE>(words[1].toUInt())), words[2],
                              bodyOf(words[3]));
            if (!message.send(true))
                say(QStringLiteral("failed %1").arg(line));
        } else if (words.size() == 4 && words[0] == QStringLiteral("trace")) {
            TraceLevelE const level = static_cast<TraceLevelE>(words[1].toUInt());
            unsigned const count = words[2].toUInt();
            for (unsigned i = 1; i <= count; ++i)
                QTRACE(Quarn::eTraceApplication, level, << words[3].toUtf8().constData() << i);
            say(QStringLiteral("traced %1").arg(count));
        } else if (words.size() == 1 && words[0] == QStringLiteral("level")) {
            say(QStringLiteral("level %1").arg(static_cast<int>(Quarn::Trace::getLevel(Quarn::eTraceApplication))));
        } else {
            say(QStringLiteral("unknown %1").arg(line));
        }
    }
}

void serve()
{
    say(QStringLiteral("attached %1").arg(Context::machineName().fullName()));
    if (gReady)
        Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList()).send(true);
    while (!gInputClosed.load()) {
        runCommands();
        Msg const message = Msg::receive(1);
        if (!message.isValid()) {
            if (message.lastError() == Quarn::eMsgResultTimeout)
                continue;
            return;
        }
        QString const machine = message.source().machine().fullName();
        QString const cookie = message.getCookie();
        say(QStringLiteral("got %1 %2 %3 %4")
                .arg(message.name(), machine.isEmpty() ? QStringLiteral("-") : machine,
                     cookie.isEmpty() ? QStringLiteral("-") : cookie,
                     QString::fromLatin1(message.body().toBinary().toHex())));
        if (message.name() == QStringLiteral("HubRtrShutdownPost"))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QString name;
    QString group;
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        if (std::strcmp(argv[i], "--ready") == 0) {
            gReady = true;
        } else if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
            group = QString::fromUtf8(argv[++i]);
        } else {
            return Quarn::CommandLine::refuse(argv[i], USAGE);
        }
    }
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> lock(gLock);
            gCommands.push_back(QString::fromStdString(line));
        }
        gInputClosed = true;
    });
    reader.detach();
    unsigned const flags =
        Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay | (gReady ? Context::eNotifyReady : 0u);
    bool const ran = Context::run(&serve, Context::eContextAttached, flags, QStringLiteral("Message Helper"), name, group);
    if (!ran)
        say(QStringLiteral("failed"));
    std::fflush(stdout);
    std::_Exit(ran ? 0 : 1);
}
