#include "nodewarden/nodelist.h"
#include "nodewarden/profile.h"

#include "wardentest.h"

#include <memory>

using Quarn::MachineName;
using Quarn::XmlList;

namespace {

QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");
QString const GAMMA = QStringLiteral("gamma@0004");

XmlList machineEntry(QString const& name, QStringList const& addresses, unsigned reqdBy = 0)
{
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addressList(addresses), XmlList::eSetModify);
    if (reqdBy != 0)
        entry.set(QStringLiteral("ReqdByRules"), reqdBy, XmlList::eSetModify);
    return entry;
}

XmlList listOf(QList<XmlList> const& entries)
{
    XmlList file = emptyList();
    for (XmlList const& entry : entries)
        file.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
    return file;
}

void writeContacts(unsigned rulesId, QList<XmlList> const& entries)
{
    QString const directory = Quarn::FixedPath::rules(rulesId);
    ASSERT_TRUE(QDir().mkpath(directory));
    QFile file(directory + QStringLiteral("/contacts.cfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(listOf(entries).toBinary());
}

class NodeListRulesTest : public WardenHubTest {
protected:
    void startNode(QList<XmlList> const& entries)
    {
        writeProfile(MASTER, true, {QStringLiteral("10.0.0.1")}, {QStringLiteral("10.1.2.3")});
        if (!entries.isEmpty())
            writeConfig(NodeList::FILE_NAME, listOf(entries));
        attach();
        mProfile.reset(new Profile());
        mList.reset(new NodeList(*mProfile));
    }

    void TearDown() override
    {
        mList.reset();
        mProfile.reset();
        WardenHubTest::TearDown();
    }

    std::unique_ptr<Profile> mProfile;
    std::unique_ptr<NodeList> mList;
};

} // namespace

TEST_F(NodeListRulesTest, ActiveAndLatestReferences)
{
    startNode({machineEntry(MASTER, {QStringLiteral("10.0.0.1")}), machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}, 3)});
    for (unsigned id : {4u, 6u, 7u, 9u})
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rules(id)));
    ASSERT_TRUE(mList->addMachine(MachineName(LOCAL), emptyList(), 0, false, {}));
    MachineName const local = mList->localName();
    ASSERT_TRUE(mList->contains(local)) << local.fullName().toStdString();
    mList->setLatestRulesRef(local, 4);
    EXPECT_EQ(mList->latestRulesRef(local), 4u);
    // Raising the active set above the latest raises the latest with it.
    mList->setActiveRulesRef(local, 6);
    EXPECT_EQ(mList->activeRulesRef(local), 6u);
    EXPECT_EQ(mList->latestRulesRef(local), 6u);
    mList->setLatestRulesRef(local, 9);
    mList->setActiveRulesRef(local, 7);
    EXPECT_EQ(mList->latestRulesRef(local), 9u);
    // Unknown names are ignored.
    mList->setLatestRulesRef(MachineName(QStringLiteral("nobody@9999")), 3);
    EXPECT_EQ(mList->latestRulesRef(MachineName(QStringLiteral("nobody@9999"))), 0u);
    // Back to no rules: a regular node keeps only itself and its master.
    EXPECT_TRUE(mList->contains(MachineName(ALPHA)));
    mList->setActiveRulesRef(local, 0);
    EXPECT_EQ(mList->latestRulesRef(local), 0u);
    EXPECT_FALSE(mList->contains(MachineName(ALPHA)));
    EXPECT_TRUE(mList->contains(MachineName(MASTER)));
}

TEST_F(NodeListRulesTest, RequiredByReferencesOfContactsOnly)
{
    startNode({machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}, 3)});
    mList->setReqdByRulesRef(MachineName(ALPHA), 8);
    EXPECT_EQ(mList->reqdByRulesRef(MachineName(ALPHA)), 8u);
    mList->setReqdByRulesRef(MachineName(LOCAL), 8);
    mList->setReqdByRulesRef(MachineName(MASTER), 8);
    EXPECT_EQ(mList->reqdByRulesRef(MachineName(LOCAL)), mList->networkRules());
    EXPECT_EQ(mList->reqdByRulesRef(MachineName(MASTER)), mList->networkRules());
}

TEST_F(NodeListRulesTest, ContactsOfARulesSetAreAddedUpdatedAndRetired)
{
    startNode({machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}, 4), machineEntry(BETA, {QStringLiteral("10.0.0.3")}, 4),
               machineEntry(GAMMA, {QStringLiteral("10.0.0.4")}, 7)});
    XmlList nameless = emptyList();
    nameless.set(QStringLiteral("NetDetails"), addressList({QStringLiteral("10.9.9.9")}), XmlList::eSetModify);
    XmlList detailless = emptyList();
    detailless.set(QStringLiteral("Name"), QStringLiteral("lost@0009"), XmlList::eSetModify);
    writeContacts(5, {machineEntry(ALPHA, {QStringLiteral("10.0.0.2")}), machineEntry(BETA, {QStringLiteral("10.0.0.33")}),
                      machineEntry(QStringLiteral("delta@0005"), {QStringLiteral("10.0.0.5")}), nameless, detailless});
    mList->loadContacts(5);
    EXPECT_EQ(mList->reqdByRulesRef(MachineName(ALPHA)), 5u);
    EXPECT_EQ(mList->reqdByRulesRef(MachineName(BETA)), 5u);
    EXPECT_EQ(stringsOf(mList->netDetails(MachineName(BETA)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.33")});
    EXPECT_TRUE(mList->contains(MachineName(QStringLiteral("delta@0005"))));
    EXPECT_FALSE(mList->contains(MachineName(QStringLiteral("lost@0009"))));

    mList->setReqdByRulesRef(MachineName(BETA), 4);
    mList->deleteOldContacts(5);
    EXPECT_TRUE(mList->contains(MachineName(ALPHA)));
    EXPECT_FALSE(mList->contains(MachineName(BETA)));
    EXPECT_TRUE(mList->contains(MachineName(GAMMA)));
    EXPECT_TRUE(mList->contains(MachineName(QStringLiteral("delta@0005"))));

    // Without the set's contact file nothing is removed.
    mList->deleteOldContacts(99);
    EXPECT_TRUE(mList->contains(MachineName(ALPHA)));
    mList->loadContacts(99);
    EXPECT_TRUE(mList->contains(MachineName(ALPHA)));
}
