// The Backup wizard offscreen on the installed palettes: what its page adds
// to the Version wizard's (recovery point objective, schedule list), and
// Finish runs whose backup operation carries the retention, the objective
// and the schedule, match the console's other writers and compile.

#include "ui/backuppage.h"
#include "ui/definitionfiles.h"
#include "ui/mirrorpage.h"
#include "ui/versionpage.h"
#include "ui/workspacegraph.h"
#include "ui/tests/wizardfixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>

using namespace WizardTest;

namespace {

// Adds nothing to Fixture. It gives these tests a suite name of their own, while moHome, the saves
// folder and the helpers come from the base.
class BackupWizardTest : public Fixture {};

// Each machine answers one of the two node requests in fillForNewStore. Both names return at the
// end of the Finish test, where each node must have received new rules.
Machine const REPOSITORY{QStringLiteral("master@quarn-m"), QStringLiteral("Server"), QStringLiteral("Physical")};
Machine const SOURCE{QStringLiteral("fin@host-f"), QStringLiteral("Server"), QStringLiteral("Physical")};

// Fills what the page needs for a new store, apart from the policy name, schedule, objective and
// retention, which stay as the caller has them. The store folder is the store name in lower case,
// so "Vault" goes to "vault".
void fillForNewStore(BackupPage& page, QString const& store)
{
    // The replies come first because the lists are searched for their machines below.
    EXPECT_TRUE(page.applyNodeReply(BackupPage::REPOSITORY_COOKIE, replyBody({REPOSITORY})));
    EXPECT_TRUE(page.applyNodeReply(BackupPage::FILTER_COOKIE, replyBody({SOURCE})));
    // The entry is looked up by the full machine name kept under a data role, not by its visible
    // text. Without a match findData gives -1, which would leave no source selected and the page
    // incomplete.
    page.sourceList()->setCurrentIndex(page.sourceList()->findData(SOURCE.msName, Qt::UserRole + 8));
    page.storeList()->setCurrentIndex(page.storeList()->findText(QStringLiteral("Make new store")));
    page.sourceDirEdit()->setText(QStringLiteral("/srv/backup"));
    page.storeDirEdit()->setText(store.toLower());
    page.newStoreEdit()->setText(store);
}

} // namespace

// The files are made before the page, since their names decide what it proposes: the .plc takes
// the default policy name and the two .sch files become schedules.
TEST_F(BackupWizardTest, ThePageProposesEightHoursAnytimeAndNamesOfItsOwn)
{
    ASSERT_TRUE(touch(QStringLiteral("Backup Policy.plc")));
    ASSERT_TRUE(touch(QStringLiteral("Nightly.sch")));
    ASSERT_TRUE(touch(QStringLiteral("week.end.sch")));
    BackupPage page(QStringLiteral("Data Flow Section 1"), {QStringLiteral("Data Flow Section 1")});
    EXPECT_EQ(page.title(), QStringLiteral("Setup Version"));
    EXPECT_EQ(page.subTitle(), QStringLiteral("This wizard will help you setup a backup operation between two nodes."));
    // "Backup Policy" is taken by the file above, so the first free number is added. The section
    // goes the same way: 1 was passed in as existing, so 2 is proposed.
    EXPECT_EQ(page.policyEdit()->text(), QStringLiteral("Backup Policy (1)"));
    EXPECT_EQ(page.newSectionEdit()->text(), QStringLiteral("Data Flow Section 2"));
    EXPECT_EQ(itemsOf(page.retentionUnitCombo()), (QStringList{"Hours", "Days", "Weeks", "Months", "Years"}));
    EXPECT_EQ(page.retentionUnitCombo()->currentText(), QStringLiteral("Months"));
    EXPECT_EQ(page.retentionSpin()->value(), 6);
    EXPECT_EQ(itemsOf(page.recoveryUnitCombo()), (QStringList{"Hours", "Days", "Weeks", "Months"}));
    EXPECT_EQ(page.recoveryUnitCombo()->currentText(), QStringLiteral("Hours"));
    EXPECT_EQ(page.recoverySpin()->value(), 8);
    // The objective never goes below 8, whatever the unit.
    page.recoveryUnitCombo()->setCurrentIndex(3);
    // Index 3 is Months, so even there a value of 2 is raised to 8 by the spin box.
    page.recoverySpin()->setValue(2);
    EXPECT_EQ(page.recoverySpin()->value(), 8);

    // The schedules are read once: text up to the first dot, the file as data.
    ASSERT_TRUE(touch(QStringLiteral("Later.sch")));
    // Later.sch was made after the page and so is missing here. "week.end.sch" shows as "week",
    // cut at its first dot, and "Anytime" stands ahead of the files.
    EXPECT_EQ(itemsOf(page.scheduleCombo()), (QStringList{"Anytime", "Nightly", "week"}));
    // "Anytime" carries no file name, which is how it differs from a schedule file that happens to
    // have any other text.
    EXPECT_FALSE(page.scheduleCombo()->itemData(0).isValid());
    // The shown text cannot lead back to the file when its name has several dots, so the item data
    // must keep the whole name.
    EXPECT_EQ(page.scheduleCombo()->itemData(2).toString(), QStringLiteral("week.end.sch"));
    EXPECT_EQ(page.scheduleCombo()->currentText(), QStringLiteral("Anytime"));
    EXPECT_LE(page.scheduleCombo()->maximumWidth(), 220);

    // An existing policy: the message of this page is spelt right.
    fillForNewStore(page, QStringLiteral("Vault"));
    // Everything else is filled in by now, so the policy name alone decides whether the page is
    // complete. Going back to the free name must also clear the message.
    page.policyEdit()->setText(QStringLiteral("Backup Policy"));
    EXPECT_FALSE(page.isComplete());
    EXPECT_EQ(page.policyMessage()->text(), QStringLiteral("Policy name already exists"));
    page.policyEdit()->setText(QStringLiteral("Backup Policy (1)"));
    EXPECT_TRUE(page.isComplete());
    EXPECT_TRUE(page.policyMessage()->text().isEmpty());
}

// Both cases run in the same home without a reset. The second run therefore adds to the data flow
// of the first, and one compile at the end covers both.
TEST_F(BackupWizardTest, FinishWritesTheObjectiveAndTheScheduleIntoTheOperationAndTheWorkCompiles)
{
    RulesBuilderTest::copyHome(moHome.home());
    // The second case finds its schedule by this file name, so the test stops here if the copied
    // home lacks it.
    ASSERT_TRUE(savedFiles(QStringLiteral("*.sch")).contains(QStringLiteral("Nightly.sch")));
    QStringList const sections{QStringLiteral("Finance"), QStringLiteral("Office"), QStringLiteral("Shares")};
    struct Case {
        char const* mpPolicy;
        // An index in the schedule list, or -1 to look the entry up by msFile. Only "Anytime" has
        // a position known beforehand, which is 0.
        int miSchedule;
        QString msFile;
        QString msValue;
        // An index in the page's unit list, which must agree with the radio named next to it: 2 in
        // Hours, Days, Weeks, Months is Weeks, hence RPOWeeksRadio. Retention works alike with
        // Years added, so 4 is retYearsRadio.
        int miRecovery;
        char const* mpRecoveryRadio;
        int miRetention;
        char const* mpRetentionRadio;
    };
    QList<Case> const cases{{"Anytime backup", 0, QString(), QString(), 0, "RPOHoursRadio", 3, "retMonthsRadio"},
                            {"Nightly backup", -1, QStringLiteral("Nightly.sch"), QStringLiteral("Nightly"), 2,
                             "RPOWeeksRadio", 4, "retYearsRadio"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpPolicy);
        BoxRecorder boxes;
        // The wizard owns the page once it is added and deletes it at the end of each pass, so the
        // page is made with new and never deleted here.
        auto* const page = new BackupPage(QStringLiteral("Finance"), sections);
        BackupWizard wizard;
        wizard.addPage(page);
        // The spy has to be connected before Finish is clicked, because the signal is counted
        // right after the click.
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        wizard.show();
        QString const policy = QString::fromUtf8(c.mpPolicy);
        // The first word of the policy names the store: "Nightly backup" gives store "Nightly" in
        // folder "nightly". Each run thus makes a store of its own.
        fillForNewStore(*page, policy.section(QLatin1Char(' '), 0, 0));
        page->policyEdit()->setText(policy);
        page->scheduleCombo()->setCurrentIndex(c.miSchedule < 0 ? page->scheduleCombo()->findData(c.msFile)
                                                                : c.miSchedule);
        page->recoveryUnitCombo()->setCurrentIndex(c.miRecovery);
        // 12 lies above the floor of 8, so the spin box keeps it and the operation file can be
        // checked for the same number.
        page->recoverySpin()->setValue(12);
        page->retentionUnitCombo()->setCurrentIndex(c.miRetention);
        page->retentionSpin()->setValue(2);
        ASSERT_TRUE(processUntil([&wizard] { return wizard.button(QWizard::FinishButton)->isEnabled(); }));
        wizard.button(QWizard::FinishButton)->click();
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(finished.count(), 1);

        QString const plc = saves(policy + QStringLiteral(".plc"));
        QString const cls = saves(policy + QStringLiteral(".cls"));
        QString const opr = saves(policy + QStringLiteral(".opr"));
        // The reference is written by the shared definition writer from the same name, description
        // and parts. Comparing bytes then shows that the wizard's policy file has the same form.
        // The path was typed without its final slash and is stored with one.
        ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), policy,
                                        QStringLiteral("Autogenerated backup policy for path /srv/backup/"),
                                        saves(QStringLiteral("reference.txt")),
                                        {{QStringLiteral("Operation"), opr}, {QStringLiteral("Classification"), cls}}));
        EXPECT_EQ(fileBytes(plc), fileBytes(saves(QStringLiteral("reference.txt"))));
        WorkspaceGraph graph;
        // Loading the operation and saving it again must give the same bytes, so the wizard's file
        // is already in the form the graph writes. The description is read from the file because
        // save takes it as a separate argument.
        ASSERT_TRUE(graph.load(opr));
        ASSERT_TRUE(graph.save(saves(QStringLiteral("again.txt")), readDescription(opr)));
        EXPECT_EQ(fileBytes(saves(QStringLiteral("again.txt"))), fileBytes(opr));
        // Both helper files lie in the saves folder and are removed so that the next pass and the
        // compile start without them.
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("reference.txt"))));
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("again.txt"))));

        EXPECT_EQ(parseFile(opr)
                      .documentElement()
                      .firstChildElement(QStringLiteral("Node"))
                      .attribute(QStringLiteral("type")),
                  QStringLiteral("DataOperation"));
        EXPECT_EQ(graphValue(opr, QStringLiteral("titleLineEdit")), QStringLiteral("Backup"));
        // "Anytime" is stored as an empty file name and an empty value, while a real schedule
        // stores "Nightly.sch" next to "Nightly".
        EXPECT_EQ(graphValue(opr, QStringLiteral("scheduleComboBox"), QStringLiteral("filename")), c.msFile);
        EXPECT_EQ(graphValue(opr, QStringLiteral("scheduleComboBox")), c.msValue);
        EXPECT_EQ(graphValue(opr, QStringLiteral("RPOSpinBox")), QStringLiteral("12"));
        EXPECT_EQ(graphValue(opr, QStringLiteral("retSpinBox")), QStringLiteral("2"));
        // All five radios are read, so a second checked one would be noticed. RPOMinsRadio has no
        // unit on the page and is expected unchecked in both cases.
        for (char const* radio : {"RPOMinsRadio", "RPOHoursRadio", "RPODaysRadio", "RPOWeeksRadio", "RPOMonthsRadio"})
            EXPECT_EQ(graphValue(opr, QLatin1String(radio)), QLatin1String(radio) == QLatin1String(c.mpRecoveryRadio)
                                                                 ? QStringLiteral("Checked")
                                                                 : QStringLiteral("Unchecked"))
                << radio;
        for (char const* radio : {"retHoursRadio", "retDaysRadio", "retWeeksRadio", "retMonthsRadio", "retYearsRadio"})
            EXPECT_EQ(graphValue(opr, QLatin1String(radio)), QLatin1String(radio) == QLatin1String(c.mpRetentionRadio)
                                                                 ? QStringLiteral("Checked")
                                                                 : QStringLiteral("Unchecked"))
                << radio;
        EXPECT_EQ(graphValue(cls, QStringLiteral("pathIncludeTextEdit")), QStringLiteral("/srv/backup/"));
    }

    // Read after both runs, so a second run that dropped the first one's policy would fail here.
    QDomDocument const flow = parseFile(saves(QStringLiteral("dataflow.dfl")));
    for (char const* policy : {"Anytime backup", "Nightly backup"}) {
        // The box name carries the policy name with each space written as 032: "Nightly backup" is
        // looked up as PolicyCheckBoxNightly032backup.
        QDomElement const box =
            elementWith(flow,
                        QStringLiteral("PolicyCheckBox") +
                            QString::fromUtf8(policy).replace(QLatin1Char(' '), QStringLiteral("032")),
                        QStringLiteral("value"), QStringLiteral("Checked"));
        EXPECT_FALSE(box.isNull()) << policy;
    }
    QPair<int, QString> const result = compileSaves();
    // The exit code and the output are checked separately, so an error that is only printed also
    // fails the test.
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("master@quarn-m")})
        EXPECT_TRUE(hasNewRules(node)) << node.toStdString();
}

// The three wizards each have their own makeAttributeFile, so the same calls are made on each
// through a lambda. An empty result means that no file was written.
TEST_F(BackupWizardTest, ANewDefinitionFromAMissingTemplateOrUnderAFolderNameIsNotWritten)
{
    ValueHash values{{QStringLiteral("DestFileName"), QStringLiteral("Vault.sto")},
                     {QStringLiteral("DestPath"), QStringLiteral("vault")}};
    struct Case {
        char const* mpName;
        std::function<QString(ValueHash const&, QString const&)> mfMake;
        QString msBox;
    };
    QString const start = QStringLiteral("Error: Cannot load template file for data destination: ");
    VersionWizard version;
    BackupWizard backup;
    MirrorWizard mirror;
    // The messages share their start but not their end, down to a trailing space, so each case
    // carries the exact end it expects.
    QList<Case> const cases{
        {"version", [&version](ValueHash const& v, QString const& t) { return version.makeAttributeFile(v, t); },
         QStringLiteral(" online 0 and column 0 ")},
        {"backup", [&backup](ValueHash const& v, QString const& t) { return backup.makeAttributeFile(v, t); },
         QStringLiteral(" on line 0 and column 0")},
        {"mirror", [&mirror](ValueHash const& v, QString const& t) { return mirror.makeAttributeFile(v, t); },
         QStringLiteral(" online 0 and column 0")}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        BoxRecorder boxes;
        EXPECT_TRUE(c.mfMake(values, QStringLiteral("missing.xml")).isEmpty());
        // The count is asserted because first() below must not be called on an empty list.
        ASSERT_EQ(boxes.mtTexts.size(), 1);
        EXPECT_TRUE(boxes.mtTexts.first().startsWith(start)) << boxes.mtTexts.first().toStdString();
        EXPECT_TRUE(boxes.mtTexts.first().endsWith(c.msBox)) << boxes.mtTexts.first().toStdString();
        // No template at all gives no form, and nothing is said.
        EXPECT_TRUE(c.mfMake(values, QString()).isEmpty());
        EXPECT_EQ(boxes.mtTexts.size(), 1);
        // A name that names a folder too is refused before anything is read.
        ValueHash outside = values;
        // The change is made on a copy, so the next wizard starts again from the plain file name.
        outside.insert(QStringLiteral("DestFileName"), QStringLiteral("../Vault.sto"));
        EXPECT_TRUE(c.mfMake(outside, QStringLiteral("repository.xml")).isEmpty());
    }
    EXPECT_TRUE(savedFiles(QStringLiteral("*")).isEmpty());
    // "../Vault.sto" would land one folder above the saves folder, where the check before this one
    // does not look.
    EXPECT_TRUE(QDir(saves(QStringLiteral(".."))).entryList({QStringLiteral("*Vault*")}, QDir::Files).isEmpty());
}
