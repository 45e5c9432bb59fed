#ifndef QUARN_UI_GROUPCOMBOBOX_H
#define QUARN_UI_GROUPCOMBOBOX_H

#include <QComboBox>
#include <QList>
#include <QPair>
#include <QStandardItemModel>
#include <QString>
#include <QStyledItemDelegate>

// The roles of a group combo box entry beside its text and field id.
enum GroupComboBoxRoleE {
    eGroupItemKindRole = Qt::UserRole + 31,
    eGroupItemPositionRole = Qt::UserRole + 32
};

// The kinds of entry: a field outside any group, a title, a field under one.
enum GroupComboBoxItemKindE {
    eGroupItemNormal = 0,
    eGroupItemTitle = 1,
    eGroupItemChild = 2
};

// (field id or title text, position in the layout file).
typedef QList<QPair<int, int>> GroupOrderList;
typedef QList<QPair<QString, int>> GroupTitleList;

// The entries of a group combo box. Sorting by column 0 sorts on the layout
// position, so that entries outside the layout (position -1) come first and
// the titles with their fields follow in file order; entries of the same
// position keep the order in which they were added. Titles cannot be chosen.
class GroupComboBoxItemModel : public QStandardItemModel {
    Q_OBJECT

public:
    explicit GroupComboBoxItemModel(QObject* parent = nullptr);

    Qt::ItemFlags flags(QModelIndex const& index) const override;
    // By layout position, stable: entries of one position (the normal ones)
    // keep the order in which they were added.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    void addHeaderItem(QString const& title, int position);
};

// Draws titles in bold italics without selection marks and indents the
// fields under a title.
class GroupComboBoxItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit GroupComboBoxItemDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
};

// Reads a group layout file. One counter, from 1, advances for every "title"
// attribute of a "group" element and for every run of character data inside
// the document (the text between two tags, blanks included); each title and
// each run is recorded with its position. A run that is not a decimal number
// records the id 0, which places nothing. A parse error ends the reading and
// keeps what was read before it.
class LayoutReader {
public:
    explicit LayoutReader(GroupOrderList& order);

    // False when the file could not be opened or held an error.
    bool read(QString const& path);
    GroupTitleList const& titles() const { return mtTitles; }

private:
    void characters(QString const& text);

    GroupOrderList& mtOrder;
    GroupTitleList mtTitles;
    int miCounter;
};

// The field selector of a query row: entries carry their field id in
// Qt::UserRole and may be arranged under titles by a group layout file.
class GroupComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit GroupComboBox(QWidget* parent = nullptr);

    // Makes every entry normal, then, for a non-empty path, adds the file's
    // titles and places the listed fields under them. The caller sorts.
    void applyLayoutFile(QString const& path);

    GroupComboBoxItemModel* groupModel() const { return mpoModel; }
    GroupOrderList const& orderList() const { return mtOrder; }

private:
    GroupComboBoxItemModel* mpoModel;
    GroupComboBoxItemDelegate* mpoDelegate;
    GroupOrderList mtOrder;
};

#endif
