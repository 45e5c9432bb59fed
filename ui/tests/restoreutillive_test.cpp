// The restore utility over a live two-node suite: the master is the run
// script's suite on a home of the test's own (hub, node manager, log keeper,
// repository, catalogue store with its search servers, catalogue proxy);
// the node is a hub of the test's with the real node manager, a capture
// daemon over its tree, the distributor, the scheduler and the restore
// programs. The policy's data flow, compiled and distributed by the master,
// takes the node's tree into the master's repository and backs it up when
// the node's manual trigger is pulled. The node's console is this program
// run again (restoreutil_node_test.cpp), as `keldram --name report
// --autostart` opens it there: it finds the reports and restores them, and
// restores a folder of the snapshot from its Browse tab; the copies are
// compared here with the tree.

#include "replication/catalogstore/suite/tests/snapshotsuite.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/restoreutil_console.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QElapsedTimer>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

using namespace catalogsuite;

namespace {

QString const NODE = QStringLiteral("node1@host-n1");
QByteArray const SUITE_KEY = QByteArray(64, 'a');
// The tree's symbolic link, a report with no content of its own.
QString const LINK = QStringLiteral("report-link");

XmlList addressList(QString const& address)
{
    XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    return list;
}

// The one-node suite of the run script as the master, with a second node of
// the test's: its hub (started first, so that the master's first
// distribution reaches it), its capture daemon, and the distributor and
// scheduler attached to its hub. The node's programs end with its hub; the
// capture daemon is stopped after them, so that nothing stays mounted.
class RestoreUtilLiveTest : public SnapshotPolicyTest {
protected:
    QString nodeDirectory() const { return mDir.filePath(QStringLiteral("node")); }
    QString nodeTree() const { return nodeDirectory() + QStringLiteral("/tree"); }

    // The snapshot policy with the node as its source and the master as
    // its repository.
    void writeTwoNodePolicy(QString const& master)
    {
        ASSERT_NO_FATAL_FAILURE(writeSnapshotPolicy());
        QByteArray flow = readAll(saves() + QStringLiteral("/dataflow.dfl"));
        // The name's closing quote ends the match: the flow's node carries
        // its palette template's attributes after it, the assignments' none.
        QByteArray const source = "<Node type=\"ResourceNode\" name=\"" + master.toUtf8() + "\"";
        QByteArray const target = "<Node type=\"ResourceNode\" name=\"" + NODE.toUtf8() + "\"";
        ASSERT_TRUE(flow.contains(source));
        flow.replace(source, target);
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/dataflow.dfl"), flow));
        QByteArray assignments = readAll(saves() + QStringLiteral("/policy-assignments.pla"));
        ASSERT_TRUE(assignments.contains(source));
        assignments.replace(source, target);
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/policy-assignments.pla"), assignments));
        QByteArray classes = readAll(saves() + QStringLiteral("/demo.cls"));
        QByteArray const path = "value=\"" + demo().toUtf8() + "\"";
        ASSERT_TRUE(classes.contains(path));
        classes.replace(path, "value=\"" + nodeTree().toUtf8() + "\"");
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/demo.cls"), classes));
    }

    // The master admits the node and keeps a copy of its profile.
    void writeMasterConfiguration(unsigned masterLink)
    {
        ASSERT_NO_FATAL_FAILURE(writeLinkPort(masterLink));
        ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("suitekey"), SUITE_KEY));
        QFile::setPermissions(home() + QStringLiteral("/db/config/suitekey"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        XmlList entry = HubNode::emptyList();
        entry.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
        entry.set(QStringLiteral("NetDetails"), addressList(mpoNode->address()), XmlList::eSetModify);
        entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        XmlList machines = HubNode::emptyList();
        machines.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("nodewarden.cfg"), machines.toBinary()));
        ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/db/master/profiles")));
        ASSERT_NO_FATAL_FAILURE(writeFile(home() + QStringLiteral("/db/master/profiles/") + NODE + QStringLiteral(".cfg"),
                                          mpoNode->profile().toBinary()));
    }

    void prepareNode(QString const& master, unsigned masterLink)
    {
        mpoNode = std::make_unique<HubNode>(NODE, nodeDirectory(), SUITE_KEY);
        HubNode& node = *mpoNode;
        node.reservePorts();
        XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), master, XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        stanza.set(QStringLiteral("MasterNetDetails"), addressList(QStringLiteral("127.0.0.1 %1").arg(masterLink)),
                   XmlList::eSetModify);
        XmlList allowed = HubNode::emptyList();
        allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
        stanza.set(QStringLiteral("Filter"), allowed, XmlList::eSetModify);
        node.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        node.profile().set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        XmlList own = HubNode::emptyList();
        XmlList self = HubNode::emptyList();
        self.set(QStringLiteral("Name"), NODE, XmlList::eSetModify);
        own.set(QStringLiteral("Machine"), self, XmlList::eSetCreate);
        node.addConfig(QStringLiteral("nodewarden.cfg"), own);
        node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        node.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_PROGRAM), 5);
        node.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
        node.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
        node.addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER_PROGRAM), 0);
        node.addService(QStringLiteral("resyncacceptor"), QStringLiteral(QUARN_RESYNCACCEPTOR_PROGRAM), 0);
        node.addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
    }

    void startNode()
    {
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(mpoNode->waitForLinkListener(WAIT_MS));
        // The restore utility's field definitions, as installed, and the
        // console's folders.
        for (char const* file : {"backupsearchfields.cfg", "snapshotsearchfields.cfg", "snapshotbrowsefields.cfg",
                                 "restorelogfields.cfg"}) {
            QString const target = mpoNode->configPath(QString::fromLatin1(file));
            QFile::remove(target);
            ASSERT_TRUE(QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/config/") + QString::fromLatin1(file), target));
        }
        ASSERT_TRUE(QDir().mkpath(mpoNode->home() + QStringLiteral("/db/saves/ui")));
        ASSERT_TRUE(QDir().mkpath(mpoNode->home() + QStringLiteral("/resources/gui")));
        ::chmod(QFile::encodeName(nodeDirectory()).constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(nodeDirectory().toStdString());
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        // The distributor talks to the capture daemon from its start: it
        // comes after the daemon, attached to the node's hub.
        ASSERT_NO_FATAL_FAILURE(startOnNode(mpoDistributor, QStringLiteral(QUARN_DISTRIBUTOR_PROGRAM)));
    }

    // A program of the node attached to its hub, ended with it.
    void startOnNode(std::unique_ptr<QProcess>& process, QString const& program)
    {
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(mpoNode->environment());
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(program, QStringList());
        ASSERT_TRUE(process->waitForStarted(WAIT_MS));
    }

    void TearDown() override
    {
        if (mpoNode)
            mpoNode->stop();
        for (std::unique_ptr<QProcess>* process : {&mpoDistributor, &mpoScheduler}) {
            if (*process && !(*process)->waitForFinished(WAIT_MS))
                (*process)->kill();
            process->reset();
        }
        if (mpoDaemon && mpoDaemon->running())
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
        SnapshotPolicyTest::TearDown();
    }

    // The tree of the node's protected folder: nested folders, an empty
    // file, a 1 MiB file, a non-ASCII name, a symbolic link and a file only
    // its owner, another user, can read; the reports are what the named
    // search finds.
    void writeTree()
    {
        QString const docs = nodeTree() + QStringLiteral("/docs");
        ASSERT_TRUE(QDir().mkpath(docs + QStringLiteral("/nested/deeper")));
        ASSERT_NO_FATAL_FAILURE(writeFile(docs + QStringLiteral("/report-empty.txt"), QByteArray()));
        QByteArray big(1 << 20, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 13 + i / 1000) % 251);
        ASSERT_NO_FATAL_FAILURE(writeFile(docs + QStringLiteral("/report-big.bin"), big));
        ASSERT_NO_FATAL_FAILURE(writeFile(docs + QStringLiteral("/report-\u00e9t\u00e9.txt"), "summer\n"));
        ASSERT_NO_FATAL_FAILURE(writeFile(docs + QStringLiteral("/report-private.txt"), "owner only\n"));
        QByteArray const priv = QFile::encodeName(docs + QStringLiteral("/report-private.txt"));
        ASSERT_EQ(::chown(priv.constData(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(priv.constData(), 0600), 0);
        ASSERT_NO_FATAL_FAILURE(writeFile(docs + QStringLiteral("/nested/deeper/note.txt"), "deep\n"));
        ASSERT_EQ(::symlink("report-big.bin", QFile::encodeName(docs + QLatin1Char('/') + LINK).constData()), 0);
        mtReports = QStringList{QStringLiteral("report-big.bin"), QStringLiteral("report-empty.txt"),
                                LINK, QStringLiteral("report-private.txt"),
                                QStringLiteral("report-\u00e9t\u00e9.txt")};
    }

    // Waits until the master's catalogue holds what the console's search
    // finds of each report (a version of each but the link, which gets one
    // only when the node's synchronisation passes over it, and with
    // `births` the birth record of each, which the snapshot's cataloguing
    // also writes), and two searches a second apart find the same. A
    // file's version is announced some time after its last change, so one
    // written later can be catalogued first; and a file changed
    // while the store still takes in the first synchronisation gets a
    // version of each change at once, whose record the catalogue drops as
    // the next one comes, while the store lets that version go at once: a
    // search between the two would offer the console a version that is gone.
    void waitForReports(bool births)
    {
        auto const reports = [this](Quarn::LuceneComm::Command& query) {
            query.shouldContainClauseList();
            for (QString const& name : std::as_const(mtReports))
                query.addField(QStringLiteral("FileName"), name, QString());
            query.endClauseList();
        };
        QStringList previous;
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        for (;;) {
            QStringList records;
            QSet<QString> versioned;
            QSet<QString> born;
            for (unsigned const type : {1u, 4u}) {
                QList<FoundS> found;
                if ((type == 4u && !births) || !mpoRequestor->records(found, type, reports))
                    continue;
                for (FoundS const& one : std::as_const(found)) {
                    records << QString::number(type) + one.objId;
                    (type == 1u ? versioned : born).insert(QFileInfo(one.path).fileName());
                }
            }
            records.sort();
            bool const all = versioned.size() - qsizetype(versioned.contains(LINK)) == mtReports.size() - 1
                && (!births || born.size() == mtReports.size());
            if (all && records == previous)
                return;
            previous = all ? records : QStringList();
            ASSERT_FALSE(deadline.hasExpired())
                << "the reports were not catalogued: versions of "
                << QStringList(versioned.values()).join(u'|').toStdString() << "; births of "
                << QStringList(born.values()).join(u'|').toStdString();
            QThread::msleep(1000);
        }
    }

    // Runs this program again as the node's console, the one test given
    // with the environment given; its output, with the failure in `failed`.
    QString runConsole(QString const& test, QMap<QString, QString> const& values, bool& failed)
    {
        QProcessEnvironment environment = mpoNode->environment();
        environment.insert(QString::fromLatin1(RestoreUtilTest::NODE_CONSOLE_VARIABLE), QStringLiteral("1"));
        for (auto it = values.begin(); it != values.end(); ++it)
            environment.insert(it.key(), it.value());
        QProcess console;
        console.setProcessEnvironment(environment);
        console.setProcessChannelMode(QProcess::MergedChannels);
        console.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=NodeConsole.") + test});
        bool const ended = console.waitForStarted() && console.waitForFinished(300000);
        if (!ended) {
            console.kill();
            console.waitForFinished();
        }
        failed = !ended || console.exitStatus() != QProcess::NormalExit || console.exitCode() != 0;
        return QString::fromUtf8(console.readAll());
    }

    std::unique_ptr<HubNode> mpoNode;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    QStringList mtReports;
    std::unique_ptr<QProcess> mpoDistributor;
    std::unique_ptr<QProcess> mpoScheduler;
};

// The whole scene once: the node's tree backed up, catalogued and
// snapshotted on the master; the node's console finds the reports and
// restores them under a folder with the common prefix trimmed, and restores
// the snapshot's folder from its Browse tab; both copies match the tree
// byte for byte, with its owners, modes and link targets.
TEST_F(RestoreUtilLiveTest, TheNodesConsoleRestoresWhatItFindsAndBrowsesAsItWas)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the node's tree, which needs root";
    QElapsedTimer phases;
    phases.start();
    QString const master = suiteNodeName();
    unsigned const masterLink = HubNode::freePort();
    ASSERT_NO_FATAL_FAILURE(prepareNode(master, masterLink));
    ASSERT_NO_FATAL_FAILURE(writeMasterConfiguration(masterLink));
    ASSERT_NO_FATAL_FAILURE(writeTwoNodePolicy(master));
    ASSERT_NO_FATAL_FAILURE(startNode());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    // The node's entry comes first in the master's node list, whose first
    // active rule set the script waits for.
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(waitForFirstSynchronisation());
    // The node's policy holds the backup's schedule. Its scheduler waits
    // for the node's distributor, which the test starts itself: as a
    // start-of-day service it would hold up the node's start.
    ASSERT_NO_FATAL_FAILURE(startOnNode(mpoScheduler, QStringLiteral(QUARN_SCHEDULER_PROGRAM)));
    std::printf("the suite is up in %lld ms\n", static_cast<long long>(phases.restart()));

    mpoRequestor = std::make_unique<SuiteRequestor>(home(), registry(), muiHubPort);
    ASSERT_TRUE(mpoRequestor->isValid());
    ASSERT_NO_FATAL_FAILURE(writeTree());
    ASSERT_NO_FATAL_FAILURE(waitForReports(false));
    RecordS const snapshot = takeSnapshot(NODE);
    ASSERT_FALSE(snapshot.isEmpty());
    ASSERT_NO_FATAL_FAILURE(waitForReports(true));
    std::printf("backed up, catalogued and snapshotted in %lld ms\n", static_cast<long long>(phases.restart()));

    QString const docs = nodeTree() + QStringLiteral("/docs");
    QString const found = mDir.filePath(QStringLiteral("found"));
    bool failed = false;
    QString output = runConsole(QStringLiteral("RestoresTheNamedFilesAsStartedWithAutostart"),
                                {{QString::fromLatin1(RestoreUtilTest::DESTINATION_VARIABLE), found},
                                 {QString::fromLatin1(RestoreUtilTest::TRIM_VARIABLE), docs + QLatin1Char('/')},
                                 {QString::fromLatin1(RestoreUtilTest::FOUND_VARIABLE), QString::number(mtReports.size())}},
                                failed);
    EXPECT_FALSE(failed) << output.toStdString();
    for (QString const& name : std::as_const(mtReports))
        EXPECT_EQ(RestoreUtilTest::describe(found + QLatin1Char('/') + name).toStdString(),
                  RestoreUtilTest::describe(docs + QLatin1Char('/') + name).toStdString())
            << name.toStdString();
    std::printf("found and restored in %lld ms\n", static_cast<long long>(phases.restart()));

    QString const browsed = mDir.filePath(QStringLiteral("browsed"));
    output = runConsole(QStringLiteral("BrowsesTheSnapshotAndRestoresACheckedFolder"),
                        {{QString::fromLatin1(RestoreUtilTest::DESTINATION_VARIABLE), browsed},
                         {QString::fromLatin1(RestoreUtilTest::BROWSE_VARIABLE), docs.mid(1)},
                         {QString::fromLatin1(RestoreUtilTest::SNAPSHOT_VARIABLE), snapshot.value(QStringLiteral("ObjId"))}},
                        failed);
    EXPECT_FALSE(failed) << output.toStdString();
    QString const copy = browsed + docs;
    // The store keeps a file's times in whole seconds, and a change's time
    // is the second its record was logged: a file written in the last
    // moments of a second comes back with the next one.
    QProcess rsync;
    rsync.start(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                          QStringLiteral("--modify-window=1"),
                                          QStringLiteral("--itemize-changes"), docs + QLatin1Char('/'),
                                          copy + QLatin1Char('/')});
    ASSERT_TRUE(rsync.waitForFinished(60000));
    EXPECT_EQ(QString::fromUtf8(rsync.readAllStandardOutput() + rsync.readAllStandardError()).toStdString(),
              std::string());
    for (QString const& name : std::as_const(mtReports))
        EXPECT_EQ(RestoreUtilTest::describe(copy + QLatin1Char('/') + name).toStdString(),
                  RestoreUtilTest::describe(docs + QLatin1Char('/') + name).toStdString())
            << name.toStdString();
    std::printf("browsed and restored in %lld ms\n", static_cast<long long>(phases.restart()));
}

} // namespace

// The node's console (NodeConsole tests) uses the suite this program's
// test started.
void prepareConsoleTests() {}
