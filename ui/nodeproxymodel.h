#ifndef QUARN_UI_NODEPROXYMODEL_H
#define QUARN_UI_NODEPROXYMODEL_H

#include <QRegularExpression>
#include <QSortFilterProxyModel>

// A sorted, filtered view of a NodeModel (its indexes carry their Node):
// optionally only admitted machines, only machines with the "Filter"
// capability (this machine always passes), and only machines whose
// operating-system name the pattern matches as a whole, letter case
// counting. Rows are sorted by full name, ignoring case. GUI thread only.
class NodeProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    NodeProxyModel();

    void setAuthorisedOnly(bool on);
    void setFilterOnly(bool on);
    void setOsFilter(QString const& pattern);

protected:
    bool filterAcceptsRow(int sourceRow, QModelIndex const& sourceParent) const override;

private:
    bool mbAuthorisedOnly;
    bool mbFilterOnly;
    QRegularExpression moOsRegExp;
};

#endif
