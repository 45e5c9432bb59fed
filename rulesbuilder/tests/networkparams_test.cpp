/*
 * Builds mover nodes from small XML texts, reads them into NetworkParams objects and checks the
 * schedule, the policies to forward, the compression flag and the messages reported on the way.
 * Policies to forward are held as indices into the compiler's policy list, so the order in which
 * the fixture loads its policies fixes the expected numbers. mover() fills the fixture's document,
 * and read() turns its root element into parameters while collecting the messages. The last test
 * calls isFileInFolder() directly, with no compiler, to show which paths count as files of a
 * folder.
 */
#include "rulesbuilder/networkparams.h"

#include "rulesbuilder/policy.h"
#include "rulesbuilder/route.h"

#include "rulesbuildertest.h"

#include <QDomDocument>

#include <unistd.h>

using namespace RulesBuilderTest;

namespace {

// Movers read against the fixture policies finance (0), lockdown (1) and
// recent (2), in a saves folder of their own.
class NetworkParamsTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp ends it early, and the test framework then skips the test body, so
    // the cases can rely on the folder and on three loaded policies.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSaves = mDir.filePath(QStringLiteral("saves"));
        ASSERT_TRUE(QDir().mkpath(mSaves));
        copyFixtures(mSaves);
        mCompiler.setUiSavesDir(mSaves);
        for (char const* name : {"finance", "lockdown", "recent"}) {
            auto* policy = new Policy(mSaves + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".plc"),
                                      mCompiler.classifications(), mCompiler.operations(), &mCompiler);
            // Appended before it is read, so the policy has its index by the time read() runs. A
            // result other than 1 ends the set-up.
            mCompiler.policies().append(policy);
            ASSERT_EQ(policy->read(), 1);
        }
    }

    // A mover node with the given schedule children and policy boxes.
    QDomElement mover(QString const& schedule, QString const& boxes)
    {
        // The schedule elements go directly below the node and the boxes into its UiValues, the
        // two places read() hands over separately. Each call parses into the same member document
        // and replaces what it held, so an element is meant to be used before the next call.
        mDocument.setContent(QStringLiteral("<Node type=\"DataMover\" name=\"Continuous\">") + schedule +
                             QStringLiteral("<DetailsScreen><UiValues><Policiestoroute>") + boxes +
                             QStringLiteral("</Policiestoroute></UiValues></DetailsScreen></Node>"));
        return mDocument.documentElement();
    }

    // Both arguments go into XML attributes unescaped, so they must not contain quotes, ampersands
    // or angle brackets.
    static QString scheduled(QString const& flag, QString const& file)
    {
        return QStringLiteral("<HasSchedule value=\"") + flag +
               QStringLiteral("\"/><ScheduleFile><Details filename=\"") + file + QStringLiteral("\"/></ScheduleFile>");
    }

    // The compiler reports a text once: each case names its own destination.
    std::unique_ptr<NetworkParams> read(QDomElement const& node, QStringList& messages, int kind = 1,
                                        QString const& destination = QStringLiteral("M@host-m"))
    {
        // Declared outside the lambda because the object must outlive it: reported() runs the
        // construction to collect its messages, and the caller then inspects the result. The kind
        // comes back as index() and the 12 as id().
        std::unique_ptr<NetworkParams> params;
        messages = reported([&] {
            params = std::make_unique<NetworkParams>(node, kind, UiWorkFile::uiValues(node), 12,
                                                     Quarn::MachineName("A@host-a"), Quarn::MachineName(destination),
                                                     mCompiler.policies(), &mCompiler);
        });
        return params;
    }

    // Declared first and so destroyed last: the folder on disk is removed after the compiler and
    // the document are gone.
    QTemporaryDir mDir;
    QString mSaves;
    QDomDocument mDocument;
    Compiler mCompiler{1};
};

// Contains the words "A and M" that the schedule test later replaces with the numbered
// destination. Wording that differs here would leave that replacement with nothing to find.
QString const NOT_FOUND = QStringLiteral(" not found for data mover between 'A and M");

} // namespace

// Each case is checked for the flag, the stored file name, the reported message and the schedule
// of the first hop in a Route made from the parameters. A refused file still comes back from
// scheduleFile() as it was written, so hasSchedule() is what tells whether it may be used.
TEST_F(NetworkParamsTest, ScheduleNeedsTheExactFlagAndAFileInTheSavesFolder)
{
    // The refused paths need real files behind them, or they would fail for being absent and prove
    // nothing about the folder rule. "linked.sch" is a link to a file inside the saves folder, and
    // "up" is a link to the folder above it, so "up/outside.sch" does reach an existing file.
    ASSERT_TRUE(QDir(mSaves).mkpath(QStringLiteral("schedules")));
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/schedules/schedule2.sch"), QByteArrayLiteral("<XmlList/>")));
    ASSERT_TRUE(writeText(mDir.filePath(QStringLiteral("outside.sch")), QByteArrayLiteral("<XmlList/>")));
    ASSERT_EQ(::symlink(qPrintable(mSaves + QStringLiteral("/bandwidth.sch")),
                        qPrintable(mSaves + QStringLiteral("/linked.sch"))),
              0);
    ASSERT_EQ(::symlink(qPrintable(mDir.path()), qPrintable(mSaves + QStringLiteral("/up"))), 0);

    // mLine is the expected message for a destination named M, empty when the case must stay
    // silent. mFile is expected whether or not the schedule is accepted.
    struct Case {
        QString mSchedule;
        bool mbHasSchedule;
        QString mFile;
        QString mLine;
    };
    QString const bandwidth = mSaves + QStringLiteral("/bandwidth.sch");
    QString const missingName =
        QStringLiteral("Warning 10139: Schedule file name missing for data mover between 'A and M");
    // The flag is compared with its case: "true" and "False" give no schedule and no message, even
    // with a file in a folder that does not exist, so the file matters only after an exact "True".
    // An empty file name and a missing ScheduleFile element both give warning 10139. The other
    // refusals give 10140, which quotes just the last part of the path, as 'hostname' for
    // /etc/hostname.
    Case const cases[] = {
        {scheduled(QStringLiteral("True"), bandwidth), true, bandwidth, QString()},
        {scheduled(QStringLiteral("true"), bandwidth), false, bandwidth, QString()},
        {scheduled(QStringLiteral("False"), QStringLiteral("/nowhere/x.sch")), false, QStringLiteral("/nowhere/x.sch"),
         QString()},
        {scheduled(QStringLiteral("True"), QString()), false, QString(), missingName},
        {QStringLiteral("<HasSchedule value=\"True\"/>"), false, QString(), missingName},
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/schedules/schedule2.sch")), true,
         mSaves + QStringLiteral("/schedules/schedule2.sch"), QString()},
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/nosuch.sch")), false,
         mSaves + QStringLiteral("/nosuch.sch"),
         QStringLiteral("Warning 10140: Schedule file 'nosuch.sch'") + NOT_FOUND},
        // Only a regular file below the saves folder, reached without a link,
        // may travel in rules to the nodes.
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/linked.sch")), false,
         mSaves + QStringLiteral("/linked.sch"),
         QStringLiteral("Warning 10140: Schedule file 'linked.sch'") + NOT_FOUND},
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/../outside.sch")), false,
         mSaves + QStringLiteral("/../outside.sch"),
         QStringLiteral("Warning 10140: Schedule file 'outside.sch'") + NOT_FOUND},
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/up/outside.sch")), false,
         mSaves + QStringLiteral("/up/outside.sch"),
         QStringLiteral("Warning 10140: Schedule file 'outside.sch'") + NOT_FOUND},
        {scheduled(QStringLiteral("True"), mSaves + QStringLiteral("/schedules")), false,
         mSaves + QStringLiteral("/schedules"), QStringLiteral("Warning 10140: Schedule file 'schedules'") + NOT_FOUND},
        {scheduled(QStringLiteral("True"), QStringLiteral("bandwidth.sch")), false, QStringLiteral("bandwidth.sch"),
         QStringLiteral("Warning 10140: Schedule file 'bandwidth.sch'") + NOT_FOUND},
        {scheduled(QStringLiteral("True"), QStringLiteral("/etc/hostname")), false, QStringLiteral("/etc/hostname"),
         QStringLiteral("Warning 10140: Schedule file 'hostname'") + NOT_FOUND},
    };
    // Makes the destination of each case unique. The fourth case, with the empty file name, reads
    // with M4@host-m and so expects its warning to end in 'A and M4.
    int number = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(qPrintable(c.mSchedule));
        ++number;
        QStringList messages;
        auto const params = read(mover(c.mSchedule, QString()), messages, 1, QStringLiteral("M%1@host-m").arg(number));
        EXPECT_EQ(params->hasSchedule(), c.mbHasSchedule);
        EXPECT_EQ(params->scheduleFile(), c.mFile);
        // QString::replace changes the string in place, so the constant case is copied first. An
        // empty expectation contains nothing to replace and stays empty, which stands for no
        // message.
        QString expected = c.mLine;
        EXPECT_EQ(lines(messages),
                  expected.replace(QStringLiteral("A and M"), QStringLiteral("A and M%1").arg(number)));
        // A hop's route carries the schedule only when the hop has one.
        EXPECT_EQ(Route(*params).hops().first().msSchedule, c.mbHasSchedule ? c.mFile : QString());
    }
}

TEST_F(NetworkParamsTest, CheckedBoxesNamePoliciesToForward)
{
    // Boxes count when the element name starts with "PolicyCheckBox", capital P included, and the
    // value is exactly "Checked". Box 1 gives index 2, box 2 gives 1, box 3 is unchecked, box 4
    // has a small p, box 5 a small c, box 6 names an unknown policy and adds nothing, and the last
    // gives 2 again. The list is therefore 2, 1, 2.
    QString const boxes = QStringLiteral("<netCompressionCheckBox type=\"QCheckBox\" value=\"Checked\"/>"
                                         "<PolicyCheckBox1 value=\"Checked\" policyname=\"recent\"/>"
                                         "<PolicyCheckBox2 value=\"Checked\" policyname=\"lockdown\"/>"
                                         "<PolicyCheckBox3 value=\"Unchecked\" policyname=\"finance\"/>"
                                         "<policyCheckBox4 value=\"Checked\" policyname=\"finance\"/>"
                                         "<PolicyCheckBox5 value=\"checked\" policyname=\"finance\"/>"
                                         "<PolicyCheckBox6 value=\"Checked\" policyname=\"nosuch\"/>"
                                         "<PolicyCheckBoxAgain value=\"Checked\" policyname=\"recent\"/>");
    QStringList messages;
    auto const params = read(mover(QString(), boxes), messages, 2);
    // The messages come in the order of the boxes. Error 10071 does not drop its policy:
    // 'lockdown' stays in the list as index 1, while the unknown name has no index to add.
    EXPECT_EQ(
        lines(messages),
        QStringLiteral("Error 10071: Policy 'lockdown' is not a replication policy and cannot be sent from A to M\n"
                       "Error 10072: Unknown policy 'nosuch' found in data flow mover node"));
    // Order and duplicates are kept, so code that walks this list must cope with an index that
    // occurs twice.
    EXPECT_EQ(params->forwardPolicies(), (QList<int>{2, 1, 2}));
    EXPECT_TRUE(params->netCompression());
    EXPECT_EQ(params->id(), 12);
    EXPECT_EQ(params->index(), 2);
    EXPECT_EQ(params->destination().fullName(), QStringLiteral("M@host-m"));
    EXPECT_TRUE(params->forwardsPolicy(1));
    EXPECT_FALSE(params->forwardsPolicy(0));

    // The reverse hop of a symmetric mover keeps everything but id and
    // destination.
    NetworkParams const back(30, Quarn::MachineName("A@host-a"), *params);
    EXPECT_EQ(back.id(), 30);
    EXPECT_EQ(back.destination().fullName(), QStringLiteral("A@host-a"));
    EXPECT_EQ(back.index(), 2);
    EXPECT_EQ(back.forwardPolicies(), params->forwardPolicies());
    EXPECT_TRUE(back.netCompression());

    // Works as a filter on the list in place: 2, 1, 2 against the available 2 and 0 leaves 2, 2.
    // The available 0 is not added, and both copies of 2 survive. An empty list of available
    // policies clears everything. This comes after the checks of the reverse hop, which compare
    // with the unfiltered list.
    params->removeUnavailablePolicies({2, 0}, QStringLiteral("A@host-a"), 0, 1);
    EXPECT_EQ(params->forwardPolicies(), (QList<int>{2, 2}));
    params->removeUnavailablePolicies({}, QStringLiteral("A@host-a"), 0, 1);
    EXPECT_TRUE(params->forwardPolicies().isEmpty());
}

TEST_F(NetworkParamsTest, MissingFormsLeaveTheDefaults)
{
    // A null element must be accepted without a message. Without a "True" flag there is no
    // schedule to miss, so warning 10139 does not appear either.
    QStringList messages;
    auto const empty = read(QDomElement(), messages);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(empty->hasSchedule());
    EXPECT_FALSE(empty->netCompression());
    EXPECT_TRUE(empty->forwardPolicies().isEmpty());

    // Here the node exists but has no children, so its UiValues are missing rather than the node
    // itself. read() assigns the messages anew, so the second check does not see those of the
    // first.
    mDocument.setContent(QStringLiteral("<Node type=\"DataMover\" name=\"Batch\"/>"));
    auto const bare = read(mDocument.documentElement(), messages);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(bare->netCompression());
    EXPECT_TRUE(bare->forwardPolicies().isEmpty());
}

TEST(IsFileInFolderTest, OnlyRegularFilesBelowTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const folder = dir.filePath(QStringLiteral("saves"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    ASSERT_TRUE(writeText(folder + QStringLiteral("/sub/a.sch"), QByteArrayLiteral("x")));
    // A "/./" inside the path and a slash at the end of the folder make no difference to the
    // answer.
    EXPECT_TRUE(isFileInFolder(folder + QStringLiteral("/sub/a.sch"), folder));
    EXPECT_TRUE(isFileInFolder(folder + QStringLiteral("/sub/./a.sch"), folder + QLatin1Char('/')));
    // An empty folder contains nothing, and a folder is not a file of itself. The path in "savesx"
    // starts with the same characters as the folder but lies beside it, so comparing text without
    // the separating slash would be wrong.
    EXPECT_FALSE(isFileInFolder(folder + QStringLiteral("/sub/a.sch"), QString()));
    EXPECT_FALSE(isFileInFolder(folder, folder));
    EXPECT_FALSE(isFileInFolder(folder + QStringLiteral("x/sub/a.sch"), folder));
    // Climbs from saves/sub to the parent of saves and comes back, ending at saves/sub/b.sch. That
    // file was not created; the one on disk is a.sch.
    EXPECT_FALSE(isFileInFolder(folder + QStringLiteral("/sub/../../saves/sub/b.sch"), folder));
}
