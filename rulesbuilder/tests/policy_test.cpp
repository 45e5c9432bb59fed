/*
 * Reads small fixture policies from a temporary folder and checks the messages they cause, the
 * filter rules they produce and the answers they give to queries. A Policy is built on a file path
 * and on its Compiler's lists of classifications and operations, so policies read through one
 * Compiler share them. The order of calls is read(), which gives the number of sets, then
 * allocateTags(), which numbers the filter operations, then writeFilterRules(). Well-formed
 * policies are turned into text by describe() and compared with golden files, while faulty ones
 * are compared by their reported messages.
 */
#include "rulesbuilder/dataclassification.h"
#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/policy.h"

#include "rulesbuildertest.h"

#include <QTextStream>

#include <vector>

using namespace RulesBuilderTest;

namespace {

// The words end up in the golden texts through describe(), so changing one means changing the
// golden files with it. A value outside the three modes gives "unchosen" instead of failing.
QString modeName(CommsMode mode)
{
    switch (mode) {
    case eCommsJournaled:
        return QStringLiteral("journaled");
    case eCommsSync:
        return QStringLiteral("sync");
    case eCommsAsync:
        return QStringLiteral("async");
    default:
        return QStringLiteral("unchosen");
    }
}

// What a policy made of its files: its filter operations, its tag range and
// its sections of a Linux and of a Windows 7 node's filter rules.
QString describe(Policy const& policy)
{
    // The layout built here is compared character by character with the golden files. Tags have to
    // be allocated before the call, since the operations carry -1 until then and the rules are
    // written with the tag range.
    QString text;
    QTextStream out(&text);
    out << "== filter operations (tag operation action mode data set)\n";
    // Goes through the sets in index order and the operations in stored order, without sorting, so
    // a change in the order in which read() creates them shows up as a difference.
    for (int s = 0; s < policy.setCount(); ++s) {
        for (auto const& op : policy.set(s).mtFilterOps)
            out << op->miTag << ' ' << op->msOperation << ' ' << op->msAction << ' ' << modeName(op->meMode) << ' '
                << op->miElement << '\n';
    }
    out << "== tags: first " << policy.firstTag() << " count " << policy.tagCount() << " last " << policy.lastTag()
        << '\n';
    out << "== filter rules, Linux\n";
    // The two numbers select the system the rules are for: 3 with 0 is Linux, and 1 with 0x100 is
    // Windows 7. The node checks at the end use the same pairs.
    policy.writeFilterRules(out, 3, 0);
    out << "== filter rules, Windows 7\n";
    policy.writeFilterRules(out, 1, 0x100);
    out.flush();
    return text;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files, classifications
// or tags left by another.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Being fatal, this ends SetUp() before files are copied into a folder that could not be
        // created.
        ASSERT_TRUE(mDir.isValid());
        // Kept as a string because the messages contain this path, which differs from run to run;
        // the faulty cases replace their mark with it.
        mSaves = mDir.path();
        copyFixtures(mSaves);
    }

    QString saved(QString const& name) const { return mSaves + QLatin1Char('/') + name; }

    // Reads the policy file and gives what it reported.
    QStringList readPolicy(Policy& policy, int& sets)
    {
        // The count comes back through the reference and the messages as the result. The lambda
        // captures by reference, which is fine as long as reported() runs it before returning, as
        // the callers rely on.
        return reported([&] { sets = policy.read(); });
    }

    // Members are destroyed in reverse order, so the compiler goes first and the folder is removed
    // last. Keep mDir above mCompiler if the members are rearranged.
    QTemporaryDir mDir;
    QString mSaves;
    // Shared by the tests that don't build their own. The table tests use a local Compiler per
    // case instead, so that earlier cases can't influence the messages or counts of later ones.
    Compiler mCompiler{1};
};

// One row of the golden test. mpcName gives both file names: "finance" stands for finance.plc in
// the saves folder and finance.txt in the golden folder.
struct Good {
    char const* mpcName;
    // What read() returns, which is not the number of data sets inside a classification: wide has
    // three data sets and still counts as 1 here.
    int miSets;
    CommsMode meMode;
};

} // namespace

// Every well-formed fixture policy: no message, and its filter operations
// and filter rules as the golden text has them.
TEST_F(PolicyTest, FixturePoliciesGiveTheirGoldenFilterRules)
{
    // To add a policy, add its row here, its fixture files and a golden text of the same name. The
    // modes are covered by finance (synchronous), by recent and chained (journaled), and by the
    // asynchronous rest.
    Good const policies[] = {{"finance", 1, eCommsSync},   {"recent", 1, eCommsJournaled}, {"dated", 1, eCommsAsync},
                             {"oslimited", 1, eCommsAsync}, {"appwatch", 1, eCommsAsync},   {"mailbox", 1, eCommsAsync},
                             {"lockdown", 1, eCommsAsync},  {"tagged", 1, eCommsAsync},     {"wide", 1, eCommsAsync},
                             {"sets", 1, eCommsAsync},      {"merged", 1, eCommsAsync},     {"chained", 1, eCommsJournaled}};
    for (Good const& good : policies) {
        QString const name = QString::fromLatin1(good.mpcName);
        SCOPED_TRACE(good.mpcName);
        // A new compiler starts its error and warning counts at zero, so the check below speaks
        // for this policy alone.
        Compiler compiler(1);
        Policy policy(saved(name + QStringLiteral(".plc")), compiler.classifications(), compiler.operations(),
                      &compiler);
        // Starts at a value no row expects, so a count that was never assigned can't pass for a
        // real one.
        int sets = -1;
        EXPECT_EQ(lines(readPolicy(policy, sets)), QString());
        EXPECT_EQ(sets, good.miSets);
        EXPECT_EQ(policy.commsMode(), good.meMode);
        EXPECT_EQ(compiler.errorCount() + compiler.warningCount(), 0u);
        // Starting at tag 1 keeps the numbers in the golden text the same on every run. Without
        // this call the operations would be printed with tag -1.
        policy.allocateTags(1, true);
        QString const golden = readText(GOLDEN + QLatin1Char('/') + name + QStringLiteral(".txt"));
        // An empty golden text is reported by itself, so it isn't mistaken for a plain difference
        // in the rules.
        EXPECT_FALSE(golden.isEmpty());
        // Converted to std::string because GoogleTest prints that as readable text, with a line by
        // line difference when it spans several lines.
        EXPECT_EQ(describe(policy).toStdString(), golden.toStdString());
    }
}

// The faulty fixtures: each sequence of policy files, read in order by one
// compiler, reports exactly these lines (the saves folder stands as @SAVES@).
TEST_F(PolicyTest, FaultyFixturesReportTheirMessages)
{
    // mtPolicies needs at least one name, as the loop calls back() on it. mtLines may be empty, as
    // for loop, which means that the policy must be read without a message.
    struct Faulty {
        std::vector<char const*> mtPolicies;
        int miSets; // of the last policy
        std::vector<char const*> mtLines;
    };
    // Order matters within mtLines, since the joined texts are compared. An entry that starts with
    // two spaces is the hint that follows the message above it. An error doesn't always mean zero
    // sets: badpaths reports several and still gives 1, while missingcls gives 0. The pairs
    // starting with reuse-a need two policies, because the message arises when the second refers
    // to a shared.cls or shared.opr in a way that isn't supported after the first.
    std::vector<Faulty> const cases = {
        {{"nosuchpolicy"}, 0, {"Warning 10079: Failed to read policy 'nosuchpolicy'"}},
        {{"badxml"},
         0,
         {"Error 10098: Error reading '@SAVES@/badxml.plc' Expected '=', but got '>'. Line 3 Col 7",
          "Warning 10079: Failed to read policy 'badxml'"}},
        {{"nopolicy"}, 0, {"Warning 10078: Policy file 'nopolicy.plc' contains no policy"}},
        {{"noclass"},
         0,
         {"Warning 10080: Policy 'noclass' contains no data classification details",
          "Warning 10077: Policy file 'noclass.plc' contains more than one policy definition"}},
        {{"twoclass"}, 1, {"Warning 10076: Policy 'twoclass' contains more than one set of data classification details"}},
        {{"reuse-a", "reuse-b"},
         0,
         {"Error 10075: Policy 'reuse-b' Unsupported reference to data classification file: shared.cls"}},
        {{"reuse-a", "reuse-c"},
         0,
         {"Error 10073: Policy 'reuse-c' Unsupported reference to data operation file: shared.opr"}},
        {{"missingcls"},
         0,
         {"Warning 10025: Failed to read data classification 'nosuchfile'",
          "Error 10004: No valid data classifications found in policy 'missingcls'",
           "  The policy's .cls needs a Node whose pathIncludeTextEdit names at least one folder "
           "(docs/workfiles.md, \"Classification\")."}},
        {{"badpaths"},
         1,
         {"Error 10101: Data classification 'badpaths' contains a path item entry incorrect for the selected OS",
          "Warning 10024: Policy 'badpaths' contains data set with no selections.",
          "Error 10103: Data classification 'badpaths' contains a path item with an invalid path: C:\\Data\\\\Old",
           "  pathIncludeTextEdit and pathExcludeTextEdit hold one folder a line, a Linux path from \"/\"; in "
           "the .cls the line break between two folders is written &#10; (docs/workfiles.md, "
           "\"Classification\").",
          "Error 10146: Data classification 'badpaths' contains a path containing too many wildcards: "
          "/a*/b*/c*/d*/e*/f*/g*/h*/i*",
          "Error 10147: Data classification 'badpaths' contains a path with incorrect wildcard usage: /data/a*b*",
          "Error 10103: Data classification 'badpaths' contains a path item with an invalid path: relative/path",
           "  pathIncludeTextEdit and pathExcludeTextEdit hold one folder a line, a Linux path from \"/\"; in "
           "the .cls the line break between two folders is written &#10; (docs/workfiles.md, "
           "\"Classification\")."}},
        {{"badfiles"},
         1,
         {"Error 10178: Data classification 'badfiles' contains a file name containing an illegal character: "
          "dir/name.txt",
          "Error 10166: Data classification 'badfiles' contains a file name containing too many wildcards: a*b*c*.txt",
          "Error 10167: Data classification 'badfiles' contains a file name with incorrect wildcard usage: a*b*.txt",
          "Error 10168: Data classification 'badfiles' cannot contain any classifications 'and'ed with an "
          "application"}},
        {{"badages"},
         1,
         {"Error 10017: Data classification 'badages' contains incomplete 'newer than' age filter",
          "Warning 10024: Policy 'badages' contains data set with no selections.",
          "Error 10018: Data set in classification 'badages' contains two 'newer than' age filters",
          "Error 10016: Data set in classification 'badages' contains two 'newer than' age filters",
          "Error 10019: Data classification 'badages' contains incomplete 'newer than' age filter",
          "Error 10020: Data set in classification 'badages' contains two 'older than' age filters",
          "Error 10023: Data classification 'badages' contains incomplete 'older than' age filter",
          "Error 10021: Data classification 'badages' contains incomplete 'older than' age filter",
          "Error 10022: Data set in classification 'badages' contains two 'older than' age filters"}},
        {{"badboxes"},
         1,
         {"10160: Data classification 'badboxes' requires an unknown data filter typentfs",
          "Error 10159: Data classification 'badboxes' contains elements for incompatible filter types",
          "Warning 10026: Data classification 'badboxes' Element 3 contains no user selections",
          "Warning 10024: Policy 'badboxes' contains data set with no selections.",
          "Warning 10027: Data classification 'badboxes' Element 4 contains no compiler translations",
          "Warning 10028: Data classification 'badboxes' Element5 contains null file parameter",
          "Warning 10029: Data classification 'badboxes' Element 5 contains unknown control type: QRadioButton",
          "Warning 10030: Data classification 'badboxes' Element5 contains unexpected control type: QSpinBox",
          "Warning 10031: Data classification 'badboxes contains unexpected control type: QLineEdit(TextEdit "
          "expected)",
          "Warning 10145: Data classification 'badboxes contains unexpected control type: QLineEdit(TextEdit "
          "expected)"}},
        {{"opfaults"},
         1,
         {"Error 10033: Data operations in policy 'badmodes' have incompatible 'Type' (comms mode) selections",
          "  The Cdp, Version, Mirror and Backup operations of one .opr take the same communication: give each "
          "the same of syncRadio and journaledRadio with value=\"Checked\", or neither (asynchronous).",
          "Error 10032: Blocking data operation in policy 'badops' contains no blocked operations",
          "Error 10034: Tracking data operation in policy 'badops' contains no logged operations",
          "Error 10035: Policy 'badops' contains an unsupported data operation",
          "Warning 10037: Policy 'badops' contains unsupported 'Shred' data operation",
          "Error 10040: Data classification operation in policy 'badops' cannot have a Custom Value unless a Custom "
          "Type is given",
          "Warning 10038: Data operations 'badops' contains alternate operations",
           "  Every operation of a .opr belongs to its one chain: link a new one to the last at both ends, "
           "<Connection type=\"AND\" direction=\"from\" id=\"<new Id>\"/> in the last and direction=\"to\" "
           "id=\"<last Id>\" in the new one (docs/workfiles.md, \"Operations\").",
          "Error 10098: Error reading '@SAVES@/badopfile.opr' Opening and ending tag mismatch. Line 4 Col 17",
          "Warning 10039: Failed to read data operations 'badopfile'",
          "Error 10005: No data operations found in policy 'opfaults'",
           "  The policy's .opr needs at least one operation: a Node of type=\"DataOperation\" with its "
           "defaultname and a titleLineEdit (docs/workfiles.md, \"Operations\")."}},
        {{"exfaults"},
         1,
         {"Error 10162: Block operation not supported with Exchange data",
          "Error 10032: Blocking data operation in policy 'exfaults' contains no blocked operations",
          "Error 10163: Track operation not supported with Exchange data",
          "Error 10034: Tracking data operation in policy 'exfaults' contains no logged operations"}},
        {{"clash"}, 1, {"Error 10074: Policy 'clash' contains incompatible comms modes in its' data operations"}},
        {{"blockrep"},
         1,
         {"Error 10086: Policy 'blockrep' cannot contain data operations that replicate data and also block writing "
          "to files"}},
        // An AND chain that leads back to one of its boxes ends there, quietly.
        {{"loop"}, 1, {}},
    };
    for (Faulty const& faulty : cases) {
        // Names the last policy of the sequence, the one that miSets describes and the one that
        // tells the two reuse pairs apart.
        SCOPED_TRACE(faulty.mtPolicies.back());
        // One compiler for the whole sequence, made anew for each case: the second policy must
        // meet the lists that the first one filled, but nothing from the case before.
        Compiler compiler(1);
        QStringList messages;
        int sets = -1;
        for (char const* name : faulty.mtPolicies) {
            auto* policy = new Policy(saved(QString::fromLatin1(name) + QStringLiteral(".plc")),
                                      compiler.classifications(), compiler.operations(), &compiler);
            // The policy is appended before it is read, so it is already in the compiler's list
            // when read() runs, even if reading fails.
            compiler.policies().append(policy);
            // Messages add up over the sequence, whereas sets is overwritten by each read. For
            // reuse-a and reuse-b the expected lines therefore cover both files, and the expected
            // 0 belongs to reuse-b.
            messages += readPolicy(*policy, sets);
        }
        // The expected lines go through the same lines() as the reported ones, after the mark has
        // been replaced by the real folder.
        QStringList expected;
        for (char const* line : faulty.mtLines)
            expected.append(QString::fromUtf8(line).replace(SAVES_MARK, mSaves));
        EXPECT_EQ(lines(messages).toStdString(), lines(expected).toStdString());
        EXPECT_EQ(sets, faulty.miSets);
    }
}

// Three data sets times twenty actions give 60 filter operations, each needing its own tag. The
// number reserved is larger than the number handed out, and this test pins down both.
TEST_F(PolicyTest, ThreeDataSetsAndTwentyActionsReserveEightyOneTags)
{
    Policy policy(saved(QStringLiteral("wide.plc")), mCompiler.classifications(), mCompiler.operations(), &mCompiler);
    EXPECT_EQ(policy.read(), 1);
    // Fatal, because set(0) below would otherwise be read from a policy without sets.
    ASSERT_EQ(policy.setCount(), 1);
    EXPECT_EQ(policy.set(0).mtFilterOps.size(), 60u);
    // Until allocateTags() runs, each operation holds -1 and the policy reports 0 for both first
    // tag and count, so a first tag of 0 here means nothing has been allocated.
    for (auto const& op : policy.set(0).mtFilterOps)
        EXPECT_EQ(op->miTag, -1);
    EXPECT_EQ(policy.firstTag(), 0);
    EXPECT_EQ(policy.tagCount(), 0);
    // Returns the size of the reservation, 81, not the last tag or the number in use. A caller
    // placing another policy behind this one has to step by that result.
    EXPECT_EQ(policy.allocateTags(100, false), 81);
    EXPECT_EQ(policy.set(0).mtFilterOps.front()->miTag, 100);
    // The last tag in use: 100 + 60 - 1 = 159, although the reservation runs on past it.
    EXPECT_EQ(policy.lastTag(), 159);
    // Follows the false passed as the second argument of allocateTags().
    EXPECT_FALSE(policy.newTags());

    Policy sets(saved(QStringLiteral("sets.plc")), mCompiler.classifications(), mCompiler.operations(), &mCompiler);
    EXPECT_EQ(sets.read(), 1);
    // The same gap with other numbers: 54 tags are reserved from 500, but the last one in use is
    // 519, so 20 are handed out.
    EXPECT_EQ(sets.allocateTags(500, true), 54);
    EXPECT_EQ(sets.lastTag(), 519);
}

// A system that no data set applies to is not a failure: writeFilterRules() still returns true and
// writes the header, with no rules under it.
TEST_F(PolicyTest, FilterRulesForAnOsNoDataSetAppliesToHoldOnlyTheHeader)
{
    Policy policy(saved(QStringLiteral("oslimited.plc")), mCompiler.classifications(), mCompiler.operations(),
                  &mCompiler);
    ASSERT_EQ(policy.read(), 1);
    // The range in the expected header, 28 to 81, spans 54 tags with both ends counted, so it
    // comes from this call and would change with the start tag.
    policy.allocateTags(28, true);
    QString text;
    QTextStream out(&text);
    EXPECT_TRUE(policy.writeFilterRules(out, 1, 0x40)); // Windows 2003: neither set
    out.flush();
    EXPECT_EQ(text, QStringLiteral("#\n# Policy 'oslimited' (28 - 81)\n#\n"));
}

// The faulty table checks that loop.plc is read without messages; this test checks what was kept,
// so that ending the chain neither drops a box nor adds one twice.
TEST_F(PolicyTest, AnAndChainLeadingBackEndsAtTheBoxAlreadyRead)
{
    Policy policy(saved(QStringLiteral("loop.plc")), mCompiler.classifications(), mCompiler.operations(), &mCompiler);
    ASSERT_EQ(policy.read(), 1);
    // miClassificationIndex counts in the compiler's list, which its policies share, not within
    // the policy. Use it with the list that was passed to the constructor.
    DataClassification const* classification = mCompiler.classifications().at(policy.set(0).miClassificationIndex);
    ASSERT_EQ(classification->dataSetCount(), 2);
    // Three boxes give three terms, and "/data/first/" appears once although the chain returns to
    // a box already read. The terms keep the order of the chain, and the paths have gained their
    // trailing separator.
    EXPECT_EQ(classification->dataSet(0).mtTerms,
              QStringList({"+path=/data/first/", "+path=/data/third/", "+path=/data/first/second/"}));
    EXPECT_EQ(classification->dataSet(1).mtTerms, QStringList({"+path=/data/head/"}));
}

TEST_F(PolicyTest, QueriesAnswerFromTheOperationsAndClassifications)
{
    // The policy is created on the heap so that the returned pointer stays good after the lambda
    // ends. A fatal ASSERT can't be used here, since GoogleTest allows it only in functions
    // returning void, so a wrong count is reported with the name and the test goes on.
    auto read = [this](char const* name) {
        auto* policy = new Policy(saved(QString::fromLatin1(name) + QStringLiteral(".plc")),
                                  mCompiler.classifications(), mCompiler.operations(), &mCompiler);
        mCompiler.policies().append(policy);
        EXPECT_EQ(policy->read(), 1) << name;
        return policy;
    };
    Policy const* finance = read("finance");
    Policy const* lockdown = read("lockdown");
    Policy const* oslimited = read("oslimited");
    Policy const* recent = read("recent");

    EXPECT_TRUE(finance->hasLogChanged());
    EXPECT_FALSE(finance->hasBlock());
    EXPECT_TRUE(lockdown->hasBlock());
    EXPECT_FALSE(lockdown->hasLogChanged());
    EXPECT_TRUE(oslimited->hasLocalSnapshot());
    EXPECT_FALSE(finance->hasLocalSnapshot());

    // The result and the flag must agree. As the lockdown call leaves the flag true, the finance
    // call also proves that the flag is set back to false and not merely left alone.
    bool blocked = false;
    EXPECT_TRUE(lockdown->logBlocked(&blocked));
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(finance->logBlocked(&blocked));
    EXPECT_FALSE(blocked);
    // Preset to false, so the two flags that end up true must have been set by the call. The
    // variables are passed by position and share a type, so a swapped pair would still compile.
    bool b = false, c = false, w = false, a = false, r = false, d = false, m = false;
    EXPECT_TRUE(oslimited->loggingFlags(b, c, w, a, r, d, m));
    EXPECT_FALSE(b || c || a || d || m);
    EXPECT_TRUE(r && w);

    EXPECT_EQ(finance->operationTitle(1), QStringLiteral("Finance mirror"));
    // An id that doesn't exist gives an entry of unknown kind with empty title and parameters, not
    // an exception. Callers have to check the kind before using moParams.
    OperationEntry const missing = finance->operationById(77);
    EXPECT_EQ(missing.meKind, eOperationUnknown);
    EXPECT_TRUE(missing.msTitle.isEmpty());
    EXPECT_TRUE(missing.moParams.empty());
    OperationEntry const version = recent->operationById(2);
    EXPECT_EQ(version.meKind, eOperationVersion);
    // any_cast by value throws if the stored type is another one, so the kind is checked first and
    // the parameter type has to match it exactly.
    ReplicationParamsT const params = boost::any_cast<ReplicationParamsT>(version.moParams);
    EXPECT_EQ(params.msRetentionType, QStringLiteral("Version"));
    EXPECT_EQ(params.muiRetentionCount, 5u);

    QStringList paths;
    // The result is the number of paths and the list receives them, each with its trailing
    // separator.
    EXPECT_EQ(finance->includePaths(paths), 2);
    EXPECT_EQ(paths, QStringList({"/data/finance/", "/data/finance/reports/"}));

    Quarn::XmlList list;
    finance->toXmlList(list);
    Quarn::XmlList set;
    ASSERT_TRUE(list.get(set, QStringLiteral("DataSet")));
    QStringList keys;
    // Walks the entries with an iterator because a name can occur more than once: filename and
    // path both appear twice here, and looking them up by name wouldn't tell such entries apart.
    for (Quarn::XmlListIterator it = set.first(); !it.isNull(); it.next()) {
        QString value;
        set.get(value, it);
        keys.append(it.name() + QLatin1Char('=') + value);
    }
    EXPECT_EQ(keys, QStringList({"filename=*.ods", "filename=*.xls", "path=/data/finance/",
                                 "path=/data/finance/reports/"}));

    // Compared with checksums worked out from the copied files themselves, so editing a fixture
    // doesn't call for a new number here. There is one entry per file read.
    EXPECT_EQ(finance->classificationCrcs(), QList<quint32>({fileCrc(saved(QStringLiteral("finance.cls")))}));
    EXPECT_EQ(finance->operationCrcs(), QList<quint32>({fileCrc(saved(QStringLiteral("finance.opr")))}));
}

// Two questions are kept apart: implementableOn() tells whether a policy fits a node's system, and
// checkBatchFlow() whether it may be used in a batch flow, with a message for each reason against
// it.
TEST_F(PolicyTest, NodeChecksReportWhatABatchFlowOrANodeCannotCarry)
{
    auto read = [this](char const* name) {
        auto* policy = new Policy(saved(QString::fromLatin1(name) + QStringLiteral(".plc")),
                                  mCompiler.classifications(), mCompiler.operations(), &mCompiler);
        mCompiler.policies().append(policy);
        EXPECT_EQ(policy->read(), 1) << name;
        return policy;
    };
    Policy const* finance = read("finance");
    Policy const* recent = read("recent");
    Policy const* wide = read("wide");
    Policy const* oslimited = read("oslimited");
    // The messages below name the node as "alpha", without the part from the "@" on.
    Quarn::MachineName const node(QStringLiteral("alpha@0001"));

    // wide fits Linux but not Windows 7, while oslimited fits both, so a true answer for one
    // system says nothing about the other.
    EXPECT_TRUE(wide->implementableOn(node, 3, 0));
    EXPECT_FALSE(wide->implementableOn(node, 1, 0x100));
    EXPECT_TRUE(oslimited->implementableOn(node, 1, 0x100));
    EXPECT_TRUE(oslimited->implementableOn(node, 3, 0));

    // Starts as false, so the first check passes only if checkBatchFlow() really returned true; a
    // flow without faults also leaves the message list empty.
    bool ok = false;
    EXPECT_EQ(lines(reported([&] { ok = finance->checkBatchFlow(node, 3, 0); })), QString());
    EXPECT_TRUE(ok);
    // The check doesn't stop at the first fault: recent breaks two rules and both are reported, in
    // this order.
    EXPECT_EQ(lines(reported([&] { ok = recent->checkBatchFlow(node, 3, 0); })),
              QStringLiteral("Error 10173: Node alpha implements policy 'recent' but it contains a data classification "
                             "that cannot be used in a batch flow\n"
                             "Error 10175: Node alpha implements policy 'recent' but policies that contain a version "
                             "operation must also contain a backup operation when being used in a batch flow"));
    EXPECT_FALSE(ok);
    // Asked for the system that implementableOn() refused above, so the same mismatch now appears
    // as an error message.
    EXPECT_EQ(lines(reported([&] { ok = wide->checkBatchFlow(node, 1, 0x100); })),
              QStringLiteral("Error 10174: Node alpha implements policy 'wide' but it contains a data classification "
                             "incompatible with the source node"));
    EXPECT_FALSE(ok);
    // Here the system is fine, as implementableOn() returned true for the same arguments, and the
    // refusal comes from the kind of operation alone.
    EXPECT_EQ(lines(reported([&] { ok = oslimited->checkBatchFlow(node, 3, 0); })),
              QStringLiteral("Error 10176: Node alpha implements policy 'oslimited' but it contains an operation that "
                             "cannot be used in a batch flow"));
    EXPECT_FALSE(ok);
}
