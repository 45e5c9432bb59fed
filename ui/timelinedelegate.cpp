/*
 * Draws points in time as dots on a horizontal axis inside item-view cells, lays out a matching
 * two-row header, and reports clicks, hovers and tooltips on the dots. Times are held as unsigned
 * 32-bit seconds since the epoch. setDataBounds records the data range, and resetView fits the
 * view window to it until a zoom or shift takes over. Those window changes end in chooseScales,
 * which picks three tick levels by span, rebuilds the cached ticks and labels and emits
 * axisUpdated. Painting, header layout and hit testing read that cached state and place times
 * through xOf, so they agree on pixels when given the same left edge and width.
 */
#include "ui/timelinedelegate.h"

#include "baselibrary/trace.h"

#include <QAbstractItemView>
#include <QBrush>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimeZone>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::int64_t const MAX_TIME = 4294967295LL;
// In pixels. Painting and hit testing share it, so the clickable area follows the drawn size.
int const DOT_RADIUS = 3;

// Saturates instead of wrapping: -5 becomes 0, and anything past the 32-bit maximum becomes that
// maximum.
std::uint32_t clampTime(std::int64_t t) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, MAX_TIME)); }

std::uint32_t timeOf(QDateTime const& date) { return clampTime(date.toSecsSinceEpoch()); }

QDateTime localOf(std::uint32_t t) { return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t)); }

QPen levelPen(Qt::GlobalColor colour, int width)
{
    QPen pen(QBrush(colour), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    return pen;
}

// The label format of a level and whether its labels stand on their ticks.
QString labelFormat(int level, int unit, int step, bool& onTick)
{
    if (level == 0) {
        if (unit == 1) {
            // Up to one day per tick, the date belongs to the stretch between ticks, so it is
            // centred there; hourly ticks repeat the same date and headerLabels merges them.
            // Longer steps cover several dates, so the label names the tick itself.
            onTick = step > 86400;
            return QStringLiteral("dd MMM yyyy");
        }
        onTick = step != 1;
        return unit == 2 ? QStringLiteral("MMM yyyy") : QStringLiteral("yyyy");
    }
    if (unit == 1) {
        if (step < 60) {
            onTick = true;
            return QStringLiteral("h:mm:ss");
        }
        if (step < 3600) {
            onTick = true;
            return QStringLiteral("h:mm");
        }
        if (step < 86400) {
            onTick = true;
            return QStringLiteral("h");
        }
        onTick = step != 86400;
        return QStringLiteral("d");
    }
    onTick = step != 1;
    return unit == 2 ? QStringLiteral("MMM") : QStringLiteral("yyyy");
}

struct ScaleRow {
    // Exclusive upper bound in seconds; 0 marks the catch-all last row, so it must stay at the
    // end.
    std::uint32_t muiBelow;
    // Pairs of unit and step, coarsest level first. Unit 1 counts seconds, 2 months and 3 years,
    // so {2, 3} is a tick every three months.
    int miLevels[3][2];
};

// The scales by view span: the first row whose bound the span is below.
ScaleRow const SCALES[] = {
    {60, {{1, 60}, {1, 10}, {1, 1}}},
    {3600, {{1, 3600}, {1, 600}, {1, 60}}},
    {10800, {{1, 3600}, {1, 1800}, {1, 900}}},
    {86400, {{1, 86400}, {1, 3600}, {1, 900}}},
    {345600, {{1, 86400}, {1, 21600}, {1, 3600}}},
    {604800, {{2, 1}, {1, 86400}, {1, 21600}}},
    {2678400, {{2, 1}, {1, 86400}, {1, 86400}}},
    {10713600, {{2, 1}, {1, 604800}, {1, 86400}}},
    {64281600, {{3, 1}, {2, 1}, {1, 2678400}}},
    {0, {{3, 1}, {2, 3}, {2, 1}}},
};

} // namespace

TimelineDelegate::TimelineDelegate(QObject* parent)
    : QAbstractItemDelegate(parent), moAxisPen(QBrush(Qt::lightGray), 0), moMarkPen(QBrush(Qt::black), 0)
{
    moLevels[0].moPen = levelPen(Qt::black, 2);
    moLevels[0].moFont.setBold(true);
    moLevels[1].moPen = levelPen(Qt::gray, 2);
    moLevels[2].moPen = levelPen(Qt::gray, 1);
    setDataBounds(QDateTime(), QDateTime());
    miTimeZoneOffset = QDateTime::currentDateTime().offsetFromUtc();
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "TimezoneOffset:" << miTimeZoneOffset << "seconds");
}

TimelineDelegate::~TimelineDelegate() = default;

// Maps a time linearly onto the rect without limiting it to the rect: times before the view give
// an x left of it. With a view of 0 to 4320 and a width of 432, time 1000 lands 100 pixels from
// the left. The subtraction is done in doubles because the unsigned one would wrap for times
// before the view start.
int TimelineDelegate::xOf(std::uint32_t time, QRect const& rect) const
{
    // An empty window would divide by zero below.
    if (muiViewSpan == 0)
        return rect.left();
    double const offset = (static_cast<double>(time) - static_cast<double>(muiViewStart)) * rect.width() /
                          static_cast<double>(muiViewSpan);
    return rect.left() + static_cast<int>(std::trunc(offset));
}

void TimelineDelegate::setDataBounds(QDateTime lower, QDateTime upper)
{
    // Valid bounds are stored first, so that a missing bound can then copy the new value of the
    // other one and give a span of 0. Only when both are missing is there no data.
    if (lower.isValid())
        muiDataLower = timeOf(lower);
    if (upper.isValid())
        muiDataUpper = timeOf(upper);
    mbNoData = true;
    if (lower.isValid())
        mbNoData = false;
    else
        muiDataLower = muiDataUpper;
    if (upper.isValid())
        mbNoData = false;
    else
        muiDataUpper = muiDataLower;
    // The difference is unsigned, so lower must not be later than upper.
    muiDataSpan = muiDataUpper - muiDataLower;
    // A view the user has zoomed or shifted is kept when data changes; otherwise it is refitted.
    // Both branches emit axisUpdated, the second through chooseScales.
    if (mbViewChanged)
        Q_EMIT axisUpdated();
    else
        resetView();
}

// Takes signed 64-bit values so callers can compute past either end of the time range. An end
// before start collapses to start, and clamping can shorten the window. Ticks are not rebuilt
// here: chooseScales has to follow.
void TimelineDelegate::setWindow(std::int64_t start, std::int64_t end)
{
    muiViewStart = clampTime(start);
    muiViewEnd = clampTime(std::max(end, start));
    muiViewSpan = muiViewEnd - muiViewStart;
}

void TimelineDelegate::resetView()
{
    muiViewStart = muiDataLower;
    muiViewEnd = muiDataUpper;
    muiViewSpan = muiDataSpan;
    // Hands control back to the data, so later setDataBounds calls refit the view again.
    mbViewChanged = false;
    if (!mbNoData) {
        std::int64_t start = muiViewStart;
        std::int64_t end = muiViewEnd;
        std::int64_t span = muiViewSpan;
        // Short data is centred in a one-hour window before the margin is added. Data from 10000
        // to 11200 gives 8800 to 12400, and the margin of 360 on each side makes it 8440 to 12760.
        if (span < 3600) {
            start = static_cast<std::int64_t>(muiDataLower) - (3600 - span) / 2;
            end = start + 3600;
            span = 3600;
        }
        std::int64_t const margin = static_cast<std::int64_t>(std::trunc(static_cast<double>(span) * 0.1));
        setWindow(start - margin, end + margin);
    }
    chooseScales();
}

// Zooming in must leave more than one hour in view.
bool TimelineDelegate::canZoomIn(double f) const
{
    std::int64_t const d = static_cast<std::int64_t>(std::trunc(muiViewSpan * f));
    return static_cast<std::int64_t>(muiViewSpan) - d > 3600;
}

// Zooming out must stay below twice the data span, with that span counted as at least one hour.
bool TimelineDelegate::canZoomOut(double f) const
{
    std::int64_t const d = static_cast<std::int64_t>(std::trunc(muiViewSpan * f));
    return !mbNoData && static_cast<std::int64_t>(muiViewSpan) + d <
                            2 * static_cast<std::int64_t>(std::max<std::uint32_t>(muiDataSpan, 3600));
}

// Some data must remain in view: the shifted window's end has to stay after the first data time.
// canShiftRight mirrors this with the start and the last data time.
bool TimelineDelegate::canShiftLeft(double f) const
{
    std::int64_t const d = static_cast<std::int64_t>(std::trunc(muiViewSpan * f));
    return static_cast<std::int64_t>(muiDataLower) < static_cast<std::int64_t>(muiViewEnd) - d;
}

bool TimelineDelegate::canShiftRight(double f) const
{
    std::int64_t const d = static_cast<std::int64_t>(std::trunc(muiViewSpan * f));
    return static_cast<std::int64_t>(muiViewStart) + d < static_cast<std::int64_t>(muiDataUpper);
}

void TimelineDelegate::zoomIn(double f)
{
    // The limits are tested with a step of 0.1 whatever the size of f. A negative f zooms out,
    // which is how zoomOut reuses this method.
    if (f == 0 || (f > 0 && !canZoomIn(0.1)) || (f < 0 && !canZoomOut(0.1)))
        return;
    mbViewChanged = true;
    // Half the change goes to each side, so the centre stays put. With f = 0.2 and a span of 4320,
    // k is -432 and the new span is 3456.
    std::int64_t const k = static_cast<std::int64_t>(std::trunc(-f * muiViewSpan * 0.5));
    std::int64_t start = static_cast<std::int64_t>(muiViewStart) - k;
    std::int64_t end = static_cast<std::int64_t>(muiViewEnd) + k;
    std::int64_t const span = end - start;
    // Narrowing around the centre can leave the data wholly outside; the window then slides, at
    // the same span, until it touches the nearest data edge.
    if (end < static_cast<std::int64_t>(muiDataLower)) {
        end = muiDataLower;
        start = end - span;
    } else if (start > static_cast<std::int64_t>(muiDataUpper)) {
        start = muiDataUpper;
        end = start + span;
    }
    setWindow(start, end);
    chooseScales();
}

void TimelineDelegate::zoomOut(double f) { zoomIn(-f); }

void TimelineDelegate::shiftRight(double f)
{
    std::int64_t const d = static_cast<std::int64_t>(std::trunc(f * muiViewSpan));
    bool move = false;
    // The test depends on the direction of travel, so a window may always move back towards the
    // data. A refused move leaves mbViewChanged alone, and the view keeps following the data.
    if (f > 0)
        move = static_cast<std::int64_t>(muiViewStart) + d < static_cast<std::int64_t>(muiDataUpper);
    else if (f < 0)
        move = static_cast<std::int64_t>(muiViewEnd) + d > static_cast<std::int64_t>(muiDataLower);
    if (!move)
        return;
    mbViewChanged = true;
    setWindow(static_cast<std::int64_t>(muiViewStart) + d, static_cast<std::int64_t>(muiViewEnd) + d);
    chooseScales();
}

void TimelineDelegate::shiftLeft(double f) { shiftRight(-f); }

// Needs the window to be set already, as both the row choice and the ticks depend on it. A span of
// 4320 passes the bounds 60 and 3600 and stops at 10800, giving ticks every hour, half hour and
// quarter hour.
void TimelineDelegate::chooseScales()
{
    ScaleRow const* row = &SCALES[0];
    for (ScaleRow const& candidate : SCALES) {
        row = &candidate;
        if (candidate.muiBelow == 0 || muiViewSpan < candidate.muiBelow)
            break;
    }
    for (int i = 0; i < 3; ++i) {
        moLevels[i].miUnit = row->miLevels[i][0];
        moLevels[i].miStep = row->miLevels[i][1];
        computeTicks(i);
    }
    Q_EMIT axisUpdated();
}

// Rounds down to a tick at or before the given time, aligned to local time rather than UTC.
std::uint32_t TimelineDelegate::firstTick(AxisLevel const& level, std::uint32_t from) const
{
    if (level.miUnit == 1) {
        std::int64_t const step = level.miStep;
        // The second modulo keeps the remainder non-negative when a negative offset exceeds the
        // time. With from = 100000, an offset of 3600 and a step of 86400, the remainder is 17200
        // and the tick 82800, which is local midnight.
        std::int64_t const rest = ((static_cast<std::int64_t>(from) + miTimeZoneOffset) % step + step) % step;
        return clampTime(static_cast<std::int64_t>(from) - rest);
    }
    QDate const date = localOf(from).date();
    if (level.miUnit == 2) {
        // Months are grouped from January: with a step of 3, May goes back one month to April.
        QDate const first = QDate(date.year(), date.month(), 1).addMonths(-((date.month() - 1) % level.miStep));
        return timeOf(first.startOfDay());
    }
    QDate const first = QDate(date.year(), 1, 1).addYears(-((date.year() - 1) % level.miStep));
    return timeOf(first.startOfDay());
}

void TimelineDelegate::computeTicks(int i)
{
    AxisLevel& level = moLevels[i];
    level.mtTicks.clear();
    level.mtLabels.clear();
    std::uint32_t const first = firstTick(level, muiViewStart);
    level.mtTicks.append(first);
    QDate const firstDate = localOf(first).date();
    // Each tick is counted from the first one, and calendar units go through QDate, so months and
    // years keep their true lengths.
    for (int n = 1;; ++n) {
        std::int64_t next;
        if (level.miUnit == 1)
            next = static_cast<std::int64_t>(first) + static_cast<std::int64_t>(n) * level.miStep;
        else if (level.miUnit == 2)
            next = firstDate.addMonths(n * level.miStep).startOfDay().toSecsSinceEpoch();
        else
            next = firstDate.addYears(n * level.miStep).startOfDay().toSecsSinceEpoch();
        // The last second ends the axis: no tick lies beyond it.
        if (next > MAX_TIME || next <= static_cast<std::int64_t>(level.mtTicks.last()))
            break;
        // Appended before the end test, so the list normally closes with a tick at or beyond the
        // view end and the last visible interval has both its edges.
        level.mtTicks.append(static_cast<std::uint32_t>(next));
        if (next >= static_cast<std::int64_t>(muiViewEnd))
            break;
    }
    // The finest level has lines only; the header shows the other two.
    if (i == 2) {
        level.mbLabelOnTick = false;
        return;
    }
    bool onTick = false;
    QString const format = labelFormat(i, level.miUnit, level.miStep, onTick);
    level.mbLabelOnTick = onTick;
    for (std::uint32_t const tick : level.mtTicks)
        level.mtLabels.append(localOf(tick).toString(format));
}

void TimelineDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    if (mbNoData)
        return;
    QRect const r = option.rect;
    painter->save();
    painter->setClipRect(r);
    int const y = r.top() + r.height() / 2;
    painter->setPen(moAxisPen);
    painter->drawLine(r.left(), y, r.right(), y);
    // Finest level first, so that coarser lines cover finer ones where ticks coincide.
    for (int i = 2; i >= 0; --i) {
        painter->setPen(moLevels[i].moPen);
        for (std::uint32_t const tick : moLevels[i].mtTicks) {
            int const x = xOf(tick, r);
            painter->drawLine(x, r.top(), x, r.bottom());
        }
    }
    painter->setPen(moMarkPen);
    QList<QVariant> const dates = index.data(Qt::DisplayRole).toList();
    QList<QVariant> const brushes = index.data(Qt::BackgroundRole).toList();
    for (int k = 0; k < dates.size(); ++k) {
        // Brushes pair with dates by position. If there are fewer brushes, the remaining dots keep
        // the last one set.
        if (k < brushes.size())
            painter->setBrush(brushes.at(k).value<QBrush>());
        int const x = xOf(timeOf(dates.at(k).toDateTime()), r);
        painter->drawEllipse(QPoint(x, y), DOT_RADIUS, DOT_RADIUS);
    }
    painter->restore();
}

// Joins neighbouring intervals with equal text into one label per run. The first level fills the
// upper half of the rect, the second the lower half.
QList<TimelineDelegate::HeaderLabel> TimelineDelegate::headerLabels(QRect const& r) const
{
    QList<HeaderLabel> out;
    int const half = r.height() / 2;
    for (int i = 0; i < 2; ++i) {
        AxisLevel const& level = moLevels[i];
        int const rowTop = r.top() + i * half;
        if (mbNoData) {
            if (i == 0)
                out.append({0, tr("No Timeline Data"), QRect(r.left() + r.width() / 2, r.top() + half, 0, 0)});
            continue;
        }
        int const n = static_cast<int>(level.mtTicks.size());
        if (level.mtLabels.size() != n)
            continue;
        bool drawing = false;
        QString label;
        int start = 0;
        for (int j = 1; j < n; ++j) {
            QString const& previous = level.mtLabels.at(j - 1);
            if (!drawing || previous != label) {
                start = xOf(level.mtTicks.at(j - 1), r);
                // Centred labels use only the visible part of their run: ticks at -40 and 200 in a
                // rect starting at 0 put the text at 100, not 80.
                if (!level.mbLabelOnTick)
                    start = std::max(start, r.left());
                label = previous;
                drawing = true;
            }
            // The last tick serves only as the right edge; the empty string differs from the
            // running label and so flushes the final run.
            QString const current = j == n - 1 ? QString() : level.mtLabels.at(j);
            int end = xOf(level.mtTicks.at(j), r);
            if (!level.mbLabelOnTick)
                end = std::min(end, r.right());
            if (current != label) {
                int const x = level.mbLabelOnTick ? start : (start + end) / 2;
                // The rect is one pixel wide because text is centred on x. A span of 0 tells
                // drawnHeaderLabels that no width limit applies.
                out.append({i, label, QRect(x, rowTop, 1, half), level.mbLabelOnTick ? 0 : end - start});
            }
        }
    }
    return out;
}

// Thins the labels from left to right, separately per row, dropping those wider than their run or
// too close to the last one kept. If that one ends at 100, a label starting at 103 is dropped and
// one at 104 stays.
QList<TimelineDelegate::HeaderLabel> TimelineDelegate::drawnHeaderLabels(QRect const& rect) const
{
    int const gap = 4;
    QList<HeaderLabel> out;
    QList<HeaderLabel> const labels = headerLabels(rect);
    if (mbNoData)
        return labels;
    int lastRight[2] = {std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::min() / 2};
    for (HeaderLabel const& label : labels) {
        // Must measure with the font paintHeader draws with, or the overlap test no longer matches
        // the screen.
        int const width = QFontMetrics(moLevels[label.miRow].moFont).horizontalAdvance(label.msText);
        int const left = label.moRect.left() - width / 2;
        if ((label.miSpan > 0 && width > label.miSpan) || left < lastRight[label.miRow] + gap)
            continue;
        lastRight[label.miRow] = left + width;
        out.append(label);
    }
    return out;
}

void TimelineDelegate::paintHeader(QPainter* painter, QRect const& rect) const
{
    painter->save();
    painter->setClipRect(rect);
    painter->setPen(moMarkPen);
    // Without TextDontClip the text would be cut to its one-pixel or empty rect; the painter's
    // clip still holds it inside the header.
    int const flags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip;
    for (HeaderLabel const& label : drawnHeaderLabels(rect)) {
        painter->setFont(moLevels[label.miRow].moFont);
        painter->drawText(label.moRect, flags, label.msText);
    }
    painter->restore();
}

// Returns the position of the first dot whose surrounding square contains the point, or -1. The
// centre line must be computed as in paint.
int TimelineDelegate::timelineIndexAt(QPoint const& point, QRect const& r, QModelIndex const& index) const
{
    if (mbNoData)
        return -1;
    int const y = r.top() + r.height() / 2;
    if (std::abs(point.y() - y) > DOT_RADIUS)
        return -1;
    QList<QVariant> const dates = index.data(Qt::DisplayRole).toList();
    for (int k = 0; k < dates.size(); ++k) {
        int const x = xOf(timeOf(dates.at(k).toDateTime()), r);
        if (std::abs(x - point.x()) <= DOT_RADIUS)
            return k;
        // Relies on dates in ascending order: once a dot lies too far right, the later ones do
        // too.
        if (x - point.x() > DOT_RADIUS)
            break;
    }
    return -1;
}

QSize TimelineDelegate::sizeHint(QStyleOptionViewItem const&, QModelIndex const& index) const
{
    return index.data(Qt::SizeHintRole).toSize();
}

bool TimelineDelegate::editorEvent(QEvent* event, QAbstractItemModel*, QStyleOptionViewItem const& option,
                                   QModelIndex const& index)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* const mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            int const position = timelineIndexAt(mouse->position().toPoint(), option.rect, index);
            if (position >= 0)
                Q_EMIT timelineItemClicked(index, position);
        }
    } else if (event->type() == QEvent::MouseMove) {
        auto* const mouse = static_cast<QMouseEvent*>(event);
        // Also sent with -1 when no dot is under the mouse, so receivers learn that the hover has
        // ended.
        Q_EMIT timelineItemHoveredOver(index, timelineIndexAt(mouse->position().toPoint(), option.rect, index));
    }
    // The event is reported as unhandled even after a signal, leaving the view's own processing in
    // place.
    return false;
}

bool TimelineDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, QStyleOptionViewItem const& option,
                                 QModelIndex const& index)
{
    if (event == nullptr || event->type() != QEvent::ToolTip)
        return QAbstractItemDelegate::helpEvent(event, view, option, index);
    int const position = timelineIndexAt(event->pos(), option.rect, index);
    QList<QVariant> const tips = index.data(Qt::ToolTipRole).toList();
    // Tips pair with dates by position; a dot without an entry hides any tooltip still showing.
    if (position >= 0 && position < tips.size()) {
        QToolTip::showText(event->globalPos(), tips.at(position).toString(), view);
        return true;
    }
    QToolTip::hideText();
    return false;
}
