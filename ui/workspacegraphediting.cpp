// The edits the canvas makes to the graph document: dropping templates on
// landing zones, hand-drawn connections, pasting, moving, deleting, and the
// node groups read from their files.
//
// An edit aimed at a section id that names no section changes nothing: no
// node id is taken, no connection or zone count is written.

#include "ui/workspacegraph.h"

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"

#include "baselibrary/trace.h"

#include <QFile>

#include <algorithm>
#include <climits>

namespace {

// A zone whose rules set firstColumnOnly accepts a node just when its landing x equals this value
// exactly; there is no tolerance.
int const FIRST_COLUMN = 16;
int const ZONE_REACH = 34;
int const PUSH_DOWN = 48;
int const PASTE_GAP = 96;
// The two margins are applied differently: key steps may land exactly on KEY_MARGIN, whereas a
// drag target that sits exactly on DRAG_MARGIN is already refused.
int const KEY_MARGIN = 20;
int const DRAG_MARGIN = 36;
// Horizontal distances that a link keeps between its two nodes, seen from the node that is moving.
// RIGHT_GAP applies towards a node it feeds, LEFT_GAP towards a node that feeds it, so the two
// ends of one link have different limits.
int const RIGHT_GAP = 32;
int const LEFT_GAP = 64;

QString const NODE = QStringLiteral("Node");
QString const ID = QStringLiteral("Id");
QString const COORDS = QStringLiteral("Coords");
QString const CONNECTION = QStringLiteral("Connection");
QString const CONNECT = QStringLiteral("Connect");
QString const LANDING_ZONE = QStringLiteral("LandingZone");
QString const OFFSET = QStringLiteral("Offset");
QString const GROUP = QStringLiteral("Group");
QString const VALUE = QStringLiteral("value");
QString const TYPE = QStringLiteral("type");
QString const NAME = QStringLiteral("name");
QString const ID_ATTRIBUTE = QStringLiteral("id");
QString const DIRECTION = QStringLiteral("direction");
QString const COUNT = QStringLiteral("count");
QString const PAINT_TYPE = QStringLiteral("paintType");
QString const X = QStringLiteral("x");
QString const Y = QStringLiteral("y");
QString const TO = QStringLiteral("to");
QString const FROM = QStringLiteral("from");

// Collects direct children only; with the default empty tag every child element matches. A null
// element gives an empty list. Because the result is a separate list of handles, a caller can
// remove an element from the tree without disturbing its own loop.
QList<QDomElement> children(QDomElement const& element, QString const& tag = QString())
{
    QList<QDomElement> result;
    for (QDomElement child = element.firstChildElement(tag); !child.isNull(); child = child.nextSiblingElement(tag))
        result.append(child);
    return result;
}

// Matches at any depth below the element, in document order, without the element itself.
// QDomNodeList is live and shifts when the tree changes, so the hits are copied out first; loops
// such as the one in pasteNodes remove connections while they iterate and would otherwise skip
// entries.
QList<QDomElement> descendants(QDomElement const& element, QString const& tag)
{
    QList<QDomElement> result;
    if (element.isNull())
        return result;
    QDomNodeList const list = element.elementsByTagName(tag);
    for (int i = 0; i < list.count(); ++i)
        result.append(list.at(i).toElement());
    return result;
}

// A missing or non-numeric id reads as 0, since toInt reports failure that way.
int linkId(QDomElement const& connection)
{
    return connection.attribute(ID_ATTRIBUTE).toInt();
}

// A zone without an Offset child yields (0, 0), which places the landing point on the host itself.
QPoint zoneOffset(QDomElement const& zone)
{
    QDomElement const offset = zone.firstChildElement(OFFSET);
    return QPoint(offset.attribute(X).toInt(), offset.attribute(Y).toInt());
}

// A multiconnect zone is never taken, whatever its count says. For the others a count different
// from 0 blocks the zone, so code that frees a zone must bring the count back to exactly 0.
bool zoneTaken(QDomElement const& zone)
{
    return zone.attribute(QStringLiteral("multiconnect")) != QStringLiteral("true") &&
           zone.attribute(COUNT).toInt() != 0;
}

// Both edges are included: with left 100 the accepted x values run from 100 to 134, and y works
// the same way from top.
bool inBox(QPoint const& point, int left, int top)
{
    return left <= point.x() && point.x() <= left + ZONE_REACH && top <= point.y() && point.y() <= top + ZONE_REACH;
}

// The point is taken by value because offsetForDirection works on its argument in place; the
// caller's position stays as it was.
QPoint anchored(QPoint point, QString const& side)
{
    offsetForDirection(point, side);
    return point;
}

// Only unhooks the element. QDom nodes are reference counted, so handles that callers still hold
// remain usable afterwards, and an element that has no parent is left alone.
void removeFromParent(QDomElement const& element)
{
    QDomNode parent = element.parentNode();
    if (!parent.isNull())
        parent.removeChild(element);
}

void trace(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << text);
}

} // namespace

// -- removing -------------------------------------------------------------------------

void WorkspaceGraph::afterRemoval(QString const& section)
{
    // miNodeCount is the total over the whole document, so the flat case lowers it alone while a
    // section lowers its own count and the total. Callers take the node out of the tree
    // themselves; this only brings selection and counts into line and must run once per removed
    // node.
    if (section.isEmpty()) {
        mtSelection.clear();
        --miNodeCount;
        return;
    }
    SectionPtr const record = mtSections.value(section);
    if (!record)
        return;
    record->mtSelection.clear();
    --record->miNodeCount;
    --miNodeCount;
}

// Removes a node together with the links that its neighbours hold to it, without joining those
// neighbours to each other; removeNodeAndReconnect is the variant that bridges the gap. Neighbours
// are found through the node's own connections, so a link stored only on the other side would stay
// behind.
bool WorkspaceGraph::removeNode(QDomElement const& node, QString const& section)
{
    int const removedId = nodeElementId(node);
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        QDomElement other;
        if (!findNodeById(linkId(connection), other))
            continue;
        QDomElement const back = connectionWithId(other, removedId);
        if (back.isNull())
            continue;
        // Only a host gave the removed node one of its zones; a node that
        // hung from the removed one keeps its own zones' counts, and no
        // count goes below 0 (a negative count would read as taken).
        QString const type = back.attribute(TYPE);
        // The link left on the neighbour tells the roles apart: "from" on it means the neighbour
        // was the host. One zone is released, the first whose type equals that of the link, and
        // its count goes from 1 to 0, which makes it available to checkLandingZone again.
        for (QDomElement zone : descendants(other, LANDING_ZONE)) {
            if (back.attribute(DIRECTION) != FROM)
                break;
            if (zone.attribute(TYPE) == type) {
                zone.setAttribute(COUNT, std::max(0, zone.attribute(COUNT).toInt() - 1));
                break;
            }
        }
        removeFromParent(back);
    }
    removeFromParent(node);
    afterRemoval(section);
    return true;
}

// Leaves links on other nodes and zone counts untouched, so it suits a node without connections;
// deleteSelectedNodes calls it only after the connection count has been ruled out.
bool WorkspaceGraph::removeNodeElement(QDomElement const& node, QString const& section)
{
    removeFromParent(node);
    afterRemoval(section);
    return true;
}

bool WorkspaceGraph::removeNodeAndReconnect(QDomElement const& node, QString const& section)
{
    // The bridging runs while the node is still in the tree, so that a lookup by its id can still
    // find it.
    reconnectAround(node);
    removeFromParent(node);
    afterRemoval(section);
    return true;
}

// Takes the head's group along. The members are subtracted from the total here and the head itself
// in afterRemoval, so removing a head with three members from the flat document lowers miNodeCount
// by four.
bool WorkspaceGraph::removeGroupHead(QDomElement const& head, QString const& section)
{
    QDomElement const group = groupOf(nodeElementId(head));
    if (!group.isNull()) {
        miNodeCount -= group.elementsByTagName(NODE).count();
        removeFromParent(group);
    }
    reconnectAround(head);
    removeFromParent(head);
    afterRemoval(section);
    return true;
}

bool WorkspaceGraph::removeGroupMember(QDomElement const& member, QString const& section)
{
    QDomElement head;
    // A member's first Connection child is taken as the link to its head. When no node has that id
    // the method returns before anything has been changed, and the member stays in the document.
    if (!findNodeById(linkId(member.firstChildElement(CONNECTION)), head)) {
        trace(QStringLiteral("Failed to find group head"));
        return false;
    }
    int const memberId = nodeElementId(member);
    for (QDomElement const& connection : descendants(head, CONNECTION)) {
        if (linkId(connection) == memberId) {
            trace(QStringLiteral("Delete Group head connection"));
            removeFromParent(connection);
            break;
        }
    }
    removeFromParent(member);
    afterRemoval(section);
    return true;
}

// Returns the first root in the order of scopeNodes, or a null element when the scope has none.
QDomElement WorkspaceGraph::firstRootNode(QString const& section) const
{
    for (QDomElement const& node : scopeNodes(scope(section))) {
        if (isRootNode(node))
            return node;
    }
    return QDomElement();
}

bool WorkspaceGraph::removeConnectionAt(ConnectionLine const& line, QString const& section)
{
    QDomElement owner;
    QDomElement other;
    // The ends of a drawn line are moved 16 outwards before hit-testing: a line from (100, 40) to
    // (200, 40) looks for its nodes at (84, 40) and (216, 40). Both nodes must be found before
    // either link is touched.
    if (!findNodeAt(owner, QPoint(line.moFrom.x() - 16, line.moFrom.y()), section) ||
        !findNodeAt(other, QPoint(line.moTo.x() + 16, line.moTo.y()), section))
        return false;
    auto const removeFirst = [](QDomElement const& from, int id) {
        for (QDomElement const& connection : children(from, CONNECTION)) {
            if (linkId(connection) == id) {
                removeFromParent(connection);
                return true;
            }
        }
        return false;
    };
    // Both removals are stored first and combined afterwards. Written as one && expression, a
    // missing link on the owner would skip the other side and leave its link in place. True
    // therefore means that both halves existed.
    bool const ownerSide = removeFirst(owner, nodeElementId(other));
    bool const otherSide = removeFirst(other, nodeElementId(owner));
    return ownerSide && otherSide;
}

// Checks a planned x against the nodes at the other end of the links; y is not restricted. With a
// fed node at x 200 the limit is 168, and with a feeding node at x 100 the minimum is 164. Links
// whose other end cannot be found impose no limit.
bool WorkspaceGraph::canMoveNodeTo(QDomElement const& node, int x, QString const& section) const
{
    QList<int> const selection = selectionIds(section);
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        // Selected neighbours move by the same amount as this node, so their distance does not
        // change and their present position must not block the move.
        if (selection.contains(linkId(connection)))
            continue;
        QDomElement other;
        if (!findNodeById(linkId(connection), other))
            continue;
        int const otherX = nodeCoords(other).x();
        QString const direction = connection.attribute(DIRECTION);
        if (direction == FROM && x > otherX - RIGHT_GAP)
            return false;
        if (direction == TO && x < otherX + LEFT_GAP)
            return false;
    }
    return true;
}

// Replaces the whole group table. A file that cannot be opened or parsed is skipped and turns the
// result to false, but the remaining files are still loaded. Since the table is emptied first, a
// group whose file fails is gone afterwards, even if it was loaded before.
bool WorkspaceGraph::loadGroupFiles(QString const& folder)
{
    QStringList const names = groupFiles(folder);
    mtGroups.clear();
    bool allRead = true;
    for (QString const& name : names) {
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot open group file to read" << name);
            allRead = false;
            continue;
        }
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        if (!document.setContent(&file, false, &message, &line, &column)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Failed to read xml on line" << line << "and column" << column << message);
            allRead = false;
            continue;
        }
        QDomElement const root = document.documentElement();
        auto details = boost::shared_ptr<GroupDetails>(new GroupDetails);
        details->msName = root.firstChildElement(GROUP).attribute(NAME);
        for (QDomElement const& member : descendants(root, NODE))
            details->mtMembers.append(GroupMember{member.attribute(NAME), member.attribute(TYPE)});
        details->msDescription = root.firstChildElement(QStringLiteral("Description")).attribute(VALUE);
        // The key is the name written inside the file, not the file name. When two files carry the
        // same group name, the one later in the list replaces the earlier.
        mtGroups.insert(details->msName, details);
    }
    return allRead;
}

// An unknown group gives an empty list, the same answer as a group without members.
QList<WorkspaceGraph::GroupMember> WorkspaceGraph::groupMembers(QString const& group) const
{
    GroupDetailsPtr const details = mtGroups.value(group);
    return details ? details->mtMembers : QList<GroupMember>();
}

// -- dropping and attaching -------------------------------------------------------------

int WorkspaceGraph::addNode(QDomDocument nodeTemplate, QPoint const& drop, bool listMode, bool allowRowDuplicates,
                            bool grid, QString const& section)
{
    // List mode places nodes by landing zones, apart from the first node, which has none to land
    // on. Free mode attaches when the drop covers a node and otherwise places the node
    // unconnected. A result of -1 means either that nothing was added or that the node joined a
    // group, where it has no index in the scope.
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Add node " << nodeTemplate.toString(4));
    if (!scope(section).mbValid)
        return -1;
    if (listMode) {
        if (nodeCount(section) == 0)
            return addFirstNode(nodeTemplate, section);
        return dropOnLandingZone(nodeTemplate, drop, allowRowDuplicates, grid, section);
    }
    if (willOverlayNode(drop - QPoint(16, 16), true, grid, section))
        return dropOnNode(nodeTemplate, drop, section);
    return addNodeUnconnected(nodeTemplate, drop, section);
}

// Decides whether a node of this kind and name may land at a zone, and where. y is both input and
// output: it comes in as the zone's nominal height and is overwritten only when the answer is
// true. The document is not changed, so previews and real drops can share the test and arrive at
// the same spot.
bool WorkspaceGraph::checkLandingZone(QDomElement const& zone, int x, int& y, QString const& section,
                                      QString const& kind, QString const& name, bool allowRowDuplicates,
                                      bool grid) const
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Landing zone is" << x << y);
    QDomElement const rules = zone.firstChildElement(QStringLiteral("Rules"));
    if (rules.attribute(QStringLiteral("firstColumnOnly")) == QStringLiteral("true") && x != FIRST_COLUMN) {
        trace(QStringLiteral("Landing Zone only allowed in first column"));
        return false;
    }
    QDomElement const host = zone.parentNode().toElement();
    if (!canAttach(host, kind, name)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal,
               << "Landing Zone is incorrect type" << kind << "needs to be" << rules.attribute(TYPE));
        return false;
    }
    if (zoneTaken(zone)) {
        trace(QStringLiteral("Invalid landing zone already used"));
        return false;
    }
    // The row test uses the nominal y, before the push-down below, so it asks about the row the
    // zone points at and not the row where the node finally lands.
    if (hasNamedNodeInRow(name, y, section) && !allowRowDuplicates) {
        trace(QStringLiteral("Landing zone not applicable"));
        return false;
    }
    // Every node counts here, the selected ones too: the node dropped last
    // is selected, and a second drop on the same zone must not cover it.
    int adjusted = y;
    // Moves down in fixed steps until the spot is free: with nodes covering y 100 and 148, a zone
    // at y 100 ends at 196. x is kept, which means the result may lie outside the visible canvas
    // height.
    while (willOverlayNode(QPoint(x, adjusted), true, grid, section))
        adjusted += PUSH_DOWN;
    y = adjusted;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Adjusted Landing zone is" << x << y);
    return true;
}

// Attaches a node already imported into the document at an accepted zone;
// the result is the node's index in its scope, -1 for a group member.
int WorkspaceGraph::attachAtZone(QDomElement const& imported, QDomElement const& zone, QPoint const& landing,
                                 QString const& section, bool intoGroup)
{
    // Callers must have checked the zone and made sure that the section exists, because the
    // scope's pointers are used below without a test. The id is taken from miLastNodeId here and
    // read again for the host's link and the selection, so nothing in between may hand out another
    // id.
    QDomElement node = imported;
    QDomElement host = zone.parentNode().toElement();
    int const hostId = nodeElementId(host);
    QDomElement coords = moDocument.createElement(COORDS);
    coords.setAttribute(X, landing.x());
    coords.setAttribute(Y, landing.y());
    node.appendChild(coords);
    QDomElement id = moDocument.createElement(ID);
    id.setAttribute(VALUE, ++miLastNodeId);
    node.appendChild(id);
    if (hasSchedule(node)) {
        trace(QStringLiteral("Item is not first has schedule"));
        attachScheduleFile(node, QString());
    } else {
        trace(QStringLiteral("Item is not first and has no schedule"));
    }
    // Builds one half of a link from the zone's attributes. The Connect element has to be cloned:
    // appending the original would move it out of the zone, and the second half as well as later
    // previews would find none.
    auto const connection = [&](QString const& direction, int otherId) {
        QDomElement link = moDocument.createElement(CONNECTION);
        link.setAttribute(TYPE, zone.attribute(TYPE));
        link.setAttribute(PAINT_TYPE, zone.attribute(PAINT_TYPE));
        link.setAttribute(DIRECTION, direction);
        link.setAttribute(ID_ATTRIBUTE, otherId);
        link.appendChild(zone.firstChildElement(CONNECT).cloneNode(true));
        return link;
    };
    // Each link is stored twice, once per node. If host 3 receives new node 8, node 8 gets a "to"
    // link with id 3 and node 3 gets a "from" link with id 8.
    node.appendChild(connection(TO, hostId));
    host.appendChild(connection(FROM, miLastNodeId));
    // The copy is a second handle to the same element, so the write reaches the document although
    // the parameter is const. The count is set to 1, not increased, even at a multiconnect zone
    // that already has links; removeNode's floor at 0 fits this.
    QDomElement counted = zone;
    counted.setAttribute(COUNT, 1);
    // A group zone gets a deep copy of the finished node, with id, coordinates and link, wrapped
    // in a document of its own, which is the form addToGroup takes. This method then writes
    // neither the selection nor the node counts.
    if (intoGroup) {
        QDomDocument member;
        member.appendChild(member.importNode(node, true));
        QPoint const offset = zoneOffset(zone);
        addToGroup(zone, zone.firstChildElement(OFFSET), member, hostId, offset.x(), offset.y());
        return -1;
    }
    Scope const target = scope(section);
    *target.mpoSelection = {miLastNodeId};
    QDomElement parent = target.moElement;
    parent.appendChild(node);
    // The node was appended last, so the old count is its index. In the flat document mpiCount
    // already refers to the total; only a named section needs the total raised separately.
    int const index = (*target.mpiCount)++;
    if (!section.isEmpty())
        ++miNodeCount;
    return index;
}

int WorkspaceGraph::dropOnNode(QDomDocument nodeTemplate, QPoint const& drop, QString const& section)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Drop Position is" << drop.x() << drop.y());
    if (!scope(section).mbValid)
        return -1;
    QDomElement host;
    if (!findNodeAt(host, drop, section))
        return -1;
    // Only the host's first direct landing zone is considered here, unlike dropOnLandingZone,
    // which searches every zone in the scope.
    QDomElement const zone = host.firstChildElement(LANDING_ZONE);
    QDomElement const templateNode = nodeTemplate.documentElement();
    if (zone.isNull() || templateNode.isNull())
        return -1;
    QPoint const offset = zoneOffset(zone);
    QPoint const hostPosition = nodeCoords(host);
    int const landingX = hostPosition.x() + offset.x();
    int landingY = hostPosition.y() + offset.y();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "iOffsetX" << offset.x() << "iOffsetY" << offset.y() << "iLandingX"
                                                 << landingX << "iLandingY" << landingY);
    // checkLandingZone may push landingY down, so the zone's own height is kept for the hit test.
    // The user aims at the host, not at the landing spot: for a host at (100, 60) with offset (96,
    // 0), the drop must lie within x 100 to 134 and y 60 to 94, even if the node ends up at (196,
    // 108).
    int const zoneTop = landingY;
    if (!checkLandingZone(zone, landingX, landingY, section, nodeType(templateNode), templateNode.attribute(NAME), true,
                          true)) {
        trace(QStringLiteral("Landing Zone not valid"));
        return -1;
    }
    if (!inBox(drop, hostPosition.x(), zoneTop))
        return -1;
    trace(QStringLiteral("We are in a drop zone!"));
    // The import waits until every check has passed, so a refused drop takes no node id and leaves
    // the document as it was.
    QDomElement const node = moDocument.importNode(templateNode, true).toElement();
    return attachAtZone(node, zone, QPoint(landingX, landingY), section, false);
}

int WorkspaceGraph::dropOnLandingZone(QDomDocument nodeTemplate, QPoint const& drop, bool allowRowDuplicates, bool grid,
                                      QString const& section)
{
    Scope const target = scope(section);
    QDomElement const templateNode = nodeTemplate.documentElement();
    if (!target.mbValid || templateNode.isNull())
        return -1;
    QString const kind = nodeType(templateNode);
    QString const name = templateNode.attribute(NAME);
    QDomElement chosen;
    QPoint landing;
    // The first zone in document order that accepts the node and whose box holds the drop wins.
    // The box is placed at the landing point after any push-down, so the user has to hit the spot
    // where the node will really appear.
    for (QDomElement const& zone : descendants(target.moElement, LANDING_ZONE)) {
        QDomElement const host = zone.parentNode().toElement();
        QPoint const offset = zoneOffset(zone);
        int const landingX = nodeCoords(host).x() + offset.x();
        int landingY = nodeCoords(host).y() + offset.y();
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "iOffsetX" << offset.x() << "iOffsetY" << offset.y()
                                                     << "iLandingX" << landingX << "iLandingY" << landingY);
        if (!checkLandingZone(zone, landingX, landingY, section, kind, name, allowRowDuplicates, grid)) {
            trace(QStringLiteral("Landing Zone not valid"));
            continue;
        }
        if (inBox(drop, landingX, landingY)) {
            chosen = zone;
            landing = QPoint(landingX, landingY);
            break;
        }
    }
    if (chosen.isNull())
        return -1;
    trace(QStringLiteral("We are in a drop zone!"));
    QDomElement const node = moDocument.importNode(templateNode, true).toElement();
    int const result = attachAtZone(node, chosen, landing, section, chosen.attribute(TYPE) == GROUP);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "After Drop..\n" << moDocument.toString(1));
    return result;
}

// Previews the links a node of this kind would get at each zone that accepts it. The landing
// points come from checkLandingZone, so with the same arguments they match those of
// dropOnLandingZone, including the push-down past occupied spots.
QList<ConnectionLine> WorkspaceGraph::landingZoneLines(QDomElement const& node, QString const& kind,
                                                       QString const& name, bool allowRowDuplicates, bool grid,
                                                       QString const& section) const
{
    QList<ConnectionLine> lines;
    QPoint const position = nodeCoords(node);
    for (QDomElement const& zone : descendants(node, LANDING_ZONE)) {
        QPoint const offset = zoneOffset(zone);
        int const landingX = position.x() + offset.x();
        int landingY = position.y() + offset.y();
        if (!checkLandingZone(zone, landingX, landingY, section, kind, name, allowRowDuplicates, grid))
            continue;
        QDomElement const connect = zone.firstChildElement(CONNECT);
        ConnectionLine line;
        line.msType = zone.attribute(TYPE);
        line.moLandingPoint = QPoint(landingX, landingY);
        line.moFrom = anchored(position, connect.attribute(FROM));
        line.moTo = anchored(line.moLandingPoint, connect.attribute(TO));
        line.mbShowLogic = zone.attribute(PAINT_TYPE) == QStringLiteral("true");
        lines.append(line);
    }
    return lines;
}

QList<ConnectionLine> WorkspaceGraph::allLandingZoneLines(QString const& kind, QString const& name,
                                                          bool allowRowDuplicates, bool grid,
                                                          QString const& section) const
{
    QList<QDomElement> const nodes = scopeNodes(scope(section));
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Found" << nodes.size() << "landing zones");
    QList<ConnectionLine> lines;
    for (QDomElement const& node : nodes)
        lines.append(landingZoneLines(node, kind, name, allowRowDuplicates, grid, section));
    return lines;
}

// -- connecting by hand ---------------------------------------------------------------------

bool WorkspaceGraph::connectSelectedTo(QPoint const& point, QString const& section)
{
    QList<QDomElement> const selected = selectedNodes(section);
    if (selected.size() != 1)
        return false;
    QDomElement source = selected.first();
    QDomElement target;
    if (!findNodeAt(target, point, section)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to connect, invalid from or to node");
        return false;
    }
    if (hasConnectionTo(source, target, QString()))
        return false;
    QString const kind = nodeType(target);
    QString const name = target.attribute(NAME);
    auto const link = [this](QString const& type, QString const& direction, int id) {
        QDomElement connection = moDocument.createElement(CONNECTION);
        connection.setAttribute(TYPE, type);
        connection.setAttribute(DIRECTION, direction);
        connection.setAttribute(ID_ATTRIBUTE, id);
        QDomElement connect = moDocument.createElement(CONNECT);
        connect.setAttribute(FROM, QStringLiteral("east"));
        connect.setAttribute(TO, QStringLiteral("west"));
        connection.appendChild(connect);
        return connection;
    };
    for (QDomElement zone : children(source, LANDING_ZONE)) {
        // In effect only the target's first zone supplies a type. The two checks that continue do
        // not depend on targetZone, so they fail alike for the rest, and the other paths leave
        // this loop.
        for (QDomElement const& targetZone : children(target, LANDING_ZONE)) {
            if (!canAttach(source, kind, name)) {
                QDomElement const rules = zone.firstChildElement(QStringLiteral("Rules"));
                QTRACE(Quarn::eTraceApplication, TraceNormal, << "Landing Zone is incorrect type" << kind << name
                                                              << "needs to be" << rules.attribute(TYPE)
                                                              << rules.attribute(NAME));
                continue;
            }
            if (zoneTaken(zone)) {
                trace(QStringLiteral("Invalid landing zone already used"));
                continue;
            }
            QDomElement const outgoing = link(zone.attribute(TYPE), FROM, nodeElementId(target));
            // canMoveNodeTo reads the links stored on the node, so the new one must be attached
            // before the distance can be tested against the source's present x. A source at 100
            // needs the target at 132 or further right; otherwise the link is taken off again.
            source.appendChild(outgoing);
            if (!canMoveNodeTo(source, nodeCoords(source).x(), section)) {
                source.removeChild(outgoing);
                break;
            }
            // The target's half is written only after the distance test, so a refusal has just one
            // link to undo. The source's zone is marked as used, while the target's count stays
            // unchanged.
            target.appendChild(link(targetZone.attribute(TYPE), TO, nodeElementId(source)));
            zone.setAttribute(COUNT, 1);
            if (hasSchedule(target)) {
                trace(QStringLiteral("Item has schedule"));
                attachScheduleFile(target, QString());
            } else {
                trace(QStringLiteral("Item has no schedule"));
            }
            return true;
        }
    }
    return false;
}

// Answers without changing the document. The distance is the one connectSelectedTo enforces
// through canMoveNodeTo: for a source at x 100 the target qualifies from 132 on.
bool WorkspaceGraph::canConnectSelectedTo(QPoint const& point, QString const& section) const
{
    QList<QDomElement> const selected = selectedNodes(section);
    QDomElement target;
    if (selected.size() != 1 || !findNodeAt(target, point, section))
        return false;
    QDomElement const source = selected.first();
    if (hasConnectionTo(source, target, QString()))
        return false;
    return canAttach(source, nodeType(target), target.attribute(NAME)) &&
           nodeCoords(target).x() >= nodeCoords(source).x() + RIGHT_GAP;
}

// The mirrored question: here the node under the point is the host and the selected one is to hang
// from it, so the selected node must be at least RIGHT_GAP further right.
bool WorkspaceGraph::canConnectToSelected(QPoint const& point, QString const& section) const
{
    QList<QDomElement> const selected = selectedNodes(section);
    QDomElement target;
    if (selected.size() != 1 || !findNodeAt(target, point, section))
        return false;
    QDomElement const source = selected.first();
    if (hasConnectionTo(source, target, QString()))
        return false;
    return canAttach(target, nodeType(source), source.attribute(NAME)) &&
           nodeCoords(source).x() >= nodeCoords(target).x() + RIGHT_GAP;
}

// The template plays the host and the node under the point is the one to be attached;
// nodeAtAcceptsTemplate asks the reverse. Neither looks at positions or zone counts.
bool WorkspaceGraph::templateAcceptsNodeAt(QDomDocument const& nodeTemplate, QPoint const& point,
                                           QString const& section) const
{
    QDomElement node;
    return findNodeAt(node, point, section) &&
           canAttach(nodeTemplate.documentElement(), nodeType(node), node.attribute(NAME));
}

bool WorkspaceGraph::nodeAtAcceptsTemplate(QDomDocument const& nodeTemplate, QPoint const& point,
                                           QString const& section) const
{
    QDomElement node;
    QDomElement const templateNode = nodeTemplate.documentElement();
    return findNodeAt(node, point, section) && canAttach(node, nodeType(templateNode), templateNode.attribute(NAME));
}

// -- pasting ------------------------------------------------------------------------------------

QList<QDomElement> WorkspaceGraph::pasteNodes(QList<QDomElement> nodes, QString const& section)
{
    trace(QStringLiteral("WorksapceGraph: pasting nodes"));
    QList<QDomElement> result;
    // Pasting needs a named section. For the flat document or an unknown id the method returns
    // before an id is taken.
    SectionPtr const record = mtSections.value(section);
    if (section.isEmpty() || !record)
        return result;
    // If a pasted node would cover an existing one, the whole batch moves down by bottom - top and
    // keeps its layout. With the lowest node at y 200 and overlaps at 60 and 110 on a canvas 600
    // high, bottom is 296, top is 60 and the shift is 236, giving 296 and 346.
    int const bottom = maxNodeY(section) + PASTE_GAP;
    // Without a canvas height the topmost overlapping node alone sets the top.
    int top = canvasHeight() < 0 ? INT_MAX : canvasHeight();
    bool overlap = false;
    QHash<QString, QString> newIds;
    for (QDomElement& node : nodes) {
        // Nodes from another document must be imported before they can be inserted here. The list
        // is a by-value copy, so replacing its handles does not affect the caller's list.
        if (node.ownerDocument() != moDocument)
            node = moDocument.importNode(node, true).toElement();
        QPoint const position = nodeCoords(node);
        if (willOverlayNode(position, true, true, section)) {
            top = std::min(top, position.y());
            overlap = true;
        }
        QDomElement id = node.firstChildElement(ID);
        QString const newId = QString::number(++miLastNodeId);
        newIds.insert(id.attribute(VALUE), newId);
        id.setAttribute(VALUE, newId);
        if (hasSchedule(node)) {
            QString const oldSchedule = node.firstChildElement(QStringLiteral("ScheduleFile"))
                                            .firstChildElement(QStringLiteral("Details"))
                                            .attribute(QStringLiteral("filename"));
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: old schedule file name" << oldSchedule);
            attachScheduleFile(node, oldSchedule);
        }
    }
    // A second pass is needed because a link may name a node further down the list, whose new id
    // is not known during the first. With last id 12, nodes 4 and 7 become 13 and 14: the link
    // from 4 to 7 is rewritten to 14, while a link to node 2, which was not pasted, is removed.
    for (QDomElement& node : nodes) {
        for (QDomElement connection : descendants(node, CONNECTION)) {
            auto const found = newIds.constFind(connection.attribute(ID_ATTRIBUTE));
            if (found != newIds.constEnd())
                connection.setAttribute(ID_ATTRIBUTE, *found);
            else
                removeFromParent(connection);
        }
        if (overlap) {
            QPoint const position = nodeCoords(node);
            setNodeCoords(node, position.x(), position.y() + bottom - top);
        }
        record->moElement.appendChild(node);
        ++record->miNodeCount;
        ++miNodeCount;
        result.append(node);
    }
    return result;
}

// -- moving ----------------------------------------------------------------------------------------

// One arrow-key step of the selection by (dx, dy); limit is the far bound of
// the moving coordinate (unused for moves towards the origin).
bool WorkspaceGraph::moveSelection(int dx, int dy, int limit, bool testOnly, QString const& section)
{
    // The step is all or nothing: every selected node is tested before the first is moved, so a
    // refusal leaves the layout intact. An empty selection counts as success.
    QList<QDomElement> const selected = selectedNodes(section);
    if (selected.isEmpty())
        return true;
    trace(dy < 0 ? QStringLiteral("Found node to move up") : QStringLiteral("Found node to move down"));
    for (QDomElement const& node : selected) {
        QPoint const moved = nodeCoords(node) + QPoint(dx, dy);
        int const coordinate = dx != 0 ? moved.x() : moved.y();
        bool const towardsOrigin = dx < 0 || dy < 0;
        // A node at y 30 cannot go up by 16, since 14 is below the margin; with a height of 600 it
        // can go down as far as 580.
        if (towardsOrigin ? coordinate < KEY_MARGIN : coordinate > limit - KEY_MARGIN)
            return false;
        // Selected nodes are left out of the overlap test because they move along; otherwise
        // neighbours in the selection would block each other.
        if (willOverlayNode(moved, false, true, section))
            return false;
        if (dx != 0 && !canMoveNodeTo(node, moved.x(), section))
            return false;
    }
    if (!testOnly) {
        for (QDomElement const& node : selected) {
            QPoint const moved = nodeCoords(node) + QPoint(dx, dy);
            setNodeCoords(node, moved.x(), moved.y());
        }
    }
    return true;
}

bool WorkspaceGraph::moveSelectionUp(int step, bool testOnly, QString const& section)
{
    return moveSelection(0, -step, 0, testOnly, section);
}

bool WorkspaceGraph::moveSelectionDown(int step, int height, bool testOnly, QString const& section)
{
    return moveSelection(0, step, height, testOnly, section);
}

bool WorkspaceGraph::moveSelectionLeft(int step, bool testOnly, QString const& section)
{
    return moveSelection(-step, 0, 0, testOnly, section);
}

bool WorkspaceGraph::moveSelectionRight(int step, int width, bool testOnly, QString const& section)
{
    return moveSelection(step, 0, width, testOnly, section);
}

bool WorkspaceGraph::moveSelectedBy(int dx, int dy, int height, int width, bool preview, QString const& section)
{
    QList<QDomElement> const selected = selectedNodes(section);
    if (selected.isEmpty())
        return true;
    bool allowed = true;
    for (QDomElement const& node : selected) {
        // The margins and the link distances are tested at the full offset, whereas the overlap
        // test uses the point 16 less on each axis, which is where the node is written. A node at
        // (100, 100) moved by (50, 30) is checked at (150, 130) and placed at (134, 114).
        QPoint const target = nodeCoords(node) + QPoint(dx, dy);
        if (target.x() <= DRAG_MARGIN || target.x() >= width - DRAG_MARGIN || target.y() <= DRAG_MARGIN ||
            target.y() >= height - DRAG_MARGIN || !canMoveNodeTo(node, target.x(), section) ||
            willOverlayNode(target - QPoint(16, 16), false, true, section)) {
            allowed = false;
            break;
        }
    }
    Scope const target = scope(section);
    if (!target.mbValid)
        return allowed;
    // Old preview copies go on each call that gets this far, so the final call without preview
    // also clears what the drag has shown.
    target.mpoPreviews->clear();
    QPoint const shift(dx - 16, dy - 16);
    if (preview) {
        for (QDomElement const& node : selected) {
            // Without a deep clone, setNodeCoords would move the real node, as QDom handles share
            // their data. The clones are not inserted into the tree, and they are made even when
            // the move is not allowed; the return value tells the caller which it is.
            QDomElement copy = node.cloneNode(true).toElement();
            QPoint const moved = nodeCoords(copy) + shift;
            setNodeCoords(copy, moved.x(), moved.y());
            target.mpoPreviews->append(copy);
        }
    } else if (allowed) {
        for (QDomElement const& node : selected) {
            QPoint const moved = nodeCoords(node) + shift;
            setNodeCoords(node, moved.x(), moved.y());
        }
    }
    return allowed;
}

void WorkspaceGraph::selectAll(QString const& section)
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return;
    QList<int> ids;
    if (section.isEmpty()) {
        for (int i = 0; i < nodeCount(section); ++i)
            ids.append(nodeId(i, section));
    } else {
        QList<QDomElement> const nodes = scopeNodes(target);
        // The loop is bounded by the stored count and by the list, so nodes.at is never asked for
        // an index past the end.
        for (int i = 0; i < *target.mpiCount && i < nodes.size(); ++i)
            ids.append(nodeElementId(nodes.at(i)));
    }
    *target.mpoSelection = ids;
}

// -- deleting ---------------------------------------------------------------------------------------

// Saves the node's values with its own first-page policies unticked, as the
// only selected node of its scope, so that what it sent is withdrawn from
// the movers and destinations behind it.
void WorkspaceGraph::withdrawPolicies(QDomElement const& node, QString const& section)
{
    QDomElement const values = uiValuesOf(node);
    if (values.isNull())
        return;
    // The boxes are unticked on a deep copy, so the node's own values still hold the old state
    // when saveAttributeValues receives the new one. Only direct children of the first page are
    // changed.
    QDomElement copy = values.cloneNode(true).toElement();
    for (QDomElement value : children(copy.firstChildElement())) {
        if (value.tagName().startsWith(QStringLiteral("PolicyCheckBox")))
            value.setAttribute(VALUE, QStringLiteral("Unchecked"));
    }
    // saveAttributeValues takes a section but no node, so the selection has to name the node. This
    // overwrites the user's selection, which is why deleteSelectedNodes fetches its list
    // beforehand.
    Scope const target = scope(section);
    *target.mpoSelection = {nodeElementId(node)};
    saveAttributeValues(copy, section);
}

bool WorkspaceGraph::deleteSelectedNodes(bool nodeOnly, QString const& section)
{
    QList<QDomElement> const selected = selectedNodes(section);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Deleting selected nodes, have" << selected.size() << "selected");
    if (selected.isEmpty()) {
        trace(QStringLiteral("No selected node to delete"));
        return false;
    }
    bool result = false;
    for (QDomElement const& node : selected) {
        // A member goes with its group head when both were selected.
        QDomElement present;
        // Besides the id, the element itself must match: QDom compares handles by the node they
        // refer to, so a handle whose element has left the tree is skipped.
        if (!findNodeById(nodeElementId(node), present) || present != node)
            continue;
        // Has to come before the removal, while the node's links still lead to the movers and
        // destinations from which its policies are withdrawn.
        withdrawPolicies(node, section);
        if (nodeOnly) {
            trace(QStringLiteral("Delete node only"));
            result = removeNode(node, section);
            continue;
        }
        // The order of these tests matters. Members and heads normally have connections too, so
        // testing connectionCount first would send them to removeNodeAndReconnect, which does not
        // handle the group element.
        if (isGroupItem(node)) {
            trace(QStringLiteral("Node is a group Item"));
            result = removeGroupMember(node, section);
        } else if (isGroupHead(node)) {
            trace(QStringLiteral("Node is a group Head"));
            result = removeGroupHead(node, section);
        } else if (connectionCount(node) > 0) {
            trace(QStringLiteral("Node has connections"));
            result = removeNodeAndReconnect(node, section);
        } else {
            trace(QStringLiteral("Node is StandAlone"));
            result = removeNodeElement(node, section);
        }
        // Runs after each removal, so the next node is handled in an up-to-date layout. Node-only
        // deletion has already continued above and leaves the other nodes where they are.
        relayoutFromRoot();
    }
    // Every removal empties the selection; one that was skipped or refused
    // must not leave the others selected.
    clearSelection(section);
    // Holds the outcome of the last node that was handled; skipped nodes do not change it.
    return result;
}
