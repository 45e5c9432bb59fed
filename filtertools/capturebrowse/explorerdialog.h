#ifndef FILTERTOOLS_CAPTUREBROWSE_EXPLORERDIALOG_H
#define FILTERTOOLS_CAPTUREBROWSE_EXPLORERDIALOG_H

#include <QMainWindow>
#include <QModelIndex>
#include <QString>

class ColumnContextMenu;
class FileOpsModel;
class QSortFilterProxyModel;
class QTableWidget;
class QTreeView;
class RatioDelegate;

// The browser's main window: a sortable tree of the paths of the loaded
// analyses, with bars for each path's share of all bytes written, a column
// menu on the tree's header, and a File menu that loads (replacing) or merges
// an analysis file, or a capture log analysed by `capturestats` from the
// program's own directory. The window owns the model, its sorting proxy, the
// menu and the delegate for its whole life.
class ExplorerDialog : public QMainWindow {
    Q_OBJECT

public:
    explicit ExplorerDialog(QWidget* parent = nullptr);
    ~ExplorerDialog() override;

    // Loads an analysis (".xml") or a capture log (".log") into the model as
    // it is; true when the load counts as done.
    bool loadFile(QString const& name);

    FileOpsModel* model() const { return mpoModel; }
    QTreeView* tree() const { return mpoTree; }
    ColumnContextMenu* columnMenu() const { return mpoColumnMenu; }
    RatioDelegate* ratioDelegate() const { return mpoDelegate; }
    QTableWidget* informationTable() const { return mpoInformation; }

public Q_SLOTS:
    void promptLoad();
    void promptMerge();
    void updateInformationTable(QModelIndex const& index);
    void resizeInformationTable();

private:
    FileOpsModel* mpoModel;
    QSortFilterProxyModel* mpoProxy;
    QTreeView* mpoTree;
    QTableWidget* mpoInformation;
    ColumnContextMenu* mpoColumnMenu;
    RatioDelegate* mpoDelegate;
};

#endif
