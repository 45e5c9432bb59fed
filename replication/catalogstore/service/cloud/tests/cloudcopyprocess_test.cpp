// The cloud copy service as the store runs it: a real hub with its node
// manager holding a cloud node on a real quarncloud, a real catalogue store
// that admits the cloud (giving its location an index) and starts
// catcloudsvc from "mdservices.cfg" with the shipped service file, and the
// test standing in for the repository (it sends the version events on the
// store's event channel) and for the catalogue restore program with the
// repository's agent behind it. The service is killed with SIGKILL in the
// middle of a batch; the store starts it again and the batch resumes from
// its position file.

#include "replication/catalogstore/service/cloud/tests/cloudcopysuite.h"

#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "test/support/processtree.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QMap>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace cloudcopytest;
using CatalogStoreTest::NodeContext;
using CatalogStoreTest::StoreNode;

namespace {

QString const NODE = QStringLiteral("cloud-copy");
// Versions in a batch.
unsigned const BATCH = 4;
int const WAIT_MS = CatalogStoreTest::WAIT_MS;

// A cloud node of the node manager's list, its account as an administrator
// writes it (the node manager moves it into the node's credentials file).
XmlList cloudNode(quint16 port)
{
    XmlList details = HubNode::emptyList();
    details.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), cloudtest::configuration(port), XmlList::eSetModify);
    XmlList entry = HubNode::emptyList();
    entry.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
    entry.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
    return entry;
}

// Asks the node manager to admit the cloud node, which it does through the
// store's log-in; whether it was admitted.
bool admit(HubLineProgram& console)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
    body.set(QStringLiteral("State"), true, XmlList::eSetModify);
    body.set(QStringLiteral("AwaitValidation"), true, XmlList::eSetModify);
    int const from = static_cast<int>(console.lines().size());
    console.command(QStringLiteral("send - NodeWarden NodeWarden NodeAuthorizeRequest admit %1")
                        .arg(QString::fromLatin1(body.toBinary().toHex())));
    int const at = console.waitFor(
        [](QString const& line) { return line.startsWith(QStringLiteral("got NodeAuthorizeReply ")); }, WAIT_MS, from);
    XmlList reply;
    bool result = false;
    return at >= 0 &&
           reply.fromBinary(QByteArray::fromHex(console.lines()[at].split(QLatin1Char(' ')).value(4).toLatin1())) &&
           reply.get(result, QStringLiteral("Result")) && result;
}

// The pid of the program of that name that the hub started, 0 when none
// runs.
qint64 childOfHub(qint64 hub, QString const& program)
{
    return processtree::childrenOf(hub, program).value(0, 0);
}

// What tells one upload of each file of a folder from another, by name:
// the cloud stores an upload as a new file, so its inode and modification
// time (an inode may be used again at once, a time not).
QMap<QString, QString> uploaded(QString const& folder)
{
    QMap<QString, QString> found;
    for (QString const& name : QDir(folder).entryList(QDir::Files)) {
        struct stat status {};
        if (::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &status) == 0)
            found.insert(name, QStringLiteral("%1 %2.%3")
                                   .arg(status.st_ino)
                                   .arg(status.st_mtim.tv_sec)
                                   .arg(status.st_mtim.tv_nsec, 9, 10, QLatin1Char('0')));
    }
    return found;
}

// The position noted in a position file, 0 without one.
std::uint64_t notedPosition(QString const& path)
{
    QByteArray const bytes = readAll(path);
    if (bytes.size() != 16 || qFromLittleEndian<quint64>(bytes.constData() + 8) != PosFile::MARKER)
        return 0;
    return qFromLittleEndian<quint64>(bytes.constData());
}

template <typename F>
bool waitFor(F const& condition, int timeoutMs = WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

class CloudServiceProcess : public ::testing::Test {
protected:
    // Another suite of this program may have left its scene of the copy
    // inside one process: it has a hub of its own.
    static void SetUpTestSuite() { tearDownSuite(); }

    void SetUp() override
    {
        if (!CatalogStoreTest::javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override
    {
        moRestore.stop();
        moSender.close();
        mpoContext.reset();
        moStore.stop();
        mpoCloud.reset();
    }

    // The node up with the cloud admitted, the rules that send store 1 to
    // it written, the stand-ins attached and the event channel open.
    bool start()
    {
        auto const failed = [](char const* what) {
            ADD_FAILURE() << what;
            return false;
        };
        mpoCloud = std::make_unique<cloudtest::CloudService>(moCloudDir.path());
        if (mpoCloud->port() == 0)
            return failed("quarncloud did not start");
        HubNode& node = moStore.node();
        XmlList nodes = HubNode::emptyList();
        nodes.set(QStringLiteral("Machine"), cloudNode(mpoCloud->port()), XmlList::eSetCreate);
        node.addConfig(QStringLiteral("nodewarden.cfg"), nodes);
        node.addConfig(QStringLiteral("nvnxcommands.cfg"),
                       Quarn::Config(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString()));
        XmlList cloudConfig = HubNode::emptyList();
        cloudConfig.set(QStringLiteral("BatchSize"), BATCH, XmlList::eSetModify);
        cloudConfig.set(QStringLiteral("SuspendMins"), 0u, XmlList::eSetModify);
        node.addConfig(QStringLiteral("cloud.cfg"), cloudtest::allowingPlainHttp(cloudConfig));
        XmlList const shipped = CatalogTest::readList(QStringLiteral(QUARN_SOURCE_DIR "/config/cloudservice.cfg"));
        if (!shipped.isValid())
            return failed("no shipped cloudservice.cfg");
        XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("service"), QStringLiteral("cloudservice.cfg"), XmlList::eSetCreate);
        node.addConfig(QStringLiteral("cloudservice.cfg"), shipped);
        node.addConfig(ServiceManager::LIST_FILE, list);
        node.addService(QStringLiteral("catcloudsvc"), QStringLiteral(QUARN_CATCLOUDSVC_PROGRAM), 0);
        XmlList config = moStore.storeConfig();
        config.set(QStringLiteral("ServiceRestartSeconds"), 1u, XmlList::eSetModify);
        if (!moStore.start(config, true, false))
            return failed("the hub or the log keeper did not start");
        if (!moStore.waitForEntry(QStringLiteral("%1s has started")))
            return failed("the store did not start");
        if (!CatalogStoreTest::attachRepository(moStore, moRepository) ||
            !CatalogStoreTest::attachHelper(moStore, moConsole))
            return failed("the stand-ins did not attach");
        if (!admit(moConsole))
            return failed("the cloud node was not admitted");
        mpoContext = std::make_unique<NodeContext>(node);
        if (!mpoContext->isValid() || !writeRules(false))
            return failed("no context on the node, or no rules");
        // The fixture's repository streams end on its master: here.
        QDir const rules(Quarn::FixedPath::rules(RULE_SET));
        for (QString const& name : rules.entryList(QDir::Files)) {
            QFile file(rules.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return failed("a rules file cannot be read");
            QByteArray text = file.readAll();
            file.close();
            text.replace(CatalogTest::MASTER.toUtf8(), node.machine().toUtf8());
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
                return failed("a rules file cannot be written");
        }
        bool fresh = false;
        if (!moRules.loadRules(RULE_SET, fresh) || !moRules.loadMachine(STORE, true))
            return failed("the rules do not load");
        if (!moRestore.start())
            return failed("the restore stand-in did not start");
        if (!CatalogStoreTest::openEventChannel(moStore, moRepository, moSender))
            return failed("the store did not connect the event channel");
        return true;
    }

    // A version of object `object` whose content the repository stand-in
    // gives, sent to the store as the repository sends it.
    bool sendVersion(std::uint64_t sequence, std::uint64_t object, QByteArray const& content)
    {
        QString const source = moCloudDir.filePath(QStringLiteral("source/v%1").arg(object));
        QDir().mkpath(QFileInfo(source).path());
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            return false;
        file.close();
        moRestore.put(objectText(object), source);
        QByteArray const record = versionRecord(sequence, object, QStringLiteral("/data/process%1").arg(object));
        unsigned sent = 0;
        return moSender.send(sent, record.constData(), static_cast<unsigned>(record.size()), true) ==
                   Quarn::Datachannel::eOk &&
               sent == static_cast<unsigned>(record.size());
    }

    QString folder(std::uint64_t sequence, std::uint64_t object) const
    {
        return mpoCloud->root() + QLatin1Char('/') +
               CloudReceiver::cloudVersionPath(objectText(object), sequence, moRules.filterType(STORE), 1);
    }

    QTemporaryDir moCloudDir;
    std::unique_ptr<cloudtest::CloudService> mpoCloud;
    StoreNode moStore;
    HubLineProgram moRepository;
    HubLineProgram moConsole;
    std::unique_ptr<NodeContext> mpoContext;
    MdRules moRules;
    Repository moRestore;
    Quarn::Datachannel moSender;
};

} // namespace

// Four versions make a batch. The agent serves three and is held at the
// fourth: a version is whole once the next one begins, so the receiver has
// noted the second as its position, and the third is on its way. The
// service is killed there. The store starts it again, and the batch
// resumes: the second version's folder is removed and sent again with the
// ones after it, the first is not sent again, and every version is in the
// cloud once.
TEST_F(CloudServiceProcess, AKilledServiceResumesItsBatchAtTheLastCompletedVersion)
{
    ASSERT_TRUE(start());
    qint64 killed = 0;
    ASSERT_TRUE(waitFor([&] { return (killed = childOfHub(moStore.node().hubPid(), QStringLiteral("catcloudsvc"))) != 0; }))
        << "catcloudsvc does not run under the hub";
    std::uint64_t const objects[BATCH] = {0x2101, 0x2102, 0x2103, 0x2104};
    std::uint64_t const sequences[BATCH] = {2101, 2102, 2103, 2104};
    auto const content = [](unsigned i) { return QByteArray("process content ") + QByteArray::number(i); };
    moRestore.hold(objectText(objects[3]));
    for (unsigned i = 0; i < BATCH; ++i)
        ASSERT_TRUE(sendVersion(sequences[i], objects[i], content(i)));

    // The batch is on its way, held at the fourth.
    ASSERT_TRUE(moRestore.waitHeld(WAIT_MS / 1000));
    QStringList batches = batchFiles();
    batches.removeIf([](QString const& name) { return name.endsWith(QStringLiteral(".pos")); });
    ASSERT_EQ(batches.size(), 1) << batches.join(QLatin1Char(' ')).toStdString();
    QString const position = Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/') + batches.first() +
                             QStringLiteral(".pos");
    ASSERT_TRUE(waitFor([&] { return notedPosition(position) == 2; })) << notedPosition(position);
    for (unsigned i = 0; i < 2; ++i)
        ASSERT_TRUE(QFileInfo::exists(folder(sequences[i], objects[i]) + QStringLiteral("/db_entries"))) << i;
    // The third is begun in the cloud.
    QString const third = folder(sequences[2], objects[2]);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(third + QStringLiteral("/metadata")); }));
    QMap<QString, QString> const before[] = {uploaded(folder(sequences[0], objects[0])),
                                             uploaded(folder(sequences[1], objects[1])), uploaded(third)};

    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return childOfHub(moStore.node().hubPid(), QStringLiteral("catcloudsvc")) != killed; }));
    // The agent's receiver is gone: it ends its session.
    moRestore.release(true);
    ASSERT_TRUE(moStore.waitForEntry(QStringLiteral("Restarting service %1s")));

    QString const last = folder(sequences[3], objects[3]);
    EXPECT_TRUE(waitFor([&] {
        return batchFiles().isEmpty() && QFileInfo::exists(last + QStringLiteral("/db_entries"));
    })) << batchFiles().join(QLatin1Char(' ')).toStdString();
    qint64 const restarted = childOfHub(moStore.node().hubPid(), QStringLiteral("catcloudsvc"));
    EXPECT_NE(restarted, 0);
    EXPECT_NE(restarted, killed);

    // Every version whole, with its content.
    for (unsigned i = 0; i < BATCH; ++i) {
        QString const one = folder(sequences[i], objects[i]);
        for (char const* name : {"metadata", "Data_hdr", "Data_data", "db_entries"})
            EXPECT_TRUE(QFileInfo::exists(one + QLatin1Char('/') + QLatin1String(name))) << i << " " << name;
        EXPECT_EQ(readAll(one + QStringLiteral("/Data_data")), content(i)) << i;
    }
    // The first was not sent again: the repository was asked for it once
    // and the cloud holds the very files of the first run. The second was
    // removed and sent again, and so was the third the kill cut short: each
    // file they had at the kill is a new one now (the cloud stores every
    // upload as a new file).
    EXPECT_EQ(moRestore.asked(objectText(objects[0])), 1);
    for (unsigned i = 1; i < BATCH; ++i)
        EXPECT_EQ(moRestore.asked(objectText(objects[i])), 2) << i;
    EXPECT_EQ(uploaded(folder(sequences[0], objects[0])), before[0]);
    for (unsigned i = 1; i < 3; ++i) {
        QMap<QString, QString> const now = uploaded(folder(sequences[i], objects[i]));
        for (auto it = before[i].begin(); it != before[i].end(); ++it)
            EXPECT_NE(now.value(it.key()), it.value()) << i << " " << it.key().toStdString();
        EXPECT_EQ(now.keys(), before[0].keys()) << i;
    }
    EXPECT_FALSE(before[2].isEmpty());
}
