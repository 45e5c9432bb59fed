// The master and two nodes as real hub programs with the real node manager:
// the rules compiler's golden output for three of its nodes is distributed,
// received, rewritten for each node and activated through each node's
// distributor stand-in. The second node's hub is down at first and is served
// by a later pass once it is back.

#include "nodewarden/rulesdir.h"
#include "nodewarden/rulesmanager.h"
#include "nodewarden/rulesstream.h"
#include "nodewarden/tests/suiteconsole.h"
#include "test/support/hubnode.h"
#include "test/support/processtree.h"

#include "baselibrary/fixedpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace suite;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'e');
// The whole name serves as the node's folder in the golden output and in the rules directories,
// while the texts sent to the console show only the part before the "@", such as 'sales2'.
QString const MASTER = QStringLiteral("master@quarn-m");
QString const SALES1 = QStringLiteral("sales1@host-s1");
QString const SALES2 = QStringLiteral("sales2@host-s2");
QString const GOLDEN = QStringLiteral(QUARN_SOURCE_DIR "/rulesbuilder/tests/golden");
// Fixed, so that paths and contents can be predicted: it names the rules directory and the
// distribution log, and it is the number in the first line of the rewritten filter rules.
unsigned const RULES_ID = 1765900800u;

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    // A short write counts as failure, not just a failed open.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Puts the compiler's golden output for the three machines into the master's
// folder of newly compiled rules, with the compile time set to RULES_ID.
bool stageCompilerOutput(HubNode& master)
{
    // The tests also change this folder by hand after staging, to remove nodes, to add an unknown
    // one or to alter the compile.
    QString const target = master.home() + QStringLiteral("/runtime/tmp/rules/new");
    if (!QDir().mkpath(target))
        return false;
    QByteArray tags = readAll(GOLDEN + QStringLiteral("/home-filtertags.frt"));
    // The golden file has a placeholder where the compile time belongs. With it replaced by
    // 1765900800 the set gets the same id in each run.
    tags.replace("@TIME@", QByteArray::number(RULES_ID));
    if (!writeFile(target + QStringLiteral("/filtertags.frt"), tags) ||
        !writeFile(target + QStringLiteral("/compileinfo.txt"), readAll(GOLDEN + QStringLiteral("/home-compileinfo.txt"))))
        return false;
    // Each machine has its own folder, named like the machine, and only the plain files directly
    // in it are copied.
    for (QString const& node : {MASTER, SALES1, SALES2}) {
        QDir const source(GOLDEN + QStringLiteral("/home/") + node);
        if (!QDir().mkpath(target + QLatin1Char('/') + node))
            return false;
        for (QString const& name : source.entryList(QDir::Files)) {
            if (!writeFile(target + QLatin1Char('/') + node + QLatin1Char('/') + name, readAll(source.filePath(name))))
                return false;
        }
    }
    return true;
}

// The filter rules the node must hold: the compiler's text rewritten with
// that node's home, macros and registry.
QByteArray goldenRewrite(HubNode const& node, QString const& directory)
{
    // The expected text is made by RulesStream in the test's own process. It works from the
    // process environment, so that is pointed at the node for the length of the call and put back
    // afterwards.
    QByteArray const savedHome = qgetenv("QUARN_HOME");
    QByteArray const savedRegistry = qgetenv("QUARN_REGISTRY");
    qputenv("QUARN_HOME", node.home().toUtf8());
    qputenv("QUARN_REGISTRY", (directory + QStringLiteral("/registry.cfg")).toUtf8());
    // The reset comes after the variables are set, so that initialize() takes up the node's home
    // and not paths kept from an earlier call.
    Quarn::FixedPath::reset();
    Quarn::FixedPath::initialize();
    QByteArray const rewritten = RulesStream::setRulesIdAndUsers(
        readAll(GOLDEN + QStringLiteral("/home/") + node.machine() + QStringLiteral("/filterrules.cfg")), RULES_ID);
    qputenv("QUARN_HOME", savedHome);
    qputenv("QUARN_REGISTRY", savedRegistry);
    Quarn::FixedPath::reset();
    // Without an earlier home there is nothing to go back to, and FixedPath is left reset.
    if (!savedHome.isEmpty())
        Quarn::FixedPath::initialize();
    return rewritten;
}

unsigned uintOf(XmlList const& list, QString const& name)
{
    // Stays 0 when the list has no such field.
    unsigned value = 0;
    list.get(value, name);
    return value;
}

unsigned networkRules(XmlList const& info)
{
    // Gives the first "NetworkRules" found among the machines' states. Machines that have none are
    // passed over, and 0 means that no machine reported a rules set.
    for (XmlListIterator it = info.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        XmlList const item = it.getXmlList();
        XmlList states;
        item.get(states, QStringLiteral("States"));
        unsigned id = 0;
        if (states.get(id, QStringLiteral("NetworkRules")))
            return id;
    }
    return 0;
}

// The contacts of a contacts file: name and first network address.
QList<std::pair<QString, QString>> contactsOf(QString const& path)
{
    QList<std::pair<QString, QString>> contacts;
    XmlList list;
    // A contacts file is a binary list, not text. One that cannot be read gives no contacts, which
    // the caller notices when it compares the sizes.
    if (!list.fromBinary(readAll(path)))
        return contacts;
    for (XmlListIterator it = list.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        XmlList const item = it.getXmlList();
        QString name;
        item.get(name, QStringLiteral("Name"));
        XmlList details;
        // Remains empty for a contact without network details, which is how the compiler leaves
        // them. The order of the file is kept, so two results can be compared by index.
        QString address;
        if (item.get(details, QStringLiteral("NetDetails")))
            details.get(address, QStringLiteral("Address"));
        contacts.append({name, address});
    }
    return contacts;
}

QString hubState(XmlList const& info, QString const& name)
{
    return stateOf(info, name, QStringLiteral("HubState"));
}

} // namespace

// One long run in which each part builds on the one before: a pass with sales2 down, a later pass
// that serves it, the files on all three nodes, the same set asked for again, a changed set with
// the same id, and an offer from a machine that is not the master's.
TEST(RulesDistributionSuiteTest, CompilerOutputReachesEveryNodeRewrittenAndActive)
{
    QTemporaryDir dir;
    // Setting RULESDIST_KEEP to a non-empty value keeps the nodes' homes after the run, with their
    // logs and rules.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("RULESDIST_KEEP"));
    std::vector<std::unique_ptr<HubNode>> nodes = authorizedSuite(dir, {MASTER, SALES1, SALES2}, SUITE_KEY);
    HubNode& master = *nodes[0];
    HubNode& sales1 = *nodes[1];
    HubNode& sales2 = *nodes[2];
    // The second node's hub stays down for the first pass.
    for (HubNode* node : {&master, &sales1}) {
        ASSERT_TRUE(node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        // The listener has to be up before another node can link to this hub, so the wait comes
        // before anything that depends on the link.
        ASSERT_TRUE(node->waitForLinkListener(WAIT_MS));
    }
    ASSERT_TRUE(stageCompilerOutput(master));

    Console console;
    ASSERT_TRUE(console.start(master));
    XmlList info = console.nodeInfoUntil(
        [](XmlList const& got) { return hubState(got, SALES1) == QLatin1String("Connected"); });
    // The info is checked again because waiting may also end without the state having come.
    ASSERT_EQ(hubState(info, SALES1), QStringLiteral("Connected"));
    // The request needs the rules manager at work, so it is sent only after this wait.
    ASSERT_TRUE(console.waitForRulesManager());

    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    int at = console.waitForName(QStringLiteral("DistributeRulesReply"));
    ASSERT_GE(at, 0);
    XmlList reply = console.bodyAt(at);
    bool result = false;
    // Says only that the distribution was taken up. How it went for each node follows in messages
    // of its own, which are awaited below.
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")) && result);
    QString log;
    reply.get(log, QStringLiteral("Log"));
    // The log is a file next to the node directories in "distribute", which is why the later look
    // for leftovers there lists directories only.
    EXPECT_EQ(log, master.home() + QStringLiteral("/db/master/rules/distribute/") + QString::number(RULES_ID) +
                       QStringLiteral(".log"));

    // The node that is up gets its set and runs it; the other is reported.
    int const warned = console.waitForName(QStringLiteral("RulesManagerWarning"));
    ASSERT_GE(warned, 0);
    QString warning;
    console.bodyAt(warned).get(warning, QStringLiteral("RulesManagerText"));
    // An unreachable node gives a warning and does not hold up the others: sales1 and the master
    // activate the set while sales2 is still down.
    EXPECT_EQ(warning, QStringLiteral("Cannot send rules to 'sales2'. Node is currently inaccessible"));
    ASSERT_GE(console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                  QStringLiteral("Activated new rules on 'sales1'")),
              0);
    ASSERT_GE(console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                  QStringLiteral("Activated new rules on 'master'")),
              0);

    // Back up: the next passes, hurried by sender checks, serve it too.
    ASSERT_TRUE(sales2.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(sales2.waitForLinkListener(WAIT_MS));
    info = console.nodeInfoUntil([](XmlList const& got) { return hubState(got, SALES2) == QLatin1String("Connected"); });
    ASSERT_EQ(hubState(info, SALES2), QStringLiteral("Connected"));
    int finished = -1;
    for (int pass = 0; pass < 60 && finished < 0; ++pass) {
        console.sendTo(MASTER, QStringLiteral("RulesManager"), QStringLiteral("NodeWarden"),
                       QStringLiteral("NodeMgrSendersCheckPost"), emptyList());
        finished = console.waitForName(QStringLiteral("RDFinished"), 0, 1000);
    }
    // On failure the whole console output is printed, since the missing message alone would not
    // tell which node was stuck.
    ASSERT_GE(finished, 0) << console.lines().join(QLatin1Char('\n')).toStdString();
    XmlList const report = console.bodyAt(finished);
    bool status = false;
    EXPECT_TRUE(report.get(status, QStringLiteral("RDStatus")) && status);
    // Having been down during the first pass is not an error: the count is 0 and "RDStatus" is
    // true, as sales2 was served in the end.
    EXPECT_EQ(uintOf(report, QStringLiteral("RDErrorCount")), 0u);
    EXPECT_EQ(uintOf(report, QStringLiteral("RCWarningCount")), 1u);
    ASSERT_GE(console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                  QStringLiteral("Activated new rules on 'sales2'")),
              0);

    // Every node holds the compiler's files, its filter rules rewritten for
    // itself, and its distributor was told to run the set.
    for (HubNode* node : {&master, &sales1, &sales2}) {
        QString const rules = node->home() + QStringLiteral("/db/rules/") + QString::number(RULES_ID);
        QDir const golden(GOLDEN + QStringLiteral("/home/") + node->machine());
        // Goes by the names in the golden folder. Two files are expected to differ from the
        // compiler's and have their own branch; the rest must match byte for byte.
        for (QString const& name : golden.entryList(QDir::Files)) {
            QByteArray const got = readAll(rules + QLatin1Char('/') + name);
            if (name == QLatin1String("contacts.cfg")) {
                // The master gave each contact its current network details.
                QList<std::pair<QString, QString>> const got = contactsOf(rules + QLatin1Char('/') + name);
                QList<std::pair<QString, QString>> const compiled = contactsOf(golden.filePath(name));
                // Stops here on a difference in size, because the loop below uses one index for
                // both lists.
                ASSERT_EQ(got.size(), compiled.size()) << node->machine().toStdString();
                for (qsizetype i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].first, compiled[i].first);
                    // The compiler knows no addresses, so an address found on the node must have
                    // been filled in during distribution.
                    EXPECT_TRUE(compiled[i].second.isEmpty());
                    for (HubNode* contact : {&master, &sales1, &sales2})
                        if (contact->machine() == got[i].first) {
                            // The space in front makes the port match as a whole field: with port
                            // 4000, an address ending in " 14000" does not pass.
                            EXPECT_TRUE(got[i].second.endsWith(QStringLiteral(" %1").arg(contact->linkPort())))
                                << got[i].first.toStdString() << " " << got[i].second.toStdString();
                        }
                }
            } else if (name == QLatin1String("filterrules.cfg")) {
                // The expected text differs from node to node, because home and registry go into
                // it. Comparing with another node's rewrite would fail.
                EXPECT_EQ(got, goldenRewrite(*node, dir.filePath(node->machine()))) << node->machine().toStdString();
                EXPECT_TRUE(got.startsWith("$" + QByteArray::number(RULES_ID) + "\n"));
            } else {
                EXPECT_EQ(got, readAll(golden.filePath(name))) << node->machine().toStdString() << " " << name.toStdString();
            }
        }
        // Asked for by name, so it is required even if the golden folder has no such file.
        EXPECT_TRUE(QFile::exists(rules + QStringLiteral("/forwardrules.cfg"))) << node->machine().toStdString();
        EXPECT_TRUE(readAll(node->home() + QStringLiteral("/distributor_helper.log"))
                        .contains("got DistribNewRulesRequest " + node->machine().toUtf8() + " RulesSetId=" +
                                  QByteArray::number(RULES_ID)))
            << node->machine().toStdString();
    }
    // Asked for anew, as the info from before was taken while the rules were still on their way.
    info = console.ask(QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("NodeInfoReply"));
    EXPECT_EQ(networkRules(info), RULES_ID);
    QByteArray const summary = readAll(master.home() + QStringLiteral("/db/master/rules/active/summary.txt"));
    // The underline is as long as the title: "Rules Set " has 10 characters and the id 10 digits,
    // which makes 20.
    EXPECT_TRUE(summary.startsWith("    Rules Set " + QByteArray::number(RULES_ID) + "\n    ====================\n\n"))
        << summary.left(200).toStdString();
    EXPECT_TRUE(summary.contains("'sales1' implements:"));
    EXPECT_TRUE(summary.contains("Rules distribution started"));
    // Every node directory was served: nothing is left to distribute.
    EXPECT_TRUE(QDir(master.home() + QStringLiteral("/db/master/rules/distribute"))
                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                    .isEmpty());

    // The same set again only restarts its senders; a different compile
    // that got the same id is refused.
    int const from = console.lines().size();
    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    // The search begins at the line count taken before sending. The first DistributeRulesReply is
    // still among the lines and would be found otherwise.
    at = console.waitForName(QStringLiteral("DistributeRulesReply"), from);
    ASSERT_GE(at, 0);
    reply = console.bodyAt(at);
    // Asking again for a set already on its way is not a failure. The reply is positive, and only
    // its text tells that nothing new was started.
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")) && result);
    QString text;
    reply.get(text, QStringLiteral("String"));
    EXPECT_EQ(text, QStringLiteral("Distribution has already started"));
    QString const tags = master.home() + QStringLiteral("/runtime/tmp/rules/new/filtertags.frt");
    QByteArray changed = readAll(tags);
    // Changes the content but leaves the compile time, and so the id, as it was. That makes two
    // different sets with one id, which must not be mixed.
    changed.replace("maxid=\"6\"", "maxid=\"7\"");
    ASSERT_TRUE(writeFile(tags, changed));
    int const second = console.lines().size();
    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    at = console.waitForName(QStringLiteral("DistributeRulesReply"), second);
    ASSERT_GE(at, 0);
    reply = console.bodyAt(at);
    // The field has to be there and be false; a reply without it does not pass as a refusal.
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")) && !result);
    reply.get(text, QStringLiteral("String"));
    EXPECT_TRUE(text.contains(QStringLiteral("already been distributed"))) << text.toStdString();

    // A rules offer from a machine that is not the master's is refused and
    // writes nothing.
    Console nodeConsole;
    // A second console, at sales1, so that the offer to the master comes from another machine.
    ASSERT_TRUE(nodeConsole.start(sales1));
    XmlList offer = emptyList();
    // An id used nowhere else, so a directory of that name on the master could only come from this
    // offer.
    offer.set(QStringLiteral("RulesId"), 4242u, XmlList::eSetModify);
    nodeConsole.sendTo(MASTER, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"), QStringLiteral("RulesUpdate"),
                       offer);
    at = nodeConsole.waitForName(QStringLiteral("RulesUpdateReply"));
    ASSERT_GE(at, 0);
    XmlList const refused = nodeConsole.bodyAt(at);
    EXPECT_TRUE(refused.get(result, QStringLiteral("RulesUpdateResult")) && !result);
    // The refusal repeats the id, which ties it to the offer it answers.
    EXPECT_EQ(uintOf(refused, QStringLiteral("RulesId")), 4242u);
    EXPECT_FALSE(QFileInfo::exists(master.home() + QStringLiteral("/db/rules/4242")));
    nodeConsole.finish();

    console.finish();
    for (HubNode* node : {&sales2, &sales1, &master})
        EXPECT_TRUE(node->stop());
}

// A lone master with two folders in its set: its own, which must still be activated, and that of
// an unknown node, which must count as exactly one error and make the final status false.
TEST(RulesDistributionSuiteTest, FailuresAreCountedAndReported)
{
    QTemporaryDir dir;
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("RULESDIST_KEEP"));
    // Set up by hand, as there is a single node: it gets its two services and is named as its own
    // master.
    HubNode master(MASTER, dir.filePath(MASTER), SUITE_KEY);
    master.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    master.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    // The profile is completed before the hub starts.
    master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    ASSERT_TRUE(master.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(stageCompilerOutput(master));
    // A node the master does not know has a folder in the compiled set.
    QString const unknown = master.home() + QStringLiteral("/runtime/tmp/rules/new/archive@host-x");
    ASSERT_TRUE(QDir().mkpath(unknown));
    ASSERT_TRUE(writeFile(unknown + QStringLiteral("/policyrules.cfg"),
                          readAll(GOLDEN + QStringLiteral("/home/archive@host-x/policyrules.cfg"))));
    // The staged output always has folders for both sales nodes. They would be unknown here as
    // well and raise the error count above the expected 1.
    for (QString const& node : {SALES1, SALES2})
        RulesDir::remove(master.home() + QStringLiteral("/runtime/tmp/rules/new"), node);

    Console console;
    ASSERT_TRUE(console.start(master));
    ASSERT_TRUE(console.waitForRulesManager());
    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    int const at = console.waitForName(QStringLiteral("DistributeRulesReply"));
    ASSERT_GE(at, 0);
    bool result = false;
    EXPECT_TRUE(console.bodyAt(at).get(result, QStringLiteral("Result")) && result);
    EXPECT_GE(console.waitForBody(QStringLiteral("RulesManagerError"), QStringLiteral("RulesManagerText"),
                                  QStringLiteral("Not distributing rules to unknown node 'archive'")),
              0);
    int const finished = console.waitForName(QStringLiteral("RDFinished"));
    ASSERT_GE(finished, 0);
    XmlList const report = console.bodyAt(finished);
    // Starts as true, so the check passes only if the report itself says false.
    bool status = true;
    EXPECT_TRUE(report.get(status, QStringLiteral("RDStatus")) && !status);
    // Contrast with the unreachable node of the first test, which is retried and leaves this count
    // at 0.
    EXPECT_EQ(uintOf(report, QStringLiteral("RDErrorCount")), 1u);
    // The entry of the end carries the summary as the plain text it names.
    QDir const traces(master.home() + QStringLiteral("/runtime/trace"));
    for (QString const& name : traces.entryList({QStringLiteral("node-manager*.tra")}, QDir::Files))
        EXPECT_FALSE(readAll(traces.filePath(name)).contains("not defined in formatting string")) << name.toStdString();
    // The master itself still got and runs its set; the unknown node's
    // folders are gone.
    EXPECT_GE(console.waitForBody(QStringLiteral("RulesManagerInfo"), QStringLiteral("RulesManagerText"),
                                  QStringLiteral("Activated new rules on 'master'")),
              0);
    QString const log = master.home() + QStringLiteral("/db/master/rules/distribute/") + QString::number(RULES_ID) +
                        QStringLiteral(".log");
    // The line breaks on both sides require the error to be a line of its own in the log.
    EXPECT_TRUE(readAll(log).contains("\nError: Not distributing rules to unknown node 'archive'\n"));
    // The unknown node must be gone from all three places, or a later pass could come upon its
    // folder again.
    for (char const* folder : {"latest", "active", "distribute"})
        EXPECT_FALSE(QFileInfo::exists(master.home() + QStringLiteral("/db/master/rules/") + QString::fromUtf8(folder) +
                                       QStringLiteral("/archive@host-x")))
            << folder;
    console.finish();
    EXPECT_TRUE(master.stop());
}

// A node manager whose hub is killed while its rules manager works ends:
// once the hub has gone no exit notice can come, and its threads, told to
// stop, are given a few seconds to end.
TEST(RulesDistributionSuiteTest, ANodeManagerWhoseHubIsKilledMidDistributionEnds)
{
    QTemporaryDir dir;
    HubNode master(MASTER, dir.filePath(MASTER), SUITE_KEY);
    master.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    master.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    ASSERT_TRUE(master.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(stageCompilerOutput(master));

    Console console;
    ASSERT_TRUE(console.start(master));
    ASSERT_TRUE(console.waitForRulesManager());
    // The process id is taken while the hub lives. Once the hub is dead its children belong to
    // another parent and could no longer be found through it.
    QList<qint64> const wardens = processtree::childrenOf(master.hubPid(), QStringLiteral("nodewarden"));
    ASSERT_EQ(wardens.size(), 1);
    console.sendTo(QStringLiteral("-"), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"),
                   QStringLiteral("DistributeRulesRequest"), emptyList());
    // The reply is awaited so that the kill falls after the request was accepted, with the rules
    // manager at work.
    ASSERT_GE(console.waitForName(QStringLiteral("DistributeRulesReply")), 0);
    master.kill();
    QDeadlineTimer const deadline(HubNode::WAIT_MS);
    // Looks every 50 ms and leaves as soon as the process has ended, so the full wait is spent
    // only when it hangs.
    while (!processtree::ended(wardens.first()) && !deadline.hasExpired())
        QThread::msleep(50);
    // Read once more after the loop, so an end in the last interval still counts, and kept in a
    // variable: the SIGKILL below, which clears away a hanging process, cannot turn the failure
    // into a success.
    bool const ended = processtree::ended(wardens.first());
    if (!ended)
        ::kill(static_cast<pid_t>(wardens.first()), SIGKILL);
    EXPECT_TRUE(ended);
    console.finish();
}
