// A context that stands in for the node manager of one hub in the tests and
// the benchmark of links between hubs. It attaches to the hub whose router
// port is its first argument (QUARN_HOME names that hub's home) under the
// name and group "NodeWarden", takes one command per line on its standard
// input and reports on its standard output, one line per event:
//
//   start                           -> "started"
//   add <machine> <address> <0|1>   -> "added <machine> <0|1>" (address "host [port]")
//   update <machine> <address> <0|1>-> "updated <machine> <0|1>"
//   remove <machine>                -> "removed <machine> <0|1>"
//   watch <machine>[,<machine>...]  -> "state <route> <state>" for every state post
//   echo <machine> <value>          -> "reply <machine> <value>" or "undeliverable <name>"
//   load <machine> <count> <bytes>  -> "loaded <count> <nanoseconds>"
//   sinks <n>                       -> "sinks <n>" once n more contexts
//                                      ("HubTestSink<i>") take loads
//   spread <machine> <n> <count> <bytes>
//                                   -> "loaded <count> <nanoseconds>": n
//                                      contexts of this hub load the n sinks
//                                      of the other at once
//   named                           -> "named <name>,<name>..." the named
//                                      contexts the hub manager knows
//   rules <id>                      -> "rules <id>": from now on a
//                                      "NodeMgrRegisterNotifyRulesIdPost"
//                                      is answered with a
//                                      "NodeMgrNotifyRulesIdPost" of that id
//   quit
//
// It answers "HubTestEcho" with "HubTestEchoReply" and swallows a load
// (counting it) before answering "HubTestLoadDone"; any other message is
// reported as "got <name> <source machine>".

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/msgroute.h"

#include <QStringList>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <latch>
#include <vector>
#include <mutex>
#include <string>
#include <thread>

using Quarn::Context;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

QString const WARDEN = QStringLiteral("NodeWarden");
int const WAIT_SECONDS = 60;

std::mutex gLock;
std::condition_variable gCommandReady;
std::deque<QString> gCommands;
bool gInputClosed = false;

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

MsgAddress wardenOn(QString const& machine)
{
    return MsgAddress(MachineName(machine), WARDEN, WARDEN);
}

XmlList details(QString const& address, bool allowed)
{
    XmlList data = emptyList();
    data.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    data.set(QStringLiteral("ConnectAllowed"), allowed, XmlList::eSetModify);
    return data;
}

void handle(Msg const& message);

// The next message of that name; what comes meanwhile is handled as usual.
Msg await(QString const& name)
{
    for (;;) {
        Msg const message = Msg::receive(WAIT_SECONDS);
        if (!message.isValid() || message.name() == name)
            return message;
        handle(message);
    }
}

// Sends a request to the hub's multiplexer and waits for its reply.
Msg ask(QString const& name, XmlList const& body, QString const& replyName)
{
    Msg request(MsgAddress(MsgAddress::Multiplexer), name, body);
    request.send(true);
    return await(replyName);
}

// The load of the other side: `count` messages, the last one marked.
void takeLoad(Msg const& first)
{
    unsigned const count = first.get(QStringLiteral("Count"), 0u);
    unsigned got = 1;
    Msg last = first;
    while (got < count) {
        Msg const message = Msg::receive(WAIT_SECONDS);
        if (!message.isValid())
            break;
        if (message.name() == QStringLiteral("HubTestLoad")) {
            ++got;
            last = message;
        }
    }
    XmlList body = emptyList();
    body.set(QStringLiteral("Count"), got, XmlList::eSetModify);
    last.reply(QStringLiteral("HubTestLoadDone"), body, Quarn::eMsgDoNotCompress, true);
}

// The rule set id the rule set notices carry; 0: none are sent.
unsigned gRulesId = 0;

void handle(Msg const& message)
{
    QString const name = message.name();
    if (name == QStringLiteral("NodeMgrRegisterNotifyRulesIdPost") && gRulesId != 0) {
        XmlList body = emptyList();
        body.set(QStringLiteral("RulesId"), gRulesId, XmlList::eSetModify);
        Msg(message.source(), QStringLiteral("NodeMgrNotifyRulesIdPost"), body).send(true);
        say(QStringLiteral("got %1 %2").arg(name, message.source().machine().fullName()));
    } else if (name == QStringLiteral("HubTestEcho")) {
        XmlList body = message.body();
        message.reply(QStringLiteral("HubTestEchoReply"), body, Quarn::eMsgDoNotCompress, true);
    } else if (name == QStringLiteral("HubTestEchoReply")) {
        say(QStringLiteral("reply %1 %2")
                .arg(message.source().machine().fullName(), message.get(QStringLiteral("Value"), QString())));
    } else if (name == QStringLiteral("HubRtrUndeliverableMessagePost")) {
        say(QStringLiteral("undeliverable %1").arg(message.get(QStringLiteral("Name"), QString())));
    } else if (name == QStringLiteral("HubMpxMachineStatePost")) {
        MsgRoute const route(message.get(QStringLiteral("Route"), XmlList()));
        QStringList hops;
        for (unsigned hop = 1; hop <= route.length(); ++hop)
            hops.append(route.hopName(hop).fullName());
        say(QStringLiteral("state %1 %2").arg(hops.join(QLatin1Char(',')), message.get(QStringLiteral("State"), QString())));
    } else if (name == QStringLiteral("HubTestLoad")) {
        takeLoad(message);
    } else {
        say(QStringLiteral("got %1 %2").arg(name, message.source().machine().fullName()));
    }
}

void load(QString const& machine, unsigned count, unsigned bytes)
{
    auto const start = std::chrono::steady_clock::now();
    MsgAddress const target = wardenOn(machine);
    boost::shared_ptr<Quarn::Buffer> data;
    if (bytes != 0)
        data.reset(new Quarn::Buffer(QByteArray(static_cast<qsizetype>(bytes), 'q')));
    for (unsigned n = 0; n < count; ++n) {
        Msg message(target, QStringLiteral("HubTestLoad"), XmlList());
        message.set(QStringLiteral("Count"), count, XmlList::eSetModify);
        if (data)
            message.rawData(data);
        message.send(false);
    }
    Msg::flush();
    Msg const done = await(QStringLiteral("HubTestLoadDone"));
    auto const ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    say(QStringLiteral("loaded %1 %2").arg(done.get(QStringLiteral("Count"), 0u)).arg(ns));
}

QString const TEST_GROUP = QStringLiteral("HubTest");
std::vector<std::thread> gSinks;

// Contexts that each take loads, each on a thread of its own.
void sinks(unsigned count)
{
    std::latch attached(count + 1);
    for (unsigned i = 0; i < count; ++i) {
        gSinks.emplace_back([i, &attached] {
            Context::run(
                [&attached] {
                    attached.count_down();
                    for (;;) {
                        Msg const message = Msg::receive(3600);
                        if (!message.isValid() || message.name() == QStringLiteral("HubTestQuit"))
                            return;
                        if (message.name() == QStringLiteral("HubTestLoad"))
                            takeLoad(message);
                    }
                },
                Context::eContextAttached, Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Hub Test Sink"), QStringLiteral("HubTestSink%1").arg(i), TEST_GROUP);
        });
    }
    attached.arrive_and_wait();
    say(QStringLiteral("sinks %1").arg(count));
}

// `contexts` senders load the sinks of the other machine at once.
void spread(QString const& machine, unsigned contexts, unsigned count, unsigned bytes)
{
    unsigned const each = count / contexts;
    std::latch attached(contexts + 1);
    std::latch go(1);
    std::atomic<unsigned> arrived{0};
    std::vector<std::thread> senders;
    for (unsigned i = 0; i < contexts; ++i) {
        senders.emplace_back([&, i] {
            Context::run(
                [&, i] {
                    attached.count_down();
                    go.wait();
                    MsgAddress const target(MachineName(machine), QStringLiteral("HubTestSink%1").arg(i), TEST_GROUP);
                    boost::shared_ptr<Quarn::Buffer> data;
                    if (bytes != 0)
                        data.reset(new Quarn::Buffer(QByteArray(static_cast<qsizetype>(bytes), 'q')));
                    for (unsigned n = 0; n < each; ++n) {
                        Msg message(target, QStringLiteral("HubTestLoad"), XmlList());
                        message.set(QStringLiteral("Count"), each, XmlList::eSetModify);
                        if (data)
                            message.rawData(data);
                        message.send(false);
                    }
                    Msg::flush();
                    Msg const done = Msg::wait(QStringLiteral("HubTestLoadDone"), WAIT_SECONDS);
                    arrived.fetch_add(done.get(QStringLiteral("Count"), 0u));
                },
                Context::eContextAttached, Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Hub Test Load"), QStringLiteral("HubTestLoad%1").arg(i), TEST_GROUP);
        });
    }
    attached.arrive_and_wait();
    auto const start = std::chrono::steady_clock::now();
    go.count_down();
    for (std::thread& sender : senders)
        sender.join();
    auto const ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    say(QStringLiteral("loaded %1 %2").arg(arrived.load()).arg(ns));
}

// One command; false for quit.
bool command(QString const& line)
{
    QStringList const words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return true;
    QString const verb = words.front();
    if (verb == QStringLiteral("quit"))
        return false;
    if (verb == QStringLiteral("start")) {
        Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxStartNetworkPost"), emptyList()).send(true);
        say(QStringLiteral("started"));
    } else if ((verb == QStringLiteral("add") || verb == QStringLiteral("update")) && words.size() >= 4) {
        // The address may be "host port": every word between the machine and the flag.
        QString const address = words.mid(2, words.size() - 3).join(QLatin1Char(' '));
        bool const add = verb == QStringLiteral("add");
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), words[1], XmlList::eSetModify);
        body.set(QStringLiteral("Data"), details(address, words.back() == QStringLiteral("1")), XmlList::eSetModify);
        Msg const reply = ask(add ? QStringLiteral("HubMpxAddNodeRequest") : QStringLiteral("HubMpxUpdateNodeRequest"),
                              body, add ? QStringLiteral("HubMpxAddNodeReply") : QStringLiteral("HubMpxUpdateNodeReply"));
        say(QStringLiteral("%1 %2 %3")
                .arg(add ? QStringLiteral("added") : QStringLiteral("updated"), words[1])
                .arg(reply.get(QStringLiteral("Success"), false) ? 1 : 0));
    } else if (verb == QStringLiteral("remove") && words.size() == 2) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), words[1], XmlList::eSetModify);
        Msg const reply = ask(QStringLiteral("HubMpxRemoveNodeRequest"), body, QStringLiteral("HubMpxRemoveNodeReply"));
        say(QStringLiteral("removed %1 %2").arg(words[1]).arg(reply.get(QStringLiteral("Success"), false) ? 1 : 0));
    } else if (verb == QStringLiteral("watch") && words.size() == 2) {
        QStringList const hops = words[1].split(QLatin1Char(','));
        MsgRoute route(MachineName(hops.front()));
        for (qsizetype i = 1; i < hops.size(); ++i)
            route.append(MachineName(hops[i]));
        Msg post(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxRegisterNotifyMachineStatePost"),
                 emptyList());
        post.setCookie(QStringLiteral("watch"));
        post.set(QStringLiteral("Route"), route.toXml(), XmlList::eSetModify);
        post.send(true);
    } else if (verb == QStringLiteral("echo") && words.size() == 3) {
        Msg request(wardenOn(words[1]), QStringLiteral("HubTestEcho"), emptyList());
        request.set(QStringLiteral("Value"), words[2], XmlList::eSetModify);
        request.send(true);
    } else if (verb == QStringLiteral("rules") && words.size() == 2) {
        gRulesId = words[1].toUInt();
        say(QStringLiteral("rules %1").arg(gRulesId));
    } else if (verb == QStringLiteral("named")) {
        Msg request(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrNamedProcessListRequest"), emptyList());
        request.send(true);
        Msg const reply = await(QStringLiteral("HubMgrNamedProcessListReply"));
        QStringList names;
        XmlList const list = reply.body();
        for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next()) {
            XmlList entry;
            QString name;
            if (it.name() == QStringLiteral("Entry") && list.get(entry, it) && entry.get(name, QStringLiteral("Name")))
                names.append(name);
        }
        names.sort();
        say(QStringLiteral("named %1").arg(names.join(QLatin1Char(','))));
    } else if (verb == QStringLiteral("load") && words.size() == 4) {
        load(words[1], words[2].toUInt(), words[3].toUInt());
    } else if (verb == QStringLiteral("sinks") && words.size() == 2 && words[1].toUInt() != 0) {
        sinks(words[1].toUInt());
    } else if (verb == QStringLiteral("spread") && words.size() == 5 && words[2].toUInt() != 0) {
        spread(words[1], words[2].toUInt(), words[3].toUInt(), words[4].toUInt());
    } else {
        say(QStringLiteral("unknown %1").arg(line));
    }
    return true;
}

void body()
{
    say(QStringLiteral("attached %1").arg(Context::machineName().fullName()));
    for (;;) {
        for (Msg message = Msg::receive(0); message.isValid(); message = Msg::receive(0))
            handle(message);
        QString line;
        {
            std::unique_lock<std::mutex> lock(gLock);
            gCommandReady.wait_for(lock, std::chrono::milliseconds(5),
                                   [] { return !gCommands.empty() || gInputClosed; });
            if (gCommands.empty()) {
                if (gInputClosed)
                    return;
                continue;
            }
            line = gCommands.front();
            gCommands.pop_front();
        }
        if (!command(line))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: hubmpxagent <hub port>\n");
        return 2;
    }
    Quarn::MsgHandlerAttached::setHubPort(static_cast<unsigned>(std::stoul(argv[1])));
    std::thread reader([] {
        std::string text;
        while (std::getline(std::cin, text)) {
            std::lock_guard<std::mutex> lock(gLock);
            gCommands.push_back(QString::fromStdString(text));
            gCommandReady.notify_one();
        }
        std::lock_guard<std::mutex> lock(gLock);
        gInputClosed = true;
        gCommandReady.notify_one();
    });
    reader.detach();
    bool const ran = Context::run(&body, Context::eContextAttached, Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay,
                                  QStringLiteral("Hub Test Node Manager"), WARDEN, WARDEN);
    if (!ran)
        say(QStringLiteral("failed"));
    std::fflush(stdout);
    std::_Exit(ran ? 0 : 1);
}
