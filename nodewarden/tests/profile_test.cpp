/*
 * Runs Profile through real files: a test writes profile.cfg, builds a Profile from it, calls a
 * getter or setter, and then compares the object's answers and often the file, opened afresh. The
 * order matters, because changes made to the file before the Profile is built belong to its
 * starting state, while later ones count as another writer's. Two parameterised suites work from
 * tables instead: one writes address lists into the profile and checks the order of the advertised
 * addresses, the other calls NodeAddresser::resolve directly, with no profile at all.
 */
#include "nodewarden/nodeaddresser.h"
#include "nodewarden/profile.h"

#include "wardentest.h"

#include "platform/atomicfile.h"

#include <QHostAddress>

using Quarn::MachineName;
using Quarn::XmlList;

namespace {

QString const MASTER = QStringLiteral("master@0001");

// Hook for Quarn::Platform::setBeforeRenameHook: its false stops a save after the new content is
// prepared but before it takes the old file's place.
bool refuseRename(QString const&)
{
    return false;
}

// Keeps the order of the texts and takes IPv4 and IPv6 alike. A text that does not parse is still
// appended, as a null QHostAddress, so a mistyped case does not shorten the list.
QList<QHostAddress> hosts(QStringList const& texts)
{
    QList<QHostAddress> list;
    for (QString const& text : texts)
        list.append(QHostAddress(text));
    return list;
}

// Opens the file anew on each call, so a check sees what was saved and not what a Profile holds in
// memory. The result is a snapshot: after another change it has to be fetched again.
XmlList stanzaOf(QString const& path)
{
    Quarn::Config const file(path, QString());
    XmlList stanza = emptyList();
    file.get(stanza, QStringLiteral("Quarn"));
    return stanza;
}

// A profile written before the node manager reads it.
class ProfileTest : public WardenHubTest {
protected:
    // A Profile built without arguments reads this same file, which is how the tests steer it.
    static QString path() { return configPath(QStringLiteral("profile.cfg")); }

    // Adds the address lists to the profile on disk.
    static void writeAddressLists(QStringList const& fixed, QStringList const& preferred, QStringList const& barred)
    {
        Quarn::Config file(path(), QString());
        XmlList machine = emptyList();
        file.get(machine, QStringLiteral("Machine"));
        // An empty list writes no entry at all, so a case with {} tests an absent list, not a
        // stored empty one.
        if (!fixed.isEmpty())
            machine.set(QStringLiteral("FixedAddresses"), addressList(fixed), XmlList::eSetModify);
        if (!preferred.isEmpty())
            machine.set(QStringLiteral("PreferredAddresses"), addressList(preferred), XmlList::eSetModify);
        if (!barred.isEmpty())
            machine.set(QStringLiteral("BarredAddresses"), addressList(barred), XmlList::eSetModify);
        file.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        // ASSERT_TRUE returns from the function it stands in, which therefore has to be void. It
        // ends only this helper: the calling test is marked as failed but runs on.
        ASSERT_TRUE(file.save());
    }
};

} // namespace

TEST_F(ProfileTest, MasterAdmitsItselfWhenLoaded)
{
    // Authorisation is written as false on purpose: the true expected below, in the object and on
    // disk, can then only come from loading a profile whose master is the node itself.
    writeProfile(LOCAL, false, {QStringLiteral("10.0.0.1")});
    Profile const profile;
    EXPECT_TRUE(profile.isLoaded());
    EXPECT_TRUE(profile.isMaster());
    EXPECT_TRUE(profile.authorized());
    EXPECT_EQ(profile.masterName(), MachineName(LOCAL));
    bool authorized = false;
    EXPECT_TRUE(stanzaOf(path()).get(authorized, QStringLiteral("Authorized")));
    EXPECT_TRUE(authorized);
    // A master does not read the master's addresses.
    EXPECT_TRUE(profile.masterNetDetails().isEmpty());
}

TEST_F(ProfileTest, NodeWithoutMasterHasTheUnnamedMaster)
{
    // Authorisation is written as true here, so that the false expected below shows the entry
    // being passed over.
    writeProfile(QString(), true, {QStringLiteral("10.0.0.1")});
    Profile const profile;
    EXPECT_FALSE(profile.isMaster());
    EXPECT_TRUE(Profile::isUnnamedMaster(profile.masterName()));
    // Without a master, "Authorized" is not read.
    EXPECT_FALSE(profile.authorized());
    EXPECT_EQ(stringsOf(profile.masterNetDetails(), QStringLiteral("Address")), QStringList{QStringLiteral("10.0.0.1")});
    EXPECT_FALSE(profile.masterAddressMissing());
}

TEST_F(ProfileTest, MissingFileIsNotLoadedAndRefusesChanges)
{
    // No profile was written, so the object starts from a missing file.
    Profile profile;
    EXPECT_FALSE(profile.isLoaded());
    EXPECT_FALSE(profile.setAuthorized(true));
    EXPECT_FALSE(profile.setVersion(QStringLiteral("2")));
    EXPECT_TRUE(profile.masterAddressMissing());
    // No "Machine": the address lists have nothing to change.
    EXPECT_TRUE(profile.setAddressLists(addressList({QStringLiteral("10.0.0.1")}), emptyList(), emptyList(), emptyList()));
    // Neither the refused setters nor the address change that reports success may create the file.
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(ProfileTest, SetMasterWritesOrRemovesTheMaster)
{
    writeProfile(MASTER, true, {QStringLiteral("10.0.0.1")});
    Profile profile;
    XmlList details = addressList({QStringLiteral("10.0.0.2")});
    details.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
    ASSERT_TRUE(profile.setMaster(MachineName(QStringLiteral("other@0005")), emptyList()));
    XmlList stanza = stanzaOf(path());
    QString master;
    EXPECT_TRUE(stanza.get(master, QStringLiteral("Master")));
    EXPECT_EQ(master, QStringLiteral("other@0005"));
    // No details given: the stored ones stay.
    XmlList kept = emptyList();
    stanza.get(kept, QStringLiteral("MasterNetDetails"));
    EXPECT_EQ(stringsOf(kept, QStringLiteral("Address")), QStringList{QStringLiteral("10.0.0.1")});

    // An unnamed master removes the "Master" entry, yet the details given with it are still stored
    // and replace 10.0.0.1.
    ASSERT_TRUE(profile.setMaster(MachineName(), details));
    stanza = stanzaOf(path());
    EXPECT_FALSE(stanza.get(master, QStringLiteral("Master")));
    XmlList stored = emptyList();
    stanza.get(stored, QStringLiteral("MasterNetDetails"));
    EXPECT_EQ(stringsOf(stored, QStringLiteral("Address")), QStringList{QStringLiteral("10.0.0.2")});
    bool flag = false;
    EXPECT_FALSE(stored.get(flag, QStringLiteral("ConnectAllowed")));
    EXPECT_TRUE(Profile::isUnnamedMaster(profile.masterName()));
}

TEST_F(ProfileTest, AddressListsChangeAndSaveOnlyWhenAsked)
{
    writeProfile(MASTER, true);
    writeAddressLists({}, {QStringLiteral("10.1"), QStringLiteral("10.2")}, {});
    Profile profile;
    // The raw bytes are kept, so that even a change of layout or order in the file would show.
    QByteArray const before = readFile(path());
    // Nothing given: nothing written.
    EXPECT_TRUE(profile.setAddressLists(emptyList(), emptyList(), emptyList(), emptyList()));
    EXPECT_EQ(readFile(path()), before);

    // Barred 10.1 and removed 10.2 both leave the preferred list; the barred
    // list becomes the one given.
    ASSERT_TRUE(profile.setAddressLists(emptyList(), emptyList(), addressList({QStringLiteral("10.1")}),
                                        addressList({QStringLiteral("10.2")})));
    Quarn::Config const file(path(), QString());
    XmlList machine = emptyList();
    file.get(machine, QStringLiteral("Machine"));
    // Starts empty, and the result of get is not checked: an absent preferred list and a stored
    // empty one both pass.
    XmlList preferred = emptyList();
    machine.get(preferred, QStringLiteral("PreferredAddresses"));
    EXPECT_TRUE(stringsOf(preferred, QStringLiteral("Address")).isEmpty());
    XmlList barred = emptyList();
    machine.get(barred, QStringLiteral("BarredAddresses"));
    EXPECT_EQ(stringsOf(barred, QStringLiteral("Address")), QStringList{QStringLiteral("10.1")});
    // The object in memory has to agree with the file after the save, without a reload.
    EXPECT_EQ(profile.barredAddresses().size(), 1);
    EXPECT_TRUE(profile.preferredAddresses().isEmpty());
}

namespace {

// One row of the table. The first four lists are input: interfaces goes to sortAddresses, the
// other three into the profile. The barred and preferred entries may be leading parts of an
// address, as "10.5" covers 10.5.5.5.
struct AddressCase {
    char const* title;
    QStringList interfaces;
    QStringList fixed;
    QStringList preferred;
    QStringList barred;
    QString suffix;
    QStringList expectedPreferred;
    QStringList expectedAddress;
};

// ProfileTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class SortAddressesTest : public ProfileTest, public ::testing::WithParamInterface<AddressCase> {};

} // namespace

TEST_P(SortAddressesTest, BuildsTheAdvertisedList)
{
    AddressCase const& c = GetParam();
    writeProfile(MASTER, true);
    writeAddressLists(c.fixed, c.preferred, c.barred);
    Profile profile;
    // Replaces the suffix the profile took from the hub's configuration, so that a row depends on
    // its own values alone.
    profile.setAddressSuffix(c.suffix);
    // The interface addresses are handed in, which keeps the result independent of the machine
    // that runs the test.
    XmlList const sorted = profile.sortAddresses(hosts(c.interfaces));
    EXPECT_EQ(stringsOf(sorted, QStringLiteral("Preferred")), c.expectedPreferred) << c.title;
    EXPECT_EQ(stringsOf(sorted, QStringLiteral("Address")), c.expectedAddress) << c.title;
    // Preferred items come first.
    if (!c.expectedPreferred.isEmpty()) {
        // The two comparisons above pick entries by name and cannot see how the names are mixed;
        // the first entry shows which group leads.
        EXPECT_EQ(sorted.first().name(), QStringLiteral("Preferred")) << c.title;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SortAddressesTest,
    ::testing::Values(
        AddressCase{"loopback and a barred address leave only the loopback",
                    {QStringLiteral("127.0.0.1"), QStringLiteral("10.5.5.5")},
                    {},
                    {},
                    {QStringLiteral("10.5")},
                    QString(),
                    {},
                    {QStringLiteral("127.0.0.1")}},
        AddressCase{"a preferred network goes first",
                    {QStringLiteral("192.168.1.5"), QStringLiteral("10.0.0.7")},
                    {},
                    {QStringLiteral("192.168")},
                    {},
                    QString(),
                    {QStringLiteral("192.168.1.5")},
                    {QStringLiteral("10.0.0.7")}},
        AddressCase{"plain addresses sort as text; IPv6 is left out",
                    {QStringLiteral("9.0.0.1"), QStringLiteral("10.0.0.9"), QStringLiteral("fe80::1")},
                    {},
                    {},
                    {},
                    QString(),
                    {},
                    {QStringLiteral("10.0.0.9"), QStringLiteral("9.0.0.1")}},
        AddressCase{"fixed addresses join unless barred or present",
                    {QStringLiteral("10.0.0.7")},
                    {QStringLiteral("10.0.0.7"), QStringLiteral("172.16.1.1"), QStringLiteral("10.9.9.9")},
                    {},
                    {QStringLiteral("10.9")},
                    QString(),
                    {},
                    {QStringLiteral("10.0.0.7"), QStringLiteral("172.16.1.1")}},
        AddressCase{"preferred networks keep their order",
                    {QStringLiteral("10.0.0.7"), QStringLiteral("192.168.1.5"), QStringLiteral("172.16.0.2")},
                    {},
                    {QStringLiteral("172.16"), QStringLiteral("10")},
                    {},
                    QString(),
                    {QStringLiteral("172.16.0.2"), QStringLiteral("10.0.0.7")},
                    {QStringLiteral("192.168.1.5")}},
        AddressCase{"a hub on another port puts it after every address",
                    {QStringLiteral("192.168.1.5"), QStringLiteral("10.0.0.7")},
                    {},
                    {QStringLiteral("192.168")},
                    {},
                    QStringLiteral(" 40001"),
                    {QStringLiteral("192.168.1.5 40001")},
                    {QStringLiteral("10.0.0.7 40001")}},
        AddressCase{"no address at all: the loopback, with the port",
                    {},
                    {},
                    {},
                    {},
                    QStringLiteral(" 40001"),
                    {},
                    {QStringLiteral("127.0.0.1 40001")}}));

TEST_F(ProfileTest, OwnPortComesFromTheHubsConfiguration)
{
    // The suffix is empty without a hub.cfg and also with port 30304; another port gives a space
    // and the number. The three answers within one test also require that the file is read again
    // on each call.
    EXPECT_TRUE(Profile::hubPortSuffix().isEmpty());
    XmlList hub = emptyList();
    hub.set(QStringLiteral("Port Id"), 30304u, XmlList::eSetModify);
    writeConfig(QStringLiteral("hub.cfg"), hub);
    EXPECT_TRUE(Profile::hubPortSuffix().isEmpty());
    hub.set(QStringLiteral("Port Id"), 40001u, XmlList::eSetModify);
    writeConfig(QStringLiteral("hub.cfg"), hub);
    EXPECT_EQ(Profile::hubPortSuffix(), QStringLiteral(" 40001"));
    writeProfile(MASTER, true);
    EXPECT_EQ(Profile().addressSuffix(), QStringLiteral(" 40001"));
}

TEST_F(ProfileTest, SaveRefusedByAnotherWritersChangeIsMadeOnTopOfIt)
{
    writeProfile(MASTER, false);
    Profile profile;
    // Another writer saves the file meanwhile.
    {
        // "Version" is set at the top level of the file, while "Authorized" lies in the "Quarn"
        // stanza, so the two writers change different entries and both changes can survive.
        Quarn::Config other(path(), QString());
        other.set(QStringLiteral("Version"), QStringLiteral("9.9"), XmlList::eSetModify);
        ASSERT_TRUE(other.save());
    }
    ASSERT_TRUE(profile.setAuthorized(true));
    Quarn::Config const file(path(), QString());
    QString version;
    EXPECT_TRUE(file.get(version, QStringLiteral("Version")));
    EXPECT_EQ(version, QStringLiteral("9.9"));
    bool authorized = false;
    EXPECT_TRUE(stanzaOf(path()).get(authorized, QStringLiteral("Authorized")));
    EXPECT_TRUE(authorized);
    EXPECT_TRUE(profile.authorized());
    // The profile must also have taken over the other writer's value in memory, not just left it
    // in the file.
    EXPECT_EQ(profile.version(), QStringLiteral("9.9"));
    // And the next change goes on without a conflict.
    EXPECT_TRUE(profile.setVersion(QStringLiteral("10.0")));
}

TEST_F(ProfileTest, SaveStoppedBeforeItsRenameLeavesTheOldFileWhole)
{
    writeProfile(MASTER, false);
    Profile profile;
    QByteArray const before = readFile(path());
    Quarn::Platform::setBeforeRenameHook(&refuseRename);
    // The result is held in a variable so that the hook is cleared before anything is checked. The
    // hook is set outside the profile object, and one left in place would also stop later saves.
    bool const saved = profile.setAuthorized(true);
    Quarn::Platform::setBeforeRenameHook(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(readFile(path()), before);
    // A second Profile loads from disk, independent of what the first one holds after its failed
    // save.
    Profile const reread;
    EXPECT_FALSE(reread.authorized());
}

TEST_F(ProfileTest, ReloadKeepsTheIdentityWhenTheFileIsGone)
{
    // The third argument gives the master's addresses and the fourth the node's own, which
    // netDetails returns.
    writeProfile(LOCAL, true, {}, {QStringLiteral("10.0.0.1")});
    Profile profile;
    ASSERT_TRUE(QFile::remove(path()));
    // A failed reload reports false but must not clear anything: name, role, authorisation and
    // addresses stay as last loaded.
    EXPECT_FALSE(profile.reload());
    EXPECT_EQ(profile.localName(), MachineName(LOCAL));
    EXPECT_TRUE(profile.isMaster());
    EXPECT_TRUE(profile.authorized());
    EXPECT_EQ(profile.masterName(), MachineName(LOCAL));
    EXPECT_EQ(stringsOf(profile.netDetails(), QStringLiteral("Address")), QStringList{QStringLiteral("10.0.0.1")});
}

TEST_F(ProfileTest, MasterAddressesAreFoundByAnAddresserThread)
{
    // The same address and port twice: the search must return it once.
    writeProfile(MASTER, true, {QStringLiteral("127.0.0.1 40001"), QStringLiteral("127.0.0.1 40001")});
    attach();
    Profile profile;
    XmlList const found = profile.findMasterAddresses();
    EXPECT_EQ(stringsOf(found, QStringLiteral("Address")), QStringList{QStringLiteral("127.0.0.1 40001")});
    EXPECT_TRUE(profile.isMasterAddress(addressList({QStringLiteral("127.0.0.1 40001")})));
    EXPECT_FALSE(profile.isMasterAddress(addressList({QStringLiteral("127.0.0.2 40001")})));
}

namespace {

struct ResolveCase {
    char const* title;
    char const* machine;
    // When this is empty or holds only blanks, the node name of the machine is looked up instead:
    // "localhost@0001" becomes localhost.
    QStringList candidates;
    QStringList expected;
};

// Needs neither a profile nor a hub, hence the plain gtest base.
class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

} // namespace

TEST_P(ResolveTest, CandidatesBecomeAddresses)
{
    ResolveCase const& c = GetParam();
    QStringList const found =
        NodeAddresser::resolve(MachineName(QString::fromLatin1(c.machine)), addressList(c.candidates));
    EXPECT_EQ(found, c.expected) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, ResolveTest,
    ::testing::Values(
        ResolveCase{"an address stands as it is, once", "far@1",
                    {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")}, {QStringLiteral("10.0.0.1")}},
        ResolveCase{"the port stays with it", "far@1",
                    {QStringLiteral("10.0.0.1 40001"), QStringLiteral("10.0.0.2")},
                    {QStringLiteral("10.0.0.1 40001"), QStringLiteral("10.0.0.2")}},
        ResolveCase{"a name is looked up, cut at its at sign", "far@1", {QStringLiteral("localhost@abc 40002")},
                    {QStringLiteral("127.0.0.1 40002")}},
        ResolveCase{"without candidates the machine's node name", "localhost@0001", {}, {QStringLiteral("127.0.0.1")}},
        ResolveCase{"a blank candidate stands for the machine", "localhost@0001", {QStringLiteral("  ")},
                    {QStringLiteral("127.0.0.1")}}));
