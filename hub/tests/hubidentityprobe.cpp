// A context for the tests of who the hub says sent a message. It attaches to
// the hub whose router port is its first argument (QUARN_HOME names that
// hub's home) as the context <name> of group "HubTest", first becoming user
// and group <uid> for good when one is given (the hub's secret must then be
// readable by that user):
//
//   hubidentityprobe <hub port> <name> [<uid>]
//
// It answers every "HubTestWhoAmI" with "HubTestWhoAmIReply" carrying, as
// "Identity", who the message says sent it, and takes one command per line:
//
//   ask <machine> <name>              -> "seen <identity>": who the other
//                                        probe says this one is
//   forge <machine> <name> <identity> -> the same, for a request whose packet
//                                        carries <identity> as its stamp,
//                                        written straight onto the hub link
//   quit
//
// An empty identity is printed as "-"; a request without an answer as
// "seen none". At the start it prints "attached <uid>" (or "failed").

#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QStringList>

#include <grp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

using Quarn::Context;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const GROUP = QStringLiteral("HubTest");
QString const WHO = QStringLiteral("HubTestWhoAmI");
QString const WHO_REPLY = QStringLiteral("HubTestWhoAmIReply");
int const WAIT_SECONDS = 30;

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

QString shown(QString const& identity)
{
    return identity.isEmpty() ? QStringLiteral("-") : identity;
}

void answer(Msg const& message)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Identity"), message.senderIdentity(), XmlList::eSetModify);
    message.reply(WHO_REPLY, body, Quarn::eMsgDoNotCompress, true);
}

// Writes the packet's bytes onto the hub link itself, past the library.
bool writeRaw(Quarn::MsgPacket const& packet)
{
    Msg::flush();
    int const socket = static_cast<int>(Msg::socket());
    char const* bytes = packet.buffer().data();
    std::size_t left = packet.buffer().size();
    while (left != 0) {
        ssize_t const sent = ::send(socket, bytes, left, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

void ask(QStringList const& words, bool forge)
{
    MsgAddress const target(MachineName(words[1]), words[2], GROUP);
    Msg const request(target, WHO, emptyList());
    if (forge) {
        QByteArray const field = QByteArray(1, Quarn::IpcPacket::STAMP_MARK) + words[3].toUtf8();
        Quarn::MsgPacket const packet(request.destination(), request.source(), field, request.name(), QString(),
                                      request.body(), 0, false);
        if (!writeRaw(packet)) {
            say(QStringLiteral("seen none"));
            return;
        }
    } else {
        request.send(true);
    }
    for (;;) {
        Msg const message = Msg::receive(WAIT_SECONDS);
        if (!message.isValid()) {
            say(QStringLiteral("seen none"));
            return;
        }
        if (message.name() == WHO) {
            answer(message);
        } else if (message.name() == WHO_REPLY) {
            say(QStringLiteral("seen %1").arg(shown(message.get(QStringLiteral("Identity"), QString()))));
            return;
        }
    }
}

void body()
{
    say(QStringLiteral("attached %1").arg(::geteuid()));
    std::string text;
    for (;;) {
        for (Msg message = Msg::receive(0); message.isValid(); message = Msg::receive(0)) {
            if (message.name() == WHO)
                answer(message);
        }
        // Commands come one at a time, each after the answer to the last:
        // nothing waits in the input's buffer when its descriptor is idle.
        if (std::cin.rdbuf()->in_avail() <= 0) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(0, &ready);
            timeval pause{0, 5000};
            if (::select(1, &ready, nullptr, nullptr, &pause) <= 0)
                continue;
        }
        if (!std::getline(std::cin, text))
            return;
        QStringList const words = QString::fromStdString(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words[0] == QStringLiteral("quit"))
            return;
        if (words[0] == QStringLiteral("ask") && words.size() == 3)
            ask(words, false);
        else if (words[0] == QStringLiteral("forge") && words.size() == 4)
            ask(words, true);
        else
            say(QStringLiteral("unknown %1").arg(QString::fromStdString(text)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: hubidentityprobe <hub port> <name> [<uid>]\n");
        return 2;
    }
    if (argc > 3) {
        auto const uid = static_cast<uid_t>(std::stoul(argv[3]));
        auto const gid = static_cast<gid_t>(uid);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::printf("failed setuid\n");
            return 1;
        }
    }
    Quarn::MsgHandlerAttached::setHubPort(static_cast<unsigned>(std::stoul(argv[1])));
    QString const name = QString::fromLocal8Bit(argv[2]);
    bool const ran =
        Context::run(&body, Context::eContextAttached, Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay,
                     QStringLiteral("Hub Identity Probe"), name, GROUP);
    if (!ran)
        say(QStringLiteral("failed"));
    std::fflush(stdout);
    std::_Exit(ran ? 0 : 1);
}
