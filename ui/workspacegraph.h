#ifndef QUARN_UI_WORKSPACEGRAPH_H
#define QUARN_UI_WORKSPACEGRAPH_H

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>

#include "ui/policyoperationtable.h"

#include <boost/shared_ptr.hpp>

// One line the canvas draws for a connection.
struct ConnectionLine {
    QString msType;
    QPoint moLandingPoint;
    QPoint moFrom;
    QPoint moTo;
    bool mbShowLogic = false;
};

// Policy name -> on; in name order, so that what a change writes does not
// depend on the process.
using PolicyStates = QMap<QString, bool>;

// Queries over the attribute values of one node (DetailsScreen > UiValues >
// page > value element); only the pages and their value elements are looked at.
bool isPolicyChecked(QString const& policy, QDomElement const& uiValues);
bool hasPolicyCheckBox(QDomElement const& node, QString const& policy);
bool policyCheckBoxInState(QDomElement const& node, QString const& policy, bool checked);
bool isOperationChecked(QString const& policy, QString const& operationNodeId, QDomElement const& element);

// Single-node readers of the graph tree; null elements read as empty values.
int nodeElementId(QDomElement const& node);
QString nodeType(QDomElement const& element);
QPoint nodeCoords(QDomElement const& node);
void setNodeCoords(QDomElement const& node, int x, int y);
QDomElement enclosingNode(QDomElement const& element);
QDomElement uiValuesOf(QDomElement const& node);
bool hasSchedule(QDomElement const& node);
bool isGroupHead(QDomElement const& node);
bool isGroupItem(QDomElement const& node);
// Connection queries: every Connection descendant of the node counts.
bool hasConnectionTo(QDomElement const& node, QDomElement const& other, QString const& direction);
QDomElement connectionWithId(QDomElement const& node, int id);
bool isRootNode(QDomElement const& node);
int connectionCount(QDomElement const& node);
bool rulesAccept(QDomElement const& element, QString const& kind, QString const& name);

// The document behind a drawing canvas: the drawn graph as one XML tree
// (root > Description, CanvasSize, Section > Node, Node, Group > Node), as
// the data-flow work file holds it and the rules compiler reads it, with
// tables beside it for sections, selections and previews.
//
// The document object is made once and only its content changes. Between
// loads every operation that adds, moves or removes nodes or sections keeps
// the node counts, selections and the section table in step with the tree;
// each section record's element is the Section whose id is its key, and the
// empty id (the flat document) is never a key. The last node id only grows.
// A load that fails changes nothing; a save writes the file whole or not at
// all. Walks along connections never enter a node twice on one path, so a
// looped drawing still answers; tables that a walk or a save reads in order
// are kept in name order. GUI thread only; no locking.
class WorkspaceGraph {
public:
    // One canvas tab.
    struct Section {
        QDomElement moElement;
        int miNodeCount = 0;
        QList<int> mtSelection;
        QList<QDomElement> mtPreviewCopies;
    };
    using SectionPtr = boost::shared_ptr<Section>;

    // A node group read from its group file.
    struct GroupMember {
        QString msName;
        QString msType;
    };
    struct GroupDetails {
        QString msName;
        QList<GroupMember> mtMembers;
        QString msDescription;
    };
    using GroupDetailsPtr = boost::shared_ptr<GroupDetails>;

    // A source reached by walking upstream, with the movers passed on the way
    // (the mover next to the start first).
    struct PolicySource {
        QString msName;
        QString msType;
        int miNodeId = 0;
        QList<int> mtMoverIds;
    };
    using PolicySourcePtr = boost::shared_ptr<PolicySource>;

    // The attribute screen of one node: a handle into the document.
    struct NodeAttributes {
        QDomElement moDetails;
        bool mbScheduled = false;
    };
    using NodeAttributesPtr = boost::shared_ptr<NodeAttributes>;

    WorkspaceGraph();

    // The document and its revert copy.
    bool clear();
    bool load(QString const& path);
    bool loadKeepingCurrent(QString const& path);
    bool revert();
    bool save(QString const& path, QString const& description);
    void setDescription(QString const& text);
    void rebuildSections();
    QDomElement createElement(QString const& tag);
    QDomDocument const& document() const { return moDocument; }
    int lastNodeId() const { return miLastNodeId; }
    int canvasWidth() const;
    int canvasHeight() const;
    void setCanvasWidth(int width);
    void setCanvasHeight(int height);
    bool findNodeById(int id, QDomElement& node) const;
    QString nodeTypeById(int id) const;
    bool attachScheduleFile(QDomElement const& node, QString const& sourceFile);
    QString scheduleFileForNode(int id) const;

    // Groups and layout.
    void addToGroup(QDomElement const& landingZone, QDomElement const& offset, QDomDocument const& nodeTemplate,
                    int headId, int offsetX, int offsetY);
    void placeOnLandingZone(QDomElement const& node, QDomElement const& host, QString const& connectionType);
    void repositionGroupMembers(QDomElement const& head);
    void repositionNode(QDomElement const& host, QDomElement const& node, QString const& connectionType);
    void relayoutFromRoot();
    QList<QRect> groupRects() const;
    QList<QRect> subgroupRects() const;

    // Connections.
    bool canAttach(QDomElement const& node, QString const& kind, QString const& name) const;
    QList<QPoint> connectedNodePositions(QDomElement const& node, QString const& direction) const;
    bool isLinkedToMirror2Mirror(QDomElement const& node) const;
    QDomElement linkedMirror2Mirror(QDomElement const& node) const;
    ConnectionLine flowLineBetween(QDomElement const& host, QDomElement const& attached) const;
    void reconnectAround(QDomElement const& node);

    // Landing zones and unconnected adds.
    int addFirstNode(QDomDocument const& nodeTemplate, QString const& section);
    int addNodeUnconnected(QDomDocument const& nodeTemplate, QPoint const& drop, QString const& section);
    bool hasNamedNodeInRow(QString const& name, int y, QString const& section) const;
    QList<QPoint> dropTargetPositions(QString const& kind, QString const& name, QString const& section) const;
    QList<QPoint> connectTargetPositions(QDomElement const& source, QString const& section) const;

    // The i-th node of a scope and the preview copies.
    int nodeCount(QString const& section) const;
    QDomElement nodeAt(int index, QString const& section) const;
    QString nodeName(int index, QString const& section) const;
    int nodeId(int index, QString const& section) const;
    QPoint nodePosition(int index, QString const& section) const;
    QString nodeIconName(int index, QString const& section) const;
    QString nodeLabel(int index, QString const& section) const;
    bool nodeShowName(int index, QString& text, QString const& section) const;
    int previewCopyCount(QString const& section) const;
    QPoint previewCopyPosition(int index, QString const& section) const;
    QString previewCopyIcon(int index, QString const& section) const;

    // Hit-testing.
    bool findNodeAt(QDomElement& node, QPoint const& point, QString const& section) const;
    bool hasNodeAt(QPoint const& point, QString const& section) const;
    QDomElement nodeElementAt(QPoint const& point, QString const& section) const;
    bool willOverlayNode(QPoint const& point, bool includeSelected, bool wideArea, QString const& section) const;

    // Selection.
    QList<QDomElement> selectedNodes(QString const& section) const;
    QList<QDomElement> selectedNodeElements(QString const& section) const { return selectedNodes(section); }
    QList<int> selectionIds(QString const& section) const;
    bool isSelected(int id, QString const& section) const;
    void clearSelection(QString const& section);
    bool deselectNode(int id, QString const& section);
    bool selectNodeAt(QPoint const& point, bool extend, QString const& section);
    bool selectNodesInRect(QRect const& rect, bool extend, QString const& section);
    bool selectNext(bool extend, QString const& section);
    bool selectPrevious(bool extend, QString const& section);

    // Whole-scope queries and edits.
    QList<ConnectionLine> connectionLines(QString const& direction, QString const& section) const;
    bool hasNodeOfTypeAndName(QString const& type, QString const& name, QString const& section) const;
    void copyNodesOfType(QString const& type, QDomElement& target, QString const& section) const;
    int maxNodeY(QString const& section) const;
    QHash<int, QString> selectedScheduleFiles(QString const& section) const;
    bool setSelectedNodeLabels(QHash<int, QString> const& labels, QString const& section);
    bool setSelectedNodeNames(QHash<int, QString> const& names, QString const& section);

    // Sections.
    QStringList sectionIds() const;
    bool addSection(QString const& id);
    bool deleteSection(QString const& id);
    bool renameSection(QString const& oldId, QString const& newId);
    SectionPtr section(QString const& id) const { return mtSections.value(id); }

    QHash<QString, GroupDetailsPtr>& groupTable() { return mtGroups; }

    // Removing nodes and connections, the move limit, group files.
    bool removeNode(QDomElement const& node, QString const& section);
    bool removeNodeElement(QDomElement const& node, QString const& section);
    bool removeNodeAndReconnect(QDomElement const& node, QString const& section);
    bool removeGroupHead(QDomElement const& head, QString const& section);
    bool removeGroupMember(QDomElement const& member, QString const& section);
    QDomElement firstRootNode(QString const& section) const;
    bool removeConnectionAt(ConnectionLine const& line, QString const& section);
    bool canMoveNodeTo(QDomElement const& node, int x, QString const& section) const;
    bool loadGroupFiles(QString const& folder);
    QList<GroupMember> groupMembers(QString const& group) const;

    // Dropping, connecting and pasting.
    int addNode(QDomDocument nodeTemplate, QPoint const& drop, bool listMode, bool allowRowDuplicates, bool grid,
                QString const& section);
    bool checkLandingZone(QDomElement const& zone, int x, int& y, QString const& section, QString const& kind,
                          QString const& name, bool allowRowDuplicates, bool grid) const;
    int dropOnNode(QDomDocument nodeTemplate, QPoint const& drop, QString const& section);
    int dropOnLandingZone(QDomDocument nodeTemplate, QPoint const& drop, bool allowRowDuplicates, bool grid,
                          QString const& section);
    QList<ConnectionLine> landingZoneLines(QDomElement const& node, QString const& kind, QString const& name,
                                           bool allowRowDuplicates, bool grid, QString const& section) const;
    QList<ConnectionLine> allLandingZoneLines(QString const& kind, QString const& name, bool allowRowDuplicates,
                                              bool grid, QString const& section) const;
    bool connectSelectedTo(QPoint const& point, QString const& section);
    bool canConnectSelectedTo(QPoint const& point, QString const& section) const;
    bool canConnectToSelected(QPoint const& point, QString const& section) const;
    bool templateAcceptsNodeAt(QDomDocument const& nodeTemplate, QPoint const& point, QString const& section) const;
    bool nodeAtAcceptsTemplate(QDomDocument const& nodeTemplate, QPoint const& point, QString const& section) const;
    QList<QDomElement> pasteNodes(QList<QDomElement> nodes, QString const& section);

    // Moving, selecting all and deleting.
    bool moveSelectionUp(int step, bool testOnly, QString const& section);
    bool moveSelectionDown(int step, int height, bool testOnly, QString const& section);
    bool moveSelectionLeft(int step, bool testOnly, QString const& section);
    bool moveSelectionRight(int step, int width, bool testOnly, QString const& section);
    bool moveSelectedBy(int dx, int dy, int height, int width, bool preview, QString const& section);
    void selectAll(QString const& section);
    bool deleteSelectedNodes(bool nodeOnly, QString const& section);

    // Attribute-value queries.
    bool operationSelectedDownstream(QDomElement const& node, QString const& policy,
                                     QString const& operationNodeId) const;
    bool isStoreInUse(QString const& storeFile, QString& nodeName) const;
    bool isScheduleInUse(QString const& scheduleFile) const;
    bool policyHasRoutableOperation(QString const& policy) const;
    bool policyHasLocalOperation(QString const& policy) const;

    // Policy states along connections.
    void removeDeselectedPolicyEntries(QDomElement const& destination, PolicyStates const& states);
    void setMoverPolicyChecks(QDomElement const& mover, PolicyStates const& states);
    void propagatePolicyStates(QDomElement const& node, PolicyStates const& states, QString const& direction);
    void applyPolicyStatesToMirrorMover(QDomElement const& node, PolicyStates const& states,
                                        QString const& direction);
    void collectPolicySources(QList<PolicySourcePtr>& result, QDomElement const& node, QList<int> moverIds) const;
    QStringList compatibleOperations(QDomElement const& node) const;
    QStringList forwardableOperations(QDomElement const& node) const;
    QStringList policiesOnSameSource(QDomElement const& node) const;
    QStringList groupsContaining(QString const& nodeName) const;
    QMap<int, NodeAttributesPtr> selectedNodeAttributes(QString const& section) const;

    // Policy walks and the propagation of policy changes.
    void setPolicyOperations(PolicyOperationTable table);
    QList<OperationDetailsPtr> policyOperations(QString const& policy) const;
    PolicyOperationTable findPolicies(QDomElement const& node, QDomDocument const& assignments) const;
    PolicyOperationTable policiesFromSource(PolicySourcePtr const& source, QDomElement const& target,
                                            QDomDocument const& assignments) const;
    PolicyOperationTable selectedCompatiblePolicies(QDomElement const& node, QStringList const& accepted) const;
    bool saveAttributeValues(QDomElement const& values, QString const& section);
    void propagatePolicyChanges(QDomElement const& node, QDomElement const& oldValues, QDomElement const& newValues,
                                QString const& direction);
    bool hasUnimplementedPolicies(int index, QString const& section) const;

    // The saved work files the graph depends on, by bare name.
    QStringList filesInUse() const;

private:
    // A section's or the flat document's element and tables; invalid for a
    // section id that names no section.
    struct Scope {
        bool mbValid = false;
        QDomElement moElement;
        QList<int>* mpoSelection = nullptr;
        int* mpiCount = nullptr;
        QList<QDomElement>* mpoPreviews = nullptr;
    };
    Scope scope(QString const& section) const;
    QList<QDomElement> scopeNodes(Scope const& scope) const;
    QDomElement findNodeInScope(Scope const& scope, int id) const;
    QDomElement groupOf(int headId) const;
    void repositionNodeOnPath(QDomElement const& host, QDomElement const& node, QString const& connectionType,
                              QSet<int>& path);
    QList<QRect> frames(int margin, int growth, bool withHead) const;
    int finishAdd(Scope const& scope, QDomElement const& node);
    void afterRemoval(QString const& section);
    int attachAtZone(QDomElement const& node, QDomElement const& zone, QPoint const& landing,
                     QString const& section, bool intoGroup);
    bool moveSelection(int dx, int dy, int limit, bool testOnly, QString const& section);
    void withdrawPolicies(QDomElement const& node, QString const& section);
    bool downstreamOnPath(QDomElement const& node, QString const& policy, QString const& operationNodeId,
                          QSet<int>& path) const;
    void propagateOnPath(QDomElement const& node, PolicyStates const& states, QString const& direction,
                         QSet<int>& path);
    void collectOnPath(QList<PolicySourcePtr>& result, QDomElement const& node, QList<int> const& moverIds,
                       QSet<int>& path) const;
    bool stepSelection(bool forward, bool extend, QString const& section);

    int miNodeCount = 0;
    int miLastNodeId = 0;
    QDomDocument moDocument;
    QDomDocument moRevertCopy;
    QList<int> mtSelection;
    QHash<QString, GroupDetailsPtr> mtGroups;
    QList<QDomElement> mtPreviewCopies;
    QHash<QString, SectionPtr> mtSections;
    PolicyOperationTable mtPolicyOperations;
    QHash<QString, bool> mtRoutablePolicies;
    QHash<QString, bool> mtLocalPolicies;
};

#endif
