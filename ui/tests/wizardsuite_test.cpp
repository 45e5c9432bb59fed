// The policy wizards' pages against a live suite: the master's hub and node
// manager, and a second node that may mirror and keep a repository but not
// capture. Each page asks the real node manager for the machines that may
// capture (and those that may take the data) and lists only those, from the
// answer to its own request, while another page waits for its own. Each
// wizard, run on the lists so filled, writes its policy and wires the master
// and the node into the data flow, which the real rules compiler takes; a
// cancelled one writes nothing, and the policy and destination names the runs
// took are refused.

#include "ui/backuppage.h"
#include "ui/blockpage.h"
#include "ui/definitionfiles.h"
#include "ui/mirrorpage.h"
#include "ui/pathpolicypage.h"
#include "ui/trackpage.h"
#include "ui/uipaths.h"
#include "ui/versionpage.h"
#include "ui/wizardpages.h"
#include "ui/tests/consolesuite.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"
#include "ui/tests/wizardfixture.h"
#include "ui/tests/wizardtest.h"

#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

// The second machine of the suite. By its roles it belongs in the lists of destination machines
// and not in the lists of sources.
QString const NODE = QStringLiteral("n1@host-x");
// The limit for each wait on the node manager's lists. The wait ends as soon as its condition
// holds, so the full time is spent just when an answer does not come.
int const WAIT_SECONDS = 120;

class WizardSuiteTest : public ConsoleSuite::SuiteTest {
protected:
    QString compiler() const override { return QString(); }
    QString secondMachine() const override { return NODE; }
    QString consoleName() const override { return QStringLiteral("WizardSuite"); }
    // The roles decide who is listed where. The master gets Filter, the role behind the source
    // lists, and the second node gets Mirror and Repository, the ones behind the destination
    // lists.
    QStringList rolesOf(HubNode const& node) const override
    {
        if (node.machine() == NODE)
            return {QStringLiteral("Mirror"), QStringLiteral("Repository")};
        return {QStringLiteral("Filter")};
    }
};

// Joins the label shown and the machine name stored under SOURCE_NAME_ROLE, so one comparison
// covers both what the user sees and what the wizard will write.
QStringList namesOf(QComboBox const* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->itemText(row) + QLatin1Char(' ') + list->itemData(row, SOURCE_NAME_ROLE).toString();
    return out;
}

// The widgets a run fills, whatever the page: the destination machines,
// their stores or destinations and the fields of a new one are null on the
// pages that only capture.
struct PageFields {
    QComboBox* mpoSources = nullptr;
    QLineEdit* mpoSourcePath = nullptr;
    QLineEdit* mpoPolicy = nullptr;
    QLabel* mpoPolicyMessage = nullptr;
    // A null here marks a page that only captures. OpenedWizard tests this pointer to decide
    // whether there is a destination to wait for and to fill in.
    QComboBox* mpoMachines = nullptr;
    QComboBox* mpoDefinitions = nullptr;
    QLineEdit* mpoDefinitionPath = nullptr;
    QLineEdit* mpoNewDefinition = nullptr;
    QLabel* mpoDefinitionMessage = nullptr;
};

template <typename Page>
PageFields storeFields(Page* page)
{
    // The values are matched to PageFields by position, so their order must follow the order of
    // its members. Several have the same type, and two of them swapped would still compile.
    return {page->sourceList(),    page->sourceDirEdit(),          page->policyEdit(),
            page->policyMessage(), page->destinationMachineList(), page->storeList(),
            page->storeDirEdit(),  page->newStoreEdit(),           page->storeMessage()};
}

// Finds the kind of page by trying the casts in turn. The page must be one of the five kinds
// below, since whatever is left at the end is taken for a PathPolicyPage, the common form of the
// block and track pages.
PageFields fieldsOf(QWizardPage* page)
{
    if (auto* const version = qobject_cast<VersionPage*>(page))
        return storeFields(version);
    if (auto* const backup = qobject_cast<BackupPage*>(page))
        return storeFields(backup);
    // Written out because this page speaks of destinations where the other two speak of stores.
    // The positions still have to match those in storeFields.
    if (auto* const mirror = qobject_cast<MirrorPage*>(page))
        return {mirror->sourceList(),           mirror->sourceDirEdit(),      mirror->policyEdit(),
                mirror->policyMessage(),        mirror->destinationMachineList(), mirror->destinationList(),
                mirror->destinationDirEdit(),   mirror->newDestinationEdit(), mirror->destinationMessage()};
    auto* const path = qobject_cast<PathPolicyPage*>(page);
    // Gives the first four members. The remaining five keep the null pointers of their
    // initialisers.
    return {path->sourceList(), path->pathEdit(), path->policyEdit(), path->policyMessage()};
}

// One wizard as the Tools menu opens it on the section "Data Flow 1".
struct WizardKind {
    char const* mpcName;
    // Functions instead of finished objects: the constants below are built before the application
    // exists, when no widget may be made, and each row of a test needs a fresh wizard and page
    // anyway.
    std::function<Wizard*()> mfWizard;
    std::function<QWizardPage*()> mfPage;
    // The text of the list entry that opens the fields for a new store or destination. It is
    // looked up by its exact wording, and stays empty for the kinds without such a list.
    QString msNewEntry;
};

QString const SECTION = QStringLiteral("Data Flow 1");

WizardKind const BLOCK{"block", [] { return new BlockWizard(nullptr); },
                       [] { return new BlockPage(SECTION, {SECTION}, nullptr); }, QString()};
WizardKind const TRACK{"track", [] { return new TrackWizard(nullptr); },
                       [] { return new TrackPage(SECTION, {SECTION}, nullptr); }, QString()};
// This kind alone makes a destination instead of a store. The second test compares against its
// address to choose between the extensions .des and .sto.
WizardKind const MIRROR{"replication", [] { return new MirrorWizard; },
                        [] { return new MirrorPage(SECTION, {SECTION}); }, QStringLiteral("Make new destination")};
WizardKind const VERSION{"version", [] { return new VersionWizard; },
                         [] { return new VersionPage(SECTION, {SECTION}); }, QStringLiteral("Make new store")};
WizardKind const BACKUP{"backup", [] { return new BackupWizard; }, [] { return new BackupPage(SECTION, {SECTION}); },
                        QStringLiteral("Make new store")};

// The name and bytes of every file in `folder`.
QMap<QString, QByteArray> filesIn(QString const& folder)
{
    // The map is sorted by name, so comparing two of these with == tells whether a file was added,
    // removed or changed in a single step.
    QMap<QString, QByteArray> out;
    QDir const dir(folder);
    for (QString const& name : dir.entryList(QDir::Files))
        out.insert(name, GraphTest::fileBytes(dir.filePath(name)));
    return out;
}

// "type name" of each data-flow node of the section.
QStringList nodeKinds(QList<QDomElement> const& nodes)
{
    // For example "DataMover Continuous". The order is that of the nodes in the section, so the
    // comparison also covers the order in which a run placed them.
    QStringList out;
    for (QDomElement const& node : nodes)
        out << node.attribute(QStringLiteral("type")) + QLatin1Char(' ') + node.attribute(QStringLiteral("name"));
    return out;
}

} // namespace

void prepareConsoleTests() {}

// Two pages ask at the same time, and each must be filled from the answer to its own request. One
// of them then goes through its wizard to show that a listed entry carries all that the flow
// needs.
TEST_F(WizardSuiteTest, EachPageListsTheCaptureMachinesTheNodeManagerAnswersItAndTheWizardWiresOneIn)
{
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")),
                                            "<root><Section id=\"Data Flow 1\"/></root>"));
    BoxRecorder boxes;
    BlockWizard wizard(nullptr);
    // Made with new because the wizard takes over the page with addPage and deletes it. The track
    // page below has no wizard and lives on the stack.
    auto* const block = new BlockPage(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")}, nullptr);
    wizard.addPage(block);
    TrackPage track(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")}, nullptr);
    // The whole list and not just a part of it: the second node is running too, but without the
    // Filter role it must not be offered as a source.
    QStringList const expected{QStringLiteral("master ") + ConsoleSuite::MASTER};
    // Both conditions are in one wait, so the messages for the two pages are served together. On
    // failure the two lists are printed side by side.
    ASSERT_TRUE(serveUntil(
        [&] { return namesOf(block->sourceList()) == expected && namesOf(track.sourceList()) == expected; },
        WAIT_SECONDS))
        << namesOf(block->sourceList()).join(QLatin1Char('|')).toStdString() << " / "
        << namesOf(track.sourceList()).join(QLatin1Char('|')).toStdString();

    // The path is the one thing the page lacks. The machine was chosen from the list, and the
    // policy keeps the name the page proposed, "Block Policy", which is the file looked for at the
    // end.
    block->pathEdit()->setText(QStringLiteral("/srv/master"));
    wizard.show();
    QAbstractButton* const finish = wizard.button(QWizard::FinishButton);
    // The button must be shown and enabled before the click, as a click on a disabled button does
    // nothing and the test would fail later for a less clear reason.
    ASSERT_TRUE(processUntil([&] { return finish->isVisible() && finish->isEnabled(); }));
    QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
    finish->click();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(finished.count(), 1);
    QDomElement const node = GraphTest::parse(GraphTest::fileBytes(saves(QStringLiteral("dataflow.dfl"))))
                                 .documentElement()
                                 .firstChildElement(QStringLiteral("Section"))
                                 .firstChildElement(QStringLiteral("Node"));
    // The node has the full name stored with the entry and not the label. The label is checked
    // separately on the next line.
    EXPECT_EQ(node.attribute(QStringLiteral("name")), ConsoleSuite::MASTER);
    EXPECT_EQ(node.firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("master"));
    EXPECT_TRUE(QFileInfo::exists(saves(QStringLiteral("Block Policy.plc"))));
}

namespace {

// A page opened on the section with its lists filled by the node manager:
// the master as the source, and the node as the destination machine where
// the page has one.
class OpenedWizard {
public:
    // The wizard owns the page once it is added, so one smart pointer is enough and mpoPage merely
    // points into it. The fields point at the page's widgets and are valid for as long as the
    // wizard lives.
    explicit OpenedWizard(WizardKind const& kind) : mpoWizard(kind.mfWizard()), mpoPage(kind.mfPage())
    {
        mpoWizard->addPage(mpoPage);
        moFields = fieldsOf(mpoPage);
    }
    // findData gives -1 while an entry is missing. A page without destination machines counts as
    // ready once the master is there.
    bool listed() const
    {
        return moFields.mpoSources->findData(ConsoleSuite::MASTER, SOURCE_NAME_ROLE) >= 0 &&
               (moFields.mpoMachines == nullptr || moFields.mpoMachines->findData(NODE, SOURCE_NAME_ROLE) >= 0);
    }
    // Chooses the master and the node, with a new store or destination of
    // `definition` in `definitionPath` when the page has them.
    void fill(WizardKind const& kind, QString const& sourcePath, QString const& definition,
              QString const& definitionPath) const
    {
        // To be called after listed() has answered true: for a missing entry findData would give
        // -1, and setting that index clears the choice. The policy's name is left as the page
        // proposed it.
        moFields.mpoSources->setCurrentIndex(moFields.mpoSources->findData(ConsoleSuite::MASTER, SOURCE_NAME_ROLE));
        if (moFields.mpoMachines != nullptr) {
            moFields.mpoMachines->setCurrentIndex(moFields.mpoMachines->findData(NODE, SOURCE_NAME_ROLE));
            // The entry for a new definition is chosen before the path and the name are typed,
            // since those two fields belong to it.
            moFields.mpoDefinitions->setCurrentIndex(moFields.mpoDefinitions->findText(kind.msNewEntry));
            moFields.mpoDefinitionPath->setText(definitionPath);
            moFields.mpoNewDefinition->setText(definition);
        }
        moFields.mpoSourcePath->setText(sourcePath);
    }
    Wizard& wizard() const { return *mpoWizard; }
    QWizardPage* page() const { return mpoPage; }
    PageFields const& fields() const { return moFields; }

private:
    std::unique_ptr<Wizard> mpoWizard;
    QWizardPage* mpoPage;
    PageFields moFields;
};

} // namespace

// All rows work on one saves folder and one growing data flow, as a user would over time. Each run
// is therefore compared with a snapshot taken just before it.
TEST_F(WizardSuiteTest, EachWizardOnTheNodeManagersListsWritesAPolicyAndAFlowThatCompileAndACancelledOneNothing)
{
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")),
                                            "<root><Section id=\"Data Flow 1\"/></root>"));
    QString const source = ConsoleSuite::MASTER;
    // mtNodes lists what the run adds to the section, not all that is in it. The description and
    // the nodes are empty for cancelled rows, which end before either is looked at.
    struct Row {
        WizardKind const* mpoKind;
        bool mbFinish;
        QString msSourcePath;
        QString msDefinition;
        QString msDefinitionPath;
        QString msDescription;
        QStringList mtNodes;
    };
    // The order matters. The two capturing runs come before the ones with a destination, and a
    // cancelled version run comes before the finished one, which must still get the plain name
    // "Version Policy" used further down.
    QList<Row> const rows{
        {&BLOCK, true, QStringLiteral("/srv/block"), QString(), QString(),
         QStringLiteral("Autogenerated blocking policy for path /srv/block/"),
         {QStringLiteral("ResourceNode ") + source}},
        {&TRACK, true, QStringLiteral("/srv/track"), QString(), QString(),
         QStringLiteral("Autogenerated tracking policy for path /srv/track/"),
         {QStringLiteral("ResourceNode ") + source}},
        {&MIRROR, true, QStringLiteral("/srv/finance"), QStringLiteral("Annex"), QStringLiteral("/mirror/annex"),
         QStringLiteral("Autogenerated replicate policy for path /srv/finance/"),
         {QStringLiteral("ResourceNode ") + source, QStringLiteral("DataMover Continuous"),
          QStringLiteral("MirrorDestination ") + NODE}},
        {&VERSION, false, QStringLiteral("/srv/spare"), QStringLiteral("Spare"), QStringLiteral("spare"), QString(),
         {}},
        {&VERSION, true, QStringLiteral("/srv/data"), QStringLiteral("Daily"), QStringLiteral("daily"),
         QStringLiteral("Autogenerated version policy for path /srv/data/"),
         {QStringLiteral("ResourceNode ") + source, QStringLiteral("DataMover Continuous"),
          QStringLiteral("RepositoryDestination ") + NODE}},
        {&BACKUP, true, QStringLiteral("/srv/backup"), QStringLiteral("Weekly"), QStringLiteral("weekly"),
         QStringLiteral("Autogenerated backup policy for path /srv/backup/"),
         {QStringLiteral("ResourceNode ") + source, QStringLiteral("DataMover Continuous"),
          QStringLiteral("RepositoryDestination ") + NODE}},
        {&BLOCK, false, QStringLiteral("/srv/never"), QString(), QString(), QString(), {}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.mpoKind->mpcName) + (row.mbFinish ? " finished" : " cancelled"));
        // The state before the wizard is opened, so that files written by merely opening or
        // filling a page would show up as well.
        QMap<QString, QByteArray> const before = filesIn(saves());
        QByteArray const flowBefore = before.value(QStringLiteral("dataflow.dfl"));
        // The section's count so far marks where this run's nodes will begin.
        int const nodesBefore = WizardTesting::sectionNodes(GraphTest::parse(flowBefore), SECTION).size();
        BoxRecorder boxes;
        OpenedWizard opened(*row.mpoKind);
        ASSERT_TRUE(serveUntil([&] { return opened.listed(); }, WAIT_SECONDS))
            << namesOf(opened.fields().mpoSources).join(QLatin1Char('|')).toStdString() << " / "
            << (opened.fields().mpoMachines ? namesOf(opened.fields().mpoMachines).join(QLatin1Char('|')).toStdString()
                                            : std::string());
        opened.fill(*row.mpoKind, row.msSourcePath, row.msDefinition, row.msDefinitionPath);
        // Read before the wizard finishes, as this proposed name is the base of the files and of
        // the check boxes looked for below.
        QString const policy = opened.fields().mpoPolicy->text();
        Wizard& wizard = opened.wizard();
        QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
        wizard.show();
        QAbstractButton* const finish = wizard.button(QWizard::FinishButton);
        // The page must be complete for a cancelled row too, so that cancelling is shown to
        // discard a run that could have been finished.
        ASSERT_TRUE(processUntil([&] { return finish->isVisible() && finish->isEnabled(); }))
            << opened.fields().mpoPolicyMessage->text().toStdString();
        if (!row.mbFinish) {
            wizard.button(QWizard::CancelButton)->click();
            EXPECT_EQ(wizard.result(), int(QDialog::Rejected));
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
            // Names and bytes of the whole folder are compared, so neither a store file nor a
            // change in the flow may be left behind.
            EXPECT_EQ(filesIn(saves()), before);
            continue;
        }
        finish->click();
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toString(), saves(QStringLiteral("dataflow.dfl")));

        // The policy joins the classification and operation written with it.
        QString const plc = saves(policy + QStringLiteral(".plc"));
        QString const cls = saves(policy + QStringLiteral(".cls"));
        QString const opr = saves(policy + QStringLiteral(".opr"));
        // Builds the expected policy with the same function the program has for such files and
        // compares the bytes. The check is thus about the description and the two files named, in
        // the order Operation then Classification.
        ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), policy, row.msDescription,
                                        saves(QStringLiteral("reference.txt")),
                                        {{QStringLiteral("Operation"), opr}, {QStringLiteral("Classification"), cls}}));
        EXPECT_EQ(GraphTest::fileBytes(plc), GraphTest::fileBytes(saves(QStringLiteral("reference.txt"))));
        // Must go before the folder is listed below, or it would count as a file the wizard wrote.
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("reference.txt"))));
        // The path was typed without a slash at the end and is stored with one: "/srv/block"
        // becomes "/srv/block/", the same form as in the description.
        EXPECT_EQ(WizardTest::graphValue(cls, QStringLiteral("pathIncludeTextEdit")),
                  row.msSourcePath + QLatin1Char('/'));
        EXPECT_TRUE(QFileInfo::exists(opr));

        // What else the run wrote: a new store or destination at most.
        QStringList added = filesIn(saves()).keys();
        // What remains after taking away the old files, the policy's three and the assignments is
        // the new definition, if there is one. The first run creates the assignments file, and for
        // later runs it is already among the old ones.
        for (QString const& name : before.keys())
            added.removeAll(name);
        added.removeAll(QFileInfo(plc).fileName());
        added.removeAll(QFileInfo(cls).fileName());
        added.removeAll(QFileInfo(opr).fileName());
        added.removeAll(QStringLiteral("policy-assignments.pla"));
        // Empty when nothing was added, which is the expected result for the block and track rows.
        QString const definitionFile = added.value(0);
        if (row.msDefinition.isEmpty()) {
            EXPECT_TRUE(added.isEmpty()) << added.join(QLatin1Char('|')).toStdString();
        } else {
            ASSERT_EQ(added.size(), 1) << added.join(QLatin1Char('|')).toStdString();
            QString const suffix = row.mpoKind == &MIRROR ? QStringLiteral(".des") : QStringLiteral(".sto");
            // Nine digits, a hyphen, the name as typed and the extension, so 000000123-Daily.sto
            // would match. The extension is escaped because its dot would otherwise match any
            // character.
            QRegularExpression const numbered(QStringLiteral("^\\d{9}-") + row.msDefinition +
                                              QRegularExpression::escape(suffix) + QLatin1Char('$'));
            EXPECT_TRUE(numbered.match(definitionFile).hasMatch())
                << definitionFile.toStdString();
        }

        // The section gains the run's nodes, each with the policy ticked;
        // the store or destination is named on the node's destination.
        QDomDocument const flow = GraphTest::parse(GraphTest::fileBytes(saves(QStringLiteral("dataflow.dfl"))));
        // New nodes come after the old ones. After the block and track runs the section holds two,
        // so the replication run's three are those from index 2 on.
        QList<QDomElement> const nodes = WizardTesting::sectionNodes(flow, SECTION).mid(nodesBefore);
        EXPECT_EQ(nodeKinds(nodes), row.mtNodes);
        QString box = policy;
        // Changes the string in place and must come before the prefix is added. "Block Policy"
        // becomes Block032Policy and the element looked for is PolicyCheckBoxBlock032Policy.
        encodeSpecialCharacters(box);
        box.prepend(QStringLiteral("PolicyCheckBox"));
        for (QDomElement const& node : nodes) {
            // Searches the node at any depth, because the box sits in a different group on a
            // source, a mover and a destination. One ticked box is enough.
            QDomNodeList const ticks = node.elementsByTagName(box);
            bool ticked = false;
            for (int i = 0; i < ticks.count(); ++i)
                ticked = ticked ||
                         ticks.at(i).toElement().attribute(QStringLiteral("value")) == QLatin1String("Checked");
            EXPECT_TRUE(ticked) << node.attribute(QStringLiteral("name")).toStdString() << " " << box.toStdString();
        }
        if (!row.msDefinition.isEmpty()) {
            // Found by the generated file name, which ties the flow to the very file this run
            // wrote. A mirror's destination uses a Store element as well, so one lookup does for
            // all three kinds.
            QDomElement const store =
                WizardTest::elementWith(flow, QStringLiteral("Store"), QStringLiteral("filename"), definitionFile);
            ASSERT_FALSE(store.isNull()) << definitionFile.toStdString();
            EXPECT_EQ(store.attribute(QStringLiteral("name")), row.msDefinition);
            EXPECT_EQ(WizardTest::enclosingNodeName(store), NODE);
        }

        // The real compiler takes the whole flow so far, with rules for the
        // master and, where the run sends data to it, the node.
        QString const newRules = Quarn::FixedPath::masterRulesNew();
        // Removes the rules of the run before, so that the folders found afterwards were made by
        // this compile and not by an earlier one.
        ASSERT_TRUE(QDir(newRules).removeRecursively());
        QPair<int, QString> const result = WizardTesting::compileAlone(master().environment());
        EXPECT_EQ(result.first, 0) << result.second.toStdString();
        EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
        EXPECT_TRUE(QFileInfo(newRules + QLatin1Char('/') + source).isDir());
        // Holds because of the order of the rows: until the replication run no node sends data to
        // the second machine, and each finished run after that does. A finished block run placed
        // later would still find the node's folder from the flow so far.
        EXPECT_EQ(QFileInfo(newRules + QLatin1Char('/') + NODE).isDir(), !row.msDefinition.isEmpty());
    }

    // The policy, store and destination names the runs took are refused on every
    // page that would take them again, with the page's own words.
    struct TakenCase {
        WizardKind const* mpoKind;
        QString msPolicy;
        QString msDefinition;
        QString msPolicyMessage;
        QString msDefinitionMessage;
    };
    QString const policyTaken = QStringLiteral("Policy name already exists");
    // Each policy name was taken by a different kind of wizard from the one that tries it, so the
    // check covers all policies in the folder. Stores are likewise shared by the version and
    // backup pages. The last row uses free names and shows that the refusals are not general.
    QList<TakenCase> const taken{
        {&BLOCK, QStringLiteral("Backup Policy"), QString(), policyTaken, QString()},
        {&TRACK, QStringLiteral("Block Policy"), QString(), policyTaken, QString()},
        {&MIRROR, QStringLiteral("Version Policy"), QStringLiteral("Annex"), policyTaken,
         QStringLiteral("Destination name already exists")},
        {&VERSION, QStringLiteral("Replication Policy"), QStringLiteral("Weekly"),
         QStringLiteral("Policy name aleady exists"), QStringLiteral("Store name already exists")},
        {&BACKUP, QStringLiteral("Track Policy"), QStringLiteral("Daily"), policyTaken,
         QStringLiteral("Store name already exists")},
        {&VERSION, QStringLiteral("Version Policy (1)"), QStringLiteral("Cellar"), QString(), QString()},
    };
    for (TakenCase const& c : taken) {
        SCOPED_TRACE(std::string(c.mpoKind->mpcName) + " " + c.msPolicy.toStdString());
        OpenedWizard opened(*c.mpoKind);
        ASSERT_TRUE(serveUntil([&] { return opened.listed(); }, WAIT_SECONDS));
        opened.fill(*c.mpoKind, QStringLiteral("/srv/again"), c.msDefinition, QStringLiteral("again"));
        // Set after fill(), so the name under test replaces the page's own proposal, which would
        // be free and would hide the refusal.
        opened.fields().mpoPolicy->setText(c.msPolicy);
        // The page is complete exactly when neither name is refused. The other fields are all
        // filled in, so a taken name is the one thing that can hold it back.
        EXPECT_EQ(opened.page()->isComplete(), c.msPolicyMessage.isEmpty() && c.msDefinitionMessage.isEmpty());
        EXPECT_EQ(opened.fields().mpoPolicyMessage->text(), c.msPolicyMessage);
        // The block and track pages have no such label, and for them the policy's message is the
        // whole check.
        if (opened.fields().mpoDefinitionMessage != nullptr)
            EXPECT_EQ(opened.fields().mpoDefinitionMessage->text(), c.msDefinitionMessage);
    }
}
