/*
 * Checks what a MachineState reports about one machine: whether a rules file holds rules, which
 * capabilities and rules a node has, and when messages held for it go out. The rules-file test
 * calls a static method on a single temporary file. The other tests build a state on top of a
 * Profile and a NodeList, with the hub attached first. What the state should find is laid out on
 * disk under the master's own copies of node profiles and active rules. Those files are written
 * before the state is constructed, as the tests give it no later cue to read them.
 */
#include "nodewarden/machinestate.h"
#include "nodewarden/nodelist.h"
#include "nodewarden/profile.h"
#include "nodewarden/rulesdir.h"

#include "wardentest.h"

#include <QTemporaryDir>

using Quarn::MachineName;
using Quarn::XmlList;

namespace {

// Creates or overwrites a file with exactly the given bytes. The return type must stay void,
// because ASSERT_TRUE leaves the function with a plain return; after a failed open the test counts
// as failed, but the caller runs on. The QFile destructor closes the file, so the text is complete
// on disk once the call returns.
void writeText(QString const& path, QByteArray const& text)
{
    // QFile creates no directories, and the rules paths used below lie several levels deep in a
    // fresh tree.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A replay stream with a policy, a source and a Mirror entry but no Repository entry. The same
// text can therefore answer yes for one stream name and no for the other.
QByteArray const REPLAY_WITH_MIRROR = "<quarnxmllist>\n"
                                      " <item name=\"ReplayStream\" argtype=\"list\">\n"
                                      "  <item name=\"Mirror\" argtype=\"single\"><value type=\"string\">m1</value></item>\n"
                                      "  <item name=\"Policies\" argtype=\"list\">\n"
                                      "   <item name=\"Policy\" argtype=\"single\"><value type=\"string\">p</value></item>\n"
                                      "  </item>\n"
                                      "  <item name=\"SourceMachine\" argtype=\"list\">\n"
                                      "   <item name=\"Name\" argtype=\"single\"><value type=\"string\">a</value></item>\n"
                                      "  </item>\n"
                                      " </item>\n"
                                      "</quarnxmllist>\n";

// Policies and sources are filled and only TargetMachines is empty, so nothing but the lack of
// targets can turn the answer to false.
QByteArray const FORWARD_RULES = "<quarnxmllist>\n"
                                 " <item name=\"ForwardStream\" argtype=\"list\">\n"
                                 "  <item name=\"Policies\" argtype=\"list\">\n"
                                 "   <item name=\"P\" argtype=\"single\"><value type=\"string\">p</value></item>\n"
                                 "  </item>\n"
                                 "  <item name=\"SourceMachines\" argtype=\"list\">\n"
                                 "   <item name=\"S\" argtype=\"single\"><value type=\"string\">a</value></item>\n"
                                 "  </item>\n"
                                 "  <item name=\"TargetMachines\" argtype=\"list\"/>\n"
                                 " </item>\n"
                                 "</quarnxmllist>\n";

// One file and the answer expected for it. The stream matters for the XML files, where it names
// the entry to look for; the plain text rule files pass an empty one.
struct RulesFileCase {
    char const* title;
    char const* file;
    QByteArray text;
    char const* stream;
    bool expected;
};

class RulesFileTest : public ::testing::TestWithParam<RulesFileCase> {};

} // namespace

TEST_P(RulesFileTest, TellsWhetherAFileHoldsRules)
{
    RulesFileCase const& c = GetParam();
    QTemporaryDir dir;
    QString const path = dir.filePath(QString::fromLatin1(c.file));
    writeText(path, c.text);
    EXPECT_EQ(MachineState::rulesFileHasRules(path, QString::fromLatin1(c.stream)), c.expected) << c.title;
}

// In the text files a rule counts when its line begins with the operation: two leading spaces are
// enough to make it none. The long-line case puts operation=write at offset 1030 of a single line,
// so a reader that takes lines in pieces must not treat a later piece as a new line. Text that
// does not parse as XML gives false, not an error.
INSTANTIATE_TEST_SUITE_P(
    Files, RulesFileTest,
    ::testing::Values(
        RulesFileCase{"a filter rule", "filterrules.cfg", "# rules\noperation=write path=/data\n", "", true},
        RulesFileCase{"indented rules are none", "filterrules.cfg", "# rules\n  operation=write\n", "", false},
        RulesFileCase{"batch rules are tested like filter rules", "batchrules.cfg", "operation=read\n", "", true},
        RulesFileCase{"batch rules without a rule", "batchrules.cfg", "# nothing\n", "", false},
        RulesFileCase{"the rest of a long line is no line of its own", "filterrules.cfg",
                      QByteArray(1030, 'x') + "operation=write\n", "", false},
        RulesFileCase{"a mirror stream", "replayrules.cfg", REPLAY_WITH_MIRROR, "Mirror", true},
        RulesFileCase{"no repository stream", "replayrules.cfg", REPLAY_WITH_MIRROR, "Repository", false},
        RulesFileCase{"a forward stream needs targets", "forwardrules.cfg", FORWARD_RULES, "ForwardStream", false},
        RulesFileCase{"a file that does not parse", "replayrules.cfg", "<broken", "Mirror", false}));

namespace {

class MachineStateTest : public WardenHubTest {};

} // namespace

// Capabilities come from the node's profile copy, at Quarn, then the capability's name, then
// Allowed. The rule answers come from the files in its active rules directory.
TEST_F(MachineStateTest, MasterReadsCapabilitiesAndRulesOfItsNodes)
{
    writeProfile(LOCAL, true);
    attach();
    Profile profile;
    NodeList list(profile);
    QString const node = QStringLiteral("alpha@0002");
    XmlList stanza = emptyList();
    XmlList allowed = emptyList();
    allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
    stanza.set(QStringLiteral("Filter"), allowed, XmlList::eSetModify);
    stanza.set(QStringLiteral("Repository"), allowed, XmlList::eSetModify);
    XmlList copy = emptyList();
    copy.set(QStringLiteral("Version"), QStringLiteral("3.1"), XmlList::eSetModify);
    copy.set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    QDir().mkpath(Quarn::FixedPath::masterProfiles());
    writeText(Quarn::FixedPath::masterProfile(node), copy.toBinary());
    QString const rules = Quarn::FixedPath::masterRulesActive(node);
    writeText(rules + QStringLiteral("/filterrules.cfg"), "operation=write\n");
    writeText(rules + QStringLiteral("/batchrules.cfg"), "operation=read\n");
    writeText(rules + QStringLiteral("/replayrules.cfg"), REPLAY_WITH_MIRROR);

    // The state gets a pointer to the list, so it is declared last and destroyed before the list
    // and the profile.
    MachineState state(MachineName(node), addressList({QStringLiteral("10.0.0.2")}), MachineState::eKindNode, 0, true,
                       &list);
    ASSERT_TRUE(state.isValid());
    EXPECT_FALSE(state.isLocal());
    EXPECT_EQ(state.hubState(), QStringLiteral("Unknown"));
    EXPECT_TRUE(state.canFilter());
    EXPECT_TRUE(state.canRepository());
    // Capabilities and rules are crossed on purpose: Repository is allowed but has no rule, while
    // Mirror has a rule but is not allowed. An answer taken from the wrong source would show in
    // one of the two pairs.
    EXPECT_FALSE(state.canMirror());
    EXPECT_EQ(state.version(), QStringLiteral("3.1"));
    EXPECT_TRUE(state.filterRules());
    EXPECT_TRUE(state.batchRules());
    EXPECT_TRUE(state.mirrorRules());
    EXPECT_FALSE(state.repositoryRules());
    EXPECT_TRUE(state.hasRules());

    // Withdrawn: the rules go, the capabilities and version stay.
    state.setActiveRules(5);
    state.setAuthorized(false, true);
    EXPECT_FALSE(state.hasRules());
    EXPECT_FALSE(state.filterRules());
    // The count was set to 5 just before, so zero here proves that the withdrawal reset it.
    EXPECT_EQ(state.activeRules(), 0u);
    EXPECT_TRUE(state.canFilter());
    EXPECT_EQ(state.version(), QStringLiteral("3.1"));
    // No file is written again in between, so authorizing must bring the rules back from what is
    // already there.
    state.setAuthorized(true, true);
    EXPECT_TRUE(state.hasRules());
}

// The last argument of addPendingMessage says whether the message needs a successful answer. When
// the add reply reports failure, First (true) is dropped, Always (false) is sent, and both leave
// the queue. Other waits for a different reply and stays until that one comes.
TEST_F(MachineStateTest, HeldMessagesGoOrAreDroppedByTheAnswerTheyWaitFor)
{
    writeProfile(QString(), true);
    attach();
    Profile profile;
    NodeList list(profile);
    MachineState state(MachineName(QStringLiteral("alpha@0002")), addressList({QStringLiteral("10.0.0.2")}),
                       MachineState::eKindNode, 0, false, &list);
    auto const held = [](char const* name) {
        return Quarn::Msg(localContext(), QString::fromLatin1(name), emptyList());
    };
    state.addPendingMessage(QStringLiteral("HubMpxAddNodeReply"), held("NodeWardenTestFirst"), true);
    state.addPendingMessage(QStringLiteral("HubMpxRemoveNodeReply"), held("NodeWardenTestOther"), false);
    state.addPendingMessage(QStringLiteral("HubMpxAddNodeReply"), held("NodeWardenTestAlways"), false);
    // A default-constructed message is not queued, which is why four calls leave three entries.
    state.addPendingMessage(QStringLiteral("HubMpxAddNodeReply"), Quarn::Msg(), false);
    EXPECT_EQ(state.pendingMessages().size(), 3);

    state.checkMsgsOnHubResponse(QStringLiteral("HubMpxAddNodeReply"), false);
    EXPECT_EQ(atHub(), QStringList{QStringLiteral("NodeWardenTestAlways")});
    ASSERT_EQ(state.pendingMessages().size(), 1);
    EXPECT_EQ(state.pendingMessages().front().msAwaited, QStringLiteral("HubMpxRemoveNodeReply"));
    state.checkMsgsOnHubResponse(QStringLiteral("HubMpxRemoveNodeReply"), true);
    EXPECT_EQ(atHub(), QStringList{QStringLiteral("NodeWardenTestOther")});
    EXPECT_TRUE(state.pendingMessages().isEmpty());
}

// The details give only a name and a type, so the repository capability has to follow from the
// type. The stream lies in the rules of proxy@0004, which the details do not mention; its
// CloudStore value, store, is the part of store@cloud before the @.
TEST_F(MachineStateTest, AgentlessNodesTakeTheirCapabilitiesFromTheirType)
{
    writeProfile(LOCAL, true);
    attach();
    Profile profile;
    NodeList list(profile);
    XmlList details = emptyList();
    details.set(QStringLiteral("Name"), QStringLiteral("store@cloud"), XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    QString const proxy = QStringLiteral("proxy@0004");
    writeText(Quarn::FixedPath::masterRulesActive(proxy) + QStringLiteral("/replayrules.cfg"),
              "<quarnxmllist>\n <item name=\"ReplayStream\" argtype=\"list\">\n"
              "  <item name=\"Cloud\" argtype=\"list\">\n"
              "   <item name=\"CloudStore\" argtype=\"single\"><value type=\"string\">store</value></item>\n"
              "  </item>\n </item>\n</quarnxmllist>\n");
    MachineState state(MachineName(QStringLiteral("store@cloud")), details, MachineState::eKindAgentless, 0, true,
                       &list);
    EXPECT_TRUE(state.canRepository());
    EXPECT_FALSE(state.canFilter());
    EXPECT_TRUE(state.repositoryRules());
    EXPECT_TRUE(state.hasRules());
    EXPECT_FALSE(state.filterAvailable());
}
