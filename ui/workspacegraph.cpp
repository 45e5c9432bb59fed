/*
 * Keeps a data-flow graph as one DOM document and edits it in place; nodes, connections, groups
 * and sections are elements that refer to each other by numeric id. A connection is looked for on
 * both of its nodes, with direction "from" on the host and "to" on the node attached to it, so
 * edits have to keep the two ends in step. Methods that take a section resolve it through scope()
 * to an element, a selection, a node count and preview copies; the empty name means the whole
 * document. Loading and reverting swap the content and then rebuild the section records, which
 * point into the document. QDomElement values are shared handles, so a write through a copy
 * changes the graph.
 */
#include "ui/workspacegraph.h"

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

int const ICON_SIZE = 32;
// Also half of ICON_SIZE: addNodeUnconnected subtracts it from the drop point so that the icon is
// centred there.
int const ROOT_POSITION = 16;
// Distances are measured between top left corners. With 32 pixel icons, the first member leaves a
// gap of 32 pixels after the head, and each further one a gap of 16 after the member before it.
int const FIRST_MEMBER_STEP = 64;
int const MEMBER_STEP = 48;
int const INDENT = 4;

QString const NODE = QStringLiteral("Node");
QString const ID = QStringLiteral("Id");
QString const COORDS = QStringLiteral("Coords");
QString const CONNECTION = QStringLiteral("Connection");
QString const CONNECT = QStringLiteral("Connect");
QString const LANDING_ZONE = QStringLiteral("LandingZone");
QString const OFFSET = QStringLiteral("Offset");
QString const SECTION = QStringLiteral("Section");
QString const GROUP = QStringLiteral("Group");
QString const VALUE = QStringLiteral("value");
QString const TYPE = QStringLiteral("type");
QString const NAME = QStringLiteral("name");
QString const DIRECTION = QStringLiteral("direction");
QString const COUNT = QStringLiteral("count");
QString const X = QStringLiteral("x");
QString const Y = QStringLiteral("y");
// Both words serve twice: as values of a connection's direction, and as the attributes of its
// Connect element that name the side where the line meets each icon.
QString const TO = QStringLiteral("to");
QString const FROM = QStringLiteral("from");
QString const GROUP_TYPE = QStringLiteral("Group");
QString const OR_TYPE = QStringLiteral("OR");
QString const AND_TYPE = QStringLiteral("AND");

// QDomNodeList is live and follows changes to the document. The copy is a fixed list, so callers
// may add or remove elements while they loop; the entries themselves still refer to the real
// elements.
QList<QDomElement> elements(QDomNodeList const& list)
{
    QList<QDomElement> result;
    result.reserve(list.count());
    for (int i = 0; i < list.count(); ++i)
        result.append(list.at(i).toElement());
    return result;
}

// Finds the tag at any depth, not just among the children, in document order.
QList<QDomElement> descendants(QDomElement const& element, QString const& tag)
{
    if (element.isNull())
        return {};
    return elements(element.elementsByTagName(tag));
}

// A missing attribute and a text that is no number both read as 0. Callers for whom 0 could be a
// real id test hasAttribute first.
int intAttribute(QDomElement const& element, QString const& name)
{
    return element.attribute(name).toInt();
}

QDomElement firstDescendantWith(QDomElement const& element, QString const& tag, QString const& attribute,
                                QString const& value)
{
    for (QDomElement const& candidate : descendants(element, tag)) {
        if (candidate.attribute(attribute) == value)
            return candidate;
    }
    return QDomElement();
}

// A zone without an Offset, or a null zone, gives (0, 0), which puts an attached node right on its
// host.
QPoint offsetOf(QDomElement const& zone)
{
    QDomElement const offset = zone.firstChildElement(OFFSET);
    return QPoint(intAttribute(offset, X), intAttribute(offset, Y));
}

// The point is taken by value because offsetForDirection moves its argument; the caller's
// coordinates stay as they were.
QPoint anchored(QPoint point, QString const& direction)
{
    offsetForDirection(point, direction);
    return point;
}

// A zone is open while its count is 0, and a missing count reads as 0. With multiconnect "true"
// the count does not matter.
bool zoneAvailable(QDomElement const& zone)
{
    if (zone.isNull())
        return false;
    return zone.attribute(QStringLiteral("multiconnect")) == QStringLiteral("true") ||
           zone.attribute(COUNT).toInt() == 0;
}

// The counterpart of a removed connection: a zone that held one goes from 1 to 0 and is open again
// for zoneAvailable. A null zone is accepted, so callers can pass a search result unchecked.
void lowerCount(QDomElement zone)
{
    if (!zone.isNull())
        zone.setAttribute(COUNT, zone.attribute(COUNT).toInt() - 1);
}

QRect iconRect(QPoint const& point)
{
    return QRect(point.x(), point.y(), ICON_SIZE, ICON_SIZE);
}

void trace(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << text);
}

void traceAlways(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways, << text);
}

} // namespace

// -- single-node readers -----------------------------------------------------

int nodeElementId(QDomElement const& node)
{
    // A node without an Id, and a null element, answer 0, so 0 alone does not prove that a node
    // exists.
    return node.firstChildElement(ID).attribute(VALUE).toInt();
}

QString nodeType(QDomElement const& element)
{
    return element.attribute(TYPE);
}

QPoint nodeCoords(QDomElement const& node)
{
    QDomElement const coords = node.firstChildElement(COORDS);
    return QPoint(intAttribute(coords, X), intAttribute(coords, Y));
}

void setNodeCoords(QDomElement const& node, int x, int y)
{
    // Coordinates are only updated, not created. A node without a Coords element is left out of
    // any layout, and the adders therefore append one to each new node.
    QDomElement coords = node.firstChildElement(COORDS);
    if (coords.isNull())
        return;
    coords.setAttribute(X, x);
    coords.setAttribute(Y, y);
}

QDomElement enclosingNode(QDomElement const& element)
{
    // The search begins at the parent, so for a Node element the answer is the node around it and
    // not the element itself; null when there is none.
    for (QDomNode parent = element.parentNode(); !parent.isNull(); parent = parent.parentNode()) {
        if (parent.isElement() && parent.toElement().tagName() == NODE)
            return parent.toElement();
    }
    return QDomElement();
}

QDomElement uiValuesOf(QDomElement const& node)
{
    return node.firstChildElement(QStringLiteral("DetailsScreen")).firstChildElement(QStringLiteral("UiValues"));
}

bool hasSchedule(QDomElement const& node)
{
    return node.firstChildElement(QStringLiteral("HasSchedule")).attribute(VALUE) == QStringLiteral("True");
}

bool isGroupHead(QDomElement const& node)
{
    // What makes a head is a landing zone of type Group, not the presence of members. A head whose
    // Group element does not exist yet is still a head.
    return !firstDescendantWith(node, LANDING_ZONE, TYPE, GROUP_TYPE).isNull();
}

bool isGroupItem(QDomElement const& node)
{
    // Only the direct parent counts, which is where addToGroup puts a member.
    return node.parentNode().toElement().tagName() == GROUP;
}

bool hasConnectionTo(QDomElement const& node, QDomElement const& other, QString const& direction)
{
    if (other.isNull())
        return false;
    // The null test above matters here: a null node would read as id 0 and could match a
    // connection without an id. An empty direction accepts both ends.
    int const otherId = nodeElementId(other);
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        if (intAttribute(connection, QStringLiteral("id")) == otherId &&
            (direction.isEmpty() || connection.attribute(DIRECTION) == direction))
            return true;
    }
    return false;
}

QDomElement connectionWithId(QDomElement const& node, int id)
{
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        // The attribute must be present, or a connection without an id would match a search for 0.
        if (connection.hasAttribute(QStringLiteral("id")) && intAttribute(connection, QStringLiteral("id")) == id)
            return connection;
    }
    return QDomElement();
}

bool isRootNode(QDomElement const& node)
{
    // A root is a node with no incoming connection, so an unconnected node is a root as well.
    return firstDescendantWith(node, CONNECTION, DIRECTION, TO).isNull();
}

int connectionCount(QDomElement const& node)
{
    int count = 0;
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        QString const type = connection.attribute(TYPE);
        // NoConnect entries and the tie to a group are not counted as data-flow connections.
        if (type != QStringLiteral("NoConnect") && type != GROUP_TYPE)
            ++count;
    }
    return count;
}

bool rulesAccept(QDomElement const& element, QString const& kind, QString const& name)
{
    // An entry without a name accepts each name of its kind. An empty name passed in gets no such
    // freedom: it matches only an entry that has no name either. This differs from canAttach.
    for (QDomElement const& entry : descendants(element, QStringLiteral("Entry"))) {
        QString const entryName = entry.attribute(NAME);
        if (entry.attribute(TYPE) == kind && (entryName == name || entryName.isEmpty()))
            return true;
    }
    return false;
}

// -- the document ------------------------------------------------------------

WorkspaceGraph::WorkspaceGraph()
{
    // The document must have a root element from the start, because sections, groups and first
    // nodes are appended to it.
    moDocument.appendChild(moDocument.createElement(QStringLiteral("root")));
}

bool WorkspaceGraph::clear()
{
    // The id counter is left alone, so nodes added after a clear do not reuse ids handed out
    // before it, for example in the names of schedule files.
    moDocument.removeChild(moDocument.documentElement());
    moDocument.appendChild(moDocument.createElement(QStringLiteral("root")));
    mtSections.clear();
    mtSelection.clear();
    mtPreviewCopies.clear();
    miNodeCount = 0;
    return true;
}

bool WorkspaceGraph::load(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open file" << path);
        return false;
    }
    QByteArray const bytes = file.readAll();
    file.close();
    // Parsed aside first: a file that does not parse leaves the graph as it was.
    QDomDocument parsed;
    QString message;
    int line = 0;
    int column = 0;
    // The second argument switches on namespace processing. A parse without a root element counts
    // as a failure too, since the rest of the class works below the root.
    if (!parsed.setContent(bytes, true, &message, &line, &column) || parsed.documentElement().isNull()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Error parsing XML at line" << line << "column" << column << "file" << path);
        return false;
    }
    // Goes through all top-level nodes, not just the root element, so that an XML declaration or
    // comment of the old file does not remain beside the new ones.
    while (!moDocument.firstChild().isNull())
        moDocument.removeChild(moDocument.firstChild());
    // Nodes belong to the document that made them, so each one is copied in with importNode. As
    // the original stays in place, nextSibling still works on it.
    for (QDomNode child = parsed.firstChild(); !child.isNull(); child = child.nextSibling())
        moDocument.appendChild(moDocument.importNode(child, true));
    // The old content's sections are gone with it, also when the new
    // document is flat.
    mtSections.clear();
    mtSelection.clear();
    mtPreviewCopies.clear();
    // rebuildSections adds to the count when the document has sections, so it must start from 0
    // here.
    miNodeCount = 0;
    rebuildSections();
    int largest = 0;
    for (QDomElement const& id : descendants(moDocument.documentElement(), ID))
        largest = std::max(largest, id.attribute(VALUE).toInt());
    // The counter never falls below earlier values, and the adders raise it once more before use.
    // With a largest id of 7 in the file and a counter of 3 it becomes 8, and the next added node
    // gets 9.
    miLastNodeId = std::max(miLastNodeId, largest) + 1;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Next node id is" << miLastNodeId);
    return true;
}

bool WorkspaceGraph::loadKeepingCurrent(QString const& path)
{
    // The copy is deep and taken before the load, so later edits do not reach it. When the load
    // fails, the graph and the copy have the same content.
    moRevertCopy = moDocument.cloneNode(true).toDocument();
    return load(path);
}

bool WorkspaceGraph::revert()
{
    while (!moDocument.firstChild().isNull())
        moDocument.removeChild(moDocument.firstChild());
    // The nodes are imported, not moved, so the revert copy stays whole and can be used again.
    for (QDomNode child = moRevertCopy.firstChild(); !child.isNull(); child = child.nextSibling())
        moDocument.appendChild(moDocument.importNode(child, true));
    // Before the first save or loadKeepingCurrent the copy is empty, and a revert then gives an
    // empty graph; it still needs its root element.
    if (moDocument.documentElement().isNull())
        moDocument.appendChild(moDocument.createElement(QStringLiteral("root")));
    // The old content's sections are gone with it, also when the new
    // document is flat.
    mtSections.clear();
    mtSelection.clear();
    mtPreviewCopies.clear();
    miNodeCount = 0;
    rebuildSections();
    return true;
}

bool WorkspaceGraph::save(QString const& path, QString const& description)
{
    // The description is part of the document, so it has to be set before the bytes are made. It
    // stays changed when the write fails.
    setDescription(description);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Saving document" << path);
    if (!writeWorkFile(path, moDocument.toByteArray(INDENT)))
        return false;
    // Only a successful write moves the point that revert returns to; after a failure revert still
    // goes back to the earlier state.
    moRevertCopy = moDocument.cloneNode(true).toDocument();
    return true;
}

void WorkspaceGraph::setDescription(QString const& text)
{
    // value(0) gives a null element when nothing was found, where at(0) would be out of range.
    QDomElement description = descendants(moDocument.documentElement(), QStringLiteral("Description")).value(0);
    if (description.isNull()) {
        description = moDocument.createElement(QStringLiteral("Description"));
        moDocument.documentElement().appendChild(description);
    }
    description.setAttribute(VALUE, text);
}

void WorkspaceGraph::rebuildSections()
{
    // The caller must have replaced the content and set miNodeCount to 0 before this call. Without
    // Section elements the graph is flat and mtSections is left untouched, which is why load and
    // revert clear it themselves.
    QDomElement const root = moDocument.documentElement();
    QList<QDomElement> const sections = descendants(root, SECTION);
    if (sections.isEmpty()) {
        trace(QStringLiteral("WorkspaceGraph: no sections. just load flat dataflow"));
        miNodeCount = root.elementsByTagName(NODE).count();
        return;
    }
    trace(QStringLiteral("WorkspaceGraph: loading dataflow sections"));
    mtSections.clear();
    for (QDomElement const& element : sections) {
        auto record = boost::shared_ptr<Section>(new Section);
        // The record holds a handle into the document, so it goes stale as soon as the document's
        // content is replaced.
        record->moElement = element;
        record->miNodeCount = element.childNodes().count();
        mtSections.insert(element.attribute(QStringLiteral("id")), record);
        miNodeCount += record->miNodeCount;
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: nodes in section:" << miNodeCount);
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: section count:" << mtSections.size());
}

QDomElement WorkspaceGraph::createElement(QString const& tag)
{
    return moDocument.createElement(tag);
}

int WorkspaceGraph::canvasWidth() const
{
    QDomElement const size = moDocument.documentElement().firstChildElement(QStringLiteral("CanvasSize"));
    // -1 means that no size was stored. Once either setter has made the element, the dimension not
    // yet set reads as 0 instead.
    return size.isNull() ? -1 : size.attribute(X).toInt();
}

int WorkspaceGraph::canvasHeight() const
{
    QDomElement const size = moDocument.documentElement().firstChildElement(QStringLiteral("CanvasSize"));
    return size.isNull() ? -1 : size.attribute(Y).toInt();
}

void WorkspaceGraph::setCanvasWidth(int width)
{
    QDomElement root = moDocument.documentElement();
    QDomElement size = root.firstChildElement(QStringLiteral("CanvasSize"));
    // Width and height share one CanvasSize element; whichever setter runs first creates it and
    // the other finds it.
    if (size.isNull())
        size = root.appendChild(moDocument.createElement(QStringLiteral("CanvasSize"))).toElement();
    size.setAttribute(X, width);
}

void WorkspaceGraph::setCanvasHeight(int height)
{
    QDomElement root = moDocument.documentElement();
    QDomElement size = root.firstChildElement(QStringLiteral("CanvasSize"));
    if (size.isNull())
        size = root.appendChild(moDocument.createElement(QStringLiteral("CanvasSize"))).toElement();
    size.setAttribute(Y, height);
}

// Searches the whole document whatever the section, so ids must be unique across sections. The
// node argument is written only on success; callers that skip the result keep what they passed in.
bool WorkspaceGraph::findNodeById(int id, QDomElement& node) const
{
    QDomNodeList const ids = moDocument.elementsByTagName(ID);
    for (int i = 0; i < ids.count(); ++i) {
        QDomElement const element = ids.at(i).toElement();
        if (element.hasAttribute(VALUE) && element.attribute(VALUE).toInt() == id) {
            node = element.parentNode().toElement();
            return true;
        }
    }
    return false;
}

QString WorkspaceGraph::nodeTypeById(int id) const
{
    QDomElement node;
    if (!findNodeById(id, node)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "WorkspaceGraph: can't find node" << id);
        return QString();
    }
    return nodeType(node);
}

bool WorkspaceGraph::attachScheduleFile(QDomElement const& node, QString const& sourceFile)
{
    if (!hasSchedule(node))
        return false;
    QDomElement const idElement = node.firstChildElement(ID);
    // A missing Id element is turned into "-1", which is also refused when it is stored as the
    // value, so no schedule file is named after it.
    QString const id = idElement.isNull() ? QStringLiteral("-1") : idElement.attribute(VALUE);
    if (id == QStringLiteral("-1")) {
        trace(QStringLiteral("Failed to get Id element"));
        return false;
    }
    QString const folder = Quarn::FixedPath::uiSaves() + QStringLiteral("/schedules");
    // The name depends on the node's id alone: node 12 has "schedule12.sch". With an empty
    // sourceFile just this path is recorded and no file is touched, as for a newly added node.
    QString const schedulePath = folder + QStringLiteral("/schedule") + QString::number(id.toInt()) + QStringLiteral(".sch");
    if (!sourceFile.isEmpty()) {
        if (QFileInfo::exists(schedulePath)) {
            // QFile::copy does not overwrite, so the old schedule has to go first.
            QFile::remove(schedulePath);
            trace(QStringLiteral("WorkspaceGraph: deleted old"));
        }
        QDir().mkpath(folder);
        QFile::copy(sourceFile, schedulePath);
    }
    QDomElement scheduleFile = moDocument.createElement(QStringLiteral("ScheduleFile"));
    QDomElement details = moDocument.createElement(QStringLiteral("Details"));
    details.setAttribute(QStringLiteral("filename"), schedulePath);
    scheduleFile.appendChild(details);
    QDomElement target = node;
    // An existing ScheduleFile is replaced rather than joined by a second one; readers take the
    // first child of that name.
    QDomElement const existing = node.firstChildElement(QStringLiteral("ScheduleFile"));
    if (existing.isNull())
        target.appendChild(scheduleFile);
    else
        target.replaceChild(scheduleFile, existing);
    return true;
}

QString WorkspaceGraph::scheduleFileForNode(int id) const
{
    QDomElement node;
    if (!findNodeById(id, node))
        return QString();
    // Each step of the chain accepts a null element, so a node without a schedule gives an empty
    // string, just like an unknown id.
    return node.firstChildElement(QStringLiteral("ScheduleFile"))
        .firstChildElement(QStringLiteral("Details"))
        .attribute(QStringLiteral("filename"));
}

// -- groups and layout -------------------------------------------------------

QDomElement WorkspaceGraph::groupOf(int headId) const
{
    for (QDomElement const& group : descendants(moDocument.documentElement(), GROUP)) {
        // A group names its head by id in ParentId. The attribute must be present, or a group
        // without one would be taken for the group of node 0.
        if (group.hasAttribute(QStringLiteral("ParentId")) && intAttribute(group, QStringLiteral("ParentId")) == headId)
            return group;
    }
    return QDomElement();
}

void WorkspaceGraph::addToGroup(QDomElement const& landingZone, QDomElement const& offset,
                                QDomDocument const& nodeTemplate, int headId, int offsetX, int offsetY)
{
    // The Group element is made when the first member arrives and always hangs from the root, not
    // from the head's section.
    QDomElement group = groupOf(headId);
    if (group.isNull()) {
        group = moDocument.createElement(GROUP);
        group.setAttribute(QStringLiteral("ParentId"), headId);
        moDocument.documentElement().appendChild(group);
    }
    // This is a second handle to the caller's document, not a copy. Removing the member below
    // empties the caller's template, so it has to be read again for another node.
    QDomDocument source = nodeTemplate;
    QDomElement const member = source.documentElement();
    if (!member.isNull()) {
        group.appendChild(moDocument.importNode(member, true));
        source.removeChild(member);
    }
    QDomElement offsetElement = offset;
    // The offset moves on by one place for the next member: a row at x 64 goes to 112. A direction
    // that is 0 stays 0, which keeps a row a row and a column a column.
    if (offsetX != 0)
        offsetElement.setAttribute(X, offsetX + MEMBER_STEP);
    if (offsetY != 0)
        offsetElement.setAttribute(Y, offsetY + MEMBER_STEP);
    QDomElement zone = landingZone;
    // A count of 0 keeps the zone open, so a group can take further members without multiconnect.
    zone.setAttribute(COUNT, 0);
}

void WorkspaceGraph::placeOnLandingZone(QDomElement const& node, QDomElement const& host,
                                        QString const& connectionType)
{
    // The zone is chosen by connection type. For a host at (16, 16) and a zone offset of (64, 0)
    // the node goes to (80, 16). Without a matching zone the node keeps its place.
    QDomElement const zone = firstDescendantWith(host, LANDING_ZONE, TYPE, connectionType);
    if (zone.isNull())
        return;
    QPoint const position = nodeCoords(host) + offsetOf(zone);
    setNodeCoords(node, position.x(), position.y());
}

void WorkspaceGraph::repositionGroupMembers(QDomElement const& head)
{
    trace(QStringLiteral("reposition group nodes"));
    QPoint const headPosition = nodeCoords(head);
    QDomElement const zone = firstDescendantWith(head, LANDING_ZONE, TYPE, GROUP_TYPE);
    QPoint offset = zone.isNull() ? QPoint() : offsetOf(zone);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Current offset is" << offset.x() << offset.y());
    QDomElement const group = groupOf(nodeElementId(head));
    if (group.isNull())
        return;
    // A horizontal offset other than 0 makes the group a row, otherwise it is a column. This has
    // to be read before the offset is reset to the first place.
    bool const row = offset.x() != 0;
    if (row)
        offset.setX(FIRST_MEMBER_STEP);
    else
        offset.setY(FIRST_MEMBER_STEP);
    // Members take their places in document order. In a row with the head at x 16 they stand at
    // 80, 128 and 176.
    for (QDomElement const& member : descendants(group, NODE)) {
        QPoint const position = headPosition + offset;
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Place group node at" << position.x() << position.y());
        setNodeCoords(member, position.x(), position.y());
        if (row)
            offset.rx() += MEMBER_STEP;
        else
            offset.ry() += MEMBER_STEP;
    }
    // The offset left by the loop is the first free place and is stored in the head's zone. After
    // two members in a row, x is 64 + 2 * 48 = 160.
    QDomElement offsetElement = zone.firstChildElement(OFFSET);
    if (!offsetElement.isNull()) {
        offsetElement.setAttribute(X, offset.x());
        offsetElement.setAttribute(Y, offset.y());
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "New offset is" << offset.x() << offset.y());
}

void WorkspaceGraph::repositionNode(QDomElement const& host, QDomElement const& node, QString const& connectionType)
{
    // Each walk starts with an empty path, because the set describes the chain from this node on
    // and not all nodes seen before.
    QSet<int> path;
    repositionNodeOnPath(host, node, connectionType, path);
}

void WorkspaceGraph::repositionNodeOnPath(QDomElement const& host, QDomElement const& node,
                                          QString const& connectionType, QSet<int>& path)
{
    if (node.isNull())
        return;
    int const id = nodeElementId(node);
    // A loaded file's connections may form a cycle: the walk ends at a node
    // already on the path that led to it.
    if (path.contains(id))
        return;
    path.insert(id);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "reposition node" << id);
    // The order of these tests matters: a root has no host to be placed from, and a group member
    // is left to its head, so both must be recognised before the landing zone is used.
    if (isRootNode(node)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "is root node" << id);
        setNodeCoords(node, ROOT_POSITION, ROOT_POSITION);
        if (isGroupHead(node))
            repositionGroupMembers(node);
    } else if (isGroupItem(node)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "is group Item" << id);
    } else if (isGroupHead(node)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "is group head" << id);
        placeOnLandingZone(node, host, connectionType);
        repositionGroupMembers(node);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "set coords" << id);
        placeOnLandingZone(node, host, connectionType);
    }
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        // Follows outgoing connections only, so the walk does not turn back to the host. Group
        // ties are passed over because repositionGroupMembers has placed the members.
        if (connection.attribute(DIRECTION) != FROM || connection.attribute(TYPE) == GROUP_TYPE)
            continue;
        QDomElement next;
        if (findNodeById(intAttribute(connection, QStringLiteral("id")), next))
            repositionNodeOnPath(node, next, connection.attribute(TYPE), path);
    }
    // Taking the id off again limits the check to the current chain. A node that two branches
    // reach is visited by both, and the later visit decides its position.
    path.remove(id);
}

void WorkspaceGraph::relayoutFromRoot()
{
    // Only the first root in document order is laid out, with what hangs from it. Other roots and
    // their chains keep their coordinates.
    for (QDomElement const& node : descendants(moDocument.documentElement(), NODE)) {
        if (isRootNode(node)) {
            repositionNode(QDomElement(), node, QString());
            return;
        }
    }
}

QList<QRect> WorkspaceGraph::frames(int margin, int growth, bool withHead) const
{
    QList<QRect> result;
    for (QDomElement const& group : descendants(moDocument.documentElement(), GROUP)) {
        QRect frame;
        // Direct children only, and uniting with the empty start rectangle gives the member's own,
        // so no false origin (0, 0) enters the frame.
        for (QDomElement member = group.firstChildElement(NODE); !member.isNull();
             member = member.nextSiblingElement(NODE))
            frame = frame.united(iconRect(nodeCoords(member)));
        if (frame.isEmpty()) {
            trace(withHead ? QStringLiteral("Empty group, ignore") : QStringLiteral("Subgroup is empty, ignore"));
            continue;
        }
        // A missing head is only traced; the frame is then drawn around the members alone.
        if (withHead) {
            QDomElement head;
            if (findNodeById(intAttribute(group, QStringLiteral("ParentId")), head))
                frame = frame.united(iconRect(nodeCoords(head)));
            else
                traceAlways(QStringLiteral("Error, a group has no parent"));
        }
        // setLeft and setTop keep the opposite edge, so they already widen the frame by the margin
        // before growth is added. With margin 7 and growth 8, a single icon at x 16 gives left 9
        // and width 32 + 7 + 8 = 47: 7 pixels more on the left, 8 on the right.
        frame.setLeft(frame.left() - margin);
        frame.setTop(frame.top() - margin);
        frame.setWidth(frame.width() + growth);
        frame.setHeight(frame.height() + growth);
        result.append(frame);
    }
    return result;
}

QList<QRect> WorkspaceGraph::groupRects() const
{
    // Group frames include the head and are wider than the subgroup frames, so on the sides where
    // both reach the same icons the outer one stays visible around the inner one.
    return frames(7, 8, true);
}

QList<QRect> WorkspaceGraph::subgroupRects() const
{
    return frames(4, 4, false);
}

// -- connections -------------------------------------------------------------

bool WorkspaceGraph::canAttach(QDomElement const& node, QString const& kind, QString const& name) const
{
    // Entries are alternatives and one match is enough. An empty name on either side matches, so a
    // caller can ask for a kind of node without naming it.
    for (QDomElement const& entry : descendants(node, QStringLiteral("Entry"))) {
        QString const entryName = entry.attribute(NAME);
        if (entry.attribute(TYPE) != kind || !(entryName == name || entryName.isEmpty() || name.isEmpty()))
            continue;
        QString const left = entry.attribute(QStringLiteral("leftconnectable"));
        if (left.isEmpty())
            return true;
        // leftconnectable ties the entry to the type of a node before this one: one of the
        // incoming connections must lead to a node of that type. If none does, the next entry is
        // tried.
        for (QDomElement const& connection : descendants(node, CONNECTION)) {
            QDomElement other;
            if (connection.attribute(DIRECTION) == TO &&
                findNodeById(intAttribute(connection, QStringLiteral("id")), other) && nodeType(other) == left)
                return true;
        }
    }
    return false;
}

QList<QPoint> WorkspaceGraph::connectedNodePositions(QDomElement const& node, QString const& direction) const
{
    QList<QPoint> positions;
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        QDomElement other;
        // Connections whose other node is not in the document are left out, so the result can be
        // shorter than the number of connections.
        if (connection.attribute(DIRECTION) == direction &&
            findNodeById(intAttribute(connection, QStringLiteral("id")), other))
            positions.append(nodeCoords(other));
    }
    return positions;
}

QDomElement WorkspaceGraph::linkedMirror2Mirror(QDomElement const& node) const
{
    // Looks at direct neighbours in both directions, not further along the chain.
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        QDomElement other;
        if (findNodeById(intAttribute(connection, QStringLiteral("id")), other) &&
            nodeType(other) == QStringLiteral("DataMover") && other.attribute(NAME) == QStringLiteral("Mirror2Mirror"))
            return other;
    }
    return QDomElement();
}

bool WorkspaceGraph::isLinkedToMirror2Mirror(QDomElement const& node) const
{
    return !linkedMirror2Mirror(node).isNull();
}

ConnectionLine WorkspaceGraph::flowLineBetween(QDomElement const& host, QDomElement const& attached) const
{
    ConnectionLine line;
    int const attachedId = nodeElementId(attached);
    for (QDomElement const& connection : descendants(host, CONNECTION)) {
        // Only the host's own outgoing end is used. When the host has none to this node, the line
        // is returned as constructed, without a type set here.
        if (connection.attribute(DIRECTION) != FROM || intAttribute(connection, QStringLiteral("id")) != attachedId)
            continue;
        QDomElement const connect = connection.firstChildElement(CONNECT);
        // The point is the host's corner moved to the side that the Connect element names; the
        // other end is treated alike.
        line.moFrom = anchored(nodeCoords(host), connect.attribute(FROM));
        line.moTo = anchored(nodeCoords(attached), connect.attribute(TO));
        line.mbShowLogic =
            host.firstChildElement(LANDING_ZONE).attribute(QStringLiteral("paintType")) == QStringLiteral("true");
        line.msType = FROM;
        return line;
    }
    return line;
}

void WorkspaceGraph::reconnectAround(QDomElement const& node)
{
    // Joins the neighbours of a node that is to go. The node itself and its own connections are
    // left as they are, since they are the source of the ids used here; the caller still has to
    // take it out of the document.
    int const removedId = nodeElementId(node);
    QList<QDomElement> links;
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        // Group ties do not count as links. The cases below depend on how many real connections
        // remain: one, two or three. With another number nothing is changed.
        if (connection.attribute(TYPE) != GROUP_TYPE)
            links.append(connection);
    }
    auto const idOf = [](QDomElement const& connection) { return intAttribute(connection, QStringLiteral("id")); };
    auto const swapEnds = [&](QDomElement const& a, QDomElement const& b, QDomElement& linkA, QDomElement& linkB) {
        // Both ends are found before either is written, so a missing one leaves both nodes
        // unchanged. If 5 goes from between 3 and 8, the link in 3 now names 8 and the link in 8
        // names 3.
        linkA = connectionWithId(a, removedId);
        linkB = connectionWithId(b, removedId);
        if (linkA.isNull() || linkB.isNull()) {
            traceAlways(QStringLiteral("Failed to find both connection elements"));
            return false;
        }
        linkA.setAttribute(QStringLiteral("id"), nodeElementId(b));
        linkB.setAttribute(QStringLiteral("id"), nodeElementId(a));
        return true;
    };

    if (links.size() == 1) {
        QDomElement neighbour;
        if (!findNodeById(idOf(links.first()), neighbour))
            return;
        QDomElement link = connectionWithId(neighbour, removedId);
        if (link.isNull())
            return;
        // Landing zones belong to the host side, so a place is given back only when the neighbour
        // held the outgoing end.
        if (link.attribute(DIRECTION) == FROM)
            lowerCount(firstDescendantWith(neighbour, LANDING_ZONE, TYPE, link.attribute(TYPE)));
        link.parentNode().removeChild(link);
        return;
    }
    if (links.size() == 2) {
        QString const first = links.at(0).attribute(DIRECTION);
        QString const second = links.at(1).attribute(DIRECTION);
        QString const firstType = links.at(0).attribute(TYPE);
        QString const secondType = links.at(1).attribute(TYPE);
        // Two links can be joined in two cases: the node sits between a host and a follower, or it
        // is a root with one OR and one AND follower. Other pairs are left unconnected.
        bool const chain = (first == TO && second == FROM) || (first == FROM && second == TO);
        bool const orAnd = first == FROM && second == FROM &&
                           ((firstType == OR_TYPE && secondType == AND_TYPE) ||
                            (firstType == AND_TYPE && secondType == OR_TYPE));
        if (!chain && !orAnd)
            return;
        QDomElement a;
        QDomElement b;
        if (!findNodeById(idOf(links.at(0)), a) || !findNodeById(idOf(links.at(1)), b)) {
            traceAlways(QStringLiteral("Can't find both other ends to reconnect"));
            return;
        }
        QDomElement linkA;
        QDomElement linkB;
        // In a chain the two ends already have the right direction and type, so changing the ids
        // is enough.
        if (!swapEnds(a, b, linkA, linkB) || chain)
            return;
        // Without its root, the AND follower becomes the host of the OR follower. Its link was an
        // incoming AND and is turned into an outgoing OR, while the OR follower's link remains
        // incoming.
        bool const aIsHost = firstType == AND_TYPE;
        QDomElement host = aIsHost ? a : b;
        QDomElement hostLink = aIsHost ? linkA : linkB;
        hostLink.setAttribute(TYPE, OR_TYPE);
        hostLink.setAttribute(DIRECTION, FROM);
        QDomElement connect = hostLink.firstChildElement(CONNECT);
        if (connect.isNull())
            connect = hostLink.appendChild(moDocument.createElement(CONNECT)).toElement();
        // The line has to leave the new host at the bottom and enter the OR node at the top, so
        // the sides are written anew, also when a Connect element was there.
        connect.setAttribute(FROM, QStringLiteral("south"));
        connect.setAttribute(TO, QStringLiteral("north"));
        QDomElement zone = firstDescendantWith(host, LANDING_ZONE, TYPE, OR_TYPE);
        // The host's OR zone now carries this one connection; with the count at 1 it is closed
        // unless it allows several.
        if (!zone.isNull())
            zone.setAttribute(COUNT, 1);
        return;
    }
    if (links.size() == 3) {
        QDomElement toParent;
        QDomElement toOr;
        QDomElement toAnd;
        for (QDomElement const& link : links) {
            // The three links are sorted by role, since their order in the document is not fixed.
            // An incoming link is the parent's whatever its type.
            if (link.attribute(DIRECTION) == TO)
                toParent = link;
            else if (link.attribute(TYPE) == OR_TYPE)
                toOr = link;
            else if (link.attribute(TYPE) == AND_TYPE)
                toAnd = link;
        }
        if (toParent.isNull() || toOr.isNull() || toAnd.isNull()) {
            trace(QStringLiteral("can only reconnect a to and 2 froms"));
            return;
        }
        QDomElement parent;
        QDomElement andChild;
        if (!findNodeById(idOf(toParent), parent) || !findNodeById(idOf(toAnd), andChild)) {
            trace(QStringLiteral("failed to find nodes to connect"));
            return;
        }
        // The AND follower takes the place of the removed node. With parent 2, removed node 5, OR
        // follower 7 and AND follower 9, the link in 2 names 9, the link in 9 names 2, the link in
        // 7 names 9, and 9 gets a new outgoing link to 7.
        int const andId = nodeElementId(andChild);
        int const orId = idOf(toOr);
        QDomElement parentLink = connectionWithId(parent, removedId);
        QDomElement andLink = connectionWithId(andChild, removedId);
        QDomElement orChild;
        QDomElement orLink;
        if (findNodeById(orId, orChild))
            orLink = connectionWithId(orChild, removedId);
        if (!parentLink.isNull())
            parentLink.setAttribute(QStringLiteral("id"), andId);
        if (!andLink.isNull()) {
            // This end now belongs to the connection with the parent, so it loses its AND type.
            andLink.setAttribute(TYPE, OR_TYPE);
            andLink.setAttribute(QStringLiteral("id"), nodeElementId(parent));
        }
        if (!orLink.isNull())
            orLink.setAttribute(QStringLiteral("id"), andId);
        // The AND follower had no outgoing end to the OR follower, so one is made. Its drawing
        // sides are cloned from the follower's own OR zone, because appending the zone's element
        // itself would move it out of the zone.
        QDomElement added = moDocument.createElement(CONNECTION);
        added.setAttribute(TYPE, OR_TYPE);
        added.setAttribute(DIRECTION, FROM);
        added.setAttribute(QStringLiteral("id"), orId);
        QDomElement zone = firstDescendantWith(andChild, LANDING_ZONE, TYPE, OR_TYPE);
        if (!zone.isNull()) {
            QDomElement const connect = zone.firstChildElement(CONNECT);
            if (!connect.isNull())
                added.appendChild(connect.cloneNode(true));
            zone.setAttribute(COUNT, 1);
        }
        andChild.appendChild(added);
    }
}

// -- scopes --------------------------------------------------------------------

WorkspaceGraph::Scope WorkspaceGraph::scope(QString const& section) const
{
    // The scope holds pointers that both reading and changing methods use, so constness is cast
    // away here. Const methods must only read through them.
    auto* self = const_cast<WorkspaceGraph*>(this);
    Scope result;
    if (section.isEmpty()) {
        result.mbValid = true;
        result.moElement = moDocument.documentElement();
        result.mpoSelection = &self->mtSelection;
        result.mpiCount = &self->miNodeCount;
        result.mpoPreviews = &self->mtPreviewCopies;
        return result;
    }
    SectionPtr const record = mtSections.value(section);
    // An unknown section gives a scope with mbValid false. Callers test that before they use the
    // pointers.
    if (!record)
        return result;
    result.mbValid = true;
    // The pointers lead into the section's record. They hold only while mtSections keeps that
    // record, so a scope is made anew for each call and not stored.
    result.moElement = record->moElement;
    result.mpoSelection = &record->mtSelection;
    result.mpiCount = &record->miNodeCount;
    result.mpoPreviews = &record->mtPreviewCopies;
    return result;
}

QList<QDomElement> WorkspaceGraph::scopeNodes(Scope const& scope) const
{
    // Includes the members of groups inside the element and, for the empty section, the nodes of
    // all sections.
    return scope.mbValid ? descendants(scope.moElement, NODE) : QList<QDomElement>();
}

QDomElement WorkspaceGraph::findNodeInScope(Scope const& scope, int id) const
{
    // Unlike findNodeById this stays within the scope, so an id from another section is not found.
    if (!scope.mbValid)
        return QDomElement();
    for (QDomElement const& element : descendants(scope.moElement, ID)) {
        if (element.hasAttribute(VALUE) && element.attribute(VALUE).toInt() == id)
            return element.parentNode().toElement();
    }
    return QDomElement();
}

// -- landing zones and unconnected adds ----------------------------------------

int WorkspaceGraph::addFirstNode(QDomDocument const& nodeTemplate, QString const& section)
{
    QDomDocument source = nodeTemplate;
    QDomElement const templateNode = source.firstChildElement();
    // Only the exact value "false" forbids it; a template without the element may be a first node.
    if (templateNode.firstChildElement(QStringLiteral("CanBeFirstNode")).attribute(VALUE) == QStringLiteral("false")) {
        trace(QStringLiteral("Node not allowed to be first node"));
        return -1;
    }
    Scope const target = scope(section);
    if (!target.mbValid || templateNode.isNull())
        return -1;
    trace(QStringLiteral("No landing zones found add as first node"));
    // The import gives the graph its own copy. The removal below then empties the caller's
    // template, which shares its content with source.
    QDomElement node = moDocument.importNode(templateNode, true).toElement();
    QDomElement targetElement = target.moElement;
    targetElement.appendChild(node);
    source.removeChild(templateNode);
    if (node.tagName() != NODE) {
        trace(QStringLiteral("Invalid Template"));
        return -1;
    }
    QDomElement coords = moDocument.createElement(COORDS);
    coords.setAttribute(X, ROOT_POSITION);
    coords.setAttribute(Y, ROOT_POSITION);
    node.appendChild(coords);
    QDomElement id = moDocument.createElement(ID);
    // Id and Coords are appended after the import; the schedule step further down needs the Id to
    // name its file.
    id.setAttribute(VALUE, ++miLastNodeId);
    node.appendChild(id);
    *target.mpoSelection = {miLastNodeId};
    // The count before the increase is the index handed back: the first node in an empty scope
    // gets 0.
    int const index = (*target.mpiCount)++;
    // For the empty section mpiCount already points at miNodeCount, and a second increase would
    // count the node twice.
    if (!section.isEmpty())
        ++miNodeCount;
    if (hasSchedule(node)) {
        trace(QStringLiteral("Item has schedule"));
        attachScheduleFile(node, QString());
    } else {
        trace(QStringLiteral("Item has no schedule"));
    }
    return index;
}

int WorkspaceGraph::addNodeUnconnected(QDomDocument const& nodeTemplate, QPoint const& drop, QString const& section)
{
    trace(QStringLiteral("No landing zones found, just add the node"));
    QDomDocument source = nodeTemplate;
    QDomElement const templateNode = source.documentElement();
    if (templateNode.isNull())
        return -1;
    QDomElement node = moDocument.importNode(templateNode, true).toElement();
    QDomElement coords = moDocument.createElement(COORDS);
    // The drop point becomes the icon's centre: a drop at (100, 60) stores (84, 44).
    coords.setAttribute(X, drop.x() - ROOT_POSITION);
    coords.setAttribute(Y, drop.y() - ROOT_POSITION);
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
    // An unknown section is noticed before the node is put into the document, so the graph's
    // content and the template stay whole; the id is used up all the same.
    Scope const target = scope(section);
    if (!target.mbValid)
        return -1;
    *target.mpoSelection = {miLastNodeId};
    QDomElement targetElement = target.moElement;
    targetElement.appendChild(node);
    source.removeChild(templateNode);
    int const index = (*target.mpiCount)++;
    if (!section.isEmpty())
        ++miNodeCount;
    return index;
}

bool WorkspaceGraph::hasNamedNodeInRow(QString const& name, int y, QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    for (QDomElement const& coords : descendants(target.moElement, COORDS)) {
        // The row must match to the pixel; a node one pixel lower is in another row.
        if (coords.attribute(Y).toInt() == y && coords.parentNode().toElement().attribute(NAME) == name)
            return true;
    }
    return false;
}

QList<QPoint> WorkspaceGraph::dropTargetPositions(QString const& kind, QString const& name,
                                                  QString const& section) const
{
    QList<QPoint> positions;
    for (QDomElement const& node : scopeNodes(scope(section))) {
        // Attaching needs both a rule that accepts the new node and an open landing zone. The zone
        // tested is the node's first direct one.
        if (canAttach(node, kind, name) && zoneAvailable(node.firstChildElement(LANDING_ZONE)))
            positions.append(nodeCoords(node));
    }
    return positions;
}

QList<QPoint> WorkspaceGraph::connectTargetPositions(QDomElement const& source, QString const& section) const
{
    QList<QPoint> positions;
    QDomElement const zone = source.firstChildElement(LANDING_ZONE);
    if (!zoneAvailable(zone))
        return positions;
    QDomElement const rules = zone.firstChildElement(QStringLiteral("Rules"));
    int const sourceX = nodeCoords(source).x();
    for (QDomElement const& node : scopeNodes(scope(section))) {
        // Only nodes further right qualify, which keeps new connections running from left to right
        // and also rules out the source itself. Nodes it already leads to are skipped.
        if (rulesAccept(rules, nodeType(node), node.attribute(NAME)) && nodeCoords(node).x() > sourceX &&
            !hasConnectionTo(source, node, FROM))
            positions.append(nodeCoords(node));
    }
    return positions;
}

// -- node accessors --------------------------------------------------------------

int WorkspaceGraph::nodeCount(QString const& section) const
{
    Scope const target = scope(section);
    // Reads the stored count and does not search the document, so each method that adds or removes
    // nodes has to keep it up to date.
    return target.mbValid ? *target.mpiCount : 0;
}

QDomElement WorkspaceGraph::nodeAt(int index, QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid || index < 0)
        return QDomElement();
    // The index is a position in document order, group members included. It can shift when nodes
    // are added or removed, while an id stays with its node.
    QDomNodeList const nodes = target.moElement.elementsByTagName(NODE);
    return index < nodes.count() ? nodes.at(index).toElement() : QDomElement();
}

QString WorkspaceGraph::nodeName(int index, QString const& section) const
{
    return nodeAt(index, section).attribute(NAME);
}

int WorkspaceGraph::nodeId(int index, QString const& section) const
{
    // An index out of range gives a null element, and with it id 0, position (0, 0) and empty
    // texts in the accessors around this one.
    return nodeElementId(nodeAt(index, section));
}

QPoint WorkspaceGraph::nodePosition(int index, QString const& section) const
{
    return nodeCoords(nodeAt(index, section));
}

QString WorkspaceGraph::nodeIconName(int index, QString const& section) const
{
    return nodeAt(index, section).firstChildElement(QStringLiteral("Icon")).attribute(NAME);
}

QString WorkspaceGraph::nodeLabel(int index, QString const& section) const
{
    return nodeAt(index, section).firstChildElement(QStringLiteral("Label")).attribute(VALUE);
}

bool WorkspaceGraph::nodeShowName(int index, QString& text, QString const& section) const
{
    QDomElement const showName = nodeAt(index, section).firstChildElement(QStringLiteral("ShowName"));
    if (showName.isNull())
        return false;
    // The text is the place of the name, not the name, and is written only when the node has a
    // ShowName element.
    text = showName.attribute(QStringLiteral("at"));
    return true;
}

int WorkspaceGraph::previewCopyCount(QString const& section) const
{
    Scope const target = scope(section);
    return target.mbValid ? int(target.mpoPreviews->size()) : 0;
}

QPoint WorkspaceGraph::previewCopyPosition(int index, QString const& section) const
{
    Scope const target = scope(section);
    // value() answers a null element for an index out of range, so the position is then (0, 0).
    return target.mbValid ? nodeCoords(target.mpoPreviews->value(index)) : QPoint();
}

QString WorkspaceGraph::previewCopyIcon(int index, QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return QString();
    return target.mpoPreviews->value(index).firstChildElement(QStringLiteral("Icon")).attribute(NAME);
}

// -- hit-testing ----------------------------------------------------------------

bool WorkspaceGraph::findNodeAt(QDomElement& node, QPoint const& point, QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    for (QDomElement const& coords : descendants(target.moElement, COORDS)) {
        int const x = intAttribute(coords, X);
        int const y = intAttribute(coords, Y);
        // Both edges belong to the icon: a node at x 16 is hit from 16 to 48. When icons overlap,
        // the first one in document order wins.
        if (x <= point.x() && point.x() <= x + ICON_SIZE && y <= point.y() && point.y() <= y + ICON_SIZE) {
            node = coords.parentNode().toElement();
            return true;
        }
    }
    return false;
}

bool WorkspaceGraph::hasNodeAt(QPoint const& point, QString const& section) const
{
    QDomElement node;
    return findNodeAt(node, point, section);
}

QDomElement WorkspaceGraph::nodeElementAt(QPoint const& point, QString const& section) const
{
    QDomElement node;
    // The result can be ignored, as a miss leaves the element null.
    findNodeAt(node, point, section);
    return node;
}

bool WorkspaceGraph::willOverlayNode(QPoint const& point, bool includeSelected, bool wideArea,
                                     QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    QRect const candidate(point.x(), point.y(), ICON_SIZE, ICON_SIZE);
    // Looks at direct children only, so members inside a Group element are not tested, nor are the
    // nodes of a section when the section name is empty.
    for (QDomElement child = target.moElement.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        QDomElement const id = child.firstChildElement(ID);
        if (id.isNull() || !id.hasAttributes())
            continue;
        // Leaving out the selected nodes lets a node be tested against the others without
        // colliding with itself.
        if (!includeSelected && target.mpoSelection->contains(id.attribute(VALUE).toInt()))
            continue;
        QPoint const at = nodeCoords(child);
        // The narrow area is the icon with 3 pixels around it. For a node at x 100 it covers 97 to
        // 134, so in the same row a candidate at 135 is free and one at 134 is not. The wide area
        // covers 68 to 163 across and, for y 100, 52 to 179 down.
        QRect const area = wideArea ? QRect(at.x() - 32, at.y() - 48, 96, 128) : QRect(at.x() - 3, at.y() - 3, 38, 38);
        if (area.intersects(candidate))
            return true;
    }
    return false;
}

// -- selection -------------------------------------------------------------------

QList<QDomElement> WorkspaceGraph::selectedNodes(QString const& section) const
{
    QList<QDomElement> nodes;
    Scope const target = scope(section);
    if (!target.mbValid)
        return nodes;
    // The nodes come in the order in which they were selected, not in document order. Ids whose
    // node is gone from the scope are passed over but stay in the selection.
    for (int id : *target.mpoSelection) {
        QDomElement const node = findNodeInScope(target, id);
        if (!node.isNull())
            nodes.append(node);
    }
    return nodes;
}

QList<int> WorkspaceGraph::selectionIds(QString const& section) const
{
    Scope const target = scope(section);
    return target.mbValid ? *target.mpoSelection : QList<int>();
}

bool WorkspaceGraph::isSelected(int id, QString const& section) const
{
    Scope const target = scope(section);
    return target.mbValid && target.mpoSelection->contains(id);
}

void WorkspaceGraph::clearSelection(QString const& section)
{
    Scope const target = scope(section);
    if (target.mbValid)
        target.mpoSelection->clear();
}

bool WorkspaceGraph::deselectNode(int id, QString const& section)
{
    Scope const target = scope(section);
    return target.mbValid && target.mpoSelection->removeAll(id) > 0;
}

bool WorkspaceGraph::selectNodeAt(QPoint const& point, bool extend, QString const& section)
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    // The old selection goes before the hit test, so a click on empty ground clears it and returns
    // false.
    if (!extend)
        target.mpoSelection->clear();
    QDomElement node;
    if (!findNodeAt(node, point, section))
        return false;
    int const id = nodeElementId(node);
    if (!target.mpoSelection->contains(id))
        target.mpoSelection->append(id);
    return true;
}

bool WorkspaceGraph::selectNodesInRect(QRect const& rect, bool extend, QString const& section)
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    // Only the flat document is cleared up front. A section drops the nodes outside the rectangle
    // one by one in the loop, so nodes that stay inside keep their place in the order.
    if (section.isEmpty() && !extend)
        target.mpoSelection->clear();
    bool added = false;
    for (QDomElement node = target.moElement.firstChildElement(NODE); !node.isNull();
         node = node.nextSiblingElement(NODE)) {
        int const id = nodeElementId(node);
        // The icon's centre decides: a node at (100, 100) is taken when the rectangle contains
        // (116, 116), even if parts of the icon stick out.
        QPoint const centre = nodeCoords(node) + QPoint(16, 16);
        if (rect.contains(centre)) {
            if (!target.mpoSelection->contains(id)) {
                target.mpoSelection->append(id);
                added = true;
            }
        } else if (!extend) {
            target.mpoSelection->removeAll(id);
        }
    }
    // True only when a node was newly taken in. In a section, a rectangle around nodes that were
    // selected before gives false.
    return added;
}

// A sectioned canvas steps its own section's selection; the flat document
// steps the graph-wide one.
bool WorkspaceGraph::stepSelection(bool forward, bool extend, QString const& section)
{
    Scope const target = scope(section);
    if (!target.mbValid)
        return false;
    QList<QDomElement> const selected = selectedNodes(section);
    QDomElement found;
    // With nothing selected, stepping starts at the first node of the scope, or at the last when
    // going back.
    if (selected.isEmpty()) {
        QList<QDomElement> const nodes = scopeNodes(target);
        if (nodes.isEmpty())
            return false;
        found = forward ? nodes.first() : nodes.last();
    } else {
        trace(QStringLiteral("Found node to change selection"));
        // The step starts from the most recently selected node going forward and from the earliest
        // selected going back. It moves among sibling Node elements, so it does not leave a group
        // or section.
        found = forward ? selected.last().nextSiblingElement(NODE) : selected.first().previousSiblingElement(NODE);
        // At the end there is no wrap-around; returning before the clear keeps the selection as it
        // was.
        if (found.isNull())
            return false;
        if (!extend)
            target.mpoSelection->clear();
    }
    target.mpoSelection->append(nodeElementId(found));
    return true;
}

bool WorkspaceGraph::selectNext(bool extend, QString const& section)
{
    return stepSelection(true, extend, section);
}

bool WorkspaceGraph::selectPrevious(bool extend, QString const& section)
{
    return stepSelection(false, extend, section);
}

// -- whole scopes ------------------------------------------------------------------

QList<ConnectionLine> WorkspaceGraph::connectionLines(QString const& direction, QString const& section) const
{
    QList<ConnectionLine> lines;
    Scope const target = scope(section);
    if (!target.mbValid)
        return lines;
    for (QDomElement const& connection : descendants(target.moElement, CONNECTION)) {
        if (connection.attribute(DIRECTION) != direction)
            continue;
        QDomElement const owner = connection.parentNode().toElement();
        // The other end is sought within the scope, so a connection to a node of another section
        // gives no line here.
        QDomElement const other = findNodeInScope(target, intAttribute(connection, QStringLiteral("id")));
        if (other.isNull())
            continue;
        trace(QStringLiteral("Found other end"));
        bool const outgoing = direction == FROM;
        QDomElement const connect = connection.firstChildElement(CONNECT);
        ConnectionLine line;
        line.msType = connection.attribute(TYPE);
        // A line always runs from the host to the follower. For direction "to" the connection sits
        // in the follower, so the two nodes change places.
        line.moFrom = anchored(nodeCoords(outgoing ? owner : other), connect.attribute(FROM));
        line.moTo = anchored(nodeCoords(outgoing ? other : owner), connect.attribute(TO));
        line.mbShowLogic = connection.attribute(QStringLiteral("paintType")) == QStringLiteral("true");
        lines.append(line);
    }
    return lines;
}

bool WorkspaceGraph::hasNodeOfTypeAndName(QString const& type, QString const& name, QString const& section) const
{
    for (QDomElement const& node : scopeNodes(scope(section))) {
        if (nodeType(node) == type && node.attribute(NAME) == name)
            return true;
    }
    return false;
}

void WorkspaceGraph::copyNodesOfType(QString const& type, QDomElement& target, QString const& section) const
{
    for (QDomElement const& node : scopeNodes(scope(section))) {
        // The clone is deep and keeps the node's id, so putting it back into this graph as it is
        // would give two nodes with one id.
        if (nodeType(node) == type)
            target.appendChild(node.cloneNode(true));
    }
}

int WorkspaceGraph::maxNodeY(QString const& section) const
{
    Scope const target = scope(section);
    // Starting at 0 makes this the answer for an empty or unknown section, and also when all nodes
    // lie above 0.
    int largest = 0;
    if (!target.mbValid)
        return largest;
    for (QDomElement child = target.moElement.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        QDomElement const coords = child.firstChildElement(COORDS);
        if (!coords.isNull())
            largest = std::max(largest, coords.attribute(Y).toInt());
    }
    return largest;
}

QHash<int, QString> WorkspaceGraph::selectedScheduleFiles(QString const& section) const
{
    QHash<int, QString> files;
    // Each selected node gets an entry; one without a schedule has an empty path.
    for (QDomElement const& node : selectedNodes(section))
        files.insert(nodeElementId(node), node.firstChildElement(QStringLiteral("ScheduleFile"))
                                              .firstChildElement(QStringLiteral("Details"))
                                              .attribute(QStringLiteral("filename")));
    return files;
}

bool WorkspaceGraph::setSelectedNodeLabels(QHash<int, QString> const& labels, QString const& section)
{
    QList<QDomElement> const nodes = selectedNodes(section);
    for (QDomElement node : nodes) {
        int const id = nodeElementId(node);
        auto const entry = labels.constFind(id);
        // Labels are matched by node id. A selected node without an entry keeps its label, and
        // entries for nodes that are not selected have no effect.
        if (entry == labels.constEnd()) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: no label found for node id" << id);
            continue;
        }
        QDomElement label = node.firstChildElement(QStringLiteral("Label"));
        if (label.isNull()) {
            trace(QStringLiteral("WorkspaceGraph: creating element"));
            label = node.appendChild(moDocument.createElement(QStringLiteral("Label"))).toElement();
        }
        label.setAttribute(VALUE, *entry);
    }
    // Tells whether anything was selected, not whether a label was changed.
    return !nodes.isEmpty();
}

bool WorkspaceGraph::setSelectedNodeNames(QHash<int, QString> const& names, QString const& section)
{
    QList<QDomElement> const nodes = selectedNodes(section);
    for (QDomElement node : nodes) {
        int const id = nodeElementId(node);
        auto const entry = names.constFind(id);
        if (entry == names.constEnd()) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: no name found for" << id);
            continue;
        }
        // The name also takes part in the connection rules, so renaming a node can change what may
        // be attached to it.
        node.setAttribute(NAME, *entry);
    }
    return !nodes.isEmpty();
}

// -- sections ------------------------------------------------------------------------

QStringList WorkspaceGraph::sectionIds() const
{
    QStringList ids;
    // Read from the document and not from mtSections, because a hash has no fixed order and the
    // sections should keep theirs.
    for (QDomElement const& element : descendants(moDocument.documentElement(), SECTION))
        ids.append(element.attribute(QStringLiteral("id")));
    return ids;
}

bool WorkspaceGraph::addSection(QString const& id)
{
    // The empty id names the flat document.
    if (id.isEmpty() || mtSections.contains(id))
        return false;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: add new section" << id);
    QDomElement element = moDocument.createElement(SECTION);
    moDocument.documentElement().appendChild(element);
    element.setAttribute(QStringLiteral("id"), id);
    auto record = boost::shared_ptr<Section>(new Section);
    // The record points at the element just appended, so nodes added through the scope land in the
    // document directly.
    record->moElement = element;
    mtSections.insert(id, record);
    return true;
}

bool WorkspaceGraph::deleteSection(QString const& id)
{
    SectionPtr const record = mtSections.value(id);
    if (!record)
        return false;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: deleting section" << id);
    // The graph-wide count includes the section's nodes and is lowered by the record's count. The
    // local pointer keeps the record alive after it has left mtSections.
    miNodeCount -= record->miNodeCount;
    record->moElement.parentNode().removeChild(record->moElement);
    mtSections.remove(id);
    return true;
}

bool WorkspaceGraph::renameSection(QString const& oldId, QString const& newId)
{
    SectionPtr const record = mtSections.value(oldId);
    // A name in use is refused, because inserting it would replace the other section's record.
    // Renaming a section to its own name is refused by the same test.
    if (!record || newId.isEmpty() || mtSections.contains(newId))
        return false;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: found section" << oldId);
    record->moElement.setAttribute(QStringLiteral("id"), newId);
    // The same record goes under the new name, so selection, count and preview copies survive. The
    // element's id is changed too, since sectionIds and a later rebuild read it from there.
    mtSections.insert(newId, record);
    mtSections.remove(oldId);
    return true;
}
