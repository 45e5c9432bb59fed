#ifndef NODEWARDEN_TESTS_SUITECONSOLE_H
#define NODEWARDEN_TESTS_SUITECONSOLE_H

// For tests over real hub programs: a msg_helper attached to a hub that asks
// that hub's node manager, and readers of its node information.

#include "test/support/hubnode.h"

#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <QStringList>

#include <functional>
#include <vector>
#include <memory>

namespace suite {

using Quarn::XmlList;
using Quarn::XmlListIterator;

inline constexpr int WAIT_MS = 60000;

inline XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

inline XmlList addresses(QString const& address)
{
    XmlList list = emptyList();
    list.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    return list;
}

// Hub nodes for a suite of one master and its authorized nodes, each with a
// node manager and the stand-in distributor: every profile names the first
// machine as master, and the master's node list holds the others with their
// addresses. The hubs are not started.
inline std::vector<std::unique_ptr<HubNode>> authorizedSuite(QTemporaryDir const& dir, QStringList const& machines,
                                                             QByteArray const& suiteKey)
{
    std::vector<std::unique_ptr<HubNode>> nodes;
    for (QString const& name : machines) {
        nodes.emplace_back(new HubNode(name, dir.filePath(name), suiteKey));
        nodes.back()->reservePorts();
        nodes.back()->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        nodes.back()->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    }
    HubNode& master = *nodes.front();
    XmlList list = emptyList();
    for (std::unique_ptr<HubNode> const& node : nodes) {
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), master.machine(), XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        if (node.get() != &master) {
            stanza.set(QStringLiteral("MasterNetDetails"), addresses(master.address()), XmlList::eSetModify);
            XmlList entry = emptyList();
            entry.set(QStringLiteral("Name"), node->machine(), XmlList::eSetModify);
            entry.set(QStringLiteral("NetDetails"), addresses(node->address()), XmlList::eSetModify);
            entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
            list.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        }
        node->profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    }
    master.addConfig(QStringLiteral("nodewarden.cfg"), list);
    return nodes;
}

inline QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString hexOf(XmlList const& body)
{
    QString const hex = QString::fromLatin1(body.toBinary().toHex());
    return hex.isEmpty() ? QStringLiteral("-") : hex;
}

// A msg_helper attached to a hub, asking that hub's node manager.
class Console {
public:
    bool start(HubNode& node, QStringList const& arguments = QStringList())
    {
        return node.attach(moProgram, QStringLiteral(QUARN_MSG_HELPER), arguments) &&
               moProgram.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                 WAIT_MS) >= 0;
    }

    XmlList ask(QString const& message, XmlList const& body, QString const& replyName)
    {
        QString const cookie = QStringLiteral("c%1").arg(++miCookie);
        moProgram.command(QStringLiteral("send - NodeWarden NodeWarden %1 %2 %3").arg(message, cookie, hexOf(body)));
        int const at = moProgram.waitFor(
            [&](QString const& line) {
                QStringList const words = line.split(QLatin1Char(' '));
                return words.size() == 5 && words[0] == QLatin1String("got") && words[1] == replyName &&
                       words[3] == cookie;
            },
            WAIT_MS);
        if (at < 0)
            return XmlList();
        XmlList reply;
        reply.fromBinary(QByteArray::fromHex(moProgram.lines()[at].split(QLatin1Char(' '))[4].toLatin1()));
        return reply;
    }

    // Asks the node manager for its node information until it answers: the
    // hub drops what is sent to the node manager before it has attached, and
    // it attaches some time after its hub has started.
    bool waitForNodeManager()
    {
        QDeadlineTimer const deadline(WAIT_MS);
        int const from = static_cast<int>(moProgram.lines().size());
        while (!deadline.hasExpired()) {
            moProgram.command(QStringLiteral("send - NodeWarden NodeWarden NodeInfoRequest c%1 %2")
                                  .arg(++miCookie)
                                  .arg(hexOf(emptyList())));
            if (moProgram.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("got NodeInfoReply ")); },
                                  1000, from) >= 0)
                return true;
        }
        return false;
    }

    // Asks the node manager for its latest distribution until its rules
    // manager answers. The node manager answers node information before it
    // has taken up its rules requests, and the hub drops a request that no
    // handler takes yet: a distribution asked for before then is never
    // answered.
    bool waitForRulesManager()
    {
        if (!waitForNodeManager())
            return false;
        QDeadlineTimer const deadline(WAIT_MS);
        int const from = static_cast<int>(moProgram.lines().size());
        while (!deadline.hasExpired()) {
            moProgram.command(QStringLiteral("send - NodeWarden NodeWarden LatestDistributionRequest - -"));
            if (moProgram.waitFor(
                    [](QString const& line) { return line.startsWith(QStringLiteral("got LatestDistributionReply ")); },
                    1000, from) >= 0)
                return true;
        }
        return false;
    }

    // Asks for node information until `accept` likes it.
    XmlList nodeInfoUntil(std::function<bool(XmlList const&)> const& accept)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        XmlList info;
        if (!waitForNodeManager())
            return info;
        while (!deadline.hasExpired()) {
            info = ask(QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("NodeInfoReply"));
            if (accept(info))
                return info;
            QThread::msleep(300);
        }
        return info;
    }

    // Sends a message to the context of that name and group on a machine.
    void send(QString const& machine, QString const& name, QString const& message)
    {
        moProgram.command(QStringLiteral("send %1 %2 %2 %3 - -").arg(machine, name, message));
    }

    // Waits for a message of that name from that machine, reading lines
    // from `from` on; its line's index, or -1.
    int waitForMessage(QString const& message, QString const& machine, int from = 0, int timeoutMs = WAIT_MS)
    {
        return moProgram.waitFor(
            [&](QString const& line) {
                return line.startsWith(QStringLiteral("got %1 %2 ").arg(message, machine));
            },
            timeoutMs, from);
    }

    // Sends a message with a body to any context ("-": this machine).
    void sendTo(QString const& machine, QString const& name, QString const& group, QString const& message,
                XmlList const& body)
    {
        moProgram.command(QStringLiteral("send %1 %2 %3 %4 - %5").arg(machine, name, group, message, hexOf(body)));
    }

    // Waits for a message of that name from any source, reading lines from
    // `from` on; its line's index, or -1.
    int waitForName(QString const& message, int from = 0, int timeoutMs = WAIT_MS)
    {
        return moProgram.waitFor(
            [&](QString const& line) { return line.startsWith(QStringLiteral("got %1 ").arg(message)); }, timeoutMs,
            from);
    }

    // Waits for a message of that name whose string item `key` is `value`.
    int waitForBody(QString const& message, QString const& key, QString const& value, int from = 0,
                    int timeoutMs = WAIT_MS)
    {
        QString const prefix = QStringLiteral("got %1 ").arg(message);
        return moProgram.waitFor(
            [&](QString const& line) {
                if (!line.startsWith(prefix))
                    return false;
                QStringList const words = line.split(QLatin1Char(' '));
                XmlList body;
                if (words.size() < 5 || !body.fromBinary(QByteArray::fromHex(words[4].toLatin1())))
                    return false;
                QString got;
                return body.get(got, key) && got == value;
            },
            timeoutMs, from);
    }

    // The body of the message on line `at`.
    XmlList bodyAt(int at) const
    {
        XmlList body = emptyList();
        QStringList const words = moProgram.lines().value(at).split(QLatin1Char(' '));
        if (words.size() >= 5)
            body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
        return body;
    }

    QStringList const& lines() const { return moProgram.lines(); }
    void finish() { moProgram.finish(WAIT_MS); }

private:
    HubLineProgram moProgram;
    int miCookie = 0;
};

inline QString stateOf(XmlList const& info, QString const& name, QString const& key)
{
    for (XmlListIterator it = info.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        XmlList const item = it.getXmlList();
        QString itemName;
        item.get(itemName, QStringLiteral("Name"));
        if (itemName != name)
            continue;
        XmlList states;
        item.get(states, QStringLiteral("States"));
        XmlListIterator const state = states.first(key);
        if (state.isNull())
            return QString();
        return state.type() == XmlList::eTypeBool ? (state.getBool() ? QStringLiteral("true") : QStringLiteral("false"))
                                                  : state.getString();
    }
    return QString();
}


} // namespace suite

#endif
