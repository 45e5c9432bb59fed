#ifndef QUARN_UI_TIMELINEDELEGATE_H
#define QUARN_UI_TIMELINEDELEGATE_H

#include <QAbstractItemDelegate>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QPen>
#include <QRect>
#include <QString>

#include <cstdint>

class QAbstractItemView;
class QHelpEvent;

// The item delegate of a result tree's timeline column: every host row shows
// its versions or snapshots as dots on one shared time axis. It owns the time
// window and its navigation, chooses a three-level axis scale for the window,
// paints the cells and the header's two label rows, and finds the dot under
// the mouse.
//
// Times are unsigned 32-bit seconds since 1970 UTC; ticks align in local time
// through the zone offset measured once at construction. Invariants: view
// span = view end - view start and data span = data upper - data lower; with
// no data the bounds are equal; the levels' ticks and labels always belong to
// the current window (rebuilt after every change of it). GUI thread only.
class TimelineDelegate : public QAbstractItemDelegate {
    Q_OBJECT

public:
    // One level of the axis: unit 1 seconds, 2 months, 3 years.
    struct AxisLevel {
        int miUnit = 1;
        int miStep = 1;
        bool mbLabelOnTick = false;
        QList<std::uint32_t> mtTicks;
        QStringList mtLabels;
        QPen moPen;
        QFont moFont;
    };

    // One text of the header, centred on its rectangle's left edge: the
    // part of the axis it names is miSpan wide when it is centred in that
    // part, and 0 when it stands on its tick.
    struct HeaderLabel {
        int miRow = 0;
        QString msText;
        QRect moRect;
        int miSpan = 0;
    };

    explicit TimelineDelegate(QObject* parent);
    ~TimelineDelegate() override;

    bool isViewChanged() const { return mbViewChanged; }
    bool canZoomIn(double f) const;
    bool canZoomOut(double f) const;
    bool canShiftLeft(double f) const;
    bool canShiftRight(double f) const;

    void paintHeader(QPainter* painter, QRect const& rect) const;
    // The texts of the header for a section of the given rectangle.
    QList<HeaderLabel> headerLabels(QRect const& rect) const;
    // Those paintHeader draws: in each row, a text that would run into the
    // one drawn before it, or is wider than the part it names, is left out,
    // so that a narrow column shows fewer labels rather than unreadable ones.
    QList<HeaderLabel> drawnHeaderLabels(QRect const& rect) const;
    int timelineIndexAt(QPoint const& point, QRect const& rect, QModelIndex const& index) const;

    std::uint32_t viewStart() const { return muiViewStart; }
    std::uint32_t viewEnd() const { return muiViewEnd; }
    std::uint32_t viewSpan() const { return muiViewSpan; }
    bool hasData() const { return !mbNoData; }
    int timeZoneOffset() const { return miTimeZoneOffset; }
    AxisLevel const& level(int i) const { return moLevels[i]; }
    // The x of a time in a rectangle, for this window.
    int xOf(std::uint32_t time, QRect const& rect) const;

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, QStyleOptionViewItem const& option,
                     QModelIndex const& index) override;

Q_SIGNALS:
    void axisUpdated();
    void timelineItemClicked(QModelIndex index, int position);
    void timelineItemHoveredOver(QModelIndex index, int position);

public Q_SLOTS:
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, QStyleOptionViewItem const& option,
                   QModelIndex const& index) override;
    void setDataBounds(QDateTime lower, QDateTime upper);
    void resetView();
    void shiftLeft(double f);
    void shiftLeft() { shiftLeft(0.025); }
    void shiftRight(double f);
    void shiftRight() { shiftRight(0.025); }
    void zoomIn(double f);
    void zoomIn() { zoomIn(0.1); }
    void zoomOut(double f);
    void zoomOut() { zoomOut(0.1); }

private:
    void setWindow(std::int64_t start, std::int64_t end);
    void chooseScales();
    void computeTicks(int i);
    std::uint32_t firstTick(AxisLevel const& level, std::uint32_t from) const;

    std::uint32_t muiViewStart = 0;
    std::uint32_t muiViewEnd = 0;
    std::uint32_t muiViewSpan = 0;
    int miTimeZoneOffset = 0;
    bool mbViewChanged = false;
    std::uint32_t muiDataLower = 0;
    std::uint32_t muiDataUpper = 0;
    std::uint32_t muiDataSpan = 0;
    bool mbNoData = true;
    AxisLevel moLevels[3];
    QPen moAxisPen;
    QPen moMarkPen;
};

#endif
