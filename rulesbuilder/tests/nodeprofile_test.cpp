/*
 * Checks two readers of node data: NodeProfile, which takes a node's system and permitted roles
 * from a profile file, and ForeignNode, which takes a name, a type, a proxy and grouped settings
 * from an XML definition. The tests put files below the fixture's home folder first and construct
 * the objects afterwards. The two readers meet in the proxy, whose name is matched against this
 * machine and the profiles of known nodes. Input that cannot be used gives an object whose valid()
 * is false, so callers have to ask before they rely on it.
 */
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/nodeprofile.h"

#include "rulesbuildertest.h"

using namespace RulesBuilderTest;

namespace {

// The items of a list as "key=value" texts, in order.
QStringList items(Quarn::XmlList const& list)
{
    // The null check covers an empty list, and a false result from next() ends the walk after the
    // last item. Values are read as strings, so booleans and numbers appear as text, as in
    // "readOnly=true" and "retry=3".
    QStringList texts;
    Quarn::XmlListIterator it = list.first();
    while (!it.isNull()) {
        texts.append(it.name() + QLatin1Char('=') + it.getString());
        if (!it.next())
            break;
    }
    return texts;
}

class NodeProfileTest : public ::testing::Test {
protected:
    // Creates the folder for copies of other nodes' profiles and the one for this machine's own.
    // The saves folder is not made here, so tests that write definitions have to create it
    // themselves.
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(profilesOf(mHome.home())));
        ASSERT_TRUE(QDir().mkpath(configOf(mHome.home())));
    }

    // A failed ASSERT here returns from this helper only; the calling test goes on and fails at
    // its later checks as well.
    void writeProfile(QString const& file, Quarn::XmlList const& profile) const
    {
        ASSERT_TRUE(writeText(file, profile.toBinary()));
    }

    // The full node name plus ".cfg" forms the file name, so a node called ".." would map to
    // "...cfg".
    QString copy(QString const& name) const { return profilesOf(mHome.home()) + QLatin1Char('/') + name + ".cfg"; }
    QString own() const { return configOf(mHome.home()) + QStringLiteral("/profile.cfg"); }

    HomeEnvironment mHome;
};

} // namespace

TEST_F(NodeProfileTest, ACopyOfANodesProfileGivesItsSystemAndRoles)
{
    writeProfile(copy("fin@host-f"), nodeProfile("fin@host-f", 3, true, {"Filter", "Repository"}));
    NodeProfile const profile(Quarn::MachineName("fin@host-f"));
    EXPECT_TRUE(profile.loaded());
    EXPECT_TRUE(profile.valid());
    EXPECT_EQ(profile.name(), QStringLiteral("fin@host-f"));
    EXPECT_TRUE(profile.authorized());
    // The helper is given system type 3 and no version, and the version reads as 0. Roles missing
    // from the list, such as "Mirror", are refused.
    EXPECT_EQ(profile.osType(), 3u);
    EXPECT_EQ(profile.osVersion(), 0u);
    EXPECT_TRUE(profile.allowed("Filter"));
    EXPECT_FALSE(profile.allowed("Mirror"));
    EXPECT_TRUE(profile.allowed("Repository"));
    EXPECT_FALSE(profile.allowed("Backup"));
}

TEST_F(NodeProfileTest, TheMasterReadsItsOwnProfileNotItsCopy)
{
    // The two files contradict each other on purpose: the own profile has type 3 and a role, the
    // copy has type 1 and none. The values read therefore show which file was used.
    writeProfile(own(), nodeProfile("master@quarn-m", 3, true, {"Repository"}));
    writeProfile(copy("master@quarn-m"), nodeProfile("master@quarn-m", 1, true, {}));
    EXPECT_EQ(NodeProfile::thisMachine().fullName(), QStringLiteral("master@quarn-m"));
    NodeProfile const profile(Quarn::MachineName("master@quarn-m"));
    EXPECT_TRUE(profile.allowed("Repository"));
    EXPECT_EQ(profile.osType(), 3u);
    EXPECT_EQ(NodeProfile::profilePath(Quarn::MachineName("master@quarn-m")), own());
}

// Missing profiles, profiles that do not parse and names that cannot name
// a file of the profiles folder: nothing is read and nothing allowed.
TEST_F(NodeProfileTest, WhatCannotBeReadAllowsNothing)
{
    // Grants three roles, so reading one of the files placed below by mistake would turn the
    // expected refusals into permissions and fail the test.
    Quarn::XmlList const everything = nodeProfile("x@h", 3, true, {"Filter", "Mirror", "Repository"});
    // Files a name leading elsewhere would reach.
    writeProfile(mHome.home() + QStringLiteral("/db/master/outside.cfg"), everything);
    writeProfile(profilesOf(mHome.home()) + QStringLiteral("/...cfg"), everything);
    // The file exists but its text breaks off inside a tag, which separates a profile that cannot
    // be parsed from one that is absent.
    ASSERT_TRUE(writeText(copy("broken@h"), "<quarnxmllist><item name="));
    for (char const* name : {"absent@h", "../outside", "..", ".", "", "broken@h"}) {
        SCOPED_TRACE(name);
        NodeProfile const profile{Quarn::MachineName(QString::fromLatin1(name))};
        EXPECT_FALSE(profile.loaded());
        EXPECT_FALSE(profile.valid());
        EXPECT_FALSE(profile.authorized());
        EXPECT_EQ(profile.osType(), 0u);
        EXPECT_FALSE(profile.allowed("Filter"));
    }
}

TEST_F(NodeProfileTest, ARoleNeedsEveryLevel)
{
    // Builds the profile from the inside out. "Filter" is present but has no "Allowed" entry,
    // "Mirror" has one set to true, and "Repository" is missing altogether. Each inner list is
    // complete before it is set in the outer one, so the result does not depend on whether set()
    // copies.
    Quarn::XmlList quarn;
    Quarn::XmlList filter;
    quarn.set("Filter", filter, Quarn::XmlList::eSetModify);
    Quarn::XmlList mirror;
    mirror.set("Allowed", true, Quarn::XmlList::eSetModify);
    quarn.set("Mirror", mirror, Quarn::XmlList::eSetModify);
    Quarn::XmlList profile;
    profile.set("Quarn", quarn, Quarn::XmlList::eSetModify);
    writeProfile(copy("bare@h"), profile);
    NodeProfile const bare(Quarn::MachineName("bare@h"));
    // Loaded and valid are different answers: this file could be read but is not a valid profile.
    // allowed() looks at its own role alone, so "Mirror" is granted although valid() and
    // authorized() are false.
    EXPECT_TRUE(bare.loaded());
    EXPECT_FALSE(bare.valid());
    EXPECT_FALSE(bare.authorized());
    EXPECT_FALSE(bare.allowed("Filter"));
    EXPECT_TRUE(bare.allowed("Mirror"));
    EXPECT_FALSE(bare.allowed("Repository"));
}

// ------------------------------------------------------------ foreign nodes

TEST_F(NodeProfileTest, AForeignNodeKeepsItsSettingsByKind)
{
    // Must come before the construction, because the copied home supplies both the definition and
    // the nodes its proxy name is matched against.
    copyHome(mHome.home());
    ForeignNode const nas(mHome.saves() + QStringLiteral("/nas.for"), nullptr);
    EXPECT_TRUE(nas.valid());
    EXPECT_EQ(nas.name(), QStringLiteral("nas"));
    EXPECT_EQ(nas.type(), QStringLiteral("NasShare"));
    // Named in another case and with another part after the "@".
    EXPECT_EQ(nas.proxy().fullName(), QStringLiteral("fin@host-f"));
    // Address and login settings are separated from the rest and lose their prefix. The general
    // settings keep the proxy name as it was typed, "FIN@elsewhere", while proxy() gives the
    // resolved node.
    EXPECT_EQ(items(nas.addressSettings()), QStringList({"Host=10.1.2.3", "Share=/export/shared"}));
    EXPECT_EQ(items(nas.authSettings()), QStringList({"User=backup", "Password=n4s-Secret"}));
    EXPECT_EQ(items(nas.settings()),
              QStringList({"proxyName=FIN@elsewhere", "protocol=nfs", "readOnly=true", "retry=3"}));
    // Equality goes by name: an object made from a name alone equals the one read from the file.
    EXPECT_TRUE(nas == ForeignNode(QStringLiteral("nas")));
    EXPECT_FALSE(nas == ForeignNode(QStringLiteral("cloud")));
}

TEST_F(NodeProfileTest, ForeignSettingsOfEveryWidget)
{
    QString const path = mHome.saves() + QStringLiteral("/odd.for");
    ASSERT_TRUE(QDir().mkpath(mHome.saves()));
    // The widget ending is cut from the element name, so readOnlyCheckBox becomes "readOnly" and
    // startDateTimeEdit becomes "start". A radio button counts as set with a lower-case "checked"
    // and as not set without a value. The slider, the password confirmation in its odd case and
    // the element without a type leave no setting. Of the two children of the root, the first
    // alone is used.
    ASSERT_TRUE(writeText(path, R"(<root>
  <Share name="odd">
    <readOnlyCheckBox type="QCheckBox" value="Unchecked"/>
    <fastRadioButton type="QRadioButton" value="checked"/>
    <slowRadioButton type="QRadioButton"/>
    <throttleSlider type="QSlider" value="40"/>
    <startDateTimeEdit type="QDateTimeEdit" value="1719748800"/>
    <AuthCONFIRMPasswordLineEdit type="QLineEdit" value="x"/>
    <authTokenLineEdit type="QLineEdit" value="t0ken"/>
    <region type="QLineEdit" value="eu-west"/>
    <region type="QLineEdit" value="eu-north"/>
    <plain value="kept out"/>
  </Share>
  <Second name="ignored"/>
</root>)"));
    ForeignNode const odd(path, nullptr);
    EXPECT_TRUE(odd.valid());
    EXPECT_EQ(odd.type(), QStringLiteral("Share"));
    EXPECT_TRUE(odd.proxy().fullName().isEmpty());
    // The later "region" replaces the earlier one instead of adding a second item, so eu-north
    // remains. The name has no widget ending and is kept whole.
    EXPECT_EQ(items(odd.settings()), QStringList({"readOnly=false", "fast=true", "slow=false", "start=1719748800",
                                                  "region=eu-north"}));
    EXPECT_EQ(items(odd.authSettings()), QStringList({"Token=t0ken"}));
    EXPECT_TRUE(odd.addressSettings().isEmpty());
}

TEST_F(NodeProfileTest, AProxyMustBeThisMachineOrAnAuthorizedNode)
{
    // The prefixes a, b and c fix the sorted order of the files, while the node name inside each
    // profile is what matches "spare". The first is not authorized, so the second, on host-y, is
    // taken and the third is not reached. The text file lies in the same folder but must not be
    // taken for a profile.
    writeProfile(own(), nodeProfile("master@quarn-m", 3, true, {}));
    writeProfile(copy("a-spare@host-z"), nodeProfile("spare@host-z", 3, false, {"Filter"}));
    writeProfile(copy("b-spare@host-y"), nodeProfile("spare@host-y", 3, true, {"Filter"}));
    writeProfile(copy("c-spare@host-x"), nodeProfile("spare@host-x", 3, true, {"Filter"}));
    writeProfile(copy("idle@host-i"), nodeProfile("idle@host-i", 3, false, {}));
    ASSERT_TRUE(writeText(profilesOf(mHome.home()) + QStringLiteral("/spare.txt"), "not a profile"));
    // Case is ignored, and the part after the "@" need not match: "spare@anywhere" still finds
    // host-y. An exact full name does not help "idle", which is not authorized, and a name with
    // nothing before the "@" resolves to nothing.
    EXPECT_EQ(ForeignNode::resolveProxy("MASTER").fullName(), QStringLiteral("master@quarn-m"));
    EXPECT_EQ(ForeignNode::resolveProxy("spare@anywhere").fullName(), QStringLiteral("spare@host-y"));
    EXPECT_TRUE(ForeignNode::resolveProxy("idle@host-i").fullName().isEmpty());
    EXPECT_TRUE(ForeignNode::resolveProxy("nobody").fullName().isEmpty());
    EXPECT_TRUE(ForeignNode::resolveProxy("@host-i").fullName().isEmpty());
}

TEST_F(NodeProfileTest, ADefinitionWithoutTypeOrNameIsNoForeignNode)
{
    ASSERT_TRUE(QDir().mkpath(mHome.saves()));
    Compiler compiler(1);
    struct Case {
        char const* mpcName;
        QByteArray mqText;
    };
    // These texts are well-formed XML that defines no usable node: no type element, no name, an
    // empty name, or a name that would lead out of a folder when used as a file name.
    for (Case const& c : {Case{"empty.for", "<root/>"}, Case{"unnamed.for", "<root><Share><a type=\"QLineEdit\"/></Share></root>"},
                          Case{"blank.for", "<root><Share name=\"\"/></root>"},
                          Case{"escaping.for", "<root><Share name=\"../../x\"/></root>"},
                          Case{"dots.for", "<root><Share name=\"..\"/></root>"}}) {
        SCOPED_TRACE(c.mpcName);
        QString const path = mHome.saves() + QLatin1Char('/') + QLatin1String(c.mpcName);
        ASSERT_TRUE(writeText(path, c.mqText));
        // Checks two things at once: the node is invalid, and the compiler reports nothing about
        // it. A message is expected only for text that cannot be parsed, as below.
        EXPECT_EQ(reported([&] { EXPECT_FALSE(ForeignNode(path, &compiler).valid()); }), QStringList());
    }
    QString const broken = mHome.saves() + QStringLiteral("/broken.for");
    ASSERT_TRUE(writeText(broken, "<root><Share name=\"x\">"));
    QStringList const messages = reported([&] { EXPECT_FALSE(ForeignNode(broken, &compiler).valid()); });
    // Fatal on purpose, since first() must not be called on an empty list. The message is then
    // compared by its beginning, which leaves the parser's own wording open.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().startsWith(QStringLiteral("Error 10098: Error reading '") + broken));
}
