#ifndef REPLICATION_CATALOGSTORE_STORE_TESTS_CATALOGSTORETEST_H
#define REPLICATION_CATALOGSTORE_STORE_TESTS_CATALOGSTORETEST_H

// A one-node suite for the catalogue store's tests: a hub program with a home
// of the test's own whose registry names a repository and a catalogue store,
// the real node manager and the repository stand-in (or the real repository
// program) at start of day, the store program, a stand-in log keeper
// (msg_helper as "LogKeeper") that reports every system-log entry, and the
// store's configuration with the Java settings of the build and ports of the
// test's own.

#include "test/support/hubnode.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/config.h"
#include "baselibrary/tests/lucenetest.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <boost/make_shared.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace CatalogStoreTest {

int const WAIT_MS = 150000;
QByteArray const SUITE_KEY = QByteArray(64, 'c');

// One system-log entry of the store.
struct EntryS {
    QString msCategory;
    unsigned muiLevel = 0;
    QString msText;
    QString msString;
    unsigned muiNumber = 0;
};

inline bool javaAvailable()
{
#if defined(QUARN_SEARCHSERVER_CLASSPATH) && defined(QUARN_JAVA_EXECUTABLE)
    return QFileInfo(QStringLiteral(QUARN_JAVA_EXECUTABLE)).isExecutable();
#else
    return false;
#endif
}

// One running search server: its process, port and the arguments after the
// server class.
struct ServerS {
    qint64 pid = 0;
    unsigned port = 0;
    QStringList arguments;
};

// The search servers that run with one of `ports`.
inline QList<ServerS> serverProcessesOn(QList<unsigned> const& ports)
{
    QList<ServerS> found;
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        QString const folder = processes.next();
        QFile file(folder + QStringLiteral("/cmdline"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QList<QByteArray> const words = file.readAll().split('\0');
        int const at = static_cast<int>(words.indexOf("indexsock.SocketServer"));
        int const port = static_cast<int>(words.indexOf("-p"));
        if (at < 0 || port < 0 || port + 1 >= words.size())
            continue;
        ServerS server;
        server.port = words[port + 1].toUInt();
        if (!ports.contains(server.port))
            continue;
        server.pid = QFileInfo(folder).fileName().toLongLong();
        for (int i = at + 1; i < words.size(); ++i)
            if (!words[i].isEmpty())
                server.arguments.append(QString::fromUtf8(words[i]));
        found.append(server);
    }
    return found;
}

// The search servers that run with one of `ports`: port -> arguments after
// the server class.
inline QMap<unsigned, QStringList> serversOn(QList<unsigned> const& ports)
{
    QMap<unsigned, QStringList> found;
    for (ServerS const& server : serverProcessesOn(ports))
        found.insert(server.port, server.arguments);
    return found;
}

// A port for one of the store's search servers, kept from every other test
// program of the machine until this one ends. A server binds its port only
// when the store starts it, each after the one before it is up: seconds after
// the port was chosen, and longer under load. A port merely seen free may
// meanwhile go to another test's hub or server, and the store then ends its
// start-up. So the ports come from a range that freeListenPort() never hands
// out, and each is reserved as freeListenPort() reserves its own
// (QuarnTestPorts::reserve): in one place, whatever temporary folder each
// test program uses.
inline unsigned storePort(QList<unsigned> const& others)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto const port = static_cast<unsigned>(QRandomGenerator::global()->bounded(12000, 20000));
        if (others.contains(port))
            continue;
        {
            Quarn::TCPSocketListen const probe(QStringLiteral("TestProbePort"),
                                               Quarn::NetAddress(QHostAddress::LocalHost, port), 1);
            if (!probe.isValid())
                continue;
        }
        if (QuarnTestPorts::reserve(port))
            return port;
    }
    return freeListenPort();
}

class StoreNode {
public:
    // Ports: multi, snapshot, version, fast retention, slow retention.
    static int const SERVERS = 5;

    StoreNode() : moNode(QStringLiteral("catalog@0001"), moDir.filePath(QStringLiteral("node")), SUITE_KEY)
    {
        // Kept for a look after the test when asked.
        if (qEnvironmentVariableIsSet("QUARN_TEST_KEEP")) {
            moDir.setAutoRemove(false);
            std::fprintf(stderr, "test home kept in %s\n", qPrintable(moDir.path()));
        }
        for (int i = 0; i < SERVERS; ++i)
            mtPorts.append(storePort(mtPorts));
    }

    ~StoreNode() { stop(); }

    HubNode& node() { return moNode; }
    QList<unsigned> const& ports() const { return mtPorts; }
    // The trace level of the node's programs, before the start
    // ("TraceVerbose" unless set).
    void setTraceLevel(QString const& level) { msTraceLevel = level; }
    // The repository program the hub starts, before the start (the
    // stand-in unless set).
    void setRepositoryProgram(QString const& program) { msRepositoryProgram = program; }
    QString catalog() const { return moDir.filePath(QStringLiteral("catalog")); }
    QString repository() const { return moDir.filePath(QStringLiteral("repository")); }

    // The store's configuration: Java settings, test ports, a small heap.
    Quarn::XmlList storeConfig() const
    {
        Quarn::XmlList config = HubNode::emptyList();
#if defined(QUARN_SEARCHSERVER_CLASSPATH) && defined(QUARN_JAVA_EXECUTABLE)
        config.set(QStringLiteral("JavaExecutable"), QStringLiteral(QUARN_JAVA_EXECUTABLE), Quarn::XmlList::eSetModify);
        config.set(QStringLiteral("Classpath"), QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH), Quarn::XmlList::eSetModify);
#endif
        config.set(QStringLiteral("JavaArguments"), QStringLiteral("-Xmx96m"), Quarn::XmlList::eSetModify);
        setPorts(config);
        return config;
    }

    // Sets the store's port keys in `config` to the test's ports.
    void setPorts(Quarn::XmlList& config) const
    {
        char const* const keys[] = {"MultiPort", "SnapshotPort", "VersionPort", "FastRetentionPort",
                                    "SlowRetentionPort"};
        for (int i = 0; i < SERVERS; ++i)
            config.set(QLatin1String(keys[i]), mtPorts[i], Quarn::XmlList::eSetModify);
    }

    // Starts the hub with the node manager (when asked), the repository
    // (when asked) and the store at start of day, and the log keeper.
    // Without `withRepository` the test stands in for the repository itself.
    bool start(Quarn::XmlList const& config, bool nodeWarden = true, bool withRepository = true)
    {
        if (!QDir().mkpath(catalog()) || !QDir().mkpath(repository()))
            return false;
        moNode.addRegistryValue(QStringLiteral("Home"), moNode.home());
        moNode.addRegistryValue(QStringLiteral("Repository"), repository());
        moNode.addRegistryValue(QStringLiteral("CatalogStore"), catalog());
        moNode.addConfig(QStringLiteral("catalogstore.cfg"), config);
        // A network of its own, as a one-node suite is: the node's log
        // keeper takes the entries.
        Quarn::XmlList network = HubNode::emptyList();
        network.set(QStringLiteral("Master"), moNode.machine(), Quarn::XmlList::eSetModify);
        network.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Quarn"), network, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("DefaultTraceLevel"), msTraceLevel, Quarn::XmlList::eSetModify);
        if (nodeWarden)
            moNode.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        if (withRepository)
            moNode.addService(QStringLiteral("Repository"), msRepositoryProgram, 2);
        moNode.addService(QStringLiteral("CatalogStore"), QStringLiteral(QUARN_CATALOGSTORE_PROGRAM), 3, true);
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM), WAIT_MS))
            return false;
        return startLogKeeper();
    }

    // Started with the test standing in for the repository, and up.
    bool startWithoutRepository()
    {
        return start(storeConfig(), true, false) && waitForEntry(QStringLiteral("%1s has started"), 1, WAIT_MS);
    }

    bool startLogKeeper()
    {
        return moNode.attach(moLogKeeper, QStringLiteral(QUARN_MSG_HELPER),
                             {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}) &&
               moLogKeeper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                   WAIT_MS) >= 0;
    }

    bool stop() { return moNode.stop(WAIT_MS); }

    // The store's entries received so far.
    std::vector<EntryS> entries()
    {
        moLogKeeper.drain();
        std::vector<EntryS> found;
        for (QString const& line : moLogKeeper.lines()) {
            QStringList const words = line.split(QLatin1Char(' '));
            if (words.size() != 5 || words[0] != QStringLiteral("got"))
                continue;
            Quarn::XmlList body;
            body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
            QList<Quarn::XmlList> records;
            if (words[1] == QStringLiteral("LogKeeperWriteLog"))
                records.append(body);
            for (Quarn::XmlListIterator it = body.first(QStringLiteral("buffer")); !it.isNull();
                 it.next(QStringLiteral("buffer")))
                records.append(it.getXmlList());
            for (Quarn::XmlList const& record : records) {
                EntryS entry;
                record.get(entry.msCategory, QStringLiteral("Category"));
                record.get(entry.muiLevel, QStringLiteral("Level"));
                record.get(entry.msText, QStringLiteral("Arg"));
                record.get(entry.msString, QStringLiteral("%1s"));
                QString number;
                // The integer of the text's first or second placeholder.
                if (!record.get(number, QStringLiteral("%1i")))
                    record.get(number, QStringLiteral("%2i"));
                entry.muiNumber = number.toUInt();
                found.push_back(entry);
            }
        }
        return found;
    }

    // Positions of the store's entries with that text.
    std::vector<int> positions(QString const& text)
    {
        std::vector<int> found;
        std::vector<EntryS> const all = entries();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].msCategory == QStringLiteral("Catalogstore") && all[i].msText == text)
                found.push_back(static_cast<int>(i));
        return found;
    }

    EntryS entry(QString const& text)
    {
        for (EntryS const& one : entries())
            if (one.msCategory == QStringLiteral("Catalogstore") && one.msText == text)
                return one;
        return EntryS();
    }

    // Waits until the store has logged `text` `count` times.
    bool waitForEntry(QString const& text, int count = 1, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            if (static_cast<int>(positions(text).size()) >= count)
                return true;
            if (deadline.hasExpired())
                return false;
            moLogKeeper.waitFor([](QString const&) { return true; }, 500,
                                static_cast<int>(moLogKeeper.lines().size()));
        }
    }

    // The lines of the store's trace files that contain `text`.
    QStringList storeTrace(QString const& text) const
    {
        QStringList found;
        QDir const directory(moNode.home() + QStringLiteral("/runtime/trace"));
        for (QString const& name : directory.entryList({QStringLiteral("metadata-store-*.tra")}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (QByteArray const& line : file.readAll().split('\n'))
                if (line.contains(text.toUtf8()))
                    found.append(QString::fromUtf8(line));
        }
        return found;
    }

    // The store's process id, 0 when it does not run.
    qint64 storePid() const
    {
        QList<qint64> const found = hubChildren("catalogstore)");
        return found.isEmpty() ? 0 : found.first();
    }

    // The hub's child processes whose name begins with `name` (as the
    // "(name)" of /proc/<pid>/stat reads: "catalogstore)" is that name
    // alone), zombies left out.
    QList<qint64> hubChildren(QByteArray const& name) const
    {
        QList<qint64> found;
        QByteArray const start = '(' + name;
        QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (processes.hasNext()) {
            QString const folder = processes.next();
            QFile file(folder + QStringLiteral("/stat"));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QList<QByteArray> const stat = file.readAll().split(' ');
            if (stat.size() > 3 && stat[1].startsWith(start) && stat[2] != "Z" &&
                stat[3].toLongLong() == moNode.hubPid())
                found.append(stat[0].toLongLong());
        }
        return found;
    }

    // Waits until `count` servers of the store run (or, with 0, none).
    bool waitForServers(int count, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (serversOn(mtPorts).size() != count) {
            if (deadline.hasExpired())
                return false;
            // Each look reads the command line of every process of the
            // machine, which costs more than the wait saves when done often.
            QThread::msleep(200);
        }
        return true;
    }

private:
    QTemporaryDir moDir;
    HubNode moNode;
    QList<unsigned> mtPorts;
    HubLineProgram moLogKeeper;
    QString msTraceLevel = QStringLiteral("TraceVerbose");
    QString msRepositoryProgram = QStringLiteral(QUARN_REPOSITORY_HELPER);
};

// The configuration file of a versionservice_helper service named `name`,
// started for good by the store (type 2) and taking version events: `record`
// is its record file (empty: none), `exitAfter` the events after which it
// ends once (0: never), `writeIndex` false keeps it from the indexes, and
// each event takes `delaySeconds`.
inline Quarn::XmlList versionServiceFile(QString const& name, QString const& record, unsigned exitAfter = 0,
                                         bool writeIndex = true, unsigned delaySeconds = 0)
{
    Quarn::XmlList config = HubNode::emptyList();
    config.set(QStringLiteral("Version"), 1u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceType"), 2u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceName"), name, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceExe"), QStringLiteral("VersionServiceHelper"), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ReposConnection"), false, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("RawData"), false, Quarn::XmlList::eSetModify);
    Quarn::XmlList types = HubNode::emptyList();
    types.set(QStringLiteral("type"), QStringLiteral("DataOpVersion"), Quarn::XmlList::eSetCreate);
    config.set(QStringLiteral("EventTypes"), types, Quarn::XmlList::eSetModify);
    if (!record.isEmpty())
        config.set(QStringLiteral("RecordFile"), record, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("WriteIndex"), writeIndex, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("DelaySeconds"), delaySeconds, Quarn::XmlList::eSetModify);
    if (exitAfter != 0)
        config.set(QStringLiteral("ExitAfter"), exitAfter, Quarn::XmlList::eSetModify);
    return config;
}


// Helpers of the tests that drive the store through msg_helper contexts.

inline bool attachHelper(StoreNode& store, HubLineProgram& helper, QStringList const& arguments = {})
{
    return store.node().attach(helper, QStringLiteral(QUARN_MSG_HELPER), arguments) &&
           helper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                          WAIT_MS) >= 0;
}

// A msg_helper context standing in for the repository's own context.
inline bool attachRepository(StoreNode& store, HubLineProgram& helper)
{
    return attachHelper(store, helper,
                        {QStringLiteral("--name"), QStringLiteral("Repository"), QStringLiteral("--group"),
                         QStringLiteral("Repository")});
}

inline void send(HubLineProgram& helper, QString const& message, Quarn::XmlList const& body, QString const& cookie)
{
    QString const hex = QString::fromLatin1(body.toBinary().toHex());
    helper.command(QStringLiteral("send - CatalogStore CatalogStore %1 %2 %3")
                       .arg(message, cookie, hex.isEmpty() ? QStringLiteral("-") : hex));
}

// Sends a message to the store and returns the body of its reply; an
// invalid list when none came.
inline Quarn::XmlList ask(HubLineProgram& helper, QString const& message, Quarn::XmlList const& body, QString const& reply)
{
    static int cookies = 0;
    int const from = static_cast<int>(helper.lines().size());
    send(helper, message, body, QStringLiteral("c%1").arg(++cookies));
    int const at = helper.waitFor(
        [&](QString const& line) { return line.startsWith(QStringLiteral("got ") + reply + QLatin1Char(' ')); },
        WAIT_MS, from);
    Quarn::XmlList out;
    if (at >= 0)
        out.fromBinary(QByteArray::fromHex(helper.lines()[at].split(QLatin1Char(' ')).value(4).toLatin1()));
    return out;
}

// A message body as msg_helper takes it: the hex of its binary form, "-"
// for none.
inline QString hexOf(Quarn::XmlList const& body)
{
    QString const hex = QString::fromLatin1(body.toBinary().toHex());
    return hex.isEmpty() ? QStringLiteral("-") : hex;
}

// The body of a "got" line of msg_helper.
inline Quarn::XmlList bodyOfLine(QString const& line)
{
    Quarn::XmlList body;
    body.fromBinary(QByteArray::fromHex(line.split(QLatin1Char(' ')).value(4).toLatin1()));
    return body;
}

// The arguments of a msg_helper that stands in for a node's manager.
inline QStringList const WARDEN_ARGUMENTS{QStringLiteral("--name"), QStringLiteral("NodeWarden"),
                                          QStringLiteral("--group"), QStringLiteral("NodeWarden"),
                                          QStringLiteral("--ready")};

// Tells the hub of `warden` (a stand-in node manager) of `others` and
// starts its network.
inline bool linkHubs(HubLineProgram& warden, std::vector<HubNode*> const& others)
{
    for (HubNode* other : others) {
        Quarn::XmlList details = HubNode::emptyList();
        details.set(QStringLiteral("Address"), other->address(), Quarn::XmlList::eSetCreate);
        details.set(QStringLiteral("ConnectAllowed"), true, Quarn::XmlList::eSetModify);
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("Name"), other->machine(), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("Data"), details, Quarn::XmlList::eSetModify);
        int const from = static_cast<int>(warden.lines().size());
        warden.command(QStringLiteral("post 3 HubMpxAddNodeRequest ") + hexOf(body));
        int const at = warden.waitFor(
            [](QString const& line) { return line.startsWith(QStringLiteral("got HubMpxAddNodeReply ")); }, WAIT_MS,
            from);
        bool success = false;
        if (at < 0 || !bodyOfLine(warden.lines()[at]).get(success, QStringLiteral("Success")) || !success)
            return false;
    }
    warden.command(QStringLiteral("post 3 HubMpxStartNetworkPost -"));
    return true;
}

// Opens the repository's event channel to the store as the repository does:
// a file channel in the repository's folder, whose details the stand-in
// `repository` sends in "CatalogStoreChannelReq"; `sender` is the
// repository's end.
inline bool openEventChannel(StoreNode& store, HubLineProgram& repository, Quarn::Datachannel& sender)
{
    QString const path = store.repository() + QStringLiteral("/repository-events");
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(path, 4 * 1024 * 1024, 32768);
    sender = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    if (!sender.isValid())
        return false;
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    Quarn::XmlList const reply =
        ask(repository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("CatalogStoreChannelReply"));
    Quarn::XmlList receive = HubNode::emptyList();
    return reply.isValid() && reply.get(receive, QStringLiteral("Details")) &&
           sender.connect(receive) == Quarn::Datachannel::eOk;
}

// The test thread attached to the node's own hub, as a context of the node
// (file channels join only contexts of one machine), for the life of the
// object.
class NodeContext {
public:
    explicit NodeContext(HubNode& node, QString const& name = QString(), QString const& group = QString())
    {
        QProcessEnvironment const environment = node.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"}) {
            mtSaved.append(qMakePair(QByteArray(name), qgetenv(name)));
            qputenv(name, environment.value(QLatin1String(name)).toUtf8());
        }
        Quarn::FixedPath::reset();
        Quarn::MsgHandlerAttached::setHubPort(environment.value(QStringLiteral("QUARN_HUB_PORT")).toUInt());
        if (Quarn::FixedPath::initialize())
            mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                          Quarn::Context::eAttachOnce,
                                                          QStringLiteral("Catalogue Store Test"), name, group);
    }
    ~NodeContext()
    {
        mpoContext.reset();
        for (auto const& saved : mtSaved) {
            if (saved.second.isNull())
                qunsetenv(saved.first.constData());
            else
                qputenv(saved.first.constData(), saved.second);
        }
        Quarn::FixedPath::reset();
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
    }

    bool isValid() const { return mpoContext && static_cast<bool>(*mpoContext); }

private:
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    std::unique_ptr<Quarn::Context> mpoContext;
};

// A request to the node manager from `helper`, a msg_helper of the node; its
// answer's "Success", the first such answer after the request.
inline bool askNodeWarden(HubLineProgram& helper, QString const& request, QString const& reply)
{
    int const from = static_cast<int>(helper.lines().size());
    helper.command(QStringLiteral("send - NodeWarden NodeWarden %1 c1 -").arg(request));
    int const at = helper.waitFor([&](QString const& line) { return line.startsWith(QStringLiteral("got ") + reply); },
                                  WAIT_MS, from);
    if (at < 0)
        return false;
    Quarn::XmlList body;
    body.fromBinary(QByteArray::fromHex(helper.lines()[at].split(QLatin1Char(' ')).value(4).toLatin1()));
    bool success = false;
    body.get(success, QStringLiteral("Success"));
    return success;
}

// A msg_helper of the node for requests to its node manager, attached.
inline bool attachWardenClient(HubNode& node, HubLineProgram& helper)
{
    return node.attach(helper, QStringLiteral(QUARN_MSG_HELPER)) &&
           helper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }, WAIT_MS) >=
               0;
}

// A request to the node manager from a msg_helper of the node started for
// it; its answer's "Success".
inline bool askNodeWarden(HubNode& node, QString const& request, QString const& reply)
{
    HubLineProgram helper;
    return attachWardenClient(node, helper) && askNodeWarden(helper, request, reply);
}

// Freezes the store through the node manager, which may take its children
// up only a little after they are ready: a freeze that fails is tried again,
// from the same msg_helper (a sanitized program costs more to start than the
// request). The freezes asked for are counted in `requests`.
inline bool freezeStore(StoreNode& store, int* requests = nullptr)
{
    QDeadlineTimer const deadline(WAIT_MS);
    HubLineProgram helper;
    if (!attachWardenClient(store.node(), helper))
        return false;
    int asked = 1;
    while (!askNodeWarden(helper, QStringLiteral("NodeMgrRepositoryFreezeRequest"),
                          QStringLiteral("NodeMgrRepositoryFreezeReply"))) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
        ++asked;
    }
    if (requests != nullptr)
        *requests = asked;
    return store.waitForEntry(QStringLiteral("Metadata store is frozen"));
}

inline bool waitForTrace(StoreNode& store, QString const& text, int count = 1)
{
    QDeadlineTimer const deadline(WAIT_MS);
    while (static_cast<int>(store.storeTrace(text).size()) < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The index client of the test process on the store's servers, for as long
// as the object lives: an attached context of its own whose home holds the
// servers' tokens and the store's ports, and whose catalogue-store
// directory is the store's. Made again after a restart, whose servers have
// new tokens.
class StoreIndexes {
public:
    explicit StoreIndexes(StoreNode& store) : mbValid(false)
    {
        // A node has a catalogue-store directory only beside a repository.
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(store.catalog()));
        qputenv("QUARN_REPOSITORY", QFile::encodeName(store.repository()));
        mpoAttached = std::make_unique<QuarnTest::AttachedThread>();
        qunsetenv("QUARN_CATALOG_STORE");
        qunsetenv("QUARN_REPOSITORY");
        if (!mpoAttached->isValid() || !QDir().mkpath(Quarn::FixedPath::config()))
            return;
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        store.setPorts(config);
        if (!config.save())
            return;
        for (unsigned const port : store.ports()) {
            QString const token = QStringLiteral("/searchserver-%1.token").arg(port);
            QFile::remove(Quarn::FixedPath::runtime() + token);
            if (!QFile::copy(store.node().home() + QStringLiteral("/runtime") + token,
                             Quarn::FixedPath::runtime() + token))
                return;
        }
        mbValid = true;
    }

    bool isValid() const { return mbValid; }

    // Adds the records of `ids` to the index of `kind` and commits them.
    static bool add(unsigned int kind, unsigned int recordType, QStringList const& ids)
    {
        MdDb db(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), kind);
        if (!db.isConnected() || !db.isFast())
            return false;
        unsigned long long sequence = 1;
        for (QString const& id : ids) {
            MdDb::Command record(MdDbFields().fieldOptions(kind));
            record.addField(QStringLiteral("RecordType"), recordType, QString());
            record.addField(QStringLiteral("StoreId"), 1u, QString());
            record.addField(QStringLiteral("ObjId"), id, QString());
            record.addField(QStringLiteral("EventSeqNum"), sequence++, QString());
            record.addField(QStringLiteral("FileLocation"), QStringLiteral("/data/dir"), QString());
            if (!db.addCommand(record))
                return false;
        }
        db.commit();
        std::uint64_t last = 0;
        return db.noop(last);
    }

    // How many records of the index of `kind` have an id starting with
    // `prefix`.
    static qsizetype count(unsigned int kind, QString const& prefix)
    {
        MdDb db(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), kind);
        MdDb::Command query;
        query.addField(QStringLiteral("ObjId"), prefix, QStringLiteral("P"));
        MdDb::Reply reply;
        if (!db.searchCommand(reply, query, true))
            return 0;
        db.closeIndex();
        return reply.matches();
    }

private:
    std::unique_ptr<QuarnTest::AttachedThread> mpoAttached;
    bool mbValid;
};

} // namespace CatalogStoreTest

#endif
