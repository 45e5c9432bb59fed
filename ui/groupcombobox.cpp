/*
 * Groups the entries of a combo box under headings taken from an XML layout file. applyLayoutFile
 * first marks each row as normal, then lets LayoutReader collect titles and ids, adds a header row
 * per title and marks the rows whose Qt::UserRole value matches an id as children. The kind role
 * then steers flags and painting, and the position role steers sorting. Titles and ids take their
 * positions from one counter, so ascending order puts a header before the ids that follow it in
 * the file.
 */
#include "ui/groupcombobox.h"

#include "baselibrary/trace.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QXmlStreamReader>

#include <algorithm>

GroupComboBoxItemModel::GroupComboBoxItemModel(QObject* parent) : QStandardItemModel(parent)
{
    setSortRole(eGroupItemPositionRole);
}

Qt::ItemFlags GroupComboBoxItemModel::flags(QModelIndex const& index) const
{
    Qt::ItemFlags flags = QStandardItemModel::flags(index);
    // Headings stay visible but cannot be picked by mouse or keyboard.
    if (index.data(eGroupItemKindRole).toInt() == eGroupItemTitle)
        flags &= ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return flags;
}

void GroupComboBoxItemModel::sort(int column, Qt::SortOrder order)
{
    if (column != 0)
        return;
    QList<QList<QStandardItem*>> rows;
    // takeRow hands the items over to this function, and appendRow below gives them back to the
    // model; leaving in between would lose them. Each row needs an item in column 0, which the
    // comparison reads.
    while (rowCount() > 0)
        rows.append(takeRow(0));
    auto const less = [](QList<QStandardItem*> const& a, QList<QStandardItem*> const& b) {
        return a.value(0)->data(eGroupItemPositionRole).toInt() < b.value(0)->data(eGroupItemPositionRole).toInt();
    };
    // Rows marked normal all have position -1, so they come before the first header at 1 or higher
    // and keep their order among themselves. Descending order reverses the finished list, which
    // turns equal rows around as well.
    std::stable_sort(rows.begin(), rows.end(), less);
    if (order == Qt::DescendingOrder)
        std::reverse(rows.begin(), rows.end());
    for (QList<QStandardItem*> const& row : rows)
        appendRow(row);
}

void GroupComboBoxItemModel::addHeaderItem(QString const& title, int position)
{
    QByteArray const key = title.toUtf8();
    // The title from the file serves as the key for translation; without a translation it is shown
    // as it stands.
    auto* const item = new QStandardItem(QCoreApplication::translate("GroupComboBoxItemModel", key.constData()));
    item->setData(eGroupItemTitle, eGroupItemKindRole);
    item->setData(position, eGroupItemPositionRole);
    appendRow(item);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Added header item" << title << "@" << position);
}

GroupComboBoxItemDelegate::GroupComboBoxItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void GroupComboBoxItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option,
                                      QModelIndex const& index) const
{
    if (!index.isValid())
        return;
    int const kind = index.data(eGroupItemKindRole).toInt();
    if (kind == eGroupItemTitle) {
        QFont font = QApplication::font();
        font.setBold(true);
        font.setItalic(true);
        // The view uses the same painter for other rows, so the heading font must not outlast this
        // call.
        painter->save();
        painter->setFont(font);
        painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }
    if (kind == eGroupItemChild) {
        QStyleOptionViewItem indented(option);
        // Only the left edge moves: a row from 0 to 199 is painted from 10 to 199, so the text has
        // 10 pixels less.
        indented.rect.setLeft(indented.rect.left() + 10);
        QStyledItemDelegate::paint(painter, indented, index);
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

LayoutReader::LayoutReader(GroupOrderList& order) : mtOrder(order), miCounter(0) {}

// Text that is not a number, such as the blanks between elements, is stored with id 0 and still
// uses up a position. The gaps do no harm, since only the order of positions counts.
void LayoutReader::characters(QString const& text)
{
    bool ok = false;
    int const id = text.toInt(&ok, 10);
    mtOrder.append(qMakePair(ok ? id : 0, ++miCounter));
}

bool LayoutReader::read(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Cannot open layout file" << path);
        return false;
    }
    QXmlStreamReader reader(&file);
    QString run;
    bool inRun = false;
    int depth = 0;
    // Text may arrive in several pieces, so it is gathered in run and handed over as one id when
    // an element starts or ends. Otherwise "12" delivered as "1" and "2" would become two ids.
    auto endRun = [&] {
        if (inRun)
            characters(run);
        run.clear();
        inRun = false;
    };
    while (!reader.atEnd()) {
        QXmlStreamReader::TokenType const token = reader.readNext();
        if (reader.hasError())
            break;
        switch (token) {
        case QXmlStreamReader::StartElement:
            endRun();
            ++depth;
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Read" << reader.qualifiedName().toString() << "element");
            // With <group title="A"><i>7</i><i>9</i></group>, the title A gets position 1, id 7
            // gets 2 and id 9 gets 3. A group without a title adds no header.
            if (reader.name() == QLatin1String("group")) {
                for (QXmlStreamAttribute const& attribute : reader.attributes()) {
                    if (attribute.name() == QLatin1String("title"))
                        mtTitles.append(qMakePair(attribute.value().toString(), ++miCounter));
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            endRun();
            --depth;
            break;
        case QXmlStreamReader::Characters:
            // Text outside the root element is left out and uses no position.
            if (depth > 0) {
                run += reader.text();
                inRun = true;
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        // Text gathered before the error still counts; the caller keeps the titles and ids read so
        // far although the result is false.
        endRun();
        QTRACE(Quarn::eTraceApplication, TraceDebug,
               << "Parse error at line " << Quarn::pack << reader.lineNumber() << ", column " << reader.columnNumber()
               << ":\n" << reader.errorString());
        return false;
    }
    return true;
}

GroupComboBox::GroupComboBox(QWidget* parent)
    : QComboBox(parent), mpoModel(new GroupComboBoxItemModel(this)), mpoDelegate(new GroupComboBoxItemDelegate(this))
{
    setModel(mpoModel);
    setItemDelegate(mpoDelegate);
    view()->setTextElideMode(Qt::ElideRight);
}

void GroupComboBox::applyLayoutFile(QString const& path)
{
    for (int row = 0; row < mpoModel->rowCount(); ++row) {
        QStandardItem* const item = mpoModel->item(row);
        item->setData(eGroupItemNormal, eGroupItemKindRole);
        // Clears the positions of an earlier layout, so rows the new file does not mention sort to
        // the front.
        item->setData(-1, eGroupItemPositionRole);
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Changed item @" << row << "to be normal");
    }
    // An empty path means no grouping: the rows stay normal.
    if (path.isEmpty())
        return;
    mtOrder.clear();
    // The reader fills mtOrder directly through a reference, while the titles stay in the reader
    // and are added as rows before the ids are matched.
    LayoutReader reader(mtOrder);
    reader.read(path);
    for (auto const& title : reader.titles())
        mpoModel->addHeaderItem(title.first, title.second);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Have" << mtOrder.size() << "elements in the order list");
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Have" << mpoModel->rowCount() << "elements in the model");
    for (auto const& entry : mtOrder) {
        if (entry.first == 0)
            continue;
        // Takes the first row with the id. If the file lists an id twice, the same row is found
        // again and the later position wins. Rows without an id and headings are passed over. Only
        // roles change here; rows move when the model is sorted.
        for (int row = 0; row < mpoModel->rowCount(); ++row) {
            QStandardItem* const item = mpoModel->item(row);
            QVariant const id = item->data(Qt::UserRole);
            if (!id.isValid() || item->data(eGroupItemKindRole).toInt() == eGroupItemTitle)
                continue;
            if (id.toUInt() != static_cast<unsigned>(entry.first))
                continue;
            item->setData(eGroupItemChild, eGroupItemKindRole);
            item->setData(entry.second, eGroupItemPositionRole);
            QTRACE(Quarn::eTraceApplication, TraceDebug,
                   << "Changed item @" << row << "with mds id" << entry.first << "to a child");
            break;
        }
    }
}
