#ifndef QUARN_UI_MIMICAREA_H
#define QUARN_UI_MIMICAREA_H

#include "ui/definearea.h"
#include "ui/stores.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include "monitor/common/statreply.h"

#include <QBrush>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class QMenu;

// The badge state of one section tab: each flag is the OR, over the nodes of
// the section, of the matching field of their details.
struct IconInfo {
    bool mbLogBadge = false;
    bool mbNeedsResyncBadge = false;
    bool mbResyncingBadge = false;
    bool mbAsyncBadge = false;
    bool mbRulesBadge = false;
    bool mbPausedBadge = false;
    bool mbStoppedBadge = false;
    bool mbRestoreBadge = false;
};
using IconInfoPtr = boost::shared_ptr<IconInfo>;

// The live diagram of the distributed data flow on the Monitor page: the
// canvas's graph of one section at a time, with, per node, the badge state
// and network and cache figures that the central director feeds while the
// page subscribes (requestStats .. cancelStatRequests), the node's context
// menus whose commands go to the node's distributor, and the panel of an
// expanded group's members.
//
// Invariants: a key of moNodeDetailsMap exists only after a confirmation
// for that node, and holds the node ids that confirmation listed;
// moGroupDetailsMap is rebuilt from moNodeDetailsMap and the graph after
// each iconic feed, never fed itself; mfExpandScale is 1.0 whenever no group
// is expanded and no collapse runs. moRequestMap holds key -> "" while a
// request waits for its confirmation and id -> key once confirmed. Feeds and
// confirmations count only from the central director of this machine;
// store lists only from the distributor a list request of this mimic went
// to, under the cookie it carried. GUI thread only; no locks.
class MimicArea : public DefineArea {
    Q_OBJECT
public:
    // The state of one graph node as last fed; several maps may share one.
    struct NodeDetails {
        int miNeedsResync = 0;
        int miResyncState = 0;
        int miAsync = 0;
        int miLog = 0;
        int miRules = 0;
        int miRestore = 0;
        int miState = 0;
        int miPaused = 0;
        int miStopped = 0;
        std::uint64_t muiNetInMin = 0, muiNetInMax = 0, muiNetInValue = 0;
        std::uint64_t muiNetOutMin = 0, muiNetOutMax = 0, muiNetOutValue = 0;
        std::uint64_t muiCacheLocalMin = 0, muiCacheLocalMax = 0, muiCacheLocalValue = 0;
        int miCacheLocalState = 0;
        std::uint64_t muiCacheRemoteMin = 0, muiCacheRemoteMax = 0, muiCacheRemoteValue = 0;
        int miCacheRemoteState = 0;
    };
    using NodeDetailsPtr = boost::shared_ptr<NodeDetails>;
    using DetailsById = QHash<std::uint32_t, NodeDetailsPtr>;
    using DetailsMap = QHash<QString, DetailsById>;
    using StoresPtr = boost::shared_ptr<Stores>;

    MimicArea(MenuActionsList const& menus, QWidget* parent);
    ~MimicArea() override;

    // Statistics subscriptions at the central director.
    void requestStats(bool iconic, bool cache, bool network, bool allSections);
    bool sendStatRequest(QString const& node, QString const& request, QList<std::uint32_t> const& ids);
    void cancelStatRequests();
    bool cancelStatRequest(QString const& node, QString const& request);
    void cancelCacheStats();
    void cancelNetworkStats();
    bool requestProgress(QString const& node, int id);
    void requestLogs(QString const& name, bool isGroup);

    IconInfoPtr iconInfo(QString const& section) const;
    bool loadGroups(QString const& directory) { return moGraph.loadGroupFiles(directory); }
    // Moves the rows of the loaded diagram apart, in the mimic's own copy
    // of it, so that a node's badges, gauges and label (from 8 above its
    // icon to 82 below its top) never reach the next row's: the editor puts
    // a row 48 below the one before. The order of the rows and every node's
    // place in its row stay. Returns how much taller the diagram became.
    int spreadRows();
    void collectGroupDetails();
    bool updateNodeMenu(QString const& node, int id);
    void showSection(QString const& id) override;

    // The message handlers (public for tests that hand them forged messages).
    Quarn::MsgResult handleStatRequestConfirm(Quarn::Msg const& message);
    Quarn::MsgResult handleStatValueFeed(Quarn::Msg const& message);
    Quarn::MsgResult handleListStoresReply(Quarn::Msg const& message);
    // The feed text as the handler applies it, without the sender check.
    void applyFeed(QString const& feed);
    // Puts a record in place as a confirmation and feeds would, for a
    // rendering of the page without a central director (the screens tool).
    void showDetails(QString const& node, std::uint32_t id, NodeDetails const& details);

    // The drawing operations; each returns what it drew.
    bool paintBadges(QPainter& painter, QPoint const& at, NodeDetailsPtr const& details);
    QRect paintNetInBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& details);
    QRect paintNetOutBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& details);
    QRect paintLocalCacheBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& details);
    QRect paintRemoteCacheBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& details);

    // The network tooltip's number and unit for a value in bits per second.
    static QPair<QString, QString> networkText(std::uint64_t value);
    // The members panel's columns and rows for n members and a row width.
    static QPair<int, int> panelGrid(int members, int rowWidth);
    // The expand animation's next scale and step.
    static float expandScale(double step) { return float(0.5 / step); }

    // For the page and for tests.
    DetailsMap const& nodeDetailsMap() const { return moNodeDetailsMap; }
    DetailsMap const& groupDetailsMap() const { return moGroupDetailsMap; }
    QHash<QString, QString> const& requestMap() const { return moRequestMap; }
    QString const& clickedNode() const { return msClickedNode; }
    int clickedNodeId() const { return miClickedNodeId; }
    QString const& progressNode() const { return msProgressNode; }
    bool groupExpanded() const { return mbGroupExpanded; }
    float expandScaleNow() const { return mfExpandScale; }
    double expandStep() const { return mdExpandStep; }
    QRect membersRect() const { return moMembersRect; }
    QRect closeRect() const { return moCloseRect; }
    QHash<QString, QRect> const& memberRects() const { return moMemberRectMap; }
    QAction* menuAction(QString const& text) const { return moMenuActions.value(text); }
    QMenu* sourceNodeMenu() const { return mpoSourceNodeMenu; }
    QMenu* sourceGroupMenu() const { return mpoSourceGroupMenu; }
    QMenu* destinationNodeMenu() const { return mpoDestinationNodeMenu; }

Q_SIGNALS:
    void getLogForSource(QStringList rsSources);
    void toggleLogFilter(bool bShow);
    void clearAllErrors(QString rsAck);
    void handledIconicStat();
    void detailsScreen(QString rsNodeName, QString rsNodeType, QString rsStatFeed);
    void viewLogs();

public Q_SLOTS:
    void cancelNetworkStat();
    void requestResync();
    void viewErrorLogs();
    void toggleLogFilterSlot();
    void clearAllErrors();
    void requestValidation();
    void stopReplication();
    void startReplication();
    void pauseReplication();
    void resumeReplication();
    void enableClearAllErrors();
    void disableClearAllErrors();
    void expandGroup();
    void closeGroupMonitor();
    void animateExpand();
    void animateUnexpand();
    void cancelResyncValidate();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Runs the resynchronise and validate dialog modally.
    virtual void runStoresDialog(QString const& request, QList<StoresPtr> const& stores,
                                 Quarn::MsgAddress const& target);

private:
    // One row of the command table: message, cookie, warning title and text.
    struct CommandS {
        char const* mpcMessage;
        char const* mpcCookie;
        char const* mpcTitle;
        char const* mpcText;
    };
    void sendCommand(CommandS const& command);
    NodeDetailsPtr details(QString const& name, int id) const;
    NodeDetailsPtr groupDetails(QString const& name, int id) const;
    void updateIconicDetails(std::uint32_t id, NodeDetails& details, IconicReply const& reply);
    void registerStatHandlers();
    void cancelProgress();
    void reRequestSectionFigures();
    QPoint canvasPoint(QPoint const& widgetPoint, bool withExpandScale) const;
    void pressLeft(QMouseEvent* event, QPoint const& point);
    void pressRight(QMouseEvent* event, QPoint const& point);
    void emitNoDetails();
    QDomElement selectedSingle() const;
    void paintMembersPanel(QPainter& painter, QRect const& exposed, bool& legend,
                           QList<QPair<int, QPoint>>& tooltips, QList<std::uint64_t>& values);
    void paintLegend(QPainter& painter, QRect const& exposed);
    void paintCacheTooltip(QPainter& painter, QPoint const& anchor, bool local);
    void paintNetworkTooltip(QPainter& painter, QPoint const& anchor, std::uint64_t value, bool incoming);
    void noteGauges(QPoint const& at, NodeDetailsPtr const& details, QDomElement const& node, QPoint const& pointer,
                    QPoint const& networkAnchor, QPainter& painter, QList<QPair<int, QPoint>>& tooltips,
                    QList<std::uint64_t>& values);

    Quarn::MsgAddress moStatsAddress;
    QHash<QString, QString> moRequestMap;
    DetailsMap moNodeDetailsMap;
    DetailsMap moGroupDetailsMap;
    QPixmap moNeedsResyncBadge, moResyncingBadge, moValidatingBadge, moAsyncBadge, moLogBadge, moRulesBadge,
        moRestoreBadge, moStoppedReplicationBadge, moStoppedFilterBadge;
    QPixmap moSmallNeedsResyncBadge, moSmallResyncingBadge, moSmallValidatingBadge, moSmallAsyncBadge, moSmallLogBadge,
        moSmallRulesBadge, moSmallRestoreBadge, moSmallStoppedReplicationBadge, moSmallStoppedFilterBadge;
    QBrush moAlertBrush, moWhiteBrush, moPaperBrush, moShade40Brush, moShade100Brush, moShade150Brush, moBlueBrush,
        moRedBrush;
    QMenu* mpoSourceNodeMenu = nullptr;
    QMenu* mpoSourceGroupMenu = nullptr;
    QMenu* mpoDestinationNodeMenu = nullptr;
    bool mbGroupExpanded = false;
    QRect moMembersRect;
    QRect moGroupPanelRect;
    QRect moCloseRect;
    QHash<QString, QRect> moMemberRectMap;
    QDomElement moExpandedGroup;
    float mfExpandScale = 1.0F;
    double mdExpandStep = 0.5;
    QString msClickedNode;
    int miClickedNodeId = 0;
    QString msProgressNode;
    // The store-list requests still unanswered: node name and cookie.
    QList<QPair<QString, QString>> mtListRequests;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
