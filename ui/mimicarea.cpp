// The mimic's model, its statistics subscriptions at the central director,
// the commands its menus send to a node's distributor, and its selection by
// mouse and keyboard. The painting is in mimicareapainting.cpp.

#include "ui/mimicarea.h"

#include "ui/inputdialog.h"
#include "ui/resyncvalidatedialog.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllistnested.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

// The distance from one row of the monitored diagram to the next: a node's
// badges begin 8 above its icon and its label ends 82 below the icon's top.
int const ROW_SPACING = 96;

QString const RESOURCE_NODE = QStringLiteral("ResourceNode");
QString const RESOURCE_GROUP = QStringLiteral("ResourceGroup");
QString const MIRROR_DESTINATION = QStringLiteral("MirrorDestination");
QString const REPOSITORY_DESTINATION = QStringLiteral("RepositoryDestination");
QString const DATA_MOVER = QStringLiteral("DataMover");
QString const DISTRIBUTOR = QStringLiteral("Distributor");

#define MIMIC_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

// Looks a literal up in the MimicArea translation context. Strings that arrive through a variable,
// such as the texts of a CommandS, must be marked with QT_TRANSLATE_NOOP under that same context,
// or the lookup gives back the source text.
QString text(char const* source)
{
    return QCoreApplication::translate("MimicArea", source);
}

// The part of a machine name before its first "@".
QString displayName(QString const& name)
{
    int const at = name.indexOf(QLatin1Char('@'));
    return at < 0 ? name : name.left(at);
}

// Every Node element of a section (of the whole graph for the empty id).
QList<QDomElement> nodesOf(WorkspaceGraph const& graph, QString const& section)
{
    QDomElement scope = graph.document().documentElement();
    if (!section.isEmpty()) {
        WorkspaceGraph::SectionPtr const record = graph.section(section);
        if (!record)
            return {};
        scope = record->moElement;
    }
    QList<QDomElement> nodes;
    // elementsByTagName finds Node elements at any depth below the scope, and the list it returns
    // is live. Copying the elements out gives callers a fixed list to walk.
    QDomNodeList const found = scope.elementsByTagName(QStringLiteral("Node"));
    for (int i = 0; i < found.count(); ++i)
        nodes.append(found.at(i).toElement());
    return nodes;
}

// A node without an Id child gives 0: the missing child is a null element, its attribute is an
// empty string, and toUInt turns that into 0. The statistics records are keyed by this id.
std::uint32_t idOf(QDomElement const& node)
{
    return node.firstChildElement(QStringLiteral("Id")).attribute(QStringLiteral("value")).toUInt();
}

// Malformed or empty text gives 0. The reply code therefore tests for an empty field first, so
// that a figure left out of a feed keeps its old value instead of falling to zero.
int number(QString const& value)
{
    return value.toInt();
}

std::uint64_t bigNumber(QString const& value)
{
    return value.toULongLong();
}

// A message of the central director of this machine.
bool fromLocalCentralDirector(MsgAddress const& source)
{
    if (!source.isValid() || source.name() != QLatin1String(StatReply::CENTRAL_DIRECTOR_NAME) ||
        source.group() != QLatin1String(StatReply::STATS_GROUP))
        return false;
    return source.type() == Quarn::eAddressLocal ||
           (source.type() == Quarn::eAddressAttached && source.machine() == Quarn::Context::machineName());
}

// The machine a sender's address names; a local address names this one.
QString machineOf(MsgAddress const& source)
{
    if (source.type() == Quarn::eAddressLocal || source.machine().fullName().isEmpty())
        return Quarn::Context::machineName().fullName();
    return source.machine().fullName();
}

// The cancellation resets of one kind of statistic.
void resetKind(MimicArea::NodeDetails& d, QString const& request)
{
    // Kinds that match no branch leave the record as it is. For the network kinds the maximum goes
    // to 0 too, and applyNetwork then keeps it at 0 until a feed brings a new maximum.
    if (request == QLatin1String(StatReply::KIND_ICONIC)) {
        d.miNeedsResync = d.miResyncState = d.miAsync = d.miLog = d.miRules = 0;
    } else if (request == QLatin1String(StatReply::KIND_NET_IN)) {
        d.muiNetInMin = d.muiNetInMax = d.muiNetInValue = 0;
    } else if (request == QLatin1String(StatReply::KIND_NET_OUT)) {
        d.muiNetOutMin = d.muiNetOutMax = d.muiNetOutValue = 0;
    } else if (request == QLatin1String(StatReply::KIND_CACHE_LOCAL)) {
        d.muiCacheLocalMin = d.muiCacheLocalMax = d.muiCacheLocalValue = 0;
        d.miCacheLocalState = 0;
    } else if (request == QLatin1String(StatReply::KIND_CACHE_REMOTE)) {
        d.muiCacheRemoteMin = d.muiCacheRemoteMax = d.muiCacheRemoteValue = 0;
        d.miCacheRemoteState = 0;
    }
}

// A network figure: the full scale becomes the decade of the value.
void applyNetwork(NetworkReply const& reply, std::uint64_t& minimum, std::uint64_t& maximum, std::uint64_t& value)
{
    if (!reply.msMin.isEmpty())
        minimum = bigNumber(reply.msMin);
    if (!reply.msMax.isEmpty())
        maximum = bigNumber(reply.msMax);
    if (!reply.msVal.isEmpty()) {
        value = bigNumber(reply.msVal);
        // A nonzero maximum says that a scale exists; its size is then replaced by a step that
        // fits the value: 25000000 gives 100000000, and everything from 100000000 up gives
        // 1000000000. A maximum of 0, as set when a node's state becomes 0, stays 0 until a feed
        // brings one.
        if (maximum != 0)
            maximum = value < 10000000ULL ? 10000000ULL : value < 100000000ULL ? 100000000ULL : 1000000000ULL;
    }
}

void applyCache(CacheReply const& reply, std::uint64_t& minimum, std::uint64_t& maximum, std::uint64_t& value,
                int& state)
{
    if (!reply.msMin.isEmpty())
        minimum = bigNumber(reply.msMin);
    if (!reply.msMax.isEmpty())
        maximum = bigNumber(reply.msMax);
    if (!reply.msVal.isEmpty())
        value = bigNumber(reply.msVal);
    if (!reply.msState.isEmpty())
        state = number(reply.msState);
}

QPixmap small(QPixmap const& image)
{
    return image.isNull() ? image : image.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

MimicArea::MimicArea(MenuActionsList const& menus, QWidget* parent)
    : DefineArea(QStringLiteral("sss"), parent, menus, QString(), false, false, false, true, true, false, false, false,
                 true, false, false),
      moStatsAddress(QLatin1String(StatReply::CENTRAL_DIRECTOR_NAME), QLatin1String(StatReply::STATS_GROUP))
{
    setAcceptDrops(false);
    QString const images = imagesPath();
    moNeedsResyncBadge = QPixmap(images + QStringLiteral("/needsresyncbadge.png"));
    moResyncingBadge = QPixmap(images + QStringLiteral("/resyncingbadge.png"));
    moValidatingBadge = QPixmap(images + QStringLiteral("/validatingbadge.png"));
    moAsyncBadge = QPixmap(images + QStringLiteral("/asyncbadge.png"));
    moLogBadge = QPixmap(images + QStringLiteral("/logbadge.png"));
    moRulesBadge = QPixmap(images + QStringLiteral("/rulesbadge.png"));
    moRestoreBadge = QPixmap(images + QStringLiteral("/restorebadge.png"));
    moStoppedReplicationBadge = QPixmap(images + QStringLiteral("/stoppedreplicationbadge.png"));
    moStoppedFilterBadge = QPixmap(images + QStringLiteral("/stoppedfilterbadge.png"));

    moAlertBrush = QBrush(QColor(255, 50, 50, 255), Qt::SolidPattern);
    moWhiteBrush = QBrush(Qt::white, Qt::SolidPattern);
    moPaperBrush = QBrush(QColor(250, 252, 253, 255), Qt::SolidPattern);
    moShade40Brush = QBrush(QColor(220, 220, 220, 40), Qt::SolidPattern);
    moShade100Brush = QBrush(QColor(180, 180, 180, 100), Qt::SolidPattern);
    moShade150Brush = QBrush(QColor(150, 150, 150, 150), Qt::SolidPattern);
    moBlueBrush = QBrush(QColor(46, 149, 252, 180), Qt::SolidPattern);
    moRedBrush = QBrush(QColor(222, 12, 17, 180), Qt::SolidPattern);

    // These menus get no parent, so Qt does not delete them with the widget; the destructor does.
    mpoSourceNodeMenu = new QMenu();
    mpoSourceGroupMenu = new QMenu();
    mpoDestinationNodeMenu = new QMenu();
    miClickedNodeId = 0;

    moSmallNeedsResyncBadge = small(moNeedsResyncBadge);
    moSmallResyncingBadge = small(moResyncingBadge);
    moSmallValidatingBadge = small(moValidatingBadge);
    moSmallAsyncBadge = small(moAsyncBadge);
    moSmallLogBadge = small(moLogBadge);
    moSmallRulesBadge = small(moRulesBadge);
    moSmallRestoreBadge = small(moRestoreBadge);
    moSmallStoppedReplicationBadge = small(moStoppedReplicationBadge);
    moSmallStoppedFilterBadge = small(moStoppedFilterBadge);

    struct MenuName {
        QMenu* mpMenu;
        char const* mpcName;
    };
    for (MenuName const& entry : {MenuName{mpoSourceNodeMenu, "source_node_menu"},
                                  MenuName{mpoSourceGroupMenu, "source_group_menu"},
                                  MenuName{mpoDestinationNodeMenu, "destination_node_menu"}}) {
        // The added actions are gathered in moMenuActions, where updateNodeMenu, the log filter
        // toggle and the two methods for the clear-errors item later find them by translated text.
        // A changed menu text therefore needs the same change in those lookups.
        QHash<QString, QAction*> const added =
            addMenuActions(entry.mpMenu, findMenuActions(QLatin1String(entry.mpcName), menus));
        for (auto it = added.cbegin(); it != added.cend(); ++it)
            moMenuActions.insert(it.key(), it.value());
    }

    // This handler stays registered for the life of the widget, because a store list can be asked
    // for from a menu at any time. The statistics handlers are added in requestStats instead.
    moHandlers.add(QStringLiteral("DistribListStoresReply"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       boost::bind(&MimicArea::handleListStoresReply, this, boost::placeholders::_1))));
}

MimicArea::~MimicArea()
{
    // The handlers are bound to this object by plain pointer, so they are removed first, before
    // anything they could reach is destroyed.
    moHandlers.removeAll();
    delete mpoSourceNodeMenu;
    delete mpoSourceGroupMenu;
    delete mpoDestinationNodeMenu;
}

void MimicArea::showSection(QString const& id)
{
    DefineArea::showSection(id);
}

// Records are found by name and then by id, since one machine can stand in the graph more than
// once and also belong to groups. A group member is stored under the group's id, not its own: for
// group 9 with member A the call is details(A, 9). Gives a null pointer when either step finds
// nothing.
MimicArea::NodeDetailsPtr MimicArea::details(QString const& name, int id) const
{
    auto const found = moNodeDetailsMap.constFind(name);
    if (found == moNodeDetailsMap.constEnd())
        return NodeDetailsPtr();
    return found->value(static_cast<std::uint32_t>(id));
}

MimicArea::NodeDetailsPtr MimicArea::groupDetails(QString const& name, int id) const
{
    auto const found = moGroupDetailsMap.constFind(name);
    if (found == moGroupDetailsMap.constEnd())
        return NodeDetailsPtr();
    return found->value(static_cast<std::uint32_t>(id));
}

// Gives a null element unless exactly one node is selected. Reading an attribute of a null element
// gives an empty string, so callers that skip the null check see an empty name and type.
QDomElement MimicArea::selectedSingle() const
{
    QList<QDomElement> const selected = moGraph.selectedNodes(msSectionId);
    return selected.size() == 1 ? selected.first() : QDomElement();
}

// -- model ---------------------------------------------------------------------------

void MimicArea::collectGroupDetails()
{
    // Group records are rebuilt from the members' records on each call rather than adjusted, so a
    // flag that the last member has dropped also disappears from the group. It has to run after
    // the member records change, as applyFeed does for iconic feeds and showDetails does.
    moGroupDetailsMap.clear();
    for (QDomElement const& node : nodesOf(moGraph, QString())) {
        if (node.attribute(QStringLiteral("type")) != RESOURCE_GROUP)
            continue;
        QString const name = node.attribute(QStringLiteral("name"));
        auto group = boost::make_shared<NodeDetails>();
        std::uint32_t const id = idOf(node);
        for (WorkspaceGraph::GroupMember const& member : moGraph.groupMembers(name)) {
            auto const memberMap = moNodeDetailsMap.constFind(member.msName);
            if (memberMap == moNodeDetailsMap.constEnd())
                continue;
            // Looked up by the group's id, because requestStats subscribes members under it. A
            // member whose subscription is not confirmed yet has no record and does not count.
            NodeDetailsPtr const m = memberMap->value(id);
            if (!m) {
                MIMIC_TRACE(TraceDebug, << "MimicArea: member node details not found");
                continue;
            }
            for (auto field : {&NodeDetails::miNeedsResync, &NodeDetails::miAsync, &NodeDetails::miLog,
                               &NodeDetails::miRules, &NodeDetails::miRestore, &NodeDetails::miStopped,
                               &NodeDetails::miPaused}) {
                if ((*m).*field != 0)
                    (*group).*field = 1;
            }
            // State 1, resynchronizing, outranks state 2, validating, whatever the member order:
            // members with 2, 1 and 2 give 1, and members with 0 and 2 give 2.
            if (m->miResyncState == 1)
                group->miResyncState = 1;
            else if (m->miResyncState == 2 && group->miResyncState != 1)
                group->miResyncState = 2;
        }
        if (!moGroupDetailsMap.contains(name))
            MIMIC_TRACE(TraceDebug, << "MimicArea: new group");
        else
            MIMIC_TRACE(TraceDebug, << "MimicArea: group already exists");
        moGroupDetailsMap[name].insert(id, group);
    }
}

IconInfoPtr MimicArea::iconInfo(QString const& section) const
{
    // Sums up a section for one icon: each flag is set when a node in the section has it. Groups
    // are read through groupDetails, so collectGroupDetails has to have run for them to count;
    // nodes without a record add nothing.
    auto info = boost::make_shared<IconInfo>();
    for (QDomElement const& node : nodesOf(moGraph, section)) {
        QString const name = node.attribute(QStringLiteral("name"));
        int const id = static_cast<int>(idOf(node));
        NodeDetailsPtr const d =
            node.attribute(QStringLiteral("type")) == RESOURCE_GROUP ? groupDetails(name, id) : details(name, id);
        if (d) {
            info->mbLogBadge |= d->miLog != 0;
            info->mbNeedsResyncBadge |= d->miNeedsResync != 0;
            info->mbResyncingBadge |= d->miResyncState != 0;
            info->mbAsyncBadge |= d->miAsync != 0;
            info->mbRulesBadge |= d->miRules != 0;
            info->mbPausedBadge |= d->miPaused != 0;
            info->mbStoppedBadge |= d->miStopped != 0;
            info->mbRestoreBadge |= d->miRestore != 0;
        }
        // Stops early once nothing further is looked for. Rules and restore count as one pair, and
        // so do needs-resync and resyncing: either flag of a pair is enough to settle it.
        if (info->mbLogBadge && info->mbAsyncBadge && info->mbPausedBadge && info->mbStoppedBadge &&
            (info->mbRulesBadge || info->mbRestoreBadge) && (info->mbNeedsResyncBadge || info->mbResyncingBadge))
            break;
    }
    return info;
}

// -- statistics ------------------------------------------------------------------------

void MimicArea::registerStatHandlers()
{
    moHandlers.add(QLatin1String(StatReply::MONITOR_STAT_REQUEST_CONFIRM),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       boost::bind(&MimicArea::handleStatRequestConfirm, this, boost::placeholders::_1))));
    moHandlers.add(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       boost::bind(&MimicArea::handleStatValueFeed, this, boost::placeholders::_1))));
}

void MimicArea::requestStats(bool iconic, bool cache, bool network, bool allSections)
{
    QString const section = allSections ? QString() : msSectionId;
    // A registration replaces the earlier ones, so that each message reaches
    // the mimic once.
    moHandlers.remove(QLatin1String(StatReply::MONITOR_STAT_REQUEST_CONFIRM));
    moHandlers.remove(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED));
    registerStatHandlers();
    QDomElement const selected = selectedSingle();
    QString const selectedName = selected.attribute(QStringLiteral("name"));
    // The ids to ask for, by machine name. With node A under id 5 and group 9 holding A and B, A
    // gets both 5 and 9 and B gets 9, so one request per kind covers a machine everywhere it is
    // shown.
    QMap<QString, QList<std::uint32_t>> ids;
    // Machines that stand in the section as nodes of their own. Those known solely as group
    // members get the iconic subscription but no cache or network figures; with the nodes above,
    // just A is eligible. pressLeft asks for a member's figures when it is clicked in the expanded
    // group.
    QStringList eligible;
    for (QDomElement const& node : nodesOf(moGraph, section)) {
        QString const name = node.attribute(QStringLiteral("name"));
        QString const type = node.attribute(QStringLiteral("type"));
        if (type == RESOURCE_NODE || type == MIRROR_DESTINATION || type == REPOSITORY_DESTINATION) {
            ids[name].append(idOf(node));
            if (!eligible.contains(name))
                eligible.append(name);
            if (!selected.isNull() && name == selectedName)
                Q_EMIT detailsScreen(name, type, QString());
        } else if (type == RESOURCE_GROUP) {
            std::uint32_t const group = idOf(node);
            for (WorkspaceGraph::GroupMember const& member : moGraph.groupMembers(name))
                ids[member.msName].append(group);
        }
    }
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        if (iconic)
            sendStatRequest(it.key(), QLatin1String(StatReply::KIND_ICONIC), it.value());
        if (!eligible.contains(it.key()))
            continue;
        // The remote request is sent if the local one went out, so a local request still waiting
        // for its confirmation holds back both. The network pair works the same way.
        if (cache && sendStatRequest(it.key(), QLatin1String(StatReply::KIND_CACHE_LOCAL), it.value()))
            sendStatRequest(it.key(), QLatin1String(StatReply::KIND_CACHE_REMOTE), it.value());
        if (network && sendStatRequest(it.key(), QLatin1String(StatReply::KIND_NET_IN), it.value()))
            sendStatRequest(it.key(), QLatin1String(StatReply::KIND_NET_OUT), it.value());
    }
}

bool MimicArea::sendStatRequest(QString const& node, QString const& request, QList<std::uint32_t> const& ids)
{
    // The key is the machine name, a hyphen and the kind. It stays in the map with an empty value
    // until the confirmation replaces it, so the check below blocks a second request while the
    // first is unanswered.
    QString const key = node + QLatin1Char('-') + request;
    if (node.isEmpty() || moRequestMap.contains(key)) {
        MIMIC_TRACE(TraceDebug, << "MONITOR: Node name is empty or already in hash");
        return false;
    }
    // Entered before the send, because sending can run handlers, and a confirmation whose key is
    // not in the map is answered with a cancellation.
    moRequestMap.insert(key, QString());
    XmlList body = Quarn::emptyXmlList();
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), node, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), request, XmlList::eSetModify);
    if (!ids.isEmpty()) {
        XmlList list = Quarn::emptyXmlList();
        for (std::uint32_t const id : ids)
            list.set(QStringLiteral("Id"), static_cast<unsigned>(id), XmlList::eSetCreate);
        body.set(QLatin1String(StatReply::REQUEST_NODE_ID_LIST), list, XmlList::eSetModify);
    }
    Msg(moStatsAddress, QLatin1String(StatReply::MONITOR_STAT_REQUEST), body).send(true);
    return true;
}

namespace {

void sendCancel(MsgAddress const& to, QString const& id)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    Msg(to, QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body).send(true);
}

} // namespace

MsgResult MimicArea::handleStatRequestConfirm(Msg const& message)
{
    if (!fromLocalCentralDirector(message.source())) {
        MIMIC_TRACE(TraceAlways, << "MimicArea: confirmation refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    QString const node = message.get(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    QString const request = message.get(QLatin1String(StatReply::REQUEST_STRING_ITEM), QString());
    QString const id = message.get(QLatin1String(StatReply::REQUEST_ID_ITEM), QString());
    QString const key = node + QLatin1Char('-') + request;
    // The key is missing when the request was dropped before its confirmation came, for example by
    // cancelStatRequests. No entry will hold the id just received, so the subscription has to be
    // cancelled here, while the id is at hand.
    if (!moRequestMap.contains(key)) {
        MIMIC_TRACE(TraceNormal, << "MONITOR: name not found in hash. No request is believed to have been sent for "
                                    "this node. Sending cancel message to central controller");
        sendCancel(moStatsAddress, id);
        return Quarn::eMsgResultHandled;
    }
    // From here on the entry runs the other way: first it was key to empty text, now it is id to
    // key. applyFeed finds the kind by id, and cancelStatRequest searches the values for the key
    // to learn which id to cancel.
    moRequestMap.remove(key);
    moRequestMap.insert(id, key);
    // The first confirmation for a machine creates its records, one for each id it lists.
    // Confirmations of other kinds share those records and must not replace them, or the figures
    // gathered so far would be lost.
    if (!moNodeDetailsMap.contains(node)) {
        DetailsById records;
        XmlList ids;
        message.body().get(ids, QLatin1String(StatReply::REQUEST_NODE_ID_LIST));
        for (Quarn::XmlListIterator it = ids.first(QStringLiteral("Id")); !it.isNull(); it.next(QStringLiteral("Id"))) {
            unsigned value = 0;
            ids.get(value, it);
            records.insert(value, boost::make_shared<NodeDetails>());
        }
        moNodeDetailsMap.insert(node, records);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult MimicArea::handleStatValueFeed(Msg const& message)
{
    if (!fromLocalCentralDirector(message.source())) {
        MIMIC_TRACE(TraceAlways, << "MimicArea: feed refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    applyFeed(message.get(QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM), QString()));
    return Quarn::eMsgResultHandled;
}

void MimicArea::updateIconicDetails(std::uint32_t id, NodeDetails& d, IconicReply const& r)
{
    if (!r.msResync.isEmpty()) {
        // The resync state is kept for resource nodes and groups and ignored for other types. The
        // type is looked up by id, so a group member's state passes because its record carries the
        // group's id.
        QString const type = moGraph.nodeTypeById(static_cast<int>(id));
        if (type == RESOURCE_NODE || type == RESOURCE_GROUP)
            d.miResyncState = number(r.msResync);
    }
    if (!r.msResyncReq.isEmpty())
        d.miNeedsResync = number(r.msResyncReq);
    if (!r.msAsync.isEmpty())
        d.miAsync = number(r.msAsync);
    if (!r.msLog.isEmpty())
        d.miLog = number(r.msLog);
    if (!r.msRules.isEmpty())
        d.miRules = number(r.msRules);
    if (!r.msRestore.isEmpty())
        d.miRestore = number(r.msRestore);
    if (!r.msState.isEmpty()) {
        d.miState = number(r.msState);
        // State 0 means not running, as sendCommand also reads it. Clearing the four maxima drops
        // the scales of the old figures, and applyNetwork keeps a maximum of 0 until a feed
        // carries a new one.
        if (d.miState == 0)
            d.muiNetInMax = d.muiNetOutMax = d.muiCacheLocalMax = d.muiCacheRemoteMax = 0;
    }
    if (!r.msStopped.isEmpty())
        d.miStopped = number(r.msStopped);
    if (!r.msPaused.isEmpty())
        d.miPaused = number(r.msPaused);
}

void MimicArea::applyFeed(QString const& feed)
{
    // A feed is read as id%machine%figures, and what follows the first semicolon is dropped:
    // 17%A%x;y gives id 17, machine A and figures x. With more than three parts all three texts
    // stay empty and the feed is refused below.
    QStringList const parts = feed.section(QLatin1Char(';'), 0, 0).split(QLatin1Char('%'));
    QString id;
    QString node;
    QString stat;
    if (parts.size() >= 1 && parts.size() <= 3) {
        id = parts.value(0);
        node = parts.value(1);
        stat = parts.value(2);
    }
    auto const entry = moRequestMap.constFind(id);
    // An empty value marks a request still waiting for its confirmation, so a feed that names such
    // a key is refused. Feeds of cancelled subscriptions are dropped too, because cancelling takes
    // the id out of the map.
    if (id.isEmpty() || entry == moRequestMap.constEnd() || entry->isEmpty()) {
        MIMIC_TRACE(TraceDebug, << "MONITOR: not expecting this feed id" << id);
        return;
    }
    // Cuts the machine name and the hyphen off the stored key: for machine A the first two
    // characters go and the kind is left. Cutting by length rather than at a hyphen lets machine
    // names contain hyphens.
    QString const request = entry->mid(node.size() + 1);
    auto const records = moNodeDetailsMap.find(node);
    if (records == moNodeDetailsMap.end()) {
        MIMIC_TRACE(TraceDebug, << "MONITOR: not found details for node" << node);
        return;
    }
    if (request == QLatin1String(StatReply::KIND_ICONIC)) {
        boost::shared_ptr<IconicReply> const reply = parseIconicReply(stat);
        // A reply without an id applies to all records of the machine, one with an id to that
        // record alone; an id that has no record is ignored.
        if (reply->msId.isEmpty()) {
            MIMIC_TRACE(TraceDebug, << "MONITOR: updating all nodes. count:" << records->size());
            for (auto it = records->begin(); it != records->end(); ++it)
                updateIconicDetails(it.key(), **it, *reply);
        } else {
            std::uint32_t const key = reply->msId.toUInt();
            NodeDetailsPtr const record = records->value(key);
            if (record)
                updateIconicDetails(key, *record, *reply);
        }
        if (!reply->msResync.isEmpty()) {
            QDomElement const selected = selectedSingle();
            // A nonzero resync state starts the progress subscription if this very node is the
            // single selected one. This has to come after the records are updated, because
            // requestProgress reads the state from them.
            if (number(reply->msResync) != 0) {
                if (!selected.isNull() && selected.attribute(QStringLiteral("name")) == node &&
                    selected.attribute(QStringLiteral("type")) == RESOURCE_NODE)
                    requestProgress(node, static_cast<int>(idOf(selected)));
            } else if (node == msProgressNode) {
                // The work is over. Forgetting the name lets a later resync of the same node ask
                // for progress again, which requestProgress would otherwise decline as unchanged.
                msProgressNode.clear();
            }
        }
        collectGroupDetails();
        update();
        Q_EMIT handledIconicStat();
    } else if (request == QLatin1String(StatReply::KIND_NET_IN) || request == QLatin1String(StatReply::KIND_NET_OUT)) {
        boost::shared_ptr<NetworkReply> const reply = parseNetworkReply(stat);
        bool const incoming = request == QLatin1String(StatReply::KIND_NET_IN);
        for (NodeDetailsPtr const& d : *records) {
            if (incoming)
                applyNetwork(*reply, d->muiNetInMin, d->muiNetInMax, d->muiNetInValue);
            else
                applyNetwork(*reply, d->muiNetOutMin, d->muiNetOutMax, d->muiNetOutValue);
        }
        update();
    } else if (request == QLatin1String(StatReply::KIND_CACHE_LOCAL) ||
               request == QLatin1String(StatReply::KIND_CACHE_REMOTE)) {
        boost::shared_ptr<CacheReply> const reply = parseCacheReply(stat);
        bool const local = request == QLatin1String(StatReply::KIND_CACHE_LOCAL);
        for (NodeDetailsPtr const& d : *records) {
            if (local)
                applyCache(*reply, d->muiCacheLocalMin, d->muiCacheLocalMax, d->muiCacheLocalValue,
                           d->miCacheLocalState);
            else
                applyCache(*reply, d->muiCacheRemoteMin, d->muiCacheRemoteMax, d->muiCacheRemoteValue,
                           d->miCacheRemoteState);
        }
        update();
    } else if (request == QLatin1String(StatReply::KIND_RESYNC_PROGRESS)) {
        // Progress is not stored in a record; its text goes straight to the details screen. That
        // is why the mouse and key handling emits no empty text for msProgressNode, which would
        // take the place of the progress.
        Q_EMIT detailsScreen(node, RESOURCE_NODE, stat);
    }
}

void MimicArea::showDetails(QString const& node, std::uint32_t id, NodeDetails const& details)
{
    moNodeDetailsMap[node].insert(id, boost::make_shared<NodeDetails>(details));
    collectGroupDetails();
    update();
    Q_EMIT handledIconicStat();
}

bool MimicArea::cancelStatRequest(QString const& node, QString const& request)
{
    QString const key = node + QLatin1Char('-') + request;
    QString id;
    // Finds the confirmed entry by its value. A request still waiting for confirmation has an
    // empty value and is not found, so the method returns false and leaves it in the map.
    for (auto it = moRequestMap.cbegin(); it != moRequestMap.cend(); ++it) {
        if (it.value() == key) {
            id = it.key();
            break;
        }
    }
    if (id.isEmpty())
        return false;
    MIMIC_TRACE(TraceDebug, << "MONITOR: Sending message to request stat cancel");
    // Removed before the send, so a feed handled during the send is already refused and cannot
    // refill the figures reset below.
    moRequestMap.remove(id);
    sendCancel(moStatsAddress, id);
    if (request == QLatin1String(StatReply::KIND_RESYNC_PROGRESS)) {
        msProgressNode.clear();
    } else {
        auto const records = moNodeDetailsMap.constFind(node);
        if (records != moNodeDetailsMap.constEnd()) {
            for (NodeDetailsPtr const& d : *records)
                resetKind(*d, request);
        }
    }
    return true;
}

void MimicArea::cancelStatRequests()
{
    // A send may run handlers of messages already received, and a
    // confirmation changes the map: walk a copy of its keys.
    QStringList const keys = moRequestMap.keys();
    // With the map empty before the first send, a confirmation handled meanwhile finds no key and
    // is itself cancelled instead of creating records.
    moRequestMap.clear();
    for (QString const& key : keys) {
        if (key.isEmpty())
            continue;
        MIMIC_TRACE(TraceDebug, << "MONITOR: canceling request id" << key);
        sendCancel(moStatsAddress, key);
    }
    mfExpandScale = 1.0F;
    mbGroupExpanded = false;
    moRequestMap.clear();
    moNodeDetailsMap.clear();
    moGroupDetailsMap.clear();
    msProgressNode.clear();
    update();
    Q_EMIT detailsScreen(QString(), QString(), QString());
}

void MimicArea::cancelCacheStats()
{
    QStringList names;
    for (QDomElement const& node : nodesOf(moGraph, msSectionId)) {
        QString const name = node.attribute(QStringLiteral("name"));
        if (!names.contains(name))
            names.append(name);
    }
    for (QString const& name : names) {
        cancelStatRequest(name, QLatin1String(StatReply::KIND_CACHE_LOCAL));
        cancelStatRequest(name, QLatin1String(StatReply::KIND_CACHE_REMOTE));
    }
}

void MimicArea::cancelNetworkStats()
{
    QStringList names;
    for (QDomElement const& node : nodesOf(moGraph, msSectionId)) {
        QString const name = node.attribute(QStringLiteral("name"));
        if (!names.contains(name))
            names.append(name);
    }
    for (QString const& name : names) {
        cancelStatRequest(name, QLatin1String(StatReply::KIND_NET_IN));
        cancelStatRequest(name, QLatin1String(StatReply::KIND_NET_OUT));
    }
}

void MimicArea::cancelNetworkStat()
{
    QList<QDomElement> const selected = moGraph.selectedNodes(msSectionId);
    if (selected.isEmpty())
        return;
    QString const name = selected.first().attribute(QStringLiteral("name"));
    MIMIC_TRACE(TraceDebug, << "MONITOR: cancel network info for" << name);
    cancelStatRequest(name, QLatin1String(StatReply::KIND_NET_IN));
    cancelStatRequest(name, QLatin1String(StatReply::KIND_NET_OUT));
}

bool MimicArea::requestProgress(QString const& node, int id)
{
    if (node == msProgressNode) {
        MIMIC_TRACE(TraceDebug, << "MimicArea: not changed node, don't send request again");
        return false;
    }
    // The former node's progress is cancelled before the new node is checked, so moving to a node
    // that is neither resynchronizing (1) nor validating (2) still ends it.
    cancelProgress();
    NodeDetailsPtr const d = details(node, id);
    if (!d)
        return false;
    if (d->miResyncState != 1 && d->miResyncState != 2)
        return false;
    msProgressNode = node;
    return sendStatRequest(node, QLatin1String(StatReply::KIND_RESYNC_PROGRESS), {static_cast<std::uint32_t>(id)});
}

void MimicArea::cancelProgress()
{
    // With no progress node the name is empty. sendStatRequest stores no key for an empty name, so
    // nothing is found and the call does nothing.
    cancelStatRequest(msProgressNode, QLatin1String(StatReply::KIND_RESYNC_PROGRESS));
}

void MimicArea::reRequestSectionFigures()
{
    cancelCacheStats();
    cancelNetworkStats();
    // expandGroup cancels the cache and network subscriptions, so closing the group has to ask for
    // them again. The iconic ones are left running while a group is open and are not requested
    // here.
    requestStats(false, true, true, false);
    // Must be cleared before animateUnexpand, which returns at once while the group still counts
    // as expanded.
    mbGroupExpanded = false;
    animateUnexpand();
}

// -- commands ----------------------------------------------------------------------------

void MimicArea::sendCommand(CommandS const& command)
{
    // The clicked node is cleared at the start of each press and set when a member of the expanded
    // group is clicked or a node's menu is opened. Without one there is no distributor to send to.
    if (msClickedNode.isEmpty())
        return;
    NodeDetailsPtr const d = details(msClickedNode, miClickedNodeId);
    if (!d)
        return;
    // A node in state 0 gets no message; the user is told with the command's own text, its %1
    // filled with the machine name up to the first @.
    if (d->miState == 0) {
        QMessageBox::warning(this, text(command.mpcTitle), text(command.mpcText).arg(displayName(msClickedNode)),
                             QMessageBox::Ok);
        return;
    }
    Msg message(MsgAddress(Quarn::MachineName(msClickedNode), DISTRIBUTOR, DISTRIBUTOR),
                QLatin1String(command.mpcMessage), Quarn::emptyXmlList());
    // A cookie marks a command that expects a store list back. The request is noted before the
    // send, because the reply is accepted only against this list, and the busy cursor stays until
    // handleListStoresReply changes it back.
    if (command.mpcCookie) {
        setCursor(Qt::BusyCursor);
        message.setCookie(QLatin1String(command.mpcCookie));
        mtListRequests.append(qMakePair(msClickedNode, QString::fromLatin1(command.mpcCookie)));
    }
    MIMIC_TRACE(TraceNormal, << "MimicArea: sending" << command.mpcMessage << "to" << msClickedNode);
    message.send(true);
}

void MimicArea::stopReplication()
{
    sendCommand({"DistributorStopReplication", nullptr, QT_TRANSLATE_NOOP("MimicArea", "Cannot stop replication"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send stop replication request to distributor process on "
                                                "%1.\nThe target node is not running.")});
}

void MimicArea::startReplication()
{
    sendCommand({"DistributorStartReplication", nullptr, QT_TRANSLATE_NOOP("MimicArea", "Cannot start replication"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send start replication request to distributor process on "
                                                "%1.\nThe target node is not running.")});
}

void MimicArea::pauseReplication()
{
    sendCommand({"DistributorPauseReplication", nullptr, QT_TRANSLATE_NOOP("MimicArea", "Cannot stop distribution"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send stop distribution request to distributor process on "
                                                "%1.\nThe target node is not running.")});
}

void MimicArea::resumeReplication()
{
    sendCommand({"DistributorResumeReplication", nullptr, QT_TRANSLATE_NOOP("MimicArea", "Cannot start distribution"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send start distribution request to distributor process on "
                                                "%1.\nThe target node is not running.")});
}

void MimicArea::cancelResyncValidate()
{
    sendCommand({"DistribAbortResync", nullptr, QT_TRANSLATE_NOOP("MimicArea", "Cannot abort"),
                 QT_TRANSLATE_NOOP("MimicArea",
                                   "Failed to send abort request to distributor process on %1.\nThe target node is "
                                   "not running.")});
}

void MimicArea::requestResync()
{
    // Resync and validation send the same message and differ in the cookie, which the reply brings
    // back and runStoresDialog passes on to tell the dialog which of the two was asked for.
    sendCommand({"DistribListStores", "ResyncRequest",
                 QT_TRANSLATE_NOOP("MimicArea", "Cannot Request Resynchronization"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send resynchronize request to the Distributor process on "
                                                "%1.\nThe target node is not running.")});
}

void MimicArea::requestValidation()
{
    sendCommand({"DistribListStores", "ValidateRequest", QT_TRANSLATE_NOOP("MimicArea", "Cannot Request Validation"),
                 QT_TRANSLATE_NOOP("MimicArea", "Failed to send validation request to the Distributor process on "
                                                "%1.\nThe target node is not running.")});
}

MsgResult MimicArea::handleListStoresReply(Msg const& message)
{
    if (!message.isValid()) {
        setCursor(Qt::ArrowCursor);
        return Quarn::eMsgResultNotHandled;
    }
    // Only the distributor a list request went to, under that request's
    // cookie, may open the dialog.
    MsgAddress const source = message.source();
    QString const cookie = message.getCookie();
    int pending = -1;
    if (source.isValid() && source.name() == DISTRIBUTOR && source.group() == DISTRIBUTOR) {
        QString const machine = machineOf(source);
        for (int i = 0; i < mtListRequests.size(); ++i) {
            // Machine and cookie must both match, so with a resync and a validation pending at one
            // machine each reply takes its own entry. Matching the machine alone would let either
            // reply use up the other's.
            if (mtListRequests[i].first == machine && mtListRequests[i].second == cookie) {
                pending = i;
                break;
            }
        }
    }
    if (pending < 0) {
        MIMIC_TRACE(TraceAlways, << "MimicArea: store list refused from" << source);
        return Quarn::eMsgResultNotHandled;
    }
    // The entry is spent before the dialog opens, so a repeated reply is refused even while the
    // dialog's event loop runs.
    mtListRequests.removeAt(pending);
    QList<StoresPtr> stores;
    XmlList const& body = message.body();
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList item;
        body.get(item, it);
        auto store = boost::make_shared<Stores>();
        readStores(*store, item);
        stores.append(store);
    }
    MIMIC_TRACE(TraceNormal, << "MimicArea: stores count" << stores.size() << cookie);
    setCursor(Qt::ArrowCursor);
    if (stores.isEmpty() || cookie.isEmpty())
        return Quarn::eMsgResultNotHandled;
    runStoresDialog(cookie, stores, source);
    return Quarn::eMsgResultHandled;
}

void MimicArea::runStoresDialog(QString const& request, QList<StoresPtr> const& stores, MsgAddress const& target)
{
    ResyncValidateDialog dialog(this, request, stores, target);
    dialog.exec();
}

void MimicArea::requestLogs(QString const& name, bool isGroup)
{
    if (!isGroup) {
        Q_EMIT getLogForSource(QStringList{name});
        return;
    }
    QStringList members;
    for (WorkspaceGraph::GroupMember const& member : moGraph.groupMembers(name))
        members.append(member.msName);
    Q_EMIT getLogForSource(members);
}

void MimicArea::viewErrorLogs()
{
    // With a group expanded, the member that was clicked counts and not the selected group;
    // otherwise the single selected node or group is used.
    if (mbGroupExpanded) {
        requestLogs(msClickedNode, false);
    } else {
        QDomElement const selected = selectedSingle();
        if (selected.isNull())
            return;
        requestLogs(selected.attribute(QStringLiteral("name")),
                    selected.attribute(QStringLiteral("type")) == RESOURCE_GROUP);
    }
    Q_EMIT viewLogs();
}

void MimicArea::toggleLogFilterSlot()
{
    // The action is found by its first text even after setText has changed it, because the map key
    // does not follow the label. The label itself holds the state: Show means that the filter is
    // hidden.
    QAction* const action = moMenuActions.value(text("Show Log Filter"));
    if (!action)
        return;
    if (action->text() == text("Show Log Filter")) {
        action->setText(text("Hide Log Filter"));
        Q_EMIT toggleLogFilter(true);
    } else {
        action->setText(text("Show Log Filter"));
        Q_EMIT toggleLogFilter(false);
    }
}

void MimicArea::clearAllErrors()
{
    QString entered;
    InputDialog dialog(this, text("Enter acknowledgement for all on screen errors:"), entered, QString());
    if (dialog.exec() == QDialog::Accepted && !entered.isEmpty())
        Q_EMIT clearAllErrors(entered);
}

void MimicArea::enableClearAllErrors()
{
    if (QAction* const action = moMenuActions.value(text("Clear All Error Logs")))
        action->setEnabled(true);
}

void MimicArea::disableClearAllErrors()
{
    if (QAction* const action = moMenuActions.value(text("Clear All Error Logs")))
        action->setEnabled(false);
}

// -- selection --------------------------------------------------------------------------

QPoint MimicArea::canvasPoint(QPoint const& widgetPoint, bool withExpandScale) const
{
    QPoint point = scaledPoint(widgetPoint, mfZoom);
    if (withExpandScale && mbGroupExpanded)
        point = scaledPoint(point, mfExpandScale);
    return point;
}

void MimicArea::emitNoDetails()
{
    Q_EMIT detailsScreen(QString(), QString(), QString());
}

bool MimicArea::updateNodeMenu(QString const& node, int id)
{
    QAction* const stopCapture = moMenuActions.value(text("Stop Data Capture"));
    QAction* const startCapture = moMenuActions.value(text("Start Data Capture"));
    QAction* const stopDistribution = moMenuActions.value(text("Stop Distribution"));
    QAction* const startDistribution = moMenuActions.value(text("Start Distribution"));
    QAction* const cancelResync = moMenuActions.value(text("Cancel Resynchronization"));
    QAction* const cancelValidation = moMenuActions.value(text("Cancel Validation"));
    NodeDetailsPtr const d = details(node, id);
    // Without a record the states are unknown, so false tells pressRight to leave the menu closed;
    // the items keep their last visibility.
    if (!d)
        return false;
    // Each pair shows one item at a time: miStopped 0 offers Stop Data Capture, any other value
    // Start Data Capture. The two cancel items below follow miResyncState, so with state 0 neither
    // appears.
    if (stopCapture && startCapture) {
        stopCapture->setVisible(d->miStopped == 0);
        startCapture->setVisible(d->miStopped != 0);
    }
    if (stopDistribution && startDistribution) {
        stopDistribution->setVisible(d->miPaused == 0);
        startDistribution->setVisible(d->miPaused != 0);
    }
    if (cancelResync)
        cancelResync->setVisible(d->miResyncState == 1);
    if (cancelValidation)
        cancelValidation->setVisible(d->miResyncState == 2);
    return true;
}

void MimicArea::mousePressEvent(QMouseEvent* event)
{
    msClickedNode.clear();
    miClickedNodeId = -1;
    QPoint const point = canvasPoint(event->position().toPoint(), true);
    if (event->button() == Qt::LeftButton)
        pressLeft(event, point);
    else if (event->button() == Qt::RightButton)
        pressRight(event, point);
    update();
}

void MimicArea::pressLeft(QMouseEvent* event, QPoint const& point)
{
    QPoint const position = event->position().toPoint();
    if (mbGroupExpanded) {
        // The panel's rectangles are in widget coordinates, so they are compared with the raw
        // position and not with the canvas point. The close box is tested first, then the members,
        // then the rest of the panel, which swallows the click; a click outside the panel goes on
        // to the diagram.
        if (moCloseRect.contains(position)) {
            reRequestSectionFigures();
            return;
        }
        if (moMembersRect.contains(position)) {
            int const group = static_cast<int>(idOf(moExpandedGroup));
            for (auto it = moMemberRectMap.cbegin(); it != moMemberRectMap.cend(); ++it) {
                if (!it.value().contains(position))
                    continue;
                QString const member = it.key();
                if (member != msProgressNode)
                    Q_EMIT detailsScreen(member, RESOURCE_NODE, QString());
                Q_EMIT getLogForSource(QStringList{member});
                for (char const* kind : {StatReply::KIND_NET_IN, StatReply::KIND_NET_OUT, StatReply::KIND_CACHE_LOCAL,
                                         StatReply::KIND_CACHE_REMOTE})
                    sendStatRequest(member, QLatin1String(kind), {});
                // The member's record is kept under the group's id, so that id is used for the
                // progress request and remembered for later menu commands.
                requestProgress(member, group);
                msClickedNode = member;
                miClickedNodeId = group;
                break;
            }
            return;
        }
        if (moGroupPanelRect.contains(position))
            return;
    }
    if (!moGraph.hasNodeAt(point, msSectionId)) {
        moGraph.clearSelection(msSectionId);
        cancelProgress();
        MIMIC_TRACE(TraceDebug, << "MimicArea: clicked on blank space. emit details screen");
        emitNoDetails();
        return;
    }
    // Noted before selectNodeAt changes the selection, so that logs are asked for just when a
    // different machine is clicked.
    QList<int> const before = moGraph.selectionIds(msSectionId);
    QString selectedBefore;
    if (!before.isEmpty()) {
        QDomElement previous;
        if (moGraph.findNodeById(before.first(), previous))
            selectedBefore = previous.attribute(QStringLiteral("name"));
    }
    if (!moGraph.selectNodeAt(point, false, msSectionId))
        return;
    QDomElement const node = selectedSingle();
    QString const name = node.attribute(QStringLiteral("name"));
    QString const type = node.attribute(QStringLiteral("type"));
    // A data mover can be hit but is not kept as a selection; a click on one ends like a click on
    // blank space.
    if (type == DATA_MOVER) {
        moGraph.clearSelection(msSectionId);
        cancelProgress();
        emitNoDetails();
        return;
    }
    // Has to precede the comparison with msProgressNode below: when progress starts for this node,
    // the empty details are left out and the progress feeds supply the text.
    if (type == RESOURCE_NODE)
        requestProgress(name, static_cast<int>(idOf(node)));
    else
        cancelProgress();
    if (name != selectedBefore)
        requestLogs(name, type == RESOURCE_GROUP);
    if (name != msProgressNode)
        Q_EMIT detailsScreen(name, type, QString());
}

void MimicArea::pressRight(QMouseEvent* event, QPoint const& point)
{
    MIMIC_TRACE(TraceDebug, << "MONITOR: displaying right mouse menu");
    QPoint const position = event->position().toPoint();
    QPoint const global = event->globalPosition().toPoint();
    if (mbGroupExpanded) {
        if (!moMembersRect.contains(position))
            return;
        int const group = static_cast<int>(idOf(moExpandedGroup));
        for (auto it = moMemberRectMap.cbegin(); it != moMemberRectMap.cend(); ++it) {
            // updateNodeMenu runs before the menu opens, to set the items for this member; a
            // member without a record gets no menu.
            if (!it.value().contains(position) || !updateNodeMenu(it.key(), group))
                continue;
            QString const member = it.key();
            if (member != msProgressNode)
                Q_EMIT detailsScreen(member, RESOURCE_NODE, QString());
            // The clicked node is stored before the menu opens, since a chosen command reads it in
            // sendCommand.
            msClickedNode = member;
            miClickedNodeId = group;
            runMenu(mpoSourceNodeMenu, global);
            break;
        }
        return;
    }
    moGraph.selectNodeAt(point, false, msSectionId);
    // The hit test is needed besides the selection, which can still hold an earlier node when the
    // press landed on empty space.
    QDomElement const node = moGraph.hasNodeAt(point, msSectionId) ? selectedSingle() : QDomElement();
    if (node.isNull()) {
        MIMIC_TRACE(TraceDebug, << "MimicArea: right clicked on space. emit details screen");
        emitNoDetails();
        return;
    }
    QString const name = node.attribute(QStringLiteral("name"));
    QString const type = node.attribute(QStringLiteral("type"));
    int const id = static_cast<int>(idOf(node));
    if (type == MIRROR_DESTINATION || type == REPOSITORY_DESTINATION || type == RESOURCE_NODE) {
        if (updateNodeMenu(name, id)) {
            msClickedNode = name;
            miClickedNodeId = id;
            // A resource node for which isLinkedToMirror2Mirror holds gets the same menu as the
            // mirror and repository destinations.
            bool const destination = type != RESOURCE_NODE || moGraph.isLinkedToMirror2Mirror(node);
            runMenu(destination ? mpoDestinationNodeMenu : mpoSourceNodeMenu, global);
        }
        if (name != msProgressNode)
            Q_EMIT detailsScreen(name, type, QString());
    } else if (type == RESOURCE_GROUP) {
        runMenu(mpoSourceGroupMenu, global);
        Q_EMIT detailsScreen(name, type, QString());
    } else {
        moGraph.clearSelection(msSectionId);
        emitNoDetails();
    }
}

// Overridden with an empty body, so that DefineArea's own release handling does not run for the
// mimic.
void MimicArea::mouseReleaseEvent(QMouseEvent*)
{
}

void MimicArea::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    QPoint const point = scaledPoint(event->position().toPoint(), mfZoom);
    if (!moGraph.hasNodeAt(point, msSectionId) || !moGraph.selectNodeAt(point, false, msSectionId))
        return;
    QDomElement const node = selectedSingle();
    if (!node.isNull() && node.attribute(QStringLiteral("type")) == RESOURCE_GROUP)
        expandGroup();
}

void MimicArea::mouseMoveEvent(QMouseEvent* event)
{
    moMousePos = scaledPoint(scaledPoint(event->position().toPoint(), mfExpandScale), mfZoom);
    update();
}

void MimicArea::keyPressEvent(QKeyEvent* event)
{
    int const key = event->key();
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        bool const next = key == Qt::Key_Right;
        MIMIC_TRACE(TraceDebug, << (next ? "MONITOR: right arrow key pressed" : "MONITOR: left arrow key pressed"));
        // Walks on until a node other than a data mover is selected: going from A over a mover to
        // B takes two rounds and stops at B. When selectNext or selectPrevious reports no further
        // node, the loop ends.
        for (;;) {
            if (!(next ? moGraph.selectNext(false, msSectionId) : moGraph.selectPrevious(false, msSectionId)))
                break;
            QDomElement const node = selectedSingle();
            QString const name = node.attribute(QStringLiteral("name"));
            QString const type = node.attribute(QStringLiteral("type"));
            if (type == DATA_MOVER) {
                cancelProgress();
                continue;
            }
            if (name != msProgressNode)
                Q_EMIT detailsScreen(name, type, QString());
            if (type == RESOURCE_NODE)
                requestProgress(name, static_cast<int>(idOf(node)));
            else
                cancelProgress();
            requestLogs(name, type == RESOURCE_GROUP);
            break;
        }
    } else if (key == Qt::Key_Escape) {
        reRequestSectionFigures();
    }
    update();
}

void MimicArea::expandGroup()
{
    if (mbGroupExpanded)
        return;
    QDomElement const node = selectedSingle();
    if (node.isNull() || node.attribute(QStringLiteral("type")) != RESOURCE_GROUP)
        return;
    // The section's cache and network figures are dropped while the group is open;
    // reRequestSectionFigures brings them back on closing.
    cancelCacheStats();
    cancelNetworkStats();
    moMemberRectMap.clear();
    mbGroupExpanded = true;
    moExpandedGroup = node;
    mdExpandStep = 0.5;
    animateExpand();
}

void MimicArea::animateExpand()
{
    // The timer chain ends itself: a step returns without a new timer once the scale is down to
    // 0.5 or the group has been closed in the meantime.
    if (!mbGroupExpanded || !(mfExpandScale > 0.5F))
        return;
    // The next step is booked before the scale changes, so one further call comes after the target
    // is reached and stops at the check above.
    QTimer::singleShot(50, this, &MimicArea::animateExpand);
    mfExpandScale = expandScale(mdExpandStep);
    mdExpandStep += 0.1;
    update();
}

void MimicArea::animateUnexpand()
{
    // Runs back from the step that opening had reached, so closing in the middle of the opening
    // reverses from there. The flag must already be false, or nothing happens. Steps come every 20
    // ms instead of 50.
    if (mbGroupExpanded || !(mfExpandScale < 1.0F))
        return;
    QTimer::singleShot(20, this, &MimicArea::animateUnexpand);
    mfExpandScale = expandScale(mdExpandStep);
    mdExpandStep -= 0.1;
    update();
}

void MimicArea::closeGroupMonitor()
{
    mbGroupExpanded = false;
    animateUnexpand();
}

int MimicArea::spreadRows()
{
    // The rows of each drawing: its own Node elements (a group's members are
    // drawn in its panel, not here), by their y.
    int grown = 0;
    auto const spread = [&grown](QDomElement const& drawing) {
        QList<QDomElement> nodes;
        for (QDomElement node = drawing.firstChildElement(QStringLiteral("Node")); !node.isNull();
             node = node.nextSiblingElement(QStringLiteral("Node")))
            nodes.append(node);
        QList<int> rows;
        for (QDomElement const& node : nodes)
            rows.append(nodeCoords(node).y());
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        QMap<int, int> placed;
        int shift = 0;
        for (int i = 0; i < rows.size(); ++i) {
            // The shift grows when a row would lie closer than 96 to the placed row above it, and
            // otherwise carries on unchanged. Rows 100, 150 and 300 become 100, 196 and 346: the
            // second moves by 46, and the third keeps those 46 because its gap is wide enough.
            // Running it again on the result moves nothing.
            if (i > 0)
                shift = std::max(shift, placed.value(rows.at(i - 1)) + ROW_SPACING - rows.at(i));
            placed.insert(rows.at(i), rows.at(i) + shift);
        }
        // The shift never shrinks from row to row, so its final value is how much this drawing has
        // grown. The largest over all drawings is returned.
        grown = std::max(grown, shift);
        for (QDomElement const& node : nodes) {
            QPoint const at = nodeCoords(node);
            setNodeCoords(node, at.x(), placed.value(at.y(), at.y()));
        }
    };
    QDomElement const root = moGraph.document().documentElement();
    spread(root);
    // Nodes directly under the root form one drawing and each Section under the root another. They
    // are spread independently, so equal y values in two sections may end up apart.
    for (QDomElement section = root.firstChildElement(QStringLiteral("Section")); !section.isNull();
         section = section.nextSiblingElement(QStringLiteral("Section")))
        spread(section);
    update();
    return grown;
}
