#ifndef QUARN_UI_REPOSITORYMETRICSTAB_H
#define QUARN_UI_REPOSITORYMETRICSTAB_H

#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QSet>
#include <QString>
#include <QWidget>

class QAction;
class QComboBox;
class QDateTimeEdit;
class QPushButton;
class QRadioButton;
class RepoTreeModel;
class RepoTreeView;

// The "Repositories" tab of the Statistics page: lists the authorised
// repository nodes, asks each node's statistics thread for its volumes,
// stores and snapshots, shows them as a tree and sends the commands of the
// tree's context menu to the node's repository service.
//
// Each search has its own cookie. Only replies that carry the current cookie
// and come from the statistics thread of a listed node are loaded; a portion
// of an earlier search is told to stop and is neither loaded nor counted.
// mtPending holds the nodes of the current search whose answer has not ended
// (by its last portion or an undelivered request); Search is enabled exactly
// when it is empty. GUI thread only.
class RepositoryMetricsTab : public QWidget {
    Q_OBJECT
public:
    explicit RepositoryMetricsTab(QWidget* parent = nullptr);
    ~RepositoryMetricsTab() override;

    void activate();
    void deactivate();

    // For tests and the screen renderer.
    QComboBox* nodeList() const { return mpoNodeList; }
    QDateTimeEdit* fromDate() const { return mpoFromDate; }
    QDateTimeEdit* toDate() const { return mpoToDate; }
    RepoTreeView* treeView() const { return mpoTreeView; }
    RepoTreeModel* treeModel() const { return mpoTreeModel; }
    QRadioButton* allNodes() const { return mpoAllNodes; }
    QRadioButton* selectNode() const { return mpoSelectNode; }
    QRadioButton* allSnapshots() const { return mpoAllSnapshots; }
    QRadioButton* selectRange() const { return mpoSelectRange; }
    QPushButton* searchButton() const { return mpoSearchButton; }
    QAction* analyzeAction() const { return mpoAnalyze; }
    QAction* deleteAction() const { return mpoDelete; }
    QAction* detailsAction() const { return mpoDetails; }
    QAction* snapshotAction() const { return mpoSnapshot; }
    QString const& cookie() const { return msCookie; }
    // Opens every row that has children and sizes the columns to them.
    void expandTree();
    unsigned pendingReplies() const { return muiPendingReplies; }

private Q_SLOTS:
    void allNodesToggled(bool bChecked);
    void allSSToggled(bool bChecked);
    void search();
    void analizeItem();
    void deleteItem();
    void detailsItem();
    void manualSnapshot();
    void resizeColumns();

private:
    Quarn::MsgResult handleNodes(Quarn::Msg const& msg);
    Quarn::MsgResult handleRepStats(Quarn::Msg const& msg);
    Quarn::MsgResult handleNotification(Quarn::Msg const& msg);
    Quarn::MsgResult handleRepoDeleteStore(Quarn::Msg const& msg);
    Quarn::MsgResult handleRepoDeleteSnapshot(Quarn::Msg const& msg);
    Quarn::MsgResult handleRepoUserSnapshot(Quarn::Msg const& msg);
    Quarn::MsgResult handleUndeliverable(Quarn::Msg const& msg);

    // Whether the node is in the node list.
    bool listed(Quarn::MachineName const& machine) const;
    // Whether `source` is the context `name`/`group` of a listed node; the
    // node in `machine`.
    bool fromListedNode(Quarn::MsgAddress const& source, QString const& name, QString const& group,
                        Quarn::MachineName& machine) const;
    // One node's answer of the current search has ended.
    void finished(Quarn::MachineName const& machine);
    void resetRange();

    QComboBox* mpoNodeList;
    QDateTimeEdit* mpoFromDate;
    QDateTimeEdit* mpoToDate;
    RepoTreeView* mpoTreeView;
    RepoTreeModel* mpoTreeModel;
    QRadioButton* mpoAllNodes;
    QRadioButton* mpoSelectNode;
    QRadioButton* mpoAllSnapshots;
    QRadioButton* mpoSelectRange;
    QPushButton* mpoSearchButton;
    Quarn::ManageMsgHandlers moHandlers;
    QString msCookie;
    unsigned muiPendingReplies = 0;
    unsigned muiSearches = 0;
    QSet<QString> mtPending;
    QAction* mpoAnalyze;
    QAction* mpoDelete;
    QAction* mpoDetails;
    QAction* mpoSnapshot;
};

#endif
