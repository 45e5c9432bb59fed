#include "filtertools/capturebrowse/fileopsmodel.h"

#include "filtertools/capturebrowse/logxmlhandler.h"
#include "filtertools/logrecord.h"

#include <QLocale>

#include <cmath>

namespace {

const QLatin1Char SEPARATOR('/');
constexpr quint32 BLOCKED_KIND = 999;
constexpr quint32 NOT_FOUND_KIND = 0xFFFFFFFFu;
constexpr quint32 FIRST_WINDOWS_KIND = 300;

enum FixedColumnE {
    eColumnName = 0,
    eColumnWrites = 1,
    eColumnWritesSize = 2,
    eColumnCumWrites = 3,
    eColumnCumWritesSize = 4,
    eColumnOps = 5,
    eColumnCumOps = 6
};

QString padded(QString name, quint32 kind)
{
    // Kinds are signed: "NOT FOUND" (-1) pads as the low kinds do.
    int const width = static_cast<qint32>(kind) >= static_cast<qint32>(FIRST_WINDOWS_KIND) ? 17 : 16;
    return name.leftJustified(width, QLatin1Char(' '));
}

// An unsigned 32-bit decimal, or 0 for any other text.
quint32 number(QString const& text)
{
    bool ok = false;
    uint const value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

QString grouped(quint64 value) { return QStringLiteral("%L1").arg(value); }

// The share of a value in its grand total; none when the total is 0.
QVariant share(quint64 value, quint64 total)
{
    if (total == 0)
        return QVariant();
    double const percent = 100.0 * static_cast<double>(value) / static_cast<double>(total);
    return QStringLiteral("%1%").arg(QString::number(percent, 'g', 3));
}

} // namespace

FileOpsModel::FileOpsModel(QObject* parent) : QAbstractItemModel(parent), moRoot(FileOpsNode::eKindRoot)
{
    unsigned int count = 0;
    LogKind const* kinds = logRecordKinds(&count);
    for (unsigned int i = 0; i < count; ++i)
        mtKindNames.insert(kinds[i].packetType, padded(QString::fromLatin1(kinds[i].symbol), kinds[i].packetType));
    mtKindNames.insert(BLOCKED_KIND, padded(QStringLiteral("Blocked"), BLOCKED_KIND));
    mtKindNames.insert(NOT_FOUND_KIND, padded(QStringLiteral("NOT FOUND"), NOT_FOUND_KIND));
}

FileOpsModel::~FileOpsModel() = default;

QString FileOpsModel::kindName(quint32 kind) const
{
    auto const found = mtKindNames.constFind(kind);
    return found != mtKindNames.constEnd() ? *found : mtKindNames.value(NOT_FOUND_KIND);
}

QString FileOpsModel::dataSizeText(quint64 bytes)
{
    static char const* const UNITS[] = {" B", " KB", " MB", " GB", " TB"};
    double value = static_cast<double>(bytes);
    int scale = 0;
    if (value != 0 && (value < 1 || value >= 1024)) {
        double const magnitude = std::log2(value) + scale;
        int wanted = 0;
        for (int candidate : {40, 30, 20, 10, 0}) {
            if (candidate <= magnitude) {
                wanted = candidate;
                break;
            }
        }
        value *= std::ldexp(1.0, scale - wanted);
        scale = wanted;
    }
    int const decimals = scale == 0 ? 0 : (value < 10 ? 2 : (value < 100 ? 1 : 0));
    return QLocale::system().toString(value, 'f', decimals) + QLatin1String(UNITS[scale / 10]);
}

bool FileOpsModel::load(QIODevice* device)
{
    LogXmlHandler handler(this);
    bool const parsed = handler.parse(device);
    Q_EMIT layoutChanged();
    return parsed;
}

void FileOpsModel::clear()
{
    int const rows = static_cast<int>(moRoot.mtChildren.size());
    if (rows > 0) {
        beginRemoveRows(QModelIndex(), 0, rows - 1);
        qDeleteAll(moRoot.mtChildren);
        moRoot.mtChildren.clear();
        mtPathIndex.clear();
        endRemoveRows();
    }
    mtPathIndex.clear();
    if (!mtGrandKinds.isEmpty()) {
        beginRemoveColumns(QModelIndex(), FIXED_COLUMNS, FIXED_COLUMNS + 2 * static_cast<int>(mtGrandKinds.size()) - 1);
        mtGrandKinds.clear();
        endRemoveColumns();
    }
    muiGrandWrites = 0;
    muiGrandOps = 0;
}

void FileOpsModel::addPath(QDomElement const& path)
{
    auto* node = new FileOpsNode(FileOpsNode::eKindFile);
    node->setPath(path.firstChildElement(QStringLiteral("NAME")).text());
    node->muiTotalWrites = number(path.firstChildElement(QStringLiteral("TOTAL_WRITES")).text());
    QDomElement const operations = path.firstChildElement(QStringLiteral("OPERATIONS"));
    for (QDomElement op = operations.firstChildElement(QStringLiteral("OP")); !op.isNull();
         op = op.nextSiblingElement(QStringLiteral("OP"))) {
        quint32 const kind = number(op.firstChildElement(QStringLiteral("CODE")).text());
        quint32 const count = number(op.firstChildElement(QStringLiteral("VALUE")).text());
        if (count == 0)
            continue;
        node->mtOpCounts[kind] += count;
        node->muiTotalOps += count;
    }

    FileOpsNode* existing = mtPathIndex.value(node->msPath);
    if (existing != nullptr) {
        if (existing->miKind == FileOpsNode::eKindDirectory)
            existing->miKind = FileOpsNode::eKindFile;
        existing->muiTotalWrites += node->muiTotalWrites;
        existing->muiTotalOps += node->muiTotalOps;
        for (auto count = node->mtOpCounts.constBegin(); count != node->mtOpCounts.constEnd(); ++count)
            existing->mtOpCounts[count.key()] += count.value();
        addToGrandTotals(*node, 1);
        delete node;
        return;
    }

    QString ancestor = node->msDirectory;
    while (!mtPathIndex.contains(ancestor) && ancestor.contains(SEPARATOR))
        ancestor.truncate(ancestor.lastIndexOf(SEPARATOR));
    FileOpsNode* candidate = mtPathIndex.value(ancestor, &moRoot);
    if (!insert(node, candidate)) {
        delete node;
        return;
    }
    addToGrandTotals(*node, 1);
}

bool FileOpsModel::insert(FileOpsNode* node, FileOpsNode* candidate)
{
    if (node->msDirectory == candidate->msPath) {
        int const row = static_cast<int>(candidate->mtChildren.size());
        beginInsertRows(indexOf(candidate), row, row);
        bool const added = candidate->addChild(node);
        if (added)
            mtPathIndex.insert(node->msPath, node);
        endInsertRows();
        return added;
    }
    bool const continues = candidate->msPath.isEmpty() ||
                           (node->msPath.startsWith(candidate->msPath) &&
                            node->msPath.size() > candidate->msPath.size() &&
                            node->msPath.at(candidate->msPath.size()) == SEPARATOR);
    if (!continues)
        return false;
    for (FileOpsNode* child : candidate->mtChildren) {
        if (insert(node, child))
            return true;
    }
    // A directory node for the next component of the path.
    QString const remainder = node->msPath.mid(candidate->msPath.size());
    qsizetype const next = remainder.indexOf(SEPARATOR, 1);
    if (next < 0)
        return false;
    auto* directory = new FileOpsNode(FileOpsNode::eKindDirectory);
    directory->msDirectory = candidate->msPath;
    directory->msPath = candidate->msPath + remainder.left(next);
    directory->msName =
        directory->msDirectory.isEmpty() ? directory->msPath : directory->msPath.mid(directory->msDirectory.size() + 1);
    int const row = static_cast<int>(candidate->mtChildren.size());
    beginInsertRows(indexOf(candidate), row, row);
    bool const added = candidate->addChild(directory);
    if (added)
        mtPathIndex.insert(directory->msPath, directory);
    endInsertRows();
    if (!added) {
        delete directory;
        return false;
    }
    return insert(node, directory);
}

void FileOpsModel::addToGrandTotals(FileOpsNode const& node, int sign)
{
    if (sign > 0) {
        muiGrandWrites += node.muiTotalWrites;
        muiGrandOps += node.muiTotalOps;
    } else {
        muiGrandWrites -= node.muiTotalWrites;
        muiGrandOps -= node.muiTotalOps;
    }
    for (auto count = node.mtOpCounts.constBegin(); count != node.mtOpCounts.constEnd(); ++count) {
        auto const found = mtGrandKinds.find(count.key());
        int const position = static_cast<int>(std::distance(mtGrandKinds.begin(), mtGrandKinds.lowerBound(count.key())));
        int const first = FIXED_COLUMNS + 2 * position;
        if (sign > 0) {
            if (found == mtGrandKinds.end()) {
                beginInsertColumns(QModelIndex(), first, first + 1);
                mtGrandKinds.insert(count.key(), count.value());
                endInsertColumns();
            } else {
                *found += count.value();
            }
        } else if (found != mtGrandKinds.end()) {
            if (*found <= count.value()) {
                beginRemoveColumns(QModelIndex(), first, first + 1);
                mtGrandKinds.erase(found);
                endRemoveColumns();
            } else {
                *found -= count.value();
            }
        }
    }
}

QModelIndex FileOpsModel::indexOf(FileOpsNode* node) const
{
    if (node == nullptr || node == &moRoot)
        return QModelIndex();
    return createIndex(node->miRow, 0, node);
}

QModelIndex FileOpsModel::index(int row, int column, QModelIndex const& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount())
        return QModelIndex();
    if (parent.isValid() && parent.column() != 0)
        return QModelIndex();
    FileOpsNode const* owner = parent.isValid() ? static_cast<FileOpsNode const*>(parent.internalPointer()) : &moRoot;
    if (row >= owner->mtChildren.size())
        return QModelIndex();
    return createIndex(row, column, owner->mtChildren.at(row));
}

QModelIndex FileOpsModel::parent(QModelIndex const& child) const
{
    if (!child.isValid())
        return QModelIndex();
    FileOpsNode* node = static_cast<FileOpsNode*>(child.internalPointer());
    return indexOf(node->mpoParent);
}

int FileOpsModel::rowCount(QModelIndex const& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(moRoot.mtChildren.size());
    if (parent.column() != 0)
        return 0;
    return static_cast<int>(static_cast<FileOpsNode const*>(parent.internalPointer())->mtChildren.size());
}

int FileOpsModel::columnCount(QModelIndex const&) const
{
    return FIXED_COLUMNS + 2 * static_cast<int>(mtGrandKinds.size());
}

QVariant FileOpsModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.column() >= columnCount())
        return QVariant();
    int const column = index.column();
    if (role == Qt::TextAlignmentRole)
        return column == eColumnName ? QVariant() : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::UserRole)
        return QVariant();
    FileOpsNode const* node = static_cast<FileOpsNode const*>(index.internalPointer());
    if (column == eColumnName)
        return role == Qt::ToolTipRole ? QVariant() : QVariant(node->msName);

    quint64 value = 0;
    quint64 total = 0;
    QString display;
    switch (column) {
    case eColumnWrites:
    case eColumnWritesSize:
        value = node->muiTotalWrites;
        total = muiGrandWrites;
        display = column == eColumnWrites ? QStringLiteral("%L1 B").arg(value) : dataSizeText(value);
        break;
    case eColumnCumWrites:
    case eColumnCumWritesSize:
        value = node->subtreeWrites();
        total = muiGrandWrites;
        display = column == eColumnCumWrites ? QStringLiteral("%L1 B").arg(value) : dataSizeText(value);
        break;
    case eColumnOps:
        value = node->muiTotalOps;
        total = muiGrandOps;
        display = grouped(value);
        break;
    case eColumnCumOps:
        value = node->subtreeOps();
        total = muiGrandOps;
        display = grouped(value);
        break;
    default: {
        int const position = (column - FIXED_COLUMNS) / 2;
        auto const kind = std::next(mtGrandKinds.constBegin(), position);
        bool const cumulative = (column - FIXED_COLUMNS) % 2 == 1;
        value = cumulative ? node->subtreeCount(kind.key()) : node->mtOpCounts.value(kind.key());
        total = kind.value();
        display = grouped(value);
        break;
    }
    }
    if (role == Qt::ToolTipRole)
        return share(value, total);
    if (role == Qt::UserRole)
        return QVariant::fromValue<qulonglong>(value);
    return display;
}

QVariant FileOpsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return QVariant();
    switch (section) {
    case eColumnName:
        return QStringLiteral("Name");
    case eColumnWrites:
    case eColumnWritesSize:
        return QStringLiteral("Total writes");
    case eColumnCumWrites:
    case eColumnCumWritesSize:
        return QStringLiteral("Cum. Total writes");
    case eColumnOps:
        return QStringLiteral("Total ops");
    case eColumnCumOps:
        return QStringLiteral("Cum. Total ops");
    default: {
        auto const kind = std::next(mtGrandKinds.constBegin(), (section - FIXED_COLUMNS) / 2);
        QString const name = kindName(kind.key());
        return (section - FIXED_COLUMNS) % 2 == 1 ? QStringLiteral("Cum. ") + name : name;
    }
    }
}
