// The data-flow page against a live suite: the master's hub and node
// manager, and a second node admitted with filter, mirror and repository
// roles. The palettes fill from the real node manager's node lists; a flow
// drawn from them is saved and compiled by the real rules compiler.

#include "ui/dataflow.h"
#include "ui/dataflowattributearea.h"
#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/tests/consolesuite.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/palettedrag.h"
#include "ui/policycheckbox.h"

#include "nodewarden/tests/suiteconsole.h"
#include "test/support/msgwait.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QTcpSocket>

#include <memory>

using Quarn::XmlList;

namespace {

// The palettes show this machine as n1, the part before the at sign, and keep the whole name as
// data of the entry. Lookups, role choices and file checks here all use the whole name.
QString const NODE = QStringLiteral("n1@host-x");
// The limit for one wait on the live processes, in seconds. QProcess counts in milliseconds, so
// the wait for the compiler multiplies it to 120000.
int const WAIT_SECONDS = 120;

// A file that cannot be opened gives an empty array, just like an empty file. Two missing files
// would therefore compare equal, so existence has to be asserted before contents are compared.
QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "text name" of each palette entry.
QStringList entriesOf(DynamicPalette const* palette)
{
    QStringList out;
    // Rows are taken in display order, so a comparison with an expected list checks the order and
    // the number of entries too.
    for (int row = 0; row < palette->count(); ++row) {
        QListWidgetItem const* const item = palette->item(row);
        // Text n1 with the name n1@host-x becomes "n1 n1@host-x". The name is needed because the
        // visible text drops the host.
        out << item->text() + QLatin1Char(' ') + item->data(DynamicPalette::uiNameRole).toString();
    }
    return out;
}

// The second node may capture, mirror and keep a repository; the master
// only captures.
class DataFlowSuiteTest : public ConsoleSuite::SuiteTest {
protected:
    QString secondMachine() const override { return NODE; }
    QString consoleName() const override { return QStringLiteral("DataFlowSuite"); }
    QStringList rolesOf(HubNode const& node) const override
    {
        // Any machine other than NODE gets Filter alone. This is why the expected destinations
        // hold no master, while the expected sources hold both machines.
        if (node.machine() == NODE)
            return {QStringLiteral("Filter"), QStringLiteral("Mirror"), QStringLiteral("Repository")};
        return {QStringLiteral("Filter")};
    }

    // Until the master's node manager has reached the second node.
    void waitForSecondNode()
    {
        // A console of its own, started against the master, does the watching, so the wait needs
        // no data-flow page and ends with this function.
        suite::Console watcher;
        ASSERT_TRUE(watcher.start(master()));
        XmlList const info = watcher.nodeInfoUntil([](XmlList const& got) {
            return suite::stateOf(got, NODE, QStringLiteral("HubState")) == QLatin1String("Connected");
        });
        // The predicate above only ends the wait; this assertion decides on the list that came
        // back. ASSERT leaves just this helper, so a caller has to look at HasFatalFailure()
        // before it goes on.
        ASSERT_EQ(suite::stateOf(info, NODE, QStringLiteral("HubState")), QStringLiteral("Connected"));
    }

    // Static members of class type need a definition outside the class, which follows below. They
    // are shared by all tests of the fixture and never changed.
    static QStringList const DESTINATIONS;
    static QStringList const SOURCES;
};

// The second node is listed twice, once as a repository and once as a mirror. Both entries have
// the same text and name, so this list cannot tell them apart; the test looks at the icon of row 0
// for that.
QStringList const DataFlowSuiteTest::DESTINATIONS{QStringLiteral("n1 n1@host-x"), QStringLiteral("n1 n1@host-x")};
// The group comes first and the machines follow. Sales exists only where a test has written
// Sales.res, so a test without that file must not wait for this list.
QStringList const DataFlowSuiteTest::SOURCES{QStringLiteral("Sales Sales"), QStringLiteral("master master@0001"),
                                              QStringLiteral("n1 n1@host-x")};

} // namespace

void prepareConsoleTests() {}

TEST_F(DataFlowSuiteTest, ThePalettesFillFromTheNodeManagerAndTakeNoOtherReplies)
{
    // The group file is written before the page is built, so that the first fill of the source
    // palette can already contain Sales.
    ASSERT_TRUE(RulesBuilderTest::writeText(
        saves(QStringLiteral("Sales.res")),
        "<root><Group name=\"Sales\" type=\"Server\"><Node name=\"master@0001\"/></Group></root>"));
    waitForSecondNode();
    if (HasFatalFailure())
        return;
    // Created before the page, so that message boxes raised while the page is being built are
    // recorded as well. The test ends by checking that there were none.
    BoxRecorder boxes;
    DataFlow page;
    // Both palettes must match in full at the same moment, so a half-filled palette does not end
    // the wait. On failure the message shows what the palettes held.
    ASSERT_TRUE(serveUntil(
        [&] {
            return entriesOf(page.destinationPalette()) == DESTINATIONS && entriesOf(page.sourcePalette()) == SOURCES;
        },
        WAIT_SECONDS))
        << entriesOf(page.destinationPalette()).join(QLatin1Char('|')).toStdString() << " / "
        << entriesOf(page.sourcePalette()).join(QLatin1Char('|')).toStdString();
    // The node both mirror- and repository-capable: a repository first.
    EXPECT_EQ(page.destinationPalette()->item(0)->data(DynamicPalette::uiIconFileRole).toString(),
              QStringLiteral("repository.png"));

    // The real node manager's answer to another cookie, and a list under
    // the page's cookie sent from this console itself, are not taken.
    QStringList arrived;
    // Keeps the cookie of each NodeInfoReply that reaches this console. Without this record an
    // empty palette could simply mean that the replies had not arrived yet.
    Quarn::ManageMsgHandlers watch;
    watch.add(QStringLiteral("NodeInfoReply"),
              Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&arrived](Quarn::Msg const& msg) {
                  arrived << msg.getCookie();
                  // The message is reported as not handled so that it stays available to the
                  // page's own handler. If it were consumed here, the check for an empty palette
                  // would prove nothing.
                  return Quarn::eMsgResultNotHandled;
              })));
    // Starting from an empty palette, a single reply taken by mistake shows up as an entry.
    page.sourcePalette()->clear();
    XmlList request = XmlList();
    request.clear();
    XmlList states;
    states.clear();
    states.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    request.set(QStringLiteral("States"), states, XmlList::eSetModify);
    Quarn::Msg asked(Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                     QStringLiteral("NodeInfoRequest"), request);
    // The answer comes back under the cookie of its request, and the wait below looks for exactly
    // this string.
    asked.setCookie(QStringLiteral("DataFlowSuiteOwnRequest"));
    ASSERT_TRUE(asked.send(false));
    XmlList forgedBody;
    forgedBody.clear();
    XmlList machine;
    machine.clear();
    machine.set(QStringLiteral("Name"), QStringLiteral("forged@host-z"), XmlList::eSetModify);
    forgedBody.set(QStringLiteral("Machine"), machine, XmlList::eSetCreate);
    // This message goes to the console's own address with the type and the cookie the page
    // expects. It differs from a real answer in its sender, which is what the page has to notice.
    Quarn::Msg forged(Quarn::Context::address(), QStringLiteral("NodeInfoReply"), forgedBody);
    forged.setCookie(DataFlow::FILTER_COOKIE);
    ASSERT_TRUE(forged.send(false));
    // The palette is judged only after both replies have been seen, whichever comes first.
    ASSERT_TRUE(serveUntil(
        [&] {
            return arrived.contains(QStringLiteral("DataFlowSuiteOwnRequest")) &&
                   arrived.contains(DataFlow::FILTER_COOKIE);
        },
        WAIT_SECONDS))
        << arrived.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(page.sourcePalette()->count(), 0) << entriesOf(page.sourcePalette()).join(QLatin1Char('|')).toStdString();

    // A refresh asks again and fills the palette anew.
    page.refresh();
    // Comparing the whole list also shows that the refill leaves no duplicates and nothing of the
    // forged machine.
    ASSERT_TRUE(serveUntil([&] { return entriesOf(page.sourcePalette()) == SOURCES; }, WAIT_SECONDS))
        << entriesOf(page.sourcePalette()).join(QLatin1Char('|')).toStdString();
    // Both default definitions made, and a later start leaves them alone
    // (its node lists reach the first page as well, as they should).
    QString const mirror = saves(QStringLiteral("000000000-Default Mirror Destination.des"));
    QString const store = saves(QStringLiteral("000000000-Default Repository Store.sto"));
    ASSERT_TRUE(QFileInfo::exists(mirror));
    ASSERT_TRUE(QFileInfo::exists(store));
    // The mirror definition gets contents that no default would have, while the store keeps what
    // the page wrote. Building another page must leave both as they are, the edited file and the
    // untouched one.
    ASSERT_TRUE(RulesBuilderTest::writeText(mirror, "<root><Destination name=\"mine\"/></root>"));
    QByteArray const storeBytes = readBytes(store);
    {
        // Building the page is the whole step. It is destroyed at the end of this block, before
        // the files are read back.
        DataFlow later;
    }
    EXPECT_EQ(readBytes(mirror), QByteArray("<root><Destination name=\"mine\"/></root>"));
    EXPECT_EQ(readBytes(store), storeBytes);

    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

// Draws source, mover and repository in a row, ticks the policy nightly along the way and saves.
// The compiler then runs as a process of its own, so the page and the compiler meet only through
// the saved files.
TEST_F(DataFlowSuiteTest, AFlowDroppedFromThePalettesIsSavedAndCompiled)
{
    // The policy to tick, as the policy page saves it.
    for (char const* name : {"nightly.plc", "nightly.cls", "nightly.opr", "Nightly.sch", "holidays.cal"}) {
        QString text = RulesBuilderTest::readText(RulesBuilderTest::FIXTURES + QStringLiteral("/home/saves/") +
                                                  QString::fromLatin1(name));
        // The fixture files carry a mark where the path of the saves directory belongs. It is
        // replaced by this test's directory before the copy is written.
        text.replace(RulesBuilderTest::SAVES_MARK, saves());
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QString::fromLatin1(name)), text.toUtf8())) << name;
    }
    waitForSecondNode();
    if (HasFatalFailure())
        return;
    BoxRecorder boxes;
    {
        // The page lives only in this block, so the compiler later works from what is on disk and
        // not from anything the page still holds.
        DataFlow page;
        // No Sales group is written in this test, so it waits for the rows it will drag instead of
        // comparing with SOURCES.
        ASSERT_TRUE(serveUntil(
            [&] { return page.destinationPalette()->count() == 2 && rowOf(page.sourcePalette(), NODE) >= 0; },
            WAIT_SECONDS));
        DefineArea* const canvas = page.canvas();
        QString const section = canvas->currentSection();
        // Each point serves several times: for the drop, for resting on the node while the next
        // one is dragged, and for selecting it later. Moving a point therefore moves all of these
        // together.
        QPoint const sourceAt(100, 100);
        QPoint const moverAt(250, 100);
        QPoint const repositoryAt(400, 100);
        {
            // A drag that names no palette of the page is refused.
            std::unique_ptr<QMimeData> data(
                page.sourcePalette()->dragPayload(page.sourcePalette()->item(rowOf(page.sourcePalette(), NODE))));
            // The event does not own the mime data, so the unique_ptr above has to outlive it. It
            // is sent directly, without PaletteDrag, because it must lack the palette's name.
            QDragEnterEvent event(sourceAt, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &event);
            EXPECT_FALSE(event.isAccepted());
        }
        {
            PaletteDrag drag(canvas, page.sourcePalette(), rowOf(page.sourcePalette(), NODE));
            ASSERT_TRUE(drag.enter(sourceAt));
            ASSERT_TRUE(drag.drop(sourceAt));
        }
        ASSERT_EQ(canvas->nodeCount(), 1);
        int const moverRow = rowOf(page.moverPalette(), QStringLiteral("Continuous"));
        ASSERT_GE(moverRow, 0);
        {
            PaletteDrag drag(canvas, page.moverPalette(), moverRow);
            ASSERT_TRUE(drag.enter(moverAt));
            // Resting on the source during the drag is what links the two nodes; the drop itself
            // happens at the mover's own point, 150 pixels further right.
            ASSERT_TRUE(drag.restOn(sourceAt));
            ASSERT_TRUE(drag.drop(moverAt));
        }
        ASSERT_EQ(canvas->nodeCount(), 2);
        {
            // The repository entry comes before the mirror entry.
            PaletteDrag drag(canvas, page.destinationPalette(), 0);
            ASSERT_TRUE(drag.enter(repositoryAt));
            ASSERT_TRUE(drag.restOn(moverAt));
            ASSERT_TRUE(drag.drop(repositoryAt));
        }
        ASSERT_EQ(canvas->nodeCount(), 3);
        // Indices follow the order of the drops: 0 is the source, 1 the mover and 2 the
        // repository.
        QDomElement const source = canvas->graph().nodeAt(0, section);
        QDomElement const mover = canvas->graph().nodeAt(1, section);
        QDomElement const repository = canvas->graph().nodeAt(2, section);
        // The dropped nodes keep the whole machine name.
        EXPECT_EQ(source.attribute(QStringLiteral("name")), NODE);
        EXPECT_EQ(repository.attribute(QStringLiteral("name")), NODE);
        EXPECT_EQ(repository.attribute(QStringLiteral("type")), QStringLiteral("RepositoryDestination"));
        EXPECT_TRUE(hasConnectionTo(source, mover, QStringLiteral("from")));
        EXPECT_TRUE(hasConnectionTo(mover, repository, QStringLiteral("from")));

        // The policy ticked on the source, and on the repository's default store.
        DataFlowAttributeArea* const panel = page.attributeArea();
        // The selection is changed on the graph itself and not by a mouse click, so the details
        // have to be refreshed explicitly before the panel shows the boxes of the new node.
        auto const select = [&](QPoint const& at) {
            canvas->graph().clearSelection(section);
            canvas->graph().selectNodeAt(at, false, section);
            canvas->refreshDetailsScreen();
        };
        select(sourceAt);
        // A box is found by its object name, "PolicyCheckBox" followed by the policy name, so
        // nightly gives PolicyCheckBoxnightly.
        auto* const sourceBox = panel->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(sourceBox, nullptr);
        sourceBox->click();
        // The mover routes what reaches it on to the store.
        select(moverAt);
        auto* const moverBox = panel->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(moverBox, nullptr);
        // Nobody has clicked this box: the tick is expected to come from the source that feeds the
        // mover.
        EXPECT_TRUE(moverBox->isChecked());
        page.storeSelectedAttributes();
        select(repositoryAt);
        ASSERT_GE(panel->count(), 1);
        // The tab carries the name of the default store file, without its leading number and its
        // extension.
        EXPECT_EQ(panel->tabText(0), QStringLiteral("Default Repository Store"));
        QStringList names;
        for (QCheckBox const* box : panel->findChildren<QCheckBox*>())
            names << box->objectName();
        // The search is limited to the first tab, so a box of the same name elsewhere in the panel
        // cannot be picked. The names collected above serve only the failure message.
        auto* const storeBox =
            panel->tabWorkingArea(0)->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBoxnightly"));
        ASSERT_NE(storeBox, nullptr) << names.join(QLatin1Char('|')).toStdString();
        storeBox->click();
        page.storeSelectedAttributes();
        ASSERT_TRUE(page.save());
    }
    // Checked after the page is gone, so boxes raised while it was being destroyed count too.
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(readBytes(saves(QStringLiteral("policy-assignments.pla"))).contains(NODE.toUtf8()));

    // A hub port bound here and never listened on: the compiler runs alone.
    QTcpSocket refusing;
    // Port 0 lets the system choose a free port. The socket must stay in scope until the compiler
    // has ended, otherwise another process could take the port and listen on it.
    ASSERT_TRUE(refusing.bind(QHostAddress::LocalHost, 0));
    // The compiler gets the environment of the master, so both work on the same installation; the
    // hub port alone is replaced.
    QProcessEnvironment environment = master().environment();
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
    QProcess compiler;
    compiler.setProcessEnvironment(environment);
    compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
    // This is also false when the program could not be started at all, so the checks below see a
    // process that really ran.
    ASSERT_TRUE(compiler.waitForFinished(WAIT_SECONDS * 1000));
    QString const errors = QString::fromUtf8(compiler.readAllStandardError());
    EXPECT_EQ(compiler.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(compiler.exitCode(), 0) << errors.toStdString();
    // Problems written to the error output fail the test even when the exit code is 0. The search
    // is case-sensitive.
    EXPECT_FALSE(errors.contains(QStringLiteral("Error"))) << errors.toStdString();
    // The output directory is named after the whole machine name. On failure the saved flow is
    // printed beside the compiler's messages.
    EXPECT_TRUE(QFileInfo(Quarn::FixedPath::masterRulesNew() + QLatin1Char('/') + NODE).isDir())
        << errors.toStdString() << readBytes(saves(QStringLiteral("dataflow.dfl"))).constData();
}
