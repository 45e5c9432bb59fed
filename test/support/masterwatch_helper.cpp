// A context for tests that follows its node manager's view of the master
// through Quarn::MasterReachable. It attaches to the hub of its environment
// (QUARN_HOME, QUARN_HUB_PORT) and writes a line on its standard output
// whenever what it holds changes:
//   attached <machine>
//   master <1 reachable|0 not> <state> <master name>
// Commands, one per line on its standard input:
//   ask <machine>   sends "NodeInfoRequest" to that machine's node manager
//                   (traffic that brings the link to it up) and reports
//                   "answer <machine> <number of Machine items>"
// It ends when its standard input closes.

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using Quarn::Context;

namespace {

std::atomic<bool> gInputClosed{false};
std::mutex gLock;
std::deque<QString> gCommands;

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

Quarn::MsgResult answer(Quarn::Msg const& reply)
{
    unsigned count = 0;
    Quarn::XmlList const body = reply.body();
    for (Quarn::XmlListIterator it = body.first(QStringLiteral("Machine")); !it.isNull();
         it.next(QStringLiteral("Machine")))
        ++count;
    say(QStringLiteral("answer %1 %2").arg(reply.source().machine().fullName()).arg(count));
    return Quarn::eMsgResultHandled;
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
        if (words.size() == 2 && words[0] == QStringLiteral("ask")) {
            QString const node = QStringLiteral("NodeWarden");
            Quarn::Msg(Quarn::MsgAddress(Quarn::MachineName(words[1]), node, node), QStringLiteral("NodeInfoRequest"),
                       Quarn::XmlList())
                .send(true);
        } else {
            say(QStringLiteral("unknown %1").arg(line));
        }
    }
}

void watch()
{
    say(QStringLiteral("attached %1").arg(Context::machineName().fullName()));
    Quarn::MsgHandlerPointer const answers(new Quarn::MsgHandlerFunction(&answer));
    Quarn::Msg::addHandler(QStringLiteral("NodeInfoReply"), answers);
    Quarn::MasterReachable reachable(boost::make_shared<boost::function<void()>>([] {}));
    QString last;
    while (!gInputClosed.load()) {
        runCommands();
        Quarn::Msg::wait(1);
        QString const now = QStringLiteral("master %1 %2 %3")
                                .arg(reachable ? 1 : 0)
                                .arg(reachable.state(), reachable.master().fullName());
        if (now != last) {
            say(now);
            last = now;
        }
    }
    Quarn::Msg::removeHandler(QStringLiteral("NodeInfoReply"), answers);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage("usage: masterwatch_helper\n");
            return 0;
        }
        return Quarn::CommandLine::refuse(argv[i], "usage: masterwatch_helper\n");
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
    bool const ran = Context::run(&watch, Context::eContextAttached,
                                  Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay, QStringLiteral("Master Watch"));
    if (!ran)
        say(QStringLiteral("failed"));
    std::fflush(stdout);
    std::_Exit(ran ? 0 : 1);
}
