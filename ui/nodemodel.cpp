/*
 * Keeps a list of Node objects and a hash from full name to row in step, so that a message naming
 * a machine finds its row directly. refresh() empties both, then either inserts the local machine
 * or installs two message handlers and sends two messages whose answers fill the model. Both
 * handlers add machines through insertNode(), which returns the existing node for a known name.
 * The answers may therefore come in either order: a machine first added as extinct by the
 * catalogue becomes live again in the same row once node information names it.
 */
#include "ui/nodemodel.h"

#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/uitrace.h"

#include "baselibrary/context.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/results.h"
#include "baselibrary/systeminfo.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <boost/bind/bind.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;

// Put on both outgoing messages; both handlers ignore a message that carries another cookie.
QString const NodeModel::COOKIE = QStringLiteral("NodeModelPostCookie");

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const MACHINE_FIELD = QStringLiteral("Machine");

// Binds a member function to the plain model pointer, so the resulting handler must be removed
// before the model is destroyed.
Quarn::MsgHandlerPointer handler(NodeModel* model, MsgResult (NodeModel::*member)(Msg const&))
{
    return Quarn::MsgHandlerPointer(
        new Quarn::MsgHandlerFunction(boost::bind(member, model, boost::placeholders::_1)));
}

} // namespace

NodeModel::NodeModel(bool onMaster) : mbOnMaster(onMaster) {}

NodeModel::~NodeModel()
{
    // The handlers go first because they hold a plain pointer to this model; after that no message
    // can insert a node while the rows are being deleted.
    moHandlers.removeAll();
    removeRows(0, rowCount());
}

int NodeModel::rowCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(moNodeList.size());
}

QModelIndex NodeModel::index(int row, int column, QModelIndex const& parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column != 0)
        return QModelIndex();
    // The index carries the Node pointer, which NodeProxyModel reads back through
    // internalPointer(). An index kept across a removal of its row would point to a deleted node.
    return createIndex(row, column, moNodeList.at(row));
}

QVariant NodeModel::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    Node const* const node = moNodeList.at(index.row());
    if (!node)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole: {
        // Shows the part before the first '@', so "m1@site" becomes "m1"; a name without '@' is
        // shown whole. Qt::UserRole gives the full name, which stays distinct when two machines
        // share the short one.
        QString const& name = node->getName().fullName();
        int const at = name.indexOf(QLatin1Char('@'));
        return at < 0 ? name : name.left(at);
    }
    case Qt::DecorationRole: {
        boost::shared_ptr<QIcon> const icon = node->getIcon();
        return icon ? QVariant(*icon) : QVariant();
    }
    case Qt::UserRole:
        return node->getName().fullName();
    default:
        return QVariant();
    }
}

// Deletes the nodes of the range and repairs the hash before views are told that the removal is
// complete. The other ways to drop rows, removeNode(), refresh() and the destructor, go through
// here.
bool NodeModel::removeRows(int row, int count, QModelIndex const& parent)
{
    if (parent.isValid() || row < 0 || count < 0 || row + count > rowCount()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid arguments to removeRows");
        return false;
    }
    // An empty range must not reach beginRemoveRows(), as its last row would lie before its first.
    // refresh() on an empty model ends here and counts as a success.
    if (count == 0) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Nothing to remove");
        return true;
    }
    beginRemoveRows(QModelIndex(), row, row + count - 1);
    for (int i = 0; i < count; ++i) {
        // The same position is taken every time, because the following nodes move up after each
        // takeAt().
        Node* const node = moNodeList.takeAt(row);
        if (!node) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Node at" << row << "is null");
            continue;
        }
        QString const name = node->getName().fullName();
        QUARN_UI_CHECK(moNodeMap.count(name) == 1, "moNodeMap.count(poNodeToRemove->getName()) == 1");
        moNodeMap.remove(name);
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Removed and deleted node" << name);
        delete node;
    }
    // Closes the gap in the stored row numbers. Removing rows 1 and 2 of five turns the entries 3
    // and 4 into 1 and 2, while row 0 keeps its number. Only values change, so the iteration stays
    // valid.
    for (auto it = moNodeMap.begin(); it != moNodeMap.end(); ++it) {
        if (it.value() >= row + count)
            it.value() -= count;
    }
    // Views react to this call and may look nodes up by name, so list and hash have to agree by
    // now.
    endRemoveRows();
    return true;
}

// Returns null for an unknown name. The model keeps ownership, and the pointer is valid until that
// row is removed.
Node* NodeModel::getNode(QString const& fullName) const
{
    auto const it = moNodeMap.constFind(fullName);
    return it == moNodeMap.constEnd() ? nullptr : moNodeList.value(it.value());
}

// Returns the node of a known name unchanged, or appends a new one. Callers then set its state and
// call changed(), since the insertion itself announces the node before that state is set.
Node* NodeModel::insertNode(QString const& sNodeName)
{
    if (!moNodeMap.contains(sNodeName)) {
        // New nodes go to the end, so the row is the old count and no existing hash entry has to
        // move.
        int const row = rowCount();
        beginInsertRows(QModelIndex(), row, row);
        auto* const node = new Node(sNodeName);
        moNodeList.append(node);
        moNodeMap.insert(sNodeName, row);
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Added node " << sNodeName);
        endInsertRows();
        return node;
    }
    QUARN_UI_CHECK(moNodeMap.count(sNodeName) == 1, "moNodeMap.count(sNodeName) == 1");
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Merging node " << sNodeName);
    return moNodeList.value(moNodeMap.value(sNodeName));
}

// Makes views read the row again after a node was altered. The row is looked up by name, and a
// null node or a name not in the model is ignored.
void NodeModel::changed(Node* node)
{
    if (!node)
        return;
    auto const it = moNodeMap.constFind(node->getName().fullName());
    if (it == moNodeMap.constEnd())
        return;
    QModelIndex const changedIndex = index(it.value());
    Q_EMIT dataChanged(changedIndex, changedIndex);
}

// Adds the machine if it is new and marks it extinct either way, so a live row turns extinct in
// place. It differs from removeNode(), which deletes the row.
bool NodeModel::extinctNode(QString const& sNodeName)
{
    Node* const node = insertNode(sNodeName);
    if (node) {
        node->setExtinct(true);
        changed(node);
    }
    return true;
}

bool NodeModel::removeNode(QString const& sNodeName)
{
    auto const it = moNodeMap.constFind(sNodeName);
    if (it == moNodeMap.constEnd())
        return false;
    return removeRows(it.value(), 1);
}

// Discards every node first, so pointers from getNode() or insertNode() must not be kept across
// this call.
void NodeModel::refresh()
{
    removeRows(0, rowCount());
    if (!mbOnMaster) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Not running on master");
        Node* const node = insertNode(Quarn::Context::address().machine().fullName());
        if (node) {
            // With both flags set, the local row passes the authorization and filter conditions of
            // NodeProxyModel.
            node->setFilter(true);
            node->setAuthorized(true);
            // No node information comes here: this machine's own system is
            // named, so that its items are taken as this platform's and not
            // as a node's without information (Windows).
            Quarn::XmlList os = Quarn::emptyXmlList();
            // The inner list is filled before it is placed in the outer one, giving OsName inside
            // OsDetails, the form handed to fromXml().
            os.set(QStringLiteral("OsName"),
                   Quarn::SystemInfo::osName(Quarn::SystemInfo::osType(), Quarn::SystemInfo::osVersion()),
                   Quarn::XmlList::eSetModify);
            Quarn::XmlList info = Quarn::emptyXmlList();
            info.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
            node->fromXml(info);
            changed(node);
        }
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Running on master");
    // Removing before adding keeps a repeated refresh() from installing a second handler. The
    // handler is in place before the registration is sent, so that an early answer is not missed.
    moHandlers.remove(QStringLiteral("NodeMgrNotifyNodeInfoPost"));
    moHandlers.add(QStringLiteral("NodeMgrNotifyNodeInfoPost"), handler(this, &NodeModel::handleNodeInfo));
    Msg registration(MsgAddress(NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"),
                     Quarn::emptyXmlList());
    registration.setCookie(COOKIE);
    registration.send(true);

    Quarn::LuceneComm::Command command;
    command.mustContainClauseList();
    command.addField(MACHINE_FIELD, QString(), QString());
    command.endClauseList();
    // Only the machine field is requested, as handleReposNodeInfo() reads nothing else from a
    // result.
    command.addReturn(MACHINE_FIELD);
    // The page size equals the maximum, so one page can hold the whole answer. Machines beyond
    // 10000 results are not learned from this search.
    command.maximumResults(10000);
    command.resultsPerPage(10000);
    command.returnOptions(QStringLiteral("D"));

    moHandlers.remove(QStringLiteral("MetadataSearchReply"));
    moHandlers.add(QStringLiteral("MetadataSearchReply"), handler(this, &NodeModel::handleReposNodeInfo));
    Quarn::XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("command"), command.toXml(), Quarn::XmlList::eSetModify);
    Msg search(GuiSettings::catalogProxyAddress(), QStringLiteral("MetadataSearchReq"), body);
    search.setCookie(COOKIE);
    search.send(true);
}

// Treats every nested list in the body as one machine and merges it into the model; entries of
// other types are skipped.
MsgResult NodeModel::handleNodeInfo(Msg const& message)
{
    if (message.getCookie() != COOKIE)
        return Quarn::eMsgResultNotHandled;
    // Any local context can copy the cookie; only our node manager's posts count.
    if (!KeldramGUI::fromLocalNodeWarden(message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "NodeModel: node information refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    Quarn::XmlList const& body = message.body();
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList const info = it.getXmlList();
        QString name;
        // The name is the key of the hash, so an entry without one cannot be given a row.
        if (!info.get(name, QStringLiteral("Name")) || name.isEmpty())
            continue;
        Node* const node = insertNode(name);
        if (!node)
            continue;
        // A machine that the catalogue search had added as extinct becomes live here without
        // changing its row.
        node->setExtinct(false);
        node->fromXml(info);
        changed(node);
    }
    return Quarn::eMsgResultNotHandled;
}

// Checks sender, status and format before touching the model, so a refused or failed answer leaves
// the rows as they were.
MsgResult NodeModel::handleReposNodeInfo(Msg const& message)
{
    if (message.getCookie() != COOKIE) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unknown cookie, ignoring" << message.getCookie());
        return Quarn::eMsgResultNotHandled;
    }
    // Any local context can copy the cookie; only the catalogue proxy's
    // answer names the machines the catalogue knows.
    if (!GuiSettings::fromCatalogProxy(message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "NodeModel: catalogue machine list refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    int status = 0;
    // The status is looked up as a signed number and then as an unsigned one; if neither lookup
    // succeeds, the message is dropped.
    bool found = message.body().get(status, QStringLiteral("status"));
    if (!found) {
        unsigned int unsignedStatus = 0;
        found = message.body().get(unsignedStatus, QStringLiteral("status"));
        status = static_cast<int>(unsignedStatus);
    }
    if (!found) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Search status does not exist in distinct message." << "Discarding.");
        return Quarn::eMsgResultNotHandled;
    }
    // Only the lowest bit means failure here: status 3 is dropped, while status 2 goes on.
    if ((status & 1) != 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "MDS reported an error in distinct machine search");
        return Quarn::eMsgResultNotHandled;
    }
    Quarn::Results results;
    if (!results.unpack(message.rawData()))
        return Quarn::eMsgResultNotHandled;
    int added = 0;
    for (Quarn::Results::Result const& result : results) {
        bool ok = true;
        QString const name = result.value(&ok, MACHINE_FIELD);
        if (!ok) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Could not find field:" << MACHINE_FIELD);
            continue;
        }
        // A known machine must be skipped, because extinctNode() would mark a live one as extinct.
        // This also makes a name repeated in the results count once.
        if (moNodeMap.contains(name))
            continue;
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Found unknown node in repository:" << name);
        extinctNode(name);
        ++added;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Results added:" << added);
    return Quarn::eMsgResultHandled;
}
