// sampleclient on a master's home while its hub is stopped: the demo client's
// profile and node-list entry, a second run, refused names and runs without
// a role; then the hub with the real node manager lists the client admitted,
// and sampleclient refuses to run beside it.

#include "cli/common/tests/toolrun.h"
#include "test/support/hubnode.h"

#include "baselibrary/config.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const SAMPLECLIENT = QStringLiteral(QUARN_SAMPLECLIENT);
QString const MASTER = QStringLiteral("master@0001");

QString text(XmlList const& list, QString const& name)
{
    QString out;
    list.get(out, name);
    return out;
}

XmlList sub(XmlList const& list, QString const& name)
{
    XmlList out = HubNode::emptyList();
    list.get(out, name);
    return out;
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The node-list entries named `name`.
QList<XmlList> entries(XmlList const& nodeList, QString const& name)
{
    QList<XmlList> found;
    for (XmlListIterator it = nodeList.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        if (it.getString(QStringLiteral("Name")) == name)
            found.append(it.getXmlList());
    }
    return found;
}

class SampleClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        mpoNode.reset(new HubNode(MASTER, moDir.path(), QByteArray(64, 's')));
        mpoNode->reservePorts();
        XmlList quarn = HubNode::emptyList();
        quarn.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        XmlList allowed = HubNode::emptyList();
        allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
        quarn.set(QStringLiteral("Filter"), allowed, XmlList::eSetModify);
        XmlList net = HubNode::emptyList();
        net.set(QStringLiteral("Address"), QStringLiteral("10.9.9.9"), XmlList::eSetCreate);
        net.set(QStringLiteral("Address"), QStringLiteral("10.9.9.10"), XmlList::eSetCreate);
        XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        os.set(QStringLiteral("Chassis"), 9u, XmlList::eSetModify);
        XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), MASTER, XmlList::eSetModify);
        machine.set(QStringLiteral("NetDetails"), net, XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        mpoNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        mpoNode->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        // The files the hub's first start writes, here before it: the
        // master's own profile and its node list with its own entry.
        ASSERT_TRUE(QDir().mkpath(config()));
        ASSERT_TRUE(writeFile(config() + QStringLiteral("/profile.cfg"), mpoNode->profile().toBinary()));
        XmlList own = HubNode::emptyList();
        own.set(QStringLiteral("Name"), MASTER, XmlList::eSetModify);
        own.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        own.set(QStringLiteral("NetDetails"), net, XmlList::eSetModify);
        own.set(QStringLiteral("Remark"), QStringLiteral("kept"), XmlList::eSetModify);
        XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("Machine"), own, XmlList::eSetCreate);
        ASSERT_TRUE(writeFile(nodeListPath(), list.toBinary()));
    }

    void TearDown() override { mpoNode->stop(); }

    QString config() const { return mpoNode->home() + QStringLiteral("/db/config"); }
    QString nodeListPath() const { return config() + QStringLiteral("/nodewarden.cfg"); }
    QString clientProfile(QString const& name) const
    {
        return mpoNode->home() + QStringLiteral("/db/master/profiles/") + name + QStringLiteral(".cfg");
    }

    XmlList load(QString const& path) const
    {
        Quarn::Config file;
        EXPECT_TRUE(file.load(path, QString())) << path.toStdString();
        return file;
    }

    ToolRunS sampleclient(QStringList const& arguments) const
    {
        return runTool(SAMPLECLIENT, arguments, mpoNode->environment());
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
};

} // namespace

TEST_F(SampleClientTest, TheClientIsWrittenOnceAndListedAdmittedWhenTheHubStarts)
{
    ToolRunS const added = sampleclient({QStringLiteral("-n"), QStringLiteral("Demo1"), QStringLiteral("-m"),
                                         QStringLiteral("-l")});
    EXPECT_EQ(added.miCode, 0) << added.mqError.constData();
    EXPECT_EQ(added.mqOut, QByteArray("Node 'Demo1' added Source = 0 Mirror = 1 Repository = 0 Server = 0 Laptop = 1 "
                                      "virtual = 0\n"));
    EXPECT_TRUE(added.mqError.isEmpty()) << added.mqError.constData();

    XmlList const profile = load(clientProfile(QStringLiteral("Demo1")));
    XmlList const machine = sub(profile, QStringLiteral("Machine"));
    EXPECT_EQ(text(machine, QStringLiteral("Name")), QStringLiteral("Demo1"));
    QStringList addresses;
    XmlList const net = sub(machine, QStringLiteral("NetDetails"));
    for (XmlListIterator it = net.first(QStringLiteral("Address")); !it.isNull(); it.next(QStringLiteral("Address")))
        addresses.append(it.getString());
    // The first address is replaced, the others stay.
    EXPECT_EQ(addresses, (QStringList{QStringLiteral("1.2.3.4"), QStringLiteral("10.9.9.10")}));
    unsigned chassis = 0;
    unsigned level = 0;
    EXPECT_TRUE(sub(machine, QStringLiteral("OsDetails")).get(chassis, QStringLiteral("Chassis")));
    EXPECT_TRUE(sub(machine, QStringLiteral("OsDetails")).get(level, QStringLiteral("Level")));
    EXPECT_EQ(chassis, 3u);
    EXPECT_EQ(level, 1u);
    XmlList const quarn = sub(profile, QStringLiteral("Quarn"));
    for (auto const& [name, expected] : {std::pair{"Filter", false}, std::pair{"Mirror", true},
                                         std::pair{"Repository", false}, std::pair{"Backup", false}}) {
        bool allowed = !expected;
        EXPECT_TRUE(sub(quarn, QString::fromLatin1(name)).get(allowed, QStringLiteral("Allowed"))) << name;
        EXPECT_EQ(allowed, expected) << name;
    }
    QList<XmlList> demo = entries(load(nodeListPath()), QStringLiteral("Demo1"));
    ASSERT_EQ(demo.size(), 1);
    bool authorized = false;
    EXPECT_TRUE(demo[0].get(authorized, QStringLiteral("Authorized")));
    EXPECT_TRUE(authorized);
    // The template's other items come along; the template stays.
    EXPECT_EQ(text(demo[0], QStringLiteral("Remark")), QStringLiteral("kept"));
    EXPECT_EQ(entries(load(nodeListPath()), MASTER).size(), 1);

    // A second run updates the entry and the profile.
    ToolRunS const again = sampleclient({QStringLiteral("--name"), QStringLiteral("Demo1"), QStringLiteral("-r"),
                                         QStringLiteral("-v"), QStringLiteral("-l")});
    EXPECT_EQ(again.miCode, 0) << again.mqError.constData();
    EXPECT_EQ(entries(load(nodeListPath()), QStringLiteral("Demo1")).size(), 1);
    XmlList const updated = load(clientProfile(QStringLiteral("Demo1")));
    EXPECT_TRUE(sub(sub(updated, QStringLiteral("Machine")), QStringLiteral("OsDetails")).get(chassis, QStringLiteral("Chassis")));
    EXPECT_EQ(chassis, 6u);
    bool backup = false;
    EXPECT_TRUE(sub(sub(updated, QStringLiteral("Quarn")), QStringLiteral("Backup")).get(backup, QStringLiteral("Allowed")));
    EXPECT_TRUE(backup);

    // The node manager takes the client in at its start.
    ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ToolRunS const listed = runTool(QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-t")}, mpoNode->environment());
    EXPECT_EQ(listed.miCode, 0) << listed.mqError.constData();
    QString demoLine;
    for (QString const& line : QString::fromUtf8(listed.mqOut).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Demo1 ")))
            demoLine = line;
    }
    EXPECT_TRUE(demoLine.contains(QStringLiteral(" Authorized "))) << listed.mqOut.constData();

    // While the hub runs the node list is the node manager's.
    QByteArray const before = load(nodeListPath()).toBinary();
    ToolRunS const running = sampleclient({QStringLiteral("-n"), QStringLiteral("Demo2"), QStringLiteral("-s")});
    EXPECT_EQ(running.miCode, 1);
    EXPECT_TRUE(running.mqError.startsWith("The hub is running")) << running.mqError.constData();
    EXPECT_TRUE(running.mqOut.isEmpty()) << running.mqOut.constData();
    EXPECT_FALSE(QFile::exists(clientProfile(QStringLiteral("Demo2"))));
    EXPECT_TRUE(entries(load(nodeListPath()), QStringLiteral("Demo2")).isEmpty());
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(SampleClientTest, NamesOutsideTheFolderAndRunsWithoutARoleWriteNothing)
{
    QByteArray const nodeList = load(nodeListPath()).toBinary();
    struct CaseS {
        QStringList mtArguments;
        char const* mpcError;
        bool mbUsage;
    } const cases[] = {
        {{QStringLiteral("-n"), QStringLiteral("../x"), QStringLiteral("-m")}, "Invalid client name '../x'", false},
        {{QStringLiteral("-n"), QStringLiteral(".."), QStringLiteral("-s")}, "Invalid client name '..'", false},
        {{QStringLiteral("-n"), QStringLiteral("."), QStringLiteral("-s")}, "Invalid client name '.'", false},
        {{QStringLiteral("-n"), QStringLiteral("a/b"), QStringLiteral("-r")}, "Invalid client name 'a/b'", false},
        // A name but no role, a role but no name, and nothing at all.
        {{QStringLiteral("-n"), QStringLiteral("Demo1")}, "", true},
        {{}, "", true},
        {{QStringLiteral("-m"), QStringLiteral("-l")}, "", true},
    };
    for (CaseS const& c : cases) {
        ToolRunS const result = sampleclient(c.mtArguments);
        EXPECT_EQ(result.miCode, 1) << c.mtArguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqError.startsWith(c.mpcError)) << result.mqError.constData();
        // A run that does nothing is a failure: what it says goes to standard error.
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
        if (c.mbUsage) {
            EXPECT_TRUE(result.mqError.startsWith("usage: sampleclient [options]\nAdd a demo client:\n"))
                << result.mqError.constData();
            EXPECT_TRUE(result.mqError.endsWith("Note: source or destination or both must be set\n"))
                << result.mqError.constData();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(mpoNode->home() + QStringLiteral("/db/master/x.cfg")));
    EXPECT_FALSE(QFileInfo::exists(mpoNode->home() + QStringLiteral("/db/master/profiles/Demo1.cfg")));
    EXPECT_EQ(load(nodeListPath()).toBinary(), nodeList);

    // Help shows the note too, and exits 0.
    ToolRunS const help = sampleclient({QStringLiteral("-h")});
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.endsWith("\nNote: source or destination or both must be set\n")) << help.mqOut.constData();
}
