#ifndef QUARN_UI_DEFINEAREA_H
#define QUARN_UI_DEFINEAREA_H

#include "ui/uipaths.h"
#include "ui/workspacegraph.h"

#include <QBrush>
#include <QDomDocument>
#include <QDomElement>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

class QAction;
class QDropEvent;
class QMenu;
class QTimer;

// The drawing canvas of the policy and data-flow pages: it owns one workspace
// graph and adds the view state (zoom, current section, pointer modes, the
// node clipboard, the palette drag) to it. Every paint draws the current
// section afresh from the graph; pointer, key and drop events become graph
// operations. The attribute panel is reached only through signals carrying
// msIdentifier, so several canvases can share one panel; an answer carrying
// another identifier is ignored. mbMoveNode and mbDrawCord never hold
// together. While mbPreviewMode is set the canvas emits no changed(), stores
// no attribute answers and takes no drops. GUI thread only.
class DefineArea : public QFrame {
    Q_OBJECT
public:
    // One item of the policy preview: a blob or ring pixmap and its text.
    struct AnimationDetails {
        QPoint position;
        int frameKey = 0;
        QString policy;
        QString text;
    };
    using AnimationDetailsPtr = boost::shared_ptr<AnimationDetails>;

    DefineArea(QString const& dropSource, QWidget* parent, MenuActionsList const& menus, QString const& title,
               bool listMode, bool movable, bool connectable, bool multiSelect, bool deleteConnections,
               bool sectionsRequired, bool grid, bool retitleNodes, bool allowRowDuplicates, bool excludeFromSave,
               bool animationEnabled);
    ~DefineArea() override;

    WorkspaceGraph& graph() { return moGraph; }
    QString identifier() const { return msIdentifier; }
    QString currentSection() const { return msSectionId; }
    float zoomFactor() const { return mfZoom; }
    bool previewMode() const { return mbPreviewMode; }
    bool animationRunning() const { return mbAnimationRunning; }
    QList<QList<AnimationDetailsPtr>> const& animationSteps() const { return moAnimationSteps; }
    QList<AnimationDetailsPtr> const& animationFrame() const { return moAnimationFrame; }
    QList<ConnectionLine> const& selectedConnections() const { return moSelectedConnections; }
    QList<QDomElement> const& clipboard() const { return moClipboard; }
    QPoint connectNodePos() const { return moConnectNodePos; }
    // The widget named as the source of drag events that arrive while no
    // drag of this program is under way (events a test delivers itself
    // carry no source); null, the default, refuses them as before.
    void setUnattendedDragSource(QWidget const* source) { mpoUnattendedDragSource = source; }
    bool connectMarker() const { return mbConnectMarker; }
    bool drawingCord() const { return mbDrawCord; }
    bool movingNode() const { return mbMoveNode; }
    bool rubberBand() const { return mbRubberBand; }
    QPoint cordStart() const { return moCordStart; }
    QPoint cordEnd() const { return moCordEnd; }
    bool dragOver() const { return mbDragOver; }

    void refreshDetailsScreen();
    void recordAttributes(bool bNewNode);
    void setPreviewMode(bool on);
    void setActive(bool on);
    bool isExcludedFromSave() const { return mbExcludeFromSave; }
    QSize canvasSize() const;
    void setCanvasSize(int width, int height);
    bool addSection(QString const& id);
    virtual void showSection(QString const& id);
    bool removeSection(QString const& id);
    QStringList sectionIds() const { return moGraph.sectionIds(); }
    bool renameSection(QString const& oldId, QString const& newId);
    int nodeCount() const { return moGraph.nodeCount(msSectionId); }
    QList<QDomElement> selectedNodes() const { return moGraph.selectedNodeElements(msSectionId); }
    QList<int> selectionIds(QString const& section) const { return moGraph.selectionIds(section); }
    void clearSelectionInSection();
    QString scheduleFileForNode(int id) const { return moGraph.scheduleFileForNode(id); }
    bool isStoreInUse(QString const& store, QString& nodeName) const { return moGraph.isStoreInUse(store, nodeName); }
    void copyNodesOfType(QString const& type, QDomElement& target, bool wholeDocument) const;
    QDomElement createElement(QString const& tag) { return moGraph.createElement(tag); }
    QDomElement enclosingNodeOf(QDomElement const& element) const { return enclosingNode(element); }
    bool isLinkedToMirror2Mirror(QDomElement const& node) const { return moGraph.isLinkedToMirror2Mirror(node); }
    QDomElement linkedMirror2Mirror(QDomElement const& node) const { return moGraph.linkedMirror2Mirror(node); }
    QStringList compatibleOperations(QDomElement const& node) const { return moGraph.compatibleOperations(node); }
    QStringList policiesOnSameSource(QDomElement const& node) const { return moGraph.policiesOnSameSource(node); }
    bool loadGroupFiles(QString const& folder) { return moGraph.loadGroupFiles(folder); }
    bool saveGraph(QString const& file, QString const& description);
    bool writeGraph(QString const& file) { return moGraph.save(file, QString()); }
    bool loadGraph(QString const& file);
    bool loadGraphKeepingCurrent(QString const& file);
    bool revertGraph() { return moGraph.revert(); }
    bool clear();
    void refreshAndRecord();
    bool pickConnectionAt(QPoint const& point, bool toggle);
    void connectNodesAt(QPoint const& a, QPoint const& b);
    void refreshAlongConnections(QDomElement const& node, QString const& direction);
    void setPolicyOperations(PolicyOperationTable const& table) { moGraph.setPolicyOperations(table); }
    PolicyOperationTable findPolicies(QDomElement const& node, QDomDocument const& assignments) const
    {
        return moGraph.findPolicies(node, assignments);
    }
    void finishMove(QPoint point);

    void startAnimation();
    void stopAnimation();
    int animateConnection(QDomElement const& first, QDomElement const& second, int base, QString const& policy,
                          QString const& direction, bool ring);
    void animateFromNode(QDomElement const& node, QString const& policy, int base, QString const& direction);
    void addAnimationItem(int step, AnimationDetailsPtr const& item);

    static QPoint scaledPoint(QPoint const& point, float factor);
    static QPoint zoomedPoint(QPoint const& point, float factor);
    // The text a compact label shows: longer than 12 characters, the first
    // nine and "...".
    static QString compactLabel(QString const& label);
    // A node icon by the name its Icon element gives, at 32 x 32 (null when
    // the file is missing); read once per process.
    static QPixmap canvasIcon(QString const& name);

Q_SIGNALS:
    void detailsScreen(QDomElement oDetailsScreen, QString rsTitle, bool bHasSchedule);
    void getAttributes(QString sName, bool bNewNode);
    void getAttributesDataflow(QDomElement qSelectedNode, QString sName);
    void changed();
    void loadSchedules();
    void myClicked();
    void deletedNode(QDomElement oDeletedNode, bool bDeletedLastNode);
    void savedAttributes(QDomElement oSelectedNode);
    void hideAttributeArea();
    void showAttributeArea();
    void addedDestination(QString rsName, QString rsFileName, QDomElement oUiValues);
    void addedNode(int iId);
    void deleteScheduleFile(QString rsFileName);

public Q_SLOTS:
    void changeTitle(QString rsTitle);
    bool event(QEvent* poEvent) override;
    void clearSelection();

public Q_SLOTS:
    void zoom(int iPercent);
    void otherPreviewLoaded();
    void deleteNode();
    void connectNode();
    void moveNode();
    void disconnect();
    void workspaceChanged();
    void attributesChanged();
    void scheduleChanged();
    void recordAttributes();
    void saveAttributes(QDomElement qAttributes, QString rsIdentifier);
    void resumeAnimationPainting();
    void selectAllNodes();
    bool copyNodes();
    void cutNodes();
    void pasteNodes();
    void toggleNodeForConnection();
    void modifyDestination(QString rsAttributeFileName);
    void modifyDestination();
    void animatePolicy();
    void policyAssignmentChanged() { mbPolicyAssignmentChanged = true; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The object name of the widget a drag comes from; empty when it comes
    // from no widget of this program. Tests answer for their synthetic drags.
    virtual QString dragSourceName(QDropEvent const* event) const;
    // Runs a context menu at a global point.
    virtual void runMenu(QMenu* menu, QPoint const& globalPoint);
    // Runs the store and destination definition dialog modally; false when
    // it was cancelled.
    virtual bool runDialog(QDialog& dialog);

    void drawNodeLabel(QString label, QString const& position, QPoint const& p, QPainter& painter, bool compact);
    // Draws the text of one node label into its box.
    virtual void drawLabelText(QPainter& painter, QRect const& box, int flags, QString const& text);
    void drawAnimationFrame(QPainter& painter, QList<AnimationDetailsPtr> const& items);

    WorkspaceGraph moGraph;
    float mfZoom = 1.0F;
    bool mbDragOver = false;
    bool mbMoveNode = false;
    bool mbDrawCord = false;
    bool mbRubberBand = false;
    bool mbPreviewMode = false;
    QPoint moCordStart;
    QPoint moCordEnd;
    QPixmap moOrPixmap;
    QPixmap moAndPixmap;
    QPixmap moLandingZonePixmap;
    QPixmap moUnimplementedPixmap;
    QPixmap moTravelBlob1, moTravelBlob2, moTravelBlob3, moTravelBlob4;
    QPixmap moExpand1, moExpand2, moExpand3, moExpand4, moExpand5;
    QMenu* mpNodeMenu = nullptr;
    QMenu* mpMirrorNodeMenu = nullptr;
    QMenu* mpRepositoryNodeMenu = nullptr;
    QMenu* mpForeignSourceMenu = nullptr;
    QMenu* mpForeignDestinationMenu = nullptr;
    QMenu* mpConnectionMenu = nullptr;
    QMenu* mpWorkspaceMenu = nullptr;
    QPen moValidPen, moInvalidPen, moSelectedNodePen, moNodePen, moConnectionPen, moSelectedConnectionPen,
        moTargetPen, moCordPen, moDarkRedPen, moAnimationLinePen, moAnimationRingPen, moLightGrayPen,
        moRubberBandPen, moConnectMarkerPen;
    QHash<QString, QAction*> moMenuActions;
    QPoint moMousePos;
    QPoint moRubberBandOrigin;
    QBrush moLabelBrush, moRubberBandBrush;
    QList<ConnectionLine> moSelectedConnections;
    QList<QDomElement> moClipboard;
    QString msSectionId;
    bool mbListMode, mbMovable, mbConnectable, mbMultiSelect, mbDeleteConnections, mbSectionsRequired;
    QString msDropSource;
    QString msIdentifier;
    bool mbActive = false;
    bool mbGrid;
    int miStepX = 5;
    int miStepY = 5;
    QPoint moPressPos;
    bool mbMovingNodes = false;
    bool mbMoveTargetValid = false;
    bool mbShowDropMarker = false;
    bool mbOverLandingZone = false;
    QPoint moDragPos;
    QString msTitle;
    bool mbRetitleNodes, mbAllowRowDuplicates, mbExcludeFromSave;
    bool mbAdvanceAnimation = false;
    bool mbAnimationRunning = false;
    bool mbAnimationEnabled;
    bool mbLoopAnimation = true;
    QList<QList<AnimationDetailsPtr>> moAnimationSteps;
    QList<AnimationDetailsPtr> moAnimationFrame;
    QTimer* mpAnimationTimer = nullptr;
    QRect moPolicyTextRect{20, 10, 300, 15};
    QRect moPolicyFrameRect{15, 10, 310, 15};
    QHash<int, QPixmap> moAnimationPixmaps;
    bool mbCtrlToggle = false;
    QTimer* mpConnectTimer = nullptr;
    QPoint moConnectNodePos;
    bool mbConnectMarker = false;
    QString msDragType;
    QString msDragName;
    QPixmap moDragIcon;
    QDomDocument moDragTemplate;
    bool mbPolicyAssignmentChanged = false;
    bool mbPasting = false;

private:
    QPointer<QWidget const> mpoUnattendedDragSource;
    void animateOnPath(QDomElement const& node, QString const& policy, int base, QString const& direction,
                       QSet<int>& path);
    void refreshAlongOnPath(QDomElement const& node, QString const& direction, QSet<int>& path);
    void openNodeMenu(QString const& type, QPoint const& globalPoint);
};

#endif
