/*
 * Runs PolicyAssignments over a .pla file in a temporary saves folder and checks its three passes.
 * Two passes collect the policy and group file names, and the third, read(), turns the head nodes
 * into records that refer to policies and groups by position. Those positions index the lists
 * handed to the constructor, so the order of the collected names is part of what is checked.
 * Messages are caught by running the calls inside reported(), and describe() flattens the records
 * to text so that one comparison covers names, indexes and order.
 */
#include "rulesbuilder/policyassignments.h"

#include "rulesbuildertest.h"

using namespace RulesBuilderTest;

namespace {

// Gives one line per record, in entry order: "Sales group 0 [0,1]" is a group at index 0 with
// policies 0 and 1, and "nas [4]" is an assignee that is no group. The group index is printed for
// groups alone, so -1 shows up just where a group is unknown.
QString describe(PolicyAssignments const& assignments)
{
    QStringList records;
    for (PolicyAssignmentEntry const& entry : assignments.entries()) {
        QStringList policies;
        for (int policy : entry.mtPolicies)
            policies.append(QString::number(policy));
        records.append(entry.moName.fullName() + (entry.mbIsGroup ? QStringLiteral(" group ") : QStringLiteral(" ")) +
                       (entry.mbIsGroup ? QString::number(entry.miGroupIndex) + QLatin1Char(' ') : QString()) +
                       QLatin1Char('[') + policies.join(QLatin1Char(',')) + QLatin1Char(']'));
    }
    return records.join(QLatin1Char('\n'));
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next.
class PolicyAssignmentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so nothing is written below an
        // empty path.
        ASSERT_TRUE(mDir.isValid());
        mSaves = mDir.path();
    }

    // Wraps the nodes in the root element and stores them under the file name the tests read. The
    // temporary folder's name is known at run time only, so bodies write @SAVES@ for it; a path
    // without that mark, such as /elsewhere/finance.plc, stays as it is.
    QString write(QByteArray const& body)
    {
        QString const path = mSaves + QStringLiteral("/policy-assignments.pla");
        QByteArray text = "<?xml version=\"1.0\"?>\n<PolicyAssignments>\n" + body + "</PolicyAssignments>\n";
        text.replace("@SAVES@", mSaves.toUtf8());
        EXPECT_TRUE(writeText(path, text));
        return path;
    }

    QTemporaryDir mDir;
    QString mSaves;
};

} // namespace

TEST_F(PolicyAssignmentsTest, TheThreePassesOfTheHomeAssignments)
{
    copyFiles(FIXTURES + QStringLiteral("/home/saves"), mSaves, mSaves);
    QString const path = mSaves + QStringLiteral("/policy-assignments.pla");
    Compiler compiler(1);
    QStringList policyFiles;
    QStringList groupFiles;
    // The collecting passes get null lists, since they produce the very lists that read() needs.
    // Each pass uses an object of its own on the same file.
    QStringList const messages = reported([&] {
        PolicyAssignments(path, nullptr, nullptr, &compiler).policyFileNames(policyFiles);
        PolicyAssignments(path, nullptr, nullptr, &compiler).resourceFileNames(groupFiles);
    });
    EXPECT_EQ(messages, QStringList());
    QStringList expectedPolicies;
    // The order matters: recent is 0, oslimited 1, lockdown 2, finance 3 and nightly 4 in the
    // records below.
    for (char const* name : {"recent", "oslimited", "lockdown", "finance", "nightly"})
        expectedPolicies.append(mSaves + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".plc"));
    EXPECT_EQ(policyFiles, expectedPolicies);
    EXPECT_EQ(groupFiles, QStringList({mSaves + QStringLiteral("/Sales.res"), mSaves + QStringLiteral("/Managers.res")}));

    PolicyAssignments assignments(path, &groupFiles, &policyFiles, &compiler);
    EXPECT_EQ(reported([&] { EXPECT_EQ(assignments.read(), 5); }), QStringList());
    // Policies may be shared: lockdown, index 2, appears for Managers and for master@quarn-m, and
    // nightly, index 4, for fin@host-f and nas.
    EXPECT_EQ(describe(assignments), QStringLiteral("Sales group 0 [0,1]\n"
                                                    "Managers group 1 [2]\n"
                                                    "fin@host-f [3,4]\n"
                                                    "master@quarn-m [2]\n"
                                                    "nas [4]"));
}

// Unknown groups and policies are reported and read on; policies are
// matched by file name; assignees without a known policy give no record;
// only head nodes of the three source types count.
TEST_F(PolicyAssignmentsTest, RecordsUnknownNamesAndWhatCounts)
{
    // No file named here exists in the folder, so the collecting passes must work from the XML
    // alone. The DataMover node and the node with a "to" connection are the only users of
    // dated.plc, which makes its absence from the results proof that both were skipped.
    QString const path = write(R"(
  <Node type="ResourceGroup" name="Ghosts">
    <Id value="1"/>
    <Policy><Details filename="@SAVES@/finance.plc"/></Policy>
  </Node>
  <Node type="ResourceNode" name="a@host-a">
    <Id value="2"/>
    <Policy><Details filename="/elsewhere/finance.plc"/></Policy>
    <Policy><Details filename="@SAVES@/missing.plc"/></Policy>
    <Policy><Details filename="@SAVES@/finance.plc"/></Policy>
    <Policy><Details/></Policy>
  </Node>
  <Node type="ResourceNode" name="b@host-b">
    <Id value="3"/>
    <Policy><Details filename="@SAVES@/missing.plc"/></Policy>
  </Node>
  <Node type="ResourceNode" name="c@host-c">
    <Id value="4"/>
  </Node>
  <Node type="ResourceNode" name="a@host-a">
    <Id value="5"/>
    <Policy><Details filename="@SAVES@/recent.plc"/></Policy>
  </Node>
  <Node type="DataMover" name="Batch">
    <Id value="6"/>
    <Policy><Details filename="@SAVES@/dated.plc"/></Policy>
  </Node>
  <Node type="ResourceNode" name="linked@host-l">
    <Id value="7"/>
    <Connection direction="to" type="AND" id="5"/>
    <Policy><Details filename="@SAVES@/dated.plc"/></Policy>
  </Node>
  <Node type="ResourceGroup" name="Sales">
    <Id value="8"/>
    <Policy><Details filename="@SAVES@/recent.plc"/></Policy>
  </Node>
  <Node type="ResourceGroup" name="Sales">
    <Id value="9"/>
    <Policy><Details filename="@SAVES@/finance.plc"/></Policy>
  </Node>
  <Node type="ResourceGroup" name="../Sales">
    <Id value="10"/>
    <Policy><Details filename="@SAVES@/finance.plc"/></Policy>
  </Node>
  <Node type="ResourceGroup" name="">
    <Id value="11"/>
  </Node>
  <Node type="ForeignSource" name="nas">
    <Id value="12"/>
    <Policy><Details filename="@SAVES@/recent.plc"/></Policy>
  </Node>
)");
    Compiler compiler(1);
    QStringList policyFiles;
    QStringList groupFiles;
    PolicyAssignments(path, nullptr, nullptr, &compiler).policyFileNames(policyFiles);
    PolicyAssignments(path, nullptr, nullptr, &compiler).resourceFileNames(groupFiles);
    // Names come in order of first appearance and once each, although finance.plc is used by
    // several nodes. Full paths are compared here, so the two finance.plc files stay separate, and
    // a Details element without a filename adds nothing.
    EXPECT_EQ(policyFiles, QStringList({mSaves + QStringLiteral("/finance.plc"), QStringLiteral("/elsewhere/finance.plc"),
                                        mSaves + QStringLiteral("/missing.plc"), mSaves + QStringLiteral("/recent.plc")}));
    // A group named twice is read once; a name that leads out of the
    // folder names no file.
    EXPECT_EQ(groupFiles, QStringList({mSaves + QStringLiteral("/Ghosts.res"), mSaves + QStringLiteral("/Sales.res")}));

    // Shorter than the collected list on purpose of the case: finance is 0, recent is 1, and
    // missing.plc is left out so that read() meets an unknown policy.
    QStringList const known = {mSaves + QStringLiteral("/finance.plc"), mSaves + QStringLiteral("/recent.plc")};
    QStringList const groups = {mSaves + QStringLiteral("/Sales.res")};
    PolicyAssignments assignments(path, &groups, &known, &compiler);
    QStringList const messages = reported([&] { EXPECT_EQ(assignments.read(), 7); });
    // An unknown name is quoted without its folder, and missing.plc is listed once although two
    // nodes use it. The group with the empty name is reported too, but having no policy it leaves
    // no record.
    EXPECT_EQ(messages, QStringList({"Error 10081: Policy assignments references unknown resource group 'Ghosts'",
                                     "Error 10082: Policy assignments references unknown policy file'missing.plc'",
                                     "Error 10082: Policy assignments references unknown policy file''",
                                     "Error 10081: Policy assignments references unknown resource group '../Sales'",
                                     "Error 10081: Policy assignments references unknown resource group ''"}));
    // Records are not merged: a@host-a keeps two, one per node. Its first is [0,0] because
    // /elsewhere/finance.plc and the saved finance.plc both match index 0 by file name, and the
    // repeat is kept. Unknown groups still give records, with index -1.
    EXPECT_EQ(describe(assignments), QStringLiteral("Ghosts group -1 [0]\n"
                                                    "a@host-a [0,0]\n"
                                                    "a@host-a [1]\n"
                                                    "Sales group 0 [1]\n"
                                                    "Sales group 0 [0]\n"
                                                    "../Sales group -1 [0]\n"
                                                    "nas [1]"));
}

TEST_F(PolicyAssignmentsTest, AnUnreadableFileContributesNothing)
{
    QString const path = mSaves + QStringLiteral("/policy-assignments.pla");
    // The text ends inside a start tag, so it is not well-formed XML.
    ASSERT_TRUE(writeText(path, "<PolicyAssignments><Node type=\"ResourceNode\""));
    Compiler compiler(1);
    // The entry already in the list shows whether a failed pass leaves its caller's list alone.
    QStringList files = {QStringLiteral("kept")};
    QStringList const messages = reported([&] {
        PolicyAssignments(path, nullptr, nullptr, &compiler).policyFileNames(files);
        PolicyAssignments(path, nullptr, nullptr, &compiler).resourceFileNames(files);
        EXPECT_EQ(PolicyAssignments(path, &files, &files, &compiler).read(), 0);
    });
    EXPECT_EQ(files, QStringList({"kept"}));
    // Three objects read the broken file with one Compiler, yet one message is expected. The
    // assertion is fatal because first() needs a non-empty list.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().startsWith(QStringLiteral("Error 10098: Error reading '") + path + QLatin1Char('\'')));

    QStringList none;
    EXPECT_EQ(reported([&] {
                  // A file that does not exist also gives 0 records, but unlike a malformed one it
                  // is passed over without a message.
                  PolicyAssignments missing(mSaves + QStringLiteral("/absent.pla"), &none, &none, &compiler);
                  EXPECT_EQ(missing.read(), 0);
              }),
              QStringList());
}
