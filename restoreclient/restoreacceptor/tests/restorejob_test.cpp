// Restore jobs end to end on a one-node suite: the real director, acceptor,
// catalogue proxy and catalogue restore program, a store served with the
// records of the repository's RestoreWriter, and the test as the console.

#include "restorejobsuite.h"
#include "settletimes.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include "platform/filenames.h"

#include "test/support/catalogproxywait.h"
#include "test/support/localuser.h"
#include "test/support/processtree.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace RestoreJob;

namespace {

// For set-up functions that return bool, where gtest's ASSERT macros cannot stand because they
// return no value. It records the condition that failed and leaves the function with false, so the
// caller sees one result and the test output names the step.
#define CHECK(condition)                                                                                               \
    if (!(condition)) {                                                                                                \
        ADD_FAILURE() << #condition;                                                                                   \
        return false;                                                                                                  \
    }
// waitFor yields the index of the matching line, as its use with lines().at() shows, so a bound of
// 0 accepts a match on the very first line.
#define CHECK_GE(value, bound) CHECK((value) >= (bound))

// Waits at most 60 seconds and returns standard output followed by standard error. Since error
// text is part of the result, a caller that expects an empty string fails on a complaint of the
// program as well as on its regular output.
QString run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// Every file's digest under a root, by relative path.
QString sha1List(QString const& root)
{
    QStringList lines;
    // Hidden adds the dot files and System adds entries such as broken links; Subdirectories makes
    // the walk go down the whole tree.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        // Without this a link's target would be read and its digest listed under the link's name.
        // Links are compared by rsync in expectSameTree instead.
        if (QFileInfo(path).isSymLink())
            continue;
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // The root is cut off the path: under root /a/first the file /a/first/one is listed as
        // "/one", so two trees in different places give the same text.
        lines << QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex()) +
                     QStringLiteral("  ") + path.mid(root.size());
    }
    // A directory walk has no fixed order, so the lines must be sorted before two lists can be
    // compared.
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

// Replaces what the file held. True when the file could be opened and write took every byte; the
// file is closed when the QFile leaves scope, so the content is there for the caller's next step.
bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What a scenario sends the console to have the test act at once.
QString const POKE = QStringLiteral("RestoreTestPoke");

// One suite for the whole program: a process attaches to one hub.
struct SuiteS {
    // Declared first and so destroyed last: members go in reverse order, and the folder must
    // outlast the nodes and programs that keep their files in it.
    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    std::unique_ptr<HubNode> mpoOther;
    LogKeeper moLogKeeper;
    Repository moRepository;
    HubLineProgram moReader;
    HubLineProgram moRetirement;
    // This process's own place on the hub, under which the tests send and receive.
    // TearDownTestSuite resets it by hand, ahead of the hubs.
    std::unique_ptr<Quarn::Context> mpoContext;
    MsgAddress moCatRestore;
    // Holds the result of startSuite. SetUp fails a test while it is false, so no test runs on a
    // suite that came up halfway.
    bool mbUp = false;
};

// Set and cleared by the two suite functions rather than being a static object, so that the order
// of the shutdown is written out in TearDownTestSuite and does not depend on static destruction.
SuiteS* gSuite = nullptr;

// The processes of one program that a process of ours started.
using processtree::childrenOf;

} // namespace

namespace {

// Fixture on a suite that is started once and shared. A test gets a folder of its own, installs a
// scenario where a store has to be served, builds the console's message with settings(), runs it
// through restore() and then checks status, files and log. The scenario stays installed after the
// test, so a test that needs a certain agent must set its own.
class RestoreJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gSuite = new SuiteS;
        // A failed start is kept here and not acted on: TearDownTestSuite still runs and stops
        // whatever was started before the failure.
        gSuite->mbUp = startSuite(*gSuite);
    }

    static void TearDownTestSuite()
    {
        SuiteS* const suite = gSuite;
        gSuite = nullptr;
        // With this variable set the suite's folder is copied to the place it names before
        // anything is stopped; the folder itself goes with moDir when the suite is deleted.
        if (qEnvironmentVariableIsSet("QUARN_RESTORE_TEST_KEEP"))
            QProcess::execute("cp", {"-a", suite->moDir.path(), qEnvironmentVariable("QUARN_RESTORE_TEST_KEEP")});
        // The order runs against that of the start: the console leaves first, then the helper
        // programs, and the hubs they are attached to go last, the master's after the other
        // node's.
        suite->mpoContext.reset();
        suite->moRepository.stop();
        suite->moLogKeeper.stop();
        suite->moReader.kill();
        suite->moRetirement.kill();
        // Either node is null when startSuite returned before making it.
        if (suite->mpoOther)
            suite->mpoOther->stop();
        if (suite->mpoNode)
            suite->mpoNode->stop();
        delete suite;
    }

    // Brings the suite up in steps that build on each other: ports and configuration, the hubs,
    // the helper programs, the console's context, and last the checks that proxy and link work.
    // The first step that fails returns false and leaves the later ones undone.
    static bool startSuite(SuiteS& suite)
    {
        QTemporaryDir& moDir = suite.moDir;
        std::unique_ptr<HubNode>& mpoNode = suite.mpoNode;
        LogKeeper& moLogKeeper = suite.moLogKeeper;
        Repository& moRepository = suite.moRepository;
        HubLineProgram& moReader = suite.moReader;
        HubLineProgram& moRetirement = suite.moRetirement;
        std::unique_ptr<Quarn::Context>& mpoContext = suite.mpoContext;
        MsgAddress& moCatRestore = suite.moCatRestore;
        if (!moDir.isValid())
            return false;
        mpoNode = std::make_unique<HubNode>(MACHINE, moDir.path(), QByteArray(64, 'a'));
        HubNode& node = *mpoNode;
        // The ports come first because the address of each node is written into the configuration
        // of the other one below.
        node.reservePorts();
        node.setMasterProfile(MACHINE);
        // A second node, admitted by the master, to restore to.
        suite.mpoOther = std::make_unique<HubNode>(OTHER, moDir.path() + QStringLiteral("/other"), QByteArray(64, 'a'));
        HubNode& other = *suite.mpoOther;
        other.reservePorts();
        // The link is described on both sides: the master's nodewarden.cfg lists the other machine
        // with its address and as authorized, and the other node's profile names the master with
        // the master's address.
        XmlList addresses = emptyList();
        addresses.set(QStringLiteral("Address"), other.address(), XmlList::eSetCreate);
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), OTHER, XmlList::eSetModify);
        entry.set(QStringLiteral("NetDetails"), addresses, XmlList::eSetModify);
        entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        XmlList machines = emptyList();
        machines.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
        node.addConfig(QStringLiteral("nodewarden.cfg"), machines);
        XmlList masterAddresses = emptyList();
        masterAddresses.set(QStringLiteral("Address"), node.address(), XmlList::eSetCreate);
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        stanza.set(QStringLiteral("MasterNetDetails"), masterAddresses, XmlList::eSetModify);
        other.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        other.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        // The other node gets an acceptor but no director, proxy or catalogue restore program, so
        // a job for that machine has to cross the link between the hubs.
        other.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
        XmlList restore = emptyList();
        // A small value, so that tests which wait for a silent store or a killed acceptor end
        // within seconds. Both nodes get it, since a job's acceptor may run on either.
        restore.set(QStringLiteral("RestoreTimeout"), 5u, XmlList::eSetModify);
        node.addConfig(QStringLiteral("restore.cfg"), restore);
        other.addConfig(QStringLiteral("restore.cfg"), restore);
        // The tests' folders lie in a protected tree of both machines, as a
        // restore to the original locations does; one test restores outside.
        XmlList volume = emptyList();
        volume.set(QStringLiteral("Letter"), QStringLiteral("D"), XmlList::eSetModify);
        // The suite's whole folder is the mount point, so a destination below msRoot counts as
        // protected and the closing entry then speaks of a resynchronization.
        volume.set(QStringLiteral("MountPoint"), moDir.path(), XmlList::eSetModify);
        volume.set(QStringLiteral("BackingDirectory"), moDir.path(), XmlList::eSetModify);
        volume.set(QStringLiteral("Snapshot"), QStringLiteral("none"), XmlList::eSetModify);
        XmlList volumes = emptyList();
        volumes.set(QStringLiteral("Volume"), volume, XmlList::eSetCreate);
        node.addConfig(QStringLiteral("volumes.cfg"), volumes);
        other.addConfig(QStringLiteral("volumes.cfg"), volumes);
        node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        node.addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
        node.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
        node.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
        node.addService(QStringLiteral("catrestore"), QStringLiteral(QUARN_CATRESTORE_PROGRAM), 0);
        // Each hub is started and its link listener awaited before the next step, the master
        // first, as the other node connects to it.
        CHECK(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        CHECK(node.waitForLinkListener());
        CHECK(other.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        CHECK(other.waitForLinkListener());
        QProcessEnvironment const environment = node.environment();
        // The test itself acts as the console, so the node's settings must be in this process's
        // environment too, before the helpers and the context below attach.
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
        CHECK(moLogKeeper.start());
        CHECK(moRepository.start());
        // The helper takes this name on the hub in place of a real program. Its "attached" line is
        // awaited, so that nothing later runs while the name is still vacant.
        CHECK(node.attach(moReader, QStringLiteral(QUARN_MSG_HELPER),
                                {"--name", "RepositoryReader", "--group", "Repository", "--ready"}));
        CHECK_GE(moReader.waitFor([](QString const& line) { return line.startsWith("attached"); }), 0);
        CHECK(node.attach(moRetirement, QStringLiteral(QUARN_MSG_HELPER),
                                {"--name", "Metadata Store Retirement", "--group", "CatalogStore", "--ready"}));
        CHECK_GE(moRetirement.waitFor([](QString const& line) { return line.startsWith("attached"); }), 0);
        // From here on this process is the context "Test Console"; Context::address() in the tests
        // gives its address.
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                      Quarn::Context::eDoNotWaitAtStartOfDay,
                                                      QStringLiteral("Test Console"));
        CHECK(bool(*mpoContext));
        // The catalogue restore program, as the catalogue store starts it.
        Quarn::ProcessCreate const catrestore(Quarn::Context::machineName(), QStringLiteral("catrestore"));
        CHECK(bool(catrestore));
        // Kept because some tests send MetaDataRestoreReq straight to this program instead of
        // going through a director.
        moCatRestore = catrestore.address();
        CHECK(waitForCatalogProxy(300));
        // The other node's hub starts programs for this one: an acceptor
        // started as a probe is shut down again by its parent.
        bool linked = false;
        // The link may not be up yet, and then the start on the other machine fails. Up to 60
        // attempts are made, with a wait of 1 between them, and the first that succeeds ends the
        // loop.
        for (int i = 0; i < 60 && !linked; ++i) {
            Quarn::ProcessCreate const probe(Quarn::MachineName(OTHER), QStringLiteral("restoreacceptor"), QString(),
                                             QString(), QString(), 5);
            linked = bool(probe);
            // The probe must not stay: TheTreeComesBackOnAnotherNode looks for an acceptor among
            // that hub's children and would take a leftover for the one of its job.
            if (linked)
                Msg(probe.address(), QStringLiteral("ChildMgrShutdownPost"), XmlList()).send(true);
            else
                Msg::wait(1);
        }
        CHECK(linked);
        return true;
    }

    void SetUp() override
    {
        ASSERT_TRUE(gSuite != nullptr && gSuite->mbUp);
        // Counts through the whole program, so the tests work in /test1, /test2 and so on and
        // never share a folder.
        static int test = 0;
        msRoot = gSuite->moDir.path() + QStringLiteral("/test%1").arg(++test);
        // msBase is the default source map and the tree lies one level below it, so an item for
        // base/tree is restored to "tree" under the destination.
        msBase = msRoot + QStringLiteral("/base");
        msSource = msBase + QStringLiteral("/tree");
        ASSERT_TRUE(QDir().mkpath(msSource));
        // The log keeper is shared, and an entry left by an earlier test would satisfy a waitFor
        // at once.
        gSuite->moLogKeeper.clear();
    }


    // An item for a whole folder as one snapshot holds it: it names the snapshot and no object,
    // and carries no differentiator. Items with different locations are served as separate stores,
    // which the tests with two stores rely on.
    static XmlList snapshotItem(QString const& path, QString const& snapshot, unsigned location = 0,
                                QString const& store = MACHINE)
    {
        XmlList item;
        item.set(QStringLiteral("rrItemType"), 2u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemSnapshotId"), snapshot, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), store, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), location, XmlList::eSetModify);
        return item;
    }

    // An item for one file in one version. It is found by its object id, and diff is the
    // differentiator used when the name is already taken at the destination.
    static XmlList versionItem(QString const& path, QString const& object, QString const& diff, unsigned location = 0)
    {
        XmlList item;
        item.set(QStringLiteral("rrItemType"), 1u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemId"), object, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemDiff"), diff, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), MACHINE, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), location, XmlList::eSetModify);
        return item;
    }

    // Puts together the body of rrSettings as the console sends it. An empty sourceMap stands for
    // msBase. The target machine, the destination and the identity are changed afterwards by the
    // tests that need others, since a later eSetModify replaces the value.
    XmlList settings(QString const& destination, QList<XmlList> const& items, int mode = 0,
                     QString const& sourceMap = QString())
    {
        XmlList list = emptyList();
        for (XmlList const& item : items)
            list.set(QStringLiteral("rrItem"), item, XmlList::eSetCreate);
        XmlList out;
        out.set(QStringLiteral("rrMachine"), MACHINE, XmlList::eSetModify);
        out.set(QStringLiteral("rrMaster"), MACHINE, XmlList::eSetModify);
        out.set(QStringLiteral("rrSourceMap"), sourceMap.isEmpty() ? msBase : sourceMap, XmlList::eSetModify);
        out.set(QStringLiteral("rrDestination"), destination, XmlList::eSetModify);
        out.set(QStringLiteral("rrCollisionMode"), mode, XmlList::eSetModify);
        out.set(QStringLiteral("rrItemList"), list, XmlList::eSetModify);
        out.set(QStringLiteral("rrTotalSize"), 0ull, XmlList::eSetModify);
        out.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
        return out;
    }

    // Starts a director, hands it the settings and follows the job to its
    // final status; during is called at each progress report (its body
    // kept) and at each POKE a scenario sends the console.
    JobResultS restore(XmlList const& body, std::function<bool(JobResultS&)> const& during = {})
    {
        JobResultS result;
        Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
        EXPECT_TRUE(bool(director));
        if (!director)
            return result;
        // Filled in before the loop, because during sends cancels and forged messages to this
        // address.
        result.moDirector = director.address();
        Msg settings(director.address(), QStringLiteral("rrSettings"), body);
        // A cookie of its own: the proxy knows each store's restore by it.
        static int job = 0;
        // The static counter makes the cookies job-1, job-2 and so on, so reports that belong to
        // an earlier job can be told from those of this one.
        QString const cookie = QStringLiteral("job-%1").arg(++job);
        settings.setCookie(cookie);
        settings.send(true);
        // The limit is for the whole job, not for one message; the wait of 1 below returns
        // regularly so that it can be checked. When it runs out, the result goes back without a
        // final status.
        QDeadlineTimer const deadline(60000);
        while (!deadline.hasExpired()) {
            Msg const msg = Msg::wait(QStringList{QStringLiteral("rrProgress"), QStringLiteral("rrStatusUpdate"), POKE}, 1);
            if (!msg.isValid())
                continue;
            // Looked at before the sender and the cookie, since a POKE comes from a scenario and
            // has neither the director's address nor the job's cookie.
            if (msg.name() == POKE) {
                if (during && during(result))
                    return result;
                continue;
            }
            // Drops what another sender, or a director of an earlier job, has sent under the same
            // message names.
            if (msg.source() != director.address() || msg.getCookie() != cookie)
                continue;
            if (msg.name() == QStringLiteral("rrStatusUpdate")) {
                // The -1 is what a status message without rrStatus gives, so such a message cannot
                // pass for one of the expected values.
                result.miStatus = msg.get(QStringLiteral("rrStatus"), -1);
                return result;
            }
            // Count and body are updated before the call, so during sees the report it is being
            // called for.
            ++result.miProgress;
            result.moLastProgress = msg.body();
            // True gives up the job's status: the test that kills the director uses it, since no
            // status would follow.
            if (during && during(result))
                return result;
        }
        return result;
    }

    // The tree of the first phase, then of the second; each copied aside.
    void makeTrees()
    {
        // The tree holds the things that are easily lost on the way: an empty and a one-byte file,
        // a large one, a sparse one, a hard and a symbolic link, a foreign owner and unusual
        // modes. expectSameTree compares them.
        QString const s = msSource;
        ASSERT_TRUE(QDir().mkpath(s + "/dir/sub/deeper"));
        ASSERT_TRUE(writeBytes(s + "/empty", QByteArray()));
        ASSERT_TRUE(writeBytes(s + "/one", QByteArray("x")));
        // One byte more than 1 MiB, so the data does not end on a round block boundary and the
        // last block is a short one.
        QByteArray big(1048577, '\0');
        // The term i / 4096 shifts the pattern from block to block, so that data written at a
        // wrong offset changes the digest: byte 0 is 0, while byte 4096 is (28672 + 1) % 251 = 59.
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 7 + i / 4096) % 251);
        ASSERT_TRUE(writeBytes(s + "/dir/big", big));
        ASSERT_TRUE(writeBytes(s + "/dir/sub/deeper/note.txt", QByteArray("first version\n")));
        {
            QFile holes(s + "/holes");
            ASSERT_TRUE(holes.open(QIODevice::WriteOnly));
            holes.write("start");
            // Writing beyond the end leaves a hole: 5 bytes, a gap up to 3145728 and 3 more bytes
            // make a file of 3145731 bytes.
            holes.seek(3 << 20);
            holes.write("end");
        }
        // A second name of the same file and not a copy; rsync's -H later checks that both names
        // still belong together.
        ASSERT_EQ(::link(QFile::encodeName(s + "/dir/big").constData(), QFile::encodeName(s + "/dir/sub/biglink").constData()), 0);
        // The target is relative to the folder of the link, so it points to "one" at the top of
        // whichever tree the link was restored to.
        ASSERT_EQ(::symlink("../one", QFile::encodeName(s + "/dir/tolink").constData()), 0);
        // Giving a file to another user needs root, so this test set must run as root to get past
        // this line.
        ASSERT_EQ(::chown(QFile::encodeName(s + "/one").constData(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(s + "/one").constData(), 0640), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(s + "/dir/sub").constData(), 0701), 0);
        // After the last change, as further writing would move the times again, and before the
        // copy, because cp -a carries them over and rsync compares them.
        ASSERT_TRUE(settleTimes(s, 1600000000));
        msFirst = msRoot + "/first";
        // The copy is the reference for snap-1; the source itself is changed below and can no
        // longer serve as one.
        ASSERT_EQ(QProcess::execute("cp", {"-a", s, msFirst}), 0);
        // The second state has one file changed, one added and one removed, so a restore that
        // mixes up the two snapshots shows in any of the three.
        ASSERT_TRUE(writeBytes(s + "/dir/sub/deeper/note.txt", QByteArray("second version, longer\n")));
        ASSERT_TRUE(writeBytes(s + "/dir/added", QByteArray("added in phase two")));
        QFile::remove(s + "/empty");
        ASSERT_TRUE(settleTimes(s, 1700000000));
        msSecond = msRoot + "/second";
        ASSERT_EQ(QProcess::execute("cp", {"-a", s, msSecond}), 0);
        moStore.msSourceRoot = msSource;
        moStore.mtSnapshots.insert(QStringLiteral("snap-1"), msFirst);
        moStore.mtSnapshots.insert(QStringLiteral("snap-2"), msSecond);
        moStore.mtVersions.insert(QStringLiteral("note-v1"), msFirst + "/dir/sub/deeper/note.txt");
        // Captured by value: the repository keeps the scenario beyond the end of the test, when
        // the fixture and its moStore are gone.
        TreeStoreS const store = moStore;
        gSuite->moRepository.scenario([store](AgentSession& session) { serveTree(session, store); });
    }

    void expectSameTree(QString const& expected, QString const& restored)
    {
        // The dry run prints a line for each difference and nothing for equal trees. The slashes
        // at the end make it compare the contents of the folders; -H, -A and -X add hard links,
        // ACLs and extended attributes to what -a covers.
        EXPECT_EQ(run("rsync", {"--dry-run", "-aHAX", "--itemize-changes", expected + "/", restored + "/"}).toStdString(),
                  std::string());
        // Without a checksum option rsync goes by size and time, so content that differs in
        // neither is caught by the digests.
        EXPECT_EQ(sha1List(expected).toStdString(), sha1List(restored).toStdString());
        // Two empty trees would also be equal; this makes sure that something was restored.
        EXPECT_FALSE(sha1List(restored).isEmpty());
    }

    QString msRoot;
    QString msBase;
    QString msSource;
    QString msFirst;
    QString msSecond;
    TreeStoreS moStore;
};

// Restores the newer snapshot and then the older one from the same store. Each goes to a folder
// that does not exist yet, so that a match with msFirst cannot come from files the first job
// wrote.
TEST_F(RestoreJobTest, WholeTreeComesBackAtEitherSnapshot)
{
    makeTrees();
    QString const newest = msRoot + "/out-newest";
    JobResultS const second = restore(settings(newest, {snapshotItem(msSource, "snap-2")}, 2));
    EXPECT_EQ(second.miStatus, 128);
    EXPECT_GE(second.miProgress, 1);
    expectSameTree(msSecond, newest + "/tree");
    EXPECT_TRUE(gSuite->moRepository.master());

    QString const oldest = msRoot + "/out-first";
    JobResultS const first = restore(settings(oldest, {snapshotItem(msSource, "snap-1")}, 2));
    EXPECT_EQ(first.miStatus, 128);
    expectSameTree(msFirst, oldest + "/tree");

    LogEntryS start;
    // The log is not cleared between the two jobs, so the entry of either one meets this wait.
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("Performing restore to %1m of %2i item(s) from repository on %3m."),
                                    &start));
    EXPECT_EQ(start.muiLevel, 2u);
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("Restore of %1s completed. A resynchronization may be required.")));
}

// What is restored outside every protected tree is captured by nothing: the
// closing entry asks for no resynchronisation.
TEST_F(RestoreJobTest, RestoreOutsideEveryProtectedTreeAsksForNoResynchronisation)
{
    makeTrees();
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // The second QTemporaryDir is a folder beside the suite's and not below it, so the mount point
    // in volumes.cfg does not cover it.
    JobResultS const job = restore(settings(outside.path(), {snapshotItem(msSource, "snap-2")}, 2));
    EXPECT_EQ(job.miStatus, 128);
    expectSameTree(msSecond, outside.path() + "/tree");
    LogEntryS closing;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("Restore of %1s completed."), &closing));
    EXPECT_EQ(closing.muiLevel, 2u);
    // The time of 0 looks at what has been logged already. The closing entry has arrived by now,
    // so there is nothing further to wait for.
    EXPECT_FALSE(gSuite->moLogKeeper.waitFor(
        QStringLiteral("Restore of %1s completed. A resynchronization may be required."), nullptr, 0));
}

// The destination already holds a newer note.txt. In mode 1 that file stays, and the restored
// version goes beside it under the differentiator OLD, an underscore and the old name. The job
// still ends with 128, and the closing entry lists the collision.
TEST_F(RestoreJobTest, EarlierVersionBesideTheNewerFileUnderTheFirstDifferentiatedName)
{
    makeTrees();
    QString const out = msRoot + "/out-version";
    ASSERT_TRUE(QDir().mkpath(out + "/tree/dir/sub/deeper"));
    ASSERT_TRUE(writeBytes(out + "/tree/dir/sub/deeper/note.txt", QByteArray("newer\n")));
    JobResultS const job = restore(
        settings(out, {versionItem(msSource + "/dir/sub/deeper/note.txt", "note-v1", "OLD")}, 1));
    EXPECT_EQ(job.miStatus, 128);
    QFile restored(out + "/tree/dir/sub/deeper/OLD_note.txt");
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), QByteArray("first version\n"));
    QFile kept(out + "/tree/dir/sub/deeper/note.txt");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("newer\n"));
    LogEntryS minor;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with minor issues. %1p"), &minor));
    QString const report = textOf(minor.moBody, QStringLiteral("%1p"));
    // Compared as a whole, so that heading, wanted name, reason and the name really written are
    // all fixed by this test.
    EXPECT_EQ(report, QStringLiteral("===============\n COLLIDED ITEMS\n===============\n\n") + out +
                          QStringLiteral("/tree/dir/sub/deeper/note.txt:\n--\nAn existing file with this name could "
                                         "not be overwritten so the file was written to ") +
                          out + QStringLiteral("/tree/dir/sub/deeper/OLD_note.txt\n\n"));
}

} // namespace

namespace {

// A file's records: its metadata (with its path when it has one, as in a
// snapshot item's walk; a version item's has none), then its data.
void sendData(AgentSession& session, std::uint32_t restoreId, std::uint64_t object, QString const& path,
              QByteArray const& bytes, std::uint32_t modTime)
{
    RestoreWriter& writer = session.moWriter;
    // Both are set before the first record, so that the metadata and the data that follow are
    // marked with the item's id and the object's number.
    writer.setRestoreId(restoreId);
    writer.setSequence(object);
    RepMetadata metadata;
    metadata.setType(RepMetadata::eBackup);
    metadata.setObjectType(1);
    // A time of 0 means that none is sent; the senders of version items below use that, while
    // sendFile passes a fixed time.
    if (modTime != 0)
        metadata.setModTime(modTime);
    // The flag and the path go together: an empty path announces none, and the file is then
    // written under the item's own target name.
    writer.sendMetadata(metadata, false, !path.isEmpty(), path, QString());
    RestoreTest::SyntheticNode node;
    node.addStream(QStringLiteral("Data"), bytes);
    // The header announces the length of the data that follows. Here the two agree; the "midfile"
    // case below sends less than it announces.
    writer.sendStreamHeader(QStringLiteral("Data"), static_cast<std::uint64_t>(bytes.size()));
    writer.sendStreamData(node, QStringLiteral("Data"), static_cast<std::uint64_t>(bytes.size()));
}

// A file record of a snapshot item.
void sendFile(AgentSession& session, std::uint32_t restoreId, std::uint64_t object, QString const& path,
              QByteArray const& bytes)
{
    sendData(session, restoreId, object, path, bytes, 1600000000);
}

// The head of a record, packed as the writer packs it.
Quarn::PackBuffer recordHead(std::uint32_t type, std::uint32_t jobId, std::uint32_t restoreId)
{
    // The order of the fields and the types of the arguments are part of the record's form, so
    // 1ull has to stay an unsigned long long. The caller appends the fields that depend on the
    // record type.
    Quarn::PackBuffer record;
    record.append(type);
    record.append(1ull);
    record.append(jobId);
    record.append(restoreId);
    return record;
}

// Copies the bytes out of the buffer, so the result may outlive the record it was made from.
QByteArray whole(Quarn::PackBuffer& record)
{
    Quarn::Extent const bytes = record.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

// Faulty agents on the first store; the second store is served all the same.
TEST_F(RestoreJobTest, BadRecordsDropTheStoreOrTheItemAndNothingIsWrittenOutside)
{
    // One kind of fault: bad sends the faulty records, dropsStore tells whether they cost the
    // whole store or one item, and text is the reason expected in the report, or empty where the
    // channel itself is at fault.
    struct CaseS {
        char const* name;
        std::function<void(AgentSession&, std::uint32_t job, std::uint32_t id)> bad;
        bool dropsStore;
        QString text;
        // What the closing entry's report names when the store goes on.
        QString named;
    };
    std::vector<CaseS> const cases = {
        {"dotdot",
         [](AgentSession& s, std::uint32_t, std::uint32_t id) {
             // Taken from the item's folder out/tree, the two steps up lead to msRoot/evil, which
             // is one of the places checked after the job.
             sendFile(s, id, 11, QStringLiteral("base/tree/../../evil"), "evil");
         },
         false, QStringLiteral("The file could not be created."), QStringLiteral("../../evil")},
        {"outside",
         [](AgentSession& s, std::uint32_t, std::uint32_t id) {
             // This path has no dots at all but does not lie under the item's source either;
             // written relative to the destination it would make out/etc.
             sendFile(s, id, 12, QStringLiteral("etc/evil"), "evil");
         },
         false, QStringLiteral("The file could not be created."), QStringLiteral("etc/evil")},
        // A symbolic link whose reparse data is not in the backup form: the
        // file layer cannot make it when the object is closed, and the item
        // is a failed one, not a restored one.
        {"barelink",
         [](AgentSession& s, std::uint32_t, std::uint32_t id) {
             RestoreWriter& writer = s.moWriter;
             writer.setRestoreId(id);
             writer.setSequence(16);
             RepMetadata metadata;
             metadata.setType(RepMetadata::eBackup);
             metadata.setObjectType(1);
             metadata.setAttributes(0x400);
             // The paths in the batch start with a slash and those in the records do not, so
             // mid(1) takes the first character off.
             QString const path =
                 textOf(listOf(s.items(), QStringLiteral("unnamed")), QStringLiteral("restore_file_path")).mid(1);
             writer.sendMetadata(metadata, false, true, path + QStringLiteral("/link"), QString());
             QByteArray const target("sub/b.bin");
             RestoreTest::SyntheticNode node;
             node.addStream(QStringLiteral("Reparse"), target);
             writer.sendStreamHeader(QStringLiteral("Reparse"), static_cast<std::uint64_t>(target.size()));
             writer.sendStreamData(node, QStringLiteral("Reparse"), static_cast<std::uint64_t>(target.size()));
         },
         false, QStringLiteral("The file could not be finished."), QStringLiteral("/tree/link")},
        {"length",
         [](AgentSession& s, std::uint32_t, std::uint32_t) {
             // A length stands ahead of a record on the channel. This one is 2147483648 as an
             // unsigned number and no record follows it.
             QByteArray length(4, '\0');
             qToLittleEndian<quint32>(0x80000000u, length.data());
             s.raw(length);
         },
         true, QString(), QString()},
        {"leftover",
         [](AgentSession& s, std::uint32_t job, std::uint32_t id) {
             Quarn::PackBuffer record = recordHead(6, job, id);
             record.append(0u);
             record.append(0u);
             // The surplus field: the "otherjob" record below has the same type and ends after the
             // two zeros.
             record.append(7u);
             s.raw(whole(record));
         },
         true, QString(), QString()},
        {"otherjob",
         [](AgentSession& s, std::uint32_t job, std::uint32_t id) {
             // The form of this record is right; the job id, raised by 5, is the one thing wrong
             // with it.
             Quarn::PackBuffer record = recordHead(6, job + 5, id);
             record.append(0u);
             record.append(0u);
             s.raw(whole(record));
         },
         true, QString(), QString()},
        // A fault in the middle of a file: the file cut short is a failed
        // item of its own, and what came of it is deleted.
        {"midfile",
         [](AgentSession& s, std::uint32_t, std::uint32_t id) {
             RestoreWriter& writer = s.moWriter;
             writer.setRestoreId(id);
             writer.setSequence(15);
             RepMetadata metadata;
             metadata.setType(RepMetadata::eBackup);
             metadata.setObjectType(1);
             metadata.setDataSize(100);
             QString const path =
                 textOf(listOf(s.items(), QStringLiteral("unnamed")), QStringLiteral("restore_file_path")).mid(1);
             writer.sendMetadata(metadata, false, true, path + QStringLiteral("/partial"), QString());
             RestoreTest::SyntheticNode node;
             node.addStream(QStringLiteral("Data"), QByteArray(100, 'p'));
             writer.sendStreamHeader(QStringLiteral("Data"), 100);
             // Metadata and header both promise 100 bytes, but 40 are sent, so the file is still
             // open and incomplete when the broken length arrives.
             writer.sendStreamData(node, QStringLiteral("Data"), 40);
             // raw() does not go through the writer, so what the writer holds must be sent first;
             // otherwise the broken length could overtake the 40 bytes and no partial file would
             // exist.
             writer.flush();
             QByteArray length(4, '\0');
             qToLittleEndian<quint32>(0x80000000u, length.data());
             s.raw(length);
         },
         true, QStringLiteral("/tree/partial:\n--\nThe file could not be finished.\n\n"), QString()},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases wait for the same closing text, so the entries of the case before have to go.
        gSuite->moLogKeeper.clear();
        QString const out = msRoot + QStringLiteral("/out-") + QLatin1String(c.name);
        gSuite->moRepository.scenario([&c](AgentSession& session) {
            if (!session.open())
                return;
            std::uint32_t const job = session.moBatch.get(QStringLiteral("restore_job_id"), 0u);
            XmlList const items = session.items();
            // The job has one item for each location, so the first entry of this session's list is
            // the whole list.
            std::uint32_t const id = u32Of(listOf(items, QStringLiteral("unnamed")), QStringLiteral("RestoreId"));
            QString const path = textOf(listOf(items, QStringLiteral("unnamed")), QStringLiteral("restore_file_path"));
            // Location 1 is the faulty store and location 2 the one that must be served all the
            // same; each is asked for in a session of its own.
            if (u32Of(session.moData, QStringLiteral("locationId")) == 1) {
                c.bad(session, job, id);
                // Where the fault costs one item, a good file follows on the same channel to prove
                // that the store's remaining records are still taken.
                if (!c.dropsStore) {
                    sendFile(session, id, 13, path.mid(1) + QStringLiteral("/good"), "good");
                    session.moWriter.sendFinished(0, 0);
                }
            } else {
                sendFile(session, id, 14, path.mid(1) + QStringLiteral("/second"), "second store");
                session.moWriter.sendFinished(0, 0);
            }
            session.waitStop();
        });
        JobResultS const job = restore(settings(out, {snapshotItem(msBase + "/tree", "s", 1),
                                                      snapshotItem(msBase + "/other", "s", 2)},
                                                2));
        EXPECT_EQ(job.miStatus, 256);
        // The job counts as failed with either kind of fault, yet the file of the second store
        // must be there in full.
        QFile second(out + "/other/second");
        ASSERT_TRUE(second.open(QIODevice::ReadOnly));
        EXPECT_EQ(second.readAll(), QByteArray("second store"));
        // The three places where a path that left the item's folder could have ended up, by
        // climbing or by being taken as it stands.
        EXPECT_FALSE(QFileInfo::exists(msRoot + "/evil"));
        EXPECT_FALSE(QFileInfo::exists(out + "/evil"));
        EXPECT_FALSE(QFileInfo::exists(out + "/etc"));
        // The good file is sent, and has to exist, exactly in the cases where the store goes on.
        EXPECT_EQ(QFileInfo::exists(out + "/tree/good"), !c.dropsStore);
        LogEntryS closing;
        // The last argument narrows the search to an entry that holds this text: the destination
        // for a dropped store, the name of the refused file otherwise.
        ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing,
                                                WAIT_SECONDS,
                                                c.dropsStore ? out + QStringLiteral("/") : c.named));
        QString const report = textOf(closing.moBody, QStringLiteral("%1p"));
        EXPECT_TRUE(report.startsWith(QStringLiteral("=============\n FAILED ITEMS\n=============\n\n"))) << report.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out + "/tree/partial"));
        // Three forms of report: a file cut short is listed under its own name, the other faults
        // of the channel list the store's item with a channel error and log an entry as well, and
        // a fault of one item gives its reason alone.
        if (c.dropsStore && !c.text.isEmpty()) {
            EXPECT_TRUE(report.contains(out + c.text)) << report.toStdString();
        } else if (c.dropsStore) {
            EXPECT_TRUE(report.contains(out + QStringLiteral("/tree:\n--\nDatachannel error: "))) << report.toStdString();
            EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("%1s%2m")));
        } else {
            EXPECT_TRUE(report.contains(QStringLiteral(":\n--\n") + c.text)) << report.toStdString();
        }
    }
}

// The catalogue restore program serves repository stores only: a request
// for another location type drops the store at once.
TEST_F(RestoreJobTest, AStoreNobodyServesIsDroppedWithItsItemsListed)
{
    // The scenario returns at once, so a request that does reach the repository gets no answer.
    gSuite->moRepository.scenario([](AgentSession&) {});
    QString const out = msRoot + "/out-refused";
    // The type of a location stands in its top byte: 2u << 24 is type 2 with number 0, and the
    // refusal names that type.
    JobResultS const job =
        restore(settings(out, {snapshotItem(msBase + "/tree", "s", 2u << 24)}, 2));
    EXPECT_EQ(job.miStatus, 256);
    LogEntryS closing;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing));
    // The text of the refusal becomes the reason listed for the item, so whoever reads the report
    // learns why the store was dropped.
    EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")),
              QStringLiteral("=============\n FAILED ITEMS\n=============\n\n") + out +
                  QStringLiteral("/tree:\n--\nRestores from location type 2 are not served on this node\n\n"));

    // A request delivered but never served: dropped after the time-out.
    gSuite->moLogKeeper.clear();
    // Location 0 is one the catalogue restore program does pass on, so this time the request is
    // accepted and the RestoreTimeout from restore.cfg ends the wait.
    JobResultS const silent = restore(settings(out, {snapshotItem(msBase + "/tree", "s", 0)}, 2));
    EXPECT_EQ(silent.miStatus, 256);
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing));
    EXPECT_TRUE(textOf(closing.moBody, QStringLiteral("%1p"))
                    .contains(QStringLiteral("The store did not answer the restore request")));
}

// The batch carries the identity the restore runs for; a destination that
// identity may not write is refused.
TEST_F(RestoreJobTest, TheRestoreRunsForTheNamedIdentity)
{
    QString user;
    gSuite->moRepository.scenario([&user](AgentSession& session) {
        if (!session.open())
            return;
        // The identity is read from the batch, the first thing an agent gets. When it is still
        // empty after a job, no batch was opened.
        user = session.moBatch.get(QStringLiteral("restore_user_id"), QString());
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 20,
                 textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/f"), "x");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    QString const out = msRoot + "/out-identity";
    EXPECT_EQ(restore(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2)).miStatus, 128);
    // The settings named no identity, and the job ran for the well-known SID of the Administrators
    // group.
    EXPECT_EQ(user, QStringLiteral("S-1-5-32-544"));

    XmlList named = settings(out, {snapshotItem(msBase + "/tree", "s")}, 2);
    ASSERT_TRUE(QDir().mkpath(msRoot + "/theirs"));
    // The last number of the SID S-1-22-1-4321 is a Unix user id, so the folder is given to user
    // 4321. No account of that number has to exist.
    ASSERT_EQ(::chown(QFile::encodeName(msRoot + "/theirs").constData(), 4321, 4321), 0);
    named.set(QStringLiteral("rrUserId"), QStringLiteral("S-1-22-1-4321"), XmlList::eSetModify);
    named.set(QStringLiteral("rrDestination"), msRoot + "/theirs", XmlList::eSetModify);
    // Cleared before each further job, as the value of the job before would hide that no store was
    // asked.
    user.clear();
    EXPECT_EQ(restore(named).miStatus, 128);
    EXPECT_EQ(user, QStringLiteral("S-1-22-1-4321"));

    // A folder of root's, 0755: not theirs to write.
    named.set(QStringLiteral("rrDestination"), out, XmlList::eSetModify);
    user.clear();
    gSuite->moLogKeeper.clear();
    EXPECT_EQ(restore(named).miStatus, 12);
    EXPECT_TRUE(user.isEmpty());
    // The refusal is logged as a missing destination, although the folder is there: the first job
    // made it.
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The destination path does not exist: %1s")));

    // Nor is a missing folder made in it: the nearest folder that exists is
    // judged before anything is made.
    named.set(QStringLiteral("rrDestination"), out + QStringLiteral("/made/deeper"), XmlList::eSetModify);
    user.clear();
    EXPECT_EQ(restore(named).miStatus, 12);
    EXPECT_TRUE(user.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/made")));

    // Missing folders in one of theirs are made, as theirs.
    QString const made = msRoot + "/theirs/made";
    named.set(QStringLiteral("rrDestination"), made + QStringLiteral("/deeper"), XmlList::eSetModify);
    user.clear();
    EXPECT_EQ(restore(named).miStatus, 128);
    EXPECT_EQ(user, QStringLiteral("S-1-22-1-4321"));
    // Both new levels are checked, since the upper one could have been left to root while the
    // lower one was handed over.
    for (QString const& level : {made, made + QStringLiteral("/deeper")}) {
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(level).constData(), &status), 0) << level.toStdString();
        EXPECT_EQ(status.st_uid, 4321u) << level.toStdString();
    }
}

// A requester that is no administrator restores for itself alone: its
// settings that name no identity run for its own, and those that name
// another are refused before any store is asked.
TEST_F(RestoreJobTest, ARequesterWhoIsNoAdministratorRestoresForItselfAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the requester must run as another user";
    unsigned const nobody = 65534;
    QString user;
    gSuite->moRepository.scenario([&user](AgentSession& session) {
        if (!session.open())
            return;
        user = session.moBatch.get(QStringLiteral("restore_user_id"), QString());
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 21,
                 textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/f"), "x");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    // The requester attaches to the hub as another user, and the node's files would otherwise be
    // closed to it.
    ASSERT_TRUE(gSuite->mpoNode->openToEveryUser());
    // The settings where that user may read them, and a destination of its.
    QTemporaryDir open;
    // A QTemporaryDir starts out as its owner's alone. Others get the right to list and enter it
    // but not to write, so the settings stay the test's.
    ASSERT_TRUE(QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther));
    QString const out = msRoot + "/nobodys";
    ASSERT_TRUE(QDir().mkpath(out));
    ASSERT_EQ(::chown(QFile::encodeName(out).constData(), nobody, nobody), 0);
    // Runs the requestor program as user 65534 with the given settings and returns the status it
    // prints, or -1 if it prints none. The counter gives each run a file and a cookie of its own.
    auto const asNobody = [&](XmlList const& body) {
        static int job = 0;
        QString const file = open.filePath(QStringLiteral("settings%1.xml").arg(++job));
        EXPECT_TRUE(writeBytes(file, body.toBinary()));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        QProcess requestor;
        requestor.setProcessEnvironment(gSuite->mpoNode->environment());
        // Runs in the child between fork and exec. The groups and the group id are given up while
        // the child is still root, because after setresuid it may no longer change them. If a step
        // fails the child exits, so that the program never runs with root's rights.
        requestor.setChildProcessModifier([nobody] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(127);
        });
        // The test's current folder may be closed to that user; the root folder is not.
        requestor.setWorkingDirectory(QStringLiteral("/"));
        // The helper's own wait of 60 ends ahead of the 90 seconds the test allows, so a job that
        // hangs is reported by the helper and not cut off by the test.
        requestor.start(QStringLiteral(QUARN_RESTOREREQUESTOR_HELPER),
                        {file, QStringLiteral("--cookie"), QStringLiteral("nobody-%1").arg(job), QStringLiteral("--wait"),
                         QStringLiteral("60")});
        EXPECT_TRUE(requestor.waitForFinished(90000));
        QString const said = QString::fromUtf8(requestor.readAllStandardOutput() + requestor.readAllStandardError());
        // Both outputs are searched and shown in full when no status is found, so the helper's
        // error messages are not lost.
        QRegularExpressionMatch const status = QRegularExpression(QStringLiteral("status (-?\\d+)")).match(said);
        EXPECT_TRUE(status.hasMatch()) << said.toStdString();
        return status.hasMatch() ? status.captured(1).toInt() : -1;
    };
    EXPECT_EQ(asNobody(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2)), 128);
    EXPECT_EQ(user, QStringLiteral("S-1-22-1-%1").arg(nobody));

    // Another user, root and the Administrators group: each is refused with 12, and the empty user
    // shows that this happened before a batch was opened.
    for (char const* other : {"S-1-22-1-4321", "S-1-22-1-0", "S-1-5-32-544"}) {
        XmlList named = settings(out, {snapshotItem(msBase + "/tree", "s")}, 2);
        named.set(QStringLiteral("rrUserId"), QString::fromLatin1(other), XmlList::eSetModify);
        user.clear();
        EXPECT_EQ(asNobody(named), 12) << other;
        EXPECT_TRUE(user.isEmpty()) << other << ": " << user.toStdString();
    }
}

namespace {

// A file that cannot be opened gives the text "(missing)", so that in a comparison it differs from
// an empty one and the failure says what was wrong.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

using localuser::asNobody;
using localuser::statusOf;
using localuser::StatusS;

// Opens the way from "/" to path to every user for as long as it lives.
class OpenWay {
public:
    // Goes from path upwards and stops before "/", so /a/b/c visits /a/b/c, /a/b and /a. Each gets
    // the execute bit for others, which lets a user pass through a folder without listing it.
    explicit OpenWay(QString const& path)
    {
        for (QString at = QFileInfo(path).absoluteFilePath(); at != QStringLiteral("/");
             at = QFileInfo(at).absolutePath()) {
            StatusS const status = statusOf(at);
            // A folder is remembered when the bit was missing and has really been set, with its
            // former mode, so the destructor touches no other folder.
            if ((status.muiMode & 0001) == 0 && ::chmod(QFile::encodeName(at).constData(), status.muiMode | 0001) == 0)
                mtChanged.append(qMakePair(at, status.muiMode));
        }
    }
    ~OpenWay()
    {
        for (auto const& changed : mtChanged)
            ::chmod(QFile::encodeName(changed.first).constData(), changed.second);
    }

private:
    QList<QPair<QString, unsigned>> mtChanged;
};

} // namespace

// An administrator restores for user 65534 into that user's own folder; once
// the first file is there the user moves the folder aside and puts a link to
// a folder of root's in its place. The rest of the job is written where it
// was judged, the folder moved aside, as the user: root's folder and file
// are as they were, and what was made belongs to the user and is open to it.
TEST_F(RestoreJobTest, AFolderSwappedForALinkDuringARestoreForAUserLeadsNowhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the user must be another than the acceptor's";
    QString const home = msRoot + "/home";
    QString const out = home + "/restore";
    QString const aside = home + "/restore.aside";
    QString const roots = msRoot + "/rootsown";
    ASSERT_TRUE(QDir().mkpath(out));
    // The name in root's folder is one the restore will also write, so a write that followed the
    // link would change this very file.
    ASSERT_TRUE(QDir().mkpath(roots + "/tree"));
    ASSERT_TRUE(writeBytes(roots + "/tree/victim.txt", "root's own"));
    // The user needs home as well as the destination: renaming a folder and putting a link in its
    // place are changes to the parent.
    for (QString const& folder : {home, out})
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    // The suite's temporary folder is closed to other users, and without this the user could not
    // reach home. The modes are put back when the test ends.
    OpenWay const way(home);
    // The names are converted ahead of the swap, so that the code which runs as the user is left
    // with plain system calls on ready strings.
    std::string const outName = QFile::encodeName(out).toStdString();
    std::string const asideName = QFile::encodeName(aside).toStdString();
    std::string const rootsName = QFile::encodeName(roots).toStdString();
    // Atomic because the scenario writes it and the test reads it. The -1 means the swap was never
    // tried, 0 that it succeeded and 1 that the rename or the link failed.
    std::atomic<int> swapped{-1};
    gSuite->moRepository.scenario([&](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        std::uint32_t const id = u32Of(item, QStringLiteral("RestoreId"));
        QString const base = textOf(item, QStringLiteral("restore_file_path")).mid(1);
        sendFile(session, id, 31, base + "/first.txt", "first");
        // Without the flush the records could stay in the writer, and the loop below would wait in
        // vain for a file to appear.
        session.moWriter.flush();
        // The first file is being written (under a name of its own until
        // the next object comes).
        QDeadlineTimer const written(WAIT_SECONDS * 1000);
        while (QDir(out + "/tree").entryList(QDir::Files | QDir::Hidden).isEmpty() && !written.hasExpired())
            QThread::msleep(10);
        // The rename has to come first, since symlink fails on a name that exists. From then on
        // the path "restore" leads to root's folder, and the folder the acceptor judged is found
        // under "restore.aside".
        swapped = asNobody([&] {
            bool const moved = ::rename(outName.c_str(), asideName.c_str()) == 0;
            return moved && ::symlink(rootsName.c_str(), outName.c_str()) == 0 ? 0 : 1;
        });
        // By name these two now belong in root's folder. They tell whether the acceptor stays with
        // the folder it judged or looks the path up again.
        sendFile(session, id, 32, base + "/victim.txt", "the user's");
        sendFile(session, id, 33, base + "/planted.txt", "planted");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    XmlList body = settings(out, {snapshotItem(msBase + "/tree", "s")}, 2);
    body.set(QStringLiteral("rrUserId"), QStringLiteral("S-1-22-1-65534"), XmlList::eSetModify);
    EXPECT_EQ(restore(body).miStatus, 128);
    // Asserted ahead of the checks on the files, which would prove nothing if the folder had not
    // been swapped.
    ASSERT_EQ(swapped.load(), 0);
    EXPECT_EQ(contentOf(roots + "/tree/victim.txt"), QByteArray("root's own"));
    EXPECT_FALSE(QFileInfo::exists(roots + "/tree/planted.txt"));
    // The full listing also shows a file left under an unexpected or hidden name, which the checks
    // for single names would miss.
    EXPECT_EQ(QDir(roots + "/tree").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("victim.txt")});
    EXPECT_EQ(contentOf(aside + "/tree/first.txt"), QByteArray("first"));
    EXPECT_EQ(contentOf(aside + "/tree/victim.txt"), QByteArray("the user's"));
    EXPECT_EQ(contentOf(aside + "/tree/planted.txt"), QByteArray("planted"));
    for (QString const& made : {aside + "/tree", aside + "/tree/first.txt", aside + "/tree/victim.txt"})
        EXPECT_EQ(statusOf(made).muiOwner, 65534u) << made.toStdString();
    EXPECT_EQ(statusOf(aside + "/tree").muiMode & 0700, 0700u);
    // Owner and mode alone do not show that the way to the file is open too, so it is opened for
    // reading and writing as the user.
    std::string const madeFile = QFile::encodeName(aside + "/tree/planted.txt").toStdString();
    EXPECT_EQ(asNobody([&] {
                  int const file = ::open(madeFile.c_str(), O_RDWR);
                  return file >= 0 && ::close(file) == 0 ? 0 : 1;
              }),
              0)
        << "the user cannot reach the restored file";
}

// A destination whose name holds a byte that is not UTF-8 names that very
// folder, which the user made a link to a folder of root's; beside it, the
// folder whose name holds U+FFFD in that place is a real one of the user's.
// The link is refused, and root's folder is as it was.
TEST_F(RestoreJobTest, ADestinationNamedWithAByteThatIsNotUtf8IsJudgedAsTheFolderWrittenTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the user must be another than the acceptor's";
    QString const home = msRoot + "/home";
    QString const roots = msRoot + "/rootsown";
    QByteArray const homeName = Quarn::Platform::fileNameToBytes(home);
    // The byte 0xE9 on its own is not valid UTF-8. fileNameFromBytes gives a QString that
    // fileNameToBytes turns back into the same byte, which is how the link below gets its name.
    QString const out = Quarn::Platform::fileNameFromBytes(homeName + "/dest\xe9");
    // These three bytes are U+FFFD in UTF-8, the character a lossy decoding puts in place of a bad
    // byte. A path that had been decoded that way would lead to this folder.
    QString const decoy = Quarn::Platform::fileNameFromBytes(homeName + "/dest\xef\xbf\xbd");
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(roots));
    ASSERT_EQ(::mkdir(Quarn::Platform::fileNameToBytes(decoy).constData(), 0755), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(roots).constData(), Quarn::Platform::fileNameToBytes(out).constData()), 0);
    for (QString const& path : {home, decoy})
        ASSERT_EQ(::lchown(Quarn::Platform::fileNameToBytes(path).constData(), 65534, 65534), 0);
    // The agent would send a file if the job got as far as a store; the two listings at the end
    // show that neither folder received one.
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 34,
                 textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/planted"), "planted");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    XmlList body = settings(out, {snapshotItem(msBase + "/tree", "s")}, 2);
    body.set(QStringLiteral("rrUserId"), QStringLiteral("S-1-22-1-65534"), XmlList::eSetModify);
    // The link is judged by where it leads. Had the decoy been judged in its stead, the user's own
    // folder would have passed and the job would have gone on.
    EXPECT_EQ(restore(body).miStatus, 12);
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The destination path does not exist: %1s")));
    EXPECT_EQ(QDir(roots).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_EQ(QDir(decoy).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // A name Qt cannot name is not removed with the test's folder.
    EXPECT_EQ(::unlink(Quarn::Platform::fileNameToBytes(out).constData()), 0);
}

// Names with control characters (valid UTF-8, which the list's text form
// escapes) and the one with U+FFFD in their place travel as themselves:
// three items, three files with their own bytes.
TEST_F(RestoreJobTest, NamesWithControlCharactersComeBackAsThemselves)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const items = session.items();
        // Raised before each use, so the three items are sent as objects 51, 52 and 53.
        std::uint64_t object = 50;
        for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
            XmlList const item = it.getXmlList();
            QString const path = textOf(item, QStringLiteral("restore_file_path"));
            // The content of each file is the last part of its name in bytes, so a restored file
            // tells which item it came from, and names that were mixed up show in the content.
            sendData(session, u32Of(item, QStringLiteral("RestoreId")), ++object, QString(),
                     Quarn::Platform::fileNameToBytes(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)), 0);
        }
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    QString const out = msRoot + "/out-pairs";
    // The third name is what the first two would become if their control characters were replaced
    // by U+FFFD; the three would then fall together into one.
    QList<QByteArray> const names = {"pair-\x01.txt", "pair-\x02.txt", "pair-\xef\xbf\xbd.txt"};
    QList<XmlList> items;
    int n = 0;
    for (QByteArray const& name : names)
        items << versionItem(msSource + "/" + QString::fromUtf8(name), QStringLiteral("obj-%1").arg(++n), "D");
    gSuite->moLogKeeper.clear();
    EXPECT_EQ(restore(settings(out, items, 2)).miStatus, 128);
    QStringList const restored = QDir(out + "/tree").entryList(QDir::Files | QDir::Hidden | QDir::System);
    EXPECT_EQ(restored.size(), 3) << restored.join(u' ').toStdString();
    for (QByteArray const& name : names)
        EXPECT_EQ(contentOf(out + "/tree/" + QString::fromUtf8(name)), name) << name.toHex().toStdString();
    // Names that fell together would have been reported as a collision, and that would have made
    // this entry.
    EXPECT_FALSE(
        gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with minor issues. %1p"), nullptr, 0));
}

// Two items that name one file: the second is never written over the first,
// which would be lost without a word. Overwriting, it goes to the first
// differentiated name and is reported; where an item that cannot overwrite
// is skipped, it is skipped and reported.
TEST_F(RestoreJobTest, TwoItemsOfOneNameAreBothKeptOrTheSecondIsReported)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const items = session.items();
        for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
            XmlList const item = it.getXmlList();
            // The content is the item's object id, "first" or "second", and tells which of the two
            // a file holds. Both use the object number 60, so the restore id alone keeps them
            // apart.
            sendData(session, u32Of(item, QStringLiteral("RestoreId")), 60, QString(),
                     textOf(item, QStringLiteral("obj_id")).toUtf8(), 0);
        }
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    // An empty differentiated name means that the second item is written nowhere. The @ in the
    // report is replaced by the folder of the case before the comparison.
    struct CaseS {
        int mode;
        char const* differentiated;
        char const* closing;
        char const* report;
    };
    // Mode 2 writes the second item beside the first as D_name. Modes 3 and 7 skip it, and their
    // reasons differ in whether overwriting is mentioned.
    CaseS const cases[] = {
        {2, "D_name", "The restore finished with minor issues. %1p",
         "===============\n COLLIDED ITEMS\n===============\n\n@/name:\n--\nAn existing file with this name could "
         "not be overwritten so the file was written to @/D_name\n\n"},
        {3, "", "The restore finished with minor issues. %1p",
         "==============\n SKIPPED ITEMS\n==============\n\n@/name:\n--\nA name collision occurred, and the "
         "colliding file could not be overwritten.\n\n"},
        {7, "", "The restore finished with minor issues. %1p",
         "==============\n SKIPPED ITEMS\n==============\n\n@/name:\n--\nA name collision occurred.\n\n"},
    };
    int n = 0;
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mode);
        gSuite->moLogKeeper.clear();
        QString const out = msRoot + QStringLiteral("/twice%1").arg(++n);
        JobResultS const job = restore(settings(
            out, {versionItem(msSource + "/c/name", "first", "D"), versionItem(msSource + "/c/name", "second", "D")},
            c.mode));
        EXPECT_EQ(job.miStatus, 128);
        QString const folder = out + "/tree/c";
        // In each mode the first item keeps its name and content, although no file was there
        // before the job.
        EXPECT_EQ(contentOf(folder + "/name"), QByteArray("first"));
        if (*c.differentiated != 0)
            EXPECT_EQ(contentOf(folder + "/" + QString::fromLatin1(c.differentiated)), QByteArray("second"));
        else
            EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("name")});
        LogEntryS closing;
        ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QString::fromLatin1(c.closing), &closing));
        EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")).toStdString(),
                  QString::fromLatin1(c.report).replace(QLatin1Char('@'), folder).toStdString());
    }
}

// An identity the store does not let read an object: the agent answers each
// such item with an error record, which the acceptor lists as a failed item
// under the item's name; nothing of it is written, the other item is, and
// the job ends with errors.
TEST_F(RestoreJobTest, ItemsTheIdentityMayNotReadAreListedAndNotWritten)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const items = session.items();
        for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
            XmlList const item = it.getXmlList();
            std::uint32_t const id = u32Of(item, QStringLiteral("RestoreId"));
            QString const path = textOf(item, QStringLiteral("restore_file_path"));
            if (path.endsWith(QStringLiteral("/secret"))) {
                // The error is marked with the item's restore id, which lets the acceptor list it
                // under that item's name. Neither metadata nor data is sent for this item.
                session.moWriter.setRestoreId(id);
                session.moWriter.sendError(5, QStringLiteral("Access denied: ") + path.mid(1), QString());
            } else {
                sendData(session, id, 80, QString(), "open", 0);
            }
        }
        session.moWriter.sendFinished(0, 1);
        session.waitStop();
    });
    QString const out = msRoot + "/out-denied";
    XmlList body = settings(out, {versionItem(msSource + "/secret", "obj-1", "D"), versionItem(msSource + "/open", "obj-2", "D")}, 2);
    body.set(QStringLiteral("rrUserId"), QStringLiteral("S-1-22-1-4322"), XmlList::eSetModify);
    ASSERT_TRUE(QDir().mkpath(out));
    // The destination is given to the identity the job runs for; otherwise the job would be
    // refused at the start and no item would be asked for.
    ASSERT_EQ(::chown(QFile::encodeName(out).constData(), 4322, 4322), 0);
    EXPECT_EQ(restore(body).miStatus, 256);
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/secret"));
    QFile open(out + "/tree/open");
    ASSERT_TRUE(open.open(QIODevice::ReadOnly));
    EXPECT_EQ(open.readAll(), QByteArray("open"));
    LogEntryS closing;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing,
                                            WAIT_SECONDS, out));
    // The item is listed by its place at the destination, while the agent's own text after it
    // names the source path without its first slash.
    EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")).toStdString(),
              (QStringLiteral("=============\n FAILED ITEMS\n=============\n\n") + out +
               QStringLiteral("/tree/secret:\n--\nAccess denied: ") + msSource.mid(1) + QStringLiteral("/secret\n\n"))
                  .toStdString());
}

// Within a walked snapshot item each object has a number of its own: an
// error record of the next object ends the object before, which stays as
// written, and the failure is listed by its text alone.
TEST_F(RestoreJobTest, AnErrorOfTheNextObjectOfAWalkKeepsTheObjectBefore)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        std::uint32_t const id = u32Of(item, QStringLiteral("RestoreId"));
        QString const path = textOf(item, QStringLiteral("restore_file_path")).mid(1);
        sendFile(session, id, 90, path + QStringLiteral("/before"), "kept");
        session.moWriter.setRestoreId(id);
        // The restore id is the same but the number is new: 91 and not 90 marks this as another
        // object, so the file "before" is finished and not taken for the one that failed.
        session.moWriter.setSequence(91);
        session.moWriter.sendError(0, QStringLiteral("Access denied: ") + path + QStringLiteral("/denied"), QString());
        // A further object after the error shows that the walk goes on and does not end with the
        // failure.
        sendFile(session, id, 92, path + QStringLiteral("/after"), "after");
        session.moWriter.sendFinished(0, 1);
        session.waitStop();
    });
    gSuite->moLogKeeper.clear();
    QString const out = msRoot + "/out-walk-denied";
    EXPECT_EQ(restore(settings(out, {snapshotItem(msSource, "s")}, 2)).miStatus, 256);
    QFile before(out + "/tree/before");
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    EXPECT_EQ(before.readAll(), QByteArray("kept"));
    QFile after(out + "/tree/after");
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), QByteArray("after"));
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/denied"));
    LogEntryS closing;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing));
    // The report has no file name of its own for an object that failed in this way, so its heading
    // reads <Unknown> and the agent's text has to name the path.
    EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")).toStdString(),
              (QStringLiteral("=============\n FAILED ITEMS\n=============\n\n<Unknown>:\n--\nAccess denied: ") +
               msSource.mid(1) + QStringLiteral("/denied\n\n"))
                  .toStdString());
}

// The catalogue restore program's refusals reach the receiver named in the
// request; the proxy names the requester it heard from.
TEST_F(RestoreJobTest, CatalogueRestoreRefusesWhatItCannotStartAndTheProxyNamesTheRequester)
{
    struct CaseS {
        bool requester;
        unsigned location;
        QString text;
    } const cases[] = {
        {false, 0, QStringLiteral("Address of restore requestor not provided")},
        {true, 2u << 24, QStringLiteral("Restores from location type 2 are not served on this node")},
        {true, 3u << 24, QStringLiteral("Restores from location type 3 are not served on this node")},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        XmlList body;
        // The receiver is where the reply goes. The test puts its own address here, so it can wait
        // for the reply like an acceptor would.
        body.set(QStringLiteral("rec_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        if (c.requester)
            body.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("restore_file_list"), emptyList(), XmlList::eSetModify);
        body.set(QStringLiteral("locationId"), c.location, XmlList::eSetModify);
        Msg(gSuite->moCatRestore, QStringLiteral("MetaDataRestoreReq"), body).send(true);
        Msg const reply = Msg::wait(QStringLiteral("MetaDataRestoreReply"), WAIT_SECONDS);
        ASSERT_TRUE(reply.isValid());
        // The refusals carry the bit 0x100; masking it leaves the other bits of the status open.
        EXPECT_NE(reply.get(QStringLiteral("status"), 0) & 0x100, 0);
        EXPECT_EQ(reply.get(QStringLiteral("status_msg"), QString()), c.text);
    }
    {
        // A cloud location is served by a cloud agent; this node's location
        // map does not hold it: status 8 and no channel details.
        XmlList body;
        body.set(QStringLiteral("rec_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("restore_file_list"), emptyList(), XmlList::eSetModify);
        // Type 1 in the top byte and number 5 below it, 16777221 in all.
        body.set(QStringLiteral("locationId"), (1u << 24) | 5u, XmlList::eSetModify);
        Msg(gSuite->moCatRestore, QStringLiteral("MetaDataRestoreReq"), body).send(true);
        Msg const reply = Msg::wait(QStringLiteral("MetaDataRestoreReply"), WAIT_SECONDS);
        ASSERT_TRUE(reply.isValid());
        EXPECT_EQ(reply.get(QStringLiteral("status"), 0), 8);
        XmlList details;
        EXPECT_FALSE(reply.body().get(details, QStringLiteral("Details")));
    }

    // A body that claims another requester: the proxy puts the true one.
    XmlList seen;
    std::mutex mutex;
    gSuite->moRepository.scenario([&](AgentSession& session) {
        // The lock covers the copy into seen, since the test reads it in its loop below while the
        // session is handled elsewhere.
        std::lock_guard<std::mutex> lock(mutex);
        seen = session.moData;
    });
    XmlList request;
    request.set(QStringLiteral("storeName"), MACHINE, XmlList::eSetModify);
    request.set(QStringLiteral("locationId"), 0u, XmlList::eSetModify);
    request.set(QStringLiteral("restore_file_list"), emptyList(), XmlList::eSetModify);
    request.set(QStringLiteral("rec_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
    // A requester that does not exist. The check further down expects the console's address in its
    // place, which the proxy knows from the message itself.
    request.set(QStringLiteral("req_address"),
                MsgAddress(Quarn::MachineName(QStringLiteral("forged@0009")), QStringLiteral("x"), QString()).toXml(),
                XmlList::eSetModify);
    Msg proxy(MsgAddress(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
              QStringLiteral("CatalogProxyRestore"), request);
    // The proxy knows a store's restore by its cookie, so the message that ends it below has to
    // carry the same one.
    proxy.setCookie(QStringLiteral("store-cookie"));
    proxy.send(true);
    QDeadlineTimer const deadline(WAIT_SECONDS * 1000);
    XmlList got;
    while (!deadline.hasExpired()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copied under the lock and examined outside it, so the scenario is not held up while
            // the test looks at the list.
            got = seen;
        }
        if (!got.isEmpty())
            break;
        // Msg::wait(0) takes what has arrived without blocking; the short sleep keeps the loop
        // from using up a processor.
        Msg::wait(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(got.isEmpty());
    EXPECT_EQ(MsgAddress(listOf(got, QStringLiteral("req_address"))), Quarn::Context::address());
    EXPECT_TRUE(gSuite->moRepository.master());
    // Tells the proxy that this restore is over, as no acceptor exists here that would do so.
    Msg stopped(proxy.destination(), QStringLiteral("CatalogProxyRestoreStopped"), XmlList());
    stopped.setCookie(QStringLiteral("store-cookie"));
    stopped.send(true);
}

// The requestor stand-in plays the console as a program of its own.
TEST_F(RestoreJobTest, TheRequestorStandInFollowsAJobToItsStatus)
{
    makeTrees();
    QString const file = msRoot + "/settings.xml";
    // The helper is a program of its own and gets the settings as a file, in the binary form of
    // the list.
    ASSERT_TRUE(writeBytes(file, settings(msRoot + "/out-requestor", {snapshotItem(msSource, "snap-2")}, 2).toBinary()));
    HubLineProgram requestor;
    ASSERT_TRUE(gSuite->mpoNode->attach(requestor, QStringLiteral(QUARN_RESTOREREQUESTOR_HELPER), {file, "--wait", "60"}));
    // At least one progress line must have been printed as well as the final status, so the helper
    // is known to have followed the job and not just its end.
    EXPECT_GE(requestor.waitFor([](QString const& line) { return line.startsWith("progress "); }), 0);
    EXPECT_GE(requestor.waitFor(QStringLiteral("status 128")), 0);
    requestor.finish(10000);
    expectSameTree(msSecond, msRoot + "/out-requestor/tree");
}

// The agent's first word is taken only while it is awaited: a second one
// in the middle of the batch changes nothing.
TEST_F(RestoreJobTest, ALateRestoreReplyIsIgnored)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList late;
        // The status 0x100 is a refusal when it comes as the first word. Here the session is open
        // already, so taking it now would drop a store that is being served.
        late.set(QStringLiteral("status"), 0x100, XmlList::eSetModify);
        late.set(QStringLiteral("status_msg"), QStringLiteral("late"), XmlList::eSetModify);
        // Sent straight to the acceptor, from the same agent that serves the store, so it is the
        // time of arrival and not the sender that makes it count for nothing.
        Msg(session.moReceiver, QStringLiteral("MetaDataRestoreReply"), late).send(true);
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 50,
                 textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/kept"), "kept");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    QString const out = msRoot + "/out-late";
    EXPECT_EQ(restore(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2)).miStatus, 128);
    EXPECT_TRUE(QFileInfo::exists(out + "/tree/kept"));
}

// The acceptor runs on the target node, started through that node's hub.
TEST_F(RestoreJobTest, TheTreeComesBackOnAnotherNode)
{
    makeTrees();
    QString const out = msRoot + "/out-other";
    XmlList body = settings(out, {snapshotItem(msSource, "snap-2")}, 2);
    // The target machine is the one change: director, master and store stay on the first node.
    body.set(QStringLiteral("rrMachine"), OTHER, XmlList::eSetModify);
    qint64 acceptor = 0;
    JobResultS const job = restore(body, [&](JobResultS&) {
        // The acceptor has to be looked for while the job runs, since it may be gone afterwards.
        // Being a child of the other node's hub shows where it was started.
        if (acceptor == 0) {
            QList<qint64> const running = childrenOf(gSuite->mpoOther->hubPid(), QStringLiteral("restoreacceptor"));
            if (!running.isEmpty())
                acceptor = running.first();
        }
        // False lets restore() go on to the job's status; the callback merely watches.
        return false;
    });
    EXPECT_EQ(job.miStatus, 128);
    EXPECT_NE(acceptor, 0);
    expectSameTree(msSecond, out + "/tree");
}

// Each collision mode over a destination that holds the name already.
TEST_F(RestoreJobTest, CollisionModesNameTheFileAsTheModeSays)
{
    gSuite->moRepository.scenario([](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const items = session.items();
        for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
            sendData(session, u32Of(it.getXmlList(), QStringLiteral("RestoreId")), 40, QString(), "restored", 0);
        }
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    // taken is the number of differentiated names that exist beforehand, besides the name itself.
    // written is the file that must hold the restored data, empty for none. oldName is the
    // content, not the name, that is expected in the existing file afterwards.
    struct CaseS {
        int mode;
        int taken;
        QString written;
        QString oldName;
        QString closing;
        QString report;
    };
    QString const collided = QStringLiteral("===============\n COLLIDED ITEMS\n===============\n\n");
    QString const failed = QStringLiteral("=============\n FAILED ITEMS\n=============\n\n");
    QString const skipped = QStringLiteral("==============\n SKIPPED ITEMS\n==============\n\n");
    // Modes 0 and 1 both write D_name, but mode 1 reports it; 2 and 3 overwrite the file; 4 leaves
    // it and lists the item as skipped. The last case has all ten names of TargetPath taken, so
    // none is left and the item fails.
    std::vector<CaseS> const cases = {
        {0, 0, "D_name", "old", "", ""},
        {1, 0, "D_name", "old", "The restore finished with minor issues. %1p",
         collided + "@/name:\n--\nAn existing file with this name could not be overwritten so the file was written "
                    "to @/D_name\n\n"},
        {2, 0, "name", "restored", "", ""},
        {3, 0, "name", "restored", "", ""},
        {4, 0, "", "old", "The restore finished with minor issues. %1p",
         skipped + "@/name:\n--\nA name collision occurred.\n\n"},
        {1, 10, "", "old", "The restore finished with errors. %1p",
         failed + "@/name:\n--\nNo vacant file name was found.\n\n"},
    };
    int n = 0;
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mode);
        gSuite->moLogKeeper.clear();
        QString const out = msRoot + QStringLiteral("/collide%1").arg(++n);
        QString const folder = out + "/tree/c";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(writeBytes(folder + "/name", "old"));
        // Makes the names in the form differentiate() gives them: D_name for 1, then D_(2)_name up
        // to D_(10)_name. With taken at 0 the loop makes none.
        for (int i = 1; i <= c.taken; ++i)
            ASSERT_TRUE(writeBytes(folder + (i == 1 ? QStringLiteral("/D_name") : QStringLiteral("/D_(%1)_name").arg(i)),
                                   "taken"));
        JobResultS const job =
            restore(settings(out, {versionItem(msSource + "/c/name", "obj", "D")}, c.mode));
        // The status follows the closing entry: 256 where it speaks of errors, and 128 both for
        // minor issues and for a job without an entry of this kind.
        EXPECT_EQ(job.miStatus, c.closing.contains("errors") ? 256 : 128);
        QFile old(folder + "/name");
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), c.oldName.toUtf8());
        if (!c.written.isEmpty()) {
            QFile written(folder + "/" + c.written);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            EXPECT_EQ(written.readAll(), QByteArray("restored"));
        }
        // Expected in each case, also where nothing was written, because the destination lies in a
        // protected tree.
        EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("Restore of %1s completed. A resynchronization may be required.")));
        if (c.closing.isEmpty()) {
            EXPECT_FALSE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with minor issues. %1p"), nullptr, 0));
            continue;
        }
        LogEntryS closing;
        // The folder as the last argument picks the entry whose report names this case's own
        // files.
        ASSERT_TRUE(gSuite->moLogKeeper.waitFor(c.closing, &closing, WAIT_SECONDS, folder));
        QString expected = c.report;
        expected.replace(QLatin1Char('@'), folder);
        EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")).toStdString(), expected.toStdString());
    }
}

namespace {

// Waits until the process has ended, at most the given number of seconds. It counts as ended when
// its /proc entry cannot be opened or shows the state Z, a zombie that its parent has not
// collected yet; the state follows the program name, which stands in parentheses.
bool gone(qint64 pid, int seconds)
{
    QDeadlineTimer const deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z "))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An agent that sends the first MiB of a large file and then holds until
// released.
struct StallS {
    // Set by the test to let the agent go, while mbStalled is set by the agent once it holds. Both
    // are atomic because the two sides run in different threads.
    std::atomic<bool> mbRelease{false};
    std::atomic<bool> mbStalled{false};
};

using StallPointer = std::shared_ptr<StallS>;

// The scenario and its read hook each hold a share of stall, so the flags stay valid even if the
// agent is still waiting when the test has returned.
Scenario stallingAgent(StallPointer const& stall)
{
    return [stall](AgentSession& session) {
        if (!session.open())
            return;
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        RestoreWriter& writer = session.moWriter;
        writer.setRestoreId(u32Of(item, QStringLiteral("RestoreId")));
        writer.setSequence(30);
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(1);
        writer.sendMetadata(metadata, false, true,
                            textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/large"),
                            QString());
        RestoreTest::SyntheticNode node;
        RestoreTest::StreamDataS data;
        // 8 MiB in all, so most of the file is still to come when the agent stops at 1 MiB and the
        // acceptor is certain to have an unfinished file.
        data.mulGenerated = 8ull << 20;
        // Called with the offset of each read. Offsets below 1048576 pass at once; the first one
        // at or beyond it reports the stall and holds.
        data.mfBeforeRead = [stall](std::uint64_t offset) {
            if (offset < (1u << 20))
                return;
            stall->mbStalled = true;
            // Bounds the hold to 30 seconds, so that a test that fails before it sets mbRelease
            // does not leave the agent waiting for good.
            QDeadlineTimer const deadline(30000);
            while (!stall->mbRelease && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The job is over by then: the agent goes no further.
            throw std::runtime_error("released");
        };
        node.mtStreams.append(qMakePair(QStringLiteral("Data"), data));
        writer.sendStreamHeader(QStringLiteral("Data"), data.mulGenerated);
        writer.sendStreamData(node, QStringLiteral("Data"), data.mulGenerated);
        writer.sendFinished(0, 0);
        session.waitStop(2);
    };
}

} // namespace

// The agent is held in the middle of a file when the acceptor is killed, so the job cannot have
// finished by itself. The director is left to notice the loss and to report 20 to the console.
TEST_F(RestoreJobTest, KilledAcceptorEndsTheJobWithTwentyWithinTheTimeOut)
{
    StallPointer const stall = std::make_shared<StallS>();
    gSuite->moRepository.scenario(stallingAgent(stall));
    QString const out = msRoot + "/out-killed";
    bool killed = false;
    QDeadlineTimer timer;
    JobResultS const job = restore(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2), [&](JobResultS&) {
        // Called at each progress report; it does nothing until the file is under way, and nothing
        // more once the acceptor has been killed.
        if (killed || !stall->mbStalled)
            return false;
        QList<qint64> const acceptors = childrenOf(gSuite->mpoNode->hubPid(), QStringLiteral("restoreacceptor"));
        // An acceptor of an earlier job may still be on its way out. With more than one running
        // the right one is not known, so the next report tries again.
        if (acceptors.size() != 1)
            return false;
        // SIGKILL cannot be caught, so the acceptor sends no closing message and cannot clean up.
        killed = true;
        ::kill(static_cast<pid_t>(acceptors.first()), SIGKILL);
        timer = QDeadlineTimer(0);
        return false;
    });
    // The job is over; this lets the agent leave its hold, so that the repository is free for the
    // next test.
    stall->mbRelease = true;
    EXPECT_TRUE(killed);
    EXPECT_EQ(job.miStatus, 20);
    EXPECT_LT(-timer.remainingTime(), 6000);
}

// The counterpart of the test before: with its director gone the acceptor has to end the job by
// itself, log how it ended, delete the unfinished file and exit.
TEST_F(RestoreJobTest, KilledDirectorEndsTheAcceptorsJob)
{
    StallPointer const stall = std::make_shared<StallS>();
    gSuite->moRepository.scenario(stallingAgent(stall));
    QString const out = msRoot + "/out-orphan";
    qint64 acceptor = 0;
    restore(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2), [&](JobResultS&) {
        if (acceptor != 0 || !stall->mbStalled)
            return false;
        QList<qint64> const acceptors = childrenOf(gSuite->mpoNode->hubPid(), QStringLiteral("restoreacceptor"));
        QList<qint64> const directors = childrenOf(gSuite->mpoNode->hubPid(), QStringLiteral("restoredirector"));
        // Both must be single, so that the director killed and the acceptor watched belong to this
        // job.
        if (acceptors.size() != 1 || directors.size() != 1)
            return false;
        acceptor = acceptors.first();
        ::kill(static_cast<pid_t>(directors.first()), SIGKILL);
        // Leaves restore() at once, as a dead director sends no status and the wait would
        // otherwise last the full 60 seconds. That is also why the result is not used.
        return true;
    });
    stall->mbRelease = true;
    ASSERT_NE(acceptor, 0);
    // The process itself has to go and not just its job; it gets 10 seconds for that.
    EXPECT_TRUE(gone(acceptor, 10));
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(
        QStringLiteral("Restore finished prematurely with %1s restored.  A resynchronization may be required.")));
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/large"));
}

// The director takes its settings only from the console that started it.
TEST_F(RestoreJobTest, SettingsFromAnotherContextAreIgnored)
{
    makeTrees();
    Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
    ASSERT_TRUE(bool(director));
    XmlList const body = settings(msRoot + "/out-foreign", {snapshotItem(msSource, "snap-2")}, 2);
    // This thread already has the console's context, so the foreign one gets a thread of its own.
    // The join makes sure that its message is out before the console sends its own settings.
    std::thread([&] {
        Quarn::Context::run(
            [&] {
                Msg foreign(director.address(), QStringLiteral("rrSettings"), body);
                foreign.setCookie(QStringLiteral("foreign"));
                foreign.send(true);
                // Sends what is still queued before the context ends with the function.
                Msg::flush();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Foreign"));
    }).join();
    // The foreign settings reached the director first: had it taken them,
    // it would ignore its own console's as settings sent twice, and the
    // status would carry the foreign cookie.
    Msg own(director.address(), QStringLiteral("rrSettings"), body);
    own.setCookie(QStringLiteral("own"));
    own.send(true);
    Msg status;
    QDeadlineTimer const deadline(60000);
    while (!deadline.hasExpired() && !status.isValid()) {
        Msg const msg = Msg::wait(QStringLiteral("rrStatusUpdate"), 1);
        if (msg.isValid() && msg.source() == director.address())
            status = msg;
    }
    ASSERT_TRUE(status.isValid());
    // The cookie tells whose settings the director took, which the status alone would not, since
    // both messages carry the same body.
    EXPECT_EQ(status.getCookie(), QStringLiteral("own"));
    EXPECT_EQ(status.get(QStringLiteral("rrStatus"), 0), 128);
}

namespace {

// A body as msg_helper takes it ("-" for an empty one).
QString hexOf(XmlList const& list)
{
    // Hex digits keep a binary body free of blanks, which separate the words of a helper command.
    QString const hex = QString::fromLatin1(list.toBinary().toHex());
    return hex.isEmpty() ? QStringLiteral("-") : hex;
}

// The acceptor's address as another node reaches it.
MsgAddress fromElsewhere(MsgAddress const& address)
{
    // An address without a machine name means the machine it is used on. Sent from the other node
    // it would point to that node, so the name of this one is put in.
    if (!address.machine().fullName().isEmpty())
        return address;
    return MsgAddress(Quarn::MachineName(MACHINE), address.id());
}

} // namespace

// A context of another node, named as the catalogue proxy is, can neither
// answer for the store, nor skip it, nor ask the catalogue restore program
// for a restore: the master's proxy and the store's machine alone may.
TEST_F(RestoreJobTest, MessagesFromAnotherNodesContextCannotStandInForTheStoreOrTheProxy)
{
    HubLineProgram foreign;
    // Name and group are those of the real proxy, so the machine is all that tells the two apart.
    ASSERT_TRUE(gSuite->mpoOther->attach(foreign, QStringLiteral(QUARN_MSG_HELPER),
                                         {"--name", "CatalogProxy", "--group", "CatalogStore"}));
    ASSERT_GE(foreign.waitFor([](QString const& line) { return line.startsWith("attached"); }), 0);
    // The helper reads its commands between receives: a message ends the
    // receive at once.
    auto const order = [&foreign](QString const& command) {
        foreign.command(command);
        Msg(MsgAddress(Quarn::MachineName(OTHER), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
            QStringLiteral("Wake"), XmlList())
            .send(true);
    };

    // Each message is sent while the acceptor waits for the agent's answer,
    // or (the channel's confirmation) once the agent has answered.
    struct CaseS {
        char const* name;
        QString message;
        XmlList body;
        bool answered;
    };
    XmlList refusal;
    refusal.set(QStringLiteral("status"), 0x100, XmlList::eSetModify);
    refusal.set(QStringLiteral("status_msg"), QStringLiteral("forged"), XmlList::eSetModify);
    XmlList failure;
    failure.set(QStringLiteral("Success"), false, XmlList::eSetModify);
    // Each of these messages would drop the store or fail its channel if it were taken, so a
    // status of 128 and the served file prove that it was not.
    std::vector<CaseS> const cases = {{"reply", QStringLiteral("MetaDataRestoreReply"), refusal, false},
                                      {"skip", QStringLiteral("rrSkipStore"), emptyList(), false},
                                      {"channel", QStringLiteral("MdsRestoreChannelReply"), failure, true}};
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent waits until the foreign message has been sent ahead of
        // its own answer, on the same link, then serves one file.
        struct SharedS {
            std::mutex mMutex;
            MsgAddress moReceiver;
            bool mbKnown = false;
        };
        // Carries the acceptor's address from the scenario to the callback below. It is shared
        // because the scenario may outlast this pass of the loop; mbKnown tells that the address
        // has been filled in.
        auto const shared = std::make_shared<SharedS>();
        MsgAddress const console = Quarn::Context::address();
        bool const answered = c.answered;
        gSuite->moRepository.scenario([shared, console, answered](AgentSession& session) {
            // For the channel case the opening is split: the answer is given here and the
            // confirmation awaited further down, so the forged message falls between the two. The
            // other cases do both in open() after it.
            if (answered && !session.answer())
                return;
            {
                std::lock_guard<std::mutex> lock(shared->mMutex);
                shared->moReceiver = session.moReceiver;
                shared->mbKnown = true;
            }
            // Makes restore() call the callback now; without it the callback would have to wait
            // for a progress report, and none may come before the store answers.
            Msg(console, POKE, XmlList()).send(true);
            if (!Msg::wait(QStringLiteral("ForeignSent"), WAIT_SECONDS).isValid())
                return;
            if (answered ? !session.confirm() : !session.open())
                return;
            XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
            sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 60,
                     textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/served"), "served");
            session.moWriter.sendFinished(0, 0);
            session.waitStop();
        });
        bool sent = false;
        QString const out = msRoot + QStringLiteral("/out-foreign-") + QLatin1String(c.name);
        JobResultS const job = restore(settings(out, {snapshotItem(msBase + "/tree", "s")}, 2), [&](JobResultS&) {
            if (sent)
                return false;
            // On an early call the address may not be known yet; the callback then returns false
            // and is tried again at the next report or POKE.
            MsgAddress receiver;
            {
                std::lock_guard<std::mutex> lock(shared->mMutex);
                if (!shared->mbKnown)
                    return false;
                receiver = shared->moReceiver;
            }
            sent = true;
            // The command is left with the helper, which reads it when the message sent by order()
            // ends its receive. ForeignSent is ordered second, so it cannot leave ahead of the
            // forged message.
            foreign.command(QStringLiteral("sendto %1 %2 - %3")
                                .arg(hexOf(fromElsewhere(receiver).toXml()), c.message, hexOf(c.body)));
            order(QStringLiteral("send %1 Repository Repository ForeignSent - -").arg(MACHINE));
            return false;
        });
        EXPECT_TRUE(sent);
        // Makes sure the forged message was really sent; otherwise the job would pass without
        // having been put to the test.
        EXPECT_GE(foreign.waitFor(QStringLiteral("sent ") + c.message, 1000), 0);
        EXPECT_EQ(job.miStatus, 128);
        QFile served(out + "/tree/served");
        ASSERT_TRUE(served.open(QIODevice::ReadOnly));
        EXPECT_EQ(served.readAll(), QByteArray("served"));
    }

    // A restore request straight from another node is refused to the
    // receiver it names.
    XmlList request;
    // Both addresses name this machine in full, because the request sets out from the other node
    // and the refusal has to find its way back here.
    request.set(QStringLiteral("rec_address"), fromElsewhere(Quarn::Context::address()).toXml(), XmlList::eSetModify);
    request.set(QStringLiteral("req_address"), fromElsewhere(Quarn::Context::address()).toXml(), XmlList::eSetModify);
    request.set(QStringLiteral("restore_file_list"), emptyList(), XmlList::eSetModify);
    request.set(QStringLiteral("locationId"), 0u, XmlList::eSetModify);
    // Compared with the count after the refusal: the request must not have been passed on to the
    // repository.
    int const posts = gSuite->moRepository.posts();
    order(QStringLiteral("send %1 MetadataRestoreName CatalogStore MetaDataRestoreReq - %2").arg(MACHINE, hexOf(request)));
    Msg const reply = Msg::wait(QStringLiteral("MetaDataRestoreReply"), WAIT_SECONDS);
    ASSERT_TRUE(reply.isValid());
    EXPECT_NE(reply.get(QStringLiteral("status"), 0) & 0x100, 0);
    EXPECT_EQ(reply.get(QStringLiteral("status_msg"), QString()),
              QStringLiteral("Restore request refused: it did not come through the catalogue proxy"));
    EXPECT_EQ(gSuite->moRepository.posts(), posts);
}

namespace {

// Sends each message from a context of another thread of this machine.
void sendFromAnotherContext(MsgAddress const& to, QList<QPair<QString, XmlList>> const& messages)
{
    // A thread of its own is needed because the calling thread already has a context. The messages
    // come from this machine but not from the console, so the sender's context is the difference
    // under test. When the function returns they have been flushed.
    std::thread([&] {
        Quarn::Context::run(
            [&] {
                for (auto const& message : messages) {
                    Msg msg(to, message.first, message.second);
                    msg.setCookie(QStringLiteral("foreign"));
                    msg.send(true);
                }
                Msg::flush();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Foreign"));
    }).join();
}

} // namespace

// In the middle of a large file, another context's cancel, end of the
// acceptor's job, progress and undeliverable store request change nothing:
// the job goes on until its own console cancels it, and the cancel leaves
// no partial file.
TEST_F(RestoreJobTest, OnlyTheConsolesCancelEndsAJobInALargeFileAndLeavesNoPartialFile)
{
    StallPointer const stall = std::make_shared<StallS>();
    gSuite->moRepository.scenario(stallingAgent(stall));
    XmlList stopped;
    // The forged claims: the acceptor has ended with success and status 0x80, which is 128, three
    // errors have been counted, and the store request could not be delivered. With the cancel,
    // each would end or change the job if it were believed.
    stopped.set(QStringLiteral("rrStoppedSuccess"), true, XmlList::eSetModify);
    stopped.set(QStringLiteral("rrStoppedStatus"), 0x80u, XmlList::eSetModify);
    XmlList progress;
    progress.set(QStringLiteral("rrProgressTotalErrors"), 3, XmlList::eSetModify);
    XmlList undeliverable;
    undeliverable.set(QStringLiteral("Name"), QStringLiteral("MetaDataRestoreReq"), XmlList::eSetModify);
    QList<QPair<QString, XmlList>> const forged = {{QStringLiteral("rrCancel"), XmlList()},
                                                   {QStringLiteral("rrProgress"), progress},
                                                   {QStringLiteral("rrStopped"), stopped},
                                                   {QStringLiteral("HubRtrUndeliverableMessagePost"), undeliverable}};
    // The number of progress reports at the time the forged messages went out; -1 as long as they
    // have not been sent.
    int forgedAt = -1;
    bool cancelled = false;
    JobResultS const job =
        restore(settings(msRoot + "/out-forged", {snapshotItem(msBase + "/tree", "s")}, 2), [&](JobResultS& result) {
            if (forgedAt < 0 && stall->mbStalled) {
                sendFromAnotherContext(result.moDirector, forged);
                // Read after the sending, so that the cancel waits for a report that restore()
                // receives later than this point.
                forgedAt = result.miProgress;
            } else if (forgedAt >= 0 && !cancelled && result.miProgress > forgedAt) {
                // A progress report after the forged messages: the job still
                // runs, and the acceptor counts no error.
                int errors = -1;
                result.moLastProgress.get(errors, QStringLiteral("rrProgressTotalErrors"));
                // A forged report that had been passed on would show 3 here.
                EXPECT_EQ(errors, 0);
                cancelled = true;
                Msg(result.moDirector, QStringLiteral("rrCancel"), XmlList()).send(true);
            }
            return false;
        });
    stall->mbRelease = true;
    EXPECT_TRUE(cancelled);
    // The 2 comes from the console's cancel; the forged rrStopped would have given 128.
    EXPECT_EQ(job.miStatus, 2);
    // The director reports the cancel once the acceptor has deleted the
    // partial file.
    EXPECT_EQ(QDir(msRoot + "/out-forged/tree")
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                  .join(' ')
                  .toStdString(),
              std::string());
    EXPECT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("Restore cancelled by user")));
}

// The console hears how a job ended that never started: no acceptor could
// be started on the target machine.
TEST_F(RestoreJobTest, AJobWhoseAcceptorCannotStartEndsWithTwenty)
{
    XmlList body = settings(msRoot + "/out-nowhere", {snapshotItem(msBase + "/tree", "s")}, 2);
    // No machine of this name belongs to the suite, so it is the start of the acceptor that fails
    // and not something the acceptor does.
    body.set(QStringLiteral("rrMachine"), QStringLiteral("nowhere@0009"), XmlList::eSetModify);
    EXPECT_EQ(restore(body).miStatus, 20);
    LogEntryS entry;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(
        QStringLiteral("Could not restore data to %1m as a receiver process could not be launched"), &entry));
    EXPECT_EQ(entry.muiLevel, 4u);
}

// The test as the acceptor's director: it starts the acceptor and asks the
// catalogue restore program for each store itself. A skip while the first
// store's large file is being read drops that store alone: the file cut
// short is listed as failed and deleted, and the second store is served.
TEST_F(RestoreJobTest, ASkipWhileAStoresRecordsAreReadDropsThatStoreAndTheNextIsServed)
{
    StallPointer const stall = std::make_shared<StallS>();
    Scenario const stalling = stallingAgent(stall);
    gSuite->moRepository.scenario([stalling](AgentSession& session) {
        // The first store gets the agent that stalls in its large file; the second gets one that
        // sends a small file and finishes.
        if (u32Of(session.moData, QStringLiteral("locationId")) == 1) {
            stalling(session);
            return;
        }
        if (!session.open())
            return;
        XmlList const item = listOf(session.items(), QStringLiteral("unnamed"));
        sendFile(session, u32Of(item, QStringLiteral("RestoreId")), 70,
                 textOf(item, QStringLiteral("restore_file_path")).mid(1) + QStringLiteral("/second"), "second store");
        session.moWriter.sendFinished(0, 0);
        session.waitStop();
    });
    QString const out = msRoot + "/out-skipped";
    Quarn::ProcessCreate const acceptor(Quarn::Context::machineName(), QStringLiteral("restoreacceptor"));
    ASSERT_TRUE(bool(acceptor));
    // The settings go straight to the acceptor, with no director between. The test started it and
    // so receives its rrReady, rrProgress and rrStopped messages.
    Msg(acceptor.address(), QStringLiteral("rrSettings"),
        settings(out, {snapshotItem(msBase + "/tree", "s", 1), snapshotItem(msBase + "/other", "s", 2)}, 2))
        .send(true);
    int readies = 0;
    bool skipped = false;
    int errors = 0;
    XmlList stopped;
    QDeadlineTimer const deadline(60000);
    while (!deadline.hasExpired() && stopped.isEmpty()) {
        Msg const msg = Msg::wait(
            QStringList{QStringLiteral("rrReady"), QStringLiteral("rrProgress"), QStringLiteral("rrStopped")}, 1);
        if (!msg.isValid() || msg.source() != acceptor.address())
            continue;
        if (msg.name() == QStringLiteral("rrReady")) {
            // The second store is asked for once the first agent is let go.
            if (++readies == 2)
                stall->mbRelease = true;
            // The acceptor's message already describes the store. A clone of it gets the two
            // addresses a director would add: the acceptor as the receiver of the agent's answer
            // and the console as the requester.
            XmlList request = msg.body().clone();
            request.set(QStringLiteral("rec_address"), acceptor.address().toXml(), XmlList::eSetModify);
            request.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
            Msg(gSuite->moCatRestore, QStringLiteral("MetaDataRestoreReq"), request).send(true);
        } else if (msg.name() == QStringLiteral("rrProgress")) {
            // Overwritten by each report, so after the loop it holds the last count the acceptor
            // gave.
            msg.body().get(errors, QStringLiteral("rrProgressTotalErrors"));
            if (!skipped && stall->mbStalled) {
                // The skip is sent once, and not before the agent has stalled, so it arrives while
                // the acceptor is reading records and not between two stores.
                skipped = true;
                Msg(acceptor.address(), QStringLiteral("rrSkipStore"), XmlList()).send(true);
            }
        } else {
            stopped = msg.body();
        }
    }
    // Set again for the case that the second rrReady never came, as the agent would then hold on
    // for up to 30 seconds.
    stall->mbRelease = true;
    EXPECT_TRUE(skipped);
    EXPECT_EQ(readies, 2);
    ASSERT_FALSE(stopped.isEmpty());
    bool success = false;
    stopped.get(success, QStringLiteral("rrStoppedSuccess"));
    // The acceptor ends normally: a skipped store is a matter for the report and does not make the
    // job itself fail.
    EXPECT_TRUE(success);
    // The one error is the file cut short; the skip adds none of its own.
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(QFileInfo::exists(out + "/tree/large"));
    QFile second(out + "/other/second");
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), QByteArray("second store"));
    LogEntryS closing;
    ASSERT_TRUE(gSuite->moLogKeeper.waitFor(QStringLiteral("The restore finished with errors. %1p"), &closing));
    EXPECT_EQ(textOf(closing.moBody, QStringLiteral("%1p")).toStdString(),
              (QStringLiteral("=============\n FAILED ITEMS\n=============\n\n") + out +
               QStringLiteral("/tree/large:\n--\nThe file could not be finished.\n\n"))
                  .toStdString());
    // In the role of the director the test also has to tell the acceptor to exit, so that it does
    // not stay behind among the hub's children.
    Msg(acceptor.address(), QStringLiteral("rrExit"), XmlList()).send(true);
}

// The master's catalogue proxy with a search handler on each node (results
// are told apart by the handler's machine): each handler's two pages reach
// the console, four replies, and then one finish without errors.
TEST_F(RestoreJobTest, TheProxyRelaysThePagesOfASearchHandlerOnEachNodeThenFinishes)
{
    MsgAddress const proxy(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
    HubLineProgram handlers[2];
    HubNode* const nodes[2] = {gSuite->mpoNode.get(), gSuite->mpoOther.get()};
    QString const machines[2] = {MACHINE, OTHER};
    // A message ends the helper's receive, so that it reads its commands.
    auto const order = [&](int i, QString const& command) {
        handlers[i].command(command);
        Msg(MsgAddress(Quarn::MachineName(machines[i]), QStringLiteral("MetadataSearchName"), QStringLiteral("CatalogStore")),
            QStringLiteral("Wake"), XmlList())
            .send(true);
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(nodes[i]->attach(handlers[i], QStringLiteral(QUARN_MSG_HELPER),
                                     {"--name", "MetadataSearchName", "--group", "CatalogStore"}));
        ASSERT_GE(handlers[i].waitFor([](QString const& line) { return line.startsWith("attached"); }), 0);
        // Both handlers register with the master's proxy, the second one across the link. The
        // reply is awaited so that the search below finds them both.
        order(i, QStringLiteral("send %1 CatalogProxy CatalogStore MetaDataRegisterReq - -").arg(MACHINE));
        ASSERT_GE(handlers[i].waitFor([](QString const& line) { return line.startsWith("got MetaDataRegisterReply"); }),
                  0);
    }
    Msg search(proxy, QStringLiteral("MetadataSearchReq"), emptyList());
    search.setCookie(QStringLiteral("pages"));
    search.send(true);
    for (int i = 0; i < 2; ++i) {
        HubLineProgram& handler = handlers[i];
        int const at = handler.waitFor([](QString const& line) { return line.startsWith("got CatalogProxySearch"); });
        ASSERT_GE(at, 0);
        // The helper prints a message as five words separated by blanks; the fourth is the cookie
        // and the fifth the body in hex.
        QStringList const words = handler.lines().at(at).split(QLatin1Char(' '));
        ASSERT_EQ(words.size(), 5);
        EXPECT_EQ(words[3], QStringLiteral("pages"));
        XmlList forwarded;
        ASSERT_TRUE(forwarded.fromBinary(QByteArray::fromHex(words[4].toLatin1())));
        // The number comes with the forwarded search and is put into each page, so that the proxy
        // can tell which search the page answers.
        unsigned const id = u32Of(forwarded, QStringLiteral("RequestorId"));
        for (int const status : {2, 6}) {
            XmlList page;
            page.set(QStringLiteral("RequestorId"), id, XmlList::eSetModify);
            page.set(QStringLiteral("status"), status, XmlList::eSetModify);
            page.set(QStringLiteral("MetadataSearchHits"), 3u, XmlList::eSetModify);
            order(i, QStringLiteral("send %1 CatalogProxy CatalogStore CatalogProxyResult pages %2").arg(MACHINE, hexOf(page)));
        }
    }
    int replies = 0;
    Msg finished;
    QDeadlineTimer const deadline(WAIT_SECONDS * 1000);
    // The loop stops at the finish, so a page relayed after it would be missing from the count:
    // four replies also show that the finish came last.
    while (!deadline.hasExpired() && !finished.isValid()) {
        Msg const msg =
            Msg::wait(QStringList{QStringLiteral("MetadataSearchReply"), QStringLiteral("RequestorSearchFinished")}, 1);
        // The cookie picks out the answers to this search.
        if (!msg.isValid() || msg.getCookie() != QStringLiteral("pages"))
            continue;
        if (msg.name() == QStringLiteral("MetadataSearchReply"))
            ++replies;
        else
            finished = msg;
    }
    EXPECT_EQ(replies, 4);
    ASSERT_TRUE(finished.isValid());
    // The default of 99 makes a finish without this field fail, where a default of 0 would let it
    // pass.
    EXPECT_EQ(finished.get(QStringLiteral("searchErrors"), 99u), 0u);
}
