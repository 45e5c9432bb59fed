#ifndef QUARN_UI_NODEGROUPMODEL_H
#define QUARN_UI_NODEGROUPMODEL_H

#include <QAbstractListModel>
#include <QIcon>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

// One node group as its group file in the saves folder describes it.
struct NodeGroup {
    QString msPath;
    QString msName;
    QString msType;
    QString msDescription;
    QStringList mtNodes;
    boost::shared_ptr<QIcon> mpoIcon;
};

// The node groups of the saves folder's ".res" files, one row per readable
// file in name order (letter case ignored). Only a console on the master
// reads them; elsewhere the model stays empty. Rows change only in
// refresh(), which starts from an empty model each time. GUI thread only.
class NodeGroupModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit NodeGroupModel(bool onMaster);
    ~NodeGroupModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;

    // Reads the saves folder's file into the record; false (only the path
    // set) when it cannot be opened or parsed.
    bool readGroup(QString const& file, NodeGroup& group) const;

public Q_SLOTS:
    void refresh();

private:
    QList<NodeGroup> mtGroups;
    bool mbOnMaster;
};

typedef QSharedPointer<NodeGroupModel> NodeGroupModelPtr;

#endif
