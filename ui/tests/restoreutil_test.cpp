// The restore utility as a user meets it, on the master of a two-node suite:
// files found by the Search tab and a folder and a snapshot browsed in the
// Browse tab are restored through the real restore director and acceptor,
// to a folder of this node and to the second node, and come back byte for
// byte with their owners, modes and link targets. The second node's own
// console (this program run again there) restores what its named search
// finds, reads its Logs tab and follows the hubs as they stop.
#include "ui/browsetab.h"
#include "ui/guisettings.h"
#include "ui/logtab.h"
#include "ui/maindialog.h"
#include "ui/node.h"
#include "ui/nodemodel.h"
#include "ui/querytermwidget.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restoreprogresswidget.h"
#include "ui/restoresettingsdialog.h"
#include "ui/restorewidget.h"
#include "ui/searchtab.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/restoreutil_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace RestoreUtilTest;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

bool pump(std::function<bool()> const& done, int milliseconds = 180000)
{
    return processUntil(
        [&] {
            Msg::wait(0);
            return done();
        },
        milliseconds);
}

// What was sent to the console's context before now has been dispatched once
// a post to itself, sent after it, has come back.
bool earlierPostsDispatched()
{
    bool looped = false;
    Quarn::ManageMsgHandlers handlers;
    handlers.add(QStringLiteral("TestLoopPost"), Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                                     [&](Msg const&) {
                                                         looped = true;
                                                         return Quarn::eMsgResultHandled;
                                                     })));
    Msg(Quarn::Context::address(), QStringLiteral("TestLoopPost"), XmlList()).send(true);
    return pump([&] { return looped; });
}

QString run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

class RestoreUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(suiteUp());
        static int test = 0;
        msRoot = scratch() + QStringLiteral("/test%1").arg(++test);
        msSnapshot = msRoot + QStringLiteral("/snapshot");
        QString const docs = msSnapshot + QStringLiteral("/docs");
        ASSERT_TRUE(QDir().mkpath(docs + QStringLiteral("/nested/deeper")));
        ASSERT_TRUE(writeBytes(docs + QStringLiteral("/report-empty.txt"), QByteArray()));
        QByteArray big(1 << 20, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 13 + i / 1000) % 251);
        ASSERT_TRUE(writeBytes(docs + QStringLiteral("/report-big.bin"), big));
        ASSERT_TRUE(writeBytes(docs + QStringLiteral("/report-\u00e9t\u00e9.txt"), QByteArray("summer\n")));
        ASSERT_TRUE(writeBytes(docs + QStringLiteral("/report-private.txt"), QByteArray("owner only\n")));
        ASSERT_EQ(::chown(QFile::encodeName(docs + QStringLiteral("/report-private.txt")).constData(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(docs + QStringLiteral("/report-private.txt")).constData(), 0600), 0);
        ASSERT_TRUE(writeBytes(docs + QStringLiteral("/nested/deeper/note.txt"), QByteArray("deep\n")));
        ASSERT_EQ(::symlink("report-big.bin", QFile::encodeName(docs + QStringLiteral("/report-link")).constData()), 0);
        mtReports = QStringList{QStringLiteral("report-big.bin"), QStringLiteral("report-empty.txt"),
                                QStringLiteral("report-link"), QStringLiteral("report-private.txt"),
                                QStringLiteral("report-\u00e9t\u00e9.txt")};
        RestoreJob::TreeStoreS store;
        store.msSourceRoot = QString();
        store.mtSnapshots.insert(QStringLiteral("snap-1"), msSnapshot);
        QList<Record> versions;
        int n = 0;
        for (QString const& name : std::as_const(mtReports)) {
            QString const id = QStringLiteral("v-%1").arg(++n);
            store.mtVersions.insert(id, docs + QLatin1Char('/') + name);
            versions << Record{{"RecordType", "1"},
                               {"FileName", name},
                               {"FileLocation", "/docs"},
                               {"FileSize", QString::number(QFileInfo(docs + QLatin1Char('/') + name).size())},
                               {"FileModTime", "1700000000"},
                               {"FileModTimeRepos", "1700000100"},
                               {"Machine", MASTER},
                               {"FamilyId", QStringLiteral("F%1").arg(n)},
                               {"StoreId", "S1"},
                               {"EventSeqNum", QString::number(n)},
                               {"ObjId", id}};
        }
        catalogue([&](CatalogueS& data) {
            data.mtVersions = versions;
            data.mtSnapshots = {Record{{"RecordType", "3"},
                                       {"PolicyName", "Daily"},
                                       {"Machine", MASTER},
                                       {"ClientTime", "1700000000"},
                                       {"ObjId", "snap-1"},
                                       {"ResyncReqd", "0"}}};
            data.mtSnapshotRoots.insert(QStringLiteral("snap-1"), msSnapshot);
            data.mtBrowsedNodes.clear();
            data.msLargeNode.clear();
        });
        repository().scenario([store](RestoreJob::AgentSession& session) { RestoreJob::serveTree(session, store); });
        GuiSettings::setMaster(Quarn::MachineName(MASTER));
        GuiSettings::setRestoreResultCap(16000);
        // The node list knows both machines (and so their platforms).
        QSharedPointer<NodeModel> const nodes = GuiSettings::sharedNodeModel();
        ASSERT_TRUE(pump([&] { return nodes->getNode(MASTER) != nullptr && nodes->getNode(NODE) != nullptr; }));
    }

    // A search tab of the master's restore page, searched for "report".
    void search(BaseSearchTab* tab)
    {
        tab->termWidget()->setInputData(QStringLiteral("report"));
        tab->searchButton()->click();
        ASSERT_TRUE(pump([&] { return !tab->isSearching() && !tab->isCancelling(); }));
        ASSERT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
    }

    static void check(BaseSearchTab* tab, RecoveryObject* object)
    {
        RecoveryObjectModel* const model = object->model();
        ASSERT_TRUE(model->setData(model->indexOf(object), Qt::Checked, Qt::CheckStateRole));
        (void)tab;
    }

    // Searches as above and checks every file found.
    void searchAndCheckAll(BaseSearchTab* tab)
    {
        ASSERT_NO_FATAL_FAILURE(search(tab));
        RecoveryObject& root = tab->dataModel()->root();
        for (int i = 0; i < root.childCount(); ++i)
            ASSERT_NO_FATAL_FAILURE(check(tab, root.child(i)));
    }

    // Answers Restore Options: machine row, custom folder and trimmed prefix
    // (original locations when the folder is empty), collision choice.
    struct OptionsS {
        QString msMachine;
        QString msFolder;
        QString msTrim;
        bool mbDifferentiateAll = false;
        QStringList mtSeen;
        bool mbMachineEnabled = false;
        QStringList mtTrimEntries;
        bool mbPressedOnSelect = false;
        bool mbDone = false;
    };

    ModalAnswerer* answerOptions(OptionsS& options)
    {
        return new ModalAnswerer([&options](QWidget* modal) {
            if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
                options.mtSeen << box->windowTitle();
                box->accept();
                return true;
            }
            auto* const dialog = qobject_cast<RestoreSettingsDialog*>(modal);
            if (!dialog)
                return false;
            if (options.mbDone)
                return true;
            options.mbMachineEnabled = dialog->machineCombo()->isEnabled();
            if (!options.mbPressedOnSelect && dialog->machineCombo()->currentIndex() == 0) {
                // "Perform Restore" on "<Select>" first; its box opens in
                // an event loop of its own, so the click is posted.
                options.mbPressedOnSelect = true;
                QTimer::singleShot(0, dialog->performButton(), &QPushButton::click);
                return true;
            }
            options.mtTrimEntries.clear();
            for (int i = 0; i < dialog->sourceMapCombo()->count(); ++i)
                options.mtTrimEntries << dialog->sourceMapCombo()->itemText(i);
            int const row = dialog->machineCombo()->findData(options.msMachine, Qt::UserRole);
            if (row < 0) {
                options.mtSeen << QStringLiteral("machine not listed");
                options.mbDone = true;
                QTimer::singleShot(0, dialog, &QDialog::reject);
                return true;
            }
            dialog->machineCombo()->setCurrentIndex(row);
            if (!options.msFolder.isEmpty()) {
                dialog->customLocationRadio()->setChecked(true);
                dialog->sourceMapCombo()->setCurrentIndex(dialog->sourceMapCombo()->findText(options.msTrim));
                dialog->destinationEdit()->setText(options.msFolder);
            }
            if (options.mbDifferentiateAll)
                dialog->differentiateAllRadio()->setChecked(true);
            options.mbDone = true;
            QTimer::singleShot(0, dialog->performButton(), &QPushButton::click);
            return true;
        });
    }

    bool restoreChecked(BaseSearchTab* tab, OptionsS& options)
    {
        std::unique_ptr<ModalAnswerer> const answerer(answerOptions(options));
        tab->restoreButton()->click();
        bool const ended = pump([&] { return !tab->isRestoring(); });
        EXPECT_TRUE(ended);
        if (tab->statusText() != QStringLiteral("Restore finished"))
            for (RestoreJob::LogEntryS const& entry : logKeeper().entries())
                ADD_FAILURE() << entry.msText.toStdString() << " " << entry.moBody.toBinary().toStdString();
        return ended;
    }

    QString msRoot;
    QString msSnapshot;
    QStringList mtReports;
};

TEST_F(RestoreUtil, FoundFilesComeBackUnderACustomFolderWithThePrefixTrimmed)
{
    QStatusBar status;
    RestoreWidget widget(&status, QString(), false);
    widget.initialise();
    widget.activateCurrentTab();
    widget.resize(1000, 700);
    widget.show();
    // The master's page has no Logs tab.
    EXPECT_EQ(widget.tabWidget()->count(), 2);
    EXPECT_EQ(widget.logTab(), nullptr);
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(search(tab));
    EXPECT_EQ(status.currentMessage(), QStringLiteral("Search complete!"));
    RecoveryObject& root = tab->dataModel()->root();
    ASSERT_EQ(root.childCount(), mtReports.size());
    for (int i = 0; i < root.childCount(); ++i)
        check(tab, root.child(i));
    EXPECT_TRUE(tab->restoreButton()->isEnabled());
    EXPECT_EQ(root.child(0)->repositoryMachine().fullName(), MASTER);
    EXPECT_EQ(root.child(0)->fullPath().left(6), QStringLiteral("/docs/"));

    OptionsS options;
    options.msMachine = MASTER;
    options.msFolder = msRoot + QStringLiteral("/out");
    options.msTrim = QStringLiteral("/docs/");
    ASSERT_TRUE(restoreChecked(tab, options));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore finished"));
    // On the master the machine box starts on "<Select>" and says so.
    EXPECT_TRUE(options.mbMachineEnabled);
    EXPECT_EQ(options.mtSeen, QStringList{QStringLiteral("No destination machine selected")});
    EXPECT_EQ(options.mtTrimEntries, (QStringList{QStringLiteral("<none>"), QStringLiteral("/docs/")}));
    for (QString const& name : std::as_const(mtReports))
        EXPECT_EQ(describe(options.msFolder + QLatin1Char('/') + name).toStdString(),
                  describe(msSnapshot + QStringLiteral("/docs/") + name).toStdString())
            << name.toStdString();
    // The end says what was restored, where, in a box that holds nothing up.
    QMessageBox* const summary = tab->restoreSummary();
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->isVisible());
    EXPECT_FALSE(summary->isModal());
    EXPECT_EQ(summary->windowTitle(), QStringLiteral("Restore finished"));
    unsigned long long bytes = 0;
    for (int i = 0; i < root.childCount(); ++i)
        bytes += root.child(i)->size();
    EXPECT_EQ(summary->text(), QStringLiteral("Restored %1 items (%2) to %3/ on %4.")
                                   .arg(mtReports.size())
                                   .arg(Quarn::ConvertableDataSize::normalised(bytes), options.msFolder,
                                        Quarn::MachineName(MASTER).nodeName()));
    // The browse tab was kept off while the restore ran, and is back.
    EXPECT_TRUE(widget.tabWidget()->isTabEnabled(1));
}

TEST_F(RestoreUtil, FoundFilesComeBackOnTheSecondNode)
{
    RestoreWidget widget(nullptr, QString(), false);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(searchAndCheckAll(tab));
    OptionsS options;
    options.msMachine = NODE;
    options.msFolder = msRoot + QStringLiteral("/on-node");
    options.msTrim = QStringLiteral("/docs/");
    ASSERT_TRUE(restoreChecked(tab, options));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore finished"));
    for (QString const& name : std::as_const(mtReports))
        EXPECT_EQ(describe(options.msFolder + QLatin1Char('/') + name).toStdString(),
                  describe(msSnapshot + QStringLiteral("/docs/") + name).toStdString())
            << name.toStdString();
}

// On the master, to the node's original locations with every name
// differentiated: each file comes back beside its original, its name
// prefixed with the time its version was captured, and the original is left
// as it was.
TEST_F(RestoreUtil, EveryNameDifferentiatedCarriesTheBackupTime)
{
    QString const docs = msSnapshot + QStringLiteral("/docs");
    catalogue([&](CatalogueS& data) {
        for (Record& record : data.mtVersions)
            for (auto& field : record)
                if (field.first == QStringLiteral("FileLocation"))
                    field.second = docs;
    });
    QHash<QString, QString> before;
    for (QString const& name : std::as_const(mtReports))
        before.insert(name, describe(docs + QLatin1Char('/') + name));
    RestoreWidget widget(nullptr, QString(), false);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(searchAndCheckAll(tab));
    OptionsS options;
    options.msMachine = NODE;
    options.mbDifferentiateAll = true;
    ASSERT_TRUE(restoreChecked(tab, options));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore finished"));
    // The capture time of every version (1700000000), in the console's
    // time zone.
    QString const stamp = QStringLiteral("20231114221320");
    QStringList expected;
    for (QString const& name : std::as_const(mtReports)) {
        expected << name << stamp + QLatin1Char('_') + name;
        EXPECT_EQ(describe(docs + QLatin1Char('/') + stamp + QLatin1Char('_') + name).toStdString(),
                  before.value(name).toStdString())
            << name.toStdString();
        EXPECT_EQ(describe(docs + QLatin1Char('/') + name).toStdString(), before.value(name).toStdString());
    }
    expected << QStringLiteral("nested");
    QStringList listed = QDir(docs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    listed.sort();
    expected.sort();
    EXPECT_EQ(listed, expected);
}

// On a node that is not the master: the search runs at once with the
// version types, this machine and the name; the machine box of Restore
// Options is disabled; the Logs tab is the third tab.
TEST_F(RestoreUtil, OffTheMasterTheNamedSearchRunsAtOnceForThisMachine)
{
    GuiSettings::setMaster(Quarn::MachineName(NODE));
    BoxRecorder boxes;
    RestoreWidget widget(nullptr, QStringLiteral("report"), true);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(tab->defaultTerms().size(), 2);
    EXPECT_EQ(tab->defaultTerms().at(1).luceneName, QStringLiteral("Machine"));
    EXPECT_EQ(tab->defaultTerms().at(1).value.toString(), MASTER);
    EXPECT_TRUE(tab->isSearching() || !tab->searchCookie().isEmpty());
    ASSERT_NE(widget.logTab(), nullptr);
    EXPECT_EQ(widget.tabWidget()->indexOf(widget.logTab()), 2);
    EXPECT_EQ(widget.tabWidget()->tabText(2), QStringLiteral("Logs"));
    EXPECT_EQ(widget.browseTab()->defaultTerms().size(), 3);
    GuiSettings::setMaster(Quarn::MachineName(MASTER));
}

// On the second node, the console as `keldram --name report --autostart`
// starts it there (this program run again as that node's console, see
// restoreutil_node_test.cpp): its named search finds this node's reports,
// and they come back under a folder of that node as they were; its Logs tab
// shows the entries of this node's restores only.
TEST_F(RestoreUtil, OnTheNodeTheWindowStartedWithANameRestoresWhatItFinds)
{
    catalogue([](CatalogueS& data) {
        for (Record& record : data.mtVersions)
            for (auto& field : record)
                if (field.first == QStringLiteral("Machine"))
                    field.second = NODE;
    });
    // Entries of restores instigated elsewhere, which its Logs tab leaves out.
    for (QString const& machine : {MASTER, QStringLiteral("elsewhere@0009")}) {
        Quarn::Log::Attributes tags;
        Quarn::Log::addTagToList(tags, QStringLiteral("RestoreInstigator"), machine);
        Quarn::Log entry;
        entry.initialiseMessage(QStringLiteral("Restore"), eLogLevelInformation, tags);
        entry << QStringLiteral("A restore of another machine");
        entry.sendMessage();
        ASSERT_TRUE(logKeeper().waitFor(QStringLiteral("A restore of another machine"), nullptr, 60, machine));
    }
    QString const destination = msRoot + QStringLiteral("/from-node");
    QProcessEnvironment environment = otherNode().environment();
    environment.insert(QString::fromLatin1(NODE_CONSOLE_VARIABLE), QStringLiteral("1"));
    environment.insert(QString::fromLatin1(DESTINATION_VARIABLE), destination);
    QProcess console;
    console.setProcessEnvironment(environment);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=NodeConsole.RestoresTheNamedFilesAsStartedWithAutostart")});
    ASSERT_TRUE(console.waitForStarted());
    bool const ended = pump([&] { return console.state() == QProcess::NotRunning; }, 300000);
    if (!ended) {
        console.kill();
        console.waitForFinished();
    }
    QString const output = QString::fromUtf8(console.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    ASSERT_EQ(console.exitStatus(), QProcess::NormalExit) << output.toStdString();
    ASSERT_EQ(console.exitCode(), 0) << output.toStdString();
    for (QString const& name : std::as_const(mtReports))
        EXPECT_EQ(describe(destination + QLatin1Char('/') + name).toStdString(),
                  describe(msSnapshot + QStringLiteral("/docs/") + name).toStdString())
            << name.toStdString();
}

// A machine that is gone from the node list while the catalogue still holds
// its data shows as extinct in the master's node model: the model's search
// for the distinct machines goes through the real catalogue proxy to the
// store. Machines of the node list stay current.
TEST_F(RestoreUtil, AMachineOnlyTheCatalogueKnowsIsExtinct)
{
    QString const retired = QStringLiteral("retired@0009");
    catalogue([&](CatalogueS& data) { data.mtStoredMachines = QStringList{retired}; });
    QSharedPointer<NodeModel> const nodes = GuiSettings::sharedNodeModel();
    nodes->refresh();
    auto current = [&](QString const& name) {
        Node const* const node = nodes->getNode(name);
        return node != nullptr && !node->isExtinct();
    };
    ASSERT_TRUE(pump([&] {
        Node const* const node = nodes->getNode(retired);
        return node != nullptr && node->isExtinct() && current(MASTER) && current(NODE);
    }));
    EXPECT_EQ(nodes->rowCount(), 3);
    // Another local context that copies the model's cookie names no machine.
    Quarn::Results::Result forgedMachine;
    forgedMachine.add(QStringLiteral("Machine"), QStringLiteral("forged@0007"));
    Quarn::Results forgedResults;
    forgedResults.add(forgedMachine);
    XmlList body;
    body.set(QStringLiteral("status"), 6, XmlList::eSetModify);
    Msg forged(Quarn::Context::address(), QStringLiteral("MetadataSearchReply"), body);
    forged.setCookie(NodeModel::COOKIE);
    forged.rawData(forgedResults.pack());
    ASSERT_TRUE(forged.send(true));
    ASSERT_TRUE(earlierPostsDispatched());
    EXPECT_EQ(nodes->getNode(QStringLiteral("forged@0007")), nullptr);
    catalogue([](CatalogueS& data) { data.mtStoredMachines.clear(); });
    nodes->refresh();
    ASSERT_TRUE(pump([&] { return current(MASTER) && current(NODE); }));
    EXPECT_EQ(nodes->getNode(retired), nullptr);
}

// The repository's agent sends the start of a large file and stalls until
// released (or the job ends).
struct StallS {
    std::atomic<bool> mbRelease{false};
    std::atomic<bool> mbStalled{false};
};

RestoreJob::Scenario stallingAgent(std::shared_ptr<StallS> const& stall)
{
    return [stall](RestoreJob::AgentSession& session) {
        if (!session.open())
            return;
        XmlList const item = RestoreJob::listOf(session.items(), QStringLiteral("unnamed"));
        RestoreWriter& writer = session.moWriter;
        writer.setRestoreId(RestoreJob::u32Of(item, QStringLiteral("RestoreId")));
        writer.setSequence(30);
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(1);
        writer.sendMetadata(metadata, false, false, RestoreJob::textOf(item, QStringLiteral("restore_file_path")).mid(1),
                            QString());
        RestoreTest::SyntheticNode node;
        RestoreTest::StreamDataS data;
        data.mulGenerated = 8ull << 20;
        data.mfBeforeRead = [stall](std::uint64_t offset) {
            if (offset < (1u << 20))
                return;
            stall->mbStalled = true;
            QDeadlineTimer const deadline(60000);
            while (!stall->mbRelease && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            throw std::runtime_error("released");
        };
        node.mtStreams.append(qMakePair(QStringLiteral("Data"), data));
        writer.sendStreamHeader(QStringLiteral("Data"), data.mulGenerated);
        writer.sendStreamData(node, QStringLiteral("Data"), data.mulGenerated);
        writer.sendFinished(0, 0);
        session.waitStop(2);
    };
}

// The processes of one program that a process of ours started.
QList<qint64> childrenOf(qint64 parent, QString const& program)
{
    QList<qint64> out;
    for (QString const& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        qint64 const pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        QByteArray const line = stat.readAll();
        QList<QByteArray> const fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 2 && fields[1].toLongLong() == parent &&
            QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() == program)
            out << pid;
    }
    return out;
}

class RestoreControl : public RestoreUtil {
protected:
    // Starts the restore of the big report to a folder; returns once the
    // agent stalls in the middle of it.
    void startStalledRestore(BaseSearchTab* tab)
    {
        mpoStall = std::make_shared<StallS>();
        repository().scenario(stallingAgent(mpoStall));
        ASSERT_NO_FATAL_FAILURE(search(tab));
        RecoveryObject& root = tab->dataModel()->root();
        for (int i = 0; i < root.childCount(); ++i)
            if (root.child(i)->nameComponent() == QStringLiteral("report-big.bin"))
                check(tab, root.child(i));
        moOptions.msMachine = MASTER;
        moOptions.msFolder = msRoot + QStringLiteral("/stalled");
        moOptions.msTrim = QStringLiteral("/docs/");
        mpoAnswerer.reset(answerOptions(moOptions));
        tab->restoreButton()->click();
        ASSERT_TRUE(tab->isRestoring());
        ASSERT_TRUE(pump([&] { return mpoStall->mbStalled.load(); }));
        EXPECT_TRUE(tab->controllerAddress().isValid());
    }

    void TearDown() override
    {
        if (mpoStall)
            mpoStall->mbRelease = true;
        mpoAnswerer.reset();
    }

    std::shared_ptr<StallS> mpoStall;
    OptionsS moOptions;
    std::unique_ptr<ModalAnswerer> mpoAnswerer;
};

TEST_F(RestoreControl, CancelWaitsForTheControllerToConfirm)
{
    RestoreWidget widget(nullptr, QString(), false);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(startStalledRestore(tab));
    tab->cancelRestoreButton()->click();
    // Still restoring until the controller says it stopped.
    EXPECT_EQ(tab->statusText(), QStringLiteral("Cancelling restore..."));
    EXPECT_TRUE(tab->isRestoring());
    EXPECT_FALSE(tab->restoreButton()->isEnabled());
    ASSERT_TRUE(pump([&] { return !tab->isRestoring(); }));
    EXPECT_EQ(tab->statusText(), QStringLiteral("The restore was cancelled by the user"));
    EXPECT_FALSE(QFileInfo::exists(moOptions.msFolder + QStringLiteral("/report-big.bin")));
}

TEST_F(RestoreControl, AControllerKilledInTheMiddleEndsTheRestoreInError)
{
    RestoreWidget widget(nullptr, QString(), false);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(startStalledRestore(tab));
    // A status under the restore's cookie from another context than the
    // controller changes nothing.
    std::thread forger([cookie = tab->restoreCookie(), console = Quarn::Context::address()] {
        Quarn::Context::run(
            [&] {
                XmlList body;
                body.set(QStringLiteral("rrStatus"), 128, XmlList::eSetModify);
                Msg forged(console, QStringLiteral("rrStatusUpdate"), body);
                forged.setCookie(cookie);
                forged.send(true);
                XmlList progress;
                progress.set(QStringLiteral("rrProgressCurName"), QStringLiteral("forged"), XmlList::eSetModify);
                Msg fake(console, QStringLiteral("rrProgress"), progress);
                fake.setCookie(cookie);
                fake.send(true);
                Msg::flush();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Forger"));
    });
    forger.join();
    ASSERT_TRUE(earlierPostsDispatched());
    EXPECT_TRUE(tab->isRestoring());
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore in progress..."));
    EXPECT_NE(tab->progressWidget()->currentNameLabel()->toolTip(), QStringLiteral("forged"));

    QList<qint64> const directors = childrenOf(masterNode().hubPid(), QStringLiteral("restoredirector"));
    ASSERT_EQ(directors.size(), 1);
    ::kill(static_cast<pid_t>(directors.first()), SIGKILL);
    ASSERT_TRUE(pump([&] { return !tab->isRestoring(); }));
    EXPECT_EQ(tab->statusText(), QStringLiteral("An error occurred while restoring"));
    EXPECT_TRUE(logKeeper().waitFor(QStringLiteral("The restore controller ended without reporting a final status"), nullptr, 180));
}

// Answers "Confirm search" with Yes.
struct ConfirmSearch {
    ModalAnswerer moAnswerer{[](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
        return true;
    }};
};

class Browse : public RestoreUtil {
protected:
    void SetUp() override
    {
        RestoreUtil::SetUp();
        mpoWidget = std::make_unique<RestoreWidget>(nullptr, QString(), false);
        mpoWidget->initialise();
        tab = mpoWidget->browseTab();
        ConfirmSearch confirm;
        tab->searchButton()->click();
        ASSERT_TRUE(pump([&] { return !tab->isSearching() && !tab->isCancelling(); }));
        ASSERT_EQ(tab->dataModel()->root().childCount(), 1);
        snapshot = tab->dataModel()->root().child(0);
    }

    void TearDown() override
    {
        mpoWidget.reset();
        GuiSettings::setRestoreResultCap(16000);
        GuiSettings::uiConfig().remove(QStringLiteral("SearchResultsUpdateRate"));
        EXPECT_EQ(RecoveryObject::objectCount(), 0u);
    }

    // The snapshot's root lists 3000 more files, taken in 20 at a time.
    static void largeRoot()
    {
        catalogue([](CatalogueS& data) {
            data.msLargeNode = QStringLiteral("/");
            data.miLargeCount = 3000;
        });
        GuiSettings::uiConfig().set(QStringLiteral("SearchResultsUpdateRate"), 20u, Quarn::XmlList::eSetModify);
    }

    RecoveryObject* browsed(RecoveryObject* object)
    {
        tab->browse(object);
        EXPECT_TRUE(pump([&] { return object->effectiveStatus() == eBrowseComplete; }));
        return object;
    }

    RecoveryObject* childNamed(RecoveryObject* parent, QString const& name)
    {
        for (int i = 0; i < parent->childCount(); ++i)
            if (parent->child(i)->nameComponent() == name)
                return parent->child(i);
        return nullptr;
    }

    std::unique_ptr<RestoreWidget> mpoWidget;
    BrowseTab* tab = nullptr;
    RecoveryObject* snapshot = nullptr;
};

TEST_F(Browse, TheSnapshotIsListedUnderItsPolicyAndMachineAndItsFoldersOnDemand)
{
    // Grouped: policy, machine, snapshot.
    RecoveryObject& grouped = tab->groupedDataModel()->root();
    ASSERT_EQ(grouped.childCount(), 1);
    RecoveryObject* const policy = grouped.child(0);
    ASSERT_EQ(policy->childCount(), 1);
    ASSERT_EQ(policy->child(0)->childCount(), 1);
    EXPECT_EQ(policy->child(0)->child(0)->redirectTarget(), snapshot);

    browsed(snapshot);
    EXPECT_EQ(browsedNodes(), QStringList{QStringLiteral("/")});
    RecoveryObject* const docs = childNamed(snapshot, QStringLiteral("docs/"));
    ASSERT_NE(docs, nullptr);
    browsed(docs);
    ASSERT_EQ(browsedNodes().size(), 2);
    EXPECT_EQ(browsedNodes().at(1), QStringLiteral("/docs/"));
    EXPECT_NE(childNamed(docs, QStringLiteral("nested/")), nullptr);
    // Browsed once: expanding again sends nothing.
    tab->browse(docs);
    EXPECT_EQ(browsedNodes().size(), 2);

    // The folder checked and restored is an identical copy.
    check(tab, docs);
    OptionsS options;
    options.msMachine = MASTER;
    options.msFolder = msRoot + QStringLiteral("/folder");
    ASSERT_TRUE(restoreChecked(tab, options));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore finished"));
    EXPECT_EQ(run(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                            QStringLiteral("--itemize-changes"), msSnapshot + QStringLiteral("/docs/"),
                                            options.msFolder + QStringLiteral("/docs/")})
                  .toStdString(),
              std::string());
    EXPECT_EQ(describe(options.msFolder + QStringLiteral("/docs/report-private.txt")).toStdString(),
              describe(msSnapshot + QStringLiteral("/docs/report-private.txt")).toStdString());
}

// A whole snapshot checked without being browsed: Restore Options offers to
// trim the folder it holds alone, and the snapshot's files come back straight
// under the custom folder.
TEST_F(Browse, AWholeSnapshotComesBackUnderACustomFolderWithItsFolderTrimmed)
{
    check(tab, snapshot);
    OptionsS options;
    options.msMachine = MASTER;
    options.msFolder = msRoot + QStringLiteral("/whole");
    options.msTrim = QStringLiteral("/docs/");
    ASSERT_TRUE(restoreChecked(tab, options));
    EXPECT_EQ(options.mtTrimEntries, (QStringList{QStringLiteral("<none>"), QStringLiteral("/docs/")}));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Restore finished"));
    EXPECT_FALSE(QFileInfo::exists(options.msFolder + QStringLiteral("/docs")));
    EXPECT_EQ(run(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                            QStringLiteral("--itemize-changes"), msSnapshot + QStringLiteral("/docs/"),
                                            options.msFolder + QStringLiteral("/")})
                  .toStdString(),
              std::string());
    // The snapshot and its one folder were browsed to learn it; nothing more.
    EXPECT_EQ(browsedNodes(), (QStringList{QStringLiteral("/"), QStringLiteral("/docs/")}));
}

TEST_F(Browse, ACollapseNearTheCapFreesTheLoadedEntries)
{
    browsed(snapshot);
    RecoveryObject* const docs = childNamed(snapshot, QStringLiteral("docs/"));
    ASSERT_NE(docs, nullptr);
    browsed(docs);
    ASSERT_GT(docs->childCount(), 0);
    // Below 90 % of the cap a collapse keeps the entries.
    GuiSettings::setRestoreResultCap(RecoveryObject::objectCount() * 4);
    tab->invalidateCacheIfFull(docs);
    EXPECT_GT(docs->childCount(), 0);
    EXPECT_FALSE(BrowseTab::isCacheFull());
    // Past it, every collapse frees them, and the row is browsed afresh.
    GuiSettings::setRestoreResultCap(RecoveryObject::objectCount());
    tab->invalidateCacheIfFull(docs);
    EXPECT_TRUE(BrowseTab::isCacheFull());
    EXPECT_EQ(docs->childCount(), 0);
    EXPECT_EQ(docs->effectiveStatus(), eBrowseNone);
}

TEST_F(Browse, AResetWhileALargeReplyIsTakenInIsCarriedOutAfterIt)
{
    largeRoot();
    bool pressed = false;
    QTimer presser;
    presser.setInterval(0);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (!pressed && tab->isTakingIn()) {
            pressed = true;
            tab->resetButton()->click();
        }
    });
    presser.start();
    tab->browse(snapshot);
    ASSERT_TRUE(pump([&] { return pressed && !tab->isTakingIn() && tab->dataModel()->root().childCount() == 0; }));
    EXPECT_EQ(tab->outstandingBrowses(), 0);
    EXPECT_FALSE(tab->isBrowsing());
    // A late part of the reply finds no request and is left alone.
    EXPECT_EQ(tab->groupedDataModel()->root().childCount(), 0);
}

// While a reply is taken in, events queued meanwhile run, and the end of the
// browse, which the proxy sends right after the reply, can be among them
// (here it is dispatched from a timer that runs during the intake). The
// browse still ends, once the reply is in.
TEST_F(Browse, AnEndThatComesWhileTheReplyIsTakenInEndsTheBrowseOnceItIsIn)
{
    largeRoot();
    bool dispatchedInside = false;
    QTimer inside;
    inside.setInterval(0);
    QObject::connect(&inside, &QTimer::timeout, [&] {
        if (tab->isTakingIn()) {
            dispatchedInside = true;
            Quarn::Msg::wait(0);
        }
    });
    inside.start();
    tab->browse(snapshot);
    EXPECT_TRUE(pump([&] { return snapshot->effectiveStatus() == eBrowseComplete; }))
        << "in state " << snapshot->effectiveStatus();
    inside.stop();
    EXPECT_TRUE(dispatchedInside);
    EXPECT_EQ(tab->outstandingBrowses(), 0);
    EXPECT_FALSE(tab->isBrowsing());
    EXPECT_GE(snapshot->childCount(), 3000);
}

TEST_F(RestoreUtil, RestoreOptionsChecksTheChoicesBeforeItCloses)
{
    RestoreWidget widget(nullptr, QString(), false);
    widget.initialise();
    SearchTab* const tab = widget.searchTab();
    ASSERT_NO_FATAL_FAILURE(search(tab));
    QList<RecoveryObject*> items;
    for (int i = 0; i < tab->dataModel()->root().childCount(); ++i)
        items << tab->dataModel()->root().child(i);
    RestoreSettingsDialog dialog;
    dialog.initialise(items);
    // A Linux machine's items: the POSIX expression, matched whole.
    EXPECT_EQ(dialog.platform(), 1);
    EXPECT_TRUE(dialog.destinationRegExp().match(QStringLiteral("/restore/here")).hasMatch());
    EXPECT_FALSE(dialog.destinationRegExp().match(QStringLiteral("restore/here")).hasMatch());
    EXPECT_FALSE(dialog.destinationRegExp().match(QStringLiteral("/a/b*")).hasMatch());
    // Defaults: original locations, collisions allowed, overwrite on.
    EXPECT_EQ(dialog.machineCombo()->currentIndex(), 0);
    EXPECT_EQ(dialog.sourceMap(), QString());
    EXPECT_EQ(dialog.destination(), QString());
    EXPECT_EQ(dialog.collisionMode(), 2);
    EXPECT_FALSE(dialog.sourceMapCombo()->isEnabled());
    dialog.overwriteCheck()->setChecked(false);
    EXPECT_EQ(dialog.collisionMode(), 1);
    dialog.differentiateAllRadio()->setChecked(true);
    EXPECT_EQ(dialog.collisionMode(), 0);
    EXPECT_FALSE(dialog.overwriteCheck()->isEnabled());

    struct Case {
        QString msTrim;
        QString msFolder;
        QString msBox;
    } const cases[] = {
        {QStringLiteral("/docs/"), QString(), QStringLiteral("No destination set")},
        {QStringLiteral("<none>"), QStringLiteral("relative/path"), QStringLiteral("Invalid destination set")},
        {QStringLiteral("/docs/"), QStringLiteral("/restored"), QString()},
    };
    dialog.machineCombo()->setCurrentIndex(dialog.machineCombo()->findData(MASTER, Qt::UserRole));
    dialog.customLocationRadio()->setChecked(true);
    for (Case const& one : cases) {
        dialog.sourceMapCombo()->setCurrentIndex(dialog.sourceMapCombo()->findText(one.msTrim));
        dialog.destinationEdit()->setText(one.msFolder);
        BoxRecorder boxes;
        dialog.show();
        QTimer::singleShot(0, &dialog, &RestoreSettingsDialog::validateAndExit);
        ASSERT_TRUE(processUntil([&] { return !boxes.mtTexts.isEmpty() || dialog.result() == QDialog::Accepted; }));
        if (one.msBox.isEmpty()) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        } else {
            ASSERT_EQ(boxes.mtTexts.size(), 1);
            EXPECT_TRUE(boxes.mtTexts.first().startsWith(one.msBox)) << boxes.mtTexts.first().toStdString();
        }
    }
    EXPECT_EQ(dialog.sourceMap(), QStringLiteral("/docs/"));
    EXPECT_EQ(dialog.destination(), QStringLiteral("/restored/"));
    EXPECT_EQ(dialog.destinationMachine().string(), MASTER);
}

// The window of a node that is not the master, as far as the master's own
// node manager shows it: it waits for the master and then becomes usable;
// when the hub goes it says so, and says nothing while an uninstall runs.
TEST_F(RestoreUtil, TheRestoreWindowWaitsForTheMasterAndEndsQuietlyDuringAnUninstall)
{
    MainDialog window(QString(), false);
    EXPECT_EQ(window.objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Keldram Restore Utility"));
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Contacting master..."));
    EXPECT_FALSE(window.restoreWidget()->isEnabled());
    window.initialise();
    window.show();
    ASSERT_TRUE(pump([&] { return window.restoreWidget()->isEnabled(); }));
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Ready"));

    QString const marker = Quarn::FixedPath::home() + QStringLiteral("/bin/uninstall.tmp");
    for (bool uninstalling : {false, true}) {
        if (uninstalling)
            ASSERT_TRUE(writeBytes(marker, QByteArray()));
        BoxRecorder boxes;
        QMetaObject::invokeMethod(&window, "exitWithMessage", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("Hub Shutdown Started")),
                                  Q_ARG(QString, QStringLiteral("The hub has sent notification that it has started shutdown")));
        processUntil([&] { return !boxes.mtTexts.isEmpty(); }, uninstalling ? 500 : 30000);
        if (uninstalling)
            EXPECT_TRUE(boxes.mtTexts.isEmpty());
        else
            EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Hub Shutdown Started: The hub has sent notification "
                                                                "that it has started shutdown Exiting...")});
    }
    QFile::remove(marker);
}

// The second node's console (this program run again, see
// restoreutil_node_test.cpp) while the suite's hubs stop: the master's hub
// stops and starts again, then the node's own hub stops. It stops the hubs
// that every other test needs, so its suite is defined last and runs last.
TEST(HubsGo, TheNodesWindowWaitsForTheMasterAndQuitsWithItsOwnHub)
{
    ASSERT_TRUE(suiteUp());
    QProcessEnvironment environment = otherNode().environment();
    environment.insert(QString::fromLatin1(NODE_CONSOLE_VARIABLE), QStringLiteral("1"));
    QProcess console;
    console.setProcessEnvironment(environment);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=NodeConsole.FollowsTheHubsAndQuitsWhenItsOwnGoes")});
    ASSERT_TRUE(console.waitForStarted());
    QByteArray output;
    // The console's announcement of a step; only the event loop runs, as
    // this process loses its own hub on the way.
    auto announced = [&](char const* step) {
        QByteArray const line = QByteArray("node console: ") + step + '\n';
        return processUntil(
            [&] {
                output += console.readAll();
                return output.contains(line) || console.state() == QProcess::NotRunning;
            },
            180000) &&
               output.contains(line);
    };
    EXPECT_TRUE(announced("usable")) << output.toStdString();
    noteSuiteEnded();
    EXPECT_TRUE(masterNode().stop());
    EXPECT_TRUE(announced("waiting")) << output.toStdString();
    EXPECT_TRUE(masterNode().startHub(QStringLiteral(QUARN_HUB_PROGRAM), 180000));
    EXPECT_TRUE(announced("usable again")) << output.toStdString();
    EXPECT_TRUE(otherNode().stop());
    bool const ended = processUntil([&] { return console.state() == QProcess::NotRunning; }, 180000);
    if (!ended) {
        console.kill();
        console.waitForFinished();
    }
    output += console.readAll();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(console.exitCode(), 0) << output.toStdString();
}

} // namespace
