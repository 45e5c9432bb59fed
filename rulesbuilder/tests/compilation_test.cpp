// Whole compilations of the fixture home (fixtures/home): the node entries
// it builds, the files the program writes, the stability of the rule tags
// from one compile to the next, and the messages of one-change variants.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/filtertags.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/resources.h"

#include "rulesbuildertest.h"

#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/netaddress.h"

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTextStream>

#include <functional>
#include <memory>
#include <vector>

using namespace RulesBuilderTest;

namespace {

// The build must define this macro as a string literal holding the path of the executable; the
// program tests start that file as a separate process.
QString const PROGRAM = QStringLiteral(QUARN_RULESBUILDER_PROGRAM);
// The longest wait for one run, one minute in milliseconds. Runs that were started together are
// waited for in turn, so the later ones have in effect had longer.
int const WAIT_MS = 60000;

// Keeps the order of the indexes, so the expected texts also fix that order. Two policies give
// "[recent,oslimited]" and an empty list gives "[]"; the lookup is passed in so that policies and
// groups can share the format.
QString names(QList<int> const& indexes, std::function<QString(int)> const& name)
{
    QStringList list;
    for (int index : indexes)
        list.append(name(index));
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

// A kind without a word is printed as its number, so an unexpected value shows in the failed
// comparison instead of passing for a known one.
QString kindName(int kind)
{
    switch (kind) {
    case 1:
        return QStringLiteral("continuous");
    case 2:
        return QStringLiteral("batch");
    case 3:
        return QStringLiteral("symmetric");
    default:
        return QString::number(kind);
    }
}

// Writes the mover id and the hops in travel order, such as "2:[mirror,master|scheduled]". The
// mark only tells that a hop has a schedule, not which file it names, and the valid flag is not
// printed, so neither is covered by these comparisons.
QString describe(Route const& route)
{
    QStringList hops;
    for (RouteHop const& hop : route.hops())
        hops.append(hop.moNode.nodeName() + (hop.msSchedule.isEmpty() ? QString() : QStringLiteral("|scheduled")));
    return QString::number(route.moverId()) + QStringLiteral(":[") + hops.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Every node entry with its groups, policies, sends, receives and proxied
// nodes, one line each.
QString describeNodes(Compiler& compiler)
{
    auto policy = [&](int index) { return compiler.policies().at(index)->name(); };
    // A negative index means that there is no such node and is printed as a dash. The policy and
    // group lookups have no such case: their indexes must be valid.
    auto node = [&](int index) {
        return index >= 0 ? compiler.nodes().at(index)->moName.nodeName() : QStringLiteral("-");
    };
    auto group = [&](int index) { return compiler.resourceGroups().at(index)->baseName(); };
    QString text;
    QTextStream out(&text);
    // The entries are printed in the order in which the compiler holds them. A change that only
    // adds nodes in another order therefore breaks the expected text too, although each entry is
    // the same.
    for (NodeEntry const* entry : compiler.nodes()) {
        out << entry->moName.fullName() << ' ' << entry->msType << (entry->miForeign != 0 ? " foreign" : "");
        if (!entry->moProxy.fullName().isEmpty())
            out << " proxy=" << entry->moProxy.fullName();
        if (!entry->mtResourceGroups.isEmpty())
            out << " groups=" << names(entry->mtResourceGroups, group);
        if (!entry->mtPolicies.isEmpty())
            out << " policies=" << names(entry->mtPolicies, policy);
        if (!entry->mtProxiedNodes.isEmpty()) {
            QStringList proxied;
            for (Quarn::MachineName const& name : entry->mtProxiedNodes)
                proxied.append(name.fullName());
            out << " proxies=[" << proxied.join(QLatin1Char(',')) << ']';
        }
        out << (entry->mbMirrorTarget ? " mirror" : "") << (entry->mbRepositoryTarget ? " repository" : "") << '\n';
        // A send names its original source beside its destination, because a node also sends what
        // it merely forwards: the master's entry holds "sends [nightly] of fin to cloud batch".
        for (auto const& send : entry->mtSends)
            out << "  sends " << names(send->mtPolicies, policy) << " of " << node(send->miSource) << " to "
                << node(send->miDestination) << ' ' << kindName(send->mpoSend->index())
                << (send->mpoSend->hasSchedule() ? " scheduled" : "") << '\n';
        for (auto const& receive : entry->mtTargets) {
            out << "  receives " << policy(receive->miPolicy) << " of " << node(receive->miSource) << ' '
                << kindName(receive->miMoverType) << " route " << describe(receive->moRoute) << '\n';
            // The number after "box" is the Id of the receiving element in the data flow, as the
            // vault added with Id 17 in a later test shows. The number after "#" is the index of
            // the store among the compiler's data stores.
            for (auto const& processing : receive->mtProcessing)
                out << "    '" << processing->msOperation << "' op " << processing->miOperationId << " box "
                    << processing->miNodeId << " store '" << processing->msStore << "' #" << processing->miDataStore
                    << " type " << processing->miType << '\n';
        }
    }
    out.flush();
    return text;
}

// The nodes the fixture home compiles into.
QString const HOME_NODES = QStringLiteral(R"(sales1@host-s1 KeldramNode groups=[Sales,Managers] policies=[recent,oslimited,lockdown]
  sends [recent] of sales1 to master continuous
sales2@host-s2 KeldramNode groups=[Sales] policies=[recent,oslimited]
  sends [recent] of sales2 to master continuous
sales3@host-s3 KeldramNode groups=[Sales] policies=[recent,oslimited]
  sends [recent] of sales3 to master continuous
fin@host-f KeldramNode groups=[Managers] policies=[lockdown,finance,nightly] proxies=[nas]
  sends [finance,nightly] of fin to mirror continuous
master@quarn-m KeldramNode policies=[lockdown] repository
  sends [nightly] of fin to cloud batch
  sends [nightly] of nas to cloud batch
  receives nightly of fin batch route 2:[mirror,master|scheduled]
    'Night copy' op 1 box 5 store 'Daily' #1 type 2
  receives recent of sales1 continuous route 12:[master]
    'Every change' op 1 box 13 store 'History' #3 type 2
    'Five versions' op 2 box 13 store 'History' #3 type 2
  receives recent of sales2 continuous route 12:[master]
    'Every change' op 1 box 13 store 'History' #3 type 2
    'Five versions' op 2 box 13 store 'History' #3 type 2
  receives recent of sales3 continuous route 12:[master]
    'Every change' op 1 box 13 store 'History' #3 type 2
    'Five versions' op 2 box 13 store 'History' #3 type 2
  receives nightly of nas batch route 22:[master]
    'Night copy' op 1 box 23 store 'Daily' #1 type 2
nas NasShare foreign proxy=fin@host-f policies=[nightly]
  sends [nightly] of nas to master batch
cloud CloudStore foreign
  receives nightly of fin batch route 2:[mirror,master|scheduled,cloud]
    'Night copy' op 1 box 7 store 'Offsite' #0 type 3
  receives nightly of nas batch route 22:[master,cloud]
    'Night copy' op 1 box 25 store 'Offsite' #0 type 3
mirror@host-m KeldramNode mirror
  sends [nightly] of fin to master batch scheduled
  receives finance of fin continuous route 2:[mirror]
    'Finance mirror' op 1 box 3 store 'Finance copy' #2 type 1
archive@host-x KeldramNode
)");

} // namespace

// ------------------------------------------------------- in-process runs

class HomeCompileTest : public ::testing::Test {
protected:
    // Each test gets a fresh fixture object and fills its home anew, so the files that one test
    // edits or removes cannot affect the next.
    void SetUp() override { copyHome(mHome.home()); }

    // Compiles in this process; the lines on the console streams.
    bool compile(Compiler& compiler, QStringList& out, QStringList& err)
    {
        bool result = false;
        // Standard output is captured here while reported() gathers the error lines of the call it
        // is given. The capture has to be fetched again before the helper returns, since
        // googletest allows one capture of a stream at a time.
        testing::internal::CaptureStdout();
        err = reported([&] { result = compiler.compile(); });
        // Blank lines are dropped, so a test compares or searches only lines with text.
        out = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n', Qt::SkipEmptyParts);
        return result;
    }

    QString saves() const { return mHome.saves(); }

    HomeEnvironment mHome;
};

// The baseline for the tests that follow. Its one warning concerns 'archive', a node that neither
// sends nor receives, and it leaves the result true: warnings alone do not fail a compile.
TEST_F(HomeCompileTest, TheHomeCompilesIntoTheseNodes)
{
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    EXPECT_EQ(lines(err), QStringLiteral("Warning 10122: No valid profile found for node 'archive'\n"
                                         "Warning 10001: Compilation completed with 1 warnings"));
    // The nightly data of fin shows how a route grows. Fin sends it to mirror, mirror passes it to
    // master on a schedule and master passes it to cloud, so the last receiver has
    // 2:[mirror,master|scheduled,cloud], still under the id of the first mover.
    EXPECT_EQ(describeNodes(compiler), HOME_NODES);
}

// A mover that forwards the data of a source group sends on behalf of each
// member that has a node entry.
TEST_F(HomeCompileTest, ForwardingTheDataOfAGroupSendsForEachMember)
{
    QString const flow = saves() + QStringLiteral("/dataflow.dfl");
    QString text = readText(flow);
    QString const history = QStringLiteral("<Id value=\"13\"/>\n      <Connection direction=\"to\" id=\"12\"/>\n");
    // replace() changes nothing when its text is not found, so the anchor is checked first. It
    // must match the fixture file down to its indentation.
    ASSERT_TRUE(text.contains(history));
    // In these files a "to" connection names the element that data comes from and a "from"
    // connection the one it goes on to. Box 13 is fed by mover 12 and now also feeds mover 16.
    text.replace(history, history + QStringLiteral("      <Connection direction=\"from\" id=\"16\"/>\n"));
    // Adds the continuous mover 16 and the repository box 17, which extends the chain to 12, 13,
    // 16, 17. Each link is written on both of its elements. The vault ticks only operation 2 of
    // "recent", although the master's store takes operations 1 and 2, so the two receivers can be
    // told apart.
    text.replace(QStringLiteral("  </Section>\n  <Section id=\"Shares\">"),
                 QStringLiteral(R"(    <Node type="DataMover" name="Continuous">
      <Id value="16"/>
      <Connection direction="to" id="13"/>
      <Connection direction="from" id="17"/>
      <DetailsScreen><UiValues><Policiestoroute>
        <PolicyCheckBox1 type="QCheckBox" value="Checked" policyname="recent"/>
      </Policiestoroute></UiValues></DetailsScreen>
    </Node>
    <Node type="RepositoryDestination" name="vault@host-v">
      <Id value="17"/>
      <Connection direction="to" id="16"/>
      <DetailsScreen><UiValues>
        <Store1 name="History" filename="history.sto">
          <PolicyCheckBox1 type="QCheckBox" value="Checked" policyname="recent"/>
          <OperationCheckBox1 type="QCheckBox" value="Checked" policyname="recent" operationnodeid="2"/>
        </Store1>
      </UiValues></DetailsScreen>
    </Node>
  </Section>
  <Section id="Shares">)"));
    ASSERT_TRUE(writeText(flow, text.toUtf8()));
    // The vault also needs a profile that lets it keep a repository; a node whose profile
    // withholds that role is refused, as one of the program variants shows.
    ASSERT_TRUE(writeText(profilesOf(mHome.home()) + QStringLiteral("/vault@host-v.cfg"),
                          nodeProfile(QStringLiteral("vault@host-v"), 3, true, {"Repository"}).toBinary()));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    QStringList const nodes = describeNodes(compiler).split(QLatin1Char('\n'));
    // Finds the entry by its exact header line, which also checks its policies and its repository
    // mark; the lines compared next are the ones straight below it.
    int const master = static_cast<int>(nodes.indexOf(QStringLiteral("master@quarn-m KeldramNode policies=[lockdown] repository")));
    ASSERT_GE(master, 0);
    // "recent" comes to the master from the three members of Sales. Forwarding therefore gives
    // three sends, each under the member it came from, and none that names the master or the group
    // as source.
    EXPECT_EQ(nodes.mid(master + 1, 5), QStringList({"  sends [nightly] of fin to cloud batch",
                                                     "  sends [recent] of sales1 to vault continuous",
                                                     "  sends [recent] of sales2 to vault continuous",
                                                     "  sends [recent] of sales3 to vault continuous",
                                                     "  sends [nightly] of nas to cloud batch"}));
    int const vault = static_cast<int>(nodes.indexOf(QStringLiteral("vault@host-v KeldramNode repository")));
    ASSERT_GE(vault, 0);
    // The routes keep mover id 12 although mover 16 made the last hop. One operation line per
    // source proves that the vault takes only what its own box ticks, not what the master's store
    // takes.
    EXPECT_EQ(nodes.mid(vault + 1, 6), QStringList({"  receives recent of sales1 continuous route 12:[master,vault]",
                                                 "    'Five versions' op 2 box 17 store 'History' #3 type 2",
                                                 "  receives recent of sales2 continuous route 12:[master,vault]",
                                                 "    'Five versions' op 2 box 17 store 'History' #3 type 2",
                                                 "  receives recent of sales3 continuous route 12:[master,vault]",
                                                 "    'Five versions' op 2 box 17 store 'History' #3 type 2"}));
    // The console reports the forwarded transfer under the original source, not under the master
    // that passes it on.
    EXPECT_TRUE(out.contains(QStringLiteral("    'recent' from 'sales2' to 'vault'")));
}

// Assignments of a group without a file, or of a name that names no file
// of the saves folder, are reported and give nothing.
TEST_F(HomeCompileTest, AssignmentsOfAnUnknownGroupGiveNothing)
{
    QString const file = saves() + QStringLiteral("/policy-assignments.pla");
    QString text = readText(file);
    // Adds two bad group names: "Ghosts" has no file, and "../ui/Sales" leaves the saves folder
    // and comes back into it. Both try to assign "finance", so a leak would show up as an extra
    // policy on some node. arg() fills both places marked %1 with the same folder.
    text.replace(QStringLiteral("</PolicyAssignments>"),
                 QStringLiteral("  <Node type=\"ResourceGroup\" name=\"Ghosts\">\n"
                                "    <Policy><Details filename=\"%1/finance.plc\"/></Policy>\n"
                                "  </Node>\n"
                                "  <Node type=\"ResourceGroup\" name=\"../ui/Sales\">\n"
                                "    <Policy><Details filename=\"%1/finance.plc\"/></Policy>\n"
                                "  </Node>\n</PolicyAssignments>")
                     .arg(saves()));
    ASSERT_TRUE(writeText(file, text.toUtf8()));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_FALSE(compile(compiler, out, err));
    // An absent group gives only warnings, while a name that is a path gives an error, and an
    // error makes the compile fail. The two are listed in the order of the assignments.
    EXPECT_EQ(err, QStringList({"Warning 10097: Failed to read resource group 'Ghosts'",
                                "Warning 10011: No resources found in resource group 'Ghosts'",
                                "Error 10081: Policy assignments references unknown resource group '../ui/Sales'",
                                "Warning 10122: No valid profile found for node 'archive'",
                                "Error 10000: Compilation failed"}));
    // The node entries are built even though the compile fails, and they equal those of the
    // unchanged home: neither bad group has assigned anything.
    EXPECT_EQ(describeNodes(compiler), HOME_NODES);
}

// Without assignments nothing is assigned and no policy file is read; the
// data flow is read all the same.
TEST_F(HomeCompileTest, WithoutAssignmentsTheDataFlowIsStillRead)
{
    ASSERT_TRUE(QFile::remove(saves() + QStringLiteral("/policy-assignments.pla")));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_FALSE(compile(compiler, out, err));
    ASSERT_FALSE(err.isEmpty());
    // Only the first line and one later error are fixed here. The data flow names further
    // policies, so the rest of the list is left open.
    EXPECT_EQ(err.first(), QStringLiteral("Warning 10012: No nodes have been assigned any policies. No rules files "
                                          "will be generated"));
    // This error can only come from reading the data flow, which still names "finance" although no
    // policy was loaded. It is what proves that the compile went on after the first warning.
    EXPECT_TRUE(err.contains(QStringLiteral("Error 10055: Data flow references unknown policy 'finance'")));
    EXPECT_TRUE(compiler.policyFiles().isEmpty());
    EXPECT_TRUE(compiler.policies().isEmpty());
    EXPECT_TRUE(compiler.assignments().isEmpty());
    EXPECT_EQ(compiler.dataFlows().size(), 1);
}

// Foreign-node files are read from the saves folder itself, in name order;
// a file that describes no foreign node is left out.
TEST_F(HomeCompileTest, ForeignNodesAreTheValidDefinitionsOfTheSavesFolder)
{
    ASSERT_TRUE(QDir().mkpath(saves() + QStringLiteral("/deeper")));
    // The mark is filled by QByteArray::replace(), which changes the array it is called on. Each
    // use therefore works on a copy, and the template keeps its mark.
    QByteArray const share = "<root><NasShare name=\"%1\"/></root>";
    // A good definition in a subfolder: the node "deep" must not turn up, so the search stays in
    // the saves folder itself.
    ASSERT_TRUE(writeText(saves() + QStringLiteral("/deeper/aa.for"), QByteArray(share).replace("%1", "deep")));
    ASSERT_TRUE(writeText(saves() + QStringLiteral("/aa.for"), QByteArray(share).replace("%1", "first")));
    // Well-formed XML that describes no node. The compile below still succeeds, so such a file is
    // left out without an error.
    ASSERT_TRUE(writeText(saves() + QStringLiteral("/zz.for"), "<root/>"));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    QStringList found;
    for (ForeignNode const* node : compiler.foreignNodes())
        found.append(node->name());
    // The order is that of the file names, not of the node names: "first" stands before "cloud"
    // because its file is aa.for.
    EXPECT_EQ(found, QStringList({"first", "cloud", "nas"}));
}

// A store whose definition is not a file of the saves folder itself is no
// store: what is assigned to it has nowhere to go.
TEST_F(HomeCompileTest, AStoreDefinitionOutsideTheSavesFolderIsAbsent)
{
    QString const flow = saves() + QStringLiteral("/dataflow.dfl");
    QString const original = readText(flow);
    ASSERT_TRUE(QDir().mkpath(saves() + QStringLiteral("/deeper")));
    // With this copy in place, "deeper/history.sto" names a file that exists and is a good
    // definition. It is refused for where it lies, not because it is absent.
    ASSERT_TRUE(QFile::copy(saves() + QStringLiteral("/history.sto"), saves() + QStringLiteral("/deeper/history.sto")));
    // The names cover an absent file, a path that leaves the folder and returns to the real
    // definition, a file in a subfolder, and two names that are folders.
    for (char const* file : {"missing.sto", "../ui/history.sto", "deeper/history.sto", ".", ".."}) {
        SCOPED_TRACE(file);
        // Each round starts again from the unchanged text. The name searched for is gone once a
        // round has replaced it, so working on the changed text would repeat the first case.
        QString text = original;
        text.replace(QStringLiteral("filename=\"history.sto\""), QStringLiteral("filename=\"%1\"").arg(QLatin1String(file)));
        ASSERT_TRUE(writeText(flow, text.toUtf8()));
        Compiler compiler(1);
        QStringList out, err;
        EXPECT_FALSE(compile(compiler, out, err));
        // The store takes two operations of "recent", so the error comes twice, once for each. The
        // usual warning about 'archive' is not in the list: these errors end the compile before it
        // is given.
        EXPECT_EQ(err, QStringList({"Error 10121: Node master assigns policy 'recent' operation 'Every change' to "
                                    "unknown data store 'History'",
                                    "Error 10121: Node master assigns policy 'recent' operation 'Five versions' to "
                                    "unknown data store 'History'",
                                    "Error 10000: Compilation failed"}));
        // The unchanged home has four stores, numbered 0 to 3 in the node listing. With "History"
        // refused, the other three are still loaded.
        EXPECT_EQ(compiler.dataStores().size(), 3);
    }
}

// A recompile with the first compile's tag file as the latest keeps every
// range; only the times change.
TEST_F(HomeCompileTest, ARecompileKeepsEveryTagRange)
{
    // The first compiler has to stay alive through the second compile, because its tag table and
    // policies are compared at the end.
    auto first = std::make_unique<Compiler>(1);
    QStringList out, err;
    ASSERT_TRUE(compile(*first, out, err));
    ASSERT_TRUE(QDir().mkpath(mHome.latestRules()));
    // Puts the new tag file where the next compile looks for the previous one. QFile::copy() does
    // not overwrite, so the assertion also proves that no older tag file was there.
    ASSERT_TRUE(QFile::copy(mHome.newRules() + QStringLiteral("/filtertags.frt"),
                            mHome.latestRules() + QStringLiteral("/filtertags.frt")));

    Compiler second(1);
    ASSERT_TRUE(compile(second, out, err));
    FilterTags const& before = *first->filterTags();
    FilterTags const& after = *second.filterTags();
    // One record for each of the policies finance, lockdown, nightly, oslimited and recent. Both
    // counts are asserted before the loop, which reads the two tables by the same index.
    ASSERT_EQ(after.recordCount(), 5);
    ASSERT_EQ(after.recordCount(), before.recordCount());
    for (int r = 0; r < after.recordCount(); ++r) {
        PolicyTagRange const& old = before.record(r);
        PolicyTagRange const& now = after.record(r);
        SCOPED_TRACE(qPrintable(now.msName));
        // Comparing record by record at the same index also checks that the order of the table
        // does not move between compiles.
        EXPECT_EQ(now.msName, old.msName);
        EXPECT_EQ(now.muiMode, old.muiMode);
        EXPECT_EQ(now.muiFirst, old.muiFirst);
        EXPECT_EQ(now.muiCount, old.muiCount);
        EXPECT_EQ(now.mtClassificationCrcs, old.mtClassificationCrcs);
        EXPECT_EQ(now.mtOperationCrcs, old.mtOperationCrcs);
        // The allocation time is the exception: a range that is kept still takes the time of the
        // compile that kept it.
        EXPECT_EQ(now.muiAllocated, after.compileTime());
    }
    // An unchanged next tag shows that nothing was issued, not even a range that was later
    // dropped.
    EXPECT_EQ(after.nextTag(), before.nextTag());
    // The flag tells a policy with a freshly issued range from one that kept its range. It is
    // false for all policies of the second compile and true for all of the first, which had no
    // earlier file to match.
    for (Policy const* policy : second.policies())
        EXPECT_FALSE(policy->newTags()) << qPrintable(policy->name());
    for (Policy const* policy : first->policies())
        EXPECT_TRUE(policy->newTags()) << qPrintable(policy->name());
}

// A policy whose comms mode changed gets a new range at the end; its old
// record stays beside it while its work file exists.
TEST_F(HomeCompileTest, AChangedCommsModeGetsANewRangeBesideTheOldRecord)
{
    {
        // Only the tag file that this compile leaves on disk is needed later, so the compiler
        // lives in its own block and is gone before the second one is made.
        Compiler first(1);
        QStringList out, err;
        ASSERT_TRUE(compile(first, out, err));
    }
    ASSERT_TRUE(QDir().mkpath(mHome.latestRules()));
    ASSERT_TRUE(QFile::copy(mHome.newRules() + QStringLiteral("/filtertags.frt"),
                            mHome.latestRules() + QStringLiteral("/filtertags.frt")));
    QString const operations = saves() + QStringLiteral("/finance.opr");
    QString text = readText(operations);
    ASSERT_TRUE(text.contains(QStringLiteral("<syncRadio type=\"QRadioButton\" value=\"Checked\"/>")));
    // Clearing the tick moves "finance" from mode 1 to mode 2, which the ranges below show. The
    // name of the policy stays, so name and mode together decide whether a record can be reused.
    text.replace(QStringLiteral("<syncRadio type=\"QRadioButton\" value=\"Checked\"/>"),
                 QStringLiteral("<syncRadio type=\"QRadioButton\" value=\"Unchecked\"/>"));
    ASSERT_TRUE(writeText(operations, text.toUtf8()));

    Compiler second(1);
    QStringList out, err;
    ASSERT_TRUE(compile(second, out, err));
    FilterTags const& tags = *second.filterTags();
    QStringList ranges;
    for (int r = 0; r < tags.recordCount(); ++r) {
        PolicyTagRange const& record = tags.record(r);
        // Name, mode, first tag and count in one string: "finance/1 109+27" is mode 1 with tags
        // 109 to 135.
        ranges.append(QStringLiteral("%1/%2 %3+%4").arg(record.msName).arg(record.muiMode).arg(record.muiFirst).arg(
            record.muiCount));
    }
    // The first compile handed out tags without gaps: recent 1 to 27, oslimited 28 to 81, lockdown
    // 82 to 108, finance 109 to 135, nightly 136 to 162. The changed finance takes 163 to 189,
    // which leaves 190 as the next tag. The table is ordered by name, with the two modes of
    // finance side by side, and not by tag.
    EXPECT_EQ(ranges, QStringList({"finance/1 109+27", "finance/2 163+27", "lockdown/2 82+27", "nightly/2 136+27",
                                   "oslimited/2 28+54", "recent/0 1+27"}));
    EXPECT_EQ(tags.nextTag(), 190u);
    // Both records must also be in the saved file, since a later compile learns of old ranges from
    // the file alone.
    QString const saved = readText(mHome.newRules() + QStringLiteral("/filtertags.frt"));
    EXPECT_EQ(saved.count(QStringLiteral("<policy name=\"finance\"")), 2);
}

// A tag file of an unknown version fails one compile, which sets it aside;
// the next compile issues fresh tags and no replay identifier that a node
// still holds.
TEST_F(HomeCompileTest, AnUnknownTagFileVersionFailsOnceThenTagsStartAfresh)
{
    QString const latest = mHome.latestRules();
    ASSERT_TRUE(QDir().mkpath(latest + QStringLiteral("/fin@host-f")));
    ASSERT_TRUE(QDir().mkpath(latest + QStringLiteral("/mirror@host-m")));
    QString const oldTags = latest + QStringLiteral("/filtertags.frt");
    // The values in this file are chosen so that any use of them would show: highest replay
    // identifier 99 and "finance" starting at tag 500. The second compile below ends at identifier
    // 47 and starts "finance" at 109.
    ASSERT_TRUE(writeText(oldTags, "<?xml version=\"1.0\"?>\n<qftag version=\"2.1\">\n"
                                   "<replay maxid=\"99\"/>\n"
                                   "<policy name=\"finance\" mode=\"1\"><tags first=\"500\" count=\"27\"/></policy>\n"
                                   "</qftag>\n"));
    // Builds the replay rules of one node with a stream for each identifier given. Several items
    // share the name "ReplayStream", so each is added with eSetCreate rather than set in place.
    auto replay = [](std::initializer_list<unsigned> ids) {
        Quarn::XmlList rules;
        for (unsigned id : ids) {
            Quarn::XmlList stream;
            stream.set(QStringLiteral("ReplayId"), id, Quarn::XmlList::eSetModify);
            rules.set(QStringLiteral("ReplayStream"), stream, Quarn::XmlList::eSetCreate);
        }
        // An item with the name of a stream but no list in it. The search for held identifiers has
        // to pass over it and still find the others.
        rules.set(QStringLiteral("ReplayStream"), QStringLiteral("not a list"), Quarn::XmlList::eSetCreate);
        return rules.toBinary();
    };
    // The two nodes hold 7, 41 and 12. The highest of them is 41, whichever node has it, so the
    // next identifier to be given out is 42.
    ASSERT_TRUE(writeText(latest + QStringLiteral("/fin@host-f/replayrules.cfg"), replay({7, 41})));
    ASSERT_TRUE(writeText(latest + QStringLiteral("/mirror@host-m/replayrules.cfg"), replay({12})));

    {
        Compiler failing(1);
        QStringList out, err;
        EXPECT_FALSE(compile(failing, out, err));
        // The unknown version is an error and not a warning, so this compile fails, yet it goes on
        // far enough to give the usual warning about 'archive' first.
        EXPECT_EQ(err, QStringList({QStringLiteral("Error 10067: Previously implemented tags file '") + oldTags +
                                        QStringLiteral("' is an unknown/unsupported version.Issuing new rule tags"),
                                    "Warning 10122: No valid profile found for node 'archive'",
                                    "Error 10000: Compilation failed"}));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_FALSE(QFile::exists(mHome.newRules() + QStringLiteral("/filtertags.frt")));
        // The bad file is renamed and not deleted. Its contents can still be looked at, and the
        // next compile no longer meets it and can succeed.
        EXPECT_FALSE(QFile::exists(oldTags));
        EXPECT_TRUE(QFile::exists(oldTags + QStringLiteral(".bad")));
    }

    Compiler next(1);
    QStringList out, err;
    EXPECT_TRUE(compile(next, out, err));
    EXPECT_EQ(err, QStringList({"Warning 10122: No valid profile found for node 'archive'",
                                "Warning 10001: Compilation completed with 1 warnings"}));
    // The streams of this compile take identifiers after the highest that a
    // node still holds.
    EXPECT_EQ(next.filterTags()->maxReplayId(), 47u);
    // Records are ordered by name, so "finance" is record 0. Its first tag 109 is the same as in a
    // home without any history; continuing after the old range of 500 to 526 would have given a
    // higher one.
    EXPECT_EQ(next.filterTags()->record(0).msName, QStringLiteral("finance"));
    EXPECT_EQ(next.filterTags()->record(0).muiFirst, 109u);
    QString const saved = readText(mHome.newRules() + QStringLiteral("/filtertags.frt"));
    EXPECT_TRUE(saved.contains(QStringLiteral("<replay maxid=\"47\"/>"))) << qPrintable(saved);
    // 42 is the first identifier after the 41 still held, and with the highest at 47 six have been
    // given out. The text searched for includes the line break and the indentation of the written
    // XML, so a change of layout fails here too.
    EXPECT_TRUE(readText(mHome.newRules() + QStringLiteral("/master@quarn-m/replayrules.cfg"))
                    .contains(QStringLiteral("<item name=\"ReplayId\" argtype=\"single\">\n            <value "
                                             "type=\"uint32\">42</value>")));
    // The range of "recent", which is issued first and so shows that the count of tags began again
    // at 1.
    EXPECT_TRUE(saved.contains(QStringLiteral("<tags first=\"1\" count=\"27\"/>")));
}

// ----------------------------------------------------- the program itself

namespace {

// Listens on port 0 of the loopback address, which makes the system pick a free port, and gives
// the port up when the probe is destroyed on return. A program pointed at it finds no hub there
// and has to run standalone. The result 0 means that the probe failed; callers assert against it.
unsigned closedPort()
{
    Quarn::TCPSocketListen probe(QStringLiteral("RulesBuilderProbe"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    return probe.isValid() ? probe.localAddress().getPort() : 0;
}

// The program run on its own on a copy of the fixture home.
struct HomeRun {
    // Prepares the home and the environment but starts nothing. A test that wants a changed home
    // must edit it between this constructor and start().
    explicit HomeRun(unsigned port)
    {
        // Constructors have to use the EXPECT forms: the ASSERT forms of googletest return from
        // the function, which a constructor does not allow.
        EXPECT_TRUE(mDir.isValid());
        mHome = mDir.filePath(QStringLiteral("home"));
        copyHome(mHome);
        EXPECT_TRUE(writeText(mDir.filePath(QStringLiteral("registry.cfg")), QByteArray()));
        // Starts from the environment of the test itself, so that the program still finds its
        // libraries, and then points the home, the registry and the hub port at this run's own
        // values.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), mHome);
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(port));
        mProcess.setProcessEnvironment(environment);
    }

    void start()
    {
        // Taken in whole seconds just before the start, as finish() does after the end. The
        // compile time written by the program, also in seconds, must lie between the two, both
        // ends included.
        mStarted = QDateTime::currentSecsSinceEpoch();
        mProcess.start(PROGRAM, QStringList());
    }

    void finish()
    {
        // A timeout leaves finish() here, and the output lists stay empty. The assertion ends this
        // function only; the calling test goes on with its own checks.
        ASSERT_TRUE(mProcess.waitForFinished(WAIT_MS));
        mFinished = QDateTime::currentSecsSinceEpoch();
        // A crash is told apart from a failed compile, because the exit code means something only
        // after a normal exit.
        EXPECT_EQ(mProcess.exitStatus(), QProcess::NormalExit);
        mOut = QString::fromUtf8(mProcess.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        mErr = QString::fromUtf8(mProcess.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString saves() const { return savesOf(mHome); }
    // An empty name gives the folder of new rules itself.
    QString newRules(QString const& name) const { return mHome + QStringLiteral("/runtime/tmp/rules/new/") + name; }

    // Replaces one text of a file of the home, which must hold it.
    void change(QString const& file, QString const& from, QString const& to) const
    {
        QString text = readText(mHome + QLatin1Char('/') + file);
        // A text that is not found would leave the home unchanged, and the variant would then test
        // nothing. When it is found, all its occurrences in the file are replaced.
        ASSERT_TRUE(text.contains(from)) << qPrintable(file) << ": " << qPrintable(from);
        text.replace(from, to);
        ASSERT_TRUE(writeText(mHome + QLatin1Char('/') + file, text.toUtf8()));
    }

    // A role of a profile of the home, set as the node manager writes it.
    void allow(QString const& file, QString const& role, bool allowed) const
    {
        // Spells out the role's entry as the profile file lays it out, line breaks and indentation
        // included. This arg() fills in the role and leaves %2 for the value.
        QString const item = QStringLiteral("<item name=\"%1\" argtype=\"list\">\n   <item name=\"Allowed\" "
                                            "argtype=\"single\">\n    <value type=\"bool\">%2</value>")
                                 .arg(role);
        // Looks for the opposite value and puts the wanted one in its place. Setting a role to the
        // value it already has therefore fails in change() instead of passing unnoticed.
        change(file, item.arg(allowed ? QStringLiteral("False") : QStringLiteral("True")),
               item.arg(allowed ? QStringLiteral("True") : QStringLiteral("False")));
    }

    // Declared before the process and so destroyed after it: QProcess ends a program that is still
    // running before the folder it works in is removed.
    QTemporaryDir mDir;
    QString mHome;
    QProcess mProcess;
    qint64 mStarted = 0;
    qint64 mFinished = 0;
    QStringList mOut;
    QStringList mErr;
};

// The golden file with its marks filled in: the saves folder, the
// checksums of the work files named, and the compile time.
QString expectedText(QString const& golden, QString const& saves, QString const& time)
{
    QString text = readText(GOLDEN + QLatin1Char('/') + golden);
    static QRegularExpression const CRC(QStringLiteral("@CRC:([^@]+)@"));
    QRegularExpressionMatch match;
    // Each round replaces one mark, such as "@CRC:history.sto@", and searches again from the
    // start, since the replacement moves the text behind it. The loop ends because a number never
    // forms a new mark.
    while ((match = CRC.match(text)).hasMatch()) {
        quint32 const crc = fileCrc(saves + QLatin1Char('/') + match.captured(1));
        // The checksum is printed as a signed 32-bit number, so 4294967295 appears as -1. It is
        // worked out from this run's copy of the file, so the golden text need not hold a number
        // that depends on the copy.
        text.replace(match.capturedStart(), match.capturedLength(), QString::number(static_cast<qint32>(crc)));
    }
    text.replace(SAVES_MARK, saves);
    text.replace(QStringLiteral("@TIME@"), time);
    return text;
}

} // namespace

// The program compiles the fixture home: exit 0, the compile log and the
// tag file as the golden files hold them.
TEST(HomeProgram, CompilesTheFixtureHomeIntoTheGoldenFiles)
{
    unsigned const port = closedPort();
    ASSERT_NE(port, 0u);
    HomeRun run(port);
    run.start();
    run.finish();
    // A compile with warnings still exits with 0; only errors change the exit code.
    EXPECT_EQ(run.mProcess.exitCode(), 0);
    EXPECT_EQ(run.mErr, QStringList({"Warning 10122: No valid profile found for node 'archive'",
                                     "Warning 10001: Compilation completed with 1 warnings"}));

    QString const tags = readText(run.newRules(QStringLiteral("filtertags.frt")));
    static QRegularExpression const COMPILED(QStringLiteral("<compiled time=\"(\\d+)\"/>"));
    QRegularExpressionMatch const compiled = COMPILED.match(tags);
    ASSERT_TRUE(compiled.hasMatch()) << qPrintable(tags);
    // The compile time cannot be known beforehand. It is read from the tag file, checked against
    // the start and end of the run, and then filled into the golden texts, so the rest of each
    // file can be compared exactly.
    qint64 const time = compiled.captured(1).toLongLong();
    EXPECT_GE(time, run.mStarted);
    EXPECT_LE(time, run.mFinished);
    EXPECT_EQ(tags, expectedText(QStringLiteral("home-filtertags.frt"), run.saves(), compiled.captured(1)));

    QString const log = readText(run.newRules(QStringLiteral("compileinfo.txt")));
    // The log is compared with the time from the tag file, so the two files must agree on the
    // moment of the compile.
    EXPECT_EQ(log, expectedText(QStringLiteral("home-compileinfo.txt"), run.saves(), compiled.captured(1)));
    // The console hears the information lines of the log.
    QStringList information = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Warnings go to the error stream and the other lines of the log to standard output, so
    // removing the warnings leaves what the console should show. This home gives no errors, so
    // they need no filter of their own.
    information.removeIf([](QString const& line) { return line.startsWith(QStringLiteral("Warning ")); });
    EXPECT_EQ(run.mOut, information);

    // Every node's folder as the golden folders hold it, the compile time in
    // place of their mark; nothing else.
    QDir const golden(GOLDEN + QStringLiteral("/home"));
    QStringList const nodes = golden.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // A golden folder that was not found would give an empty list, and the loop below would then
    // compare nothing. The fixed count rules that out.
    ASSERT_EQ(nodes.size(), 7);
    QStringList const entries =
        QDir(run.newRules(QString())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    QStringList expectedEntries = QStringList({"compileinfo.txt", "filtertags.frt"}) + nodes;
    // The listing of the rules folder mixes files and folders by name, so the two file names must
    // be sorted in among the node names before the lists can be equal.
    expectedEntries.sort();
    EXPECT_EQ(entries, expectedEntries);
    // The rules files write the same moment as a local date and time, where the tag file has
    // seconds since the epoch. Both forms come from the one value read above.
    QString const rulesTime =
        QDateTime::fromSecsSinceEpoch(time).toString(QStringLiteral("yyMMdd-hh:mm:ss"));
    for (QString const& node : nodes) {
        QStringList const files = QDir(golden.filePath(node)).entryList(QDir::Files, QDir::Name);
        // Compares the full list of names, hidden entries and folders included, so a file too many
        // in a node's folder fails just as a missing one does.
        EXPECT_EQ(QDir(run.newRules(node)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                  files)
            << qPrintable(node);
        for (QString const& file : files) {
            SCOPED_TRACE(qPrintable(node + QLatin1Char('/') + file));
            EXPECT_EQ(readText(run.newRules(node + QLatin1Char('/') + file)),
                      expectedText(QStringLiteral("home/") + node + QLatin1Char('/') + file, run.saves(), rulesTime));
        }
    }
}

// One change each to the fixture home: the exact lines on the standard
// error stream, a failed compile and no tag file.
TEST(HomeProgram, OneChangeVariantsFailWithTheirMessages)
{
    QString const archive = QStringLiteral("Warning 10122: No valid profile found for node 'archive'");
    QString const failed = QStringLiteral("Error 10000: Compilation failed");
    struct Variant {
        // The name labels a failure, the change is applied to the home before the program starts,
        // and the lines are the whole error stream in order. A "%1" in a line stands for the saves
        // folder, which is known only once the run has its home.
        char const* mpcName;
        std::function<void(HomeRun&)> mtChange;
        QStringList mtLines;
    };
    std::vector<Variant> const variants = {
        {"no profile",
         [](HomeRun& run) {
             // A missing profile is a warning by itself. The compile fails because sales3 has data
             // to send and may not be a source without a profile; 'archive' lacks one too, but has
             // no role to lose.
             ASSERT_TRUE(QFile::remove(profilesOf(run.mHome) + QStringLiteral("/sales3@host-s3.cfg")));
         },
         {"Warning 10122: No valid profile found for node 'sales3'",
          "Error 10135: Node sales3 is not permitted to be a source node",
           "  Let the node capture: on that node, with its suite stopped, configset -a T, then start it again.", archive, failed}},
        {"mirror not allowed",
         [](HomeRun& run) { run.allow(QStringLiteral("db/master/profiles/mirror@host-m.cfg"), "Mirror", false); },
         {"Error 10136: Node mirror is not permitted to be a mirror store",
          "  Let the node keep mirrors: on that node, with its suite stopped, configset -a M, then start it "
          "again.", archive, failed}},
        {"repository not allowed on the master's own profile",
         [](HomeRun& run) { run.allow(QStringLiteral("db/config/profile.cfg"), "Repository", false); },
         {"Error 10138: Node master is not permitted to be a repository",
          "  Let the node keep a repository: on that node, with its suite stopped, configset -a R, then start "
          "it again.", archive, failed}},
        {"a Windows target path on a Linux mirror",
         [](HomeRun& run) {
             // The mirror takes paths that begin with a slash, and a path with a drive letter does
             // not suit its system. The destination itself is still found, so the error is about
             // its path and not about an unknown store.
             run.change(QStringLiteral("db/saves/ui/finance-copy.des"), QStringLiteral("value=\"/mirror/finance\""),
                        QStringLiteral("value=\"D:\\Mirror\\finance\""));
         },
         {"Error 10110: Node 'mirror' cannot use replication destination 'Finance copy' for policy 'finance' because "
          "the target directory is incompatible with the destination OS",
          archive, failed}},
        {"one store name in two definitions",
         [](HomeRun& run) {
             // Both definitions now give "dailystore", while their files and their shown names,
             // "History" and "Daily", still differ. The check goes by this inner name.
             run.change(QStringLiteral("db/saves/ui/history.sto"), QStringLiteral("value=\"historystore\""),
                        QStringLiteral("value=\"dailystore\""));
         },
         {"Error 10171: Repository store names 'dailystore' is used in multiple repository store definitions",
          "  Each .sto gives its store's name in destinationPathLineEdit, and no two give the same, on "
          "whichever nodes they are kept: give one of them another name (docs/workfiles.md, \"Repository "
          "store\").", archive,
          failed}},
        {"a missing policy file",
         [](HomeRun& run) { ASSERT_TRUE(QFile::remove(run.saves() + QStringLiteral("/lockdown.plc"))); },
         {"Warning 10079: Failed to read policy 'lockdown'", "Error 10006: No elements found in policy 'lockdown'",
          archive, failed}},
        {"one policy over two movers",
         [](HomeRun& run) {
             QString const file = QStringLiteral("db/saves/ui/dataflow.dfl");
             // Gives the source box 1 a second way out, to mover 8, beside the one to mover 2.
             run.change(file, QStringLiteral("<Id value=\"1\"/>\n      <Connection direction=\"from\" id=\"2\"/>"),
                        QStringLiteral("<Id value=\"1\"/>\n      <Connection direction=\"from\" id=\"2\"/>\n"
                                       "      <Connection direction=\"from\" id=\"8\"/>"));
             // Gives the mirror box 3 the matching second way in, since a link has to be written
             // on both of its elements.
             run.change(file, QStringLiteral("<Id value=\"3\"/>\n      <Connection direction=\"to\" id=\"2\"/>"),
                        QStringLiteral("<Id value=\"3\"/>\n      <Connection direction=\"to\" id=\"2\"/>\n"
                                       "      <Connection direction=\"to\" id=\"8\"/>"));
             // Mover 8 completes a second path 1, 8, 3 beside 1, 2, 3, and both carry "finance"
             // from fin to mirror. The fault is reported at both ends: the sender uses two movers,
             // and the receiver gets two routes, which differ in mover id and schedule. The
             // expected lines have no warning about 'archive', as the compile ends before it.
             run.change(file, QStringLiteral("  </Section>\n  <Section id=\"Office\">"),
                        QStringLiteral("    <Node type=\"DataMover\" name=\"Continuous\">\n"
                                       "      <Id value=\"8\"/>\n"
                                       "      <Connection direction=\"to\" id=\"1\"/>\n"
                                       "      <Connection direction=\"from\" id=\"3\"/>\n"
                                       "      <HasSchedule value=\"True\"/>\n"
                                       "      <ScheduleFile><Details filename=\"@SAVES@/bandwidth.sch\"/></ScheduleFile>\n"
                                       "      <DetailsScreen><UiValues><Policiestoroute>\n"
                                       "        <PolicyCheckBox1 type=\"QCheckBox\" value=\"Checked\" "
                                       "policyname=\"finance\"/>\n"
                                       "      </Policiestoroute></UiValues></DetailsScreen>\n"
                                       "    </Node>\n"
                                       "  </Section>\n  <Section id=\"Office\">")
                            .replace(SAVES_MARK, run.saves()));
         },
         {"Error 10132: Node fin cannot send policy 'finance' to node mirror via more than one mover",
          "Error 10119: Node mirror receives policy 'finance' from fin via more than one route", failed}},
        {"a malformed work file",
         [](HomeRun& run) {
             ASSERT_TRUE(writeText(run.saves() + QStringLiteral("/history.sto"), "<root><Store name=\"History\">\n"));
         },
         {QStringLiteral("Error 10098: Error reading '%1/history.sto' Premature end of document. Line 2 Col 0"),
          archive, failed}},
        {"filter rules over the driver's limit",
         [](HomeRun& run) {
             QStringList paths;
             // Padding to three digits gives area000 to area599, 600 different paths of equal
             // length. Together they make the filter rules too large for each of the three nodes
             // that have "recent", so the error is expected three times.
             for (int i = 0; i < 600; ++i)
                 paths.append(QStringLiteral("/srv/projects/area%1").arg(i, 3, 10, QLatin1Char('0')));
             // The paths are separated by a character reference because XML turns a plain line
             // break inside an attribute value into a space, which would join them into a single
             // path.
             run.change(QStringLiteral("db/saves/ui/recent.cls"), QStringLiteral("value=\"/srv/projects\""),
                        QStringLiteral("value=\"") + paths.join(QStringLiteral("&#10;")) + QLatin1Char('"'));
         },
         {archive, "Error 10009: The filter rules for 'sales1' exceed the maximum filter rules file size",
          "Error 10009: The filter rules for 'sales2' exceed the maximum filter rules file size",
          "Error 10009: The filter rules for 'sales3' exceed the maximum filter rules file size", failed}},
        {"a staged policy without a repository stream",
         [](HomeRun& run) {
             // The pattern runs on to the mover with Id 6, so that it picks the tick of one
             // particular box and not a like one elsewhere in the file. The value is left open,
             // and the same text serves for searching and for replacing.
             QString const box = QStringLiteral("<OperationCheckBox11 type=\"QCheckBox\" value=\"%1\" "
                                                "policyname=\"nightly\" operationnodeid=\"1\"/>\n"
                                                "          </Store1>\n        </UiValues>\n      </DetailsScreen>\n"
                                                "    </Node>\n    <Node type=\"DataMover\" name=\"Batch\">\n"
                                                "      <Id value=\"6\"/>");
             // The master now keeps nothing of "nightly" in that box, while cloud is still to
             // receive it through the master. What is staged onwards needs a repository stream to
             // carry it, so the master gets the warning and cloud the error.
             run.change(QStringLiteral("db/saves/ui/dataflow.dfl"), box.arg(QStringLiteral("Checked")),
                        box.arg(QStringLiteral("Unchecked")));
         },
         {"Warning 10123: Policy 'nightly' is selected on target node 'master' but has no operations selected",
          "  Tick the operations the store takes in dataflow.dfl: <OperationCheckBox<policy><Id> "
          "type=\"QCheckBox\" value=\"Checked\" policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, <Id> the "
          "operation's Id in the policy's .opr.", archive,
          "Error 10164: Node 'cloud' cannot receive policy 'nightly' because that policy has no operations selected "
          "in the repository on node 'master'",
          failed}},
        {"no authorized proxy",
         [](HomeRun& run) {
             // In the unchanged home this entry stands for fin@host-f, although case and host
             // differ. The new name matches no node of the home, so nas is left without a node to
             // act for it.
             run.change(QStringLiteral("db/saves/ui/nas.for"), QStringLiteral("FIN@elsewhere"),
                        QStringLiteral("spare@host-z"));
         },
         {"Error 10169: Node nas has unknown/undefined proxy defined", archive, failed}},
    };

    // One port serves all the runs, because none of them listens on it: each only has to find that
    // no hub answers there.
    unsigned const port = closedPort();
    ASSERT_NE(port, 0u);
    // A HomeRun holds a QProcess, which can be neither copied nor moved, so the vector keeps
    // pointers and can grow without touching the runs.
    std::vector<std::unique_ptr<HomeRun>> runs;
    for (Variant const& variant : variants) {
        runs.push_back(std::make_unique<HomeRun>(port));
        variant.mtChange(*runs.back());
    }
    // All programs are started before the first is waited for, so they run side by side. This
    // works because each has its own home and registry file.
    for (auto& run : runs)
        run->start();
    for (std::size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE(variants[v].mpcName);
        HomeRun& run = *runs[v];
        run.finish();
        EXPECT_EQ(run.mProcess.exitCode(), 1);
        // A copy, because the variants are constant and replaceInStrings() changes the list it is
        // called on.
        QStringList expected = variants[v].mtLines;
        expected.replaceInStrings(QStringLiteral("%1"), run.saves());
        EXPECT_EQ(run.mErr, expected);
        // A failed compile prints no information lines, so everything it has to say is on the
        // error stream.
        EXPECT_EQ(run.mOut, QStringList());
        // A failed compile leaves its log and nothing else: no node's rules,
        // no tag file.
        EXPECT_EQ(QDir(run.newRules(QString())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"compileinfo.txt"}));
        // The log of a failed compile holds the same lines as the error stream in the same order,
        // with one line break at the end.
        EXPECT_EQ(readText(run.newRules(QStringLiteral("compileinfo.txt"))), lines(expected) + '\n');
    }
}
