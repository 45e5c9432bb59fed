#ifndef FILTERTOOLS_CAPTUREBROWSE_FILEOPSMODEL_H
#define FILTERTOOLS_CAPTUREBROWSE_FILEOPSMODEL_H

#include "filtertools/capturebrowse/fileopsnode.h"

#include <QAbstractItemModel>
#include <QDomElement>
#include <QHash>
#include <QMap>
#include <QString>

class QIODevice;

// The browser's model: a tree of the paths of one or more analysis
// documents, under directory nodes it makes for their components, with the
// grand totals over all of them. Columns: name, own and cumulative bytes
// written (as a number and as a data size), own and cumulative operations,
// then an own and a cumulative column for every kind that any path counts,
// in ascending order of kind.
//
// Invariants: the path index holds every node but the root; the grand totals
// are the sums of the own values of the nodes in the tree, and a kind is in
// the per-kind map exactly while its grand count is not 0 (its two columns
// are inserted and removed with it).
class FileOpsModel : public QAbstractItemModel {
    Q_OBJECT

public:
    static constexpr int FIXED_COLUMNS = 7;

    explicit FileOpsModel(QObject* parent = nullptr);
    ~FileOpsModel() override;

    // Reads an analysis document into the tree, merging its paths with those
    // there; false when it was not well formed (the paths before the error
    // stay).
    bool load(QIODevice* device);
    void clear();
    // One PATH element of an analysis document.
    void addPath(QDomElement const& path);

    QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override;
    QModelIndex parent(QModelIndex const& child) const override;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    quint64 grandTotalWrites() const { return muiGrandWrites; }
    quint64 grandTotalOps() const { return muiGrandOps; }
    QMap<quint32, quint64> const& grandKindCounts() const { return mtGrandKinds; }
    // The node of a path; null when the tree has none.
    FileOpsNode const* node(QString const& path) const { return mtPathIndex.value(path); }
    // The padded name of a kind, "NOT FOUND" for a kind no table names.
    QString kindName(quint32 kind) const;

    // A byte count with a binary scale ("1.50 KB", "20.0 MB", "512 B").
    static QString dataSizeText(quint64 bytes);

private:
    QModelIndex indexOf(FileOpsNode* node) const;
    bool insert(FileOpsNode* node, FileOpsNode* candidate);
    // Adds (sign 1) or takes off (sign -1) a node's own values from the grand
    // totals, inserting and removing kind columns as kinds come and go.
    void addToGrandTotals(FileOpsNode const& node, int sign);

    FileOpsNode moRoot;
    QHash<QString, FileOpsNode*> mtPathIndex;
    QHash<quint32, QString> mtKindNames;
    quint64 muiGrandWrites = 0;
    quint64 muiGrandOps = 0;
    QMap<quint32, quint64> mtGrandKinds;
};

#endif
