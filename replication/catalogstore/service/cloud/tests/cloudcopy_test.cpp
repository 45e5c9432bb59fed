// The cloud copy end to end inside one process: the real cloud service
// object (its batches, timers, pool, writers, controllers and receivers)
// over a real hub with its node manager holding a cloud node, a real
// quarncloud, real search servers for the version and retention indexes,
// and the test on a context of its own as the catalogue restore program
// with the repository's restore agent behind it (it streams the records
// the repository's RestoreWriter writes). Three versions make a batch
// ("BatchSize" 3) whose folders land in the cloud with their metadata,
// streams and catalogue entries; a version the repository cannot give is
// tried three times and then given up, while the rest of its batch lands.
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
#include <map>
#include <thread>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::ServerProcess;

namespace {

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
};

QByteArray handle(std::uint64_t id)
{
    QByteArray bytes(32, '\0');
    qToLittleEndian<quint64>(id, bytes.data());
    qToLittleEndian<quint64>(STORE, bytes.data() + 8);
    qToLittleEndian<quint32>(1, bytes.data() + 16);
    return bytes;
}

QByteArray versionRecord(std::uint64_t sequence, std::uint64_t object, QString const& path,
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

bool createIndex(unsigned kind, unsigned port, QString const& mode)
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
        mbStop = true;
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

private:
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

std::unique_ptr<SuiteS> gSuite;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

QString const SECOND_APPLICATION = QStringLiteral("Second");
QString const SECOND_KEY = QStringLiteral("AppKey-Second-Secret");

// Rule set RULE_SET: replay 1 also sends its "recent" versions to the
// quarncloud node, and with `both` to its second application too.
bool writeRules(bool both)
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

bool addCloudNode(quint16 port, QString const& name = QStringLiteral("cloud-copy"),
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

void setUpSuite()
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
    QProcess account;
    account.start(QStringLiteral(QUARNCLOUD_PROGRAM),
                  {QStringLiteral("account"), QStringLiteral("--accounts"), base + QStringLiteral("/cloud/accounts"),
                   QStringLiteral("--application"), SECOND_APPLICATION, QStringLiteral("--user"), cloudtest::USER});
    account.write((cloudtest::PASSWORD + QLatin1Char('\n') + SECOND_KEY + QLatin1Char('\n')).toUtf8());
    account.closeWriteChannel();
    if (!account.waitForFinished(cloudtest::WAIT_MS) || account.exitCode() != 0)
        return;
    suite.cloud = std::make_unique<cloudtest::CloudService>(base + QStringLiteral("/cloud"));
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

class Environment : public ::testing::Environment {
public:
    void SetUp() override { setUpSuite(); }
    void TearDown() override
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
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

QString cloudRoot() { return gSuite->cloud->root(); }

QString objectText(std::uint64_t object) { return QString::fromLatin1(handle(object).toBase64()); }

// The folder of a version in the cloud's own directory.
QString versionFolder(TestCloudService& service, std::uint64_t sequence, std::uint64_t object)
{
    return cloudRoot() + QLatin1Char('/') +
           CloudReceiver::cloudVersionPath(objectText(object), sequence, service.rules().filterType(STORE), 1);
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits on the test's context until the condition holds.
template <typename F>
bool waitUntil(F const& condition, int seconds = 60)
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
int logMark()
{
    gSuite->logKeeper->drain();
    return static_cast<int>(gSuite->logKeeper->lines().size());
}

// Whether the log keeper stand-in got an entry of that category and text
// (and level, when given) in its lines from `from` on.
bool logged(QString const& category, QString const& text, unsigned level = 0, int from = 0)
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

QStringList batchFiles()
{
    return QDir(Quarn::FixedPath::catalogStoreCloudEvents())
        .entryList({QStringLiteral("cloudtmp_*")}, QDir::Files, QDir::Name);
}

QString writeSource(QString const& name, QByteArray const& content)
{
    QString const path = gSuite->dir.path() + QStringLiteral("/source/") + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
}

} // namespace

class CloudCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gSuite);
        if (!gSuite->skip.isEmpty())
            GTEST_SKIP() << gSuite->skip.toStdString();
        ASSERT_TRUE(gSuite->ready);
    }
};

TEST_F(CloudCopyTest, ThreeVersionsMakeABatchThatLandsInTheCloudWithItsRecords)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    std::map<std::uint64_t, QByteArray> contents;
    for (std::uint64_t object : {101u, 102u, 103u}) {
        contents[object] = QByteArray("content of version ") + QByteArray::number(static_cast<qulonglong>(object));
        gSuite->repository.put(objectText(object),
                               writeSource(QStringLiteral("v%1").arg(object), contents[object]));
    }
    std::uint64_t sequence = 500;
    for (auto const& entry : contents) {
        QByteArray const record = versionRecord(++sequence, entry.first, QStringLiteral("/data/file%1").arg(entry.first));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(event && event->isValid());
        ASSERT_TRUE(service.file(*event, entry.first));
    }
    // The third event closed the batch; its copy ends with both files gone.
    sequence = 500;
    for (auto const& entry : contents) {
        QString const folder = versionFolder(service, ++sequence, entry.first);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/db_entries")); }, 20))
            << folder.toStdString() << gSuite->dir.path().toStdString();
        for (char const* object : {"metadata", "Data_hdr", "Data_data"})
            EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(object))) << object;
        EXPECT_EQ(readAll(folder + QStringLiteral("/Data_data")), entry.second);
        QByteArray const entries = readAll(folder + QStringLiteral("/db_entries"));
        EXPECT_TRUE(entries.contains("Object"));
        EXPECT_TRUE(entries.contains("Retention"));
    }
    EXPECT_TRUE(waitUntil([] { return batchFiles().isEmpty(); })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    service.stop();
}

TEST_F(CloudCopyTest, AVersionTheRepositoryCannotGiveIsTriedThreeTimesThenGivenUp)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    gSuite->repository.put(objectText(201), writeSource(QStringLiteral("v201"), "first"));
    gSuite->repository.put(objectText(203), writeSource(QStringLiteral("v203"), "third"));
    std::uint64_t sequence = 600;
    for (std::uint64_t object : {201u, 202u, 203u}) {
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/gone%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return QFileInfo::exists(versionFolder(service, 601, 201) + QStringLiteral("/db_entries")) &&
               QFileInfo::exists(versionFolder(service, 603, 203) + QStringLiteral("/db_entries"));
    }));
    // The missing one is asked for three times in all, then its batch is
    // done with.
    EXPECT_TRUE(waitUntil([&] { return gSuite->repository.asked(objectText(202)) >= 3 && batchFiles().isEmpty(); }))
        << gSuite->repository.asked(objectText(202));
    EXPECT_EQ(gSuite->repository.asked(objectText(202)), 3);
    EXPECT_EQ(gSuite->repository.asked(objectText(201)), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(203)), 1);
    EXPECT_FALSE(QFileInfo::exists(versionFolder(service, 602, 202)));
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Version of store %1i, path %2s, object %3s was not copied to cloud %4s, "
                                     "application %5s after %6i attempts and has been given up"));
    }));
    service.stop();
}

TEST_F(CloudCopyTest, ABatchLeftBehindResumesAtItsLastCompletedVersion)
{
    // What a killed run leaves: a batch never queued (its name marked), its
    // position file at the second of three items, and that item's folder
    // half written.
    unsigned key = 0;
    {
        TestCloudService probe;
        key = probe.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION));
    }
    ASSERT_NE(key, 0u);
    QString const name = QStringLiteral("cloudtmp_%1_0.01012026_000000").arg(key);
    QString const batch = Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/') + name;
    std::uint64_t const objects[] = {301, 302, 303};
    {
        Quarn::PagedList list(&CloudRec::compare, &CloudRec::equal, 32768, 16777216, batch + QStringLiteral(".unqueued"),
                              false);
        std::uint64_t sequence = 700;
        for (std::uint64_t object : objects) {
            gSuite->repository.put(objectText(object),
                                   writeSource(QStringLiteral("v%1").arg(object), QByteArray::number(object)));
            QByteArray const record =
                versionRecord(++sequence, object, QStringLiteral("/data/resumed%1").arg(object));
            ASSERT_TRUE(list.write(CloudReceiver::eventRecord(record, MdEvent::eVersion, object, 0)));
        }
    }
    {
        PosFile position(batch + QStringLiteral(".pos"));
        ASSERT_TRUE(position.write(2));
    }
    TestCloudService service;
    bool fresh = false;
    ASSERT_TRUE(service.rules().loadRules(RULE_SET, fresh) && service.rules().loadMachine(STORE, true));
    QString const half = versionFolder(service, 702, 302);
    QDir().mkpath(half);
    writeSource(QStringLiteral("stale"), "stale");
    QFile::copy(gSuite->dir.path() + QStringLiteral("/source/stale"), half + QStringLiteral("/stale"));
    // The third was begun too when the run broke off.
    QString const begun = versionFolder(service, 703, 303);
    QDir().mkpath(begun);
    QFile::copy(gSuite->dir.path() + QStringLiteral("/source/stale"), begun + QStringLiteral("/metadata"));

    ASSERT_TRUE(service.start());
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 703, 303) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    // The first was done before the kill and is not asked for again; the
    // second is sent again into a clean folder, then the third.
    EXPECT_EQ(gSuite->repository.asked(objectText(301)), 0) << gSuite->dir.path().toStdString();
    EXPECT_EQ(gSuite->repository.asked(objectText(302)), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(303)), 1);
    EXPECT_FALSE(QFileInfo::exists(half + QStringLiteral("/stale")));
    EXPECT_EQ(readAll(half + QStringLiteral("/Data_data")), QByteArray("302"));
    EXPECT_EQ(readAll(begun + QStringLiteral("/Data_data")), QByteArray("303"));
    EXPECT_NE(readAll(begun + QStringLiteral("/metadata")), QByteArray("stale"));
    EXPECT_FALSE(QFileInfo::exists(batch + QStringLiteral(".pos")));
    service.stop();
}

TEST_F(CloudCopyTest, AWrongAccountSuspendsTheLocationAndKeepsTheBatchUntilItCanLogIn)
{
    QString const credentials = Quarn::FixedPath::config() + QStringLiteral("/credentials/cloud-copy.cfg");
    QByteArray const original = readAll(credentials);
    ASSERT_FALSE(original.isEmpty());
    XmlList secrets;
    ASSERT_TRUE(secrets.fromBinary(original));
    XmlList wrong = secrets;
    wrong.set(QStringLiteral("Password"), QStringLiteral("not-the-password"), XmlList::eSetModify);
    {
        QFile file(credentials);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(wrong.toBinary());
    }
    TestCloudService service;
    ASSERT_TRUE(service.start());
    std::uint64_t sequence = 800;
    for (std::uint64_t object : {401u, 402u, 403u}) {
        gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "kept"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/kept%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Failed login to cloud: %1s, application: %2s, please check your cloud "
                                     "configuration")) &&
               logged(QStringLiteral("Cloud Storage"), QStringLiteral("Invalid settings received for cloud backup")) &&
               logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Cloud connection failure, processing will be temporarily suspended for cloud "
                                     "%1s, application %2s, please review cloud configuration."));
    }));
    // Nothing was copied and the batch is kept; the failed batch's status
    // has both the connection and the broken-request bits.
    EXPECT_EQ(batchFiles().size(), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(401)), 0);
    boost::shared_ptr<CloudRec> const rec = service.serviceRecs()->record(
        service.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION)), false);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(waitUntil([&] { return rec->lastFailure() != 0; }));
    unsigned const status = rec->lastFailure();
    EXPECT_EQ(status & 0x24u, 0x24u) << std::hex << status;
    EXPECT_EQ(status & 0x44u, 0x44u) << std::hex << status;
    EXPECT_GE(rec->suspensions(), 1u);
    {
        QFile file(credentials);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(original);
    }
    // Once the account is right again the suspended location gets its batch.
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 803, 403) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(gSuite->repository.asked(objectText(401)), 1);
    service.stop();
}

// quarncloud stopped under a full batch: the login cannot connect, the
// location is suspended with a warning and the batch kept; once the cloud
// runs again on its port (and the suspension, "SuspendMins" 0, is over) the
// batch goes through.
TEST_F(CloudCopyTest, AStoppedCloudSuspendsTheLocationAndTheBatchGoesThroughOnceItRunsAgain)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    boost::shared_ptr<CloudRec> const rec = service.serviceRecs()->record(
        service.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION)), true);
    ASSERT_TRUE(rec);
    unsigned const suspensions = rec->suspensions();
    int const mark = logMark();
    gSuite->cloud->stop();
    // The cloud comes back whatever the test's outcome, for the tests after.
    struct Restart {
        ~Restart()
        {
            if (!gSuite->cloud->running())
                gSuite->cloud->restart();
        }
    } restartCloud;
    std::uint64_t sequence = 1100;
    for (std::uint64_t object : {1101u, 1102u, 1103u}) {
        gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "after the outage"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/outage%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Failed to connect to cloud: %1s, application: %2s, please check your cloud "
                                     "configuration"),
                      eLogLevelFailure, mark) &&
               logged(QStringLiteral("Cloud Storage"),
                      QStringLiteral("Cloud connection failure, processing will be temporarily suspended for cloud "
                                     "%1s, application %2s, please review cloud configuration."),
                      eLogLevelWarning, mark) &&
               rec->suspensions() > suspensions;
    }));
    EXPECT_EQ(rec->lastFailure() & 0x24u, 0x24u) << std::hex << rec->lastFailure();
    EXPECT_EQ(batchFiles().size(), 1);
    EXPECT_EQ(gSuite->repository.asked(objectText(1101)), 0);

    ASSERT_TRUE(gSuite->cloud->restart());
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() &&
               QFileInfo::exists(versionFolder(service, 1103, 1103) + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    for (std::uint64_t object : {1101u, 1102u, 1103u}) {
        EXPECT_EQ(readAll(versionFolder(service, object, object) + QStringLiteral("/Data_data")),
                  QByteArray("after the outage"))
            << object;
        EXPECT_EQ(gSuite->repository.asked(objectText(object)), 1) << object;
    }
    service.stop();
}

TEST_F(CloudCopyTest, PartialBatchesOfTwoLocationsCloseByTheirOwnTimersAndBothGetTheVersion)
{
    {
        Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
        config.set(QStringLiteral("BatchIntervalSecs"), 1u, XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }
    TestCloudService service;
    ASSERT_TRUE(service.start(TWO_LOCATIONS));
    gSuite->repository.put(objectText(501), writeSource(QStringLiteral("v501"), "on both"));
    QByteArray const record = versionRecord(901, 501, QStringLiteral("/data/both"), TWO_LOCATIONS);
    MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
    ASSERT_TRUE(service.file(*event, 501));
    // One event is no full batch: each location's own timer closes its part.
    QString const relative = CloudReceiver::cloudVersionPath(objectText(501), 901, service.rules().filterType(STORE), 1);
    QString const second = QFileInfo(cloudRoot()).path() + QLatin1String("/../") + SECOND_APPLICATION +
                           QLatin1Char('/') + cloudtest::USER + QLatin1Char('/') + relative;
    EXPECT_TRUE(waitUntil([&] {
        return QFileInfo::exists(cloudRoot() + QLatin1Char('/') + relative + QStringLiteral("/db_entries")) &&
               QFileInfo::exists(second + QStringLiteral("/db_entries")) && batchFiles().isEmpty();
    })) << second.toStdString() << " " << batchFiles().join(QLatin1Char(' ')).toStdString() << " "
        << QDir(Quarn::FixedPath::catalogStoreCloudEvents()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(readAll(second + QStringLiteral("/Data_data")), QByteArray("on both"));
    EXPECT_EQ(gSuite->repository.asked(objectText(501)), 2);
    service.stop();
    Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
    config.remove(QStringLiteral("BatchIntervalSecs"));
    config.save();
}

TEST_F(CloudCopyTest, TheStoreSendsTheFamilyIdOfACloudBoundVersionAsItsExtraData)
{
    MdRules rules;
    bool fresh = false;
    ASSERT_TRUE(rules.loadRules(RULE_SET, fresh));
    ASSERT_TRUE(rules.loadMachine(STORE, true));
    ASSERT_FALSE(rules.cloudLocations(STORE).isEmpty());
    ASSERT_TRUE(rules.cloudLocations(2).isEmpty());

    auto record = [](unsigned store, int type, std::uint64_t sequence, bool previous) {
        QByteArray const header = CatalogTest::eventHeader(type, store, sequence, handle(0x51),
                                                           previous ? handle(0x50) : QByteArray(32, '\0'), RULE_SET,
                                                           {5});
        AlignedPackBuffer buffer;
        buffer.append(header.constData(), static_cast<unsigned>(header.size()));
        buffer.append(QStringLiteral("/data/family"));
        buffer.append(QStringLiteral("alice"));
        buffer.append(QStringLiteral("editor"));
        RepMetadata metadata = CatalogTest::fileMetadata();
        metadata.setType(RepMetadata::eBackup);
        metadata.serialize(buffer);
        return CatalogTest::packed(buffer);
    };
    auto bytes = [](std::uint64_t family) {
        QByteArray out(8, '\0');
        qToLittleEndian<quint64>(family, out.data());
        return out;
    };
    struct Case {
        char const* what;
        unsigned store;
        int type;
        bool previous;
        int hitAt;  // the search attempt that finds the family (0: none)
        QByteArray extra;
        int searches;
        int commits;
    } const cases[] = {
        {"new object: its own sequence", STORE, MdEvent::eVersion, false, 0, bytes(70), 0, 0},
        {"previous found at once", STORE, MdEvent::eVersion, true, 1, bytes(4242), 1, 0},
        {"found after one commit", STORE, MdEvent::eVersionResync, true, 2, bytes(4242), 2, 1},
        {"never found: its own sequence", STORE, MdEvent::eVersionWeak, true, 0, bytes(70), 2, 1},
        {"store not sent to a cloud", 2, MdEvent::eVersion, true, 1, QByteArray(), 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray const data = record(c.store, c.type, 70, c.previous);
        MdEventPtr const event = makeEvent(data.constData(), static_cast<unsigned>(data.size()));
        ASSERT_TRUE(event && event->isValid());
        int searches = 0;
        int commits = 0;
        QByteArray const extra = EventManager::cloudExtraData(
            *event, rules,
            [&](std::uint64_t& family, VersionEvent const& version) {
                ++searches;
                EXPECT_EQ(version.prevObjId(), objectText(0x50));
                if (searches != c.hitAt)
                    return false;
                family = 4242;
                return true;
            },
            [&] { ++commits; });
        EXPECT_EQ(extra.toHex(), c.extra.toHex());
        EXPECT_EQ(searches, c.searches);
        EXPECT_EQ(commits, c.commits);
    }
    // A snapshot event carries none.
    QByteArray const snapshot = CatalogTest::snapshotRecord(STORE, 71, 1, 1, 1);
    MdEventPtr const event = makeEvent(snapshot.constData(), static_cast<unsigned>(snapshot.size()));
    ASSERT_TRUE(event);
    EXPECT_TRUE(EventManager::cloudExtraData(*event, rules, {}, {}).isEmpty());
}

TEST_F(CloudCopyTest, ABatchOfAnUnknownLocationKeepsItsEventsInTheEventFile)
{
    TestCloudService service;
    boost::shared_ptr<CloudRec> rec = service.serviceRecs()->record(99, true);
    ASSERT_TRUE(rec && rec->valid());
    QByteArray const record = versionRecord(950, 601, QStringLiteral("/data/unknown"));
    ASSERT_TRUE(rec->eventList()->write(CloudReceiver::eventRecord(record, MdEvent::eVersion, 601, 0)));
    ++rec->miEventCount;
    EXPECT_FALSE(service.queueVersionBatch(rec));
    EXPECT_EQ(rec->miEventCount, 1);
    EXPECT_TRUE(QDir(Quarn::FixedPath::catalogStoreCloudEvents())
                    .entryList({QStringLiteral("cloudtmp_99_*")}, QDir::Files)
                    .isEmpty());
    EXPECT_GT(QFileInfo(rec->eventPath()).size(), 0);
}

TEST_F(CloudCopyTest, ABatchWhoseFileIsGoneIsDroppedAndTheNextOneIsCopied)
{
    TestCloudService service;
    ASSERT_TRUE(service.start());
    unsigned const key = service.cloudIndex(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION));
    boost::shared_ptr<CloudRec> rec = service.serviceRecs()->record(key, true);
    AlignedPackBuffer pack;
    bool wasEmpty = false;
    ASSERT_TRUE(rec->addEvent(wasEmpty, CloudWriter::batchRecord(pack, QStringLiteral("cloudtmp_%1_0.gone").arg(key),
                                                                 QStringLiteral("nirvanix"), cloudtest::APPLICATION)));
    service.notifyPool();
    gSuite->repository.put(objectText(701), writeSource(QStringLiteral("v701"), "after the gone one"));
    std::uint64_t sequence = 960;
    for (std::uint64_t object : {701u, 702u, 703u}) {
        if (object != 701)
            gSuite->repository.put(objectText(object), writeSource(QStringLiteral("v%1").arg(object), "after"));
        QByteArray const record = versionRecord(++sequence, object, QStringLiteral("/data/after%1").arg(object));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        ASSERT_TRUE(service.file(*event, object));
    }
    EXPECT_TRUE(waitUntil([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(versionFolder(service, 963, 703) + QStringLiteral("/db_entries"));
    }));
    EXPECT_TRUE(waitUntil([] {
        return logged(QStringLiteral("Cloud Storage"), QStringLiteral("Event file %1s does not exist, batch discarded."));
    }));
    EXPECT_EQ(rec->availableCount(), 0u);
    service.stop();
}
