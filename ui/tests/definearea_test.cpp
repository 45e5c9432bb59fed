// The canvas: palette drops, keys, pointer editing, painting probes on
// grabbed images, the policy preview, and the definition dialog.

#include "ui/attributedialog.h"
#include "ui/definearea.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// The same name goes to the canvas as its palette and serves as the default answer for the drag
// source, so a drop counts as the canvas's own until a test changes msSource.
QString const PALETTE = QStringLiteral("datasource-palette");

// The canvas with its source-name step answered and its menus recorded.
class Canvas : public DefineArea {
public:
    // Only the flags that tests vary are parameters, in the order DefineArea takes them. The
    // animation flag comes last and defaults to true, so a test must pass false to get a canvas
    // without a policy preview.
    Canvas(bool listMode, bool movable, bool connectable, bool multiSelect, bool deleteConnections,
           bool sectionsRequired, bool grid, bool animation = true)
        : DefineArea(PALETTE, nullptr, MenuActionsList(), QStringLiteral("Data flow"), listMode, movable, connectable,
                     multiSelect, deleteConnections, sectionsRequired, grid, false, true, false, animation)
    {
        // Tests rely on this exact size: the drop marker limits are counted from 800 and 600, and
        // the grey background is probed at (790, 590).
        resize(800, 600);
    }
    // Read again for each drag event, so a test can turn the canvas's own palette into a foreign
    // one before it sends the drag.
    QString msSource = PALETTE;
    // Grows with each paint and is never emptied here. A test that wants the labels of one
    // particular grab clears it first.
    QStringList mtLabels;
    // Stands in for the user of a modal dialog. While it is empty, runDialog answers false at
    // once, so no test can hang waiting for input.
    std::function<bool(QDialog&)> mfDialog;
    using DefineArea::compactLabel;

protected:
    // Events built by hand carry no source widget to ask for a name, so the answer has to come
    // from the test.
    QString dragSourceName(QDropEvent const*) const override { return msSource; }
    bool runDialog(QDialog& dialog) override { return mfDialog ? mfDialog(dialog) : false; }
    void drawLabelText(QPainter& painter, QRect const& box, int flags, QString const& text) override
    {
        // The text is noted before the base class draws it, so the list shows what reached the
        // painter, already cut where cutting applies, and the grabbed pixels stay the same.
        mtLabels.append(text);
        DefineArea::drawLabelText(painter, box, flags, text);
    }
};

// The data-flow page's canvas: movable, connectable, multi-select, sections, grid.
std::unique_ptr<Canvas> dataFlowCanvas()
{
    // After listMode = false all six flags are on. Most other tests spell out the same set but
    // with the last two off, which gives a canvas that needs no section and does not snap.
    return std::make_unique<Canvas>(false, true, true, true, true, true, true);
}

// Builds one node as graph file text. The inner bytes land inside the node after its coordinates,
// which is where tests put landing zones, connections, labels and saved values. Nothing is
// escaped, so names must already be valid inside an XML attribute.
QByteArray nodeText(int id, char const* type, char const* name, int x, int y, QByteArray const& inner = {})
{
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
           "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\"/>" + inner + "</Node>";
}

// Describes one end of a connection only. A whole connection from 1 to 2 needs linkText("from", 2)
// inside node 1 and linkText("to", 1) inside node 2.
QByteArray linkText(char const* direction, int id)
{
    return QByteArray("<Connection type=\"Flow\" direction=\"") + direction + "\" id=\"" + QByteArray::number(id) +
           "\"><Connect from=\"east\" to=\"west\"/></Connection>";
}

// The accepted type is written twice, as the type of the rules and as their single entry, so the
// two always agree. A node carrying the default zone takes a DataMover.
QByteArray zoneText(char const* accepts = "DataMover")
{
    return QByteArray("<LandingZone type=\"Flow\" paintType=\"true\" count=\"0\" multiconnect=\"true\">"
                      "<Offset x=\"64\" y=\"0\"/><Connect from=\"east\" to=\"west\"/><Rules type=\"") +
           accepts + "\" firstColumnOnly=\"false\"><Entry type=\"" + accepts + "\"/></Rules></LandingZone>";
}

// Builds the saved state of a node's details screen with one ticked box per policy, all on one
// page. An empty list gives an empty page.
QByteArray policyValues(QStringList const& policies)
{
    QByteArray boxes;
    // The policy name becomes part of the element name as well as an attribute value, so it must
    // hold only characters allowed in an XML name; a space would break the file.
    for (QString const& policy : policies)
        boxes += "<PolicyCheckBox" + policy.toUtf8() + " type=\"QCheckBox\" value=\"Checked\" policyname=\"" +
                 policy.toUtf8() + "\"/>";
    return "<DetailsScreen><UiValues><Page>" + boxes + "</Page></UiValues></DetailsScreen>";
}

// Packs a palette item the way a drag carries it. The pixmap needs a running GUI application, so
// this cannot be called from a static initialiser.
QByteArray itemPayload(QByteArray const& templateText)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    QPixmap icon(32, 32);
    icon.fill(Qt::magenta);
    // QDataStream stores no field names, so the reader must take out the icon, the caption and the
    // template in exactly this order and with these types.
    stream << icon << QStringLiteral("Item") << templateText;
    return bytes;
}

// One drag operation from a palette. The events hold only a pointer to the mime data, so the
// object owns it and must outlive each event it sends; the same object can then serve enter, move
// and drop in turn.
struct Drag {
    QMimeData moData;
    explicit Drag(QByteArray const& templateText = "<Node type=\"ResourceNode\" name=\"src\"/>")
    {
        moData.setData(QStringLiteral("image/item"), itemPayload(templateText));
    }
    // Returns the canvas's verdict on the drag. Positions are in widget coordinates here and in
    // the two methods below.
    bool enter(QWidget& canvas, QPoint const& at)
    {
        QDragEnterEvent event(at, Qt::CopyAction, &moData, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&canvas, &event);
        return event.isAccepted();
    }
    // Returns nothing because the tests read the effect of a move from the canvas: the picked
    // node, the cord or the painted marker.
    void move(QWidget& canvas, QPoint const& at)
    {
        QDragMoveEvent event(at, Qt::CopyAction, &moData, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&canvas, &event);
    }
    bool drop(QWidget& canvas, QPoint const& at)
    {
        QDropEvent event(QPointF(at), Qt::CopyAction, &moData, Qt::LeftButton, Qt::NoModifier);
        // Cleared explicitly so that a true result can only come from the canvas accepting the
        // drop.
        event.setAccepted(false);
        QCoreApplication::sendEvent(&canvas, &event);
        return event.isAccepted();
    }
};

// A graph file in a scratch folder, loaded into the canvas.
bool loadText(DefineArea& canvas, QTemporaryDir const& dir, QByteArray const& text)
{
    // The file name is fixed, so a second load with the same folder overwrites the first graph.
    // DeleteCopyPaste does this when it loads its list canvas.
    QString const path = dir.filePath(QStringLiteral("g.dfl"));
    QFile file(path);
    // A short write counts as a failure too; otherwise a truncated graph could show up later as a
    // puzzling test result.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    // Closing flushes the buffered text. Without it the canvas could read an empty or partial
    // file.
    file.close();
    return canvas.loadGraph(path);
}

// Yields a null element when no node with the id is filled in. A QDomElement refers to the
// document's own node, so tests fetch it again after an edit to be sure of seeing the current
// graph.
QDomElement nodeById(DefineArea& canvas, int id)
{
    QDomElement node;
    canvas.graph().findNodeById(id, node);
    return node;
}

// Compares the channels one by one and ignores alpha. With wanted red 224 and tolerance 6, values
// from 218 to 230 pass; tolerance 0 asks for the exact colour.
bool isColour(QImage const& image, QPoint const& at, QColor const& wanted, int tolerance = 40)
{
    QColor const got = image.pixelColor(at);
    return std::abs(got.red() - wanted.red()) <= tolerance && std::abs(got.green() - wanted.green()) <= tolerance &&
           std::abs(got.blue() - wanted.blue()) <= tolerance;
}

// True when some pixel of the frame drawn at q - (2, 2), 36 x 36, has the colour.
bool frameHasColour(QImage const& image, QPoint const& q, QColor const& wanted)
{
    // Walks the top edge and the left edge together, from 2 pixels before q to 33 after it. One
    // matching pixel is enough, so a false answer means that neither edge shows the colour
    // anywhere.
    for (int k = 0; k < 36; ++k) {
        if (isColour(image, QPoint(q.x() - 2 + k, q.y() - 2), wanted) ||
            isColour(image, QPoint(q.x() - 2, q.y() - 2 + k), wanted))
            return true;
    }
    return false;
}

} // namespace

// -- drops ---------------------------------------------------------------------------------

TEST(DefineAreaDrop, GridDropSnapsAndAnnounces)
{
    auto canvas = dataFlowCanvas();
    // This canvas requires sections, so without a current one the drag would already be refused on
    // entry.
    ASSERT_TRUE(canvas->addSection(QStringLiteral("s")));
    // The spies must exist before the drag starts, as they record only what is emitted after their
    // construction.
    QSignalSpy attributes(canvas.get(), &DefineArea::getAttributes);
    QSignalSpy added(canvas.get(), &DefineArea::addedNode);
    Drag drag;
    ASSERT_TRUE(drag.enter(*canvas, QPoint(20, 20)));
    EXPECT_TRUE(canvas->dragOver());
    EXPECT_TRUE(drag.drop(*canvas, QPoint(20, 20)));
    ASSERT_EQ(canvas->nodeCount(), 1);
    ASSERT_EQ(added.count(), 1);
    // The id comes from the signal rather than being assumed, so the test does not depend on how
    // the graph numbers nodes.
    int const id = added.at(0).at(0).toInt();
    QDomElement const node = nodeById(*canvas, id);
    EXPECT_EQ(nodeCoords(node), QPoint(36, 52));
    // (20, 20) snapped is (52, 68), the icon centred on it.
    EXPECT_EQ(nodeCoords(node) + QPoint(16, 16), QPoint(52, 68));
    // Only the last request for attributes is checked: it must name this canvas and carry true.
    ASSERT_FALSE(attributes.isEmpty());
    EXPECT_EQ(attributes.last().at(0).toString(), canvas->identifier());
    EXPECT_TRUE(attributes.last().at(1).toBool());
    EXPECT_FALSE(canvas->dragOver());
}

TEST(DefineAreaDrop, RefusedDrops)
{
    // Each row breaks a single condition for taking a drop and leaves the others met, so a failure
    // points at one rule.
    struct Case {
        char const* mpcName;
        bool mbPreview;
        bool mbOtherSource;
        bool mbSection;
    };
    for (Case const& c : {Case{"preview mode", true, false, true}, Case{"another palette", false, true, true},
                          Case{"no current section", false, false, false}}) {
        SCOPED_TRACE(c.mpcName);
        auto canvas = dataFlowCanvas();
        if (c.mbSection)
            ASSERT_TRUE(canvas->addSection(QStringLiteral("s")));
        canvas->setPreviewMode(c.mbPreview);
        if (c.mbOtherSource)
            canvas->msSource = QStringLiteral("operations-palette");
        QSignalSpy added(canvas.get(), &DefineArea::addedNode);
        Drag drag;
        EXPECT_FALSE(drag.enter(*canvas, QPoint(200, 200)));
        // Qt would not deliver a drop after a refused enter. Sending it anyway shows that the drop
        // itself adds nothing, whatever the enter handler decided.
        drag.drop(*canvas, QPoint(200, 200));
        EXPECT_EQ(canvas->nodeCount(), 0);
        EXPECT_EQ(added.count(), 0);
    }
    // After a section is shown the same drag is taken.
    auto canvas = dataFlowCanvas();
    // One drag and one canvas are used for both attempts, so the added section is the only
    // difference between refusal and acceptance.
    Drag drag;
    EXPECT_FALSE(drag.enter(*canvas, QPoint(200, 200)));
    canvas->addSection(QStringLiteral("s"));
    EXPECT_TRUE(drag.enter(*canvas, QPoint(200, 200)));
}

TEST(DefineAreaDrop, NearTheEdgeAddsNothingButResets)
{
    // Neither sections nor grid: the drag is not refused for want of a section, and x = 10 is not
    // snapped away from the edge.
    auto canvas = std::make_unique<Canvas>(false, true, true, true, true, false, false);
    Drag drag;
    ASSERT_TRUE(drag.enter(*canvas, QPoint(10, 300)));
    // The drop is accepted although it adds no node, and the drag state must still be cleared, or
    // the canvas would go on behaving as if an item hovered over it.
    EXPECT_TRUE(drag.drop(*canvas, QPoint(10, 300)));
    EXPECT_EQ(canvas->nodeCount(), 0);
    EXPECT_FALSE(canvas->dragOver());
}

TEST(DefineAreaDrop, RestingOnAnAcceptingNodePicksIt)
{
    QTemporaryDir dir;
    auto canvas = std::make_unique<Canvas>(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(*canvas, dir, "<root>" + nodeText(1, "ResourceNode", "src", 100, 100, zoneText()) +
                                           nodeText(2, "Other", "x", 300, 300) + "</root>"));
    // The dragged type matches what the zone of node 1 accepts. Node 2 has no zone at all, which
    // makes it the counterexample.
    Drag drag("<Node type=\"DataMover\" name=\"M\"/>");
    ASSERT_TRUE(drag.enter(*canvas, QPoint(400, 400)));
    // A node that takes nothing of the kind is not picked.
    drag.move(*canvas, QPoint(310, 310));
    // Called directly to make the pick happen now, so the negative case needs no waiting for
    // something that must not occur.
    canvas->toggleNodeForConnection();
    EXPECT_TRUE(canvas->connectNodePos().isNull());
    drag.move(*canvas, QPoint(110, 110));
    // Moving onto the node is not enough by itself. The pick follows only once the pointer has
    // rested there and events have been processed, hence the wait below.
    EXPECT_TRUE(canvas->connectNodePos().isNull());
    ASSERT_TRUE(processUntil([&] { return !canvas->connectNodePos().isNull(); }, 5000));
    EXPECT_EQ(canvas->connectNodePos(), QPoint(100, 100));
    EXPECT_TRUE(canvas->connectMarker());

    // The icon of node 1 covers x from 100 to 131, so 133 lies just to its right. The cord starts
    // at the node's east anchor, (100 + 35, 100 + 16) = (135, 116), and ends at the pointer.
    drag.move(*canvas, QPoint(133, 110));
    EXPECT_TRUE(canvas->drawingCord());
    EXPECT_EQ(canvas->cordStart(), QPoint(135, 116));
    EXPECT_EQ(canvas->cordEnd(), QPoint(133, 110));
    // Coming back by one pixel, from 133 to 132, already removes the cord, and it stays away over
    // the icon itself. The order matters: the cord is drawn when the loop begins.
    for (int x : {132, 100}) {
        drag.move(*canvas, QPoint(x, 110));
        EXPECT_FALSE(canvas->drawingCord()) << x;
    }
    // Space lets go of the picked node; leaving clears it too.
    QTest::keyClick(canvas.get(), Qt::Key_Space);
    EXPECT_TRUE(canvas->connectNodePos().isNull());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(canvas.get(), &leave);
    EXPECT_FALSE(canvas->dragOver());
}

// -- keys and pointer ----------------------------------------------------------------------

TEST(DefineAreaKeys, ArrowStepsFollowTheGrid)
{
    // With the grid an arrow moves a node by one cell, 32 across or 48 down; without it by 5
    // pixels either way.
    struct Case {
        bool mbGrid;
        Qt::Key meKey;
        QPoint moMoved;
    };
    for (Case const& c : {Case{true, Qt::Key_Right, QPoint(32, 0)}, Case{true, Qt::Key_Down, QPoint(0, 48)},
                          Case{true, Qt::Key_Left, QPoint(-32, 0)}, Case{true, Qt::Key_Up, QPoint(0, -48)},
                          Case{false, Qt::Key_Right, QPoint(5, 0)}, Case{false, Qt::Key_Down, QPoint(0, 5)},
                          Case{false, Qt::Key_Left, QPoint(-5, 0)}, Case{false, Qt::Key_Up, QPoint(0, -5)}}) {
        SCOPED_TRACE(testing::Message() << c.mbGrid << ' ' << c.meKey);
        QTemporaryDir dir;
        Canvas canvas(false, true, true, true, true, false, c.mbGrid);
        // The start lies on the grid used by drops: 228 = 36 + 6 * 32 and 244 = 52 + 4 * 48. A
        // grid step therefore lands on the next cell with no extra shift from snapping.
        ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "src", 228, 244) + "</root>"));
        // The graph was loaded without sections, so the section name is empty here and in the
        // other tests that load one this way.
        ASSERT_TRUE(canvas.graph().selectNodeAt(QPoint(230, 250), false, QString()));
        QSignalSpy changed(&canvas, &DefineArea::changed);
        QTest::keyClick(&canvas, c.meKey);
        EXPECT_EQ(nodeCoords(nodeById(canvas, 1)), QPoint(228, 244) + c.moMoved);
        // One key press reports one change, so a listener does not handle the same step twice.
        EXPECT_EQ(changed.count(), 1);
        // In preview mode an arrow moves nothing.
        canvas.setPreviewMode(true);
        // The node must still be one step from its start. Two steps would mean that preview mode
        // let the second press through.
        QTest::keyClick(&canvas, c.meKey);
        EXPECT_EQ(nodeCoords(nodeById(canvas, 1)), QPoint(228, 244) + c.moMoved);
    }
}

TEST(DefineAreaKeys, DeleteCopyPaste)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    // Node 1 has a schedule of its own.
    QString const schedule = dir.filePath(QStringLiteral("own.sch"));
    {
        QFile file(schedule);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file has to exist on disk, because pasting copies it. The enclosing block closes it
        // before the graph that names it is loaded.
        file.write("<Schedule/>");
    }
    QByteArray const scheduled = "<HasSchedule value=\"True\"/><ScheduleFile><Details filename=\"" +
                                 schedule.toUtf8() + "\"/></ScheduleFile>";
    ASSERT_TRUE(loadText(canvas, dir, "<root><Section id=\"s\">" + nodeText(1, "ResourceNode", "src", 100, 100, scheduled) +
                                          nodeText(2, "ResourceNode", "src", 300, 100) + "</Section></root>"));
    canvas.showSection(QStringLiteral("s"));
    auto const graphSection = QStringLiteral("s");
    // Nothing selected: the clipboard stays empty and a paste does nothing.
    EXPECT_FALSE(canvas.copyNodes());
    // Sends the real key, so the shortcut is tested together with the empty clipboard; the count
    // stays at the two loaded nodes.
    QTest::keyClick(&canvas, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(canvas.nodeCount(), 2);

    ASSERT_TRUE(canvas.graph().selectNodeAt(QPoint(110, 110), false, graphSection));
    QTest::keyClick(&canvas, Qt::Key_C, Qt::ControlModifier);
    ASSERT_EQ(canvas.clipboard().size(), 1);
    // Pasting twice after one copy shows that a paste does not use up the clipboard: 2 loaded
    // nodes + 2 pastes = 4.
    QTest::keyClick(&canvas, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&canvas, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(canvas.nodeCount(), 4);
    QSet<int> ids;
    // Here the first argument is a position in the section, not an id. Four different ids in the
    // set prove that no paste reused one.
    for (int i = 0; i < 4; ++i)
        ids.insert(canvas.graph().nodeId(i, graphSection));
    EXPECT_EQ(ids.size(), 4);
    // Each pasted copy has a schedule file of its own, copied from the original.
    QSet<QString> schedules;
    for (int id : ids) {
        // Node 2 was loaded without a schedule, so it has no file to compare.
        if (id == 2)
            continue;
        QString const file = canvas.scheduleFileForNode(id);
        EXPECT_FALSE(file.isEmpty()) << id;
        if (id != 1)
            EXPECT_TRUE(QFile::exists(file)) << id;
        schedules.insert(file);
    }
    // The original and its two copies make three paths. Fewer would mean that two nodes share a
    // file, and editing one schedule would change the other.
    EXPECT_EQ(schedules.size(), 3);

    // Deleting one of two nodes of the same type and name is not the last.
    QSignalSpy deleted(&canvas, &DefineArea::deletedNode);
    // The earlier selection is dropped so that Delete takes node 2 alone; the single signal
    // checked below depends on that.
    canvas.graph().clearSelection(graphSection);
    ASSERT_TRUE(canvas.graph().selectNodeAt(QPoint(310, 110), false, graphSection));
    QTest::keyClick(&canvas, Qt::Key_Delete);
    ASSERT_EQ(deleted.count(), 1);
    // The second argument tells whether the last node of that type and name went. Node 1 and its
    // copies are also ResourceNode \"src\", so it is false here and true only once the canvas is
    // emptied below.
    EXPECT_FALSE(deleted.at(0).at(1).toBool());
    EXPECT_EQ(canvas.nodeCount(), 3);
    canvas.selectAllNodes();
    QTest::keyClick(&canvas, Qt::Key_Backspace);
    EXPECT_EQ(canvas.nodeCount(), 0);
    EXPECT_TRUE(deleted.last().at(1).toBool());

    // A list-mode canvas copies nothing.
    Canvas list(true, false, false, true, false, false, false);
    ASSERT_TRUE(loadText(list, dir, "<root>" + nodeText(1, "ResourceNode", "src", 100, 100) + "</root>"));
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    // Makes sure something is selected, so the empty clipboard below comes from list mode and not
    // from an empty selection.
    EXPECT_EQ(list.selectionIds(QString()).size(), 1);
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(list.clipboard().isEmpty());
}

TEST(DefineAreaPointer, RubberBandSelects)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100) +
                                          nodeText(2, "ResourceNode", "b", 200, 100) +
                                          nodeText(3, "ResourceNode", "c", 500, 400) + "</root>"));
    // The press lands on free canvas, which starts a band; on a node it would start a move
    // instead. The band to (300, 200) takes in the nodes at (100, 100) and (200, 100) but not the
    // one at (500, 400).
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(canvas.rubberBand());
    QTest::mouseMove(&canvas, QPoint(300, 200));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(300, 200));
    EXPECT_FALSE(canvas.rubberBand());
    QList<int> selected = canvas.selectionIds(QString());
    // The order in which the band collects nodes is not part of the check, so the ids are sorted
    // before comparing.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (QList<int>{1, 2}));
}

TEST(DefineAreaPointer, DoubleClickConnects)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    // The zone of node 1 accepts a DataMover, which is the type of node 2. The zone of node 2 asks
    // for another type, so these zones allow the link only from 1 to 2.
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, zoneText()) +
                                          nodeText(2, "DataMover", "M", 300, 100, zoneText("MirrorDestination")) + "</root>"));
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(110, 110));
    // The double click starts a cord at node 1 and leaves it hanging; the next single click, on
    // node 2, finishes it and makes the connection.
    QTest::mouseDClick(&canvas, Qt::LeftButton, {}, QPoint(110, 110));
    EXPECT_TRUE(canvas.drawingCord());
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(310, 110));
    EXPECT_FALSE(canvas.drawingCord());
    EXPECT_TRUE(hasConnectionTo(nodeById(canvas, 1), nodeById(canvas, 2), QStringLiteral("from")));
    // A double click on empty canvas does nothing.
    QTest::mouseDClick(&canvas, Qt::LeftButton, {}, QPoint(600, 500));
    EXPECT_FALSE(canvas.drawingCord());
}

TEST(DefineAreaPointer, MoveReleasedOnANodeConnects)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, zoneText()) +
                                          nodeText(2, "DataMover", "M", 300, 100, zoneText("MirrorDestination")) + "</root>"));
    // A press on a node begins a move, and the place of release decides what it becomes: on an
    // accepting node a connection, on free canvas a new position.
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(110, 110));
    EXPECT_TRUE(canvas.movingNode());
    QTest::mouseMove(&canvas, QPoint(310, 110));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(310, 110));
    // The move is given up in favour of the connection, so the dragged node stays at its old
    // coordinates instead of covering the target.
    EXPECT_EQ(nodeCoords(nodeById(canvas, 1)), QPoint(100, 100));
    EXPECT_TRUE(hasConnectionTo(nodeById(canvas, 1), nodeById(canvas, 2), QStringLiteral("from")));

    // Released on free canvas the node moves.
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(310, 110));
    QTest::mouseMove(&canvas, QPoint(410, 310));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(410, 310));
    // The graph centres the moved icon on the pointer.
    EXPECT_EQ(nodeCoords(nodeById(canvas, 2)), QPoint(410 - 16, 310 - 16));
}

TEST(DefineAreaPointer, ZoomMapsWidgetToCanvas)
{
    // scaledPoint goes from widget to canvas by dividing: 100 / 0.5 = 200 and 51 / 0.5 = 102.
    // zoomedPoint goes back by multiplying and rounds: 101 * 0.5 = 50.5 becomes 51.
    EXPECT_EQ(DefineArea::scaledPoint(QPoint(100, 51), 0.5F), QPoint(200, 102));
    EXPECT_EQ(DefineArea::zoomedPoint(QPoint(200, 101), 0.5F), QPoint(100, 51));
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 200, 100) + "</root>"));
    canvas.zoom(50);
    // At 50 percent the click maps to (202, 102), inside the icon at (200, 100). Taken without
    // scaling, (101, 51) would miss it, so the selection proves the mapping.
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(101, 51));
    EXPECT_EQ(canvas.selectionIds(QString()), QList<int>{1});
}

TEST(DefineAreaPointer, TabNeverLeavesTheCanvas)
{
    Canvas canvas(false, true, true, true, true, false, false);
    // The event goes straight to event(), because that is where a plain QWidget turns Tab into a
    // change of focus. A true result means the canvas has consumed the key.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    EXPECT_TRUE(canvas.event(&tab));
}

TEST(DefineAreaConnections, VerticalConnectionIsNeverHit)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    // a's east anchor and c's west anchor share x = 135; b's line slopes.
    ASSERT_TRUE(loadText(canvas, dir,
                         "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, linkText("from", 3) + linkText("from", 2)) +
                             nodeText(2, "DataMover", "b", 403, 100, linkText("to", 1)) +
                             nodeText(3, "DataMover", "c", 138, 300, linkText("to", 1)) + "</root>"));
    // The line runs along x = 135 from y = 116 to y = 316. The points lie exactly on it, the last
    // one at its very end, and still none counts as a hit.
    for (int y : {150, 200, 316})
        EXPECT_FALSE(canvas.pickConnectionAt(QPoint(135, y), false)) << y;
    // The horizontal line from (135, 116) to (400, 116).
    EXPECT_FALSE(canvas.pickConnectionAt(QPoint(200, 112), false));
    EXPECT_FALSE(canvas.pickConnectionAt(QPoint(200, 120), false));
    EXPECT_TRUE(canvas.pickConnectionAt(QPoint(200, 117), false));
    EXPECT_EQ(canvas.selectedConnections().size(), 1);
    // A second pick with the flag set still reports a hit but takes the connection out of the
    // selection again, so the return value says hit, not selected.
    EXPECT_TRUE(canvas.pickConnectionAt(QPoint(200, 117), true));
    EXPECT_TRUE(canvas.selectedConnections().isEmpty());
}

TEST(DefineAreaConnections, RefreshAlongALoopEnds)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    // a -> b -> c -> a.
    ASSERT_TRUE(loadText(canvas, dir,
                         "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, linkText("from", 2) + linkText("to", 3)) +
                             nodeText(2, "DataMover", "b", 200, 100, linkText("to", 1) + linkText("from", 3)) +
                             nodeText(3, "MirrorDestination", "c", 300, 100, linkText("to", 2) + linkText("from", 1)) +
                             "</root>"));
    // Each request for attributes stands for one visited node. Following the loop without
    // remembering visited nodes would never end.
    QSignalSpy asked(&canvas, &DefineArea::getAttributes);
    for (char const* direction : {"from", "to"}) {
        asked.clear();
        canvas.refreshAlongConnections(nodeById(canvas, 1), QLatin1String(direction));
        // Each node of the loop once.
        EXPECT_EQ(asked.count(), 3) << direction;
    }
}

TEST(DefineAreaConnections, SavedAttributesOnlyForThisCanvas)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100) + "</root>"));
    // With a node selected, the foreign identifier is the one reason left for ignoring the values.
    canvas.graph().selectNodeAt(QPoint(110, 110), false, QString());
    QSignalSpy saved(&canvas, &DefineArea::savedAttributes);
    QDomDocument values;
    values.setContent(QByteArray("<UiValues><Page><x type=\"QLineEdit\" value=\"1\"/></Page></UiValues>"));
    canvas.saveAttributes(values.documentElement(), QStringLiteral("someone else"));
    EXPECT_EQ(saved.count(), 0);
}

// -- painting ------------------------------------------------------------------------------

TEST(DefineAreaPaint, SelectedNodeFrameIsBlueOnTheActiveCanvas)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100) + "</root>"));
    canvas.graph().selectNodeAt(QPoint(110, 110), false, QString());
    // grab() renders the widget into a pixmap without it being shown, so the painting tests need
    // no window on screen.
    QImage image = canvas.grab().toImage();
    EXPECT_FALSE(isColour(image, QPoint(98, 116), Qt::blue));
    // x = 98 is the left side of the frame, two pixels outside the icon, and y = 116 its middle.
    // Equal channels below 250 mean grey, which tells an inactive frame from both blue and the
    // white background.
    QColor const plain = image.pixelColor(98, 116);
    EXPECT_TRUE(plain.red() == plain.green() && plain.green() == plain.blue() && plain.red() < 250);
    canvas.setActive(true);
    image = canvas.grab().toImage();
    EXPECT_TRUE(isColour(image, QPoint(98, 116), Qt::blue));
    EXPECT_TRUE(isColour(image, QPoint(5, 5), Qt::white, 0));
}

TEST(DefineAreaPaint, SectionedCanvasWithoutSectionsIsGrey)
{
    auto canvas = dataFlowCanvas();
    QImage const image = canvas->grab().toImage();
    // Two nearly opposite corners with tolerance 0 show that the grey fills the canvas and is not
    // just a patch.
    EXPECT_TRUE(isColour(image, QPoint(5, 5), QColor(240, 240, 240), 0));
    EXPECT_TRUE(isColour(image, QPoint(790, 590), QColor(240, 240, 240), 0));
}

TEST(DefineAreaPaint, GroupFramesOnEverySection)
{
    QTemporaryDir dir;
    auto canvas = dataFlowCanvas();
    ASSERT_TRUE(loadText(*canvas, dir,
                         "<root><Section id=\"a\">" + nodeText(1, "ResourceGroup", "g", 100, 100) +
                             "<Group ParentId=\"1\">" + nodeText(2, "ResourceNode", "m", 100, 196) +
                             "</Group></Section><Section id=\"b\"/></root>"));
    // The rectangle comes from the graph, so the probe follows the frame if its margins change.
    QList<QRect> const frames = canvas->graph().groupRects();
    ASSERT_EQ(frames.size(), 1);
    // Two pixels in from the left edge and halfway down, past the outline but still near the side
    // of the frame.
    QPoint const probe(frames.first().left() + 2, frames.first().center().y());
    for (char const* section : {"a", "b"}) {
        // The group belongs to section \"a\", yet its frame must also be painted while \"b\" is
        // shown.
        canvas->showSection(QLatin1String(section));
        QImage const image = canvas->grab().toImage();
        EXPECT_TRUE(isColour(image, probe, QColor(QStringLiteral("#e0e0f0")), 6)) << section;
    }
}

TEST(DefineAreaPaint, DropMarkerTurnsRedNearTheEdges)
{
    Canvas canvas(false, true, true, true, true, false, false);
    Drag drag;
    ASSERT_TRUE(drag.enter(canvas, QPoint(300, 300)));
    struct Case {
        QPoint moAt;
        bool mbRed;
    };
    // The limit is 36 pixels from an edge: 36 is red and 37 is not. Counted from the far sides, x
    // = 764 is red and y = 563 is still green.
    for (Case const& c : {Case{QPoint(300, 300), false}, Case{QPoint(36, 300), true}, Case{QPoint(37, 300), false},
                          Case{QPoint(300, 36), true}, Case{QPoint(800 - 36, 300), true},
                          Case{QPoint(300, 600 - 37), false}}) {
        drag.move(canvas, c.moAt);
        QImage const image = canvas.grab().toImage();
        // The marker is centred on the pointer, so its 32 pixel icon begins 16 pixels up and to
        // the left.
        QPoint const q = c.moAt - QPoint(16, 16);
        // Both colours are checked each time; a missing frame would otherwise pass as \"not red\".
        EXPECT_EQ(frameHasColour(image, q, Qt::red), c.mbRed) << c.moAt.x() << ',' << c.moAt.y();
        EXPECT_EQ(frameHasColour(image, q, Qt::green), !c.mbRed) << c.moAt.x() << ',' << c.moAt.y();
    }
}

TEST(DefineAreaPaint, LabelsBesideIconsAreCutAndHoverLabelsWhole)
{
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    QByteArray const label = "<Label value=\"Finance documents\"/><ShowName at=\"south\"/>";
    QByteArray const twelve = "<Label value=\"Twelve chars\"/><ShowName at=\"north\"/>";
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, label) +
                                          nodeText(2, "ResourceNode", "b", 300, 100, twelve) + "</root>"));
    canvas.grab();
    // Labels longer than 12 characters keep their first 9 and get three dots: \"Finance
    // documents\" becomes \"Finance d...\". One with exactly 12 stays whole. The list also shows
    // that one grab paints each label once.
    EXPECT_EQ(canvas.mtLabels, (QStringList{QStringLiteral("Finance d..."), QStringLiteral("Twelve chars")}));
    canvas.mtLabels.clear();
    // A move with no button held counts as hovering, and (110, 110) lies on node 1, whose label
    // was cut.
    QMouseEvent move(QEvent::MouseMove, QPointF(110, 110), QPointF(110, 110), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &move);
    canvas.grab();
    // Only the last entry is compared, because the cut labels are painted again in the same grab,
    // before the hover label.
    EXPECT_EQ(canvas.mtLabels.last(), QStringLiteral("Finance documents"));
}

TEST(DefineAreaPaint, CompactLabelsAreCut)
{
    // 13 characters is the first length that is cut: 9 kept characters, here including the space,
    // and three dots.
    EXPECT_EQ(Canvas::compactLabel(QStringLiteral("Thirteen char")), QStringLiteral("Thirteen ..."));
    EXPECT_EQ(Canvas::compactLabel(QStringLiteral("Twelve chars")), QStringLiteral("Twelve chars"));
    EXPECT_EQ(Canvas::compactLabel(QString()), QString());
}

// -- preview ---------------------------------------------------------------------------------

TEST(DefineAreaPreview, BlobsPerStartedTenPixels)
{
    // The expected counts are one blob per started ten pixels plus four: 100 gives 10 + 4, 101
    // gives 11 + 4 and a length of 0 still gives 4.
    for (auto [length, blobs] : {std::pair{100, 14}, std::pair{101, 15}, std::pair{0, 4}}) {
        QTemporaryDir dir;
        Canvas canvas(false, true, true, true, true, false, false);
        // East anchor at x + 35, west anchor at x - 3.
        int const second = 100 + 38 + length;
        ASSERT_TRUE(loadText(canvas, dir,
                             "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, linkText("from", 2)) +
                                 nodeText(2, "DataMover", "b", second, 100, linkText("to", 1)) + "</root>"));
        int const used = canvas.animateConnection(nodeById(canvas, 1), nodeById(canvas, 2), 0, QStringLiteral("P"),
                                                  QStringLiteral("from"), false);
        // On a fresh canvas the returned number and the number of recorded steps must agree.
        EXPECT_EQ(used, blobs) << length;
        EXPECT_EQ(canvas.animationSteps().size(), blobs) << length;
    }
}

namespace {

// The file goes to the saves folder shared by the tests, not to a scratch folder, so the caller
// has to remove it. A failed ASSERT here leaves only this helper; the calling test runs on.
void writePolicy(QString const& name)
{
    QDir().mkpath(uiSavesPath());
    QFile file(uiSavesPath() + QStringLiteral("/") + name + QStringLiteral(".plc"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<root><Policy name=\"" + name.toUtf8() + "\"/></root>");
}

// Deletes all policy files in the saves folder. Tests call it before they start as well as at the
// end, since a failed ASSERT skips the final call and would leave policies for the next test.
void removePolicies()
{
    QDir saves(uiSavesPath());
    for (QString const& file : saves.entryList({QStringLiteral("*.plc")}, QDir::Files))
        saves.remove(file);
}

} // namespace

TEST(DefineAreaPreview, PoliciesPlayOneAfterTheOther)
{
    removePolicies();
    // Beta is written first on purpose, so Alpha playing first cannot be explained by the order of
    // writing.
    writePolicy(QStringLiteral("Beta"));
    writePolicy(QStringLiteral("Alpha"));
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    QByteArray const both = policyValues({QStringLiteral("Alpha"), QStringLiteral("Beta")});
    ASSERT_TRUE(loadText(canvas, dir,
                         "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, both + linkText("from", 2)) +
                             nodeText(2, "MirrorDestination", "d", 238, 100, both + linkText("to", 1)) + "</root>"));
    canvas.show();
    QSignalSpy hidden(&canvas, &DefineArea::hideAttributeArea);
    // The call is a toggle: this one starts the preview and hides the attribute area, the second
    // one below ends it and shows the area again.
    canvas.animatePolicy();
    EXPECT_TRUE(canvas.animationRunning());
    EXPECT_TRUE(canvas.previewMode());
    EXPECT_EQ(hidden.count(), 1);
    // -1 means not found. The loop keeps overwriting lastAlpha but sets firstBeta once, so
    // comparing the two proves that no step mixes the policies and none of Alpha comes after Beta
    // has begun.
    int lastAlpha = -1;
    int firstBeta = -1;
    auto const& steps = canvas.animationSteps();
    for (int i = 0; i < steps.size(); ++i) {
        for (auto const& item : steps[i]) {
            if (item->policy == QLatin1String("Alpha"))
                lastAlpha = i;
            else if (firstBeta == -1)
                firstBeta = i;
        }
    }
    ASSERT_NE(lastAlpha, -1);
    ASSERT_NE(firstBeta, -1);
    EXPECT_GT(firstBeta, lastAlpha);
    // Alpha plays first: the name order.
    EXPECT_EQ(steps.first().first()->policy, QStringLiteral("Alpha"));

    // The timer advances a frame per tick.
    ASSERT_TRUE(processUntil([&] { return !canvas.animationFrame().isEmpty(); }, 5000));
    // Created only now so that it counts just the signal sent when the preview stops.
    QSignalSpy shown(&canvas, &DefineArea::showAttributeArea);
    canvas.animatePolicy();
    EXPECT_FALSE(canvas.animationRunning());
    EXPECT_FALSE(canvas.previewMode());
    EXPECT_EQ(shown.count(), 1);
    removePolicies();
}

TEST(DefineAreaPreview, CanvasWithoutTheFlagIgnoresIt)
{
    removePolicies();
    writePolicy(QStringLiteral("Alpha"));
    // The last argument switches the preview off. A policy file exists, so the missing file cannot
    // be the reason that nothing runs.
    Canvas canvas(false, true, true, true, true, false, false, false);
    canvas.animatePolicy();
    EXPECT_FALSE(canvas.animationRunning());
    EXPECT_FALSE(canvas.previewMode());
    removePolicies();
}

TEST(DefineAreaPreview, MirrorLoopPreviewsAndStops)
{
    removePolicies();
    writePolicy(QStringLiteral("Alpha"));
    QTemporaryDir dir;
    Canvas canvas(false, true, true, true, true, false, false);
    QByteArray const ticked = policyValues({QStringLiteral("Alpha")});
    // a -> Mirror2Mirror -> b -> a, each mirror end ticked.
    ASSERT_TRUE(loadText(
        canvas, dir,
        "<root>" + nodeText(1, "ResourceNode", "a", 100, 100, ticked + linkText("from", 2) + linkText("to", 3)) +
            nodeText(2, "DataMover", "Mirror2Mirror", 200, 100, ticked + linkText("to", 1) + linkText("from", 3)) +
            nodeText(3, "ResourceNode", "b", 300, 100, ticked + linkText("to", 2) + linkText("from", 1)) + "</root>"));
    // The connections have no end to arrive at, so this call returns only if the walk stops by
    // itself when it comes round to a node again.
    canvas.animatePolicy();
    EXPECT_TRUE(canvas.animationRunning());
    EXPECT_FALSE(canvas.animationSteps().isEmpty());
    canvas.animatePolicy();
    EXPECT_FALSE(canvas.animationRunning());
    removePolicies();
}

// -- definition dialog -----------------------------------------------------------------------

namespace {

// Writes a minimal Qt Designer form with the one field the dialog tests fill in. Returns an empty
// string when the file cannot be opened, which callers can test for.
QString writeForm(QTemporaryDir const& dir)
{
    QString const path = dir.filePath(QStringLiteral("store.ui"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Form</class><widget class="QWidget" name="Form"><layout class="QVBoxLayout" name="layout">
<item><widget class="QLineEdit" name="destinationPathLineEdit"/></item></layout></widget></ui>)");
    return path;
}

// The dialog gets pointers to the name, file and element members, so they are declared before it:
// members are destroyed in reverse order and the dialog goes first. Moving the object would leave
// those pointers aimed at the old place.
struct DialogRun {
    QString msName;
    QString msFile;
    QDomElement moElement;
    std::unique_ptr<AttributeDialog> mpoDialog;
    DialogRun(QString const& form, QString const& extension, QString const& existing = QString())
        : mpoDialog(std::make_unique<AttributeDialog>(nullptr, form, extension, QStringLiteral("Store"), &msName,
                                                      &msFile, &moElement, QStringLiteral("New Store"), existing))
    {
    }
    // A form without the path field is tolerated: the name is set and the path is skipped.
    void set(QString const& name, QString const& path)
    {
        mpoDialog->nameEdit()->setText(name);
        if (auto* edit = mpoDialog->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit")))
            edit->setText(path);
    }
    void save()
    {
        // The button is found by its text and clicked, so saving takes the same way as for a user,
        // with all its checks.
        for (QPushButton* button : mpoDialog->findChildren<QPushButton*>()) {
            if (button->text() == QLatin1String("Save"))
                button->click();
        }
    }
};

} // namespace

TEST(AttributeDialog, NumbersChecksAndEdits)
{
    QTemporaryDir dir;
    QString const form = writeForm(dir);
    ASSERT_FALSE(form.isEmpty());
    // The saved files stay in this folder throughout the test, and the later steps build on them:
    // the clash, the next number and the edits all need the first \"Main store\".
    QDir().mkpath(uiSavesPath());
    BoxRecorder boxes;

    {
        DialogRun run(form, QStringLiteral(".sto"));
        // Blanks around the name are dropped and the one inside is kept, as the three results
        // below show.
        run.set(QStringLiteral("  Main store "), QStringLiteral("/srv/store"));
        run.save();
        EXPECT_EQ(run.mpoDialog->result(), QDialog::Accepted);
        EXPECT_EQ(run.msName, QStringLiteral("Main store"));
        // The reported file name has no \".tmp\", while the file on disk does. Code that opens the
        // file must add the suffix itself.
        EXPECT_EQ(run.msFile, QStringLiteral("000000001-Main store.sto"));
        EXPECT_TRUE(QFile::exists(uiSavesPath() + QStringLiteral("/000000001-Main store.sto.tmp")));
        EXPECT_EQ(run.moElement.attribute(QStringLiteral("name")), QStringLiteral("Main store"));
        EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    }
    // One attempt that must fail. mpcBox holds only the beginning of the recorded text, with the
    // title before the colon, so the rest of the message may vary.
    struct Refusal {
        char const* mpcExtension;
        char const* mpcName;
        char const* mpcPath;
        char const* mpcBox;
    };
    for (Refusal const& r :
         {Refusal{".sto", "   ", "/p", "Empty name: Please enter a name to save"},
          Refusal{".sto", "a.b", "/p", "Error saving: Failed to save destination\nDefinition name can only contain"},
          Refusal{".sto", "Other", "", "Failed to save: Unable to save destination. A repository store name is required"},
          Refusal{".des", "Other", "", "Failed to save: Unable to save destination. A destination path is required"},
          Refusal{".sto", "Main store", "/other",
                  "Name clashed: Unable to save destination. File with same  name already exists"}}) {
        SCOPED_TRACE(r.mpcBox);
        // The recorder lives for the whole test, so old texts must go before each case or the wait
        // below would end at once on a stale box.
        boxes.mtTexts.clear();
        DialogRun run(form, QLatin1String(r.mpcExtension));
        run.mpoDialog->show();
        run.set(QLatin1String(r.mpcName), QLatin1String(r.mpcPath));
        run.save();
        ASSERT_TRUE(processUntil([&] { return !boxes.mtTexts.isEmpty(); }, 10000));
        EXPECT_TRUE(boxes.mtTexts.first().startsWith(QLatin1String(r.mpcBox)))
            << boxes.mtTexts.first().toStdString();
        EXPECT_NE(run.mpoDialog->result(), QDialog::Accepted);
        // A refused save must leave the caller's variables untouched; a filled file name would
        // look like a finished definition.
        EXPECT_TRUE(run.msFile.isEmpty());
    }
    // Another extension needs no path; a ".des" of the same name is no clash.
    {
        DialogRun run(form, QStringLiteral(".des"));
        run.set(QStringLiteral("Main store"), QStringLiteral("/mirror"));
        run.save();
        // The number is 2 although five refused attempts lie in between, so a refusal uses up no
        // number. Numbering also runs on across extensions.
        EXPECT_EQ(run.msFile, QStringLiteral("000000002-Main store.des"));
    }
    // Editing keeps the number and fixes the name, with or without ".tmp"
    // (a distributed definition has lost its ".tmp").
    ASSERT_TRUE(QFile::copy(uiSavesPath() + QStringLiteral("/000000001-Main store.sto.tmp"),
                            uiSavesPath() + QStringLiteral("/000000001-Main store.sto")));
    // The first pass saves \"/srv/moved\", yet the second still expects \"/srv/store\". It opens
    // the copy made before the loop, which the first save must not have touched.
    for (char const* existing : {"000000001-Main store.sto.tmp", "000000001-Main store.sto"}) {
        boxes.mtTexts.clear();
        DialogRun run(form, QStringLiteral(".sto"), QLatin1String(existing));
        ASSERT_TRUE(run.mpoDialog->editing()) << existing;
        EXPECT_FALSE(run.mpoDialog->nameEdit()->isEnabled());
        EXPECT_EQ(run.mpoDialog->nameEdit()->text(), QStringLiteral("Main store"));
        auto* const path = run.mpoDialog->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"));
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->text(), QStringLiteral("/srv/store"));
        path->setText(QStringLiteral("/srv/moved"));
        run.save();
        // Both forms of the existing name lead to the same reported name without \".tmp\", and
        // saving under its own name raises no clash.
        EXPECT_EQ(run.msFile, QStringLiteral("000000001-Main store.sto"));
        EXPECT_TRUE(boxes.mtTexts.isEmpty());
    }
}

TEST(DefineAreaSections, RemovingAsksOnlyForNodes)
{
    QTemporaryDir dir;
    auto canvas = dataFlowCanvas();
    ASSERT_TRUE(loadText(*canvas, dir,
                         "<root><Section id=\"full\">" + nodeText(1, "ResourceNode", "a", 100, 100) +
                             "</Section><Section id=\"empty\"/></root>"));
    // Must exist before removeSection is called: it takes the place of the user, who would
    // otherwise have to answer the question.
    BoxRecorder boxes;
    canvas->showSection(QStringLiteral("full"));
    // The default answer is No: nothing changes.
    EXPECT_FALSE(canvas->removeSection(QStringLiteral("full")));
    ASSERT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_TRUE(boxes.mtTexts.first().startsWith(QLatin1String("Delete tab: This tab contains 1 node(s)")))
        << boxes.mtTexts.first().toStdString();
    EXPECT_EQ(canvas->nodeCount(), 1);
    canvas->showSection(QStringLiteral("empty"));
    EXPECT_TRUE(canvas->removeSection(QStringLiteral("empty")));
    // Still the one box from before, so the empty section went without a question.
    EXPECT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_EQ(canvas->sectionIds(), QStringList{QStringLiteral("full")});
}

TEST(AttributeDialog, OpenedFromTheSelectedNode)
{
    QTemporaryDir dir;
    QString const form = writeForm(dir);
    QDir().mkpath(uiSavesPath());
    Canvas canvas(false, true, true, true, true, false, false);
    // The node itself says which form to load, which extension to save under and what the dialog
    // is called; the canvas passes these on to the dialog.
    QByteArray const extended = "<DetailsScreen><ExtendedScreen name=\"Store\" filename=\"" + form.toUtf8() +
                                "\" extension=\".sto\" type=\"Store\"/></DetailsScreen>";
    ASSERT_TRUE(loadText(canvas, dir, "<root>" + nodeText(1, "RepositoryDestination", "r", 100, 100, extended) +
                                          "</root>"));
    QSignalSpy added(&canvas, &DefineArea::addedDestination);
    // Also serves as the sign that a dialog ran: it stays empty until the handler below is called.
    QString title;
    canvas.mfDialog = [&title](QDialog& dialog) {
        title = dialog.windowTitle();
        // The cast is unchecked and holds because modifyDestination is the only thing in this test
        // that opens a dialog.
        auto& definition = static_cast<AttributeDialog&>(dialog);
        definition.nameEdit()->setText(QStringLiteral("Canvas store"));
        dialog.findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit"))->setText(QStringLiteral("/srv/c"));
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QLatin1String("Save"))
                button->click();
        }
        // The result is handed back as if the dialog had been run modally; the canvas announces
        // the new destination only through this path.
        return dialog.result() == QDialog::Accepted;
    };
    // Nothing selected: no dialog.
    canvas.modifyDestination();
    EXPECT_TRUE(title.isEmpty());
    canvas.graph().selectNodeAt(QPoint(110, 110), false, QString());
    canvas.modifyDestination();
    EXPECT_EQ(title, QStringLiteral("New Store"));
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(0).toString(), QStringLiteral("Canvas store"));
    // Only the end is compared, because the number in front depends on what other tests have
    // already saved in the shared folder.
    EXPECT_TRUE(added.at(0).at(1).toString().endsWith(QLatin1String("-Canvas store.sto")));
    EXPECT_TRUE(QFile::exists(uiSavesPath() + QStringLiteral("/") + added.at(0).at(1).toString() +
                              QStringLiteral(".tmp")));
}
