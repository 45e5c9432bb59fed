/*
 * Reads data flow drawings against a fixed set of groups and policies and checks the elements and
 * the messages that result. The fixture copies the test files into a temporary folder, prepare()
 * loads what a drawing refers to, and read() then reads the drawing and returns its messages along
 * with a text table of the graph. The describe() functions write that table, so an expected graph
 * can be given as plain text. Policies are known by their place in the compiler's list, so the
 * order in which prepare() loads them is part of the expected results. A compiler serves one
 * drawing.
 */
#include "rulesbuilder/dataflowgraph.h"

#include "rulesbuilder/policy.h"
#include "rulesbuilder/resources.h"

#include "rulesbuildertest.h"

#include <QTextStream>

#include <unistd.h>

#include <vector>

using namespace RulesBuilderTest;

namespace {

// Shows policies by name, in the order of the list: [0,1] becomes [finance,recent]. An index
// outside the policy list is printed as the bare number, so a wrong one turns up in the table
// instead of stopping the test.
QString indexes(QList<int> const& list, QList<Policy*> const& policies)
{
    QStringList names;
    for (int index : list)
        names.append(index >= 0 && index < policies.size() ? policies.at(index)->name() : QString::number(index));
    return QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Used for operation ids, which have no list to be looked up in, so they stay numbers: ops=[1,2].
QString numbers(QList<int> const& list)
{
    QStringList texts;
    for (int value : list)
        texts.append(QString::number(value));
    return QLatin1Char('[') + texts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Writes the mover's id and then the machines passed, as in 2:[M@host-m,R@host-r]. A hop with a
// schedule has the file behind a bar. An invalid route, which is what the sources in the tables
// have, gives "none".
QString describe(Route const& route)
{
    if (!route.isValid())
        return QStringLiteral("none");
    QStringList hops;
    for (RouteHop const& hop : route.hops())
        hops.append(hop.moNode.fullName() + (hop.msSchedule.isEmpty() ? QString() : QLatin1Char('|') + hop.msSchedule));
    return QString::number(route.moverId()) + QStringLiteral(":[") + hops.join(QLatin1Char(',')) + QLatin1Char(']');
}

// A target without mirror settings gives "-". Flags are turned into int to print as 0 or 1, and
// the mask is printed in octal, the usual notation for file modes, so 640 in a table is the octal
// value.
QString describe(MirrorParams const& mirror)
{
    if (!mirror.defined())
        return QStringLiteral("-");
    return QStringLiteral("%1>%2 keep=%3 latest=%4 override=%5 %6:%7 mask=%8")
        .arg(mirror.sourcePath(), mirror.targetPath())
        .arg(int(mirror.keepDestFiles()))
        .arg(int(mirror.syncToLatest()))
        .arg(int(mirror.securityOverride()))
        .arg(mirror.securityUser(), mirror.securityGroup())
        .arg(mirror.securityUMask(), 0, 8);
}

// Every field of every element, send and target, one line each.
QString describe(DataFlowGraph const& graph, QList<Policy*> const& policies)
{
    QString text;
    QTextStream out(&text);
    // The number that opens a line is the element's place in the graph, and "from" refers to such
    // a number: a receiver gives the place of its source, a source its own. Adding, dropping or
    // reordering elements therefore changes the numbers in the lines that follow as well.
    for (int e = 0; e < graph.elementCount(); ++e) {
        DataFlowGraph::Element const& element = graph.element(e);
        out << e << (element.mbIsSource ? " source " : " receiver ") << element.moName.fullName()
            << " group=" << int(element.mbIsGroup) << " from=" << element.miSourceIndex
            << " route=" << describe(element.moRoute) << " cont=" << indexes(element.mtContinuousPolicies, policies)
            << " batch=" << indexes(element.mtBatchPolicies, policies) << '\n';
        // The schedule is printed as flag and file, so a send without one ends in "schedule=0:"
        // with nothing after the colon.
        for (auto const& send : element.mtSends)
            out << "  send id=" << send->id() << " kind=" << send->index() << " to=" << send->destination().fullName()
                << " forwards=" << indexes(send->forwardPolicies(), policies)
                << " compression=" << int(send->netCompression()) << " schedule=" << int(send->hasSchedule()) << ':'
                << send->scheduleFile() << '\n';
        // The policy appears as name/index, both taken from the target. A mismatch between the
        // two, for example after a change in the policy order, becomes visible this way.
        for (auto const& target : element.mtTargets)
            out << "  target '" << target->msStoreName << "' label='" << target->msStoreLabel
                << "' file=" << target->msStoreFile << " type=" << target->miProcessingType
                << " kind=" << target->miMoverKind << " policy=" << target->msPolicyName << '/' << target->miPolicyIndex
                << " ops=" << numbers(target->mtOperations) << " node=" << target->miNodeId
                << " store=" << target->miDataStore << " mirror=" << describe(target->moMirror) << '\n';
    }
    out.flush();
    return text;
}

// Drawings read as the compiler reads them: the resource group "Sales" and
// the policies finance (0), recent (1), dated (2), lockdown (3), chained (4)
// and mailbox (5) first.
class DataFlowGraphTest : public ::testing::Test {
protected:
    // Runs again before every test, so changes to the copied files do not reach the next one.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSaves = mDir.path();
        copyFixtures(mSaves);
        // A schedule file that exists only as a link to a real one. flow-schedules.dfl names
        // linked.sch and expects the same "not found" warning as for a file that is not there, so
        // the link has to be in place before that drawing is read.
        ASSERT_EQ(::symlink(qPrintable(mSaves + QStringLiteral("/bandwidth.sch")),
                            qPrintable(mSaves + QStringLiteral("/linked.sch"))),
                  0);
    }

    // A compiler with the groups and policies read; nothing may be reported.
    void prepare(Compiler& compiler)
    {
        // Set before the first file is read, so that the group, the policies and the drawing are
        // all read with the same saves folder.
        compiler.setUiSavesDir(mSaves);
        QStringList const messages = reported([&] {
            auto* group = new Resources(mSaves + QStringLiteral("/Sales.res"), &compiler);
            group->read();
            compiler.resourceGroups().append(group);
            // The position in this list is the policy's index in the compiler and the number
            // behind the slash in the tables, as in policy=dated/2. New names belong at the end;
            // one inserted earlier would shift the expected numbers.
            for (char const* name : {"finance", "recent", "dated", "lockdown", "chained", "mailbox"}) {
                auto* policy =
                    new Policy(mSaves + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".plc"),
                               compiler.classifications(), compiler.operations(), &compiler);
                // Read before it is appended, so the list holds loaded policies by the time a
                // drawing looks them up by name.
                policy->read();
                compiler.policies().append(policy);
            }
        });
        // This assertion leaves prepare() only. The caller goes on, but the test is already marked
        // as failed, so trouble in the shared files shows here and not just as a puzzling
        // difference in some drawing.
        ASSERT_EQ(lines(messages), QString());
    }

    // Reads a drawing; its messages, with the saves folder as @SAVES@.
    QStringList read(Compiler& compiler, QString const& drawing, QString& table)
    {
        // Has to come first: the graph is constructed with the compiler's groups and policies and
        // resolves the names in the drawing against them.
        prepare(compiler);
        auto* graph = new DataFlowGraph(mSaves + QLatin1Char('/') + drawing, compiler.resourceGroups(),
                                        compiler.policies(), &compiler);
        compiler.dataFlows().append(graph);
        // Both the reading and the dump run inside the capture, so a message from either would end
        // up in the result and break the comparison.
        QStringList messages = reported([&] {
            graph->read();
            graph->dump();
        });
        // The temporary folder has a different name in each run. Replacing it with the mark, here
        // and in the messages below, allows expected texts such as @SAVES@/bandwidth.sch.
        table = describe(*graph, compiler.policies()).replace(mSaves, SAVES_MARK);
        for (QString& line : messages)
            line.replace(mSaves, SAVES_MARK);
        return messages;
    }

    QTemporaryDir mDir;
    // The path of mDir, kept as a string because it is put in front of every file name.
    QString mSaves;
};

// A drawing that must read without a message, with the table it has to give.
struct Drawing {
    char const* mpcFile;
    // Must match describe() to the character, including the line break after the last element.
    char const* mpcTable;
};

} // namespace

// The well-formed drawings: no message, and these elements.
TEST_F(DataFlowGraphTest, DrawingsGiveTheirElements)
{
    // kind is 1 for a continuous mover, 2 for batch and 3 for a symmetric one. A receiver reached
    // by batch has its policies under batch, otherwise under cont. In flow-relay, A sends finance
    // and recent over mover 2 to M, and mover 4 passes only recent on to R, so R lists recent
    // alone. Its route still begins with 2, the mover that left A, and names both machines. The
    // machine at the end of a chain is listed before the one that relays to it, so R is element 1
    // and M is 2.
    std::vector<Drawing> const drawings = {
        {"flow-mirror.dfl",
         "0 source A@host-a group=0 from=0 route=none cont=[finance] batch=[finance]\n"
         "  send id=2 kind=1 to=M@host-m forwards=[finance] compression=1 schedule=1:@SAVES@/bandwidth.sch\n"
         "1 receiver M@host-m group=0 from=0 route=2:[M@host-m|@SAVES@/bandwidth.sch] cont=[finance] batch=[]\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=3 "
         "store=-1 mirror=-\n"},
        // A group source in batch to a repository with two stores.
        {"flow-grouprepo.dfl",
         "0 source Sales group=1 from=0 route=none cont=[dated,recent] batch=[dated,recent]\n"
         "  send id=2 kind=2 to=R@host-r forwards=[dated,recent] compression=0 schedule=0:\n"
         "1 receiver R@host-r group=0 from=0 route=2:[R@host-r] cont=[] batch=[dated,recent]\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=2 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"
         "  target 'History' label='' file=history.sto type=2 kind=2 policy=recent/1 ops=[2] node=3 store=-1 "
         "mirror=-\n"},
        // A -> continuous -> M -> batch -> R: M holds what A forwards, R what
        // the second mover forwards; R's box for finance, which does not reach
        // it, makes no target.
        {"flow-relay.dfl",
         "0 source A@host-a group=0 from=0 route=none cont=[finance,recent] batch=[finance,recent]\n"
         "  send id=2 kind=1 to=M@host-m forwards=[finance,recent] compression=0 schedule=0:\n"
         "1 receiver R@host-r group=0 from=0 route=2:[M@host-m,R@host-r] cont=[] batch=[recent]\n"
         "  target 'History' label='' file=history.sto type=2 kind=2 policy=recent/1 ops=[2] node=5 store=-1 "
         "mirror=-\n"
         "2 receiver M@host-m group=0 from=0 route=2:[M@host-m] cont=[finance,recent] batch=[]\n"
         "  send id=4 kind=2 to=R@host-r forwards=[recent] compression=0 schedule=0:\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=3 "
         "store=-1 mirror=-\n"},
        // The batch hop to R forwards dated, which R does not store: dropped.
        {"flow-unused.dfl",
         "0 source A@host-a group=0 from=0 route=none cont=[finance,dated] batch=[finance,dated]\n"
         "  send id=2 kind=1 to=M@host-m forwards=[finance] compression=0 schedule=0:\n"
         "1 receiver M@host-m group=0 from=0 route=2:[M@host-m] cont=[finance] batch=[]\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=3 "
         "store=-1 mirror=-\n"
         "2 receiver R@host-r group=0 from=0 route=4:[R@host-r] cont=[] batch=[dated]\n"},
        // Both directions of a symmetric mover, one target on each machine.
        {"flow-symmetric.dfl",
         "0 source A@host-a group=0 from=0 route=none cont=[recent] batch=[recent]\n"
         "  send id=1 kind=3 to=B@host-b forwards=[recent] compression=0 schedule=0:\n"
         "1 receiver B@host-b group=0 from=0 route=1:[B@host-b] cont=[recent] batch=[]\n"
         "  target 'B (3) Projects' label='Projects' file= type=4 kind=3 policy=recent/1 ops=[1] node=3 store=-1 "
         "mirror=/srv/projects/>/srv/projects/ keep=1 latest=1 override=1 projects:staff mask=640\n"
         "2 source B@host-b group=0 from=2 route=none cont=[recent] batch=[]\n"
         "  send id=3 kind=3 to=A@host-a forwards=[recent] compression=0 schedule=0:\n"
         "3 receiver A@host-a group=0 from=2 route=3:[A@host-a] cont=[recent] batch=[]\n"
         "  target 'A (1) Projects' label='Projects' file= type=4 kind=3 policy=recent/1 ops=[2] node=1 store=-1 "
         "mirror=/srv/projects/>/srv/projects/ keep=1 latest=1 override=0 : mask=0\n"},
        // A repository staging to a foreign destination.
        {"flow-staging.dfl",
         "0 source A@host-a group=0 from=0 route=none cont=[dated] batch=[dated]\n"
         "  send id=2 kind=1 to=R@host-r forwards=[dated] compression=0 schedule=0:\n"
         "1 receiver F@cloud-f group=0 from=0 route=2:[R@host-r,F@cloud-f] cont=[] batch=[dated]\n"
         "  target 'Cloud' label='' file=cloud.des type=3 kind=2 policy=dated/2 ops=[1] node=5 store=-1 mirror=-\n"
         "2 receiver R@host-r group=0 from=0 route=2:[R@host-r] cont=[dated] batch=[]\n"
         "  send id=4 kind=2 to=F@cloud-f forwards=[dated] compression=0 schedule=0:\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=1 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"},
        {"flow-foreignsource.dfl",
         "0 source nas@host-n group=0 from=0 route=none cont=[dated] batch=[dated]\n"
         "  send id=2 kind=2 to=R@host-r forwards=[dated] compression=0 schedule=0:\n"
         "1 receiver R@host-r group=0 from=0 route=2:[R@host-r] cont=[] batch=[dated]\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=2 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"},
        // A group drawn twice is one source with the policies of both; a
        // machine drawn twice is two.
        {"flow-drawntwice.dfl",
         "0 source Sales group=1 from=0 route=none cont=[dated,recent] batch=[dated,recent]\n"
         "  send id=2 kind=2 to=R@host-r forwards=[dated] compression=0 schedule=0:\n"
         "  send id=5 kind=1 to=S@host-s forwards=[recent] compression=0 schedule=0:\n"
         "1 receiver R@host-r group=0 from=0 route=2:[R@host-r] cont=[] batch=[dated]\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=2 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"
         "2 receiver S@host-s group=0 from=0 route=5:[S@host-s] cont=[recent] batch=[]\n"
         "  target 'History' label='' file=history.sto type=2 kind=1 policy=recent/1 ops=[2] node=6 store=-1 "
         "mirror=-\n"
         "3 source A@host-a group=0 from=3 route=none cont=[dated] batch=[dated]\n"
         "  send id=8 kind=2 to=R@host-r forwards=[dated] compression=0 schedule=0:\n"
         "4 receiver R@host-r group=0 from=3 route=8:[R@host-r] cont=[] batch=[dated]\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=2 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"
         "5 source A@host-a group=0 from=5 route=none cont=[dated] batch=[dated]\n"
         "  send id=8 kind=2 to=R@host-r forwards=[dated] compression=0 schedule=0:\n"
         "6 receiver R@host-r group=0 from=5 route=8:[R@host-r] cont=[] batch=[dated]\n"
         "  target 'Daily' label='' file=daily.sto type=2 kind=2 policy=dated/2 ops=[1] node=3 store=-1 mirror=-\n"},
        // A mover of no known kind passes nothing, without a message: its hop
        // is dropped, and so are the source that sends nothing and what was
        // made for it.
        {"flow-unknownmover.dfl", ""},
    };
    // The drawings do not depend on each other: a failure in one is recorded and the rest still
    // run.
    for (Drawing const& drawing : drawings) {
        SCOPED_TRACE(drawing.mpcFile);
        // A new compiler each time. Its lists and counters would otherwise carry over, and a
        // second prepare() would append every policy again.
        Compiler compiler(1);
        QString table;
        QStringList const messages = read(compiler, QString::fromLatin1(drawing.mpcFile), table);
        EXPECT_EQ(lines(messages), QString());
        // Compared as std::string, which the test library prints readably when the tables differ.
        EXPECT_EQ(table.toStdString(), drawing.mpcTable);
        // Checks the counters apart from the text, so an error that is counted without a captured
        // message is noticed too.
        EXPECT_EQ(compiler.errorCount() + compiler.warningCount(), 0u);
    }
}

// Each faulty drawing reports exactly these lines, in order.
TEST_F(DataFlowGraphTest, FaultyDrawingsReportTheirMessages)
{
    // A drawing with the messages it must cause. An error does not have to empty the graph, so
    // some cases also give the elements that remain.
    struct Faulty {
        char const* mpcFile;
        // One entry for each reported line. An indented entry is the advice that belongs to the
        // message before it and is compared like the others.
        std::vector<char const*> mtLines;
        char const* mpcTable = nullptr; // the elements, where they show the point
    };
    // The advice speaks of dataflow.dfl whatever the drawing is called. Several cases show how far
    // a fault reaches. In flow-symtwo the first destination keeps both directions: A sends over id
    // 1 to B, whose target sits on node 3, and B sends back as a source of its own over id 3; only
    // the second destination is refused. In flow-unknownpolicy the policy that exists still
    // travels from A to M. In flow-schedules a missing schedule is a warning, given once for each
    // mover concerned.
    std::vector<Faulty> const cases = {
        {"nosuch.dfl", {"Error 10046: Failed to read data flow definition file"}},
        {"badxml.plc", {}}, // replaced below by a drawing that does not parse
        {"flow-unknowngroup.dfl",
         {"Error 10042: Unknown resource group 'Nosuch' found in data flow",
          "Error 10043: Source node 'Nosuch' has no selected policies",
           "  Tick a policy on the source in dataflow.dfl: <PolicyCheckBox<name> type=\"QCheckBox\" "
           "value=\"Checked\" policyname=\"<name>\"/> in its UiValues."}},
        {"flow-emptygroup.dfl", {"Error 10172: Source group 'Sales' has no selected policies"}},
        {"flow-notick.dfl", {"Error 10043: Source node 'A' has no selected policies",
         "  Tick a policy on the source in dataflow.dfl: <PolicyCheckBox<name> type=\"QCheckBox\" "
         "value=\"Checked\" policyname=\"<name>\"/> in its UiValues."}},
        // Only boxes ticked exactly so count, each policy once.
        {"flow-unknownpolicy.dfl",
         {"Error 10055: Data flow references unknown policy 'nosuch'",
          "  A policyname in dataflow.dfl names a policy file <name>.plc of the saves folder: correct the "
          "name, or save the policy first."},
         "0 source A@host-a group=0 from=0 route=none cont=[finance] batch=[finance]\n"
         "  send id=2 kind=1 to=M@host-m forwards=[finance] compression=0 schedule=0:\n"
         "1 receiver M@host-m group=0 from=0 route=2:[M@host-m] cont=[finance] batch=[]\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=3 "
         "store=-1 mirror=-\n"},
        {"flow-loosemover.dfl", {"Error 10044: Data flow contains mover with no node(s) pointing to it",
         "  Link the mover from its source at both ends in dataflow.dfl: the source's Connection "
         "direction=\"from\" id=\"<mover's Id>\", the mover's direction=\"to\" id=\"<source's Id>\"."}},
        {"flow-loosedest.dfl",
         {"Error 10045: Data flow contains destination 'M' with no source/mover connected to it",
          "  Link the destination to its mover at both ends in dataflow.dfl: the mover's <Connection "
          "type=\"Flow\" direction=\"from\" id=\"<destination's Id>\"/>, the destination's direction=\"to\" "
          "id=\"<mover's Id>\" (docs/workfiles.md, \"Data flow\")."}},
        {"flow-missingdest.dfl",
         {"Warning 10112: Data flow contains Mover with missing destination node",
          "Error 10054: Node 'A' is connected to a mover that has no destination",
           "  Give the mover a destination in dataflow.dfl, linked at both ends (docs/workfiles.md, \"Data "
           "flow\")."}},
        // The mover's other destination is still served.
        {"flow-invaliddest.dfl",
         {"Error 10113: Data flow contains Mover with invalid destination node type"},
         "0 source A@host-a group=0 from=0 route=none cont=[finance] batch=[finance]\n"
         "  send id=2 kind=1 to=M@host-m forwards=[finance] compression=0 schedule=0:\n"
         "1 receiver M@host-m group=0 from=0 route=2:[M@host-m] cont=[finance] batch=[]\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=4 "
         "store=-1 mirror=-\n"},
        {"flow-nodest.dfl", {"Error 10054: Node 'A' is connected to a mover that has no destination",
         "  Give the mover a destination in dataflow.dfl, linked at both ends (docs/workfiles.md, \"Data "
         "flow\")."}},
        {"flow-movernopolicies.dfl", {"Error 10047: Mover between 'A' and 'M' has no selected policies"}},
        // The onward link is not the machine's first child; no hop, no
        // reverse source.
        {"flow-symonward.dfl", {"Error 10048: Symetric mover items may not have onward connections"}, ""},
        // No hop and no reverse source.
        {"flow-symgroup.dfl", {"Error 10049: Symetric mover source items may not be used with resource groups"}, ""},
        // The first destination is served, the second refused.
        {"flow-symtwo.dfl",
         {"Error 10050: Symetric movers may have only one destination"},
         "0 source A@host-a group=0 from=0 route=none cont=[recent] batch=[recent]\n"
         "  send id=1 kind=3 to=B@host-b forwards=[recent] compression=0 schedule=0:\n"
         "1 receiver B@host-b group=0 from=0 route=1:[B@host-b] cont=[recent] batch=[]\n"
         "  target 'B (3) Projects' label='Projects' file= type=4 kind=3 policy=recent/1 ops=[1] node=3 store=-1 "
         "mirror=/srv/projects/>/srv/projects/ keep=1 latest=1 override=0 : mask=0\n"
         "2 source B@host-b group=0 from=2 route=none cont=[recent] batch=[]\n"
         "  send id=3 kind=3 to=A@host-a forwards=[recent] compression=0 schedule=0:\n"
         "3 receiver A@host-a group=0 from=2 route=3:[A@host-a] cont=[recent] batch=[]\n"},
        {"flow-symself.dfl", {"Error 10051: Symetric mover cannot connect a node to itself"}},
        // A, which then sends nothing, goes with what was made for it; the
        // reverse source behind it is renumbered and still names itself.
        {"flow-symnopolicies.dfl",
         {"Error 10052: Symetric mover does not contain any selected policies"},
         "0 source B@host-b group=0 from=0 route=none cont=[recent] batch=[]\n"
         "  send id=3 kind=3 to=A@host-a forwards=[] compression=0 schedule=0:\n"
         "1 receiver A@host-a group=0 from=0 route=3:[A@host-a] cont=[] batch=[]\n"},
        {"flow-unknownstorepolicy.dfl", {"Error 10117: Data flow node 'M' references unknown policy 'nosuch'",
         "  A policyname in dataflow.dfl names a policy file <name>.plc of the saves folder: correct the "
         "name, or save the policy first."}},
        {"flow-noops.dfl",
         {"Warning 10123: Policy 'finance' is selected on target node 'M' but has no operations selected",
          "  Tick the operations the store takes in dataflow.dfl: <OperationCheckBox<policy><Id> "
          "type=\"QCheckBox\" value=\"Checked\" policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, <Id> the "
          "operation's Id in the policy's .opr."}},
        {"flow-unnamed.dfl",
         {"Error 10150: Unnamed replicate operation found in policy 'chained'",
          "Warning 10123: Policy 'chained' is selected on target node 'M' but has no operations selected",
           "  Tick the operations the store takes in dataflow.dfl: <OperationCheckBox<policy><Id> "
           "type=\"QCheckBox\" value=\"Checked\" policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, <Id> the "
           "operation's Id in the policy's .opr."}},
        {"flow-nosuchop.dfl",
         {"Error 10150: No data operation of policy 'chained' has the Id 7 that store 'Copy' on M selects",
          "Warning 10123: Policy 'chained' is selected on target node 'M' but has no operations selected",
           "  Tick the operations the store takes in dataflow.dfl: <OperationCheckBox<policy><Id> "
           "type=\"QCheckBox\" value=\"Checked\" policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, <Id> the "
           "operation's Id in the policy's .opr."}},
        {"flow-mirrorcdp.dfl",
         {"Error 10151: Mirror store 'Copy' on M cannot process CDP operation 'Every change' in policy 'recent'",
          "  A mirror takes a policy's Mirror operation only: add to the policy's .opr a DataOperation with "
          "defaultname=\"Mirror\", linked into its chain, and tick on the mirror only its OperationCheckBox "
          "(docs/workfiles.md, \"Mirror destination\")."}},
        {"flow-repoblock.dfl",
         {"Error 10071: Policy 'lockdown' is not a replication policy and cannot be sent from A to R",
          "Error 10152: Repository 'Vault' on R cannot process block operation 'Freeze' in policy 'lockdown'",
           "  A repository store takes a policy's Cdp, Version, Backup, Mirror and Index operations: untick the "
           "others on the store in dataflow.dfl."}},
        // Recorded all the same; over the continuous mover without a message.
        {"flow-batchcdp.dfl",
         {"Error 10153: Batch mode repository 'History' on R cannot process CDP operation 'Every change' in policy "
          "'recent'"},
         "0 source A@host-a group=0 from=0 route=none cont=[recent] batch=[recent]\n"
         "  send id=2 kind=2 to=R@host-r forwards=[recent] compression=0 schedule=0:\n"
         "  send id=4 kind=1 to=S@host-s forwards=[recent] compression=0 schedule=0:\n"
         "1 receiver R@host-r group=0 from=0 route=2:[R@host-r] cont=[] batch=[recent]\n"
         "  target 'History' label='' file=history.sto type=2 kind=2 policy=recent/1 ops=[1,2] node=3 store=-1 "
         "mirror=-\n"
         "2 receiver S@host-s group=0 from=0 route=4:[S@host-s] cont=[recent] batch=[]\n"
         "  target 'History' label='' file=history.sto type=2 kind=1 policy=recent/1 ops=[1,2] node=5 store=-1 "
         "mirror=-\n"},
        {"flow-foreigncdp.dfl",
         {"Error 10156: Foreign node F cannot process CDP operation 'Every change' in policy 'recent'"}},
        {"flow-symnopaths.dfl",
         {"Error 10133: Symetric mirror on B is on an invalid path: ",
          "Error 10090: Policy 'mailbox' selected for symetric replication on B has no paths in its' data "
          "classification"}},
        {"flow-sympaths.dfl",
         {"Error 10091: Policy 'finance' selected for symetric replication on B has more than one path in its' data "
          "classification"}},
        {"flow-twomovers.dfl",
         {"Error 10060: Node 'X' receives policy data for policy 'finance' generated by source 'A' from more than one "
          "mover"}},
        // The target is reported, then dropped.
        {"flow-notreceived.dfl",
         {"Error 10063: Node 'B' has processing instructions for policy 'dated' yet does not receive that policy"},
         "0 source A@host-a group=0 from=0 route=none cont=[recent] batch=[recent]\n"
         "  send id=1 kind=3 to=B@host-b forwards=[recent] compression=0 schedule=0:\n"
         "1 receiver B@host-b group=0 from=0 route=1:[B@host-b] cont=[recent] batch=[]\n"
         "2 source B@host-b group=0 from=2 route=none cont=[recent] batch=[]\n"
         "  send id=3 kind=3 to=A@host-a forwards=[recent] compression=0 schedule=0:\n"
         "3 receiver A@host-a group=0 from=2 route=3:[A@host-a] cont=[recent] batch=[]\n"},
        // R gets recent twice from A, into two stores with the same operation:
        // one shared operation is a conflict.
        {"flow-conflict.dfl", {"Error 10064: Node 'R' has conflicting processing instructions for policy 'recent"}},
        // The walk stops where the loop closes; what was reached before stays.
        {"flow-loop.dfl",
         {"Error 10179: Data flow contains a loop through 'M1'"},
         "0 source A@host-a group=0 from=0 route=none cont=[finance] batch=[finance]\n"
         "  send id=2 kind=1 to=M1@host-m1 forwards=[finance] compression=0 schedule=0:\n"
         "1 receiver M2@host-m2 group=0 from=0 route=2:[M1@host-m1,M2@host-m2] cont=[finance] batch=[]\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=5 "
         "store=-1 mirror=-\n"
         "2 receiver M1@host-m1 group=0 from=0 route=2:[M1@host-m1] cont=[finance] batch=[]\n"
         "  send id=4 kind=1 to=M2@host-m2 forwards=[finance] compression=0 schedule=0:\n"
         "  target 'Finance copy' label='' file=finance-copy.des type=1 kind=1 policy=finance/0 ops=[1] node=3 "
         "store=-1 mirror=-\n"},
        {"flow-schedules.dfl",
         {"Warning 10139: Schedule file name missing for data mover between 'A and M",
          "Warning 10140: Schedule file 'nosuch.sch' not found for data mover between 'A and X",
          "Warning 10140: Schedule file 'linked.sch' not found for data mover between 'A and Z"}},
        {"flow-moverpolicies.dfl", {"Error 10072: Unknown policy 'nosuch' found in data flow mover node"}},
    };
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/flow-badxml.dfl"),
                          QByteArrayLiteral("<DataFlow>\n  <Section id=\"1\">\n</DataFlow>\n")));
    for (Faulty const& c : cases) {
        QString file = QString::fromLatin1(c.mpcFile);
        QStringList expected;
        for (char const* line : c.mtLines)
            expected.append(QString::fromUtf8(line));
        // The entry in the list only holds the place. Both the file name and the expected lines
        // are exchanged here, before the drawing is read.
        if (file == QStringLiteral("badxml.plc")) {
            file = QStringLiteral("flow-badxml.dfl");
            expected = QStringList{
                QStringLiteral("Error 10098: Error reading '@SAVES@/flow-badxml.dfl' Opening and ending tag mismatch. "
                               "Line 3 Col 11"),
                QStringLiteral("Error 10046: Failed to read data flow definition file")};
        }
        // Set after the exchange, so a failure names the file that was really read.
        SCOPED_TRACE(qPrintable(file));
        Compiler compiler(1);
        QString table;
        QStringList const messages = read(compiler, file, table);
        // Joined into one text, so a missing, extra or reordered line fails just as a changed
        // wording does.
        EXPECT_EQ(lines(messages).toStdString(), lines(expected).toStdString());
        // No table means the elements are not checked. An empty table is a check of its own:
        // flow-symonward and flow-symgroup must leave no element at all.
        if (c.mpcTable != nullptr) {
            EXPECT_EQ(table.toStdString(), c.mpcTable);
        }
    }
}

// An operation drawn beside a policy's chain, not linked into it, takes no
// part in the policy: a store that selects it is told which operation it is
// and how to link it.
TEST_F(DataFlowGraphTest, AnOperationOutsideItsPolicysChainIsNamedWithTheWayToLinkIt)
{
    // Builds a policy "unlinked" from the files of recent, whose chain has the operations 1 and 2.
    // The originals stay as they are, because prepare() still loads recent and expects no message
    // from it.
    QString operations = readText(mSaves + QStringLiteral("/recent.opr"));
    // The added box has the Id 3 and no Connection, which is what leaves it outside the chain. If
    // the closing tag were not found, replace() would change nothing and the operation would be
    // missing without notice.
    operations.replace(QStringLiteral("</DataOperations>"),
                       QStringLiteral("  <Node type=\"DataOperation\" defaultname=\"Mirror\" name=\"Mirror\">\n"
                                      "    <Id value=\"3\"/>\n"
                                      "    <DetailsScreen>\n"
                                      "      <UiValues>\n"
                                      "        <Attributes>\n"
                                      "          <titleLineEdit type=\"QLineEdit\" value=\"Live copy\"/>\n"
                                      "          <journaledRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                                      "        </Attributes>\n"
                                      "      </UiValues>\n"
                                      "    </DetailsScreen>\n"
                                      "  </Node>\n"
                                      "</DataOperations>"));
    // Every "/recent." becomes "/unlinked.", so that the policy refers to the copies written below
    // and not to the files of recent.
    QString policy = readText(mSaves + QStringLiteral("/recent.plc"));
    policy.replace(QStringLiteral("/recent."), QStringLiteral("/unlinked."));
    // Taken from a drawing that ticks operation 1 of chained. After the two replacements the same
    // store ticks operation 3 of unlinked, the one without a link. Both have to change, since
    // operation 3 exists only in the new policy's file.
    QString drawing = readText(mSaves + QStringLiteral("/flow-unnamed.dfl"));
    drawing.replace(QStringLiteral("policyname=\"chained\""), QStringLiteral("policyname=\"unlinked\""));
    drawing.replace(QStringLiteral("operationnodeid=\"1\""), QStringLiteral("operationnodeid=\"3\""));
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/unlinked.opr"), operations.toUtf8()));
    // The classification is copied unchanged; it only has to exist under the new name.
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/unlinked.cls"), readText(mSaves + QStringLiteral("/recent.cls")).toUtf8()));
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/unlinked.plc"), policy.toUtf8()));
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/flow-unlinked.dfl"), drawing.toUtf8()));

    Compiler compiler(1);
    // Runs before the extra policy is read, because prepare() accepts no message and this policy
    // causes a warning. The policy then gets index 6, behind the six standard ones.
    prepare(compiler);
    // This variable hides the fixture's read() for the rest of the test. That method would not
    // help here anyway: it knows only the standard policies and reads the drawing straight after
    // loading them.
    QStringList const read = reported([&] {
        auto* made = new Policy(mSaves + QStringLiteral("/unlinked.plc"), compiler.classifications(),
                                compiler.operations(), &compiler);
        made->read();
        compiler.policies().append(made);
    });
    // Reading the policy already warns about the loose operation, with the way to link it. The
    // policy stays usable and can be named by the drawing.
    EXPECT_EQ(lines(read).toStdString(),
              lines({QStringLiteral("Warning 10038: Data operations 'unlinked' contains alternate operations"),
                     QStringLiteral("  Every operation of a .opr belongs to its one chain: link a new one to the last "
                                    "at both ends, <Connection type=\"AND\" direction=\"from\" id=\"<new Id>\"/> in "
                                    "the last and direction=\"to\" id=\"<last Id>\" in the new one "
                                    "(docs/workfiles.md, \"Operations\").")})
                  .toStdString());
    // The same steps as in the fixture's read(), but with the compiler that already has the extra
    // policy in its list.
    auto* graph = new DataFlowGraph(mSaves + QStringLiteral("/flow-unlinked.dfl"), compiler.resourceGroups(),
                                    compiler.policies(), &compiler);
    compiler.dataFlows().append(graph);
    QStringList const messages = reported([&] { graph->read(); });
    // The operation is found by its Id even though it is not in the chain, so the error can give
    // its title and its Id. This differs from flow-nosuchop.dfl, where no box has the Id 7 and the
    // message can only say so. In both cases the ticked operation does not count, which leaves the
    // store without one and leads to warning 10123 and its advice.
    EXPECT_EQ(lines(messages).toStdString(),
              lines({QStringLiteral("Error 10150: Mirror operation 'Live copy' (Id 3) is not linked into the chain of "
                                    "data operations of policy 'unlinked': link it to the chain's last operation (an "
                                    "AND Connection in both boxes)"),
                     QStringLiteral("Warning 10123: Policy 'unlinked' is selected on target node 'M' but has no "
                                    "operations selected"),
                     QStringLiteral("  Tick the operations the store takes in dataflow.dfl: "
                                    "<OperationCheckBox<policy><Id> type=\"QCheckBox\" value=\"Checked\" "
                                    "policyname=\"<policy>\" operationnodeid=\"<Id>\"/>, <Id> the operation's Id in "
                                    "the policy's .opr.")})
                  .toStdString());
}
