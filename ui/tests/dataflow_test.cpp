// The data-flow page offscreen on the installed palettes: the working file
// created on first start, sections and their tabs, saves that write the
// flow and its assignments, pending store work committed at save, the
// read-only distributed view, the current copies, and reverts that never
// leave the working files missing.

#include "ui/attributedialog.h"
#include "ui/dataflow.h"
#include "ui/dataflowattributearea.h"
#include "ui/dataflowtab.h"
#include "ui/displaycheckbox.h"
#include "ui/horizontalscheduler.h"
#include "ui/policycheckbox.h"
#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/titledframe.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllistnested.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QListWidget>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTcpSocket>

#include <functional>

using namespace GraphTest;
using namespace RulesBuilderTest;

namespace {

// The page with its name question answered by the test.
class Page : public DataFlow {
public:
    // Called with the name to start from and the string to fill in; its result says whether the
    // question was answered. Tests that rename a section set it, the others leave it empty.
    std::function<bool(QString const&, QString&)> mfAsk;

protected:
    bool askSectionName(QString const& initial, QString& answer) override
    {
        // The test for an empty function comes first because calling an empty std::function throws
        // std::bad_function_call. Without an answer set, the question counts as cancelled.
        return mfAsk ? mfAsk(initial, answer) : false;
    }
};

// The blanks around the equals sign matter: two tests compare the file with this text byte for
// byte, not as a parsed tree.
QByteArray const ONE_SECTION = "<root><Section id = \"Data Flow 1\"/></root>";

// A source node as the palettes give it, with its policies checked on its
// first tab.
QDomDocument sourceTemplate(QString const& type, QString const& name, QStringList const& policies)
{
    // %2 stands in two places, so the name becomes both the node's name attribute and its label.
    // Both arguments go to one arg() call, which fills the places in a single pass, so a percent
    // sign inside a name is not filled again.
    QString text = QStringLiteral("<Node type=\"%1\" name=\"%2\"><Label value=\"%2\"/><CanBeFirstNode value=\"True\"/>"
                                  "<DetailsScreen><UiValues><Policiestoassignlocally>")
                       .arg(type, name);
    // The policy name becomes part of an element's tag as well as the policyname attribute, so it
    // must be usable in an XML tag. "P1" gives the element PolicyCheckBoxP1 with policyname "P1".
    for (QString const& policy : policies)
        text += QStringLiteral("<PolicyCheckBox%1 value=\"Checked\" type=\"QCheckBox\" policyname=\"%1\"/>").arg(policy);
    // An empty policy list still leaves the Policiestoassignlocally element in place, just without
    // children.
    text += QStringLiteral("</Policiestoassignlocally></UiValues></DetailsScreen></Node>");
    return parse(text.toUtf8());
}

// googletest builds a new object of this class for each test, so the home, its saves folder and
// the files a test writes there start afresh. A test that needs certain files writes them before
// it builds its page, because the page reads them in its constructor.
class DataFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link below needs its parent folder, so that is made first; mkpath also succeeds when
        // the folder is already there.
        ASSERT_TRUE(QDir().mkpath(moHome.home() + QStringLiteral("/resources")));
        ASSERT_TRUE(
            QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), moHome.home() + QStringLiteral("/resources/gui")));
        // Read before the next line changes the working directory, or TearDown would have nothing
        // to go back to.
        msPrevious = QDir::currentPath();
        // The nodes in these tests name their screens as ./images/..., paths relative to the
        // working directory.
        ASSERT_TRUE(QDir::setCurrent(Quarn::FixedPath::guiHome()));
        ASSERT_TRUE(QDir().mkpath(saves()));
    }
    // The working directory belongs to the whole process, so it is put back before the next test
    // makes a home of its own.
    void TearDown() override { QDir::setCurrent(msPrevious); }

    // With no name this is the saves folder itself, without a slash at the end; saves("P1.plc") is
    // that folder, a slash and P1.plc.
    QString saves(QString const& name = QString()) const
    {
        return name.isEmpty() ? moHome.saves() : moHome.saves() + QLatin1Char('/') + name;
    }
    QString distributed(QString const& name) const { return saves(QStringLiteral("distributed/") + name); }
    // A null `assignments` leaves the assignments file unwritten, which is how tests get a
    // distributed flow without its partner. A file from an earlier call is not removed, so a test
    // that calls this twice clears the folder first.
    void writeDistributed(QByteArray const& flow, QByteArray const* assignments)
    {
        ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("distributed"))));
        ASSERT_TRUE(writeText(distributed(QStringLiteral("dataflow.dfl")), flow));
        if (assignments)
            ASSERT_TRUE(writeText(distributed(QStringLiteral("policy-assignments.pla")), *assignments));
    }
    QStringList tabs(Page const& page) const
    {
        QStringList out;
        for (int i = 0; i < page.sectionTabs()->count(); ++i)
            out << page.sectionTabs()->tabText(i);
        return out;
    }
    // Sorted by name so that tests can compare whole lists; a backup folder that does not exist
    // gives an empty list.
    QStringList backups() const
    {
        return QDir(saves(QStringLiteral("dflbkp"))).entryList(QDir::Files, QDir::Name);
    }

    HomeEnvironment moHome;
    QString msPrevious;
};

// Puts a node into the section now on the canvas, so callers choose the section first with
// addSection or switchSection. An ASSERT here ends this helper only, and the calling test runs on.
void addSource(DataFlow& page, QDomDocument const& nodeTemplate, QPoint const& at = QPoint(40, 40))
{
    DefineArea* const canvas = page.canvas();
    // Counted before and after, so that the check proves exactly one node came in and not merely
    // that the call reported success.
    int const before = canvas->nodeCount();
    ASSERT_GE(canvas->graph().addNode(nodeTemplate, at, false, true, false, canvas->currentSection()), 0);
    ASSERT_EQ(canvas->nodeCount(), before + 1);
    // The node went straight into the graph, past any dropping with the mouse, so the change is
    // announced to the canvas by hand.
    canvas->workspaceChanged();
}

// Carries no machine name, which makes it the local manager; the palette test builds a second
// address with a machine name to stand for a remote one.
Quarn::MsgAddress localNodeWarden()
{
    return Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

// One machine of a reply. The values go into the message as they are, so an empty level or chassis
// is sent as an empty string and is not left out.
struct Machine {
    QString msName;
    QString msLevel;
    QString msChassis;
    // Empty for an ordinary machine; any other value makes nodeReply add an AgentlessDetails list
    // with this kind as its Type.
    QString msAgentlessKind;
};

// A node manager's reply of `machines` to the request `cookie`.
Quarn::Msg nodeReply(QList<Machine> const& machines, QString const& cookie,
                     Quarn::MsgAddress const& source = localNodeWarden())
{
    // The body is a list of lists: a Machine entry holds Name and an OsDetails list with OsLevel
    // and ChassisName. For n1@host-x that is Machine, Name n1@host-x, OsDetails, OsLevel Server,
    // ChassisName Physical.
    Quarn::XmlList body = Quarn::emptyXmlList();
    for (Machine const& machine : machines) {
        Quarn::XmlList entry = Quarn::emptyXmlList();
        entry.set(QStringLiteral("Name"), machine.msName, Quarn::XmlList::eSetModify);
        Quarn::XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsLevel"), machine.msLevel, Quarn::XmlList::eSetModify);
        os.set(QStringLiteral("ChassisName"), machine.msChassis, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        if (!machine.msAgentlessKind.isEmpty()) {
            Quarn::XmlList agentless = Quarn::emptyXmlList();
            agentless.set(QStringLiteral("Type"), machine.msAgentlessKind, Quarn::XmlList::eSetModify);
            agentless.set(QStringLiteral("filename"), QStringLiteral("../../etc/passwd"), Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("AgentlessDetails"), agentless, Quarn::XmlList::eSetModify);
        }
        // Machines share one key, so they are put in with eSetCreate while the single values above
        // use eSetModify. A reply of three machines thus carries three Machine entries.
        body.set(QStringLiteral("Machine"), entry, Quarn::XmlList::eSetCreate);
    }
    Quarn::Msg message(Quarn::Authorization(), source, Quarn::MsgAddress(QStringLiteral("Console"), QStringLiteral("Console")),
                       QStringLiteral("NodeInfoReply"), body);
    // The cookie travels on the message, not in its body. handleDestinationNodes gets the whole
    // message, while applyNodeReply is given the cookie beside the body.
    message.setCookie(cookie);
    return message;
}

// "text name template order" of each palette entry.
QStringList entriesOf(DynamicPalette const* palette)
{
    QStringList out;
    for (int row = 0; row < palette->count(); ++row) {
        QListWidgetItem const* const item = palette->item(row);
        // The shown text, a blank, then the whole name kept under uiNameRole: "n1 n1@host-x" for a
        // machine shown by its short name, "plain plain" where both are the same.
        out << item->text() + QLatin1Char(' ') + item->data(DynamicPalette::uiNameRole).toString();
    }
    return out;
}

} // namespace

// Nothing is prepared ahead of the tests, since the fixture's SetUp gives each its own home.
void prepareConsoleTests() {}

// The cookie decides where a reply goes: the mirror and repository cookies fill the destination
// palette, the filter cookie the source palette. One machine can therefore stand on both palettes,
// and twice among the destinations.
TEST_F(DataFlowTest, ThePalettesFillFromTheLocalNodeManagersRepliesAndTheGroupFiles)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("Sales.res")),
                          "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"s1@host-s\"/></Group></root>"));
    // This text does not parse. The exact lists below show that it gives no entry and does not
    // keep Sales.res from being read.
    ASSERT_TRUE(writeText(saves(QStringLiteral("Broken.res")), "<root><Group"));
    Page page;
    Machine const both{QStringLiteral("n1@host-x"), QStringLiteral("Server"), QStringLiteral("Physical"), QString()};
    Machine const plain{QStringLiteral("plain"), QStringLiteral("Workstation"), QStringLiteral("Laptop"), QString()};
    Machine const agentless{QStringLiteral("share1"), QString(), QString(), QStringLiteral("Share")};
    // Passes on just the cookie and the body, so the sender plays no part on this path; senders
    // are tried further down through handleDestinationNodes.
    auto const apply = [&page](QList<Machine> const& machines, QString const& cookie) {
        return page.applyNodeReply(cookie, nodeReply(machines, cookie).body());
    };
    // The mirror's reply comes first although the repository is expected first on the palette,
    // which shows that the order does not follow arrival.
    EXPECT_TRUE(apply({both}, DataFlow::MIRROR_COOKIE));
    // The agentless share is in this reply too, yet the destination palette ends with two entries:
    // n1 as repository and n1 as mirror.
    EXPECT_TRUE(apply({both, agentless}, DataFlow::REPOSITORY_COOKIE));
    EXPECT_TRUE(apply({both, plain, agentless}, DataFlow::FILTER_COOKIE));
    // A repository before a mirror; the short name shown, the whole name kept.
    EXPECT_EQ(entriesOf(page.destinationPalette()),
              (QStringList{QStringLiteral("n1 n1@host-x"), QStringLiteral("n1 n1@host-x")}));
    // Both entries read the same in the list above, so the icon is what tells the repository from
    // the mirror.
    EXPECT_EQ(page.destinationPalette()->item(0)->data(DynamicPalette::uiIconFileRole).toString(),
              QStringLiteral("repository.png"));
    // Groups first, then the machines; agentless kinds are not known yet.
    EXPECT_EQ(entriesOf(page.sourcePalette()),
              (QStringList{QStringLiteral("Sales Sales"), QStringLiteral("n1 n1@host-x"), QStringLiteral("plain plain")}));

    // A second reply of the same refresh only adds; a new refresh rebuilds.
    apply({plain}, DataFlow::FILTER_COOKIE);
    // The three are Sales, n1 and plain. "plain" is already there, so sending it again adds
    // nothing, and n1 stays although this reply does not name it.
    EXPECT_EQ(page.sourcePalette()->count(), 3);
    // After a refresh the next filter reply starts the palette again: n1 goes because no reply of
    // the new round names it, while the Sales group stays because it comes from its file.
    page.refresh();
    apply({plain}, DataFlow::FILTER_COOKIE);
    EXPECT_EQ(entriesOf(page.sourcePalette()), (QStringList{QStringLiteral("Sales Sales"), QStringLiteral("plain plain")}));

    // Another sender or another cookie is not taken.
    EXPECT_FALSE(page.applyNodeReply(QStringLiteral("NodeRequestCookie"), Quarn::emptyXmlList()));
    // The same program and object name as the local manager, with a machine name added, so the
    // machine is the one difference from an accepted sender.
    Quarn::MsgAddress const remote(Quarn::MachineName(QStringLiteral("other@0042")), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    // Two refusals with one thing wrong in each: first a good cookie from a remote sender, then
    // the local sender with a foreign cookie. Either check alone has to be enough to refuse.
    EXPECT_EQ(page.handleDestinationNodes(nodeReply({both}, DataFlow::FILTER_COOKIE, remote)),
              Quarn::eMsgResultNotHandled);
    EXPECT_EQ(page.handleDestinationNodes(nodeReply({both}, QStringLiteral("NodeRequestCookie"))),
              Quarn::eMsgResultNotHandled);
    // Both refused replies offered n1, which would have made a third entry beside Sales and plain.
    EXPECT_EQ(page.sourcePalette()->count(), 2);
}

// The definitions are made by the page's constructor, so building a page and letting it go is
// enough to get the files.
TEST_F(DataFlowTest, TheDefaultDefinitionsAreMadeOnceAndOnlyFromATemplateThatParses)
{
    QString const mirror = saves(QStringLiteral("000000000-Default Mirror Destination.des"));
    QString const store = saves(QStringLiteral("000000000-Default Repository Store.sto"));
    {
        Page page;
    }
    QDomDocument const made = parse(fileBytes(mirror));
    EXPECT_EQ(made.documentElement().firstChildElement(QStringLiteral("Destination")).attribute(QStringLiteral("name")),
              QStringLiteral("Default Mirror Destination"));
    EXPECT_EQ(made.documentElement()
                  .firstChildElement(QStringLiteral("Destination"))
                  .firstChildElement(QStringLiteral("destinationPathLineEdit"))
                  .attribute(QStringLiteral("value")),
              QStringLiteral("/srv/quarn/mirror"));
    // For the store it is enough that a Store element exists; the mirror above is also checked for
    // its name and path.
    EXPECT_FALSE(parse(fileBytes(store)).documentElement().firstChildElement(QStringLiteral("Store")).isNull());
    // Later starts leave them alone.
    ASSERT_TRUE(writeText(mirror, "<root><Destination name=\"mine\"/></root>"));
    {
        // The file now holds text no template would give, so a rewrite at this start would show in
        // the byte comparison below.
        Page page;
    }
    EXPECT_EQ(fileBytes(mirror), QByteArray("<root><Destination name=\"mine\"/></root>"));

    // A template that does not parse leaves no definition behind.
    QFile::remove(store);
    // A pointer declared outside the block, because the page must be built after the template has
    // been swapped and is deleted after the block ends.
    DataFlow* page = nullptr;
    {
        // The template is read through the installation's images folder:
        // swap the link for a copy with a broken template.
        QString const gui = moHome.home() + QStringLiteral("/resources/gui");
        // Removing a link takes away the link and not its target, so the build folder that other
        // tests link to keeps its files.
        ASSERT_TRUE(QFile::remove(gui));
        // The new folder holds just the broken repository template. The mirror's definition is
        // already in the saves folder, so the store is the one left to make.
        ASSERT_TRUE(QDir().mkpath(gui + QStringLiteral("/images/datadestination-palette")));
        ASSERT_TRUE(writeText(gui + QStringLiteral("/images/datadestination-palette/repository-config"), "<root><Store"));
        page = new Page;
    }
    delete page;
    // The store was removed above, so a file here could only come from this start writing
    // something out of the broken template.
    EXPECT_FALSE(QFileInfo::exists(store));
}

// No flow file exists beforehand. The page's constructor writes one with a single section and then
// shows it as if it had been read.
TEST_F(DataFlowTest, AFirstStartCreatesOneSectionAndShowsItsTab)
{
    Page page;
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dataflow.dfl"))), ONE_SECTION);
    EXPECT_EQ(tabs(page), QStringList{QStringLiteral("Data Flow 1")});
    EXPECT_EQ(page.currentSectionId(), QStringLiteral("Data Flow 1"));
    EXPECT_EQ(page.canvas()->currentSection(), QStringLiteral("Data Flow 1"));
    // The name offered for the next section, not that of an existing one: "Data Flow 1" is taken,
    // so number 2 is free.
    EXPECT_EQ(page.sectionTabs()->defaultName(), QStringLiteral("Data Flow 2"));
    EXPECT_EQ(page.canvas()->canvasSize(), QSize(5000, 2000));
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Data Flow"));
    // The movers come from their templates.
    EXPECT_EQ(page.moverPalette()->count(), 3);
}

TEST_F(DataFlowTest, SectionsTakeTheFirstFreeNameAndDeletingShowsTheTabBefore)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")),
                          "<root><Section id=\"Data Flow 1\"/><Section id=\"Data Flow 3\"/></root>"));
    // Built before the page, so that message boxes raised in its constructor are recorded too. The
    // last check of the test expects none at all.
    BoxRecorder boxes;
    Page page;
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 3")}));
    // Free names are searched from 1 upwards and gaps are filled: with 1 and 3 taken the answer is
    // 2, and with 1, 3 and 2 taken it is 4.
    EXPECT_EQ(page.sectionTabs()->defaultName(), QStringLiteral("Data Flow 2"));
    page.addSection();
    // The new section goes to the end of the bar even though its number lies between the others;
    // tabs follow the order of adding.
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 3"),
                                       QStringLiteral("Data Flow 2")}));
    EXPECT_EQ(page.sectionTabs()->currentIndex(), 2);
    EXPECT_EQ(page.canvas()->currentSection(), QStringLiteral("Data Flow 2"));
    EXPECT_EQ(page.sectionTabs()->defaultName(), QStringLiteral("Data Flow 4"));

    // Another tab than 0: the one before it is shown.
    page.deleteSection(2);
    // Deleting tab 2 of 0 to 2 leaves 0 and 1, so the tab before it is 1, "Data Flow 3".
    EXPECT_EQ(page.sectionTabs()->currentIndex(), 1);
    EXPECT_EQ(page.canvas()->currentSection(), QStringLiteral("Data Flow 3"));
    // Tab 0 of several: the new tab 0.
    page.deleteSection(0);
    // Once tab 0 is gone, "Data Flow 3" moves from index 1 to index 0 and the canvas has to follow
    // it.
    EXPECT_EQ(tabs(page), QStringList{QStringLiteral("Data Flow 3")});
    EXPECT_EQ(page.canvas()->currentSection(), QStringLiteral("Data Flow 3"));
    // The only one: no tab, no section, and the first free name again.
    page.deleteSection(-1);
    // The index -1 names no tab, yet the one that remained is deleted. The canvas must end without
    // a current section, or nodes could go into one that no longer exists.
    EXPECT_TRUE(tabs(page).isEmpty());
    EXPECT_TRUE(page.canvas()->currentSection().isEmpty());
    EXPECT_EQ(page.sectionTabs()->defaultName(), QStringLiteral("Data Flow 1"));
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

TEST_F(DataFlowTest, RenamingRefusesATakenNameAndIsOffWhileReadOnly)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")),
                          "<root><Section id=\"Data Flow 1\"/><Section id=\"West\"/></root>"));
    BoxRecorder boxes;
    Page page;
    int asked = 0;
    // Captured by reference in the answer below, so changing this string changes what the next
    // rename is told.
    QString reply = QStringLiteral("West");
    page.mfAsk = [&](QString const& initial, QString& answer) {
        ++asked;
        // Holds for both questions: the first rename is refused, so the section still has its old
        // name when it is asked about again.
        EXPECT_EQ(initial, QStringLiteral("Data Flow 1"));
        answer = reply;
        return true;
    };
    page.renameSection(0);
    EXPECT_EQ(boxes.mtTexts,
              QStringList{QStringLiteral("Error: Failed to rename tab. Please make sure the entered name is unique")});
    // A refused rename leaves the tabs as they were, so the bar and the section ids cannot drift
    // apart.
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("Data Flow 1"), QStringLiteral("West")}));
    reply = QStringLiteral("East");
    page.renameSection(0);
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("East"), QStringLiteral("West")}));
    // The tab text and the section's id in the graph are separate, so both are checked after the
    // rename.
    EXPECT_EQ(page.sectionIds(), (QStringList{QStringLiteral("East"), QStringLiteral("West")}));
    page.setReadOnly(true);
    page.renameSection(1);
    // Two questions for three calls: in read-only state renameSection returns before asking, so
    // nobody types a name that would then be dropped.
    EXPECT_EQ(asked, 2);
}

// The same machine is drawn in two sections with different policies. The flow file must keep both
// nodes, while the assignments file has one entry for the machine with the policies of both: {P2}
// and {P1, P2} give P1, P2.
TEST_F(DataFlowTest, ASaveWritesTheFlowAndTheUnionOfItsSourcesAssignments)
{
    BoxRecorder boxes;
    Page page;
    // The new section becomes the current one, so the first source goes into "Data Flow 2" and the
    // second, after switchSection(0), into "Data Flow 1".
    page.addSection();
    addSource(page, sourceTemplate(QStringLiteral("ResourceNode"), QStringLiteral("n1@host-x"), {QStringLiteral("P2")}));
    // The checked policies come with the node's template and not from a click on the panel, so the
    // assignment is handed over by an explicit call.
    page.saveAssignment(page.canvas()->graph().nodeAt(0, QStringLiteral("Data Flow 2")));
    page.switchSection(0);
    addSource(page, sourceTemplate(QStringLiteral("ResourceNode"), QStringLiteral("n1@host-x"),
                                   {QStringLiteral("P1"), QStringLiteral("P2")}));
    page.saveAssignment(page.canvas()->graph().nodeAt(0, QStringLiteral("Data Flow 1")));
    // Checked before the save, since the later check that the page is unchanged would prove
    // nothing if it had never counted as changed.
    ASSERT_TRUE(page.isChanged());
    ASSERT_TRUE(page.save());
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(page.isChanged());

    QDomDocument const flow = parse(fileBytes(saves(QStringLiteral("dataflow.dfl"))));
    QDomNodeList const sections = flow.documentElement().elementsByTagName(QStringLiteral("Section"));
    ASSERT_EQ(sections.count(), 2);
    // Two nodes here against one Node in the assignments below: the flow keeps what was drawn, the
    // assignments go by machine name.
    EXPECT_EQ(flow.documentElement().elementsByTagName(QStringLiteral("Node")).count(), 2);
    // Sections in document order: the first holds the node dropped last.
    QByteArray const expected = "<root>\n"
                                "    <Node type=\"ResourceNode\" name=\"n1@host-x\">\n"
                                "        <Policy name=\"P1\">\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("P1.plc")).toUtf8() +
                                "\"/>\n"
                                "        </Policy>\n"
                                "        <Policy name=\"P2\">\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("P2.plc")).toUtf8() +
                                "\"/>\n"
                                "        </Policy>\n"
                                "    </Node>\n"
                                "</root>\n";
    // Both sides go through tree(), so they are compared by content rather than byte for byte. The
    // Details element names the policy's file by its full path in the saves folder.
    EXPECT_EQ(tree(fileBytes(saves(QStringLiteral("policy-assignments.pla")))), tree(expected));

    // The current copies hold the same.
    ASSERT_TRUE(page.saveCurrentCopies());
    // The current copies stand beside the working files under the same names with ".current"
    // added.
    EXPECT_EQ(tree(fileBytes(saves(QStringLiteral("policy-assignments.pla.current")))), tree(expected));
    EXPECT_EQ(parse(fileBytes(saves(QStringLiteral("dataflow.dfl.current"))))
                  .documentElement()
                  .elementsByTagName(QStringLiteral("Node"))
                  .count(),
              2);

    // Deleting one of the two keeps the entry from the other; a new page
    // reads the saved assignments back.
    Page again;
    // This page is built while the first one still exists, and it can know the assignments only
    // from the file its constructor reads.
    EXPECT_EQ(tree(again.policyAssignment().toBytes()), tree(expected));
}

TEST_F(DataFlowTest, PendingStoresAreCommittedAtSaveAndADeleteThenReaddKeepsTheNewContent)
{
    BoxRecorder boxes;
    Page page;
    ASSERT_TRUE(writeText(saves(QStringLiteral("daily.sto")), "old"));
    // The edited definition waits beside the real one under ".tmp". Different words in the two
    // files let the checks below tell which one won.
    ASSERT_TRUE(writeText(saves(QStringLiteral("daily.sto.tmp")), "new"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("weekly.sto")), "weekly"));
    page.addedStore(QStringLiteral("daily"), QStringLiteral("daily.sto"), QDomElement());
    page.addedStore(QStringLiteral("daily"), QStringLiteral("daily.sto"), QDomElement());
    // The store was reported twice but is listed once, so one rename is due for it at the save.
    EXPECT_EQ(page.pendingStoreSaves(), QStringList{QStringLiteral("daily.sto")});
    // Deleted and added again before the save.
    EXPECT_TRUE(page.deleteStore(QStringLiteral("daily.sto")));
    // The delete takes the store off the list of saves; the pending delete must give way in turn
    // when the store is added again on the next line.
    EXPECT_TRUE(page.pendingStoreSaves().isEmpty());
    page.addedStore(QStringLiteral("daily"), QStringLiteral("daily.sto"), QDomElement());
    EXPECT_TRUE(page.deleteStore(QStringLiteral("weekly.sto")));
    page.deleteSchedule(saves(QStringLiteral("schedules/schedule4.sch")));
    page.deleteSchedule(saves(QStringLiteral("schedules/schedule4.sch")));
    // The same schedule was given twice and is held once. Its file does not exist either, and the
    // save below still raises no message box.
    EXPECT_EQ(page.pendingScheduleDeletes().size(), 1);
    // Nothing happens before the save.
    EXPECT_EQ(fileBytes(saves(QStringLiteral("weekly.sto"))), QByteArray("weekly"));
    EXPECT_EQ(fileBytes(saves(QStringLiteral("daily.sto"))), QByteArray("old"));

    // The save works off the pending lists: daily.sto.tmp takes the place of daily.sto, so "old"
    // becomes "new" and the .tmp name is gone, and weekly.sto is removed. Had the earlier delete
    // of daily.sto still stood, the file would be missing here.
    ASSERT_TRUE(page.save());
    EXPECT_EQ(fileBytes(saves(QStringLiteral("daily.sto"))), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("daily.sto.tmp"))));
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("weekly.sto"))));
    // Empty lists afterwards mean that a second save does not repeat the renames and deletes.
    EXPECT_TRUE(page.pendingStoreSaves().isEmpty());
    EXPECT_TRUE(page.pendingStoreDeletes().isEmpty());
    EXPECT_TRUE(page.pendingScheduleDeletes().isEmpty());
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

TEST_F(DataFlowTest, AStoreCommitThatCannotRenameIsReportedAndStaysPending)
{
    BoxRecorder boxes;
    Page page;
    // A folder in the store's place cannot be replaced by a file.
    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("daily.sto/inside"))));
    ASSERT_TRUE(writeText(saves(QStringLiteral("daily.sto.tmp")), "new"));
    // The folder now at daily.sto is not empty, so a rename of the .tmp file onto that name cannot
    // succeed.
    page.addedStore(QStringLiteral("daily"), QStringLiteral("daily.sto"), QDomElement());
    // The save of the flow itself still counts as done; the store that could not be moved is
    // reported by a message box and not by this result.
    EXPECT_TRUE(page.save());
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error saving: Failed to save definition daily.sto")});
    // Kept on the list so that a later save can try again, with the .tmp file as the one copy of
    // the new content.
    EXPECT_EQ(page.pendingStoreSaves(), QStringList{QStringLiteral("daily.sto")});
    EXPECT_EQ(fileBytes(saves(QStringLiteral("daily.sto.tmp"))), QByteArray("new"));
}

TEST_F(DataFlowTest, AStoreInUseByTheDistributedFlowCannotBeDeleted)
{
    // Here the Store element sits inside a Stores element; the test of the tab menus has it
    // directly under UiValues. A search for stores in use has to find both forms.
    writeDistributed("<root><Section id=\"Data Flow 1\"><Node type=\"RepositoryDestination\" name=\"r1\">"
                     "<DetailsScreen><UiValues><Stores><Store name=\"daily\" filename=\"daily.sto\"/></Stores>"
                     "</UiValues></DetailsScreen></Node></Section></root>",
                     nullptr);
    Page page;
    // False tells the caller that nothing was deleted, and the next line checks that no delete was
    // noted for the save either.
    EXPECT_FALSE(page.deleteStore(QStringLiteral("daily.sto")));
    EXPECT_TRUE(page.pendingStoreDeletes().isEmpty());
    // No file of this name exists, so the answer depends on whether the distributed flow uses the
    // store and not on the folder's content.
    EXPECT_TRUE(page.deleteStore(QStringLiteral("weekly.sto")));
}

// One page shows both flows in turn. Loading the distributed one switches the canvas to preview
// and the movers off, and loading the working one must undo both.
TEST_F(DataFlowTest, TheDistributedFlowIsShownReadOnlyAndTheWorkingFlowComesBack)
{
    writeDistributed("<root><Section id=\"Shipped\"/><Section id=\"Other\"/></root>", nullptr);
    Page page;
    ASSERT_TRUE(page.loadDistributedFlow());
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("Shipped"), QStringLiteral("Other")}));
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Distributed Data Flow - Read Only"));
    EXPECT_TRUE(page.canvas()->previewMode());
    EXPECT_FALSE(page.moverPalette()->isEnabled());
    ASSERT_TRUE(page.loadWorkingFlow());
    // This section comes from the working file the page created itself, as the test prepared the
    // distributed folder alone.
    EXPECT_EQ(tabs(page), QStringList{QStringLiteral("Data Flow 1")});
    EXPECT_FALSE(page.canvas()->previewMode());
    EXPECT_TRUE(page.moverPalette()->isEnabled());
}

TEST_F(DataFlowTest, ABrokenWorkingFileLeavesTheCanvasAsItWas)
{
    Page page;
    // The second section exists on the canvas but in no file, so its survival below proves that
    // the canvas was not reloaded.
    page.addSection();
    // Neither Section nor root is closed, so the file cannot parse. It has to be parsed before the
    // canvas is emptied, or the failure would cost the drawn flow.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root><Section id=\"X\">"));
    EXPECT_FALSE(page.loadWorkingFlow(true));
    // The ids in the graph and the tabs in the bar are checked apart, because a load that failed
    // halfway could change one without the other.
    EXPECT_EQ(page.sectionIds(), (QStringList{QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 2")}));
    EXPECT_EQ(tabs(page), (QStringList{QStringLiteral("Data Flow 1"), QStringLiteral("Data Flow 2")}));
}

TEST_F(DataFlowTest, RevertWithoutADistributedCopyChangesNothing)
{
    BoxRecorder boxes;
    Page page;
    // Refused because the distributed folder holds no flow.
    EXPECT_FALSE(page.revertToDistributed());
    EXPECT_EQ(boxes.mtTexts,
              QStringList{QStringLiteral("Cannot revert: No last compiled and distributed data flow state can be found")});
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dataflow.dfl"))), ONE_SECTION);
    // Not even the backup folder is made: the distributed copy is looked for before the first file
    // is touched.
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dflbkp"))));
}

TEST_F(DataFlowTest, RevertsBackUpBothFilesTwiceInOneSecondAndTakeTheDistributedCopies)
{
    QByteArray const shippedFlow = "<root><Section id=\"Shipped\"/></root>";
    QByteArray const shippedAssignments = "<root><Node type=\"ResourceNode\" name=\"n9\"/></root>";
    // The pointer is given here, so both distributed files exist and the revert has a full pair to
    // take.
    writeDistributed(shippedFlow, &shippedAssignments);
    QByteArray const working = "<root><Section id=\"Mine\"/></root>";
    QByteArray const workingAssignments = "<root><Node type=\"ResourceNode\" name=\"n1\"/></root>";
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), working));
    ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla")), workingAssignments));
    BoxRecorder boxes;
    Page page;
    // Both reverts within one second, unless the clock turns between them.
    QString stamp;
    // Backup names carry a time stamp in whole seconds, and the "-1" ending is needed just when
    // two backups share one. Up to five tries are made to get both reverts into the same second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Clears what an earlier try left, so that the list below holds the files of the last try
        // alone.
        QDir(saves(QStringLiteral("dflbkp"))).removeRecursively();
        // The tries before have replaced both working files by the shipped ones, so they are
        // written again for each round.
        ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), working));
        ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla")), workingAssignments));
        // Taken before the first revert and compared after the second. If both readings agree, the
        // two reverts in between had this stamp as well.
        stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        ASSERT_TRUE(page.revertToDistributed());
        // One blank more than the first time, so that the two backups of the flow can be told
        // apart by their bytes.
        ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), working + " "));
        ASSERT_TRUE(page.revertToDistributed());
        if (QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")) == stamp)
            break;
    }
    // Two reverts of two files make four backups. With a stamp S the flow's are dataflowS and
    // dataflowS-1, and sorting puts the shorter name first.
    EXPECT_EQ(backups(), (QStringList{QStringLiteral("dataflow") + stamp, QStringLiteral("dataflow") + stamp + "-1",
                                      QStringLiteral("policy-assignments") + stamp,
                                      QStringLiteral("policy-assignments") + stamp + "-1"}));
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dflbkp/dataflow")) + stamp), working);
    // The second backup must not overwrite the first: the plain stamp holds the first text and
    // "-1" the one with the extra blank.
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dflbkp/dataflow")) + stamp + "-1"), working + " ");
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dflbkp/policy-assignments")) + stamp), workingAssignments);
    EXPECT_EQ(fileBytes(saves(QStringLiteral("dataflow.dfl"))), shippedFlow);
    EXPECT_EQ(fileBytes(saves(QStringLiteral("policy-assignments.pla"))), shippedAssignments);
    EXPECT_EQ(tabs(page), QStringList{QStringLiteral("Shipped")});
    // The assignments held in the page's memory have to change with the file, or the next save
    // would write the old ones back.
    EXPECT_EQ(page.policyAssignment().document().documentElement().firstChildElement().attribute(QStringLiteral("name")),
              QStringLiteral("n9"));
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

TEST_F(DataFlowTest, ARevertWhoseCopyBackFailsPutsTheWorkingFilesBack)
{
    QByteArray const working = "<root><Section id=\"Mine\"/></root>";
    QByteArray const workingAssignments = "<root><Node type=\"ResourceNode\" name=\"n1\"/></root>";
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), working));
    ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla")), workingAssignments));
    struct Case {
        char const* mpName;
        QByteArray msFlow;
        bool mbWithAssignments;
    };
    // The two cases fail at different points: in the first there is no assignments file to copy,
    // in the second there are two files but the flow does not parse. After either, both working
    // files must be the old ones, not one old and one new.
    QList<Case> const cases{{"distributed assignments missing", "<root><Section id=\"Shipped\"/></root>", false},
                            {"distributed flow broken", "<root><Section id=\"Shipped\">", true}};
    BoxRecorder boxes;
    Page page;
    QByteArray const assignments = "<root/>";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        // Needed because writeDistributed with a null pointer would leave assignments from an
        // earlier case in place.
        QDir(saves(QStringLiteral("distributed"))).removeRecursively();
        writeDistributed(c.msFlow, c.mbWithAssignments ? &assignments : nullptr);
        EXPECT_FALSE(page.revertToDistributed());
        EXPECT_EQ(fileBytes(saves(QStringLiteral("dataflow.dfl"))), working);
        EXPECT_EQ(fileBytes(saves(QStringLiteral("policy-assignments.pla"))), workingAssignments);
        // The page goes on showing the working flow, in step with the files that were put back.
        EXPECT_EQ(tabs(page), QStringList{QStringLiteral("Mine")});
    }
    // The backups were taken all the same.
    EXPECT_EQ(backups().size(), 4);
}

TEST_F(DataFlowTest, ThePagesSaveOfADrawnFlowCompilesWithTheRulesCompiler)
{
    // Fills the home with a flow and policies; the assignments that come with it are removed next,
    // so a later assignments file can only be the page's work.
    copyHome(moHome.home());
    // The assignments come from the page alone.
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("policy-assignments.pla"))));
    BoxRecorder boxes;
    {
        Page page;
        ASSERT_FALSE(page.sectionIds().isEmpty());
        for (QString const& section : page.sectionIds()) {
            for (int i = 0; i < page.canvas()->graph().nodeCount(section); ++i) {
                QDomElement const node = page.canvas()->graph().nodeAt(i, section);
                // Movers and destinations are passed over, since assignments are kept for the
                // types isSourceType accepts.
                if (PolicyAssignment::isSourceType(node.attribute(QStringLiteral("type"))))
                    page.saveAssignment(node);
            }
        }
        // Nothing was edited with the mouse, so the page is told by hand that the flow has changed
        // before it saves.
        page.defineAreaChanged();
        ASSERT_TRUE(page.save());
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(readText(saves(QStringLiteral("policy-assignments.pla"))).contains(QStringLiteral("fin@host-f")));

    // A hub port bound here and never listened on: the compiler runs alone.
    QTcpSocket refusing;
    // Port 0 lets the system choose a free one. Holding it bound without listening has connections
    // to it refused and keeps another program from taking it while the compiler runs.
    ASSERT_TRUE(refusing.bind(QHostAddress::LocalHost, 0));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The compiler is started without arguments and finds the test's home, registry and hub port
    // through these variables.
    environment.insert(QStringLiteral("QUARN_HOME"), moHome.home());
    environment.insert(QStringLiteral("QUARN_REGISTRY"), moHome.registry());
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
    QProcess compiler;
    compiler.setProcessEnvironment(environment);
    compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
    ASSERT_TRUE(compiler.waitForFinished(120000));
    QString const errors = QString::fromUtf8(compiler.readAllStandardError());
    // Checked beside the exit code, because the code means nothing after a crash.
    EXPECT_EQ(compiler.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(compiler.exitCode(), 0) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("Error"))) << errors.toStdString();
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("mirror@host-m")})
        EXPECT_TRUE(QFileInfo(moHome.newRules() + QLatin1Char('/') + node).isDir()) << node.toStdString();
}

TEST_F(DataFlowTest, AConsoleKilledWhileSavingLeavesBothFilesWhole)
{
    // The saving program is a process of its own, so that it can be killed at any moment without
    // ending the test. It works on this test's home through the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), moHome.home());
    environment.insert(QStringLiteral("QUARN_REGISTRY"), moHome.registry());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Both files go before each round, so what is found later was written in this round.
        QFile::remove(saves(QStringLiteral("dataflow.dfl")));
        QFile::remove(saves(QStringLiteral("policy-assignments.pla")));
        QProcess saver;
        saver.setProcessEnvironment(environment);
        saver.start(QStringLiteral(QUARN_DATAFLOW_SAVER), QStringList());
        ASSERT_TRUE(saver.waitForStarted(60000));
        QByteArray out;
        // Output can arrive in pieces, so it is gathered until the word is complete. The loop also
        // ends when nothing arrives for 60 seconds, and the next check then reports it.
        while (!out.contains("ready") && saver.waitForReadyRead(60000))
            out += saver.readAllStandardOutput();
        ASSERT_TRUE(out.contains("ready")) << saver.readAllStandardError().toStdString();
        // Some saves later, at a moment of the saves' own pace.
        QElapsedTimer timer;
        timer.start();
        // Rounds 0 to 3 wait 20, 50, 80 and 110 milliseconds, so the kill comes at a different
        // distance from the start each time.
        while (timer.elapsed() < 20 + 30 * round)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // On Unix this sends SIGKILL, which a program cannot catch, so the saver has no chance to
        // tidy up.
        saver.kill();
        ASSERT_TRUE(saver.waitForFinished(60000));
        // The next start settles what the killed save left.
        ASSERT_TRUE(DataFlow::settlePendingSave());
        // Settling must also clear up: the marker and both staged copies are gone, whichever way
        // the cut save was decided.
        EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.commit"))));
        EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.dfl.next"))));
        EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("policy-assignments.pla.next"))));
        QDomDocument flow;
        QDomDocument assignments;
        EXPECT_TRUE(flow.setContent(fileBytes(saves(QStringLiteral("dataflow.dfl")))));
        EXPECT_TRUE(assignments.setContent(fileBytes(saves(QStringLiteral("policy-assignments.pla")))));
        // Save N draws n0..nN, each with its own policy: the same machines
        // in both files means both come from the same save.
        QDomNodeList const entries = assignments.documentElement().elementsByTagName(QStringLiteral("Node"));
        // Without this, two empty files would pass the comparison of the sets below.
        EXPECT_GT(entries.count(), 0);
        // Sets, because the order of the nodes in the two files does not matter here, just which
        // machines they name.
        QSet<QString> drawn;
        QDomNodeList const nodes = flow.documentElement().elementsByTagName(QStringLiteral("Node"));
        for (int i = 0; i < nodes.count(); ++i)
            drawn.insert(nodes.at(i).toElement().attribute(QStringLiteral("name")));
        QSet<QString> assigned;
        for (int i = 0; i < entries.count(); ++i)
            assigned.insert(entries.at(i).toElement().attribute(QStringLiteral("name")));
        EXPECT_EQ(assigned, drawn);
        // Names run from n0 without gaps, so with three nodes n2 has to be among them. A flow cut
        // short in the middle would not fit its own count.
        EXPECT_TRUE(drawn.contains(QStringLiteral("n%1").arg(nodes.count() - 1)));
    }
}

// What a save cut off at each of its steps leaves, and what the page's
// start makes of it: the pair moves into place only once the marker is
// written.
TEST_F(DataFlowTest, ThePageStartSettlesASaveCutOffAtAnyStep)
{
    QByteArray const oldFlow = "<root><Section id = \"Old\"/></root>";
    QByteArray const oldAssignments = "<root><Node name=\"old\"/></root>";
    QByteArray const newFlow = "<root><Section id = \"New\"/></root>";
    QByteArray const newAssignments = "<root><Node name=\"new\"/></root>";
    // The marker's text names both files, one to a line. The last case below writes another text
    // to show that the content counts and not just the marker's presence.
    QByteArray const marker = "dataflow.dfl\npolicy-assignments.pla\n";
    // The first four flags set up the files a cut-off save leaves: which new copies still wait
    // under ".next" and which have already reached their place. An empty moMarker means that no
    // marker file is written, and mbNewPair tells which pair must come out.
    struct Case {
        char const* mpcStep;
        bool mbFlowStaged;
        bool mbAssignmentsStaged;
        bool mbFlowMoved;
        bool mbAssignmentsMoved;
        QByteArray moMarker;
        bool mbNewPair;
    };
    // The marker decides. Without it, staged copies are dropped and the old pair stays. With it,
    // the move is finished: in "flow moved" the new flow is in place and the new assignments are
    // still staged, so the start moves those and ends with New and "new". Old and new are never
    // mixed.
    Case const cases[] = {
        {"flow staged only", true, false, false, false, QByteArray(), false},
        {"both staged, no marker", true, true, false, false, QByteArray(), false},
        {"marker written", true, true, false, false, marker, true},
        {"flow moved", false, true, true, false, marker, true},
        {"both moved", false, false, true, true, marker, true},
        {"a marker of another text", true, true, false, false, "other\n", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcStep);
        // A file already moved is written with its new text, so each case begins from the exact
        // state of its step. The checks at the end of a round make sure nothing is left over for
        // the next one.
        ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), c.mbFlowMoved ? newFlow : oldFlow));
        ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla")),
                              c.mbAssignmentsMoved ? newAssignments : oldAssignments));
        if (c.mbFlowStaged)
            ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl.next")), newFlow));
        if (c.mbAssignmentsStaged)
            ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla.next")), newAssignments));
        if (!c.moMarker.isEmpty())
            ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.commit")), c.moMarker));
        {
            Page page;
            // Asked inside the page's life, which shows that settling comes before the page reads
            // its files and not after.
            EXPECT_EQ(page.sectionIds(), QStringList{QString::fromLatin1(c.mbNewPair ? "New" : "Old")});
            EXPECT_EQ(page.policyAssignment().toBytes().contains("new"), c.mbNewPair);
        }
        // The files are checked as well as the page, since the page could show the right flow and
        // leave the wrong one on disk.
        EXPECT_EQ(fileBytes(saves(QStringLiteral("dataflow.dfl"))), c.mbNewPair ? newFlow : oldFlow);
        EXPECT_EQ(fileBytes(saves(QStringLiteral("policy-assignments.pla"))),
                  c.mbNewPair ? newAssignments : oldAssignments);
        for (char const* left : {"dataflow.commit", "dataflow.dfl.next", "policy-assignments.pla.next"})
            EXPECT_FALSE(QFileInfo::exists(saves(QString::fromLatin1(left)))) << left;
    }

    // A save through the page leaves neither staged copies nor the marker.
    Page page;
    // After the last case the old pair is in place, so the node goes into the section "Old", the
    // page's current one.
    addSource(page, sourceTemplate(QStringLiteral("ResourceNode"), QStringLiteral("m@host"), {QStringLiteral("P")}));
    page.saveAssignment(page.canvas()->graph().nodeAt(0, page.currentSectionId()));
    page.defineAreaChanged();
    ASSERT_TRUE(page.save());
    EXPECT_TRUE(fileBytes(saves(QStringLiteral("policy-assignments.pla"))).contains("m@host"));
    EXPECT_TRUE(fileBytes(saves(QStringLiteral("dataflow.dfl"))).contains("m@host"));
    for (char const* left : {"dataflow.commit", "dataflow.dfl.next", "policy-assignments.pla.next"})
        EXPECT_FALSE(QFileInfo::exists(saves(QString::fromLatin1(left)))) << left;
}

// -- the attribute panel ----------------------------------------------------------------------

namespace {

// The panel with its menus and its question answered by the test.
class Panel : public DataFlowAttributeArea {
public:
    using DataFlowAttributeArea::DataFlowAttributeArea;
    // The menus the panel wanted to open, oldest first; the pointers are kept for comparison, the
    // menus belong to the panel.
    QList<QMenu*> mtMenusRun;
    bool mbConfirm = true;
    // Shows not just what was answered but whether a question was put at all: a delete refused
    // because of use must leave it at 0.
    int miAsked = 0;

protected:
    // A shown menu would wait for a choice nobody makes in the test, so the request is just noted.
    void runMenu(QMenu* menu, QPoint const&) override { mtMenusRun.append(menu); }
    bool confirmDelete() override
    {
        ++miAsked;
        return mbConfirm;
    }
};

// Test data for one operation: the kind, such as "Mirror", the label people see, and the
// operation's node id, which goes into the names of its widgets.
struct Operation {
    QString msKind;
    QString msLabel;
    QString msId;
};

// Turns short literals into the table the panel reads. Operations of a policy are inserted one by
// one under the same key, so "sync" with two operations has two entries, and a policy without
// operations has none.
PolicyOperationTable policyTable(QList<QPair<QString, QList<Operation>>> const& policies)
{
    PolicyOperationTable table;
    for (auto const& policy : policies) {
        for (Operation const& operation : policy.second) {
            auto details = OperationDetailsPtr(new OperationDetails);
            details->msName = operation.msKind;
            details->msLabel = operation.msLabel;
            details->msOperationNodeId = operation.msId;
            table.insert(policy.first, details);
        }
    }
    return table;
}

// The caller owns the document and must keep it as long as the element is used, since the element
// points into the document's tree.
QDomElement nodeElement(QDomDocument& document, QByteArray const& text)
{
    document = parse(text);
    return document.documentElement();
}

// The DetailsScreen element is left open on purpose: the tests add UiValues and the closing tag,
// so one screen serves with different saved values.
QByteArray const REPOSITORY_SCREEN = "<DetailsScreen filename=\"./images/datadestination-palette/repository.ui\">"
                                     "<ExtendedScreen filename=\"./images/datadestination-palette/repository-store.ui\"/>";
QByteArray const MIRROR_SCREEN = "<DetailsScreen filename=\"./images/datadestination-palette/mirror.ui\">"
                                 "<ExtendedScreen filename=\"./images/datadestination-palette/mirror-destination.ui\"/>";

// The values the panel collects, as the canvas would store them.
QDomDocument collected(AttributeArea& panel)
{
    // The panel hands its values out by a signal. All runs in one thread, so the lambda has been
    // called by the time invokeMethod returns, and the result is complete.
    QDomDocument values;
    QMetaObject::Connection const connection =
        QObject::connect(&panel, &AttributeArea::attributes, [&values](QDomElement element, QString) {
            // The element belongs to the panel's own document and has to be imported before it can
            // be put into this one; `true` takes its children along.
            values.appendChild(values.importNode(element, true));
        });
    QMetaObject::invokeMethod(&panel, "getAttributes", Q_ARG(QString, QString()), Q_ARG(bool, false));
    // The lambda holds a reference to a local variable, so the connection must end before this
    // function does.
    QObject::disconnect(connection);
    return values;
}

template <typename T>
T* childOf(QWidget* parent, QString const& name)
{
    // Looks through the whole tree below `parent` and gives null when no widget of that type has
    // the name, so callers check the pointer where the name may be missing.
    return parent->findChild<T*>(name);
}

QStringList tabTexts(TabbedFrame const& frame)
{
    QStringList out;
    for (int i = 0; i < frame.count(); ++i)
        out << frame.tabText(i);
    return out;
}

} // namespace

TEST_F(DataFlowTest, ASourceListsEveryPolicyInNameOrderAndThoseAssignedElsewhereUnsaved)
{
    Panel panel;
    QDomDocument document;
    QDomElement const node = nodeElement(
        document, "<Node type=\"ResourceNode\" name=\"n1@host-x\"><DetailsScreen "
                  "filename=\"./images/datasource-palette/source.ui\"><UiValues><Policiestoassignlocally>"
                  "<PolicyCheckBoxR046D type=\"QCheckBox\" value=\"Checked\" policyname=\"R&amp;D\"/>"
                  "</Policiestoassignlocally></UiValues></DetailsScreen></Node>");
    // "zeta" is put in before "R&D", so the order of insertion is not the name order the panel has
    // to show.
    PolicyOperationTable const all = policyTable({{QStringLiteral("zeta"), {{"Backup", "Night", "1"}}},
                                                  {QStringLiteral("R&D"), {{"Mirror", "Copy", "1"}}}});
    // Connected before the load: the one signal counted after the click shows that filling in the
    // saved checks raises none.
    QSignalSpy assignment(&panel, &DataFlowAttributeArea::policyAssignmentChanged);
    panel.load(node, PolicyOperationTable(), all, {}, {QStringLiteral("remote"), QStringLiteral("other")},
               QStringLiteral("ResourceNode"), QStringLiteral("Policies to assign locally"));
    EXPECT_EQ(tabTexts(panel), (QStringList{QStringLiteral("Policies to assign locally"),
                                            QStringLiteral("Policies assigned elsewhere")}));
    // Policies assigned elsewhere use another widget class, so this search finds just the two that
    // can be assigned here.
    QList<PolicyCheckBox*> const boxes = panel.findChildren<PolicyCheckBox*>();
    ASSERT_EQ(boxes.size(), 2);
    // An ampersand cannot stand in an XML tag, so the box goes by the name R046D while its
    // policyname keeps the real text "R&D".
    auto* const ampersand = childOf<PolicyCheckBox>(&panel, QStringLiteral("PolicyCheckBoxR046D"));
    ASSERT_NE(ampersand, nullptr);
    // Shown once, kept doubled so that it is no shortcut mark; checked from
    // the saved values.
    EXPECT_EQ(ampersand->text(), QStringLiteral("R&&D"));
    EXPECT_TRUE(ampersand->isChecked());
    EXPECT_FALSE(childOf<PolicyCheckBox>(&panel, QStringLiteral("PolicyCheckBoxzeta"))->isChecked());
    // The boxes of the other nodes' policies: checked, sorted, not clickable.
    QList<DisplayCheckBox*> const shown = panel.findChildren<DisplayCheckBox*>();
    ASSERT_EQ(shown.size(), 2);
    // Given as remote, other and shown as other, remote: the page sorts the names itself.
    EXPECT_EQ(shown.at(0)->text(), QStringLiteral("other"));
    EXPECT_TRUE(shown.at(0)->isChecked() && shown.at(1)->isChecked());

    childOf<PolicyCheckBox>(&panel, QStringLiteral("PolicyCheckBoxzeta"))->click();
    EXPECT_EQ(assignment.count(), 1);
    QDomElement const values = collected(panel).documentElement();
    // There were two pages but one element comes out: policies assigned elsewhere are shown and
    // not stored with this node.
    EXPECT_EQ(values.childNodes().count(), 1);
    QDomElement const page = values.firstChildElement(QStringLiteral("Policiestoassignlocally"));
    ASSERT_FALSE(page.isNull());
    // The stored name has the single ampersand of the policy, not the doubled one of the box's
    // text; the next load matches policies by this name.
    EXPECT_EQ(page.firstChildElement(QStringLiteral("PolicyCheckBoxR046D")).attribute(QStringLiteral("policyname")),
              QStringLiteral("R&D"));
    EXPECT_EQ(page.firstChildElement(QStringLiteral("PolicyCheckBoxzeta")).attribute(QStringLiteral("value")),
              QStringLiteral("Checked"));
    EXPECT_EQ(page.firstChildElement(QStringLiteral("titleLineEdit")).hasAttribute(QStringLiteral("policyname")), false);

    // A policy's description shows while the pointer rests on its box.
    auto* const viewer = new QLabel(&panel);
    viewer->setObjectName(QStringLiteral("policyDetailViewer"));
    panel.setPolicyDescriptions({{QStringLiteral("R&D"), QStringLiteral("Research")}});
    // This policy has no entry among the descriptions given above, which brings up the standard
    // sentence instead of an empty label.
    panel.displayPolicyDetails(QStringLiteral("zeta"));
    EXPECT_EQ(viewer->text(), QStringLiteral("Policy zeta description:\n\nNo description available."));
    panel.displayPolicyDetails(QStringLiteral("R&D"));
    EXPECT_EQ(viewer->text(), QStringLiteral("Policy R&D description:\n\nResearch"));
    panel.clearPolicyDetails();
    EXPECT_TRUE(viewer->text().isEmpty());
}

TEST_F(DataFlowTest, AMoverStartsWithItsPoliciesCheckedOrSaysNoneAreAvailable)
{
    // The expected box names are listed in name order, though the table below is filled with b
    // before a.
    struct Case {
        char const* mpName;
        PolicyOperationTable moPolicies;
        QStringList mtChecked;
        bool mbNoneLabel;
    };
    QList<Case> const cases{
        {"none", PolicyOperationTable(), {}, true},
        {"two", policyTable({{QStringLiteral("b"), {{"Backup", "B", "1"}}}, {QStringLiteral("a"), {{"Cdp", "A", "2"}}}}),
         {QStringLiteral("PolicyCheckBoxa"), QStringLiteral("PolicyCheckBoxb")}, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpName);
        Panel panel;
        QDomDocument document;
        QDomElement const node = nodeElement(
            document, "<Node type=\"DataMover\" name=\"Continuous\"><DetailsScreen "
                      "filename=\"./images/datamover-palette/mover.ui\"><UiValues/></DetailsScreen></Node>");
        // UiValues is empty, so nothing was ever chosen for this mover and its boxes start
        // checked. A source differs: a policy missing from its saved values starts unchecked.
        panel.load(node, c.moPolicies, PolicyOperationTable(), {}, {}, QStringLiteral("DataMover"),
                   QStringLiteral("Policies to route"));
        EXPECT_EQ(tabTexts(panel), QStringList{QStringLiteral("Policies to route")});
        QStringList checked;
        for (PolicyCheckBox const* box : panel.findChildren<PolicyCheckBox*>()) {
            if (box->isChecked())
                checked << box->objectName();
        }
        EXPECT_EQ(checked, c.mtChecked);
        bool none = false;
        // Searched among the labels because the notice is plain text on the page, without a box to
        // look for.
        for (QLabel const* label : panel.findChildren<QLabel*>())
            none = none || label->text() == QStringLiteral("No Policies Available");
        EXPECT_EQ(none, c.mbNoneLabel);
    }
    // No screen named: an empty panel.
    Panel panel;
    QDomDocument document;
    panel.load(nodeElement(document, "<Node type=\"DataMover\"><DetailsScreen/></Node>"), PolicyOperationTable(),
               PolicyOperationTable(), {}, {}, QStringLiteral("DataMover"), QStringLiteral("Policies to route"));
    // Without a file name on DetailsScreen there is no page to build; the panel ends empty instead
    // of showing a blank tab.
    EXPECT_EQ(panel.count(), 0);
}

TEST_F(DataFlowTest, ARepositoryShowsOneMarkedPagePerStoreAndSavesItsChecksAsStoreElements)
{
    ASSERT_TRUE(QFile::exists(saves(QStringLiteral("000000000-Default Repository Store.sto"))) ||
                (Page(), true));
    {
        Page page;
    }
    // The store files each try one thing: Weekly is plain, Gone is marked for deletion, Pending
    // has an edited copy beside it, Broken does not parse and Nameless has no name.
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000002-Weekly.sto")),
                          "<root><Store name=\"Weekly\"><destinationPathLineEdit type=\"QLineEdit\" value=\"weekly\"/>"
                          "</Store></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000003-Gone.sto")), "<root><Store name=\"Gone\"/></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000004-Pending.sto")), "<root><Store name=\"Pending\"/></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000004-Pending.sto.tmp")),
                          "<root><Store name=\"Pending\"><destinationPathLineEdit type=\"QLineEdit\" value=\"new\"/>"
                          "</Store></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000005-Broken.sto")), "<root><Store"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000006-Nameless.sto")), "<root><Store/></root>"));
    Panel panel;
    // The first list holds the deletes still waiting for a save, the second the waiting saves. A
    // store in the first must vanish although its file exists, and one in the second is read from
    // its .tmp copy.
    panel.loadStoreList({QStringLiteral("000000003-Gone.sto")}, {QStringLiteral("000000004-Pending.sto")});
    // Of the six files three remain: Gone is being deleted, Broken cannot be read and Nameless has
    // nothing to show on a tab.
    EXPECT_EQ(panel.stores().keys(), (QStringList{QStringLiteral("000000000-Default Repository Store.sto"),
                                                  QStringLiteral("000000002-Weekly.sto"),
                                                  QStringLiteral("000000004-Pending.sto")}));
    QDomDocument document;
    QDomElement const node = nodeElement(
        document, "<Node type=\"RepositoryDestination\" name=\"r1@host-r\">" + REPOSITORY_SCREEN +
                      "<UiValues><Store filename=\"000000002-Weekly.sto\" name=\"Weekly\">"
                      "<PolicyCheckBoxnightly type=\"QCheckBox\" value=\"Checked\" policyname=\"nightly\"/>"
                      "<OperationCheckBoxnightly1 type=\"QCheckBox\" value=\"Checked\" policyname=\"nightly\" "
                      "operationnodeid=\"1\"/></Store></UiValues></DetailsScreen></Node>");
    // Two operations for nightly, one of them saved as checked, so the test can see a policy that
    // is only partly chosen.
    PolicyOperationTable const policies = policyTable(
        {{QStringLiteral("nightly"), {{"Backup", "Night copy", "1"}, {"Index", "Index", "2"}}},
         {QStringLiteral("alpha"), {{"Version", "Versions", "1"}}}});
    panel.load(node, policies, PolicyOperationTable(), {}, {}, QStringLiteral("RepositoryDestination"),
               QStringLiteral("Policies to apply"));
    // The default store first; the node opens on its first marked page.
    EXPECT_EQ(tabTexts(panel), (QStringList{QStringLiteral("Default Repository Store"), QStringLiteral("Weekly"),
                                            QStringLiteral("Pending")}));
    // The saved values belong to Weekly alone. Page 0 has no checks, so the first marked page is
    // 1, and the panel opens there.
    EXPECT_EQ(panel.firstCheckedPage(), 1);
    EXPECT_EQ(panel.currentIndex(), 1);
    // QIcon has no comparison operator, so the icons are compared by cache key; the next line
    // rules out that both are merely empty.
    EXPECT_EQ(panel.tabBar()->tabIcon(1).cacheKey(), panel.hasCheckedIcon().cacheKey());
    EXPECT_FALSE(panel.hasCheckedIcon().isNull());
    EXPECT_TRUE(panel.tabBar()->tabIcon(0).isNull());
    // The tab shows the store's name, while work on a store goes by its file name.
    EXPECT_EQ(panel.currentTabFileName(), QStringLiteral("000000002-Weekly.sto"));
    // The preview shows the definition, disabled; a pending save its copy.
    QFrame* const weekly = panel.tabWorkingArea(1);
    // The definition's own fields stay inside this group box, which keeps them apart from the
    // boxes that hold the node's choices.
    auto* const preview = childOf<QGroupBox>(weekly, QStringLiteral("previewGroupBox"));
    ASSERT_NE(preview, nullptr);
    QList<QLineEdit*> const previewEdits = preview->findChildren<QLineEdit*>();
    ASSERT_FALSE(previewEdits.isEmpty());
    EXPECT_EQ(previewEdits.first()->text(), QStringLiteral("weekly"));
    EXPECT_FALSE(previewEdits.first()->isEnabled());
    // The .sto file of Pending has no path at all, so "new" can only come from its .tmp copy.
    EXPECT_EQ(panel.tabWorkingArea(2)->findChild<QGroupBox*>(QStringLiteral("previewGroupBox"))
                  ->findChildren<QLineEdit*>()
                  .first()
                  ->text(),
              QStringLiteral("new"));
    // Policies in name order, each with its operations.
    QStringList names;
    for (PolicyCheckBox const* box : weekly->findChildren<PolicyCheckBox*>())
        names << box->objectName() + (box->isChecked() ? "+" : "-");
    // A box's name is its kind, the policy and, for an operation, its id: operation 1 of nightly
    // is OperationCheckBoxnightly1. Nightly counts as checked although just one of its two
    // operations is.
    EXPECT_EQ(names, (QStringList{"PolicyCheckBoxalpha-", "OperationCheckBoxalpha1-", "PolicyCheckBoxnightly+",
                                  "OperationCheckBoxnightly1+", "OperationCheckBoxnightly2-"}));

    // Checking a policy on the default store checks its operations and marks the tab.
    panel.setCurrentTab(0);
    childOf<PolicyCheckBox>(panel.tabWorkingArea(0), QStringLiteral("PolicyCheckBoxalpha"))->click();
    EXPECT_TRUE(childOf<PolicyCheckBox>(panel.tabWorkingArea(0), QStringLiteral("OperationCheckBoxalpha1"))->isChecked());
    // The mark appears at the click, without the node being loaded again.
    EXPECT_EQ(panel.tabBar()->tabIcon(0).cacheKey(), panel.hasCheckedIcon().cacheKey());

    QDomElement const values = collected(panel).documentElement();
    QDomNodeList const stores = values.elementsByTagName(QStringLiteral("Store"));
    // Each of the three pages gives a Store element, also Pending, where nothing is checked.
    ASSERT_EQ(stores.count(), 3);
    QDomElement const first = stores.at(0).toElement();
    // The file name identifies the store when the node is loaded again, so it is stored beside the
    // name people see.
    EXPECT_EQ(first.attribute(QStringLiteral("filename")), QStringLiteral("000000000-Default Repository Store.sto"));
    EXPECT_EQ(first.attribute(QStringLiteral("name")), QStringLiteral("Default Repository Store"));
    // An operation is stored with its policy, its kind and its id, since the tag alone does not
    // say where the policy's name ends and the id begins.
    QDomElement const operation = first.firstChildElement(QStringLiteral("OperationCheckBoxalpha1"));
    EXPECT_EQ(operation.attribute(QStringLiteral("value")), QStringLiteral("Checked"));
    EXPECT_EQ(operation.attribute(QStringLiteral("policyname")), QStringLiteral("alpha"));
    EXPECT_EQ(operation.attribute(QStringLiteral("operation")), QStringLiteral("Version"));
    EXPECT_EQ(operation.attribute(QStringLiteral("operationnodeid")), QStringLiteral("1"));
    // The preview's widgets are not the node's values.
    EXPECT_TRUE(first.firstChildElement(QStringLiteral("destinationPathLineEdit")).isNull());
}

TEST_F(DataFlowTest, StoreTabMenusAndDeletesFollowTheStoresUse)
{
    {
        Page page;
    }
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000002-Weekly.sto")), "<root><Store name=\"Weekly\"/></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000003-Shipped.sto")), "<root><Store name=\"Shipped\"/></root>"));
    // The distributed flow uses Shipped; Weekly is used nowhere. The deletes below need both
    // situations.
    writeDistributed("<root><Section id=\"S\"><Node type=\"RepositoryDestination\" name=\"r1\"><Id value=\"1\"/>"
                     "<DetailsScreen><UiValues><Store name=\"Shipped\" filename=\"000000003-Shipped.sto\">"
                     "<PolicyCheckBoxnightly type=\"QCheckBox\" value=\"Checked\" policyname=\"nightly\"/></Store>"
                     "</UiValues></DetailsScreen></Node></Section></root>",
                     nullptr);
    // The actions stand before the panel so that they outlive it: the panel's menus hold pointers
    // to them.
    QAction remove(QStringLiteral("Delete"));
    QAction edit(QStringLiteral("Edit"));
    QAction add(QStringLiteral("Add Repository Store"));
    // A menu is known by its name and a list of borrowed actions. "add" is in both menus, so the
    // one action serves on a tab and on the free part of the bar.
    auto menu = [](char const* name, QList<QAction*> const& actions) {
        auto entry = boost::shared_ptr<MenuActions>(new MenuActions);
        entry->msMenuName = QLatin1String(name);
        entry->mtActions = actions;
        return entry;
    };
    Panel panel(MenuActionsList{menu("repo_tab_att_menu", {&remove, &edit, &add}), menu("repo_space_att_menu", {&add})});
    // Wide enough to leave room to the right of the tabs, where the test clicks later.
    panel.resize(600, 400);
    // Right-clicking a panel without pages does nothing.
    QTest::mouseClick(&panel, Qt::RightButton, {}, QPoint(590, 5));
    EXPECT_TRUE(panel.mtMenusRun.isEmpty());

    panel.loadStoreList({}, {});
    QDomDocument document;
    panel.load(nodeElement(document, "<Node type=\"RepositoryDestination\" name=\"r2\">" + REPOSITORY_SCREEN +
                                         "<UiValues/></DetailsScreen></Node>"),
               PolicyOperationTable(), PolicyOperationTable(), {}, {}, QStringLiteral("RepositoryDestination"),
               QStringLiteral("Policies to apply"));
    panel.show();
    // The default store, Weekly and Shipped, in this order; the tab numbers below rely on it.
    ASSERT_EQ(panel.count(), 3);
    // The click goes to the panel itself, so the tab's centre is first turned from the bar's
    // coordinates into the panel's.
    auto const rightClickTab = [&](int index) {
        QPoint const centre = panel.tabBar()->tabRect(index).center();
        QTest::mouseClick(&panel, Qt::RightButton, {}, panel.tabBar()->mapTo(&panel, centre));
    };
    rightClickTab(0);
    ASSERT_EQ(panel.mtMenusRun.size(), 1);
    EXPECT_EQ(panel.mtMenusRun.last(), panel.repoTabMenu());
    // Tab 0 is the default store, for which deleting is off.
    EXPECT_FALSE(remove.isEnabled());
    rightClickTab(1);
    // A right click also brings its tab to the front, so the menu's actions work on the tab that
    // was clicked.
    EXPECT_EQ(panel.currentIndex(), 1);
    EXPECT_TRUE(remove.isEnabled());
    panel.setReadOnly(true);
    // The state of the delete action is worked out at the click that opens the menu, so each
    // change of the read-only state is followed by a new click before the check.
    rightClickTab(1);
    EXPECT_FALSE(remove.isEnabled());
    panel.setReadOnly(false);
    rightClickTab(1);
    EXPECT_TRUE(remove.isEnabled());
    // The free part of the bar: the add menu of the first page's kind.
    QPoint const free = panel.tabBar()->tabRect(panel.count() - 1).topRight() + QPoint(10, 3);
    // Makes sure the point lies beside the tabs; on a tab the other menu would open and the next
    // check would fail for the wrong reason.
    ASSERT_EQ(panel.tabBar()->tabAt(free), -1);
    QTest::mouseClick(&panel, Qt::RightButton, {}, panel.tabBar()->mapTo(&panel, free));
    EXPECT_EQ(panel.mtMenusRun.last(), panel.repoSpaceMenu());

    BoxRecorder boxes;
    // In use by a node of the working flow: only the short name is shown.
    EXPECT_FALSE(panel.deleteCurrentStore(QStringLiteral("n1@host-x")));
    // In use by the distributed flow.
    panel.setCurrentTab(2);
    EXPECT_FALSE(panel.deleteCurrentStore(QString()));
    EXPECT_EQ(boxes.mtTexts,
              (QStringList{QStringLiteral("Delete: Unable to delete store. This store is in use by node n1"),
                           QStringLiteral("Delete: Unable to delete store. This store is in use  by the distributed "
                                          "data flow")}));
    // Both refusals came before the question, so nobody is asked to confirm a delete that cannot
    // happen.
    EXPECT_EQ(panel.miAsked, 0);
    // Free: asked, and a No keeps it.
    panel.setCurrentTab(1);
    panel.mbConfirm = false;
    EXPECT_FALSE(panel.deleteCurrentStore(QString()));
    EXPECT_TRUE(panel.stores().contains(QStringLiteral("000000002-Weekly.sto")));
    panel.mbConfirm = true;
    EXPECT_TRUE(panel.deleteCurrentStore(QString()));
    EXPECT_FALSE(panel.stores().contains(QStringLiteral("000000002-Weekly.sto")));
    // One question answered No and one answered Yes.
    EXPECT_EQ(panel.miAsked, 2);
    // "Edit" opens the pending copy while it exists.
    QSignalSpy edits(&panel, &DataFlowAttributeArea::editAttributeTab);
    panel.setCurrentTab(0);
    panel.editCurrentTab();
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000000-Default Repository Store.sto.tmp")), "<root/>"));
    panel.editCurrentTab();
    ASSERT_EQ(edits.count(), 2);
    // The same tab twice: without a .tmp file the definition is opened, with one the pending copy,
    // so a second edit goes on from the first and does not start from the old text.
    EXPECT_EQ(edits.at(0).at(0).toString(), QStringLiteral("000000000-Default Repository Store.sto"));
    EXPECT_EQ(edits.at(1).at(0).toString(), QStringLiteral("000000000-Default Repository Store.sto.tmp"));
}

TEST_F(DataFlowTest, ASymmetricMirrorsOperationPagesFollowTheirBoxes)
{
    QString const operationScreen = QStringLiteral("./images/datadestination-palette/mirror-destination.ui");
    Panel panel;
    QDomDocument document;
    // The element says ResourceNode, yet the panel is loaded as "MirrorToMirror" below: the type
    // given to load decides the layout. The saved values check operation 1 of sync and hold its
    // path; operation 2 is not mentioned.
    QDomElement const node = nodeElement(
        document, "<Node type=\"ResourceNode\" name=\"m1@host-m\"><DetailsScreen "
                  "filename=\"./images/datasource-palette/source.ui\"><ExtendedScreen filename=\"" +
                      operationScreen.toUtf8() +
                      "\"/><UiValues><Policiestoapply>"
                      "<PolicyCheckBoxsync type=\"QCheckBox\" value=\"Checked\" policyname=\"sync\"/>"
                      "<OperationCheckBoxsync1 type=\"QCheckBox\" value=\"Checked\" policyname=\"sync\" "
                      "operationnodeid=\"1\"/></Policiestoapply>"
                      "<MirrorToMirrorData policyname=\"sync\" operationnodeid=\"1\">"
                      "<PolicydestinationPathLineEditsync1 type=\"QLineEdit\" value=\"/srv/m\"/></MirrorToMirrorData>"
                      "</UiValues></DetailsScreen></Node>");
    PolicyOperationTable const policies =
        policyTable({{QStringLiteral("sync"), {{"Mirror", "Two way", "1"}, {"Mirror", "Other way", "2"}}}});
    panel.load(node, policies, policies, {}, {}, QStringLiteral("MirrorToMirror"), QStringLiteral("Policies to apply"));
    // The policy page comes first, then a page for each mirror operation, titled with the policy
    // and the operation's label.
    EXPECT_EQ(tabTexts(panel), (QStringList{QStringLiteral("Policies to apply"), QStringLiteral("sync: Two way"),
                                            QStringLiteral("sync: Other way")}));
    // Enabled with their boxes; the first page filled from its saved values.
    EXPECT_TRUE(panel.tabBar()->isTabEnabled(1));
    // Operation 2 has a page but no saved check, so the tab is there and cannot be opened.
    EXPECT_FALSE(panel.tabBar()->isTabEnabled(2));
    // The page's fields are renamed for their operation: "Policy", the field
    // destinationPathLineEdit, the policy sync and the id 1. The same screen is used for both
    // operations, and the names keep their fields apart.
    auto* const path = childOf<QLineEdit>(panel.tabWorkingArea(1), QStringLiteral("PolicydestinationPathLineEditsync1"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text(), QStringLiteral("/srv/m"));
    auto* const first = childOf<PolicyCheckBox>(&panel, QStringLiteral("OperationCheckBoxsync1"));
    auto* const policy = childOf<PolicyCheckBox>(&panel, QStringLiteral("PolicyCheckBoxsync"));
    EXPECT_TRUE(first->isChecked());
    EXPECT_TRUE(policy->isChecked());

    // Each saved page as its tag, a slash and its operation id. The policy page has no id and ends
    // with the slash.
    auto const savedPages = [&panel] {
        QStringList out;
        QDomElement const values = collected(panel).documentElement();
        for (QDomElement e = values.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            out << e.tagName() + QLatin1Char('/') + e.attribute(QStringLiteral("operationnodeid"));
        return out;
    };
    // Operation 2 is unchecked, so its page is not among the saved ones.
    EXPECT_EQ(savedPages(), (QStringList{"Policiestoapply/", "MirrorToMirrorData/1"}));
    QDomElement const data = collected(panel).documentElement().firstChildElement(QStringLiteral("MirrorToMirrorData"));
    EXPECT_EQ(data.attribute(QStringLiteral("policyname")), QStringLiteral("sync"));
    EXPECT_EQ(data.firstChildElement(QStringLiteral("PolicydestinationPathLineEditsync1")).attribute(QStringLiteral("operationnodeid")),
              QStringLiteral("1"));
    // Unchecked: the page is off and left out; checked again: back with the
    // values last loaded.
    first->click();
    EXPECT_FALSE(panel.tabBar()->isTabEnabled(1));
    // Operation 1 was the last one checked, so the policy's own box goes off with it.
    EXPECT_FALSE(policy->isChecked());
    EXPECT_EQ(savedPages(), QStringList{"Policiestoapply/"});
    first->click();
    EXPECT_TRUE(panel.tabBar()->isTabEnabled(1));
    // The path comes back although the page was left out of the values read in between.
    EXPECT_EQ(path->text(), QStringLiteral("/srv/m"));
    // The policy box switches every operation.
    policy->click();
    // The policy is checked again at this point, so the first click switches its operations off
    // and this one switches them on. Operation 2, which was never ticked itself, ends up checked
    // with its page open.
    policy->click();
    EXPECT_TRUE(childOf<PolicyCheckBox>(&panel, QStringLiteral("OperationCheckBoxsync2"))->isChecked());
    EXPECT_TRUE(panel.tabBar()->isTabEnabled(2));
}

namespace {

// Runs the rules compiler on the home's saves folder alone (its hub port is
// bound and never listened on); the exit code and standard error.
QPair<int, QString> compileSaves(HomeEnvironment const& home)
{
    QTcpSocket refusing;
    // The result is -1 with a short reason where no run took place, so a test that expects 0 fails
    // and prints why.
    if (!refusing.bind(QHostAddress::LocalHost, 0))
        return {-1, QStringLiteral("no port")};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), home.home());
    environment.insert(QStringLiteral("QUARN_REGISTRY"), home.registry());
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
    QProcess compiler;
    compiler.setProcessEnvironment(environment);
    compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
    // Gives up after two minutes, so a compiler that hangs fails the test and does not block it.
    if (!compiler.waitForFinished(120000))
        return {-1, QStringLiteral("no end")};
    QString const errors = QString::fromUtf8(compiler.readAllStandardError());
    // A crash is turned into -1, because the exit code of a crashed process says nothing.
    return {compiler.exitStatus() == QProcess::NormalExit ? compiler.exitCode() : -1, errors};
}

// Builds one node of a flow file. `screen` must be a DetailsScreen element left open: the function
// adds an empty UiValues and the closing tag. The y coordinate is fixed at 40, which is why tests
// select such a node at its x + 10 and y 50.
QByteArray drawnNode(int id, char const* type, char const* name, int x, QByteArray const& links, QByteArray const& screen)
{
    // Starts from a QByteArray so that each + after it joins bytes; two plain C strings could not
    // be added.
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
           "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"40\"/>" + links + screen + "<UiValues/></DetailsScreen></Node>";
}

} // namespace

TEST_F(DataFlowTest, PoliciesTickedOnTheSourceAndOnAStoreAndAPathAddedFromTheirPagesAreSavedAndCompile)
{
    copyHome(moHome.home());
    // Two places to fill: the direction and the id of the node at the other end.
    QByteArray const link = "<Connection type=\"Flow\" direction=\"%1\" id=\"%2\"><Connect from=\"east\" to=\"west\"/>"
                            "</Connection>";
    auto const linkTo = [&link](char const* direction, int id) {
        // QByteArray has no arg(), so the text goes through QString and back.
        return QString::fromUtf8(link).arg(QLatin1String(direction)).arg(id).toUtf8();
    };
    QByteArray const repositoryScreen =
        "<DetailsScreen filename=\"./images/datadestination-palette/repository.ui\"><ExtendedScreen "
        "name=\"Repository Store\" filename=\"./images/datadestination-palette/repository-store.ui\" "
        "extension=\".sto\" type=\"Store\"/><CompatibleOperation type=\"Backup\"/>";
    // The source (1) leads to the mover (2), and the mover to the repository (3) and the mirror
    // (4). Each link is written at both ends: node 1 has "from" with id 2, and node 2 has "to"
    // with id 1.
    ASSERT_TRUE(writeText(
        saves(QStringLiteral("dataflow.dfl")),
        "<DataFlow><Section id=\"Data Flow 1\">" +
            drawnNode(1, "ResourceNode", "fin@host-f", 40, linkTo("from", 2),
                      "<DetailsScreen filename=\"./images/datasource-palette/source.ui\">") +
            drawnNode(2, "DataMover", "Continuous", 140,
                      linkTo("to", 1) + linkTo("from", 3) + linkTo("from", 4) + "<HasSchedule value=\"False\"/>",
                      "<DetailsScreen filename=\"./images/datamover-palette/mover.ui\"><CompatibleOperation "
                      "type=\"Backup\"/><CompatibleOperation type=\"Mirror\"/>") +
            drawnNode(3, "RepositoryDestination", "master@quarn-m", 240, linkTo("to", 2), repositoryScreen) +
            drawnNode(4, "MirrorDestination", "mirror@host-m", 340, linkTo("to", 2),
                      "<DetailsScreen filename=\"./images/datadestination-palette/mirror.ui\"><ExtendedScreen "
                      "name=\"Destination Path\" filename=\"./images/datadestination-palette/mirror-destination.ui\" "
                      "extension=\".des\" type=\"Destination\"/><CompatibleOperation type=\"Mirror\"/>") +
            "</Section></DataFlow>"));
    // With the file gone, the assignments checked at the end must come from the boxes ticked
    // below.
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("policy-assignments.pla"))));
    BoxRecorder boxes;
    QString storeFile;
    QString pathFile;
    {
        Page page;
        DefineArea* const canvas = page.canvas();
        DataFlowAttributeArea* const panel = page.attributeArea();
        // Does what a mouse click on a node would: selects it in the current section, then has the
        // panel load its screen. The point lies 10 to the right of and 10 below the node's corner.
        auto const select = [&](int x) {
            canvas->graph().selectNodeAt(QPoint(x + 10, 50), false, canvas->currentSection());
            canvas->refreshDetailsScreen();
        };
        select(40);
        ASSERT_EQ(panel->count(), 1);
        auto* const sourceBox = panel->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(sourceBox, nullptr);
        // Nightly is ticked before finance, so the name order found in the saved assignments does
        // not come from the order of the clicks.
        sourceBox->click();
        panel->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxfinance"))->click();
        // The mover routes what reaches it.
        select(140);
        auto* const moverBox = panel->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(moverBox, nullptr);
        // Nobody ticked this box. The policy reached the mover over the link from the source, and
        // a mover starts with its policies checked.
        EXPECT_TRUE(moverBox->isChecked());
        // No click has raised a change on this panel, so the mover's checks are stored by an
        // explicit call before another node is selected.
        page.storeSelectedAttributes();

        // A store of its own, added from the repository's page.
        select(240);
        ASSERT_GE(panel->count(), 1);
        EXPECT_EQ(panel->tabText(0), QStringLiteral("Default Repository Store"));
        QString name = QStringLiteral("Page store");
        QString path = QStringLiteral("pagestore");
        // The strings are taken by reference, so the same answerer fills in the second dialog
        // after they have been changed further down.
        ModalAnswerer answerer([&name, &path](QWidget* modal) {
            auto* const dialog = qobject_cast<AttributeDialog*>(modal);
            // False says that this window was not answered here; other modal windows are left
            // alone.
            if (dialog == nullptr)
                return false;
            dialog->nameEdit()->setText(name);
            dialog->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"))->setText(path);
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                if (button->text() == QLatin1String("Save"))
                    button->click();
            }
            return true;
        });
        QAction* const add = panel->menuActions().value(QStringLiteral("Add Repository Store"));
        ASSERT_NE(add, nullptr);
        // The dialog is modal, so this call comes back once the answerer has filled it in and
        // pressed Save.
        add->trigger();
        ASSERT_EQ(page.pendingStoreSaves().size(), 1);
        // The page puts something of its own before the name to form the file name, so the test
        // reads it from the pending list and checks only its end.
        storeFile = page.pendingStoreSaves().first();
        EXPECT_TRUE(storeFile.endsWith(QLatin1String("-Page store.sto")));
        // The panel opens on the new store, which shows its pending copy.
        EXPECT_EQ(panel->currentTabFileName(), storeFile);
        EXPECT_EQ(panel->tabText(panel->currentIndex()), QStringLiteral("Page store"));
        auto* const storeBox = panel->tabWorkingArea(panel->currentIndex())
                                   ->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(storeBox, nullptr);
        // Ticking the policy also ticks its operation 1, which the next check looks for.
        storeBox->click();
        EXPECT_TRUE(panel->tabWorkingArea(panel->currentIndex())
                        ->findChild<PolicyCheckBox*>(QStringLiteral("OperationCheckBoxnightly1"))
                        ->isChecked());

        // A destination path of its own on the mirror.
        select(340);
        name = QStringLiteral("Page path");
        path = QStringLiteral("/mirror/page");
        QAction* const addPath = panel->menuActions().value(QStringLiteral("Add Destination Path"));
        ASSERT_NE(addPath, nullptr);
        addPath->trigger();
        ASSERT_EQ(page.pendingStoreSaves().size(), 2);
        // The list keeps the order of adding, so the path just made is the last one.
        pathFile = page.pendingStoreSaves().last();
        EXPECT_EQ(panel->currentTabFileName(), pathFile);
        auto* const pathBox = panel->tabWorkingArea(panel->currentIndex())
                                  ->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxfinance"));
        ASSERT_NE(pathBox, nullptr);
        pathBox->click();
        // The mirror is still selected and nothing has been chosen after it, so the save must take
        // in the last click on the panel. The check of pathTicked below depends on that.
        ASSERT_TRUE(page.save());
        EXPECT_TRUE(page.pendingStoreSaves().isEmpty());
        // After the save the panel still knows the store, now by its own file and not by the
        // pending copy.
        EXPECT_TRUE(panel->stores().contains(storeFile));
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(QFileInfo::exists(saves(storeFile)));
    EXPECT_FALSE(QFileInfo::exists(saves(storeFile + QStringLiteral(".tmp"))));

    QDomDocument const flow = parse(fileBytes(saves(QStringLiteral("dataflow.dfl"))));
    QDomNodeList const nodes = flow.documentElement().elementsByTagName(QStringLiteral("Node"));
    ASSERT_EQ(nodes.count(), 4);
    // Nodes are counted from 0 in document order: 0 is the source, 1 the mover, 2 the repository
    // and 3 the mirror.
    auto const valuesOf = [&nodes](int i) {
        return nodes.at(i).toElement().firstChildElement(QStringLiteral("DetailsScreen")).firstChildElement(QStringLiteral("UiValues"));
    };
    QDomElement const ticked =
        valuesOf(0).firstChildElement(QStringLiteral("Policiestoassignlocally")).firstChildElement(QStringLiteral("PolicyCheckBoxnightly"));
    EXPECT_EQ(ticked.attribute(QStringLiteral("value")), QStringLiteral("Checked"));
    EXPECT_EQ(ticked.attribute(QStringLiteral("policyname")), QStringLiteral("nightly"));
    QDomElement store;
    // The repository also saves an element for its default store, so the new one is looked for by
    // file name and not by place.
    for (QDomElement e = valuesOf(2).firstChildElement(QStringLiteral("Store")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("Store"))) {
        if (e.attribute(QStringLiteral("filename")) == storeFile)
            store = e;
    }
    ASSERT_FALSE(store.isNull()) << flow.toString(1).toStdString();
    EXPECT_EQ(store.attribute(QStringLiteral("name")), QStringLiteral("Page store"));
    EXPECT_EQ(store.firstChildElement(QStringLiteral("PolicyCheckBoxnightly")).attribute(QStringLiteral("value")),
              QStringLiteral("Checked"));
    QDomElement const operation = store.firstChildElement(QStringLiteral("OperationCheckBoxnightly1"));
    EXPECT_EQ(operation.attribute(QStringLiteral("value")), QStringLiteral("Checked"));
    EXPECT_EQ(operation.attribute(QStringLiteral("policyname")), QStringLiteral("nightly"));
    EXPECT_EQ(operation.attribute(QStringLiteral("operationnodeid")), QStringLiteral("1"));
    bool pathTicked = false;
    // A mirror's destination paths are saved as Store elements too, like the stores of a
    // repository.
    for (QDomElement e = valuesOf(3).firstChildElement(QStringLiteral("Store")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("Store"))) {
        // The test clicked the policy's box alone; the operation's value here shows that its check
        // was stored as well.
        if (e.attribute(QStringLiteral("filename")) == pathFile)
            pathTicked = e.firstChildElement(QStringLiteral("OperationCheckBoxfinance1")).attribute(QStringLiteral("value")) ==
                         QStringLiteral("Checked");
    }
    EXPECT_TRUE(pathTicked) << flow.toString(1).toStdString();
    EXPECT_TRUE(QFileInfo::exists(saves(pathFile)));
    QDomElement const assigned = parse(fileBytes(saves(QStringLiteral("policy-assignments.pla")))).documentElement()
                                     .firstChildElement(QStringLiteral("Node"));
    EXPECT_EQ(assigned.attribute(QStringLiteral("name")), QStringLiteral("fin@host-f"));
    QStringList assignedPolicies;
    for (QDomElement e = assigned.firstChildElement(QStringLiteral("Policy")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("Policy")))
        assignedPolicies << e.attribute(QStringLiteral("name"));
    EXPECT_EQ(assignedPolicies, (QStringList{QStringLiteral("finance"), QStringLiteral("nightly")}));

    // The page was destroyed at the end of its block, so the compiler works on what the save left
    // on disk.
    QPair<int, QString> const result = compileSaves(moHome);
    EXPECT_EQ(result.first, 0) << result.second.toStdString();
    EXPECT_FALSE(result.second.contains(QStringLiteral("Error"))) << result.second.toStdString();
    // The source, the repository and the mirror each get a folder of rules.
    for (QString const& node : {QStringLiteral("fin@host-f"), QStringLiteral("master@quarn-m"), QStringLiteral("mirror@host-m")})
        EXPECT_TRUE(QFileInfo(moHome.newRules() + QLatin1Char('/') + node).isDir()) << node.toStdString();
}

TEST_F(DataFlowTest, AScheduledMoverShowsItsBandwidthScheduleAndWritesItsFileOnEveryChange)
{
    QString const schedule = saves(QStringLiteral("schedules/schedule2.sch"));
    // The folder is there but not the schedule file, so a file found later was written by the
    // page.
    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("schedules"))));
    QByteArray const mover = "<DetailsScreen filename=\"./images/datamover-palette/batchmover.ui\">";
    // Both movers use the same screen and differ in HasSchedule, which alone decides whether a
    // Bandwidth page is added.
    ASSERT_TRUE(writeText(
        saves(QStringLiteral("dataflow.dfl")),
        "<DataFlow><Section id=\"Data Flow 1\">" +
            drawnNode(2, "DataMover", "Batch", 140,
                      "<HasSchedule value=\"True\"/><ScheduleFile><Details filename=\"" + schedule.toUtf8() +
                          "\"/></ScheduleFile>",
                      mover) +
            drawnNode(3, "DataMover", "Continuous", 240, "<HasSchedule value=\"False\"/>", mover) +
            "</Section></DataFlow>"));
    BoxRecorder boxes;
    Page page;
    DefineArea* const canvas = page.canvas();
    auto const select = [&](int x) {
        canvas->graph().selectNodeAt(QPoint(x + 10, 50), false, canvas->currentSection());
        canvas->refreshDetailsScreen();
    };
    select(140);
    // A QPointer turns null when its widget is deleted; the check further down uses this to see
    // that the old page is gone.
    QPointer<HorizontalScheduler> const shown = page.bandwidthPage();
    ASSERT_FALSE(shown.isNull());
    DataFlowAttributeArea* const panel = page.attributeArea();
    EXPECT_EQ(tabTexts(*panel).last(), QStringLiteral("Bandwidth"));
    EXPECT_TRUE(panel->isAncestorOf(shown));
    // Every change is written to the mover's file at once.
    EXPECT_FALSE(QFileInfo::exists(schedule));
    // The first three steps fill in the fields, and the Add button then turns them into an entry
    // of the schedule.
    shown->findChild<QCheckBox*>(QStringLiteral("ScheduleFullBandwidth"))->click();
    shown->findChild<QSpinBox*>(QStringLiteral("ScheduleDefaultBandwidth"))->setValue(200);
    shown->findChild<QCheckBox*>(QStringLiteral("ScheduleMon"))->setChecked(true);
    QPushButton* add = nullptr;
    for (QPushButton* const button : shown->findChildren<QPushButton*>()) {
        if (button->text() == QLatin1String("Add"))
            add = button;
    }
    ASSERT_NE(add, nullptr);
    add->click();
    // page.save() has not been called at this point, so the file comes from the changes
    // themselves.
    ASSERT_TRUE(QFileInfo::exists(schedule));
    // A second scheduler without any link to the page reads the file, so the values checked are
    // those on disk and not those still held by the page.
    HorizontalScheduler reader(QString(), nullptr);
    reader.setInitialLayout();
    EXPECT_TRUE(reader.loadSchedule(schedule));
    EXPECT_EQ(reader.findChild<QSpinBox*>(QStringLiteral("ScheduleDefaultBandwidth"))->value(), 200);
    EXPECT_EQ(reader.findChild<QListWidget*>(QStringLiteral("GeneralList"))->count(), 1);
    // Shown again, the page reads the file back; a mover without a schedule
    // has no such page, and the last page went with its panel.
    select(140);
    ASSERT_NE(page.bandwidthPage(), nullptr);
    // The page is a new widget with no memory of the entry, so the one line in its list comes from
    // the file.
    EXPECT_EQ(page.bandwidthPage()->findChild<QListWidget*>(QStringLiteral("GeneralList"))->count(), 1);
    // Selecting the mover again replaced the panel's pages and deleted the old scheduler with
    // them.
    EXPECT_TRUE(shown.isNull());
    select(240);
    EXPECT_EQ(page.bandwidthPage(), nullptr);
    EXPECT_FALSE(tabTexts(*panel).contains(QStringLiteral("Bandwidth")));
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

TEST_F(DataFlowTest, ThePagesStoreDeleteAsksThenHoldsTheFileBackUntilTheSave)
{
    {
        // Leaves the default store's definition behind, which is the first tab below.
        Page page;
    }
    ASSERT_TRUE(writeText(saves(QStringLiteral("000000002-Weekly.sto")), "<root><Store name=\"Weekly\"/></root>"));
    QByteArray const repositoryScreen =
        "<DetailsScreen filename=\"./images/datadestination-palette/repository.ui\"><ExtendedScreen "
        "filename=\"./images/datadestination-palette/repository-store.ui\"/>";
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")),
                          "<DataFlow><Section id=\"Data Flow 1\">" +
                              drawnNode(3, "RepositoryDestination", "r1@host-r", 240, QByteArray(), repositoryScreen) +
                              "</Section></DataFlow>"));
    QStringList questions;
    // Message boxes alone are answered here, and their text is kept so that the test can check
    // what was asked.
    ModalAnswerer yes([&questions](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr)
            return false;
        questions << box->text();
        box->button(QMessageBox::Yes)->click();
        return true;
    });
    // Built after the store and the flow have been written, since the page reads both when it
    // starts.
    Page page;
    DefineArea* const canvas = page.canvas();
    // The node was drawn at x 240 and y 40, so this point lies on it.
    canvas->graph().selectNodeAt(QPoint(250, 50), false, canvas->currentSection());
    canvas->refreshDetailsScreen();
    DataFlowAttributeArea* const panel = page.attributeArea();
    ASSERT_EQ(tabTexts(*panel), (QStringList{QStringLiteral("Default Repository Store"), QStringLiteral("Weekly")}));
    panel->setCurrentTab(1);
    // The question is modal and is answered with Yes while this call runs, so the results can be
    // checked on the next line.
    page.deleteStoreAction()->trigger();
    EXPECT_EQ(questions, QStringList{QStringLiteral("Are you sure you want to delete this destination?")});
    // The delete is noted by file name and is carried out by the save.
    EXPECT_EQ(page.pendingStoreDeletes(), QStringList{QStringLiteral("000000002-Weekly.sto")});
    // The page is gone at once, the file stays until the save.
    EXPECT_EQ(tabTexts(*panel), QStringList{QStringLiteral("Default Repository Store")});
    EXPECT_TRUE(QFileInfo::exists(saves(QStringLiteral("000000002-Weekly.sto"))));
    ASSERT_TRUE(page.save());
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("000000002-Weekly.sto"))));
    // Checked again after the save: with the pending list now empty, the tab would come back if
    // the file were still there.
    EXPECT_EQ(tabTexts(*panel), QStringList{QStringLiteral("Default Repository Store")});
    // A read-only view deletes nothing.
    page.setReadOnly(true);
    // Both actions are off as soon as the page is read-only, although a store tab is still shown.
    EXPECT_FALSE(page.deleteStoreAction()->isEnabled());
    EXPECT_FALSE(page.editStoreAction()->isEnabled());
}
