#ifndef QUARN_UI_NODEMODEL_H
#define QUARN_UI_NODEMODEL_H

#include "ui/node.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSharedPointer>

// The console's list of machines, one row per full name in the order first
// seen. On the master it follows the local node manager's node-information
// posts and adds, once, the machines the catalogue holds data of that the
// node manager does not report (as extinct); elsewhere it holds the local
// machine alone. Removed machines stay as extinct rows.
//
// The model owns its nodes. moNodeMap holds exactly one entry per node, the
// row of that node in moNodeList. Node-information posts count only from
// this machine's node manager. GUI thread only.
class NodeModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit NodeModel(bool onMaster);
    ~NodeModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column = 0, QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    bool removeRows(int row, int count, QModelIndex const& parent = QModelIndex()) override;

    Node* getNode(QString const& fullName) const;

    Quarn::MsgResult handleNodeInfo(Quarn::Msg const& message);
    Quarn::MsgResult handleReposNodeInfo(Quarn::Msg const& message);

    static QString const COOKIE;

public Q_SLOTS:
    Node* insertNode(QString const& sNodeName);
    bool extinctNode(QString const& sNodeName);
    bool removeNode(QString const& sNodeName);
    void refresh();

private:
    void changed(Node* node);

    QList<Node*> moNodeList;
    QHash<QString, int> moNodeMap;
    bool mbOnMaster;
    Quarn::ManageMsgHandlers moHandlers;
};

typedef QSharedPointer<NodeModel> NodeModelPtr;

#endif
