/*
 * Shows a graph of nodes and connections as an editable canvas and turns mouse, keyboard and
 * palette drags into calls on moGraph, which holds the nodes, their positions and the selection.
 * The handlers form a small state machine on shared flags such as mbMoveNode, mbMovingNodes,
 * mbDrawCord and mbRubberBand: they set state and request a repaint, and paintEvent reads that
 * state back. Edited attribute values come from outside: getAttributes asks for them and
 * saveAttributes applies the answer to the node selected at that moment, so recordAttributes has
 * to run before the selection or the section changes. The policy animation is built in advance as
 * a list of steps, which a timer and paintEvent then play one at a time.
 */
#include "ui/definearea.h"

#include "ui/attributedialog.h"
#include "ui/definitionfiles.h"

#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// The payload under this format is a QDataStream holding a QPixmap, a QString and the bytes of an
// XML template, in that order; dragEnterEvent depends on it.
QString const ITEM_FORMAT = QStringLiteral("image/item");

// Halves go up on both sides of zero: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3. Positions therefore round the same way across the whole axis.
int roundHalfUp(double value)
{
    return int(std::floor(value + 0.5));
}

// Picked connections are kept as copies while moGraph hands out its lines by value, so they can
// only be matched by content. If either end has changed since the pick, the copy no longer matches
// the line.
bool lineEquals(ConnectionLine const& a, ConnectionLine const& b)
{
    return a.msType == b.msType && a.moLandingPoint == b.moLandingPoint && a.moFrom == b.moFrom &&
           a.moTo == b.moTo && a.mbShowLogic == b.mbShowLogic;
}

// Returns the top left corner that centres a 32 x 32 icon on the line. From (100, 50) to (200, 80)
// the middle is (150, 65), so the icon goes to (134, 49).
QPoint midIconPosition(ConnectionLine const& line)
{
    return QPoint(roundHalfUp((line.moFrom.x() + line.moTo.x()) / 2.0),
                  roundHalfUp((line.moFrom.y() + line.moTo.y()) / 2.0)) -
           QPoint(16, 16);
}

QPen makePen(QColor const& colour, qreal width, Qt::PenStyle style)
{
    return QPen(QBrush(colour, Qt::SolidPattern), width, style, Qt::SquareCap, Qt::BevelJoin);
}

// The name must begin with a slash, because it is joined directly to the images folder. A null
// pixmap is returned before scaling, since QPixmap::scaled warns when called on one.
QPixmap scaledImage(QString const& name, int size)
{
    QPixmap pixmap(imagesPath() + name);
    if (pixmap.isNull())
        return pixmap;
    return pixmap.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// The blob frame of the k-th blob of one connection: it pulses 2 3 4 3 2 1.
int blobFrameForStep(int k)
{
    // The caller counts blobs from 1, so the first blob reads index 1 and gets frame 2, and the
    // sixth wraps to index 0 and gets frame 1. The values are keys into moAnimationPixmaps.
    static int const FRAMES[6] = {1, 2, 3, 4, 3, 2};
    return FRAMES[k % 6];
}

// The file of a node icon. Templates name their icon by its bare file name,
// which lives in the images folder or in one of its palette folders; a path
// is taken as it stands. Found names are kept for the process.
QString iconFile(QString const& name)
{
    if (name.isEmpty() || QDir::isAbsolutePath(name))
        return name;
    // The key includes the images folder, so a different folder leads to a fresh search. A name
    // found nowhere is remembered as well, as the plain path in the images folder, and is not
    // searched for again.
    static QHash<QString, QString> found;
    QString const folder = imagesPath();
    QString const key = folder + QLatin1Char('/') + name;
    auto const known = found.constFind(key);
    if (known != found.constEnd())
        return *known;
    QString result = key;
    if (!QFileInfo::exists(result)) {
        // The folders are visited in name order and the first hit wins, so a file name present in
        // two palettes resolves the same way each time. Only direct subfolders are searched.
        for (QString const& palette : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            QString const candidate = folder + QLatin1Char('/') + palette + QLatin1Char('/') + name;
            if (QFileInfo::exists(candidate)) {
                result = candidate;
                break;
            }
        }
    }
    found.insert(key, result);
    return result;
}

// A node icon scaled to 32 x 32; the images are read once and kept in the
// process's pixmap cache (a missing file gives a null pixmap).
QPixmap nodeIcon(QString const& name)
{
    QString const file = iconFile(name);
    // QPixmapCache is shared by the whole application, so the prefix keeps these scaled icons
    // apart from entries other code may store under the bare path.
    QString const key = QStringLiteral("canvas-icon:") + file;
    QPixmap icon;
    if (QPixmapCache::find(key, &icon))
        return icon;
    icon = QPixmap(file);
    if (!icon.isNull())
        icon = icon.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // A null pixmap is stored too, so a missing file is not looked for on every repaint. The cache
    // has a size limit; an entry it has dropped is loaded again on the next call.
    QPixmapCache::insert(key, icon);
    return icon;
}

// True for Ctrl alone. The comparison is exact, so with Ctrl+Shift both this and shiftHeld return
// false and the event counts as having neither modifier.
bool ctrlHeld(Qt::KeyboardModifiers modifiers)
{
    return modifiers == Qt::ControlModifier;
}

// Exact in the same way: any further modifier flag next to Shift, the keypad flag included, makes
// this false.
bool shiftHeld(Qt::KeyboardModifiers modifiers)
{
    return modifiers == Qt::ShiftModifier;
}

} // namespace

// Loads the images and builds the pens once, so that painting only has to choose among them. The
// menus are created without a parent and are deleted in the destructor; the two timers are
// children of this widget and go with it.
DefineArea::DefineArea(QString const& dropSource, QWidget* parent, MenuActionsList const& menus, QString const& title,
                       bool listMode, bool movable, bool connectable, bool multiSelect, bool deleteConnections,
                       bool sectionsRequired, bool grid, bool retitleNodes, bool allowRowDuplicates,
                       bool excludeFromSave, bool animationEnabled)
    : QFrame(parent),
      mbListMode(listMode),
      mbMovable(movable),
      mbConnectable(connectable),
      mbMultiSelect(multiSelect),
      mbDeleteConnections(deleteConnections),
      mbSectionsRequired(sectionsRequired),
      msDropSource(dropSource),
      mbGrid(grid),
      msTitle(title),
      mbRetitleNodes(retitleNodes),
      mbAllowRowDuplicates(allowRowDuplicates),
      mbExcludeFromSave(excludeFromSave),
      mbAnimationEnabled(animationEnabled)
{
    moTravelBlob1 = QPixmap(imagesPath() + QStringLiteral("/travelblob1.png"));
    moTravelBlob2 = QPixmap(imagesPath() + QStringLiteral("/travelblob2.png"));
    moTravelBlob3 = QPixmap(imagesPath() + QStringLiteral("/travelblob3.png"));
    moTravelBlob4 = QPixmap(imagesPath() + QStringLiteral("/travelblob4.png"));
    moExpand1 = QPixmap(imagesPath() + QStringLiteral("/expand1.png"));
    moExpand2 = QPixmap(imagesPath() + QStringLiteral("/expand2.png"));
    moExpand3 = QPixmap(imagesPath() + QStringLiteral("/expand3.png"));
    moExpand4 = QPixmap(imagesPath() + QStringLiteral("/expand4.png"));
    moExpand5 = QPixmap(imagesPath() + QStringLiteral("/expand5.png"));
    mpNodeMenu = new QMenu();
    mpMirrorNodeMenu = new QMenu();
    mpRepositoryNodeMenu = new QMenu();
    mpForeignSourceMenu = new QMenu();
    mpForeignDestinationMenu = new QMenu();
    mpConnectionMenu = new QMenu();
    mpWorkspaceMenu = new QMenu();
    mpAnimationTimer = new QTimer(this);

    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    // Moves are needed without a pressed button as well: the hover label follows moMousePos, and a
    // cord started by a double click or from a menu follows the pointer until the next press.
    setMouseTracking(true);
    setFocus();
    // This is the policy that stays in force: a click brings the focus here, while moving through
    // the widgets with Tab passes the canvas by.
    setFocusPolicy(Qt::ClickFocus);

    moOrPixmap = scaledImage(QStringLiteral("/or.png"), 32);
    moAndPixmap = scaledImage(QStringLiteral("/and.png"), 32);
    moLandingZonePixmap = scaledImage(QStringLiteral("/landingzone.png"), 32);
    moUnimplementedPixmap = scaledImage(QStringLiteral("/unimplementedpolicies.png"), 16);
    // Sent out with getAttributes and compared in saveAttributes, which ignores an answer carrying
    // a different identifier. That lets several areas share the same signals.
    msIdentifier = timestampText();
    // The distance of one arrow key press: a whole cell of 32 by 48 with the grid on, otherwise 5
    // in each direction.
    miStepX = mbGrid ? 32 : 5;
    miStepY = mbGrid ? 48 : 5;

    moValidPen = makePen(Qt::green, 2, Qt::DotLine);
    moInvalidPen = makePen(Qt::red, 2, Qt::DotLine);
    moSelectedNodePen = makePen(Qt::blue, 2, Qt::SolidLine);
    moNodePen = makePen(Qt::darkGray, 1, Qt::SolidLine);
    moConnectionPen = makePen(Qt::darkGray, 2, Qt::SolidLine);
    moSelectedConnectionPen = makePen(QColor(180, 180, 20), 2, Qt::SolidLine);
    moTargetPen = makePen(Qt::yellow, 3, Qt::SolidLine);
    moCordPen = makePen(Qt::darkGray, 2, Qt::DashLine);
    moDarkRedPen = makePen(Qt::darkRed, 2, Qt::DashDotLine);
    moAnimationLinePen = makePen(QColor(100, 100, 80), 2, Qt::SolidLine);
    moAnimationRingPen = makePen(QColor(150, 150, 150), 4, Qt::SolidLine);
    moLightGrayPen = QPen(QColor(Qt::lightGray));
    moRubberBandPen = makePen(QColor(80, 80, 80, 200), 0, Qt::DashLine);
    // A cosmetic pen ignores the painter's scale, so the outline of the rubber band keeps its
    // thickness at every zoom.
    moRubberBandPen.setCosmetic(true);
    moConnectMarkerPen = makePen(QColor(210, 180, 10), 2, Qt::DashLine);
    moRubberBandBrush = QBrush(QColor(120, 140, 240, 50), Qt::SolidPattern);
    moLabelBrush = QBrush(QColor(250, 240, 230), Qt::SolidPattern);

    struct MenuName {
        QMenu* mpMenu;
        char const* mpcName;
    };
    // Each menu takes its actions from the caller's list by name. One that ends up without actions
    // is never opened, because the mouse handlers test for that before calling runMenu.
    for (MenuName const& entry : {MenuName{mpNodeMenu, "node_menu"}, MenuName{mpMirrorNodeMenu, "mirror_node_menu"},
                                  MenuName{mpRepositoryNodeMenu, "repository_node_menu"},
                                  MenuName{mpForeignSourceMenu, "foreign_src_node_menu"},
                                  MenuName{mpForeignDestinationMenu, "foreign_dest_node_menu"},
                                  MenuName{mpConnectionMenu, "connection_menu"},
                                  MenuName{mpWorkspaceMenu, "workspace_menu"}})
        addMenuActions(entry.mpMenu, findMenuActions(QLatin1String(entry.mpcName), menus));

    mpConnectTimer = new QTimer(this);
    // dragMoveEvent restarts this timer on every move, so toggleNodeForConnection runs only once
    // the pointer has rested for 100 ms during a drag.
    mpConnectTimer->setInterval(100);
    connect(mpConnectTimer, &QTimer::timeout, this, &DefineArea::toggleNodeForConnection);
    connect(mpAnimationTimer, &QTimer::timeout, this, &DefineArea::resumeAnimationPainting);

    // Keys 1 to 4 are the travelling blobs and 5 to 9 the growing ring. Key 0 is left out on
    // purpose of the lookup: it yields a null pixmap, and drawAnimationFrame then draws no image
    // for that item.
    moAnimationPixmaps.insert(1, moTravelBlob1);
    moAnimationPixmaps.insert(2, moTravelBlob2);
    moAnimationPixmaps.insert(3, moTravelBlob3);
    moAnimationPixmaps.insert(4, moTravelBlob4);
    moAnimationPixmaps.insert(5, moExpand1);
    moAnimationPixmaps.insert(6, moExpand2);
    moAnimationPixmaps.insert(7, moExpand3);
    moAnimationPixmaps.insert(8, moExpand4);
    moAnimationPixmaps.insert(9, moExpand5);
}

// These menus have no parent widget, so nothing else would delete them. The timers belong to this
// widget and must not be deleted here.
DefineArea::~DefineArea()
{
    delete mpNodeMenu;
    delete mpMirrorNodeMenu;
    delete mpRepositoryNodeMenu;
    delete mpForeignSourceMenu;
    delete mpForeignDestinationMenu;
    delete mpConnectionMenu;
    delete mpWorkspaceMenu;
}

// Turns widget pixels into canvas coordinates. At factor 1.5 the point (100, 50) becomes (67, 33).
// The factor must not be 0.
QPoint DefineArea::scaledPoint(QPoint const& point, float factor)
{
    return QPoint(roundHalfUp(point.x() / double(factor)), roundHalfUp(point.y() / double(factor)));
}

// The reverse of scaledPoint, though rounding can shift the result by a pixel: at factor 1.5, (67,
// 33) goes back to (101, 50), not (100, 50).
QPoint DefineArea::zoomedPoint(QPoint const& point, float factor)
{
    return QPoint(roundHalfUp(point.x() * double(factor)), roundHalfUp(point.y() * double(factor)));
}

QPixmap DefineArea::canvasIcon(QString const& name)
{
    return nodeIcon(name);
}

// Up to 12 characters pass unchanged; longer labels keep 9 and gain three dots, so the result
// never exceeds 12. "CustomerOrders" becomes "CustomerO...".
QString DefineArea::compactLabel(QString const& label)
{
    return label.size() > 12 ? label.left(9) + QStringLiteral("...") : label;
}

// QWidget::event would turn Tab into a focus change before keyPressEvent ever saw it. Returning
// true here swallows the key, so the focus stays on the canvas.
bool DefineArea::event(QEvent* poEvent)
{
    if (poEvent->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(poEvent)->key() == Qt::Key_Tab)
        return true;
    return QFrame::event(poEvent);
}

// Leaving the canvas with one node selected asks for its attribute values, so edits still pending
// are collected. The base class handler runs in either case.
void DefineArea::focusOutEvent(QFocusEvent* event)
{
    if (moGraph.selectionIds(QString()).size() == 1)
        Q_EMIT getAttributes(msIdentifier, false);
    QFrame::focusOutEvent(event);
}

void DefineArea::enterEvent(QEnterEvent*)
{
    update();
}

void DefineArea::leaveEvent(QEvent*)
{
    update();
}

// Details screen and attribute exchange ------------------------------------

void DefineArea::refreshDetailsScreen()
{
    // Details are sent for a single selected node only. With none or several selected, an empty
    // element goes out, so that the receiver is not left with the details of an earlier node.
    QMap<int, WorkspaceGraph::NodeAttributesPtr> const details = moGraph.selectedNodeAttributes(msSectionId);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Q_EMIT detailsScreen");
    if (details.size() == 1) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Have details");
        WorkspaceGraph::NodeAttributesPtr const& entry = details.first();
        Q_EMIT detailsScreen(entry->moDetails, msTitle, entry->mbScheduled);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Don't have details");
        Q_EMIT detailsScreen(QDomElement(), msTitle, false);
    }
}

// Asks the outside for the attribute values of the one selected node. With a direct connection the
// answer reaches saveAttributes before the emit returns, and that applies it to the current
// selection; callers therefore call this before they select, clear or switch sections. With none
// or several nodes selected only myClicked goes out.
void DefineArea::recordAttributes(bool bNewNode)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: save attribute values called");
    QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: node count" << int(nodes.size()));
    if (nodes.size() == 1) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: emitting getAttribute signal");
        // The node itself goes out first, so a receiver already knows which element is meant when
        // the request for the values follows.
        Q_EMIT getAttributesDataflow(nodes.first(), msIdentifier);
        Q_EMIT getAttributes(msIdentifier, bNewNode);
    }
    Q_EMIT myClicked();
}

void DefineArea::recordAttributes()
{
    recordAttributes(false);
}

// The answer to getAttributes. An answer with another area's identifier leaves the graph
// untouched, and so does any answer in preview mode, where the graph call is never reached.
void DefineArea::saveAttributes(QDomElement qAttributes, QString rsIdentifier)
{
    if (rsIdentifier != msIdentifier) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Signal not for me");
        update();
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got saveAttributes");
    if (!mbPreviewMode && moGraph.saveAttributeValues(qAttributes, msSectionId)) {
        QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: selected node" << int(nodes.size()));
        if (nodes.size() == 1) {
            // A QDomElement is a handle to shared data, so receivers get a deep copy; otherwise
            // they could alter the node inside the graph.
            QDomElement const copy = nodes.first().cloneNode(true).toElement();
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "DefineArea: emitting savedAttributes" << copy.tagName() << copy.attribute(QStringLiteral("name"))
                   << copy.attribute(QStringLiteral("type")));
            Q_EMIT savedAttributes(copy);
        }
    }
    update();
}

void DefineArea::attributesChanged()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: attributes changed. Save and flag changes");
    recordAttributes(false);
    workspaceChanged();
}

void DefineArea::scheduleChanged()
{
    if (moGraph.selectedNodeElements(msSectionId).size() == 1) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: schedule changed, Q_EMIT changed signal");
        Q_EMIT changed();
    }
}

// Reports a change to the owner, except in preview mode. A running policy animation counts as
// preview mode too, because startAnimation switches it on.
void DefineArea::workspaceChanged()
{
    if (mbPreviewMode)
        return;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: workspace changed, Q_EMIT changed signal");
    Q_EMIT changed();
}

void DefineArea::refreshAndRecord()
{
    refreshDetailsScreen();
    recordAttributes(false);
    workspaceChanged();
}

// Simple operations ---------------------------------------------------------

void DefineArea::setPreviewMode(bool on)
{
    mbPreviewMode = on;
    refreshDetailsScreen();
}

void DefineArea::setActive(bool on)
{
    mbActive = on;
    update();
}

QSize DefineArea::canvasSize() const
{
    return QSize(moGraph.canvasWidth(), moGraph.canvasHeight());
}

// The size is stored in the graph, where canvasSize reads it back, and also fixes the widget to
// the same number of pixels. The zoom factor plays no part here.
void DefineArea::setCanvasSize(int width, int height)
{
    moGraph.setCanvasHeight(height);
    moGraph.setCanvasWidth(width);
    setFixedSize(width, height);
}

// 150 percent gives a factor of 1.5. paintEvent multiplies by it and scaledPoint divides by it, so
// the percentage must be above 0. The widget keeps its size.
void DefineArea::zoom(int iPercent)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Set zoom to" << iPercent);
    mfZoom = float(iPercent) / 100.0F;
    update();
}

// Drops the selection without first asking for attribute values and without requesting a repaint;
// clearSelection does both.
void DefineArea::clearSelectionInSection()
{
    moGraph.clearSelection(msSectionId);
    refreshDetailsScreen();
}

// An empty section id makes the graph look at the whole document instead of the section on show.
void DefineArea::copyNodesOfType(QString const& type, QDomElement& target, bool wholeDocument) const
{
    moGraph.copyNodesOfType(type, target, wholeDocument ? QString() : msSectionId);
}

bool DefineArea::renameSection(QString const& oldId, QString const& newId)
{
    bool const renamed = moGraph.renameSection(oldId, newId);
    if (renamed)
        workspaceChanged();
    return renamed;
}

// Sections ----------------------------------------------------------------------

bool DefineArea::addSection(QString const& id)
{
    // The values of the selected node are collected while its section is still the current one;
    // showSection below changes msSectionId.
    recordAttributes(false);
    bool added = false;
    if (moGraph.addSection(id)) {
        showSection(id);
        // showSection has just restarted a running animation for the new section, and adding a
        // section ends it instead. Stopping also leaves preview mode, without which
        // workspaceChanged below would report nothing.
        if (mbAnimationRunning)
            stopAnimation();
        added = true;
    }
    workspaceChanged();
    update();
    return added;
}

void DefineArea::showSection(QString const& id)
{
    // Must come before msSectionId changes: recordAttributes reads the selection of the current
    // section, and the answer is written to that section.
    recordAttributes(false);
    msSectionId = id;
    refreshDetailsScreen();
    update();
    // The steps were built from the nodes of the section that was on show, so they have to be
    // built again from the new one.
    if (mbAnimationRunning) {
        stopAnimation();
        startAnimation();
    }
}

bool DefineArea::removeSection(QString const& id)
{
    int const count = moGraph.nodeCount(id);
    // An empty section goes without a question. Otherwise the dialog defaults to No, and anything
    // but Yes leaves the nodes and the selection as they were.
    if (count > 0) {
        QMessageBox::StandardButton const answer = QMessageBox::question(
            this, QCoreApplication::translate("DefineArea", "Delete tab"),
            QCoreApplication::translate("DefineArea",
                                        "This tab contains %n node(s), are you sure you want to delete it?", nullptr,
                                        count),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            update();
            return false;
        }
    }
    // Old selections are dropped first, since deleteNode acts on whatever is selected. The nodes
    // go through deleteNode because that is where deletedNode and deleteScheduleFile are emitted.
    moGraph.clearSelection(QString());
    moGraph.selectAll(id);
    deleteNode();
    bool removed = false;
    if (moGraph.deleteSection(id)) {
        removed = true;
        workspaceChanged();
    }
    update();
    return removed;
}

// Selection and connections ----------------------------------------------------

void DefineArea::selectAllNodes()
{
    if (!mbMultiSelect)
        return;
    recordAttributes(false);
    moGraph.selectAll(msSectionId);
    // Makes the next press pass true to selectNodeAt, as a Ctrl click does. A press on one of the
    // nodes then keeps the others selected, and they can be dragged together.
    mbCtrlToggle = true;
    refreshDetailsScreen();
    update();
}

void DefineArea::clearSelection()
{
    // A move in progress is completed at the last known pointer position, not undone. finishMove
    // itself checks that nodes were really moving and that the target was valid.
    if (mbMoveNode) {
        finishMove(moMousePos);
        mbMoveNode = false;
    }
    mbDrawCord = false;
    // The values have to be collected while the node is still selected; after the next line there
    // would be no node to store them in.
    recordAttributes(false);
    moGraph.clearSelection(msSectionId);
    refreshDetailsScreen();
    update();
}

// Looks for a connection near the point and adds it to the picked ones, or with toggle removes it
// if it was picked already. True means that a line was hit, not that it is now picked, so a caller
// that needs a picked line must check moSelectedConnections itself.
bool DefineArea::pickConnectionAt(QPoint const& point, bool toggle)
{
    refreshDetailsScreen();
    for (ConnectionLine const& line : moGraph.connectionLines(QStringLiteral("from"), msSectionId)) {
        QPoint const s = line.moFrom;
        QPoint const e = line.moTo;
        // A line whose ends share their x has no point strictly between
        // them: it is never hit, and its slope is never formed.
        if (!(s.x() < point.x() && point.x() < e.x()))
            continue;
        // The y of the line at the pointer's x comes from slope and offset, and anything less than
        // 4 pixels from it is a hit. For a line from (100, 50) to (200, 100) the slope is 0.5 and
        // the offset 0; at x = 150 the line is at 75, so y from 72 to 78 counts.
        double const m = double(e.y() - s.y()) / double(e.x() - s.x());
        int const b = int(std::trunc(s.y() - s.x() * m));
        int const f = int(std::trunc(point.x() * m + b));
        if (!(f - 4 < point.y() && point.y() < f + 4))
            continue;
        auto const equal = [&line](ConnectionLine const& other) { return lineEquals(line, other); };
        if (toggle && std::any_of(moSelectedConnections.begin(), moSelectedConnections.end(), equal)) {
            moSelectedConnections.erase(
                std::remove_if(moSelectedConnections.begin(), moSelectedConnections.end(), equal),
                moSelectedConnections.end());
            return true;
        }
        moSelectedConnections.append(line);
        return true;
    }
    return false;
}

// Connections run from left to right. If a lies further right, the node at b is selected and
// connected to a, and a is selected again; otherwise the node already selected is connected to b,
// so the node at a must be the selected one when this is called. With a = (300, 80) and b = (100,
// 80) the link runs from b to a.
void DefineArea::connectNodesAt(QPoint const& a, QPoint const& b)
{
    if (a.x() > b.x()) {
        moGraph.selectNodeAt(b, false, msSectionId);
        moGraph.connectSelectedTo(a, msSectionId);
        moGraph.selectNodeAt(a, false, msSectionId);
    } else {
        moGraph.connectSelectedTo(b, msSectionId);
    }
    refreshDetailsScreen();
}

// Visits the nodes reachable from this one and runs the attribute exchange for each. Every step
// selects the visited node, so the selection afterwards is not the one from before and the caller
// has to restore it.
void DefineArea::refreshAlongConnections(QDomElement const& node, QString const& direction)
{
    QSet<int> path;
    refreshAlongOnPath(node, direction, path);
}

void DefineArea::refreshAlongOnPath(QDomElement const& node, QString const& direction, QSet<int>& path)
{
    // A node already on the path ends the walk, so a looped drawing ends.
    int const id = nodeElementId(node);
    if (path.contains(id))
        return;
    path.insert(id);
    for (QPoint const& position : moGraph.connectedNodePositions(node, direction)) {
        moGraph.selectNodeAt(position, false, msSectionId);
        refreshDetailsScreen();
        // The node at the position has just been selected, so this exchange concerns that node and
        // not the one the walk came from.
        recordAttributes(false);
        QList<QDomElement> const selected = moGraph.selectedNodeElements(msSectionId);
        if (!selected.isEmpty())
            refreshAlongOnPath(selected.first(), direction, path);
    }
    // The id is removed on the way back, so the set holds only the nodes between the start and the
    // current one. A node reached along two branches is therefore visited once for each: with A to
    // B to D and A to C to D, D is visited twice.
    path.remove(id);
}

// Removes the picked connections from the graph. Inside this class the name hides
// QObject::disconnect, which would need its qualified name here.
void DefineArea::disconnect()
{
    for (ConnectionLine const& line : moSelectedConnections) {
        moGraph.removeConnectionAt(line, msSectionId);
        // The point 16 to the right of the line's end, half an icon's width, aims at the node the
        // line led to. Selecting it makes the next call send out that node's details after the
        // connection has gone.
        moGraph.selectNodeAt(QPoint(line.moTo.x() + 16, line.moTo.y()), false, msSectionId);
        refreshDetailsScreen();
    }
    moSelectedConnections.clear();
    moGraph.clearSelection(msSectionId);
    refreshDetailsScreen();
    update();
}

// Starts the cord state; the next left press on a node connects the selected node to it. The ends
// of the cord are not set here, so the mouse handlers put them at the click point. A call while a
// cord is already being drawn changes nothing.
void DefineArea::connectNode()
{
    if (!mbConnectable || mbDrawCord)
        return;
    mbMoveNode = false;
    mbDrawCord = true;
    update();
    refreshDetailsScreen();
}

// Starts a move without a held button. The selected nodes follow the pointer from the next mouse
// move on, and the next left press sets them down through finishMove, measured from the moPressPos
// stored by the right click.
void DefineArea::moveNode()
{
    if (!mbMovable)
        return;
    mbMoveTargetValid = true;
    mbMoveNode = true;
    mbDrawCord = false;
    update();
    refreshDetailsScreen();
    workspaceChanged();
}

void DefineArea::otherPreviewLoaded()
{
    moGraph.clearSelection(msSectionId);
    refreshDetailsScreen();
    update();
}

// Gives all selected nodes the same label. With mbRetitleNodes their names follow the title, but
// an empty title puts back each node's own "defaultname" instead of leaving the name empty.
void DefineArea::changeTitle(QString rsTitle)
{
    QHash<int, QString> labels;
    QHash<int, QString> defaults;
    for (QDomElement const& node : moGraph.selectedNodeElements(msSectionId)) {
        int const id = nodeElementId(node);
        labels.insert(id, rsTitle);
        if (rsTitle.isEmpty())
            defaults.insert(id, node.attribute(QStringLiteral("defaultname")));
    }
    if (moGraph.setSelectedNodeLabels(labels, msSectionId)) {
        if (mbRetitleNodes)
            moGraph.setSelectedNodeNames(rsTitle.isEmpty() ? defaults : labels, msSectionId);
        update();
    }
}

// Copy, paste, delete ------------------------------------------------------------

bool DefineArea::copyNodes()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: copy nodes");
    // With nothing selected the clipboard keeps its earlier content, and false tells cutNodes not
    // to delete.
    if (moGraph.selectionIds(msSectionId).isEmpty())
        return false;
    moClipboard.clear();
    QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: copy" << int(nodes.size()) << "nodes");
    // Deep copies, because QDomElement handles share their data: later edits to a node would
    // otherwise show up in the clipboard.
    for (QDomElement const& node : nodes)
        moClipboard.append(node.cloneNode(true).toElement());
    return true;
}

void DefineArea::cutNodes()
{
    if (copyNodes())
        deleteNode();
}

void DefineArea::pasteNodes()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: paste nodes");
    // The signals emitted below can run code that ends up here again. The flag turns such a nested
    // call away, which is why each way out after this point has to reset it.
    if (mbPasting)
        return;
    mbPasting = true;
    if (moClipboard.isEmpty()) {
        mbPasting = false;
        return;
    }
    // The graph gets copies of its own, so the clipboard can be pasted again whatever happens to
    // the pasted elements.
    QList<QDomElement> copies;
    for (QDomElement const& node : moClipboard)
        copies.append(node.cloneNode(true).toElement());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: paste" << int(copies.size()) << "nodes");
    // Only source nodes are announced through savedAttributes; other node types appear in the
    // graph without that signal.
    for (QDomElement const& element : moGraph.pasteNodes(copies, msSectionId)) {
        if (isSourceNodeType(element.attribute(QStringLiteral("type"))))
            Q_EMIT savedAttributes(element);
    }
    if (!mbPreviewMode) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: workspace changed, Q_EMIT changed signal");
        Q_EMIT changed();
    }
    update();
    mbPasting = false;
}

// Deletes the selected nodes of the current section and then announces each one. The signals go
// out after the graph has been changed, so receivers see it without the nodes.
void DefineArea::deleteNode()
{
    // Schedule files and nodes have to be read before the deletion, since the selection they are
    // read from does not outlast it. The element handles stay usable afterwards because QDom data
    // is reference counted.
    QHash<int, QString> const schedules = moGraph.selectedScheduleFiles(msSectionId);
    QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
    if (moGraph.deleteSelectedNodes(!mbListMode, msSectionId)) {
        for (QDomElement const& node : nodes) {
            QString const name = node.attribute(QStringLiteral("name"));
            QString const type = node.attribute(QStringLiteral("type"));
            int const id = nodeElementId(node);
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Deleting node" << name);
            // The empty section id extends the search beyond the current section. As all selected
            // nodes have gone by now, deleting two nodes of the same type and name together
            // reports "last" for both if no third exists; deleting just one of them reports false.
            bool const last = !moGraph.hasNodeOfTypeAndName(type, name, QString());
            update();
            Q_EMIT deletedNode(node, last);
            auto const schedule = schedules.constFind(id);
            if (schedule != schedules.constEnd() && !schedule->isEmpty())
                Q_EMIT deleteScheduleFile(*schedule);
        }
    }
    moGraph.clearSelection(msSectionId);
    refreshDetailsScreen();
    if (!mbPreviewMode) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: workspace changed, Q_EMIT changed signal");
        Q_EMIT changed();
    }
}

// Loading and saving -------------------------------------------------------------

bool DefineArea::saveGraph(QString const& file, QString const& description)
{
    // Collects values still being edited before the file is written. These are the signals
    // recordAttributes sends, but without myClicked.
    QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
    if (nodes.size() == 1) {
        Q_EMIT getAttributesDataflow(nodes.first(), msIdentifier);
        Q_EMIT getAttributes(msIdentifier, false);
    }
    return moGraph.save(file, description);
}

bool DefineArea::loadGraph(QString const& file)
{
    if (!moGraph.load(file))
        return false;
    refreshDetailsScreen();
    update();
    // Emitted last, when the new graph is in place, so that receivers can read its nodes. A failed
    // load returns earlier and sends nothing; loadGraphKeepingCurrent does not send this signal at
    // all.
    Q_EMIT loadSchedules();
    return true;
}

bool DefineArea::loadGraphKeepingCurrent(QString const& file)
{
    if (!moGraph.loadKeepingCurrent(file))
        return false;
    refreshDetailsScreen();
    update();
    return true;
}

bool DefineArea::clear()
{
    bool const cleared = moGraph.clear();
    if (cleared)
        update();
    refreshDetailsScreen();
    return cleared;
}

// Destination definitions --------------------------------------------------------

void DefineArea::modifyDestination()
{
    modifyDestination(QString());
}

// Opens the attribute dialog described by the ExtendedScreen element of the one selected node. An
// empty file name means a new definition and titles the dialog "New ...", while a given one is
// opened for editing.
void DefineArea::modifyDestination(QString rsAttributeFileName)
{
    QList<QDomElement> const nodes = moGraph.selectedNodeElements(msSectionId);
    if (nodes.size() == 1) {
        QString const pattern = rsAttributeFileName.isEmpty() ? QCoreApplication::translate("DefineArea", "New %1")
                                                              : QCoreApplication::translate("DefineArea", "Edit %1");
        QDomElement const extended = nodes.first()
                                         .firstChildElement(QStringLiteral("DetailsScreen"))
                                         .firstChildElement(QStringLiteral("ExtendedScreen"));
        // The screen's name comes from the node's data and is looked up in the translations at run
        // time; a name without a translation appears as it stands.
        QString const title =
            pattern.arg(QCoreApplication::translate("DefineArea", extended.attribute(QStringLiteral("name")).toUtf8()));
        // The dialog receives pointers to these three and they are read only after it was
        // accepted, so they must outlive it. Declared ahead of the dialog, they are destroyed
        // after it.
        QString name;
        QString fileName;
        QDomElement definition;
        AttributeDialog dialog(this, extended.attribute(QStringLiteral("filename")),
                               extended.attribute(QStringLiteral("extension")), extended.attribute(QStringLiteral("type")),
                               &name, &fileName, &definition, title, rsAttributeFileName);
        if (runDialog(dialog)) {
            Q_EMIT addedDestination(name, fileName, definition);
            workspaceChanged();
        }
    }
    refreshDetailsScreen();
}

// exec runs an event loop of its own, so timers, repaints and other events are handled before this
// returns.
bool DefineArea::runDialog(QDialog& dialog)
{
    return dialog.exec() == QDialog::Accepted;
}

void DefineArea::runMenu(QMenu* menu, QPoint const& globalPoint)
{
    menu->exec(globalPoint);
}

// Returns the object name of the widget a drag started from, or an empty string, which the drag
// handlers turn down. mpoUnattendedDragSource is used only when the event has no source at all; a
// source that is not a widget gives an empty name.
QString DefineArea::dragSourceName(QDropEvent const* event) const
{
    auto const* source = qobject_cast<QWidget const*>(event->source());
    if (source == nullptr && event->source() == nullptr)
        source = mpoUnattendedDragSource.data();
    return source ? source->objectName() : QString();
}

// Palette drag-over ----------------------------------------------------------------

void DefineArea::dragEnterEvent(QDragEnterEvent* event)
{
    QString const source = dragSourceName(event);
    // The drag must come from the widget named by msDropSource and carry the item format. Where
    // sections are required, one must be on show to receive the node.
    bool const accepted = !mbPreviewMode && !source.isEmpty() && event->mimeData()->hasFormat(ITEM_FORMAT) &&
                          source == msDropSource && (!mbSectionsRequired || !msSectionId.isEmpty());
    if (!accepted) {
        event->ignore();
        return;
    }
    QByteArray bytes = event->mimeData()->data(ITEM_FORMAT);
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    QPixmap pixmap;
    QString text;
    QByteArray templateBytes;
    // The three values must be read in the order they were written, since the stream carries no
    // names to tell them apart. The text is read only to get past it.
    stream >> pixmap >> text >> templateBytes;
    QDomDocument document;
    document.setContent(templateBytes);
    QDomElement const node = document.elementsByTagName(QStringLiteral("Node")).item(0).toElement();
    mbDragOver = true;
    mbShowDropMarker = true;
    msDragType = node.attribute(QStringLiteral("type"));
    msDragName = node.attribute(QStringLiteral("name"));
    moDragIcon = pixmap;
    // The parsed template is kept for the whole drag: the tests for possible connections use it on
    // each move, and dropEvent builds the new node from it without reading the payload again.
    moDragTemplate = document;
    event->acceptProposedAction();
    update();
}

void DefineArea::dragMoveEvent(QDragMoveEvent* event)
{
    QPoint const p = scaledPoint(event->position().toPoint(), mfZoom);
    if (dragSourceName(event).isEmpty() || !event->mimeData()->hasFormat(ITEM_FORMAT)) {
        event->ignore();
        update();
        return;
    }
    moDragPos = p;
    // start on a running timer begins its interval again, so moving the pointer keeps putting off
    // toggleNodeForConnection.
    mpConnectTimer->start();
    // A null point means that no node has been marked for connection. Without a mark there is no
    // cord to work out.
    if (moConnectNodePos.isNull()) {
        event->acceptProposedAction();
        update();
        return;
    }
    QPoint const n = moConnectNodePos;
    // The side of the marked node decides the direction. For a node at (100, 80), a pointer beyond
    // x = 132 makes the node feed the dragged one, and a pointer left of 100 makes the dragged one
    // feed the node. In between, or if the template does not fit, no cord is shown.
    if (p.x() > n.x() + 32 && moGraph.nodeAtAcceptsTemplate(moDragTemplate, n, msSectionId)) {
        moCordStart = nodeCoords(moGraph.nodeElementAt(n, msSectionId));
        offsetForDirection(moCordStart, QStringLiteral("east"));
        moCordEnd = p;
        mbDrawCord = true;
    } else if (p.x() < n.x() && moGraph.templateAcceptsNodeAt(moDragTemplate, n, msSectionId)) {
        moCordStart = p;
        moCordEnd = nodeCoords(moGraph.nodeElementAt(n, msSectionId));
        offsetForDirection(moCordEnd, QStringLiteral("west"));
        mbDrawCord = true;
    } else {
        mbDrawCord = false;
    }
    event->acceptProposedAction();
    update();
}

// Marks the node under the resting pointer as partner for the dragged one if a connection is
// possible in either direction. An existing mark is left alone; the space key, leaving the canvas
// or a drop removes it.
void DefineArea::toggleNodeForConnection()
{
    if (!moGraph.hasNodeAt(moDragPos, msSectionId) || !moConnectNodePos.isNull())
        return;
    if (moGraph.nodeAtAcceptsTemplate(moDragTemplate, moDragPos, msSectionId) ||
        moGraph.templateAcceptsNodeAt(moDragTemplate, moDragPos, msSectionId)) {
        moConnectNodePos = nodeCoords(moGraph.nodeElementAt(moDragPos, msSectionId));
        mbConnectMarker = true;
        update();
    }
}

void DefineArea::dragLeaveEvent(QDragLeaveEvent* event)
{
    // Everything that dragEnterEvent and the connect timer set up is undone here, so the next drag
    // starts without a marker, cord or template from this one.
    mbDragOver = false;
    mbShowDropMarker = false;
    mbDrawCord = false;
    msDragType.clear();
    msDragName.clear();
    moDragIcon = QPixmap();
    moDragTemplate = QDomDocument();
    mpConnectTimer->stop();
    moConnectNodePos = QPoint(0, 0);
    mbConnectMarker = false;
    event->accept();
    update();
}

// Pointer, keys, drop -----------------------------------------------------------

void DefineArea::keyPressEvent(QKeyEvent* event)
{
    Qt::KeyboardModifiers const modifiers = event->modifiers();
    // Keys may move nodes only outside preview and list mode and while the mouse is not moving
    // them already.
    bool const editing = !mbPreviewMode && !mbMoveNode && !mbListMode;
    bool handled = true;
    bool refresh = false;
    switch (event->key()) {
    case Qt::Key_Escape:
        clearSelection();
        break;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        // Nodes are deleted before the picked connections. While a cord is drawn or nodes are
        // being moved the key deletes nothing, since both of those states depend on the selection.
        if (!mbPreviewMode && !mbDrawCord && !mbMoveNode) {
            deleteNode();
            if (mbDeleteConnections)
                disconnect();
        }
        refresh = true;
        break;
    case Qt::Key_Left:
        mbDrawCord = false;
        // Shift with Left steps to the previous node. The values of the current one are collected
        // first, as the selection is about to leave it.
        if (shiftHeld(modifiers)) {
            recordAttributes(false);
            moGraph.selectPrevious(false, msSectionId);
        } else if (editing && moGraph.moveSelectionLeft(miStepX, false, msSectionId)) {
            workspaceChanged();
        }
        refresh = true;
        break;
    case Qt::Key_Right:
        mbDrawCord = false;
        if (shiftHeld(modifiers)) {
            recordAttributes(false);
            moGraph.selectNext(false, msSectionId);
        } else if (editing && moGraph.moveSelectionRight(miStepX, width(), false, msSectionId)) {
            workspaceChanged();
        }
        refresh = true;
        break;
    case Qt::Key_Up:
        mbDrawCord = false;
        if (!shiftHeld(modifiers) && editing && moGraph.moveSelectionUp(miStepY, false, msSectionId))
            workspaceChanged();
        refresh = true;
        break;
    case Qt::Key_Down:
        mbDrawCord = false;
        if (!shiftHeld(modifiers) && editing && moGraph.moveSelectionDown(miStepY, height(), false, msSectionId))
            workspaceChanged();
        refresh = true;
        break;
    case Qt::Key_Space:
        // Takes back the mark set by toggleNodeForConnection, so the dragged node can be dropped
        // without being connected.
        if (!moConnectNodePos.isNull()) {
            moConnectNodePos = QPoint(0, 0);
            mbConnectMarker = false;
        }
        break;
    case Qt::Key_A:
        if (ctrlHeld(modifiers) && !mbPreviewMode)
            selectAllNodes();
        break;
    case Qt::Key_C:
    case Qt::Key_V:
    case Qt::Key_X:
        if (ctrlHeld(modifiers) && !mbListMode && !mbPreviewMode) {
            if (event->key() == Qt::Key_C)
                copyNodes();
            else if (event->key() == Qt::Key_V)
                pasteNodes();
            else
                cutNodes();
        }
        break;
    default:
        handled = false;
        break;
    }
    if (refresh) {
        refreshDetailsScreen();
        update();
    }
    // A known key is accepted even when the current mode gave it nothing to do, so it does not
    // travel on to the parent widget. Others go to the base class, which lets them pass.
    if (handled)
        event->accept();
    else
        QFrame::keyPressEvent(event);
}

void DefineArea::openNodeMenu(QString const& type, QPoint const& globalPoint)
{
    // Types without a menu of their own use the general node menu. A menu without actions is not
    // opened.
    QMenu* menu = mpNodeMenu;
    if (type == QLatin1String("MirrorDestination"))
        menu = mpMirrorNodeMenu;
    else if (type == QLatin1String("RepositoryDestination"))
        menu = mpRepositoryNodeMenu;
    else if (type == QLatin1String("ForeignSource"))
        menu = mpForeignSourceMenu;
    else if (type == QLatin1String("ForeignDestination"))
        menu = mpForeignDestinationMenu;
    if (!menu->actions().isEmpty())
        runMenu(menu, globalPoint);
}

// A left press first ends a cord or a menu-started move if one is active; otherwise it selects a
// node, picks a connection or starts a rubber band, in that order. A right press selects what lies
// under it and opens the matching menu. Pending attribute values are collected before the
// selection changes.
void DefineArea::mousePressEvent(QMouseEvent* event)
{
    setFocus();
    QPoint const p = scaledPoint(event->position().toPoint(), mfZoom);
    bool const ctrl = ctrlHeld(event->modifiers());
    if (event->button() == Qt::LeftButton) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: left mouse clicked");
        if (mbDrawCord) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: draw cord");
            // Only a press on a node makes a connection. On empty canvas the cord is simply
            // dropped by the reset of mbDrawCord below.
            if (moGraph.hasNodeAt(p, msSectionId)) {
                moGraph.connectSelectedTo(p, msSectionId);
                QList<QDomElement> const selected = moGraph.selectedNodeElements(msSectionId);
                if (selected.size() == 1) {
                    QDomElement const node = selected.first();
                    // The walk selects one node after another. Without blocking repaints and
                    // hiding the attribute area, each of those selections could flash on the
                    // screen.
                    setUpdatesEnabled(false);
                    Q_EMIT hideAttributeArea();
                    refreshAlongConnections(node, QStringLiteral("from"));
                    if (moGraph.isLinkedToMirror2Mirror(node))
                        refreshAlongConnections(node, QStringLiteral("to"));
                    Q_EMIT showAttributeArea();
                    setUpdatesEnabled(true);
                    // The walk has left another node selected. The starting node is selected again
                    // so that the recordAttributes call below is about it and not the last node
                    // visited.
                    moGraph.selectNodeAt(nodeCoords(node), false, msSectionId);
                    refreshDetailsScreen();
                }
                recordAttributes(false);
                if (moGraph.selectNodeAt(p, false, msSectionId))
                    refreshDetailsScreen();
                workspaceChanged();
            }
            mbDrawCord = false;
        } else if (mbMoveNode) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: dropping node");
            // An ordinary drag ends on release, so a press in this state belongs to a move started
            // by moveNode, and it sets the nodes down here.
            finishMove(p);
            mbMoveNode = false;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: saving attributes on left mouse press");
            recordAttributes(false);
            if (ctrl)
                mbCtrlToggle = true;
            QDomElement const under = moGraph.nodeElementAt(p, msSectionId);
            // Id 0 stands for no node under the pointer in the tests below.
            int const id = under.isNull() ? 0 : nodeElementId(under);
            if (!ctrl) {
                moSelectedConnections.clear();
                // Pressing a node that is already selected keeps the whole selection, so a group
                // can be dragged. If no drag follows, mouseReleaseEvent narrows the selection to
                // that node.
                if (id == 0 || !moGraph.isSelected(id, msSectionId))
                    moGraph.clearSelection(msSectionId);
            }
            // Has to be tested before selectNodeAt, which would select the node again instead of
            // taking it out of the selection.
            if (ctrl && id != 0 && moGraph.isSelected(id, msSectionId)) {
                moGraph.deselectNode(id, msSectionId);
                refreshDetailsScreen();
            } else if (moGraph.selectNodeAt(p, mbCtrlToggle && mbMultiSelect, msSectionId)) {
                Q_EMIT myClicked();
                if (mbMovable && !mbPreviewMode) {
                    mbMoveTargetValid = true;
                    mbMoveNode = true;
                    mbDrawCord = false;
                    // This is the node's own position, not the pointer's. mouseMoveEvent measures
                    // from it, so the node's top left corner moves to the pointer: a node at (100,
                    // 80) dragged to (150, 90) moves by (50, 10).
                    moPressPos = nodeCoords(moGraph.nodeElementAt(p, msSectionId));
                }
                refreshDetailsScreen();
            } else if (!pickConnectionAt(p, false)) {
                recordAttributes(false);
                if (!ctrl)
                    moGraph.clearSelection(msSectionId);
                refreshDetailsScreen();
                moRubberBandOrigin = p;
                // Only reached on empty canvas, when neither a node nor a connection was hit.
                // Without multiple selection there is nothing for a band to collect, so none is
                // started.
                mbRubberBand = mbMultiSelect;
            }
        }
    } else if (event->button() == Qt::RightButton) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: right mouse button clicked");
        if (!mbMoveNode) {
            mbDrawCord = false;
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: not moving node, save attributes");
            recordAttributes(false);
            QPoint const global = event->globalPosition().toPoint();
            if (!mbPreviewMode && moGraph.selectNodeAt(p, mbCtrlToggle, msSectionId)) {
                Q_EMIT myClicked();
                refreshDetailsScreen();
                QList<QDomElement> const selected = moGraph.selectedNodeElements(msSectionId);
                if (selected.size() == 1) {
                    openNodeMenu(selected.first().attribute(QStringLiteral("type")), global);
                    // moveNode does not store a starting point itself, so a move chosen from the
                    // menu is measured from here.
                    moPressPos = nodeCoords(moGraph.nodeElementAt(p, msSectionId));
                    if (mbConnectable && !mbPreviewMode) {
                        // connectNode leaves the ends of the cord alone. Putting both at the click
                        // point lets a cord chosen from the menu start there and then follow the
                        // pointer.
                        moCordStart = p;
                        moCordEnd = p;
                    }
                }
            } else if (pickConnectionAt(p, ctrl)) {
                // With Ctrl the hit may have removed the last picked connection, in which case
                // there is nothing for the menu to act on.
                if (!moSelectedConnections.isEmpty() && !mpConnectionMenu->actions().isEmpty())
                    runMenu(mpConnectionMenu, global);
            } else if (!mpWorkspaceMenu->actions().isEmpty()) {
                runMenu(mpWorkspaceMenu, global);
            }
        }
    }
    QFrame::mousePressEvent(event);
    update();
}

void DefineArea::mouseDoubleClickEvent(QMouseEvent* event)
{
    QPoint const p = scaledPoint(event->position().toPoint(), mfZoom);
    if (!mbMoveNode && moGraph.hasNodeAt(p, msSectionId)) {
        // connectNode does nothing while a cord is being drawn, so an earlier one is dropped
        // first. The node is already selected by then, because Qt delivers an ordinary press and
        // release before the double click.
        mbDrawCord = false;
        recordAttributes(false);
        if (mbConnectable && !mbPreviewMode) {
            moCordStart = p;
            moCordEnd = p;
            connectNode();
        }
    }
}

void DefineArea::mouseMoveEvent(QMouseEvent* event)
{
    QPoint const p = scaledPoint(event->position().toPoint(), mfZoom);
    // Kept for every move, as paintEvent uses it for the hover label and the rubber band and
    // clearSelection for finishing a move.
    moMousePos = p;
    if (mbMoveNode) {
        mbMovingNodes = true;
        QPoint const d = p - moPressPos;
        // The true argument asks for a trial only: the graph places preview copies, which
        // paintEvent draws, and the nodes stay put until finishMove makes the same call with
        // false.
        if (moGraph.moveSelectedBy(d.x(), d.y(), height(), width(), true, msSectionId)) {
            mbMoveTargetValid = true;
        } else if (moGraph.willOverlayNode(p, false, false, msSectionId)) {
            QPoint const pointed = nodeCoords(moGraph.nodeElementAt(p, msSectionId));
            bool connectable = false;
            // Over another node the drag offers a connection instead of a move. A node to the left
            // of the starting point becomes the origin of the link, otherwise the dragged node
            // does; the cord runs from the east side of one to the west side of the other, or the
            // reverse.
            if (p.x() < moPressPos.x()) {
                if (moGraph.canConnectToSelected(p, msSectionId)) {
                    moCordStart = moPressPos;
                    offsetForDirection(moCordStart, QStringLiteral("west"));
                    moCordEnd = pointed;
                    offsetForDirection(moCordEnd, QStringLiteral("east"));
                    connectable = true;
                }
            } else if (moGraph.canConnectSelectedTo(p, msSectionId)) {
                moCordStart = moPressPos;
                offsetForDirection(moCordStart, QStringLiteral("east"));
                moCordEnd = pointed;
                offsetForDirection(moCordEnd, QStringLiteral("west"));
                connectable = true;
            }
            // One result drives both the cord and the colour of the preview frames, so over a node
            // that cannot be connected the cord goes and the frames turn red.
            mbDrawCord = connectable;
            mbMoveTargetValid = connectable;
        } else {
            mbDrawCord = false;
            mbMoveTargetValid = false;
        }
    } else if (mbDrawCord) {
        moCordEnd = p;
    } else if (mbRubberBand) {
        bool const ctrl = ctrlHeld(event->modifiers());
        mbCtrlToggle = ctrl;
        // The band can be pulled in any direction; normalized swaps the edges so that width and
        // height are not negative.
        moGraph.selectNodesInRect(QRect(moRubberBandOrigin, moMousePos).normalized(), ctrl, msSectionId);
        refreshDetailsScreen();
        // Leaves the flag as selectAllNodes does, so a later press on one of the collected nodes
        // keeps the rest selected and the group can be dragged.
        mbCtrlToggle = mbMultiSelect;
    }
    QFrame::mouseMoveEvent(event);
    update();
}

void DefineArea::mouseReleaseEvent(QMouseEvent* event)
{
    QPoint const p = scaledPoint(event->position().toPoint(), mfZoom);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: mouse released");
    if (mbMoveNode) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: disable move node state");
        mbMoveNode = false;
        if (mbMovingNodes) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: node was moving before release");
            // Nodes released over another node are connected to it and stay where they were;
            // released over free canvas they are moved.
            if (moGraph.hasNodeAt(p, msSectionId))
                connectNodesAt(moPressPos, p);
            else
                finishMove(p);
            mbCtrlToggle = mbMultiSelect;
            mbDrawCord = false;
            mbMovingNodes = false;
            mbMoveTargetValid = false;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DefineArea: not moving node before release");
            if (ctrlHeld(event->modifiers())) {
                mbCtrlToggle = mbMultiSelect;
            } else {
                QTRACE(Quarn::eTraceApplication, TraceVerbose,
                       << "DefineArea: saving attribute values before mouse release");
                // A plain click without movement narrows a group selection to the node under the
                // pointer. mousePressEvent left the group intact because a drag might have
                // followed.
                mbCtrlToggle = false;
                recordAttributes(false);
                if (moGraph.selectNodeAt(p, false, msSectionId))
                    refreshDetailsScreen();
            }
        }
    }
    mbRubberBand = false;
    QFrame::mouseReleaseEvent(event);
    update();
}

// Carries out the move that mouseMoveEvent has been previewing. Without any movement, or on an
// invalid target, the nodes stay in place. The point is a copy, so snapping it does not affect the
// caller.
void DefineArea::finishMove(QPoint point)
{
    if (mbMovingNodes && mbMoveTargetValid) {
        // The target is snapped before the distance is worked out, so the pressed node lands on
        // the grid while the other selected nodes move by the same distance.
        if (mbGrid)
            snapToGrid(point, height(), width());
        QPoint const d = point - moPressPos;
        moGraph.moveSelectedBy(d.x(), d.y(), height(), width(), false, msSectionId);
        workspaceChanged();
    }
    mbMovingNodes = false;
}

void DefineArea::dropEvent(QDropEvent* event)
{
    if (mbPreviewMode || (mbSectionsRequired && msSectionId.isEmpty()))
        return;
    QString const source = dragSourceName(event);
    bool const valid = !source.isEmpty() && event->mimeData()->hasFormat(ITEM_FORMAT) && source == msDropSource;
    if (valid) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a valid drop");
        QPoint p = event->position().toPoint();
        if (mbGrid)
            snapToGrid(p, height(), width());
        msDragName.clear();
        msDragType.clear();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Q_EMIT getAttributes");
        recordAttributes(false);
        moGraph.clearSelection(msSectionId);
        // A border of 20 along each edge is closed to free drops: at a width of 400, x must lie
        // from 21 to 379. Landing zones and list mode accept a drop outside these limits.
        bool const inside = 20 < p.x() && p.x() < width() - 20 && 20 < p.y() && p.y() < height() - 20;
        if (inside || mbOverLandingZone || mbListMode) {
            // Has to be asked before the node is added, since afterwards the new node itself may
            // be the one found at this point. If the place was taken, connectNodesAt is skipped,
            // as its lookup by position could meet the older node.
            bool const occupied = moGraph.hasNodeAt(p, msSectionId);
            int const index = moGraph.addNode(moDragTemplate.cloneNode(true).toDocument(), p, mbListMode,
                                              mbAllowRowDuplicates, mbGrid, msSectionId);
            // -1 means that the graph did not add the node, so no signal for a new node may
            // follow.
            if (index != -1) {
                setFocus();
                Q_EMIT myClicked();
                refreshDetailsScreen();
                Q_EMIT getAttributes(msIdentifier, true);
                Q_EMIT addedNode(moGraph.nodeId(index, msSectionId));
                if (!moConnectNodePos.isNull() && !occupied)
                    connectNodesAt(p, moConnectNodePos);
                update();
            }
        }
        event->acceptProposedAction();
        refreshDetailsScreen();
    } else {
        event->ignore();
        update();
    }
    // Qt sends no leave event after a drop, so the drag state is reset here as well.
    mbDragOver = false;
    mbShowDropMarker = false;
    mbDrawCord = false;
    mpConnectTimer->stop();
    moConnectNodePos = QPoint(0, 0);
    mbConnectMarker = false;
    workspaceChanged();
}

// Painting ---------------------------------------------------------------------------

void DefineArea::paintEvent(QPaintEvent* event)
{
    int const count = moGraph.nodeCount(msSectionId);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Paint - draw" << count << "nodes");
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRect const area = event->rect();
    // A box of 250 by 50 in the middle of the area: for 800 by 600 it starts at (275, 275).
    QRect const placeholder(area.x() + area.width() / 2 - 125, area.y() + area.height() / 2 - 25, 250, 50);
    if (mbSectionsRequired && msSectionId.isEmpty()) {
        painter.fillRect(area, QColor(240, 240, 240));
        painter.save();
        painter.setPen(Qt::darkGray);
        painter.setBrush(QBrush(Qt::SolidPattern));
        painter.drawText(placeholder, Qt::AlignHCenter | Qt::AlignVCenter,
                         QCoreApplication::translate("DefineArea", "Add tab to create Workspace"));
        painter.restore();
    } else if (mbPreviewMode) {
        painter.fillRect(area, QColor(240, 240, 240));
    } else {
        painter.fillRect(area, Qt::white);
        // The hint is left out when the canvas has little more room than the text box needs.
        if (count == 0 && width() > 300 && height() > 70) {
            painter.save();
            painter.setPen(Qt::gray);
            painter.drawText(placeholder, Qt::AlignHCenter | Qt::AlignVCenter,
                             QCoreApplication::translate("DefineArea", "Drag and Drop Workspace"));
            painter.restore();
        }
    }

    painter.save();
    // From here to the matching restore everything is drawn in canvas coordinates. The full hover
    // label comes after it, in widget pixels, so its text is not scaled.
    painter.scale(mfZoom, mfZoom);
    // The outlines drawn with the plain pen stay one pixel wide at every zoom.
    QPen plainPen(Qt::black);
    plainPen.setCosmetic(true);
    painter.setPen(plainPen);

    for (QRect const& frame : moGraph.groupRects()) {
        painter.fillRect(frame, QColor(QStringLiteral("#e0e0f0")));
        painter.drawRect(frame);
    }
    for (QRect const& frame : moGraph.subgroupRects())
        painter.fillRect(frame, QColor(QStringLiteral("#b0b0f0")));

    if (mbDrawCord) {
        painter.save();
        painter.setPen(moCordPen);
        painter.drawLine(moCordStart, moCordEnd);
        // Possible targets are framed only for a cord that starts at a node of the drawing. During
        // a palette drag moConnectNodePos is set and the partner is already fixed.
        if (moConnectNodePos.isNull()) {
            QDomElement node;
            if (moGraph.findNodeAt(node, moCordStart, msSectionId)) {
                painter.setPen(moTargetPen);
                for (QPoint const& target : moGraph.connectTargetPositions(node, msSectionId))
                    painter.drawRect(target.x() - 4, target.y() - 4, 40, 40);
            }
        }
        painter.restore();
    }

    if (mbDragOver) {
        if (mbListMode) {
            for (ConnectionLine const& line :
                 moGraph.allLandingZoneLines(msDragType, msDragName, mbAllowRowDuplicates, mbGrid, msSectionId)) {
                QTRACE(Quarn::eTraceApplication, TraceDebug,
                       << "draw" << line.msType << "at" << line.moLandingPoint.x() << line.moLandingPoint.y());
                // Zones of these two kinds have no line to show, but their landing picture is
                // still drawn below.
                if (line.msType != QLatin1String("NoConnect") && line.msType != QLatin1String("Group")) {
                    painter.drawLine(line.moFrom, line.moTo);
                    if (line.mbShowLogic && line.msType == QLatin1String("OR"))
                        painter.drawPixmap(midIconPosition(line), moOrPixmap);
                    else if (line.mbShowLogic && line.msType == QLatin1String("AND"))
                        painter.drawPixmap(midIconPosition(line), moAndPixmap);
                }
                painter.drawPixmap(line.moLandingPoint, moLandingZonePixmap);
            }
        } else {
            // Worked out anew by each paint during a drag, and dropEvent relies on the result of
            // the latest one. Skipping this loop would therefore change which drops are accepted,
            // not just the picture.
            mbOverLandingZone = false;
            painter.save();
            for (QPoint const& target : moGraph.dropTargetPositions(msDragType, msDragName, msSectionId)) {
                QRect const square(target.x() - 4, target.y() - 4, 40, 40);
                painter.setPen(moTargetPen);
                painter.drawRect(square);
                // All targets are framed, but only the one under the pointer shows the lines and
                // the icon the drop would lead to.
                if (!square.contains(moDragPos))
                    continue;
                QDomElement const node = moGraph.nodeElementAt(moDragPos, msSectionId);
                painter.setPen(moCordPen);
                for (ConnectionLine const& line :
                     moGraph.landingZoneLines(node, msDragType, msDragName, true, true, msSectionId)) {
                    painter.drawLine(line.moFrom, line.moTo);
                    painter.drawPixmap(line.moLandingPoint, moDragIcon);
                    mbOverLandingZone = true;
                }
            }
            if (mbConnectMarker) {
                painter.setPen(moConnectMarkerPen);
                painter.drawRect(QRect(moConnectNodePos - QPoint(6, 6), QSize(44, 44)));
            }
            painter.restore();
        }
    }

    // Connections are drawn before the nodes, so the icons cover any part of a line that runs
    // beneath them.
    for (ConnectionLine const& line : moGraph.connectionLines(QStringLiteral("from"), msSectionId)) {
        if (line.msType == QLatin1String("NoConnect") || line.msType == QLatin1String("Group"))
            continue;
        bool const picked = std::any_of(moSelectedConnections.begin(), moSelectedConnections.end(),
                                        [&line](ConnectionLine const& other) { return lineEquals(line, other); });
        painter.save();
        painter.setPen(picked ? moSelectedConnectionPen : moConnectionPen);
        painter.drawLine(line.moFrom, line.moTo);
        if (line.mbShowLogic && line.msType == QLatin1String("OR"))
            painter.drawPixmap(midIconPosition(line), moOrPixmap);
        else if (line.mbShowLogic && line.msType == QLatin1String("AND"))
            painter.drawPixmap(midIconPosition(line), moAndPixmap);
        painter.restore();
    }

    QString hoverLabel;
    QString hoverPosition;
    QPoint hoverPoint;
    for (int i = 0; i < count; ++i) {
        QPoint const p = moGraph.nodePosition(i, msSectionId);
        QPixmap const icon = nodeIcon(moGraph.nodeIconName(i, msSectionId));
        if (!icon.isNull())
            painter.drawPixmap(p, icon);
        QString position;
        bool const hasPosition = moGraph.nodeShowName(i, position, msSectionId);
        QString const label = moGraph.nodeLabel(i, msSectionId);
        if (hasPosition)
            drawNodeLabel(label, position, p, painter, true);
        painter.save();
        // An inactive area keeps its selection in the graph but does not show it.
        bool const selected = mbActive && moGraph.isSelected(moGraph.nodeId(i, msSectionId), msSectionId);
        // While nodes are being moved, those that could be connected to them in either direction
        // get an extra frame.
        if (mbMovingNodes && (moGraph.canConnectToSelected(p, msSectionId) ||
                              moGraph.canConnectSelectedTo(p, msSectionId))) {
            painter.setPen(moTargetPen);
            painter.drawRect(p.x() - 4, p.y() - 4, 40, 40);
        }
        painter.setPen(selected ? moSelectedNodePen : moNodePen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(p.x() - 2, p.y() - 2, 36, 36);
        painter.restore();
        if (moGraph.hasUnimplementedPolicies(i, msSectionId))
            painter.drawPixmap(p - QPoint(10, 10), moUnimplementedPixmap);
        if (QRect(p, QSize(32, 32)).contains(moMousePos)) {
            hoverLabel = label;
            hoverPosition = hasPosition ? position : QString();
            // Converted to widget pixels, because the label is drawn after the zoom has been
            // undone. If nodes overlap, the last one in the loop provides the label.
            hoverPoint = zoomedPoint(p, mfZoom);
        }
    }

    if (mbMovingNodes) {
        painter.save();
        painter.setPen(mbMoveTargetValid ? moValidPen : moInvalidPen);
        // Frames and icons are drawn at the trial positions set by mouseMoveEvent, green where
        // releasing would move or connect and red where it would not.
        for (int i = 0; i < moGraph.previewCopyCount(msSectionId); ++i) {
            QPoint const q = moGraph.previewCopyPosition(i, msSectionId);
            QPixmap const icon = nodeIcon(moGraph.previewCopyIcon(i, msSectionId));
            if (!icon.isNull())
                painter.drawPixmap(q, icon);
            painter.drawRect(q.x() - 2, q.y() - 2, 36, 36);
        }
        painter.restore();
    }

    if (mbShowDropMarker && !mbListMode) {
        QPoint const q = moDragPos - QPoint(16, 16);
        bool valid = true;
        // Over a landing zone the place counts as valid without further tests. Elsewhere the icon,
        // centred on the pointer, must cover no node and keep 20 clear of each edge; 52 is that
        // margin plus the icon's 32, so at a width of 400 the left edge may be at most 347.
        if (!mbOverLandingZone) {
            valid = !(moGraph.willOverlayNode(q, true, mbGrid, msSectionId) || q.x() <= 20 ||
                      q.x() >= width() - 52 || q.y() <= 20 || q.y() >= height() - 52);
        }
        painter.save();
        painter.setPen(valid ? moValidPen : moInvalidPen);
        painter.drawRect(q.x() - 2, q.y() - 2, 36, 36);
        painter.restore();
    }

    if (mbRubberBand) {
        painter.save();
        QRect const band = QRect(moRubberBandOrigin, moMousePos).normalized();
        painter.setPen(moRubberBandPen);
        painter.drawRect(band);
        painter.fillRect(band, moRubberBandBrush);
        painter.restore();
    }

    if (mbAnimationEnabled && mbAnimationRunning) {
        // The timer only sets the flag and the step is taken here. Repaints for other reasons,
        // such as mouse moves, draw the held frame again and do not speed up the animation.
        if (mbAdvanceAnimation && !moAnimationSteps.isEmpty()) {
            moAnimationFrame = moAnimationSteps.takeFirst();
            mbAdvanceAnimation = false;
        }
        drawAnimationFrame(painter, moAnimationFrame);
        // Runs in the same paint that drew the last step. In a loop the steps are built afresh, so
        // the next round follows the graph and policies as they are then.
        if (moAnimationSteps.isEmpty()) {
            if (mbLoopAnimation)
                startAnimation();
            else
                stopAnimation();
        }
    }
    painter.restore();

    if (!hoverLabel.isEmpty() && !hoverPosition.isEmpty())
        drawNodeLabel(hoverLabel, hoverPosition, hoverPoint, painter, false);
    painter.end();
}

void DefineArea::drawNodeLabel(QString label, QString const& position, QPoint const& p, QPainter& painter,
                               bool compact)
{
    bool const north = position == QLatin1String("north");
    bool const south = position == QLatin1String("south");
    bool const east = position == QLatin1String("east");
    bool const west = position == QLatin1String("west");
    // Any other position draws nothing. Returning before save keeps the painter's saved states
    // balanced.
    if (!north && !south && !east && !west)
        return;
    painter.save();
    if (compact)
        label = compactLabel(label);
    // The compact form and an empty label use a box of fixed size without a background; only a
    // full label gets one fitted or filled.
    bool const plain = compact || label.isEmpty();
    int flags = 0;
    QRect box;
    if (north || south) {
        flags = Qt::AlignLeft | Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip;
        if (plain) {
            // The box of 64 is centred on the icon of 32, hence the shift by 16, and leaves a gap
            // of 8 above or below it.
            box = north ? QRect(p.x() - 16, p.y() - 24, 64, 16) : QRect(p.x() - 16, p.y() + 40, 64, 16);
        } else {
            // The box is as wide as the text plus 10 and is centred on the icon. A text of 90
            // gives a width of 100, starting 34 to the left of the node's x.
            int const w = fontMetrics().horizontalAdvance(label) + 10;
            box = QRect(p.x() + 16 - w / 2, north ? p.y() - 28 : p.y() + 37, w, 17);
        }
    } else {
        flags = Qt::AlignVCenter | Qt::TextWordWrap;
        int const x = east ? p.x() + 40 : p.x() - 42;
        if (plain) {
            box = QRect(x, p.y() - 16, 100, 64);
        } else {
            // A white patch under the full text hides the lines and the shortened label beneath
            // it.
            painter.fillRect(QRect(east ? p.x() + 39 : p.x() - 43, p.y(), 100, 32), Qt::white);
            box = QRect(x, p.y(), 100, 32);
        }
    }
    if (!plain) {
        // Keeps a full label from running out at the left or top edge. The box is moved, not cut:
        // one of width 100 that would start at -24 starts at 2 and keeps its width.
        if (box.left() < 2)
            box.moveLeft(2);
        if (box.top() < 2)
            box.moveTop(2);
        if (north || south) {
            painter.setBrush(moLabelBrush);
            painter.drawRect(box);
        }
    }
    drawLabelText(painter, box, flags, label);
    painter.restore();
}

void DefineArea::drawLabelText(QPainter& painter, QRect const& box, int flags, QString const& text)
{
    painter.drawText(box, flags, text);
}

// Policy preview ------------------------------------------------------------------

void DefineArea::animatePolicy()
{
    if (!mbAnimationEnabled)
        return;
    if (mbAnimationRunning)
        stopAnimation();
    else
        startAnimation();
}

void DefineArea::resumeAnimationPainting()
{
    // Only marks the next step as due. Ticks that arrive before a repaint merge into one, so a
    // slow repaint delays the animation but skips no step.
    mbAdvanceAnimation = true;
    update();
}

// Builds every step for the current section before anything is drawn, then starts the timer.
// Preview mode is switched on for the duration, so the nodes cannot be edited while the steps
// refer to their positions.
void DefineArea::startAnimation()
{
    mbPreviewMode = true;
    refreshDetailsScreen();
    mbAnimationRunning = true;
    moAnimationSteps.clear();
    Q_EMIT hideAttributeArea();
    // Name order, so that the preview is the same every time.
    QStringList policies = policyNamesByFile(uiSavesPath()).values();
    policies.sort();
    // Several files may carry the same policy name, which would otherwise be played more than
    // once.
    policies.removeDuplicates();
    QList<QDomElement> sources;
    for (int i = 0; i < moGraph.nodeCount(msSectionId); ++i) {
        QDomElement const node = moGraph.nodeAt(i, msSectionId);
        if (isSourceNodeType(node.attribute(QStringLiteral("type"))))
            sources.append(node);
    }
    for (QString const& policy : policies) {
        // The steps made so far mark where this policy begins, so the policies play one after
        // another. All source nodes of a policy start from the same base and so run side by side:
        // with 40 steps present, each of them starts at 40.
        int const base = int(moAnimationSteps.size());
        QList<QDomElement> ticked;
        for (QDomElement const& node : sources) {
            if (isPolicyChecked(policy, uiValuesOf(node)))
                ticked.append(node);
        }
        for (QDomElement const& node : ticked) {
            if (moGraph.isLinkedToMirror2Mirror(node))
                animateFromNode(node, policy, base, QStringLiteral("to"));
        }
        for (QDomElement const& node : ticked)
            animateFromNode(node, policy, base, QStringLiteral("from"));
    }
    // One step every 50 ms, which is at most 20 steps a second.
    mpAnimationTimer->start(50);
}

void DefineArea::stopAnimation()
{
    mbAnimationRunning = false;
    moAnimationSteps.clear();
    moAnimationFrame.clear();
    mpAnimationTimer->stop();
    Q_EMIT showAttributeArea();
    mbPreviewMode = false;
    refreshDetailsScreen();
    update();
}

// Adds the item to an existing step, so that it is drawn together with what is there, or opens one
// new step at the end. A step far past the end leaves no gap: with 10 steps present, an item for
// step 15 becomes step 10.
void DefineArea::addAnimationItem(int step, AnimationDetailsPtr const& item)
{
    if (moAnimationSteps.isEmpty() || step >= int(moAnimationSteps.size()))
        moAnimationSteps.append(QList<AnimationDetailsPtr>{item});
    else
        moAnimationSteps[step].append(item);
}

void DefineArea::animateFromNode(QDomElement const& node, QString const& policy, int base, QString const& direction)
{
    QSet<int> path;
    animateOnPath(node, policy, base, direction, path);
}

// Adds the steps of one policy along the connections from this node. A node without a check box
// for the policy ends the branch. Each recursive call gets a later base, so the blobs reach a node
// before they leave it.
void DefineArea::animateOnPath(QDomElement const& node, QString const& policy, int base, QString const& direction,
                               QSet<int>& path)
{
    if (!hasPolicyCheckBox(node, policy))
        return;
    // A node already on the path ends this branch, so a loop of mirrors ends.
    int const id = nodeElementId(node);
    if (path.contains(id))
        return;
    // Such a policy does not travel along connections, so it shows only a ring at the node itself.
    if (!moGraph.policyHasRoutableOperation(policy)) {
        animateConnection(node, node, base, policy, direction, true);
        return;
    }
    // The returned length is not used, so the ring plays at the same time as the first blobs
    // leaving the source.
    if (isSourceNodeType(node.attribute(QStringLiteral("type"))) && moGraph.policyHasLocalOperation(policy))
        animateConnection(node, node, base, policy, direction, true);
    path.insert(id);
    for (QPoint const& position : moGraph.connectedNodePositions(node, direction)) {
        QDomElement const other = moGraph.nodeElementAt(position, msSectionId);
        if (!hasPolicyCheckBox(other, policy))
            continue;
        QString const type = other.attribute(QStringLiteral("type"));
        bool const ticked = policyCheckBoxInState(other, policy, true);
        // A ticked DataMover is passed through without a ring, and an unticked one ends the
        // branch.
        if (type == QLatin1String("DataMover")) {
            if (ticked) {
                int const n = animateConnection(node, other, base, policy, direction, false);
                animateOnPath(other, policy, base + n, direction, path);
            }
        } else if (type == QLatin1String("MirrorDestination") || type == QLatin1String("RepositoryDestination") ||
                   (type == QLatin1String("ResourceNode") && moGraph.isLinkedToMirror2Mirror(other))) {
            if (ticked) {
                int const n = animateConnection(node, other, base, policy, direction, true);
                animateOnPath(other, policy, base + n, direction, path);
            } else {
                // An unticked node of these types is crossed without a ring if some node behind it
                // is ticked. One such node is enough, hence the break: the recursive call goes
                // through all the further nodes itself.
                for (QPoint const& further : moGraph.connectedNodePositions(other, direction)) {
                    if (isPolicyChecked(policy, uiValuesOf(moGraph.nodeElementAt(further, msSectionId)))) {
                        int const n = animateConnection(node, other, base, policy, direction, false);
                        animateOnPath(other, policy, base + n, direction, path);
                        break;
                    }
                }
            }
        }
    }
    // Removed on the way back, so another branch may still pass through this node; only a return
    // to it within one branch is stopped.
    path.remove(id);
}

// Adds blobs travelling from the first node to the second and, if asked, a ring with the names of
// the operations at the end. The result is the distance to the next base: the number of blobs,
// plus one with a ring. Blobs of the next stretch thus set off while the ring is still growing.
int DefineArea::animateConnection(QDomElement const& first, QDomElement const& second, int base,
                                  QString const& policy, QString const& direction, bool ring)
{
    QPoint const firstAt = nodeCoords(first);
    QPoint const secondAt = nodeCoords(second);
    int blobs = 0;
    QPoint ringAt;
    // The same node was passed twice: there is no line to follow, only a ring around the node.
    if (firstAt == secondAt) {
        ringAt = firstAt - QPoint(16, 16);
    } else {
        // For "to" the walk runs against the connection. The line is fetched with its nodes in
        // flow order and its ends are then swapped, so the blobs still run from first to second.
        int const d = direction == QLatin1String("to") ? -1 : 1;
        ConnectionLine const line =
            d == 1 ? moGraph.flowLineBetween(first, second) : moGraph.flowLineBetween(second, first);
        QPoint const from = d == 1 ? line.moFrom : line.moTo;
        QPoint const to = d == 1 ? line.moTo : line.moFrom;
        auto const blob = [&](QPoint const& at) {
            ++blobs;
            auto item = AnimationDetailsPtr(new AnimationDetails);
            item->position = at;
            item->frameKey = blobFrameForStep(blobs);
            item->policy = policy;
            addAnimationItem(base + blobs, item);
        };
        // Two blobs lead up to the start of the line. With the start at x = 100 they are placed at
        // 73 and 81 when running along the connection, and at 111 and 103 when running against it.
        for (int m = 0; m < 2; ++m)
            blob(QPoint(from.x() - 19 * d - 8 + 8 * d * m, from.y() - 8));
        double const dx = to.x() - from.x();
        double const dy = to.y() - from.y();
        double const length = std::sqrt(dx * dx + dy * dy);
        // One blob for every 10 of length. A line of 95 gets 10 blobs, and with the two at each
        // end that makes 14. At length 0 the loop does not run, so nothing is divided by zero.
        for (int j = 0; j < length / 10.0; ++j) {
            double const t = j * 10.0 / length;
            blob(QPoint(int(from.x() + t * dx) - 8, int(from.y() + t * dy) - 8));
        }
        for (int m = 0; m < 2; ++m)
            blob(QPoint(to.x() - 8 + 8 * d * m, to.y() - 8));
        ringAt = d == 1 ? QPoint(to.x() - 13, to.y() - 32) : QPoint(to.x() - 51, to.y() - 32);
    }
    if (!ring)
        return blobs;
    QString text;
    QDomElement const values = uiValuesOf(second);
    for (OperationDetailsPtr const& operation : moGraph.policyOperations(policy)) {
        if (isOperationChecked(policy, operation->msOperationNodeId, values))
            text += operation->msLabel + QStringLiteral(", ");
    }
    // Removes the separator after the last name. With no operation ticked the text is empty and
    // stays so, and no label is drawn.
    text.chop(2);
    // The ring grows through keys 5 to 9. The last four entries have no image, so the text stays
    // on for four steps, or 200 ms, after the ring has gone.
    static int const RING_FRAMES[20] = {5, 5, 5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 9, 9, 9, 0, 0, 0, 0};
    for (int k = 0; k < 20; ++k) {
        auto item = AnimationDetailsPtr(new AnimationDetails);
        item->position = ringAt;
        item->frameKey = RING_FRAMES[k];
        item->policy = policy;
        item->text = text;
        addAnimationItem(base + blobs + k, item);
    }
    return blobs + 1;
}

// Draws one step. Its items share one policy, since each policy's steps begin after those of the
// one before, so the first item is enough to name the policy in the frame.
void DefineArea::drawAnimationFrame(QPainter& painter, QList<AnimationDetailsPtr> const& items)
{
    QList<QRect> placed;
    for (int i = 0; i < int(items.size()); ++i) {
        AnimationDetails const& item = *items[i];
        painter.save();
        painter.setPen(moAnimationLinePen);
        if (i == 0) {
            painter.save();
            painter.setPen(moAnimationRingPen);
            painter.fillRect(moPolicyFrameRect, Qt::white);
            painter.drawRect(moPolicyFrameRect);
            painter.restore();
            painter.drawText(moPolicyTextRect, Qt::AlignVCenter,
                             QCoreApplication::translate("DefineArea", "Current policy: %1").arg(item.policy));
        }
        if (!item.text.isEmpty()) {
            int const characters = int(item.text.size());
            // Allows 7 pixels for each character and centres the box 32 to the right of the item's
            // x. Ten characters give a width of 70 that starts 3 to the left of it.
            QRect box(item.position.x() - 7 * characters / 2 + 32, item.position.y() + 54, 7 * characters, 15);
            bool moved = true;
            // Moves the label down by its own height until it touches none of those already
            // placed. After a shift all are tested again, as the new place may meet another one.
            // It ends because the box only moves down and the list is finite: three labels for the
            // same spot end up 0, 15 and 30 lower.
            while (moved) {
                moved = false;
                for (QRect const& other : placed) {
                    if (box.intersects(other)) {
                        box.translate(0, 15);
                        moved = true;
                        break;
                    }
                }
            }
            placed.append(box);
            painter.fillRect(box, QColor(240, 240, 240));
            painter.drawText(box, Qt::AlignCenter, item.text);
        }
        painter.restore();
        // value gives a null pixmap for a key not in the map, so the closing items with key 0 show
        // their text alone.
        QPixmap const pixmap = moAnimationPixmaps.value(item.frameKey);
        if (!pixmap.isNull())
            painter.drawPixmap(item.position, pixmap);
    }
}
