#include "ui/tests/restoreutil_fixture.h"

#include "ui/guisettings.h"
#include "ui/tests/consoletest.h"

#include "test/support/catalogproxywait.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/results.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace RestoreJob;

namespace {

// Records the failure with the condition's text and leaves the enclosing function with false, so
// it fits only functions that return bool. ADD_FAILURE alone would let the steps after it run.
#define CHECK(condition)                                                                                               \
    if (!(condition)) {                                                                                                \
        ADD_FAILURE() << #condition;                                                                                   \
        return false;                                                                                                  \
    }

// How long a program of the suite may take to come up on a loaded machine.
int const START_MS = 180000;

std::mutex gCatalogueMutex;
RestoreUtilTest::CatalogueS gCatalogue;

// A catalogue handler of the master on a thread of its own: registers with
// the proxy, then answers each forwarded request in one finished reply.
class CatalogueStandIn {
public:
    // The browser flag picks both the name of the reply message and the way answer() finds its
    // results: from a folder on disk when true, from the records of gCatalogue when false.
    CatalogueStandIn(QString const& name, bool browser) : msName(name), mbBrowser(browser) {}
    ~CatalogueStandIn() { stop(); }

    // Blocks until the new thread has either entered its attached context or failed to get one,
    // and returns which. True says nothing about the proxy yet; waitRegistered() tells when that
    // has replied.
    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    MsgAddress const proxy(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"),
                                           QStringLiteral("CatalogStore"));
                    bool registered = false;
                    // Until the proxy replies, each pass sends the registration again, so one that
                    // went unanswered is repeated. The timeout on receive brings the loop back to
                    // look at mbStop even when no message comes; any other receive error ends the
                    // handler.
                    while (!mbStop) {
                        if (!registered)
                            Msg(proxy, QStringLiteral("MetaDataRegisterReq"), XmlList()).send(true);
                        Msg const message = Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        if (message.name() == QStringLiteral("MetaDataRegisterReply")) {
                            // The local flag stops the repeated registration; the atomic member
                            // tells the thread that waits in waitRegistered().
                            registered = true;
                            mbRegistered = true;
                        } else if (message.name() == QStringLiteral("CatalogProxySearch") ||
                                   message.name() == QStringLiteral("CatalogProxyBrowse")) {
                            answer(message);
                        } else if (message.name() == QStringLiteral("CatalogProxyStopSearch")) {
                            // A stop request gets a reply too, with no results and therefore a hit
                            // count of 0.
                            reply(message, 68, Quarn::Results());
                        }
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, msName, msName,
                QStringLiteral("CatalogStore"));
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    // Waits for the flag that the handler thread sets on the proxy's reply, so it makes sense only
    // after start() has returned true.
    bool waitRegistered()
    {
        return processUntil([this] { return mbRegistered.load(); }, START_MS);
    }

    // May be called more than once, or without a start: a thread that was joined or never started
    // is not joinable. The destructor relies on it, since destroying a std::thread that is still
    // joinable ends the program. Joining also means that no handler touches the members
    // afterwards.
    void stop()
    {
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

private:
    // Sends everything found in a single message. RequestorId and the cookie are copied from the
    // request so that the reply carries the same identification; a request without a RequestorId
    // gets 0. The hit count is taken from the results themselves, so two records give 2.
    void reply(Msg const& message, int status, Quarn::Results results)
    {
        XmlList body;
        body.set(QStringLiteral("RequestorId"), message.get(QStringLiteral("RequestorId"), 0u), XmlList::eSetModify);
        body.set(QStringLiteral("status"), status, XmlList::eSetModify);
        body.set(QStringLiteral("MetadataSearchHits"), static_cast<unsigned>(results.resultList().size()),
                 XmlList::eSetModify);
        Msg out(message.source(), mbBrowser ? QStringLiteral("CatalogProxyBrowseResult")
                                            : QStringLiteral("CatalogProxyResult"),
                body);
        out.setCookie(message.getCookie());
        out.rawData(results.pack());
        out.send(true);
    }

    static void add(Quarn::Results& results, RestoreUtilTest::Record const& record)
    {
        Quarn::Results::Result result;
        for (auto const& field : record)
            result.add(field.first, field.second);
        results.add(result);
    }

    // The lock is held until the reply has been sent, so a test's change to the catalogue falls
    // wholly before or wholly after one answer.
    void answer(Msg const& message)
    {
        Quarn::Results results;
        std::lock_guard<std::mutex> lock(gCatalogueMutex);
        QByteArray const query = message.body().toBinary();
        Quarn::XmlList command;
        QString options;
        // Distinct values are wanted when the request has a command whose ReturnOptions contain a
        // capital D. If either is absent, the request counts as an ordinary search.
        bool const distinct = message.body().get(command, QStringLiteral("command")) &&
                              command.get(options, QStringLiteral("ReturnOptions")) && options.contains(QLatin1Char('D'));
        if (!mbBrowser && distinct) {
            // A search for distinct values: the machines the store holds data of.
            QStringList machines = gCatalogue.mtStoredMachines;
            for (QList<RestoreUtilTest::Record> const* records : {&gCatalogue.mtVersions, &gCatalogue.mtSnapshots})
                for (RestoreUtilTest::Record const& record : *records)
                    for (auto const& field : record)
                        if (field.first == QStringLiteral("Machine"))
                            machines << field.second;
            // Keeps the first of each name. With stored machines A and B and records of B and C,
            // the answer is A, B, C, one result each.
            machines.removeDuplicates();
            for (QString const& machine : std::as_const(machines))
                add(results, {{"Machine", machine}});
        } else if (!mbBrowser) {
            // The search tab's queries name the file; the browse tab's do not.
            bool const versions = query.contains("report");
            for (RestoreUtilTest::Record const& record : versions ? gCatalogue.mtVersions : gCatalogue.mtSnapshots)
                add(results, record);
        } else {
            QString const node = message.get(QStringLiteral("node"), QString());
            QString const snapshot = message.get(QStringLiteral("snap_id"), QString());
            // Noted for each browse request, before the folder is read, so a node that is asked
            // for twice appears twice and one without entries still appears.
            gCatalogue.mtBrowsedNodes << node;
            // The snapshot's root and the node are joined as they are: root "/tmp/s1" and node
            // "/docs" list "/tmp/s1/docs". The snapshot's content is thus whatever the test has
            // put on disk there.
            QDir const folder(gCatalogue.mtSnapshotRoots.value(snapshot) + node);
            // Hidden and System are needed for dot files and for entries such as broken links,
            // which QDir otherwise leaves out.
            QFileInfoList const entries =
                folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
            for (QFileInfo const& entry : entries) {
                // isDir() follows links, so a link to a folder would count as a folder without the
                // second test. Here it is reported as type "1", like a file.
                bool const directory = entry.isDir() && !entry.isSymLink();
                add(results, {{"dir_entry_type", directory ? "2" : "1"},
                              {"dir_entry_name", entry.fileName()},
                              {"dir_entry_size", QString::number(directory ? 0 : entry.size())},
                              {"dir_entry_mod_time", "1700000000"}});
            }
            // Adds made-up entries after the real ones, so a test gets a big folder without
            // creating files: a count of 3 adds many-0, many-1 and many-2.
            if (node == gCatalogue.msLargeNode)
                for (int i = 0; i < gCatalogue.miLargeCount; ++i)
                    add(results, {{"dir_entry_type", "1"},
                                  {"dir_entry_name", QStringLiteral("many-%1").arg(i)},
                                  {"dir_entry_size", "1"},
                                  {"dir_entry_mod_time", "1700000000"}});
        }
        reply(message, 6, results);
    }

    QString msName;
    bool mbBrowser;
    std::thread mThread;
    std::atomic<bool> mbStop{false};
    std::atomic<bool> mbRegistered{false};
};

// The temporary folder comes first because members are destroyed in reverse order: it has to
// outlive the nodes, whose files lie in it.
struct SuiteS {
    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    std::unique_ptr<HubNode> mpoOther;
    LogKeeper moLogKeeper;
    Repository moRepository;
    HubLineProgram moReader;
    HubLineProgram moRetirement;
    std::unique_ptr<Quarn::Context> mpoContext;
    std::unique_ptr<CatalogueStandIn> mpoSearch;
    std::unique_ptr<CatalogueStandIn> mpoBrowser;
    bool mbUp = false;
};

// Null before SetUp and after TearDown, and throughout in a program that runs as a node's console,
// since that registers no environment.
SuiteS* gSuite = nullptr;

// Configures both nodes completely, then starts the hubs, then attaches this process and its
// helpers, and last checks that the nodes reach each other. On false the parts made so far stay in
// the suite for TearDown to stop.
bool startSuite(SuiteS& suite)
{
    CHECK(suite.moDir.isValid());
    suite.mpoNode = std::make_unique<HubNode>(MACHINE, suite.moDir.path(), QByteArray(64, 'a'));
    HubNode& node = *suite.mpoNode;
    // Each node reserves its ports before its address() is read, because that address goes into
    // the other node's configuration below.
    node.reservePorts();
    node.setMasterProfile(MACHINE);
    suite.mpoOther = std::make_unique<HubNode>(OTHER, suite.moDir.path() + QStringLiteral("/other"), QByteArray(64, 'a'));
    HubNode& other = *suite.mpoOther;
    other.reservePorts();
    XmlList addresses = emptyList();
    addresses.set(QStringLiteral("Address"), other.address(), XmlList::eSetCreate);
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), OTHER, XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addresses, XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    XmlList machines = emptyList();
    machines.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
    // The nodes must know each other from both sides: this entry gives the master the second
    // node's address, and the Quarn stanza below gives the second node its master's.
    node.addConfig(QStringLiteral("nodewarden.cfg"), machines);
    XmlList masterAddresses = emptyList();
    masterAddresses.set(QStringLiteral("Address"), node.address(), XmlList::eSetCreate);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    stanza.set(QStringLiteral("MasterNetDetails"), masterAddresses, XmlList::eSetModify);
    // The node protects data (it may receive restores), as the master's
    // copy of its profile says.
    XmlList allowed = emptyList();
    allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
    stanza.set(QStringLiteral("Filter"), allowed, XmlList::eSetModify);
    other.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    XmlList otherOs = emptyList();
    otherOs.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
    XmlList otherMachine = emptyList();
    otherMachine.set(QStringLiteral("Name"), OTHER, XmlList::eSetModify);
    otherMachine.set(QStringLiteral("OsDetails"), otherOs, XmlList::eSetModify);
    other.profile().set(QStringLiteral("Machine"), otherMachine, XmlList::eSetModify);
    other.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    other.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
    // The node's own console starts its restores' controllers there.
    other.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
    XmlList restore = emptyList();
    restore.set(QStringLiteral("RestoreTimeout"), 5u, XmlList::eSetModify);
    node.addConfig(QStringLiteral("restore.cfg"), restore);
    other.addConfig(QStringLiteral("restore.cfg"), restore);
    node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    node.addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    node.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
    node.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
    node.addService(QStringLiteral("catrestore"), QStringLiteral(QUARN_CATRESTORE_PROGRAM), 0);
    {
        // The block closes the file at its end, which writes out buffered data before the master's
        // hub starts.
        XmlList otherProfile = other.profile();
        otherProfile.set(QStringLiteral("Machine"), otherMachine, XmlList::eSetModify);
        CHECK(QDir().mkpath(node.home() + QStringLiteral("/db/master/profiles")));
        QFile copy(node.home() + QStringLiteral("/db/master/profiles/") + OTHER + QStringLiteral(".cfg"));
        CHECK(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
        CHECK(copy.write(otherProfile.toBinary()) > 0);
    }
    CHECK(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM), START_MS));
    CHECK(node.waitForLinkListener(START_MS));
    CHECK(other.startHub(QStringLiteral(QUARN_HUB_PROGRAM), START_MS));
    CHECK(other.waitForLinkListener(START_MS));
    // The restore utility's field definitions, as installed, on both nodes.
    for (HubNode* const one : {&node, &other}) {
        for (char const* file : {"backupsearchfields.cfg", "snapshotsearchfields.cfg", "snapshotbrowsefields.cfg",
                                 "restorelogfields.cfg"}) {
            QString const target = one->configPath(QString::fromLatin1(file));
            // QFile::copy does not overwrite, so an existing file has to go first. The result is
            // ignored because there may be nothing to remove.
            QFile::remove(target);
            CHECK(QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/config/") + QString::fromLatin1(file), target));
        }
        CHECK(QDir().mkpath(one->home() + QStringLiteral("/db/saves/ui")));
        CHECK(QDir().mkpath(one->home() + QStringLiteral("/resources/gui")));
    }
    // From here this process acts as a client of the master. The variables and the port are set
    // before the paths are initialised and before the context attaches.
    QProcessEnvironment const environment = node.environment();
    for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
    CHECK(Quarn::FixedPath::initialize());
    CHECK(suite.moLogKeeper.start());
    CHECK(suite.moRepository.start());
    CHECK(node.attach(suite.moReader, QStringLiteral(QUARN_MSG_HELPER),
                      {"--name", "RepositoryReader", "--group", "Repository", "--ready"}));
    CHECK(suite.moReader.waitFor([](QString const& line) { return line.startsWith("attached"); }, START_MS) >= 0);
    CHECK(node.attach(suite.moRetirement, QStringLiteral(QUARN_MSG_HELPER),
                      {"--name", "Metadata Store Retirement", "--group", "CatalogStore", "--ready"}));
    CHECK(suite.moRetirement.waitFor([](QString const& line) { return line.startsWith("attached"); }, START_MS) >= 0);
    suite.mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                        Quarn::Context::eDoNotWaitAtStartOfDay,
                                                        QStringLiteral("restoreutil_tests"));
    CHECK(bool(*suite.mpoContext));
    GuiSettings::setMaster(Quarn::MachineName(MACHINE));
    Quarn::ProcessCreate const catrestore(Quarn::Context::machineName(), QStringLiteral("catrestore"));
    CHECK(bool(catrestore));
    CHECK(waitForCatalogProxy(600));
    suite.mpoSearch = std::make_unique<CatalogueStandIn>(QStringLiteral("MetadataSearchName"), false);
    suite.mpoBrowser = std::make_unique<CatalogueStandIn>(QStringLiteral("MetadataBrowser"), true);
    // Both are started before either is waited for, so their registrations run side by side.
    CHECK(suite.mpoSearch->start());
    CHECK(suite.mpoBrowser->start());
    CHECK(suite.mpoSearch->waitRegistered());
    CHECK(suite.mpoBrowser->waitRegistered());
    // The second node's hub starts programs for this one.
    bool linked = false;
    // Tries up to 180 times and stops at the first success. The program that a successful probe
    // started is told to shut down, so the tests don't find it still running.
    for (int i = 0; i < 180 && !linked; ++i) {
        Quarn::ProcessCreate const probe(Quarn::MachineName(OTHER), QStringLiteral("restoreacceptor"), QString(),
                                         QString(), QString(), 5);
        linked = bool(probe);
        if (linked)
            Msg(probe.address(), QStringLiteral("ChildMgrShutdownPost"), XmlList()).send(true);
        else
            Msg::wait(1);
    }
    CHECK(linked);
    return true;
}

class SuiteEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before startup so that TearDown finds the suite even when startSuite fails halfway;
        // mbUp then stays false.
        gSuite = new SuiteS;
        gSuite->mbUp = startSuite(*gSuite);
    }

    // The clients of the hubs go first, then the second node, then the master; deleting the suite
    // comes last as it removes the folder they used. Resetting the pointers again after
    // noteSuiteEnded() does nothing.
    void TearDown() override
    {
        SuiteS* const suite = gSuite;
        gSuite = nullptr;
        GuiSettings::releaseSharedModels();
        suite->mpoSearch.reset();
        suite->mpoBrowser.reset();
        suite->mpoContext.reset();
        suite->moRepository.stop();
        suite->moLogKeeper.stop();
        suite->moReader.kill();
        suite->moRetirement.kill();
        // Null if startSuite failed before it made the node.
        if (suite->mpoOther)
            suite->mpoOther->stop();
        if (suite->mpoNode)
            suite->mpoNode->stop();
        delete suite;
    }
};

} // namespace

// Has to be called before RUN_ALL_TESTS, which runs the registered environments. gtest takes
// ownership of the object and deletes it.
void prepareConsoleTests()
{
    // The node's console, run by a test of the suite, uses the suite's hubs.
    if (!RestoreUtilTest::isNodeConsole())
        ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

namespace RestoreUtilTest {

// Ends what this process has attached but leaves both nodes and gSuite in place, so masterNode()
// and otherNode() remain usable until TearDown stops the hubs. After this suiteUp() is false.
void noteSuiteEnded()
{
    if (gSuite == nullptr)
        return;
    gSuite->mbUp = false;
    // The master's hub ends sooner with no client of this process attached.
    GuiSettings::releaseSharedModels();
    gSuite->mpoSearch.reset();
    gSuite->mpoBrowser.reset();
    gSuite->moRepository.stop();
    gSuite->moLogKeeper.stop();
    gSuite->moReader.kill();
    gSuite->moRetirement.kill();
    gSuite->mpoContext.reset();
}
bool suiteUp() { return gSuite != nullptr && gSuite->mbUp; }
// This and the accessors below dereference gSuite unchecked, so they need a suite that has
// started.
HubNode& masterNode() { return *gSuite->mpoNode; }
HubNode& otherNode() { return *gSuite->mpoOther; }
RestoreJob::Repository& repository() { return gSuite->moRepository; }
RestoreJob::LogKeeper& logKeeper() { return gSuite->moLogKeeper; }
QString scratch() { return gSuite->moDir.path(); }

void catalogue(std::function<void(CatalogueS&)> const& change)
{
    std::lock_guard<std::mutex> lock(gCatalogueMutex);
    change(gCatalogue);
}

// Returns a copy made under the lock, so the caller can go through it while the browser's thread
// adds further nodes.
QStringList browsedNodes()
{
    std::lock_guard<std::mutex> lock(gCatalogueMutex);
    return gCatalogue.mtBrowsedNodes;
}

} // namespace RestoreUtilTest
