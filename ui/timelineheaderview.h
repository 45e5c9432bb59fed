#ifndef QUARN_UI_TIMELINEHEADERVIEW_H
#define QUARN_UI_TIMELINEHEADERVIEW_H

#include <QByteArray>
#include <QHeaderView>

class TimelineDelegate;

// The horizontal header of a result tree. In normal mode an ordinary header;
// in timeline mode it shows only the first column and the timeline column,
// is twice as high, and draws the timeline section as the delegate's two
// rows of axis labels. The saved state is the header's layout from before
// timeline mode and is put back when the mode ends. The delegate is not
// owned and outlives the header. GUI thread only.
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
