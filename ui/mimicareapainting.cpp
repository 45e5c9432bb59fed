// The mimic's painting: connections, node icons on their state background,
// badges, network and cache gauges, labels, the expanded group's panel, the
// badge legend and the gauge tooltips. It reads the model and writes only
// the panel rectangles, the member rectangles and clamped gauge values.

#include "ui/mimicarea.h"

#include "ui/guisettings.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPaintEvent>
#include <QPolygon>

#include <algorithm>
#include <cmath>

namespace {

// The kind of gauge under the pointer, stored as the first half of each tooltip pair. paintEvent
// draws the tooltips kind by kind in this order, so where two overlap the later kind lies on top.
enum TooltipE { eTipLocalCache = 0, eTipRemoteCache = 1, eTipNetIn = 2, eTipNetOut = 3 };

// How far below its usual place the label of a node with cache gauges goes:
// to beneath the remote cache gauge (its bottom is 64 below the icon's top).
int const GAUGED_LABEL_DROP = 26;
// The width the legend's texts have between their badges and the strip's
// right edge.
int const LEGEND_TEXT_WIDTH = 130;

// The context has to stay "MimicArea", because the legend's QT_TRANSLATE_NOOP entries are marked
// under that name and are looked up here.
QString text(char const* source)
{
    return QCoreApplication::translate("MimicArea", source);
}

QPoint rounded(QPointF const& point)
{
    // Rounds to the nearest pixel with halves going away from zero, so 10.5 becomes 11 and -10.5
    // becomes -11. A plain cast would cut both towards zero.
    return QPoint(static_cast<int>(std::lround(point.x())), static_cast<int>(std::lround(point.y())));
}

// Whether a Connection of the node in that direction leads to a node of the graph.
bool connects(WorkspaceGraph const& graph, QDomElement const& node, QString const& direction)
{
    // elementsByTagName searches the whole subtree, so nested Connection elements count as well as
    // direct children. A missing id reads as 0 and is looked up as such.
    QDomNodeList const connections = node.elementsByTagName(QStringLiteral("Connection"));
    for (int i = 0; i < connections.count(); ++i) {
        QDomElement const connection = connections.at(i).toElement();
        if (connection.attribute(QStringLiteral("direction")) != direction)
            continue;
        QDomElement other;
        if (graph.findNodeById(connection.attribute(QStringLiteral("id")).toInt(), other))
            return true;
    }
    return false;
}

// An unlisted type gets the desktop icon, so a member is not left without a path. The paths begin
// with a slash because they are appended to imagesPath().
QString memberIcon(QString const& type)
{
    if (type == QLatin1String("ServerVirtual"))
        return QStringLiteral("/datasource-palette/server-vm-node.png");
    if (type == QLatin1String("Server"))
        return QStringLiteral("/datasource-palette/server-node.png");
    if (type == QLatin1String("WorkstationVirtual"))
        return QStringLiteral("/datasource-palette/desktop-vm-node.png");
    if (type == QLatin1String("Laptop"))
        return QStringLiteral("/datasource-palette/laptop-node.png");
    return QStringLiteral("/datasource-palette/desktop-node.png");
}

// Turns "host@site" into "host" and leaves a name without '@' unchanged. A name that begins with
// '@' gives an empty label.
QString beforeAt(QString const& name)
{
    int const at = name.indexOf(QLatin1Char('@'));
    return at < 0 ? name : name.left(at);
}

// The vertical network gauge at gx; the level in tens of pixels per decade.
QRect netBar(QPainter& painter, int gx, int y, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t& value,
             QPen const& emptyPen)
{
    QRect const outline(gx, y, 8, 32);
    // A gauge whose maximum is not above its minimum has no scale: it is
    // drawn empty, as one without a maximum.
    if (maximum == 0 || maximum <= minimum) {
        // Returning a null rectangle for this empty gauge is what stops noteGauges from offering a
        // tooltip for it.
        painter.save();
        painter.setPen(emptyPen);
        painter.drawRect(outline);
        // The height of -30 makes the rectangle reach upwards from near the bottom of the outline.
        // normalized() turns it into one with a positive height covering the inside.
        painter.fillRect(QRect(gx + 1, y + 31, 6, -30).normalized(), Qt::white);
        painter.restore();
        return QRect();
    }
    int level = 0;
    // The value is a reference into the node's details, so the clamp stays in the model and the
    // tooltip later reads the clamped number. Zero skips this block and keeps level 0.
    if (value != 0) {
        if (value > maximum)
            value = maximum;
        // With minimum 0, maximum 100000000 and value 45000000 this gives 4.5, cut to 4. A value
        // too small for a whole step is raised to 1, so that any traffic leaves a visible mark.
        level = std::max(1, static_cast<int>(double(value) / double(maximum - minimum) * 10.0));
    }
    painter.save();
    painter.setPen(QPen(Qt::black));
    painter.drawRect(outline);
    painter.fillRect(QRect(gx + 1, y + 31, 6, -30).normalized(), Qt::white);
    // Only three maxima are recognised, and each adds one ten-pixel band. The bands below the
    // topmost one are filled whatever the value is, so the number of bands tells the size of the
    // maximum and just the top one moves. With another maximum the outline stays unfilled.
    int bright = 0;
    int medium = 0;
    int dark = 0;
    if (maximum == 10000000ULL) {
        bright = level;
    } else if (maximum == 100000000ULL) {
        bright = 10;
        medium = level;
    } else if (maximum == 1000000000ULL) {
        bright = 10;
        medium = 10;
        dark = level;
    }
    // The level can exceed 10 when the minimum is above zero: value and maximum 100000000 with
    // minimum 50000000 give 20. The cap keeps a band from running into the one above it.
    bright = std::min(bright, 10);
    medium = std::min(medium, 10);
    dark = std::min(dark, 10);
    // The bands are stacked from the bottom: bright fills rows y + 21 to y + 30, medium y + 11 to
    // y + 20 and dark y + 1 to y + 10, all inside the outline.
    if (bright > 0)
        painter.fillRect(QRect(gx + 1, y + 31 - bright, 6, bright), QColor(0, 200, 0));
    if (medium > 0)
        painter.fillRect(QRect(gx + 1, y + 21 - medium, 6, medium), QColor(0, 140, 0));
    if (dark > 0)
        painter.fillRect(QRect(gx + 1, y + 11 - dark, 6, dark), QColor(0, 90, 0));
    painter.restore();
    return outline;
}

// The horizontal counterpart of netBar, with the same rules: a gauge without a scale gives a null
// rectangle and so no tooltip, and a value above the maximum is clamped in the caller's variable.
QRect cacheBar(QPainter& painter, int x, int gy, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t& value,
               int state, QPen const& emptyPen)
{
    QRect const outline(x, gy, 32, 8);
    if (maximum == 0 || maximum <= minimum) {
        painter.save();
        painter.setPen(emptyPen);
        painter.drawRect(outline);
        painter.restore();
        return QRect();
    }
    // A non-zero state means the cache is in memory and zero means it is on disk. The colours must
    // agree with the key that paintCacheTooltip writes.
    QColor const fill = state != 0 ? QColor(Qt::cyan) : QColor(Qt::red);
    int percent = 0;
    int length = 0;
    if (value != 0) {
        if (value > maximum)
            value = maximum;
        // Value 50 of maximum 200 with minimum 0 gives 25 percent, then 7.5 cut to 7 of the 30
        // inner pixels. Both steps have a floor of 1, because 1 percent would be 0.3 pixels and
        // vanish beside its printed figure.
        percent = std::max(1, static_cast<int>(double(value) / double(maximum - minimum) * 100.0));
        length = std::max(1, static_cast<int>(percent / 100.0 * 30.0));
    }
    painter.save();
    painter.setPen(QPen(Qt::black));
    painter.drawRect(outline);
    // The figure stands left of the bar, right-aligned so that its end stays two pixels from the
    // outline however many digits it has.
    painter.drawText(QRect(x - 42, gy - 1, 40, 10), Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(percent) + QLatin1Char('%'));
    painter.fillRect(QRect(x + 1, gy + 1, std::min(length, 30), 6), fill);
    painter.restore();
    return outline;
}

} // namespace

// Exactly 1000000 still counts as Kb/s and gives "1000"; one more switches to Mb/s. The number and
// its unit are returned apart so that the translated sentence can place them.
QPair<QString, QString> MimicArea::networkText(std::uint64_t value)
{
    double shown = 0;
    QString unit;
    if (value > 1000000ULL) {
        shown = double(value) / 1000000.0;
        unit = QStringLiteral("Mb/s");
    } else {
        shown = double(value) / 1000.0;
        unit = QStringLiteral("Kb/s");
    }
    QString number = QString::number(shown, 'g', 6);
    int const dot = number.indexOf(QLatin1Char('.'));
    // Keeps one digit after the point by cutting, not rounding: 12345678 becomes "12.3457" and
    // then "12.3", and 1990 becomes "1.9". A number without a point is left whole.
    if (dot >= 0 && number.size() > dot + 2)
        number = number.left(dot + 2);
    return qMakePair(number, unit);
}

QPair<int, int> MimicArea::panelGrid(int members, int rowWidth)
{
    // A row width below 1 would divide by zero: take at least one column.
    int const width = std::max(1, rowWidth);
    // Seven members at a row width of 3 make 3 columns and (7 + 2) / 3 = 3 rows, while two members
    // make 2 columns and 1 row. No members give 0 columns, which the caller must not divide by.
    if (members <= width)
        return qMakePair(members, 1);
    return qMakePair(width, (members + width - 1) / width);
}

// Draws over the icon, so it has to follow the icon's painting. The result says whether a badge
// was drawn, which the callers use to decide if hovering should bring up the legend. A null
// pointer draws nothing.
bool MimicArea::paintBadges(QPainter& painter, QPoint const& at, NodeDetailsPtr const& d)
{
    if (!d)
        return false;
    int const x = at.x();
    int const y = at.y();
    bool drawn = false;
    auto draw = [&](QPoint const& where, QPixmap const& badge) {
        painter.drawPixmap(where, badge);
        drawn = true;
    };
    // These three share the lower right corner, so at most one is drawn: a running
    // resynchronization or validation hides the badge saying that one is needed.
    if (d->miResyncState == 1)
        draw(QPoint(x + 24, y + 24), moSmallResyncingBadge);
    else if (d->miResyncState == 2)
        draw(QPoint(x + 24, y + 24), moSmallValidatingBadge);
    else if (d->miNeedsResync != 0)
        draw(QPoint(x + 24, y + 24), moSmallNeedsResyncBadge);
    if (d->miAsync != 0)
        draw(QPoint(x + 24, y - 8), moSmallAsyncBadge);
    if (d->miLog != 0)
        draw(QPoint(x - 8, y - 8), moSmallLogBadge);
    // Rules and restore share the lower left corner, and the rules badge wins when both are set.
    if (d->miRules != 0)
        draw(QPoint(x - 8, y + 24), moSmallRulesBadge);
    else if (d->miRestore != 0)
        draw(QPoint(x - 8, y + 24), moSmallRestoreBadge);
    // The two stopped badges lie side by side across the middle of the icon, so both can show at
    // once.
    if (d->miStopped != 0)
        draw(QPoint(x, y + 8), moSmallStoppedFilterBadge);
    if (d->miPaused != 0)
        draw(QPoint(x + 16, y + 8), moSmallStoppedReplicationBadge);
    return drawn;
}

// Starts 15 pixels left of the icon, which leaves a gap of 7 beside the 8-pixel gauge. The
// outgoing gauge at 39 mirrors that gap on the right of the 32-pixel icon.
QRect MimicArea::paintNetInBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& d)
{
    return d ? netBar(painter, at.x() - 15, at.y(), d->muiNetInMin, d->muiNetInMax, d->muiNetInValue, moLightGrayPen)
             : QRect();
}

QRect MimicArea::paintNetOutBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& d)
{
    return d ? netBar(painter, at.x() + 39, at.y(), d->muiNetOutMin, d->muiNetOutMax, d->muiNetOutValue,
                      moLightGrayPen)
             : QRect();
}

// The local gauge covers 43 to 51 below the icon's top and the remote one 56 to 64.
// GAUGED_LABEL_DROP relies on the latter, so moving either gauge means checking that constant as
// well.
QRect MimicArea::paintLocalCacheBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& d)
{
    return d ? cacheBar(painter, at.x(), at.y() + 43, d->muiCacheLocalMin, d->muiCacheLocalMax, d->muiCacheLocalValue,
                        d->miCacheLocalState, moLightGrayPen)
             : QRect();
}

QRect MimicArea::paintRemoteCacheBar(QPainter& painter, QPoint const& at, NodeDetailsPtr const& d)
{
    return d ? cacheBar(painter, at.x(), at.y() + 56, d->muiCacheRemoteMin, d->muiCacheRemoteMax,
                        d->muiCacheRemoteValue, d->miCacheRemoteState, moLightGrayPen)
             : QRect();
}

// Paints a node's gauges and records which of them the pointer is on. The details must not be
// null, as they are read directly; both callers test them first. The pointer has to be in the same
// units as the icon position, whereas the network anchor is passed on untouched.
void MimicArea::noteGauges(QPoint const& at, NodeDetailsPtr const& d, QDomElement const& node, QPoint const& pointer,
                           QPoint const& networkAnchor, QPainter& painter, QList<QPair<int, QPoint>>& tooltips,
                           QList<std::uint64_t>& values)
{
    // The two lists run in parallel: paintEvent finds the value of a tooltip by its index, so they
    // must always grow together.
    auto remember = [&](QRect const& gauge, int kind, QPoint const& anchor, std::uint64_t value) {
        if (!gauge.isNull() && gauge.contains(pointer)) {
            tooltips.append(qMakePair(kind, anchor));
            values.append(value);
        }
    };
    // A null element stands for a member of the expanded group. It has no connections of its own
    // to search, so both of its network gauges are painted.
    bool const member = node.isNull();
    if (member || connects(moGraph, node, QStringLiteral("to"))) {
        QRect const gauge = paintNetInBar(painter, at, d);
        // The value is read after the gauge is painted, so the tooltip shows it already clamped to
        // the maximum.
        remember(gauge, eTipNetIn, networkAnchor, d->muiNetInValue);
    }
    if (member || connects(moGraph, node, QStringLiteral("from"))) {
        QRect const gauge = paintNetOutBar(painter, at, d);
        remember(gauge, eTipNetOut, networkAnchor, d->muiNetOutValue);
    }
    QRect const local = paintLocalCacheBar(painter, at, d);
    // Cache tooltips show no number, and the 0 only keeps the value list in step with the tooltip
    // list. The anchor is the gauge's own corner in the units of the icon position.
    remember(local, eTipLocalCache, local.topLeft(), 0);
    QRect const remote = paintRemoteCacheBar(painter, at, d);
    remember(remote, eTipRemoteCache, remote.topLeft(), 0);
}

// Paints from back to front: connections and nodes under the scaled painter, then the hover label,
// the group panel, the legend and the tooltips in widget pixels. Nodes only record what the
// pointer hits, so that later nodes cannot cover a label or tooltip.
void MimicArea::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRect const area = event->rect();
    painter.fillRect(area, Qt::white);
    int const count = moGraph.nodeCount(msSectionId);
    // The hint is left out of a widget too small for its 250 by 50 box. It is drawn before the
    // painter is scaled, so zooming does not change its size.
    if (count == 0 && width() > 300 && height() > 70) {
        painter.save();
        painter.setPen(Qt::gray);
        painter.drawText(QRect(area.x() + area.width() / 2 - 125, area.y() + area.height() / 2 - 25, 250, 50),
                         Qt::AlignHCenter | Qt::AlignVCenter, text("No policies implemented"));
        painter.restore();
    }

    painter.save();
    // From here until the matching restore, co-ordinates are in diagram units. Multiplying
    // positions by the same factor later gives the widget pixels of things drawn here.
    double const scale = double(mfZoom) * double(mfExpandScale);
    painter.scale(scale, scale);
    painter.save();
    painter.setPen(moConnectionPen);
    for (ConnectionLine const& line : moGraph.connectionLines(QStringLiteral("from"), msSectionId)) {
        if (line.msType == QLatin1String("NoConnect") || line.msType == QLatin1String("Group"))
            continue;
        painter.drawLine(line.moFrom, line.moTo);
    }
    painter.restore();

    bool legend = false;
    QList<QPair<int, QPoint>> tooltips;
    QList<std::uint64_t> values;
    QString hoverLabel;
    QString hoverSide;
    QPoint hoverPoint;
    QPoint const pointer = moMousePos;
    QPoint const widgetPointer = zoomedPoint(pointer, mfZoom);
    for (int i = 0; i < count; ++i) {
        QDomElement const node = moGraph.nodeAt(i, msSectionId);
        QPoint const p = moGraph.nodePosition(i, msSectionId);
        QString const name = node.attribute(QStringLiteral("name"));
        QString const type = node.attribute(QStringLiteral("type"));
        int const id = moGraph.nodeId(i, msSectionId);
        // The pointer is tested against this rectangle without conversion, so both are in diagram
        // units. The frame below leaves a margin of two pixels around the 32-pixel icon.
        QRect const iconRect(p, QSize(32, 32));
        QPixmap const icon = canvasIcon(moGraph.nodeIconName(i, msSectionId));
        painter.save();
        painter.setPen(moGraph.isSelected(id, msSectionId) ? moSelectedNodePen : moNodePen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(p.x() - 2, p.y() - 2, 36, 36);
        painter.restore();
        // A DataMover is drawn plainly even if the details map holds its name. For the others the
        // pointer may still be null, which is why the branch below tests it rather than this flag.
        bool const monitored = moNodeDetailsMap.contains(name) && type != QLatin1String("DataMover");
        NodeDetailsPtr const d = monitored ? details(name, id) : NodeDetailsPtr();
        if (d) {
            // State 0 is shown by the alert brush. The fill must come before the icon, and the
            // icon before the badges, or each would hide the one under it.
            painter.fillRect(iconRect, d->miState != 0 ? moWhiteBrush : moAlertBrush);
            if (!icon.isNull())
                painter.drawPixmap(iconRect, icon);
            if (paintBadges(painter, p, d) && iconRect.contains(pointer))
                legend = true;
            // A ResourceGroup has badges but no gauges, and so its label needs no drop either.
            if (type != QLatin1String("ResourceGroup"))
                noteGauges(p, d, node, pointer, widgetPointer, painter, tooltips, values);
        } else {
            if (!icon.isNull())
                painter.drawPixmap(iconRect, icon);
            if (!monitored && type == QLatin1String("ResourceGroup")) {
                // A group without details of its own takes its badges from groupDetails. It gets
                // no state background, since that belongs to the monitored branch.
                NodeDetailsPtr const group = groupDetails(name, id);
                if (group && paintBadges(painter, p, group) && iconRect.contains(pointer))
                    legend = true;
            }
        }
        QString side;
        if (moGraph.nodeShowName(i, side, msSectionId)) {
            QString const label = moGraph.nodeLabel(i, msSectionId);
            // Below a node's cache gauges, whose percentages would cover it.
            bool const gauged = d && type != QLatin1String("ResourceGroup");
            // Only a label on the south side is moved, because the gauges lie below the icon.
            QPoint const at = gauged && side == QLatin1String("south") ? p + QPoint(0, GAUGED_LABEL_DROP) : p;
            drawNodeLabel(label, side, at, painter, true);
            if (iconRect.contains(pointer)) {
                hoverLabel = label;
                hoverSide = side;
                // The label is drawn again after the painter is restored, so its position is
                // converted to widget pixels now. Where icons overlap, the last node under the
                // pointer wins.
                hoverPoint = rounded(QPointF(at) * mfExpandScale * mfZoom);
            }
        }
    }
    painter.restore();
    // Tooltip anchors of the gauges are in diagram co-ordinates: to the widget's.
    for (QPair<int, QPoint>& tip : tooltips) {
        // Network anchors come from the widget pointer and must not be scaled twice. This loop has
        // to run before paintMembersPanel, which appends anchors that are meant to stay as they
        // are.
        if (tip.first == eTipLocalCache || tip.first == eTipRemoteCache)
            tip.second = rounded(QPointF(tip.second) * scale);
    }
    if (!hoverLabel.isEmpty() && !hoverSide.isEmpty())
        drawNodeLabel(hoverLabel, hoverSide, hoverPoint, painter, false);
    // The exact comparison works because 0.5 has an exact float value. At any other scale the
    // panel is not painted.
    if (mbGroupExpanded && !moExpandedGroup.isNull() && mfExpandScale == 0.5F)
        paintMembersPanel(painter, area, legend, tooltips, values);
    if (legend)
        paintLegend(painter, area);
    // Sorting by kind sets the stacking order, while i stays the index into the unsorted lists and
    // so still finds the right value.
    for (int kind : {int(eTipLocalCache), int(eTipRemoteCache), int(eTipNetIn), int(eTipNetOut)}) {
        for (int i = 0; i < tooltips.size(); ++i) {
            if (tooltips[i].first != kind)
                continue;
            if (kind == eTipLocalCache || kind == eTipRemoteCache)
                paintCacheTooltip(painter, tooltips[i].second, kind == eTipLocalCache);
            else
                paintNetworkTooltip(painter, tooltips[i].second, values.value(i), kind == eTipNetIn);
        }
    }
    painter.end();
}

// Draws the expanded group's members over the finished diagram and stores the rectangles of the
// title, the close box and the member area. The painter is no longer scaled here, so the diagram's
// scale is applied by hand to the group's position.
void MimicArea::paintMembersPanel(QPainter& painter, QRect const& exposed, bool& legend,
                                  QList<QPair<int, QPoint>>& tooltips, QList<std::uint64_t>& values)
{
    QPoint const groupAt = nodeCoords(moExpandedGroup);
    QPoint const P = rounded(QPointF(groupAt) * mfZoom * mfExpandScale);
    // The side of the group's icon as it appears on screen, for example 16 at zoom 1 and expand
    // scale 0.5. The two slanted faces below start from its edges.
    int const s = static_cast<int>(mfZoom * 32 * mfExpandScale);
    // Shades what has been painted so far, so that the panel stands out from the diagram behind
    // it.
    painter.fillRect(exposed, moShade40Brush);
    QString const groupName = moExpandedGroup.attribute(QStringLiteral("name"));
    int const groupId = nodeElementId(moExpandedGroup);
    QList<WorkspaceGraph::GroupMember> const members = moGraph.groupMembers(groupName);
    int const n = static_cast<int>(members.size());
    QPair<int, int> const grid = panelGrid(n, GuiSettings::monitorGroupRowWidth());
    int const columns = grid.first;
    int const rows = grid.second;
    bool const empty = n == 0;
    // A cell is 96 pixels square: five members in 4 columns need 2 rows, which gives 384 by 192.
    // An empty group gets a fixed size that has room for its message.
    int const W = empty ? 200 : 96 * columns;
    int const H = empty ? 30 : 96 * rows;
    QPoint const T = P + QPoint(20, 20);
    QPoint const B = T + QPoint(0, 20);
    moGroupPanelRect = QRect(T, QSize(empty ? 180 : W - 20, 20));
    // The width is 21, not 20, because the member area below is built from two corner points and
    // both are included. That makes the right edges of the two line up.
    moCloseRect = QRect(T + QPoint(empty ? 180 : W - 20, 0), QSize(21, 20));
    moMembersRect = QRect(B, B + QPoint(W, H));

    painter.save();
    painter.setPen(Qt::gray);
    // This face joins the left edge of the icon to the left edge of the panel, and the next one
    // does the same for the top edges, so the panel seems to unfold from the group.
    QPolygon const left({P, T, B + QPoint(0, H), P + QPoint(0, s)});
    painter.setBrush(moShade150Brush);
    painter.drawPolygon(left);
    QPolygon const top({P, P + QPoint(s, 0), T + QPoint(W, 0), T});
    painter.setBrush(moShade100Brush);
    painter.drawPolygon(top);
    painter.setPen(Qt::black);
    painter.setBrush(moBlueBrush);
    painter.drawRect(moGroupPanelRect);
    painter.drawText(moGroupPanelRect, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("  ") + groupName);
    painter.setBrush(moRedBrush);
    painter.drawRect(moCloseRect);
    painter.drawText(moCloseRect, Qt::AlignCenter, QStringLiteral("X"));
    painter.setBrush(moPaperBrush);
    painter.drawRect(moMembersRect);
    painter.restore();
    if (empty) {
        painter.drawText(moMembersRect, Qt::AlignCenter, text("This group does not contain any nodes"));
        return;
    }
    painter.save();
    painter.setPen(moNodePen);
    for (int i = 0; i < columns; ++i)
        painter.drawLine(B.x() + 96 * i, B.y(), B.x() + 96 * i, B.y() + H);
    for (int j = 0; j < rows; ++j)
        painter.drawLine(B.x(), B.y() + 96 * j, B.x() + W, B.y() + 96 * j);
    painter.restore();

    // The panel is laid out without the expand scale, so the pointer is multiplied by it before
    // the frames are tested: at 0.5 a position of (400, 200) becomes (200, 100).
    QPoint const pointer = rounded(QPointF(moMousePos) * mfExpandScale);
    QString hoverLabel;
    QPoint hoverPoint;
    for (int m = 0; m < n; ++m) {
        // Members fill the grid row by row: with 4 columns, number 5 lands in column 1 of row 1.
        // The frame is centred across the cell but sits high, so that the remote cache gauge ends
        // 92 pixels down, inside the 96.
        int const column = m % columns;
        int const row = m / columns;
        QRect const frame(B.x() + 96 * column + 30, B.y() + 96 * row + 26, 36, 36);
        QPoint const I(B.x() + 96 * column + 32, B.y() + 96 * row + 28);
        QString const member = members[m].msName;
        QPixmap icon(imagesPath() + memberIcon(members[m].msType));
        if (!icon.isNull())
            icon = icon.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        NodeDetailsPtr const d = details(member, groupId);
        painter.save();
        painter.setBrush(Qt::NoBrush);
        // Without details a member shows just its frame and icon. It gets no entry in
        // moMemberRectMap, and the restore before continue keeps the painter's saves balanced.
        if (!d) {
            painter.setPen(moNodePen);
            painter.drawRect(frame);
            if (!icon.isNull())
                painter.drawPixmap(I, icon);
            painter.restore();
            continue;
        }
        // Selection inside the panel follows msClickedNode, not the graph's selection that the
        // main diagram uses.
        painter.setPen(member == msClickedNode ? moSelectedNodePen : moNodePen);
        painter.drawRect(frame);
        painter.restore();
        painter.fillRect(QRect(I, QSize(32, 32)), d->miState != 0 ? moWhiteBrush : moAlertBrush);
        if (frame.contains(pointer)) {
            hoverLabel = beforeAt(member);
            hoverPoint = I;
        }
        if (!icon.isNull())
            painter.drawPixmap(I, icon);
        drawNodeLabel(beforeAt(member), QStringLiteral("north"), I, painter, true);
        if (paintBadges(painter, I, d) && frame.contains(pointer))
            legend = true;
        noteGauges(I, d, QDomElement(), pointer, pointer, painter, tooltips, values);
        // Inserting replaces the rectangle stored for the same name, so repainting after the panel
        // has moved leaves the current position.
        moMemberRectMap.insert(member, frame);
    }
    if (!hoverLabel.isEmpty())
        drawNodeLabel(hoverLabel, QStringLiteral("north"), rounded(QPointF(hoverPoint) * mfZoom), painter, false);
}

// Fills a strip 165 pixels wide that ends on the last column of the exposed rectangle, since
// right() is itself a column inside it.
void MimicArea::paintLegend(QPainter& painter, QRect const& exposed)
{
    painter.fillRect(QRect(exposed.right() - 164, exposed.top(), 165, exposed.height()), moLabelBrush);
    // Holds a pointer to the area's own pixmap and the untranslated text. The translation happens
    // on drawing, through text().
    struct RowS {
        QPixmap const* mpoBadge;
        char const* mpcText;
    };
    // The order here is the order on screen. The drawing loop below counts to 9, so a new row also
    // needs that number raised.
    RowS const rows[] = {{&moResyncingBadge, QT_TRANSLATE_NOOP("MimicArea", "Resynchronizing")},
                         {&moValidatingBadge, QT_TRANSLATE_NOOP("MimicArea", "Validating")},
                         {&moNeedsResyncBadge, QT_TRANSLATE_NOOP("MimicArea", "Resynchronization Required")},
                         {&moRulesBadge, QT_TRANSLATE_NOOP("MimicArea", "Out of date rules")},
                         {&moLogBadge, QT_TRANSLATE_NOOP("MimicArea", "Error logged")},
                         {&moAsyncBadge, QT_TRANSLATE_NOOP("MimicArea", "Asynchronous")},
                         {&moStoppedFilterBadge, QT_TRANSLATE_NOOP("MimicArea", "Stopped Data Capture")},
                         {&moStoppedReplicationBadge, QT_TRANSLATE_NOOP("MimicArea", "Stopped distribution")},
                         {&moRestoreBadge, QT_TRANSLATE_NOOP("MimicArea", "Restoring")}};
    painter.save();
    painter.setPen(Qt::black);
    // The texts fit the strip beside their badges, in a smaller font where
    // a translation or the font is too wide.
    auto const widest = [&rows](QFont const& font) {
        int width = 0;
        for (RowS const& row : rows)
            width = std::max(width, QFontMetrics(font).horizontalAdvance(text(row.mpcText)));
        return width;
    };
    QFont font = painter.font();
    // Shrinks in half-point steps and stops at 6 points even if the text is still too wide. A font
    // sized in pixels reports -1 points, so the loop leaves it alone.
    while (widest(font) > LEGEND_TEXT_WIDTH && font.pointSizeF() > 6.0)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    painter.setFont(font);
    for (int i = 0; i < 9; ++i) {
        // Rows are 25 pixels apart. The text position is a baseline, not a top edge, so it lies 14
        // pixels below the top of the badge.
        painter.drawPixmap(QPoint(exposed.right() - 160, exposed.top() + 5 + 25 * i), *rows[i].mpoBadge);
        painter.drawText(QPoint(exposed.right() - 135, exposed.top() + 19 + 25 * i), text(rows[i].mpcText));
    }
    painter.restore();
}

// The anchor is the gauge's top left corner, and the box opens below and to the right of it. The
// fill is inset by one pixel so that it does not cover the border.
void MimicArea::paintCacheTooltip(QPainter& painter, QPoint const& a, bool local)
{
    painter.save();
    painter.setPen(Qt::black);
    painter.drawRect(a.x() + 36, a.y() + 43, 80, 45);
    painter.fillRect(QRect(a.x() + 37, a.y() + 44, 78, 43), moLabelBrush);
    painter.drawText(QPoint(a.x() + 38, a.y() + 57), local ? text("Local Cache") : text("Remote Cache"));
    painter.setPen(Qt::darkRed);
    painter.drawText(QPoint(a.x() + 38, a.y() + 70), text("Red = Disk"));
    painter.setPen(Qt::darkCyan);
    painter.drawText(QPoint(a.x() + 38, a.y() + 81), text("Cyan = Mem"));
    painter.restore();
}

void MimicArea::paintNetworkTooltip(QPainter& painter, QPoint const& a, std::uint64_t value, bool incoming)
{
    QPair<QString, QString> const shown = networkText(value);
    // The two-argument arg() fills both places in one pass, so a translation may swap %1 and %2.
    QString const line = (incoming ? text("Incoming Network Utilization: %1 %2")
                                   : text("Outgoing Network Utilization: %1 %2"))
                             .arg(shown.first, shown.second);
    // Measured with the widget's font, which is also the painter's here because paintLegend
    // restores its smaller one. The 10 extra pixels give the text room at both sides.
    int const w = QFontMetrics(font()).horizontalAdvance(line) + 10;
    painter.save();
    painter.setPen(Qt::black);
    painter.drawRect(a.x() + 5, a.y() - 17, w, 17);
    painter.fillRect(QRect(a.x() + 6, a.y() - 16, w - 2, 15), moLabelBrush);
    painter.setPen(Qt::darkGreen);
    painter.drawText(QRect(a.x() + 6, a.y() - 16, w, 15), Qt::AlignCenter, line);
    painter.restore();
}
