// The Version wizard offscreen on the installed palettes: the page's
// proposals, its node lists from forged replies, the store choice and the
// completeness rules; and a Finish whose files match what the console's
// other writers make and which the real rules compiler takes.

#include "ui/attributedialog.h"
#include "ui/definitionfiles.h"
#include "ui/versionpage.h"
#include "ui/workspacegraph.h"
#include "ui/tests/wizardfixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

using namespace WizardTest;

namespace {

// Adds no state or set-up to the shared fixture; it just gives the cases below a suite name of
// their own.
class VersionWizardTest : public Fixture {};

// Both full names come back as literals further down, in the expected list entries, in the flow's
// node names and in the check for compiled rules, so a rename here has to be carried through to
// those.
Machine const REPOSITORY{QStringLiteral("master@quarn-m"), QStringLiteral("Server"), QStringLiteral("Physical")};
Machine const SOURCE{QStringLiteral("fin@host-f"), QStringLiteral("Server"), QStringLiteral("Physical")};

// A store definition as the store dialog writes it, with only a name and a
// destination path of its own.
QByteArray storeFile(QString const& name, QString const* path)
{
    // The name is put into the XML unescaped, so callers must pass names without markup characters
    // such as & or a quote.
    QString text = QStringLiteral("<root><Store name=\"%1\">").arg(name);
    // A null path leaves the whole element out, which is a different file from one whose path is
    // present but empty.
    if (path)
        text += QStringLiteral("<destinationPathLineEdit type=\"QLineEdit\" value=\"%1\"/>").arg(*path);
    return (text + QStringLiteral("</Store></root>")).toUtf8();
}

// Fills every field that Finish needs, for a new store.
void fillForNewStore(VersionPage& page)
{
    // Both replies go in before anything is selected, because the source list has to hold SOURCE
    // by then. findData returns -1 for an absent entry, and setCurrentIndex(-1) would leave no
    // source chosen and the page incomplete.
    EXPECT_TRUE(page.applyNodeReply(VersionPage::REPOSITORY_COOKIE, replyBody({REPOSITORY})));
    EXPECT_TRUE(page.applyNodeReply(VersionPage::FILTER_COOKIE, replyBody({SOURCE})));
    // The lookup goes by the full name kept under Qt::UserRole + 8; the text shown for this entry
    // is just "fin".
    page.sourceList()->setCurrentIndex(page.sourceList()->findData(SOURCE.msName, Qt::UserRole + 8));
    // Switching to the new store empties both path fields, as the store choice test checks, so the
    // store has to be picked before the paths are typed.
    page.storeList()->setCurrentIndex(page.storeList()->findText(QStringLiteral("Make new store")));
    // Typed without a closing slash on purpose: the Finish test relies on it to see "/srv/data"
    // become "/srv/data/".
    page.sourceDirEdit()->setText(QStringLiteral("/srv/data"));
    page.storeDirEdit()->setText(QStringLiteral("vault"));
    page.newStoreEdit()->setText(QStringLiteral("Vault"));
}

} // namespace

// The program's other wizard tests need nothing before the application.
void prepareConsoleTests()
{
}

// Each row builds a page from a current section, a section list and some saved files, then reads
// the proposals straight after construction. The proposed number is the first free one: with "Data
// Flow 1" and "Data Flow 2" taken it is 3, and with "Version Policy" and "Version Policy (1)"
// saved it is (2). An .opr file alone does not move the policy proposal on.
TEST_F(VersionWizardTest, ThePageProposesASectionAPolicyNameAndSixMonthsOfVersions)
{
    struct Case {
        // Names the row in a failure message through SCOPED_TRACE; the page never sees it.
        char const* mpName;
        QString msCurrent;
        QStringList mtSections;
        QStringList mtPolicies;
        // One flag stands for three expectations: the new-section box is ticked from the start,
        // its field is open, and the message says that a section must be created.
        bool mbForced;
        QString msSection;
        QString msPolicy;
    };
    QString const none;
    QList<Case> const cases{
        {"no section at all", none, {}, {}, true, QStringLiteral("Data Flow 1"), QStringLiteral("Version Policy")},
        {"two sections",
         QStringLiteral("Data Flow 1"),
         {QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 2")},
         {QStringLiteral("Version Policy.plc"), QStringLiteral("Version Policy (1).plc")},
         false,
         QStringLiteral("Data Flow 3"),
         QStringLiteral("Version Policy (2)")},
        {"an operation file only",
         QStringLiteral("Main"),
         {QStringLiteral("Main")},
         {QStringLiteral("Version Policy.opr")},
         false,
         QStringLiteral("Data Flow 1"),
         QStringLiteral("Version Policy")}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        // The rows share one saves directory. Without this clearing, the third row would still
        // find the second row's two .plc files and propose "Version Policy (2)" instead of
        // "Version Policy".
        for (QString const& name : savedFiles(QStringLiteral("*")))
            ASSERT_TRUE(QFile::remove(saves(name)));
        // The files must exist before the page is built, since nothing after the constructor
        // prompts it to look for them again.
        for (QString const& policy : c.mtPolicies)
            ASSERT_TRUE(touch(policy));
        VersionPage page(c.msCurrent, c.mtSections);
        EXPECT_EQ(page.title(), QStringLiteral("Setup Version"));
        EXPECT_EQ(page.newSectionBox()->isChecked(), c.mbForced);
        EXPECT_EQ(page.newSectionEdit()->isEnabled(), c.mbForced);
        EXPECT_EQ(page.sectionMessage()->text(),
                  c.mbForced ? QStringLiteral("No existing section. New section must be created") : QString());
        // Checked in the rows with a clear box too: the proposal already stands in the field while
        // the field is still disabled.
        EXPECT_EQ(page.newSectionEdit()->text(), c.msSection);
        EXPECT_EQ(page.policyEdit()->text(), c.msPolicy);
        EXPECT_EQ(page.retentionSpin()->value(), 6);
        EXPECT_EQ(page.retentionSpin()->minimum(), 1);
        EXPECT_EQ(page.retentionUnitCombo()->currentText(), QStringLiteral("Months"));
        EXPECT_EQ(itemsOf(page.retentionUnitCombo()),
                  (QStringList{"Minutes", "Hours", "Days", "Weeks", "Months", "Years", "Versions"}));
        // No store definition: only the new store, whose fields are open.
        EXPECT_EQ(itemsOf(page.storeList()), QStringList{QStringLiteral("Make new store")});
        EXPECT_TRUE(page.newStoreEdit()->isEnabled());
        EXPECT_TRUE(page.storeDirEdit()->isEnabled());
        // The proposals alone are not enough for Finish; no source, repository or path has been
        // given yet.
        EXPECT_FALSE(page.isComplete());
        // With no section to use, the box cannot be unchecked.
        page.newSectionBox()->click();
        // The same result has two causes. In the first row the box was ticked and refuses to be
        // cleared; in the other rows it was clear and the click ticks it.
        EXPECT_EQ(page.newSectionBox()->isChecked(), true);
    }
}

TEST_F(VersionWizardTest, TheNodeListsTakeGroupsThenTheLocalNodeManagersAgentMachinesOnce)
{
    // Group entries come from .res files and are there before any reply arrives. In the expected
    // strings the last part is the group's file name, which stays empty for single machines.
    ASSERT_TRUE(touch(QStringLiteral("Sales.res"),
                      "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"s1@host-s\"/></Group></root>"));
    // Cut off in the middle of a tag, so it cannot be parsed. It must add no entry and must not
    // disturb the Sales group.
    ASSERT_TRUE(touch(QStringLiteral("Broken.res"), "<root><Group"));
    VersionPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
    EXPECT_EQ(entriesOf(page.sourceList()), QStringList{QStringLiteral("Sales|Sales|server-group.xml|Sales.res")});

    // Has no "@", so the shown text and the full name are both "lap". The expected laptop-node.xml
    // shows that "Laptop" decides here and not "Workstation".
    Machine const laptop{QStringLiteral("lap"), QStringLiteral("Workstation"), QStringLiteral("Laptop")};
    // Sent as one of the reply's machines and also named in the reply's second list; the source
    // list must then leave it out.
    Machine const share{QStringLiteral("share1"), QString(), QString()};
    // Duplicates are tried in two ways, inside one reply and by sending the same reply again.
    // SOURCE arrives four times in all and must still give a single entry.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(page.applyNodeReply(VersionPage::REPOSITORY_COOKIE, replyBody({REPOSITORY, REPOSITORY})));
        EXPECT_TRUE(page.applyNodeReply(VersionPage::FILTER_COOKIE,
                                        replyBody({SOURCE, laptop, share, SOURCE}, {share.msName})));
    }
    EXPECT_EQ(entriesOf(page.destinationMachineList()),
              QStringList{QStringLiteral("master|master@quarn-m|repository.xml|")});
    // The group keeps its place at the top, and the machines follow in the order of the reply.
    EXPECT_EQ(entriesOf(page.sourceList()), (QStringList{QStringLiteral("Sales|Sales|server-group.xml|Sales.res"),
                                                         QStringLiteral("fin|fin@host-f|server-node.xml|"),
                                                         QStringLiteral("lap|lap|laptop-node.xml|")}));
    EXPECT_FALSE(page.destinationMachineList()->itemIcon(0).isNull());

    // Another page's cookie, or the same reply from another machine, is not
    // taken.
    Quarn::MsgAddress const remote(Quarn::MachineName(QStringLiteral("other@0042")), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    // An ordinary server that would be listed if its reply were taken, so a wrongly accepted
    // message shows up in the count at the end.
    Machine const stranger{QStringLiteral("stranger"), QStringLiteral("Server"), QStringLiteral("Physical")};
    EXPECT_FALSE(page.applyNodeReply(QStringLiteral("BackupWizardFilterNodesRequest"), replyBody({stranger})));
    // No sender is passed here, unlike in the next check, so the foreign cookie is what has to
    // cause the refusal.
    EXPECT_EQ(page.handleDestinationNodes(nodeReply({stranger}, QStringLiteral("BackupWizardFilterNodesRequest"))),
              Quarn::eMsgResultNotHandled);
    // Here the cookie is the page's own and the sender alone is wrong, which tests the address
    // check by itself.
    EXPECT_EQ(page.handleDestinationNodes(nodeReply({stranger}, VersionPage::FILTER_COOKIE, remote)),
              Quarn::eMsgResultNotHandled);
    // Sales, fin and lap: three entries, as before the refused replies.
    EXPECT_EQ(page.sourceList()->count(), 3);
}

// The file names set the order of the list. Sorted by character code, "B-empty.sto" would come
// before "a-first.sto"; the expected order Vault, Nameless, Vault shows that case is ignored.
TEST_F(VersionWizardTest, AStoreChoiceFillsTheStorePathAndANewStoreClearsBothPaths)
{
    QString const vault = QStringLiteral("vault");
    QString const later = QStringLiteral("vault2");
    ASSERT_TRUE(touch(QStringLiteral("a-first.sto"), storeFile(QStringLiteral("Vault"), &vault)));
    ASSERT_TRUE(touch(QStringLiteral("B-empty.sto"), storeFile(QStringLiteral("Nameless"), nullptr)));
    ASSERT_TRUE(touch(QStringLiteral("c-again.sto"), storeFile(QStringLiteral("Vault"), &later)));
    ASSERT_TRUE(touch(QStringLiteral("d-broken.sto"), "<root><Store"));
    VersionPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
    fillForNewStore(page);
    // The broken fourth file gives no entry, so the new store sits at index 3. The indexes used
    // below depend on this list.
    EXPECT_EQ(itemsOf(page.storeList()), (QStringList{"Vault", "Nameless", "Vault", "Make new store"}));

    // Both entries of a name use the file listed last.
    page.storeList()->setCurrentIndex(0);
    EXPECT_FALSE(page.storeDirEdit()->isEnabled());
    EXPECT_FALSE(page.newStoreEdit()->isEnabled());
    EXPECT_EQ(page.storeDirEdit()->text(), later);
    // fillForNewStore had typed "Vault" here; choosing an existing store has to drop that name.
    EXPECT_TRUE(page.newStoreEdit()->text().isEmpty());
    // Typed again so that the completeness check does not depend on whether the store choice kept
    // the earlier source path.
    page.sourceDirEdit()->setText(QStringLiteral("/srv/data"));
    EXPECT_TRUE(page.isComplete());
    // Index 0 was read from a-first.sto, yet the value handed on names c-again.sto, in step with
    // the path shown.
    EXPECT_EQ(page.getValues().value(QStringLiteral("DestFileName")), QStringLiteral("c-again.sto"));
    EXPECT_EQ(page.getValues().value(QStringLiteral("DestName")), QStringLiteral("Vault"));

    page.storeList()->setCurrentIndex(1);
    EXPECT_EQ(page.storeMessage()->text(), QStringLiteral("This store does not have a name"));
    // This definition was written with a null path, so there is nothing to show, and the path left
    // by the earlier choice must not linger.
    EXPECT_TRUE(page.storeDirEdit()->text().isEmpty());
    EXPECT_FALSE(page.isComplete());

    page.storeList()->setCurrentIndex(3);
    // The source path goes as well, although it was typed by hand and does not belong to the
    // store, so the page is incomplete until both paths are entered again.
    EXPECT_TRUE(page.sourceDirEdit()->text().isEmpty());
    EXPECT_TRUE(page.storeDirEdit()->text().isEmpty());
    EXPECT_TRUE(page.storeDirEdit()->isEnabled());
    EXPECT_TRUE(page.newStoreEdit()->isEnabled());
    EXPECT_FALSE(page.isComplete());
}

// Each row takes a page that is ready to finish and changes one thing, so the outcome can be put
// down to that change.
TEST_F(VersionWizardTest, FinishIsOnlyOfferedForLegalUnusedNames)
{
    // Both files are in place before any page is built, and the rows refer to them by the names
    // "Taken" and "Used".
    ASSERT_TRUE(touch(QStringLiteral("Taken.opr")));
    ASSERT_TRUE(touch(QStringLiteral("Used.sto"), storeFile(QStringLiteral("Used"), nullptr)));
    struct Case {
        char const* mpName;
        // Runs after the page has been filled; an empty function body stands for the untouched,
        // complete page.
        std::function<void(VersionPage&)> mfChange;
        bool mbComplete;
        // Empty means that no message may show. A page can be incomplete without one: an empty
        // store name, source path or section name blocks Finish silently.
        QString msPolicyMessage;
        QString msStoreMessage;
        QString msSectionMessage;
    };
    // The comma before "and space" is punctuation and not one of the allowed characters, as the
    // row with "a,b" shows.
    QString const legal = QStringLiteral("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space");
    auto const policy = [](char const* name) {
        // The pointer is captured by value because the outer parameter is gone when the row runs.
        // That works for string literals, which live as long as the program; a temporary buffer
        // would dangle.
        return [name](VersionPage& page) { page.policyEdit()->setText(QString::fromUtf8(name)); };
    };
    auto const store = [](char const* name) {
        return [name](VersionPage& page) { page.newStoreEdit()->setText(QString::fromUtf8(name)); };
    };
    QList<Case> const cases{
        {"all given", [](VersionPage&) {}, true, {}, {}, {}},
        {"a dot", policy("my.policy"), false, legal, {}, {}},
        {"a comma", policy("a,b"), false, legal, {}, {}},
        {"a slash", policy("a/b"), false, legal, {}, {}},
        {"the allowed signs", policy("Ok (1) -_+=~@ x"), true, {}, {}, {}},
        {"an operation file of the name", policy("Taken"), false, QStringLiteral("Policy name aleady exists"), {}, {}},
        {"a trailing blank", policy("Taken "), false, QStringLiteral("Policy name aleady exists"), {}, {}},
        {"no store name", store(""), false, {}, {}, {}},
        {"a store name with a dot", store("s.t"), false, {}, legal, {}},
        {"a store file of the name", store("Used"), false, {}, QStringLiteral("Store name already exists"), {}},
        {"no source path", [](VersionPage& page) { page.sourceDirEdit()->clear(); }, false, {}, {}, {}},
        {"a taken new section",
         [](VersionPage& page) {
             // The page starts with a usable section and so with a clear box. The click ticks it,
             // and the name typed next is the one already in the section list.
             page.newSectionBox()->click();
             page.newSectionEdit()->setText(QStringLiteral("Data Flow 1"));
         },
         false,
         {},
         {},
         QStringLiteral("Section name already exists")},
        {"a free new section", [](VersionPage& page) { page.newSectionBox()->click(); }, true, {}, {}, {}},
        {"an empty new section",
         [](VersionPage& page) {
             page.newSectionBox()->click();
             page.newSectionEdit()->clear();
         },
         false,
         {},
         {},
         {}}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        // A new page for each row keeps one row's edits and messages out of the next.
        VersionPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
        // Filling has to come before the row's change, or it would write over it: the emptied
        // store name would become "Vault" again and the row would pass as complete.
        fillForNewStore(page);
        c.mfChange(page);
        EXPECT_EQ(page.isComplete(), c.mbComplete);
        // All three messages are compared in each row, so a text that appears beside the wrong
        // field fails too.
        EXPECT_EQ(page.policyMessage()->text(), c.msPolicyMessage);
        EXPECT_EQ(page.storeMessage()->text(), c.msStoreMessage);
        EXPECT_EQ(page.sectionMessage()->text(), c.msSectionMessage);
    }

    // A name typed with blanks around it is checked and used without them.
    VersionPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
    fillForNewStore(page);
    page.policyEdit()->setText(QStringLiteral("  Fresh "));
    EXPECT_TRUE(page.isComplete());
    EXPECT_EQ(page.getValues().value(QStringLiteral("PolicyName")), QStringLiteral("Fresh"));
    // The new-section box changes the section, so Finish is asked again.
    QSignalSpy changes(&page, &QWizardPage::completeChanged);
    // The spy was made after the page was filled, so the signals counted are those that follow
    // this click.
    page.newSectionBox()->click();
    // At least one signal is what matters, since QWizard updates its Finish button on
    // completeChanged; repeats do no harm.
    EXPECT_GE(changes.count(), 1);
}

TEST_F(VersionWizardTest, FinishWritesTheStoreThePolicyAndTheFlowAsTheConsolesWritersDoAndTheyCompile)
{
    RulesBuilderTest::copyHome(moHome.home());
    // The store dialog's file for the same name and path, the reference of
    // the store the wizard makes.
    QByteArray dialogStore;
    {
        // The dialog lives in a block of its own and is gone before the wizard starts; just the
        // bytes of its file are kept.
        AttributeDialog dialog(nullptr, QStringLiteral("./images/datadestination-palette/repository-store.ui"),
                               QStringLiteral(".sto"), QStringLiteral("Store"), nullptr, nullptr, nullptr,
                               QStringLiteral("Store"), QString());
        dialog.nameEdit()->setText(QStringLiteral("Vault"));
        dialog.findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"))->setText(QStringLiteral("vault"));
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            // The button is found by its exact text. If that text changes nothing is clicked, and
            // the size check below fails.
            if (button->text() == QLatin1String("Save"))
                button->click();
        }
        QStringList const written = savedFiles(QStringLiteral("*-Vault.sto.tmp"));
        ASSERT_EQ(written.size(), 1);
        dialogStore = fileBytes(saves(written.first()));
        // Removed once its bytes are held, so it is not among the saves when the wizard and the
        // compiler run.
        ASSERT_TRUE(QFile::remove(saves(written.first())));
    }

    // Made before the wizard so that it catches a box raised at any point up to Finish; the
    // recorded texts become the failure message.
    BoxRecorder boxes;
    // None of these is called "Data Flow" with a number, so the new section is proposed as "Data
    // Flow 1", the id looked up in the flow later.
    QStringList const sections{QStringLiteral("Finance"), QStringLiteral("Office"), QStringLiteral("Shares")};
    auto* const page = new VersionPage(QStringLiteral("Finance"), sections);
    VersionWizard wizard;
    // The wizard takes ownership of the page here, which is why the page is made with new and
    // never deleted. The pointer stays good as long as the wizard does.
    wizard.addPage(page);
    QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
    wizard.show();
    fillForNewStore(*page);
    page->newSectionBox()->click();
    // This name is the stem of the three files checked below and also part of an element name in
    // the flow, so those literals change with it.
    page->policyEdit()->setText(QStringLiteral("Versions"));
    // A click on a disabled button does nothing, so the test runs the event loop until Finish is
    // open.
    ASSERT_TRUE(processUntil([&wizard] { return wizard.button(QWizard::FinishButton)->isEnabled(); }));
    QStringList const before = savedFiles(QStringLiteral("*.sto"));
    wizard.button(QWizard::FinishButton)->click();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    // Must stop the test on failure, since the next line reads the first recorded signal.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toString(), saves(QStringLiteral("dataflow.dfl")));
    // Finish closes the path with a slash, and this form is expected again in the policy
    // description and in the classification's path field.
    EXPECT_EQ(page->sourceDirEdit()->text(), QStringLiteral("/srv/data/"));

    // The store, numbered after the dialog's, holds what the dialog wrote.
    QStringList const stores = savedFiles(QStringLiteral("*-Vault.sto"));
    ASSERT_EQ(stores.size(), 1);
    EXPECT_FALSE(before.contains(stores.first()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{9}-Vault\\.sto$")).match(stores.first()).hasMatch());
    EXPECT_EQ(fileBytes(saves(stores.first())), dialogStore);

    // The policy file is the definition file the policy editor writes.
    QString const plc = saves(QStringLiteral("Versions.plc"));
    QString const cls = saves(QStringLiteral("Versions.cls"));
    QString const opr = saves(QStringLiteral("Versions.opr"));
    QString const description = QStringLiteral("Autogenerated version policy for path /srv/data/");
    // The reference is written under a .txt name so that it does not count as a second policy, and
    // it is deleted after the comparison.
    ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), QStringLiteral("Versions"), description,
                                    saves(QStringLiteral("reference.txt")),
                                    {{QStringLiteral("Operation"), opr}, {QStringLiteral("Classification"), cls}}));
    EXPECT_EQ(fileBytes(plc), fileBytes(saves(QStringLiteral("reference.txt"))));
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("reference.txt"))));

    // The two graphs are what the canvas writes again, unchanged.
    for (QString const& graphFile : {cls, opr}) {
        WorkspaceGraph graph;
        ASSERT_TRUE(graph.load(graphFile));
        // The description is passed to save separately, so it is read back from the file under
        // test; otherwise the bytes could differ for that reason alone.
        ASSERT_TRUE(graph.save(saves(QStringLiteral("again.txt")), readDescription(graphFile)));
        EXPECT_EQ(fileBytes(saves(QStringLiteral("again.txt"))), fileBytes(graphFile)) << graphFile.toStdString();
    }
    EXPECT_EQ(readDescription(cls), QStringLiteral("Autognereated classification"));
    EXPECT_EQ(readDescription(opr), QStringLiteral("Autogenerated operation"));
    EXPECT_EQ(graphValue(cls, QStringLiteral("pathIncludeTextEdit")), QStringLiteral("/srv/data/"));
    // The page's default of 6, which this test leaves alone, just like the unit of Months checked
    // through the radio buttons below.
    EXPECT_EQ(graphValue(opr, QStringLiteral("retSpinBox")), QStringLiteral("6"));
    EXPECT_EQ(graphValue(opr, QStringLiteral("RPOSpinBox")), QStringLiteral("0"));
    // The form leaves the title empty; the compiler needs one.
    EXPECT_EQ(graphValue(opr, QStringLiteral("titleLineEdit")), QStringLiteral("Version"));
    // The seven names match the seven units of the page's combo box. The whole set is compared, so
    // a second checked radio or an absent one fails.
    for (char const* radio : {"retMinsRadio", "retHoursRadio", "retDaysRadio", "retWeeksRadio", "retMonthsRadio",
                              "retYearsRadio", "retVersionsRadio"})
        EXPECT_EQ(graphValue(opr, QLatin1String(radio)), QLatin1String(radio) == QLatin1String("retMonthsRadio")
                                                             ? QStringLiteral("Checked")
                                                             : QStringLiteral("Unchecked"))
            << radio;

    // The flow: a new section with the source, a mover and the repository,
    // the new policy checked on each and the store named on the repository.
    QDomDocument const flow = parseFile(saves(QStringLiteral("dataflow.dfl")));
    QDomElement const section =
        elementWith(flow, QStringLiteral("Section"), QStringLiteral("id"), QStringLiteral("Data Flow 1"));
    ASSERT_FALSE(section.isNull());
    QStringList nodes;
    // Walks the section's direct children in document order, so the comparison also fixes the
    // order source, mover, repository.
    for (QDomElement node = section.firstChildElement(QStringLiteral("Node")); !node.isNull();
         node = node.nextSiblingElement(QStringLiteral("Node")))
        nodes << node.attribute(QStringLiteral("type")) + QLatin1Char(' ') + node.attribute(QStringLiteral("name"));
    EXPECT_EQ(nodes, (QStringList{QStringLiteral("ResourceNode fin@host-f"), QStringLiteral("DataMover Continuous"),
                                  QStringLiteral("RepositoryDestination master@quarn-m")}));
    // Found by file name and not by store name, because the file name carries the number that
    // makes it unique.
    QDomElement const storeValues =
        elementWith(flow, QStringLiteral("Store"), QStringLiteral("filename"), stores.first());
    ASSERT_FALSE(storeValues.isNull());
    EXPECT_EQ(storeValues.attribute(QStringLiteral("name")), QStringLiteral("Vault"));
    // The element is named after the policy: "PolicyCheckBox" followed by "Versions". If it were
    // absent, the null element would give an empty attribute and a plain failure, not a crash.
    EXPECT_EQ(
        storeValues.firstChildElement(QStringLiteral("PolicyCheckBoxVersions")).attribute(QStringLiteral("value")),
        QStringLiteral("Checked"));

    // Compiles the saves as the wizard left them. The exit code and the output text are checked
    // separately, so an error that is merely printed fails as well.
    QPair<int, QString> const result = compileSaves();
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    // The source and the repository both take part in the flow, so rules are expected for each.
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("master@quarn-m")})
        EXPECT_TRUE(hasNewRules(node)) << node.toStdString();

    // The next new store takes the next number.
    auto* const second = new VersionPage(QStringLiteral("Finance"), sections);
    VersionWizard again;
    again.addPage(second);
    again.show();
    fillForNewStore(*second);
    // The helper typed "Vault", which now belongs to the first store. A name of its own also lets
    // the file pattern below pick out the second store.
    second->newStoreEdit()->setText(QStringLiteral("Cellar"));
    ASSERT_TRUE(processUntil([&again] { return again.button(QWizard::FinishButton)->isEnabled(); }));
    again.button(QWizard::FinishButton)->click();
    QStringList const cellar = savedFiles(QStringLiteral("*-Cellar.sto"));
    ASSERT_EQ(cellar.size(), 1);
    // The first nine characters are the number, and toInt drops leading zeros: 000000012 would
    // have to be followed by 000000013.
    EXPECT_EQ(cellar.first().left(9).toInt(), stores.first().left(9).toInt() + 1);
}
