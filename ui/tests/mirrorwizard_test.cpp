// The Replication wizard offscreen on the installed palettes: its page's
// destination list and mirror machines, the completeness rules, and Finish
// runs with a new and with an existing destination whose files match the
// console's other writers and compile.

#include "ui/attributedialog.h"
#include "ui/dataflow.h"
#include "ui/compiledialog.h"
#include "ui/definearea.h"
#include "ui/definitionfiles.h"
#include "ui/glowlist.h"
#include "ui/mainwindow.h"
#include "ui/mirrorpage.h"
#include "ui/versionpage.h"
#include "ui/workspacegraph.h"
#include "ui/tests/wizardfixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>

using namespace WizardTest;

namespace {

// Drives the replication page first alone, then inside its wizard, and last through the main
// window's menu. Machines reach a page as node replies, destinations come from .des files in the
// saves directory, and the page turns its fields into values once it is complete. Finish writes
// policy, classification and operation files and updates the data flow, which the tests compare
// with what the other writers produce. The page has to receive its node replies before a source
// can be selected, and the destination has to be chosen before the directories are typed.
class MirrorWizardTest : public Fixture {};

Machine const MIRROR{QStringLiteral("mirror@host-m"), QStringLiteral("Server"), QStringLiteral("Physical")};
Machine const SOURCE{QStringLiteral("fin@host-f"), QStringLiteral("Server"), QStringLiteral("Physical")};

// A null path leaves the path element out altogether, which gives a destination without a path
// rather than one with an empty path. Name and path go into the XML unescaped, so callers must
// pass text without markup characters.
QByteArray destinationFile(QString const& name, QString const* path)
{
    QString text = QStringLiteral("<root><Destination name=\"%1\">").arg(name);
    if (path)
        text += QStringLiteral("<destinationPathLineEdit type=\"QLineEdit\" value=\"%1\"/>").arg(*path);
    return (text + QStringLiteral("</Destination></root>")).toUtf8();
}

// Leaves the page complete for a new destination when the name is legal and unused. The replies
// come first because findData can only find a source that is already listed; the machine name sits
// under role Qt::UserRole + 8. The destination is selected before the text fields are filled,
// since a change of destination clears them. For "Fresh" the directory becomes "/mirror/fresh".
void fillForNewDestination(MirrorPage& page, QString const& name)
{
    EXPECT_TRUE(page.applyNodeReply(MirrorPage::MIRROR_COOKIE, replyBody({MIRROR})));
    EXPECT_TRUE(page.applyNodeReply(MirrorPage::FILTER_COOKIE, replyBody({SOURCE})));
    page.sourceList()->setCurrentIndex(page.sourceList()->findData(SOURCE.msName, Qt::UserRole + 8));
    page.destinationList()->setCurrentIndex(page.destinationList()->findText(QStringLiteral("Make new destination")));
    page.sourceDirEdit()->setText(QStringLiteral("/srv/finance"));
    page.destinationDirEdit()->setText(QStringLiteral("/mirror/") + name.toLower());
    page.newDestinationEdit()->setText(name);
}

} // namespace

TEST_F(MirrorWizardTest, TheDestinationListOffersTheSavedDestinationsAndANewOne)
{
    {
        // With no saved destination the list holds just the entry for a new one, and its fields
        // are open for input at once. The proposed section is the next free number: "Data Flow 1"
        // is taken, so "Data Flow 2" is offered.
        MirrorPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
        EXPECT_EQ(page.title(), QStringLiteral("Setup Replication"));
        EXPECT_EQ(page.policyEdit()->text(), QStringLiteral("Replication Policy"));
        EXPECT_EQ(page.newSectionBox()->text(), QStringLiteral("Create new section: "));
        EXPECT_EQ(page.newSectionEdit()->text(), QStringLiteral("Data Flow 2"));
        EXPECT_EQ(itemsOf(page.destinationList()), QStringList{QStringLiteral("Make new destination")});
        EXPECT_TRUE(page.destinationDirEdit()->isEnabled());
        EXPECT_TRUE(page.newDestinationEdit()->isEnabled());
    }
    QString const site = QStringLiteral("/mirror/site");
    QString const later = QStringLiteral("/mirror/site-later");
    // Two files share the name Site but differ in path, one has no path and one is not well-formed
    // XML. The list below runs c-site, B-bare, a-site, the reverse of the file names with case
    // ignored, keeps both Site entries and has none for the broken file.
    ASSERT_TRUE(touch(QStringLiteral("a-site.des"), destinationFile(QStringLiteral("Site"), &site)));
    ASSERT_TRUE(touch(QStringLiteral("B-bare.des"), destinationFile(QStringLiteral("Bare"), nullptr)));
    ASSERT_TRUE(touch(QStringLiteral("c-site.des"), destinationFile(QStringLiteral("Site"), &later)));
    ASSERT_TRUE(touch(QStringLiteral("d-broken.des"), "<root><Destination"));
    MirrorPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
    EXPECT_EQ(itemsOf(page.destinationList()), (QStringList{"Site", "Bare", "Site", "Make new destination"}));
    // The first entry is chosen at once: its directory, not editable.
    EXPECT_EQ(page.destinationDirEdit()->text(), later);
    EXPECT_FALSE(page.destinationDirEdit()->isEnabled());
    EXPECT_FALSE(page.newDestinationEdit()->isEnabled());
    fillForNewDestination(page, QStringLiteral("Fresh"));
    // Going from the new entry to a saved one must drop the name typed for a new destination. The
    // source directory is entered again afterwards because the switch empties it too, and the page
    // would not be complete without it.
    page.destinationList()->setCurrentIndex(0);
    EXPECT_TRUE(page.newDestinationEdit()->text().isEmpty());
    page.sourceDirEdit()->setText(QStringLiteral("/srv/finance"));
    EXPECT_TRUE(page.isComplete());
    ValueHash const values = page.getValues();
    // The name alone cannot tell the two Site entries apart, so the file name and path show that
    // the selected entry was used. Both directories gain a closing slash in the values although
    // neither was given with one.
    EXPECT_EQ(values.value(QStringLiteral("DestFileName")), QStringLiteral("c-site.des"));
    EXPECT_EQ(values.value(QStringLiteral("DestName")), QStringLiteral("Site"));
    EXPECT_EQ(values.value(QStringLiteral("DestPath")), later + QLatin1Char('/'));
    EXPECT_EQ(values.value(QStringLiteral("SourcePath")), QStringLiteral("/srv/finance/"));

    page.destinationList()->setCurrentIndex(1);
    EXPECT_EQ(page.destinationMessage()->text(), QStringLiteral("Selected destination does not define a path."));
    EXPECT_FALSE(page.isComplete());
    // Index 3 is the entry for a new destination, after the three saved ones. Returning to it
    // clears both directories and unlocks the destination directory again.
    page.destinationList()->setCurrentIndex(3);
    EXPECT_TRUE(page.sourceDirEdit()->text().isEmpty());
    EXPECT_TRUE(page.destinationDirEdit()->text().isEmpty());
    EXPECT_TRUE(page.destinationDirEdit()->isEnabled());
}

// Entries are told apart by machine and template together. The physical and the virtual form of
// one machine therefore give two destination entries, while the repeated physical one adds
// nothing. The same machine is also listed as a source, there with the template server-node.xml.
TEST_F(MirrorWizardTest, AMirrorMachineIsListedOncePerTemplateAndAlsoAsASource)
{
    MirrorPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
    Machine const virtualMirror{MIRROR.msName, QStringLiteral("Server"), QStringLiteral("Virtual")};
    // The second round sends the same replies again, so entries from an earlier reply must not be
    // doubled.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(page.applyNodeReply(MirrorPage::MIRROR_COOKIE, replyBody({MIRROR, virtualMirror, MIRROR})));
        EXPECT_TRUE(page.applyNodeReply(MirrorPage::FILTER_COOKIE, replyBody({MIRROR, SOURCE})));
    }
    EXPECT_EQ(entriesOf(page.destinationMachineList()),
              (QStringList{QStringLiteral("mirror|mirror@host-m|mirror-server.xml|"),
                           QStringLiteral("mirror|mirror@host-m|mirror-server-vm.xml|")}));
    EXPECT_EQ(entriesOf(page.sourceList()), (QStringList{QStringLiteral("mirror|mirror@host-m|server-node.xml|"),
                                                         QStringLiteral("fin|fin@host-f|server-node.xml|")}));
    // A reply carrying another wizard's cookie is refused, so answers to different requests cannot
    // mix in one page.
    EXPECT_FALSE(page.applyNodeReply(QStringLiteral("VersionWizardRepositoryNodesRequest"), replyBody({SOURCE})));
    Quarn::MsgAddress const remote(Quarn::MachineName(QStringLiteral("other@0042")), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    // Here the cookie is right but the reply comes from another machine's NodeWarden, and the
    // handler reports it as not handled. SOURCE is not in the destination machine list, so an
    // accepted reply would have raised the count above 2.
    EXPECT_EQ(page.handleDestinationNodes(nodeReply({SOURCE}, MirrorPage::MIRROR_COOKIE, remote)),
              Quarn::eMsgResultNotHandled);
    EXPECT_EQ(page.destinationMachineList()->count(), 2);
}

TEST_F(MirrorWizardTest, ANewDestinationNeedsALegalNameOfItsOwn)
{
    QString const site = QStringLiteral("/mirror/site");
    ASSERT_TRUE(touch(QStringLiteral("a-site.des"), destinationFile(QStringLiteral("Site"), &site)));
    // An empty file is enough to occupy a policy name, because the check looks for the name and
    // not for content.
    ASSERT_TRUE(touch(QStringLiteral("Used.plc")));
    struct Case {
        char const* mpName;
        char const* mpDestination;
        char const* mpPolicy;
        bool mbComplete;
        QString msDestinationMessage;
        QString msPolicyMessage;
    };
    QString const legal = QStringLiteral("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space");
    // A missing name keeps the page incomplete without a message, while an illegal or used one
    // also explains itself. Blanks around a name are dropped, so "  Fresh " gives Fresh.des, and a
    // name of blanks counts as missing. Each message belongs to the field that caused it; the
    // other stays empty.
    QList<Case> const cases{
        {"all given", "Fresh", "Mine", true, {}, {}},
        {"blanks around the name", "  Fresh ", "Mine", true, {}, {}},
        {"no name", "", "Mine", false, {}, {}},
        {"only blanks", "   ", "Mine", false, {}, {}},
        {"a dot", "a.b", "Mine", false, legal, {}},
        {"a listed name", "Site", "Mine", false, QStringLiteral("Destination name already exists"), {}},
        {"a used policy", "Fresh", "Used", false, {}, QStringLiteral("Policy name already exists")},
        {"a colon in the policy", "Fresh", "a:b", false, {}, legal}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        MirrorPage page(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")});
        // Every row starts from a page that is otherwise filled in, so the outcome depends on the
        // two fields set next.
        fillForNewDestination(page, QStringLiteral("x"));
        page.newDestinationEdit()->setText(QString::fromUtf8(c.mpDestination));
        page.policyEdit()->setText(QString::fromUtf8(c.mpPolicy));
        EXPECT_EQ(page.isComplete(), c.mbComplete);
        EXPECT_EQ(page.destinationMessage()->text(), c.msDestinationMessage);
        EXPECT_EQ(page.policyMessage()->text(), c.msPolicyMessage);
        // The values carry the plain file name; the nine digits in front of it appear when Finish
        // writes the file, as the next test shows.
        if (c.mbComplete)
            EXPECT_EQ(page.getValues().value(QStringLiteral("DestFileName")), QStringLiteral("Fresh.des"));
    }
}

// Runs the wizard twice on one home, first creating the destination Annex and then using the saved
// Plain. The order matters: the second run expects the file from the first to be the one addition
// still. Both policies are compiled together at the end.
TEST_F(MirrorWizardTest, FinishWithANewOrAnExistingDestinationWritesWhatTheConsolesWritersDoAndCompiles)
{
    RulesBuilderTest::copyHome(moHome.home());
    QByteArray dialogDestination;
    {
        // The attribute dialog saves the same destination by hand, and its bytes become the
        // reference for the wizard's file. The path has a closing slash here while the wizard is
        // given "/mirror/annex", so the files match only if the wizard adds the slash. The
        // dialog's file is removed once read, which keeps it out of the saves used below.
        AttributeDialog dialog(nullptr, QStringLiteral("./images/datadestination-palette/mirror-destination.ui"),
                               QStringLiteral(".des"), QStringLiteral("Destination"), nullptr, nullptr, nullptr,
                               QStringLiteral("Destination"), QString());
        dialog.nameEdit()->setText(QStringLiteral("Annex"));
        dialog.findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"))
            ->setText(QStringLiteral("/mirror/annex/"));
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QLatin1String("Save"))
                button->click();
        }
        QStringList const written = savedFiles(QStringLiteral("*-Annex.des.tmp"));
        ASSERT_EQ(written.size(), 1);
        dialogDestination = fileBytes(saves(written.first()));
        ASSERT_TRUE(QFile::remove(saves(written.first())));
    }
    QStringList const sections{QStringLiteral("Finance"), QStringLiteral("Office"), QStringLiteral("Shares")};
    struct Case {
        char const* mpPolicy;
        bool mbNew;
        QString msDestination;
    };
    QList<Case> const cases{{"Annex copy", true, QStringLiteral("Annex")},
                            {"Plain again", false, QStringLiteral("Plain")}};
    // Taken once, before the loop, so each round sees everything added since the start and not
    // just its own additions.
    QStringList const before = savedFiles(QStringLiteral("*.des"));
    QString annexFile;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpPolicy);
        BoxRecorder boxes;
        // The page is created on the heap because addPage hands its ownership to the wizard.
        auto* const page = new MirrorPage(QStringLiteral("Finance"), sections);
        MirrorWizard wizard;
        wizard.addPage(page);
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        // A QWizard has no current page until it is shown, so this has to come before anything is
        // expected of the Finish button.
        wizard.show();
        fillForNewDestination(*page, c.msDestination);
        // The helper has set up a new destination, which also supplies the machines and the
        // source. Selecting the saved one then empties the source directory, so it is typed again.
        if (!c.mbNew) {
            page->destinationList()->setCurrentIndex(page->destinationList()->findText(c.msDestination));
            page->sourceDirEdit()->setText(QStringLiteral("/srv/finance"));
        }
        // One round makes a new section and the other stays in the given one, Finance, so both
        // ways are covered.
        if (c.mbNew)
            page->newSectionBox()->click();
        QString const policy = QString::fromUtf8(c.mpPolicy);
        page->policyEdit()->setText(policy);
        ASSERT_TRUE(processUntil([&wizard] { return wizard.button(QWizard::FinishButton)->isEnabled(); }));
        wizard.button(QWizard::FinishButton)->click();
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(finished.count(), 1);
        // Finish also puts the closing slash into the visible field, not just into the written
        // files.
        EXPECT_EQ(page->sourceDirEdit()->text(), QStringLiteral("/srv/finance/"));

        QString const plc = saves(policy + QStringLiteral(".plc"));
        QString const cls = saves(policy + QStringLiteral(".cls"));
        QString const opr = saves(policy + QStringLiteral(".opr"));
        // The expected policy file is produced by the shared definition writer from the same name,
        // description and references. A byte comparison then also covers the order of the
        // references and the layout of the file. The reference is deleted afterwards so that it
        // does not stay among the saves.
        ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), policy,
                                        QStringLiteral("Autogenerated replicate policy for path /srv/finance/"),
                                        saves(QStringLiteral("reference.txt")),
                                        {{QStringLiteral("Operation"), opr}, {QStringLiteral("Classification"), cls}}));
        EXPECT_EQ(fileBytes(plc), fileBytes(saves(QStringLiteral("reference.txt"))));
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("reference.txt"))));
        // Loading each graph and saving it again must change no byte, which shows that the wizard
        // writes the form the graph itself would. The description is read from the file and passed
        // to save, as it is a separate argument there.
        for (QString const& graphFile : {cls, opr}) {
            WorkspaceGraph graph;
            ASSERT_TRUE(graph.load(graphFile));
            ASSERT_TRUE(graph.save(saves(QStringLiteral("again.txt")), readDescription(graphFile)));
            EXPECT_EQ(fileBytes(saves(QStringLiteral("again.txt"))), fileBytes(graphFile));
        }
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("again.txt"))));
        EXPECT_EQ(graphValue(opr, QStringLiteral("titleLineEdit")), QStringLiteral("Mirror"));
        EXPECT_EQ(graphValue(cls, QStringLiteral("pathIncludeTextEdit")), QStringLiteral("/srv/finance/"));

        // What remains after removing the earlier names is what the wizard runs have added.
        QStringList added = savedFiles(QStringLiteral("*.des"));
        for (QString const& file : before)
            added.removeAll(file);
        if (c.mbNew) {
            ASSERT_EQ(added.size(), 1);
            annexFile = added.first();
            // A new destination file has nine digits and a hyphen before its name, for example
            // 123456789-Annex.des. The digits vary, so the pattern is checked here and the found
            // name is kept for the next round.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{9}-Annex\\.des$")).match(annexFile).hasMatch());
            EXPECT_EQ(fileBytes(saves(annexFile)), dialogDestination);
        } else {
            // The existing destination is used as it is; nothing new is written.
            EXPECT_EQ(added, QStringList{annexFile});
        }
        QDomDocument const flow = parseFile(saves(QStringLiteral("dataflow.dfl")));
        QString const file = c.mbNew ? annexFile : QStringLiteral("mirror-plain.des");
        // The store is looked up by file name, since that is what links the data flow to the
        // destination. It must lie inside the mirror machine's node, whether the destination was
        // just created or already there.
        QDomElement const store = elementWith(flow, QStringLiteral("Store"), QStringLiteral("filename"), file);
        ASSERT_FALSE(store.isNull()) << file.toStdString();
        EXPECT_EQ(store.attribute(QStringLiteral("name")), c.msDestination);
        EXPECT_EQ(enclosingNodeName(store), MIRROR.msName);
    }

    // Compiling after both rounds checks that the two policies work together in one data flow. The
    // source and the mirror machine must both end up with new rules.
    QPair<int, QString> const result = compileSaves();
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("mirror@host-m")})
        EXPECT_TRUE(hasNewRules(node)) << node.toStdString();
}

// The data flow has two sections so that a page has one to be given. Each action is first
// triggered and cancelled, which must leave no policy files, and then the version wizard is taken
// through to Finish.
TEST_F(MirrorWizardTest, TheToolsMenuRunsEachWizardForTheDataFlowPagesSectionAndCancelWritesNoPolicy)
{
    ASSERT_TRUE(touch(QStringLiteral("dataflow.dfl"), "<root><Section id=\"Main\"/><Section id=\"Spare\"/></root>"));
    MainWindow window(true);
    ASSERT_NE(window.dataFlow(), nullptr);
    QList<QAction*> const wizards{window.mirrorWizardAction(), window.versionWizardAction(),
                                  window.backupWizardAction()};
    QMenu* tools = nullptr;
    for (QAction* action : window.menuBar()->actions()) {
        if (action->menu() && action->text() == QLatin1String("&Tools"))
            tools = action->menu();
    }
    ASSERT_NE(tools, nullptr);
    QStringList titles;
    for (QAction* entry : wizards) {
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(tools->actions().contains(entry)) << entry->text().toStdString();
        titles << entry->text();
    }
    EXPECT_EQ(titles, (QStringList{"Replication Wizard", "Version Wizard", "Backup Wizard"}));

    QStringList seen;
    {
        // Triggering an action blocks in the modal wizard, so the answerer must be in place
        // beforehand to close it from within. Returning false leaves a widget that is not a wizard
        // alone. The text recorded for each shows the title, the page class and whether the
        // section box is unchecked, meaning that the given section is used. The block ends the
        // answerer before the next one is set up.
        ModalAnswerer answerer([&seen](QWidget* modal) {
            auto* const wizard = qobject_cast<QWizard*>(modal);
            if (wizard == nullptr)
                return false;
            QWizardPage* const page = wizard->currentPage();
            auto* const section = page ? page->findChild<QCheckBox*>() : nullptr;
            seen << wizard->windowTitle() + QLatin1Char('|') +
                        QLatin1String(page ? page->metaObject()->className() : "") + QLatin1Char('|') +
                        (section && !section->isChecked() ? QStringLiteral("section given") : QString());
            wizard->reject();
            return true;
        });
        for (QAction* entry : wizards)
            entry->trigger();
    }
    EXPECT_EQ(seen,
              (QStringList{"Replication Wizard|MirrorPage|section given", "Version Wizard|VersionPage|section given",
                           "Backup Wizard|BackupPage|section given"}));
    for (char const* kind : {"*.plc", "*.cls", "*.opr"})
        EXPECT_TRUE(savedFiles(QLatin1String(kind)).isEmpty()) << kind;

    // A finished wizard has the data-flow page show the new nodes, then the
    // Monitor page, and opens the compile dialog.
    bool compiled = false;
    // One callback serves both modal windows of the run. The compile dialog is tested for first
    // and just closed; the version page is filled in and finished.
    ModalAnswerer finisher([&compiled](QWidget* modal) {
        if (auto* const dialog = qobject_cast<CompileDialog*>(modal)) {
            compiled = true;
            dialog->reject();
            return true;
        }
        auto* const wizard = qobject_cast<QWizard*>(modal);
        auto* const page = wizard ? qobject_cast<VersionPage*>(wizard->currentPage()) : nullptr;
        if (page == nullptr)
            return false;
        Machine const repository{QStringLiteral("master@quarn-m"), QStringLiteral("Server"),
                                 QStringLiteral("Physical")};
        // The replies precede the selections for the same reason as on the mirror page: an entry
        // must be listed before it can be found. The policy name is left at its default, which is
        // why the file expected below is "Version Policy.plc".
        page->applyNodeReply(VersionPage::REPOSITORY_COOKIE, replyBody({repository}));
        page->applyNodeReply(VersionPage::FILTER_COOKIE, replyBody({SOURCE}));
        page->sourceList()->setCurrentIndex(page->sourceList()->findData(SOURCE.msName, Qt::UserRole + 8));
        page->storeList()->setCurrentIndex(page->storeList()->findText(QStringLiteral("Make new store")));
        page->sourceDirEdit()->setText(QStringLiteral("/srv/data"));
        page->storeDirEdit()->setText(QStringLiteral("vault"));
        page->newStoreEdit()->setText(QStringLiteral("Vault"));
        wizard->button(QWizard::FinishButton)->click();
        return true;
    });
    // The canvas may already hold nodes, so the count before the run is the base for the three new
    // ones.
    int const before = window.dataFlow()->canvas()->nodeCount();
    // The call returns once the wizard and the compile dialog are closed, so the checks can follow
    // directly.
    window.versionWizardAction()->trigger();
    EXPECT_TRUE(compiled);
    EXPECT_EQ(window.currentPageNumber(), 3);
    EXPECT_TRUE(QFileInfo::exists(saves(QStringLiteral("Version Policy.plc"))));
    // The window has moved on to another page, so the test returns to the data-flow page before
    // counting; the new nodes must still be there.
    window.navigation()->setCurrentRow(2);
    EXPECT_EQ(window.dataFlow()->canvas()->nodeCount(), before + 3);
}
