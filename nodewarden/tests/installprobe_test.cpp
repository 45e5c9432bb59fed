// Install and probe, driven in-process over the scripted hub: a node taking
// (or refusing) its master's probes, a master taking install posts, the
// proofs both demand, and discovery through an address look-up thread.

#include "nodewarden/nodeaddresser.h"
#include "nodewarden/nodewarden.h"
#include "nodewarden/postproof.h"

#include "wardentest.h"

#include "baselibrary/suitekey.h"
#include "platform/atomicfile.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>

#include <utility>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const MASTER = QStringLiteral("master@0001");
QString const RIVAL = QStringLiteral("rival@0008");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const MASTER_ADDRESS = QStringLiteral("127.0.0.1 40001");
QString const PROBE = QStringLiteral("HubMpxProbePost");
QString const INSTALL = QStringLiteral("HubMpxInstallPost");
QByteArray const OTHER_KEY = QByteArray(32, '\x42');

bool refuseProfileSave(QString const& temporaryPath)
{
    return !temporaryPath.endsWith(QStringLiteral("/profile.cfg.tmp"));
}

bool failLink(QString const&)
{
    return false;
}

XmlList profileOf(QString const& name, QString const& master, bool authorized, QStringList const& masterAddresses = {})
{
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    machine.set(QStringLiteral("NetDetails"), addressList({QStringLiteral("10.0.0.2")}), XmlList::eSetModify);
    XmlList stanza = emptyList();
    if (!master.isEmpty())
        stanza.set(QStringLiteral("Master"), master, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    if (!masterAddresses.isEmpty())
        stanza.set(QStringLiteral("MasterNetDetails"), addressList(masterAddresses), XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    return profile;
}

// A probe from `master` (at MASTER_ADDRESS unless told), signed under key
// for `destination`.
XmlList probeBody(QString const& master, XmlList const& extra = emptyList(), QString const& destination = QString(),
                  QByteArray const& key = WardenHubTest::SUITE_KEY, QStringList const& masterAddresses = {MASTER_ADDRESS})
{
    XmlList body = extra.clone();
    body.set(QStringLiteral("Destination Details"), addressList({QStringLiteral("10.0.0.2")}), XmlList::eSetModify);
    body.set(QStringLiteral("ProbeMasterName"), master, XmlList::eSetModify);
    body.set(QStringLiteral("ProbeMasterDetails"), addressList(masterAddresses), XmlList::eSetModify);
    EXPECT_TRUE(PostProof::sign(body, PROBE, master, destination, key, QDateTime::currentSecsSinceEpoch(),
                                Quarn::SuiteKey::randomHex(16)));
    return body;
}

Msg fromMultiplexer(QString const& name, XmlList const& body)
{
    return Msg(Quarn::Authorization(), MsgAddress(MsgAddress::Multiplexer), Quarn::Context::address(), name, body);
}

class InstallProbeTest : public WardenHubTest {
protected:
    void TearDown() override
    {
        Quarn::Platform::setBeforeRenameHook(nullptr);
        NodeAddresser::setLinkHook(nullptr);
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    void make()
    {
        if (!mContext)
            attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.1"))}; });
        mWarden->profile().setAddressWait(3);
        mWarden->nodeList().start();
        mWarden->setupNodeDetails();
        if (!mWarden->nodeList().contains(MachineName(LOCAL)))
            mWarden->nodeList().addMachine(MachineName(LOCAL), emptyList(), 0, false, Msg());
        if (mWarden->authorized())
            mWarden->nodeList().setAuthorized(MachineName(LOCAL), true);
        atHub();
        mtSeen.clear();
    }

    // The install posts that reached the hub since the last look.
    QList<TestHub::Received> installs()
    {
        atHub();
        QList<TestHub::Received> found;
        for (TestHub::Received const& received : mtSeen) {
            if (received.name == INSTALL)
                found.append(received);
        }
        mtSeen.clear();
        return found;
    }

    QStringList logTexts()
    {
        atHub();
        QStringList texts;
        for (TestHub::Received const& received : mtSeen) {
            QString text;
            if (received.name == QLatin1String("LogKeeperLocalWriteLog") && received.body.get(text, QStringLiteral("Arg")))
                texts.append(text);
        }
        return texts;
    }

    void probe(XmlList const& body) { mWarden->handleProbePost(fromMultiplexer(PROBE, body)); }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

TEST_F(InstallProbeTest, NodeWithoutMasterAnswersADiscoveryProbe)
{
    writeProfile(QString(), false);
    make();
    probe(probeBody(MASTER, emptyList(), QStringLiteral("127.0.0.1 40002")));
    QList<TestHub::Received> const sent = installs();
    ASSERT_EQ(sent.size(), 1);
    TestHub::Received const& install = sent.front();
    EXPECT_EQ(install.destination.id(), static_cast<unsigned>(MsgAddress::Multiplexer));
    QString destination;
    install.body.get(destination, QStringLiteral("Destination"));
    EXPECT_EQ(destination, MASTER);
    XmlList profile = emptyList();
    EXPECT_TRUE(install.body.get(profile, QStringLiteral("InstallSenderProfile")));
    EXPECT_TRUE(install.body.first(QStringLiteral("InstallAuthReply")).isNull());
    PostProof checker;
    EXPECT_EQ(checker.check(INSTALL, install.body, LOCAL, {MASTER}), PostProof::eProofValid);
    // The master was known only for the time of the post.
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(MASTER)));
}

TEST_F(InstallProbeTest, ProbesWithoutAValidFreshUnseenProofAreDroppedAndLogged)
{
    writeProfile(QString(), false);
    make();
    XmlList unsigned_ = probeBody(MASTER);
    unsigned_.remove(PostProof::ITEM);
    XmlList const genuine = probeBody(MASTER);
    XmlList stale = emptyList();
    stale.set(QStringLiteral("ProbeMasterName"), MASTER, XmlList::eSetModify);
    stale.set(QStringLiteral("ProbeMasterDetails"), addressList({MASTER_ADDRESS}), XmlList::eSetModify);
    ASSERT_TRUE(PostProof::sign(stale, PROBE, MASTER, QString(), SUITE_KEY,
                                QDateTime::currentSecsSinceEpoch() - 2 * PostProof::WINDOW_SECONDS,
                                Quarn::SuiteKey::randomHex(16)));
    struct Case {
        char const* what;
        XmlList body;
        MsgAddress from;
        bool answered;
        QString log;
    } const cases[] = {
        {"not from the hub's multiplexer", genuine, localContext(), false, QString()},
        {"without a proof", unsigned_, MsgAddress(MsgAddress::Multiplexer), false,
         QStringLiteral("Probe from %1m refused: %2s")},
        {"under another suite key", probeBody(MASTER, emptyList(), QString(), OTHER_KEY),
         MsgAddress(MsgAddress::Multiplexer), false, QStringLiteral("Probe from %1m refused: %2s")},
        {"stale", stale, MsgAddress(MsgAddress::Multiplexer), false, QStringLiteral("Probe from %1m refused: %2s")},
        {"genuine", genuine, MsgAddress(MsgAddress::Multiplexer), true, QString()},
        {"genuine, replayed", genuine, MsgAddress(MsgAddress::Multiplexer), false,
         QStringLiteral("Probe from %1m refused: %2s")},
    };
    for (Case const& c : cases) {
        mWarden->handleProbePost(Msg(Quarn::Authorization(), c.from, Quarn::Context::address(), PROBE, c.body));
        QStringList const logs = logTexts();
        EXPECT_EQ(installs().size(), c.answered ? 1 : 0) << c.what;
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.what;
        }
    }
}

TEST_F(InstallProbeTest, RefusalNamesTheSenderAndTheReason)
{
    writeProfile(QString(), false);
    make();
    XmlList const genuine = probeBody(MASTER);
    probe(genuine);
    probe(genuine);
    atHub();
    bool found = false;
    for (TestHub::Received const& received : mtSeen) {
        if (received.name != QLatin1String("LogKeeperLocalWriteLog"))
            continue;
        QString machine;
        QString reason;
        received.body.get(machine, QStringLiteral("%1m"));
        received.body.get(reason, QStringLiteral("%2s"));
        found = found || (machine == QStringLiteral("master") && reason == QStringLiteral("proof was used before"));
    }
    EXPECT_TRUE(found);
}

TEST_F(InstallProbeTest, NodeThatKnowsItsMastersAddressAnswersOnlyThatMaster)
{
    writeProfile(QString(), false, {QStringLiteral("127.0.0.9 40001")});
    make();
    probe(probeBody(MASTER));
    EXPECT_TRUE(installs().isEmpty());
    probe(probeBody(MASTER, emptyList(), QString(), SUITE_KEY, {QStringLiteral("127.0.0.9 40001")}));
    EXPECT_EQ(installs().size(), 1);
}

TEST_F(InstallProbeTest, NodeWithAMasterAnswersOnlyIt)
{
    writeProfile(MASTER, true, {MASTER_ADDRESS});
    make();
    probe(probeBody(RIVAL));
    EXPECT_TRUE(installs().isEmpty());
    probe(probeBody(MASTER));
    EXPECT_EQ(installs().size(), 1);
}

TEST_F(InstallProbeTest, AdmissionProbeWritesTheNewProfileAndKeepsTheOldOne)
{
    writeProfile(QString(), false);
    make();
    QFile bak(configPath(QStringLiteral("profile.bak")));
    ASSERT_TRUE(bak.open(QIODevice::WriteOnly));
    bak.write("older backup");
    bak.close();
    QByteArray const before = readFile(configPath(QStringLiteral("profile.cfg")));
    XmlList extra = emptyList();
    extra.set(QStringLiteral("ProbeNewProfile"), profileOf(LOCAL, MASTER, true, {MASTER_ADDRESS}),
              XmlList::eSetModify);
    extra.set(QStringLiteral("ProbeAuthRequest"), true, XmlList::eSetModify);
    probe(probeBody(MASTER, extra, LOCAL));

    EXPECT_EQ(readFile(configPath(QStringLiteral("profile.bak"))), before);
    Profile const now;
    EXPECT_EQ(now.masterName(), MachineName(MASTER));
    EXPECT_TRUE(now.authorized());
    EXPECT_EQ(mWarden->masterName(), MachineName(MASTER));
    EXPECT_TRUE(mWarden->authorized());
    EXPECT_TRUE(mWarden->nodeList().localAuthorized());
    EXPECT_EQ(mWarden->nodeList().masterName(), MachineName(MASTER));
    QList<TestHub::Received> const sent = installs();
    ASSERT_EQ(sent.size(), 1);
    bool reply = false;
    EXPECT_TRUE(sent.front().body.get(reply, QStringLiteral("InstallAuthReply")));
    EXPECT_TRUE(reply);
}

TEST_F(InstallProbeTest, NewProfilesThatWouldMisleadTheNodeAreRefused)
{
    auto const withProfile = [](QString const& master) {
        XmlList extra = emptyList();
        extra.set(QStringLiteral("ProbeNewProfile"), profileOf(LOCAL, master, true), XmlList::eSetModify);
        return extra;
    };
    struct Case {
        char const* what;
        QString currentMaster;
        XmlList body;
        QString log;
    } const cases[] = {
        {"a third party as master", QString(), probeBody(MASTER, withProfile(RIVAL), LOCAL),
         QStringLiteral("Probe disallowed from %1m: Attempt to set master to third-party %2m")},
        {"another master than the node's", MASTER, probeBody(RIVAL, withProfile(RIVAL), LOCAL),
         QStringLiteral("Probe disallowed from %1m: Attempt to change master %2m")},
        {"meant for another node", QString(), probeBody(MASTER, withProfile(MASTER), ALPHA),
         QStringLiteral("Probe from %1m refused: %2s")},
        {"under another suite key", QString(), probeBody(MASTER, withProfile(MASTER), LOCAL, OTHER_KEY),
         QStringLiteral("Probe from %1m refused: %2s")},
    };
    for (Case const& c : cases) {
        mWarden.reset();
        writeProfile(c.currentMaster, !c.currentMaster.isEmpty(), {MASTER_ADDRESS});
        make();
        QByteArray const before = readFile(configPath(QStringLiteral("profile.cfg")));
        QByteArray const list = contentOf(configPath(QStringLiteral("nodewarden.cfg")));
        probe(c.body);
        EXPECT_TRUE(logTexts().contains(c.log)) << c.what;
        EXPECT_TRUE(installs().isEmpty()) << c.what;
        EXPECT_EQ(readFile(configPath(QStringLiteral("profile.cfg"))), before) << c.what;
        EXPECT_EQ(contentOf(configPath(QStringLiteral("nodewarden.cfg"))), list) << c.what;
    }
}

TEST_F(InstallProbeTest, ProfileThatCannotBeWrittenLeavesTheOldOneAndStillAnswers)
{
    writeProfile(QString(), false);
    make();
    QByteArray const before = readFile(configPath(QStringLiteral("profile.cfg")));
    XmlList extra = emptyList();
    extra.set(QStringLiteral("ProbeNewProfile"), profileOf(LOCAL, MASTER, true), XmlList::eSetModify);
    Quarn::Platform::setBeforeRenameHook(&refuseProfileSave);
    probe(probeBody(MASTER, extra, LOCAL));
    Quarn::Platform::setBeforeRenameHook(nullptr);
    EXPECT_TRUE(logTexts().contains(QStringLiteral("Failed to create new local profile")));
    EXPECT_EQ(readFile(configPath(QStringLiteral("profile.cfg"))), before);
    EXPECT_FALSE(mWarden->authorized());
    EXPECT_EQ(installs().size(), 1);
}

TEST_F(InstallProbeTest, MasterTellsAnAdmittedNodeItIsNoLonger)
{
    writeProfile(MASTER, true, {MASTER_ADDRESS});
    make();
    XmlList extra = emptyList();
    extra.set(QStringLiteral("ProbeAuthState"), false, XmlList::eSetModify);
    // Meant for another node: nothing changes.
    probe(probeBody(MASTER, extra, ALPHA));
    EXPECT_TRUE(mWarden->authorized());
    probe(probeBody(MASTER, extra, LOCAL));
    EXPECT_FALSE(mWarden->authorized());
    EXPECT_FALSE(Profile().authorized());
    EXPECT_FALSE(mWarden->nodeList().localAuthorized());
    atHub();
    bool stopped = false;
    for (TestHub::Received const& received : mtSeen)
        stopped = stopped || received.name == QLatin1String("DistribNewRulesRequest");
    EXPECT_TRUE(stopped);
}

TEST_F(InstallProbeTest, MasterKeepsACopyOfANewNodesProfile)
{
    writeProfile(LOCAL, true);
    make();
    XmlList body = emptyList();
    body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderProfile"), profileOf(ALPHA, QString(), false), XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderFilterAvailable"), true, XmlList::eSetModify);
    XmlList unsignedBody = body.clone();
    ASSERT_TRUE(PostProof::sign(body, INSTALL, ALPHA, LOCAL, SUITE_KEY, QDateTime::currentSecsSinceEpoch(),
                                Quarn::SuiteKey::randomHex(16)));
    // Without a proof: dropped.
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, unsignedBody));
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(ALPHA)));
    EXPECT_TRUE(logTexts().contains(QStringLiteral("Install request from %1m refused: %2s")));
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, body));
    EXPECT_TRUE(mWarden->nodeList().contains(MachineName(ALPHA)));
    EXPECT_FALSE(mWarden->nodeList().isAuthorized(MachineName(ALPHA)));
    EXPECT_TRUE(mWarden->nodeList().filterState(MachineName(ALPHA)));
    Profile const copy(Quarn::FixedPath::masterProfile(ALPHA));
    ASSERT_TRUE(copy.isLoaded());
    // The empty master is filled in with this one.
    EXPECT_EQ(copy.masterName(), MachineName(LOCAL));
    EXPECT_FALSE(copy.authorized());
}

TEST_F(InstallProbeTest, NamesThatCannotNameAFileAreRefused)
{
    writeProfile(LOCAL, true);
    make();
    for (QString const& name : {QStringLiteral("../escape"), QStringLiteral("..")}) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
        body.set(QStringLiteral("InstallSenderProfile"), profileOf(name, QString(), false), XmlList::eSetModify);
        ASSERT_TRUE(PostProof::sign(body, INSTALL, name, LOCAL, SUITE_KEY, QDateTime::currentSecsSinceEpoch(),
                                    Quarn::SuiteKey::randomHex(16)));
        mWarden->handleInstallPost(fromMultiplexer(INSTALL, body));
        EXPECT_FALSE(mWarden->nodeList().contains(MachineName(name)));
    }
    EXPECT_FALSE(QFileInfo::exists(Quarn::FixedPath::masterProfiles() + QStringLiteral("/../escape.cfg")));
}

TEST_F(InstallProbeTest, MasterCorrectsANodesViewOfItsAdmission)
{
    writeProfile(LOCAL, true);
    make();
    mWarden->nodeList().addMachine(MachineName(ALPHA), addressList({QStringLiteral("10.0.0.2")}), 0, false, Msg());
    mWarden->nodeList().setAuthorized(MachineName(ALPHA), true);
    QDir().mkpath(Quarn::FixedPath::masterProfiles());
    QFile copy(Quarn::FixedPath::masterProfile(ALPHA));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(profileOf(ALPHA, LOCAL, true).toBinary());
    copy.close();
    atHub();
    mtSeen.clear();
    auto const explicitInstall = [](bool authorized) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
        body.set(QStringLiteral("InstallSenderName"), ALPHA, XmlList::eSetModify);
        body.set(QStringLiteral("InstallSenderNetDetails"), addressList({QStringLiteral("10.0.0.2")}),
                 XmlList::eSetModify);
        body.set(QStringLiteral("InstallSenderAuthorized"), authorized, XmlList::eSetModify);
        EXPECT_TRUE(PostProof::sign(body, INSTALL, ALPHA, LOCAL, SUITE_KEY, QDateTime::currentSecsSinceEpoch(),
                                    Quarn::SuiteKey::randomHex(16)));
        return body;
    };
    auto const probes = [this] {
        atHub();
        QList<TestHub::Received> found;
        for (TestHub::Received const& received : mtSeen) {
            if (received.name == PROBE)
                found.append(received);
        }
        mtSeen.clear();
        return found;
    };
    // Agreeing views: no probe.
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, explicitInstall(true)));
    EXPECT_TRUE(probes().isEmpty());
    // The node thinks it is out: it is told, with its new profile.
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, explicitInstall(false)));
    QList<TestHub::Received> const told = probes();
    ASSERT_EQ(told.size(), 1);
    bool state = false;
    EXPECT_TRUE(told.front().body.get(state, QStringLiteral("ProbeAuthState")));
    EXPECT_TRUE(state);
    EXPECT_FALSE(told.front().body.first(QStringLiteral("ProbeNewProfile")).isNull());
    PostProof checker;
    EXPECT_EQ(checker.check(PROBE, told.front().body, LOCAL, {ALPHA}), PostProof::eProofValid);
    // A profile that does not say so is answered with an authorized one.
    XmlList body = emptyList();
    body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderProfile"), profileOf(ALPHA, QString(), false), XmlList::eSetModify);
    ASSERT_TRUE(PostProof::sign(body, INSTALL, ALPHA, LOCAL, SUITE_KEY, QDateTime::currentSecsSinceEpoch(),
                                Quarn::SuiteKey::randomHex(16)));
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, body));
    QList<TestHub::Received> const corrected = probes();
    ASSERT_EQ(corrected.size(), 1);
    XmlList profile = emptyList();
    corrected.front().body.get(profile, QStringLiteral("ProbeNewProfile"));
    XmlList stanza = emptyList();
    profile.get(stanza, QStringLiteral("Quarn"));
    bool authorized = false;
    EXPECT_TRUE(stanza.get(authorized, QStringLiteral("Authorized")));
    EXPECT_TRUE(authorized);
}

// A capability switched on at an admitted node after its admission reaches
// the master's copy of its profile with the node's next install, and the
// master's node list takes it; the switches the node does not send stay.
TEST_F(InstallProbeTest, AnAdmittedNodesChangedCapabilitiesReachTheMastersCopy)
{
    writeProfile(LOCAL, true);
    make();
    mWarden->nodeList().addMachine(MachineName(ALPHA), addressList({QStringLiteral("10.0.0.2")}), 0, false, Msg());
    mWarden->nodeList().setAuthorized(MachineName(ALPHA), true);
    QDir().mkpath(Quarn::FixedPath::masterProfiles());
    XmlList original = profileOf(ALPHA, LOCAL, true);
    XmlList stanza = emptyList();
    original.get(stanza, QStringLiteral("Quarn"));
    XmlList on = emptyList();
    on.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
    XmlList off = emptyList();
    off.set(QStringLiteral("Allowed"), false, XmlList::eSetModify);
    stanza.set(QStringLiteral("Filter"), on, XmlList::eSetModify);
    stanza.set(QStringLiteral("Mirror"), off, XmlList::eSetModify);
    original.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    {
        QFile copy(Quarn::FixedPath::masterProfile(ALPHA));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(original.toBinary());
    }
    mWarden->nodeList().refreshCapabilities(MachineName(ALPHA));
    auto const canMirror = [this] { return mWarden->nodeList().entry(MachineName(ALPHA)).canMirror(); };
    ASSERT_FALSE(canMirror());

    XmlList body = emptyList();
    body.set(QStringLiteral("Destination"), LOCAL, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderName"), ALPHA, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderNetDetails"), addressList({QStringLiteral("10.0.0.2")}), XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderAuthorized"), true, XmlList::eSetModify);
    XmlList capabilities = emptyList();
    capabilities.set(QStringLiteral("Mirror"), on, XmlList::eSetModify);
    capabilities.set(QStringLiteral("Repository"), on, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderCapabilities"), capabilities, XmlList::eSetModify);
    ASSERT_TRUE(PostProof::sign(body, INSTALL, ALPHA, LOCAL, SUITE_KEY, QDateTime::currentSecsSinceEpoch(),
                                Quarn::SuiteKey::randomHex(16)));
    mWarden->handleInstallPost(fromMultiplexer(INSTALL, body));

    Quarn::Config const copy(Quarn::FixedPath::masterProfile(ALPHA), QString());
    XmlList kept = emptyList();
    copy.get(kept, QStringLiteral("Quarn"));
    for (auto const& [name, expected] : {std::pair<char const*, bool>{"Filter", true}, {"Mirror", true},
                                         {"Repository", true}}) {
        XmlList entry = emptyList();
        bool value = !expected;
        EXPECT_TRUE(kept.get(entry, QString::fromLatin1(name)) && entry.get(value, QStringLiteral("Allowed"))) << name;
        EXPECT_EQ(value, expected) << name;
    }
    QString master;
    EXPECT_TRUE(kept.get(master, QStringLiteral("Master")));
    EXPECT_EQ(master, LOCAL);
    EXPECT_TRUE(canMirror());
}

TEST_F(InstallProbeTest, DiscoveryProbesTheAddressesFound)
{
    writeProfile(LOCAL, true);
    make();
    XmlList request = emptyList();
    request.set(QStringLiteral("Discover"), ALPHA, XmlList::eSetModify);
    request.set(QStringLiteral("Data"), addressList({QStringLiteral("127.0.0.1 40009")}), XmlList::eSetModify);
    // Only from this machine.
    mWarden->handleDiscoverNodePost(
        Msg(Quarn::Authorization(), remoteContext(), Quarn::Context::address(), QStringLiteral("DiscoverNodePost"),
            request));
    EXPECT_FALSE(Msg::wait(QStringLiteral("NodeAddressForProbePost"), 1).isValid());
    mWarden->handleDiscoverNodePost(
        Msg(Quarn::Authorization(), localContext(), Quarn::Context::address(), QStringLiteral("DiscoverNodePost"),
            request));
    Msg const found = Msg::wait(QStringLiteral("NodeAddressForProbePost"), 10);
    ASSERT_TRUE(found.isValid());
    mWarden->handleAddressForProbePost(found);
    TestHub::Received probe;
    ASSERT_TRUE(nextAtHub(PROBE, probe));
    XmlList details = emptyList();
    probe.body.get(details, QStringLiteral("Destination Details"));
    EXPECT_EQ(stringsOf(details, QStringLiteral("Address")), QStringList{QStringLiteral("127.0.0.1 40009")});
    QString master;
    probe.body.get(master, QStringLiteral("ProbeMasterName"));
    EXPECT_EQ(master, LOCAL);
    PostProof checker;
    EXPECT_EQ(checker.check(PROBE, probe.body, LOCAL, {}), PostProof::eProofValid);
    // An answer without addresses sends nothing.
    XmlList none = emptyList();
    none.set(QStringLiteral("Discover"), ALPHA, XmlList::eSetModify);
    mWarden->handleAddressForProbePost(Msg(Quarn::Authorization(), localContext(), Quarn::Context::address(),
                                           QStringLiteral("NodeAddressForProbePost"), none));
    EXPECT_FALSE(atHub().contains(PROBE));
}

TEST_F(InstallProbeTest, LookUpThatCannotLinkDoesNotKeepItsRequesterWaiting)
{
    writeProfile(MASTER, false, {MASTER_ADDRESS});
    attach();
    Profile profile;
    profile.setAddressWait(20);
    NodeAddresser::setLinkHook(&failLink);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(profile.findMasterAddresses().isEmpty());
    EXPECT_LT(timer.elapsed(), 10000);
    NodeAddresser::setLinkHook(nullptr);
    EXPECT_EQ(stringsOf(profile.findMasterAddresses(), QStringLiteral("Address")), QStringList{MASTER_ADDRESS});
}
