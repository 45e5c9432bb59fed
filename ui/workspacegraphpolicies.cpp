// The policy side of the graph document: queries over the attribute values
// of nodes, the states carried from a node to the movers and destinations
// behind it, the walks that tell which policy operations reach a node, and
// the saved files a drawing depends on.
//
// Every walk along connections keeps the ids of the nodes on its current
// path and does not enter a node twice on one path, so that a drawing whose
// connections lead back to a node (a mirror-to-mirror mover is followed both
// ways) still gets an answer.

#include "ui/workspacegraph.h"

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString const NODE = QStringLiteral("Node");
QString const CONNECTION = QStringLiteral("Connection");
QString const VALUE = QStringLiteral("value");
QString const TYPE = QStringLiteral("type");
QString const NAME = QStringLiteral("name");
QString const ID_ATTRIBUTE = QStringLiteral("id");
QString const DIRECTION = QStringLiteral("direction");
QString const FROM = QStringLiteral("from");
QString const TO = QStringLiteral("to");
QString const CHECKED = QStringLiteral("Checked");
QString const UNCHECKED = QStringLiteral("Unchecked");
QString const CHECK_BOX = QStringLiteral("QCheckBox");
// Box tags are this prefix followed by an encoded policy name, as setMoverPolicyChecks builds
// them, so they are matched with startsWith and never with equality. The policy itself is read
// from the policyname attribute.
QString const POLICY_BOX = QStringLiteral("PolicyCheckBox");
QString const OPERATION_BOX = QStringLiteral("OperationCheckBox");
QString const POLICY_NAME = QStringLiteral("policyname");
QString const OPERATION_NODE_ID = QStringLiteral("operationnodeid");
QString const DATA_MOVER = QStringLiteral("DataMover");
QString const MIRROR2MIRROR = QStringLiteral("Mirror2Mirror");
QString const RESOURCE_NODE = QStringLiteral("ResourceNode");
QString const RESOURCE_GROUP = QStringLiteral("ResourceGroup");
QString const FOREIGN_SOURCE = QStringLiteral("ForeignSource");
QString const MIRROR_DESTINATION = QStringLiteral("MirrorDestination");
QString const REPOSITORY_DESTINATION = QStringLiteral("RepositoryDestination");
QString const FOREIGN_DESTINATION = QStringLiteral("ForeignDestination");

// Takes a snapshot of the child elements, skipping text and XML comments. A null element gives an
// empty list, so callers can chain firstChildElement() into this without testing each step. The
// entries are handles to the live nodes, so an edit through one changes the document.
QList<QDomElement> children(QDomElement const& element)
{
    QList<QDomElement> result;
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        result.append(child);
    return result;
}

// Finds matches at every depth, in document order. QDomNodeList is tied to the document, so the
// matches are copied into a plain list that stays fixed while a caller changes the tree.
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

// The id of the node at the other end of the connection, not an id of the connection itself. A
// missing or non-numeric attribute becomes 0, which is then looked up like any other id.
int linkId(QDomElement const& connection)
{
    return connection.attribute(ID_ATTRIBUTE).toInt();
}

bool isPolicyBox(QDomElement const& element)
{
    return element.tagName().startsWith(POLICY_BOX);
}

bool isMirror2Mirror(QDomElement const& node)
{
    return nodeType(node) == DATA_MOVER && node.attribute(NAME) == MIRROR2MIRROR;
}

bool isDestinationWithStores(QString const& type)
{
    return type == MIRROR_DESTINATION || type == REPOSITORY_DESTINATION || type == FOREIGN_DESTINATION;
}

// The policy check box for policy inside a page, or a null element.
QDomElement operationBox(QDomElement const& page, QString const& policy, QString const& operationNodeId)
{
    // Only a checked operation box is returned. A box that exists but is not checked gives the
    // same null element as no box at all, and the downstream walk relies on that to carry on past
    // the destination.
    for (QDomElement const& value : children(page)) {
        if (value.tagName().startsWith(OPERATION_BOX) && value.attribute(POLICY_NAME) == policy &&
            value.attribute(OPERATION_NODE_ID) == operationNodeId && value.attribute(VALUE) == CHECKED)
            return value;
    }
    return QDomElement();
}

// The first-page policy states of a values element (a later box of the
// same name wins).
PolicyStates firstPageStates(QDomElement const& values)
{
    PolicyStates states;
    // Only the first page is read, which is also the page that propagatePolicyChanges compares
    // against. A null values element, as for a node that was never saved, yields an empty map.
    for (QDomElement const& value : children(values.firstChildElement())) {
        if (isPolicyBox(value)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "WorkspaceGraph: old assignment:" << value.attribute(POLICY_NAME) << value.attribute(VALUE));
            states.insert(value.attribute(POLICY_NAME), value.attribute(VALUE) == CHECKED);
        }
    }
    return states;
}

void trace(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << text);
}

} // namespace

// -- attribute-value queries ---------------------------------------------------------

bool isPolicyChecked(QString const& policy, QDomElement const& uiValues)
{
    for (QDomElement const& page : children(uiValues)) {
        for (QDomElement const& value : children(page)) {
            if (value.attribute(TYPE) == CHECK_BOX && isPolicyBox(value) && value.attribute(POLICY_NAME) == policy &&
                value.attribute(VALUE) == CHECKED)
                return true;
        }
    }
    return false;
}

// Tells whether a box for the policy exists, whatever its state. The type attribute is not looked
// at, so this can be true for a box that isPolicyChecked would pass over.
bool hasPolicyCheckBox(QDomElement const& node, QString const& policy)
{
    for (QDomElement const& page : children(uiValuesOf(node))) {
        for (QDomElement const& value : children(page)) {
            if (isPolicyBox(value) && value.attribute(POLICY_NAME) == policy)
                return true;
        }
    }
    return false;
}

// With no box for the policy the answer is false for both values of checked, so false for checked
// does not mean that the policy is unchecked. One matching box on one page is enough, so pages
// that differ can make both queries true.
bool policyCheckBoxInState(QDomElement const& node, QString const& policy, bool checked)
{
    QString const wanted = checked ? CHECKED : UNCHECKED;
    for (QDomElement const& page : children(uiValuesOf(node))) {
        for (QDomElement const& value : children(page)) {
            if (isPolicyBox(value) && value.attribute(POLICY_NAME) == policy && value.attribute(VALUE) == wanted)
                return true;
        }
    }
    return false;
}

// A policy can have several operations, so the box must match both the policy name and the
// operation node id. The element is a values element whose children are pages, as in
// isPolicyChecked.
bool isOperationChecked(QString const& policy, QString const& operationNodeId, QDomElement const& element)
{
    for (QDomElement const& page : children(element)) {
        for (QDomElement const& value : children(page)) {
            if (value.attribute(TYPE) == CHECK_BOX && value.tagName().startsWith(OPERATION_BOX) &&
                value.attribute(POLICY_NAME) == policy && value.attribute(OPERATION_NODE_ID) == operationNodeId &&
                value.attribute(VALUE) == CHECKED)
                return true;
        }
    }
    return false;
}

bool WorkspaceGraph::operationSelectedDownstream(QDomElement const& node, QString const& policy,
                                                 QString const& operationNodeId) const
{
    QSet<int> path;
    return downstreamOnPath(node, policy, operationNodeId, path);
}

// Follows connections away from the sources. A mover passes the walk on only if the policy is
// checked on it, and a checked mirror mover ends the search with true. A destination answers true
// if it has the operation checked, and otherwise the walk continues behind it. With source 1,
// mover 2 and destination 3, the policy must be checked on 2 and the operation on 3.
bool WorkspaceGraph::downstreamOnPath(QDomElement const& node, QString const& policy, QString const& operationNodeId,
                                      QSet<int>& path) const
{
    int const id = nodeElementId(node);
    path.insert(id);
    bool const linkedToMirror = isLinkedToMirror2Mirror(node);
    bool answer = false;
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        QString const direction = connection.attribute(DIRECTION);
        // Nodes joined by a mirror mover exchange data both ways, so for them the connections
        // marked "to" are followed as well. For other nodes these would lead back towards the
        // sources.
        if (direction != FROM && !(direction == TO && linkedToMirror))
            continue;
        QDomElement next;
        if (!findNodeById(linkId(connection), next))
            continue;
        int const nextId = nodeElementId(next);
        if (path.contains(nextId))
            continue;
        QString const type = nodeType(next);
        for (QDomElement const& page : children(uiValuesOf(next))) {
            if (isDestinationWithStores(type)) {
                // The answer only ever goes from false to true. Recursing only while it is still
                // false keeps a later page or branch that finds nothing from overwriting an
                // earlier success, and saves walks whose result no longer matters.
                if (!operationBox(page, policy, operationNodeId).isNull())
                    answer = true;
                else if (!answer)
                    answer = downstreamOnPath(next, policy, operationNodeId, path);
                continue;
            }
            for (QDomElement const& value : children(page)) {
                if (!isPolicyBox(value) || value.attribute(POLICY_NAME) != policy || value.attribute(VALUE) != CHECKED)
                    continue;
                if (isMirror2Mirror(next))
                    answer = true;
                else if (!answer)
                    answer = downstreamOnPath(next, policy, operationNodeId, path);
                // One checked box on a page settles that page, so further boxes of the same policy
                // on it would only repeat the same walk.
                break;
            }
        }
    }
    // The id leaves the set on the way out because the set describes the current path, not all
    // nodes visited. If 1 leads to both 2 and 3, and each leads to 4, node 4 must be open to the
    // second route too, since that route has its own movers.
    path.remove(id);
    return answer;
}

// A store counts as in use only if at least one policy box directly below it is checked; naming
// the file is not enough. The search does not stop at the first hit, so nodeName ends up as the
// last matching node in the document. It is left untouched when the result is false.
bool WorkspaceGraph::isStoreInUse(QString const& storeFile, QString& nodeName) const
{
    trace(QStringLiteral("WorkspaceGraph: looking for store in use"));
    bool found = false;
    for (QDomElement const& store : descendants(moDocument.documentElement(), QStringLiteral("Store"))) {
        trace(QStringLiteral("WorkspaceGraph: looking at store"));
        if (store.attribute(QStringLiteral("filename")) != storeFile)
            continue;
        for (QDomElement const& value : children(store)) {
            if (isPolicyBox(value) && value.attribute(VALUE) == CHECKED) {
                found = true;
                // The three steps up pass the values element and the DetailsScreen element to
                // reach the node. This holds because a store is itself a page, directly below the
                // values element; another level of nesting would need another step.
                nodeName = store.parentNode().parentNode().parentNode().toElement().attribute(NAME);
                QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: found node using store" << nodeName);
                break;
            }
        }
    }
    return found;
}

// Only the first page of each node is searched. The file names are compared as whole strings, so
// the argument must be written just as the combo box holds it; filesInUse therefore passes the
// folder along with the name.
bool WorkspaceGraph::isScheduleInUse(QString const& scheduleFile) const
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: looking for schedule" << scheduleFile);
    for (QDomElement const& node : descendants(moDocument.documentElement(), NODE)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "WorkspaceGraph: looking in" << node.attribute(NAME));
        for (QDomElement const& value : children(uiValuesOf(node).firstChildElement())) {
            if (value.tagName() == QStringLiteral("scheduleComboBox") &&
                value.attribute(QStringLiteral("filename")) == scheduleFile) {
                trace(QStringLiteral("WorkspaceGraph: found schedule combo box"));
                trace(QStringLiteral("WorkspaceGraph: already found in use, Stop looking"));
                return true;
            }
        }
    }
    return false;
}

bool WorkspaceGraph::policyHasRoutableOperation(QString const& policy) const
{
    // A policy missing from the table counts as routable here and as not local in the next method,
    // so an unknown policy is still carried along connections. Both tables are filled by
    // setPolicyOperations.
    return mtRoutablePolicies.value(policy, true);
}

bool WorkspaceGraph::policyHasLocalOperation(QString const& policy) const
{
    return mtLocalPolicies.value(policy, false);
}

// -- policy states along connections ---------------------------------------------------

void WorkspaceGraph::removeDeselectedPolicyEntries(QDomElement const& destination, PolicyStates const& states)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal,
           << "WorkspaceGraph: processing destination" << destination.attribute(NAME));
    for (QDomElement page : children(uiValuesOf(destination))) {
        for (auto it = states.constBegin(); it != states.constEnd(); ++it) {
            if (it.value())
                continue;
            QTRACE(Quarn::eTraceApplication, TraceNormal,
                   << "WorkspaceGraph: policy deselected, remove entries" << it.key());
            QDomElement value = page.firstChildElement();
            while (!value.isNull()) {
                // The next sibling has to be fetched before the removal, since a removed node no
                // longer has siblings and the loop would end after the first match.
                QDomElement const next = value.nextSiblingElement();
                if (value.attribute(POLICY_NAME) == it.key()) {
                    trace(QStringLiteral("WorkspaceGraph: removing child"));
                    page.removeChild(value);
                } else {
                    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "WorkspaceGraph: not removing child");
                }
                value = next;
            }
        }
    }
}

// Brings the first page of a mover in line with the given states and leaves policies not in the
// map as they are. An existing box is set either way. A missing box is created only for a checked
// state, since a missing box already reads as not checked. A mover without any page is skipped.
void WorkspaceGraph::setMoverPolicyChecks(QDomElement const& mover, PolicyStates const& states)
{
    QDomElement page = uiValuesOf(mover).firstChildElement();
    if (page.isNull())
        return;
    for (auto it = states.constBegin(); it != states.constEnd(); ++it) {
        QDomElement found;
        for (QDomElement const& value : children(page)) {
            if (value.attribute(POLICY_NAME) == it.key()) {
                found = value;
                break;
            }
        }
        if (!found.isNull()) {
            trace(it.value() ? QStringLiteral("WorkspaceGraph: checking policy on mover")
                             : QStringLiteral("WorkspaceGraph: unchecking policy on mover"));
            found.setAttribute(VALUE, it.value() ? CHECKED : UNCHECKED);
        } else if (it.value()) {
            trace(
                QStringLiteral("WorkspaceGraph: not found policy and policy should be checked so creating new entry"));
            // A policy name may hold characters that an XML tag cannot, so the tag is encoded
            // while the policyname attribute keeps the plain name. Lookups compare the attribute,
            // and the tag needs only its prefix to be recognised as a policy box.
            QString tag = POLICY_BOX + it.key();
            encodeSpecialCharacters(tag);
            QDomElement box = moDocument.createElement(tag);
            box.setAttribute(POLICY_NAME, it.key());
            box.setAttribute(VALUE, CHECKED);
            // Without the type attribute isPolicyChecked would pass over this box, and
            // policiesFromSource would then treat the mover as not carrying the policy.
            box.setAttribute(TYPE, CHECK_BOX);
            page.appendChild(box);
        }
    }
}

void WorkspaceGraph::propagatePolicyStates(QDomElement const& node, PolicyStates const& states,
                                           QString const& direction)
{
    QSet<int> path;
    propagateOnPath(node, states, direction, path);
}

// Keeps one direction for the whole walk and applies the states to each node before moving on. A
// node reached by two routes is handled twice, which does no harm because applying the same states
// again changes nothing.
void WorkspaceGraph::propagateOnPath(QDomElement const& node, PolicyStates const& states, QString const& direction,
                                     QSet<int>& path)
{
    int const id = nodeElementId(node);
    if (path.contains(id))
        return;
    path.insert(id);
    QString const type = nodeType(node);
    if (type == DATA_MOVER)
        setMoverPolicyChecks(node, states);
    else if (type == MIRROR_DESTINATION || type == REPOSITORY_DESTINATION)
        removeDeselectedPolicyEntries(node, states);
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        if (connection.attribute(DIRECTION) != direction)
            continue;
        QDomElement next;
        if (findNodeById(linkId(connection), next))
            propagateOnPath(next, states, direction, path);
    }
    path.remove(id);
}

// Not a walk: it looks at the mover and its direct neighbours only.
void WorkspaceGraph::applyPolicyStatesToMirrorMover(QDomElement const& node, PolicyStates const& states,
                                                    QString const& direction)
{
    QDomElement const mover = linkedMirror2Mirror(node);
    if (mover.isNull())
        return;
    int const ownId = nodeElementId(node);
    for (QDomElement const& connection : descendants(mover, CONNECTION)) {
        // The mover is also connected to the node being saved. That node is left out, since
        // comparing it with itself would make every checked policy look agreed.
        if (connection.attribute(DIRECTION) != direction || linkId(connection) == ownId)
            continue;
        QDomElement opposite;
        if (!findNodeById(linkId(connection), opposite))
            continue;
        QDomElement const oppositeValues = uiValuesOf(opposite);
        PolicyStates moverStates;
        for (auto it = states.constBegin(); it != states.constEnd(); ++it) {
            // A mirror mover gets a policy only when both ends have it. If the change is P on and
            // Q off, and the opposite node has only P checked, the mover gets P on and Q off; if
            // the opposite lacks P, then P is set off too. Switching a policy off therefore never
            // depends on the opposite node.
            bool const both = it.value() && isPolicyChecked(it.key(), oppositeValues);
            trace(both ? QStringLiteral("WorkspaceGraph: both nodes have policy applied. Setting on to mover")
                       : QStringLiteral("WorkspaceGraph: not both nodes have policy applied. Do not apply to mover"));
            moverStates.insert(it.key(), both);
        }
        setMoverPolicyChecks(mover, moverStates);
    }
}

void WorkspaceGraph::collectPolicySources(QList<PolicySourcePtr>& result, QDomElement const& node,
                                          QList<int> moverIds) const
{
    QSet<int> path;
    collectOnPath(result, node, moverIds, path);
}

// Walks back towards the sources and records each one with the movers passed on the way, nearest
// to the start first. From destination 9 over movers 7 and 3 to source 1, the entry is source 1
// with movers 7, 3. The start node is not in the list. A source reached by two routes gets two
// entries, as each route has its own movers to check.
void WorkspaceGraph::collectOnPath(QList<PolicySourcePtr>& result, QDomElement const& node, QList<int> const& moverIds,
                                   QSet<int>& path) const
{
    int const id = nodeElementId(node);
    path.insert(id);
    bool const mirrorMover = isMirror2Mirror(node);
    for (QDomElement const& connection : descendants(node, CONNECTION)) {
        // Each connection starts from its own copy of the list. Appending to a shared one would
        // put the movers of one branch on the routes found through the next.
        QList<int> movers = moverIds;
        // Behind a mirror mover a source can sit at either end, so all its connections are
        // followed. The path set then keeps the walk from returning to the node it came from.
        if (connection.attribute(DIRECTION) != TO && !mirrorMover)
            continue;
        QDomElement next;
        if (!findNodeById(linkId(connection), next))
            continue;
        int const nextId = nodeElementId(next);
        if (path.contains(nextId))
            continue;
        QString const type = nodeType(next);
        if (isSourceNodeType(type)) {
            auto source = boost::shared_ptr<PolicySource>(new PolicySource);
            source->msName = next.attribute(NAME);
            source->msType = type;
            source->miNodeId = nextId;
            source->mtMoverIds = movers;
            result.append(source);
        } else if (type == DATA_MOVER) {
            movers.append(nextId);
            collectOnPath(result, next, movers, path);
        }
    }
    path.remove(id);
}

QStringList WorkspaceGraph::compatibleOperations(QDomElement const& node) const
{
    QStringList operations;
    for (QDomElement const& child : children(node.firstChildElement(QStringLiteral("DetailsScreen")))) {
        if (child.tagName() == QStringLiteral("CompatibleOperation"))
            operations.append(child.attribute(TYPE));
    }
    return operations;
}

QStringList WorkspaceGraph::forwardableOperations(QDomElement const& node) const
{
    QStringList operations;
    for (QDomElement const& child : children(node.firstChildElement(QStringLiteral("DetailsScreen")))) {
        if (child.tagName() == QStringLiteral("ForwardableOperation"))
            operations.append(child.attribute(TYPE));
    }
    return operations;
}

// Collects the policies checked on other nodes that stand for the same resource: nodes with the
// same name, and groups that have it as a member. The node itself is told apart by its id, since
// its name is the very thing the others share. Each policy is listed once.
QStringList WorkspaceGraph::policiesOnSameSource(QDomElement const& node) const
{
    QString const name = node.attribute(NAME);
    QString const ownId = node.firstChildElement(QStringLiteral("Id")).attribute(VALUE);
    QStringList const groups = groupsContaining(name);
    QStringList policies;
    for (QDomElement const& other : descendants(moDocument.documentElement(), NODE)) {
        if (other.firstChildElement(QStringLiteral("Id")).attribute(VALUE) == ownId)
            continue;
        QString const type = nodeType(other);
        QString const otherName = other.attribute(NAME);
        bool const matches = ((type == RESOURCE_NODE || type == FOREIGN_SOURCE) && otherName == name) ||
                             (type == RESOURCE_GROUP && groups.contains(otherName));
        if (!matches)
            continue;
        for (QDomElement const& page : children(uiValuesOf(other))) {
            for (QDomElement const& value : children(page)) {
                QString const policy = value.attribute(POLICY_NAME);
                if (isPolicyBox(value) && value.attribute(VALUE) == CHECKED && !policies.contains(policy))
                    policies.append(policy);
            }
        }
    }
    return policies;
}

QStringList WorkspaceGraph::groupsContaining(QString const& nodeName) const
{
    // The table is a hash: its groups are taken in name order.
    QStringList names = mtGroups.keys();
    names.sort();
    QStringList groups;
    for (QString const& group : names) {
        for (GroupMember const& member : mtGroups.value(group)->mtMembers) {
            if (member.msName == nodeName) {
                // The group's own name is returned rather than its key in the table, because the
                // caller compares it with node names. Stopping at the first matching member keeps
                // a group from being listed twice.
                groups.append(mtGroups.value(group)->msName);
                break;
            }
        }
    }
    return groups;
}

// The result is keyed by node id and so ordered by id, not by position in the document. The
// details are element handles that share the document's nodes: a change made through them shows in
// the drawing.
QMap<int, WorkspaceGraph::NodeAttributesPtr> WorkspaceGraph::selectedNodeAttributes(QString const& section) const
{
    QMap<int, NodeAttributesPtr> result;
    for (QDomElement const& node : selectedNodes(section)) {
        auto attributes = boost::shared_ptr<NodeAttributes>(new NodeAttributes);
        attributes->moDetails = node.firstChildElement(QStringLiteral("DetailsScreen"));
        attributes->mbScheduled = hasSchedule(node);
        result.insert(nodeElementId(node), attributes);
    }
    return result;
}

// -- policy walks -----------------------------------------------------------------------

void WorkspaceGraph::setPolicyOperations(PolicyOperationTable table)
{
    mtPolicyOperations.clear();
    mtRoutablePolicies.clear();
    mtLocalPolicies.clear();
    // The table must be in place before the loop, because policyOperations reads from it. The two
    // flags are independent: a policy with one routable and one local operation has both set, and
    // one with only local operations is not routable and will not be carried to movers.
    mtPolicyOperations = table;
    for (QString const& policy : mtPolicyOperations.policies()) {
        bool routable = false;
        bool local = false;
        for (OperationDetailsPtr const& operation : policyOperations(policy)) {
            routable = routable || operation->mbRoutable;
            local = local || !operation->mbRoutable;
        }
        mtRoutablePolicies.insert(policy, routable);
        mtLocalPolicies.insert(policy, local);
    }
}

QList<OperationDetailsPtr> WorkspaceGraph::policyOperations(QString const& policy) const
{
    return mtPolicyOperations.values(policy);
}

// Narrows the operations step by step. A policy must be assigned to the source, be checked on it
// and be checked on the movers of the route; its operations must then be forwardable by those
// movers and compatible with the target. If no assignment entry matches the source's name and
// type, the result is empty.
PolicyOperationTable WorkspaceGraph::policiesFromSource(PolicySourcePtr const& source, QDomElement const& target,
                                                        QDomDocument const& assignments) const
{
    PolicyOperationTable result;
    if (assignments.isNull() || !source) {
        trace(QStringLiteral("WorkspaceGraph: no policy has been assigned"));
        return result;
    }
    QDomElement sourceNode;
    if (!findNodeById(source->miNodeId, sourceNode)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "WorkspaceGraph: cannot find source node id" << source->miNodeId);
        return result;
    }
    QDomElement const sourceValues = uiValuesOf(sourceNode);
    QDomElement assigned;
    for (QDomElement const& entry : children(assignments.documentElement())) {
        if (entry.attribute(NAME) == source->msName && entry.attribute(TYPE) == source->msType) {
            assigned = entry;
            break;
        }
    }
    QStringList const compatible = compatibleOperations(target);
    for (QDomElement const& assignment : children(assigned)) {
        QString const policy = assignment.attribute(NAME);
        if (!isPolicyChecked(policy, sourceValues)) {
            QTRACE(Quarn::eTraceApplication, TraceNormal,
                   << "WorkspaceGraph: source node id" << source->miNodeId << "does not implement policy" << policy);
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: looking at policy" << policy);
        QList<OperationDetailsPtr> operations = policyOperations(policy);
        for (int moverId : source->mtMoverIds) {
            QDomElement mover;
            if (!findNodeById(moverId, mover)) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "WorkspaceGraph: cannot find forwarder node");
                break;
            }
            if (!isPolicyChecked(policy, uiValuesOf(mover))) {
                trace(QStringLiteral("WorkspaceGraph: one mover on route does not implement policy"));
                // One mover without the policy breaks the route, so whatever earlier movers let
                // through is dropped and the remaining movers need not be asked.
                operations.clear();
                break;
            }
            trace(QStringLiteral("WorkspaceGraph: found policy appliedto previous node"));
            QStringList const forwardable = forwardableOperations(mover);
            // A mover that lists no forwardable operations sets no limit, so the operations pass
            // unchanged. Treating the empty list as a filter would remove them all.
            if (forwardable.isEmpty())
                continue;
            // The index moves on only when an entry is kept, since a removal shifts the next one
            // into its place. With operations A, B and only B forwardable, A goes at index 0, then
            // B is tested at index 0 and kept.
            for (int i = 0; i < operations.size();) {
                if (forwardable.contains(operations.at(i)->msName)) {
                    ++i;
                } else {
                    trace(QStringLiteral("WorkspaceGraph: operation is not forwardable by on route mover. Remove"));
                    operations.removeAt(i);
                }
            }
        }
        QTRACE(Quarn::eTraceApplication, TraceNormal,
               << "WorkspaceGraph: number of operations left before considering compatibility" << operations.size());
        for (OperationDetailsPtr const& operation : operations) {
            if (compatible.contains(operation->msName)) {
                QTRACE(Quarn::eTraceApplication, TraceNormal,
                       << "WorkspaceGraph: compatible" << operation->msName << "policy" << policy);
                result.insert(policy, operation);
            }
        }
    }
    return result;
}

PolicyOperationTable WorkspaceGraph::selectedCompatiblePolicies(QDomElement const& node,
                                                                QStringList const& accepted) const
{
    PolicyOperationTable result;
    QDomElement const values = uiValuesOf(node);
    QTRACE(Quarn::eTraceApplication, TraceNormal,
           << "getSelectedPolicies" << node.attribute(NAME) << "tab count" << children(values).size());
    QStringList handled;
    for (QDomElement const& page : children(values)) {
        for (QDomElement const& value : children(page)) {
            if (value.attribute(TYPE) != CHECK_BOX || !isPolicyBox(value) || value.attribute(VALUE) != CHECKED)
                continue;
            QString const policy = value.attribute(POLICY_NAME);
            // The same policy can be checked on several pages, for instance on several stores of
            // one destination. Its operations are added once only, and it counts as handled even
            // if none of them is accepted.
            if (handled.contains(policy))
                continue;
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Selected:" << policy);
            for (OperationDetailsPtr const& operation : policyOperations(policy)) {
                if (accepted.contains(operation->msName))
                    result.insert(policy, operation);
            }
            handled.append(policy);
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "selected policies:" << handled.size());
    return result;
}

// Chooses by node type. A resource node linked to a mirror mover gets the whole table cut down to
// its compatible operations, and other sources get the table as it is. A foreign destination takes
// its policies from repositories, and the remaining types gather them from the sources behind
// them.
PolicyOperationTable WorkspaceGraph::findPolicies(QDomElement const& node, QDomDocument const& assignments) const
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "WorkspaceGraph: find policies\n"
                                                 << moDocument.toString(2) << "\n\nPolicyassignment\n"
                                                 << assignments.toString(2));
    QString const type = nodeType(node);
    if (type == RESOURCE_NODE && isLinkedToMirror2Mirror(node)) {
        PolicyOperationTable result = mtPolicyOperations;
        QStringList const compatible = compatibleOperations(node);
        for (QString const& policy : result.policies()) {
            QList<OperationDetailsPtr>& operations = result.valuesOf(policy);
            for (int i = 0; i < operations.size();) {
                if (compatible.contains(operations.at(i)->msName))
                    ++i;
                else
                    operations.removeAt(i);
            }
        }
        // The filter can leave policies without operations, and prune follows it so that the
        // result is not left with such empty entries.
        result.prune();
        return result;
    }
    if (isSourceNodeType(type))
        return mtPolicyOperations;

    PolicyOperationTable result;
    if (type == FOREIGN_DESTINATION) {
        trace(QStringLiteral("Foreign node, Find policies on directly connected repositories"));
        QStringList const accepted = compatibleOperations(node);
        for (QDomElement const& connection : children(node)) {
            if (connection.tagName() != CONNECTION || connection.attribute(DIRECTION) != TO)
                continue;
            int const hostId = linkId(connection);
            // A repository contributes if it sends to the same node that this one receives from.
            // If this node has a "to" connection to 6 and a repository has a "from" connection to
            // 6, the repository's checked policies are merged, limited to what this node accepts.
            // The return makes it count once per connection, even with repeated links.
            auto const contributes = [&](QDomElement const& sibling) {
                if (nodeType(sibling) != REPOSITORY_DESTINATION)
                    return;
                for (QDomElement const& link : children(sibling)) {
                    if (link.tagName() == CONNECTION && link.attribute(DIRECTION) == FROM && linkId(link) == hostId) {
                        result.merge(selectedCompatiblePolicies(sibling, accepted));
                        return;
                    }
                }
            };
            // Nodes are siblings in the document, so walking backwards and then forwards from this
            // one visits all the others without visiting the node itself.
            for (QDomElement sibling = node.previousSiblingElement(); !sibling.isNull();
                 sibling = sibling.previousSiblingElement())
                contributes(sibling);
            for (QDomElement sibling = node.nextSiblingElement(); !sibling.isNull();
                 sibling = sibling.nextSiblingElement())
                contributes(sibling);
        }
    } else {
        QList<PolicySourcePtr> sources;
        collectPolicySources(sources, node, QList<int>());
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: source count" << sources.size());
        for (PolicySourcePtr const& source : sources) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: current source" << source->msName);
            result.merge(policiesFromSource(source, node, assignments));
        }
        if (isMirror2Mirror(node)) {
            // A mirror pair carries only what every source sends.
            int const sourceCount = int(sources.size());
            for (QString const& policy : result.policies()) {
                QList<OperationDetailsPtr>& operations = result.valuesOf(policy);
                for (int i = 0; i < operations.size();) {
                    // Each source adds its own entry for an operation, so the number of entries is
                    // held against the number of sources. With two sources and a policy of one
                    // operation, two entries mean both send it and they stay; a single entry is
                    // removed. With fewer than two sources nothing is kept, as a mirror needs two
                    // ends.
                    if (int(operations.size()) == sourceCount && sourceCount >= 2)
                        ++i;
                    else
                        operations.removeAt(i);
                }
            }
            result.prune();
        }
    }
    // Several sources or routes can deliver the same operation, so repeats with equal name and
    // operation node id are dropped and the first is kept. This has to come after the mirror check
    // above, which counts those repeats. The early returns for source nodes do not pass through
    // here.
    for (QString const& policy : result.policies()) {
        trace(QStringLiteral("WorkspaceGraph: Changed policy. Name ") + policy);
        QList<OperationDetailsPtr>& operations = result.valuesOf(policy);
        QList<OperationDetailsPtr> kept;
        for (int i = 0; i < operations.size();) {
            OperationDetailsPtr const& operation = operations.at(i);
            bool seen = false;
            for (OperationDetailsPtr const& earlier : kept) {
                if (earlier->msName == operation->msName &&
                    earlier->msOperationNodeId == operation->msOperationNodeId) {
                    seen = true;
                    break;
                }
            }
            if (seen) {
                trace(QStringLiteral("WorkspaceGraph: found matching operation. remove"));
                operations.removeAt(i);
            } else {
                if (!kept.isEmpty())
                    trace(QStringLiteral("WorkspaceGraph: operation not found. include"));
                kept.append(operation);
                ++i;
            }
        }
    }
    return result;
}

// Stores the values in the selected nodes of the section and carries changed policies to the nodes
// connected with them. Returns false, with the document unchanged, when nothing is selected.
bool WorkspaceGraph::saveAttributeValues(QDomElement const& values, QString const& section)
{
    QList<QDomElement> const nodes = selectedNodes(section);
    QTRACE(Quarn::eTraceApplication, TraceNormal,
           << "WorkspaceGraph: saving attribute values for" << nodes.size() << "nodes");
    if (nodes.isEmpty())
        return false;
    QDomElement newValues = values;
    // A DOM node belongs to one document and cannot be inserted into another, so foreign values
    // are first imported as a deep copy.
    if (newValues.ownerDocument() != moDocument)
        newValues = moDocument.importNode(values, true).toElement();
    for (QDomElement node : nodes) {
        QString const title = newValues.firstChildElement(QStringLiteral("titleLineEdit")).attribute(VALUE);
        // An empty or missing title leaves the stored one in place, so a title cannot be cleared
        // this way.
        if (!title.isEmpty()) {
            QDomElement details = node.firstChildElement(QStringLiteral("Details"));
            if (details.isNull())
                details = node.appendChild(moDocument.createElement(QStringLiteral("Details"))).toElement();
            details.setAttribute(VALUE, title);
        }
        // The old values must be read and compared before the new ones replace them below. After
        // the replacement there would be no difference left to carry to the movers and
        // destinations.
        QDomElement const oldValues = uiValuesOf(node);
        if (isSourceNodeType(nodeType(node))) {
            trace(QStringLiteral("WorkspaceGraph: source, processing FROM conns"));
            propagatePolicyChanges(node, oldValues, newValues, FROM);
            // In a mirror pair the mover may be attached by a connection of either direction, so
            // the changes are applied for "to" as well as for "from".
            if (nodeType(node) == RESOURCE_NODE && isLinkedToMirror2Mirror(node)) {
                trace(QStringLiteral("WorkspaceGraph: M2M source, processing TO conns"));
                propagatePolicyChanges(node, oldValues, newValues, TO);
            }
        }
        QDomElement screen = node.firstChildElement(QStringLiteral("DetailsScreen"));
        if (screen.isNull())
            screen = node.appendChild(moDocument.createElement(QStringLiteral("DetailsScreen"))).toElement();
        // QDom compares nodes by identity, not by content. The two are equal when the caller
        // passes the element already stored in this node, and then there is nothing to replace.
        if (oldValues.isNull())
            screen.appendChild(newValues);
        else if (oldValues != newValues)
            screen.replaceChild(newValues, oldValues);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "WorkspaceGraph: saved attributes" << moDocument.toString(2));
    return true;
}

// Compares the first pages of the old and new values and passes on only the differences, so
// policies the user did not touch keep whatever state the movers have. Where a mirror mover is
// linked, only that mover is updated; otherwise the change travels along all connections of the
// given direction.
void WorkspaceGraph::propagatePolicyChanges(QDomElement const& node, QDomElement const& oldValues,
                                            QDomElement const& newValues, QString const& direction)
{
    trace(QStringLiteral("WorkspaceGraph: working out old policy assignments"));
    PolicyStates oldStates = firstPageStates(oldValues);
    trace(QStringLiteral("WorkspaceGraph: working out new policy assingments"));
    PolicyStates changes;
    for (QDomElement const& value : children(newValues.firstChildElement())) {
        if (!isPolicyBox(value))
            continue;
        QString const policy = value.attribute(POLICY_NAME);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: checking policy" << policy);
        // Policies with only local operations have nothing for a mover to carry and are left out.
        // While the table is empty, as before setPolicyOperations has run, nothing is known about
        // any policy and all are treated as routable.
        if (!mtRoutablePolicies.isEmpty() && !mtRoutablePolicies.value(policy, true)) {
            trace(QStringLiteral("WorkspaceGraph: policy has no routable component"));
            oldStates.remove(policy);
            continue;
        }
        trace(QStringLiteral("WorkspaceGraph: policy has routable component"));
        bool const now = value.attribute(VALUE) == CHECKED;
        // The fallback is the opposite of the new state, so a policy with no earlier box always
        // counts as changed. A new box that is unchecked gives now false and before true, and the
        // unchecked state is passed on; falling back to false would have hidden it.
        bool const before = oldStates.value(policy, !now);
        if (now != before) {
            trace(QStringLiteral("WorkspaceGraph: assignement changed"));
            changes.insert(policy, now);
        }
        oldStates.remove(policy);
    }
    if (changes.isEmpty())
        return;
    if (isLinkedToMirror2Mirror(node)) {
        trace(QStringLiteral("WorkspaceGraph: propagate assignment M2M"));
        applyPolicyStatesToMirrorMover(node, changes, direction);
    } else {
        trace(QStringLiteral("WorkspaceGraph: propagate assignment normal mover"));
        propagatePolicyStates(node, changes, direction);
    }
}

// Tells whether a source has a checked policy with a routable operation that no node downstream
// has selected. The index counts the nodes of the section in document order, starting at 0. An
// invalid section, an index out of range or a node that is not a source gives false.
bool WorkspaceGraph::hasUnimplementedPolicies(int index, QString const& section) const
{
    Scope const target = scope(section);
    if (!target.mbValid || index < 0)
        return false;
    QList<QDomElement> const nodes = descendants(target.moElement, NODE);
    if (index >= nodes.size())
        return false;
    QDomElement const node = nodes.at(index);
    if (!isSourceNodeType(nodeType(node)))
        return false;
    bool answer = false;
    for (QDomElement const& page : children(uiValuesOf(node))) {
        for (QDomElement const& value : children(page)) {
            if (!isPolicyBox(value) || value.attribute(VALUE) != CHECKED)
                continue;
            QString const policy = value.attribute(POLICY_NAME);
            if (policy.isEmpty() || (!mtRoutablePolicies.isEmpty() && !mtRoutablePolicies.value(policy, true)))
                continue;
            for (OperationDetailsPtr const& operation : policyOperations(policy)) {
                // Local operations run without a destination, so they are never missing
                // downstream. Once one gap is known, the remaining operations are skipped to avoid
                // further walks.
                if (!operation->mbRoutable || answer)
                    continue;
                if (!operationSelectedDownstream(node, policy, operation->msOperationNodeId))
                    answer = true;
            }
        }
    }
    return answer;
}

// -- saved files in use ---------------------------------------------------------------------

QStringList WorkspaceGraph::filesInUse() const
{
    QString const folder = Quarn::FixedPath::uiSaves();
    QStringList policies = policyFiles(folder);
    QStringList schedules = scheduleFiles(folder);
    QStringList destinations = destinationFiles(folder);
    QList<QDomElement> const nodes = descendants(moDocument.documentElement(), NODE);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Looking in" << nodes.size() << "nodes for" << policies.size()
                                                  << "policies and" << schedules.size() << "schedules and"
                                                  << destinations.size() << "destinations");
    QStringList result;
    for (QDomElement const& node : nodes) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "WorkspaceGraph: checking" << node.attribute(NAME));
        QString const type = nodeType(node);
        if (type == RESOURCE_GROUP) {
            trace(QStringLiteral("WorkspaceGraph: type is group. check res file"));
            result.append(node.attribute(NAME) + QStringLiteral(".res"));
        }
        if (!isSourceNodeType(type))
            continue;
        QDomElement const values = uiValuesOf(node);
        for (int i = 0; i < policies.size();) {
            QString const file = policies.at(i);
            // The policy name is the file name up to its first dot, which is how baseName cuts it:
            // "Daily.old.xml" would be looked up as "Daily". A policy name containing a dot would
            // not match its file.
            if (!isPolicyChecked(QFileInfo(file).baseName(), values)) {
                trace(QStringLiteral("WorkspaceGraph: policy not used"));
                ++i;
                continue;
            }
            trace(QStringLiteral("WorkspaceGraph: policy is used"));
            // The file is listed before it is opened, so a policy file that cannot be read or
            // parsed still counts as in use; only its schedules stay unknown.
            if (!result.contains(file))
                result.append(file);
            QFile input(folder + QLatin1Char('/') + file);
            QDomDocument policy;
            QString message;
            int line = 0;
            int column = 0;
            if (input.open(QIODevice::ReadOnly) && policy.setContent(&input, false, &message, &line, &column)) {
                trace(QStringLiteral("WorkspaceGraph: opened policy file"));
                // Each firstChildElement on a null element returns another null element, so a
                // missing level ends in an empty file name, which is tested below. Only the first
                // operation of the first policy is read.
                QString const graphFile = policy.documentElement()
                                              .firstChildElement(QStringLiteral("Policy"))
                                              .firstChildElement(QStringLiteral("Operation"))
                                              .firstChildElement(QStringLiteral("Details"))
                                              .attribute(QStringLiteral("filename"));
                // The policy's graph is loaded into a separate object, so the search for schedules
                // in it does not disturb the drawing being examined.
                WorkspaceGraph operations;
                if (!graphFile.isEmpty() && operations.load(graphFile)) {
                    for (int s = 0; s < schedules.size();) {
                        if (operations.isScheduleInUse(folder + QLatin1Char('/') + schedules.at(s))) {
                            trace(QStringLiteral("WorkspaceGraph: schedule is used"));
                            if (!result.contains(schedules.at(s)))
                                result.append(schedules.at(s));
                            // A schedule found once needs no further search, so it leaves the list
                            // and later policies have fewer to look for. The index stays, because
                            // the next schedule has moved into this place.
                            schedules.removeAt(s);
                        } else {
                            trace(QStringLiteral("WorkspaceGraph: schedule not used"));
                            ++s;
                        }
                    }
                }
            } else {
                QTRACE(Quarn::eTraceApplication, TraceAlways,
                       << "WprkspaceGraph: error opening policy" << message << "line" << line << "column" << column);
            }
            // A used policy is taken off the list whether or not its file could be read, so its
            // file is opened at most once even if many nodes have it checked. The index stays
            // where it is for the same reason as with the schedules.
            policies.removeAt(i);
        }
    }
    for (QString const& destination : destinations) {
        QString user;
        // Destinations are compared by the name as listed, without the folder that is put before
        // schedules. The node name is a required output of the call and is not used here.
        if (isStoreInUse(destination, user) && !result.contains(destination))
            result.append(destination);
    }
    return result;
}
