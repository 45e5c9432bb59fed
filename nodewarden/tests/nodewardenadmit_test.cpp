// Real hub programs on this machine, each starting the real node manager at
// start of day: a master finds a node, admits it and lets it go again; a hub
// of another network and a replayed post cannot change the node; a cloud
// node's password never shows in a trace, a log record or a reply.

#include "nodewarden/postproof.h"

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/suitekey.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QDomDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'd');
QByteArray const OTHER_KEY = QByteArray(64, 'e');
int const WAIT_MS = 60000;
QString const MASTER = QStringLiteral("master@0001");
QString const NODE = QStringLiteral("node@0002");
QString const XENO = QStringLiteral("xeno@0003");
QString const RELAY = QStringLiteral("relay@0004");
QString const CLOUD = QStringLiteral("cloudstore");
QString const PASSWORD = QStringLiteral("Zebra-Pa55word-4711");
QString const APP_KEY = QStringLiteral("AppKey-0815-secret");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList addresses(QString const& address)
{
    XmlList list = emptyList();
    list.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    return list;
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    list.get(out, name);
    return out;
}

// A file's list without the version element a save stamps on it.
QByteArray contentOf(QString const& path)
{
    Quarn::Config file(path, QString());
    QDomDocument document = file.getXmlDoc();
    QDomElement version = document.documentElement().firstChildElement(Quarn::Config::VERSION_ELEMENT);
    if (!version.isNull())
        document.documentElement().removeChild(version);
    return file.toBinary();
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A message the helper reported: "got <name> <machine> <cookie> <hex body>".
struct Got {
    QString msName;
    QString msMachine;
    QString msCookie;
    XmlList moBody;
};

Got parse(QString const& line)
{
    QStringList const words = line.split(QLatin1Char(' '));
    Got got;
    if (words.size() != 5 || words[0] != QStringLiteral("got"))
        return got;
    got.msName = words[1];
    got.msMachine = words[2];
    got.msCookie = words[3];
    got.moBody.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
    return got;
}

// The log records a log keeper got, one by one (buffered ones too).
QList<XmlList> logRecords(Got const& got)
{
    QList<XmlList> records;
    if (got.msName == QLatin1String("LogKeeperWriteLog"))
        records.append(got.moBody);
    for (XmlListIterator it = got.moBody.first(QStringLiteral("buffer")); !it.isNull();
         it.next(QStringLiteral("buffer")))
        records.append(it.getXmlList());
    return records;
}

// A body as the helper takes it: "-" for an empty one.
QString hexOf(XmlList const& body)
{
    QString const hex = QString::fromLatin1(body.toBinary().toHex());
    return hex.isEmpty() ? QStringLiteral("-") : hex;
}

// A msg_helper attached to a hub: sends requests, waits for answers.
class Helper {
public:
    bool start(HubNode& node, QStringList const& arguments = {})
    {
        return node.attach(moProgram, QStringLiteral(QUARN_MSG_HELPER), arguments) &&
               moProgram.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                 WAIT_MS) >= 0;
    }

    void send(QString const& machine, QString const& name, QString const& group, QString const& message,
              XmlList const& body, QString const& cookie = QStringLiteral("-"))
    {
        moProgram.command(
            QStringLiteral("send %1 %2 %3 %4 %5 %6").arg(machine, name, group, message, cookie, hexOf(body)));
    }

    void post(unsigned thread, QString const& message, XmlList const& body)
    {
        moProgram.command(QStringLiteral("post %1 %2 %3").arg(thread).arg(message, hexOf(body)));
    }

    // A request to this machine's node manager; its answer.
    XmlList ask(QString const& message, XmlList const& body, QString const& replyName)
    {
        QString const cookie = QStringLiteral("c%1").arg(++miCookie);
        send(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"), message, body, cookie);
        int const at = moProgram.waitFor(
            [&](QString const& line) {
                Got const got = parse(line);
                return got.msName == replyName && got.msCookie == cookie;
            },
            WAIT_MS, miSeen);
        if (at < 0)
            return XmlList();
        return parse(moProgram.lines()[at]).moBody;
    }

    // Asks for node information until `accept` likes it.
    XmlList nodeInfoUntil(std::function<bool(XmlList const&)> const& accept)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        XmlList info;
        while (!deadline.hasExpired()) {
            info = ask(QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("NodeInfoReply"));
            if (accept(info))
                return info;
            QThread::msleep(500);
        }
        return info;
    }

    // The index of the first message from `from` on that `accept` likes.
    int waitFor(std::function<bool(Got const&)> const& accept, int from = 0)
    {
        return moProgram.waitFor([&](QString const& line) { return accept(parse(line)); }, WAIT_MS, from);
    }

    QStringList const& lines() const { return moProgram.lines(); }
    void finish() { moProgram.finish(WAIT_MS); }

private:
    HubLineProgram moProgram;
    int miCookie = 0;
    int miSeen = 0;
};

XmlList machineItem(XmlList const& info, QString const& name)
{
    for (XmlListIterator it = info.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        if (it.getString(QStringLiteral("Name")) == name)
            return it.getXmlList();
    }
    return XmlList();
}

QString stateOf(XmlList const& info, QString const& name, QString const& key)
{
    XmlList const item = machineItem(info, name);
    XmlList const states = listOf(item, QStringLiteral("States"));
    XmlListIterator const it = states.first(key);
    if (it.isNull())
        return QString();
    return it.type() == XmlList::eTypeBool ? (it.getBool() ? QStringLiteral("true") : QStringLiteral("false"))
                                           : it.getString();
}

class NodeWardenAdmitTest : public ::testing::Test {
protected:
    HubNode& node(QString const& machine, QByteArray const& key, bool nodeWarden = true)
    {
        mtNodes.emplace_back(new HubNode(machine, mDir.filePath(machine), key));
        HubNode& added = *mtNodes.back();
        added.reservePorts();
        if (nodeWarden) {
            added.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
            added.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        }
        // Traces go to files, at a level that shows what the node managers do.
        added.profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"), XmlList::eSetModify);
        return added;
    }

    static void makeMaster(HubNode& master, XmlList const& nodeList)
    {
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), master.machine(), XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        master.addConfig(QStringLiteral("nodewarden.cfg"), nodeList);
    }

    // Starts a hub without a node manager of its own: `warden` stands in
    // for it and starts the hub's network, so that it can send posts.
    static bool startRelay(HubNode& relay, Helper& warden)
    {
        if (!relay.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) ||
            !warden.start(relay, {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                                  QStringLiteral("NodeWarden")}))
            return false;
        warden.post(3, QStringLiteral("HubMpxStartNetworkPost"), emptyList());
        return relay.waitForLinkListener(WAIT_MS);
    }

    static void startHub(HubNode& node)
    {
        ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(node.waitForLinkListener(WAIT_MS));
    }

    // The cloud node, with its account as an administrator would write it.
    static XmlList cloudEntry()
    {
        XmlList account = emptyList();
        account.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
        account.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
        account.set(QStringLiteral("AppKey"), APP_KEY, XmlList::eSetModify);
        XmlList configuration = emptyList();
        configuration.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
        configuration.set(QStringLiteral("Authorization"), account, XmlList::eSetModify);
        XmlList details = emptyList();
        details.set(QStringLiteral("Name"), CLOUD, XmlList::eSetModify);
        details.set(QStringLiteral("Type"), QStringLiteral("AmazonS3"), XmlList::eSetModify);
        details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), CLOUD, XmlList::eSetModify);
        entry.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
        entry.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
        return entry;
    }

    static XmlList authorizeBody(QString const& name, bool state, bool await)
    {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        body.set(QStringLiteral("State"), state, XmlList::eSetModify);
        body.set(QStringLiteral("AwaitValidation"), await, XmlList::eSetModify);
        return body;
    }

    // Whether a log record from `source` names `machine` with `reason`.
    static bool isRefusal(XmlList const& record, QString const& source, QString const& machine, QString const& reason)
    {
        QString from;
        QString named;
        QString why;
        record.get(from, QStringLiteral("Source"));
        record.get(named, QStringLiteral("%1m"));
        record.get(why, QStringLiteral("%2s"));
        return from == source && named == machine && why == reason;
    }

    // What a flood of unsigned probe posts left.
    struct FloodS {
        int miWritten;       // refusals written to the system log
        unsigned muiCounted; // refusals counted in later records
        qint64 miElapsedMs;
        QString msTraces;    // the target's trace folder
    };

    // Starts a master tracing at `level`, with a log keeper and a relay, and
    // sends it `posts` probe posts without a proof, each on a link of its own
    // from the relay's hub. Returns once each refusal is written or counted
    // (refusals are counted in windows of three seconds), or the wait is
    // over; endFlood() stops it all.
    FloodS floodUnsignedProbes(int posts, QString const& level)
    {
        FloodS flood{0, 0, 0, QString()};
        // A short window, so that the count comes while the test waits.
        QByteArray const savedWindow = qgetenv("QUARN_REFUSAL_LOG_SECONDS");
        qputenv("QUARN_REFUSAL_LOG_SECONDS", "3");
        HubNode& target = node(NODE, SUITE_KEY);
        target.profile().set(QStringLiteral("DefaultTraceLevel"), level, XmlList::eSetModify);
        makeMaster(target, emptyList());
        mpoFloodTarget = &target;
        flood.msTraces = target.home() + QStringLiteral("/runtime/trace");
        bool const started = target.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) && target.waitForLinkListener(WAIT_MS);
        if (savedWindow.isNull())
            qunsetenv("QUARN_REFUSAL_LOG_SECONDS");
        else
            qputenv("QUARN_REFUSAL_LOG_SECONDS", savedWindow);
        EXPECT_TRUE(started);
        EXPECT_TRUE(mFloodLog.start(target, {QStringLiteral("--name"), QStringLiteral("LogKeeper"),
                                             QStringLiteral("--ready")}));
        HubNode& relay = node(RELAY, SUITE_KEY, false);
        mpoFloodRelay = &relay;
        bool const relayed = startRelay(relay, mFloodRelay);
        EXPECT_TRUE(relayed);
        if (!started || !relayed)
            return flood;

        XmlList probe = emptyList();
        probe.set(QStringLiteral("Destination Details"), addresses(target.address()), XmlList::eSetModify);
        probe.set(QStringLiteral("ProbeMasterName"), XENO, XmlList::eSetModify);
        probe.set(QStringLiteral("ProbeAuthState"), true, XmlList::eSetModify);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < posts; ++i)
            mFloodRelay.post(3, QStringLiteral("HubMpxProbePost"), probe);
        mFloodLog.waitFor([&](Got const& got) {
            for (XmlList const& record : logRecords(got)) {
                if (isRefusal(record, NODE, QStringLiteral("xeno"), QStringLiteral("no proof")))
                    ++flood.miWritten;
                QString peer;
                QString count;
                if (record.get(peer, QStringLiteral("%2s")) && record.get(count, QStringLiteral("%1i")) &&
                    peer == QStringLiteral("127.0.0.1"))
                    flood.muiCounted += count.toUInt();
            }
            return flood.miWritten + static_cast<int>(flood.muiCounted) >= posts || flood.miWritten > posts / 2;
        });
        flood.miElapsedMs = clock.elapsed();
        return flood;
    }

    void endFlood()
    {
        mFloodRelay.finish();
        mFloodLog.finish();
        if (mpoFloodRelay != nullptr)
            EXPECT_TRUE(mpoFloodRelay->stop());
        if (mpoFloodTarget != nullptr)
            EXPECT_TRUE(mpoFloodTarget->stop());
    }

    // The lines holding `text` in the trace files under `folder`.
    static int traceCount(QString const& folder, char const* text)
    {
        int count = 0;
        QDirIterator files(folder, QDir::Files);
        while (files.hasNext())
            count += static_cast<int>(readAll(files.next()).count(text));
        return count;
    }

    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    Helper mFloodLog;
    Helper mFloodRelay;
    HubNode* mpoFloodTarget = nullptr;
    HubNode* mpoFloodRelay = nullptr;
};

} // namespace

TEST_F(NodeWardenAdmitTest, MasterFindsAdmitsAndReleasesANodeThatNobodyElseCanChange)
{
    HubNode& master = node(MASTER, SUITE_KEY);
    master.addService(QStringLiteral("CatalogStore"), QStringLiteral(QUARN_CATALOGSTORE_HELPER), 3);
    XmlList list = emptyList();
    list.set(QStringLiteral("Machine"), cloudEntry(), XmlList::eSetCreate);
    makeMaster(master, list);
    HubNode& target = node(NODE, SUITE_KEY);
    XmlList unadmitted = emptyList();
    unadmitted.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
    target.profile().set(QStringLiteral("Quarn"), unadmitted, XmlList::eSetModify);
    startHub(master);
    startHub(target);

    Helper logKeeper;
    ASSERT_TRUE(logKeeper.start(master, {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}));
    Helper console;
    ASSERT_TRUE(console.start(master));

    // Discovery: the node answers with its profile; the master keeps a copy
    // and lists the node, not admitted.
    XmlList discover = emptyList();
    discover.set(QStringLiteral("Discover"), NODE, XmlList::eSetModify);
    discover.set(QStringLiteral("Data"), addresses(target.address()), XmlList::eSetModify);
    console.send(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                 QStringLiteral("DiscoverNodePost"), discover);
    XmlList info = console.nodeInfoUntil([](XmlList const& got) {
        QString const hub = stateOf(got, NODE, QStringLiteral("HubState"));
        return !hub.isEmpty() && hub != QStringLiteral("Unknown");
    });
    EXPECT_EQ(stateOf(info, NODE, QStringLiteral("Authorized")), QStringLiteral("false"));
    QString const copy = master.home() + QStringLiteral("/db/master/profiles/") + NODE + QStringLiteral(".cfg");
    ASSERT_TRUE(QFileInfo::exists(copy));

    // Admission: the node takes its new profile and confirms it.
    QByteArray const profileBefore = readAll(target.configPath(QStringLiteral("profile.cfg")));
    XmlList const admitted =
        console.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(NODE, true, true), QStringLiteral("NodeAuthorizeReply"));
    bool result = false;
    EXPECT_TRUE(admitted.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    Quarn::Config const profile(target.configPath(QStringLiteral("profile.cfg")), QString());
    XmlList const stanza = listOf(profile, QStringLiteral("Quarn"));
    QString named;
    stanza.get(named, QStringLiteral("Master"));
    EXPECT_EQ(named, MASTER);
    bool authorized = false;
    stanza.get(authorized, QStringLiteral("Authorized"));
    EXPECT_TRUE(authorized);
    EXPECT_EQ(readAll(target.configPath(QStringLiteral("profile.bak"))), profileBefore);
    info = console.nodeInfoUntil([](XmlList const& got) {
        QString const hub = stateOf(got, NODE, QStringLiteral("HubState"));
        return hub == QStringLiteral("Authorized") || hub == QStringLiteral("Connected");
    });
    EXPECT_EQ(stateOf(info, NODE, QStringLiteral("Authorized")), QStringLiteral("true"));
    for (QString const& name : {MASTER, NODE}) {
        XmlList const os = listOf(machineItem(info, name), QStringLiteral("OsDetails"));
        unsigned type = 0;
        EXPECT_TRUE(os.get(type, QStringLiteral("Type"))) << name.toStdString();
        EXPECT_EQ(type, 3u) << name.toStdString();
        QString osName;
        os.get(osName, QStringLiteral("OsName"));
        EXPECT_EQ(osName, QStringLiteral("Linux")) << name.toStdString();
    }

    // The node's records reach the master's log keeper once it is linked.
    QByteArray const listBefore = contentOf(target.configPath(QStringLiteral("nodewarden.cfg")));
    QByteArray const admittedProfile = contentOf(target.configPath(QStringLiteral("profile.cfg")));

    // A master of another network (another suite key) tries to admit the
    // node: the node drops the probe and says so.
    HubNode& xeno = node(XENO, OTHER_KEY);
    makeMaster(xeno, [&target] {
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
        entry.set(QStringLiteral("NetDetails"), addresses(target.address()), XmlList::eSetModify);
        entry.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
        XmlList xenoList = emptyList();
        xenoList.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        return xenoList;
    }());
    QString const xenoCopy = xeno.home() + QStringLiteral("/db/master/profiles/") + NODE + QStringLiteral(".cfg");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(xenoCopy).absolutePath()));
    {
        QFile file(xenoCopy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(readAll(copy));
    }
    startHub(xeno);
    Helper xenoConsole;
    ASSERT_TRUE(xenoConsole.start(xeno));
    XmlList const taken = xenoConsole.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(NODE, true, false),
                                          QStringLiteral("NodeAuthorizeReply"));
    EXPECT_TRUE(taken.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result) << "the other master admits the node in its own list";
    int const refused = logKeeper.waitFor([](Got const& got) {
        for (XmlList const& record : logRecords(got)) {
            if (isRefusal(record, NODE, QStringLiteral("xeno"), QStringLiteral("proof does not match")))
                return true;
        }
        return false;
    });
    EXPECT_GE(refused, 0) << logKeeper.lines().join(QLatin1Char('\n')).left(4000).toStdString();

    // A genuine probe, sent twice from a hub of this network: the second is
    // a replay and is refused.
    HubNode& relay = node(RELAY, SUITE_KEY, false);
    Helper relayWarden;
    ASSERT_TRUE(startRelay(relay, relayWarden));
    Quarn::Config const masterProfile(master.configPath(QStringLiteral("profile.cfg")), QString());
    XmlList genuine = emptyList();
    genuine.set(QStringLiteral("Destination Details"), addresses(target.address()), XmlList::eSetModify);
    genuine.set(QStringLiteral("ProbeMasterName"), MASTER, XmlList::eSetModify);
    genuine.set(QStringLiteral("ProbeMasterDetails"),
                listOf(listOf(masterProfile, QStringLiteral("Machine")), QStringLiteral("NetDetails")),
                XmlList::eSetModify);
    genuine.set(QStringLiteral("ProbeAuthState"), true, XmlList::eSetModify);
    ASSERT_TRUE(PostProof::sign(genuine, QStringLiteral("HubMpxProbePost"), MASTER, NODE,
                                QByteArray::fromHex(SUITE_KEY), QDateTime::currentSecsSinceEpoch(),
                                Quarn::SuiteKey::randomHex(16)));
    relayWarden.post(3, QStringLiteral("HubMpxProbePost"), genuine);
    relayWarden.post(3, QStringLiteral("HubMpxProbePost"), genuine);
    int const replayed = logKeeper.waitFor([](Got const& got) {
        for (XmlList const& record : logRecords(got)) {
            if (isRefusal(record, NODE, QStringLiteral("master"), QStringLiteral("proof was used before")))
                return true;
        }
        return false;
    });
    EXPECT_GE(replayed, 0) << logKeeper.lines().join(QLatin1Char('\n')).left(4000).toStdString();
    EXPECT_EQ(contentOf(target.configPath(QStringLiteral("profile.cfg"))).toStdString(), admittedProfile.toStdString());
    EXPECT_EQ(contentOf(target.configPath(QStringLiteral("nodewarden.cfg"))).toStdString(), listBefore.toStdString());

    // The cloud node: its account lives in a root-only file, the catalogue
    // store gets it to log in, and it is admitted.
    QByteArray const masterList = readAll(master.configPath(QStringLiteral("nodewarden.cfg")));
    EXPECT_FALSE(masterList.contains(PASSWORD.toUtf8()));
    EXPECT_TRUE(masterList.contains("CredentialsFile"));
    XmlList const cloud = console.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(CLOUD, true, true),
                                      QStringLiteral("NodeAuthorizeReply"));
    result = false;
    EXPECT_TRUE(cloud.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    EXPECT_TRUE(readAll(master.home() + QStringLiteral("/catalogstore_helper.log"))
                    .contains(QStringLiteral("got MdsCloudAuthMsg %1 node=%2 password=yes").arg(MASTER, CLOUD).toUtf8()));
    info = console.nodeInfoUntil(
        [](XmlList const& got) { return stateOf(got, CLOUD, QStringLiteral("Authorized")) == QStringLiteral("true"); });
    EXPECT_FALSE(machineItem(info, CLOUD).first(QStringLiteral("AgentlessDetails")).isNull());

    // Release: the node's distributor is told to run no rules.
    XmlList const released = console.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(NODE, false, true),
                                         QStringLiteral("NodeAuthorizeReply"));
    result = false;
    EXPECT_TRUE(released.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    QString const distributorLog = target.home() + QStringLiteral("/distributor_helper.log");
    QDeadlineTimer const deadline(WAIT_MS);
    while (!readAll(distributorLog).contains(QStringLiteral("got DistribNewRulesRequest %1 RulesSetId=0").arg(NODE).toUtf8()) &&
           !deadline.hasExpired())
        QThread::msleep(200);
    EXPECT_TRUE(readAll(distributorLog).contains(QStringLiteral("got DistribNewRulesRequest %1 RulesSetId=0").arg(NODE).toUtf8()));

    relayWarden.finish();
    xenoConsole.finish();
    console.finish();
    logKeeper.finish();
    EXPECT_TRUE(relay.stop());
    EXPECT_TRUE(xeno.stop());
    EXPECT_TRUE(target.stop());
    EXPECT_TRUE(master.stop());

    // No password anywhere: traces, logs, lists, replies of the whole run
    // (the account's own file aside).
    QByteArray const utf8 = PASSWORD.toUtf8();
    QByteArray const utf16(reinterpret_cast<char const*>(PASSWORD.utf16()), PASSWORD.size() * 2);
    int files = 0;
    QDirIterator it(mDir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        if (path.contains(QStringLiteral("/db/config/credentials/")))
            continue;
        ++files;
        QByteArray const bytes = readAll(path);
        EXPECT_FALSE(bytes.contains(utf8) || bytes.contains(utf16) || bytes.contains(APP_KEY.toUtf8()))
            << path.toStdString();
    }
    EXPECT_GT(files, 0);
    int traces = 0;
    QDirIterator traceFiles(master.home() + QStringLiteral("/runtime/trace"), QDir::Files);
    while (traceFiles.hasNext()) {
        traceFiles.next();
        ++traces;
    }
    EXPECT_GT(traces, 0);
    for (Helper const* helper : {&console, &logKeeper, &xenoConsole, &relayWarden}) {
        for (QString const& line : helper->lines()) {
            Got const got = parse(line);
            EXPECT_FALSE(got.moBody.toBinary().contains(utf8)) << got.msName.toStdString();
            EXPECT_FALSE(line.contains(PASSWORD));
        }
    }
}

TEST_F(NodeWardenAdmitTest, AFloodOfUnsignedProbesFromOneSenderIsRecordedOnceWithACount)
{
    int const POSTS = 150;
    FloodS const flood = floodUnsignedProbes(POSTS, QStringLiteral("TraceVerbose"));
    // What the node manager got (a post the relay could not hand over
    // never reached it), and the refusals it traced.
    int const received = traceCount(flood.msTraces, "Entry ProbeMasterName");
    int const traced = traceCount(flood.msTraces, "Refused 'HubMpxProbePost'");
    EXPECT_GT(received, POSTS / 2);
    EXPECT_EQ(flood.miWritten + static_cast<int>(flood.muiCounted), received)
        << mFloodLog.lines().join(QLatin1Char('\n')).left(4000).toStdString();
    EXPECT_GE(flood.muiCounted, 1u);
    // One record in each window of three seconds the flood lasted, in the
    // system log and in the trace.
    EXPECT_LE(flood.miWritten, 1 + static_cast<int>(flood.miElapsedMs / 3000)) << flood.miElapsedMs << " ms";
    EXPECT_EQ(traced, flood.miWritten);
    endFlood();
}

TEST_F(NodeWardenAdmitTest, AtTheDefaultTraceLevelAFloodOfUnsignedProbesWritesNoTraceLinePerPost)
{
    int const POSTS = 150;
    FloodS const flood = floodUnsignedProbes(POSTS, QStringLiteral("TraceNormal"));
    int const refused = flood.miWritten + static_cast<int>(flood.muiCounted);
    EXPECT_GT(refused, POSTS / 2) << mFloodLog.lines().join(QLatin1Char('\n')).left(4000).toStdString();
    // The links, their sockets, the lists the posts were read from and their
    // arrival in the node manager are for detailed traces; what stays is one
    // refusal (and a count) in each window, as in the system log.
    int perPost = 0;
    for (char const* text : {"'MpxAccept'", "Check if a machine has connected", "HubMpxPeerAddress",
                             "ProbeMasterName", "'HubMpxProbePost' from", "Got a Node Probe"})
        perPost += traceCount(flood.msTraces, text);
    EXPECT_LE(perPost, 4) << "of " << refused << " posts refused";
    EXPECT_EQ(traceCount(flood.msTraces, "Refused 'HubMpxProbePost'"), flood.miWritten);
    endFlood();
}
