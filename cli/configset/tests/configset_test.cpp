// configset on a home whose hub is stopped, checked on the saved profile, and
// against hub programs with the real node manager: a master that refuses to
// be demoted, a node that takes a new master and address lists, and a hub
// whose secret the user cannot read.

#include "cli/common/tests/toolrun.h"
#include "test/support/hubnode.h"

#include "baselibrary/config.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include <grp.h>
#include <unistd.h>

#include <functional>

using Quarn::XmlList;

namespace {

QString const CONFIGSET = QStringLiteral(QUARN_CONFIGSET);

XmlList emptyList()
{
    return HubNode::emptyList();
}

// A profile file that holds an empty list.
QByteArray const EMPTY_PROFILE("<quarnxmllist/>\n");

XmlList addresses(QStringList const& entries)
{
    XmlList list = emptyList();
    for (QString const& entry : entries)
        list.set(QStringLiteral("Address"), entry, XmlList::eSetCreate);
    return list;
}

// The "Address" texts of a list, in order.
QStringList entriesOf(XmlList const& list)
{
    QStringList out;
    for (Quarn::XmlListIterator it = list.first(QStringLiteral("Address")); !it.isNull();
         it.next(QStringLiteral("Address")))
        out.append(it.getString());
    return out;
}

XmlList sub(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    list.get(out, name);
    return out;
}

bool allowed(XmlList const& profile, char const* capability, bool& value)
{
    return sub(sub(profile, QStringLiteral("Quarn")), QString::fromLatin1(capability))
        .get(value, QStringLiteral("Allowed"));
}

// A node's profile as the node manager leaves it: a name with an ID part,
// its addresses, its three address lists, a master and two capabilities.
XmlList fixtureProfile()
{
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), QStringLiteral("host@ID1"), XmlList::eSetModify);
    machine.set(QStringLiteral("NetDetails"), addresses({QStringLiteral("192.168.1.5"), QStringLiteral("127.0.0.1 40001")}),
                XmlList::eSetModify);
    machine.set(QStringLiteral("FixedAddresses"), addresses({QStringLiteral("10.1"), QStringLiteral("10.2.0.7")}),
                XmlList::eSetModify);
    machine.set(QStringLiteral("PreferredAddresses"),
                addresses({QStringLiteral("10.1"), QStringLiteral("192.168.0.0:255.255.0.0"), QStringLiteral("192.168.7")}),
                XmlList::eSetModify);
    machine.set(QStringLiteral("BarredAddresses"), addresses({QStringLiteral("172.16")}), XmlList::eSetModify);
    XmlList quarn = emptyList();
    quarn.set(QStringLiteral("Master"), QStringLiteral("boss@ID9"), XmlList::eSetModify);
    quarn.set(QStringLiteral("MasterNetDetails"), addresses({QStringLiteral("10.0.0.1")}), XmlList::eSetModify);
    quarn.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    XmlList yes = emptyList();
    yes.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
    quarn.set(QStringLiteral("Filter"), yes, XmlList::eSetModify);
    quarn.set(QStringLiteral("Repository"), yes, XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Version"), QStringLiteral("7.1"), XmlList::eSetModify);
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
    return profile;
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A home whose hub is stopped: nothing listens on its port.
class StoppedHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        ASSERT_TRUE(QDir().mkpath(config()));
        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HOME"), moDir.filePath(QStringLiteral("home")));
        moEnvironment.insert(QStringLiteral("QUARN_REGISTRY"), moDir.filePath(QStringLiteral("registry.cfg")));
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(HubNode::freePort()));
    }

    QString config() const { return moDir.filePath(QStringLiteral("home/db/config")); }
    QString profilePath() const { return config() + QStringLiteral("/profile.cfg"); }
    QString nodeListPath() const { return config() + QStringLiteral("/nodewarden.cfg"); }

    void writeProfile(XmlList const& profile) { ASSERT_TRUE(writeFile(profilePath(), profile.toBinary())); }

    XmlList savedProfile() const
    {
        Quarn::Config saved;
        EXPECT_TRUE(saved.load(profilePath(), QString()));
        return saved;
    }

    ToolRunS configset(QStringList const& arguments) const { return runTool(CONFIGSET, arguments, moEnvironment); }

    QTemporaryDir moDir;
    QProcessEnvironment moEnvironment;
};

} // namespace

TEST_F(StoppedHubTest, ChangesAreSavedInTheProfile)
{
    using Check = std::function<void(XmlList const&)>;
    auto machineList = [](XmlList const& profile, char const* name) {
        return entriesOf(sub(sub(profile, QStringLiteral("Machine")), QString::fromLatin1(name)));
    };
    auto name = [](XmlList const& profile) {
        QString out;
        sub(profile, QStringLiteral("Machine")).get(out, QStringLiteral("Name"));
        return out;
    };
    struct CaseS {
        char const* mpcWhat;
        QStringList mtArguments;
        int miCode;
        char const* mpcOut;
        char const* mpcError;
        Check mfCheck;
    } const cases[] = {
        {"clear", {QStringLiteral("-c")}, 0, "Master cleared\n", "",
         [](XmlList const& profile) {
             XmlList const quarn = sub(profile, QStringLiteral("Quarn"));
             EXPECT_TRUE(quarn.first(QStringLiteral("Master")).isNull());
             XmlList details;
             EXPECT_TRUE(quarn.get(details, QStringLiteral("MasterNetDetails")));
             EXPECT_TRUE(details.isEmpty());
             bool authorized = true;
             EXPECT_TRUE(quarn.get(authorized, QStringLiteral("Authorized")));
             EXPECT_FALSE(authorized);
         }},
        // The clear wins over a master given with it.
        {"clear and master", {QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("-m"), QStringLiteral("10.9.9.9")},
         0, "Master cleared\n", "",
         [](XmlList const& profile) {
             EXPECT_TRUE(entriesOf(sub(sub(profile, QStringLiteral("Quarn")), QStringLiteral("MasterNetDetails"))).isEmpty());
         }},
        {"master", {QStringLiteral("-m"), QStringLiteral("10.0.0.9 40002")}, 0, "Master set to '10.0.0.9 40002\n", "",
         [](XmlList const& profile) {
             XmlList const quarn = sub(profile, QStringLiteral("Quarn"));
             EXPECT_TRUE(quarn.first(QStringLiteral("Master")).isNull());
             EXPECT_EQ(entriesOf(sub(quarn, QStringLiteral("MasterNetDetails"))),
                       QStringList{QStringLiteral("10.0.0.9 40002")});
         }},
        {"name keeps the ID part", {QStringLiteral("-n"), QStringLiteral("Host")}, 0, "Node name set to 'Host@ID1'\n", "",
         [name](XmlList const& profile) { EXPECT_EQ(name(profile), QStringLiteral("Host@ID1")); }},
        {"full name", {QStringLiteral("-n"), QStringLiteral("Host"), QStringLiteral("--full")}, 0,
         "Node name set to 'Host'\n", "",
         [name](XmlList const& profile) { EXPECT_EQ(name(profile), QStringLiteral("Host")); }},
        {"version", {QStringLiteral("-v"), QStringLiteral("8.0")}, 0, "Version set to '8.0'\n", "",
         [](XmlList const& profile) {
             QString version;
             EXPECT_TRUE(profile.get(version, QStringLiteral("Version")));
             EXPECT_EQ(version, QStringLiteral("8.0"));
         }},
        // A letter in both ends as not allowed; Repository is left alone.
        {"capabilities", {QStringLiteral("-a"), QStringLiteral("TM"), QStringLiteral("-d"), QStringLiteral("MR")}, 0,
         "Capabilities changed: TAP allowed, Mirror not allowed, Repository not allowed\n", "",
         [](XmlList const& profile) {
             bool value = false;
             EXPECT_TRUE(allowed(profile, "Filter", value));
             EXPECT_TRUE(value);
             EXPECT_TRUE(allowed(profile, "Mirror", value));
             EXPECT_FALSE(value);
             EXPECT_TRUE(allowed(profile, "Repository", value));
             EXPECT_FALSE(value);
         }},
        {"fixed replaces", {QStringLiteral("-x"), QStringLiteral("10.0.0.1;10.0.0.2")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_EQ(machineList(profile, "FixedAddresses"),
                       (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}));
             EXPECT_EQ(machineList(profile, "BarredAddresses"), QStringList{QStringLiteral("172.16")});
         }},
        // Two semicolons in a row end the list there; a host name is dropped.
        {"fixed with an empty entry", {QStringLiteral("--fixed=10.0.0.1;;10.0.0.2")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_EQ(machineList(profile, "FixedAddresses"), QStringList{QStringLiteral("10.0.0.1")});
         }},
        {"fixed all dropped", {QStringLiteral("-x"), QStringLiteral("server.example;;")}, 0, "", "",
         [machineList](XmlList const& profile) { EXPECT_TRUE(machineList(profile, "FixedAddresses").isEmpty()); }},
        {"prefer replaces", {QStringLiteral("-p"), QStringLiteral("10.3;10.4.0.0:255.255.0.0")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_EQ(machineList(profile, "PreferredAddresses"),
                       (QStringList{QStringLiteral("10.3"), QStringLiteral("10.4.0.0:255.255.0.0")}));
         }},
        // A barred network leaves the preferred list.
        {"bar", {QStringLiteral("-b"), QStringLiteral("192.168")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_EQ(machineList(profile, "BarredAddresses"), QStringList{QStringLiteral("192.168")});
             EXPECT_EQ(machineList(profile, "PreferredAddresses"), QStringList{QStringLiteral("10.1")});
         }},
        // Out of every list: addresses inside the network, and networks that
        // hold its address.
        {"remove", {QStringLiteral("-r"), QStringLiteral("10.0.0.0:255.0.0.0")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_TRUE(machineList(profile, "FixedAddresses").isEmpty());
             EXPECT_EQ(machineList(profile, "PreferredAddresses"),
                       (QStringList{QStringLiteral("192.168.0.0:255.255.0.0"), QStringLiteral("192.168.7")}));
             EXPECT_EQ(machineList(profile, "BarredAddresses"), QStringList{QStringLiteral("172.16")});
         }},
        {"remove one address", {QStringLiteral("-r"), QStringLiteral("10.2.0.7")}, 0, "", "",
         [machineList](XmlList const& profile) {
             EXPECT_EQ(machineList(profile, "FixedAddresses"), QStringList{QStringLiteral("10.1")});
         }},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mpcWhat);
        writeProfile(fixtureProfile());
        ASSERT_TRUE(writeFile(nodeListPath(), emptyList().toBinary()));
        ToolRunS const result = configset(c.mtArguments);
        EXPECT_EQ(result.miCode, c.miCode);
        EXPECT_EQ(result.mqOut, QByteArray(c.mpcOut));
        EXPECT_EQ(result.mqError, QByteArray(c.mpcError));
        c.mfCheck(savedProfile());
        // Only a master change takes the node list away.
        EXPECT_EQ(QFile::exists(nodeListPath()), !c.mtArguments.contains(QStringLiteral("-c")) &&
                                                     !c.mtArguments.contains(QStringLiteral("-m")));
    }
}

TEST_F(StoppedHubTest, FailedChangesSayWhyAndExitOne)
{
    struct CaseS {
        char const* mpcWhat;
        QByteArray mqProfile;
        QStringList mtArguments;
        char const* mpcError;
    } const cases[] = {
        {"unreadable profile, capabilities", QByteArray("<quarnxmllist><item"), {QStringLiteral("-a"), QStringLiteral("T")},
         "Failed to read profile.cfg\n"},
        {"unreadable profile, addresses", QByteArray("<quarnxmllist><item"), {QStringLiteral("-x"), QStringLiteral("1.2.3.4")},
         "Failed to read profile.cfg\n"},
        {"unreadable profile, master", QByteArray("<quarnxmllist><item"), {QStringLiteral("-c")},
         "Failed to read profile.cfg\n"},
        {"unreadable profile, list", QByteArray("<quarnxmllist><item"), {QStringLiteral("-l")},
         "Failed to read profile.cfg\n"},
        {"no Machine, addresses", EMPTY_PROFILE, {QStringLiteral("-b"), QStringLiteral("10")},
         "profile.cfg does not contain a 'Machine' stanza\n"},
        {"no Machine, name", EMPTY_PROFILE, {QStringLiteral("-n"), QStringLiteral("x")},
         "profile.cfg does not contain a 'Machine' stanza\n"},
        {"no Quarn, master", EMPTY_PROFILE, {QStringLiteral("-m"), QStringLiteral("10.0.0.1")},
         "profile.cfg does not contain a 'Quarn' stanza\n"},
        {"no Quarn, capabilities", EMPTY_PROFILE, {QStringLiteral("-d"), QStringLiteral("R")},
         "profile.cfg does not contain a 'Quarn' stanza\n"},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mpcWhat);
        ASSERT_TRUE(writeFile(profilePath(), c.mqProfile));
        ASSERT_TRUE(writeFile(nodeListPath(), emptyList().toBinary()));
        ToolRunS const result = configset(c.mtArguments);
        EXPECT_EQ(result.miCode, 1);
        EXPECT_EQ(result.mqError, QByteArray(c.mpcError));
        EXPECT_EQ(readFile(profilePath()), c.mqProfile);
        EXPECT_TRUE(QFile::exists(nodeListPath()));
    }

    // A name without an ID part is kept, and the change counts as failed.
    XmlList profile = fixtureProfile();
    XmlList machine = sub(profile, QStringLiteral("Machine"));
    machine.set(QStringLiteral("Name"), QStringLiteral("plain"), XmlList::eSetModify);
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    writeProfile(profile);
    ToolRunS const result = configset({QStringLiteral("-n"), QStringLiteral("Host")});
    EXPECT_EQ(result.miCode, 1);
    EXPECT_EQ(result.mqError, QByteArray("current name does not have an ID part\n"));
    QString name;
    sub(savedProfile(), QStringLiteral("Machine")).get(name, QStringLiteral("Name"));
    EXPECT_EQ(name, QStringLiteral("plain"));
}

TEST_F(StoppedHubTest, NothingToDoPrintsTheFullDescription)
{
    writeProfile(fixtureProfile());
    QByteArray const before = readFile(profilePath());
    // Lower-case letters are no capabilities: refused, with the profile
    // left alone. "force" alone asks for nothing.
    ToolRunS const lower = configset({QStringLiteral("-a"), QStringLiteral("tm")});
    EXPECT_EQ(lower.miCode, 1);
    EXPECT_EQ(lower.mqError, QByteArray("Invalid capabilities 'tm' for --add_capabilities: give one or more of T "
                                        "(TAP), M (Mirror) and R (Repository)\n"));
    EXPECT_TRUE(lower.mqOut.isEmpty()) << lower.mqOut.constData();
    for (QStringList const& arguments : {QStringList{QStringLiteral("-f")}}) {
        ToolRunS const result = configset(arguments);
        EXPECT_EQ(result.miCode, 0);
        EXPECT_TRUE(result.mqOut.startsWith("usage: configset [options]\nconfigset options:\n")) << result.mqOut.constData();
        EXPECT_TRUE(result.mqOut.contains("--add_capabilities")) << result.mqOut.constData();
        EXPECT_TRUE(result.mqOut.contains("--version")) << result.mqOut.constData();
        EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
    }
    EXPECT_EQ(readFile(profilePath()), before);
    // Help shows the visible description only.
    ToolRunS const help = configset({});
    EXPECT_EQ(help.miCode, 0);
    EXPECT_FALSE(help.mqOut.contains("--version")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqOut.contains("--fixed")) << help.mqOut.constData();
    // The capabilities a mirror or repository node needs are set with -a.
    EXPECT_TRUE(help.mqOut.contains("-a [ --add_capabilities ]")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqOut.contains("-d [ --delete_capabilities ]")) << help.mqOut.constData();
}

TEST_F(StoppedHubTest, ListShowsTheSettingsInColumns)
{
    writeProfile(fixtureProfile());
    ToolRunS const full = configset({QStringLiteral("-l")});
    EXPECT_EQ(full.miCode, 0);
    EXPECT_EQ(full.mqError, QByteArray());
    EXPECT_EQ(full.mqOut, QByteArray("Node name:           host\n"
                                     "Node addresses:      192.168.1.5\n"
                                     "                     127.0.0.1 40001\n"
                                     "Fixed addresses:     10.1.0.0\n"
                                     "                     10.2.0.7\n"
                                     "Preferred addresses: 10.1.0.0:255.255.0.0\n"
                                     "                     192.168.0.0:255.255.0.0\n"
                                     "                     192.168.7.0:255.255.255.0\n"
                                     "Barred addresses:    172.16.0.0:255.255.0.0\n"
                                     "Master name:         boss\n"
                                     "Master addresseses:  10.0.0.1\n"
                                     "Capabilities:        TAP  Repository  \n"));

    // Changes come first, then the listing.
    ToolRunS const changed = configset({QStringLiteral("-l"), QStringLiteral("-a"), QStringLiteral("M"),
                                        QStringLiteral("-d"), QStringLiteral("T"), QStringLiteral("-b"),
                                        QStringLiteral("")});
    EXPECT_EQ(changed.miCode, 0);
    EXPECT_TRUE(changed.mqOut.endsWith("Master addresseses:  10.0.0.1\nCapabilities:        Mirror  Repository  \n"))
        << changed.mqOut.constData();
    EXPECT_TRUE(changed.mqOut.startsWith("Capabilities changed: TAP not allowed, Mirror allowed\nNode name:"))
        << changed.mqOut.constData();
    EXPECT_FALSE(changed.mqOut.contains("Barred")) << changed.mqOut.constData();

    // A named master without addresses, and a bare profile.
    XmlList profile = emptyList();
    XmlList quarn = emptyList();
    quarn.set(QStringLiteral("Master"), QStringLiteral("boss@ID9"), XmlList::eSetModify);
    profile.set(QStringLiteral("Machine"), emptyList(), XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
    writeProfile(profile);
    EXPECT_EQ(configset({QStringLiteral("--list")}).mqOut, QByteArray("Node name:           None\n"
                                                                      "Node addresses:      None\n"
                                                                      "Master name:         boss\n"
                                                                      "Master addresseses:  \n"
                                                                      "Capabilities:        None\n"));
    quarn.remove(QStringLiteral("Master"));
    profile.set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
    writeProfile(profile);
    EXPECT_EQ(configset({QStringLiteral("-l")}).mqOut, QByteArray("Node name:           None\n"
                                                                  "Node addresses:      None\n"
                                                                  "Master addresseses:  None\n"
                                                                  "Capabilities:        None\n"));
}

TEST_F(StoppedHubTest, AKilledMasterChangeNeverLosesBothFiles)
{
    QByteArray const nodeList = emptyList().toBinary();
    for (int round = 0; round < 24; ++round) {
        writeProfile(fixtureProfile());
        ASSERT_TRUE(writeFile(nodeListPath(), nodeList));
        QProcess process;
        process.setProcessEnvironment(moEnvironment);
        process.start(CONFIGSET, {QStringLiteral("-m"), QStringLiteral("10.5.5.5")});
        ASSERT_TRUE(process.waitForStarted());
        // The kill lands anywhere from the start to after the end.
        QThread::msleep(static_cast<unsigned long>(round) * 15);
        process.kill();
        process.waitForFinished();
        XmlList const quarn = sub(savedProfile(), QStringLiteral("Quarn"));
        bool const changed =
            entriesOf(sub(quarn, QStringLiteral("MasterNetDetails"))) == QStringList{QStringLiteral("10.5.5.5")};
        if (!changed) {
            QString master;
            EXPECT_TRUE(quarn.get(master, QStringLiteral("Master"))) << round;
            EXPECT_EQ(readFile(nodeListPath()), nodeList) << round;
        }
    }
}

namespace {

// Runs the program as the user "nobody".
void asNobody()
{
    gid_t const group = 65534;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(65534) != 0)
        ::_exit(99);
}

// One hub with the real node manager: the master of its network when
// `master`, else a node whose master is elsewhere and not connected.
class RunningHubTest : public ::testing::Test {
protected:
    void start(QString const& machine, bool master)
    {
        ASSERT_TRUE(moDir.isValid());
        mpoNode.reset(new HubNode(machine, moDir.path(), QByteArray(64, 'c')));
        XmlList quarn = emptyList();
        quarn.set(QStringLiteral("Master"), master ? machine : QStringLiteral("elsewhere@ID5"), XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), master, XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        XmlList os = emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Machine"), entry, XmlList::eSetModify);
        mpoNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    }

    void TearDown() override
    {
        if (mpoNode)
            mpoNode->stop();
    }

    ToolRunS configset(QStringList const& arguments, std::function<void()> const& childSetUp = {}) const
    {
        return runTool(CONFIGSET, arguments, mpoNode->environment(), childSetUp);
    }

    XmlList profile() const
    {
        Quarn::Config saved;
        EXPECT_TRUE(saved.load(mpoNode->configPath(QStringLiteral("profile.cfg")), QString()));
        return saved;
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
};

} // namespace

TEST_F(RunningHubTest, TheLiveMasterIsNotDemoted)
{
    start(QStringLiteral("master@ID1"), true);
    ToolRunS const result = configset({QStringLiteral("-m"), QStringLiteral("x")});
    EXPECT_EQ(result.miCode, 1);
    EXPECT_EQ(result.mqError, QByteArray("Failed to set the master - Cannot demote the live master node\n"));
    EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
}

TEST_F(RunningHubTest, TheNodeManagerTakesTheMasterAndTheAddressListsAndTheRestIsRefused)
{
    start(QStringLiteral("node@ID2"), false);
    ToolRunS const master = configset({QStringLiteral("-m"), QStringLiteral("x")});
    EXPECT_EQ(master.miCode, 0) << master.mqError.constData();
    EXPECT_EQ(master.mqOut, QByteArray("Master set to 'x\n"));

    QByteArray const before = readFile(mpoNode->configPath(QStringLiteral("profile.cfg")));
    struct CaseS {
        QStringList mtArguments;
        char const* mpcError;
    } const refused[] = {
        {{QStringLiteral("-v"), QStringLiteral("x")}, "not changing version while node is up\n"},
        {{QStringLiteral("-n"), QStringLiteral("x")}, "not changing name while node is up\n"},
        {{QStringLiteral("-a"), QStringLiteral("T")},
         "Failed to change node capabilities - \n    The 'QuarnHub' service must be stopped before changing "
         "capabilities\n"},
    };
    for (CaseS const& c : refused) {
        ToolRunS const result = configset(c.mtArguments);
        EXPECT_EQ(result.miCode, 1);
        EXPECT_EQ(result.mqError, QByteArray(c.mpcError));
    }
    EXPECT_EQ(readFile(mpoNode->configPath(QStringLiteral("profile.cfg"))), before);

    // The lists reach the node manager, which takes the given ones whole and
    // applies the removals to the others.
    ToolRunS const lists = configset({QStringLiteral("-x"), QStringLiteral("10.0.0.1;10.0.0.2"), QStringLiteral("-p"),
                                      QStringLiteral("10.7;10.8"), QStringLiteral("-b"), QStringLiteral("172.16")});
    EXPECT_EQ(lists.miCode, 0) << lists.mqError.constData();
    EXPECT_TRUE(lists.mqError.isEmpty()) << lists.mqError.constData();
    ToolRunS const removal = configset({QStringLiteral("--remove=10.0.0.2;10.8")});
    EXPECT_EQ(removal.miCode, 0) << removal.mqError.constData();
    EXPECT_TRUE(removal.mqError.isEmpty()) << removal.mqError.constData();
    XmlList const machine = sub(profile(), QStringLiteral("Machine"));
    EXPECT_EQ(entriesOf(sub(machine, QStringLiteral("FixedAddresses"))), QStringList{QStringLiteral("10.0.0.1")});
    EXPECT_EQ(entriesOf(sub(machine, QStringLiteral("PreferredAddresses"))), QStringList{QStringLiteral("10.7")});
    EXPECT_EQ(entriesOf(sub(machine, QStringLiteral("BarredAddresses"))), QStringList{QStringLiteral("172.16")});
}

TEST_F(RunningHubTest, AHubThatRefusesTheAttachIsNotTakenForStopped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    start(QStringLiteral("node@ID3"), false);
    QFile::setPermissions(moDir.path(), QFile::permissions(moDir.path()) | QFileDevice::ExeOther);
    QFile::setPermissions(mpoNode->home(), QFile::permissions(mpoNode->home()) | QFileDevice::ExeOther);
    for (QStringList const& arguments : {QStringList{QStringLiteral("-v"), QStringLiteral("x")},
                                         QStringList{QStringLiteral("-c")}}) {
        ToolRunS const result = configset(arguments, asNobody);
        EXPECT_EQ(result.miCode, 1);
        EXPECT_TRUE(result.mqError.startsWith("Unable to create context\nThe hub's local secret file "))
            << result.mqError.constData();
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
    XmlList const saved = profile();
    QString version;
    saved.get(version, QStringLiteral("Version"));
    EXPECT_NE(version, QStringLiteral("x"));
    QString master;
    EXPECT_TRUE(sub(saved, QStringLiteral("Quarn")).get(master, QStringLiteral("Master")));
    EXPECT_EQ(master, QStringLiteral("elsewhere@ID5"));
    EXPECT_TRUE(mpoNode->stop());
}
