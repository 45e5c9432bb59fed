#ifndef QUARN_UI_SIZEDCOLUMNS_H
#define QUARN_UI_SIZEDCOLUMNS_H

#include <QObject>

class QHeaderView;

// Watches a view's header for a column the user sizes with the mouse: the
// views size their columns to what they show until then, and leave the
// user's widths alone after. A section sized while a mouse button is down
// on the header counts; the views' own sizing does not.
class SizedColumns : public QObject {
    Q_OBJECT
public:
    explicit SizedColumns(QHeaderView* header);

    bool userSized() const { return mbUserSized; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool mbPressed = false;
    bool mbUserSized = false;
};

#endif
