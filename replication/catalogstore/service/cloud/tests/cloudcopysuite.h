#ifndef REPLICATION_CATALOGSTORE_SERVICE_CLOUD_TESTS_CLOUDCOPYSUITE_H
#define REPLICATION_CATALOGSTORE_SERVICE_CLOUD_TESTS_CLOUDCOPYSUITE_H

// The scene of a cloud copy inside one process, for its tests and its
// benchmark: a real hub with its node manager holding two cloud nodes (two
// applications of one account) on a real quarncloud, real search servers
// for the version and retention indexes, rules that send store 1 to one or
// both clouds, a log keeper stand-in, and a context of the test standing in
// for the catalogue restore program with the repository's restore agent
// behind it (it streams the files the test names through the repository's
// RestoreWriter). setUpSuite() builds it into gSuite; tearDownSuite() ends it.

#include "replication/catalogstore/service/cloud/cloudservice.h"

#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/posfile.h"
#include "replication/catalogstore/store/eventmanager.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/webservice/cloudreceiver.h"
#include "replication/catalogstore/webservice/tests/cloudservice.h"

// Both helpers print texts for failures; the search one's printer is
// renamed here so that the two can meet.
#define PrintTo PrintToLuceneTest
#include "catalogtest.h"
#include "baselibrary/tests/lucenetest.h"
#undef PrintTo
#include "restorejobsuite.h"

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

namespace cloudcopytest {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::ServerProcess;

unsigned const RULE_SET = 7;
// The rule set that sends store 1 to two locations.
unsigned const TWO_LOCATIONS = 8;
unsigned const STORE = 1;

// The cloud service without its handshake with the catalogue store: the
// rules are loaded by the test, the pool started at once.
class TestCloudService : public CloudService {
public:
    bool start(unsigned ruleSet = RULE_SET)
    {
        initialize(CMStarting, eDoNotHonorHubShutdown);
        bool fresh = false;
        if (!moRules.loadRules(ruleSet, fresh) || !moRules.loadMachine(STORE, true)) {
            ADD_FAILURE() << "rules not loaded";
            return false;
        }
        if (!createQueueDirectory()) {
            ADD_FAILURE() << "no queue directory";
            return false;
        }
        loadEventFiles();
        return startThreadPool();
    }
    void stop()
    {
        shutdown();
        ConditionDone done(*this);
        Msg::wait(done, 30);
        release();
    }
    // Files one event as the service's run loop does.
    bool file(MdEvent& event, std::uint64_t family)
    {
        Quarn::Buffer extra;
        QByteArray bytes(8, '\0');
        qToLittleEndian<quint64>(family, bytes.data());
        extra.copy(bytes.constData(), 8);
        return QueuedService::processEvent(event, extra);
    }
    MdRules& rules() { return moRules; }
    // The record of the test cloud's location.
    boost::shared_ptr<CloudRec> locationRecord(bool create = true)
    {
        return serviceRecs()->record(cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION)),
                                     create);
    }
};

inline QByteArray handle(std::uint64_t id)
{
    QByteArray bytes(32, '\0');
    qToLittleEndian<quint64>(id, bytes.data());
    qToLittleEndian<quint64>(STORE, bytes.data() + 8);
    qToLittleEndian<quint32>(1, bytes.data() + 16);
    return bytes;
}

inline QByteArray versionRecord(std::uint64_t sequence, std::uint64_t object, QString const& path,
                                unsigned ruleSet = RULE_SET)
{
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eVersion, STORE, sequence, handle(object),
                                                       QByteArray(32, '\0'), ruleSet, {5});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(path);
    buffer.append(QStringLiteral("alice"));
    buffer.append(QStringLiteral("editor"));
    RepMetadata metadata = CatalogTest::fileMetadata();
    metadata.setType(RepMetadata::eBackup);
    metadata.serialize(buffer);
    return CatalogTest::packed(buffer);
}

inline bool createIndex(unsigned kind, unsigned port, QString const& mode)
{
    MdDbIndexConfig const config;
    Quarn::LuceneComm opener;
    QuarnTest::TestWait wait;
    Quarn::LuceneComm::Command create;
    create.addIndexList(mode, {config.firstIndex(kind)});
    return opener.connect(wait, MdDbFields().fieldOptions(kind), port, false) &&
           opener.indexSelect(wait, create, true) && opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess &&
           opener.indexClose(wait, true);
}

// The catalogue restore program and the repository's agent in one: each
// MetaDataRestoreReq is served with the versions of `files` (object id text
// -> content); an id it does not know gets an error record.
class Repository {
public:
    ~Repository() { stop(); }

    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    while (!mbStop) {
                        Msg const message = Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        if (message.name() != QStringLiteral("MetaDataRestoreReq"))
                            continue;
                        // Each agent on a context of its own, as the
                        // repository starts one per request.
                        std::lock_guard<std::mutex> lock(mMutex);
                        int const number = ++miAgents;
                        mtAgents.emplace_back([this, message, number] {
                            Quarn::Context::run([this, &message] { serve(message); },
                                                Quarn::Context::eContextAttached,
                                                Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Test Agent"),
                                                QStringLiteral("TestAgent%1").arg(number), QStringLiteral("Repository"));
                        });
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Restore"), QStringLiteral("MetadataRestoreName"), QStringLiteral("CatalogStore"));
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mbStop = true;
        }
        mGate.notify_all();
        if (mThread.joinable())
            mThread.join();
        for (std::thread& agent : mtAgents)
            if (agent.joinable())
                agent.join();
        mtAgents.clear();
    }

    void put(QString const& objectId, QString const& diskPath)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mtFiles[objectId] = diskPath;
    }
    // How often each object id was asked for.
    int asked(QString const& objectId)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mtAsked[objectId];
    }
    int requests() const { return miRequests; }

    // The agent that comes to `objectId` next waits there (its item asked
    // for, nothing of it sent) until release(); with `abandon` it then ends
    // its session at once, as an agent whose receiver went away.
    void hold(QString const& objectId)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        msHold = objectId;
        mbHeld = false;
        mbReleased = false;
        mbAbandon = false;
    }
    // Whether an agent waits at the held item within `seconds`.
    bool waitHeld(int seconds)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mGate.wait_for(lock, std::chrono::seconds(seconds), [this] { return mbHeld; });
    }
    void release(bool abandon)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            msHold.clear();
            mbReleased = true;
            mbAbandon = abandon;
        }
        mGate.notify_all();
    }

private:
    // Waits while `objectId` is held, once what was written before it has
    // gone out (`flush`); true when the agent is to go on.
    bool passGate(QString const& objectId, std::function<void()> const& flush)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (msHold.isEmpty() || objectId != msHold)
            return true;
        lock.unlock();
        flush();
        lock.lock();
        mbHeld = true;
        mGate.notify_all();
        mGate.wait(lock, [this] { return mbReleased || mbStop; });
        return !mbAbandon && !mbStop;
    }

    void serve(Msg const& message)
    {
        ++miRequests;
        RestoreJob::AgentSession session;
        session.moData = message.body();
        session.moReceiver = MsgAddress(RestoreJob::listOf(message.body(), QStringLiteral("rec_address")));
        if (!session.open())
            return;
        XmlList const items = session.items();
        for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
            XmlList const item = it.getXmlList();
            std::uint32_t const restoreId = RestoreJob::u32Of(item, QStringLiteral("RestoreId"));
            QString const objectId = RestoreJob::textOf(item, QStringLiteral("obj_id"));
            QString disk;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mtAsked[objectId];
                disk = mtFiles.value(objectId);
            }
            if (!passGate(objectId, [&session] { session.moWriter.flush(); }))
                return;
            if (disk.isEmpty()) {
                session.moWriter.setRestoreId(restoreId);
                session.moWriter.sendError(2, QStringLiteral("The version is no longer in the repository"), objectId);
                continue;
            }
            RestoreJob::TreeWriter writer(session, restoreId);
            writer.object(disk, RestoreJob::textOf(item, QStringLiteral("restore_file_path")), false);
        }
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    }

    std::thread mThread;
    std::atomic<bool> mbStop{false};
    std::atomic<int> miRequests{0};
    std::mutex mMutex;
    int miAgents = 0;
    std::vector<std::thread> mtAgents;
    QHash<QString, QString> mtFiles;
    QHash<QString, int> mtAsked;
    std::condition_variable mGate;
    QString msHold;
    bool mbHeld = false;
    bool mbReleased = false;
    bool mbAbandon = false;
};

struct SuiteS {
    QTemporaryDir dir;
    std::unique_ptr<HubNode> node;
    std::unique_ptr<HubLineProgram> logKeeper;
    std::unique_ptr<Quarn::Context> context;
    std::unique_ptr<cloudtest::CloudService> cloud;
    ServerProcess multi;
    ServerProcess version;
    ServerProcess retention;
    Repository repository;
    bool ready = false;
    QString skip;
};

inline std::unique_ptr<SuiteS> gSuite;

inline XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

QString const SECOND_APPLICATION = QStringLiteral("Second");
QString const SECOND_KEY = QStringLiteral("AppKey-Second-Secret");

// Rule set RULE_SET: replay 1 also sends its "recent" versions to the
// quarncloud node, and with `both` to its second application too.
inline bool writeRules(bool both)
{
    return CatalogTest::writeRuleSet(both ? TWO_LOCATIONS : RULE_SET, [both](XmlList& replay) {
        replay = CatalogTest::editStanzas(
            replay, QStringLiteral("ReplayStream"), QStringLiteral("ReplayId"),
            [both](QString const& id, XmlList& stream) {
                if (id != QLatin1String("1"))
                    return;
                stream.remove(QStringLiteral("Cloud"));
                stream.remove(QStringLiteral("Cloud"));
                for (QString const& application : both ? QStringList{cloudtest::APPLICATION, SECOND_APPLICATION}
                                                       : QStringList{cloudtest::APPLICATION})
                    stream.set(QStringLiteral("Cloud"),
                               CatalogTest::cloudEntry(QStringLiteral("Copy") + application, QStringLiteral("nirvanix"),
                                                       application,
                                                       QStringLiteral("recent"), CatalogTest::policyEntry(1, {2, 3})),
                               XmlList::eSetCreate);
            });
    });
}

inline bool addCloudNode(quint16 port, QString const& name = QStringLiteral("cloud-copy"),
                         QString const& application = cloudtest::APPLICATION, QString const& key = cloudtest::APP_KEY)
{
    XmlList address = emptyList();
    address.set(QStringLiteral("Application"), application, XmlList::eSetModify);
    address.set(QStringLiteral("Url"), QStringLiteral("127.0.0.1"), XmlList::eSetModify);
    address.set(QStringLiteral("Port"), QString::number(port), XmlList::eSetModify);
    address.set(QStringLiteral("BasePath"), QStringLiteral("base"), XmlList::eSetModify);
    XmlList authorization = emptyList();
    authorization.set(QStringLiteral("Username"), cloudtest::USER, XmlList::eSetModify);
    authorization.set(QStringLiteral("Password"), cloudtest::PASSWORD, XmlList::eSetModify);
    authorization.set(QStringLiteral("AppKey"), key, XmlList::eSetModify);
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    configuration.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    XmlList details = emptyList();
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
    QDeadlineTimer const deadline(cloudtest::WAIT_MS);
    while (!deadline.hasExpired()) {
        MsgAddress const warden(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
        if (Msg(warden, QStringLiteral("NodeMgrAddAgentlessNodeRequest"), body).send(true)) {
            Msg const reply = Msg::wait(QStringLiteral("NodeMgrAddAgentlessNodeReply"), 10);
            bool result = false;
            if (reply.isValid() && reply.body().get(result, QStringLiteral("Result")) && result)
                return true;
        }
        QThread::msleep(200);
    }
    return false;
}

// cloudArguments: further arguments of quarncloud.
inline void setUpSuite(QStringList const& cloudArguments = {})
{
    gSuite = std::make_unique<SuiteS>();
    SuiteS& suite = *gSuite;
    if (!ServerProcess::available()) {
        suite.skip = QStringLiteral("no Java or search server");
        return;
    }
    QString const base = suite.dir.path();
    suite.node = std::make_unique<HubNode>(CatalogTest::MASTER, base, QByteArray(64, 'c'));
    XmlList network = HubNode::emptyList();
    network.set(QStringLiteral("Master"), suite.node->machine(), XmlList::eSetModify);
    network.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    suite.node->profile().set(QStringLiteral("Quarn"), network, XmlList::eSetModify);
    suite.node->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    Quarn::Config const commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
    suite.node->addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
    XmlList cloudConfig = emptyList();
    cloudConfig.set(QStringLiteral("BatchSize"), 3u, XmlList::eSetModify);
    cloudConfig.set(QStringLiteral("SuspendMins"), 0u, XmlList::eSetModify);
    suite.node->addConfig(QStringLiteral("cloud.cfg"), cloudConfig);
    suite.node->addRegistryValue(QStringLiteral("CatalogStore"), base + QStringLiteral("/catalog"));
    suite.node->addRegistryValue(QStringLiteral("Repository"), base + QStringLiteral("/repository"));
    QDir().mkpath(base + QStringLiteral("/catalog"));
    QDir().mkpath(base + QStringLiteral("/repository"));
    if (!suite.node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
        return;
    QProcessEnvironment const environment = suite.node->environment();
    for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
    Quarn::FixedPath::reset();
    if (!Quarn::FixedPath::initialize() || Quarn::FixedPath::catalogStoreCloudEvents().isEmpty())
        return;
    Quarn::MsgHandlerAttached::setHubPort(suite.node->routerPort());
    suite.logKeeper = std::make_unique<HubLineProgram>();
    if (!suite.node->attach(*suite.logKeeper, QStringLiteral(QUARN_MSG_HELPER),
                            {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}) ||
        suite.logKeeper->waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                 cloudtest::WAIT_MS) < 0)
        return;
    for (int attempt = 0; attempt < 100 && !suite.context; ++attempt) {
        suite.context = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                         QStringLiteral("Cloud Copy Test"),
                                                         QStringLiteral("CloudCopyTest"), QStringLiteral("CatalogStore"));
        if (!*suite.context) {
            suite.context.reset();
            QThread::msleep(100);
        }
    }
    if (!suite.context)
        return;
    // The service keeps a second application of the same user: an account
    // made before the service starts.
    QDir().mkpath(base + QStringLiteral("/cloud"));
    if (!cloudtest::writeAccount(base + QStringLiteral("/cloud/accounts"), SECOND_APPLICATION, SECOND_KEY))
        return;
    suite.cloud = std::make_unique<cloudtest::CloudService>(base + QStringLiteral("/cloud"), cloudArguments);
    if (suite.cloud->port() == 0 || !addCloudNode(suite.cloud->port()) ||
        !addCloudNode(suite.cloud->port(), QStringLiteral("cloud-copy-2"), SECOND_APPLICATION, SECOND_KEY))
        return;
    QDir().mkpath(Quarn::FixedPath::catalogStoreSaves());
    for (ServerProcess* server : {&suite.multi, &suite.version, &suite.retention})
        server->roots({Quarn::FixedPath::catalogStoreSaves()});
    if (!suite.multi.start({}) ||
        !suite.version.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}) ||
        !suite.retention.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}))
        return;
    Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
    config.set(QStringLiteral("MultiPort"), suite.multi.port(), XmlList::eSetModify);
    config.set(QStringLiteral("SlowRetentionPort"), suite.multi.port(), XmlList::eSetModify);
    config.set(QStringLiteral("VersionPort"), suite.version.port(), XmlList::eSetModify);
    config.set(QStringLiteral("FastRetentionPort"), suite.retention.port(), XmlList::eSetModify);
    if (!config.save() || !createIndex(eMultiVersionDb, suite.multi.port(), QStringLiteral("C")) ||
        !createIndex(eSlowRetentionDb, suite.multi.port(), QStringLiteral("C")) ||
        !createIndex(eVersionDb, suite.version.port(), QStringLiteral("WU")) ||
        !createIndex(eFastRetentionDb, suite.retention.port(), QStringLiteral("WU")))
        return;
    // The catalogue store gives each cloud its location index once it has
    // logged in to it.
    CloudLocationHash locations(CLOUD_LOCATION_MAP);
    if (locations.create(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION), false) == 0 ||
        locations.create(CloudLocation(QStringLiteral("nirvanix"), SECOND_APPLICATION), false) == 0)
        return;
    if (!writeRules(false) || !writeRules(true) || !suite.repository.start())
        return;
    suite.ready = true;
}


inline void tearDownSuite()
{
    if (gSuite) {
        gSuite->repository.stop();
        gSuite->context.reset();
        gSuite->cloud.reset();
        if (gSuite->node)
            gSuite->node->kill();
    }
    gSuite.reset();
}


inline QString cloudRoot() { return gSuite->cloud->root(); }

inline QString objectText(std::uint64_t object) { return QString::fromLatin1(handle(object).toBase64()); }

// The folder of a version in the cloud's own directory.
inline QString versionFolder(TestCloudService& service, std::uint64_t sequence, std::uint64_t object)
{
    return cloudRoot() + QLatin1Char('/') +
           CloudReceiver::cloudVersionPath(objectText(object), sequence, service.rules().filterType(STORE), 1);
}

inline QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits on the test's context until the condition holds.
template <typename F>
inline bool waitUntil(F const& condition, int seconds = 60)
{
    QDeadlineTimer const deadline(seconds * 1000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        Msg::wait(0);
        QThread::msleep(50);
    }
    return true;
}

// The log keeper stand-in's lines so far: logged() from there on sees only
// what came after.
inline int logMark()
{
    gSuite->logKeeper->drain();
    return static_cast<int>(gSuite->logKeeper->lines().size());
}

// Whether the log keeper stand-in got an entry of that category and text
// (and level, when given) in its lines from `from` on.
inline bool logged(QString const& category, QString const& text, unsigned level = 0, int from = 0)
{
    HubLineProgram& keeper = *gSuite->logKeeper;
    keeper.drain();
    for (QString const& line : keeper.lines().mid(from)) {
        QStringList const words = line.split(QLatin1Char(' '));
        if (words.size() != 5 || words[0] != QStringLiteral("got"))
            continue;
        XmlList body;
        body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
        QList<XmlList> records{body};
        for (Quarn::XmlListIterator it = body.first(QStringLiteral("buffer")); !it.isNull();
             it.next(QStringLiteral("buffer")))
            records.append(it.getXmlList());
        for (XmlList const& record : records) {
            QString got[2];
            record.get(got[0], QStringLiteral("Category"));
            record.get(got[1], QStringLiteral("Arg"));
            unsigned gotLevel = 0;
            record.get(gotLevel, QStringLiteral("Level"));
            if (got[0] == category && got[1] == text && (level == 0 || gotLevel == level))
                return true;
        }
    }
    return false;
}

// Brings the cloud back and lets a held agent go, whatever a test's outcome,
// for the tests after.
struct CloudBack {
    CloudBack() = default;
    CloudBack(CloudBack const&) = delete;
    CloudBack& operator=(CloudBack const&) = delete;
    ~CloudBack()
    {
        gSuite->repository.release(false);
        if (!gSuite->cloud->running())
            gSuite->cloud->restart();
    }
};

inline QStringList batchFiles()
{
    return QDir(Quarn::FixedPath::catalogStoreCloudEvents())
        .entryList({QStringLiteral("cloudtmp_*")}, QDir::Files, QDir::Name);
}

inline QString writeSource(QString const& name, QByteArray const& content)
{
    QString const path = gSuite->dir.path() + QStringLiteral("/source/") + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
}


} // namespace cloudcopytest

#endif
