#ifndef REPLICATION_RESYNC_RECEIVER_TESTS_ACCEPTORSCENE_H
#define REPLICATION_RESYNC_RECEIVER_TESTS_ACCEPTORSCENE_H

// The data sink's side of a resynchronisation, for the receiver's tests and
// its benchmark: the node's stand-ins and rule set, the capture journal the
// distributor's stand-in hands over, the request the sink sends and what it
// reads back from the stand-ins. Nothing here reports failures itself (the
// benchmark links no test framework): each step returns what went wrong,
// empty or true when all went well.

#include "replication/distributor/tests/testjournal.h"

#include "test/support/hubnode.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QThread>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace AcceptorScene {

using Quarn::Msg;
using Quarn::XmlList;

unsigned const REPLAY_ID = 30;
// The time of the capture journal's records: this plus their sequence.
unsigned const MARK_TIME = 1800000000u;

inline bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline std::string journalRecord(LogRecordSamples::Sample& sample, std::uint64_t sequence)
{
    LogRecord* const record = sample.record();
    record->sequence = sequence;
    record->ruleSet = 1;
    record->time = MARK_TIME + static_cast<unsigned>(sequence);
    record->rules.length = 0;
    record->rules.data = nullptr;
    return TestJournal::packed(record);
}

inline std::string journalMessage(std::uint32_t code, std::string const& text, std::uint64_t sequence)
{
    LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
    LogRecord* const record = sample.record();
    record->item.msg.type = code;
    record->item.msg.level = 1;
    record->item.msg.text = const_cast<char*>(text.c_str());
    record->item.msg.data = LogBuffer{0, 0, nullptr};
    return journalRecord(sample, sequence);
}

inline std::string journalHeader()
{
    LogRecordSamples::Sample sample(ePacketLogHeader, 0, 1);
    return journalRecord(sample, 0);
}

// The capture journal the distributor's stand-in hands over, made anew: a
// header and the session cookie's two marks (sequences 41 and 57).
inline void writeJournal(QString const& path, QString const& cookie)
{
    std::string const file = path.toStdString();
    QFile::remove(path);
    TestJournal::append(file, journalHeader());
    TestJournal::append(file, journalMessage(10, cookie.toStdString(), 41));
    TestJournal::append(file, journalMessage(11, cookie.toStdString(), 57));
}

// The node's services (the distributor's stand-in reading the journal, the
// node metrics' stand-in, the given sender program and the real receiver)
// and the folders it wants before it starts.
inline bool addServices(HubNode& node, QString const& journal, QString const& sender)
{
    qputenv("DISTRIBUTOR_HELPER_RULESET", "1");
    qputenv("DISTRIBUTOR_HELPER_JOURNAL", QFile::encodeName(journal));
    node.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 1);
    node.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 1);
    node.addService(QStringLiteral("resyncemitter"), sender, 0);
    node.addService(QStringLiteral("resyncacceptor"), QStringLiteral(QUARN_RESYNCACCEPTOR), 0);
    QString const home = node.home();
    return QDir().mkpath(home + QStringLiteral("/runtime/trace")) && QDir().mkpath(home + QStringLiteral("/db/config"));
}

// One volume of the node's volumes.cfg.
struct VolumeS {
    QString msLetter;
    QString msPath;
    // The snapshot backend ("none" for none).
    QString msSnapshot;
};

inline bool writeVolumes(HubNode const& node, QList<VolumeS> const& volumes)
{
    QByteArray text = "<quarnxmllist>\n";
    for (VolumeS const& volume : volumes) {
        text += " <item name=\"Volume\" argtype=\"list\">\n";
        for (auto const& [name, value] : {std::pair{"Letter", volume.msLetter}, std::pair{"MountPoint", volume.msPath},
                                          std::pair{"BackingDirectory", volume.msPath},
                                          std::pair{"Snapshot", volume.msSnapshot}})
            text += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                    value.toUtf8() + "</value></item>\n";
        text += " </item>\n";
    }
    text += "</quarnxmllist>\n";
    return writeFile(node.home() + QStringLiteral("/db/config/volumes.cfg"), text);
}

// The stream of replay id 30 from the node's machine into the target. The
// FastResync setting is written only when given.
inline XmlList mirrorStanza(QString const& machineName, QString const& source, QString const& target,
                            bool keepDestFiles, std::optional<bool> fastResync = std::nullopt)
{
    XmlList made = HubNode::emptyList();
    made.set(QStringLiteral("ReplayId"), REPLAY_ID, XmlList::eSetCreate);
    made.set(QStringLiteral("NodeId"), 4u, XmlList::eSetCreate);
    XmlList machine = HubNode::emptyList();
    machine.set(QStringLiteral("Name"), machineName, XmlList::eSetCreate);
    machine.set(QStringLiteral("OsType"), 3u, XmlList::eSetCreate);
    made.set(QStringLiteral("SourceMachine"), machine, XmlList::eSetCreate);
    XmlList route = HubNode::emptyList();
    route.set(QStringLiteral("Name"), machineName, XmlList::eSetCreate);
    made.set(QStringLiteral("Route"), route, XmlList::eSetCreate);
    XmlList documents = HubNode::emptyList();
    documents.set(QStringLiteral("DataOp"), 1u, XmlList::eSetCreate);
    XmlList policies = HubNode::emptyList();
    policies.set(QStringLiteral("Documents"), documents, XmlList::eSetCreate);
    made.set(QStringLiteral("Policies"), policies, XmlList::eSetCreate);
    XmlList mirror = HubNode::emptyList();
    mirror.set(QStringLiteral("StoreName"), QStringLiteral("Store 30"), XmlList::eSetCreate);
    mirror.set(QStringLiteral("Source"), source, XmlList::eSetCreate);
    mirror.set(QStringLiteral("Target"), target, XmlList::eSetCreate);
    mirror.set(QStringLiteral("AppendSourceMachine"), false, XmlList::eSetCreate);
    mirror.set(QStringLiteral("SyncKeepDestFiles"), keepDestFiles, XmlList::eSetCreate);
    mirror.set(QStringLiteral("SyncToLatest"), false, XmlList::eSetCreate);
    if (fastResync)
        mirror.set(QStringLiteral("FastResync"), *fastResync, XmlList::eSetCreate);
    made.set(QStringLiteral("Mirror"), mirror, XmlList::eSetCreate);
    return made;
}

// Rule set 1: the fixture's distribution files with the given stream in
// place of its replay rules, and a filter rule 1 over the source tree
// (headed by the comment given). What failed, empty when none did.
inline QString writeRules(HubNode const& node, QString const& source, QByteArray const& comment,
                          XmlList const& stream)
{
    QString const rules = node.home() + QStringLiteral("/db/rules/1");
    if (!QDir().mkpath(rules))
        return rules;
    if (!writeFile(rules + QStringLiteral("/filterrules.cfg"),
                   comment + "\n[1]\noperation=write\naction=log_changed_and_data\npath=" + source.toUtf8() + "/\n"))
        return QStringLiteral("filterrules.cfg");
    QString const fixtures = QStringLiteral(QUARN_REPCOMMON_FIXTURES) + QStringLiteral("/ruleset/");
    for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("dispatcherrules.cfg"),
                                QStringLiteral("forwardrules.cfg"), QStringLiteral("replayrules.cfg")}) {
        XmlList content;
        if (!content.fromBinary(readFile(fixtures + name)))
            return name;
        if (name == QStringLiteral("replayrules.cfg")) {
            content = HubNode::emptyList();
            content.set(QStringLiteral("ReplayStream"), stream, XmlList::eSetCreate);
        }
        if (!writeFile(rules + QLatin1Char('/') + name, content.toBinary()))
            return name;
    }
    return QString();
}

// Starts the node's hub and has its node manager's stand-in announce rule
// set 1. What did not happen, empty when all did.
inline QString startNode(HubNode& node, int waitMs)
{
    if (!node.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
        return QStringLiteral("the hub did not start");
    node.command(QStringLiteral("start"));
    if (node.waitFor(QStringLiteral("started"), waitMs) < 0)
        return QStringLiteral("the node did not say started");
    node.command(QStringLiteral("rules 1"));
    if (node.waitFor(QStringLiteral("rules 1"), waitMs) < 0)
        return QStringLiteral("the node did not announce rule set 1");
    return QString();
}

// This process as one of the node's, before its context attaches to the hub.
inline void joinNode(HubNode const& node)
{
    QProcessEnvironment const environment = node.environment();
    for (char const* variable : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(variable, environment.value(QString::fromLatin1(variable)).toLocal8Bit());
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
    Quarn::FixedPath::reset();
    Quarn::FixedPath::initialize();
}

// The body of a ResyncRequest from the data sink; the last resync time is
// written only when given. The stream is this scene's unless named.
struct RequestS {
    QString msSource;
    QString msTarget;
    QString msDisplay;
    QString msType;
    QString msCookie;
    XmlList moSourceRoute;
    QString msSender;
    std::optional<unsigned> moLastResync;
    unsigned muiReplayId = REPLAY_ID;
    QString msStoreName = QStringLiteral("mirror-30");
};

inline XmlList requestBody(RequestS const& request)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("SourcePath"), request.msSource, XmlList::eSetModify);
    body.set(QStringLiteral("TargetPath"), request.msTarget, XmlList::eSetModify);
    body.set(QStringLiteral("TargetDisplay"), request.msDisplay, XmlList::eSetModify);
    body.set(QStringLiteral("Type"), request.msType, XmlList::eSetModify);
    body.set(QStringLiteral("Cookie"), request.msCookie, XmlList::eSetModify);
    body.set(QStringLiteral("StoreName"), request.msStoreName, XmlList::eSetModify);
    body.set(QStringLiteral("ReplayId"), request.muiReplayId, XmlList::eSetModify);
    if (request.moLastResync)
        body.set(QStringLiteral("LastResync"), *request.moLastResync, XmlList::eSetModify);
    body.set(QStringLiteral("SourceRoute"), request.moSourceRoute, XmlList::eSetModify);
    body.set(QStringLiteral("Sender"), request.msSender, XmlList::eSetModify);
    return body;
}

// Message handlers of one session, each taking its message as handled; all
// of them are removed again by removeAll or at the latest when the set goes.
class HandlerSet {
public:
    HandlerSet() = default;
    HandlerSet(HandlerSet const&) = delete;
    HandlerSet& operator=(HandlerSet const&) = delete;
    ~HandlerSet() { removeAll(); }

    void on(QString const& name, std::function<void(Msg const&)> const& act)
    {
        Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([act](Msg const& msg) {
            act(msg);
            return Quarn::eMsgResultHandled;
        }));
        Msg::addHandler(name, handler);
        mtHandlers.append({name, handler});
    }

    void removeAll()
    {
        for (auto const& handler : mtHandlers)
            Msg::removeHandler(handler.first, handler.second);
        mtHandlers.clear();
    }

private:
    QList<QPair<QString, Quarn::MsgHandlerPointer>> mtHandlers;
};

// The "Value" of each TotalReceive the distributor's stand-in got.
inline QList<quint64> totalReceived(HubNode const& node)
{
    QList<quint64> values;
    QString const log = QString::fromUtf8(readFile(node.home() + QStringLiteral("/distributor_helper.log")));
    for (QString const& line : log.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("got TotalReceive ")))
            continue;
        for (QString const& item : line.split(QLatin1Char(' ')))
            if (item.startsWith(QStringLiteral("Value=")))
                values.append(item.mid(6).toULongLong());
    }
    return values;
}

// Waits, up to the time given, until no receiver or sender process of this
// node runs.
inline void waitForQuiet(HubNode const& node, int waitMs)
{
    QDeadlineTimer const deadline(waitMs);
    while (!deadline.hasExpired()) {
        QProcess pgrep;
        pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), node.home() + QStringLiteral("/bin/resync")});
        pgrep.waitForFinished(60000);
        if (pgrep.readAllStandardOutput().trimmed().isEmpty())
            return;
        QThread::msleep(50);
    }
}

} // namespace AcceptorScene

#endif
