#ifndef QUARN_UI_TIMELINEHEADERVIEW_H
#define QUARN_UI_TIMELINEHEADERVIEW_H

#include <QByteArray>
#include <QHeaderView>

class TimelineDelegate;

// The column header of a result tree. Outside the timeline it behaves as a
// plain header. In the timeline, every column is hidden but the first and the
// timeline's, the header takes double height, and the delegate paints the
// timeline's section as its two lines of time labels. The layout the header
// had before the timeline is kept and restored when the timeline ends. The
// delegate belongs to the caller and must outlive the header. GUI thread only.
class TimelineHeaderView : public QHeaderView {
    Q_OBJECT

public:
    TimelineHeaderView(TimelineDelegate* delegate, Qt::Orientation orientation, QWidget* parent);
    ~TimelineHeaderView() override;

    void setTimelineSection(int section) { miTimelineSection = section; }
    int timelineSection() const { return miTimelineSection; }
    void setTimelineMode(bool on);
    bool isTimelineMode() const { return mbTimelineMode; }

    QSize sizeHint() const override;

public Q_SLOTS:
    void updateAxis();

protected:
    void paintSection(QPainter* painter, QRect const& rect, int logicalIndex) const override;

private:
    TimelineDelegate* mpoDelegate;
    bool mbTimelineMode = false;
    int miTimelineSection = -1;
    QByteArray moSavedState;
};

#endif
