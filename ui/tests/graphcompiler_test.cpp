// The console's data flows as the rules compiler reads them: every drawing of
// the compiler's fixtures goes through the graph document (load, save,
// reload) and the compiler's reader must take the console's copy as it takes
// the original; a saving process killed at any moment leaves a whole file.

#include "ui/workspacegraph.h"

#include "ui/tests/graphtesthelpers.h"
#include "ui/tests/graphversions.h"

#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/resources.h"
#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

using namespace GraphTest;
using namespace RulesBuilderTest;

namespace {

// The list 3, 7 becomes "3,7", and an empty list becomes an empty string.
QString numbers(QList<int> const& list)
{
    QStringList texts;
    for (int value : list)
        texts.append(QString::number(value));
    return texts.join(QLatin1Char(','));
}

// Every field of the reader's model, one line per element, send and target.
QString describe(DataFlowGraph const& graph)
{
    // The comparison of two drawings sees only what is written here: a field of the model left out
    // of this text could differ unnoticed. Sends and targets are written by their contents, since
    // their addresses differ from one read to the next.
    QString text;
    QTextStream out(&text);
    for (int e = 0; e < graph.elementCount(); ++e) {
        DataFlowGraph::Element const& element = graph.element(e);
        // A line begins with the index and the source flag, so a source at index 0 starts with "0
        // 1 ". The fixture test searches for just that text; a change of this layout has to be
        // made there too.
        out << e << ' ' << int(element.mbIsSource) << ' ' << element.moName.fullName() << " group=" << int(element.mbIsGroup)
            << " from=" << element.miSourceIndex << " route=" << element.moRoute.isValid();
        if (element.moRoute.isValid()) {
            out << ':' << element.moRoute.moverId();
            for (RouteHop const& hop : element.moRoute.hops())
                out << ' ' << hop.moNode.fullName() << '|' << hop.msSchedule;
        }
        out << " cont=" << numbers(element.mtContinuousPolicies) << " batch=" << numbers(element.mtBatchPolicies) << '\n';
        for (auto const& send : element.mtSends)
            out << "  send " << send->id() << ' ' << send->index() << ' ' << send->destination().fullName() << ' '
                << numbers(send->forwardPolicies()) << ' ' << int(send->netCompression()) << ' '
                << int(send->hasSchedule()) << ' ' << send->scheduleFile() << '\n';
        // The quotes keep an empty store name or label visible, so that the fields after it cannot
        // be mistaken for it.
        for (auto const& target : element.mtTargets)
            out << "  target '" << target->msStoreName << "' '" << target->msStoreLabel << "' " << target->msStoreFile
                << ' ' << target->miProcessingType << ' ' << target->miMoverKind << ' ' << target->msPolicyName << ' '
                << target->miPolicyIndex << ' ' << numbers(target->mtOperations) << ' ' << target->miNodeId << ' '
                << target->moMirror.defined() << ' ' << target->moMirror.sourcePath() << ' '
                << target->moMirror.targetPath() << ' ' << int(target->moMirror.keepDestFiles()) << ' '
                << int(target->moMirror.securityOverride()) << ' ' << target->moMirror.securityUser() << ' '
                << target->moMirror.securityGroup() << ' ' << target->moMirror.securityUMask() << '\n';
    }
    // The stream may hold back text until it is flushed, and the string is returned while the
    // stream still exists.
    out.flush();
    return text;
}

// The tree of a saved file without the description the save added.
std::string withoutDescription(QString const& path)
{
    QDomDocument document = parse(fileBytes(path));
    QDomElement root = document.documentElement();
    // Only the last Description directly under the root is taken out. Any earlier one, or one
    // deeper in the drawing, stays in the comparison.
    QDomElement const description = root.lastChildElement(QStringLiteral("Description"));
    if (!description.isNull())
        root.removeChild(description);
    return tree(document);
}

// Loads, saves and reloads a drawing; the console's copy is written to copy.
void roundTrip(QString const& original, QString const& copy)
{
    // Being void, this helper can use ASSERT_TRUE, but a failed load or save ends only the helper:
    // the calling test goes on with whatever file is there.
    WorkspaceGraph graph;
    ASSERT_TRUE(graph.load(original));
    ASSERT_TRUE(graph.save(copy, QStringLiteral("console copy")));
    WorkspaceGraph reloaded;
    ASSERT_TRUE(reloaded.load(copy));
    // Two different comparisons: the reloaded document against the one in memory, then the written
    // file against the original file. The second would also catch a change that load() made and
    // save() kept.
    EXPECT_EQ(tree(reloaded.document()), tree(graph.document()));
    EXPECT_EQ(withoutDescription(copy), tree(fileBytes(original)));
    EXPECT_EQ(reloaded.nodeCount(QString()), graph.nodeCount(QString()));
    EXPECT_EQ(reloaded.sectionIds(), graph.sectionIds());
}

// Every test gets its own copy of the fixtures in a temporary directory, so the console's copies
// can be written next to the originals without touching the source tree.
class GraphCompilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes the test framework skip the test body, so no test runs
        // without its directory.
        ASSERT_TRUE(mDir.isValid());
        mSaves = mDir.path();
        copyFixtures(mSaves);
    }

    // The reader's messages and model for a drawing, with the groups and the
    // policies the compiler's own drawing tests load first.
    QString read(QString const& drawing)
    {
        // A new compiler for every call keeps the groups, policies and flows of one drawing out of
        // the next, so two results can differ only through the drawing.
        Compiler compiler(1);
        compiler.setUiSavesDir(mSaves);
        QString table;
        // The groups and policies are read inside the lambda as well, so the messages they cause
        // are part of the compared text along with those of the drawing.
        QStringList const messages = reported([&] {
            auto* group = new Resources(mSaves + QStringLiteral("/Sales.res"), &compiler);
            group->read();
            compiler.resourceGroups().append(group);
            for (char const* name : {"finance", "recent", "dated", "lockdown", "chained", "mailbox"}) {
                auto* policy = new Policy(mSaves + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".plc"),
                                          compiler.classifications(), compiler.operations(), &compiler);
                policy->read();
                compiler.policies().append(policy);
            }
            // The graph is built from the compiler's groups and policies, which is why both have
            // been read and appended before this point.
            auto* graph = new DataFlowGraph(mSaves + QLatin1Char('/') + drawing, compiler.resourceGroups(),
                                            compiler.policies(), &compiler);
            compiler.dataFlows().append(graph);
            graph->read();
            table = describe(*graph);
        });
        // The line break goes in even when there are no messages, so the first line of the table
        // always follows one. The search for "\n0 1 " depends on that.
        QString const text = lines(messages) + QLatin1Char('\n') + table;
        // The original and its copy have different names, and a message may quote them. With
        // flow-a.dfl and console-flow-a.dfl each replaced by the same mark, the two texts can be
        // equal.
        return QString(text).replace(drawing, QStringLiteral("@DRAWING@"));
    }

    QTemporaryDir mDir;
    QString mSaves;
};

} // namespace

TEST_F(GraphCompilerTest, EveryFixtureDrawingSurvivesTheConsoleAndReadsAlike)
{
    // The pattern does not match the console- copies written in the loop, so a copy is never taken
    // for a fixture.
    QStringList const drawings = QDir(mSaves).entryList({QStringLiteral("flow-*.dfl")}, QDir::Files, QDir::Name);
    // Without this lower bound an empty folder would pass the test, as the loop would have nothing
    // to compare.
    ASSERT_GE(drawings.size(), 30);
    int withElements = 0;
    for (QString const& drawing : drawings) {
        SCOPED_TRACE(qPrintable(drawing));
        QString const copy = QStringLiteral("console-") + drawing;
        roundTrip(mSaves + QLatin1Char('/') + drawing, mSaves + QLatin1Char('/') + copy);
        QString const original = read(drawing);
        // The texts are compared as std::string because the test framework prints those readably
        // when they differ.
        EXPECT_EQ(read(copy).toStdString(), original.toStdString());
        // Counts the drawings whose element 0 is a source.
        withElements += original.contains(QStringLiteral("\n0 1 ")) ? 1 : 0;
    }
    // The model is not empty for most of them: the comparison means something.
    EXPECT_GE(withElements, 20);
}

TEST(GraphCompilerHome, TheHomeCompilesAlikeFromTheConsolesCopy)
{
    // The node folders of a compile of the fixture home, times masked.
    auto const compileHome = [](bool throughConsole, QStringList& messages) {
        // This environment ends with the lambda, so whatever is to be compared has to be read into
        // the map before the return.
        HomeEnvironment home;
        copyHome(home.home());
        QString const flow = home.saves() + QStringLiteral("/dataflow.dfl");
        if (throughConsole) {
            QString const copy = home.home() + QStringLiteral("/console.dfl");
            roundTrip(flow, copy);
            // QFile::rename() does not overwrite, so the original must go first. The copy then
            // takes its name, and the compiler finds both flows under the same path within the
            // home.
            EXPECT_TRUE(QFile::remove(flow));
            EXPECT_TRUE(QFile::rename(copy, flow));
        }
        Compiler compiler(1);
        bool ok = false;
        // Keeps what the compiler prints out of the test's own output; the captured text is
        // dropped.
        testing::internal::CaptureStdout();
        messages = reported([&] { ok = compiler.compile(); });
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        QMap<QString, QString> files;
        // Matches six digits, a dash and a clock time, as in 123456-12:34:56. The two compiles run
        // at different moments, so these stamps would differ without meaning anything.
        static QRegularExpression const TIME(QStringLiteral("\\d{6}-\\d\\d:\\d\\d:\\d\\d"));
        QString const rules = home.newRules();
        QDirIterator it(rules, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString const path = it.next();
            QString const name = QDir(rules).relativeFilePath(path);
            // A name without a slash lies directly in the rules folder and not in the folder of a
            // node, so it is left out.
            if (!name.contains(QLatin1Char('/')))
                continue;
            files.insert(name, readText(path).replace(TIME, QStringLiteral("@TIME@")).replace(home.home(), QStringLiteral("@HOME@")));
        }
        return files;
    };
    QStringList originalMessages;
    QStringList consoleMessages;
    QMap<QString, QString> const original = compileHome(false, originalMessages);
    QMap<QString, QString> const console = compileHome(true, consoleMessages);
    // The messages of the original are pinned to a fixed text first. Otherwise two compiles that
    // failed in the same way would count as alike.
    EXPECT_EQ(lines(originalMessages), QStringLiteral("Warning 10122: No valid profile found for node 'archive'\n"
                                                      "Warning 10001: Compilation completed with 1 warnings"));
    EXPECT_EQ(lines(consoleMessages), lines(originalMessages));
    EXPECT_GE(original.size(), 10);
    // The names are compared before the contents, because value() gives an empty text for a
    // missing name, and a missing file would pass for an empty one.
    EXPECT_EQ(console.keys(), original.keys());
    for (QString const& name : original.keys())
        EXPECT_EQ(console.value(name).toStdString(), original.value(name).toStdString()) << qPrintable(name);
}

// A child saving a graph of 500 nodes in a loop, killed at random moments:
// the file always parses and is one whole saved version.
TEST(GraphSaveCrash, KilledSaverLeavesAWholeVersion)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const path = dir.filePath(QStringLiteral("dataflow.dfl"));
    int const nodes = 500;
    // One graph serves all rounds: setVersion() gives it the version found in the file before the
    // two are compared.
    WorkspaceGraph expected;
    buildGraph(expected, nodes);
    QRandomGenerator random(QRandomGenerator::global()->generate());
    int lastVersion = -1;
    // The rounds share one path, so each later saver starts on the file that the kill before it
    // left behind.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QProcess saver;
        saver.start(QStringLiteral(QUARN_GRAPH_SAVER), {path, QString::number(nodes)});
        ASSERT_TRUE(saver.waitForStarted(10000));
        ASSERT_TRUE(saver.waitForReadyRead(60000));
        // The saver's "ready" line is awaited first, so the random delay is not used up by the
        // start of the process.
        ASSERT_EQ(saver.readLine().trimmed(), QByteArrayLiteral("ready"));
        // Anywhere in the first saves after the first: mostly in the middle of one.
        QThread::usleep(random.bounded(1000u, 500000u));
        ::kill(static_cast<pid_t>(saver.processId()), SIGKILL);
        // SIGKILL cannot be caught, so the saver gets no chance to tidy up. Waiting for its end
        // makes sure that nobody writes the file while it is read below.
        ASSERT_TRUE(saver.waitForFinished(10000));

        QDomDocument document;
        // A file cut off in the middle fails to parse, so this is the first proof of a whole save.
        ASSERT_TRUE(document.setContent(fileBytes(path), true));
        QString const description = document.documentElement()
                                        .firstChildElement(QStringLiteral("Description"))
                                        .attribute(QStringLiteral("value"));
        ASSERT_TRUE(description.startsWith(QStringLiteral("version "))) << qPrintable(description);
        // The prefix "version " has eight characters: from "version 12" the rest is "12", giving
        // 12.
        int const version = description.mid(8).toInt();
        setVersion(expected, version);
        // Catches a file that parses but mixes two saves, since its nodes would not fit the
        // version in its description.
        EXPECT_EQ(tree(document), tree(expected.document()));
        lastVersion = version;
    }
    EXPECT_GE(lastVersion, 0);
}
