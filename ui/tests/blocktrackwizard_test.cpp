// The Block and Track wizards offscreen on the installed palettes and
// forms: their pages' source lists, proposed names and checks, and a run
// from the page's Finish button whose classification and operation are the
// files the policy page writes for the same drawing, whose policy file joins
// them, and whose data flow the rules compiler accepts.

#include "ui/blockpage.h"
#include "ui/definearea.h"
#include "ui/dataflow.h"
#include "ui/definitionfiles.h"
#include "ui/glowlist.h"
#include "ui/mainwindow.h"
#include "ui/policydef.h"
#include "ui/trackpage.h"
#include "ui/wizardpages.h"
#include "ui/tests/graphtesthelpers.h"
#include "ui/tests/policypagetest.h"
#include "ui/tests/wizardtest.h"

#include "baselibrary/xmllistnested.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

#include <functional>
#include <memory>

using namespace WizardTesting;

namespace {

// What tells the two wizards apart, for the tests that run on both.
struct Kind {
    // Labels the trace, so a failure in a loop over KINDS tells which wizard it came from.
    char const* mpcName;
    // The name proposed while it is free. Taken names get a number: with the plain one and "(1)"
    // on disk the page proposes "(2)".
    QString msDefaultPolicy;
    // The page takes a node reply only under its own cookie. The other wizard's cookie is kept
    // beside it to build replies that must be refused.
    QString msCookie;
    QString msOtherCookie;
    int miRows;
    // The title of the wizard window, which also equals the text of its menu action. The page
    // itself is titled "Setup Block" in both kinds.
    QString msTitle;
    // Returns a page without a parent. The caller must hold it in a smart pointer or hand it to a
    // wizard, which then owns it.
    std::function<QWizardPage*(QString, QList<QString>)> mfPage;
    std::function<Wizard*()> mfWizard;
};

// The order matters: the run test takes block as KINDS.at(0) and track as KINDS.at(1), and keeps
// pointers to these entries.
QList<Kind> const KINDS{
    {"block", QStringLiteral("Block Policy"), QStringLiteral("BlockWizardFilterNodesRequest"),
     QStringLiteral("TrackWizardFilterNodesRequest"), 7, QStringLiteral("Block Wizard"),
     [](QString section, QList<QString> ids) { return new BlockPage(section, ids, nullptr); },
     [] { return new BlockWizard(nullptr); }},
    {"track", QStringLiteral("Track Policy"), QStringLiteral("TrackWizardFilterNodesRequest"),
     QStringLiteral("BlockWizardFilterNodesRequest"), 6, QStringLiteral("Track Wizard"),
     [](QString section, QList<QString> ids) { return new TrackPage(section, ids, nullptr); },
     [] { return new TrackWizard(nullptr); }},
};

// The widgets both pages have, by their accessors.
struct PageParts {
    // The pointers are borrowed from the page and are valid only as long as it lives.
    QComboBox* mpoSources;
    QLineEdit* mpoPath;
    QLineEdit* mpoPolicy;
    QLabel* mpoPolicyMessage;
    QLabel* mpoSectionMessage;
    QCheckBox* mpoNewSection;
    QLineEdit* mpoSectionName;
};

// The two page classes are reached through casts, and whatever is not a BlockPage is taken for a
// TrackPage, so no other page may be passed. The initialisers follow the field order of PageParts.
// Path and policy are both line edits, so swapping them would still compile.
PageParts partsOf(QWizardPage* page)
{
    if (auto* const block = qobject_cast<BlockPage*>(page))
        return {block->sourceList(),     block->pathEdit(),      block->policyEdit(),    block->policyMessage(),
                block->sectionMessage(), block->newSectionBox(), block->newSectionEdit()};
    auto* const track = qobject_cast<TrackPage*>(page);
    return {track->sourceList(),     track->pathEdit(),      track->policyEdit(),    track->policyMessage(),
            track->sectionMessage(), track->newSectionBox(), track->newSectionEdit()};
}

// Goes through the page's message handler, which looks at the sender as well as the cookie. The
// tests use it for replies that must not be handled.
Quarn::MsgResult reply(QWizardPage* page, Quarn::Msg const& msg)
{
    if (auto* const block = qobject_cast<BlockPage*>(page))
        return block->handleDestinationNodes(msg);
    return qobject_cast<TrackPage*>(page)->handleDestinationNodes(msg);
}

// A reply taken as from this machine's node manager (the tests have no hub
// to give them a machine name).
bool apply(QWizardPage* page, Quarn::Msg const& msg)
{
    // Only the cookie and the body are passed on, so the sender in the message plays no part here.
    if (auto* const block = qobject_cast<BlockPage*>(page))
        return block->applyNodeReply(msg.getCookie(), msg.body());
    return qobject_cast<TrackPage*>(page)->applyNodeReply(msg.getCookie(), msg.body());
}

// Reading the values goes with completing the path: the tests find "/data/" in the path edit
// afterwards where "/data" was typed.
ValueHash valuesOf(QWizardPage* page)
{
    if (auto* const block = qobject_cast<BlockPage*>(page))
        return block->getValues();
    return qobject_cast<TrackPage*>(page)->getValues();
}

struct Machine {
    QString msName;
    QString msLevel;
    QString msChassis;
    // False by default, so an ordinary machine is written with three strings. When true, nodeReply
    // adds the agentless details that keep the machine out of the source list.
    bool mbAgentless = false;
};

// An address without a machine name stands for the local node manager. The remote one in the
// source test is built with a machine name.
Quarn::MsgAddress localNodeWarden()
{
    return Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

// A node manager's reply of `machines` to the request `cookie`.
Quarn::Msg nodeReply(QList<Machine> const& machines, QString const& cookie,
                     Quarn::MsgAddress const& source = localNodeWarden())
{
    Quarn::XmlList body = Quarn::emptyXmlList();
    for (Machine const& machine : machines) {
        Quarn::XmlList entry = Quarn::emptyXmlList();
        entry.set(QStringLiteral("Name"), machine.msName, Quarn::XmlList::eSetModify);
        Quarn::XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsLevel"), machine.msLevel, Quarn::XmlList::eSetModify);
        os.set(QStringLiteral("ChassisName"), machine.msChassis, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        // The entry is present only for agentless machines; ordinary ones lack it altogether
        // instead of carrying an empty one.
        if (machine.mbAgentless) {
            Quarn::XmlList agentless = Quarn::emptyXmlList();
            agentless.set(QStringLiteral("Type"), QStringLiteral("Share"), Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("AgentlessDetails"), agentless, Quarn::XmlList::eSetModify);
        }
        // Machine is a repeated key, so an entry is created on each pass. The fields inside an
        // entry occur once and are set with eSetModify.
        body.set(QStringLiteral("Machine"), entry, Quarn::XmlList::eSetCreate);
    }
    Quarn::Msg message(Quarn::Authorization(), source,
                       Quarn::MsgAddress(QStringLiteral("Console"), QStringLiteral("Console")),
                       QStringLiteral("NodeInfoReply"), body);
    // The cookie is not part of the constructor call, and without it a page could not match the
    // reply to its request.
    message.setCookie(cookie);
    return message;
}

// "text name template file" of every source entry.
QStringList entriesOf(QComboBox const* list)
{
    // A machine has no file, so its line ends with a space after the template, as in "n1 n1@host-x
    // server-node.xml ". A group's line ends with the path of its .res file.
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << QStringList{list->itemText(row), list->itemData(row, SOURCE_NAME_ROLE).toString(),
                           list->itemData(row, SOURCE_TEMPLATE_ROLE).toString(),
                           list->itemData(row, SOURCE_FILE_ROLE).toString()}
                   .join(QLatin1Char(' '));
    return out;
}

// Holds the two halves of the comparison: editorFile makes a definition the way the policy page
// does, and runWizard makes one through a wizard. Both write to the saves folder of the same home.
class BlockTrackTest : public WizardHome {
protected:
    // The file the policy page writes for one node dropped from its palette
    // entry and filled through its attribute panel, with `description`.
    QByteArray editorFile(QString const& extension, QString const& entry, std::function<void(QWidget*)> const& fill)
    {
        // A new page for each call, so nothing dropped or filled for an earlier file can get into
        // this one.
        PolicyPage::Page page;
        // ".cls" selects the classification half; any other extension is treated as an operation.
        bool const classification = extension == QLatin1String(".cls");
        DefineArea* const area = classification ? page.classificationArea() : page.operationArea();
        PolicyPage::drop(area, classification ? page.classificationPalette() : page.operationPalette(), entry);
        fill(classification ? static_cast<QWidget*>(page.classificationAttributes())
                            : static_cast<QWidget*>(page.operationAttributes()));
        // This stands between fill and saveGraph so that the saved node carries what fill put into
        // the panel.
        area->recordAttributes(false);
        QString const file = saves(QStringLiteral("editor") + extension);
        EXPECT_TRUE(area->saveGraph(file, QStringLiteral("Editor text")));
        QByteArray const bytes = fileBytes(file);
        // The file is only a means to get the bytes. Left behind, it would lie among the
        // definitions of the wizard runs.
        QFile::remove(file);
        return bytes;
    }

    // Runs the kind's wizard on a page answered by a local node manager with
    // fin@host-f, through the page's own widgets and the Finish button.
    void runWizard(Kind const& kind, QString const& path, QString const& policy, bool track = false)
    {
        // The wizard is freed on every way out, including a failed ASSERT, and takes the page
        // added below with it.
        std::unique_ptr<Wizard> wizard(kind.mfWizard());
        EXPECT_EQ(wizard->windowTitle(), kind.msTitle);
        QWizardPage* const page = kind.mfPage(QStringLiteral("Flow"), {QStringLiteral("Flow")});
        wizard->addPage(page);
        // A failed ASSERT leaves only this helper, not the test that called it. The caller goes on
        // to its own checks, which then fail too.
        ASSERT_TRUE(apply(page, nodeReply({{QStringLiteral("fin@host-f"), QStringLiteral("Server"),
                                             QStringLiteral("Physical")}},
                                           kind.msCookie)));
        PageParts const parts = partsOf(page);
        // Looked up by the stored full name, since the visible text stops before the "@".
        parts.mpoSources->setCurrentIndex(parts.mpoSources->findData(QStringLiteral("fin@host-f"), SOURCE_NAME_ROLE));
        parts.mpoPath->setText(path);
        parts.mpoPolicy->setText(policy);
        // Only the block page has this box, so the track argument has no effect on a track run.
        if (auto* const block = qobject_cast<BlockPage*>(page))
            block->trackBox()->setChecked(track);
        wizard->show();
        QAbstractButton* const finish = wizard->button(QWizard::FinishButton);
        // The button's state is polled while events are processed, so the click below cannot fall
        // on a button that is still hidden or disabled.
        ASSERT_TRUE(processUntil([&] { return finish->isVisible() && finish->isEnabled(); }));
        // Connected before the click, so that the signal sent during it is counted.
        QSignalSpy finished(wizard.get(), qOverload<QString>(&Wizard::finishedWizard));
        finish->click();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(wizard->result(), int(QDialog::Accepted));
        // The path edit shows the path as it was stored.
        EXPECT_EQ(parts.mpoPath->text(), completedPath(path));
    }
};

} // namespace

// Each kind goes through an empty home without sections, then a home with taken names, then a
// table of inputs typed into one and the same page.
TEST_F(BlockTrackTest, ThePageProposesFreeNamesAndSaysWhyFinishIsNotPossible)
{
    for (Kind const& kind : KINDS) {
        SCOPED_TRACE(kind.mpcName);
        // The loop shares one home, so files made for the previous kind are removed first. They
        // would otherwise change the names proposed here.
        for (QString const& file : files())
            ASSERT_TRUE(QFile::remove(saves(file)));
        {
            // No section at all: a new one must be made, and stays asked for.
            std::unique_ptr<QWizardPage> page(kind.mfPage(QString(), {}));
            PageParts const parts = partsOf(page.get());
            EXPECT_EQ(page->title(), QStringLiteral("Setup Block"));
            // Block has 7 rows and track 6, so a row added to either layout must be counted in
            // KINDS.
            EXPECT_EQ(qobject_cast<QGridLayout*>(page->layout())->rowCount(), kind.miRows);
            EXPECT_TRUE(parts.mpoNewSection->isChecked());
            EXPECT_TRUE(parts.mpoSectionName->isEnabled());
            EXPECT_EQ(parts.mpoSectionMessage->text(), QStringLiteral("No existing section. New section must be created"));
            EXPECT_EQ(parts.mpoSectionName->text(), QStringLiteral("Data Flow 1"));
            EXPECT_EQ(parts.mpoSectionMessage->palette().color(QPalette::WindowText), alertRedColor());
            EXPECT_TRUE(parts.mpoPolicyMessage->alignment() & Qt::AlignRight);
            // With no section to fall back on, a click on the ticked box must leave it ticked.
            parts.mpoNewSection->click();
            EXPECT_TRUE(parts.mpoNewSection->isChecked());
            EXPECT_EQ(parts.mpoPolicy->text(), kind.msDefaultPolicy);
        }
        // The plain name and "(1)" are both taken, so the page made below must skip to "(2)".
        ASSERT_TRUE(writeText(saves(kind.msDefaultPolicy + QStringLiteral(".plc")), "<root/>"));
        ASSERT_TRUE(writeText(saves(kind.msDefaultPolicy + QStringLiteral(" (1).plc")), "<root/>"));
        // An operation file without a policy file still takes the name. The " Taken " case below
        // relies on it, and shows too that outer spaces do not count.
        ASSERT_TRUE(writeText(saves(QStringLiteral("Taken.opr")), "<root/>"));
        ASSERT_TRUE(writeText(saves(QStringLiteral("Sales.res")),
                              "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"s1@host-s\"/></Group></root>"));
        // Made after the files above, so that its proposals can take them into account. Sections 1
        // and 2 exist, which gives "Data Flow 3".
        std::unique_ptr<QWizardPage> page(kind.mfPage(QStringLiteral("Data Flow 1"),
                                                      {QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 2")}));
        PageParts const parts = partsOf(page.get());
        EXPECT_FALSE(parts.mpoNewSection->isChecked());
        EXPECT_FALSE(parts.mpoSectionName->isEnabled());
        EXPECT_EQ(parts.mpoSectionName->text(), QStringLiteral("Data Flow 3"));
        EXPECT_EQ(parts.mpoPolicy->text(), kind.msDefaultPolicy + QStringLiteral(" (2)"));
        // A group is listed at once; a source and a path make it complete.
        EXPECT_EQ(parts.mpoSources->currentText(), QStringLiteral("Sales"));
        // The group is already selected without any node reply, so only the path is still wanting.
        EXPECT_FALSE(page->isComplete());
        parts.mpoPath->setText(QStringLiteral("/data"));
        EXPECT_TRUE(page->isComplete());

        struct NameCase {
            QString msPolicy;
            bool mbNewSection;
            QString msSection;
            bool mbComplete;
            QString msPolicyMessage;
            QString msSectionMessage;
        };
        QString const legal = QStringLiteral("Legal characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space");
        QString const exists = QStringLiteral("Policy name already exists");
        // An empty policy name blocks Finish without a message, while three spaces pass the page
        // and are left to the wizard to refuse. "a.b" and "../up" fail on their dots and slash. An
        // empty section name matters only while the new-section box is ticked.
        for (NameCase const& c : QList<NameCase>{
                 {QStringLiteral("Free (1) -_+=~@"), false, QString(), true, QString(), QString()},
                 {kind.msDefaultPolicy, false, QString(), false, exists, QString()},
                 {QStringLiteral(" Taken "), false, QString(), false, exists, QString()},
                 {QStringLiteral("a.b"), false, QString(), false, legal, QString()},
                 {QStringLiteral("../up"), false, QString(), false, legal, QString()},
                 {QString(), false, QString(), false, QString(), QString()},
                 {QStringLiteral("   "), false, QString(), true, QString(), QString()},
                 {QStringLiteral("Free"), true, QStringLiteral("Data Flow 2"), false, QString(),
                  QStringLiteral("Section name already exists")},
                 {QStringLiteral("Free"), true, QStringLiteral("Data Flow 4"), true, QString(), QString()},
                 {QStringLiteral("Free"), true, QString(), false, QString(), QString()},
             }) {
            SCOPED_TRACE(c.msPolicy.toStdString() + " / " + c.msSection.toStdString());
            parts.mpoPolicy->setText(c.msPolicy);
            // A click toggles the box, so it is sent only when the state differs from the one
            // wanted.
            if (parts.mpoNewSection->isChecked() != c.mbNewSection)
                parts.mpoNewSection->click();
            EXPECT_EQ(parts.mpoSectionName->isEnabled(), c.mbNewSection);
            parts.mpoSectionName->setText(c.msSection);
            EXPECT_EQ(page->isComplete(), c.mbComplete);
            EXPECT_EQ(parts.mpoPolicyMessage->text(), c.msPolicyMessage);
            EXPECT_EQ(parts.mpoSectionMessage->text(), c.msSectionMessage);
        }

        // The values of a group source, a blank name and a new section.
        parts.mpoPolicy->setText(QStringLiteral("  Spaced name "));
        // The table's last row left the box ticked and the section name empty, which is the state
        // these values describe: NewSection is "1" and SectionId is empty.
        ValueHash const values = valuesOf(page.get());
        EXPECT_EQ(values.value(QStringLiteral("SourceMachine")), QStringLiteral("Sales"));
        EXPECT_EQ(values.value(QStringLiteral("SourceFileName")), saves(QStringLiteral("Sales.res")));
        EXPECT_EQ(values.value(QStringLiteral("SourceTemplate")), QStringLiteral("server-group.xml"));
        EXPECT_EQ(values.value(QStringLiteral("SourcePath")), QStringLiteral("/data/"));
        EXPECT_EQ(parts.mpoPath->text(), QStringLiteral("/data/"));
        // The outer spaces are dropped and the inner one stays: "  Spaced name " becomes "Spaced
        // name".
        EXPECT_EQ(values.value(QStringLiteral("PolicyName")), QStringLiteral("Spaced name"));
        EXPECT_EQ(values.value(QStringLiteral("SectionId")), QString());
        EXPECT_EQ(values.value(QStringLiteral("NewSection")), QStringLiteral("1"));
        // The key must be absent for the track page, not merely false or empty.
        EXPECT_EQ(values.contains(QStringLiteral("TrackBlock")), qobject_cast<BlockPage*>(page.get()) != nullptr);
        // Unticking the box brings back the section the page was made for, the first constructor
        // argument.
        parts.mpoNewSection->click();
        EXPECT_EQ(valuesOf(page.get()).value(QStringLiteral("SectionId")), QStringLiteral("Data Flow 1"));
        EXPECT_EQ(valuesOf(page.get()).value(QStringLiteral("NewSection")), QStringLiteral("0"));
    }
}

TEST_F(BlockTrackTest, TheSourcesAreTheGroupsThenTheMachinesOfTheLocalNodeManagersRepliesToThePage)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("Sales.res")),
                          "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"s1@host-s\"/></Group></root>"));
    // This file breaks off in the middle of a tag. It must be left out of the list without hiding
    // the groups that can be read.
    ASSERT_TRUE(writeText(saves(QStringLiteral("Broken.res")), "<root><Group"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("Laptops.res")),
                          "<root><Group name=\"Laptops\" type=\"Laptop\"/></root>"));
    // The same node manager name on a named machine, so that only the machine tells it from the
    // local one.
    Quarn::MsgAddress const remote(Quarn::MachineName(QStringLiteral("other@0042")), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    for (Kind const& kind : KINDS) {
        SCOPED_TRACE(kind.mpcName);
        std::unique_ptr<QWizardPage> page(kind.mfPage(QStringLiteral("Flow"), {QStringLiteral("Flow")}));
        QComboBox* const list = partsOf(page.get()).mpoSources;
        QString const groups = saves();
        // Laptops comes before Sales although its file was written later, so the list does not
        // follow the order of creation. The group's type picks the template: "Laptop" gives
        // laptop-group.xml.
        EXPECT_EQ(entriesOf(list), (QStringList{QStringLiteral("Laptops Laptops laptop-group.xml ") + groups +
                                                    QStringLiteral("/Laptops.res"),
                                                QStringLiteral("Sales Sales server-group.xml ") + groups +
                                                    QStringLiteral("/Sales.res")}));
        EXPECT_EQ(list->iconSize(), QSize(48, 48));
        Machine const server{QStringLiteral("n1@host-x"), QStringLiteral("Server"), QStringLiteral("Physical")};
        // The name has no "@", so text and stored name are the same. The chassis, not the level
        // "Workstation", leads to laptop-node.xml.
        Machine const laptop{QStringLiteral("plain"), QStringLiteral("Workstation"), QStringLiteral("Laptop")};
        Machine const share{QStringLiteral("share1"), QString(), QString(), true};
        // Bears the name of a listed group and must not become a second "Sales" entry.
        Machine const sameAsGroup{QStringLiteral("Sales"), QStringLiteral("Server"), QStringLiteral("Virtual")};
        // The reply as a whole is accepted although only one of its three machines is listed.
        EXPECT_TRUE(apply(page.get(), nodeReply({server, share, sameAsGroup}, kind.msCookie)));
        // The second reply adds to the first and does not replace it: n1 is in both and appears
        // once, and only the laptop is new.
        EXPECT_TRUE(apply(page.get(), nodeReply({server, laptop}, kind.msCookie)));
        // Another wizard's reply, or one from another machine's node
        // manager, is not this page's.
        EXPECT_FALSE(apply(page.get(), nodeReply({{QStringLiteral("x0"), {}, {}}}, kind.msOtherCookie)));
        EXPECT_EQ(reply(page.get(), nodeReply({{QStringLiteral("x1"), {}, {}}}, kind.msOtherCookie)),
                  Quarn::eMsgResultNotHandled);
        // The cookie is right this time, so it is the sender that makes the page refuse.
        EXPECT_EQ(reply(page.get(), nodeReply({{QStringLiteral("x2"), {}, {}}}, kind.msCookie, remote)),
                  Quarn::eMsgResultNotHandled);
        QStringList const entries = entriesOf(list);
        // Two groups, n1 and plain make four. The share, the namesake of the group and the
        // machines of the refused replies are not among them. The assertion also guards the at()
        // calls below.
        ASSERT_EQ(entries.size(), 4);
        EXPECT_EQ(entries.at(2), QStringLiteral("n1 n1@host-x server-node.xml "));
        EXPECT_EQ(entries.at(3), QStringLiteral("plain plain laptop-node.xml "));
        EXPECT_FALSE(list->itemIcon(2).isNull());
        list->setCurrentIndex(2);
        ValueHash const values = valuesOf(page.get());
        EXPECT_EQ(values.value(QStringLiteral("SourceMachine")), QStringLiteral("n1@host-x"));
        // Only a group has a file behind it, so a single machine leaves this value empty.
        EXPECT_EQ(values.value(QStringLiteral("SourceFileName")), QString());
    }
}

// Three runs follow one another in one home. After each, its files are compared with those the
// policy page makes from the same input; the shared data flow, the assignments and the compile are
// checked once at the end.
TEST_F(BlockTrackTest, ARunWritesThePolicyPagesFilesJoinsThemAndTheCompilerAcceptsTheFlow)
{
    copyFiles(FIXTURES + QStringLiteral("/home/config"), configOf(moHome.home()), saves());
    copyFiles(FIXTURES + QStringLiteral("/home/profiles"), profilesOf(moHome.home()), saves());
    struct RunCase {
        Kind const* mpoKind;
        QString msPolicy;
        bool mbTrack;
        // The palette entry that the wizard's operation is compared with: block runs match "Block"
        // and the track run matches "Log".
        QString msOperationEntry;
        // The descriptions are compared letter by letter and differ between the two wizards, so
        // each case keeps its own text.
        QString msClassificationText;
        QString msPolicyText;
    };
    QList<RunCase> const cases{
        {&KINDS.at(0), QStringLiteral("Lock finance"), true, QStringLiteral("Block"),
         QStringLiteral("Autognereated classification"),
         QStringLiteral("Autogenerated blocking policy for path /data/finance/")},
        {&KINDS.at(0), QStringLiteral("Lock quietly"), false, QStringLiteral("Block"),
         QStringLiteral("Autognereated classification"),
         QStringLiteral("Autogenerated blocking policy for path /data/finance/")},
        {&KINDS.at(1), QStringLiteral("Watch finance"), false, QStringLiteral("Log"),
         QStringLiteral("Autogenerated classification"),
         QStringLiteral("Autogenerated tracking policy for path /data/finance/")},
    };
    // The flow begins with one empty section of the name runWizard passes to the page, so every
    // node found in it later comes from a run.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root><Section id=\"Flow\"/></root>"));
    // One recorder serves all runs, so a box raised in an early run also fails the check in the
    // later ones.
    BoxRecorder boxes;
    for (RunCase const& c : cases) {
        SCOPED_TRACE(c.msPolicy.toStdString());
        runWizard(*c.mpoKind, QStringLiteral("/data/finance"), c.msPolicy, c.mbTrack);
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

        // The policy page's files for the same nodes, but for the
        // description each file carries. The wizard and the editor set a
        // node's attributes in different orders, and the DOM writes them in
        // the order of its hash, which that can change: the files compare
        // as trees with their attributes sorted.
        auto const described = [](QByteArray bytes, QString const& text) {
            // The bytes were passed by value, so the replacement does not touch the caller's copy.
            // It works only if editorFile saved with exactly this description; otherwise nothing
            // is replaced and the comparison fails.
            return GraphTest::tree(GraphTest::parse(bytes.replace(
                "<Description value=\"Editor text\"/>", "<Description value=\"" + text.toUtf8() + "\"/>")));
        };
        auto const saved = [](QString const& file) { return GraphTest::tree(GraphTest::parse(fileBytes(file))); };
        QByteArray const classification =
            editorFile(QStringLiteral(".cls"), QStringLiteral("Folders and files"), [](QWidget* panel) {
                // The panel gets the path with its final slash, as the wizard stores it, although
                // the run was given "/data/finance".
                panel->findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit"))
                    ->setPlainText(QStringLiteral("/data/finance/"));
            });
        EXPECT_EQ(saved(saves(c.msPolicy + QStringLiteral(".cls"))), described(classification, c.msClassificationText));
        QByteArray const operation = editorFile(QStringLiteral(".opr"), c.msOperationEntry, [&c](QWidget* panel) {
            // The box is only ever ticked here, never unticked. For "Lock quietly" mbTrack is
            // false, so the panel's own default remains, which is what the wizard's file must show
            // as well.
            if (auto* const log = panel->findChild<QCheckBox*>(QStringLiteral("logCheckBox")))
                log->setChecked(c.mbTrack || log->isChecked());
        });
        EXPECT_EQ(saved(saves(c.msPolicy + QStringLiteral(".opr"))), described(operation, QStringLiteral("Autogenerated operation")));
        EXPECT_EQ(readDescription(saves(c.msPolicy + QStringLiteral(".plc"))), c.msPolicyText);
        QDomElement const policy =
            parse(fileBytes(saves(c.msPolicy + QStringLiteral(".plc")))).documentElement().firstChildElement(
                QStringLiteral("Policy"));
        EXPECT_EQ(policy.attribute(QStringLiteral("name")), c.msPolicy);
        // The policy refers to its parts by the full path in the saves folder, not by the bare
        // file name.
        EXPECT_EQ(policy.firstChildElement(QStringLiteral("Operation"))
                      .firstChildElement(QStringLiteral("Details"))
                      .attribute(QStringLiteral("filename")),
                  saves(c.msPolicy + QStringLiteral(".opr")));
        EXPECT_EQ(policy.firstChildElement(QStringLiteral("Classification"))
                      .firstChildElement(QStringLiteral("Details"))
                      .attribute(QStringLiteral("filename")),
                  saves(c.msPolicy + QStringLiteral(".cls")));
    }
    // Logging refusals is the block form's default: unticked, it stays.
    for (char const* file : {"Lock finance.opr", "Lock quietly.opr"})
        EXPECT_EQ(parse(fileBytes(saves(QLatin1String(file))))
                      .elementsByTagName(QStringLiteral("logCheckBox"))
                      .at(0)
                      .toElement()
                      .attribute(QStringLiteral("value")),
                  QStringLiteral("Checked"));

    // One source node per run, each with its own policy assigned.
    QList<QDomElement> const nodes = sectionNodes(flow(), QStringLiteral("Flow"));
    // The loop below uses one index for nodes and cases, so the test stops unless there is exactly
    // one node per run.
    ASSERT_EQ(nodes.size(), 3);
    for (int i = 0; i < nodes.size(); ++i) {
        // The source is the same machine in all three runs, yet each run adds a node instead of
        // reusing the earlier one.
        EXPECT_EQ(nodes.at(i).attribute(QStringLiteral("name")), QStringLiteral("fin@host-f"));
        // A copy is taken because the encoding changes the string in place, and the plain name is
        // needed after the slash in the next check.
        QString encoded = cases.at(i).msPolicy;
        encodeSpecialCharacters(encoded);
        EXPECT_TRUE(policyBoxes(nodes.at(i), QStringLiteral("Policiestoassignlocally"))
                        .contains(QStringLiteral("PolicyCheckBox%1=Checked/%2").arg(encoded, cases.at(i).msPolicy)));
    }
    QStringList assigned = assignedPolicies(saves(QStringLiteral("policy-assignments.pla")), QStringLiteral("fin@host-f"));
    // Sorted so that the order in the assignments file does not matter; the expected list is in
    // alphabetical order.
    assigned.sort();
    EXPECT_EQ(assigned, (QStringList{QStringLiteral("Lock finance"), QStringLiteral("Lock quietly"),
                                     QStringLiteral("Watch finance")}));

    QPair<int, QString> const result = compileSaves(moHome);
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    // A compile that ends without an error is not enough: the source machine must also have got
    // its folder of new rules.
    EXPECT_TRUE(QFileInfo(moHome.newRules() + QStringLiteral("/fin@host-f")).isDir());
}

// The page and the wizard judge the name differently. Finish can be clicked for a name of spaces,
// and the refusal comes as a box once the wizard starts its work.
TEST_F(BlockTrackTest, ABlankPolicyNamePassesThePageAndIsRefusedByTheWizard)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root><Section id=\"Flow\"/></root>"));
    for (Kind const& kind : KINDS) {
        SCOPED_TRACE(kind.mpcName);
        // A recorder for each kind, so that the expected list holds exactly one text each time.
        BoxRecorder boxes;
        std::unique_ptr<Wizard> wizard(kind.mfWizard());
        QWizardPage* const page = kind.mfPage(QStringLiteral("Flow"), {QStringLiteral("Flow")});
        wizard->addPage(page);
        ASSERT_TRUE(apply(page, nodeReply({{QStringLiteral("fin@host-f"), QStringLiteral("Server"),
                                             QStringLiteral("Physical")}},
                                           kind.msCookie)));
        partsOf(page).mpoPath->setText(QStringLiteral("/data"));
        partsOf(page).mpoPolicy->setText(QStringLiteral("   "));
        wizard->show();
        QAbstractButton* const finish = wizard->button(QWizard::FinishButton);
        ASSERT_TRUE(processUntil([&] { return finish->isVisible() && finish->isEnabled(); }));
        finish->click();
        EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error: Unrecognised file name")});
        // The data flow made above is still the only file, so the refusal came before any
        // definition was written.
        EXPECT_EQ(files(), QStringList{QStringLiteral("dataflow.dfl")});
    }
}

// Drives the wizards through the main window, where the menu action opens modal dialogs one after
// the other. The cases share one window, so the data flow grows from case to case.
TEST_F(BlockTrackTest, TheToolsMenuRunsAWizardOnTheSavedDataFlowAndThenTheCompileDialog)
{
    // Both files must be there before the window is made, so that it starts with this section and
    // the wizard has a group to offer.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root><Section id=\"Data Flow 1\"/></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("Sales.res")),
                          "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"s1@host-s\"/></Group></root>"));
    struct MenuCase {
        char const* mpcName;
        // Takes the window as an argument because the cases are set up before the window exists.
        std::function<QAction*(MainWindow const&)> mfAction;
        bool mbFinish;
        QString msPolicyFile;
    };
    QList<MenuCase> const cases{
        {"block", [](MainWindow const& w) { return w.blockWizardAction(); }, true, QStringLiteral("Block Policy.plc")},
        {"track", [](MainWindow const& w) { return w.trackWizardAction(); }, true, QStringLiteral("Track Policy.plc")},
        {"cancelled", [](MainWindow const& w) { return w.blockWizardAction(); }, false, QString()},
    };
    MainWindow window(false);
    ASSERT_NE(window.dataFlow(), nullptr);
    // Tools is the third menu, so a menu inserted before it would shift this index.
    QStringList const tools = [&window] {
        QStringList texts;
        for (QAction* action : window.menuBar()->actions().at(2)->menu()->actions())
            texts << action->text();
        return texts;
    }();
    EXPECT_TRUE(tools.contains(QStringLiteral("Block Wizard")) && tools.contains(QStringLiteral("Track Wizard")))
        << tools.join(QLatin1Char('|')).toStdString();
    // Counts the finished runs. Each adds one node to the section, so 1 is expected after block
    // and 2 after track.
    int nodes = 0;
    for (MenuCase const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        QStringList seen;
        // Every case starts from row 2, so staying there after a cancel can be told from moving on
        // to row 3 after a finished run.
        window.navigation()->setCurrentRow(2);
        // Must be in place before the action is triggered, because the dialogs are answered while
        // trigger() is still running. The titles are collected in the order in which the dialogs
        // appear.
        ModalAnswerer answerer([&](QWidget* modal) {
            seen << modal->windowTitle();
            // Tested ahead of QDialog, because a wizard is a dialog too and would otherwise be
            // rejected by the branch below.
            if (auto* const wizard = qobject_cast<Wizard*>(modal)) {
                if (!c.mbFinish) {
                    wizard->reject();
                    return true;
                }
                // The group is the source listed first.
                partsOf(wizard->currentPage()).mpoPath->setText(QStringLiteral("/srv/sales"));
                wizard->button(QWizard::FinishButton)->click();
                return true;
            }
            // Closes what follows the wizard, here the "Compiler Results" dialog, so that
            // trigger() can return.
            if (auto* const dialog = qobject_cast<QDialog*>(modal)) {
                dialog->reject();
                return true;
            }
            return false;
        });
        // Taken before the action, since the cancelled case comes last and the files of the two
        // finished runs are already there.
        QStringList const before = files();
        c.mfAction(window)->trigger();
        if (!c.mbFinish) {
            // Cancelled: no policy is written and no compile follows.
            EXPECT_EQ(seen, QStringList{QStringLiteral("Block Wizard")});
            EXPECT_EQ(files(), before);
            EXPECT_EQ(window.currentPageNumber(), 2);
            continue;
        }
        ++nodes;
        // value() gives an empty string when too few dialogs were seen, so a missing one fails the
        // comparison instead of reading past the end.
        EXPECT_EQ(seen.value(0), c.mfAction(window)->text());
        EXPECT_EQ(seen.value(1), QStringLiteral("Compiler Results"));
        EXPECT_TRUE(QFileInfo::exists(saves(c.msPolicyFile)));
        // The data-flow page shows the flow the wizard wrote, and the
        // window went on to the Monitor page.
        EXPECT_EQ(window.currentPageNumber(), 3);
        EXPECT_EQ(sectionNodes(flow(), QStringLiteral("Data Flow 1")).size(), nodes);
        EXPECT_EQ(window.dataFlow()->sectionIds(), QStringList{QStringLiteral("Data Flow 1")});
    }
    // Index 1 is the node of the track run. Its name is the group's, since no node reply arrived
    // and the group was the source in use.
    EXPECT_EQ(sectionNodes(flow(), QStringLiteral("Data Flow 1")).value(1).attribute(QStringLiteral("name")),
              QStringLiteral("Sales"));
}
