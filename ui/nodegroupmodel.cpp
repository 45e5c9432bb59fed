/*
 * Loads node groups from XML files and offers them to views as a flat list. refresh() drops the
 * old rows, lists the folder and passes each file name to readGroup(), which fills one record; the
 * record becomes a row if the file could be read. data() then answers from these records without
 * touching the disk, so a changed file shows up after the next refresh().
 */
#include "ui/nodegroupmodel.h"

#include "ui/iconcache.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

NodeGroupModel::NodeGroupModel(bool onMaster) : mbOnMaster(onMaster) {}

NodeGroupModel::~NodeGroupModel() = default;

int NodeGroupModel::rowCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(mtGroups.size());
}

QVariant NodeGroupModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || index.column() != 0)
        return QVariant();
    NodeGroup const& group = mtGroups.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return group.msName;
    case Qt::DecorationRole:
        // A group may have no icon; an empty variant then leaves the decoration blank.
        return group.mpoIcon ? QVariant(*group.mpoIcon) : QVariant();
    case Qt::ToolTipRole:
        return group.msDescription;
    case Qt::UserRole:
        return group.mtNodes;
    default:
        return QVariant();
    }
}

// Sets the path before opening the file, then copies attributes out of the parsed document.
bool NodeGroupModel::readGroup(QString const& file, NodeGroup& group) const
{
    group.msPath = Quarn::FixedPath::uiSaves() + QLatin1Char('/') + file;
    QFile input(group.msPath);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    QDomDocument document;
    if (!document.setContent(&input))
        return false;
    // A missing element gives a null element whose attributes read as empty strings, so
    // well-formed XML without a group still returns true, with empty fields.
    QDomElement const root = document.firstChildElement(QStringLiteral("root"));
    QDomElement const element = root.firstChildElement(QStringLiteral("Group"));
    group.msName = element.attribute(QStringLiteral("name"));
    group.msType = element.attribute(QStringLiteral("type"));
    group.msDescription =
        root.firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value"));
    group.mtNodes.clear();
    QDomNodeList const nodes = element.elementsByTagName(QStringLiteral("Node"));
    for (int i = 0; i < nodes.size(); ++i)
        group.mtNodes << nodes.at(i).toElement().attribute(QStringLiteral("name"));
    group.mpoIcon = groupKindIcon(group.msType);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Loaded file" << group.msName);
    return true;
}

// Clearing comes before the master check, so the model also ends up empty off the master.
void NodeGroupModel::refresh()
{
    // Removing rows needs a non-empty range: three groups give rows 0 to 2, while none would give
    // 0 to -1.
    if (!mtGroups.isEmpty()) {
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(mtGroups.size()) - 1);
        mtGroups.clear();
        endRemoveRows();
    } else {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Nothing to clear");
    }
    if (!mbOnMaster)
        return;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Refreshing all files");
    QDir const saves(Quarn::FixedPath::uiSaves());
    // The order is that of the file names, not of the name attributes inside the files.
    QStringList const files = saves.entryList({QStringLiteral("*.res")}, QDir::Files,
                                              QDir::Name | QDir::IgnoreCase);
    for (QString const& file : files) {
        NodeGroup group;
        // Reading comes before beginInsertRows(), so a skipped file never leaves an insertion
        // open.
        if (!readGroup(file, group))
            continue;
        int const row = rowCount();
        beginInsertRows(QModelIndex(), row, row);
        mtGroups.append(group);
        endInsertRows();
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Added node " << group.msName);
    }
}
